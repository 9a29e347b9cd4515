"""A display server that dies (Xvfb killed) or freezes (Xvfb stopped) under a shown window, and
the window's own process: each case runs a child program on an Xvfb of its own, which the test
kills or stops mid-stream. The program must go on: it prints after the failure, runs its
`finally` and exits 0; a stream's frames keep coming and its stop() is quick. The window
process is spawned with nothing of the program's but its channel, and never outlives it."""
import os
import signal
import subprocess
import sys
import time

import pytest

from child_python import HERE
from display_support import VirtualDisplay, needs_xvfb, wait_for
from video_support import free_rtp_port, needs_h264

pytestmark = [needs_xvfb, pytest.mark.timeout(90)]

TESTS = os.path.dirname(os.path.abspath(__file__))

SHOW_FRAME_LOOP = """
import sys, time
import numpy as np
from tarvik.video import Frame, show_frame
f = Frame(image=np.full((240, 320, 3), 90, np.uint8))
try:
    show_frame(f, window_name="loop", wait_key=1)
    print("ready", flush=True)
    sys.stdin.readline()  # the display is gone or frozen now
    t0 = time.monotonic()
    shown = 0
    try:
        while time.monotonic() - t0 < 10:
            show_frame(f, window_name="loop", wait_key=1)
            shown += 1
        print("never failed", flush=True)
    except RuntimeError as e:
        print("failed|%.2f|%s" % (time.monotonic() - t0, e), flush=True)
    # later calls are refused at once, with the same reason
    t1 = time.monotonic()
    try:
        show_frame(f, window_name="loop", wait_key=1)
        print("again shown", flush=True)
    except RuntimeError as e:
        print("again|%.2f|%s" % (time.monotonic() - t1, e), flush=True)
finally:
    print("finally", flush=True)
"""

STREAM_WITH_DISPLAY = """
import sys, time
from tarvik.video import VideoDisplay, VideoStream
from video_support import config_for_port, send_rtp, udp_port_bound, wait_until
port = int(sys.argv[1])
stream = VideoStream(drone_ip="127.0.0.1", timeout=5.0, config=config_for_port(port))
display = VideoDisplay(window_name="Drone Video")
stream.add_callback(display)
counted = []
stream.add_callback(lambda f: counted.append((time.monotonic(), stream.skipped_frames)))
try:
    stream.start()
    assert wait_until(lambda: udp_port_bound(port), 10)
    with send_rtp(port, seconds=30.0, rate=30) as sender:
        assert wait_until(lambda: display._window_created and len(counted) >= 20, 10), "no window"
        print("ready", flush=True)
        sys.stdin.readline()  # the display is gone or frozen now
        t0 = time.monotonic()
        wait_until(lambda: len(counted) and counted[-1][0] > t0 + 4.0, 8, fail=False)
        # past the bound of a frozen display: each picture handed or, latest wins, counted
        after = [s for t, s in counted if t > t0 + 3.0]
        after = len(after) + (after[-1] - after[0] if after else 0)
        state = stream.state.name
        t = time.monotonic()
        stream.stop()
        took = time.monotonic() - t
        print("result|%d|%s|%.2f|%s" % (after, state, took, display._window_created), flush=True)
        sender.stop()
finally:
    print("finally", flush=True)
"""


def child_env(display):
    e = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY")}
    e["DISPLAY"] = display
    e["PYTHONPATH"] = os.pathsep.join(p for p in [os.environ.get("PYTHONPATH", ""), TESTS, HERE] if p)
    return e


def window_processes(parent):
    """The window processes that `parent` spawned (their pids)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if len(args) >= 3 and args[0].endswith(b"tarvik-display-probe") and args[1] == b"window" \
                and args[2] == str(parent).encode():
            found.append(int(pid))
    return found


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] == "Z"
    except OSError:
        return True


def window_process_ended(helpers):
    """The program had one window process, and it has ended with the display (killed when the
    display froze)."""
    assert len(helpers) == 1, helpers
    assert wait_for(lambda: gone(helpers[0]), 5)


def hurt(vd, how):
    if how == "killed":
        os.kill(vd.proc.pid, signal.SIGKILL)
    else:
        os.kill(vd.proc.pid, signal.SIGSTOP)


def run_child(code, args, vd, how):
    """Runs `code` on display `vd`, hurts the display at the child's "ready" line, tells the
    child so; its exit status, output lines, error text, and the window processes it had."""
    p = subprocess.Popen([sys.executable, "-c", code] + args, env=child_env(vd.name), stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = p.stdout.readline().strip()
        assert line == "ready", (line, p.communicate(timeout=30)[1])
        helpers = window_processes(p.pid)
        hurt(vd, how)
        p.stdin.write("go\n")
        p.stdin.flush()
        out, err = p.communicate(timeout=40)
        return p.returncode, ["ready"] + out.splitlines(), err, helpers
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


@pytest.fixture
def own_display():
    vd = VirtualDisplay()
    try:
        yield vd
    finally:
        try:
            os.kill(vd.proc.pid, signal.SIGCONT)
        except ProcessLookupError:
            pass
        vd.stop()


# show_frame in a loop: the call that meets the dead or frozen display raises RuntimeError
# ("Display lost: ...") within the bound (2.5 s of silence for a frozen one), later calls are
# refused at once, and the program goes on to its finally and exits 0.
@pytest.mark.parametrize("how", ["killed", "stopped"])
def test_show_frame_in_a_loop_survives_the_display(own_display, how):
    code, lines, err, helpers = run_child(SHOW_FRAME_LOOP, [], own_display, how)
    assert code == 0, err
    assert lines[-1] == "finally", lines
    failed = [l for l in lines if l.startswith("failed|")]
    assert len(failed) == 1, lines
    _, elapsed, message = failed[0].split("|", 2)
    assert message.startswith("Display lost: the display server "), message
    assert ("went away" if how == "killed" else "stopped answering") in message, message
    assert float(elapsed) < 4.0, elapsed
    again = [l for l in lines if l.startswith("again|")]
    assert len(again) == 1, lines
    _, elapsed, message = again[0].split("|", 2)
    assert message.startswith("No display available: "), message
    assert float(elapsed) < 0.5, elapsed
    window_process_ended(helpers)


# VideoDisplay on a running stream (as start_video_stream adds it): one line says the window is
# gone, the frames keep coming to the later stages (30 a second), the stream stays STREAMING, and
# stop() ends within 1.5 s; the program then runs its finally and exits 0.
@needs_h264
@pytest.mark.parametrize("how", ["killed", "stopped"])
def test_a_display_stage_on_a_stream_survives_the_display(own_display, how):
    code, lines, err, helpers = run_child(STREAM_WITH_DISPLAY, [str(free_rtp_port())], own_display, how)
    assert code == 0, err
    assert lines[-1] == "finally", lines
    gone_lines = [l for l in lines if "the window is gone" in l]
    assert len(gone_lines) == 1, lines
    assert "VideoDisplay 'Drone Video'" in gone_lines[0] and "Display lost: the display server" in gone_lines[0]
    result = [l for l in lines if l.startswith("result|")]
    assert len(result) == 1, lines
    _, after, state, took, created = result[0].split("|")
    assert int(after) >= 20, lines  # a second of pictures at 30 a second, at least two thirds
    assert state == "STREAMING"
    assert float(took) < 1.5, took
    assert created == "False"
    window_process_ended(helpers)


VIEWER = """
import sys, time
from tarvik.config import DroneConfig, NetworkConfig
from tarvik.system.taskcontroller import TaskController
from video_support import send_rtp, udp_port_bound, wait_until
port, tcp_port = int(sys.argv[1]), int(sys.argv[2])
config = DroneConfig(network=NetworkConfig(drone_ip="127.0.0.1", rtp_base_port=port - 2, tcp_port=tcp_port,
                                           udp_status_port=0, udp_command_port=tcp_port))
link = TaskController("127.0.0.1", config, enable_file_logging=False)
try:
    with send_rtp(port, seconds=20.0, rate=30) as sender:
        link.udp_rtp_udp_recive_thread()
        sys.stdin.readline()  # the window shows the stream; the display is gone or frozen now
        t0 = time.monotonic()
        ended = wait_until(lambda: not link._rtp_recive_msg_thread.is_alive(), 8, fail=False)
        print("result|%s|%.2f|%s" % (ended, time.monotonic() - t0, udp_port_bound(port)), flush=True)
        sender.stop()
finally:
    link.stop_all_task()
    print("finally", flush=True)
"""


# The link's viewer window on a display that dies or freezes while it shows the stream: the
# viewer's show meets the loss within the window host's bound, says so as its error, closes and
# lets go of the ports; the program goes on to its finally and exits 0.
@needs_h264
@pytest.mark.parametrize("how", ["killed", "stopped"])
def test_the_links_viewer_ends_on_a_lost_display(own_display, how):
    import threading
    from taskcontroller_support import closed_tcp_port

    port = free_rtp_port()
    p = subprocess.Popen([sys.executable, "-c", VIEWER, str(port), str(closed_tcp_port())],
                         env=child_env(own_display.name), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    err = []
    reader = threading.Thread(target=lambda: err.extend(iter(p.stderr.readline, "")))
    reader.start()
    try:
        assert wait_for(lambda: any(line.startswith("First frame received") for line in list(err)), 20), err
        assert wait_for(lambda: window_processes(p.pid), 5)
        helpers = window_processes(p.pid)
        time.sleep(0.3)  # a few pictures shown
        hurt(own_display, how)
        p.stdin.write("go\n")
        p.stdin.close()
        p.wait(timeout=40)  # (its standard error is the reader's alone)
        out = p.stdout.read()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        reader.join(10)
    lines = out.splitlines()
    assert p.returncode == 0, err
    assert lines[-1] == "finally", lines
    [result] = [line for line in lines if line.startswith("result|")]
    _, ended, took, bound = result.split("|")
    assert ended == "True" and float(took) < 4.0, (result, err)
    assert bound == "False", result
    said = [line.rstrip("\n") for line in err if not line.startswith("rtp viewer: ")]
    at = next((i for i, line in enumerate(said) if line.startswith("Video stream error: ")), None)
    assert at is not None, (how, said)
    assert said[at].startswith("Video stream error: Display lost: the display server "), said
    assert ("went away" if how == "killed" else "stopped answering") in said[at], said
    assert "Video stream closed" in said[at + 1:], said
    window_process_ended(helpers)


HOLDS = """
import os, sys, time
import numpy as np
from tarvik.video import Frame, show_frame
r, w = os.pipe()
os.set_inheritable(w, True)  # a descriptor the program lets its children have
print(os.readlink("/proc/self/fd/%d" % w), flush=True)
show_frame(Frame(image=np.full((48, 64, 3), 90, np.uint8)), window_name="held", wait_key=1)
print("ready", flush=True)
time.sleep(60)
"""


# The window process has the program's channel (3) and its own standard streams, nothing else of
# the program's; it lives in a process group of its own (the terminal's Ctrl-C is the program's),
# and dies with the program, even one killed outright.
def test_the_window_process_holds_nothing_of_the_program_and_dies_with_it(own_display):
    p = subprocess.Popen([sys.executable, "-c", HOLDS], env=child_env(own_display.name), stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        held = p.stdout.readline().strip()
        assert held.startswith("pipe:"), held
        assert p.stdout.readline().strip() == "ready"
        helpers = window_processes(p.pid)
        assert len(helpers) == 1, helpers
        helper = helpers[0]
        fds = {int(fd): os.readlink(f"/proc/{helper}/fd/{fd}") for fd in os.listdir(f"/proc/{helper}/fd")}
        assert held not in fds.values(), fds
        assert fds[3].startswith("socket:"), fds
        assert all(fds[n] == "/dev/null" for n in (0, 1, 2)), fds
        assert os.getpgid(helper) != os.getpgid(p.pid)
        os.kill(p.pid, signal.SIGKILL)
        p.wait()
        assert wait_for(lambda: gone(helper), 5)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


DAEMON_WAITING = """
import threading, time
import numpy as np
from tarvik.video import Frame, show_frame
from test_video_display_lost import window_processes
import os
f = Frame(image=np.zeros((40, 40, 3), np.uint8))
show_frame(f, wait_key=1)
print(window_processes(os.getpid())[0], flush=True)
threading.Thread(target=lambda: show_frame(f, wait_key=0), daemon=True).start()  # no key comes
time.sleep(0.3)
print("leaving", flush=True)
"""


# The interpreter ends while a daemon thread waits in show_frame for a key that never comes: the
# window process ends its wait, closes the window and ends; the program's exit waits for nothing
# beyond that and says nothing.
def test_exit_while_a_daemon_thread_waits_for_a_key(own_display):
    t0 = time.monotonic()
    r = subprocess.run([sys.executable, "-c", DAEMON_WAITING], env=child_env(own_display.name), capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    helper, leaving = r.stdout.split()
    assert leaving == "leaving"
    assert gone(int(helper))
    assert time.monotonic() - t0 < 10


# The window process's states, one step after another in one program: none started, running,
# ended from outside (killed, or stopped: silent past its bound), the display kept unusable, and
# a new one once the display is found again. Each step: what the program does, what it sees,
# and how many window processes it has afterwards.
STATES = [
    ("close", "ok", 0),  # nothing started: closing starts nothing
    ("open", "ok", 1),
    ("show", "-1", 1),
    ("close", "ok", 1),
    ("show", "-1", 1),  # the same process again
    ("open", "ok", 1),
    ("kill-host", "ok", 0),  # gone at once (not yet reaped)
    ("show", "RuntimeError: Display lost: the display server went away (the window process ended by signal 9)", 0),
    ("close", "ok", 0),  # closing the window of a lost process is quiet
    ("show", "RuntimeError: No display available: the display server went away", 0),  # kept, at once
    ("open", "RuntimeError: No display available: the display server went away", 0),
    ("other-display", "ok", 0),
    ("show", "-1", 1),  # found again: a new window process
    ("stop-host", "ok", 1),
    ("show", "RuntimeError: Display lost: the display server stopped answering", 0),
    ("third-display", "ok", 0),
    ("open", "ok", 1),
    ("show", "-1", 1),
    ("kill-host", "ok", 0),
    ("close", "ok", 0),  # the close finds the loss, quietly
    ("show", "RuntimeError: No display available: the display server went away", 0),
]

STATES_CHILD = """
import json, os, signal, sys, time
import numpy as np
from tarvik.video import Frame, VideoDisplay, show_frame
from test_video_display_lost import window_processes
steps, displays = json.loads(sys.argv[1]), sys.argv[2:]
f = Frame(image=np.full((48, 64, 3), 90, np.uint8))
v = VideoDisplay(window_name="states")
for action in steps:
    t = time.monotonic()
    seen = "ok"
    try:
        if action == "show":
            seen = str(show_frame(f, window_name="states", wait_key=1))
        elif action == "open":
            v._create_window()
        elif action == "close":
            v.close()
        elif action == "kill-host":
            os.kill(window_processes(os.getpid())[0], signal.SIGKILL)
            end = time.monotonic() + 2  # the signal is delivered a moment later
            while window_processes(os.getpid()) and time.monotonic() < end:
                time.sleep(0.005)
        elif action == "stop-host":
            os.kill(window_processes(os.getpid())[0], signal.SIGSTOP)
        elif action == "other-display":
            os.environ["DISPLAY"] = displays[1]
        elif action == "third-display":
            os.environ["DISPLAY"] = displays[2]
    except RuntimeError as e:
        seen = "RuntimeError: %s" % e
    print(json.dumps([action, seen, len(window_processes(os.getpid())), round(time.monotonic() - t, 2)]), flush=True)
"""


def test_the_window_process_states_in_turn(own_display):
    import json

    others = [VirtualDisplay(), VirtualDisplay()]
    try:
        r = subprocess.run([sys.executable, "-c", STATES_CHILD, json.dumps([a for a, _, _ in STATES]), own_display.name]
                           + [o.name for o in others], env=child_env(own_display.name), capture_output=True,
                           text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        got = [json.loads(line) for line in r.stdout.splitlines()]
        assert len(got) == len(STATES), r.stdout
        for (action, expect, processes), (done, seen, count, took) in zip(STATES, got):
            assert done == action
            assert seen.startswith(expect), (action, seen)
            assert count == processes, (action, seen, count)
            assert took < 4.0, (action, took)
    finally:
        for o in others:
            o.stop()


TERMINAL_CTRL_C = """
import os, signal
import numpy as np
from tarvik.video import Frame, show_frame
from test_video_display_lost import window_processes
signal.signal(signal.SIGINT, signal.default_int_handler)
f = Frame(image=np.zeros((40, 40, 3), np.uint8))
show_frame(f, wait_key=1)
before = window_processes(os.getpid())
print("ready", flush=True)
try:
    show_frame(f, wait_key=0)  # no key comes
    print("shown", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print(show_frame(f, wait_key=1), window_processes(os.getpid()) == before, flush=True)
"""


# The terminal's Ctrl-C goes to the program's process group: the wait for a key ends with
# KeyboardInterrupt, and the window process (in a group of its own) is untouched and shows on.
def test_the_terminals_ctrl_c_is_the_programs_not_the_windows(own_display):
    p = subprocess.Popen([sys.executable, "-c", TERMINAL_CTRL_C], env=child_env(own_display.name),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, process_group=0)
    try:
        line = p.stdout.readline()
        assert line.strip() == "ready", (line, p.communicate(timeout=20) if not line else "")
        time.sleep(0.3)  # inside the wait for a key
        os.killpg(p.pid, signal.SIGINT)
        out, err = p.communicate(timeout=20)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0, err
    assert out.split() == ["interrupted", "-1", "True"], (out, err)


def async_window_shown(name):
    """A child's start: VideoDisplayAsync `d` shows frame `f` in its window, says "ready" and
    waits for a line on stdin (the test hurts the display meanwhile)."""
    return """
import sys, time
import numpy as np
from tarvik.video import Frame, VideoDisplayAsync
d = VideoDisplayAsync(window_name=%r)
d.start()
f = Frame(image=np.full((120, 160, 3), 60, np.uint8))
end = time.monotonic() + 10
while not d._display._window_created and time.monotonic() < end:
    d.update(f)
    time.sleep(0.01)
print("ready", flush=True)
sys.stdin.readline()
""" % name


ASYNC_DISPLAY = async_window_shown("async") + """
try:
    t0 = time.monotonic()
    while time.monotonic() - t0 < 4.0:  # past the bound of a frozen display
        d.update(f)
        time.sleep(0.01)
    print("alive|%s|%s" % (d._thread_alive, d._display._window_created), flush=True)
    t = time.monotonic()
    d.stop()
    print("stop|%.2f" % (time.monotonic() - t), flush=True)
finally:
    print("finally", flush=True)
"""


# VideoDisplayAsync's display thread meets the dead or frozen display: one line, the thread goes
# on taking frames (unshown), and stop() is quick.
@pytest.mark.parametrize("how", ["killed", "stopped"])
def test_the_threaded_display_survives_the_display(own_display, how):
    code, lines, err, helpers = run_child(ASYNC_DISPLAY, [], own_display, how)
    assert code == 0, err
    assert lines[-1] == "finally", lines
    # The display thread's line is the library's: on standard error.
    assert len([l for l in err.splitlines() if "the window is gone" in l]) == 1, (lines, err)
    assert "alive|True|False" in lines, lines
    [stop] = [l for l in lines if l.startswith("stop|")]
    assert float(stop.split("|")[1]) < 1.5, stop
    window_process_ended(helpers)


class SlowLink:
    """A healthy but slow display, as X over SSH or VNC: a loopback TCP port (DISPLAY
    127.0.0.1:N) that carries `rate` bytes a second each way to the Xvfb of `vd`, each byte
    `delay` seconds late."""

    def __init__(self, vd, rate, delay=0.0):
        import socket
        import threading

        self.rate, self.delay, self.target = rate, delay, "/tmp/.X11-unix/X" + vd.name.lstrip(":")
        self.sockets, self.ended = [], False
        self.listener = None
        for n in range(60, 160):
            s = socket.socket()
            try:
                s.bind(("127.0.0.1", 6000 + n))
            except OSError:
                s.close()
                continue
            s.listen(16)
            self.listener, self.name = s, f"127.0.0.1:{n}"
            break
        assert self.listener is not None, "no free X port"
        self._threading, self.threads, self.stopped = threading, [], threading.Event()
        self._start(self._accept)

    def _start(self, target, *args):
        t = self._threading.Thread(target=target, args=args, daemon=True)
        self.threads.append(t)
        t.start()

    def _accept(self):
        import socket

        while not self.ended:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.socket(socket.AF_UNIX)
            server.connect(self.target)
            self.sockets += [client, server]
            for a, b in ((client, server), (server, client)):
                self._start(self._pump, a, b)

    def _pump(self, src, dst):
        """Reads all that comes (deep buffers, as a remote link has) and passes it on at the
        link's rate: a round trip waits behind every byte sent before it."""
        import collections
        import threading

        queue, ready = collections.deque(), threading.Condition()

        def send():
            due = time.monotonic()
            while True:
                with ready:
                    ready.wait_for(lambda: queue)
                    came, chunk = queue.popleft()
                if chunk is None:
                    break
                if self.stopped.wait(max(0.0, came + self.delay - time.monotonic())):
                    break
                due = max(due, time.monotonic()) + len(chunk) / self.rate
                try:
                    dst.sendall(chunk)
                except OSError:
                    break
                if self.stopped.wait(max(0.0, due - time.monotonic())):
                    break
            try:
                dst.shutdown(1)
            except OSError:
                pass

        self._start(send)
        while True:
            try:
                chunk = src.recv(65536)
            except OSError:
                chunk = b""
            with ready:
                queue.append((time.monotonic(), chunk or None))
                ready.notify()
            if not chunk:
                return

    def close(self):
        """Ends every thread of the link: a blocked accept or recv wakes on shutdown, not on close
        (a thread left in one outlives the test and shows in the next test's thread list)."""
        import socket
        self.ended = True
        self.stopped.set()
        # The accept thread first: no socket or pump is added once it has ended.
        for s in [self.listener, *self.sockets]:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            if s is self.listener:
                self.threads[0].join(5)
            s.close()
        for t in self.threads:
            t.join(5)
            assert not t.is_alive(), f"the slow link's thread {t.name} did not end"


SLOW_SHOW = """
import time
import numpy as np
from tarvik.video import Frame, show_frame
f = Frame(image=np.random.default_rng(1).integers(0, 255, (480, 640, 3), dtype=np.uint8))
worst, t0 = 0, time.monotonic()
while time.monotonic() - t0 < 4:
    t = time.monotonic()
    show_frame(f, window_name="slow", wait_key=1)
    worst = max(worst, time.monotonic() - t)
print("shown|%.2f" % worst, flush=True)
"""


# A healthy display over a slow link (each picture takes longer than a second to reach it, the
# first window more): slow is not lost. Every show_frame returns; none raises DisplayLost.
def test_a_slow_but_answering_display_is_not_lost():
    vd = VirtualDisplay(extra=["-extension", "MIT-SHM"])
    link = SlowLink(vd, rate=4_000_000)
    try:
        r = subprocess.run([sys.executable, "-c", SLOW_SHOW], env=child_env(link.name), capture_output=True,
                           text=True, timeout=80)
        assert r.returncode == 0, r.stderr
        [line] = r.stdout.splitlines()
        assert float(line.split("|")[1]) > 1.0, line  # the link is as slow as meant: a call took > 1 s
    finally:
        link.close()
        vd.stop()


FROZEN_KEY_WAIT = """
import sys, time
import numpy as np
from tarvik.video import Frame, show_frame
f = Frame(image=np.full((240, 320, 3), 90, np.uint8))
show_frame(f, window_name="keys", wait_key=1)
print("ready", flush=True)
t0 = time.monotonic()
try:
    key = show_frame(f, window_name="keys", wait_key=int(sys.argv[1]))
    print("returned|%.2f|%s" % (time.monotonic() - t0, key), flush=True)
except RuntimeError as e:
    print("failed|%.2f|%s" % (time.monotonic() - t0, e), flush=True)
"""


# The display server freezes while show_frame waits for a key (for ever, or for 8 s): the wait
# ends with DisplayLost within the silence bound, not after the wait nor never.
@pytest.mark.parametrize("wait", [0, 8000])
def test_a_display_that_freezes_during_a_key_wait_is_lost(own_display, wait):
    p = subprocess.Popen([sys.executable, "-c", FROZEN_KEY_WAIT, str(wait)], env=child_env(own_display.name),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline().strip() == "ready"
        time.sleep(0.5)  # inside the wait for a key
        hurt(own_display, "stopped")
        out, err = p.communicate(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0, err
    [line] = out.splitlines()
    kind, took, message = line.split("|", 2)
    assert kind == "failed" and "stopped answering" in message, line
    assert float(took) < 5.0, line


TWO_DISPLAYS = """
import sys, time
import numpy as np
from tarvik.video import Frame, VideoDisplay
from test_video_display_lost import window_processes
import os
f = Frame(image=np.full((120, 160, 3), 60, np.uint8))
displays = [VideoDisplay(window_name="raw"), VideoDisplay(window_name="annotated")]
for d in displays:
    d(f)
print("ready", flush=True)
sys.stdin.readline()
worst = 0
t0 = time.monotonic()
while time.monotonic() - t0 < 5:
    for d in displays:
        t = time.monotonic()
        assert d(f) is f
        worst = max(worst, time.monotonic() - t)
print("result|%.2f|%d" % (worst, len(window_processes(os.getpid()))), flush=True)
"""


# Two displays on a display server that dies or freezes: the first to meet it finds it lost;
# the second is told at once from the kept loss (no new window process, no start bound waited
# out). Each says one line, the frames pass, and no window process is left.
@pytest.mark.parametrize("how", ["killed", "stopped"])
def test_two_displays_on_a_lost_display_say_one_line_each(own_display, how):
    code, lines, err, helpers = run_child(TWO_DISPLAYS, [], own_display, how)
    assert code == 0, err
    gone_lines = [l for l in lines if "the window is gone" in l]
    assert sorted(l.split("'")[1] for l in gone_lines) == ["annotated", "raw"], lines
    [result] = [l for l in lines if l.startswith("result|")]
    _, worst, left = result.split("|")
    assert float(worst) < 4.0, lines  # one silence bound, never a start bound on top
    assert left == "0", lines
    window_process_ended(helpers)


DISPLAY_LOST_ELSEWHERE = """
import sys, time
import numpy as np
from tarvik.video import Frame, VideoDisplay, show_frame
f = Frame(image=np.full((120, 160, 3), 60, np.uint8))
keys = []
late = VideoDisplay(window_name="late")
flipping = VideoDisplay(window_name="flip", on_key=keys.append)
show_frame(f, window_name="first", wait_key=1)
flipping(f)
print("ready", flush=True)
sys.stdin.readline()
if sys.argv[1] == "open":
    # the window process went with its display; a display opening its window now meets that
    for n in range(3):
        assert late(f) is f
else:
    # the 'f' key was typed; the display froze: whichever call meets the freeze (the show, or
    # the change to full screen the key asks for), the frames pass
    for n in range(3):
        assert flipping(f) is f
print("passed|%s" % keys, flush=True)
"""


# A VideoDisplay called by the program itself (not a receiver's thread) meets the lost display
# while opening its window, or while going full screen on the 'f' key: one line, the frames
# pass, nothing raised.
@pytest.mark.parametrize("case", ["open", "fullscreen"])
def test_a_display_stage_meets_the_loss_opening_or_going_full_screen(own_display, case):
    p = subprocess.Popen([sys.executable, "-c", DISPLAY_LOST_ELSEWHERE, case], env=child_env(own_display.name),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline().strip() == "ready"
        if case == "fullscreen":
            own_display.press("f")
            time.sleep(0.3)  # the window process takes the key while idle
        hurt(own_display, "killed" if case == "open" else "stopped")
        p.stdin.write("go\n")
        p.stdin.flush()
        out, err = p.communicate(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0, err
    lines = out.splitlines()
    assert len([l for l in lines if "the window is gone" in l]) == 1, lines
    assert lines[-1].startswith("passed|"), lines


ASYNC_LEFT_RUNNING = async_window_shown("left") + """
for n in range(20):  # the display thread is inside a show on the frozen display
    d.update(f)
    time.sleep(0.01)
print("leaving", flush=True)
"""


# The program ends with VideoDisplayAsync never stopped while its thread shows a frame on a
# frozen display: the exit waits no longer than its own bound, not the silence bound of a
# running program, and never hangs.
def test_exit_with_a_threaded_display_on_a_frozen_display(own_display):
    p = subprocess.Popen([sys.executable, "-c", ASYNC_LEFT_RUNNING], env=child_env(own_display.name),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline().strip() == "ready"
        hurt(own_display, "stopped")
        p.stdin.write("go\n")
        p.stdin.flush()
        assert p.stdout.readline().strip() == "leaving"
        t = time.monotonic()
        out, err = p.communicate(timeout=30)
        took = time.monotonic() - t
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0, err
    assert took < 1.5, (took, out)


SHARED_PICTURE = """
import os
import numpy as np
from tarvik.video import Frame, show_frame
from test_video_display_lost import window_processes

def mapped():
    # the shared picture memory the window process holds, in bytes
    total = 0
    with open("/proc/%d/maps" % window_processes(os.getpid())[0]) as f:
        for line in f:
            if "tarvik-window" in line:
                lo, hi = (int(x, 16) for x in line.split()[0].split("-"))
                total += hi - lo
    return total

sizes = []
for h, w in [(48, 64), (2160, 3840), (48, 64), (48, 64), (1080, 1920), (720, 1280), (48, 64)]:
    show_frame(Frame(image=np.full((h, w, 3), 90, np.uint8)), window_name="sizes", wait_key=1)
    sizes.append(mapped())
print(sizes)
"""


# The shared picture memory grows for a huge picture and shrinks back once pictures are small
# again; a picture of the same order keeps the memory it has.
def test_the_shared_picture_memory_follows_the_pictures(own_display):
    r = subprocess.run([sys.executable, "-c", SHARED_PICTURE], env=child_env(own_display.name), capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    sizes = eval(r.stdout.strip().splitlines()[-1])
    mib = 1 << 20
    assert sizes[0] <= mib + 4096, sizes
    assert sizes[1] >= 3840 * 2160 * 3, sizes
    assert sizes[2] <= mib + 4096 and sizes[3] <= mib + 4096, sizes  # back to the least size
    assert sizes[4] >= 1920 * 1080 * 3 and sizes[5] == sizes[4], sizes  # 720p fits 1080p's memory
    assert sizes[6] <= mib + 4096, sizes
