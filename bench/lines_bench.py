"""The line thread's pace against print(flush=True) from a thread.

A child program has one library thread say --lines lines at once (they wait in the line writer's
queue, which holds them all; set_lines(1) sends them to standard output) and times them until the
line thread is done with them; then a Python
thread of its own prints as many with print(flush=True). Its standard output is the null device,
or a pipe that the benchmark reads at once. Best of --runs programs per stream; the aim is the
line thread within 2x of print and no line dropped.

Run it with bench/run.sh lines.
"""
import argparse
import json
import os
import subprocess
import sys
import threading

CHILD = r"""
import json, os, sys, threading, time
import tarvik
from tarvik import _testing
tarvik.set_lines(1)  # the library's lines to the measured stream, as print()'s
n = int(sys.argv[1])
text = "a line of about the length of a drone's text"
def settled():
    c = _testing.line_writer_counts()
    while c["settled"] < c["taken"]:
        time.sleep(0.0002)
        c = _testing.line_writer_counts()
    return c
_testing.diag_line("warm up", on_thread=True)
before = settled()
t0 = time.perf_counter()
_testing.diag_lines(text, n)
after = settled()
library = time.perf_counter() - t0
def printing():
    for i in range(n):
        print(text, i, flush=True)
t0 = time.perf_counter()
t = threading.Thread(target=printing)
t.start()
t.join()
printed = time.perf_counter() - t0
os.write(2, (json.dumps({"library": n / library, "print": n / printed,
                         "dropped": after["dropped"] - before["dropped"]}) + "\n").encode())
"""


def run(n, to_pipe):
    if to_pipe:
        r, w = os.pipe()
        out = w
    else:
        out = open(os.devnull, "wb")
    p = subprocess.Popen([sys.executable, "-c", CHILD, str(n)], stdout=out, stderr=subprocess.PIPE)
    if to_pipe:
        os.close(w)
        drain = threading.Thread(target=lambda: [None for _ in iter(lambda: os.read(r, 1 << 16), b"")])
        drain.start()
    else:
        out.close()
    _, err = p.communicate(timeout=120)
    if to_pipe:
        drain.join()
        os.close(r)
    if p.returncode != 0:
        raise SystemExit(err.decode(errors="replace"))
    return json.loads(err.decode().strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lines", type=int, default=4000)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    worst = 0.0
    for name, to_pipe in (("null device", False), ("pipe read at once", True)):
        results = [run(args.lines, to_pipe) for _ in range(args.runs)]
        lib = max(r["library"] for r in results)
        pr = max(r["print"] for r in results)
        dropped = max(r["dropped"] for r in results)
        worst = max(worst, pr / lib)
        print(f"{name:18} line thread {lib:10.0f} lines/s   print(flush=True) {pr:10.0f} lines/s   "
              f"print/line thread {pr / lib:5.2f}x   dropped {dropped}")
    print(f"aim: within 2x of print and none dropped; worst {worst:.2f}x")


if __name__ == "__main__":
    main()
