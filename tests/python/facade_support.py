"""A stand-in control server for the facade tests, and their fixtures.

FakeServer takes the place of velkiron.Controlserver (the facade looks the name up when it is
built): it records every call with its arguments and answers from `results`; its `_datacenter`
is a FakeDataCenter that the test fills, with the receive time of each entry on the clock of
time.monotonic(), so the facade's tests never touch the process-wide data center.
"""
import json
import pathlib
import threading
import time

import pytest

import telemetry_support as tf
import velkiron
from tarvik import _testing
from tarvik.system.datacenter import DataCenter


class FakeDataCenter:
    def __init__(self):
        self.entries = {}
        self.counts = {}

    def put(self, kind, msg, at=None):
        self.entries[kind] = (msg, time.monotonic() if at is None else at)
        self.counts[kind] = self.counts.get(kind, 0) + 1

    def get_data(self, device, datatype, id=0):
        assert (device, id) == ("Plane", 0)
        entry = self.entries.get(datatype)
        return None if entry is None else entry[0]

    def get_received_time(self, device, datatype, id=0):
        entry = self.entries.get(datatype)
        return None if entry is None else entry[1]

    def get_received_count(self, device, datatype, id=0):
        return self.counts.get(datatype, 0)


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


SIM_FAST = 0.2  # the control server's waits and pauses in the tests against the simulated drone


@pytest.fixture
def fresh(protocol_values, workdir):
    """An empty data center and the control server's waits scaled by SIM_FAST; both put back
    afterwards (the test module imports protocol_values and workdir too)."""
    DataCenter().empty_datacenter()
    _testing.set_task_time_scale(SIM_FAST)
    yield
    _testing.set_task_time_scale(1.0)
    DataCenter().empty_datacenter()


def connected_to(sim_drone, **options):
    """A facade connected to the simulated drone (its call journal in ./logs unless switched off)."""
    v = velkiron.Velkiron(config=options.pop("config", None) or sim_drone.drone_config(),
                          enable_file_logging=options.pop("enable_file_logging", False), **options)
    v.connect("127.0.0.1")
    return v


@pytest.fixture
def facade(sim_drone, fresh):
    """A facade connected to the simulated drone, whose record of what it received starts empty
    (the test module imports fresh too)."""
    v = connected_to(sim_drone)
    sim_drone.clear()
    yield v
    v.disconnect()


def while_counting(call):
    """Runs call() while another thread counts in steps of 5 ms; (result, seconds, steps). Many
    steps during a long call mean the call left the GIL to others while it waited."""
    ticks, stop = [0], threading.Event()

    def count():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.005)
    t = threading.Thread(target=count)
    t.start()
    try:
        start = time.monotonic()
        result = call()
        took = time.monotonic() - start
    finally:
        stop.set()
        t.join()
    return result, took, ticks[0]


async def cancel_entry_while_connecting(face, sims, connecting_for=0.5):
    """Enters `async with face` while every simulated drone in `sims` answers 1.5 s late, cancels
    the entry after `connecting_for` seconds and gives how long the cancel took (the drones answer
    at once again afterwards)."""
    import asyncio
    for s in sims:
        s.misbehave(delay=1.5)

    async def body():
        async with face:
            pass
    task = asyncio.ensure_future(body())
    await asyncio.sleep(connecting_for)
    t0 = time.monotonic()
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass
    else:
        raise AssertionError("the entry was not cancelled")
    took = time.monotonic() - t0
    for s in sims:
        s.misbehave()
    return took


def readme_block(first_line):
    """The README's indented code block that begins with `first_line` (indent removed)."""
    text = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
    start = text.index("    " + first_line)
    block = []
    for line in text[start:].splitlines():
        if line and not line.startswith("    "):
            break
        block.append(line[4:])
    return "\n".join(block)


def run_readme_fleet_block(first_line, fleet, monkeypatch, tmp_path, name):
    """Runs a README fleet example against simulated drones: its configurations take the fleet's
    ports, its journals go to tmp_path."""
    from tarvik.config import NetworkConfig
    ports = {k: v for k, v in fleet[0].network_overrides().items() if k != "drone_ip"}

    def network(**fields):   # the README's configurations, on this fleet's ports
        return NetworkConfig(**{**fields, **ports})
    monkeypatch.setattr(velkiron, "NetworkConfig", network)
    monkeypatch.chdir(tmp_path)   # its call journals
    exec(compile(readme_block(first_line), "README.md", "exec"), {"__name__": name})


def facade_class(monkeypatch, connect=None, disconnect=None):
    """velkiron.Velkiron replaced by a subclass whose connect/disconnect first run the given
    hooks (index of the member, in the order made); every facade made is listed."""
    made = []
    real = velkiron.Velkiron

    class Member(real):
        def connect(self, *a, **k):
            if connect is not None:
                connect(made.index(self))
            return super().connect(*a, **k)

        def disconnect(self, *a, **k):
            if disconnect is not None:
                disconnect(made.index(self))
            return super().disconnect(*a, **k)

    def make(*a, **k):
        v = Member(*a, **k)
        made.append(v)
        return v
    monkeypatch.setattr(velkiron, "Velkiron", make)
    return made
