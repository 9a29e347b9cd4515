"""The receivers' BGR pictures at sizes a camera or a user's file may have: every column of
every row equals what the ffmpeg program makes of the same file with the same scaler flags."""
import subprocess

import numpy as np
import pytest

from tarvik.video import RTSPStream, StreamState
from video_support import FFMPEG, needs_h264, write_h264

pytestmark = pytest.mark.timeout(120)

# The converter's scaler flags as the ffmpeg program names them.
SWS_FLAGS = "bilinear"


def ffmpeg_bgr(path, w, h):
    """Every picture of the file as the ffmpeg program converts it to packed BGR24."""
    out = subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-i", str(path), "-sws_flags", SWS_FLAGS,
                          "-f", "rawvideo", "-pix_fmt", "bgr24", "-"], capture_output=True, check=True, timeout=60).stdout
    return np.frombuffer(out, np.uint8).reshape(-1, h, w, 3)


def decoded(path):
    s = RTSPStream(str(path), buffer_size=0)
    got = []
    s.add_callback(lambda f: got.append(f.image.copy()))
    s.start(blocking=True)
    assert s.state is StreamState.STOPPED and s.last_error is None
    return got


def assert_same_pictures(got, want):
    # The packets read while probing are not decoded: the receiver's pictures are the file's last ones.
    assert len(got) >= len(want) // 2, (len(got), len(want))
    for i, (a, b) in enumerate(zip(got, want[len(want) - len(got):])):
        assert a.shape == b.shape
        if not np.array_equal(a, b):
            cols = np.nonzero((a != b).any(axis=(0, 2)))[0]
            pytest.fail(f"picture {i}: columns {cols.min()}..{cols.max()} differ ({len(cols)} of {a.shape[1]})")


@needs_h264
@pytest.mark.parametrize("size", [(322, 242), (328, 240), (100, 50), (854, 480), (1366, 768)],
                         ids=lambda s: f"{s[0]}x{s[1]}")
def test_every_pixel_as_the_ffmpeg_program_makes_it(tmp_path, size):
    w, h = size
    path = write_h264(tmp_path / "clip.mp4", frames=12, size=size, gop=5, container="mp4", pattern="testsrc")
    got = decoded(path)
    assert all(a.shape == (h, w, 3) for a in got)
    assert_same_pictures(got, ffmpeg_bgr(path, w, h))


@needs_h264
def test_the_same_file_five_times_in_one_process(tmp_path):
    path = write_h264(tmp_path / "clip.mp4", frames=12, size=(328, 240), gop=5, container="mp4", pattern="testsrc")
    want = ffmpeg_bgr(path, 328, 240)
    for _ in range(5):
        assert_same_pictures(decoded(path), want)
