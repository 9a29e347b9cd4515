"""The simulated drone's camera (tools/simdrone/camera.py) seen from plain loopback sockets: what
its RTP packets carry, switching it off and on, its ffmpeg child reaped however the drone ends
(stopped, Ctrl-C, or its process killed), and a drone that cannot stream."""

import contextlib
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

import tarvik.orvo.mavlink as mv
from link_helpers import eventually
from simdrone.camera import AccessUnits, find_encoder, rtp_packets
from simdrone.ports import free_port

pytestmark = pytest.mark.timeout(60)

TOOLS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
VIDEO_STREAM = 9
needs_camera = pytest.mark.skipif(find_encoder("ffmpeg")[2] is not None,
                                  reason=f"the simulated camera cannot stream here: {find_encoder('ffmpeg')[2]}")


def video_command(on, token=1, plane_id=1):
    return mv.MAVLink.plane_command_encode(0, token, 0, plane_id, VIDEO_STREAM, 1, 0 if on else 1, 0)


class Library:
    """What the library would be: a UDP sender of commands, its status port (acknowledgements) and
    the drone's video port."""

    def __init__(self, drone):
        self.drone = drone
        self.codec = mv.MAVLink(None, 255, 1)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.status = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.status.bind(("127.0.0.1", drone.status_port))
        self.video = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.video.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.video.bind(("127.0.0.1", drone.rtp_base_port + 2 * drone.plane_id))

    def close(self):
        for s in (self.udp, self.status, self.video):
            s.close()

    def send(self, msg):
        frame = msg.pack(self.codec)
        self.codec.seq = (self.codec.seq + 1) % 256
        self.udp.sendto(frame, (self.drone.host, self.drone.udp_command_port))

    def ack(self, cmd, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.status.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = self.status.recv(65536)
            except socket.timeout:
                break
            for m in mv.MAVLink(None).parse_buffer(data) or []:
                if m.get_type() == "PLANE_ACK" and m.cmd == cmd:
                    return m
        return None

    def packets(self, seconds, enough=None):
        """(sender, bytes) of every RTP packet reaching the video port within `seconds`, or until
        `enough(packets)` holds."""
        out = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not (enough and enough(out)):
            self.video.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data, sender = self.video.recvfrom(65536)
            except socket.timeout:
                break
            out.append((sender, data))
        return out

    def drain(self):
        self.video.setblocking(False)
        try:
            while True:
                self.video.recv(65536)
        except BlockingIOError:
            pass
        finally:
            self.video.setblocking(True)


@pytest.fixture
def library(sim_drone):
    lib = Library(sim_drone)
    yield lib
    lib.close()


def header(packet):
    first, second, seq, ts, ssrc = struct.unpack("!BBHII", packet[:12])
    return {"version": first >> 6, "marker": bool(second & 0x80), "pt": second & 0x7F, "seq": seq, "ts": ts,
            "ssrc": ssrc, "unit": packet[12] & 0x1F, "fu_type": packet[13] & 0x1F if packet[12] & 0x1F == 28 else None}


def pictures(headers):
    """The packets' headers grouped into pictures (a picture ends at its marker)."""
    out, cur = [], []
    for h in headers:
        cur.append(h)
        if h["marker"]:
            out.append(cur)
            cur = []
    return out


def gone(pid):
    """Whether process `pid` has ended (reaped, or a zombie waiting for its new parent to reap it)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            return any(line.startswith("State:") and line.split()[1] in ("Z", "X") for line in f)
    except FileNotFoundError:
        return True


# --- the pieces, no program -----------------------------------------------------------------------

def test_access_units_cut_pictures_and_fu_a_fragments_them():
    sps, pps, idr = b"\x67" + b"\x11" * 9, b"\x68\x22\x33", b"\x65\x88" + bytes(range(256)) * 12
    p1, p2 = b"\x41\x9a" + b"\x01" * 20, b"\x41\x9a" + b"\x02" * 20
    aud = b"\x09\xf0"
    stream = b"".join(b"\x00\x00\x00\x01" + u for u in (aud, sps, pps, idr, aud, p1, aud, p2, aud))
    cut = AccessUnits()
    got = []
    for i in range(0, len(stream), 7):  # however the pipe hands it over
        got += cut.feed(stream[i:i + 7])
    assert got == [[sps, pps, idr], [p1], [p2]]
    # Without delimiters a slice whose first macroblock is 0 begins the next picture.
    cut = AccessUnits()
    stream = b"".join(b"\x00\x00\x01" + u for u in (sps, pps, idr, p1, p2, sps))
    assert cut.feed(stream) == [[sps, pps, idr], [p1], [p2]]

    packets = rtp_packets([sps, pps, idr], max_payload=1000)
    assert packets[:2] == [sps, pps]
    fragments = packets[2:]
    assert len(fragments) == 4 and all(f[0] == (0x65 & 0xE0) | 28 for f in fragments)
    assert [f[1] & 0xC0 for f in fragments] == [0x80, 0, 0, 0x40] and all(f[1] & 0x1F == 5 for f in fragments)
    assert b"".join(f[2:] for f in fragments) == idr[1:] and max(map(len, fragments)) <= 1000


# --- the stream -----------------------------------------------------------------------------------

@needs_camera
@pytest.mark.sim_drone(plane_id=3)
def test_switched_on_it_streams_h264_over_rtp_as_a_camera_and_off_it_stops(sim_drone, library):
    library.send(video_command(True, plane_id=3))
    assert library.ack(VIDEO_STREAM).result == 0
    # Two keyframes' worth: the encoder's start and pace are the machine's (a busy one is slower).
    got = library.packets(30.0, enough=lambda out: len({p[4:8] for _, p in out}) > 61)
    assert got, "no video packet came"
    assert {sender[0] for sender, _ in got} == {"127.0.0.1"}        # from the drone's own address
    heads = [header(p) for _, p in got]
    assert {(h["version"], h["pt"]) for h in heads} == {(2, 98)}
    assert len({h["ssrc"] for h in heads}) == 1
    assert all((b["seq"] - a["seq"]) % 65536 == 1 for a, b in zip(heads, heads[1:]))
    pics = pictures(heads)
    assert len(pics) >= 61, len(pics)
    for pic in pics:
        assert len({h["ts"] for h in pic}) == 1                       # one timestamp a picture
    steps = {(b[0]["ts"] - a[0]["ts"]) % (1 << 32) for a, b in zip(pics, pics[1:])}
    assert steps == {3000}                                            # 90 kHz, 30 fps
    # The first picture is a keyframe with its parameter sets first; one comes every 30 pictures.
    first = pics[0]
    assert [h["unit"] for h in first[:2]] == [7, 8]
    keyframes = [i for i, pic in enumerate(pics) if pic[0]["unit"] == 7]
    assert keyframes[0] == 0 and all(b - a == 30 for a, b in zip(keyframes, keyframes[1:])) and len(keyframes) >= 2
    assert all(any(h["unit"] == 5 or h["fu_type"] == 5 for h in pics[i]) for i in keyframes)
    assert sim_drone.state()["video"] and sim_drone.camera.pid is not None
    pid = sim_drone.camera.pid

    library.send(video_command(False, token=2, plane_id=3))
    assert library.ack(VIDEO_STREAM).result == 0
    assert eventually(lambda: not sim_drone.camera.streaming, 5)
    time.sleep(0.1)
    library.drain()
    assert library.packets(1.0) == []                                 # nothing after it is switched off
    assert eventually(lambda: gone(pid), 5)

    # On again: a new child, the same camera: its SSRC, numbers and time run on.
    library.send(video_command(True, token=3, plane_id=3))
    again = [header(p) for _, p in library.packets(1.5)]
    assert again and sim_drone.camera.pid not in (None, pid)
    assert again[0]["ssrc"] == heads[0]["ssrc"] and again[0]["unit"] == 7
    assert 1 <= (again[0]["seq"] - heads[-1]["seq"]) % 65536 < 5000
    assert 0 < (again[0]["ts"] - heads[-1]["ts"]) % (1 << 32) < 90000 * 30
    assert sim_drone.camera.pids == [pid, sim_drone.camera.pid]


@needs_camera
def test_the_child_is_reaped_when_the_drone_stops(make_sim_drone):
    drone = make_sim_drone()
    lib = Library(drone)
    try:
        lib.send(video_command(True))
        assert eventually(lambda: drone.camera.pid is not None, 5)
        pid = drone.camera.pid
        # A process group of its own (the terminal's Ctrl-C is the drone's), never a session of its
        # own: a new session is a new scheduling group, starved of turns on a busy processor.
        assert os.getpgid(pid) == pid and os.getsid(pid) == os.getsid(0)
        assert lib.packets(1.0)
        assert not gone(pid)
        drone.stop()
        assert gone(pid) and not os.path.exists(f"/proc/{pid}")       # ended and reaped by stop()
        assert not drone.camera.streaming and drone.errors == []
    finally:
        lib.close()


@needs_camera
def test_stopping_the_drone_kills_the_child_while_its_thread_gets_no_turn(make_sim_drone, monkeypatch):
    drone = make_sim_drone()
    lib = Library(drone)
    held, release = threading.Event(), threading.Event()
    send = drone.camera._send

    def held_send(run, units):   # the run's thread, as a loaded machine may leave it
        held.set()
        release.wait(30)
        return send(run, units)
    monkeypatch.setattr(drone.camera, "_send", held_send)
    stopper = threading.Thread(target=drone.stop)
    try:
        lib.send(video_command(True))
        assert held.wait(10)
        pid = drone.camera.pid
        child = os.pidfd_open(pid)   # readable once the child has ended
        try:
            stopper.start()
            assert select.select([child], [], [], 10)[0], "stop() left the child running"
            assert stopper.is_alive()                                  # waiting for the run's thread
        finally:
            release.set()
            os.close(child)
        stopper.join(30)
        assert not stopper.is_alive()
        assert not os.path.exists(f"/proc/{pid}")                      # reaped by its run's thread
        assert not drone.camera.streaming and drone.errors == []
    finally:
        release.set()
        lib.close()


@needs_camera
def test_a_child_that_cannot_be_given_a_descriptor_is_killed_and_reaped(make_sim_drone, monkeypatch):
    import simdrone.camera as camera_module
    started = []
    popen = subprocess.Popen

    def recording_popen(args, **kwargs):   # the camera's children (not the encoder look-up's)
        proc = popen(args, **kwargs)
        if "pipe:1" in args:
            started.append(proc)
        return proc

    def no_descriptor(pid):
        raise OSError(24, "Too many open files")
    monkeypatch.setattr(camera_module.subprocess, "Popen", recording_popen)
    monkeypatch.setattr(camera_module.os, "pidfd_open", no_descriptor)
    drone = make_sim_drone()
    lib = Library(drone)
    try:
        lib.send(video_command(True))
        assert eventually(lambda: drone.camera.errors, 10)
        assert len(started) == 1 and started[0].returncode is not None   # killed and reaped
        assert "Too many open files" in drone.camera.errors[0]
        drone.camera.errors.clear()
        assert not drone.camera.streaming
    finally:
        lib.close()


@pytest.mark.sim_drone(camera={"ffmpeg": "no-such-ffmpeg-program"})
def test_without_ffmpeg_the_video_stays_off_and_the_drone_says_why(sim_drone, library, capfd):
    library.send(video_command(True))
    ack = library.ack(VIDEO_STREAM)
    assert ack is not None and ack.result == 1                         # as a drone without a camera
    assert library.packets(0.5) == []
    assert not sim_drone.camera.streaming and sim_drone.camera.pids == []
    assert "the ffmpeg program (no-such-ffmpeg-program) was not found" in sim_drone.camera.problem
    err = capfd.readouterr().err
    assert "simdrone 127.0.0.1: video stays off: the ffmpeg program (no-such-ffmpeg-program) was not found" in err
    library.send(video_command(False, token=2))
    assert library.ack(VIDEO_STREAM).result == 0                       # off is no failure
    sim_drone.set_state(x=1)                                           # the drone's loop goes on
    assert sim_drone.errors == []


@pytest.mark.sim_drone(camera=False)
def test_a_drone_without_a_camera_answers_so(sim_drone, library, capfd):
    library.send(video_command(True))
    assert library.ack(VIDEO_STREAM).result == 1
    assert "video stays off: the drone has no camera" in capfd.readouterr().err
    sim_drone.set_device_reply(VIDEO_STREAM, result=0)                 # a rule of the test's own wins
    library.send(video_command(True, token=2))
    assert library.ack(VIDEO_STREAM).result == 0


# --- the program ----------------------------------------------------------------------------------

def start_program(*extra):
    """run.py on free ports, its video port a free pair; (process, its udp command port, video socket)."""
    rtp = free_port(socket.SOCK_DGRAM, 2)
    status = free_port(socket.SOCK_DGRAM)
    video = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    video.bind(("127.0.0.1", rtp))
    p = subprocess.Popen([sys.executable, os.path.join(TOOLS, "simdrone", "run.py"), "--tcp-port", "0",
                          "--udp-command-port", "0", "--status-port", str(status), "--rtp-base-port", str(rtp - 2),
                          *extra], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    line = p.stdout.readline()
    m = re.search(r"udp_command_port=(\d+) .*rtp_base_port=(\d+)", line)
    assert m and int(m.group(2)) == rtp - 2, line
    return p, int(m.group(1)), video


def switch_on_and_read_pid(p, port, video):
    codec = mv.MAVLink(None, 255, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(video_command(True).pack(codec), ("127.0.0.1", port))
    for line in p.stdout:
        m = re.search(r"video on: H\.264 640x480 at 30 fps over RTP to 127\.0\.0\.1:\d+ \(ffmpeg pid (\d+)\)", line)
        if m:
            break
    else:
        pytest.fail("run.py never said the video was on")
    video.settimeout(5)
    assert video.recv(65536)                                           # the stream comes
    return int(m.group(1))


@contextlib.contextmanager
def program_streaming():
    """run.py (start_program) with its video switched on; yields (process, the ffmpeg child's pid)
    and ends the program if the test did not."""
    p, port, video = start_program()
    try:
        yield p, switch_on_and_read_pid(p, port, video)
    finally:
        video.close()
        if p.poll() is None:
            p.kill()
            p.wait()
        p.stdout.close()


@needs_camera
def test_the_program_killed_leaves_no_ffmpeg_behind():
    with program_streaming() as (p, pid):
        assert not gone(pid)
        p.kill()
        p.wait(10)
        assert eventually(lambda: gone(pid), 5), "the ffmpeg child outlived the killed simulated drone"


@needs_camera
def test_sigterm_ends_the_program_and_its_ffmpeg_at_once():
    with program_streaming() as (p, pid):
        child = os.pidfd_open(pid)   # readable once the child has ended, whoever reaps it
        try:
            p.send_signal(signal.SIGTERM)
            ended = select.select([child], [], [], 0.5)[0]
        finally:
            os.close(child)
        assert ended, "the ffmpeg child was still running 0.5 s after the simulated drone's SIGTERM"
        p.wait(10)


@needs_camera
def test_ctrl_c_ends_the_program_and_its_ffmpeg():
    with program_streaming() as (p, pid):
        p.send_signal(signal.SIGINT)
        rest = p.communicate(timeout=15)[0]
        assert p.returncode == 0, rest
        assert "simdrone 127.0.0.1: video off" in rest and "simdrone stopped" in rest
        assert gone(pid)
