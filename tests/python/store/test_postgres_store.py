"""What only the PostgreSQL store does: the pool's life, the coroutines and their blocking
twins inside and outside a running event loop, the server's own rules, and the rulings
(pools closed when replaced or when the set-up fails, scheduled operations kept and their
failures reported, the connection string never shown)."""

import asyncio
import datetime as dt
import gc
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import types

import pytest

from sessionstore import at, connect, local, snapshot
from tarvik.logging import PostgresLogger, TelemetryRecord
from tarvik.logging import postgres_logger
from tarvik.logging.errors import IntegrityError, InterfaceError, OperationalError, ProgrammingError
from child_python import python_c
import pgcluster
from pgcluster import tool_env, wait_until

pytestmark = pytest.mark.timeout(60)

NOT_CONNECTED = r"^Not connected\. Call connect\(\) first\.$"


def schema_of(dsn):
    return dsn.rsplit("search_path=", 1)[1]


def client_connections(server, application=None):
    """The client connections on the server (of `application` only, when given). The backends of
    the tests' own psql calls are left out: one that has just ended may still be listed while its
    process exits, on a loaded machine for a while."""
    where = f"application_name = '{application}'" if application else "application_name <> 'psql'"
    [[n]] = server.psql("SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' "
                        f"AND pid <> pg_backend_pid() AND {where}")
    return int(n)


def settle_connections(server, count):
    """Waits until the server lists `count` client connections: a connection the client closed
    stays listed until its backend has exited."""
    wait_until(lambda: client_connections(server) == count, what=f"{count} client connections")


@pytest.fixture
def store(pg_dsn):
    s = connect(PostgresLogger(pg_dsn))
    yield s
    s.close()


# --- construction, pool and schema ---------------------------------------------------------

def test_construction_contacts_nobody():
    s = PostgresLogger("host=/nonexistent dbname=x")
    assert (s.dsn, s.min_connections, s.max_connections, s._pool) == ("host=/nonexistent dbname=x", 2, 10, None)
    assert PostgresLogger("x", 5, 1).min_connections == 5  # not checked until connect


def test_pool_sizes_are_checked_at_connect(pg_dsn):
    s = PostgresLogger(pg_dsn, 5, 1)
    with pytest.raises(InterfaceError, match="min_connections"):
        asyncio.run(s.connect())
    assert s._pool is None


def test_connect_opens_the_minimum_and_creates_the_tables(pg_dsn, postgres_server):
    s = connect(PostgresLogger(pg_dsn, min_connections=3, max_connections=4))
    try:
        assert s._pool.size == 3 and (s._pool.min_size, s._pool.max_size) == (3, 4)
        tables = postgres_server.psql(f"SELECT table_name FROM information_schema.tables WHERE table_schema = "
                                      f"'{schema_of(pg_dsn)}' ORDER BY 1")
        assert tables == [["commands"], ["sessions"], ["telemetry"]]
    finally:
        s.close()


def test_unreachable_server_fails_connect_and_leaves_no_pool(tmp_path):
    s = PostgresLogger(f"host={tmp_path} dbname=x")
    with pytest.raises(OperationalError):
        asyncio.run(s.connect())
    assert s._pool is None


def test_reconnect_after_close_keeps_the_rows(store):
    sid = store.start_session(4)
    store.close()
    assert store._pool is None
    connect(store)
    assert store.get_session(sid).drone_id == 4


def test_second_connect_closes_the_pool_it_replaces(store, postgres_server):
    first = store._pool
    connect(store)
    assert store._pool is not first and first.closed and not store._pool.closed
    settle_connections(postgres_server, 2)  # only the new pool's
    assert store.get_session(store.start_session(1)) is not None


def test_failed_schema_setup_closes_the_new_pool(pg_dsn, postgres_server):
    postgres_server.psql(f"CREATE TABLE {schema_of(pg_dsn)}.telemetry (id INTEGER, other TEXT)")
    s = PostgresLogger(pg_dsn)
    with pytest.raises(ProgrammingError, match="session_id"):
        asyncio.run(s.connect())
    assert s._pool is None
    settle_connections(postgres_server, 0)
    # the table that was there is left as it was
    assert postgres_server.psql(f"SELECT column_name FROM information_schema.columns WHERE table_schema = "
                                f"'{schema_of(pg_dsn)}' AND table_name = 'telemetry' ORDER BY ordinal_position") == [
        ["id"], ["other"]]


def test_failed_schema_setup_keeps_the_earlier_pool(store, postgres_server):
    postgres_server.psql("CREATE SCHEMA broken; CREATE TABLE broken.telemetry (id INTEGER)")
    try:
        earlier = store._pool
        good_dsn = store.dsn
        store.dsn = good_dsn.rsplit("search_path=", 1)[0] + "search_path=broken"
        with pytest.raises(ProgrammingError):
            asyncio.run(store.connect())
        store.dsn = good_dsn
        assert store._pool is earlier and not earlier.closed
        assert store.get_session(store.start_session(1)) is not None
    finally:
        postgres_server.psql("DROP SCHEMA broken CASCADE")


def test_schema_script_is_idempotent(store, postgres_server, pg_dsn):
    sid = store.start_session(1)
    asyncio.run(store._init_schema())
    assert store.get_session(sid) is not None
    assert PostgresLogger.SCHEMA.startswith("-- Flight sessions table\nCREATE TABLE IF NOT EXISTS sessions (")


def connect_one(dsn, barrier, outcomes):
    """A store of its own connects to `dsn` once every party of `barrier` is there, and closes;
    "ok" or the error goes to `outcomes`."""
    barrier.wait(timeout=30)
    s = PostgresLogger(dsn, min_connections=1, max_connections=1)
    try:
        asyncio.run(s.connect())
        outcomes.append("ok")
    except Exception as e:
        outcomes.append(f"{type(e).__name__}: {e}")
    finally:
        s.close()


def test_stores_connecting_at_once_to_a_new_schema_all_set_it_up(postgres_server):
    """Eight stores connect at the same moment, each to a new schema of the round (three rounds):
    every connect succeeds (the tables are made once, never a clash on the server's catalog)."""
    outcomes = []
    for round_ in range(3):
        dsn = pgcluster.schema_dsn(postgres_server, f"at_once{round_}_{os.getpid()}")
        barrier = threading.Barrier(8)
        threads = [threading.Thread(target=connect_one, args=(dsn, barrier, outcomes)) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert not any(t.is_alive() for t in threads)
    assert outcomes == ["ok"] * 24, outcomes


def test_connecting_to_a_made_store_waits_for_no_reader(store, postgres_server, pg_dsn):
    """A report's read transaction holds sessions open: another store's connect (tables and
    column already there) still finishes at once, the column is not added again."""
    schema = schema_of(pg_dsn)
    store.start_session(1, drone_address="127.0.0.2")
    reader = subprocess.Popen(["psql", "-X", "-q", "-h", postgres_server.dir, "-U", "tarvik", "-d", "postgres", "-c",
                               f"BEGIN; SELECT count(*) FROM {schema}.sessions; SELECT pg_sleep(30); COMMIT;"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: postgres_server.psql("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(30)%' "
                                                "AND state = 'active' AND pid <> pg_backend_pid()")[0][0] != "0",
                   what="the reader's transaction")
        other = PostgresLogger(pg_dsn, min_connections=1, max_connections=1)
        try:
            asyncio.run(asyncio.wait_for(other.connect(), 5))
            assert [s.drone_address for s in other.list_sessions()] == ["127.0.0.2"]
        finally:
            other.close()
    finally:
        release_lock(postgres_server, reader)


def test_stores_connecting_while_a_program_writes_lose_nothing(pg_dsn):
    """One program writes commands without pause while six more stores connect to its store at
    once: every connect succeeds and every command is kept (never a deadlock)."""
    writer = PostgresLogger(pg_dsn, min_connections=1, max_connections=2)
    asyncio.run(writer.connect())
    outcomes, written = [], []
    started = threading.Event()

    async def write(sid):
        t_end = time.monotonic() + 1.5
        while time.monotonic() < t_end:
            await writer.log_command_async(sid, "move", {"n": len(written)}, 0, 0.01)
            written.append(1)
            started.set()

    try:
        sid = writer.start_session(1, drone_address="127.0.0.2")
        write_errors = []

        def run_writer():
            try:
                asyncio.run(write(sid))
            except Exception as e:
                write_errors.append(f"{type(e).__name__}: {e}")
                started.set()

        w = threading.Thread(target=run_writer)
        w.start()
        assert started.wait(15)
        barrier = threading.Barrier(6)
        openers = [threading.Thread(target=connect_one, args=(pg_dsn, barrier, outcomes)) for _ in range(6)]
        for t in openers:
            t.start()
        for t in openers + [w]:
            t.join(30)
        assert not any(t.is_alive() for t in openers + [w])
        assert write_errors == [] and outcomes == ["ok"] * 6, (write_errors, outcomes)
        assert len(writer.get_commands(sid)) == len(written)
    finally:
        writer.close()


# --- not connected -------------------------------------------------------------------------

OPERATIONS = [
    ("start_session", (1,)),
    ("end_session", ("s",)),
    ("get_session", ("s",)),
    ("list_sessions", ()),
    ("log_telemetry", ("s", snapshot(at(0)))),
    ("log_telemetry_batch", ("s", [])),
    ("get_telemetry", ("s",)),
    ("log_command", ("s", "c", {}, 0, 1.0)),
    ("get_commands", ("s",)),
]


@pytest.mark.parametrize("name, args", OPERATIONS)
def test_every_operation_needs_a_connection(name, args, postgres_server):
    s = PostgresLogger(postgres_server.dsn() + " application_name=unconnected")
    with pytest.raises(RuntimeError, match=NOT_CONNECTED):
        getattr(s, name)(*args)
    op = getattr(s, name + "_async")(*args)  # nothing happens until it is awaited
    with pytest.raises(RuntimeError, match=NOT_CONNECTED):
        asyncio.run(op)
    assert client_connections(postgres_server, "unconnected") == 0


def test_closing_a_store_that_never_connected_does_nothing():
    s = PostgresLogger("host=/nonexistent")
    assert s.close() is None
    asyncio.run(s.close_async())
    assert s._pool is None


# --- the server's rules --------------------------------------------------------------------

def test_measurements_come_back_in_single_precision(store):
    sid = store.start_session(1)
    store.log_telemetry(sid, snapshot(at(0), x=123.456789, yaw=1 / 3))
    store.log_command(sid, "move", {}, 0, 812.123456789)
    rec = store.get_telemetry(sid)[0]
    assert rec.pos_x == pytest.approx(123.456789, rel=1e-6) and rec.pos_x != 123.456789
    assert rec.pos_x == 123.456787109375  # float32 nearest
    assert store.get_commands(sid)[0].duration_ms == pytest.approx(812.123456789, rel=1e-6)


def telemetry_values(rec):
    return [repr(getattr(rec, f)) for f in ("timestamp", "pos_x", "pos_y", "pos_z", "vel_x", "vel_y", "vel_z", "yaw",
                                            "pitch", "roll", "altitude", "battery", "barrier")]


def plain_snapshot(t, x=1.0, yaw=90.5, battery=80):
    """A snapshot of plain objects, which no model checks: values a model would refuse reach the store."""
    ns = types.SimpleNamespace
    return ns(timestamp=t, position=ns(x=x, y=-2.5, z=30.25), velocity=ns(x=0.5, y=1.5, z=-4.0),
              orientation=ns(yaw=yaw, pitch=-1.25, roll=2.0), altitude_tof=12.5, battery_percent=battery, barrier=3)


# Halfway between two floats (the shortest text rounds otherwise than the double), below and
# above float's range, an int a float cannot hold.
TRICKY = [dict(x=1 + 2**-24), dict(x=-(1 + 3 * 2**-24)), dict(x=0.1, yaw=-0.0), dict(x=1e-40, yaw=2**-149),
          dict(x=3.4028235e38, yaw=float("inf")), dict(x=float("-inf")), dict(x=16777217, yaw=-7),
          dict(x=1e-46), dict(x=1e39), dict(battery=2**31), dict(battery=2.0), dict(x="1.5")]


@pytest.mark.parametrize("values", TRICKY, ids=[repr(v) for v in TRICKY])
def test_a_batch_stores_and_refuses_exactly_what_single_rows_do(store, values):
    one, batch = store.start_session(1), store.start_session(1)
    tricky = plain_snapshot(at(5), **values)
    try:
        store.log_telemetry(one, tricky)
    except Exception as e:  # the server refuses the value: the batch must fail alike and write nothing
        with pytest.raises(type(e)) as raised:
            store.log_telemetry_batch(batch, [plain_snapshot(at(i)) for i in range(3)] + [tricky])
        assert str(raised.value) == str(e)
        assert store.get_telemetry(batch) == []
        return
    store.log_telemetry_batch(batch, [plain_snapshot(at(i)) for i in range(3)] + [tricky])
    rows = store.get_telemetry(batch)
    assert len(rows) == 4
    assert telemetry_values(rows[3]) == telemetry_values(store.get_telemetry(one)[0])


def test_a_batch_in_several_pieces_is_one_transaction(store, postgres_server, pg_dsn):
    # A batch this long goes in several pieces; a check of the server's that only the last row
    # fails rolls back the pieces before it too.
    rows = [plain_snapshot(at(i / 1000)) for i in range(25000)]
    sid = store.start_session(1)
    store.log_telemetry_batch(sid, rows)
    got = store.get_telemetry(sid, limit=30000)
    assert len(got) == 25000 and [r.timestamp for r in got[::5000]] == [local(at(i * 5)) for i in range(5)]
    postgres_server.psql(f"ALTER TABLE {schema_of(pg_dsn)}.telemetry ADD CONSTRAINT no_13 CHECK (battery <> 13)")
    other = store.start_session(1)
    # Failing at the last row, and at the first (the server refuses while rows are still sent);
    # a batch of one piece alike.
    for n, bad in ((25000, 24999), (25000, 0), (25000, 20000), (9000, 0)):
        with pytest.raises(IntegrityError, match="no_13"):
            store.log_telemetry_batch(other, rows[:bad] + [plain_snapshot(at(99), battery=13)] + rows[bad + 1:n])
        assert store.get_telemetry(other) == []
    store.log_telemetry_batch(other, rows[:3])  # the connection is fine afterwards
    assert len(store.get_telemetry(other)) == 3


def test_rows_of_an_unknown_session_are_refused(store):
    with pytest.raises(IntegrityError, match="foreign key"):
        store.log_telemetry("no-session", snapshot(at(0)))
    with pytest.raises(IntegrityError, match="foreign key"):
        store.log_command("no-session", "takeoff", {}, 0, 1.0)
    with pytest.raises(IntegrityError):
        store.log_telemetry_batch("no-session", [snapshot(at(0))])
    assert store.get_telemetry("no-session") == [] and store.get_commands("no-session") == []


def test_text_with_a_nul_character_is_refused_before_sending(store):
    sid = store.start_session(1)
    with pytest.raises(Exception, match="U\\+0000"):
        store.log_command(sid, "bad\x00name", {}, 0, 1.0)
    assert store.get_commands(sid) == []


def test_naive_local_times_are_stored_as_local_moments(store, postgres_server, pg_dsn, monkeypatch):
    monkeypatch.setenv("TZ", "Asia/Kolkata")  # +05:30, no daylight saving
    time.tzset()
    try:
        sid = store.start_session(1)
        store.log_telemetry(sid, snapshot(dt.datetime(2024, 3, 1, 12, 0)))
        rec = store.get_telemetry(sid)[0]
        assert rec.timestamp.utcoffset() == dt.timedelta(hours=5, minutes=30)
        assert rec.timestamp.replace(tzinfo=None) == dt.datetime(2024, 3, 1, 12, 0)
        [[utc]] = postgres_server.psql(
            f"SELECT to_char(timestamp AT TIME ZONE 'UTC', 'HH24:MI') FROM {schema_of(pg_dsn)}.telemetry")
        assert utc == "06:30"
        window = store.get_telemetry(sid, start=dt.datetime(2024, 3, 1, 12, 0), end=dt.datetime(2024, 3, 1, 12, 0))
        assert len(window) == 1
    finally:
        monkeypatch.delenv("TZ")
        time.tzset()


UTC = dt.timezone.utc


@pytest.mark.parametrize("zone, written", [
    ("Etc/GMT-3", dt.datetime(9999, 12, 31, 23, 0, tzinfo=UTC)),                # +03:00 puts it in year 10000
    ("Etc/GMT+5", dt.datetime(1, 1, 1, 1, 0, tzinfo=UTC)),                      # -05:00 puts it in year 0
    ("UTC", dt.datetime(9999, 12, 31, 23, 0, tzinfo=dt.timezone(-dt.timedelta(hours=5)))),  # past 9999 in UTC
    ("UTC", dt.datetime(1, 1, 1, 0, 30, tzinfo=dt.timezone(dt.timedelta(hours=2)))),        # before year 1 in UTC
], ids=["east", "west", "past 9999 in UTC", "before 1 in UTC"])
def test_a_time_the_local_zone_cannot_hold_reads_back(store, monkeypatch, zone, written):
    monkeypatch.setenv("TZ", zone)
    time.tzset()
    try:
        sid = store.start_session(1)
        store.log_telemetry(sid, snapshot(at(0)))
        store.log_telemetry(sid, snapshot(written))
        records = store.get_telemetry(sid)
        assert sorted(r.timestamp for r in records) == sorted([local(at(0)), written])  # the same instants
        assert all(r.timestamp.utcoffset() is not None for r in records)
    finally:
        monkeypatch.delenv("TZ")
        time.tzset()


# --- coroutines ----------------------------------------------------------------------------

def test_coroutines_on_an_event_loop(store):
    async def main():
        sid = await store.start_session_async(9, "async")
        await store.log_telemetry_async(sid, snapshot(at(0)))
        await store.log_telemetry_batch_async(sid, [snapshot(at(1)), snapshot(at(2))])
        await store.log_command_async(sid, "takeoff", {"h": 100}, 255, 3.5)
        await store.end_session_async(sid)
        session = await store.get_session_async(sid)
        sessions = await store.list_sessions_async(drone_id=9)
        telemetry = await store.get_telemetry_async(sid, start=at(1))
        commands = await store.get_commands_async(sid, "TAKE")
        return sid, session, sessions, telemetry, commands

    sid, session, sessions, telemetry, commands = asyncio.run(main())
    assert session.notes == "async" and session.end_time is not None
    assert [s.session_id for s in sessions] == [sid]
    assert len(telemetry) == 2 and all(isinstance(r, TelemetryRecord) for r in telemetry)
    assert commands[0].params == {"h": 100}


def test_an_operation_does_nothing_until_awaited(store):
    sid = store.start_session(1)
    op = store.log_command_async(sid, "takeoff", {}, 0, 1.0)
    time.sleep(0.1)
    assert store.get_commands(sid) == []
    assert asyncio.iscoroutine(op) and "log_command_async" in repr(op)
    op.close()


def test_many_operations_at_once_share_the_pool(pg_dsn):
    s = connect(PostgresLogger(pg_dsn, min_connections=1, max_connections=3))

    async def main():
        sid = await s.start_session_async(1)
        await asyncio.gather(*(s.log_command_async(sid, f"c{i}", {"i": i}, i, 1.0) for i in range(40)))
        return sid, s._pool.size

    try:
        sid, size = asyncio.run(main())
        assert 1 <= size <= 3   # grows with demand, never past its cap
        assert sorted(c.result for c in s.get_commands(sid)) == list(range(40))
    finally:
        s.close()


def test_the_pool_serves_any_loop_and_no_loop(pg_dsn):
    s = PostgresLogger(pg_dsn)
    asyncio.run(s.connect())  # that loop is gone now
    sid = s.start_session(2)  # no loop: runs here
    assert asyncio.run(s.get_session_async(sid)).drone_id == 2  # another loop
    loop = asyncio.new_event_loop()
    try:
        assert loop.run_until_complete(s.get_session_async(sid)).session_id == sid
    finally:
        loop.close()
    s.close()


def test_blocking_twins_from_several_threads_at_once(store):
    sid = store.start_session(1)
    errors = []

    def work(k):
        try:
            for i in range(10):
                store.log_command(sid, f"t{k}", {"i": i}, 0, 1.0)
                store.get_session(sid)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(store.get_commands(sid)) == 60


def test_twins_inside_a_running_loop(store, postgres_server, pg_dsn):
    def rows_now():  # read past the loop, which does not run meanwhile
        return postgres_server.psql(f"SELECT count(*) FROM {schema_of(pg_dsn)}.commands")[0][0]

    async def main():
        sid = await store.start_session_async(1)
        task = store.get_session(sid)  # scheduled, not run
        assert isinstance(task, asyncio.Task) and not task.done()
        assert (await task).session_id == sid
        assert store.log_command(sid, "takeoff", {}, 0, 1.0) is None
        # The write went to the pool at once: it is done while the loop does not run at all.
        deadline = time.monotonic() + 10
        while rows_now() != "1":
            assert time.monotonic() < deadline, "the handed-off write was never done"
            time.sleep(0.02)
        return sid, await store.get_commands_async(sid)

    sid, commands = asyncio.run(main())
    assert [c.command for c in commands] == ["takeoff"]


def test_close_inside_a_running_loop_returns_at_once(store):
    async def main():
        pool = store._pool
        assert store.close() is None
        assert store._pool is pool  # until the loop has run the scheduled close
        while store._pool is not None:
            await asyncio.sleep(0.01)
        return pool

    assert asyncio.run(main()).closed


def test_scheduled_operations_are_kept_and_their_failures_reported(store):
    reported = []

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: reported.append(ctx))
        store.log_command("no-session", "takeoff", {}, 0, 1.0)  # fails on the server
        store.log_telemetry("no-session", snapshot(at(0)))
        assert not postgres_logger._background_tasks  # handed to the pool, not left to the loop
        gc.collect()  # the only references are the store's
        for _ in range(200):
            if len(reported) == 2:
                break
            await asyncio.sleep(0.01)

    asyncio.run(main())
    assert [type(c["exception"]) for c in reported] == [IntegrityError, IntegrityError]
    assert {c["message"] for c in reported} == {"PostgresLogger.log_command failed", "PostgresLogger.log_telemetry failed"}
    assert not postgres_logger._background_tasks


def test_run_async_runs_a_foreign_coroutine_on_a_new_loop():
    async def seven():
        await asyncio.sleep(0)
        return 7

    assert PostgresLogger._run_async(seven()) == 7


def test_async_scoped_use(pg_dsn):
    s = PostgresLogger(pg_dsn)

    async def main():
        async with s as inside:
            assert inside is s and s._pool is not None
            await s.start_session_async(1)
        assert s._pool is None
        with pytest.raises(KeyError):
            async with s:
                raise KeyError("inside")
        assert s._pool is None

    asyncio.run(main())


def test_failed_entry_runs_no_block(tmp_path):
    s = PostgresLogger(f"host={tmp_path} dbname=x")
    ran = []

    async def main():
        async with s:
            ran.append(True)

    with pytest.raises(OperationalError):
        asyncio.run(main())
    assert ran == [] and s._pool is None


# --- cancelling and interrupting -----------------------------------------------------------

def hold_lock(server, schema, seconds):
    """A psql session holding an exclusive lock on sessions for `seconds`."""
    proc = subprocess.Popen(["psql", "-X", "-q", "-h", server.dir, "-U", "tarvik", "-d", "postgres", "-c",
                             f"BEGIN; LOCK TABLE {schema}.sessions IN ACCESS EXCLUSIVE MODE; "
                             f"SELECT pg_sleep({seconds}); COMMIT;"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        if server.psql("SELECT count(*) FROM pg_locks WHERE mode = 'AccessExclusiveLock' AND granted "
                       "AND relation IS NOT NULL")[0][0] != "0":
            return proc
        time.sleep(0.02)
    proc.kill()
    raise RuntimeError("lock not taken")


def release_lock(server, proc):
    server.psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE '%pg_sleep%' "
                "AND pid <> pg_backend_pid()")
    proc.wait()


def test_cancelling_a_task_cancels_its_statement(store, postgres_server, pg_dsn):
    holder = hold_lock(postgres_server, schema_of(pg_dsn), 30)
    try:
        async def main():
            task = asyncio.ensure_future(store.start_session_async(1))
            await asyncio.sleep(0.3)
            t0 = time.monotonic()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            return time.monotonic() - t0

        assert asyncio.run(main()) < 0.5
        # The cancel reaches the server from the pool's thread a moment later: the insert
        # ends there while the lock is still held.
        insert_waiting = ("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' "
                          "AND query LIKE 'INSERT%sessions%'")
        deadline = time.monotonic() + 10
        while postgres_server.psql(insert_waiting)[0][0] != "0":
            assert time.monotonic() < deadline, "the insert was never cancelled on the server"
            time.sleep(0.02)
    finally:
        release_lock(postgres_server, holder)
    time.sleep(0.2)
    assert store.list_sessions() == []  # the insert was cancelled on the server


INTERRUPT_SCRIPT = textwrap.dedent("""
    import asyncio, os, signal, sys, threading, time
    from tarvik.logging import PostgresLogger, SQLiteLogger
    kind, target = sys.argv[1], sys.argv[2]
    if kind == "postgres":
        store = PostgresLogger(target)
        asyncio.run(store.connect())
    else:
        store = SQLiteLogger(target)
    print("ready", flush=True)
    sys.stdin.readline()  # the lock is held now
    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
    t0 = time.monotonic()
    try:
        store.start_session(1)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted %.2f" % (time.monotonic() - t0), flush=True)
    store.close()
""")


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_ctrl_c_ends_a_blocking_call(kind, request, tmp_path):
    if kind == "postgres":
        server = request.getfixturevalue("postgres_server")
        dsn = request.getfixturevalue("pg_dsn")
        connect(PostgresLogger(dsn)).close()  # tables exist before the lock is taken
        target = dsn
    else:
        import sqlite3

        from tarvik.logging import SQLiteLogger

        target = str(tmp_path / "f.db")
        SQLiteLogger(target)
    proc = subprocess.Popen(python_c(INTERRUPT_SCRIPT, kind, target), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, env=dict(os.environ))
    holder = None
    try:
        assert proc.stdout.readline().strip() == "ready"
        if kind == "postgres":
            holder = hold_lock(server, schema_of(dsn), 30)
        else:
            holder = sqlite3.connect(target, isolation_level=None)
            holder.execute("BEGIN EXCLUSIVE")
        proc.stdin.write("go\n")
        proc.stdin.flush()
        line = proc.stdout.readline().split()
        assert line[0] == "interrupted" and float(line[1]) < 1.2
        assert proc.wait(timeout=20) == 0
    finally:
        proc.kill()
        if kind == "postgres" and holder is not None:
            release_lock(server, holder)
        elif holder is not None:
            holder.close()


# --- the connection string stays secret ----------------------------------------------------

def test_dsn_is_never_shown(tmp_path, capsys):
    secret = "pw-Sup3rSecret"
    dsn = f"host={tmp_path} dbname=flights user=pilot password={secret}"
    s = PostgresLogger(dsn)
    assert secret not in repr(s) and "dsn='***'" in repr(s)
    with pytest.raises(OperationalError) as err:
        asyncio.run(s.connect())
    assert secret not in str(err.value) and dsn not in str(err.value)
    bad = PostgresLogger(f"host={tmp_path} password='{secret} oops=")
    with pytest.raises(InterfaceError) as err:
        asyncio.run(bad.connect())
    assert secret not in str(err.value)
    out = capsys.readouterr()
    assert secret not in out.out and secret not in out.err


@pytest.mark.parametrize("secret", ["e", "ect", "ail"])
def test_a_password_inside_other_words_leaves_them_alone(tmp_path, secret):
    # Only a whole-word occurrence of the password would be hidden: the error keeps its words.
    s = PostgresLogger(f"host={tmp_path} dbname=flights user=pilot password={secret}")
    with pytest.raises(OperationalError) as err:
        asyncio.run(s.connect())
    text = str(err.value)
    assert "connection" in text and "failed" in text and "***" not in text


def test_dsn_stays_out_of_the_call_journal(tmp_path):
    from tarvik.logging import CommandLogger, create_logging_wrapper

    class App:
        def use(self, logger):
            return logger

    journal = CommandLogger(log_dir=str(tmp_path))
    create_logging_wrapper(App(), journal).use(PostgresLogger("host=/x dbname=y password=TopSecret"))
    [path] = tmp_path.glob("*.jsonl")
    text = path.read_text()
    assert '"dsn":"***"' in text and "TopSecret" not in text and "host=/x" not in text


def test_without_libpq_the_package_loads_and_construction_explains(tmp_path):
    # OpenCV's image codecs may load libpq with the package (through GDAL), so a missing
    # library is a name that does not exist.
    code = textwrap.dedent("""
        import tarvik._testing
        tarvik._testing.set_libpq_name("libpq-not-installed.so.5")
        import tarvik.logging as L
        from tarvik.logging.postgres_logger import PostgresLogger
        assert L.PostgresLogger is PostgresLogger
        assert len(L.__all__) == 9
        try:
            PostgresLogger("dbname=x")
        except ImportError as e:
            print(e)
        s = L.SQLiteLogger(%r)
        print(s.get_session(s.start_session(1)).drone_id)
    """ % str(tmp_path / "f.db"))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    message, drone = out.stdout.strip().splitlines()
    assert "PostgresLogger" in message and "libpq" in message and "apt-get install libpq5" in message
    assert drone == "1"


# --- lifetime ------------------------------------------------------------------------------

def test_exit_with_an_open_pool_and_a_dropped_store(pg_dsn, postgres_server):
    code = textwrap.dedent(f"""
        import asyncio, gc
        from tarvik.logging import PostgresLogger
        dropped = PostgresLogger({pg_dsn!r})
        asyncio.run(dropped.connect())
        dropped.start_session(1)
        del dropped
        gc.collect()
        kept = PostgresLogger({pg_dsn!r})
        asyncio.run(kept.connect())
        kept.log_command(kept.start_session(2), "takeoff", {{}}, 0, 1.0)
        print("done", flush=True)
    """)  # the second pool is still open when the interpreter exits
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0 and out.stdout.strip() == "done", out.stderr
    settle_connections(postgres_server, 0)


@pytest.mark.parametrize("sizes, error", [((1.5, 2), TypeError), (("2", 3), TypeError), ((2, 2**40), ValueError)])
def test_pool_sizes_must_be_integers(pg_dsn, sizes, error):
    with pytest.raises(error):
        asyncio.run(PostgresLogger(pg_dsn, *sizes).connect())


def test_driving_an_operation_without_a_loop_starts_nothing(store):
    sid = store.start_session(1)
    op = store.log_command_async(sid, "takeoff", {}, 0, 1.0)
    with pytest.raises(RuntimeError, match="no running event loop"):
        op.send(None)
    time.sleep(0.1)
    assert store.get_commands(sid) == []


def test_a_session_keeps_its_drones_address_and_an_older_store_gets_the_column(pg_dsn, postgres_server):
    schema = schema_of(pg_dsn)
    postgres_server.psql(f"CREATE TABLE {schema}.sessions (session_id TEXT PRIMARY KEY, drone_id INTEGER NOT NULL, "
                         f"start_time TIMESTAMPTZ NOT NULL, end_time TIMESTAMPTZ, notes TEXT); "
                         f"INSERT INTO {schema}.sessions VALUES ('old', 1, now(), NULL, NULL)")
    s = PostgresLogger(pg_dsn)
    asyncio.run(s.connect())
    try:
        assert s.get_session("old").drone_address is None
        a = s.start_session(1, drone_address="127.0.0.2")
        assert s.get_session(a).drone_address == "127.0.0.2"
        asyncio.run(s._init_schema())   # again: the column is there once
        assert {x.session_id: x.drone_address for x in s.list_sessions(drone_id=1)} == {a: "127.0.0.2", "old": None}
    finally:
        s.close()


# How long the column step waits for a lock, as libpq reads the connect time-out: (the connection
# string's words, PGCONNECT_TIMEOUT, seconds: None for no end but the lock's release). The service
# "two" of the libpq service file (PGSERVICEFILE) says connect_timeout=2.
BOUNDS = {
    "string": ("connect_timeout=2", None, 2),
    "environment": ("", "2", 2),
    "string-over-environment": ("connect_timeout=2", "60", 2),
    "string-1-is-2": ("connect_timeout=1", None, 2),
    "string-0-over-environment": ("connect_timeout=0", "2", None),
    "string-negative-over-environment": ("connect_timeout=-1", "2", None),
    "service-over-environment": ("service=two", "60", 2),
    "string-0-over-service": ("service=two connect_timeout=0", None, None),
}


def service_file(tmp_path, monkeypatch, text):
    """A libpq service file holding `text`, the one libpq reads from now on."""
    path = tmp_path / "pg_service.conf"
    path.write_text(text)
    monkeypatch.setenv("PGSERVICEFILE", str(path))
    monkeypatch.delenv("PGSERVICE", raising=False)


@pytest.mark.parametrize("words, environment, seconds", BOUNDS.values(), ids=BOUNDS.keys())
def test_an_older_store_held_by_an_idle_transaction_fails_its_connect_in_time_and_holds_no_insert(
        pg_dsn, postgres_server, monkeypatch, tmp_path, words, environment, seconds):
    """The connect time-out bounds the column step, from the connection string, else its service
    file, else libpq's environment (PGCONNECT_TIMEOUT); 0 or less: it waits for the lock to go."""
    service_file(tmp_path, monkeypatch, "[two]\nconnect_timeout=2\n")
    schema = schema_of(pg_dsn)
    postgres_server.psql(f"CREATE TABLE {schema}.sessions (session_id TEXT PRIMARY KEY, drone_id INTEGER NOT NULL, "
                         f"start_time TIMESTAMPTZ NOT NULL, end_time TIMESTAMPTZ, notes TEXT)")
    # a dashboard that read sessions and left its transaction open
    app = f"dashboard_{schema}"
    dashboard = subprocess.Popen(["psql", "-X", "-q", "-h", postgres_server.dir, "-U", "tarvik", "-d", "postgres",
                                  "-c", f"BEGIN; SELECT count(*) FROM {schema}.sessions; SELECT pg_sleep(60); COMMIT;"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=tool_env(PGAPPNAME=app))
    inserts, stop = [], threading.Event()

    def insert_meanwhile():   # another program's plain inserts, each refused after 2 s of waiting
        n = 0
        while not stop.is_set():
            n += 1
            try:
                postgres_server.psql(f"SET lock_timeout = '2s'; INSERT INTO {schema}.sessions "
                                     f"VALUES ('other{n}', 1, now(), NULL, NULL)")
                inserts.append("done")
            except subprocess.CalledProcessError as e:
                inserts.append(e.stderr)

    def end_dashboard():
        postgres_server.psql(f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '{app}'")
        dashboard.kill()
        dashboard.wait()

    if environment is not None:
        monkeypatch.setenv("PGCONNECT_TIMEOUT", environment)
    else:
        monkeypatch.delenv("PGCONNECT_TIMEOUT", raising=False)
    s = PostgresLogger(f"{words} {pg_dsn}")
    inserter = threading.Thread(target=insert_meanwhile)
    ended = False
    try:
        wait_until(lambda: postgres_server.psql(
            f"SELECT count(*) FROM pg_locks WHERE relation = '{schema}.sessions'::regclass AND granted")[0][0] != "0",
            what="the dashboard's lock")
        inserter.start()
        t0 = time.monotonic()
        if seconds is None:
            async def connect_once_the_lock_goes():
                began = time.monotonic()
                with pytest.raises(TimeoutError):   # a cancel ends the wait that has no end of its own
                    await asyncio.wait_for(s.connect(), 2)
                assert time.monotonic() - began < 3.5
                connecting = asyncio.ensure_future(s.connect())
                await asyncio.sleep(5)   # past the environment's bound
                assert not connecting.done(), connecting
                await asyncio.to_thread(end_dashboard)
                await asyncio.wait_for(connecting, 20)
            asyncio.run(connect_once_the_lock_goes())
        else:
            with pytest.raises(OperationalError, match="the sessions table is busy") as e:
                asyncio.run(asyncio.wait_for(s.connect(), 20))
            took = time.monotonic() - t0
            assert seconds - 0.5 < took < seconds + 6, took
            assert e.value.sqlstate == "55P03"
        stop.set()
        inserter.join(timeout=30)
        assert inserts and set(inserts) == {"done"}, inserts
        ended = True
    finally:
        stop.set()
        if inserter.is_alive() or inserter.ident:
            inserter.join(timeout=30)
        end_dashboard()
        if not ended:
            s.close()
    # the dashboard gone, the column is there: added by the connect that waited, else by the next
    monkeypatch.delenv("PGCONNECT_TIMEOUT", raising=False)
    wait_until(lambda: postgres_server.psql(
        f"SELECT count(*) FROM pg_stat_activity WHERE application_name = '{app}'")[0][0] == "0",
        what="the dashboard's backend gone")
    try:
        if seconds is not None:
            asyncio.run(s.connect())
        assert s.get_session(s.start_session(1, drone_address="127.0.0.2")).drone_address == "127.0.0.2"
    finally:
        s.close()



@pytest.mark.parametrize("missing, busy", [
    (None, False),
    ("idx_telemetry_session", False),   # an index on another table: made at once
    ("idx_sessions_drone", True),       # an index on sessions waits for the writer, bounded
    ("commands", True),                 # so does a table whose key refers to sessions
])
def test_connecting_while_another_program_writes_sessions(pg_dsn, postgres_server, missing, busy):
    """A store of today's layout is looked up in the catalog and connects at once while another
    program holds a write transaction on sessions; a store that lacks a table or an index makes
    only that, bounded by the connect time-out like the column step."""
    schema = schema_of(pg_dsn)
    first = PostgresLogger(pg_dsn)
    asyncio.run(first.connect())
    first.close()
    if missing:
        postgres_server.psql(f"DROP {'INDEX' if missing.startswith('idx') else 'TABLE'} {schema}.{missing}")
    app = f"writer_{schema}"
    writer = subprocess.Popen(["psql", "-X", "-q", "-h", postgres_server.dir, "-U", "tarvik", "-d", "postgres",
                               "-c", f"BEGIN; INSERT INTO {schema}.sessions VALUES ('w', 1, now(), NULL, NULL, NULL); "
                                     f"SELECT pg_sleep(60); COMMIT;"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=tool_env(PGAPPNAME=app))
    s = PostgresLogger("connect_timeout=2 " + pg_dsn)
    try:
        wait_until(lambda: postgres_server.psql(
            f"SELECT count(*) FROM pg_locks WHERE relation = '{schema}.sessions'::regclass AND granted "
            f"AND mode = 'RowExclusiveLock'")[0][0] != "0", what="the writer's lock")
        t0 = time.monotonic()
        if busy:
            with pytest.raises(OperationalError, match="the store's tables are busy") as e:
                asyncio.run(asyncio.wait_for(s.connect(), 20))
            assert 1.5 < time.monotonic() - t0 < 8
            assert e.value.sqlstate == "55P03"
        else:
            asyncio.run(asyncio.wait_for(s.connect(), 20))
            sid = s.start_session(2)
            assert s.get_session(sid).drone_id == 2
            assert missing is None or postgres_server.psql(
                f"SELECT count(*) FROM pg_class WHERE relname = '{missing}' "
                f"AND relnamespace = '{schema}'::regnamespace")[0][0] == "1"
    finally:
        s.close()
        postgres_server.psql(f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '{app}'")
        writer.kill()
        writer.wait()


SILENT_SERVICES = {  # (the connection string's words, PGSERVICE, PGCONNECT_TIMEOUT)
    "service in the string": ("service=frozen", None, None),
    "PGSERVICE": ("", "frozen", None),
    "service over the environment": ("service=frozen", None, "60"),
}


@pytest.fixture
def silent_server():
    """A socket folder whose server takes connections and never answers (a frozen server)."""
    folder = tempfile.mkdtemp(prefix="silent-")   # short: a socket's path has a small limit
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(os.path.join(folder, ".s.PGSQL.5432"))
    listener.listen(16)   # taken by the kernel, never answered
    yield folder
    listener.close()
    shutil.rmtree(folder)


@pytest.mark.parametrize("words, service, environment", SILENT_SERVICES.values(), ids=SILENT_SERVICES.keys())
def test_a_service_files_connect_timeout_bounds_the_connect(tmp_path, monkeypatch, silent_server, words, service,
                                                             environment):
    """A server that takes the connection and never answers: the service file's connect_timeout
    (2 s) ends the connect, as libpq's own connect would, before PGCONNECT_TIMEOUT's."""
    service_file(tmp_path, monkeypatch, f"[frozen]\nhost={silent_server}\nuser=x\ndbname=x\nconnect_timeout=2\n")
    if service is not None:
        monkeypatch.setenv("PGSERVICE", service)
    if environment is not None:
        monkeypatch.setenv("PGCONNECT_TIMEOUT", environment)
    else:
        monkeypatch.delenv("PGCONNECT_TIMEOUT", raising=False)
    store = PostgresLogger(words, min_connections=1)
    t0 = time.monotonic()
    with pytest.raises(OperationalError, match="timeout expired"):
        asyncio.run(asyncio.wait_for(store.connect(), 20))
    assert 1.5 < time.monotonic() - t0 < 5, time.monotonic() - t0


def test_a_service_files_connect_timeout_that_is_no_whole_number_is_refused(pg_dsn, tmp_path, monkeypatch):
    service_file(tmp_path, monkeypatch, "[soon]\nconnect_timeout=2s\n")
    monkeypatch.setenv("PGCONNECT_TIMEOUT", "5")
    store = PostgresLogger("service=soon " + pg_dsn)
    with pytest.raises(InterfaceError, match="connect_timeout in the connection service file: not a whole number"):
        asyncio.run(store.connect())
    assert repr(store).endswith("connected=False)")


def connected_and_used(store):
    """connect() (30 s at most), then a session written and read back, the store closed: the
    seconds connect() took."""
    t0 = time.monotonic()
    asyncio.run(asyncio.wait_for(store.connect(), 30))
    try:
        took = time.monotonic() - t0
        assert store.get_session(store.start_session(1)).drone_id == 1
    finally:
        store.close()
    return took


@pytest.mark.parametrize("silent_hosts, connects", [(1, True), (2, True), (2, False)],
                         ids=["one silent, then the server", "two silent, then the server", "two silent"])
def test_each_host_of_a_list_gets_the_connect_timeout_of_its_own(pg_dsn, silent_server, silent_hosts, connects):
    """host=SILENT,...,SERVER connect_timeout=2: as libpq's own connect, each host is given up
    after its 2 s for the next; a list of silent hosts alone fails after 2 s each."""
    hosts = [silent_server] * silent_hosts + ([pg_dsn.split()[0].split("=", 1)[1]] if connects else [])
    store = PostgresLogger(f"{pg_dsn} host={','.join(hosts)} connect_timeout=2", min_connections=1)
    if connects:
        took = connected_and_used(store)
    else:
        t0 = time.monotonic()
        with pytest.raises(OperationalError, match="timeout expired"):
            asyncio.run(asyncio.wait_for(store.connect(), 30))
        took = time.monotonic() - t0
    assert 2 * silent_hosts - 0.5 < took < 2 * silent_hosts + 3, took


def test_an_empty_host_entry_that_never_answers_is_given_up_for_the_next(pg_dsn):
    """host=,SERVER: an empty entry is libpq's default socket folder (which libpq names by that
    folder once on it); one taking connections and never answering is given up after its 2 s for
    the next host, as libpq does, not started again without end."""
    from simdrone.ports import free_port

    folder = "/var/run/postgresql"
    try:
        os.makedirs(folder, exist_ok=True)
        port = free_port(socket.SOCK_STREAM)  # a number no server of that folder uses
        path = os.path.join(folder, f".s.PGSQL.{port}")
        silent = socket.socket(socket.AF_UNIX)
        silent.bind(path)
    except OSError as e:
        pytest.skip(f"no socket of our own in libpq's default folder: {e}")
    try:
        silent.listen(16)  # taken by the kernel, never answered
        server = pg_dsn.split()[0].split("=", 1)[1]
        store = PostgresLogger(f"{pg_dsn} host=,{server} port={port},5432 connect_timeout=2", min_connections=1)
        took = connected_and_used(store)
        assert 1.5 < took < 5, took
    finally:
        silent.close()
        os.unlink(path)
