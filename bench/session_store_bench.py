"""Session store benchmark: telemetry rows per second through the stores against the
databases' own bulk paths, in the same run.

  - SQLite: SQLiteLogger.log_telemetry_batch and get_telemetry, against one prepared INSERT
    run over every row in one transaction (the host's sqlite3 executemany) and one SELECT
    fetched whole.
  - PostgreSQL (a throwaway server started for the run, as the tests do): PostgresLogger's
    blocking twins and coroutines, against COPY ... FROM STDIN and COPY ... TO STDOUT through
    libpq directly.

The stores are handed FlightData snapshots and give TelemetryRecords back; the bulk paths
get rows made ready beforehand (that preparation is not timed) and give back tuples or COPY
text. The ratio (bulk path rows per second / store rows per second) is what the store layer
costs. Run it with bench/run.sh session_store.
"""
import argparse
import asyncio
import ctypes
import datetime as dt
import os
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

import pgcluster  # noqa: E402
from tarvik.core.models import FlightData, Orientation, Vector3  # noqa: E402
from tarvik.logging import PostgresLogger, SQLiteLogger  # noqa: E402

COLUMNS = ("session_id, timestamp, pos_x, pos_y, pos_z, vel_x, vel_y, vel_z, yaw, pitch, roll, altitude, battery, "
           "barrier")
INSERT = f"INSERT INTO telemetry ({COLUMNS}) VALUES ({', '.join('?' * 14)})"


def snapshots(n):
    t0 = dt.datetime(2024, 5, 6, 7, 8, 9)
    return [FlightData(position=Vector3(x=i * 0.5, y=-2.5, z=30.25), velocity=Vector3(x=0.5, y=1.5, z=-4.0),
                       acceleration=Vector3(x=0.0, y=0.0, z=0.0),
                       orientation=Orientation(yaw=(i % 3600) / 10, pitch=-1.25, roll=2.0), altitude_tof=120.0 + i % 7,
                       battery_percent=80 - i % 50, barrier=i % 4, timestamp=t0 + dt.timedelta(milliseconds=10 * i))
            for i in range(n)]


def row(sid, s, iso):
    ts = s.timestamp.isoformat() if iso else s.timestamp
    return (sid, ts, s.position.x, s.position.y, s.position.z, s.velocity.x, s.velocity.y, s.velocity.z,
            s.orientation.yaw, s.orientation.pitch, s.orientation.roll, s.altitude_tof, s.battery_percent, s.barrier)


def best(repeat, fn):
    """Best time of `repeat` runs of fn(run_index)."""
    times = []
    for k in range(repeat):
        t = time.perf_counter()
        fn(k)
        times.append(time.perf_counter() - t)
    return min(times)


class Libpq:
    """Just enough of libpq through ctypes for COPY."""

    def __init__(self, dsn):
        lib = ctypes.CDLL("libpq.so.5")
        vp, cp, ci = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int
        for name, res, args in [("PQconnectdb", vp, [cp]), ("PQstatus", ci, [vp]), ("PQexec", vp, [vp, cp]),
                                ("PQresultStatus", ci, [vp]), ("PQclear", None, [vp]), ("PQgetResult", vp, [vp]),
                                ("PQputCopyData", ci, [vp, cp, ci]), ("PQputCopyEnd", ci, [vp, cp]),
                                ("PQgetCopyData", ci, [vp, ctypes.POINTER(ctypes.c_char_p), ci]),
                                ("PQfreemem", None, [vp]), ("PQfinish", None, [vp]),
                                ("PQerrorMessage", cp, [vp])]:
            f = getattr(lib, name)
            f.restype, f.argtypes = res, args
        self.lib = lib
        self.conn = lib.PQconnectdb(dsn.encode())
        if lib.PQstatus(self.conn) != 0:
            raise RuntimeError(lib.PQerrorMessage(self.conn).decode())

    def _result(self, expect):
        r = self.lib.PQgetResult(self.conn)
        status = self.lib.PQresultStatus(r)
        self.lib.PQclear(r)
        while (extra := self.lib.PQgetResult(self.conn)):
            self.lib.PQclear(extra)
        if status != expect:
            raise RuntimeError(self.lib.PQerrorMessage(self.conn).decode())

    def _start(self, sql, expect):
        r = self.lib.PQexec(self.conn, sql.encode())
        status = self.lib.PQresultStatus(r)
        self.lib.PQclear(r)
        if status != expect:
            raise RuntimeError(self.lib.PQerrorMessage(self.conn).decode())

    def copy_in(self, sql, data):
        self._start(sql, 4)  # PGRES_COPY_IN
        self.lib.PQputCopyData(self.conn, data, len(data))
        self.lib.PQputCopyEnd(self.conn, None)
        self._result(1)  # PGRES_COMMAND_OK

    def copy_out(self, sql):
        self._start(sql, 3)  # PGRES_COPY_OUT
        buf = ctypes.c_char_p()
        lines = 0
        while (n := self.lib.PQgetCopyData(self.conn, ctypes.byref(buf), 0)) > 0:
            lines += 1
            self.lib.PQfreemem(buf)
        self._result(1)
        return lines

    def close(self):
        self.lib.PQfinish(self.conn)


def report(title, results):
    print(f"\n{title}")
    print(f"  {'path':<50} {'rows/s':>12} {'ratio':>7}")
    for name, rate, ratio in results:
        print(f"  {name:<50} {rate:>12,.0f} {'' if ratio is None else f'{ratio:>6.2f}x'}")


def bench_sqlite(snaps, repeat, folder):
    n = len(snaps)
    path = os.path.join(folder, "bench.db")
    store = SQLiteLogger(path)
    sids = [store.start_session(1) for _ in range(repeat)]
    store_write = best(repeat, lambda k: store.log_telemetry_batch(sids[k], snaps))
    store_read = best(repeat, lambda k: store.get_telemetry(sids[k], limit=n))
    assert len(store.get_telemetry(sids[0], limit=n)) == n

    raw_sids = [store.start_session(2) for _ in range(repeat)]
    rows = [[row(sid, s, True) for s in snaps] for sid in raw_sids]
    conn = sqlite3.connect(path)

    def raw_write(k):
        with conn:
            conn.executemany(INSERT, rows[k])

    def raw_read(k):
        conn.execute("SELECT * FROM telemetry WHERE session_id = ? ORDER BY timestamp ASC LIMIT ?",
                     (raw_sids[k], n)).fetchall()

    bulk_write = best(repeat, raw_write)
    bulk_read = best(repeat, raw_read)
    conn.close()
    report(f"SQLite, {n} rows, best of {repeat}", [
        ("executemany, one prepared INSERT, one transaction", n / bulk_write, None),
        ("SQLiteLogger.log_telemetry_batch", n / store_write, store_write / bulk_write),
        ("SELECT, fetchall", n / bulk_read, None),
        ("SQLiteLogger.get_telemetry", n / store_read, store_read / bulk_read),
    ])
    return store_write / bulk_write, store_read / bulk_read


def copy_text(sid, snaps):
    out = []
    for s in snaps:
        r = row(sid, s, False)
        ts = r[1].astimezone().isoformat()
        out.append("\t".join([sid, ts] + [repr(float(v)) for v in r[2:12]] + [str(r[12]), str(r[13])]))
    return ("\n".join(out) + "\n").encode()


def bench_postgres(snaps, repeat):
    n = len(snaps)
    server = pgcluster.Cluster().start()
    try:
        dsn = server.dsn()
        store = PostgresLogger(dsn)
        asyncio.run(store.connect())
        sids = [store.start_session(1) for _ in range(2 * repeat)]
        store_write = best(repeat, lambda k: store.log_telemetry_batch(sids[k], snaps))
        store_read = best(repeat, lambda k: store.get_telemetry(sids[k], limit=n))
        async_write = best(repeat, lambda k: asyncio.run(store.log_telemetry_batch_async(sids[repeat + k], snaps)))
        async_read = best(repeat, lambda k: asyncio.run(store.get_telemetry_async(sids[repeat + k], limit=n)))
        assert len(store.get_telemetry(sids[0], limit=n)) == n

        raw_sids = [store.start_session(2) for _ in range(repeat)]
        data = [copy_text(sid, snaps) for sid in raw_sids]
        pq = Libpq(dsn)
        bulk_write = best(repeat, lambda k: pq.copy_in(f"COPY telemetry ({COLUMNS}) FROM STDIN", data[k]))
        got = []
        bulk_read = best(repeat, lambda k: got.append(pq.copy_out(
            f"COPY (SELECT * FROM telemetry WHERE session_id = '{raw_sids[k]}' ORDER BY timestamp ASC LIMIT {n}) "
            "TO STDOUT")))
        assert got[0] == n
        pq.close()
        store.close()
    finally:
        server.stop()
    report(f"PostgreSQL, {n} rows, best of {repeat}", [
        ("COPY ... FROM STDIN", n / bulk_write, None),
        ("PostgresLogger.log_telemetry_batch (no loop)", n / store_write, store_write / bulk_write),
        ("PostgresLogger.log_telemetry_batch_async", n / async_write, async_write / bulk_write),
        ("COPY (SELECT ...) TO STDOUT", n / bulk_read, None),
        ("PostgresLogger.get_telemetry (no loop)", n / store_read, store_read / bulk_read),
        ("PostgresLogger.get_telemetry_async", n / async_read, async_read / bulk_read),
    ])
    return store_write / bulk_write, store_read / bulk_read


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=20000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--skip-postgres", action="store_true")
    args = ap.parse_args()
    snaps = snapshots(args.rows)
    with tempfile.TemporaryDirectory() as folder:
        bench_sqlite(snaps, args.repeat, folder)
    if not args.skip_postgres:
        bench_postgres(snaps, args.repeat)
    print("\nratio: time through the store / time through the bulk path (aim: within 2x)")


if __name__ == "__main__":
    main()
