"""The facade's calls on a stand-in control server: connection, readiness, result mapping,
flight commands (and the arguments the drone cannot take), telemetry getters, manual control."""
import logging
import math
import time

import pytest

import telemetry_support as tf
import velkiron
from tarvik.core.models import DroneState, FlightData, LEDConfig, Obstacles, Orientation, Vector3
from tarvik.core.types import (CommandResult, Direction, DroneStatus, FlipDirection, LEDMode, TakeoffFlags,
                               VelocityLevel)

from facade_support import FakeServer, drone, fake_server, journal, ready, workdir  # noqa: F401

pytestmark = pytest.mark.timeout(60)


# ---- connection ---------------------------------------------------------------------------------

def test_connect(fake_server, workdir, caplog):
    v = velkiron.Velkiron(enable_file_logging=False, file_log_dir="jlogs")
    with caplog.at_level(logging.INFO, logger="velkiron"):
        assert v.connect("127.0.0.1", timeout=0) is None
    assert v._server.calls == [("connect", ("127.0.0.1",), {"enable_file_logging": False, "log_dir": "jlogs"})]
    assert v.is_connected and v._drone_ip == "127.0.0.1" and v.default_ip == v.config.network.drone_ip
    assert [r.getMessage() for r in caplog.records] == ["Connected to drone at 127.0.0.1"]

    v.connect()  # None goes to the control server; the address in use is the configured one
    assert v._server.last() == ("connect", (None,), {"enable_file_logging": False, "log_dir": "jlogs"})
    assert v._drone_ip == v.config.network.drone_ip


@pytest.mark.parametrize("ip, tried, text", [
    (None, "192.168.100.1", "Failed to connect to drone at 192.168.100.1"),   # the configured address
    # "" is no address: refused before the server is asked (test_connect_errors.py's table of mistyped ips)
    ("127.0.0.9", "127.0.0.9", "Failed to connect to drone at 127.0.0.9"),
])
def test_connect_failure(fake_server, workdir, ip, tried, text):
    v = velkiron.Velkiron()
    v._server.results["connect"] = False
    with pytest.raises(velkiron.DroneConnectionError) as e:
        v.connect(ip)
    assert str(e.value) == text + ": no heartbeat came within 3 s" and e.value.ip == tried
    assert not v.is_connected and v._drone_ip == v.config.network.drone_ip


@pytest.mark.parametrize("failure", [False, OSError("[Errno 99] Cannot assign requested address")],
                         ids=["no-answer", "error"])
def test_a_failed_attempt_leaves_the_facade_disconnected(fake_server, workdir, failure):
    # The control server's connect stops the earlier link before it tries: whatever the
    # outcome, the earlier connection is gone.
    v = velkiron.Velkiron()
    v.connect("127.0.0.1")
    v._server.results["connect"] = failure
    with pytest.raises(velkiron.DroneConnectionError) as e:
        v.connect("127.0.0.2")
    if failure is not False:   # the link could not be made: a failed connect saying why
        assert e.value.__cause__ is failure and "Cannot assign requested address" in str(e.value)
    assert not v.is_connected and not v.get_state().is_connected and v._connected_since is None
    with pytest.raises(velkiron.NotReady, match="^Not connected to drone$"):
        v.takeoff()
    v._server.results["connect"] = True
    assert v.robust_connect("127.0.0.1", verbose=False) is True and v.is_connected


def printed(capsys):
    """What the calls printed through sys.stdout, without the command journal's line as its file
    opens (a line of the library's, written through the program's stream too)."""
    out = capsys.readouterr().out.splitlines(keepends=True)
    return "".join(line for line in out if not line.startswith("[CommandLogger] Logging to "))


def test_robust_connect_prints_its_progress(fake_server, workdir, capsys):
    v = velkiron.Velkiron()
    assert v.robust_connect("127.0.0.1") is True
    assert printed(capsys) == "Connecting to drone at 127.0.0.1...\n\u2713 Connection established\n"
    assert v.is_connected

    v = velkiron.Velkiron()
    v._server.results["connect"] = False
    assert v.robust_connect() is False
    assert printed(capsys) == (f"Connecting to drone at {v.default_ip}...\n"
                                       "\u2717 Connection failed - no response from drone\n")

    v._server.results["connect"] = OSError("[Errno 99] Cannot assign requested address")
    assert v.robust_connect("127.0.0.5") is False
    assert printed(capsys) == (
        "Connecting to drone at 127.0.0.5...\n"
        "\u2717 Connection error: [Errno 99] Cannot assign requested address\n"
        "Troubleshooting:\n"
        "  1. Verify drone is at IP: 127.0.0.5\n"
        "  2. Check WiFi connection to drone network\n"
        "  3. Ensure drone is powered and in AP mode\n")
    assert not v.is_connected


@pytest.mark.parametrize("answer", [True, False, RuntimeError("link failed")])
def test_robust_connect_quietly(fake_server, workdir, capsys, answer):
    v = velkiron.Velkiron()
    v._server.results["connect"] = answer
    assert v.robust_connect("127.0.0.1", verbose=False) is (answer is True)
    assert printed(capsys) == ""


def test_robust_connect_lets_interrupts_through(fake_server, workdir):
    v = velkiron.Velkiron()
    v._server.results["connect"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        v.robust_connect("127.0.0.1", verbose=False)


def test_disconnect(fake_server, workdir, caplog):
    v = velkiron.Velkiron()
    with caplog.at_level(logging.INFO, logger="velkiron"):
        v.disconnect()
        v.disconnect()
    assert v._server.calls == [] and caplog.records == []

    v.connect("127.0.0.1")
    v._server.results["disconnect"] = RuntimeError("socket gone")
    caplog.clear()
    with caplog.at_level(logging.INFO, logger="velkiron"):
        assert v.disconnect() is None
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("WARNING", "Error during disconnect: socket gone"), ("INFO", "Disconnected from drone")]
    assert not v.is_connected and v._server.names() == ["connect", "disconnect"]
    assert [r["method"] for r in journal()] == ["disconnect", "disconnect", "connect", "disconnect"]


def test_disconnect_interrupted(fake_server, workdir):
    v = velkiron.Velkiron()
    v.connect("127.0.0.1")
    v._server.results["disconnect"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        v.disconnect()
    assert not v.is_connected


# ---- readiness and results ----------------------------------------------------------------------

def test_check_ready(fake_server, workdir):
    v = velkiron.Velkiron(battery_threshold=20)
    dc = v._server._datacenter
    with pytest.raises(velkiron.NotReady, match="^Not connected to drone$"):
        v._check_ready()
    v.connect("127.0.0.1")
    for flying in (True, False):
        with pytest.raises(velkiron.NotReady, match="^No heartbeat from drone$"):
            v._check_ready(flying)
    dc.put("heartbeat", tf.message("REPORT_STATS", drone_status=2))
    assert v._check_ready() is None  # no flight data yet: no battery test
    dc.put("flight_data", tf.message("REPORT_FLIGHT_DATA", battery_volumn=20))
    v._check_ready()                 # at the threshold
    dc.put("flight_data", tf.message("REPORT_FLIGHT_DATA", battery_volumn=19))
    with pytest.raises(velkiron.LowBattery) as e:
        v._check_ready()
    assert (e.value.battery_percent, e.value.threshold) == (19, 20)
    assert str(e.value) == "Battery at 19% (threshold: 20%)"
    dc.put("flight_data", tf.message("REPORT_FLIGHT_DATA", battery_volumn=0))
    v._check_ready(check_flying=False)
    v.disconnect()
    with pytest.raises(velkiron.NotReady, match="^Not connected to drone$"):
        v._check_ready(False)


def test_a_heartbeat_of_an_earlier_connection_does_not_count(fake_server, workdir):
    v = velkiron.Velkiron()
    dc = v._server._datacenter
    dc.put("heartbeat", tf.message("REPORT_STATS", drone_status=2), at=time.monotonic() - 5)
    v.connect("127.0.0.1")
    with pytest.raises(velkiron.NotReady, match="^No heartbeat from drone since connecting$"):
        v.takeoff()
    assert v._server.names() == ["connect"]
    dc.put("heartbeat", tf.message("REPORT_STATS", drone_status=2))
    v._check_ready()


@pytest.mark.parametrize("value, member", [
    (None, "TIMEOUT"), (True, "SUCCESS"), (False, "FAILED_241"),
    (255, "SUCCESS"), (240, "BUSY"), (241, "FAILED_241"), (242, "FAILED_242"), (-1, "TIMEOUT"), (-2, "UNKNOWN"),
    (0, "UNKNOWN"), (1, "UNKNOWN"), (256, "UNKNOWN"), (CommandResult.BUSY, "BUSY"), (VelocityLevel.ZOOM, "UNKNOWN"),
    (0.0, "SUCCESS"), ("", "SUCCESS"), ({}, "SUCCESS"), ({"result": False}, "SUCCESS"),
])
def test_parse_result(value, member):
    assert velkiron.Velkiron._parse_result(value) is CommandResult[member]


# ---- flight commands ----------------------------------------------------------------------------

LED = LEDConfig(r=1, g=2, b=3, mode=LEDMode.CONSTANT) if "r" in LEDConfig.model_fields else None
WORD = LED.to_param4() if LED is not None else 0


@pytest.mark.parametrize("call, expected", [
    (lambda d: d.takeoff(), ("single_fly_takeoff", (0,), {"height": 100, "flags": 0, "blocking": True})),
    (lambda d: d.takeoff(150, flags=TakeoffFlags.RESET_YAW | TakeoffFlags.WITH_LOAD, blocking=False),
     ("single_fly_takeoff", (0,), {"height": 150, "flags": 3, "blocking": False})),
    (lambda d: d.land(), ("single_fly_touchdown", (0,), {"blocking": True})),
    (lambda d: d.move(Direction.BACK, -50), ("single_fly_back", (50, 0), {"blocking": True, "speed": 100})),
    (lambda d: d.move(Direction.BACK, 50.0), ("single_fly_back", (50, 0), {"blocking": True, "speed": 100})),
    (lambda d: d.move(4, 30, speed=VelocityLevel.SLOW), ("single_fly_up", (30, 0), {"blocking": True, "speed": 300})),
    (lambda d: d.move(Direction.DOWN, 30, speed=150.7), ("single_fly_down", (30, 0), {"blocking": True, "speed": 150})),
    (lambda d: d.move(Direction.FORWARD, 500), ("single_fly_forward", (500, 0), {"blocking": True, "speed": 100})),
    (lambda d: d.move(Direction.LEFT, 5), ("single_fly_left", (5, 0), {"blocking": True, "speed": 100})),
    (lambda d: d.move(Direction.RIGHT, 7), ("single_fly_right", (7, 0), {"blocking": True, "speed": 100})),
    (lambda d: d.rotate(0), ("single_fly_turnleft", (0, 0), {"blocking": True})),
    (lambda d: d.rotate(-90), ("single_fly_turnright", (-90, 0), {"blocking": True})),
    (lambda d: d.rotate(360.0), ("single_fly_turnleft", (360, 0), {"blocking": True})),
    (lambda d: d.move_to(10, -20.5, 30), ("single_fly_straight_flight", (10, -20.5, 30, 0),
                                          {"blocking": True, "speed": 100})),
    (lambda d: d.curve_to(1, 2, 3, ccw=False), ("single_fly_curvilinearFlight", (False, 1, 2, 3, 0),
                                                {"blocking": True})),
    (lambda d: d.circle(50.0), ("single_fly_radius_around", (50, 0), {"blocking": True})),
    (lambda d: d.vertical_circle(30), ("vertical_circle", (30,), {"blocking": True})),
    (lambda d: d.hover(2.9), ("single_fly_hover_flight", (2, 0), {"blocking": True})),
    (lambda d: d.flip(FlipDirection.LEFT), ("single_fly_somersault", (2, 0), {"blocking": True})),
    (lambda d: d.bounce(3, 40), ("single_fly_bounce", (3, 40, 0), {"blocking": True})),
    (lambda d: d.spin(2.0), ("single_fly_autogyration360", (2, 0), {"blocking": True})),
    (lambda d: d.arm(), ("plane_fly_arm", (), {})),
    (lambda d: d.disarm(), ("plane_fly_disarm", (), {})),
])
def test_each_command_makes_one_call(drone, call, expected):
    drone._server.results[expected[0]] = True
    assert call(drone) is CommandResult.SUCCESS
    assert drone._server.calls == [expected]
    args = expected[1]
    assert all(type(a) in (int, float, bool) for a in args)


def test_led_word(drone):
    led = LEDConfig()
    drone.land(led=led)
    drone.move(Direction.UP, 20, led=led)
    assert [c[1][-1] if c[0] == "single_fly_touchdown" else c[1][1] for c in drone._server.calls] == [
        led.to_param4(), led.to_param4()]


@pytest.mark.parametrize("value, member", [(True, "SUCCESS"), (False, "FAILED_241"), (None, "TIMEOUT")])
def test_command_results(drone, value, member):
    drone._server.results["single_fly_forward"] = value
    assert drone.move(Direction.FORWARD, 50) is CommandResult[member]


@pytest.mark.parametrize("call, name, valid", [
    (lambda d: d.move(Direction.FORWARD, 50.5), "distance_cm", "whole number from 5 to 500"),
    (lambda d: d.move(Direction.FORWARD, 4), "distance_cm", "whole number from 5 to 500"),
    (lambda d: d.move(Direction.BACK, -501), "distance_cm", "whole number from 5 to 500"),
    (lambda d: d.move(Direction.FORWARD, math.nan), "distance_cm", "whole number from 5 to 500"),
    (lambda d: d.move(Direction.FORWARD, 50, speed=math.inf), "speed", None),
    (lambda d: d.move(Direction.FORWARD, 50, speed=40000), "speed", None),
    (lambda d: d.rotate(90.5), "angle_degrees", "whole number from -360 to 360"),
    (lambda d: d.rotate(-90.5), "angle_degrees", "whole number from -360 to 360"),
    (lambda d: d.rotate(361), "angle_degrees", "whole number from -360 to 360"),
    (lambda d: d.takeoff(150.5), "height_cm", "whole number from 100 to 3000"),
    (lambda d: d.takeoff(99), "height_cm", "whole number from 100 to 3000"),
    (lambda d: d.takeoff(flags=math.nan), "flags", None),
    (lambda d: d.move_to(math.nan, 0, 0), "x", None),
    (lambda d: d.move_to(0, 40000, 0), "y", None),
    (lambda d: d.curve_to(0, 0, -math.inf), "z", None),
    (lambda d: d.circle(50.5), "radius_cm", "whole number from -32768 to 32767"),
    (lambda d: d.vertical_circle(30.5), "radius_cm", "whole number from -32768 to 32767"),
    (lambda d: d.hover(math.nan), "duration_seconds", None),
    (lambda d: d.hover(-1), "duration_seconds", None),
    (lambda d: d.bounce(1.5, 40), "frequency", "whole number from 1 to 10"),
    (lambda d: d.bounce(11, 40), "frequency", "whole number from 1 to 10"),
    (lambda d: d.bounce(0, 40), "frequency", "whole number from 1 to 10"),
    (lambda d: d.bounce(2, 501), "height_cm", "whole number from 5 to 500"),
    (lambda d: d.spin(1.5), "rotations", "whole number from 1 to 10"),
    (lambda d: d.spin(11), "rotations", "whole number from 1 to 10"),
    (lambda d: d.spin(0), "rotations", "whole number from 1 to 10"),
    (lambda d: d.spin(-2, blocking=False), "rotations", "whole number from 1 to 10"),
    (lambda d: d.spin(100000), "rotations", "whole number from 1 to 10"),
])
def test_values_the_drone_cannot_take_are_refused_before_sending(drone, call, name, valid):
    with pytest.raises(velkiron.InvalidParameter) as e:
        call(drone)
    assert e.value.param_name == name and str(e.value).startswith(f"Invalid {name}=")
    if valid:
        assert str(e.value).endswith(f"(valid: {valid})")
    assert drone._server.calls == []


@pytest.mark.parametrize("call, error", [
    (lambda d: d.move(7, 30), ValueError),            # after the guard
    (lambda d: d.move(Direction.FORWARD, "50"), TypeError),
    (lambda d: d.flip(9), velkiron.InvalidParameter),  # a member or a member's value
    (lambda d: d.rotate("left"), TypeError),
])
def test_conversion_errors(drone, call, error):
    with pytest.raises(error) as e:
        call(drone)
    assert drone._server.calls == []
    if error is ValueError:
        assert str(e.value) == "Invalid direction: 7"


@pytest.mark.parametrize("name, call", [
    ("takeoff", lambda d: d.takeoff()), ("land", lambda d: d.land()), ("move", lambda d: d.move(7, 30)),
    ("rotate", lambda d: d.rotate(10)), ("move_to", lambda d: d.move_to(1, 2, 3)),
    ("curve_to", lambda d: d.curve_to(1, 2, 3)), ("circle", lambda d: d.circle(20)),
    ("vertical_circle", lambda d: d.vertical_circle(20)), ("hover", lambda d: d.hover(1)),
    ("flip", lambda d: d.flip(FlipDirection.BACK)), ("bounce", lambda d: d.bounce(1, 20)),
    ("spin", lambda d: d.spin(1)), ("arm", lambda d: d.arm()), ("disarm", lambda d: d.disarm()),
])
def test_every_command_needs_a_connection(fake_server, workdir, name, call):
    v = velkiron.Velkiron()
    with pytest.raises(velkiron.NotReady, match="^Not connected to drone$"):
        call(v)
    assert v._server.calls == []


def test_guards(fake_server, workdir):
    v = velkiron.Velkiron(battery_threshold=50)
    v.connect("127.0.0.1")
    for call in (lambda: v.takeoff(), lambda: v.arm(), lambda: v.move(Direction.UP, 20)):
        with pytest.raises(velkiron.NotReady, match="^No heartbeat from drone$"):
            call()
    assert v.land() is CommandResult.TIMEOUT and v.disarm() is CommandResult.SUCCESS  # no heartbeat needed
    ready(v, battery=10)
    with pytest.raises(velkiron.LowBattery):
        v.move(Direction.UP, 20)
    v.takeoff()  # take-off and arming skip the battery test
    v.arm()
    v.land()
    assert v._server.names() == ["connect", "single_fly_touchdown", "plane_fly_disarm", "single_fly_takeoff",
                                 "plane_fly_arm", "single_fly_touchdown"]


@pytest.mark.parametrize("answer, status, outcome", [
    (True, 2, CommandResult.SUCCESS), (None, 2, CommandResult.SUCCESS), (False, 2, CommandResult.FAILED_241),
    (False, 3, velkiron.NotReady),
])
def test_arm_reports_the_frame_sent(drone, answer, status, outcome):
    drone._server.results["plane_fly_arm"] = answer
    drone._server._datacenter.put("heartbeat", tf.message("REPORT_STATS", drone_status=status))
    if outcome is velkiron.NotReady:
        with pytest.raises(velkiron.NotReady, match=r"^Drone not ready to arm \(status 3\)$"):
            drone.arm()
    else:
        assert drone.arm() is outcome


@pytest.mark.parametrize("answer, outcome", [(True, "SUCCESS"), (None, "SUCCESS"), (False, "FAILED_241")])
def test_disarm_reports_the_frame_sent(drone, answer, outcome):
    drone._server.results["plane_fly_disarm"] = answer
    assert drone.disarm() is CommandResult[outcome]


def test_control_server_errors_pass_unchanged(drone):
    error = RuntimeError("link stopped")
    drone._server.results["single_fly_touchdown"] = error
    with pytest.raises(RuntimeError) as e:
        drone.land()
    assert e.value is error


# ---- telemetry ------------------------------------------------------------------------------------

@pytest.mark.parametrize("getter, kind", [
    ("get_position", "position"), ("get_orientation", "orientation"), ("get_battery", "battery"),
    ("get_altitude", "altitude"), ("get_velocity", "velocity"), ("get_acceleration", "acceleration"),
    ("get_flight_data", "flight_data"),
])
def test_getters_without_flight_data(fake_server, workdir, getter, kind):
    v = velkiron.Velkiron()
    with pytest.raises(velkiron.TelemetryUnavailable) as e:
        getattr(v, getter)()
    assert e.value.data_type == kind and str(e.value) == f"{kind} data not available"


def test_state_without_telemetry(fake_server, workdir):
    v = velkiron.Velkiron()
    assert v.get_obstacles() == Obstacles() and v.get_drone_id() is None
    assert v.get_state() == DroneState(status=DroneStatus.DISCONNECTED, flight_data=None, obstacles=Obstacles(),
                                       drone_id=None, is_connected=False, last_heartbeat=None)
    assert v._server.calls == []


def test_getters(drone):
    msg = tf.message("REPORT_FLIGHT_DATA", x=150, y=-20, z=7, vel_x=1, vel_y=2, vel_z=-3, accx=4, accy=5, accz=6,
                     yaw=18000, pitch=-4550, roll=1, distance=85, baro_alt=1.5, battery_volumn=77, barrier=21 | 32)
    drone._server._datacenter.put("flight_data", msg)
    assert drone.get_position() == Vector3(x=150.0, y=-20.0, z=7.0)
    assert drone.get_velocity() == Vector3(x=1.0, y=2.0, z=-3.0)
    assert drone.get_acceleration() == Vector3(x=4.0, y=5.0, z=6.0)
    assert drone.get_orientation() == Orientation(yaw=180.0, pitch=-45.5, roll=0.01)
    assert drone.get_altitude() == 85.0 and type(drone.get_altitude()) is float
    assert drone.get_battery() == 77 and type(drone.get_battery()) is int
    assert drone.get_obstacles() == Obstacles(forward=True, left=True, down=True)
    data = drone.get_flight_data()
    assert isinstance(data, FlightData) and data.altitude_baro == 1.5 and data.position == drone.get_position()
    state = drone.get_state()
    assert (state.status, state.is_connected, state.drone_id, state.last_heartbeat) == (
        DroneStatus.READY, True, None, None)
    assert state.obstacles == drone.get_obstacles() and state.flight_data.battery_percent == 77
    assert drone._server.names() == ["get_plane_id"]


@pytest.mark.parametrize("status, member", [(2, "READY"), (3, "FLYING"), (0, "CONNECTED"), (1, "CONNECTED"),
                                            (4, "CONNECTED"), (9, "CONNECTED")])
def test_state_from_the_heartbeat(drone, status, member):
    drone._server._datacenter.put("heartbeat", tf.message("REPORT_STATS", drone_status=status))
    drone._server.results["get_plane_id"] = 3
    state = drone.get_state()
    assert state.status is DroneStatus[member] and state.drone_id == 3 and drone.get_drone_id() == 3


def test_state_with_flight_data_but_no_heartbeat(fake_server, workdir):
    v = velkiron.Velkiron()
    v._server._datacenter.put("flight_data", tf.message("REPORT_FLIGHT_DATA", barrier=2))
    state = v.get_state()
    assert state.status is DroneStatus.DISCONNECTED and state.obstacles == Obstacles(back=True)
    assert state.flight_data is not None and not state.is_connected


def test_battery_above_a_hundred(drone):
    drone._server._datacenter.put("flight_data", tf.message("REPORT_FLIGHT_DATA", battery_volumn=120))
    assert drone.get_battery() == 120
    for getter in (drone.get_flight_data, drone.get_state):
        with pytest.raises(ValueError):
            getter()


# ---- manual control ---------------------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda d: d.send_manual_control(), lambda d: d.manual_fly(1.0), lambda d: d.stop_manual_control(),
    lambda d: d.send_app_heartbeat(), lambda d: d.set_app_mode(1), lambda d: d.get_app_mode(),
    lambda d: d.create_flight_controller(),
])
def test_manual_calls_need_a_connection(fake_server, workdir, call):
    v = velkiron.Velkiron()
    with pytest.raises(velkiron.NotReady, match="^Not connected to drone$"):
        call(v)
    assert v._server.calls == []


@pytest.mark.parametrize("axes, sent", [
    ((0.5, -0.25, 0.0, 1.0), (500, -250, 0, 1000)),
    ((0.9999, -0.0015, 0.0004, 0), (999, -1, 0, 0)),
    ((1.5, -7, math.inf, -math.inf), (1000, -1000, 1000, -1000)),
    ((True, False, 1, -1), (1000, 0, 1000, -1000)),
    ((), (0, 0, 0, 0)),
])
def test_send_manual_control(fake_server, workdir, axes, sent):
    v = velkiron.Velkiron()
    v.connect("127.0.0.1")  # no heartbeat needed
    assert v.send_manual_control(*axes) is True
    assert v._server.last() == ("send_manual_control", sent, {})
    assert all(type(a) is int for a in v._server.last()[1])


@pytest.mark.parametrize("axes, error", [
    ({"up": math.nan}, velkiron.InvalidParameter),
    ({"forward": 0.2, "rotate": "x"}, TypeError),
])
def test_manual_control_refuses_before_sending(drone, axes, error):
    with pytest.raises(error) as e:
        drone.send_manual_control(**axes)
    if error is velkiron.InvalidParameter:
        assert e.value.param_name == "up"
    assert drone._server.calls == []


def test_manual_control_forwarding(drone):
    s = drone._server
    s.results.update(stop_manual_control=False, send_app_heartbeat=False, get_app_mode=5, set_app_mode="ignored")
    assert drone.stop_manual_control() is False
    assert drone.send_app_heartbeat() is False and drone.send_app_heartbeat(3) is False
    assert drone.set_app_mode(5) is None and drone.get_app_mode() == 5
    frames = []
    assert drone.manual_fly(2.0, forward=0.5, rate_hz=10, on_frame=frames.append) is True
    assert s.calls == [
        ("stop_manual_control", (), {}), ("send_app_heartbeat", (1,), {}), ("send_app_heartbeat", (3,), {}),
        ("set_app_mode", (5,), {}), ("get_app_mode", (), {}),
        ("manual_fly", (), {"duration_sec": 2.0, "forward": 0.5, "right": 0.0, "up": 0.0, "rotate": 0.0,
                            "rate_hz": 10, "on_frame": frames.append})]


@pytest.mark.parametrize("call, name", [
    (lambda d: d.manual_fly(1.0, right=math.nan), "right"),
    (lambda d: d.manual_fly(1.0, forward=math.inf), "forward"),
    (lambda d: d.manual_fly(math.nan), "duration_sec"),
    (lambda d: d.manual_fly(1.0, rate_hz=0), "rate_hz"),
    (lambda d: d.manual_fly(1.0, rate_hz=-5), "rate_hz"),
    # More frames a second than the link carries: 100000 Hz held the stick 14 times too long.
    (lambda d: d.manual_fly(0.5, rate_hz=100000), "rate_hz"),
    (lambda d: d.manual_fly(0.5, rate_hz=100.5), "rate_hz"),
    (lambda d: d.set_app_mode(300), "mode"),
    (lambda d: d.set_app_mode(1.5), "mode"),
])
def test_manual_values_the_drone_cannot_take(drone, call, name):
    with pytest.raises(velkiron.InvalidParameter) as e:
        call(drone)
    assert e.value.param_name == name and drone._server.calls == []


def test_create_flight_controller(drone, monkeypatch):
    made = []

    class Controller:
        def __init__(self, *args):
            made.append(args)

    class Settings:
        @classmethod
        def from_drone_config(cls, config):
            return ("from", config)

    monkeypatch.setattr(velkiron, "ManualFlightController", Controller, raising=False)
    monkeypatch.setattr(velkiron, "FlightControllerConfig", Settings, raising=False)
    first, second = drone.create_flight_controller(), drone.create_flight_controller()
    assert first is not second
    own = object()
    drone.create_flight_controller(own)
    assert made == [(drone, ("from", drone.config)), (drone, ("from", drone.config)), (drone, own)]
    assert drone._server.calls == []


@pytest.mark.parametrize("direction", ["api_key=hunter2X", "password:\n  hunter2X", "bob:Qx7(pw:hunter2X@10.0.0.2",
                                       "password=\nhunter2X", "password\n=hunter2X"])
def test_a_direction_text_is_masked_on_one_line(drone, direction):
    with pytest.raises(ValueError) as e:
        drone.move(direction, 30)
    text = str(e.value)
    assert text.startswith("Invalid direction: ") and "***" in text
    assert "hunter2X" not in text and "\n" not in text
    assert drone._server.calls == []


@pytest.mark.parametrize("address", ["bob:Qx7pw@10.0.0.2", "bob:Qx7(pw:e@10.0.0.2", "password=hunter2X",
                                     "bob:Qx7\" lh:hunter2X@10.0.0.2"])
def test_a_fleet_member_that_cannot_be_made_is_noted_with_its_address_masked(address):
    import types
    bad = types.SimpleNamespace(network=types.SimpleNamespace(drone_ip=address))
    with pytest.raises(Exception) as info:
        velkiron.Fleet([bad], enable_file_logging=False, enable_command_logging=False)
    notes = getattr(info.value, "__notes__", [])
    assert any(n.startswith("in the fleet's drone 0 (") and "***" in n for n in notes), notes
    assert not any("Qx7" in n or "hunter2X" in n for n in notes), notes
