"""Times the flight report page for one long flight (see bench/flight_report.sh).

Writes a SQLite session store and a journals folder of `--samples` flight-data samples at 20 Hz
(72,000: an hour) and a command every `--command-every` seconds (10; 0.05 gives a command a sample,
72,000 commands: markers grouped a pixel column, the table capped), then writes the report from each, best of
`--repeat`, and prints the time and the page's size. Fails when a page takes 2 s or more."""
import argparse
import datetime as dt
import json
import math
import os
import sys
import tempfile
import time

from tarvik.core.models import FlightData, Orientation, Vector3
from tarvik.logging import SQLiteLogger
from tarvik.report import write_report

LIMIT_S = 2.0
ZERO = Vector3(x=0, y=0, z=0)


def flight(n):
    t0 = dt.datetime(2025, 1, 1, 12, 0, 0)
    for i in range(n):
        t = i / 20
        x, y = 300 * math.cos(t / 60), 300 * math.sin(t / 45)
        yield t0 + dt.timedelta(seconds=t), x, y, 80 + 40 * math.sin(t / 30), max(5, 100 - int(t / 40))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--samples", type=int, default=72000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--command-every", type=float, default=10.0, help="seconds between commands")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "flight.db")
        store = SQLiteLogger(db)
        sid = store.start_session(1)
        batch = [FlightData(timestamp=ts, position=Vector3(x=x, y=y, z=h), velocity=ZERO, acceleration=ZERO,
                            orientation=Orientation(yaw=0, pitch=0, roll=0), altitude_tof=h, altitude_baro=h / 100, battery_percent=b)
                 for ts, x, y, h, b in flight(args.samples)]
        for at in range(0, len(batch), 10000):
            store.log_telemetry_batch(sid, batch[at:at + 10000])
        commands = int(args.samples / 20 / args.command_every)
        few = min(commands, 400)  # the store commits each command; more go in as one transaction below
        for k in range(few):
            store.log_command(sid, "move", {"distance": k}, 255 if k % 7 else 241, 120.0)
        store.close()
        if commands > few:
            import sqlite3
            t0 = dt.datetime(2025, 1, 1, 12)
            with sqlite3.connect(db) as c:
                c.executemany("INSERT INTO commands (session_id, timestamp, command, params, result, duration_ms) "
                              "VALUES (?, ?, 'move', ?, ?, 120.0)",
                              [(sid, (t0 + dt.timedelta(seconds=args.command_every * k)).isoformat(timespec="microseconds"),
                                json.dumps({"distance": k}), 255 if k % 7 else 241) for k in range(few, commands)])
            c.close()
        logs = os.path.join(tmp, "logs")
        os.mkdir(logs)
        with open(os.path.join(logs, "drone_2025-01-01.jsonl"), "w") as f:
            for ts, x, y, h, b in flight(args.samples):
                f.write(json.dumps({"timestamp": ts.isoformat(), "msg_type": "MAVLink_report_flight_data_message",
                                    "msg_id": 206, "data": {"x": round(x), "y": round(y), "z": round(h),
                                                            "distance": round(h), "battery_volumn": b}},
                                   separators=(",", ":")) + "\n")
        with open(os.path.join(logs, "commands_2025-01-01.jsonl"), "w") as f:
            for k in range(commands):
                f.write(json.dumps({"timestamp": (dt.datetime(2025, 1, 1, 12) + dt.timedelta(seconds=args.command_every * k)).isoformat(),
                                    "method": "move", "success": True, "args": {"distance": k},
                                    "result": {"_enum": "CommandResult", "value": "SUCCESS"}, "elapsed_sec": 0.12}) + "\n")
        worst = 0.0
        for name, source in (("SQLite store", db), ("journals folder", logs)):
            best = math.inf
            for _ in range(args.repeat):
                t = time.perf_counter()
                page = write_report(source, os.path.join(tmp, "flight.html"))
                best = min(best, time.perf_counter() - t)
            size = os.path.getsize(page)
            worst = max(worst, best)
            print(f"{name:<16} {args.samples} samples, {commands} commands: report written in {best:.3f} s "
                  f"({size / 1e3:.0f} kB page)")
    if worst >= LIMIT_S:
        print(f"FAIL: a report took {worst:.2f} s (limit {LIMIT_S} s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
