"""The line writer beside the program's own moves: a fork while it writes, a program that keeps the
GIL, a program whose stream takes a lock of its own around write or flush (or lies over a buffer
object of its own), a stdout pipe smaller than the program's buffer. Each case runs a child without
a drone: its library lines come from a thread of the library (`_testing.diag_line(...,
on_thread=True)`) and go to standard error, never through the program's stream."""
import contextlib
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from child_python import BUFFERED, DEFAULT_SIGINT, HERE
from line_support import pipe_of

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


def said(p, line):
    """Whether the child's stderr says `line` (the library's lines there passed over)."""
    while True:
        got = p.stderr.readline()
        if got in (line, b""):
            return got == line


def reports(p):
    return dict(line.split(" ", 1) for line in p.stderr.splitlines() if " " in line)


# A fork while the line writer writes to a standard error that takes nothing (a full pipe): the
# fork waits for nothing, the child's own prints reach its stdout, and its library lines are its
# own (none of its parent's queue, which the parent writes once).
FORK_DURING_WRITE = r"""
from line_support import full_pipe
r, w = full_pipe(4096)
err = os.dup(2)
os.dup2(w, 2)
for i in range(50):
    _testing.diag_line(f"parent line {i}", on_thread=True)
start = time.monotonic()
pid = os.fork()
if pid == 0:
    os.dup2(err, 2)
    print("the child's own line")
    _testing.diag_line("child line", on_thread=True)
    sys.exit(0)
took = time.monotonic() - start
os.dup2(err, 2)
report(f"fork-took {took}")
report(f"child-status {os.waitpid(pid, 0)[1]}")
os._exit(0)
"""


def test_a_fork_during_a_library_write_waits_for_nothing_and_the_child_keeps_its_own_lines():
    p = run_child(FORK_DURING_WRITE)
    got = reports(p)
    assert got["child-status"] == "0"
    assert float(got["fork-took"]) < 0.5
    assert p.stdout.splitlines() == ["the child's own line"]
    said = p.stderr.splitlines()
    # The parent's queued lines are its own (they follow its restored stderr), never the child's too.
    parents = [line for line in said if line.startswith("parent line")]
    assert said.count("child line") == 1 and len(parents) == len(set(parents)), said


# The line writer needs no GIL: the program's thread keeps it (a long switch interval, a busy
# loop) and a library line still comes out meanwhile.
WITHOUT_THE_GIL = r"""
import select
r, w = os.pipe()
err = os.dup(2)
os.dup2(w, 2)
sys.setswitchinterval(30)
_testing.diag_line("library line", on_thread=True)
got, end = b"", time.monotonic() + 5
while b"library line" not in got and time.monotonic() < end:  # the GIL kept, bar the select
    if select.select([r], [], [], 0)[0]:
        got += os.read(r, 4096)
os.dup2(err, 2)
report(f"came-while-busy {b'library line' in got}")
"""


def test_the_line_writer_needs_no_gil():
    assert reports(run_child(WITHOUT_THE_GIL))["came-while-busy"] == "True"


# The program's lock around its stream's write or flush (on the instance), or inside a buffer
# object of its own below a plain text stream: its thread holds that lock while a library call
# prints. The library thread's line goes to standard error, never into that stream; the call's own
# line goes through it, on the program's thread, and the call returns.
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
    assert library_lines_written() and not inside.is_set()
    _testing.diag_line("from the program's thread")
    report("call returned")
assert library_lines_written()
sys.stdout.flush()
"""


@pytest.mark.parametrize("where", ["write", "flush", "buffer"])
def test_a_programs_lock_around_its_streams_write_never_meets_a_library_lock(where):
    p = run_child(PROGRAM_LOCK, where, timeout=15)
    assert "call returned" in p.stderr and "from the line thread" in p.stderr.splitlines()
    assert p.stdout.splitlines() == ["from the program's thread"]


# A stdout pipe smaller than a flush may write (the text layer's chunk and the buffer below): the
# library's lines go to standard error meanwhile, none lost, in order; the pipe gets the program's.
SMALL_PIPE = r"""
count, wait = int(sys.argv[1]), float(sys.argv[2])
for i in range(count):
    _testing.diag_line(f"library line {i}", on_thread=True)
report(f"written-while-running {library_lines_written(timeout=wait)}")
if sys.argv[3] == "last":
    print("program's last line")
"""


@pytest.mark.parametrize("size", [4096, 8192])
def test_a_small_stdout_pipe_gets_only_the_programs_output(size):
    r, w = pipe_of(size)
    got = []
    reader = threading.Thread(target=lambda: got.extend(iter(lambda: os.read(r, 65536), b"")))
    try:
        reader.start()
        p = run_child(SMALL_PIPE, 100, 5, "last", stdout=w)
    finally:
        os.close(w)
        reader.join(10)
        os.close(r)
    assert b"".join(got).decode().splitlines() == ["program's last line"]
    assert [line for line in p.stderr.splitlines() if line.startswith("library")] == [
        f"library line {i}" for i in range(100)]
    assert reports(p)["written-while-running"] == "True"


# The same pipe nobody reads: the program still ends, cleanly and in bounded time, its library
# lines out while it runs.
def test_a_small_pipe_nobody_reads_lets_the_program_end():
    r, w = pipe_of(4096)
    try:
        start = time.monotonic()
        p = run_child(SMALL_PIPE, 400, 0.5, "none", stdout=w, timeout=20)
        assert time.monotonic() - start < 15
        assert reports(p)["written-while-running"] == "True"
    finally:
        os.close(w)
        os.close(r)


# The program's own output, more than the pipe holds, waits there in the interpreter's last flush
# for a reader that reads later, who gets all of it and only it; Ctrl-C ends the wait.
OUTPUT_BEFORE_THE_LINE = r"""
print("~" * 5999)                      # the program's own output, in its buffer
_testing.diag_line("library line", on_thread=True)
report("exiting")
"""


@contextlib.contextmanager
def on_a_one_page_pipe(program, before=""):
    """The child running `program` (`before` ahead of the library's import) with stdout a one-page
    pipe, and the pipe's reading end; at the end the child is killed if still alive, the ends closed."""
    r, w = pipe_of(4096)
    try:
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
        assert said(p, b"exiting\n")
        time.sleep(1.5)
        assert p.poll() is None
        if then == "ctrl-c":
            p.send_signal(signal.SIGINT)
            p.wait(10)
        out = b"".join(iter(lambda: os.read(r, 65536), b""))
        p.wait(10)
        assert b"Fatal Python error" not in p.stderr.read()
        if then == "read":
            assert p.returncode == 0
            assert out == b"~" * 5999 + b"\n", out.replace(b"~" * 100, b"~")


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
# end began; the library line said meanwhile goes to standard error, never inside it.
LINE_BEHIND_A_LATE_READER = r"""
sys.stdout.write("~" * 7999 + "\n")
_testing.diag_line("x" * 199, on_thread=True)
report("exiting")
"""


def test_a_line_at_exit_never_lands_inside_the_interpreters_last_flush():
    with contextlib.ExitStack() as stack:
        children = [stack.enter_context(on_a_one_page_pipe(LINE_BEHIND_A_LATE_READER)) for _ in range(4)]
        for p, _ in children:
            assert said(p, b"exiting\n")
        time.sleep(1.5)                  # the flush waits
        for p, r in children:
            assert p.poll() is None
            out = b"".join(iter(lambda: os.read(r, 65536), b""))
            p.wait(10)
            assert p.returncode == 0 and b"Fatal Python error" not in p.stderr.read()
            assert out == b"~" * 7999 + b"\n", out.replace(b"~" * 100, b"~")


# The program's thread keeps the GIL from the library's exit hook into the interpreter's end (a
# long switch interval, a busy clean-up hook that runs after the library's): the library's line,
# which needs no GIL, still comes out on standard error.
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


def test_a_line_at_the_end_survives_a_program_that_keeps_the_gil_into_it():
    with on_a_one_page_pipe(LINE_AT_THE_END, before=GIL_KEPT_INTO_THE_END) as (p, r):
        out = b"".join(iter(lambda: os.read(r, 65536), b""))
        p.wait(15)
        err = p.stderr.read()
        assert p.returncode == 0 and b"Fatal Python error" not in err
        assert out == b"the program's line\n", out
        assert err.splitlines() == [b"library line"], err
