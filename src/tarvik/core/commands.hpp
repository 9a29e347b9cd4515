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
// clang-format on

namespace tarvik {

namespace commands {

// A whole number from lo to hi: the range of a command's parameter, shared by its task row and
// the facade method that checks it before anything is sent.
struct Range {
  std::int64_t lo, hi;
};

namespace range {
inline constexpr Range kTakeoffHeightCm{100, 3000};  // takeoff (the firmware's least is 100)
inline constexpr Range kDistanceCm{5, 500};          // a straight move, a bounce's height
inline constexpr Range kRepeats{1, 10};              // bounces and spins: the task waits for each
inline constexpr Range kTurnDegrees{0, 360};         // a turn's angle (its sign picks the side)
// The fields that carry the settings and device commands' arguments.
inline constexpr Range kByte{0, 255};
inline constexpr Range kWord{0, 65535};
inline constexpr Range kSigned16{-32768, 32767};
inline constexpr Range kHighByte{0, 127};  // the high byte of a signed 16-bit word
inline constexpr Range kUnsigned32{0, 4294967295};
inline constexpr Range kSigned32{-2147483648, 2147483647};
inline constexpr Range kNone{0, 0};                  // a field with no room for the value: only 0
inline constexpr Range kSignedTurnDegrees{-360, 360};  // a right turn's angle may carry its sign
inline constexpr Range kFlip{0, 3};                    // a flip's direction (FlipDirection)
inline constexpr Range kSeconds{0, 32767};             // whole seconds in a signed 16-bit field
// An LED word: red, green, blue from the lowest byte, the light mode (1 to 64) in the top byte.
inline constexpr Range kLedWord{0, 0x40FFFFFF};
}  // namespace range

// What a command does to the drone's motion.
enum class Effect : std::uint8_t {
  still,    // none (lights, settings, hovering)
  moves,    // starts motion: a stopped link refuses it before it is sent
  lands,    // halts the sticks and lands
  disarms,  // locks the motors: no sticks after it
};

// One command's numbers, as the table gives them.
struct Numbers {
  std::string_view name;
  std::int32_t command;
  std::int32_t task;
  Effect effect;
};

#define TARVIK_COMMAND_NUMBERS(name, command, task, effect, ...) Numbers{#name, command, task, Effect::effect},
inline constexpr Numbers kRows[] = {TARVIK_COMMANDS(TARVIK_COMMAND_NUMBERS)};
#undef TARVIK_COMMAND_NUMBERS

inline constexpr int kCount = static_cast<int>(std::size(kRows));

// The names by number (index 0 is number 1) of the command or the task column.
template <std::int32_t Numbers::*Column>
constexpr std::array<std::string_view, kCount> names_by() {
  std::array<std::string_view, kCount> out{};
  for (const Numbers& r : kRows) out[r.*Column - 1] = r.name;
  return out;
}

// Each number of a column is 1..count and used once.
template <std::int32_t Numbers::*Column>
constexpr bool numbered_once() {
  std::array<int, kCount + 1> seen{};
  for (const Numbers& r : kRows) {
    if (r.*Column < 1 || r.*Column > kCount || seen[r.*Column]++) return false;
  }
  return true;
}
static_assert(numbered_once<&Numbers::command>(), "each SysCommand number is 1..count and used once");
static_assert(numbered_once<&Numbers::task>(), "each UserTask number is 1..count and used once");

inline constexpr auto kCommandNames = names_by<&Numbers::command>();
inline constexpr auto kTaskNames = names_by<&Numbers::task>();

// The effect of the command numbered `command`; still for a number outside the table.
constexpr Effect effect_of(std::int32_t command) {
  for (const Numbers& r : kRows)
    if (r.command == command) return r.effect;
  return Effect::still;
}

}  // namespace commands

#define TARVIK_COMMAND_MEMBER(name, command, ...) name = command,
// The drone commands, numbered by the table's COMMAND column.
enum class SysCommand : std::int32_t { _first = 0, TARVIK_COMMANDS(TARVIK_COMMAND_MEMBER) _count = commands::kCount + 1 };
#undef TARVIK_COMMAND_MEMBER

constexpr commands::Effect effect_of(SysCommand c) { return commands::effect_of(static_cast<std::int32_t>(c)); }

namespace orvo {
#define TARVIK_TASK_MEMBER(name, command, task, ...) name = task,
// The user tasks: the same names, numbered by the table's TASK column.
enum class UserTask : std::int32_t { _first = 0, TARVIK_COMMANDS(TARVIK_TASK_MEMBER) _count = commands::kCount + 1 };
#undef TARVIK_TASK_MEMBER
}  // namespace orvo

}  // namespace tarvik
