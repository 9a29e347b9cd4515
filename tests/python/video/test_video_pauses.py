"""Pauses in the packet flow and receivers that join a stream already running: real H.264 from
the ffmpeg program over RTP, captured once and replayed on loopback with chosen timing, or relayed
live as ffmpeg sends it."""
import contextlib
import json
import hashlib
import socket
import subprocess
import threading
import time

import numpy as np
import pytest

from tarvik.video import StreamState, VideoStream, VideoStreamSimple
from video_support import (FFMPEG, Process, config_for_port, encode_args, free_rtp_port, needs_h264,
                           rtp_receiver_bound as listening, source_args, udp_port_bound as bound, wait_until)

pytestmark = [needs_h264, pytest.mark.timeout(120)]

RATE = 30
GOP = 30


def ffmpeg_rtp(port, seconds, size, gop, realtime, pkt_size=None):
    """ffmpeg sending H.264 RTP to 127.0.0.1:port (no scene-cut keyframes: one every `gop`)."""
    w, h = size
    args = [FFMPEG, "-hide_banner", "-loglevel", "error"] + (["-re"] if realtime else [])
    args += source_args(w, h, RATE, pattern="testsrc") + ["-t", str(seconds)] + encode_args(gop)
    args += ["-sc_threshold", "0", "-f", "rtp", "-payload_type", "98"]
    if pkt_size:
        args += ["-pkt_size", str(pkt_size)]
    return Process(args + [f"rtp://127.0.0.1:{port}"])


def stamp(packet):
    return int.from_bytes(packet[4:8], "big")


def nal_kinds(packet):
    """The NAL unit types an RTP packet carries (those inside a STAP-A or a FU-A)."""
    payload = packet[12:]
    kind = payload[0] & 0x1F
    if kind == 28:  # FU-A
        return [payload[1] & 0x1F]
    if kind == 24:  # STAP-A
        kinds, at = [], 1
        while at + 2 < len(payload):
            size = int.from_bytes(payload[at:at + 2], "big")
            kinds.append(payload[at + 2] & 0x1F)
            at += 2 + size
        return kinds
    return [kind]


def is_key(packet):
    """The RTP packet carries (a piece of) an IDR slice."""
    return 5 in nal_kinds(packet)


class Collector:
    """A UDP socket on loopback that keeps every datagram it gets (and passes each to `forward`)."""

    def __init__(self, forward=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.packets = []
        self.forward = forward
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if data[1] & 0x7F != 98:
                continue  # RTCP
            self.packets.append(data)
            if self.forward:
                self.forward(data)

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.sock.close()


def by_picture(packets):
    """Captured RTP packets grouped by picture (their timestamp)."""
    pictures = []
    for x in packets:
        if pictures and stamp(pictures[-1][-1]) == stamp(x):
            pictures[-1].append(x)
        else:
            pictures.append([x])
    return pictures


@pytest.fixture(scope="module")
def clip():
    """90 pictures (640x480, a keyframe every 30), about ten RTP packets each, as the pictures'
    lists of packets in order."""
    c = Collector()
    try:
        with ffmpeg_rtp(c.port, 3.0, (640, 480), GOP, realtime=False, pkt_size=300) as p:
            assert p.wait(60) == 0
        assert wait_until(lambda: len({stamp(x) for x in c.packets}) >= 90, 5)
        time.sleep(0.2)
    finally:
        c.close()
    seqs = [int.from_bytes(x[2:4], "big") for x in c.packets]
    assert seqs == list(range(seqs[0], seqs[0] + len(seqs))), "the capture lost packets"
    pictures = by_picture(c.packets)
    keys = [n for n, p in enumerate(pictures) if any(is_key(x) for x in p)]
    assert len(pictures) == 90 and keys == [0, GOP, 2 * GOP]
    assert all(p[-1][1] & 0x80 and not any(x[1] & 0x80 for x in p[:-1]) for p in pictures)  # marker: last packet
    assert len(pictures[45]) >= 4 and len(pictures[50]) >= 2 and len(pictures[60]) >= 8, [len(p) for p in pictures]
    return pictures


def replay(pictures, port, pause=None, picture_gap=0.01, frames=None, awaited=None):
    """Sends the pictures to `port`, `picture_gap` apart; `pause` = (picture, packet, seconds
    [, datagram]): a pause after that packet of that picture (the datagram sent from the same
    socket in the middle of it); after each picture n of `awaited` (picture numbers to digests)
    nothing more until that frame is in `frames` (at most 5 s). The time the pause began."""
    awaited = awaited or {}
    began = None
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
        for n, packets in enumerate(pictures):
            for i, packet in enumerate(packets):
                tx.sendto(packet, ("127.0.0.1", port))
                if pause and (n, i) == pause[:2]:
                    began = time.monotonic()
                    if len(pause) > 3:
                        time.sleep(pause[2] / 2)
                        tx.sendto(pause[3], ("127.0.0.1", port))
                        time.sleep(pause[2] / 2)
                    else:
                        time.sleep(pause[2])
            if n in awaited:
                wait_until(lambda: any(d == awaited[n] for d, _ in list(frames)), 5, fail=False)
            time.sleep(picture_gap)
    return began


def replay_paced(pictures, port, gaps, picture_gap=0.01, first=None, frames=None, awaited=None):
    """Sends the pictures to `port` with `gaps[n]` seconds after picture n (`picture_gap` for the
    others), `first` (a datagram) ahead of them. After each picture n of `awaited` (a map of picture
    numbers to the digests of their frames) it sends nothing more until that frame is in `frames`
    (at most 5 s). The time each picture's last packet was sent, and for each awaited picture
    whether its frame came before anything more was sent."""
    ended, came = [], {}
    awaited = awaited or {}
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
        if first is not None:
            tx.sendto(first, ("127.0.0.1", port))
            time.sleep(0.05)
        for n, packets in enumerate(pictures):
            for packet in packets:
                tx.sendto(packet, ("127.0.0.1", port))
            ended.append(time.monotonic())
            if n in awaited:
                came[n] = wait_until(lambda: any(d == awaited[n] for d, _ in list(frames)), 5, fail=False)
            time.sleep(max(0.0, ended[-1] + gaps.get(n, picture_gap) - time.monotonic()))
    return ended, came


def decode_replayed(pictures, pause=None, timeout=2.0, send=None, passed_over=None, awaited=None):
    """The frames a VideoStreamSimple makes of the replayed pictures: (digest of each image, its
    arrival time), the skipped-packet count, the time the pause began (what `send(port, frames)`
    returned, when given: it sends instead of `replay`, and may watch the frames as they come).
    Its skipped-frame count is appended to `passed_over` (a list), when given; `awaited` as
    `replay` takes it."""
    port = free_rtp_port()
    it = iter(VideoStreamSimple(drone_ip="127.0.0.1", timeout=timeout, config=config_for_port(port)))
    frames, errors = [], []

    def iterate():
        try:
            for f in it:
                frames.append((hashlib.md5(np.ascontiguousarray(f.image)).hexdigest(), time.monotonic()))
        except TimeoutError:
            pass
        except Exception as e:  # noqa: BLE001
            errors.append(e)
    t = threading.Thread(target=iterate)
    t.start()
    assert wait_until(lambda: errors or listening(port), 10) and not errors, errors
    began = send(port, frames) if send else replay(pictures, port, pause, frames=frames, awaited=awaited)
    t.join(30)
    assert not t.is_alive() and not errors, errors
    if passed_over is not None:
        passed_over.append(it.skipped_frames)
    return frames, it.skipped_packets, began


def handed_or_passed_over(digests, expected, passed_over, kept=(), lost=0):
    """Checks the reader's frames against those of every picture when they come faster than the
    camera's pace (latest wins: a picture a newer one replaced before the reader took it is
    counted in skipped_frames): the expected frames in order, each one handed or counted as
    passed over (besides `lost` pictures counted that are not among them), the last one and those
    at the indices `kept` handed."""
    at = handed_at(digests, expected)
    missing = sorted(set(range(len(expected))) - set(at))
    assert len(at) == len(digests), ("a frame not expected there", len(at), len(digests), missing)
    assert len(missing) + lost == passed_over, (missing, lost, passed_over)
    assert not {len(expected) - 1, *kept} & set(missing), (missing, kept)


def taken_first(expected):
    """`awaited` for a replay whose first frame is checked as handed: nothing more is sent until
    the reader took it, so a reader on a busy machine is one that keeps up there (latest wins
    passes over a frame the reader had not taken before the next picture was decoded)."""
    return {0: expected[0]}


def handed_at(digests, expected):
    """The index in `expected` of each frame handed, up to the first that is not there in order."""
    at, k = [], 0
    for n, d in enumerate(expected):
        if k < len(digests) and digests[k] == d:
            at.append(n)
            k += 1
    return at


@pytest.fixture(scope="module")
def unpaused(clip, simple_reference):
    """The frames of every picture of the clip, in order: the ffmpeg program's with the reader's
    options, which the reader hands of the clip sent without a pause (each handed or counted: the
    pictures come three times faster than the camera's pace, latest wins)."""
    passed_over = []
    frames, skipped, _ = decode_replayed(clip, passed_over=passed_over, awaited=taken_first(simple_reference))
    assert skipped == 0
    handed_or_passed_over([d for d, _ in frames], simple_reference, passed_over[0], kept=[0])
    return simple_reference


def first_picture(pictures, frames):
    """The picture of the reader's first frame: the frames are those of the last pictures."""
    return len(pictures) - len(frames)


# A pause inside a picture (after about half of its packets): an ordinary picture, and the
# keyframe whose group follows.
@pytest.mark.parametrize("where", [45, 60], ids=["ordinary", "keyframe"])
@pytest.mark.parametrize("seconds", [0.15, 0.3, 1.0])
def test_a_pause_inside_a_picture_delays_it_and_changes_no_frame(clip, unpaused, where, seconds):
    passed_over = []
    frames, skipped, _ = decode_replayed(clip, pause=(where, len(clip[where]) // 2, seconds), passed_over=passed_over)
    assert skipped == 0
    handed_or_passed_over([d for d, _ in frames], unpaused, passed_over[0])


def test_a_pause_after_a_whole_picture_hands_it_over_at_once_and_changes_no_frame(clip, unpaused):
    # the idle cut: the picture whose last packet came before the pause is not held until the
    # next one begins
    where = 50
    passed_over = []
    frames, skipped, began = decode_replayed(clip, pause=(where, len(clip[where]) - 1, 1.0), passed_over=passed_over)
    assert skipped == 0
    digests = [d for d, _ in frames]
    # (the picture before the pause is handed: nothing newer came to replace it)
    handed_or_passed_over(digests, unpaused, passed_over[0], kept=[where - first_picture(clip, unpaused)])
    came = frames[digests.index(unpaused[where - first_picture(clip, unpaused)])][1]
    assert came - began < 0.6, came - began


def restarted(pictures, at, seq_step=1000):
    """The pictures with those from `at` on sent by a sender that started afresh (a camera
    restarted): another SSRC, and sequence numbers and timestamps of its own."""
    last = pictures[at - 1][-1]
    seq = (int.from_bytes(last[2:4], "big") + seq_step) & 0xFFFF
    ssrc = (int.from_bytes(last[8:12], "big") ^ 0x3C3C3C3C).to_bytes(4, "big")
    out = [list(p) for p in pictures[:at]]
    for packets in pictures[at:]:
        moved = []
        for x in packets:
            h = bytearray(x)
            h[2:4] = seq.to_bytes(2, "big")
            h[4:8] = ((stamp(x) + 0x01234567) & 0xFFFFFFFF).to_bytes(4, "big")
            h[8:12] = ssrc
            moved.append(bytes(h))
            seq = (seq + 1) & 0xFFFF
        out.append(moved)
    return out


def as_followed(pictures, at):
    """The packets the iterating reader follows of `restarted(pictures, at)`: the new sender's from
    its first keyframe on (parameter sets first: a decoder starts there, and no picture of one
    sender is decoded onto another's)."""
    key = next(n for n in range(at, len(pictures)) if any(is_key(x) for x in pictures[n]))
    return pictures[:at] + pictures[key:]


def decode_replayed_threaded(pictures, pause=None, timeout=2.0, counts=None, awaited=None):
    """The digests of the frames a VideoStream makes of the replayed pictures (its skipped frames
    appended to `counts`; `awaited` as `replay` takes it)."""
    port = free_rtp_port()
    stream = VideoStream(drone_ip="127.0.0.1", timeout=timeout, config=config_for_port(port))
    frames = []
    stream.add_callback(lambda f: frames.append((hashlib.md5(np.ascontiguousarray(f.image)).hexdigest(), None)))
    stream.start()
    try:
        assert wait_until(lambda: listening(port), 10)
        replay(pictures, port, pause, frames=frames, awaited=awaited)
        stream.wait()
        assert stream.state == StreamState.STOPPED and stream.last_error is None
        if counts is not None:
            counts.append(stream.skipped_frames)
    finally:
        stream.stop()
    return [d for d, _ in frames]


def with_marker_early(pictures, where):
    """The pictures with the marker packet of picture `where` sent one position earlier."""
    moved = [list(p) for p in pictures]
    moved[where][-2:] = moved[where][-1], moved[where][-2]
    return moved


def foreign_marker_packet(packet):
    """An RTP packet of another sender (another SSRC) with the marker set, from the stream's
    address: of a payload type and with a NAL unit type the demuxer drops."""
    ssrc = (int.from_bytes(packet[8:12], "big") ^ 0x5A5A5A5A).to_bytes(4, "big")
    return bytes([0x80, 0x80 | 99]) + b"\x12\x34" + packet[4:8] + ssrc + b"\x1e\x00\x00"


# The receivers' FFmpeg options as the ffmpeg program takes them: the threaded receiver's (no
# reorder queue, no demuxing delay, the low-delay flag) and the iterating reader's (the low-delay
# flag, FFmpeg's reorder queue, its decoder on FFmpeg's default single thread); both probes end at
# the first picture and keep what they read.
THREADED_OPTIONS = ["-flags", "low_delay", "-reorder_queue_size", "0", "-max_delay", "0"]
SIMPLE_OPTIONS = ["-flags", "low_delay", "-probesize", "32", "-threads", "1"]
# A new sender's fresh input keeps the pictures its probe reads (no "nobuffer").
FRESH_OPTIONS = ["-flags", "low_delay", "-threads", "1"]


def ffmpeg_decoded(pictures, folder, options=THREADED_OPTIONS, send=None):
    """The digests of the frames the ffmpeg program makes of the pictures as `replay` (or
    `send(port)`) sends them, with a receiver's options and its BGR conversion; it ends 1 s after
    the last packet."""
    port = free_rtp_port()
    sdp = folder / "clip.sdp"
    sdp.write_text("v=0\no=- 0 0 IN IP4 127.0.0.1\ns=clip\nc=IN IP4 127.0.0.1\nt=0 0\n"
                   f"m=video {port} RTP/AVP 98\na=rtpmap:98 H264/90000\n")
    args = [FFMPEG, "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file,rtp,udp",
            *options, "-listen_timeout", "1",
            "-i", str(sdp), "-fps_mode", "passthrough", "-sws_flags", "bilinear",
            "-pix_fmt", "bgr24", "-c:v", "rawvideo", "-f", "framemd5", "pipe:1"]
    with subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as p:
        try:
            assert wait_until(lambda: p.poll() is not None or listening(port), 10) and p.poll() is None, p.stderr.read()
            (send or (lambda port: replay(pictures, port)))(port)
            out, err = p.communicate(timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
    assert p.returncode == 0, err
    return [line.rsplit(",", 1)[1].strip() for line in out.decode().splitlines() if line and not line.startswith("#")]


def annex_b(pictures):
    """The H.264 stream (Annex B) the pictures' RTP packets carry: single units, aggregates
    (STAP-A) and fragments (FU-A) put back together, in the packets' order."""
    out = bytearray()
    for packet in (x for p in pictures for x in p):
        cc, extended = packet[0] & 0x0F, packet[0] & 0x10
        at = 12 + 4 * cc
        if extended:
            at += 4 + 4 * int.from_bytes(packet[at + 2:at + 4], "big")
        payload = packet[at:]
        kind = payload[0] & 0x1F
        if kind == 24:  # STAP-A
            at = 1
            while at + 2 <= len(payload):
                size = int.from_bytes(payload[at:at + 2], "big")
                out += b"\0\0\0\1" + payload[at + 2:at + 2 + size]
                at += 2 + size
        elif kind == 28:  # FU-A
            if payload[1] & 0x80:
                out += b"\0\0\0\1" + bytes([(payload[0] & 0xE0) | (payload[1] & 0x1F)])
            out += payload[2:]
        else:
            out += b"\0\0\0\1" + payload
    return bytes(out)


def ffmpeg_decoded_whole(pictures, options=FRESH_OPTIONS):
    """The digests of the frames the ffmpeg program makes of every picture, none lost (with a
    receiver's decoder options and its BGR conversion): the units the packets carry, piped to it
    and read at its own pace, so that a busy machine holding the program back loses nothing (over
    a socket, a starved program loses the datagrams its socket had no room for)."""
    args = [FFMPEG, "-hide_banner", "-loglevel", "error", *options, "-f", "h264", "-i", "pipe:0",
            "-fps_mode", "passthrough", "-sws_flags", "bilinear", "-pix_fmt", "bgr24", "-c:v", "rawvideo",
            "-f", "framemd5", "pipe:1"]
    with subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as p:
        try:
            out, err = p.communicate(annex_b(pictures), timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
    assert p.returncode == 0, err
    return [line.rsplit(",", 1)[1].strip() for line in out.decode().splitlines() if line and not line.startswith("#")]


# A marker that is no picture's end: another sender's marker packet inside a picture, then a
# pause, cuts no picture; a marker that overtook the packet before it is put back in order by
# both receivers. Should the camera then send nothing for 0.3 s, past the 0.2 s a missing packet
# is waited for, that packet is lost: its picture and those decoded from it up to the next
# keyframe are dropped, counted, and nothing else changes.
@pytest.mark.parametrize("case", ["marker-early", "foreign-marker"])
def test_a_pause_after_a_marker_that_ends_no_picture_changes_no_frame(clip, unpaused, case):
    where = 45
    if case == "marker-early":
        pictures = with_marker_early(clip, where)
        counts = []
        handed_or_passed_over(decode_replayed_threaded(pictures, counts=counts), unpaused, counts[0])
        passed_over = []
        frames, _, _ = decode_replayed(pictures, passed_over=passed_over)
        handed_or_passed_over([d for d, _ in frames], unpaused, passed_over[0])
        pause = (where, len(clip[where]) - 2, 0.3)
        first = first_picture(clip, unpaused)
        expected = [d for n, d in enumerate(unpaused, first) if not where <= n < 2 * GOP]
        lost = 2 * GOP - where
    else:
        pictures, expected, lost = clip, unpaused, 0
        pause = (where, len(clip[where]) // 2, 0.3, foreign_marker_packet(clip[where][0]))
    counts = []
    handed_or_passed_over(decode_replayed_threaded(pictures, pause=pause, counts=counts), expected, counts[0],
                          lost=lost)
    passed_over = []
    frames, skipped, _ = decode_replayed(pictures, pause=pause, passed_over=passed_over)
    handed_or_passed_over([d for d, _ in frames], expected, passed_over[0], lost=lost)
    if case == "foreign-marker":
        assert skipped == 0


def followed_reference(fresh_reference, pictures, at):
    """The frames of the pictures a receiver follows when a new sender takes over at picture `at`
    (the old sender's, then the new one's from its first keyframe: closed groups, so each decodes
    as in the clip), and how many of the new sender's pictures came before that keyframe (lost,
    counted)."""
    key = next(n for n in range(at, len(pictures)) if any(is_key(x) for x in pictures[n]))
    return fresh_reference[:at] + fresh_reference[key:], key - at


@pytest.fixture(scope="module")
def restarted_clip(clip, fresh_reference):
    """The clip with its pictures from 45 on from a new sender (numbers ahead), the frames a
    receiver follows of it, and the new sender's pictures lost before its keyframe."""
    pictures = restarted(clip, 45)
    expected, lost = followed_reference(fresh_reference, pictures, 45)
    return pictures, expected, lost


# A sender that starts afresh (new SSRC, sequence and timestamps) in the stream, then a stall
# inside a later picture: an ordinary one, and the keyframe of the next group. Both receivers
# follow the new sender from its keyframe on: every frame in order, each picture handed or
# counted (the new sender's pictures held for its switch come together: latest wins).
@pytest.mark.parametrize("where", [50, 60], ids=["ordinary", "keyframe"])
def test_a_stall_after_the_sender_restarts_changes_no_frame(restarted_clip, where):
    pictures, expected, lost = restarted_clip
    pause = (where, len(pictures[where]) // 2, 0.3)
    passed_over = []
    frames, skipped, _ = decode_replayed(pictures, pause=pause, passed_over=passed_over, awaited=taken_first(expected))
    assert skipped == 0
    handed_or_passed_over([d for d, _ in frames], expected, passed_over[0], kept=[0], lost=lost)
    counts = []
    threaded = decode_replayed_threaded(pictures, pause=pause, counts=counts, awaited=taken_first(expected))
    handed_or_passed_over(threaded, expected, counts[0], kept=[0], lost=lost)


# A sender that restarts in the middle of a group (no parameter sets first) with sequence numbers
# ahead of the old sender's or "behind" them (in the lower half of the 16-bit circle from its last
# one): both receivers give the old sender's pictures and the new one's from its keyframe on (none
# of its pictures decoded onto the old one's), in order, each handed or counted, the pictures of
# the new sender before its keyframe counted as lost.
@pytest.mark.parametrize("step", [1000, 33000, 40000, 60000, 65000])
def test_a_restarted_sender_is_followed_whatever_its_sequence_numbers(clip, fresh_reference, step):
    pictures = restarted(clip, 45, seq_step=step)
    expected, lost = followed_reference(fresh_reference, pictures, 45)
    passed_over = []
    frames, skipped, _ = decode_replayed(pictures, passed_over=passed_over, awaited=taken_first(expected))
    assert skipped == 0
    handed_or_passed_over([d for d, _ in frames], expected, passed_over[0], kept=[0], lost=lost)
    counts = []
    threaded = decode_replayed_threaded(pictures, counts=counts, awaited=taken_first(expected))
    handed_or_passed_over(threaded, expected, counts[0], kept=[0], lost=lost)


# A camera restarted behind the old sender's numbers and paced over 11 s (beyond a 2 s time-out):
# it is followed to its last picture, every picture of both senders in order, each handed or
# counted (the new sender's pictures held for its switch come together: latest wins), and each
# frame of it after its first ten pictures comes while it sends.
def test_a_restarted_camera_behind_paced_beyond_the_time_out_gives_its_frames_as_it_sends(clip, fresh_reference):
    old = clip[:45]
    last = int.from_bytes(old[-1][-1][2:4], "big")
    ssrc = (int.from_bytes(clip[0][0][8:12], "big") ^ 0x3C3C3C3C).to_bytes(4, "big")
    pictures = old + relabelled(clip, (last - 40000) & 0xFFFF, ssrc)
    gaps = {n: 0.12 for n in range(45, len(pictures))}  # the new sender's 90 pictures over 11 s
    passed_over = []
    frames, skipped, (ended, _) = decode_replayed(pictures, passed_over=passed_over,
                                                  send=lambda port, frames: replay_paced(pictures, port, gaps))
    expected = fresh_reference[:45] + fresh_reference
    digests = [d for d, _ in frames]
    handed_or_passed_over(digests, expected, passed_over[0])
    assert skipped == 0
    late = {n: round(at - ended[n], 3) for n, (_, at) in zip(handed_at(digests, expected), frames) if n >= 55}
    assert all(t < 1.0 for t in late.values()), late


def stray_datagram(clip, payload_type):
    """One RTP datagram from the stream's address ahead of it: another sender, a NAL unit type
    the demuxer drops, the sequence number before the stream's first."""
    first = clip[0][0]
    seq = ((int.from_bytes(first[2:4], "big") - 1) & 0xFFFF).to_bytes(2, "big")
    ssrc = (int.from_bytes(first[8:12], "big") ^ 0x0F0F0F0F).to_bytes(4, "big")
    return bytes([0x80, payload_type]) + seq + first[4:8] + ssrc + b"\x1e\x00\x00"


# A picture whose last packet came is handed at once, whichever sender the stream comes from:
# after a restart with a new SSRC (and a gap; followed once it has gone on 0.2 s from its
# keyframe), a picture before a pause and the stream's last picture; pictures paced far apart
# after one stray datagram ahead of the stream (of another payload type, or of the stream's from
# another sender).
PACED = {n: 0.3 for n in range(45, 60)}  # after the pictures the probe reads
HAND_OVER_CASES = {
    "restart-pause": dict(at=60, gaps={59: 0.5, 85: 1.5}, judged=[85, 89]),
    "stray-other-type": dict(stray=0, pictures=60, gaps=PACED, judged=range(45, 60)),
    "stray-stream-type": dict(stray=98, pictures=60, gaps=PACED, judged=range(45, 60)),
}


@pytest.mark.parametrize("case", list(HAND_OVER_CASES))
def test_a_whole_picture_is_handed_over_at_once_whatever_the_sender(clip, simple_reference, case):
    c = HAND_OVER_CASES[case]
    pictures = restarted(clip, c["at"]) if "at" in c else clip[:c["pictures"]]
    stray = stray_datagram(clip, c["stray"]) if "stray" in c else None
    # the reader's frames are those of the ffmpeg program with its options, as in the clip
    first = len(clip) - len(simple_reference)
    expected = simple_reference[:len(pictures) - first]
    judged = {n: expected[n - first] for n in c["judged"]}
    passed_over = []
    frames, skipped, (ended, came) = decode_replayed(
        pictures, passed_over=passed_over,
        send=lambda port, frames: replay_paced(pictures, port, c["gaps"], first=stray, frames=frames, awaited=judged))
    # In order, each judged picture's handed (those sent 10 ms apart come three times faster than
    # the camera's pace: a reader on a busy machine may have some passed over, counted).
    digests = [d for d, _ in frames]
    assert skipped == 0
    handed_or_passed_over(digests, expected, passed_over[0], kept=[n - first for n in judged])
    # Each judged picture's frame came with nothing more sent after it (no later packet handed it
    # over), soon: its wait is the idle cut, not the next picture's.
    late = {n: round(frames[digests.index(d)][1] - ended[n], 3) for n, d in judged.items()}
    assert all(came.values()) and all(t < 1.0 for t in late.values()), (came, late)


# A stream shorter than FFmpeg's usual probe (then silence) gives every picture, a lone keyframe
# too: the reader's probe ends at the first one (cut once idle after it) and keeps it; the time-out
# then ends the iteration, and with no data at all says that none came.
@pytest.mark.parametrize("pictures", [24, 28, 1, 0])
def test_a_stream_shorter_than_a_long_probe_gives_every_picture(clip, pictures):
    port = free_rtp_port()
    reader = VideoStreamSimple(drone_ip="127.0.0.1", timeout=1.5, config=config_for_port(port))
    outcome = {"frames": 0}

    def iterate():
        try:
            for _ in reader:
                outcome["frames"] += 1
        except Exception as e:  # noqa: BLE001 - looked at below
            outcome["error"] = e
    t = threading.Thread(target=iterate)
    t.start()
    assert wait_until(lambda: listening(port), 10)
    replay(clip[:pictures], port, picture_gap=1 / 30)  # at the camera's pace: none passed over
    t.join(30)
    assert not t.is_alive()
    error = outcome.get("error")
    assert isinstance(error, TimeoutError) and str(error) == "No video data within the time-out", outcome
    assert outcome["frames"] == pictures, outcome


# --- joining a live stream with a short time-out ------------------------------------------------


class LiveRelay:
    """ffmpeg sending a live stream (320x240, 30 pictures a second, a keyframe every `gop`) to a
    relay that forwards it to the receivers' ports once `join()` was called, from the next
    picture that is not a keyframe (a receiver that comes in the middle of a group)."""

    def __init__(self, ports, seconds, gop):
        self.ports = ports
        self.forwarded = []
        self._joining = False
        self._on = False
        self._tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._collector = Collector(forward=self._forward)
        self._sender = ffmpeg_rtp(self._collector.port, seconds, (320, 240), gop, realtime=True)

    def _forward(self, packet):
        if self._joining and not self._on and not is_key(packet):
            last = self._collector.packets[-2] if len(self._collector.packets) > 1 else None
            self._on = last is not None and last[1] & 0x80  # a new picture begins
        if self._on:
            self.forwarded.append(packet)
            for port in self.ports:
                self._tx.sendto(packet, ("127.0.0.1", port))

    def join(self):
        self._joining = True

    def pictures_from_first_keyframe(self):
        first = next(i for i, p in enumerate(self.forwarded) if is_key(p))
        return len({stamp(p) for p in self.forwarded[first:]})

    def forwarded_pictures(self):
        """The pictures forwarded (lists of packets), and the number of those before the first
        keyframe."""
        pictures = by_picture(self.forwarded)
        return pictures, next(n for n, p in enumerate(pictures) if any(is_key(x) for x in p))

    def wait(self):
        assert self._sender.wait(60) == 0

    def close(self):
        self._sender.stop()
        self._collector.close()
        self._tx.close()


@pytest.mark.parametrize("gop_seconds", [2, 4])
def test_a_receiver_with_a_short_time_out_joins_a_live_stream_from_its_first_keyframe(gop_seconds):
    simple_port, threaded_port = free_rtp_port(), free_rtp_port()
    relay = LiveRelay([simple_port, threaded_port], seconds=gop_seconds + 3.0, gop=gop_seconds * RATE)
    try:
        stream = VideoStream(drone_ip="127.0.0.1", timeout=1.5, config=config_for_port(threaded_port))
        digests = []
        stream.add_callback(lambda f: digests.append(hashlib.md5(np.ascontiguousarray(f.image)).hexdigest()))
        reader = VideoStreamSimple(drone_ip="127.0.0.1", timeout=1.5, config=config_for_port(simple_port))
        simple = {"frames": 0}
        relay_ended = {}

        def iterate():
            try:
                for _ in reader:
                    simple["frames"] += 1
            except Exception as e:  # noqa: BLE001 - looked at below
                simple["error"] = e
                simple["ended_after"] = time.monotonic() - relay_ended.get("at", float("inf"))
        t = threading.Thread(target=iterate)
        t.start()
        stream.start()
        assert wait_until(lambda: listening(simple_port) and listening(threaded_port), 10)
        time.sleep(0.3)  # into the stream's first group
        relay.join()
        relay.wait()
        relay_ended["at"] = time.monotonic()
        stream.wait()
        t.join(20)
        expected = relay.pictures_from_first_keyframe()
        assert expected >= 2 * RATE
        # The reader's frames are those from the first keyframe (latest wins: as many as its pace
        # takes); its time-out ends it only after the stream ended.
        assert isinstance(simple.get("error"), TimeoutError), simple
        assert simple["frames"] <= expected
        assert simple["ended_after"] > 0, simple
        assert stream.state == StreamState.STOPPED and stream.last_error is None
        # The threaded receiver's frames are those of every picture from the first keyframe on,
        # in order, each handed or counted as passed over (latest wins: its run thread takes the
        # GIL for each frame, beside the relay's thread, and on a busy machine a picture may come
        # before the frame before was handed), the last handed; the pictures before that
        # keyframe, of no camera followed yet, are not counted.
        pictures, before = relay.forwarded_pictures()
        reference = ffmpeg_decoded_whole(pictures[before:])
        assert len(reference) == len(pictures) - before == expected
        assert stream.frame_count == len(digests)
        handed_or_passed_over(digests, reference, stream.skipped_frames)
    finally:
        relay.close()


# --- the iterating reader's reorder queue and a restarted sender ----------------------------------


def regrouped(flat, like):
    """The packets of `flat` in pictures of the sizes of `like` (so `replay` paces them alike)."""
    out, at = [], 0
    for packets in like:
        out.append(flat[at:at + len(packets)])
        at += len(packets)
    return out


def packet_late(pictures, where, places):
    """The pictures with the second packet of picture `where` sent `places` positions later."""
    flat = [x for packets in pictures for x in packets]
    at = sum(len(p) for p in pictures[:where]) + 1
    flat.insert(at + places, flat.pop(at))
    return regrouped(flat, pictures)


def adjacent_swap(pictures, where):
    """The pictures with the second and third packets of picture `where` swapped."""
    moved = [list(p) for p in pictures]
    moved[where][1:3] = moved[where][2], moved[where][1]
    return moved


REORDERED = {
    "adjacent-swap": lambda clip: adjacent_swap(clip, 45),
    "marker-one-early": lambda clip: with_marker_early(clip, 45),
    **{f"one-{k}-late": (lambda k: lambda clip: packet_late(clip, 45, k))(k) for k in (2, 5, 20, 50)},
}


@pytest.fixture(scope="module")
def simple_reference(clip, tmp_path_factory):
    """The frames the ffmpeg program makes of the clip in order, with the iterating reader's options."""
    digests = ffmpeg_decoded(clip, tmp_path_factory.mktemp("reference"), SIMPLE_OPTIONS)
    assert len(digests) >= GOP
    return digests


@pytest.fixture(scope="module")
def fresh_reference(clip):
    """The frames the ffmpeg program makes of the clip in order, as a new sender's fresh input
    decodes it: every picture, those the probe read included."""
    digests = ffmpeg_decoded_whole(clip)
    assert len(digests) == len(clip)
    return digests


# Packets of one sender out of order: both receivers put them back in order within the reorder
# window (32 later packets), so the frames are those of the stream in order, each handed or
# counted (latest wins). A packet later than the window (50 places) is lost: its picture and those
# decoded from it up to keyframe 60 are dropped, counted; every frame handed is one of the stream's.
@pytest.mark.parametrize("case", list(REORDERED))
def test_the_iterating_reader_puts_one_senders_packets_back_in_order(clip, simple_reference, case):
    pictures = REORDERED[case](clip)
    assert [x for p in pictures for x in p] != [x for p in clip for x in p]
    expected, lost = simple_reference, 0
    if case == "one-50-late":
        first = first_picture(clip, simple_reference)
        expected = [d for n, d in enumerate(simple_reference, first) if not 45 <= n < 2 * GOP]
        lost = 2 * GOP - 45
    passed_over = []
    frames, skipped, _ = decode_replayed(pictures, passed_over=passed_over)
    handed_or_passed_over([d for d, _ in frames], expected, passed_over[0], lost=lost)
    counts = []
    handed_or_passed_over(decode_replayed_threaded(pictures, counts=counts), expected, counts[0], lost=lost)


def relabelled(pictures, seq, ssrc, stamp_shift=0x01234567):
    """The pictures as another sender sends them: its SSRC, sequence numbers from `seq`, its
    own timestamps."""
    out = []
    for packets in pictures:
        moved = []
        for x in packets:
            h = bytearray(x)
            h[2:4] = seq.to_bytes(2, "big")
            h[4:8] = ((stamp(x) + stamp_shift) & 0xFFFFFFFF).to_bytes(4, "big")
            h[8:12] = ssrc
            moved.append(bytes(h))
            seq = (seq + 1) & 0xFFFF
        out.append(moved)
    return out


# A camera that restarts (a new SSRC, its stream from its first keyframe with its parameter sets)
# with sequence numbers `behind` places behind the old sender's last one (none of its packets taken
# for the old sender's late ones) is followed from its keyframe: its frames are what the ffmpeg
# program started afresh makes of the new sender's packets, after those it makes of the old
# sender's. One that restarts ahead: the frames are the ffmpeg program's of the whole.
# A camera that keeps its SSRC and jumps back 500 is a restarted one too. The frames in order, the
# last handed, each other picture handed or counted (the new sender's pictures held for its switch
# come together, and the pictures come three times faster than the camera's pace: latest wins).
@pytest.mark.parametrize("behind, same_ssrc", [(500, False), (1, False), (-1000, False), (500, True)],
                         ids=["500-behind", "1-behind", "1000-ahead", "same-ssrc-500-behind"])
def test_the_iterating_reader_follows_a_restarted_camera(clip, simple_reference, fresh_reference, behind, same_ssrc,
                                                         tmp_path):
    old = clip[:45]
    last = int.from_bytes(old[-1][-1][2:4], "big")
    ssrc = clip[0][0][8:12] if same_ssrc else (int.from_bytes(clip[0][0][8:12], "big") ^ 0x3C3C3C3C).to_bytes(4, "big")
    new = relabelled(clip, (last - behind) & 0xFFFF, ssrc)
    passed_over = []
    frames, _, _ = decode_replayed(old + new, passed_over=passed_over)
    if behind > 0:
        old_frames = ffmpeg_decoded(old, tmp_path, SIMPLE_OPTIONS)
        # every picture of the new sender handed or counted
        handed_or_passed_over([d for d, _ in frames], old_frames + fresh_reference, passed_over[0])
    else:
        expected = ffmpeg_decoded(old + new, tmp_path, SIMPLE_OPTIONS)
        handed_or_passed_over([d for d, _ in frames], expected, passed_over[0])


# A camera that keeps its SSRC and restarts 500 behind, taken over in a pause of its own (the old
# sender silent past the take-over's wait) before its numbers reach the old sender's newest: its
# packets numbered past there are its own, never taken for the old sender's late ones. Each
# picture handed or counted (those held for the switch come together: latest wins), the last handed.
def test_a_restarted_camera_taken_over_before_its_numbers_pass_the_old_ones(clip, fresh_reference, tmp_path):
    old = clip[:45]
    last = int.from_bytes(old[-1][-1][2:4], "big")
    new = relabelled(clip, (last - 500) & 0xFFFF, clip[0][0][8:12])
    assert sum(len(p) for p in new[:6]) < 500  # the pause comes before its numbers pass the old ones
    pictures = old + new
    gaps = {len(old) + 5: 1.5}
    passed_over = []
    frames, _, _ = decode_replayed(pictures, passed_over=passed_over,
                                   send=lambda port, frames: replay_paced(pictures, port, gaps))
    old_frames = ffmpeg_decoded(old, tmp_path, SIMPLE_OPTIONS)
    handed_or_passed_over([d for d, _ in frames], old_frames + fresh_reference, passed_over[0])


# Another sender's stray packets in the stream (of its payload type, no parameter sets: a
# keep-alive, a unit the demuxer drops) start no fresh input: the frames are the clean stream's.
def test_stray_packets_of_another_sender_start_no_fresh_input(clip, simple_reference):
    # (sequence numbers behind the stream's, which the queue drops as late)
    ssrc = (int.from_bytes(clip[0][0][8:12], "big") ^ 0x0F0F0F0F).to_bytes(4, "big")
    seq = ((int.from_bytes(clip[0][0][2:4], "big") - 1000) & 0xFFFF).to_bytes(2, "big")
    stray_keepalive = bytes([0x80, 98]) + seq + clip[0][0][4:8] + ssrc
    stray_unit = bytes([0x80, 0x80 | 98]) + seq + clip[0][0][4:8] + ssrc + b"\x1e\x00\x00"
    pictures = [list(p) for p in clip]
    for n in range(35, 90, 6):
        pictures[n].insert(1, stray_keepalive if n % 2 else stray_unit)
    passed_over = []
    frames, skipped, _ = decode_replayed(pictures, passed_over=passed_over)
    handed_or_passed_over([d for d, _ in frames], simple_reference, passed_over[0])


# A new sender that stops after 10 pictures, and a close() from another thread while its fresh
# input waits for more: the iteration ends (TimeoutError, or quietly), its ports are free again and
# no session file is left.
@pytest.mark.parametrize("end", ["time-out", "close"])
def test_a_fresh_input_that_waits_ends_and_leaves_nothing(clip, end, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    old = clip[:45]
    last = int.from_bytes(old[-1][-1][2:4], "big")
    ssrc = (int.from_bytes(clip[0][0][8:12], "big") ^ 0x3C3C3C3C).to_bytes(4, "big")
    pictures = old + relabelled(clip[:10], (last - 500) & 0xFFFF, ssrc)
    port = free_rtp_port()
    reader = VideoStreamSimple(drone_ip="127.0.0.1", timeout=1.5, config=config_for_port(port))
    outcome = {"frames": 0}

    def iterate():
        try:
            for _ in reader:
                outcome["frames"] += 1
        except Exception as e:  # noqa: BLE001 - looked at below
            outcome["error"] = e
    t = threading.Thread(target=iterate)
    t.start()
    assert wait_until(lambda: listening(port), 10)
    replay(pictures, port)
    if end == "close":
        time.sleep(0.3)  # the fresh input waits for more of the new sender
        began = time.monotonic()
        reader.close()
        t.join(5)
        assert time.monotonic() - began < 1.0
    t.join(10)
    assert not t.is_alive()
    assert outcome["frames"] > 0
    if end == "close":
        assert "error" not in outcome, outcome
    else:
        assert isinstance(outcome.get("error"), TimeoutError), outcome
    assert wait_until(lambda: not bound(port) and not bound(port + 1), 5)
    assert list(tmp_path.iterdir()) == []


def restarted_behind(clip, ssrc_mask=0x3C3C3C3C, behind=500, new=None):
    """The first 45 pictures, then `new` (the clip) as a restarted camera sends it: another SSRC,
    sequence numbers `behind` the old sender's last."""
    old = clip[:45]
    last = int.from_bytes(old[-1][-1][2:4], "big")
    ssrc = (int.from_bytes(clip[0][0][8:12], "big") ^ ssrc_mask).to_bytes(4, "big")
    return old, relabelled(clip if new is None else new, (last - behind) & 0xFFFF, ssrc)


# One stray packet of another sender carrying a copy of the stream's sequence parameter set
# (sequence numbers far behind: a late packet of an earlier session), inside a picture: no new
# sender established itself, so no fresh input starts, no picture is cut: the clean stream's frames,
# the last at once, also when the stray comes last and nothing follows it.
@pytest.mark.parametrize("where", [10, 35, "after-the-last"])
def test_a_stray_packet_with_parameter_sets_starts_no_fresh_input(clip, simple_reference, where):
    h = bytearray(next(x for p in clip for x in p if 7 in nal_kinds(x)))
    h[8:12] = (int.from_bytes(h[8:12], "big") ^ 0x0F0F0F0F).to_bytes(4, "big")
    h[2:4] = ((int.from_bytes(clip[0][0][2:4], "big") - 1000) & 0xFFFF).to_bytes(2, "big")
    h[1] &= 0x7F
    pictures = [list(p) for p in clip]
    if where == "after-the-last":  # and nothing more: the trial waits, the last picture does not
        pictures.append([bytes(h)])
    else:
        pictures[where].insert(1, bytes(h))

    def send(port, frames):
        replay(pictures, port)
        return time.monotonic()
    passed_over = []
    frames, skipped, sent = decode_replayed(pictures, send=send, passed_over=passed_over)
    handed_or_passed_over([d for d, _ in frames], simple_reference, passed_over[0])
    assert frames[-1][1] - sent < 0.5, frames[-1][1] - sent


# A late packet of the old sender after a restart (it comes after the new sender's third packet)
# never reaches the new sender's pictures: the old sender's frames, then all of the new sender's,
# in order, each handed or counted (the new sender's pictures held for its switch come together,
# and the pictures come three times faster than the camera's pace: latest wins), the last handed.
@pytest.mark.parametrize("late", [-2, -1], ids=["before-last", "last"])
def test_a_late_packet_of_the_old_sender_does_not_reach_the_fresh_input(clip, fresh_reference, late, tmp_path):
    old, new = restarted_behind(clip)
    new[0].insert(3, old[-1][late])
    passed_over = []
    frames, skipped, _ = decode_replayed(old + new, passed_over=passed_over)
    old_frames = ffmpeg_decoded(old, tmp_path, SIMPLE_OPTIONS)
    handed_or_passed_over([d for d, _ in frames], old_frames + fresh_reference, passed_over[0])
    assert skipped == 0


# A restarted camera that sends no parameter sets in band (500 behind) cannot be followed: its
# packets bring no picture, so the time-out ends the reader one time-out after the old sender's
# last picture while the new one still sends (3 s). The old sender's frames in order, the last
# handed, each other one handed or counted (they come three times faster than the camera's pace:
# latest wins).
def test_a_restart_without_parameter_sets_is_counted_by_the_time_out(clip, tmp_path):
    stripped = [[x for x in p if not (set(nal_kinds(x)) & {7, 8})] for p in clip]
    old, new = restarted_behind(clip, new=[p for p in stripped if p])
    port = free_rtp_port()
    reader = VideoStreamSimple(drone_ip="127.0.0.1", timeout=1.0, config=config_for_port(port))
    it = iter(reader)
    digests, outcome = [], {}

    def iterate():
        try:
            for f in it:
                digests.append(hashlib.md5(np.ascontiguousarray(f.image)).hexdigest())
        except Exception as e:  # noqa: BLE001 - looked at below
            outcome["error"], outcome["end"] = e, time.monotonic()
    t = threading.Thread(target=iterate)
    t.start()
    assert wait_until(lambda: listening(port), 10)
    replay(old, port)
    old_end = time.monotonic()
    sender = threading.Thread(target=replay, args=(new, port), kwargs={"picture_gap": 1 / 30})
    sender.start()
    t.join(10)
    sender.join(10)
    reader.close()
    assert not t.is_alive()
    assert isinstance(outcome.get("error"), TimeoutError), outcome
    assert outcome["end"] - old_end < 2.2, outcome["end"] - old_end
    handed_or_passed_over(digests, ffmpeg_decoded(old, tmp_path, SIMPLE_OPTIONS), it.skipped_frames)


# A restarted camera whose first picture lost a packet on the way is followed from its next
# keyframe (30): the old sender's frames, then the new sender's from that keyframe, in order,
# each handed or counted (its pictures before the keyframe counted as lost; those held for the
# switch come together, latest wins), the last handed.
def test_a_restarted_camera_that_lost_a_packet_of_its_first_picture_is_followed(clip, fresh_reference, tmp_path):
    lossy = [list(p) for p in clip]
    del lossy[0][3]
    old, new = restarted_behind(clip, new=lossy)
    passed_over = []
    frames, _, _ = decode_replayed(old + new, passed_over=passed_over)
    old_frames = ffmpeg_decoded(old, tmp_path, SIMPLE_OPTIONS)
    # its pictures before its next keyframe (30) are lost, counted
    handed_or_passed_over([d for d, _ in frames], old_frames + fresh_reference[GOP:], passed_over[0],
                          lost=GOP)


def test_a_port_bound_for_a_moment_alone_is_no_receiver():
    """One of the two ports bound (a probe socket, or a receiver whose second socket is not bound
    yet) is no receiver yet (a replay then would lose its first packets). Both sockets of a
    receiver are one."""
    port = free_rtp_port()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("0.0.0.0", port))
        assert bound(port) and not listening(port)
    with contextlib.ExitStack() as held:
        for p in (port, port + 1):
            held.enter_context(socket.socket(socket.AF_INET, socket.SOCK_DGRAM)).bind(("0.0.0.0", p))
        assert listening(port)


def captured(source, seconds, gop=GOP, pkt_size=300, extra=()):
    """The pictures (lists of RTP packets in order) of what the ffmpeg program encodes from the
    `source` arguments and sends as fast as it can."""
    c = Collector()
    try:
        args = [FFMPEG, "-hide_banner", "-loglevel", "error", *source, "-t", str(seconds), *encode_args(gop), *extra,
                "-sc_threshold", "0", "-f", "rtp", "-payload_type", "98", "-pkt_size", str(pkt_size),
                f"rtp://127.0.0.1:{c.port}"]
        with Process(args) as p:
            assert p.wait(60) == 0
        assert wait_until(lambda: len({stamp(x) for x in c.packets}) >= round(seconds * RATE), 5)
        time.sleep(0.2)
    finally:
        c.close()
    seqs = [int.from_bytes(x[2:4], "big") for x in c.packets]
    assert seqs == [(seqs[0] + n) & 0xFFFF for n in range(len(seqs))], "the capture lost packets"
    pictures = by_picture(c.packets)
    return pictures


@pytest.fixture(scope="module")
def large_keyframes():
    """60 pictures of 1280x720 whose keyframes (noise, some 480 packets of 1200 bytes) are more
    than a receiver's socket holds."""
    noisy_keys = f"testsrc=size=1280x720:rate={RATE},noise=alls=50:allf=t:enable='lt(mod(n,{GOP}),1)'"
    pictures = captured(["-f", "lavfi", "-i", noisy_keys], 2.0, pkt_size=1200, extra=["-qp", "20"])
    assert len(pictures) == 2 * GOP and len(pictures[0]) >= 400, [len(p) for p in pictures[:2]]
    return pictures


# A restarted camera (500 behind) whose first picture, a 1280x720 keyframe of some 480 packets of
# 1200 bytes sent in one burst, is more than the socket holds while nothing reads it: as many
# frames of the old sender as the ffmpeg program makes, then nearly all the new sender's pictures
# (a keyframe burst overflows any receiver's socket, the ffmpeg program's too, so which of its
# packets are lost varies and frames can only be counted; where the overflow took a packet of the
# new sender's first keyframe, that picture and its group are never handed, a picture with a hole:
# its next group comes whole). The same pictures from a first sender:
# as many frames as the ffmpeg program makes with the reader's options. The frames are counted
# with those passed over (a reader on a busy machine decoding these keyframes may fall over the
# lag behind the camera's pace), the last picture's handed.
@pytest.mark.parametrize("restart", [True, False], ids=["restarted", "first-sender"])
def test_a_restarted_camera_whose_first_picture_overflows_the_socket_is_followed(large_keyframes, restart, tmp_path):
    old, new = restarted_behind(large_keyframes) if restart else (large_keyframes, [])
    expected = ffmpeg_decoded(old, tmp_path, SIMPLE_OPTIONS, send=lambda port: replay(old, port, picture_gap=1 / 30))
    assert len(expected) >= 15
    def send(port, frames):
        replay(old + new, port, picture_gap=1 / 30)
        return time.monotonic()
    passed_over = []
    frames, skipped, sent = decode_replayed(old + new, timeout=3.0, send=send, passed_over=passed_over)
    assert len(frames) + passed_over[0] >= len(expected) + (len(new) - GOP if new else 0), \
        (len(frames), passed_over[0], len(expected), skipped)
    assert frames[-1][1] > sent - 0.5, sent - frames[-1][1]  # up to the last picture


# One stray packet carrying a copy of the sequence parameter set (another SSRC, 1000 behind: a
# late packet of an earlier session), then a sender the stray's trial does not count: a new SSRC
# 1000 ahead, or the same sender going on after a gap of 300 numbers. The stream goes on: the
# frames are the ffmpeg program's of the same packets with the same options, as without the stray,
# in order, the last handed, each other picture handed or counted (a new sender's pictures held
# for its switch come together, and the pictures come three times faster than the camera's pace:
# latest wins).
@pytest.mark.parametrize("stray", [True, False], ids=["stray", "no-stray"])
@pytest.mark.parametrize("ahead, same_ssrc", [(1000, False), (300, True)],
                         ids=["new-ssrc-1000-ahead", "same-ssrc-300-gap"])
def test_a_stray_parameter_set_then_a_sender_going_on_loses_no_stream(clip, ahead, same_ssrc, stray, tmp_path):
    h = bytearray(next(x for p in clip for x in p if 7 in nal_kinds(x)))
    h[8:12] = (int.from_bytes(h[8:12], "big") ^ 0x0F0F0F0F).to_bytes(4, "big")
    h[2:4] = ((int.from_bytes(clip[0][0][2:4], "big") - 1000) & 0xFFFF).to_bytes(2, "big")
    h[1] &= 0x7F
    old = [list(p) for p in clip[:45]]
    last = int.from_bytes(old[-1][-1][2:4], "big")
    if same_ssrc:
        new = relabelled(clip, (last + ahead) & 0xFFFF, clip[0][0][8:12], stamp_shift=0)
    else:
        new = relabelled(clip, (last + ahead) & 0xFFFF, (0x77777777).to_bytes(4, "big"))
    pictures = old + ([[bytes(h)]] if stray else []) + new
    passed_over = []
    frames, _, _ = decode_replayed(pictures, passed_over=passed_over)
    expected = ffmpeg_decoded(pictures, tmp_path, SIMPLE_OPTIONS)
    assert len(expected) > 45 + GOP  # the ffmpeg program goes on with the sender
    handed_or_passed_over([d for d, _ in frames], expected, passed_over[0])


def sent_again(pictures, reps, seq, ssrc, stamp0):
    """The pictures sent `reps` times over as one sender's stream: sequence numbers from `seq`,
    its SSRC, timestamps 1/30 s apart from `stamp0`."""
    out, n = [], 0
    for _ in range(reps):
        for packets in pictures:
            moved = []
            for x in packets:
                h = bytearray(x)
                h[2:4] = seq.to_bytes(2, "big")
                h[4:8] = ((stamp0 + n * 3000) & 0xFFFFFFFF).to_bytes(4, "big")
                h[8:12] = ssrc.to_bytes(4, "big")
                moved.append(bytes(h))
                seq = (seq + 1) & 0xFFFF
            out.append(moved)
            n += 1
    return out


@pytest.fixture(scope="module")
def bars_clip():
    """90 pictures of red and blue bars (640x480, a keyframe every 30), as `clip` has them."""
    pictures = captured(source_args(640, 480, RATE, pattern="red_blue"), 3.0)
    assert len(pictures) == 90
    return pictures


TWO_SENDERS = {"A": (0x11111111, 1000), "B": (0x22222222, 777777)}  # SSRC, first timestamp


@pytest.fixture(scope="module")
def clean_two(clip, bars_clip, tmp_path_factory):
    """The frames the ffmpeg program makes of each of the two senders alone (sent twice over)."""
    clean = {}
    for name, pictures in (("A", clip), ("B", bars_clip)):
        ssrc, stamp0 = TWO_SENDERS[name]
        clean[name] = set(ffmpeg_decoded(sent_again(pictures, 2, 20000, ssrc, stamp0), tmp_path_factory.mktemp(name),
                                         SIMPLE_OPTIONS))
    assert len(clean["A"]) > 2 * GOP and len(clean["B"]) > 2 * GOP and not clean["A"] & clean["B"]
    return clean


# Two senders interleaved picture by picture for a long time (testsrc A and bars B, B's numbers
# 500 or 1 behind A's): which one is shown may change at a keyframe, but every frame is one of
# A's or B's clean frames (the ffmpeg program's of each alone) and frames keep coming.
@pytest.mark.parametrize("behind", [500, 1])
def test_two_interleaved_senders_give_no_corrupt_frame(clip, bars_clip, clean_two, behind):
    a = sent_again(clip, 3, 20000, *TWO_SENDERS["A"])
    b = sent_again(bars_clip, 3, (20000 - behind) & 0xFFFF, *TWO_SENDERS["B"])
    mixed = [p for pair in zip(a, b) for p in pair]

    def send(port, frames):
        began = time.monotonic()
        replay(mixed, port, picture_gap=1 / 60)
        return began, time.monotonic()
    frames, skipped, (began, sent) = decode_replayed(mixed, timeout=3.0, send=send)
    shown = "".join("A" if d in clean_two["A"] else "B" if d in clean_two["B"] else "?" for d, _ in frames)
    assert "?" not in shown, shown
    # Frames keep coming up to the senders' end, never a time-out apart (a time-out would end the
    # iteration, which ends it quietly here).
    times = [began] + [t for _, t in frames]
    assert len(frames) >= len(a) // 3 and frames[-1][1] > sent - 1.5, (len(frames), sent - frames[-1][1], shown)
    assert max(later - earlier for earlier, later in zip(times, times[1:])) < 3.0, shown


# A camera switched A -> B -> A back to back, B numbered far from A or just after it: the threaded
# receiver follows B from its keyframe and A again only from A's next keyframe, so every frame is
# one of A's or B's own (none of A's P pictures decoded onto B's), in order, and A's pictures
# before that keyframe are counted as frames lost. (Each new camera's pictures held for its
# switch come together: those the mailbox replaced are counted too.)
@pytest.mark.parametrize("far", [True, False], ids=["far", "near"])
def test_a_camera_switched_back_and_forth_mixes_no_frame(clip, bars_clip, far, tmp_path):
    first_b = 20000 if far else (seq_of(clip[44][-1]) + 1) & 0xFFFF
    b = relabelled(bars_clip[:30], first_b, b"\x22\x22\x22\x22", 0x3000000)
    a_key = next(n for n in range(45, len(clip)) if any(is_key(x) for x in clip[n]))
    own_a = ffmpeg_decoded(clip, tmp_path)
    own_b = ffmpeg_decoded(bars_clip[:30], tmp_path)
    counts = []
    threaded = decode_replayed_threaded([list(p) for p in clip[:45]] + b + [list(p) for p in clip[45:]],
                                        counts=counts, awaited=taken_first(own_a))
    handed_or_passed_over(threaded, own_a[:45] + own_b + own_a[a_key:], counts[0], kept=[0], lost=a_key - 45)


# --- the receiver's own sockets: one sender followed, strays and turns ----------------------------


def seq_of(packet):
    return int.from_bytes(packet[2:4], "big")


def stray_keyframe(clip, kind, at):
    """One keyframe picture (the clip's first, parameter sets first) sent into the stream at
    picture `at`: by another sender numbered ahead of the camera or behind it, or the camera's own
    first keyframe again (its SSRC, numbers some hundreds back); or a burst of eight whole
    pictures from another sender behind."""
    if kind == "own-keyframe-again":
        return list(clip[0])
    if kind == "other-burst":
        ssrc = (0x0BAD0BAD).to_bytes(4, "big")
        return [x for p in relabelled(clip[:8], (seq_of(clip[at][-1]) - 3000) & 0xFFFF, ssrc) for x in p]
    ssrc = (int.from_bytes(clip[0][0][8:12], "big") ^ 0x0F0F0F0F).to_bytes(4, "big")
    now = seq_of(clip[at][-1])
    seq = (now + 1000) & 0xFFFF if kind == "other-ahead" else (now - 1000) & 0xFFFF
    return relabelled([clip[0]], seq, ssrc)[0]


# The camera pauses (a Wi-Fi hiccup) after a whole picture, and one keyframe picture of a stray
# source (or a burst of whole pictures of another sender) comes in the pause: it is held and
# dropped when the camera goes on, so every frame is the camera's, as the ffmpeg program makes
# them of the camera's packets alone.
@pytest.mark.parametrize("kind", ["other-ahead", "other-behind", "own-keyframe-again", "other-burst"])
@pytest.mark.parametrize("seconds", [0.15, 0.25, 0.5, 1.0])
def test_a_stray_keyframe_in_a_pause_changes_no_frame(clip, simple_reference, kind, seconds):
    where = 50
    stray = stray_keyframe(clip, kind, where)

    def send(port, frames):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
            for n, packets in enumerate(clip):
                for packet in packets:
                    tx.sendto(packet, ("127.0.0.1", port))
                if n == where:
                    time.sleep(seconds / 2)
                    for packet in stray:
                        tx.sendto(packet, ("127.0.0.1", port))
                    time.sleep(seconds / 2)
                time.sleep(0.01)
        return time.monotonic()
    passed_over = []
    frames, skipped, sent = decode_replayed(clip, timeout=3.0, send=send, passed_over=passed_over)
    handed_or_passed_over([d for d, _ in frames], simple_reference, passed_over[0])
    assert frames[-1][1] - sent < 0.5


# A third party sends only a parameter-set datagram (no marker) every second picture under
# another SSRC numbered ahead of the camera: none reaches the decoder, every frame comes.
def test_a_third_party_sending_only_parameter_sets_stops_no_frame(clip, simple_reference):
    sps = next(x for p in clip for x in p if 7 in nal_kinds(x))
    ssrc = (0x5EEDF00D).to_bytes(4, "big")
    pictures = [list(p) for p in clip]
    for n in range(1, len(pictures), 2):
        h = bytearray(sps)
        h[1] &= 0x7F
        h[2:4] = ((seq_of(pictures[n][0]) + 2000 + n) & 0xFFFF).to_bytes(2, "big")
        h[8:12] = ssrc
        pictures[n].insert(len(pictures[n]) // 2, bytes(h))
    passed_over = []
    frames, skipped, _ = decode_replayed(pictures, passed_over=passed_over)
    handed_or_passed_over([d for d, _ in frames], simple_reference, passed_over[0])


def continued(pictures, after, ssrc=None, stamp_step=3000):
    """The pictures sent on by the sender of `after` (its last packet): its SSRC (or `ssrc`), its
    next sequence numbers and timestamps."""
    seq = (seq_of(after) + 1) & 0xFFFF
    stamp0 = (stamp(after) + stamp_step) & 0xFFFFFFFF
    out = []
    for n, packets in enumerate(pictures):
        moved = []
        for x in packets:
            h = bytearray(x)
            h[2:4] = seq.to_bytes(2, "big")
            h[4:8] = ((stamp0 + n * stamp_step) & 0xFFFFFFFF).to_bytes(4, "big")
            h[8:12] = ssrc or after[8:12]
            moved.append(bytes(h))
            seq = (seq + 1) & 0xFFFF
        out.append(moved)
    return out


def paced_turns(segments, gap):
    """The segments' pictures one after another, and the gaps that send segment k's pictures
    `gap[k]` seconds apart."""
    pictures, gaps = [], {}
    for k, segment in enumerate(segments):
        for packets in segment:
            gaps[len(pictures)] = gap[k]
            pictures.append(packets)
    return pictures, gaps


def fresh_frames(segment, folder, options=FRESH_OPTIONS):
    folder.mkdir()
    return ffmpeg_decoded(segment, folder, options)


# A camera restarts (new SSRC, numbers behind: a fresh input) and the departed sender comes back
# later, going on with its own numbers and no parameter sets until its next keyframe: the old
# sender's frames, all of the new sender's, then the departed one's from its keyframe on, each as
# the ffmpeg program started afresh makes them; none of the departed sender's packets reaches the
# new sender's pictures. In order, each picture handed or counted (the old and the departed
# sender's pictures come three times faster than the camera's pace, and a sender's pictures held
# for its switch come together: latest wins), the departed sender's pictures before its keyframe
# counted as lost, the first and the last handed.
def test_a_departed_sender_coming_back_without_parameter_sets(clip, fresh_reference, tmp_path):
    old, new = restarted_behind(clip)
    back = continued(clip[45:] + clip, old[-1][-1])
    pictures, gaps = paced_turns([old, new, back], [0.01, 1 / 30, 0.01])
    old_frames = fresh_frames(old, tmp_path / "old", SIMPLE_OPTIONS)
    passed_over = []
    frames, _, _ = decode_replayed(pictures, passed_over=passed_over, send=lambda port, frames: replay_paced(
        pictures, port, gaps, frames=frames, awaited=taken_first(old_frames)))
    expected = old_frames + fresh_reference + fresh_frames(back[15:], tmp_path / "back")
    handed_or_passed_over([d for d, _ in frames], expected, passed_over[0], kept=[0], lost=15)


# Two cameras take turns, each for two seconds from a keyframe with its parameter sets (the
# second one numbered behind the first, then each going on with its own numbers): the frames of
# each turn, as the ffmpeg program makes them of that turn's packets, in order, each handed or
# counted (a turn's pictures held for its switch come together: latest wins), the first and the
# last handed.
def test_two_cameras_taking_turns(clip, bars_clip, tmp_path):
    a_ssrc, b_ssrc = (0x11111111).to_bytes(4, "big"), (0x22222222).to_bytes(4, "big")
    a1 = relabelled(clip[:60], 20000, a_ssrc)
    b1 = relabelled(bars_clip[:60], 10000, b_ssrc)
    a2 = continued(clip[:60], a1[-1][-1])
    b2 = continued(bars_clip[:60], b1[-1][-1])
    pictures, gaps = paced_turns([a1, b1, a2, b2], [1 / 30] * 4)
    turns = [fresh_frames(a1, tmp_path / "a1", SIMPLE_OPTIONS), fresh_frames(b1, tmp_path / "b1"),
             fresh_frames(a2, tmp_path / "a2"), fresh_frames(b2, tmp_path / "b2")]
    passed_over = []
    frames, _, _ = decode_replayed(pictures, timeout=3.0, passed_over=passed_over,
                                   send=lambda port, frames: replay_paced(pictures, port, gaps, frames=frames,
                                                                          awaited=taken_first(turns[0])))
    expected = [d for turn in turns for d in turn]
    handed_or_passed_over([d for d, _ in frames], expected, passed_over[0], kept=[0])


# A restarted camera (numbers behind) whose packets come out of order: they are put back in order,
# so its frames are those the ffmpeg program makes of the new sender's packets as they came, in
# order, the last handed, each other picture handed or counted (the new sender's pictures held for
# its switch come together, and the pictures come three times faster than the camera's pace:
# latest wins).
@pytest.mark.parametrize("where, places", [(0, 3), (10, 5), (31, 20)])
def test_a_restarted_camera_with_packets_out_of_order(clip, where, places, tmp_path):
    old, new = restarted_behind(clip)
    moved = packet_late(new, where, places)
    passed_over = []
    frames, _, _ = decode_replayed(old + moved, passed_over=passed_over)
    old_frames = fresh_frames(old, tmp_path / "old", SIMPLE_OPTIONS)
    expected = old_frames + fresh_frames(moved, tmp_path / "new")
    assert len(expected) >= len(clip) - 1
    handed_or_passed_over([d for d, _ in frames], expected, passed_over[0])


# A stray keyframe from another source comes first, before the camera starts: it is followed (the
# first whole keyframe) and handed, until the stray has been silent 0.2 s and the camera has sent
# that long from its keyframe; then the camera, wherever it is numbered: every picture of it, in
# order, each handed or counted (those held for the switch come together: latest wins), the last
# handed.
@pytest.mark.parametrize("stray_seq", [-1000, -3000, 3000], ids=["camera-ahead", "camera-far-ahead", "camera-behind"])
def test_a_stray_keyframe_before_the_camera_starts(clip, fresh_reference, stray_seq, tmp_path):
    stray = relabelled([clip[0]], (seq_of(clip[0][0]) + stray_seq) & 0xFFFF, (0x0F0F0F0F).to_bytes(4, "big"))
    pictures, gaps = paced_turns([stray, clip], [0.05, 1 / 30])
    passed_over = []
    frames, _, _ = decode_replayed(pictures, timeout=3.0, passed_over=passed_over,
                                   send=lambda port, frames: replay_paced(pictures, port, gaps, frames=frames,
                                                                          awaited=taken_first(fresh_reference)))
    # the stray's keyframe (a picture of the clip's first) first, then every picture of the camera
    handed_or_passed_over([d for d, _ in frames], fresh_reference[:1] + fresh_reference, passed_over[0], kept=[0])


HUGE_KEYS = "testsrc=size=1920x1080:rate=30,noise=alls=60:allf=t:enable='lt(mod(n,10),1)'"


@pytest.fixture(scope="module")
def huge_keyframes():
    """60 pictures of 1920x1080 whose keyframes (noise at a fine quantizer) are over 2 MiB each,
    and the source's pictures as BGR."""
    pictures = captured(["-f", "lavfi", "-i", HUGE_KEYS], 2.0, gop=10, pkt_size=1400, extra=["-qp", "8"])
    assert sum(map(len, pictures[0])) > 2 << 20, sum(map(len, pictures[0]))
    raw = subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", HUGE_KEYS,
                          "-frames:v", str(len(pictures)), "-pix_fmt", "bgr24", "-f", "rawvideo", "pipe:1"],
                         capture_output=True, check=True, timeout=60).stdout
    return pictures, np.frombuffer(raw, np.uint8).reshape(-1, 1080, 1920, 3)


# Keyframes over 2 MiB, each sent in one burst, 150 ms between pictures: a reader that keeps up
# loses none of their packets; the frames after each keyframe are the source's pictures (up to the
# encoding's error; a packet lost from a keyframe spoils them to its group's end).
# (The ffmpeg program is no reference here: its own socket overflows under such bursts.)
def test_keyframes_over_two_mebibytes_come_whole_to_a_reader_that_keeps_up(huge_keyframes):
    pictures, source = huge_keyframes
    port = free_rtp_port()
    it = iter(VideoStreamSimple(drone_ip="127.0.0.1", timeout=3.0, config=config_for_port(port)))
    images, errors = [], []

    def iterate():
        try:
            for f in it:
                images.append(np.array(f.image))
        except TimeoutError:
            pass
        except Exception as e:  # noqa: BLE001
            errors.append(e)
    t = threading.Thread(target=iterate)
    t.start()
    assert wait_until(lambda: errors or listening(port), 10) and not errors, errors
    replay_paced(pictures, port, {}, picture_gap=0.15)
    t.join(30)
    assert not t.is_alive() and not errors, errors
    assert len(images) >= 20 and it.skipped_packets == 0, (len(images), it.skipped_packets)
    # Each frame is a source picture, in order: matched from the last (the stream's end hands the
    # last picture) back, a picture passed over (a reader slowed by a busy machine) skipped by at
    # most a few places. Keyframes (noise) count in the matching, not in the errors.
    def error(x, j):
        return float(np.abs(x.astype(np.int16) - source[j]).mean())
    errors, j = [], len(source)
    for x in reversed(images):
        j = min(range(j - 1, max(j - 5, 0) - 1, -1), key=lambda i: error(x, i))
        if j % 10:
            errors.append(error(x, j))
    assert len(errors) >= 18 and max(errors) < 2, errors


def test_a_reader_that_falls_behind_gets_the_newest_and_counts_what_it_missed():
    """The reader stops after its first frame while the sender sends some 45 MB as fast as it can:
    the receiver goes on decoding without it, the pictures it missed are counted in skipped_frames
    (and the packets the socket could not hold while the receiver decoded, as many as the
    machine's pace makes them, in skipped_packets), and the reader goes on with the newest."""
    port = free_rtp_port()
    it = iter(VideoStreamSimple(drone_ip="127.0.0.1", timeout=3.0, config=config_for_port(port)))
    frames, errors, ended = [], [], []
    first, resume = threading.Event(), threading.Event()

    def iterate():
        try:
            for _ in it:
                frames.append(time.monotonic())
                if len(frames) == 1:
                    first.set()
                    resume.wait(60)
        except TimeoutError:
            ended.append(True)
        except Exception as e:  # noqa: BLE001
            errors.append(e)
    t = threading.Thread(target=iterate)
    t.start()
    try:
        assert wait_until(lambda: errors or listening(port), 10) and not errors, errors
        noise = ["-f", "lavfi", "-i", "testsrc2=size=640x480:rate=30,noise=alls=60:allf=t", "-t", "3"]
        with Process([FFMPEG, "-hide_banner", "-loglevel", "error"] + noise + encode_args(10)
                     + ["-qp", "8", "-f", "rtp", "-payload_type", "98", f"rtp://127.0.0.1:{port}"]) as p:
            assert first.wait(30)
            assert p.wait(60) == 0
    finally:
        resumed = time.monotonic()
        resume.set()
        t.join(60)
    assert not t.is_alive() and not errors and ended, errors
    assert it.skipped_frames > 0, (it.skipped_frames, it.skipped_packets)
    assert sum(f > resumed for f in frames) > 0, frames


STOPPED_READER = r"""
import json, sys, threading, time
sys.path.insert(0, sys.argv[2])
from tarvik.video import VideoStreamSimple
from video_support import config_for_port
port = int(sys.argv[1])
it = iter(VideoStreamSimple(drone_ip="127.0.0.1", timeout=3.0, config=config_for_port(port)))
frames = 0
try:
    for _ in it:
        frames += 1
        if frames == 1:
            print("FIRST", flush=True)
except TimeoutError:
    pass
print("END " + json.dumps([frames, it.skipped_packets]), flush=True)
"""


def test_datagrams_the_kernel_dropped_while_the_relay_could_not_read_count_as_skipped(tmp_path):
    """The reading process is stopped while the sender sends some 45 MB: the socket's buffer
    overflows before the relay reads a packet, and those the kernel dropped are counted once the
    stream goes on."""
    import os
    import signal
    import sys
    from child_python import HERE
    from video_support import send_rtp
    port = free_rtp_port()
    script = tmp_path / "reader.py"
    script.write_text(STOPPED_READER)
    reader = subprocess.Popen([sys.executable, str(script), str(port), HERE], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        assert wait_until(lambda: listening(port) or reader.poll() is not None, 10) and reader.poll() is None
        with send_rtp(port, seconds=3.0, gop=10) as p:
            line = reader.stdout.readline().strip()
            assert line == "FIRST", (line, reader.stderr.read()[-3000:] if reader.poll() is not None else "")
            reader.send_signal(signal.SIGSTOP)
            p.wait(30)
        noise = ["-f", "lavfi", "-i", "testsrc2=size=640x480:rate=30,noise=alls=60:allf=t", "-t", "3"]
        try:
            with Process([FFMPEG, "-hide_banner", "-loglevel", "error"] + noise + encode_args(10)
                         + ["-qp", "8", "-f", "rtp", "-payload_type", "98", f"rtp://127.0.0.1:{port}"]) as p:
                assert p.wait(60) == 0
        finally:
            reader.send_signal(signal.SIGCONT)
        # The stream goes on: the next datagram the socket takes tells the count.
        with send_rtp(port, seconds=1.0, gop=10) as p:
            p.wait(30)
        out, err = reader.communicate(timeout=60)
    finally:
        if reader.poll() is None:
            os.kill(reader.pid, signal.SIGKILL)
            reader.wait()
    assert reader.returncode == 0, err[-3000:]
    end = [line for line in out.splitlines() if line.startswith("END ")]
    frames, skipped = json.loads(end[0][4:])
    assert frames >= 1 and skipped > 1000, (frames, skipped)
