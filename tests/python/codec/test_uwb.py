"""UWB positioning frames: recognition, validation, decoding and the frames sent to the module.

Golden frames are written out byte by byte (uwb_frames), independently of the codec."""
import numpy as np
import pytest

from tarvik.core.exceptions import DroneError
from tarvik.orvo import uwb
from tarvik.orvo.uwb import (
    HeadError,
    Uwb,
    UwbDemarcate,
    UwbError,
    UwbFile,
    UwbGetState,
    UwbHeartbeat,
    UwbLocationResponse,
    UwbMsg,
    UwbState,
    UwbSwitchMode,
)

from uwb_frames import heartbeat, location_response, state_frame

COORDS = ("a0_x", "a0_y", "a0_z", "a1_x", "a1_y", "a1_z", "a2_x", "a2_y", "a2_z", "a3_x", "a3_y", "a3_z")
HEAD_LINE = "Uwb decode HeadError: "


class TestRecognise:
    @pytest.mark.parametrize("start, length", [
        ([0x55, 0x00], 896),
        ([0x55, 0x03], 28),
        ([0x54, 0x00], 128),
        ([0x55, 0x01], -1),
        ([0x54, 0xF0], -1),  # the mode switch the library sends
        ([0xFE, 0x05], -1),
        ([0x55, 0x00, 0x00, 0x00, 0x00], 896),
        ([0x07], -1),  # byte 1 is not read when byte 0 matches no kind
    ])
    def test_length_of_kind(self, start, length):
        assert Uwb.is_uwb_msg(start) == length
        assert Uwb().is_uwb_msg(bytes(start)) == length

    @pytest.mark.parametrize("short", [[], [0x55], [0x54], b""])
    def test_too_short_for_the_bytes_it_reads(self, short):
        with pytest.raises(IndexError):
            Uwb.is_uwb_msg(short)


class TestDecode:
    def test_heartbeat_prints_nothing(self, capsys):
        frame = Uwb.decode(heartbeat())
        assert type(frame) is UwbHeartbeat and frame.get_msg_id() == 1
        assert capsys.readouterr().out == ""

    def test_location_response_after_one_head_line(self, capsys):
        frame = Uwb.decode(location_response())
        assert type(frame) is UwbLocationResponse and frame.get_msg_id() == 3
        assert capsys.readouterr().out == HEAD_LINE + "UwbHeartbeat Decode Head error\n"

    def test_state_after_two_head_lines(self, capsys):
        frame = Uwb.decode(state_frame())
        assert type(frame) is UwbState and frame.get_msg_id() == 2
        assert capsys.readouterr().out == (HEAD_LINE + "UwbHeartbeat Decode Head error\n"
                                           + HEAD_LINE + "UwbLocationResponse Decode Head error\n")

    def test_short_heartbeat_stops_the_walk(self, capsys):
        with pytest.raises(UwbError) as err:
            Uwb.decode([0x55, 0x00] + [0] * 100)
        assert err.value.message == "UwbHeartbeat Decode len error"
        assert capsys.readouterr().out == "Uwb decode UwbError: UwbHeartbeat Decode len error\n"

    def test_no_kind_takes_it(self, capsys):
        with pytest.raises(UwbError) as err:
            Uwb.decode([0x01, 0x02])
        assert str(err.value) == err.value.message == "Not an uwb msg"
        assert capsys.readouterr().out.splitlines() == [
            HEAD_LINE + "UwbHeartbeat Decode Head error",
            HEAD_LINE + "UwbLocationResponse Decode Head error",
            HEAD_LINE + "UwbState Decode Head error",
        ]

    @pytest.mark.parametrize("short", [[], b"", [0x55], [0x54]])
    def test_short_input_is_an_index_error(self, short):
        with pytest.raises(IndexError):
            Uwb.decode(short)

    def test_other_containers(self):
        assert type(Uwb.decode(bytes(location_response()))) is UwbLocationResponse
        assert type(Uwb.decode(bytearray(heartbeat()))) is UwbHeartbeat
        assert type(Uwb.decode(tuple(location_response()))) is UwbLocationResponse
        assert type(Uwb.decode(np.array(state_frame(), dtype=np.int64))) is UwbState
        assert Uwb.is_uwb_msg(memoryview(bytes([0x55, 0x03]))) == 28

    def test_items_must_be_byte_values(self):
        with pytest.raises(ValueError):
            Uwb.decode([0x55, 0x03, 256])
        with pytest.raises(ValueError):
            Uwb.decode([0x55, "x"])

    def test_decode_keeps_the_given_sequence(self):
        frame = location_response()
        copy = list(frame)
        Uwb.decode(frame)
        assert frame == copy


class TestKindDecoders:
    KINDS = [(UwbHeartbeat, heartbeat), (UwbLocationResponse, location_response), (UwbState, state_frame)]

    @pytest.mark.parametrize("cls, make", KINDS)
    def test_valid(self, cls, make):
        assert type(cls.decode(make())) is cls

    @pytest.mark.parametrize("cls, make", KINDS)
    def test_one_byte_short(self, cls, make):
        with pytest.raises(UwbError) as err:
            cls.decode(make()[:-1])
        assert err.value.message == cls.__name__ + " Decode len error"

    @pytest.mark.parametrize("cls, make", KINDS)
    def test_bad_check(self, cls, make):
        frame = make()
        frame[cls.msg_len - 1] = (frame[cls.msg_len - 1] - 1) & 0xFF
        with pytest.raises(UwbError) as err:
            cls.decode(frame)
        assert err.value.message == cls.__name__ + " Decode sumcheck error"

    @pytest.mark.parametrize("cls, head", [
        (UwbHeartbeat, [0x55, 0x03]), (UwbHeartbeat, [0x54, 0x00]),
        (UwbLocationResponse, [0x55, 0x00]), (UwbState, [0x55, 0x00]), (UwbState, [0x54, 0xF0]),
    ])
    def test_bad_head(self, cls, head):
        with pytest.raises(HeadError) as err:
            cls.decode(head + [0] * 900)
        assert err.value.message == cls.__name__ + " Decode Head error"

    @pytest.mark.parametrize("cls", [UwbHeartbeat, UwbLocationResponse, UwbState])
    @pytest.mark.parametrize("short", ["empty", "header only"])
    def test_short_input(self, cls, short):
        buf = [] if short == "empty" else [cls.msg_header]
        with pytest.raises(IndexError):
            cls.decode(buf)

    def test_heartbeat_body_is_not_read(self):
        assert type(UwbHeartbeat.decode(heartbeat(fill=0x99))) is UwbHeartbeat
        frame = heartbeat()
        frame[895] = 0xED
        with pytest.raises(UwbError, match="UwbHeartbeat Decode sumcheck error"):
            UwbHeartbeat.decode(frame)

    def test_location_response_golden(self):
        assert type(UwbLocationResponse.decode([0x55, 0x03] + [0] * 25 + [0x58])) is UwbLocationResponse
        with pytest.raises(UwbError, match="sumcheck"):
            UwbLocationResponse.decode([0x55, 0x03] + [0] * 25 + [0x59])

    def test_state_check_keeps_low_bits(self):
        frame = [0x54, 0x00] + [0xFF] * 125 + [0xD7]
        assert type(UwbState.decode(frame)) is UwbState

    def test_longer_state_keeps_every_byte(self):
        frame = state_frame(size=130)
        frame[128:] = [0x00, 0x77]
        state = UwbState.decode(frame)
        assert state.buf is frame and len(state.buf) == 130


class TestStateFields:
    @pytest.mark.parametrize("b17, b18, mode", [
        (3, 4, "DataTran"), (3, 0xFF, "Normal"), (0, 255, "Location"), (0, 0, "Normal"),
        (0x08, 4, "Demarcate"), (0xF8, 0x00, "Demarcate"), (0xF8, 0xFF, "Demarcate"), (0x38, 0x12, "Demarcate"),
    ])
    def test_mode(self, b17, b18, mode):
        coords = [1000 * (i + 1) for i in range(12)]
        state = UwbState.decode(state_frame(b17, b18, coords))
        assert state.translate_mode == mode
        if mode != "Normal":
            assert [getattr(state, n) for n in COORDS] == [0] * 12

    def test_normal_mode_coordinates(self):
        mm = [1000, -1000, -1, 524288, 8388607, -8388608, 0, 1, 2500, -2500, 123456, -654321]
        state = UwbState.decode(state_frame(0x10, 0x00, mm))
        assert state.translate_mode == "Normal"
        for name, value in zip(COORDS, mm):
            assert getattr(state, name) == pytest.approx(value / 1000, abs=1e-12)
            assert isinstance(getattr(state, name), float)

    @pytest.mark.parametrize("raw, metres", [
        ([0xE8, 0x03, 0x00], 1.0), ([0x18, 0xFC, 0xFF], -1.0), ([0xFF, 0xFF, 0xFF], -0.001),
        ([0x00, 0x00, 0x08], 524.288), ([0xFF, 0xFF, 0x7F], 8388.607), ([0x00, 0x00, 0x80], -8388.608),
        ([0x00, 0x00, 0x00], 0.0),
    ])
    def test_get_coordinate(self, raw, metres):
        assert UwbState.get_coordinate(raw) == pytest.approx(metres, abs=1e-12)

    def test_get_coordinate_short(self):
        with pytest.raises(IndexError):
            UwbState.get_coordinate([1, 2])

    def test_constructed_state(self):
        state = UwbState()
        assert state.translate_mode is None and state.buf is None


class TestFileFrame:
    def test_empty_golden(self):
        assert UwbFile([], 0, 0).pack() == [0x54, 0xF1, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x41]

    def test_numpy_values(self):
        assert UwbFile(np.array([1, 2, 3], dtype=np.uint8), np.int64(1), np.int32(2)).pack()[-1] == 0x4D
        assert UwbSwitchMode("Location", np.int8(2)).pack()[17] == 0x02

    def test_data_golden(self):
        frame = UwbFile([1, 2, 3], 1, 2)
        expected = [0x54, 0xF1, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x00, 0x01, 0x02, 0x03, 0x4D]
        assert frame.pack() == expected and frame.pack() == expected
        assert frame._buf_len == 3 and frame._len_buf == [3, 0]
        assert frame._target_type == 1 and frame._target_no == 2

    def test_long_data(self):
        data = [i & 0xFF for i in range(256)]
        frame = UwbFile(data, 2, 254).pack()
        assert len(frame) == 267 and frame[8:10] == [0x00, 0x01] and frame[10:266] == data
        assert frame[-1] == sum(frame[:-1]) & 0xFF

    def test_largest_data(self):
        frame = UwbFile(bytes(65535), 0, 0).pack()
        assert frame[8:10] == [0xFF, 0xFF] and len(frame) == 65535 + 11

    @pytest.mark.parametrize("args, text", [
        (([], 3, 0), "UwbFile target type error"),
        (([], 3, 999), "UwbFile target type error"),
        (([], -1, 0), "UwbFile target type error"),
        (([], 0, 255), "UwbFile target no error"),
        (([], 0, -1), "UwbFile target no error"),
        (([], 0, 1.0), "UwbFile target no error"),
        (([], 0, "1"), "UwbFile target no error"),
        (([], np.float64(0), 1.5), "UwbFile target no error"),
        ((bytes(65536), 0, 0), "UwbFile data len error"),
        (([1, 256], 0, 0), "UwbFile data error"),
        (([-1], 0, 0), "UwbFile data error"),
        ((["a"], 0, 0), "UwbFile data error"),
        ((None, 0, 0), "UwbFile data error"),
    ])
    def test_refused(self, args, text):
        with pytest.raises(UwbError) as err:
            UwbFile(*args)
        assert err.value.message == text

    def test_data_changed_after_construction(self):
        data = [1, 2]
        frame = UwbFile(data, 0, 0)
        data.append(3)
        with pytest.raises(UwbError, match="UwbFile data len error"):
            frame.pack()


class TestModeSwitch:
    def test_datatran_golden(self):
        assert UwbSwitchMode("DataTran").pack() == [0x54, 0xF0, 0x02] + [0xFF] * 14 + [0x03] + [0xFF] * 109 + [0xCE]

    @pytest.mark.parametrize("mode, b17, b127", [(0, 0x00, 0xCB), (2, 0x02, 0xCD)])
    def test_location(self, mode, b17, b127):
        frame = UwbSwitchMode("Location", mode).pack()
        assert frame == [0x54, 0xF0, 0x02] + [0xFF] * 14 + [b17] + [0xFF] * 109 + [b127]
        assert frame[127] == sum(frame[:127]) & 0xFF

    def test_location_defaults_to_mode_zero(self):
        assert UwbSwitchMode("Location").pack()[17] == 0x00

    @pytest.mark.parametrize("args, text", [
        (("location",), "UwbSwitchMode translate mode error"),
        ((None,), "UwbSwitchMode translate mode error"),
        (("DataTran", 5), "UwbSwitchMode location mode error"),
        (("DataTran", -1), "UwbSwitchMode location mode error"),
        (("Location", 2.0), "UwbSwitchMode location mode error"),
        # modes the module's table does not define
        (("Location", 1), "UwbSwitchMode location mode error"),
        (("Location", 3), "UwbSwitchMode location mode error"),
        (("Location", 4), "UwbSwitchMode location mode error"),
    ])
    def test_refused(self, args, text):
        with pytest.raises(UwbError) as err:
            UwbSwitchMode(*args)
        assert err.value.message == text

    def test_tables(self):
        assert UwbSwitchMode.location_mode_list1 == [0, 0, 2, 0, 0]
        assert UwbSwitchMode.location_mode_list2 == [203, 0, 205, 0, 0]


def test_get_state_golden():
    assert UwbGetState().pack() == [0x54, 0x00, 0x01] + [0x00] * 124 + [0x55]


class TestDemarcate:
    @pytest.mark.parametrize("b17, expected", [(0x33, 0x38), (0x08, 0x08), (0xF0, 0xF8)])
    def test_rewrites_the_state_frame(self, b17, expected):
        frame = state_frame(b17)
        frame[2] = 0x7A
        frame[126] = 0x11  # breaks the received check; the new one is computed
        state = UwbState()
        state.buf = frame
        before = list(frame)
        out = UwbDemarcate(state).pack()
        assert out is frame
        assert out[2] == 0x02 and out[17] == expected
        assert out[127] == sum(out[:127]) & 0xFF
        assert [b for i, b in enumerate(out) if i not in (2, 17, 127)] == \
               [b for i, b in enumerate(before) if i not in (2, 17, 127)]
        assert UwbDemarcate(state).pack() == out

    def test_from_decoded_state_keeps_fields(self):
        state = UwbState.decode(state_frame(0x10, 0, [5000] * 12))
        UwbDemarcate(state).pack()
        assert state.translate_mode == "Normal" and state.a3_z == 5.0
        assert UwbState.decode(state.buf).translate_mode == "Demarcate"

    @pytest.mark.parametrize("arg", [None, [0x54, 0x00], UwbGetState()])
    def test_needs_a_state(self, arg):
        with pytest.raises(UwbError):
            UwbDemarcate(arg)

    @pytest.mark.parametrize("buf", [None, [0x54, 0x00, 0x00]])
    def test_state_without_a_frame(self, buf):
        state = UwbState()
        state.buf = buf
        with pytest.raises(UwbError):
            UwbDemarcate(state).pack()


class TestFamily:
    @pytest.mark.parametrize("frame, msg_id", [
        (lambda: UwbFile([], 0, 0), 4), (lambda: UwbSwitchMode("DataTran"), 5), (UwbGetState, 6),
        (lambda: UwbDemarcate(UwbState()), 7), (UwbMsg, None),
        (lambda: UwbHeartbeat.decode(heartbeat()), 1), (UwbState, 2), (UwbLocationResponse, 3),
    ])
    def test_get_msg_id(self, frame, msg_id):
        assert frame().get_msg_id() == msg_id

    def test_constants_and_list(self):
        assert [uwb.UWB_MSG_ID_HEARTBEAT, uwb.UWB_MSG_ID_STATE, uwb.UWB_MSG_ID_LOCATION_RESPONSE,
                uwb.UWB_MSG_ID_FILE, uwb.UWB_MSG_ID_SWITCH_MODE, uwb.UWB_MSG_ID_GET_STATE,
                uwb.UWB_MSG_ID_DEMARCATE] == [1, 2, 3, 4, 5, 6, 7]
        assert uwb.uwb_msg_list == [UwbHeartbeat, UwbLocationResponse, UwbState]
        assert [(k.msg_header, k.msg_function_mark, k.msg_len) for k in uwb.uwb_msg_list] == \
               [(0x55, 0x00, 896), (0x55, 0x03, 28), (0x54, 0x00, 128)]
        assert UwbHeartbeat.msg_sumcheck == 0xEE and UwbDemarcate.msg_len == 128
        assert UwbMsg.msg_id is None and UwbFile.msg_len is None

    def test_base_operations_do_nothing(self):
        assert UwbMsg().decode([1]) is None and UwbMsg().pack() is None
        assert UwbGetState().decode(heartbeat()) is None

    def test_every_frame_class_derives_from_the_base(self):
        for cls in (UwbHeartbeat, UwbState, UwbLocationResponse, UwbFile, UwbSwitchMode, UwbGetState, UwbDemarcate):
            assert cls.__bases__ == (UwbMsg,)

    @pytest.mark.parametrize("cls", [HeadError, UwbError])
    def test_errors(self, cls):
        err = cls("some text")
        assert str(err) == err.message == "some text"
        assert cls.__bases__ == (Exception,) and not issubclass(cls, DroneError)

    def test_encoders_return_frame_objects(self):
        codec = Uwb()
        assert type(codec.uwb_switch_mode_encode("Location", 2)) is UwbSwitchMode
        assert Uwb.uwb_switch_mode_encode("DataTran").pack() == UwbSwitchMode("DataTran").pack()
        assert type(Uwb.uwb_file_encode([9], 0, 1)) is UwbFile
        assert type(Uwb.uwb_get_state_encode()) is UwbGetState
        assert type(codec.uwb_demarcate_encode(UwbState())) is UwbDemarcate
        with pytest.raises(UwbError, match="UwbFile target no error"):
            Uwb.uwb_file_encode([], 0, 300)
