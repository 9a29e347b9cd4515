// The host's recursion depth for C code that walks nested data: each level entered counts as
// one Python call (the limit is sys.getrecursionlimit()) and checks the C stack this thread has
// left, so past the limit, or near the stack's end whatever the limit and the thread's stack
// size, the walk stops with RecursionError instead of running off the C stack.
#pragma once

#include <pybind11/pybind11.h>

#include "tarvik/core/stack_room.hpp"

namespace tarvik::bind {

namespace stack {

using tarvik::stack::exhausted;

// Sets RecursionError ("maximum recursion depth exceeded" + where) and returns false when the
// stack is near its end; true otherwise.
bool check(const char* where) noexcept;

}  // namespace stack

// How the repr of `o` nests against what an error text shows of it (a repr recurses once per
// level, past what the thread's stack holds at a raised recursion limit): lists, tuples, dicts,
// sets and deques, their subclasses too, and the attributes of any other object that is no flat
// scalar (its instance dict and slots: a namespace, a dataclass), looked at 64 levels and 4096
// parts deep. Reads only; no code of the values runs. An error text cuts a value nested deeper.
enum class Nesting { Shown, Deeper, TooManyParts };
// collections.deque, or nullptr when it cannot be had (kept for the process).
PyObject* deque_type();
Nesting nesting_of(PyObject* o);

class Depth {
 public:
  // `where` ends the error's text ("maximum recursion depth exceeded" + where).
  explicit Depth(const char* where) noexcept : entered_(Py_EnterRecursiveCall(where) == 0) {
    if (entered_ && !stack::check(where)) {
      Py_LeaveRecursiveCall();
      entered_ = false;
    }
  }
  ~Depth() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  Depth(const Depth&) = delete;
  Depth& operator=(const Depth&) = delete;

  // False: the limit or the stack's end was reached and RecursionError is pending.
  explicit operator bool() const noexcept { return entered_; }
  // The throwing form, for code that reports errors by pybind11's exception.
  void check() const {
    if (!entered_) throw pybind11::error_already_set();
  }

 private:
  bool entered_;
};

}  // namespace tarvik::bind
