"""The control server's vision queries and laser hit against the simulated drone: a reply, a late
reply, a reply after the deadline and none; replies shaped by truncation toward zero; QR alignment
passing over unfinished replies."""

import threading
import time

import pytest

from controlserver_support import (FAST_DRONE, connected, make_server, protocol_values,  # noqa: F401
                                   time_scale)

pytestmark = [pytest.mark.timeout(60), FAST_DRONE]

ALIGN_KEYS = ["x", "y", "z", "qr_id", "result", "yaw"]
CAMERA_KEYS = ["mode", "type", "x", "y", "z", "angle", "result"]

# method, args, the drone's reply kind, fields of its reply, the result
REPLIES = [
    ("single_fly_getColor", (1,), "COLORRECOG", {}, {"r": 255, "g": 0, "b": 0, "state": True}),
    ("single_fly_getColor", (2,), "COLORRECOG", {"state": 0, "r": 10, "g": 20, "b": 30},
     {"r": 10, "g": 20, "b": 30, "state": False}),
    ("single_fly_Qrcode_align", (2, 1, 0, 3), "QRRECOGNITE_DEAL", {},
     {"x": 150, "y": -250, "z": 50, "qr_id": 3, "result": True, "yaw": 3}),
    ("single_fly_Qrcode_align", (2, 1, 0, 3), "QRRECOGNITE_DEAL",
     {"x_com": 0.29, "y_com": -0.015, "z_com": 0.0, "yaw_com": 12.7, "status": 3, "qr_id": -7},
     {"x": 28, "y": -1, "z": 0, "qr_id": -7, "result": True, "yaw": 12}),
    ("single_fly_Qrcode_align", (2, 1, 0, 3), "QRRECOGNITE_DEAL", {"status": 4, "yaw_com": -12.7},
     {"x": 150, "y": -250, "z": 50, "qr_id": 3, "result": False, "yaw": -12}),
    ("single_fly_Qrcode_tracking", (1, 2, 0), "CAMERA", {"angle": 1.5},
     {"mode": 1, "type": 2, "x": 1250, "y": -400, "z": 8000, "angle": 150, "result": True}),
    ("single_fly_Qrcode_tracking", (1, 2, 0), "CAMERA", {"result": 2, "x": -0.015},
     {"mode": 1, "type": 2, "x": -1, "y": -400, "z": 8000, "angle": 1500, "result": False}),
    ("single_fly_Qrcode_tracking", (1, 2, 0), "CAMERA", {"x": float("nan"), "angle": float("-inf")},
     {"mode": 1, "type": 2, "x": 0, "y": -400, "z": 8000, "angle": 0, "result": False}),  # no number: 0, no result
    ("single_fly_AiIdentifies", (3,), "CAMERA", {"angle": 1.5},
     {"mode": 3, "type": 0, "x": 1250, "y": -400, "z": 8000, "angle": 1, "result": True}),
    ("single_fly_AiIdentifies", (3,), "CAMERA", {"result": 0, "angle": -1.5},
     {"mode": 3, "type": 0, "x": 1250, "y": -400, "z": 8000, "angle": -1, "result": False}),
    ("single_fly_Line_walking", (0, 100, 0, 1), "LINE_WALKING", {"result": 2}, {"result": 2}),
]


@pytest.mark.parametrize("method, args, kind, fields, expected", REPLIES)
def test_a_query_returns_the_shaped_reply(sim_drone, connected, time_scale, method, args, kind, fields, expected):
    time_scale.set(1.0)
    sim_drone.set_vision_reply(kind, **fields)
    start = time.monotonic()
    result = getattr(connected, method)(*args)
    assert result == expected and list(result) == list(expected)
    assert time.monotonic() - start >= 0.5              # the pause after a reply
    request = sim_drone.received(kind)[0]
    assert request.transport == "tcp"


def test_the_request_frames(sim_drone, connected):
    connected.single_fly_Qrcode_align(2, 7.5, 30, 9)
    connected.single_fly_Qrcode_tracking(4, 2, 6)
    connected.single_fly_Line_walking(0, 150, 0, 2)
    qr = sim_drone.wait_received("QRRECOGNITE_DEAL")[0].msg
    assert (qr.mode, qr.time_duration, qr.search_radius, qr.qr_id, qr.qr_size) == (2, 7.5, 30, 9, 20)
    cam = sim_drone.wait_received("CAMERA")[0].msg
    assert (cam.mode, cam.type, cam.time_duration) == (4, 2, 6)
    line = sim_drone.wait_received("LINE_WALKING")[0].msg
    assert (line.fun_id, line.dist, line.tv, line.way_color) == (0, 150, 0, 2)


def test_a_reply_at_once_is_not_lost(sim_drone, connected, time_scale):
    time_scale.set(1.0)
    sim_drone.set_vision_reply("CAMERA", delay=0.0, repeat=1)
    assert connected.single_fly_AiIdentifies(5)["result"] is True


def test_a_late_reply_within_the_deadline_is_taken(sim_drone, connected, time_scale):
    time_scale.set(1.0)
    sim_drone.set_vision_reply("QRRECOGNITE_DEAL", delay=1.2, repeat=1)
    start = time.monotonic()
    assert connected.single_fly_Qrcode_align(2, 1, 0, 3)["result"] is True
    assert 1.2 <= time.monotonic() - start < 3.0


# method, args, reply kind, the no-reply result, the wait at scale 1
NO_REPLY = [
    ("single_fly_getColor", (1,), "COLORRECOG", None, 1.0),
    ("single_fly_Qrcode_align", (2, 3, 0, 3), "QRRECOGNITE_DEAL", dict.fromkeys(ALIGN_KEYS) | {"result": False}, 8.0),
    ("single_fly_Qrcode_tracking", (1, 2, 0), "CAMERA", dict.fromkeys(CAMERA_KEYS, 0) | {"result": False}, 5.0),
    ("single_fly_AiIdentifies", (3,), "CAMERA", dict.fromkeys(CAMERA_KEYS, 0) | {"result": False}, 10.0),
    ("single_fly_Line_walking", (0, 100, 0, 1), "LINE_WALKING", None, 30.0),
]


@pytest.mark.parametrize("method, args, kind, expected, wait", NO_REPLY, ids=[r[0] for r in NO_REPLY])
def test_without_a_reply_the_query_ends_at_its_deadline(sim_drone, connected, time_scale, method, args, kind,
                                                        expected, wait):
    time_scale.set(0.05)
    sim_drone.set_vision_reply(kind, enabled=False)
    start = time.monotonic()
    assert getattr(connected, method)(*args) == expected
    elapsed = time.monotonic() - start
    assert wait * 0.05 - 0.02 <= elapsed < wait * 0.05 + 0.3


def test_a_reply_after_the_deadline_is_no_reply(sim_drone, connected, time_scale):
    time_scale.set(0.05)                                 # align with duration 0: 0.25 s
    sim_drone.set_vision_reply("QRRECOGNITE_DEAL", delay=0.6, repeat=1)
    assert connected.single_fly_Qrcode_align(2, 0, 0, 3) == dict.fromkeys(ALIGN_KEYS) | {"result": False}


@pytest.mark.parametrize("status", [0, 1, -1])
def test_qr_alignment_passes_over_unfinished_replies(sim_drone, connected, time_scale, status):
    time_scale.set(0.05)
    sim_drone.set_vision_reply("QRRECOGNITE_DEAL", status=status, delay=0.0, interval=0.02, repeat=10)
    assert connected.single_fly_Qrcode_align(2, 0, 0, 3)["result"] is False
    assert connected.single_fly_Qrcode_align(2, 0, 0, 3)["x"] is None


def test_qr_alignment_takes_the_first_finished_reply(sim_drone, connected, time_scale):
    import tarvik.orvo.mavlink as mavlink
    time_scale.set(1.0)
    sim_drone.set_vision_reply("QRRECOGNITE_DEAL", enabled=False)

    def answers():
        sim_drone.wait_received("QRRECOGNITE_DEAL")
        for status, x in ((1, 0.1), (0, 0.2), (2, 0.3), (3, 0.4)):
            sim_drone.send(mavlink.MAVLink_qrrecognite_deal_message(1.0, 0, 20, 0, 3, x, 0, 0, 0, 2, 0, status))
            time.sleep(0.05)
    t = threading.Thread(target=answers)
    t.start()
    result = connected.single_fly_Qrcode_align(2, 1, 0, 3)
    t.join()
    assert result["x"] == 30 and result["result"] is True


def test_two_answers_are_two_dictionaries(sim_drone, connected, time_scale):
    time_scale.set(0.05)
    sim_drone.set_vision_reply("QRRECOGNITE_DEAL", enabled=False)
    first = connected.single_fly_Qrcode_align(2, 0, 0, 3)
    first["x"] = 99
    assert connected.single_fly_Qrcode_align(2, 0, 0, 3)["x"] is None


# --- the laser hit ------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("reply_cmd, expected", [(7, True), (5, False), (None, False)])
def test_laser_hit_judges_the_first_device_reply(sim_drone, connected, time_scale, reply_cmd, expected):
    time_scale.set(1.0)
    if reply_cmd is not None:
        sim_drone.set_device_reply(cmd=reply_cmd, kind="PLANE_ACK_EXTEND", delay=0.3)
        assert connected.Plane_Linux_cmd(reply_cmd, 1, 0, 1, 0) is True
    start = time.monotonic()
    assert connected.get_laser_receiving() is expected
    if reply_cmd is None:
        assert 1.0 <= time.monotonic() - start < 1.4
    assert sim_drone.count("PLANE_COMMAND") == (0 if reply_cmd is None else 1)


@pytest.mark.parametrize("method, args", [("single_fly_getColor", (1,)), ("single_fly_Qrcode_align", (2, 0, 0, 1)),
                                          ("single_fly_Qrcode_tracking", (1, 2, 0)), ("single_fly_AiIdentifies", (1,)),
                                          ("single_fly_Line_walking", (0, 1, 0, 1)), ("get_laser_receiving", ())])
def test_before_connect_a_query_raises(make_server, method, args):
    with pytest.raises(RuntimeError, match="call connect"):
        getattr(make_server(), method)(*args)
