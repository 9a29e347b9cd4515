"""The one polling wait of the tests: wait_until(predicate) until it gives a true value."""
import os
import time


def _describe(predicate):
    code = getattr(predicate, "__code__", None)
    if code is None:
        return repr(predicate)
    return f"{getattr(predicate, '__name__', 'condition')} at {os.path.basename(code.co_filename)}:{code.co_firstlineno}"


def wait_until(predicate, timeout=15.0, interval=0.01, what=None, fail=True):
    """Calls `predicate` every `interval` s until it gives a true value, which is returned. Past
    `timeout` s (monotonic time; the predicate is asked once more at the deadline): an
    AssertionError naming `what` (or where the predicate was written) and its last value, or with
    `fail=False` that last (false) value, for a caller that judges a miss itself."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        left = deadline - time.monotonic()
        if left <= 0:
            break
        time.sleep(min(interval, left))
    if fail:
        raise AssertionError(f"{what or _describe(predicate)} not reached within {timeout} s "
                             f"(last value: {value!r})")
    return value
