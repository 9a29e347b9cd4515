// Velkiron: the flight commands of a shape of their own (the specials of their facade rows in
// tarvik/core/commands.hpp): move, whose direction picks the command, and rotate, whose sign does.
#include "velkiron/facade.hpp"
#include "velkiron/names.hpp"

namespace velkiron {

namespace {



// srv.method(*positional, **{keyword: value}) by interned names: no text or dictionary made per call.
py::object call_named(py::handle srv, const py::object& method, std::initializer_list<py::handle> positional,
                       py::handle kwnames = {}, std::initializer_list<py::handle> keywords = {}) {
  PyObject* args[8];
  std::size_t n = 0;
  args[n++] = srv.ptr();
  for (py::handle h : positional) args[n++] = h.ptr();
  const std::size_t count = n;
  for (py::handle h : keywords) args[n++] = h.ptr();
  PyObject* r = PyObject_VectorcallMethod(method.ptr(), args, count | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          kwnames ? kwnames.ptr() : nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The keyword names (interned) of a call, kept for the process.
py::handle keyword_names(std::initializer_list<const char*> names) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
  if (!t) throw py::error_already_set();
  Py_ssize_t i = 0;
  for (const char* name : names) PyTuple_SET_ITEM(t, i++, PyUnicode_InternFromString(name));
  return t;
}

// The control-server method for a direction: a dictionary look-up, so anything equal to a
// Direction member (the plain integers 0 to 5) selects that member's method.
const py::object& move_handler(const Methods& methods, py::handle direction) {
  static const char* kMembers[] = {"FORWARD", "BACK", "LEFT", "RIGHT", "UP", "DOWN"};  // the row's order
  py::dict dispatch;
  py::object members = global(kDirection);
  for (std::size_t i = 0; i < std::size(kMembers); ++i) dispatch[members.attr(kMembers[i])] = py::int_(i);
  py::object handler = dispatch.attr("get")(direction);
  if (handler.is_none()) {
    // The argument's text as it came, masked, then its controls escaped as a repr escapes them
    // (without the quotes): one line.
    const std::string shown = py::repr(masked_str(py::str(direction))).cast<std::string>();
    throw py::value_error("Invalid direction: " + shown.substr(1, shown.size() - 2));
  }
  return methods.at(handler.cast<std::size_t>());
}

}  // namespace

py::object send_move(py::handle srv, const Methods& methods, const Args& a) {
  auto [direction, distance_cm, led, blocking, speed] = a.unpack<5>();
  py::object word = led_param(led);
  py::object speed_value = truncated(speed, "speed", range::kSigned16);
  const py::object& handler = move_handler(methods, direction);
  // The number read once (a signalling NaN as NaN, only-__index__ or only-__float__ objects by it).
  py::object distance = py::reinterpret_steal<py::object>(PyNumber_Absolute(number_arg(distance_cm, "distance_cm").plain.ptr()));
  if (!distance) throw py::error_already_set();
  py::object checked = whole_number(distance, "distance_cm", range::kDistanceCm, distance_cm);
  static const py::handle kw = keyword_names({"blocking", "speed"});
  return call_named(srv, handler, {checked, word}, kw, {blocking, speed_value});
}

py::object send_rotate(py::handle srv, const Methods& methods, const Args& a) {
  auto [angle_degrees, led, blocking] = a.unpack<3>();
  py::object word = led_param(led);
  py::object angle = whole_number(angle_degrees, "angle_degrees", range::kSignedTurnDegrees);
  static const py::handle kw = keyword_names({"blocking"});
  return call_named(srv, methods.at(angle >= py::int_(0) ? 0 : 1), {angle, word}, kw, {blocking});
}

}  // namespace velkiron
