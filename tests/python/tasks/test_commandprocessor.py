"""Command encoding: the factory over all 48 processors, golden payloads (worked examples and a
defaults row per class), the host's semantics of conversions, truth tests and bit operations,
failures that leave the sequence counter alone, the shared sequence numbering, the source
component and plane_id rules, runtime configuration and the host's time in frames. Most tests
run on both roads: the Python classes and the C++ encode_command."""

import collections.abc
import struct
import types
from datetime import datetime
from decimal import Decimal

import pytest

import tarvik._testing as testing
import tarvik.orvo.cmd_params as cmd_params
import tarvik.orvo.commandprocessor as cp
import tarvik.orvo.config as rc
import tarvik.orvo.mavlink as mavlink
import tarvik.system.system as system
from cmdenc_helpers import build, build_cpp, build_py, fc, fresh, payload, seq  # noqa: F401
from tarvik.config import DroneConfig, ProtocolConfig, get_config, resolve_config
from tarvik.core.types import BarrierMask, FlipDirection
from tarvik.system.command import Command, SysCommand as S

H = bytes.fromhex

# --- factory ------------------------------------------------------------------------------------

# Scan order: class, member, message id of its frame, data that encodes.
PD = {"plane_id": 1, "token": 7}
FACTORY = [
    ("SFTakeoffCP", S.S_Fly_Takeoff, 208, PD), ("SFTouchdownCP", S.S_Fly_Touchdown, 208, PD),
    ("SFForwardCP", S.S_Fly_Forward, 208, PD), ("SFBackCP", S.S_Fly_Back, 208, PD),
    ("SFLeftCP", S.S_Fly_Left, 208, PD), ("SFRightCP", S.S_Fly_Right, 208, PD),
    ("SFUpCP", S.S_Fly_Up, 208, PD), ("SFDownCP", S.S_Fly_Down, 208, PD),
    ("SFTurnLeftCP", S.S_Fly_TurnLeft, 208, PD), ("SFTurnRightCP", S.S_Fly_TurnRight, 208, PD),
    ("SFTurnLeft360CP", S.S_Fly_TurnLeft360, 208, PD), ("SFTurnRight360CP", S.S_Fly_TurnRight360, 208, PD),
    ("SFBounceCP", S.S_Fly_Bounce, 208, PD), ("SFStraightFlightCP", S.S_Fly_StraightFlight, 208, PD),
    ("SFFlipForwardCP", S.S_Fly_FlipForward, 208, PD), ("SFFlipBackCP", S.S_Fly_FlipBack, 208, PD),
    ("SFFlipLeftCP", S.S_Fly_FlipLeft, 208, PD), ("SFFlipRightCP", S.S_Fly_FlipRight, 208, PD),
    ("SFLamplight", S.S_Fly_Lamplight, 208, PD),
    ("Plane_Linux_cmd", S.S_Fly_Linux_cmd, 229,
     dict(utc=5, token=1, data=2, plane_id=1, cmd=3, ack=1, type=0, reserve=0)),
    ("SFCurvilinearFlight", S.S_Fly_CurvilinearFlight, 208, PD), ("SFHoverFlight", S.S_Fly_HoverFlight, 208, PD),
    ("SFBarrier_aircraft", S.S_Fly_Barrier_aircraft, 208, PD),
    ("SFLine_walking", S.S_Fly_Line_walking, 219, dict(fun_id=0, dist=100, tv=0, way_color=255)),
    ("SFAiIdentifies", S.S_Fly_AiIdentifies, 236, dict(mode=3)),
    ("SFQr_code_tracking", S.S_Fly_Qr_tracking, 236, dict(mode=1, type=2, time_duration=10)),
    ("SFQr_code_aligns", S.S_Fly_Qr_align, 234, dict(mode=0, time_duration=10, search_radius=0, qr_id=3)),
    ("SF_ColorRecog", S.S_Fly_ColorRecog, 235, dict(Mode=1)),
    ("SF_unlock", S.S_Fly_unlock, 208, PD), ("SF_lock", S.S_Fly_lock, 208, PD),
    ("SFCircumvolant", S.S_Fly_RadiusAround, 208, PD), ("SF_Plane_time", S.S_Fly_Plane_time, 230, PD),
    ("SF_Enable_LED", S.S_Fly_Enable_LED, 208, PD), ("SF_Disable_LED", S.S_Fly_Disable_LED, 208, PD),
    ("SF_Cancel_RGB", S.S_Fly_Cancel_RGB, 208, PD),
    ("SF_Vertical_Circle", S.S_Fly_Vertical_Circle, 208, dict(PD, radius=50)),
    ("SF_Set_Avoidance", S.S_Fly_Set_Avoidance, 208, PD), ("SF_Get_Product_ID", S.S_Fly_Get_Product_ID, 208, PD),
    ("SF_Set_Velocity", S.S_Fly_Set_Velocity, 208, dict(PD, level=2)),
    ("SF_Set_Yawrate", S.S_Fly_Set_Yawrate, 208, dict(PD, level=2)),
    ("SF_Set_RGB_Brightness", S.S_Fly_Set_RGB_Brightness, 208, dict(PD, brightness=9)),
    ("SF_Enable_Battery_FS", S.S_Fly_Enable_Battery_FS, 208, PD),
    ("SF_Disable_Battery_FS", S.S_Fly_Disable_Battery_FS, 208, PD),
    ("SF_Set_Parameter", S.S_Fly_Set_Parameter, 208, PD), ("SF_Operate", S.S_Fly_Operate, 208, dict(PD, status=4)),
    ("SF_Set_Land_Speed", S.S_Fly_Set_Land_Speed, 208, PD),
    ("SF_Set_Video_Resolution", S.S_Fly_Set_Video_Resolution, 229, dict(PD, resolution=1)),
    ("SF_Set_WiFi_Mode", S.S_Fly_Set_WiFi_Mode, 229, dict(PD, wifi_mode=2)),
]
FRAME_LEN = {208: 37, 219: 25, 229: 28, 230: 81, 234: 51, 235: 13, 236: 29}


def test_factory_table_covers_every_member_once_in_scan_order():
    assert [c.__name__ for c in cp.command_processor_list] == [row[0] for row in FACTORY]
    assert [c.cmd for c in cp.command_processor_list] == [row[1] for row in FACTORY]
    assert sorted(c.cmd.value for c in cp.command_processor_list) == list(range(1, 49))
    for cls in cp.command_processor_list:
        assert cls.__bases__ == (cp.CommandProcessor,) and getattr(cp, cls.__name__) is cls
        assert sorted(k for k in vars(cls) if not k.startswith("__")) == ["cmd", "get_buf"]


@pytest.mark.parametrize("name,member,msg_id,data", FACTORY, ids=[r[0] for r in FACTORY])
def test_factory_gives_each_member_its_class_and_frame(fresh, capsys, name, member, msg_id, data):
    proc = cp.CommandProcessorFactory.get_command_processor(Command(member, dict(data)))
    assert type(proc).__name__ == name and proc.cmd is member
    frame = proc.get_buf()
    assert type(frame) is bytes and len(frame) == FRAME_LEN[msg_id] and frame[5] == msg_id
    decoded = mavlink.MAVLink(None).decode(bytearray(frame))   # checksum and layout agree
    assert decoded.id == msg_id and decoded.get_seq() == frame[2]
    assert build_cpp(member, dict(data))[5] == msg_id


def test_factory_misses_and_base_class(fresh):
    assert cp.CommandProcessorFactory.get_command_processor(Command(S.S_Fly_Takeoff, dict(PD))).__class__ is cp.SFTakeoffCP
    bare = Command(S.S_Fly_Takeoff, dict(PD))
    bare._command = 1      # a bare number is no member
    assert cp.CommandProcessorFactory.get_command_processor(bare) is None
    before = seq()
    base = cp.CommandProcessor(Command(S.S_Fly_Takeoff, dict(PD)))
    assert cp.CommandProcessor.cmd is None and base.get_buf() is None and seq() == before
    with pytest.raises(AttributeError):   # a command without parameters
        cp.CommandProcessorFactory.get_command_processor(Command(S.S_Fly_Takeoff))


def test_module_names():
    assert cp.mavlink is mavlink and cp.system is system and cp.config is rc
    assert cp.SysCommand is S and cp.FlipDirection is FlipDirection and cp.datetime is datetime
    assert (cp.FormationCmd, cp.Defaults, cp.ModeFlag) == (cmd_params.FormationCmd, cmd_params.Defaults,
                                                           cmd_params.ModeFlag)
    assert isinstance(cp._mavlink, mavlink.MAVLink)


# --- golden payloads ------------------------------------------------------------------------------

GOLDEN = [
    ("left", S.S_Fly_Left, dict(plane_id=1, token=5, distance=50, led=0, speed=100),
     "00000000 00000000 6400 0000 0000 3200 0000 0000 0100 0100 0500 1f 00 00"),
    ("right_negative", S.S_Fly_Right, dict(plane_id=1, token=5, distance=-50, led=0, speed=100),
     "00000000 00000000 6400 0000 0000 ceff 0000 0000 0100 0100 0500 1f 00 00"),
    ("right_positive", S.S_Fly_Right, dict(plane_id=1, token=5, distance=50, led=0, speed=100),
     "00000000 00000000 6400 0000 0000 3200 0000 0000 0100 0100 0500 1f 00 00"),
    ("down", S.S_Fly_Down, dict(plane_id=1, token=6, height=-80), fc(29, param1=100, z=-80, token=6)),
    ("up", S.S_Fly_Up, dict(plane_id=1, token=6, height=-80, distance=40), fc(29, param1=100, z=-80, token=6)),
    ("left_ignores_height", S.S_Fly_Left, dict(plane_id=1, token=6, height=30), fc(31, param1=100, token=6)),
    ("left_limits", S.S_Fly_Left, dict(plane_id=1, distance=32767, distance_x=-32768),
     fc(31, param1=100, x=-32768, y=32767)),
    ("turn_right", S.S_Fly_TurnRight, dict(plane_id=1, token=5, angle=-90, led=0),
     "00000000 00000000 0000 0000 0000 0000 0000 a6ff 0100 0100 0500 20 00 00"),
    ("turn_left_same", S.S_Fly_TurnLeft, dict(plane_id=1, token=5, angle=-90, led=0),
     "00000000 00000000 0000 0000 0000 0000 0000 a6ff 0100 0100 0500 20 00 00"),
    ("turn_left_90", S.S_Fly_TurnLeft, dict(plane_id=1, token=5, angle=90), fc(32, yaw=90, token=5)),
    ("spin_3", S.S_Fly_TurnLeft360, dict(plane_id=1, num=3), fc(36, param1=3, param3=2)),
    ("spin_minus_2", S.S_Fly_TurnRight360, dict(plane_id=1, num=-2), fc(36, param1=-2)),
    ("straight", S.S_Fly_StraightFlight, dict(plane_id=1, token=7),
     "00 00 00 00 00 00 00 00 64 00 00 00 00 00 00 00 00 00 00 00 01 00 01 00 07 00 23 00 00"),
    ("straight_moves", S.S_Fly_StraightFlight, dict(plane_id=1, token=9, speed=60, x=150, y=-50, z=30),
     "00 00 00 00 00 00 00 00 3C 00 00 00 96 00 CE FF 1E 00 00 00 01 00 01 00 09 00 23 00 00"),
    ("bounce", S.S_Fly_Bounce, dict(plane_id=1, token=12, frequency=3, height=80),
     "02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 50 00 00 00 01 00 01 00 0C 00 21 00 00"),
    ("curve", S.S_Fly_CurvilinearFlight, dict(plane_id=1, token=7),
     "02 00 00 00 00 00 00 00 64 00 00 00 00 00 00 00 00 00 00 00 01 00 01 00 07 00 26 00 00"),
    ("curve_clockwise", S.S_Fly_CurvilinearFlight, dict(plane_id=1, token=8, direction=False, x=100, y=50),
     "02 00 00 00 00 00 00 00 9C FF 00 00 64 00 32 00 00 00 00 00 01 00 01 00 08 00 26 00 00"),
    ("curve_trace", S.S_Fly_CurvilinearFlight, dict(plane_id=1, param2=1), fc(38, param1=100, param2=1, param3=2)),
    ("hover", S.S_Fly_HoverFlight, dict(plane_id=1, token=4, time=5),
     "00 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 00 00 00 00 01 00 01 00 04 00 2E 00 00"),
    ("flip_left_by_forward", S.S_Fly_FlipForward, dict(plane_id=1, token=7, direction=2, led=0),
     "02000000 00000000 0200 0000 0000 0000 0000 0000 0100 0100 0700 25 00 00"),
    ("flip_back_default", S.S_Fly_FlipBack, dict(plane_id=1, token=7),
     "00000000 00000000 0100 0000 0000 0000 0000 0000 0100 0100 0700 25 00 00"),
    ("flip_back_forward", S.S_Fly_FlipBack, dict(plane_id=1, direction=0), fc(37)),
    ("flip_forward_back", S.S_Fly_FlipForward, dict(plane_id=1, direction=1), fc(37, param1=1, param3=2)),
    ("flip_nine", S.S_Fly_FlipLeft, dict(plane_id=1, direction=9, mode_flag=5), fc(37, param1=9, param3=5)),
    ("circle", S.S_Fly_RadiusAround, dict(plane_id=1, token=7),
     "02 00 00 00 00 00 00 00 32 00 00 00 00 00 00 00 00 00 00 00 01 00 01 00 07 00 22 00 00"),
    ("circle_led_word", S.S_Fly_RadiusAround, dict(plane_id=1, led=dict(r=1, g=2, b=3, mode=4), led_color=9),
     fc(34, param1=50, param3=2, param4=0x04030201)),
    ("unlock", S.S_Fly_unlock, dict(plane_id=1, token=0),
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 01 00 00 00 04 01 00"),
    ("lock_option_0", S.S_Fly_lock, dict(plane_id=1, option=0, led=5, led_color=6), fc(5, param4=6)),
    ("avoidance_off", S.S_Fly_Barrier_aircraft, dict(plane_id=1, token=3, mode=0),
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 01 00 03 00 29 00 00"),
    ("takeoff", S.S_Fly_Takeoff, dict(plane_id=1, token=7, height=100, led=0, flags=0),
     "00000000 00000000 6400 0000" + "00" * 8 + "0100 0100 0700 17 00 00"),
    ("landing", S.S_Fly_Touchdown, dict(plane_id=1, led=0), fc(2)),
    ("forward", S.S_Fly_Forward, dict(plane_id=1, distance=50, led=0, speed=100), fc(30, param1=100, x=50)),
    ("back", S.S_Fly_Back, dict(plane_id=1, distance=-50, led=0, speed=100), fc(30, param1=100, x=-50)),
    ("lamplight", S.S_Fly_Lamplight, dict(plane_id=1, r=1, g=2, b=3, mode=4),
     fc(26, param1=100, param3=1, param4=0x04020103)),
    ("led_word", S.S_Fly_Takeoff, dict(plane_id=1, led=dict(r=1, g=2, b=3, mode=4)),
     fc(23, param1=80, param4=0x04030201)),
    ("set_parameter", S.S_Fly_Set_Parameter,
     dict(velocity=100, yaw_rate=50, brightness=0, avoidance=True, battery_failsafe=True, fast_land=False,
          plane_id=1, token=9),
     "00 00 00 00 00 00 00 00 64 32 01 01 00 00 00 00 00 00 00 00 01 00 01 00 09 00 37 00 00"),
    ("land_speed_fast", S.S_Fly_Set_Land_Speed, dict(fast=True, plane_id=1, token=7),
     "00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 01 00 01 00 07 00 3c 00 00"),
    ("avoidance_direction", S.S_Fly_Set_Avoidance, dict(plane_id=1, direction=3, barrier_mask=15), fc(42, param1=783)),
    ("vertical_circle", S.S_Fly_Vertical_Circle, dict(plane_id=1, radius=50, mode_flag=0, option=3),
     fc(39, param1=50, param3=2)),
    ("velocity", S.S_Fly_Set_Velocity, dict(plane_id=1, level=3, horizontal_vel=-20), fc(48, param1=3, param2=-20)),
    ("operate", S.S_Fly_Operate, dict(plane_id=1, status=4), fc(59, param1=4)),
    ("line_walking", S.S_Fly_Line_walking, dict(fun_id=0, dist=100, tv=0, way_color=255, plane_id=4),
     "00 00 00 00 64 00 00 00 00 00 00 00 FF 00 00 00 00"),
    ("ai", S.S_Fly_AiIdentifies, dict(mode=3), "00" * 18 + "03 00 00"),
    ("qr_tracking", S.S_Fly_Qr_tracking, dict(mode=1, type=2, time_duration=10), "00" * 16 + "0A 00 01 02 00"),
    ("qr_align", S.S_Fly_Qr_align, dict(time_duration=10, search_radius=0, qr_id=3, mode=0, qr_size=5),
     "00 00 00 00 00 00 24 40 00 00 00 00 00 00 A0 41 00 00 00 00 03 00 00 00" + "00" * 19),
    ("qr_align_2", S.S_Fly_Qr_align, dict(time_duration=5, search_radius=30, qr_id=7, mode=1),
     "00 00 00 00 00 00 14 40 00 00 F0 41 00 00 A0 41 00 00 00 00 07 00 00 00" + "00" * 16 + "01 00 00"),
    ("qr_align_fraction", S.S_Fly_Qr_align, dict(time_duration=10.5, search_radius=0, qr_id=3, mode=0),
     struct.pack("<dffiiffffBbb", 10.5, 0, 20, 0, 3, 0, 0, 0, 0, 0, 0, 0)),
    ("color", S.S_Fly_ColorRecog, dict(Mode=1, token=3), "01 00 00 00 00"),
]


@pytest.mark.parametrize("member,data,expected", [g[1:] for g in GOLDEN], ids=[g[0] for g in GOLDEN])
def test_golden_payloads(build, member, data, expected):
    data = dict(data, token=data.get("token", 7)) if "plane_id" in data else data
    expected = expected if isinstance(expected, bytes) else H(expected)
    assert payload(build(member, data)) == expected


def test_settings_without_own_keys_differ_only_in_the_code(build):
    frames = [build(m, dict(PD)) for m in (S.S_Fly_Enable_LED, S.S_Fly_Disable_LED, S.S_Fly_Cancel_RGB,
                                           S.S_Fly_Get_Product_ID, S.S_Fly_Enable_Battery_FS,
                                           S.S_Fly_Disable_Battery_FS)]
    assert [payload(f) for f in frames] == [fc(c) for c in (12, 13, 27, 44, 53, 54)]
    extra = dict(PD, option=3, index=4, mode_flag=2, x=5)   # keys the settings do not read
    assert payload(build(S.S_Fly_Enable_LED, extra)) == fc(12)


# Only plane_id 1 and token 7 given: the frame of every class's defaults, or the error for the
# first key it cannot do without.
DEFAULTS = {
    "SFTakeoffCP": fc(23, param1=80), "SFTouchdownCP": fc(2), "SFForwardCP": fc(30, param1=100),
    "SFBackCP": fc(30, param1=100), "SFLeftCP": fc(31, param1=100), "SFRightCP": fc(31, param1=100),
    "SFUpCP": fc(29, param1=100), "SFDownCP": fc(29, param1=100), "SFTurnLeftCP": fc(32), "SFTurnRightCP": fc(32),
    "SFTurnLeft360CP": fc(36, param1=1, param3=2), "SFTurnRight360CP": fc(36, param1=1),
    "SFBounceCP": fc(33, param1=1, param3=2, z=50), "SFStraightFlightCP": fc(35, param1=100),
    "SFFlipForwardCP": fc(37, param3=2), "SFFlipBackCP": fc(37, param1=1), "SFFlipLeftCP": fc(37, param1=2),
    "SFFlipRightCP": fc(37, param1=3), "SFLamplight": fc(26, param1=100, param3=1), "Plane_Linux_cmd": "utc",
    "SFCurvilinearFlight": fc(38, param1=100, param3=2), "SFHoverFlight": fc(46), "SFBarrier_aircraft": fc(40),
    "SFLine_walking": "fun_id", "SFAiIdentifies": "mode", "SFQr_code_tracking": "mode",
    "SFQr_code_aligns": "time_duration", "SF_ColorRecog": "Mode", "SF_unlock": fc(4, ack=1),
    "SF_lock": fc(5, ack=1), "SFCircumvolant": fc(34, param1=50, param3=2),
    "SF_Plane_time": struct.pack("<IHBBB64s", 7, 1, 25, 0, 0, b"2026.03.07 09:05:02"),
    "SF_Enable_LED": fc(12), "SF_Disable_LED": fc(13), "SF_Cancel_RGB": fc(27), "SF_Vertical_Circle": "radius",
    "SF_Set_Avoidance": fc(42, param1=63), "SF_Get_Product_ID": fc(44), "SF_Set_Velocity": "level",
    "SF_Set_Yawrate": "level", "SF_Set_RGB_Brightness": "brightness", "SF_Enable_Battery_FS": fc(53),
    "SF_Disable_Battery_FS": fc(54), "SF_Set_Parameter": fc(55), "SF_Operate": "status",
    "SF_Set_Land_Speed": fc(60), "SF_Set_Video_Resolution": "resolution", "SF_Set_WiFi_Mode": "wifi_mode",
}


@pytest.mark.parametrize("name,member", [(r[0], r[1]) for r in FACTORY], ids=[r[0] for r in FACTORY])
def test_defaults_row_per_class(build, capfd, name, member):
    testing.set_command_clock(datetime(2026, 3, 7, 9, 5, 2).timestamp())
    expected = DEFAULTS[name]
    before = seq()
    if isinstance(expected, str):
        with pytest.raises(KeyError) as e:
            build(member, dict(PD))
        assert e.value.args == (expected,) and seq() == before
    else:
        assert payload(build(member, dict(PD))) == expected and seq() == (before + 1) % 256


# --- the host's semantics -----------------------------------------------------------------------

SEMANTICS = [
    # integer conversion truncates toward zero and parses text
    ("x_fraction", S.S_Fly_Takeoff, dict(x=12.7, y=-12.7, z="15"), fc(23, param1=80, x=12, y=-12, z=15)),
    ("x_text_spaces", S.S_Fly_RadiusAround, dict(x=" 15 ", z=True), fc(34, param1=50, param3=2, x=15, z=1)),
    ("straight_yaw_int", S.S_Fly_StraightFlight, dict(yaw=45.9, z=30.9), fc(35, param1=100, yaw=45, z=30)),
    ("curve_z_int", S.S_Fly_CurvilinearFlight, dict(z=30.9), fc(38, param1=100, param3=2, z=30)),
    ("hover_z_int", S.S_Fly_HoverFlight, dict(z=-30.9, mode_flag=2), fc(46, z=-30, param3=2)),
    ("avoidance_xy", S.S_Fly_Set_Avoidance, dict(x=12.9, y=-12.9), fc(42, param1=63, x=12, y=-12)),
    ("bounce_height_only", S.S_Fly_Bounce, dict(z=99, height=20, mode_flag=0), fc(33, param1=1, z=20)),
    # truth tests
    ("barrier_absent", S.S_Fly_Barrier_aircraft, {}, fc(40)),
    ("barrier_false", S.S_Fly_Barrier_aircraft, dict(mode=False), fc(41)),
    ("barrier_none", S.S_Fly_Barrier_aircraft, dict(mode=None), fc(41)),
    ("barrier_empty_list", S.S_Fly_Barrier_aircraft, dict(mode=[]), fc(41)),
    ("barrier_zero_float", S.S_Fly_Barrier_aircraft, dict(mode=0.0), fc(41)),
    ("barrier_text_false", S.S_Fly_Barrier_aircraft, dict(mode="False"), fc(40)),
    ("barrier_negative", S.S_Fly_Barrier_aircraft, dict(mode=-1, led=7, led_color=8), fc(40, param4=8)),
    ("curve_direction_zero", S.S_Fly_CurvilinearFlight, dict(direction=0), fc(38, param1=-100, param3=2)),
    ("curve_direction_none", S.S_Fly_CurvilinearFlight, dict(direction=None), fc(38, param1=-100, param3=2)),
    ("curve_direction_text", S.S_Fly_CurvilinearFlight, dict(direction="False"), fc(38, param1=100, param3=2)),
    ("curve_velocity_wins", S.S_Fly_CurvilinearFlight, dict(direction=False, velocity=70), fc(38, param1=70, param3=2)),
    ("curve_velocity_sign", S.S_Fly_CurvilinearFlight, dict(direction=True, velocity=-70),
     fc(38, param1=-70, param3=2)),
    ("land_speed_five", S.S_Fly_Set_Land_Speed, dict(fast=5), fc(60, param1=1)),
    ("land_speed_empty", S.S_Fly_Set_Land_Speed, dict(fast=""), fc(60)),
    ("parameter_text_flag", S.S_Fly_Set_Parameter, dict(avoidance="no", battery_failsafe=0), fc(55, param2=1)),
    ("parameter_none_flag", S.S_Fly_Set_Parameter, dict(avoidance=None, battery_failsafe=[1]), fc(55, param2=256)),
    # bit operations
    ("parameter_low_bytes", S.S_Fly_Set_Parameter, dict(velocity=-1, yaw_rate=300), fc(55, param1=0x2CFF)),
    ("parameter_bools", S.S_Fly_Set_Parameter, dict(velocity=True, yaw_rate=False), fc(55, param1=1)),
    ("parameter_largest", S.S_Fly_Set_Parameter, dict(velocity=255, yaw_rate=127), fc(55, param1=32767)),
    ("avoidance_5_63", S.S_Fly_Set_Avoidance, dict(direction=5, barrier_mask=63), fc(42, param1=1343)),
    ("avoidance_overlap", S.S_Fly_Set_Avoidance, dict(direction=1, barrier_mask=300), fc(42, param1=300)),
    ("avoidance_largest", S.S_Fly_Set_Avoidance, dict(direction=127, barrier_mask=255), fc(42, param1=32767)),
    ("avoidance_true", S.S_Fly_Set_Avoidance, dict(direction=True, barrier_mask=BarrierMask.HORIZONTAL),
     fc(42, param1=256 + 15)),
    ("lamplight_bytes_overflow", S.S_Fly_Lamplight, dict(r=256, b=300), fc(26, param1=100, param3=1,
                                                                              param4=(256 << 8) | 300)),
    ("led_plain_integer", S.S_Fly_Forward, dict(led=500), fc(30, param1=100, param4=500)),
    ("led_true", S.S_Fly_Forward, dict(led=True), fc(30, param1=100, param4=1)),
    ("led_zero_float", S.S_Fly_Forward, dict(led=0.0), fc(30, param1=100)),
    ("led_red_overflow", S.S_Fly_Forward, dict(led=dict(r=256, g=0, b=0, mode=0)), fc(30, param1=100, param4=256)),
    ("flip_enum_member", S.S_Fly_FlipBack, dict(direction=FlipDirection.RIGHT), fc(37, param1=3)),
    ("bool_field", S.S_Fly_Forward, dict(distance=True, speed=False), fc(30, x=1)),
    # the whole seconds of the light command's time
    ("lamplight_fraction", S.S_Fly_Lamplight, dict(time=2.7), fc(26, param1=2, param3=1)),
    ("lamplight_whole", S.S_Fly_Lamplight, dict(time=3, mode_flag=0), fc(26, param1=3)),
]


@pytest.mark.parametrize("member,data,expected", [s[1:] for s in SEMANTICS], ids=[s[0] for s in SEMANTICS])
def test_host_semantics(build, member, data, expected):
    assert payload(build(member, dict(PD, **data))) == expected


class Truthless:
    def __bool__(self):
        raise ArithmeticError("no truth")


class Colour(collections.abc.Mapping):
    """A mapping that is not a dict."""
    def __init__(self, **kw):
        self._d = kw

    def __getitem__(self, k):
        return self._d[k]

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


def test_objects_without_a_plain_value_follow_the_host(fresh):
    assert payload(build_py(S.S_Fly_Takeoff, dict(PD, x=Decimal("12.9")))) == fc(23, param1=80, x=12)
    assert payload(build_py(S.S_Fly_Takeoff, dict(PD, led=Colour(r=1, g=2, b=3, mode=4)))) == \
        fc(23, param1=80, param4=0x04030201)
    assert cp.set_rgb(Colour(r=1, g=2, b=3, mode=0)) == 0x030201
    with pytest.raises(ArithmeticError, match="no truth"):
        build_py(S.S_Fly_Barrier_aircraft, dict(PD, mode=Truthless()))
    with pytest.raises(ArithmeticError, match="no truth"):
        build_py(S.S_Fly_Set_Parameter, dict(PD, fast_land=Truthless()))
    with pytest.raises(struct.error):   # an object that reaches an integer field as it is
        build_py(S.S_Fly_Forward, dict(PD, distance=Decimal(5)))
    # Parameters held in another kind of mapping are read through its own get and indexing.
    assert payload(build_py(S.S_Fly_Operate, Colour(plane_id=1, token=7, status=2))) == fc(59, param1=2)


@pytest.mark.parametrize("data,word", [
    (0, 0), (False, 0), (0.0, 0), (500, 500), (True, True), (FlipDirection.LEFT, 2),
    (dict(r=1, g=2, b=3, mode=4), 0x04030201), (dict(r=256, g=0, b=0, mode=0), 256),
])
def test_set_rgb(data, word):
    got = cp.set_rgb(data)
    assert got == word and type(got) is type(word)


@pytest.mark.parametrize("data,error,key", [
    ({}, KeyError, "r"), (dict(r=1, g=2, mode=4), KeyError, "b"), (None, TypeError, None),
    (1.5, TypeError, None), ("text", TypeError, None), (dict(r=1, g=2.5, b=0, mode=0), TypeError, None),
])
def test_set_rgb_errors(data, error, key):
    with pytest.raises(error) as e:
        cp.set_rgb(data)
    if key:
        assert e.value.args == (key,)


# --- failures ----------------------------------------------------------------------------------

DROP = object()   # the key is left out

FAILURES = [
    ("move_fraction", S.S_Fly_Left, dict(distance=12.5), struct.error, None),
    ("move_too_far", S.S_Fly_Right, dict(distance=32768), struct.error, None),
    ("forward_fraction", S.S_Fly_Forward, dict(distance=12.7), struct.error, None),
    ("turn_float_angle", S.S_Fly_TurnRight, dict(angle=-90.0), struct.error, None),
    ("turn_too_far", S.S_Fly_TurnLeft, dict(angle=40000), struct.error, None),
    ("flip_none", S.S_Fly_FlipForward, dict(direction=None), struct.error, None),
    ("flip_float", S.S_Fly_FlipForward, dict(direction=2.0), struct.error, None),
    ("bounce_yaw", S.S_Fly_Bounce, dict(yaw=1.5), struct.error, None),
    ("circle_yaw", S.S_Fly_RadiusAround, dict(yaw=1.5), struct.error, None),
    ("bounce_height", S.S_Fly_Bounce, dict(height=50.5), struct.error, None),
    ("curve_velocity_float", S.S_Fly_CurvilinearFlight, dict(velocity=100.0), struct.error, None),
    ("token_range", S.S_Fly_RadiusAround, dict(token=70000), struct.error, None),
    ("option_range", S.S_Fly_StraightFlight, dict(option=256), struct.error, None),
    ("plane_id_none", S.S_Fly_HoverFlight, dict(plane_id=None), struct.error, None),
    ("led_word_range", S.S_Fly_Takeoff, dict(led=2 ** 31), struct.error, None),
    ("avoidance_word_range", S.S_Fly_Set_Avoidance, dict(direction=128, barrier_mask=0), struct.error, None),
    ("vertical_circle_fraction", S.S_Fly_Vertical_Circle, dict(radius=50.5), struct.error, None),
    ("brightness_range", S.S_Fly_Set_RGB_Brightness, dict(brightness=40000), struct.error, None),
    ("level_range", S.S_Fly_Set_Velocity, dict(level=32768), struct.error, None),
    ("x_text", S.S_Fly_Takeoff, dict(x="abc"), ValueError, None),
    ("x_none", S.S_Fly_Touchdown, dict(x=None), TypeError, None),
    ("z_text", S.S_Fly_StraightFlight, dict(z="1.5"), ValueError, None),
    ("avoidance_direction_float", S.S_Fly_Set_Avoidance, dict(direction=1.5), TypeError, None),
    ("avoidance_mask_text", S.S_Fly_Set_Avoidance, dict(barrier_mask="63"), TypeError, None),
    ("avoidance_x_text", S.S_Fly_Set_Avoidance, dict(x="east"), ValueError, None),
    ("parameter_fraction", S.S_Fly_Set_Parameter, dict(velocity=1.5), TypeError, None),
    ("parameter_none", S.S_Fly_Set_Parameter, dict(yaw_rate=None), TypeError, None),
    ("lamplight_fraction_red", S.S_Fly_Lamplight, dict(r=1.5), TypeError, None),
    ("led_none", S.S_Fly_Forward, dict(led=None), TypeError, None),
    ("led_empty", S.S_Fly_Forward, dict(led={}), KeyError, "r"),
    ("no_token", S.S_Fly_Up, dict(token=DROP), KeyError, "token"),
    ("no_ids", S.S_Fly_RadiusAround, dict(token=DROP, plane_id=DROP), KeyError, "plane_id"),
    ("bad_x_before_ids", S.S_Fly_lock, dict(x="x", token=DROP, plane_id=DROP), ValueError, None),
    ("no_token_setting", S.S_Fly_Set_Avoidance, dict(token=DROP), KeyError, "token"),
    ("linux_no_reserve", S.S_Fly_Linux_cmd, dict(utc=1, data=2, cmd=3, ack=1, type=0), KeyError, "reserve"),
    ("linux_data_range", S.S_Fly_Linux_cmd, dict(utc=1, data=70000, cmd=3, ack=1, type=0, reserve=0),
     struct.error, None),
    ("linux_negative_utc", S.S_Fly_Linux_cmd, dict(utc=-1, data=1, cmd=3, ack=1, type=0, reserve=0),
     struct.error, None),
    ("wifi_no_mode", S.S_Fly_Set_WiFi_Mode, dict(channel_id=3), KeyError, "wifi_mode"),
    ("color_lower_mode", S.S_Fly_ColorRecog, dict(mode=1), KeyError, "Mode"),
    ("qr_tracking_fraction", S.S_Fly_Qr_tracking, dict(mode=1, type=2, time_duration=10.5), struct.error, None),
    ("line_negative", S.S_Fly_Line_walking, dict(fun_id=0, dist=-1, tv=0, way_color=0), struct.error, None),
    ("ai_mode_range", S.S_Fly_AiIdentifies, dict(mode=256), struct.error, None),
    ("qr_align_fraction_id", S.S_Fly_Qr_align, dict(time_duration=1, search_radius=0, qr_id=1.5, mode=0),
     struct.error, None),
]


@pytest.mark.parametrize("member,data,error,key", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_failures_leave_the_sequence_number(build, member, data, error, key):
    data = {k: v for k, v in dict(PD, **data).items() if v is not DROP}
    build(S.S_Fly_Enable_LED, dict(PD))
    before = seq()
    with pytest.raises(error) as e:
        build(member, data)
    if key:
        assert e.value.args == (key,)
    assert seq() == before
    assert payload(build(S.S_Fly_Enable_LED, dict(PD)))[-3] == 12 and seq() == before + 1


@pytest.mark.parametrize("data,name", [(dict(brightness=5), "brightness"), (dict(brightness=-1), "brightness"),
                                       (dict(fast_land=True), "fast_land"), (dict(fast_land="yes"), "fast_land")])
def test_parameter_values_without_room_are_refused_by_name(build, data, name):
    before = seq()
    with pytest.raises(ValueError, match=name):
        build(S.S_Fly_Set_Parameter, dict(PD, **data))
    assert seq() == before


def test_parameter_bytes_use_the_whole_field(build):
    # Velocity and yaw rate up to 255 both travel: the field carries its low 16 bits.
    assert payload(build(S.S_Fly_Set_Parameter, dict(PD, velocity=255, yaw_rate=255, brightness=256)))[8:10] == b"\xff\xff"
    assert payload(build(S.S_Fly_Set_Parameter, dict(PD, velocity=10, yaw_rate=200)))[8:10] == bytes([10, 200])
    with pytest.raises(ValueError, match="token"):     # no raw packing error from this processor
        build(S.S_Fly_Set_Parameter, dict(PD, token=70000))


# --- sequence numbers, source component, plane_id --------------------------------------------------

def test_sequence_is_shared_wraps_and_restarts(fresh):
    members = [S.S_Fly_Takeoff, S.S_Fly_ColorRecog, S.S_Fly_Set_WiFi_Mode, S.S_Fly_Forward]
    data = [dict(PD), dict(Mode=1), dict(PD, wifi_mode=0), dict(PD)]
    seqs = []
    for i in range(257):
        road = build_py if i % 2 else build_cpp
        seqs.append(road(members[i % 4], dict(data[i % 4]))[2])
    assert seqs == [n % 256 for n in range(1, 258)]
    assert cp._mavlink.total_packets_sent == 257
    cp.refresh_runtime_config()
    assert cp._mavlink.seq == 0 and build_py(S.S_Fly_Enable_LED, dict(PD))[2] == 1


def test_source_component_and_plane_id_scenario(fresh):
    rc.bind_client, rc.drone_id = 100, 7
    data = dict(plane_id=1, token=3)
    proc = cp.CommandProcessorFactory.get_command_processor(Command(S.S_Fly_Forward, data))
    assert cp._mavlink.srcComponent == 100 and data["plane_id"] == 7
    frame = proc.get_buf()
    assert (frame[2], frame[3], frame[4]) == (1, 1, 100) and payload(frame) == fc(30, param1=100, plane=7, token=3)
    rc.bind_client = 50
    frame = build_py(S.S_Fly_Forward, dict(plane_id=1, token=3))
    assert frame[4] == 100 and frame[2] == 2
    cp.refresh_runtime_config()
    assert cp._mavlink.srcComponent == 2
    frame = build_cpp(S.S_Fly_Forward, dict(plane_id=1, token=3))
    assert (frame[2], frame[4]) == (1, 50) and payload(frame) == fc(30, param1=100, plane=7, token=3)


def test_source_component_rules(fresh):
    system.mavlink_component_id = 3
    cp.refresh_runtime_config()
    rc.bind_client = 100
    assert build_py(S.S_Fly_Enable_LED, dict(PD))[4] == 3 and build_cpp(S.S_Fly_Enable_LED, dict(PD))[4] == 3
    system.mavlink_component_id = 2
    cp.refresh_runtime_config()
    rc.bind_client = 2          # still 2 after the copy: the next construction copies again
    assert build_py(S.S_Fly_Enable_LED, dict(PD))[4] == 2
    rc.bind_client = 60
    assert build_cpp(S.S_Fly_Enable_LED, dict(PD))[4] == 60
    rc.bind_client = 61
    assert build_py(S.S_Fly_Enable_LED, dict(PD))[4] == 60


def test_plane_id_rules(fresh):
    data = dict(plane_id=1, token=3)
    build_py(S.S_Fly_Touchdown, data)
    assert data["plane_id"] == 1                     # drone id unknown: the given id stays
    rc.drone_id = 9
    vision = dict(mode=3)
    build_py(S.S_Fly_AiIdentifies, vision)
    assert vision == dict(mode=3)                    # no plane_id: none is added
    none_id = dict(plane_id=None, token=3)
    cp.CommandProcessorFactory.get_command_processor(Command(S.S_Fly_Touchdown, none_id))
    assert none_id["plane_id"] is None
    with pytest.raises(struct.error):
        build_cpp(S.S_Fly_Touchdown, dict(plane_id=None, token=3))
    given = dict(plane_id=1, token=3)
    assert payload(build_cpp(S.S_Fly_Touchdown, given)) == fc(2, plane=9, token=3)
    assert given["plane_id"] == 1                    # the C++ road leaves the caller's data alone


def test_replacing_the_shared_encoder(fresh):
    mine = mavlink.MAVLink(None, src_system=5, src_component=6)
    cp._mavlink = mine
    assert cp._mavlink is mine
    frame = build_cpp(S.S_Fly_Enable_LED, dict(PD))
    assert (frame[2], frame[3], frame[4]) == (1, 5, 6) and mine.seq == 1
    with pytest.raises(TypeError):
        cp._mavlink = "not a codec"
    assert cp._mavlink is mine


# --- runtime configuration ---------------------------------------------------------------------

@pytest.fixture
def restore_config(fresh):
    saved = {n: getattr(system, n) for n in ("command_ip", "command_port", "serial_baudrate",
                                             "mavlink_component_file_id")}
    yield
    rc.apply_runtime_config(get_config())
    for name, value in saved.items():
        setattr(system, name, value)


def test_apply_runtime_config_rebuilds_the_encoder(restore_config):
    build_py(S.S_Fly_Enable_LED, dict(PD))
    old = cp._mavlink
    cfg = resolve_config(DroneConfig(protocol=ProtocolConfig(mavlink_system_id=7, mavlink_component_id=9)))
    assert rc.apply_runtime_config(cfg) is None
    assert cp._mavlink is not old and (cp._mavlink.seq, cp._mavlink.srcSystem, cp._mavlink.srcComponent) == (0, 7, 9)
    rc.bind_client = 44                              # component 9 is not 2: never taken over
    frame = build_cpp(S.S_Fly_Enable_LED, dict(PD))
    assert (frame[2], frame[3], frame[4]) == (1, 7, 9)
    rc.apply_runtime_config(cfg)
    assert build_py(S.S_Fly_Enable_LED, dict(PD))[2] == 1


def test_apply_runtime_config_swallows_a_failing_refresh(restore_config):
    build_py(S.S_Fly_Enable_LED, dict(PD))
    old = cp._mavlink
    protocol = types.SimpleNamespace(serial_baudrate=1, mavlink_system_id="seven", mavlink_component_id=2,
                                     mavlink_component_file_id=1, command_protocol="tcp")
    network = types.SimpleNamespace(drone_ip="127.0.0.1", rtp_base_port=9000)
    assert rc.apply_runtime_config(types.SimpleNamespace(protocol=protocol, network=network)) is None
    assert system.mavlink_system_id == "seven"
    assert cp._mavlink is old and build_py(S.S_Fly_Enable_LED, dict(PD))[2] == 2   # the previous encoder stays
    with pytest.raises(ValueError):
        cp.refresh_runtime_config()


# --- the host's time ---------------------------------------------------------------------------

def test_plane_time_carries_local_time_and_prints(fresh, capsys):
    testing.set_command_clock(datetime(2026, 3, 7, 9, 5, 2, 900000).timestamp())
    frame = build_py(S.S_Fly_Plane_time, dict(token=7, plane_id=1))
    assert len(frame) == 81 and frame[5] == 230
    assert payload(frame) == H("07 00 00 00 01 00 19 00 00") + b"2026.03.07 09:05:02" + bytes(45)
    assert capsys.readouterr().out.splitlines() == [
        "[DEBUG] SF_Plane_time data: {'token': 7, 'plane_id': 1}",
        "[DEBUG] token type: int, value: 7",
        "[DEBUG] plane_id type: int, value: 1",
    ]
    before = seq()
    with pytest.raises(KeyError) as e:
        build_py(S.S_Fly_Plane_time, dict(plane_id="one"))
    assert e.value.args == ("token",) and seq() == before
    assert capsys.readouterr().out.splitlines()[1:] == ["[DEBUG] token type: NoneType, value: None",
                                                        "[DEBUG] plane_id type: str, value: one"]


def test_plane_time_on_the_cpp_road(fresh, capfd):
    testing.set_command_clock(datetime(2026, 12, 31, 23, 59, 59).timestamp())
    rc.drone_id = 3
    frame = build_cpp(S.S_Fly_Plane_time, dict(token=2, plane_id=1))
    assert payload(frame) == H("02 00 00 00 03 00 19 00 00") + b"2026.12.31 23:59:59" + bytes(45)
    out = capfd.readouterr().err
    assert "[DEBUG] SF_Plane_time data: {'token': 2, 'plane_id': 3}" in out
    assert "[DEBUG] plane_id type: int, value: 3" in out


@pytest.mark.parametrize("member,data,tail", [
    (S.S_Fly_Set_WiFi_Mode, dict(plane_id=1, token=9, wifi_mode=2), "09 00 00 00 00 00 01 00 04 01 02 00"),
    (S.S_Fly_Set_WiFi_Mode, dict(plane_id=2, token=9, wifi_mode=7, channel_id=11),
     "09 00 00 00 0b 00 02 00 04 01 07 00"),
    (S.S_Fly_Set_Video_Resolution, dict(plane_id=1, token=3, resolution=1), "03 00 00 00 01 00 01 00 16 01 00 00"),
])
def test_settings_carry_the_unix_time(build, member, data, tail):
    testing.set_command_clock(1772874302.9)
    assert payload(build(member, data)) == struct.pack("<Q", 1772874302) + H(tail)


def test_linux_command_copies_every_field(build):
    data = dict(utc=1772874302, token=70000, data=65535, plane_id=3, cmd=9, ack=1, type=2, reserve=4)
    assert payload(build(S.S_Fly_Linux_cmd, data)) == struct.pack("<QIHHBBBB", 1772874302, 70000, 65535, 3, 9, 1, 2, 4)


def test_settings_without_clock_use_the_system_time(fresh):
    import time
    low = int(time.time())
    utc = struct.unpack("<Q", payload(build_py(S.S_Fly_Set_Video_Resolution, dict(PD, resolution=0)))[:8])[0]
    assert low <= utc <= int(time.time())
