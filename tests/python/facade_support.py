"""A stand-in control server for the facade tests, and their fixtures.

FakeServer takes the place of velkiron.Controlserver (the facade looks the name up when it is
built): it records every call with its arguments and answers from `results`; its `_datacenter`
is a FakeDataCenter that the test fills, with the receive time of each entry on the clock of
time.monotonic(), so the facade's tests never touch the process-wide data center.
"""
import json
import pathlib
import time

import pytest

import telemetry_support as tf
import velkiron


class FakeDataCenter:
    def __init__(self):
        self.entries = {}

    def put(self, kind, msg, at=None):
        self.entries[kind] = (msg, time.monotonic() if at is None else at)

    def get_data(self, device, datatype, id=0):
        assert (device, id) == ("Plane", 0)
        entry = self.entries.get(datatype)
        return None if entry is None else entry[0]

    def get_received_time(self, device, datatype, id=0):
        entry = self.entries.get(datatype)
        return None if entry is None else entry[1]


class FakeServer:
    """Records calls as (name, args, kwargs); answers results[name] (an exception is raised)."""

    instances = []

    def __init__(self, runtime_config=None):
        self.runtime_config = runtime_config
        self._datacenter = FakeDataCenter()
        self._taskcontroller = None
        self.calls = []
        self.results = {"connect": True, "get_app_mode": 2, "send_manual_control": True,
                        "stop_manual_control": True, "send_app_heartbeat": True, "manual_fly": True}
        FakeServer.instances.append(self)

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def method(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            result = self.results.get(name)
            if isinstance(result, BaseException):
                raise result
            return result(*args, **kwargs) if callable(result) else result
        method.__name__ = name
        return method

    def names(self):
        return [c[0] for c in self.calls]

    def last(self, name=None):
        calls = [c for c in self.calls if name is None or c[0] == name]
        assert calls, f"no call of {name}"
        return calls[-1]


@pytest.fixture
def fake_server(monkeypatch):
    """Velkiron objects made in the test get a FakeServer; the fixture is the class."""
    FakeServer.instances = []
    monkeypatch.setattr(velkiron, "Controlserver", FakeServer)
    return FakeServer


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def ready(drone, battery=80, status=2, flight_data=True):
    """Marks a facade on a FakeServer connected, with a heartbeat of this connection."""
    drone._connected = True
    drone._connected_since = time.monotonic()
    dc = drone._server._datacenter
    dc.put("heartbeat", tf.message("REPORT_STATS", drone_status=status))
    if flight_data:
        dc.put("flight_data", tf.message("REPORT_FLIGHT_DATA", battery_volumn=battery))
    return drone


@pytest.fixture
def drone(fake_server, workdir):
    """A facade on a FakeServer, connected and ready, journalling into ./logs."""
    return ready(velkiron.Velkiron())


def journal(day=None):
    """The records of the call journal in ./logs (one day's file)."""
    files = sorted(pathlib.Path("logs").glob("commands_*.jsonl"))
    if not files:
        return []
    assert len(files) == 1
    return [json.loads(line) for line in files[0].read_text().splitlines()]
