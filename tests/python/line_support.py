"""The library's line thread in tests: a line a thread of the library said is written by the line
writer's thread a moment later, to standard error (never by the call that waited for the thread),
so a test that reads it waits for the line thread first: every capture read does so
(conftest wraps readouterr); a test reading its output another way calls this itself. Every test's end waits too
(conftest's library_lines_out), so no test's lines reach a later test's output.

The pipes whose reader is behind that line tests give a child (or a child makes itself): full
before it starts, or nearly so."""
import fcntl
import os
import time

F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)


def library_lines_written(timeout=10.0):
    """Waits until the line thread has done with every line queued so far (written it, or dropped
    one its stream refused), however many are queued meanwhile; False past `timeout`. Returns at
    once when nothing is queued. Imports the library only when called."""
    from tarvik import _testing
    counts = _testing.line_writer_counts()
    queued_so_far = counts["taken"]
    end = time.monotonic() + timeout
    while counts["settled"] < queued_so_far:
        if time.monotonic() >= end:
            return False
        time.sleep(0.005)
        counts = _testing.line_writer_counts()
    return True


def pipe_of(size):
    """A pipe of `size` bytes (one page: 4096); (read end, write end)."""
    r, w = os.pipe()
    fcntl.fcntl(w, F_SETPIPE_SZ, size)
    return r, w


def full_pipe(size=None):
    """A pipe whose reader is behind: full before the child starts (of `size` bytes, else the
    system's default). Its writing end blocks."""
    r, w = pipe_of(size) if size else os.pipe()
    os.set_blocking(w, False)
    try:
        while True:
            os.write(w, b"." * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(w, True)
    return r, w


def small_pipe(room=300):
    """A pipe of one page that nobody reads, nearly full (`room` bytes free): the child's first
    lines go through, the next ones fill it."""
    r, w = pipe_of(4096)
    os.write(w, b"." * (4096 - room))
    return r, w
