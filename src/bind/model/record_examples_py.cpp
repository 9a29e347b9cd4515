// tarvik._record_examples: small example tables of the record facility, for its tests: plain
// records (mutable, frozen, identity-compared, with class-supplied defaults) and validated
// records built from attributes.
#include <cmath>

#include "bind/model/model.hpp"
#include "bind/module.hpp"
#include "tarvik/core/model.hpp"

namespace py = pybind11;
namespace bm = tarvik::bind::model;
namespace rm = tarvik::model;

namespace {

using rm::Factory;
using rm::field;
using rm::Kind;

// Describes example record layouts as C++ schemas and builds a Python class from each when the
// module is initialised. A schema lives in a function-local static, so it is made on the first
// call and later calls return the same object. The plain classes come from make_record and stand
// alone, while the validated ones come from make and need their common base built first.
// Properties and methods are attached to a class after it has been made.
const rm::Schema& pose() {
  static const rm::Schema s{
      "Pose",
      false,
      {field("x", Kind::Float), field("y", Kind::Float), field("z", Kind::Float).value(0.0),
       field("tags", Kind::List).make(Factory::EmptyList), field("extra", Kind::Dict).make(Factory::EmptyDict),
       field("color", Kind::Any).value(tarvik::Value(tarvik::List{0, 255, 0})),
       field("stamp", Kind::Float).make(Factory::Monotonic)},
      "A plain mutable record."};
  return s;
}

const rm::Schema& pair() {
  static const rm::Schema s{"Pair", true, {field("a", Kind::Any), field("b", Kind::Any).value(0)}, "A frozen record."};
  return s;
}

const rm::Schema& blob() {
  static const rm::Schema s{"Blob", false, {field("data", Kind::Any)}, "Compared by identity.", false};
  return s;
}

// The Custom factory of serial has no callable here: the module init supplies it through Defaults
// under the same field name, so the two names must match. The init also passes 42.0 for limit,
// beside the 1.0 written here.
const rm::Schema& stamped() {
  static const rm::Schema s{"Stamped",
                            false,
                            {field("value", Kind::Any), field("serial", Kind::Int).make(Factory::Custom),
                             field("limit", Kind::Float).value(1.0), rm::model_field("pose", pose()).none()},
                            "Defaults given by its class."};
  return s;
}

const rm::Schema& log_base() {
  static const rm::Schema s{"ExampleLogBase", false, {}, "Base of the validated examples."};
  return s;
}

const rm::Schema& session() {
  static const rm::Schema s{
      "ExampleSession",
      false,
      {field("session_id", Kind::Str).describe("Session id"), field("drone_id", Kind::Int).describe("Drone"),
       field("start_time", Kind::DateTime).describe("Start"), field("end_time", Kind::DateTime).none(),
       field("notes", Kind::Str).none()},
      "A validated record."};
  return s;
}

const rm::Schema& command() {
  static const rm::Schema s{"ExampleCommand",
                            false,
                            {field("id", Kind::Int).none(), field("command", Kind::Str),
                             field("params", Kind::Dict).make(Factory::EmptyDict), field("result", Kind::Int),
                             field("duration_ms", Kind::Float)},
                            "A validated record with a dict field."};
  return s;
}

}  // namespace

TARVIK_PY_MODULE(record_examples, "tarvik._record_examples", m) {
  bm::ClassFactory factory(m);

  py::object pose_cls = factory.make_record(pose());
  // Length in the x-y plane only, z is left out: x 3, y 4 and z 12 give 5.
  bm::def_property(pose_cls, "norm", [](py::object self) {
    return py::float_(std::hypot(self.attr("x").cast<double>(), self.attr("y").cast<double>()));
  });
  // Only x and y lack defaults, so two zeros are enough; calling cls instead of pose_cls gives a
  // subclass its own instances.
  bm::def_classmethod(pose_cls, "origin", [](py::object cls) { return cls(0.0, 0.0); });
  bm::def_staticmethod(pose_cls, "half", [](double v) { return v / 2; });
  // Runs after the fields are set: a pose with tags and the default colour gets another.
  bm::def_method(pose_cls, "__post_init__", [](py::object self) {
    if (py::len(self.attr("tags")) > 0 && py::object(self.attr("color")).equal(py::make_tuple(0, 255, 0)))
      self.attr("color") = py::make_tuple(1, 2, 3);
  });

  factory.make_record(pair());
  factory.make_record(blob());

  bm::Defaults stamped_defaults;
  // The bound __next__ keeps its counter alive and is shared by the instances of the class, so
  // successive calls hand out 0, 1, 2 and so on.
  stamped_defaults.factories["serial"] = py::module_::import("itertools").attr("count")().attr("__next__");
  stamped_defaults.values["limit"] = py::float_(42.0);
  factory.make_record(stamped(), stamped_defaults);

  py::dict config;
  config["from_attributes"] = true;
  config["ignored_types"] = bm::ignored_member_kinds();
  py::object base = factory.make(log_base(), bm::base_model(), config);
  factory.make(session(), base, py::dict());
  py::object command_cls = factory.make(command(), base, py::dict());
  bm::def_classmethod(command_cls, "named", [](py::object cls, py::object name) {
    // Passes the three fields that have no default; id and params fall back on what the schema
    // gives them.
    return cls(py::arg("command") = name, py::arg("result") = 0, py::arg("duration_ms") = 0.0);
  });
  bm::def_property(command_cls, "ok", [](py::object self) { return py::object(self.attr("result")).equal(py::int_(0)); });
}
