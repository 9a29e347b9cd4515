"""Every number kind is a number: each number argument given as a 0-d numpy array (int or float),
an object known only by __float__ or only by __index__ sends, at the simulated drone, the frame the
plain number sends; a flag of any kind sends the frame of its truth value."""
from decimal import Decimal

import numpy as np
import pytest

import velkiron
from tarvik.core.types import CameraPitchMode, Direction, LaserMode

from facade_support import facade, fresh, workdir  # noqa: F401
from taskcontroller_support import protocol_values  # noqa: F401

pytestmark = [pytest.mark.timeout(120), pytest.mark.sim_drone(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=20.0)]


class OnlyIndex:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


class OnlyFloat:
    def __init__(self, x):
        self.x = x

    def __float__(self):
        return self.x


class FloatArrayLike:
    """A 0-d tensor: its __index__ refuses, its __float__ gives the value."""

    def __init__(self, x):
        self.x = x

    def __index__(self):
        raise TypeError("only integer scalar arrays can be converted to a scalar index")

    def __float__(self):
        return self.x


def kinds(x):
    """The value in each kind that holds it."""
    out = [np.array(float(x)), OnlyFloat(float(x)), FloatArrayLike(float(x))]
    if float(x).is_integer():
        out += [np.array(int(x)), OnlyIndex(int(x)), np.int8(int(x)) if -128 <= x < 128 else np.int64(int(x))]
    return out


# (method call with the value, the plain value, the kind of frame it sends)
ROWS = [
    (lambda d, v: d.set_rgb_brightness(v), 50, "FORMATION_CMD"),
    (lambda d, v: d.set_avoidance_direction(v, 50), int(Direction.BACK), "FORMATION_CMD"),
    (lambda d, v: d.set_avoidance_direction(Direction.LEFT, v), 30, "FORMATION_CMD"),
    (lambda d, v: d.set_avoidance_direction(Direction.LEFT, 30, v), 15, "FORMATION_CMD"),
    (lambda d, v: d.set_velocity_level(v, 20), 7, "FORMATION_CMD"),
    (lambda d, v: d.set_velocity_level(7, v), 20, "FORMATION_CMD"),
    (lambda d, v: d.set_yaw_rate_level(v), 30, "FORMATION_CMD"),
    (lambda d, v: d.set_parameters(velocity=v, yaw_rate=20), 200, "FORMATION_CMD"),
    (lambda d, v: d.set_parameters(velocity=200, yaw_rate=v), 20, "FORMATION_CMD"),
    (lambda d, v: d.set_parameters(brightness=v), 0, "FORMATION_CMD"),
    (lambda d, v: d.set_operate_status(v), 3, "FORMATION_CMD"),
    (lambda d, v: d.set_video_resolution(v), 1, "PLANE_COMMAND"),
    (lambda d, v: d.set_wifi_mode(v), 3, "PLANE_COMMAND"),
    (lambda d, v: d.set_wifi_mode(9, v), 11, "PLANE_COMMAND"),
    (lambda d, v: d.set_clamp(angle=v), 30, "PLANE_COMMAND"),
    (lambda d, v: d.set_camera_angle(CameraPitchMode.DOWN_ABSOLUTE, v), 40, "PLANE_COMMAND"),
    (lambda d, v: d.fire_laser(LaserMode.BURST, frequency=v, ammo=10), 5, "PLANE_COMMAND"),
    (lambda d, v: d.fire_laser(LaserMode.BURST, frequency=5, ammo=v), 10, "PLANE_COMMAND"),
    (lambda d, v: d.set_led(v, 20, 30), 10, "FORMATION_CMD"),
    (lambda d, v: d.set_led(10, 20, 30, duration=v), 2, "FORMATION_CMD"),
    (lambda d, v: d.takeoff(v, blocking=False), 150, "FORMATION_CMD"),
    (lambda d, v: d.move(Direction.FORWARD, v, blocking=False), 50, "FORMATION_CMD"),
    (lambda d, v: d.move_to(v, 0, 0, blocking=False), 10.5, "FORMATION_CMD"),
    (lambda d, v: d.move_to(10, v, 0, blocking=False), 20, "FORMATION_CMD"),
    (lambda d, v: d.rotate(v, blocking=False), 90, "FORMATION_CMD"),
    (lambda d, v: d.hover(v, blocking=False), 2.5, "FORMATION_CMD"),
    (lambda d, v: d.send_manual_control(forward=v), 0.5, "MANUAL_CONTROL"),
    (lambda d, v: d.send_manual_control(rotate=v), -1, "MANUAL_CONTROL"),
]
VOLATILE = {"token", "utc"}


def frame_of(sim_drone, facade, call, value, kind):
    sim_drone.clear()
    call(facade, value)
    [rec] = sim_drone.wait_received(kind)
    return {n: getattr(rec.msg, n) for n in rec.msg.fieldnames if n not in VOLATILE}


@pytest.mark.parametrize("call, plain, kind", ROWS)
def test_every_number_kind_sends_the_plain_numbers_frame(sim_drone, facade, call, plain, kind):
    # Ready whatever the takeoffs do: each takeoff is refused unsent once a report says airborne.
    sim_drone.set_state(drone_status=2)
    want = frame_of(sim_drone, facade, call, plain, kind)
    for v in kinds(plain):
        assert frame_of(sim_drone, facade, call, v, kind) == want, v


def texts(x):
    """The value written as text in numpy's text kinds: their __float__ parses it."""
    t = str(x)
    return [np.array(t), np.array(t.encode()), np.array(t, dtype=object), np.array([t])]


@pytest.mark.parametrize("call, plain, kind", ROWS)
def test_a_text_array_is_refused_and_sends_nothing(sim_drone, facade, call, plain, kind):
    """np.array("30") is a text as "30" is: refused, and the drone gets no frame of it."""
    sim_drone.clear()
    for v in texts(plain):
        with pytest.raises((TypeError, velkiron.InvalidParameter)):
            call(facade, v)
    call(facade, plain)
    [rec] = sim_drone.wait_received(kind)  # the plain value's frame alone


class Truth:
    """An object known only by its truth value."""

    def __init__(self, truth):
        self.truth = truth

    def __bool__(self):
        return self.truth


class NoTruth:
    def __bool__(self):
        raise ValueError("no truth value")


def truths(flag):
    """Values of other kinds with the truth value `flag`, none of them with a plain bool form."""
    if flag:
        return [np.array([5]), Decimal("sNaN"), 1j, np.datetime64(5, "s"), Truth(True), "any object"]
    return [np.array([0]), 0j, Truth(False), ""]


# (method call with the flag, the argument's name, the plain flags it takes, the kind of frame it sends)
FLAG_ROWS = [
    (lambda d, v: d.set_land_speed(fast=v), "fast", [True, False], "FORMATION_CMD"),
    (lambda d, v: d.set_parameters(avoidance=v), "avoidance", [True, False], "FORMATION_CMD"),
    (lambda d, v: d.set_parameters(battery_failsafe=v), "battery_failsafe", [True, False], "FORMATION_CMD"),
    (lambda d, v: d.set_parameters(fast_land=v), "fast_land", [False], "FORMATION_CMD"),
    (lambda d, v: d.set_barrier_mode(enabled=v), "enabled", [True, False], "FORMATION_CMD"),
]


@pytest.mark.parametrize("call, name, plains, kind", FLAG_ROWS)
def test_a_flag_of_any_kind_sends_its_truth_values_frame(sim_drone, facade, call, name, plains, kind):
    for plain in plains:
        want = frame_of(sim_drone, facade, call, plain, kind)
        for v in truths(plain):
            assert frame_of(sim_drone, facade, call, v, kind) == want, v


@pytest.mark.parametrize("call, name, plains, kind", FLAG_ROWS)
def test_a_flag_whose_truth_cannot_be_told_is_refused_naming_it(sim_drone, facade, call, name, plains, kind):
    sim_drone.clear()
    for v in [NoTruth(), np.array([1, 2])]:
        with pytest.raises(velkiron.InvalidParameter) as caught:
            call(facade, v)
        assert caught.value.param_name == name, v
    call(facade, plains[0])
    [rec] = sim_drone.wait_received(kind)  # the plain value's frame alone
