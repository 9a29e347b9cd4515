"""The library's line thread in tests: a line a thread of the library said is printed by the line
thread a moment later, through sys.stdout of that moment (never by the call that waited for the
thread), so a test that reads it waits for the line thread first."""
import time

from tarvik import _testing


def library_lines_written(timeout=10.0):
    """Waits until the line thread has written every line queued so far; False past `timeout`."""
    end = time.monotonic() + timeout
    while _testing.line_writer_counts()["queued"]:
        if time.monotonic() >= end:
            return False
        time.sleep(0.005)
    return True
