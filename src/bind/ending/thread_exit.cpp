// CPython before 3.14 ends a daemon thread that wants the GIL after finalization has begun with
// pthread_exit. The forced unwind runs every C++ destructor above that point without the GIL:
// a library call that let go of the GIL inside Python code of its own (an enum's constructor, a
// stdlib helper) drops its references while the finalizing thread runs the garbage collector,
// and the process crashes. CPython 3.14 hangs such a thread instead; here the interpreter's own
// call of pthread_exit is sent to a function that does the same once finalization has begun
// (its entry in the interpreter's relocation table is pointed at it), and goes on to the real
// pthread_exit at any other time. Where that entry cannot be found the catch-and-park handlers
// of gil.hpp still stop the unwind at the library's own frames.
#include <Python.h>
#include <pthread.h>

#include "bind/gil.hpp"
#include "tarvik/core/symbol_redirect.hpp"

namespace tarvik::bind::gil {

namespace {

[[noreturn]] void thread_exit(void* result) {
  if (interpreter_finalizing()) park();  // the GIL is not held here: take_gil lets go first
  pthread_exit(result);
}

}  // namespace

bool hold_threads_ended_at_exit() {
#if PY_VERSION_HEX >= 0x030E0000
  return true;  // CPython hangs such threads itself
#else
  static const bool done = redirect_calls(reinterpret_cast<const void*>(&PyThread_exit_thread), "pthread_exit",
                                          reinterpret_cast<void*>(&thread_exit));
  return done;
#endif
}

}  // namespace tarvik::bind::gil
