// CPython before 3.14 ends a thread that wants the GIL after finalization has begun with
// pthread_exit: the interpreter's own call of it is sent to thread_exit, which parks the thread
// then (as CPython 3.14 does). Why: docs/dev/threads-and-gil.md.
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
