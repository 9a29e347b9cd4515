// The line writer's road through the program's standard streams: a call's own lines on its
// caller's thread, the line thread's lines (diag.hpp) as print() on a thread writes them, and the
// behaviour of both at the program's end, at a fork and in a multiprocessing child.
#include "bind/ending/line_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/core/thread.hpp"

namespace py = pybind11;

namespace tarvik::bind {

namespace {

// Lines through sys.stdout at the program's end. A thread that CPython ends (or parks) inside a
// stream's write, where the stream's lock is held while the GIL is let go for the system call,
// makes the interpreter's last flush of that stream abort the process ("could not acquire lock
// ... possibly due to daemon threads"). So once the atexit hooks run, only the thread that runs
// them writes through the streams; the others write to the stream's descriptor (the process's
// when it has none), and the hook waits for the writes already under way: while the stream moves,
// at most 10 s; a stream that takes nothing for 2.5 s ends the wait sooner; Ctrl-C ends it.
// A write still under way after it (stopped for good) sends the hook thread's later lines to the
// descriptor too. Then the line thread (diag.hpp) is given a bounded time for its queue, after
// which it writes to the descriptor too (settle_streams: past the process's own stream only).
struct SinkExit {
  std::atomic<bool> begun{false};
  std::atomic<unsigned long> thread{0};  // the one that runs the atexit hooks
  std::atomic<int> writing{0};
  std::atomic<int> writing_to[2] = {0, 0};  // of them, to stdout and to stderr
  std::atomic<bool> stuck{false};
  std::atomic<bool> lines_done{false};  // the line thread's time is over: its lines past the streams
};
SinkExit g_sink_exit;

// The line writer's time at exit: at most this long, and less when the stream takes nothing.
constexpr auto kWriterExitLimit = std::chrono::seconds(2);
constexpr auto kWriterExitStall = std::chrono::milliseconds(500);
// A write of another thread through a stream that takes nothing for this long is not waited for.
constexpr auto kStreamStall = std::chrono::milliseconds(2500);

// Whether this thread writes its lines past the streams, once the atexit hooks have begun.
bool past_the_streams() {
  if (!g_sink_exit.begun.load()) return false;
  return PyThread_get_thread_ident() != g_sink_exit.thread.load() || g_sink_exit.stuck.load();
}

// One library line in a Python text stream at a time (the line thread's and a caller's own):
// Python 3.11's io.TextIOWrapper is not safe for writers on two threads (a write that lets go of
// the GIL while another appends mixes or corrupts bytes). Only that exact type over CPython's own
// buffer and file (plain_text_stream): the write of a subclass, of a wrapper put on the instance,
// of a buffer object below or of any other object (a program's console) is the program's code,
// which may wait for a lock of the program's held by a thread that waits for this one, so no
// library lock is held around it.
std::recursive_timed_mutex g_stream_mutex;  // recursive: a Python stream may print a library line
PyTypeObject* g_text_stream_type = nullptr;  // io.TextIOWrapper
unsigned long g_main_thread = 0;            // threading.main_thread().ident

PyTypeObject* g_buffered_writer_type = nullptr;  // io.BufferedWriter
PyTypeObject* g_file_io_type = nullptr;          // io.FileIO

// Whether `o` is exactly of `type` with neither write nor flush put on the instance (a program's
// wrapper there is its code). GIL held; reads only C attributes, no code of the program's runs.
bool exact_without_own_writes(PyObject* o, PyTypeObject* type) {
  if (!o || !type || !Py_IS_TYPE(o, type)) return false;
  PyObject* dict = PyObject_GenericGetDict(o, nullptr);
  const bool own = !dict || PyDict_GetItemString(dict, "write") || PyDict_GetItemString(dict, "flush");
  Py_XDECREF(dict);
  PyErr_Clear();
  return !own;
}

// A stream whose write and flush are CPython's own all the way to the descriptor: an exact
// io.TextIOWrapper over an exact io.BufferedWriter over an io.FileIO, none of them with a write
// or flush of the program's on the instance. Only then is a library lock held around a line.
bool plain_text_stream(PyObject* stream) {
  if (!exact_without_own_writes(stream, g_text_stream_type)) return false;
  PyObject* buffer = PyObject_GetAttrString(stream, "buffer");  // the C getter
  PyObject* raw = buffer && exact_without_own_writes(buffer, g_buffered_writer_type)
                      ? PyObject_GetAttrString(buffer, "raw")
                      : nullptr;
  const bool plain = raw && exact_without_own_writes(raw, g_file_io_type);
  Py_XDECREF(raw);
  Py_XDECREF(buffer);
  PyErr_Clear();
  return plain;
}

// A forked child has only the thread that forked: no write of another is under way there.
const int g_sink_fork_handler = pthread_atfork(nullptr, nullptr, [] {
  g_sink_exit.writing.store(0);
  g_sink_exit.writing_to[0].store(0);
  g_sink_exit.writing_to[1].store(0);
  new (&g_stream_mutex) std::recursive_timed_mutex();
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

// A look at a pipe (its lock may be held by another thread's splice() waiting for its input).
constexpr auto kExitLook = std::chrono::milliseconds(50);

// Whether a stream's descriptor moves: what waits in a pipe changed, or it takes bytes. Without
// the GIL.
struct StreamMotion {
  int fds[2] = {-1, -1};
  int queued[2] = {-1, -1};
  bool moved() {
    bool any = false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      struct stat st {};
      const bool pipe = ::fstat(fds[i], &st) == 0 && S_ISFIFO(st.st_mode);
      const std::optional<diag::PipeFill> fill = pipe ? diag::pipe_fill(fds[i], kExitLook) : std::nullopt;
      if (fill && fill->queued != queued[i]) {
        any = any || queued[i] != -1;
        queued[i] = fill->queued;
      }
      pollfd pf{fds[i], POLLOUT, 0};
      if (::poll(&pf, 1, 0) == 1 && (pf.revents & POLLOUT)) any = true;
    }
    return any;
  }
  bool known() const { return fds[0] >= 0 || fds[1] >= 0; }
};

// A standard stream whose own write failed (a reader that went away, a closed file): its library
// lines from then on are dropped and counted, as the line writer drops those of a closed
// descriptor. The stream object is held: another object put in sys.stdout gets lines again.
PyObject* g_failed_stream[2] = {nullptr, nullptr};

// The stream the line thread is writing a line in now (stdout, stderr; set and cleared with the
// GIL held), and whether its lines go to the descriptor once its time at exit is over.
std::atomic<PyObject*> g_line_in_write[2] = {nullptr, nullptr};
std::atomic<bool> g_lines_to_fd[2] = {true, true};
// The file its descriptor named when the exit hook ended: later lines past the streams go only
// there, never to a file of the program's that took a descriptor closed since.
std::atomic<bool> g_fd_named[2] = {false, false};
std::atomic<dev_t> g_fd_dev[2] = {0, 0};
std::atomic<ino_t> g_fd_ino[2] = {0, 0};
// Whether its lines past the streams wait for the interpreter's end: the program's own output
// still buffered there could not be flushed ahead of them when the hook ended (a small pipe).
std::atomic<bool> g_lines_held_to_end[2] = {false, false};
std::atomic<bool> g_line_taking_gil{false};  // the line thread is about to wait for the GIL

// Whether `stream` is the process's own standard stream `si` (its lines may go to the descriptor
// past it): a plain text stream on descriptor 1 (2), or the one the interpreter made.
bool own_stream(PyObject* stream, int si) {
  if (!stream || stream == Py_None || stream == g_failed_stream[si]) return false;
  if (stream == PySys_GetObject(si ? "__stderr__" : "__stdout__")) return true;
  return plain_text_stream(stream) && stream_fd(stream) == si + 1;
}

// A text stream like `stuck` over its descriptor (new reference), or nullptr.
PyObject* fresh_text_stream(PyObject* stuck) {
  const int fd = stream_fd(stuck);
  if (fd < 0) return nullptr;
  try {
    py::handle old(stuck);
    py::module_ io = py::module_::import("io");
    return io.attr("TextIOWrapper")(io.attr("open")(fd, "wb", py::arg("closefd") = false),
                                    py::arg("encoding") = old.attr("encoding"), py::arg("errors") = old.attr("errors"),
                                    py::arg("line_buffering") = old.attr("line_buffering"),
                                    py::arg("write_through") = old.attr("write_through"))
        .release()
        .ptr();
  } catch (py::error_already_set&) {
    PyErr_Clear();
    return nullptr;
  }
}

// Replaces `stuck` (a text stream a write of the line thread's is stuck in; GIL held) where it
// stands in sys (stream `si`) by a fresh one over the same descriptor, and keeps it referenced for
// good: never flushed, closed nor freed, so nothing waits for its buffer's lock.
void replace_stuck_stream(PyObject* stuck, int si) {
  const char* names[2][2] = {{"stdout", "__stdout__"}, {"stderr", "__stderr__"}};
  Py_INCREF(stuck);  // for good
  if (!g_text_stream_type || !PyObject_TypeCheck(stuck, g_text_stream_type)) return;
  if (PyObject* fresh = fresh_text_stream(stuck)) {
    for (const char* name : names[si])
      if (PySys_GetObject(name) == stuck) PySys_SetObject(name, fresh);
    Py_DECREF(fresh);
  }
}

// What a look at a stream's room needs (read with the GIL held): its descriptor (-1: none, a
// Python object of the program's) and what a flush may push beside the line's own bytes.
struct RoomAsk {
  int fd = -1;
  long bound = 0;
  bool operator==(const RoomAsk&) const = default;
};
RoomAsk room_ask(PyObject* stream);
int look_for_room(const RoomAsk& ask, std::size_t size, std::chrono::milliseconds limit, bool* pipe = nullptr);

bool null_device(const struct stat& st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

// Whether a flush of `stream` (a plain text stream) provably never waits: a regular file, the null
// device, or a pipe whose free room holds all the stream may buffer. A terminal, socket or other
// device that polls writable may still take less than the buffer: no room is assumed there. A
// pipe whose look does not end at once (its lock held) has none. The GIL let go for the look.
bool room_for_flush(PyObject* stream) {
  const RoomAsk ask = room_ask(stream);
  if (ask.fd < 0) return false;
  GilRelease nogil;
  struct stat st {};
  if (::fstat(ask.fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode) && !null_device(st) && !S_ISFIFO(st.st_mode)) return false;
  return look_for_room(ask, 0, kExitLook) < 0;
}

// A text stream that keeps none of the program's output back: an exact io.TextIOWrapper that
// writes through straight to an exact io.FileIO (python -u, PYTHONUNBUFFERED). GIL held.
bool unbuffered_text_stream(PyObject* stream) {
  if (!exact_without_own_writes(stream, g_text_stream_type)) return false;
  PyObject* through = PyObject_GetAttrString(stream, "write_through");
  PyObject* buffer = through && PyObject_IsTrue(through) == 1 ? PyObject_GetAttrString(stream, "buffer") : nullptr;
  const bool bare = buffer && exact_without_own_writes(buffer, g_file_io_type);
  Py_XDECREF(buffer);
  Py_XDECREF(through);
  PyErr_Clear();
  return bare;
}

// A plain text stream that flushes at every line, over a terminal (GIL held): all the program's
// whole lines are out already; what it may keep back is the start of a line not ended yet, which
// the library's lines then go ahead of, never into. So its lines are not held to the end.
bool line_buffered_terminal(PyObject* stream) {
  if (!plain_text_stream(stream)) return false;
  PyObject* lines = PyObject_GetAttrString(stream, "line_buffering");
  const bool by_line = lines && PyObject_IsTrue(lines) == 1;
  Py_XDECREF(lines);
  PyErr_Clear();
  const int fd = by_line ? stream_fd(stream) : -1;
  if (fd < 0) return false;
  GilRelease nogil;
  return ::isatty(fd) == 1;
}

// Whether the program's output buffered in its own `stream` so far is out (GIL held), flushed
// where the descriptor has room for all of it, so that the lines later written past the stream
// (while the later atexit hooks run) come after it. Never with a write stuck there.
bool flushed_ahead_of_lines(PyObject* stream) {
  if (g_sink_exit.stuck.load() || !plain_text_stream(stream)) return false;
  Py_INCREF(stream);
  bool out = room_for_flush(stream);
  if (out) {
    PyObject* r = PyObject_CallMethod(stream, "flush", nullptr);  // CPython's own, to the descriptor
    out = r != nullptr;
    Py_XDECREF(r);
  }
  Py_DECREF(stream);
  PyErr_Clear();
  return out;
}

// The end of the line thread's time at exit (GIL held). A write of its own still under way holds
// the stream's buffer lock, which the interpreter's last flush of that stream would wait for and
// abort on: the stream is replaced in sys by a fresh one over the same descriptor, and the stuck
// one is kept for good (never flushed, closed nor freed). Then where its later lines go: to the
// descriptor only past the process's own stream; past another (None, a console) they are dropped
// and counted (the "dropped" line still tells how many).
void settle_streams() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  for (int si = 0; si < 2; ++si) {
    if (PyObject* stuck = g_line_in_write[si].load()) replace_stuck_stream(stuck, si);
    PyObject* stream = PySys_GetObject(si ? "stderr" : "stdout");
    Py_XINCREF(stream);  // held: the GIL is let go of below, and sys.stdout may change meanwhile
    g_lines_to_fd[si] = own_stream(stream, si);
    struct stat st {};
    {
      GilRelease nogil;
      g_fd_named[si] = ::fstat(si + 1, &st) == 0;
    }
    g_fd_dev[si] = st.st_dev;
    g_fd_ino[si] = st.st_ino;
    g_lines_held_to_end[si] = g_lines_to_fd[si] && !unbuffered_text_stream(stream) &&
                              !line_buffered_terminal(stream) && !flushed_ahead_of_lines(stream);
    Py_XDECREF(stream);
    PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
}

// A fork while the line thread is inside a write: the child would get that stream's buffer lock
// held by a thread it does not have (its own prints there never flushed at its end, or waited on
// for good). So os.fork() first waits for a write under way to end (the GIL let go; at most
// kForkWait, and never again for the same write), and the line thread begins none until the fork
// is done (g_forking, read with the GIL held). A write that did not end (a terminal that stopped
// reading) is the child's to leave behind: its stream is replaced in sys at once, as the exit net
// does, so the child's own prints go through the fresh one.
constexpr auto kForkWait = std::chrono::seconds(1);
std::atomic<bool> g_forking{false};
std::uint64_t g_writes_begun = 0;      // the line thread's writes so far (GIL held)
std::uint64_t g_fork_gave_up_on = 0;   // the write a fork waited for in vain
PyObject* g_in_write_at_fork[2] = {nullptr, nullptr};  // the child's: its parent's write under way

// Inside fork() in the child (any fork): no line thread there, no write of its under way. A child
// forked while the later atexit hooks run never meets its parent's end: its lines past the
// streams wait only for its own (the interpreter's finalizing), never for its parent's flush.
const int g_line_fork_handler = pthread_atfork(nullptr, nullptr, [] {
  g_forking = false;
  g_lines_held_to_end[0] = g_lines_held_to_end[1] = false;
  for (int si = 0; si < 2; ++si) g_in_write_at_fork[si] = g_line_in_write[si].exchange(nullptr);
});

bool line_in_write() { return g_line_in_write[0].load() || g_line_in_write[1].load(); }

void arm_at_child_start();

void before_fork() {
  (void)g_line_fork_handler;
  arm_at_child_start();
  g_forking = true;
  if (!line_in_write() || g_fork_gave_up_on == g_writes_begun) return;
  {
    GilRelease nogil;
    const auto until = std::chrono::steady_clock::now() + kForkWait;
    while (line_in_write() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (line_in_write()) g_fork_gave_up_on = g_writes_begun;
}

void after_fork_in_parent() { g_forking = false; }

// The child's first step (GIL held): a stream its parent's line thread was still writing in.
// Only a plain text stream is replaced there (the write was CPython's own, its buffer's lock
// held): a write of the program's (on the instance, a subclass's, any other object's) is the
// program's code, as its own thread's print() at a fork, and the child keeps the program's stream.
void after_fork_in_child() {
  for (int si = 0; si < 2; ++si)
    if (PyObject* stuck = std::exchange(g_in_write_at_fork[si], nullptr); stuck && plain_text_stream(stuck))
      replace_stuck_stream(stuck, si);
  PyErr_Clear();
}

// The line thread's Python thread state, made at its first line and kept to its end (made and
// destroyed for every line, the thread-state list's lock is taken for each, and a fork that
// meets it taken hangs in CPython 3.11's child). A forked child's CPython drops the parent's.
struct LineThreadState {
  bool kept = false;
  ~LineThreadState() {
    if (!kept || !Py_IsInitialized()) return;
    GilAcquire gil(skip_when_ending);  // never while the interpreter ends: it drops the state then
    if (gil) gil.dec_ref();
  }
};
thread_local LineThreadState t_line_state;
std::atomic<unsigned long> g_line_thread{0};  // the ident of the thread that keeps it (tests)

void sink_exit_hook() {
  (void)g_sink_fork_handler;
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
    GilRelease nogil;
    motion.moved();
  }
  auto now = std::chrono::steady_clock::now();
  const auto until = now + std::chrono::seconds(10);
  auto last_move = now;
  while (g_sink_exit.writing.load() > 0) {
    bool moved = false;
    {
      GilRelease nogil;
      moved = motion.known() && motion.moved();
    }
    now = std::chrono::steady_clock::now();
    if (moved) last_move = now;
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
  // The line thread's time (it writes through the streams meanwhile); past it, its lines go to the
  // descriptor, and none of its writes begins in a stream that the interpreter's end may stop it in.
  struct LinesDone {
    ~LinesDone() {
      // Held until settle_streams has flushed the program's output ahead of them (or could not).
      g_lines_held_to_end[0] = g_lines_held_to_end[1] = true;
      g_sink_exit.lines_done = true;
      // A wait of the line thread's for the GIL begun before: it goes through now (and sees the
      // hook over), never into the interpreter's end, which would park the thread for good.
      if (g_line_taking_gil.load()) {
        GilRelease nogil;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (g_line_taking_gil.load() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      settle_streams();
    }
  } lines_done;
  const auto writer_start = std::chrono::steady_clock::now();
  const auto writer_until = writer_start + kWriterExitLimit;
  for (;;) {
    diag::Drain d;
    {
      GilRelease nogil;
      d = diag::drain(std::min(writer_until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
                      std::chrono::duration_cast<std::chrono::milliseconds>(kWriterExitStall), writer_start);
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

// Room asked of a pipe for a stream whose flush cannot be bounded (beside the line's own).
constexpr long kOtherStreamRoom = 32 * 1024;

// What a write of a line through `stream` and its flush may push to the descriptor beside the
// line's own bytes: the text layer's pending chunk and the whole buffer below it (its capacity: a
// flush writes what the program left there too). -1 when it cannot be known (another kind of
// stream or buffer: a program's object standing in, whose own code writes).
long flush_bound(PyObject* stream) {
  static long buffered_base = -1;  // a BufferedWriter's size without its buffer
  auto size_of = [](PyObject* o) {
    PyObject* r = PyObject_CallMethod(o, "__sizeof__", nullptr);
    const long v = r && PyLong_Check(r) ? PyLong_AsLong(r) : -1;
    Py_XDECREF(r);
    PyErr_Clear();
    return v;
  };
  if (!g_text_stream_type || !PyObject_TypeCheck(stream, g_text_stream_type)) return -1;
  PyObject* chunk_obj = PyObject_GetAttrString(stream, "_CHUNK_SIZE");
  const long chunk = chunk_obj && PyLong_Check(chunk_obj) ? PyLong_AsLong(chunk_obj) : -1;
  Py_XDECREF(chunk_obj);
  PyObject* buffer = chunk >= 0 ? PyObject_GetAttrString(stream, "buffer") : nullptr;
  PyErr_Clear();
  if (!buffer) return -1;
  long below = -1;
  PyObject* io = PyImport_ImportModule("io");
  auto io_type = [io](const char* name) {
    PyObject* t = io ? PyObject_GetAttrString(io, name) : nullptr;
    Py_XDECREF(t);  // the io module holds it
    return t;
  };
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(buffer));
  if (type == io_type("FileIO")) {
    below = 0;  // unbuffered
  } else if (type == io_type("BufferedWriter") || type == io_type("BufferedRandom")) {
    if (buffered_base < 0) {
      PyObject* sink = PyObject_CallMethod(io, "BytesIO", nullptr);
      PyObject* one = sink ? PyObject_CallMethod(io, "BufferedWriter", "On", sink, Py_ssize_t{1}) : nullptr;
      if (one) buffered_base = size_of(one) - 1;
      Py_XDECREF(one);
      Py_XDECREF(sink);
    }
    const long whole = size_of(buffer);
    if (buffered_base >= 0 && whole >= buffered_base) below = whole - buffered_base;
  }
  PyErr_Clear();
  Py_XDECREF(io);
  Py_DECREF(buffer);
  return below < 0 ? -1 : chunk + below;
}

RoomAsk room_ask(PyObject* stream) {
  RoomAsk ask;
  ask.fd = stream_fd(stream);
  if (ask.fd < 0) return ask;
  ask.bound = flush_bound(stream);
  if (ask.bound < 0) ask.bound = kOtherStreamRoom;
  return ask;
}

// A pipe's room for `size` bytes and a flush (`ask`), looked at within `limit`. A pipe whose room
// can never hold it (one page, a large buffer) keeps the line queued: let in on an empty small
// pipe, a flush of the program's own output ahead of it could wait there for a reader that reads
// only after the program ends, and the program's end with it.
bool pipe_room(const RoomAsk& ask, std::size_t size, std::chrono::milliseconds limit) {
  const std::optional<diag::PipeFill> fill = diag::pipe_fill(ask.fd, limit);
  return fill && fill->size - fill->queued >= ask.bound + static_cast<long>(size);
}

// The descriptor to wait on before writing `size` bytes through a stream (`ask`), or -1 when the
// write cannot make it wait: a Python object without a descriptor (the program's own, whose write
// is the program's), a regular file, the null device, a pipe with room for the line and a flush of
// what the stream may buffer, a terminal, socket or other device that polls writable. So a stream
// that takes nothing holds the line thread outside the stream (never inside a write that holds the
// stream's lock, which the interpreter's last flush would wait for). Never with the GIL held: a
// pipe's size and fill are read under its lock, which another thread's splice() holds while it
// waits for its input; a look that does not end within `limit` finds no room.
// `pipe`: whether the descriptor was a pipe.
int look_for_room(const RoomAsk& ask, std::size_t size, std::chrono::milliseconds limit, bool* pipe) {
  if (pipe) *pipe = false;
  if (ask.fd < 0) return -1;
  struct stat st {};
  if (::fstat(ask.fd, &st) != 0 || S_ISREG(st.st_mode) || null_device(st)) return -1;
  if (S_ISFIFO(st.st_mode)) {
    if (pipe) *pipe = true;
    return pipe_room(ask, size, limit) ? -1 : ask.fd;
  }
  pollfd pf{ask.fd, POLLOUT, 0};
  return ::poll(&pf, 1, 0) == 1 && (pf.revents & POLLOUT) ? -1 : ask.fd;
}

// The stream's write of one line (`line` ends with its newline); a text stream that cannot encode
// it gets it escaped (its encoder refuses before anything is written). New reference or nullptr.
PyObject* stream_write(PyObject* stream, std::string_view line, bool text_stream) {
  PyObject* s = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace");
  if (!s) return nullptr;
  PyObject* r = user_code([&] { return PyObject_CallMethod(stream, "write", "O", s); });
  if (!r && text_stream && PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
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

void arm_child_ending();

// Set at the very end of the interpreter's finalization (Py_AtExit), when no output of the
// program's is on its way to the descriptors any more; false while unknown (no Py_AtExit room).
std::atomic<bool> g_interpreter_done{false};
std::atomic<bool> g_interpreter_done_known{false};

void interpreter_done() { g_interpreter_done = true; }

// A line past the streams (their time at exit over, or the interpreter ending) goes to the
// descriptor at once while the atexit hooks run (a late hook's lines in order with its output,
// out before a signal or os._exit ends it), and only when the descriptor has room for it (a line
// of a pipe's atomic size is then written whole, never partway to wait there). From the moment
// the interpreter is finalizing (after every atexit hook) until it is done, its last flush of the
// program's buffers may be on its way there, blocked partway on a pipe whose reader is behind: a
// line written then would land inside it, so it waits; so does a line to a stream whose buffered
// output could not be flushed ahead of it when the hook ended (g_lines_held_to_end). The line
// waits here, never the program; the writer's stop ends the wait (diag::finish bounds it).
// Whether every write to descriptor `fd` goes in whole, another writer's never cut by it: a
// regular file (its writes are serialized) or the null device. A write to a pipe, terminal or
// socket may wait partway for its reader, and a line written meanwhile lands inside it.
bool writes_go_whole(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || null_device(st));
}

bool a_write_call(long nr) {
  switch (nr) {
    case SYS_write: case SYS_writev: case SYS_pwrite64: case SYS_pwritev: case SYS_sendfile: case SYS_splice:
      return true;
    default:
      return false;
  }
}

// Whether no other thread of the process may be inside a write to the file of descriptor `fd`:
// none is in a write call on a descriptor naming that file (one waiting partway for the reader),
// and none is running (one woken from such a wait, or in between). The kernel's own record of
// each thread's call (/proc/self/task/N/syscall): nothing of the program's is taken or waited on.
// Unknown (no such record): false.
bool no_write_under_way(int fd) {
  struct stat target {};
  if (::fstat(fd, &target) != 0) return true;  // closed: nothing to land inside
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return false;
  const long me = ::syscall(SYS_gettid);
  bool quiet = true;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || std::atol(e->d_name) == me) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%s/syscall", e->d_name);
    const int f = ::open(path, O_RDONLY | O_CLOEXEC);
    if (f < 0) continue;  // the thread ended
    char buf[256];
    const ssize_t n = ::read(f, buf, sizeof buf - 1);
    ::close(f);
    if (n <= 0) {
      quiet = false;
      break;
    }
    buf[n] = '\0';
    if (std::string_view(buf, static_cast<std::size_t>(n)).starts_with("running")) {
      quiet = false;
      break;
    }
    char* end = nullptr;
    const long nr = std::strtol(buf, &end, 10);
    if (nr < 0 || !a_write_call(nr)) continue;
    const long their_fd = std::strtol(end, nullptr, 16);
    std::snprintf(path, sizeof path, "/proc/self/fd/%ld", their_fd);
    struct stat st {};
    if (::stat(path, &st) != 0 || (st.st_dev == target.st_dev && st.st_ino == target.st_ino)) {
      quiet = false;
      break;
    }
  }
  ::closedir(dir);
  return quiet;
}

diag::Through past_the_program(int si, const std::atomic<bool>& stop) {
  // Past the exit hook, a later hook's write of the program's may be waiting partway on the
  // descriptor (a pipe, terminal or socket): a line goes there only while no thread is inside a
  // write to it, between the program's writes, never inside one.
  const bool whole = writes_go_whole(si + 1);
  for (;;) {
    if (g_interpreter_done.load()) break;
    if (stop.load()) return diag::Through::dropped;
    if (interpreter_finalizing() || g_lines_held_to_end[si].load()) {
      if (!g_interpreter_done_known.load()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    pollfd pf{si + 1, POLLOUT, 0};
    // Room (or closed: told below), and no write of another thread's under way there.
    if (::poll(&pf, 1, 20) != 0 && !interpreter_finalizing()) {
      if (whole || no_write_under_way(si + 1)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  const bool to_fd = g_sink_exit.stuck.load() || g_lines_to_fd[si].load();
  if (to_fd && g_sink_exit.lines_done.load() && g_fd_named[si].load()) {
    struct stat st {};
    if (::fstat(si + 1, &st) != 0 || st.st_dev != g_fd_dev[si].load() || st.st_ino != g_fd_ino[si].load())
      return diag::Through::discarded;  // closed, or another file now: not the program's stream
  }
  return to_fd ? diag::Through::descriptor : diag::Through::dropped;
}

// The line thread's road (diag.hpp): one line of the library's threads through the program's
// sys.stdout (sys.stderr) of this moment, as print() on a thread writes it: one write of the whole
// line, then a flush, holding nothing else. It waits for room outside the stream (the GIL let go)
// and for another library line under way in a text stream (Python 3.11's text streams corrupt
// the bytes of writers on two threads). Once tarvik's exit hook has ended (or a write of the
// program's is stuck there) its lines go to the descriptor, as every line does once the
// interpreter ends. Its look at the stream's descriptor is made before the GIL is taken, with the
// ask of its last look (t_line_ask), and holds where the stream's ask is still the same: never a
// call on the program's descriptors with the GIL held (a pipe's lock may be held for long by
// another thread's splice(): the line then waits, never the program). A pipe's room found so is
// looked at again once the GIL is had (the program's thread that let go of it may have begun a
// large write since), through the pipe calls' thread and at most kHeldLook: no room past it.
constexpr auto kLineLook = std::chrono::milliseconds(20);
constexpr auto kHeldLook = std::chrono::milliseconds(5);
thread_local std::optional<RoomAsk> t_line_ask;

diag::Through line_road(std::string_view line, bool to_stderr, const std::atomic<bool>& stop) {
  const int si = to_stderr ? 1 : 0;
  for (;;) {
    const std::optional<RoomAsk> looked = t_line_ask;
    bool pipe = false;
    int wait_fd = looked ? look_for_room(*looked, line.size(), kLineLook, &pipe) : -1;
    bool again = false;  // the look was at another descriptor or bound: looked at again
    // Past the streams, a line goes to the descriptor only where the program left its own stream.
    // Never a wait for the GIL once the exit hook is over: the interpreter's end, begun during
    // that wait, would park the thread there for good (its queue lost). The hook waits, the GIL
    // let go, for a take of the line thread's that began before it was over (g_line_taking_gil).
    g_line_taking_gil = true;
    if (!Py_IsInitialized() || g_sink_exit.lines_done.load()) {
      g_line_taking_gil = false;
      return past_the_program(si, stop);
    }
    bool forking = false;  // a fork under way: no write begins
    bool past = false;     // past the streams (the GIL let go first)
    diag::Through how = diag::Through::written;
    std::optional<GilAcquire> gil;
    gil.emplace(skip_when_ending);
    g_line_taking_gil = false;
    if (!*gil || g_sink_exit.lines_done.load() || g_sink_exit.stuck.load()) {
      past = true;
    } else {
      if (!t_line_state.kept) {
        gil->inc_ref();
        t_line_state.kept = true;
        g_line_thread = PyThread_get_thread_ident();
      }
      arm_child_ending();
      PyObject* stream = PySys_GetObject(to_stderr ? "stderr" : "stdout");  // borrowed
      if (!stream || stream == Py_None) return diag::Through::discarded;  // as print() drops it
      if (stream == g_failed_stream[si]) return diag::Through::dropped;
      Py_INCREF(stream);
      PyObject* type = nullptr;
      PyObject* value = nullptr;
      PyObject* tb = nullptr;
      PyErr_Fetch(&type, &value, &tb);
      const RoomAsk ask = room_ask(stream);
      if (!looked || ask != *looked) {
        t_line_ask = ask;
        again = true;
      } else if (pipe && wait_fd < 0 && !pipe_room(ask, line.size(), kHeldLook)) {
        wait_fd = ask.fd;
      } else if (wait_fd < 0) {
        const bool text_stream = g_text_stream_type && PyObject_TypeCheck(stream, g_text_stream_type);
        const bool guarded = plain_text_stream(stream);
        std::unique_lock<std::recursive_timed_mutex> one(g_stream_mutex, std::defer_lock);
        if (guarded && !one.try_lock()) {
          GilRelease nogil;
          while (!one.try_lock_for(std::chrono::milliseconds(10)) && !stop.load()) {
          }
          nogil.take_back([&] {
            if (one.owns_lock()) one.unlock();
          });
        }
        if (guarded && !one.owns_lock()) {
          how = diag::Through::dropped;  // the writer stops
        } else if (g_forking.load()) {
          forking = true;
        } else {
          ++g_writes_begun;
          g_line_in_write[si] = stream;
          PyObject* r = stream_write(stream, line, text_stream);
          if (r) {
            Py_DECREF(r);
            r = user_code([&] { return PyObject_CallMethod(stream, "flush", nullptr); });
          }
          g_line_in_write[si] = nullptr;
          if (r) {
            Py_DECREF(r);
          } else {
            // Never an exception of the program's code: the line is dropped and counted.
            if (stream_failed(stream)) note_failed_stream(stream, si);
            PyErr_Clear();
            how = diag::Through::dropped;
          }
        }
      }
      PyErr_Restore(type, value, tb);
      Py_DECREF(stream);
    }
    gil.reset();
    if (past) return past_the_program(si, stop);
    if (again) continue;
    if (wait_fd < 0 && !forking) return how;
    // The stream takes nothing now: the line thread waits here, holding nothing of the program's.
    if (stop.load()) return diag::Through::dropped;
    if (forking) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    pollfd pf{wait_fd, POLLOUT, 0};
    ::poll(&pf, 1, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a pipe polls writable before it has the room
  }
}

void write_through(std::string_view text, bool to_stderr);

// Whether this thread runs an asyncio event loop now (GIL held; asyncio never imported: no).
bool on_event_loop() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  bool running = false;
  PyObject* name = PyUnicode_FromString("asyncio.events");
  PyObject* events = name ? PyImport_GetModule(name) : nullptr;
  Py_XDECREF(name);
  if (events) {
    PyObject* loop = PyObject_CallMethod(events, "get_running_loop", nullptr);  // RuntimeError: none
    running = loop && loop != Py_None;
    Py_XDECREF(loop);
    Py_DECREF(events);
  }
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
  return running;
}

// How long a call's own line looks at a pipe before it leaves the line to the line thread.
constexpr auto kCallerLook = std::chrono::milliseconds(20);

// Diagnostic lines of a call on the program's own thread go through sys.stdout as print() would,
// on that thread, so that Python-level capture sees them in the program's order; the library's
// threads queue theirs for the line thread (line_road). A call that let go of the GIL takes it
// back for its line (a lock it may hold is never awaited with the GIL held) where the stream
// takes the line at once; a stream that would make it wait gets the line from the line thread.
void python_sink(std::string_view text, bool to_stderr) {
  // A thread whose earlier line met an exception kept for it (not raised yet: print() would have
  // ended the caller's code there) writes no more through the stream.
  if (!Py_IsInitialized() || on_owned_thread() || diag::library_voice() || t_kept_error) {
    diag::write_stdio(text, to_stderr);
    return;
  }
  // An event loop's thread never waits on the program's output: its line takes the bounded road
  // of a call that let go of the GIL (written where the stream takes it at once, else queued).
  if (holds_gil() && !on_event_loop()) {
    write_through(text, to_stderr);
    return;
  }
  GilAcquire gil(skip_when_ending);
  bool queue = !gil || past_the_streams() || t_kept_error;
  if (!queue) {
    PyObject* stream = PySys_GetObject(to_stderr ? "stderr" : "stdout");  // borrowed
    if (stream && stream != Py_None) {
      Py_INCREF(stream);
      PyObject* type = nullptr;
      PyObject* value = nullptr;
      PyObject* tb = nullptr;
      PyErr_Fetch(&type, &value, &tb);
      const RoomAsk ask = room_ask(stream);
      PyErr_Restore(type, value, tb);
      Py_DECREF(stream);
      GilRelease nogil;  // the look may meet a pipe's lock held: the line thread takes the line then
      queue = look_for_room(ask, text.size() + 1, kCallerLook) >= 0;
    }
  }
  if (queue) diag::write_stdio(text, to_stderr);
  else write_through(text, to_stderr);
}

// One line of the caller's own thread through the program's stream as print() would write it.
void write_through(std::string_view text, bool to_stderr) {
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
    if ((!plain_text_stream(stream) || lock_stream(held)) && !past_the_streams()) {
      std::string line(text);
      line += '\n';
      // A stream's write may let go of the GIL (a file, or any Python object standing in):
      // the thread may be ended there at the interpreter's end, so it parks there instead.
      ++g_sink_exit.writing;
      ++g_sink_exit.writing_to[si];
      PyObject* r = stream_write(stream, line, text_stream);
      --g_sink_exit.writing_to[si];
      --g_sink_exit.writing;
      Py_XDECREF(r);
      if (!r && stream_failed(stream)) {
        // The stream itself is broken: no library call fails for it (later lines dropped).
        note_failed_stream(stream, si);
        diag::count_dropped(to_stderr);
      } else if (!r) {
        keep_for_caller();  // never written again: part of it may be out
      }
    } else {
      fd = stream_fd(stream);
      // A stream without a descriptor of its own: the line thread takes the line.
      if (fd < 0) diag::write_stdio(text, to_stderr);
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

// A multiprocessing child ends through os._exit after its finalizers, so its ending (which gives
// the line thread's queue its time) is armed at the line thread's first line too, not only at its
// first link (GIL held; once per process).
pid_t g_child_ending_checked = 0;

void arm_child_ending() {
  if (g_child_ending_checked == ::getpid()) return;
  g_child_ending_checked = ::getpid();
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  parking_on_exit([] {
    try {
      py::dict modules = py::module_::import("sys").attr("modules");
      if (modules.contains("multiprocessing") &&
          !py::module_::import("multiprocessing").attr("parent_process")().is_none())
        py::module_::import("tarvik.system.taskcontroller").attr("_arm_child_ending")();
    } catch (py::error_already_set&) {  // no ending armed: the lines go as before
    }
  });
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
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
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  try {
    static auto* arm = new py::object(py::cpp_function([](py::handle) {
      g_child_ending_checked = 0;  // the line thread may have looked before the bootstrap
      arm_child_ending();
    }));
    py::module_::import("multiprocessing.util").attr("register_after_fork")(*arm, *arm);
  } catch (py::error_already_set&) {  // armed at the first link or line, as before
  }
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
}

}  // namespace

void install_line_writer(py::module_& m) {
  {
    py::module_ io = py::module_::import("io");
    auto type_of = [&io](const char* name) { return reinterpret_cast<PyTypeObject*>(py::object(io.attr(name)).release().ptr()); };
    g_text_stream_type = type_of("TextIOWrapper");
    g_buffered_writer_type = type_of("BufferedWriter");
    g_file_io_type = type_of("FileIO");
  }
  g_main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  {
    // A standard stream closed when the program started (sys.__stdout__ None): its descriptor may
    // since name a file or socket of the program's, so the library's lines on it are dropped.
    py::module_ sys = py::module_::import("sys");
    tarvik::diag::drop_stream(false, sys.attr("__stdout__").is_none());
    tarvik::diag::drop_stream(true, sys.attr("__stderr__").is_none());
  }
  tarvik::diag::set_sink(&python_sink);
  tarvik::diag::set_stream_road(&line_road);
  // Once per interpreter (an embedding host may start it again: Py_AtExit's list is emptied then).
  g_interpreter_done = false;
  g_interpreter_done_known = Py_AtExit(&interpreter_done) == 0;
  m.def("_stdio_at_exit", &sink_exit_hook, "The atexit hook after which only its thread writes lines through sys.stdout.");
  py::module_::import("atexit").attr("register")(m.attr("_stdio_at_exit"));
  py::module_::import("os").attr("register_at_fork")(py::arg("before") = py::cpp_function(&before_fork),
                                                     py::arg("after_in_parent") = py::cpp_function(&after_fork_in_parent),
                                                     py::arg("after_in_child") = py::cpp_function(&after_fork_in_child));
}

void arm_line_writer_in_children() {
  arm_at_child_start();
  arm_child_ending();
}

bool line_thread_state_kept() {
  const unsigned long ident = g_line_thread.load();
  for (PyThreadState* t = PyInterpreterState_ThreadHead(PyInterpreterState_Main()); t && ident; t = PyThreadState_Next(t))
    if (t->thread_id == ident) return true;
  return false;
}

void pretend_line_in_write(PyObject* stream, bool to_stderr) {
  if (stream) ++g_writes_begun;
  g_line_in_write[to_stderr ? 1 : 0] = stream;
}

}  // namespace tarvik::bind
