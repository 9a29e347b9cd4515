"""The one polling wait of the tests: wait_until(predicate) until it gives a true value."""
import os
import sys
import time

_TOOLS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
if _TOOLS not in sys.path:  # a child program that imports the tests' helpers
    sys.path.append(_TOOLS)

from simdrone.waiting import poll_until  # noqa: E402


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
    value = poll_until(predicate, timeout, lambda left: time.sleep(min(interval, left)))
    if not value and fail:
        raise AssertionError(f"{what or _describe(predicate)} not reached within {timeout} s "
                             f"(last value: {value!r})")
    return value
