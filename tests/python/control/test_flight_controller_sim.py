"""The flight controller flying the simulated drone over loopback: real telemetry decoded into
the process-wide data center, real MANUAL_CONTROL frames, the drone's own motion."""

import importlib
import math
import socket
import threading

import pytest

import tarvik.orvo.mavlink as mavlink
from tarvik.control import ControllerConfig, ManualFlightController
from tarvik.orvo.mavanalyzer import MavAnalyzer
from tarvik.system.buffer import Buffer
from tarvik.system.event import Event
from telemetry_support import dc, runtime  # noqa: F401  (fixtures)

pytestmark = pytest.mark.timeout(120)

# A brisk drone and gains to match, so a flight takes seconds.
BRISK = {"stick_speed_cms": 500.0, "yaw_rate_dps": 360.0}
SETTINGS = dict(kp_xy=4.0, kd_xy=0.5, kp_z=4.0, kd_z=0.5, kp_yaw=5.0, kd_yaw=0.5, timeout_sec=30.0)
TARGET = dict(x=60, y=-40, z=130, yaw=45)


def sticks(forward, right, up, rotate):
    """The facade's scaling: each value limited to -1..1, whole thousandths toward zero."""
    return [int(max(-1.0, min(1.0, v)) * 1000) for v in (forward, right, up, rotate)]


def assert_arrived(sim_drone, result):
    assert result.success is True and result.reason == "Converged", result
    s = sim_drone.state()
    assert math.dist((s["x"], s["y"], s["z"]), (TARGET["x"], TARGET["y"], TARGET["z"])) <= 6.0
    assert abs((s["yaw"] - TARGET["yaw"] + 180) % 360 - 180) <= 4.0

    def neutral_last():
        last = sim_drone.received("MANUAL_CONTROL")[-1]
        return (last.x, last.y, last.z, last.r) == (0, 0, 0, 0)

    sim_drone.wait_for(neutral_last, timeout=5, message="the neutral command never arrived last")


class LoopbackLink:
    """What the controller uses of a connected facade, made of the library's own intake:
    telemetry received on the drone's status port and decoded into the data center by the frame
    reader; manual control sent as MANUAL_CONTROL frames by UDP to the drone's command port."""

    def __init__(self, sim_drone, datacenter):
        self._server = self
        self._taskcontroller = self
        self._datacenter = datacenter
        self._peer = ("127.0.0.1", sim_drone.udp_command_port)
        self._codec = mavlink.MAVLink(None, 255, 1)
        self._rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._rx.bind(("127.0.0.1", 0))
        self._rx.settimeout(0.1)
        sim_drone.status_port = self._rx.getsockname()[1]
        self._tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._buffer = Buffer()
        self._reader = MavAnalyzer(self._buffer)
        self._running = True
        self._threads = [threading.Thread(target=self._receive, daemon=True),
                         threading.Thread(target=self._reader.run, args=(Event(),), daemon=True)]
        for t in self._threads:
            t.start()

    def _receive(self):
        while self._running:
            try:
                data = self._rx.recv(4096)
            except (socket.timeout, OSError):
                continue
            self._buffer.set_data(data)

    def send_manual_control(self, forward=0.0, right=0.0, up=0.0, rotate=0.0):
        x, y, z, r = sticks(forward, right, up, rotate)
        frame = mavlink.MAVLink_manual_control_message(0, x, y, z, r, 0).pack(self._codec)
        return self._tx.sendto(frame, self._peer) == len(frame)

    def close(self):
        self._running = False
        self._reader.stop_get_msg()
        for t in self._threads:
            t.join(5)
        self._rx.close()
        self._tx.close()


@pytest.mark.sim_drone(flight_data_hz=50, motion=BRISK)
def test_fly_to_converges_on_the_simulated_drone(sim_drone, dc, runtime):
    sim_drone.set_state(x=0, y=0, z=100, yaw=0)
    link = LoopbackLink(sim_drone, dc)
    try:
        sim_drone.wait_for(lambda: dc.get_data("Plane", "flight_data") is not None, timeout=10)
        c = ManualFlightController(link, ControllerConfig(**SETTINGS))
        result = c.fly_to(**TARGET)
        assert_arrived(sim_drone, result)
        assert sim_drone.count("MANUAL_CONTROL") >= 5
    finally:
        link.close()


def _control_server():
    try:
        return importlib.import_module("tarvik.orvo.controlserver")
    except ImportError:
        pytest.skip("the control server (tarvik.orvo.controlserver) is not part of this build yet")


class ServerFacade:
    """The facade's manual control over a connected control server."""

    def __init__(self, server):
        self._server = server

    def send_manual_control(self, forward=0.0, right=0.0, up=0.0, rotate=0.0):
        return self._server.send_manual_control(*sticks(forward, right, up, rotate))


@pytest.mark.sim_drone(flight_data_hz=50, motion=BRISK)
def test_fly_to_through_the_control_server(sim_drone, dc, runtime, tmp_path, monkeypatch):
    controlserver = _control_server()
    monkeypatch.chdir(tmp_path)
    sim_drone.set_state(x=0, y=0, z=100, yaw=0)
    server = controlserver.Controlserver(sim_drone.drone_config())
    try:
        assert server.connect(sim_drone.host, enable_file_logging=False)
        c = ManualFlightController(ServerFacade(server), ControllerConfig(**SETTINGS))
        assert_arrived(sim_drone, c.fly_to(**TARGET))
    finally:
        server.disconnect()
