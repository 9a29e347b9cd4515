"""Messages the simulated drone sends, built with the project's own codec."""

import time

import tarvik.orvo.mavlink as mavlink

VISION_KINDS = ("CAMERA", "QRRECOGNITE_DEAL", "COLORRECOG", "LINE_WALKING")


def _i16(v):
    return max(-32768, min(32767, int(round(v))))


def _u8(v):
    return max(0, min(255, int(v)))


def report_stats(plane_id, drone_status, battery, flight_time_s, yaw, block_status=0):
    return mavlink.MAVLink_report_stats_message(
        int(time.time()), int(flight_time_s * 1000), 0, 0, 0, 0, 0, 0, int(yaw * 100) % 36000, 0, 0,
        plane_id, 0x0100, 0x0100, 0, [0] * 8, [0] * 16, [0] * 16, 0, 0, _u8(battery), 0, 0, 0, 0, 25,
        block_status, _u8(drone_status))


def flight_data(m, battery, barrier):
    return mavlink.MAVLink_report_flight_data_message(
        0, 0, _i16(m.yaw * 100), 0, 0, 0, _i16(m.vx), _i16(m.vy), _i16(m.vz), _i16(m.x), _i16(m.y), _i16(m.z),
        _i16(m.z), _u8(barrier), _u8(battery), m.z / 100.0)


def plane_status(plane_id):
    return mavlink.MAVLink_plane_status_message(8 << 30, 6 << 30, 2 << 30, plane_id, 1, 0, 1, 0, 0, 0, 0, 1, b"sim")


def broadcast_plane_status(plane_id, bind_client, ip):
    return mavlink.MAVLink_broadcast_plane_status_message(b"SIMDRONE%04d" % plane_id, ip.encode(), plane_id, 0,
                                                          bind_client, 1)


def status_text(severity, text):
    """A text of the drone (STATUSTEXT): severity 0 emergency to 7 debug."""
    return mavlink.MAVLink_statustext_message(0, severity, text.encode()[:50])


def formation_ack(plane_id, token, cmd, result):
    return mavlink.MAVLink_formation_cmd_ack_message(plane_id, token, cmd, result, 0)


def device_reply(kind, request, plane_id, result, extend):
    if kind == "PLANE_ACK":
        return mavlink.MAVLink_plane_ack_message(request.token & 0xFF, plane_id, request.cmd, result, request.type)
    return mavlink.MAVLink_plane_ack_extend_message(request.token, plane_id, request.cmd, result, request.type, extend)


def vision_reply(request, fields):
    """The answer to a vision request: the request's own kind, echoing what it asked for."""
    kind = request.get_type()
    if kind == "CAMERA":
        v = dict(mode=request.mode, type=request.type, result=1, x=12.5, y=-4.0, z=80.0, angle=15.0,
                 time_duration=request.time_duration)
        v.update(fields)
        return mavlink.MAVLink_camera_message(v["mode"], v["type"], v["result"], v["x"], v["y"], v["z"], v["angle"],
                                              v["time_duration"])
    if kind == "QRRECOGNITE_DEAL":
        v = dict(time_duration=request.time_duration, search_radius=request.search_radius, qr_size=request.qr_size,
                 run_rate=0, qr_id=request.qr_id, x_com=1.5, y_com=-2.5, z_com=0.5, yaw_com=3.0, mode=request.mode,
                 qr_background_grayscale=0, status=2)
        v.update(fields)
        return mavlink.MAVLink_qrrecognite_deal_message(
            v["time_duration"], v["search_radius"], v["qr_size"], v["run_rate"], v["qr_id"], v["x_com"], v["y_com"],
            v["z_com"], v["yaw_com"], v["mode"], v["qr_background_grayscale"], v["status"])
    if kind == "COLORRECOG":
        v = dict(mode=request.mode, state=1, r=255, g=0, b=0)
        v.update(fields)
        return mavlink.MAVLink_colorrecog_message(v["mode"], v["state"], v["r"], v["g"], v["b"])
    v = dict(fun_id=request.fun_id, dist=request.dist, tv=request.tv, way_color=request.way_color, result=1)
    v.update(fields)
    return mavlink.MAVLink_line_walking_message(v["fun_id"], v["dist"], v["tv"], v["way_color"], v["result"])
