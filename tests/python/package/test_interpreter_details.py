"""The interpreter's private details the library leans on (docs/dev/build.md, "Interpreter
details"): each still holds on the interpreter the tests run on. A failure here names the detail
that changed; the library's use of it must change with it."""

import collections
import ctypes
import enum
import gc
import inspect
import multiprocessing.process
import multiprocessing.util
import sys

import pytest

api = ctypes.pythonapi


def test_a_childs_bootstrap_flushes_the_streams_through_the_module_after_joining_its_threads():
    """A multiprocessing child's last phase runs inside multiprocessing.util._flush_std_streams,
    looked up on the module at the call, after threading._shutdown() joined the child's threads."""
    assert callable(getattr(multiprocessing.util, "_flush_std_streams", None))
    source = inspect.getsource(multiprocessing.process.BaseProcess._bootstrap)
    joined = source.find("threading._shutdown()")
    flushed = source.find("util._flush_std_streams()")
    assert joined != -1 and flushed != -1 and joined < flushed, source


def test_a_finalizer_is_found_in_the_registry_by_its_callback():
    """A child's first phase is armed once: its finalizer is looked for in
    multiprocessing.util._finalizer_registry by the callable it holds (_callback)."""
    def callback():
        pass

    f = multiprocessing.util.Finalize(None, callback, exitpriority=100)
    try:
        registry = multiprocessing.util._finalizer_registry
        assert isinstance(registry, dict)
        assert any(getattr(v, "_callback", None) is callback for v in registry.values())
    finally:
        f.cancel()


def test_an_enumeration_keeps_its_members_by_name_and_by_value_in_dicts():
    class Color(enum.Enum):
        RED = 1
        CRIMSON = 1
        BLUE = 2

    assert type(Color._member_map_) is dict and Color._member_map_["BLUE"] is Color.BLUE
    assert type(Color._value2member_map_) is dict
    assert Color._value2member_map_ == {1: Color.RED, 2: Color.BLUE}


def test_a_dict_view_refers_to_its_dict_alone():
    """The masked repr of values and items reads the view's dict through the public
    gc.get_referents (no longer the view's private layout): the view's one referent is its dict."""
    class Odd(dict):
        pass

    for d in ({"a": 1}, Odd(b=2), collections.OrderedDict(c=3)):
        for view in (d.values(), d.items()):
            referents = gc.get_referents(view)
            assert len(referents) == 1 and referents[0] is d, type(view)


@pytest.mark.parametrize("name", ["_PyType_Lookup", "_PyObject_LookupAttr"]
                         + (["_PyThreadState_UncheckedGet", "_Py_IsFinalizing"] if sys.version_info < (3, 13) else []))
def test_the_private_functions_are_exported(name):
    assert hasattr(api, name), name


def test_a_type_lookup_finds_what_the_mro_holds_without_instances():
    lookup = api._PyType_Lookup
    lookup.restype = ctypes.c_void_p  # a borrowed reference: compared by address only
    lookup.argtypes = [ctypes.py_object, ctypes.py_object]

    class Base:
        def dump(self):
            pass

    class Child(Base):
        pass

    child = Child()
    child.dump = "an instance attribute, never seen by a type lookup"
    assert lookup(Child, "dump") == id(Base.__dict__["dump"])
    assert lookup(Child, "absent") is None


def test_a_type_gets_a_valid_version_tag_by_a_lookup():
    """The task processors' cache keys a class by its version tag (Py_TPFLAGS_VALID_VERSION_TAG)."""
    valid = 1 << 19

    class Work:
        def work(self):
            pass

    getattr(Work, "work")
    assert Work.__flags__ & valid
    Work.work = lambda self: None  # a change drops the tag until the next lookup
    assert not Work.__flags__ & valid
    getattr(Work, "work")
    assert Work.__flags__ & valid


def test_the_process_maps_name_the_main_threads_stack():
    """glibc reads the main thread's stack bounds, which the models' depth limit takes, from /proc/self/maps."""
    with open("/proc/self/maps") as f:
        assert any(line.rstrip().endswith("[stack]") for line in f)
