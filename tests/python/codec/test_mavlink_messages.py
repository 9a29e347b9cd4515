"""The dialect's message classes: class constants, construction, packing of every class
against an independent reference, pack failures, text forms, equality."""

import json
import math
import re
import struct

import pytest

import tarvik.orvo.mavlink as mv


def x25(data):
    crc = 0xFFFF
    for b in data:
        tmp = b ^ (crc & 0xFF)
        tmp = (tmp ^ (tmp << 4)) & 0xFF
        crc = ((crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4)) & 0xFFFF
    return crc


def frame(msg_id, payload, crc_extra, seq=0, sys=0, comp=0):
    head = bytes([0xFE, len(payload), seq, sys, comp, msg_id]) + payload
    crc = x25(head[1:] + bytes([crc_extra]))
    return head + struct.pack("<H", crc)


def h(text):
    return bytes.fromhex(text)


# The published table: id, name, crc_extra, format, fields in constructor order, orders
# (None: the identity).
ROWS = [
    (2, "SYSTEM_TIME", 137, "<QI", "time_unix_usec time_boot_ms", None),
    (69, "MANUAL_CONTROL", 243, "<hhhhHB", "target x y z r buttons", [5, 0, 1, 2, 3, 4]),
    (71, "MANUAL_CONTROL2", 131, "<hhhhHB", "target x y z r buttons", [5, 0, 1, 2, 3, 4]),
    (72, "LOCAL_POSITION", 193, "<hhhhhhh", "yaw vel_x vel_y vel_z x y z", None),
    (101, "OPTITRACK", 15, "<189B", "raw_data", None),
    (148, "AUTOPILOT_VERSION", 184, "<II20B12B", "autopilot_sw_version autopilot_hw_version product_id autopilot_uid", None),
    (170, "POSITION_CONTROL_SETPOINT", 107, "<ffffBB", "x y z yaw speed yaw_rate", None),
    (204, "APP_HEARTBEAT", 227, "<B", "user_mode", None),
    (206, "REPORT_FLIGHT_DATA", 72, "<fhhhhhhhhhhhhhBB",
     "roll pitch yaw accx accy accz vel_x vel_y vel_z x y z distance barrier battery_volumn baro_alt",
     [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0]),
    (207, "REPORT_STATS", 165, "<QQiihhhhHHHHHHH8B16B16BBBBBBBBbBB",
     "utc flight_time lat lon alt x y z yaw sensors_present sensors_health drone_id firmware_version "
     "system_version dance_version dance_name dance_md5 product_id aux_token time_token battery_volumn "
     "formation_status rgb_status acc_clibration_status mag_clibration_status temperature block_status "
     "drone_status", None),
    (208, "FORMATION_CMD", 118, "<iihhhhhhHHHBBB",
     "param1 param2 param3 param4 x y z yaw start_id end_id token cmd ack type",
     [2, 3, 0, 1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13]),
    (209, "FORMATION_CMD_ACK", 158, "<HHBBB", "id token cmd result type", None),
    (252, "CONSOLE", 109, "<50s", "text", None),
    (253, "STATUSTEXT", 245, "<IB50s", "id severity text", None),
    (213, "FILE_RESPONSE_INFO", 216, "<IIB", "token target_info plane_id", [0, 2, 1]),
    (214, "WIFI_SETS", 61, "<IHBB20B20B", "token plane_id type ack ssid psk", None),
    (215, "COLOR_TRACK_TARGET", 135, "<IIIIIIB147B", "fun_id data_w data_h data rect_x rect_y rect_w rect_h",
     [6, 0, 1, 7, 2, 3, 4, 5]),
    (216, "COLOR_TRACK_TARGET_RET", 159, "<QIIII", "frame_id rect_x rect_y rect_w rect_h", None),
    (219, "LINE_WALKING", 195, "<IIIIB", "fun_id dist tv way_color result", None),
    (227, "FILE_HEADS", 199, "<II4f6fHB3B16B50s",
     "token file_type file_size plane_id info array version md5 file_name", [0, 5, 1, 4, 2, 3, 6, 7, 8]),
    (228, "PLANE_ACK", 200, "<HBBBB", "token plane_id cmd result type", [1, 0, 2, 3, 4]),
    (229, "PLANE_COMMAND", 174, "<QIHHBBBB", "utc token data plane_id cmd ack type reserve", None),
    (230, "PLANE_ACK_EXTEND", 150, "<IHBBB64s", "token plane_id cmd result type extend", None),
    (231, "PLANE_STATUS", 103, "<qqqHBBBBBbBB64s",
     "capacity remaining occupied plane_id rtp dsp qr video laser pitch line wifi extend", None),
    (232, "BROADCAST_PLANE_STATUS", 32, "<16s16sBBBB", "sn ip plane_id wifi_mode bind_client wifi_power", None),
    (234, "QRRECOGNITE_DEAL", 208, "<dffiiffffBbb",
     "time_duration search_radius qr_size run_rate qr_id x_com y_com z_com yaw_com mode "
     "qr_background_grayscale status", None),
    (235, "COLORRECOG", 173, "<BBBBB", "mode state r g b", None),
    (236, "CAMERA", 120, "<ffffHBBB", "mode type result x y z angle time_duration", [5, 6, 7, 0, 1, 2, 3, 4]),
]

SAMPLE = {"B": 0xA5, "b": -100, "H": 54321, "h": -12345, "I": 3000000000, "i": -2000000000,
          "Q": 2**63 + 5, "q": -(2**40), "f": 1.5, "d": -2.25}

WIDTH = {"B": 1, "b": 1, "H": 2, "h": 2, "I": 4, "i": 4, "Q": 8, "q": 8, "f": 4, "d": 8, "s": 1}


def items(fmt):
    return [(int(n) if n else 0, letter) for n, letter in re.findall(r"(\d*)([a-zA-Z])", fmt[1:])]


def sample_values(row):
    """Constructor-order values and the payload an independent packer makes of them."""
    _, _, _, fmt, names, orders = row
    names = names.split()
    orders = orders or list(range(len(names)))
    its = items(fmt)
    wire_values, per_wire = [], []
    for w, (n, letter) in enumerate(its):
        if letter == "s":
            v = bytes((w * 11 + k) % 256 for k in range(min(n, 5)) if (w * 11 + k) % 256)
            per_wire.append(v)
            wire_values.append(v)
        elif n:
            v = [(w + 3 * k) % 256 for k in range(n)] if letter in "Bb" else [k + 0.5 for k in range(n)]
            per_wire.append(v)
            wire_values.extend(v)
        else:
            v = SAMPLE[letter]
            per_wire.append(v)
            wire_values.append(v)
    ctor = [per_wire[orders[i]] for i in range(len(names))]
    return ctor, struct.pack(fmt, *wire_values)


@pytest.mark.parametrize("row", ROWS, ids=[r[1] for r in ROWS])
def test_class_constants(row):
    msg_id, name, crc_extra, fmt, names, orders = row
    names = names.split()
    cls = getattr(mv, "MAVLink_" + name.lower() + "_message")
    assert cls.__module__ == "tarvik.orvo.mavlink"
    assert cls.__bases__ == (mv.MAVLink_message,)
    assert mv.mavlink_map[msg_id] is cls
    assert getattr(mv, "MAVLINK_MSG_ID_" + name) == msg_id == cls.id
    assert cls.name == name
    assert cls.crc_extra == crc_extra
    assert cls.format == fmt
    assert cls.fieldnames == names
    assert cls.orders == (orders or list(range(len(names))))
    assert [cls.ordered_fieldnames[cls.orders[i]] for i in range(len(names))] == names
    its = items(fmt)
    assert cls.lengths == [n if n and letter != "s" else 1 for n, letter in its]
    assert cls.array_lengths == [n for n, _ in its]
    assert cls.native_format == ("<" + "".join("c" if l == "s" else l for _, l in its)).encode()
    assert cls.unpacker.size == struct.calcsize(fmt)
    assert cls.unpacker.format == fmt
    assert len(cls.unpacker.unpack(bytes(cls.unpacker.size))) == sum(cls.lengths)
    assert cls.instance_field is None and cls.instance_offset == -1
    assert cls.fielddisplays_by_name == {}
    # Wire order: widest element first, constructor order among equals.
    widths = [WIDTH[letter] for _, letter in its]
    assert widths == sorted(widths, reverse=True)
    assert len(cls.fieldtypes) == len(names)


def test_payload_sizes_and_frames():
    sizes = {2: 12, 69: 11, 71: 11, 72: 14, 101: 189, 148: 40, 170: 18, 204: 1, 206: 32, 207: 96, 208: 29,
             209: 7, 252: 50, 253: 55, 213: 9, 214: 48, 215: 172, 216: 24, 219: 17, 227: 120, 228: 6, 229: 20,
             230: 73, 231: 98, 232: 36, 234: 43, 235: 5, 236: 21}
    assert {k: c.unpacker.size for k, c in mv.mavlink_map.items()} == sizes
    assert list(mv.mavlink_map) == [2, 69, 71, 72, 101, 148, 170, 204, 206, 207, 208, 209, 252, 253, 213, 214,
                                    215, 216, 219, 227, 228, 229, 230, 231, 232, 234, 235, 236]
    for missing in (-1, -2, 173, 184, 237):
        assert missing not in mv.mavlink_map


def test_descriptive_maps_and_types():
    assert mv.MAVLink_statustext_message.fieldenums_by_name == {"severity": "MAV_SEVERITY"}
    assert mv.MAVLink_system_time_message.fieldunits_by_name == {"time_unix_usec": "us", "time_boot_ms": "ms"}
    assert list(mv.MAVLink_report_flight_data_message.fieldunits_by_name.items()) == [
        ("roll", "0.01 degree"), ("pitch", "0.01 degree"), ("yaw", "0.01 degree"), ("accx", "0.01m/s2"),
        ("accy", "0.01m/s2"), ("accz", "0.01m/s2"), ("vel_x", "0.01m/s"), ("vel_y", "0.01m/s"),
        ("vel_z", "0.01m/s"), ("x", "0.01m"), ("y", "0.01m"), ("z", "0.01m"), ("distance", "0.01m"),
        ("baro_alt", "1m")]
    assert mv.MAVLink_formation_cmd_message.fieldunits_by_name == {
        "x": "0.01m", "y": "0.01m", "z": "0.01m", "yaw": "0.01 degree"}
    assert mv.MAVLink_local_position_message.fieldunits_by_name["yaw"] == "0.01 degree"
    with_units = {c.name for c in mv.mavlink_map.values() if c.fieldunits_by_name}
    assert with_units == {"SYSTEM_TIME", "LOCAL_POSITION", "REPORT_FLIGHT_DATA", "FORMATION_CMD"}
    assert mv.MAVLink_file_heads_message.fieldtypes == [
        "uint32_t", "uint8_t", "uint32_t", "uint16_t", "float", "float", "uint8_t", "uint8_t", "char"]
    assert mv.MAVLink_qrrecognite_deal_message.fieldtypes[0] == "double"
    assert mv.MAVLink_plane_status_message.fieldtypes[0] == "int64_t"
    used = {t for c in mv.mavlink_map.values() for t in c.fieldtypes}
    assert used == {"uint8_t", "int8_t", "uint16_t", "int16_t", "uint32_t", "int32_t", "uint64_t", "int64_t",
                    "float", "double", "char"}


@pytest.mark.parametrize("row", ROWS, ids=[r[1] for r in ROWS])
def test_every_class_packs_like_the_reference(row):
    msg_id, name, crc_extra, *_ = row
    cls = mv.mavlink_map[msg_id]
    values, payload = sample_values(row)
    msg = cls(*values)
    codec = mv.MAVLink(None, 7, 9)
    codec.seq = 200
    want = frame(msg_id, payload, crc_extra, 200, 7, 9)
    assert msg.pack(codec) == want
    assert msg.get_payload() == payload
    assert msg.get_msgbuf() == bytearray(want)
    assert msg.get_crc() == struct.unpack("<H", want[-2:])[0]
    assert (msg.get_seq(), msg.get_src_system(), msg.get_src_component(), msg.get_msg_id()) == (200, 7, 9, msg_id)
    assert msg.get_header().mlen == len(payload)
    assert codec.seq == 200
    # Keyword construction with the constructor's parameter names gives the same frame.
    params = {"id": "msg_id"}
    renamed = {"CAMERA": "camera_type", "WIFI_SETS": "wifi_type"}
    kwargs = {}
    for field, value in zip(cls.fieldnames, values):
        p = params.get(field, field)
        if field == "type":
            p = renamed.get(name, "message_type")
        kwargs[p] = value
    assert cls(**kwargs).pack(codec) == want


GOLDEN = [
    ("heartbeat", mv.MAVLink_app_heartbeat_message, (1,), (0, 1, 2), "FE 01 00 01 02 CC 01 1C BD"),
    ("formation_cmd", mv.MAVLink_formation_cmd_message,
     (100, 0, 0, 0x010000FF, -50, 0, 0, 0, 1, 1, 7, 30, 0, 0), (1, 0, 0),
     "fe 1d 01 00 00 d0 00 00 00 00 ff 00 00 01 64 00 00 00 ce ff 00 00 00 00 00 00 01 00 01 00 07 00 1e 00 00 c5 80"),
    ("formation_cmd_ack", mv.MAVLink_formation_cmd_ack_message, (1, 7, 30, 255, 0), (0, 1, 1),
     "fe 07 00 01 01 d1 01 00 07 00 1e ff 00 b5 8a"),
    ("system_time", mv.MAVLink_system_time_message, (258, 772), (0, 255, 1),
     "fe 0c 00 ff 01 02 02 01 00 00 00 00 00 00 04 03 00 00 be 41"),
    ("report_flight_data", mv.MAVLink_report_flight_data_message,
     (150, -200, 900, 12, -7, -981, 25, -10, 0, 120, -45, 80, 80, 5, 76, 1.25), (0, 1, 1),
     "FE 20 00 01 01 CE 00 00 A0 3F 96 00 38 FF 84 03 0C 00 F9 FF 2B FC 19 00 F6 FF 00 00 78 00 D3 FF "
     "50 00 50 00 05 4C E9 76"),
    ("report_stats", mv.MAVLink_report_stats_message,
     (1, 500, -2, 3, -4, 5, -6, 7, 900, 3, 1, 1, 123, 201, 0, list(range(1, 9)), list(range(16, 32)),
      list(range(32, 48)), 0, 0, 87, 0, 0, 1, 1, -3, 0, 2), (0, 1, 1),
     "FE 60 00 01 01 CF 01 00 00 00 00 00 00 00 F4 01 00 00 00 00 00 00 FE FF FF FF 03 00 00 00 FC FF 05 00 "
     "FA FF 07 00 84 03 03 00 01 00 01 00 7B 00 C9 00 00 00 01 02 03 04 05 06 07 08 10 11 12 13 14 15 16 17 "
     "18 19 1A 1B 1C 1D 1E 1F 20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F 00 00 57 00 00 01 01 FD 00 02 "
     "C1 0F"),
    ("heartbeat_255", mv.MAVLink_app_heartbeat_message, (2,), (0, 255, 255), "FE 01 00 FF FF CC 02 CE 95"),
    ("plane_ack", mv.MAVLink_plane_ack_message, (7, 1, 5, 0, 0), (1, 0, 0),
     "FE 06 01 00 00 E4 01 00 07 05 00 00 5A 48"),
    ("broadcast_plane_status", mv.MAVLink_broadcast_plane_status_message,
     (b"A1B2C3D4E5F6", b"192.0.2.7", 1, 0, 2, 1), (0, 1, 1),
     "FE 24 00 01 01 E8 41 31 42 32 43 33 44 34 45 35 46 36 00 00 00 00 31 39 32 2E 30 2E 32 2E 37 00 00 00 "
     "00 00 00 00 01 00 02 01 30 14"),
    ("position_control_setpoint", mv.MAVLink_position_control_setpoint_message, (1.5, -2.0, 0.75, 90.0, 50, 30),
     (0, 1, 1), "FE 12 00 01 01 AA 00 00 C0 3F 00 00 00 C0 00 00 40 3F 00 00 B4 42 32 1E 9B F5"),
    ("autopilot_version", mv.MAVLink_autopilot_version_message,
     (258, 7, list(range(1, 21)), list(range(0xA0, 0xAC))), (0, 1, 1),
     "FE 28 00 01 01 94 02 01 00 00 07 00 00 00 " + " ".join("%02x" % i for i in range(1, 21)) + " " +
     " ".join("%02x" % i for i in range(0xA0, 0xAC)) + " DF AB"),
    ("manual_control", mv.MAVLink_manual_control_message, (0, 100, -100, 500, 0, 0), (0, 255, 1),
     "fe 0b 00 ff 01 45 64 00 9c ff f4 01 00 00 00 00 00 65 00"),
    ("manual_control2", mv.MAVLink_manual_control2_message, (0, 100, -100, 500, 0, 0), (0, 255, 1),
     "fe 0b 00 ff 01 47 64 00 9c ff f4 01 00 00 00 00 00 b8 78"),
    ("local_position", mv.MAVLink_local_position_message, (900, 10, -20, 0, 150, -250, 100), (0, 255, 1),
     "fe 0e 00 ff 01 48 84 03 0a 00 ec ff 00 00 96 00 06 ff 64 00 19 63"),
    ("colorrecog", mv.MAVLink_colorrecog_message, (1, 0, 0, 0, 0), (0, 0, 0), "FE 05 00 00 00 EB 01 00 00 00 00 31 D5"),
    ("camera", mv.MAVLink_camera_message, (1, 2, 3, 1.5, -2.0, 0.25, 90.0, 300), (0, 0, 0),
     "FE 15 00 00 00 EC 00 00 C0 3F 00 00 00 C0 00 00 80 3E 00 00 B4 42 2C 01 01 02 03 A5 22"),
    ("qrrecognite_deal", mv.MAVLink_qrrecognite_deal_message,
     (10.0, 50.0, 20.0, 0, 3, 0.0, 0.0, 0.0, 0.0, 1, 0, -1), (0, 0, 0),
     "FE 2B 00 00 00 EA 00 00 00 00 00 00 24 40 00 00 48 42 00 00 A0 41 00 00 00 00 03 00 00 00 " + "00 " * 16 +
     "01 00 FF 26 1C"),
]


@pytest.mark.parametrize("label,cls,values,codec_state,want", GOLDEN, ids=[g[0] for g in GOLDEN])
def test_worked_examples(label, cls, values, codec_state, want):
    seq, sys, comp = codec_state
    codec = mv.MAVLink(None, sys, comp)
    codec.seq = seq
    assert cls(*values).pack(codec) == h(want)


@pytest.mark.parametrize("cls,values,payload", [
    (mv.MAVLink_plane_command_message, (100, 7, 1, 1, 5, 1, 0, 0),
     "64 00 00 00 00 00 00 00 07 00 00 00 01 00 01 00 05 01 00 00"),
    (mv.MAVLink_plane_ack_extend_message, (7, 1, 25, 0, 0, b"2024.05.17 13:45:09"),
     "07 00 00 00 01 00 19 00 00 32 30 32 34 2E 30 35 2E 31 37 20 31 33 3A 34 35 3A 30 39" + " 00" * 45),
    (mv.MAVLink_plane_status_message, (500, 300, 200, 1, 1, 0, 1, 0, 0, -5, 0, 2, b"ok"),
     "F4 01 00 00 00 00 00 00 2C 01 00 00 00 00 00 00 C8 00 00 00 00 00 00 00 01 00 01 00 01 00 00 FB "
     "00 02 6F 6B" + " 00" * 62),
    (mv.MAVLink_line_walking_message, (0, 150, 0, 255, 0), "00 00 00 00 96 00 00 00 00 00 00 00 FF 00 00 00 00"),
    (mv.MAVLink_file_response_info_message, (1, 2, 3), "01 00 00 00 03 00 00 00 02"),
    (mv.MAVLink_manual_control_message, (1, 100, -200, 300, -400, 5), "64 00 38 FF 2C 01 70 FE 05 00 01"),
    (mv.MAVLink_optitrack_message, (list(range(189)),), " ".join("%02x" % i for i in range(189))),
    (mv.MAVLink_optitrack_message, (bytes(range(189)),), " ".join("%02x" % i for i in range(189))),
    (mv.MAVLink_optitrack_message, (list(range(200)),), " ".join("%02x" % i for i in range(189))),
    (mv.MAVLink_console_message, (b"x" * 60,), "78" * 50),
    (mv.MAVLink_console_message, (b"",), "00" * 50),
    (mv.MAVLink_statustext_message, (7, 6, b"ab"), "07 00 00 00 06 61 62" + " 00" * 48),
    (mv.MAVLink_formation_cmd_ack_message, (5, 0, 0, 0, 0), "05 00 00 00 00 00 00"),
    (mv.MAVLink_position_control_setpoint_message, (0.1, 0, 0, 0, 255, 0), "CD CC CC 3D" + " 00" * 12 + " FF 00"),
    (mv.MAVLink_color_track_target_message, (1, 2, 3, bytes(range(147)), 4, 5, 6, 7),
     "02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 06 00 00 00 07 00 00 00 01 " +
     " ".join("%02x" % i for i in range(147))),
    (mv.MAVLink_wifi_sets_message, (1, 2, 3, 4, b"s" * 25, tuple(range(20))),
     "01 00 00 00 02 00 03 04" + " 73" * 20 + " " + " ".join("%02x" % i for i in range(20))),
])
def test_payloads(cls, values, payload):
    msg = cls(*values)
    msg.pack(mv.MAVLink(None))
    assert msg.get_payload() == h(payload)


def test_id_field_does_not_change_the_message_id():
    codec = mv.MAVLink(None)
    for cls, values, msg_id in [(mv.MAVLink_formation_cmd_ack_message, (3, 0, 0, 0, 0), 209),
                                (mv.MAVLink_statustext_message, (7, 6, b"x"), 253)]:
        msg = cls(*values)
        assert msg.id == values[0]
        assert cls.id == msg_id
        assert msg.get_msg_id() == msg_id
        assert msg.pack(codec)[5] == msg_id
    cam = mv.MAVLink_camera_message(1, camera_type=2, result=3, x=0, y=0, z=0, angle=0, time_duration=0)
    assert cam.type == 2 and not hasattr(cam, "camera_type")
    ack = mv.MAVLink_plane_ack_extend_message(1, 2, 3, 4, message_type=5, extend=b"")
    assert ack.type == 5 and not hasattr(ack, "message_type")


def test_constructor_stores_values_unchanged():
    data = [1, 2, 3]
    msg = mv.MAVLink_optitrack_message(data)
    assert msg.raw_data is data
    assert msg._fieldnames is mv.MAVLink_optitrack_message.fieldnames
    assert list(vars(msg)) == ["_header", "_payload", "_msgbuf", "_crc", "_fieldnames", "_type", "_signed",
                               "_link_id", "_instances", "_instance_field", "_instance_offset", "raw_data"]
    assert msg._payload is None and msg._msgbuf is None and msg._crc is None
    assert msg.get_type() == "OPTITRACK" and msg.get_signed() is False and msg.get_link_id() is None
    anything = object()
    assert mv.MAVLink_app_heartbeat_message(anything).user_mode is anything


@pytest.mark.parametrize("call,text", [
    (lambda: mv.MAVLink_app_heartbeat_message(), "MAVLink_app_heartbeat_message.__init__() missing 1 required "
                                                 "positional argument: 'user_mode'"),
    (lambda: mv.MAVLink_app_heartbeat_message(1, 2), "MAVLink_app_heartbeat_message.__init__() takes 2 positional "
                                                     "arguments but 3 were given"),
    (lambda: mv.MAVLink_camera_message(1, type=2), "MAVLink_camera_message.__init__() got an unexpected keyword "
                                                   "argument 'type'"),
    (lambda: mv.MAVLink_colorrecog_message(1, mode=1), "MAVLink_colorrecog_message.__init__() got multiple values "
                                                       "for argument 'mode'"),
    (lambda: mv.MAVLink_colorrecog_message(1, 2), "MAVLink_colorrecog_message.__init__() missing 3 required "
                                                  "positional arguments: 'r', 'g', and 'b'"),
    (lambda: mv.MAVLink_colorrecog_message(1, 2, 3), "MAVLink_colorrecog_message.__init__() missing 2 required "
                                                     "positional arguments: 'g' and 'b'"),
])
def test_constructor_argument_errors(call, text):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == text


def host_error(fmt, value):
    try:
        struct.pack(fmt, value)
    except Exception as e:  # noqa: BLE001 - the host's own error is the oracle
        return type(e), str(e)
    raise AssertionError("packs")


FAILURES = [
    ("ubyte_over", lambda: mv.MAVLink_app_heartbeat_message(256), host_error("<B", 256)),
    ("ubyte_negative", lambda: mv.MAVLink_app_heartbeat_message(-1), host_error("<B", -1)),
    ("ubyte_float", lambda: mv.MAVLink_app_heartbeat_message(1.0), host_error("<B", 1.0)),
    ("ubyte_text", lambda: mv.MAVLink_app_heartbeat_message("1"), host_error("<B", "1")),
    ("ubyte_huge", lambda: mv.MAVLink_app_heartbeat_message(2**70), host_error("<B", 2**70)),
    ("short", lambda: mv.MAVLink_local_position_message(0, 0, 0, 0, 32768, 0, 0), host_error("<h", 32768)),
    ("int8", lambda: mv.MAVLink_plane_status_message(0, 0, 0, 0, 0, 0, 0, 0, 0, 128, 0, 0, b""), host_error("<b", 128)),
    ("uint32", lambda: mv.MAVLink_line_walking_message(0, 2**32, 0, 0, 0), host_error("<I", 2**32)),
    ("uint32_negative", lambda: mv.MAVLink_line_walking_message(0, -1, 0, 0, 0), host_error("<I", -1)),
    ("int32", lambda: mv.MAVLink_formation_cmd_message(0, 0, 0, 0x80000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
     host_error("<i", 0x80000000)),
    ("uint64", lambda: mv.MAVLink_system_time_message(2**64, 0), host_error("<Q", 2**64)),
    ("int64", lambda: mv.MAVLink_plane_status_message(2**63, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, b""),
     host_error("<q", 2**63)),
    ("float_text", lambda: mv.MAVLink_position_control_setpoint_message("x", 0, 0, 0, 0, 0), host_error("<f", "x")),
    ("float_too_large", lambda: mv.MAVLink_position_control_setpoint_message(1e300, 0, 0, 0, 0, 0),
     host_error("<f", 1e300)),
    ("float_huge_int", lambda: mv.MAVLink_position_control_setpoint_message(2**200, 0, 0, 0, 0, 0),
     host_error("<f", 2**200)),
    ("double_none", lambda: mv.MAVLink_qrrecognite_deal_message(None, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
     host_error("<d", None)),
    ("char_text", lambda: mv.MAVLink_console_message("text"), host_error("<50s", "text")),
    ("char_int", lambda: mv.MAVLink_plane_ack_extend_message(0, 0, 0, 0, 0, 5), host_error("<64s", 5)),
    ("short_list", lambda: mv.MAVLink_optitrack_message(list(range(188))), (IndexError, "list index out of range")),
    ("short_tuple", lambda: mv.MAVLink_file_heads_message(0, 0, 0, 0, (1.0, 2.0, 3.0), [0] * 6, b"abc", [0] * 16, b""),
     (IndexError, "tuple index out of range")),
    ("short_bytes", lambda: mv.MAVLink_wifi_sets_message(0, 0, 0, 0, b"abcde", [0] * 20),
     (IndexError, "index out of range")),
    ("not_indexable", lambda: mv.MAVLink_optitrack_message(5), (TypeError, "'int' object is not subscriptable")),
    ("element", lambda: mv.MAVLink_color_track_target_message(0, 0, 0, [0] * 146 + [256], 0, 0, 0, 0),
     host_error("<B", 256)),
    ("element_float", lambda: mv.MAVLink_autopilot_version_message(0, 0, [1.0] * 20, [0] * 12), host_error("<B", 1.0)),
    # Array reads come before any packing: a short array beats an earlier bad value.
    ("index_first", lambda: mv.MAVLink_autopilot_version_message(-1, 0, [0] * 20, [0] * 11),
     (IndexError, "list index out of range")),
    # The first bad value in wire order is the one reported.
    ("wire_order", lambda: mv.MAVLink_manual_control_message(300, 0, 0, 0, 0, -1), host_error("<H", -1)),
]


@pytest.mark.parametrize("label,make,expected", FAILURES, ids=[f[0] for f in FAILURES])
def test_pack_failures_leave_everything_unchanged(label, make, expected):
    codec = mv.MAVLink(None, 1, 2)
    codec.seq = 42
    msg = make()
    before = dict(vars(msg))
    sent = []
    codec.set_send_callback(sent.append)
    with pytest.raises(Exception) as err:
        codec.send(msg)
    assert (type(err.value), str(err.value)) == expected
    assert vars(msg) == before
    assert (codec.seq, codec.total_packets_sent, codec.total_bytes_sent, sent) == (42, 0, 0, [])


def test_failed_pack_keeps_the_previous_frame():
    codec = mv.MAVLink(None, 1, 2)
    msg = mv.MAVLink_app_heartbeat_message(1)
    good = msg.pack(codec)
    header = msg._header
    msg.user_mode = 300
    with pytest.raises(struct.error):
        msg.pack(codec)
    assert msg._msgbuf is good and msg._header is header and msg.get_crc() == 0xBD1C
    msg.user_mode = 1
    codec.seq = 256
    with pytest.raises(struct.error, match="ubyte format requires 0 <= number <= 255"):
        msg.pack(codec)
    assert msg._msgbuf is good


def test_accepted_kinds():
    codec = mv.MAVLink(None)
    import enum

    class Mode(enum.IntEnum):
        TWO = 2

    assert mv.MAVLink_app_heartbeat_message(Mode.TWO).pack(codec) == mv.MAVLink_app_heartbeat_message(2).pack(codec)
    assert mv.MAVLink_app_heartbeat_message(True).pack(codec)[6] == 1
    # An integer is accepted for a float field; bytearray for a char field.
    assert mv.MAVLink_camera_message(0, 0, 0, 2, 0, 0, 0, 0).pack(codec) == \
        mv.MAVLink_camera_message(0, 0, 0, 2.0, 0, 0, 0, 0).pack(codec)
    assert mv.MAVLink_console_message(bytearray(b"ab")).pack(codec) == mv.MAVLink_console_message(b"ab").pack(codec)
    nan = mv.MAVLink_position_control_setpoint_message(math.nan, math.inf, -math.inf, 3.4028235e38, 0, 0)
    assert nan.pack(codec)[6:22] == struct.pack("<ffff", math.nan, math.inf, -math.inf, 3.4028235e38)
    assert mv.MAVLink_system_time_message(2**64 - 1, 2**32 - 1).pack(codec)[6:18] == b"\xff" * 12
    # Just above the single-precision maximum still rounds to it, as the host packs it.
    for big in (2**128 - 2**104, 2**128 - 2**104 + 1, 3.4028235e38 * (1 + 2**-30)):
        assert mv.MAVLink_position_control_setpoint_message(big, 0, 0, 0, 0, 0).pack(codec)[6:10] == \
            struct.pack("<f", big)
    assert mv.MAVLink_manual_control_message(255, -32768, 32767, 0, 0, 65535).pack(codec)


def test_pack_reads_attributes_at_pack_time():
    codec = mv.MAVLink(None)
    data = [0] * 189
    msg = mv.MAVLink_optitrack_message(data)
    data[5] = 9
    assert msg.pack(codec)[6 + 5] == 9
    del msg.raw_data
    with pytest.raises(AttributeError, match="raw_data"):
        msg.pack(codec)


def test_text_forms():
    hb = mv.MAVLink_app_heartbeat_message(1)
    assert str(hb) == "APP_HEARTBEAT {user_mode : 1}"
    pcs = mv.MAVLink_position_control_setpoint_message(5.0, 1e-05, 1e16, 0.1, 1, 2)
    assert str(pcs) == "POSITION_CONTROL_SETPOINT {x : %s, y : %s, z : %s, yaw : %s, speed : 1, yaw_rate : 2}" % (
        5.0, 1e-05, 1e16, 0.1)
    st = mv.MAVLink_statustext_message(7, 6, b"hi\x00\x00")
    assert str(st) == "STATUSTEXT {id : 7, severity : 6, text : hi}"
    assert st.format_attr("text") == "hi"
    assert mv.MAVLink_console_message(b"a\x00b\x00\x00").format_attr("text") == "a\x00b"
    assert mv.MAVLink_console_message(b"\xff").format_attr("text") == "_XXX"
    fh = mv.MAVLink_file_heads_message(1, 2, 3, 4, [1.5, 2.0, 0.0, 1e-05], [0] * 6, b"abc", [0] * 16, b"f")
    assert "info : [1.5, 2.0, 0.0, 1e-05]" in str(fh)
    assert str(mv.MAVLink_message(5, "X")) == "X}"

    class Shouting(mv.MAVLink_app_heartbeat_message):
        def format_attr(self, field):
            return "LOUD"

    assert str(Shouting(1)) == "APP_HEARTBEAT {user_mode : LOUD}"
    assert Shouting(1).to_dict() == {"mavpackettype": "APP_HEARTBEAT", "user_mode": "LOUD"}
    with pytest.raises(AttributeError):
        mv.MAVLink_app_heartbeat_message(1).format_attr("nope")


def test_wifi_passphrase_is_masked_in_the_string_form_only():
    ws = mv.MAVLink_wifi_sets_message(1, 2, 3, 0, list(b"my-network" + bytes(10)), list(b"secret-pass" + bytes(9)))
    text = str(ws)
    assert "psk : ********}" in text
    assert "115, 101, 99" not in text and "secret" not in text
    assert "ssid : [109, 121" in text
    assert ws.to_dict()["psk"] == list(b"secret-pass" + bytes(9))
    assert ws.psk == list(b"secret-pass" + bytes(9))


def test_to_dict_and_json():
    fh = mv.MAVLink_file_heads_message(1, 2, 3, 4, [1.0, math.nan, math.inf, 2.5], [0] * 6, b"abc",
                                       list(range(16)), "n\u00e9")
    d = fh.to_dict()
    assert list(d) == ["mavpackettype"] + mv.MAVLink_file_heads_message.fieldnames
    assert d["mavpackettype"] == "FILE_HEADS"
    assert d["version"] == "abc"  # a byte string shows as text
    assert fh.to_json() == json.dumps(d)
    assert '"info": [1.0, NaN, Infinity, 2.5]' in fh.to_json()
    assert '"file_name": "n\\u00e9"' in fh.to_json()
    assert mv.MAVLink_app_heartbeat_message(1).to_json() == '{"mavpackettype": "APP_HEARTBEAT", "user_mode": 1}'


def test_equality():
    codec = mv.MAVLink(None, 1, 2)
    a = mv.MAVLink_app_heartbeat_message(1)
    b = mv.MAVLink_app_heartbeat_message(1)
    assert a == b and not (a != b)
    a.pack(codec)
    assert a != b  # source ids differ now
    b.pack(codec)
    b._crc = 1
    b._msgbuf = b"other"
    assert a == b  # checksums and frames are not compared
    codec.seq = 5
    b.pack(codec)
    assert a != b and not (a == b)
    b._header.seq = 0
    assert a == b
    b.user_mode = 1.0
    assert a == b
    assert a != mv.MAVLink_manual_control_message(1, 0, 0, 0, 0, 0)
    assert not (a == None)  # noqa: E711
    assert a != None  # noqa: E711
    with pytest.raises(AttributeError):
        a == 5  # noqa: B015
    with pytest.raises(TypeError):
        hash(a)


def test_base_message_and_accessors():
    m = mv.MAVLink_message(5, "X")
    assert (m.get_msg_id(), m.get_seq(), m.get_src_system(), m.get_src_component()) == (5, 0, 0, 0)
    assert m.get_payload() is None and m.get_crc() is None and m.get_link_id() is None
    assert m.get_signed() is False and m.get_fieldnames() == []
    with pytest.raises(TypeError):
        m.get_msgbuf()
    with pytest.raises(IndexError) as err:
        m["anything"]
    assert str(err.value) == ""
    codec = mv.MAVLink(None, 1, 2)
    assert m.pack(codec, 227, b"\x01") == frame(5, b"\x01", 227, 0, 1, 2)
    payload = bytes([7, 0, 0])
    out = mv.MAVLink_message.pack(m, codec, 1, payload)
    assert out[1] == 3 and m.get_payload() is payload and out.endswith(struct.pack("<H", x25(out[1:-2] + b"\x01")))
    with pytest.raises(struct.error):
        mv.MAVLink_message.pack(m, codec, 256, b"")


def test_msgbuf_copy_and_payload_zeros():
    codec = mv.MAVLink(None)
    msg = mv.MAVLink_report_flight_data_message(*([0] * 16))
    buf = msg.pack(codec)
    assert buf[1] == 32 and len(buf) == 40
    copy = msg.get_msgbuf()
    copy[0] = 0
    assert msg._msgbuf == buf and msg.get_msgbuf()[0] == 0xFE
    assert msg.pack(codec, force_mavlink1=True) == buf
