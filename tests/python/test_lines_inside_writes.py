"""A library line never lands inside a write of the program's own that blocked partway on a pipe
whose reader is behind: a later exit hook's large write (the line goes to the descriptor then),
and a large write through a stream that buffers nothing (PYTHONUNBUFFERED) while the program runs.

The write is arranged blocked partway (the pipe filled first, then read once), the line queued
then, and the pipe drained while the writing thread is the one least likely to run first: the
child runs on one processor and its writing thread at the idle priority, so the line thread, once
the pipe has room, moves before the writer can go on."""
import array
import contextlib
import fcntl
import os
import subprocess
import sys
import termios
import time

import pytest

from child_python import BUFFERED, DEFAULT_SIGINT, HERE
from test_lines_stalled import F_SETPIPE_SZ

pytestmark = pytest.mark.timeout(60)

HEAD = r"""
import os, sys, threading
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})   # the threads made from here on too
def say_line_when_told():                                   # not at the idle priority
    sys.stdin.readline()
    # A process that keeps the processor busy: the writer at the idle priority hardly runs while
    # it spins, the line thread does.
    import subprocess
    spinner = subprocess.Popen([sys.executable, "-c", "import os; os.write(2, b'spinning\\n')\nwhile True: pass"])
    _testing.diag_line("x" * 199, on_thread=True)
    os.write(2, b"line queued\n")
    sys.stdin.readline()
    spinner.kill()
    spinner.wait()
def write_at_idle_priority(text):
    threading.Thread(target=say_line_when_told, daemon=True).start()
    os.sched_setscheduler(0, os.SCHED_IDLE, os.sched_param(0))  # this thread alone
    os.write(2, b"writing\n")
    sys.stdout.write(text)                                  # in one piece
    sys.stdout.flush()
N = int(sys.argv[1])
"""

START = r"""
from tarvik import _testing
from line_support import library_lines_written
_testing.diag_line("line thread started", on_thread=True)
assert library_lines_written()
"""

CASES = {
    # A hook registered before the library's import runs after the library's: its line goes to
    # the descriptor while the hook writes.
    "later exit hook": (r"""
import atexit
atexit.register(lambda: write_at_idle_priority("~" * (N - 1) + "\n"))
""" + START, BUFFERED),
    "unbuffered stream": (START + r"""
write_at_idle_priority("~" * (N - 1) + "\n")
""", dict(BUFFERED, PYTHONUNBUFFERED="1")),
}


def queued(fd):
    n = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, n)
    return n[0]


def read_some(r, want, timeout=10.0):
    """At least `want` bytes from `r` (all the pipe holds once it has them)."""
    got = b""
    end = time.monotonic() + timeout
    while len(got) < want:
        assert time.monotonic() < end, f"only {len(got)} of {want} bytes came"
        got += os.read(r, 1 << 20)
    return got


@pytest.mark.parametrize("case", list(CASES))
def test_a_line_waits_for_a_write_blocked_partway_to_end(case):
    program, env = CASES[case]
    pipe_size = 65536
    size = 16 * pipe_size                  # the program's write: many times the pipe
    r, w = os.pipe()
    with contextlib.ExitStack() as stack:
        stack.callback(os.close, r)
        try:
            fcntl.fcntl(w, F_SETPIPE_SZ, pipe_size)
            p = subprocess.Popen([sys.executable, "-c", DEFAULT_SIGINT + HEAD + program, str(size)], cwd=HERE,
                                 stdin=subprocess.PIPE, stdout=w, stderr=subprocess.PIPE, env=env)
        finally:
            os.close(w)
        stack.callback(lambda: p.poll() is None and (p.kill(), p.wait()))
        out = read_some(r, 1)
        while not out.endswith(b"line thread started\n"):
            out += read_some(r, 1)
        line = p.stderr.readline()
        assert line == b"writing\n", line + p.stderr.read()
        # The program's write has begun; once the pipe is full again it waits there, partway.
        end = time.monotonic() + 10
        while queued(r) < pipe_size:
            assert time.monotonic() < end and p.poll() is None, p.stderr.read()
            time.sleep(0.01)
        out += read_some(r, pipe_size)
        while queued(r) < pipe_size:
            assert time.monotonic() < end and p.poll() is None
            time.sleep(0.01)
        p.stdin.write(b"go\n")
        p.stdin.flush()
        assert {p.stderr.readline(), p.stderr.readline()} == {b"line queued\n", b"spinning\n"}
        time.sleep(0.3)                    # the line thread waits for the pipe (any longer: the same)
        out += os.read(r, 1 << 20)         # room: the line thread moves, the writer hardly
        time.sleep(0.2)                    # the line thread's moment (well within the watch's kRunOn)
        p.stdin.write(b"stop\n")           # the spinner stops: the writer goes on
        p.stdin.flush()
        out += b"".join(iter(lambda: os.read(r, 1 << 20), b""))
        p.wait(20)
        err = p.stderr.read()
        assert p.returncode == 0 and b"Fatal Python error" not in err, err[-2000:]
    text = out.split(b"line thread started\n", 1)[1]
    own = b"~" * (size - 1) + b"\n"
    assert own in text, text.replace(b"~" * 64, b"~").replace(b"x" * 199, b"<line>")[:400]
    assert text.replace(own, b"", 1) == b"x" * 199 + b"\n"


# A thread of the program's stays inside its write for good (a pipe nobody reads): the line waits
# for it, never lands inside it, and the program still ends in bounded time (the line dropped).
WRITE_FOR_GOOD = r"""
import os, sys, threading, time
from tarvik import _testing
threading.Thread(target=lambda: os.write(1, b"~" * (1 << 20)), daemon=True).start()
_testing.diag_line("library line", on_thread=True)
time.sleep(0.3)
os.write(2, b"exiting\n")
"""


@pytest.mark.parametrize("stdio", ["buffered", "unbuffered"])
def test_a_write_that_never_ends_holds_the_line_not_the_program(stdio):
    env = dict(BUFFERED, **({"PYTHONUNBUFFERED": "1"} if stdio == "unbuffered" else {}))
    r, w = os.pipe()
    try:
        fcntl.fcntl(w, F_SETPIPE_SZ, 4096)
        start = time.monotonic()
        p = subprocess.run([sys.executable, "-c", DEFAULT_SIGINT + WRITE_FOR_GOOD], cwd=HERE, stdout=w,
                           stderr=subprocess.PIPE, env=env, timeout=30)
        assert time.monotonic() - start < 10
        assert p.returncode == 0 and p.stderr == b"exiting\n", p.stderr[-2000:]
        os.close(w)
        w = -1
        assert b"".join(iter(lambda: os.read(r, 1 << 20), b"")) == b"~" * 4096
    finally:
        if w >= 0:
            os.close(w)
        os.close(r)
