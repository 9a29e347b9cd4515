import importlib
import subprocess
import sys
import threading

import pytest

import tarvik
import velkiron


def test_versions_and_layout():
    assert tarvik.__version__ == velkiron.__version__
    for name in ["tarvik.core.types", "tarvik.core.exceptions", "tarvik.system.command", "tarvik.system.state",
                 "tarvik.system.system"]:
        mod = importlib.import_module(name)
        assert mod.__name__ == name and sys.modules[name] is mod
    assert tarvik.system.state is sys.modules["tarvik.system.state"]


def test_velkiron_sees_the_same_process_state():
    assert velkiron._tarvik_process_state() is tarvik._process_state()


def test_unknown_submodule_is_a_normal_import_error():
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("tarvik.no_such_module")


def test_fresh_interpreter_imports_each_module_alone():
    code = "import tarvik.system.command as c; import sys; print(c.SysCommand.S_Fly_Up.value, 'tarvik.core.exceptions' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["7", "False"]


def test_diagnostic_lines_reach_python_stdout_with_the_gil(capsys):
    from tarvik import _testing
    _testing.diag_line("hello from C++")
    assert capsys.readouterr().out == "hello from C++\n"


def test_diagnostic_lines_from_cpp_threads_reach_the_process_stderr(capfd):
    from tarvik import _testing
    _testing.diag_line("from a C++ thread", on_thread=True)
    captured = capfd.readouterr()
    assert "from a C++ thread\n" in captured.err and "from a C++ thread" not in captured.out


@pytest.mark.parametrize(
    "value",
    [None, True, 0, -5, 2**63 - 1, 2**70, -(2**80), 1.5, "text", "caf\u00e9", b"\x00\xff",
     {"a": [1, 2.5, None], 3: {"nested": b""}}, [1, [2, [3]]]],
)
def test_value_boundary_roundtrip(value):
    from tarvik import _testing
    assert _testing.value_roundtrip(value) == value
    assert _testing.value_repr(value) == repr(value)


def _numbers():
    import decimal
    import fractions
    import numpy as np
    # (given, stored): numbers through the host's numeric protocols
    return [
        (np.int64(50), 50), (np.uint8(255), 255), (np.int64(-(2**63)), -(2**63)),
        (np.float32(1.5), 1.5), (np.float64(0.1), 0.1), (np.bool_(True), True), (np.bool_(False), False),
        (fractions.Fraction(1, 4), 0.25), (decimal.Decimal("2.5"), 2.5),
        ({"distance": np.int64(50), "on": np.bool_(True)}, {"distance": 50, "on": True}),
    ]


@pytest.mark.parametrize("given,stored", _numbers())
def test_value_boundary_takes_numbers_through_numeric_protocols(given, stored):
    from tarvik import _testing
    got = _testing.value_roundtrip(given)
    assert got == stored
    assert type(got) is type(stored)
    if isinstance(stored, dict):
        assert [type(v) for v in got.values()] == [type(v) for v in stored.values()]


@pytest.mark.parametrize("value", [object(), 1 + 2j, {1, 2}])
def test_value_boundary_refuses_other_objects(value):
    from tarvik import _testing
    with pytest.raises(TypeError, match="plain value"):
        _testing.value_roundtrip(value)


@pytest.mark.parametrize("value", [3.99, -3.99, "  12 ", "1_000", b"42", True, 2**70, 10**20 * 1.0])
def test_value_int_matches_host(value):
    from tarvik import _testing
    assert _testing.value_int(value) == int(value)


@pytest.mark.parametrize("value", ["abc", "1.5", "", float("nan"), float("inf"), None, [1]])
def test_value_int_errors_match_host(value):
    from tarvik import _testing
    with pytest.raises(Exception) as ours:
        _testing.value_int(value)
    with pytest.raises(Exception) as host:
        int(value)
    assert type(ours.value) is type(host.value) and str(ours.value) == str(host.value)


def test_float_repr_matches_host():
    from tarvik import _testing
    for x in [5.0, 1e-05, 0.1, 1e16, 123456789.123, -0.0, 2.5e-300, 1 / 3, float("inf")]:
        assert _testing.value_repr(x) == repr(x)
