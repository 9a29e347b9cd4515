"""The line thread beside the program's own moves: a fork while it writes a line, a program whose
stream takes a lock of its own around write or flush (or lies over a buffer object of its own), a
stdout pipe smaller than what a flush may write. Each case runs a child without a drone: its
library lines come from a thread of the library (`_testing.diag_line(..., on_thread=True)`)."""
import contextlib
import fcntl
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from child_python import BUFFERED, DEFAULT_SIGINT, HERE
from test_lines_stalled import F_SETPIPE_SZ

pytestmark = pytest.mark.timeout(60)

HEAD = r"""
import io, os, sys, threading, time
from tarvik import _testing
from line_support import library_lines_written
def report(text):
    os.write(2, (text + "\n").encode())
"""


def run_child(code, *args, timeout=20, stdout=subprocess.PIPE):
    p = subprocess.run([sys.executable, "-c", DEFAULT_SIGINT + HEAD + code, *map(str, args)], cwd=HERE,
                       stdout=stdout, stderr=subprocess.PIPE, text=True, timeout=timeout, env=BUFFERED)
    assert p.returncode == 0 and "Fatal Python error" not in p.stderr, p.stderr[-3000:]
    return p


def reports(p):
    return dict(line.split(" ", 1) for line in p.stderr.splitlines() if " " in line)


# A fork while the line thread's write is under way: the fork waits for it, so the child has no
# stream whose buffer lock a thread it lacks holds, and its own prints reach the output.
FORK_DURING_WRITE = r"""
entered, release = threading.Event(), threading.Event()
class Slow(io.RawIOBase):  # a buffer whose write of the library line waits for `release`
    def writable(self):
        return True
    def write(self, b):
        if b"library line" in bytes(b):
            entered.set()
            release.wait(10)
        return os.write(1, bytes(b))
sys.stdout = io.TextIOWrapper(Slow(), write_through=True)
_testing.diag_line("library line", on_thread=True)
assert entered.wait(10)
threading.Timer(0.3, release.set).start()
start = time.monotonic()
pid = os.fork()
if pid == 0:
    kept = sys.stdout
    print("the child's own line")
    import atexit
    atexit._run_exitfuncs()
    report(f"child-kept-its-stdout {sys.stdout is kept}")
    sys.stdout.flush()
    os._exit(0)
report(f"fork-took {time.monotonic() - start}")
report(f"child-status {os.waitpid(pid, 0)[1]}")
"""


def test_a_fork_waits_for_the_line_threads_write_under_way():
    p = run_child(FORK_DURING_WRITE)
    got = reports(p)
    assert got["child-status"] == "0"
    assert got["child-kept-its-stdout"] == "True"
    assert 0.2 <= float(got["fork-took"]) < 5
    assert p.stdout.splitlines().count("the child's own line") == 1
    assert p.stdout.splitlines().count("library line") == 1


# A write that does not end (a terminal that stopped reading; pretended): the fork waits a bounded
# time once, and the child replaces that stream at once, so its own buffered prints come out at
# its exit; a second fork during the same write does not wait again.
FORK_DURING_STUCK_WRITE = r"""
print("parent's line", flush=True)
_testing.pretend_line_in_write(sys.stdout)
for n in range(2):
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        print(f"child {n}: own stdout {sys.stdout is sys.__stdout__}")  # flushed at its exit
        sys.exit(0)
    report(f"fork-{n}-took {time.monotonic() - start}")
    report(f"child-{n}-status {os.waitpid(pid, 0)[1]}")
_testing.pretend_line_in_write(None)
"""


def test_a_fork_during_a_stuck_write_leaves_the_child_a_fresh_stream():
    p = run_child(FORK_DURING_STUCK_WRITE)
    got = reports(p)
    assert got["child-0-status"] == got["child-1-status"] == "0"
    assert 0.5 <= float(got["fork-0-took"]) < 5
    assert float(got["fork-1-took"]) < 0.5
    lines = p.stdout.splitlines()
    assert lines.count("child 0: own stdout True") == 1 and lines.count("child 1: own stdout True") == 1, lines
    assert lines.count("parent's line") == 1


# The line thread waits inside the program's own write or flush (put on the instance) for a lock
# the thread that forks holds: the fork waits its bounded time, and the child keeps the program's
# stream (its write is the program's code, as a thread's print() at a fork), its own line written
# through it.
FORK_DURING_PROGRAMS_WRITE = r"""
held, entered = threading.Lock(), threading.Event()
main = threading.get_ident()
own_write, own_flush = sys.stdout.write, sys.stdout.flush
def wrapped(s):
    if "library" in s:
        entered.set()
    with held:
        return own_write("[wrapped] " + s if s.strip() else s)
def wrapped_flush():
    if threading.get_ident() != main:
        entered.set()
    with held:
        return own_flush()
if sys.argv[1] == "write":
    sys.stdout.write = wrapped
else:
    sys.stdout.flush = wrapped_flush
programs = sys.stdout
with held:
    saying = threading.Thread(target=_testing.diag_line, args=("library line", True))
    saying.start()
    assert entered.wait(10)
    pid = os.fork()
    if pid == 0:
        held.release()
        print("the child's own line")
        report(f"child-kept-its-stdout {sys.stdout is programs}")
        sys.stdout.flush()
        os._exit(0)
saying.join(10)
report(f"child-status {os.waitpid(pid, 0)[1]}")
assert library_lines_written()
"""


@pytest.mark.parametrize("where", ["write", "flush"])
def test_a_fork_during_the_programs_own_write_leaves_the_child_its_stream(where):
    p = run_child(FORK_DURING_PROGRAMS_WRITE, where)
    got = reports(p)
    assert got["child-status"] == "0" and got["child-kept-its-stdout"] == "True"
    lines = p.stdout.splitlines()
    mark = "[wrapped] " if where == "write" else ""
    assert lines.count(mark + "the child's own line") == 1, lines
    # Written into the stream's buffer before the flush the fork met: the child has it too, as it
    # has any output its parent had buffered at the fork.
    assert lines.count(mark + "library line") == (1 if where == "write" else 2), lines


# One Python thread state for the line thread's life, in the parent and in a forked child alike.
KEPT_STATE = r"""
report(f"before {_testing.line_thread_state_kept()}")
for i in range(3):
    _testing.diag_line(f"line {i}", on_thread=True)
    assert library_lines_written()
    report(f"kept-{i} {_testing.line_thread_state_kept()}")
pid = os.fork()
if pid == 0:
    _testing.diag_line("child line", on_thread=True)
    assert library_lines_written()
    report(f"child-kept {_testing.line_thread_state_kept()}")
    sys.stdout.flush()
    os._exit(0)
report(f"child-status {os.waitpid(pid, 0)[1]}")
"""


def test_the_line_thread_keeps_one_thread_state():
    p = run_child(KEPT_STATE)
    got = reports(p)
    assert got["before"] == "False"
    assert got["kept-0"] == got["kept-1"] == got["kept-2"] == got["child-kept"] == "True"
    assert got["child-status"] == "0"
    assert p.stdout.splitlines() == ["line 0", "line 1", "line 2", "child line"]


# The program's lock around its stream's write or flush (on the instance), or inside a buffer
# object of its own below a plain text stream: its thread holds that lock while a library call
# prints, and the line thread waits for it inside the stream. No lock of the library's is held
# there, so the call prints and returns.
PROGRAM_LOCK = r"""
lock, inside = threading.RLock(), threading.Event()
def guarded(f):
    def g(*a):
        if threading.current_thread() is not threading.main_thread():
            inside.set()
        with lock:
            return f(*a)
    return g
where = sys.argv[1]
if where == "write":
    sys.stdout.write = guarded(sys.stdout.write)
elif where == "flush":
    sys.stdout.flush = guarded(sys.stdout.flush)
else:
    class Buffer(io.RawIOBase):
        def writable(self):
            return True
        write = guarded(lambda self, b: os.write(1, bytes(b)))
    sys.stdout = io.TextIOWrapper(Buffer(), write_through=True)
with lock:
    _testing.diag_line("from the line thread", on_thread=True)
    assert inside.wait(10)
    _testing.diag_line("from the program's thread")
    report("call returned")
assert library_lines_written()
sys.stdout.flush()
"""


@pytest.mark.parametrize("where", ["write", "flush", "buffer"])
def test_a_programs_lock_around_its_streams_write_never_meets_a_library_lock(where):
    p = run_child(PROGRAM_LOCK, where, timeout=15)
    assert "call returned" in p.stderr
    assert sorted(p.stdout.splitlines()) == ["from the line thread", "from the program's thread"]


# A stdout pipe smaller than a flush may write (the text layer's chunk and the buffer below), read
# at once: a line let in there could make a flush of the program's own output wait in the pipe (and
# the program's end with it, for a reader that reads only after the end), so the library's lines
# wait for the program's end; none is lost, in order.
SMALL_PIPE = r"""
count, wait = int(sys.argv[1]), float(sys.argv[2])
for i in range(count):
    _testing.diag_line(f"library line {i}", on_thread=True)
report(f"written-while-running {library_lines_written(timeout=wait)}")
if sys.argv[3] == "last":
    print("program's last line")
"""


@pytest.mark.parametrize("size", [4096, 8192])
def test_a_small_pipe_read_at_once_gets_the_lines_by_the_programs_end(size):
    r, w = os.pipe()
    fcntl.fcntl(w, F_SETPIPE_SZ, size)
    got = []
    reader = threading.Thread(target=lambda: got.extend(iter(lambda: os.read(r, 65536), b"")))
    try:
        reader.start()
        p = run_child(SMALL_PIPE, 100, 5, "last", stdout=w)
    finally:
        os.close(w)
        reader.join(10)
        os.close(r)
    lines = b"".join(got).decode().splitlines()
    assert [line for line in lines if line.startswith("library")] == [f"library line {i}" for i in range(100)]
    assert "program's last line" in lines


# The same pipe nobody reads: the program still ends, cleanly and in bounded time.
def test_a_small_pipe_nobody_reads_lets_the_program_end():
    r, w = os.pipe()
    try:
        fcntl.fcntl(w, F_SETPIPE_SZ, 4096)
        start = time.monotonic()
        p = run_child(SMALL_PIPE, 400, 0.5, "none", stdout=w, timeout=20)
        assert time.monotonic() - start < 15
        assert reports(p)["written-while-running"] == "False"
    finally:
        os.close(w)
        os.close(r)


# The program's own output, more than the pipe holds, waits there in the interpreter's last flush
# for a reader that reads later, who gets all of it; Ctrl-C ends the wait. The library's line
# never goes ahead of it into the pipe.
OUTPUT_BEFORE_THE_LINE = r"""
print("~" * 5999)                      # the program's own output, in its buffer
_testing.diag_line("library line", on_thread=True)
report("exiting")
"""


@contextlib.contextmanager
def on_a_one_page_pipe(program, before=""):
    """The child running `program` (`before` ahead of the library's import) with stdout a one-page
    pipe, and the pipe's reading end; at the end the child is killed if still alive, the ends closed."""
    r, w = os.pipe()
    try:
        fcntl.fcntl(w, F_SETPIPE_SZ, 4096)
        p = subprocess.Popen([sys.executable, "-c", DEFAULT_SIGINT + before + HEAD + program], cwd=HERE,
                             stdout=w, stderr=subprocess.PIPE, env=BUFFERED)
    except BaseException:
        os.close(r)
        raise
    finally:
        os.close(w)
    try:
        yield p, r
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        p.stderr.close()
        os.close(r)


@pytest.mark.parametrize("then", ["read", "ctrl-c"])
def test_the_programs_output_in_a_small_pipe_is_whole_at_exit(then):
    with on_a_one_page_pipe(OUTPUT_BEFORE_THE_LINE) as (p, r):
        assert p.stderr.readline() == b"exiting\n"
        time.sleep(1.5)                  # past the line thread's time at exit
        assert p.poll() is None
        if then == "ctrl-c":
            p.send_signal(signal.SIGINT)
            p.wait(10)
        out = b"".join(iter(lambda: os.read(r, 65536), b""))
        p.wait(10)
        assert b"Fatal Python error" not in p.stderr.read()
        if then == "read":
            assert p.returncode == 0
            assert out in (b"~" * 5999 + b"\n", b"~" * 5999 + b"\nlibrary line\n"), out.replace(b"~" * 100, b"~")


# The program's own output fits in the pipe, whose reader reads only once the program has ended
# (`p.wait(); p.stdout.read()`), and a library line comes: the program ends as plain Python would,
# its output whole.
FITTING_OUTPUT = r"""
sys.stdout.write("~" * 3999 + "\n")    # the program's own output, in its buffer
_testing.diag_line("x" * 199, on_thread=True)
time.sleep(0.5)
report("exiting")
"""


def test_a_reader_that_reads_after_the_end_of_a_small_pipe_lets_the_program_end():
    with on_a_one_page_pipe(FITTING_OUTPUT) as (p, r):
        p.wait(15)
        out = b"".join(iter(lambda: os.read(r, 65536), b""))
        assert p.returncode == 0 and b"Fatal Python error" not in p.stderr.read()
        assert out.startswith(b"~" * 3999 + b"\n")


# The program's own line (less than the text layer's chunk, so still in its buffer) waits in the
# interpreter's last flush, partly written, for a reader that reads a while after the program's
# end began; the library line queued meanwhile comes after the whole line, not inside it. Several
# children at once: each is a race between the flush and a line written to the descriptor.
LINE_BEHIND_A_LATE_READER = r"""
sys.stdout.write("~" * 7999 + "\n")
_testing.diag_line("x" * 199, on_thread=True)
report("exiting")
"""


def test_a_line_at_exit_waits_for_the_interpreters_last_flush_to_end():
    with contextlib.ExitStack() as stack:
        children = [stack.enter_context(on_a_one_page_pipe(LINE_BEHIND_A_LATE_READER)) for _ in range(4)]
        for p, _ in children:
            assert p.stderr.readline() == b"exiting\n"
        time.sleep(1.5)                  # past the line thread's time at exit: the flush waits
        for p, r in children:
            assert p.poll() is None
            out = b"".join(iter(lambda: os.read(r, 65536), b""))
            p.wait(10)
            assert p.returncode == 0 and b"Fatal Python error" not in p.stderr.read()
            assert out == b"~" * 7999 + b"\n" + b"x" * 199 + b"\n", out.replace(b"~" * 100, b"~")


# The program's thread keeps the GIL from the library's exit hook into the interpreter's end (a
# long switch interval, a busy clean-up hook that runs after the library's): the line thread,
# whose line waits for the program's end (the pipe is too small for a flush), never waits for the
# GIL then, where the interpreter's end would hold it for good and its line be lost.
GIL_KEPT_INTO_THE_END = r"""
import atexit, sys, time
def busy():
    end = time.monotonic() + 0.3
    while time.monotonic() < end:
        pass
atexit.register(busy)
sys.setswitchinterval(30)
"""

LINE_AT_THE_END = r"""
sys.stdout.write("the program's line\n")
_testing.diag_line("library line", on_thread=True)
"""


def test_a_line_held_for_the_end_survives_a_program_that_keeps_the_gil_into_it():
    with on_a_one_page_pipe(LINE_AT_THE_END, before=GIL_KEPT_INTO_THE_END) as (p, r):
        out = b"".join(iter(lambda: os.read(r, 65536), b""))
        p.wait(15)
        assert p.returncode == 0 and b"Fatal Python error" not in p.stderr.read()
        assert out == b"the program's line\nlibrary line\n", out
