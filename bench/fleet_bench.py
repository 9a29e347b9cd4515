"""Several drones from one program: 1, 8 and 32 simulated drones at 20 Hz flight data each, one
link per drone, all on one status port. Per row: the library's threads per drone, the CPU its
threads use per second of flight per drone, the telemetry delay per drone (the drone's send to
the link's store, which the getters read) and, with the drones flying, the command round trip
(take-off to acknowledgement) through the link beside a raw socket to the same drone. Then, per
fleet size, the time velkiron.Fleet takes to connect every drone (each answers its first status
report within a second) and to leave its block with every drone flying (each landing takes a
second: the drone acknowledges once down), aim under 2 s each for 32 drones.
Run it with bench/run.sh fleet.
"""
import argparse
import contextlib
import os
import socket
import statistics
import sys
import threading
import time

from simdrone.fleet import SimFleet
from tarvik.orvo.taskprocessor import UserTask
from tarvik.system.taskcontroller import TaskController

# The library's thread names as the system keeps them (15 bytes).
LIBRARY_THREADS = ("UDP_RECIVE_THRE", "TCP_SERVER_THRE", "tcp_msg_anlyzer", "udp_msg_anlyzer",
                   "UDP_BROADCAST_T", "tarvik-lines")
TAKEOFF = {"plane_id": 1, "height": 100, "led": 0, "blocking": True, "_token": 0}
TICK = os.sysconf("SC_CLK_TCK")


def library_threads():
    """(tid, name) of this process's library threads."""
    out = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        if name.startswith(LIBRARY_THREADS):
            out.append((tid, name))
    return out


def cpu_seconds(tids):
    """CPU time of the threads, from the scheduler's nanosecond count (schedstat), or the tick count."""
    total = 0.0
    for tid in tids:
        try:
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0]) / 1e9
            continue
        except (OSError, ValueError, IndexError):
            pass
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / TICK  # utime + stime
        except OSError:
            pass
    return total


def delays(fleet, links, seconds):
    """Drone send to link store, per drone: the store's receive time of each new report against the
    drone's record of sending it."""
    got = [[] for _ in links]
    last = [None] * len(links)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for i, (drone, link) in enumerate(zip(fleet, links)):
            t = link._datacenter.get_received_time("Plane", "flight_data")
            if t is None or t == last[i]:
                continue
            last[i] = t
            sent = [s.time for s in drone.sent("REPORT_FLIGHT_DATA")[-5:] if s.time <= t]
            if sent:
                got[i].append(t - sent[-1])
        time.sleep(0.002)
    return [statistics.median(g) * 1e3 for g in got if g]


def round_trips(drone, link, rounds):
    link_times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        if link.create_task(UserTask.S_Fly_Takeoff, dict(TAKEOFF)) is not True:
            raise SystemExit("a take-off was not acknowledged")
        link_times.append(time.perf_counter() - t0)
    frame = bytes(drone.received("FORMATION_CMD")[-1].msg.get_msgbuf())
    c = socket.create_connection((drone.host, drone.tcp_port))
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    raw = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        c.sendall(frame)
        buf = b""
        while len(buf) < 2 or len(buf) < buf[1] + 8:
            buf += c.recv(65536)
        raw.append(time.perf_counter() - t0)
    c.close()
    return statistics.median(link_times) * 1e6, statistics.median(raw) * 1e6


@contextlib.contextmanager
def quiet_stdout():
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


def row(n, seconds, rounds):
    fleet = SimFleet(n, flight_data_hz=20.0, stats_hz=1.0, plane_status_hz=1.0, ack="at_once").start()
    try:
        time.sleep(0.2)
        before = {tid for tid, _ in library_threads()}
        links = [TaskController(d.host, d.drone_config(), False) for d in fleet]
        for link in links:
            while link.drone_id is None:
                time.sleep(0.01)
            link.udp_heartbeat_send_thread()
        for d in fleet:
            d.set_state(z=100)                      # flying
        mine = [tid for tid, _ in library_threads() if tid not in before]
        c0, t0 = cpu_seconds(mine), time.monotonic()
        d_ms = delays(fleet, links, seconds)
        cpu = (cpu_seconds(mine) - c0) / (time.monotonic() - t0) / n
        link_us, raw_us = round_trips(fleet[0], links[0], rounds)
        for link in links:
            link.stop_all_task()
        return {"n": n, "threads": len(mine), "cpu_ms": cpu * 1e3, "delay_med": statistics.median(d_ms),
                "delay_max": max(d_ms), "link_us": link_us, "raw_us": raw_us}
    finally:
        fleet.stop()


def fleet_times(n):
    """Seconds velkiron.Fleet takes to connect n drones, and to leave its block with all flying."""
    import velkiron
    sims = SimFleet(n, flight_data_hz=20.0, stats_hz=1.0, plane_status_hz=1.0, ack="done").start()
    try:
        t0 = time.monotonic()
        fleet = velkiron.Fleet(sims.drone_configs(), enable_file_logging=False, enable_command_logging=False)
        connect_s = time.monotonic() - t0
        for d in sims:
            d.set_state(z=100)                      # flying: its landing takes a second
        t0 = time.monotonic()
        with fleet:
            pass
        return connect_s, time.monotonic() - t0
    finally:
        sims.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--drones", type=int, nargs="+", default=[1, 8, 32])
    ap.add_argument("--seconds", type=float, default=5.0, help="flight time measured per row")
    ap.add_argument("--rounds", type=int, default=500, help="command round trips per row")
    args = ap.parse_args()
    rows = []
    for n in args.drones:
        with quiet_stdout():
            rows.append(row(n, args.seconds, args.rounds))
    print("drones  threads  threads/drone  CPU ms per s of flight per drone  telemetry delay ms (median of drones, worst)"
          "  round trip us (link, raw, ratio)")
    for r in rows:
        print(f"{r['n']:6d}  {r['threads']:7d}  {r['threads'] / r['n']:13.2f}  {r['cpu_ms']:32.3f}  "
              f"{r['delay_med']:12.3f} {r['delay_max']:8.3f}  {r['link_us']:10.1f} {r['raw_us']:8.1f} "
              f"{r['link_us'] / r['raw_us']:6.2f}x")
    if len(rows) > 1:
        first, last = rows[0], rows[-1]
        if first["cpu_ms"] > 0:
            print(f"CPU per drone, {last['n']} drones / {first['n']}: {last['cpu_ms'] / first['cpu_ms']:.2f}x "
                  "(aim: within 1.5x)")
        print(f"threads per added drone: {(last['threads'] - first['threads']) / (last['n'] - first['n']):.2f}")
    print()
    print("drones  Fleet connect s  leave the block s (landing 1 s each)")
    for n in args.drones:
        with quiet_stdout():
            connect_s, leave_s = fleet_times(n)
        print(f"{n:6d}  {connect_s:15.2f}  {leave_s:36.2f}" + ("  (aim: under 2 s each)" if n >= 32 else ""))


if __name__ == "__main__":
    main()
