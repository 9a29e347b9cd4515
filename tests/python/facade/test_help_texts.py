"""help() on the public methods and properties of Velkiron, AsyncVelkiron, Fleet and AsyncFleet.

The rule each help text keeps (its description: the docstring without the signature lines that
head it, `name(...)` and `name(...) -> T`):
- it is at least 60 characters and names every parameter of the method (not self, not **kwargs);
- a method whose result is not None (a coroutine's: what awaiting it gives) and every property
  has a "Returns:" section;
- a method has a "Raises:" section unless it raises no error of its own (RAISES_NOTHING, each
  with why).
AsyncVelkiron's methods made from Velkiron's carry Velkiron's text and say how they are awaited.
"""
import inspect
import re

import pytest

import velkiron

pytestmark = pytest.mark.timeout(60)

CLASSES = [velkiron.Velkiron, velkiron.AsyncVelkiron, velkiron.Fleet, velkiron.AsyncFleet]
# Public beyond their names: construction and the with blocks.
DUNDERS = {"__init__", "__enter__", "__exit__", "__aenter__", "__aexit__"}

# What raises no error of its own (a bad argument's TypeError aside), with why; a Velkiron method's
# entry holds for its AsyncVelkiron form too.
RAISES_NOTHING = {
    "__enter__": "gives the object itself",
    "Velkiron.__exit__": "disconnects; an error of the link is logged as a warning",
    "AsyncVelkiron.__aexit__": "leaves still and disconnects; an error of the link is logged as a warning",
    "AsyncFleet.__aexit__": "lands and disconnects; failures are logged as warnings",
    "disconnect": "an error while stopping the link is logged as a warning",
    "get_state": "reads the last reports, also without any",
    "get_obstacles": "reads the last report, none without one",
    "get_drone_id": "None when not connected",
    "delete_photo": "a failed request is logged and gives False",
    "delete_video": "a failed request is logged and gives False",
    "delete_log": "a failed request is logged and gives False",
    "AsyncVelkiron.flight_data": "makes a stream: what its iteration raises is in its Returns",
    "AsyncVelkiron.position": "makes a stream",
    "AsyncVelkiron.battery": "makes a stream",
    "AsyncVelkiron.state": "makes a stream",
    "AsyncFleet.stop": "a drone that cannot be left still is logged as a warning",
}


def raises_nothing(cls, name):
    if cls is velkiron.AsyncVelkiron and f"Velkiron.{name}" in RAISES_NOTHING:
        return True
    return name in RAISES_NOTHING or f"{cls.__name__}.{name}" in RAISES_NOTHING


SIGNATURE_LINE = re.compile(r"^(\w+)\((.*)\)( -> (.+))?$")


def public_members(cls):
    for name in sorted(dir(cls)):
        if name.startswith("_") and name not in DUNDERS:
            continue
        attr = inspect.getattr_static(cls, name)
        if isinstance(attr, property):
            yield name, attr
        elif callable(attr) or isinstance(attr, (staticmethod, classmethod)):
            yield name, getattr(cls, name)


def split_doc(name, doc):
    """The result type of the typed signature line, and the description below the signature lines."""
    result = None
    lines = (doc or "").splitlines()
    while lines and (SIGNATURE_LINE.match(lines[0]) or lines[0].strip() in ("", "--")):
        m = SIGNATURE_LINE.match(lines[0])
        if m and m.group(1) == name and m.group(4):
            result = m.group(4)
        lines.pop(0)
    return result, "\n".join(lines).strip()


def members():
    for cls in CLASSES:
        for name, member in public_members(cls):
            yield pytest.param(cls, name, member, id=f"{cls.__name__}.{name}")


def test_every_class_has_its_public_members():
    names = {cls.__name__: {n for n, _ in public_members(cls)} for cls in CLASSES}
    assert {"connect", "takeoff", "land", "get_position", "download_photo", "is_connected"} <= names["Velkiron"]
    assert {"connect", "takeoff", "state", "status_texts", "blocking", "run_motion"} <= names["AsyncVelkiron"]
    assert {"parallel", "sequential", "sync", "land_all", "drones"} <= names["Fleet"]
    assert {"gather", "stop", "drones", "__aenter__"} <= names["AsyncFleet"]


@pytest.mark.parametrize("cls, name, member", members())
def test_help_text_says_what_it_does_takes_gives_and_raises(cls, name, member):
    if isinstance(member, property):
        result, text = split_doc(name, member.fget.__doc__ if member.fget else None)
        prop_text = (member.__doc__ or "").strip()
        assert prop_text, f"{cls.__name__}.{name}: the property has no help"
        assert len(prop_text) >= 60, prop_text
        assert "Returns:" in prop_text, prop_text
        return
    result, text = split_doc(name, member.__doc__)
    where = f"{cls.__name__}.{name}"
    assert len(text) >= 60, f"{where}: {text!r}"
    try:
        params = [p for p in inspect.signature(member).parameters.values()
                  if p.name != "self" and p.kind not in (p.VAR_KEYWORD, p.VAR_POSITIONAL)]
    except (TypeError, ValueError):
        params = []
    for p in params:
        assert re.search(rf"\b{re.escape(p.name)}\b", text), f"{where}: parameter {p.name} not named in {text!r}"
    assert result is not None, f"{where}: no typed signature line"
    awaited = re.fullmatch(r"collections\.abc\.Coroutine\[typing\.Any, typing\.Any, (.+)\]", result)
    gives = awaited.group(1) if awaited else result
    if gives != "None":
        assert "Returns:" in text, f"{where} gives {gives}: {text!r}"
    if not raises_nothing(cls, name):
        assert "Raises:" in text, f"{where}: {text!r}"


def test_async_methods_carry_the_blocking_text():
    for name in ("takeoff", "connect", "download_photo", "get_position"):
        blocking = split_doc(name, getattr(velkiron.Velkiron, name).__doc__)[1]
        awaited = split_doc(name, getattr(velkiron.AsyncVelkiron, name).__doc__)[1]
        first, _, rest = blocking.partition("\n\n")
        assert awaited.startswith(first + "\n\nAwaitable form of Velkiron." + name + ":"), awaited
        assert awaited.endswith(rest), awaited
