// Velkiron: the telemetry getters. They read the last flight-data and status messages from the
// data center behind the control server and build new models; nothing is sent or awaited.
#include <array>

#include "velkiron/facade.hpp"
#include "velkiron/names.hpp"

namespace velkiron {

namespace {

// Turns the raw messages that plane_entry finds in the data center into numbers or Python models,
// looking each model class up by name through global when it is needed. Getters that cannot answer
// without flight data go through flight_data_or_raise, while get_state and get_obstacles give a
// fallback value instead. The three-field getters are rows of kTriples that share triple_model;
// the others are written out by hand, and telemetry_methods joins both kinds into one list. The
// functions outside the unnamed namespace do the same work for callers elsewhere, some of them on
// a raw message the caller already holds.
const Name kOrientation("Orientation"), kObstacles("Obstacles"), kFlightData("FlightData"),
    kDroneState("DroneState"), kDroneStatus("DroneStatus");

// Gives the message only when there is one, so callers can read its fields without testing for
// None; `kind` goes into the exception to tell which getter was refused.
py::object flight_data_or_raise(py::handle self, const char* kind) {
  py::object fd = plane_entry(datacenter(self), kFlightDataEntry);
  if (fd.is_none()) raise(kTelemetryUnavailable, kind);
  return fd;
}

py::object as_float(py::handle v) {
  PyObject* f = PyNumber_Float(v.ptr());
  if (!f) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(f);
}

// True division by a float keeps the fraction of an integer field: 1234 gives 12.34 and -50 gives
// -0.5.
py::object hundredths(py::handle v) {
  static PyObject* hundred = PyFloat_FromDouble(100.0);  // kept for the life of the process
  PyObject* r = PyNumber_TrueDivide(v.ptr(), hundred);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// A getter that builds one three-field model from three message fields.
struct TripleRow {
  const char* name;
  const char* kind;  // the TelemetryUnavailable kind
  // Points at a Name of namespace scope, so copies of the row stay valid; the class itself is
  // looked up at each call.
  const Name* model;
  const char* result;  // type text of the model
  // Paired by index with `fields`: the value read from fields[i] is passed as the keyword keys[i],
  // as vel_x becomes x for get_velocity.
  std::array<const char*, 3> keys;
  std::array<const char*, 3> fields;
  py::object (*convert)(py::handle);
  const char* doc;
};

// `names` must hold three strings in the order of row.keys, since the vectorcall matches keyword
// names to values by position.
py::object triple_model(const TripleRow& row, const py::tuple& names, py::handle fd) {
  std::array<py::object, 3> values;
  // The array owns the converted values until the call is over; `args` below only borrows them.
  for (int i = 0; i < 3; ++i) values[i] = row.convert(fd.attr(row.fields[i]));
  // The empty slot in front is what PY_VECTORCALL_ARGUMENTS_OFFSET promises: the callee may
  // overwrite args[-1] for a while, for instance to put in a self, so the call is given args + 1.
  PyObject* args[] = {nullptr, values[0].ptr(), values[1].ptr(), values[2].ptr()};
  // The flag without a count means no positional arguments, so all three values go by keyword.
  PyObject* r = PyObject_Vectorcall(global(*row.model).ptr(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// position_model takes row 0 by its index, so another row put first would change the model it
// builds.
const TripleRow kTriples[] = {  // the first: the position
    {"get_position", "position", &kVector3, "Vector3", {"x", "y", "z"}, {"x", "y", "z"}, as_float,
     "The drone's position from its last flight-data report (nothing is sent).\n\nReturns:\n    Vector3: x, y, z in "
     "centimetres.\nRaises:\n    TelemetryUnavailable: no flight data has come yet."},
    {"get_orientation", "orientation", &kOrientation, "Orientation", {"yaw", "pitch", "roll"}, {"yaw", "pitch", "roll"}, hundredths,
     "The drone's attitude from its last flight-data report (nothing is sent).\n\nReturns:\n    Orientation: yaw, "
     "pitch and roll in degrees.\nRaises:\n    TelemetryUnavailable: no flight data has come yet."},
    {"get_velocity", "velocity", &kVector3, "Vector3", {"x", "y", "z"}, {"vel_x", "vel_y", "vel_z"}, as_float,
     "The drone's velocity from its last flight-data report (nothing is sent).\n\nReturns:\n    Vector3: x, y, z in "
     "centimetres per second.\nRaises:\n    TelemetryUnavailable: no flight data has come yet."},
    {"get_acceleration", "acceleration", &kVector3, "Vector3", {"x", "y", "z"}, {"accx", "accy", "accz"}, as_float,
     "The drone's acceleration from its last flight-data report (nothing is sent).\n\nReturns:\n    Vector3: x, y, z "
     "in centimetres per second squared.\nRaises:\n    TelemetryUnavailable: no flight data has come yet."},
};

MethodSpec triple_getter(const TripleRow& row) {
  py::tuple names = py::make_tuple(row.keys[0], row.keys[1], row.keys[2]);  // built once, keyword names
  // The closure holds its own copy of the row and a reference to the tuple, so neither depends on
  // this function's locals.
  return {row.name, {}, row.result,
          [row, names](py::handle self, const Args&) {
            return triple_model(row, names, flight_data_or_raise(self, row.kind));
          },
          row.doc};
}

py::object get_battery(py::handle self, const Args&) { return battery_now(self); }

py::object get_altitude(py::handle self, const Args&) {
  return as_float(flight_data_or_raise(self, "altitude").attr("distance"));
}

py::object get_obstacles(py::handle self, const Args&) {
  py::object fd = plane_entry(datacenter(self), kFlightDataEntry);
  // Without flight data the class is called with no arguments, where the other flight-data getters
  // raise.
  if (fd.is_none()) return global(kObstacles)();
  return global(kObstacles).attr("from_bitmask")(fd.attr("barrier"));
}

py::object get_flight_data(py::handle self, const Args&) {
  return flight_data_model(flight_data_or_raise(self, "flight_data"));
}

py::object drone_id(py::handle self) {
  // Tests the stored flag alone, without the link check that connected_now adds; when it is unset
  // the server is not asked.
  if (!truthy(field(self, kConnected))) return py::none();
  return server(self).attr("get_plane_id")();
}

py::object get_drone_id(py::handle self, const Args&) { return drone_id(self); }

py::object get_state(py::handle self, const Args&) {
  return state_model(self, plane_entry(datacenter(self), kHeartbeatEntry));
}

}  // namespace

// Does not test for None: get_flight_data has already refused it, and other callers must pass a
// real message.
py::object flight_data_model(py::handle raw_fd) { return global(kFlightData).attr("from_mavlink")(raw_fd); }

py::object position_model(py::handle raw_fd) {
  // Held through a pointer that is never deleted, so no destructor touches a Python object after
  // the interpreter has shut down.
  static const py::tuple* names = new py::tuple(py::make_tuple("x", "y", "z"));  // kept
  return triple_model(kTriples[0], *names, raw_fd);
}

py::object battery_now(py::handle self) {
  // PyNumber_Long cuts a float toward zero, so 87.6 would give 87; an integer keeps its value.
  PyObject* n = PyNumber_Long(flight_data_or_raise(self, "battery").attr("battery_volumn").ptr());
  if (!n) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(n);
}

// The heartbeat comes from the caller, but the flight data is read here, once, so that flight_data
// and obstacles describe the same report.
py::object state_model(py::handle self, py::handle raw_hb) {
  py::object raw_fd = plane_entry(datacenter(self), kFlightDataEntry);
  py::object flight_data = raw_fd.is_none() ? py::none() : py::object(global(kFlightData).attr("from_mavlink")(raw_fd));
  py::object statuses = global(kDroneStatus);
  py::object status;
  // The status rests on the heartbeat alone, whatever its age, while is_connected comes from
  // connected_now; a kept heartbeat can therefore give READY beside is_connected False.
  if (raw_hb.is_none()) {
    status = statuses.attr("DISCONNECTED");
  } else {
    py::object code = raw_hb.attr("drone_status");
    // Compared with Python's ==: 2 gives READY, 3 gives FLYING, and any other code, such as 1,
    // gives CONNECTED.
    status = code.equal(py::int_(2)) ? statuses.attr("READY")
             : code.equal(py::int_(3)) ? statuses.attr("FLYING")
                                       : statuses.attr("CONNECTED");
  }
  py::object obstacles =
      raw_fd.is_none() ? global(kObstacles)() : py::object(global(kObstacles).attr("from_bitmask")(raw_fd.attr("barrier")));
  py::object id = drone_id(self);
  return global(kDroneState)(py::arg("status") = status, py::arg("flight_data") = flight_data,
                             py::arg("obstacles") = obstacles, py::arg("drone_id") = id,
                             py::arg("is_connected") = connected_now(self), py::arg("last_heartbeat") = py::none());
}

std::vector<MethodSpec> telemetry_methods() {

  std::vector<MethodSpec> out = {
      {"get_state", {}, "DroneState", get_state,
       help_text("The drone's overall state from its last reports (nothing is sent; works also when not connected).", {},
                 "DroneState: status from the last heartbeat (DISCONNECTED without one, READY, FLYING or CONNECTED), "
                 "the last flight data (None without one), obstacles, drone id and is_connected.")},
      {"get_battery", {}, "int", get_battery,
       help_text("The battery charge from the last flight-data report (nothing is sent).", {}, "int: percent.",
                 {"TelemetryUnavailable: no flight data has come yet."})},
      {"get_altitude", {}, "float", get_altitude,
       help_text("The height over the ground by the time-of-flight sensor, from the last flight-data report.", {},
                 "float: centimetres.", {"TelemetryUnavailable: no flight data has come yet."})},
      {"get_obstacles", {}, "Obstacles", get_obstacles,
       help_text("The obstacles the drone's sensors see, from the last flight-data report (nothing is sent).", {},
                 "Obstacles: a flag per side; none set when no flight data has come yet.")},
      {"get_flight_data", {}, "FlightData", get_flight_data,
       help_text("The whole last flight-data report as a model (nothing is sent).", {},
                 "FlightData: position, velocity, attitude, battery and the rest of the report.",
                 {"TelemetryUnavailable: no flight data has come yet."})},
      {"get_drone_id", {}, "int | None", get_drone_id,
       help_text("The id the drone reported (several drones on one network are told apart by it).", {},
                 "int | None: the id while connected; None when not connected or before the drone reported one.")},
  };
  // A row added to kTriples becomes a method here with no further change; these getters follow the
  // handwritten ones in the list.
  for (const TripleRow& row : kTriples) out.push_back(triple_getter(row));
  return out;
}

}  // namespace velkiron
