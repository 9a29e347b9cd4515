"""A standard stream that fails on its own (a reader that went away: `| head`, a pager quit; a file
the program closed; a full disk) never fails a library call: the line that met the failure and the
later library lines for that stream are dropped and counted. An exception a signal handler raises
inside a line's write still reaches the caller (test_line_writes.py), and a connect() that such an
exception stops leaves no link, thread or descriptor behind. Each case runs a child program."""
import json
import os
import subprocess
import sys

import pytest

from child_python import DEFAULT_SIGINT, HERE
from test_lines_stalled import BUFFERED

pytestmark = pytest.mark.timeout(120)

# How the child's stdout fails: set up in the child before the library's first line.
STREAMS = {
    # python fly.py | head -1: the reader is gone; unbuffered, every write meets EPIPE.
    "reader gone": ("gone", ""),
    # The program closed its own stdout: ValueError of a closed file.
    "closed by the program": ("pipe", "sys.stdout.close()"),
    # A line-buffered log file on a full disk: ENOSPC at each line.
    "full disk": ("pipe", "sys.stdout = open('/dev/full', 'w', buffering=1)"),
    # A tee whose own file is a pipe without reader: BrokenPipeError from os.write, errno set.
    "tee onto a gone reader": ("pipe", """
class Tee:
    def __init__(self):
        r, self.w = os.pipe(); os.close(r)
        self.failed = False
    def write(self, s):
        global tee_writes, late_writes
        tee_writes += 1
        late_writes += self.failed  # begun once a write had failed
        try:
            os.write(self.w, s.encode())
        except OSError:
            self.failed = True
            raise
        return len(s)
    def flush(self):
        pass
sys.stdout = Tee()"""),
}

FLIGHT = r"""
import json, os, sys
tee_writes = late_writes = 0
{setup}
import velkiron
from tarvik import _testing
from tarvik.config import DroneConfig, NetworkConfig
def report(**kw):
    os.write(2, (json.dumps(kw) + "\n").encode())
cfg = DroneConfig(network=NetworkConfig(**json.loads(sys.argv[1])))
v = velkiron.Velkiron(config=cfg, enable_file_logging=False, enable_command_logging=False)
calls = {}
for name, fn in [("connect", lambda: v.connect("127.0.0.1")),
                 ("connected", lambda: v.is_connected),
                 ("manual_fly", lambda: v.manual_fly(0.3, forward=0.5)),
                 ("line", lambda: _testing.diag_line("one more library line")),
                 ("disconnect", lambda: v.disconnect()),
                 ("connect again", lambda: v.connect("127.0.0.1")),
                 ("disconnect again", lambda: v.disconnect())]:
    try:
        calls[name] = repr(fn())
    except BaseException as e:
        calls[name] = "raised " + repr(e)
report(calls=calls, dropped=_testing.line_writer_counts()["dropped"], tee_writes=tee_writes, late_writes=late_writes)
"""


@pytest.mark.parametrize("stream", STREAMS)
def test_a_stream_that_fails_on_its_own_fails_no_library_call(stream, sim_drone):
    kind, setup = STREAMS[stream]
    r, w = os.pipe()
    if kind == "gone":
        os.close(r)
    try:
        p = subprocess.run([sys.executable, "-c", DEFAULT_SIGINT + FLIGHT.replace("{setup}", setup),
                            json.dumps(sim_drone.network_overrides())], cwd=HERE, stdout=w, stderr=subprocess.PIPE,
                           env=dict(BUFFERED, PYTHONUNBUFFERED="1"), timeout=60)
    finally:
        os.close(w)
        if kind != "gone":
            os.close(r)
    err = p.stderr.decode(errors="replace")
    reports = [json.loads(line) for line in err.splitlines() if line.startswith("{")]
    assert reports, err[-3000:]
    got = reports[-1]
    assert not [c for c, v in got["calls"].items() if v.startswith("raised")], got
    assert got["calls"]["connected"] == "True", got
    assert got["dropped"] >= 2, got  # the line that met the failure, and the later ones
    if stream == "tee onto a gone reader":
        # No line is tried on the failed stream once a write failed (a caller's and the line
        # thread's may be under way at once, as two threads' print()).
        assert got["tee_writes"] >= 1 and got["late_writes"] == 0, got
    frames = [(f.msg.x, f.msg.y, f.msg.z, f.msg.r) for f in sim_drone.received("MANUAL_CONTROL")]
    assert any(f != (0, 0, 0, 0) for f in frames), "manual_fly sent no moving frame"
    assert frames[-1] == (0, 0, 0, 0), frames[-5:]


REPLACED = r"""
import io, os, sys
from tarvik import _testing
r, w = os.pipe(); os.close(r)
sys.stdout = io.TextIOWrapper(io.FileIO(w, "w"), write_through=True)
_testing.diag_line("into a pipe without reader")
broken = sys.stdout
sys.stdout = io.StringIO()                # another stream: it gets the library's lines again
_testing.diag_line("after the replacement")
text = sys.stdout.getvalue()
sys.stdout = broken
_testing.diag_line("the broken one again")
os.write(2, repr((text, _testing.line_writer_counts()["dropped"])).encode())
"""


def test_a_stream_put_in_place_of_a_failed_one_gets_the_lines_again():
    p = subprocess.run([sys.executable, "-c", REPLACED], cwd=HERE, capture_output=True, timeout=60, env=BUFFERED)
    assert p.returncode == 0, p.stderr[-3000:]
    assert p.stderr.decode().splitlines()[-1] == "('after the replacement\\n', 2)"


INTERRUPTED_CONNECT = r"""
import json, os, sys
import velkiron
from tarvik.config import DroneConfig, NetworkConfig
def report(**kw):
    os.write(2, (json.dumps(kw) + "\n").encode())
class Interrupting:          # as a Ctrl-C landing inside the n-th line's write
    def __init__(self, n):
        self.n = n
    def write(self, s):
        self.n -= 1
        if self.n == 0:
            raise KeyboardInterrupt
        return len(s)
    def flush(self):
        pass
def counts():
    return dict(threads=len(os.listdir("/proc/self/task")), fds=len(os.listdir("/proc/self/fd")))
cfg = DroneConfig(network=NetworkConfig(**json.loads(sys.argv[1])))
v = velkiron.Velkiron(config=cfg, enable_file_logging=False, enable_command_logging=False)
real = sys.stdout
v.connect("127.0.0.1"); v.disconnect()
base = counts()
seen = []
for n in range(1, 8):
    sys.stdout = Interrupting(n)
    try:
        v.connect("127.0.0.1")
        seen.append("connected")
    except KeyboardInterrupt:
        seen.append("interrupted")
    sys.stdout = real
    v.disconnect()
    assert not v.is_connected
    seen.append(counts())
v.connect("127.0.0.1")
seen.append(v.is_connected)
v.disconnect()
report(base=base, seen=seen)
"""


def test_a_connect_stopped_by_an_exception_in_a_line_leaves_nothing_behind(sim_drone):
    p = subprocess.run([sys.executable, "-c", DEFAULT_SIGINT + INTERRUPTED_CONNECT,
                        json.dumps(sim_drone.network_overrides())], cwd=HERE, capture_output=True, timeout=90,
                       env=BUFFERED)
    assert p.returncode == 0, p.stderr[-3000:]
    got = json.loads(p.stderr.decode().splitlines()[-1])
    outcomes, counts = got["seen"][:-1:2], got["seen"][1:-1:2]
    assert "interrupted" in outcomes, outcomes  # the exception reached the caller
    assert all(c == got["base"] for c in counts), (got["base"], counts)
    assert got["seen"][-1] is True


HANDLER_IN_A_FAILED_STYLE = r"""
import errno, os, signal, sys, time
from tarvik import _testing
def on_alarm(*_):
    raise {exc}
signal.signal(signal.SIGALRM, on_alarm)
class Slow:                      # the alarm lands inside this write
    closed = True                # as a closed file says: a ValueError of its own would be its failure
    def write(self, s):
        time.sleep(3)
        return len(s)
    def flush(self):
        pass
sys.stdout = Slow()
signal.setitimer(signal.ITIMER_REAL, 0.3)
try:
    _testing.diag_line("a library line")
    time.sleep(1)
    os.write(2, b"nothing raised\n")
except BaseException as e:
    os.write(2, ("caught " + type(e).__name__ + "\n").encode())
"""


@pytest.mark.parametrize("exc, name", [
    ("OSError(errno.EPIPE, 'made by the handler')", "BrokenPipeError"),
    ("OSError(errno.ENOSPC, 'made by the handler')", "OSError"),
    ("BrokenPipeError()", "BrokenPipeError"),
    ("ValueError('made by the handler')", "ValueError"),
])
def test_a_handlers_exception_that_looks_like_a_stream_failure_still_reaches_the_caller(exc, name):
    p = subprocess.run([sys.executable, "-c", HANDLER_IN_A_FAILED_STYLE.replace("{exc}", exc)], cwd=HERE,
                       capture_output=True, timeout=60, env=BUFFERED)
    assert p.returncode == 0, p.stderr[-3000:]
    assert p.stderr.decode().splitlines()[-1] == "caught " + name, p.stderr[-2000:]
