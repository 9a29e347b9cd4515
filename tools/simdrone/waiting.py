"""The polling wait the simulated drone and the tests share (no other import of the package's)."""
import time


def poll_until(predicate, timeout, pause):
    """Calls `predicate` until it gives a true value, which is returned; `pause(left)` between
    calls (`left`: seconds to the deadline, by monotonic time). Past `timeout` s (the predicate is
    asked once more at the deadline) returns its last, false, value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        left = deadline - time.monotonic()
        if left <= 0:
            return value
        pause(left)
