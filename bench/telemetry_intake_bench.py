"""Telemetry intake benchmark: buffer, reader, state processors and data center at full speed.

A long stream of mixed telemetry (flight data, status reports, acknowledgements, replies) is
packed with tarvik's own codec, then
  - pushed through the whole intake in the native program bench/telemetry_intake_bench (a
    thread appends 2048-byte reads to the receive buffer while the reader decodes,
    dispatches, stores and signals), beside the codec's bare stream parser on the same bytes;
  - pushed through the same intake from Python (MavAnalyzer.run on a thread of its own) while
    the main Python thread counts in a loop: its pace against an idle interpreter shows
    whether the intake holds the GIL, and the stalls of the loop bound how long it did.
Prints messages per second, the intake's cost against the bare parse (aim: under 2x), below it
the intake built up one stage at a time (each row as messages per second, ns per message and
what the stage adds; see the native program's header and docs/dev/intake.md, Cost per message,
for the stages and their instruction counts under callgrind), and the GIL figures (aim: no time held outside Python calls). Fails when the counting thread loses
more than 40% of its pace (an intake that held the GIL would take half of it or more). Run it
with bench/run.sh telemetry_intake.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

import tarvik.orvo.config as config
import tarvik.orvo.mavlink as tm
from tarvik.orvo.mavanalyzer import MavAnalyzer
from tarvik.system.buffer import Buffer
from tarvik.system.datacenter import DataCenter
from tarvik.system.event import Event

MIX = [  # message name, share of the stream, fields fixed so that nothing is printed
    ("REPORT_FLIGHT_DATA", 50, {"battery_volumn": 80}), ("REPORT_STATS", 10, {}), ("LOCAL_POSITION", 8, {}),
    ("FORMATION_CMD_ACK", 8, {}), ("PLANE_ACK", 6, {}), ("PLANE_STATUS", 5, {}),
    ("BROADCAST_PLANE_STATUS", 3, {"bind_client": 9}), ("PLANE_ACK_EXTEND", 3, {}), ("CAMERA", 3, {}),
    ("QRRECOGNITE_DEAL", 1, {}), ("COLORRECOG", 1, {}), ("SYSTEM_TIME", 1, {}), ("CONSOLE", 1, {}),
]

INT_RANGES = {"uint8_t": (0, 255), "int8_t": (-128, 127), "uint16_t": (0, 65535), "int16_t": (-32768, 32767),
              "uint32_t": (0, 2**32 - 1), "int32_t": (-2**31, 2**31 - 1), "uint64_t": (0, 2**64 - 1),
              "int64_t": (-2**63, 2**63 - 1)}

STALL = 0.0005  # a pause of the counting loop longer than this counts as time it could not run


def sample(rng, base, n):
    def one():
        if base in INT_RANGES:
            return rng.randint(*INT_RANGES[base])
        return rng.randint(-400000, 400000) / 64.0
    if base == "char":
        return "".join(rng.choice("abcdefghij0123456789") for _ in range(rng.randint(0, n))).encode()
    return [one() for _ in range(n)] if n else one()


def build_stream(frames, seed):
    rng = random.Random(seed)
    by_name = {c.name: c for c in tm.mavlink_map.values()}
    names = [(n, fixed) for n, w, fixed in MIX for _ in range(w)]
    mav = tm.MAVLink(None, 1, 1)
    out = bytearray()
    for i in range(frames):
        name, fixed = rng.choice(names)
        cls = by_name[name]
        values = [fixed.get(f, None) for f in cls.fieldnames]
        values = [v if v is not None else sample(rng, cls.fieldtypes[k], cls.array_lengths[cls.orders[k]])
                  for k, v in enumerate(values)]
        mav.seq = i % 256
        out += cls(*values).pack(mav)
    return bytes(out), frames


def count_for(seconds=None, done=None):
    """Counts in a loop until `seconds` pass or `done()` holds; returns (count, elapsed, stalled)."""
    n = 0
    stalled = 0.0
    start = last = time.perf_counter()
    while True:
        n += 1
        now = time.perf_counter()
        if now - last > STALL:
            stalled += now - last
        last = now
        if n % 256 == 0 and (done() if done else now - start >= seconds):
            return n, now - start, stalled


def python_intake(stream, frames):
    """The intake on a Python thread while this thread counts; returns the figures."""
    dc = DataCenter()
    buf = Buffer()
    reader = MavAnalyzer(buf)
    hub = Event()
    buf.set_data(stream)  # arrives before the reader starts: it runs flat out
    thread = threading.Thread(target=reader.run, args=(hub,))
    t0 = time.perf_counter()
    thread.start()
    count, elapsed, stalled = count_for(done=lambda: reader.counters["messages"] >= frames)
    took = time.perf_counter() - t0
    reader.stop_get_msg()
    thread.join()
    if not dc.has_telemetry():
        raise SystemExit("the intake stored no flight data")
    return count / elapsed, stalled, took, reader.counters


STAGES = {  # what each row of the native program adds to the row before it
    "parse": "codec stream parser alone",
    "buffer": "+ receive buffer: appends, looks under its lock",
    "decode": "+ reader's cut, checksum, decode (no parser)",
    "dispatch": "+ dispatch, one message after another",
    "processors": "+ state processors (their stores left out)",
    "store": "+ data-center store",
    "signal": "+ signal hub (no wait armed): the whole intake",
    "waited": "the same while a call waits (acks taken)",
}


def print_stages(stages, frames):
    """The intake built up one stage at a time: rate, cost per message, and what the stage adds."""
    print(f"{'stage (each row adds one to the row before)':52} {'messages/s':>14} {'ns/message':>11} {'added':>8}")
    before = None
    for row in stages:
        ns = row["seconds"] * 1e9 / frames
        added = "" if before is None else f"{ns - before:+8.0f}"
        print(f"{STAGES.get(row['stage'], row['stage']):52} {frames / row['seconds']:14,.0f} {ns:11.0f} {added:>8}")
        before = ns


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--native", required=True, help="path of the native bench program")
    ap.add_argument("--frames", type=int, default=200000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--chunk", type=int, default=2048, help="bytes per read appended to the buffer")
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()

    stream, frames = build_stream(args.frames, args.seed)
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "stream.bin")
        with open(path, "wb") as f:
            f.write(stream)
        out = subprocess.run([args.native, path, "--repeat", str(args.repeat), "--chunk", str(args.chunk)],
                             check=True, capture_output=True, text=True).stdout
        native = json.loads(out)
    if native["frames"] != frames or native["parsed"] != frames or not native["stored"]:
        raise SystemExit(f"the native run did not see every frame: {native}")

    config.drone_id, config.bind_client = 1, 9  # known, as after a link's first status messages
    baseline_pace, baseline_stalled, _ = None, None, None
    results = []
    for _ in range(max(1, args.repeat // 2)):
        base_count, base_elapsed, base_stalled = count_for(seconds=0.5)
        pace, stalled, took, counters = python_intake(stream, frames)
        results.append((pace / (base_count / base_elapsed), stalled - base_stalled * took / base_elapsed, took,
                        counters))
    keep = max(results, key=lambda r: r[0])
    pace_ratio, extra_stall, took, counters = keep

    rate = lambda t: frames / t  # noqa: E731
    print(f"stream: {frames} frames, {len(stream)} bytes, {args.chunk}-byte reads, best of {args.repeat}")
    print(f"{'path':52} {'messages/s':>14}")
    print(f"{'codec stream parser alone (C++, no Python)':52} {rate(native['parse_seconds']):14,.0f}")
    print(f"{'intake: buffer, reader, processors, store, signal':52} {rate(native['intake_seconds']):14,.0f}")
    print(f"{'intake run from Python (reader thread, no GIL)':52} {rate(took):14,.0f}")
    cost = native["intake_seconds"] / native["parse_seconds"]
    print(f"intake cost against the bare parse: {cost:.2f}x (aim: under 2x){'' if cost < 2 else '  -- aim missed'}")
    waited = native["waited_seconds"] / native["parse_seconds"]
    print(f"the same while a call waits on the hub: {waited:.2f}x (aim: under 2x){'' if waited < 2 else '  -- aim missed'}")
    print_stages(native["stages"], frames)
    print(f"Python thread counting while the intake ran: {pace_ratio:.0%} of its idle pace")
    print(f"GIL taken by the intake thread while the stream ran ({took * 1000:.1f} ms): {counters['gil_takes']} "
          f"times, each only to look for signals between its 100 ms waits (aim: nothing else)")
    print(f"stalls of the counting loop beyond its idle ones: {max(extra_stall, 0.0) * 1000:.1f} ms "
          f"(the GIL held elsewhere, or the machine busy)")
    print(f"reader: {counters['messages']} messages, {counters['skipped_bytes']} skipped bytes, "
          f"{counters['processing_errors']} processing errors")
    if pace_ratio < 0.6:
        raise SystemExit("the counting thread lost its pace: the intake holds the GIL")


if __name__ == "__main__":
    sys.exit(main())
