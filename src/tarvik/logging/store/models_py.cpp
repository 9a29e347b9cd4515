// tarvik.logging.models: the session records, validated records on LoggingModel. A record is
// also built from any object's attributes (model_validate, a missing attribute counting as a
// value not given); members of the kinds in IGNORED_MODEL_TYPES never become fields.
#include "bind/model/model.hpp"
#include "bind/module.hpp"
#include "bind/typed.hpp"
#include "tarvik/logging/store/records.hpp"

namespace py = pybind11;

TARVIK_PY_MODULE(logging_models, "tarvik.logging.models", m) {
  namespace bm = tarvik::bind::model;
  namespace rec = tarvik::logging::records;
  py::module_::import("tarvik.core.models");  // FlightData, which from_flight_data reads
  py::tuple ignored = bm::ignored_member_kinds();
  m.attr("IGNORED_MODEL_TYPES") = ignored;
  m.attr("ValidationError") = bm::validation_error();

  py::dict config;
  config["from_attributes"] = true;
  config["ignored_types"] = ignored;
  bm::ClassFactory factory(m);
  py::object base = factory.make(rec::logging_model(), bm::base_model(), config);
  factory.make(rec::flight_session(), base, py::dict());
  py::object telemetry = factory.make(rec::telemetry_record(), base, py::dict());
  factory.make(rec::command_record(), base, py::dict());

  bm::def_classmethod(
      telemetry, "from_flight_data",
      [](py::object cls, tarvik::bind::Typed<"str"> session_id,
         tarvik::bind::Typed<"tarvik.core.models.FlightData"> data) -> tarvik::bind::Typed<"Self"> {
        py::object position = data.attr("position");
        py::object velocity = data.attr("velocity");
        py::object orientation = data.attr("orientation");
        return cls(py::arg("session_id") = session_id, py::arg("timestamp") = data.attr("timestamp"),
                   py::arg("pos_x") = position.attr("x"), py::arg("pos_y") = position.attr("y"),
                   py::arg("pos_z") = position.attr("z"), py::arg("vel_x") = velocity.attr("x"),
                   py::arg("vel_y") = velocity.attr("y"), py::arg("vel_z") = velocity.attr("z"),
                   py::arg("yaw") = orientation.attr("yaw"), py::arg("pitch") = orientation.attr("pitch"),
                   py::arg("roll") = orientation.attr("roll"), py::arg("altitude") = data.attr("altitude_tof"),
                   py::arg("battery") = data.attr("battery_percent"), py::arg("barrier") = data.attr("barrier"));
      },
      py::arg("cls"), py::arg("session_id"), py::arg("data"),
      "A record of one FlightData snapshot under the session: its own time, position, velocity, angles, "
      "time-of-flight altitude, battery and obstacle bits, unconverted.");
}
