// The host's recursion depth for C code that walks nested data: each level entered counts as
// one Python call (the limit is sys.getrecursionlimit()), and past the limit the walk stops
// with RecursionError instead of running off the C stack.
#pragma once

#include <pybind11/pybind11.h>

namespace tarvik::bind {

class Depth {
 public:
  // `where` ends the error's text ("maximum recursion depth exceeded" + where).
  explicit Depth(const char* where) noexcept : entered_(Py_EnterRecursiveCall(where) == 0) {}
  ~Depth() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  Depth(const Depth&) = delete;
  Depth& operator=(const Depth&) = delete;

  // False: the limit was reached and RecursionError is pending.
  explicit operator bool() const noexcept { return entered_; }
  // The throwing form, for code that reports errors by pybind11's exception.
  void check() const {
    if (!entered_) throw pybind11::error_already_set();
  }

 private:
  bool entered_;
};

}  // namespace tarvik::bind
