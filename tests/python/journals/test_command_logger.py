"""The call journal (CommandLogger): construction, switches, exclusions, explicit records
(log_call) and the serialisers of arguments and values."""
import enum
import functools
import os
import pathlib

import pytest

from tarvik import _testing
from tarvik.core.exceptions import DroneConnectionError
from tarvik.core.models import Vector3
from tarvik.core.types import Direction
from tarvik.logging import CommandLogger

DEFAULT_EXCLUDED = {"get_position", "get_flight_data", "get_orientation", "get_battery", "get_obstacles", "get_state"}


@pytest.fixture
def records(journal_day, journal_lines):
    """The records of the default call journal's file of the fixed day."""
    return lambda: journal_lines(pathlib.Path("logs") / f"commands_{journal_day.iso_date}.jsonl")


def test_defaults_touch_nothing(journal_day):
    c = CommandLogger()
    assert (str(c.log_dir), c.prefix, c.log_args, c.log_result, c.log_exceptions) == ("logs", "commands", True, True, True)
    assert c.exclude_methods == DEFAULT_EXCLUDED and c._enabled is True
    assert c._current_date is None and c._file_handle is None
    assert not os.path.exists("logs")


def test_exclusion_sets():
    assert CommandLogger(exclude_methods=set()).exclude_methods == DEFAULT_EXCLUDED
    a, b = CommandLogger(), CommandLogger()
    a.exclude_methods.add("x")
    assert "x" not in b.exclude_methods
    mine = {"takeoff"}
    c = CommandLogger(exclude_methods=mine)
    assert c.exclude_methods is mine


def test_exclusions_and_the_switch(journal_day, records):
    mine = {"takeoff"}
    c = CommandLogger(exclude_methods=mine)
    c.log_call("takeoff")
    c.log_call("get_state")  # the default set no longer applies
    mine.add("land")  # the caller's own set: later changes count
    c.log_call("land")
    d = CommandLogger()
    d.log_call("get_state")
    d.disable()
    d.log_call("land")
    d.enable()
    d.log_call("land")
    assert [r["method"] for r in records()] == ["get_state", "land"]


def test_log_call_records(journal_day, records):
    c = CommandLogger()
    c.log_call("only")
    c.log_call("empty", args={}, result=None)
    c.log_call("both", args={"a": 1}, result=[1, (2,)], success=False, exception=DroneConnectionError("gone"),
               elapsed_sec=1.23456)
    c.log_call("tiny", elapsed_sec=0.00004)
    c.log_call("whole", elapsed_sec=5)
    c.log_call("zero", result=0, success=False)
    c.log_args = False
    c.log_call("quiet", args={"a": 1})
    r = records()
    assert r[0] == {"timestamp": "2025-03-07T09:30:12.504211", "method": "only", "success": True}
    assert list(r[1]) == ["timestamp", "method", "success"]
    assert list(r[2]) == ["timestamp", "method", "success", "args", "result", "exception", "elapsed_sec"]
    assert r[2]["exception"] == {"type": "DroneConnectionError", "message": "gone"}
    assert r[2]["elapsed_sec"] == 1.2346 and r[2]["result"] == [1, [2]] and r[2]["success"] is False
    assert r[3]["elapsed_sec"] == 0.0
    assert r[4]["elapsed_sec"] == 5 and isinstance(r[4]["elapsed_sec"], int)
    assert r[5]["result"] == 0
    assert "args" not in r[6]


def test_log_call_line_is_exact(journal_day):
    from tarvik.core.types import CommandResult
    CommandLogger().log_call("takeoff", {"height_cm": 120, "at": Vector3(x=1, y=2, z=0.5), "mood": Mood.HAPPY},
                             result=CommandResult.SUCCESS, elapsed_sec=0.5)
    assert (pathlib.Path("logs") / "commands_2025-03-07.jsonl").read_text() == (
        '{"timestamp":"2025-03-07T09:30:12.504211","method":"takeoff","success":true,'
        '"args":{"height_cm":120,"at":{"_type":"Vector3","x":1.0,"y":2.0,"z":0.5},'
        '"mood":{"_enum":"Mood","value":"HAPPY"}},"result":255,"elapsed_sec":0.5}\n')


def test_log_call_with_args_that_are_no_mapping():
    with pytest.raises(AttributeError):
        CommandLogger().log_call("m", args=[1, 2])


@pytest.mark.parametrize("prefix", ["a/b", "..", "x..y", "a\\b", "nul\0"])
def test_prefix_cannot_leave_the_directory(prefix):
    with pytest.raises(ValueError):
        CommandLogger(prefix=prefix)


def test_prefix_must_be_text():
    with pytest.raises(TypeError):
        CommandLogger(prefix=5)


def test_prefix_names_the_file(journal_day, capfd):
    c = CommandLogger(log_dir=pathlib.Path("calls"), prefix="facade")
    c.log_call("m")
    assert capfd.readouterr().out == "[CommandLogger] Logging to calls/facade_2025-03-07.jsonl\n"


# ---- serialisers --------------------------------------------------------------------------------

class Api:
    def method(self, a, b, c):
        return a

    def variadic(self, a, *rest):
        return a


def plain(self, x):
    return x


class Mood(enum.Enum):
    HAPPY = 1


class OnlyPrivate:
    def __init__(self):
        self._hidden = 1


class Dumped:
    __slots__ = ()

    def model_dump(self):
        return {"a": 1, "dsn": "postgres://u:p@h/db", "t": (1, 2)}


class Account:
    def __init__(self):
        self.user = "u"
        self.password = "p"
        self.Wifi_PSK = "k"
        self.token = 42


def callback():
    pass


class NoSignature:
    """A callable whose signature cannot be read."""

    @property
    def __signature__(self):
        raise ValueError("no signature")

    def __call__(self, *args, **kwargs):
        pass


callback.tag = "t"


@pytest.mark.parametrize("func, args, kwargs, expected", [
    (Api().method, (1, 2), {"c": 3}, {"a": 1, "b": 2, "c": 3}),
    (Api().variadic, (1, 2, 3), {}, {"a": 1, "rest": 2}),
    (plain, ("receiver", 5), {}, {"x": 5}),
    (Api().method, (1,), {}, {"a": 1}),
    (NoSignature(), (1, 2, 3), {"k": 4}, {"_args": [1, 2, 3], "_kwargs": {"k": 4}}),
    (functools.partial(plain, "receiver"), (7,), {}, {"x": 7}),
    (Api().method, ("u",), {"password": "p", "c": 1}, {"a": "u", "password": "***", "c": 1}),
])
def test_serialize_args(func, args, kwargs, expected):
    got = CommandLogger()._serialize_args(func, args, kwargs)
    assert got == expected and list(got) == list(expected)


@pytest.mark.parametrize("value, expected", [
    (None, None), (False, False), (0, 0), (2.5, 2.5), ("t", "t"),
    (b"ok\x00\x00", "ok"), (b"\xff\xfe", "<bytes:2>"),
    (Direction.FORWARD, Direction.FORWARD), (Mood.HAPPY, {"_enum": "Mood", "value": "HAPPY"}),
    (pathlib.PurePosixPath("a/b"), "a/b"), ((1, (2,)), [1, [2]]), ({1: "a", 2: b"b"}, {"1": "a", "2": "b"}),
    ({1: "first", "1": "second"}, {"1": "second"}),
    (Vector3(x=1, y=2, z=3), {"_type": "Vector3", "x": 1.0, "y": 2.0, "z": 3.0}),
    (OnlyPrivate(), {"_type": "OnlyPrivate"}), ({1, 2}, "{1, 2}"),
    (callback, {"_type": "function", "tag": "t"}),
    (Dumped(), {"_type": "Dumped", "a": 1, "dsn": "***", "t": [1, 2]}),
    (Account(), {"_type": "Account", "user": "u", "password": "***", "Wifi_PSK": "***", "token": 42}),
    ({"db_password": "p", "n": [{"secret": 1}]}, {"db_password": "***", "n": [{"secret": "***"}]}),
])
def test_serialize_value(value, expected):
    got = CommandLogger()._serialize_value(value)
    assert got == expected and type(got) is type(expected)
    if isinstance(expected, dict):
        assert list(got) == list(expected)


def test_integer_enumeration_members_are_kept_as_they_are():
    assert CommandLogger()._serialize_value(Direction.FORWARD) is Direction.FORWARD


def test_self_reference_and_deep_nesting_become_markers():
    loop = [1]
    loop.append(loop)
    assert CommandLogger()._serialize_value(loop) == [1, "<cycle>"]
    node = Account()
    node.me = node
    got = CommandLogger()._serialize_value(node)
    assert got["me"] == "<cycle>" and got["password"] == "***"
    shared = [1]
    assert CommandLogger()._serialize_value([shared, shared]) == [[1], [1]]  # seen twice, no cycle
    deep = []
    for _ in range(100000):
        deep = [deep]
    got = CommandLogger()._serialize_value(deep)
    depth = 0
    while isinstance(got, list):
        got, depth = got[0], depth + 1
    assert got == "<nested too deeply>" and 90 < depth < 100


def test_a_derived_class_replaces_the_value_serialiser(journal_day, records):
    class Mine(CommandLogger):
        def _serialize_value(self, value):
            if isinstance(value, int):
                return value * 10
            return super()._serialize_value(value)

    m = Mine()
    assert m._serialize_value([1, (2, "x")]) == [10, [20, "x"]]
    m.log_call("m", args={"a": 1}, result=2)
    assert records()[0]["args"] == {"a": 10} and records()[0]["result"] == 20


def test_values_that_cannot_be_serialised_become_markers(journal_day, records, capfd, bad_dump):
    class Unprintable:
        __slots__ = ()

        def __str__(self):
            raise RuntimeError("no text")

    c = CommandLogger()
    loop = [1]
    loop.append(loop)
    c.log_call("m", args={"loop": loop, "dump": bad_dump}, result=Unprintable())
    r = records()[0]
    assert r["args"] == {"loop": [1, "<cycle>"], "dump": {"_type": "BadDump", "_error": "RuntimeError: dump failed"}}
    assert r["result"] == {"_type": "Unprintable", "_error": "RuntimeError: no text"}
    err = capfd.readouterr().err.splitlines()
    assert err == ["[CommandLogger] Cannot serialise argument 'dump' of m: RuntimeError: dump failed",
                   "[CommandLogger] Cannot serialise the result of m: RuntimeError: no text"]


def test_model_dump_entries_are_walked_like_any_value(journal_day, records, capfd):
    import datetime

    class Stamped:
        __slots__ = ()

        def model_dump(self):
            return {"when": datetime.date(2025, 1, 2), "nested": {"password": "p", "t": (1,)}}

    CommandLogger().log_call("m", result=Stamped())
    assert records()[0]["result"] == {"_type": "Stamped", "when": "2025-01-02",
                                      "nested": {"password": "***", "t": [1]}}
    assert capfd.readouterr().err == ""


def test_write_record_reports_what_the_json_text_cannot_hold(journal_day, records, capfd):
    c = CommandLogger()
    c._write_record({"bad": {1, 2}})
    c._write_record({"ok": 1})
    assert capfd.readouterr().err == "[CommandLogger] Write error: Object of type set is not JSON serializable\n"
    assert records() == [{"ok": 1}]
