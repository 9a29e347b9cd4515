// Entry point of the velkiron extension (PyInit_velkiron). It imports tarvik by name, binds the
// names the facade uses from tarvik's modules (the very objects tarvik made) and builds the
// facade class Velkiron. tarvik's process state is also reachable through tarvik's published
// C-level interface.
#include <pybind11/pybind11.h>

#include <utility>

#include "bind/api.hpp"
#include "bind/gil.hpp"
#include "bind/main_interpreter.hpp"
#include "bind/signatures.hpp"
#include "tarvik/core/exit_steps.hpp"
#include "velkiron/async_face.hpp"
#include "velkiron/facade.hpp"
#include "velkiron/http_client.hpp"

namespace py = pybind11;

namespace {

// Every wrapper below reaches tarvik through this accessor. When the interface can't be had, the
// pending Python error becomes a C++ exception, so callers never test for null, but they do need
// to run where a throw can be turned back into a Python error.
const tarvik::bind::TarvikApi& tarvik_api() {
  const tarvik::bind::TarvikApi* api = tarvik::bind::imported_api();
  if (!api) throw py::error_already_set();
  return *api;
}

}  // namespace

namespace velkiron {

// The first argument tells tarvik whether a place is carried: 0 opens the call at the present
// place and the second argument is only filler, 1 opens it at carried_place. bind_and_call keeps
// one of these on its stack, so the handle is closed on a return and on an exception alike.
CallInOrder::CallInOrder() : handle_(tarvik_api().open_call(0, 0)) {}
CallInOrder::CallInOrder(std::uint64_t carried_place) : handle_(tarvik_api().open_call(1, carried_place)) {}
CallInOrder::~CallInOrder() { tarvik_api().close_call(handle_); }
// The number returned here is what the second constructor takes, so work handed over to run later
// can keep the place of the call that made it.
std::uint64_t call_place() { return tarvik_api().call_place(); }

std::string masked_line(const std::string& text) { return masked_str(py::str(text)).cast<std::string>(); }

std::optional<std::string> looked_up_host(const std::string& host) {
  char dotted[16] = {};
  const int found = tarvik_api().look_up_host(host.data(), static_cast<Py_ssize_t>(host.size()), dotted);
  if (found < 0) throw py::error_already_set();
  if (found == 0) return std::nullopt;
  return std::string(dotted);
}

py::str masked_str(const py::str& text) {
  PyObject* masked = tarvik_api().masked_text(text.ptr());
  if (!masked) throw py::error_already_set();
  // The interface hands over a new reference, so it is stolen; borrowing it would leak one string
  // per call.
  return py::reinterpret_steal<py::str>(masked);
}

void print_line(const std::string& line) {
  tarvik_api().print_line(line.data(), static_cast<Py_ssize_t>(line.size()));
}

// The interface's result goes back unchanged and is not turned into an exception, so a caller that
// cares about the outcome has to look at it.
long write_now(int fd, const std::string& text) {
  return tarvik_api().write_now(fd, text.data(), static_cast<Py_ssize_t>(text.size()));
}

KeptLines::KeptLines() : handle_(tarvik_api().keep_lines()) {}

KeptLines::~KeptLines() {
  // Reached with a handle only when sayer() was not called. Taking the lines is also what gives
  // the handle up, so the object that comes back is simply dropped.
  if (handle_) Py_XDECREF(tarvik_api().kept_lines(handle_));
}

py::object KeptLines::sayer() {
  // The handle is cleared before the result is checked. Even if this throws, the destructor then
  // sees null and does not hand the same handle over twice.
  PyObject* f = tarvik_api().kept_lines(std::exchange(handle_, nullptr));
  if (!f) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(f);
}

int read_plane(py::handle datacenter, const Name& kind, long long* count, PyObject** value, double* time) {
  // The text belongs to the str object, which caches it, so k stays valid while kind is alive and
  // must not be freed.
  const char* k = PyUnicode_AsUTF8(kind.ptr());
  if (!k) throw py::error_already_set();
  return tarvik_api().plane_read(datacenter.ptr(), k, count, value, time);
}

bool read_server(py::handle server, py::object& store, bool& lost) {
  PyObject* got = nullptr;
  int link_lost = 0;
  // Only a result of 1 counts as a reading. Otherwise store and lost keep their former values, so
  // the caller must test the return value before using them.
  if (tarvik_api().server_link(server.ptr(), &got, &link_lost) != 1) return false;
  store = py::reinterpret_steal<py::object>(got);
  lost = link_lost != 0;
  return true;
}

bool surely_ready(py::handle datacenter, py::handle since, bool check_flying, py::handle threshold) {
  const int r = tarvik_api().plane_ready(datacenter.ptr(), since.ptr(), check_flying ? 1 : 0, threshold.ptr());
  // A negative result is an error and must not be read as "not ready", so it is raised before the
  // comparison with 1.
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace velkiron

namespace {

constexpr const char* kEnums[] = {
    "Direction",  "FlipDirection", "LEDMode",         "DroneStatus",      "CommandResult",      "VisionMode",
    "AIRecognitionTarget", "ClampMode", "ElectromagnetMode", "VideoMode", "BarrierMode",        "LineFollowResult",
    "LineColor",  "LaserMode",     "CameraPitchMode", "VideoStreamMode",  "QRLocalizationMode", "MediaType",
    "VelocityLevel", "BarrierMask", "VideoResolution", "TakeoffFlags",    "WiFiMode"};
constexpr const char* kModels[] = {"Vector3",    "Orientation", "LEDConfig",  "FlightData", "Obstacles",
                                   "DroneState", "AIResult",    "ColorResult", "MediaFile"};
constexpr const char* kErrors[] = {"DroneConnectionError", "CommandTimeout",       "NotReady",
                                   "LowBattery",           "TelemetryUnavailable", "InvalidParameter"};
constexpr const char* kConfigClasses[] = {"BatteryConfig", "DroneConfig",   "DronePhysicsConfig", "FlightConfig",
                                   "MediaConfig",   "NetworkConfig", "ProtocolConfig",     "TimeoutConfig",
                                   "VideoConfig",   "resolve_config"};
constexpr const char* kExports[] = {"Velkiron", "DroneConfig",   "NetworkConfig",  "ProtocolConfig",
                                    "DronePhysicsConfig", "FlightConfig", "ControllerDefaultsConfig",
                                    "VideoConfig",   "TimeoutConfig", "BatteryConfig",  "MediaConfig",
                                    "FlightControllerConfig"};

void bind_from(py::module_& m, const char* module_name, std::initializer_list<const char*> names) {
  py::module_ src = py::module_::import(module_name);
  // The attribute is the same object as in the source module, not a copy, so isinstance and
  // identity checks agree across both packages. A name the source lacks raises here and the import
  // fails.
  for (const char* n : names) m.attr(n) = src.attr(n);
}

template <std::size_t N>
void bind_from(py::module_& m, const char* module_name, const char* const (&names)[N]) {
  py::module_ src = py::module_::import(module_name);
  for (const char* n : names) m.attr(n) = src.attr(n);
}

void bind_names(py::module_& m) {
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  // Callable[[float, float, float, float, int, bool], None]: the frame callback of manual_fly.
  py::handle real(reinterpret_cast<PyObject*>(&PyFloat_Type));
  // Callable is subscripted with a pair: a list of the argument types, then the result type. The
  // list has to stay nested as the first item of the tuple.
  py::list frame_args;
  for (int i = 0; i < 4; ++i) frame_args.append(real);
  frame_args.append(py::handle(reinterpret_cast<PyObject*>(&PyLong_Type)));
  frame_args.append(py::handle(reinterpret_cast<PyObject*>(&PyBool_Type)));
  m.attr("ManualFlyFrameCallback") =
      py::module_::import("typing").attr("Callable")[py::make_tuple(frame_args, py::none())];
  // Callable[[int, int | None], object]: the `progress` callable of the downloads (bytes done, total).
  py::object optional_int = py::module_::import("typing").attr("Optional")[py::handle(reinterpret_cast<PyObject*>(&PyLong_Type))];
  py::list progress_args;
  progress_args.append(py::handle(reinterpret_cast<PyObject*>(&PyLong_Type)));
  progress_args.append(optional_int);
  m.attr("DownloadProgress") = py::module_::import("typing").attr("Callable")[py::make_tuple(
      progress_args, py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)))];
  bind_from(m, "tarvik.core.types", kEnums);
  bind_from(m, "tarvik.core.models", kModels);
  bind_from(m, "tarvik.core.exceptions", kErrors);
  bind_from(m, "tarvik.config", kConfigClasses);
  // Both tarvik.config and tarvik.control have a class called ControllerConfig, so each is bound
  // under a name of its own to keep one from replacing the other.
  m.attr("ControllerDefaultsConfig") = py::module_::import("tarvik.config").attr("ControllerConfig");
  bind_from(m, "tarvik.logging.command_logger", {"CommandLogger"});
  bind_from(m, "tarvik.orvo.controlserver", {"Controlserver"});
  // A tarvik built without the flight controller still gives the facade; its two names are then
  // missing (and create_flight_controller fails with NameError).
  try {
    py::module_ control = py::module_::import("tarvik.control");
    m.attr("ManualFlightController") = control.attr("ManualFlightController");
    m.attr("FlightControllerConfig") = control.attr("ControllerConfig");
  } catch (py::error_already_set& e) {
    // Only the absence of tarvik.control itself is tolerated. If that module exists but fails on
    // some other missing import, the error's name differs and it is raised again, so a broken
    // installation is not mistaken for a reduced one.
    if (!e.matches(PyExc_ModuleNotFoundError) || !py::str(e.value().attr("name")).equal(py::str("tarvik.control")))
      throw;
  }
  m.attr("logger") = py::module_::import("logging").attr("getLogger")("velkiron");
  // Browser servers that start_video_stream started: each serves until the process ends.
  m.attr("_web_servers") = py::list();
}

py::object make_facade_class(py::module_& m) {
  py::object cls = velkiron::plain_class(
      m, "Velkiron",
      "The drone facade: connect, fly, read telemetry and control by hand, run the on-board devices and "
      "vision functions, change settings and manage the photos, videos and logs stored on the drone. Every "
      "public call passes the call journal (unless it was switched off).");
  velkiron::add_properties(cls);
  // Default texts are resolved against m during this call, so a default naming something m lacks
  // stops the import instead of failing at the first use.
  velkiron::add_methods(cls, m, velkiron::facade_methods());
  velkiron::add_media_attributes(cls);
  velkiron::install_attribute_hook(cls);
  velkiron::signature_from_init(cls);  // inspect.signature(Velkiron) shows the constructor's parameters
  return cls;
}

}  // namespace

// PYBIND11_MODULE pastes together the name PyInit_velkiron, which this macro then renames. The
// #undef has to come before the entry macro at the end, which needs the real name for the function
// Python looks up.
#define PyInit_velkiron velkiron_pybind11_entry  // wrapped below: the main interpreter only
PYBIND11_MODULE(velkiron, m) {
  py::module_ tarvik = py::module_::import("tarvik");
  tarvik::bind::gil::install_exit_gate();
  using tarvik::exit_steps::Step;
  // The steps are registered before the rest of the module is built. They cross the interface as
  // plain integers and function pointers, which is why the lambda for the second step captures
  // nothing.
  tarvik_api().set_exit_step(static_cast<int>(Step::velkiron_exit_gate), &tarvik::bind::gil::note_finalizer);
  tarvik_api().set_exit_step(static_cast<int>(Step::velkiron_finalized),
                             [] { tarvik::bind::extension_finalized() = true; });
  tarvik_api().set_exit_step(static_cast<int>(Step::part_files), &velkiron::remove_part_files);
  try {
    velkiron::http::global_init();  // the media methods' HTTP client, ready before the facade exists
  } catch (const velkiron::http::RequestError& e) {
    // A failed HTTP setup is reported as an ImportError with the client's own message, before the
    // facade class is made.
    throw py::import_error(e.what());
  }
  velkiron::set_module(m);
  m.attr("__version__") = tarvik.attr("__version__");
  // This function and the two after it ask tarvik anew at each call and take over the reference
  // returned; null means a Python error is already set.
  m.def("_tarvik_process_state", []() {
    PyObject* state = tarvik_api().process_state();
    if (!state) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(state);
  });
  m.def("_tarvik_datacenter", []() {
    PyObject* dc = tarvik_api().datacenter();
    if (!dc) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(dc);
  });
  m.def("_tarvik_token", []() {
    PyObject* token = tarvik_api().token();
    if (!token) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(token);
  });
  // Must come before the facade class: a default such as "VelocityLevel.ZOOM" is looked up as an
  // attribute of m, then of that object, and would raise AttributeError if the names were not
  // bound yet.
  bind_names(m);
  make_facade_class(m);
  velkiron::add_fleet(m);
  velkiron::add_async_face(m);
  velkiron::add_async_fleet(m);
  // Names missing from m are left out, since a star import raises for an __all__ entry that does
  // not exist. Without tarvik.control, FlightControllerConfig drops out and 11 of the 12 names
  // remain.
  py::list all;
  for (const char* n : kExports)
    if (py::hasattr(m, n)) all.append(n);
  m.attr("__all__") = all;
  tarvik::bind::give_text_signatures(m);
}
#undef PyInit_velkiron
TARVIK_MAIN_INTERPRETER_ENTRY(velkiron, velkiron_pybind11_entry)
