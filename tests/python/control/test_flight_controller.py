"""ManualFlightController against a fake drone object: construction, target, control step,
convergence and the manoeuvres, including what happens when a loop ends by an error."""

import _thread
import math
import threading
import time
from types import SimpleNamespace

import pytest

from control_fakes import FakeDrone, FlyingDrone
import telemetry_support as tf
from telemetry_support import dc  # noqa: F401  (fixture)
from tarvik.control import ControllerConfig, ControllerResult, FlightState, ManualFlightController
from tarvik.core.exceptions import InvalidParameter
from tarvik.core.types import CommandResult, VelocityLevel

pytestmark = pytest.mark.timeout(60)

NEUTRAL = (0.0, 0.0, 0.0, 0.0)


@pytest.fixture
def drone():
    return FakeDrone()


@pytest.fixture
def flying():
    d = FlyingDrone()
    yield d
    d.close()


def controller(drone, **settings):
    return ManualFlightController(drone, ControllerConfig(**settings) if settings else None)


# Construction and configuration


def test_construction_keeps_the_drone_and_makes_or_shares_settings(drone):
    a, b = ManualFlightController(drone), ManualFlightController(drone)
    assert a.drone is drone and a.config == ControllerConfig() and a.config is not b.config
    assert (a._target, a._prev_state, a._prev_error) == (None, None, (0.0, 0.0, 0.0, 0.0))
    assert drone.sent == [] and drone.datacenter.reads == 0
    mine = ControllerConfig()
    c = ManualFlightController(drone, mine)
    assert c.config is mine
    assert c.configure(kp_xy=7.0) is c and mine.kp_xy == 7.0
    assert c.configure() is c
    with pytest.raises(AttributeError):
        c.config = ControllerConfig()
    with pytest.raises(AttributeError):
        c.drone = None


@pytest.mark.parametrize("kwargs, kp_xy", [({"kp_xy": 1.0, "foo": 2}, 1.0), ({"foo": 2, "kp_xy": 1.0}, 2.0)])
def test_configure_stops_at_an_unknown_name(drone, kwargs, kp_xy):
    c = ManualFlightController(drone)
    with pytest.raises(ValueError, match="^Unknown config parameter: foo$"):
        c.configure(**kwargs)
    assert c.config.kp_xy == kp_xy


# field, a value refused where the controller reads its settings
CHANGED_IN_PLACE = [("control_rate_hz", 0), ("control_rate_hz", math.inf), ("control_rate_hz", 1e6),
                    ("kp_xy", -1.0), ("kd_z", math.nan), ("max_yaw_output", math.inf),
                    ("position_tolerance_cm", math.nan), ("yaw_tolerance_deg", math.nan), ("timeout_sec", math.nan),
                    ("min_altitude_cm", "x")]


@pytest.mark.parametrize("field, value", CHANGED_IN_PLACE)
def test_settings_changed_in_place_are_refused_where_read(drone, field, value):
    c = ManualFlightController(drone)
    drone.datacenter.store(0, 0, 100, 0)
    setattr(c.config, field, value)
    for call in (lambda: c.fly_to(10, 0, 100, timeout=1), lambda: c.hover(0.1), lambda: c.set_target(10, 0, 100, 0)):
        with pytest.raises(InvalidParameter) as e:
            call()
        assert e.value.param_name == field
    assert drone.sent == [] and c._target is None
    setattr(c.config, field, getattr(ControllerConfig(), field))
    c.set_target(10, 0, 100, 0)
    setattr(c.config, field, value)
    for call in (c.update, c.has_converged):
        with pytest.raises(InvalidParameter, match=field):
            call()
    assert drone.sent == []


def test_configure_stores_values_unchecked_but_not_dt(drone):
    c = ManualFlightController(drone)
    c.configure(kp_xy=None)
    assert c.config.kp_xy is None
    with pytest.raises(AttributeError):
        c.configure(dt=0.1)


# Target


@pytest.mark.parametrize("z, expected", [(500, 200.0), (-5, 30.0), (150, 150), (150.5, 150.5), (math.inf, 200.0)])
def test_set_target_limits_the_altitude(drone, z, expected):
    c = ManualFlightController(drone)
    c.set_target(1, 2, z, 0)
    assert c._target.z == expected and type(c._target.z) is type(expected)
    assert (c._target.x, c._target.y) == (1, 2)


def test_crossed_altitude_limits_give_the_minimum(drone):
    c = controller(drone, min_altitude_cm=200.0, max_altitude_cm=30.0)
    for z in (0, 100, 500):
        c.set_target(0, 0, z, 0)
        assert c._target.z == 200.0


@pytest.mark.parametrize("yaw, expected", [(-90, 270), (720, 0), (359.5, 359.5), (0, 0), (370.0, 10.0), (-0.0, 0.0)])
def test_set_target_folds_the_heading(drone, yaw, expected):
    c = ManualFlightController(drone)
    c.set_target(10, 20, 100, yaw=yaw)
    assert c._target.yaw == expected and type(c._target.yaw) is type(expected)
    assert math.copysign(1, c._target.yaw) == 1


@pytest.mark.parametrize("heading, expected", [(45.0, 45.0), (-90.0, 270.0), (None, 0.0)])
def test_set_target_without_heading_keeps_the_present_one(drone, heading, expected):
    if heading is not None:
        drone.datacenter.store(0, 0, 50, heading)
    c = ManualFlightController(drone)
    before = time.monotonic()
    c.set_target(10, 20, 100)
    assert c._target.yaw == expected
    assert before <= c._target.timestamp <= time.monotonic()


@pytest.mark.parametrize("args", [
    (math.nan, 0, 100, 0), (0, math.nan, 100, 0), (0, 0, math.nan, 0), (math.inf, 0, 100, 0),
    (0, -math.inf, 100, 0), (0, 0, 100, math.nan), (0, 0, 100, math.inf),
])
def test_set_target_refuses_non_finite_values_and_keeps_the_old_target(drone, args):
    c = ManualFlightController(drone)
    c.set_target(1, 2, 100, 5)
    old = c._target
    c._prev_error = (1.0, 2.0, 3.0, 4.0)
    with pytest.raises(ValueError):
        c.set_target(*args)
    assert c._target is old and c._prev_error == (1.0, 2.0, 3.0, 4.0)
    assert drone.sent == []


def test_set_target_refuses_what_is_no_number(drone):
    c = ManualFlightController(drone)
    for args in (("1", 0, 100), (0, 0, None), (0, 0, 100, "90")):
        with pytest.raises(TypeError):
            c.set_target(*args)
    assert c._target is None


def test_set_target_before_the_first_connection_raises_attribute_error():
    no_link = SimpleNamespace(_server=SimpleNamespace(_taskcontroller=None))
    c = ManualFlightController(no_link)
    c.set_target(1, 2, 100, 0)
    old = c._target
    with pytest.raises(AttributeError):
        c.set_target(5, 5, 100)
    assert c._target is old
    for call in (c._get_current_state, c.update, c.has_converged, c.get_position, c.get_yaw, c.hover):
        with pytest.raises(AttributeError):
            call()
    with pytest.raises(AttributeError):
        ManualFlightController(object()).get_position()


def test_current_state_follows_the_chain_anew(drone):
    c = ManualFlightController(drone)
    assert c._get_current_state() is None
    drone.datacenter.store(-150, 20, 95, -9.5, received=42.0)
    assert c._get_current_state() == FlightState(-150.0, 20.0, 95.0, -9.5, 42.0)
    other = FakeDrone()
    other.datacenter.store(1, 1, 1)
    drone._server._taskcontroller = other._server._taskcontroller
    assert c._get_current_state().x == 1.0


# Control step

GAINS = dict(kp_xy=2.0, kd_xy=0.0, kp_z=2.0, kd_z=0.0, kp_yaw=5.0, kd_yaw=0.0, max_horizontal_output=300,
             max_vertical_output=300, max_yaw_output=500)


@pytest.mark.parametrize("target, drone_yaw, sticks", [
    ((100, 0, 100, 0), 0, (0.2, 0.0, 0.0, 0.0)),   # x forward, y right negated: the flight commands' frame
    ((200, 0, 100, 0), 0, (0.3, 0.0, 0.0, 0.0)),
    ((-200, 0, 100, 0), 0, (-0.3, 0.0, 0.0, 0.0)),
    ((0, 100, 100, 0), 0, (0.0, -0.2, 0.0, 0.0)),
    ((0, 100, 100, 90), 90, (0.0, -0.2, 0.0, 0.0)),   # errors stay in the telemetry frame
    ((0, 0, 150, 0), 0, (0.0, 0.0, 0.1, 0.0)),
    ((0, 0, 100, 10), 0, (0.0, 0.0, 0.0, -0.05)),   # turning up gives a negative rotate
    ((0, 0, 100, 350), 0, (0.0, 0.0, 0.0, 0.05)),   # the short way round
    ((0, 0, 100, 180), 0, (0.0, 0.0, 0.0, -0.5)),   # clamped yaw
])
def test_one_step_outputs(drone, target, drone_yaw, sticks):
    drone.datacenter.store(0, 0, 100, drone_yaw)
    c = controller(drone, **GAINS)
    c.set_target(*target)
    assert c.update() is True
    assert drone.sent == [pytest.approx(sticks)]
    assert c._prev_state == c._get_current_state()
    assert c._prev_error == pytest.approx(
        (target[0], target[1], target[2] - 100, FlightState(0, 0, 0, drone_yaw).yaw_error_to(target[3])))


def test_no_target_or_no_data_sends_nothing(drone):
    c = ManualFlightController(drone)
    assert c.update() is False and c.has_converged() is False
    assert drone.datacenter.reads == 0
    c.set_target(0, 0, 100, 0)
    assert c.update() is False and c.has_converged() is False
    assert drone.sent == [] and c._prev_state is None and c._prev_error == (0.0,) * 4


def test_stale_telemetry_does_not_steer(drone):
    c = controller(drone, **GAINS)
    drone.datacenter.store(0, 0, 100, 0, age=1.5)
    c.set_target(100, 0, 100, 0)
    assert c.update() is False and c.has_converged() is False
    drone.datacenter.store(100, 0, 100, 0, age=1.5)  # on target, but too old to say so
    assert c.has_converged() is False
    assert drone.sent == [] and c._prev_state is None
    drone.datacenter.store(0, 0, 100, 0, age=0.2)
    assert c.update() is True and len(drone.sent) == 1


def test_derivative_uses_the_configured_dt_first_then_receive_times(drone):
    c = controller(drone, **dict(GAINS, kp_xy=0.0, kd_xy=1.0, max_horizontal_output=1000))
    now = time.monotonic()
    drone.datacenter.store(0, 0, 100, 0, received=now - 0.9)
    c.set_target(2, 0, 100, 0)
    assert c.update()
    assert drone.last[0] == pytest.approx(2 / 0.05 / 1000)  # derivative kick over the configured dt (x: forward)
    drone.datacenter.store(1, 0, 100, 0, received=now - 0.4)  # 0.5 s later by receive time
    assert c.update()
    assert drone.last[0] == pytest.approx((1 - 2) / 0.5 / 1000)
    assert c.update()  # the same report again: equal times keep the configured dt, no change of error
    assert drone.last[0] == 0.0


def test_a_long_pause_is_the_whole_time_step(drone):
    c = controller(drone, **dict(GAINS, kp_xy=0.0, kd_xy=1.0, max_horizontal_output=1000))
    now = time.monotonic()
    drone.datacenter.store(0, 0, 100, 0, received=now - 2.6)
    c.set_target(10, 0, 100, 0)
    c._prev_state = FlightState(0, 0, 100, 0, now - 2.6)
    drone.datacenter.store(5, 0, 100, 0, received=now - 0.1)
    c._prev_error = (10.0, 0.0, 0.0, 0.0)
    assert c.update()
    assert drone.last[0] == pytest.approx((5 - 10) / 2.5 / 1000)


def test_new_target_zeroes_errors_but_keeps_the_previous_state(drone):
    c = controller(drone, **GAINS)
    drone.datacenter.store(0, 0, 100, 0)
    c.set_target(10, 0, 100, 0)
    c.update()
    state = c._prev_state
    c.stop()
    c.set_target(20, 0, 100, 0)
    assert c._prev_error == (0.0,) * 4 and c._prev_state is state


def test_yaw_crossing_the_boundary_gives_no_rotation_kick(drone):
    c = controller(drone, **dict(GAINS, kp_yaw=0.0, kd_yaw=1.0))
    now = time.monotonic()
    drone.datacenter.store(0, 0, 100, -1.0, received=now - 0.2)
    c.set_target(0, 0, 100, 178)
    c.update()  # error 179
    drone.datacenter.store(0, 0, 100, -3.0, received=now - 0.1)
    c.update()  # error -179: a change of 2 degrees in 0.1 s, not 358
    assert drone.last[3] == pytest.approx(-(2 / 0.1) / 1000)


def test_nan_output_centres_the_stick(drone):
    c = controller(drone, **GAINS)
    drone.datacenter.store(0, 0, 100, 0)
    c.set_target(50, 0, 100, 0)
    c._prev_error = (-math.inf, 0.0, 0.0, 0.0)  # an infinite derivative times kd_xy 0: a NaN output
    c.update()
    assert drone.last[1] == 0.0


def test_step_errors_pass_and_change_nothing(drone):
    c = ManualFlightController(drone)
    drone.datacenter.store(0, 0, 100, 0)
    c.set_target(10, 0, 100, 0)
    drone.fail_after = 0
    with pytest.raises(RuntimeError, match="link down"):
        c.update()
    assert c._prev_state is None and c._prev_error == (0.0,) * 4
    c.configure(kp_xy=None)
    drone.fail_after = None
    with pytest.raises(InvalidParameter, match="kp_xy"):
        c.update()


@pytest.mark.parametrize("position, heading, converged", [
    ((3, 4, 100), 357.0, True),      # distance 5, yaw error -3: both tolerances inclusive
    ((3, 4, 100), 3.0, True),
    ((3, 4, 100.01), 0.0, False),
    ((0, 0, 100), 3.5, False),
    ((0, 0, 100), 0.0, True),
])
def test_convergence(drone, position, heading, converged):
    drone.datacenter.report = SimpleNamespace(x=position[0], y=position[1], z=position[2], yaw=heading * 100)
    drone.datacenter.received = time.monotonic()
    c = ManualFlightController(drone)
    c.set_target(0, 0, 100, 0)
    assert c.has_converged() is converged
    assert drone.sent == []


def test_stop_sends_zeros_and_clears_the_target(drone):
    c = ManualFlightController(drone)
    c.stop()
    assert drone.sent == [NEUTRAL]
    assert all(type(v) is float and math.copysign(1, v) == 1 for v in drone.sent[0])
    c.set_target(0, 0, 100, 0)
    c.stop()
    assert c._target is None and c.update() is False
    c.set_target(0, 0, 100, 0)
    drone.fail_after = 0
    with pytest.raises(RuntimeError):
        c.stop()
    assert c._target is not None


# fly_to


def test_fly_to_converges(flying):
    c = ManualFlightController(flying)
    r = c.fly_to(60, -40, 130, yaw=90, timeout=20)
    assert isinstance(r, ControllerResult)
    assert r.success is True and r.reason == "Converged"
    assert r.error_position_cm <= 5.0 and r.error_yaw_deg <= 3.0
    assert r.final_state.distance_to(FlightState(60, -40, 130, 0)) <= 5.0
    assert 0 < r.elapsed_sec < 20
    assert flying.last == NEUTRAL and c._target is None and c.update() is False
    # paced at the control rate: never more commands than the rate allows
    assert len(flying.commands) <= r.elapsed_sec * c.config.control_rate_hz + 3


def test_fly_to_where_the_drone_is_sends_only_the_neutral_command(drone):
    drone.datacenter.store(10, 20, 100, 45)
    r = ManualFlightController(drone).fly_to(10, 20, 100, 45)
    assert (r.success, r.reason, r.error_position_cm, r.error_yaw_deg) == (True, "Converged", 0.0, 0.0)
    assert r.elapsed_sec < 0.5 and drone.sent == [NEUTRAL]


def test_fly_to_without_data(drone):
    c = ManualFlightController(drone)
    r = c.fly_to(10, 20, 100, 0)
    assert (r.success, r.reason, r.final_state, r.error_position_cm, r.error_yaw_deg) == (
        False, "Telemetry unavailable", None, 0.0, 0.0)
    assert drone.sent == [NEUTRAL] and c._target is None


@pytest.mark.parametrize("timeout", [-1, -0.5])
def test_negative_timeout_ends_at_once(drone, timeout):
    drone.datacenter.store(0, 0, 100, 0)
    r = ManualFlightController(drone).fly_to(100, 0, 100, 0, timeout=timeout)
    assert (r.success, r.reason) == (False, "Timeout")
    assert r.error_position_cm == 100.0 and r.final_state.x == 0.0
    assert drone.sent == [NEUTRAL]


@pytest.mark.parametrize("timeout", [None, 0, 0.0])
def test_false_timeout_uses_the_configured_one(drone, timeout):
    drone.datacenter.store(0, 0, 100, 0)
    drone.on_send = lambda *a: drone.datacenter.store(0, 0, 100, 0)  # fresh, never moving
    c = controller(drone, timeout_sec=0.3)
    start = time.monotonic()
    r = c.fly_to(100, 0, 100, 0, timeout=timeout)
    assert (r.success, r.reason) == (False, "Timeout")
    assert 0.3 <= r.elapsed_sec < 0.6 and time.monotonic() - start < 1.5
    assert r.error_position_cm == 100.0 and r.error_yaw_deg == 0.0
    assert drone.last == NEUTRAL and len(drone.sent) > 2


@pytest.mark.parametrize("kwargs", [
    dict(x=math.nan, y=0, z=100), dict(x=0, y=0, z=math.nan), dict(x=0, y=0, z=100, yaw=math.nan),
    dict(x=0, y=0, z=100, yaw=math.inf), dict(x=0, y=0, z=100, timeout=math.nan),
])
def test_fly_to_refuses_nan_before_sending(drone, kwargs):
    drone.datacenter.store(0, 0, 100, 0)
    with pytest.raises(ValueError):
        ManualFlightController(drone).fly_to(**kwargs)
    assert drone.sent == []


def test_error_in_a_step_sends_the_neutral_command_and_clears_the_target(flying):
    c = ManualFlightController(flying)
    flying.fail_after = 3
    flying.error = RuntimeError("radio")
    calls = []
    real_stop = c.stop

    def stop():
        calls.append("stop")
        flying.fail_after = None  # the neutral command goes through
        real_stop()

    c.stop = stop
    with pytest.raises(RuntimeError, match="radio"):
        c.fly_to(100, 0, 100, 0, timeout=10)
    assert calls == ["stop"] and flying.sent[-1] == NEUTRAL and c._target is None


def test_failing_neutral_command_is_swallowed_and_the_first_error_passes(drone):
    drone.datacenter.store(0, 0, 100, 0)
    c = ManualFlightController(drone)

    def broken_update():
        raise LookupError("step")

    c.update = broken_update
    drone.fail_after = 0
    drone.error = ConnectionError("neutral")
    with pytest.raises(LookupError, match="step"):
        c.fly_to(100, 0, 100, 0, timeout=10)
    assert drone.sent == [("failed",) + NEUTRAL] and c._target is None


def test_keyboard_interrupt_from_the_drone_still_sends_the_neutral_command(drone):
    drone.datacenter.store(0, 0, 100, 0)
    c = ManualFlightController(drone)
    drone.fail_after = 2
    drone.error = KeyboardInterrupt()

    real_send = drone.send_manual_control

    def send(**kw):
        if kw == dict(forward=0.0, right=0.0, up=0.0, rotate=0.0):
            drone.fail_after = None
        drone.datacenter.store(0, 0, 100, 0)
        return real_send(**kw)

    drone.send_manual_control = send
    with pytest.raises(KeyboardInterrupt):
        c.fly_to(100, 0, 100, 0, timeout=10)
    assert drone.sent[-1] == NEUTRAL and c._target is None


def test_ctrl_c_ends_the_loop_and_sends_the_neutral_command(drone, python_sigint):
    drone.on_send = lambda *a: drone.datacenter.store(0, 0, 100, 0)
    drone.datacenter.store(0, 0, 100, 0)
    c = controller(drone, control_rate_hz=2.0)  # the loop spends its time asleep
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    start = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            c.fly_to(100, 0, 100, 0, timeout=30)
    finally:
        timer.cancel()
    assert time.monotonic() - start < 2
    assert drone.sent[-1] == NEUTRAL and c._target is None


def test_ending_read_that_fails_still_sends_the_neutral_command(drone):
    drone.datacenter.store(0, 0, 100, 0)
    c = ManualFlightController(drone)
    reads = []
    real = c._get_current_state

    def get_state():
        reads.append(1)
        if len(reads) > 1:  # has_converged's read passes, the ending's read fails
            raise AttributeError("no link")
        return real()

    c._get_current_state = get_state
    with pytest.raises(AttributeError, match="no link"):
        c.fly_to(0, 0, 100, 0)
    assert drone.sent == [NEUTRAL] and c._target is None


def test_neutral_failure_at_a_normal_end_is_reported_and_the_target_cleared(drone):
    drone.datacenter.store(0, 0, 100, 0)
    drone.fail_after = 0
    c = ManualFlightController(drone)
    with pytest.raises(RuntimeError, match="link down"):
        c.fly_to(0, 0, 100, 0)
    assert c._target is None


def test_telemetry_going_stale_stops_the_flight(flying):
    c = ManualFlightController(flying)
    threading.Timer(0.2, lambda: setattr(flying, "frozen", True)).start()
    r = c.fly_to(1000, 0, 100, 0, timeout=10)
    assert (r.success, r.reason, r.error_position_cm) == (False, "Telemetry unavailable", 0.0)
    assert 1.0 < r.elapsed_sec < 2.5
    assert flying.last == NEUTRAL and c._target is None


def test_loop_sleeps_without_the_gil(drone):
    drone.on_send = lambda *a: drone.datacenter.store(0, 0, 100, 0)
    drone.datacenter.store(0, 0, 100, 0)
    counted = [0]
    done = threading.Event()

    def count():
        while not done.is_set():
            counted[0] += 1

    t = threading.Thread(target=count)
    t.start()
    try:
        ManualFlightController(drone).fly_to(100, 0, 100, 0, timeout=0.5)
    finally:
        done.set()
        t.join()
    assert counted[0] > 10000


# move_to, rotate, hover


@pytest.mark.parametrize("speed, scale", [
    (VelocityLevel.TURBO, 1.5), (VelocityLevel.ZOOM, 1.0), (100, 1.0), (VelocityLevel.MEDIUM, 0.7),
    (200, 0.7), (VelocityLevel.SLOW, 0.5), (300, 0.5), (75, 0.5),
])
def test_move_to_scales_the_horizontal_gain_for_one_flight(drone, speed, scale):
    drone.datacenter.store(0, 0, 100, 30)
    mine = ControllerConfig(timeout_sec=0.1)
    c = ManualFlightController(drone, mine)
    seen = []
    drone.on_send = lambda *a: (seen.append((mine.kp_xy, c._target and c._target.yaw)),
                                drone.datacenter.store(0, 0, 100, 30))
    assert c.move_to(50, 0, 100, speed) is False
    assert seen[0] == (pytest.approx(2.0 * scale), 30.0)
    assert mine.kp_xy == 2.0 and mine.kd_xy == 0.5


def test_move_to_restores_the_gain_after_an_error_and_is_true_when_converged(drone):
    drone.datacenter.store(0, 0, 100, 0)
    c = ManualFlightController(drone)
    drone.fail_after = 0
    with pytest.raises(RuntimeError):
        c.move_to(50, 0, 100, VelocityLevel.TURBO)
    assert c.config.kp_xy == 2.0
    drone.fail_after = None
    assert c.move_to(0, 0, 100) is True


@pytest.mark.parametrize("heading, degrees, target", [(10, -30, 340.0), (350, 20, 10.0), (90, 720, 90.0), (45, 0, 45.0)])
def test_rotate_turns_on_the_spot(drone, heading, degrees, target):
    drone.datacenter.store(5, 6, 120, heading)
    c = ManualFlightController(drone)
    flown = []
    c.fly_to = lambda x, y, z, yaw=None, timeout=None: flown.append((x, y, z, yaw)) or ControllerResult(True)
    assert c.rotate(degrees) is True
    assert flown == [(5.0, 6.0, 120.0, pytest.approx(target))]


def test_rotate_without_data_or_with_a_non_finite_turn(drone):
    c = ManualFlightController(drone)
    assert c.rotate(90) is False and drone.sent == []
    drone.datacenter.store(0, 0, 100, 0)
    with pytest.raises(ValueError):
        c.rotate(math.inf)
    assert drone.sent == []


def test_rotate_flies(flying):
    c = ManualFlightController(flying)
    assert c.rotate(-90) is True
    assert abs(c.get_yaw() - (-90.0)) <= 3.0
    assert flying.last == NEUTRAL


@pytest.mark.parametrize("duration", [0, -1])
def test_hover_without_time_sends_only_the_neutral_command(drone, duration):
    drone.datacenter.store(0, 0, 100, 0)
    assert ManualFlightController(drone).hover(duration) is True
    assert drone.sent == [NEUTRAL]


def test_hover_holds_for_its_duration(flying):
    c = ManualFlightController(flying)
    start = time.monotonic()
    assert c.hover(0.3) is True
    assert 0.3 <= time.monotonic() - start < 1.0
    assert 4 <= len(flying.commands) <= 9 and flying.last == NEUTRAL and c._target is None


def test_hover_without_data_or_when_data_goes(drone):
    c = ManualFlightController(drone)
    assert c.hover(0.2) is False and drone.sent == []
    drone.datacenter.store(0, 0, 100, 0)
    drone.on_send = lambda *a: drone.datacenter.clear()
    assert c.hover(5) is False
    assert drone.sent == [(0.0, 0.0, 0.0, 0.0), NEUTRAL] and c._target is None


def test_hover_outside_the_altitude_limits_flies_to_the_nearest_limit(drone):
    drone.datacenter.store(0, 0, 10, 0)
    c = ManualFlightController(drone)
    targets = []
    drone.on_send = lambda *a: targets.append(c._target and c._target.z)
    c.hover(0.01)
    assert targets[0] == 30.0 and drone.sent[0][2] > 0


def test_hover_error_sends_the_neutral_command(drone):
    drone.datacenter.store(0, 0, 100, 0)
    c = ManualFlightController(drone)
    drone.fail_after = 1
    calls = []
    c.stop = lambda: calls.append("stop")
    with pytest.raises(RuntimeError):
        c.hover(5)
    assert calls == ["stop"] and c._target is None


def test_hover_refuses_a_nan_duration(drone):
    drone.datacenter.store(0, 0, 100, 0)
    with pytest.raises(ValueError):
        ManualFlightController(drone).hover(math.nan)
    assert drone.sent == []


# takeoff, land, readings


@pytest.mark.parametrize("result, ok", [
    (CommandResult.SUCCESS, True), (255, True), (CommandResult.BUSY, False), (CommandResult.FAILED_241, False),
    (CommandResult.FAILED_242, False), (CommandResult.TIMEOUT, False), (CommandResult.UNKNOWN, False),
])
def test_takeoff_and_land_are_true_only_on_success(drone, result, ok):
    drone.takeoff_result = drone.land_result = result
    c = ManualFlightController(drone)
    assert c.takeoff(150) is ok and c.land() is ok and c.takeoff() is ok
    assert drone.calls == [("takeoff", 150), ("land",), ("takeoff", 100)]


def test_readings(drone):
    c = ManualFlightController(drone)
    assert c.get_position() == (0.0, 0.0, 0.0) and c.get_yaw() == 0.0
    drone.datacenter.store(-150, 20, 95, -9.5)
    assert c.get_position() == (-150.0, 20.0, 95.0) and c.get_yaw() == -9.5
    assert c.get_obstacles() is drone.obstacles
    drone.datacenter.store(1, 2, 3, 4, age=60)  # old data is still the last known pose
    assert c.get_position() == (1.0, 2.0, 3.0)
    assert drone.sent == []


def test_with_the_data_center_of_the_process(dc):
    """Reports stored in the real data center: their receive time stamps the pose and ages it."""
    dc.set_data("Plane", "flight_data", tf.message("REPORT_FLIGHT_DATA", x=-150, y=20, z=95, yaw=-950))
    drone = FakeDrone(dc)
    c = controller(drone, **GAINS)
    s = c._get_current_state()
    assert (s.x, s.y, s.z, s.yaw) == (-150.0, 20.0, 95.0, -9.5)
    assert s.timestamp == dc.get_received_time("Plane", "flight_data")
    c.set_target(-50, 20, 95)
    assert c._target.yaw == pytest.approx(350.5)
    assert c.update() is True and drone.last == pytest.approx((0.2, 0.0, 0.0, 0.0))   # x error: forward
    time.sleep(1.1)
    assert c.update() is False and c.has_converged() is False and len(drone.sent) == 1
    r = c.fly_to(-50, 20, 95, timeout=5)
    assert (r.reason, r.final_state.x) == ("Telemetry unavailable", -150.0)
    assert drone.last == NEUTRAL
