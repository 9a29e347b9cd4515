"""The one frame of the flight commands, the sticks and the telemetry (docs/facade.md), measured on
the simulated drone: what each motion does to the position and heading the facade reads."""
import pytest

from velkiron import Direction

from facade_support import facade, fresh, workdir  # noqa: F401
from taskcontroller_support import protocol_values  # noqa: F401

pytestmark = [pytest.mark.timeout(60),
              pytest.mark.sim_drone(stats_hz=20.0, flight_data_hz=50.0, motion={"stick_speed_cms": 200.0})]


def settled_pose(sim_drone, v):
    """(x, y, z, yaw) the facade reads once the drone stands still and has reported where."""
    def still():
        s = sim_drone.state()
        return not any((s["vx"], s["vy"], s["vz"])) and s
    s = sim_drone.wait_for(still, timeout=5)

    def read():
        p, o = v.get_position(), v.get_orientation()
        pose = (p.x, p.y, p.z, o.yaw)
        # the heading too: a turn in place leaves the position as it was
        near = all(abs(a - b) < 1 for a, b in zip(pose, (s["x"], s["y"], s["z"])))
        turned = abs((pose[3] - s["yaw"] + 180) % 360 - 180) < 1
        return pose if near and turned else None
    return sim_drone.wait_for(read, timeout=5)


def moved(before, after):
    return tuple(round(a - b) for a, b in zip(after, before))


@pytest.mark.parametrize("direction, delta", [
    (Direction.FORWARD, (50, 0, 0)), (Direction.BACK, (-50, 0, 0)), (Direction.LEFT, (0, 50, 0)),
    (Direction.RIGHT, (0, -50, 0)), (Direction.UP, (0, 0, 50)), (Direction.DOWN, (0, 0, -50)),
])
def test_moves(sim_drone, facade, direction, delta):
    facade.takeoff(100)
    before = settled_pose(sim_drone, facade)
    facade.move(direction, 50)
    assert moved(before, settled_pose(sim_drone, facade))[:3] == delta


@pytest.mark.parametrize("sticks, sign", [
    ({"forward": 0.5}, (1, 0, 0, 0)), ({"forward": -0.5}, (-1, 0, 0, 0)),
    ({"right": 0.5}, (0, -1, 0, 0)), ({"right": -0.5}, (0, 1, 0, 0)),
    ({"up": 0.5}, (0, 0, 1, 0)), ({"rotate": -0.5}, (0, 0, 0, 1)), ({"rotate": 0.5}, (0, 0, 0, -1)),
])
def test_sticks_fly_the_moves_frame(sim_drone, facade, sticks, sign):
    facade.takeoff(100)
    before = settled_pose(sim_drone, facade)
    assert facade.manual_fly(0.5, **sticks) is True
    change = moved(before, settled_pose(sim_drone, facade))
    # 0.5 s of half stick at 200 cm/s (90 degrees/s full turn): some 50 cm (or 22 degrees).
    assert all((c > 10) if s > 0 else (c < -10) if s < 0 else (abs(c) <= 1) for c, s in zip(change, sign)), change


def test_rotate(sim_drone, facade):
    facade.takeoff(100)
    before = settled_pose(sim_drone, facade)
    facade.rotate(90)                  # left: the heading grows
    assert moved(before, settled_pose(sim_drone, facade)) == (0, 0, 0, 90)
    facade.rotate(-90)
    assert moved(before, settled_pose(sim_drone, facade)) == (0, 0, 0, 0)
