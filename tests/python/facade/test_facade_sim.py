"""The facade against the simulated drone on loopback, through the real control server, link and
tasks: every method's ordinary road, readiness and battery refusals, telemetry, the call journal,
manual control at its rate, the context manager, and the values the drone cannot take."""
import importlib
import importlib.util
import itertools
import math
import os
import signal
import socket
import threading
import time
import types
import typing

import numpy as np
import pytest

import velkiron
from tarvik.config import DroneConfig
from tarvik.core.models import LEDConfig, Obstacles, Orientation, Vector3
from tarvik.core.types import CommandResult, Direction, DroneStatus, FlipDirection, LEDMode, MediaType
from tarvik.orvo.cmd_params import FormationCmd as Cmd
from tarvik.system.datacenter import DataCenter

from facade_support import connected_to, fresh, journal, while_counting, workdir  # noqa: F401
from taskcontroller_support import link_threads, protocol_values, wait_until  # noqa: F401

pytestmark = [pytest.mark.timeout(60), pytest.mark.sim_drone(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=50.0)]


@pytest.fixture
def facade(sim_drone, fresh):
    """A facade connected to the simulated drone."""
    v = connected_to(sim_drone)
    yield v
    v.disconnect()


def commands(drone, code):
    return [r for r in drone.received("FORMATION_CMD") if r.cmd == code]


def test_connect_state_and_disconnect(sim_drone, facade):
    assert facade.is_connected and facade._drone_ip == "127.0.0.1"
    state = facade.get_state()
    assert state.status is DroneStatus.READY and state.is_connected and state.drone_id == 1
    assert facade.get_drone_id() == 1
    sim_drone.wait_received("APP_HEARTBEAT")  # the link's heartbeat reaches the drone
    facade.disconnect()
    assert not facade.is_connected and link_threads() == []
    assert facade.get_state().drone_id is None and not facade.get_state().is_connected
    assert facade.robust_connect("127.0.0.1", verbose=False) is True and facade.is_connected


def test_a_host_name_as_drone_ip_reaches_the_drone(sim_drone, fresh):
    """drone_ip given as a host name: the link resolves it once, hears the drone's reports, sends
    its heartbeat to that network's broadcast address, and its commands are acknowledged."""
    config = DroneConfig(network=sim_drone.network_config(drone_ip="localhost"))
    v = velkiron.Velkiron(config=config, enable_file_logging=False, enable_command_logging=False)
    v.connect()
    try:
        assert v.is_connected and v._drone_ip == "localhost"
        assert v.get_state().drone_id == 1 and v.get_battery() == sim_drone.state()["battery"]
        beat = sim_drone.wait_received("APP_HEARTBEAT")[0]
        assert beat.local[0] == "127.0.0.255"
        assert v.takeoff(120) is CommandResult.SUCCESS
        [rec] = sim_drone.wait_received("FORMATION_CMD", where=lambda r: r.cmd == Cmd.ONE_KEY_TAKEOFF)
        assert rec.param1 == 120
    finally:
        v.disconnect()


@pytest.mark.parametrize("call, code, fields", [
    (lambda v: v.takeoff(120), Cmd.ONE_KEY_TAKEOFF, {"param1": 120, "param2": 0}),
    (lambda v: v.move(Direction.FORWARD, 50), Cmd.FORWARD_BACK, {"x": 50, "param1": 100}),
    (lambda v: v.move(Direction.BACK, 40), Cmd.FORWARD_BACK, {"x": -40}),
    (lambda v: v.move(Direction.LEFT, 30), Cmd.LEFT_RIGHT, {"y": 30}),
    (lambda v: v.move(Direction.RIGHT, 30), Cmd.LEFT_RIGHT, {"y": -30}),
    (lambda v: v.move(Direction.UP, 20), Cmd.UP_DOWN, {"z": 20}),
    (lambda v: v.move(Direction.DOWN, 20.0), Cmd.UP_DOWN, {"z": -20}),
    (lambda v: v.rotate(90), Cmd.YAW_ANGLE, {"yaw": 90}),
    (lambda v: v.rotate(-45), Cmd.YAW_ANGLE, {"yaw": -45}),
    (lambda v: v.move_to(100, 50, 80), Cmd.STRAIGHT_FLIGHT, {"x": 100, "y": 50, "z": 80}),
    (lambda v: v.curve_to(60, 60, 100), Cmd.CURVE_FLIGHT, {"x": 60, "y": 60, "z": 100}),
    (lambda v: v.circle(40), Cmd.CIRCLE, {"param1": 40}),
    (lambda v: v.vertical_circle(30), Cmd.VERTICAL_CIRCLE, {"param1": 30}),
    (lambda v: v.hover(1.7), Cmd.HOLD, {"param1": 1}),
    (lambda v: v.flip(FlipDirection.RIGHT), Cmd.FLIP, {"param1": 3}),
    (lambda v: v.bounce(2, 30), Cmd.BOUNCE, {"param1": 2, "z": 30}),
    (lambda v: v.spin(1), Cmd.YAW_TURN, {"param1": 1}),
    (lambda v: v.land(led=LEDConfig(r=255, mode=LEDMode.CONSTANT)), Cmd.LAND,
     {"param4": LEDConfig(r=255, mode=LEDMode.CONSTANT).to_param4()}),
    (lambda v: v.arm(), Cmd.ARM, {}),
    (lambda v: v.disarm(), Cmd.DISARM, {}),
])
def test_flight_commands_reach_the_drone(sim_drone, facade, call, code, fields):
    assert call(facade) is CommandResult.SUCCESS
    rec = sim_drone.wait_received("FORMATION_CMD", where=lambda r: r.cmd == code)[0]
    assert {name: getattr(rec, name) for name in fields} == fields
    time.sleep(0.05)
    assert len(sim_drone.received("FORMATION_CMD")) == 1


def test_acknowledgements_map_to_results(sim_drone, facade):
    sim_drone.set_ack(Cmd.FORWARD_BACK, [241, 242, 240, 240])
    assert facade.move(Direction.FORWARD, 50) is CommandResult.SUCCESS   # 241 counts as done
    assert facade.move(Direction.FORWARD, 50) is CommandResult.SUCCESS   # 242 as well
    assert facade.move(Direction.FORWARD, 50) is CommandResult.FAILED_241  # busy twice: not done
    assert len(commands(sim_drone, Cmd.FORWARD_BACK)) == 4
    sim_drone.set_ack(Cmd.UP_DOWN, None)
    assert facade.move(Direction.UP, 50) is CommandResult.FAILED_241


def test_a_command_wait_releases_the_gil(sim_drone, facade):
    sim_drone.set_ack(Cmd.ONE_KEY_TAKEOFF, delay=0.5)
    result, took, ticks = while_counting(facade.takeoff)
    assert result is CommandResult.SUCCESS
    assert took >= 0.4 and ticks >= 20


def test_a_command_wait_ends_with_ctrl_c(sim_drone, facade, python_sigint):
    sim_drone.set_ack(Cmd.ONE_KEY_TAKEOFF, delay=30)
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    start = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            facade.takeoff()
    finally:
        timer.cancel()
    assert time.monotonic() - start < 1.5
    assert facade.is_connected


def test_telemetry_getters(sim_drone, facade):
    sim_drone.set_state(x=120, y=-40, z=80, yaw=90, battery=66, barrier=1 | 16)
    wait_until(lambda: facade.get_battery() == 66 and facade.get_position().x == 120)
    pos = facade.get_position()
    assert pos == Vector3(x=120.0, y=-40.0, z=80.0)
    assert facade.get_orientation().yaw == pytest.approx(90.0, abs=0.01)
    assert isinstance(facade.get_orientation(), Orientation)
    assert facade.get_altitude() == facade.get_flight_data().altitude_tof
    assert facade.get_velocity() == Vector3(x=0.0, y=0.0, z=0.0)
    assert isinstance(facade.get_acceleration(), Vector3)
    assert facade.get_obstacles() == Obstacles(forward=True, down=True)
    data = facade.get_flight_data()
    assert data.battery_percent == 66 and data.position == pos
    state = facade.get_state()
    assert state.flight_data.battery_percent == 66 and state.obstacles == facade.get_obstacles()


@pytest.mark.sim_drone(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=0.0)
def test_telemetry_errors_without_flight_data(sim_drone, facade):
    for getter, kind in (("get_position", "position"), ("get_battery", "battery"),
                         ("get_flight_data", "flight_data"), ("get_orientation", "orientation")):
        with pytest.raises(velkiron.TelemetryUnavailable) as e:
            getattr(facade, getter)()
        assert e.value.data_type == kind
    assert facade.get_obstacles() == Obstacles()
    state = facade.get_state()
    assert state.status is DroneStatus.READY and state.flight_data is None
    assert facade.takeoff() is CommandResult.SUCCESS  # no flight data: no battery test


def test_never_connected(sim_drone, fresh):
    v = velkiron.Velkiron(config=sim_drone.drone_config(), enable_file_logging=False)
    for call in (v.takeoff, v.land, v.arm, v.disarm, v.stop_manual_control, v.get_app_mode,
                 lambda: v.move(Direction.UP, 20), lambda: v.send_manual_control(0.1)):
        with pytest.raises(velkiron.NotReady, match="^Not connected to drone$"):
            call()
    assert v.get_state().status is DroneStatus.DISCONNECTED
    time.sleep(0.1)
    assert sim_drone.received() == []


def test_low_battery(sim_drone, facade):
    sim_drone.set_state(battery=5)
    wait_until(lambda: facade.get_battery() == 5)
    with pytest.raises(velkiron.LowBattery) as e:
        facade.move(Direction.UP, 20)
    assert (e.value.battery_percent, e.value.threshold) == (5, 10)
    assert commands(sim_drone, Cmd.UP_DOWN) == []
    assert facade.takeoff() is CommandResult.SUCCESS and facade.land() is CommandResult.SUCCESS


@pytest.mark.parametrize("battery, refused", [(11, False), (10, False), (9, True)])
@pytest.mark.parametrize("read_first", [False, True])
def test_battery_guard_reads_the_store_as_it_came(sim_drone, facade, battery, refused, read_first):
    """The guard on the link's own store: a report as the intake stored it (no read made its Python
    face yet), and one already read, give the same answer."""
    sim_drone.set_state(battery=battery)
    wait_until(lambda: facade.get_battery() == battery)
    store = facade._server._datacenter
    seen = store.get_received_count("Plane", "flight_data")
    wait_until(lambda: store.get_received_count("Plane", "flight_data") > seen)  # a report nobody read
    if read_first:
        assert store.get_data("Plane", "flight_data").battery_volumn == battery
    if refused:
        with pytest.raises(velkiron.LowBattery) as e:
            facade.move(Direction.UP, 20)
        assert (e.value.battery_percent, e.value.threshold) == (battery, 10)
        assert commands(sim_drone, Cmd.UP_DOWN) == []
    else:
        assert facade.move(Direction.UP, 20) is CommandResult.SUCCESS


class FlippingThreshold:
    """A threshold whose comparison answers low, then fine: counts its comparisons."""
    def __init__(self):
        self.compared = 0

    def __gt__(self, battery):  # battery < threshold
        self.compared += 1
        return self.compared % 2 == 1


class Interrupting:
    def __gt__(self, battery):
        raise KeyboardInterrupt


@pytest.mark.parametrize("threshold", [FlippingThreshold(), Interrupting()], ids=["changing", "interrupting"])
def test_the_battery_guard_compares_a_threshold_of_the_programs_once(sim_drone, fresh, threshold):
    """A threshold object of the program's own is compared once per check (the store read in C++
    leaves it to Python), and Ctrl-C inside its comparison goes on, never swallowed."""
    v = connected_to(sim_drone, battery_threshold=threshold)
    try:
        store = v._server._datacenter
        seen = store.get_received_count("Plane", "flight_data")
        wait_until(lambda: store.get_received_count("Plane", "flight_data") > seen)  # a report nobody read
        with pytest.raises(KeyboardInterrupt if isinstance(threshold, Interrupting) else velkiron.LowBattery):
            v._check_ready(True)
        if isinstance(threshold, FlippingThreshold):
            assert threshold.compared == 1
    finally:
        v.disconnect()


def test_a_heartbeat_of_an_earlier_connection_does_not_count(make_sim_drone, fresh):
    first = make_sim_drone(stats_hz=20.0, plane_status_hz=20.0)
    v = velkiron.Velkiron(config=first.drone_config(), enable_file_logging=False)
    v.connect("127.0.0.1")
    v.disconnect()
    silent = make_sim_drone()
    silent.misbehave(silent=True)
    v = velkiron.Velkiron(config=silent.drone_config(), enable_file_logging=False)
    assert DataCenter().get_data("Plane", "heartbeat") is not None  # kept from the first connection
    with pytest.raises(velkiron.DroneConnectionError, match="^Failed to connect to drone at 127.0.0.1: no heartbeat came within 3 s$"):
        v.connect("127.0.0.1")
    assert not v.is_connected
    with pytest.raises(velkiron.NotReady):
        v.takeoff()


@pytest.mark.parametrize("holder_address", ["0.0.0.0", "127.0.0.2"])
def test_a_status_port_in_use_is_named_when_no_report_came(make_sim_drone, fresh, holder_address):
    drone = make_sim_drone()
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # another program's socket on the port
    holder.bind((holder_address, drone.status_port))
    try:
        v = velkiron.Velkiron(config=drone.drone_config(), enable_file_logging=False)
        with pytest.raises(velkiron.DroneConnectionError) as e:
            v.connect("127.0.0.1")
        bound = v._server._taskcontroller._bound_status_port
        assert bound not in (None, drone.status_port)
        assert str(e.value) == (f"Failed to connect to drone at 127.0.0.1: no status report on UDP port {bound}; "
                                f"the configured port {drone.status_port} was in use")
        assert e.value.ip == "127.0.0.1" and not v.is_connected
    finally:
        holder.close()


@pytest.mark.parametrize("call", [
    lambda v: v.move(Direction.FORWARD, 50.5), lambda v: v.rotate(90.5), lambda v: v.takeoff(99),
    lambda v: v.spin(1.5), lambda v: v.circle(50.5), lambda v: v.vertical_circle(30.5),
    lambda v: v.bounce(1.5, 30), lambda v: v.move_to(float("nan"), 0, 100),
    lambda v: v.spin(11), lambda v: v.bounce(11, 30), lambda v: v.spin(0), lambda v: v.bounce(0, 30),
])
def test_values_the_drone_cannot_take_send_nothing(sim_drone, facade, call):
    with pytest.raises(velkiron.InvalidParameter):
        call(facade)
    time.sleep(0.05)
    assert sim_drone.received("FORMATION_CMD") == []


def test_a_drone_that_is_not_ready(sim_drone, facade, capsys):
    sim_drone.set_state(drone_status=3)
    wait_until(lambda: facade.get_state().status is DroneStatus.FLYING)
    with pytest.raises(velkiron.NotReady, match=r"^Drone not ready to arm \(status 3\)$"):
        facade.arm()
    with pytest.raises(velkiron.NotReady, match=r"^Drone not ready to take off \(status 3\)$"):
        facade.takeoff()   # refused unsent: an error saying why, never a result read as the drone's
    assert facade.disarm() is CommandResult.SUCCESS
    sim_drone.wait_received("FORMATION_CMD")
    time.sleep(0.05)
    assert [r.cmd for r in sim_drone.received("FORMATION_CMD")] == [Cmd.DISARM]


def test_manual_control(sim_drone, facade):
    assert facade.send_manual_control(0.5, -0.25, 0.0, 1.0) is True
    assert facade.send_manual_control(up=float("inf")) is True
    assert facade.stop_manual_control() is True
    frames = sim_drone.wait_received("MANUAL_CONTROL", count=3)
    assert [(f.x, f.y, f.z, f.r) for f in frames] == [(500, -250, 0, 1000), (0, 0, 1000, 0), (0, 0, 0, 0)]
    assert all(f.transport == "udp" for f in frames)


def test_manual_fly_at_its_rate(sim_drone, facade):
    assert facade.get_app_mode() == 2
    seen = []
    modes = []

    def on_frame(x, y, z, r, i, ok):
        seen.append((x, y, z, r, i, ok))
        modes.append(facade._server.get_app_mode())
    assert facade.manual_fly(1.0, forward=0.3, up=-0.2, rate_hz=20, on_frame=on_frame) is True
    assert facade.get_app_mode() == 2  # restored
    assert modes[0] == 1
    assert seen[:20] == [(300, 0, -200, 0, i, True) for i in range(20)] and seen[20] == (0, 0, 0, 0, 20, True)
    frames = sim_drone.wait_received("MANUAL_CONTROL", count=21)
    assert [(f.x, f.z) for f in frames[:20]] == [(300, -200)] * 20 and (frames[20].x, frames[20].z) == (0, 0)
    span = frames[19].time - frames[0].time
    assert 0.9 <= span * 20 / 19 <= 1.6  # 20 frames a second


@pytest.mark.parametrize("t", [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64])
def test_numpy_integer_sticks_send_the_frames_of_plain_ints(sim_drone, facade, t):
    def frames(kind):
        sim_drone.clear()
        for x in [1, 0] + ([-1] if np.dtype(t).kind == "i" else []):
            assert facade.send_manual_control(forward=kind(x), rotate=kind(x)) is True
            assert facade.manual_fly(0.03, right=kind(x), up=kind(x), rate_hz=100) is True
        sim_drone.settle()
        # A frame repeated in a row counts once: how many frames a flight this short streams
        # depends on the machine's pace (a frame that would begin past the duration is left out).
        return [k for k, _ in itertools.groupby((f.x, f.y, f.z, f.r) for f in sim_drone.received("MANUAL_CONTROL"))]
    plain = frames(int)
    assert (1000, 0, 0, 1000) in plain and (0, 1000, 1000, 0) in plain
    assert frames(t) == plain


@pytest.mark.parametrize("journal_on", [True, False])
def test_a_flight_ended_by_its_callback_flies_once(sim_drone, facade, journal_on):
    if not journal_on:
        facade._command_logger.disable()
    seen = []

    def on_frame(x, y, z, r, i, ok):
        seen.append(i)
        if i == 2:
            raise ValueError("stop here")
    with pytest.raises(ValueError, match="stop here"):
        facade.manual_fly(0.5, forward=0.5, rate_hz=20, on_frame=on_frame)
    assert seen == [0, 1, 2]
    sim_drone.settle()  # every frame sent is in received()
    moving = [(f.x, f.y, f.z, f.r) for f in sim_drone.received("MANUAL_CONTROL")]
    assert moving[:3] == [(500, 0, 0, 0)] * 3 and set(moving[3:]) == {(0, 0, 0, 0)} and len(moving) > 3
    methods = [r["method"] for r in journal()]
    assert methods.count("manual_fly") == journal_on


def test_application_mode(sim_drone, facade):
    facade.set_app_mode(5)
    assert facade.get_app_mode() == 5
    sim_drone.wait_received("APP_HEARTBEAT", where=lambda r: r.user_mode == 5, timeout=3)
    sim_drone.clear()
    assert facade.send_app_heartbeat() is True
    sim_drone.wait_received("APP_HEARTBEAT", where=lambda r: r.user_mode == 1 and r.local[0] == "127.0.0.1")
    assert facade.send_app_heartbeat(300) is False


def test_calls_are_journalled(sim_drone, facade):
    facade.takeoff(height_cm=110)
    facade.get_position()
    with pytest.raises(velkiron.InvalidParameter):
        facade.move(Direction.UP, 1000)
    facade.disconnect()
    records = journal()
    assert [r["method"] for r in records] == ["connect", "takeoff", "move", "disconnect"]
    assert records[1]["args"] == {"height_cm": 110} and records[1]["result"] == 255 and records[1]["success"]
    assert records[2]["exception"]["type"] == "InvalidParameter" and not records[2]["success"]
    assert all(r["elapsed_sec"] >= 0 for r in records)


def test_a_dropped_journalled_facade_is_collected_and_its_link_ends(sim_drone, fresh):
    import gc
    import weakref
    v = connected_to(sim_drone)
    v.send_manual_control(0.25)  # a wrapper made, called and dropped
    v.get_position()  # an excluded getter: no wrapper
    kept = v.get_drone_id  # a wrapper that outlives the facade's last other reference
    assert kept.__wrapped__.__self__ is v and link_threads() != []
    gone = weakref.ref(v)
    del v, kept
    gc.collect()
    assert gone() is None
    assert link_threads() == []
    assert [r["method"] for r in journal()] == ["connect", "send_manual_control"]


@pytest.mark.parametrize("round_", range(3))
def test_connect_and_disconnect_on_two_threads_leave_no_link_the_facade_does_not_know(round_, sim_drone, fresh):
    """A connect of one thread may end during another's disconnect: the facade's state follows
    the link in force, so the last disconnect stops every link."""
    v = velkiron.Velkiron(config=sim_drone.drone_config(), enable_file_logging=False, enable_command_logging=False)

    def connects():
        for _ in range(25):
            try:
                v.connect(sim_drone.host)
            except velkiron.DroneConnectionError:
                pass   # ended by the other thread's disconnect

    def disconnects():
        for _ in range(25):
            v.disconnect()
            time.sleep(0.005)
    threads = [threading.Thread(target=connects), threading.Thread(target=disconnects)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    v.disconnect()
    assert not v.is_connected and v._server._connect_status == 0
    assert wait_until(lambda: link_threads() == []), link_threads()

    def status_port_free():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind(("0.0.0.0", sim_drone.status_port))
            except OSError:
                return False
        return True
    assert wait_until(status_port_free)  # no link left holds the drone's status port


class HeldStops:
    """Links whose stop, on the thread named `held_on`, waits after the real stop until `go` (the
    GIL let go meanwhile, as the real stop lets it go while it joins)."""

    def __init__(self, monkeypatch):
        import tarvik.orvo.controlserver as cs
        self.held_on, self.stopped, self.go = None, threading.Event(), threading.Event()
        held = self

        class HeldStop(cs.TaskController):
            def stop_all_task(self):
                super().stop_all_task()
                if threading.current_thread() is held.held_on:
                    held.stopped.set()
                    held.go.wait(10)
        monkeypatch.setattr(cs, "TaskController", HeldStop)

    def start(self, call):
        """Runs call on a thread of its own whose first stop is held; returns once it is."""
        errors = []

        def run():
            try:
                call()
            except Exception as e:  # noqa: BLE001 - judged by the test
                errors.append(e)
        self.held_on = threading.Thread(target=run)
        self.held_on.start()
        assert self.stopped.wait(10)
        return errors

    def finish(self):
        self.go.set()
        self.held_on.join(15)
        assert not self.held_on.is_alive()


def test_a_connect_made_while_a_disconnect_stops_the_link_is_kept(sim_drone, fresh, monkeypatch):
    """A connect of another thread that begins and ends while disconnect() stops the link: the
    disconnect leaves its link and state alone, and the next disconnect stops that link."""
    stops = HeldStops(monkeypatch)
    v = velkiron.Velkiron(config=sim_drone.drone_config(), enable_file_logging=False, enable_command_logging=False)
    v.connect(sim_drone.host)
    first = v._server._taskcontroller
    errors = stops.start(v.disconnect)
    v.connect(sim_drone.host)
    stops.finish()
    assert errors == []
    assert v._server._taskcontroller is not first and first._controller_status == 0
    assert v.is_connected and v._server._connect_status == 1 and link_threads() != []
    v.disconnect()
    assert not v.is_connected and v._server._connect_status == 0 and link_threads() == []


def test_a_disconnect_made_while_a_connect_stops_the_earlier_link_ends_it(sim_drone, fresh, monkeypatch):
    """A disconnect() of another thread while a connect stops the earlier link: the connect fails
    and its link is stopped, and the control server reads disconnected."""
    stops = HeldStops(monkeypatch)
    v = velkiron.Velkiron(config=sim_drone.drone_config(), enable_file_logging=False, enable_command_logging=False)
    v.connect(sim_drone.host)
    errors = stops.start(lambda: v.connect(sim_drone.host))
    v.disconnect()
    stops.finish()
    assert [type(e) for e in errors] == [velkiron.DroneConnectionError]
    assert not v.is_connected and v._server._connect_status == 0 and link_threads() == []


def test_context_manager_disconnects(sim_drone, fresh):
    with velkiron.Velkiron(config=sim_drone.drone_config(), enable_file_logging=False) as v:
        v.connect("127.0.0.1")
        assert link_threads() != []
    assert not v.is_connected and link_threads() == []
    sim_drone.wait_for(lambda: sim_drone.state()["connections"] == 0)


@pytest.mark.skipif(importlib.util.find_spec("tarvik.control") is None,
                    reason="tarvik is built without the flight controller")
def test_flight_controller_flies_through_the_facade(sim_drone, facade):
    from tarvik.control import ControllerConfig
    assert facade.takeoff() is CommandResult.SUCCESS
    wait_until(lambda: abs(facade.get_position().z - 100) < 1)
    controller = facade.create_flight_controller()
    assert controller._drone is facade and isinstance(controller._config, ControllerConfig)
    assert controller._config.timeout_sec == facade.config.timeouts.fly_to_timeout_sec
    result = controller.fly_to(40, 30, 120, timeout=15)
    assert result.success, result
    pos = facade.get_position()
    assert abs(pos.x - 40) <= 10 and abs(pos.y - 30) <= 10 and abs(pos.z - 120) <= 10
    assert len(sim_drone.received("MANUAL_CONTROL")) > 3
    assert "send_manual_control" in [r["method"] for r in journal()]  # the controller's calls are journalled


@pytest.mark.skipif(importlib.util.find_spec("tarvik.control") is None,
                    reason="tarvik is built without the flight controller")
def test_a_controller_rate_or_gain_the_loop_cannot_carry_sends_nothing(sim_drone, facade):
    from decimal import Decimal
    from tarvik.control import ControllerConfig
    from tarvik.core.exceptions import InvalidParameter
    assert facade.takeoff() is CommandResult.SUCCESS
    wait_until(lambda: abs(facade.get_position().z - 100) < 1)
    controller = facade.create_flight_controller(ControllerConfig(timeout_sec=0.5))
    refused = [("control_rate_hz", v) for v in (0, -5.0, math.nan, math.inf, 1e6, 100.5, False, "x", Decimal("-1"),
                                                  np.float64("inf"), np.int32(0))]
    refused += [("kp_xy", 1e400), ("kd_yaw", -1.0), ("max_horizontal_output", math.inf),
                ("position_tolerance_cm", math.nan), ("yaw_tolerance_deg", -3.0)]
    for field, value in refused:
        with pytest.raises(InvalidParameter) as e:
            ControllerConfig(**{field: value})
        assert e.value.param_name == field
        setattr(controller.config, field, value)  # changed in place: refused where fly_to reads it
        with pytest.raises(InvalidParameter) as e:
            controller.fly_to(40, 0, 100)
        assert e.value.param_name == field
        setattr(controller.config, field, getattr(ControllerConfig(), field))
    assert sim_drone.received("MANUAL_CONTROL") == []
    # The range's end flies, no faster than it.
    controller.config.control_rate_hz = 100
    result = controller.fly_to(40, 0, 100)
    frames = len(sim_drone.received("MANUAL_CONTROL"))
    assert 0 < frames <= result.elapsed_sec * 100 + 3, (frames, result)


def declared_result(name):
    """The result type that the method's typed line (below its text signature) declares, evaluated
    in the velkiron module."""
    member = vars(velkiron.Velkiron)[name]
    func = member.fget if isinstance(member, property) else getattr(velkiron.Velkiron, name)
    line = func.__doc__.splitlines()[0]
    assert line.startswith(name + "(") and ") -> " in line, line
    import tarvik.video
    return eval(line.rsplit(") -> ", 1)[1], {**vars(velkiron), "tarvik": tarvik})


def conforms(value, declared):
    if declared is None:
        return value is None
    origin = typing.get_origin(declared)
    if origin is None:
        return isinstance(value, declared)
    if origin in (typing.Union, types.UnionType):
        return any(conforms(value, t) for t in typing.get_args(declared))
    args = typing.get_args(declared)
    if origin is list:
        return isinstance(value, list) and all(conforms(v, args[0]) for v in value)
    if origin is tuple:
        return isinstance(value, tuple) and len(value) == len(args) and all(map(conforms, value, args))
    raise AssertionError(f"no check for {declared}")


@pytest.mark.parametrize("name, call", [
    ("is_connected", lambda v: v.is_connected),
    ("config", lambda v: v.config),
    ("default_ip", lambda v: v.default_ip),
    ("get_state", lambda v: v.get_state()),
    ("get_position", lambda v: v.get_position()),
    ("get_orientation", lambda v: v.get_orientation()),
    ("get_velocity", lambda v: v.get_velocity()),
    ("get_acceleration", lambda v: v.get_acceleration()),
    ("get_battery", lambda v: v.get_battery()),
    ("get_altitude", lambda v: v.get_altitude()),
    ("get_obstacles", lambda v: v.get_obstacles()),
    ("get_flight_data", lambda v: v.get_flight_data()),
    ("get_drone_id", lambda v: v.get_drone_id()),
    ("takeoff", lambda v: v.takeoff(flags=0)),
    ("move", lambda v: v.move(Direction.UP, 20.0)),
    ("arm", lambda v: v.arm()),
    ("send_manual_control", lambda v: v.send_manual_control(0.25)),
    ("stop_manual_control", lambda v: v.stop_manual_control()),
    ("send_app_heartbeat", lambda v: v.send_app_heartbeat()),
    ("set_app_mode", lambda v: v.set_app_mode(1)),
    ("get_app_mode", lambda v: v.get_app_mode()),
    ("set_led", lambda v: v.set_led(LEDConfig(g=255))),
    ("set_wifi_band", lambda v: v.set_wifi_band(True)),
    ("get_color", lambda v: v.get_color()),
    ("is_laser_hit", lambda v: v.is_laser_hit()),
    ("_get_media_dir", lambda v: v._get_media_dir(MediaType.LOG)),
    ("get_photo_url", lambda v: v.get_photo_url("a.jpg")),
    ("create_flight_controller", lambda v: v.create_flight_controller()),
    ("create_video_stream", lambda v: v.create_video_stream()),
])
def test_results_are_of_their_declared_types(sim_drone, facade, name, call):
    """What the stubs promise is what the calls give."""
    if name == "create_flight_controller" and not hasattr(velkiron, "ManualFlightController"):
        pytest.skip("tarvik is built without the flight controller")
    value = call(facade)
    assert conforms(value, declared_result(name)), (name, value, declared_result(name))
