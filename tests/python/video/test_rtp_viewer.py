"""The link's own video viewer (TaskController.udp_rtp_udp_recive_thread / udp_Rtp, started by
Controlserver.single_fly_flip_rtp): real H.264 over RTP on loopback read by the library's own
receiver (its ports, no file written), the lines it prints, its window under Xvfb, and how it ends
(time-out, the stream's end, q, the link's stop, Ctrl-C, errors)."""
import _thread
import os
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from controlserver_support import connect as connect_server, make_server, time_scale  # noqa: F401
from taskcontroller_support import connect as connect_link, make_link, protocol_values  # noqa: F401
from test_video_pauses import RATE, captured, is_key, replay
from video_support import (free_rtp_port, needs_h264, rtp_receiver_bound as listening, send_rtp, source_args,
                           udp_port_bound, wait_until)

pytestmark = pytest.mark.timeout(60)

RED = (0, 0, 255)


# The viewer's lines; none of them is ever on standard output.
VIEWER_LINES = ("Starting video stream", "Waiting for video data", "Video stream", "First frame received",
                "Total frames decoded", "Controller stopped", "rtp viewer:")


class Printed:
    """What the process wrote to standard error: the viewer's lines are the library's on whichever
    thread it runs, written there by the library's line writer a moment later (a read waits for
    it). Read only while nothing writes: a read of the captured output empties it, and a line
    written meanwhile could be lost."""

    def __init__(self, capfd):
        self.capfd = capfd
        self.err = ""

    def text(self):
        got = self.capfd.readouterr()
        assert not [line for line in got.out.splitlines() if line.startswith(VIEWER_LINES)], got.out
        self.err += got.err
        return self.err

    def in_order(self, *parts):
        in_order(self.text(), *parts)


def in_order(text, *parts):
    """Each part appears in `text` after the one before it (other writers' lines may come between)."""
    at = 0
    for part in parts:
        found = text.find(part, at)
        assert found >= 0, f"{part!r} not found after position {at} in:\n{text}"
        at = found + len(part)


@pytest.fixture
def printed(capfd):
    return Printed(capfd)


@pytest.fixture
def temp_dir(tmp_path, monkeypatch):
    """The temporary directory (TMPDIR): the viewer writes nothing there."""
    d = tmp_path / "tmp"
    d.mkdir()
    monkeypatch.setenv("TMPDIR", str(d))
    return d


@pytest.fixture
def viewer_timeout():
    """set(seconds): the viewer's wait for data, put back to 30 s after the test."""
    from tarvik import _testing
    yield _testing.set_viewer_timeout
    _testing.set_viewer_timeout(None)


def viewer_link(make_link, drone, drone_id=None):
    """A link to the simulated drone whose viewer port (base + 2 x id) is a free RTP port; (link, port)."""
    port = free_rtp_port()
    from tarvik.config import DroneConfig
    config = DroneConfig(network=drone.network_config(rtp_base_port=port - 2 * (drone_id or 1)))
    return connect_link(make_link, config), port


def written(directory):
    """What was written to `directory`, but for the window toolkit's runtime folder (made by the
    window host, which finds no XDG_RUNTIME_DIR)."""
    return [p for p in directory.iterdir() if not (p.is_dir() and p.name.startswith("runtime-"))]


def let_go(port):
    """Neither the viewer's RTP port nor its RTCP neighbour is bound."""
    return not udp_port_bound(port) and not udp_port_bound(port + 1)


def link_viewer_alive(server):
    return server._taskcontroller._rtp_recive_msg_thread.is_alive()


def ended(link, timeout=15):
    return wait_until(lambda: not link._rtp_recive_msg_thread.is_alive(), timeout)


def red_spot(display):
    mask = display.find_color(RED, tolerance=40)
    if mask.sum() < 100:
        return None
    ys, xs = np.nonzero(mask)
    return int(np.median(xs)), int(np.median(ys))


# --- without video ------------------------------------------------------------------------------


@pytest.mark.sim_drone(plane_status_hz=0)
@pytest.mark.parametrize("drone_id", [None, 3])
def test_the_port_and_the_time_out(sim_drone, make_link, protocol_values, printed, temp_dir, viewer_timeout,
                                   drone_id):
    protocol_values.drone_id = 7          # the process-wide value steers no link: its drone's report does
    link, port = viewer_link(make_link, sim_drone, drone_id)
    if drone_id is not None:
        from simdrone import wire
        sim_drone.send(wire.plane_status(drone_id))
        assert wait_until(lambda: link.drone_id == drone_id)
    viewer_timeout(2)                     # the call returns at once, never after the time-out
    assert link._rtp_recive_msg_thread is None
    started = time.monotonic()
    assert link.udp_rtp_udp_recive_thread() is None
    assert time.monotonic() - started < 2  # (the first call also loads the video library)
    thread = link._rtp_recive_msg_thread
    assert thread.name == "UDP_RECIVE_THREAD" and thread.daemon

    # The library's receiver holds the port and its RTCP neighbour while it waits, and nothing is written.
    assert wait_until(lambda: listening(port), 10)
    assert written(temp_dir) == []

    assert ended(link)
    printed.in_order(f"Starting video stream on UDP port {port}\n", "Waiting for video data...\n",
                     "Video stream error: no video data within 2 s\n",
                     "rtp viewer: failed while opening the stream", "Video stream closed\n")
    assert "Video stream opened" not in printed.err and "SDP" not in printed.err
    assert let_go(port) and written(temp_dir) == []
    assert protocol_values.drone_id == 7 and link.drone_id == drone_id


@pytest.mark.sim_drone(plane_status_hz=0)
def test_stopping_the_link_ends_a_viewer_waiting_for_data(sim_drone, make_link, printed, temp_dir):
    link, port = viewer_link(make_link, sim_drone)
    link.udp_rtp_udp_recive_thread()
    assert wait_until(lambda: listening(port), 10)    # waiting for data by now
    started = time.monotonic()
    link.stop_all_task()
    assert time.monotonic() - started < 2          # not the 30 s of the time-out
    assert not link._rtp_recive_msg_thread.is_alive() and link._viewers_running() == 0
    printed.in_order("Waiting for video data...\n", "Controller stopped\n", "Video stream closed\n")
    assert "Video stream error" not in printed.text()
    assert let_go(port) and written(temp_dir) == []


@pytest.mark.sim_drone(plane_status_hz=0)
def test_a_viewer_started_on_a_stopped_link_ends_at_once(sim_drone, make_link, printed, temp_dir):
    link, _ = viewer_link(make_link, sim_drone)
    link.stop_all_task()
    link.udp_rtp_udp_recive_thread()
    assert ended(link, timeout=3)
    printed.in_order("Waiting for video data...\n", "Controller stopped\n", "Video stream closed\n")
    assert "Video stream opened" not in printed.err
    assert written(temp_dir) == []


@pytest.mark.sim_drone(plane_status_hz=0)
def test_a_port_in_use_is_the_viewers_error(sim_drone, make_link, printed, temp_dir):
    link, port = viewer_link(make_link, sim_drone)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as held:
        held.bind(("0.0.0.0", port))
        link.udp_rtp_udp_recive_thread()
        assert ended(link)
        assert not udp_port_bound(port + 1)        # the RTCP port is not left bound
    printed.in_order(f"Starting video stream on UDP port {port}\n", "Waiting for video data...\n",
                     f"Video stream error: Could not open the input: UDP port {port} is in use\n",
                     "Video stream closed\n")
    assert "rtp viewer: failed while opening the stream" in printed.err
    assert "Video stream opened" not in printed.err


@pytest.mark.sim_drone(plane_status_hz=0)
def test_ctrl_c_ends_the_viewer_run_on_the_callers_thread(sim_drone, make_link, printed, temp_dir,
                                                           python_sigint):
    link, port = viewer_link(make_link, sim_drone)
    timer = threading.Timer(0.5, _thread.interrupt_main)
    timer.start()
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            link.udp_Rtp()
    finally:
        timer.join()
    assert time.monotonic() - started < 3
    printed.in_order("Waiting for video data...\n", "Video stream closed\n")
    assert "Video stream error" not in printed.text()
    assert let_go(port) and written(temp_dir) == []


def test_the_viewer_needs_a_connection(make_server, printed):
    server = make_server()
    with pytest.raises(RuntimeError, match="connect"):
        server.single_fly_flip_rtp()
    time.sleep(0.2)
    assert "Starting video stream" not in printed.text()


# --- with video -----------------------------------------------------------------------------------


@needs_h264
@pytest.mark.sim_drone(plane_id=2, stats_hz=20, plane_status_hz=20)
def test_the_viewer_shows_the_stream_until_the_link_is_closed(sim_drone, make_server, time_scale, printed,
                                                              temp_dir, virtual_display, tmp_path):
    # The display is shared with the tests before this one (in this worker, one at a time): the
    # window of a stage whose owner has gone closes within moments, so this test starts once no
    # picture of theirs is left on the screen.
    assert wait_until(lambda: red_spot(virtual_display) is None, 10)
    port = free_rtp_port()
    from tarvik.config import DroneConfig
    server = make_server(DroneConfig(network=sim_drone.network_config(rtp_base_port=port - 4)))
    assert connect_server(server, tmp_path)
    time_scale.set(0.05)
    # The call returns before any picture exists: the camera starts sending only afterwards (a
    # picture decoded at once would race a look at the screen).
    started = time.monotonic()
    assert server.single_fly_flip_rtp() is None
    assert time.monotonic() - started < 2  # (the first call also loads the video library)
    assert link_viewer_alive(server) and red_spot(virtual_display) is None
    with send_rtp(port, seconds=30, size=(320, 240)):
        assert wait_until(lambda: red_spot(virtual_display), 10)
        link = server._taskcontroller
        server.disconnect()
        assert not link._rtp_recive_msg_thread.is_alive()
    printed.in_order(f"Starting video stream on UDP port {port}\n", "Video stream opened, waiting for first frame...\n",
                     "First frame received: 320x240\n", "Controller stopped\nTotal frames decoded: ",
                     "\nVideo stream closed\n")
    assert printed.err.count("First frame received") == 1
    assert int(printed.err.split("Total frames decoded: ")[1].split("\n")[0]) >= 1
    assert written(temp_dir) == []
    assert wait_until(lambda: red_spot(virtual_display) is None, 5)   # every window closed


@needs_h264
@pytest.mark.sim_drone(plane_status_hz=0)
def test_q_in_the_window_ends_the_viewer(sim_drone, make_link, printed, temp_dir, virtual_display):
    link, port = viewer_link(make_link, sim_drone)
    with send_rtp(port, seconds=30, size=(320, 240)):
        link.udp_rtp_udp_recive_thread()
        assert wait_until(lambda: red_spot(virtual_display), 20)
        spot = red_spot(virtual_display)
        # keys are polled only between frames: press until the viewer has ended
        assert wait_until(lambda: (virtual_display.press("q", at=spot), not link._rtp_recive_msg_thread.is_alive())[1],
                          10, interval=0.2)
    printed.in_order("First frame received: 320x240\n", "Total frames decoded: ", "\nVideo stream closed\n")
    assert int(printed.err.split("Total frames decoded: ")[1].split("\n")[0]) >= 1
    assert "Controller stopped" not in printed.err
    assert written(temp_dir) == []


@pytest.fixture(scope="module")
def keyframe_once():
    """Two seconds of a 320x240 camera at 30 pictures a second with one keyframe (the first)."""
    pictures = captured(source_args(320, 240, RATE, pattern="red_blue"), 2.0, gop=1000)
    assert [n for n, p in enumerate(pictures) if any(is_key(x) for x in p)] == [0] and len(pictures) >= 50
    return pictures


def window_picture(display):
    """The 320x240 red_blue picture the screen shows (its red half's top left corner found), or None."""
    red = display.find_color(RED, tolerance=40)
    if red.sum() < 100:
        return None
    ys, xs = np.nonzero(red)
    return display.screen()[ys.min():ys.min() + 240, xs.min():xs.min() + 320].astype(np.int16)


def differs(a, b):
    """Two pictures of the screen differ in more than a few pixels."""
    return a is not None and b is not None and a.shape == b.shape and \
        int((np.abs(a - b).max(axis=2) > 40).sum()) > 20


# The second picture is lost and no keyframe follows: a receiver of whole pictures only would hand
# the first alone, the viewer's (the library's receiver, every picture marked) keeps the window
# moving. Once the first picture is on the screen the rest is sent, and the window shows another.
# No file is written; the ports are let go.
@needs_h264
@pytest.mark.sim_drone(plane_status_hz=0)
def test_a_lossy_stream_keeps_the_window_moving(sim_drone, make_link, printed, temp_dir, virtual_display,
                                               keyframe_once):
    lost = [list(p) for p in keyframe_once]
    del lost[1][len(lost[1]) // 2]
    assert wait_until(lambda: red_spot(virtual_display) is None, 10)
    link, port = viewer_link(make_link, sim_drone)
    link.udp_rtp_udp_recive_thread()
    assert wait_until(lambda: listening(port), 10)
    replay(lost[:1], port)
    assert wait_until(lambda: window_picture(virtual_display) is not None, 20)
    first = window_picture(virtual_display)
    replay(lost[1:], port, picture_gap=1 / RATE)
    assert wait_until(lambda: differs(window_picture(virtual_display), first), 10)
    assert written(temp_dir) == []
    link.stop_all_task()
    assert ended(link)
    printed.in_order("Video stream opened, waiting for first frame...\n", "First frame received: 320x240\n",
                     "Controller stopped\nTotal frames decoded: ", "\nVideo stream closed\n")
    assert "Video stream error" not in printed.err
    assert int(printed.err.split("Total frames decoded: ")[1].split("\n")[0]) >= 2
    assert let_go(port) and written(temp_dir) == []
    assert wait_until(lambda: red_spot(virtual_display) is None, 5)


CHILD = """
import sys
from tarvik.config import DroneConfig, NetworkConfig
from tarvik.system.taskcontroller import TaskController
port, tcp_port = int(sys.argv[1]), int(sys.argv[2])
config = DroneConfig(network=NetworkConfig(drone_ip="127.0.0.1", rtp_base_port=port - 2, tcp_port=tcp_port,
                                           udp_status_port=0, udp_command_port=tcp_port))
link = TaskController("127.0.0.1", config, enable_file_logging=False)
link.udp_Rtp()
link.stop_all_task()
print("done")
"""


@needs_h264
def test_without_a_display_the_window_error_is_printed_and_everything_cleaned_up(tmp_path):
    from taskcontroller_support import closed_tcp_port

    port = free_rtp_port()
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY")}
    env["TMPDIR"] = str(tmp_path)
    with send_rtp(port, seconds=30):
        r = subprocess.run([sys.executable, "-c", CHILD, str(port), str(closed_tcp_port())], env=env,
                           capture_output=True, text=True, timeout=45)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "done"
    lines = [line for line in r.stderr.splitlines() if not line.startswith("rtp viewer: ")]
    at = lines.index("Video stream opened, waiting for first frame...")
    assert lines[at + 1:at + 3] == ["Video stream error: No display available: DISPLAY is not set",
                                    "Video stream closed"]
    assert "rtp viewer: failed while opening the window" in r.stderr
    assert written(tmp_path) == []


@pytest.mark.sim_drone(plane_status_hz=0)
@pytest.mark.parametrize("target", ["path", "off"])
def test_the_viewers_lines_follow_the_library_lines_switch(sim_drone, make_link, printed, temp_dir,
                                                           viewer_timeout, tmp_path, target):
    """The video runtime's lines go through the library's one writer: set_lines reaches them."""
    import tarvik
    from line_support import library_lines_written
    path = tmp_path / "lines.txt"
    link, port = viewer_link(make_link, sim_drone)
    viewer_timeout(0.5)
    tarvik.set_lines(str(path) if target == "path" else None)
    try:
        link.udp_rtp_udp_recive_thread()
        assert ended(link)
        assert library_lines_written()
    finally:
        tarvik.set_lines()
    if target == "path":
        in_order(path.read_text(), f"Starting video stream on UDP port {port}\n",
                 "Video stream error: no video data within 0.5 s", "Video stream closed\n")
    else:
        assert not path.exists()
    assert not [line for line in printed.text().splitlines() if line.startswith(VIEWER_LINES)]
