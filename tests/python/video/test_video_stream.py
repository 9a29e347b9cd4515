"""VideoStream on real H.264 RTP from the ffmpeg program, on loopback: frames, callbacks, the
frame buffer, states, stopping, restarting, time-outs, errors and the SDP session file."""
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from tarvik.config import DroneConfig, NetworkConfig, VideoConfig, get_config
from tarvik.video import Frame, StreamState, VideoStream
from video_support import (config_for_port, free_rtp_port, needs_h264, rtp_receiver_bound, send_rtp, udp_port_bound,
                           wait_until)
from child_python import HERE, python_c

pytestmark = pytest.mark.timeout(60)


def receiver(port, **kw):
    kw.setdefault("drone_ip", "127.0.0.1")
    return VideoStream(config=config_for_port(port), **kw)


# --- construction --------------------------------------------------------------------------


def test_new_receiver_reports_nothing_yet():
    s = VideoStream(drone_ip="127.0.0.1")
    assert (s.state, s.is_streaming, s.fps, s.frame_count, s.latest_frame, s.last_error) == (
        StreamState.DISCONNECTED, False, 0.0, 0, None, None)
    assert s.get_buffered_frames() == []
    s.wait()
    s.stop()
    assert s.state is StreamState.STOPPED


def test_arguments_and_configuration():
    c = get_config()
    s = VideoStream(drone_ip="", timeout=0, buffer_size=0)
    assert (s.config.drone_ip, s.config.drone_id, s.config.timeout, s.config.buffer_size) == (c.network.drone_ip, 1, 0, 0)
    s = VideoStream()
    assert (s.config.timeout, s.config.buffer_size) == (c.video.timeout_sec, c.video.buffer_size)
    override = DroneConfig(network=NetworkConfig(drone_ip="10.1.2.3", rtp_base_port=20000), video=VideoConfig(timeout_sec=7.5, buffer_size=4))
    s = VideoStream(drone_id=3, config=override)
    assert (s.config.drone_ip, s.config.timeout, s.config.buffer_size) == ("10.1.2.3", 7.5, 4)
    # The configuration's own port base, not only the process-wide one.
    assert s.config.rtp_port == 20006
    assert "m=video 20006 RTP/AVP 98" in s.config.generate_sdp()
    with pytest.raises(ValueError):
        VideoStream(buffer_size=-1)
    with pytest.raises(ValueError):
        VideoStream(config=DroneConfig(video=VideoConfig(buffer_size=-2)))


# --- live streams --------------------------------------------------------------------------


@needs_h264
def test_frames_from_a_live_stream(capsys):
    port = free_rtp_port()
    s = receiver(port, buffer_size=5)
    seen = []
    order = []
    s.add_callback(lambda f: order.append(("a", f.frame_number)))
    s.add_callback(lambda f: seen.append(f) or order.append(("b", f.frame_number)))
    t0 = time.time()
    s.start()
    assert wait_until(lambda: rtp_receiver_bound(port), 5)
    with send_rtp(port, seconds=2.5, gop=5) as tx:
        assert wait_until(lambda: len(seen) >= 20, 20), (s.state, s.last_error)
        assert s.is_streaming and s.state is StreamState.STREAMING
        tx.wait()
    assert wait_until(lambda: s.fps > 0, 5)
    s.stop()
    t1 = time.time()
    assert s.state is StreamState.STOPPED and s.last_error is None
    assert not udp_port_bound(port) and not udp_port_bound(port + 1)
    numbers = [f.frame_number for f in seen]
    assert numbers == list(range(len(seen))) and s.frame_count == len(seen)
    assert order[:4] == [("a", 0), ("b", 0), ("a", 1), ("b", 1)]
    stamps = [f.timestamp for f in seen]
    assert stamps == sorted(stamps) and t0 <= stamps[0] and stamps[-1] <= t1
    f = seen[-1]
    assert isinstance(f, Frame) and f.shape == (240, 320, 3) and f.image.dtype == np.uint8
    assert f.image.flags["C_CONTIGUOUS"] and f.image.flags["OWNDATA"] is False  # decoded in place, no copy
    left, right = f.image[200, 10].astype(int), f.image[200, 310].astype(int)
    assert left[2] > 200 and left[0] < 60 and left[1] < 60, left  # red, in B, G, R order
    assert right[0] > 200 and right[2] < 60 and right[1] < 60, right  # blue
    buffered = s.get_buffered_frames()
    assert buffered == seen[-5:] and all(a is b for a, b in zip(buffered, seen[-5:]))
    assert s.latest_frame is seen[-1]
    assert [x.frame_number for x in s.get_buffered_frames(2)] == numbers[-2:]
    assert s.get_buffered_frames(1)[0] is seen[-1] and len(s.get_buffered_frames(9)) == 5
    assert 0 < s.fps < 100
    assert "error" not in capsys.readouterr().out


@needs_h264
def test_callbacks_replace_fail_and_change_while_running(capsys):
    port = free_rtp_port()
    s = receiver(port, buffer_size=3)
    got = []

    def replace(f):
        return Frame(f.image, frame_number=1000 + f.frame_number, metadata={"replaced": True})

    def fail(f):
        raise KeyError("boom")

    def late(f):
        got.append(f)

    s.add_callback(replace)
    s.add_callback(fail)
    s.add_callback(late)
    churn_stop = threading.Event()

    def churn():  # the chain changes from another thread while frames are delivered
        extra = lambda f: None  # noqa: E731
        while not churn_stop.is_set():
            s.add_callback(extra)
            s.remove_callback(extra)

    t = threading.Thread(target=churn)
    s.start()
    t.start()
    try:
        with send_rtp(port, seconds=2, gop=5):
            assert wait_until(lambda: len(got) >= 5, 20), (s.state, s.last_error)
    finally:
        churn_stop.set()
        t.join()
        s.stop()
    assert all(f.metadata == {"replaced": True} and f.frame_number >= 1000 for f in got)
    assert s.latest_frame.metadata == {"replaced": True}
    assert all(f.frame_number >= 1000 for f in s.get_buffered_frames())
    out = capsys.readouterr().out
    assert out.count("Callback error: 'boom'\n") >= 5
    assert s.remove_callback(fail) and not s.remove_callback(fail)
    s.clear_callbacks()
    assert s._callbacks == []


def test_callback_chain_operations():
    s = VideoStream(drone_ip="127.0.0.1")
    a = lambda f: None  # noqa: E731
    b = lambda f: None  # noqa: E731
    s.add_callback(a)
    s.add_callback(b)
    s.add_callback(a)
    assert s._callbacks == [a, b, a]
    assert s.remove_callback(a) and s._callbacks == [b, a]
    assert s.remove_callback(a) and not s.remove_callback(a)
    assert not s.remove_callback(print)
    assert s._callbacks == [b]


@needs_h264
def test_joining_mid_stream_still_gives_frames():
    port = free_rtp_port()
    s = receiver(port)
    got = []
    s.add_callback(got.append)
    with send_rtp(port, seconds=4, gop=10):
        time.sleep(1.1)  # the sender is well into its stream, between key frames
        s.start()
        assert wait_until(lambda: len(got) >= 5, 20), (s.state, s.last_error)
    s.stop()
    assert s.last_error is None and got[0].frame_number == 0


@needs_h264
def test_restart_numbers_from_zero_and_keeps_old_frames_until_replaced():
    port = free_rtp_port()
    s = receiver(port)
    got = []
    s.add_callback(got.append)
    for run in range(2):
        got.clear()
        s.start()
        if run == 1:  # the earlier run's frames stay readable until new ones come
            assert s.frame_count == 0 and s.fps == 0.0 and s.last_error is None
            assert s.latest_frame is not None
        assert wait_until(lambda: rtp_receiver_bound(port), 10)  # a short stream sent earlier is lost
        with send_rtp(port, seconds=1.5, gop=5):
            assert wait_until(lambda: len(got) >= 3, 20), (run, s.state, s.last_error)
        s.stop()
        assert got[0].frame_number == 0


# --- stopping, time-outs and errors --------------------------------------------------------


@pytest.mark.timeout(20)
def test_stop_on_a_silent_stream_is_prompt(capsys):
    port = free_rtp_port()
    s = receiver(port, timeout=30)
    s.start()
    assert wait_until(lambda: s.state is StreamState.CONNECTING and rtp_receiver_bound(port), 5)
    time.sleep(0.3)
    t = time.monotonic()
    s.stop()
    assert time.monotonic() - t < 1.0
    assert s.state is StreamState.STOPPED and not udp_port_bound(port)
    t = time.monotonic()
    s.wait()
    assert time.monotonic() - t < 0.1
    assert capsys.readouterr().out == ""


@pytest.mark.timeout(20)
def test_silence_past_the_time_out_ends_the_run_quietly(capsys):
    s = receiver(free_rtp_port(), timeout=0.5)
    s.start()
    assert wait_until(lambda: s.state is StreamState.STOPPED, 10)
    s.wait()
    assert s.last_error is None
    assert capsys.readouterr().out == ""
    s.start()  # a run that ended by itself needs no stop before the next start
    s.stop()


@pytest.mark.timeout(20)
def test_start_twice_and_blocking_start():
    s = receiver(free_rtp_port(), timeout=30)
    s.start()
    with pytest.raises(RuntimeError, match="^Stream already running$"):
        s.start()
    s.stop()
    threading.Timer(0.3, s.stop).start()
    t = time.monotonic()
    s.start(blocking=True)
    assert 0.25 < time.monotonic() - t < 3
    assert s.state is StreamState.STOPPED
    s2 = receiver(free_rtp_port(), timeout=0.3)
    s2.start(blocking=True)  # released by the time-out
    assert s2.state is StreamState.STOPPED


@pytest.mark.timeout(20)
def test_port_in_use_is_a_stream_error(capsys):
    port = free_rtp_port()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as busy:
        busy.bind(("0.0.0.0", port))
        s = receiver(port, timeout=5)
        s.start()
        assert wait_until(lambda: s.state is StreamState.ERROR, 10)
        s.wait()
    assert s.last_error == f"Could not open the input: UDP port {port} is in use"
    assert capsys.readouterr().out == f"Stream error: {s.last_error}\n"
    s.stop()
    assert s.state is StreamState.STOPPED and s.last_error  # stop keeps the failure's text
    s.start()
    assert s.last_error is None
    s.stop()


@pytest.mark.timeout(20)
def test_bad_drone_address_is_a_stream_error(capsys, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))  # a folder of its own: other tests' session files come and go
    # refused when the receiver is made (the drone_ip rule)
    with pytest.raises(ValueError, match="drone_ip must be an IPv4 address"):
        VideoStream(drone_ip="drone.local\na=inject", config=config_for_port(free_rtp_port()))
    # and a configuration assigned later holding it: a stream error at the start, nothing written
    s = VideoStream(drone_ip="127.0.0.1", config=config_for_port(free_rtp_port()))
    s.config.drone_ip = "drone.local\na=inject"
    s.start(blocking=True)
    assert s.state is StreamState.ERROR and "IPv4" in s.last_error
    assert capsys.readouterr().out.startswith("Stream error: drone_ip must be an IPv4 address")
    assert os.listdir(tmp_path) == []


@needs_h264
@pytest.mark.timeout(30)
def test_packets_from_another_host_are_not_admitted():
    port = free_rtp_port()
    s = receiver(port, drone_ip="127.0.0.2")  # the sender is 127.0.0.1
    got = []
    s.add_callback(got.append)
    s.start()
    with send_rtp(port, seconds=2, gop=5) as tx:
        tx.wait()
    time.sleep(0.3)
    assert got == [] and not s.is_streaming
    s.stop()


@needs_h264
def test_stop_from_a_callback(capsys):
    port = free_rtp_port()
    s = receiver(port)
    calls = []

    def halt(f):
        calls.append(f)
        s.stop()

    s.add_callback(halt)
    s.start()
    with send_rtp(port, seconds=3, gop=5):
        assert wait_until(lambda: s.state is StreamState.STOPPED, 20), s.state
    s.wait()
    assert len(calls) == 1
    assert capsys.readouterr().out == "Callback error: cannot join current thread\n"


@needs_h264
def test_stop_that_gives_up_and_the_next_start_waits_for_the_old_run():
    port = free_rtp_port()
    s = receiver(port)
    entered = threading.Event()
    delivered = []

    def slow(f):
        delivered.append(f.frame_number)
        entered.set()
        time.sleep(1.5)  # a slow stage: the run cannot end before this returns

    s.add_callback(slow)
    s.start()
    with send_rtp(port, seconds=5, gop=5):
        assert entered.wait(20), (s.state, s.last_error)
        t = time.monotonic()
        s.stop(timeout=0.2)
        assert 0.15 < time.monotonic() - t < 1.0
        assert s.state is StreamState.STOPPED
        s.start()  # waits for the old run's thread first: never two runs of one receiver
        assert time.monotonic() - t > 1.0
        assert wait_until(lambda: len(delivered) >= 2, 20)
        s.clear_callbacks()
        s.stop()
    assert delivered[0] == 0 and delivered[1] == 0  # the second run numbers from 0 again


@pytest.mark.timeout(20)
def test_scope_stops_and_lets_the_error_through():
    with pytest.raises(ZeroDivisionError):
        with receiver(free_rtp_port()) as s:
            assert s.state is StreamState.DISCONNECTED
            s.start()
            assert wait_until(lambda: s.state is StreamState.CONNECTING, 5)
            1 / 0
    assert s.state is StreamState.STOPPED
    s.wait()


# --- threads, the GIL and the interpreter -------------------------------------------------


def _run_child(code, sig_after=None, timeout=30):
    env = dict(os.environ)
    p = subprocess.Popen(python_c(code), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        if sig_after is not None:
            line = p.stdout.readline()
            assert line.strip() == "ready", line + p.stderr.read()
            time.sleep(sig_after)
            p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=timeout)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return p.returncode, out, err


@pytest.mark.timeout(40)
def test_ctrl_c_interrupts_wait_and_blocking_start():
    code = f"""
import sys
from child_python import say
from tarvik.video import VideoStream
from video_support import config_for_port
s = VideoStream(drone_ip="127.0.0.1", timeout=60, config=config_for_port({free_rtp_port()}))
say("ready")
try:
    s.start(blocking=True)
except KeyboardInterrupt:
    s.stop()
    say("interrupted " + s.state.name)
"""
    code = f"import sys; sys.path.insert(0, {HERE!r})\n" + code
    rc, out, err = _run_child(code, sig_after=0.5)
    assert rc == 0, err
    assert "interrupted STOPPED" in out


# Counts the interpreter's thread states (GIL held: ctypes.pythonapi keeps it) after each stop(),
# with another thread keeping the GIL busy: a decode thread that still took the GIL once its run
# counted as ended would show as a thread state more (and at the interpreter's end would race the
# finalizer for the GIL).
THREAD_STATES_CHILD = """
import ctypes, sys, threading
from child_python import say
from tarvik.video import VideoStream
from video_support import config_for_port

api = ctypes.pythonapi
api.PyInterpreterState_Main.restype = ctypes.c_void_p
api.PyInterpreterState_ThreadHead.restype = ctypes.c_void_p
api.PyInterpreterState_ThreadHead.argtypes = [ctypes.c_void_p]
api.PyThreadState_Next.restype = ctypes.c_void_p
api.PyThreadState_Next.argtypes = [ctypes.c_void_p]

def thread_states():
    n, t = 0, api.PyInterpreterState_ThreadHead(api.PyInterpreterState_Main())
    while t:
        n, t = n + 1, api.PyThreadState_Next(t)
    return n

s = VideoStream(drone_ip="127.0.0.1", timeout=60, config=config_for_port(int(sys.argv[1])))
spinning = True

def spin():  # keeps the GIL busy: every thread that wants it waits its turn
    while spinning:
        pass

spinner = threading.Thread(target=spin)
spinner.start()
base = thread_states()
seen = []
for _ in range(30):
    s.start()
    s.stop()
    seen.append(thread_states() - base)
spinning = False
spinner.join()
say(" ".join(map(str, seen)))
"""


@pytest.mark.timeout(60)
def test_a_stopped_run_has_let_go_of_python():
    code = f"import sys; sys.argv[1:] = [{free_rtp_port()}]; sys.path.insert(0, {HERE!r})\n" + THREAD_STATES_CHILD
    rc, out, err = _run_child(code, timeout=50)
    assert rc == 0, err
    assert out.split() == ["0"] * 30, out


@pytest.mark.timeout(40)
def test_interpreter_exits_with_a_running_receiver():
    code = f"""
import sys
sys.path.insert(0, {HERE!r})
from child_python import say
from tarvik.video import VideoStream
from video_support import config_for_port
s = VideoStream(drone_ip="127.0.0.1", timeout=60, config=config_for_port({free_rtp_port()}))
s.start()
t = VideoStream(drone_ip="127.0.0.1", timeout=60, config=config_for_port({free_rtp_port()}))
t.start()
del t  # a running receiver lives as long as its run
say("bye")
"""
    t = time.monotonic()
    rc, out, err = _run_child(code)
    assert rc == 0 and out == "bye\n", err
    assert time.monotonic() - t < 15


STUCK_CALLBACKS_CHILD = """
import sys, threading
sys.path.insert(0, {here!r})
from child_python import say
from tarvik.video import VideoStream
from video_support import config_for_port
entered = []
for port in {ports!r}:
    s = VideoStream(drone_ip="127.0.0.1", timeout=60, config=config_for_port(port))
    inside = threading.Event()
    entered.append(inside)
    s.add_callback(lambda f, inside=inside: (inside.set(), threading.Event().wait()))  # never returns
    s.start()
for inside in entered:
    assert inside.wait(20)
say("stuck")
"""


@pytest.mark.timeout(60)
def test_interpreter_exit_waits_once_for_all_streams_with_stuck_callbacks():
    """Every stream is asked to stop before any is waited for: three streams whose callbacks
    never return hold the exit for one wait (5 s), not one per stream."""
    ports = [free_rtp_port() for _ in range(3)]
    senders = [send_rtp(port, seconds=40) for port in ports]
    p = subprocess.Popen(python_c(STUCK_CALLBACKS_CHILD.format(here=HERE, ports=ports)), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        line = p.stdout.readline()
        assert line == "stuck\n", line + p.stderr.read()
        t = time.monotonic()
        out, err = p.communicate(timeout=40)
        took = time.monotonic() - t
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        for sender in senders:
            sender.stop()
    assert p.returncode == 0, err
    assert 4.5 < took < 9, (took, err)


# --- hostile packets ---------------------------------------------------------------------------

JUNK_CHILD = """
import sys
sys.path.insert(0, {here!r})
from child_python import say
from tarvik.video import VideoStream
from video_support import config_for_port
s = VideoStream(drone_ip="127.0.0.1", timeout=30, config=config_for_port({port}))
shapes = []
s.add_callback(lambda f: shapes.append(f.image.shape))
s.start()
say("ready")
sys.stdin.readline()  # the junk has been sent
junk = len(shapes)
sys.stdin.readline()  # a real stream has been sent since
say("%d %d %s %s" % (junk, len(shapes) - junk, s.state.name, sorted(set(shapes[junk:]))))
s.stop()
"""


def tell(child):
    """A line to the child's input; a child that has died is reported by its exit status."""
    try:
        child.stdin.write("\n")
        child.stdin.flush()
    except BrokenPipeError:
        pass


def rtp_packet(seq, stamp, payload, pt=98, ssrc=0x1234ABCD, marker=False):
    head = bytes([0x80, (0x80 if marker else 0) | pt]) + seq.to_bytes(2, "big") + stamp.to_bytes(4, "big")
    return head + ssrc.to_bytes(4, "big") + payload


def junk_payloads(rng, real_units):
    """H.264 RTP payloads from the drone's address as a broken or hostile sender makes them:
    real units of the ffmpeg program's stream, units with random bodies of every type (SPS,
    PPS, slices), fragments (FU-A) and aggregates (STAP-A) of random bytes, and real units
    with bytes flipped."""
    for i in range(3000):
        kind = rng.randrange(6)
        if kind == 0:
            yield rng.choice(real_units)
        elif kind == 1:
            yield bytes([rng.choice([0x67, 0x68, 0x65, 0x41, 0x06])]) + rng.randbytes(rng.randrange(1, 300))
        elif kind == 2:
            yield bytes([0x7C, rng.choice([0x85, 0x05, 0x45, 0x87, 0x48])]) + rng.randbytes(rng.randrange(0, 1200))
        elif kind == 3:
            body = b"".join(len(u).to_bytes(2, "big") + u for u in (rng.randbytes(rng.randrange(1, 40)) for _ in range(3)))
            yield bytes([0x78]) + body[: rng.randrange(1, len(body) + 1)]
        elif kind == 4:
            unit = bytearray(rng.choice(real_units))
            for _ in range(rng.randrange(1, 8)):
                unit[rng.randrange(len(unit))] = rng.randrange(256)
            yield bytes(unit)
        else:
            yield rng.randbytes(rng.randrange(0, 64))


@needs_h264
@pytest.mark.timeout(120)
def test_junk_rtp_from_the_drone_address_neither_crashes_nor_stops_the_receiver(tmp_path):
    import random
    import re

    from video_support import write_h264

    raw = open(write_h264(tmp_path / "real.h264", frames=20, size=(328, 240), gop=5), "rb").read()
    real_units = [u.rstrip(b"\0") for u in re.split(b"\x00\x00\x01", raw) if len(u.rstrip(b"\0")) > 1]
    real_units = [u for u in real_units if len(u) <= 1400]
    port = free_rtp_port()
    child = subprocess.Popen([sys.executable, "-c", JUNK_CHILD.format(here=HERE, port=port)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"

        from video_support import udp_port_bound
        assert wait_until(lambda: udp_port_bound(port), 20)
        rng = random.Random(20240601)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
            for seq, payload in enumerate(junk_payloads(rng, real_units)):
                tx.sendto(rtp_packet(seq & 0xFFFF, seq * 900, payload, marker=rng.random() < 0.3), ("127.0.0.1", port))
                if seq % 50 == 0:
                    time.sleep(0.01)
        tell(child)
        with send_rtp(port, seconds=2.5, size=(320, 240), gop=5) as real:
            real.wait()
        time.sleep(0.5)
        tell(child)
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, (child.returncode, err[-2000:])
    # junk that claims a picture beyond the size limit gets its one line ("Picture ... dropped")
    assert all(line.startswith("Picture ") and line.endswith(": dropped") for line in out.splitlines()[:-1]), out
    junk, after, state, shapes = out.splitlines()[-1].split(" ", 3)
    assert state == "STREAMING" and int(after) > 10, out
    assert "(240, 320, 3)" in shapes, out
