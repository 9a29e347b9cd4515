// Velkiron: the device, LED and settings commands of a shape of their own (the specials of their
// facade rows in tarvik/core/commands.hpp), and the one device-command call.
//
// Device commands are one PLANE_COMMAND each (Plane_Linux_cmd: code, ack 1, mode, data,
// reserve) and wait for nothing: SUCCESS once the frame went out, never for a frame that did not.
// Commands without a connection test of their own still refuse to run before the first connect.
#include <optional>

#include "velkiron/facade.hpp"
#include "velkiron/names.hpp"

namespace velkiron {

namespace {

const Name kLEDConfig("LEDConfig"), kLEDMode("LEDMode"), kClampMode("ClampMode");

using namespace pybind11::literals;

}  // namespace

py::object device_command(py::handle srv, int code, const Device& d) {
  static const Name method(tarvik::commands::kDeviceCommandMethod.data());
  py::object zero = py::int_(0);
  return srv.attr(method.ptr())(code, 1, d.mode ? d.mode : zero, d.data ? d.data : zero, d.reserve ? d.reserve : zero);
}

// The angle read once: the checked number is the one sent.
py::object check_clamp(py::handle, const Args& a) {
  if (a[0].is_none() && a[1].is_none()) throw py::value_error("Must specify either is_open or angle");
  if (!a[1].is_none()) return py::make_tuple(a[0], whole_number(a[1], "angle", range::kWord));
  return py::none();
}

py::object send_clamp(py::handle srv, const Methods&, const Args& a) {
  auto [is_open, angle] = a.unpack<2>();
  py::object modes = global(kClampMode);
  if (!angle.is_none())
    return device_command(srv, 26, {py::int_(modes.attr("SET_ANGLE")), whole_number(angle, "angle", range::kWord), {}});
  return device_command(srv, 26, {py::int_(modes.attr(truthy(is_open) ? "OPEN" : "CLOSE")), {}, {}});
}

py::object send_led(py::handle srv, const Methods& methods, const Args& a) {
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
  // Whole seconds (the field carries whole seconds): an int as given, a real number without a
  // fraction as that int.
  py::object seconds = whole_number(duration, "duration", range::kSeconds);
  if (PyLong_Check(duration.ptr())) seconds = py::reinterpret_borrow<py::object>(duration);
  return srv.attr(methods[0])(r, g, b, seconds, mode.attr("value"));
}

py::object send_avoidance(py::handle srv, const Methods& methods, const Args& a) {
  auto [direction, distance_cm, barrier_mask, blocking] = a.unpack<4>();
  py::object dir = whole_number(direction, "direction", range::kHighByte);
  py::object zero = py::int_(0), distance = truncated(distance_cm, "distance_cm", range::kSigned16);
  py::object mask = whole_number(barrier_mask, "barrier_mask", range::kByte);
  // The axis from the direction read (an object known only by __index__ or __float__ too).
  py::object directions = global(kDirection);
  bool along_x = dir.equal(directions.attr("FORWARD")) || dir.equal(directions.attr("BACK"));
  bool along_y = dir.equal(directions.attr("LEFT")) || dir.equal(directions.attr("RIGHT"));
  return srv.attr(methods[0])(dir, mask, along_x ? distance : zero, along_y ? distance : zero, "blocking"_a = blocking);
}

// The packed words of the settings frame have no byte for the brightness and no bit for fast
// landing: only 0 and a false value can be sent.
py::object send_parameters(py::handle srv, const Methods& methods, const Args& a) {
  auto [velocity, yaw_rate, brightness_arg, avoidance, battery_failsafe, fast_land] = a.unpack<6>();
  std::optional<Number> b = number_of(brightness_arg);
  if (!b || b->value != 0)
    invalid("brightness", brightness_arg, "0 (the settings frame has no room for a brightness)");
  py::object brightness = py::int_(0);  // 0.0 and the other zeros sent as the int the frame carries
  if (truth_arg(fast_land, "fast_land")) invalid("fast_land", fast_land, "False (the settings frame has no room for it)");
  // One byte each: a larger value would be sent as its low byte (SLOW's 300 as 44, faster than TURBO).
  py::object v = whole_number(velocity, "velocity", range::kByte);
  py::object y = whole_number(yaw_rate, "yaw_rate", range::kByte);
  return srv.attr(methods[0])("velocity"_a = v, "yaw_rate"_a = y, "brightness"_a = brightness, "avoidance"_a = avoidance,
                              "battery_failsafe"_a = battery_failsafe, "fast_land"_a = fast_land);
}

}  // namespace velkiron
