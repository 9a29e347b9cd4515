"""What the video receivers do when the drone falls silent, when their ports are taken or out of
range, and when a peer claims pictures beyond the size limit: real H.264 from the ffmpeg program
over RTP on loopback."""
import os
import shutil
import socket
import subprocess
import threading
import time

import pytest

from tarvik.config import DroneConfig, NetworkConfig, VideoConfig
from tarvik.video import StreamConfig, StreamState, VideoStream, VideoStreamSimple
from child_python import HERE, python_c
from h264_units import access_units, nal_units, rtp_packet, rtp_payloads, sps_with_size
from video_support import (config_for_port, free_rtp_port, needs_h264, picture_number, rtp_receiver_bound, send_rtp,
                           wait_until, write_h264)

pytestmark = pytest.mark.timeout(60)


def config(port, drone_id=1, **video):
    return DroneConfig(network=NetworkConfig(drone_ip="127.0.0.1", rtp_base_port=port - 2 * drone_id),
                       video=VideoConfig(**video))


def next_frame_or_error(reader):
    try:
        next(iter(reader))
    except Exception as e:  # noqa: BLE001 - the test looks at the kind
        return e
    return None


# --- silence ------------------------------------------------------------------------------------


# 12 s: beyond the RTP demuxer's own 10 s limit, which used to end the run with "Connection timed
# out" after 20 s (slow, one case); 0.8 s: under it, where the end came after twice the time-out.
@pytest.mark.parametrize("timeout", [12.0, 0.8], ids=["12s", "short"])
def test_a_silent_drone_ends_each_receiver_after_the_time_out_and_quietly(capfd, timeout):
    stream = VideoStream(drone_ip="127.0.0.1", timeout=timeout, config=config_for_port(free_rtp_port()))
    reader = VideoStreamSimple(drone_ip="127.0.0.1", timeout=timeout, config=config_for_port(free_rtp_port()))
    capfd.readouterr()
    t0 = time.monotonic()
    stream.start()
    threaded = {}

    def wait():
        stream.wait()
        threaded["end"] = time.monotonic() - t0
    waiter = threading.Thread(target=wait)
    waiter.start()
    error = next_frame_or_error(reader)
    simple_end = time.monotonic() - t0
    waiter.join(timeout + 10)
    assert isinstance(error, TimeoutError), repr(error)
    assert timeout - 0.1 <= simple_end < timeout + 1.5
    assert timeout - 0.1 <= threaded["end"] < timeout + 1.5
    assert stream.state == StreamState.STOPPED and stream.last_error is None
    out, err = capfd.readouterr()
    assert out == "" and "timed out" not in err


def frames_of_simple(port, timeout, seen=None):
    """(arrival time of each frame, time the iteration ended, its error). `seen`: a dict that gets
    each frame's picture number ("numbers", of numbered pictures) and the frames passed over
    ("skipped")."""
    reader = iter(VideoStreamSimple(drone_ip="127.0.0.1", timeout=timeout, config=config_for_port(port)))
    stamps = []
    try:
        for f in reader:
            stamps.append(time.monotonic())
            if seen is not None:
                seen.setdefault("numbers", []).append(picture_number(f.image))
    except Exception as e:  # noqa: BLE001
        return stamps, time.monotonic(), e
    finally:
        if seen is not None:
            seen["skipped"] = reader.skipped_frames
    return stamps, time.monotonic(), None


def both_receivers(timeout, numbered=False):
    """A started VideoStream noting each frame's arrival, and a VideoStreamSimple iterated on a
    thread (its `frames_of_simple` in result["simple"]): (their ports, the stream, its arrival
    times, the thread, the result). `numbered`: the picture numbers go in result["threaded"] and
    result["seen"] (see frames_of_simple)."""
    simple_port, threaded_port = free_rtp_port(), free_rtp_port()
    stream = VideoStream(drone_ip="127.0.0.1", timeout=timeout, config=config_for_port(threaded_port))
    stamps = []
    result = {"threaded": [], "seen": {}} if numbered else {}

    def note(f):
        stamps.append(time.monotonic())
        if numbered:
            result["threaded"].append(picture_number(f.image))
    stream.add_callback(note)
    seen = result.get("seen")
    reader = threading.Thread(target=lambda: result.update(simple=frames_of_simple(simple_port, timeout, seen)))
    reader.start()
    stream.start()
    return (simple_port, threaded_port), stream, stamps, reader, result


@needs_h264
def test_the_last_frame_comes_at_once_and_the_run_ends_one_time_out_after_it():
    timeout = 3.0
    (simple_port, threaded_port), stream, stamps, reader, result = both_receivers(timeout)
    with send_rtp(simple_port, seconds=2.0), send_rtp(threaded_port, seconds=2.0):
        stream.wait()
        threaded_end = time.monotonic()
        reader.join(20)
    simple_stamps, simple_end, error = result["simple"]
    assert isinstance(error, TimeoutError), repr(error)
    assert stream.state == StreamState.STOPPED and stream.last_error is None
    for frames, end in ((simple_stamps, simple_end), (stamps, threaded_end)):
        assert len(frames) > 10
        gaps = [b - a for a, b in zip(frames, frames[1:])]
        # the parser's last picture is not held until the time-out (it used to come `timeout` late)
        assert max(gaps) < timeout / 2, gaps
        # and the run ends one time-out after it, not two
        assert timeout - 0.1 <= end - frames[-1] < timeout + 1.0


class Trickle:
    """RTP packets of another payload type than the stream's from the drone's address to `ports`,
    five a second (marker set, a picture's worth of bytes each) until closed or `seconds` passed."""

    def __init__(self, ports, payload_type, seconds):
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(ports, payload_type, seconds), daemon=True)
        self._thread.start()

    def _run(self, ports, payload_type, seconds):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
            end = time.monotonic() + seconds
            seq = 0
            while time.monotonic() < end and not self._stop.wait(0.2):
                for port in ports:
                    tx.sendto(rtp_packet(seq, seq * 1600, b"\x7f" * 160, pt=payload_type, ssrc=0x51, marker=True),
                              ("127.0.0.1", port))
                seq += 1

    def close(self):
        self._stop.set()
        self._thread.join(5)


# Only the stream's packets keep a receiver waiting: a trickle of packets of another payload type
# from the drone's address (audio, and a type nothing decodes), with no video at all and after
# the video ended, ends both receivers one time-out after the last video packet (STOPPED, and
# TimeoutError from the iterating reader), not when the trickle ends.
@needs_h264
@pytest.mark.parametrize("payload_type", [0, 35], ids=["audio-type", "unknown-type"])
@pytest.mark.parametrize("video", [False, True], ids=["no-video", "after-video"])
def test_packets_of_another_payload_type_do_not_hold_the_time_out_open(payload_type, video):
    timeout = 2.0
    (simple_port, threaded_port), stream, frames, reader, result = both_receivers(timeout)
    trickle = Trickle([simple_port, threaded_port], payload_type, seconds=timeout + 8.0)
    try:
        if video:
            with send_rtp(simple_port, seconds=1.5) as a, send_rtp(threaded_port, seconds=1.5) as b:
                assert a.wait(30) == 0 and b.wait(30) == 0
        quiet_from = time.monotonic()
        assert wait_until(lambda: stream.state == StreamState.STOPPED, timeout + 2.0), stream.state
        threaded_end = time.monotonic()
        reader.join(timeout + 2.0)
        assert not reader.is_alive()
    finally:
        trickle.close()
        stream.stop()
        reader.join(10)
    simple_frames, simple_end, error = result["simple"]
    assert isinstance(error, TimeoutError), repr(error)
    assert stream.last_error is None
    for got, end in ((simple_frames, simple_end), (frames, threaded_end)):
        assert (len(got) > 10) == video
        assert end - quiet_from < timeout + 2.0


# A flood of datagrams that bring no picture (another sender's, as fast as a socket sends them)
# after the video: the time-out gives what the relay has not brought through yet a grace (for a
# stalled process), once: the iterating reader ends one time-out after the last picture (the
# grace, 0.5 s, at most later), not when the flood ends.
@needs_h264
def test_a_flood_of_packets_that_bring_no_picture_holds_the_time_out_open_once_at_most():
    timeout = 1.0
    port = free_rtp_port()
    result = {}
    reader = threading.Thread(target=lambda: result.update(simple=frames_of_simple(port, timeout)))
    reader.start()
    stop = threading.Event()

    def flood():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
            end, seq = time.monotonic() + timeout + 6.0, 0
            while not stop.is_set() and time.monotonic() < end:
                for _ in range(64):
                    tx.sendto(rtp_packet(seq, seq * 1600, b"\x7f" * 160, pt=35, ssrc=0x51, marker=True),
                              ("127.0.0.1", port))
                    seq += 1
    flooder = threading.Thread(target=flood)
    try:
        assert wait_until(lambda: rtp_receiver_bound(port), 10)
        with send_rtp(port, seconds=2.5) as p:
            assert p.wait(30) == 0
        quiet_from = time.monotonic()
        flooder.start()
        reader.join(timeout + 4.0)
        assert not reader.is_alive()
    finally:
        stop.set()
        if flooder.is_alive():
            flooder.join(10)
        reader.join(10)
    stamps, end, error = result["simple"]
    assert isinstance(error, TimeoutError), repr(error)
    assert stamps and end - quiet_from < timeout + 0.5 + 1.0, (end - quiet_from)


# --- the time-out counts pictures ---------------------------------------------------------------


PICTURES = 60  # 160x120, a keyframe every 10, sent at 50 a second
STREAM_SSRC = 0x1234ABCD


def trickle_packets(kind, units_sent):
    """What a trickle sends again and again: packets of the stream's payload type that bring no
    picture. `units_sent`: the stream's packets (the old one repeated is taken from them)."""
    if kind == "keep-alive":  # empty RTP packets with the stream's SSRC, sequence numbers going on
        return lambda n: rtp_packet(40000 + n, 7, b"", ssrc=STREAM_SSRC)
    if kind == "padded-keep-alive":  # no payload but one byte of padding (P bit, its count 1)
        return lambda n: bytes([0xA0]) + rtp_packet(40000 + n, 7, b"\x01", ssrc=STREAM_SSRC)[1:]
    if kind == "undefined-unit":  # units of an undefined type from another sender, marker set
        return lambda n: rtp_packet(n, n * 1600, b"\x1e" + b"\x55" * 100, ssrc=0x51, marker=True)
    old = units_sent[len(units_sent) // 2] if units_sent else rtp_packet(9, 9, b"\x41\x9a" + b"\x00" * 50,
                                                                          ssrc=STREAM_SSRC, marker=True)
    return lambda n: old  # an old video packet, the same one each time


class PacketTrickle:
    """`packet(n)` to each port five times a second, from the moment it is made until closed."""

    def __init__(self, ports, packet):
        self._stop = threading.Event()
        self._ports, self._packet = ports, packet
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
            n = 0
            while not self._stop.wait(0.2):
                for port in self._ports:
                    tx.sendto(self._packet(n), ("127.0.0.1", port))
                n += 1

    def close(self):
        self._stop.set()
        self._thread.join(5)


@pytest.fixture(scope="module")
def timed_units(tmp_path_factory):
    path = write_h264(tmp_path_factory.mktemp("units") / "t.h264", frames=PICTURES, size=(160, 120), gop=10,
                      pattern="numbered")
    return access_units(nal_units(open(path, "rb").read()))


def run_with_trickle(units, kind, video, timeout=2.0):
    """Both receivers on a stream of `units` (when `video`) then a trickle of `kind` (None: no
    trickle), begun with the video or right after it: (frames of the threaded one, when it ended,
    its state, their picture numbers, its frames passed over), (frames of the reader, when it
    ended, its error, their picture numbers, its frames passed over), times from the video's end."""
    (simple_port, threaded_port), stream, frames, reader, result = both_receivers(timeout, numbered=True)
    trickle = None
    sent = []
    try:
        assert wait_until(lambda: rtp_receiver_bound(simple_port) and rtp_receiver_bound(threaded_port), 10)
        if kind and not video:
            trickle = PacketTrickle([simple_port, threaded_port], trickle_packets(kind, sent))
        if video:
            sent_units(sent, [simple_port, threaded_port], units)
            if kind:
                trickle = PacketTrickle([simple_port, threaded_port], trickle_packets(kind, sent))
        quiet_from = time.monotonic()
        wait_until(lambda: stream.state in (StreamState.STOPPED, StreamState.ERROR), timeout + 6.0)
        threaded_end = time.monotonic()
        ended = stream.state
        reader.join(timeout + 6.0)
        assert not reader.is_alive()
    finally:
        if trickle:
            trickle.close()
        stream.stop()
        reader.join(10)
    simple_frames, simple_end, error = result["simple"]
    # (an error only says why packets of the stream came but no whole picture)
    assert (stream.last_error is None) == (ended == StreamState.STOPPED), stream.last_error
    assert stream.last_error is None or stream.last_error.startswith("No whole picture"), stream.last_error
    frames = [t - quiet_from for t in frames]
    simple_frames = [t - quiet_from for t in simple_frames]
    seen = result["seen"]
    return ((frames, threaded_end - quiet_from, ended, result["threaded"], stream.skipped_frames),
            (simple_frames, simple_end - quiet_from, error, seen.get("numbers", []), seen["skipped"]))


def sent_units(sent, ports, aus, first_stamp=0):
    """As send_units, noting each packet in `sent` (RTP timestamps from `first_stamp`)."""
    seq = 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
        for n, au in enumerate(aus):
            payloads = [p for unit in au for p in rtp_payloads(unit)]
            for i, payload in enumerate(payloads):
                packet = rtp_packet(seq, first_stamp + n * 3600, payload, marker=i == len(payloads) - 1)
                sent.append(packet)
                for port in ports:
                    tx.sendto(packet, ("127.0.0.1", port))
                seq += 1
            time.sleep(0.02)


def every_picture_of_the_reader(numbers, skipped):
    """Checks what the iterating reader handed of the video (latest wins: how many it hands depends
    on its pace and the machine's load): the pictures in order, none twice, the last one among
    them, and each other one (those its open's probe read included: they are decoded too) either
    handed or counted as passed over."""
    assert numbers == sorted(set(numbers)) and numbers[-1] == PICTURES - 1, numbers
    assert PICTURES - len(numbers) <= skipped, (numbers, skipped)


def every_picture_of_the_threaded(numbers, skipped):
    """Each picture was handed to the callback or counted as passed over (the threaded receiver
    decodes what its probe read too), the last one handed."""
    assert PICTURES - 1 in numbers and PICTURES - len(set(numbers) & set(range(PICTURES))) <= skipped, (numbers, skipped)


@pytest.fixture(scope="module")
def untrickled(timed_units):
    """Both receivers without a trickle: every picture handed or passed over."""
    (_, _, _, threaded, threaded_skipped), (simple, _, error, numbers, skipped) = run_with_trickle(
        timed_units, None, True)
    assert isinstance(error, TimeoutError)
    every_picture_of_the_threaded(threaded, threaded_skipped)
    assert simple[-1] < 0.5, simple[-1]  # from the video's end: the last picture came at once
    every_picture_of_the_reader(numbers, skipped)


# Packets of the stream's payload type that bring no picture (empty keep-alives with its SSRC, with
# or without padding, units of an undefined type from another sender, an old video packet repeated) do not hold the
# time-out open: after the video and with no video at all, the threaded receiver ends STOPPED and
# the reader raises TimeoutError within the time-out + 2 s of the last picture, and every picture
# comes or is counted as passed over (latest wins), the last one at once, as without the trickle.
# An old video packet alone is video that came with no whole picture: the threaded receiver ends
# in an error saying so.
@needs_h264
@pytest.mark.parametrize("kind", ["keep-alive", "padded-keep-alive", "undefined-unit", "old-packet"])
@pytest.mark.parametrize("video", [True, False], ids=["after-video", "no-video"])
def test_packets_that_bring_no_picture_do_not_hold_the_time_out_open(timed_units, untrickled, kind, video):
    timeout = 2.0
    (threaded, threaded_end, state, threaded_numbers, threaded_skipped), (simple, simple_end, error, numbers, skipped) = \
        run_with_trickle(timed_units, kind, video)
    assert state == (StreamState.ERROR if kind == "old-packet" and not video else StreamState.STOPPED)
    assert isinstance(error, TimeoutError), repr(error)
    assert threaded_end < timeout + 2.0 and simple_end < timeout + 2.0, (threaded_end, simple_end)
    if video:
        # (without a reorder queue, the threaded receiver decodes an old slice again as it comes:
        # a picture of its own, in or out of order)
        every_picture_of_the_threaded(threaded_numbers, threaded_skipped)
        every_picture_of_the_reader(numbers, skipped)
        assert simple[-1] < 0.5, simple[-1]  # from the video's end: the last picture came at once
    else:
        assert threaded == [] and simple == []
        # (the old packet, a slice, is video that came once)
        assert str(error) == ("Video data came, but no whole picture within the time-out" if kind == "old-packet"
                              else "No video data within the time-out")


# A reader that falls over the lag behind as the video ends is brought to its newest picture,
# whatever the stream's first timestamp (0 is "no base yet" to the demuxer; the pictures used to
# be placed one early there, and the newest one passed over as if a newer one had come): each
# picture it did not get is counted as passed over.
@needs_h264
@pytest.mark.parametrize("first_stamp", [0, 90000], ids=["from-0", "from-90000"])
def test_a_reader_over_the_lag_behind_at_the_end_gets_the_newest_picture(timed_units, untrickled, first_stamp):
    port = free_rtp_port()
    it = iter(VideoStreamSimple(drone_ip="127.0.0.1", timeout=2.0, config=config_for_port(port)))
    numbers, stamps = [], []

    def read():
        try:
            for f in it:
                numbers.append(picture_number(f.image))
                stamps.append(time.monotonic())
                if len(numbers) == 5:
                    time.sleep(1.0)  # over the lag (0.5 s): the video ends meanwhile
        except TimeoutError:
            pass
    reader = threading.Thread(target=read)
    reader.start()
    try:
        assert wait_until(lambda: rtp_receiver_bound(port), 10)
        sent_units([], [port], timed_units, first_stamp)
        reader.join(15)
        assert not reader.is_alive()
    finally:
        reader.join(15)
    assert len(numbers) > 5 and stamps[5] - stamps[4] < 1.5  # the newest at once after the hold
    every_picture_of_the_reader(numbers, it.skipped_frames)


# A datagram from an address the source filter drops, right after the last picture, changes
# nothing: every picture comes, the last at once, and the run ends one time-out after it.
@needs_h264
def test_a_filtered_datagram_after_a_picture_changes_nothing(timed_units):
    timeout = 2.0
    (simple_port, threaded_port), stream, frames, reader, result = both_receivers(timeout)
    try:
        assert wait_until(lambda: rtp_receiver_bound(simple_port) and rtp_receiver_bound(threaded_port), 10)
        sent_units([], [simple_port, threaded_port], timed_units)
        last_sent = time.monotonic()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
            other.bind(("127.0.0.2", 0))
            for port in (simple_port, threaded_port):
                other.sendto(rtp_packet(500, 500 * 3600, b"\x41\x9a" + b"\x00" * 50, marker=True), ("127.0.0.1", port))
        wait_until(lambda: stream.state == StreamState.STOPPED, timeout + 6.0)
        threaded_end = time.monotonic() - last_sent
        reader.join(timeout + 6.0)
    finally:
        stream.stop()
        reader.join(10)
    simple_frames, simple_end, error = result["simple"]
    assert isinstance(error, TimeoutError)
    assert len(frames) == PICTURES
    assert len(simple_frames) > 3
    for stamps, end in ((frames, threaded_end), (simple_frames, simple_end - last_sent)):
        assert stamps[-1] - last_sent < 0.5, stamps[-1] - last_sent  # the last picture at once
        assert end < 2.5, end


# --- ports --------------------------------------------------------------------------------------


def bindable(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


@pytest.mark.parametrize("busy_offset", [0, 1], ids=["rtp", "rtcp"])
def test_a_taken_port_is_named_and_a_failed_open_leaves_nothing_bound(busy_offset):
    port = free_rtp_port()
    busy = port + busy_offset
    other = port + 1 - busy_offset
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
        holder.bind(("0.0.0.0", busy))
        error = next_frame_or_error(VideoStreamSimple(drone_ip="127.0.0.1", timeout=2, config=config_for_port(port)))
        assert isinstance(error, RuntimeError) and f"UDP port {busy} is in use" in str(error), repr(error)
        stream = VideoStream(drone_ip="127.0.0.1", timeout=2, config=config_for_port(port))
        stream.start()
        stream.wait()
        assert stream.state == StreamState.ERROR and f"UDP port {busy} is in use" in stream.last_error
        assert bindable(other)
    assert bindable(port) and bindable(port + 1)


BIND_LOGGER = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
int bind(int fd, const struct sockaddr* a, socklen_t n) {
  static int (*real)(int, const struct sockaddr*, socklen_t);
  if (!real) real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "bind");
  const char* log = getenv("BIND_LOG");
  if (log && a && (a->sa_family == AF_INET || a->sa_family == AF_INET6)) {
    unsigned port = ntohs(a->sa_family == AF_INET ? ((const struct sockaddr_in*)a)->sin_port
                                                  : ((const struct sockaddr_in6*)a)->sin6_port);
    char line[16];
    int len = snprintf(line, sizeof line, "%u\n", port);
    int o = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (o >= 0) {
      if (write(o, line, len) != len) {}
      close(o);
    }
  }
  return real(fd, a, n);
}
"""


@pytest.mark.skipif(shutil.which("cc") is None, reason="no C compiler")
def test_opening_a_receiver_binds_each_of_its_ports_once(tmp_path):
    # A socket bound for a moment to see whether a port is free is copied into any child that
    # another thread of the program forks meanwhile, and holds the port until the child's exec:
    # the receiver's own bind then fails ("port in use"). Each receiver binds its two ports once.
    shim = tmp_path / "bindlog.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(shim), "-x", "c", "-", "-ldl"], input=BIND_LOGGER, text=True,
                   check=True, capture_output=True)
    simple_port, threaded_port = free_rtp_port(), free_rtp_port()
    code = (f"import sys; sys.path.insert(0, {HERE!r})\n"
            "from video_support import config_for_port\n"
            "from tarvik.video import VideoStream, VideoStreamSimple\n"
            f"r = VideoStreamSimple(drone_ip='127.0.0.1', timeout=0.3, config=config_for_port({simple_port}))\n"
            "try:\n    next(iter(r))\nexcept TimeoutError:\n    pass\n"
            f"s = VideoStream(drone_ip='127.0.0.1', timeout=0.3, config=config_for_port({threaded_port}))\n"
            "s.start(); s.wait(); assert s.last_error is None, s.last_error\n")
    log = tmp_path / "binds"
    r = subprocess.run(python_c(code), env={**os.environ, "LD_PRELOAD": str(shim), "BIND_LOG": str(log)},
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    binds = [int(line) for line in log.read_text().split()]
    for port in (simple_port, threaded_port):
        assert (binds.count(port), binds.count(port + 1)) == (1, 1), binds


@pytest.mark.parametrize("base, drone_id", [(9000, 30000), (65534, 1), (0, 0), (-10, 1), (9000, 10**30)])
def test_a_port_outside_the_udp_range_is_a_value_error(base, drone_id):
    cfg = DroneConfig(network=NetworkConfig(drone_ip="127.0.0.1", rtp_base_port=base))
    port = base + 2 * drone_id
    for make in (VideoStream, VideoStreamSimple):
        with pytest.raises(ValueError, match=f"RTP port {port} is outside"):
            make(drone_ip="127.0.0.1", drone_id=drone_id, config=cfg)
    sc = StreamConfig(drone_ip="127.0.0.1", drone_id=drone_id)
    sc._rtp_base_port = base
    with pytest.raises(ValueError, match=f"RTP port {port} is outside"):
        sc.generate_sdp()


# --- picture size -------------------------------------------------------------------------------


def test_the_picture_size_limit_is_configured_above_the_drones_modes():
    assert (VideoConfig().max_frame_width, VideoConfig().max_frame_height) == (4096, 2304)


def send_units(ports, aus, first_stamp=0, seq=0):
    """Sends the access units as RTP to each port at 50 pictures a second; the next sequence
    number."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
        for n, au in enumerate(aus):
            payloads = [p for unit in au for p in rtp_payloads(unit)]
            for i, payload in enumerate(payloads):  # the marker on the picture's last packet
                packet = rtp_packet(seq, first_stamp + n * 3600, payload, marker=i == len(payloads) - 1)
                for port in ports:
                    tx.sendto(packet, ("127.0.0.1", port))
                seq += 1
            time.sleep(0.02)
    return seq


def limited_receivers(tmp_path, limit):
    """Both receivers under the picture size `limit` (the threaded one decodes on a thread of the
    library's, the iterating reader on one of the program's) sent 160x120 pictures (the first ones
    go to the probe), then 320x240 ones; the shapes each delivered."""
    small = access_units(nal_units(open(write_h264(tmp_path / "s.h264", frames=60, size=(160, 120), gop=5), "rb").read()))
    large = access_units(nal_units(open(write_h264(tmp_path / "l.h264", frames=20, size=(320, 240), gop=5), "rb").read()))
    w, h = limit
    simple_port, threaded_port = free_rtp_port(), free_rtp_port()
    stream = VideoStream(drone_ip="127.0.0.1", timeout=2.0,
                         config=config(threaded_port, max_frame_width=w, max_frame_height=h))
    reader = VideoStreamSimple(drone_ip="127.0.0.1", timeout=2.0,
                               config=config(simple_port, max_frame_width=w, max_frame_height=h))
    threaded, simple = set(), []
    stream.add_callback(lambda f: threaded.add(f.image.shape))

    def iterate():
        try:
            for f in reader:
                simple.append(f.image.shape)
        except TimeoutError:
            pass
    t = threading.Thread(target=iterate)
    t.start()
    stream.start()
    assert wait_until(lambda: rtp_receiver_bound(simple_port) and rtp_receiver_bound(threaded_port), 10)
    seq = send_units([simple_port, threaded_port], small)
    send_units([simple_port, threaded_port], large, first_stamp=len(small) * 3600, seq=seq)
    stream.wait()
    t.join(20)
    assert stream.state == StreamState.STOPPED and stream.last_error is None
    return threaded, simple


@needs_h264
@pytest.mark.parametrize("limit, shapes", [((160, 120), {(120, 160, 3)}), ((320, 120), {(120, 160, 3)}),
                                           ((320, 240), {(120, 160, 3), (240, 320, 3)})],
                         ids=["smaller", "too-low", "exact"])
def test_pictures_beyond_the_limit_are_dropped_with_one_line(tmp_path, capfd, limit, shapes):
    capfd.readouterr()
    threaded, simple = limited_receivers(tmp_path, limit)
    printed = capfd.readouterr()
    assert threaded == shapes and set(simple) == shapes and len(simple) >= 15
    assert "exceeds" not in printed.out  # the library's line, whichever thread decodes
    if len(shapes) == 2:
        assert "exceeds" not in printed.err
    else:
        w, h = limit
        assert printed.err == f"Picture 320x240 exceeds the limit of {w}x{h}: dropped\n" * 2, printed.err  # one per receiver


@needs_h264
@pytest.mark.parametrize("target", ["path", "off"])
def test_the_lines_switch_reaches_the_receivers_lines(tmp_path, capfd, target):
    """The video runtime's lines go through the library's one writer: set_lines reaches them."""
    import tarvik
    from line_support import library_lines_written
    path = tmp_path / "lines.txt"
    capfd.readouterr()
    tarvik.set_lines(str(path) if target == "path" else None)
    try:
        limited_receivers(tmp_path, (160, 120))
        assert library_lines_written()
    finally:
        tarvik.set_lines()
    printed = capfd.readouterr()
    assert "exceeds" not in printed.out + printed.err
    if target == "path":  # one per receiver
        assert path.read_text() == "Picture 320x240 exceeds the limit of 160x120: dropped\n" * 2
    else:
        assert not path.exists()


@needs_h264
def test_a_peer_claiming_huge_pictures_gets_them_dropped_with_one_line(tmp_path, capfd):
    # A real 320x240 stream whose middle part carries an SPS claiming 16000x16000 (its slices
    # decode into the top corner of such a picture): those pictures are refused by the decoder
    # under the default limit, the others delivered.
    raw = open(write_h264(tmp_path / "real.h264", frames=20, size=(320, 240), gop=5), "rb").read()
    aus = access_units(nal_units(raw))
    sps = next(u for au in aus for u in au if u[0] & 0x1F == 7)
    assert sps_with_size(sps, 20, 15) == sps
    huge = sps_with_size(sps, 1000, 1000)
    port = free_rtp_port()
    stream = VideoStream(drone_ip="127.0.0.1", timeout=1.5, buffer_size=2, config=config_for_port(port))
    shapes = set()
    stream.add_callback(lambda f: shapes.add(f.image.shape))
    capfd.readouterr()
    stream.start()
    assert wait_until(lambda: rtp_receiver_bound(port), 10)   # the receiver listens: nothing sent is lost
    seq = 0
    for part in range(3):
        aus_sent = [[huge if u[0] & 0x1F == 7 else u for u in au] for au in aus] if part == 1 else aus
        seq = send_units([port], aus_sent, first_stamp=part * len(aus) * 3600, seq=seq)
    stream.wait()
    out = capfd.readouterr().err
    assert stream.state == StreamState.STOPPED and stream.last_error is None
    assert stream.frame_count >= 20 and shapes == {(240, 320, 3)}
    assert out == "Picture 16000x16000 exceeds the limit of 4096x2304: dropped\n", out


def frames_sent_to_simple(aus, pause_between_packets, mtu, at_once=0):
    """The pictures a VideoStreamSimple makes of `aus` sent with a pause between the packets of
    each picture after the first `at_once` pictures (its skipped-packet count too)."""
    port = free_rtp_port()
    reader = VideoStreamSimple(drone_ip="127.0.0.1", timeout=1.5, config=config_for_port(port))
    it = iter(reader)
    images, errors = [], []

    def iterate():
        try:
            for f in it:
                images.append(f.image.copy())
        except TimeoutError:
            pass
        except Exception as e:  # noqa: BLE001
            errors.append(e)
    t = threading.Thread(target=iterate)
    t.start()
    assert wait_until(lambda: errors or rtp_receiver_bound(port), 10) and not errors, errors
    seq = 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
        for n, au in enumerate(aus):
            payloads = [p for unit in au for p in rtp_payloads(unit, mtu)]
            for i, payload in enumerate(payloads):  # the marker on the picture's last packet
                tx.sendto(rtp_packet(seq, n * 3600, payload, marker=i == len(payloads) - 1), ("127.0.0.1", port))
                seq += 1
                if n >= at_once:
                    time.sleep(pause_between_packets)
            time.sleep(0.04)
    t.join(20)
    return images, it.skipped_packets


@needs_h264
def test_a_picture_whose_packets_trickle_in_is_not_cut_apart(tmp_path):
    # each picture's packets 30 ms apart (a key picture's ten or more packets take far longer
    # than the idle pause after which the parser's picture is taken): the pictures are those of
    # the same packets sent at once (the first ones, sent at once in both runs, go to the probe)
    import numpy as np

    aus = access_units(nal_units(open(write_h264(tmp_path / "t.h264", frames=40, size=(160, 120), gop=4), "rb").read()))
    assert max(len(rtp_payloads(u, 100)) for au in aus for u in au) >= 5
    burst, burst_skipped = frames_sent_to_simple(aus, 0.0, 100, at_once=24)
    trickle, trickle_skipped = frames_sent_to_simple(aus, 0.03, 100, at_once=24)
    assert burst_skipped == trickle_skipped == 0
    assert len(burst) >= 10 and len(trickle) == len(burst)
    assert all(np.array_equal(a, b) for a, b in zip(burst, trickle))
