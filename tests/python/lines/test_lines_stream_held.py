"""The program's stream when it holds on: a terminal that stopped reading, a pipe whose room is
smaller than the program's buffer, a text stream subclass whose write takes the program's own
lock, a console that never returns. The library's threads never write through it (their lines go
to standard error), so none of them waits there and the program's end never aborts. Each case runs
a child with a simulated drone sending texts."""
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
from line_support import pipe_of

pytestmark = pytest.mark.timeout(90)

HEAD = r"""
import io, json, os, sys, threading, time
import velkiron
from tarvik.config import DroneConfig, NetworkConfig
def drone(arg):
    return velkiron.Velkiron(config=DroneConfig(network=NetworkConfig(**json.loads(arg))),
                             enable_file_logging=False, enable_command_logging=False)
"""


def text_frame(i, width=0):
    from tarvik.orvo import mavlink as mv
    return bytes(mv.MAVLink_statustext_message(4, 6, f"drone text {i} ".ljust(width, "x").encode())
                 .pack(mv.MAVLink(None)))


def send_texts(sim, n, pause):
    for i in range(n):
        sim.send(text_frame(i))
        time.sleep(pause)


def start(code, *args, stdout, stdin=subprocess.PIPE, before=""):
    return subprocess.Popen([sys.executable, "-c", DEFAULT_SIGINT + before + HEAD + code, *args], cwd=HERE, stdin=stdin,
                            stdout=stdout, stderr=subprocess.PIPE, env=BUFFERED)


def read_all(fd, seconds):
    out = b""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if select.select([fd], [], [], 0.05)[0]:
            try:
                chunk = os.read(fd, 1 << 20)
            except OSError:  # a terminal whose other side closed
                break
            if not chunk:
                break
            out += chunk
    return out


def said(p, line):
    """Whether the child's stderr says `line` (the library's lines there passed over)."""
    while True:
        got = p.stderr.readline()
        if got in (line, b""):
            return got == line


def ended_cleanly(p, timeout=15):
    try:
        p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("the program did not end")
    err = p.stderr.read().decode(errors="replace")
    assert "Fatal Python error" not in err and p.returncode == 0, err[-2000:]
    return err


def stop(p):
    if p.poll() is None:
        p.kill()
        p.wait()


# Registered before the library's hook: runs after the line thread's time at exit.
LAST_WORDS = r"""
import atexit, sys
atexit.register(lambda: sys.stdout.write("the program's last words\n"))
"""

STALLED_TERMINAL = r"""
v = drone(sys.argv[1])
v.connect("127.0.0.1")
os.write(2, b"connected\n")
sys.stdin.readline()   # the drone's texts come meanwhile
"""


@pytest.mark.parametrize("with_texts", [True, False])
def test_a_program_on_a_terminal_that_stopped_reading_ends_without_abort(sim_drone, with_texts):
    # The program's stdout a terminal that stopped reading, its stderr unread too while the drone's
    # texts come: the program's end neither aborts nor waits for either.
    master, slave = pty.openpty()
    p = start(STALLED_TERMINAL, json.dumps(sim_drone.network_overrides()), stdout=slave, before=LAST_WORDS)
    os.close(slave)
    try:
        assert said(p, b"connected\n")
        time.sleep(0.3)
        read_all(master, 0.2)          # then the terminal stalls
        if with_texts:                 # about 100 KB of texts, more than the terminal holds
            end = time.monotonic() + 4.0
            i = 0
            while time.monotonic() < end:
                sim_drone.send(text_frame(i, 49))
                i += 1
                time.sleep(0.002)
        p.stdin.write(b"end\n")
        p.stdin.flush()
        time.sleep(3.0)                # the line thread's time at exit is over
        out = read_all(master, 10)     # then the terminal reads again, to the end
        ended_cleanly(p, timeout=5)
        assert b"the program's last words" in out, out[-500:]
    finally:
        stop(p)
        os.close(master)


SLOW_READER = r"""
v = drone(sys.argv[1])
v.connect("127.0.0.1")
os.write(2, b"connected\n")
sys.stdin.readline()
if sys.argv[2] == "large buffer":
    sys.stdout = open(1, "w", buffering=262144, closefd=False)
size = int(sys.argv[3])
sys.stdout.write("~" * (size - 1) + "\n")   # the program's own output, still in its buffer
os.write(2, b"printed\n")
sys.stdin.readline()                          # the drone's texts come meanwhile
"""

# The pipe's size (None: the system's), the program's stream, the bytes it leaves in its buffer.
SLOW_READERS = {
    "one-page pipe": (4096, "default", 6000),
    "large buffer": (None, "large buffer", 100000),
}


@pytest.mark.parametrize("with_texts", [True, False])
@pytest.mark.parametrize("case", list(SLOW_READERS))
def test_a_slow_reader_gets_all_of_the_programs_output(sim_drone, case, with_texts):
    pipe_size, stream, size = SLOW_READERS[case]
    r, w = pipe_of(pipe_size) if pipe_size else os.pipe()
    p = start(SLOW_READER, json.dumps(sim_drone.network_overrides()), stream, str(size), stdout=w)
    os.close(w)
    try:
        assert said(p, b"connected\n")
        time.sleep(0.5)
        read_all(r, 0.2)                       # connect()'s lines; then the reader is behind
        p.stdin.write(b"go\n")
        p.stdin.flush()
        assert said(p, b"printed\n")
        if with_texts:
            send_texts(sim_drone, 20, 0.05)
        p.stdin.write(b"end\n")
        p.stdin.flush()
        time.sleep(4.0)                        # the reader reads again later
        out = read_all(r, 15)
        err = ended_cleanly(p, timeout=5)
        assert out.count(b"~") == size - 1 and b"drone text" not in out
        if with_texts:
            assert "drone text" in err
    finally:
        stop(p)
        os.close(r)


CONSOLE_UNDER_LOCK = r"""
LOCK = threading.RLock()
class Console(io.TextIOWrapper):
    def write(self, s):
        with LOCK:
            return super().write(s)
sys.stdout = Console(open(1, "wb", closefd=False))
talker = drone(sys.argv[1])
talker.connect("127.0.0.1")
other = drone(sys.argv[2])
other.connect("127.0.0.1")
os.write(2, b"connected\n")
held = LOCK if sys.argv[3] == "the console's lock" else threading.RLock()
for i in range(8):
    with held:
        time.sleep(0.01)
        other.disconnect()
        other.connect("127.0.0.1")
os.write(2, b"done\n")
"""


@pytest.mark.parametrize("held", ["the console's lock", "a lock of its own"])
def test_calls_under_a_text_stream_subclasses_lock_end_while_a_drone_sends_texts(make_sim_drone, held):
    talker, other = make_sim_drone(), make_sim_drone()
    p = start(CONSOLE_UNDER_LOCK, json.dumps(talker.network_overrides()), json.dumps(other.network_overrides()),
              held, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    got = []
    drain = threading.Thread(target=lambda: got.append(p.stdout.read()), daemon=True)
    drain.start()
    done = threading.Event()

    def texts():
        i = 0
        while not done.is_set():
            talker.send(text_frame(i))
            i += 1
            done.wait(0.001)

    sender = threading.Thread(target=texts, daemon=True)
    try:
        assert said(p, b"connected\n")
        sender.start()
        err = ended_cleanly(p, timeout=40)
        assert "done" in err and "drone text" in err   # the drone's texts on standard error
        drain.join(timeout=10)
        assert b"drone text" not in got[0]
    finally:
        done.set()
        stop(p)


PUT_AWAY = r"""
class Console:
    def __init__(self):
        self.lines = []
    def write(self, s):
        if threading.current_thread() is not threading.main_thread():
            threading.Event().wait()    # a console that never returns a library line
        self.lines.append(s)
        return len(s)
    def flush(self):
        pass
v = drone(sys.argv[1])
v.connect("127.0.0.1")
sys.stdout = Console()
os.write(2, b"connected\n")
sys.stdin.readline()                    # the drone's texts come meanwhile, held up in the console
if sys.argv[2] == "None":
    sys.stdout = None
os.write(2, b"ending\n")
"""


@pytest.mark.parametrize("at_end", ["the console", "None"])
def test_lines_left_at_exit_never_pass_a_stream_the_program_put_away(sim_drone, at_end):
    r, w = os.pipe()
    p = start(PUT_AWAY, json.dumps(sim_drone.network_overrides()), at_end, stdout=w)
    os.close(w)
    try:
        assert said(p, b"connected\n")
        read_all(r, 0.5)                 # connect()'s lines
        send_texts(sim_drone, 20, 0.02)
        time.sleep(0.3)
        p.stdin.write(b"end\n")
        p.stdin.flush()
        out = read_all(r, 10)
        ended_cleanly(p, timeout=5)
        assert b"drone text" not in out, out[-2000:]   # on standard error
    finally:
        stop(p)
        os.close(r)
