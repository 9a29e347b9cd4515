"""Frame decoding: MAVLink.decode, MAVError, MAVString and the pseudo-messages."""
import os
import struct
import subprocess
import sys

import pytest

import tarvik.orvo.mavlink as mavlink
from tarvik.system.mavcrc import x25crc

INT_RANGES = {"uint8_t": (0, 255), "int8_t": (-128, 127), "uint16_t": (0, 65535), "int16_t": (-32768, 32767),
              "uint32_t": (0, 2**32 - 1), "int32_t": (-2**31, 2**31 - 1), "uint64_t": (0, 2**64 - 1),
              "int64_t": (-2**63, 2**63 - 1)}


def field_value(cls, i, seed):
    base = cls.fieldtypes[i]
    n = cls.array_lengths[cls.orders[i]]

    def one(k):
        if base in INT_RANGES:
            lo, hi = INT_RANGES[base]
            return lo + (seed * 7919 + k * 104729 + i * 31) % (hi - lo + 1)
        return (seed * 13 + k * 3 + i) / 8.0 - 20.0  # exact in single precision

    if base == "char":
        return f"s{seed}{cls.name[:n - 4]}".encode()[: n - 1]
    return [one(k) for k in range(n)] if n else one(0)


def v1(msg_id, payload, crc_extra, seq=0, sys_id=1, comp=2):
    head = bytes([254, len(payload), seq, sys_id, comp, msg_id]) + payload
    return head + struct.pack("<H", x25crc(head[1:] + bytes([crc_extra])).crc)


def v2(msg_id, payload, crc_extra, flags=0, tail=b""):
    head = bytes([253, len(payload), flags, 0, 4, 1, 2]) + struct.pack("<HB", msg_id & 0xFFFF, msg_id >> 16) + payload
    return head + struct.pack("<H", x25crc(head[1:] + bytes([crc_extra])).crc) + tail


@pytest.fixture
def mav():
    return mavlink.MAVLink(None, 1, 2)


@pytest.mark.parametrize("cls", sorted(mavlink.mavlink_map.values(), key=lambda c: c.id), ids=lambda c: c.name)
def test_every_message_round_trips(cls, mav):
    for seed in range(2):
        values = [field_value(cls, i, seed) for i in range(len(cls.fieldnames))]
        mav.seq = 40 + seed
        frame = cls(*values).pack(mav)
        buf = bytearray(frame)
        before = (mav.seq, mav.total_packets_sent, mav.total_bytes_sent)
        m = mav.decode(buf)
        assert buf == frame  # untouched
        assert before == (mav.seq, mav.total_packets_sent, mav.total_bytes_sent)
        assert type(m) is cls
        assert m.get_msg_id() == cls.id and m.get_type() == cls.name
        assert (m.get_seq(), m.get_src_system(), m.get_src_component()) == (40 + seed, 1, 2)
        assert m.get_header().mlen == len(frame) - 8
        for name, value in zip(cls.fieldnames, values):
            got = getattr(m, name)
            if isinstance(value, bytes):
                assert got == value.decode() and type(got) is str
            elif isinstance(value, list):
                assert list(got) == value
            else:
                assert got == value
        assert m.get_crc() == struct.unpack("<H", frame[-2:])[0]
        assert bytes(m.get_payload()) == frame[6:-2]
        assert bytes(m._msgbuf) == frame and isinstance(m._msgbuf, bytearray)
        assert m.get_signed() is False and m.get_link_id() is None


@pytest.mark.parametrize("end", [0, 1], ids=["lowest", "highest"])
def test_integer_ends_read_the_same_by_decode_and_parse_buffer(end, mav):
    # Each integer field at the end of its range (64-bit values past the signed range included),
    # floats at the ends of single precision, texts filling the field.
    frames, expected = [], []
    for cls in sorted(mavlink.mavlink_map.values(), key=lambda c: c.id):
        values = []
        for i in range(len(cls.fieldnames)):
            base, n = cls.fieldtypes[i], cls.array_lengths[cls.orders[i]]
            if base == "char":
                values.append(b"\xc3\xa9" * (n // 2))
                continue
            one = INT_RANGES[base][end] if base in INT_RANGES else (-3.4028234663852886e38, 3.4028234663852886e38)[end]
            values.append([one] * n if n else one)
        frames.append(cls(*values).pack(mav))
        expected.append((cls, values))
    one_by_one = [mav.decode(bytearray(f)) for f in frames]
    streamed = mavlink.MAVLink(None).parse_buffer(b"".join(frames))
    for decoded in (one_by_one, streamed):
        assert len(decoded) == len(expected)
        for m, (cls, values) in zip(decoded, expected):
            assert type(m) is cls
            for name, value in zip(cls.fieldnames, values):
                got = getattr(m, name)
                if isinstance(value, bytes):
                    assert got == value.decode() and type(got) is str
                elif isinstance(value, list):
                    assert type(got) is list and got == value and all(type(g) is type(v) for g, v in zip(got, value))
                else:
                    assert got == value and type(got) is type(value)


def test_heartbeat_frame_fields(mav, capsys):
    m = mav.decode(bytearray.fromhex("FE01000102CC011CBD"))
    assert str(m) == "APP_HEARTBEAT {user_mode : 1}"
    assert m.get_crc() == 0xBD1C and bytes(m.get_payload()) == b"\x01"
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("frame,text", [
    (b"", "Unable to unpack MAVLink header: unpack requires a buffer of 6 bytes"),
    (b"\xfe\x00\x00\x00\x00", "Unable to unpack MAVLink header: unpack requires a buffer of 6 bytes"),
    (b"\xfd" * 9, "Unable to unpack MAVLink header: unpack requires a buffer of 10 bytes"),
    (b"\x55" * 9, "Unable to unpack MAVLink header: unpack requires a buffer of 10 bytes"),
    (b"\x55" * 10, "invalid MAVLink prefix 'b'U''"),
    (b"\x00" * 14, "invalid MAVLink prefix 'b'\\x00''"),
    (b"'" * 14, "invalid MAVLink prefix 'b\"'\"'"),
    (b"\xfe\x00\x00\x00\x00\xcc\x00", "invalid MAVLink message length. Got -1 expected 0, msgId=204 headerlen=6"),
    (b"\xfe\x02\x00\x01\x02\xcc\x01\x00\x00", "invalid MAVLink message length. Got 1 expected 2, msgId=204 headerlen=6"),
    (bytes.fromhex("FE01000102CC011CBD00"), "invalid MAVLink message length. Got 2 expected 1, msgId=204 headerlen=6"),
])
def test_error_texts(mav, frame, text):
    with pytest.raises(mavlink.MAVError) as info:
        mav.decode(bytearray(frame))
    assert str(info.value) == text and info.value.message == text
    assert isinstance(info.value, Exception)


def test_class_printed_form_used_by_instantiate_error():
    # The construction error names the class as the host prints it (the C++ side builds the text).
    for cls in mavlink.mavlink_map.values():
        assert repr(cls) == f"<class 'tarvik.orvo.mavlink.{cls.__name__}'>"


@pytest.mark.parametrize("msg_id", [173, 184, 237, 0, 255])
def test_unknown_identifier(mav, msg_id):
    frame = bytearray(v1(msg_id, b"\x01\x02", 0))
    frame[-1] ^= 0xFF  # its checksum is never looked at
    m = mav.decode(frame)
    assert type(m) is mavlink.MAVLink_unknown and isinstance(m, mavlink.MAVLink_message)
    assert m.get_msg_id() == -2 and m.get_type() == f"UNKNOWN_{msg_id}"
    assert m.data is frame and m._msgbuf is frame
    assert m.get_seq() == 0 and m.get_crc() is None and m.get_payload() is None
    hexes = ", ".join(f"'{b:x}'" for b in frame)
    assert str(m) == f"UNKNOWN_{msg_id} {{data:[{hexes}]}}"


def test_pseudo_message_forms():
    bad = mavlink.MAVLink_bad_data(bytearray(b"\x55"), "Bad prefix")
    assert str(bad) == "BAD_DATA {Bad prefix, data:['55']}"
    assert bad.get_msg_id() == -1 and bad.get_type() == "BAD_DATA" and bad.get_fieldnames() == ["data", "reason"]
    assert str(mavlink.MAVLink_unknown(7, bytearray(b"\xfe\x05\x00"))) == "UNKNOWN_7 {data:['fe', '5', '0']}"
    assert str(mavlink.MAVLink_bad_data(bytearray(), "x")) == "BAD_DATA {x, data:[]}"


def test_error_and_text_types():
    e = mavlink.MAVError("x")
    assert e.message == "x" and str(e) == "x" and e.args == ("x",)
    s = mavlink.MAVString("ab\0cd")
    assert isinstance(s, str) and s == "ab\0cd"
    assert str(s) == "ab" and type(str(s)) is str
    assert str(mavlink.MAVString("plain")) == "plain" and type(str(mavlink.MAVString("plain"))) is str


def test_char_field_cut_at_nul_and_zero_fill(mav):
    cls = mavlink.MAVLink_plane_status_message
    payload = bytearray(98)
    payload[34:36] = b"ok"
    payload[40] = ord("z")  # behind the NUL: cut away
    m = mav.decode(bytearray(v1(231, bytes(payload), cls.crc_extra)))
    assert m.extend == "ok"

    # A short payload reads as if zero-filled; bytes past the row's size are ignored.
    flight = mavlink.MAVLink_report_flight_data_message
    full = struct.pack("<f13hBB", 2.5, *range(1, 14), 7, 99)
    short = mav.decode(bytearray(v1(206, full[:-2], flight.crc_extra)))
    assert (short.baro_alt, short.roll, short.barrier, short.battery_volumn) == (2.5, 1, 0, 0)
    assert bytes(short.get_payload()) == full[:-2]
    longer = mav.decode(bytearray(v1(206, full + b"\xee\xee", flight.crc_extra)))
    assert (longer.distance, longer.battery_volumn) == (13, 99)
    broadcast = mavlink.MAVLink_broadcast_plane_status_message
    empty = mav.decode(bytearray(v1(232, b"", broadcast.crc_extra)))
    assert (empty.sn, empty.ip, empty.wifi_power) == ("", "", 0)


def test_file_heads_arrays_in_constructor_order(mav):
    cls = mavlink.MAVLink_file_heads_message
    payload = struct.pack("<II4f6fHB3B16B50s", 5, 1000, 0.5, 1.5, 2.5, 3.5, *[0.25] * 6, 3, 9, 1, 2, 3,
                          *range(16), b"log.txt")
    m = mav.decode(bytearray(v1(227, payload, cls.crc_extra)))
    assert (m.token, m.file_type, m.file_size, m.plane_id) == (5, 9, 1000, 3)
    assert list(m.info) == [0.5, 1.5, 2.5, 3.5] and len(m.array) == 6
    assert list(m.version) == [1, 2, 3] and list(m.md5) == list(range(16))
    assert m.file_name == "log.txt"


def test_invalid_utf8_text_reads_as_placeholder(mav):
    cls = mavlink.MAVLink_console_message
    m = mav.decode(bytearray(v1(252, b"\xff\xfe" + bytes(48), cls.crc_extra)))
    assert m.text == "_XXX"


def test_version2_frames(mav):
    cls = mavlink.MAVLink_formation_cmd_ack_message
    m = mav.decode(bytearray(v2(209, struct.pack("<HHBBB", 3, 7, 30, 255, 0), cls.crc_extra)))
    assert type(m) is cls and (m.id, m.token, m.cmd, m.result) == (3, 7, 30, 255)
    assert m.get_msg_id() == 209 and m.get_seq() == 4
    assert m.get_header().incompat_flags == 0

    signed = v2(204, b"\x02", mavlink.MAVLink_app_heartbeat_message.crc_extra, flags=1, tail=bytes(range(13)))
    count = mav.signing.sig_count
    m = mav.decode(bytearray(signed))
    assert m.user_mode == 2 and m.get_signed() is False and m.get_link_id() is None
    assert mav.signing.sig_count == count + 1
    assert m.get_header().incompat_flags == 1
    assert mavlink.MAVLink_unknown is type(mav.decode(bytearray(v2(0x10203, b"", 0))))


def test_checksum_mismatch_decodes_silently_by_default(mav, capsys):
    frame = bytearray(v1(204, b"\x03", 0))  # wrong crc_extra
    m = mav.decode(frame)
    assert m.user_mode == 3 and m.get_crc() == struct.unpack("<H", frame[-2:])[0]
    assert capsys.readouterr().out == ""
    assert mavlink.MAVLINK_IGNORE_CRC == 1


CRC_SCRIPT = """
import struct
import tarvik.orvo.mavlink as m
from tarvik.system.mavcrc import x25crc
head = bytes([254, 1, 0, 1, 2, 231]) + b"\\x00"
good = x25crc(head[1:] + bytes([103])).crc
frame = bytearray(head + struct.pack("<H", 0x12ab))
m.MAVLink(None).decode(frame)
print("expected", "0x%04x" % good)
"""


@pytest.mark.parametrize("value,reported", [("", True), ("0", False), ("1", False), (None, False)])
def test_checksum_report_follows_setting(value, reported):
    env = dict(os.environ)
    env.pop("MAV_IGNORE_CRC", None)
    if value is not None:
        env["MAV_IGNORE_CRC"] = value
    out = subprocess.run([sys.executable, "-c", CRC_SCRIPT], env=env, capture_output=True, text=True, check=True).stdout
    lines = out.splitlines()
    good = lines[-1].split()[1]
    if reported:
        assert lines[:-1] == [f"invalid MAVLink CRC in msgID 231 0x12ab should be {good}"]
    else:
        assert lines[:-1] == []


def test_signed_frames_checked_with_key(mav):
    import hashlib
    key = b"secret"
    mav.signing.secret_key = key
    body = bytes([253, 1, 1, 0, 0, 1, 2, 204, 0, 0, 5])
    body += struct.pack("<H", x25crc(body[1:] + bytes([227])).crc)
    block = bytes([3]) + struct.pack("<Q", 1000)[:6]
    frame = body + block + hashlib.sha256(key + body + block).digest()[:6]
    m = mav.decode(bytearray(frame))
    assert m.get_signed() is True and m.get_link_id() == 3
    assert (mav.signing.goodsig_count, mav.signing.timestamp) == (1, 1000)
    with pytest.raises(mavlink.MAVError, match="^Invalid signature$"):
        mav.decode(bytearray(frame))  # replayed
    assert mav.signing.badsig_count == 1

    seen = []
    mav.signing.allow_unsigned_callback = lambda codec, msg_id: seen.append((codec, msg_id)) or msg_id == 204
    assert mav.decode(bytearray.fromhex("FE01000102CC011CBD")).user_mode == 1
    with pytest.raises(mavlink.MAVError):
        mav.decode(bytearray(v1(2, bytes(12), 137)))
    assert seen == [(mav, 204), (mav, 2)]
    assert (mav.signing.unsigned_count, mav.signing.reject_count) == (1, 1)
    assert mav.check_signature(frame, 1, 2) is False  # already recorded for its stream
