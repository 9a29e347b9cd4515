// Methods of the facade class as vectorcall functions made from a parameter table: a text signature
// and a typed line in each docstring, the arguments bound by Python's rules (docs/dev/facade.md).
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace velkiron {

namespace py = pybind11;

// A type text is an annotation as Python writes it, over names of the velkiron module and the
// builtins ("float", "LEDConfig | None", "Path | str | None", "list[MediaFile]"); a dotted name
// for a class the module does not export ("tarvik.video.VideoStream").
struct Param {
  Param(const char* name, const char* type, const char* default_text = nullptr, bool keyword_only = false)
      : name(name), type(type), default_text(default_text), keyword_only(keyword_only) {}
  const char* name;
  const char* type;
  // The default as the signature shows it: a literal ("None", "True", "5.0", "'logs'") or a
  // name of the velkiron module with its attribute ("VelocityLevel.ZOOM"); nullptr: required.
  const char* default_text;
  bool keyword_only;
};

inline Param kw_only(const char* name, const char* type, const char* default_text = nullptr) {
  return {name, type, default_text, true};
}

// The bound arguments of one call, in table order (defaults filled in).
class Args {
 public:
  Args(PyObject* const* values, std::size_t size, const bool* given = nullptr)
      : values_(values), size_(size), given_(given) {}
  py::handle operator[](std::size_t i) const { return values_[i]; }
  std::size_t size() const { return size_; }
  // Whether the caller gave argument i (false: its default filled in).
  bool given(std::size_t i) const { return !given_ || given_[i]; }
  template <std::size_t N>
  std::array<py::handle, N> unpack() const {
    std::array<py::handle, N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = values_[i];
    return out;
  }

 private:
  PyObject* const* values_;  // borrowed for the call
  std::size_t size_;
  const bool* given_;  // null: all given
};

enum class Binding { Instance, Static };

// self is the instance (none for a static method).
using MethodImpl = std::function<py::object(py::handle self, const Args& args)>;

struct MethodSpec {
  std::string name;
  std::vector<Param> params;
  std::string result;  // type text of the result
  MethodImpl impl;
  std::string doc;
  Binding binding = Binding::Instance;
  // A command row (command_method): its one control-server call runs a command task, which the
  // asyncio face starts awaited on the loop's thread (see AsyncVelkiron).
  bool awaits_task = false;
  // What undoes a result nobody takes: undo(self, result) for a call whose await was cancelled
  // after it began and that still ended well (the asyncio face runs it on the call's queue).
  std::function<void(py::handle self, py::handle result)> undo = nullptr;
  // False for a method that only makes an awaitable (the asyncio face): its call waits for
  // nothing on the calling thread, so it opens no wait scope.
  bool waits_here = true;
};

// A method's help text: what it does, then the sections "Args:", "Returns:" and "Raises:", one
// indented line per item ("name: what it is", "Type: when"); an empty section is left out.
std::string help_text(std::string_view what, std::initializer_list<std::string_view> args = {},
                      std::string_view returns = {}, std::initializer_list<std::string_view> raises = {});
std::string help_lines(std::string_view what, const std::vector<std::string>& args, std::string_view returns,
                       const std::vector<std::string>& raises);

// Adds the methods to `cls`. Defaults are resolved in `module` (its names and literals) now;
// the specs are kept for the life of the process.
void add_methods(py::handle cls, py::module_ module, std::vector<MethodSpec> specs);

// The function of one instance method of `cls` (for a property's getter: no parameters).
py::object make_function(py::handle cls, py::module_ module, MethodSpec spec);

// Whether `callable` (a bound method or a function) is a method made here from a table, not
// one a subclass or the caller put in its place.
bool is_table_method(py::handle callable);

// Runs fn, turning a C++ exception into the pending Python error; returns nullptr then.
PyObject* guarded(const std::function<py::object()>& fn);

// A call of this thread in tarvik's order of calls (tarvik/core/call_order.hpp), while alive:
// made now (inside a carried call not yet taken: that call), or made earlier at `carried_place`
// and run here. Its moving commands are refused once a LAND or stop of their drone went out
// after its place.
class CallInOrder {
 public:
  CallInOrder();
  explicit CallInOrder(std::uint64_t carried_place);
  ~CallInOrder();
  CallInOrder(const CallInOrder&) = delete;
  CallInOrder& operator=(const CallInOrder&) = delete;

 private:
  void* handle_;
};
// The place of the call this thread runs (the order now when none).
std::uint64_t call_place();

}  // namespace velkiron
