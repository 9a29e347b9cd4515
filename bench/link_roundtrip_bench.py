"""Command round trip: take-off to acknowledgement through the link (create_task on the caller's
thread: encode, TCP send, the simulated drone's answer, the receive thread that cuts the reply and
hands it to the waiting call) beside a raw socket to the same drone sending the same frame and
reading its answer. The two alternate round by round in the same run (which goes first alternates
too), so the load of a shared machine weighs on both alike; the ratio of their medians (and of
their 90th percentiles) is what the link adds over the bare socket road.

Each configuration is measured with 1 and with 8 drones flying: simulated drones in a process of
their own (as real drones are outside the program), each sending 20 Hz flight data (and its
1 Hz reports) to the program's status port, each followed by its own link, while the first link's
round trip is measured. A plain loopback echo (a socket whose peer echoes on a selector thread)
is printed beside for scale. Run it with bench/run.sh link_roundtrip.
"""
import argparse
import contextlib
import os
import selectors
import socket
import statistics
import subprocess
import sys
import threading
import time

from fleet_bench import quiet_stdout  # the link's progress lines go nowhere while it is timed

TAKEOFF = {"plane_id": 1, "height": 100, "led": 0, "blocking": True, "_token": 0}


# --- the drones' process ---------------------------------------------------------------------


def serve_drones(count):
    """The child: `count` simulated drones flying at 20 Hz flight data. Prints their ports, then
    answers "frame" with the hex of the first drone's last take-off frame, and ends when its input
    closes."""
    from simdrone.fleet import SimFleet
    fleet = SimFleet(count, flight_data_hz=20.0, stats_hz=1.0, plane_status_hz=1.0, max_records=5000).start()
    try:
        for d in fleet:
            d.set_state(z=100)  # flying
        print(f"ready {fleet.tcp_port} {fleet.udp_command_port} {fleet.status_port}", flush=True)
        for line in sys.stdin:
            if line.strip() == "frame":
                recs = fleet[0].received("FORMATION_CMD")
                print(bytes(recs[-1].msg.get_msgbuf()).hex() if recs else "", flush=True)
    finally:
        fleet.stop()


@contextlib.contextmanager
def drones_process(count):
    child = subprocess.Popen([sys.executable, __file__, "--serve-drones", str(count)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        words = child.stdout.readline().split()
        if not words or words[0] != "ready":
            raise SystemExit("the simulated drones did not start")
        yield child, [int(w) for w in words[1:]]
    finally:
        child.stdin.close()
        try:
            child.wait(10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


# --- measuring -------------------------------------------------------------------------------


class EchoPeer:
    """Echoes every byte it receives, on its own thread (one selector loop)."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.stopping = False
        self.thread = threading.Thread(target=self.run, name="echo", daemon=True)
        self.thread.start()

    def run(self):
        conn, _ = self.listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sel = selectors.DefaultSelector()
        sel.register(conn, selectors.EVENT_READ)
        while not self.stopping:
            for _ in sel.select(0.25):
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(data)
        conn.close()


def echo_round_trips(frame, rounds):
    peer = EchoPeer()
    c = socket.create_connection(peer.listener.getsockname())
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        c.sendall(frame)
        got = 0
        while got < len(frame):
            got += len(c.recv(65536))
        times.append(time.perf_counter() - t0)
    peer.stopping = True
    c.close()
    peer.thread.join(2)
    listener = peer.listener
    listener.close()
    return times


def fleet_host(index):
    return f"127.0.0.{2 + index}"  # as simdrone.fleet places its drones


def measure(count, rounds, warmup):
    """Link and raw round trips to the first of `count` flying drones, alternating."""
    from tarvik.config import DroneConfig, NetworkConfig
    from tarvik.orvo.taskprocessor import UserTask
    from tarvik.system.taskcontroller import TaskController

    with drones_process(count) as (child, (tcp_port, command_port, status_port)):
        links = []
        try:
            for i in range(count):
                net = NetworkConfig(drone_ip=fleet_host(i), tcp_port=tcp_port, udp_command_port=command_port,
                                    udp_status_port=status_port)
                links.append(TaskController(fleet_host(i), DroneConfig(network=net), False))
            end = time.monotonic() + 10
            while any(link.drone_id is None or link.server_socket is None for link in links):
                if time.monotonic() > end:
                    raise SystemExit("the links did not hear from their drones")
                time.sleep(0.01)
            link = links[0]

            def link_once():
                t0 = time.perf_counter()
                ok = link.create_task(UserTask.S_Fly_Takeoff, dict(TAKEOFF))
                t = time.perf_counter() - t0
                if ok is not True:
                    raise SystemExit("a take-off was not acknowledged")
                return t

            link_once()
            child.stdin.write("frame\n")
            child.stdin.flush()
            frame = bytes.fromhex(child.stdout.readline().strip())
            if not frame:
                raise SystemExit("the drone did not record the take-off")
            raw = socket.create_connection((fleet_host(0), tcp_port))
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

            def raw_once():
                t0 = time.perf_counter()
                raw.sendall(frame)
                got = b""
                while len(got) < 2 or len(got) < got[1] + 8:  # one whole frame: payload length + 8
                    got += raw.recv(65536)
                return time.perf_counter() - t0

            link_times, raw_times = [], []
            for i in range(warmup + rounds):
                if i % 2:
                    a, b = link_once(), raw_once()
                else:
                    b, a = raw_once(), link_once()
                if i >= warmup:
                    link_times.append(a)
                    raw_times.append(b)
            raw.close()
            return link_times, raw_times, frame
        finally:
            for link in links:
                link.stop_all_task()




def summary(times):
    us = sorted(t * 1e6 for t in times)
    return statistics.median(us), us[int(len(us) * 0.9)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=2000, help="round trips of each kind per run")
    ap.add_argument("--warmup", type=int, default=100)
    ap.add_argument("--runs", type=int, default=3, help="runs per drone count (the spread is printed)")
    ap.add_argument("--drones", type=int, nargs="+", default=[1, 8])
    ap.add_argument("--serve-drones", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.serve_drones:
        serve_drones(args.serve_drones)
        return
    results = {n: [] for n in args.drones}
    frame = None
    for _ in range(args.runs):
        for n in args.drones:
            with quiet_stdout():
                link_times, raw_times, frame = measure(n, args.rounds, args.warmup)
            results[n].append((summary(link_times), summary(raw_times)))
    echo_med, echo_p90 = summary(echo_round_trips(frame, args.rounds + args.warmup)[args.warmup:])
    print(f"frame: {len(frame)} bytes; {args.rounds} round trips of each kind per run, link and raw socket "
          f"alternating; {args.runs} runs per row; on {len(os.sched_getaffinity(0))} cores")
    print(f"raw loopback echo (for scale)       median {echo_med:7.1f} us   p90 {echo_p90:7.1f} us")
    print("drones flying  run   link median   p90 us   raw socket median   p90 us   ratio median   ratio p90")
    for n in args.drones:
        for k, ((lm, lp), (rm, rp)) in enumerate(results[n]):
            print(f"{n:13d}  {k + 1:3d}   {lm:11.1f} {lp:8.1f}   {rm:17.1f} {rp:8.1f}   {lm / rm:11.2f}x {lp / rp:10.2f}x")
    for n in args.drones:
        med = sorted(lm / rm for (lm, _), (rm, _) in results[n])
        p90 = sorted(lp / rp for (_, lp), (_, rp) in results[n])
        print(f"link / raw socket, {n} drone{'s' if n > 1 else ''} flying: median {statistics.median(med):.2f}x "
              f"(runs {med[0]:.2f}-{med[-1]:.2f}), p90 {statistics.median(p90):.2f}x (runs {p90[0]:.2f}-{p90[-1]:.2f})"
              "   (aim: within 1.5x)")


if __name__ == "__main__":
    main()
