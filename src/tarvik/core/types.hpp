// The public enumerations: one table drives both the typed C++ mirrors below and the
// Python enum classes of tarvik.core.types. Rows keep declaration order.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "tarvik/core/commands.hpp"

namespace tarvik {

// X(EnumName, PythonBase, MEMBERS) where MEMBERS(M) expands M(NAME, value) per member.
#define TARVIK_DIRECTION(M) M(FORWARD, 0) M(BACK, 1) M(LEFT, 2) M(RIGHT, 3) M(UP, 4) M(DOWN, 5)
// LEFT is 0 here but 2 in Direction and FlipDirection, so numbers must not be carried from one
// enumeration to another.
#define TARVIK_ROTATION(M) M(LEFT, 0) M(RIGHT, 1)
#define TARVIK_FLIPDIRECTION(M) M(FORWARD, 0) M(BACK, 1) M(LEFT, 2) M(RIGHT, 3)
// The values are single bits with 8 left out, yet the row is an IntEnum and gets no flag operators
// below: a mode is one of these, not a mix.
#define TARVIK_LEDMODE(M) M(CONSTANT, 1) M(OFF, 2) M(RGB_CYCLE, 4) M(SEVEN_COLOR, 16) M(BLINK, 32) M(BREATHING, 64)
#define TARVIK_DRONESTATUS(M) \
  M(DISCONNECTED, 0) M(CONNECTED, 1) M(READY, 2) M(FLYING, 3) M(LOW_BATTERY, 4) M(ERROR, 5)
// The negative members need the signed underlying type that the enum declaration below gives.
#define TARVIK_COMMANDRESULT(M) \
  M(SUCCESS, 255) M(BUSY, 240) M(FAILED_241, 241) M(FAILED_242, 242) M(TIMEOUT, -1) M(UNKNOWN, -2)
#define TARVIK_VISIONMODE(M) M(OPTICAL_FLOW, 0) M(FRONT_CAMERA, 1)
// The numbers jump from 13 to 20, so a range check between the lowest and highest member would let
// 14 to 19 through.
#define TARVIK_AIRECOGNITIONTARGET(M)                                                                   \
  M(DIGIT_0, 0) M(DIGIT_1, 1) M(DIGIT_2, 2) M(DIGIT_3, 3) M(DIGIT_4, 4) M(DIGIT_5, 5) M(DIGIT_6, 6)      \
  M(DIGIT_7, 7) M(DIGIT_8, 8) M(DIGIT_9, 9) M(ARROW_LEFT, 10) M(ARROW_RIGHT, 11) M(ARROW_UP, 12) \
  M(ARROW_DOWN, 13) M(END_TASK, 20)
#define TARVIK_CAMERAMODE(M) \
  M(RESET, 0) M(UP, 1) M(DOWN, 2) M(LEFT, 3) M(RIGHT, 4) M(SET_ANGLE, 5) M(GET_ANGLE, 6)
#define TARVIK_CLAMPMODE(M) M(CLOSE, 0) M(OPEN, 1) M(SET_ANGLE, 2)
// OFF is 3 and ON is 4: neither matches a bool, so an on/off flag has to be mapped, not cast.
#define TARVIK_ELECTROMAGNETMODE(M) M(OFF, 3) M(ON, 4)
#define TARVIK_VIDEOMODE(M) M(START, 0) M(STOP, 1)
// START is 1 and STOP 0, the reverse of VideoMode just above.
#define TARVIK_LINEWALKINGMODE(M) M(START, 1) M(STOP, 0)
#define TARVIK_BARRIERMODE(M) M(DISABLE, 0) M(ENABLE, 1)
#define TARVIK_LINEFOLLOWRESULT(M) M(FAILED, 0) M(SUCCESS, 1) M(INTERSECTION, 2)
#define TARVIK_LINECOLOR(M) M(BLACK, 0) M(WHITE, 255)
// Zero is SINGLE_SHOT, not OFF, so a value-initialized LaserMode is not the off state.
#define TARVIK_LASERMODE(M) \
  M(SINGLE_SHOT, 0) M(BURST, 1) M(RECEIVER_ON, 2) M(RECEIVER_OFF, 3) M(CONTINUOUS, 4) M(OFF, 5)
#define TARVIK_CAMERAPITCHMODE(M) \
  M(UP_ABSOLUTE, 0) M(DOWN_ABSOLUTE, 1) M(CALIBRATE, 4) M(UP_RELATIVE, 5) M(DOWN_RELATIVE, 6)
// ENABLE is 0 here and in the next table, while BarrierMode has ENABLE as 1; a cast from bool
// would turn the meaning round.
#define TARVIK_VIDEOSTREAMMODE(M) M(ENABLE, 0) M(DISABLE, 1)
#define TARVIK_QRLOCALIZATIONMODE(M) M(ENABLE, 0) M(DISABLE, 1)
#define TARVIK_MEDIATYPE(M) M(PHOTO, 0) M(VIDEO, 1) M(LOG, 2)
// The numbers fall as the names get faster, from 300 for SLOW to 50 for TURBO, so comparing two
// levels with < gives the opposite of what the names suggest.
#define TARVIK_VELOCITYLEVEL(M) M(SLOW, 300) M(MEDIUM, 200) M(ZOOM, 100) M(TURBO, 50)
// One bit per side, so that sides combine: HORIZONTAL is 1 + 2 + 4 + 8 = 15, and ALL adds 16 and
// 32 to make 63.
#define TARVIK_BARRIERMASK(M) \
  M(FRONT, 1) M(BACK, 2) M(LEFT, 4) M(RIGHT, 8) M(UP, 16) M(DOWN, 32) \
  M(HORIZONTAL, 1 | 2 | 4 | 8) M(ALL, 1 | 2 | 4 | 8 | 16 | 32)
#define TARVIK_VIDEORESOLUTION(M) M(HIGH, 0) M(MEDIUM, 1) M(LOW, 2)
#define TARVIK_WIFIMODE(M)                                                                           \
  M(BAND_2_4GHZ, 0) M(BAND_5GHZ, 1) M(AP_MODE, 2) M(POWER_LOW, 3) M(POWER_HIGH, 4) M(BROADCAST_ON, 5) \
  M(BROADCAST_OFF, 6) M(CHANNEL_MANUAL, 7) M(CHANNEL_AUTO, 8) M(GET_CHANNEL_STRENGTH, 9)
// NONE is the empty set; RESET_YAW and WITH_LOAD together make 3, which has no name of its own.
#define TARVIK_TAKEOFFFLAGS(M) M(NONE, 0) M(RESET_YAW, 1) M(WITH_LOAD, 2)

// Each row passes the name of its member table, which X then expands with a macro of its own; that
// is how one list yields enum declarations here and arrays in types.cpp. A new row also needs the
// count checked in types.cpp raised and, for an "enum.IntFlag" base, a TARVIK_FLAG_OPS line below,
// since the base is only text to C++.
#define TARVIK_PUBLIC_ENUMS(X)                                        \
  X(Direction, "enum.IntEnum", TARVIK_DIRECTION)                      \
  X(Rotation, "enum.IntEnum", TARVIK_ROTATION)                        \
  X(FlipDirection, "enum.IntEnum", TARVIK_FLIPDIRECTION)              \
  X(LEDMode, "enum.IntEnum", TARVIK_LEDMODE)                          \
  X(DroneStatus, "enum.IntEnum", TARVIK_DRONESTATUS)                  \
  X(CommandResult, "enum.IntEnum", TARVIK_COMMANDRESULT)              \
  X(VisionMode, "enum.IntEnum", TARVIK_VISIONMODE)                    \
  X(AIRecognitionTarget, "enum.IntEnum", TARVIK_AIRECOGNITIONTARGET)  \
  X(CameraMode, "enum.IntEnum", TARVIK_CAMERAMODE)                    \
  X(ClampMode, "enum.IntEnum", TARVIK_CLAMPMODE)                      \
  X(ElectromagnetMode, "enum.IntEnum", TARVIK_ELECTROMAGNETMODE)      \
  X(VideoMode, "enum.IntEnum", TARVIK_VIDEOMODE)                      \
  X(LineWalkingMode, "enum.IntEnum", TARVIK_LINEWALKINGMODE)          \
  X(BarrierMode, "enum.IntEnum", TARVIK_BARRIERMODE)                  \
  X(LineFollowResult, "enum.IntEnum", TARVIK_LINEFOLLOWRESULT)        \
  X(LineColor, "enum.IntEnum", TARVIK_LINECOLOR)                      \
  X(LaserMode, "enum.IntEnum", TARVIK_LASERMODE)                      \
  X(CameraPitchMode, "enum.IntEnum", TARVIK_CAMERAPITCHMODE)          \
  X(VideoStreamMode, "enum.IntEnum", TARVIK_VIDEOSTREAMMODE)          \
  X(QRLocalizationMode, "enum.IntEnum", TARVIK_QRLOCALIZATIONMODE)    \
  X(MediaType, "enum.IntEnum", TARVIK_MEDIATYPE)                      \
  X(VelocityLevel, "enum.IntEnum", TARVIK_VELOCITYLEVEL)              \
  X(BarrierMask, "enum.IntFlag", TARVIK_BARRIERMASK)                  \
  X(VideoResolution, "enum.IntEnum", TARVIK_VIDEORESOLUTION)          \
  X(WiFiMode, "enum.IntEnum", TARVIK_WIFIMODE)                        \
  X(TakeoffFlags, "enum.IntFlag", TARVIK_TAKEOFFFLAGS)

// The parentheses keep a value such as 1 | 2 | 4 | 8 together as one expression.
#define TARVIK_ENUM_MEMBER(name, value) name = (value),
// The fixed underlying type lets an enum hold any 32-bit number, listed or not: the flag operators
// rely on it, as FRONT | LEFT gives 5, which no member has.
#define TARVIK_DECLARE_ENUM(Name, base, MEMBERS) enum class Name : std::int32_t { MEMBERS(TARVIK_ENUM_MEMBER) };
TARVIK_PUBLIC_ENUMS(TARVIK_DECLARE_ENUM)
#undef TARVIK_DECLARE_ENUM
#undef TARVIK_ENUM_MEMBER

// Flag arithmetic for the two flag enumerations.
#define TARVIK_FLAG_OPS(E)                                                                                     \
  constexpr E operator|(E a, E b) { return static_cast<E>(static_cast<std::int32_t>(a) | static_cast<std::int32_t>(b)); } \
  constexpr E operator&(E a, E b) { return static_cast<E>(static_cast<std::int32_t>(a) & static_cast<std::int32_t>(b)); }
TARVIK_FLAG_OPS(BarrierMask)
TARVIK_FLAG_OPS(TakeoffFlags)
#undef TARVIK_FLAG_OPS

// Runtime description of the table, for code that walks it (bindings, tests).
struct EnumMemberInfo {
  std::string_view name;
  std::int32_t value;
};
// Holds views only and owns nothing: the names and the member array must outlive it, as the
// constants in types.cpp do.
struct EnumInfo {
  std::string_view name;
  std::string_view python_base;  // "enum.IntEnum" or "enum.IntFlag"
  std::span<const EnumMemberInfo> members;
};
// One entry per row of TARVIK_PUBLIC_ENUMS, in the same order.
std::span<const EnumInfo> public_enums();

// Internal vocabularies: closed enumerations numbered from 1 (SysCommand: the table in
// core/commands.hpp; SysState: in list order).
#define TARVIK_SYSSTATES(M)                                                                           \
  M(U_State_Get) M(U_State_GetHeartbeat) M(M_Dance_GetFormationRequest) M(P_State_GetHeartbeat)        \
  M(P_Ack_GetFormation) M(P_Ack_GetAuxSetup) M(P_Sys_Response) M(P_State_Photoresponse)               \
  M(P_State_Plight_Data) M(p_State_BROADCAST_PLANE_STATUS) M(P_State_CAMERA) M(P_State_QRRecognite_Deal) \
  M(P_State_ColorRecog) M(P_State_WALKING) M(P_State_MSG_ID_PLANE_ACK)

#define TARVIK_SEQ_MEMBER(name) name,
// `_first` takes 0, so the listed names run from 1 to 15 and `_count` lands on 16, one past the
// last. Inserting a name in the middle renumbers those after it.
enum class SysState : std::int32_t { _first = 0, TARVIK_SYSSTATES(TARVIK_SEQ_MEMBER) _count };
#undef TARVIK_SEQ_MEMBER

// name_of accepts numbers up to this count and reads commands::kCommandNames at the number minus
// one, so that array needs at least this many entries.
constexpr int kSysCommandCount = commands::kCount;
// `_count` is one past the last member, hence the minus one: 16 - 1.
constexpr int kSysStateCount = static_cast<int>(SysState::_count) - 1;      // 15

std::span<const std::string_view> syscommand_names();  // index 0 is member number 1
std::span<const std::string_view> sysstate_names();
// Both overloads return an empty view for a number outside the vocabulary, so a number cast
// without a check can be passed and the result tested with empty().
std::string_view name_of(SysCommand c);
std::string_view name_of(SysState s);

}  // namespace tarvik
