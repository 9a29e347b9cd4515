// The C-level interface through which the velkiron extension reaches tarvik's single
// process state. tarvik publishes one TarvikApi as the capsule "tarvik._C_API"; velkiron
// imports it and calls through it, so it never links a second copy of tarvik's code.
// Grow it by appending members and bumping kTarvikApiVersion.
#pragma once

#include <Python.h>

#include <cstdint>

namespace tarvik::bind {

inline constexpr const char* kTarvikApiCapsule = "tarvik._C_API";
inline constexpr int kTarvikApiVersion = 13;

struct TarvikApi {
  int version;
  // The process-wide state object (new reference), the same object tarvik._process_state() gives.
  PyObject* (*process_state)();
  // Version 2. The process-wide DataCenter (new reference), the object that
  // tarvik.system.datacenter.DataCenter() gives.
  PyObject* (*datacenter)();
  // Version 3. The process-wide token counter (new reference), the object that
  // tarvik.orvo.taskprocessor.Token() gives.
  PyObject* (*token)();
  // Version 4. The str `text` with the secrets it holds masked as the journals mask them (new
  // reference; the same object when it holds none), or nullptr with the error set.
  PyObject* (*masked_text)(PyObject* text);
  // Version 5. Writes `text` (UTF-8, `size` bytes) and a line end as tarvik's own diagnostic lines
  // go: masked; a call's own line through sys.stdout on its thread, a library thread's to the line
  // writer. The caller holds the GIL.
  void (*print_line)(const char* text, Py_ssize_t size);
  // Version 6. A command's readiness as the facade's guard reads it from `datacenter`, in C++
  // (GIL held): 1 when it passes, 0 when not known so (read it through Python then), -1 with the
  // error set (tarvik::system::bind::plane_ready).
  int (*plane_ready)(PyObject* datacenter, PyObject* since, int check_flying, PyObject* threshold);
  // Version 7. From keep_lines() on, the calling thread's own lines are kept (a call run on a
  // thread for the program's); kept_lines(handle), on the same thread, ends that and gives a
  // callable (new reference) that says them, in order, as the calling thread's own lines.
  void* (*keep_lines)();
  PyObject* (*kept_lines)(void* handle);
  // Version 8. One write to descriptor `fd` that never waits, as the library's line writer
  // writes (diag::write_now): the bytes taken, 0 when it takes nothing now, -1 when it cannot.
  long (*write_now)(int fd, const char* text, Py_ssize_t size);
  // Version 9. The IPv4 address `host` (UTF-8, `size` bytes) names, looked up as a link looks it
  // up, the caller waiting through the library's one wait (GIL held): 1 with its dotted form in
  // `dotted` (16 bytes), 0 when it has none, -1 with the error set (Ctrl-C, a cancel, a run's stop).
  int (*look_up_host)(const char* host, Py_ssize_t size, char* dotted);
  // Version 10. The order of calls and LANDs (tarvik/core/call_order.hpp): call_place() is the
  // place of the call this thread runs (the order now when none); open_call(carried, place) opens
  // a call on this thread, made now (carried 0; inside a carried call not yet taken, that call) or
  // made earlier at `place` and run here (carried 1), until close_call(handle) on the same thread.
  std::uint64_t (*call_place)();
  void* (*open_call)(int carried, std::uint64_t place);
  void (*close_call)(void* handle);
  // Version 11. Sets what exit step `step` (a tarvik::exit_steps::Step) runs, in tarvik's one
  // table of exit steps (bind::at_exit).
  void (*set_exit_step)(int step, void (*run)());
  // Version 12. The plane's entry `kind` of `datacenter` read in C++, as `_entry_read` reads it
  // (tarvik::system::bind::plane_read): 1 with the count, and with `value` not null the value
  // (new reference) and receive time (negative: none); 0 when not tarvik's own store (read it
  // through Python then); -1 with the error set.
  int (*plane_read)(PyObject* datacenter, const char* kind, long long* count, PyObject** value, double* time);
  // The poll streams' calls into tarvik._coroutine without a Python call between (GIL held):
  // arm_bell (bind::arm_bell: 1 armed, 0 the loop cannot watch a descriptor, -1 with the error
  // set), wait_future (bind::new_wait_future: a new reference, or nullptr with the error set) and
  // complete_wait_future (bind::complete_wait_future: 0, or -1 with the error set).
  int (*arm_bell)(PyObject* bell, PyObject* fn, PyObject* loop);
  PyObject* (*wait_future)(PyObject* loop);
  int (*complete_wait_future)(PyObject* future);
  // Version 13. A control server of tarvik's own read in C++ (GIL held, no Python call): 1 with
  // its drone's store as `_datacenter` gives it (new reference) and whether its link was lost
  // (`lost`: 0 with no link); 0 when not tarvik's own server or link (read them through Python).
  int (*server_link)(PyObject* server, PyObject** store, int* lost);
};

// The API tarvik published (GIL held; imported once per extension): nullptr with the error set
// when it cannot be had.
inline const TarvikApi* imported_api() {
  static const TarvikApi* api = nullptr;
  if (!api) {
    auto* found = static_cast<const TarvikApi*>(PyCapsule_Import(kTarvikApiCapsule, 0));
    if (!found) return nullptr;
    if (found->version < kTarvikApiVersion) {
      PyErr_SetString(PyExc_ImportError, "tarvik is older than this extension expects");
      return nullptr;
    }
    api = found;
  }
  return api;
}

}  // namespace tarvik::bind
