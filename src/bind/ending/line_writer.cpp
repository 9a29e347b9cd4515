// Where the library's lines go in a Python program: a call's own lines through sys.stdout
// (sys.stderr) on the caller's thread as print() writes them; every other line to the line
// writer (diag.hpp), which writes whole lines to standard error and never touches Python. The
// switch (tarvik.set_lines, TARVIK_LINES) sends every line elsewhere, or nowhere.
#include "bind/ending/line_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bind/ending/exit_registry.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/core/thread.hpp"

namespace py = pybind11;

namespace tarvik::bind {

namespace {

unsigned long g_main_thread = 0;  // threading.main_thread().ident

// A standard stream whose own write failed (a reader that went away, a closed file): the calls'
// later lines there are dropped and counted. The stream object is held: another object put in
// sys.stdout gets lines again.
PyObject* g_failed_stream[2] = {nullptr, nullptr};

// An exception that a line's write raised (a signal handler's SystemExit, KeyboardInterrupt, an
// error of the stream) is the caller's, as with print(): on the main thread it is kept and raised
// at the next check (the library's waits, bind::check_signals) or when the call returns to Python
// (a pending call); on another thread it is raised there asynchronously (its type).
thread_local PyObject* t_kept_error = nullptr;

int raise_kept_error(void*) {
  PyObject* value = std::exchange(t_kept_error, nullptr);
  if (!value) return 0;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
  Py_DECREF(value);
  return -1;
}

void keep_for_caller() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value && tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(tb);
  if (value && PyThread_get_thread_ident() == g_main_thread) {
    if (t_kept_error) {
      Py_DECREF(value);  // the first one stands
    } else if (Py_AddPendingCall(&raise_kept_error, nullptr) == 0) {
      t_kept_error = value;
    } else {
      // The pending calls are full: raised asynchronously (its type), never kept without a way out.
      if (type) PyThreadState_SetAsyncExc(PyThread_get_thread_ident(), type);
      Py_DECREF(value);
    }
  } else {
    if (type) PyThreadState_SetAsyncExc(PyThread_get_thread_ident(), type);
    Py_XDECREF(value);
  }
  Py_XDECREF(type);
}


// Whether a frame of `tb` runs the code of a Python signal handler now installed (the exception
// came out of a handler that ran inside the write, whatever its type).
bool raised_by_handler(PyObject* tb) {
  if (!tb) return false;
  bool found = false;
  try {
    py::module_ signal = py::module_::import("signal");
    py::object getsignal = signal.attr("getsignal");
    std::vector<PyObject*> codes;
    py::list held;
    for (py::handle sig : signal.attr("valid_signals")()) {
      py::object h = getsignal(sig);
      if (!h || h.is_none() || !py::hasattr(h, "__code__")) continue;
      py::object code = h.attr("__code__");
      held.append(code);
      codes.push_back(code.ptr());
    }
    for (PyObject* t = tb; t && PyTraceBack_Check(t) && !found; t = reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(t)->tb_next)) {
      PyFrameObject* f = reinterpret_cast<PyTracebackObject*>(t)->tb_frame;
      PyCodeObject* c = f ? PyFrame_GetCode(f) : nullptr;
      for (PyObject* h : codes)
        if (reinterpret_cast<PyObject*>(c) == h) found = true;
      Py_XDECREF(c);
    }
  } catch (py::error_already_set&) {
  }
  PyErr_Clear();
  return found;
}

// Whether `judge(value)` finds the error being raised to be the stream's own failure; the error
// stays raised as it was. One raised by the line handler's own code is never the stream's.
template <class Judge>
bool pending_error_is(Judge&& judge) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  const bool found = !raised_by_handler(tb) && judge(value);
  PyErr_Restore(type, value, tb);
  return found;
}

// Whether the error set now is the stream's own failure rather than an exception of a signal
// handler that ran inside the write: an OSError carrying the errno of a broken or closed
// descriptor (a handler's TimeoutError or a bare BrokenPipeError() has none), or a ValueError of a
// stream that says it is closed.
bool stream_failed(PyObject* stream) {
  if (PyErr_ExceptionMatches(PyExc_OSError)) {
    return pending_error_is([](PyObject* value) {
      int code = 0;
      if (value) {
        PyObject* e = PyObject_GetAttrString(value, "errno");
        if (e && PyLong_Check(e)) code = static_cast<int>(PyLong_AsLong(e));
        Py_XDECREF(e);
        PyErr_Clear();
      }
      switch (code) {
        case EPIPE: case ECONNRESET: case EBADF: case EIO: case ENXIO: case ENOSPC: case EDQUOT:
        case ENOTCONN: case ESHUTDOWN:
          return true;
        default:
          return false;
      }
    });
  }
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
  return pending_error_is([stream](PyObject*) {
    PyObject* closed = user_code([&] { return PyObject_GetAttrString(stream, "closed"); });
    const bool is_closed = closed && PyObject_IsTrue(closed) == 1;
    Py_XDECREF(closed);
    PyErr_Clear();
    return is_closed;
  });
}

// `s` with what the stream's encoding cannot carry escaped (\u00e9), or nullptr.
PyObject* escaped_line(PyObject* s) {
  PyObject* ascii = PyUnicode_AsEncodedString(s, "ascii", "backslashreplace");
  if (!ascii) return nullptr;
  PyObject* out = PyUnicode_FromEncodedObject(ascii, "ascii", "strict");
  Py_DECREF(ascii);
  return out;
}

// The stream's write of one line (`line` ends with its newline); a stream that cannot encode it
// gets it escaped (its encoder refuses before anything is written). New reference or nullptr.
PyObject* stream_write(PyObject* stream, std::string_view line) {
  PyObject* s = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace");
  if (!s) return nullptr;
  PyObject* r = user_code([&] { return PyObject_CallMethod(stream, "write", "O", s); });
  if (!r && PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
    PyErr_Clear();
    if (PyObject* esc = escaped_line(s)) {
      r = user_code([&] { return PyObject_CallMethod(stream, "write", "O", esc); });
      Py_DECREF(esc);
    }
  }
  Py_DECREF(s);
  return r;
}

// A standard stream's own failure (stream_failed, the error set): that stream's later library
// lines are dropped without a write; this one is dropped and counted.
void note_failed_stream(PyObject* stream, int si) {
  PyErr_Clear();
  Py_INCREF(stream);
  Py_XSETREF(g_failed_stream[si], stream);
}


// A call's own line through the program's stream on this thread, as print() writes it (GIL held).
void write_through(std::string_view text, bool to_stderr) {
  py::error_scope caller_error;  // the caller's pending error, put back after
  PyObject* stream = PySys_GetObject(to_stderr ? "stderr" : "stdout");  // borrowed
  const int si = to_stderr ? 1 : 0;
  if (stream && stream != Py_None && stream == g_failed_stream[si]) {
    diag::count_dropped();
  } else if (stream && stream != Py_None) {  // None: dropped, as print() drops it
    Py_INCREF(stream);  // the write may replace sys.stdout
    std::string line(text);
    line += '\n';
    PyObject* r = stream_write(stream, line);
    Py_XDECREF(r);
    if (!r && stream_failed(stream)) {
      // The stream itself is broken: no library call fails for it (later lines dropped).
      note_failed_stream(stream, si);
      diag::count_dropped();
    } else if (!r) {
      keep_for_caller();  // never written again: part of it may be out
    }
    Py_DECREF(stream);
  }
}

// A call's own line on the program's thread (the GIL taken back where it was let go of); the
// library's threads', the lines said as the library's, and every line once a target is set go to
// the line writer.
void python_sink(std::string_view text, bool to_stderr) {
  // A thread whose earlier line met an exception kept for it (not raised yet: print() would have
  // ended the caller's code there) writes no more through the stream.
  if (diag::target() != diag::Target::standard || !Py_IsInitialized() || on_owned_thread() ||
      diag::library_voice() || t_kept_error) {
    diag::write_stdio(text, to_stderr);
    return;
  }
  GilAcquire gil(skip_when_ending);
  if (!gil) {
    diag::write_stdio(text, to_stderr);
    return;
  }
  write_through(text, to_stderr);
}

// A path is opened without ever waiting: a FIFO with no reader fails at once (ENXIO).
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// tarvik.set_lines(target): None, an int (a descriptor) or a path (appended to).
void set_lines(py::object target) {
  if (target.is_none()) {
    diag::set_target(diag::Target::off);
    return;
  }
  if (PyBool_Check(target.ptr()))
    throw TypeError("set_lines(): target must be None, a file descriptor or a path, not bool");
  if (PyLong_Check(target.ptr())) {
    const long fd = PyLong_AsLong(target.ptr());
    if (fd == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      throw ValueError("set_lines(): target is no file descriptor (out of range)");
    }
    if (fd < 0 || fd > INT_MAX || ::fcntl(static_cast<int>(fd), F_GETFD) < 0)
      throw ValueError("set_lines(): target " + std::to_string(fd) + " is no open file descriptor");
    diag::set_target(diag::Target::descriptor, static_cast<int>(fd));
    return;
  }
  py::object path = py::module_::import("os").attr("fsencode")(target);  // TypeError: neither
  const std::string name = path.cast<std::string>();
  if (name.find('\0') != std::string::npos) throw ValueError("set_lines(): target path holds a null character");
  int fd;
  {
    GilRelease nogil;
    fd = ::open(name.c_str(), kOpenFlags, 0666);
  }
  if (fd < 0) throw OSError(errno, name);
  diag::set_target(diag::Target::descriptor, fd, true);
}

// TARVIK_LINES, read once at import: "off", or a path the lines are appended to. A path that
// cannot be opened is said on standard error; the lines keep their default places.
void lines_from_environment() {
  const char* v = std::getenv("TARVIK_LINES");
  if (!v || !*v) return;
  if (std::string_view(v) == "off") {
    diag::set_target(diag::Target::off);
    return;
  }
  const int fd = ::open(v, kOpenFlags, 0666);
  if (fd < 0) {
    diag::library_error_line(std::string("TARVIK_LINES: ") + v + " cannot be opened (" + std::strerror(errno) +
                             "): the lines go to their default places");
    return;
  }
  diag::set_target(diag::Target::descriptor, fd, true);
}

// A multiprocessing child ends through os._exit after its finalizers, so its ending (which gives
// the line writer's queue its time) is armed at the library's import in the child and at its
// bootstrap, not only at its first link (GIL held; once per process).
pid_t g_child_ending_checked = 0;

void arm_child_ending() {
  if (g_child_ending_checked == ::getpid()) return;
  g_child_ending_checked = ::getpid();
  py::error_scope caller_error;
  parking_on_exit([] {
    try {
      if (in_multiprocessing_child())
        py::module_::import("tarvik.system.taskcontroller").attr("_arm_child_ending")();
    } catch (py::error_already_set&) {  // no ending armed: the lines go as before
    }
  });
}

// A multiprocessing child is told it is one only by its bootstrap, which then runs
// multiprocessing's after-fork callbacks before the child's target: the ending is armed there
// (registered once, at the library's import or the first fork; a forked child inherits them), so
// the lines of a target that returns at once still get their time before os._exit. GIL held.
bool g_armed_at_child_start = false;

void arm_at_child_start() {
  if (g_armed_at_child_start) return;
  PyObject* modules = PySys_GetObject("modules");  // borrowed
  if (!modules || !PyDict_Check(modules) || !PyDict_GetItemString(modules, "multiprocessing.util")) return;
  g_armed_at_child_start = true;
  py::error_scope caller_error;
  try {
    static auto* arm = new py::object(py::cpp_function([](py::handle) {
      g_child_ending_checked = 0;  // the import may have looked before the bootstrap
      arm_child_ending();
    }));
    py::module_::import("multiprocessing.util").attr("register_after_fork")(*arm, *arm);
  } catch (py::error_already_set&) {  // armed at the first link, as before
  }
}

}  // namespace

void install_line_writer(py::module_& m) {
  g_main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  // Standard error closed when the program started (sys.__stderr__ None): its descriptor may
  // since name a file or socket of the program's, so the library's lines are dropped.
  diag::drop_library_lines(py::module_::import("sys").attr("__stderr__").is_none());
  diag::set_sink(&python_sink);
  lines_from_environment();
  m.def("set_lines", [] { diag::set_target(diag::Target::standard); },
        "Every line the library prints to its default place again: a call's own lines to sys.stdout, "
        "the library's other lines to standard error.");
  m.def("set_lines", &set_lines, py::arg("target"),
        "Where every line the library prints goes: None (nowhere), a file descriptor (int, written as "
        "it is, never closed), or a path (appended to).");
  py::module_::import("os").attr("register_at_fork")(py::arg("before") = py::cpp_function(&arm_at_child_start));
}

void arm_line_writer_in_children() {
  arm_at_child_start();
  arm_child_ending();
}

}  // namespace tarvik::bind
