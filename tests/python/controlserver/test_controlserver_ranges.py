"""Every argument of every control-server method made from the command table: a value its field
cannot carry (out of range, NaN or infinite, of another kind: a text, a Fraction, a bool where a
number goes, an int beyond the field) raises InvalidParameter naming the argument, and the
simulated drone receives nothing of the call; a value that passes reaches the drone as the plain
number or truth value the check read (5.0 as 5, np.array([5]) as True)."""

import inspect
import math
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from controlserver_support import FAST_DRONE, connected, make_server, protocol_values, time_scale  # noqa: F401

pytestmark = [pytest.mark.timeout(60), FAST_DRONE]


def W(lo, hi):
    """A whole number from lo to hi."""
    return ("whole", lo, hi)


def T(lo, hi):
    """A number whose int() is from lo to hi."""
    return ("truncated", lo, hi)


F32, F64, LED, FLAG, FALSE = ("float32",), ("float64",), ("led",), ("flag",), ("false",)
BYTE, WORD, I16 = W(0, 255), W(0, 65535), W(-32768, 32767)

# The arguments every method that has them shares.
SHARED = {"token": WORD, "blocking": FLAG, "led": LED, "speed": I16}

# method: its own arguments (the shared ones above join where the method has them)
RANGES = {
    "single_fly_takeoff": {"height": W(100, 3000), "flags": I16},
    "single_fly_touchdown": {},
    "single_fly_forward": {"distance": W(5, 500)},
    "single_fly_back": {"distance": W(5, 500)},
    "single_fly_left": {"distance": W(5, 500)},
    "single_fly_right": {"distance": W(5, 500)},
    "single_fly_up": {"height": W(5, 500)},
    "single_fly_down": {"height": W(5, 500)},
    "single_fly_turnleft": {"angle": W(0, 360)},
    "single_fly_turnright": {"angle": W(-360, 360)},
    "single_fly_autogyration360": {"num": W(1, 10)},
    "single_fly_bounce": {"frequency": W(1, 10), "height": W(5, 500)},
    "single_fly_straight_flight": {"x": T(-32768, 32767), "y": T(-32768, 32767), "z": T(-32768, 32767)},
    "single_fly_somersault": {"direction": W(0, 3)},
    "single_fly_flip_back": {},
    "single_fly_flip_left": {},
    "single_fly_flip_right": {},
    "single_fly_lamplight": {"r": BYTE, "g": BYTE, "b": BYTE, "duration": T(0, 32767), "mode": W(0, 127)},
    "Plane_Linux_cmd": {"cmd": BYTE, "ack": BYTE, "mode": BYTE, "data": WORD, "reserve": BYTE},
    "single_fly_curvilinearFlight": {"direction": FLAG, "x": T(-32768, 32767), "y": T(-32768, 32767),
                                     "z": T(-32768, 32767)},
    "single_fly_hover_flight": {"duration": W(0, 32767)},
    "single_fly_barrier_aircraft": {"mode": FLAG},
    "single_fly_Line_walking": {"fun_id": W(0, 2**32 - 1), "dist": W(0, 2**32 - 1), "tv": W(0, 2**32 - 1),
                                "way_color": W(0, 2**32 - 1)},
    "single_fly_AiIdentifies": {"mode": BYTE},
    "single_fly_Qrcode_tracking": {"mode": BYTE, "tracking_type": BYTE, "time_duration": WORD},
    "single_fly_Qrcode_align": {"mode": BYTE, "time_duration": F64, "search_radius": F32,
                                "qr_id": W(-2**31, 2**31 - 1)},
    "single_fly_getColor": {"Mode": BYTE},
    "plane_fly_arm": {},
    "plane_fly_disarm": {},
    "single_fly_radius_around": {"radius": I16},
    "enable_led": {},
    "disable_led": {},
    "cancel_rgb": {},
    "vertical_circle": {"radius": I16},
    "set_avoidance": {"direction": W(0, 127), "barrier_mask": BYTE, "x": T(-32768, 32767), "y": T(-32768, 32767)},
    "get_product_id": {},
    "set_velocity": {"level": I16, "horizontal_vel": I16},
    "set_yawrate": {"level": I16},
    "set_rgb_brightness": {"brightness": I16},
    "enable_battery_failsafe": {},
    "disable_battery_failsafe": {},
    "set_parameter": {"velocity": BYTE, "yaw_rate": BYTE, "brightness": W(0, 0), "avoidance": FLAG,
                      "battery_failsafe": FLAG, "fast_land": FALSE},
    "set_operate": {"status": I16},
    "set_land_speed": {"fast": FLAG},
    "set_video_resolution": {"resolution": T(0, 65535)},
    "set_wifi_mode": {"wifi_mode": T(0, 255), "channel_id": WORD},
}

# What the drone receives of a command or a vision request.
COMMAND_KINDS = {"FORMATION_CMD", "PLANE_COMMAND", "LINE_WALKING", "CAMERA", "QRRECOGNITE_DEAL", "COLORRECOG"}


class NoTruth:
    """An object whose truth value cannot be told."""

    def __bool__(self):
        raise ValueError("no truth value")

    def __repr__(self):
        return "NoTruth()"


class Truth:
    """An object known only by its truth value."""

    def __init__(self, truth):
        self.truth = truth

    def __bool__(self):
        return self.truth


class ReprRaises(int):
    """An int whose repr fails."""

    def __repr__(self):
        raise RuntimeError("no repr")


class FloatIndex(float):
    """A float whose __index__ says another number: the float's own value counts."""

    def __index__(self):
        return 7


def table_methods():
    """The command methods and vision queries, by the command table's rows."""
    from tarvik import _testing
    return _testing.control_server_rows()


def arguments(method):
    """(name, range) of each argument the table checks (a vision query's own wait bound is not a field)."""
    from tarvik.orvo.controlserver import Controlserver
    names = [p for p in inspect.signature(getattr(Controlserver, method)).parameters if p not in ("self", "timeout")]
    return [(n, RANGES[method][n] if n in RANGES[method] else SHARED[n]) for n in names]


def valid(rng):
    kind = rng[0]
    if kind in ("whole", "truncated"):
        return 0 if rng[1] <= 0 <= rng[2] else rng[1]
    return {"float32": 1.0, "float64": 1.0, "led": 0, "flag": False, "false": False}[kind]


def refused(rng):
    """Values of each kind the field cannot carry."""
    kind = rng[0]
    other_kinds = ["1", Fraction(1, 3), True, None, 1j, Decimal(1)]
    if kind == "whole":
        lo, hi = rng[1], rng[2]
        frac = [lo + 0.5] if lo + 0.5 <= hi else []
        return ([lo - 1, hi + 1, 2**64, -2**64, math.nan, math.inf, -math.inf, Fraction(lo), ReprRaises(hi + 1),
                 FloatIndex(hi + 1), FloatIndex(math.nan)] + frac + other_kinds)
    if kind == "truncated":
        return [rng[1] - 1, rng[2] + 1, 2**64, math.nan, math.inf, -math.inf, float(rng[2] + 1)] + other_kinds
    if kind == "float32":
        return [math.nan, math.inf, -math.inf, 1e39, 2**200] + other_kinds
    if kind == "float64":
        return [math.nan, math.inf, 10**400] + other_kinds
    if kind == "led":
        return [-1, 0x41000000, 70000, 2**31, 2**64, math.nan, 1.5] + other_kinds
    if kind == "flag":
        return [NoTruth(), np.array([1, 2])]
    return [True, 1, "yes", NoTruth(), np.array([5]), Truth(True)]


def test_the_table_covers_every_argument_of_every_row():
    rows = table_methods()
    assert set(rows) == set(RANGES)
    for method in rows:
        arguments(method)          # no argument without its range here


@pytest.mark.parametrize("method", sorted(RANGES))
def test_a_value_its_field_cannot_carry_is_refused_naming_it_and_nothing_is_sent(sim_drone, connected, method):
    from tarvik.core.exceptions import InvalidParameter
    args = arguments(method)
    good = {name: valid(rng) for name, rng in args}
    for name, rng in args:
        for bad in refused(rng):
            with pytest.raises(InvalidParameter) as caught:
                getattr(connected, method)(**dict(good, **{name: bad}))
            assert caught.value.param_name == name, (name, bad)
    # A marker sent after them on the same link is the first command the drone sees.
    assert connected.get_product_id() is True
    sim_drone.wait_received("FORMATION_CMD", where=lambda r: r.msg.cmd == 44)
    assert [(r.kind, r.msg.cmd) for r in sim_drone.received(COMMAND_KINDS)] == [("FORMATION_CMD", 44)]


def edges(rng):
    """Values at the ends of a range, which pass."""
    kind = rng[0]
    if kind in ("whole", "truncated"):
        return [rng[1], rng[2]] + ([rng[2] + 0.9] if kind == "truncated" and rng[2] >= 0 else [])
    return {"float32": [-3.4028234663852886e+38, 2**100], "float64": [1e308, -5], "led": [0x40FFFFFF, 0x01000000],
            "flag": [True, "any object"], "false": [False, 0, ""]}[kind]


@pytest.fixture
def held_ready(sim_drone, connected):
    """The drone reports ready (status 2) whatever it does: the takeoff's guard reads the last
    heartbeat, which after a first takeoff says flying, sooner or later as the machine's load has it."""
    from tarvik.system.datacenter import DataCenter
    from taskcontroller_support import wait_until
    sim_drone.set_state(drone_status=2)
    assert wait_until(lambda: (hb := DataCenter().get_data("Plane", "heartbeat")) is not None
                      and hb.drone_status == 2)


@pytest.mark.usefixtures("held_ready")
@pytest.mark.parametrize("method", sorted(RANGES))
def test_the_ends_of_each_range_reach_the_drone(sim_drone, connected, time_scale, method):
    """Each argument at either end of its range (the others valid) is sent: no range is wider than its field."""
    time_scale.set(1e-5)          # a light's pause of 32767 s lasts a third of a second
    args = arguments(method)
    good = {name: valid(rng) for name, rng in args}
    extra = {"timeout": 0} if "timeout" in inspect.signature(getattr(type(connected), method)).parameters else {}
    calls = 0
    for name, rng in args:
        for value in edges(rng):
            getattr(connected, method)(**dict(good, **{name: value}), **extra)
            calls += 1
    sim_drone.wait_for(lambda: len(sim_drone.received(COMMAND_KINDS)) >= calls, 5.0,
                       f"{calls} requests of {method} not received")


def same_values(rng):
    """(plain value, values of other kinds the check reads as it) for each end of a range."""
    kind = rng[0]
    if kind in ("whole", "led"):
        ends = [rng[1], rng[2]] if kind == "whole" else [0x40FFFFFF, 0x01000000]
        return [(v, [float(v), np.float64(v), FloatIndex(v)] + ([np.float32(v)] if int(np.float32(v)) == v else []))
                for v in ends]
    if kind == "float32":
        return [(1.5, [np.float32(1.5), np.float16(1.5), np.longdouble(1.5)])]
    if kind == "float64":
        return [(0.25, [np.float32(0.25), FloatIndex(0.25)])]
    true_ones = [np.array([5]), Decimal("sNaN"), 1j, np.datetime64(5, "s"), Truth(True), "any object"]
    false_ones = [np.array([0]), 0j, Truth(False), ""]
    if kind == "flag":
        return [(True, true_ones), (False, false_ones)]
    if kind == "false":
        return [(False, false_ones)]
    return []                       # a truncated number is passed on as given: the task truncates it


VOLATILE = {"token", "utc"}         # the link's own count when the token argument is 0


def frame_of(sim_drone, server, method, kw):
    sim_drone.clear()
    getattr(server, method)(**kw)
    [rec] = sim_drone.wait_received(COMMAND_KINDS)
    return rec.kind, {n: getattr(rec.msg, n) for n in rec.msg.fieldnames if n not in VOLATILE}


@pytest.mark.usefixtures("held_ready")
@pytest.mark.parametrize("method", sorted(RANGES))
def test_a_value_that_passes_reaches_the_drone_as_the_plain_value_it_was_read_as(sim_drone, connected, time_scale,
                                                                               method):
    """5.0, np.float64(5) and a float subclass send the frame 5 sends; np.array([5]) and an object
    true by __bool__ send the frame True sends."""
    time_scale.set(1e-5)
    args = arguments(method)
    good = {name: valid(rng) for name, rng in args}
    if "timeout" in inspect.signature(getattr(type(connected), method)).parameters:
        good["timeout"] = 0
    for name, rng in args:
        if name == "blocking":
            continue                # no field: a blocking call resends until its move is done
        for plain, others in same_values(rng):
            want = frame_of(sim_drone, connected, method, dict(good, **{name: plain}))
            for v in others:
                assert frame_of(sim_drone, connected, method, dict(good, **{name: v})) == want, (name, v)


def test_a_refused_value_whose_repr_fails_is_shown_by_a_placeholder():
    """The check runs before anything else: no drone is needed."""
    from tarvik.core.exceptions import InvalidParameter
    from tarvik.orvo.controlserver import Controlserver
    bad = ReprRaises(9999)
    with pytest.raises(InvalidParameter) as caught:
        Controlserver().single_fly_forward(distance=bad, led=0)
    assert caught.value.param_name == "distance" and caught.value.value is bad
    assert "ReprRaises" in str(caught.value) and "whole number from 5 to 500" in str(caught.value)
