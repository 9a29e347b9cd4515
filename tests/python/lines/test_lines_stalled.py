"""The library's lines when their descriptor does not take them: a pipe whose reader stopped (a
pager scrolled back, a held-up tee). No thread of the library waits on it: the line writer queues
their lines and drops those past its bound, counted. Each case runs a child program whose library
lines go to its stdout (set_lines(1)), which the test does not read; the child reports on stderr."""
import json
import os
import select
import signal
import subprocess
import sys
import time

import pytest

from child_python import BUFFERED, DEFAULT_SIGINT, HERE  # noqa: F401
from line_support import full_pipe, small_pipe

pytestmark = pytest.mark.timeout(120)

READERS = {"behind before the start": full_pipe, "stops reading": small_pipe}


class Child:
    """A child program whose stdout is `stdout_w`; it reads JSON commands on stdin and writes JSON
    reports on stderr."""

    def __init__(self, code, args=(), stdout=None, env=BUFFERED):
        self.p = subprocess.Popen([sys.executable, "-c", DEFAULT_SIGINT + code, *map(str, args)], cwd=HERE,
                                  stdin=subprocess.PIPE, stdout=stdout, stderr=subprocess.PIPE, env=env)
        self.err = b""

    def send(self, **cmd):
        self.p.stdin.write((json.dumps(cmd) + "\n").encode())
        self.p.stdin.flush()

    def report(self, timeout=10.0):
        end = time.monotonic() + timeout
        while True:
            while b"\n" in self.err:
                line, self.err = self.err.split(b"\n", 1)
                if line.startswith(b"{"):
                    return json.loads(line)
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.p.stderr], [], [], left)[0]:
                pytest.fail(f"no report from the child within {timeout} s; stderr so far:\n{self.err[-3000:]!r}")
            chunk = os.read(self.p.stderr.fileno(), 65536)
            if not chunk:
                pytest.fail(f"the child ended without a report:\n{self.err.decode(errors='replace')[-3000:]}")
            self.err += chunk

    def wait(self, timeout):
        """The exit status and the rest of stderr; the child is killed past `timeout`."""
        try:
            rest = self.p.communicate(timeout=timeout)[1]
        except subprocess.TimeoutExpired:
            self.kill()
            pytest.fail(f"the child did not end within {timeout} s")
        return self.p.returncode, (self.err + rest).decode(errors="replace")

    def end_unread(self, r, timeout=5.0):
        """Waits for the child's end without reading its stdout; past `timeout` the child may be
        waiting only for its own buffered stdout (the caller's lines, as with print()): then the
        test reads again, and the child ends within 2 s. The exit status, stderr, and whether the
        reader had to read."""
        try:
            rest = self.p.communicate(timeout=timeout)[1]
            return self.p.returncode, (self.err + rest).decode(errors="replace"), False
        except subprocess.TimeoutExpired:
            pass
        end = time.monotonic() + 2.0
        while self.p.poll() is None and time.monotonic() < end:
            if select.select([r], [], [], 0.05)[0]:
                os.read(r, 1 << 16)
        return self.wait(timeout=0.5) + (True,)

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()


# Every library line to descriptor 1 (set_lines), the pipe nobody reads; the reports to stderr.
FLIGHT = r"""
import json, os, sys, threading, time
import tarvik
tarvik.set_lines(1)
import velkiron
from tarvik.config import DroneConfig, NetworkConfig
def report(**kw):
    os.write(2, (json.dumps(kw) + "\n").encode())
cfg = DroneConfig(network=NetworkConfig(**json.loads(sys.argv[1])))
v = velkiron.Velkiron(config=cfg, enable_file_logging=False, enable_command_logging=False)
t0 = time.monotonic()
v.connect("127.0.0.1")
report(event="connected", took=time.monotonic() - t0)
for line in sys.stdin:
    cmd = json.loads(line)
    if cmd["do"] == "position":
        end = time.monotonic() + 3
        while time.monotonic() < end and v.get_position().x != cmd["x"]:
            time.sleep(0.02)
        report(event="position", x=v.get_position().x)
    elif cmd["do"] == "fly":
        threading.Thread(target=lambda: v.manual_fly(30, forward=0.5), daemon=True).start()
        report(event="flying")
    elif cmd["do"] == "disconnect":
        t0 = time.monotonic()
        v.disconnect()
        report(event="disconnected", took=time.monotonic() - t0)
    elif cmd["do"] == "end":
        report(event="ending")
        break
"""


def flight_child(sim, reader):
    r, w = READERS[reader]()
    child = Child(FLIGHT, [json.dumps(sim.network_overrides())], stdout=w)
    os.close(w)
    return child, r


@pytest.fixture
def low_battery_drone(make_sim_drone):
    sim = make_sim_drone(battery=5)
    sim.set_rates(flight_data=50.0, stats=20.0, plane_status=20.0)
    return sim


@pytest.mark.parametrize("reader", READERS)
def test_telemetry_and_disconnect_go_on_while_stdout_is_not_read(low_battery_drone, reader):
    """At 5 % battery every flight report prints a warning line; the reader of stdout takes none of
    them: connect() returns, get_position() follows the drone, disconnect() ends within 1 s."""
    sim = low_battery_drone
    child, r = flight_child(sim, reader)
    try:
        assert child.report()["event"] == "connected"
        time.sleep(1.0)  # lines pile up: the pipe is full, the writer's queue fills and drops
        for x in (20, 60):
            sim.set_state(x=x)
            child.send(do="position", x=float(x))
            got = child.report()
            assert got == {"event": "position", "x": float(x)}, got
        child.send(do="disconnect")
        got = child.report()
        assert got["event"] == "disconnected" and got["took"] < 1.0, got
        child.send(do="end")
        assert child.report()["event"] == "ending"
        code, err, _ = child.end_unread(r)
        assert code == 0 and "Fatal Python error" not in err, err[-3000:]
    finally:
        child.kill()
        os.close(r)


def moving(frame):
    return (frame.x, frame.y, frame.z, frame.r) != (0, 0, 0, 0)


@pytest.mark.parametrize("reader", READERS)
def test_manual_fly_sends_its_frames_and_the_program_ends_with_the_drone_still(low_battery_drone, reader):
    sim = low_battery_drone
    child, r = flight_child(sim, reader)
    try:
        assert child.report()["event"] == "connected"
        sim.clear()
        child.send(do="fly")
        assert child.report()["event"] == "flying"
        sim.wait_for(lambda: sum(moving(f.msg) for f in sim.received("MANUAL_CONTROL")) >= 5, timeout=10,
                     message="manual_fly sent no moving stick frames")
        child.send(do="end")
        assert child.report()["event"] == "ending"
        # The exit hook leaves the drone still within the bound, whatever stdout does.
        sim.wait_for(lambda: [moving(f.msg) for f in sim.received("MANUAL_CONTROL")][-1:] == [False], timeout=5,
                     message="no neutral stick frame within 5 s of the program's end")
        code, err, _ = child.end_unread(r)
        assert code == 0 and "Fatal Python error" not in err, err[-3000:]
        frames = [(f.msg.x, f.msg.y, f.msg.z, f.msg.r) for f in sim.received("MANUAL_CONTROL")]
        assert frames and frames[-1] == (0, 0, 0, 0), frames[-5:]
    finally:
        child.kill()
        os.close(r)


# The library's lines go to descriptor 1 (set_lines), the test's pipe; the reports to stderr.
LIBRARY_LINES = r"""
import json, os, sys, time
import tarvik
from tarvik import _testing
tarvik.set_lines(1)
def report(**kw):
    os.write(2, (json.dumps(kw) + "\n").encode())
sys.stdin.readline()
_testing.diag_lines("library line", int(sys.argv[1]))   # one library thread says them all at once
report(event="queued", **_testing.line_writer_counts())
sys.stdin.readline()          # the test reads stdout again
from line_support import library_lines_written
assert library_lines_written()
_testing.diag_line("after the stall", on_thread=True)
report(event="done")
"""


def read_all(fd, until_text, timeout=10.0):
    got = b""
    end = time.monotonic() + timeout
    while until_text not in got and time.monotonic() < end:
        if select.select([fd], [], [], 0.1)[0]:
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                break
            got += chunk
    return got


def test_lines_past_the_bound_are_dropped_and_counted_once_the_stream_moves():
    r, w = full_pipe()
    child = Child(LIBRARY_LINES, [6000], stdout=w)
    os.close(w)
    try:
        child.send(go=1)
        got = child.report()
        assert got["event"] == "queued", got
        # The bound's lines wait, with those of the one write in hand (up to a pipe's atomic size).
        assert 4096 <= got["queued"] <= 4096 + 4096 // len("library line 0\n"), got
        assert got["queued"] + got["dropped"] + got["written"] == 6000, got
        child.send(go=2)
        out = read_all(r, b"after the stall\n")
        assert child.report()["event"] == "done"
        lines = [line for line in out.lstrip(b".").split(b"\n") if line]
        written = [line for line in lines if line.startswith(b"library line ")]
        notices = [line for line in lines if b"library lines dropped" in line]
        # Most often one notice; two when the writer's first batch went out while the burst was
        # still being said past the bound (each notice tells the drops before its own batch).
        assert notices, lines[-5:]
        counts = [int(notice.split()[0]) for notice in notices]
        assert notices == [b"%d library lines dropped: their output did not take them" % n for n in counts]
        assert len(written) + sum(counts) == 6000 and len(written) >= 4000
        numbers = [int(line.split()[-1]) for line in written]
        assert written == [b"library line %d" % i for i in numbers]   # whole
        assert numbers == sorted(set(numbers))                          # in order, once
        assert lines[-1] == b"after the stall"
        code, err = child.wait(timeout=10)
        assert code == 0, err
    finally:
        child.kill()
        os.close(r)


def test_a_library_line_on_a_stream_that_takes_everything_is_written_at_once(tmp_path):
    """The healthy road: the writer's lines reach a file and a pipe, whole and in order; a line
    longer than a pipe takes whole is shortened to that, its end saying so."""
    code = ("from tarvik import _testing\n"
            "for i in range(200): _testing.diag_line(f'line {i}', on_thread=True)\n"
            "_testing.diag_line('x' * 300000, on_thread=True)\n"
            "import json, os; os.write(1, json.dumps(_testing.line_writer_counts()).encode())\n")
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=60, env=BUFFERED)
    assert p.returncode == 0, p.stderr
    lines = p.stderr.split(b"\n")
    assert lines[:200] == [b"line %d" % i for i in range(200)]
    tail = b" ... [300000 bytes, cut]"
    assert lines[200] == b"x" * (4096 - 1 - len(tail)) + tail and lines[201:] == [b""]
    out = tmp_path / "out.txt"
    with open(out, "wb") as f:
        p = subprocess.run([sys.executable, "-c", code], stderr=f, stdout=subprocess.PIPE, timeout=60, env=BUFFERED)
    assert p.returncode == 0 and out.read_bytes().split(b"\n")[:200] == lines[:200]


TWO_THREADS = r"""
import json, os, sys, threading
import tarvik
from tarvik import _testing
tarvik.set_lines(1)
def work(k):
    for i in range(2500):
        _testing.diag_line(f"t{k} {i}", on_thread=True)
threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
for t in threads:
    t.start()
for t in threads:
    t.join()
os.write(2, (json.dumps(_testing.line_writer_counts()) + "\n").encode())
sys.stdin.readline()
"""


def test_two_threads_lines_on_a_stalled_stream_keep_each_threads_order():
    r, w = full_pipe()
    child = Child(TWO_THREADS, stdout=w)
    os.close(w)
    try:
        counts = child.report()
        child.send(go=1)
        out = read_all(r, b"\x00", timeout=10)  # to the end
        code, err = child.wait(timeout=10)
        assert code == 0, err
        lines = [line for line in out.lstrip(b".").split(b"\n") if line]
        notices = [line for line in lines if b"library lines dropped" in line]
        assert len(notices) == 1 and int(notices[0].split()[0]) == counts["dropped"] > 0
        total = 0
        for k in range(2):
            mine = [int(line.split()[1]) for line in lines if line.startswith(b"t%d " % k)]
            assert mine == sorted(set(mine)), f"thread {k}: out of order or repeated"
            total += len(mine)
        assert total + counts["dropped"] == 5000
    finally:
        child.kill()
        os.close(r)


FORK_WHILE_STALLED = r"""
import os, sys, threading, time
import tarvik
from tarvik import _testing
tarvik.set_lines(1)
stop = threading.Event()
def busy():                       # lines keep coming while the fork happens
    while not stop.is_set():
        _testing.diag_line("parent line", on_thread=True)
t = threading.Thread(target=busy)
t.start()
time.sleep(0.2)
start = time.monotonic()
pid = os.fork()
if pid == 0:
    fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    os.dup2(fd, 1)
    _testing.diag_line("child line", on_thread=True)
    sys.exit(0)
os.waitpid(pid, 0)
took = time.monotonic() - start
stop.set()
t.join()
os.write(2, b'{"took": %.3f}\n' % took)
"""


def test_a_forked_child_writes_its_own_lines_and_none_of_its_parents_queue(tmp_path):
    out = tmp_path / "child.txt"
    for _ in range(3):
        r, w = full_pipe()
        child = Child(FORK_WHILE_STALLED, [out], stdout=w)
        os.close(w)
        try:
            took = child.report()["took"]
            assert took < 2.0, f"the forked child took {took:.2f} s"
            assert out.read_text() == "child line\n"
            code, err, _ = child.end_unread(r)
            assert code == 0, err[-2000:]
        finally:
            child.kill()
            os.close(r)
