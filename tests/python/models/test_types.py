import enum

import pytest

import tarvik.core.types as types

# name -> (base, [(member, value), ...]) in declaration order
EXPECTED = {
    "Direction": (enum.IntEnum, [("FORWARD", 0), ("BACK", 1), ("LEFT", 2), ("RIGHT", 3), ("UP", 4), ("DOWN", 5)]),
    "Rotation": (enum.IntEnum, [("LEFT", 0), ("RIGHT", 1)]),
    "FlipDirection": (enum.IntEnum, [("FORWARD", 0), ("BACK", 1), ("LEFT", 2), ("RIGHT", 3)]),
    "LEDMode": (enum.IntEnum, [("CONSTANT", 1), ("OFF", 2), ("RGB_CYCLE", 4), ("SEVEN_COLOR", 16), ("BLINK", 32), ("BREATHING", 64)]),
    "DroneStatus": (enum.IntEnum, [("DISCONNECTED", 0), ("CONNECTED", 1), ("READY", 2), ("FLYING", 3), ("LOW_BATTERY", 4), ("ERROR", 5)]),
    "CommandResult": (enum.IntEnum, [("SUCCESS", 255), ("BUSY", 240), ("FAILED_241", 241), ("FAILED_242", 242), ("TIMEOUT", -1), ("UNKNOWN", -2)]),
    "VisionMode": (enum.IntEnum, [("OPTICAL_FLOW", 0), ("FRONT_CAMERA", 1)]),
    "AIRecognitionTarget": (enum.IntEnum, [(f"DIGIT_{i}", i) for i in range(10)]
                            + [("ARROW_LEFT", 10), ("ARROW_RIGHT", 11), ("ARROW_UP", 12), ("ARROW_DOWN", 13), ("END_TASK", 20)]),
    "CameraMode": (enum.IntEnum, [("RESET", 0), ("UP", 1), ("DOWN", 2), ("LEFT", 3), ("RIGHT", 4), ("SET_ANGLE", 5), ("GET_ANGLE", 6)]),
    "ClampMode": (enum.IntEnum, [("CLOSE", 0), ("OPEN", 1), ("SET_ANGLE", 2)]),
    "ElectromagnetMode": (enum.IntEnum, [("OFF", 3), ("ON", 4)]),
    "VideoMode": (enum.IntEnum, [("START", 0), ("STOP", 1)]),
    "LineWalkingMode": (enum.IntEnum, [("START", 1), ("STOP", 0)]),
    "BarrierMode": (enum.IntEnum, [("DISABLE", 0), ("ENABLE", 1)]),
    "LineFollowResult": (enum.IntEnum, [("FAILED", 0), ("SUCCESS", 1), ("INTERSECTION", 2)]),
    "LineColor": (enum.IntEnum, [("BLACK", 0), ("WHITE", 255)]),
    "LaserMode": (enum.IntEnum, [("SINGLE_SHOT", 0), ("BURST", 1), ("RECEIVER_ON", 2), ("RECEIVER_OFF", 3), ("CONTINUOUS", 4), ("OFF", 5)]),
    "CameraPitchMode": (enum.IntEnum, [("UP_ABSOLUTE", 0), ("DOWN_ABSOLUTE", 1), ("CALIBRATE", 4), ("UP_RELATIVE", 5), ("DOWN_RELATIVE", 6)]),
    "VideoStreamMode": (enum.IntEnum, [("ENABLE", 0), ("DISABLE", 1)]),
    "QRLocalizationMode": (enum.IntEnum, [("ENABLE", 0), ("DISABLE", 1)]),
    "MediaType": (enum.IntEnum, [("PHOTO", 0), ("VIDEO", 1), ("LOG", 2)]),
    "VelocityLevel": (enum.IntEnum, [("SLOW", 300), ("MEDIUM", 200), ("ZOOM", 100), ("TURBO", 50)]),
    "BarrierMask": (enum.IntFlag, [("FRONT", 1), ("BACK", 2), ("LEFT", 4), ("RIGHT", 8), ("UP", 16), ("DOWN", 32), ("HORIZONTAL", 15), ("ALL", 63)]),
    "VideoResolution": (enum.IntEnum, [("HIGH", 0), ("MEDIUM", 1), ("LOW", 2)]),
    "WiFiMode": (enum.IntEnum, [("BAND_2_4GHZ", 0), ("BAND_5GHZ", 1), ("AP_MODE", 2), ("POWER_LOW", 3), ("POWER_HIGH", 4),
                                ("BROADCAST_ON", 5), ("BROADCAST_OFF", 6), ("CHANNEL_MANUAL", 7), ("CHANNEL_AUTO", 8), ("GET_CHANNEL_STRENGTH", 9)]),
    "TakeoffFlags": (enum.IntFlag, [("NONE", 0), ("RESET_YAW", 1), ("WITH_LOAD", 2)]),
}


def test_module_holds_exactly_the_26_enumerations_in_order():
    public = [n for n in vars(types) if not n.startswith("_")]
    assert public == list(EXPECTED)


@pytest.mark.parametrize("name", list(EXPECTED))
def test_members_values_and_order(name):
    base, members = EXPECTED[name]
    cls = getattr(types, name)
    assert issubclass(cls, base)
    assert [(m, cls.__members__[m].value) for m in cls.__members__] == members
    for member_name, value in members:
        member = cls[member_name]
        assert member.name == member_name and member.value == value
        assert member == value and value == member and hash(member) == hash(value)
        assert isinstance(member, int)
        assert cls(value) is member
        assert cls(member) is member
        assert type(member.value) is int
    assert cls.__module__ == "tarvik.core.types"


INT_ENUMS = [n for n, (b, _) in EXPECTED.items() if b is enum.IntEnum]


@pytest.mark.parametrize("name", INT_ENUMS)
def test_unknown_value_is_a_value_error(name):
    cls = getattr(types, name)
    used = {v for _, v in EXPECTED[name][1]}
    unknown = next(v for v in range(-3, 400) if v not in used)
    with pytest.raises(ValueError):
        cls(unknown)


@pytest.mark.parametrize(
    "cls, value",
    [
        (types.CommandResult, 243), (types.CommandResult, 0), (types.LEDMode, 8), (types.LEDMode, 0),
        (types.CameraPitchMode, 2), (types.CameraPitchMode, 3), (types.AIRecognitionTarget, 14),
        (types.ElectromagnetMode, 0),
    ],
)
def test_gaps_are_refused(cls, value):
    with pytest.raises(ValueError):
        cls(value)


def test_listing_follows_declaration_order():
    assert [m.name for m in types.CommandResult] == ["SUCCESS", "BUSY", "FAILED_241", "FAILED_242", "TIMEOUT", "UNKNOWN"]
    assert [m.name for m in types.VelocityLevel] == ["SLOW", "MEDIUM", "ZOOM", "TURBO"]
    assert list(types.LineWalkingMode) == [types.LineWalkingMode.START, types.LineWalkingMode.STOP]
    assert types.CommandResult(255) is types.CommandResult.SUCCESS
    assert types.CommandResult(-1) is types.CommandResult.TIMEOUT
    assert types.AIRecognitionTarget(20) is types.AIRecognitionTarget.END_TASK


def test_integer_arithmetic_gives_plain_integers():
    r = types.LEDMode.CONSTANT | types.LEDMode.OFF
    assert r == 3 and type(r) is int
    assert type(types.VelocityLevel.SLOW + 1) is int
    assert types.Direction.FORWARD == types.FlipDirection.FORWARD
    assert types.Direction.FORWARD is not types.FlipDirection.FORWARD
    lefts = [types.Direction.LEFT, types.Rotation.LEFT, types.CameraMode.LEFT, types.BarrierMask.LEFT]
    assert [int(x) for x in lefts] == [2, 0, 3, 4]
    assert len({type(x) for x in lefts}) == 4
    assert types.MediaType.LOG == 2 and 2 == types.MediaType.LOG
    assert types.VideoStreamMode.ENABLE == 0 and types.QRLocalizationMode.ENABLE == 0 and types.BarrierMode.ENABLE == 1


def test_flag_arithmetic():
    M = types.BarrierMask
    assert (M.FRONT | M.BACK | M.LEFT | M.RIGHT) is M.HORIZONTAL
    assert (M.FRONT | M.BACK | M.LEFT | M.RIGHT | M.UP | M.DOWN) is M.ALL
    both = M.UP | M.DOWN
    assert isinstance(both, M) and both == 48
    assert M(48) == both
    assert (M.ALL & M.UP) is M.UP
    assert M(15) is M.HORIZONTAL
    assert bool(M.HORIZONTAL & M.LEFT) and not (M.HORIZONTAL & M.UP)
    T = types.TakeoffFlags
    assert T.RESET_YAW | T.WITH_LOAD == 3 and isinstance(T.RESET_YAW | T.WITH_LOAD, T)
    assert T(0) is T.NONE
