"""The PostgreSQL store closing on a server that answers nothing, a cancel the server runs late,
a reopen the server refuses while other connections serve, and a connection string libpq
refuses. The server here is a cluster of this module's own, which the tests pause (SIGSTOP by
pid, SIGCONT in a finally) and whose postmaster they freeze."""

import asyncio
import contextlib
import gc
import itertools
import os
import select
import signal
import subprocess
import threading
import time
import weakref

import pytest

import pgcluster
from child_python import HERE, python_c
from pgcluster import Relay, threads_named, wait_until
from sessionstore import connect
from tarvik.logging import PostgresLogger
from tarvik.logging.errors import InterfaceError, OperationalError

pytestmark = pytest.mark.timeout(120)

server = pgcluster.module_server()

schema = pgcluster.schema_fixture("c")
_names = itertools.count(1)


def store_threads():
    """The store's threads in this process: pool workers (pg-pool) and closers (pg-close)."""
    return threads_named("pg-pool", "pg-close")


def open_fds():
    """This process's descriptors: number and what each is (a socket's or a pipe's inode)."""
    fds = {}
    for name in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):  # the listing's own descriptor, closed by now
            fds[int(name)] = os.readlink(f"/proc/self/fd/{name}")
    return fds


def changed_fds(before):
    """The descriptors opened and those closed since `before`; empty when none."""
    now = open_fds()
    changed = {"opened": {k: v for k, v in now.items() if before.get(k) != v},
               "closed": {k: v for k, v in before.items() if now.get(k) != v}}
    return {k: v for k, v in changed.items() if v}


def backends(server, app):
    return server.psql(f"SELECT pid FROM pg_stat_activity WHERE application_name = '{app}'")


def count_rows(server, schema, table, where="true"):
    return int(server.psql(f"SELECT count(*) FROM {schema}.{table} WHERE {where}")[0][0])


# --- 1. closing is bounded on a server that answers nothing ---------------------------------

# Pool sizes and the reads that time out before the ending: each read past the open connections
# starts a worker that connects for it, and whose call is withdrawn at its time-out.
SIZES = {"min 1 max 2, two reads": (1, 2, 2), "defaults, three reads": (2, 10, 3)}


def stopped_reads(store, sid, n):
    async def main():
        for _ in range(n):
            t0 = time.monotonic()
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(store.get_session_async(sid), 0.5)
            assert time.monotonic() - t0 < 2.0

    asyncio.run(main())


def close_blocking(holder):
    holder[0].close()


def drop(holder):
    holder.clear()  # the only reference to the store
    gc.collect()


def close_async_under_wait_for(holder):
    """close_async() under wait_for(1.0), a ticker task beside it: the loop's thread never blocks."""
    store = holder[0]

    async def main():
        gaps = []

        async def ticker():
            last = time.monotonic()
            while True:
                await asyncio.sleep(0.01)
                now = time.monotonic()
                gaps.append(now - last)
                last = now

        tick = asyncio.create_task(ticker())
        with contextlib.suppress(TimeoutError):
            await asyncio.wait_for(store.close_async(), 1.0)
        await asyncio.sleep(0.3)  # the loop still runs: the ticker goes on
        tick.cancel()
        return max(gaps), len(gaps)

    worst_gap, ticks = asyncio.run(main())
    assert worst_gap < 0.5, f"the event loop was blocked for {worst_gap:.2f} s"
    assert ticks >= 20
    assert store._pool is None


ENDINGS = {"close()": close_blocking, "del store": drop, "close_async() under wait_for": close_async_under_wait_for}


def ending_in_a_thread(ending, holder):
    """Runs the ending on a thread; the time it took, or None when it had not ended in 6 s."""
    took = []

    def run():
        t0 = time.monotonic()
        ending(holder)
        took.append(time.monotonic() - t0)

    t = threading.Thread(target=run)
    t.start()
    t.join(6.0)
    return t, (took[0] if took else None)


@pytest.mark.parametrize("ending", list(ENDINGS))
@pytest.mark.parametrize("sizes", list(SIZES))
def test_closing_is_bounded_on_a_paused_server(server, schema, sizes, ending):
    lo, hi, reads = SIZES[sizes]
    app = f"closing{next(_names)}"
    # Garbage collected first: a descriptor an earlier test's reference cycle still holds (its
    # frame kept by a caught exception's traceback) would be counted here and closed by this
    # test's own collection below, and the descriptors could never come back to the count.
    gc.collect()
    threads0, fds0 = store_threads(), open_fds()
    store = connect(PostgresLogger(f"{server.dsn(search_path=schema)} application_name={app}",
                                   min_connections=lo, max_connections=hi))
    sid = store.start_session(1)
    holder = [store]
    del store
    with contextlib.ExitStack() as resume:  # SIGCONT whatever happens
        resume.enter_context(server.paused())
        stopped_reads(holder[0], sid, reads)
        # The worker started for the last read stops connecting once that read is withdrawn.
        wait_until(lambda: holder[0]._pool.size <= lo, timeout=1.0, what="the withdrawn read's worker gone")
        t, took = ending_in_a_thread(ENDINGS[ending], holder)
    t.join(30)
    assert took is not None and took < 3.0, f"{ending} took {took}"
    # Resumed: nothing is left behind.
    holder.clear()
    gc.collect()
    wait_until(lambda: store_threads() == threads0, what="the store's threads ended")
    if not wait_until(lambda: not changed_fds(fds0), fail=False):
        pytest.fail(f"the store's descriptors not as before it was made: {changed_fds(fds0)}")
    wait_until(lambda: not backends(server, app), what="the store's backends ended")


SILENCES = {
    "handshake never taken": lambda relay: relay.dead(),  # new connections' SYNs dropped
    "handshake taken, never answered": lambda relay: relay.is_dead.set(),  # accepted, nothing relayed
}


@pytest.mark.parametrize("silence", list(SILENCES))
@pytest.mark.parametrize("ending", list(ENDINGS))
def test_closing_is_bounded_on_a_dead_host(server, schema, ending, silence):
    """Over TCP to a host that stops answering: its connections silent, and new ones (a worker
    connecting for a read, the cancel requests) never taken or never answered."""
    app = f"dead{next(_names)}"
    relay = Relay(os.path.join(server.dir, ".s.PGSQL.5432"))
    try:
        store = connect(PostgresLogger(f"host=127.0.0.1 port={relay.port} dbname=postgres user=tarvik "
                                       f"options=-csearch_path={schema} application_name={app}",
                                       min_connections=1, max_connections=2))
        sid = store.start_session(1)
        holder = [store]
        del store
        SILENCES[silence](relay)
        stopped_reads(holder[0], sid, 2)
        t, took = ending_in_a_thread(ENDINGS[ending], holder)
        t.join(30)
        assert took is not None and took < 3.0, f"{ending} took {took}"
        holder.clear()
    finally:
        relay.close()  # the host's end: the store's connections see it
    gc.collect()
    wait_until(lambda: not backends(server, app), what="the store's backends ended")


def test_close_with_a_call_running_on_a_paused_server_is_bounded(server, schema):
    """A read nobody stops holds a connection: close returns 2 s after the last progress and
    cancels nothing; the read ends with its row once the server resumes."""
    store = connect(PostgresLogger(server.dsn(search_path=schema), min_connections=1, max_connections=1))
    sid = store.start_session(1)
    results, errors = [], []

    def reader():
        try:
            results.append(store.get_session(sid))
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    took = []

    def close():
        t0 = time.monotonic()
        store.close()
        took.append(time.monotonic() - t0)

    t = threading.Thread(target=reader)
    with contextlib.ExitStack() as resume:
        resume.enter_context(server.paused())
        t.start()
        time.sleep(0.3)
        other = threading.Thread(target=close)  # two closers at once: both bounded
        other.start()
        close()
        other.join(10)
        assert t.is_alive()  # its own call has no time-out: it waits for the server
    t.join(10)
    assert len(took) == 2 and all(1.5 < s < 3.0 for s in took), took
    assert not t.is_alive()
    assert not errors, errors
    [session] = results
    assert session is not None
    wait_until(lambda: store_threads() == 0, what="the store's threads ended")


def test_close_waits_for_work_the_server_is_doing(server, schema):
    """The healthy path: a close waits for every write handed over before it, however long."""
    store = connect(PostgresLogger(server.dsn(search_path=schema), min_connections=1, max_connections=1))
    sid = store.start_session(1)

    async def main():
        for i in range(300):
            store.log_command(sid, f"c{i}", {"i": i}, i, 1.0)
        await store.close_async()

    asyncio.run(main())
    assert count_rows(server, schema, "commands") == 300
    assert store_threads() == 0


def test_a_dropped_store_still_does_the_writes_handed_over(server, schema):
    """The healthy path of a store let go of without a close: the drop waits for none of what was
    handed over (here held behind a lock until the drop has returned), which still lands."""
    store = connect(PostgresLogger(server.dsn(search_path=schema), min_connections=1, max_connections=2))
    sid = store.start_session(1)
    locker = Locker(server)
    try:
        locker.lock(f"{schema}.commands")

        async def main():
            for i in range(200):
                store.log_command(sid, f"c{i}", {"i": i}, i, 1.0)  # handed to the pool at once

        asyncio.run(main())
        dropped = weakref.ref(store)
        t0 = time.monotonic()
        del store  # the drop alone is timed (a collection's time is the whole process's heap)
        took = time.monotonic() - t0
        assert dropped() is None, "the store outlived its last reference"
        assert took < 1.0, took
    finally:
        locker.close()
    wait_until(lambda: count_rows(server, schema, "commands") == 200, what="the writes landed")
    wait_until(lambda: store_threads() == 0, what="the store's threads ended")


CTRL_C_CLOSE = """
import sys, threading, time
from tarvik.logging import PostgresLogger
sys.path.insert(0, sys.argv[2])
from sessionstore import connect
from child_python import say
store = connect(PostgresLogger(sys.argv[1], min_connections=1, max_connections=1))
sid = store.start_session(1)
say("ready")
sys.stdin.readline()  # the server is paused now
threading.Thread(target=lambda: store.get_session(sid), daemon=True).start()  # holds the connection
time.sleep(0.3)
timer = threading.Timer(0.3, lambda: __import__("os").kill(__import__("os").getpid(), __import__("signal").SIGINT))
timer.start()
t0 = time.monotonic()
try:
    store.close()
    say("closed %.2f" % (time.monotonic() - t0))
except KeyboardInterrupt:
    say("interrupted %.2f" % (time.monotonic() - t0))
"""


def test_ctrl_c_ends_a_blocking_close(server, schema):
    proc = subprocess.Popen(python_c(CTRL_C_CLOSE, server.dsn(search_path=schema), HERE), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        with server.paused():
            proc.stdin.write("go\n")
            proc.stdin.flush()
            # Read with a bound: a close Ctrl-C cannot end would wait for this very resume.
            ready, _, _ = select.select([proc.stdout], [], [], 8.0)
            line = proc.stdout.readline().split() if ready else []
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
        proc.wait()
    assert line and line[0] == "interrupted" and float(line[1]) < 0.9, (line, err)
    assert proc.returncode == 0, err


# --- 2. a cancel the postmaster runs late reaches nothing ---------------------------------------

class Locker:
    """A psql session of its own that takes and lets go of a table's lock on request; lock()
    returns once the lock is held (psql says so), which needs no new connection."""

    def __init__(self, server):
        self.proc = subprocess.Popen(["psql", "-X", "-q", "-h", server.dir, "-U", "tarvik", "-d", "postgres"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)

    def send(self, sql):
        self.proc.stdin.write(sql + "\n")
        self.proc.stdin.flush()

    def lock(self, table):
        self.send(f"BEGIN; LOCK TABLE {table} IN ACCESS EXCLUSIVE MODE;\n\\echo locked")
        ready, _, _ = select.select([self.proc.stdout], [], [], 10.0)
        assert ready and self.proc.stdout.readline().strip() == "locked"

    def close(self):
        with contextlib.suppress(OSError):
            self.send("ROLLBACK;")
            self.proc.stdin.close()
        self.proc.wait(10)


def test_a_cancel_the_postmaster_runs_late_reaches_no_later_call(server, schema):
    """The stopped write's cancel waits in a frozen postmaster's queue past the client's second;
    the write then ends on its own. When the postmaster runs the cancel, the next write (which
    nobody stopped) is on another connection: it succeeds with its row. Three rounds."""
    app = f"late{next(_names)}"
    store = connect(PostgresLogger(f"{server.dsn(search_path=schema)} application_name={app}",
                                   min_connections=1, max_connections=1))
    sid = store.start_session(1)
    locker = Locker(server)
    postmaster = server.server_pids()[0]
    table = f"{schema}.commands"
    waiting = (f"SELECT count(*) FROM pg_stat_activity WHERE application_name = '{app}' "
               "AND wait_event_type = 'Lock'")
    try:
        for round_ in range(3):
            locker.lock(table)

            async def main():
                stopped = asyncio.ensure_future(store.log_command_async(sid, f"stopped{round_}", {}, 0, 1.0))
                while await asyncio.to_thread(server.psql, waiting) == [["0"]]:
                    await asyncio.sleep(0.02)
                os.kill(postmaster, signal.SIGSTOP)
                try:
                    stopped.cancel()  # its cancel request waits in the frozen postmaster's queue
                    await asyncio.sleep(1.4)  # the client's second for it has passed
                    locker.send("ROLLBACK;")  # the stopped write ends on its own (it is done)
                    with contextlib.suppress(asyncio.CancelledError):
                        await asyncio.wait_for(asyncio.shield(stopped), 10)
                    locker.lock(table)  # the locker's backend is up: no postmaster needed
                    # The next write, which nobody stops, waits on the lock when the cancel comes.
                    following = asyncio.ensure_future(store.log_command_async(sid, f"next{round_}", {}, 0, 1.0))
                    await asyncio.sleep(0.5)
                finally:
                    os.kill(postmaster, signal.SIGCONT)  # it runs the queued cancel now
                await asyncio.sleep(0.5)
                locker.send("ROLLBACK;")
                await asyncio.wait_for(following, 10)  # nobody stopped it: it succeeds

            asyncio.run(main())
            assert count_rows(server, schema, "commands", f"command = 'next{round_}'") == 1
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(postmaster, signal.SIGCONT)
        locker.close()
        store.close()


# --- 3. a refused reopen waits for the live connections ----------------------------------------

def take_slot(server, role):
    """A client of `role` holding one of its connections; the process to end it."""
    proc = subprocess.Popen(["psql", "-X", "-q", "-h", server.dir, "-U", role, "-d", "postgres"],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
    proc.stdin.write("SELECT 1;\n")
    proc.stdin.flush()
    return proc


@pytest.mark.parametrize("how", ["stopped read", "terminated backend"])
def test_a_refused_reopen_leaves_the_call_to_the_live_connections(server, schema, how):
    role = f"pilot{next(_names)}"
    app = f"limit{next(_names)}"
    server.psql(f"CREATE ROLE {role} LOGIN CONNECTION LIMIT 3; GRANT ALL ON SCHEMA {schema} TO {role}")
    dsn = f"host={server.dir} dbname=postgres user={role} options=-csearch_path={schema} application_name={app}"
    store = connect(PostgresLogger(dsn, min_connections=3, max_connections=3))
    other = None
    try:
        sid = store.start_session(1)
        wait_until(lambda: len(backends(server, app)) == 3, what="three connections")
        if how == "stopped read":
            locker = Locker(server)
            try:
                locker.lock(f"{schema}.sessions")

                async def stopped():
                    with pytest.raises(TimeoutError):
                        await asyncio.wait_for(store.get_session_async(sid), 0.5)

                asyncio.run(stopped())
            finally:
                locker.close()
        else:
            [[pid], *_] = backends(server, app)
            server.psql(f"SELECT pg_terminate_backend({pid})")
        wait_until(lambda: len(backends(server, app)) == 2, what="a connection gone")
        other = take_slot(server, role)  # another client of the role takes the freed slot
        wait_until(lambda: server.psql(f"SELECT count(*) FROM pg_stat_activity WHERE usename = '{role}'")
                   == [["3"]], what="the slot taken")

        async def six():
            return await asyncio.gather(*(store.log_command_async(sid, f"c{i}", {}, i, 1.0) for i in range(6)),
                                        return_exceptions=True)

        results = asyncio.run(six())
        assert results == [None] * 6
        assert count_rows(server, schema, "commands") == 6
        # The other client leaves: the pool grows back to its size under load, later.
        other.stdin.close()
        other.wait(10)
        other = None

        def grown():
            assert asyncio.run(six()) == [None] * 6
            return len(backends(server, app)) == 3

        wait_until(grown, timeout=10, what="the pool grown back")
    finally:
        if other:
            other.stdin.close()
            other.wait(10)
        store.close()


def test_a_refused_reopen_fails_the_call_when_no_connection_is_alive(server, schema):
    """The pool's one connection ended and the role's only slot taken: the call fails at once
    with the server's refusal, as before."""
    role = f"pilot{next(_names)}"
    server.psql(f"CREATE ROLE {role} LOGIN CONNECTION LIMIT 1; GRANT ALL ON SCHEMA {schema} TO {role}")
    app = f"single{next(_names)}"
    dsn = f"host={server.dir} dbname=postgres user={role} options=-csearch_path={schema} application_name={app}"
    store = connect(PostgresLogger(dsn, min_connections=1, max_connections=1))
    other = None
    try:
        sid = store.start_session(1)
        [[pid]] = backends(server, app)
        server.psql(f"SELECT pg_terminate_backend({pid})")
        wait_until(lambda: not backends(server, app), what="the connection gone")
        other = take_slot(server, role)
        wait_until(lambda: server.psql(f"SELECT count(*) FROM pg_stat_activity WHERE usename = '{role}'")
                   == [["1"]], what="the slot taken")
        t0 = time.monotonic()
        with pytest.raises(Exception, match="too many connections for role"):
            store.log_command(sid, "c", {}, 0, 1.0)
        assert time.monotonic() - t0 < 3.0
        other.stdin.close()
        other.wait(10)
        other = None
        wait_until(lambda: server.psql(f"SELECT count(*) FROM pg_stat_activity WHERE usename = '{role}'")
                   == [["0"]], what="the slot free")
        store.log_command(sid, "after", {}, 0, 1.0)  # the pool opens again
        assert count_rows(server, schema, "commands") == 1
    finally:
        if other:
            other.stdin.close()
            other.wait(10)
        store.close()


# --- 4. a refused connection string names the problem, not the string ---------------------------

SECRET = 'ab"S3cr3t-Pw!'
REFUSED = {
    "URI, open IPv6 bracket": (f"postgresql://pilot:{SECRET}@[::1", "IPv6"),
    "key=value, a word without =": (f"host=h password={SECRET} {SECRET}", 'missing "=" after a keyword'),
    "key=value, unterminated quote": (f"host=h password='{SECRET}", "unterminated quoted value"),
    "URI, bad percent token": ("postgresql://u:S3cr3t-Pw%zz@h/db", "percent-encoded"),
    "URI, %00": ("postgresql://u:S3cr3t-Pw%00@h/db", "%00"),
    "URI, query without =": ("postgresql://h/db?password=x&S3cr3t-Pw", 'missing "="'),
    "URI, unknown query parameter": ("postgresql://h/db?S3cr3t-Pw=1", "invalid URI query parameter"),
    "key=value, unknown option": ("host=h S3cr3t-Pw=1", "unknown connection option"),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_a_refused_connection_string_names_the_problem_not_the_string(case):
    dsn, problem = REFUSED[case]
    store = PostgresLogger(dsn)
    with pytest.raises(InterfaceError) as caught:
        asyncio.run(store.connect())
    e = caught.value
    texts = [str(e), repr(e), repr(e.args), *map(str, e.args), repr(vars(e))]
    for text in texts:
        for i in range(len(SECRET) - 3):
            assert SECRET[i:i + 4] not in text, (case, text)
        assert "S3cr" not in text and "Pw" not in text, (case, text)
    assert str(e).startswith("invalid connection string: ") and problem in str(e)
    assert store._pool is None


# A URI whose password holds an unencoded '/', '?' or '@': libpq reads part of it as a port or a
# host, and its error quotes that part. Every piece of the user information is masked.
USERINFO = {
    "'/' read as the port": "pilot:S3cr3t-Pw/x",
    "'?' read as the port": "pilot:S3cr3t-Pw?x",
    "'@' read as the host": "pilot:ab@S3cr3t-Pw",
    "'@' and '/' together": "pilot:a/b@S3cr3t-Pw",
}


@pytest.mark.parametrize("case", list(USERINFO))
def test_a_uri_password_libpq_misreads_is_masked_in_the_connect_error(case):
    store = PostgresLogger(f"postgresql://{USERINFO[case]}@127.0.0.1:1/db?connect_timeout=2",
                           min_connections=1, max_connections=1)
    with pytest.raises(Exception) as caught:
        asyncio.run(asyncio.wait_for(store.connect(), 10))
    texts, seen, todo = [], set(), [caught.value]
    while todo:
        e = todo.pop()
        if e is None or id(e) in seen:
            continue
        seen.add(id(e))
        texts += [str(e), repr(e), repr(e.args)]
        todo += [e.__cause__, e.__context__]
    blob = "\n".join(texts)
    secret = "S3cr3t-Pw"
    assert not [secret[i:i + 4] for i in range(len(secret) - 3) if secret[i:i + 4] in blob], blob


def test_a_user_name_alone_stays_in_the_connect_error(server):
    """Only a URI's user information that can hold a password is masked: a plain user name is
    no secret, and the server's refusal still names it."""
    store = PostgresLogger(f"postgresql://nosuchpilot@/postgres?host={server.dir}", min_connections=1,
                           max_connections=1)
    with pytest.raises(Exception) as caught:
        asyncio.run(asyncio.wait_for(store.connect(), 10))
    assert "nosuchpilot" in str(caught.value)


# --- 5. closing on a live server cancels nothing handed over ------------------------------------

def hand_over_writes(store, sid, n):
    """n writes handed to the pool from a running loop (fire and forget), as an app does."""
    async def main():
        for i in range(n):
            store.log_command(sid, f"c{i}", {"i": i}, i, 1.0)

    asyncio.run(main())


def close_async_awaited(holder):
    asyncio.run(holder[0].close_async())


LIVE_ENDINGS = {"close()": close_blocking, "del store": drop, "close_async()": close_async_awaited}


@pytest.mark.parametrize("ending", list(LIVE_ENDINGS))
def test_closing_while_another_session_holds_a_lock_loses_no_write(server, schema, ending):
    """Another session holds the table's lock past the close's bound: the ending returns within
    it, without an error, and every write lands once the lock goes (none is cancelled)."""
    store = connect(PostgresLogger(server.dsn(search_path=schema), min_connections=1, max_connections=2))
    sid = store.start_session(1)
    locker = Locker(server)
    try:
        locker.lock(f"{schema}.commands")
        hand_over_writes(store, sid, 30)
        holder = [store]
        del store
        t0 = time.monotonic()
        LIVE_ENDINGS[ending](holder)
        took = time.monotonic() - t0
        assert took < 3.0, took
        locker.send("ROLLBACK;")
        wait_until(lambda: count_rows(server, schema, "commands") == 30, what="every write landed")
    finally:
        locker.close()
    holder.clear()
    gc.collect()
    wait_until(lambda: store_threads() == 0, what="the store's threads ended")


def test_a_close_waits_for_a_lock_let_go_within_its_bound(server, schema):
    """The lock goes 1 s into the close: the writes then move, and the close returns after them."""
    store = connect(PostgresLogger(server.dsn(search_path=schema), min_connections=1, max_connections=2))
    sid = store.start_session(1)
    locker = Locker(server)
    try:
        locker.lock(f"{schema}.commands")
        hand_over_writes(store, sid, 30)
        threading.Timer(1.0, lambda: locker.send("ROLLBACK;")).start()
        store.close()
        assert count_rows(server, schema, "commands") == 30
    finally:
        locker.close()
    assert store_threads() == 0


def test_a_close_waits_for_statements_slower_than_a_second(server, schema):
    """Each insert takes 1.2 s (a heavy trigger): no byte moves meanwhile, yet the close waits
    for all of them, since one ends before the close's 2 s bound each time."""
    store = connect(PostgresLogger(server.dsn(search_path=schema), min_connections=1, max_connections=1))
    sid = store.start_session(1)
    server.psql(f"CREATE FUNCTION {schema}.slow() RETURNS trigger LANGUAGE plpgsql AS "
                f"$$ BEGIN PERFORM pg_sleep(1.2); RETURN NEW; END $$;"
                f"CREATE TRIGGER slow BEFORE INSERT ON {schema}.commands FOR EACH ROW EXECUTE FUNCTION {schema}.slow()")
    hand_over_writes(store, sid, 3)
    t0 = time.monotonic()
    store.close()
    assert time.monotonic() - t0 > 3.0
    assert count_rows(server, schema, "commands") == 3
    assert store_threads() == 0


# --- 6. a slow handshake is made whole ----------------------------------------------------------

def test_bursts_on_slow_handshakes_grow_the_pool_once(server, schema):
    """Handshakes of 0.3 s, bursts of 6 quick writes 0.4 s apart: the first burst is served by
    the open connection before the new ones are up, and those are kept (the pool grows), not
    cut and started again for every burst."""
    relay = Relay(os.path.join(server.dir, ".s.PGSQL.5432"), delay=0.3)
    try:
        store = connect(PostgresLogger(f"host=127.0.0.1 port={relay.port} dbname=postgres user=tarvik "
                                       f"options=-csearch_path={schema}", min_connections=1, max_connections=4))
        sid = store.start_session(1)

        async def bursts():
            for b in range(6):
                res = await asyncio.gather(*(store.log_command_async(sid, f"c{b}_{i}", {}, i, 1.0) for i in range(6)),
                                           return_exceptions=True)
                assert res == [None] * 6, res
                await asyncio.sleep(0.4)

        asyncio.run(bursts())
        assert relay.accepted <= 4, relay.accepted
        assert store._pool.size == relay.accepted
        store.close()
        assert count_rows(server, schema, "commands") == 36
    finally:
        relay.close()


# --- 7. calls one after another keep the pool at its size -----------------------------------

@pytest.fixture
def one_cpu():
    """This process on one CPU for the test: a thread woken by another runs before the waker
    goes on, as on a loaded machine."""
    cpus = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cpus)})
    try:
        yield
    finally:
        os.sched_setaffinity(0, cpus)


@pytest.mark.parametrize("min_connections", [1, 2])
def test_calls_one_after_another_open_no_connection_of_their_own(server, schema, one_cpu, min_connections):
    """A worker is answered before it waits on the queue again (and the open is answered before
    its workers first wait): the caller's next call finds it free and starts no worker, blocking
    twins and coroutines alike."""
    app = f"sequential{next(_names)}"
    store = connect(PostgresLogger(f"{server.dsn(search_path=schema)} application_name={app}",
                                   min_connections=min_connections, max_connections=10))
    try:
        sid = store.start_session(1)
        for i in range(100):
            store.log_command(sid, f"c{i}", {}, i, 1.0)
            store.get_session(sid)

        async def awaited():
            for i in range(100):
                await store.get_session_async(sid)

        asyncio.run(awaited())
        assert store._pool.size == min_connections
        assert len(backends(server, app)) == min_connections
    finally:
        store.close()


@pytest.mark.parametrize("min_connections, failing", [(1, 1), (2, 2)])
def test_a_call_from_a_failures_handler_is_served(server, schema, min_connections, failing):
    """A handed-off write that fails after its loop ended is reported to the loop's exception
    handler on the report thread, never on the pool's worker; the handler's own call on the store
    is served."""
    store = connect(PostgresLogger(server.dsn(search_path=schema), min_connections=min_connections,
                                   max_connections=4))
    results, done = [], threading.Event()

    def handler(loop, context):
        try:
            results.append(store.start_session(7))
        except Exception as e:  # noqa: BLE001
            results.append(e)
        if len(results) == failing:
            done.set()

    locker = Locker(server)
    try:
        locker.lock(f"{schema}.commands")  # the writes fail once the loop has ended

        async def hand_off():
            asyncio.get_running_loop().set_exception_handler(handler)
            for i in range(failing):
                store.log_command("no-such-session", f"x{i}", {}, 0, 1.0)  # no such session: refused

        asyncio.run(hand_off())
        locker.send("ROLLBACK;")
        assert done.wait(20), results
        assert len(results) == failing and all(isinstance(r, str) for r in results), results
    finally:
        locker.close()
        store.close()


# --- 8. the column step of an older store: a close ends it, and so does its time-out ------------

def connect_in_a_thread(store):
    """connect() on a thread of its own; the list gets what it ended with."""
    outcome = []

    def run():
        t0 = time.monotonic()
        try:
            asyncio.run(store.connect())
            outcome.append(("connected", time.monotonic() - t0))
        except Exception as e:  # noqa: BLE001
            outcome.append((e, time.monotonic() - t0))
    connector = threading.Thread(target=run)
    connector.start()
    return connector, outcome


def in_column_step(server, app):
    """The store's connection has tried the column step (its ALTER) at least once."""
    wait_until(lambda: server.psql(f"SELECT count(*) FROM pg_stat_activity WHERE application_name = '{app}' "
                                   f"AND query LIKE '%ADD COLUMN%'")[0][0] != "0", what="the column step")


@pytest.mark.parametrize("timeout", ["connect_timeout=0", "connect_timeout=6"])
def test_a_close_ends_the_column_step_at_once(server, schema, timeout):
    """close() from another thread while connect() waits for the sessions table (no end, or a
    bound of 6 s) returns at once; the connect raises that the store was closed, and nothing is
    added once close() has returned (the dashboard gone, the column is still missing)."""
    end_dashboard = pgcluster.older_store_held(server, schema)
    app = f"col_{schema}"
    store = PostgresLogger(f"{timeout} application_name={app} {server.dsn(search_path=schema)}", min_connections=1)
    connector, outcome = connect_in_a_thread(store)
    try:
        in_column_step(server, app)
        time.sleep(0.5)  # a few tries into the wait
        t0 = time.monotonic()
        closer = threading.Thread(target=store.close)
        closer.start()
        closer.join(10)
        took = time.monotonic() - t0
        assert not closer.is_alive() and took < 1.5, took
        connector.join(10)
        assert not connector.is_alive()
        (error, _), = outcome
        assert isinstance(error, InterfaceError) and "closed" in str(error), error
        assert backends(server, app) == []
    finally:
        end_dashboard()
        connector.join(30)
    time.sleep(0.5)  # a try the close left behind would take the lock now
    assert pgcluster.column_count(server, schema) == 0
    assert store_threads() == 0
    store = connect(PostgresLogger(server.dsn(search_path=schema)))  # the next connect adds it
    store.close()
    assert pgcluster.column_count(server, schema) == 1


def test_the_column_steps_time_out_holds_on_a_frozen_server(server, schema):
    """The server freezes 1 s into the column step's wait (connect_timeout=3): connect() ends
    about when the time-out does, not when the server goes on."""
    end_dashboard = pgcluster.older_store_held(server, schema)
    app = f"col_{schema}"
    store = PostgresLogger(f"connect_timeout=3 application_name={app} {server.dsn(search_path=schema)}",
                           min_connections=1)
    t0 = time.monotonic()
    connector, outcome = connect_in_a_thread(store)
    try:
        in_column_step(server, app)
        time.sleep(max(0.0, 1.0 - (time.monotonic() - t0)))
        with server.paused():
            connector.join(10)  # the server stays frozen past the time-out
            assert not connector.is_alive()
        (error, took), = outcome
        assert isinstance(error, OperationalError) and "within 3 s" in str(error), error
        assert 2.5 < took < 5.5, took
    finally:
        end_dashboard()
        connector.join(30)
    wait_until(lambda: store_threads() == 0, what="the store's threads ended")
