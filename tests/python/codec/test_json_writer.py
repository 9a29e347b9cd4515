"""The journals' JSON writer against the host's json.dumps: the writer of Python objects and the
core writer of C++ values, in the compact and the default layout."""
import collections
import enum
import json
import math
import random
import struct

import pytest

from tarvik import _testing

COMPACT = (",", ":")


class Colour(enum.IntEnum):
    RED = 3


class Word(str, enum.Enum):
    UP = "up"


class Ratio(float):
    pass


CASES = [
    None, True, False, 0, -1, 2**63 - 1, -(2**63), 2**64, -(2**100), 1.0, -0.0, 0.1, 100.0, 1e15, 1e16, 1.5e16,
    1e-5, 0.0001, 1e100, 5e-324, 1.7976931348623157e308, float("nan"), float("inf"), float("-inf"),
    "", "plain / text", 'q"b\\', "\b\f\n\r\t", "\x00\x01\x1f\x7f\x80", "caf\u00e9", "\u20ac", "\U0001f600", "\uffff",
    "\ud800", "a\udcffb", [], {}, [1, [2, [3, []]]], (1, (2, 3)), {"a": {"b": [1.5, None]}},
    {1: "i", 2.5: "f", True: "t", None: "n", float("nan"): "nan", float("inf"): "inf", 2**70: "big"},
    {"k\u00e9y": "v"}, Colour.RED, {Colour.RED: Colour.RED}, Word.UP, Ratio(2.5), [Ratio(1e20)],
    collections.OrderedDict([("z", 1), ("a", 2)]),
]


@pytest.mark.parametrize("value", CASES, ids=[f"case{i}" for i in range(len(CASES))])
@pytest.mark.parametrize("compact", [True, False])
def test_python_objects_match_json_dumps(value, compact):
    expected = json.dumps(value, separators=COMPACT) if compact else json.dumps(value)
    assert _testing.json_dumps(value, compact) == expected


@pytest.mark.parametrize("value", [v for v in CASES if not isinstance(v, (tuple, enum.Enum, Ratio)) and
                                   not (isinstance(v, str) and any(0xD800 <= ord(c) <= 0xDFFF for c in v)) and
                                   not (isinstance(v, dict) and any(isinstance(k, float) and math.isnan(k) for k in v))],
                         ids=lambda v: type(v).__name__)
def test_core_values_match_json_dumps(value):
    # C++ values hold no tuples, enumerations or lone surrogates; a NaN key never finds itself again.
    assert _testing.json_dumps_value(value, True) == json.dumps(value, separators=COMPACT)
    assert _testing.json_dumps_value(value, False) == json.dumps(value)


def test_float_texts_are_the_hosts_over_a_wide_random_table():
    rng = random.Random(2025)
    values = [struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(20000)]
    values += [rng.uniform(-1e6, 1e6) for _ in range(5000)]
    values += [rng.randint(-10**6, 10**6) / 100.0 for _ in range(5000)]
    values += [struct.unpack("<f", struct.pack("<f", rng.uniform(-1000, 1000)))[0] for _ in range(5000)]
    values += [float(f"1e{e}") for e in range(-330, 310)] + [2.0**e for e in range(-1074, 1024, 7)]
    assert _testing.json_dumps(values) == json.dumps(values, separators=COMPACT)
    assert _testing.json_dumps_value(values) == json.dumps(values, separators=COMPACT)


def test_text_over_random_code_points():
    rng = random.Random(7)
    texts = ["".join(chr(rng.choice([rng.randrange(0, 0x80), rng.randrange(0x80, 0x800), rng.randrange(0x800, 0x10000),
                                     rng.randrange(0x10000, 0x110000)])) for _ in range(40)) for _ in range(300)]
    assert _testing.json_dumps(texts) == json.dumps(texts, separators=COMPACT)
    clean = [t for t in texts if not any(0xD800 <= ord(c) <= 0xDFFF for c in t)]
    assert _testing.json_dumps_value(clean) == json.dumps(clean, separators=COMPACT)


@pytest.mark.parametrize("value, error, text", [
    ({1, 2}, TypeError, "Object of type set is not JSON serializable"),
    ([b"x"], TypeError, "Object of type bytes is not JSON serializable"),
    ({(1, 2): 1}, TypeError, "keys must be str, int, float, bool or None, not tuple"),
])
def test_refusals_carry_the_hosts_texts(value, error, text):
    with pytest.raises(error) as ours:
        _testing.json_dumps(value)
    with pytest.raises(error) as host:
        json.dumps(value)
    assert str(ours.value) == str(host.value) == text


def test_cycles_and_deep_nesting_are_refused_without_a_crash():
    loop = [1]
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference detected"):
        _testing.json_dumps(loop)
    d = {}
    d["self"] = d
    with pytest.raises(ValueError, match="Circular reference detected"):
        _testing.json_dumps({"outer": d})
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(ValueError, match="nesting deeper than"):
        _testing.json_dumps(deep)
    # The same object twice side by side is no cycle.
    shared = [1]
    assert _testing.json_dumps([shared, shared]) == "[[1],[1]]"


def test_lenient_mode_writes_what_it_cannot_represent_as_text():
    loop = [1]
    loop.append(loop)
    text, problem = _testing.json_dumps({"a": {1, 2}, (1, 2): "k", "l": loop}, lenient=True)
    assert json.loads(text) == {"a": "{1, 2}", "(1, 2)": "k", "l": [1, "<circular reference>"]}
    assert problem == "Object of type set is not JSON serializable"
    assert _testing.json_dumps([1], lenient=True) == ("[1]", "")
