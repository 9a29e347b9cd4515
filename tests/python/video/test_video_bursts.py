"""Bursts of lost pictures: every packet of several pictures in a row lost on the way. No receiver
hands a picture decoded without its reference: each frame is one of the camera's pictures exactly as
the ffmpeg program decodes the intact stream, or none; from the sender's next keyframe on every
picture comes again, and each picture received but not handed is counted in `skipped_frames`."""
import asyncio
import time

import pytest

from tarvik.video import VideoStream, VideoStreamSimple
from test_video_latest import (camera, digest, keeping_up, long_b_frame_camera, read_while_replayed,  # noqa: F401
                               slow_simple, slow_threaded)
from test_video_pauses import clip, ffmpeg_decoded_whole, is_key  # noqa: F401
from video_support import config_for_port, needs_h264

pytestmark = [needs_h264, pytest.mark.timeout(120)]

RATE = 30


def async_simple(port, frames, counts, work=keeping_up):
    """`async for` over a VideoStreamSimple (its iteration on a thread of its own)."""
    async def main():
        stream = aiter(VideoStreamSimple(drone_ip="127.0.0.1", timeout=2.0, config=config_for_port(port)))
        try:
            async for f in stream:
                frames.append((digest(f.image), time.monotonic()))
                await asyncio.sleep(work(len(frames)))
        except TimeoutError:
            pass
        counts.append((stream.skipped_frames, stream.skipped_packets))
    asyncio.run(main())


def async_threaded(port, frames, counts, work=keeping_up):
    """`async for` over a started VideoStream (the newest frame each time: some may be passed over)."""
    async def main():
        stream = VideoStream(drone_ip="127.0.0.1", timeout=2.0, config=config_for_port(port))
        stream.start()
        try:
            async for f in stream:
                frames.append((digest(f.image), time.monotonic()))
                await asyncio.sleep(work(len(frames)))
        finally:
            stream.stop()
        counts.append((stream.skipped_frames, stream.skipped_packets))
    asyncio.run(main())


READERS = {"iterating": slow_simple, "iterating-async": async_simple, "threaded-callback": slow_threaded,
           "threaded-async": async_threaded}


@pytest.fixture(scope="module")
def small_packets(clip):
    """The 640x480 clip of some ten 300-byte packets a picture (a keyframe every 30), and the index
    of each picture's frame as the ffmpeg program decodes them all."""
    digests = ffmpeg_decoded_whole(clip)
    assert len(digests) == len(clip) and len(set(digests)) == len(digests)
    return clip, {d: n for n, d in enumerate(digests)}


# (camera, the first picture lost, how many in a row), keyframes at 0, 30, 60 (sent in that order
# with B-frames too); 56+5 loses keyframe 60 itself: nothing after 55 may come.
BURSTS = {"one": ("camera", 41, 1), "five": ("camera", 41, 5), "six": ("camera", 41, 6),
          "ten": ("camera", 41, 10), "eight-after-a-keyframe": ("camera", 32, 8),
          "ten-up-to-a-keyframe": ("camera", 50, 10), "five-with-the-keyframe": ("camera", 56, 5),
          "six-small-packets": ("small_packets", 41, 6), "ten-small-packets": ("small_packets", 45, 10),
          "five-b-frames": ("long_b_frame_camera", 35, 5), "eight-b-frames": ("long_b_frame_camera", 44, 8)}


def kept_up_from(index, numbers, count):
    """`awaited` for the pictures sent without the burst's `count`: after each picture n of
    `numbers` (all after the burst) nothing more is sent until its frame came, so that the reader
    takes each frame before a newer picture is decoded however busy the machine is (latest wins
    replaces no picture of a reader that keeps up)."""
    digest_of = {n: d for d, n in index.items()}
    return {n - count: digest_of[n] for n in numbers}


# Every packet of `count` pictures in a row from `first` lost (mid keyframe group, up to a
# keyframe, with it), for each receiver and way of reading, a reader that keeps up: every frame
# handed is one of the camera's pictures whole, in order; none of those sent after the burst before
# the next keyframe (each decoded without its reference) is handed and each of them is counted;
# from the keyframe on every one comes (a FrameStream hands the newest only: its last at least).
@pytest.mark.parametrize("burst", BURSTS)
@pytest.mark.parametrize("reader", READERS)
def test_a_burst_of_lost_pictures_hands_none_decoded_without_them(request, reader, burst):
    name, first, count = BURSTS[burst]
    pictures, index = request.getfixturevalue(name)
    sent = [list(p) for n, p in enumerate(pictures) if not first <= n < first + count]
    # The next keyframe sent after the burst (in sending order), or none.
    key = next((n for n in range(first + count, len(pictures)) if any(is_key(x) for x in pictures[n])), len(pictures))
    # From there each frame is awaited before the next picture is sent. (Not with B-frames: the
    # decoder's output does not follow its input one for one, and a frame awaited may not come
    # while nothing more is sent.)
    b_frames = name == "long_b_frame_camera"
    awaited = {} if b_frames else kept_up_from(index, range(key, len(pictures)), count)
    frames, (skipped_frames, skipped_packets), _ = read_while_replayed(READERS[reader], sent, keeping_up,
                                                                       awaited=awaited)
    numbers = [index.get(d) for d, _ in frames]
    assert numbers and None not in numbers, f"a frame that is no picture of the camera: {numbers}"
    assert numbers == sorted(set(numbers)), numbers
    # The receivers' gate drops a burst longer than its window by packets, counted as frames once
    # the sender's next keyframe comes: without one, in skipped_packets only.
    assert (skipped_frames >= key - first - count
            or key == len(pictures) and skipped_packets >= key - first - count), \
        (skipped_frames, skipped_packets, numbers)
    if name == "long_b_frame_camera":  # sent and shown orders differ: the keyframe is shown at 60
        lost, key = range(first + 3, 60), 60
    else:
        lost = range(first, key)
    assert numbers[0] < first and not set(numbers) & set(lost), numbers
    if reader == "threaded-async":
        # The newest frame only, and the last picture (a B-frame decoder's held back ones come at
        # the time-out, as the receiver stops: the stream hands the last before it ends).
        assert key == len(pictures) or numbers[-1] == len(pictures) - 1, numbers
    else:
        # The threaded receiver's gate passes over the B-frame camera's keyframe itself as well.
        assert set(range(key + 3 * (name == "long_b_frame_camera"), len(pictures))) <= set(numbers), numbers
