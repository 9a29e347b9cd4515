"""Command round trip: take-off to acknowledgement through the link (create_task on the caller's
thread: encode, TCP send, the simulated drone's answer, the receive and analysis threads, the hub
and the waiting call), against the simulated drone answering at once; beside it, in the same run,
a raw loopback echo of the same frame: a plain TCP socket whose peer is a Python thread on a
selector, like the simulated drone's. The ratio is what the link adds over the bare socket road.
Run it with bench/link_roundtrip.sh.
"""
import argparse
import contextlib
import os
import selectors
import socket
import statistics
import sys
import threading
import time

from simdrone import SimDrone
from tarvik.orvo.taskprocessor import UserTask
from tarvik.system.taskcontroller import TaskController

TAKEOFF = {"plane_id": 1, "height": 100, "led": 0, "blocking": True, "_token": 0}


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
    return times


def raw_drone_round_trips(drone, frame, rounds):
    """The same take-off frame to the same simulated drone over a plain socket, and its answer."""
    c = socket.create_connection(("127.0.0.1", drone.tcp_port))
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        c.sendall(frame)
        got = b""
        while len(got) < 2 or len(got) < got[1] + 8:  # one whole frame: payload length + 8
            got += c.recv(65536)
        times.append(time.perf_counter() - t0)
    c.close()
    return times


def link_round_trips(rounds):
    drone = SimDrone(flight_data_hz=0, stats_hz=1, plane_status_hz=0).start()
    try:
        link = TaskController("127.0.0.1", drone.drone_config(), enable_file_logging=False)
        drone.wait_connected()
        while link.server_socket is None:
            time.sleep(0.01)
        times = []
        for _ in range(rounds):
            t0 = time.perf_counter()
            ok = link.create_task(UserTask.S_Fly_Takeoff, dict(TAKEOFF))
            times.append(time.perf_counter() - t0)
            if ok is not True:
                raise SystemExit("a take-off was not acknowledged")
        frame = bytes(drone.received("FORMATION_CMD")[-1].msg.get_msgbuf())
        link.stop_all_task()
        return times, frame, raw_drone_round_trips(drone, frame, rounds)
    finally:
        drone.stop()


@contextlib.contextmanager
def quiet_stdout():
    """The link's progress lines ("takeoff success", ...) go nowhere while it is timed."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
    try:
        yield
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(saved)


def summary(times):
    us = sorted(t * 1e6 for t in times)
    return statistics.median(us), us[int(len(us) * 0.9)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=2000)
    ap.add_argument("--warmup", type=int, default=100)
    args = ap.parse_args()
    n = args.rounds + args.warmup
    with quiet_stdout():
        link_times, frame, raw_times = link_round_trips(n)
    echo_times = echo_round_trips(frame, n)
    link_med, link_p90 = summary(link_times[args.warmup:])
    raw_med, raw_p90 = summary(raw_times[args.warmup:])
    echo_med, echo_p90 = summary(echo_times[args.warmup:])
    print(f"frame: {len(frame)} bytes, {args.rounds} round trips each")
    print(f"raw loopback echo                    median {echo_med:8.1f} us   p90 {echo_p90:8.1f} us")
    print(f"raw socket -> simulated drone -> ack median {raw_med:8.1f} us   p90 {raw_p90:8.1f} us")
    print(f"link take-off -> ack                 median {link_med:8.1f} us   p90 {link_p90:8.1f} us")
    print(f"link / raw socket to the same drone  {link_med / raw_med:.2f}x   (aim: within 2x)")
    print(f"link / raw loopback echo             {link_med / echo_med:.2f}x   (the simulated drone's own answer included)")


if __name__ == "__main__":
    main()
