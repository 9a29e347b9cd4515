"""The display check in child processes: an X server that accepts and never answers (an Xvfb
stopped with SIGSTOP) answers "No display available" within a few seconds while the other Python
threads run and Ctrl-C works; a list of Qt platforms is judged as Qt judges it."""
import os
import signal
import subprocess
import sys
import time

import pytest

from child_python import HERE, interrupted_after_ready, python_c
from display_support import FakeXServer, VirtualDisplay, needs_xvfb, wait_for, write_xauthority
from video_support import free_rtp_port, needs_h264

pytestmark = [needs_xvfb, pytest.mark.timeout(90)]

TICKING = """
import signal, threading, time
import numpy as np
from tarvik.video import Frame, show_frame
signal.signal(signal.SIGINT, signal.default_int_handler)
ticks, stop = [], threading.Event()
def tick():
    while not stop.is_set():
        ticks.append(time.monotonic())
        time.sleep(0.02)
t = threading.Thread(target=tick)
t.start()
time.sleep(0.2)
print("ready", flush=True)
t0 = time.monotonic()
try:
    show_frame(Frame(image=np.zeros((48, 64, 3), np.uint8)), wait_key=1)
    outcome = "shown"
except RuntimeError as e:
    outcome = "refused %s" % e
except KeyboardInterrupt:
    outcome = "interrupted"
t1 = time.monotonic()
time.sleep(0.2)
stop.set()
t.join()
inside = [x for x in ticks if t0 <= x <= t1]
gap = max(b - a for a, b in zip(ticks, ticks[1:]))
print("%s|%.2f|%d|%.2f|%.3f|%.3f" % (outcome, t1 - t0, len(inside), gap, t1, time.monotonic()), flush=True)
"""


def child_env(**env):
    e = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY")}
    e.update(env)
    return e


def toolkit():
    import tarvik.video.display as d
    return d._toolkit()


@pytest.fixture
def stopped_display():
    vd = VirtualDisplay()
    os.kill(vd.proc.pid, signal.SIGSTOP)
    try:
        yield vd
    finally:
        os.kill(vd.proc.pid, signal.SIGCONT)
        vd.stop()


def run_ticking(env, interrupt_after=None, prelude="", exits=None):
    """The call's outcome, its time (with `interrupt_after`: from the SIGINT sent that long after
    the child was ready, not from the call's start, which the test's own wake-up comes after),
    the other thread's ticks during it and their longest gap. `exits`: a list given the seconds
    from the child's last line to its end (its interpreter's exit)."""
    p = subprocess.Popen([sys.executable, "-c", prelude + TICKING], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    sent = []

    def pause():
        time.sleep(interrupt_after)
        sent.append(time.monotonic())  # the system's monotonic clock: the child's too
    out, err = interrupted_after_ready(p, None if interrupt_after is None else pause, timeout=60)
    gone = time.monotonic()
    assert p.returncode == 0, err
    outcome, elapsed, ticks, gap, ended, last = out.strip().splitlines()[-1].split("|")
    if exits is not None:
        exits.append(gone - float(last))
    if sent:
        elapsed = float(ended) - sent[0]
    return outcome, float(elapsed), int(ticks), float(gap)


# the X check (no platform named, or Qt's X11 platform by any spelling) and a platform that
# only the helper program can try
@pytest.mark.parametrize("platform", [None, "xcb", "XCB"])
def test_a_display_that_does_not_answer_is_refused_within_seconds_and_python_runs_meanwhile(stopped_display,
                                                                                            platform):
    if platform and not toolkit().startswith("QT"):
        pytest.skip("OpenCV's window toolkit is not Qt")
    env = child_env(DISPLAY=stopped_display.name, **({"QT_QPA_PLATFORM": platform} if platform else {}))
    outcome, elapsed, ticks, gap = run_ticking(env)
    assert outcome.startswith("refused No display available: "), outcome
    assert stopped_display.name in outcome or "cannot start" in outcome, outcome
    assert elapsed < 8.0
    assert ticks >= elapsed / 0.1 and gap < 0.5, (elapsed, ticks, gap)


def test_ctrl_c_ends_a_display_check_that_waits(stopped_display):
    outcome, elapsed, ticks, gap = run_ticking(child_env(DISPLAY=stopped_display.name), interrupt_after=1.0)
    assert outcome == "interrupted" and elapsed < 1.5, (outcome, elapsed)
    assert gap < 0.5


@pytest.fixture(scope="module")
def display():
    vd = VirtualDisplay()
    try:
        yield vd
    finally:
        vd.stop()


def test_a_display_that_answers_is_used_and_python_runs_meanwhile(display):
    outcome, elapsed, ticks, gap = run_ticking(child_env(DISPLAY=display.name, QT_QPA_PLATFORM="offscreen"))
    assert outcome == "shown" and gap < 0.5
    outcome, elapsed, ticks, gap = run_ticking(child_env(DISPLAY=display.name))
    assert outcome == "shown" and gap < 0.5


# A program that ignores SIGCHLD (its children reaped by the kernel, so no exit status is ever
# seen), or catches it, is shown its window: the helper is judged by what it says.
@pytest.mark.parametrize("platform", [None, "xcb"])
@pytest.mark.parametrize("sigchld", ["signal.SIG_IGN", "lambda *a: None"], ids=["ignored", "caught"])
def test_a_program_that_ignores_or_catches_sigchld_is_shown_its_window(display, platform, sigchld):
    env = child_env(DISPLAY=display.name, **({"QT_QPA_PLATFORM": platform} if platform else {}))
    outcome, _, _, _ = run_ticking(env, prelude=f"import signal\nsignal.signal(signal.SIGCHLD, {sigchld})\n")
    assert outcome == "shown"


# A list: the first platform that can start is the one Qt uses.
@pytest.mark.parametrize("platforms, with_display, expect", [
    ("wayland;xcb", True, "shown"),
    ("wayland;offscreen", False, "shown"),
    ("xcb;offscreen", False, "shown"),
    ("wayland;xcb", False, "refused No display available: WAYLAND_DISPLAY is not set; DISPLAY is not set"),
])
def test_a_list_of_qt_platforms_is_judged_by_its_first_usable_entry(display, platforms, with_display, expect):
    if not toolkit().startswith("QT"):
        pytest.skip("OpenCV's window toolkit is not Qt")
    env = child_env(QT_QPA_PLATFORM=platforms, **({"DISPLAY": display.name} if with_display else {}))
    outcome, _, _, _ = run_ticking(env)
    assert outcome == expect


# Qt waits for ever on an entry whose display does not answer, so the list ends there; an entry
# that fails at once is passed over.
@pytest.mark.parametrize("platforms", ["xcb;offscreen", "wayland;xcb;offscreen"])
def test_a_list_ends_at_an_entry_whose_display_does_not_answer(stopped_display, platforms):
    if not toolkit().startswith("QT"):
        pytest.skip("OpenCV's window toolkit is not Qt")
    outcome, elapsed, _, _ = run_ticking(child_env(QT_QPA_PLATFORM=platforms, DISPLAY=stopped_display.name))
    expect = "cannot connect to X display " + stopped_display.name
    if platforms.startswith("wayland"):
        expect = "WAYLAND_DISPLAY is not set; " + expect
    assert outcome == "refused No display available: " + expect
    assert elapsed < 8.0


# A forked child: the parent's display check, GUI thread and window process are not its own; it
# gets its own answer, and shows its windows through a window process of its own.
FORKING = """
import os, sys, time
import numpy as np
import tarvik.video.display as d
from tarvik.video import Frame, show_frame
def attempt(who):
    t = time.monotonic()
    try:
        show_frame(Frame(image=np.zeros((48, 64, 3), np.uint8)), wait_key=1)
        r = "shown"
    except RuntimeError as e:
        r = "refused %s" % e
    except KeyboardInterrupt:
        r = "interrupted"
    print("%s|%s|%.2f" % (who, r, time.monotonic() - t), flush=True)
if sys.argv[1] == "check":
    print("parent|checked %s|0" % d._display_problem(), flush=True)
else:
    attempt("parent")
pid = os.fork()
if pid == 0:
    attempt("child")
    os._exit(0)  # Qt's exit handlers wait for threads of the parent's toolkit
end = time.monotonic() + 15
while time.monotonic() < end and os.waitpid(pid, os.WNOHANG) == (0, 0):
    time.sleep(0.05)
else:
    if time.monotonic() >= end:
        print("child|hung|15", flush=True)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
attempt("parent again")
"""

@pytest.mark.parametrize("platform, with_display, parent_does, parent_sees, child_sees", [
    (None, False, "show", "refused No display available: DISPLAY is not set", "refused No display available: DISPLAY is not set"),
    ("xcb", False, "show", "refused No display available: DISPLAY is not set", "refused No display available: DISPLAY is not set"),
    ("offscreen", False, "check", "checked None", "shown"),
    ("offscreen", False, "show", "shown", "shown"),  # a window process of its own
    ("xcb", True, "show", "shown", "shown"),
])
def test_a_forked_child_gets_its_own_answer_and_never_waits_for_the_parents_threads(display, platform, with_display,
                                                                                   parent_does, parent_sees,
                                                                                   child_sees):
    if platform and not toolkit().startswith("QT"):
        pytest.skip("OpenCV's window toolkit is not Qt")
    env = child_env(**({"QT_QPA_PLATFORM": platform} if platform else {}),
                    **({"DISPLAY": display.name} if with_display else {}))
    p = subprocess.run([sys.executable, "-c", FORKING, parent_does], env=env, capture_output=True, text=True,
                       timeout=60)
    assert p.returncode == 0, p.stderr
    lines = {who: (outcome, float(t)) for who, outcome, t in (l.split("|") for l in p.stdout.strip().splitlines())}
    assert lines["parent"][0] == parent_sees
    assert lines["child"][0] == child_sees and lines["child"][1] < 3.0, lines
    # the parent's own threads are untouched by the child
    assert lines["parent again"][0] == (parent_sees if parent_does == "show" else "shown"), lines


# The display stops answering after a window was shown: the window process blocks inside the
# toolkit, and the GUI thread waits for it (a second of silence at most, less at exit).
FROZEN_AFTER_SHOW = """
import os, sys, signal, threading, time
import numpy as np
from tarvik.video import Frame, show_frame
frame = Frame(image=np.zeros((48, 64, 3), np.uint8))
show_frame(frame, wait_key=1)
os.kill(int(sys.argv[1]), signal.SIGSTOP)
if sys.argv[2] == "interrupted":
    # inside the wait (the window process is given up after a second of silence)
    threading.Timer(0.3, signal.raise_signal, (signal.SIGINT,)).start()
    try:
        show_frame(frame, wait_key=1)
        print("shown", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
else:  # a daemon thread stays inside the call
    threading.Thread(target=show_frame, args=(frame,), kwargs={"wait_key": 1}, daemon=True).start()
    time.sleep(1.0)
print("exiting", flush=True)
"""


@pytest.mark.parametrize("how", ["interrupted", "daemon"])
def test_interpreter_exit_does_not_wait_for_a_gui_thread_stuck_in_a_frozen_display(how):
    vd = VirtualDisplay()
    try:
        p = subprocess.Popen(python_c(FROZEN_AFTER_SHOW, vd.proc.pid, how),
                             env=child_env(DISPLAY=vd.name, QT_QPA_PLATFORM="xcb"),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            if how == "interrupted":
                assert p.stdout.readline().strip() == "interrupted"
            assert p.stdout.readline().strip() == "exiting"
            exiting = time.monotonic()
            p.wait(timeout=10)
            took = time.monotonic() - exiting
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        assert p.returncode == 0, p.stderr.read()
        assert took < 4.0
    finally:
        os.kill(vd.proc.pid, signal.SIGCONT)
        vd.stop()


# --- without the helper program ----------------------------------------------------------------


@pytest.fixture(scope="module")
def package_without_helper(tmp_path_factory):
    """A copy of the built package without the display check's helper program beside it."""
    import shutil
    import tarvik

    dest = tmp_path_factory.mktemp("copied")
    shutil.copytree(os.path.dirname(tarvik.__file__), dest / "tarvik",
                    ignore=shutil.ignore_patterns("tarvik-display-probe"))
    assert not (dest / "tarvik" / "tarvik-display-probe").exists()
    return str(dest)


SUCCESS = bytes([1, 0, 11, 0, 0, 0, 2, 0]) + bytes(8)  # a success reply of two 4-byte units
REFUSAL = bytes([0, 21, 11, 0, 0, 0, 6, 0]) + b"No protocol specified\0\0\0"


@pytest.fixture
def x_server(request, tmp_path):
    """The X server of a case, by name: (the name, its DISPLAY, the environment it needs)."""
    kind = request.param
    if kind in ("answering", "stopped"):
        vd = request.getfixturevalue("display" if kind == "answering" else "stopped_display")
        yield kind, vd.name, {}
    elif kind.startswith("cookie"):
        auth = tmp_path / "xauthority"
        write_xauthority(auth, os.urandom(16))
        vd = VirtualDisplay(auth=auth)
        try:  # the cookie from XAUTHORITY's file, or none at all (an empty file)
            empty = tmp_path / "empty"
            empty.write_bytes(b"")
            yield kind, vd.name, {"XAUTHORITY": str(auth if kind == "cookie" else empty)}
        finally:
            vd.stop()
    else:
        server = FakeXServer([FAKE_REPLIES[kind]])
        try:
            yield kind, server.name, {}
        finally:
            server.close()


# What a fake server sends back before it falls silent (the connection held open).
FAKE_REPLIES = {
    "one-byte": b"\x01",
    "part-of-a-reply": SUCCESS[:12],
    "refusal": REFUSAL,
}
WITHOUT_HELPER = {  # server: (the display answers, refused at once)
    "answering": (True, True),
    "cookie": (True, True),
    "stopped": (False, False),
    "one-byte": (False, False),
    "part-of-a-reply": (False, False),
    "refusal": (False, True),
    "cookie-missing": (False, True),
}


# The helper missing beside the library (a copied package, a mount that forbids running it): the
# X server is asked in this process with the same bound, reading its whole setup reply, so one
# that never answers or stops in the middle of its reply is refused within seconds, Python runs
# meanwhile and the interpreter's exit waits for nothing; one that answers (with the cookie of
# XAUTHORITY's file when it asks for one) is refused too, since only the helper shows windows.
@pytest.mark.parametrize("x_server", list(WITHOUT_HELPER), indirect=True)
def test_without_the_helper_program_the_check_is_bounded_and_exit_waits_for_nothing(package_without_helper,
                                                                                   x_server):
    kind, name, extra = x_server
    answers, at_once = WITHOUT_HELPER[kind]
    env = child_env(DISPLAY=name, PYTHONPATH=package_without_helper, **extra)
    exits = []
    outcome, elapsed, ticks, gap = run_ticking(env, exits=exits)
    if answers:
        assert outcome == ("refused No display available: no window can be shown without the helper program "
                           "tarvik-display-probe beside the library"), outcome
        assert elapsed < 2.0
    else:
        assert outcome == "refused No display available: cannot connect to X display " + name, outcome
        assert elapsed < (2.0 if at_once else 8.0)
    assert gap < 0.5
    # The exit alone (the start and the imports before are the machine's pace, not the check's).
    assert exits[0] < 5.0, "the interpreter's exit waited for the check"


# A display that answers the check and freezes before the window opens (an Xvfb stopped between
# the two): the check opens nothing itself, so the wait for the window is the window process's,
# which Ctrl-C ends, and the interpreter's exit ends that process within its bound; left alone,
# the call ends by itself within seconds and Python runs meanwhile.
CHECKED_THEN_TICKING = TICKING.replace(
    'print("ready", flush=True)',
    'import tarvik.video.display as d\nassert d._display_problem() is None\nprint("ready", flush=True)\n'
    'import sys\nsys.stdin.readline()')


@pytest.mark.parametrize("interrupt", [True, False])
def test_a_display_that_freezes_after_the_check_is_left_on_ctrl_c(interrupt):
    vd = VirtualDisplay()
    try:
        env = child_env(DISPLAY=vd.name, QT_QPA_PLATFORM="xcb")
        p = subprocess.Popen([sys.executable, "-c", CHECKED_THEN_TICKING], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def freeze_then_go():
            os.kill(vd.proc.pid, signal.SIGSTOP)
            p.stdin.write("go\n")
            p.stdin.flush()
            if interrupt:
                time.sleep(1.0)  # inside the wait for the window

        t0 = time.monotonic()
        if interrupt:
            out, err = interrupted_after_ready(p, freeze_then_go)
        else:
            assert p.stdout.readline().strip() == "ready"
            freeze_then_go()
            out, err = p.communicate(timeout=30)
        assert p.returncode == 0, err
        last = out.strip().splitlines()[-1]
        if interrupt:
            assert last.startswith("interrupted|"), (out, err)
        else:
            # the window call asks again (only a shown window settles the check) or waits for the
            # window process: bounded either way
            assert last.startswith(("refused No display available: cannot connect to X display " + vd.name,
                                    "refused Display lost: the display server stopped answering")), (out, err)
            outcome, elapsed, ticks, gap, _, _ = last.rsplit("|", 5)
            assert float(elapsed) < 8.0 and float(gap) < 0.5, last
        assert time.monotonic() - t0 < 15
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        os.kill(vd.proc.pid, signal.SIGCONT)
        vd.stop()


# --- a display stage on a receiver ---------------------------------------------------------------

STREAM_WITH_DISPLAY = """
import sys, time
from tarvik.video import VideoDisplay, VideoStream
from video_support import config_for_port, send_rtp, udp_port_bound, wait_until
port = int(sys.argv[1])
stream = VideoStream(drone_ip="127.0.0.1", timeout=5.0, config=config_for_port(port))
stream.add_callback(VideoDisplay(window_name="Drone Video", show_fps=True, show_detections=True))
counted = []
stream.add_callback(lambda f: counted.append(f.frame_number))
stream.start()
assert wait_until(lambda: udp_port_bound(port), 10)
with send_rtp(port, seconds=5.0, rate=30) as sender:  # beyond the check's bound (4 s)
    assert sender.wait(30) == 0
wait_until(lambda: len(counted) >= 150, 3, fail=False)
t = time.monotonic()
stream.stop()
took = time.monotonic() - t
latest = stream.latest_frame
print("result|%d|%s|%.2f" % (len(counted), latest is not None and latest.frame_number == counted[-1], took), flush=True)
"""


# A receiver with a preview stage (as start_video_stream adds it) on a display that never answers
# (an Xvfb stopped with SIGSTOP) or refuses at once (no server): the decode thread never waits
# for the display check, the frames flow on to the later stages and to latest_frame, stop() ends
# at once, a line or two say why nothing is shown, and the interpreter ends without waiting.
@needs_h264
@pytest.mark.parametrize("server", ["stopped", "none"])
def test_a_display_stage_on_a_display_that_cannot_be_used_lets_the_frames_flow(request, server):
    name = request.getfixturevalue("stopped_display").name if server == "stopped" else ":59"
    env = child_env(DISPLAY=name, PYTHONPATH=os.pathsep.join([os.environ.get("PYTHONPATH", ""), HERE]))
    p = subprocess.Popen([sys.executable, "-c", STREAM_WITH_DISPLAY, str(free_rtp_port())], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0, err
    result = [line for line in out.splitlines() if line.startswith("result|")]
    assert result, (out, err)
    _, counted, latest_is_last, took = result[0].split("|")
    assert int(counted) >= 100  # of 150
    assert latest_is_last == "True"
    assert float(took) < 1.5
    said = [line for line in (out + err).splitlines() if line.strip() and not line.startswith("result|")]
    assert 1 <= len(said) <= 3, said
    assert all("No display available" in line for line in said), said
