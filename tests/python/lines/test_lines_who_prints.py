"""Who prints: a line a call of the program says itself (robust_connect()'s progress, its TCP
error) is written on the calling thread, in its order, as print() there would; every other line
(the drone's texts, by TCP or UDP) is the line writer's, on standard error, also while a call reads
its own acknowledgement from the TCP stream. Each case runs a child program whose sys.stdout
records the thread of every write."""
import json
import os
import select
import socket
import subprocess
import sys
import threading
import time

import pytest

from child_python import BUFFERED, DEFAULT_SIGINT, HERE

pytestmark = pytest.mark.timeout(90)

RECORDER = r"""
import json, os, sys, threading, time
import velkiron
from tarvik.config import DroneConfig, NetworkConfig
from tarvik.core.types import Direction

class Recorder:
    # Every write with the thread that made it.
    def __init__(self):
        self.lock = threading.Lock()
        self.writes = []
    def write(self, s):
        with self.lock:
            self.writes.append((threading.get_ident() == threading.main_thread().ident, s))
        return len(s)
    def flush(self):
        pass
    def lines(self):
        # Whole lines with the threads that wrote their pieces (print writes text and end apart).
        out, text, main = [], "", set()
        with self.lock:
            writes = list(self.writes)
        for on_main, s in writes:
            text += s
            main.add(on_main)
            while "\n" in text:
                line, text = text.split("\n", 1)
                out.append((line, sorted(main)))
                main = {on_main} if text else set()
        return out

def drone(arg):
    return velkiron.Velkiron(config=DroneConfig(network=NetworkConfig(**json.loads(arg))),
                             enable_file_logging=False, enable_command_logging=False)

rec = Recorder()
sys.stdout = rec
"""

MOVES = RECORDER + r"""
v = drone(sys.argv[1])
assert v.robust_connect("127.0.0.1")
connect_lines = rec.lines()
os.write(2, b"connected\n")
sys.stdin.readline()             # the drone's texts come from now on
n = len(rec.writes)
for _ in range(3):
    v.move(Direction.FORWARD, 50)     # waits for its acknowledgement, read from the TCP stream
during = rec.lines()[len(connect_lines):]
os.write(2, b"moved\n")
sys.stdin.readline()
time.sleep(0.2)
v.disconnect()
sys.stdout = sys.__stdout__
os.write(2, (json.dumps({"connect": connect_lines, "during": during, "all": rec.lines()}) + "\n").encode())
"""

# A console that the program's main thread drains between calls: its write waits while its queue
# is full, so a text written on the calling thread would hang the call for good.
DRAINED = r"""
import json, os, queue, sys, time
import velkiron
from tarvik.config import DroneConfig, NetworkConfig

class Console:
    def __init__(self):
        self.q = queue.Queue(maxsize=4)
        self.text = []
    def write(self, s):
        self.q.put(s)
        return len(s)
    def flush(self):
        pass
    def drain(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                self.text.append(self.q.get(timeout=0.02))
            except queue.Empty:
                pass

v = velkiron.Velkiron(config=DroneConfig(network=NetworkConfig(**json.loads(sys.argv[1]))),
                      enable_file_logging=False, enable_command_logging=False)
assert v.connect("127.0.0.1") is None
console = Console()
sys.stdout = console
os.write(2, b"connected\n")
sys.stdin.readline()             # the drone's texts come from now on
for i in range(3):
    v.move_to(50, 0, 0)              # prints nothing of its own; waits for its acknowledgement
    os.write(2, b"moved\n")
    console.drain(0.2)
got = sum("drone text" in s for s in console.text)
os.write(2, ("texts %d\n" % got).encode())
os._exit(0)                      # the console is drained no more: the line thread may wait in it
"""

REFUSED = RECORDER + r"""
v = drone(sys.argv[1])
assert not v.robust_connect("127.0.0.1")
lines = rec.lines()
sys.stdout = sys.__stdout__
os.write(2, (json.dumps(lines) + "\n").encode())
"""


def text_frame(i):
    from tarvik.orvo import mavlink as mv
    return bytes(mv.MAVLink_statustext_message(4, 6, f"drone text {i}".encode()).pack(mv.MAVLink(None)))


def run_child(code, *args):
    return subprocess.Popen([sys.executable, "-c", DEFAULT_SIGINT + code, *args], cwd=HERE, stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=BUFFERED)


def result_of(p, timeout=40, with_err=False):
    try:
        _, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        pytest.fail("the program did not end")
    assert p.returncode == 0, err.decode(errors="replace")[-3000:]
    got = json.loads([line for line in err.decode().splitlines() if line.startswith(("{", "["))][-1])
    return (got, err.decode()) if with_err else got


def own(line):
    """Whether a line of the child's stderr is one of its own reports (not a line the library said
    there)."""
    return line.startswith((b"said ", b"connected", b"timed out ", b"waiting", b"moved", b"texts "))


def said(p, line, passed=None):
    """Whether the child's stderr says `line`; the lines passed over on the way are added to
    `passed`."""
    while True:
        got = p.stderr.readline()
        if got in (line, b""):
            return got == line
        if passed is not None:
            passed.append(got.decode(errors="replace"))


def test_the_drones_texts_never_come_on_the_thread_of_a_call_that_reads_its_acknowledgement(sim_drone):
    from tarvik.orvo.cmd_params import FormationCmd as Cmd
    sim_drone.set_ack(Cmd.FORWARD_BACK, delay=0.3)   # the call waits, reading the TCP stream
    p = run_child(MOVES, json.dumps(sim_drone.network_overrides()))
    done, sender = sending_texts(sim_drone)
    try:
        passed = []
        assert said(p, b"connected\n", passed)
        sender.start()
        p.stdin.write(b"go\n")
        p.stdin.flush()
        assert said(p, b"moved\n", passed)
        done.set()
        sender.join()
        p.stdin.write(b"end\n")
        p.stdin.flush()
        got, err = result_of(p, with_err=True)
        err = "".join(passed) + err
    finally:
        done.set()
        if p.poll() is None:
            p.kill()
            p.wait()
    assert [line for line, main in got["all"] if "drone text" in line] == []   # none in the program's stream
    assert err.count("drone text") > 20, err[-2000:]
    # The call's own lines, robust_connect()'s, all on the calling thread.
    tcp = sim_drone.network_overrides()["tcp_port"]
    own = [(line, main) for line, main in got["connect"]
           if line.startswith(("Connecting to drone at", f"127.0.0.1:{tcp}", "connect to", "connect wifi",
                               "\u2713 Connection established"))]
    assert len(own) == 5, got["connect"]
    assert all(main == [True] for _, main in own), own


def lines_within(pipe, n, seconds, keep=lambda line: True):
    # Up to n lines `keep` takes, as many as came within `seconds` (a call that hangs fails, never
    # stalls).
    out, buf, end = [], b"", time.monotonic() + seconds
    fd = pipe.fileno()
    while len(out) < n and time.monotonic() < end:
        if not select.select([fd], [], [], 0.1)[0]:
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        buf += chunk
        while b"\n" in buf and len(out) < n:
            line, buf = buf.split(b"\n", 1)
            if keep(line):
                out.append(line + b"\n")
    return out


def sending_texts(sim_drone):
    done = threading.Event()

    def texts():
        i = 0
        while not done.is_set():
            sim_drone.send(text_frame(i), via="tcp" if i % 2 == 0 else "udp")
            i += 1
            done.wait(0.003)

    return done, threading.Thread(target=texts, daemon=True)


def test_a_console_drained_between_calls_never_hangs_a_call_while_the_drone_sends_texts(sim_drone):
    sim_drone.set_ack(None, delay=0.3)
    p = run_child(DRAINED, json.dumps(sim_drone.network_overrides()))
    done, sender = sending_texts(sim_drone)
    try:
        assert said(p, b"connected\n")
        sender.start()
        p.stdin.write(b"go\n")
        p.stdin.flush()
        lines = [line.decode() for line in lines_within(p.stderr, 4, 30, keep=own)]
        assert lines[:3] == ["moved\n"] * 3, lines
        assert lines[3] == "texts 0\n", lines   # the drone's texts on standard error, none in the console
        p.wait(timeout=10)
    finally:
        done.set()
        if p.poll() is None:
            p.kill()
            p.wait()


def test_robust_connects_tcp_error_and_advice_are_written_on_its_thread_in_order():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]       # nothing listens there once closed
    p = run_child(REFUSED, json.dumps({"drone_ip": "127.0.0.1", "tcp_port": port, "udp_status_port": 0}))
    lines = result_of(p)
    texts = [line for line, _ in lines]
    error = f"TCP connection error 127.0.0.1:{port}: [Errno 111] Connection refused"
    assert error in texts, texts
    assert texts.index(f"127.0.0.1:{port}") < texts.index(error) < texts.index("connect error"), texts
    assert all(main == [True] for _, main in lines), lines


# The drone's burst of texts through the line writer to a standard error that takes everything at
# once; the child reports on stdout.
BURST = r"""
import json, os, sys, time
import velkiron
from tarvik import _testing
from tarvik.config import DroneConfig, NetworkConfig
v = velkiron.Velkiron(config=DroneConfig(network=NetworkConfig(**json.loads(sys.argv[1]))),
                      enable_file_logging=False, enable_command_logging=False)
v.connect("127.0.0.1")
time.sleep(0.2)
before = _testing.line_writer_counts()
os.write(1, b"connected\n")
n = int(sys.argv[2])
end = time.monotonic() + 20
while time.monotonic() < end:
    c = _testing.line_writer_counts()
    if c["taken"] - before["taken"] + c["dropped"] - before["dropped"] >= n and c["settled"] == c["taken"]:
        break
    time.sleep(0.01)
os.write(1, (json.dumps({k: c[k] - before[k] for k in ("taken", "settled", "dropped", "written")}) + "\n").encode())
v.disconnect()
"""


@pytest.mark.parametrize("stderr", ["/dev/null", "a pipe read at once"])
def test_a_burst_of_2000_drone_texts_that_the_stream_takes_at_once_loses_none(sim_drone, stderr):
    n = 2000
    r = w = None
    if stderr == "/dev/null":
        out = open(os.devnull, "wb")
    else:
        r, w = os.pipe()
        out = w
    try:
        p = subprocess.Popen([sys.executable, "-c", DEFAULT_SIGINT + BURST, json.dumps(sim_drone.network_overrides()),
                              str(n)], cwd=HERE, stdin=subprocess.DEVNULL, stderr=out, stdout=subprocess.PIPE,
                             env=BUFFERED)
    finally:
        if w is None:
            out.close()
        else:
            os.close(w)
    got = []
    reader = threading.Thread(target=lambda: got.append(read_to_end(r)), daemon=True) if r is not None else None
    try:
        if reader:
            reader.start()
        assert lines_within(p.stdout, 1, 30) == [b"connected\n"]
        sim_drone.send(b"".join(text_frame(i) for i in range(n)), via="tcp")   # all at once
        counts = json.loads(lines_within(p.stdout, 1, 40)[0])
        p.wait(timeout=20)
        assert counts["dropped"] == 0 and counts["taken"] >= n and counts["settled"] == counts["taken"], counts
        if reader:
            reader.join(timeout=20)
            texts = [line for line in got[0].split(b"\n") if b"drone text" in line]
            assert texts == [b"[STATUSTEXT] Severity 6: drone text %d" % i for i in range(n)]
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        if r is not None:
            if reader:
                reader.join(timeout=5)
            os.close(r)


def read_to_end(fd):
    chunks = []
    while chunk := os.read(fd, 1 << 16):
        chunks.append(chunk)
    return b"".join(chunks)


# A clean-up hook registered before the library's import runs after the library's own and prints
# more than the pipe holds, while a library thread still says lines; the reader comes late and
# reads slowly. The library's lines go to standard error, never into the hook's output.
AT_END = r"""
import atexit, sys, threading, time
def hook():
    for i in range(3000):
        sys.stdout.write("APP %05d " % i + "x" * 100 + "\n")
atexit.register(hook)
from tarvik import _testing
def library():
    i = 0
    while True:
        _testing.diag_line("LIB %05d" % i, on_thread=True)
        i += 1
        time.sleep(0.001)
threading.Thread(target=library, daemon=True).start()
time.sleep(0.3)
"""


def test_library_lines_at_the_end_never_land_inside_a_late_hooks_output_on_a_late_slow_pipe():
    for run in range(10):
        r, w = os.pipe()
        p = subprocess.Popen([sys.executable, "-c", DEFAULT_SIGINT + AT_END], cwd=HERE, stdin=subprocess.DEVNULL,
                             stdout=w, stderr=subprocess.PIPE, env=BUFFERED)
        os.close(w)
        errs = []
        err_reader = threading.Thread(target=lambda: errs.append(p.stderr.read()))
        err_reader.start()
        try:
            time.sleep(0.5)                    # late
            data, end = b"", time.monotonic() + 60
            while time.monotonic() < end:
                if not select.select([r], [], [], 0.1)[0]:
                    continue
                chunk = os.read(r, 512)        # slow
                if not chunk:
                    break
                data += chunk
                time.sleep(0.0005)
            p.wait(timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            err_reader.join(timeout=10)
            os.close(r)
        lines = data.split(b"\n")
        assert lines[:-1] == [b"APP %05d " % i + b"x" * 100 for i in range(3000)], (run, [a for a in lines if len(a) != 110][:3])
        said_lines = errs[0].split(b"\n")
        library = [line for line in said_lines if line.startswith(b"LIB ")]
        assert library, run
        assert all(len(line) == 9 for line in library), library[:5]
        assert p.returncode == 0, errs[0][-2000:]


# asyncio with standard output a pipe that nobody reads (full from the start) and the drone's texts
# coming: nothing on the event loop's thread waits on them while it runs; the interpreter's last
# flush of the program's own buffered output waits for the reader, as after print().
ON_THE_LOOP = r"""
import asyncio, json, os, sys, time
import velkiron
from tarvik import _testing
from tarvik.config import DroneConfig, NetworkConfig
from tarvik.core.types import Direction

async def main():
    t0 = time.monotonic()
    _testing.diag_line("a call's own line on the loop")
    os.write(2, b"said %.3f\n" % (time.monotonic() - t0))
    async with velkiron.AsyncVelkiron(DroneConfig(network=NetworkConfig(**json.loads(sys.argv[1]))),
                                      enable_file_logging=False, enable_command_logging=False) as drone:
        os.write(2, b"connected\n")
        t0 = time.monotonic()
        try:
            await asyncio.wait_for(drone.move(Direction.FORWARD, 50), 0.5)   # never answered
        except asyncio.TimeoutError:
            os.write(2, b"timed out %.3f\n" % (time.monotonic() - t0))
        os.write(2, b"waiting\n")
        await asyncio.sleep(60)      # Ctrl-C comes here

asyncio.run(main())
"""


def test_nothing_on_the_event_loop_waits_on_a_pipe_nobody_reads(sim_drone):
    import signal
    from line_support import full_pipe
    sim_drone.set_ack(None, result=None)
    r, w = full_pipe(4096)                        # never read
    p = subprocess.Popen([sys.executable, "-c", DEFAULT_SIGINT + ON_THE_LOOP, json.dumps(sim_drone.network_overrides())],
                         cwd=HERE, stdin=subprocess.DEVNULL, stdout=w, stderr=subprocess.PIPE, env=BUFFERED)
    os.close(w)
    done, sender = sending_texts(sim_drone)
    try:
        said = lines_within(p.stderr, 1, 20, keep=own)
        assert said and said[0].startswith(b"said ") and float(said[0].split()[1]) < 0.5, said
        assert lines_within(p.stderr, 1, 20, keep=own) == [b"connected\n"]
        sender.start()
        got = lines_within(p.stderr, 2, 20, keep=own)
        assert len(got) == 2 and got[0].startswith(b"timed out ") and got[1] == b"waiting\n", got
        assert float(got[0].split()[2]) < 2.0, got
        time.sleep(0.2)
        p.send_signal(signal.SIGINT)
        threading.Thread(target=read_to_end, args=(r,), daemon=True).start()   # the reader comes back
        try:
            p.wait(timeout=15)
        except subprocess.TimeoutExpired:
            pytest.fail("the program did not end after Ctrl-C")
    finally:
        done.set()
        if p.poll() is None:
            p.kill()
            p.wait()
        os.close(r)
