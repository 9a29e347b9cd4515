import threading

import pytest

from tarvik import _testing
from tarvik.system import system


DEFAULTS = {
    "command_port": 9000, "serial_baudrate": 921600, "mavlink_system_id": 1, "mavlink_component_id": 2,
    "mavlink_component_file_id": 1, "device": "zarvu",
}


@pytest.fixture
def restore_values():
    saved = {n: getattr(system, n) for n in list(DEFAULTS) + ["command_ip"]}
    yield
    for n, v in saved.items():
        setattr(system, n, v)


def test_defaults():
    for name, value in DEFAULTS.items():
        assert getattr(system, name) == value
    ip = system.command_ip
    parts = [int(p) for p in ip.split(".")]
    assert len(parts) == 4 and (parts[0] == 10 or parts[:2] == [192, 168] or (parts[0] == 172 and 16 <= parts[1] <= 31))


def test_python_writes_are_seen_by_cpp_and_later_reads(restore_values):
    system.mavlink_system_id = 7
    system.mavlink_component_id = 9
    assert system.mavlink_system_id == 7
    assert _testing.mavlink_ids_cpp() == (7, 9, 1)
    import tarvik.system.system as again
    assert again.mavlink_system_id == 7


def test_cpp_thread_writes_are_live_in_python(restore_values):
    _testing.set_link_constant_on_thread("command_port", 9100)
    assert system.command_port == 9100
    _testing.set_link_constant_on_thread("command_ip", "127.0.0.1")
    assert system.command_ip == "127.0.0.1"


def test_replacements_are_not_checked(restore_values):
    system.serial_baudrate = "fast"
    assert system.serial_baudrate == "fast"
    assert _testing.link_constant_cpp("serial_baudrate") == "fast"


def test_concurrent_readers_and_writers(restore_values):
    stop = threading.Event()
    seen = set()

    def reader():
        while not stop.is_set():
            seen.add(system.command_port)

    t = threading.Thread(target=reader)
    t.start()
    for i in range(200):
        _testing.set_link_constant_on_thread("command_port", 9000 + (i % 3))
    stop.set()
    t.join()
    assert seen <= {9000, 9001, 9002}


def test_cpp_thread_exception_is_printed_not_fatal(capfd, restore_values):
    # The thread helper's catch-all: one line naming the thread, and the interpreter lives on.
    _testing.set_link_constant_on_thread("no_such_constant", 1)
    assert capfd.readouterr().err == "link-constant: 'no_such_constant'\n"  # a library thread's line
    _testing.set_link_constant_on_thread("command_port", 9101)
    assert system.command_port == 9101


NAMES = ["command_ip", "command_port", "serial_baudrate", "mavlink_system_id", "mavlink_component_id",
         "mavlink_component_file_id", "device"]


def test_values_are_listed_and_star_imported(restore_values):
    assert set(NAMES) <= set(dir(system))
    system.command_port = 9123
    ns = {}
    exec("from tarvik.system.system import *", ns)
    assert [n for n in ns if n != "__builtins__"] == NAMES
    assert ns["command_port"] == 9123 and ns["device"] == system.device
