"""The device, LED, settings, Wi-Fi and vision methods on a stand-in control server: the call
each makes (arguments and their order), how its answer becomes the result, and the checks made
before anything is called."""
import math

import pytest

from tarvik.core.exceptions import InvalidParameter, NotReady
from tarvik.core.models import AIResult, ColorResult, LEDConfig, Vector3
from tarvik.core.types import (AIRecognitionTarget, BarrierMask, CommandResult, Direction, LaserMode, LEDMode,
                               LineColor, LineFollowResult, VelocityLevel, VideoResolution, VisionMode, WiFiMode)

from facade_support import FakeServer, drone, fake_server, ready, workdir  # noqa: F401

pytestmark = pytest.mark.timeout(60)


@pytest.fixture
def linked(drone):
    """A ready facade whose stand-in control server has a link."""
    drone._server._taskcontroller = object()
    return drone


def kw(**k):
    return k


class NoTruth:
    def __bool__(self):
        raise ValueError("no truth value")


CALLS = [
    (lambda v: v.fire_laser(), "Plane_Linux_cmd", (7, 1, 0, 10, 100), {}),
    (lambda v: v.fire_laser(LaserMode.BURST, frequency=0, ammo=0), "Plane_Linux_cmd", (7, 1, 1, 1, 1), {}),
    (lambda v: v.set_clamp(is_open=False), "Plane_Linux_cmd", (26, 1, 0, 0, 0), {}),
    (lambda v: v.set_led(LEDConfig(r=255, mode=LEDMode.BLINK), 9, 9, LEDMode.CONSTANT, 2), "single_fly_lamplight",
     (255, 0, 0, 2, 32), {}),
    (lambda v: v.set_led(10.0), "single_fly_lamplight", (10, 0, 0, 0, 1), {}),
    (lambda v: v.set_led(1, duration=True), "single_fly_lamplight", (1, 0, 0, True, 1), {}),
    (lambda v: v.set_led(1, duration=2.0), "single_fly_lamplight", (1, 0, 0, 2, 1), {}),
    (lambda v: v.recognize_qr(7, search_radius=2.5), "single_fly_Qrcode_align", (0, 10.0, 2.5, 7), kw(timeout=10.0)),
    (lambda v: v.recognize_qr(7, search_radius=-3.4e38), "single_fly_Qrcode_align", (0, 10.0, -3.4e38, 7),
     kw(timeout=10.0)),
    (lambda v: v.enable_led(blocking=False), "enable_led", (), kw(blocking=False)),
    (lambda v: v.cancel_rgb_animation(), "cancel_rgb", (), kw(blocking=True)),
    (lambda v: v.set_rgb_brightness(50), "set_rgb_brightness", (50,), kw(blocking=True)),
    (lambda v: v.set_avoidance_direction(Direction.BACK, 50), "set_avoidance", (1, 63, 50, 0), kw(blocking=True)),
    (lambda v: v.set_avoidance_direction(Direction.LEFT, 30, BarrierMask.HORIZONTAL, blocking=False),
     "set_avoidance", (2, 15, 0, 30), kw(blocking=False)),
    (lambda v: v.set_avoidance_direction(Direction.RIGHT, 2.5), "set_avoidance", (3, 63, 0, 2), kw(blocking=True)),
    (lambda v: v.set_velocity_level(VelocityLevel.SLOW), "set_velocity", (300, 0), kw(blocking=True)),
    (lambda v: v.set_velocity_level(7), "set_velocity", (7, 0), kw(blocking=True)),
    (lambda v: v.set_yaw_rate_level(9, False), "set_yawrate", (9,), kw(blocking=False)),
    (lambda v: v.set_parameters(velocity=200), "set_parameter", (),
     kw(velocity=200, yaw_rate=0, brightness=0, avoidance=False, battery_failsafe=False, fast_land=False)),
    (lambda v: v.set_video_resolution(VideoResolution.LOW), "set_video_resolution", (VideoResolution.LOW,), {}),
    (lambda v: v.set_land_speed(), "set_land_speed", (False,), {}),
    (lambda v: v.set_barrier_mode(True), "single_fly_barrier_aircraft", (1,), {}),
    (lambda v: v.set_wifi_mode(WiFiMode.POWER_LOW), "set_wifi_mode", (3, 0), {}),
    (lambda v: v.set_wifi_band(True), "set_wifi_mode", (1,), {}),
    (lambda v: v.set_wifi_channel(True, 6), "set_wifi_mode", (7, 6), {}),
    (lambda v: v.set_wifi_ap_mode(), "set_wifi_mode", (2,), {}),
    (lambda v: v.recognize_target(AIRecognitionTarget.ARROW_UP), "single_fly_AiIdentifies", (12,), kw(timeout=10.0)),
    (lambda v: v.recognize_qr(7), "single_fly_Qrcode_align", (0, 10.0, 0, 7), kw(timeout=10.0)),
    (lambda v: v.recognize_qr(7, VisionMode.FRONT_CAMERA, 3, 40), "single_fly_Qrcode_align", (1, 3, 40, 7),
     kw(timeout=3.0)),
    (lambda v: v.track_qr(3, 8), "single_fly_Qrcode_tracking", (0, 3, 8), kw(timeout=10.0)),
    (lambda v: v.detect_qr(5), "single_fly_Qrcode_align", (2, 0, 0, 5), kw(timeout=10.0)),
    (lambda v: v.detect_qr(5, VisionMode.FRONT_CAMERA), "single_fly_Qrcode_tracking", (5, 2, 0), kw(timeout=10.0)),
    (lambda v: v.get_color(), "single_fly_getColor", (1,), {}),
    (lambda v: v.follow_line(150.7), "single_fly_Line_walking", (0, 150, 0, 0), kw(timeout=10.0)),
    (lambda v: v.follow_line(20, LineColor.WHITE), "single_fly_Line_walking", (0, 20, 0, 255), kw(timeout=10.0)),
    (lambda v: v.is_laser_hit(), "get_laser_receiving", (), {}),
]


@pytest.mark.parametrize("call, name, args, kwargs", CALLS)
def test_the_call_each_method_makes(linked, call, name, args, kwargs):
    call(linked)
    assert linked._server.calls == [(name, args, kwargs)]


@pytest.mark.parametrize("answer, expected", [(True, CommandResult.SUCCESS), (None, CommandResult.SUCCESS),
                                              (False, CommandResult.FAILED_241)])
def test_device_commands_report_success_only_when_sent(linked, answer, expected):
    linked._server.results["Plane_Linux_cmd"] = answer
    assert linked.reboot() is expected and linked.set_video(True) is expected


@pytest.mark.parametrize("answer, expected", [(True, CommandResult.SUCCESS), (False, CommandResult.FAILED_241),
                                              (None, CommandResult.TIMEOUT)])
def test_settings_map_the_answer(linked, answer, expected):
    for name in ("set_barrier_aircraft", "single_fly_barrier_aircraft", "set_wifi_mode", "enable_led", "get_product_id"):
        linked._server.results[name] = answer
    assert linked.set_barrier_mode(False) is expected
    assert linked.set_wifi_power() is expected
    assert linked.enable_led() is expected
    assert linked.get_product_id() is expected


def test_checks_come_before_any_call(linked):
    with pytest.raises(ValueError, match="Must specify either is_open or angle"):
        linked.set_clamp()
    with pytest.raises(InvalidParameter):
        linked.set_led(1, mode=1)
    with pytest.raises(TypeError):
        linked.set_avoidance_direction(object())
    with pytest.raises(TypeError):
        linked.set_wifi_mode("x")  # a whole number, as every whole-number argument takes one
    with pytest.raises(InvalidParameter):
        linked.recognize_qr(1, mode=7)  # a member or a member's value
    assert linked._server.calls == []


@pytest.mark.parametrize("call, name", [
    (lambda v: v.recognize_target(256), "target"),
    (lambda v: v.recognize_qr(2 ** 31), "qr_id"),
    (lambda v: v.recognize_qr(1, search_radius=float("nan")), "search_radius"),
    # The request's 32-bit float: these raised OverflowError or struct.error.
    (lambda v: v.recognize_qr(1, search_radius=1e39), "search_radius"),
    (lambda v: v.recognize_qr(1, search_radius=-1e39), "search_radius"),
    (lambda v: v.recognize_qr(1, search_radius=2 ** 200), "search_radius"),
    (lambda v: v.recognize_qr(1, search_radius="1"), "search_radius"),
    (lambda v: v.track_qr(256, 5), "qr_id"),
    (lambda v: v.track_qr(1, 70000), "duration"),
    (lambda v: v.track_qr(1, 2.5), "duration"),
    (lambda v: v.detect_qr(300, VisionMode.FRONT_CAMERA), "qr_id"),
    (lambda v: v.detect_qr(2 ** 31), "qr_id"),
    (lambda v: v.get_color(256), "mode"),
    (lambda v: v.set_wifi_mode(3.0, 65536), "channel_id"),
    # A flag whose truth value cannot be told.
    (lambda v: v.set_wifi_band(NoTruth()), "band_5ghz"),
    (lambda v: v.set_wifi_power(NoTruth()), "high"),
    (lambda v: v.set_wifi_broadcast(NoTruth()), "enabled"),
    (lambda v: v.set_wifi_channel(NoTruth(), 6), "manual"),
    (lambda v: v.set_video(NoTruth()), "recording"),
    (lambda v: v.set_anti_flicker(NoTruth()), "hz_50"),
    (lambda v: v.set_qr_localization(NoTruth()), "enabled"),
    (lambda v: v.set_video_stream(NoTruth()), "enabled"),
    (lambda v: v.set_electromagnet(NoTruth()), "on"),
    (lambda v: v.curve_to(10, 10, 10, ccw=NoTruth()), "ccw"),
    (lambda v: v.hover(1, led=NoTruth()), "led"),
])
def test_vision_and_wifi_values_the_request_cannot_carry(linked, call, name):
    with pytest.raises(InvalidParameter) as e:
        call(linked)
    assert e.value.param_name == name
    assert linked._server.calls == []


def test_the_link_and_connection_tests(drone):
    with pytest.raises(NotReady, match="^Not connected to drone$"):
        drone.set_video(True)  # connected, but the control server has no link
    with pytest.raises(ValueError):
        drone.set_clamp()  # the argument test comes first
    drone._connected = False
    drone._server._taskcontroller = object()
    assert drone.set_electromagnet(True) is CommandResult.SUCCESS
    for call in (lambda: drone.sync_time(), lambda: drone.set_wifi_ap_mode(), lambda: drone.is_laser_hit(),
                 lambda: drone.follow_line(1), lambda: drone.set_avoidance_direction(Direction.UP)):
        with pytest.raises(NotReady, match="^Not connected to drone$"):
            call()
    assert [c[0] for c in drone._server.calls] == ["Plane_Linux_cmd"]


def test_readiness_of_line_following(linked):
    del linked._server._datacenter.entries["heartbeat"]
    with pytest.raises(NotReady, match="No heartbeat"):
        linked.follow_line(10)
    assert linked._server.calls == []


# ---- vision results from whatever the control server answers -------------------------------------------

@pytest.mark.parametrize("reply, expected", [
    (None, AIResult(success=False)),
    ({"x": None, "y": None, "z": None, "qr_id": None, "result": False, "yaw": None}, AIResult(success=False)),
    ({"x": 1, "y": 2, "z": 3, "qr_id": 0, "result": True, "yaw": 0}, AIResult(success=True, qr_id=0,
                                                                             position=Vector3(x=1, y=2, z=3))),
    ({"x": math.nan, "y": 2, "z": 3, "qr_id": 4, "result": True, "yaw": 1}, AIResult(success=False)),
    ({"result": 1}, AIResult(success=True, position=Vector3(x=0, y=0, z=0))),
    ("not a dict", AIResult(success=False)),
])
def test_qr_results(linked, reply, expected):
    linked._server.results["single_fly_Qrcode_align"] = reply
    assert linked.recognize_qr(1) == expected


@pytest.mark.parametrize("reply, expected", [
    (None, AIResult(success=False)),
    ({"mode": 0, "type": 0, "x": 0, "y": 0, "z": 0, "angle": 0, "result": False}, AIResult(success=False)),
    ({"mode": 1, "type": 4, "x": 5, "y": 6, "z": 7, "angle": 8, "result": True},
     AIResult(success=True, target_type=4, position=Vector3(x=5, y=6, z=7), angle=8.0)),
    ({"mode": 1, "type": 4, "x": 5, "y": math.inf, "z": 7, "angle": 8, "result": True}, AIResult(success=False)),
])
def test_recognition_results(linked, reply, expected):
    linked._server.results["single_fly_AiIdentifies"] = reply
    assert linked.recognize_target(1) == expected


@pytest.mark.parametrize("reply, expected", [(None, ColorResult(success=False)),
                                             ({"r": 1, "g": 2, "b": 3, "state": True}, ColorResult(success=True, r=1, g=2, b=3)),
                                             ({"state": 1}, ColorResult(success=True))])
def test_colour_results(linked, reply, expected):
    linked._server.results["single_fly_getColor"] = reply
    assert linked.get_color() == expected


@pytest.mark.parametrize("reply, expected", [(None, LineFollowResult.FAILED), ({}, LineFollowResult.FAILED),
                                             ({"result": 2}, LineFollowResult.INTERSECTION),
                                             ({"result": 9}, LineFollowResult.FAILED)])
def test_line_results(linked, reply, expected):
    linked._server.results["single_fly_Line_walking"] = reply
    assert linked.follow_line(10) is expected


@pytest.mark.parametrize("name, signature", [
    ("set_led", "(self, led_or_r, g=0, b=0, mode=<LEDMode.CONSTANT: 1>, duration=0)"),
    ("fire_laser", "(self, mode=<LaserMode.SINGLE_SHOT: 0>, frequency=10, ammo=100)"),
    ("set_clamp", "(self, is_open=None, angle=None)"),
    ("set_avoidance_direction", "(self, direction, distance_cm=0, barrier_mask=<BarrierMask.ALL: 63>, blocking=True)"),
    ("set_parameters", "(self, velocity=0, yaw_rate=0, brightness=0, avoidance=False, battery_failsafe=False, "
                       "fast_land=False)"),
    ("set_wifi_channel", "(self, manual=False, channel_id=0)"),
    ("recognize_qr", "(self, qr_id, mode=<VisionMode.OPTICAL_FLOW: 0>, timeout=10.0, search_radius=0)"),
    ("follow_line", "(self, distance_cm, line_color=<LineColor.BLACK: 0>)"),
    ("take_photo", "(self, download=True, timeout=5.0, save_path=None)"),
    ("download_photo", "(self, photo, save_dir=None, *, progress=None)"),
    ("get_video_url", "(self, video)"),
    ("get_photo_url", "(self, photo)"),
    ("delete_log", "(self, log)"),
    ("_download_media_to_path", "(self, media_file, save_path=None)"),
])
def test_signatures(name, signature):
    import inspect
    import velkiron
    assert str(inspect.signature(getattr(velkiron.Velkiron, name))) == signature
