import codecs
import datetime
import inspect
import itertools
import os
import signal
import sys
import threading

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
from line_support import library_lines_written  # noqa: E402
import process_support  # noqa: E402

# Every process started from here on carries this pytest process's pid (process_support).
process_support.mark_this_process()


def pytest_configure(config):
    register(config)
    config.addinivalue_line("markers", "alone: a peer in the test's process that must keep pace with a flood; "
                            "run after the parallel tests, with no other test beside it")


# --- parallel runs (pytest-xdist, `-n auto --dist loadgroup`) -------------------------------------
# The tests mostly wait (on peers, time-outs, servers, children): a test process keeps about a
# third of a core busy, so three workers per core keep the processors busy without a queue.
WORKERS_PER_CORE = 3
MAX_WORKERS = 16


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_auto_num_workers(config):
    """`-n auto`: TARVIK_TEST_WORKERS when set, otherwise three workers per core this process may
    run on (its affinity: `taskset -c 0,1` gives 6), at least 4 and at most 16."""
    given = os.environ.get("TARVIK_TEST_WORKERS", "").strip()
    if given:
        return max(1, int(given))
    return max(4, min(MAX_WORKERS, WORKERS_PER_CORE * len(os.sched_getaffinity(0))))


_HERE = os.path.dirname(os.path.abspath(__file__))
_TOOLS = os.path.normpath(os.path.join(_HERE, "..", "..", "tools"))


def _own_fixture(fixturedef):
    """A fixture of these tests or of tools/ (not one of pytest's or a plugin's)."""
    try:
        path = os.path.abspath(sys.modules[fixturedef.func.__module__].__file__)
    except (AttributeError, KeyError, TypeError):
        return False
    return path.startswith(_HERE + os.sep) or path.startswith(_TOOLS + os.sep)


def _shared_resources(item):
    """What the test shares with other tests of the same process, by name: each session-scoped
    fixture of ours (a server or a display made once per process), and each module- or
    class-scoped one that holds something until its tests end (a generator: a server of the
    module's own). A wider fixture that returns data (a clip, a model file) is made again in each
    worker that runs one of its tests, which costs less than a long group in one worker."""
    info = getattr(item, "_fixtureinfo", None)
    if info is None:
        return []
    keys = []
    for name in info.names_closure:
        defs = info.name2fixturedefs.get(name)
        if not defs or not _own_fixture(defs[-1]):
            continue
        scope = defs[-1].scope
        if scope == "session":
            keys.append(name)
        elif scope in ("module", "class", "package") and inspect.isgeneratorfunction(defs[-1].func):
            keys.append(f"{item.path.name}::{name}")
    return keys


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    """Puts the tests that must share one worker in one xdist group (`--dist loadgroup`): those
    using the same shared fixture (see _shared_resources), joined over every test that uses two.
    A group a test names itself (@pytest.mark.xdist_group) is joined the same way. The names are
    the same in every worker (they depend on the collection only)."""
    parent = {}

    def find(k):
        while parent.setdefault(k, k) != k:
            parent[k] = parent[parent[k]]
            k = parent[k]
        return k

    def union(a, b):
        ra, rb = find(a), find(b)
        if ra != rb:
            parent[max(ra, rb)] = min(ra, rb)

    per_item = [_shared_resources(item) for item in items]
    # A fixture every test uses (an autouse one) shares nothing worth a group: it would put the
    # whole run in one worker.
    everywhere = set.intersection(*map(set, per_item)) if len(items) > 1 else set()
    keyed = []
    for item, shared in zip(items, per_item):
        keys = [k for k in shared if k not in everywhere]
        for mark in item.iter_markers("xdist_group"):
            keys.append(str(mark.args[0] if mark.args else mark.kwargs.get("name", "default")))
        for k in keys[1:]:
            union(keys[0], k)
        keyed.append((item, keys))
    for item, keys in keyed:
        if keys:
            item.add_marker(pytest.mark.xdist_group(find(keys[0])))
    _longest_waits_first(items)


def _time_out(item):
    mark = item.get_closest_marker("timeout")
    if mark is None:
        return 0.0
    return float(mark.args[0] if mark.args else mark.kwargs.get("timeout", 0) or 0)


def _longest_waits_first(items):
    """Runs the modules whose tests may wait longest (the longest time-out a module gives a test
    of its own) first, each module's tests together and in their order: the slow waits on peers
    (cameras, servers, child programs) then overlap with the many short tests instead of being
    handed out last, when the other workers have nothing left to do."""
    longest = {}
    for item in items:
        longest[item.path] = max(longest.get(item.path, 0.0), _time_out(item))
    items.sort(key=lambda item: -longest[item.path])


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


# At most this long at a test's end for the lines its library threads queued (a few lines take
# milliseconds; the bound is for a line thread that no longer moves). TARVIK_TEST_LINES_BOUND: the
# tests of this wait, shorter.
LINES_BOUND = float(os.environ.get("TARVIK_TEST_LINES_BOUND", "5"))


@pytest.hookimpl(hookwrapper=True, trylast=True)
def pytest_runtest_call(item):
    """The lines a test's call queued are out before pytest's capture of the call is suspended:
    between a test's phases the standard descriptors are the run's own, and a line written then
    would land there, in no test's output."""
    yield
    if "tarvik" in sys.modules:
        library_lines_written(LINES_BOUND)


@pytest.fixture(autouse=True)
def library_lines_out():
    """At the test's end, once its other fixtures have ended (links stopped, drones gone), the
    library's line thread has written the lines queued so far, before pytest's capture of the test
    closes: they land in this test's output, never in a later test's. Nothing when the library
    was never imported; one look at the line writer's counts when nothing is queued. Fails the
    test (at its teardown) when the lines are still not out after LINES_BOUND."""
    yield
    if "tarvik" not in sys.modules:
        return
    if not library_lines_written(LINES_BOUND):
        from tarvik import _testing
        pytest.fail(f"the library's line thread has not written the lines queued by the test's end "
                    f"{LINES_BOUND} s later: {_testing.line_writer_counts()}", pytrace=False)


# At a test's end, this long at most for the processes it started to end by themselves (a program
# it ended still reaping its own children) before they are killed and the test fails.
PROCESS_GRACE = 10.0
# At the run's end, this long for the processes its tests started (a guardian whose program was a
# worker ends once that worker has ended) before they are killed and the run fails.
RUN_GRACE = 15.0


@pytest.fixture(autouse=True)
def no_process_left():
    """A test leaves no process of its own running, whether it passed, failed or timed out: the
    processes started under this one during the test and still running at its end (once its
    other fixtures have ended) are given PROCESS_GRACE to end, then killed, each by its id, and
    the test fails naming them."""
    before = set(process_support.descendants())
    yield
    left = process_support.end_left(lambda: process_support.own_new(before), PROCESS_GRACE)
    if left:
        pytest.fail(f"the test left processes running (killed now): {process_support.described(left)}",
                    pytrace=False)


@pytest.hookimpl(hookwrapper=True)
def pytest_fixture_setup(fixturedef, request):
    """What a fixture of wider scope than a test starts lives across tests (process_support.keep),
    also when a test asks for it in its middle."""
    if fixturedef.scope == "function":
        yield
        return
    before = set(process_support.descendants())
    yield
    process_support.keep(set(process_support.descendants()) - before)


@pytest.hookimpl(hookwrapper=True)
def pytest_sessionfinish(session):
    """The run fails when a process its tests started (under any of its workers, however
    reparented since) still runs once the workers have ended: each is named and killed by its id.
    Not in an xdist worker: the run's own process looks once all of them are gone."""
    yield
    if hasattr(session.config, "workerinput"):
        return
    left = process_support.end_left(process_support.started_by, RUN_GRACE)
    if left:
        message = f"processes the tests started still ran at the run's end (killed now): {process_support.described(left)}"
        reporter = session.config.pluginmanager.get_plugin("terminalreporter")
        if reporter is not None:
            reporter.write_sep("=", "processes left running", red=True)
            reporter.write_line(message, red=True)
        else:
            print(message, file=sys.stderr)
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def _readouterr_once_lines_written(self):
    """A capture fixture's read (capsys, capfd and their binary forms), once the library's line
    thread has done with the lines queued so far: a line a library thread said just before the read
    is in it. Nothing is waited for when the library was never imported, nor when nothing is
    queued; a line thread that no longer moves delays the read by LINES_BOUND at most (the test's
    end then fails, see library_lines_out). A check that a line was never written only gets
    stronger."""
    if "tarvik" in sys.modules:
        library_lines_written(LINES_BOUND)
    return _readouterr(self)


_readouterr = _pytest.capture.CaptureFixture.readouterr
_pytest.capture.CaptureFixture.readouterr = _readouterr_once_lines_written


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
    """The process-wide device-protocol values put back after every test (ending after the test's
    own fixtures, so its links are stopped by then), and the command encoder rebuilt from them."""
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
    background job of a non-interactive shell). Child interpreters: child_python.python_c.
    The test's timers still pending at its end (a `threading.Timer` of `interrupt_main` that a
    failure cut short) are cancelled: a Ctrl-C meant for this test never reaches a later one; one
    that comes during this teardown fails this test."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    try:
        for t in threading.enumerate():
            if isinstance(t, threading.Timer):
                t.cancel()
                t.join(5)
    except KeyboardInterrupt:
        pytest.fail("a Ctrl-C the test started came after its end", pytrace=False)
    finally:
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
