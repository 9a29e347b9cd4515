"""The formation-command vocabulary: plain classes of integer constants."""

import pytest

import tarvik.orvo.cmd_params as cmd_params

FORMATION = dict(
    LAND=2, ARM=4, DISARM=5, ENABLE_LED=12, DISABLE_LED=13, ONE_KEY_TAKEOFF=23, SET_RGB=26, CANCEL_RGB=27, MISSION=28,
    UP_DOWN=29, FORWARD_BACK=30, LEFT_RIGHT=31, YAW_ANGLE=32, BOUNCE=33, CIRCLE=34, STRAIGHT_FLIGHT=35, YAW_TURN=36,
    FLIP=37, CURVE_FLIGHT=38, VERTICAL_CIRCLE=39, ENABLE_AVOIDANCE=40, DISABLE_AVOIDANCE=41, SET_AVOIDANCE=42,
    GET_PRODUCT_ID=44, HOLD=46, SET_VELOCITY=48, SET_YAWRATE=49, SET_RGB_BRIGHTNESS=50, ENABLE_BATTERY_FS=53,
    DISABLE_BATTERY_FS=54, SET_PARAMETER=55, OPERATE=59, SET_LAND_SPEED=60, AI_IDENTIFIES=63, LINE_WALKING=64,
    QR_CODE_LOCATION=65, QR_CODE_SCANNING=66, COLOR_RECOGNITION=67, BARRIER_AIRCRAFT=68)
DEFAULTS = dict(SPEED_CMS=100, OPTION=0, INDEX=0, ACK=0, COMMAND_TYPE=0, ONE_KEY_FLAG=2, TAKEOFF_HEIGHT_CM=80,
                HOLD_DURATION_SEC=0)


@pytest.mark.parametrize("cls,members", [
    (cmd_params.FormationCmd, FORMATION), (cmd_params.Defaults, DEFAULTS),
    (cmd_params.ModeFlag, dict(NORMAL=0, ONE_KEY_FUNCTION=2)),
    (cmd_params.CurveMode, dict(CLOCKWISE=0, COUNTER_CLOCKWISE=1)),
])
def test_classes_hold_plain_integers_in_declaration_order(cls, members):
    own = {k: v for k, v in vars(cls).items() if not k.startswith("__")}
    assert list(own.items()) == list(members.items())
    assert all(type(v) is int for v in own.values())
    assert cls.__bases__ == (object,) and cls.__doc__ is None and cls.__module__ == "tarvik.orvo.cmd_params"
    assert str(getattr(cls, next(iter(members)))) == str(next(iter(members.values())))


def test_module_order_and_shared_values():
    assert [n for n in vars(cmd_params) if not n.startswith("_")] == ["FormationCmd", "Defaults", "ModeFlag",
                                                                      "CurveMode"]
    assert not hasattr(cmd_params.FormationCmd, "TAKEOFF")   # take-off is sent as ONE_KEY_TAKEOFF
    assert cmd_params.ModeFlag.ONE_KEY_FUNCTION == cmd_params.Defaults.ONE_KEY_FLAG == 2
