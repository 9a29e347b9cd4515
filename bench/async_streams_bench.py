"""AsyncVelkiron's telemetry streams against a simulated drone in a process of its own (20 Hz flight
data, 1 Hz status): the CPU per delivered flight-data sample of 100 and 1,000 consumers each
awaiting a stream of its own, against as many consumers woken by an asyncio.Condition that a task
of the loop notifies at the drone's rate (asyncio's own fan-out), alternating in one run; the CPU
that 1,000 streams cost the program while they wait (their drone's status reports come once a
second), beside the program's CPU with none waiting; and the latency from a flight-data report's
storing to the consumer that awaited it. Run it with bench/run.sh async_streams.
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


async def library_fan_out(drone, consumers, seconds):
    """(CPU seconds, samples delivered) of `consumers` flight-data streams over `seconds`."""
    got = [0]

    async def consume():
        async for _ in drone.flight_data():
            got[0] += 1
    tasks = [asyncio.ensure_future(consume()) for _ in range(consumers)]
    await asyncio.sleep(0.5)
    got[0], c0, t0 = 0, cpu_s(), time.monotonic()
    await asyncio.sleep(seconds)
    cpu, delivered, took = cpu_s() - c0, got[0], time.monotonic() - t0
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    return cpu, delivered, took


async def condition_fan_out(consumers, seconds, hz=20.0):
    """The same with asyncio alone: a task notifying an asyncio.Condition at `hz` with the newest
    sample, `consumers` tasks each woken by it and taking the sample (latest wins)."""
    cond = asyncio.Condition()
    latest = [0, None]
    got = [0]

    async def produce():
        n = 0
        while True:
            await asyncio.sleep(1 / hz)
            n += 1
            async with cond:
                latest[0], latest[1] = n, (n, time.monotonic())
                cond.notify_all()

    async def consume():
        seen = 0
        while True:
            async with cond:
                await cond.wait_for(lambda: latest[0] != seen)
                seen, _ = latest[0], latest[1]
            got[0] += 1
    tasks = [asyncio.ensure_future(consume()) for _ in range(consumers)]
    tasks.append(asyncio.ensure_future(produce()))
    await asyncio.sleep(0.5)
    got[0], c0, t0 = 0, cpu_s(), time.monotonic()
    await asyncio.sleep(seconds)
    cpu, delivered, took = cpu_s() - c0, got[0], time.monotonic() - t0
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    return cpu, delivered, took


async def fan_outs(drone, counts, seconds, rounds):
    """For each count: CPU per delivered sample of the library's streams and of the Condition
    fan-out, each beside the program's CPU with no consumer at all (the drone's reports taken in
    all the same), alternating `rounds` times; the medians, and the samples each consumer got a second."""
    out = {}
    for n in counts:
        lib, cond, rate = [], [], []
        for _ in range(rounds):
            idle = await cpu_over(seconds)  # cores used with no consumer
            cpu, got, took = await library_fan_out(drone, n, seconds)
            lib.append((cpu - idle * took) / max(got, 1))
            rate.append(got / took / n)
            cpu, got, took = await condition_fan_out(n, seconds)
            cond.append((cpu - idle * took) / max(got, 1))
        out[n] = (statistics.median(lib), statistics.median(cond), statistics.median(rate))
    return out


async def measure(args, config):
    async with velkiron.AsyncVelkiron(config, **QUIET) as drone:
        fans = await fan_outs(drone, args.consumers, args.fan_seconds, args.fan_rounds)
        base, busy = await idle_streams(drone, args.streams, args.seconds)
        ages, _ = await slow_consumer(drone, args.samples, 0)  # from a report's storing to the consumer
    return fans, base, busy, ages


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--streams", type=int, default=1000)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--samples", type=int, default=200)
    ap.add_argument("--consumers", type=int, nargs="+", default=[100, 1000])
    ap.add_argument("--fan-seconds", type=float, default=2.0)
    ap.add_argument("--fan-rounds", type=int, default=3)
    ap.add_argument("--serve-one", type=int, nargs=4, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.serve_one:
        serve_one(*args.serve_one)
        return
    procs, configs = drone_server(1)
    try:
        with quiet_stdout():
            fans, base, busy, ages = asyncio.run(measure(args, configs[0]))
    finally:
        for p in procs:
            p.stdin.close()
            p.wait()
    print(f"on {len(os.sched_getaffinity(0))} cores (load average {os.getloadavg()[0]:.1f}); flight data at 20 Hz; "
          f"{args.fan_rounds} rounds of {args.fan_seconds:.1f} s each, library and asyncio.Condition alternating")
    per = {}
    for n, (lib, cond, rate) in fans.items():
        per[n] = lib
        print(f"{n:5d} consumers   CPU per delivered sample: library {lib * 1e6:7.1f} us   Condition fan-out "
              f"{cond * 1e6:7.1f} us   ratio {lib / cond:.2f}x   (aim: within 1.5x)   "
              f"samples a second per consumer {rate:.1f} of 20")
    if len(per) > 1:
        lo, hi = min(per), max(per)
        print(f"  per sample at {hi} consumers against {lo}: {per[hi] / per[lo]:.2f}x   (aim: flat, per sample not growing "
              f"with the consumers)")
    ms = sorted(a * 1e3 for a in ages)
    print(f"idle streams: {args.streams} awaited cost {busy - base:.3f} cores "
          f"(program {busy:.3f} with them, {base:.3f} without) over {args.seconds:.1f} s")
    print(f"report to consumer: median {statistics.median(ms):.3f} ms, p90 {ms[int(len(ms) * 0.9)]:.3f} ms, "
          f"max {ms[-1]:.3f} ms over {len(ms)} reports")


if __name__ == "__main__":
    sys.exit(main())
