"""The library's lines and the program's own output: a call's own line comes in the program's order
on its stdout; the library threads' lines go to standard error, never into the program's stream
(never inside a line the program wrote in one piece, whatever its stream)."""
import json
import subprocess
import sys

import pytest

from child_python import BUFFERED

pytestmark = pytest.mark.timeout(60)


def run(tmp_path, text, *args, env=BUFFERED, to_file=False, both=False):
    """The program's output lines; its standard output a pipe, or a file (`to_file`: no reader that
    may fall behind). `both`: its output lines and its error lines."""
    script = tmp_path / "program.py"
    script.write_text(text)
    if not to_file:
        p = subprocess.run([sys.executable, str(script), *map(str, args)], capture_output=True, text=True,
                           timeout=40, env=env)
        assert p.returncode == 0, p.stderr[-3000:]
        return (p.stdout.splitlines(), p.stderr.splitlines()) if both else p.stdout.splitlines()
    with open(tmp_path / "out.txt", "w+") as out:
        p = subprocess.run([sys.executable, str(script), *map(str, args)], stdout=out, stderr=subprocess.PIPE,
                           text=True, timeout=40, env=env)
        assert p.returncode == 0, p.stderr[-3000:]
        out.seek(0)
        lines = out.read().splitlines()
        return (lines, p.stderr.splitlines()) if both else lines


ORDER = r"""
import json, sys
from tarvik import _testing
import velkiron
from tarvik.config import DroneConfig, NetworkConfig
v = velkiron.Velkiron(config=DroneConfig(network=NetworkConfig(**json.loads(sys.argv[1]))),
                      enable_file_logging=False, enable_command_logging=False)
print("program 1")
_testing.diag_line("library 1", on_thread=True)  # a line of a library thread
print("program 2")
_testing.diag_line("library 2", on_thread=True)
_testing.diag_line("library 3")                  # the caller's own, after the threads' lines
print("program 3")
v.connect("127.0.0.1")
print("program 4")
v.disconnect()
"""


def test_a_calls_lines_keep_the_programs_order_and_the_threads_go_to_stderr(sim_drone, tmp_path):
    lines, said = run(tmp_path, ORDER, json.dumps(sim_drone.network_overrides()), both=True)
    marks = [line for line in lines if line.startswith(("program", "library"))]
    # The caller's own line at its place; the library threads' lines on standard error, in order.
    assert marks == ["program 1", "program 2", "library 3", "program 3", "program 4"], lines
    assert [line for line in said if line.startswith("library")] == ["library 1", "library 2"], said
    connect = lines[lines.index("program 3") + 1:lines.index("program 4")]
    assert "connect to 127.0.0.1" in connect and "connect wifi" in connect, lines
    # The heartbeat's addresses, said as connect() ends, after its own lines.
    assert connect.index("connect to 127.0.0.1") < connect.index("connect wifi") < connect.index(
        "127.0.0.255 127.0.0.1"), connect
    assert lines.index("program 1") == 0, lines


WHOLE = r"""
import json, os, sys, threading
from tarvik import _testing
stop = threading.Event()

class Collector:
    # The program's own stream in Python: the line thread may write between two of its writes.
    def __init__(self):
        self.parts = []
    def write(self, s):
        self.parts.append(s)
        return len(s)
    def flush(self):
        pass

if sys.argv[1] == "object":
    sys.stdout = Collector()

def library_lines():
    i = 0
    while not stop.is_set():
        _testing.diag_line(f"battery low {i}", on_thread=True)
        i += 1

t = threading.Thread(target=library_lines)
t.start()
for i in range(300):
    sys.stdout.write(json.dumps({"i": i, "pad": "x" * 3000}) + "\n")  # a line in one piece
stop.set()
t.join()
if sys.argv[1] == "object":
    text = "".join(sys.stdout.parts)
    sys.stdout = sys.__stdout__
    sys.stdout.write(text)
"""


@pytest.mark.parametrize("stream", ["unbuffered", "object"])
def test_a_library_line_never_lands_inside_a_line_printed_in_one_piece(stream, tmp_path):
    lines, said = run(tmp_path, WHOLE, stream, env=dict(BUFFERED, PYTHONUNBUFFERED="1"), to_file=True, both=True)
    assert [json.loads(line)["i"] for line in lines] == list(range(300))
    battery = [line for line in said if line.startswith("battery low ")]
    assert battery and [int(line.split()[2]) for line in battery] == list(range(len(battery)))


NO_FILENO = r"""
import atexit, os, sys, threading, time

class Console:
    # A stream of the program's without a descriptor (a logging redirector, a window's console).
    def __init__(self):
        self.parts = []
    def write(self, s):
        self.parts.append(s)
        return len(s)
    def flush(self):
        pass

def clean_up():
    # Registered before the library: it runs after the library's own exit hooks.
    started.set()
    for _ in range(100):
        time.sleep(0.005)
    done.set()
    t.join(5)
    os.write(1, ("CONSOLE " + repr("".join(sys.stdout.parts)) + "\n").encode())

atexit.register(clean_up)
started, done = threading.Event(), threading.Event()
from tarvik import _testing
sys.stdout = Console()

def daemon_lines():
    started.wait()
    for i in range(20):
        _testing.diag_line(f"daemon {i}")  # a line of the program's daemon thread, inside the library
        _testing.diag_line(f"daemon thread {i}", on_thread=True)

t = threading.Thread(target=daemon_lines, daemon=True)
t.start()
"""


def test_lines_of_a_daemon_thread_during_a_clean_up_hook_reach_a_stream_without_a_descriptor(tmp_path):
    """A daemon thread's call during a clean-up hook writes its own lines through the program's
    stream object, as its print() would; the library threads' lines of that time go to standard
    error (or are counted there)."""
    lines, said = run(tmp_path, NO_FILENO, both=True)
    console = [line for line in lines if line.startswith("CONSOLE ")]
    assert len(console) == 1, lines
    got = eval(console[0][len("CONSOLE "):]).splitlines()
    assert got == [f"daemon {i}" for i in range(20)], got
    library = [line for line in said if line.startswith("daemon thread ")]
    counted = sum(int(line.split()[0]) for line in said if "library lines dropped" in line)
    assert library == [f"daemon thread {i}" for i in range(20 - counted)], said


RAISING = r"""
import sys, time
from tarvik import _testing

class Broken:
    # A stream object of the program's whose write fails with an error of its own.
    def write(self, s):
        raise ValueError("this console is gone")
    def flush(self):
        pass

sys.stdout = Broken()
for i in range(5):
    _testing.diag_line(f"thread {i}", on_thread=True)
    for _ in range(10):
        time.sleep(0.005)  # the line thread writes it meanwhile
sys.stdout = sys.__stdout__
print("DROPPED", _testing.line_writer_counts()["dropped"])
"""


def test_a_broken_stream_object_of_the_programs_never_meets_a_library_threads_line(tmp_path):
    """The program's stream object that fails: the library threads' lines never go through it
    (never an exception at some step of the program's code); all of them reach standard error."""
    lines, said = run(tmp_path, RAISING, both=True)
    assert lines == ["DROPPED 0"], lines
    assert said == [f"thread {i}" for i in range(5)], said


SLOW = r"""
import os, sys, threading, time
from tarvik import _testing

class Slow:
    # The program's console: 50 ms a write.
    def write(self, s):
        time.sleep(0.05)
        os.write(1, s.encode())
        return len(s)
    def flush(self):
        pass

sys.stdout = Slow()

def lines():
    i = 0
    while True:  # to the end of the program: faster than the console takes them
        _testing.diag_line(f"lib {i}", on_thread=True)
        i += 1
        time.sleep(0.005)

threading.Thread(target=lines, daemon=True).start()
beats, start = 0, time.monotonic()
while time.monotonic() - start < 1.5:
    time.sleep(0.01)
    beats += 1
os.write(1, f"BEATS {beats}\n".encode())
"""


def test_a_slow_stream_object_never_holds_the_programs_thread(tmp_path):
    """Library lines come faster than the program's stream object would take them: they go to
    standard error, never through it; the program's loop keeps its pace and the program ends."""
    lines, said = run(tmp_path, SLOW, to_file=True, both=True)
    assert len(lines) == 1 and lines[0].startswith("BEATS "), lines[-20:]
    assert int(lines[0].split()[1]) >= 40, lines  # ~150 at full pace, none when held
    seen = [line for line in said if line.startswith("lib ")]
    assert seen and len(seen) == len(set(seen)), "a line written twice"


@pytest.mark.parametrize("error", ["ValueError", "RuntimeError"])
def test_lines_a_stream_object_would_refuse_reach_standard_error(error, tmp_path):
    """Whatever the program's stream object raises, the library threads' lines reach standard
    error, none dropped."""
    lines, said = run(tmp_path, RAISING.replace("ValueError", error), to_file=True, both=True)
    assert lines == ["DROPPED 0"], lines
    assert said == [f"thread {i}" for i in range(5)], said
