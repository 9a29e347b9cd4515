// tarvik.logging.models: the session records.
#include "bind/model.hpp"
#include "bind/module.hpp"
#include "tarvik/logging/records.hpp"

namespace py = pybind11;

TARVIK_PY_MODULE(logging_models, "tarvik.logging.models", m) {
  namespace bm = tarvik::bind::model;
  namespace rec = tarvik::logging::records;
  py::module_ builtins = py::module_::import("builtins");
  // Plain functions have no name in builtins, so their type comes from the types module; the other
  // three are looked up there.
  py::tuple ignored = py::make_tuple(py::module_::import("types").attr("FunctionType"), builtins.attr("classmethod"),
                                     builtins.attr("staticmethod"), builtins.attr("property"));
  m.attr("IGNORED_MODEL_TYPES") = ignored;
  py::dict config;
  config["ignored_types"] = ignored;
  bm::ClassFactory factory(m);
  // Must be made first: the three record classes take it as their base, and all four share the one
  // config dict.
  py::object base = factory.make(rec::logging_model(), bm::base_model(), config);
  factory.make(rec::flight_session(), base, config);
  factory.make(rec::telemetry_record(), base, config);
  factory.make(rec::command_record(), base, config);
}
