"""The tarvik.logging package: its exports, the interface's abstract check, and how it loads
when the PostgreSQL store's module cannot."""

import subprocess
import sys
import textwrap

import pytest

import tarvik.logging as L
from tarvik.logging import base, models, postgres_logger, sqlite_logger

pytestmark = pytest.mark.timeout(60)

OPERATIONS = ["start_session", "end_session", "get_session", "list_sessions", "log_telemetry",
              "log_telemetry_batch", "get_telemetry", "log_command", "get_commands", "close"]


def test_exports():
    assert L.__all__ == ["FlightLogger", "FlightSession", "TelemetryRecord", "CommandRecord", "SQLiteLogger",
                         "PostgresLogger", "FileLoggerMiddleware", "CommandLogger", "create_logging_wrapper"]
    assert L.FlightLogger is base.FlightLogger
    assert (L.FlightSession, L.TelemetryRecord, L.CommandRecord) == (
        models.FlightSession, models.TelemetryRecord, models.CommandRecord)
    assert L.SQLiteLogger is sqlite_logger.SQLiteLogger
    assert L.PostgresLogger is postgres_logger.PostgresLogger


def test_flight_logger_is_abstract_in_all_ten_operations():
    assert sorted(L.FlightLogger.__abstractmethods__) == sorted(OPERATIONS)
    with pytest.raises(TypeError, match="abstract"):
        L.FlightLogger()
    assert L.FlightLogger.__bases__ == (object,)
    assert [n for n in vars(L.FlightLogger) if n in OPERATIONS] == OPERATIONS  # slot order


def implementation(skip=None):
    def op(self, *args, **kwargs):
        return "done"

    return type("Store", (L.FlightLogger,), {name: op for name in OPERATIONS if name != skip})


@pytest.mark.parametrize("missing", OPERATIONS)
def test_an_implementation_lacking_one_operation_cannot_be_made(missing):
    with pytest.raises(TypeError, match=missing):
        implementation(skip=missing)()


def test_a_complete_implementation_can_be_made():
    store = implementation()()
    assert isinstance(store, L.FlightLogger) and store.close() == "done"


def test_the_abstract_bodies_do_nothing_useful():
    with pytest.raises(NotImplementedError):
        L.FlightLogger.start_session(implementation()(), 1)


def test_both_stores_fill_every_operation():
    for cls in (L.SQLiteLogger, L.PostgresLogger):
        assert issubclass(cls, L.FlightLogger) and not cls.__abstractmethods__


def run(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=30)


FAILING_FINDER = """
    import sys
    import tarvik  # its own finder goes first in sys.meta_path; this one goes before it
    class Refuse:
        def find_spec(self, name, path=None, target=None):
            if name == "tarvik.logging.postgres_logger":
                raise {error}("refused for the test")
            return None
    sys.meta_path.insert(0, Refuse())
"""


@pytest.mark.parametrize("error", ["ImportError", "ModuleNotFoundError"])
def test_an_import_failure_of_the_postgres_module_leaves_none(error):
    out = run(FAILING_FINDER.format(error=error) + """
    import tarvik.logging as L
    print(L.PostgresLogger, len(L.__all__), "PostgresLogger" in L.__all__, L.SQLiteLogger.__name__)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["None", "9", "True", "SQLiteLogger"]


def test_any_other_failure_of_the_postgres_module_fails_the_package():
    out = run(FAILING_FINDER.format(error="RuntimeError") + """
    try:
        import tarvik.logging
    except RuntimeError as e:
        print("failed:", e)
    """)
    assert out.stdout.strip() == "failed: refused for the test", out.stderr
