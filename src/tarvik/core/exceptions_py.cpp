// tarvik.core.exceptions: the library's error family as Python exception classes.
#include "bind/model/depth.hpp"
#include "bind/model/model_layer.hpp"
#include "bind/module.hpp"
#include "bind/pyclass.hpp"
#include "bind/truth.hpp"
#include "tarvik/core/secret_text.hpp"

namespace py = pybind11;

namespace {

// The host's format(value, ""): plain text form of numbers, text and None.
std::string fmt(py::handle v) {
  py::object empty = py::str("");
  PyObject* r = PyObject_Format(v.ptr(), empty.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r).cast<std::string>();
}

using tarvik::bind::truthy;

// A Python text masked as it came (the one masker on the exception road).
py::str masked_text(py::handle text) { return tarvik::bind::method_detail::masked_str(text.ptr()); }

// A value shown in a message: a text masked as it came, then written as its repr (whose escapes
// the masker must not read again); another object's repr masked with its escapes read.
std::string shown_repr(py::handle value) {
  if (PyUnicode_Check(value.ptr())) return py::repr(masked_text(value)).cast<std::string>();
  // A value nested deeper than a text shows is cut before its repr runs (never past the stack).
  if (tarvik::bind::nesting_of(value.ptr()) == tarvik::bind::Nesting::Deeper)
    return PyList_Check(value.ptr())    ? "[...]"
           : PyTuple_Check(value.ptr()) ? "(...)"
           : PyDict_Check(value.ptr())  ? "{...}"
                                        : "...";
  // A dict, a dict's view, a list or a tuple: pairs whose name its repr hides from the masker
  // read beside their keys, by the walk a model's error uses (the one rule for pairs).
  PyObject* o = value.ptr();
  if (PyDict_CheckExact(o) || PyList_CheckExact(o) || PyTuple_CheckExact(o) ||
      PyObject_TypeCheck(o, &PyDictValues_Type) || PyObject_TypeCheck(o, &PyDictItems_Type))
    return tarvik::bind::model::layer::masked_pairs_repr(value);
  return tarvik::secrets::masked_repr(py::repr(value).cast<std::string>());
}

// Texts of the error family leave the process: masked as they came (`mask`), unless the caller
// masked their parts before escaping them.
void base_init(py::handle self, py::object message, bool mask = true) {
  if (mask && PyUnicode_Check(message.ptr())) message = masked_text(message);
  py::handle(PyExc_Exception).attr("__init__")(self, message);
}

py::object new_error(py::module_& m, const char* name, py::handle base) {
  return tarvik::bind::new_exception(m, name, base);
}

template <class F, class... Extra>
void def_init(py::object cls, F&& f, const Extra&... extra) {
  tarvik::bind::def_method(cls, "__init__", std::forward<F>(f), py::arg("self"), extra...);
}

}  // namespace

TARVIK_PY_MODULE(core_exceptions, "tarvik.core.exceptions", m) {
  py::object drone_error = new_error(m, "DroneError", PyExc_Exception);
  // The base as its subclasses: every text argument masked as it came; bytes or a container
  // whose shown form (shown_repr) hides a secret kept as that masked form.
  def_init(drone_error, [](py::object self, py::args args) {
    py::list given;
    for (py::handle a : args) {
      PyObject* o = a.ptr();
      if (PyUnicode_Check(o)) {
        given.append(masked_text(a));
        continue;
      }
      if (PyBytes_Check(o) || PyByteArray_Check(o) || PyDict_CheckExact(o) || PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        try {
          std::string shown = shown_repr(a);
          if (shown != py::repr(a).cast<std::string>()) {
            given.append(py::str(shown));
            continue;
          }
        } catch (py::error_already_set& e) {  // (a repr that fails shows nothing: the value kept)
          if (!e.matches(PyExc_Exception)) throw;
        }
      }
      given.append(a);
    }
    py::handle(PyExc_Exception).attr("__init__")(self, *given);
  });

  def_init(
      new_error(m, "DroneConnectionError", drone_error),
      [](py::object self, py::object message, py::object ip) {
        // The address given (credentials in it masked: it leaves the process with the error).
        self.attr("ip") = PyUnicode_Check(ip.ptr()) ? py::object(masked_text(ip)) : ip;
        std::string msg = fmt(message);
        if (truthy(ip)) msg += " at " + fmt(ip);
        // The address may hold credentials ("bob:pw@host", "host?token=..."): masked as printed lines are.
        if (std::optional<std::string> masked = tarvik::secrets::masked_secrets(msg)) msg = std::move(*masked);
        base_init(self, py::str(msg));
      },
      py::arg("message") = py::str("Failed to connect to drone"), py::arg("ip") = py::none());

  def_init(
      new_error(m, "CommandTimeout", drone_error),
      [](py::object self, py::object command, py::object timeout_seconds) {
        self.attr("command") = command;
        self.attr("timeout") = timeout_seconds;
        base_init(self, py::str("Command '" + fmt(command) + "' timed out after " + fmt(timeout_seconds) + "s"));
      },
      py::arg("command"), py::arg("timeout_seconds"));

  def_init(
      new_error(m, "CommandRejected", drone_error),
      [](py::object self, py::object command, py::object result_code, py::object message) {
        self.attr("command") = command;
        self.attr("result_code") = result_code;
        std::string msg = "Command '" + fmt(command) + "' rejected with code " + fmt(result_code);
        if (truthy(message)) msg += ": " + fmt(message);
        base_init(self, py::str(msg));
      },
      py::arg("command"), py::arg("result_code"), py::arg("message") = py::str(""));

  def_init(
      new_error(m, "NotReady", drone_error),
      [](py::object self, py::object message) { base_init(self, message); },
      py::arg("message") = py::str("Drone not ready for operation"));

  def_init(
      new_error(m, "LowBattery", drone_error),
      [](py::object self, py::object battery_percent, py::object threshold) {
        self.attr("battery_percent") = battery_percent;
        self.attr("threshold") = threshold;
        base_init(self, py::str("Battery at " + fmt(battery_percent) + "% (threshold: " + fmt(threshold) + "%)"));
      },
      py::arg("battery_percent"), py::arg("threshold") = py::int_(10));

  def_init(
      new_error(m, "TelemetryUnavailable", drone_error),
      [](py::object self, py::object data_type) {
        self.attr("data_type") = data_type;
        base_init(self, py::str(fmt(data_type) + " data not available"));
      },
      py::arg("data_type") = py::str("telemetry"));

  def_init(
      new_error(m, "InvalidParameter", drone_error),
      [](py::object self, py::object param_name, py::object value, py::object valid_range) {
        self.attr("param_name") = param_name;
        self.attr("value") = value;
        // A number as it prints (an int enumeration member as its number), anything else as its repr:
        // a text reads as a text ("Invalid search_radius='1'").
        const bool number = PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
        std::string msg = "Invalid " + tarvik::secrets::masked(fmt(param_name)) + "=" + (number ? fmt(value) : shown_repr(value));
        if (truthy(valid_range)) msg += " (valid: " + tarvik::secrets::masked(fmt(valid_range)) + ")";
        base_init(self, py::str(msg), false);
      },
      py::arg("param_name"), py::arg("value"), py::arg("valid_range") = py::str(""));

  def_init(
      new_error(m, "OperationInProgress", drone_error),
      [](py::object self, py::object operation) {
        self.attr("operation") = operation;
        base_init(self, py::str("Cannot start new command: " + fmt(operation) + " in progress"));
      },
      py::arg("operation") = py::str("operation"));
}
