"""The program's Ctrl-C ends every wait of the library, on any thread: a wait on a worker thread
(asyncio.to_thread, a thread of the program's own) ends with KeyboardInterrupt within a slice,
under asyncio.run and under Python's default handler; what the wait was doing leaves nothing
behind. Under a SIGINT handler of the program's own that does not raise, the program decides: the
wait goes on."""
import select
import signal
import time

import pytest

from child_python import BUFFERED_WITH_HELPERS, python_c, started_with_stderr

pytestmark = pytest.mark.timeout(60)

# The child starts `work` (a library wait that does not end on its own) on a worker thread under
# `runner`, says READY once the worker waits inside the library call, and says ENDED with what the
# worker's call raised and when (its monotonic clock, the test's too); at the end, LEFT with what
# is left (files, rows, threads).
CHILD = r"""
import asyncio, dis, os, signal, sqlite3, sys, threading, time
from child_python import say
from tarvik.logging import SQLiteLogger
from tarvik.report import write_report

kind, runner, folder = sys.argv[1], sys.argv[2], sys.argv[3]
db = os.path.join(folder, "flights.db")
store = SQLiteLogger(db)
sid = store.start_session(1)
store.log_command(sid, "takeoff", {}, 255, 1.0)

def rows():
    c = sqlite3.connect(db)
    try:
        names = [r[0] for r in c.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
        return sum(c.execute(f'SELECT count(*) FROM "{n}"').fetchone()[0] for n in names)
    finally:
        c.close()

before_rows = rows()
lock = None
if kind == "store":        # the store's busy wait on a file another connection holds
    lock = sqlite3.connect(db, isolation_level=None, timeout=0)
    lock.execute("BEGIN EXCLUSIVE")
    work = lambda: store.log_command(sid, "land", {}, 255, 1.0)
else:                      # the report's wait for a reader of a FIFO nobody opens
    fifo = os.path.join(folder, "page.fifo")
    os.mkfifo(fifo)
    work = lambda: write_report(db, fifo)

threads_before = threading.active_count()
ended = threading.Event()

def watched():
    me = threading.get_ident()
    def tell():   # once the worker is inside the library call: its frame stands at the call while
        while True:   # this thread holds the GIL, which only the library's own waits let go of
            frame = sys._current_frames().get(me)
            if frame is not None and frame.f_code.co_name == "<lambda>" and \
                    dis.opname[frame.f_code.co_code[frame.f_lasti]] == "CALL":
                break
            time.sleep(0.005)
        say("READY")
    threading.Thread(target=tell, daemon=True).start()
    try:
        work()
        say(f"ENDED returned {time.monotonic()}")
    except BaseException as e:
        say(f"ENDED {type(e).__name__} {time.monotonic()}")
        if not isinstance(e, KeyboardInterrupt):
            raise
    finally:
        ended.set()

try:
    if runner == "asyncio.run":
        asyncio.run(asyncio.to_thread(watched))
    else:
        if runner == "own handler":
            signal.signal(signal.SIGINT, lambda *a: None)   # a handler that does not raise
        t = threading.Thread(target=watched)
        t.start()
        while t.is_alive():
            t.join(0.05)
except KeyboardInterrupt:
    pass
ended.wait(10)
time.sleep(0.3)   # the helper threads gone
if lock is not None:
    lock.rollback()
    lock.close()
store.close()
parts = sorted(n for n in os.listdir(folder) if n.endswith(".part"))
say(f"LEFT rows={rows() - before_rows} parts={parts} threads={threading.active_count() - threads_before}")
"""


@pytest.mark.parametrize("kind", ["store", "report"])
@pytest.mark.parametrize("runner", ["asyncio.run", "own handler", "default handler"])
def test_ctrl_c_ends_a_library_wait_on_a_worker_thread(tmp_path, kind, runner):
    with started_with_stderr(python_c(CHILD, kind, runner, tmp_path), False, env=BUFFERED_WITH_HELPERS) as p:
        line = p.stdout.readline()
        assert line.startswith("READY"), (line, p.stderr.read() if p.poll() is not None else "")
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        if runner == "own handler":
            # The program's own handler decides (it does not raise): the worker's wait goes on.
            ready, _, _ = select.select([p.stdout], [], [], 1.0)
            assert not ready, p.stdout.readline()
            p.kill()
            p.communicate(timeout=30)
            return
        line = p.stdout.readline()
        out, err = p.communicate(timeout=30)
    assert line.split()[:2] == ["ENDED", "KeyboardInterrupt"], (line, out, err[-3000:])
    # When the worker's call ended (not when this process got round to reading it): a slice, and
    # the moments the child's threads wait for a core and the GIL.
    took = float(line.split()[2]) - sent
    assert took < 0.5, took
    assert "LEFT rows=0 parts=[] threads=0" in out, (out, err[-3000:])
    assert p.returncode == 0 and "Traceback" not in err, (p.returncode, err[-3000:])


def handler_under(how):
    """Whether the library hears the SIGINT handler in place under `how` as one that ends the run."""
    import asyncio
    import tarvik._testing as testing

    async def look():
        return testing.program_handler_stops()
    if how == "asyncio.run":
        return asyncio.run(look())
    if how == "asyncio.Runner":
        with asyncio.Runner() as runner:
            return runner.run(look())
    previous = signal.signal(signal.SIGINT, {"own handler": lambda *a: None, "ignored": signal.SIG_IGN,
                                             "default handler": signal.default_int_handler}[how])
    try:
        return testing.program_handler_stops()
    finally:
        signal.signal(signal.SIGINT, previous)


# Ctrl-C reaches a wait on a worker thread under asyncio.run only while the library recognises the
# runner's handler, which it reads from how asyncio installs it (a bound method of its Runner in a
# functools.partial): a best effort, which this test holds to the interpreter in use.
@pytest.mark.parametrize("how, stops", [("asyncio.run", True), ("asyncio.Runner", True), ("default handler", True),
                                        ("own handler", False), ("ignored", False)])
def test_the_library_recognises_the_handlers_that_end_a_run(python_sigint, how, stops):
    assert handler_under(how) is stops, (
        f"the library no longer reads the SIGINT handler under {how} as it should: asyncio's way of installing "
        "its handler has changed, and Ctrl-C no longer reaches waits on worker threads under it")
