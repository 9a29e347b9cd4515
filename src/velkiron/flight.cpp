// Velkiron: the fourteen flight commands. Each is one row: its parameters, its guard, and the
// step that converts the arguments and makes the one control-server call; the result becomes a
// CommandResult. Values the drone cannot take are refused with InvalidParameter before the call.
#include <array>

#include "velkiron/facade.hpp"
#include "velkiron/names.hpp"

namespace velkiron {

namespace {

using namespace pybind11::literals;

const Name kFlipDirection("FlipDirection");

// The LED word: to_param4() of a true led, else 0.
py::object led_word(py::handle led) {
  if (truthy(led)) return led.attr("to_param4")();
  return py::int_(0);
}

py::object speed_cms(py::handle speed) { return truncated(speed, "speed", range::kSigned16); }

// Coordinates, each read once (an int, or a float for any other real number), checked and sent as
// read; the encoder truncates them into 16-bit fields.
std::array<py::object, 3> coordinates(const Args& a) {
  const char* names[] = {"x", "y", "z"};
  std::array<py::object, 3> out;
  for (int i = 0; i < 3; ++i) {
    std::optional<Number> n = number_of(a[i]);
    // What gives no number is refused as truncated refuses it, without reading it again.
    out[i] = n ? n->plain : py::object(py::none());
    truncated(out[i], names[i], range::kSigned16, a[i]);
  }
  return out;
}

// The control server takes off and arms only a drone whose last report says it is ready (status
// 2): any other status is NotReady saying so, before anything is sent (never a result code that
// would read as the drone's answer). The report of the link's own drone.
void require_ready_status(py::handle srv, const char* to) {
  py::object link = py::getattr(srv, "_taskcontroller", py::none());
  py::object store = link.is_none() ? py::object(py::none()) : py::getattr(link, "_datacenter", py::none());
  if (store.is_none()) store = srv.attr("_datacenter");
  py::object heartbeat = plane_entry(store, kHeartbeatEntry);
  if (heartbeat.is_none()) raise(kNotReady, "No heartbeat from drone");
  py::object status = heartbeat.attr("drone_status");
  if (!status.equal(py::int_(2)))
    raise(kNotReady, std::string("Drone not ready to ") + to + " (status " + py::str(status).cast<std::string>() + ")");
}

py::object send_takeoff(py::handle srv, const Args& a) {
  auto [height_cm, led, blocking, flags] = a.unpack<4>();
  py::object word = led_word(led);
  py::object flags_int = whole_number(flags, "flags", range::kSigned16);  // a bit set
  py::object height = whole_number(height_cm, "height_cm", range::kTakeoffHeightCm);
  require_ready_status(srv, "take off");
  return srv.attr("single_fly_takeoff")(word, "height"_a = height, "flags"_a = flags_int, "blocking"_a = blocking);
}

py::object send_land(py::handle srv, const Args& a) {
  auto [led, blocking] = a.unpack<2>();
  return srv.attr("single_fly_touchdown")(led_word(led), "blocking"_a = blocking);
}

// The control-server method for a direction: a dictionary look-up, so anything equal to a
// Direction member (the plain integers 0 to 5) selects that member's method.
std::string move_handler(py::handle direction) {
  static const std::pair<const char*, const char*> kHandlers[] = {
      {"FORWARD", "single_fly_forward"}, {"BACK", "single_fly_back"}, {"LEFT", "single_fly_left"},
      {"RIGHT", "single_fly_right"},     {"UP", "single_fly_up"},     {"DOWN", "single_fly_down"}};
  py::dict dispatch;
  py::object members = global(kDirection);
  for (const auto& [member, method] : kHandlers) dispatch[members.attr(member)] = py::str(method);
  py::object handler = dispatch.attr("get")(direction);
  if (handler.is_none()) {
    // The argument's text as it came, masked, then its controls escaped as a repr escapes them
    // (without the quotes): one line.
    const std::string shown = py::repr(masked_str(py::str(direction))).cast<std::string>();
    throw py::value_error("Invalid direction: " + shown.substr(1, shown.size() - 2));
  }
  return handler.cast<std::string>();
}

py::object send_move(py::handle srv, const Args& a) {
  auto [direction, distance_cm, led, blocking, speed] = a.unpack<5>();
  py::object word = led_word(led);
  py::object speed_value = speed_cms(speed);
  std::string handler = move_handler(direction);
  // The number read once (a signalling NaN as NaN, only-__index__ or only-__float__ objects by it).
  py::object distance = py::reinterpret_steal<py::object>(PyNumber_Absolute(number_arg(distance_cm, "distance_cm").plain.ptr()));
  if (!distance) throw py::error_already_set();
  py::object checked = whole_number(distance, "distance_cm", range::kDistanceCm, distance_cm);
  return srv.attr(handler.c_str())(checked, word, "blocking"_a = blocking, "speed"_a = speed_value);
}

// srv.method(angle, word, blocking=blocking) by interned names: no text or keyword dictionary made per call.
py::object call_blocking(py::handle srv, const Name& method, py::handle first, py::handle second, py::handle blocking) {
  static PyObject* kwnames = [] {
    PyObject* t = PyTuple_New(1);
    if (!t) throw py::error_already_set();
    PyTuple_SET_ITEM(t, 0, PyUnicode_InternFromString("blocking"));
    return t;  // kept for the process
  }();
  PyObject* args[] = {srv.ptr(), first.ptr(), second.ptr(), blocking.ptr()};
  PyObject* r = PyObject_VectorcallMethod(method.ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

const Name kTurnLeft("single_fly_turnleft"), kTurnRight("single_fly_turnright");

py::object send_rotate(py::handle srv, const Args& a) {
  auto [angle_degrees, led, blocking] = a.unpack<3>();
  py::object word = led_word(led);
  py::object angle = whole_number(angle_degrees, "angle_degrees", range::kSignedTurnDegrees);
  return call_blocking(srv, angle >= py::int_(0) ? kTurnLeft : kTurnRight, angle, word, blocking);
}

py::object send_move_to(py::handle srv, const Args& a) {
  auto [x, y, z, led, blocking, speed] = a.unpack<6>();
  py::object word = led_word(led);
  py::object speed_value = speed_cms(speed);
  auto [xs, ys, zs] = coordinates(a);
  return srv.attr("single_fly_straight_flight")(xs, ys, zs, word, "blocking"_a = blocking, "speed"_a = speed_value);
}

py::object send_curve_to(py::handle srv, const Args& a) {
  auto [x, y, z, ccw, led, blocking] = a.unpack<6>();
  py::object word = led_word(led);
  auto [xs, ys, zs] = coordinates(a);
  return srv.attr("single_fly_curvilinearFlight")(ccw, xs, ys, zs, word, "blocking"_a = blocking);
}

py::object send_circle(py::handle srv, const Args& a) {
  auto [radius_cm, led, blocking] = a.unpack<3>();
  py::object word = led_word(led);
  py::object radius = whole_number(radius_cm, "radius_cm", range::kSigned16);
  static const Name method("single_fly_radius_around");
  return call_blocking(srv, method, radius, word, blocking);
}

py::object send_vertical_circle(py::handle srv, const Args& a) {
  auto [radius_cm, blocking] = a.unpack<2>();
  py::object radius = whole_number(radius_cm, "radius_cm", range::kSigned16);
  return srv.attr("vertical_circle")(radius, "blocking"_a = blocking);
}

py::object send_hover(py::handle srv, const Args& a) {
  auto [duration_seconds, led, blocking] = a.unpack<3>();
  py::object word = led_word(led);
  py::object seconds = truncated(duration_seconds, "duration_seconds", 0, range::kSigned16.hi);
  static const Name method("single_fly_hover_flight");
  return call_blocking(srv, method, seconds, word, blocking);
}

py::object send_flip(py::handle srv, const Args& a) {
  auto [direction, led, blocking] = a.unpack<3>();
  py::object word = led_word(led);
  py::object d = member_value(direction, kFlipDirection, "direction");
  static const Name method("single_fly_somersault");
  return call_blocking(srv, method, d, word, blocking);
}

py::object send_bounce(py::handle srv, const Args& a) {
  auto [frequency, height_cm, led, blocking] = a.unpack<4>();
  py::object word = led_word(led);
  py::object times = whole_number(frequency, "frequency", range::kRepeats);
  py::object height = whole_number(height_cm, "height_cm", range::kDistanceCm);
  return srv.attr("single_fly_bounce")(times, height, word, "blocking"_a = blocking);
}

py::object send_spin(py::handle srv, const Args& a) {
  auto [rotations, led, blocking] = a.unpack<3>();
  py::object word = led_word(led);
  py::object turns = whole_number(rotations, "rotations", range::kRepeats);
  return srv.attr("single_fly_autogyration360")(turns, word, "blocking"_a = blocking);
}

py::object send_arm(py::handle srv, const Args&) {
  require_ready_status(srv, "arm");
  return srv.attr("plane_fly_arm")();
}

py::object send_disarm(py::handle srv, const Args&) { return srv.attr("plane_fly_disarm")(); }

}  // namespace

std::vector<MethodSpec> flight_methods() {
  const Param led{"led", "LEDConfig | None", "None"}, blocking{"blocking", "bool", "True"},
      speed{"speed", "VelocityLevel | float", "VelocityLevel.ZOOM"};
  return command_methods({
      {"takeoff", {{"height_cm", "int", "100"}, led, blocking, {"flags", "TakeoffFlags | int", "TakeoffFlags.NONE"}},
       Guard::MovingNoBattery, send_takeoff,
       {"Takes off and climbs to height_cm.",
        {"height_cm: the height in centimetres, a whole number from 100 to 3000.",
         "flags: TakeoffFlags (or their number) sent with the command."},
        {"NotReady: or when the drone's last status report is not 'ready' (status 2)."}}},
      {"land", {led, blocking}, Guard::Connected, send_land,
       "Lands where the drone is. Needs only a connection (no heartbeat, no battery test)."},
      {"move", {{"direction", "Direction"}, {"distance_cm", "int"}, led, blocking, speed}, Guard::Moving, send_move,
       {"Moves distance_cm in a straight line in direction.",
        {"direction: a Direction (or its number).",
         "distance_cm: a whole number of centimetres from 5 to 500 (a negative one counts as its size)."},
        {"ValueError: a direction that is no Direction."}}},
      {"rotate", {{"angle_degrees", "int"}, led, blocking}, Guard::Moving, send_rotate,
       {"Turns on the spot by angle_degrees.",
        {"angle_degrees: a whole number from -360 to 360: left when 0 or more, right when negative."}}},
      {"move_to", {{"x", "float"}, {"y", "float"}, {"z", "float"}, led, blocking, speed}, Guard::Moving, send_move_to,
       {"Flies straight to the point x, y, z.",
        {"x, y, z: the point in centimetres, each truncated to a whole number of 16 bits."}}},
      {"curve_to", {{"x", "float"}, {"y", "float"}, {"z", "float"}, {"ccw", "bool", "True"}, led, blocking}, Guard::Moving,
       send_curve_to,
       {"Flies a curve to the point x, y, z.",
        {"x, y, z: the point in centimetres, each truncated to a whole number of 16 bits.",
         "ccw: curve counter-clockwise (True) or clockwise (False)."}}},
      {"circle", {{"radius_cm", "int"}, led, blocking}, Guard::Moving, send_circle,
       {"Flies a horizontal circle.", {"radius_cm: the radius in centimetres, a whole number of 16 bits."}}},
      {"vertical_circle", {{"radius_cm", "int"}, blocking}, Guard::Moving, send_vertical_circle,
       {"Flies a vertical circle.", {"radius_cm: the radius in centimetres, a whole number of 16 bits."}}},
      {"hover", {{"duration_seconds", "float"}, led, blocking}, Guard::Ready, send_hover,
       {"Holds its position for a while.",
        {"duration_seconds: seconds, truncated to a whole number from 0 to 32767."}}},
      {"flip", {{"direction", "FlipDirection"}, led, blocking}, Guard::Moving, send_flip,
       {"Flips once.", {"direction: a FlipDirection (or its number)."}}},
      {"bounce", {{"frequency", "int"}, {"height_cm", "int"}, led, blocking}, Guard::Moving, send_bounce,
       {"Bounces up and down.",
        {"frequency: how many times, a whole number from 1 to 10.",
         "height_cm: the height of each bounce in centimetres, a whole number from 5 to 500."}}},
      {"spin", {{"rotations", "int"}, led, blocking}, Guard::Moving, send_spin,
       {"Turns full circles on the spot.", {"rotations: how many, a whole number from 1 to 10."}}},
      // Arming and disarming send one frame and wait for nothing.
      {"arm", {}, Guard::MovingNoBattery, send_arm,
       {"Arms the motors.", {}, {"NotReady: or when the drone's last status report is not 'ready' (status 2)."}},
       Outcome::Sent},
      {"disarm", {}, Guard::Connected, send_disarm, "Disarms the motors.", Outcome::Sent},
  });
}

}  // namespace velkiron
