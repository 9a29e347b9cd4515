// Velkiron: device commands (clock, camera, storage, power, versions, QR localisation, video,
// laser, clamp, electromagnet), the LED, flight settings and Wi-Fi. Each method is one row: its
// parameters, its guard, and the step that shapes the arguments and makes the one control-server
// call; the result becomes a CommandResult.
//
// Device commands are one PLANE_COMMAND each (Plane_Linux_cmd: code, ack 1, mode, data,
// reserve) and wait for nothing: SUCCESS once the frame went out, never for a frame that did not.
// Commands without a connection test of their own still refuse to run before the first connect.
#include <cmath>
#include <optional>

#include "velkiron/facade.hpp"
#include "velkiron/names.hpp"

namespace velkiron {

namespace {

using namespace pybind11::literals;

const Name kLEDConfig("LEDConfig"), kLEDMode("LEDMode"), kWiFiMode("WiFiMode");

py::object member(const Name& enumeration, const char* name) { return global(enumeration).attr(name); }

py::object int_of(py::handle v) {
  PyObject* i = PyNumber_Long(v.ptr());
  if (!i) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(i);
}

bool less(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// max(lo, min(hi, v)) as the host computes it.
py::object limited(py::handle v, long lo, long hi) {
  py::object upper = py::int_(hi), lower = py::int_(lo);
  py::object x = less(v, upper) ? py::reinterpret_borrow<py::object>(v) : upper;
  return less(lower, x) ? x : lower;
}

// A value brought into [lo, hi] first (the method's documented limit), then a whole number; read
// once, so the number clamped is the number sent.
py::object limited_whole(py::handle v, const char* name, long lo, long hi) {
  const NumberRead r = read_number(v);
  const std::string valid = "whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
  if (!r.n) refuse_number(r, v, name, valid);
  if (std::isnan(r.n->value)) raise(kInvalidParameter, name, v, valid);  // NaN has no place in the range
  return whole_number(limited(r.n->plain, lo, hi), name, lo, hi, v);
}

// ---- device commands ---------------------------------------------------------------------------

}  // namespace

py::object device_command(py::handle srv, int code, const Device& d) {
  py::object zero = py::int_(0);
  return srv.attr("Plane_Linux_cmd")(code, 1, d.mode ? d.mode : zero, d.data ? d.data : zero,
                                     d.reserve ? d.reserve : zero);
}

namespace {

template <int Code, int Mode = 0>
py::object send_plain(py::handle srv, const Args&) {
  return device_command(srv, Code, {py::int_(Mode), {}, {}});
}

// A switch: `on` selects the first member.
py::object switched(py::handle flag, const Name& enumeration, const char* on, const char* off) {
  return py::int_(member(enumeration, truthy(flag) ? on : off));
}

const Name kQRLocalizationMode("QRLocalizationMode"), kVideoStreamMode("VideoStreamMode"), kVideoMode("VideoMode"),
    kClampMode("ClampMode"), kElectromagnetMode("ElectromagnetMode"), kBarrierMode("BarrierMode");

py::object send_anti_flicker(py::handle srv, const Args& a) {
  return device_command(srv, 23, {py::int_(truthy(a[0]) ? 0 : 1), {}, {}});
}
py::object send_qr_localization(py::handle srv, const Args& a) {
  return device_command(srv, 10, {switched(a[0], kQRLocalizationMode, "ENABLE", "DISABLE"), {}, {}});
}
py::object send_video_stream(py::handle srv, const Args& a) {
  return device_command(srv, 9, {switched(a[0], kVideoStreamMode, "ENABLE", "DISABLE"), {}, {}});
}
py::object send_video(py::handle srv, const Args& a) {
  return device_command(srv, 6, {switched(a[0], kVideoMode, "START", "STOP"), {}, {}});
}
py::object send_electromagnet(py::handle srv, const Args& a) {
  return device_command(srv, 26, {switched(a[0], kElectromagnetMode, "ON", "OFF"), {}, {}});
}
py::object send_camera_angle(py::handle srv, const Args& a) {
  auto [mode, angle] = a.unpack<2>();
  py::object type = whole_number(mode, "mode", range::kByte);
  py::object data = limited_whole(angle, "angle", 0, 90);
  return device_command(srv, 8, {type, data, {}});
}
py::object send_laser(py::handle srv, const Args& a) {
  auto [mode, frequency, ammo] = a.unpack<3>();
  py::object type = whole_number(mode, "mode", range::kByte);
  py::object data = limited_whole(frequency, "frequency", 1, 14);
  py::object reserve = limited_whole(ammo, "ammo", 1, 255);  // 255: the most the one-byte field holds
  return device_command(srv, 7, {type, data, reserve});
}
// The angle read once: the checked number is the one sent.
py::object check_clamp(py::handle, const Args& a) {
  if (a[0].is_none() && a[1].is_none()) throw py::value_error("Must specify either is_open or angle");
  if (!a[1].is_none()) return py::make_tuple(a[0], whole_number(a[1], "angle", range::kWord));
  return py::none();
}
py::object send_clamp(py::handle srv, const Args& a) {
  auto [is_open, angle] = a.unpack<2>();
  if (!angle.is_none())
    return device_command(srv, 26,
                          {py::int_(member(kClampMode, "SET_ANGLE")), whole_number(angle, "angle", range::kWord), {}});
  return device_command(srv, 26, {switched(is_open, kClampMode, "OPEN", "CLOSE"), {}, {}});
}

// ---- LED -----------------------------------------------------------------------------------------

// A whole number of seconds in range::kSeconds (the field carries whole seconds): an int as
// given, a real number without a fraction as that int.
py::object checked_duration(py::handle duration) {
  py::object d = whole_number(duration, "duration", range::kSeconds);
  if (PyLong_Check(duration.ptr())) return py::reinterpret_borrow<py::object>(duration);
  return d;
}

py::object send_led(py::handle srv, const Args& a) {
  auto [led_or_r, g_arg, b_arg, mode_arg, duration] = a.unpack<5>();
  py::object r, g, b, mode;
  if (py::isinstance(led_or_r, global(kLEDConfig))) {
    r = led_or_r.attr("r");
    g = led_or_r.attr("g");
    b = led_or_r.attr("b");
    mode = led_or_r.attr("mode");
  } else {
    r = py::reinterpret_borrow<py::object>(led_or_r);
    g = py::reinterpret_borrow<py::object>(g_arg);
    b = py::reinterpret_borrow<py::object>(b_arg);
    mode = py::reinterpret_borrow<py::object>(mode_arg);
  }
  r = whole_number(r, "r", range::kByte);
  g = whole_number(g, "g", range::kByte);
  b = whole_number(b, "b", range::kByte);
  if (!py::isinstance(mode, global(kLEDMode))) invalid("mode", mode, "an LEDMode member");
  py::object seconds = checked_duration(duration);
  return srv.attr("single_fly_lamplight")(r, g, b, seconds, mode.attr("value"));
}

template <const char* Method>
py::object send_blocking(py::handle srv, const Args& a) {
  return srv.attr(Method)("blocking"_a = a[0]);
}
constexpr char kEnableLed[] = "enable_led", kDisableLed[] = "disable_led", kCancelRgb[] = "cancel_rgb";

py::object send_brightness(py::handle srv, const Args& a) {
  return srv.attr("set_rgb_brightness")(whole_number(a[0], "brightness", range::kSigned16), "blocking"_a = a[1]);
}

// ---- flight settings -------------------------------------------------------------------------------

py::object send_avoidance(py::handle srv, const Args& a) {
  auto [direction, distance_cm, barrier_mask, blocking] = a.unpack<4>();
  py::object dir = whole_number(direction, "direction", range::kHighByte);
  py::object zero = py::int_(0), distance = truncated(distance_cm, "distance_cm", range::kSigned16);
  py::object mask = whole_number(barrier_mask, "barrier_mask", range::kByte);
  // The axis from the direction read (an object known only by __index__ or __float__ too).
  bool along_x = dir.equal(member(kDirection, "FORWARD")) || dir.equal(member(kDirection, "BACK"));
  bool along_y = dir.equal(member(kDirection, "LEFT")) || dir.equal(member(kDirection, "RIGHT"));
  return srv.attr("set_avoidance")(dir, mask, along_x ? distance : zero, along_y ? distance : zero,
                                   "blocking"_a = blocking);
}

template <const char* Method>
py::object send_bare(py::handle srv, const Args&) {
  return srv.attr(Method)();
}
constexpr char kProductId[] = "get_product_id", kEnableFailsafe[] = "enable_battery_failsafe",
               kDisableFailsafe[] = "disable_battery_failsafe";

py::object send_velocity(py::handle srv, const Args& a) {
  auto [level, horizontal_vel, blocking] = a.unpack<3>();
  return srv.attr("set_velocity")(whole_number(level, "level", range::kSigned16),
                                  whole_number(horizontal_vel, "horizontal_vel", range::kSigned16), "blocking"_a = blocking);
}

py::object send_yaw_rate(py::handle srv, const Args& a) {
  return srv.attr("set_yawrate")(whole_number(a[0], "level", range::kSigned16), "blocking"_a = a[1]);
}

// The packed words of the settings frame have no byte for the brightness and no bit for fast
// landing: only 0 and a false value can be sent.
py::object send_parameters(py::handle srv, const Args& a) {
  auto [velocity, yaw_rate, brightness_arg, avoidance, battery_failsafe, fast_land] = a.unpack<6>();
  std::optional<Number> b = number_of(brightness_arg);
  if (!b || b->value != 0)
    invalid("brightness", brightness_arg, "0 (the settings frame has no room for a brightness)");
  py::object brightness = py::int_(0);  // 0.0 and the other zeros sent as the int the frame carries
  if (truth_arg(fast_land, "fast_land")) invalid("fast_land", fast_land, "False (the settings frame has no room for it)");
  // One byte each: a larger value would be sent as its low byte (SLOW's 300 as 44, faster than TURBO).
  py::object v = whole_number(velocity, "velocity", range::kByte);
  py::object y = whole_number(yaw_rate, "yaw_rate", range::kByte);
  return srv.attr("set_parameter")("velocity"_a = v, "yaw_rate"_a = y, "brightness"_a = brightness,
                                   "avoidance"_a = avoidance, "battery_failsafe"_a = battery_failsafe,
                                   "fast_land"_a = fast_land);
}

template <const char* Method>
py::object send_one(py::handle srv, const Args& a) {
  return srv.attr(Method)(a[0]);
}
// The one argument, checked against the range of its field.
template <const char* Method, const char* Arg, const tarvik::commands::Range& Field>
py::object send_checked(py::handle srv, const Args& a) {
  return srv.attr(Method)(whole_number(a[0], Arg, Field));
}
constexpr char kOperate[] = "set_operate", kLandSpeed[] = "set_land_speed", kResolution[] = "set_video_resolution";
constexpr char kStatusArg[] = "status", kResolutionArg[] = "resolution";

py::object send_barrier(py::handle srv, const Args& a) {
  return srv.attr("single_fly_barrier_aircraft")(py::int_(member(kBarrierMode, truth_arg(a[0], "enabled") ? "ENABLE" : "DISABLE")));
}

// ---- Wi-Fi ----------------------------------------------------------------------------------------

py::object send_wifi_mode(py::handle srv, const Args& a) {
  // A whole number as every whole-number argument takes it: 1.7 and "1" are refused.
  return srv.attr("set_wifi_mode")(whole_number(a[0], "mode", range::kByte),
                                   whole_number(a[1], "channel_id", range::kWord));
}

// A shortcut: the member its flag selects, channel 0.
template <const char* On, const char* Off>
py::object send_wifi_switch(py::handle srv, const Args& a) {
  return srv.attr("set_wifi_mode")(int_of(member(kWiFiMode, truthy(a[0]) ? On : Off)));
}
constexpr char kBand5[] = "BAND_5GHZ", kBand24[] = "BAND_2_4GHZ", kPowerHigh[] = "POWER_HIGH",
               kPowerLow[] = "POWER_LOW", kBroadcastOn[] = "BROADCAST_ON", kBroadcastOff[] = "BROADCAST_OFF",
               kApMode[] = "AP_MODE";

py::object send_wifi_ap(py::handle srv, const Args&) {
  return srv.attr("set_wifi_mode")(int_of(member(kWiFiMode, kApMode)));
}

py::object send_wifi_channel(py::handle srv, const Args& a) {
  py::object mode = member(kWiFiMode, truthy(a[0]) ? "CHANNEL_MANUAL" : "CHANNEL_AUTO");
  return srv.attr("set_wifi_mode")(int_of(mode), whole_number(a[1], "channel_id", range::kWord));
}

}  // namespace

std::vector<MethodSpec> device_methods() {
  const Guard L = Guard::Link, C = Guard::Connected, R = Guard::Ready;
  const Outcome S = Outcome::Sent;
  const Param blocking{"blocking", "bool", "True"};
  return command_methods({
      // Device commands.
      {"sync_time", {}, C, send_plain<25>, "Has the drone set its clock (the frame carries the host's time).", S},
      {"set_anti_flicker", {{"hz_50", "bool", "True"}}, C, send_anti_flicker,
       {"Sets the camera's anti-flicker frequency.", {"hz_50: True for 50 Hz mains, False for 60 Hz."}}, S},
      {"get_storage_capacity", {}, C, send_plain<2>,
       "Asks the drone for its storage capacity; the answer is not returned (the drone reports it on its own).", S},
      {"reboot", {}, C, send_plain<24, 1>, "Reboots the drone (the link is lost until it is back).", S},
      {"shutdown", {}, C, send_plain<24, 0>, "Shuts the drone down.", S},
      {"get_mcu_version", {}, C, send_plain<27>,
       "Asks the drone for its MCU version; the answer is not returned (the drone reports it on its own).", S},
      {"get_firmware_version", {}, C, send_plain<21>,
       "Asks the drone for its firmware version; the answer is not returned (the drone reports it on its own).", S},
      {"set_qr_localization", {{"enabled", "bool"}}, C, send_qr_localization,
       {"Switches localisation by QR codes on the floor on or off.", {"enabled: on (True) or off (False)."}}, S},
      {"set_video_stream", {{"enabled", "bool"}}, C, send_video_stream,
       {"Switches the drone's live video stream on or off (start_video_stream also receives it).",
        {"enabled: on (True) or off (False)."}},
       S},
      {"set_camera_angle", {{"mode", "CameraPitchMode"}, {"angle", "int", "0"}}, C, send_camera_angle,
       {"Moves the camera's pitch.",
        {"mode: a CameraPitchMode (or its number, 0 to 255).",
         "angle: degrees, brought into 0..90, then a whole number."}},
       S},
      {"fire_laser", {{"mode", "LaserMode", "LaserMode.SINGLE_SHOT"}, {"frequency", "int", "10"}, {"ammo", "int", "100"}},
       C, send_laser,
       {"Fires the laser.",
        {"mode: a LaserMode (or its number, 0 to 255).", "frequency: shots a second, brought into 1..14.",
         "ammo: shots, brought into 1..255."}},
       S},
      {"set_video", {{"recording", "bool"}}, L, send_video,
       {"Starts or stops the drone's on-board video recording.", {"recording: start (True) or stop (False)."}}, S},
      {"set_clamp", {{"is_open", "bool | None", "None"}, {"angle", "int | None", "None"}}, L, send_clamp,
       {"Moves the clamp: to angle when given, else opens or closes it.",
        {"is_open: open (True) or close (False); read only without angle.",
         "angle: the clamp's angle, a whole number from 0 to 65535."},
        {"ValueError: neither is_open nor angle given (nothing is sent)."}},
       S, check_clamp},
      {"set_electromagnet", {{"on", "bool"}}, L, send_electromagnet,
       {"Switches the electromagnet on or off.", {"on: on (True) or off (False)."}}, S},
      // LED.
      {"set_led", {{"led_or_r", "LEDConfig | int"}, {"g", "int", "0"}, {"b", "int", "0"},
        {"mode", "LEDMode", "LEDMode.CONSTANT"}, {"duration", "int", "0"}}, L, send_led,
       {"Sets the drone's light: to an LEDConfig, or to a colour and mode.",
        {"led_or_r: an LEDConfig (then g, b and mode are not read), or the red channel.",
         "g, b: the green and blue channels; each channel a whole number from 0 to 255.", "mode: an LEDMode.",
         "duration: whole seconds from 0 to 32767."}}},
      {"enable_led", {blocking}, C, send_blocking<kEnableLed>, "Switches the drone's light on."},
      {"disable_led", {blocking}, C, send_blocking<kDisableLed>, "Switches the drone's light off."},
      {"cancel_rgb_animation", {blocking}, C, send_blocking<kCancelRgb>, "Stops the light's animation."},
      {"set_rgb_brightness", {{"brightness", "int"}, blocking}, C, send_brightness,
       {"Sets the light's brightness.", {"brightness: a whole number of 16 bits (signed)."}}},
      // Flight settings.
      {"set_avoidance_direction",
       {{"direction", "Direction"}, {"distance_cm", "float", "0"}, {"barrier_mask", "BarrierMask | int", "BarrierMask.ALL"},
        blocking}, R, send_avoidance,
       {"Sets obstacle avoidance along one direction.",
        {"direction: a Direction (or its number, 0 to 127).",
         "distance_cm: the distance kept in centimetres, truncated to a whole number of 16 bits.",
         "barrier_mask: the sensor sides used, a BarrierMask (or its number, 0 to 255)."}}},
      {"get_product_id", {}, C, send_bare<kProductId>,
       "Asks the drone for its product id; the id is not returned (the drone reports it on its own)."},
      {"set_velocity_level", {{"level", "VelocityLevel | int"}, {"horizontal_vel", "int", "0"}, blocking}, C, send_velocity,
       {"Sets the flight speed level.",
        {"level: a VelocityLevel (or a whole number of 16 bits).",
         "horizontal_vel: the horizontal speed, a whole number of 16 bits."}}},
      {"set_yaw_rate_level", {{"level", "int"}, blocking}, C, send_yaw_rate,
       {"Sets the turning speed level.", {"level: a whole number of 16 bits."}}},
      {"enable_battery_failsafe", {}, C, send_bare<kEnableFailsafe>,
       "Switches the battery fail-safe on."},
      {"disable_battery_failsafe", {}, C, send_bare<kDisableFailsafe>, "Switches the battery fail-safe off."},
      {"set_parameters",
       {{"velocity", "int", "0"}, {"yaw_rate", "int", "0"}, {"brightness", "int", "0"}, {"avoidance", "bool", "False"},
        {"battery_failsafe", "bool", "False"}, {"fast_land", "bool", "False"}},
       C, send_parameters,
       {"Sets several settings in one frame.",
        {"velocity, yaw_rate: the speed and turning levels, each a whole number from 0 to 255.",
         "brightness: must be 0 (the frame has no room for a brightness).",
         "avoidance, battery_failsafe: switch obstacle avoidance and the battery fail-safe.",
         "fast_land: must be False (the frame has no room for it)."}}},
      {"set_operate_status", {{"status", "int"}}, C, send_checked<kOperate, kStatusArg, range::kSigned16>,
       {"Sets the drone's operating status.", {"status: a whole number of 16 bits."}}},
      {"set_land_speed", {{"fast", "bool", "False"}}, C, send_one<kLandSpeed>,
       {"Sets the landing speed.", {"fast: fast (True) or normal (False) landing."}}},
      {"set_video_resolution", {{"resolution", "VideoResolution | int"}}, C, send_checked<kResolution, kResolutionArg, range::kWord>,
       {"Sets the camera's video resolution.", {"resolution: a VideoResolution (or its number, 0 to 65535)."}}},
      {"set_barrier_mode", {{"enabled", "bool"}}, L, send_barrier,
       {"Switches obstacle avoidance on or off.", {"enabled: on (True) or off (False)."}}},
      // Wi-Fi.
      {"set_wifi_mode", {{"mode", "WiFiMode | int"}, {"channel_id", "int", "0"}}, C, send_wifi_mode,
       {"Sends one Wi-Fi setting.",
        {"mode: a WiFiMode (or its number, 0 to 255).", "channel_id: the channel, a whole number from 0 to 65535."}}},
      {"set_wifi_band", {{"band_5ghz", "bool", "False"}}, C, send_wifi_switch<kBand5, kBand24>,
       {"Selects the Wi-Fi band.", {"band_5ghz: 5 GHz (True) or 2.4 GHz (False)."}}},
      {"set_wifi_power", {{"high", "bool", "True"}}, C, send_wifi_switch<kPowerHigh, kPowerLow>,
       {"Selects the Wi-Fi transmit power.", {"high: high (True) or low (False) power."}}},
      {"set_wifi_broadcast", {{"enabled", "bool", "True"}}, C, send_wifi_switch<kBroadcastOn, kBroadcastOff>,
       {"Switches the broadcast of the network name on or off.", {"enabled: on (True) or off (False)."}}},
      {"set_wifi_channel", {{"manual", "bool", "False"}, {"channel_id", "int", "0"}}, C, send_wifi_channel,
       {"Selects the Wi-Fi channel: channel_id, or the drone's own choice.",
        {"manual: use channel_id (True) or choose automatically (False).",
         "channel_id: the channel, a whole number from 0 to 65535."}}},
      {"set_wifi_ap_mode", {}, C, send_wifi_ap, "Puts the drone's Wi-Fi into access-point mode."},
  });
}

}  // namespace velkiron
