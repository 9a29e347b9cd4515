// The numbers that the command processors put into FORMATION_CMD: command codes, the defaults
// of missing parameters, and the param3 mode flags. One table drives both the C++ constants
// below and the plain Python classes of tarvik.orvo.cmd_params; rows keep declaration order.
#pragma once

#include <span>
#include <string_view>

namespace tarvik::orvo {

// X(ClassName, MEMBERS) where MEMBERS(M) expands M(NAME, value) per member.
#define TARVIK_FORMATION_CMD(M)                                                                        \
  M(LAND, 2) M(ARM, 4) M(DISARM, 5) M(ENABLE_LED, 12) M(DISABLE_LED, 13) M(ONE_KEY_TAKEOFF, 23)         \
  M(SET_RGB, 26) M(CANCEL_RGB, 27) M(MISSION, 28) M(UP_DOWN, 29) M(FORWARD_BACK, 30) M(LEFT_RIGHT, 31) \
  M(YAW_ANGLE, 32) M(BOUNCE, 33) M(CIRCLE, 34) M(STRAIGHT_FLIGHT, 35) M(YAW_TURN, 36) M(FLIP, 37)       \
  M(CURVE_FLIGHT, 38) M(VERTICAL_CIRCLE, 39) M(ENABLE_AVOIDANCE, 40) M(DISABLE_AVOIDANCE, 41)          \
  M(SET_AVOIDANCE, 42) M(GET_PRODUCT_ID, 44) M(HOLD, 46) M(SET_VELOCITY, 48) M(SET_YAWRATE, 49)         \
  M(SET_RGB_BRIGHTNESS, 50) M(ENABLE_BATTERY_FS, 53) M(DISABLE_BATTERY_FS, 54) M(SET_PARAMETER, 55)     \
  M(OPERATE, 59) M(SET_LAND_SPEED, 60) M(AI_IDENTIFIES, 63) M(LINE_WALKING, 64)                        \
  M(QR_CODE_LOCATION, 65) M(QR_CODE_SCANNING, 66) M(COLOR_RECOGNITION, 67) M(BARRIER_AIRCRAFT, 68)
#define TARVIK_CMD_DEFAULTS(M)                                                                  \
  M(SPEED_CMS, 100) M(OPTION, 0) M(INDEX, 0) M(ACK, 0) M(COMMAND_TYPE, 0) M(ONE_KEY_FLAG, 2) \
  M(TAKEOFF_HEIGHT_CM, 80) M(HOLD_DURATION_SEC, 0)
#define TARVIK_MODE_FLAG(M) M(NORMAL, 0) M(ONE_KEY_FUNCTION, 2)
#define TARVIK_CURVE_MODE(M) M(CLOCKWISE, 0) M(COUNTER_CLOCKWISE, 1)

#define TARVIK_CMD_PARAM_CLASSES(X) \
  X(FormationCmd, TARVIK_FORMATION_CMD) X(Defaults, TARVIK_CMD_DEFAULTS) X(ModeFlag, TARVIK_MODE_FLAG) X(CurveMode, TARVIK_CURVE_MODE)

#define TARVIK_CMD_PARAM_MEMBER(name, value) inline constexpr int name = (value);
#define TARVIK_CMD_PARAM_CLASS(Name, MEMBERS) namespace Name { MEMBERS(TARVIK_CMD_PARAM_MEMBER) }
TARVIK_CMD_PARAM_CLASSES(TARVIK_CMD_PARAM_CLASS)
#undef TARVIK_CMD_PARAM_CLASS
#undef TARVIK_CMD_PARAM_MEMBER

struct NamedConstant {
  std::string_view name;
  int value;
};
struct ConstantClass {
  std::string_view name;
  std::span<const NamedConstant> members;
};
// The four classes in declaration order.
std::span<const ConstantClass> cmd_param_classes();

}  // namespace tarvik::orvo
