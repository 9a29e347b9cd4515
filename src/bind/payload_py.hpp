// Signal data across the binding: a Python object travels through the C++ hub by reference
// (the waiter gets the very object back); C++ replies become their Python faces.
#pragma once

#include <pybind11/pybind11.h>

#include <any>
#include <memory>
#include <string>

#include "bind/model/record_py.hpp"
#include "bind/model/value_cast.hpp"
#include "bind/pyclass.hpp"
#include "tarvik/system/event/event.hpp"
#include "tarvik/system/link/state.hpp"

namespace tarvik::bind {

namespace py = pybind11;

// A Python object held from C++. Copies share it; the last one drops it under the GIL, from
// whichever thread that happens on (never while holding a lock that a GIL holder may want).
class PyRef {
 public:
  explicit PyRef(py::object obj) : obj_(std::move(obj)) {}
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() {
    if (!obj_) return;
    if (Py_IsInitialized() && !interpreter_finalizing()) {
      GilAcquire gil(skip_when_ending);
      if (gil) {
        obj_ = py::object();
        return;
      }
    }
    obj_.release();  // the interpreter is going away; the object goes with it
  }
  const py::object& get() const noexcept { return obj_; }

 private:
  py::object obj_;
};

// Python object -> signal data (GIL held). None becomes empty data.
inline system::SignalData payload_from_python(py::object obj) {
  if (obj.is_none()) return {};
  return std::shared_ptr<const PyRef>(std::make_shared<PyRef>(std::move(obj)));
}

// Signal data -> Python object (GIL held): the object a Python caller signalled, the Python
// face of a C++ reply or value, None for empty data.
inline py::object payload_to_python(const system::SignalData& data) {
  if (!data.has_value()) return py::none();
  if (auto p = std::any_cast<std::shared_ptr<const PyRef>>(&data)) return *p ? (*p)->get() : py::none();
  auto state = [](const system::State* s) -> py::object {
    if (!s) return py::none();
    py::module_::import("tarvik.system.state");
    return py::cast(from_cpp(*s));
  };
  if (auto p = std::any_cast<std::shared_ptr<const system::State>>(&data)) return state(p->get());
  if (auto p = std::any_cast<std::shared_ptr<system::State>>(&data)) return state(p->get());
  if (auto p = std::any_cast<system::State>(&data)) return state(p);
  if (auto p = std::any_cast<std::shared_ptr<const Value>>(&data)) return *p ? from_value(**p) : py::none();
  if (auto p = std::any_cast<Value>(&data)) return from_value(*p);
  throw py::type_error(std::string("signal data of C++ type '") + data.type().name() + "' has no Python face");
}

}  // namespace tarvik::bind
