"""Call-journal values: what the journal's one walk costs on the values that used to cost it most.

  - a text holding k secrets ("password=x&" * k), journalled by log_call, beside json.dumps of the
    same text: masking is linear (aim: 4x the secrets, 128,000 against 32,000, within 8x the time);
  - texts that once cost the square of their size on the journal's path (URLs joined by commas,
    a port then a slash, a word holding '@' after each blank, keys on one line, quoted pairs before
    one '@', '=' over line breaks), journalled by log_call at two sizes, best of five, the sizes in
    turn (aim: twice the text within three times the time);
  - a chain of 21 small objects, each with `left` and `right` pointing to the next (2**21 paths):
    the record stays within the walk's budget (aim: under 4 MB and under 1 s);
  - a journalled Python function beside the plain call plus one log_call of the same record: the
    parameter names come from a cache (aim: at most their sum).
Run it with bench/run.sh call_journal_values.
"""
import argparse
import json
import os
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journal_bench import Quiet  # noqa: E402
from mavlink_decode_bench import per_call_us  # noqa: E402

from tarvik.logging import CommandLogger  # noqa: E402


class Node:
    def __init__(self, nxt):
        self.left = self.right = nxt


def rtsp_list(n):
    return ",".join(f"rtsp://10.0.{i // 256}.{i % 256}:554/live" for i in range(n))


def repeated(unit, size):
    return unit * (size // len(unit))


# (name, text of a size, the smaller size)
KINDS = [
    ("rtsp list", rtsp_list, 4000),
    ("port then slash", lambda n: repeated("x://h:1/", n), 80_000),
    ("word after blank", lambda n: repeated("x://b:p@w x@", n), 80_000),
    ("keys on one line", lambda n: repeated("password:\r", n), 80_000),
    ("quoted pairs", lambda n: repeated("'a:b \"c:d ", n) + "e:f@db", 80_000),
    ("= over lines", lambda n: repeated("password\n=\n", n), 80_000),
]


def chain(n):
    v = None
    for _ in range(n):
        v = Node(v)
    return v


def once(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def best(fn, repeat):
    return min(once(fn) for _ in range(repeat))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args(argv)
    home = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="call-journal-bench-") as workdir:
        os.chdir(workdir)  # the journal's folder goes with it
        try:
            return run(args)
        finally:
            os.chdir(home)


def run(args):
    ok = True
    with Quiet():
        c = CommandLogger(log_dir="logs")
        c.log_call("warm")
        rows = []
        for k in (32_000, 128_000):
            text = "password=x&" * k
            t = best(lambda: c.log_call("mask", {"text": text}), args.repeat)
            d = best(lambda: json.dumps(text), args.repeat)
            rows.append((k, t, d))
        kinds = []
        for name, make, small in KINDS:
            texts = [make(small), make(2 * small)]
            times = [float("inf")] * 2
            for _ in range(args.repeat):
                for k, text in enumerate(texts):
                    times[k] = min(times[k], once(lambda: c.log_call("use", {"value": text})))
            kinds.append((name, *times))
        graph = chain(21)
        before = sum(f.stat().st_size for f in pathlib.Path("logs").glob("*.jsonl"))
        t_graph = once(lambda: c.log_call("plan", {"graph": graph}))
        size = sum(f.stat().st_size for f in pathlib.Path("logs").glob("*.jsonl")) - before

        def plan(x, y=0, *, scale=1.0):
            return x

        logged = c.log(plan)
        record = {"x": 1, "y": 2}
        plain_us = per_call_us(lambda: plan(1, 2), args.calls, args.repeat)
        log_call_us = per_call_us(lambda: c.log_call("plan", record, result=1, elapsed_sec=2e-6), args.calls, args.repeat)
        logged_us = per_call_us(lambda: logged(1, 2), args.calls, args.repeat)

    print("texts with k secrets, log_call beside json.dumps of the text")
    for k, t, d in rows:
        print(f"  k={k:>7,}: log_call {t * 1e3:8.2f} ms   json.dumps {d * 1e3:6.2f} ms")
    growth = rows[1][1] / rows[0][1]
    linear = growth <= 8.0
    ok &= linear
    print(f"  4x the secrets: {growth:.1f}x the time (aim: linear, at most 8x) {'met' if linear else 'MISSED'}")
    print("texts that once cost the square of their size, log_call at two sizes")
    for name, t1, t2 in kinds:
        kind_ok = t2 <= 3 * t1 + 0.005
        ok &= kind_ok
        print(f"  {name:<18} {t1 * 1e3:8.2f} ms, twice the text {t2 * 1e3:8.2f} ms "
              f"(aim: at most 3x) {'met' if kind_ok else 'MISSED'}")
    graph_ok = size < 4_000_000 and t_graph < 1.0
    ok &= graph_ok
    print(f"shared graph of 21 levels: {t_graph * 1e3:.1f} ms, record of {size / 1e6:.2f} MB "
          f"(aim: under 4 MB and 1 s) {'met' if graph_ok else 'MISSED'}")
    aim = plain_us + log_call_us
    call_ok = logged_us <= aim * 1.1
    ok &= call_ok
    print(f"journalled Python function: {logged_us:.2f} us; plain call {plain_us:.2f} us + log_call "
          f"{log_call_us:.2f} us = {aim:.2f} us (aim: at most the sum) {'met' if call_ok else 'MISSED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
