"""The library's printed lines while the program ends: a daemon thread inside a buffered stream's
write when the interpreter ends would leave the stream's lock taken, and the interpreter's last
flush abort the process. Each case runs a child program with buffered standard streams."""
import json
import os
import select
import signal
import subprocess
import sys
import threading
import time

import pytest

from child_python import BUFFERED
from line_support import full_pipe

pytestmark = pytest.mark.timeout(120)


# The library's threads say lines while the program ends with 8190 bytes in its stdout buffer and
# a reader that is behind: their lines go to standard error, never into the program's stream, and
# the program ends normally with its whole output. A call's own line on a daemon thread of the
# program's is that thread's print(), as the program's own.
LINE_ROADS = {
    "library thread's lines": "from tarvik import _testing\n"
                              "work = lambda: [_testing.diag_lines('lib', 100) for _ in range(1000)]\n",
    "a drone text's road": "from tarvik import _testing\n"
                           "work = lambda: [_testing.diag_line('[STATUSTEXT] x', on_thread=True) for _ in range(1000)]\n",
}
SLOW_READER = """
import sys, threading, time
sys.stdout.write("x" * 8190)
{road}
threading.Thread(target=work, daemon=True).start()
time.sleep(0.3)
"""


@pytest.mark.parametrize("road", LINE_ROADS)
def test_a_line_waiting_for_a_slow_reader_at_exit_does_not_abort(road):
    r, w = full_pipe()
    p = subprocess.Popen([sys.executable, "-c", SLOW_READER.format(road=LINE_ROADS[road])], stdout=w,
                         stderr=subprocess.PIPE, env=BUFFERED)
    os.close(w)
    time.sleep(1.5)  # the reader is behind
    out = []
    reader = threading.Thread(target=lambda: out.extend(iter(lambda: os.read(r, 1 << 16), b"")))
    reader.start()
    err = p.stderr.read().decode()
    p.wait(timeout=60)
    reader.join()
    os.close(r)
    assert p.returncode == 0 and "Fatal Python error" not in err, err[-2000:]
    assert b"".join(out).lstrip(b".") == b"x" * 8190
    for line in err.splitlines():
        assert line.startswith(("lib ", "[STATUSTEXT] x")) or "library lines dropped" in line, line


REPLACED_STDOUT = r"""
import atexit, sys, threading
stop = threading.Event()
def worker():
    stop.wait()
    from tarvik import _testing
    _testing.diag_line("lib: worker stopping")
t = threading.Thread(target=worker, daemon=True)
def shutdown():
    stop.set()
    t.join()
atexit.register(shutdown)          # before the import: runs after the library's hooks
import tarvik
sys.stdout = open(sys.argv[1], "w")
t.start()
print("main: line 1")
"""


def test_a_line_after_the_exit_hook_goes_to_the_programs_own_stdout(tmp_path):
    """Once the hooks run, another thread's line goes to the descriptor of the program's own
    sys.stdout, not the process's (its place among the stream's still buffered lines may differ)."""
    log = tmp_path / "app.log"
    p = subprocess.run([sys.executable, "-c", REPLACED_STDOUT, str(log)], capture_output=True, text=True,
                       timeout=60, env=BUFFERED)
    assert p.returncode == 0, p.stderr
    assert p.stdout == ""
    assert sorted(log.read_text().splitlines()) == ["lib: worker stopping", "main: line 1"]


# A clean-up hook registered before the library's import runs after the library's own (a "land on
# exit" hook): a drone's line said there comes out on standard error while it runs, however the
# hook ends (returns, a supervisor's SIGTERM, os._exit); the program's stdout keeps its own.
LATE_HOOK = r"""
import atexit, os, signal, sys
signal.signal(signal.SIGTERM, signal.SIG_DFL)
def landing():
    _testing.diag_line("status text: landing", on_thread=True)
    sys.stdin.readline()               # the test has read the line
    if sys.argv[1] == "sigterm":
        os.kill(os.getpid(), signal.SIGTERM)
    if sys.argv[1] == "os._exit":
        os._exit(0)
    sys.stdout.write("hook done\n")
atexit.register(landing)           # before the import: runs after the library's hooks
from tarvik import _testing
sys.stdout.write("the program's line\n")   # left in its buffer
"""


@pytest.mark.parametrize("stdio", ["buffered", "unbuffered"])  # PYTHONUNBUFFERED: a text stream over a bare file
@pytest.mark.parametrize("end, code", [("returns", 0), ("sigterm", -signal.SIGTERM), ("os._exit", 0)])
def test_a_line_said_in_a_later_exit_hook_comes_out_while_the_hook_runs(end, code, stdio):
    env = dict(BUFFERED, **({"PYTHONUNBUFFERED": "1"} if stdio == "unbuffered" else {}))
    p = subprocess.Popen([sys.executable, "-c", LATE_HOOK, end], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env)
    try:
        got = b""
        deadline = time.monotonic() + 20
        while not got.endswith(b"status text: landing\n") and time.monotonic() < deadline:
            if select.select([p.stderr], [], [], 0.1)[0]:
                chunk = os.read(p.stderr.fileno(), 1 << 16)
                if not chunk:
                    break
                got += chunk
        assert got == b"status text: landing\n", got
        p.stdin.write(b"go\n")
        p.stdin.flush()
        out, err = p.communicate(timeout=30)
        assert p.returncode == code, err.decode()[-2000:]
        want = {"returns": b"the program's line\nhook done\n", "sigterm": b"", "os._exit": b""}[end]
        if stdio == "unbuffered" and end != "returns":
            want = b"the program's line\n"
        assert out == want, out
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


# The same with stdout a terminal: the line comes out on standard error while the hook runs; the
# terminal gets the program's lines.
def test_a_line_said_in_a_later_exit_hook_comes_out_on_a_terminal_while_the_hook_runs():
    import pty
    import tty
    m, s = pty.openpty()
    tty.setraw(s)
    p = subprocess.Popen([sys.executable, "-c", LATE_HOOK, "returns"], stdin=subprocess.PIPE, stdout=s,
                         stderr=subprocess.PIPE, env=BUFFERED)
    os.close(s)
    try:
        said = b""
        deadline = time.monotonic() + 20
        while not said.endswith(b"status text: landing\n") and time.monotonic() < deadline:
            if select.select([p.stderr], [], [], 0.1)[0]:
                said += os.read(p.stderr.fileno(), 1 << 16)
        assert said == b"status text: landing\n", said
        got = b""
        while not got.endswith(b"the program's line\n") and time.monotonic() < deadline:
            if select.select([m], [], [], 0.1)[0]:
                got += os.read(m, 1 << 16)
        assert got == b"the program's line\n", got
        p.stdin.write(b"go\n")
        p.stdin.flush()
        assert p.wait(timeout=30) == 0, p.stderr.read().decode()[-2000:]
        while select.select([m], [], [], 0.5)[0]:
            try:
                got += os.read(m, 1 << 16)
            except OSError:              # the terminal's other side closed
                break
        assert got == b"the program's line\nhook done\n", got
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        p.stdin.close()
        p.stderr.close()
        os.close(m)


# A later hook closes descriptor 1, and a file of its own takes that number: the library's line
# said after that is not the program's stream's, and never lands in the file.
REUSED_STDOUT = r"""
import atexit, os, sys, time
def late():
    sys.stdout.flush()
    os.close(1)
    f = open(sys.argv[1], "w")
    assert f.fileno() == 1
    _testing.diag_line("library line", on_thread=True)
    time.sleep(0.5)
    f.write("the hook's record\n")
    f.close()
atexit.register(late)              # before the import: runs after the library's hooks
from tarvik import _testing
"""


def test_a_line_after_a_later_hook_gave_descriptor_1_to_a_file_never_lands_there(tmp_path):
    record = tmp_path / "record.txt"
    p = subprocess.run([sys.executable, "-c", REUSED_STDOUT, str(record)], capture_output=True, timeout=60,
                       env=BUFFERED)
    assert p.returncode == 0, p.stderr.decode()[-2000:]
    assert record.read_text() == "the hook's record\n"


SLOW_WRITER = r"""
import atexit, os, sys, threading, time
atexit.register(lambda: os.write(2, b"early hook ran\n"))   # before the import: runs after the library's
from tarvik import _testing
class Slow:
    def write(self, s):
        time.sleep(3)
        return len(s)
    def flush(self):
        pass
sys.stdout = Slow()
threading.Thread(target=lambda: _testing.diag_line("lib"), daemon=True).start()
time.sleep(0.2)
{end}
"""


def test_a_calls_line_under_way_in_a_slow_stream_holds_up_no_later_hook_nor_ctrl_c():
    """A daemon thread's call writes its line through a stream that takes 3 s: the program's end
    waits for no such write; the later hooks run, and a Ctrl-C meanwhile ends nothing badly."""
    # Unbuffered: a buffered readline could take "early hook ran" with "main ends".
    p = subprocess.Popen([sys.executable, "-c", SLOW_WRITER.format(end="os.write(2, b'main ends\\n')")],
                         stderr=subprocess.PIPE, env=BUFFERED, bufsize=0)
    assert p.stderr.readline() == b"main ends\n"
    time.sleep(0.3)
    p.send_signal(signal.SIGINT)
    err = p.communicate(timeout=30)[1].decode()
    assert p.returncode == 0 and "early hook ran" in err and "Fatal Python error" not in err, err


def test_a_forked_child_does_not_wait_for_its_parents_line_under_way():
    fork = """
pid = os.fork()
if pid == 0:
    sys.exit(0)
start = time.monotonic()
os.waitpid(pid, 0)
os.write(2, b"child took %.3f s\\n" % (time.monotonic() - start))
os._exit(0)
"""
    p = subprocess.run([sys.executable, "-c", SLOW_WRITER.format(end=fork)], capture_output=True, text=True,
                       timeout=60, env=BUFFERED)
    took = [line for line in p.stderr.splitlines() if line.startswith("child took")]
    assert len(took) == 1 and float(took[0].split()[2]) < 2.5, p.stderr


# A child the program forks itself: through sys.exit its queued lines get their time at the end;
# os._exit ends it at once, and of its lines those written by then came whole, in order.
FORKED_BURST = """
import os, sys
from tarvik import _testing
pid = os.fork()
if pid == 0:
    _testing.diag_lines("child", 4000)
    {end}(0)
os.waitpid(pid, 0)
os.write(2, b"parent done\\n")
"""


@pytest.mark.parametrize("end", ["sys.exit", "os._exit"])
def test_a_forked_childs_queued_lines_at_its_end(end):
    p = subprocess.run([sys.executable, "-c", FORKED_BURST.format(end=end)], capture_output=True, text=True,
                       timeout=60, env=BUFFERED)
    assert p.returncode == 0, p.stderr[-2000:]
    lines = p.stderr.splitlines()
    assert lines[-1] == "parent done", p.stderr[-2000:]
    said = [f"child {i}" for i in range(4000)]
    if end == "sys.exit":
        assert lines[:-1] == said
    else:
        assert lines[:-1] == said[:len(lines) - 1]


MANY_WRITERS = r"""
import sys, threading
from tarvik import _testing
sys.setswitchinterval(1e-6)
def work(i):
    for n in range(5000):
        _testing.diag_line(f"thread {i} line {n}", on_thread=True)
threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
for t in threads: t.start()
for t in threads: t.join()
"""


@pytest.mark.parametrize("stdio", ["buffered", "unbuffered"])
def test_lines_of_threads_at_once_come_out_whole(stdio):
    """Library lines said on four threads at once: each whole on standard error, none lost, the
    program's stdout untouched."""
    env = dict(BUFFERED, **({"PYTHONUNBUFFERED": "1"} if stdio == "unbuffered" else {}))
    p = subprocess.run([sys.executable, "-c", MANY_WRITERS], capture_output=True, timeout=100, env=env)
    assert p.returncode == 0, p.stderr.decode(errors="replace")[-2000:]
    assert p.stdout == b""
    lines = p.stderr.split(b"\n")
    assert lines[-1] == b""
    assert sorted(lines[:-1]) == sorted(f"thread {i} line {n}".encode() for i in range(4) for n in range(5000))


INTERRUPTED_WRITE = r"""
import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
from tarvik import _testing
class Interrupted:
    def write(self, s):
        raise KeyboardInterrupt
    def flush(self):
        pass
real, sys.stdout = sys.stdout, Interrupted()
try:
    _testing.diag_line("a line")
    for _ in range(100):
        time.sleep(0.01)
    real.write("not interrupted\n")
except KeyboardInterrupt:
    real.write("interrupted\n")
"""


def test_an_interrupt_that_met_a_line_reaches_the_program():
    """Ctrl-C that lands inside the stream's write of a library line is the program's: it is
    raised again, not dropped with the failed write; as with print(), the line is not written
    again elsewhere."""
    p = subprocess.run([sys.executable, "-c", INTERRUPTED_WRITE], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines() == ["interrupted"]


LONG_LINES_AT_THE_END = r"""
import atexit, threading, time
atexit.register(lambda: time.sleep(1))      # the program's clean-up, registered before the import
from tarvik import _testing
BIG = "x" * 200000
threading.Thread(target=lambda: _testing.diag_line("A" + BIG, on_thread=True), daemon=True).start()
time.sleep(0.2)
threading.Thread(target=lambda: _testing.diag_line("C" + BIG, on_thread=True), daemon=True).start()
time.sleep(0.3)
print("the program's line")
"""


def test_long_library_lines_while_standard_error_is_behind_at_the_end_come_whole_or_are_counted():
    """Lines longer than a pipe takes whole, said while standard error's reader is behind as the
    program ends: the program ends normally within the writer's bound, its stdout whole; each such
    line comes shortened to what a pipe takes whole, its end saying so, or is counted among the
    dropped."""
    for _ in range(2):
        p = subprocess.Popen([sys.executable, "-c", LONG_LINES_AT_THE_END], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=BUFFERED)
        time.sleep(2.5)  # not reading stderr: the writer waits for its reader as the program ends
        start = time.monotonic()
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0 and b"Fatal Python error" not in err, err[-2000:]
        assert time.monotonic() - start < 5
        assert out == b"the program's line\n"
        cut = b" ... [200001 bytes, cut]"
        lines = [line for line in err.split(b"\n") if line]
        whole = [line[:1] for line in lines if line.endswith(cut) and len(line) + 1 == 4096]
        assert len(whole) + len([line for line in lines if b"library lines dropped" in line]) == len(lines), lines
        dropped = [int(line.split()[0]) for line in err.split(b"\n") if b"library lines dropped" in line]
        assert len(whole) + sum(dropped) == 2, (whole, dropped, err[-300:])


CONSOLE = r"""
import json, queue, sys, threading, time
from tarvik import _testing
shown, pending = [], queue.Queue()
class Console:                      # a window's console: another thread's text waits for the window
    def write(self, s):
        if threading.current_thread() is threading.main_thread():
            shown.append(s)
            return len(s)
        done = threading.Event()
        pending.put((s, done))
        done.wait(5)
        return len(s)
    def flush(self):
        pass
sys.stdout = Console()
worker = threading.Thread(target=lambda: _testing.diag_line("worker line"), daemon=True)
worker.start()
time.sleep(0.2)
start = time.monotonic()
for i in range(3):
    _testing.diag_line(f"main line {i}")
took = time.monotonic() - start
while not pending.empty():
    s, done = pending.get()
    shown.append(s)
    done.set()
worker.join()
sys.stdout = sys.__stdout__
print(json.dumps([took, "".join(shown).splitlines()]))
"""


def test_a_console_object_whose_write_waits_for_its_window_keeps_every_line():
    p = subprocess.run([sys.executable, "-c", CONSOLE], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    took, shown = json.loads(p.stdout)
    assert took < 1.0 and shown == ["main line 0", "main line 1", "main line 2", "worker line"]


# stdout a terminal whose reader pauses with less room than the program's buffered output: poll()
# calls it writable, yet a flush there would wait for the reader. The library never flushes where
# the room cannot be measured, so a later hook ("land on exit") runs at once; only the
# interpreter's own last flush waits for the reader, as without the library.
PAUSED_TERMINAL = r"""
import atexit, fcntl, os, select, sys
atexit.register(lambda: os.write(2, b"land hook\n"))   # before the import: runs after the library's hooks
from tarvik import _testing
fl = fcntl.fcntl(1, fcntl.F_GETFL)
fcntl.fcntl(1, fcntl.F_SETFL, fl | os.O_NONBLOCK)
while True:                          # the terminal's buffer full
    try:
        os.write(1, b"f" * 63 + b"\n")
    except BlockingIOError:
        break
fcntl.fcntl(1, fcntl.F_SETFL, fl)
os.write(2, b"filled\n")
sys.stdin.readline()                 # the reader has taken some and pauses
select.select([], [1], [], 5)
sys.stdout.write("p" * 6000)         # a partial line, kept in the stream's buffer
os.write(2, b"ended\n")
"""


def test_a_later_exit_hook_runs_at_once_with_stdout_a_paused_terminal():
    import pty
    import tty
    m, s = pty.openpty()
    tty.setraw(s)
    # Unbuffered: a buffered readline could take "land hook" with "ended", and select would wait.
    p = subprocess.Popen([sys.executable, "-c", PAUSED_TERMINAL], stdin=subprocess.PIPE, stdout=s,
                         stderr=subprocess.PIPE, env=BUFFERED, bufsize=0)
    os.close(s)
    try:
        assert p.stderr.readline() == b"filled\n"
        os.read(m, 3000)
        p.stdin.write(b"go\n")
        p.stdin.flush()
        assert p.stderr.readline() == b"ended\n"  # the script's end (its own wait for room may take a while)
        ready = select.select([p.stderr], [], [], 5)[0]  # the reader still paused
        assert ready and p.stderr.readline() == b"land hook\n"
        got = b""
        while not got.endswith(b"p" * 6000):
            if not select.select([m], [], [], 20)[0]:
                break
            got += os.read(m, 1 << 16)
        assert got.endswith(b"p" * 6000)
        assert p.wait(timeout=20) == 0
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        os.close(m)
