"""The facade's vision queries and laser test against the simulated drone on loopback: the request
each sends, the result it makes of the reply, a reply that comes late, no reply at all (the wait
is bounded and gives the failed result), and replies that are no numbers."""
import math
import threading
import time

import pytest

import tarvik.orvo.mavlink as mavlink
import velkiron
from tarvik.core.exceptions import InvalidParameter, NotReady
from tarvik.core.models import AIResult, ColorResult, Vector3
from tarvik.core.types import AIRecognitionTarget, LineColor, LineFollowResult, VisionMode

from facade_support import SIM_FAST as FAST, connected_to, fresh, while_counting, workdir  # noqa: F401
from taskcontroller_support import protocol_values  # noqa: F401

pytestmark = [pytest.mark.timeout(60), pytest.mark.sim_drone(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=20.0)]

BOUND = 10.0 * FAST  # the facade's bound of a vision wait, scaled


@pytest.fixture
def facade(sim_drone, fresh):
    v = connected_to(sim_drone, enable_command_logging=False)
    for kind in ("CAMERA", "QRRECOGNITE_DEAL", "COLORRECOG", "LINE_WALKING"):
        sim_drone.set_vision_reply(kind, repeat=1)
    sim_drone.clear()
    yield v
    v.disconnect()


def send_later(sim_drone, messages, after=0.05, kind=None):
    """Sends `messages` to the library, one every `after` s (once a `kind` request came, if given)."""
    def run():
        if kind is not None:
            sim_drone.wait_received(kind, timeout=10)
        for m in messages:
            time.sleep(after)
            sim_drone.send(m, via="tcp")
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def answer(sim_drone, kind, messages, after=0.05):
    """The drone answers a `kind` request with `messages` instead of its own replies."""
    sim_drone.set_vision_reply(kind, enabled=False)
    return send_later(sim_drone, messages, after, kind)


def qr_reply(status, x=0.0, y=0.0, z=0.0, yaw=0.0, qr_id=7):
    return mavlink.MAVLink_qrrecognite_deal_message(10.0, 0, 20, 0, qr_id, x, y, z, yaw, 0, 0, status)


def fields(rec, names):
    return {n: getattr(rec, n) for n in names}


def timed(call):
    start = time.monotonic()
    result = call()
    return result, time.monotonic() - start


# ---- requests and results ---------------------------------------------------------------------------

def test_target_recognition(sim_drone, facade):
    sim_drone.set_vision_reply("CAMERA", repeat=1, result=1, x=1.234, y=-0.5, z=0.0, angle=0.5, type=3)
    result = facade.recognize_target(AIRecognitionTarget.ARROW_UP)
    [rec] = sim_drone.received("CAMERA")
    assert fields(rec, ["mode", "type", "time_duration", "x", "angle"]) == \
        {"mode": 12, "type": 0, "time_duration": 0, "x": 0.0, "angle": 0.0}
    assert result == AIResult(success=True, target_type=3, position=Vector3(x=123.0, y=-50.0, z=0.0))
    sim_drone.clear()
    facade.recognize_target(25)
    assert sim_drone.wait_received("CAMERA")[0].mode == 25


def test_tracking_scales_the_angle(sim_drone, facade):
    sim_drone.set_vision_reply("CAMERA", repeat=1, result=1, x=1.234, y=-0.5, z=0.0, angle=0.5)
    result = facade.track_qr(3, 8)
    [rec] = sim_drone.received("CAMERA")
    assert fields(rec, ["mode", "type", "time_duration"]) == {"mode": 0, "type": 3, "time_duration": 8}
    assert result.success and result.position == Vector3(x=123.0, y=-50.0, z=0.0) and result.angle == 50.0


def test_a_negative_reply_is_no_error(sim_drone, facade):
    sim_drone.set_vision_reply("CAMERA", repeat=1, result=0, angle=-2.0)
    for call in (lambda: facade.recognize_target(1), lambda: facade.track_qr(1, 1)):
        result = call()
        assert not result.success and result.position is None and result.angle is not None


def test_qr_alignment_passes_over_early_replies(sim_drone, facade):
    answer(sim_drone, "QRRECOGNITE_DEAL", [qr_reply(1), qr_reply(0), qr_reply(-1),
                                           qr_reply(3, x=0.25, y=0.5, z=-0.125, yaw=-15.9, qr_id=7)])
    result = facade.recognize_qr(7)
    [rec] = sim_drone.received("QRRECOGNITE_DEAL")
    assert fields(rec, ["mode", "time_duration", "search_radius", "qr_id", "qr_size", "status"]) == \
        {"mode": 0, "time_duration": 10.0, "search_radius": 0.0, "qr_id": 7, "qr_size": 20.0, "status": 0}
    assert result == AIResult(success=True, position=Vector3(x=25.0, y=50.0, z=-12.0), angle=-15.0, qr_id=7)


@pytest.mark.parametrize("reply, expected", [
    (qr_reply(4, x=1.0, yaw=3.0), AIResult(success=False, angle=3.0, qr_id=7)),
    (qr_reply(2, yaw=0.7, qr_id=0), AIResult(success=True, position=Vector3(x=0.0, y=0.0, z=0.0), qr_id=0)),
])
def test_qr_alignment_results(sim_drone, facade, reply, expected):
    answer(sim_drone, "QRRECOGNITE_DEAL", [reply])
    assert facade.recognize_qr(7, timeout=3.0) == expected


def test_qr_detection_paths(sim_drone, facade):
    answer(sim_drone, "QRRECOGNITE_DEAL", [qr_reply(2, x=0.1, yaw=9.0, qr_id=5)])
    result = facade.detect_qr(5)
    [rec] = sim_drone.received("QRRECOGNITE_DEAL")
    assert fields(rec, ["mode", "time_duration", "search_radius", "qr_id"]) == \
        {"mode": 2, "time_duration": 0.0, "search_radius": 0.0, "qr_id": 5}
    assert result.success and result.position.x == 10.0 and result.angle == 9.0 and result.qr_id == 5
    sim_drone.clear()
    sim_drone.set_vision_reply("CAMERA", repeat=1, result=1, x=0.5, angle=30.0)
    result = facade.detect_qr(5, VisionMode.FRONT_CAMERA)
    [rec] = sim_drone.received("CAMERA")
    assert fields(rec, ["mode", "type", "time_duration"]) == {"mode": 5, "type": 2, "time_duration": 0}
    assert result.success and result.position.x == 50.0 and result.angle is None and result.qr_id is None
    sim_drone.clear()
    answer(sim_drone, "QRRECOGNITE_DEAL", [qr_reply(2)])
    facade.detect_qr(5, 0)  # the plain 0 is optical flow
    assert sim_drone.received("QRRECOGNITE_DEAL") and not sim_drone.received("CAMERA")


def test_colour(sim_drone, facade):
    sim_drone.set_vision_reply("COLORRECOG", repeat=1, state=1, r=10, g=20, b=30)
    assert facade.get_color() == ColorResult(success=True, r=10, g=20, b=30)
    assert sim_drone.received("COLORRECOG")[0].mode == 1
    sim_drone.set_vision_reply("COLORRECOG", repeat=1, state=0, r=1, g=2, b=3)
    assert facade.get_color(4) == ColorResult(success=False, r=1, g=2, b=3)
    sim_drone.set_vision_reply("COLORRECOG", enabled=False)
    result, took = timed(facade.get_color)
    assert result == ColorResult(success=False, r=0, g=0, b=0) and took < 1.0 * FAST + 1.0


@pytest.mark.parametrize("code, expected", [(1, LineFollowResult.SUCCESS), (2, LineFollowResult.INTERSECTION),
                                            (0, LineFollowResult.FAILED), (7, LineFollowResult.FAILED)])
def test_line_following(sim_drone, facade, code, expected):
    sim_drone.set_vision_reply("LINE_WALKING", repeat=1, result=code)
    assert facade.follow_line(150.7, LineColor.WHITE) is expected
    [rec] = sim_drone.received("LINE_WALKING")
    assert fields(rec, ["fun_id", "dist", "tv", "way_color"]) == {"fun_id": 0, "dist": 150, "tv": 0, "way_color": 255}


def test_line_following_refuses_what_the_frame_cannot_carry(sim_drone, facade):
    for bad in (-5, float("nan"), float("inf"), 2 ** 33):
        with pytest.raises(InvalidParameter):
            facade.follow_line(bad)
    assert sim_drone.received("LINE_WALKING") == []


def test_laser_hit(sim_drone, facade):
    def extend(cmd):
        return mavlink.MAVLink_plane_ack_extend_message(1, 1, cmd, 0, 0, b"")
    send_later(sim_drone, [extend(7)])
    assert facade.is_laser_hit() is True
    send_later(sim_drone, [extend(25)])
    assert facade.is_laser_hit() is False
    result, took = timed(facade.is_laser_hit)
    assert result is False and took >= 1.0 * FAST * 0.9


# ---- late, missing and unusable replies ----------------------------------------------------------------

FAILED = AIResult(success=False)

QUERIES = [
    pytest.param(lambda v: v.recognize_target(1), "CAMERA", BOUND, FAILED, id="recognize_target"),
    pytest.param(lambda v: v.track_qr(1, 30), "CAMERA", BOUND, FAILED, id="track_qr"),
    pytest.param(lambda v: v.detect_qr(1), "QRRECOGNITE_DEAL", BOUND, FAILED, id="detect_qr"),
    pytest.param(lambda v: v.detect_qr(1, VisionMode.FRONT_CAMERA), "CAMERA", BOUND, FAILED, id="detect_qr_camera"),
    pytest.param(lambda v: v.recognize_qr(1, timeout=4.0), "QRRECOGNITE_DEAL", 4.0 * FAST, FAILED, id="recognize_qr"),
    pytest.param(lambda v: v.follow_line(100), "LINE_WALKING", BOUND, LineFollowResult.FAILED, id="follow_line"),
]


@pytest.mark.parametrize("call, kind, bound, failed", QUERIES)
def test_no_reply_gives_the_failed_result_within_the_bound(sim_drone, facade, call, kind, bound, failed):
    sim_drone.set_vision_reply(kind, enabled=False)
    result, took = timed(lambda: call(facade))
    assert result == failed
    assert bound * 0.9 <= took < bound + 1.5
    assert len(sim_drone.received(kind)) == 1


@pytest.mark.parametrize("call, kind, bound, failed", QUERIES)
def test_a_late_reply_within_the_bound_counts(sim_drone, facade, call, kind, bound, failed):
    sim_drone.set_vision_reply(kind, repeat=1, delay=bound * 0.5)
    result = call(facade)
    assert result != failed


def test_a_reply_after_the_bound_is_missed(sim_drone, facade):
    sim_drone.set_vision_reply("QRRECOGNITE_DEAL", repeat=1, delay=1.5 * FAST + 0.3)
    assert facade.recognize_qr(3, timeout=1.0) == FAILED
    time.sleep(0.5)
    sim_drone.set_vision_reply("QRRECOGNITE_DEAL", repeat=1)
    assert facade.recognize_qr(3, timeout=1.0).success  # the late one was not kept for the next call


@pytest.mark.parametrize("call, kind, values", [
    (lambda v: v.recognize_target(1), "CAMERA", {"x": math.nan}),
    (lambda v: v.track_qr(1, 1), "CAMERA", {"z": math.inf}),
    (lambda v: v.track_qr(1, 1), "CAMERA", {"angle": -math.inf}),
    (lambda v: v.detect_qr(1, VisionMode.FRONT_CAMERA), "CAMERA", {"y": math.nan}),
    (lambda v: v.recognize_qr(1), "QRRECOGNITE_DEAL", {"x_com": math.inf}),
    (lambda v: v.detect_qr(1), "QRRECOGNITE_DEAL", {"yaw_com": math.nan}),
])
def test_non_finite_coordinates_are_a_failed_reply(sim_drone, facade, call, kind, values):
    sim_drone.set_vision_reply(kind, repeat=1, **values)
    result = call(facade)
    assert not result.success and result.position is None


def test_recognize_qr_needs_a_usable_time_out(sim_drone, facade):
    for bad in (-1.0, math.nan, math.inf):
        with pytest.raises(InvalidParameter, match="timeout"):
            facade.recognize_qr(1, timeout=bad)
    assert sim_drone.received("QRRECOGNITE_DEAL") == []


def test_the_wait_releases_the_gil(sim_drone, facade):
    sim_drone.set_vision_reply("CAMERA", repeat=1, delay=0.5)
    result, took, ticks = while_counting(lambda: facade.recognize_target(2))
    assert result.success and took >= 0.4 and ticks >= 20


# ---- without a connection ----------------------------------------------------------------------------

def test_before_the_first_connect_and_after_disconnect(sim_drone, fresh):
    v = velkiron.Velkiron(config=sim_drone.drone_config(), enable_file_logging=False, enable_command_logging=False)
    calls = [lambda: v.recognize_target(1), lambda: v.recognize_qr(1), lambda: v.track_qr(1, 1),
             lambda: v.detect_qr(1), lambda: v.get_color(), lambda: v.follow_line(10), lambda: v.is_laser_hit()]
    for call in calls:
        with pytest.raises(NotReady, match="^Not connected to drone$"):
            call()
    v.connect("127.0.0.1")
    v.disconnect()
    sim_drone.clear()
    for call in calls[5:]:
        with pytest.raises(NotReady):
            call()
    # The link is stopped: the queries end at once with the failed result and nothing goes out.
    for call in calls[:4]:
        result, took = timed(call)
        assert result == FAILED and took < 1.0
    assert v.get_color() == ColorResult(success=False)
    assert sim_drone.received(("CAMERA", "QRRECOGNITE_DEAL", "COLORRECOG", "LINE_WALKING")) == []
