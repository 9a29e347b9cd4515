"""The facade's video start (create_video_stream, start_video_stream, flip_video) against the
simulated drone on loopback, with real H.264 over RTP: the receiver it builds, the device command,
the preview and browser stages, the missing web framework, the refusals without a connection,
and the link's own viewer."""
import logging
import sys
import time
import urllib.request

import pytest

import velkiron
from tarvik.config import DroneConfig
from tarvik.core.exceptions import NotReady
from tarvik.core.types import CommandResult

from facade_support import connected_to, fresh, journal, workdir  # noqa: F401
from taskcontroller_support import protocol_values, wait_until  # noqa: F401
from simdrone.ports import free_port
from video_support import free_rtp_port, needs_h264, send_rtp

pytestmark = [pytest.mark.timeout(60), pytest.mark.sim_drone(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=20.0)]


def free_tcp_port():
    import socket
    return free_port(socket.SOCK_STREAM, host="127.0.0.1")


@pytest.fixture
def started():
    """Receivers and browser servers the test started, stopped after it."""
    streams = []
    yield streams
    for s in streams:
        s.stop()
    streams.clear()   # let go of them: a preview window goes with its receiver
    while velkiron._web_servers:
        velkiron._web_servers.pop().stop()


@pytest.fixture
def make_facade(sim_drone, fresh):
    """make_facade(port=None, drone_id=1, **network): a facade connected to the simulated drone whose
    video port for `drone_id` is `port`; disconnected after the test."""
    made = []

    def make(port=None, drone_id=1, **network):
        if port is not None:
            network["rtp_base_port"] = port - 2 * drone_id
        v = connected_to(sim_drone, config=DroneConfig(network=sim_drone.network_config(**network)))
        sim_drone.clear()
        made.append(v)
        return v
    yield make
    for v in made:
        v.disconnect()


def device_commands(sim_drone):
    return [(r.cmd, r.type) for r in sim_drone.received("PLANE_COMMAND")]


def velkiron_records(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == "velkiron" and r.levelno == level]


# --- create_video_stream ------------------------------------------------------------------------


@pytest.mark.sim_drone(stats_hz=20.0, plane_status_hz=0)
def test_create_video_stream_hands_over_an_idle_receiver_for_drone_1_and_sends_nothing(make_facade, sim_drone,
                                                                                     protocol_values):
    from tarvik.video import StreamState, VideoStream

    port = free_rtp_port()
    v = make_facade(port)
    assert protocol_values.drone_id is None                 # the drone has not told its id
    s = v.create_video_stream()
    assert isinstance(s, VideoStream)
    assert (s.config.drone_ip, s.config.drone_id, s.config.rtp_port) == ("127.0.0.1", 1, port)
    assert s.state == StreamState.DISCONNECTED and s._callbacks == []
    time.sleep(0.3)
    assert sim_drone.received("PLANE_COMMAND") == [] and sim_drone.received("FORMATION_CMD") == []
    # the drone id was asked through the facade, so the journal holds that call too
    assert [r["method"] for r in journal()][-2:] == ["get_drone_id", "create_video_stream"]


@pytest.mark.sim_drone(stats_hz=20.0, plane_status_hz=20.0, plane_id=4)
def test_create_video_stream_uses_the_reported_drone_id(make_facade):
    v = make_facade()
    s = v.create_video_stream()
    assert s.config.drone_id == 4
    assert s.config.rtp_port == v._config.network.rtp_base_port + 8


# --- start_video_stream -------------------------------------------------------------------------


@needs_h264
def test_start_video_stream_without_display_switches_the_stream_on_and_decodes(make_facade, sim_drone, started):
    from tarvik.video import StreamState

    port = free_rtp_port()
    v = make_facade(port)
    with send_rtp(port, seconds=20):
        s = v.start_video_stream(display=False)
        started.append(s)
        assert s._callbacks == []
        assert wait_until(lambda: s.frame_count > 3, 20)
        assert s.state == StreamState.STREAMING
    assert device_commands(sim_drone) == [(9, 0)]
    methods = [r["method"] for r in journal()]
    # the receiver (its address resolved) is made before the stream is switched on
    assert methods[-3:] == ["get_drone_id", "set_video_stream", "start_video_stream"]


@needs_h264
def test_start_video_stream_with_display_shows_the_frames_in_a_preview_window(make_facade, started,
                                                                             virtual_display):
    from tarvik.video import VideoDisplay

    port = free_rtp_port()
    v = make_facade(port)
    with send_rtp(port, seconds=20):
        s = v.start_video_stream()
        started.append(s)
        [display] = s._callbacks
        assert isinstance(display, VideoDisplay)
        assert (display.window_name, display.show_fps, display.show_detections) == ("Drone Video", True, True)
        assert wait_until(lambda: virtual_display.find_color((0, 0, 255), tolerance=40).sum() > 100, 20)


@needs_h264
def test_a_stopped_receiver_the_program_let_go_of_takes_its_preview_window_along(make_facade, virtual_display):
    """Once the program has stopped the receiver start_video_stream handed over and let go of it,
    its preview window is closed while the facade stays connected, and a new start is allowed."""
    import gc

    def red():
        return virtual_display.find_color((0, 0, 255), tolerance=40).sum() > 100

    port = free_rtp_port()
    v = make_facade(port)
    with send_rtp(port, seconds=20):
        s = v.start_video_stream()
        assert wait_until(red, 20)
        s.stop()
        del s
        gc.collect()
        assert wait_until(lambda: not red(), 5)
        again = v.start_video_stream(display=False)
        again.stop()
    assert v.is_connected


@needs_h264
def test_stopping_the_receiver_closes_its_preview_window_while_the_program_still_holds_it(make_facade, started,
                                                                                         virtual_display):
    """The window goes with the stop, not with the program's last reference; the same receiver
    started again shows it again."""
    def red():
        return virtual_display.find_color((0, 0, 255), tolerance=40).sum() > 100

    port = free_rtp_port()
    v = make_facade(port)
    with send_rtp(port, seconds=30):
        s = v.start_video_stream()
        started.append(s)
        assert wait_until(red, 20)
        s.stop()
        assert wait_until(lambda: not red(), 5)
        s.start()
        assert wait_until(red, 20)
        with s:
            pass   # leaving the receiver's scope stops it too
        assert wait_until(lambda: not red(), 5)


@pytest.mark.parametrize("web_port", [None, 0, "free"])
def test_start_video_stream_serves_browsers_on_the_chosen_port(make_facade, started, caplog, web_port):
    from tarvik.video import MJPEGStreamer

    configured = free_tcp_port()
    v = make_facade(free_rtp_port(), web_port=configured)
    expected = configured
    if web_port == "free":
        web_port = expected = free_tcp_port()
    caplog.set_level(logging.INFO, logger="velkiron")
    s = v.start_video_stream(display=False, web_server=True, web_port=web_port)
    started.append(s)
    [server] = velkiron._web_servers
    assert server.port == expected and server.is_running
    assert velkiron_records(caplog, logging.INFO) == [f"Web video stream at http://127.0.0.1:{expected}"]
    assert velkiron_records(caplog, logging.WARNING) == []
    [stage] = s._callbacks
    assert isinstance(stage, MJPEGStreamer)
    with urllib.request.urlopen(f"http://127.0.0.1:{expected}/", timeout=5) as r:
        assert r.status == 200


class StartFails:
    """A browser server whose framework is missing: built (its stage registered), start() fails."""

    def __init__(self, video_stream, port=5000):
        self.stage = lambda frame: frame
        video_stream.add_callback(self.stage)

    def start(self):
        raise ModuleNotFoundError("No module named 'httpserver'")


@pytest.mark.parametrize("how", ["module", "start"])
def test_a_missing_web_framework_gives_one_warning_and_a_running_receiver(make_facade, started, caplog, monkeypatch,
                                                                         how):
    import tarvik.video
    from tarvik.video import StreamState

    if how == "module":
        monkeypatch.delattr(tarvik.video, "WebStreamServer", raising=False)
        monkeypatch.setitem(sys.modules, "tarvik.video.web", None)
    else:
        monkeypatch.setattr(tarvik.video, "WebStreamServer", StartFails)
    v = make_facade(free_rtp_port())
    caplog.set_level(logging.INFO, logger="velkiron")
    s = v.start_video_stream(display=False, web_server=1)
    started.append(s)
    [warning] = velkiron_records(caplog, logging.WARNING)
    assert "not installed" in warning and "unavailable" in warning
    assert velkiron_records(caplog, logging.INFO) == []
    assert wait_until(lambda: s.state == StreamState.CONNECTING)   # the decode thread waits for video
    assert len(s._callbacks) == (1 if how == "start" else 0)
    assert velkiron._web_servers == []


def test_other_web_server_errors_reach_the_caller(make_facade, started, monkeypatch):
    import tarvik.video

    class PortTaken(StartFails):
        def start(self):
            raise OSError(98, "Address already in use")
    monkeypatch.setattr(tarvik.video, "WebStreamServer", PortTaken)
    v = make_facade(free_rtp_port())
    with pytest.raises(OSError, match="Address already in use"):
        v.start_video_stream(display=False, web_server=True)


def port_is_free(port, kind=None):
    """Whether no descriptor of this process is a socket on `port`, read from the kernel's tables
    (a probe socket bound here would itself take the port for a moment). A child another thread
    forks holds a copy of the process's descriptors until its exec (the simulated drone starts its
    camera's program as the stream is switched on): that copy is not the library's."""
    import os
    import socket

    name = "udp" if (kind or socket.SOCK_STREAM) == socket.SOCK_DGRAM else "tcp"
    on_port = set()
    for table in (f"/proc/net/{name}", f"/proc/net/{name}6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == port:
                    on_port.add(f"socket:[{fields[9]}]")
    mine = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            mine.add(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:
            pass  # the listing's own descriptor, or one closed meanwhile
    return not on_port & mine


def test_a_taken_web_port_switches_the_drone_stream_off_again(make_facade, sim_drone, started):
    import socket

    rtp = free_rtp_port()
    v = make_facade(rtp)
    web = free_tcp_port()  # outside the kernel's automatic range: no other socket takes it after
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", web))
        busy.listen()
        with pytest.raises(OSError):
            v.start_video_stream(display=False, web_server=True, web_port=web)
    assert wait_until(lambda: device_commands(sim_drone) == [(9, 0), (9, 1)], 5), device_commands(sim_drone)
    assert velkiron._web_servers == []
    assert port_is_free(rtp, socket.SOCK_DGRAM) and port_is_free(web)


@pytest.mark.parametrize("web_server", [True, False])
def test_a_second_start_while_the_first_runs_is_refused_before_anything_is_sent(make_facade, sim_drone, started,
                                                                             web_server):
    from tarvik.video import StreamState

    web = free_tcp_port()
    v = make_facade(free_rtp_port(), web_port=web)
    first = v.start_video_stream(display=False, web_server=web_server)
    started.append(first)
    assert wait_until(lambda: device_commands(sim_drone) == [(9, 0)], 5)
    with pytest.raises(RuntimeError, match="^Video stream already running"):
        v.start_video_stream(display=False, web_server=web_server)
    time.sleep(0.3)
    assert device_commands(sim_drone) == [(9, 0)]          # no second "on", and no "off" for the first
    assert first.state in (StreamState.CONNECTING, StreamState.STREAMING)
    assert len(velkiron._web_servers) == (1 if web_server else 0)
    first.stop()
    again = v.start_video_stream(display=False)            # the first one ended: a new start goes through
    started.append(again)
    assert wait_until(lambda: device_commands(sim_drone) == [(9, 0), (9, 0)], 5), device_commands(sim_drone)


def test_a_receiver_that_cannot_start_undoes_the_browser_server_and_the_stream(make_facade, sim_drone, started,
                                                                              monkeypatch):
    import tarvik.video

    made = []

    class NoThread(tarvik.video.VideoStream):
        def start(self, blocking=False):
            made.append(self)
            raise RuntimeError("can't start new thread")
    monkeypatch.setattr(tarvik.video, "VideoStream", NoThread)
    web = free_tcp_port()
    v = make_facade(free_rtp_port())
    with pytest.raises(RuntimeError, match="can't start new thread"):
        v.start_video_stream(display=False, web_server=True, web_port=web)
    assert wait_until(lambda: device_commands(sim_drone) == [(9, 0), (9, 1)], 5), device_commands(sim_drone)
    assert velkiron._web_servers == []
    assert port_is_free(web)
    [stream] = made
    from tarvik.video import StreamState
    assert stream.state == StreamState.STOPPED


# --- refusals -------------------------------------------------------------------------------------


@pytest.mark.parametrize("call", [lambda v: v.create_video_stream(), lambda v: v.start_video_stream(),
                                  lambda v: v.start_video_stream(display=False, web_server=True),
                                  lambda v: v.flip_video()],
                         ids=["create", "start", "start-web", "flip"])
def test_without_a_connection_nothing_is_sent_or_started(make_facade, sim_drone, call):
    v = make_facade(free_rtp_port())
    v.disconnect()
    sim_drone.clear()
    with pytest.raises(NotReady, match="^Not connected to drone$"):
        call(v)
    time.sleep(0.3)
    assert device_commands(sim_drone) == []
    assert velkiron._web_servers == []
    assert v._server._taskcontroller._viewers_running() == 0


@pytest.mark.parametrize("method, missing", [("create_video_stream", "VideoStream"),
                                             ("start_video_stream", "VideoStream"),
                                             ("start_video_stream", "VideoDisplay")])
def test_the_video_classes_are_imported_before_the_connection_test(monkeypatch, workdir, method, missing):
    import tarvik.video

    module = {"VideoStream": "tarvik.video.stream", "VideoDisplay": "tarvik.video.display"}[missing]
    monkeypatch.delattr(tarvik.video, missing, raising=False)
    monkeypatch.setitem(sys.modules, module, None)
    v = velkiron.Velkiron(enable_command_logging=False)
    kwargs = {"display": False} if method == "start_video_stream" else {}
    with pytest.raises(ImportError, match=missing):
        getattr(v, method)(**kwargs)


# --- flip_video ----------------------------------------------------------------------------------


def test_two_flip_video_calls_start_two_viewers_and_send_nothing(make_facade, sim_drone, tmp_path, monkeypatch,
                                                                 capfd):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    v = make_facade(free_rtp_port())
    link = v._server._taskcontroller
    capfd.readouterr()
    assert v.flip_video() == CommandResult.SUCCESS
    assert v.flip_video() == CommandResult.SUCCESS
    assert wait_until(lambda: link._viewers_running() >= 1)
    time.sleep(0.3)
    assert device_commands(sim_drone) == [] and sim_drone.received("FORMATION_CMD") == []
    t = time.monotonic()
    v.disconnect()                                  # the link's stop ends the viewers' waits
    assert time.monotonic() - t < 3
    assert link._viewers_running() == 0
    # both ran (the second may find the port taken by the first: it prints its error), both cleaned up
    out = capfd.readouterr().err
    assert out.count("Starting video stream on UDP port") == 2
    assert out.count("Video stream closed") == 2
    assert list(tmp_path.glob("drone_video_*.sdp")) == []
    assert [r["method"] for r in journal()].count("flip_video") == 2


def test_two_threads_starting_at_once_start_one_receiver_and_send_one_command(make_facade, sim_drone, started):
    import threading

    v = make_facade(free_rtp_port())
    web = free_tcp_port()
    gate = threading.Barrier(2)
    results = []

    def start():
        gate.wait()
        try:
            results.append(v.start_video_stream(display=False, web_server=True, web_port=web))
        except Exception as e:  # noqa: BLE001 - looked at below
            results.append(e)
    threads = [threading.Thread(target=start) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    streams = [r for r in results if not isinstance(r, Exception)]
    errors = [r for r in results if isinstance(r, Exception)]
    started.extend(streams)
    assert len(streams) == 1 and len(errors) == 1, results
    assert isinstance(errors[0], RuntimeError) and "Video stream already" in str(errors[0])
    time.sleep(0.3)
    assert device_commands(sim_drone) == [(9, 0)]
    [server] = velkiron._web_servers
    assert server.is_running and server.port == web and streams[0].state.name != "STOPPED"


def test_a_second_start_on_the_port_an_earlier_browser_stream_keeps_names_it_and_sends_nothing(
        make_facade, sim_drone, started):
    v = make_facade(free_rtp_port())
    web = free_tcp_port()
    first = v.start_video_stream(display=False, web_server=True, web_port=web)
    started.append(first)
    first.stop()
    assert wait_until(lambda: device_commands(sim_drone) == [(9, 0)], 5)
    with pytest.raises(OSError) as e:
        v.start_video_stream(display=False, web_server=True, web_port=web)
    assert e.value.errno == 98
    assert f"port {web}" in str(e.value) and "earlier start_video_stream" in str(e.value), str(e.value)
    time.sleep(0.3)
    assert device_commands(sim_drone) == [(9, 0)]  # nothing sent, nothing undone
    # another port starts as before
    second = v.start_video_stream(display=False, web_server=True, web_port=free_tcp_port())
    started.append(second)
    assert len(velkiron._web_servers) == 2
