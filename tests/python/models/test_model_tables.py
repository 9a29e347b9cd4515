"""A model class's table belongs to that class object: a class at the address of one that went
away, or one a decorator remade from another's namespace, is built from its own fields; classes
whose fields name themselves or each other are collected."""
import gc
import weakref
from typing import Optional

from child_python import in_fresh_interpreter
from tarvik.core.models import AIResult, SDKModel


def remade(cls, **extra):
    """A class decorator that makes the class again from its namespace (as slots or registry
    decorators do), adding the annotated fields in `extra` (name -> (type, default))."""
    ns = dict(cls.__dict__)
    ns.pop("__dict__", None)
    ns.pop("__weakref__", None)
    annotations = dict(ns.get("__annotations__", {}))
    for name, (t, default) in extra.items():
        annotations[name] = t
        ns[name] = default
    ns["__annotations__"] = annotations
    return type(cls)(cls.__name__, cls.__bases__, ns)


def first_class(shape):
    """A class whose table outlives it: remade by a decorator (the remade class keeps the first
    one's namespace) or its table held; with the root's call or its own __init__."""
    if shape & 1:
        class A(SDKModel):
            secret: str = "from A"

            def __init__(self, **kw):
                super().__init__(**kw)
    else:
        class A(SDKModel):
            secret: str = "from A"

    assert A().secret == "from A"
    return remade(A) if shape & 2 else A.__model_schema__


def later_class(own_init):
    if own_init:
        class B(SDKModel):
            b: int = 0

            def __init__(self, **kw):
                super().__init__(**kw)
    else:
        class B(SDKModel):
            b: int = 0
    return B


def later_class_rounds():
    for round_ in range(100):
        for shape in range(4):
            for own_init in (False, True):
                kept = first_class(shape)  # noqa: F841 (held while the next class is made)
                gc.collect()  # the first class goes away; a new one may take its address
                B = later_class(own_init)
                assert B(b=5).__dict__ == {"b": 5}, (round_, shape, own_init)
                assert list(B.model_fields) == ["b"] and B().b == 0 and B.model_validate({"b": 2}).b == 2
                del B


def test_a_later_class_is_built_from_its_own_fields():
    in_fresh_interpreter(later_class_rounds)


def test_a_remade_class_keeps_the_fields_its_decorator_added():
    class Base(AIResult):
        a: int = 1

    Made = remade(Base, extra=(str, "e"))
    assert list(Made.model_fields) == [*AIResult.model_fields, "a", "extra"]
    m = Made(success=True, extra="x")
    assert (m.a, m.extra) == (1, "x") and m.model_dump()["extra"] == "x"
    assert Base(success=True).model_dump() == {**AIResult(success=True).model_dump(), "a": 1}
    assert list(Base.model_fields) == [*AIResult.model_fields, "a"]


def test_a_remade_class_that_waits_reads_its_own_fields():
    for _ in range(20):
        class W(SDKModel):
            later: Optional["LaterW"] = None  # noqa: F821

        R = remade(W, note=(str, "n"))

        class LaterW(SDKModel):
            x: int = 0

        globals()["LaterW"] = LaterW
        try:
            r = R(later={"x": 3}, note="y")
            assert type(r.later) is LaterW and r.later.x == 3 and r.note == "y"
            assert W(later={"x": 1}).model_dump() == {"later": {"x": 1}}
            assert list(R.model_fields) == ["later", "note"] and list(W.model_fields) == ["later"]
        finally:
            del globals()["LaterW"]


class TableKeeper:
    """Takes its table back out of the garbage when collected (a __del__ that stores it): the
    table outlives its class, whose weak reference was cleared in the same collection."""

    kept = []

    def __del__(self):
        TableKeeper.kept.append(self.table)


def table_taken_back_rounds():
    for round_ in range(100):
        for own_init in (False, True):
            class A(SDKModel):
                secret: str = "from A"

            keeper = TableKeeper()
            keeper.table = A.__model_schema__
            A.keeper = keeper  # A, its table and the keeper are one piece of garbage
            del keeper
            address = id(A)
            del A
            gc.collect()
            for _ in range(50):  # until a new class takes the dead one's address
                B = later_class(own_init)
                assert B(b=5).__dict__ == {"b": 5}, (round_, own_init)
                assert list(B.model_fields) == ["b"] and B.model_validate({"b": 2}).b == 2
                if id(B) == address:
                    break
                del B
    TableKeeper.kept.clear()


def test_a_table_taken_back_from_the_garbage_is_not_found_for_a_new_class():
    in_fresh_interpreter(table_taken_back_rounds)


def classes_that_name_themselves(i):
    """Weak references to three classes whose fields name themselves and each other, used once.
    (Annotations as `X | None`: typing's own cache of Optional[X] keeps its last 128 classes.)"""
    class N(SDKModel):
        child: "N | None" = None
        value: int = i

    class L(SDKModel):
        kids: list["L"] = []
        other: "M | None" = None  # noqa: F821

    class M(SDKModel):
        back: dict[str, "L"] = {}

    n = N(child={"value": 1})
    l_ = L(kids=[{"kids": []}], other={"back": {"k": {}}})
    if not (n.child.value == 1 and type(l_.other.back["k"]) is L):
        raise AssertionError((n, l_))
    return [weakref.ref(N), weakref.ref(L), weakref.ref(M)]


def test_classes_that_name_themselves_or_each_other_are_collected():
    refs = []
    for i in range(200):
        refs += classes_that_name_themselves(i)
    gc.collect()
    assert sum(r() is not None for r in refs) == 0


def test_a_field_info_is_never_made_by_new_alone():
    """A FieldInfo made by __new__ alone would hold no value for its reads and the collector:
    refused; the collector still passes over the real ones in a cycle."""
    import subprocess
    import sys

    code = (
        "import gc\n"
        "from tarvik._model import FieldInfo\n"
        "from tarvik.core.models import SDKModel\n"
        "try:\n"
        "    FieldInfo.__new__(FieldInfo)\n"
        "except TypeError as e:\n"
        "    print(e)\n"
        "class N(SDKModel):\n"
        "    n: int = 0\n"
        "cycle = [N.model_fields['n']]\n"
        "cycle.append(cycle)\n"
        "del cycle, N\n"
        "gc.collect()\n"
        "print('alive')\n"
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    assert r.stdout == "cannot create 'tarvik._model.FieldInfo' instances\nalive\n", r.stdout
