"""What a PostgreSQL store's caller is told matches what the database holds: a write the caller
was told was cancelled, timed out or interrupted left no row (one that had landed returns
normally), a connection limit keeps calls waiting instead of failing them, and a long write on
a healthy server is finished at exit rather than given up."""

import asyncio
import datetime as dt
import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from pgcluster import Relay
from sessionstore import connect, snapshot
from tarvik.logging import PostgresLogger
from tarvik.logging.errors import OperationalError
from child_python import HERE, python_c
from wait_support import wait_until

pytestmark = pytest.mark.timeout(120)

BIG = 200_000  # rows: several seconds of server work, long past the cancels below


def schema_of(dsn):
    return dsn.rsplit("search_path=", 1)[1]


def rows_of(server, dsn, sid):
    return int(server.psql(f"SELECT count(*) FROM {schema_of(dsn)}.telemetry WHERE session_id = '{sid}'")[0][0])


@pytest.fixture(scope="module")
def big_batch():
    t0 = dt.datetime(2024, 5, 6, 7, 8, 9)
    return [snapshot(t0 + dt.timedelta(milliseconds=i)) for i in range(BIG)]


# --- a stopped batch ------------------------------------------------------------------------

def stop_by_wait_for(store, sid, rows, after):
    async def main():
        try:
            await asyncio.wait_for(store.log_telemetry_batch_async(sid, rows), after)
            return "returned"
        except TimeoutError:
            return "stopped"

    return asyncio.run(main())


def stop_by_task_cancel(store, sid, rows, after):
    async def main():
        task = asyncio.ensure_future(store.log_telemetry_batch_async(sid, rows))
        await asyncio.sleep(after)
        task.cancel()
        try:
            await task
            return "returned"
        except asyncio.CancelledError:
            return "stopped"

    return asyncio.run(main())


def stop_by_sigint(store, sid, rows, after):
    """SIGINT to the main thread while the blocking twin runs there."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(after, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
    outcome = None
    try:
        try:
            timer.start()
            store.log_telemetry_batch(sid, rows)
            outcome = "returned"
        finally:
            timer.cancel()
            timer.join()
    except KeyboardInterrupt:
        outcome = outcome or "stopped"
    finally:
        signal.signal(signal.SIGINT, previous)
    return outcome


@pytest.mark.parametrize("after", [0.3, 1.0])
@pytest.mark.parametrize("stop", [stop_by_wait_for, stop_by_task_cancel, stop_by_sigint],
                         ids=["wait_for", "task.cancel", "SIGINT"])
def test_a_stopped_batch_leaves_no_row_or_returns(pg_dsn, postgres_server, big_batch, stop, after):
    # Slow by need: the batch must still be running when the stop comes.
    store = connect(PostgresLogger(pg_dsn, min_connections=1, max_connections=10))
    try:
        sid = store.start_session(1)
        outcome = stop(store, sid, big_batch, after)
        store.close()  # whatever still runs for the batch has ended after this
        written = rows_of(postgres_server, pg_dsn, sid)
        assert (outcome, written) in {("stopped", 0), ("returned", BIG)}
        connect(store)
        assert store.get_session(store.start_session(2)) is not None  # the pool serves on
    finally:
        store.close()


def test_a_statement_that_ends_as_the_cancel_comes_is_reported_done(pg_dsn, postgres_server):
    """Many short writes cancelled at random moments: each is either reported done and there,
    or reported cancelled and absent."""
    store = connect(PostgresLogger(pg_dsn, min_connections=1, max_connections=2))
    try:
        sid = store.start_session(1)

        async def one(i):
            task = asyncio.ensure_future(store.log_command_async(sid, f"c{i}", {"i": i}, i, 1.0))
            await asyncio.sleep((i % 7) * 0.0007)
            task.cancel()
            try:
                await task
                return f"c{i}"
            except asyncio.CancelledError:
                return None

        async def main():
            return [await one(i) for i in range(60)]

        told_done = {c for c in asyncio.run(main()) if c}
        assert {c.command for c in store.get_commands(sid)} == told_done
    finally:
        store.close()


# --- a stopped call lets go of everything -----------------------------------------------------

class Locker:
    """A psql session that takes and lets go of exclusive locks on the store's tables, so that a
    call waits on the server until it is stopped."""

    def __init__(self, server, dsn):
        self.server, self.schema = server, schema_of(dsn)
        self.proc = subprocess.Popen(["psql", "-X", "-q", "-h", server.dir, "-U", "tarvik", "-d", "postgres"],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     text=True)

    def _send(self, sql):
        self.proc.stdin.write(sql + "\n")
        self.proc.stdin.flush()

    def lock(self, mode="ACCESS EXCLUSIVE"):
        self._send(f"BEGIN; LOCK TABLE {self.schema}.telemetry, {self.schema}.commands IN {mode} MODE;")
        name = "".join(word.capitalize() for word in mode.split()) + "Lock"  # as pg_locks names it
        deadline = time.monotonic() + 10
        while self.server.psql(f"SELECT count(*) FROM pg_locks WHERE mode = '{name}' AND granted "
                               "AND relation IS NOT NULL")[0][0] != "2":
            assert time.monotonic() < deadline, "locks not taken"
            time.sleep(0.01)

    def unlock(self):
        self._send("ROLLBACK;")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def stopped_calls(store, sid, rows, how, n):
    """`n` stopped calls of each kind (a read, a command, a batch), every one still waiting on the
    server when stopped; returns how they ended."""
    calls = [lambda: store.get_telemetry_async(sid), lambda: store.log_command_async(sid, "c", {}, 0, 1.0),
             lambda: store.log_telemetry_batch_async(sid, rows)]

    async def one(make):
        if how == "wait_for":
            try:
                await asyncio.wait_for(make(), 0.02)
                return "returned"
            except TimeoutError:
                return "stopped"
        task = asyncio.ensure_future(make())
        await asyncio.sleep(0.01)
        task.cancel()
        try:
            await task
            return "returned"
        except asyncio.CancelledError:
            return "stopped"

    async def main():
        return [await one(make) for make in calls for _ in range(n)]

    return asyncio.run(main())


def cancelled_errors():
    return sum(isinstance(o, asyncio.CancelledError) for o in gc.get_objects())


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20


@pytest.fixture(scope="module")
def batch_25k():
    t0 = dt.datetime(2024, 5, 6, 7, 8, 9)
    return [snapshot(t0 + dt.timedelta(milliseconds=i)) for i in range(25_000)]


@pytest.mark.parametrize("how", ["wait_for", "task.cancel"])
def test_stopped_calls_hold_nothing_once_ended(pg_dsn, postgres_server, batch_25k, how):
    store = connect(PostgresLogger(pg_dsn, min_connections=1, max_connections=3))
    locker = Locker(postgres_server, pg_dsn)
    try:
        sid = store.start_session(1)
        locker.lock()
        assert set(stopped_calls(store, sid, batch_25k, how, 3)) == {"stopped"}  # warms the allocator up
        gc.collect()
        refs, errors, rss = sys.getrefcount(store), cancelled_errors(), rss_mb()
        assert set(stopped_calls(store, sid, batch_25k, how, 50)) == {"stopped"}
        gc.collect()
        assert sys.getrefcount(store) == refs
        assert cancelled_errors() == errors
        # A kept batch alone holds over 20 MB (fifty: over 1 GB); the workers' allocator arenas may
        # still grow once while the rest of the suite runs beside them.
        assert rss_mb() - rss < 150
        locker.unlock()
        assert store.get_telemetry(sid) == [] and store.get_commands(sid) == []
    finally:
        locker.close()
        store.close()


def process_counts():
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


def store_connections(server, name):
    return int(server.psql(f"SELECT count(*) FROM pg_stat_activity WHERE application_name = '{name}'")[0][0])


def test_dropped_stores_after_stopped_calls_free_threads_files_and_connections(pg_dsn, postgres_server):
    t0 = dt.datetime(2024, 5, 6, 7, 8, 9)
    rows = [snapshot(t0 + dt.timedelta(milliseconds=i)) for i in range(12_000)]  # two COPY pieces
    locker = Locker(postgres_server, pg_dsn)
    dsn = pg_dsn + " application_name=cycles"
    try:
        # The process's hand-back threads (one per process, made with its first store) are there
        # before the count.
        asyncio.run(connect(PostgresLogger(pg_dsn, min_connections=0, max_connections=1)).close_async())
        gc.collect()
        threads, fds = process_counts()
        for cycle in range(30):
            store = connect(PostgresLogger(dsn, min_connections=1, max_connections=3))
            sid = store.start_session(cycle)
            locker.lock()
            assert set(stopped_calls(store, sid, rows, ("wait_for", "task.cancel")[cycle % 2], 1)) == {"stopped"}
            locker.unlock()
            store.get_session(sid)
            del store  # never closed: dropping it closes its pool
        gc.collect()
        assert process_counts() == (threads, fds)
        deadline = time.monotonic() + 10
        while left := store_connections(postgres_server, "cycles"):
            assert time.monotonic() < deadline, f"{left} server connections left"
            time.sleep(0.05)
    finally:
        locker.close()


def test_a_call_cancelled_before_it_ran_writes_nothing(pg_dsn):
    store = connect(PostgresLogger(pg_dsn, min_connections=1, max_connections=1))
    try:
        sid = store.start_session(1)

        async def main():
            task = asyncio.ensure_future(store.log_command_async(sid, "never", {}, 0, 1.0))
            task.cancel()  # before its first step: nothing is handed to the pool
            with pytest.raises(asyncio.CancelledError):
                await task
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(store.log_command_async(sid, "never", {}, 0, 1.0), 0)

        asyncio.run(main())
        assert store.get_commands(sid) == []
    finally:
        store.close()


# --- a connection that ends while COMMIT is in flight ----------------------------------------

def plain_snapshot(t, battery):
    """A snapshot as any object with the fields; a float battery the binary COPY cannot carry."""
    import types

    s = snapshot(t)
    return types.SimpleNamespace(timestamp=s.timestamp, position=s.position, velocity=s.velocity,
                                 orientation=s.orientation, altitude_tof=s.altitude_tof, battery_percent=battery,
                                 barrier=s.barrier)


def batch_ending_in(battery, n):
    t0 = dt.datetime(2024, 5, 6, 7, 8, 9)
    rows = [snapshot(t0 + dt.timedelta(milliseconds=i)) for i in range(n - 1)]
    return rows + [plain_snapshot(t0 - dt.timedelta(seconds=1), battery)]


@pytest.mark.parametrize("table, column, write", [
    ("telemetry", "battery", lambda s, sid: s.log_telemetry_batch(sid, batch_ending_in(7, 25_000))),
    ("telemetry", "battery", lambda s, sid: s.log_telemetry_batch(sid, batch_ending_in(7, 100))),
    ("telemetry", "battery", lambda s, sid: s.log_telemetry_batch(sid, batch_ending_in(7.0, 100))),
    ("telemetry", "battery", lambda s, sid: s.log_telemetry(sid, plain_snapshot(dt.datetime(2024, 5, 6), 7))),
    ("commands", "result", lambda s, sid: s.log_command(sid, "land", {}, 7, 1.0)),
], ids=["COPY pieces then COMMIT", "one COPY", "inserts in a pipeline", "one row", "a command"])
def test_a_connection_ended_as_a_write_commits_is_reported_not_known(pg_dsn, postgres_server, table, column, write):
    schema = schema_of(pg_dsn)
    store = connect(PostgresLogger(pg_dsn, min_connections=1, max_connections=1))
    try:
        sid = store.start_session(1)
        # At the commit, the backend is ended (as by a restart) while the client waits for the answer.
        postgres_server.psql(f"""
            CREATE FUNCTION {schema}.end_backend() RETURNS trigger LANGUAGE plpgsql AS $$
            BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(5); RETURN NULL; END $$;
            CREATE CONSTRAINT TRIGGER end_at_commit AFTER INSERT ON {schema}.{table}
            DEFERRABLE INITIALLY DEFERRED FOR EACH ROW WHEN (NEW.{column} = 7) EXECUTE FUNCTION {schema}.end_backend();
        """)
        with pytest.raises(OperationalError, match="whether it was done is not known") as caught:
            write(store, sid)
        assert "connection" in str(caught.value)  # what libpq or the server said stays
        assert caught.value.sqlstate == "08007"
        postgres_server.psql(f"DROP TRIGGER end_at_commit ON {schema}.{table}")
        store.log_command(sid, "after", {}, 0, 1.0)  # the pool serves on
        assert [c.command for c in store.get_commands(sid)] == ["after"]
    finally:
        store.close()


# --- a connection limit -----------------------------------------------------------------------

@pytest.fixture
def limited_dsn(pg_dsn, postgres_server):
    """A connection string of a role that may hold 3 connections, owning the test's schema."""
    schema = schema_of(pg_dsn)
    role = f"limited_{schema}"
    postgres_server.psql(f"CREATE ROLE {role} LOGIN CONNECTION LIMIT 3; ALTER SCHEMA {schema} OWNER TO {role}")
    yield pg_dsn.replace("user=tarvik", f"user={role}")
    postgres_server.psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                         f"WHERE usename = '{role}'")


def test_a_connection_limit_keeps_concurrent_batches_waiting(limited_dsn, postgres_server):
    store = connect(PostgresLogger(limited_dsn, min_connections=1, max_connections=10))
    try:
        sid = store.start_session(1)
        t0 = dt.datetime(2024, 5, 6, 7, 8, 9)
        rows = [snapshot(t0 + dt.timedelta(milliseconds=i)) for i in range(20_000)]

        async def main():
            return await asyncio.gather(*(store.log_telemetry_batch_async(sid, rows) for _ in range(8)),
                                        return_exceptions=True)

        assert asyncio.run(main()) == [None] * 8
        assert rows_of(postgres_server, limited_dsn, sid) == 8 * 20_000
    finally:
        store.close()


def hold_lock(server, table, seconds):
    return server.hold_lock(table, seconds)


def test_a_connection_limit_keeps_calls_behind_a_lock_waiting(limited_dsn, postgres_server):
    store = connect(PostgresLogger(limited_dsn, min_connections=1, max_connections=10))
    holder = None
    try:
        sid = store.start_session(1)
        holder = hold_lock(postgres_server, f"{schema_of(limited_dsn)}.commands", 1.5)

        async def main():
            return await asyncio.gather(*(store.log_command_async(sid, f"c{i}", {}, i, 1.0) for i in range(12)),
                                        return_exceptions=True)

        assert asyncio.run(main()) == [None] * 12
        assert len(store.get_commands(sid)) == 12
    finally:
        if holder:
            holder.wait()
        store.close()


def test_a_queued_call_ends_at_its_time_out_and_is_never_run(limited_dsn, postgres_server):
    store = connect(PostgresLogger(limited_dsn, min_connections=1, max_connections=10))
    schema = schema_of(limited_dsn)
    holder = None
    try:
        sid = store.start_session(1)
        # The role's other two connections are taken elsewhere: the pool cannot grow past one.
        others = [subprocess.Popen(["psql", "-X", "-q", "-h", postgres_server.dir, "-U", f"limited_{schema}", "-d",
                                    "postgres", "-c", "SELECT pg_sleep(30)"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL) for _ in range(2)]
        try:
            deadline = time.monotonic() + 10
            while postgres_server.psql(f"SELECT count(*) FROM pg_stat_activity WHERE usename = 'limited_{schema}'"
                                       )[0][0] != "3":
                assert time.monotonic() < deadline, "connections not taken"
                time.sleep(0.02)
            holder = hold_lock(postgres_server, f"{schema}.commands", 2)

            async def main():
                first = asyncio.ensure_future(store.log_command_async(sid, "first", {}, 0, 1.0))
                await asyncio.sleep(0.2)  # on the one connection, waiting for the lock
                t0 = time.monotonic()
                with pytest.raises(TimeoutError):
                    await asyncio.wait_for(store.log_command_async(sid, "queued", {}, 0, 1.0), 0.5)
                waited = time.monotonic() - t0
                await first
                return waited

            assert asyncio.run(main()) < 1.5
        finally:
            postgres_server.psql(f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                 f"WHERE usename = 'limited_{schema}' AND query LIKE '%pg_sleep%'")
            for p in others:
                p.wait()
        assert [c.command for c in store.get_commands(sid)] == ["first"]
    finally:
        if holder:
            holder.wait()
        store.close()



@pytest.mark.parametrize("mode, stop", [("SHARE", "wait_for"), ("ACCESS EXCLUSIVE", "task.cancel")])
def test_stopped_batches_behind_a_held_lock_leave_no_backend_behind(limited_dsn, postgres_server, mode, stop):
    """Batches of two COPY pieces stopped while the first waits on a lock another session holds:
    each stop ends the statement on the server, so the store's backends never outnumber its pool
    (here the role's limit) and the store goes on while the lock is held."""
    schema = schema_of(limited_dsn)
    role = f"limited_{schema}"
    t0 = dt.datetime(2024, 5, 6, 7, 8, 9)
    rows = [snapshot(t0 + dt.timedelta(milliseconds=i)) for i in range(12_000)]
    store = connect(PostgresLogger(limited_dsn, min_connections=1, max_connections=3))
    locker = Locker(postgres_server, limited_dsn)

    def backends(where="true"):
        return int(postgres_server.psql(f"SELECT count(*) FROM pg_stat_activity WHERE usename = '{role}' "
                                        f"AND {where}")[0][0])

    async def stopped_batch():
        # Stopped once seen waiting (the time a busy machine takes to get it there is no stop).
        call = asyncio.ensure_future(store.log_telemetry_batch_async(sid, rows))
        while not await asyncio.to_thread(backends, "wait_event_type = 'Lock'"):
            assert not call.done(), "the batch was not seen waiting on the lock"
        if stop == "task.cancel":
            call.cancel()
        else:
            call = asyncio.wait_for(call, 0.05)
        with pytest.raises((TimeoutError, asyncio.CancelledError)):
            await call

    try:
        sid = store.start_session(1)
        locker.lock(mode)
        for _ in range(6):
            asyncio.run(stopped_batch())
            # A backend the cancel ended leaves as soon as it has read the end of its connection.
            deadline = time.monotonic() + 10
            while backends("wait_event_type = 'Lock'") or backends() > 3:
                assert time.monotonic() < deadline, f"{backends()} backends of the store while the lock is held"
                time.sleep(0.02)
        # The lock is still held: the store still gets its connections.
        assert store.get_session(store.start_session(2)) is not None
        locker.unlock()
        assert rows_of(postgres_server, limited_dsn, sid) == 0
    finally:
        locker.close()
        store.close()


def test_calls_after_stopped_reads_find_a_connection_under_the_limit(limited_dsn):
    """Reads stopped while the server sends their rows drop their connections; the next call on
    each worker opens a new one only once the old backend has left, so a role limited to the
    pool's size never refuses the store."""
    store = connect(PostgresLogger(limited_dsn, min_connections=1, max_connections=3))
    try:
        sid = store.start_session(1)
        t0 = dt.datetime(2024, 5, 6)
        store.log_telemetry_batch(sid, [snapshot(t0 + dt.timedelta(milliseconds=i)) for i in range(100_000)])
        failures = []

        async def one():
            stopped = asyncio.wait_for(store.get_telemetry_async(sid, limit=100_000), 0.1)
            for call in (stopped, store.get_session_async(sid)):
                try:
                    await call
                except TimeoutError:
                    pass
                except Exception as e:  # noqa: BLE001
                    failures.append(e)

        async def main():
            for _ in range(40):
                await asyncio.gather(*(one() for _ in range(3)))

        asyncio.run(main())
        assert failures == []
    finally:
        store.close()

# --- exit ---------------------------------------------------------------------------------------

LONG_WRITE_AT_EXIT = textwrap.dedent("""
    import asyncio, datetime as dt, sys
    sys.path.insert(0, sys.argv[2])
    from sessionstore import snapshot
    from tarvik.logging import PostgresLogger
    store = PostgresLogger(sys.argv[1])
    asyncio.run(store.connect())
    sid = store.start_session(1)
    t0 = dt.datetime(2024, 5, 6, 7, 8, 9)
    rows = [snapshot(t0 + dt.timedelta(milliseconds=i)) for i in range(int(sys.argv[3]))]
    slowed = len(sys.argv) > 4  # the test slows the server once it has the session's id
    if slowed:
        print(sid, flush=True)
        sys.stdin.readline()

    async def main():
        store.log_telemetry_batch(sid, rows)  # handed to the pool; the script ends before it is done

    asyncio.run(main())
    if not slowed:
        print(sid, flush=True)
""")


def test_a_long_write_on_a_healthy_server_is_finished_at_exit(pg_dsn, postgres_server):
    # Slow by need: the write takes seconds of server time after the script has ended.
    out = subprocess.run([sys.executable, "-c", LONG_WRITE_AT_EXIT, pg_dsn, HERE, str(BIG)], capture_output=True,
                         text=True, timeout=100)
    assert out.returncode == 0, out.stderr
    # Neither given up nor cancelled (the loop's exception handler would say so).
    assert "given up" not in out.stderr and "closed at exit" not in out.stderr, out.stderr
    assert rows_of(postgres_server, pg_dsn, out.stdout.strip()) == BIG, out.stderr


def go_on(proc, timeout):
    """Tells the child waiting on its stdin to go on; what it wrote, once it has ended (killed at
    the time-out, or at any failure)."""
    try:
        proc.stdin.write("go\n")
        proc.stdin.flush()
        return proc.communicate(timeout=timeout)
    finally:
        proc.kill()
        proc.wait()


def slow_statements(server, schema, seconds=1.5):
    """Every statement on the telemetry table takes `seconds` of the server's CPU, sending nothing."""
    server.psql(f"CREATE FUNCTION {schema}.slow() RETURNS trigger LANGUAGE plpgsql AS "
                f"$$ DECLARE t timestamptz := clock_timestamp(); BEGIN "
                f"WHILE clock_timestamp() < t + interval '{seconds} s' LOOP END LOOP; RETURN NULL; END $$;"
                f"CREATE TRIGGER slow AFTER INSERT ON {schema}.telemetry FOR EACH STATEMENT "
                f"EXECUTE FUNCTION {schema}.slow()")


# What the server does as the script ends: (rows, held lock's seconds or None, slow statements,
# whether the batch lands). Silent past the exit's 1 s, a server at work on the batch is waited
# for; one whose statement waits for another session's lock is not.
AT_EXIT = {
    "lock let go within the bound": (25_000, 0.5, False, True),
    "lock held past the bound": (25_000, 4, False, False),
    "statements silent past the bound": (5_000, None, True, True),
}


@pytest.mark.parametrize("case", list(AT_EXIT))
def test_a_write_at_exit_is_finished_or_named_as_given_up(pg_dsn, postgres_server, case):
    """The batch handed over as the script ends is finished, or the program is told in one line
    which write was given up, with its rows, and nothing of it is written."""
    rows, held, slow, lands = AT_EXIT[case]
    proc = subprocess.Popen(python_c(LONG_WRITE_AT_EXIT, pg_dsn, HERE, rows, "slowed"), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    holder = None
    try:
        sid = proc.stdout.readline().strip()
        if slow:
            slow_statements(postgres_server, schema_of(pg_dsn))
        if held:
            holder = hold_lock(postgres_server, f"{schema_of(pg_dsn)}.telemetry", held)
        out, err = go_on(proc, 30)
    finally:
        proc.kill()  # a failure before go_on
        proc.wait()
        if holder:
            holder.wait()
    assert proc.returncode == 0, err
    if lands:
        assert "given up" not in err and "closed at exit" not in err, err
        assert rows_of(postgres_server, pg_dsn, sid) == rows
    else:
        assert (f"PostgresLogger: 1 operation(s) given up at exit (log_telemetry_batch of {rows} rows): "
                "the server sent and took nothing for 1 s; cancelled, nothing of them written") in err, err
        assert rows_of(postgres_server, pg_dsn, sid) == 0


# A batch handed over as the script ends; the time it ended goes to stdout (HOOKS_DONE: the time
# the exit hooks were done to stderr).
WRITE_AT_EXIT_LOADED = textwrap.dedent("""
    import asyncio, datetime as dt, sys, time
    sys.path.insert(0, sys.argv[2])
    from sessionstore import snapshot
    from tarvik.logging import PostgresLogger
    store = PostgresLogger(sys.argv[1])
    asyncio.run(store.connect())
    sid = store.start_session(1)
    rows = [snapshot(dt.datetime(2024, 5, 6) + dt.timedelta(milliseconds=i)) for i in range(int(sys.argv[3]))]
    print(sid, flush=True)
    sys.stdin.readline()

    async def main():
        store.log_telemetry_batch(sid, rows)

    asyncio.run(main())
    print(time.monotonic(), flush=True)
""")

# On a loaded machine (every connection the store opens from the script's end on answered 1 s
# late: the exit's question to the server among them) what the server does with the batch handed
# over as the script ends: (its statement's CPU seconds, seconds another session holds the table's
# lock, whether the batch lands). Silent 3 s at a time, a server at work on the batch is waited
# for; a statement waiting for another session's lock is cancelled within the exit's bound.
LOADED_AT_EXIT = {
    "statements at work, silent past the bound": (3, None, True),
    "a lock held by another session": (None, 30, False),
}
# From the last byte: the silence (1 s), the question's answer awaited (at most 1 s), the cancel's
# answer awaited (at most 1 s).
STUCK_AT_EXIT_BOUND = 1.0 + 1.0 + 1.0


@pytest.mark.parametrize("case", list(LOADED_AT_EXIT))
def test_a_write_at_exit_on_a_loaded_machine_lands_unless_stuck(pg_dsn, postgres_server, case):
    work, held, lands = LOADED_AT_EXIT[case]
    schema = schema_of(pg_dsn)
    connect(PostgresLogger(pg_dsn)).close()  # the tables exist
    relay = Relay(os.path.join(postgres_server.dir, ".s.PGSQL.5432"))
    proc = holder = None
    try:
        dsn = f"host=127.0.0.1 port={relay.port} dbname=postgres user=tarvik options=-csearch_path={schema}"
        proc = subprocess.Popen(python_c(HOOKS_DONE + WRITE_AT_EXIT_LOADED, dsn, HERE, 1000), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        sid = proc.stdout.readline().strip()
        if work:
            slow_statements(postgres_server, schema, work)
        if held:
            holder = hold_lock(postgres_server, f"{schema}.telemetry", held)
        # The question's connection alone when a lock holds the batch (a cancel request is a
        # connection too, and its own bound is not what this case measures).
        relay.slow(1.0, None if lands else 1)
        out, err = go_on(proc, 30)
    finally:
        if proc:
            proc.kill()
            proc.wait()
        if holder:
            holder.kill()
            holder.wait()
        relay.close()
    assert proc.returncode == 0, err
    if lands:
        assert "given up" not in err and "closed at exit" not in err, err
        assert rows_of(postgres_server, pg_dsn, sid) == 1000
        return
    assert ("PostgresLogger: 1 operation(s) given up at exit (log_telemetry_batch of 1000 rows): "
            f"{STALLED}; cancelled, nothing of them written") in err, err
    assert rows_of(postgres_server, pg_dsn, sid) == 0
    done = [line.split()[2] for line in err.splitlines() if line.startswith("hooks done ")]
    assert len(done) == 1, err
    took = float(done[0]) - float(out.split()[-1])  # the same clock in both processes
    assert took < STUCK_AT_EXIT_BOUND, took


# A batch handed over as the script ends, the exit's wait for a server at work cut to 2 s
# (10 s by default) so that a case of it stays short.
WRITE_AT_EXIT_SHORT_CAP = textwrap.dedent("""
    import asyncio, datetime as dt, sys
    sys.path.insert(0, sys.argv[2])
    from sessionstore import snapshot
    from tarvik import _testing
    from tarvik.logging import PostgresLogger
    _testing.set_pg_exit_work_cap(2.0)
    store = PostgresLogger(sys.argv[1])
    asyncio.run(store.connect())
    sid = store.start_session(1)
    rows = [snapshot(dt.datetime(2024, 5, 6) + dt.timedelta(milliseconds=i)) for i in range(int(sys.argv[3]))]
    print(sid, flush=True)
    sys.stdin.readline()

    async def main():
        store.log_telemetry_batch(sid, rows)

    asyncio.run(main())
""")
STALLED = "the server sent and took nothing for 1 s"
CAPPED = "the server was still at it 2 s after the exit began"


def trigger_running(server, schema, body):
    server.psql(f"CREATE FUNCTION {schema}.never() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN {body} "
                f"RETURN NULL; END $$; CREATE TRIGGER never AFTER INSERT ON {schema}.telemetry "
                f"FOR EACH STATEMENT EXECUTE FUNCTION {schema}.never()")


def copy_freezer(server, schema, frozen):
    """A thread, started, that sends SIGSTOP to the server process running the batch's COPY once it
    runs, returned once it watches. The server itself watches (a loop on its activity view, each
    look a fresh one, a millisecond apart, for 60 s at most) and names the COPY as it starts: a
    client program started for each look takes longer than the COPY on a busy machine, and may
    see it only once it has ended."""
    server.psql(f"CREATE FUNCTION {schema}.copy_backend() RETURNS int LANGUAGE plpgsql AS $$ "
                "DECLARE p int; BEGIN LOOP PERFORM pg_stat_clear_snapshot(); "
                "SELECT pid INTO p FROM pg_stat_activity WHERE query ILIKE '%COPY%telemetry%' "
                "AND state = 'active' AND pid <> pg_backend_pid() LIMIT 1; "
                "IF p IS NOT NULL THEN RETURN p; END IF; PERFORM pg_sleep(0.001); END LOOP; END $$")

    def watch():
        try:
            r = server.psql(f"SET statement_timeout = '60s'; SELECT {schema}.copy_backend()")
        except subprocess.CalledProcessError:
            return
        frozen.append(int(r[0][0]))
        os.kill(frozen[-1], signal.SIGSTOP)

    thread = threading.Thread(target=watch)
    thread.start()
    wait_until(lambda: thread.is_alive() is False or server.psql(
        f"SELECT 1 FROM pg_stat_activity WHERE query LIKE '%{schema}.copy_backend()%' AND state = 'active' "
        "AND pid <> pg_backend_pid()"), timeout=60, what="the COPY's watcher at work")
    return thread


# A write the server never finishes: (rows, what the server does, why it was given up). A sleep
# is not work (given up 1 s after the last byte); a statement on the CPU is, up to the bound; a
# frozen server process looks like either, as it stopped.
NEVER_DONE = {
    "a trigger sleeping an hour": (1000, "PERFORM pg_sleep(3600);", (STALLED,)),
    "a trigger looping for ever": (1000, "LOOP END LOOP;", (CAPPED,)),
    "the server process frozen mid-COPY": (200_000, None, (STALLED, CAPPED)),
}


@pytest.mark.parametrize("case", list(NEVER_DONE))
def test_a_write_the_server_never_finishes_is_given_up_at_exit(pg_dsn, postgres_server, case):
    rows, body, whys = NEVER_DONE[case]
    proc = subprocess.Popen([sys.executable, "-c", WRITE_AT_EXIT_SHORT_CAP, pg_dsn, HERE, str(rows)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    frozen = []
    try:
        sid = proc.stdout.readline().strip()
        if body:
            trigger_running(postgres_server, schema_of(pg_dsn), body)
            out, err = go_on(proc, 20)
        else:
            freezer = copy_freezer(postgres_server, schema_of(pg_dsn), frozen)
            proc.stdin.write("go\n")
            proc.stdin.flush()
            freezer.join()
            assert frozen, "the COPY never ran"
            out, err = proc.communicate(timeout=20)
    finally:
        proc.kill()
        proc.wait()
        for pid in frozen:
            os.kill(pid, signal.SIGCONT)
        postgres_server.psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() "
                             f"AND backend_type = 'client backend' AND query ILIKE '%{schema_of(pg_dsn)}%'")
    assert proc.returncode == 0, err
    named = f"PostgresLogger: 1 operation(s) given up at exit (log_telemetry_batch of {rows} rows): "
    assert any(named + why in err for why in whys), err
    assert rows_of(postgres_server, pg_dsn, sid) == 0


def test_a_lock_wait_seen_through_a_switched_role_is_given_up_at_exit(postgres_server):
    """Connected as one role acting as another (options='-crole=...'), the exit's check may not
    see the job's wait: what it cannot see is not work, and the lock wait is given up 1 s after
    the last byte."""
    postgres_server.psql("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'exit_app') THEN "
                         "CREATE ROLE exit_app NOLOGIN; CREATE ROLE exit_login LOGIN; GRANT exit_app TO exit_login; "
                         "END IF; END $$")
    postgres_server.psql("DROP SCHEMA IF EXISTS exit_role CASCADE; CREATE SCHEMA exit_role AUTHORIZATION exit_app")
    dsn = (f"host={postgres_server.dir} dbname=postgres user=exit_login "
           "options='-crole=exit_app -csearch_path=exit_role'")
    proc = subprocess.Popen([sys.executable, "-c", WRITE_AT_EXIT_SHORT_CAP, dsn, HERE, "10"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    holder = None
    try:
        proc.stdout.readline()
        holder = hold_lock(postgres_server, "exit_role.telemetry", 30)
        out, err = go_on(proc, 20)
    finally:
        proc.kill()
        proc.wait()
        if holder:
            holder.kill()
            holder.wait()
        postgres_server.psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() "
                             "AND query LIKE '%exit_role.telemetry%'")
    assert proc.returncode == 0, err
    assert ("PostgresLogger: 1 operation(s) given up at exit (log_telemetry_batch of 10 rows): "
            f"{STALLED}; cancelled, nothing of them written") in err, err


DAEMON_AT_EXIT = textwrap.dedent("""
    import asyncio, sys, threading, time
    sys.path.insert(0, sys.argv[2])
    from child_python import say_on_daemon
    from tarvik.logging import PostgresLogger
    store = PostgresLogger(sys.argv[1], min_connections=1, max_connections=2)
    asyncio.run(store.connect())
    sid = store.start_session(1)
    print("ready", flush=True)
    sys.stdin.readline()  # the commands table is locked now

    def write():  # the interpreter's end may stop this thread anywhere
        try:
            store.log_command(sid, "takeoff", {}, 0, 1.0)
            say_on_daemon("written")
        except Exception as e:
            say_on_daemon(f"failed: {type(e).__name__} {e}")

    threading.Thread(target=write, daemon=True).start()
    time.sleep(0.3)
""")


def test_a_daemon_thread_in_a_twin_at_exit_gets_the_stores_error(pg_dsn, postgres_server):
    connect(PostgresLogger(pg_dsn)).close()
    proc = subprocess.Popen([sys.executable, "-c", DAEMON_AT_EXIT, pg_dsn, HERE], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    holder = None
    try:
        assert proc.stdout.readline().strip() == "ready"
        holder = hold_lock(postgres_server, f"{schema_of(pg_dsn)}.commands", 30)
        out, err = go_on(proc, 20)
    finally:
        proc.kill()  # a failure before go_on
        proc.wait()
        if holder:
            holder.kill()
            holder.wait()
    assert proc.returncode == 0, err
    assert "KeyboardInterrupt" not in err
    # The thread hears why (or parks, when the interpreter's end came first), and nothing landed.
    assert out.strip() in ("", "failed: OperationalError the store was closed at exit")
    assert postgres_server.psql(f"SELECT count(*) FROM {schema_of(pg_dsn)}.commands")[0][0] == "0"


# Registered before the library's import, so run after its exit hooks: when they had all returned.
# One write (print() writes its pieces one by one, and the library's own lines may come between).
HOOKS_DONE = textwrap.dedent("""
    import atexit, os as _os, time as _time
    atexit.register(lambda: _os.write(2, b"hooks done %f\\n" % _time.monotonic()))
""")
# From Ctrl-C to the end of the store's exit hook: the look at signals (kSignalCheckSlice, 0.1 s),
# the wait for the cancelled work (kExitCancelWait, 1 s: then it is given up) and the reports'
# lanes' end (0.1 s). The interpreter's own end after it (freeing the script's rows) is not the
# store's and stretches with the machine's load.
CTRL_C_AT_EXIT_BOUND = 0.1 + 1.0 + 0.1


def test_ctrl_c_at_exit_ends_the_wait_for_a_long_write(pg_dsn, postgres_server):
    # Slow by need: the rows are made in the child before the write starts.
    proc = subprocess.Popen(python_c(HOOKS_DONE + LONG_WRITE_AT_EXIT, pg_dsn, HERE, BIG), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        sid = proc.stdout.readline().strip()  # the script has ended: the exit waits for the write
        time.sleep(0.5)
        t0 = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 0, err
    done = [line.split()[2] for line in err.splitlines() if line.startswith("hooks done ")]
    assert len(done) == 1, err
    took = float(done[0]) - t0  # the same clock (CLOCK_MONOTONIC) in both processes
    assert took < CTRL_C_AT_EXIT_BOUND, took  # the cancel and its bounded wait, not the rest of the write
    written = rows_of(postgres_server, pg_dsn, sid)
    assert written in (0, BIG)
    if written == 0:  # cancelled in time: the loop's exception handler was told
        assert "the store was closed at exit" in err
