"""Times the flight report page for long flights (see bench/run.sh flight_report).

For each count of `--samples` (72,000: an hour at 20 Hz, and 1,000,000) writes a SQLite session
store and a journals folder of that many flight-data samples at 20 Hz and a command every
`--command-every` seconds (10; 0.05 gives a command a sample: markers grouped a pixel column, the
table capped), then writes the report from each, best of `--repeat`, and prints the time and the
page's size. Each report also runs once in a child process of its own, whose time and peak memory
(its maximum resident set) are printed beside those of a plain sqlite3 read of the same rows
(`fetchall` of the telemetry). The same flight goes into a PostgreSQL store too (a server of its
own, when one is installed; `--skip-postgres` leaves it out), whose report is timed likewise. Then a
call-journal line whose arguments hold `--keys` keys (2,000,000: a line of about 40 MB) is read
by the report and by json.loads, and a line of `--crafted-keys` keys (200,000) made to collide
under a fixed string hash (libstdc++'s) beside as many plain keys. Fails when a page of 72,000
samples takes 2 s or more, when the line of many keys takes more than 3 times json.loads, or when
the crafted keys take more than 3 times the plain ones. Then one text of `--long-text-mb` MB (300)
on one line: the report's time and peak memory beside json.loads's, and the longest wait from
Ctrl-C at points through its reading to the report's end (fails past 1.5 times json.loads's memory
or 0.2 s); and message journals whose every line names a new drone (`--drones`, 20,000 to 80,000)
against json.loads of their lines (fails when the time per line grows by more than 1.5 times)."""
import argparse
import itertools
import subprocess
import datetime as dt
import json
import math
import os
import signal
import sys
import tempfile
import time

from tarvik.core.models import FlightData, Orientation, Vector3
from tarvik.logging import SQLiteLogger
from tarvik.report import write_report

LIMIT_S = 2.0
KEYS_LIMIT = 3.0  # times json.loads
CRAFTED_LIMIT = 3.0  # keys made to collide under a fixed hash, times plain keys (theirs hold escapes)
TEXT_MEMORY_LIMIT = 1.5  # one long text's peak memory, times json.loads's
CTRL_C_LIMIT_S = 0.2  # Ctrl-C inside one long text
DRONES_LIMIT = 1.5  # time per drone-naming line, the most drones against the fewest
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
ZERO = Vector3(x=0, y=0, z=0)


def flight(n):
    t0 = dt.datetime(2025, 1, 1, 12, 0, 0)
    for i in range(n):
        t = i / 20
        x, y = 300 * math.cos(t / 60), 300 * math.sin(t / 45)
        yield t0 + dt.timedelta(seconds=t), x, y, 80 + 40 * math.sin(t / 30), max(5, 100 - int(t / 40))


CHILD_REPORT = """
import sys, time
from tarvik.report import write_report
t = time.perf_counter()
write_report(sys.argv[1], sys.argv[2])
print(time.perf_counter() - t)
print([line.split()[1] for line in open("/proc/self/status") if line.startswith("VmHWM:")][0])
"""

CHILD_SQLITE = """
import sqlite3, sys, time
t = time.perf_counter()
c = sqlite3.connect(sys.argv[1])
rows = c.execute("SELECT timestamp, pos_x, pos_y, pos_z, altitude, battery FROM telemetry "
                 "WHERE session_id = (SELECT session_id FROM sessions LIMIT 1) ORDER BY timestamp").fetchall()
cmds = c.execute("SELECT * FROM commands ORDER BY timestamp").fetchall()
print(time.perf_counter() - t)
print([line.split()[1] for line in open("/proc/self/status") if line.startswith("VmHWM:")][0])
"""


def in_child(code, *args):
    """(seconds inside the child, its peak resident memory in MB). The peak is the child's own
    (VmHWM after its exec): a forked child's ru_maxrss starts from its parent's."""
    p = subprocess.Popen([sys.executable, "-c", code, *args], stdout=subprocess.PIPE, text=True)
    out = p.stdout.read()
    p.stdout.close()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode:
        raise SystemExit(f"child failed ({p.returncode}): {code.strip().splitlines()[-2]}")
    seconds, peak_kb = out.split()[-2:]
    return float(seconds), int(peak_kb) / 1024


def write_store(db, samples, command_every):
    import sqlite3
    store = SQLiteLogger(db)
    sid = store.start_session(1)
    batch = [FlightData(timestamp=ts, position=Vector3(x=x, y=y, z=h), velocity=ZERO, acceleration=ZERO,
                        orientation=Orientation(yaw=0, pitch=0, roll=0), altitude_tof=h, altitude_baro=h / 100,
                        battery_percent=b)
             for ts, x, y, h, b in flight(min(samples, 10000))]
    store.log_telemetry_batch(sid, batch)  # the store's own rows, then the rest as the same rows by hand
    commands = int(samples / 20 / command_every)
    few = min(commands, 400)  # the store commits each command; more go in as one transaction below
    for k in range(few):
        store.log_command(sid, "move", {"distance": k}, 255 if k % 7 else 241, 120.0)
    store.close()
    t0 = dt.datetime(2025, 1, 1, 12)
    with sqlite3.connect(db) as c:
        if samples > 10000:
            c.executemany("INSERT INTO telemetry (session_id, timestamp, pos_x, pos_y, pos_z, vel_x, vel_y, vel_z, yaw, "
                          "pitch, roll, altitude, battery, barrier) VALUES (?, ?, ?, ?, ?, 0, 0, 0, 0, 0, 0, ?, ?, 0)",
                          ((sid, ts.isoformat(timespec="microseconds"), x, y, h, h, b)
                           for i, (ts, x, y, h, b) in enumerate(flight(samples)) if i >= 10000))
        if commands > few:
            c.executemany("INSERT INTO commands (session_id, timestamp, command, params, result, duration_ms) "
                          "VALUES (?, ?, 'move', ?, ?, 120.0)",
                          [(sid, (t0 + dt.timedelta(seconds=command_every * k)).isoformat(timespec="microseconds"),
                            json.dumps({"distance": k}), 255 if k % 7 else 241) for k in range(few, commands)])
    c.close()
    return commands


def write_journals(logs, samples, command_every):
    os.mkdir(logs)
    with open(os.path.join(logs, "drone_2025-01-01.jsonl"), "w") as f:
        for ts, x, y, h, b in flight(samples):
            f.write(json.dumps({"timestamp": ts.isoformat(), "msg_type": "MAVLink_report_flight_data_message",
                                "msg_id": 206, "data": {"x": round(x), "y": round(y), "z": round(h),
                                                        "distance": round(h), "battery_volumn": b}},
                               separators=(",", ":")) + "\n")
    with open(os.path.join(logs, "commands_2025-01-01.jsonl"), "w") as f:
        for k in range(int(samples / 20 / command_every)):
            f.write(json.dumps({"timestamp": (dt.datetime(2025, 1, 1, 12) + dt.timedelta(seconds=command_every * k)).isoformat(),
                                "method": "move", "success": True, "args": {"distance": k},
                                "result": {"_enum": "CommandResult", "value": "SUCCESS"}, "elapsed_sec": 0.12}) + "\n")


def write_postgres(dsn, db):
    """The SQLite store's rows copied into a PostgreSQL store (its own tables, made by the store)."""
    import asyncio
    import sqlite3

    from tarvik.logging import PostgresLogger
    store = PostgresLogger(dsn)
    asyncio.run(store.connect())
    store.close()
    import pgcluster  # noqa: F401 - the cluster's psql
    c = sqlite3.connect(db)
    tables = {"sessions": "session_id, drone_id, start_time, end_time, notes",
              "telemetry": "session_id, timestamp, pos_x, pos_y, pos_z, vel_x, vel_y, vel_z, yaw, pitch, roll, altitude, "
                           "battery, barrier",
              "commands": "session_id, timestamp, command, params, result, duration_ms"}
    copy = subprocess.Popen(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", dsn], stdin=subprocess.PIPE, text=True)
    for table, columns in tables.items():
        copy.stdin.write(f"COPY {table} ({columns}) FROM STDIN WITH (FORMAT csv);\n")
        import csv
        w = csv.writer(copy.stdin, lineterminator="\n")
        for row in c.execute(f"SELECT {columns} FROM {table}"):
            w.writerow(["" if v is None else v for v in row])
        copy.stdin.write("\\.\n")
    copy.stdin.close()
    if copy.wait():
        raise SystemExit("copying the rows into PostgreSQL failed")
    c.close()


def many_keys(keys, repeat):
    """(report seconds, json.loads seconds, line MB) of one call-journal line of `keys` argument keys."""
    with tempfile.TemporaryDirectory() as tmp:
        logs = os.path.join(tmp, "logs")
        os.mkdir(logs)
        args = "{" + ",".join(f'"k{i}":{i}' for i in range(keys)) + "}"
        line = ('{"timestamp": "2025-01-01T12:00:00", "method": "takeoff", "args": ' + args +
                ', "success": true, "elapsed_sec": 0.5}')
        with open(os.path.join(logs, "commands_2025-01-01.jsonl"), "w") as f:
            f.write(line + "\n")
        best_report = best_loads = math.inf
        for _ in range(repeat):
            t = time.perf_counter()
            write_report(logs, os.path.join(tmp, "p.html"))
            best_report = min(best_report, time.perf_counter() - t)
            t = time.perf_counter()
            json.loads(line)
            best_loads = min(best_loads, time.perf_counter() - t)
        return best_report, best_loads, len(line) / 1e6


# libstdc++'s std::hash of a string (a 64-bit Murmur variant with a fixed seed): anyone can
# compute it, and invert it, to make keys that share their low bits.
_M64 = (1 << 64) - 1
_MUL = 0xc6a4a7935bd1e995
_SEED = 0xc70f6907


def _shift_mix(v):
    return v ^ (v >> 47)  # its own inverse


def colliding_keys(n):
    """`n` keys of 16 ASCII characters whose fixed std::hash has its low 24 bits zero: the second 8
    bytes are solved for from a wanted hash (a candidate whose bytes are all ASCII, NUL aside, is kept)."""
    import numpy as np
    u = np.uint64
    mul = u(_MUL)
    inv = _MUL
    for _ in range(6):  # Newton's iteration: the inverse of the odd multiplier modulo 2**64
        inv = (inv * (2 - _MUL * inv)) & _M64
    inv = u(inv)

    def shift_mix(v):
        return v ^ (v >> u(47))
    rng = np.random.default_rng(1)
    alphabet = np.frombuffer(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_", dtype=np.uint8)
    keys, start, chunk = [], 0, 1 << 22
    with np.errstate(over="ignore"):
        while len(keys) < n:
            c = np.arange(start, start + chunk, dtype=np.uint64)  # each first half once: keys differ
            start += chunk
            first = np.stack([alphabet[((c >> u(6 * i)) & u(63)).astype(np.intp)] for i in range(8)], axis=1)
            b1 = first.copy().view("<u8").ravel()
            h1 = (u(_SEED) ^ (u(16) * mul)) ^ (shift_mix(b1 * mul) * mul)
            h1 *= mul
            wanted = rng.integers(0, 1 << 40, size=chunk, dtype=np.uint64) << u(24)
            block2 = (shift_mix(shift_mix(wanted) * inv) * inv) ^ h1
            second = shift_mix(block2 * inv) * inv
            raw = second.view(np.uint8).reshape(-1, 8)
            ok = np.flatnonzero(((raw > 0) & (raw < 0x80)).all(axis=1))  # ASCII: JSON escapes the controls
            for i in ok[: n - len(keys)]:
                keys.append((first[i].tobytes() + raw[i].tobytes()).decode())
    return keys


def _line_of(keys):
    args = "{" + ",".join(f'{json.dumps(k)}:{i}' for i, k in enumerate(keys)) + "}"
    return ('{"timestamp": "2025-01-01T12:00:00", "method": "takeoff", "args": ' + args +
            ', "success": true, "elapsed_sec": 0.5}')


def flooded_keys(keys, repeat):
    """(report seconds of crafted keys, of plain keys of the same length) for one call-journal line."""
    crafted = colliding_keys(keys)
    plain = [f"{i:016d}" for i in range(keys)]
    out = []
    with tempfile.TemporaryDirectory() as tmp:
        for which in (crafted, plain):
            logs = os.path.join(tmp, "logs")
            os.makedirs(logs, exist_ok=True)
            with open(os.path.join(logs, "commands_2025-01-01.jsonl"), "w") as f:
                f.write(_line_of(which) + "\n")
            best = math.inf
            for _ in range(repeat):
                t = time.perf_counter()
                write_report(logs, os.path.join(tmp, "p.html"))
                best = min(best, time.perf_counter() - t)
            out.append(best)
    return tuple(out)


CHILD_LOADS = """
import json, sys, time
t = time.perf_counter()
with open(sys.argv[1], encoding="utf-8") as f:
    for line in f:
        json.loads(line)
print(time.perf_counter() - t)
print([line.split()[1] for line in open("/proc/self/status") if line.startswith("VmHWM:")][0])
"""

CHILD_INTERRUPTED = """
import sys
from tarvik.report import _main
print("ready", flush=True)
sys.exit(_main(sys.argv[1:]))
"""


def long_text_journal(logs, mb):
    """A call journal of one takeoff whose parameter is one text of `mb` MB, on one line."""
    os.mkdir(logs)
    path = os.path.join(logs, "commands_2025-01-01.jsonl")
    with open(path, "w") as f:
        f.write('{"timestamp": "2025-01-01T12:00:00", "method": "takeoff", "args": {"note": "')
        piece = "x" * (1 << 20)
        for _ in range(mb):
            f.write(piece)
        f.write('"}, "success": true, "elapsed_sec": 0.5}\n')
    return path


def ctrl_c_seconds(logs, page, after):
    """Seconds from Ctrl-C, `after` s into the report, to its end; None when it ended before."""
    p = subprocess.Popen([sys.executable, "-c", CHILD_INTERRUPTED, logs, "-o", page], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, process_group=0)
    try:
        p.stdout.readline()
        time.sleep(after)
        if p.poll() is not None:
            return None
        sent = time.perf_counter()
        p.send_signal(signal.SIGINT)
        p.wait(timeout=60)
        return time.perf_counter() - sent
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def long_text(mb):
    """(report s, report peak MB, json.loads s, json.loads peak MB, worst Ctrl-C s) of one line of
    one `mb` MB text."""
    with tempfile.TemporaryDirectory() as tmp:
        logs = os.path.join(tmp, "logs")
        journal = long_text_journal(logs, mb)
        page = os.path.join(tmp, "p.html")
        report_s, report_mb = in_child(CHILD_REPORT, logs, page)
        loads_s, loads_mb = in_child(CHILD_LOADS, journal)
        worst = 0.0
        for share in (0.1, 0.25, 0.4, 0.55, 0.7, 0.85):
            seconds = ctrl_c_seconds(logs, page, share * report_s)
            if seconds is not None:
                worst = max(worst, seconds)
        return report_s, report_mb, loads_s, loads_mb, worst


def many_drones(drones):
    """(report s, json.loads s) of a message journal whose every line names a new drone."""
    with tempfile.TemporaryDirectory() as tmp:
        logs = os.path.join(tmp, "logs")
        os.mkdir(logs)
        journal = os.path.join(logs, "drone_2025-01-01.jsonl")
        with open(journal, "w") as f:
            for i in range(drones):
                f.write(json.dumps({"timestamp": f"2025-01-01T12:00:{i % 60:02d}.{i % 1000:03d}",
                                    "msg_type": "MAVLink_report_flight_data_message", "msg_id": 206,
                                    "data": {"x": i % 100, "y": i % 77, "z": 10, "distance": 10, "battery_volumn": 80},
                                    "drone_id": i + 1, "drone_address": f"10.{i >> 16}.{(i >> 8) & 255}.{i & 255}"}) + "\n")
        report_s, _ = in_child(CHILD_REPORT, logs, os.path.join(tmp, "p.html"))
        loads_s, _ = in_child(CHILD_LOADS, journal)
        return report_s, loads_s


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--samples", type=int, nargs="+", default=[72000, 1000000])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--command-every", type=float, default=10.0, help="seconds between commands")
    ap.add_argument("--skip-postgres", action="store_true")
    ap.add_argument("--keys", type=int, default=2_000_000)
    ap.add_argument("--crafted-keys", type=int, default=200_000)
    ap.add_argument("--long-text-mb", type=int, default=300)
    ap.add_argument("--drones", type=int, nargs="+", default=[20_000, 40_000, 80_000])
    args = ap.parse_args()
    worst = 0.0
    server = None
    if not args.skip_postgres:
        import pgcluster
        if pgcluster.server_bin_dir() is None:
            print("PostgreSQL server not installed: its store is left out")
        else:
            server = pgcluster.Cluster().start()
    schemas = itertools.count(1)
    for samples in args.samples:
        with tempfile.TemporaryDirectory() as tmp:
            db = os.path.join(tmp, "flight.db")
            commands = write_store(db, samples, args.command_every)
            logs = os.path.join(tmp, "logs")
            write_journals(logs, samples, args.command_every)
            page_path = os.path.join(tmp, "flight.html")
            plain_s, plain_mb = in_child(CHILD_SQLITE, db)
            print(f"{samples} samples, {commands} commands; a plain sqlite3 read of the rows: {plain_s:.3f} s, "
                  f"peak {plain_mb:.0f} MB")
            sources = [("SQLite store", db), ("journals folder", logs)]
            if server is not None:
                schema = f"b{next(schemas)}"
                server.psql(f"CREATE SCHEMA {schema}")
                dsn = server.dsn(search_path=schema)
                write_postgres(dsn, db)
                sources.append(("PostgreSQL store", dsn))
            for name, source in sources:
                best = math.inf
                for _ in range(args.repeat if samples <= 100000 else 1):
                    t = time.perf_counter()
                    page = write_report(source, page_path)
                    best = min(best, time.perf_counter() - t)
                size = os.path.getsize(page)
                child_s, child_mb = in_child(CHILD_REPORT, source, page_path)
                if samples <= 72000:
                    worst = max(worst, best)
                print(f"  {name:<16} report written in {best:.3f} s ({size / 1e3:.0f} kB page); "
                      f"alone: {child_s:.3f} s, peak {child_mb:.0f} MB ({child_mb / plain_mb:.2f}x the plain read)")
    if server is not None:
        server.stop()
    report_s, loads_s, mb = many_keys(args.keys, args.repeat)
    print(f"a call-journal line of {args.keys} argument keys ({mb:.0f} MB): report {report_s:.3f} s, "
          f"json.loads {loads_s:.3f} s ({report_s / loads_s:.2f}x)")
    crafted_s, plain_s = flooded_keys(args.crafted_keys, args.repeat)
    print(f"a call-journal line of {args.crafted_keys} keys made to collide under a fixed string hash: report "
          f"{crafted_s:.3f} s, the same count of plain keys {plain_s:.3f} s ({crafted_s / plain_s:.2f}x)")
    text_s, text_mb, text_loads_s, text_loads_mb, ctrl_c_s = long_text(args.long_text_mb)
    print(f"one text of {args.long_text_mb} MB on one line: report {text_s:.3f} s, peak {text_mb:.0f} MB; "
          f"json.loads {text_loads_s:.3f} s, peak {text_loads_mb:.0f} MB ({text_mb / text_loads_mb:.2f}x its memory); "
          f"Ctrl-C within it ends the report in {ctrl_c_s:.3f} s at worst")
    drone_times = {}
    for drones in args.drones:
        drone_times[drones] = many_drones(drones)
        d_s, d_loads_s = drone_times[drones]
        print(f"a message journal of {drones} lines, each a new drone: report {d_s:.3f} s, "
              f"json.loads {d_loads_s:.3f} s ({d_s / d_loads_s:.2f}x)")
    failed = False
    if text_mb > TEXT_MEMORY_LIMIT * text_loads_mb:
        print(f"FAIL: the long text took {text_mb / text_loads_mb:.2f}x the memory of json.loads "
              f"(limit {TEXT_MEMORY_LIMIT}x)")
        failed = True
    if ctrl_c_s > CTRL_C_LIMIT_S:
        print(f"FAIL: Ctrl-C inside the long text took {ctrl_c_s:.3f} s (limit {CTRL_C_LIMIT_S} s)")
        failed = True
    if len(drone_times) > 1:
        few, most = min(drone_times), max(drone_times)
        ratio = drone_times[most][0] / drone_times[few][0]
        if ratio > DRONES_LIMIT * most / few:
            print(f"FAIL: {most} drones took {ratio:.1f}x the time of {few} (limit {DRONES_LIMIT * most / few:.1f}x)")
            failed = True
    if crafted_s > CRAFTED_LIMIT * plain_s:
        print(f"FAIL: the crafted keys took {crafted_s / plain_s:.2f}x plain ones (limit {CRAFTED_LIMIT}x)")
        failed = True
    if worst >= LIMIT_S:
        print(f"FAIL: a report took {worst:.2f} s (limit {LIMIT_S} s)")
        failed = True
    if report_s > KEYS_LIMIT * loads_s:
        print(f"FAIL: the line of many keys took {report_s / loads_s:.2f}x json.loads (limit {KEYS_LIMIT}x)")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
