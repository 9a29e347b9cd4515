"""The record facility on small example tables: plain records (positional and keyword
construction, fresh defaults, no validation, equality in field order, hashing only when
frozen, __post_init__) and validated records (attribute construction, every failed field
named, fresh dict defaults, class members that never become fields)."""

import copy
import datetime
import pickle
import time
import types

import pytest

from tarvik._model import ValidationError
from tarvik._record_examples import (
    Blob, ExampleCommand, ExampleLogBase, ExampleSession, Pair, Pose, Stamped,
)

NOW = datetime.datetime(2024, 5, 1, 12, 0, 0)


# ---- plain records ----

def test_positional_and_keyword_construction():
    a = Pose(1.0, 2.0)
    b = Pose(x=1.0, y=2.0, stamp=a.stamp)
    c = Pose(1.0, y=2.0, stamp=a.stamp)
    assert a == b == c
    assert (a.x, a.y, a.z, a.tags, a.extra, a.color) == (1.0, 2.0, 0.0, [], {}, (0, 255, 0))
    assert Pose.__match_args__ == ("x", "y", "z", "tags", "extra", "color", "stamp")
    assert list(Pose.__record_fields__) == list(Pose.__match_args__)
    assert Pose.__bases__ == (object,)


@pytest.mark.parametrize("call,message", [
    (lambda: Pose(1.0), "missing 1 required positional argument: 'y'"),
    (lambda: Pose(), "missing 2 required positional arguments: 'x' and 'y'"),
    (lambda: Pose(1, 2, 3, [], {}, (), 0.0, 9), "takes 8 positional arguments but 9 were given"),
    (lambda: Pose(1, 2, x=3), "got multiple values for argument 'x'"),
    (lambda: Pose(1, 2, norm=3), "got an unexpected keyword argument 'norm'"),
])
def test_argument_errors_are_type_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


class SubPose(Pose):
    pass


@pytest.mark.parametrize("cls", [Pose, SubPose], ids=["call", "subclass-init"])
@pytest.mark.parametrize("args,kwargs,message", [
    ((1.0,), {}, "missing 1 required positional argument: 'y'"),
    ((1, 2, 3, [], {}, (), 0.0, 9), {}, "takes 8 positional arguments but 9 were given"),
    ((1, 2), {"x": 3}, "got multiple values for argument 'x'"),
    ((1, 2), {"".join("norm"): 3}, "got an unexpected keyword argument 'norm'"),
])
def test_both_roads_bind_alike(cls, args, kwargs, message):
    with pytest.raises(TypeError, match=rf"^{cls.__qualname__}\.__init__\(\) {message}$"):
        cls(*args, **kwargs)
    p = cls(1.0, **{"".join("y"): 2.0}, stamp=5.0)  # a keyword name made at run time
    assert type(p) is cls and (p.x, p.y, p.stamp) == (1.0, 2.0, 5.0) and p == cls(1.0, 2.0, stamp=5.0)


def test_a_replaced_init_is_honoured(monkeypatch):
    monkeypatch.setattr(Pose, "__init__", lambda self, *a, **kw: setattr(self, "x", "mine"))
    assert Pose(1, 2).x == "mine"
    monkeypatch.undo()
    assert Pose(1, 2).x == 1


def test_no_validation_and_mutable():
    p = Pose("a", None, z=[1])
    assert (p.x, p.y, p.z) == ("a", None, [1])
    p.x = object()
    p.anything = 5  # plain instances take other attributes too
    assert p.anything == 5
    with pytest.raises(AttributeError):
        p.norm = 3  # a property without a setter


def test_fresh_defaults_per_record():
    a, b = Pose(0, 0), Pose(0, 0)
    a.tags.append(1)
    a.extra["k"] = 1
    assert b.tags == [] and b.extra == {}
    assert a.tags is not b.tags and a.extra is not b.extra
    before = time.monotonic()
    p = Pose(0, 0)
    assert before <= p.stamp <= time.monotonic()


def test_class_supplied_defaults():
    s1, s2 = Stamped("v"), Stamped("w")
    assert s2.serial == s1.serial + 1  # a factory called per record
    assert s1.limit == 42.0            # a value computed when the class was made
    assert Stamped("v", serial=7).serial == 7
    assert s1.pose is None
    fields = Stamped.__record_fields__
    assert fields["limit"].default == 42.0 and not fields["limit"].is_required()
    assert fields["serial"].default_factory is not None
    assert fields["pose"].annotation == (Pose | None)
    assert fields["value"].is_required()


def test_equality_over_fields_in_order_and_no_hash():
    a = Pose(1, 2, stamp=0.0)
    assert a == Pose(1, 2, stamp=0.0)
    assert a != Pose(1, 2, stamp=1.0)
    assert a != Pose(2, 1, stamp=0.0)
    assert (a == (1, 2)) is False
    assert Pose.__eq__(a, "x") is NotImplemented
    with pytest.raises(TypeError):
        hash(a)
    assert Pose.__hash__ is None


def test_frozen_records_hash_by_value_and_refuse_assignment():
    p = Pair(1, "b")
    assert p == Pair(a=1, b="b") and hash(p) == hash(Pair(1, "b"))
    assert len({Pair(1), Pair(1), Pair(2)}) == 2
    with pytest.raises(AttributeError, match="cannot assign to field 'a'"):
        p.a = 2
    with pytest.raises(AttributeError):
        del p.b
    assert copy.copy(p) == p and pickle.loads(pickle.dumps(p)) == p


def test_identity_compared_records():
    data = [1]
    a, b = Blob(data), Blob(data)
    assert a != b and a == a
    assert hash(a) != hash(b) or a is b  # object identity hash
    assert len({a, b}) == 2


def test_members_and_post_init():
    assert Pose(3, 4).norm == 5.0
    o = Pose.origin()
    assert type(o) is Pose and (o.x, o.y) == (0.0, 0.0)
    assert Pose.half(3) == 1.5
    assert Pose(0, 0, tags=["t"]).color == (1, 2, 3)        # __post_init__ ran
    assert Pose(0, 0, tags=["t"], color=(9, 9, 9)).color == (9, 9, 9)
    assert "norm" not in Pose.__record_fields__ and "origin" not in Pose.__record_fields__


def test_repr_copy_pickle():
    p = Pose(1, 2, stamp=0.5)
    assert repr(p) == "Pose(x=1, y=2, z=0.0, tags=[], extra={}, color=(0, 255, 0), stamp=0.5)"
    p.extra["self"] = p
    assert "extra={'self': ...}" in repr(p)  # recursion is cut
    q = Pose(1, 2, tags=[1], stamp=0.5)
    c = copy.deepcopy(q)
    assert c == q and c.tags is not q.tags
    assert pickle.loads(pickle.dumps(q)) == q


def test_subclass_in_python_keeps_fields_and_equality():
    class Tagged(Pose):
        def label(self):
            return f"{self.x},{self.y}"

    t = Tagged(1, 2, stamp=0.0)
    assert t.label() == "1,2" and repr(t).startswith("test_subclass_in_python_keeps_fields_and_equality.<locals>.Tagged(")
    assert t != Pose(1, 2, stamp=0.0)  # another class
    assert t == Tagged(1, 2, stamp=0.0)


# ---- validated records ----

def session(**over):
    return ExampleSession(**{"session_id": "s", "drone_id": 1, "start_time": NOW, **over})


def test_validated_defaults_and_unknown_names_dropped():
    s = session(bogus=1)
    assert (s.end_time, s.notes) == (None, None)
    assert not hasattr(s, "bogus")
    c1 = ExampleCommand(command="go", result=0, duration_ms=1)
    c2 = ExampleCommand(command="go", result=0, duration_ms=1)
    c1.params["k"] = 1
    assert c2.params == {} and c1.params is not c2.params
    assert c1.duration_ms == 1.0 and type(c1.duration_ms) is float
    assert c1.id is None


def test_every_failed_field_is_named():
    with pytest.raises(ValidationError) as info:
        ExampleCommand(command=5, params=[1], duration_ms="x")
    err = info.value
    assert err.fields == ("command", "params", "result", "duration_ms")
    assert err.field == "command" and err.loc == ("command",)
    assert [e["loc"] for e in err.errors()] == [("command",), ("params",), ("result",), ("duration_ms",)]
    assert str(err).startswith("ExampleCommand.command: expected a text")
    for name in err.fields:
        assert f"ExampleCommand.{name}:" in str(err)
    assert "field required" in dict(err.issues)[("result",)]


@pytest.mark.parametrize("name,value", [
    ("params", {1: "a"}),
    ("params", "text"),
    ("params", None),
    ("result", None),
    ("id", "7"),
    ("command", None),
])
def test_refused_values(name, value):
    with pytest.raises(ValidationError) as info:
        ExampleCommand(**{"command": "c", "result": 0, "duration_ms": 0.0, name: value})
    assert info.value.fields == (name,)


def test_assignment_is_not_validated():
    s = session()
    s.drone_id = "not checked"
    assert s.drone_id == "not checked"
    with pytest.raises(TypeError):
        hash(s)


class Row:
    def __init__(self, **values):
        self.__dict__.update(values)


def test_construction_from_attributes():
    s = ExampleSession.model_validate(Row(session_id="a", drone_id=2, start_time=NOW, other=1))
    assert (s.session_id, s.drone_id, s.end_time) == ("a", 2, None)
    assert s.model_fields_set == {"session_id", "drone_id", "start_time"}
    c = ExampleCommand.model_validate(types.SimpleNamespace(command="x", result=1, duration_ms=2, params={"a": 1}))
    assert c.params == {"a": 1}
    with pytest.raises(ValidationError) as info:  # a missing member counts as not given
        ExampleSession.model_validate(Row(session_id="a"))
    assert info.value.fields == ("drone_id", "start_time")
    assert ExampleSession.model_validate({"session_id": "a", "drone_id": 2, "start_time": NOW}).drone_id == 2


def test_attribute_errors_other_than_missing_pass_through():
    class Broken:
        session_id = "a"

        @property
        def drone_id(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        ExampleSession.model_validate(Broken())


def test_members_never_become_fields():
    assert list(ExampleCommand.model_fields) == ["id", "command", "params", "result", "duration_ms"]
    c = ExampleCommand.named("x")
    assert c.ok and c.command == "x"
    assert ExampleCommand(command="c", result=0, duration_ms=0, ok=False, named=1).ok
    ignored = ExampleLogBase.model_config["ignored_types"]
    assert ExampleCommand.model_config["from_attributes"] is True  # inherited from the base
    assert isinstance(ExampleCommand.__dict__["named"], ignored)
    assert isinstance(ExampleCommand.__dict__["ok"], ignored)
    assert ExampleCommand.model_fields["params"].default_factory is dict


def test_init_is_a_plain_method():
    assert Pose.__init__.__name__ == "__init__"
    with pytest.raises(TypeError):
        Pose.__init__(object.__new__(Pose), 1)
