"""AsyncVelkiron's telemetry streams against a simulated drone in a process of its own (20 Hz flight
data, 1 Hz status): the CPU that 1,000 streams cost the program while they wait (their drone's
status reports come once a second), beside the program's CPU with none waiting; and the latency
from a flight-data report's storing to the consumer that awaited it. Run it with
bench/async_streams.sh.
"""
import argparse
import asyncio
import os
import resource
import statistics
import sys
import time

import velkiron
from async_face_bench import drone_server, serve_one, slow_consumer
from fleet_bench import quiet_stdout

QUIET = dict(enable_file_logging=False, enable_command_logging=False)


def cpu_s():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


async def cpu_over(seconds):
    t0, c0 = time.monotonic(), cpu_s()
    await asyncio.sleep(seconds)
    return (cpu_s() - c0) / (time.monotonic() - t0)


async def idle_streams(drone, count, seconds):
    """Cores the program uses with `count` battery streams awaited (their reports: 1 Hz)."""
    base = await cpu_over(seconds)
    streams = [drone.battery() for _ in range(count)]

    async def consume(s):
        async for _ in s:
            pass
    tasks = [asyncio.ensure_future(consume(s)) for s in streams]
    await asyncio.sleep(0.5)
    busy = await cpu_over(seconds)
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    return base, busy


async def measure(args, config):
    async with velkiron.AsyncVelkiron(config, **QUIET) as drone:
        base, busy = await idle_streams(drone, args.streams, args.seconds)
        ages, _ = await slow_consumer(drone, args.samples, 0)  # from a report's storing to the consumer
    return base, busy, ages


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--streams", type=int, default=1000)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--samples", type=int, default=200)
    ap.add_argument("--serve-one", type=int, nargs=4, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.serve_one:
        serve_one(*args.serve_one)
        return
    procs, configs = drone_server(1)
    try:
        with quiet_stdout():
            base, busy, ages = asyncio.run(measure(args, configs[0]))
    finally:
        for p in procs:
            p.stdin.close()
            p.wait()
    ms = sorted(a * 1e3 for a in ages)
    print(f"idle streams: {args.streams} awaited cost {busy - base:.3f} cores "
          f"(program {busy:.3f} with them, {base:.3f} without) over {args.seconds:.1f} s")
    print(f"report to consumer: median {statistics.median(ms):.3f} ms, p90 {ms[int(len(ms) * 0.9)]:.3f} ms, "
          f"max {ms[-1]:.3f} ms over {len(ms)} reports")


if __name__ == "__main__":
    sys.exit(main())
