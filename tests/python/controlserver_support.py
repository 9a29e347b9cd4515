"""Shared pieces of the control-server tests: servers that are always disconnected, a connected
server against the simulated drone, short waits, and the tasks a call runs recorded in place of
running them."""

import pytest

from taskcontroller_support import link_threads, protocol_values, wait_until  # noqa: F401

# A drone that answers fast: connect() sees its heartbeat and id within a few hundredths.
FAST_DRONE = pytest.mark.sim_drone(stats_hz=20, plane_status_hz=20)


@pytest.fixture
def time_scale():
    """set(f): every task and control-server wait lasts f times as long; put back after the test."""
    from tarvik import _testing

    class Scale:
        def set(self, factor):
            _testing.set_task_time_scale(factor)
    yield Scale()
    _testing.set_task_time_scale(1.0)


@pytest.fixture
def interfaces():
    """set(rows) / fail(): the host's interface list replaced for the test."""
    from tarvik import _testing

    class Interfaces:
        def set(self, rows):
            _testing.set_interface_addresses(rows)

        def fail(self):
            _testing.set_interface_addresses(fail=True)
    yield Interfaces()
    _testing.set_interface_addresses(None)


@pytest.fixture
def make_server(protocol_values, time_scale):
    """make_server(config=None): a Controlserver, disconnected (and its link stopped) after the test
    (before the time scale is put back)."""
    from tarvik.orvo.controlserver import Controlserver
    made = []

    def make(config=None):
        server = Controlserver(config)
        made.append(server)
        return server
    yield make
    time_scale.set(0.01)          # no test looks at the pause of these disconnects
    for server in made:
        server.disconnect()
        if server._taskcontroller is not None:
            server._taskcontroller.stop_all_task()


def connect(server, tmp_path=None, ip=None):
    log_dir = str(tmp_path / "logs") if tmp_path is not None else "logs"
    return server.connect(ip, enable_file_logging=False, log_dir=log_dir)


@pytest.fixture
def connected(sim_drone, make_server, time_scale, tmp_path):
    """A server connected to the simulated drone, with the drone's records cleared; waits short."""
    server = make_server(sim_drone.drone_config())
    assert connect(server, tmp_path)              # the full 3 s at most; it ends at the first heartbeat
    time_scale.set(0.05)
    sim_drone.wait_received("PLANE_ACK_EXTEND")   # the time synchronisation is in
    sim_drone.clear()
    return server


@pytest.fixture
def recorded_tasks():
    """The tasks that calls run, recorded (UserTask member, parameter dictionary) instead of run;
    `results[member]` is what the recorded task returns (None unless set)."""
    import tarvik.orvo.taskprocessor as tp

    class Recorder:
        def __init__(self):
            self.calls = []
            self.results = {}
    rec = Recorder()
    fakes = []
    def init(self, link, data):
        self._data = data
    for member in tp.UserTask:
        def work(self, _member=member):
            rec.calls.append((_member, self._data))
            return rec.results.get(_member)
        fakes.append(type("Recorded" + member.name, (), {"user_task": member, "work": work, "__init__": init}))
    tp.task_processor_list[:0] = fakes
    try:
        yield rec
    finally:
        del tp.task_processor_list[:len(fakes)]
