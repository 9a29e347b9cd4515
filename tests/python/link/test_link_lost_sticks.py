"""The drone hangs up its TCP connection while stick frames stream to it by UDP: every stick loop
ends with the neutral frame at the drone, nothing moving follows, a neutral frame still goes out
on request, and the application heartbeat stops. Against the simulated drone on loopback."""
import time

import pytest

import velkiron
from tarvik.control import ManualFlightController
from tarvik.system.command import Command, SysCommand

from facade_support import connected_to, fresh, workdir  # noqa: F401
from taskcontroller_support import protocol_values, wait_until  # noqa: F401

pytestmark = [pytest.mark.timeout(60), pytest.mark.sim_drone(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=50.0)]

NEUTRAL_WITHIN_S = 0.2   # from the hang-up to the neutral frame at the drone
ENDS_WITHIN_S = 0.5      # from the hang-up to the end of the call
QUIET_AFTER_S = 0.4      # how long the drone is watched after the call for late frames


def sticks(frame):
    return (frame.x, frame.y, frame.z, frame.r)


def moving(frame):
    return sticks(frame) != (0, 0, 0, 0)


def hang_up(sim_drone):
    return sim_drone.wait_for(lambda: sim_drone.hang_ups and sim_drone.hang_ups[-1], timeout=10,
                              message="the drone never hung up")


def assert_left_still(sim_drone, lost):
    """The drone got a neutral frame within NEUTRAL_WITHIN_S of the hang-up and nothing moving
    after it."""
    time.sleep(QUIET_AFTER_S)
    after = [f for f in sim_drone.received("MANUAL_CONTROL") if f.time > lost]
    neutral = [f for f in after if not moving(f)]
    assert neutral, f"no neutral frame after the hang-up: {[sticks(f) for f in after]}"
    assert neutral[0].time - lost <= NEUTRAL_WITHIN_S, neutral[0].time - lost
    late = [sticks(f) for f in after if f.time > neutral[0].time and moving(f)]
    assert late == [], f"moving frames after the neutral one: {late}"


def run(call):
    """call() on this thread: ('result', value) or ('error', exception), and when it ended."""
    try:
        outcome = ("result", call())
    except velkiron.NotReady as e:
        outcome = ("error", e)
    return outcome, time.monotonic()


def frames_seen():
    seen = []
    return seen, lambda x, y, z, r, i, ok: seen.append((x, y, z, r, i, ok))


FLIGHTS = {
    # name: (the call on a connected facade, stick frames before the hang-up, what it gives)
    "fly_to": (lambda v: ManualFlightController(v).fly_to(500, 500, 150, timeout=5), 6, "NotReady"),
    "hover": (lambda v: ManualFlightController(v).hover(5), 3, "NotReady"),
    "manual_fly": (lambda v: v.manual_fly(2, forward=0.4), 6, False),
    "manual_fly with on_frame": (lambda v: v.manual_fly(2, forward=0.4, on_frame=frames_seen()[1]), 6, False),
    "control server manual_fly": (lambda v: v._server.manual_fly(2, forward=0.4), 6, False),
}


@pytest.mark.parametrize("name", list(FLIGHTS))
def test_a_stick_loop_ends_with_the_neutral_frame_when_the_drone_hangs_up(name, sim_drone, fresh):
    call, frames, expected = FLIGHTS[name]
    v = connected_to(sim_drone, enable_command_logging=False)
    try:
        sim_drone.set_state(x=0, y=0, z=0, yaw=0)
        sim_drone.misbehave(close_on="MANUAL_CONTROL", close_after=frames)
        (kind, value), ended = run(lambda: call(v))
        lost = hang_up(sim_drone)
        assert ended - lost < ENDS_WITHIN_S, "the loop flew on after the link was lost"
        if expected == "NotReady":
            assert kind == "error" and "lost" in str(value), value
        else:
            assert (kind, value) == ("result", expected)
        assert_left_still(sim_drone, lost)
        assert not v.is_connected
    finally:
        v.disconnect()


def test_a_stick_loop_begun_on_a_lost_link_sends_nothing_moving(sim_drone, fresh):
    v = connected_to(sim_drone, enable_command_logging=False)
    try:
        server = v._server
        sim_drone.close_connections()
        wait_until(lambda: not v.is_connected)
        sim_drone.clear()
        start = time.monotonic()
        assert server.manual_fly(2, forward=0.4) is False
        assert time.monotonic() - start < ENDS_WITHIN_S
        with pytest.raises(velkiron.NotReady, match="lost"):
            v.manual_fly(2, forward=0.4)
        with pytest.raises(velkiron.NotReady, match="lost"):
            ManualFlightController(v).fly_to(500, 500, 150, timeout=5)
        time.sleep(0.2)
        assert [sticks(f) for f in sim_drone.received("MANUAL_CONTROL") if moving(f)] == []
    finally:
        v.disconnect()


def test_after_the_loss_neutral_frames_go_out_and_moving_ones_are_refused(sim_drone, fresh):
    v = connected_to(sim_drone, enable_command_logging=False)
    try:
        assert v.send_manual_control(forward=0.3) is True
        sim_drone.close_connections()
        lost = hang_up(sim_drone)
        wait_until(lambda: not v.is_connected)
        # The link left the drone still by itself (the neutral frame twice): the last frame moved.
        sim_drone.wait_received("MANUAL_CONTROL", count=2, where=lambda f: f.time > lost and not moving(f))
        sim_drone.clear()
        assert v.stop_manual_control() is True
        assert v.send_manual_control(0, 0, 0, 0) is True
        assert v.send_manual_control() is True
        with pytest.raises(velkiron.NotReady, match="lost"):
            v.send_manual_control(forward=0.3)
        with pytest.raises(velkiron.NotReady, match="lost"):
            v.send_manual_control(rotate=-0.001)
        assert v._server.stop_manual_control() is True
        assert v._server.send_manual_control(300, 0, 0, 0) is False   # the link refuses moving sticks
        frames = sim_drone.wait_received("MANUAL_CONTROL", count=4)
        time.sleep(0.2)
        assert [sticks(f) for f in sim_drone.received("MANUAL_CONTROL")] == [(0, 0, 0, 0)] * 4
        assert all(f.transport == "udp" for f in frames)
    finally:
        v.disconnect()


def test_the_application_heartbeat_stops_when_the_link_is_lost(sim_drone, fresh):
    v = connected_to(sim_drone, enable_command_logging=False)
    try:
        link = v._server._taskcontroller
        sim_drone.wait_received("APP_HEARTBEAT", count=1, timeout=5)
        assert link._udp_broadcast_thread.is_alive()
        sim_drone.close_connections()
        wait_until(lambda: not v.is_connected)
        wait_until(lambda: not link._udp_broadcast_thread.is_alive())
        sim_drone.clear()
        time.sleep(1.3)                         # more than one heartbeat period
        assert sim_drone.count("APP_HEARTBEAT") == 0
    finally:
        v.disconnect()


@pytest.mark.parametrize("protocol", ["tcp", "udp"])
def test_a_command_on_a_lost_link_is_refused_before_it_is_sent(protocol, sim_drone, fresh, protocol_values, capfd):
    v = connected_to(sim_drone, enable_command_logging=False)
    try:
        link = v._server._taskcontroller
        sim_drone.close_connections()
        wait_until(lambda: link.link_lost)
        protocol_values.command_protocol = protocol
        sim_drone.clear()
        capfd.readouterr()
        takeoff = Command(SysCommand.S_Fly_Takeoff, {"plane_id": 1, "height": 100, "led": 0, "token": 7})
        assert link._send_command(takeoff) == -1
        assert v._server.plane_fly_disarm() is False
        time.sleep(0.2)
        assert [r.cmd for r in sim_drone.received("FORMATION_CMD")] == []
        out, err = capfd.readouterr()
        assert "send failed" not in out + err and "Bad file descriptor" not in out + err
    finally:
        v.disconnect()


def test_the_healthy_path_is_unchanged(sim_drone, fresh):
    """Nothing lost: manual flight streams moving frames and succeeds; after a disconnect the
    stopped link refuses moving sticks."""
    v = connected_to(sim_drone, enable_command_logging=False)
    link = v._server._taskcontroller
    try:
        assert v.manual_fly(0.5, forward=0.4) is True
        frames = sim_drone.wait_received("MANUAL_CONTROL", count=11)
        assert [sticks(f) for f in frames[:10]] == [(400, 0, 0, 0)] * 10 and sticks(frames[10]) == (0, 0, 0, 0)
        assert v.send_manual_control(forward=0.2) is True
        assert link._udp_broadcast_thread.is_alive() and not link.link_lost
        assert sim_drone.state()["connections"] == 1
    finally:
        v.disconnect()
    assert not link.link_lost
    assert link.send_manual_control(300, 0, 0, 0) is False
    with pytest.raises(velkiron.NotReady, match="Not connected"):
        v.stop_manual_control()
