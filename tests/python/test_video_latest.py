"""Live video is latest-wins: an application that handles fewer frames than the camera sends gets
the newest picture, never a backlog, and no picture of one sender is drawn onto another's. Real
H.264 from the ffmpeg program, captured once and replayed on loopback at the camera's pace."""
import hashlib
import threading
import time

import numpy as np
import pytest

from tarvik.video import VideoStream, VideoStreamSimple
from test_video_pauses import FRESH_OPTIONS, SIMPLE_OPTIONS, captured, ffmpeg_decoded, relabelled, replay_paced
from video_support import config_for_port, free_rtp_port, needs_h264, rtp_receiver_bound as listening, wait_until

pytestmark = [needs_h264, pytest.mark.timeout(120)]

RATE = 30
SLOW = 0.1  # seconds the application spends on each frame: 10 frames a second


def digest(image):
    return hashlib.md5(np.ascontiguousarray(image)).hexdigest()


@pytest.fixture(scope="module")
def camera(tmp_path_factory):
    """Three seconds of a 640x480 camera at 30 pictures a second and 3 Mbit/s (a keyframe every
    second), and the digest of each picture's frame as the ffmpeg program decodes them all."""
    pictures = captured(["-f", "lavfi", "-i", f"testsrc2=size=640x480:rate={RATE}"], 3.0, gop=RATE, pkt_size=1200,
                        extra=["-b:v", "3M", "-maxrate", "3M", "-bufsize", "1M"])
    assert len(pictures) == 3 * RATE
    digests = ffmpeg_decoded(pictures, tmp_path_factory.mktemp("camera"), FRESH_OPTIONS)
    assert len(digests) == len(pictures) and len(set(digests)) == len(digests)
    return pictures, {d: n for n, d in enumerate(digests)}


def slow_simple(port, frames, counts):
    it = iter(VideoStreamSimple(drone_ip="127.0.0.1", timeout=2.0, config=config_for_port(port)))
    try:
        for f in it:
            frames.append((digest(f.image), time.monotonic()))
            time.sleep(SLOW)
    except TimeoutError:
        pass
    counts.append((it.skipped_frames, it.skipped_packets))


def slow_threaded(port, frames, counts):
    stream = VideoStream(drone_ip="127.0.0.1", timeout=2.0, config=config_for_port(port))

    def slow_callback(frame):
        frames.append((digest(frame.image), time.monotonic()))
        time.sleep(SLOW)
    stream.add_callback(slow_callback)
    stream.start(blocking=True)
    counts.append((stream.skipped_frames, stream.skipped_packets))


# A camera at 30 pictures a second read by an application that takes 0.1 s per frame (the
# iterating reader read slowly; the threaded receiver with a slow callback): every frame it gets
# is one of the camera's pictures whole, at most some two frame intervals behind the newest, and
# nothing comes long after the camera's last picture; the pictures passed over are counted.
@pytest.mark.parametrize("reader", [slow_simple, slow_threaded], ids=["iterating", "threaded"])
def test_a_slow_application_gets_the_newest_picture(camera, reader):
    pictures, index = camera
    port = free_rtp_port()
    frames, counts = [], []
    t = threading.Thread(target=reader, args=(port, frames, counts))
    t.start()
    try:
        assert wait_until(lambda: listening(port) or not t.is_alive(), 10) and t.is_alive()
        ended, _ = replay_paced(pictures, port, {}, picture_gap=1 / RATE)
    finally:
        t.join(30)
    assert not t.is_alive() and counts
    assert frames and all(d in index for d, _ in frames), "a frame that is no picture of the camera"
    ages = [at - ended[index[d]] for d, at in frames]
    numbers = [index[d] for d, _ in frames]
    assert numbers == sorted(set(numbers))
    assert max(ages) < 0.25, list(zip(numbers, [round(a, 3) for a in ages]))
    assert frames[-1][1] - ended[-1] < 0.5, (frames[-1][1] - ended[-1], numbers[-5:])
    skipped_frames, _ = counts[0]
    # Every picture between the first frame and the last that was not handed on was passed over.
    assert skipped_frames >= numbers[-1] - numbers[0] + 1 - len(frames) > 0, (skipped_frames, numbers)
