"""Model values beyond the usual types: models that hold themselves, interrupts raised inside a
value's number protocol, and the numbers and enumeration values that every road must read alike."""
import decimal
import fractions
from typing import Any

import numpy
import pytest

from tarvik._model import ValidationError
from tarvik.core.models import AIResult, LEDConfig, SDKModel, Vector3
from tarvik.core.types import LEDMode


class Kinds(SDKModel):
    count: int = 0
    items: list[float] = []


class Holder(SDKModel):
    value: Any = None
    more: list[Any] = []


def self_holding():
    h = Holder()
    h.value = h
    return h


def test_a_model_holding_itself_repr_equality_and_dump():
    a, b = self_holding(), self_holding()
    assert repr(a) == "Holder(value=..., more=[])"
    assert a == a and a == b
    b.more = [1]
    assert a != b
    dumped = a.model_dump()
    assert dumped["value"] is dumped and dumped["more"] == []
    ai = AIResult(success=True)
    ai.position = ai
    assert repr(ai).startswith("AIResult(success=True") and "position=..." in repr(ai)
    assert ai.model_dump()["position"]["success"] is True
    c = Holder()
    c.more = [c]
    assert repr(c) == "Holder(value=None, more=[...])"


class Interrupting:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc

    def __index__(self):
        raise self.exc


@pytest.mark.parametrize("build", [
    lambda v: Vector3(x=v, y=0, z=0), lambda v: LEDConfig(r=v), lambda v: Kinds(count=v), lambda v: Kinds(items=[v]),
], ids=["float", "int", "subclass int", "list element"])
@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_in_a_number_protocol_is_not_swallowed(build, exc):
    with pytest.raises(exc):
        build(Interrupting(exc()))
    with pytest.raises(ValidationError):  # an ordinary error still reads as a wrong value
        build(Interrupting(ValueError("no")))


class FloatSub(float):
    pass


@pytest.mark.parametrize("value,stored", [
    (numpy.float32(1.5), 1.5), (numpy.float64(2.5), 2.5), (numpy.int16(3), 3.0), (decimal.Decimal("0.5"), 0.5),
    (fractions.Fraction(1, 4), 0.25), (FloatSub(4.5), 4.5), (True, 1.0), (numpy.bool_(True), 1.0),
])
def test_real_numbers_for_a_float_field(value, stored):
    for v in (Vector3(x=value, y=0, z=0), Vector3.model_validate({"x": value, "y": 0, "z": 0})):
        assert v.x == stored and type(v.x) is float


@pytest.mark.parametrize("value", ["1", b"1", [], {}, object(), 1j, None])
def test_not_numbers_for_a_float_field(value):
    with pytest.raises(ValidationError) as info:
        Vector3(x=value, y=0, z=0)
    assert info.value.problem.startswith("expected a number, got ")


@pytest.mark.parametrize("value,stored", [
    (LEDMode.BLINK, LEDMode.BLINK), (32, LEDMode.BLINK), (numpy.int64(2), LEDMode.OFF), (64, LEDMode.BREATHING),
])
def test_enumeration_values(value, stored):
    assert LEDConfig(mode=value).mode is stored


@pytest.mark.parametrize("value,problem", [
    (99, "99 is not a valid LEDMode"), (-1, "-1 is not a valid LEDMode"), (0, "0 is not a valid LEDMode"),
    (False, "False is not a valid LEDMode"),
    (10 ** 30, f"{10 ** 30} is not a valid LEDMode"), (numpy.int8(3), "3 is not a valid LEDMode"), (2.0, "expected a member or value of LEDMode, got float 2.0"),
    ("BLINK", "expected a member or value of LEDMode, got str 'BLINK'"),
    (object, "expected a member or value of LEDMode, got type <class 'object'>"),
])
def test_bad_enumeration_values(value, problem):
    with pytest.raises(ValidationError) as info:
        LEDConfig(mode=value)
    assert info.value.problem == problem and str(info.value) == "LEDConfig.mode: " + problem


def test_every_failed_field_in_one_error():
    with pytest.raises(ValidationError) as info:
        LEDConfig(r=300, g="x", mode=99)
    assert info.value.issues == ((("r",), "must be <= 255, got 300"), (("g",), "expected an integer, got str 'x'"),
                                 (("mode",), "99 is not a valid LEDMode"))
    assert str(info.value) == ("LEDConfig.r: must be <= 255, got 300; LEDConfig.g: expected an integer, got str 'x'; "
                               "LEDConfig.mode: 99 is not a valid LEDMode")
    assert info.value.model == "LEDConfig"


# ---- methods made in C++ read as their class's own ----

def method_rows():
    import tarvik.core.exceptions as exceptions
    import tarvik.orvo.mavlink as mavlink
    from tarvik._model import BaseModel
    from tarvik.control.models import FlightState
    return [(LEDConfig, "with_mode", "LEDConfig"), (BaseModel, "model_dump", "BaseModel"),
            (BaseModel, "__init__", "BaseModel"), (BaseModel, "__setstate__", "BaseModel"),
            (Vector3, "model_dump", "BaseModel"), (FlightState, "__repr__", "FlightState"),
            (mavlink.MAVLink_message, "get_type", "MAVLink_message"),
            (exceptions.NotReady, "__init__", "NotReady")]


@pytest.mark.parametrize("row", range(8))
def test_methods_made_in_cpp_name_their_class(row):
    import inspect
    import pydoc
    cls, name, owner = method_rows()[row]
    fn = getattr(cls, name)
    assert fn.__qualname__ == f"{owner}.{name}" and fn.__name__ == name
    assert str(inspect.signature(fn)).startswith("(self")
    text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    assert "pybind11" not in text and f"{name}(self" in text


def test_a_method_made_in_cpp_still_binds_and_checks_its_arguments():
    led = LEDConfig(r=1)
    assert led.with_mode(LEDMode.BLINK).mode is LEDMode.BLINK
    assert LEDConfig.with_mode(led, mode=LEDMode.OFF).mode is LEDMode.OFF
    with pytest.raises(TypeError):
        led.with_mode()


def test_a_nested_model_with_its_own_dump():
    class Marked(Vector3):
        def model_dump(self):
            return {**super().model_dump(), "marked": True}

    class Outer(SDKModel):
        inner: Any = None
        many: list[Vector3] = []

    o = Outer(inner=Marked(x=1, y=2, z=3), many=[Marked(x=0, y=0, z=0)])
    dumped = o.model_dump()
    assert dumped["inner"] == {"x": 1.0, "y": 2.0, "z": 3.0, "marked": True}
    assert dumped["many"] == [{"x": 0.0, "y": 0.0, "z": 0.0, "marked": True}]
    assert Marked(x=1, y=2, z=3).model_dump()["marked"] is True
