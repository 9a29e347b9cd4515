"""The simulated drone's camera decoded by the library: the facade switches the video on, and
VideoStream and VideoStreamSimple decode its test picture (640x480, the drone's id in its bars);
switched off, the frames stop; each drone of a fleet streams its own picture to its own port."""
import os
import random
import socket
import threading
import time

import pytest

import velkiron
from tarvik.video import VideoStream, VideoStreamSimple

from facade_support import connected_to, fresh, workdir  # noqa: F401
from simdrone.camera import find_encoder, read_drone_id
from simdrone.ports import free_port
from taskcontroller_support import protocol_values, wait_until  # noqa: F401

pytestmark = [pytest.mark.timeout(90),
              pytest.mark.skipif(find_encoder("ffmpeg")[2] is not None,
                                 reason=f"the simulated camera cannot stream here: {find_encoder('ffmpeg')[2]}")]

FAST = dict(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=20.0)
SIZE = (480, 640, 3)


@pytest.fixture
def started():
    """Receivers the test started, stopped after it."""
    streams = []
    yield streams
    for s in streams:
        s.stop()


def in_order(frames):
    numbers = [f.frame_number for f in frames]
    stamps = [f.timestamp for f in frames]
    return numbers == list(range(numbers[0], numbers[0] + len(numbers))) and stamps == sorted(stamps)


@pytest.mark.sim_drone(plane_id=2, **FAST)
def test_video_stream_decodes_the_camera_and_its_frames_stop_when_switched_off(sim_drone, fresh, started):
    v = connected_to(sim_drone)
    try:
        s = v.start_video_stream(display=False)
        started.append(s)
        assert s.config.rtp_port == sim_drone.rtp_base_port + 4
        seen = []
        s.add_callback(seen.append)
        assert wait_until(lambda: len(seen) >= 20, 20), (s.state, s.last_error, sim_drone.camera.problem)
        frames = list(seen[:20])
        assert {f.image.shape for f in frames} == {SIZE}
        assert {read_drone_id(f.image) for f in frames} == {2}
        assert in_order(frames)
        assert len({f.image[100:400, 200:600].tobytes() for f in frames}) == len(frames)  # a moving picture
        assert sim_drone.camera.destination == ("127.0.0.1", s.config.rtp_port)

        assert v.set_video_stream(False).name == "SUCCESS"
        assert wait_until(lambda: not sim_drone.camera.streaming, 5)
        time.sleep(0.5)                                   # what was under way is decoded
        count = s.frame_count
        time.sleep(1.0)
        assert s.frame_count == count                     # nothing more comes
        assert s.skipped_frames == 0 or s.skipped_frames < count
    finally:
        v.disconnect()


@pytest.mark.sim_drone(**FAST)
def test_video_stream_simple_decodes_the_camera_and_times_out_when_switched_off(sim_drone, fresh):
    v = connected_to(sim_drone)
    reader = VideoStreamSimple(drone_ip=sim_drone.host, drone_id=sim_drone.plane_id, timeout=3.0,
                               config=sim_drone.drone_config())
    try:
        assert v.set_video_stream(True).name == "SUCCESS"
        frames = []
        with reader:
            it = iter(reader)
            for _ in range(15):
                frames.append(next(it))
            assert {f.image.shape for f in frames} == {SIZE}
            assert {read_drone_id(f.image) for f in frames} == {1}
            assert [f.frame_number for f in frames] == list(range(15)) and in_order(frames)
            assert v.set_video_stream(False).name == "SUCCESS"
            assert wait_until(lambda: not sim_drone.camera.streaming, 5)
            t = time.monotonic()
            with pytest.raises(TimeoutError):
                while time.monotonic() - t < 10:
                    next(it)                              # what was under way, then the time-out
            assert time.monotonic() - t < 8
    finally:
        v.disconnect()


@pytest.mark.sim_drone(**FAST)
def test_a_host_name_is_resolved_once_when_the_receiver_is_made(sim_drone, fresh, started):
    """drone_ip as a host name: the link and the video take it alike (the receiver holds its IPv4
    address and decodes the camera); a name without an address fails the call that starts the
    stream, before anything is sent; a text the rule refuses fails the receiver's making."""
    net = sim_drone.drone_config().network
    config = velkiron.DroneConfig(network=net.model_copy(update={"drone_ip": "localhost"}))
    v = velkiron.Velkiron(config=config, enable_file_logging=False, enable_command_logging=False)
    v.connect()
    try:
        s = v.start_video_stream(display=False)
        started.append(s)
        assert s.config.drone_ip == "127.0.0.1"
        assert wait_until(lambda: s.frame_count > 0, 20), (s.state, s.last_error, sim_drone.camera.problem)
        assert v.set_video_stream(False).name == "SUCCESS"
        assert wait_until(lambda: not sim_drone.camera.streaming, 5)
        s.stop()
    finally:
        v.disconnect()
    assert VideoStreamSimple(drone_ip="localhost", config=config).config.drone_ip == "127.0.0.1"
    for bad, error in [("no-such-drone.invalid", socket.gaierror), ("127.1", ValueError), ("127.0.0.1:9", ValueError)]:
        with pytest.raises(error, match="drone_ip"):
            VideoStreamSimple(drone_ip=bad, config=config)
        with pytest.raises(error, match="drone_ip"):
            VideoStream(drone_ip=bad, config=config)

    v = velkiron.Velkiron(config=config, enable_file_logging=False, enable_command_logging=False)
    v.connect()
    server = v._server
    try:
        server._server_ip = "no-such-drone.invalid"  # the link is made; the video's own resolution fails
        with pytest.raises(socket.gaierror, match="no-such-drone.invalid"):
            v.start_video_stream(display=False)
        time.sleep(0.5)
        assert not sim_drone.camera.streaming and sim_drone.camera.destination is None
    finally:
        server._server_ip = "localhost"
        v.disconnect()


@pytest.mark.sim_drone(**FAST)
def test_starts_racing_stops_leave_no_run_going(sim_drone, fresh, started):
    """start() on two threads racing stop() on two others, the camera sending all along: a start
    either starts, waits for a stopped run to end or says the stream is running; a stop that
    returned with no start begun since leaves the stream not streaming; after the last stop no
    frame arrives while the camera goes on, and the next start starts."""
    v = connected_to(sim_drone)
    try:
        s = v.start_video_stream(display=False)
        started.append(s)
        assert wait_until(lambda: s.frame_count > 0, 20), (s.state, s.last_error, sim_drone.camera.problem)
        delivered = []
        s.add_callback(lambda f: delivered.append(f.frame_number))
        lock = threading.Lock()
        begun = [0]                       # starts begun so far
        errors, streaming_after_stop = [], []

        def starter(seed):
            pick = random.Random(seed)
            for _ in range(60):
                with lock:
                    begun[0] += 1
                try:
                    s.start()
                except RuntimeError as e:
                    errors.append(str(e))
                time.sleep(pick.random() * 0.02)  # varies the interleaving (nothing waits on it)

        def stopper(seed):
            pick = random.Random(seed)
            for _ in range(60):
                with lock:
                    before = begun[0]
                s.stop(timeout=0.5)
                streaming = s.is_streaming
                with lock:
                    if streaming and begun[0] == before:
                        streaming_after_stop.append(s.state)
                time.sleep(pick.random() * 0.02)

        threads = [threading.Thread(target=f, args=(seed,), daemon=True)
                   for seed, f in enumerate((starter, starter, stopper, stopper, stopper))]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 30
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))
        assert not any(t.is_alive() for t in threads), "a start or a stop hung"
        assert set(errors) <= {"Stream already running"}, errors
        assert streaming_after_stop == []

        s.stop(timeout=5)
        assert not s.is_streaming
        count, pictures = len(delivered), sim_drone.camera.pictures_sent
        assert wait_until(lambda: sim_drone.camera.pictures_sent >= pictures + 30, 10)
        assert len(delivered) == count, "a run went on after the last stop"

        restarted = threading.Event()
        threading.Thread(target=lambda: (s.start(), restarted.set()), daemon=True).start()
        assert restarted.wait(10), "start after the last stop hung"
        assert wait_until(lambda: len(delivered) > count, 20), (s.state, s.last_error)
        s.stop()
        assert v.set_video_stream(False).name == "SUCCESS"
    finally:
        v.disconnect()


def test_each_drone_of_a_fleet_streams_its_own_picture_from_its_own_address(make_sim_fleet, fresh, started):
    # One library configuration for all, as a program flying a fleet with the defaults has it:
    # drone k's video on rtp_base_port + 2 x its id.
    first = free_port(socket.SOCK_DGRAM, 6)
    fleet = make_sim_fleet(3, rtp_base_port=first - 2, **FAST)
    facades = []
    try:
        for d in fleet:
            v = velkiron.Velkiron(config=d.drone_config(), enable_file_logging=False, enable_command_logging=False)
            v.connect(d.host)
            facades.append(v)
        for v in facades:
            started.append(v.start_video_stream(display=False))
        assert [s.config.rtp_port for s in started] == [first, first + 2, first + 4]
        assert [s.config.drone_ip for s in started] == ["127.0.0.2", "127.0.0.3", "127.0.0.4"]
        assert wait_until(lambda: all(s.frame_count >= 5 for s in started), 30), [
            (s.state, s.last_error) for s in started]
        for d, s in zip(fleet, started):
            frame = s.latest_frame
            assert frame.image.shape == SIZE and read_drone_id(frame.image) == d.plane_id
        pids = [d.camera.pid for d in fleet]
        assert None not in pids and len(set(pids)) == 3
    finally:
        for v in facades:
            v.disconnect()
    fleet.stop()
    assert all(not os.path.exists(f"/proc/{pid}") for pid in pids)  # every child reaped
