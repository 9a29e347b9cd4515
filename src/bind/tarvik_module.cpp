// Entry point of the tarvik extension (PyInit_tarvik) and the import hook that builds the
// package's modules on first import.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pybind11/pybind11.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bind/api.hpp"
#include "bind/class_signature.hpp"
#include "bind/gil.hpp"
#include "bind/main_interpreter.hpp"
#include "bind/model.hpp"
#include "bind/module.hpp"
#include "bind/value_cast.hpp"
#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/core/thread.hpp"
#include "tarvik/core/secret_text.hpp"

namespace py = pybind11;

namespace tarvik::bind {

std::vector<ModuleEntry>& module_registry() {
  static std::vector<ModuleEntry> registry;
  return registry;
}

std::vector<const char*>& main_registry() {
  static std::vector<const char*> registry;
  return registry;
}

namespace {

std::string g_package_dir;

const ModuleEntry* find_entry(std::string_view name) {
  for (const auto& e : module_registry())
    if (!e.extension && name == e.name) return &e;
  return nullptr;
}

// A dotted name the hook serves: a registered module, or a prefix of one (a package).
bool is_known(std::string_view name, bool* package) {
  if (const ModuleEntry* e = find_entry(name)) {
    *package = e->package;
    return true;
  }
  std::string prefix = std::string(name) + ".";
  for (const auto& e : module_registry()) {
    if (std::string_view(e.name).starts_with(prefix)) {
      *package = true;
      return true;
    }
  }
  return false;
}

// A pybind11 instance made by __new__ alone holds no C++ object: any read of it would use
// memory never constructed. So `C.__new__(C)` is refused for every pybind11 class of a module;
// the library makes its objects without it. A class that Python cannot construct (no __init__
// of its own) refuses any __new__, as a type marked not instantiable does; one with a C++
// __init__ keeps its construction slot (C(...) is unchanged) and a Python subclass's __new__
// goes on to the usual allocation (its __init__ must call the base's, pybind11 checks that).
// Nested classes too.
PyTypeObject* instance_base() { return reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base); }

PyObject* new_of(PyObject* args, bool constructible, PyObject* kwargs) {
  PyObject* cls = PyTuple_GET_SIZE(args) ? PyTuple_GET_ITEM(args, 0) : nullptr;
  if (!cls || !PyType_Check(cls)) {
    PyErr_SetString(PyExc_TypeError, "__new__(cls): cls must be a type");
    return nullptr;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  const py::detail::type_info* info = py::detail::get_type_info(type);
  if (constructible && info && info->type != type) {  // a Python subclass
    PyObject* rest = PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args));
    if (!rest) return nullptr;
    PyObject* out = instance_base()->tp_new(type, rest, kwargs);
    Py_DECREF(rest);
    return out;
  }
  if (constructible)
    PyErr_Format(PyExc_TypeError, "%s.__new__(cls) alone makes no usable object: call the class", type->tp_name);
  else
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
  return nullptr;
}

PyObject* refuse_new(PyObject*, PyObject* args, PyObject* kwargs) { return new_of(args, false, kwargs); }
PyObject* guarded_new(PyObject*, PyObject* args, PyObject* kwargs) { return new_of(args, true, kwargs); }

py::object static_new(PyMethodDef* def) {
  py::object fn = py::reinterpret_steal<py::object>(PyCFunction_New(def, nullptr));
  if (!fn) throw py::error_already_set();
  py::object out = py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr()));
  if (!out) throw py::error_already_set();
  return out;
}

void refuse_bare_new(py::handle holder, const std::string& module_name, int depth = 0) {
  static PyMethodDef refused = {"__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&refuse_new)),
                                METH_VARARGS | METH_KEYWORDS,
                                "__new__(cls, /, *args, **kwargs)\n--\n\nRefused: the library makes these objects."};
  static PyMethodDef guarded = {"__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&guarded_new)),
                                METH_VARARGS | METH_KEYWORDS,
                                "__new__(cls, /, *args, **kwargs)\n--\n\nMakes the object of a Python subclass; "
                                "refused for the class itself (call the class)."};
  PyTypeObject* base = instance_base();
  py::dict ns = holder.attr("__dict__");
  for (auto item : ns) {
    if (!PyType_Check(item.second.ptr())) continue;
    auto* type = reinterpret_cast<PyTypeObject*>(item.second.ptr());
    const py::detail::type_info* info = py::detail::get_type_info(type);
    if (!info || info->type != type) continue;
    py::object mod = py::getattr(item.second, "__module__", py::none());
    if (mod.is_none() || py::str(mod).cast<std::string>() != module_name) continue;
    if (type->tp_new == base->tp_new && type->tp_init == base->tp_init) {
      if (PyObject_SetAttrString(item.second.ptr(), "__new__", static_new(&refused).ptr()) < 0) throw py::error_already_set();
    } else if (type->tp_new == base->tp_new) {
      // Into the class's dictionary alone: its construction slot stays pybind11's.
      if (PyDict_SetItemString(type->tp_dict, "__new__", static_new(&guarded).ptr()) < 0) throw py::error_already_set();
      PyType_Modified(type);
    }
    if (depth < 4) refuse_bare_new(item.second, module_name, depth + 1);
  }
}

// Meta-path finder and loader for "tarvik.*".
struct Importer {
  py::object find_spec(const std::string& fullname, py::object /*path*/, py::object /*target*/) {
    if (!fullname.starts_with("tarvik.")) return py::none();
    bool package = false;
    if (!is_known(fullname, &package)) return py::none();
    py::object machinery = py::module_::import("importlib.machinery");
    py::object spec = machinery.attr("ModuleSpec")(fullname, self_ref, py::arg("is_package") = package);
    spec.attr("has_location") = false;
    return spec;
  }
  py::object create_module(py::object /*spec*/) { return py::none(); }
  // The data files beside a package (tarvik.config: <package dir>/config), for
  // importlib.resources; None for a module without a folder of its own.
  py::object get_resource_reader(const std::string& fullname) {
    if (!fullname.starts_with("tarvik.") || package_dir().empty()) return py::none();
    std::string rel = fullname.substr(7);
    for (char& c : rel)
      if (c == '.') c = '/';
    py::object path = py::module_::import("pathlib").attr("Path")(package_dir() + "/" + rel);
    if (!py::bool_(path.attr("is_dir")())) return py::none();
    py::object reader = reader_cls.attr("__new__")(reader_cls);
    reader.attr("_path") = path;
    return reader;
  }
  // runpy (`python -m`) asks the loader for the module's code: a program module answers with a
  // code object that imports it and exits with what its `_main()` returns; others have none.
  py::object get_code(const std::string& fullname) {
    for (const char* name : main_registry()) {
      if (fullname != name) continue;
      std::string text = "import sys\nfrom " + fullname + " import _main\nsys.exit(_main())\n";
      std::string file = "<" + fullname + ">";
      PyObject* code = Py_CompileString(text.c_str(), file.c_str(), Py_file_input);
      if (!code) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(code);
    }
    return py::none();
  }
  py::object get_source(const std::string& /*fullname*/) { return py::none(); }
  bool is_package(const std::string& fullname) {
    bool package = false;
    return is_known(fullname, &package) && package;
  }
  void exec_module(py::module_ module) {
    std::string name = py::str(module.attr("__name__"));
    if (const ModuleEntry* e = find_entry(name)) e->init(module);
    for (const auto& e : module_registry())
      if (e.extension && name == e.name) e.init(module);
    refuse_bare_new(module, name);
    try {
      annotate_module(module);
    } catch (py::error_already_set& e) {
      // Signatures serve introspection only: reported, never a failed import.
      e.discard_as_unraisable(module.attr("__name__"));
    }
  }
  py::object self_ref;
  py::object reader_cls;  // a TraversableResources whose files() is the folder
};

// Lines through sys.stdout at the program's end. A thread that CPython ends (or parks) inside a
// stream's write, where the stream's lock is held while the GIL is let go for the system call,
// makes the interpreter's last flush of that stream abort the process ("could not acquire lock
// ... possibly due to daemon threads"). So once the atexit hooks run, only the thread that runs
// them writes through the streams; the others write to the stream's descriptor (the process's
// when it has none), and the hook waits for the writes already under way: while the stream moves,
// at most 10 s; a stream that takes nothing for 2.5 s ends the wait sooner; Ctrl-C ends it.
// A write still under way after it (stopped for good) sends the hook thread's later lines to the
// descriptor too. Then the line writer (diag.hpp) is given a bounded time for its queue.
struct SinkExit {
  std::atomic<bool> begun{false};
  std::atomic<unsigned long> thread{0};  // the one that runs the atexit hooks
  std::atomic<int> writing{0};
  std::atomic<int> writing_to[2] = {0, 0};  // of them, to stdout and to stderr
  std::atomic<bool> stuck{false};
};
SinkExit g_sink_exit;
std::atomic<bool> g_delivery_scheduled{false};  // a pending call will deliver the held lines

// The line writer's time at exit: at most this long, and less when the stream takes nothing.
constexpr auto kWriterExitLimit = std::chrono::seconds(2);
constexpr auto kWriterExitStall = std::chrono::milliseconds(500);
// A write of another thread through a stream that takes nothing for this long is not waited for.
constexpr auto kStreamStall = std::chrono::milliseconds(2500);
// Room a pipe needs for a library line to go through the program's buffered stream: a flush of the
// text layer's pending chunk and the buffer below it never waits then.
constexpr int kPipeRoom = 32 * 1024;

// Whether this thread writes its lines past the streams, once the atexit hooks have begun.
bool past_the_streams() {
  if (!g_sink_exit.begun.load()) return false;
  return PyThread_get_thread_ident() != g_sink_exit.thread.load() || g_sink_exit.stuck.load();
}

// One library line in a Python text stream at a time: Python 3.11's io.TextIOWrapper is not safe
// for writers on two threads (a write that lets go of the GIL while another appends mixes or
// corrupts bytes). Streams of other kinds (a program's console object) keep their own order.
std::recursive_timed_mutex g_stream_mutex;  // recursive: a Python stream may print a library line
PyTypeObject* g_text_stream_type = nullptr;  // io.TextIOWrapper
unsigned long g_main_thread = 0;            // threading.main_thread().ident

// A forked child has only the thread that forked: no write of another is under way there.
const int g_sink_fork_handler = pthread_atfork(nullptr, nullptr, [] {
  g_sink_exit.writing.store(0);
  g_sink_exit.writing_to[0].store(0);
  g_sink_exit.writing_to[1].store(0);
  new (&g_stream_mutex) std::recursive_timed_mutex();
  g_delivery_scheduled.store(false);
});

// The descriptor behind `stream` (a file's), or -1.
int stream_fd(PyObject* stream) {
  PyObject* r = user_code([&] { return PyObject_CallMethod(stream, "fileno", nullptr); });
  int fd = -1;
  if (r && PyLong_Check(r)) {
    const long v = PyLong_AsLong(r);
    if (v >= 0 && v <= INT_MAX) fd = static_cast<int>(v);
  }
  Py_XDECREF(r);
  PyErr_Clear();
  return fd;
}

// Whether a stream's descriptor moves: what waits in a pipe changed, or it takes bytes.
struct StreamMotion {
  int fds[2] = {-1, -1};
  int queued[2] = {-1, -1};
  bool moved() {
    bool any = false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      int n = -1;
      if (::ioctl(fds[i], FIONREAD, &n) == 0 && n != queued[i]) {
        any = any || queued[i] != -1;
        queued[i] = n;
      }
      pollfd pf{fds[i], POLLOUT, 0};
      if (::poll(&pf, 1, 0) == 1 && (pf.revents & POLLOUT)) any = true;
    }
    return any;
  }
  bool known() const { return fds[0] >= 0 || fds[1] >= 0; }
};

// One delivery of held lines takes at most this much of the program's thread (at least one
// line); the rest waits for the next one, or for the line writer once its hold is over.
constexpr auto kDeliveryBudget = std::chrono::milliseconds(20);
// At exit: the held lines through the streams for at most this long, then to the line writer.
constexpr auto kExitDeliveryBudget = std::chrono::milliseconds(500);

// True when it stopped with lines left held: at its budget (`*slow` then), or at the lines that
// came during the delivery (a pending call their hold scheduled takes them).
bool deliver_held(std::chrono::steady_clock::duration budget = kDeliveryBudget, bool* slow = nullptr);

void sink_exit_hook() {
  (void)g_sink_fork_handler;
  // The library threads' lines held so far, through the streams; past a slow one, the rest.
  bool slow = false;
  deliver_held(kExitDeliveryBudget, &slow);
  if (slow) diag::release_held();
  g_sink_exit.thread = PyThread_get_thread_ident();
  g_sink_exit.begun = true;
  StreamMotion motion;
  if (g_sink_exit.writing.load() > 0) {
    const char* names[2] = {"stdout", "stderr"};
    for (int i = 0; i < 2; ++i) {
      PyObject* stream = PySys_GetObject(names[i]);  // borrowed
      if (g_sink_exit.writing_to[i].load() > 0 && stream && stream != Py_None) {
        Py_INCREF(stream);
        motion.fds[i] = stream_fd(stream);
        Py_DECREF(stream);
      }
    }
    motion.moved();
  }
  auto now = std::chrono::steady_clock::now();
  const auto until = now + std::chrono::seconds(10);
  auto last_move = now;
  while (g_sink_exit.writing.load() > 0) {
    now = std::chrono::steady_clock::now();
    if (motion.known() && motion.moved()) last_move = now;
    if (now >= until || (motion.known() && now - last_move >= kStreamStall)) {
      g_sink_exit.stuck = true;
      break;
    }
    {
      GilRelease nogil;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
  const auto writer_until = std::chrono::steady_clock::now() + kWriterExitLimit;
  for (;;) {
    diag::Drain d;
    {
      GilRelease nogil;
      d = diag::drain(std::min(writer_until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
                      std::chrono::duration_cast<std::chrono::milliseconds>(kWriterExitStall));
    }
    if (d != diag::Drain::pending || std::chrono::steady_clock::now() >= writer_until) break;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

// Takes the stream lock for a line (the GIL let go while it waits). A line written past the stream
// takes it too, so that it never lands inside a line under way there. The hook thread waits 1 s
// at most, and no one once a write is stuck for good.
bool lock_stream(std::unique_lock<std::recursive_timed_mutex>& held) {
  if (g_sink_exit.stuck.load()) return false;
  if (held.try_lock()) return true;
  GilRelease nogil;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!held.try_lock_for(std::chrono::milliseconds(10))) {
    if (g_sink_exit.stuck.load()) break;
    if (g_sink_exit.begun.load() && PyThread_get_thread_ident() == g_sink_exit.thread.load() &&
        std::chrono::steady_clock::now() >= until)
      break;
  }
  nogil.take_back([&] {
    if (held.owns_lock()) held.unlock();
  });
  return held.owns_lock();
}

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

// A standard stream whose own write failed (a reader that went away, a closed file): its library
// lines from then on are dropped and counted, as the line writer drops those of a closed
// descriptor. The stream object is held: another object put in sys.stdout gets lines again.
PyObject* g_failed_stream[2] = {nullptr, nullptr};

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

// Lines of the library's threads (and of calls that let go of the GIL) are held in the line
// writer's queue for a while: the program's own thread takes them at a safe point (a pending call
// of the main thread, which runs between two steps of its Python code and in the library's waits;
// the next library line of a thread holding the GIL) and writes them through the program's stream,
// after what the program printed before and never inside one of its print() calls. A pipe or
// terminal without room now keeps them held while the program's thread keeps looking; a stream that
// could make that thread wait otherwise (a socket, another device, a pipe too small for a buffer's
// flush) sends them to the descriptor through the line writer at once, as the hold's end does.
constexpr auto kHeldForStream = std::chrono::milliseconds(500);
thread_local bool t_delivering = false;

void write_through(std::string_view text, bool to_stderr, bool* written);

int deliver_pending(void*);

void hold_line(std::string_view text, bool to_stderr) {
  diag::write_held(text, to_stderr, kHeldForStream);
  if (interpreter_finalizing() || g_delivery_scheduled.exchange(true)) return;
  if (Py_AddPendingCall(&deliver_pending, nullptr) != 0) g_delivery_scheduled.store(false);  // full: past the hold
}

// yes_flush: through the stream, then flushed (a pipe: the program's buffer never keeps a library
// line that a reader who stops later would make the program's final flush wait for). later: not on
// this thread or not now; full: the stream takes nothing now (they stay held while the program's
// thread keeps looking); no: to the descriptor through the line writer now.
enum class Room { yes, yes_flush, later, full, no };

// Bytes a pipe must have free for a line through the program's stream: a flush of the text
// layer's pending chunk and the buffer below it (none for an unbuffered stream) never waits then.
int pipe_room_needed(PyObject* stream) {
  PyObject* buffer = PyObject_GetAttrString(stream, "buffer");
  if (!buffer) {
    PyErr_Clear();
    return kPipeRoom;
  }
  PyObject* io = PyImport_ImportModule("io");
  PyObject* raw_type = io ? PyObject_GetAttrString(io, "FileIO") : nullptr;
  const bool unbuffered = raw_type && PyObject_IsInstance(buffer, raw_type) == 1;
  PyErr_Clear();
  Py_XDECREF(raw_type);
  Py_XDECREF(io);
  Py_DECREF(buffer);
  return unbuffered ? PIPE_BUF : kPipeRoom;
}

// Whether the program's thread is inside a method of `stream` now (a Python object's write, where
// a pending call may run between two writes of one print()).
bool inside_stream(PyObject* stream) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(stream));
  std::vector<PyObject*> codes;
  for (const char* name : {"write", "flush", "writelines"}) {
    PyObject* fn = PyObject_GetAttrString(type, name);
    if (!fn) {
      PyErr_Clear();
      continue;
    }
    if (PyFunction_Check(fn)) codes.push_back(PyFunction_GET_CODE(fn));  // borrowed while `type` holds fn
    Py_DECREF(fn);
  }
  if (codes.empty()) return false;
  bool inside = false;
  PyFrameObject* f = PyEval_GetFrame();  // borrowed
  Py_XINCREF(f);
  while (f && !inside) {
    PyCodeObject* c = PyFrame_GetCode(f);
    for (PyObject* k : codes)
      if (reinterpret_cast<PyObject*>(c) == k) inside = true;
    Py_DECREF(c);
    PyFrameObject* back = PyFrame_GetBack(f);
    Py_DECREF(f);
    f = back;
  }
  Py_XDECREF(f);
  return inside;
}

// Whether a library line may go through standard stream `si` on this thread now without making
// it wait on the output: a Python object without a descriptor (the program's own), a file, the
// null device, a terminal that takes bytes, a pipe with room for a buffer's flush.
Room stream_room(int si) {
  if (past_the_streams()) return Room::later;  // the thread that ends the program takes them
  PyObject* stream = PySys_GetObject(si ? "stderr" : "stdout");  // borrowed
  if (!stream || stream == Py_None || stream == g_failed_stream[si]) return Room::yes;  // dropped as print() does
  Py_INCREF(stream);
  Room room = Room::no;
  if (inside_stream(stream)) {
    room = Room::later;
  } else if (const int fd = stream_fd(stream); fd < 0) {
    room = Room::yes;
  } else {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      if (S_ISREG(st.st_mode)) {
        room = Room::yes;
      } else if (S_ISCHR(st.st_mode)) {
        pollfd pf{fd, POLLOUT, 0};
        const bool null_device = major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
        if (null_device) room = Room::yes;
        else if (::isatty(fd)) room = ::poll(&pf, 1, 0) == 1 && (pf.revents & POLLOUT) ? Room::yes : Room::full;
      } else if (S_ISFIFO(st.st_mode)) {
        const int size = ::fcntl(fd, F_GETPIPE_SZ);
        const int needed = pipe_room_needed(stream);
        int queued = 0;
        if (size >= needed && ::ioctl(fd, FIONREAD, &queued) == 0)
          room = size - queued >= needed ? Room::yes_flush : Room::full;
      }
    }
  }
  Py_DECREF(stream);
  return room;
}

// The held lines, oldest first, through the program's streams (GIL held, a program thread). An
// exception a write raised (Ctrl-C, a signal handler's) is kept for the caller.
bool deliver_held(std::chrono::steady_clock::duration budget, bool* slow) {
  if (t_delivering || t_kept_error || interpreter_finalizing() || g_sink_exit.stuck.load() || !diag::held_first())
    return false;
  // Never waits: while another thread's line is under way in a stream (it may wait for a reader),
  // the held lines stay held. Taken for the whole delivery (recursive: write_through takes it again).
  std::unique_lock<std::recursive_timed_mutex> streams(g_stream_mutex, std::try_to_lock);
  if (!streams.owns_lock()) return false;
  t_delivering = true;
  bool cut = false;
  const Room room[2] = {stream_room(0), stream_room(1)};
  if (room[0] == Room::full || room[1] == Room::full) diag::extend_held(kHeldForStream);
  if (room[0] != Room::later && room[1] != Room::later) {
    const bool can[2] = {room[0] == Room::yes || room[0] == Room::yes_flush,
                         room[1] == Room::yes || room[1] == Room::yes_flush};
    const bool release[2] = {room[0] == Room::no, room[1] == Room::no};
    bool wrote[2] = {false, false};
    bool failed[2] = {false, false};
    std::string text;
    bool to_stderr = false;
    // Only the lines queued now, within the budget: lines that come faster than the stream takes
    // them never keep the program's thread here.
    const auto until = std::chrono::steady_clock::now() + budget;
    std::size_t left = diag::writer_counts().queued;
    for (bool first = true; !t_kept_error; first = false, --left) {
      const bool late = !first && std::chrono::steady_clock::now() >= until;
      if (!first && (left == 0 || late)) {
        cut = diag::held_first();
        if (slow) *slow = cut && late;
        break;
      }
      if (!diag::take_held(can, release, text, to_stderr)) break;
      if (!text.empty() && text.back() == '\n') text.pop_back();
      bool written = false;
      write_through(text, to_stderr, &written);
      if (!written) {  // dropped and counted, or kept an exception
        failed[to_stderr ? 1 : 0] = true;
        continue;
      }
      wrote[to_stderr ? 1 : 0] = true;
      std::string notice = diag::held_written(to_stderr);
      if (!notice.empty()) {
        notice.pop_back();
        write_through(notice, to_stderr, &written);
      }
    }
    // Lines the stream refused: the count goes past it, to the descriptor.
    for (int si = 0; si < 2; ++si)
      if (failed[si]) diag::tell_dropped(si == 1);
    for (int si = 0; si < 2; ++si) {
      if (!wrote[si] || room[si] != Room::yes_flush || t_kept_error) continue;
      PyObject* type = nullptr;
      PyObject* value = nullptr;
      PyObject* tb = nullptr;
      PyErr_Fetch(&type, &value, &tb);
      if (PyObject* stream = PySys_GetObject(si ? "stderr" : "stdout"); stream && stream != Py_None) {
        Py_INCREF(stream);
        Py_XDECREF(user_code([&] { return PyObject_CallMethod(stream, "flush", nullptr); }));
        PyErr_Clear();  // the room was there: a failure here is the stream's, met again by the next write
        Py_DECREF(stream);
      }
      PyErr_Restore(type, value, tb);
    }
  }
  t_delivering = false;
  return cut;
}

// After a delivery that stopped at its budget (a slow stream), the next by pending call not before
// (GIL held): such a stream takes at most about a fifth of the program's thread; the lines wait
// meanwhile, or go to the line writer past their hold.
std::chrono::steady_clock::time_point g_next_pending_delivery{};

int deliver_pending(void*) {
  g_delivery_scheduled.store(false);
  const auto start = std::chrono::steady_clock::now();
  if (start < g_next_pending_delivery) return 0;
  bool slow = false;
  deliver_held(kDeliveryBudget, &slow);
  if (slow) g_next_pending_delivery = start + (std::chrono::steady_clock::now() - start) * 5;
  return 0;  // an exception of a write is raised as a kept one
}

// Diagnostic lines of the caller's own thread (holding the GIL) go through sys.stdout as print()
// would, so that Python-level capture sees them, after the held lines of the library's threads;
// the library's threads and calls that let go of the GIL hold theirs (above).
void python_sink(std::string_view text, bool to_stderr) {
  // A thread whose earlier line met an exception kept for it (not raised yet: print() would have
  // ended the caller's code there) writes no more through the stream.
  if (!Py_IsInitialized() || !holds_gil() || on_owned_thread() || t_kept_error) {
    if (Py_IsInitialized() && !interpreter_finalizing() && !t_kept_error) hold_line(text, to_stderr);
    else diag::write_stdio(text, to_stderr);
    return;
  }
  if (deliver_held()) {
    hold_line(text, to_stderr);  // behind the held lines the delivery left: in order
    return;
  }
  if (t_kept_error) {
    diag::write_stdio(text, to_stderr);
    return;
  }
  write_through(text, to_stderr, nullptr);
}

// One line through the program's stream as print() would write it.
void write_through(std::string_view text, bool to_stderr, bool* written) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* stream = PySys_GetObject(to_stderr ? "stderr" : "stdout");  // borrowed
  std::unique_lock<std::recursive_timed_mutex> held(g_stream_mutex, std::defer_lock);  // to the end
  int fd = -1;
  const int si = to_stderr ? 1 : 0;
  if (stream && stream != Py_None && stream == g_failed_stream[si]) {
    diag::count_dropped(to_stderr);
  } else if (stream && stream != Py_None) {  // None: dropped, as print() drops it
    Py_INCREF(stream);  // the write may replace sys.stdout
    const bool text_stream = g_text_stream_type && PyObject_TypeCheck(stream, g_text_stream_type);
    // The atexit hooks may have begun while this thread waited for the lock.
    if ((!text_stream || lock_stream(held)) && !past_the_streams()) {
      std::string line(text);
      line += '\n';
      PyObject* s = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace");
      if (s) {
        // A stream's write may let go of the GIL (a file, or any Python object standing in):
        // the thread may be ended there at the interpreter's end, so it parks there instead.
        ++g_sink_exit.writing;
        ++g_sink_exit.writing_to[to_stderr ? 1 : 0];
        PyObject* r = user_code([&] { return PyObject_CallMethod(stream, "write", "O", s); });
        if (!r && text_stream && PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
          PyErr_Clear();  // a text stream's encoder refuses before anything is written
          if (PyObject* esc = escaped_line(s)) {
            r = user_code([&] { return PyObject_CallMethod(stream, "write", "O", esc); });
            Py_DECREF(esc);
          }
        }
        --g_sink_exit.writing_to[to_stderr ? 1 : 0];
        --g_sink_exit.writing;
        Py_XDECREF(r);
        if (r && written) *written = true;
        if (!r && stream_failed(stream)) {
          // The stream itself is broken: no library call fails for it (later lines dropped).
          PyErr_Clear();
          Py_INCREF(stream);
          Py_XSETREF(g_failed_stream[si], stream);
          diag::count_dropped(to_stderr);
        } else if (!r && written && !PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) &&
                   !PyErr_ExceptionMatches(PyExc_SystemExit) && pending_error_is([](PyObject*) { return true; })) {
          // A held line of the library's threads: the stream object's own error is no exception of
          // the program's code that happened to run the delivery. Dropped and counted.
          PyErr_Clear();
          diag::count_dropped(to_stderr);
        } else if (!r) {
          keep_for_caller();  // never written again: part of it may be out
        }
        Py_DECREF(s);
      } else {
        PyErr_Clear();
      }
    } else {
      fd = stream_fd(stream);
      // A stream without a descriptor of its own: the thread that ends the program takes the line.
      if (fd < 0 && !interpreter_finalizing()) hold_line(text, to_stderr);
    }
    Py_DECREF(stream);
  }
  PyErr_Restore(type, value, tb);
  if (fd >= 0) {
    GilRelease nogil;  // a reader that is behind holds the write
    diag::write_fd(fd, text);
    nogil.take_back([&] {
      if (held.owns_lock()) held.unlock();
    });
  }
}

// A process's first line that waited in the line writer's queue: a multiprocessing child ends
// through os._exit after its finalizers, so its ending (which gives the queue its time) is armed
// there too, not only at its first link. The hook may run on any thread without the GIL: the
// arming is a pending call of the main thread.
int arm_child_ending_pending(void*) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  try {
    py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains("multiprocessing") &&
        !py::module_::import("multiprocessing").attr("parent_process")().is_none())
      py::module_::import("tarvik.system.taskcontroller").attr("_arm_child_ending")();
  } catch (py::error_already_set&) {  // no ending armed: the lines go as before
  }
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
  return 0;
}

bool on_first_queued_line() {
  if (!Py_IsInitialized() || interpreter_finalizing()) return true;
  return Py_AddPendingCall(&arm_child_ending_pending, nullptr) == 0;  // full: the next queued line tries again
}

// What `module`.`fn`() gives (new reference), or nullptr with the error set.
PyObject* api_call(const char* module, const char* fn) {
  GilAcquire gil;
  try {
    return py::module_::import(module).attr(fn)().release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
}

PyObject* api_process_state() { return api_call("tarvik", "_process_state"); }
PyObject* api_datacenter() { return api_call("tarvik.system.datacenter", "DataCenter"); }
PyObject* api_token() { return api_call("tarvik.orvo.taskprocessor", "Token"); }

PyObject* api_masked_text(PyObject* text) {
  if (!PyUnicode_Check(text)) {
    PyErr_SetString(PyExc_TypeError, "masked_text takes a str");
    return nullptr;
  }
  PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass");
  if (!bytes) return nullptr;
  std::optional<std::string> masked = tarvik::secrets::masked_secrets(
      std::string_view(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))));
  Py_DECREF(bytes);
  if (!masked) {
    Py_INCREF(text);
    return text;
  }
  return PyUnicode_DecodeUTF8(masked->data(), static_cast<Py_ssize_t>(masked->size()), "surrogatepass");
}

void api_print_line(const char* text, Py_ssize_t size) {
  diag::line(std::string_view(text, static_cast<std::size_t>(size)));
}

TarvikApi g_api{kTarvikApiVersion, &api_process_state, &api_datacenter, &api_token, &api_masked_text, &api_print_line};

}  // namespace

std::string package_dir() { return g_package_dir; }

}  // namespace tarvik::bind

// Process-wide state shared with velkiron; later components hang their singletons here.
struct ProcessState {};

#define PyInit_tarvik tarvik_pybind11_entry  // wrapped below: the main interpreter only
PYBIND11_MODULE(tarvik, m) {
  using namespace tarvik::bind;
  m.attr("__version__") = TARVIK_VERSION;
  gil::install_exit_gate();
  gil::hold_threads_ended_at_exit();
  if (py::hasattr(m, "__file__")) {
    py::object os_path = py::module_::import("os.path");
    g_package_dir = py::str(os_path.attr("dirname")(os_path.attr("abspath")(m.attr("__file__"))));
  }

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const tarvik::KeyError& e) {
      py::object key = from_value(e.key());
      PyErr_SetObject(PyExc_KeyError, key.ptr());
    } catch (const tarvik::OSError& e) {
      // OSError(errno, text) becomes the subclass that the errno selects.
      py::tuple args = py::make_tuple(e.code(), tarvik::OSError::strerror_text(e.code()));
      if (e.filename()) args = py::make_tuple(e.code(), tarvik::OSError::strerror_text(e.code()), *e.filename());
      PyErr_SetObject(PyExc_OSError, args.ptr());
    } catch (const tarvik::Error& e) {
      PyObject* type = PyExc_RuntimeError;
      switch (e.kind()) {
        case tarvik::ErrorKind::Value: type = PyExc_ValueError; break;
        case tarvik::ErrorKind::Type: type = PyExc_TypeError; break;
        case tarvik::ErrorKind::Key: type = PyExc_KeyError; break;
        case tarvik::ErrorKind::Overflow: type = PyExc_OverflowError; break;
        case tarvik::ErrorKind::Index: type = PyExc_IndexError; break;
        case tarvik::ErrorKind::Runtime: type = PyExc_RuntimeError; break;
        case tarvik::ErrorKind::OS: type = PyExc_OSError; break;
        case tarvik::ErrorKind::Timeout: type = PyExc_TimeoutError; break;
      }
      // The text leaves the process: masked (an argument's repr may stand in it, its escapes read).
      if (e.what()[0] == '\0') PyErr_SetNone(type);
      else PyErr_SetString(type, tarvik::secrets::masked_repr(e.what()).c_str());
    }
  });

  g_text_stream_type = reinterpret_cast<PyTypeObject*>(py::object(py::module_::import("io").attr("TextIOWrapper")).release().ptr());
  g_main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  {
    // A standard stream closed when the program started (sys.__stdout__ None): its descriptor may
    // since name a file or socket of the program's, so the library's lines on it are dropped.
    py::module_ sys = py::module_::import("sys");
    tarvik::diag::drop_stream(false, sys.attr("__stdout__").is_none());
    tarvik::diag::drop_stream(true, sys.attr("__stderr__").is_none());
  }
  tarvik::diag::set_sink(&python_sink);
  tarvik::diag::set_queue_hook(&on_first_queued_line);
  m.def("_stdio_at_exit", &sink_exit_hook, "The atexit hook after which only its thread writes lines through sys.stdout.");
  py::module_::import("atexit").attr("register")(m.attr("_stdio_at_exit"));

  py::class_<ProcessState>(m, "_ProcessState");
  py::object state = py::cast(ProcessState{});
  m.attr("_state_singleton") = state;
  m.def("_process_state", [state]() { return state; }, "The process-wide state shared with velkiron.");

  py::class_<Importer>(m, "_Importer")
      .def("find_spec", &Importer::find_spec, py::arg("fullname"), py::arg("path") = py::none(),
           py::arg("target") = py::none())
      .def("create_module", &Importer::create_module)
      .def("get_resource_reader", &Importer::get_resource_reader, py::arg("fullname"))
      .def("get_code", &Importer::get_code, py::arg("fullname"))
      .def("get_source", &Importer::get_source, py::arg("fullname"))
      .def("is_package", &Importer::is_package, py::arg("fullname"))
      .def("exec_module", &Importer::exec_module);
  py::object importer = py::cast(Importer{});
  importer.cast<Importer&>().self_ref = importer;  // a loader that is its own finder
  {
    py::dict ns;
    ns["__module__"] = "tarvik";
    ns["__qualname__"] = "_ResourceReader";
    py::object reader_cls = py::module_::import("builtins").attr("type")(
        "_ResourceReader", py::make_tuple(py::module_::import("importlib.resources.abc").attr("TraversableResources")), ns);
    tarvik::bind::model::def_method(reader_cls, "files", [](py::object self) { return self.attr("_path"); });
    // abc: the class was made before its abstract method was supplied.
    reader_cls.attr("__abstractmethods__") = py::module_::import("builtins").attr("frozenset")();
    importer.cast<Importer&>().reader_cls = reader_cls;
    m.attr("_ResourceReader") = reader_cls;
  }
  py::list meta_path = py::module_::import("sys").attr("meta_path");
  meta_path.insert(0, importer);
  m.attr("_importer") = importer;

  // tarvik.<sub> works as an attribute without an explicit import of the submodule.
  m.def("__getattr__", [](const std::string& name) -> py::object {
    bool package = false;
    std::string full = "tarvik." + name;
    if (is_known(full, &package)) return py::module_::import("importlib").attr("import_module")(full);
    throw py::attribute_error("module 'tarvik' has no attribute '" + name + "'");
  });

  // Every module the import hook serves (packages included), for tooling such as the stub
  // generator.
  m.def("_served_modules", []() {
    py::list out;
    std::vector<std::string> names;
    auto add = [&](const std::string& n) {
      for (const auto& have : names)
        if (have == n) return;
      names.push_back(n);
    };
    for (const auto& e : module_registry()) {
      std::string n = e.name;
      for (std::size_t dot = n.find('.', 7); dot != std::string::npos; dot = n.find('.', dot + 1)) add(n.substr(0, dot));
      add(n);
    }
    for (const auto& n : names) out.append(n);
    return out;
  });

  m.attr("_C_API") = py::capsule(&g_api, kTarvikApiCapsule);
  define_class_signature(m);
  annotate_module(m);
}
#undef PyInit_tarvik
TARVIK_MAIN_INTERPRETER_ENTRY(tarvik, tarvik_pybind11_entry)
