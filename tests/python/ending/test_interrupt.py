"""Ctrl-C during a blocking call: KeyboardInterrupt within half a second (the waits of other
threads end too), and the object still works afterwards. Each case runs in its own interpreter, which SIGINTs itself."""
import json
import subprocess
import sys

import pytest

from child_python import BUFFERED_WITH_HELPERS, python_c

pytestmark = pytest.mark.timeout(60)

SCRIPT = r'''
import json, os, signal, sys, threading, time
from child_python import sigint_after
from tarvik.system.buffer import Buffer
from tarvik.system.event import Event

case = sys.argv[1]
timeout = None if sys.argv[2] == "none" else float(sys.argv[2])
fired = []

def interrupted(call):
    sigint_after(0.3, fired)
    try:
        call()
    except KeyboardInterrupt:
        return time.monotonic() - fired[0]
    raise AssertionError("no KeyboardInterrupt")

def buffer_case(peek):
    b = Buffer()
    if timeout is not None:
        b.set_timeout(timeout)
    b.set_data(b"ab")
    b.get_data_try(1)
    latency = interrupted(lambda: (b.get_data_try if peek else b.get_data)(5))
    assert len(b) == 2 and b._try_data == 1          # nothing taken, the last peek kept
    threading.Timer(0.05, b.set_data, (b"cde",)).start()
    assert (b.get_data_try if peek else b.get_data)(5) == b"abcde"
    return latency

def other_waiter(e, count=1):
    got = []
    def wait():
        try:
            got.append(e.wait_for_signal("k", 30))
        except KeyboardInterrupt:
            got.append("KeyboardInterrupt")
    t = threading.Thread(target=wait)
    t.start()
    while not e._slot_map or e._slot_map["k"]._num != count:
        time.sleep(0.005)
    return t, got

def event_case(armed):
    e = Event()
    t, got = other_waiter(e)
    if armed:
        w = e.arm("k", timeout)
        latency = interrupted(w.wait)
        assert not w.armed
        try:
            w.wait()
            raise AssertionError("second wait")
        except RuntimeError:
            pass
    else:
        latency = interrupted(lambda: e.wait_for_signal("k", timeout))
    t.join(5)                                         # Ctrl-C ends the other thread's wait too
    assert got == ["KeyboardInterrupt"] and e._slot_map == {}, (got, e._slot_map)
    t, got = other_waiter(e)                          # a waiter that came after it
    w2 = e.arm("k", 5)
    e.create_signal("k", "reply")
    assert w2.wait() == "reply"
    t.join(5)
    assert got == ["reply"]
    assert e._slot_map == {}
    return latency

cases = {
    "buffer_take": lambda: buffer_case(False),
    "buffer_peek": lambda: buffer_case(True),
    "event_wait_for_signal": lambda: event_case(False),
    "signal_wait": lambda: event_case(True),
}
print(json.dumps({"latency": cases[case]()}))
'''


@pytest.mark.parametrize("timeout", ["none", "5"])
@pytest.mark.parametrize("case", ["buffer_take", "buffer_peek", "event_wait_for_signal", "signal_wait"])
def test_sigint_ends_the_wait_and_leaves_the_object_working(case, timeout):
    proc = subprocess.run(python_c(SCRIPT, case, timeout), capture_output=True, text=True, timeout=30,
                          env=BUFFERED_WITH_HELPERS)
    assert proc.returncode == 0, proc.stderr
    latency = json.loads(proc.stdout.strip().splitlines()[-1])["latency"]
    assert latency < 0.5


def test_waits_from_other_threads_still_time_out():
    # Off the main thread there are no signals to look at; the slices must not change the result.
    from tarvik.system.buffer import Buffer
    import threading
    import time

    b = Buffer()
    b.set_timeout(0.25)
    out = []
    def reader():
        data = b.get_data(3)
        out.append((time.monotonic(), data))

    t = threading.Thread(target=reader)
    start = time.monotonic()
    t.start()
    t.join(5)
    end, data = out[0]
    assert data is None
    assert 0.2 < end - start < 1.5
