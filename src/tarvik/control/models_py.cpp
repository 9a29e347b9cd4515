// tarvik.control.models: FlightState, ControllerConfig and ControllerResult, plain records
// made from their tables, with the pose arithmetic, the settings' defaults taken once from the
// default configuration, and the records' text forms.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bind/arg_check.hpp"
#include "bind/model/depth.hpp"
#include "bind/model/model.hpp"
#include "bind/module.hpp"
#include "bind/py_number.hpp"
#include "bind/typed.hpp"
#include "bind/repr_scope.hpp"
#include "tarvik/control/control_bind.hpp"
#include "tarvik/control/models.hpp"
#include "tarvik/control/pd_control.hpp"

namespace py = pybind11;
namespace bm = tarvik::bind::model;
namespace tc = tarvik::control;

namespace tarvik::control::bind {

// Turns a Python number into a double, or raises TypeError with `what` as the name of the value
// and the type that was found.
double real(py::handle obj, const char* what) {
  if (auto v = tarvik::bind::number_of(obj)) return *v;
  throw py::type_error(std::string(what) + " must be a real number, not '" +
                       py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>() + "'");
}

double real_attr(py::handle obj, const char* name) { return real(obj.attr(name), name); }

namespace {

// The field `source` of `config`, read once and checked.
double setting(py::handle config, const SettingSource& source) {
  // The attribute is fetched a single time, so the object that is checked is the one whose number
  // is returned, even if a property would answer differently on a second read.
  py::object v = config.attr(source.field);
  std::optional<tarvik::bind::args::Number> n = tarvik::bind::args::number_of(v);
  // A value that is no number and a number out of range end in the same error. The return below
  // reads `n`, so this call must not come back.
  if (!n || !takes(source, n->value)) tarvik::bind::args::detail::invalid(source.field, v, source.valid);
  return n->value;
}

}  // namespace

// Checks the rate alone, found by name, so the other settings may hold anything. The result lies
// above 0 and at most 100, so `1.0 / rate` never divides by zero and is at least 0.01 s.
double rate_of(py::handle config) {
  for (const SettingSource& s : controller_config_sources())
    if (std::string_view(s.field) == "control_rate_hz") return setting(config, s);
  throw std::logic_error("no control_rate_hz setting");
}

// Reads and checks all fields in table order, then hands them on by position: v[0] to v[5] are the
// gains, v[6] to v[8] the output limits, v[9] and v[10] the tolerances, v[11] the rate, v[12] the
// time-out, v[13] and v[14] the altitudes. Rows, this list and the members of Gains and Settings
// must change together.
Settings settings_of(py::handle config) {
  std::span<const SettingSource> rows = controller_config_sources();
  double v[15];
  // Catches a row added or removed, and keeps the loop inside `v`. Two rows swapped keep the count
  // at 15 and are not noticed here.
  if (rows.size() != std::size(v)) throw std::logic_error("ControllerConfig fields and settings differ");
  for (std::size_t i = 0; i < rows.size(); ++i) v[i] = setting(config, rows[i]);
  return Settings{Gains{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]}, v[9], v[10], v[11], v[12], v[13], v[14]};
}

// Builds a pose from the latest report, or gives None when there is none. A report whose x, y, z
// or yaw is not a number raises TypeError through real_attr.
py::object state_from_telemetry(py::handle cls, py::handle datacenter) {
  // The receive time is optional: a data source without this method gives None for both stamps,
  // which compare equal, so the first attempt is used.
  py::object received_time = py::getattr(datacenter, "get_received_time", py::none());
  auto stamp_now = [&]() -> py::object {
    return received_time.is_none() ? py::object(py::none()) : received_time("Plane", "flight_data");
  };
  // The receive time read on both sides of the report: equal times mean no newer report
  // took its place in between.
  py::object report, stamp;
  // If the stamp changes during all three attempts, the loop ends with the last report and the
  // last stamp instead of trying for ever.
  for (int attempt = 0; attempt < 3; ++attempt) {
    py::object before = stamp_now();
    report = datacenter.attr("get_data")("Plane", "flight_data");
    if (report.is_none()) return py::none();
    stamp = stamp_now();
    if (stamp.equal(before)) break;
  }
  double x = real_attr(report, "x");
  double y = real_attr(report, "y");
  double z = real_attr(report, "z");
  // The report carries yaw in hundredths of a degree, so 9000 becomes 90.0; the position is taken
  // unscaled.
  double yaw = real_attr(report, "yaw") / 100.0;
  // Without a receive time the pose is stamped with the present moment, on the clock that is_stale
  // and step_dt expect.
  double timestamp = stamp.is_none() ? monotonic_now() : real(stamp, "receive time");
  return cls(x, y, z, yaw, timestamp);
}

// Formats a number with `digits` decimals and falls back to the value's own repr when it is not a
// number, so a record holding odd values can still be printed.
std::string fixed(py::handle value, int digits) {
  auto v = tarvik::bind::number_of(value);
  if (!v) {
    // Any value: its repr may come back here through a nested pose.
    if (!tarvik::bind::stack::check(" in a record's repr")) throw py::error_already_set();
    return py::repr(value).cast<std::string>();
  }
  // NaN and the infinities are spelled out here because the C library may print them in other
  // forms, such as "-nan".
  if (std::isnan(*v)) return "nan";
  if (std::isinf(*v)) return *v > 0 ? "inf" : "-inf";
  // The largest double has 309 digits before the point; with sign, point, two decimals and the
  // closing zero byte that makes 314 characters, so 400 is enough for the one or two decimals
  // asked for here.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", digits, *v);
  return buf;
}

}  // namespace tarvik::control::bind

namespace {

using tarvik::bind::Typed;

using tc::bind::fixed;
using tc::bind::real_attr;

void add_flight_state(bm::ClassFactory& factory) {
  py::object cls = factory.make_record(tc::flight_state());
  bm::def_classmethod(cls, "from_telemetry", [](py::object cls, py::object datacenter) -> Typed<"Self | None"> {
    return tc::bind::state_from_telemetry(cls, datacenter);
  }, py::arg("cls"), py::arg("datacenter"),
                      "The pose of the latest flight data in `datacenter`, or None while it holds none.");
  // Only the positions count: yaw and timestamp play no part in the distance.
  bm::def_method(cls, "distance_to", [](py::object self, Typed<"FlightState"> other) {
    return tc::distance(real_attr(self, "x"), real_attr(self, "y"), real_attr(self, "z"), real_attr(other, "x"),
                        real_attr(other, "y"), real_attr(other, "z"));
  }, py::arg("other"), "Straight-line distance to another pose, cm.");
  // From heading 170 to target -170 the plain difference is -340, which wraps to 20: a short turn
  // across the 180 boundary.
  bm::def_method(cls, "yaw_error_to", [](py::object self, Typed<"float"> target_yaw) {
    return tc::yaw_error(real_attr(self, "yaw"), tc::bind::real(target_yaw, "target_yaw"));
  }, py::arg("target_yaw"), "The signed turn from this heading to `target_yaw`, in [-180, 180] degrees.");
  bm::def_method(cls, "__repr__", [](py::object self) -> std::string {
    // A pose met again inside its own repr reads "...".
    tarvik::bind::ReprScope scope(self);
    if (scope.recursive()) return "...";
    return "FlightState(x=" + fixed(self.attr("x"), 1) + ", y=" + fixed(self.attr("y"), 1) +
           ", z=" + fixed(self.attr("z"), 1) + ", yaw=" + fixed(self.attr("yaw"), 1) + ")";
  });
}

// Reads `config.<section>.<key>` for each row and stores it under the record's field name. Nothing
// is checked here; the values meet their ranges when a record is made from them.
py::dict values_of(py::handle drone_config) {
  py::dict out;
  for (const tc::SettingSource& s : tc::controller_config_sources())
    out[s.field] = drone_config.attr(s.section).attr(s.key);
  return out;
}

void add_controller_config(bm::ClassFactory& factory) {
  // The defaults: the default configuration as it was when this module was loaded.
  bm::Defaults defaults;
  // Runs while the module is loading, so tarvik.config must be importable by then.
  defaults.values = values_of(py::module_::import("tarvik.config").attr("get_config")());
  py::object cls = factory.make_record(tc::controller_config(), defaults);
  // Every record made is checked (settings_of); its fields stay plain attributes, so the
  // controller checks them again where it reads them.
  bm::def_method(cls, "__post_init__", [](py::object self) { tc::bind::settings_of(self); });
  // Reads the rate anew each time, so a rate changed after construction is followed and checked:
  // 50 gives 0.02 s.
  bm::def_property(cls, "dt", [](py::object self) -> Typed<"float"> {
    return py::float_(1.0 / tc::bind::rate_of(self));
  });
  bm::def_classmethod(cls, "from_drone_config", [](py::object cls, Typed<"tarvik.config.DroneConfig"> config)
                                                    -> Typed<"Self"> {
    // The dictionary's keys are the record's field names, so it can be passed as keywords;
    // __post_init__ then refuses a configuration with a value out of range.
    return cls(**values_of(config));
  }, py::arg("cls"), py::arg("config"), "Settings with every field taken from a DroneConfig.");
}

void add_controller_result(bm::ClassFactory& factory) {
  py::object cls = factory.make_record(tc::controller_result());
  bm::def_method(cls, "__repr__", [](py::object self) {
    // Goes by Python truth, so any true value of `success`, such as 1, reads as SUCCESS.
    const char* status = py::bool_(self.attr("success")) ? "SUCCESS" : "FAILED";
    return std::string("ControllerResult(") + status + ", pos_err=" + fixed(self.attr("error_position_cm"), 1) +
           "cm, yaw_err=" + fixed(self.attr("error_yaw_deg"), 1) + "deg, elapsed=" +
           fixed(self.attr("elapsed_sec"), 2) + "s, reason='" + py::str(self.attr("reason")).cast<std::string>() +
           "')";
  });
}

}  // namespace

TARVIK_PY_MODULE(control_models, "tarvik.control.models", m) {
  m.doc() = "Records of the closed-loop flight controller.";
  bm::ClassFactory factory(m);
  add_flight_state(factory);
  add_controller_config(factory);
  add_controller_result(factory);
}
