"""Keyword construction with keys made at run time, the shared sets of given fields, walks over
deep data that stay linear, models inside untyped values in model_dump, and model_copy's
update mapping."""
import collections
import json
import random
import resource
import subprocess
import sys
import textwrap
import tracemalloc
from collections import OrderedDict, defaultdict, namedtuple
from collections.abc import Mapping
from typing import Any, Optional

import pytest

from tarvik._model import ValidationError
from tarvik.control.models import FlightState
from tarvik.core.models import SDKModel, Vector3


def wide(n, name="Wide", default=None):
    ns = {"__annotations__": {f"field_{i}": int for i in range(n)}}
    if default is not None:
        ns.update({f"field_{i}": default for i in range(n)})
    return type(f"{name}{n}", (SDKModel,), ns)


def runtime_keys(row):
    out = json.loads(json.dumps(row))
    assert all(sys.intern(k) is not k for k in out if len(k) > 1)  # one letter is always shared
    return out


class CountingKey(str):
    """A keyword that counts how often it is compared."""
    compared = 0

    def __eq__(self, other):
        CountingKey.compared += 1
        return str.__eq__(self, other)

    __hash__ = str.__hash__


# ---- keyword construction ----

@pytest.mark.parametrize("n", [1, 10, 64, 65, 300])
def test_run_time_keys_reach_every_field(n):
    cls = wide(n)
    row = runtime_keys({f"field_{i}": i * 3 for i in range(n)})
    m = cls(**row)
    assert m.model_dump() == row
    assert m.model_fields_set == set(row)
    # Some given, an unknown one ignored, the rest defaults, as with interned names.
    some = runtime_keys({f"field_{i}": i for i in range(0, n, 2)} | {"not_a_field": 1})
    cls2 = type("Sparse", (SDKModel,), {"__annotations__": {f"field_{i}": int for i in range(n)},
                                        **{f"field_{i}": -1 for i in range(n)}})
    s = cls2(**some)
    assert [getattr(s, f"field_{i}") for i in range(n)] == [i if i % 2 == 0 else -1 for i in range(n)]
    assert s.model_fields_set == {f"field_{i}" for i in range(0, n, 2)}


def test_a_keyword_is_found_without_comparing_it_to_each_field():
    n = 200
    cls = wide(n)
    CountingKey.compared = 0
    m = cls(**{CountingKey(f"field_{i}"): i for i in range(n)})
    assert [getattr(m, f"field_{i}") for i in range(n)] == list(range(n))
    # At most one comparison per keyword (a scan compares each with every field before it).
    assert CountingKey.compared <= n


class NeverEqual(str):
    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


class OwnHash(str):
    def __hash__(self):
        return 1

    __eq__ = str.__eq__


class EqualsAlpha(str):
    """Its text is not a field's, but it hashes and compares as "alpha"."""
    def __eq__(self, other):
        return other == "alpha" or str.__eq__(self, other)

    def __hash__(self):
        return hash("alpha")


class RaisingEq(str):
    def __eq__(self, other):
        raise LookupError("no comparing")

    __hash__ = str.__hash__


class Pair(SDKModel):
    alpha: int = 0
    beta: int = 0


@pytest.mark.parametrize("key, found", [
    (NeverEqual("alpha"), None),
    (OwnHash("alpha"), None),
    (EqualsAlpha("other"), "alpha"),
    (CountingKey("alpha"), "alpha"),
])
def test_a_str_subclass_keyword_is_found_as_model_validate_finds_it(key, found):
    made, validated = Pair(**{key: 5}), Pair.model_validate({key: 5})
    assert made == validated
    assert made.model_fields_set == validated.model_fields_set == ({found} if found else set())
    assert made.alpha == (5 if found else 0)


def test_a_keyword_whose_comparison_raises_fails_as_model_validate_does():
    for build in (lambda d: Pair(**d), Pair.model_validate):
        with pytest.raises(LookupError, match="no comparing"):
            build({RaisingEq("alpha"): 5})


def test_a_record_takes_run_time_keys_and_names_an_unknown_one():
    row = runtime_keys({"x": 1.0, "y": 2.0, "z": 3.0, "yaw": 4.0, "timestamp": 5.0})
    s = FlightState(**row)
    assert (s.x, s.y, s.z, s.yaw, s.timestamp) == (1.0, 2.0, 3.0, 4.0, 5.0)
    CountingKey.compared = 0
    s = FlightState(**{CountingKey(k): v for k, v in row.items()})
    assert (s.x, s.timestamp) == (1.0, 5.0) and CountingKey.compared <= len(row)
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'pitch'"):
        FlightState(**runtime_keys({"x": 1.0, "y": 2.0, "z": 3.0, "yaw": 4.0, "pitch": 1.0}))
    with pytest.raises(TypeError, match=r"got multiple values for argument 'x'"):
        FlightState(1.0, 2.0, 3.0, 4.0, **runtime_keys({"x": 1.0}))


def test_a_field_named_twice_through_a_base_is_found_once():
    class Base(SDKModel):
        a: int = 1
        b: int = 2

    class Again(Base):
        b: int = 5  # declared again: keeps its place
        c: int = 3

    m = Again(**runtime_keys({"a": 10, "b": 20, "c": 30}))
    assert m.model_dump() == {"a": 10, "b": 20, "c": 30}
    assert list(Again.model_fields) == ["a", "b", "c"]
    assert Again().b == 5


# ---- the shared sets of given fields ----

def sparse_rows(n_fields, count, seed):
    rng = random.Random(seed)
    seen, rows = set(), []
    while len(rows) < count:
        keys = tuple(sorted(rng.sample(range(n_fields), n_fields // 2)))
        if keys not in seen:
            seen.add(keys)
            rows.append({f"field_{i}": i for i in keys})
    return rows


def test_sets_of_given_fields_never_grow_with_the_input():
    cls = wide(40, "Sparse", default=0)
    rows = sparse_rows(40, 3000, seed=7)
    # The first combinations a class meets (its usual ones) are shared.
    for row in rows[:100]:
        cls.model_validate(row)
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for row in rows[100:]:
            m = cls.model_validate(row)
            assert m.model_fields_set == set(row)
            del m
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    # 2,900 sets of 20 names kept would be some megabytes.
    assert grown < 256 * 1024, grown


def test_given_fields_stay_right_past_the_shared_ones():
    cls = wide(40, "Given", default=0)
    rows = sparse_rows(40, 200, seed=3)
    made = [cls.model_validate(row) for row in rows]
    for m, row in zip(made, rows):
        assert m.model_fields_set == set(row)
    # Assignment adds to that instance's set only.
    made[150].field_0 = 9
    assert "field_0" in made[150].model_fields_set
    assert made[151].model_fields_set == set(rows[151])
    again = [cls(**row) for row in rows]
    assert [m.model_fields_set for m in again] == [set(r) for r in rows]


# ---- deep data: linear walks (children with a large stack) ----

def run_deep(code, timeout=300):
    def large_stack():
        hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
        want = 1 << 30
        resource.setrlimit(resource.RLIMIT_STACK, (want if hard == resource.RLIM_INFINITY else min(want, hard), hard))

    prelude = textwrap.dedent("""
        import sys, time
        from typing import Any, Optional
        from tarvik._model import ValidationError
        from tarvik.core.models import SDKModel
        sys.setrecursionlimit(1_000_000)

        class Node(SDKModel):
            child: Optional["Node"] = None
            x: int = 0

        class Kids(SDKModel):
            kids: list["Kids"] = []
            x: int = 0

        def timed(f):
            t = time.perf_counter()
            try:
                f()
            except RecursionError:
                print("stack")  # this machine's stack is too small for the depth
                raise SystemExit(0)
            except ValidationError as e:
                print("failed", len(e.loc), e.loc[-1])
            print("seconds", time.perf_counter() - t)
        """)
    r = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True,
                       timeout=timeout, preexec_fn=large_stack)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    lines = r.stdout.splitlines()
    if lines and lines[0] == "stack":
        pytest.skip("the stack cannot be made large enough here")
    return lines


# A linear walk takes a fraction of a second at these depths; the quadratic one took tens.
LINEAR_BOUND = 5.0


@pytest.mark.parametrize("build", [
    # a chain of dicts, and of one-element lists of dicts, with a bad leaf
    "d = {{'x': 'bad'}}\nfor _ in range({n}): d = {{'child': d}}\ncls = Node",
    "d = {{'x': 'bad'}}\nfor _ in range({n}): d = {{'kids': [d]}}\ncls = Kids",
], ids=["dicts", "lists"])
def test_failed_validation_of_deep_data_is_linear(build):
    n = 60_000
    lines = run_deep(build.format(n=n) + "\ntimed(lambda: cls.model_validate(d))\n")
    failed, seconds = lines[0].split(), float(lines[1].split()[1])
    assert failed[0] == "failed" and failed[2] == "x"
    assert int(failed[1]) == (n + 1 if "Node" in build else 2 * n + 1)
    assert seconds < LINEAR_BOUND, seconds


@pytest.mark.parametrize("walk", ["c.model_dump()", "repr(c)"])
def test_model_dump_and_repr_of_a_long_chain_are_linear(walk):
    lines = run_deep(f"""
        c = Node()
        for _ in range(200_000): c = Node(child=c)
        timed(lambda: {walk})
        """)
    seconds = float(lines[0].split()[1])
    assert seconds < LINEAR_BOUND, seconds


# ---- where a failed field is, on every road of nested data ----

class Leaf(SDKModel):
    n: int = 0


class FromAttributes(SDKModel):
    model_config = {"from_attributes": True}
    n: int = 0
    leaf: Optional[Leaf] = None


class Branch(SDKModel):
    leaves: list[Leaf] = []
    named: dict[str, Leaf] = {}
    one: Optional[Leaf] = None
    read: Optional[FromAttributes] = None


class ReadOnlyMapping(Mapping):
    def __init__(self, data):
        self._data = data

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


class Tree(SDKModel):
    branch: Optional[Branch] = None
    branches: list[Branch] = []


class Attrs:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def test_every_failed_place_is_named_outer_first():
    data = {
        "branch": ReadOnlyMapping({"one": ReadOnlyMapping({"n": "one"}),
                                   "leaves": [{"n": 1}, {"n": "two"}],
                                   "read": Attrs(n="three", leaf={"n": "four"})}),
        "branches": [{}, {"named": {"k": {"n": "five"}}}],
    }
    with pytest.raises(ValidationError) as e:
        Tree.model_validate(data)
    assert [loc for loc, _ in e.value.issues] == [
        ("branch", "leaves", "1", "n"),
        ("branch", "one", "n"),
        ("branch", "read", "n"),
        ("branch", "read", "leaf", "n"),
        ("branches", "1", "named", "k", "n"),
    ]
    text = str(e.value)
    assert text.startswith("Tree.branch.leaves.1.n: ")
    assert "; Tree.branches.1.named.k.n: " in text
    assert e.value.loc == ("branch", "leaves", "1", "n")


def test_a_good_mapping_and_attributes_still_build_nested_models():
    t = Tree.model_validate({"branch": ReadOnlyMapping({"one": ReadOnlyMapping({"n": 1}),
                                                        "read": Attrs(n=2, leaf={"n": 3})})})
    assert t.branch.one == Leaf(n=1)
    assert t.branch.read == FromAttributes(n=2, leaf=Leaf(n=3))
    assert t.branch.model_fields_set == {"one", "read"}


# ---- model_dump of models held in untyped fields ----

class Holder(SDKModel):
    anything: Any = None
    items: list = []
    table: dict = {}


def test_models_inside_untyped_values_are_dumped_as_dicts():
    v = Vector3(x=1.0, y=2.0, z=3.0)
    h = Holder(anything=v, items=[v, [v, 1], (v, "t")], table={"v": v, "deep": {"list": [Leaf(n=4)]}})
    d = h.model_dump()
    as_dict = {"x": 1.0, "y": 2.0, "z": 3.0}
    assert d == {"anything": as_dict, "items": [as_dict, [as_dict, 1], (as_dict, "t")],
                 "table": {"v": as_dict, "deep": {"list": [{"n": 4}]}}}
    json.dumps(d)
    # The model's own values are not changed.
    assert h.items[0] is v and h.table["v"] is v
    nested = Holder(anything=Holder(anything=Leaf(n=1))).model_dump()
    assert nested["anything"]["anything"] == {"n": 1}


class FrozenHolder(SDKModel):
    model_config = {"frozen": True}
    anything: Any = None
    items: list = []
    table: dict = {}


@pytest.mark.parametrize("cls", [Holder, FrozenHolder])
def test_untyped_values_without_models_are_dumped_as_copies(cls):
    # As the typed-model library users know: every list and dict of the dump is a new one, so
    # changing the dump never changes the model (nor a frozen one's equality); an immutable
    # tuple of plain values may be given as it is.
    data, table, t = [1, [2, "x"], {"a": None}], {"k": [1.5]}, (1, 2)
    h = cls(anything={"t": t, "l": [3]}, items=data, table=table)
    same = cls(anything={"t": t, "l": [3]}, items=[1, [2, "x"], {"a": None}], table={"k": [1.5]})
    d = h.model_dump()
    assert d == {"anything": {"t": t, "l": [3]}, "items": data, "table": table}
    assert d["items"] is not data and d["items"][1] is not data[1] and d["items"][2] is not data[2]
    assert d["table"] is not table and d["table"]["k"] is not table["k"] and d["anything"]["t"] is t
    d["items"].append(9)
    d["items"][1].append(8)
    d["items"][2]["b"] = 1
    d["table"]["k"].append(7)
    d["anything"]["l"].append(4)
    d["anything"]["n"] = 5
    assert h == same and h.model_dump() == same.model_dump()
    assert h.items == [1, [2, "x"], {"a": None}] and h.table == {"k": [1.5]} and h.anything == {"t": t, "l": [3]}


@pytest.mark.parametrize("cls", [Holder, FrozenHolder])
def test_sets_bytearrays_and_deques_of_untyped_values_are_dumped_as_copies(cls):
    # Changing a set, bytearray or deque of the dump never changes the model (a frozen one's
    # equality and hash included); a deque keeps its bound.
    def made():
        return cls(anything={1, 2}, items=[{3}, bytearray(b"ab"), collections.deque([[1]], maxlen=4)],
                   table={"b": bytearray(b"x")})
    h, same = made(), made()
    d = h.model_dump()
    assert d == {"anything": {1, 2}, "items": [{3}, bytearray(b"ab"), collections.deque([[1]])],
                 "table": {"b": bytearray(b"x")}}
    assert d["items"][2].maxlen == 4
    d["anything"].add(99)
    d["items"][0].add(99)
    d["items"][1].append(0x63)
    d["items"][2].append(5)
    d["items"][2][0].append(6)
    d["table"]["b"].extend(b"yz")
    assert h.model_dump() == same.model_dump() and h == same
    assert h.anything == {1, 2} and h.items[2] == collections.deque([[1]]) and h.table == {"b": bytearray(b"x")}


def test_an_untyped_value_that_holds_itself_dumps_its_cycle():
    items = [Leaf(n=1)]
    items.append(items)
    table = {"leaf": Leaf(n=2)}
    table["self"] = table
    d = Holder(items=items, table=table).model_dump()
    assert d["items"][0] == {"n": 1} and d["items"][1] is d["items"]
    assert d["table"]["leaf"] == {"n": 2} and d["table"]["self"] is d["table"]
    plain = [1]
    plain.append(plain)
    d = Holder(items=plain).model_dump()["items"]
    assert d[0] == 1 and d[1] is d


class MyList(list):
    pass


class MyDict(dict):
    pass


class MyTuple(tuple):
    pass


Point = namedtuple("Point", "a b")


def grouped(*values):
    g = defaultdict(list)
    g["a"].extend(values)
    return g


LEAF = {"n": 1}


@pytest.mark.parametrize("field, given, dumped", [
    ("anything", lambda: grouped(Leaf(n=1)), {"a": [LEAF]}),
    ("table", lambda: grouped(Leaf(n=1)), {"a": [LEAF]}),
    ("anything", lambda: OrderedDict(a=Leaf(n=1)), {"a": LEAF}),
    ("table", lambda: OrderedDict(a=Leaf(n=1)), {"a": LEAF}),
    ("anything", lambda: MyDict(a=Leaf(n=1)), {"a": LEAF}),
    ("anything", lambda: MyList([Leaf(n=1), 2]), [LEAF, 2]),
    ("items", lambda: MyList([Leaf(n=1)]), [LEAF]),
    ("anything", lambda: Point(Leaf(n=1), 2), (LEAF, 2)),
    ("anything", lambda: {"p": Point(1, [Leaf(n=1)])}, {"p": (1, [LEAF])}),
    ("items", lambda: [MyTuple((Leaf(n=1),))], [(LEAF,)]),
    # No model inside: a subclass is still given as the plain type.
    ("anything", lambda: grouped(1, 2), {"a": [1, 2]}),
    ("anything", lambda: Point(1, 2), (1, 2)),
    ("anything", lambda: MyList(), []),
    ("anything", lambda: MyTuple(), ()),
    ("anything", lambda: [[[[Leaf(n=1)]]]], [[[[LEAF]]]]),
])
def test_models_inside_container_subclasses_are_dumped_as_plain_values(field, given, dumped):
    d = Holder(**{field: given()}).model_dump()[field]
    assert d == dumped and type(d) is type(dumped)
    json.dumps(d)

    def plain(v):  # every container in the dump is the plain type
        assert type(v) in (list, dict, tuple, int, float, str), v
        for x in (v.values() if isinstance(v, dict) else v if isinstance(v, (list, tuple)) else ()):
            plain(x)
    plain(d)


@pytest.mark.parametrize("field, given, plain", [
    ("table", lambda: grouped(1), dict),
    ("table", lambda: OrderedDict(a=1), dict),
    ("table", lambda: MyDict(a=1), dict),
    ("items", lambda: MyList([1, 2]), list),
])
def test_a_container_subclass_in_a_bare_field_is_stored_as_the_plain_type(field, given, plain):
    value = given()
    for made in (Holder(**{field: value}), Holder.model_validate({field: value})):
        stored = getattr(made, field)
        assert type(stored) is plain and stored == plain(value)
    # An exact one is kept as given.
    exact = plain(value)
    assert getattr(Holder(**{field: exact}), field) is exact


def tuple_list_cycle():
    held = []
    t = (held, Leaf(n=1))
    held.append(t)
    return t


def tuple_in_tuple_cycle():
    held = []
    t = ((held,), Leaf(n=1))
    held.append(t)
    return t


def tuple_dict_cycle():
    held = {}
    t = (held, Leaf(n=1))
    held["t"] = t
    return t


@pytest.mark.parametrize("make, back", [
    (tuple_list_cycle, lambda d: d[0][0]),
    (tuple_in_tuple_cycle, lambda d: d[0][0][0]),
    (tuple_dict_cycle, lambda d: d[0]["t"]),
])
def test_a_tuple_that_holds_itself_through_a_container_dumps_its_cycle(make, back):
    d = Holder(anything=make()).model_dump()["anything"]
    assert type(d) is tuple and d[1] == LEAF
    assert back(d) is d  # the cycle, with no model instance left in it
    plain = [1]
    t = (plain, 2)
    plain.append(t)
    d = Holder(anything=t).model_dump()["anything"]
    assert d[0][0] == 1 and d[1] == 2 and d[0][1] is d  # without a model inside too


def test_deep_untyped_data_in_model_dump_is_a_recursion_error():
    code = textwrap.dedent("""
        from typing import Any
        from tarvik.core.models import SDKModel
        class Holder(SDKModel):
            anything: Any = None
        v = [1]
        for _ in range(200_000):
            v = [v]
        try:
            Holder(anything=v).model_dump()
        except RecursionError as e:
            print("RecursionError", e)
        """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    assert r.stdout.startswith("RecursionError maximum recursion depth exceeded in model_dump")


# ---- model_copy(update=...) ----

class OddItems(dict):
    def __init__(self, items):
        super().__init__()
        self._items = items

    def items(self):
        return self._items


@pytest.mark.parametrize("items, shown", [
    ([1], "int 1"),
    ([("x", 1.0, 2.0)], "tuple ('x', 1.0, 2.0)"),
    ([("x", 5.0), None], "NoneType None"),
    ([("x",)], "tuple ('x',)"),
])
def test_model_copy_with_items_that_are_not_pairs_is_a_type_error(items, shown):
    v = Vector3(x=1.0, y=2.0, z=3.0)
    with pytest.raises(TypeError, match=r"model_copy\(update=\.\.\.\): the mapping's items\(\) gave "):
        v.model_copy(update=OddItems(items))
    try:
        v.model_copy(update=OddItems(items))
    except TypeError as e:
        assert shown in str(e) and "not a (key, value) pair" in str(e)
    assert v == Vector3(x=1.0, y=2.0, z=3.0)


def test_model_copy_takes_pairs_from_any_mapping():
    v = Vector3(x=1.0, y=2.0, z=3.0)
    assert v.model_copy(update=OddItems([("x", 5.0), ["y", 6.0]])) == Vector3(x=5.0, y=6.0, z=3.0)
    assert v.model_copy(update=ReadOnlyMapping({"z": 9.0})).z == 9.0
    assert v.model_copy(update={"x": 0.5}).model_fields_set == {"x", "y", "z"}
