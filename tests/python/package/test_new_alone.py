"""An object of a package class is never made by __new__ alone: a pybind11 object made so would
hold no C++ object, and its repr, attributes or collection would crash the interpreter. Each
class refuses it, or (a class whose every construction gives one object) gives a real object."""
import importlib
import subprocess
import sys

import pytest

import tarvik


def package_classes():
    """Every class pybind11 made for the package's modules, by dotted name, and whether Python can
    construct it (an __init__ of its own, not pybind11's slot wrapper)."""
    found = {}

    def walk(holder, module_name):
        for value in vars(holder).values():
            # a class pybind11 made (not a Python subclass of one) has its own conduit method
            if isinstance(value, type) and "_pybind11_conduit_v1_" in vars(value) and value.__module__ == module_name:
                name = f"{module_name}.{value.__qualname__}"
                if name not in found:
                    found[name] = type(vars(value).get("__init__")).__name__ != "wrapper_descriptor"
                    walk(value, module_name)

    for name in tarvik._served_modules():
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        walk(module, name)
    return dict(sorted(found.items()))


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


@pytest.mark.parametrize("name", list(CLASSES))
def test_an_object_made_by_new_alone_is_refused_or_real(name):
    r = subprocess.run([sys.executable, "-c", READ_ALL, name], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    if not CLASSES[name]:
        assert r.stdout.startswith("refused: cannot create"), r.stdout
    else:
        assert r.stdout.startswith(("refused: ", "read")), r.stdout


def test_a_python_subclass_of_a_constructible_class_is_still_made():
    from tarvik.logging.command_logger import CommandLogger

    with pytest.raises(TypeError, match=r"__new__\(cls\) alone makes no usable object"):
        CommandLogger.__new__(CommandLogger)

    class Quiet(CommandLogger):
        pass

    assert isinstance(Quiet.__new__(Quiet), Quiet)


def test_the_table_covers_the_model_layer_and_constructible_classes():
    assert CLASSES["tarvik._model.FieldInfo"] is False
    assert CLASSES["tarvik.logging.command_logger.CommandLogger"] is True
