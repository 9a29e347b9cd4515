"""The library threads' lines are written by the library's one line writer to standard error, never
through the program's sys.stdout nor on one of the program's threads. So no call and no loop of
the program waits on them (a stream nobody reads, a console that waits for the program's own
thread), they come while the program computes, and the program's stdout holds only its own
lines and its calls'. Each case runs a child."""
import json
import os
import pty
import select
import subprocess
import sys
import threading
import time

import pytest

from child_python import BUFFERED, DEFAULT_SIGINT, HERE
from line_support import full_pipe, small_pipe
from test_lines_stalled import Child

pytestmark = pytest.mark.timeout(120)

SEVERE = "[CRITICAL] Battery at 5% - landing recommended!"


@pytest.fixture
def low_battery_drone(make_sim_drone):
    sim = make_sim_drone(battery=5)
    sim.set_rates(flight_data=50.0)
    return sim


def run_child(code, *args, env=BUFFERED, timeout=40):
    p = subprocess.run([sys.executable, "-c", DEFAULT_SIGINT + code, *map(str, args)], cwd=HERE,
                       capture_output=True, text=True, timeout=timeout, env=env)
    assert p.returncode == 0 and "Fatal Python error" not in p.stderr, p.stderr[-3000:]
    return p


# The start of the programs with a drone: the simulated drone's network in argv[1].
HEAD = r"""
import json, os, sys, threading, time
import velkiron
from tarvik import _testing
from tarvik.config import DroneConfig, NetworkConfig

class Recorder:
    # A stream object without a descriptor (a window's console) that records each write's thread.
    def __init__(self):
        self.writes = []
    def write(self, s):
        self.writes.append((threading.get_ident(), s))
        return len(s)
    def flush(self):
        pass
    def text(self):
        return "".join(s for _, s in self.writes)

cfg = DroneConfig(network=NetworkConfig(**json.loads(sys.argv[1])))
v = velkiron.Velkiron(config=cfg, enable_file_logging=False, enable_command_logging=False)
"""

MOVE = HEAD + r"""
def report(**kw):
    os.write(2, (json.dumps(kw) + "\n").encode())
v.connect("127.0.0.1")
report(event="connected")
for line in sys.stdin:
    cmd = json.loads(line)
    if cmd["do"] == "move":
        t0 = time.monotonic()
        try:
            got = repr(v.move(velkiron.Direction.FORWARD, 100))
        except Exception as e:
            got = "raised " + repr(e)
        report(event="moved", took=time.monotonic() - t0, got=got)
    elif cmd["do"] == "loop":
        beats, end = 0, time.monotonic() + 1.5
        while time.monotonic() < end:  # the program's own Python, no library call
            beats += 1
        report(event="looped", beats=beats)
    elif cmd["do"] == "end":
        report(event="ending")
        break
"""


def short_pipe():
    """A pipe of one page that nobody reads, with room for connect()'s own lines only (unbuffered,
    the program's own lines wait for the reader as print() waits)."""
    return small_pipe(room=1024)


def texts(sim, via, stop):
    """A drone text every 10 ms until `stop`."""
    from tarvik.orvo import mavlink as mv
    i = 0
    while not stop.is_set():
        sim.send(bytes(mv.MAVLink_statustext_message(4, 6, f"drone text {i}".encode()).pack(mv.MAVLink(None))),
                 via=via)
        i += 1
        stop.wait(0.01)


@pytest.mark.parametrize("via", ["tcp", "udp"])
@pytest.mark.parametrize("stdio", ["buffered", "unbuffered"])
def test_a_command_returns_while_its_drone_sends_texts_and_stdout_is_not_read(sim_drone, via, stdio):
    """stdout a pipe nobody reads; the drone sends texts while move() waits for its
    acknowledgement: move() returns as the acknowledgement comes, and a plain loop of the program
    keeps its pace; the program ends within its bounds."""
    env = BUFFERED if stdio == "buffered" else dict(BUFFERED, PYTHONUNBUFFERED="1")
    r, w = short_pipe()
    child = Child(MOVE, [json.dumps(sim_drone.network_overrides())], stdout=w, env=env)
    os.close(w)
    stop = threading.Event()
    sender = threading.Thread(target=texts, args=(sim_drone, via, stop), daemon=True)
    try:
        assert child.report()["event"] == "connected"
        sim_drone.set_ack(None, result=255, delay=1.0)
        sender.start()
        time.sleep(0.3)  # texts queue up behind the full pipe
        child.send(do="move")
        got = child.report(timeout=15)
        assert got["event"] == "moved" and not got["got"].startswith("raised"), got
        assert got["took"] < 5.0, got
        child.send(do="loop")
        got = child.report(timeout=15)
        assert got["event"] == "looped" and got["beats"] > 1000, got
        child.send(do="end")
        assert child.report()["event"] == "ending"
        code, err, read = child.end_unread(r)
        assert code == 0 and "Fatal Python error" not in err, err[-3000:]
        assert not read  # the program ended by itself, its stdout still unread
    finally:
        stop.set()
        child.kill()
        os.close(r)


CONSOLES = {
    # A window's console: its write appends under the lock that the program's thread draws under.
    "lock": r"""
class Console(Drawn):
    def __init__(self):
        self.lock = threading.Lock()
        self.lines = []
    def write(self, s):
        with self.lock:
            self.lines.append(s)
        return len(s)
    def step(self):
        with self.lock:  # drawing: steps of the program's Python with the lock taken
            drawn = sum(len(x) for x in self.lines[-20:])
    def got(self):
        with self.lock:
            return "".join(self.lines)
""",
    # A console that the program's thread drains: its write waits while the queue is full.
    "bounded queue": r"""
class Console(Drawn):
    def __init__(self):
        self.q = queue.Queue(maxsize=4)
        self.text = []
    def write(self, s):
        self.q.put(s)
        return len(s)
    def step(self):
        try:
            self.text.append(self.q.get(timeout=0.05))
        except queue.Empty:
            pass
    def got(self):
        return "".join(self.text)
""",
}

CONSOLE = r"""
import os, queue, sys, threading, time
from tarvik import _testing

class Drawn:
    # A console that the program's main thread runs (draws or drains) step by step.
    def flush(self):
        pass
    def run(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.step()
{console}
console = Console()
sys.stdout = console
stop = threading.Event()

def library_lines():
    i = 0
    while not stop.is_set():
        _testing.diag_line(f"library {{i}}", on_thread=True)  # a line of a library thread
        i += 1
        time.sleep(0.002)

t = threading.Thread(target=library_lines, daemon=True)
t.start()
console.run(1.5)
stop.set()
t.join()
got = [line for line in console.got().splitlines() if line.startswith("library ")]
os.write(1, ("CONSOLE GOT %d\n" % len(got)).encode())
"""


@pytest.mark.parametrize("console", CONSOLES)
def test_a_console_that_waits_for_the_programs_own_thread_gets_no_library_line(console):
    p = run_child(CONSOLE.format(console=CONSOLES[console]), timeout=30)
    assert p.stdout.splitlines() == ["CONSOLE GOT 0"], p.stdout[-2000:]
    assert len([line for line in p.stderr.splitlines() if line.startswith("library ")]) > 10, p.stderr[-2000:]


THREADS = HEAD + r"""
rec = Recorder()
sys.stdout = rec
v.connect("127.0.0.1")
for i in range(20):
    _testing.diag_line(f"thread line {i}", on_thread=True)
    _testing.diag_line(f"caller line {i}")
    end = time.monotonic() + 0.02
    while time.monotonic() < end:  # steps of the program's Python
        pass
    time.sleep(0.01)
time.sleep(0.5)
v.disconnect()
sys.stdout = sys.__stdout__
main = threading.main_thread().ident
out = {"main": [s for t, s in rec.writes if t == main], "other": [s for t, s in rec.writes if t != main]}
os.write(1, (json.dumps(out) + "\n").encode())
"""


def test_no_library_thread_line_is_written_into_the_programs_stdout(low_battery_drone):
    p = run_child(THREADS, json.dumps(low_battery_drone.network_overrides()))
    out = json.loads(p.stdout.splitlines()[-1])
    on_main = "".join(out["main"]).splitlines()
    assert out["other"] == [], out["other"][:10]
    assert not [line for line in on_main if line.startswith("thread line") or line == SEVERE], on_main[:10]
    said = p.stderr.splitlines()
    assert [line for line in said if line.startswith("thread line")] == [f"thread line {i}" for i in range(20)]
    assert SEVERE in said, said[:10]
    # The program's own call writes its lines on its own thread.
    assert [line for line in on_main if line.startswith("caller line")] == [f"caller line {i}" for i in range(20)]
    assert "connect to 127.0.0.1" in on_main, on_main[:10]


COMPUTE = HEAD + r"""
r, w = os.pipe()
os.set_blocking(r, False)
os.dup2(w, 2)  # standard error read here

def said():
    got = b""
    try:
        while True:
            got += os.read(r, 1 << 16)
    except BlockingIOError:
        return got.decode()

v.connect("127.0.0.1")
before = said().count("Battery at")
total, end = 0, time.monotonic() + 2.0
while time.monotonic() < end:  # pure Python: no library call, no sleep
    total += sum(range(100))
during = said().count("Battery at")
v.disconnect()
os.write(1, ("DURING %d\n" % during).encode())
"""


def test_the_battery_warnings_come_while_the_program_computes(low_battery_drone):
    p = run_child(COMPUTE, json.dumps(low_battery_drone.network_overrides()))
    during = [int(line.split()[1]) for line in p.stdout.splitlines() if line.startswith("DURING ")]
    assert during and during[0] >= 20, p.stdout[-2000:]  # 50 a second arrive


SLEEP = HEAD + r"""
v.connect("127.0.0.1")
print("taking off")  # in the stream's buffer
os.write(2, b'{"event": "hovering"}\n')
sys.stdin.readline()  # the battery runs low now
time.sleep(2.0)
print("landed")
v.disconnect()
"""


def test_the_warnings_of_a_sleep_go_to_stderr_and_leave_the_programs_buffered_lines_alone(make_sim_drone):
    sim = make_sim_drone(battery=100)
    sim.set_rates(flight_data=50.0)
    child = Child(SLEEP, [json.dumps(sim.network_overrides())], stdout=subprocess.PIPE)
    try:
        assert child.report()["event"] == "hovering"
        sim.set_state(battery=5)
        child.send(do="low")
        out, err = child.p.communicate(timeout=30)
    finally:
        child.kill()
    assert child.p.returncode == 0, err.decode(errors="replace")[-3000:]
    lines = out.decode().splitlines()
    assert lines[-2:] == ["taking off", "landed"] and SEVERE not in lines, lines[:20]
    assert err.decode().splitlines().count(SEVERE) >= 20, err[-2000:]


REDIRECT = r"""
import contextlib, io, os, sys
from tarvik import _testing
from line_support import library_lines_written as written

buf = io.StringIO()
with contextlib.redirect_stdout(buf):
    _testing.diag_line("while redirected", on_thread=True)
    written()
_testing.diag_line("after", on_thread=True)
written()
sys.stdout.flush()
os.write(1, ("CAUGHT " + repr(buf.getvalue()) + "\n").encode())
"""


def test_redirect_stdout_receives_none_of_the_library_threads_lines():
    """contextlib.redirect_stdout replaces sys.stdout: the library threads' lines go to standard
    error all the same, while it is in force and after."""
    p = run_child(REDIRECT)
    lines = p.stdout.splitlines()
    caught = [eval(line[len("CAUGHT "):]) for line in lines if line.startswith("CAUGHT ")]
    assert caught == [""] and len(lines) == 1, lines
    assert p.stderr.splitlines() == ["while redirected", "after"], p.stderr[-2000:]


# A line of a library thread held by a full standard error at the fork: the waits for "the lines queued so
# far" (each test's end) count it in the parent, where it waits, and not in the child.
HELD_AT_FORK = r"""
import os, time
from tarvik import _testing
from line_support import library_lines_written

def unsettled():
    c = _testing.line_writer_counts()
    return c["taken"] - c["settled"]

_testing.diag_line("held by the full pipe", on_thread=True)
pid = os.fork()
if pid == 0:
    start = time.monotonic()
    written = library_lines_written(timeout=5)
    os.write(1, f"child {unsettled()} {written} {time.monotonic() - start < 1}\n".encode())
    os._exit(0)
os.waitpid(pid, 0)
os.write(1, f"parent {unsettled()} {library_lines_written(timeout=0.2)}\n".encode())
"""


def test_the_lines_queued_before_a_fork_are_the_parents_to_wait_for():
    r, w = full_pipe()
    try:
        p = subprocess.run([sys.executable, "-c", DEFAULT_SIGINT + HELD_AT_FORK], cwd=HERE, stderr=w,
                           stdout=subprocess.PIPE, text=True, timeout=40, env=BUFFERED)
    finally:
        os.close(w)
        os.close(r)
    assert p.returncode == 0, p.stdout[-3000:]
    assert p.stdout.splitlines()[:2] == ["child 0 True True", "parent 1 False"], p.stdout[-3000:]


# A thread of the program waits in os.splice(socket -> stdout) for its input; the kernel holds the
# stdout pipe's lock meanwhile. The library's lines go to standard error: the program's main thread
# runs on, the lines come at once, and a program ending while the splice still waits ends at once.
# A forked child runs on too. The main thread's loop would never end with the GIL held in a call
# on the pipe (the child's time-out fails the test then).
SPLICE = r"""
import fcntl, os, socket, sys, termios, threading, time
from tarvik import _testing
from line_support import library_lines_written

SPLICE_CALL = {"x86_64": 275, "aarch64": 76}.get(os.uname().machine)

def say(text):
    os.write(2, (text + "\n").encode())

os.write(1, b"before\n")
a, b = socket.socketpair()
tid = []
spliced = threading.Event()

def splice():
    tid.append(threading.get_native_id())
    os.splice(a.fileno(), 1, 65536)  # waits for its input with the pipe's lock held
    spliced.set()

threading.Thread(target=splice, daemon=True).start()
end = time.monotonic() + 5
while time.monotonic() < end:  # until the thread is inside splice()
    if tid and SPLICE_CALL is None:
        time.sleep(0.2)
        break
    if tid and open(f"/proc/self/task/{tid[0]}/syscall").read().split()[0] == str(SPLICE_CALL):
        break
    time.sleep(0.005)
else:
    say("no splice")
looked = threading.Event()  # whether this system's splice holds the pipe's lock while it waits
threading.Thread(target=lambda: (fcntl.ioctl(1, termios.FIONREAD, bytearray(4)), looked.set()), daemon=True).start()
say(f"lock held {not looked.wait(0.2)}")
for i in range(3):
    _testing.diag_line(f"library line {i}", on_thread=True)
beats, end = 0, time.monotonic() + 0.5
while time.monotonic() < end:  # the program's own Python: it needs the GIL
    beats += 1
say(f"ran {beats > 0}")
child = 0
if sys.argv[1] == "a forked child meanwhile":
    child = os.fork()
    if child == 0:  # its line meets the same pipe's lock held by its parent's splice
        _testing.diag_line("child line", on_thread=True)
        beats, end = 0, time.monotonic() + 0.3
        while time.monotonic() < end:
            beats += 1
        say(f"child ran {beats > 0}")
        sys.exit(0)  # its end waits for no look (the system ends it once the lock is let go)
    time.sleep(0.5)
if sys.argv[1] != "splice still waits at the end":
    b.sendall(b"spliced\n")
    say(f"spliced {spliced.wait(5)}")
    say(f"written {library_lines_written(timeout=10)}")
if child:
    say(f"child ended {os.waitpid(child, 0)[1]}")
"""


@pytest.mark.parametrize("splice", ["splice ends", "splice still waits at the end", "a forked child meanwhile"])
def test_a_thread_waiting_in_splice_into_stdout_never_holds_the_program(splice):
    start = time.monotonic()
    p = run_child(SPLICE, splice, timeout=30)
    took = time.monotonic() - start
    said = p.stderr.splitlines()
    assert "ran True" in said, p.stderr[-3000:]
    assert [line for line in said if line.startswith("library line")] == [f"library line {i}" for i in range(3)]
    lines = p.stdout.splitlines()
    if splice == "splice still waits at the end":
        assert lines == ["before"], lines
        assert took < 15, took
    else:
        assert "spliced True" in said and "written True" in said, p.stderr[-3000:]
        assert lines == ["before", "spliced"], lines
    if splice == "a forked child meanwhile":
        assert "child ran True" in said and said[-1] == "child ended 0", p.stderr[-3000:]


# A library thread's line after each of the program's own, stdout a pipe (block-buffered) or a
# terminal (line-buffered): stdout holds the program's lines, standard error the library's, each
# in its order.
IN_TURN = r"""
import os, sys
from tarvik import _testing
from line_support import library_lines_written

for i in range(30):
    print(f"program {i}")
    _testing.diag_line(f"library {i}", on_thread=True)
    if not library_lines_written(timeout=5):
        os.write(2, f"line {i} held\n".encode())
sys.stdout.flush()
"""


@pytest.mark.parametrize("stdout", ["pipe", "terminal"])
def test_library_lines_and_the_programs_own_each_keep_their_order_apart(stdout):
    expected = [f"program {i}" for i in range(30)]
    library = [f"library {i}" for i in range(30)]
    if stdout == "pipe":
        p = run_child(IN_TURN, timeout=30)
        assert p.stdout.splitlines() == expected, p.stdout[-2000:] + p.stderr[-2000:]
        assert p.stderr.splitlines() == library, p.stderr[-2000:]
        return
    master, slave = pty.openpty()
    try:
        p = subprocess.Popen([sys.executable, "-c", DEFAULT_SIGINT + IN_TURN], cwd=HERE, stdout=slave,
                             stderr=subprocess.PIPE, env=BUFFERED)
        os.close(slave)
        slave = None
        out = b""
        end = time.monotonic() + 30
        while time.monotonic() < end:
            if select.select([master], [], [], 0.05)[0]:
                try:
                    chunk = os.read(master, 1 << 16)
                except OSError:  # the child's end closed the terminal
                    break
                if not chunk:
                    break
                out += chunk
            elif p.poll() is not None and not select.select([master], [], [], 0.2)[0]:
                break
        err = p.communicate(timeout=10)[1]
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0, err[-3000:]
    assert out.decode().splitlines() == expected, out[-2000:] + err[-2000:]
    assert err.decode().splitlines() == library, err[-2000:]
