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
# first): argv[1] the connection string, argv[2] the socket folder, argv[3] the schema. hold(seconds) has another session hold the commands table for that long (the writes
# handed over wait for it and fail once it goes: their session does not exist).
PROLOGUE = r"""
import asyncio, os, subprocess, sys, threading, time
sys.path.insert(0, %r)
DSN, SOCKET, SCHEMA = sys.argv[1], sys.argv[2], sys.argv[3]

def psql(sql):
    return subprocess.run(["psql", "-X", "-A", "-t", "-h", SOCKET, "-U", "tarvik", "-d", "postgres", "-c", sql],
                          capture_output=True, text=True).stdout.strip()

def hold(seconds):
    table = SCHEMA + ".commands"
    subprocess.Popen(["psql", "-X", "-q", "-h", SOCKET, "-U", "tarvik", "-d", "postgres", "-c",
                      f"BEGIN; LOCK TABLE {table} IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep({seconds}); COMMIT"],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while psql(f"SELECT count(*) FROM pg_locks WHERE relation = '{table}'::regclass AND granted") == "0":
        time.sleep(0.02)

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
    hold(0.5)

    async def main():
        store.log_command("no-such-session", "x", {}, 0, 1.0)  # fails once the lock goes

    asyncio.run(main())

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


# --- the exit wait: reports first, then the pools closed; its one line ----------------------------

HANDLER_WRITES = r"""
store = connect(PostgresLogger(DSN, min_connections=1, max_connections=4))
sid = store.start_session(1)

def handler(loop, context):  # the program keeps its errors in the store
    store.log_command(sid, "error", {"message": context["message"]}, 1, 0.0)

hold(0.5)

async def main():
    asyncio.get_running_loop().set_exception_handler(handler)
    for i in range(3):
        store.log_command("no-such-session", f"x{i}", {}, 0, 1.0)  # fail during the exit wait

asyncio.run(main())
"""


def test_a_handler_writing_to_the_store_during_the_exit_wait_is_served(server, schema):
    p = subprocess.run(child(server, schema, HANDLER_WRITES), cwd=HERE, capture_output=True, text=True,
                       timeout=60, env=BUFFERED)
    assert p.returncode == 0, p.stderr[-3000:]
    assert count_rows(server, schema, "commands", "command = 'error'") == 3, p.stderr[-3000:]
    assert "pool is closed" not in p.stderr and "given up" not in p.stderr, p.stderr[-3000:]


SLOW_REPORTS = r"""
store = connect(PostgresLogger(DSN, min_connections=2, max_connections=10))
pause, count = float(sys.argv[4]), int(sys.argv[5])

MAIN = threading.main_thread().ident

def handler(loop, context):
    if report_thread():
        while MAIN in sys._current_frames():  # no Python frame: the main thread is in the exit hook
            time.sleep(0.005)
        os.write(1, b"reported\n")
        if pause < 0:
            threading.Event().wait()  # never returns
        time.sleep(pause)

hold(0.3)

async def main():
    asyncio.get_running_loop().set_exception_handler(handler)
    for i in range(count):
        store.log_command("no-such-session", f"x{i}", {}, 0, 1.0)

asyncio.run(main())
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
"""


def test_a_daemon_thread_writing_at_exit_does_not_hold_the_exit_wait(server, schema):
    """The exit's first wait is for what was handed over and its reports, not for the blocking
    calls of a daemon thread that never stops: the pools close at once, and the thread's next
    call is told why."""
    t0 = time.monotonic()
    p = subprocess.run(child(server, schema, DAEMON_WRITER), cwd=HERE, capture_output=True, text=True, timeout=60,
                       env=BUFFERED)
    took = time.monotonic() - t0
    assert p.returncode == 0, p.stderr[-3000:]
    assert took < 4.0, f"the program took {took:.1f} s to end"
    assert count_rows(server, schema, "commands") > 0
    assert p.stdout in ("", "InterfaceError the store was closed at the program's end\n"), p.stdout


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

def handler(loop, context):
    os.write(1, f"handled {report_thread()}\n".encode())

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
print("fds", fds() - before - 5 * 3, flush=True)  # the kept loops' epoll and self-pipe
"""


def test_reports_on_loops_never_closed_are_delivered_and_the_loops_go(server, schema):
    """Ten loops stop with a failure scheduled and are never closed: the five dropped are
    collected (their descriptors with them) and their reports become library lines; the five
    still referenced at the end get theirs on the report thread at exit."""
    p = subprocess.run(child(server, schema, UNCLOSED_LOOPS), cwd=HERE, capture_output=True, text=True,
                       timeout=60, env=BUFFERED)
    assert p.returncode == 0, p.stderr[-3000:]
    assert "fds 0" in p.stdout, (p.stdout, p.stderr[-3000:])
    assert p.stdout.count("handled True") == 5, (p.stdout, p.stderr[-3000:])
    assert p.stderr.count("PostgresLogger.log_command failed: IntegrityError") == 5, p.stderr[-3000:]
