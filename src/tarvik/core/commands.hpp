// The drone commands: one row each, and everything else is made from the rows (the SysCommand
// and UserTask numbers and names, the counts, the encoding and task rows, which commands move
// the drone, the control server's methods). Rows are in the processors' scan order, which is
// also the order of the control server's methods.
//
// X(NAME, COMMAND, TASK, EFFECT, ENCODING, TASK_ROW, SERVER)
//   NAME      the command's member name in SysCommand and UserTask
//   COMMAND   its SysCommand number, TASK its UserTask number (each 1..count, used once)
//   EFFECT    what it does to the drone's motion (Effect below)
//   ENCODING  its encoding row: an expression of the row builders in orvo/commands/commandprocessor.cpp
//   TASK_ROW  its task row: an expression of the row builders in orvo/tasks/taskprocessor.cpp
//   SERVER    its control-server method (parameters with their ranges, the task's dictionary, outcome,
//             guard), a vision query, or server_none(): the row builders in
//             orvo/controlserver/controlserver.cpp. Every parameter names the range of the field it
//             fills; the method refuses a value outside it before anything is sent.
// The three row columns are expanded only in those files, where their builders are declared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

// clang-format off
#define TARVIK_COMMANDS(X)                                                                                           \
  X(S_Fly_Takeoff, 1, 1, moves,                                                                                     \
    motion("SFTakeoffCP", {.code = fixed(ONE_KEY_TAKEOFF), .p1 = get("height", Defaults::TAKEOFF_HEIGHT_CM),       \
                           .p2 = get("flags")}),                                                                     \
    flight("SFTakeoffTP", {present("plane_id"), present("height"),                                                  \
                           integer("height", range::kTakeoffHeightCm, " (must be int 100-3000, firmware min=100cm)"), read("led"),\
                           draw_token()},                                                                            \
           {param("plane_id"), token(), param("height"), param("led"), param_or("flags", 0)}, 1, 10,                \
           "takeoff success", "Takeoff not finish", "SFTakeoffTP parameter error"),                                  \
    server_method("single_fly_takeoff", {req("led", led_word), opt("height", 100, whole(range::kTakeoffHeightCm)),   \
      opt("flags", 0, whole(range::kSigned16)), opt("token", 0, token_word), opt("blocking", true, flag)}, addressed({arg("height"), led, arg("flags"), blocking}), ServerOutcome::Task,          \
      ServerGuard::ReadyTakeoff))                                                                                    \
  X(S_Fly_Touchdown, 2, 2, lands, motion("SFTouchdownCP", {.code = fixed(LAND)}),                                  \
    flight("SFTouchdownTP", {present("plane_id"), draw_token(), read("led")},                                       \
           {param("plane_id"), token(), param("led")}, 2, kDefaultAckTimeoutS, "touchdown success",                \
           "Touchdown not finish", "SFTouchdownTP parameter error"),                                                 \
    server_method("single_fly_touchdown", with_tail({req("led", led_word)}, true), addressed({led, blocking})))                \
  X(S_Fly_Forward, 3, 3, moves, motion("SFForwardCP", linear(FORWARD_BACK, "distance", "distance_y", "distance_z")),\
    move("SFForwardTP", "distance", false, "Forward finish", "Forward not finish", "SFForwardTP parameter error"),   \
    move_method("single_fly_forward", "distance", range::kDistanceCm))                                                                   \
  X(S_Fly_Back, 4, 4, moves, motion("SFBackCP", linear(FORWARD_BACK, "distance", "distance_y", "distance_z")),      \
    move("SFBackTP", "distance", true, "Back finish", "Back not finish", "SFBackTP parameter error"),                \
    move_method("single_fly_back", "distance", range::kDistanceCm))                                                                      \
  X(S_Fly_Left, 5, 5, moves, motion("SFLeftCP", linear(LEFT_RIGHT, "distance_x", "distance", "distance_z")),        \
    move("SFLeftTP", "distance", false, "Left finish", "Left not finish", "SFLeftTP parameter error"),               \
    move_method("single_fly_left", "distance", range::kDistanceCm))                                                                      \
  X(S_Fly_Right, 6, 6, moves, motion("SFRightCP", linear(LEFT_RIGHT, "distance_x", "distance", "distance_z")),      \
    move("SFRightTP", "distance", true, "Right finish", "Right not finish", "SFRightTP parameter error"),            \
    move_method("single_fly_right", "distance", range::kDistanceCm))                                                                     \
  X(S_Fly_Up, 7, 7, moves, motion("SFUpCP", linear(UP_DOWN, "distance_x", "distance_y", "height")),                 \
    move("SFUpTP", "height", false, "SFUpTP finish", "SFUpTP not finish", "SFUpTP parameter error"),                 \
    move_method("single_fly_up", "height", range::kDistanceCm))                                                                          \
  X(S_Fly_Down, 8, 8, moves, motion("SFDownCP", linear(UP_DOWN, "distance_x", "distance_y", "height")),             \
    move("SFDownTP", "height", true, "SFDownTP finish", "SFDownTP not finish", "SFDownTP parameter error"),          \
    move_method("single_fly_down", "height", range::kDistanceCm))                                                                        \
  /* Turns carry the angle in degrees, unscaled and unconverted. */                                                 \
  X(S_Fly_TurnLeft, 9, 11, moves, motion("SFTurnLeftCP", {.code = fixed(YAW_ANGLE), .yaw = get("angle")}),          \
    flight("SFTurnLeftTP", {present("plane_id"), present("angle"), integer("angle", range::kTurnDegrees), read("led"),           \
                            draw_token()},                                                                           \
           turn_fields("angle"), 2, kDefaultAckTimeoutS, "SFTurnLeftTP finish", "SFTurnLeftTP not finish",          \
           "SFTurnLeftTP parameter error"),                                                                          \
    led_method("single_fly_turnleft", "angle", whole(range::kTurnDegrees)))                                                                      \
  X(S_Fly_TurnRight, 13, 12, moves, motion("SFTurnRightCP", {.code = fixed(YAW_ANGLE), .yaw = get("angle")}),       \
    flight("SFTurnRightTP", {present("plane_id"), present("angle"), read("led"), draw_token()},                     \
           turn_fields("angle"), 2, kDefaultAckTimeoutS, "SFTurnRightTP finish", "SFTurnRightTP not finish",        \
           "SFTurnRightTP parameter error"),                                                                         \
    led_method("single_fly_turnright", "angle", whole(range::kSignedTurnDegrees)))                                                                     \
  /* Each wait lasts ten seconds a turn; a blocking spin needs whole turns from 1 to 10 to have one. */            \
  X(S_Fly_TurnLeft360, 14, 13, moves,                                                                               \
    motion("SFTurnLeft360CP", {.code = fixed(YAW_TURN), .p1 = get("num", 1), .p3 = get("mode_flag", kOneKey)}),    \
    with_timeout(flight("SFTurnLeft360TP", {present("plane_id"), read("num"), integer_when_blocking("num", range::kRepeats),  \
                                            read("led"), draw_token()},                                              \
                        turn_fields("num"), 2, kDefaultAckTimeoutS, "SFTurnLeft360TP finish",                       \
                        "SFTurnLeft360TP not finish", "SFTurnLeft360TP parameter error"),                           \
                 TimeoutRule::TenTimes, "num"),                                                                      \
    led_method("single_fly_autogyration360", "num", whole(range::kRepeats)))                                                                 \
  X(S_Fly_TurnRight360, 15, 14, moves, motion("SFTurnRight360CP", {.code = fixed(YAW_TURN), .p1 = get("num", 1)}),  \
    flight("SFTurnRight360TP", {present("plane_id"), present("num"), integer("num", 0, 10), read("led"),            \
                                draw_token()},                                                                       \
           turn_fields("num"), 2, kDefaultAckTimeoutS, {}, "SFTurnRight360TP not finish",                           \
           "SFTurnRight360TP parameter error"),                                                                      \
    server_none())                                                                                                   \
  /* Twice `frequency` sends, each wait three seconds a bounce. */                                                   \
  X(S_Fly_Bounce, 16, 15, moves,                                                                                    \
    motion("SFBounceCP", {.code = fixed(BOUNCE), .p1 = get("frequency", 1), .p3 = get("mode_flag", kOneKey),        \
                          .z = get("height", 50)}),                                                                  \
    with_timeout(with_sends_key(flight("SFBounceTP", {read("plane_id"), read("height"), read("frequency"),          \
                                                      integer("height", range::kDistanceCm), integer("frequency", range::kRepeats),        \
                                                      read("led"), draw_token()},                                    \
                                       {param("plane_id"), token(), param("height"), param("frequency"),            \
                                        param("led")},                                                               \
                                       2, kDefaultAckTimeoutS, {}, "SFBounceTP not finish",                          \
                                       "SFBounceTP parameter error"),                                                \
                                "frequency"),                                                                        \
                 TimeoutRule::ThreeTimes, "frequency"),                                                              \
    server_method("single_fly_bounce", with_tail({req("frequency", whole(range::kRepeats)),             \
      req("height", whole(range::kDistanceCm)), req("led", led_word)}, true),               \
      addressed({arg("height"), arg("frequency"), led, blocking})))                                                  \
  X(S_Fly_StraightFlight, 17, 16, moves,                                                                            \
    motion("SFStraightFlightCP", {.code = fixed(STRAIGHT_FLIGHT), .p1 = get("speed", Defaults::SPEED_CMS),         \
                                  .yaw = get("yaw", 0, Conv::Int)}),                                                 \
    flight("SFStraightFlightTP", {present("plane_id"), present("x"), present("y"), present("z"), read("led"),      \
                                  draw_token()},                                                                     \
           {param("plane_id"), token(), param("x"), param("y"), param("z"), param("led"), param_or("speed", 100)},  \
           2, kDefaultAckTimeoutS, {}, "SFStraightFlightTP not finish", "SFStraightFlightTP parameter error"),       \
    server_method("single_fly_straight_flight", with_tail({req("x", coordinate), req("y", coordinate),   \
      req("z", coordinate), req("led", led_word)}, true, true),   \
      addressed({arg("x"), arg("y"), arg("z"), led, blocking, speed})))                                              \
  X(S_Fly_FlipForward, 18, 17, moves, motion("SFFlipForwardCP", flip(FlipDirection::FORWARD, kOneKey)),             \
    flip("SFFlipForwardTP", true, "SFFlipForwardTP not finish", "SFFlipForwardTP parameter error"),                  \
    led_method("single_fly_somersault", "direction", whole(range::kFlip)))                                                                \
  X(S_Fly_FlipBack, 19, 18, moves, motion("SFFlipBackCP", flip(FlipDirection::BACK, ModeFlag::NORMAL)),             \
    flip("SFFlipBackTP", false, "SFFlipBackTP not finish", "SFFlipBackTP parameter error"),                          \
    flip_method("single_fly_flip_back"))                                                                             \
  X(S_Fly_FlipLeft, 20, 19, moves, motion("SFFlipLeftCP", flip(FlipDirection::LEFT, ModeFlag::NORMAL)),             \
    flip("SFFlipLeftTP", false, "SFFlipLeftTP not finish", "SFFlipLeftTP parameter error"),                          \
    flip_method("single_fly_flip_left"))                                                                             \
  X(S_Fly_FlipRight, 21, 20, moves, motion("SFFlipRightCP", flip(FlipDirection::RIGHT, ModeFlag::NORMAL)),          \
    flip("SFFlipRightTP", false, "SFFlipRightTP not finish", "SFFlipRightTP parameter error"),                       \
    flip_method("single_fly_flip_right"))                                                                            \
  X(S_Fly_Lamplight, 22, 21, still,                                                                                \
    motion("SFLamplight", {.code = fixed(SET_RGB), .p1 = get("time", 100, Conv::WholeSeconds),                     \
                           .p3 = get("mode_flag", 1), .p4 = special(&lamplight_word)}),                              \
    light("SFLamplight", {present("plane_id"), read("plane_id"), read("r"), read("g"), read("b"), read("mode"),    \
                          read("time"), draw_token()},                                                               \
          {param("plane_id"), token(), param("r"), param("g"), param("b"), param("mode"), param("time")},          \
          "SFS_Fly_lamplight parameter error", "time"),                                                              \
    server_method("single_fly_lamplight", with_tail({req("r", whole(range::kByte)),             \
      req("g", whole(range::kByte)), req("b", whole(range::kByte)), req("duration", truncated(range::kSeconds)),      \
      req("mode", whole(range::kHighByte))}, false), addressed({arg("r"), arg("g"), arg("b"), arg("mode"), arg("time", "duration")})))                      \
  X(S_Fly_Linux_cmd, 23, 23, still,                                                                                \
    make_row("Plane_Linux_cmd", "PLANE_COMMAND", {need("utc"), need("token"), need("data"), need("plane_id"),      \
                                                  need("cmd"), need("ack"), need("type"), need("reserve")}),         \
    unacknowledged("Plane_Linux_cmd", {},                                                                            \
                   {unix_time("utc"), param("cmd"), param("ack"), param("type"), param("data"), param("reserve")},  \
                   TaskResult::None),                                                                                \
    server_method("Plane_Linux_cmd", {req("cmd", whole(range::kByte)), req("ack", whole(range::kByte)),          \
      req("mode", whole(range::kByte)), req("data", whole(range::kWord)), req("reserve", whole(range::kByte))},             \
      {fixed("_token", 0), drone_id_or_1("plane_id"), arg("cmd"), arg("ack"), arg("type", "mode"), arg("data"),      \
      arg("reserve")}, ServerOutcome::Sent))                                                                         \
  X(S_Fly_CurvilinearFlight, 24, 24, moves,                                                                         \
    motion("SFCurvilinearFlight", {.code = fixed(CURVE_FLIGHT), .p1 = special(&curve_velocity),                    \
                                   .p3 = get("mode_flag", kOneKey)}),                                                \
    flight("SFCurvilinearFlight", {present("plane_id"), read("x"), read("y"), read("z"), read("led"),              \
                                   read("direction"), draw_token()},                                                 \
           {param("plane_id"), token(), param("x"), param("y"), param("led"), param("z"), param("direction")}, 2,   \
           8, {}, "SFCurvilinearFlight not finish", "SFCurvilinearFlight parameter error"),                          \
    server_method("single_fly_curvilinearFlight", with_tail({req("direction", flag),                   \
      req("x", coordinate), req("y", coordinate), req("z", coordinate), req("led", led_word)}, true), addressed({arg("x"), arg("y"), arg("z"), arg("direction"), led, blocking})))               \
  X(S_Fly_HoverFlight, 25, 25, still,                                                                              \
    motion("SFHoverFlight", {.code = fixed(HOLD), .p1 = get("time", Defaults::HOLD_DURATION_SEC)}),                \
    with_timeout(flight("SFHoverFlight", {read("plane_id"), read("time"), read("led"), number("time"),             \
                                          draw_token()},                                                             \
                        {param("plane_id"), token(), param("time"), param("led")}, 2, kDefaultAckTimeoutS, {},      \
                        "SFHoverFlight not finish", "SFHoverFlight parameter error"),                               \
                 TimeoutRule::PlusOne, "time"),                                                                      \
    server_method("single_fly_hover_flight", with_tail({req("duration", whole(range::kSeconds)),   \
      req("led", led_word)}, true), addressed({arg("time",  \
      "duration"), led, blocking})))                                                                                 \
  X(S_Fly_Barrier_aircraft, 26, 26, still,                                                                         \
    motion("SFBarrier_aircraft", {.code = special(&avoidance_code), .p4 = get("led_color"), .code_first = true}),  \
    base("SFBarrier_aircraft", TaskResult::None, {read("plane_id"), read("mode"), read("_token")},                  \
         {param("plane_id"), callers_token(), param("mode")}),                                                       \
    server_method("single_fly_barrier_aircraft", with_tail({req("mode", flag)}, false), addressed({arg("mode")}),    \
      ServerOutcome::Sent))                                                                                          \
  X(S_Fly_Line_walking, 27, 27, moves,                                                                              \
    make_row("SFLine_walking", "LINE_WALKING", {need("fun_id"), need("dist"), need("tv"), need("way_color"),      \
                                                fixed(0)}),                                                          \
    vision("SFLine_walking", {"fun_id", "dist", "tv", "way_color"}, {"fun_id", "dist", "tv", "way_color"}),          \
    server_query("single_fly_Line_walking", {req("fun_id", whole(range::kUnsigned32)),                  \
      req("dist", whole(range::kUnsigned32)), req("tv", whole(range::kUnsigned32)),                                  \
      req("way_color", whole(range::kUnsigned32))}, {arg("fun_id"), arg("dist"),      \
      arg("tv"), arg("way_color")}, SysState::P_State_WALKING, ReplyShape::Unchanged, {}, 30.0, true))               \
  X(S_Fly_AiIdentifies, 28, 28, still,                                                                             \
    make_row("SFAiIdentifies", "CAMERA", {need("mode"), fixed(0), fixed(0), fixed(0), fixed(0), fixed(0),          \
                                          fixed(0), fixed(0)}),                                                      \
    vision("SFAiIdentifies", {"mode"}, {"mode"}),                                                                    \
    server_query("single_fly_AiIdentifies", {req("mode", whole(range::kByte))}, {arg("mode")}, SysState::P_State_CAMERA, ReplyShape::Target,   \
      {}, 10.0, false))                                                                                              \
  X(S_Fly_Qr_tracking, 29, 29, moves,                                                                               \
    make_row("SFQr_code_tracking", "CAMERA", {need("mode"), need("type"), fixed(0), fixed(0), fixed(0), fixed(0),  \
                                              fixed(0), need("time_duration")}),                                     \
    vision("SFQr_code_tracking", {"mode", "type", "time_duration"}, {"mode", "type", "time_duration"}),              \
    server_query("single_fly_Qrcode_tracking", {req("mode", whole(range::kByte)),                       \
      req("tracking_type", whole(range::kByte)), req("time_duration", whole(range::kWord))}, {arg("mode"),             \
      arg("type", "tracking_type"), arg("time_duration")}, SysState::P_State_CAMERA, ReplyShape::Tracking,           \
      "time_duration", 0, false))                                                                                    \
  X(S_Fly_Qr_align, 30, 30, moves,                                                                                  \
    make_row("SFQr_code_aligns", "QRRECOGNITE_DEAL",                                                                \
             {need("time_duration"), need("search_radius"), fixed(20), fixed(0), need("qr_id"), fixed(0), fixed(0),\
              fixed(0), fixed(0), need("mode"), fixed(0), fixed(0)}),                                                \
    vision("SFQr_code_aligns", {"mode", "time_duration", "search_radius", "qr_id"},                                 \
           {"mode", "search_radius", "time_duration", "qr_id"}),                                                     \
    server_query("single_fly_Qrcode_align", {req("mode", whole(range::kByte)), req("time_duration", float64),  \
      req("search_radius", float32), req("qr_id", whole(range::kSigned32))}, {arg("mode"),       \
      arg("time_duration"), arg("search_radius"), arg("qr_id")}, SysState::P_State_QRRecognite_Deal,                 \
      ReplyShape::QrAlign, "time_duration", 0, false, true))                                                         \
  X(S_Fly_ColorRecog, 31, 31, still,                                                                               \
    make_row("SF_ColorRecog", "COLORRECOG", {need("Mode"), fixed(0), fixed(0), fixed(0), fixed(0)}),              \
    vision("SF_ColorRecog", {"Mode"}, {"Mode"}),                                                                     \
    server_query("single_fly_getColor", {req("Mode", whole(range::kByte))}, {arg("Mode")}, SysState::P_State_ColorRecog,                       \
      ReplyShape::Unchanged, {}, 1.0, true))                                                                         \
  X(S_Fly_unlock, 10, 9, moves,                                                                                     \
    motion("SF_unlock", {.code = fixed(ARM), .p4 = get("led_color"), .ack = get("option", 1)}),                    \
    base("SF_unlock", TaskResult::None, {read("plane_id"), read("_token")}, {param("plane_id"), callers_token()}),   \
    server_method("plane_fly_arm", with_tail({}, false), addressed({}), ServerOutcome::Sent,                         \
      ServerGuard::ReadyArm))                                                                                        \
  X(S_Fly_lock, 11, 10, disarms,                                                                                     \
    motion("SF_lock", {.code = fixed(DISARM), .p4 = get("led_color"), .ack = get("option", 1)}),                   \
    base("SF_lock", TaskResult::None, {read("plane_id"), read("_token")}, {param("plane_id"), callers_token()}),     \
    server_method("plane_fly_disarm", with_tail({}, false), addressed({}), ServerOutcome::Sent))                     \
  X(S_Fly_RadiusAround, 12, 22, moves,                                                                              \
    motion("SFCircumvolant", {.code = fixed(CIRCLE), .p1 = get("radius", 50), .p3 = get("mode_flag", kOneKey)}),   \
    with_timeout(flight("SFCircumvolant", {read("plane_id"), read("radius"), read("led"), number("radius"),        \
                                           draw_token()},                                                            \
                        {param("plane_id"), token(), param("radius"), param("led")}, 2, kDefaultAckTimeoutS, {},    \
                        "SFCircumvolant not finish", "SFCircumvolant parameter error"),                             \
                 TimeoutRule::HalfPlusFive, "radius"),                                                               \
    led_method("single_fly_radius_around", "radius", whole(range::kSigned16)))                                                                \
  X(S_Fly_Plane_time, 32, 32, still,                                                                               \
    with_prelude(make_row("SF_Plane_time", "PLANE_ACK_EXTEND", {need("token"), need("plane_id"), fixed(25),        \
                                                                fixed(0), fixed(0), special(&plane_time_text)}),    \
                 &plane_time_prelude),                                                                               \
    unacknowledged("SF_Plane_time", {}, {}),                                                                         \
    server_none())                                                                                                   \
  X(S_Fly_Enable_LED, 33, 33, still, setting("SF_Enable_LED", 12), setting("SF_Enable_LED", {}, {}),                 \
    server_method("enable_led", with_tail({}, true), addressed({blocking})))                                         \
  X(S_Fly_Disable_LED, 34, 34, still, setting("SF_Disable_LED", 13), setting("SF_Disable_LED", {}, {}),              \
    server_method("disable_led", with_tail({}, true), addressed({blocking})))                                        \
  X(S_Fly_Cancel_RGB, 35, 35, still, setting("SF_Cancel_RGB", 27), setting("SF_Cancel_RGB", {}, {}),                 \
    server_method("cancel_rgb", with_tail({}, true), addressed({blocking})))                                         \
  X(S_Fly_Vertical_Circle, 36, 36, moves, setting("SF_Vertical_Circle", 39, {.p1 = need("radius"), .p3 = fixed(2)}),\
    flight("SF_Vertical_Circle", {read("plane_id"), read("radius"), number("radius"), draw_token()},               \
           {param("plane_id"), token(), param("radius")}, 2, 10, {}, {}, "SF_Vertical_Circle parameter error"),      \
    server_method("vertical_circle", with_tail({req("radius", whole(range::kSigned16))}, true), addressed({arg("radius"), blocking})))        \
  X(S_Fly_Set_Avoidance, 37, 37, still,                                                                            \
    setting("SF_Set_Avoidance", 42, {.p1 = special(&avoidance_word), .x = get("x", 0, Conv::Int),                  \
                                     .y = get("y", 0, Conv::Int)}),                                                  \
    setting("SF_Set_Avoidance", {}, {param_or("direction", 0), param_or("barrier_mask", 63), param_or("x", 0),     \
                                     param_or("y", 0)}),                                                             \
    server_method("set_avoidance", with_tail({req("direction", whole(range::kHighByte)),         \
      opt("barrier_mask", 63, whole(range::kByte)), opt("x", 0, coordinate), opt("y", 0, coordinate)}, true), addressed({arg("direction"), arg("barrier_mask"), arg("x"), arg("y"), blocking})))                      \
  X(S_Fly_Get_Product_ID, 38, 38, still, setting("SF_Get_Product_ID", 44),                                         \
    unacknowledged("SF_Get_Product_ID", {}, {}),                                                                     \
    server_method("get_product_id", with_tail({}, false), addressed({})))                                            \
  X(S_Fly_Set_Velocity, 39, 39, still,                                                                             \
    setting("SF_Set_Velocity", 48, {.p1 = need("level"), .p2 = get("horizontal_vel")}),                            \
    setting("SF_Set_Velocity", {"level"}, {param("level"), param_or("horizontal_vel", 0)}),                          \
    server_method("set_velocity", with_tail({req("level", whole(range::kSigned16)),                \
      opt("horizontal_vel", 0, whole(range::kSigned16))}, true),                         \
      addressed({arg("level"), arg("horizontal_vel"), blocking})))                                                   \
  X(S_Fly_Set_Yawrate, 40, 40, still, setting("SF_Set_Yawrate", 49, {.p1 = need("level")}),                        \
    setting("SF_Set_Yawrate", {"level"}, {param("level")}),                                                          \
    server_method("set_yawrate", with_tail({req("level", whole(range::kSigned16))}, true), addressed({arg("level"), blocking})))              \
  X(S_Fly_Set_RGB_Brightness, 41, 41, still, setting("SF_Set_RGB_Brightness", 50, {.p1 = need("brightness")}),     \
    setting("SF_Set_RGB_Brightness", {"brightness"}, {param("brightness")}),                                         \
    server_method("set_rgb_brightness", with_tail({req("brightness", whole(range::kSigned16))}, true), addressed({arg("brightness"),          \
      blocking})))                                                                                                   \
  X(S_Fly_Enable_Battery_FS, 42, 42, still, setting("SF_Enable_Battery_FS", 53),                                   \
    unacknowledged("SF_Enable_Battery_FS", {}, {}),                                                                  \
    server_method("enable_battery_failsafe", with_tail({}, false), addressed({})))                                   \
  X(S_Fly_Disable_Battery_FS, 43, 43, still, setting("SF_Disable_Battery_FS", 54),                                 \
    unacknowledged("SF_Disable_Battery_FS", {}, {}),                                                                 \
    server_method("disable_battery_failsafe", with_tail({}, false), addressed({})))                                  \
  X(S_Fly_Set_Parameter, 44, 44, still,                                                                            \
    named_pack_errors(setting("SF_Set_Parameter", 55, {.p1 = special(&parameter_speed_word),                       \
                                                       .p2 = special(&parameter_switch_word)})),                     \
    setting("SF_Set_Parameter", {}, {param_or("velocity", 0), param_or("yaw_rate", 0), param_or("brightness", 0),  \
                                     param_or("avoidance", false), param_or("battery_failsafe", false),              \
                                     param_or("fast_land", false)}),                                                 \
    server_method("set_parameter", with_tail({opt("velocity", 0, whole(range::kByte)),                          \
      opt("yaw_rate", 0, whole(range::kByte)), opt("brightness", 0, whole(range::kNone)), opt("avoidance", false, flag), \
      opt("battery_failsafe", false, flag), opt("fast_land", false, only_false)}, true),                      \
      addressed({arg("velocity"), arg("yaw_rate"), arg("brightness"), arg("avoidance"), arg("battery_failsafe"),     \
      arg("fast_land"), blocking})))                                                                                 \
  X(S_Fly_Operate, 45, 45, still, setting("SF_Operate", 59, {.p1 = need("status")}),                               \
    unacknowledged("SF_Operate", {"status"}, {param("status")}),                                                     \
    server_method("set_operate", with_tail({req("status", whole(range::kSigned16))}, false), addressed({arg("status")})))                     \
  X(S_Fly_Set_Land_Speed, 46, 46, still, setting("SF_Set_Land_Speed", 60, {.p1 = get("fast", false, Conv::Flag)}),\
    unacknowledged("SF_Set_Land_Speed", {}, {param_or("fast", false)}),                                              \
    server_method("set_land_speed", with_tail({opt("fast", false, flag)}, false), addressed({arg("fast")})))               \
  X(S_Fly_Set_Video_Resolution, 47, 47, still,                                                                     \
    make_row("SF_Set_Video_Resolution", "PLANE_COMMAND", {special(&utc_now), need("token"), need("resolution"),    \
                                                          need("plane_id"), fixed(22), fixed(1), fixed(0), fixed(0)}),\
    unacknowledged("SF_Set_Video_Resolution", {}, {param_or("resolution", 0)}),                                      \
    server_method("set_video_resolution", with_tail({req("resolution", truncated(range::kWord))}, false),                                     \
      addressed({int_arg("resolution")})))                                                                           \
  X(S_Fly_Set_WiFi_Mode, 48, 48, still,                                                                            \
    make_row("SF_Set_WiFi_Mode", "PLANE_COMMAND", {special(&utc_now), need("token"), get("channel_id"),            \
                                                   need("plane_id"), fixed(4), fixed(1), need("wifi_mode"),          \
                                                   fixed(0)}),                                                       \
    unacknowledged("SF_Set_WiFi_Mode", {}, {param_or("wifi_mode", 0), param_or("channel_id", 0)}),                   \
    server_method("set_wifi_mode", with_tail({req("wifi_mode", truncated(range::kByte)),             \
      opt("channel_id", 0, whole(range::kWord))}, false),                       \
      addressed({int_arg("wifi_mode"), arg("channel_id")})))

// The facade's command methods: one row each, keyed by the NAME of the command whose control-server
// method it calls (a special's own step may call several, listed in its row). Rows are in the order
// of the facade's methods; the column expressions are expanded only in src/velkiron/commands.cpp,
// where their builders are declared.
//
// F(NAME, AREA, METHOD, GUARD, OUTCOME, PARAMS, CALL, DOC)
//   AREA     the facade's part (flight, device), METHOD the method's name
//   GUARD    what it makes sure of first (Link, Connected, Ready, Moving, MovingNoBattery), OUTCOME
//            how the server's value becomes its result (Parsed, or Sent for a command that waits for nothing)
//   PARAMS   its parameters as its signature shows them: name, type, default; led, blocking, speed
//   CALL     the server call's arguments in order, each converted from a parameter (whole, truncated,
//            coordinate, member, limited, pick: a range is the table's named one; the LED word is read
//            first, the others in order), `.as(key)` passed by keyword; device(code, ...) for a device
//            command; special(step, commands) for a shape of its own
//   DOC      what it does, its own arguments, the errors beyond its guard's
#define TARVIK_FACADE_COMMANDS(F)                                                                                       \
  F(S_Fly_Takeoff, flight, "takeoff", MovingNoBattery, Parsed,                                                          \
    params({{"height_cm", "int", "100"}, led, blocking, {"flags", "TakeoffFlags | int", "TakeoffFlags.NONE"}}),         \
    call({led_word, whole("flags", range::kSigned16).as("flags"),                                                       \
          whole("height_cm", range::kTakeoffHeightCm).as("height"), ready_to("take off"), blocking_flag}),              \
    doc("Takes off and climbs to height_cm.",                                                                           \
        {"height_cm: the height in centimetres, a whole number from 100 to 3000.",                                      \
         "flags: TakeoffFlags (or their number) sent with the command."},                                               \
        {"NotReady: or when the drone's last status report is not 'ready' (status 2)."}))                               \
  F(S_Fly_Touchdown, flight, "land", Connected, Parsed, params({led, blocking}), call({led_word, blocking_flag}),       \
    doc("Lands where the drone is. Needs only a connection (no heartbeat, no battery test)."))                          \
  /* The Direction members FORWARD, BACK, LEFT, RIGHT, UP, DOWN select the commands in this order. */                   \
  F(S_Fly_Forward, flight, "move", Moving, Parsed,                                                                      \
    params({{"direction", "Direction"}, {"distance_cm", "int"}, led, blocking, speed}),                                 \
    special(&send_move, {SysCommand::S_Fly_Forward, SysCommand::S_Fly_Back, SysCommand::S_Fly_Left,                     \
                         SysCommand::S_Fly_Right, SysCommand::S_Fly_Up, SysCommand::S_Fly_Down}),                       \
    doc("Moves distance_cm in a straight line in direction.",                                                           \
        {"direction: a Direction (or its number).",                                                                     \
         "distance_cm: a whole number of centimetres from 5 to 500 (a negative one counts as its size)."},              \
        {"ValueError: a direction that is no Direction."}))                                                             \
  /* Left from 0 up, right below it. */                                                                                 \
  F(S_Fly_TurnLeft, flight, "rotate", Moving, Parsed, params({{"angle_degrees", "int"}, led, blocking}),                \
    special(&send_rotate, {SysCommand::S_Fly_TurnLeft, SysCommand::S_Fly_TurnRight}),                                   \
    doc("Turns on the spot by angle_degrees.",                                                                          \
        {"angle_degrees: a whole number from -360 to 360: left when 0 or more, right when negative."}))                 \
  F(S_Fly_StraightFlight, flight, "move_to", Moving, Parsed,                                                            \
    params({{"x", "float"}, {"y", "float"}, {"z", "float"}, led, blocking, speed}),                                     \
    call({speed_cms, coordinate("x"), coordinate("y"), coordinate("z"), led_word, blocking_flag}),                      \
    doc("Flies straight to the point x, y, z.",                                                                         \
        {"x, y, z: the point in centimetres, each truncated to a whole number of 16 bits."}))                           \
  F(S_Fly_CurvilinearFlight, flight, "curve_to", Moving, Parsed,                                                        \
    params({{"x", "float"}, {"y", "float"}, {"z", "float"}, {"ccw", "bool", "True"}, led, blocking}),                   \
    call({pick("ccw", "1", "0"), coordinate("x"), coordinate("y"), coordinate("z"), led_word, blocking_flag}),                   \
    doc("Flies a curve to the point x, y, z.",                                                                          \
        {"x, y, z: the point in centimetres, each truncated to a whole number of 16 bits.",                             \
         "ccw: curve counter-clockwise (True) or clockwise (False)."}))                                                 \
  F(S_Fly_RadiusAround, flight, "circle", Moving, Parsed, params({{"radius_cm", "int"}, led, blocking}),                \
    call({whole("radius_cm", range::kSigned16), led_word, blocking_flag}),                                              \
    doc("Flies a horizontal circle.", {"radius_cm: the radius in centimetres, a whole number of 16 bits."}))            \
  F(S_Fly_Vertical_Circle, flight, "vertical_circle", Moving, Parsed, params({{"radius_cm", "int"}, blocking}),         \
    call({whole("radius_cm", range::kSigned16), blocking_flag}),                                                        \
    doc("Flies a vertical circle.", {"radius_cm: the radius in centimetres, a whole number of 16 bits."}))              \
  F(S_Fly_HoverFlight, flight, "hover", Ready, Parsed, params({{"duration_seconds", "float"}, led, blocking}),          \
    call({truncated("duration_seconds", range::kSeconds), led_word, blocking_flag}),                                    \
    doc("Holds its position for a while.",                                                                              \
        {"duration_seconds: seconds, truncated to a whole number from 0 to 32767."}))                                   \
  F(S_Fly_FlipForward, flight, "flip", Moving, Parsed, params({{"direction", "FlipDirection"}, led, blocking}),         \
    call({member("direction", "FlipDirection"), led_word, blocking_flag}),                                              \
    doc("Flips once.", {"direction: a FlipDirection (or its number)."}))                                                \
  F(S_Fly_Bounce, flight, "bounce", Moving, Parsed,                                                                     \
    params({{"frequency", "int"}, {"height_cm", "int"}, led, blocking}),                                                \
    call({whole("frequency", range::kRepeats), whole("height_cm", range::kDistanceCm), led_word, blocking_flag}),       \
    doc("Bounces up and down.",                                                                                         \
        {"frequency: how many times, a whole number from 1 to 10.",                                                     \
         "height_cm: the height of each bounce in centimetres, a whole number from 5 to 500."}))                        \
  F(S_Fly_TurnLeft360, flight, "spin", Moving, Parsed, params({{"rotations", "int"}, led, blocking}),                   \
    call({whole("rotations", range::kRepeats), led_word, blocking_flag}),                                               \
    doc("Turns full circles on the spot.", {"rotations: how many, a whole number from 1 to 10."}))                      \
  /* Arming and disarming send one frame and wait for nothing. */                                                       \
  F(S_Fly_unlock, flight, "arm", MovingNoBattery, Sent, params({}), call({ready_to("arm")}),                            \
    doc("Arms the motors.", {}, {"NotReady: or when the drone's last status report is not 'ready' (status 2)."}))       \
  F(S_Fly_lock, flight, "disarm", Connected, Sent, params({}), call({}), doc("Disarms the motors."))                    \
  /* Device commands: one PLANE_COMMAND each (code, ack 1, mode, data, reserve). */                                     \
  F(S_Fly_Linux_cmd, device, "sync_time", Connected, Sent, params({}), device(25),                                      \
    doc("Has the drone set its clock (the frame carries the host's time)."))                                            \
  F(S_Fly_Linux_cmd, device, "set_anti_flicker", Connected, Sent, params({{"hz_50", "bool", "True"}}),                  \
    device(23, {pick("hz_50", "0", "1")}),                                                                              \
    doc("Sets the camera's anti-flicker frequency.", {"hz_50: True for 50 Hz mains, False for 60 Hz."}))                \
  F(S_Fly_Linux_cmd, device, "get_storage_capacity", Connected, Sent, params({}), device(2),                            \
    doc("Asks the drone for its storage capacity; the answer is not returned (the drone reports it on its own)."))      \
  F(S_Fly_Linux_cmd, device, "reboot", Connected, Sent, params({}), device(24, {fixed("1")}),                           \
    doc("Reboots the drone (the link is lost until it is back)."))                                                      \
  F(S_Fly_Linux_cmd, device, "shutdown", Connected, Sent, params({}), device(24), doc("Shuts the drone down."))         \
  F(S_Fly_Linux_cmd, device, "get_mcu_version", Connected, Sent, params({}), device(27),                                \
    doc("Asks the drone for its MCU version; the answer is not returned (the drone reports it on its own)."))           \
  F(S_Fly_Linux_cmd, device, "get_firmware_version", Connected, Sent, params({}), device(21),                           \
    doc("Asks the drone for its firmware version; the answer is not returned (the drone reports it on its own)."))      \
  F(S_Fly_Linux_cmd, device, "set_qr_localization", Connected, Sent, params({{"enabled", "bool"}}),                     \
    device(10, {pick("enabled", "QRLocalizationMode.ENABLE", "QRLocalizationMode.DISABLE")}),                           \
    doc("Switches localisation by QR codes on the floor on or off.", {"enabled: on (True) or off (False)."}))           \
  F(S_Fly_Linux_cmd, device, "set_video_stream", Connected, Sent, params({{"enabled", "bool"}}),                        \
    device(9, {pick("enabled", "VideoStreamMode.ENABLE", "VideoStreamMode.DISABLE")}),                                  \
    doc("Switches the drone's live video stream on or off (start_video_stream also receives it).",                      \
        {"enabled: on (True) or off (False)."}))                                                                        \
  F(S_Fly_Linux_cmd, device, "set_camera_angle", Connected, Sent,                                                       \
    params({{"mode", "CameraPitchMode"}, {"angle", "int", "0"}}),                                                       \
    device(8, {whole("mode", range::kByte), limited("angle", 0, 90)}),                                                  \
    doc("Moves the camera's pitch.",                                                                                    \
        {"mode: a CameraPitchMode (or its number, 0 to 255).", "angle: degrees, brought into 0..90, then a whole number."})) \
  /* 255: the most the one-byte field holds. */                                                                         \
  F(S_Fly_Linux_cmd, device, "fire_laser", Connected, Sent,                                                             \
    params({{"mode", "LaserMode", "LaserMode.SINGLE_SHOT"}, {"frequency", "int", "10"}, {"ammo", "int", "100"}}),       \
    device(7, {whole("mode", range::kByte), limited("frequency", 1, 14), limited("ammo", 1, 255)}),                     \
    doc("Fires the laser.",                                                                                             \
        {"mode: a LaserMode (or its number, 0 to 255).", "frequency: shots a second, brought into 1..14.",              \
         "ammo: shots, brought into 1..255."}))                                                                         \
  F(S_Fly_Linux_cmd, device, "set_video", Link, Sent, params({{"recording", "bool"}}),                                  \
    device(6, {pick("recording", "VideoMode.START", "VideoMode.STOP")}),                                                \
    doc("Starts or stops the drone's on-board video recording.", {"recording: start (True) or stop (False)."}))         \
  F(S_Fly_Linux_cmd, device, "set_clamp", Link, Sent,                                                                   \
    params({{"is_open", "bool | None", "None"}, {"angle", "int | None", "None"}}), special(&send_clamp, {}, &check_clamp), \
    doc("Moves the clamp: to angle when given, else opens or closes it.",                                               \
        {"is_open: open (True) or close (False); read only without angle.",                                             \
         "angle: the clamp's angle, a whole number from 0 to 65535."},                                                  \
        {"ValueError: neither is_open nor angle given (nothing is sent)."}))                                            \
  F(S_Fly_Linux_cmd, device, "set_electromagnet", Link, Sent, params({{"on", "bool"}}),                                 \
    device(26, {pick("on", "ElectromagnetMode.ON", "ElectromagnetMode.OFF")}),                                          \
    doc("Switches the electromagnet on or off.", {"on: on (True) or off (False)."}))                                    \
  /* The LED. */                                                                                                        \
  F(S_Fly_Lamplight, device, "set_led", Link, Parsed,                                                                   \
    params({{"led_or_r", "LEDConfig | int"}, {"g", "int", "0"}, {"b", "int", "0"}, {"mode", "LEDMode", "LEDMode.CONSTANT"}, \
            {"duration", "int", "0"}}),                                                                                 \
    special(&send_led),                                                                                                 \
    doc("Sets the drone's light: to an LEDConfig, or to a colour and mode.",                                            \
        {"led_or_r: an LEDConfig (then g, b and mode are not read), or the red channel.",                               \
         "g, b: the green and blue channels; each channel a whole number from 0 to 255.", "mode: an LEDMode.",          \
         "duration: whole seconds from 0 to 32767."}))                                                                  \
  F(S_Fly_Enable_LED, device, "enable_led", Connected, Parsed, params({blocking}), call({blocking_flag}),               \
    doc("Switches the drone's light on."))                                                                              \
  F(S_Fly_Disable_LED, device, "disable_led", Connected, Parsed, params({blocking}), call({blocking_flag}),             \
    doc("Switches the drone's light off."))                                                                             \
  F(S_Fly_Cancel_RGB, device, "cancel_rgb_animation", Connected, Parsed, params({blocking}), call({blocking_flag}),     \
    doc("Stops the light's animation."))                                                                                \
  F(S_Fly_Set_RGB_Brightness, device, "set_rgb_brightness", Connected, Parsed, params({{"brightness", "int"}, blocking}), \
    call({whole("brightness", range::kSigned16), blocking_flag}),                                                       \
    doc("Sets the light's brightness.", {"brightness: a whole number of 16 bits (signed)."}))                           \
  /* Flight settings. */                                                                                                \
  F(S_Fly_Set_Avoidance, device, "set_avoidance_direction", Ready, Parsed,                                              \
    params({{"direction", "Direction"}, {"distance_cm", "float", "0"}, {"barrier_mask", "BarrierMask | int", "BarrierMask.ALL"}, \
            blocking}),                                                                                                 \
    special(&send_avoidance),                                                                                           \
    doc("Sets obstacle avoidance along one direction.",                                                                 \
        {"direction: a Direction (or its number, 0 to 127).",                                                           \
         "distance_cm: the distance kept in centimetres, truncated to a whole number of 16 bits.",                      \
         "barrier_mask: the sensor sides used, a BarrierMask (or its number, 0 to 255)."}))                             \
  F(S_Fly_Get_Product_ID, device, "get_product_id", Connected, Parsed, params({}), call({}),                            \
    doc("Asks the drone for its product id; the id is not returned (the drone reports it on its own)."))                \
  F(S_Fly_Set_Velocity, device, "set_velocity_level", Connected, Parsed,                                                \
    params({{"level", "VelocityLevel | int"}, {"horizontal_vel", "int", "0"}, blocking}),                               \
    call({whole("level", range::kSigned16), whole("horizontal_vel", range::kSigned16), blocking_flag}),                 \
    doc("Sets the flight speed level.",                                                                                 \
        {"level: a VelocityLevel (or a whole number of 16 bits).",                                                      \
         "horizontal_vel: the horizontal speed, a whole number of 16 bits."}))                                          \
  F(S_Fly_Set_Yawrate, device, "set_yaw_rate_level", Connected, Parsed, params({{"level", "int"}, blocking}),           \
    call({whole("level", range::kSigned16), blocking_flag}),                                                            \
    doc("Sets the turning speed level.", {"level: a whole number of 16 bits."}))                                        \
  F(S_Fly_Enable_Battery_FS, device, "enable_battery_failsafe", Connected, Parsed, params({}), call({}),                \
    doc("Switches the battery fail-safe on."))                                                                          \
  F(S_Fly_Disable_Battery_FS, device, "disable_battery_failsafe", Connected, Parsed, params({}), call({}),              \
    doc("Switches the battery fail-safe off."))                                                                         \
  F(S_Fly_Set_Parameter, device, "set_parameters", Connected, Parsed,                                                   \
    params({{"velocity", "int", "0"}, {"yaw_rate", "int", "0"}, {"brightness", "int", "0"}, {"avoidance", "bool", "False"}, \
            {"battery_failsafe", "bool", "False"}, {"fast_land", "bool", "False"}}),                                    \
    special(&send_parameters),                                                                                          \
    doc("Sets several settings in one frame.",                                                                          \
        {"velocity, yaw_rate: the speed and turning levels, each a whole number from 0 to 255.",                        \
         "brightness: must be 0 (the frame has no room for a brightness).",                                             \
         "avoidance, battery_failsafe: switch obstacle avoidance and the battery fail-safe.",                           \
         "fast_land: must be False (the frame has no room for it)."}))                                                  \
  F(S_Fly_Operate, device, "set_operate_status", Connected, Parsed, params({{"status", "int"}}),                        \
    call({whole("status", range::kSigned16)}),                                                                          \
    doc("Sets the drone's operating status.", {"status: a whole number of 16 bits."}))                                  \
  F(S_Fly_Set_Land_Speed, device, "set_land_speed", Connected, Parsed, params({{"fast", "bool", "False"}}),             \
    call({given("fast")}), doc("Sets the landing speed.", {"fast: fast (True) or normal (False) landing."}))            \
  F(S_Fly_Set_Video_Resolution, device, "set_video_resolution", Connected, Parsed,                                      \
    params({{"resolution", "VideoResolution | int"}}), call({whole("resolution", range::kWord)}),                       \
    doc("Sets the camera's video resolution.", {"resolution: a VideoResolution (or its number, 0 to 65535)."}))         \
  F(S_Fly_Barrier_aircraft, device, "set_barrier_mode", Link, Parsed, params({{"enabled", "bool"}}),                    \
    call({pick("enabled", "BarrierMode.ENABLE", "BarrierMode.DISABLE")}),                                         \
    doc("Switches obstacle avoidance on or off.", {"enabled: on (True) or off (False)."}))                              \
  /* Wi-Fi: one setting, or a shortcut sending the member its flag selects. */                                          \
  F(S_Fly_Set_WiFi_Mode, device, "set_wifi_mode", Connected, Parsed,                                                    \
    params({{"mode", "WiFiMode | int"}, {"channel_id", "int", "0"}}),                                                   \
    call({whole("mode", range::kByte), whole("channel_id", range::kWord)}),                                             \
    doc("Sends one Wi-Fi setting.",                                                                                     \
        {"mode: a WiFiMode (or its number, 0 to 255).", "channel_id: the channel, a whole number from 0 to 65535."}))   \
  F(S_Fly_Set_WiFi_Mode, device, "set_wifi_band", Connected, Parsed, params({{"band_5ghz", "bool", "False"}}),          \
    call({pick("band_5ghz", "WiFiMode.BAND_5GHZ", "WiFiMode.BAND_2_4GHZ")}),                                      \
    doc("Selects the Wi-Fi band.", {"band_5ghz: 5 GHz (True) or 2.4 GHz (False)."}))                                    \
  F(S_Fly_Set_WiFi_Mode, device, "set_wifi_power", Connected, Parsed, params({{"high", "bool", "True"}}),               \
    call({pick("high", "WiFiMode.POWER_HIGH", "WiFiMode.POWER_LOW")}),                                            \
    doc("Selects the Wi-Fi transmit power.", {"high: high (True) or low (False) power."}))                              \
  F(S_Fly_Set_WiFi_Mode, device, "set_wifi_broadcast", Connected, Parsed, params({{"enabled", "bool", "True"}}),        \
    call({pick("enabled", "WiFiMode.BROADCAST_ON", "WiFiMode.BROADCAST_OFF")}),                                   \
    doc("Switches the broadcast of the network name on or off.", {"enabled: on (True) or off (False)."}))               \
  F(S_Fly_Set_WiFi_Mode, device, "set_wifi_channel", Connected, Parsed,                                                 \
    params({{"manual", "bool", "False"}, {"channel_id", "int", "0"}}),                                                  \
    call({pick("manual", "WiFiMode.CHANNEL_MANUAL", "WiFiMode.CHANNEL_AUTO"),                                     \
          whole("channel_id", range::kWord)}),                                                                          \
    doc("Selects the Wi-Fi channel: channel_id, or the drone's own choice.",                                            \
        {"manual: use channel_id (True) or choose automatically (False).",                                              \
         "channel_id: the channel, a whole number from 0 to 65535."}))                                                  \
  F(S_Fly_Set_WiFi_Mode, device, "set_wifi_ap_mode", Connected, Parsed, params({}),                                     \
    call({fixed("WiFiMode.AP_MODE")}),                                                                                  \
    doc("Puts the drone's Wi-Fi into access-point mode."))
// clang-format on

namespace tarvik {

namespace commands {

// A whole number from lo to hi: the range of a command's parameter, shared by its task row and
// the facade method that checks it before anything is sent.
struct Range {
  // Both ends are allowed values: Range{5, 500} takes 5 and 500 themselves, and Range{0, 0} takes
  // 0 alone. `lo` must not exceed `hi`, or no value fits. The type has 64 bits because kUnsigned32
  // reaches 4294967295, more than a signed 32-bit integer holds. Several error and doc strings in
  // the tables above repeat these limits in words, so a changed range needs those strings changed
  // by hand.
  std::int64_t lo, hi;
};

namespace range {
// Named by the takeoff's task row, by its server method and by the facade's takeoff, so the three
// refuse the same heights: 99 is refused, 100 and 3000 are taken. The server method and the facade
// both default to 100, the lowest value allowed. Raising `lo` alone would leave that default
// outside its own range. The task row's error text and the facade's doc also spell out 100 and
// 3000.
inline constexpr Range kTakeoffHeightCm{100, 3000};  // takeoff (the firmware's least is 100)
// The server methods of all six straight moves use it, for `distance` in four of them and for
// `height` in up and down. The command picks the side, not a sign, so -50 is out of range there,
// although the facade's move counts a negative distance as its size. For the bounce it limits the
// height in the task row, the server method and the facade alike, so narrowing it for moves
// narrows the bounce as well.
inline constexpr Range kDistanceCm{5, 500};          // a straight move, a bounce's height
// The count sets how long a task may wait: ten seconds a turn for the left spin and three a
// bounce, so the upper end of 10 keeps each wait to 100 and 30 seconds. The lower end of 1 rules
// out a wait of no length. The left spin's task row applies the range when the call blocks, its
// server method in either case. The right spin's task row has its own limits, 0 to 10, written as
// plain numbers, and does not follow a change made here.
inline constexpr Range kRepeats{1, 10};              // bounces and spins: the task waits for each
// Applies to the left turn, in its task row and its server method; 0 and 360 are both taken. The
// right turn does not use it: its server method takes kSignedTurnDegrees, and its task row asks
// only that an angle is present. The facade's rotate has one signed angle for both commands, so 90
// goes to the left turn and fits here, while -90 goes to the right turn.
inline constexpr Range kTurnDegrees{0, 360};         // a turn's angle (its sign picks the side)
// The fields that carry the settings and device commands' arguments.
inline constexpr Range kByte{0, 255};
// 65535 is the largest number 16 bits hold without a sign. It limits the device method's `data`,
// the duration of a QR tracking, the video resolution and the Wi-Fi channel. It is not
// interchangeable with kSigned16, though both describe 16 bits: 40000 fits only here, and -1 only
// there. Choose by whether the field is read with a sign.
inline constexpr Range kWord{0, 65535};
// Guards the width of a field, not the sense of a value: it is used for the takeoff flags, both
// circles' radii, the speed and turning levels, the horizontal speed, the light's brightness and
// the operating status. A radius of -100 passes this test just as 100 does. To narrow one of these
// parameters, give it a range of its own, in the server column and in the facade row, because a
// change here reaches all the others.
inline constexpr Range kSigned16{-32768, 32767};
// With 127 in the high byte and 255 in the low one the word is 127 * 256 + 255 = 32767, the
// largest signed 16-bit number; 128 would already give 32768 and run into the sign bit. The server
// methods use it for the light's `mode` and for the avoidance `direction`. Values of those two
// that reach 128 therefore need another layout of the word, not just a wider range.
inline constexpr Range kHighByte{0, 127};  // the high byte of a signed 16-bit word
// Used for the four numbers of the line-walking query: fun_id, dist, tv and way_color. The test is
// made on a signed 64-bit value, so -1 is seen as below 0 and refused, where a plain conversion to
// an unsigned 32-bit field would turn it into 4294967295.
inline constexpr Range kUnsigned32{0, 4294967295};
// Limits the qr_id of the QR alignment query, the one whole number in these tables that may use a
// full signed 32-bit field. The lower end is the negation of 2147483648, a literal that already
// has a type wider than 32 bits, so writing it this way does not overflow.
inline constexpr Range kSigned32{-2147483648, 2147483647};
// Keeps a parameter in a method's signature while refusing every value that could not be sent.
// set_parameter uses it for `brightness`: the default 0 and an explicit 0 pass, and 1 is refused
// before a frame goes out, so no caller is told that a brightness was set when the frame has no
// place for one. `fast_land` in the same method is held to False for the same reason.
inline constexpr Range kNone{0, 0};                  // a field with no room for the value: only 0
// Only the server method single_fly_turnright uses it. Both 90 and -90 pass, whereas kTurnDegrees
// would refuse -90. The ends are symmetrical, so the sign never decides whether an angle is
// accepted, only its size does: 361 and -361 are both refused. The facade's rotate documents the
// same span for its own signed angle.
inline constexpr Range kSignedTurnDegrees{-360, 360};  // a right turn's angle may carry its sign
// Belongs to the `direction` of single_fly_somersault, the server method of the S_Fly_FlipForward
// row, which can flip any of the four ways. The other three flips have server methods of their own
// that take no direction. The facade's flip goes through the S_Fly_FlipForward row too, so its
// FlipDirection must land in 0 to 3. A further direction would need `hi` raised along with the
// enumeration.
inline constexpr Range kFlip{0, 3};                    // a flip's direction (FlipDirection)
// The top end is a little over nine hours. It limits the light's `duration` and the hover's. The
// facade's hover truncates first, so 2.9 seconds are sent as 2 and 0.5 as 0, which is in range.
// The hover's server method takes whole numbers, while the light's truncates, so the same fraction
// can be refused by one and accepted by the other when they are called directly.
inline constexpr Range kSeconds{0, 32767};             // whole seconds in a signed 16-bit field
// An LED word: red, green, blue from the lowest byte, the light mode (1 to 64) in the top byte.
inline constexpr Range kLedWord{0, 0x40FFFFFF};
}  // namespace range

// What a command does to the drone's motion.
enum class Effect : std::uint8_t {
  // Takes in more than lights and settings: the hover, the target and colour queries, and the
  // device command method, through which a reboot or a shutdown also goes. effect_of gives the
  // same answer for a number that has no row, so `still` does not prove that a command exists. As
  // the first member it has the value 0, which is also what a zero-initialised Effect holds.
  still,    // none (lights, settings, hovering)
  // Covers commands that do not look like flights as well: arming (S_Fly_unlock), line walking, QR
  // tracking and QR alignment. The EFFECT column is the one place where this is stated, so a new
  // command that can set the drone moving has to say `moves` in its row. Entered as `still`, it
  // would not be among the commands that a stopped link refuses.
  moves,    // starts motion: a stopped link refuses it before it is sent
  // Held by S_Fly_Touchdown alone. Being a member of its own, and not one of the `moves`, keeps
  // the landing out of the refusal that a stopped link gives to moving commands. A second landing
  // command should carry this effect too, or nothing that goes by the effect will know that it
  // ends the flight.
  lands,    // halts the sticks and lands
  // Held by S_Fly_lock alone. Its counterpart S_Fly_unlock is not the mirror image here: arming
  // counts as `moves`, because it belongs with the commands that a stopped link must refuse, while
  // disarming does not.
  disarms,  // locks the motors: no sticks after it
};

// One command's numbers, as the table gives them.
struct Numbers {
  // Made from the row's NAME by the preprocessor, so it is spelled exactly like the enumerator,
  // for example "S_Fly_Takeoff". The view points at a string literal and stays valid for the whole
  // run, which lets the name arrays below copy it freely.
  std::string_view name;
  // The number in SysCommand. It is not the row's position: S_Fly_TurnRight stands tenth in the
  // table and has number 13, and S_Fly_unlock, with number 10, stands far below it. Search the
  // rows for a number instead of using it as an index.
  std::int32_t command;
  // The number in UserTask. It equals the command number for 1 to 8 and from 23 on, and differs
  // for every command numbered 9 to 22: the left turn is command 9 and task 11, the circle command
  // 12 and task 22. Code that is tried only with simple moves or settings will therefore not show
  // that the two numbers were mixed up.
  std::int32_t task;
  // Copied from the row as written. The macro below puts `Effect::` before the word in the EFFECT
  // column, so a misspelt effect stops the build and cannot quietly become `still`.
  Effect effect;
};

// Keeps the first four columns of a row and drops the rest through `...`. The dropped columns name
// builders that are not declared here; since their text never reaches the output, this header
// compiles without them. Each expansion ends with a comma, so the rows join into one initialiser
// list, in which a comma after the last element is allowed. The macro is removed right after its
// single use.
#define TARVIK_COMMAND_NUMBERS(name, command, task, effect, ...) Numbers{#name, command, task, Effect::effect},
// One entry per row, in the table's order, which is not the order of either number column: the
// entry at index 9 is S_Fly_TurnRight, command 13 and task 12. It is a compile-time constant,
// which the array sizes, the checks and the enumerations below need. Everything that wants an
// entry by number has to search it or go through names_by.
inline constexpr Numbers kRows[] = {TARVIK_COMMANDS(TARVIK_COMMAND_NUMBERS)};
#undef TARVIK_COMMAND_NUMBERS

// 48 with the present rows. It is both the number of rows and the highest number a row may carry,
// so adding a row raises the limit by itself and removing one from the middle leaves a number
// above the limit, which the checks below report. The cast gives a signed value that compares with
// the signed columns without mixing signs.
inline constexpr int kCount = static_cast<int>(std::size(kRows));

// The names by number (index 0 is number 1) of the command or the task column.
template <std::int32_t Numbers::*Column>
constexpr std::array<std::string_view, kCount> names_by() {
  // The braces fill each slot with an empty view. A constant expression may not read an
  // uninitialised element, and a number that no row used would show as an empty name; the checks
  // below make sure that no such slot is left.
  std::array<std::string_view, kCount> out{};
  // Moves each name from its row to the slot of its number. S_Fly_TurnRight goes to index 12 by
  // the command column and to index 11 by the task column. A number of 0 or one above kCount would
  // index outside the array; in a constant expression that is a compile error, not a stray write.
  // Two rows with one number would overwrite each other silently, which is why uniqueness is
  // checked separately.
  for (const Numbers& r : kRows) out[r.*Column - 1] = r.name;
  return out;
}

// Each number of a column is 1..count and used once.
template <std::int32_t Numbers::*Column>
constexpr bool numbered_once() {
  // One slot more than there are rows, so that a number can index it directly: with 48 rows the
  // indices run from 0 to 48, and slot 0 is never touched because 0 is refused first.
  std::array<int, kCount + 1> seen{};
  // Checking for range and repeats is enough to prove that there are no gaps: kCount rows with
  // kCount different numbers, all within 1..kCount, must use each number once. No second pass over
  // `seen` is needed.
  for (const Numbers& r : kRows) {
    // The order of the tests matters: both range tests run before `seen` is indexed, so a wrong
    // number cannot reach outside the array. The increment yields the old count, 0 for a number
    // met the first time and 1 the second time, so a repeat returns false at the second row that
    // carries it.
    if (r.*Column < 1 || r.*Column > kCount || seen[r.*Column]++) return false;
  }
  // Reached only when no row failed, which for a column means that its numbers are some ordering
  // of 1 to kCount.
  return true;
}
// Runs in every build that includes this header. After a 49th row is added, one row has to carry
// command number 49; reusing 48 or jumping to 50 stops the build here. Without it names_by could
// drop a name unseen, and SysCommand could hold two members of equal value.
static_assert(numbered_once<&Numbers::command>(), "each SysCommand number is 1..count and used once");
// The task column needs its own check because its numbers are arranged differently from the
// command column. A row whose command number is right can still repeat another row's task number,
// for instance when a row is copied and only its first number is changed.
static_assert(numbered_once<&Numbers::task>(), "each UserTask number is 1..count and used once");

// Indexed by command number minus one: index 8 is "S_Fly_TurnLeft" and index 12 is
// "S_Fly_TurnRight". A caller has to rule out 0 and numbers above kCount before it subtracts,
// since the array itself has slots only for real commands.
inline constexpr auto kCommandNames = names_by<&Numbers::command>();
// The same names in task order, so the same index gives another name: index 8 is "S_Fly_unlock"
// here and index 12 is "S_Fly_TurnLeft360". Use it with UserTask numbers only.
inline constexpr auto kTaskNames = names_by<&Numbers::task>();

// The effect of the command numbered `command`; still for a number outside the table.
constexpr Effect effect_of(std::int32_t command) {
  // A plain search, because the rows are not sorted by number. The numbers are unique, so the
  // first match is the only one. For 11 it passes the rows until S_Fly_lock and returns `disarms`.
  for (const Numbers& r : kRows)
    if (r.command == command) return r.effect;
  // Also the answer for the two boundary members of SysCommand, 0 and kCount + 1. Code that must
  // tell an unknown command from a harmless one has to check the number itself before asking for
  // the effect.
  return Effect::still;
}

}  // namespace commands

// Turns a row into one enumerator, as in `S_Fly_Takeoff = 1,`. The comma that ends each expansion
// is what separates the last command from `_count` in the enumeration below. There `_first` is 0
// and `_count` is 49 with 48 rows, so a real command lies strictly between the two; neither of
// them is a command, and a loop over the commands must leave out both ends.
#define TARVIK_COMMAND_MEMBER(name, command, ...) name = command,
// The drone commands, numbered by the table's COMMAND column.
enum class SysCommand : std::int32_t { _first = 0, TARVIK_COMMANDS(TARVIK_COMMAND_MEMBER) _count = commands::kCount + 1 };
#undef TARVIK_COMMAND_MEMBER

// Lets callers ask with the enumerator instead of a bare number, and keeps a UserTask from being
// passed by mistake, since scoped enumerations do not convert into each other. The value goes to
// the search by number, so SysCommand::S_Fly_Touchdown gives `lands`, and a value cast from a
// number without a row gives `still`.
constexpr commands::Effect effect_of(SysCommand c) { return commands::effect_of(static_cast<std::int32_t>(c)); }

namespace orvo {
// Takes the third column where the macro for SysCommand takes the second. The two enumerations
// thus share their names but not their values. Going from one to the other by casting the number
// is wrong for part of the table: SysCommand::S_Fly_TurnLeft is 9, and 9 as a UserTask is
// S_Fly_unlock, so a turn would become arming. Go by the name or by the row instead.
#define TARVIK_TASK_MEMBER(name, command, task, ...) name = task,
// The user tasks: the same names, numbered by the table's TASK column.
enum class UserTask : std::int32_t { _first = 0, TARVIK_COMMANDS(TARVIK_TASK_MEMBER) _count = commands::kCount + 1 };
#undef TARVIK_TASK_MEMBER
}  // namespace orvo

}  // namespace tarvik

namespace tarvik::commands {

// The control server's method of each command, by command number (index 0 is number 1; empty for
// a command without one): the name the SERVER column's builder takes first.
#define server_method(method, ...) method
// Like its neighbours, stands in for a real builder only while the names are gathered: it keeps
// the first argument and drops the others unexpanded, so the ranges and converters they name need
// not exist here. `led_method("single_fly_turnleft", "angle", ...)` becomes just
// "single_fly_turnleft". Turns, the left spin, the forward flip and the horizontal circle use this
// builder. The macro must be removed afterwards, or it would rewrite the real builder of that name
// in every file that includes this header.
#define led_method(method, ...) method
// Serves the six straight moves, whose rows also give the parameter's name and its range. The
// first argument has to stay a string literal, because it becomes the start of a std::string_view
// in a constant.
#define move_method(method, ...) method
// The back, left and right flips pass the name and nothing else. C++20 allows a call to leave out
// the `...` part altogether, comma included, so the same pattern of macro works for them.
#define flip_method(method, ...) method
// Serves the five vision rows. Their long argument lists, with reply shapes and waiting times, are
// dropped whole, however many arguments a row gives, so those lists can grow without a change
// here. The names kept are the ones behind the five query constants further down.
#define server_query(method, ...) method
#define server_none() ""
#define TARVIK_SERVER_NAME(name, command, task, effect, encoding, task_row, server) std::pair{command, std::string_view(server)},
// Each element carries its command number beside the name and stands in the table's order, so look
// it up by the number in the pair and not by index: the element at index 9 belongs to command 13.
// The element type is written out because an array declared with `auto` cannot be formed from a
// braced list. The names stay valid for the whole run, as they are string literals.
inline constexpr std::pair<std::int32_t, std::string_view> kServerNames[] = {TARVIK_COMMANDS(TARVIK_SERVER_NAME)};
#undef TARVIK_SERVER_NAME
#undef server_none
#undef server_query
#undef flip_method
#undef move_method
#undef led_method
#undef server_method

// The one link from a command to the server method that carries it out. The names cannot be worked
// out from the enumerators: S_Fly_FlipForward leads to "single_fly_somersault" and
// S_Fly_TurnLeft360 to "single_fly_autogyration360". Being constexpr, it also lets the constants
// below be settled while compiling, so a method renamed in the table is followed by each of them.
constexpr std::string_view server_method_of(SysCommand c) {
  // Searches by command number and stops at the first match, which is the only one because command
  // numbers are unique. For S_Fly_Linux_cmd, number 23, it gives "Plane_Linux_cmd".
  for (const auto& [command, method] : kServerNames)
    if (command == static_cast<std::int32_t>(c)) return method;
  // An empty view comes back for a number without a row, but also from the loop for the two
  // commands whose row says server_none(). Empty therefore means that there is no method to call,
  // not that the command is unknown, and a caller should test for it before using the name.
  return {};
}

// The method of the device commands: the facade's device rows and its photo.
inline constexpr std::string_view kDeviceCommandMethod = server_method_of(SysCommand::S_Fly_Linux_cmd);
// The vision queries of the facade's vision methods.
inline constexpr std::string_view kTargetQuery = server_method_of(SysCommand::S_Fly_AiIdentifies),
                                  kQrAlignQuery = server_method_of(SysCommand::S_Fly_Qr_align),
                                  kQrTrackingQuery = server_method_of(SysCommand::S_Fly_Qr_tracking),
                                  kColorQuery = server_method_of(SysCommand::S_Fly_ColorRecog),
                                  kLineQuery = server_method_of(SysCommand::S_Fly_Line_walking);

}  // namespace tarvik::commands
