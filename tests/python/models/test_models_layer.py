"""The generic model layer: construction, validation, defaults, frozen and mutable models,
model_validate, model_fields_set, model_copy, equality, hashing and subclass builders."""

import copy
import datetime
import decimal
import fractions
import inspect
import enum
import pathlib
import pickle
import types

import numpy as np
import pytest

import tarvik.config as cfg
import tarvik.core.models as models
from tarvik._model import BaseModel, ValidationError
from tarvik.core.types import DroneStatus, LEDMode, MediaType
from tarvik.core.models import (
    AIResult, ColorResult, DroneState, FlightData, LEDConfig, MediaFile, Obstacles, Orientation, Vector3,
)

V = dict(x=1.0, y=2.0, z=3.0)
FLIGHT = dict(position=Vector3(**V), velocity=Vector3(**V), acceleration=Vector3(**V),
              orientation=Orientation(yaw=0, pitch=0, roll=0), altitude_tof=1.0, battery_percent=50)


def flight(**over):
    return FlightData(**{**FLIGHT, **over})


class StrSub(str):
    pass


# (model builder, field, input, expected stored value, expected exact type)
ACCEPTED = [
    # float fields take integers (stored as float) and floats
    (Vector3, "x", 1, 1.0, float),
    (Vector3, "x", True, 1.0, float),
    (Vector3, "x", -2.5, -2.5, float),
    (Vector3, "x", 2**70, float(2**70), float),
    (Vector3, "x", np.int64(4), 4.0, float),
    (Vector3, "x", np.float64(0.5), 0.5, float),
    # real numbers through __float__ where a float is expected
    (Vector3, "x", np.float32(1.5), 1.5, float),
    (Vector3, "x", fractions.Fraction(1, 4), 0.25, float),
    (Vector3, "x", decimal.Decimal("2.5"), 2.5, float),
    (Vector3, "x", np.bool_(True), 1.0, float),
    # integer fields: integers, integral floats, bools, int-likes; enum members lose their class
    (LEDConfig, "r", 7, 7, int),
    (LEDConfig, "r", 7.0, 7, int),
    (LEDConfig, "r", True, 1, int),
    (LEDConfig, "r", np.int32(9), 9, int),
    (LEDConfig, "r", np.uint8(200), 200, int),
    (LEDConfig, "r", np.bool_(True), 1, int),
    (LEDConfig, "r", LEDMode.OFF, 2, int),
    (models.SystemStats, "firmware_version", 10**30, 10**30, int),
    # bool fields: bools and the integers 0 and 1
    (Obstacles, "forward", True, True, bool),
    (Obstacles, "forward", 1, True, bool),
    (Obstacles, "forward", 0, False, bool),
    (Obstacles, "forward", np.bool_(True), True, bool),
    (Obstacles, "forward", np.bool_(False), False, bool),
    (Obstacles, "forward", np.int64(1), True, bool),
    # text fields: text only, subclasses become plain text
    (ColorResult, "success", False, False, bool),
    (MediaFile, "thumb_path", "t.jpg", "t.jpg", str),
    (MediaFile, "thumb_path", StrSub("s"), "s", str),
    (MediaFile, "thumb_path", None, None, type(None)),
    # enumeration fields: a member or the value of one, stored as the member
    (LEDConfig, "mode", LEDMode.BLINK, LEDMode.BLINK, LEDMode),
    (LEDConfig, "mode", 2, LEDMode.OFF, LEDMode),
    (LEDConfig, "mode", np.int64(2), LEDMode.OFF, LEDMode),
    (MediaFile, "media_type", 1, MediaType.VIDEO, MediaType),
    # optional fields
    (AIResult, "qr_id", None, None, type(None)),
    (AIResult, "angle", 3, 3.0, float),
    # paths: text becomes a path; path-or-text fields keep text as text
    (cfg.MediaConfig, "base_dir", "out", pathlib.Path("out"), pathlib.PosixPath),
    (cfg.MediaConfig, "base_dir", pathlib.Path("p"), pathlib.Path("p"), pathlib.PosixPath),
    (cfg.MediaConfig, "photo_dir", "pics", "pics", str),
    (cfg.MediaConfig, "photo_dir", pathlib.Path("pics"), pathlib.Path("pics"), pathlib.PosixPath),
    (cfg.MediaConfig, "photo_dir", None, None, type(None)),
]

REQUIRED = {
    Vector3: V,
    Orientation: {"yaw": 1, "pitch": 2, "roll": 3},
    LEDConfig: {},
    Obstacles: {},
    ColorResult: {"success": True},
    MediaFile: {"name": "n", "path": "/p", "date": "", "size": ""},
    AIResult: {"success": True},
    models.SystemStats: {"drone_id": 1},
    cfg.MediaConfig: {},
    cfg.NetworkConfig: {},
    FlightData: FLIGHT,
    DroneState: {"status": DroneStatus.READY},
}


def build(cls, **over):
    return cls(**{**REQUIRED[cls], **over})


@pytest.mark.parametrize("cls,name,value,stored,kind", ACCEPTED)
def test_accepted_conversions(cls, name, value, stored, kind):
    for make in (lambda: build(cls, **{name: value}),
                 lambda: cls.model_validate({**REQUIRED[cls], name: value})):
        obj = make()
        got = getattr(obj, name)
        assert got == stored
        assert type(got) is kind


REJECTED = [
    (Vector3, "x", "1.5"),
    (Vector3, "x", decimal.Decimal("sNaN")),
    (LEDConfig, "r", np.float32(2.0)),         # __float__ only where a float is expected
    (LEDConfig, "r", fractions.Fraction(2, 1)),
    (LEDConfig, "r", np.int64(256)),           # bounds still hold, nothing is clamped
    (Obstacles, "forward", np.float32(1.0)),
    (Obstacles, "forward", np.int64(2)),
    (LEDConfig, "mode", np.bool_(True)),
    (LEDConfig, "mode", np.float64(2.0)),
    (Vector3, "x", None),
    (Vector3, "x", [1]),
    (Vector3, "x", 10**400),
    (Vector3, "x", 1 + 2j),
    (LEDConfig, "r", 7.5),
    (LEDConfig, "r", "7"),
    (LEDConfig, "r", float("nan")),
    (LEDConfig, "r", float("inf")),
    (LEDConfig, "r", None),
    (Obstacles, "forward", 2),
    (Obstacles, "forward", 1.0),
    (Obstacles, "forward", "yes"),
    (MediaFile, "name", 5),
    (MediaFile, "name", b"n"),
    (MediaFile, "name", None),
    (LEDConfig, "mode", 3),
    (LEDConfig, "mode", 2.0),
    (LEDConfig, "mode", "OFF"),
    (LEDConfig, "mode", None),
    (AIResult, "qr_id", "7"),
    (AIResult, "position", (1, 2, 3)),
    (AIResult, "position", Orientation(yaw=1, pitch=2, roll=3)),
    (AIResult, "position", {"x": 1, "y": 2}),
    (DroneState, "last_heartbeat", "2024-01-01T00:00:00"),
    (DroneState, "last_heartbeat", datetime.date(2024, 1, 1)),
    (DroneState, "status", 9),
    (FlightData, "timestamp", 1700000000),
    (cfg.MediaConfig, "base_dir", 5),
    (cfg.MediaConfig, "base_dir", None),
    (cfg.MediaConfig, "photo_dir", 5),
    (cfg.NetworkConfig, "tcp_port", "8888"),
    (cfg.NetworkConfig, "drone_ip", 1),
]


@pytest.mark.parametrize("cls,name,value", REJECTED)
def test_rejected_values_name_the_field(cls, name, value):
    with pytest.raises(ValidationError) as info:
        build(cls, **{name: value})
    err = info.value
    assert isinstance(err, ValueError)
    assert err.model == cls.__name__
    assert err.field.split(".")[0] == name
    assert str(err).startswith(f"{cls.__name__}.{name}")
    with pytest.raises(ValidationError):
        cls.model_validate({**REQUIRED[cls], name: value})


BOUNDS = [
    (LEDConfig, "r", 0, 255),
    (LEDConfig, "g", 0, 255),
    (LEDConfig, "b", 0, 255),
    (ColorResult, "r", 0, 255),
    (ColorResult, "g", 0, 255),
    (ColorResult, "b", 0, 255),
    (FlightData, "battery_percent", 0, 100),
]


@pytest.mark.parametrize("cls,name,lo,hi", BOUNDS)
def test_bounds_are_inclusive_and_never_clamp(cls, name, lo, hi):
    assert getattr(build(cls, **{name: lo}), name) == lo
    assert getattr(build(cls, **{name: hi}), name) == hi
    assert getattr(build(cls, **{name: float(hi)}), name) == hi
    for bad in (lo - 1, hi + 1, hi + 0.5, 10**30, -(10**30)):
        with pytest.raises(ValidationError, match=name):
            build(cls, **{name: bad})
    info = cls.model_fields[name]
    assert (info.ge, info.le) == (lo, hi)


@pytest.mark.parametrize("cls,missing", [
    (Vector3, "z"), (Orientation, "roll"), (ColorResult, "success"), (AIResult, "success"),
    (DroneState, "status"), (MediaFile, "size"), (models.SystemStats, "drone_id"),
])
def test_required_fields(cls, missing):
    kw = dict(REQUIRED[cls])
    kw.pop(missing)
    with pytest.raises(ValidationError) as info:
        cls(**kw)
    assert info.value.field == missing
    assert "required" in str(info.value)
    with pytest.raises(ValidationError):
        cls.model_validate(kw)
    assert cls.model_fields[missing].is_required()


def test_flight_data_required_fields():
    for name in ("position", "velocity", "acceleration", "orientation", "altitude_tof", "battery_percent"):
        with pytest.raises(ValidationError) as info:
            FlightData(**{k: v for k, v in FLIGHT.items() if k != name})
        assert info.value.field == name


def test_positional_arguments_are_refused():
    with pytest.raises(TypeError):
        Vector3(1, 2, 3)


def test_unknown_keywords_and_keys_are_ignored():
    v = Vector3(x=1, y=2, z=3, w=4)
    assert not hasattr(v, "w")
    assert v.model_fields_set == {"x", "y", "z"}
    n = cfg.NetworkConfig.model_validate({"tcp_port": 1, "nonsense": 2})
    assert n.model_fields_set == {"tcp_port"}


def test_defaults_and_factories():
    led = LEDConfig()
    assert (led.r, led.g, led.b, led.mode) == (0, 0, 0, LEDMode.CONSTANT)
    assert led.model_fields_set == set()

    # factories are called anew per instance
    a, b = DroneState(status=DroneStatus.CONNECTED), DroneState(status=DroneStatus.CONNECTED)
    assert a.obstacles == Obstacles() and a.obstacles is not b.obstacles
    c1, c2 = cfg.DroneConfig(), cfg.DroneConfig()
    assert c1.network is not c2.network and c1.network == cfg.NetworkConfig()
    before = datetime.datetime.now()
    f1 = flight()
    f2 = flight()
    after = datetime.datetime.now()
    assert before <= f1.timestamp <= f2.timestamp <= after
    assert f1.timestamp.tzinfo is None

    fields = DroneState.model_fields
    assert fields["obstacles"].default_factory is Obstacles
    assert fields["flight_data"].default is None and not fields["flight_data"].is_required()
    assert FlightData.model_fields["timestamp"].default_factory == datetime.datetime.now
    assert cfg.DroneConfig.model_fields["media"].default_factory is cfg.MediaConfig


def test_model_fields_metadata():
    assert list(FlightData.model_fields) == [
        "position", "velocity", "acceleration", "orientation", "altitude_tof", "altitude_baro",
        "battery_percent", "barrier", "timestamp"]
    assert LEDConfig.model_fields["r"].description == "Red channel (0-255)"
    assert Vector3.model_fields["x"].description is None
    assert LEDConfig.model_fields["mode"].annotation is LEDMode
    assert AIResult.model_fields["position"].annotation == (Vector3 | None)
    assert LEDConfig.model_fields["mode"].default is LEDMode.CONSTANT
    assert Vector3.model_fields["x"].default is Ellipsis


FROZEN = [Vector3, Orientation, LEDConfig, Obstacles, ColorResult, cfg.NetworkConfig, cfg.MediaConfig]
MUTABLE = [FlightData, DroneState, AIResult, models.SystemStats, MediaFile]


def sample(cls):
    return build(cls)


@pytest.mark.parametrize("cls", FROZEN + [cfg.DroneConfig])
def test_frozen_models_refuse_assignment(cls):
    obj = sample(cls) if cls is not cfg.DroneConfig else cfg.DroneConfig()
    name = next(iter(cls.model_fields))
    before = getattr(obj, name)
    for value in (before, 0, None):
        with pytest.raises(ValidationError, match="frozen") as info:
            setattr(obj, name, value)
        assert info.value.field == name
    with pytest.raises(ValidationError):
        obj.not_a_field = 1
    with pytest.raises(ValidationError):
        delattr(obj, name)
    assert getattr(obj, name) is before


DIFFERENT = [
    (Vector3, {"z": 4}), (Orientation, {"roll": 0}), (LEDConfig, {"mode": LEDMode.OFF}),
    (Obstacles, {"down": True}), (ColorResult, {"b": 1}), (cfg.NetworkConfig, {"drone_ip": "10.0.0.1"}),
    (cfg.MediaConfig, {"photo_dir": "p"}),
]


@pytest.mark.parametrize("cls,change", DIFFERENT)
def test_frozen_models_equal_and_hash_by_value(cls, change):
    a, b = sample(cls), sample(cls)
    assert a is not b and a == b and hash(a) == hash(b)
    assert len({a, b}) == 1
    other = build(cls, **change)
    assert other != a and a != other
    assert a != tuple(a.model_dump().values())


def test_equality_needs_the_same_class():
    class MyVector(Vector3):
        pass

    assert MyVector(**V) != Vector3(**V)
    assert Vector3(**V) != Orientation(yaw=1, pitch=2, roll=3)
    # the set of explicit names takes no part
    assert LEDConfig() == LEDConfig(r=0)


@pytest.mark.parametrize("cls", MUTABLE)
def test_mutable_models_assign_without_validation(cls):
    obj = sample(cls)
    name = [n for n in cls.model_fields if n not in obj.model_fields_set][0]
    junk = object()
    setattr(obj, name, junk)
    assert getattr(obj, name) is junk
    assert name in obj.model_fields_set
    with pytest.raises(ValidationError, match="no such field"):
        obj.not_a_field = 1
    with pytest.raises(TypeError):
        hash(obj)
    if cls is not FlightData:  # a FlightData carries its build time
        assert sample(cls) == sample(cls)


def test_model_validate():
    v = Vector3(**V)
    assert Vector3.model_validate(v) is v
    assert Vector3.model_validate(types.MappingProxyType(V)) == v
    with pytest.raises(ValidationError, match="mapping"):
        Vector3.model_validate([1, 2, 3])

    d = cfg.DroneConfig.model_validate({"network": {"tcp_port": 1}, "media": {}, "bogus": {}})
    assert type(d.network) is cfg.NetworkConfig and d.network.tcp_port == 1
    assert d.model_fields_set == {"network", "media"}
    assert d.network.model_fields_set == {"tcp_port"}
    assert d.media == cfg.MediaConfig()
    with pytest.raises(ValidationError) as info:
        cfg.DroneConfig.model_validate({"network": {"tcp_port": 1.5}})
    assert info.value.field == "network.tcp_port"
    assert info.value.loc == ("network", "tcp_port")
    assert str(info.value).startswith("DroneConfig.network.tcp_port:")

    n = cfg.NetworkConfig(tcp_port=1)
    assert cfg.DroneConfig(network=n).network is n  # instances are kept, not rebuilt


def test_model_fields_set():
    assert Vector3(**V).model_fields_set == {"x", "y", "z"}
    assert LEDConfig(r=0).model_fields_set == {"r"}  # explicit, though equal to the default
    led = LEDConfig(r=1)
    led.model_fields_set.add("g")  # a copy: the model's own set is unchanged
    assert led.model_fields_set == {"r"}


def test_model_copy():
    led = LEDConfig(r=1)
    copy_ = led.model_copy(update={"g": 1000})  # no validation
    assert copy_.g == 1000 and copy_.r == 1
    assert copy_.model_fields_set == {"r", "g"}
    assert (led.g, led.model_fields_set) == (0, {"r"})
    with pytest.raises(ValidationError):
        copy_.g = 1

    d = cfg.DroneConfig()
    d2 = d.model_copy(update={"battery": cfg.BatteryConfig(warning_threshold=1)})
    assert d2.network is d.network  # fields not named are shared
    assert d2.battery.warning_threshold == 1 and d.battery.warning_threshold == 15
    deep = d.model_copy(deep=True)
    assert deep == d and deep.network is not d.network

    class MyLED(LEDConfig):
        pass

    assert type(MyLED().model_copy()) is MyLED


@pytest.mark.parametrize("obj", [
    Vector3(**V), LEDConfig(r=3, mode=LEDMode.BLINK), DroneState(status=DroneStatus.READY, drone_id=4),
    flight(), cfg.DroneConfig(network=cfg.NetworkConfig(tcp_port=1)),
    MediaFile(name="a", path="/p", date="d", size="s"),
])
def test_copy_and_pickle(obj):
    for clone in (copy.copy(obj), copy.deepcopy(obj), pickle.loads(pickle.dumps(obj))):
        assert type(clone) is type(obj)
        assert clone == obj
        assert clone.model_fields_set == obj.model_fields_set


def test_model_dump():
    led = LEDConfig(r=3)
    assert led.model_dump() == {"r": 3, "g": 0, "b": 0, "mode": LEDMode.CONSTANT}
    dumped = DroneState(status=DroneStatus.READY).model_dump()
    assert dumped["obstacles"] == {"forward": False, "back": False, "left": False, "right": False, "down": False}


def test_repr():
    assert repr(Vector3(**V)) == "Vector3(x=1.0, y=2.0, z=3.0)"
    assert repr(cfg.BatteryConfig()) == \
        "BatteryConfig(warning_threshold=15, critical_threshold=10, min_operational_threshold=20)"


def test_bases_and_ignored_types():
    expected = (types.FunctionType, classmethod, staticmethod, property)
    assert models.IGNORED_MODEL_TYPES == expected
    assert cfg.IGNORED_MODEL_TYPES == expected
    assert issubclass(models.FrozenSDKModel, models.SDKModel)
    assert issubclass(models.SDKModel, BaseModel) and issubclass(cfg.ConfigModel, BaseModel)
    assert models.SDKModel.model_config == {"ignored_types": expected}
    assert models.FrozenSDKModel.model_config == {"frozen": True, "ignored_types": expected}
    assert cfg.ConfigModel.model_config == {"frozen": True, "ignored_types": expected}
    for cls in (FlightData, DroneState, AIResult, models.SystemStats, MediaFile):
        assert cls.__mro__[1] is models.SDKModel
    for cls in (Vector3, Orientation, LEDConfig, Obstacles, ColorResult):
        assert cls.__mro__[1] is models.FrozenSDKModel
    for cls in list(cfg.CONFIG_SECTION_MODELS.values()) + [cfg.DroneConfig]:
        assert cls.__mro__[1] is cfg.ConfigModel
    assert models.SDKModel().model_dump() == {}
    assert Vector3.__module__ == "tarvik.core.models" and cfg.NetworkConfig.__module__ == "tarvik.config"
    assert models.ValidationError is ValidationError is cfg.ValidationError
    assert issubclass(ValidationError, ValueError)


def test_subclasses_keep_their_class():
    calls = []

    class MyLED(LEDConfig):
        def __init__(self, **kw):
            calls.append(kw)
            super().__init__(**kw)

    class MyFlight(FlightData):
        pass

    class MyObstacles(Obstacles):
        pass

    class MyAI(AIResult):
        pass

    class MyColor(ColorResult):
        pass

    class MyMedia(MediaFile):
        pass

    class MyVector(Vector3):
        pass

    msg = types.SimpleNamespace(x=1, y=2, z=3, vel_x=0, vel_y=0, vel_z=0, accx=0, accy=0, accz=0,
                                yaw=0, pitch=0, roll=0, distance=5, baro_alt=1, battery_volumn=50, barrier=0)
    built = [
        (MyLED.off(), MyLED), (MyLED.rgb(1, 2, 3), MyLED), (MyFlight.from_mavlink(msg), MyFlight),
        (MyObstacles.from_bitmask(1), MyObstacles), (MyAI.from_dict({}), MyAI),
        (MyColor.from_response(1, 2, 3, 1), MyColor), (MyMedia.from_snap_info({}), MyMedia),
        (MyVector.model_validate(V), MyVector),
    ]
    for obj, cls in built:
        assert type(obj) is cls
    assert len(calls) == 2  # the builders construct through the class, its __init__ included
    # operations that name their result class keep it
    v = MyVector(**V)
    assert type(v + v) is Vector3 and type(v * 2) is Vector3
    assert type(MyLED.off().with_mode(LEDMode.BLINK)) is LEDConfig
    assert isinstance(MyLED.off(), models.FrozenSDKModel)
    with pytest.raises(ValidationError):
        MyLED.off().r = 1


class Color(enum.IntEnum):
    OFF = 2


def test_foreign_int_enum_value_is_converted_to_the_field_enum():
    assert LEDConfig(mode=Color.OFF).mode is LEDMode.OFF


# ---- the construction roads: the class's own call, __init__ of subclasses, model_validate ----

class MyVector3(Vector3):
    pass


@pytest.mark.parametrize("build", [
    lambda **kw: Vector3(**kw),
    lambda **kw: MyVector3(**kw),                    # through __init__
    lambda **kw: Vector3.model_validate(kw),
    lambda **kw: Vector3(**{"".join(k): v for k, v in kw.items()}),  # names not interned
], ids=["call", "subclass", "model_validate", "runtime-names"])
def test_every_road_validates_alike(build):
    v = build(x=1, y=2.5, z=True)
    assert (v.x, v.y, v.z) == (1.0, 2.5, 1.0) and all(type(c) is float for c in (v.x, v.y, v.z))
    assert v.model_fields_set == {"x", "y", "z"} and v.__dict__ == {"x": 1.0, "y": 2.5, "z": 1.0}
    with pytest.raises(ValidationError) as info:
        build(x="a", y=None, z=10 ** 400)
    e = info.value
    assert e.model in ("Vector3", "MyVector3") and e.fields == ("x", "y", "z")
    assert e.issues[:2] == ((("x",), "expected a number, got str 'a'"), (("y",), "expected a number, got NoneType None"))
    assert e.issues[2][1].startswith("integer too large for a float, got int 1000") and e.issues[2][1].endswith("...")
    assert (e.field, e.loc, e.problem) == ("x", ("x",), "expected a number, got str 'a'")


def test_nested_failures_name_their_path_and_every_field():
    with pytest.raises(ValidationError) as info:
        FlightData.model_validate({**FLIGHT, "position": {"x": "a", "y": 0}, "altitude_tof": "high",
                                   "battery_percent": 101})
    e = info.value
    assert e.fields == ("position.x", "position.z", "altitude_tof", "battery_percent")
    assert e.issues[1:] == ((("position", "z"), "field required"),
                            (("altitude_tof",), "expected a number, got str 'high'"),
                            (("battery_percent",), "must be <= 100, got 101"))
    assert str(e).startswith("FlightData.position.x: expected a number") and e.errors()[3]["loc"] == ("battery_percent",)


def test_fields_set_is_per_instance():
    a, b = flight(), flight(altitude_baro=2.0)
    a.barrier = 3
    assert "barrier" in a.model_fields_set and "barrier" not in b.model_fields_set
    assert flight().model_fields_set == set(FLIGHT) and b.model_fields_set == set(FLIGHT) | {"altitude_baro"}


def test_init_again_replaces_the_fields():
    v = MyVector3(x=1, y=2, z=3)
    v.__dict__["extra_note"] = "kept only until the next __init__"
    Vector3.__init__(v, x=4, y=5, z=6)
    assert v.__dict__ == {"x": 4.0, "y": 5.0, "z": 6.0}


def test_errors_other_than_validation_pass_through():
    import collections.abc

    class OddMapping(collections.abc.Mapping):
        def __getitem__(self, key):
            raise RuntimeError("no items")

        def __iter__(self):
            return iter(["x"])

        def __len__(self):
            return 1

    with pytest.raises(RuntimeError, match="no items"):
        Vector3.model_validate(OddMapping())
    with pytest.raises(TypeError, match="keyword arguments only"):
        Vector3(1, 2, 3)


def test_a_replaced_init_or_new_is_honoured(monkeypatch):
    calls = []
    original = Vector3.__init__

    def init(self, **kw):
        calls.append(kw)
        original(self, **kw)

    monkeypatch.setattr(Vector3, "__init__", init)
    assert Vector3(x=1, y=2, z=3).x == 1.0 and calls == [{"x": 1, "y": 2, "z": 3}]
    monkeypatch.undo()
    assert Vector3(x=1, y=2, z=3) == Vector3(x=1.0, y=2.0, z=3.0) and len(calls) == 1
    # On a class no test derives from: once a __new__ set on a class is taken away, the host
    # leaves the class (and classes derived from it later) calling object.__new__ with the
    # call's arguments, which refuses them, as it does for any Python class.
    monkeypatch.setattr(Orientation, "__new__", lambda cls, **kw: calls.append("new") or object.__new__(cls))
    assert Orientation(yaw=1, pitch=2, roll=3).roll == 3.0 and calls[-1] == "new"


@pytest.mark.parametrize("owner, name", [
    (LEDConfig, "rgb"), (LEDConfig, "off"), (LEDConfig, "with_mode"), (AIResult, "from_dict"),
    (ColorResult, "from_response"), (FlightData, "from_mavlink"), (MediaFile, "from_snap_info"),
    (Obstacles, "from_bitmask"), (models.SystemStats, "parse_version"), (Vector3, "magnitude"),
])
def test_builders_and_methods_are_named_after_their_class(owner, name):
    func = getattr(owner, name)
    assert func.__qualname__ == f"{owner.__qualname__}.{name}" and func.__name__ == name
    assert func.__module__ == owner.__module__
    inspect.signature(func)  # still readable


def test_builders_still_build():
    assert LEDConfig.rgb(1, 2, 3) == LEDConfig(r=1, g=2, b=3)
    assert LEDConfig.rgb(r=1, g=2, b=3, mode=LEDMode.BLINK).mode is LEDMode.BLINK
    with pytest.raises(TypeError):
        LEDConfig.rgb(1, 2)
    assert str(inspect.signature(LEDConfig.rgb)) == "(r, g, b, mode=<LEDMode.CONSTANT: 1>)"
    assert Obstacles.from_bitmask(1).forward is True
