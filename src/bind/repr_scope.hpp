#pragma once

#include <pybind11/pybind11.h>

namespace tarvik::bind {

// Py_ReprEnter/Py_ReprLeave as a scope, for a repr that may meet its own object again:
// `recursive()` is true when the object is already being written further out (write "...").
class ReprScope {
 public:
  explicit ReprScope(pybind11::handle obj) : obj_(obj.ptr()), state_(Py_ReprEnter(obj_)) {
    if (state_ < 0) throw pybind11::error_already_set();
  }
  ~ReprScope() {
    if (state_ == 0) Py_ReprLeave(obj_);
  }
  ReprScope(const ReprScope&) = delete;
  ReprScope& operator=(const ReprScope&) = delete;

  bool recursive() const noexcept { return state_ > 0; }

 private:
  PyObject* obj_;
  int state_;
};

}  // namespace tarvik::bind
