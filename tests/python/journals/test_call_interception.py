"""Live calls in the call journal: the wrapper of CommandLogger.log, a facade-style attribute hook
built on it, and the logging proxy of create_logging_wrapper with its manual-flight frames."""
import gc
import inspect
import pathlib
import threading
import time
import typing
import weakref

import pytest

import tarvik.logging.command_logger as cl
from tarvik.core.exceptions import DroneConnectionError
from tarvik.logging import CommandLogger, create_logging_wrapper
from tarvik.logging.command_logger import LoggingWrapper

pytestmark = pytest.mark.timeout(60)


@pytest.fixture
def records(journal_day, journal_lines):
    return lambda prefix="commands": journal_lines(pathlib.Path("logs") / f"{prefix}_{journal_day.iso_date}.jsonl")


class Drone:
    """A stand-in for the facade: public methods and a manual flight that reports every frame."""

    speed = 3

    def __init__(self, failing_frames=()):
        self.failing_frames = set(failing_frames)

    def takeoff(self, height_cm=100, led=None, blocking=True):
        """Takes off."""
        return "SUCCESS"

    def battery(self):
        return None

    def get_position(self):
        return (1, 2, 3)

    def connect(self, ssid, password, token):
        return True

    def broken(self):
        raise DroneConnectionError("Failed to connect to drone")

    def manual_fly(self, duration_sec, forward=0.0, right=0.0, up=0.0, rotate=0.0, rate_hz=20, on_frame=None):
        x, y, z, r = int(forward * 1000), int(right * 1000), int(up * 1000), int(rotate * 1000)
        frames = int(duration_sec * rate_hz)
        all_ok = True
        for i in range(frames):
            ok = i not in self.failing_frames
            all_ok = all_ok and ok
            if on_frame:
                on_frame(x, y, z, r, i, ok)
        if on_frame:
            on_frame(0, 0, 0, 0, frames, True)
        return all_ok


class Facade(Drone):
    """The facade's attribute hook: every public callable comes back wrapped by its call journal."""

    def __init__(self, logger=None):
        self._command_logger = logger
        super().__init__()

    def __getattribute__(self, name):
        attr = object.__getattribute__(self, name)
        if name.startswith("_") or not callable(attr):
            return attr
        try:
            logger = object.__getattribute__(self, "_command_logger")
        except AttributeError:
            return attr
        if logger is None:
            return attr
        return logger.log(attr)

    def disconnect(self):
        self._command_logger.close()
        return True


# ---- the wrapper of log() -----------------------------------------------------------------------

def test_switch_and_exclusions(records):
    c = CommandLogger()
    d = Drone()
    takeoff = c.log(d.takeoff)
    c.disable()
    assert takeoff(50) == "SUCCESS"
    assert c.log(d.get_position)() == (1, 2, 3)
    c.enable()
    assert takeoff(60) == "SUCCESS"
    assert c.log(d.get_position)() == (1, 2, 3)
    r = records()
    assert len(r) == 1 and r[0]["args"] == {"height_cm": 60}


def test_successful_calls(records):
    c = CommandLogger()
    d = Drone()
    c.log(d.takeoff)()
    c.log(d.battery)()
    c.log_result = False
    c.log(d.takeoff)(blocking=False)
    r = records()
    assert list(r[0]) == ["timestamp", "method", "args", "result", "success", "elapsed_sec"]
    assert r[0]["args"] == {} and r[0]["result"] == "SUCCESS" and r[0]["success"] is True
    assert r[0]["timestamp"] == "2025-03-07T09:30:12.504211"
    assert r[1]["result"] is None and "result" in r[1]
    assert list(r[2]) == ["timestamp", "method", "args", "success", "elapsed_sec"] and r[2]["args"] == {"blocking": False}


def test_failed_calls_are_recorded_and_raised_unchanged(records):
    c = CommandLogger()
    d = Drone()
    with pytest.raises(DroneConnectionError) as first:
        c.log(d.broken)()
    c.log_exceptions = False
    with pytest.raises(DroneConnectionError):
        c.log(d.broken)()
    r = records()
    assert list(r[0]) == ["timestamp", "method", "args", "exception", "success", "elapsed_sec"]
    assert r[0]["exception"] == {"type": "DroneConnectionError", "message": "Failed to connect to drone"}
    assert r[0]["success"] is False
    assert list(r[1]) == ["timestamp", "method", "args", "success", "elapsed_sec"] and r[1]["success"] is False
    assert first.value.__traceback__ is not None


def test_the_callers_error_is_the_very_object_raised(tmp_path):
    err = DroneConnectionError("x")

    def fail():
        raise err

    with pytest.raises(DroneConnectionError) as got:
        CommandLogger(tmp_path).log(fail)()
    assert got.value is err


def test_an_interrupt_is_recorded_without_an_outcome_and_passes_on(records):
    def stop(n):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        CommandLogger().log(stop)(1)
    r = records()
    assert list(r[0]) == ["timestamp", "method", "args", "elapsed_sec"] and r[0]["args"] == {"n": 1}


def test_duration_comes_from_the_monotonic_clock(records):
    # The journal's wall clock stands still in this test; the duration still grows.
    c = CommandLogger()
    c.log(time.sleep)(0.05)
    r = records()
    assert r[0]["elapsed_sec"] >= 0.04
    assert r[0]["timestamp"] == "2025-03-07T09:30:12.504211"


def test_wrapper_takes_over_the_descriptive_attributes():
    c = CommandLogger()

    def fly(height: int = 1) -> str:
        """Flies."""
        return "up"

    fly.marker = "m"
    w1, w2 = c.log(fly), c.log(fly)
    assert w1 is not w2
    assert (w1.__name__, w1.__qualname__, w1.__doc__, w1.__module__) == ("fly", fly.__qualname__, "Flies.", __name__)
    assert w1.__wrapped__ is fly and w1.marker == "m" and w1.__annotations__ == fly.__annotations__
    assert inspect.signature(w1) == inspect.signature(fly)
    assert c.log(Drone().takeoff).__name__ == "takeoff"


def test_wrapper_as_a_method_decorator(records):
    c = CommandLogger()

    class Pilot:
        @c.log
        def climb(self, cm):
            return cm * 2

    assert Pilot().climb(5) == 10
    assert records()[0]["args"] == {"cm": 5} and records()[0]["method"] == "climb"


def test_journalling_never_changes_the_outcome(records, capfd, bad_dump):
    loop = [1]
    loop.append(loop)
    result = bad_dump
    c = CommandLogger()

    def echo(value, other):
        return result

    assert c.log(echo)(loop, other=loop) is result
    r = records()[0]
    assert r["args"] == {"value": [1, "<cycle>"], "other": [1, "<cycle>"]}
    assert r["result"] == {"_type": "BadDump", "_error": "RuntimeError: dump failed"} and r["success"] is True
    assert capfd.readouterr().err.count("[CommandLogger] Cannot serialise") == 1


def test_a_broken_argument_serialiser_does_not_stop_the_call(records, capfd):
    class Mine(CommandLogger):
        def _serialize_args(self, func, args, kwargs):
            raise RuntimeError("no args today")

    assert Mine().log(Drone().takeoff)(5) == "SUCCESS"
    assert records()[0]["args"] == {"_error": "RuntimeError: no args today"}
    assert "Cannot serialise the arguments of takeoff: RuntimeError: no args today" in capfd.readouterr().err


def test_secret_arguments_are_masked(records):
    CommandLogger().log(Drone().connect)("home", "hunter2", token=77)
    assert records()[0]["args"] == {"ssid": "home", "password": "***", "token": 77}


def test_records_from_many_threads_stay_whole(records):
    c = CommandLogger()
    d = Drone()

    def work(n):
        w = c.log(d.takeoff)
        for i in range(100):
            w(n * 1000 + i, led="x" * (n * 10))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    r = records()
    assert sorted(x["args"]["height_cm"] for x in r) == sorted(n * 1000 + i for n in range(8) for i in range(100))


def test_wrappers_in_reference_cycles_are_collected():
    c = CommandLogger()
    d = Drone()
    d.keep = c.log(d.takeoff)  # d -> wrapper -> bound method -> d
    p = create_logging_wrapper(d, c)
    d.proxy = p  # d -> proxy -> d
    gone = weakref.ref(d)
    del d, p
    gc.collect()
    assert gone() is None


# ---- every journal state runs the call once ---------------------------------------------------------

class Counted(Facade):
    """A facade stand-in whose takeoff counts its calls and ends as told."""

    def __init__(self, outcome, logger=None):
        super().__init__(logger)
        self.outcome, self.calls = outcome, 0
        self.error = DroneConnectionError("no link") if outcome == "raises" else KeyboardInterrupt()

    def takeoff(self, height_cm=100):
        self.calls += 1
        if self.outcome == "returns":
            return "SUCCESS"
        raise self.error


class Refusing(set):
    """An exclusion set that cannot answer: the journal's own step fails."""

    def __contains__(self, name):
        raise RuntimeError("cannot look")


class Replaced(CommandLogger):
    def log(self, func):
        return super().log(func)


JOURNALS = {
    "enabled": lambda: CommandLogger(),
    "disabled": lambda: _disabled(CommandLogger()),
    "excluded": lambda: CommandLogger(exclude_methods={"takeoff"}),
    "failing": lambda: _refusing(CommandLogger()),
    "replaced": lambda: Replaced(),
    "replaced and disabled": lambda: _disabled(Replaced()),
}


def _disabled(c):
    c.disable()
    return c


def _refusing(c):
    c.exclude_methods = Refusing()
    return c


ROADS = {
    "log": lambda c, d: c.log(d.takeoff),
    "proxy": lambda c, d: create_logging_wrapper(d, c).takeoff,
    "facade": lambda c, d: (setattr(d, "_command_logger", c), d.takeoff)[1],
}


@pytest.mark.parametrize("outcome", ["returns", "raises", "interrupt"])
@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("state", list(JOURNALS))
def test_every_journal_state_runs_the_call_once(records, capfd, state, road, outcome):
    d = Counted(outcome)
    takeoff = ROADS[road](JOURNALS[state](), d)
    if outcome == "returns":
        assert takeoff(70) == "SUCCESS"
    else:
        with pytest.raises(BaseException) as got:
            takeoff(70)
        assert got.value is d.error
    assert d.calls == 1
    out, err = capfd.readouterr()
    assert (out + err).count("Error logging call of takeoff") == (state == "failing")
    if state in ("enabled", "replaced"):
        assert [r["method"] for r in records()] == ["takeoff"]
    else:
        assert not pathlib.Path("logs").exists()


@pytest.mark.parametrize("outcome", ["returns", "raises", "interrupt"])
def test_a_facade_without_a_journal_runs_the_call_once(outcome):
    d = Counted(outcome)
    if outcome == "returns":
        assert d.takeoff(70) == "SUCCESS"
    else:
        with pytest.raises(BaseException) as got:
            d.takeoff(70)
        assert got.value is d.error
    assert d.calls == 1


@pytest.mark.parametrize("outcome", ["returns", "raises"])
@pytest.mark.parametrize("excluded", [False, True], ids=["journalled", "excluded"])
@pytest.mark.parametrize("road", ["log", "proxy"])
def test_a_name_utf8_cannot_hold_runs_the_call_once(records, capfd, road, excluded, outcome):
    name = "take\udc80off"
    calls, error = [], DroneConnectionError("no link")

    def takeoff(height_cm):
        calls.append(height_cm)
        if outcome == "raises":
            raise error
        return "SUCCESS"
    takeoff.__name__ = name
    c = CommandLogger(exclude_methods={name} if excluded else set())
    holder = type("Holder", (), {name: staticmethod(takeoff)})()
    call = c.log(takeoff) if road == "log" else getattr(create_logging_wrapper(holder, c), name)
    if outcome == "returns":
        assert call(70) == "SUCCESS"
    else:
        with pytest.raises(DroneConnectionError) as got:
            call(70)
        assert got.value is error
    assert calls == [70]
    out, err = capfd.readouterr()
    assert "Error logging" not in out + err
    if excluded:
        assert not pathlib.Path("logs").exists()
    else:
        [r] = records()
        assert (r["method"], r["success"]) == ("take\\udc80off", outcome == "returns")


class Interrupted(CommandLogger):
    """A journal whose writing is interrupted (Ctrl-C while it writes)."""

    def _write_record(self, record):
        raise KeyboardInterrupt


@pytest.mark.parametrize("outcome", ["returns", "raises"])
def test_an_interrupt_in_the_journal_reaches_the_caller(records, capfd, outcome):
    calls, error = [], DroneConnectionError("no link")

    def takeoff():
        calls.append(1)
        if outcome == "raises":
            raise error
        return "SUCCESS"
    with pytest.raises(KeyboardInterrupt) as got:
        Interrupted().log(takeoff)()
    assert calls == [1]
    assert got.value.__context__ is (error if outcome == "raises" else None)
    out, err = capfd.readouterr()
    assert "Error logging" not in out + err


@pytest.mark.parametrize("state", ["enabled", "disabled", "excluded", "failing"])
def test_a_flight_stopped_by_its_callback_flies_once(records, state):
    seen = []

    def on_frame(x, y, z, r, idx, ok):
        seen.append(idx)
        if idx == 2:
            raise ValueError("stop here")

    c = JOURNALS[state]()
    if state == "excluded":
        c.exclude_methods = {"manual_fly"}
    with pytest.raises(ValueError, match="stop here"):
        create_logging_wrapper(Drone(), c).manual_fly(0.5, forward=0.5, on_frame=on_frame)
    assert seen == [0, 1, 2]


# ---- the facade's hook --------------------------------------------------------------------------

def test_facade_hook(records, capfd):
    f = Facade(CommandLogger())
    assert f.takeoff is not f.takeoff and f.takeoff.__name__ == "takeoff"
    assert f.speed == 3 and f._command_logger is object.__getattribute__(f, "_command_logger")
    f.takeoff(80)
    f.get_position()
    f.disconnect()  # closes the journal, then its own record reopens the day's file
    assert [r["method"] for r in records()] == ["takeoff", "disconnect"]
    assert capfd.readouterr().out.count("[CommandLogger] Logging to logs/commands_2025-03-07.jsonl") == 2
    plain = Facade(None)
    assert inspect.ismethod(plain.takeoff)


# ---- the proxy ----------------------------------------------------------------------------------

def test_proxy_forwards_and_journals(records):
    d = Drone()
    c = CommandLogger()
    p = create_logging_wrapper(d, c)
    assert isinstance(p, LoggingWrapper) and p._wrapped is d and p._logger is c
    assert p.speed == 3 and p.__class__ is LoggingWrapper
    with pytest.raises(AttributeError):
        p.no_such_thing
    assert p.takeoff(70) == "SUCCESS"
    assert p.takeoff.__name__ == "takeoff" and p.takeoff.__wrapped__ == d.takeoff
    assert records()[0]["method"] == "takeoff" and records()[0]["args"] == {"height_cm": 70}


def frames_of(r):
    return [(x["args"]["x"], x["args"]["y"], x["args"]["z"], x["args"]["r"], x["args"]["frame"], x["success"])
            for x in r if x["method"] == "manual_control_frame"]


def test_proxied_manual_flight_journals_every_frame(records):
    c = CommandLogger()
    p = create_logging_wrapper(Drone(), c)
    seen = []

    def on_frame(x, y, z, r, idx, ok):
        # Called after the frame's record is in the file.
        assert len(records()) == idx + 1
        seen.append((x, y, z, r, idx, ok))

    assert p.manual_fly(0.15, forward=0.5, up=-0.25, rate_hz=20, on_frame=on_frame) is True
    r = records()
    assert [x["method"] for x in r] == ["manual_control_frame"] * 4 + ["manual_fly"]
    assert seen == frames_of(r) == [(500, 0, -250, 0, 0, True), (500, 0, -250, 0, 1, True), (500, 0, -250, 0, 2, True),
                                    (0, 0, 0, 0, 3, True)]
    assert list(r[0]) == ["timestamp", "method", "success", "args", "result"] and r[0]["result"] is True
    assert list(r[0]["args"]) == ["x", "y", "z", "r", "frame"]
    assert r[4]["args"]["duration_sec"] == 0.15 and "on_frame" in r[4]["args"]
    assert list(r[4]["args"])[-1] == "on_frame"


@pytest.mark.parametrize("kwargs", [{}, {"on_frame": None}])
def test_frames_are_journalled_without_a_callback(records, kwargs):
    assert create_logging_wrapper(Drone(failing_frames={1}), CommandLogger()).manual_fly(0.1, **kwargs) is False
    r = records()
    assert frames_of(r) == [(0, 0, 0, 0, 0, True), (0, 0, 0, 0, 1, False), (0, 0, 0, 0, 2, True)]
    assert r[1]["result"] is False


@pytest.mark.parametrize("excluded, methods", [
    ({"manual_control_frame"}, ["manual_fly"]),
    ({"manual_fly"}, ["manual_control_frame"] * 3),
])
def test_excluded_flight_records(records, excluded, methods):
    create_logging_wrapper(Drone(), CommandLogger(exclude_methods=excluded)).manual_fly(0.1)
    assert [x["method"] for x in records()] == methods


def test_callback_given_by_position_meets_the_added_keyword(records):
    p = create_logging_wrapper(Drone(), CommandLogger())
    with pytest.raises(TypeError, match="multiple values"):
        p.manual_fly(0.1, 0, 0, 0, 0, 20, print)
    r = records()
    assert [x["method"] for x in r] == ["manual_fly"] and r[0]["success"] is False


def test_an_error_in_the_callback_ends_the_flight(records):
    def on_frame(x, y, z, r, idx, ok):
        if idx == 1:
            raise ValueError("stop here")

    with pytest.raises(ValueError, match="stop here"):
        create_logging_wrapper(Drone(), CommandLogger()).manual_fly(0.25, on_frame=on_frame)
    r = records()
    assert [x["method"] for x in r] == ["manual_control_frame"] * 2 + ["manual_fly"]
    assert r[-1]["exception"] == {"type": "ValueError", "message": "stop here"} and r[-1]["success"] is False


def test_proxy_around_a_journalling_facade_journals_twice(records):
    c = CommandLogger()
    p = create_logging_wrapper(Facade(c), c)
    p.manual_fly(0.1)
    assert [x["method"] for x in records()] == ["manual_control_frame"] * 3 + ["manual_fly", "manual_fly"]


def test_typing_variables_of_the_module():
    assert isinstance(cl.P, typing.ParamSpec) and isinstance(cl.R, typing.TypeVar)
    with pytest.raises(AttributeError):
        cl.no_such_name
