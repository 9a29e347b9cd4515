"""Edges of the model layer: a deep copy keeps each source it files in the memo alive (a source
freed meanwhile never lends its address, and its copy, to a new object); a class's own __hash__
(or a user's base's) is kept; the root's methods called unbound on anything but a model raise
TypeError and touch nothing (the crashes are caught in a child interpreter)."""
import copy
import gc
import subprocess
import sys
import textwrap
from typing import Any

import pytest

from child_python import in_fresh_interpreter
from tarvik._model import BaseModel
from tarvik.core.models import SDKModel, Vector3

V = {"x": 1.0, "y": 2.0, "z": 3.0}


# ---- deep copies: the memo's sources stay alive ----

class Holder(SDKModel):
    data: Any = None


class Leaf(SDKModel):
    n: int = 0


class Swap:
    """Copied inside a container `src`: frees the source at `free` and puts at `put` a new object
    of the same kind, the one of a batch made at the freed one's address when one lands there
    (without the memo keeping sources alive, 15 of 20 rounds do)."""

    def __init__(self, box, free, put, make):
        self.box, self.free, self.put, self.make = box, free, put, make

    def __deepcopy__(self, memo):
        src = self.box[0]
        address = id(src[self.free])
        src[self.free] = None
        gc.collect()
        made = [self.make() for _ in range(50)]
        at = [m for m in made if id(m) == address]
        src[self.put] = at[0] if at else made[-1]
        return Swap(self.box, self.free, self.put, self.make)


# (name, the freed and the new value's maker, how the copy is read back)
SOURCES = [
    ("list", lambda: [1, 2, 3], lambda: [7, 7, 7]),
    ("dict", lambda: {"a": 1}, lambda: {"b": 7}),
    ("model", lambda: Leaf(n=1), lambda: Leaf(n=7)),
]

ROADS = {
    "copy.deepcopy(model)": lambda h: copy.deepcopy(h).data,
    "model_copy(deep=True)": lambda h: h.model_copy(deep=True).data,
    "__deepcopy__()": lambda h: h.__deepcopy__().data,
    "copy.deepcopy([model])": lambda h: copy.deepcopy([h])[0].data,
}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("name,old,new", SOURCES, ids=[s[0] for s in SOURCES])
def test_a_source_freed_during_the_copy_never_gives_its_copy_to_another(road, name, old, new):
    in_fresh_interpreter(freed_source_rounds, road, name)


def freed_source_rounds(road, name):
    _, old, new = next(s for s in SOURCES if s[0] == name)
    wrong = 0
    for _ in range(30):
        box = [None]
        data = [old(), Swap(box, 0, 2, new), None]
        box[0] = data
        h = Holder(data=data)
        out = ROADS[road](h)
        wrong += out[2] != new()
    assert wrong == 0


@pytest.mark.parametrize("road", ROADS)
def test_many_sources_filed_before_the_one_freed(road):
    # More sources than the copy holds in place before it holds them elsewhere.
    wrong = 0
    for _ in range(10):
        box = [None]
        data = [[i] for i in range(30)] + [Swap(box, 20, 31, lambda: [99]), None]
        box[0] = data
        out = ROADS[road](Holder(data=data))
        wrong += out[31] != [99] or out[:20] != [[i] for i in range(20)]
    assert wrong == 0


class Tick:
    """Python code inside each copied list: a thread switch may happen there."""

    def __deepcopy__(self, memo):
        return self


def test_another_thread_replacing_the_sources_of_a_copy():
    import threading
    import time

    tick, n = Tick(), 8
    src = [[i, 0, tick] for i in range(n)]
    h = Holder(data=src)
    stop = threading.Event()

    def replace():
        c = 0
        while not stop.is_set():
            c += 1
            for i in range(n):
                src[i] = [i, c, tick]

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    t = threading.Thread(target=replace)
    t.start()
    wrong = copies = 0
    try:
        # Without the memo keeping sources alive about 1 copy in 100 held another index's list.
        end = time.monotonic() + 1
        while time.monotonic() < end:
            for out in (copy.deepcopy(h).data, h.model_copy(deep=True).data, h.__deepcopy__().data):
                copies += 1
                wrong += any(x[0] != i for i, x in enumerate(out))
    finally:
        stop.set()
        t.join()
        sys.setswitchinterval(interval)
    assert wrong == 0 and copies > 0


def test_a_default_whose_copy_frees_a_source_of_it():
    # The per-instance copy of a default: its memo is the layer's own.
    for _ in range(20):
        box = [None]
        default = [[1, 2, 3], Swap(box, 0, 2, lambda: [7, 7, 7]), None]
        box[0] = default
        cls = type("WithDefault", (SDKModel,), {"__annotations__": {"data": Any}, "data": default})
        assert cls().data[2] == [7, 7, 7]


class Note:
    """Keeps alive what copy.deepcopy files (it has no __deepcopy__ of its own)."""


def test_sources_are_kept_in_the_callers_memo_as_copy_keeps_them():
    inner, leaf = [1, 2], Leaf(n=3)
    h = Holder(data={"inner": inner, "leaf": leaf})
    # The memo's keep list: made by the layer; already made by copy (a Note copied first); a
    # caller's object with an append of its own.
    for first in (None, Note()):
        memo = {}
        copy.deepcopy([first, h], memo)
        kept = memo[id(memo)]
        assert any(x is inner for x in kept) and any(x is leaf for x in kept) and any(x is h for x in kept)

    class Appends:
        def __init__(self):
            self.seen = []

        def append(self, x):
            self.seen.append(x)

    memo = {}
    memo[id(memo)] = keep = Appends()
    out = h.__deepcopy__(memo)
    assert any(x is inner for x in keep.seen) and out.data["inner"] == [1, 2] and out.data["inner"] is not inner


def test_a_keep_list_without_append_is_an_error_not_a_crash():
    h = Holder(data=[1])
    memo = {}
    memo[id(memo)] = 5
    with pytest.raises(AttributeError):
        h.__deepcopy__(memo)


def test_objects_met_twice_are_still_copied_once():
    shared = [1, 2]
    loop = []
    loop.append(loop)
    leaf = Leaf(n=1)
    h = Holder(data={"a": shared, "b": shared, "loop": loop, "l1": leaf, "l2": leaf})
    for out in (copy.deepcopy(h), h.model_copy(deep=True), h.__deepcopy__()):
        d = out.data
        assert d["a"] is d["b"] and d["a"] == [1, 2] and d["a"] is not shared
        assert d["loop"][0] is d["loop"] and d["loop"] is not loop
        assert d["l1"] is d["l2"] and d["l1"] == leaf and d["l1"] is not leaf
    self_holding = Holder()
    self_holding.data = [self_holding]
    out = copy.deepcopy(self_holding)
    assert out.data[0] is out


def test_a_copy_s_sources_are_freed_with_its_memo():
    import weakref

    class Obj(SDKModel):
        n: int = 0

    src = Obj(n=1)
    ref = weakref.ref(src)
    h = Holder(data=[src])
    for copier in (copy.deepcopy, lambda m: m.model_copy(deep=True), lambda m: m.__deepcopy__()):
        copier(h)
    del h, src
    gc.collect()
    assert ref() is None


# ---- a user's own __hash__ ----

class FrozenBase(SDKModel):
    model_config = {"frozen": True}
    x: int = 1


def _own_42(base, frozen):
    def __hash__(self):
        return 42
    return type("OwnHash", (base,), {"model_config": {"frozen": frozen}, "__hash__": __hash__})


def _child_of_own(base, frozen):
    # A frozen subclass of a class whose hash is the user's.
    return type("Child", (_own_42(base, frozen),), {})


def _thawed_child_of_own():
    return type("Thawed", (_own_42(FrozenBase, True),), {"model_config": {"frozen": False}})


class HashMixin:
    def __hash__(self):
        return 42


def _eq_only(base, frozen):
    def __eq__(self, other):
        return SDKModel.__eq__(self, other)
    return type("EqOnly", (base,), {"model_config": {"frozen": frozen}, "__eq__": __eq__})


BY_FIELDS, UNHASHABLE = "fields", "unhashable"

# (case, make the class, what hash() gives: a number, by fields or unhashable)
HASHES = [
    ("frozen, own hash", lambda: _own_42(SDKModel, True), 42),
    ("frozen subclass of frozen, own hash", lambda: _own_42(FrozenBase, True), 42),
    ("thawed subclass of frozen, own hash", lambda: _own_42(FrozenBase, False), 42),
    ("thawed, own hash, frozen subclass", lambda: _child_of_own(SDKModel, False), 42),
    ("frozen, own hash, frozen subclass", lambda: _child_of_own(SDKModel, True), 42),
    ("frozen, own hash, thawed subclass", _thawed_child_of_own, 42),
    ("a mixin's hash before a frozen model", lambda: type("Mixed", (HashMixin, FrozenBase), {}), 42),
    ("frozen, own __hash__ = None", lambda: type("NoHash", (SDKModel,), {"model_config": {"frozen": True}, "__hash__": None}),
     UNHASHABLE),
    ("frozen, own __eq__ only", lambda: _eq_only(SDKModel, True), BY_FIELDS),
    ("frozen subclass of frozen, own __eq__ only", lambda: _eq_only(FrozenBase, True), BY_FIELDS),
    ("thawed, own __eq__ only", lambda: _eq_only(SDKModel, False), UNHASHABLE),
    ("frozen subclass of frozen", lambda: type("Sub", (FrozenBase,), {}), BY_FIELDS),
    ("thawed subclass of frozen", lambda: type("Thaw", (FrozenBase,), {"model_config": {"frozen": False}}), UNHASHABLE),
    ("frozen again under a thawed one", lambda: type("Again", (type("Thaw", (FrozenBase,), {"model_config": {"frozen": False}}),),
                                                     {"model_config": {"frozen": True}}), BY_FIELDS),
    ("thawed", lambda: type("Plain", (SDKModel,), {}), UNHASHABLE),
]


@pytest.mark.parametrize("make,expected", [h[1:] for h in HASHES], ids=[h[0] for h in HASHES])
def test_hash_of_a_python_model_class(make, expected):
    cls = make()
    a, b = cls(), cls()
    if expected == UNHASHABLE:
        with pytest.raises(TypeError, match="unhashable"):
            hash(a)
    elif expected == BY_FIELDS:
        assert hash(a) == hash(b) == cls.__hash__(a)
        if "x" in cls.model_fields:
            assert hash(cls(x=5)) != hash(a)
    else:
        assert hash(a) == expected == cls.__hash__(a)


def _remade(cls):
    # As a class decorator remakes a class: a new class from the old one's namespace.
    ns = {k: v for k, v in vars(cls).items() if k not in ("__dict__", "__weakref__")}
    return type(cls.__name__, cls.__bases__, ns)


@pytest.mark.parametrize("frozen", [True, False])
def test_a_remade_class_hashes_through_its_own_forwarder(frozen):
    class Made(SDKModel):
        model_config = {"frozen": frozen}
        x: int = 1

    Remade = _remade(Made)
    if not frozen:
        with pytest.raises(TypeError, match="unhashable"):
            hash(Remade())
        return
    # Not the old class's function: the layer's own for this class.
    assert Remade.__hash__ is not Made.__hash__ and Remade.__hash__.__qualname__.endswith("Made.__hash__")
    assert hash(Remade(x=1)) == hash(Remade(x=1)) != hash(Remade(x=2)) and hash(Remade()) != hash(Made())


def test_the_library_s_frozen_models_still_hash_by_fields():
    assert hash(Vector3(**V)) == hash(Vector3(**V)) != hash(Vector3(x=9.0, y=2.0, z=3.0))


# ---- the root's methods called on what is not a model ----

UNBOUND = textwrap.dedent("""
    import datetime, faulthandler, json
    faulthandler.enable()
    from tarvik._model import BaseModel
    from tarvik.core.models import SDKModel

    class F(SDKModel):
        model_config = {"frozen": True}
        x: int = 1

    def waiting():
        class W(SDKModel):
            later: "NotDefinedYetZ"
        return W

    pending = waiting().__dict__["model_fields"]

    class Slots:
        __slots__ = ("a",)
    class Plain:
        def hello(self):
            return "hi"
    class Meta(type):
        pass
    class WithMeta(metaclass=Meta):
        pass

    state = {"__dict__": {}, "__fields_set__": set()}
    objects = {"Slots()": Slots(), "Plain()": Plain(), "WithMeta()": WithMeta(), "datetime": datetime.datetime(2024, 1, 1),
               "[1]": [1], "{}": {"x": 1}, "5": 5, "None": None, "Plain": Plain, "int": int, "type": type,
               "SDKModel": SDKModel, "F": F, "BaseModel": BaseModel}
    methods = {
        "__init__": lambda o: BaseModel.__init__(o, x=1),
        "__setattr__": lambda o: BaseModel.__setattr__(o, "x", 1),
        "__delattr__": lambda o: BaseModel.__delattr__(o, "x"),
        "__eq__": lambda o: BaseModel.__eq__(o, F()),
        "__repr__": lambda o: BaseModel.__repr__(o),
        "__getstate__": lambda o: BaseModel.__getstate__(o),
        "__setstate__": lambda o: BaseModel.__setstate__(o, state),
        "__deepcopy__": lambda o: BaseModel.__deepcopy__(o),
        "model_copy": lambda o: BaseModel.model_copy(o),
        "model_dump": lambda o: BaseModel.model_dump(o),
        "model_fields_set": lambda o: BaseModel.model_fields_set.__get__(o),
        "F.__hash__": lambda o: F.__hash__(o),
        "__init_subclass__": lambda o: BaseModel.__dict__["__init_subclass__"].__func__(o),
        "model_validate": lambda o: BaseModel.__dict__["model_validate"].__get__(None, o)({}),
        "pending model_fields": lambda o: type(pending).__get__(pending, None, o),
    }
    snapshot = lambda: {k: sorted(vars(v)) if hasattr(v, "__dict__") else None for k, v in objects.items()}
    before = snapshot()
    for oname, o in objects.items():
        for mname, m in methods.items():
            try:
                m(o)
                outcome = "returned"
            except TypeError:
                outcome = "TypeError"
            except Exception as e:
                outcome = type(e).__name__
            print(json.dumps([oname, mname, outcome]), flush=True)
    after = snapshot()
    print(json.dumps(["changed", sorted(k for k in before if before[k] != after[k])]))
    print(json.dumps(["alive", Plain().hello(), int(3), F(x=2).x, hash(F()) == hash(F())]))
    """)


def test_root_methods_on_objects_that_are_not_models():
    r = subprocess.run([sys.executable, "-c", UNBOUND], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, (r.returncode, r.stdout[-1500:], r.stderr[-2000:])
    import json

    rows = [json.loads(line) for line in r.stdout.splitlines()]
    *calls, changed, alive = rows
    # Class objects that are models take the class methods; every other call is a TypeError.
    allowed = {(o, m) for o in ("SDKModel", "F", "BaseModel") for m in ("__init_subclass__", "model_validate")}
    allowed |= {(o, "pending model_fields") for o in ("SDKModel", "F", "BaseModel")}
    wrong = [row for row in calls if (row[0], row[1]) not in allowed and row[2] != "TypeError"]
    assert wrong == [] and len(calls) == 14 * 15
    assert changed == ["changed", []]
    assert alive == ["alive", "hi", 3, 2, True]


def test_root_methods_still_serve_models_and_subclasses():
    class Sub(FrozenBase):
        y: int = 0

    s = Sub(x=2, y=3)
    assert BaseModel.__repr__(s) == "Sub(x=2, y=3)" and BaseModel.model_dump(s) == {"x": 2, "y": 3}
    assert BaseModel.__eq__(s, Sub(x=2, y=3)) is True and FrozenBase.__hash__(s) == hash(s)
    st = BaseModel.__getstate__(s)
    t = Sub.__new__(Sub)
    BaseModel.__setstate__(t, st)
    assert t == s and BaseModel.model_copy(s, update={"y": 4}).y == 4
    h = Holder()
    BaseModel.__init__(h, data=1)
    BaseModel.__setattr__(h, "data", 2)
    assert h.data == 2 and BaseModel.model_fields_set.__get__(h) == {"data"}
