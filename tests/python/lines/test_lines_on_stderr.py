"""The library's own lines go to standard error, each in one write of whole lines; standard output
carries only what the program and its own calls print. Each case runs a child program with
stdout and stderr as two pipes."""
import json
import os
import re
import subprocess
import sys
import threading
import time

import pytest

from child_python import BUFFERED, DEFAULT_SIGINT, HERE

pytestmark = pytest.mark.timeout(180)


def run(code, *args, env=BUFFERED, timeout=60, slow_reader=0.0):
    """Runs `code`; its stdout and stderr (bytes), each read by a thread of its own (stdout only
    after `slow_reader` seconds: a reader that is behind)."""
    p = subprocess.Popen([sys.executable, "-c", DEFAULT_SIGINT + code, *map(str, args)], cwd=HERE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    got = {}

    def read(name, stream, pause):
        time.sleep(pause)
        got[name] = stream.read()

    readers = [threading.Thread(target=read, args=("out", p.stdout, slow_reader)),
               threading.Thread(target=read, args=("err", p.stderr, 0.0))]
    for t in readers:
        t.start()
    try:
        p.wait(timeout=timeout)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        for t in readers:
            t.join()
    assert p.returncode == 0, got.get("err", b"")[-3000:].decode(errors="replace")
    return got["out"], got["err"]


def whole_lines(err, prefix):
    """The numbers of the lines `prefix N` in `err`; each such line must be whole (the writer's
    own "N library lines dropped" line is no such line)."""
    seen = []
    for line in err.decode().splitlines():
        if re.search(rf"{re.escape(prefix)} \d", line):
            assert line.startswith(prefix + " "), line
            seen.append(int(line[len(prefix) + 1:]))
    return seen


# The library's lines come fast from a thread of its own while the program prints 30,000 lines.
BUSY_PROGRAM = r"""
import os, sys, threading
from tarvik import _testing
if hasattr(os, "sched_setaffinity") and len(os.sched_getaffinity(0)) > 2:
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
done, begun = threading.Event(), threading.Event()
def library_lines():
    while not done.is_set():
        _testing.diag_lines("lib", 200)
        begun.set()
t = threading.Thread(target=library_lines)
t.start()
begun.wait()
for i in range(30000):
    print(f"program line {i}")
done.set()
t.join()
"""


@pytest.mark.parametrize("run_no", range(5))
def test_the_programs_lines_all_come_while_library_lines_arrive_fast(run_no):
    out, err = run(BUSY_PROGRAM)
    assert out.decode().splitlines() == [f"program line {i}" for i in range(30000)]
    seen = whole_lines(err, "lib")
    assert len(seen) >= 200


# A clean-up hook that runs after the library's writes 8 KB records with short pauses to a pipe
# whose reader is behind, and starts a child that writes lines there too, while a library thread
# still says lines.
LATE_HOOK = r"""
import atexit, os, subprocess, sys, threading, time
def late_hook():
    for i in range(20):
        sys.stdout.write(f"R{i:03d}:" + "x" * 8186 + "\n")
        sys.stdout.flush()
        time.sleep(0.005)
    subprocess.run([sys.executable, "-c",
                    "import sys\nfor i in range(200): sys.stdout.write(f'child line {i}\\n'); sys.stdout.flush()"])
atexit.register(late_hook)  # before the library's import: it runs after the library's own hook
from tarvik import _testing
def library_lines():
    while True:
        _testing.diag_lines("lib", 50)
        time.sleep(0.001)
threading.Thread(target=library_lines, daemon=True).start()
time.sleep(0.2)
"""


@pytest.mark.parametrize("run_no", range(5))
def test_a_late_hooks_records_and_its_childs_lines_are_never_cut(run_no):
    out, err = run(LATE_HOOK, slow_reader=0.5)
    lines = out.decode().splitlines()
    records = [line for line in lines if line.startswith("R")]
    assert records == [f"R{i:03d}:" + "x" * 8186 for i in range(20)]
    assert [line for line in lines if not line.startswith("R")] == [f"child line {i}" for i in range(200)]
    whole_lines(err, "lib")


AWAITED_CONNECT = r"""
import asyncio, json, sys
import velkiron
from tarvik.config import DroneConfig, NetworkConfig
cfg = DroneConfig(network=NetworkConfig(**json.loads(sys.argv[1])))
async def main():
    drone = velkiron.AsyncVelkiron(cfg, enable_file_logging=False, enable_command_logging=False)
    await drone.connect()
    print("AFTER", flush=True)
    await drone.disconnect()
asyncio.run(main())
"""


@pytest.mark.parametrize("run_no", range(10))
def test_an_awaited_connects_lines_are_out_before_the_programs_next_print(sim_drone, run_no):
    out, err = run(AWAITED_CONNECT, json.dumps(sim_drone.network_overrides()))
    lines = out.decode().splitlines()
    assert "AFTER" in lines, (out, err[-2000:])
    before, after = lines[:lines.index("AFTER")], lines[lines.index("AFTER") + 1:]
    assert "connect to 127.0.0.1" in before, lines
    assert "connect wifi" in before, lines
    assert not [line for line in after if line.startswith("connect")], lines


SAYS_BOTH = r"""
import os, sys
from tarvik import _testing
import tarvik
{setup}
_testing.diag_line("a call's own line")
_testing.diag_line("a library thread's line", on_thread=True)
_testing.diag_lines("burst", 4000)
"""


def test_by_default_a_calls_line_goes_to_stdout_and_the_librarys_to_stderr_each_burst_line_whole():
    out, err = run(SAYS_BOTH.format(setup=""))
    assert out.decode().splitlines() == ["a call's own line"]
    assert "a library thread's line" in err.decode().splitlines()
    assert whole_lines(err, "burst") == list(range(4000))


@pytest.mark.parametrize("how", ["environment", "set_lines(None)"])
def test_lines_switched_off_go_nowhere(how):
    env = dict(BUFFERED, TARVIK_LINES="off") if how == "environment" else BUFFERED
    setup = "tarvik.set_lines(None)" if how == "set_lines(None)" else ""
    out, err = run(SAYS_BOTH.format(setup=setup), env=env)
    assert out == b""
    assert b"line" not in err and b"burst" not in err, err[-2000:]


@pytest.mark.parametrize("how", ["environment", "set_lines(path)", "set_lines(descriptor)"])
def test_every_line_goes_to_the_target_in_order(tmp_path, how):
    path = tmp_path / "lines.txt"
    path.write_text("kept\n")
    env = dict(BUFFERED, TARVIK_LINES=str(path)) if how == "environment" else BUFFERED
    setup = {"environment": "",
             "set_lines(path)": f"tarvik.set_lines({str(path)!r})",
             "set_lines(descriptor)": f"tarvik.set_lines(os.open({str(path)!r}, os.O_WRONLY | os.O_APPEND))"}[how]
    out, err = run(SAYS_BOTH.format(setup=setup), env=env)
    assert out == b""
    assert b"line" not in err and b"burst" not in err, err[-2000:]
    lines = path.read_text().splitlines()
    assert lines[:3] == ["kept", "a call's own line", "a library thread's line"]
    assert lines[3:] == [f"burst {i}" for i in range(4000)]


@pytest.mark.parametrize("target, error", [
    (True, TypeError),
    (-1, ValueError),
    (10_000, ValueError),
    (3.5, TypeError),
])
def test_set_lines_refuses_what_is_no_target(target, error):
    import tarvik
    with pytest.raises(error):
        tarvik.set_lines(target)


def test_set_lines_names_a_path_it_cannot_open(tmp_path):
    import tarvik
    with pytest.raises(FileNotFoundError):
        tarvik.set_lines(tmp_path / "no such folder" / "lines.txt")


FIFO_SET_LINES = r"""
import errno, sys, time
import tarvik
start = time.monotonic()
try:
    tarvik.set_lines(sys.argv[1])
except OSError as e:
    assert e.errno == errno.ENXIO and e.filename == sys.argv[1], (e.errno, e.filename)
else:
    raise AssertionError("set_lines() took a FIFO with no reader")
assert time.monotonic() - start < 5
"""

FIFO_ENVIRONMENT = r"""
from tarvik import _testing
_testing.diag_line("a library thread's line", on_thread=True)
"""


@pytest.mark.parametrize("how", ["set_lines(path)", "environment"])
def test_a_fifo_with_no_reader_is_refused_at_once(tmp_path, how):
    fifo = tmp_path / "lines.fifo"
    os.mkfifo(fifo)
    if how == "environment":
        out, err = run(FIFO_ENVIRONMENT, env=dict(BUFFERED, TARVIK_LINES=str(fifo)), timeout=20)
        lines = err.decode().splitlines()
        said = [line for line in lines if line.startswith("TARVIK_LINES:")]
        assert len(said) == 1 and str(fifo) in said[0], lines
        assert "a library thread's line" in lines
    else:
        run(FIFO_SET_LINES, fifo, timeout=20)


# The first target (a pipe nobody reads) is full and its writes wait; a path set after it gets
# every later line.
FULL_PIPE_THEN_PATH = r"""
import os, sys
import tarvik
from tarvik import _testing
from line_support import full_pipe
r, w = full_pipe()
tarvik.set_lines(w)
_testing.diag_lines("before", 100)
assert _testing.line_writer_counts()["queued"] > 0
tarvik.set_lines(sys.argv[1])
_testing.diag_lines("after", 100)
"""


def test_a_full_target_lets_a_new_one_take_the_lines_it_held_and_the_later_ones(tmp_path):
    path = tmp_path / "lines.txt"
    run(FULL_PIPE_THEN_PATH, path, timeout=30)
    text = path.read_text().encode()
    assert whole_lines(text, "before") == list(range(100)), text[:2000]
    assert whole_lines(text, "after") == list(range(100)), text[-2000:]


GUARDIAN_ENV = r"""
import json, os, sys, time
from tarvik import _testing
import velkiron
from tarvik.config import DroneConfig, NetworkConfig
cfg = DroneConfig(network=NetworkConfig(**json.loads(sys.argv[1])))
v = velkiron.Velkiron(config=cfg, enable_file_logging=False, enable_command_logging=False)
v.connect("127.0.0.1")
v.send_manual_control(forward=0.5)
end = time.monotonic() + 10
while not _testing.guardian_state()["pid"] and time.monotonic() < end:
    time.sleep(0.02)
pid = _testing.guardian_state()["pid"]
with open(f"/proc/{pid}/environ", "rb") as f:
    print(json.dumps(sorted(e.split(b"=", 1)[0].decode() for e in f.read().split(b"\0") if e)))
v.send_manual_control()
"""


def test_the_guardian_gets_none_of_the_programs_environment(sim_drone):
    env = dict(BUFFERED, APP_SECRET_TOKEN="hunter2")
    out, err = run(GUARDIAN_ENV, json.dumps(sim_drone.network_overrides()), env=env)
    names = json.loads(out.decode().splitlines()[-1])
    assert "APP_SECRET_TOKEN" not in names and "PATH" not in names, names
