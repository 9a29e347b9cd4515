"""The preview window, its threaded form and show_frame, on a real X server (Xvfb started by
the tests): what reaches the screen, keys typed through XTEST, the overlay, the frame-rate
meter, screenshots, and the display check (in child processes: no display, Qt offscreen)."""
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from display_support import wait_for

pytestmark = [pytest.mark.timeout(60), pytest.mark.usefixtures("virtual_display")]

GREEN = (17, 200, 33)
MAGENTA = (190, 20, 170)
_names = iter(range(10**6))


def window_name():
    return f"test-window-{next(_names)}"


def frame(color=GREEN, size=(320, 240), number=0, detections=()):
    from tarvik.video import Frame

    img = np.zeros((size[1], size[0], 3), np.uint8)
    img[:] = color
    return Frame(image=img, frame_number=number, detections=list(detections))


def detection(label="cat", confidence=0.875, color=(255, 0, 0), box=(40, 60, 50, 40)):
    from tarvik.video import BoundingBox, Detection

    return Detection(label=label, confidence=confidence, color=color,
                     bbox=BoundingBox(x=box[0], y=box[1], width=box[2], height=box[3]))


def shown_box(screen, color):
    """The bounding box (x0, y0, x1, y1) of the screen pixels in `color`, or None."""
    mask = screen.find_color(color)
    if mask.sum() == 0:
        return None
    ys, xs = np.nonzero(mask)
    return xs.min(), ys.min(), xs.max() + 1, ys.max() + 1


def show_until(display, f, pred, timeout=10):
    return wait_for(lambda: (display(f), pred())[1], timeout)


def prop(name, which):
    import tarvik.video.display as d

    return d._window_property(name, getattr(d, f"_WND_PROP_{which}"))


# --- VideoDisplay on screen ----------------------------------------------------------------


# A preview stage on a receiver (as start_video_stream adds it) with a display that answers: the
# decode thread starts the display check without waiting for it, then opens the window and shows
# the stream, and the frames go on to the next stage.
def test_a_display_stage_on_a_receiver_shows_the_stream(virtual_display):
    from tarvik.video import VideoDisplay, VideoStream
    from video_support import ENCODER, config_for_port, free_rtp_port, send_rtp, udp_port_bound

    if ENCODER is None:
        pytest.skip("no ffmpeg program with an H.264 encoder")
    port = free_rtp_port()
    d = VideoDisplay(window_name=window_name(), show_fps=False, show_info=False)
    stream = VideoStream(drone_ip="127.0.0.1", timeout=5.0, config=config_for_port(port))
    stream.add_callback(d)
    counted = []
    stream.add_callback(lambda f: counted.append(f.frame_number))
    stream.start()
    try:
        assert wait_for(lambda: udp_port_bound(port), 10)
        with send_rtp(port, seconds=3.0, rate=30) as sender:
            # the stream's left half is red, its right half blue
            assert wait_for(lambda: shown_box(virtual_display, (0, 0, 255)) and shown_box(virtual_display, (255, 0, 0)),
                            10)
            assert d._window_created
            assert sender.wait(30) == 0
        # every picture went on to the next stage or was counted (a busy machine may hold the
        # stages back: latest wins)
        assert wait_for(lambda: len(counted) + stream.skipped_frames >= 85, 5), (len(counted), stream.skipped_frames)
    finally:
        stream.stop()
        d.close()


# A stop whose wait ends before the run does (a callback busy past the stop's time-out): the run
# closes the preview window itself as it ends, after its last frame, and nothing opens it again.
def test_a_stop_that_outwaits_its_time_out_still_closes_the_window(virtual_display):
    from tarvik.video import VideoDisplay, VideoStream
    from video_support import ENCODER, config_for_port, free_rtp_port, send_rtp, udp_port_bound

    if ENCODER is None:
        pytest.skip("no ffmpeg program with an H.264 encoder")
    port = free_rtp_port()
    d = VideoDisplay(window_name=window_name(), show_fps=False, show_info=False)
    stream = VideoStream(drone_ip="127.0.0.1", timeout=5.0, config=config_for_port(port))
    stream.add_callback(d)
    busy = threading.Event()
    release = threading.Event()

    def slow(f):
        if busy.is_set():
            release.wait(1.5)
    stream.add_callback(slow)
    stream.start()
    try:
        assert wait_for(lambda: udp_port_bound(port), 10)
        with send_rtp(port, seconds=3.0, rate=30):
            assert wait_for(lambda: d._window_created, 10)
            busy.set()
            time.sleep(0.2)  # a frame now waits in the slow callback
            began = time.monotonic()
            stream.stop(timeout=0.1)
            assert time.monotonic() - began < 1.0
            assert wait_for(lambda: not d._window_created, 5)
            time.sleep(0.3)
            assert not d._window_created
    finally:
        release.set()
        stream.stop()
        d.close()


def test_frames_reach_the_screen_and_come_back_untouched(virtual_display):
    from tarvik.video import VideoDisplay

    d = VideoDisplay(window_name=window_name(), show_fps=False, show_info=False)
    assert not d._window_created and d.fps == 0.0 and not d.should_stop
    f = frame(GREEN)
    before = f.image.copy()
    assert d(f) is f
    assert d._window_created and d.fps == 0.0  # one reading gives no rate yet
    assert show_until(d, f, lambda: shown_box(virtual_display, GREEN))
    x0, y0, x1, y1 = shown_box(virtual_display, GREEN)
    assert (x1 - x0, y1 - y0) == (320, 240)
    # The next picture replaces it on screen: video moves.
    g = frame(MAGENTA)
    assert show_until(d, g, lambda: shown_box(virtual_display, MAGENTA) and not shown_box(virtual_display, GREEN))
    assert np.array_equal(f.image, before)
    d.close()
    assert wait_for(lambda: not shown_box(virtual_display, MAGENTA))


@pytest.mark.parametrize("scale, size", [(0.5, (160, 120)), (0.75, (240, 180)), (1.0, (320, 240))])
def test_scale_sizes_the_shown_picture(virtual_display, scale, size):
    from tarvik.video import VideoDisplay

    d = VideoDisplay(window_name=window_name(), show_fps=False, show_info=False, scale=scale)
    f = frame(GREEN)
    try:
        assert show_until(d, f, lambda: (b := shown_box(virtual_display, GREEN)) and (b[2] - b[0], b[3] - b[1]) == size)
        assert f.image.shape == (240, 320, 3)
    finally:
        d.close()


def test_scale_that_empties_the_picture_fails_and_the_next_frame_shows():
    from tarvik.video import VideoDisplay

    d = VideoDisplay(window_name=window_name(), scale=0.001)
    with pytest.raises(Exception):
        d(frame())
    d.scale = 1.0
    d(frame())
    d.close()


# Arguments a window cannot take are refused naming them, and the next good call shows: a window
# name that UTF-8 cannot carry (a lone surrogate) or holding a NUL, a picture of 2 channels.
@pytest.mark.parametrize("bad", ["name", "nul-name", "image"])
@pytest.mark.parametrize("how", ["show_frame", "VideoDisplay"])
def test_a_window_name_or_picture_the_window_cannot_take_is_refused_by_name(virtual_display, bad, how):
    from tarvik.video import Frame, VideoDisplay, show_frame

    name = {"name": "lone \ud800 surrogate", "nul-name": "cut\0name"}.get(bad) or window_name()
    shown = Frame(image=np.zeros((240, 320, 2), np.uint8)) if bad == "image" else frame()
    d = VideoDisplay(window_name=name) if how == "VideoDisplay" else None
    refusal = "frame.image must have 1, 3 or 4" if bad == "image" else "window_name must be text"
    with pytest.raises(ValueError, match=refusal):
        if d:
            d(shown)
        else:
            show_frame(shown, window_name=name, wait_key=1)
    good = window_name()
    if d:
        d.window_name = good
        assert show_until(d, frame(), lambda: shown_box(virtual_display, GREEN))
        d.close()
    else:
        assert show_frame(frame(MAGENTA), window_name=good, wait_key=1) == -1


def test_window_created_once_closed_and_created_again():
    from tarvik.video import VideoDisplay

    never = VideoDisplay(window_name=window_name())
    never.close()
    never.close()
    assert not never._window_created

    name = window_name()
    d = VideoDisplay(window_name=name)
    d(frame())
    d(frame())
    assert d._window_created and prop(name, "VISIBLE") == 1.0
    assert prop(name, "AUTOSIZE") == 1.0
    d.close()
    assert not d._window_created
    d.close()
    d(frame())
    assert d._window_created
    d.close()


def test_fullscreen_window_and_key_f_flipping_it():
    from tarvik.video import VideoDisplay

    name = window_name()
    d = VideoDisplay(window_name=name, fullscreen=True)
    f = frame()
    d(f)
    assert wait_for(lambda: (d(f), prop(name, "FULLSCREEN") == 1.0)[1])
    d._handle_key(102, f)
    assert d.fullscreen is False
    assert wait_for(lambda: (d(f), prop(name, "FULLSCREEN") == 0.0)[1])
    d._handle_key(102, f)
    assert d.fullscreen is True
    assert wait_for(lambda: (d(f), prop(name, "FULLSCREEN") == 1.0)[1])
    d.close()


def test_keys_typed_in_the_window(virtual_display):
    from tarvik.video import VideoDisplay

    keys = []
    d = VideoDisplay(window_name=window_name(), show_fps=False, show_info=False, on_key=keys.append)
    f = frame(GREEN)
    assert show_until(d, f, lambda: shown_box(virtual_display, GREEN))
    x0, y0, x1, y1 = shown_box(virtual_display, GREEN)
    at = ((x0 + x1) // 2, (y0 + y1) // 2)
    for keysym, code in [("d", 100), ("i", 105), ("x", 120), ("q", 113)]:
        virtual_display.press(keysym, at=at)
        assert show_until(d, f, lambda: keys and keys[-1] == code), keys
    assert keys == [100, 105, 120, 113]
    assert d.show_detections is False and d.show_info is True and d.should_stop
    d(f)  # frames go on being shown after a stop request
    assert d.should_stop
    d.close()


# --- keys, without a window ----------------------------------------------------------------


@pytest.mark.parametrize(
    "code, stop, seen, flipped",
    [
        (-1, False, [], None),
        (113, True, [113], None),
        (113 | 0x10_0000, True, [113], None),  # bits above the low byte are dropped
        (27, True, [27], None),
        (81, False, [81], None),  # Q: an ordinary key
        (100, False, [100], "show_detections"),
        (105, False, [105], "show_info"),
        (70, False, [70], None),
    ],
)
def test_key_table(code, stop, seen, flipped):
    from tarvik.video import VideoDisplay

    keys = []
    d = VideoDisplay(on_key=lambda k: keys.append((k, d.show_detections, d.show_info)))
    d._handle_key(code, frame())
    assert d.should_stop is stop and d._should_stop is stop
    assert [k for k, _, _ in keys] == seen
    if flipped:
        assert getattr(d, flipped) is False
        # on_key runs after the built-in effect, and sees it
        assert keys[0][1 if flipped == "show_detections" else 2] is False


def test_an_error_of_on_key_comes_after_the_key_took_effect():
    from tarvik.video import VideoDisplay

    def boom(k):
        raise LookupError("key")

    d = VideoDisplay(on_key=boom)
    with pytest.raises(LookupError):
        d._handle_key(113, frame())
    assert d.should_stop


# --- screenshots ---------------------------------------------------------------------------


def test_screenshot_writes_the_plain_frame_once_per_name(tmp_path, monkeypatch, capsys):
    from tarvik.video import VideoDisplay

    monkeypatch.chdir(tmp_path)
    keys = []
    d = VideoDisplay(on_key=keys.append, scale=0.5)
    f = frame(GREEN, number=7, detections=[detection()])
    d._handle_key(115, f)
    d._handle_key(115, f)  # same second: a name of its own
    lines = [line for line in capsys.readouterr().out.splitlines() if line]
    assert len(lines) == 2 and all(line.startswith("Screenshot saved: ./drone_screenshot_") for line in lines)
    paths = [line.split(": ", 1)[1] for line in lines]
    assert len(set(paths)) == 2 and all(os.path.exists(p) for p in paths)
    assert paths[0].endswith(".jpg") and len(os.path.basename(paths[0])) == len("drone_screenshot_20250302_093000.jpg")
    assert keys == [115, 115]
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height,codec_name", "-of",
                            "csv=p=0", paths[0]], capture_output=True, text=True, check=True).stdout.strip()
    assert probe == "mjpeg,320,240"  # the frame's own size, not the scaled view
    # The unannotated picture: the detection box is not in the file.
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", paths[0], "-f", "rawvideo", "-pix_fmt", "bgr24", "-"],
                         capture_output=True, check=True).stdout
    img = np.frombuffer(raw, np.uint8).reshape(240, 320, 3).astype(int)
    assert np.abs(img - np.array(GREEN)).max() < 30


def test_screenshot_that_cannot_be_written_is_not_reported(tmp_path, monkeypatch, capsys):
    from tarvik.video import Frame, VideoDisplay

    monkeypatch.chdir(tmp_path)
    keys = []
    d = VideoDisplay(on_key=keys.append)
    bad = Frame(image=np.zeros((8, 8, 2), np.uint8))  # JPEG cannot hold two channels
    with pytest.raises(OSError):
        d._handle_key(115, bad)
    assert "Screenshot saved" not in capsys.readouterr().out
    assert keys == [] and not any(p.name.endswith(".jpg") and p.stat().st_size > 0 for p in tmp_path.iterdir())


# --- meter and overlay ---------------------------------------------------------------------


def test_frame_rate_meter_with_an_injected_clock():
    from tarvik.video import VideoDisplay

    now = [0.0]
    d = VideoDisplay()
    d._clock = lambda: now[0]
    d._update_fps()
    assert d.fps == 0.0
    for t in (0.5, 1.0):
        now[0] = t
        d._update_fps()
    assert d.fps == 2.0
    d._update_fps()  # a repeated reading still counts as a frame: 3 intervals over 1 s
    assert d.fps == 3.0
    d2 = VideoDisplay()
    d2._clock = lambda: now[0]
    for i in range(40):
        now[0] = i * 0.1
        d2._update_fps()
    assert len(d2._fps_times) == 30 and d2._fps_times[0] == pytest.approx(1.0)
    assert d2.fps == pytest.approx(29 / 2.9)
    for readings in ([5.0, 5.0], [5.0, 4.0]):  # no time passed, or a clock stepping back
        other = VideoDisplay()
        it = iter(readings)
        other._clock = lambda: next(it)
        other._update_fps()
        other._update_fps()
        assert other.fps == 0.0


def region_has(img, x0, y0, x1, y1, color, tol=40):
    part = img[y0:y1, x0:x1].astype(int)
    return bool(np.any(np.all(np.abs(part - np.array(color)) <= tol, axis=2)))


def test_overlay_elements_and_their_places():
    from tarvik.video import VideoDisplay

    d = VideoDisplay()
    d.set_recording(True)
    dets = [detection(label=f"obj{i}", color=(0, 200 - 20 * i, 255)) for i in range(7)]
    f = frame((0, 0, 0), size=(640, 480), number=42, detections=dets)
    img = np.zeros((480, 640, 3), np.uint8)
    assert d._draw_overlay(img, f) is img
    assert tuple(img[20, 620]) == (0, 0, 255)  # the recording dot
    assert region_has(img, 578, 8, 640, 30, (0, 0, 255))  # REC
    assert region_has(img, 10, 5, 130, 30, (0, 255, 0))  # FPS line
    assert region_has(img, 10, 35, 400, 55, (255, 255, 255))  # information line
    for i in range(5):  # five captions, the first lowest
        y = 480 - 20 - 20 * i
        assert region_has(img, 10, y - 12, 120, y + 2, dets[i].color, tol=10), i
    assert not region_has(img, 10, 480 - 140 - 12, 120, 480 - 120 + 2, (0, 80, 255), tol=10)

    quiet = VideoDisplay(show_fps=False, show_info=False, show_detections=False)
    img2 = np.zeros((480, 640, 3), np.uint8)
    quiet._draw_overlay(img2, f)
    assert not region_has(img2, 0, 0, 640, 60, (255, 255, 255), tol=100)
    assert region_has(img2, 10, 480 - 32, 120, 480 - 18, dets[0].color, tol=10)  # captions regardless


def test_information_line_text_width_grows_with_detections():
    from tarvik.video import VideoDisplay

    d = VideoDisplay(show_fps=False)
    plain, with_one = np.zeros((480, 640, 3), np.uint8), np.zeros((480, 640, 3), np.uint8)
    d._draw_overlay(plain, frame(size=(640, 480), number=42))
    d._draw_overlay(with_one, frame(size=(640, 480), number=42, detections=[detection(color=(255, 255, 255))]))

    def right_edge(img):
        cols = np.nonzero(np.any(img[35:55] > 200, axis=(0, 2)))[0]
        return cols.max()

    # "Frame: 42 | 640x480" versus "... | 1 detections"
    assert right_edge(with_one) > right_edge(plain) + 60


# --- VideoDisplayAsync ---------------------------------------------------------------------


def test_async_shows_the_newest_frame_and_drops_stale_ones(virtual_display):
    from tarvik.video import VideoDisplayAsync

    a = VideoDisplayAsync(window_name=window_name(), show_fps=False, show_info=False)
    a.update(frame(GREEN))
    a.update(frame(MAGENTA))  # replaces the first before the loop runs
    assert a._frame_pending
    a.start()
    a.start()  # one display thread
    # Its own window drawn (a window an earlier test's show_frame left may show the same colour),
    # on top of any other.
    assert wait_for(lambda: a._display._fps_times)
    assert wait_for(lambda: shown_box(virtual_display, MAGENTA) and not shown_box(virtual_display, GREEN))
    assert len(a._display._fps_times) == 1
    assert not a._frame_pending and a._thread_alive
    a.update(None)  # an empty slot: nothing more is shown
    time.sleep(0.3)
    assert len(a._display._fps_times) == 1
    a.stop()
    assert not a._thread_set and not a._thread_alive and not a._display._window_created
    assert not a.should_stop
    a.stop()
    # A frame parked while stopped is shown first after a restart.
    a.update(frame(GREEN))
    a.start()
    assert wait_for(lambda: shown_box(virtual_display, GREEN))
    a.stop()


def test_async_keeps_up_with_a_fast_producer(virtual_display):
    from tarvik.video import VideoDisplayAsync

    a = VideoDisplayAsync(window_name=window_name(), show_fps=False, show_info=False)
    a.start()
    started = time.monotonic()
    for i in range(300):  # update never waits for the window
        a.update(frame(GREEN if i < 299 else MAGENTA, number=i))
    assert time.monotonic() - started < 2.0
    assert wait_for(lambda: shown_box(virtual_display, MAGENTA))
    assert len(a._display._fps_times) < 300
    a.stop()


def test_q_in_the_window_ends_the_loop_and_the_window_stays(virtual_display):
    from tarvik.video import VideoDisplayAsync

    a = VideoDisplayAsync(window_name=window_name(), show_fps=False, show_info=False)
    a.start()
    a.update(frame(GREEN))
    assert wait_for(lambda: shown_box(virtual_display, GREEN))
    x0, y0, x1, y1 = shown_box(virtual_display, GREEN)
    # keys are polled only while frames arrive
    wait_for(lambda: (virtual_display.press("q", at=((x0 + x1) // 2, (y0 + y1) // 2)), a.update(frame(GREEN)),
                      time.sleep(0.05), not a._thread_alive)[-1])
    assert not a._thread_alive and a._thread_set and a.should_stop
    shown = len(a._display._fps_times)
    a.update(frame(MAGENTA))
    a.start()  # ended, not stopped: nothing happens
    time.sleep(0.3)
    assert len(a._display._fps_times) == shown and shown_box(virtual_display, GREEN)
    a.stop()
    assert not shown_box(virtual_display, GREEN)
    a.update(frame(MAGENTA))
    a.start()  # the stop request stays: the new loop ends after one frame
    assert wait_for(lambda: not a._thread_alive)
    assert len(a._display._fps_times) == shown + 1
    a.stop()


def test_restart_after_a_stop_that_gave_up_waits_for_the_old_loop(virtual_display):
    from tarvik.video import VideoDisplayAsync

    release = threading.Event()

    def slow_key(k):
        release.wait(1.0)

    a = VideoDisplayAsync(window_name=window_name(), show_fps=False, show_info=False, on_key=slow_key)
    a.start()
    a.update(frame(GREEN))
    assert wait_for(lambda: shown_box(virtual_display, GREEN))
    x0, y0, x1, y1 = shown_box(virtual_display, GREEN)
    virtual_display.press("x", at=((x0 + x1) // 2, (y0 + y1) // 2))
    a.update(frame(GREEN))  # the loop polls the key and blocks in on_key
    time.sleep(0.3)
    started = time.monotonic()
    a.stop(timeout=0.05)
    assert time.monotonic() - started < 0.5 and not a._thread_set
    a.start()  # waits for the old loop instead of running a second one beside it
    assert a._thread_alive
    a.update(frame(MAGENTA))
    assert wait_for(lambda: shown_box(virtual_display, MAGENTA))
    a.stop()


def test_async_construction_takes_keywords_only():
    from tarvik.video import VideoDisplayAsync

    with pytest.raises(TypeError):
        VideoDisplayAsync("Drone Video")
    with pytest.raises(TypeError):
        VideoDisplayAsync(colour=True)
    a = VideoDisplayAsync()
    assert a._display.window_name == "Drone Video" and a._display.show_fps is True
    a.stop()  # never started: nothing to wait for
    assert not a.should_stop


# --- show_frame ----------------------------------------------------------------------------


def test_show_frame_times_out_and_the_window_stays(virtual_display):
    from tarvik.video import show_frame

    name = window_name()
    f = frame(GREEN, detections=[detection(color=(255, 255, 255))])
    before = f.image.copy()
    started = time.monotonic()
    assert show_frame(f, window_name=name, wait_key=200, show_detections=False) == -1
    assert 0.15 < time.monotonic() - started < 3
    assert shown_box(virtual_display, GREEN) and prop(name, "VISIBLE") == 1.0
    assert np.array_equal(f.image, before)
    # With detections drawn, the box is on screen; the frame's image stays as it was.
    assert show_frame(f, window_name=name, wait_key=100) == -1
    assert wait_for(lambda: shown_box(virtual_display, (255, 255, 255)))
    assert np.array_equal(f.image, before)


def test_show_frame_with_the_shortest_wait_still_draws_the_picture(virtual_display):
    from tarvik.video import show_frame

    name = window_name()
    assert show_frame(frame(GREEN), window_name=name, wait_key=200) == -1
    assert wait_for(lambda: shown_box(virtual_display, GREEN))
    # No other window call follows: the one wait of 1 ms is the toolkit's only turn to draw.
    assert show_frame(frame(MAGENTA), window_name=name, wait_key=1) == -1
    assert wait_for(lambda: shown_box(virtual_display, MAGENTA) and not shown_box(virtual_display, GREEN), 3)


def test_show_frame_waits_for_a_key(virtual_display):
    from tarvik.video import show_frame

    name = window_name()
    show_frame(frame(MAGENTA), window_name=name, wait_key=50)
    x0, y0, x1, y1 = wait_for(lambda: shown_box(virtual_display, MAGENTA))
    t = threading.Timer(0.4, virtual_display.press, args=("q",), kwargs={"at": ((x0 + x1) // 2, (y0 + y1) // 2)})
    t.start()
    started = time.monotonic()
    try:
        assert show_frame(frame(MAGENTA), window_name=name) & 0xFF == 113
    finally:
        t.join()
    assert time.monotonic() - started >= 0.3


# --- the display check, in child processes -------------------------------------------------

CHILD = """
import numpy as np
from tarvik.video import Frame, VideoDisplay
d = VideoDisplay(window_name="child")
f = Frame(image=np.zeros((48, 64, 3), np.uint8))
try:
    for _ in range(3):
        d(f)
    print("shown", d._window_created)
except RuntimeError as e:
    print("refused", e)
"""


@pytest.mark.parametrize(
    "env, expect",
    [
        ({"QT_QPA_PLATFORM": "offscreen"}, "shown True"),
        ({}, "refused No display available: DISPLAY is not set"),
        ({"DISPLAY": ":59"}, "refused No display available: cannot connect to X display :59"),
        ({"QT_QPA_PLATFORM": "linuxfb"}, "refused No display available: Qt platform 'linuxfb' cannot start here"),
        ({"QT_QPA_PLATFORM": "eglfs"}, "refused No display available: Qt platform 'eglfs' cannot start here"),
        ({"QT_QPA_PLATFORM": "nosuchplatform"},
         "refused No display available: Qt platform 'nosuchplatform' cannot start here"),
        # a Wayland name with no compositor behind it (or no Wayland plugin at all): Qt would abort
        ({"QT_QPA_PLATFORM": "wayland", "WAYLAND_DISPLAY": "tarvik-no-compositor"},
         "refused No display available: Qt platform 'wayland' cannot start here"),
        ({"QT_QPA_PLATFORM": "wayland-egl", "WAYLAND_DISPLAY": "tarvik-no-compositor"},
         "refused No display available: Qt platform 'wayland-egl' cannot start here"),
        ({"QT_QPA_PLATFORM": "wayland"}, "refused No display available: WAYLAND_DISPLAY is not set"),
    ],
)
def test_display_check_in_a_child_process(env, expect):
    import tarvik.video.display as d

    if "QT_QPA_PLATFORM" in env and not d._toolkit().startswith("QT"):
        pytest.skip(f"OpenCV's window toolkit is {d._toolkit()}, not Qt")
    child_env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY")}
    child_env.update(env)
    r = subprocess.run([sys.executable, "-c", CHILD], env=child_env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().splitlines()[-1] == expect


@pytest.mark.parametrize("platform", ["wayland", "wayland-egl"])
def test_show_frame_on_a_wayland_platform_that_cannot_start_is_refused(platform):
    import tarvik.video.display as d

    if not d._toolkit().startswith("QT"):
        pytest.skip(f"OpenCV's window toolkit is {d._toolkit()}, not Qt")
    code = """
import threading
import numpy as np
from tarvik.video import Frame, show_frame
threading.Thread(target=lambda: None).start()  # a threaded process, as applications are
try:
    show_frame(Frame(image=np.zeros((48, 64, 3), np.uint8)), wait_key=1)
except RuntimeError as e:
    print("refused", e)
"""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY")}
    env.update(QT_QPA_PLATFORM=platform, WAYLAND_DISPLAY="tarvik-no-compositor")
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == f"refused No display available: Qt platform '{platform}' cannot start here"


def test_ctrl_c_ends_a_wait_for_a_key_and_frees_the_window_thread(python_sigint):
    import _thread

    from tarvik.video import show_frame

    name = window_name()
    t = threading.Timer(0.3, _thread.interrupt_main)
    t.start()
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        show_frame(frame(), window_name=name)  # no key comes
    t.join()
    assert time.monotonic() - started < 2
    started = time.monotonic()
    assert show_frame(frame(), window_name=name, wait_key=30) == -1
    assert time.monotonic() - started < 1
