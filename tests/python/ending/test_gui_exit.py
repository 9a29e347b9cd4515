"""A program that showed a preview window ends without a word from the window toolkit: each case
runs in a child interpreter on the tests' virtual X display and must leave stderr empty."""

import os
import subprocess
import sys

import pytest

pytestmark = pytest.mark.timeout(60)

CHILD = """
import atexit
import sys
import time
import numpy as np
late = []
atexit.register(lambda: [end() for end in late])   # runs after the library's own exit hooks
from tarvik.video import Frame, VideoDisplay, VideoDisplayAsync, VideoStream
f = Frame(image=np.full((48, 64, 3), 90, np.uint8))
how = sys.argv[1]
if how == "async":
    d = VideoDisplayAsync(window_name="child")
    d.update(f)
    d.start()
    give_up = time.monotonic() + 10
    while not d._display._fps_times and time.monotonic() < give_up:
        time.sleep(0.01)
    assert d._display._fps_times, "the frame was not shown"
else:
    d = VideoDisplay(window_name="child")
    for _ in range(3):
        d(f)
    if how == "closed":
        d.close()
    elif how == "closed by an exit hook":
        late.append(d.close)
    elif how == "its receiver stopped by an exit hook":
        s = VideoStream(drone_ip="127.0.0.1")
        s.add_callback(d)
        late.append(s.stop)
print("shown")
"""


@pytest.mark.parametrize("how", ["left open", "closed", "async", "closed by an exit hook",
                                 "its receiver stopped by an exit hook"])
def test_no_toolkit_lines_at_exit(virtual_display, tmp_path, how):
    import tarvik.video.display as d

    if not d._toolkit().startswith("QT"):
        pytest.skip(f"OpenCV's window toolkit is {d._toolkit()}, not Qt")
    runtime_dir = tmp_path / "xdg"
    runtime_dir.mkdir(mode=0o700)  # else Qt says where it put its own
    env = {**os.environ, "XDG_RUNTIME_DIR": str(runtime_dir)}
    r = subprocess.run([sys.executable, "-c", CHILD, how], env=env, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "shown"
    assert r.stderr == ""
