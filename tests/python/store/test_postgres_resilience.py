"""The PostgreSQL store when the server goes away or stops answering, and when the caller stops
waiting: a restarted server costs no call, a statement that may have run is never run twice,
writes scheduled from a running loop are done or reported, cancelled and timed-out calls
return, and the process exits with work in flight. The server here is a cluster of this
module's own, which the tests restart and pause (SIGSTOP by pid, SIGCONT in a finally)."""

import asyncio
import contextlib
import itertools
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import pgcluster
from pgcluster import Relay, threads_named, wait_until
from sessionstore import connect
from tarvik.logging import PostgresLogger
from tarvik.logging.errors import OperationalError
from child_python import HERE, python_c

pytestmark = pytest.mark.timeout(90)

server = pgcluster.module_server()

_schemas = itertools.count(1)


@pytest.fixture
def dsn(server):
    return pgcluster.schema_dsn(server, f"r{next(_schemas)}")


def schema_of(dsn):
    return dsn.rsplit("search_path=", 1)[1]


def count(server, dsn, table):
    return int(server.psql(f"SELECT count(*) FROM {schema_of(dsn)}.{table}")[0][0])


def client_pids(server):
    return [int(r[0]) for r in server.psql("SELECT pid FROM pg_stat_activity WHERE backend_type = 'client backend' "
                                           "AND pid <> pg_backend_pid()")]


def pool_threads():
    """The pool worker threads of this process (named pg-pool)."""
    return threads_named("pg-pool")


# --- a server that ended the pool's connections ---------------------------------------------

def end_connections(server, how):
    if how == "restart":
        server.restart()
    else:
        pids = client_pids(server)
        server.psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE backend_type = 'client backend' "
                    "AND pid <> pg_backend_pid()")
        wait_until(lambda: not set(pids) & set(client_pids(server)), what="backends ended")


@pytest.mark.parametrize("how", ["restart", "terminate"])
def test_ended_connections_cost_no_call(server, dsn, how):
    store = connect(PostgresLogger(dsn, min_connections=10, max_connections=10))
    try:
        sid = store.start_session(1)
        end_connections(server, how)
        for i in range(10):  # one after another: each may meet a connection the server ended
            store.log_command(sid, f"seq{i}", {"i": i}, i, 1.0)
        end_connections(server, how)

        async def together():
            await asyncio.gather(*(store.log_command_async(sid, f"par{i}", {"i": i}, i, 1.0) for i in range(10)))

        asyncio.run(together())
        names = sorted(c.command for c in store.get_commands(sid))
        assert names == sorted([f"seq{i}" for i in range(10)] + [f"par{i}" for i in range(10)])  # once each
    finally:
        store.close()


def hold_lock(server, dsn):
    """A psql session holding an exclusive lock on the store's sessions table."""
    return server.hold_lock(f"{schema_of(dsn)}.sessions", 60)


def test_a_statement_whose_connection_dies_under_it_is_not_run_again(server, dsn):
    store = connect(PostgresLogger(dsn, min_connections=1, max_connections=2))
    holder = hold_lock(server, dsn)
    try:
        failure = []

        def insert():
            try:
                store.start_session(1)
            except Exception as e:  # noqa: BLE001
                failure.append(e)

        t = threading.Thread(target=insert)
        t.start()
        waiting = "SELECT pid FROM pg_stat_activity WHERE state = 'active' AND query LIKE 'INSERT%sessions%'"
        wait_until(lambda: server.psql(waiting), what="insert waiting on the lock")
        [[pid]] = server.psql(waiting)
        server.psql(f"SELECT pg_terminate_backend({pid})")
        t.join(10)
        assert not t.is_alive()
        assert len(failure) == 1 and isinstance(failure[0], OperationalError)
    finally:
        holder.kill()
        holder.wait()
    try:
        sid = store.start_session(2)  # the next call succeeds
        assert [s.session_id for s in store.list_sessions()] == [sid]  # the killed insert was not retried
        time.sleep(0.3)
        assert count(server, dsn, "sessions") == 1
    finally:
        store.close()


# --- writes scheduled from a running loop ---------------------------------------------------

LOOP_WRITES = textwrap.dedent("""
    import asyncio, datetime as dt, sys
    from tarvik.core.models import FlightData, Orientation, Vector3
    from tarvik.logging import PostgresLogger
    store = PostgresLogger(sys.argv[1])
    asyncio.run(store.connect())
    sid = store.start_session(1)
    t0 = dt.datetime(2024, 5, 6, 7, 8, 9)
    v = Vector3(x=0.0, y=0.0, z=0.0)
    rows = [FlightData(position=Vector3(x=i, y=0.0, z=0.0), velocity=v, acceleration=v,
                       orientation=Orientation(yaw=0.0, pitch=0.0, roll=0.0), altitude_tof=1.0, battery_percent=50,
                       timestamp=t0 + dt.timedelta(milliseconds=i)) for i in range(5000)]
    reported = []

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: reported.append(ctx))
        for i in range(50):
            store.log_command(sid, "c%d" % i, {"i": i}, i, 1.0)
        store.log_telemetry_batch(sid, rows)
        store.end_session(sid)
        # main returns at once: asyncio.run ends its loop with the writes not yet done

    asyncio.run(main())
    if sys.argv[2] == "close":
        store.close()
    print("done", sid, len(reported), flush=True)
""")


@pytest.mark.parametrize("ending", ["close", "exit"])
def test_writes_scheduled_from_a_running_loop_are_done(server, dsn, ending):
    out = subprocess.run([sys.executable, "-c", LOOP_WRITES, dsn, ending], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    word, sid, reported = out.stdout.split()
    assert (word, reported) == ("done", "0")
    assert count(server, dsn, "commands") == 50
    assert count(server, dsn, "telemetry") == 5000
    assert server.psql(f"SELECT end_time IS NOT NULL FROM {schema_of(dsn)}.sessions")[0][0] == "t"
    assert "given up" not in out.stderr


def test_close_scheduled_after_operations_runs_after_them(server, dsn):
    store = connect(PostgresLogger(dsn, min_connections=1, max_connections=1))
    sid = store.start_session(3)

    async def main():
        read = store.get_session(sid)       # a task that has not started
        listed = store.list_sessions()
        for i in range(20):
            store.log_command(sid, f"c{i}", {}, i, 1.0)
        assert store.close() is None        # scheduled after all of them
        return (await read).drone_id, len(await listed)

    assert asyncio.run(main()) == (3, 1)
    assert store._pool is None
    assert count(server, dsn, "commands") == 20


def test_a_close_the_loop_never_ran_still_closes_after_the_writes(server, dsn):
    store = connect(PostgresLogger(dsn, min_connections=1, max_connections=1))
    sid = store.start_session(3)
    reported = []

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: reported.append(ctx))
        for i in range(200):
            store.log_command(sid, f"c{i}", {}, i, 1.0)
        store.close()  # main returns before the loop runs it: asyncio.run cancels the task

    asyncio.run(main())
    assert store._pool is None  # nothing else holds the pool now
    wait_until(lambda: count(server, dsn, "commands") == 200, what="writes done")
    wait_until(lambda: pool_threads() == 0, what="pool ended")
    assert reported == []


def test_a_write_the_loop_cancels_is_reported(dsn):
    class SlowStore(PostgresLogger):
        async def log_command_async(self, *args):  # a coroutine of Python's own: stays a task
            await asyncio.sleep(5)

    store = connect(SlowStore(dsn))
    reported = []
    try:
        async def main():
            asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: reported.append(ctx))
            store.log_command("s", "takeoff", {}, 0, 1.0)
            await asyncio.sleep(0)

        asyncio.run(main())
    finally:
        store.close()
    [ctx] = reported
    assert ctx["message"] == "PostgresLogger.log_command failed"
    assert isinstance(ctx["exception"], asyncio.CancelledError)
    assert "cancelled before it was done" in str(ctx["exception"])


def test_a_write_that_fails_after_the_loop_ended_is_reported(server, dsn):
    store = connect(PostgresLogger(dsn))
    reported = []
    holder = hold_lock(server, dsn)
    try:
        async def main():
            asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: reported.append(ctx))
            store.end_session("s")  # UPDATE sessions: waits for the lock

        asyncio.run(main())
        assert reported == []
        waiting = "SELECT pid FROM pg_stat_activity WHERE state = 'active' AND query LIKE 'UPDATE%sessions%'"
        wait_until(lambda: server.psql(waiting), what="update waiting on the lock")
        server.psql(f"SELECT pg_terminate_backend({server.psql(waiting)[0][0]})")
        wait_until(lambda: reported, what="failure reported")
    finally:
        holder.kill()
        holder.wait()
        store.close()
    [ctx] = reported
    assert ctx["message"] == "PostgresLogger.end_session failed" and isinstance(ctx["exception"], OperationalError)


def test_a_statement_cancelled_on_a_paused_server_frees_its_connection(server, dsn):
    store = connect(PostgresLogger(dsn, min_connections=1, max_connections=1))
    try:
        with contextlib.ExitStack() as resume:
            resume.enter_context(server.paused())

            async def main():
                task = asyncio.ensure_future(store.start_session_async(1))
                await asyncio.sleep(0.3)
                task.cancel()
                t0 = time.monotonic()
                # The insert was sent: a server that answers neither it nor the cancel may still
                # run it when it wakes, and the caller is told so rather than "cancelled".
                with pytest.raises(OperationalError, match="whether it was done is not known") as caught:
                    await task
                # One code for every "not known", apart from a failure that wrote nothing (08006).
                assert caught.value.sqlstate == "08007"
                return time.monotonic() - t0

            assert asyncio.run(main()) < 10  # the cancel request and the wait for its answer are bounded
            t0 = time.monotonic()
            store.close()
            assert time.monotonic() - t0 < 10
    finally:
        store.close()
    assert store._pool is None


EARLY_STOPPED_CALLS = {
    "command": lambda store, sid: store.log_command_async(sid, "c", {}, 0, 1.0),  # cancelled, answer awaited
    "one-piece batch": lambda store, sid: store.log_telemetry_batch_async(sid, five_thousand_rows()),  # dropped
}


@pytest.mark.parametrize("call", list(EARLY_STOPPED_CALLS))
def test_a_write_stopped_before_its_backend_read_it_is_still_cancelled(server, dsn, call):
    """The store's backend is frozen before it reads a write that will wait on a lock, so the
    cancel the stop sends reaches it while it still waits for a statement, where the server drops
    it. The cancel is asked again while the statement runs: the caller gets its own time-out, no
    backend of the store is left waiting on the lock, and nothing is written (never "not known"
    after the grace)."""
    app = f"early{next(_schemas)}"
    store = connect(PostgresLogger(f"{dsn} application_name={app}", min_connections=1, max_connections=1))
    schema = schema_of(dsn)
    locker = subprocess.Popen(["psql", "-X", "-q", "-h", server.dir, "-U", "tarvik", "-d", "postgres"],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
    try:
        sid = store.start_session(1)
        locker.stdin.write(f"BEGIN; LOCK TABLE {schema}.commands, {schema}.telemetry IN ACCESS EXCLUSIVE MODE;\n")
        locker.stdin.flush()
        wait_until(lambda: server.psql("SELECT count(*) FROM pg_locks WHERE mode = 'AccessExclusiveLock' AND granted "
                                       "AND relation IS NOT NULL")[0][0] == "2", what="locks taken")
        [[pid]] = server.psql(f"SELECT pid FROM pg_stat_activity WHERE application_name = '{app}'")

        async def main():
            os.kill(int(pid), signal.SIGSTOP)
            try:
                write = asyncio.ensure_future(asyncio.wait_for(EARLY_STOPPED_CALLS[call](store, sid), 0.3))
                await asyncio.sleep(1.0)  # stopped, and its cancel held for the frozen backend
                assert call != "command" or not write.done()  # its answer is awaited
            finally:
                os.kill(int(pid), signal.SIGCONT)
            with pytest.raises(TimeoutError):
                await write

        asyncio.run(main())
        wait_until(lambda: not server.psql(f"SELECT pid FROM pg_stat_activity WHERE application_name = '{app}' "
                                           "AND wait_event_type = 'Lock'"), what="no backend waiting on the lock")
    finally:
        locker.stdin.write("ROLLBACK;\n")
        locker.stdin.close()
        locker.wait(10)
    try:
        assert store.get_commands(sid) == []
        assert count(server, dsn, "telemetry") == 0
    finally:
        store.close()


def test_a_batch_stopped_before_commit_on_a_frozen_backend_ends_at_the_time_out(server, dsn):
    """Several COPY pieces in one transaction, the backend frozen inside the first: nothing can have
    been committed, so the caller's own time-out ends the call and no row stays."""
    import datetime as dt

    from sessionstore import snapshot

    store = connect(PostgresLogger(dsn, min_connections=1, max_connections=1))
    schema = schema_of(dsn)
    rows = [snapshot(dt.datetime(2024, 5, 6) + dt.timedelta(milliseconds=i)) for i in range(25_000)]
    locker = subprocess.Popen(["psql", "-X", "-q", "-h", server.dir, "-U", "tarvik", "-d", "postgres"],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
    frozen = []
    try:
        sid = store.start_session(1)
        # The first piece waits for a lock, and its backend is then frozen there.
        locker.stdin.write(f"BEGIN; LOCK TABLE {schema}.telemetry IN ACCESS EXCLUSIVE MODE;\n")
        locker.stdin.flush()
        wait_until(lambda: server.psql("SELECT count(*) FROM pg_locks WHERE mode = 'AccessExclusiveLock' AND granted "
                                       "AND relation IS NOT NULL")[0][0] != "0", what="lock taken")
        copying = ("SELECT pid FROM pg_stat_activity WHERE query LIKE 'COPY%telemetry%' AND wait_event_type = 'Lock' "
                   "AND pid <> pg_backend_pid()")
        time_out = 6.0  # room for the first piece to reach the server on a loaded machine

        async def main():
            t0 = time.monotonic()
            call = asyncio.ensure_future(asyncio.wait_for(store.log_telemetry_batch_async(sid, rows), time_out))
            while not (found := await asyncio.to_thread(server.psql, copying)):
                assert not call.done() and time.monotonic() - t0 < time_out - 0.5, "first piece not seen waiting"
            pid = int(found[0][0])
            os.kill(pid, signal.SIGSTOP)
            frozen.append(pid)
            assert time.monotonic() - t0 < time_out - 0.2  # frozen before the time-out
            with pytest.raises(TimeoutError):
                await call
            return time.monotonic() - t0

        took = asyncio.run(main())
        assert took < time_out + 0.5, f"the stopped batch ended {took - time_out:.2f} s after its time-out"
    finally:
        for pid in frozen:
            os.kill(pid, signal.SIGCONT)
        locker.stdin.write("ROLLBACK;\n")
        locker.stdin.close()
        locker.wait(10)
    try:
        wait_until(lambda: not server.psql(f"SELECT pid FROM pg_stat_activity WHERE pid = {frozen[0]}"),
                   what="the dropped connection's backend ended")
        assert count(server, dsn, "telemetry") == 0
        assert store.get_session(sid) is not None  # the pool serves on
    finally:
        store.close()


# --- stopped before anything of it could be done ----------------------------------------------
# A COPY of one piece whose start the server has not answered, and a read: nothing of either can
# have been done, so the caller's own stop ends the call at its own time, never "not known".

def five_thousand_rows():
    import datetime as dt

    from sessionstore import snapshot

    return [snapshot(dt.datetime(2024, 5, 6) + dt.timedelta(milliseconds=i)) for i in range(5_000)]


UNANSWERED_CALLS = {
    "one-piece batch": lambda store, sid, rows: store.log_telemetry_batch_async(sid, rows),
    "telemetry read": lambda store, sid, rows: store.get_telemetry_async(sid),
    "session read": lambda store, sid, rows: store.get_session_async(sid),
    "commands read": lambda store, sid, rows: store.get_commands_async(sid),
}


@contextlib.contextmanager
def silenced(server, app, what):
    """The store's one backend (application_name `app`) frozen, or the whole server paused;
    yields the backend's pid."""
    [[pid]] = server.psql(f"SELECT pid FROM pg_stat_activity WHERE application_name = '{app}'")
    pid = int(pid)
    if what == "server":
        with server.paused():
            yield pid
        return
    os.kill(pid, signal.SIGSTOP)
    try:
        yield pid
    finally:
        os.kill(pid, signal.SIGCONT)


@pytest.mark.parametrize("what", ["backend", "server"], ids=["frozen backend", "paused server"])
@pytest.mark.parametrize("call", list(UNANSWERED_CALLS))
def test_a_call_stopped_before_anything_was_done_ends_at_the_time_out(server, dsn, call, what):
    app = f"unanswered{next(_schemas)}"
    store = connect(PostgresLogger(f"{dsn} application_name={app}", min_connections=1, max_connections=1))
    rows = five_thousand_rows()
    time_out = 1.0
    try:
        sid = store.start_session(1)
        store.log_command(sid, "kept", {}, 0, 1.0)

        async def main():
            t0 = time.monotonic()
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(UNANSWERED_CALLS[call](store, sid, rows), time_out)
            return time.monotonic() - t0

        with silenced(server, app, what) as pid:
            took = asyncio.run(main())
        # Not the 5 s given to a server that may have committed (the margin is for a loaded machine).
        assert took < time_out + 1.5, f"ended {took - time_out:.2f} s after its time-out"
        # Once it runs again, the dropped connection's backend reads what was sent and its end,
        # and ends with nothing written.
        wait_until(lambda: not server.psql(f"SELECT pid FROM pg_stat_activity WHERE pid = {pid}"),
                   what="the dropped connection's backend ended")
        assert count(server, dsn, "telemetry") == 0
        assert [c.command for c in store.get_commands(sid)] == ["kept"]  # the pool serves on
    finally:
        store.close()


CTRL_C_UNANSWERED = textwrap.dedent("""
    import asyncio, datetime as dt, signal, sys, threading, time
    sys.path.insert(0, sys.argv[2])
    from sessionstore import snapshot
    from tarvik.logging import PostgresLogger
    store = PostgresLogger(sys.argv[1], min_connections=1, max_connections=1)
    asyncio.run(store.connect())
    sid = store.start_session(1)
    rows = [snapshot(dt.datetime(2024, 5, 6) + dt.timedelta(milliseconds=i)) for i in range(5_000)]
    call = {"batch": lambda: store.log_telemetry_batch(sid, rows), "read": lambda: store.get_telemetry(sid)}
    print("ready", flush=True)
    sys.stdin.readline()  # the backend is frozen now
    timer = threading.Timer(1.0, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
    t0 = time.monotonic()
    timer.start()
    try:
        call[sys.argv[3]]()
    except KeyboardInterrupt:
        print("interrupted %.2f" % (time.monotonic() - t0), flush=True)
    timer.join()
""")


@pytest.mark.parametrize("call", ["batch", "read"])
def test_ctrl_c_before_anything_was_done_is_a_keyboard_interrupt(server, dsn, call):
    app = f"interrupted{next(_schemas)}"
    proc = subprocess.Popen(python_c(CTRL_C_UNANSWERED, f"{dsn} application_name={app}", HERE, call),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        with silenced(server, app, "backend") as pid:
            proc.stdin.write("go\n")
            proc.stdin.flush()
            out, err = proc.communicate(timeout=20)
        assert proc.returncode == 0, err
        word, seconds = out.split()
        assert word == "interrupted" and float(seconds) < 1.0 + 1.5, err  # SIGINT 1 s after the call began
    finally:
        proc.kill()
        proc.wait()
    wait_until(lambda: not server.psql(f"SELECT pid FROM pg_stat_activity WHERE pid = {pid}"),
               what="the dropped connection's backend ended")
    assert count(server, dsn, "telemetry") == 0


TWICE_INTERRUPTED = textwrap.dedent("""
    import asyncio, sys, time
    from tarvik.logging import PostgresLogger
    store = PostgresLogger(sys.argv[1], min_connections=1, max_connections=1)
    asyncio.run(store.connect())
    print("ready", flush=True)
    sys.stdin.readline()  # the server is paused now
    t0 = time.monotonic()
    try:
        store.start_session(1)
    except KeyboardInterrupt:
        print("interrupted %.2f" % (time.monotonic() - t0), flush=True)
""")


def test_a_second_ctrl_c_stops_waiting_for_a_paused_servers_answer(server, dsn):
    """The first Ctrl-C cancels and waits for the outcome (bounded); a second one leaves at once."""
    proc = subprocess.Popen(python_c(TWICE_INTERRUPTED, dsn), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        with server.paused():
            proc.stdin.write("go\n")
            proc.stdin.flush()
            time.sleep(0.5)
            os.kill(proc.pid, signal.SIGINT)
            time.sleep(0.5)
            assert proc.poll() is None  # waiting for the server's answer to the cancel
            os.kill(proc.pid, signal.SIGINT)
            line = proc.stdout.readline().split()
        assert line[0] == "interrupted" and float(line[1]) < 2.5
        proc.communicate(timeout=20)
    finally:
        proc.kill()
        proc.wait()


# --- a server that accepts and never answers ------------------------------------------------

class SilentServer:
    """Accepts TCP connections on loopback and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def dsn(self):
        return f"host=127.0.0.1 port={self.port} dbname=x user=x"

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accept: closing alone does not
        except OSError:
            pass
        self.sock.close()
        for c in self.accepted:
            c.close()
        self.thread.join(5)


@pytest.fixture
def silent():
    s = SilentServer()
    yield s
    s.close()


def test_connect_under_wait_for_times_out_and_closes_the_new_pool(silent):
    store = PostgresLogger(silent.dsn())

    async def main():
        t0 = time.monotonic()
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(store.connect(), 1.0)
        return time.monotonic() - t0

    assert asyncio.run(main()) < 3.0
    assert store._pool is None
    wait_until(lambda: pool_threads() == 0, timeout=5, what="pool workers ended")


CTRL_C_CONNECT = textwrap.dedent("""
    import asyncio, sys, time
    from tarvik.logging import PostgresLogger
    store = PostgresLogger(sys.argv[1])
    print("connecting", flush=True)
    t0 = time.monotonic()
    try:
        asyncio.run(store.connect())
    except KeyboardInterrupt:
        print("interrupted %.2f %s" % (time.monotonic() - t0, store._pool), flush=True)
""")


def test_first_ctrl_c_ends_connect_under_asyncio_run(silent):
    proc = subprocess.Popen(python_c(CTRL_C_CONNECT, silent.dsn()), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "connecting"
        wait_until(lambda: silent.accepted, what="connection accepted")
        os.kill(proc.pid, signal.SIGINT)  # once
        out, err = proc.communicate(timeout=10)
        word, seconds, pool = out.split()
        assert word == "interrupted" and pool == "None", err
        assert proc.returncode == 0
    finally:
        proc.kill()
        proc.wait()


# --- exit with work in flight -----------------------------------------------------------------

EXIT_IN_FLIGHT = textwrap.dedent("""
    import asyncio, sys, threading, time
    from tarvik.logging import PostgresLogger
    dsn, how = sys.argv[1], sys.argv[2]
    store = PostgresLogger(dsn, min_connections=1, max_connections=3)
    asyncio.run(store.connect())
    sid = store.start_session(1)
    print("ready", flush=True)
    sys.stdin.readline()  # the server stops answering now
    if how == "daemon":
        threading.Thread(target=store.log_command, args=(sid, "takeoff", {}, 0, 1.0), daemon=True).start()
    else:
        async def main():
            store.log_command(sid, "takeoff", {}, 0, 1.0)
            store.log_command(sid, "land", {}, 0, 1.0)  # a second connection is opened for it

        asyncio.run(main())
    time.sleep(0.3)
    print("ending", flush=True)
""")


def run_exit_case(dsn, how, stop_server):
    proc = subprocess.Popen([sys.executable, "-c", EXIT_IN_FLIGHT, dsn, how], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        stop_server()
        proc.stdin.write("go\n")
        proc.stdin.flush()
        assert proc.stdout.readline().strip() == "ending"
        t0 = time.monotonic()
        out, err = proc.communicate(timeout=20)
        return proc.returncode, time.monotonic() - t0, err
    finally:
        proc.kill()
        proc.wait()


# A daemon thread blocked in a twin, and a loop's write in flight.
EXIT_CASES = ["daemon", "loop"]


@pytest.mark.parametrize("how", EXIT_CASES)
def test_exit_gives_up_on_a_paused_server(server, dsn, how):
    connect(PostgresLogger(dsn)).close()  # the tables exist
    with contextlib.ExitStack() as resume:  # SIGCONT whatever happens
        code, seconds, err = run_exit_case(dsn, how, lambda: resume.enter_context(server.paused()))
    assert code == 0, err
    assert seconds < 6.0  # the grace and the bounded cancel, far below any server or OS time-out
    assert "given up at exit (log_command" in err  # what was given up, and why
    assert "the server sent and took nothing for 1 s, and did not answer the cancel" in err


@pytest.mark.parametrize("how", EXIT_CASES)
def test_exit_never_waits_for_a_dead_host(server, dsn, how):
    connect(PostgresLogger(dsn)).close()
    relay = Relay(os.path.join(server.dir, ".s.PGSQL.5432"))
    try:
        tcp_dsn = f"host=127.0.0.1 port={relay.port} dbname=postgres user=tarvik options=-csearch_path={schema_of(dsn)}"
        code, seconds, err = run_exit_case(tcp_dsn, how, relay.dead)
    finally:
        relay.close()
    assert code == 0, err
    assert seconds < 6.0  # the grace and the bounded cancel, far below any server or OS time-out
    assert "given up at exit" in err
