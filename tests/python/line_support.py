"""The library's line thread in tests: a line a thread of the library said is written by the line
writer's thread a moment later, to standard error (never by the call that waited for the thread),
so a test that reads it waits for the line thread first: every capture read does so
(conftest wraps readouterr); a test reading its output another way calls this itself. Every test's end waits too
(conftest's library_lines_out), so no test's lines reach a later test's output."""
import time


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
