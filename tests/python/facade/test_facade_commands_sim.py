"""The facade's device, LED, flight-settings and Wi-Fi commands against the simulated drone on
loopback, through the real control server, link and tasks: the frame each method sends, the
results, and the refusals (no link yet, no connection, values the frame cannot carry, a frame
that could not be sent)."""
import json
import pathlib
import random
import threading
import time

import pytest

import tarvik.orvo.mavlink as mavlink
import velkiron
from tarvik.core.exceptions import InvalidParameter, NotReady
from tarvik.core.models import LEDConfig
from tarvik.core.types import (BarrierMask, CameraPitchMode, CommandResult, Direction, LaserMode, LEDMode,
                               VelocityLevel, VideoResolution, WiFiMode)
from tarvik.orvo.cmd_params import FormationCmd as Cmd
from tarvik.orvo.mavanalyzer import MavAnalyzer

import telemetry_support as tf
from facade_support import SIM_FAST as FAST, connected_to, facade, fresh, journal, workdir  # noqa: F401
from taskcontroller_support import protocol_values, wait_until  # noqa: F401

pytestmark = [pytest.mark.timeout(60), pytest.mark.sim_drone(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=20.0)]


def device(cmd, type=0, data=0, reserve=0):
    return "PLANE_COMMAND", {"cmd": cmd, "ack": 1, "type": type, "data": data, "reserve": reserve}


def formation(cmd, **fields):
    return "FORMATION_CMD", {"cmd": cmd, **fields}


def light_word(r, g, b, mode):
    return b + (r << 8) + (g << 16) + (mode << 24)


FRAMES = [
    # device commands
    (lambda v: v.sync_time(), device(25)),
    (lambda v: v.set_anti_flicker(), device(23, 0)),
    (lambda v: v.set_anti_flicker(False), device(23, 1)),
    (lambda v: v.get_storage_capacity(), device(2)),
    (lambda v: v.reboot(), device(24, 1)),
    (lambda v: v.shutdown(), device(24, 0)),
    (lambda v: v.get_mcu_version(), device(27)),
    (lambda v: v.get_firmware_version(), device(21)),
    (lambda v: v.set_qr_localization(True), device(10, 0)),
    (lambda v: v.set_qr_localization(False), device(10, 1)),
    (lambda v: v.set_video_stream(True), device(9, 0)),
    (lambda v: v.set_video_stream(0), device(9, 1)),
    (lambda v: v.set_camera_angle(CameraPitchMode.DOWN_ABSOLUTE, 120), device(8, 1, 90)),
    (lambda v: v.set_camera_angle(CameraPitchMode.UP_RELATIVE, -10), device(8, 5, 0)),
    (lambda v: v.set_camera_angle(CameraPitchMode.CALIBRATE), device(8, 4, 0)),
    (lambda v: v.fire_laser(), device(7, 0, 10, 100)),
    (lambda v: v.fire_laser(LaserMode.BURST, frequency=0, ammo=0), device(7, 1, 1, 1)),
    (lambda v: v.fire_laser(LaserMode.CONTINUOUS, frequency=20, ammo=1000), device(7, 4, 14, 255)),
    (lambda v: v.fire_laser(LaserMode.OFF, frequency=-3, ammo=-1), device(7, 5, 1, 1)),
    (lambda v: v.set_video(True), device(6, 0)),
    (lambda v: v.set_video(False), device(6, 1)),
    (lambda v: v.set_clamp(angle=0), device(26, 2, 0)),
    (lambda v: v.set_clamp(is_open=True, angle=30), device(26, 2, 30)),
    (lambda v: v.set_clamp(is_open=True), device(26, 1)),
    (lambda v: v.set_clamp(is_open=False), device(26, 0)),
    (lambda v: v.set_electromagnet(True), device(26, 4)),
    (lambda v: v.set_electromagnet(False), device(26, 3)),
    # LED
    (lambda v: v.set_led(10), formation(Cmd.SET_RGB, param1=0, param4=light_word(10, 0, 0, 1))),
    (lambda v: v.set_led(LEDConfig(r=255, mode=LEDMode.BLINK), 9, 9, LEDMode.CONSTANT, 1),
     formation(Cmd.SET_RGB, param1=1, param4=light_word(255, 0, 0, 32))),
    (lambda v: v.set_led(1, 2, 3, LEDMode.BREATHING), formation(Cmd.SET_RGB, param4=light_word(1, 2, 3, 64))),
    (lambda v: v.enable_led(), formation(Cmd.ENABLE_LED)),
    (lambda v: v.disable_led(blocking=False), formation(Cmd.DISABLE_LED)),
    (lambda v: v.cancel_rgb_animation(), formation(Cmd.CANCEL_RGB)),
    (lambda v: v.set_rgb_brightness(50), formation(Cmd.SET_RGB_BRIGHTNESS, param1=50)),
    # flight settings
    (lambda v: v.set_avoidance_direction(Direction.BACK, 50), formation(Cmd.SET_AVOIDANCE, param1=256 + 63, x=50, y=0)),
    (lambda v: v.set_avoidance_direction(Direction.LEFT, 30, BarrierMask.HORIZONTAL, blocking=False),
     formation(Cmd.SET_AVOIDANCE, param1=2 * 256 + 15, x=0, y=30)),
    (lambda v: v.set_avoidance_direction(Direction.UP, 80), formation(Cmd.SET_AVOIDANCE, param1=4 * 256 + 63, x=0, y=0)),
    (lambda v: v.get_product_id(), formation(Cmd.GET_PRODUCT_ID)),
    (lambda v: v.set_velocity_level(VelocityLevel.SLOW), formation(Cmd.SET_VELOCITY, param1=300, param2=0)),
    (lambda v: v.set_velocity_level(7, 20), formation(Cmd.SET_VELOCITY, param1=7, param2=20)),
    (lambda v: v.set_yaw_rate_level(30), formation(Cmd.SET_YAWRATE, param1=30)),
    (lambda v: v.enable_battery_failsafe(), formation(Cmd.ENABLE_BATTERY_FS)),
    (lambda v: v.disable_battery_failsafe(), formation(Cmd.DISABLE_BATTERY_FS)),
    (lambda v: v.set_parameters(), formation(Cmd.SET_PARAMETER, param1=0, param2=0)),
    (lambda v: v.set_parameters(velocity=200, yaw_rate=20, avoidance=True, battery_failsafe=True),
     formation(Cmd.SET_PARAMETER, param1=200 + (20 << 8), param2=1 + (1 << 8))),
    (lambda v: v.set_parameters(velocity=VelocityLevel.TURBO, yaw_rate=255.0),
     formation(Cmd.SET_PARAMETER, param1=50 + (255 << 8) - 65536, param2=0)),
    (lambda v: v.set_operate_status(3), formation(Cmd.OPERATE, param1=3)),
    (lambda v: v.set_land_speed(True), formation(Cmd.SET_LAND_SPEED, param1=1)),
    (lambda v: v.set_land_speed(), formation(Cmd.SET_LAND_SPEED, param1=0)),
    (lambda v: v.set_video_resolution(VideoResolution.LOW), device(22, 0, 2)),
    (lambda v: v.set_video_resolution(1), device(22, 0, 1)),
    (lambda v: v.set_barrier_mode(True), formation(Cmd.ENABLE_AVOIDANCE)),
    (lambda v: v.set_barrier_mode(None), formation(Cmd.DISABLE_AVOIDANCE)),
    # Wi-Fi
    (lambda v: v.set_wifi_mode(WiFiMode.POWER_LOW), device(4, 3, 0)),
    (lambda v: v.set_wifi_mode(3), device(4, 3, 0)),
    (lambda v: v.set_wifi_mode(WiFiMode.GET_CHANNEL_STRENGTH, 11), device(4, 9, 11)),
    (lambda v: v.set_wifi_band(), device(4, 0)),
    (lambda v: v.set_wifi_band(1), device(4, 1)),
    (lambda v: v.set_wifi_power(), device(4, 4)),
    (lambda v: v.set_wifi_power(False), device(4, 3)),
    (lambda v: v.set_wifi_broadcast(), device(4, 5)),
    (lambda v: v.set_wifi_broadcast(False), device(4, 6)),
    (lambda v: v.set_wifi_channel(), device(4, 8, 0)),
    (lambda v: v.set_wifi_channel(True, 6), device(4, 7, 6)),
    (lambda v: v.set_wifi_channel(False, 6), device(4, 8, 6)),
    (lambda v: v.set_wifi_ap_mode(), device(4, 2)),
]


@pytest.mark.parametrize("call, frame", FRAMES)
def test_each_method_sends_its_frame(sim_drone, facade, call, frame):
    kind, fields = frame
    assert call(facade) is CommandResult.SUCCESS
    [rec] = sim_drone.wait_received(kind)
    assert {name: getattr(rec, name) for name in fields} == fields
    if kind == "PLANE_COMMAND":
        assert rec.plane_id == 1 and abs(rec.utc - time.time()) < 5 and rec.token > 0
    time.sleep(0.05)
    assert len(sim_drone.received(("PLANE_COMMAND", "FORMATION_CMD"))) == 1


def test_the_light_holds_for_its_duration(sim_drone, facade):
    start = time.monotonic()
    assert facade.set_led(LEDConfig(g=200), duration=2) is CommandResult.SUCCESS
    assert time.monotonic() - start >= 2 * FAST * 0.9  # the hold is scaled with the other waits


@pytest.mark.parametrize("result, expected", [(255, CommandResult.SUCCESS), (241, CommandResult.SUCCESS),
                                              (242, CommandResult.SUCCESS), (240, CommandResult.FAILED_241),
                                              (None, CommandResult.FAILED_241)])
def test_acknowledged_settings_map_the_answer(sim_drone, facade, result, expected):
    sim_drone.set_ack(Cmd.SET_RGB_BRIGHTNESS, result)
    sim_drone.set_ack(Cmd.SET_PARAMETER, result)
    assert facade.set_rgb_brightness(50) is expected
    assert facade.set_parameters() is expected
    assert facade.set_rgb_brightness(50, blocking=False) is CommandResult.SUCCESS


NOT_CONNECTED = [
    lambda v: v.sync_time(), lambda v: v.set_anti_flicker(), lambda v: v.get_storage_capacity(),
    lambda v: v.reboot(), lambda v: v.shutdown(), lambda v: v.get_mcu_version(), lambda v: v.get_firmware_version(),
    lambda v: v.set_qr_localization(True), lambda v: v.set_video_stream(True),
    lambda v: v.set_camera_angle(CameraPitchMode.CALIBRATE), lambda v: v.fire_laser(),
    lambda v: v.enable_led(), lambda v: v.disable_led(), lambda v: v.cancel_rgb_animation(),
    lambda v: v.set_rgb_brightness(5), lambda v: v.set_avoidance_direction(Direction.UP),
    lambda v: v.get_product_id(), lambda v: v.set_velocity_level(1), lambda v: v.set_yaw_rate_level(1),
    lambda v: v.enable_battery_failsafe(), lambda v: v.disable_battery_failsafe(), lambda v: v.set_parameters(),
    lambda v: v.set_operate_status(1), lambda v: v.set_land_speed(), lambda v: v.set_video_resolution(0),
    lambda v: v.set_wifi_mode(0), lambda v: v.set_wifi_band(), lambda v: v.set_wifi_power(),
    lambda v: v.set_wifi_broadcast(), lambda v: v.set_wifi_channel(), lambda v: v.set_wifi_ap_mode(),
]
NO_LINK_YET = [
    lambda v: v.set_video(True), lambda v: v.set_clamp(is_open=True), lambda v: v.set_electromagnet(True),
    lambda v: v.set_led(1), lambda v: v.set_barrier_mode(True),
]


def test_before_the_first_connect_nothing_is_sent(sim_drone, fresh):
    v = velkiron.Velkiron(config=sim_drone.drone_config(), enable_file_logging=False)
    for call in NOT_CONNECTED + NO_LINK_YET:
        with pytest.raises(NotReady, match="^Not connected to drone$"):
            call(v)
    with pytest.raises(ValueError, match="Must specify either is_open or angle"):
        v.set_clamp()
    time.sleep(0.1)
    assert sim_drone.received(("PLANE_COMMAND", "FORMATION_CMD")) == []


def test_after_disconnect(sim_drone, facade):
    facade.disconnect()
    for call in NOT_CONNECTED:
        with pytest.raises(NotReady, match="^Not connected to drone$"):
            call(facade)
    for call in NO_LINK_YET:  # the link is gone: nothing goes out, and nothing reports success
        assert call(facade) is CommandResult.FAILED_241
    assert sim_drone.received(("PLANE_COMMAND", "FORMATION_CMD")) == []


@pytest.mark.parametrize("call, name", [
    (lambda v: v.set_led(256), "r"),
    (lambda v: v.set_led(-1), "r"),
    (lambda v: v.set_led(1, 300), "g"),
    (lambda v: v.set_led(1, 2, 2.5), "b"),
    (lambda v: v.set_led(1, mode=1), "mode"),
    (lambda v: v.set_led(1, duration=-1), "duration"),
    (lambda v: v.set_led(1, duration=float("nan")), "duration"),
    (lambda v: v.set_led(1, duration=float("inf")), "duration"),
    (lambda v: v.set_led(1, duration=40000), "duration"),
    # The field carries whole seconds: 0.5 went out as 0, 1.9 as 1.
    (lambda v: v.set_led(255, 0, 0, duration=0.5), "duration=0.5 (valid: whole number from 0 to 32767)"),
    (lambda v: v.set_led(1, duration=1.9), "duration=1.9"),
    (lambda v: v.set_parameters(brightness=5), "brightness"),
    (lambda v: v.set_parameters(brightness=256), "brightness"),
    (lambda v: v.set_parameters(fast_land=True), "fast_land"),
    # The settings frame holds one byte each for the speeds: SLOW's 300 would go out as 44.
    (lambda v: v.set_parameters(velocity=VelocityLevel.SLOW), "velocity=300 (valid: whole number from 0 to 255)"),
    (lambda v: v.set_parameters(velocity=-1), "velocity=-1 (valid: whole number from 0 to 255)"),
    (lambda v: v.set_parameters(velocity=1.5), "velocity=1.5 (valid: whole number from 0 to 255)"),
    (lambda v: v.set_parameters(yaw_rate=256), "yaw_rate=256 (valid: whole number from 0 to 255)"),
    # Device commands: a one-byte type, a 16-bit data field.
    (lambda v: v.set_clamp(angle=70000), "angle=70000 (valid: whole number from 0 to 65535)"),
    (lambda v: v.set_clamp(is_open=True, angle=-1), "angle=-1"),
    (lambda v: v.set_clamp(angle=2.5), "angle=2.5"),
    (lambda v: v.set_wifi_mode(WiFiMode.POWER_LOW, 70000), "channel_id=70000 (valid: whole number from 0 to 65535)"),
    (lambda v: v.set_wifi_mode(300), "mode=300 (valid: whole number from 0 to 255)"),
    (lambda v: v.set_wifi_channel(True, -1), "channel_id=-1"),
    (lambda v: v.set_camera_angle(256), "mode=256"),
    (lambda v: v.set_camera_angle(CameraPitchMode.UP_RELATIVE, 10.5), "angle=10.5"),
    (lambda v: v.set_camera_angle(CameraPitchMode.UP_RELATIVE, float("nan")), "angle=nan"),
    (lambda v: v.fire_laser(LaserMode.BURST, frequency=2.5), "frequency=2.5"),
    (lambda v: v.fire_laser(LaserMode.BURST, ammo=float("nan")), "ammo=nan"),
    (lambda v: v.fire_laser(999), "mode=999"),
    (lambda v: v.set_video_resolution(70000), "resolution=70000"),
    # Flight settings: signed 16-bit fields, the avoidance word's two bytes.
    (lambda v: v.set_avoidance_direction(Direction.FORWARD, 40000), "distance_cm=40000"),
    (lambda v: v.set_avoidance_direction(Direction.FORWARD, 10, 256), "barrier_mask=256 (valid: whole number from 0 to 255)"),
    (lambda v: v.set_avoidance_direction(200, 10), "direction=200 (valid: whole number from 0 to 127)"),
    (lambda v: v.set_velocity_level(40000), "level=40000 (valid: whole number from -32768 to 32767)"),
    (lambda v: v.set_velocity_level(VelocityLevel.SLOW, 1.5), "horizontal_vel=1.5"),
    (lambda v: v.set_yaw_rate_level(-40000), "level=-40000"),
    (lambda v: v.set_rgb_brightness(40000), "brightness=40000"),
    (lambda v: v.set_operate_status(32768), "status=32768"),
])
def test_values_the_frame_cannot_carry_are_refused(sim_drone, facade, call, name):
    with pytest.raises(InvalidParameter) as e:
        call(facade)
    assert name in str(e.value)
    time.sleep(0.05)
    assert sim_drone.received(("PLANE_COMMAND", "FORMATION_CMD")) == []


def test_values_the_encoder_refuses_reach_the_caller(sim_drone, facade):
    with pytest.raises(TypeError):
        facade.set_led(1, duration="1")
    assert sim_drone.received(("PLANE_COMMAND", "FORMATION_CMD")) == []


def test_avoidance_direction_needs_a_heartbeat_and_battery(sim_drone, facade):
    sim_drone.set_state(battery=5)
    wait_until(lambda: facade.get_battery() == 5)
    with pytest.raises(Exception, match="[Bb]attery"):
        facade.set_avoidance_direction(Direction.FORWARD, 10)
    assert facade.set_barrier_mode(False) is CommandResult.SUCCESS  # no readiness test
    [rec] = sim_drone.wait_received("FORMATION_CMD")
    assert rec.cmd == Cmd.DISABLE_AVOIDANCE


def test_calls_are_journalled(sim_drone, facade):
    facade.set_wifi_channel(True, 6)
    facade.fire_laser(LaserMode.BURST, 5, 9)
    facade.disconnect()
    records = [r for r in journal() if r["method"] in ("set_wifi_channel", "fire_laser")]
    assert [r["method"] for r in records] == ["set_wifi_channel", "fire_laser"]
    assert all(r["success"] for r in records)


def test_the_wifi_passphrase_is_not_journalled_in_clear(sim_drone, fresh, tmp_path):
    v = velkiron.Velkiron(config=sim_drone.drone_config(), file_log_dir=str(tmp_path / "journal"))
    v.connect("127.0.0.1")
    try:
        ssid, psk = list(b"drone-net".ljust(20, b"\0")), list(b"hunter2-secret".ljust(20, b"\0"))
        sim_drone.send(mavlink.MAVLink_wifi_sets_message(1, 1, 0, 0, ssid, psk), via="tcp")
        files = lambda: list((tmp_path / "journal").glob("drone_*.jsonl"))  # noqa: E731
        wait_until(lambda: files() and "wifi_sets" in files()[0].read_text(), timeout=5)
    finally:
        v.disconnect()
    text = files()[0].read_text()
    [line] = [json.loads(x) for x in text.splitlines() if "wifi_sets" in x]
    assert line["data"]["psk"] == "***" and line["data"]["ssid"] == ssid
    assert "hunter2" not in text and ",".join(map(str, psk[:7])) not in text.replace(" ", "")


@pytest.mark.parametrize("streaming", [False, True], ids=["quiet", "streaming"])
@pytest.mark.parametrize("cut", [6, 12])
def test_a_command_acknowledged_behind_a_cut_log_line_is_sent_once(sim_drone, fresh, cut, streaming):
    # The drone's log line is cut short on the stream (its sender restarted mid-frame); the
    # ack of the next command begins inside the cut line's text. It comes within the reader's
    # carried-frame bound, well inside the command's ack wait: one send, SUCCESS.
    v = connected_to(sim_drone)
    try:
        if not streaming:
            sim_drone.set_rates(flight_data=0, stats=0, plane_status=0)
        time.sleep(0.3)  # frames of the old rates are through
        sim_drone.send(tf.frame("CONSOLE", seq=9, text=b"restarting uart ......")[:cut], via="tcp")
        time.sleep(0.05)
        assert v.move(Direction.FORWARD, 50) is CommandResult.SUCCESS
        assert sim_drone.count("FORMATION_CMD") == 1
    finally:
        v.disconnect()


def _noise(seed, n=400):
    # Random bytes, one in four a start byte.
    rng = random.Random(seed)
    return bytes(0xFE if rng.random() < 0.25 else rng.randrange(256) for _ in range(n))


def _optitrack_head(length, sender):
    # The head of a message with a long byte field, cut short: the ack lies in its data.
    return bytes([0xFE, length, 0, *sender, tf.CLASSES["OPTITRACK"].id])


def _good_frame(sender):
    # A small whole frame (an empty SYSTEM_TIME) of `sender`.
    st = tf.CLASSES["SYSTEM_TIME"]
    return tf.raw_frame(st.id, tf.payload("SYSTEM_TIME"), st.crc_extra, sys_id=sender[0], comp=sender[1])


_SHORT, _CARRIED = MavAnalyzer.FALSE_START_BOUND, MavAnalyzer.CARRIED_FRAME_BOUND

# Bytes that reach the reader ahead of the ack, and the bound the ack may wait: lone start bytes
# each before a small whole frame, heads whose data would hold the ack but that fail a check of a
# real carrier (a length shorter than the message's table gives; a system the drone's heartbeat
# did not name, one that a good frame or a heartbeat of the same crafted run brought in), and
# noise: the false-start bound. A head copying the drone's system at a length its carriers may
# have (the table's; longer, a grown message) is the one nothing on the stream tells from a real
# carrier split in transit: the carried-frame bound, once for the whole run of them. The drone's
# heartbeat comes by datagram, the bytes on the stream: the link's two readers share what the
# drone's frames told.
AHEAD_OF_THE_ACK = {
    "lone-starts-1": (tf.lone_starts(1), _SHORT),
    "lone-starts-29": (tf.lone_starts(29), _SHORT),
    "head-shorter-than-its-table": (_optitrack_head(100, (1, 1)), _SHORT),
    "head-longer-than-its-table-of-another-system": (_optitrack_head(0xFF, (7, 1)), _SHORT),
    "head-of-another-system": (_optitrack_head(189, (7, 9)), _SHORT),
    "own-sender-brought": (_good_frame((9, 9)) + _optitrack_head(189, (9, 9)), _SHORT),
    "heartbeat-of-another-system-brought": (
        tf.frame_from(9, 9, "REPORT_STATS", drone_id=7, drone_status=2) + _optitrack_head(189, (9, 9)), _SHORT),
    "noise": (_noise(5), _SHORT),
    "drones-system-copied": (_optitrack_head(189, (1, 1)), _CARRIED),
    "drones-system-copied-longer-than-its-table": (_optitrack_head(0xFF, (1, 9)), _CARRIED),
    "drones-system-copied-thrice": (_optitrack_head(189, (1, 1)) * 3, _CARRIED),
}


@pytest.mark.parametrize("ahead, bound", AHEAD_OF_THE_ACK.values(), ids=AHEAD_OF_THE_ACK.keys())
def test_a_reply_behind_false_starts_comes_within_one_bound_and_the_command_goes_once(sim_drone, fresh, ahead,
                                                                                        bound):
    # The ack comes 0.1 s after the bytes ahead of it; it is out within its bound of its arrival,
    # inside the command's ack wait: hover(0) waits 1 s (0.2 s at the tests' time scale), above
    # the false-start bound and the ack's delay; hover(2) 3 s (0.6 s), above the carried-frame
    # bound and that delay.
    v = connected_to(sim_drone)
    try:
        sim_drone.set_rates(flight_data=0, stats=0, plane_status=0)
        time.sleep(0.3)  # frames of the old rates are through
        with sim_drone.misbehave(ahead=ahead, delay=0.1, kinds="FORMATION_CMD_ACK", transport="tcp"):
            t0 = time.monotonic()
            assert v.hover(0 if bound == _SHORT else 2) is CommandResult.SUCCESS
            took = time.monotonic() - t0
        assert sim_drone.count("FORMATION_CMD") == 1
        assert took < 0.1 + bound + 0.15, took
    finally:
        v.disconnect()


@pytest.mark.parametrize("behind", [b"", tf.frame("APP_HEARTBEAT", seq=6, user_mode=1)], ids=["ack", "ack-then-a-frame"])
@pytest.mark.parametrize("sender", [(1, 1), (1, 100)], ids=["drone", "second-component"])
def test_an_ack_in_the_text_of_a_split_log_line_never_acknowledges(sim_drone, fresh, sender, behind):
    # The drone never acknowledges hover(0). Its log line, whose text holds an ack with the
    # command's token (and a frame behind it), reaches the link split 0.1 s apart (longer than
    # the false-start bound) right after those: the ack is data of the line, never an ack; the
    # call fails.
    v = connected_to(sim_drone)
    try:
        sim_drone.set_ack(result=None)
        sim_drone.clear()
        lines = []

        def drone_side():
            [rec] = sim_drone.wait_received("FORMATION_CMD", timeout=5)
            inner = tf.frame("FORMATION_CMD_ACK", seq=5, id=0, token=rec.token, cmd=rec.cmd, result=255)
            line = tf.frame_from(*sender, "CONSOLE", seq=9, text=inner + behind + b" log")
            at = line.index(inner) + len(inner) + len(behind)
            sim_drone.send(line[:at], via="tcp")
            time.sleep(0.1)
            sim_drone.send(line[at:], via="tcp")
            lines.append(line)

        t = threading.Thread(target=drone_side, daemon=True)
        t.start()
        assert v.hover(0) is not CommandResult.SUCCESS
        t.join(5)
        assert lines
    finally:
        v.disconnect()
