// Both extensions run only in the main interpreter: their state is one per process (threads,
// the exit gate, the data center), and pybind11's first take of the GIL in a sub-interpreter
// waits for ever for the GIL its own thread holds. The module's entry refuses the import there
// at once, before pybind11 runs:
//
//   #define PyInit_tarvik tarvik_pybind11_entry        // the entry pybind11 makes, renamed
//   PYBIND11_MODULE(tarvik, m) { ... }
//   #undef PyInit_tarvik
//   TARVIK_MAIN_INTERPRETER_ENTRY(tarvik, tarvik_pybind11_entry)
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

namespace tarvik::bind {

// True in the main interpreter; otherwise ImportError is set, naming the module.
inline bool in_main_interpreter(const char* module) {
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
  PyErr_Format(PyExc_ImportError,
               "%s runs only in the main interpreter; it cannot be imported in a sub-interpreter", module);
  return false;
}

// The first interpreter only: an embedding host that finalizes the interpreter and starts it again
// gets a clear ImportError at once (the library's process-wide state, pybind11's type
// registrations among it, belongs to the first interpreter). `finalized` is set by the exit step
// of the extension's own (tarvik_finalized, velkiron_finalized) at the end of the first
// interpreter's finalization; a module dropped from sys.modules and imported again in the same
// interpreter loads as before.
// Set once the interpreter that loaded this extension has finalized (one per extension).
inline bool& extension_finalized() {
  static bool finalized = false;
  return finalized;
}

inline bool same_interpreter(const char* module, bool finalized) {
  if (!finalized) return true;
  PyErr_Format(PyExc_ImportError,
               "%s cannot be loaded more than once per process (the interpreter was finalized and started again)",
               module);
  return false;
}

// pybind11 turns every error of a module's initialization (its exec slot, wrapped by the entry)
// into ImportError ("initialization failed", the error as its cause): a KeyboardInterrupt or
// SystemExit (a Ctrl-C, a signal handler calling sys.exit) that lands inside it is raised as itself
// instead, as a pure-Python module's import would, so the program ends as it asked (its exit
// status kept). True when it did so.
inline bool raise_forced_unwind_as_itself() {
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) return false;
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  PyObject* cause = value != nullptr ? PyException_GetCause(value) : nullptr;  // new reference
  if (cause != nullptr && PyExceptionInstance_Check(cause) &&
      !PyObject_IsInstance(cause, PyExc_Exception)) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    PyObject* cause_type = reinterpret_cast<PyObject*>(Py_TYPE(cause));
    Py_INCREF(cause_type);
    PyErr_Restore(cause_type, cause, PyException_GetTraceback(cause));
    return true;
  }
  Py_XDECREF(cause);
  PyErr_Restore(type, value, trace);
  return false;
}

// A module whose initialization was interrupted keeps what it registered with pybind11 before the
// interrupt: a later import in the same process cannot run it again, and says so (ImportError).
inline void refuse_after_interrupt(const char* module) {
  PyErr_Format(PyExc_ImportError,
               "%s cannot be imported again in this process: its import was interrupted (KeyboardInterrupt or "
               "SystemExit); start Python again",
               module);
}

}  // namespace tarvik::bind

#define TARVIK_MAIN_INTERPRETER_ENTRY(name, entry)                                       \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                \
    if (!tarvik::bind::in_main_interpreter(PYBIND11_TOSTRING(name))) return nullptr;      \
    if (!tarvik::bind::same_interpreter(PYBIND11_TOSTRING(name),                          \
                                        tarvik::bind::extension_finalized()))             \
      return nullptr;                                                                   \
    static int (*pybind_exec)(PyObject*) = nullptr;                                     \
    static bool interrupted = false;                                                    \
    PyObject* def = entry();                                                            \
    if (def == nullptr) tarvik::bind::raise_forced_unwind_as_itself();                  \
    else if (pybind_exec == nullptr && PyObject_TypeCheck(def, &PyModuleDef_Type))      \
      for (PyModuleDef_Slot* s = reinterpret_cast<PyModuleDef*>(def)->m_slots;          \
           s != nullptr && s->slot != 0; ++s)                                           \
        if (s->slot == Py_mod_exec) {                                                   \
          pybind_exec = reinterpret_cast<int (*)(PyObject*)>(s->value);                 \
          s->value = reinterpret_cast<void*>(+[](PyObject* m) -> int {                  \
            if (interrupted) {                                                          \
              tarvik::bind::refuse_after_interrupt(PYBIND11_TOSTRING(name));            \
              return -1;                                                                \
            }                                                                           \
            const int r = pybind_exec(m);                                               \
            if (r != 0) interrupted = tarvik::bind::raise_forced_unwind_as_itself();    \
            return r;                                                                   \
          });                                                                           \
        }                                                                               \
    return def;                                                                         \
  }
