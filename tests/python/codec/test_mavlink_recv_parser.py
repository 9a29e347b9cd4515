"""The byte-stream parser: parse_char, parse_buffer, bytes_needed, buf_len, robust mode."""
import os
import struct
import subprocess
import sys

import pytest

import tarvik.orvo.mavlink as mavlink


def heartbeat(mode, seq=0):
    mav = mavlink.MAVLink(None, 1, 2)
    mav.seq = seq
    return mavlink.MAVLink_app_heartbeat_message(mode).pack(mav)


def flight_data(seq=0):
    mav = mavlink.MAVLink(None, 1, 2)
    mav.seq = seq
    return mavlink.MAVLink_report_flight_data_message(*range(1, 16), 2.5).pack(mav)


@pytest.fixture
def mav():
    return mavlink.MAVLink(None)


def test_fresh_codec_state(mav):
    assert (mav.buf_len(), mav.bytes_needed(), mav.expected_length, mav.buf_index) == (0, 8, 8, 0)
    assert (mav.robust_parsing, mav.have_prefix_error, mav.native) == (False, False, None)
    assert (mav.total_packets_received, mav.total_bytes_received, mav.total_receive_errors) == (0, 0, 0)
    assert mav.buf == bytearray()


def test_whole_frame_in_one_call(mav):
    frame = flight_data(seq=9)
    m = mav.parse_char(frame)
    assert type(m) is mavlink.MAVLink_report_flight_data_message and m.get_seq() == 9
    assert (mav.total_packets_received, mav.total_bytes_received) == (1, len(frame))
    assert mav.parse_char(b"") is None
    assert (mav.buf_index, mav.buf_len()) == (0, 0)  # drained buffer reclaimed


def test_frame_split_byte_by_byte(mav):
    frame = flight_data()
    needed = []
    for i, b in enumerate(frame[:-1]):
        assert mav.parse_char(bytes([b])) is None
        needed.append(mav.bytes_needed())
    assert needed == [7, 6] + [len(frame) - n for n in range(3, len(frame))]
    assert needed[-1] == 1
    m = mav.parse_char(frame[-1:])
    assert m.baro_alt == 2.5 and m.roll == 1
    assert mav.total_bytes_received == len(frame) and mav.total_packets_received == 1


def test_several_frames_in_one_chunk(mav):
    a, b, c = heartbeat(1), flight_data(1), heartbeat(3, seq=2)
    first = mav.parse_char(a + b + c)
    assert first.user_mode == 1
    assert mav.parse_char(b"").roll == 1
    assert mav.parse_char(b"").user_mode == 3
    assert mav.parse_char(b"") is None

    other = mavlink.MAVLink(None)
    msgs = other.parse_buffer(a + b + c + b[:5])
    assert [m.get_type() for m in msgs] == ["APP_HEARTBEAT", "REPORT_FLIGHT_DATA", "APP_HEARTBEAT"]
    assert other.buf_len() == 5
    assert other.parse_buffer(b[5:10]) is None  # incomplete: absent, not an empty list
    assert [m.get_seq() for m in other.parse_buffer(b[10:])] == [1]
    assert other.total_packets_received == 4


def test_garbage_between_frames(mav):
    frame = heartbeat(2)
    with pytest.raises(mavlink.MAVError) as info:
        mav.parse_char(b"ABCD" + frame)
    assert str(info.value) == "invalid MAVLink prefix '65'"
    assert mav.total_receive_errors == 1 and mav.have_prefix_error is True
    for _ in range(3):
        assert mav.parse_char(b"") is None
    assert mav.total_receive_errors == 1
    assert mav.parse_char(b"").user_mode == 2
    assert mav.have_prefix_error is False
    # parse_buffer stops at the first call that yields nothing, even with a frame still buffered
    with pytest.raises(mavlink.MAVError):
        mav.parse_buffer(b"\x00\x00" + frame)
    assert mav.parse_buffer(b"") is None
    assert mav.parse_buffer(b"")[0].user_mode == 2


def test_robust_mode(mav):
    mav.robust_parsing = True
    frame = heartbeat(2)
    msgs = mav.parse_buffer(b"AB" + frame + b"\x07")
    assert [type(m).__name__ for m in msgs] == ["MAVLink_bad_data", "MAVLink_bad_data", "MAVLink_app_heartbeat_message",
                                                "MAVLink_bad_data"]
    assert [m.reason for m in msgs if m.get_type() == "BAD_DATA"] == ["Bad prefix"] * 3
    assert msgs[0].data == bytearray(b"A") and str(msgs[0]) == "BAD_DATA {Bad prefix, data:['41']}"
    assert mav.total_receive_errors == 3 and mav.total_packets_received == 4

    # An undecodable frame becomes bad data with the error's text.
    bad_flags = bytes([253, 1, 2, 0, 0, 1, 2, 204, 0, 0, 1, 0, 0])
    m = mav.parse_char(bad_flags)
    assert m.reason == "invalid incompat_flags 0x2 0xfd 12" and m.data == bytearray(bad_flags)
    assert mav.total_receive_errors == 4


def test_version2_frames_in_the_stream(mav):
    bad_flags = bytes([253, 1, 2, 0, 0, 1, 2, 204, 0, 0, 1, 0, 0])
    with pytest.raises(mavlink.MAVError, match=r"^invalid incompat_flags 0x2 0xfd 12$"):
        mav.parse_char(bad_flags + heartbeat(5))
    assert mav.parse_char(b"").user_mode == 5

    signed_head = bytes([253, 1, 1, 0, 0, 1, 2, 204, 0, 0])
    assert mav.parse_char(signed_head) is None
    assert mav.expected_length == 1 + 25
    assert mav.bytes_needed() == 26 - 10


def test_callback_gets_every_result(mav):
    seen = []
    mav.set_callback(lambda m, *a, **k: seen.append((m.get_type(), a, k)), 7, k=8)
    mav.robust_parsing = True
    mav.parse_buffer(b"\x01" + heartbeat(1))
    assert seen == [("BAD_DATA", (7,), {"k": 8}), ("APP_HEARTBEAT", (7,), {"k": 8})]


def test_callback_error_reaches_caller_after_counting(mav):
    def boom(m):
        raise KeyError("cb")
    mav.set_callback(boom)
    with pytest.raises(KeyError):
        mav.parse_char(heartbeat(1))
    assert mav.total_packets_received == 1 and mav.buf_len() == 0


def test_long_stream_keeps_buffer_bounded(mav):
    frame = flight_data()
    stream = frame * 4000
    step = len(frame) - 3  # reads never end on a frame boundary
    count = 0
    for at in range(0, len(stream), step):
        count += len(mav.parse_buffer(stream[at:at + step]) or [])
        assert len(mav.buf) < 80 * 1024
    assert count == 4000


class FakeNative:
    """A stand-in native parser: returns a marker for every call and reports a length."""
    expected_length = 30

    def __init__(self):
        self.calls = []

    def parse_chars(self, buffer):
        self.calls.append(bytes(buffer))
        return None


def test_native_parser_is_used_when_set(mav):
    native = FakeNative()
    mav.native = native
    assert mav.parse_char(b"\xfe\x01") is None
    assert native.calls == [b"\xfe\x01"]  # the whole buffer is handed over
    assert mav.bytes_needed() == 28
    assert mav.total_bytes_received == 2


COMPARE_SCRIPT = """
import tarvik.orvo.mavlink as m
class Native:
    expected_length = 8
    def parse_chars(self, buf):
        return None
mav = m.MAVLink(None)
mav.native = Native()
assert mav.test_buf == bytearray()
frame = m.MAVLink_app_heartbeat_message(1).pack(m.MAVLink(None, 1, 2))
try:
    mav.parse_char(frame)
except Exception as e:
    print("raised", type(e).__name__, e)
"""


def test_comparison_mode_reports_mismatch():
    env = dict(os.environ, MAVNATIVE_TESTING="")
    out = subprocess.run([sys.executable, "-c", COMPARE_SCRIPT], env=env, capture_output=True, text=True, check=True).stdout
    assert out == "Native: None\nLegacy: APP_HEARTBEAT {user_mode : 1}\n\nraised Exception Native vs. Legacy mismatch\n"
    assert not hasattr(mavlink.MAVLink(None), "test_buf")
