"""Manual flight, single manual-control and heartbeat frames, the application mode, and the
telemetry getters of the control server, against the simulated drone."""

import math
import time

import numpy as np
import pytest

from controlserver_support import (FAST_DRONE, connected, make_server, protocol_values,  # noqa: F401
                                   time_scale, wait_until)

pytestmark = [pytest.mark.timeout(60), FAST_DRONE]


def sticks(sim_drone, count):
    return [(r.msg.x, r.msg.y, r.msg.z, r.msg.r, r.msg.target, r.msg.buttons)
            for r in sim_drone.wait_received("MANUAL_CONTROL", count=count)]


def test_manual_fly_streams_then_sends_the_zero_frame(sim_drone, connected):
    frames, modes, times = [], [], []

    def on_frame(*args):
        times.append(time.monotonic())
        frames.append(args)
        modes.append(connected.get_app_mode())
    called = time.monotonic()
    assert connected.manual_fly(0.25, forward=0.5, right=-0.25, on_frame=on_frame) is True
    assert frames == [(500, -250, 0, 0, i, True) for i in range(5)] + [(0, 0, 0, 0, 5, True)]
    assert modes == [1] * 6 and connected.get_app_mode() == 2
    assert sticks(sim_drone, 6) == [(500, -250, 0, 0, 0, 0)] * 5 + [(0, 0, 0, 0, 0, 0)]
    # The rate, measured where the frames are made: frame i (the zero frame last) never before i
    # intervals from the call. Frames keep to a schedule from the start, so a frame made late (a
    # loaded machine) is followed by a shorter wait: the gap between two frames proves nothing.
    assert all(t - called >= 0.05 * i - 0.001 for i, t in enumerate(times)), [t - called for t in times]


# duration, rate, axes, what the callback sees, what the drone gets (first stream frame, or None)
STREAMS = [
    (0.04, 20, {}, [(0, 0, 0, 0, 0)], None),                              # no stream frame
    (-1, 20, {}, [(0, 0, 0, 0, -20)], None),                              # a negative count
    (0.1, 20, {"forward": 1.5}, [(1500, 0, 0, 0, 0), (1500, 0, 0, 0, 1), (0, 0, 0, 0, 2)], (1000, 0, 0, 0)),
    (0.05, 20, {"rotate": -0.0015, "up": 0.9999}, [(0, 0, 999, -1, 0), (0, 0, 0, 0, 1)], (0, 0, 999, -1)),
    (0.29, 100, {"right": 1}, [(0, 1000, 0, 0, i) for i in range(28)] + [(0, 0, 0, 0, 28)], (0, 1000, 0, 0)),
    (0.05, 20, {"forward": np.int8(1), "up": np.uint8(1), "rotate": np.int16(-1)},  # scaled as plain ints
     [(1000, 0, 1000, -1000, 0), (0, 0, 0, 0, 1)], (1000, 0, 1000, -1000)),
    (0.05, 20, {"forward": np.array(0.5), "right": np.array(-1)},  # 0-d arrays: a float and an int
     [(500, -1000, 0, 0, 0), (0, 0, 0, 0, 1)], (500, -1000, 0, 0)),
]


@pytest.mark.parametrize("duration, rate, axes, seen, first", STREAMS)
def test_manual_fly_frame_counts_and_axes(sim_drone, connected, duration, rate, axes, seen, first):
    frames, times = [], []
    called = time.monotonic()
    assert connected.manual_fly(duration, rate_hz=rate, on_frame=lambda *a: (frames.append(a[:5]),
                                                                             times.append(time.monotonic())),
                                **axes) is True
    # Frames keep to their schedule and none begins past the duration and one interval: a machine
    # that held the loop back ends the stream sooner (the zero frame then comes past that), never
    # otherwise.
    assert frames == seen[:len(frames) - 1] + seen[-1:], frames
    if len(frames) < len(seen):
        assert times[-1] - called > duration + 1 / rate, (len(frames), times[-1] - called)
    got = sticks(sim_drone, len(frames))
    assert got[-1][:4] == (0, 0, 0, 0)
    if first is not None:
        assert got[0][:4] == first
    assert connected.get_app_mode() == 2


def test_an_error_in_the_callback_still_ends_with_the_zero_frame(sim_drone, connected):
    connected.set_app_mode(4)

    def on_frame(x, y, z, r, i, ok):
        assert connected.get_app_mode() == 1
        if i == 3:
            raise RuntimeError("callback failed")
    with pytest.raises(RuntimeError, match="callback failed"):
        connected.manual_fly(5.0, forward=0.3, on_frame=on_frame)
    assert [s[0] for s in sticks(sim_drone, 5)] == [300, 300, 300, 300, 0]
    assert connected.get_app_mode() == 4


@pytest.mark.parametrize("kwargs, error", [({"forward": math.nan}, ValueError), ({"rotate": float("nan")}, ValueError),
                                           ({"rate_hz": 0}, ZeroDivisionError),
                                           ({"up": math.inf}, OverflowError), ({"forward": "fast"}, TypeError),
                                           ({"right": None}, TypeError), ({"rate_hz": "20"}, TypeError),
                                           ({"duration_sec": "1"}, TypeError),
                                           ({"duration_sec": math.nan}, ValueError)])
def test_bad_values_are_refused_before_anything_is_sent(sim_drone, connected, kwargs, error):
    connected.set_app_mode(3)
    with pytest.raises(error):
        connected.manual_fly(**{"duration_sec": 1.0, **kwargs})
    assert connected.get_app_mode() == 3
    assert sim_drone.count("MANUAL_CONTROL") == 0


def test_a_nan_stick_names_the_axis(connected):
    with pytest.raises(ValueError, match="right is NaN"):
        connected.manual_fly(1.0, right=math.nan)


def test_frames_that_do_not_go_out_make_the_result_false(connected):
    assert connected.stop_manual_control() is True      # the command socket exists; the stop closes it
    connected.disconnect()
    seen = []
    assert connected.manual_fly(0.1, forward=0.2, on_frame=lambda *a: seen.append(a[5])) is False
    assert seen == [False, False, False]
    assert connected.manual_fly(0.0) is True            # only the zero frame failed: it does not count


def test_single_frames_and_the_mode(sim_drone, connected):
    assert connected.send_manual_control() is True
    assert connected.send_manual_control(100, -200, 300, -400, 0, 3) is True
    assert connected.stop_manual_control() is True
    assert sticks(sim_drone, 3) == [(0, 0, 0, 0, 0, 0), (100, -200, 300, -400, 0, 3), (0, 0, 0, 0, 0, 0)]
    assert connected.send_app_heartbeat() is True
    beat = sim_drone.wait_received("APP_HEARTBEAT", where=lambda r: r.local[0] == "127.0.0.1")[0]
    assert beat.msg.user_mode == 1 and connected.get_app_mode() == 2
    assert connected.set_app_mode(3) is None and connected.get_app_mode() == 3
    sim_drone.wait_for(lambda: sim_drone.app_mode == 3, timeout=3.0)   # the broadcast carries it


@pytest.mark.parametrize("method, args", [("manual_fly", (1.0,)), ("send_manual_control", ()),
                                          ("stop_manual_control", ()), ("send_app_heartbeat", ()),
                                          ("set_app_mode", (1,)), ("get_app_mode", ())])
def test_before_connect_manual_control_raises(make_server, method, args):
    with pytest.raises(RuntimeError, match="call connect"):
        getattr(make_server(), method)(*args)


# --- telemetry getters -------------------------------------------------------------------------------------------


def flight_data(yaw=0, pitch=0, roll=0, acc=(0, 0, 0), vel=(0, 0, 0), pos=(0, 0, 0), distance=0, barrier=0,
                battery=0):
    import tarvik.orvo.mavlink as mavlink
    return mavlink.MAVLink_report_flight_data_message(roll, pitch, yaw, *acc, *vel, *pos, distance, barrier, battery,
                                                      1.0)


def test_getters_read_the_last_flight_data(sim_drone, connected):
    sim_drone.set_rates(flight_data=0)
    sim_drone.send(flight_data(yaw=-18050, pitch=150, roll=-99, acc=(1, -2, 3), vel=(4, 5, -6), pos=(150, -20, 30),
                               distance=42, barrier=19, battery=87))
    assert wait_until(lambda: connected.get_battery() == 87)
    assert connected.get_yaw() == [-180, 1, 0]
    assert connected.get_accelerated_speed() == [1, -2, 3]
    assert connected.get_plane_speed() == [4, 5, -6]
    assert connected.get_coordinate() == [150, -20, 30]
    assert connected.get_plane_distance() == 42
    assert connected.Plane_getBarrier() == {"forward": True, "back": True, "left": False, "right": False}
    first = connected.get_coordinate()
    first.append(1)
    assert connected.get_coordinate() == [150, -20, 30]
    connected.disconnect()
    assert connected.get_battery() == 87                 # the data center keeps the last values


@pytest.mark.parametrize("barrier, expected", [(8, (False, False, False, True)), (15, (True,) * 4),
                                               (16, (False,) * 4), (0, (False,) * 4)])
def test_obstacle_bits(sim_drone, connected, barrier, expected):
    sim_drone.set_rates(flight_data=0)
    sim_drone.send(flight_data(barrier=barrier, battery=barrier + 1))
    assert wait_until(lambda: connected.get_battery() == barrier + 1)
    assert tuple(connected.Plane_getBarrier().values()) == expected


def test_getters_without_flight_data(make_server):
    from tarvik.system.datacenter import DataCenter
    dc = DataCenter()
    saved = dc.get_data("Plane", "flight_data")
    dc.set_data("Plane", "flight_data", None)
    try:
        server = make_server()
        assert (server.get_plane_distance(), server.get_battery()) == (0, 0)
        for getter in ("get_plane_speed", "get_accelerated_speed", "get_yaw", "get_coordinate"):
            assert getattr(server, getter)() == [0, 0, 0]
        assert server.Plane_getBarrier() == dict.fromkeys(("forward", "back", "left", "right"), False)
        assert server.get_plane_id() is None
    finally:
        if saved is not None:
            dc.set_data("Plane", "flight_data", saved)


def test_the_stream_never_runs_past_its_duration(sim_drone, connected):
    # Each frame's callback takes 0.05 s, five times the rate's interval: the frames fall behind
    # their schedule, and none begins more than one interval after the 0.3 s. At most 7 stream
    # frames fit (0, 0.05, ... 0.30); the old loop made all 30, for 1.8 s.
    frames = []

    def slow(x, y, z, r, i, ok):
        frames.append(i)
        time.sleep(0.05)

    assert connected.manual_fly(0.3, forward=0.2, rate_hz=100, on_frame=slow) is True
    stream = frames[:-1]
    assert stream == list(range(len(stream))) and 1 <= len(stream) <= 7
    assert frames[-1] == 30  # the zero frame's index: the count the rate and duration give
    assert sticks(sim_drone, len(frames))[-1][:4] == (0, 0, 0, 0)
