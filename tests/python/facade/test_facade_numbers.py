"""Every facade argument that takes a real number is checked the same way whatever its number type
(numpy scalars, Fraction, Decimal, bool): a value out of range, NaN or infinite raises
InvalidParameter naming the argument, with the value's repr, before anything is sent."""
import math
import types
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import velkiron
from tarvik.core.types import Direction

from facade_support import drone, fake_server, workdir  # noqa: F401

pytestmark = pytest.mark.timeout(60)

class OnlyIndex:
    """An integer type known only by __index__."""

    def __init__(self, x):
        if x != int(x):
            raise ValueError("not whole")
        self.n = int(x)

    def __index__(self):
        return self.n

    def __repr__(self):
        return f"OnlyIndex({self.n})"


class OnlyFloat:
    """A real number type known only by __float__."""

    def __init__(self, x):
        self.x = float(x)

    def __float__(self):
        return self.x

    def __repr__(self):
        return f"OnlyFloat({self.x!r})"


NUMBER_TYPES = [np.float32, np.float64, np.int64, Fraction, Decimal, float, int, OnlyIndex, OnlyFloat]


def typed(values):
    """Each value in each number type that can hold it."""
    out = []
    for x in values:
        for t in NUMBER_TYPES:
            try:
                with np.errstate(over="ignore"):
                    v = t(x)
            except (OverflowError, ValueError, TypeError):
                continue
            if t in (np.int64, int) and v != x or t is OnlyFloat and math.isnan(v.x):
                continue
            out.append(v)
    return out


NOT_FINITE = [math.nan, math.inf, -math.inf, np.float32("nan"), np.float64("inf"), Decimal("NaN"),
              Decimal("-Infinity"), Fraction(10**400), Fraction(-10**400),  # the last two: beyond a float
              Decimal("sNaN"), OnlyFloat(math.nan)]  # float() refuses a signalling NaN

# (call with the value, argument name, values in range, values out of range)
ARGUMENTS = [
    (lambda d, v: d.manual_fly(0.01, rate_hz=v), "rate_hz", [10, 100, 0.5], [100000, 0, -5, 100.5, 101]),
    (lambda d, v: d.manual_fly(v, rate_hz=100), "duration_sec", [0, 0.01], [-1, -0.5]),
    (lambda d, v: d.takeoff(v), "height_cm", [150], [99, 3001, 150.5]),
    (lambda d, v: d.rotate(v), "angle_degrees", [90, -360], [361, -361, 90.5]),
    (lambda d, v: d.move(Direction.FORWARD, v), "distance_cm", [50, -50, 50.0], [4, 501, -501, 50.5]),
    (lambda d, v: d.move_to(v, 0, 0), "x", [10, 10.7], [40000, -40000]),
    (lambda d, v: d.curve_to(0, 0, v), "z", [10], [40000]),
    (lambda d, v: d.circle(v), "radius_cm", [50], [40000, 50.5]),
    (lambda d, v: d.hover(v), "duration_seconds", [2, 2.5], [-1, 40000]),
    (lambda d, v: d.bounce(v, 40), "frequency", [2], [0, 11, 1.5]),
    (lambda d, v: d.spin(v), "rotations", [2], [0, 11]),
    (lambda d, v: d.set_app_mode(v), "mode", [5], [256, -1, 1.5]),
    (lambda d, v: d.recognize_qr(1, search_radius=v), "search_radius", [5, 2.5], [1e39, -1e39]),
    (lambda d, v: d.recognize_qr(1, timeout=v), "timeout", [0.01], [-1]),
    (lambda d, v: d.track_qr(1, v), "duration", [5], [70000, -1, 1.5]),
    (lambda d, v: d.follow_line(v), "distance_cm", [50, 50.5], [-1, 2**33]),
]
IDS = [a[1] for a in ARGUMENTS]


@pytest.fixture
def linked(drone):  # noqa: F811
    """The ready facade, its control server with a link (the vision and device guards pass)."""
    drone._server._taskcontroller = types.SimpleNamespace(link_lost=False)
    return drone


@pytest.mark.parametrize("call, name, good, bad", ARGUMENTS, ids=IDS)
def test_values_out_of_range_are_refused_in_every_number_type(linked, call, name, good, bad):
    for v in typed(bad) + NOT_FINITE:
        with pytest.raises(velkiron.InvalidParameter) as e:
            call(linked, v)
        shown = format(v) if isinstance(v, (int, float)) else repr(v)  # a number as it prints, else its repr
        assert e.value.param_name == name and str(e.value).startswith(f"Invalid {name}={shown} ("), v
        assert linked._server.calls == [], v


@pytest.mark.parametrize("call, name, good, bad", ARGUMENTS, ids=IDS)
def test_values_in_range_pass_in_every_number_type(linked, call, name, good, bad):
    for v in typed(good):
        linked._server.calls.clear()
        call(linked, v)
        assert linked._server.calls, v


@pytest.mark.parametrize("call, first", [
    (lambda d, x, y, z: d.move_to(x, y, z), 0),
    (lambda d, x, y, z: d.curve_to(x, y, z), 1),  # after ccw
], ids=["move_to", "curve_to"])
def test_coordinates_are_sent_as_read(linked, call, first):
    call(linked, OnlyFloat(10.7), OnlyIndex(-20), np.float32(30.5))
    [(name, args, kwargs)] = linked._server.calls
    sent = args[first:first + 3]
    assert sent == (10.7, -20, 30.5) and [type(v) for v in sent] == [float, int, float]


@pytest.mark.parametrize("rate, sent", [
    (np.float32(50), 50.0), (np.float64(50), 50.0), (np.int64(50), 50), (Fraction(50), 50.0), (Decimal("50"), 50.0),
    (True, 1), (50, 50), (12.5, 12.5),
])
def test_manual_fly_hands_the_control_server_plain_numbers(linked, rate, sent):
    assert linked.manual_fly(Decimal("0.5"), forward=np.float32(2.0), right=Fraction(-1, 2), rate_hz=rate) is True
    [(name, args, kwargs)] = linked._server.calls
    assert kwargs["rate_hz"] == sent and type(kwargs["rate_hz"]) is type(sent)
    assert kwargs["duration_sec"] == 0.5 and type(kwargs["duration_sec"]) is float
    assert (kwargs["forward"], kwargs["right"]) == (1.0, -0.5)  # clamped to full deflection, as plain floats


@pytest.mark.parametrize("rate", [False, np.float32(0.0), np.float32(-5.0), Decimal("100000"), Fraction(100000),
                                  np.float32(100000), "20", None, 1j, np.complex128(50), np.complex64(50),
                                  np.timedelta64(50, "ms"), np.datetime64("2020-01-01"),
                                  Fraction(1, 10**400), Decimal("1E-400")])  # above 0, but 0.0 as a float
def test_manual_fly_refuses_a_rate_that_is_no_number_in_range(linked, rate):
    with pytest.raises(velkiron.InvalidParameter) as e:
        linked.manual_fly(0.5, forward=0.1, rate_hz=rate)
    assert e.value.param_name == "rate_hz" and linked._server.calls == []


@pytest.mark.parametrize("call, shown", [
    (lambda d: d.recognize_qr(5, search_radius="1"), "Invalid search_radius='1' (valid: "),
    (lambda d: d.set_app_mode("5"), None),
    (lambda d: d.manual_fly("1"), "Invalid duration_sec='1' (valid: "),
    (lambda d: d.manual_fly(1, rate_hz="20"), "Invalid rate_hz='20' (valid: "),
])
def test_invalid_parameter_shows_the_values_repr(linked, call, shown):
    with pytest.raises((velkiron.InvalidParameter, TypeError)) as e:
        call(linked)
    if shown:
        assert str(e.value).startswith(shown)
    assert linked._server.calls == []


@pytest.mark.parametrize("call, shown", [
    (lambda d: d.move_to("postgres://bob:hunter2X@db/app", 0, 0), "Invalid x='postgres://bob:***@db/app' (valid: "),
    (lambda d: d.recognize_qr(5, search_radius="bob:hunter2X@[::1]"), "Invalid search_radius='bob:***@[::1]' (valid: "),
    (lambda d: d.manual_fly("password:\n  hunter2X"), "Invalid duration_sec='password:\\n  ***' (valid: "),
    (lambda d: d.move_to(0, 0, 0, speed="api_key=hunter2X"), "Invalid speed='api_key=***' (valid: "),
    (lambda d: d.move_to("bob:hu(nt)er2X@[::1]:5432", 0, 0), "Invalid x='bob:***@[::1]:5432' (valid: "),
    (lambda d: d.move_to(0, 0, 0, speed="password=hun ter2X"), "Invalid speed='password=***' (valid: "),
    (lambda d: d.manual_fly("api_key:\vhunter2X"), "Invalid duration_sec='api_key:\\x0b***' (valid: "),
    (lambda d: d.manual_fly("api_key:\u2028hunter2X"), "Invalid duration_sec='api_key:\\u2028***' (valid: "),
    (lambda d: d.move_to("bob:'hun ter2X'@db", 0, 0), "Invalid x='bob:***@db' (valid: "),
    (lambda d: d.manual_fly("Cookie: sid=hunter2X\r\nHost: h"), "Invalid duration_sec='Cookie: ***\\r\\nHost: h' (valid: "),
    (lambda d: d.manual_fly("Authorization: Bearer\r\n  hunter2X"), "Invalid duration_sec='Authorization: Bearer\\r\\n  ***' (valid: "),
])
def test_invalid_parameter_masks_a_secret_in_the_value(linked, call, shown):
    """The value's text is masked as it came, then shown as its repr."""
    with pytest.raises(velkiron.InvalidParameter) as e:
        call(linked)
    assert str(e.value).startswith(shown) and "hunter2X" not in repr(e.value.args)
    assert linked._server.calls == []


@pytest.mark.parametrize("x", [np.float32(0.7), np.float32(0.9), np.float64(0.7), 0.7, np.float32(-0.3)])
def test_manual_fly_hands_a_numpy_stick_in_range_on_as_given(linked, x):
    # The server scales it in its own precision, as send_manual_control does: np.float32(0.7) is 700.
    assert linked.manual_fly(0.5, forward=x) is True
    [(name, args, kwargs)] = linked._server.calls
    assert kwargs["forward"] is x


def test_manual_fly_refuses_a_duration_too_large_for_a_float(linked):
    with pytest.raises(velkiron.InvalidParameter) as e:
        linked.manual_fly(Fraction(10**400), forward=0.1)
    assert e.value.param_name == "duration_sec" and linked._server.calls == []


INT_TYPES = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64, OnlyIndex, bool]


def int_sticks():
    return [(t, x) for t in INT_TYPES for x in (-1, 0, 1) if not (x < 0 and (t is bool or np.dtype(t).kind == "u"
                                                                                 if t not in (OnlyIndex, bool) else t is bool))]


@pytest.mark.parametrize("t, x", int_sticks())
def test_an_integer_stick_of_any_type_is_the_plain_int(linked, t, x):
    linked.send_manual_control(forward=t(x), rotate=t(x))
    linked.manual_fly(0.5, right=t(x), up=t(x))
    linked.send_manual_control(forward=x, rotate=x)
    linked.manual_fly(0.5, right=x, up=x)
    sent = linked._server.calls
    assert sent[0] == sent[2] and sent[1] == sent[3]
    assert [type(a) for a in sent[0][1]] == [int] * 4 and type(sent[1][2]["right"]) is int


class FloatSaying(float):
    """A float whose __float__ disagrees with its value."""

    def __float__(self):
        return 1e6


class IntSaying(int):
    """An int whose __float__ disagrees with its value."""

    def __float__(self):
        return 1e6


@pytest.mark.parametrize("call, kind, expected", [
    (lambda d: d.manual_fly(0.5, rate_hz=FloatSaying(50.0)), "manual_fly", {"rate_hz": 50.0}),
    (lambda d: d.manual_fly(0.5, rate_hz=IntSaying(50)), "manual_fly", {"rate_hz": 50}),
    (lambda d: d.manual_fly(FloatSaying(0.5), rate_hz=20), "manual_fly", {"duration_sec": 0.5}),
    (lambda d: d.manual_fly(IntSaying(2), rate_hz=20), "manual_fly", {"duration_sec": 2}),
    (lambda d: d.manual_fly(0.5, forward=FloatSaying(0.5)), "manual_fly", {"forward": 0.5}),
    (lambda d: d.recognize_qr(1, timeout=IntSaying(3)), "single_fly_Qrcode_align", {"timeout": 3, 1: 3}),
    (lambda d: d.recognize_qr(1, timeout=FloatSaying(3.0)), "single_fly_Qrcode_align", {"timeout": 3.0, 1: 3.0}),
])
def test_the_number_checked_is_the_number_used(linked, call, kind, expected):
    call(linked)
    [(name, args, kwargs)] = linked._server.calls
    assert name == kind
    for key, value in expected.items():
        got = args[key] if isinstance(key, int) else kwargs[key]
        if key == "timeout" and kind == "single_fly_Qrcode_align":
            assert got <= value + 1  # the wait for the answer: the search time and a margin
        else:
            assert got == value and type(got) is type(value), key


@pytest.mark.parametrize("call, name", [
    (lambda d: d.manual_fly(0.5, rate_hz=FloatSaying(1e6)), "rate_hz"),
    (lambda d: d.manual_fly(0.5, rate_hz=IntSaying(1000)), "rate_hz"),
    (lambda d: d.manual_fly(FloatSaying(-1.0)), "duration_sec"),
    (lambda d: d.recognize_qr(1, timeout=IntSaying(-1)), "timeout"),
])
def test_a_number_out_of_range_is_refused_whatever_its_float_says(linked, call, name):
    with pytest.raises(velkiron.InvalidParameter) as e:
        call(linked)
    assert e.value.param_name == name and linked._server.calls == []


@pytest.mark.parametrize("call, name", [
    (lambda d, v: d.send_manual_control(forward=v), "forward"),
    (lambda d, v: d.send_manual_control(rotate=v), "rotate"),
    (lambda d, v: d.manual_fly(0.5, right=v), "right"),
    (lambda d, v: d.take_photo(timeout=v), "timeout"),
])
@pytest.mark.parametrize("value", [Decimal("sNaN"), Decimal("NaN"), OnlyFloat(math.nan), "0.5", None,
                                   np.complex128(0.5 + 1j), np.complex64(0.5), 0.5 + 1j,  # no real number
                                   np.timedelta64(5, "s"), np.datetime64("2020-01-01")])
def test_sticks_and_waits_that_are_no_number_are_refused(linked, call, name, value):
    with pytest.raises((velkiron.InvalidParameter, TypeError)) as e:
        call(linked, value)
    if isinstance(value, (Decimal, OnlyFloat, complex, np.complexfloating)):
        assert type(e.value) is velkiron.InvalidParameter and e.value.param_name == name
    else:  # no number at all
        t = type(value)
        shown = t.__name__ if t.__module__ == "builtins" else f"{t.__module__}.{t.__name__}"
        assert type(e.value) is TypeError and str(e.value) == f"{name} must be a number, not '{shown}'"
    assert linked._server.calls == []


class Changing:
    """A number that reads differently each time: first `first`, then `later`."""

    def __init__(self, first, later, index=False):
        self.values = [first, later]
        if index:
            self.__class__ = ChangingIndex

    def _next(self):
        return self.values.pop(0) if len(self.values) > 1 else self.values[0]

    def __float__(self):
        return float(self._next())


class ChangingIndex(Changing):
    def __index__(self):
        return int(self._next())


class BrokenIndex:
    def __index__(self):
        raise ValueError("broken")


def test_search_radius_and_clamp_angle_are_read_once(linked):
    linked.recognize_qr(1, search_radius=Changing(2.5, math.nan))
    linked.set_clamp(angle=Changing(30, 99999, index=True))
    [(qr, qr_args, _), (clamp, clamp_args, _)] = linked._server.calls
    assert qr_args[2] == 2.5 and type(qr_args[2]) is float
    assert clamp_args[3] == 30 and type(clamp_args[3]) is int


@pytest.mark.parametrize("mode", [1.7, "1", BrokenIndex(), math.nan, math.inf, Decimal("sNaN"), np.array(1.5),
                                  OnlyFloat(1.5)])
def test_set_wifi_mode_takes_its_mode_as_every_whole_number_argument(linked, mode):
    with pytest.raises((velkiron.InvalidParameter, TypeError)) as e:
        linked.set_wifi_mode(mode)
    if isinstance(mode, str):
        assert type(e.value) is TypeError and str(e.value) == "mode must be a number, not 'str'"
    else:
        assert type(e.value) is velkiron.InvalidParameter and e.value.param_name == "mode"
    assert linked._server.calls == []


@pytest.mark.parametrize("call, name", [
    (lambda d, v: d.takeoff(v), "height_cm"),
    (lambda d, v: d.send_manual_control(forward=v), "forward"),
    (lambda d, v: d.recognize_qr(1, search_radius=v), "search_radius"),
    (lambda d, v: d.set_rgb_brightness(v), "brightness"),
])
def test_a_broken_index_is_an_invalid_parameter(linked, call, name):
    with pytest.raises(velkiron.InvalidParameter) as e:
        call(linked, BrokenIndex())
    assert e.value.param_name == name and linked._server.calls == []


@pytest.mark.parametrize("call, method, position, sent", [
    (lambda d: d.set_parameters(brightness=0.0), "set_parameter", "brightness", 0),
    (lambda d: d.set_parameters(brightness=np.array(0.0)), "set_parameter", "brightness", 0),
    (lambda d: d.flip(0), "single_fly_somersault", 0, 0),
    (lambda d: d.flip(np.int8(2)), "single_fly_somersault", 0, 2),
    (lambda d: d.recognize_qr(1, mode=0), "single_fly_Qrcode_align", 0, 0),
    (lambda d: d.track_qr(1, 5, mode=0), "single_fly_Qrcode_tracking", 0, 0),
    (lambda d: d.follow_line(50, line_color=0), "single_fly_Line_walking", 3, 0),
    (lambda d: d.follow_line(50, line_color=255.0), "single_fly_Line_walking", 3, 255),
])
def test_a_members_value_and_a_zero_are_taken_as_they_are(linked, call, method, position, sent):
    call(linked)
    [(name, args, kwargs)] = linked._server.calls
    got = kwargs[position] if isinstance(position, str) else args[position]
    assert name == method and got == sent and type(got) is int


@pytest.mark.parametrize("call, name", [
    (lambda d: d.flip(9), "direction"),
    (lambda d: d.flip(0.5), "direction"),
    (lambda d: d.recognize_qr(1, mode=7), "mode"),
    (lambda d: d.track_qr(1, 5, mode="x"), "mode"),
    (lambda d: d.follow_line(50, line_color=3), "line_color"),
    (lambda d: d.set_parameters(brightness=0.5), "brightness"),
    (lambda d: d.set_parameters(brightness=BrokenIndex()), "brightness"),
])
def test_what_is_no_member_value_is_refused(linked, call, name):
    with pytest.raises(velkiron.InvalidParameter) as e:
        call(linked)
    assert e.value.param_name == name and linked._server.calls == []


class Flaky:
    """A number whose first reads fail by its type and later ones give `value` (a lazily filled
    proxy): every protocol read is counted."""

    def __init__(self, value, fails=1):
        self.value, self.left, self.reads = value, fails, 0

    def _read(self):
        self.reads += 1
        if self.left > 0:
            self.left -= 1
            raise TypeError("not yet")
        return self.value

    def __repr__(self):
        return f"{type(self).__name__}({self.value!r})"


class FlakyIndex(Flaky):
    def __index__(self):
        return int(self._read())


class FlakyFloat(Flaky):
    def __float__(self):
        return float(self._read())


# Every number argument, with a value in its range.
EVERY_NUMBER_ARGUMENT = [
    (lambda d, v: d.rotate(v), "angle_degrees", 3),
    (lambda d, v: d.takeoff(height_cm=v), "height_cm", 150),
    (lambda d, v: d.set_led(v, 0, 0), "r", 3),
    (lambda d, v: d.recognize_qr(v), "qr_id", 3),
    (lambda d, v: d.track_qr(v, 5), "qr_id", 3),
    (lambda d, v: d.track_qr(1, v), "duration", 5),
    (lambda d, v: d.set_wifi_mode(v), "mode", 1),
    (lambda d, v: d.set_app_mode(v), "mode", 5),
    (lambda d, v: d.move(Direction.FORWARD, v), "distance_cm", 50),
    (lambda d, v: d.move_to(v, 0, 0), "x", 10),
    (lambda d, v: d.curve_to(0, 0, v), "z", 10),
    (lambda d, v: d.circle(v), "radius_cm", 50),
    (lambda d, v: d.hover(v), "duration_seconds", 2),
    (lambda d, v: d.bounce(v, 40), "frequency", 2),
    (lambda d, v: d.spin(v), "rotations", 2),
    (lambda d, v: d.set_clamp(angle=v), "angle", 30),
    (lambda d, v: d.follow_line(v), "distance_cm", 50),
    (lambda d, v: d.recognize_qr(1, search_radius=v), "search_radius", 5),
    (lambda d, v: d.recognize_qr(1, timeout=v), "timeout", 0.01),
    (lambda d, v: d.send_manual_control(forward=v), "forward", 1),
    (lambda d, v: d.manual_fly(0.01, right=v), "right", 1),
    (lambda d, v: d.manual_fly(v, rate_hz=100), "duration_sec", 0.01),
    (lambda d, v: d.manual_fly(0.01, rate_hz=v), "rate_hz", 10),
    (lambda d, v: d.take_photo(timeout=v), "timeout", 1),
]
EVERY_ID = [f"{i}-{a[1]}" for i, a in enumerate(EVERY_NUMBER_ARGUMENT)]


@pytest.mark.parametrize("call, name, value", EVERY_NUMBER_ARGUMENT, ids=EVERY_ID)
@pytest.mark.parametrize("kind, fails", [(FlakyIndex, 1), (FlakyIndex, 2), (FlakyFloat, 1), (FlakyFloat, 2)])
def test_a_number_whose_first_read_fails_is_refused_on_that_read(linked, call, name, value, kind, fails):
    """The read that failed decides: no second read that could succeed past a check (once a crash)."""
    v = kind(value, fails)
    with pytest.raises((TypeError, velkiron.InvalidParameter)) as e:
        call(linked, v)
    assert type(e.value) is velkiron.InvalidParameter and e.value.param_name == name or \
        type(e.value) is TypeError and str(e.value).startswith(f"{name} must be a number")
    assert v.reads == 1 and linked._server.calls == []


TEXT_VALUES = [np.array("3"), np.array(b"3"), np.array("3", dtype=object), np.array(b"3", dtype=object),
               np.array(["3"]), np.array(np.array("3"), dtype=object), np.str_("3"), np.bytes_(b"3"), bytearray(b"3")]


@pytest.mark.parametrize("call, name, value", EVERY_NUMBER_ARGUMENT, ids=EVERY_ID)
def test_a_text_array_is_refused_as_the_text_is(linked, call, name, value):
    """np.array("3") parses its text in __float__: a text all the same, refused as "3" is."""
    with pytest.raises((TypeError, velkiron.InvalidParameter)) as plain:
        call(linked, "3")
    for text in TEXT_VALUES:
        with pytest.raises((TypeError, velkiron.InvalidParameter)) as e:
            call(linked, text)
        assert type(e.value) is type(plain.value), (repr(text), str(e.value))
        if type(e.value) is TypeError:
            assert str(e.value).startswith(f"{name} must be a number"), (repr(text), str(e.value))
        else:
            assert e.value.param_name == name
    assert linked._server.calls == []


@pytest.mark.parametrize("call, name, value", EVERY_NUMBER_ARGUMENT[:-1], ids=EVERY_ID[:-1])
def test_an_object_array_holding_a_number_is_that_number(linked, call, name, value):
    call(linked, value)
    call(linked, np.array(value, dtype=object))
    first, second = linked._server.calls
    assert first == second


def test_member_arguments_refuse_text_arrays(linked):
    for text in TEXT_VALUES:
        with pytest.raises(velkiron.InvalidParameter) as e:
            linked.flip(text)
        assert e.value.param_name == "direction"
    assert linked._server.calls == []


class BrokenOnce:
    """__index__ fails once by a broken value (ValueError), then gives 3."""

    def __init__(self):
        self.reads = 0

    def __index__(self):
        self.reads += 1
        if self.reads == 1:
            raise ValueError("broken once")
        return 3


class Interrupting:
    def __index__(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize("call, name, value", EVERY_NUMBER_ARGUMENT, ids=EVERY_ID)
def test_each_state_of_one_read(linked, call, name, value):
    """A number; no number that claims one (InvalidParameter); no number of another kind (TypeError);
    an interrupt (raised as it is). Each decided on one read, nothing sent but the number."""
    call(linked, value)  # a number (take_photo's listing fails here after its wait is read)
    linked._server.calls.clear()
    broken = BrokenOnce()
    with pytest.raises(velkiron.InvalidParameter) as e:
        call(linked, broken)
    assert e.value.param_name == name and broken.reads == 1
    with pytest.raises((TypeError, velkiron.InvalidParameter)) as as_text:
        call(linked, "3")
    with pytest.raises(type(as_text.value)) as e:  # refused as a text is
        call(linked, object())
    assert type(e.value) is velkiron.InvalidParameter and e.value.param_name == name or \
        str(e.value).startswith(f"{name} must be a number")
    with pytest.raises(KeyboardInterrupt):
        call(linked, Interrupting())
    assert linked._server.calls == []
