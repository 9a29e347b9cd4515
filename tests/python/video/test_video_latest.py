"""Live video is latest-wins: an application that handles fewer frames than the camera sends gets
the newest picture, never a backlog, and no picture of one sender is drawn onto another's. Real
H.264 from the ffmpeg program, captured once and replayed on loopback at the camera's pace."""
import hashlib
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from tarvik.video import VideoStream, VideoStreamSimple
from child_python import HERE
from test_video_pauses import (bars_clip, captured, clip, continued, decode_replayed,  # noqa: F401
                               ffmpeg_decoded_whole, fresh_reference, handed_or_passed_over, is_key, nal_kinds,
                               paced_turns, relabelled, replay, replay_paced, seq_of, stamp)
from video_support import (config_for_port, free_rtp_port, needs_h264, rtp_receiver_bound as listening, send_rtp,
                           wait_until)

pytestmark = [needs_h264, pytest.mark.timeout(120)]

RATE = 30
SLOW = 0.1  # seconds the application spends on each frame: 10 frames a second


def digest(image):
    return hashlib.md5(np.ascontiguousarray(image)).hexdigest()


@pytest.fixture(scope="module")
def camera():
    """Three seconds of a 640x480 camera at 30 pictures a second and 3 Mbit/s (a keyframe every
    second), and the digest of each picture's frame as the ffmpeg program decodes them all
    (read from a pipe at its own pace: none lost)."""
    pictures = captured(["-f", "lavfi", "-i", f"testsrc2=size=640x480:rate={RATE}"], 3.0, gop=RATE, pkt_size=1200,
                        extra=["-b:v", "3M", "-maxrate", "3M", "-bufsize", "1M"])
    assert len(pictures) == 3 * RATE
    digests = ffmpeg_decoded_whole(pictures)
    assert len(digests) == len(pictures) and len(set(digests)) == len(digests)
    return pictures, {d: n for n, d in enumerate(digests)}


def rest(work, n):
    """Spends `work(n)` seconds on the n-th frame; a `work` with an `asked` list is told when the
    application asks for the next frame (the time its work on this one ended)."""
    time.sleep(work(n))
    if hasattr(work, "asked"):
        work.asked.append(time.monotonic())


def slow_simple(port, frames, counts, work=lambda n: SLOW):
    it = iter(VideoStreamSimple(drone_ip="127.0.0.1", timeout=2.0, config=config_for_port(port)))
    try:
        for f in it:
            frames.append((digest(f.image), time.monotonic()))
            rest(work, len(frames))
    except TimeoutError:
        pass
    counts.append((it.skipped_frames, it.skipped_packets))


def slow_threaded(port, frames, counts, work=lambda n: SLOW):
    stream = VideoStream(drone_ip="127.0.0.1", timeout=2.0, config=config_for_port(port))

    def slow_callback(frame):
        frames.append((digest(frame.image), time.monotonic()))
        rest(work, len(frames))
    stream.add_callback(slow_callback)
    stream.start(blocking=True)
    counts.append((stream.skipped_frames, stream.skipped_packets))


def read_while_replayed(reader, pictures, work=lambda n: SLOW, gaps=None, pause=None, awaited=None):
    """The frames (digest, time) `reader` hands an application that spends `work(n)` seconds on its
    n-th frame while the pictures are replayed at the camera's pace (with `gaps` after some, as
    `replay_paced`, nothing sent after a picture of `awaited` until its frame came; or with a
    `pause` inside one, as `replay`), its (skipped_frames, skipped_packets), and the time each
    picture's last packet was sent (None with a pause)."""
    port = free_rtp_port()
    frames, counts = [], []
    t = threading.Thread(target=reader, args=(port, frames, counts, work))
    t.start()
    try:
        assert wait_until(lambda: listening(port) or not t.is_alive(), 10) and t.is_alive()
        if pause:
            replay(pictures, port, pause, picture_gap=1 / RATE, frames=frames, awaited=awaited)
            ended = None
        else:
            ended, _ = replay_paced(pictures, port, gaps or {}, picture_gap=1 / RATE, frames=frames, awaited=awaited)
    finally:
        t.join(30)
    assert not t.is_alive() and counts
    return frames, counts[0], ended


def in_step(index, numbers, behind=0):
    """`awaited` for `read_while_replayed`: after each picture n of `numbers` nothing more is sent
    until the frame of picture n - `behind` came, so that the reader takes each of those frames
    before a newer picture is decoded however busy the machine is (latest wins replaces no picture
    of a reader that keeps up)."""
    digest = {n: d for d, n in index.items()}
    return {n: digest[n - behind] for n in numbers}


# A camera at 30 pictures a second read by an application that takes 0.1 s per frame (the
# iterating reader read slowly; the threaded receiver with a slow callback): every frame it gets
# is one of the camera's pictures whole, at most some two frame intervals behind the newest, and
# nothing comes long after the camera's last picture; the pictures passed over are counted.
@pytest.mark.parametrize("reader", [slow_simple, slow_threaded], ids=["iterating", "threaded"])
def test_a_slow_application_gets_the_newest_picture(camera, reader):
    pictures, index = camera
    frames, (skipped_frames, _), ended = read_while_replayed(reader, pictures)
    assert frames and all(d in index for d, _ in frames), "a frame that is no picture of the camera"
    ages = [at - ended[index[d]] for d, at in frames]
    numbers = [index[d] for d, _ in frames]
    assert numbers == sorted(set(numbers))
    # Once the application has shown its pace (two frames), every frame is at most some two
    # frame intervals behind the newest picture (the threaded receiver's first frames are of the
    # pictures its open's probe read, which every application gets).
    shown = list(zip(numbers, [round(a, 3) for a in ages]))
    assert max(ages[2:]) < 0.25 and max(ages) < 1.5, shown
    assert frames[-1][1] - ended[-1] < 0.5, (frames[-1][1] - ended[-1], numbers[-5:])
    # Every picture between the first frame and the last that was not handed on was passed over.
    assert skipped_frames >= numbers[-1] - numbers[0] + 1 - len(frames) > 0, (skipped_frames, numbers)


# A sender whose timestamps are all 0 (they say nothing of its pictures) read by a slow
# application: latest wins all the same, by when the pictures came: every frame is one of the
# camera's pictures whole, in order, the pictures passed over are counted, and nothing comes long
# after the camera's last picture.
@pytest.mark.parametrize("reader", [slow_simple, slow_threaded], ids=["iterating", "threaded"])
def test_a_sender_without_timestamps_still_gives_the_newest_picture(camera, reader):
    pictures, index = camera
    unstamped = [[p[:4] + bytes(4) + p[8:] for p in picture] for picture in pictures]
    frames, (skipped_frames, _), ended = read_while_replayed(reader, unstamped)
    assert frames and all(d in index for d, _ in frames), "a frame that is no picture of the camera"
    numbers = [index[d] for d, _ in frames]
    assert numbers == sorted(set(numbers)), numbers
    assert frames[-1][1] - ended[-1] < 0.5, (frames[-1][1] - ended[-1], numbers[-5:])
    assert skipped_frames >= numbers[-1] - numbers[0] + 1 - len(frames) > 0, (skipped_frames, numbers)


# The application's time on its n-th frame: a little slower than the camera on every frame, slow
# only sometimes, and keeping pace.
PACES = {"45 ms each": lambda n: 0.045, "0.3 s every 7th": lambda n: 0.3 if n % 7 == 0 else 0.0,
         "keeping pace": lambda n: 0.005}


# However an application falls behind the camera (a little on every frame, or much now and then),
# it is never handed a picture much older than the lag (0.5 s when decoded; its work on a frame and
# the hand-over on a busy machine come on top: the bound here is 1 s, where the reader left alone
# is 1.3 s behind and more): once its first frames (the pictures its open's probe read) are behind
# it, every frame is one of the camera's pictures whole, in order, at most that old, and nothing
# comes long after the camera's last picture; the pictures passed over are counted. One that
# keeps pace gets every picture.
@pytest.mark.parametrize("pace", PACES, ids=list(PACES))
@pytest.mark.parametrize("reader", [slow_simple, slow_threaded], ids=["iterating", "threaded"])
def test_an_application_behind_the_camera_is_held_near_the_newest_picture(long_camera, reader, pace):
    # Nine seconds: the frames after settling are many at every pace (three seconds left 0.7 s,
    # about ten frames at a 0.3 s rest every 7th, as many as the count below asks).
    pictures, index = long_camera
    frames, (skipped_frames, _), ended = read_while_replayed(reader, pictures, PACES[pace])
    assert frames and all(d in index for d, _ in frames), "a frame that is no picture of the camera"
    numbers = [index[d] for d, _ in frames]
    ages = [round(at - ended[index[d]], 3) for d, at in frames]
    assert numbers == sorted(set(numbers)), numbers
    if pace == "keeping pace":
        assert numbers == list(range(numbers[0], len(pictures))) and skipped_frames == 0, (skipped_frames, numbers)
        return
    # The open's probe reads about a second of pictures: the reader is allowed that backlog, less
    # and less, until it is first brought to the newest picture (within a second or so).
    settled = [(n, a) for (n, a), (_, at) in zip(zip(numbers, ages), frames) if at > ended[0] + 2.3]
    assert len(settled) > 10 and max(a for _, a in settled) < 1.0, settled
    assert max(ages) < 2.5, list(zip(numbers, ages))
    assert frames[-1][1] - ended[-1] < 1.0, (frames[-1][1] - ended[-1], numbers[-5:])
    assert skipped_frames >= numbers[-1] - numbers[0] + 1 - len(frames) > 0, (skipped_frames, numbers)


@pytest.fixture(scope="module")
def long_camera():
    """Nine seconds of the camera (long enough for a reader that works through its backlog slowly
    to show it keeps it, and for one at the camera's pace to be brought to the newest picture),
    and the index of each picture's frame by its digest."""
    pictures = captured(["-f", "lavfi", "-i", f"testsrc2=size=640x480:rate={RATE}"], 9.0, gop=RATE, pkt_size=1200,
                        extra=["-b:v", "3M", "-maxrate", "3M", "-bufsize", "1M"])
    digests = ffmpeg_decoded_whole(pictures)
    assert len(digests) == len(pictures) == 9 * RATE and len(set(digests)) == len(digests)
    return pictures, {d: n for n, d in enumerate(digests)}


def frame_every(seconds, held_at=None, held=0.0):
    """An application's time on its n-th frame when it takes one every `seconds` (its work and the
    decoder's time on the next picture together), however long the decoder takes: its pace is
    its own, not the machine's load. Held `held` seconds more on frame `held_at` (the scheduler
    keeping it back once), it then takes the frames it missed at once."""
    first = []

    def work(n):
        now = time.monotonic()
        if not first:
            first.append(now)
        return max(0.0, first[0] + n * seconds - now) + (held if n == held_at else 0.0)
    work.asked = []
    return work


def read_numbered(reader, camera, work):
    """`read_while_replayed` of the camera's pictures: the frames, each one's picture number and
    age (from when the picture's last packet was sent), skipped_frames and the sending times."""
    pictures, index = camera
    frames, (skipped_frames, _), ended = read_while_replayed(reader, pictures, work)
    assert frames and all(d in index for d, _ in frames), "a frame that is no picture of the camera"
    numbers = [index[d] for d, _ in frames]
    ages = [round(at - ended[index[d]], 3) for d, at in frames]
    return frames, numbers, ages, skipped_frames, ended


NARROW_PACES = {"31 ms each": lambda: frame_every(0.031),
                "31 ms each, held 0.15 s once": lambda: frame_every(0.031, held_at=40, held=0.15)}


# An application that only just keeps pace (a frame every 31 ms of a camera sending one every
# 33 ms) takes each picture before the next is decoded: it gets every picture from its first frame
# on, in order, none passed over. Held back once for 0.15 s, it is handed the newest picture next
# (the mailbox kept the newest only): the pictures replaced meanwhile are its one gap, each counted
# in skipped_frames (handed and skipped account for every picture from its first on), and from
# there it gets every picture again.
@pytest.mark.parametrize("pace", NARROW_PACES, ids=list(NARROW_PACES))
@pytest.mark.parametrize("reader", [slow_simple, slow_threaded], ids=["iterating", "threaded"])
def test_an_application_narrowly_keeping_pace_gets_every_picture(long_camera, reader, pace):
    pictures, _ = long_camera
    frames, numbers, ages, skipped_frames, ended = read_numbered(reader, long_camera, NARROW_PACES[pace]())
    gaps = [(a, b) for a, b in zip(numbers, numbers[1:]) if b != a + 1]
    shown = (skipped_frames, gaps, ages[::15])
    assert numbers == sorted(set(numbers)) and numbers[-1] == len(pictures) - 1, shown
    assert skipped_frames == numbers[-1] - numbers[0] + 1 - len(numbers), shown
    if pace == "31 ms each":
        assert not gaps and skipped_frames == 0, shown
        return
    # One gap, where the application was held (its 40th frame), at most the pictures of the hold
    # and one more, the frame after it within one picture of the newest when it was taken.
    assert len(gaps) <= 1, shown
    if gaps:
        (before, after), = gaps
        assert numbers.index(before) == 39 and after - before - 1 <= 0.15 * RATE + 2, shown
        # (newest: of those sent 30 ms before it was taken, the time to decode and hand it)
        taken = frames[numbers.index(after)][1]
        assert sum(1 for t in ended if t < taken - 0.03) - 1 <= after, shown


@pytest.fixture(scope="module")
def long_b_frame_camera():
    """Six seconds of the camera with two B-frames between its other pictures (each P picture
    comes before the B pictures shown before it), and the index of each picture's frame."""
    pictures = captured(["-f", "lavfi", "-i", f"testsrc2=size=640x480:rate={RATE}"], 6.0, gop=RATE, pkt_size=1200,
                        extra=["-bf", "2", "-b:v", "3M", "-maxrate", "3M", "-bufsize", "1M"])
    digests = ffmpeg_decoded_whole(pictures)
    assert len(digests) == len(pictures) == 6 * RATE and len(set(digests)) == len(digests)
    return pictures, {d: n for n, d in enumerate(digests)}


def in_turn(*steps):
    """An application whose frames take `steps` seconds in turn, its work and the decoder's
    together (however long the decoder takes: its pace is its own, not the machine's load)."""
    ends = np.cumsum([steps[k % len(steps)] for k in range(4000)])
    first = []

    def work(n):
        now = time.monotonic()
        if not first:
            first.append(now)
        return max(0.0, first[0] + float(ends[n - 1]) - now)
    work.asked = []
    return work


def uneven(mean):
    """An application whose frames take 1.22, 1.22 and 0.56 times `mean` in turn (a detector left
    out on every third frame): `mean` a frame on average."""
    return in_turn(1.22 * mean, 1.22 * mean, 0.56 * mean)


FASTER = {"B-frames, 25 ms each": ("long_b_frame_camera", lambda: frame_every(0.025)),
          "B-frames, 31 ms each": ("long_b_frame_camera", lambda: frame_every(0.031)),
          "uneven, 30 ms on average": ("long_camera", lambda: uneven(0.030)),
          "uneven, 32 ms on average": ("long_camera", lambda: uneven(0.032))}


def passed_over_while_busy(numbers, asked, ended):
    """The gaps (a, b) of `numbers` where the application may have been late by the receivers' rule
    (a picture decoded while it waits is its own; only one decoded while it is busy with a frame
    can be replaced): it asked for the frame after a only once picture b had been sent (the
    picture it was then handed was in the mailbox, so decoded, so sent, before it asked)."""
    return [(a, b, k) for k, (a, b) in enumerate(zip(numbers, numbers[1:]))
            if b != a + 1 and k < len(asked) and asked[k] > ended[b]]


# An application faster than the camera on average gets every picture from its first frame on, in
# order: one reading a camera of B-frames (whose pictures come in another order than they are
# shown) at 25 or 31 ms a frame, and one whose frames take 36.6, 36.6 and 16.8 ms in turn (30 ms
# on average), or 39, 39 and 18 ms (32 ms, only a little faster than the camera's 33.3 ms). On a
# busy machine its own thread may be held past its pace (its frames are timed from its first):
# a picture is passed over only where it asked for its next frame after a newer picture had been
# sent (busy while two were decoded, as latest-wins has it); every other gap is a picture a
# waiting application lost. Each missing picture is counted and the camera's last is handed.
@pytest.mark.parametrize("case", FASTER, ids=list(FASTER))
@pytest.mark.parametrize("reader", [slow_simple, slow_threaded], ids=["iterating", "threaded"])
def test_an_application_faster_than_the_camera_on_average_gets_every_picture(request, reader, case):
    source, make = FASTER[case]
    camera = request.getfixturevalue(source)
    work = make()
    frames, numbers, ages, skipped_frames, ended = read_numbered(reader, camera, work)
    gaps = [(a, b) for a, b in zip(numbers, numbers[1:]) if b != a + 1]
    late = passed_over_while_busy(numbers, work.asked, ended)
    shown = (skipped_frames, gaps, late, ages[::15])
    assert numbers == sorted(set(numbers)) and numbers[-1] == len(camera[0]) - 1, shown
    assert len(late) == len(gaps) and skipped_frames == numbers[-1] - numbers[0] + 1 - len(numbers), shown


UNEVEN_SLOWER = {"2 and 67 ms in turn": lambda: in_turn(0.002, 0.067),
                 "5 and 63 ms in turn": lambda: in_turn(0.005, 0.063)}


# An application a little slower than the camera on average (34 or 34.5 ms a frame, quick and slow
# in turn, against the camera's 33.3 ms) is never taken for a faster one: over the second half of
# nine seconds its frames stay near the newest picture (left alone, it drifts to 0.3 s behind).
@pytest.mark.parametrize("pace", UNEVEN_SLOWER, ids=list(UNEVEN_SLOWER))
@pytest.mark.parametrize("reader", [slow_simple, slow_threaded], ids=["iterating", "threaded"])
def test_an_uneven_application_a_little_slower_than_the_camera_stays_near_the_newest(long_camera, reader, pace):
    frames, numbers, ages, skipped_frames, ended = read_numbered(reader, long_camera, UNEVEN_SLOWER[pace]())
    assert numbers == sorted(set(numbers)), numbers
    late = sorted(ages[len(ages) // 2:])
    assert late[len(late) // 2] < 0.12 and late[-1] < 0.25, ages[::15]
    assert skipped_frames >= numbers[-1] - numbers[0] + 1 - len(frames), (skipped_frames, numbers)


AT_PACE = {"33.3 ms each": lambda: frame_every(1 / RATE), "34 ms each": lambda: frame_every(0.034),
           "45 ms each": lambda: lambda n: 0.045}


# The frames by which a reader's pace is surely known: the reader's window of paces (32 times from
# one frame handed to the next; the first two frames carry none). On a quiet machine a steady
# reader's pace is known within its first ten frames or so; on a busy one the decoder's time on
# each frame varies, the pace is taken as the lowest that unevenness allows (so an uneven reader
# is judged too slow only when surely so), and a reader at the camera's pace is known to be one
# only later, by the window's mean.
PACE_KNOWN = 34


# An application at the camera's pace or under it (a frame every 33.3 or 34 ms, its work and the
# decoder's together, or 45 ms of work on each) is held near the newest picture from its first
# frames on: once it has shown its pace (the threaded receiver's first few frames are of the second
# of pictures its open's probe read; past its first ten, and brought near the newest within
# PACE_KNOWN frames), every frame is at most some two frame intervals behind the newest (measured
# from when the camera sent it: its decoding and hand-over on a busy machine come on top; left
# alone, the reader at the camera's pace stays 0.9 s behind for seconds, the 45 ms one drifts to
# 0.5 s behind, 0.27 s in the median), in order, and its last frame comes soon after the camera's
# last picture; the pictures passed over are counted. One at the camera's pace passes over few
# pictures once near the newest.
@pytest.mark.parametrize("pace", AT_PACE, ids=list(AT_PACE))
@pytest.mark.parametrize("reader", [slow_simple, slow_threaded], ids=["iterating", "threaded"])
def test_an_application_at_or_under_the_camera_pace_is_held_near_the_newest_picture(camera, reader, pace):
    frames, numbers, ages, skipped_frames, ended = read_numbered(reader, camera, AT_PACE[pace]())
    assert numbers == sorted(set(numbers)), numbers
    shown = list(zip(numbers, ages))
    # past its first ten frames, and once brought near the newest
    brought = max(10, next((k for k, age in enumerate(ages) if age < 0.25), len(ages)))
    near = ages[brought:]
    assert brought <= PACE_KNOWN and len(near) > 15, shown
    assert max(near) < 0.25 and sorted(near)[len(near) // 2] < 0.12, shown
    assert frames[-1][1] - ended[-1] < 0.5, (frames[-1][1] - ended[-1], numbers[-5:])
    assert skipped_frames >= numbers[-1] - numbers[0] + 1 - len(frames), (skipped_frames, numbers)
    if pace == "33.3 ms each":
        assert numbers[-1] - numbers[brought] + 1 - len(numbers[brought:]) < 10, shown


# A camera without B-frames cut in the middle of its last picture (the first half of its packets
# come, then nothing): the time-out hands no half picture; every frame is one of the camera's
# pictures whole, the last the one before the cut, and nothing comes after it.
@pytest.mark.parametrize("reader", [slow_simple, slow_threaded], ids=["iterating", "threaded"])
def test_a_stream_cut_inside_its_last_picture_hands_only_whole_pictures(camera, reader):
    pictures, index = camera
    cut = [list(p) for p in pictures[:60]]
    cut[-1] = cut[-1][:len(cut[-1]) // 2]
    frames, _, ended = read_while_replayed(reader, cut, lambda n: 0.0)
    numbers = [index.get(d) for d, _ in frames]
    assert numbers and None not in numbers and numbers[-1] == 58, numbers
    assert frames[-1][1] - ended[-1] < 0.5, (frames[-1][1] - ended[-1], numbers[-5:])


# The same cut, then one packet of another sender (a copy of the camera's last one under another
# SSRC, with the marker bit or without): it is no picture of the camera, nor does it end the
# camera's half picture; every frame is one of the camera's pictures whole, the last the one
# before the cut.
@pytest.mark.parametrize("marker", [True, False], ids=["marker", "no-marker"])
@pytest.mark.parametrize("reader", [slow_simple, slow_threaded], ids=["iterating", "threaded"])
def test_a_stray_packet_after_a_cut_inside_a_picture_hands_no_frame(camera, reader, marker):
    pictures, index = camera
    cut = [list(p) for p in pictures[:60]]
    cut[-1] = cut[-1][:len(cut[-1]) // 2]
    stray = bytearray(cut[-1][-1])
    stray[8:12] = b"\x33\x33\x33\x33"
    stray[1] = stray[1] | 0x80 if marker else stray[1] & 0x7F
    cut.append([bytes(stray)])
    frames, _, ended = read_while_replayed(reader, cut, lambda n: 0.0)
    numbers = [index.get(d) for d, _ in frames]
    assert numbers and None not in numbers and numbers[-1] == 58, numbers


def keeping_up(n):
    return 0.0


def spoiled_by(pictures, seq):
    """The pictures a packet of the camera's SSRC numbered `seq`, with other bytes than the
    camera's own of that number, spoils: the one that number belongs to and those decoded from it
    up to the next keyframe."""
    hit = next(n for n, p in enumerate(pictures) if any(seq_of(x) == seq for x in p))
    key = next((n for n in range(hit + 1, len(pictures)) if any(is_key(x) for x in pictures[n])), len(pictures))
    return set(range(hit, key))


# After a whole healthy picture, ONE stray packet of another sender (a copy of a keyframe's first
# packet: its parameter sets; or of its IDR slice's first fragment), then the camera goes on: the
# stray is no picture and hides none of the camera's: every picture comes, each whole (to a reader
# that keeps up: each picture sent once the frame before came).
@pytest.mark.parametrize("unit", [7, 5], ids=["parameter-sets", "idr-fragment"])
@pytest.mark.parametrize("reader", [slow_simple, slow_threaded], ids=["iterating", "threaded"])
def test_one_stray_keyframe_packet_hides_no_picture_of_the_camera(camera, reader, unit):
    pictures, index = camera
    stray = bytearray(next(p for p in pictures[30] if nal_kinds(p)[:1] == [unit]))
    stray[8:12] = b"\x44\x44\x44\x44"
    stray[1] &= 0x7F
    sent = [list(p) for p in pictures]
    sent[40].append(bytes(stray))
    frames, _, _ = read_while_replayed(reader, sent, keeping_up, awaited=in_step(index, range(len(sent))))
    numbers = [index.get(d) for d, _ in frames]
    assert None not in numbers and numbers == list(range(numbers[0], len(pictures))) and numbers[0] <= 40, numbers


def _stray_in_the_stream(pictures, kind):
    """The first 60 pictures with what a third party (another SSRC) or a spoofer of the camera's
    SSRC sends inside them, at picture 12."""
    sent = [list(p) for p in pictures[:60]]
    other = b"\x66\x66\x66\x66"
    if kind == "keyframe-between-pictures":  # a whole keyframe picture of its own
        sent[12] += relabelled([pictures[0]], 7000, other, stamp_shift=0x00123456)[0]
    elif kind == "pictures-between-pictures":  # three whole one-packet pictures
        for k in range(3):
            h = bytearray(_other_ssrc(pictures[5][-1], other, marker=True))
            h[2:4] = (7000 + k).to_bytes(2, "big")
            h[4:8] = (123456 + 3000 * k).to_bytes(4, "big")
            sent[12].append(bytes(h))
    else:  # one packet of the camera's SSRC numbered ahead, another timestamp, inside a picture
        h = bytearray(pictures[40][3])
        h[2:4] = ((seq_of(pictures[12][0]) + (200 if kind == "own-ssrc-far-ahead" else 10)) & 0xFFFF).to_bytes(2, "big")
        h[4:8] = (999).to_bytes(4, "big")
        h[1] &= 0x7F
        sent[12].insert(2, bytes(h))
    return sent


# A third party's keyframe picture, or whole one-packet pictures, sent in the ordinary gap between
# two of the camera's pictures: the threaded receiver never follows the stray, every picture is
# the camera's, each whole. One packet with the camera's SSRC numbered ahead (far, or within the
# few packets a picture spans) never stands in for the camera's own of that number: that number
# seen twice with other bytes spoils its picture, which is dropped with those decoded from it up
# to the next keyframe, each counted; every frame is the camera's, whole (to a reader that keeps
# up: each picture sent once the frame of the one before came).
@pytest.mark.parametrize("kind", ["keyframe-between-pictures", "pictures-between-pictures", "own-ssrc-far-ahead",
                                  "own-ssrc-a-little-ahead"])
def test_a_stray_inside_the_stream_takes_no_picture_of_the_camera(camera, kind):
    pictures, index = camera
    sent = _stray_in_the_stream(pictures, kind)
    gone = spoiled_by(pictures[:60], seq_of(sent[12][2])) if kind.startswith("own-ssrc") else set()
    awaited = in_step(index, [n for n in range(len(sent)) if n not in gone])
    frames, (skipped_frames, _), _ = read_while_replayed(slow_threaded, sent, keeping_up, awaited=awaited)
    numbers = [index.get(d) for d, _ in frames]
    assert None not in numbers and numbers == [n for n in range(numbers[0], 60) if n not in gone], numbers
    assert numbers[0] <= 5 and skipped_frames == len(gone), (skipped_frames, sorted(gone))


def _other_ssrc(packet, ssrc=b"\x55\x55\x55\x55", marker=None):
    h = bytearray(packet)
    h[8:12] = ssrc
    if marker is not None:
        h[1] = h[1] | 0x80 if marker else h[1] & 0x7F
    return bytes(h)


def _renumbered(packet, by):
    h = bytearray(packet)
    h[2:4] = ((seq_of(packet) + by) & 0xFFFF).to_bytes(2, "big")
    h[1] &= 0x7F
    return bytes(h)


def _gate_case(pictures, case):
    """The pictures as sent in `case`, the pauses after some, and the pictures not handed (none:
    every picture comes)."""
    sent = [list(p) for p in pictures]
    if case == "loss-then-stray-parameter-sets":
        del sent[40][5]
        sent[40].append(_other_ssrc(pictures[0][0], marker=True))
        return sent, {}, set(range(40, 60))
    if case == "first-packet-lost":
        del sent[40][0]
        return sent, {}, set(range(40, 60))
    if case == "one-packet-far-ahead":  # its number, with the camera's own bytes later, spoils
        forged = _renumbered(pictures[20][3], 200)
        sent[20].insert(4, forged)
        return sent, {}, spoiled_by(pictures, seq_of(forged))
    if case == "empty-stray-inside-a-picture":
        sent[40].insert(5, _other_ssrc(pictures[40][0][:12] + b"\x41"))
        return sent, {}, set()
    if case == "marker-after-the-next-first":
        sent[41].insert(1, sent[40].pop())
        return sent, {}, set()
    if case == "stray-picture-in-a-pause":
        return sent[:41] + [[_other_ssrc(pictures[41][0], marker=True)]] + sent[41:], {40: 0.15, 41: 0.15}, set()
    raise AssertionError(case)


# The threaded receiver hands the decoder only whole pictures of the camera that follow the last
# one: a picture whose first or middle packet was lost never goes on, nor those after it before
# the next keyframe (another sender's parameter sets end no such wait), each counted; a stray
# packet or picture of another SSRC neither cuts nor joins the camera's; one packet numbered far
# ahead stands in for nothing (the camera's own of its number spoils that picture, counted); a
# picture's last packet after the next one's first is put in order.
@pytest.mark.parametrize("case", ["loss-then-stray-parameter-sets", "first-packet-lost", "one-packet-far-ahead",
                                  "empty-stray-inside-a-picture", "marker-after-the-next-first",
                                  "stray-picture-in-a-pause"])
def test_the_threaded_receiver_hands_on_the_cameras_whole_pictures_only(camera, case):
    pictures, index = camera
    sent, gaps, gone = _gate_case(pictures, case)
    frames, (skipped_frames, skipped_packets), _ = read_while_replayed(slow_threaded, sent, keeping_up, gaps)
    numbers = [index.get(d) for d, _ in frames]
    assert None not in numbers and numbers == sorted(set(numbers)), numbers
    # the last handed; every other picture from the first on handed or counted (a reader on a busy
    # machine may have some passed over; the gate drops no packet of a whole picture)
    missing = set(range(numbers[0], len(pictures))) - set(numbers)
    assert numbers[-1] == len(pictures) - 1, (skipped_frames, numbers)
    assert len(missing) <= skipped_frames <= len(pictures) - len(numbers), (skipped_frames, sorted(missing))
    assert not set(numbers) & gone and missing >= gone, (skipped_frames, numbers)
    if not gone:
        assert numbers[0] <= 20 and skipped_packets <= 1, (numbers, skipped_packets)


def _strays(pictures, case):
    sent = [list(p) for p in pictures]
    if case == "keyframe-in-a-stall":  # another SSRC's whole keyframe 0.1 s into a 0.25 s stall
        stray = relabelled([pictures[0]], 7000, b"\x66\x66\x66\x66", stamp_shift=0x00123456)[0]
        return sent[:13] + [stray] + sent[13:], {12: 0.1, 13: 0.15}
    if case == "keyframe-just-behind":  # a whole keyframe of another time, 3 behind, between two pictures
        sent[10] += relabelled([pictures[60]], (seq_of(pictures[11][0]) - 3) & 0xFFFF, pictures[0][0][8:12],
                               stamp_shift=0x00123456)[0]
    else:  # two marked one-packet pictures of another time, 30 ahead, inside a picture
        for k in range(2):
            h = bytearray(pictures[5][-1])
            h[1] |= 0x80
            h[2:4] = ((seq_of(pictures[12][0]) + 30 + k) & 0xFFFF).to_bytes(2, "big")
            h[4:8] = (999000 + 3000 * k).to_bytes(4, "big")
            sent[12].insert(1 + k, bytes(h))
    return sent, {}


# Packets with the camera's SSRC but another time (a spoofer; a restart that does not go on): a
# keyframe numbered just behind, sent between two pictures, takes nothing over; two marked packets
# numbered ahead cut no picture. Numbers the camera's own packets also carry, with other bytes,
# spoil the pictures they belong to (the last handed, if still unconfirmed, for those behind): each
# is dropped with those decoded from it up to the next keyframe, counted, and never a damaged frame
# comes. One keyframe picture of another sender in a stall of the camera (one picture is no new
# camera) changes nothing: every picture of the camera comes, none passed over.
@pytest.mark.parametrize("case", ["keyframe-just-behind", "marked-pair-ahead", "keyframe-in-a-stall"])
def test_strays_of_another_time_or_sender_take_nothing(camera, case):
    pictures, index = camera
    sent, gaps = _strays(pictures, case)
    frames, (skipped_frames, _), _ = read_while_replayed(slow_threaded, sent, keeping_up, gaps)
    numbers = [index.get(d) for d, _ in frames]
    gone, forged = set(), 0
    if case == "keyframe-just-behind":
        gone = spoiled_by(pictures, (seq_of(pictures[11][0]) - 3) & 0xFFFF)
    elif case == "marked-pair-ahead":
        # the two marked packets end two pictures of their own, each dropped and counted
        gone, forged = spoiled_by(pictures, (seq_of(pictures[12][0]) + 30) & 0xFFFF), 2
    assert numbers == [n for n in range(numbers[0], len(pictures)) if n not in gone] and numbers[0] <= 10, numbers
    assert skipped_frames == len(gone) + forged, (skipped_frames, sorted(gone))


def delimited(pictures):
    """The camera's pictures each led by an access unit delimiter in a packet of its own (as
    GStreamer's x264enc sends them), numbered on from the first."""
    seq = seq_of(pictures[0][0])
    out = []
    for p in pictures:
        h = bytearray(p[0][:12])
        h[1] &= 0x7F
        picture = []
        for x in [bytes(h) + b"\x09\xf0", *p]:
            y = bytearray(x)
            y[2:4] = (seq & 0xFFFF).to_bytes(2, "big")
            picture.append(bytes(y))
            seq += 1
        out.append(picture)
    return out


SHAPES = {"marked": lambda pictures: [list(p) for p in pictures],
          "no marker bits": lambda pictures: [[bytes([x[0], x[1] & 0x7F]) + x[2:] for x in p] for p in pictures],
          "access unit delimiters": delimited}
LOSSES = {"middle packet of a picture": ("marked", 40, 5), "first packet of a picture": ("marked", 40, 0),
          "last packet of a picture": ("marked", 40, -1), "middle packet of the last keyframe": ("marked", 60, 5),
          "middle packet, no marker bits": ("no marker bits", 40, 5),
          "last packet before a keyframe, access unit delimiters": ("access unit delimiters", 59, -1)}


# One RTP packet of the camera lost (of picture 40, between keyframes 30 and 60, or of its last
# keyframe, 60; of a camera that sets no marker bits, its pictures told apart by their timestamps;
# the marker packet of the picture just before keyframe 60, from a camera that leads each picture
# with an access unit delimiter): the picture that lost it is never handed (no picture with a hole
# the decoder filled), nor any decoded from it before the next keyframe; every frame is one of the
# camera's pictures as decoded clean, from the next keyframe on every one comes (each sent once the
# frame before came: a reader that keeps up), and the pictures passed over are counted.
@pytest.mark.parametrize("case", LOSSES, ids=list(LOSSES))
@pytest.mark.parametrize("reader", [slow_simple, slow_threaded], ids=["iterating", "threaded"])
def test_a_picture_that_lost_a_packet_is_never_handed(camera, reader, case):
    pictures, index = camera
    shape, picture, packet = LOSSES[case]
    sent = SHAPES[shape](pictures)
    assert len(sent[picture]) > 6
    del sent[picture][packet]
    key = 60 if picture < 60 else len(pictures)
    # (from the keyframe on, each picture's frame awaited: without marker bits a picture is whole
    # once the next one begins)
    unmarked = shape == "no marker bits"
    awaited = in_step(index, range(key + unmarked, len(pictures)), behind=int(unmarked))
    frames, (skipped_frames, _), _ = read_while_replayed(reader, sent, keeping_up, awaited=awaited)
    numbers = [index.get(d) for d, _ in frames]
    assert None not in numbers and numbers == sorted(set(numbers)), numbers
    assert numbers[0] < picture and not set(numbers) & set(range(picture, key)), numbers
    # Without marker bits no reader can tell the camera's last picture whole at its end.
    last = len(pictures) - (shape == "no marker bits")
    assert set(range(key, last)) <= set(numbers), numbers
    assert skipped_frames >= key - picture, skipped_frames


# A camera of B-frames; one middle packet of a P picture lost (34th sent, shown after the two B
# pictures sent next, which are decoded from it): no picture decoded after it is handed up to the
# next keyframe, those shown before it too; from the keyframe on every one comes, the pictures
# passed over counted.
@pytest.mark.parametrize("reader", [slow_simple, slow_threaded], ids=["iterating", "threaded"])
def test_pictures_decoded_from_a_holed_one_are_never_handed_whatever_their_order(long_b_frame_camera, reader):
    pictures, index = long_b_frame_camera
    sent = [list(p) for p in pictures]
    assert stamp(sent[34][0]) > stamp(sent[35][0]) and stamp(sent[34][0]) > stamp(sent[36][0]), "34 is a P"
    assert len(sent[34]) > 6
    del sent[34][5]
    frames, (skipped_frames, _), _ = read_while_replayed(reader, sent, keeping_up)
    numbers = [index.get(d) for d, _ in frames]
    assert None not in numbers and numbers == sorted(set(numbers)), numbers
    # The receivers' gate (apart from this check) passes over keyframe 60 itself as well.
    key = 61
    assert set(range(key, len(pictures))) <= set(numbers) and skipped_frames >= 3, (skipped_frames, numbers)


# The camera restarts with its SSRC, numbered 200 behind its last packet (numbers the receiver
# handed on), from its keyframe: followed from there, every frame the camera's, every picture
# handed or counted.
def test_the_threaded_receiver_follows_a_restart_numbered_just_behind(camera):
    pictures, index = camera
    first = [list(p) for p in pictures[:45]]
    again = relabelled(pictures[:60], (seq_of(first[-1][-1]) + 1 - 200) & 0xFFFF, first[0][0][8:12],
                       stamp_shift=0x00ABCDEF)
    frames, (skipped_frames, _), _ = read_while_replayed(slow_threaded, first + again, keeping_up)
    numbers = [index.get(d) for d, _ in frames]
    # each sender's pictures in order, the last handed, each picture handed or counted (those held
    # for the switch come together: latest wins)
    turn = next((k for k in range(1, len(numbers)) if numbers[k] <= numbers[k - 1]), len(numbers))
    assert None not in numbers and numbers[turn:] == sorted(set(numbers[turn:])), numbers
    assert numbers[:turn] == sorted(set(numbers[:turn])) and numbers[-1] == 59, numbers
    assert len(numbers) + skipped_frames == len(first + again), (len(numbers), skipped_frames, numbers)


# The camera loses the last packet (the marker) of picture 40, and its RTP session goes on under a
# new SSRC, its encoder running on (numbers and timestamps continue; its next keyframe: picture 60):
# the cut picture is never handed (no half picture), nor any picture decoded without it (41-59,
# whose references are gone); from the keyframe on every picture comes again, each whole (once
# those held for the switch came together: from 75 on, each awaited before the next is sent, a
# reader that keeps up).
@pytest.mark.parametrize("reader", [slow_simple, slow_threaded], ids=["iterating", "threaded"])
def test_a_cut_picture_then_a_new_sender_hands_no_half_picture(camera, reader):
    pictures, index = camera
    sent = [list(p) for p in pictures[:41]]
    sent[-1] = sent[-1][:-1]
    sent += continued(pictures[41:], pictures[40][-1], ssrc=b"\x22\x22\x22\x22")
    frames, (skipped_frames, _), _ = read_while_replayed(reader, sent, keeping_up,
                                                         awaited=in_step(index, range(75, len(pictures))))
    numbers = [index.get(d) for d, _ in frames]
    assert None not in numbers and numbers == sorted(set(numbers)), numbers
    assert not set(numbers) & set(range(40, 60)) and set(range(75, len(pictures))) <= set(numbers), numbers
    assert reader is slow_simple or skipped_frames >= 20, skipped_frames


# The camera restarts with its SSRC after a pause of 0.3 s, its sequence numbers and timestamps
# begun afresh (from 0), from its keyframe: the restarted stream is followed to its end, every
# picture of it comes, and its last picture comes at once, not at the time-out.
@pytest.mark.parametrize("reader", [slow_simple, slow_threaded], ids=["iterating", "threaded"])
def test_a_camera_restarted_with_its_ssrc_is_followed_to_its_last_picture(camera, reader):
    pictures, index = camera
    ssrc = (0x11111111).to_bytes(4, "big")
    before = relabelled(pictures[:30], 1000, ssrc, stamp_shift=(0x50000000 - stamp(pictures[0][0])) & 0xFFFFFFFF)
    after = relabelled(pictures[30:], 0, ssrc, stamp_shift=(0 - stamp(pictures[30][0])) & 0xFFFFFFFF)
    frames, _, ended = read_while_replayed(reader, before + after, keeping_up, gaps={29: 0.3})
    numbers = [index.get(d) for d, _ in frames]
    assert None not in numbers and numbers == sorted(set(numbers)), numbers
    assert set(range(70, len(pictures))) <= set(numbers), numbers
    assert frames[-1][1] - ended[-1] < 0.5, (frames[-1][1] - ended[-1], numbers[-5:])


# A clean camera read by an application that keeps up (each picture sent once the frame before
# came): every picture comes (from the first frame on), each as soon as it is whole, never a
# picture later.
@pytest.mark.parametrize("reader", [slow_simple, slow_threaded], ids=["iterating", "threaded"])
def test_a_clean_camera_hands_every_picture_at_once(camera, reader):
    pictures, index = camera
    frames, (skipped_frames, skipped_packets), ended = read_while_replayed(
        reader, pictures, keeping_up, awaited=in_step(index, range(len(pictures))))
    numbers = [index.get(d) for d, _ in frames]
    assert numbers == list(range(numbers[0], len(pictures))) and skipped_frames == skipped_packets == 0, numbers
    ages = sorted(at - ended[index[d]] for d, at in frames[-30:])
    assert ages[len(ages) // 2] < 2 / RATE, ages


# A camera that sets no marker bits: the threaded receiver hands each picture on as the next one's
# first packet comes (its end then known; the decoder's parser then waits for the next one's start,
# a picture more than with markers): every picture comes but the last, whose end never shows (it is
# never taken for whole on a silence: the rest of it may still come), each soon.
def test_a_camera_without_marker_bits_hands_every_picture_at_once(camera):
    pictures, index = camera
    unmarked = [[bytes([x[0], x[1] & 0x7F]) + x[2:] for x in p] for p in pictures]
    # (after each picture, the frame of the one before awaited: a reader that keeps up)
    frames, (skipped_frames, skipped_packets), ended = read_while_replayed(
        slow_threaded, unmarked, keeping_up, awaited=in_step(index, range(1, len(pictures)), behind=1))
    numbers = [index.get(d) for d, _ in frames]
    assert numbers == list(range(numbers[0], len(pictures) - 1)) and skipped_frames == skipped_packets == 0, numbers
    ages = sorted(at - ended[index[d]] for d, at in frames[-30:])
    assert ages[len(ages) // 2] < 3 / RATE and ages[-1] < 0.5, ages


# ... and never hands part of a picture as whole: the network stalling inside one (the rest comes
# after the stall: nothing lost), or a packet lost near a picture's end at 10 pictures a second
# (the picture, and those decoded from it up to the next keyframe, dropped and counted).
def test_a_camera_without_marker_bits_never_hands_part_of_a_picture(camera):
    pictures, index = camera
    unmarked = [[bytes([x[0], x[1] & 0x7F]) + x[2:] for x in p] for p in pictures]
    frames, skipped, _ = read_while_replayed(slow_threaded, unmarked, keeping_up, pause=(40, 5, 0.08),
                                             awaited=in_step(index, range(1, len(pictures)), behind=1))
    numbers = [index.get(d) for d, _ in frames]
    assert numbers == list(range(numbers[0], len(pictures) - 1)) and skipped == (0, 0), (numbers, skipped)

    lossy = [list(p) for p in unmarked[:50]]
    del lossy[33][-3]
    frames, (skipped_frames, _), _ = read_while_replayed(slow_threaded, lossy, keeping_up, {n: 0.1 for n in range(50)},
                                                         awaited=in_step(index, range(31, 34), behind=1))
    numbers = [index.get(d) for d, _ in frames]
    # no keyframe after 33 among those sent: 33..48 lost (49, the last, never ends); those before,
    # the application keeping up, come (the probe's early ones passed over, counted too)
    assert None not in numbers and numbers[-3:] == [30, 31, 32] and skipped_frames >= 16, (numbers, skipped_frames)


@pytest.fixture(scope="module")
def b_frame_camera():
    """Two seconds of the camera with two B-frames between its other pictures (the decoder holds
    pictures back to put them in order), and the index of each picture's frame by its digest."""
    pictures = captured(["-f", "lavfi", "-i", f"testsrc2=size=320x240:rate={RATE}"], 2.0, gop=RATE, pkt_size=1200,
                        extra=["-bf", "2"])
    digests = ffmpeg_decoded_whole(pictures)
    assert len(digests) == len(pictures) == 2 * RATE and len(set(digests)) == len(digests)
    return pictures, {d: n for n, d in enumerate(digests)}


# Pictures the decoder holds back to put this camera's B-frames in order: the frame of picture
# n - HELD_BACK comes once picture n (in the order sent) is decoded.
HELD_BACK = 2


# A reader that keeps pace with a stream of B-frames (each picture sent once the frame it lets out
# came) gets every picture from its first frame on, the camera's last few too, which the decoder
# holds back for reordering: they are the camera's last pictures, handed on when the stream ends
# (at the time-out), none passed over. A stream of B-frames cut inside its last picture hands no
# half picture: the pictures before it, each whole.
@pytest.mark.parametrize("end", ["whole", "cut"])
@pytest.mark.parametrize("reader", [slow_simple, slow_threaded], ids=["iterating", "threaded"])
def test_the_pictures_a_decoder_holds_back_are_handed_on_at_the_end(b_frame_camera, reader, end):
    pictures, index = b_frame_camera
    sent = [list(p) for p in pictures]
    if end == "cut":
        sent[-1] = sent[-1][:len(sent[-1]) // 2]
    frames, (skipped_frames, _), _ = read_while_replayed(
        reader, sent, keeping_up, awaited=in_step(index, range(HELD_BACK, len(sent) - 1), behind=HELD_BACK))
    numbers = [index.get(d) for d, _ in frames]
    assert None not in numbers and numbers == sorted(set(numbers)), numbers
    if end == "whole":
        assert numbers == list(range(numbers[0], len(pictures))) and skipped_frames == 0, (skipped_frames, numbers)
    else:
        # The cut picture is missing, and those decoded with it at most.
        assert 1 <= len(set(range(numbers[0], len(pictures))) - set(numbers)) <= 3, numbers


# An application that keeps up but stalls once for 1.5 s (past a keyframe): the relay skips the
# whole pictures queued before the keyframe, the reader those still behind; the frame after the
# stall is at most the lag behind, every frame is one of the camera's pictures whole, and then
# every picture comes again.
@pytest.mark.parametrize("reader", [slow_simple, slow_threaded], ids=["iterating", "threaded"])
def test_an_application_stalled_once_skips_to_a_recent_picture(camera, reader):
    pictures, index = camera
    frames, (skipped_frames, _), ended = read_while_replayed(reader, pictures, lambda n: 1.5 if n == 5 else 0.0)
    assert len(frames) > 5 and all(d in index for d, _ in frames), "a frame that is no picture of the camera"
    numbers = [index[d] for d, _ in frames]
    ages = [round(at - ended[index[d]], 3) for d, at in frames]
    assert numbers == sorted(set(numbers)), numbers
    assert ages[5] < 0.8, list(zip(numbers, ages))
    assert numbers[-1] == len(pictures) - 1 and numbers[-10:] == list(range(len(pictures) - 10, len(pictures))), numbers
    assert skipped_frames >= numbers[-1] - numbers[0] + 1 - len(frames) > 0, (skipped_frames, numbers)


def read_while_sent(pictures, gaps, passed_over=None):
    """The frames (digest, arrival time) a VideoStreamSimple makes of the pictures sent with
    `gaps` after them (as `replay_paced`), and the time each picture's last packet was sent; its
    skipped-frame count is appended to `passed_over`, when given."""
    frames, _, (ended, _) = decode_replayed(pictures, timeout=3.0, passed_over=passed_over,
                                            send=lambda port, frames: replay_paced(pictures, port, gaps))
    return frames, ended


@pytest.fixture(scope="module")
def clean(fresh_reference, bars_clip):
    """The frames of each camera alone, as the ffmpeg program decodes every picture of it."""
    bars = ffmpeg_decoded_whole(bars_clip)
    assert len(bars) == len(bars_clip) and not set(bars) & set(fresh_reference)
    return {"A": set(fresh_reference), "B": set(bars)}


def named(frames, clean):
    return "".join("A" if d in clean["A"] else "B" if d in clean["B"] else "?" for d, _ in frames)


A_SSRC, B_SSRC = (0x11111111).to_bytes(4, "big"), (0x22222222).to_bytes(4, "big")


@pytest.fixture(scope="module")
def small_camera():
    """Another camera, of another picture size (its parameter sets differ from the clip's): 15
    pictures of 480x360 bars from a keyframe, and the digests of its frames decoded alone."""
    pictures = captured(["-f", "lavfi", "-i", f"testsrc2=size=480x360:rate={RATE}"], 0.5, gop=RATE)
    assert len(pictures) == 15
    digests = ffmpeg_decoded_whole(pictures)
    assert len(digests) == len(pictures)
    return pictures, set(digests)


# The followed camera A pauses 1.3 s (past the pause the sender rule allows); in the pause camera B
# (another picture size) sends three whole pictures, numbered a little ahead, and is taken; B stops
# and A comes back from its keyframe with its parameter sets, numbered `jump` ahead of B (from 3000
# on FFmpeg's demuxer drops the packet after such a jump: A's parameter sets): A is taken back in
# an input of its own, so every frame is one of A's or B's whole pictures as each alone decodes,
# and A's frames come again.
@pytest.mark.parametrize("jump", [690, 3000, 20000])
def test_a_camera_taken_back_far_ahead_starts_a_fresh_input(clip, fresh_reference, small_camera, jump):
    small, small_digests = small_camera
    clean = {"A": set(fresh_reference), "B": small_digests}
    a1 = relabelled(clip[:45], 1000, A_SSRC)
    b = relabelled(small[:3], (seq_of(a1[-1][-1]) + 100) & 0xFFFF, B_SSRC)
    after = bytearray(b[-1][-1])
    after[2:4] = ((seq_of(b[-1][-1]) + jump - 1) & 0xFFFF).to_bytes(2, "big")
    after[4:8] = ((stamp(a1[-1][-1]) + 3 * 90000) & 0xFFFFFFFF).to_bytes(4, "big")
    after[8:12] = A_SSRC
    a2 = continued(clip[60:] + clip[:60], bytes(after))  # from A's keyframe, its parameter sets first
    pictures = a1 + b + a2
    gaps = {n: 1 / 30 for n in range(len(pictures))}
    gaps[len(a1) - 1] = 1.3
    gaps[len(a1) + len(b) - 1] = 0.3
    passed_over = []
    frames, ended = read_while_sent(pictures, gaps, passed_over)
    shown = named(frames, clean)
    assert "?" not in shown, shown
    back = [d for d, at in frames if at > ended[len(a1) + len(b)]]
    # A's pictures are handed again, each one or, to a reader a busy machine held back, counted as
    # passed over (latest wins)
    assert len(back) >= 10 and set(back) <= clean["A"], (len(back), shown)
    assert len(back) + passed_over[0] >= len(a2) - 10, (len(back), passed_over, shown)


# Two cameras take turns every 100 ms (three pictures each), B numbered ahead of A; then A stops
# and B goes on alone: B is taken from its next keyframe, and no frame is B's drawn onto A's.
@pytest.mark.parametrize("ahead", [1000, 5000])
def test_two_cameras_taking_turns_every_100_ms_give_no_corrupt_frame(clip, bars_clip, clean, ahead):
    a = relabelled(clip, 20000, A_SSRC)
    b = relabelled(bars_clip, 20000 + ahead, B_SSRC)
    turns = []
    for k in range(0, 45, 3):
        turns += [a[k:k + 3], b[k:k + 3]]
    pictures, gaps = paced_turns(turns + [b[45:]], [1 / 30] * (len(turns) + 1))
    frames, _ = read_while_sent(pictures, gaps)
    shown = named(frames, clean)
    assert "?" not in shown and shown.count("A") >= 10 and shown.endswith("B" * 10), shown


EXITING_READER = r"""
import atexit, sys, threading, time
state = {}

def last_frame():  # the program's own exit hook, registered before the library's
    print("hook", next(state["it"]).image.shape, flush=True)

if sys.argv[3] == "hook":
    atexit.register(last_frame)
sys.path.insert(0, sys.argv[2])
from tarvik.video import VideoStreamSimple
from video_support import config_for_port
reader = VideoStreamSimple(drone_ip="127.0.0.1", timeout=5.0, config=config_for_port(int(sys.argv[1])))
got = threading.Event()

def application():
    for _ in reader:
        got.set()
        time.sleep(60)  # the application's work on the frame, when the program ends

if sys.argv[3] in ("main-thread", "hook"):
    it = iter(reader)
    next(it)
    state["it"] = it
else:
    threading.Thread(target=application, daemon=True).start()
    got.wait(20)
print("open" if reader._container is not None else "closed", flush=True)
if sys.argv[3] == "exit":
    sys.exit(0)
"""


# A program that ends while an iteration is suspended (in a daemon thread busy with its frame, at
# the end of the script or by sys.exit; in the main thread) ends cleanly; an exit hook of the
# program's, run after the library's, still gets a frame.
@pytest.mark.parametrize("end", ["script-end", "exit", "main-thread", "hook"])
def test_a_program_ending_with_a_suspended_iteration_ends_cleanly(end, tmp_path):
    port = free_rtp_port()
    script = tmp_path / "reader.py"
    script.write_text(EXITING_READER)
    child = subprocess.Popen([sys.executable, str(script), str(port), HERE, end], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert wait_until(lambda: listening(port) or child.poll() is not None, 10) and child.poll() is None
        with send_rtp(port, seconds=3.0, gop=10):
            out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err[-3000:]
    state, *hooked = out.splitlines()
    assert state == "open", out
    assert end != "hook" or (hooked and hooked[0].startswith("hook (")), (out, err[-3000:])


# A real switch from camera A to camera B and back (each from its keyframe, another SSRC, numbered
# on), read by VideoStream: every frame is one of A's or B's pictures whole, in the order sent,
# each picture handed or counted (a camera's pictures held for its switch come together: latest
# wins), the first and the last handed.
def test_the_threaded_receiver_follows_a_camera_switch_and_back(clip, bars_clip, clean, fresh_reference):
    a1 = relabelled(clip[:45], 20000, A_SSRC)
    b = relabelled(bars_clip[:30], (seq_of(a1[-1][-1]) + 1) & 0xFFFF, B_SSRC)
    a2 = relabelled(clip[60:], (seq_of(b[-1][-1]) + 1) & 0xFFFF, A_SSRC, stamp_shift=0x7654321)
    frames, (skipped_frames, _), _ = read_while_replayed(slow_threaded, a1 + b + a2, keeping_up)
    shown = named(frames, clean)
    runs = [k for k in range(len(shown)) if k == 0 or shown[k] != shown[k - 1]]
    assert "?" not in shown and [shown[k] for k in runs] == ["A", "B", "A"], shown
    expected = fresh_reference[:45] + ffmpeg_decoded_whole(bars_clip[:30]) + fresh_reference[60:]
    handed_or_passed_over([d for d, _ in frames], expected, skipped_frames, kept=[0])
