// Shared pieces of the link controllers' Python faces.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "tarvik/system/controllers/communicationcontroller.hpp"

namespace tarvik::bind::link {

namespace py = pybind11;

// A worker thread of a controller as Python sees it: its name and whether it still runs.
struct ThreadFace {
  std::string name;
  std::weak_ptr<const system::CommunicationController> owner;
  system::CommunicationController::ThreadInfo info;
  bool alive() const {
    auto o = owner.lock();
    return o && o->thread_alive(info);
  }
};

// The controller's `_thread`: the thread it started last; AttributeError before any.
inline py::object thread_face(const std::shared_ptr<system::CommunicationController>& self) {
  auto info = self->last_thread();
  if (!info) throw py::attribute_error("_thread");
  return py::cast(ThreadFace{info->name, self, *info});
}

// A field that holds no value yet reads as a missing attribute.
template <class T>
py::object field_or_missing(const std::optional<T>& value, const char* name) {
  if (!value) throw py::attribute_error(name);
  return py::cast(*value);
}

}  // namespace tarvik::bind::link
