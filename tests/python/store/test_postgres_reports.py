"""The PostgreSQL store's reports and endings: failures of writes handed over from a loop reach the
program's handlers on the loop or on the report thread (never on a pool worker, whose calls
would wait for themselves), the store's exit line goes through the line writer, a
multiprocessing child's store ends before os._exit, and a NUL in a connection string or a SQLite
path is refused. The server is a cluster of this module's own (the exit test pauses it)."""

import asyncio
import contextlib
import itertools
import logging
import os
import re
import select
import signal
import subprocess
import sys
import threading
import time

import pytest

import pgcluster
from child_python import BUFFERED, HERE, python_c, started_with_stderr
from pgcluster import wait_until
from sessionstore import connect
from tarvik.logging import PostgresLogger, SQLiteLogger

pytestmark = pytest.mark.timeout(120)

server = pgcluster.module_server()

schema = pgcluster.schema_fixture("r")
_names = itertools.count(1)


def count_rows(server, schema, table):
    return int(server.psql(f"SELECT count(*) FROM {schema}.{table}")[0][0])


def thread_name():
    """The OS name of the calling thread (a library thread is no Python thread of its own)."""
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
        return f.read().strip()


class Locker:
    """A psql session of its own holding a table's lock until unlock()."""

    def __init__(self, server, table):
        self.proc = subprocess.Popen(["psql", "-X", "-q", "-h", server.dir, "-U", pgcluster.SUPERUSER, "-d", "postgres"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        self.send(f"BEGIN; LOCK TABLE {table} IN ACCESS EXCLUSIVE MODE;\n\\echo locked")
        ready, _, _ = select.select([self.proc.stdout], [], [], 10.0)
        assert ready and self.proc.stdout.readline().strip() == "locked"

    def send(self, sql):
        self.proc.stdin.write(sql + "\n")
        self.proc.stdin.flush()

    def unlock(self):
        self.send("ROLLBACK;")

    def close(self):
        with contextlib.suppress(OSError):
            self.unlock()
            self.proc.stdin.close()
        self.proc.wait(10)


def waiting_on_lock(server, app, n):
    """Whether `n` backends of `app` wait for a lock (the writes handed over reached the server)."""
    rows = server.psql(f"SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                       f"AND application_name = '{app}'")
    return int(rows[0][0]) >= n


# --- 1. a failure's report runs the program's code off the pool's workers -----------------------

def exception_handler_kind(store, calls):
    """The loop's own exception handler calls the store."""
    def handler(loop, context):
        calls.append((thread_name(), store.start_session(7)))

    @contextlib.contextmanager
    def installed():
        yield lambda loop: loop.set_exception_handler(handler)

    return installed()


def logging_handler_kind(store, calls):
    """No handler on the loop; the program's logging.Handler on asyncio's logger calls the store
    (run by asyncio's own handler only on the loop's thread)."""
    class Handler(logging.Handler):
        def emit(self, record):
            if "PostgresLogger" in record.getMessage():
                calls.append((thread_name(), store.start_session(7)))

    @contextlib.contextmanager
    def installed():
        logger = logging.getLogger("asyncio")
        h = Handler()
        logger.addHandler(h)
        try:
            yield lambda loop: None
        finally:
            logger.removeHandler(h)

    return installed()


# The kind of handler, and whether the report thread runs it.
HANDLERS = {"exception handler": (exception_handler_kind, True), "logging handler": (logging_handler_kind, False)}


@pytest.mark.parametrize("kind", list(HANDLERS))
@pytest.mark.parametrize("sizes", [(1, 1), (1, 4), (2, 10)], ids=lambda s: f"min{s[0]}-max{s[1]}")
def test_handlers_of_failures_after_the_loop_ended_call_the_store(server, schema, sizes, kind, capfd):
    """As many handed-over writes as the pool's maximum fail after their loop has ended, all at
    once: each report runs the program's exception handler off the pool's workers, and each call
    the handler makes on the store is served, as is every later call. With no handler on the
    loop each failure is a library line instead: asyncio's own handler is never run off the loop
    (logging there may block on a stream nobody reads, holding a lock the program's end needs)."""
    low, high = sizes
    make_handler, runs = HANDLERS[kind]
    store = connect(PostgresLogger(f"{server.dsn(search_path=schema)} application_name={schema}",
                                   min_connections=low, max_connections=high))
    calls = []
    locker = Locker(server, f"{schema}.commands")  # the writes wait, and fail once let go
    try:
        with make_handler(store, calls) as install:
            async def hand_over():
                install(asyncio.get_running_loop())
                for i in range(high):
                    store.log_command("no-such-session", f"x{i}", {}, 0, 1.0)  # refused: no such session

            asyncio.run(hand_over())
            wait_until(lambda: waiting_on_lock(server, schema, high), what="the writes wait for the lock")
            locker.unlock()
            if runs:
                wait_until(lambda: len(calls) == high, timeout=20, what=f"{high} handler calls served ({len(calls)})")
            else:
                err = []
                wait_until(lambda: err.append(capfd.readouterr().err) or
                           "".join(err).count("PostgresLogger.log_command failed: IntegrityError: ") == high,
                           timeout=20, what=f"{high} library lines")
        if runs:
            assert all(isinstance(sid, str) for _, sid in calls), calls
            assert {name for name, _ in calls} == {"py-report"}, calls  # the loop had gone
        else:
            assert calls == []
        for i in range(3):
            assert isinstance(store.start_session(8), str)
        assert count_rows(server, schema, "sessions") == (high if runs else 0) + 3
    finally:
        locker.close()
        store.close()


def test_a_slow_handler_leaves_the_pool_to_other_calls(server, schema):
    """A handler that takes 5 s runs on the report thread: the worker that ran the failed write
    is free at once, and the main thread's call is served meanwhile."""
    store = connect(PostgresLogger(server.dsn(search_path=schema), min_connections=1, max_connections=4))
    entered, calls = threading.Event(), []

    def handler(loop, context):
        entered.set()
        time.sleep(5.0)
        calls.append(thread_name())

    try:
        async def hand_over():
            asyncio.get_running_loop().set_exception_handler(handler)
            store.log_command("no-such-session", "x", {}, 0, 1.0)

        # The server answers only once the loop has ended (a reply before that would run the
        # handler on the loop's own thread).
        with server.paused():
            asyncio.run(hand_over())
        assert entered.wait(10)
        t0 = time.monotonic()
        store.start_session(1)
        took = time.monotonic() - t0
        assert took < 2.0, f"the call waited {took:.2f} s for the handler"
        assert store._pool.size == 1  # served by the worker that reported, no other needed
        wait_until(lambda: calls == ["py-report"], what="the handler ended")
    finally:
        store.close()


def test_a_failure_reaches_a_running_loop_on_its_own_thread(server, schema):
    """The healthy path: while its loop runs, a failure is handed to that loop and its handler
    runs on the loop's thread."""
    store = connect(PostgresLogger(server.dsn(search_path=schema), min_connections=1, max_connections=2))
    seen = []
    try:
        async def main():
            loop = asyncio.get_running_loop()
            got = asyncio.Event()

            def handler(loop, context):
                seen.append((thread_name(), threading.get_ident(), type(context["exception"]).__name__))
                got.set()

            loop.set_exception_handler(handler)
            store.log_command("no-such-session", "x", {}, 0, 1.0)
            await asyncio.wait_for(got.wait(), 10)
            return threading.get_ident()

        loop_thread = asyncio.run(main())
        assert seen == [(thread_name(), loop_thread, "IntegrityError")], seen
    finally:
        store.close()


def test_a_failure_scheduled_on_a_loop_that_closes_unrun_is_still_reported(server, schema):
    """A failure handed to a running loop that stops and closes before running it is reported
    on the report thread as the loop lets go of it."""
    store = connect(PostgresLogger(server.dsn(search_path=schema), min_connections=1, max_connections=2))
    seen, reported = [], threading.Event()

    def handler(loop, context):
        seen.append((thread_name(), context["message"]))
        reported.set()

    try:
        loop = asyncio.new_event_loop()
        loop.set_exception_handler(handler)

        def hand_over_and_stop():
            store.log_command("no-such-session", "x", {}, 0, 1.0)
            loop.stop()  # the loop ends after this pass: what is scheduled meanwhile never runs
            time.sleep(1.0)  # the failure comes and is scheduled on the still running loop

        loop.call_soon(hand_over_and_stop)
        loop.run_forever()
        assert not seen  # not run by the loop
        loop.close()
        assert reported.wait(10)
        assert seen == [("py-report", "PostgresLogger.log_command failed")], seen
    finally:
        store.close()


SLOW_REPORTS = """
import asyncio, os, sys, threading, time
sys.path.insert(0, sys.argv[3])
from tarvik.logging import PostgresLogger
from sessionstore import connect
store = connect(PostgresLogger(sys.argv[1], min_connections=2, max_connections=10))
pause = float(sys.argv[2])

def handler(loop, context):  # a program posting its errors somewhere slow
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
        on_report_thread = f.read().strip() == "py-report"
    os.write(1, b"reported\\n")
    if on_report_thread:
        if pause < 0:
            threading.Event().wait()  # never returns
        time.sleep(pause)

async def hand_over():
    asyncio.get_running_loop().set_exception_handler(handler)
    for i in range(10):
        store.log_command("no-such-session", f"x{i}", {}, 0, 1.0)  # refused by the server

asyncio.run(hand_over())
"""


@pytest.mark.parametrize("pause, all_reported", [(0.3, True), (0.8, False), (-1, False)],
                         ids=["slow handler", "slower than the exit bound", "handler never returns"])
def test_failures_queued_behind_a_slow_handler_at_exit_are_reported_or_counted(server, schema, pause, all_reported):
    """At exit the reports still queued are run while they keep finishing, within a bound that
    a handler never returning cannot stretch; those left are counted in one line."""
    t0 = time.monotonic()
    r = subprocess.run(python_c(SLOW_REPORTS, server.dsn(search_path=schema), pause, HERE), capture_output=True,
                       text=True, timeout=60)
    took = time.monotonic() - t0
    reported = r.stdout.count("reported")
    assert r.returncode == 0, r.stderr
    lines = [line for line in r.stderr.splitlines() if "failure report(s) given up at exit" in line]
    if all_reported:
        assert reported == 10 and not lines, (reported, r.stderr)
    else:  # failures that came back while the loop ran were reported there: none left then
        assert len(lines) <= 1, r.stderr
        given_up = int(lines[0].split("PostgresLogger: ", 1)[1].split()[0]) if lines else 0
        assert reported + given_up == 10, (reported, r.stderr)
    assert took < 15.0, f"the program took {took:.1f} s to end"


# --- 2. the exit's line never waits on a stream nobody reads -------------------------------------

GIVEN_UP = """
import asyncio, sys
sys.path.insert(0, sys.argv[2])
from tarvik.logging import PostgresLogger
from sessionstore import connect
from child_python import say
store = connect(PostgresLogger(sys.argv[1], min_connections=1, max_connections=1))
sid = store.start_session(1)
say("ready")
sys.stdin.readline()  # the server is paused now

async def main():
    store.log_command(sid, "lost", {}, 0, 1.0)  # handed over; the server never answers

asyncio.run(main())
"""


@pytest.mark.parametrize("stderr", ["a pipe nobody reads", "a pipe read"])
def test_the_exit_line_of_work_given_up_never_waits_on_stderr(server, schema, stderr):
    nobody_reads = stderr == "a pipe nobody reads"
    with started_with_stderr(python_c(GIVEN_UP, server.dsn(search_path=schema), HERE), nobody_reads,
                             stdin=subprocess.PIPE, env=BUFFERED) as proc:
        assert proc.stdout.readline().strip() == "ready"
        with server.paused():
            t0 = time.monotonic()
            proc.stdin.write("go\n")
            proc.stdin.flush()
            ended = None
            while time.monotonic() - t0 < 15:
                if proc.poll() is not None:
                    ended = time.monotonic() - t0
                    break
                time.sleep(0.05)
        err = "" if nobody_reads else proc.stderr.read()
        assert ended is not None and ended < 8.0, f"the program took {ended} s to end"
        assert proc.returncode == 0, err
        if not nobody_reads:
            assert "PostgresLogger: 1 operation(s) given up at exit (log_command)" in err, err


# --- 3. a multiprocessing child's store ends before os._exit -------------------------------------

CHILDREN = r"""
import asyncio, multiprocessing, subprocess, sys, time

def job(dsn, lock, hold):
    from tarvik.logging import PostgresLogger
    store = PostgresLogger(dsn, min_connections=1, max_connections=5)
    asyncio.run(store.connect())
    sid = store.start_session(1)
    # Another session holds the table until told, then `hold` s more: the writes handed over wait
    # for it (told by its input, so a slow start never lets the lock go before the writes).
    holder = subprocess.Popen(["psql", "-X", "-q", "-h", lock[0], "-U", lock[1], "-d", "postgres"],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
    holder.stdin.write(f"BEGIN;\nLOCK TABLE {lock[2]} IN ACCESS EXCLUSIVE MODE;\n")
    holder.stdin.flush()
    while subprocess.run(["psql", "-X", "-A", "-t", "-h", lock[0], "-U", lock[1], "-d", "postgres", "-c",
                          f"SELECT count(*) FROM pg_locks WHERE relation = '{lock[2]}'::regclass AND granted"],
                         capture_output=True, text=True).stdout.strip() == "0":
        time.sleep(0.02)

    async def main():
        for i in range(5):
            store.log_command(sid, f"c{i}", {"i": i}, i, 1.0)  # handed over, returns at once

    asyncio.run(main())
    holder.stdin.write(f"SELECT pg_sleep({hold});\nCOMMIT;\n")
    holder.stdin.close()
    if len(sys.argv) > 5:  # then the server freezes: postmaster first, then its children
        import os, signal
        while subprocess.run(["psql", "-X", "-A", "-t", "-h", lock[0], "-U", lock[1], "-d", "postgres", "-c",
                              "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                              f"AND application_name = '{lock[3]}'"],
                             capture_output=True, text=True).stdout.strip() != "5":
            time.sleep(0.02)
        main_pid = int(sys.argv[5])
        os.kill(main_pid, signal.SIGSTOP)
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if entry.isdigit() and int(f.read().rsplit(")", 1)[1].split()[1]) == main_pid:
                        os.kill(int(entry), signal.SIGSTOP)
            except OSError:
                pass

if __name__ == "__main__":
    ctx = multiprocessing.get_context(sys.argv[1])
    p = ctx.Process(target=job, args=(sys.argv[2], sys.argv[3].split(","), float(sys.argv[4])))
    t0 = time.monotonic()
    p.start()
    p.join(60)
    print("exitcode", p.exitcode, "%.2f" % (time.monotonic() - t0), flush=True)
"""


def run_children(tmp_path, server, schema, method, hold, *freeze):
    script = tmp_path / "children.py"
    script.write_text(CHILDREN)
    lock = ",".join([server.dir, pgcluster.SUPERUSER, f"{schema}.commands", schema])
    dsn = f"{server.dsn(search_path=schema)} application_name={schema}"
    return subprocess.run([sys.executable, str(script), method, dsn, lock, str(hold),
                           *map(str, freeze)], cwd=HERE, capture_output=True, text=True, timeout=90, env=BUFFERED)


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
def test_writes_handed_over_in_a_child_land_before_it_ends(server, schema, tmp_path, method):
    """The child leaves right after handing over five writes that wait 0.5 s for a lock: they
    land before it ends ('fork', 'forkserver': os._exit after multiprocessing's finalizers)."""
    p = run_children(tmp_path, server, schema, method, 0.5)
    assert p.returncode == 0 and "exitcode 0" in p.stdout, (p.stdout, p.stderr[-3000:])
    assert count_rows(server, schema, "commands") == 5, p.stderr[-3000:]


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_writes_a_child_cannot_finish_are_reported_within_the_bound(server, schema, tmp_path, method):
    """A lock held for 8 s: the child's ending cancels the writes once nothing moves (1 s), and
    says each one failed, well before the lock goes: in its own report once the server has
    answered the cancel, or named in the one line of those it did not answer within 1 s (a server
    on a busy machine may take longer)."""
    p = run_children(tmp_path, server, schema, method, 8)
    assert p.returncode == 0 and "exitcode 0" in p.stdout, (p.stdout, p.stderr[-3000:])
    took = float(p.stdout.split()[-1])
    assert took < 12, p.stdout
    reported = p.stderr.count("PostgresLogger.log_command failed: OperationalError: the store was closed at exit")
    given_up = re.findall(r"given up at exit \(([^)]*)\): .*, and did not answer the cancel$", p.stderr, re.M)
    named = sum(names.split(", ").count("log_command") for names in given_up)
    assert len(given_up) <= 1 and reported + named == 5, p.stderr[-3000:]
    assert p.stderr.count("PostgresLogger.log_command failed") == reported, p.stderr[-3000:]
    assert count_rows(server, schema, "commands") == 0


@pytest.mark.parametrize("method", ["fork", "forkserver"])
def test_writes_a_child_gives_up_on_a_frozen_server_are_counted_in_a_line(server, schema, tmp_path, method):
    """The server freezes (postmaster and backends) while the five writes wait for a lock: the
    child's ending cancels, is not answered, and says in one line what it gave up."""
    try:
        p = run_children(tmp_path, server, schema, method, 20, server.server_pids()[0])
    finally:
        for pid in server.server_pids():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGCONT)
    assert p.returncode == 0 and "exitcode 0" in p.stdout, (p.stdout, p.stderr[-3000:])
    assert float(p.stdout.split()[-1]) < 12, p.stdout
    assert ("PostgresLogger: 5 operation(s) given up at exit (log_command, log_command, log_command, log_command, "
            "log_command): the server sent and took nothing for 1 s, and did not answer the cancel") in p.stderr, \
        p.stderr[-3000:]


SPAWNED = r"""
import asyncio, atexit, multiprocessing, sys

def job(dsn):
    from tarvik.logging import PostgresLogger
    store = PostgresLogger(dsn, min_connections=1, max_connections=2)
    asyncio.run(store.connect())
    sid = store.start_session(1)
    atexit.register(lambda: store.log_command(sid, "at exit", {}, 0, 1.0))  # the program's clean-up

if __name__ == "__main__":
    p = multiprocessing.get_context("spawn").Process(target=job, args=(sys.argv[1],))
    p.start()
    p.join(60)
    print("exitcode", p.exitcode, flush=True)
"""


def test_a_spawned_childs_own_exit_hooks_still_write(server, schema, tmp_path):
    """A 'spawn' child ends through the interpreter's end: the store stays open for the
    program's own exit hooks, and its exit hook closes it after them."""
    script = tmp_path / "spawned.py"
    script.write_text(SPAWNED)
    p = subprocess.run([sys.executable, str(script), server.dsn(search_path=schema)], cwd=HERE,
                       capture_output=True, text=True, timeout=90, env=BUFFERED)
    assert p.returncode == 0 and "exitcode 0" in p.stdout, (p.stdout, p.stderr[-3000:])
    assert server.psql(f"SELECT command FROM {schema}.commands") == [["at exit"]], p.stderr[-3000:]


# --- 4. a NUL inside a connection string or a path ---------------------------------------------

def backends(server, app):
    return int(server.psql(f"SELECT count(*) FROM pg_stat_activity WHERE application_name = '{app}'")[0][0])


@pytest.mark.parametrize("tail", ["\0 sslmode=require", " password=hunter\0secret2"], ids=["sslmode", "password"])
def test_a_nul_in_the_connection_string_is_refused(server, schema, tail):
    """Everything after the NUL would be dropped (a TLS demand, the rest of a password): the
    store refuses the string, names the argument, opens nothing and shows no part of it. The
    server is reached over TCP (a loopback relay), where libpq would honour sslmode."""
    relay = pgcluster.Relay(os.path.join(server.dir, ".s.PGSQL.5432"))
    app = f"nul{next(_names)}"
    dsn = (f"host=127.0.0.1 port={relay.port} dbname=postgres user={pgcluster.SUPERUSER} "
           f"options=-csearch_path={schema} application_name={app}{tail}")
    try:
        with pytest.raises(ValueError) as e:
            PostgresLogger(dsn)
        assert "dsn" in str(e.value) and "NUL" in str(e.value)
        for piece in ("hunter", "secret2", "sslmode", "127.0.0.1"):
            assert piece not in str(e.value)
        store = PostgresLogger(server.dsn(search_path=schema))
        store.dsn = dsn  # changed after it was made: refused at connect
        with pytest.raises(ValueError) as e:
            asyncio.run(store.connect())
        assert "dsn" in str(e.value) and "hunter" not in str(e.value)
        assert store._pool is None
        assert relay.accepted == 0 and backends(server, app) == 0
        if "sslmode" in tail:
            # The same demand without the NUL is the server's to judge: this one has no TLS.
            with pytest.raises(Exception) as e:
                connect(PostgresLogger(dsn.replace("\0", "")))
            assert "SSL" in str(e.value), e.value
    finally:
        relay.close()


def test_a_nul_in_the_sqlite_path_is_refused(tmp_path):
    with pytest.raises(ValueError) as e:
        SQLiteLogger(tmp_path / "a.db\0-b.db")
    assert "db_path" in str(e.value) and "NUL" in str(e.value)
    with pytest.raises(ValueError):
        SQLiteLogger(str(tmp_path / "a.db") + "\0-b.db")
    assert list(tmp_path.iterdir()) == []
    store = SQLiteLogger(tmp_path / "b.db")  # a later change of the path is refused too
    store.db_path = tmp_path / "c.db\0"
    with pytest.raises(ValueError):
        store.start_session(1)
    assert sorted(p.name for p in tmp_path.iterdir() if not p.name.endswith(("-wal", "-shm"))) == ["b.db"]


@pytest.mark.parametrize("which", ["source", "path"])
def test_a_nul_in_a_report_path_is_refused(tmp_path, which):
    """The flight report's source or output path holding a NUL: refused naming it, nothing
    written (the system would take the name up to the NUL, another file)."""
    from tarvik.report import ReportError, write_report

    store = SQLiteLogger(tmp_path / "f.db")
    sid = store.start_session(1)
    store.log_command(sid, "takeoff", {}, True, 1.0)
    store.end_session(sid)
    source, out = str(tmp_path / "f.db"), str(tmp_path / "p.html")
    if which == "source":
        source += "\0.old"
    else:
        out += "\0.old"
    with pytest.raises(ReportError) as e:
        write_report(source, out)
    assert isinstance(e.value, ValueError) and str(e.value) == f"{which} must not contain a NUL character"
    assert sorted(p.name for p in tmp_path.iterdir() if not p.name.endswith(("-wal", "-shm"))) == ["f.db"]
