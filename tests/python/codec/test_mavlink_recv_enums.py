"""The dialect's enumerations: member constants, `enums` and `EnumEntry`, text for text."""
import pytest

import tarvik.orvo.mavlink as mavlink

SMALL_ENUMS = {
    "MAV_SYS_STATUS_SENSOR": [
        (1, "MAV_SYS_STATUS_SENSOR_3D_GYRO", "0x01 3D gyro"),
        (2, "MAV_SYS_STATUS_SENSOR_3D_ACCEL", "0x02 3D accelerometer"),
        (4, "MAV_SYS_STATUS_SENSOR_3D_MAG", "0x04 3D magnetometer"),
        (8, "MAV_SYS_STATUS_SENSOR_ABSOLUTE_PRESSURE", "0x08 absolute pressure"),
        (16, "MAV_SYS_STATUS_SENSOR_GPS", "0x10 GPS"),
        (32, "MAV_SYS_STATUS_SENSOR_OPTICAL_FLOW", "0x20 optical flow"),
        (64, "MAV_SYS_STATUS_SENSOR_Z_ALTITUDE_CONTROL", "0x40 z/altitude control"),
        (128, "MAV_SYS_STATUS_SENSOR_XY_POSITION_CONTROL", "0x80 x/y position control"),
        (256, "MAV_SYS_STATUS_SENSOR_MOTOR_OUTPUTS", "0x100 motor outputs / control"),
        (512, "MAV_SYS_STATUS_SENSOR_RC_RECEIVER", "0x200 rc receiver"),
        (1024, "MAV_SYS_STATUS_AHRS", "0x400 AHRS subsystem health"),
        (2048, "MAV_SYS_STATUS_TERRAIN", "0x800 Terrain subsystem health"),
        (4096, "MAV_SYS_STATUS_BATTERY", "0x1000 battery"),
        (8192, "MAV_SYS_STATUS_SENSOR_3D_GYRO_CALIBRATED", "0x2000 3D_GYRO"),
        (16384, "MAV_SYS_STATUS_SENSOR_3D_ACCEL_CALIBRATED", "0x4000 3D_ACCEL"),
        (32768, "MAV_SYS_STATUS_SENSOR_3D_MAG_CALIBRATED", "0x8000 3D_MAG"),
        (65536, "MAV_SYS_STATUS_APP_CONTROL", "0x10000 app control"),
        (65537, "MAV_SYS_STATUS_SENSOR_ENUM_END", ""),
    ],
    "MAV_RGB_STATUS": [
        (1, "MAV_RGB_STATUS_ON", "0x01."),
        (2, "MAV_RGB_STATUS_OFF", "0x02."),
        (4, "MAV_RGB_STATUS_RGB", "0x04."),
        (8, "MAV_RGB_STATUS_FLOW", "0x08."),
        (16, "MAV_RGB_STATUS_COLOR", "0x10."),
        (32, "MAV_RGB_STATUS_FAST_BLINK", "0x20."),
        (64, "MAV_RGB_STATUS_BREATHING", "0x40."),
        (65, "MAV_RGB_STATUS_ENUM_END", ""),
    ],
    "DIRECTION_OF_MOTION": [
        (0, "DIRECTION_FORWARD", "forward."),
        (1, "DIRECTION_BACK", "back."),
        (2, "DIRECTION_LEFT", "left."),
        (3, "DIRECTION_RIGHT", "right."),
        (4, "DIRECTION_DOWN", "down."),
        (5, "DIRECTION_UP", "up."),
        (6, "DIRECTION_OF_MOTION_ENUM_END", ""),
    ],
    "CURVE_FLIGHT_MODE": [
        (0, "FLIGHT_ELLIPTICAL_TRACE", "elliptical trace."),
        (1, "FLIGHT_CICULAR_TRACE", "circular trace."),
        (2, "FLIGHT_SPHE_SURFACE", "spherical surface."),
        (3, "CURVE_FLIGHT_MODE_ENUM_END", ""),
    ],
    "MAV_SEVERITY": [
        (0, "MAV_SEVERITY_EMERGENCY", 'System is unusable. This is a "panic" condition.'),
        (1, "MAV_SEVERITY_ALERT", "Action should be taken immediately. Indicates error in non-critical systems."),
        (2, "MAV_SEVERITY_CRITICAL", "Action must be taken immediately. Indicates failure in a primary system."),
        (3, "MAV_SEVERITY_ERROR", "Indicates an error in secondary/redundant systems."),
        (4, "MAV_SEVERITY_WARNING", "Indicates about a possible future error if this is not resolved within a "
         "given timeframe. Example would be a low battery warning."),
        (5, "MAV_SEVERITY_NOTICE", "An unusual event has occurred, though not an error condition. This should be "
         "investigated for the root cause."),
        (6, "MAV_SEVERITY_INFO", "Normal operational messages. Useful for logging. No action is required for "
         "these messages."),
        (7, "MAV_SEVERITY_DEBUG", "Useful non-operational messages that can assist in debugging. These should not "
         "occur during normal operation."),
        (8, "MAV_SEVERITY_ENUM_END", ""),
    ],
}

FORMATION_NAMES = [
    "TAKEOFF", "LAND", "PREPARE", "ARM", "DISARM", "TIME_SYNC", "AUX_SETUP", "ENTER_CALMAG", "EXIT_CALMAG",
    "SHOWON_WARNING_BATT", "SHOWOFF_WARNING_BATT", "ENABLE_LED", "DISABLE_LED", "ERASE_DANCE", "REBOOT",
    "ENABLE_RGB", "DISABLE_RGB", "ENABLE_FLOW", "DISABLE_FLOW", "CHANGE_ID", "ENTER_CALACC", "EXIT_CALACC",
    "ONE_KEY_TAKEOFF", "EXIT_TAKEOFF", "CHANGE_DANCE", "SET_RGB", "CANSEL_RGB", "MISSION", "UP_DOWN",
    "FORWARD_BACK", "LEFT_RIGHT", "YAW_ANGLE", "BOUNCE", "CIRCLE", "STRAIGHT_FLIGHT", "YAW_TURN", "FLIP",
    "CURVE_FLIGHT", "VERTICAL_CIRCLE", "ENABLE_AVOIDANCE", "DISABLE_AVOIDANCE", "SET_AVOIDANCE",
    "GET_FLIGHT_DATA", "GET_PRODUCT_ID", "CAL_GYRO", "HOLD", "GET_BARRIER_INFO", "SET_VELOCITY", "SET_YAWRATE",
    "SET_RGB_BRIGHTNESS", "ENTER_FOLLOW_LINE", "EXIT_FOLLOW_LINE", "ENABLE_BATTERY_FS", "DISABLE_BATTERY_FS",
    "SET_PARAMETER", "CAL_INFRARED", "CLEAR_FLIGHT_TIME", "CLEAR_LOG", "OPERATE", "ENUM_END",
]

COMMON = {1: "param1:empty. ", 2: "param2:empty. ", 3: "param3:empty. ", 4: "param4:empty. ",
          5: "x:empty. ", 6: "y:empty. ", 7: "z:empty. ", 8: "yaw:empty. "}
COLOUR_A = "param4:1Byte:R value; 2Byte:G value; 3Byte:B value; 4Byte:see MAV_RGB_STATUS enum. "
COLOUR_B = COLOUR_A + " "
LOCAL = {5: "x:x local position. (0.01m)", 6: "y:y local position. (0.01m)", 7: "z:z local position. (0.01m)"}

# value: (description, own parameter texts or None for no texts at all)
FORMATION_LISTED = {
    2: ("Land.", {4: COLOUR_A, 5: "x:empty "}),
    4: ("Arm.", None),
    5: ("Disarm.", None),
    7: ("Fromation aux setup.", {5: "x:x local position of the 0 id pilot.(cm) ",
                                 6: "y:y local position of the 0 id pilot.(cm). ",
                                 7: "z:z local position of the 0 id pilot.(cm). ",
                                 8: "yaw:real yaw.(0.01 degree) "}),
    12: ("Enable led.", None),
    13: ("Disable led.", None),
    23: ("One key takeoff.", {1: "param1:takeoff alt. (cm) ", 4: COLOUR_A}),
    26: ("Contor rgb light.", {1: "param1:light seconds. ", 4: COLOUR_B}),
    27: ("Cansel RGB.", None),
    28: ("Fly to a mission point.", {1: "param1:vel. (0.01m/s)", 4: "param4:1Byte:R value; 2Byte:G value; "
                                     "3Byte:B value; 4Byte:see RGB_LIGHT_MODE enum.  ", **LOCAL}),
    29: ("Fly UP or DOWN a distance.", {1: "param1:vel. (cm/s)", 4: COLOUR_B, 7: "z:distance. (cm)"}),
    30: ("Fly FORWARD or BACK a distance.", {1: "param1:vel. (cm/s)", 4: COLOUR_B, 5: "x:distance. (cm)"}),
    31: ("Fly LEFT or RIGHT a distance.", {1: "param1:vel. (cm/s)", 4: COLOUR_B, 6: "y:distance. (cm)"}),
    32: ("Rotate yaw for a angle.", {1: "param1:empty", 4: COLOUR_B, 8: "yaw:yaw angle. (0.01 degree)"}),
    33: ("Bounce.", {1: "param1:number of times . ", 4: COLOUR_B, 7: "z:bounce distance. "}),
    34: ("Circle mode.", {1: "param1:radius. (cm)", 4: COLOUR_B}),
    35: ("Straight flight.", None),
    36: ("Rotate number of turns.", {1: "param1:number of turns. ", 4: COLOUR_B}),
    37: ("Flip.", {1: "param1:see DIRECTION_OF_MOTION enum. ", 4: COLOUR_B}),
    38: ("Fly to a mission point.", {1: "param1:vel. (0.01m/s)", 2: "param2:see CURVE_FLIGHT_MODE enum. ",
                                     4: COLOUR_B, **LOCAL}),
    39: ("Vertical circle mode.", {1: "param1:radius. (cm)", 4: COLOUR_B}),
    40: ("Enable avoidance.", None),
    41: ("Disable avoidance.", None),
    42: ("Set avoidance logic.", {1: "param1:Forward avoidance logic. see DIRECTION_OF_MOTION enum",
                                  2: "param2:Back avoidance logic. see DIRECTION_OF_MOTION enum",
                                  3: "param3:Left avoidance logic. see DIRECTION_OF_MOTION enum",
                                  4: "param4:Right avoidance logic. see DIRECTION_OF_MOTION enum"}),
    44: ("Get product ID.", None),
    46: ("Hold.", None),
    48: ("Set velocity for manual control.", None),
    49: ("Set yawrate for manual control.", None),
    50: ("Set RGB brightness.", None),
    53: ("Enable battery failsafe.", None),
    54: ("Disable battery failsafe.", None),
    55: ("Set drone parameter.", {1: "param1:0Byte:velocity, 1Byte:yaw rate, 2Byte:brightness. ",
                                  2: "param2:0Byte:avoidance, 1Byte:low power land. "}),
    56: ("Calibrate infrared with four direction.", {1: "param1:bit0:forward, bit1:back, bit2:left, bit3:right. "}),
    59: ("Drone status when operating formation.", {1: "param1:0:unselected, 1:selected, 2:checking, "
                                                     "3:abnormal, 4:allow takeoff. "}),
    60: ("", None),
}


def test_enums_holds_six_enumerations_in_order():
    assert list(mavlink.enums) == ["MAV_SYS_STATUS_SENSOR", "MAV_RGB_STATUS", "DIRECTION_OF_MOTION",
                                   "CURVE_FLIGHT_MODE", "MAV_SEVERITY", "MAV_FORMATION_CMD"]


@pytest.mark.parametrize("enum_name", list(SMALL_ENUMS))
def test_small_enumeration_exact(enum_name):
    rows = SMALL_ENUMS[enum_name]
    inner = mavlink.enums[enum_name]
    assert list(inner) == [v for v, _, _ in rows]  # keys in ascending order, end member included
    for value, name, description in rows:
        constant = getattr(mavlink, name)
        assert constant == value and type(constant) is int
        entry = inner[value]
        assert type(entry) is mavlink.EnumEntry
        assert (entry.name, entry.description, entry.param) == (name, description, {})


def test_small_enumeration_edges():
    assert mavlink.enums["MAV_SYS_STATUS_SENSOR"][65536].name == "MAV_SYS_STATUS_APP_CONTROL"
    assert mavlink.MAV_SYS_STATUS_SENSOR_ENUM_END == 65537
    assert 3 not in mavlink.enums["MAV_RGB_STATUS"]
    assert mavlink.FLIGHT_CICULAR_TRACE == 1
    assert mavlink.enums["CURVE_FLIGHT_MODE"][1].name == "FLIGHT_CICULAR_TRACE"


def test_formation_cmd_members():
    inner = mavlink.enums["MAV_FORMATION_CMD"]
    assert list(inner) == list(range(1, 61))
    for value, word in enumerate(FORMATION_NAMES, start=1):
        name = "MAV_FORMATION_CMD_" + word
        assert getattr(mavlink, name) == value
        assert inner[value].name == name
    for code in (0, 61, 63, 64, 65, 66, 67, 68):
        assert code not in inner
    assert not hasattr(mavlink, "MAV_FORMATION_CMD_CANCEL_RGB")


@pytest.mark.parametrize("value", sorted(FORMATION_LISTED))
def test_formation_cmd_listed_texts(value):
    description, own = FORMATION_LISTED[value]
    entry = mavlink.enums["MAV_FORMATION_CMD"][value]
    assert entry.description == description
    expected = {} if own is None else {n: own.get(n, COMMON[n]) for n in range(1, 9)}
    assert entry.param == expected
    assert list(entry.param) == sorted(expected)


def test_formation_cmd_param_maps():
    inner = mavlink.enums["MAV_FORMATION_CMD"]
    with_texts = [v for v, e in inner.items() if e.param]
    assert with_texts == [2, 7, 23, 26, 28, 29, 30, 31, 32, 33, 34, 36, 37, 38, 39, 42, 55, 56, 59]
    for value, entry in inner.items():
        # every other member has a one-sentence description of its own
        if value not in FORMATION_LISTED:
            assert entry.description.endswith(".") and entry.param == {}
    land = inner[2].param
    assert land[5] == "x:empty " and land[4] == COLOUR_A and inner[26].param[4] == COLOUR_B
    assert 0 not in land and 9 not in land


def test_enum_entry_record():
    a = mavlink.EnumEntry("N", "d")
    b = mavlink.EnumEntry("N", "d")
    assert (a.name, a.description, a.param) == ("N", "d", {})
    assert a.param is not b.param
    assert a != b  # identity comparison only
    params = [e.param for inner in mavlink.enums.values() for e in inner.values()]
    assert len({id(p) for p in params}) == len(params)
