"""Message-journal benchmark: what journalling every received message costs the intake.

One long stream of mixed telemetry frames (the receive benchmark's mix, packed with tarvik's own
codec) goes through
  - the C++ path of the link's analysis thread (bench/journal_bench): decoding alone, decoding with
    every message journalled, and journalling already decoded messages;
  - FileLoggerMiddleware.log_message from Python on decoded message objects (the Python path);
  - a plain Python journal as the outside reference: the same record built with getattr, written
    with json.dumps and flushed per line.
Prints messages per second, the cost the journal adds per message, whether the intake with the
journal on stays above 100,000 messages per second, and the ratio against the reference; checks
that the C++ path and the Python path write the same lines. Run it with bench/run.sh journal.
"""
import argparse
import datetime
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavlink_decode_bench import best_of, stream_file  # noqa: E402

import tarvik.orvo.mavlink as tm  # noqa: E402
from tarvik import _testing  # noqa: E402
from tarvik.logging import FileLoggerMiddleware  # noqa: E402

AIM = 100_000


class Quiet:
    """Keeps the journals' "Logging to" lines (written to the process's standard output) off the report."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)

    def __exit__(self, *exc):
        os.dup2(self.saved, 1)
        os.close(self.saved)
FIXED = datetime.datetime(2025, 3, 7, 9, 30, 12, 504211)


def reference_journal(path, messages):
    """A journal written the plain way: one dict per message, json.dumps, write and flush."""
    with open(path, "a", encoding="utf-8") as f:
        for m in messages:
            data = {}
            for name in getattr(m, "fieldnames", ()):
                v = getattr(m, name, None)
                if name in ("roll", "pitch", "yaw") and v is not None:
                    v = v / 100.0
                data[name] = v
            rec = {"timestamp": datetime.datetime.now().isoformat(), "msg_type": type(m).__name__,
                   "msg_id": m.get_msg_id(), "data": data}
            f.write(json.dumps(rec, separators=(",", ":")) + "\n")
            f.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--native", required=True, help="path of the native bench program")
    ap.add_argument("--frames", type=int, default=200000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--seed", type=int, default=6)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as work:
        _, frames, path = stream_file(work, args.frames, args.seed)
        native_dump = os.path.join(work, "native")
        native = json.loads(subprocess.run(
            [args.native, path, "--dir", os.path.join(work, "timed"), "--repeat", str(args.repeat),
             "--dump-dir", native_dump], check=True, capture_output=True, text=True).stdout)
        assert native["frames"] == len(frames)

        codec = tm.MAVLink(None)
        messages = [codec.decode(bytearray(f)) for f in frames]

        def python_path():
            j = FileLoggerMiddleware(os.path.join(work, f"py{time.perf_counter_ns()}"))
            for m in messages:
                j.log_message(m)
            j.close()

        def reference():
            reference_journal(os.path.join(work, f"ref{time.perf_counter_ns()}.jsonl"), messages)

        with Quiet():
            t_python, _ = best_of(args.repeat, python_path)
            t_reference, _ = best_of(args.repeat, reference)
            _testing.set_journal_clock(FIXED)
            py_dump = os.path.join(work, "python")
            j = FileLoggerMiddleware(py_dump)
            for m in messages:
                j.log_message(m)
            j.close()
            _testing.set_journal_clock(None)
        name = "drone_2025-03-07.jsonl"
        with open(os.path.join(native_dump, name)) as a, open(os.path.join(py_dump, name)) as b:
            native_lines, python_lines = a.read().splitlines(), b.read().splitlines()
        if native_lines != python_lines:
            bad = next(i for i, (x, y) in enumerate(zip(native_lines, python_lines)) if x != y)
            raise SystemExit(f"disagreement at message {bad}:\n  C++:    {native_lines[bad]}\n  Python: {python_lines[bad]}")

    n = len(frames)
    decode_rate = n / native["decode_seconds"]
    intake_rate = n / native["intake_seconds"]
    journal_rate = n / native["journal_seconds"]
    added_us = (native["intake_seconds"] - native["decode_seconds"]) / n * 1e6
    python_rate = n / t_python
    reference_rate = n / t_reference
    print(f"stream: {n} frames; journal: {native['journal_bytes'] / n:.0f} bytes per record")
    print(f"C++ intake, decoding alone:          {decode_rate:12,.0f} messages/s")
    print(f"C++ intake, decoding + journal:      {intake_rate:12,.0f} messages/s "
          f"(aim >= {AIM:,}: {'met' if intake_rate >= AIM else 'NOT met'})")
    print(f"cost the journal adds per message:   {added_us:12.2f} us")
    print(f"C++ journal alone:                   {journal_rate:12,.0f} records/s")
    print(f"Python path (log_message):           {python_rate:12,.0f} records/s")
    print(f"plain Python reference journal:      {reference_rate:12,.0f} records/s")
    print(f"C++ journal / reference:             {journal_rate / reference_rate:12.1f} x")
    print(f"Python path / reference:             {python_rate / reference_rate:12.1f} x")
    print(f"C++ and Python paths agree on all {n} lines")


if __name__ == "__main__":
    main()
