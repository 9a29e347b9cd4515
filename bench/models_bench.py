"""Models and records: construction and validation beside pydantic v2.

Four classes, each beside a pydantic twin with the same fields, defaults and bounds:
  - Vector3 (tarvik.core.models, frozen, three floats) and FlightData (nested models, a bounded
    integer, a date-time made per instance), keyword-only models as pydantic's BaseModel;
  - TelemetryRecord (tarvik.logging.models, a validated record that also reads attributes);
  - FlightState (tarvik.control.models, a plain record of the record facility, built by
    position or by name) beside a pydantic dataclass.
For each: construction by keyword (and by position for the record), model_validate from a
dict, from an object's attributes where the class reads them, and the failed path (a value the
field refuses; for the plain record, which validates nothing, a missing argument). Prints
microseconds per call and how many times faster tarvik is (aim: at least 2x; the failed path
at least 1x). Also: three failed fields at once, numpy float32 values, LEDConfig with an
enumeration value (and a value no member has), and FlightState beside a plain dataclass (which
validates nothing either; aim: at least as fast), hash of a frozen model (aim: at least as
fast), a Python subclass (Tagged: Vector3 with a field of its own) and a list[Item] field of
Python-made models, each built and failed, a model default copied per instance (Crate), and
model_dump of a recursive tree of Python-made models (aim: at least as fast). Keyword construction
with keys made at run time (TelemetryRecord beside pydantic; models of 10 to 400 fields beside
their own model_validate of the same dict, aim: at most 2x its time, linear in the field count).
Run it with bench/run.sh models.
"""
import argparse
import dataclasses
import datetime
import enum
import os
import sys
import time
import types
from typing import Optional

import numpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavlink_decode_bench import per_call_us  # noqa: E402

F32 = numpy.array([1.0, 2.0, 3.0], dtype=numpy.float32)
AIM = 2.0
AIM_FAILED = 1.0
RUNTIME_KEYS_AIM = 2.0
LINEAR_SLACK = 1.5


def pydantic_twins():
    import pydantic
    from pydantic import BaseModel, ConfigDict, Field

    class Vector3(BaseModel):
        model_config = ConfigDict(frozen=True)
        x: float
        y: float
        z: float

    class Orientation(BaseModel):
        model_config = ConfigDict(frozen=True)
        yaw: float
        pitch: float
        roll: float

    class FlightData(BaseModel):
        position: Vector3
        velocity: Vector3
        acceleration: Vector3
        orientation: Orientation
        altitude_tof: float
        altitude_baro: float = 0.0
        battery_percent: int = Field(ge=0, le=100)
        barrier: int = 0
        timestamp: datetime.datetime = Field(default_factory=datetime.datetime.now)

    class TelemetryRecord(BaseModel):
        model_config = ConfigDict(from_attributes=True)
        id: Optional[int] = None
        session_id: str
        timestamp: datetime.datetime
        pos_x: float
        pos_y: float
        pos_z: float
        vel_x: float
        vel_y: float
        vel_z: float
        yaw: float
        pitch: float
        roll: float
        altitude: float
        battery: int
        barrier: int = 0

    class LEDMode(enum.IntEnum):
        OFF = 0
        CONSTANT = 1
        BLINK = 2
        BREATHE = 3
        RAINBOW = 4

    class LEDConfig(BaseModel):
        model_config = ConfigDict(frozen=True)
        r: int = Field(default=0, ge=0, le=255)
        g: int = Field(default=0, ge=0, le=255)
        b: int = Field(default=0, ge=0, le=255)
        mode: LEDMode = LEDMode.CONSTANT

    @pydantic.dataclasses.dataclass
    class FlightState:
        x: float
        y: float
        z: float
        yaw: float
        timestamp: float = dataclasses.field(default_factory=time.monotonic)

    @dataclasses.dataclass
    class PlainState:  # no validation at all: what the plain record is to be measured against too
        x: float
        y: float
        z: float
        yaw: float
        timestamp: float = dataclasses.field(default_factory=time.monotonic)

    class Tagged(Vector3):
        tag: str = ""

    class Item(BaseModel):
        name: str
        count: int = 0

    class Basket(BaseModel):
        items: list[Item] = []

    class Crate(BaseModel):
        label: str = ""
        item: Item = Item(name="d", count=1)

    class Tree(BaseModel):
        value: int = 0
        label: str = ""
        children: list["Tree"] = []

    return types.SimpleNamespace(Vector3=Vector3, FlightData=FlightData, TelemetryRecord=TelemetryRecord,
                                 FlightState=FlightState, LEDConfig=LEDConfig, PlainState=PlainState,
                                 Tagged=Tagged, Basket=Basket, Crate=Crate, Tree=Tree,
                                 errors=(pydantic.ValidationError,), version=pydantic.VERSION)


def tarvik_classes():
    from tarvik._model import ValidationError
    from tarvik.control.models import FlightState
    from tarvik.core.models import FlightData, LEDConfig, Vector3
    from tarvik.core.models import SDKModel
    from tarvik.logging.models import TelemetryRecord

    class Tagged(Vector3):
        tag: str = ""

    class Item(SDKModel):
        name: str
        count: int = 0

    class Basket(SDKModel):
        items: list[Item] = []

    class Crate(SDKModel):
        label: str = ""
        item: Item = Item(name="d", count=1)

    class Tree(SDKModel):
        value: int = 0
        label: str = ""
        children: list["Tree"] = []

    return types.SimpleNamespace(Vector3=Vector3, FlightData=FlightData, TelemetryRecord=TelemetryRecord,
                                 FlightState=FlightState, LEDConfig=LEDConfig, PlainState=FlightState,
                                 Tagged=Tagged, Basket=Basket, Crate=Crate, Tree=Tree, errors=(ValidationError,))


NOW = datetime.datetime(2026, 1, 2, 3, 4, 5)
TELEMETRY = dict(session_id="s-1", timestamp=NOW, pos_x=1.5, pos_y=2.5, pos_z=100.0, vel_x=0.5, vel_y=-0.5,
                 vel_z=0.0, yaw=90.0, pitch=1.0, roll=-1.0, altitude=99.5, battery=80)
FLIGHT = dict(position=dict(x=1.0, y=2.0, z=3.0), velocity=dict(x=0.5, y=0.0, z=-0.5),
              acceleration=dict(x=0.0, y=0.0, z=9.8), orientation=dict(yaw=90.0, pitch=1.0, roll=-1.0),
              altitude_tof=100.0, battery_percent=80)


ITEMS = [{"name": "a", "count": 1}, {"name": "b"}, {"name": "c", "count": 3}]
BAD_ITEMS = [{"name": "a", "count": 1}, {"name": "b", "count": "many"}, {"name": "c", "count": 3}]


def tree_data(depth, fan=3):
    """A tree of `depth` levels below the root, `fan` children each (40 nodes for depth 3)."""
    node = {"value": depth, "label": f"n{depth}", "children": []}
    if depth:
        node["children"] = [tree_data(depth - 1, fan) for _ in range(fan)]
    return node


TREE = tree_data(3)


def runtime_keys(row):
    """The same dict with keys made at run time (as json.loads or a database row makes them):
    equal to the names, never the interned names themselves."""
    out = {"".join(list(k)): v for k, v in row.items()}
    assert all(sys.intern(k) is not k for k in out)
    return out


def wide_rows(calls, repeat):
    """Keyword construction with run-time keys beside model_validate of the same dict, for
    models of 10 to 400 int fields: (fields, keyword us, model_validate us) rows."""
    from tarvik.core.models import SDKModel

    rows = []
    for n in (10, 50, 100, 400):
        cls = type(f"Wide{n}", (SDKModel,), {"__annotations__": {f"field_{i}": int for i in range(n)}})
        row = runtime_keys({f"field_{i}": i for i in range(n)})
        if cls(**row).model_dump() != row:
            raise SystemExit(f"Wide{n}: keyword construction lost values")
        k = max(1, calls * 10 // n)
        us_kw = us_mv = float("inf")
        for _ in range(repeat):
            us_kw = min(us_kw, per_call_us(lambda: cls(**row), k, 1))
            us_mv = min(us_mv, per_call_us(lambda: cls.model_validate(row), k, 1))
        rows.append((n, us_kw, us_mv))
    return rows


def cases(ns):
    """(class, case, callable) rows for one library; the callables build the same values."""
    V, F, T, S, L = ns.Vector3, ns.FlightData, ns.TelemetryRecord, ns.FlightState, ns.LEDConfig
    P = ns.PlainState
    errors = ns.errors
    v1 = V(x=1.0, y=2.0, z=3.0)
    v2 = V(x=0.5, y=0.0, z=-0.5)
    v3 = V(x=0.0, y=0.0, z=9.8)
    orientation = type(F.model_validate(FLIGHT).orientation)(yaw=90.0, pitch=1.0, roll=-1.0)
    row = types.SimpleNamespace(id=7, **TELEMETRY)
    tree = ns.Tree.model_validate(TREE)
    telemetry_row = runtime_keys(TELEMETRY)

    def failing(fn, expected):
        def run():
            try:
                fn()
            except expected:
                return
            raise AssertionError("no error")
        return run

    return [
        ("Vector3", "keyword", lambda: V(x=1.0, y=2.0, z=3.0)),
        ("Vector3", "keyword, int values", lambda: V(x=1, y=2, z=3)),
        ("Vector3", "model_validate(dict)", lambda: V.model_validate({"x": 1.0, "y": 2.0, "z": 3.0})),
        ("Vector3", "failed validation", failing(lambda: V(x="a", y=2.0, z=3.0), errors)),
        ("Vector3", "failed, three bad fields", failing(lambda: V(x="a", y=None, z=[]), errors)),
        ("Vector3", "keyword, numpy float32", lambda: V(x=F32[0], y=F32[1], z=F32[2])),
        ("LEDConfig", "keyword", lambda: L(r=255, g=128, b=0, mode=1)),
        ("LEDConfig", "failed (mode=99)", failing(lambda: L(mode=99), errors)),
        ("FlightData", "keyword, nested models", lambda: F(position=v1, velocity=v2, acceleration=v3,
                                                             orientation=orientation, altitude_tof=100.0,
                                                             battery_percent=80, timestamp=NOW)),
        ("FlightData", "model_validate(nested dicts)", lambda: F.model_validate(FLIGHT)),
        ("FlightData", "failed validation", failing(lambda: F(position=v1, velocity=v2, acceleration=v3,
                                                                orientation=orientation, altitude_tof=100.0,
                                                                battery_percent=150), errors)),
        ("TelemetryRecord", "keyword", lambda: T(
            id=7, session_id="s-1", timestamp=NOW, pos_x=1.5, pos_y=2.5, pos_z=100.0, vel_x=0.5, vel_y=-0.5,
            vel_z=0.0, yaw=90.0, pitch=1.0, roll=-1.0, altitude=99.5, battery=80)),
        ("TelemetryRecord", "keyword, run-time keys", lambda: T(**telemetry_row)),
        ("TelemetryRecord", "model_validate(dict)", lambda: T.model_validate(TELEMETRY)),
        ("TelemetryRecord", "model_validate(attributes)", lambda: T.model_validate(row)),
        ("TelemetryRecord", "failed validation", failing(lambda: T(
            id=7, session_id="s-1", timestamp=NOW, pos_x="far", pos_y=2.5, pos_z=100.0, vel_x=0.5, vel_y=-0.5,
            vel_z=0.0, yaw=90.0, pitch=1.0, roll=-1.0, altitude=99.5, battery=80), errors)),
        ("Vector3", "hash", lambda: hash(v1)),
        ("Tagged", "keyword (Python subclass)", lambda: ns.Tagged(x=1.0, y=2.0, z=3.0, tag="t")),
        ("Tagged", "failed validation", failing(lambda: ns.Tagged(x="a", y=2.0, z=3.0, tag="t"), errors)),
        ("Basket", "list[Item] of dicts", lambda: ns.Basket(items=ITEMS)),
        ("Crate", "model default copied", lambda: ns.Crate(label="c")),
        ("Basket", "failed list[Item]", failing(lambda: ns.Basket(items=BAD_ITEMS), errors)),
        ("Tree", "model_dump (recursive tree)", lambda: tree.model_dump()),
        ("FlightState", "positional", lambda: S(1.0, 2.0, 3.0, 90.0, 5.0)),
        ("FlightState", "keyword", lambda: S(x=1.0, y=2.0, z=3.0, yaw=90.0, timestamp=5.0)),
        ("FlightState", "keyword, default factory", lambda: S(x=1.0, y=2.0, z=3.0, yaw=90.0)),
        ("FlightState", "failed (missing argument)", failing(lambda: S(1.0, 2.0), (TypeError,) + errors)),
        # beside a plain dataclass, which validates nothing either
        ("FlightState", "positional (vs dataclass)", lambda: P(1.0, 2.0, 3.0, 90.0, 5.0)),
        ("FlightState", "keyword (vs dataclass)", lambda: P(x=1.0, y=2.0, z=3.0, yaw=90.0, timestamp=5.0)),
    ]


def check_same(ours, theirs):
    """Both libraries give the same field values for every successful case."""
    def fields(obj):
        if isinstance(obj, dict):
            return obj
        if hasattr(obj, "model_dump"):
            return obj.model_dump()
        return {f: getattr(obj, f) for f in ("x", "y", "z", "yaw", "timestamp")}

    for (cls, case, a), (_, _, b) in zip(ours, theirs):
        if "failed" in case or case == "hash":  # hash values are each library's own
            continue
        fa, fb = fields(a()), fields(b())
        if "factory" in case or (cls == "FlightData" and "dicts" in case):  # the clock's own time
            fa.pop("timestamp")
            fb.pop("timestamp")
        if fa != fb:
            raise SystemExit(f"{cls} {case}: tarvik gives {fa}, pydantic {fb}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=50000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args(argv)

    theirs_ns = pydantic_twins()
    ours = cases(tarvik_classes())
    theirs = cases(theirs_ns)
    check_same(ours, theirs)

    print(f"Models and records beside pydantic {theirs_ns.version}, {args.calls} calls, best of {args.repeat}\n")
    print(f"{'class':<16} {'case':<30} {'tarvik us':>10} {'pydantic us':>12} {'faster':>8}")
    short = []
    for (cls, case, a), (_, _, b) in zip(ours, theirs):
        # Interleaved, so that a busy moment of the machine falls on both.
        us_a = us_b = float("inf")
        for _ in range(args.repeat):
            us_a = min(us_a, per_call_us(a, args.calls, 1))
            us_b = min(us_b, per_call_us(b, args.calls, 1))
        ratio = us_b / us_a
        aim = AIM_FAILED if "failed" in case or "dataclass" in case or case == "hash" or "model_dump" in case else AIM
        mark = "" if ratio >= aim else "  below aim"
        if mark:
            short.append(f"{cls} {case}")
        print(f"{cls:<16} {case:<30} {us_a:10.3f} {us_b:12.3f} {ratio:7.2f}x{mark}")
    print(f"\n{'fields':>6} {'Model(**row) us':>16} {'model_validate us':>18} {'ratio':>7}   run-time keys")
    per_field = []
    for n, us_kw, us_mv in wide_rows(args.calls, args.repeat):
        ratio = us_kw / us_mv
        per_field.append(us_kw / n)
        mark = "" if ratio <= RUNTIME_KEYS_AIM else "  below aim"
        if mark:
            short.append(f"Wide{n} keyword, run-time keys")
        print(f"{n:>6} {us_kw:16.3f} {us_mv:18.3f} {ratio:6.2f}x{mark}")
    if per_field[-1] > LINEAR_SLACK * per_field[1]:
        short.append("keyword construction linear in the field count")
        print(f"  per field: {per_field[1]:.3f} us at 50 fields, {per_field[-1]:.3f} us at 400  below aim")
    print(f"\naim: at least {AIM:.0f}x faster than pydantic; the failed path, hash, model_dump and the plain record "
          "beside a plain dataclass, at least as fast")
    print(f"run-time keys: Model(**row) at most {RUNTIME_KEYS_AIM:.0f}x model_validate(row), its time per field "
          f"at 400 fields at most {LINEAR_SLACK:.1f}x that at 50")
    print("models take keywords only, as pydantic's BaseModel; the plain record also takes positions")
    if short:
        print("below aim: " + ", ".join(short))
    return 0


if __name__ == "__main__":
    sys.exit(main())
