"""The asyncio face (AsyncVelkiron, AsyncFleet) against the blocking facade, each simulated drone
in a process of its own. Run it with bench/run.sh async_face.
"""
import argparse
import asyncio
import os
import statistics
import subprocess
import sys
import time

import velkiron
from fleet_bench import quiet_stdout
from tarvik.config import DroneConfig, NetworkConfig

QUIET = dict(enable_file_logging=False, enable_command_logging=False)


def start_drone(index, tcp, udp, status):
    """Simulated drone `index` of the fleet (127.0.0.(index + 2), id index + 1) on the given ports,
    20 Hz flight data, answering at once, flying."""
    from simdrone.drone import SimDrone
    from simdrone.fleet import fleet_host
    drone = SimDrone(host=fleet_host(index), tcp_port=tcp, udp_command_port=udp, status_port=status,
                     spoof_host="127.0.1.1", plane_id=index + 1, flight_data_hz=20.0, stats_hz=1.0,
                     plane_status_hz=1.0, max_records=5000, ack="at_once").start()
    drone.set_state(z=100)
    return drone


def serve_one(index, tcp, udp, status):
    """The child: drone `index` (start_drone); it ends when its input closes. A line "frame" asks
    for the last command frame it received over TCP, as sent (hex; empty when none came)."""
    drone = start_drone(index, tcp, udp, status)
    try:
        print("ready", flush=True)
        for line in sys.stdin:
            if line.strip() == "frame":
                got = [r for r in drone.received("FORMATION_CMD") if r.transport == "tcp"]
                print(got[-1].msg.get_msgbuf().hex() if got else "", flush=True)
    finally:
        drone.stop()


def drone_server(count, in_process=False):
    """One process per drone (a drone answers apart from the others, as real drones do) and the
    configurations that point at them; with `in_process` the simulated drones run in this process
    instead (sharing its GIL and the loop's core: what the simulator costs shows as the library's)."""
    import socket
    from simdrone.ports import free_port
    tcp, udp, status = free_port(socket.SOCK_STREAM), free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM)
    procs = []
    if in_process:
        procs = [start_drone(k, tcp, udp, status) for k in range(count)]
        count = 0
    for k in range(count):
        p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve-one", str(k), str(tcp), str(udp), str(status)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(p)
    for p in procs[:count]:
        assert p.stdout.readline().split() == ["ready"]
    configs = [DroneConfig(network=NetworkConfig(drone_ip=f"127.0.0.{k + 2}", tcp_port=tcp, udp_command_port=udp,
                                                 udp_status_port=status)) for k in range(len(procs))]
    return procs, configs


def command_frame(proc):
    """The last command frame the drone in `proc` received over TCP, as the library sent it."""
    proc.stdin.write("frame\n")
    proc.stdin.flush()
    return bytes.fromhex(proc.stdout.readline().strip())


def frame_ids(buf):
    """(message ids of the whole frames at the head of `buf`, the bytes they took): MAVLink v1
    (0xFE) and v2 (0xFD, signed or not); a byte that starts no frame is passed over."""
    ids, at, n = [], 0, len(buf)
    while at < n:
        magic = buf[at]
        if magic == 0xFE:
            if at + 6 > n:
                break
            end = at + 8 + buf[at + 1]
            if end > n:
                break
            ids.append(buf[at + 5])
        elif magic == 0xFD:
            if at + 10 > n:
                break
            end = at + 12 + buf[at + 1] + (13 if buf[at + 2] & 1 else 0)
            if end > n:
                break
            ids.append(buf[at + 7] | buf[at + 8] << 8 | buf[at + 9] << 16)
        else:
            end = at + 1
        at = end
    return ids, at


ACK_ID = None  # FORMATION_CMD_ACK's message id, set by RawClient.open


class RawClient:
    """asyncio alone commanding one drone: its own asyncio.open_connection to the drone's TCP port,
    writing the frame the library sends and awaiting the drone's acknowledgement frame (the drone's
    other frames on the stream passed over)."""

    def __init__(self, reader, writer, frame):
        self.reader, self.writer, self.frame, self.held = reader, writer, frame, b""

    @classmethod
    async def open(cls, config, frame):
        global ACK_ID
        import tarvik.orvo.mavlink as mavlink
        ACK_ID = mavlink.MAVLINK_MSG_ID_FORMATION_CMD_ACK
        net = config.network
        reader, writer = await asyncio.open_connection(net.drone_ip, net.tcp_port)
        import socket
        writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return cls(reader, writer, frame)

    async def command(self):
        self.writer.write(self.frame)
        while True:
            data = await self.reader.read(65536)
            if not data:
                raise ConnectionError("the drone hung up")
            self.held += data
            ids, used = frame_ids(self.held)
            self.held = self.held[used:]
            if ACK_ID in ids:
                return

    async def close(self):
        self.writer.close()
        await self.writer.wait_closed()


def median_us(times):
    return statistics.median(times) * 1e6


async def round_trips(drone, raw, rounds, warmup):
    """Awaited, raw asyncio and blocking rotate round trips (sent, acknowledged), alternating."""
    awaited, blocking, bare = [], [], []
    for i in range(rounds + warmup):
        t0 = time.perf_counter()
        await drone.rotate(10)
        t1 = time.perf_counter()
        await raw.command()
        t2 = time.perf_counter()
        drone.blocking.rotate(10)
        t3 = time.perf_counter()
        if i >= warmup:
            awaited.append(t1 - t0)
            bare.append(t2 - t1)
            blocking.append(t3 - t2)
    return awaited, blocking, bare


async def raw_fleet_rounds(fleet, raws, rounds):
    """The library's 8 at once against the raw asyncio client's 8 at once, alternating."""
    lib, bare = [], []
    for _ in range(rounds):
        t0 = time.perf_counter()
        await asyncio.gather(*(d.rotate(10) for d in fleet))
        t1 = time.perf_counter()
        await asyncio.gather(*(r.command() for r in raws))
        t2 = time.perf_counter()
        lib.append(t1 - t0)
        bare.append(t2 - t1)
    return lib, bare


def cpu_seconds(pid):
    """CPU time a process (all its threads) has used so far, to the nanosecond (the scheduler's
    count; /proc/PID/stat counts whole clock ticks, 10 ms, coarser than a round of commands)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return total / 1e9


async def fleet_rounds(fleet, rounds, procs):
    """One drone's rotate alone against all drones' rotates at once, alternating; and the CPU time
    per command of the event loop's thread and of each simulated drone's process (what a round
    needs of the machine's cores)."""
    one, all_, sent = [], [], []
    apart = all(isinstance(p, subprocess.Popen) for p in procs)
    loop0, drones0 = time.thread_time(), [cpu_seconds(p.pid) for p in procs if apart]
    for _ in range(rounds):
        t0 = time.perf_counter()
        await fleet[0].rotate(10)
        t1 = time.perf_counter()
        tasks = [asyncio.ensure_future(d.rotate(10)) for d in fleet]
        await asyncio.sleep(0)  # every task took its first step: each command was sent
        ts = time.perf_counter()
        await asyncio.gather(*tasks)
        t2 = time.perf_counter()
        one.append(t1 - t0)
        all_.append(t2 - t1)
        sent.append((ts - t1, t2 - ts))
    commands = rounds * (len(procs) + 1)
    loop_cpu = (time.thread_time() - loop0) / commands
    drone_cpu = [(cpu_seconds(p.pid) - c) / (rounds * (2 if k == 0 else 1)) for k, (p, c) in enumerate(zip(procs, drones0))]
    # Drones in this process: their CPU is not told apart from the process's (an empty list).
    return one, all_, sent, loop_cpu, drone_cpu


READER = """
import socket, sys
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(1)
print(srv.getsockname()[1], flush=True)
conn, _ = srv.accept()
while conn.recv(65536):
    pass
"""


def kernel_send_cpu(count, size=32):
    """CPU time the sending thread spends in one loopback TCP send of a command-sized frame to a
    process blocked reading it (the kernel's part of a command's send: its TCP path, the receive
    side's processing on the sending core and the wake of the reader), as the library's send is."""
    reader = subprocess.Popen([sys.executable, "-c", READER], stdout=subprocess.PIPE, text=True)
    try:
        port = int(reader.stdout.readline())
        import socket
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        frame = bytes(size)
        clock = time.thread_time
        bare = min(-clock() + clock() for _ in range(100))  # the clock's own cost
        times = []
        for _ in range(count):
            time.sleep(0.0002)  # the reader is asleep in recv again, as a drone between commands
            t0 = clock()
            s.send(frame)
            times.append(clock() - t0 - bare)
        s.close()
        return statistics.median(times)
    finally:
        reader.wait(10)


async def asyncio_floor_cpu(rounds, at_once=1):
    """The event loop's CPU per awaited result that another thread completes, asyncio alone: a task
    per command as the fleet round makes, awaiting a future that a waiting thread completes through
    call_soon_threadsafe (the loop's wake-up, its turns, the task's steps); `at_once` tasks a round,
    as the fleet round's are."""
    import queue
    import threading
    loop = asyncio.get_running_loop()
    asks = queue.SimpleQueue()

    def completer():
        while (fut := asks.get()) is not None:
            loop.call_soon_threadsafe(fut.set_result, True)

    t = threading.Thread(target=completer, daemon=True)
    t.start()

    async def command():
        fut = loop.create_future()
        asks.put(fut)
        return await fut

    async def round_of():
        await asyncio.gather(*(command() for _ in range(at_once)))

    for _ in range(50):
        await round_of()
    c0 = time.thread_time()
    for _ in range(rounds):
        await round_of()
    cpu = (time.thread_time() - c0) / (rounds * at_once)
    asks.put(None)
    t.join(5)
    return cpu


async def pending_awaits(drone, count):
    """Threads of the process before and while `count` awaits are pending, and how long they took."""
    await drone.set_led(1, 2, 3)
    await drone.hover(0.01)
    before = set(os.listdir("/proc/self/task"))
    t0 = time.perf_counter()
    tasks = [asyncio.ensure_future(drone.set_led(i % 255, 0, 0)) for i in range(count)]
    await asyncio.sleep(0)
    during = set(os.listdir("/proc/self/task"))
    await asyncio.gather(*tasks)
    return len(before), len(during - before), time.perf_counter() - t0


async def slow_consumer(drone, samples, pause):
    """Ages of the samples a consumer taking `pause` per sample gets, and the reports it skipped."""
    stream = drone.flight_data()
    ages = []
    async for _ in stream:
        ages.append(time.monotonic() - stream.received_time)
        if len(ages) == samples:
            break
        await asyncio.sleep(pause)
    await stream.aclose()
    return ages, stream.skipped


async def measure(args, configs, procs):
    async with velkiron.AsyncFleet(configs, **faces(args)) as fleet:
        await asyncio.gather(*(d.rotate(10) for d in fleet))  # the frame each drone gets, as sent
        apart = all(isinstance(p, subprocess.Popen) for p in procs)
        frames = [command_frame(p) for p in procs] if apart else None
        raws = [await RawClient.open(c, f) for c, f in zip(configs, frames)] if frames else None
        try:
            if raws:
                awaited, blocking, bare = await round_trips(fleet[0], raws[0], args.rounds, args.warmup)
                lib8, bare8 = await raw_fleet_rounds(fleet, raws, args.fleet_rounds)
            else:
                awaited, blocking, bare = await round_trips_no_raw(fleet[0], args.rounds, args.warmup)
                lib8 = bare8 = None
        finally:
            for r in raws or ():
                await r.close()
        one, all_, sent, loop_cpu, drone_cpu = await fleet_rounds(fleet, args.fleet_rounds, procs)
        threads, new_threads, took = await pending_awaits(fleet[0], 1000)
        ages, skipped = await slow_consumer(fleet[0], args.samples, 0.5)
    floor = await asyncio_floor_cpu(args.rounds)
    floor_all = await asyncio_floor_cpu(args.fleet_rounds, args.drones)
    return (awaited, blocking, bare, lib8, bare8, one, all_, sent, loop_cpu, drone_cpu, threads, new_threads, took,
            ages, skipped, floor, floor_all)


async def round_trips_no_raw(drone, rounds, warmup):
    """Simulated drones in this process (--in-process): no raw client (their frames are not asked for)."""
    awaited, blocking = [], []
    for i in range(rounds + warmup):
        t0 = time.perf_counter()
        await drone.rotate(10)
        t1 = time.perf_counter()
        drone.blocking.rotate(10)
        t2 = time.perf_counter()
        if i >= warmup:
            awaited.append(t1 - t0)
            blocking.append(t2 - t1)
    return awaited, blocking, None


def faces(args):
    """The facades' options: the call journal off, or in its default state (on) with --journal."""
    return dict(enable_file_logging=False) if args.journal else QUIET


def blocking_fleet_rounds(configs, rounds, options):
    """The blocking Fleet's parallel round of the same command (a thread per drone per round)."""
    fleet = velkiron.Fleet(configs, **options)
    try:
        times = []
        for _ in range(rounds):
            t0 = time.perf_counter()
            fleet.parallel(lambda i, d: d.rotate(10))
            times.append(time.perf_counter() - t0)
        return times
    finally:
        fleet.disconnect_all()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=1000, help="round trips of each kind")
    ap.add_argument("--warmup", type=int, default=50)
    ap.add_argument("--fleet-rounds", type=int, default=200)
    ap.add_argument("--drones", type=int, default=8)
    ap.add_argument("--samples", type=int, default=6, help="samples the slow consumer takes")
    ap.add_argument("--journal", action="store_true",
                    help="the call journal in its default state (on), written under a temporary directory")
    ap.add_argument("--in-process", action="store_true",
                    help="the simulated drones in this process (sharing the loop's GIL) instead of one process each")
    ap.add_argument("--serve-one", type=int, nargs=4, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.serve_one:
        serve_one(*args.serve_one)
        return
    if args.journal:
        import tempfile
        os.chdir(tempfile.mkdtemp(prefix="async_face_bench_"))  # the journal's logs/ goes there
    procs, configs = drone_server(args.drones, args.in_process)
    try:
        with quiet_stdout():
            r = asyncio.run(measure(args, configs, procs))
            threaded = blocking_fleet_rounds(configs, args.fleet_rounds, faces(args))
            send_cpu = kernel_send_cpu(args.rounds)
    finally:
        for p in procs:
            if args.in_process:
                p.stop()
            else:
                p.stdin.close()
        for p in procs:
            if not args.in_process:
                p.wait(10)
    (awaited, blocking, bare, lib8, bare8, one, all_, sent, loop_cpu, drone_cpu, threads, new_threads, took, ages,
     skipped, floor, floor_all) = r
    a, b = median_us(awaited), median_us(blocking)
    o, f = median_us(one), median_us(all_)
    print(f"on {len(os.sched_getaffinity(0))} cores (load average {os.getloadavg()[0]:.1f}); {args.rounds} round trips of each kind, alternating; "
          f"call journal {'on (default)' if args.journal else 'off'}; simulated drones "
          + ("in this process (sharing its GIL)" if args.in_process else "one process each"))
    if bare:
        w = median_us(bare)
        print(f"rotate round trip     awaited median {a:8.1f} us   raw asyncio client median {w:8.1f} us   "
              f"ratio {a / w:.2f}x   (aim: within 1.15x)")
    if bare8:
        l8, w8 = median_us(lib8), median_us(bare8)
        print(f"{args.drones} drones at once      library median {l8:8.1f} us   raw asyncio client's {args.drones} median "
              f"{w8:8.1f} us   ratio {l8 / w8:.2f}x   (aim: within 1.3x)")
    print(f"rotate round trip     awaited median {a:8.1f} us   blocking median {b:8.1f} us   "
          f"ratio {a / b:.2f}x   (for scale)")
    print(f"{args.drones} drones at once      median {f:8.1f} us   one drone median {o:8.1f} us   "
          f"ratio {f / o:.2f}x   (for scale)")
    print(f"  stages of the {args.drones}: all sent after median {median_us([s for s, _ in sent]):8.1f} us (the loop's first "
          f"steps, one after another), all acknowledged median {median_us([a for _, a in sent]):8.1f} us later")
    if drone_cpu:
        print(f"  CPU per command: event loop's thread {loop_cpu * 1e6:6.1f} us, each simulated drone's process "
              f"{statistics.median(drone_cpu) * 1e6:6.1f} us (median of {len(drone_cpu)}; max {max(drone_cpu) * 1e6:.1f}); "
              f"a round of {args.drones} needs {(loop_cpu + sum(drone_cpu) / len(drone_cpu)) * args.drones * 1e6:.0f} us of CPU, "
              f"the loop's share {loop_cpu * args.drones * 1e6:.0f} us on one core")
    else:
        print(f"  CPU per command: event loop's thread {loop_cpu * 1e6:6.1f} us (the simulated drones' threads, in this "
              f"process, are not told apart; they hold the GIL the loop waits for)")
    library = loop_cpu - send_cpu - floor
    print(f"  of the loop's CPU per command: the kernel's loopback TCP send {send_cpu * 1e6:5.1f} us (its receive "
          f"side and the drone's wake-up on the sending core), asyncio's own await of a result from another thread "
          f"{floor * 1e6:5.1f} us, the library "
          + (f"{library * 1e6:5.1f} us" if library > 0 else
             "not told apart this run (the parts measured alone took longer than the whole: a loaded machine)"))
    serial = (args.drones - 1) * (send_cpu + floor_all)
    print(f"  with no cost of the library's own the {args.drones} would still take at least {o + serial * 1e6:8.1f} us "
          f"(one drone's round and {args.drones - 1} more sends and awaits, one after another on the loop's "
          f"thread; asyncio alone {floor_all * 1e6:.1f} us per task when {args.drones} wait at once): "
          f"ratio {(o + serial * 1e6) / o:.2f}x at best on this machine now")
    print(f"  the loop's own CPU for the {args.drones} commands, one after another on one core: "
          f"{loop_cpu * args.drones * 1e6:.0f} us = {loop_cpu * args.drones * 1e6 / o:.2f}x one drone's round "
          f"(a bound on the ratio however the drones answer)")
    print(f"{args.drones} drones, blocking Fleet.parallel (a thread per drone per round)   median "
          f"{median_us(threaded):8.1f} us   (for scale)")
    print(f"1,000 awaits pending  threads {threads}, new while pending {new_threads}   (aim: 0)   "
          f"all done in {took:.2f} s")
    print(f"consumer at 0.5 s per sample   sample age max {max(ages) * 1e3:.1f} ms, median "
          f"{statistics.median(ages) * 1e3:.1f} ms   (aim: under 100 ms)   reports skipped {skipped}")


if __name__ == "__main__":
    main()
