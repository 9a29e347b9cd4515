"""Receivers on hard links: pictures of many packets (HD, noisy scenes), a lossy link, packets of
another payload type after the camera stops, a stray camera numbered far ahead. Real H.264 from
the ffmpeg program, captured once and replayed on loopback at the camera's pace."""
import hashlib
import random
import socket
import threading
import time

import numpy as np
import pytest

from tarvik.video import StreamState, VideoStream, VideoStreamSimple
from test_video_pauses import (captured, clip, decode_replayed, ffmpeg_decoded_whole, is_key,  # noqa: F401
                               relabelled, replay, replay_paced, seq_of)
from video_support import (config_for_port, free_rtp_port, needs_h264, rtp_receiver_bound as listening, source_args,
                           wait_until)

pytestmark = [needs_h264, pytest.mark.timeout(180)]

RATE = 30


def digest(image):
    return hashlib.md5(np.ascontiguousarray(image)).hexdigest()


def camera_pace(pictures, awaited):
    """Sends the pictures at the camera's pace, nothing after a picture of `awaited` (its number
    to its frame's digest) until its frame came (a reader that keeps up however busy the machine
    is): `send(port, frames)`."""
    if not awaited:
        return lambda port, frames: replay(pictures, port, picture_gap=1 / RATE)
    return lambda port, frames: replay_paced(pictures, port, {}, picture_gap=1 / RATE, frames=frames, awaited=awaited)


def threaded_frames(pictures, timeout=3.0, send=None, awaited=None):
    """What a VideoStream hands a callback that keeps pace while the pictures come at the camera's
    pace (each of `awaited` awaited, as `camera_pace`; or as `send(port)` sends them):
    [(digest, time)], its skipped frames, state and error."""
    port = free_rtp_port()
    stream = VideoStream(drone_ip="127.0.0.1", timeout=timeout, config=config_for_port(port))
    frames = []
    stream.add_callback(lambda f: frames.append((digest(f.image), time.monotonic())))
    stream.start()
    try:
        assert wait_until(lambda: listening(port), 10)
        sent = send(port) if send else camera_pace(pictures, awaited)(port, frames)
        stream.wait()
        return frames, stream.skipped_frames, stream.state, stream.last_error, sent
    finally:
        stream.stop()


def simple_frames(pictures, timeout=3.0, send=None, awaited=None):
    passed_over = []

    def sending(port, frames):
        return send(port) if send else camera_pace(pictures, awaited)(port, frames)
    frames, _, sent = decode_replayed(pictures, timeout=timeout, send=sending, passed_over=passed_over)
    return frames, passed_over[0], sent


def in_order_from_first(digests, expected, passed_over):
    """The frames are pictures of `expected` in order, from the first handed to the last picture,
    each of them handed or counted as passed over (the reader's pace decides which): the index of
    the first."""
    at = [expected.index(d) if d in expected else None for d in digests]
    assert None not in at, at
    assert at == sorted(set(at)), at
    assert at[-1] == len(expected) - 1, (at[-1], len(expected))
    assert len(at) + passed_over >= len(expected) - at[0], (len(at), passed_over, at[0])
    return at[0]


@pytest.fixture(scope="module")
def hd_camera():
    """Three seconds of a 1920x1080 camera at 30 pictures a second and 12 Mbit/s (a keyframe every
    second), packets of 1200 bytes: its keyframes are more than 64 packets."""
    pictures = captured(["-f", "lavfi", "-i", f"testsrc2=size=1920x1080:rate={RATE}"], 3.0, gop=RATE, pkt_size=1200,
                        extra=["-b:v", "12M", "-maxrate", "12M", "-bufsize", "4M"])
    assert len(pictures) == 3 * RATE and min(len(pictures[n]) for n in (0, RATE, 2 * RATE)) > 64
    return pictures


@pytest.fixture(scope="module")
def noisy_camera():
    """Two seconds of a noisy 640x480 scene (a keyframe every half second): every picture is more
    than 64 packets of 1200 bytes."""
    pictures = captured(["-f", "lavfi", "-i", f"testsrc=size=640x480:rate={RATE},noise=alls=60:allf=t"], 2.0,
                        gop=RATE // 2, pkt_size=1200, extra=["-qp", "12"])
    assert len(pictures) == 2 * RATE and min(len(p) for p in pictures) > 64, [len(p) for p in pictures]
    return pictures


# Pictures of more than 64 packets (an HD camera's keyframes; a noisy scene's every picture): both
# receivers hand every picture the ffmpeg program decodes from the same packets, in order, to a
# reader that keeps pace (one a busy machine holds back has some passed over, counted), from the
# first picture (each keeps the pictures its probe read).
@pytest.mark.parametrize("camera", ["hd_camera", "noisy_camera"])
def test_pictures_of_many_packets_are_all_handed(camera, request):
    pictures = request.getfixturevalue(camera)
    expected = ffmpeg_decoded_whole(pictures)
    assert len(expected) == len(pictures)
    frames, passed_over, state, error, _ = threaded_frames(pictures)
    assert state == StreamState.STOPPED and error is None, error
    in_order_from_first([d for d, _ in frames], expected, passed_over)
    # each picture handed or, replaced in the mailbox before the reader came, counted
    assert len(frames) + passed_over == len(expected), (len(frames), passed_over)
    frames, passed_over, _ = simple_frames(pictures)
    in_order_from_first([d for d, _ in frames], expected, passed_over)
    assert len(frames) + passed_over == len(expected), (len(frames), passed_over)


def lossy(pictures, seed, share=0.02):
    """The pictures with `share` of their packets lost (a fixed draw)."""
    rng = random.Random(seed)
    return [[x for x in p if rng.random() >= share] for p in pictures]


def decodable(pictures, lost):
    """The numbers of the pictures a receiver that hands whole pictures only can decode: whole,
    from a whole keyframe on, until a picture lost a packet."""
    out, broken = [], True
    for n, (p, q) in enumerate(zip(pictures, lost)):
        if len(p) != len(q):
            broken = True
        elif not broken or any(is_key(x) for x in p):
            broken = False
            out.append(n)
    return out


@pytest.fixture(scope="module")
def link_camera():
    """Six seconds of a 640x480 camera at 3 Mbit/s (a keyframe every second), every packet."""
    pictures = captured(["-f", "lavfi", "-i", f"testsrc2=size=640x480:rate={RATE}"], 6.0, gop=RATE, pkt_size=1200,
                        extra=["-b:v", "3M", "-maxrate", "3M", "-bufsize", "1M"])
    assert len(pictures) == 6 * RATE
    return pictures


@pytest.fixture(scope="module")
def lossy_link(link_camera):
    """Six seconds of a 640x480 camera at 3 Mbit/s (a keyframe every second) with 2 % of its
    packets lost (a picture may have none left), the frames the ffmpeg program makes of the whole
    stream and the pictures a receiver of whole pictures can decode (never 3 s apart: the draw is
    fixed)."""
    pictures = link_camera
    expected = ffmpeg_decoded_whole(pictures)
    for seed in range(1, 50):
        lost = lossy(pictures, seed)
        ok = decodable(pictures, lost)
        if len(ok) >= 20 and ok[0] <= RATE and max(b - a for a, b in zip(ok, ok[1:])) < 2 * RATE:
            return lost, expected, ok
    pytest.fail("no draw of losses to test with")


# 2 % of the packets lost, a time-out of 3 s: the threaded receiver opens on the first whole
# keyframe and hands whole pictures only (each one of the ffmpeg program's frames of the lossless
# stream), about as many as the iterating reader; neither ends in an error.
def test_a_lossy_link_opens_and_streams_whole_pictures(lossy_link):
    pictures, expected, ok = lossy_link
    # The time each picture was sent: the first frame is due soon after the first decodable one,
    # however long the receiver took to open or the sender to keep its pace.
    frames, _, state, error, (ended, _) = threaded_frames(
        pictures, send=lambda port: replay_paced(pictures, port, {}, picture_gap=1 / RATE))
    assert state == StreamState.STOPPED and error is None, error
    digests = [d for d, _ in frames]
    # Each frame as the number of the picture it is (None: no picture of the camera), beside the
    # numbers a receiver of whole pictures can decode.
    assert set(digests) <= {expected[n] for n in ok}, \
        ("a damaged frame", [expected.index(d) if d in expected else None for d in digests], ok)
    assert frames and frames[0][1] - ended[ok[0]] < 1.5, (frames[0][1] - ended[ok[0]], ok[0])
    simple, _, _ = simple_frames(pictures)
    assert set(d for d, _ in simple) <= set(expected)
    assert len(digests) >= 0.8 * min(len(simple), len(ok)), (len(digests), len(simple), len(ok))


def bursty(pictures, seed, runs=0.004, length=6):
    """The pictures with runs of `length` packets in a row lost, a run starting at `runs` of the
    packets (a fixed draw)."""
    rng = random.Random(seed)
    out, left = [], 0
    for p in pictures:
        kept = []
        for x in p:
            if left == 0 and rng.random() < runs:
                left = length
            if left:
                left -= 1
            else:
                kept.append(x)
        out.append(kept)
    return out


def one_lost(pictures, picture):
    """The pictures with one packet (the middle one) of picture number `picture` lost."""
    out = [list(p) for p in pictures]
    del out[picture][len(out[picture]) // 2]
    return out


# Losses at 2 % and 5 % of the packets, in bursts, and one packet of the first keyframe, of a
# picture after it and of the second keyframe: each receiver opens on the first whole keyframe and
# hands exactly the pictures it can decode whole (each one of the ffmpeg program's frames of the
# lossless stream, decoded from a whole keyframe on with none of the pictures since losing a
# packet): none decoded with a hole, or against a picture that had one, and none of the others
# held back (to a reader that keeps up: each picture it can decode sent on once its frame came).
LOSSES = {"2%": lambda p: lossy(p, 7), "5%": lambda p: lossy(p, 11, 0.05), "burst": lambda p: bursty(p, 3),
          "one-in-0": lambda p: one_lost(p, 0), "one-in-5": lambda p: one_lost(p, 5),
          "one-in-30": lambda p: one_lost(p, 30)}


@pytest.mark.parametrize("loss", LOSSES)
def test_under_loss_both_receivers_hand_every_whole_picture_and_no_other(link_camera, lossy_link, loss):
    _, expected, _ = lossy_link
    pictures = link_camera
    lost = LOSSES[loss](pictures)
    ok = decodable(pictures, lost)
    assert ok, "a draw with no picture to decode tests nothing"
    awaited = {n: expected[n] for n in ok}
    frames, _, state, error, _ = threaded_frames(lost, awaited=awaited)
    assert error is None, error
    assert [d for d, _ in frames] == [expected[n] for n in ok], \
        ("threaded", [expected.index(d) if d in expected else None for d, _ in frames], ok)
    simple, _, _ = simple_frames(lost, awaited=awaited)
    assert [d for d, _ in simple] == [expected[n] for n in ok], \
        ("iterating", [expected.index(d) if d in expected else None for d, _ in simple], ok)


def forged(pictures, kind, every=12):
    """The pictures with a forged packet in every `every`th one, sent after half of its packets: the
    camera's SSRC and timestamp, the marker set, numbered as the camera's next packet (which then
    comes too). `kind`: "junk" (an FU-A end fragment of random bytes), "cut" (the camera's next
    packet cut short, its FU-A end bit set). How many were forged."""
    rng = random.Random(5)
    out, count = [], 0
    for n, p in enumerate(pictures):
        p = list(p)
        if n % every == every // 2 and len(p) >= 4:
            at = len(p) // 2
            real = p[at]
            head = bytes([real[0], real[1] | 0x80]) + real[2:12]
            if kind == "junk":
                payload = bytes([0x7C, 0x41]) + rng.randbytes(len(real) // 3)
            else:
                payload = bytearray(real[12:12 + len(real[12:]) // 2])
                if payload[0] & 0x1F == 28:
                    payload[1] = (payload[1] | 0x40) & 0x7F
                payload = bytes(payload)
            p.insert(at, head + payload)
            count += 1
        out.append(p)
    return out, count


# Forged packets with the camera's SSRC and timestamp and the marker set, numbered just ahead (the
# camera's own packet of that number comes after): no receiver hands a damaged frame (each one of
# the ffmpeg program's frames of the lossless stream), and the pictures they spoiled are counted.
@pytest.mark.parametrize("kind", ["junk", "cut"])
def test_forged_marker_packets_give_no_damaged_frame(link_camera, lossy_link, kind):
    _, expected, _ = lossy_link
    sent, count = forged(link_camera, kind)
    assert count >= 10
    frames, skipped, state, error, _ = threaded_frames(sent)
    assert state == StreamState.STOPPED and error is None, error
    numbers = [expected.index(d) if d in expected else None for d, _ in frames]
    assert None not in numbers, ("threaded", numbers)
    assert skipped >= count, (skipped, count)
    simple, passed_over, _ = simple_frames(sent)
    numbers = [expected.index(d) if d in expected else None for d, _ in simple]
    assert None not in numbers, ("iterating", numbers)
    assert passed_over >= count, (passed_over, count)


# At 2 % random loss the iterating reader hands no damaged frame, whatever the draw: every frame is
# one of the ffmpeg program's frames of the lossless stream (before, a picture whose marker packet
# was lost left a keyframe after it slightly off, and the frames drained at the end were decoded
# against lost pictures).
@pytest.mark.parametrize("seed", range(20, 29))
def test_at_two_percent_loss_the_iterating_reader_hands_no_damaged_frame(link_camera, lossy_link, seed):
    _, expected, _ = lossy_link
    lost = lossy(link_camera, seed)
    simple, _, _ = simple_frames(lost)
    numbers = [expected.index(d) if d in expected else None for d, _ in simple]
    assert None not in numbers, ("a damaged frame", numbers)
    assert numbers == sorted(set(numbers)), numbers


# 15 forged datagrams, each with the camera's SSRC and timestamp and the marker set, numbered just
# ahead of the camera's own packet, over 150 pictures: neither receiver hands a damaged frame or
# more frames than pictures, and the spoiled pictures are counted.
@pytest.mark.parametrize("threaded", [True, False], ids=["threaded", "iterating"])
def test_fifteen_forged_marker_packets_spoil_no_frame_and_add_none(link_camera, lossy_link, threaded):
    _, expected, _ = lossy_link
    sent, count = forged(link_camera[:150], "junk", every=10)
    assert count == 15
    if threaded:
        frames, skipped, state, error, _ = threaded_frames(sent)
        assert state == StreamState.STOPPED and error is None, error
    else:
        frames, skipped, _ = simple_frames(sent)
    numbers = [expected.index(d) if d in expected else None for d, _ in frames]
    assert None not in numbers, ("a damaged frame", numbers)
    assert len(frames) <= 150 and numbers == sorted(set(numbers)), numbers
    assert skipped >= count, (skipped, count)


def every_picture(pictures, threaded, pause=None):
    """[(digest, whole)] of each frame a receiver with whole_only=False makes of the pictures sent
    at the camera's pace to a reader that keeps up (`pause`: as `replay`'s)."""
    port = free_rtp_port()
    frames = []
    if threaded:
        stream = VideoStream(drone_ip="127.0.0.1", timeout=3.0, config=config_for_port(port), whole_only=False)
        stream.add_callback(lambda f: frames.append((digest(f.image), f.whole)))
        stream.start()
        try:
            assert wait_until(lambda: listening(port), 10)
            replay(pictures, port, pause, picture_gap=1 / RATE)
            stream.wait()
        finally:
            stream.stop()
        return frames
    errors = []
    it = iter(VideoStreamSimple(drone_ip="127.0.0.1", timeout=3.0, config=config_for_port(port), whole_only=False))

    def iterate():
        try:
            for f in it:
                frames.append((digest(f.image), f.whole))
        except TimeoutError:
            pass
        except Exception as e:  # noqa: BLE001
            errors.append(e)
    t = threading.Thread(target=iterate)
    t.start()
    assert wait_until(lambda: errors or listening(port), 10) and not errors, errors
    replay(pictures, port, pause, picture_gap=1 / RATE)
    t.join(30)
    assert not t.is_alive() and not errors, errors
    return frames


# whole_only=False at 2 % loss: the receivers hand the pictures the decoder makes, damaged ones too,
# each marked: every frame marked whole is one of the ffmpeg program's frames of the lossless
# stream, and at least 95 % of the pictures come (whole pictures only: far fewer), from the first,
# none twice (a picture that lost a packet is one unit: its rest made a frame of its own before).
@pytest.mark.parametrize("threaded", [True, False], ids=["threaded", "iterating"])
def test_every_picture_comes_marked_when_asked(link_camera, lossy_link, threaded):
    _, expected, _ = lossy_link
    lost = lossy(link_camera, 7)
    frames = every_picture(lost, threaded)
    numbers = [(expected.index(d) if d in expected else None, whole) for d, whole in frames]
    assert all(n is not None for n, whole in numbers if whole), ("a damaged frame marked whole", numbers)
    assert any(not whole for _, whole in numbers), numbers
    due = len(link_camera)
    assert 0.95 * due <= len(frames) <= due, (len(frames), due)


# A stream whose packets came but never made a whole picture (every keyframe lost a packet) says
# so when its time-out ends it; a time-out with no packet at all stays the plain end.
def test_packets_without_a_whole_picture_say_why(clip):
    headless = [[x for x in p if not is_key(x)] or p[:0] for p in clip]
    headless = [p for p in headless if p]
    frames, _, state, error, _ = threaded_frames(headless, timeout=1.0)
    assert not frames and state == StreamState.ERROR and "No whole picture" in (error or ""), (state, error)
    frames, _, state, error, _ = threaded_frames([], timeout=0.5, send=lambda port: None)
    assert not frames and state == StreamState.STOPPED and error is None


def flood_after(pictures, port, seconds=1.5, payload_type=99):
    """Sends the pictures at the camera's pace, then packets of another payload type every 5 ms
    for `seconds` from the same socket: the time the last picture was sent."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
        for p in pictures:
            for x in p:
                tx.sendto(x, ("127.0.0.1", port))
            time.sleep(1 / RATE)
        sent = time.monotonic()
        seq = 0
        while time.monotonic() - sent < seconds:
            head = bytes([0x80, payload_type]) + seq.to_bytes(2, "big") + b"\0\0\0\0" + b"\x0f\x0f\x0f\x0f"
            tx.sendto(head + b"\x01\x02\x03", ("127.0.0.1", port))
            seq = (seq + 1) & 0xFFFF
            time.sleep(0.005)
    return sent


# A picture lost whole (the decoder patches the gap without a flag), then the camera pauses after
# a later picture before the next keyframe (the idle cut hands that one over at once, and the
# demuxer hands the picture after the pause without a time): every picture decoded from the loss
# up to the next keyframe, the one after the pause included, comes marked damaged, in both
# receivers; pictures from that keyframe on come whole.
@pytest.mark.parametrize("threaded", [True, False], ids=["threaded", "iterating"])
@pytest.mark.parametrize("paused_after", [4, 6])
def test_a_pause_after_a_lost_picture_marks_no_damaged_picture_whole(link_camera, lossy_link, threaded,
                                                                    paused_after):
    _, expected, _ = lossy_link
    pictures = [list(p) for p in link_camera]
    pictures[RATE + 3] = []
    at = RATE + paused_after
    frames = every_picture(pictures, threaded, pause=(at, len(pictures[at]) - 1, 0.4))
    numbers = [(expected.index(d) if d in expected else None, whole) for d, whole in frames]
    assert all(n is not None for n, whole in numbers if whole), ("a damaged frame marked whole", numbers)
    assert not any(RATE + 3 < n < 2 * RATE for n, whole in numbers if n is not None), numbers
    damaged = [whole for n, whole in numbers if n is None]
    assert len(damaged) >= RATE // 2 and not any(damaged), numbers
    assert any(whole for n, whole in numbers if n is not None and n >= 2 * RATE), numbers


# Packets of another payload type keep coming after the camera stops: the last picture is handed
# as soon as it is whole, within 0.5 s, by both receivers (never one time-out late).
@pytest.mark.parametrize("receiver", ["threaded", "iterating"])
def test_the_last_picture_comes_at_once_under_a_flood_of_another_payload_type(clip, receiver):
    pictures = clip[:40]
    last = ffmpeg_decoded_whole(pictures)[-1]
    if receiver == "threaded":
        frames, *_, sent = threaded_frames(pictures, send=lambda port: flood_after(pictures, port))
    else:
        frames, _, sent = simple_frames(pictures, send=lambda port: flood_after(pictures, port))
    came = [t for d, t in frames if d == last]
    assert came and came[0] - sent < 0.5, (came and came[0] - sent)


@pytest.fixture(scope="module")
def small_stray():
    """Three pictures of a 320x240 camera (a keyframe first; parameter sets of another picture
    size than `clip`'s), packets of 1200 bytes."""
    pictures = captured(source_args(320, 240, RATE, pattern="red_blue"), 0.2, pkt_size=1200)
    assert any(is_key(x) for x in pictures[0])
    return pictures[:3]


# A stray camera's three pictures (another SSRC and picture size, numbered 3000 or more ahead of the
# first camera's) after the first camera stopped: the threaded receiver follows it from its
# keyframe, and its frames are the stray's own, as the ffmpeg program decodes them, never the
# stray's pictures decoded with the first camera's parameter sets (the demuxer drops the packet
# after such a jump: the stray's parameter sets).
@pytest.mark.parametrize("ahead", [3000, 20000])
def test_a_stray_camera_numbered_far_ahead_gives_its_own_frames(clip, small_stray, ahead):
    first = [list(p) for p in clip[:45]]
    stray = relabelled(small_stray, (seq_of(first[-1][-1]) + ahead) & 0xFFFF, b"\x5a\x5a\x5a\x5a")
    own_first = ffmpeg_decoded_whole(first)
    own_stray = ffmpeg_decoded_whole(small_stray)

    def send(port):
        replay(first, port, picture_gap=1 / RATE)
        time.sleep(0.4)
        replay(stray, port, picture_gap=1 / RATE)
    frames, passed_over, state, error, _ = threaded_frames(first + stray, send=send)
    digests = [d for d, _ in frames]
    assert error is None
    assert digests[-3:] == own_stray, [d in own_first for d in digests[-3:]]
    in_order_from_first(digests[:-3], own_first, passed_over)
