"""The PostgreSQL store at the program's end: a failure no handler of the program takes is a
library line (never asyncio's default handler on the library's thread), a multiprocessing child's
store outlives the child's non-daemon threads, the exit wait runs the reports before it closes the
pools and its one line says what ended it, a write after the exit hook is told why it is refused,
and a report scheduled on a loop that is never closed neither keeps the loop nor goes missing.
Each program is a child bounded by a time-out; the server is a cluster of this module's own."""

import signal
import subprocess
import sys
import time

import pytest

import pgcluster
from child_python import BUFFERED, HERE, python_c, started_with_stderr
from pgcluster import count_rows

pytestmark = pytest.mark.timeout(120)

server = pgcluster.module_server()
schema = pgcluster.schema_fixture("e")


# The start of every child (no import of the library: a body makes it, after what must come
# first): argv[1] the connection string, argv[2] the socket folder, argv[3] the schema. Another
# session holds the commands table (the writes handed over wait for it and fail once it goes:
# their session does not exist): for `seconds` with hold(seconds), or, with held(), until
# release() (a failure meant to come after the loop ended then does on any machine: a timed hold
# may end while a slow machine still runs the loop, which then takes the failure itself).
PROLOGUE = r"""
import asyncio, os, subprocess, sys, threading, time
sys.path.insert(0, %r)
DSN, SOCKET, SCHEMA = sys.argv[1], sys.argv[2], sys.argv[3]
TABLE = SCHEMA + ".commands"

def psql(sql):
    return subprocess.run(["psql", "-X", "-A", "-t", "-h", SOCKET, "-U", "tarvik", "-d", "postgres", "-c", sql],
                          capture_output=True, text=True).stdout.strip()

def locked():
    while psql(f"SELECT count(*) FROM pg_locks WHERE relation = '{TABLE}'::regclass AND granted") == "0":
        time.sleep(0.02)

def hold(seconds):
    subprocess.Popen(["psql", "-X", "-q", "-h", SOCKET, "-U", "tarvik", "-d", "postgres", "-c",
                      f"BEGIN; LOCK TABLE {TABLE} IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep({seconds}); COMMIT"],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    locked()

def held():
    holder = subprocess.Popen(["psql", "-X", "-q", "-h", SOCKET, "-U", "tarvik", "-d", "postgres"],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
    holder.stdin.write(f"BEGIN; LOCK TABLE {TABLE} IN ACCESS EXCLUSIVE MODE;\n")
    holder.stdin.flush()
    locked()
    return holder

def release(holder):  # the lock goes with the holder's session (also when this program dies)
    holder.stdin.write("COMMIT;\n")
    holder.stdin.close()

def report_thread():
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
        return f.read().strip() == "py-report"
""" % HERE
LIBRARY = """
from tarvik.logging import PostgresLogger
from sessionstore import connect
"""


def child(server, schema, body, *extra, first=""):
    """The command line of a child running `body`; `first` runs before the library's import."""
    dsn = server.dsn(search_path=schema)
    return python_c(PROLOGUE + first + LIBRARY + body, dsn, server.dir, schema, *extra)


def ended_within(proc, seconds):
    """The time `proc` took to end, or None when it had not ended after `seconds` (then killed)."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        if proc.poll() is not None:
            return time.monotonic() - t0
        time.sleep(0.05)
    proc.kill()
    proc.wait()
    return None


# --- a failure that no handler of the program takes ---------------------------------------------

NO_HANDLER = r"""
def job():
    store = connect(PostgresLogger(DSN, min_connections=1, max_connections=2))
    holder = held()

    async def main():
        store.log_command("no-such-session", "x", {}, 0, 1.0)  # fails once the lock goes

    asyncio.run(main())
    release(holder)

if __name__ == "__main__":
    if sys.argv[4] == "spawn":
        import multiprocessing
        p = multiprocessing.get_context("spawn").Process(target=job)
        p.start()
        p.join()
        print("exitcode", p.exitcode, flush=True)
    else:
        job()
"""


@pytest.mark.parametrize("where", ["main", "spawn"])
@pytest.mark.parametrize("stderr", ["a pipe nobody reads", "a pipe read"])
def test_a_failure_with_no_handler_of_the_program_is_one_library_line(server, schema, tmp_path, stderr, where):
    """No exception handler on the loop, no logging set up: the failure that comes after the loop
    ended is one line of the library's line writer (never logging's last resort, which would
    block on a full pipe holding the lock that logging's shutdown then waits for)."""
    script = tmp_path / "no_handler.py"  # a 'spawn' child imports the main module by its path
    code = child(server, schema, NO_HANDLER, where)
    script.write_text(code[2])
    nobody_reads = stderr == "a pipe nobody reads"
    with started_with_stderr([sys.executable, str(script), *code[3:]], nobody_reads, cwd=HERE, env=BUFFERED) as proc:
        if nobody_reads:
            took = ended_within(proc, 15)
            assert took is not None, "the program did not end with its stderr full"
            assert proc.returncode == 0
            return
        out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    lines = [line for line in err.splitlines() if "PostgresLogger.log_command failed" in line]
    assert len(lines) == 1, err
    assert lines[0].startswith("PostgresLogger.log_command failed: IntegrityError: "), err
    assert "Traceback" not in err and "exception=" not in err, err
    if where == "spawn":
        assert "exitcode 0" in out, out


# A program that keeps its loop's errors in the store (argv[4]: the pool's largest size).
KEEPS_ERRORS = r"""
store = connect(PostgresLogger(DSN, min_connections=1, max_connections=int(sys.argv[4])))
sid = store.start_session(1)

def handler(loop, context):  # the program keeps its errors in the store
    store.log_command(sid, "error", {"message": context["message"]}, 1, 0.0)
"""

HANDLER_AFTER_CLOSE = KEEPS_ERRORS + r"""

hold(8)

async def main():
    asyncio.get_running_loop().set_exception_handler(handler)
    store.log_command(sid, "slow", {}, 0, 1.0)  # still waiting on the lock at exit: the close cancels it

asyncio.run(main())
"""


@pytest.mark.parametrize("stderr", ["a pipe nobody reads", "a pipe read"])
def test_a_handler_run_after_the_close_never_prints_through_asyncio(server, schema, stderr):
    """The write cancelled by the close is reported to the program's handler after the pools
    closed; the handler's own write is refused there, and that is one library line, never
    asyncio's "Unhandled error in exception handler" through logging on the library's thread
    (which would block on a full pipe holding the lock logging's shutdown waits for)."""
    nobody_reads = stderr == "a pipe nobody reads"
    with started_with_stderr(child(server, schema, HANDLER_AFTER_CLOSE, 2), nobody_reads, cwd=HERE,
                             env=BUFFERED) as proc:
        if nobody_reads:
            assert ended_within(proc, 20) is not None, "the program did not end with its stderr full"
            assert proc.returncode == 0
            return
        _, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    assert "Unhandled error in exception handler" not in err and "Traceback" not in err, err
    lines = [line for line in err.splitlines() if line.startswith("PostgresLogger.log_command failed")]
    assert len(lines) == 1, err
    assert lines[0].endswith("; the exception handler raised: InterfaceError: the store was closed at the "
                             "program's end"), lines


# --- a multiprocessing child's non-daemon threads -------------------------------------------------

THREADS = r"""
import multiprocessing

def writer(store, sid):
    for i in range(10):
        time.sleep(0.05)
        store.log_command(sid, f"late{i}", {}, i, 1.0)

def job():
    store = connect(PostgresLogger(DSN, min_connections=1, max_connections=2))
    sid = store.start_session(1)
    threading.Thread(target=writer, args=(store, sid)).start()  # non-daemon: outlives the target

if __name__ == "__main__":
    p = multiprocessing.get_context(sys.argv[4]).Process(target=job)
    p.start()
    p.join(60)
    print("exitcode", p.exitcode, flush=True)
"""


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
def test_a_childs_non_daemon_thread_writes_after_the_target_returns(server, schema, tmp_path, method):
    """The store of a child ends after the child's non-daemon threads, as in the main process: a
    thread that goes on writing after the target returned stores every row."""
    script = tmp_path / "threads.py"
    code = child(server, schema, THREADS, method)
    script.write_text(code[2])
    p = subprocess.run([sys.executable, str(script), *code[3:]], cwd=HERE, capture_output=True, text=True,
                       timeout=60, env=BUFFERED)
    assert p.returncode == 0 and "exitcode 0" in p.stdout, (p.stdout, p.stderr[-3000:])
    assert count_rows(server, schema, "commands", "command LIKE 'late%'") == 10, p.stderr[-3000:]
    assert "pool is closed" not in p.stderr, p.stderr[-3000:]


LATE_STORE = r"""
import multiprocessing

def late():
    time.sleep(0.3)  # the target has returned: multiprocessing's finalizers have run
    store = connect(PostgresLogger(DSN, min_connections=1, max_connections=2))
    sid = store.start_session(1)

    async def main():
        for i in range(200):
            store.log_command(sid, f"late{i}", {"i": i}, i, 1.0)  # handed over

    asyncio.run(main())

def job():
    threading.Thread(target=late).start()  # non-daemon: the child waits for it

if __name__ == "__main__":
    p = multiprocessing.get_context(sys.argv[4]).Process(target=job)
    p.start()
    p.join(30)
    print("exitcode", p.exitcode, flush=True)
"""

SUPERVISOR = r"""
import multiprocessing

def supervisor(store, sid):
    time.sleep(0.3)
    for i in range(3):
        store.log_command(sid, f"late{i}", {}, i, 1.0)
    me, main = threading.current_thread(), threading.main_thread()
    for t in threading.enumerate():  # waits for every other non-daemon thread before it ends
        if t is not me and t is not main and not t.daemon:
            t.join()

def job():
    store = connect(PostgresLogger(DSN, min_connections=1, max_connections=2))
    sid = store.start_session(1)
    threading.Thread(target=supervisor, args=(store, sid)).start()

if __name__ == "__main__":
    p = multiprocessing.get_context(sys.argv[4]).Process(target=job)
    p.start()
    p.join(15)
    alive = p.is_alive()
    if alive:
        p.kill()
        p.join()
    print("exitcode", p.exitcode, "alive", alive, flush=True)
"""

CHILD_THREADS = {
    "a thread that opens the store after the target returned": (LATE_STORE, 200),
    "a thread that joins every other non-daemon thread": (SUPERVISOR, 3),
}


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
@pytest.mark.parametrize("case", list(CHILD_THREADS))
def test_a_childs_store_ends_after_its_threads_whatever_they_do(server, schema, tmp_path, method, case):
    """The child's store ends after multiprocessing has joined the child's non-daemon threads,
    with no thread of the library among them: a store first opened by such a thread stores every
    row it handed over, and a thread that joins every other one is not joined back."""
    body, rows = CHILD_THREADS[case]
    script = tmp_path / "threads.py"
    code = child(server, schema, body, method)
    script.write_text(code[2])
    p = subprocess.run([sys.executable, str(script), *code[3:]], cwd=HERE, capture_output=True, text=True,
                       timeout=60, env=BUFFERED)
    assert p.returncode == 0 and p.stdout.startswith("exitcode 0"), (p.stdout, p.stderr[-3000:])
    assert count_rows(server, schema, "commands", "command LIKE 'late%'") == rows, p.stderr[-3000:]
    assert "PostgresLogger" not in p.stderr, p.stderr[-3000:]


# --- the exit wait: reports first, then the pools closed; its one line ----------------------------

HANDLER_WRITES = KEEPS_ERRORS + r"""

holder = held()

async def main():
    asyncio.get_running_loop().set_exception_handler(handler)
    for i in range(3):
        store.log_command("no-such-session", f"x{i}", {}, 0, 1.0)  # fail during the exit wait

asyncio.run(main())
release(holder)
"""


def test_a_handler_writing_to_the_store_during_the_exit_wait_is_served(server, schema):
    p = subprocess.run(child(server, schema, HANDLER_WRITES, 4), cwd=HERE, capture_output=True, text=True,
                       timeout=60, env=BUFFERED)
    assert p.returncode == 0, p.stderr[-3000:]
    assert count_rows(server, schema, "commands", "command = 'error'") == 3, p.stderr[-3000:]
    assert "pool is closed" not in p.stderr and "given up" not in p.stderr, p.stderr[-3000:]


SLOW_REPORTS = r"""
store = connect(PostgresLogger(DSN, min_connections=2, max_connections=10))
pause, count = float(sys.argv[4]), int(sys.argv[5])

MAIN = threading.main_thread().ident

def handler(loop, context):
    if not report_thread():
        os.write(1, b"on the loop\n")  # the loop was to be closed before any failure came
    if report_thread():
        while MAIN in sys._current_frames():  # no Python frame: the main thread is in the exit hook
            time.sleep(0.005)
        os.write(1, b"reported\n")
        if pause < 0:
            threading.Event().wait()  # never returns
        time.sleep(pause)

holder = held()

async def main():
    asyncio.get_running_loop().set_exception_handler(handler)
    for i in range(count):
        store.log_command("no-such-session", f"x{i}", {}, 0, 1.0)

asyncio.run(main())
release(holder)  # every failure comes after the loop closed: each one is a report or counted
"""

ENDS = {
    "a report that does not return": (-1, 5, "a report did not return for 1 s"),
    "the bound": (0.02, 400, "the reports were still running after 5 s"),
    "the interrupt": (0.1, 100, "the wait was interrupted"),
}


@pytest.mark.parametrize("end", list(ENDS))
def test_the_exit_line_says_what_ended_the_wait_for_reports(server, schema, end):
    pause, count, reason = ENDS[end]
    proc = subprocess.Popen(child(server, schema, SLOW_REPORTS, pause, count), cwd=HERE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=BUFFERED)
    try:
        if end == "the interrupt":
            assert proc.stdout.readline().strip() == "reported"  # while the exit hook waits
            proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert "on the loop" not in out, out
    reported = out.count("reported") + (end == "the interrupt")
    lines = [line for line in err.splitlines() if "failure report(s) given up at exit" in line]
    assert len(lines) == 1, err[-3000:]
    assert lines[0].endswith(": " + reason), lines
    given_up = int(lines[0].split("PostgresLogger: ", 1)[1].split()[0])
    assert given_up > 0 and reported + given_up == count, (reported, lines)


DAEMON_WRITER = r"""
store = connect(PostgresLogger(DSN, min_connections=1, max_connections=2))
sid = store.start_session(1)

def writer():
    for i in itertools.count():
        try:
            store.log_command(sid, f"d{i}", {}, i, 1.0)
        except Exception as e:
            os.write(1, f"{type(e).__name__} {e}\n".encode())
            return

import itertools
threading.Thread(target=writer, daemon=True).start()
time.sleep(0.3)
os.write(1, b"main ends\n")
"""


def test_a_daemon_thread_writing_at_exit_does_not_hold_the_exit_wait(server, schema):
    """The exit's first wait is for what was handed over and its reports, not for the blocking
    calls of a daemon thread that never stops: the pools close at once, and the thread's next
    call is told why."""
    proc = subprocess.Popen(child(server, schema, DAEMON_WRITER), cwd=HERE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=BUFFERED)
    try:
        started = proc.stdout.readline()
        took = ended_within(proc, 60)  # from the main thread's end (the start-up is no part of it)
        out, err = proc.communicate()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err[-3000:]
    assert started == "main ends\n" and took is not None and took < 4.0, (started, took)
    assert count_rows(server, schema, "commands") > 0
    assert out in ("", "InterfaceError the store was closed at the program's end\n"), out


LOOP_HANDER = r"""
import atexit, itertools

store = connect(PostgresLogger(DSN, min_connections=1, max_connections=2))
sid = store.start_session(1)
exiting, flooding = threading.Event(), threading.Event()

def exit_begins():  # registered after the library's import: runs before its exit hook
    exiting.set()
    flooding.wait(10)

atexit.register(exit_begins)

async def spin():
    for i in itertools.count():
        store.log_command(sid, f"d{i}", {}, i, 1.0)  # handed over
        if exiting.is_set():
            flooding.set()
            await asyncio.sleep(0)  # faster than the server takes them
        else:  # kept up with until the exit: what is queued then is a write or two, however slow the server
            await store.log_command_async(sid, f"w{i}", {}, i, 1.0)

def run():
    try:
        asyncio.run(spin())
    except Exception:
        pass

threading.Thread(target=run, daemon=True).start()
time.sleep(0.5)
os.write(1, b"main ends\n")
"""


def test_a_daemon_thread_handing_over_at_exit_does_not_hold_the_exit_wait(server, schema):
    """The exit's first wait covers what was handed over before the exit hook started, not what a
    daemon thread's loop goes on handing over meanwhile: the program ends within the exit's
    bound, not after the close has drained seconds of writes. The loop hands over no faster than
    the server writes until the exit begins: what the exit finds queued (and rightly writes) is
    the same on a busy machine."""
    proc = subprocess.Popen(child(server, schema, LOOP_HANDER), cwd=HERE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=BUFFERED)
    try:
        started = proc.stdout.readline().strip()
        took = ended_within(proc, 60)  # killed when it has not ended by then
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert started == "main ends" and took is not None and took < 5.0, (started, took)
    assert proc.returncode == 0, proc.stderr.read()[-3000:]
    assert count_rows(server, schema, "commands") > 0


# --- a write after the exit hook ----------------------------------------------------------------

EARLY_HOOK = r"""
store = connect(PostgresLogger(DSN, min_connections=1, max_connections=2))
sid = store.start_session(1)
"""

FIRST_HOOK = r"""
import atexit

def clean_up():  # the program's own hook, registered before the library's import: runs after it
    try:
        store.log_command(sid, "at exit", {}, 0, 1.0)
        print("written", flush=True)
    except Exception as e:
        print(type(e).__name__, e, flush=True)

atexit.register(clean_up)
"""


def test_a_write_after_the_exit_hook_says_the_store_was_closed_at_the_end(server, schema):
    p = subprocess.run(child(server, schema, EARLY_HOOK, first=FIRST_HOOK), cwd=HERE, capture_output=True, text=True, timeout=60,
                       env=BUFFERED)
    assert p.returncode == 0, p.stderr[-3000:]
    assert p.stdout.strip() == "InterfaceError the store was closed at the program's end", p.stdout


# --- a report scheduled on a loop that stops and is never closed ---------------------------------

UNCLOSED_LOOPS = r"""
import gc

store = connect(PostgresLogger(DSN, min_connections=1, max_connections=1))

def fds():
    return len(os.listdir("/proc/self/fd"))

handled = []

def handler(loop, context):
    on_report_thread = report_thread()  # opens a file of /proc: done before it is counted
    handled.append(on_report_thread)
    os.write(1, f"handled {on_report_thread}\n".encode())

def stopped_with_a_report():
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(handler)

    def hand_over_and_stop():
        store.log_command("no-such-session", "x", {}, 0, 1.0)
        loop.stop()  # the loop ends after this pass: the report scheduled meanwhile stays
        deadline = time.monotonic() + 10
        while not loop._ready and time.monotonic() < deadline:
            time.sleep(0.005)

    loop.call_soon(hand_over_and_stop)
    loop.run_forever()
    return loop

gc.collect()
before = fds()
dropped = [stopped_with_a_report() for _ in range(5)]
kept = [stopped_with_a_report() for _ in range(5)]  # still referenced at the end
del dropped
gc.collect()
deadline = time.monotonic() + 10
while len(handled) < 5 and time.monotonic() < deadline:  # the dropped loops' reports
    time.sleep(0.005)
print("fds", fds() - before - 5 * 3, flush=True)  # the kept loops' epoll and self-pipe
"""


def test_reports_on_loops_never_closed_are_delivered_and_the_loops_go(server, schema):
    """Ten loops stop with a failure scheduled and are never closed: the five dropped are
    collected (their descriptors with them) and the handler set on them still gets their reports
    on the report thread; the five still referenced at the end get theirs there at exit."""
    p = subprocess.run(child(server, schema, UNCLOSED_LOOPS), cwd=HERE, capture_output=True, text=True,
                       timeout=60, env=BUFFERED)
    assert p.returncode == 0, p.stderr[-3000:]
    assert "fds 0" in p.stdout, (p.stdout, p.stderr[-3000:])
    assert p.stdout.count("handled True") == 10, (p.stdout, p.stderr[-3000:])
    assert "PostgresLogger.log_command failed" not in p.stderr, p.stderr[-3000:]


CLOSED_LOOPS = r"""
store = connect(PostgresLogger(DSN, min_connections=1, max_connections=1))
handled = []

class OwnLoop(asyncio.SelectorEventLoop):
    def call_exception_handler(self, context):
        handled.append(report_thread())

def handler(loop, context):
    handled.append(report_thread())

def run_once(kind):
    loop = OwnLoop() if kind == "the loop class's own method" else asyncio.new_event_loop()
    if kind == "a handler set on the loop":
        loop.set_exception_handler(handler)

    def hand_over_and_stop():
        store.log_command("no-such-session", "x", {}, 0, 1.0)  # fails: no such session
        loop.stop()
        deadline = time.monotonic() + 10
        while not loop._ready and time.monotonic() < deadline:  # its report is scheduled on the loop
            time.sleep(0.002)

    loop.call_soon(hand_over_and_stop)
    loop.run_forever()
    loop.close()  # the scheduled report is dropped: the report thread delivers it

for _ in range(5):
    run_once(sys.argv[4])  # the loop is let go here
deadline = time.monotonic() + 10
while len(handled) < 5 and time.monotonic() < deadline:
    time.sleep(0.01)
print(handled.count(True), flush=True)
"""


@pytest.mark.parametrize("kind", ["a handler set on the loop", "the loop class's own method"])
def test_a_report_dropped_by_a_closed_loop_reaches_what_the_program_set(server, schema, kind):
    """A function makes, runs and closes its own loop with a report still scheduled there, and
    lets the loop go: the report thread still calls what the program set to take the loop's
    failures (the handler, or a loop class's own call_exception_handler), never a library line."""
    p = subprocess.run(child(server, schema, CLOSED_LOOPS, kind), cwd=HERE, capture_output=True, text=True,
                       timeout=60, env=BUFFERED)
    assert p.returncode == 0, p.stderr[-3000:]
    assert p.stdout.strip() == "5", (p.stdout, p.stderr[-3000:])
    assert "PostgresLogger.log_command failed" not in p.stderr, p.stderr[-3000:]


BLOCKED_LOOP = r"""
store = connect(PostgresLogger(DSN, min_connections=1, max_connections=1))
loops = []

async def blocked():
    store.log_command("no-such-session", "x", {}, 0, 1.0)  # fails: its report is scheduled here
    time.sleep(600)  # the loop never runs again

def run():
    loop = asyncio.new_event_loop()
    loops.append(loop)
    loop.run_until_complete(blocked())

threading.Thread(target=run, daemon=True).start()
deadline = time.monotonic() + 10
while not (loops and loops[0]._ready) and time.monotonic() < deadline:
    time.sleep(0.005)
print("scheduled", bool(loops and loops[0]._ready), flush=True)
"""


def test_a_report_left_on_a_daemon_threads_blocked_loop_is_counted_at_exit(server, schema):
    p = subprocess.run(child(server, schema, BLOCKED_LOOP), cwd=HERE, capture_output=True, text=True,
                       timeout=60, env=BUFFERED)
    assert p.returncode == 0 and p.stdout.strip() == "scheduled True", (p.stdout, p.stderr[-3000:])
    assert ("PostgresLogger: 1 failure report(s) still waiting at exit on a running loop that did not run them"
            in p.stderr.splitlines()), p.stderr[-3000:]


# --- connect() waiting in the column step of an older store ------------------------------------

CONNECT_IN_COLUMN_STEP = r"""
APP = "col_" + SCHEMA
store = PostgresLogger(sys.argv[4] + " application_name=" + APP + " " + DSN, min_connections=1)

def connecting():
    try:
        asyncio.run(store.connect())
        os.write(1, b"connected\n")
    except BaseException as e:
        os.write(1, f"{type(e).__name__} {e}\n".encode())

threading.Thread(target=connecting, daemon=True).start()
while psql(f"SELECT count(*) FROM pg_stat_activity WHERE application_name = '{APP}' "
           f"AND query LIKE '%ADD COLUMN%'") == "0":
    time.sleep(0.02)
time.sleep(0.5)  # a few tries into the wait
os.write(1, b"main ends\n")
"""


@pytest.mark.parametrize("timeout", ["connect_timeout=0", "connect_timeout=6"])
def test_a_connect_waiting_in_the_column_step_does_not_hold_the_programs_end(server, schema, timeout):
    """The main thread returns while connect() waits in a daemon thread for an older store's
    sessions table, which a dashboard's open transaction holds (no end, or a bound of 6 s): the
    program ends at once, and nothing is added to the table once it has."""
    end_dashboard = pgcluster.older_store_held(server, schema)
    proc = None
    try:
        proc = subprocess.Popen(child(server, schema, CONNECT_IN_COLUMN_STEP, timeout), cwd=HERE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=BUFFERED)
        started = proc.stdout.readline()
        took = ended_within(proc, 30)  # from the main thread's end
        out, err = proc.communicate()
        assert proc.returncode == 0, err[-3000:]
        assert started == "main ends\n" and took is not None and took < 2.0, (started, took, err[-3000:])
        assert out in ("", "InterfaceError the store was closed at the program's end\n"), out
        assert server.psql(f"SELECT count(*) FROM pg_stat_activity WHERE application_name = 'col_{schema}'") == [["0"]]
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        end_dashboard()
    time.sleep(0.5)  # a try left behind would take the lock now
    assert pgcluster.column_count(server, schema) == 0
