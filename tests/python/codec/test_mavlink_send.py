"""Send side of the codec: checksum module, header, module set-up and settings, the codec
object's send step and callbacks, signing, encoders and senders, threads sharing a codec."""

import hashlib
import os
import struct
import subprocess
import sys
import threading

import pytest

import tarvik.orvo.mavlink as mv
import tarvik.system.mavcrc as mavcrc


# --- checksum ---------------------------------------------------------------------------------

@pytest.mark.parametrize("data,crc", [(None, 0xFFFF), (b"", 0xFFFF), (b"123456789", 0x6F91), (b"abc", 0x61DA),
                                      (bytearray(b"abc"), 0x61DA), (memoryview(b"abc"), 0x61DA)])
def test_x25_check_values(data, crc):
    assert mavcrc.x25crc(data).crc == crc


def test_x25_pieces_and_accumulate_str():
    import array
    c = mavcrc.x25crc()
    c.accumulate(b"1234")
    c.accumulate(bytearray(b"56"))
    c.accumulate(array.array("B", b"789"))
    assert c.crc == 0x6F91
    d = mavcrc.x25crc()
    d.accumulate_str(b"123456789")
    assert d.crc == 0x6F91
    e = mavcrc.x25crc()
    e.accumulate([0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39])
    assert e.crc == 0x6F91
    with pytest.raises(TypeError):
        d.accumulate_str("text")
    assert d.crc == 0x6F91
    with pytest.raises(TypeError):
        mavcrc.x25crc("text")
    assert mv.x25crc is mavcrc.x25crc and mv.crc16tab is mavcrc.crc16tab


def test_crc16tab():
    tab = mavcrc.crc16tab
    assert len(tab) == 256 and tab[:4] == [0x0000, 0x1021, 0x2042, 0x3063] and tab[255] == 0x1EF0
    for i in (7, 100, 200):
        c = i << 8
        for _ in range(8):
            c = ((c << 1) ^ 0x1021) & 0xFFFF if c & 0x8000 else (c << 1) & 0xFFFF
        assert tab[i] == c
    assert sorted(n for n in vars(mavcrc) if not n.startswith("_")) == ["crc16tab", "x25crc"]


# --- header and module ------------------------------------------------------------------------

def test_header():
    hd = mv.MAVLink_header(5)
    assert hd.pack() == bytes.fromhex("FE 00 00 00 00 05")
    hd.incompat_flags = 1
    hd.compat_flags = 3
    assert hd.pack(force_mavlink1=True) == bytes.fromhex("FE 00 00 00 00 05")
    full = mv.MAVLink_header(204, mlen=1, seq=2, src_system=3, src_component=4)
    assert (full.msgId, full.mlen, full.seq, full.srcSystem, full.srcComponent) == (204, 1, 2, 3, 4)
    assert full.pack() == bytes([0xFE, 1, 2, 3, 4, 204])
    neg = mv.MAVLink_header(-2)
    assert neg.msgId == -2
    with pytest.raises(struct.error):
        neg.pack()


def test_module_constants():
    assert mv.WIRE_PROTOCOL_VERSION == "1.0"
    assert (mv.PROTOCOL_MARKER_V1, mv.PROTOCOL_MARKER_V2, mv.HEADER_LEN_V1, mv.HEADER_LEN_V2) == (254, 253, 6, 10)
    assert (mv.MAVLINK_SIGNATURE_BLOCK_LEN, mv.MAVLINK_IFLAG_SIGNED) == (13, 1)
    assert (mv.MAVLINK_MSG_ID_BAD_DATA, mv.MAVLINK_MSG_ID_UNKNOWN) == (-1, -2)
    assert mv.MAVLINK_MSG_ID_LONGITUDE_LATITUDE == 237
    names = [n for n in vars(mv) if n.startswith("MAVLINK_MSG_ID_")]
    assert names[:3] == ["MAVLINK_MSG_ID_BAD_DATA", "MAVLINK_MSG_ID_UNKNOWN", "MAVLINK_MSG_ID_SYSTEM_TIME"]
    assert names.index("MAVLINK_MSG_ID_STATUSTEXT") < names.index("MAVLINK_MSG_ID_FILE_RESPONSE_INFO")
    assert len(names) == len({getattr(mv, n) for n in names}) == 31
    assert mv.to_string(b"abc") == "abc" and mv.to_string(b"\xff") == "_XXX" and mv.to_string("\u00e9") == b"\xc3\xa9"


def run_with_env(env_changes, code):
    env = dict(os.environ)
    for k, v in env_changes.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    return out.stdout.strip()


@pytest.mark.parametrize("env,want", [
    ({"MAV_IGNORE_CRC": None, "MAVNATIVE_TESTING": None}, "1 False False"),
    ({"MAV_IGNORE_CRC": "", "MAVNATIVE_TESTING": ""}, "'' True True"),
    ({"MAV_IGNORE_CRC": "0", "MAVNATIVE_TESTING": "no"}, "'0' True True"),
])
def test_environment_settings(env, want):
    code = ("import os, tarvik.orvo.mavlink as mv\n"
            "os.environ['MAV_IGNORE_CRC'] = 'changed'\n"
            "print(repr(mv.MAVLINK_IGNORE_CRC), mv.native_testing, hasattr(mv.MAVLink(None), 'test_buf'))")
    assert run_with_env(env, code) == want


# --- codec ---------------------------------------------------------------------------------------

def test_codec_fields():
    c = mv.MAVLink("f", 1, 2, use_native=True)
    assert (c.seq, c.file, c.srcSystem, c.srcComponent) == (0, "f", 1, 2)
    assert c.callback is None and c.callback_args is None and c.send_callback is None
    assert (c.total_packets_sent, c.total_bytes_sent) == (0, 0)
    assert c.native is None
    assert isinstance(c.signing, mv.MAVLinkSigning) and c.signing is c.signing
    layouts = {"mav20_unpacker": 10, "mav10_unpacker": 6, "mav20_h3_unpacker": 3, "mav_csum_unpacker": 2,
               "mav_sign_unpacker": 6}
    for name, size in layouts.items():
        assert getattr(c, name).size == size
    assert c.mav10_unpacker.unpack(b"\xfe\x01\x02\x03\x04\x05") == (b"\xfe", 1, 2, 3, 4, 5)
    s = c.signing
    assert (s.secret_key, s.timestamp, s.link_id, s.sign_outgoing, s.allow_unsigned_callback) == (None, 0, 0, False, None)
    assert s.stream_timestamps == {}
    assert (s.sig_count, s.badsig_count, s.goodsig_count, s.unsigned_count, s.reject_count) == (0, 0, 0, 0, 0)
    d = mv.MAVLink(None)
    assert (d.srcSystem, d.srcComponent) == (0, 0)
    assert d.signing is not c.signing


def test_send_advances_and_counts():
    c = mv.MAVLink(None, 255, 1)
    msg = mv.MAVLink_system_time_message(0, 0)
    assert c.send(msg) is None
    assert (c.seq, c.total_packets_sent, c.total_bytes_sent) == (1, 1, 20)
    assert msg.get_seq() == 0  # the pack inside send used the number before the increment
    assert msg.pack(c)[2] == 1
    for _ in range(255):
        c.send(msg)
    assert (c.seq, c.total_packets_sent, c.total_bytes_sent) == (0, 256, 256 * 20)
    c.srcComponent = 9
    assert msg.pack(c)[4] == 9


def test_send_with_a_failing_pack_changes_nothing():
    class Broken:
        def pack(self, mav, force_mavlink1=False):
            raise RuntimeError("no")

    c = mv.MAVLink(None)
    with pytest.raises(RuntimeError):
        c.send(Broken())
    assert (c.seq, c.total_packets_sent, c.total_bytes_sent) == (0, 0, 0)

    class Fake:
        def pack(self, mav, force_mavlink1=False):
            self.args = (mav, force_mavlink1)
            return b"x" * 20

    f = Fake()
    c.send(f, True)
    assert f.args == (c, True)
    assert (c.seq, c.total_packets_sent, c.total_bytes_sent) == (1, 1, 20)


def test_send_callback():
    c = mv.MAVLink(None)
    calls = []

    def cb(m, *args, **kwargs):
        calls.append((m, args, kwargs, c.seq))

    c.set_send_callback(cb, 7, k=8)
    assert c.send_callback is cb and c.send_callback_args == (7,) and c.send_callback_kwargs == {"k": 8}
    m = mv.MAVLink_app_heartbeat_message(1)
    assert c.send(m) is None
    assert calls == [(m, (7,), {"k": 8}, 1)]

    def boom(m):
        raise ValueError("cb")

    c.set_send_callback(boom)
    with pytest.raises(ValueError):
        c.send(m)
    assert (c.seq, c.total_packets_sent) == (2, 2)
    c.set_callback(cb, 1, 2, x=3)
    assert c.callback is cb and c.callback_args == (1, 2) and c.callback_kwargs == {"x": 3}


def test_signing_outgoing_frames():
    c = mv.MAVLink(None, 1, 2)
    key = bytes(range(32))
    c.signing.secret_key = key
    c.signing.sign_outgoing = True
    m = mv.MAVLink_app_heartbeat_message(1)
    out = m.pack(c)
    assert len(out) == 9 + 13
    assert out[9:16] == bytes(7)  # link id 0, timestamp 0
    assert out[16:] == hashlib.sha256(key + out[:16]).digest()[:6]
    assert m.get_header().incompat_flags == 1
    assert c.signing.timestamp == 1
    assert m.pack(c)[10] == 1
    assert m.pack(c, force_mavlink1=True) == out[:9]
    assert c.signing.timestamp == 2
    c.signing.link_id = 3
    c.signing.timestamp = 2**48 + 5
    third = m.pack(c)
    assert third[9] == 3 and third[10:16] == (5).to_bytes(6, "little")
    assert third[16:] == hashlib.sha256(key + third[:16]).digest()[:6]
    c.signing.secret_key = None
    with pytest.raises(TypeError):
        m.pack(c)
    assert m._msgbuf is not None and c.signing.timestamp == 2**48 + 6


def test_sign_packet_and_replaced_signing_state():
    c = mv.MAVLink(None, 1, 2)
    m = mv.MAVLink_app_heartbeat_message(1)
    plain = m.pack(c)
    other = mv.MAVLinkSigning()
    other.secret_key = b"k"
    other.sign_outgoing = True
    c.signing = other
    assert c.signing is other
    assert len(m.pack(c)) == 22
    m._msgbuf = plain
    m.sign_packet(c)
    assert m._msgbuf[:9] == plain and len(m._msgbuf) == 22 and other.timestamp == 2


# --- encoders and senders ---------------------------------------------------------------------

def test_encoder_and_sender_set():
    encoders = [n for n in vars(mv.MAVLink) if n.endswith("_encode")]
    senders = [n for n in vars(mv.MAVLink) if n.endswith("_send")]
    assert len(encoders) == len(senders) == 28
    order = [n for n in vars(mv.MAVLink) if n.endswith(("_encode", "_send"))]
    assert order[:4] == ["system_time_encode", "system_time_send", "manual_control_encode", "manual_control_send"]
    assert order.index("statustext_send") < order.index("file_response_info_encode")
    for cls in mv.mavlink_map.values():
        base = cls.name.lower()
        assert hasattr(mv.MAVLink, base + "_encode") and hasattr(mv.MAVLink, base + "_send")


@pytest.mark.parametrize("cls", list(mv.mavlink_map.values()), ids=lambda c: c.name)
def test_encoders_build_new_messages(cls):
    codec = mv.MAVLink(None)
    values = list(range(1, len(cls.fieldnames) + 1))
    name = cls.name.lower() + "_encode"
    if cls.name == "STATUSTEXT":
        on_codec = getattr(codec, name)(*values)
        with pytest.raises(TypeError):
            getattr(mv.MAVLink, name)(*values)
        assert isinstance(getattr(mv.MAVLink, name)(None, *values), cls)
    else:
        on_class = getattr(mv.MAVLink, name)(*values)
        on_codec = getattr(codec, name)(*values)
        assert type(on_class) is cls and on_class == on_codec and on_class is not on_codec
    assert type(on_codec) is cls
    if cls.name != "FORMATION_CMD":
        assert [getattr(on_codec, f) for f in cls.fieldnames] == values
    assert codec.seq == 0


def test_formation_cmd_argument_orders():
    m = mv.MAVLink.formation_cmd_encode(*range(1, 15))
    assert (m.end_id, m.cmd, m.ack, m.type, m.token) == (10, 11, 12, 13, 14)
    with pytest.raises(TypeError, match="unexpected keyword argument 'message_type'"):
        mv.MAVLink.formation_cmd_encode(*range(1, 14), message_type=1)
    kw = mv.MAVLink.formation_cmd_encode(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, cmd=30, ack=0, command_type=5, token=7)
    assert (kw.cmd, kw.ack, kw.type, kw.token) == (30, 0, 5, 7)

    c = mv.MAVLink(None)
    sent = []
    c.set_send_callback(sent.append)
    assert c.formation_cmd_send(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 7, 2, 1, 0) is None
    (msg,) = sent
    assert (msg.token, msg.cmd, msg.ack, msg.type) == (7, 2, 1, 0)
    c.formation_cmd_send(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, token=7, cmd=30, ack=0, target_position=5)
    assert sent[1].get_payload() == mv.MAVLink.formation_cmd_encode(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 30, 0, 5, 7).pack(
        mv.MAVLink(None)) [6:-2]


@pytest.mark.parametrize("call,text", [
    (lambda c: mv.MAVLink.app_heartbeat_encode(), "MAVLink.app_heartbeat_encode() missing 1 required positional "
                                                  "argument: 'user_mode'"),
    (lambda c: mv.MAVLink.app_heartbeat_encode(1, 2), "MAVLink.app_heartbeat_encode() takes 1 positional argument "
                                                      "but 2 were given"),
    (lambda c: c.app_heartbeat_send(1, False, 3), "MAVLink.app_heartbeat_send() takes from 2 to 3 positional "
                                                  "arguments but 4 were given"),
    (lambda c: c.camera_encode(1, type=2), "MAVLink.camera_encode() got an unexpected keyword argument 'type'"),
    (lambda c: c.statustext_encode(1, 2), "MAVLink.statustext_encode() missing 1 required positional argument: "
                                          "'text'"),
])
def test_encoder_argument_errors(call, text):
    with pytest.raises(TypeError) as err:
        call(mv.MAVLink(None))
    assert str(err.value) == text


def test_senders():
    c = mv.MAVLink(None, 255, 1)
    flags = []

    class Spy(mv.MAVLink):
        def send(self, mavmsg, force_mavlink1=False):
            flags.append(force_mavlink1)
            return super().send(mavmsg, force_mavlink1)

    spy = Spy(None, 255, 1)
    assert spy.manual_control_send(0, 100, -100, 500, 0, 0) is None
    spy.manual_control_send(0, 100, -100, 500, 0, 0, force_mavlink1=True)
    spy.manual_control_send(0, 100, -100, 500, 0, 0, True)
    assert flags == [False, True, True]
    assert spy.seq == 3

    got = []
    c.set_send_callback(got.append)
    c.manual_control_send(0, 100, -100, 500, 0, 0)
    assert got[0].get_msgbuf() == bytearray.fromhex("fe 0b 00 ff 01 45 64 00 9c ff f4 01 00 00 00 00 00 65 00")
    c.manual_control_send(0, 100, -100, 500, 0, 0)
    assert got[1].get_msgbuf() == bytearray.fromhex("fe 0b 01 ff 01 45 64 00 9c ff f4 01 00 00 00 00 00 75 8e")

    st = mv.MAVLink(None)
    got = []
    st.set_send_callback(got.append)
    st.statustext_send(7, 6, b"hi")
    buf = got[0].get_msgbuf()
    assert len(buf) == 63 and buf[5] == 253 and buf[6:11] == bytes([7, 0, 0, 0, 6])
    assert got[0].id == 7 and got[0].get_msg_id() == 253

    c.seq = 255
    assert c.camera_send(0, 0, 0, 0, 0, 0, 0, 0) is None
    assert c.seq == 0
    with pytest.raises(struct.error):
        c.colorrecog_send(0, 0, 256, 0, 0)
    with pytest.raises(IndexError):
        c.wifi_sets_send(0, 0, 0, 0, b"abcde", b"x" * 20)
    assert c.seq == 0


def test_command_path_sequence_numbers():
    """Encoder, send, then the frame that goes out: 1, 2, ..., 255, 0, 1 on one codec."""
    c = mv.MAVLink(None, 1, 2)
    seqs = []
    for token in range(300):
        msg = c.formation_cmd_encode(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 0, 0, token % 256)
        c.send(msg)
        seqs.append(msg.pack(c)[2])
    assert seqs[:3] == [1, 2, 3] and seqs[254:258] == [255, 0, 1, 2]
    fresh = mv.MAVLink(None, 255, 2)
    assert mv.MAVLink_app_heartbeat_message(2).pack(fresh)[2] == 0


def test_threads_share_one_codec():
    c = mv.MAVLink(None, 1, 2)
    frames = []
    lock = threading.Lock()

    def worker(n):
        mine = []
        for i in range(300):
            msg = mv.MAVLink_formation_cmd_message(n, i, 0, 0, 0, 0, 0, 0, 1, 1, i, 30, 0, 0)
            c.send(msg)
            mine.append(msg.pack(c))
            _ = c.seq + c.total_bytes_sent
        with lock:
            frames.extend(mine)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert c.total_packets_sent == 1200 and c.total_bytes_sent == 1200 * 37
    assert c.seq == 1200 % 256
    for f in frames:
        crc = mavcrc.x25crc(f[1:-2] + bytes([118])).crc
        assert f[-2:] == struct.pack("<H", crc)
