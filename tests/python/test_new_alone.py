"""A package class that Python cannot construct (no __init__ of its own) refuses __new__ alone:
an object made so would hold no C++ object, and its repr, attributes or collection would crash
the interpreter."""
import importlib
import subprocess
import sys

import pytest

import tarvik


def package_classes():
    """Every pybind11 class the package's modules define without a constructor of its own, by
    dotted name."""
    found, seen = set(), set()

    def walk(holder, module_name):
        for value in vars(holder).values():
            if isinstance(value, type) and type(value).__name__ == "pybind11_type" and value.__module__ == module_name:
                name = f"{module_name}.{value.__qualname__}"
                if name not in seen:
                    seen.add(name)
                    walk(value, module_name)
                    # pybind11's own __init__ (a slot wrapper) only says it has no constructor
                    if type(vars(value).get("__init__")).__name__ == "wrapper_descriptor":
                        found.add(name)

    for name in tarvik._served_modules():
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        walk(module, name)
    return sorted(found)


CLASSES = package_classes()

READ_ALL = """
import gc, importlib, sys
module, _, qualname = sys.argv[1].rpartition(".")
cls = importlib.import_module(module)
for part in qualname.split("."):
    cls = getattr(cls, part)
try:
    obj = cls.__new__(cls)
except TypeError as e:
    print("refused:", e)
    sys.exit(0)
repr(obj)
for name in dir(cls):
    try:
        getattr(obj, name)
    except Exception:
        pass
cycle = [obj]
cycle.append(cycle)
del cycle, obj
gc.collect()
print("read")
"""


@pytest.mark.parametrize("name", CLASSES)
def test_an_object_made_by_new_alone_is_refused(name):
    r = subprocess.run([sys.executable, "-c", READ_ALL, name], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    assert r.stdout.startswith("refused: cannot create"), r.stdout


def test_the_table_covers_the_model_layer():
    assert "tarvik._model.FieldInfo" in CLASSES
