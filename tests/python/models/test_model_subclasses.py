"""Fields declared by Python subclasses of the models: validated, defaulted, listed, dumped,
compared; an annotation the layer cannot take is refused when the class is made; names that are
not defined yet are looked up at the class's first use; a subclass's model_config is honoured."""
from __future__ import annotations

import copy
import datetime
import inspect
import pathlib
import pickle
import re
import typing
from typing import Any, ClassVar, Dict, List, Optional, Union

import pytest

from tarvik._model import ValidationError
from tarvik.core.models import AIResult, FlightData, LEDConfig, SDKModel, Vector3
from tarvik.core.types import LEDMode


class Tagged(Vector3):
    tag: str = ""


class Noted(AIResult):
    note: str = ""


class Kinds(SDKModel):
    flag: bool = False
    count: int = 0
    ratio: float = 0.5
    name: str = "n"
    blob: bytes = b""
    maybe: Optional[int] = None
    either: int | None = 3
    point: Vector3 | None = None
    tagged: Optional[Tagged] = None
    items: list[float] = []
    table: dict[str, Vector3] = {}
    nested: List[Dict[str, int]] = []
    anything: Any = None
    path: pathlib.Path = pathlib.Path("p")
    when: Optional[datetime.datetime] = None
    mode: LEDMode = LEDMode.CONSTANT
    limit: ClassVar[int] = 5  # a class variable, not a field


V = dict(x=1, y=2, z=3)


def test_the_subclass_field_is_kept_and_validated():
    t = Tagged(**V, tag="home")
    assert t.tag == "home" and t.model_dump() == {"x": 1.0, "y": 2.0, "z": 3.0, "tag": "home"}
    assert repr(t) == "Tagged(x=1.0, y=2.0, z=3.0, tag='home')"
    assert Tagged(**V).tag == "" and Tagged(**V).model_fields_set == {"x", "y", "z"}
    with pytest.raises(ValidationError) as info:
        Tagged(**V, tag=12345)
    assert info.value.loc == ("tag",) and info.value.model == "Tagged"
    # equality, hashing and freezing take the new field in
    assert Tagged(**V, tag="a") != Tagged(**V, tag="b") and Tagged(**V, tag="a") == Tagged(**V, tag="a")
    assert hash(Tagged(**V, tag="a")) == hash(Tagged(**V, tag="a"))
    with pytest.raises(ValidationError, match="frozen"):
        t.tag = "x"
    assert Tagged.model_validate({**V, "tag": "m"}).tag == "m"
    for clone in (copy.copy(t), copy.deepcopy(t), pickle.loads(pickle.dumps(t)), t.model_copy()):
        assert clone == t and type(clone) is Tagged


def test_a_mutable_subclass_field_can_be_assigned():
    n = Noted(success=True)
    assert n.note == ""
    n.note = "x"
    assert n.note == "x" and "note" in n.model_fields_set and n.model_dump()["note"] == "x"
    with pytest.raises(ValidationError, match="no such field"):
        n.nothing = 1


@pytest.mark.parametrize("cls,names", [
    (Tagged, ["x", "y", "z", "tag"]),
    (Noted, list(AIResult.model_fields) + ["note"]),
    (Kinds, ["flag", "count", "ratio", "name", "blob", "maybe", "either", "point", "tagged", "items", "table",
             "nested", "anything", "path", "when", "mode"]),
])
def test_fields_and_signature_list_the_new_fields(cls, names):
    assert list(cls.model_fields) == names
    params = inspect.signature(cls).parameters
    assert list(params) == names
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in params.values())
    # the base's own table is unchanged
    assert "tag" not in Vector3.model_fields and "note" not in AIResult.model_fields


def test_defaults_and_annotations():
    assert Tagged.model_fields["tag"].default == "" and not Tagged.model_fields["tag"].is_required()
    assert Tagged.model_fields["tag"].annotation is str
    assert inspect.signature(Kinds).parameters["count"].default == 0
    k = Kinds()
    assert k.model_dump()["mode"] is LEDMode.CONSTANT and k.model_fields_set == set()
    # a mutable default is each instance's own
    k.items.append(1.0)
    k.table["a"] = Vector3(**V)
    assert Kinds().items == [] and Kinds().table == {}


@pytest.mark.parametrize("field,value,stored", [
    ("flag", 1, True), ("count", 2.0, 2), ("ratio", 1, 1.0), ("blob", bytearray(b"ab"), b"ab"),
    ("maybe", None, None), ("either", None, None), ("point", V, Vector3(**V)),
    ("tagged", {**V, "tag": "t"}, Tagged(**V, tag="t")), ("items", [1, 2.5], [1.0, 2.5]),
    ("table", {"a": V}, {"a": Vector3(**V)}), ("nested", [{"a": 1}], [{"a": 1}]),
    ("anything", object, object), ("path", "q", pathlib.Path("q")), ("mode", 1, LEDMode(1)),
])
def test_values_follow_the_layers_rules(field, value, stored):
    got = getattr(Kinds(**{field: value}), field)
    assert got == stored and type(got) is type(stored)


@pytest.mark.parametrize("field,value,loc", [
    ("flag", "yes", ("flag",)), ("count", 1.5, ("count",)), ("ratio", "1", ("ratio",)),
    ("name", 5, ("name",)), ("blob", "text", ("blob",)), ("maybe", 1.5, ("maybe",)),
    ("point", {"x": 1}, ("point", "y")), ("tagged", {**V, "tag": 1}, ("tagged", "tag")),
    ("items", [1, "a"], ("items", "1")), ("items", (1.0,), ("items",)), ("table", {"a": {"x": "a", "y": 0, "z": 0}},
                                                                        ("table", "a", "x")),
    ("table", {1: V}, ("table",)), ("nested", [{"a": "b"}], ("nested", "0", "a")),
    ("path", 5, ("path",)), ("when", "today", ("when",)), ("mode", 99, ("mode",)),
])
def test_bad_values_are_refused(field, value, loc):
    with pytest.raises(ValidationError) as info:
        Kinds(**{field: value})
    assert info.value.loc == loc


def test_every_failed_field_and_element_is_named():
    with pytest.raises(ValidationError) as info:
        Kinds(count="a", items=[1, "b", None])
    assert info.value.fields == ("count", "items.1", "items.2")


def test_required_and_redeclared_fields():
    class Needs(SDKModel):
        a: int
        b: Optional[str]  # optional, yet required as it has no default

    with pytest.raises(ValidationError) as info:
        Needs()
    assert info.value.fields == ("a", "b")
    assert Needs(a=1, b=None).b is None

    class Whole(Vector3):
        x: int = 7  # redeclared: keeps its place, takes the new rule and default

    assert list(Whole.model_fields) == ["x", "y", "z"]
    assert Whole(y=1, z=2).x == 7 and type(Whole(x=3, y=1, z=2).x) is int
    with pytest.raises(ValidationError):
        Whole(x=1.5, y=1, z=2)

    class Deeper(Tagged):
        level: int = 1

    d = Deeper(**V, tag="t", level=2)
    assert list(Deeper.model_fields) == ["x", "y", "z", "tag", "level"] and (d.tag, d.level) == ("t", 2)

    class Plain(Tagged):
        def method(self):
            return self.tag

    assert Plain(**V, tag="q").method() == "q" and list(Plain.model_fields) == list(Tagged.model_fields)


def test_nested_subclass_fields_in_a_base_model():
    f = FlightData.model_validate({
        "position": Tagged(**V, tag="p"), "velocity": V, "acceleration": V,
        "orientation": {"yaw": 0, "pitch": 0, "roll": 0}, "altitude_tof": 1, "battery_percent": 5})
    assert f.position.tag == "p" and f.model_dump()["position"]["tag"] == "p"


@pytest.mark.parametrize("annotation", ["set[int]", "tuple[int, int]", "int | str", "Union[int, str, None]",
                                        "dict[int, str]", "complex", "list[object]"])
def test_an_annotation_the_layer_cannot_take_is_refused_at_definition(annotation):
    with pytest.raises(TypeError, match="field_x"):
        exec(f"class Bad(SDKModel):\n    field_x: {annotation}", globals(), {})


def test_a_private_name_is_refused():
    with pytest.raises(TypeError, match="_cache"):
        class Bad(SDKModel):
            _cache: dict = {}


def test_an_overriding_init_gives_the_signature():
    class Point(Vector3):
        def __init__(self, x: float, y: float = 0.0) -> None:
            super().__init__(x=x, y=y, z=0.0)

    assert str(inspect.signature(Point)) == "(x: 'float', y: 'float' = 0.0)"
    assert Point(1) == Point(x=1.0, y=0.0)
    from tarvik.control.models import FlightState

    class Pose(FlightState):  # a plain record's subclass alike
        def __init__(self, a, b=1):
            super().__init__(a, b, 0, 0)

    assert str(inspect.signature(Pose)) == "(a, b=1)"
    assert str(inspect.signature(FlightState)) == "(x: float, y: float, z: float, yaw: float, timestamp: float = <factory>)"
    # without one, the fields
    assert str(inspect.signature(Tagged)) == "(*, x: float, y: float, z: float, tag: str = '')"


def test_the_layers_own_led_config_keeps_its_fast_road():
    class Mine(LEDConfig):
        label: str = "l"

    assert Mine(r=1).label == "l" and LEDConfig(r=1).model_dump() == {"r": 1, "g": 0, "b": 0, "mode": LEDMode.CONSTANT}


def test_fields_of_two_model_bases_are_refused():
    with pytest.raises(TypeError, match=r"joined \(Noted\.success\)"):
        class Both(Tagged, Noted):
            pass

    class Mixed(Tagged, SDKModel):  # a base without fields of its own joins
        extra: int = 0

    assert list(Mixed.model_fields) == ["x", "y", "z", "tag", "extra"]


# ---- defaults that could be changed through one instance ----

class WithModelDefault(AIResult):
    res: AIResult = AIResult(success=True)
    point: Vector3 = Vector3(x=1, y=2, z=3)  # frozen: hashable, shared as pydantic shares it
    grid: list[list[int]] = [[0]]
    tags: Any = {"a"}
    box: Any = bytearray(b"x")


def test_a_default_that_can_change_is_copied_for_each_instance():
    a, b = WithModelDefault(success=True), WithModelDefault(success=False)
    a.res.qr_id = 42
    a.grid[0].append(1)
    a.tags.add("b")
    a.box[0:1] = b"y"
    assert b.res.qr_id is None and b.grid == [[0]] and b.tags == {"a"} and b.box == b"x"
    default = WithModelDefault.model_fields["res"].default
    assert default.qr_id is None and a.res is not default and a.res == AIResult(success=True, qr_id=42)
    assert a.point is b.point  # a frozen default is never changed: no copy


class Listing(AIResult):
    items: list = []


def test_a_model_default_is_copied_by_the_layers_own_deep_copy():
    reduced = []

    class Inner(AIResult):
        items: list = []

        def __reduce_ex__(self, protocol):  # the generic road of copy.deepcopy
            reduced.append(protocol)
            return super().__reduce_ex__(protocol)

    shared = [0]
    default = Inner(success=True, items=[shared, shared, Vector3(x=1, y=2, z=3), Listing(success=False, items=[[1]])])
    loop = Inner(success=False)
    loop.items = [loop, {"k": [loop]}]

    class Outer(AIResult):
        inner: Inner = default
        looped: Inner = loop

    a, b = Outer(success=True), Outer(success=True)
    assert a.inner == default and a.inner is not default and a.inner is not b.inner and type(a.inner) is Inner
    assert a.inner.model_fields_set == default.model_fields_set
    first, second, point, listing = a.inner.items
    assert first is second and first is not shared  # shared inside the default stays shared in its copy
    assert point == default.items[2] and listing == default.items[3] and listing is not default.items[3]
    first.append(1)
    listing.items[0].append(2)
    assert shared == [0] and b.inner.items[0] == [0] and default.items[3].items == [[1]]
    assert a.looped is not loop and a.looped.items[0] is a.looped and a.looped.items[1]["k"][0] is a.looped
    # model_copy(deep=True) and copy.deepcopy make the same copies
    for c in (default.model_copy(deep=True), copy.deepcopy(default)):
        assert c == default and type(c) is Inner and c.items[0] is c.items[1] and c.items[0] is not shared
        assert c.items[3] is not default.items[3]
    assert reduced == []

    copied = []

    class Own(AIResult):
        def __deepcopy__(self, memo):  # a class's own deep copy is honoured
            copied.append(self)
            return self.model_copy()

    mine = Own(success=True)

    class WithOwn(AIResult):
        own: Own = mine
        many: list = [mine]

    c = WithOwn(success=True)
    assert copied == [mine, mine] and c.own is not mine and c.many[0] is not mine  # each default on its own


# ---- model_config of a subclass ----

def test_a_subclass_can_be_frozen():
    class Frozen(AIResult):
        model_config = {"frozen": True}

    f = Frozen(success=True, qr_id=3)
    with pytest.raises(ValidationError, match="frozen"):
        f.success = False
    with pytest.raises(ValidationError, match="frozen"):
        del f.qr_id
    assert hash(f) == hash(Frozen(success=True, qr_id=3)) and f.success is True
    assert Frozen.model_config["frozen"] is True and "ignored_types" in Frozen.model_config  # the base's kept
    assert AIResult.model_config.get("frozen") is not True  # the base untouched

    class FrozenWithField(Noted):
        model_config = {"frozen": True}
        extra: int = 0

    assert hash(FrozenWithField(success=True)) == hash(FrozenWithField(success=True))

    class Thawed(Vector3):  # a frozen base made mutable
        model_config = {"frozen": False}

    t = Thawed(**V)
    t.x = 5.0
    assert t.x == 5.0
    with pytest.raises(TypeError, match="unhashable"):
        hash(t)


def test_a_subclass_can_read_attributes():
    class FromObject(AIResult):
        model_config = {"from_attributes": True}

    class Source:
        success = True
        qr_id = 4

    assert FromObject.model_validate(Source()).qr_id == 4
    with pytest.raises(ValidationError):
        AIResult.model_validate(Source())


@pytest.mark.parametrize("config, text", [
    ({"extra": "forbid"}, "'extra' is not supported"),
    ({"validate_assignment": True}, "'validate_assignment' is not supported"),
    ("frozen", "must be a dict"),
    ({"frozen": "no"}, "'frozen' must be True or False, got str 'no'"),
    ({"from_attributes": 1}, "'from_attributes' must be True or False"),
    ({"ignored_types": [int]}, "'ignored_types' must be a tuple of types, got list"),
    ({"ignored_types": (int, "str")}, "'ignored_types' must be a tuple of types"),
])
def test_a_setting_the_layer_does_not_have_is_refused_at_definition(config, text):
    with pytest.raises(TypeError, match=text):
        class Unknown(AIResult):
            model_config = config


# ---- a base field given a value without an annotation ----

def test_a_base_field_given_a_value_without_annotation_is_refused():
    with pytest.raises(TypeError, match=r"V\.z: .*without an annotation.*z: <type> = 0\.0"):
        class V(Vector3):
            z = 0.0

    class Annotated(Vector3):  # with the annotation it is a default
        z: float = 0.0

        def magnitude(self):  # a method of the same name as nothing: fine
            return 0.0

    assert Annotated(x=1, y=2).z == 0.0


class Marker:
    """A member kind a model_config lists in its ignored_types."""


class MarkedBase(AIResult):
    model_config = {"ignored_types": (Marker,)}


def test_a_subclass_s_own_ignored_types_are_no_fields_over_a_base_field():
    class Own(AIResult):
        model_config = {"ignored_types": (Marker,)}
        angle = Marker()

    class Inherited(MarkedBase):  # the base's setting holds for its subclasses
        angle = Marker()

    for cls in (Own, Inherited):
        m = cls(success=True, angle=1.5)
        assert m.angle == 1.5 and list(cls.model_fields) == list(AIResult.model_fields)
    with pytest.raises(TypeError, match="without an annotation"):
        class Other(MarkedBase):
            model_config = {"ignored_types": (int,)}  # its own setting replaces the base's
            angle = Marker()


@pytest.mark.parametrize("annotation", ["ClassVar[float]", "ClassVar", "typing.ClassVar[float]", "ClassVar[NotDefined]"])
def test_a_base_field_made_a_class_variable_is_refused(annotation):
    with pytest.raises(TypeError, match=r"V\.z: .*class variable"):
        type("V", (Vector3,), {"__annotations__": {"z": annotation}, "z": 0.0, "__module__": __name__})
    with pytest.raises(TypeError, match=r"V\.z: .*class variable"):
        class V(Vector3):
            z: ClassVar[float] = 0.0

    class Unit(Vector3):  # a class variable of a new name is no field
        unit: ClassVar[str] = "m"

    assert Unit(x=1, y=2, z=3).unit == "m" and "unit" not in Unit.model_fields


# ---- names defined later ----

class Node(AIResult):
    children: list[Node] = []
    parent: Node | None = None


class Early(AIResult):
    later: Later | None = None


class Later(AIResult):
    back: Early | None = None


def test_a_model_can_hold_its_own_class():
    n = Node(success=True, children=[{"success": False}, Node(success=True)])
    assert [type(c) for c in n.children] == [Node, Node] and n.children[0].success is False
    with pytest.raises(ValidationError) as e:
        Node(success=True, children=[{"success": "no"}])
    assert e.value.loc == ("children", "0", "success")
    assert Node.model_fields["children"].annotation == list[Node]
    assert pickle.loads(pickle.dumps(n)) == n
    assert n.model_dump()["children"][0]["success"] is False


def test_a_class_defined_later_in_the_module():
    e = Early(success=True, later={"success": False, "back": {"success": True}})
    assert type(e.later) is Later and type(e.later.back) is Early
    assert Later.model_validate({"success": True, "back": e}).back is e


def test_names_defined_later_in_a_function():
    def make():
        class Tree(AIResult):
            kids: list[Tree] = []
            leaf: Leaf | None = None

        class Leaf(AIResult):
            weight: int = 0

        return Tree, Leaf

    Tree, Leaf = make()
    t = Tree(success=True, kids=[Tree(success=False)], leaf={"success": True, "weight": 2})
    assert type(t.leaf) is Leaf and t.leaf.weight == 2 and type(t.kids[0]) is Tree


def test_a_name_never_defined_says_how_at_first_use():
    class Bad(SDKModel):
        field_x: NotDefinedAnywhere | None = None  # noqa: F821

    for use in (lambda: Bad(), lambda: Bad.model_validate({})):
        with pytest.raises(TypeError, match=r"Bad\.field_x: annotation .*NotDefinedAnywhere.*define the class it names"):
            use()


# ---- a subclass's own call ----

def test_a_subclass_built_by_its_own_call_keeps_every_road():
    class Base(AIResult):
        note: str = ""

    class Deeper(Base):
        level: int = 1

    assert type(Deeper(success=True)) is Deeper and Deeper(success=True).level == 1
    assert Base(success=True).model_fields_set == {"success"}

    calls = []

    def init(self, **kw):
        calls.append(kw)
        AIResult.__init__(self, **kw)

    Base.__init__ = init  # given later: the subclass and its own subclass go through it
    Base(success=True)
    Deeper(success=False, level=2)
    assert calls == [{"success": True}, {"success": False, "level": 2}]
    del Base.__init__
    assert Deeper(success=True).level == 1 and len(calls) == 2

    class Made(AIResult):
        def __new__(cls, **kw):
            calls.append("new")
            return super().__new__(cls)

    assert Made(success=True).success is True and calls[-1] == "new"


def test_a_new_given_later_is_honoured_by_every_road():
    class Sub(AIResult):
        note: str = ""

    class Holder(AIResult):
        one: Optional[Sub] = None
        many: list[Sub] = []
        table: dict[str, Sub] = {}

    made = []

    def new(cls, **kw):
        made.append(cls)
        return object.__new__(cls)

    one = Sub(success=True)  # its own call, before the __new__

    class WithDefault(AIResult):
        d: Sub = one

    Sub.__new__ = staticmethod(new)
    roads = [
        lambda: Sub(success=True),
        lambda: Sub.model_validate({"success": True}),
        lambda: Holder(success=True, one={"success": True}).one,
        lambda: Holder(success=True, many=[{"success": True}]).many[0],
        lambda: Holder(success=True, table={"k": {"success": True}}).table["k"],
        lambda: Holder.model_validate({"success": True, "one": {"success": True}}).one,
        lambda: one.model_copy(deep=True),
        lambda: copy.deepcopy(one),
        lambda: WithDefault(success=True).d,
    ]
    for i, road in enumerate(roads):
        del made[:]
        got = road()
        assert type(got) is Sub and got.success is True and made and set(made) == {Sub}, i
    del Sub.__new__
    del made[:]
    for road in roads:
        assert type(road()) is Sub
    assert made == []


def classes_gone_rounds():
    import gc

    for round_ in range(200):
        cls = type(f"Gone{round_}", (AIResult,), {"__annotations__": {f"f{round_}": int}, f"f{round_}": round_})
        assert getattr(cls(success=True), f"f{round_}") == round_
        del cls
        gc.collect()


def test_classes_that_went_away_leave_no_table_behind():
    from child_python import in_fresh_interpreter

    in_fresh_interpreter(classes_gone_rounds)


@pytest.mark.parametrize("items, loc", [
    ([{"name": "a"}, {"name": 5}], ("items", "1", "name")),
    ([{"name": "a"}, "b"], ("items", "1")),
    ([{"name": "a", "inner": [{"name": 1}]}], ("items", "0", "inner", "0", "name")),
])
def test_a_failed_element_of_a_model_list_is_named(items, loc):
    class Item(SDKModel):
        name: str
        inner: list[Item] = []

    class Basket(SDKModel):
        items: list[Item] = []
        by_name: dict[str, Item] = {}

    with pytest.raises(ValidationError) as e:
        Basket(items=items)
    assert e.value.loc == loc
    with pytest.raises(ValidationError) as e:
        Basket(by_name={"k": {"name": 2}, "j": {"name": "ok"}})
    assert e.value.loc == ("by_name", "k", "name") and len(e.value.issues) == 1
    with pytest.raises(ValidationError, match="keys must be text"):
        Basket(by_name={1: {"name": "a"}})
    good = Basket(items=[{"name": "a"}, Item(name="b")], by_name={"k": {"name": "c"}})
    assert [i.name for i in good.items] == ["a", "b"] and type(good.by_name["k"]) is Item


def test_a_subclass_of_a_class_that_waits_waits_too():
    class Waiting(AIResult):
        other: Elsewhere | None = None  # noqa: F821

    class Sub(Waiting):  # Elsewhere is still undefined here
        extra: int = 1

    class Elsewhere(AIResult):
        pass

    s = Sub(success=True, other={"success": False})
    assert type(s.other) is Elsewhere and s.extra == 1 and list(Sub.model_fields)[-2:] == ["other", "extra"]


def test_a_frozen_subclass_hashes_as_its_base():
    class Tag(Vector3):
        tag: str = ""

    assert hash(Tag(**V, tag="a")) == hash(Tag(**V, tag="a")) != hash(Tag(**V, tag="b"))
    assert hash(Tag(**V)) != hash(Vector3(**V))  # the class is part of it

    class OwnHash(Vector3):
        def __hash__(self):
            return 7

    assert hash(OwnHash(**V)) == 7


@pytest.mark.parametrize("annotation", ['list["LaterZ"]', 'Optional["LaterZ"]', 'dict[str, "LaterZ"]',
                                        'List["LaterZ"]', 'Union["LaterZ", None]'])
def test_a_quoted_name_inside_a_generic_defined_later(annotation):
    def make():
        # The annotation as evaluated at definition: the quoted name is still text inside it.
        holder = type("Holder", (AIResult,), {"__annotations__": {"later": eval(annotation)}, "later": None})

        class LaterZ(AIResult):
            pass

        return holder, LaterZ

    Holder, LaterZ = make()
    value = {"success": True}
    given = [value] if annotation.lower().startswith("list") else {"k": value} if "dict" in annotation else value
    h = Holder(success=True, later=given)
    got = h.later[0] if isinstance(h.later, list) else h.later["k"] if isinstance(h.later, dict) else h.later
    assert type(got) is LaterZ and got.success is True


def test_a_quoted_name_inside_a_generic_never_defined_says_how():
    class Never(AIResult):
        items: list["NeverDefinedZ"] = []  # noqa: F821

    with pytest.raises(TypeError, match=r"Never\.items: annotation 'NeverDefinedZ' cannot be resolved"):
        Never(success=True)


class Hooked(AIResult):
    def __init_subclass__(cls, **kw):
        super().__init_subclass__(**kw)


def test_a_name_defined_later_behind_a_python_init_subclass():
    def make():
        class A(Hooked):
            later: LaterH | None = None

        made = type("Made", (Hooked,), {"__annotations__": {"later": "LaterH | None"}, "later": None})

        class LaterH(AIResult):
            pass

        return A, made, LaterH

    A, Made, LaterH = make()
    assert type(A(success=True, later={"success": True}).later) is LaterH
    assert type(Made(success=True, later={"success": True}).later) is LaterH


def test_frozen_subclasses_go_away():
    import gc
    import weakref

    refs = []
    for i in range(50):
        cls = type(f"F{i}", (AIResult,), {"model_config": {"frozen": True}})
        assert hash(cls(success=True)) == hash(cls(success=True))
        assert cls.__hash__.__qualname__ == f"F{i}.__hash__"
        refs.append(weakref.ref(cls))
        del cls
    gc.collect()
    assert sum(r() is not None for r in refs) == 0


# ---- threads racing the first use of a class that waits ----

def test_two_threads_resolving_a_class_at_once_share_one_table():
    import threading
    import time

    a_in, b_in = threading.Event(), threading.Event()

    def slow(x):
        # The first resolution waits inside until the second has started its own.
        if not a_in.is_set():
            a_in.set()
            assert b_in.wait(10)
        else:
            b_in.set()
        return x

    class Box:
        __hash__ = None

        def __deepcopy__(self, memo):
            time.sleep(0.2)  # the table is in use meanwhile
            return Box()

    def make(slow=slow):  # a name of the function that makes the class
        class W(AIResult):
            other: slow(LaterR) | None = None  # noqa: F821
            box: Any = Box()

        class LaterR(AIResult):
            pass

        return W, LaterR

    W, LaterR = make()
    out = {}

    def use(k):
        try:
            out[k] = W(success=True, other={"success": True})
        except BaseException as e:  # reported below
            out[k] = e

    a = threading.Thread(target=use, args=("a",))
    b = threading.Thread(target=use, args=("b",))
    a.start()
    assert a_in.wait(10)
    b.start()
    a.join(10)
    b.join(10)
    assert set(out) == {"a", "b"}
    for w in out.values():
        assert type(w) is W and type(w.other) is LaterR and type(w.box) is Box, w
    assert W.__dict__["__model_schema__"] is not None and "__model_scope__" not in W.__dict__
    assert W(success=True).model_dump()["other"] is None


def test_threads_first_using_a_waiting_class_at_once():
    import threading

    for round_ in range(20):
        def make():
            class Racing(AIResult):
                later: LaterT | None = None
                items: list[LaterT] = []
                box: Any = [1]

            class LaterT(AIResult):
                pass

            return Racing, LaterT

        Racing, LaterT = make()
        barrier = threading.Barrier(6)
        out = []

        def use(i):
            barrier.wait(10)
            try:
                if i % 2:
                    out.append(Racing.model_validate({"success": True, "later": {"success": True}, "items": [{"success": False}]}))
                else:
                    out.append(Racing(success=True, later={"success": True}, items=[{"success": False}]))
            except BaseException as e:  # reported below
                out.append(e)

        threads = [threading.Thread(target=use, args=(i,)) for i in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
        assert len(out) == 6
        for r in out:
            assert type(r) is Racing and type(r.later) is LaterT and type(r.items[0]) is LaterT, (round_, r)


def test_the_signature_after_first_use_names_the_classes_themselves():
    def make():
        class SigN(AIResult):
            child: Optional["SigN"] = None
            kids: list["SigL"] = []  # noqa: F821
            table: "dict[str, SigL] | None" = None  # noqa: F821

        class SigL(AIResult):
            pass

        return SigN, SigL

    N, L = make()
    N(success=True)
    params = inspect.signature(N).parameters
    assert params["child"].annotation == Optional[N] and params["kids"].annotation == list[L]
    assert N.model_fields["table"].annotation == (dict[str, L] | None)
    assert "ForwardRef" not in str(inspect.signature(N))


def test_a_waiting_class_lists_its_own_fields_before_first_use():
    def make():
        class Early(AIResult):
            other: Later | None = None  # noqa: F821
            n: int = 1

        class EarlySub(Early):
            extra: str = ""

        class Later(AIResult):
            pass

        return Early, EarlySub

    early, sub = make()
    assert list(sub.model_fields)[-3:] == ["other", "n", "extra"]  # a subclass first
    assert list(early.model_fields)[-2:] == ["other", "n"]
    assert list(inspect.signature(sub).parameters)[-3:] == ["other", "n", "extra"]
    assert sub(success=True, other={"success": True}, extra="e").extra == "e"

    class Never(AIResult):
        x: Undefined | None = None  # noqa: F821

    assert list(Never.model_fields)[-1] == "x"  # the fields known so far
    with pytest.raises(TypeError, match="cannot be resolved"):
        Never(success=True)


def test_introspecting_a_class_that_waits_on_an_undefined_name_never_raises():
    class W(SDKModel):
        a: int = 0
        nxt: Optional[WaitedFor] = None  # noqa: F821

    class WSub(W):
        b: str = "b"
        c: ClassVar[int] = 1

    for cls, names in ((W, ["a", "nxt"]), (WSub, ["a", "nxt", "b"])):
        assert hasattr(cls, "model_fields") and getattr(cls, "model_fields", None) is not None
        assert list(cls.model_fields) == names
        assert dict(inspect.getmembers(cls))["model_fields"].keys() == cls.model_fields.keys()
        assert list(inspect.signature(cls).parameters) == names
        assert cls.model_fields["nxt"].annotation == "Optional[WaitedFor]"  # as written
        assert cls.model_fields["a"].default == 0 and not cls.model_fields["a"].is_required()
        with pytest.raises(TypeError, match=r"W\.nxt: annotation 'Optional\[WaitedFor\]' cannot be resolved"):
            cls()
    # The fields so far are never kept: once the name exists, the full fields.
    globals()["WaitedFor"] = W
    try:
        assert WSub.model_fields["nxt"].annotation == Optional[W]
        assert WSub(nxt={"a": 3}).nxt.a == 3 and list(W.model_fields) == ["a", "nxt"]
    finally:
        del globals()["WaitedFor"]


# ---- Any takes every value, None included ----

class Message(SDKModel):
    payload: Any = None
    table: dict[str, Any] = {}
    items: list[Any] = []


@pytest.mark.parametrize("given, field, stored", [
    ({"payload": None}, "payload", None),
    ({"payload": 0}, "payload", 0),
    ({"table": {"a": None, "b": 1}}, "table", {"a": None, "b": 1}),
    ({"items": [None, 1, None]}, "items", [None, 1, None]),
])
def test_an_any_field_takes_none(given, field, stored):
    for made in (Message(**given), Message.model_validate(given)):
        assert getattr(made, field) == stored
        again = Message.model_validate(made.model_dump())
        assert again == made and again.model_dump() == made.model_dump()


def test_the_dump_of_an_any_default_validates_again():
    assert Message.model_validate(Message().model_dump()) == Message()
    assert Kinds.model_validate(Kinds().model_dump()).anything is None


# ---- another library's field objects as defaults are refused when the class is made ----

def _pydantic_field():
    pydantic = pytest.importorskip("pydantic")
    return pydantic.Field(default=3)


def _pydantic_private():
    pydantic = pytest.importorskip("pydantic")
    return pydantic.PrivateAttr(default=3)


def _pydantic_field_of_a_class():
    pydantic = pytest.importorskip("pydantic")
    return type("Other", (pydantic.BaseModel,), {"__annotations__": {"n": int}, "n": 3}).model_fields["n"]


def _attrs_field():
    return pytest.importorskip("attrs").field(default=3)


def _attr_ib():
    return pytest.importorskip("attr").ib(default=3)


def _field_of_another_class():
    return type("Other", (SDKModel,), {"__annotations__": {"n": int}, "n": 3}).model_fields["n"]


@pytest.mark.parametrize("make_default, shown", [
    (_pydantic_field, "pydantic.Field(...)"),
    (_pydantic_private, "pydantic.PrivateAttr(...)"),
    (_pydantic_field_of_a_class, "pydantic.Field(...)"),
    (lambda: __import__("dataclasses").field(default=3), "dataclasses.field(...)"),
    (lambda: __import__("dataclasses").field(default_factory=list), "dataclasses.field(...)"),
    (_attrs_field, "attrs.field(...) or attr.ib(...)"),
    (_attr_ib, "attrs.field(...) or attr.ib(...)"),
    (lambda: pytest.importorskip("attrs").Factory(list), "attrs.Factory(...)"),
    (_field_of_another_class, "another class's field (model_fields[...])"),
    (lambda: Vector3.model_fields["x"], "another class's field (model_fields[...])"),
])
def test_a_field_object_as_a_default_is_refused(make_default, shown):
    default = make_default()
    with pytest.raises(TypeError, match=r"WithField\.n: a default written as " + re.escape(shown)):
        type("WithField", (SDKModel,), {"__annotations__": {"n": int}, "n": default})


@pytest.mark.parametrize("name, make, shown", [
    ("_p", _pydantic_private, r"WithField\._p: pydantic\.PrivateAttr\(\.\.\.\) is not supported: a model has no "
                              r"private attributes"),
    ("n", _pydantic_private, r"WithField\.n: pydantic\.PrivateAttr\(\.\.\.\) without an annotation"),
    ("n", _pydantic_field, r"WithField\.n: pydantic\.Field\(\.\.\.\) without an annotation is not supported; "
                           r"annotate the field"),
    ("_f", lambda: __import__("dataclasses").field(default=3), r"WithField\._f: dataclasses\.field"),
    ("_a", _attrs_field, r"WithField\._a: attrs\.field"),
])
def test_a_field_object_without_an_annotation_is_refused(name, make, shown):
    default = make()
    with pytest.raises(TypeError, match=shown):
        type("WithField", (SDKModel,), {"__annotations__": {"x": int}, "x": 0, name: default})


def test_plain_class_constants_beside_fields_stay_class_attributes():
    class Constants(SDKModel):
        x: int = 0
        _limit = 7
        scale = 2.5

    c = Constants(x=1)
    assert (c._limit, c.scale, list(Constants.model_fields)) == (7, 2.5, ["x"])


def test_a_class_of_the_same_name_elsewhere_is_an_ordinary_default():
    FieldInfo = type("FieldInfo", (), {"__module__": "mine"})
    Field = type("Field", (), {"__module__": "also.mine"})
    for cls in (FieldInfo, Field):
        default = cls()
        made = type("Plain", (SDKModel,), {"__annotations__": {"v": Any}, "v": default})
        assert made().v is default


# ---- the table belongs to its class ----

def test_deleting_a_class_s_table_does_not_unmake_it():
    class Kept(SDKModel):
        n: int = 1
        s: str = "a"

    for cls in (Kept, Vector3, LEDConfig):
        fields = list(cls.model_fields)
        del cls.__model_schema__
        assert list(cls.model_fields) == fields
        assert cls.__model_schema__ is not None
    assert Kept(n=2).n == 2 and Kept().s == "a"
    assert Vector3(x=1, y=2, z=3).z == 3
    with pytest.raises(ValidationError):
        Vector3(x=1, y=2)
    Kept.__model_schema__ = None
    assert Kept.model_validate({"n": 5}).n == 5


def test_a_class_whose_table_was_taken_still_goes_away():
    import gc
    import weakref

    refs = []
    for i in range(50):
        cls = type(f"Taken{i}", (SDKModel,), {"__annotations__": {"v": Any}, "v": None})
        del cls.__model_schema__
        assert cls(v=i).v == i and cls.__model_schema__ is not None
        refs.append(weakref.ref(cls))
        del cls
    gc.collect()
    assert sum(r() is not None for r in refs) == 0


def test_a_thread_taking_the_table_while_another_constructs():
    import sys
    import threading
    import time

    class Raced(SDKModel):
        n: int = 0

    stop = threading.Event()

    def take():
        while not stop.is_set():
            try:
                del Raced.__model_schema__
            except AttributeError:
                pass

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    t = threading.Thread(target=take)
    t.start()
    wrong = 0
    try:
        end = time.monotonic() + 0.5
        i = 0
        while time.monotonic() < end:
            i += 1
            wrong += Raced(n=i).n != i
            wrong += Raced.model_validate({"n": i}).n != i
    finally:
        stop.set()
        t.join()
        sys.setswitchinterval(old)
    assert wrong == 0 and list(Raced.model_fields) == ["n"]


DELETES_ITS_TABLE = """
import gc
from typing import Any
from tarvik.core.models import SDKModel

class Box:
    __hash__ = None

    def __deepcopy__(self, memo):
        del Boxed.__model_schema__
        gc.collect()
        junk = [bytearray(64) for _ in range(1000)]
        return Box()

class Boxed(SDKModel):
    box: Any = Box()
    n: int = 4

for _ in range(20):
    made = Boxed(n=5)
    assert made.n == 5 and isinstance(made.box, Box)
print(list(Boxed.model_fields))
"""


def test_a_default_s_deepcopy_that_deletes_the_table_during_construction():
    # In a child: taking the table from under a construction freed it (a crash).
    import subprocess
    import sys

    r = subprocess.run([sys.executable, "-c", DELETES_ITS_TABLE], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    assert r.stdout.splitlines() == ["['box', 'n']"]


def test_frozen_subclasses_leave_no_hash_function_behind():
    import gc

    def hash_functions():
        gc.collect()
        return sum(1 for o in gc.get_objects() if type(o).__name__ == "builtin_function_or_method"
                   and getattr(o, "__name__", "") == "__hash__")

    def make(n):
        for i in range(n):
            cls = type(f"H{i}", (AIResult,), {"model_config": {"frozen": True}})
            assert hash(cls(success=True)) == hash(cls(success=True))
            assert cls.__hash__.__qualname__ == f"H{i}.__hash__"

    make(10)
    before = hash_functions()
    make(300)
    assert hash_functions() - before < 10
