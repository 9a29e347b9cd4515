"""The program's end while a drone moves, and what keeping the drone's way back costs.

1. From the program's death to the first neutral stick frame at the drone: a program flies one
   simulated drone (a stick frame every 20 ms) holding --memory MiB of its own (written, so the
   kernel has them to free), the benchmark kills it (SIGKILL by default, --signal TERM for a
   signal the program could see) and times, at the drone, the first neutral frame after the
   kill. Median and worst over --runs programs per size, for this build and any --compare-stage
   build (aim: under 50 ms whatever the program's memory).
2. The cost of a moving stick frame (the link's send_manual_control, the guardian's slot kept
   current before each frame): this build with its guardian, the same build with no helper
   program beside it (no guardian), and any --compare-stage build given (for example the main
   branch's), the programs taking turns in the same run; ns per frame, median of batches.

Run it with bench/run.sh program_end.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from simdrone import SimDrone

FLY = r"""
import json, sys, threading, time
import velkiron
from tarvik.config import DroneConfig, NetworkConfig
v = velkiron.Velkiron(config=DroneConfig(network=NetworkConfig(**json.loads(sys.argv[1]))),
                      enable_file_logging=False, enable_command_logging=False)
v.connect("127.0.0.1")
ballast = b"\x01" * (int(sys.argv[2]) << 20)  # memory of the program's own, written
def fly():
    while True:
        v._server.send_manual_control(500, 0, 0, 0)
        time.sleep(0.02)
threading.Thread(target=fly, daemon=True).start()
print("READY", flush=True)
sys.stdin.readline()
"""

COST = r"""
import json, sys, time
import velkiron
from tarvik.config import DroneConfig, NetworkConfig
v = velkiron.Velkiron(config=DroneConfig(network=NetworkConfig(**json.loads(sys.argv[1]))),
                      enable_file_logging=False, enable_command_logging=False)
v.connect("127.0.0.1")
send = v._server.send_manual_control
batch = int(sys.argv[2])
for _ in range(batch):
    send(300, 0, 0, 0)  # warm: the guardian started, the slot held
print("READY", flush=True)
for line in sys.stdin:
    t = time.perf_counter_ns()
    for i in range(batch):
        send(300 + (i & 1), 0, 0, 0)
    print("NS", (time.perf_counter_ns() - t) / batch, flush=True)
"""


def start(stage, text, *args):
    env = dict(os.environ, PYTHONPATH=stage)
    p = subprocess.Popen([sys.executable, "-c", text, *map(str, args)], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    for line in p.stdout:
        if line.startswith("READY"):
            return p
    raise SystemExit("the program did not start")


def neutral(r):
    return (r.msg.x, r.msg.y, r.msg.z, r.msg.r) == (0, 0, 0, 0)


def death_to_neutral(stage, runs, sig, mib):
    drone = SimDrone(max_records=2000).start()
    delays = []
    try:
        for _ in range(runs):
            p = start(stage, FLY, json.dumps(drone.network_overrides()), mib)
            seen = drone.count("MANUAL_CONTROL")
            drone.wait_for(lambda: drone.count("MANUAL_CONTROL") >= seen + 5, timeout=15)
            t0 = time.monotonic()
            p.send_signal(sig)
            found = drone.wait_for(lambda: [r for r in drone.received("MANUAL_CONTROL") if r.time > t0 and neutral(r)],
                                   timeout=5)
            delays.append((found[0].time - t0) * 1000)
            p.wait(10)
            time.sleep(0.25)  # the guardian's repeats are over before the next program flies
    finally:
        drone.stop()
    return delays


def without_helper(stage, scratch):
    """A copy of the staged package without the helper program beside it."""
    dest = os.path.join(scratch, "stage")
    shutil.copytree(os.path.join(stage, "tarvik"), os.path.join(dest, "tarvik"),
                    ignore=shutil.ignore_patterns("tarvik-guardian", "__pycache__"))
    for name in os.listdir(stage):
        if name.startswith("velkiron") and name.endswith(".so"):
            shutil.copy(os.path.join(stage, name), dest)
    return dest


def reply(p):
    for line in p.stdout:
        if line.startswith("NS "):
            return float(line.split()[1])
    raise SystemExit("a program ended early")


def frame_cost(stages, batches, batch):
    drones = [SimDrone(max_records=100).start() for _ in stages]  # one each: no program waits on another's
    programs = {}
    try:
        for (name, stage), drone in zip(stages, drones):
            programs[name] = start(stage, COST, json.dumps(drone.network_overrides()), batch)
        got = {name: [] for name, _ in stages}
        for i in range(batches):
            order = stages if i % 2 == 0 else list(reversed(stages))
            for name, _ in order:
                p = programs[name]
                p.stdin.write("go\n")
                p.stdin.flush()
                got[name].append(reply(p))
        return {name: statistics.median(v) for name, v in got.items()}
    finally:
        for p in programs.values():
            p.stdin.close()
            p.wait(10)
        for drone in drones:
            drone.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--stage", default=os.environ.get("TARVIK_STAGE", ""), help="the staged build to run")
    ap.add_argument("--compare-stage", action="append", default=[], metavar="DIR",
                    help="another staged build whose moving-frame cost is measured beside (repeatable)")
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--signal", default="KILL", help="the signal that ends the program (KILL, TERM, ...)")
    ap.add_argument("--memory", default="0,256,1024", help="the programs' own memory, MiB (comma-separated sizes)")
    ap.add_argument("--batches", type=int, default=31)
    ap.add_argument("--batch", type=int, default=2000)
    args = ap.parse_args()
    sig = getattr(signal, "SIG" + args.signal.upper())

    print(f"death (SIG{args.signal.upper()}) to the first neutral frame at the drone, {args.runs} programs each "
          f"(aim: under 50 ms):")
    for mib in (int(m) for m in args.memory.split(",")):
        for name, stage in [("this build", args.stage)] + [(d, d) for d in args.compare_stage]:
            delays = death_to_neutral(stage, args.runs, sig, mib)
            print(f"  {mib:5d} MiB  {name:<40} median {statistics.median(delays):7.1f} ms, worst {max(delays):7.1f} ms")

    with tempfile.TemporaryDirectory() as scratch:
        stages = [("guardian", args.stage), ("no guardian", without_helper(args.stage, scratch))]
        stages += [(f"compare {i + 1} ({d})", d) for i, d in enumerate(args.compare_stage)]
        cost = frame_cost(stages, args.batches, args.batch)
    base = cost["guardian"]
    print(f"moving stick frame through the link, median of {args.batches} batches of {args.batch}:")
    for name, ns in cost.items():
        print(f"  {name:<40} {ns / 1000:7.2f} us   with the guardian / this: {base / ns:.2f}")


if __name__ == "__main__":
    main()
