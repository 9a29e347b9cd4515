/*
 * Holds the dialect's enumerations as constant tables and finds one by name. Each enumeration has
 * its own array of member rows, and kEnums ties that array to its name; all_enums() hands out the
 * whole table and find_enum() searches it. Some formation commands point to an array of eight
 * parameter texts, put together from shared phrases. Rows hold views and spans into data with
 * static storage, so results stay valid for the whole run and threads can read them without a
 * lock.
 */
#include "tarvik/orvo/mavlink/mavlink_enums.hpp"

namespace tarvik::orvo::mavlink {
namespace {

using P = std::array<std::string_view, 8>;

// Real members are single bits, so a status word can carry several: gyro and GPS together are 1 +
// 16 = 17. The end value is the last bit plus one, 65537, which is also what bits 1 and 65536 give
// together, so code that decodes a mask must leave the last row out.
constexpr EnumMemberDef kSysStatusSensor[] = {
    {1, "MAV_SYS_STATUS_SENSOR_3D_GYRO", "0x01 3D gyro", {}},
    {2, "MAV_SYS_STATUS_SENSOR_3D_ACCEL", "0x02 3D accelerometer", {}},
    {4, "MAV_SYS_STATUS_SENSOR_3D_MAG", "0x04 3D magnetometer", {}},
    {8, "MAV_SYS_STATUS_SENSOR_ABSOLUTE_PRESSURE", "0x08 absolute pressure", {}},
    {16, "MAV_SYS_STATUS_SENSOR_GPS", "0x10 GPS", {}},
    {32, "MAV_SYS_STATUS_SENSOR_OPTICAL_FLOW", "0x20 optical flow", {}},
    {64, "MAV_SYS_STATUS_SENSOR_Z_ALTITUDE_CONTROL", "0x40 z/altitude control", {}},
    {128, "MAV_SYS_STATUS_SENSOR_XY_POSITION_CONTROL", "0x80 x/y position control", {}},
    {256, "MAV_SYS_STATUS_SENSOR_MOTOR_OUTPUTS", "0x100 motor outputs / control", {}},
    {512, "MAV_SYS_STATUS_SENSOR_RC_RECEIVER", "0x200 rc receiver", {}},
    {1024, "MAV_SYS_STATUS_AHRS", "0x400 AHRS subsystem health", {}},
    {2048, "MAV_SYS_STATUS_TERRAIN", "0x800 Terrain subsystem health", {}},
    {4096, "MAV_SYS_STATUS_BATTERY", "0x1000 battery", {}},
    {8192, "MAV_SYS_STATUS_SENSOR_3D_GYRO_CALIBRATED", "0x2000 3D_GYRO", {}},
    {16384, "MAV_SYS_STATUS_SENSOR_3D_ACCEL_CALIBRATED", "0x4000 3D_ACCEL", {}},
    {32768, "MAV_SYS_STATUS_SENSOR_3D_MAG_CALIBRATED", "0x8000 3D_MAG", {}},
    {65536, "MAV_SYS_STATUS_APP_CONTROL", "0x10000 app control", {}},
    {65537, "MAV_SYS_STATUS_SENSOR_ENUM_END", "", {}},
};

// Single bits again. The end value 65 is also ON (1) combined with BREATHING (64), so matching it
// says nothing about a combined value.
constexpr EnumMemberDef kRgbStatus[] = {
    {1, "MAV_RGB_STATUS_ON", "0x01.", {}},
    {2, "MAV_RGB_STATUS_OFF", "0x02.", {}},
    {4, "MAV_RGB_STATUS_RGB", "0x04.", {}},
    {8, "MAV_RGB_STATUS_FLOW", "0x08.", {}},
    {16, "MAV_RGB_STATUS_COLOR", "0x10.", {}},
    {32, "MAV_RGB_STATUS_FAST_BLINK", "0x20.", {}},
    {64, "MAV_RGB_STATUS_BREATHING", "0x40.", {}},
    {65, "MAV_RGB_STATUS_ENUM_END", "", {}},
};

// Consecutive numbers, not bits: directions cannot be combined, since 1 | 2 gives 3, which is
// DIRECTION_RIGHT. As numbering starts at 0, the end value 6 equals the number of real directions.
constexpr EnumMemberDef kDirectionOfMotion[] = {
    {0, "DIRECTION_FORWARD", "forward.", {}},
    {1, "DIRECTION_BACK", "back.", {}},
    {2, "DIRECTION_LEFT", "left.", {}},
    {3, "DIRECTION_RIGHT", "right.", {}},
    {4, "DIRECTION_DOWN", "down.", {}},
    {5, "DIRECTION_UP", "up.", {}},
    {6, "DIRECTION_OF_MOTION_ENUM_END", "", {}},
};

// Values for param2 of the curve flight command, as kCurveFlight says. Each value equals its row
// index, and the end value 3 is one past the last usable mode.
constexpr EnumMemberDef kCurveFlightMode[] = {
    {0, "FLIGHT_ELLIPTICAL_TRACE", "elliptical trace.", {}},
    {1, "FLIGHT_CICULAR_TRACE", "circular trace.", {}},
    {2, "FLIGHT_SPHE_SURFACE", "spherical surface.", {}},
    {3, "CURVE_FLIGHT_MODE_ENUM_END", "", {}},
};

// A smaller number is more serious, so a filter for warnings and worse keeps values <= 4.
// Descriptions split over source lines are joined to one string, so the space before a closing
// quote is needed.
constexpr EnumMemberDef kSeverity[] = {
    {0, "MAV_SEVERITY_EMERGENCY", "System is unusable. This is a \"panic\" condition.", {}},
    {1, "MAV_SEVERITY_ALERT", "Action should be taken immediately. Indicates error in non-critical systems.", {}},
    {2, "MAV_SEVERITY_CRITICAL", "Action must be taken immediately. Indicates failure in a primary system.", {}},
    {3, "MAV_SEVERITY_ERROR", "Indicates an error in secondary/redundant systems.", {}},
    {4, "MAV_SEVERITY_WARNING",
     "Indicates about a possible future error if this is not resolved within a given timeframe. Example would "
     "be a low battery warning.",
     {}},
    {5, "MAV_SEVERITY_NOTICE",
     "An unusual event has occurred, though not an error condition. This should be investigated for the root "
     "cause.",
     {}},
    {6, "MAV_SEVERITY_INFO",
     "Normal operational messages. Useful for logging. No action is required for these messages.", {}},
    {7, "MAV_SEVERITY_DEBUG",
     "Useful non-operational messages that can assist in debugging. These should not occur during normal "
     "operation.",
     {}},
    {8, "MAV_SEVERITY_ENUM_END", "", {}},
};

// Parameter texts of the formation commands. Numbers without a text of their own take the
// common "<field>:empty. " text.
constexpr std::string_view kP1 = "param1:empty. ";
// One constant per slot, since each text starts with its own field name; kP2 in slot 3 would
// compile and mislabel the field.
constexpr std::string_view kP2 = "param2:empty. ";
constexpr std::string_view kP3 = "param3:empty. ";
constexpr std::string_view kP4 = "param4:empty. ";
constexpr std::string_view kX = "x:empty. ";
constexpr std::string_view kY = "y:empty. ";
constexpr std::string_view kZ = "z:empty. ";
constexpr std::string_view kYaw = "yaw:empty. ";
// Differs from kColourB only in its ending: one trailing space here, two there. Merging them would
// change the text that readers of the table get for some commands.
constexpr std::string_view kColourA =
    "param4:1Byte:R value; 2Byte:G value; 3Byte:B value; 4Byte:see MAV_RGB_STATUS enum. ";
constexpr std::string_view kColourB =
    "param4:1Byte:R value; 2Byte:G value; 3Byte:B value; 4Byte:see MAV_RGB_STATUS enum.  ";
constexpr std::string_view kVelCmS = "param1:vel. (cm/s)";
constexpr std::string_view kVel001 = "param1:vel. (0.01m/s)";
constexpr std::string_view kLocalX = "x:x local position. (0.01m)";
constexpr std::string_view kLocalY = "y:y local position. (0.01m)";
constexpr std::string_view kLocalZ = "z:z local position. (0.01m)";
constexpr std::string_view kRadius = "param1:radius. (cm)";

// Slots run param1 to param4, x, y, z, yaw, and a P must list all eight. Leaving one out still
// compiles: later texts move up a slot and the last becomes an empty view.
constexpr P kLand = {kP1, kP2, kP3, kColourA, "x:empty ", kY, kZ, kYaw};
// Uses only the last four slots. Position is in centimetres and yaw in hundredths of a degree, so
// a yaw of 9000 is 90 degrees.
constexpr P kAuxSetup = {kP1,
                         kP2,
                         kP3,
                         kP4,
                         "x:x local position of the 0 id pilot.(cm) ",
                         "y:y local position of the 0 id pilot.(cm). ",
                         "z:z local position of the 0 id pilot.(cm). ",
                         "yaw:real yaw.(0.01 degree) "};
constexpr P kOneKeyTakeoff = {"param1:takeoff alt. (cm) ", kP2, kP3, kColourA, kX, kY, kZ, kYaw};
constexpr P kSetRgb = {"param1:light seconds. ", kP2, kP3, kColourB, kX, kY, kZ, kYaw};
constexpr P kMission = {kVel001,
                        kP2,
                        kP3,
                        "param4:1Byte:R value; 2Byte:G value; 3Byte:B value; 4Byte:see RGB_LIGHT_MODE enum.  ",
                        kLocalX,
                        kLocalY,
                        kLocalZ,
                        kYaw};
// This and the next two share speed and colour and differ in the axis that takes the distance: z
// (index 6) here, x (index 4) for forward and back, y (index 5) for left and right.
constexpr P kUpDown = {kVelCmS, kP2, kP3, kColourB, kX, kY, "z:distance. (cm)", kYaw};
constexpr P kForwardBack = {kVelCmS, kP2, kP3, kColourB, "x:distance. (cm)", kY, kZ, kYaw};
constexpr P kLeftRight = {kVelCmS, kP2, kP3, kColourB, kX, "y:distance. (cm)", kZ, kYaw};
constexpr P kYawAngle = {"param1:empty", kP2, kP3, kColourB, kX, kY, kZ, "yaw:yaw angle. (0.01 degree)"};
constexpr P kBounce = {"param1:number of times . ", kP2, kP3, kColourB, kX, kY, "z:bounce distance. ", kYaw};
constexpr P kCircle = {kRadius, kP2, kP3, kColourB, kX, kY, kZ, kYaw};
constexpr P kYawTurn = {"param1:number of turns. ", kP2, kP3, kColourB, kX, kY, kZ, kYaw};
constexpr P kFlip = {"param1:see DIRECTION_OF_MOTION enum. ", kP2, kP3, kColourB, kX, kY, kZ, kYaw};
constexpr P kCurveFlight = {
    kVel001, "param2:see CURVE_FLIGHT_MODE enum. ", kP3, kColourB, kLocalX, kLocalY, kLocalZ, kYaw};
constexpr P kVerticalCircle = {kRadius, kP2, kP3, kColourB, kX, kY, kZ, kYaw};
// The first four slots follow DIRECTION_OF_MOTION values 0 to 3, so slot index and direction
// number match.
constexpr P kSetAvoidance = {"param1:Forward avoidance logic. see DIRECTION_OF_MOTION enum",
                             "param2:Back avoidance logic. see DIRECTION_OF_MOTION enum",
                             "param3:Left avoidance logic. see DIRECTION_OF_MOTION enum",
                             "param4:Right avoidance logic. see DIRECTION_OF_MOTION enum",
                             kX,
                             kY,
                             kZ,
                             kYaw};
// Two slots are packed bytewise. These texts count bytes from 0, while the colour texts count from
// 1, so brightness as 2Byte is the third byte of param1.
constexpr P kSetParameter = {"param1:0Byte:velocity, 1Byte:yaw rate, 2Byte:brightness. ",
                             "param2:0Byte:avoidance, 1Byte:low power land. ",
                             kP3,
                             kP4,
                             kX,
                             kY,
                             kZ,
                             kYaw};
// param1 is a bit mask, so directions can be combined: forward and left give 1 + 4 = 5, all four
// give 15.
constexpr P kCalInfrared = {
    "param1:bit0:forward, bit1:back, bit2:left, bit3:right. ", kP2, kP3, kP4, kX, kY, kZ, kYaw};
constexpr P kOperate = {"param1:0:unselected, 1:selected, 2:checking, 3:abnormal, 4:allow takeoff. ",
                        kP2,
                        kP3,
                        kP4,
                        kX,
                        kY,
                        kZ,
                        kYaw};

// Numbers run without a gap from 1 to the end value 60, so command n is at index n - 1: one key
// takeoff, 23, is at index 22. The last column makes a span that points to the P array without
// copying it; {} gives size 0, so test the size before indexing. Descriptions are no key: 28 and
// 38 share one.
constexpr EnumMemberDef kFormationCmd[] = {
    {1, "MAV_FORMATION_CMD_TAKEOFF", "Take off.", {}},
    {2, "MAV_FORMATION_CMD_LAND", "Land.", kLand},
    {3, "MAV_FORMATION_CMD_PREPARE", "Prepare for flight.", {}},
    {4, "MAV_FORMATION_CMD_ARM", "Arm.", {}},
    {5, "MAV_FORMATION_CMD_DISARM", "Disarm.", {}},
    {6, "MAV_FORMATION_CMD_TIME_SYNC", "Synchronise time.", {}},
    {7, "MAV_FORMATION_CMD_AUX_SETUP", "Fromation aux setup.", kAuxSetup},
    {8, "MAV_FORMATION_CMD_ENTER_CALMAG", "Enter magnetometer calibration.", {}},
    {9, "MAV_FORMATION_CMD_EXIT_CALMAG", "Exit magnetometer calibration.", {}},
    {10, "MAV_FORMATION_CMD_SHOWON_WARNING_BATT", "Show the low battery warning.", {}},
    {11, "MAV_FORMATION_CMD_SHOWOFF_WARNING_BATT", "Hide the low battery warning.", {}},
    {12, "MAV_FORMATION_CMD_ENABLE_LED", "Enable led.", {}},
    {13, "MAV_FORMATION_CMD_DISABLE_LED", "Disable led.", {}},
    {14, "MAV_FORMATION_CMD_ERASE_DANCE", "Erase the dance file.", {}},
    {15, "MAV_FORMATION_CMD_REBOOT", "Reboot.", {}},
    {16, "MAV_FORMATION_CMD_ENABLE_RGB", "Enable RGB light.", {}},
    {17, "MAV_FORMATION_CMD_DISABLE_RGB", "Disable RGB light.", {}},
    {18, "MAV_FORMATION_CMD_ENABLE_FLOW", "Enable optical flow.", {}},
    {19, "MAV_FORMATION_CMD_DISABLE_FLOW", "Disable optical flow.", {}},
    {20, "MAV_FORMATION_CMD_CHANGE_ID", "Change drone ID.", {}},
    {21, "MAV_FORMATION_CMD_ENTER_CALACC", "Enter accelerometer calibration.", {}},
    {22, "MAV_FORMATION_CMD_EXIT_CALACC", "Exit accelerometer calibration.", {}},
    {23, "MAV_FORMATION_CMD_ONE_KEY_TAKEOFF", "One key takeoff.", kOneKeyTakeoff},
    {24, "MAV_FORMATION_CMD_EXIT_TAKEOFF", "Exit takeoff.", {}},
    {25, "MAV_FORMATION_CMD_CHANGE_DANCE", "Change the dance file.", {}},
    {26, "MAV_FORMATION_CMD_SET_RGB", "Contor rgb light.", kSetRgb},
    {27, "MAV_FORMATION_CMD_CANSEL_RGB", "Cansel RGB.", {}},
    {28, "MAV_FORMATION_CMD_MISSION", "Fly to a mission point.", kMission},
    {29, "MAV_FORMATION_CMD_UP_DOWN", "Fly UP or DOWN a distance.", kUpDown},
    {30, "MAV_FORMATION_CMD_FORWARD_BACK", "Fly FORWARD or BACK a distance.", kForwardBack},
    {31, "MAV_FORMATION_CMD_LEFT_RIGHT", "Fly LEFT or RIGHT a distance.", kLeftRight},
    {32, "MAV_FORMATION_CMD_YAW_ANGLE", "Rotate yaw for a angle.", kYawAngle},
    {33, "MAV_FORMATION_CMD_BOUNCE", "Bounce.", kBounce},
    {34, "MAV_FORMATION_CMD_CIRCLE", "Circle mode.", kCircle},
    {35, "MAV_FORMATION_CMD_STRAIGHT_FLIGHT", "Straight flight.", {}},
    {36, "MAV_FORMATION_CMD_YAW_TURN", "Rotate number of turns.", kYawTurn},
    {37, "MAV_FORMATION_CMD_FLIP", "Flip.", kFlip},
    {38, "MAV_FORMATION_CMD_CURVE_FLIGHT", "Fly to a mission point.", kCurveFlight},
    {39, "MAV_FORMATION_CMD_VERTICAL_CIRCLE", "Vertical circle mode.", kVerticalCircle},
    {40, "MAV_FORMATION_CMD_ENABLE_AVOIDANCE", "Enable avoidance.", {}},
    {41, "MAV_FORMATION_CMD_DISABLE_AVOIDANCE", "Disable avoidance.", {}},
    {42, "MAV_FORMATION_CMD_SET_AVOIDANCE", "Set avoidance logic.", kSetAvoidance},
    {43, "MAV_FORMATION_CMD_GET_FLIGHT_DATA", "Get flight data.", {}},
    {44, "MAV_FORMATION_CMD_GET_PRODUCT_ID", "Get product ID.", {}},
    {45, "MAV_FORMATION_CMD_CAL_GYRO", "Calibrate the gyroscope.", {}},
    {46, "MAV_FORMATION_CMD_HOLD", "Hold.", {}},
    {47, "MAV_FORMATION_CMD_GET_BARRIER_INFO", "Get obstacle information.", {}},
    {48, "MAV_FORMATION_CMD_SET_VELOCITY", "Set velocity for manual control.", {}},
    {49, "MAV_FORMATION_CMD_SET_YAWRATE", "Set yawrate for manual control.", {}},
    {50, "MAV_FORMATION_CMD_SET_RGB_BRIGHTNESS", "Set RGB brightness.", {}},
    {51, "MAV_FORMATION_CMD_ENTER_FOLLOW_LINE", "Enter line following.", {}},
    {52, "MAV_FORMATION_CMD_EXIT_FOLLOW_LINE", "Exit line following.", {}},
    {53, "MAV_FORMATION_CMD_ENABLE_BATTERY_FS", "Enable battery failsafe.", {}},
    {54, "MAV_FORMATION_CMD_DISABLE_BATTERY_FS", "Disable battery failsafe.", {}},
    {55, "MAV_FORMATION_CMD_SET_PARAMETER", "Set drone parameter.", kSetParameter},
    {56, "MAV_FORMATION_CMD_CAL_INFRARED", "Calibrate infrared with four direction.", kCalInfrared},
    {57, "MAV_FORMATION_CMD_CLEAR_FLIGHT_TIME", "Clear the flight time.", {}},
    {58, "MAV_FORMATION_CMD_CLEAR_LOG", "Clear the log.", {}},
    {59, "MAV_FORMATION_CMD_OPERATE", "Drone status when operating formation.", kOperate},
    {60, "MAV_FORMATION_CMD_ENUM_END", "", {}},
};

// Each span takes its length from its array, so a new row needs no count here. That length
// includes the end member: DIRECTION_OF_MOTION reports 7 members for 6 directions. Row order is
// the order all_enums() gives.
constexpr EnumDef kEnums[] = {
    {"MAV_SYS_STATUS_SENSOR", kSysStatusSensor},
    {"MAV_RGB_STATUS", kRgbStatus},
    {"DIRECTION_OF_MOTION", kDirectionOfMotion},
    {"CURVE_FLIGHT_MODE", kCurveFlightMode},
    {"MAV_SEVERITY", kSeverity},
    {"MAV_FORMATION_CMD", kFormationCmd},
};

}  // namespace

std::span<const EnumDef> all_enums() { return kEnums; }

// Compares the whole name, case included, so "mav_severity" does not find MAV_SEVERITY. The
// pointer leads into kEnums, so callers must not free it.
const EnumDef* find_enum(std::string_view name) {
  for (const EnumDef& e : kEnums)
    if (e.name == name) return &e;
  // Reached for an empty name too, as no row has one; callers must test the pointer before use.
  return nullptr;
}

}  // namespace tarvik::orvo::mavlink
