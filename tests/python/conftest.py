import codecs
import datetime
import itertools
import json
import os
import signal
import sys

import _pytest.capture
import pytest

# Tests import the staged build when PYTHONPATH points at one, the installed package otherwise.
# They never reach the drone's real address: anything that could open a socket is given
# 127.0.0.1 explicitly.
os.environ.setdefault("TARVIK_TEST", "1")

# The simulated drone lives in tools/ (test infrastructure, not shipped).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

from simdrone.fixtures import make_sim_drone, make_sim_fleet, register, sim_drone, sim_fleet  # noqa: E402,F401
from display_support import virtual_display  # noqa: E402,F401



def pytest_configure(config):
    register(config)


def _snap_from_last_read(self):
    """pytest's descriptor capture, read without rewinding its file. pytest's own snap() seeks to
    the start, reads and truncates; a line a link thread writes meanwhile moves the file offset
    every writer shares, so the read could start at the end (finding nothing) and the truncation
    drop what the test printed, or the line land over it. Here the file is never moved or cut:
    each read starts where the last ended (pread), and writers only ever add to its end."""
    self._assert_state("snap", ("started", "suspended"))
    fd, pos, chunks = self.tmpfile.fileno(), getattr(self, "_read_to", 0), []
    while chunk := os.pread(fd, 1 << 16, pos):
        chunks.append(chunk)
        pos += len(chunk)
    self._read_to = pos
    data = b"".join(chunks)
    if isinstance(self.EMPTY_BUFFER, bytes):
        return data
    if not hasattr(self, "_decoder"):   # a character cut by a write under way is finished next time
        self._decoder = codecs.getincrementaldecoder("utf-8")("replace")
    return self._decoder.decode(data)


for _cls in (_pytest.capture.FDCaptureBinary, _pytest.capture.FDCapture):
    assert hasattr(_cls, "snap") and hasattr(_cls, "_assert_state"), "pytest's capture changed"
    _cls.snap = _snap_from_last_read


# The device-protocol values every layer reads at the moment of use, per module. Constructing a
# Controlserver (also through a Velkiron) applies its configuration to the whole process
# (apply_runtime_config: the simulated drone's 127.0.0.1 and ports), and telemetry teaches the
# drone id and this host's octet.
RUNTIME_VALUES = {
    "tarvik.system.system": ("command_ip", "command_port", "serial_baudrate", "mavlink_system_id",
                             "mavlink_component_id", "mavlink_component_file_id", "device"),
    "tarvik.orvo.config": ("serial_baudrate", "mavlink_system_id", "mavlink_component_id",
                           "mavlink_component_file_id", "command_protocol", "bind_client", "drone_id"),
}


def _runtime_values():
    import importlib
    return {(module, name): getattr(importlib.import_module(module), name)
            for module, names in RUNTIME_VALUES.items() for name in names}


@pytest.fixture(autouse=True)
def runtime_values():
    """The process-wide device-protocol values put back after every test (the last fixture to end,
    so the test's links are stopped by then), and the command encoder rebuilt from them."""
    saved = _runtime_values()
    yield
    if _runtime_values() == saved:
        return
    for (module, name), value in saved.items():
        setattr(sys.modules[module], name, value)
    import tarvik.orvo.commandprocessor as commandprocessor
    commandprocessor.refresh_runtime_config()


@pytest.fixture
def python_sigint():
    """Python's own SIGINT handler in this process for the test, so that SIGINT and
    _thread.interrupt_main() raise KeyboardInterrupt also in a run started with SIGINT ignored (a
    background job of a non-interactive shell). Child interpreters: child_python.python_c."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    if previous is not None:  # None: a handler set outside Python, which cannot be put back
        signal.signal(signal.SIGINT, previous)


class JournalDay:
    """The journals' wall clock, fixed for a test (tarvik._testing.set_journal_clock)."""

    def __init__(self):
        from tarvik import _testing
        self._testing = _testing
        self.set(datetime.datetime(2025, 3, 7, 9, 30, 12, 504211))

    def set(self, when):
        self.now = when
        self._testing.set_journal_clock(when)

    @property
    def iso_date(self):
        return self.now.date().isoformat()


@pytest.fixture
def journal_day(tmp_path, monkeypatch):
    """A fixed journal clock and a fresh working directory (the journals' default "logs" lands there)."""
    monkeypatch.chdir(tmp_path)
    day = JournalDay()
    yield day
    day._testing.set_journal_clock(None)


@pytest.fixture
def journal_lines():
    """Reads the records of a JSON Lines file (NaN and Infinity accepted); each line ends in one line feed."""
    def read(path):
        text = path.read_text(encoding="ascii")
        assert text == "" or text.endswith("\n")
        return [json.loads(line) for line in text.splitlines()]
    return read


class BadDump:
    """A value whose serialisation fails (its model_dump raises) while its text form works."""
    __slots__ = ()

    def model_dump(self):
        raise RuntimeError("dump failed")

    def __str__(self):
        return "BadDump()"


@pytest.fixture
def bad_dump():
    return BadDump()


@pytest.fixture(scope="session")
def postgres_server():
    """A PostgreSQL server of its own for the test run (see pgcluster.py); skipped when the
    server package is not installed."""
    import pgcluster

    yield from pgcluster.running_cluster()


_schema_numbers = itertools.count(1)


@pytest.fixture
def pg_dsn(postgres_server):
    """A connection string whose tables live in a schema of their own, fresh for each test."""
    import pgcluster

    return pgcluster.schema_dsn(postgres_server, f"t{next(_schema_numbers)}")
