// tarvik.report: the flight report page of one session, from a session store (SQLite file or
// PostgreSQL DSN, through the library's own stores) or a journals folder; `python -m
// tarvik.report` runs `_main` (the import hook's loader gives a code object that calls it).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <cerrno>
#include <optional>
#include <string>

#include "bind/aio/running_loop.hpp"
#include "bind/gil.hpp"
#include "bind/interruptible.hpp"
#include "bind/module.hpp"
#include "bind/typed.hpp"
#include "bind/pyclass.hpp"
#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/report/flight_report.hpp"
#include "tarvik/report/page_output.hpp"
#include "tarvik/report/store_flight.hpp"
#include "tarvik/core/secret_text.hpp"
#include "tarvik/core/json_read.hpp"

namespace py = pybind11;
namespace rp = tarvik::logging::report;
using rp::one_line;
using tarvik::secrets::masked;

namespace {

// A path argument (str, bytes or os.PathLike) as the bytes the system takes: a name that is not
// UTF-8 (a Latin-1 "caf\xe9.db", or its str with surrogate escapes) round-trips unchanged.
// An argument's path holding a NUL is refused (`what` names it): the system would read only up to
// it, another file.
std::string fs_bytes(py::handle path, const char* what = nullptr) {
  py::object b = py::module_::import("os").attr("fsencode")(path);
  std::string bytes(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
  if (what && bytes.find('\0') != std::string::npos)
    throw rp::ReportError(std::string(what) + " must not contain a NUL character");
  return bytes;
}

// The path as Python's APIs take it (str, surrogate escapes for bytes that are not UTF-8).
py::object fs_str(const std::string& path) {
  return py::module_::import("os").attr("fsdecode")(py::bytes(path));
}

using rp::shown_path;

std::string str_text(py::handle v) { return py::str(v).cast<std::string>(); }

// Runs `work` with the GIL released; its Stopped raises what `stop` heard (Ctrl-C).
void run_released(tarvik::bind::StopPoll& stop, const std::function<void()>& work) {
  bool stopped = false;
  {
    tarvik::bind::GilRelease nogil;
    try {
      work();
    } catch (const rp::Stopped&) {
      stopped = true;
    }
  }
  if (stopped) stop.rethrow();
  stop.rethrow_if_raised();
}

// The store's reader (store_flight.hpp) with the GIL released; Ctrl-C ends it.
template <class Read>
rp::Flight read_store(py::handle session_id, Read&& read) {
  rp::SessionChoice choice;
  if (!session_id.is_none()) {
    choice.session = session_id.cast<std::string>();
    choice.unknown_text = "no session with id " + masked(py::repr(session_id).cast<std::string>()) + " in the store";
  }
  tarvik::bind::StopPoll stop;
  rp::Flight f;
  run_released(stop, [&] { f = read(choice, stop.fn()); });
  return f;
}

rp::Flight flight_of_postgres(const std::string& dsn, py::handle session_id) {
  if (!tarvik::bind::running_loop_or_none().is_none())
    throw rp::ReportError(
        "a PostgreSQL store is read with blocking calls: from a coroutine, run write_report in a thread "
        "(asyncio.to_thread)");
  return read_store(session_id, [&](const rp::SessionChoice& choice, const rp::StopCheck& stop) {
    return rp::read_postgres_store(dsn, choice, stop);
  });
}

rp::Flight flight_of_journals(const std::string& folder, py::handle session_id) {
  std::vector<std::string> names;  // bytes: names that are not UTF-8 too
  for (py::handle n : py::module_::import("os").attr("listdir")(py::bytes(folder))) names.push_back(n.cast<std::string>());
  std::optional<std::string> run;
  if (!session_id.is_none()) run = session_id.cast<std::string>();
  tarvik::bind::StopPoll stop;
  rp::Flight f;
  run_released(stop, [&] { f = rp::read_journals(folder, std::move(names), run, stop.fn()); });
  return f;
}

// The cancels asked of the asyncio task that makes this call on its loop's thread (its
// `cancelling()`); -1 off a task.
int task_cancels() {
  py::object loop = tarvik::bind::running_loop_or_none();
  if (loop.is_none()) return -1;
  py::object task = py::module_::import("asyncio").attr("current_task")(loop);
  if (task.is_none() || !py::hasattr(task, "cancelling")) return -1;
  return task.attr("cancelling")().cast<int>();
}

// Waits as bind::wait_interruptibly does (Ctrl-C ends it), and ends with asyncio.CancelledError
// once the task making the call on its loop's thread was cancelled meanwhile (asyncio.run's Ctrl-C
// cancels its task, raising nothing): a page nobody awaits any more is not written on.
template <class TryWait>
void wait_unless_cancelled(TryWait&& try_until) {
  tarvik::bind::WaitScope waiting;  // one wait over its slices
  const int cancels = task_cancels();
  while (!tarvik::bind::wait_interruptibly(0.1, try_until))
    if (cancels >= 0 && task_cancels() > cancels) tarvik::bind::raise_call_cancelled();
}

// Writes the whole page into an open descriptor through the one descriptor writer, waiting for
// room in slices with the GIL released. A page cut after its first byte leaves the line saying
// how much went where (said in place of "interrupted").
thread_local std::string t_cut_page;

void write_into_descriptor(int fd, const std::string& text, const std::string& shown) {
  tarvik::diag::DescriptorOut out(fd);
  std::string_view rest(text);
  int err = 0;
  t_cut_page.clear();
  try {
    wait_unless_cancelled([&](tarvik::WaitClock::time_point until) { return rp::write_until(out, rest, until, err); });
  } catch (py::error_already_set&) {
    if (rest.size() < text.size())
      t_cut_page = "tarvik.report: interrupted with the page cut: " + std::to_string(text.size() - rest.size()) +
                   " of its " + std::to_string(text.size()) + " bytes had gone to " + shown;
    throw;
  }
  if (err) throw tarvik::OSError(err, shown);
}

// Opens what a FIFO or character device path names for writing: a FIFO without a reader is
// waited for (the page is for whoever opens it), interruptibly. A device with nothing behind it
// (/dev/tty without a controlling terminal: ENXIO too) fails at once. GIL held.
int open_for_writing(const std::string& path) {
  struct stat st {};
  const bool fifo = ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  int fd = -1, err = 0;
  wait_unless_cancelled([&](tarvik::WaitClock::time_point until) { return rp::open_until(path, fifo, until, fd, err); });
  if (fd < 0 && err == ENXIO && !fifo)
    throw rp::ReportError("the output " + shown_path(path) +
                          " is a device with nothing behind it (No such device or address; /dev/tty without a "
                          "controlling terminal): choose another output path");
  if (fd < 0) throw tarvik::OSError(err, path);
  return fd;
}

// The page goes where the path names (page_output.hpp): a descriptor as it stands, a file by
// the rename road, a FIFO or device once it is opened. Nothing that is not a regular file is ever
// replaced. GIL held.
void write_page(const std::string& out, const std::string& page) {
  int fd = -1;
  if (const std::optional<rp::NamedDescriptor> named = rp::descriptor_named(out)) {
    // Written as the descriptor is (a file opened by the shell at its offset), never replaced.
    py::module_ sys = py::module_::import("sys");
    for (const char* stream : {"stdout", "stderr"}) {
      py::object s = sys.attr(stream);
      if (!s.is_none()) s.attr("flush")();
    }
    if (named->own) {
      write_into_descriptor(named->fd, page, out);
      return;
    }
    // Another process's descriptor: a file gets the page at its end, a FIFO's reader as it comes.
    fd = rp::open_other_descriptor(out);
    if (fd < 0) fd = open_for_writing(out);
  } else {
    const rp::PagePlace place = rp::page_place(out);
    if (place.kind == rp::PagePlace::file) {
      tarvik::bind::GilRelease nogil;
      rp::write_atomically(place.target, page);
      return;
    }
    fd = open_for_writing(out);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  write_into_descriptor(fd, page, out);
}

// The page of `source`, written to `path`, or to standard output when `to_stdout`.
// `landed` runs as soon as the page is in place, before any Python code runs again.
py::object write_report(py::object source, py::object path, py::object session_id, py::object drone,
                        bool to_stdout = false, const std::function<void()>& landed = {}) {
  if (!session_id.is_none() && !PyUnicode_Check(session_id.ptr()))
    throw tarvik::TypeError("session_id must be a str or None, not '" +
                            std::string(Py_TYPE(session_id.ptr())->tp_name) + "'");
  std::optional<std::string> one_drone;
  if (PyLong_Check(drone.ptr()) && !PyBool_Check(drone.ptr())) one_drone = str_text(drone);
  else if (PyUnicode_Check(drone.ptr())) one_drone = drone.cast<std::string>();
  else if (!drone.is_none())
    throw tarvik::TypeError("drone must be an int, a str (an id or an address) or None, not '" +
                            std::string(Py_TYPE(drone.ptr())->tp_name) + "'");
  const int cancels = task_cancels();
  std::string src = fs_bytes(source, "source");
  std::string out = to_stdout ? std::string() : fs_bytes(path, "path");
  rp::Flight flight;
  switch (rp::source_of(src, to_stdout ? nullptr : &out)) {
    case rp::Source::journals: flight = flight_of_journals(src, session_id); break;
    case rp::Source::sqlite:
      flight = read_store(session_id, [&](const rp::SessionChoice& choice, const rp::StopCheck& stop) {
        return rp::read_sqlite_store(src, choice, stop);
      });
      break;
    case rp::Source::postgres: flight = flight_of_postgres(src, session_id); break;
  }
  if (one_drone) rp::keep_drone(flight, *one_drone);
  std::string page;
  {
    tarvik::bind::StopPoll stop;
    const tarvik::json::Poll poll = [&stop] {
      if (stop.check()) throw rp::Stopped{};
    };
    run_released(stop, [&] {
      rp::check(flight, poll);
      page = rp::render_html(flight, poll);
    });
  }
  tarvik::bind::check_signals();  // Ctrl-C while the page was made: nothing is written
  // A task cancelled meanwhile (asyncio.run's Ctrl-C cancels its task, raising nothing): told
  // "cancelled", it finds no page written.
  if (cancels >= 0 && task_cancels() > cancels) tarvik::bind::raise_call_cancelled();
  if (to_stdout) {
    py::object stdout_ = py::module_::import("sys").attr("stdout");
    if (!stdout_.is_none()) stdout_.attr("flush")();
    write_into_descriptor(STDOUT_FILENO, page, "<stdout>");
    if (landed) landed();
    return py::none();
  }
  write_page(out, page);
  if (landed) landed();
  return py::module_::import("pathlib").attr("Path")(fs_str(out));
}

void print_err(const std::string& line) {
  py::object err = py::module_::import("sys").attr("stderr");
  if (err.is_none()) return;
  try {
    err.attr("write")(one_line(line) + "\n");
    err.attr("flush")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

// The page is written: a standard output that cannot take its path (a closed pipe, a full
// device) is said on stderr and ends nothing. Its file then points at /dev/null, so the
// interpreter's last flush at exit finds nothing to fail on.
void print_written(py::handle written) {
  py::object sys = py::module_::import("sys");
  py::object out = sys.attr("stdout");
  if (out.is_none()) return;
  try {
    // As bytes where the stream has them: a name that is not UTF-8 prints as it is.
    const std::string line = "Flight report: " + fs_bytes(written) + "\n";
    out.attr("flush")();
    if (py::hasattr(out, "buffer")) {
      py::object raw = out.attr("buffer");
      raw.attr("write")(py::bytes(line));
      raw.attr("flush")();
    } else {
      out.attr("write")(py::bytes(line).attr("decode")("utf-8", "backslashreplace"));
      out.attr("flush")();
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    const std::string why = str_text(e.value());
    try {
      const int fd = py::object(out.attr("fileno")()).cast<int>();
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0) {
        ::dup2(null, fd);
        ::close(null);
      }
    } catch (py::error_already_set& e2) {
      if (!e2.matches(PyExc_Exception)) throw;
    }
    print_err("tarvik.report: the page was written to " + shown_path(fs_bytes(written)) +
              ", but standard output did not take its path: " + masked(why));
  }
}

// Once the command's status is known, a Ctrl-C says "interrupted" and ends the process with 130
// from the signal handler (one write that never waits, _exit), never as a traceback.
void on_late_ctrl_c(int) {
  static const char line[] = "tarvik.report: interrupted\n";
  // Never waits on a stderr nobody reads: the process ends either way.
  tarvik::diag::write_now(STDERR_FILENO, std::string_view(line, sizeof line - 1));
  ::_exit(130);
}

// Once the page is written it stays: a Ctrl-C then says where the page is and ends with 0 (the
// line is made before the handler is set).
char page_written_line[8192];
std::size_t page_written_size = 0;

void on_ctrl_c_after_page(int) {
  tarvik::diag::write_now(STDERR_FILENO, std::string_view(page_written_line, page_written_size));
  ::_exit(0);
}

bool end_on_ctrl_c(void (*handler)(int) = &on_late_ctrl_c) {
  py::module_ signal = py::module_::import("signal");
  if (!signal.attr("getsignal")(signal.attr("SIGINT")).is(signal.attr("default_int_handler"))) return false;
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  return ::sigaction(SIGINT, &sa, nullptr) == 0;
}

int run_main(py::object argv, bool command) {
  std::string line;  // the last line (on stderr), with its status
  int status = 2;
  std::string written_line;  // once the page is written: the line a Ctrl-C from then on says
  t_cut_page.clear();  // a page an earlier run on this thread cut is not this run's
  auto page_written = [&](const std::string& where) {
    written_line = "tarvik.report: the page was written to " + where;
    const std::string whole = one_line(written_line) + "\n";
    page_written_size = std::min(whole.size(), sizeof page_written_line);
    std::memcpy(page_written_line, whole.data(), page_written_size);
    if (command) end_on_ctrl_c(&on_ctrl_c_after_page);
  };
  auto interrupted = [&] {
    line = !written_line.empty() ? written_line : !t_cut_page.empty() ? t_cut_page : "tarvik.report: interrupted";
    status = written_line.empty() ? 130 : 0;
  };
  try {
    py::object argparse = py::module_::import("argparse");
    py::object parser = argparse.attr("ArgumentParser")(
        py::arg("prog") = "python -m tarvik.report",
        py::arg("description") = "Write the flight report page (HTML) of one flight session.");
    parser.attr("add_argument")("source", py::arg("metavar") = "SOURCE",
                                py::arg("help") = "a SQLite session store file, a PostgreSQL DSN, or a journals folder");
    parser.attr("add_argument")("--session", py::arg("metavar") = "ID",
                                py::arg("help") = "the session (default: the store's latest); for a journals folder, the run's number (default: the last)");
    parser.attr("add_argument")("--drone", py::arg("metavar") = "ID",
                                py::arg("help") = "one drone of a fleet's flight alone: its id, or its address where drones share an id "
                                                  "(default: every drone, each in its own colour)");
    parser.attr("add_argument")("-o", "--output", py::arg("metavar") = "PATH", py::arg("default") = "flight.html",
                                py::arg("help") = "the page to write ('-': standard output; default: flight.html)");
    // argparse quotes the arguments it refuses (a key=value DSN's password among them): its lines
    // are masked like every other.
    py::handle self = parser;
    parser.attr("error") = py::cpp_function([self](py::object message) {
      py::object err = py::module_::import("sys").attr("stderr");
      self.attr("print_usage")(err);
      self.attr("exit")(2, py::str(str_text(self.attr("prog")) + ": error: " + masked(str_text(message)) + "\n"));
    });
    py::object args = parser.attr("parse_args")(argv);  // SystemExit(2) with usage on bad arguments
    py::object output = args.attr("output");
    // The command knows the page is written the moment it lands (a Ctrl-C from then on is no
    // "interrupted"): its line is made before.
    if (PyUnicode_Check(output.ptr()) && output.equal(py::str("-"))) {  // the page on standard output
      write_report(args.attr("source"), output, args.attr("session"), args.attr("drone"), true,
                   [&] { page_written("standard output"); });
    } else {
      const std::string where = shown_path(
          fs_bytes(py::module_::import("pathlib").attr("Path")(fs_str(fs_bytes(output, "path"))).attr("absolute")()));
      py::object written = write_report(args.attr("source"), output, args.attr("session"), args.attr("drone"), false,
                                        [&] { page_written(where); });
      // A page that went to standard output itself (/dev/stdout, /proc/self/fd/1, /dev/fd/1, the
      // terminal standard output is): its path line would land after </html>; nothing is said.
      if (!rp::is_file_of_descriptor(fs_bytes(written), STDOUT_FILENO)) print_written(written.attr("absolute")());
    }
    tarvik::bind::check_signals();  // a Ctrl-C that came at the end: the page stays (below)
    status = 0;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) {  // Ctrl-C: the command ends at once, as a shell's
      interrupted();
    } else {
      if (e.matches(PyExc_SystemExit) && command) end_on_ctrl_c();  // argparse's usage and --help end here
      if (!e.matches(PyExc_Exception)) throw;
      std::string type = py::str(py::type::handle_of(e.value()).attr("__name__")).cast<std::string>();
      line = "tarvik.report: error: " + type + ": " + masked(str_text(e.value()));
    }
  } catch (const std::exception& e) {  // ReportError, tarvik::Error, a value that did not convert: one line
    line = "tarvik.report: error: " + masked(e.what());
  }
  if (command && end_on_ctrl_c(written_line.empty() ? &on_late_ctrl_c : &on_ctrl_c_after_page)) {
    // A Ctrl-C that came before the handler was ours is Python's still: it ends the command too.
    try {
      tarvik::bind::check_handlers();
    } catch (py::error_already_set&) {
      interrupted();
    }
  }
  if (!line.empty()) print_err(line);
  return status;
}

}  // namespace

TARVIK_PY_MAIN(report, "tarvik.report");

TARVIK_PY_MODULE(report, "tarvik.report", m) {
  m.doc() =
      "The flight report: one self-contained HTML page of a flight session (path from above, height and "
      "battery over time, the commands).\n\n"
      "    python -m tarvik.report SOURCE [--session ID] [-o PATH]\n\n"
      "SOURCE is a SQLite session store file (the latest session by default), a PostgreSQL DSN or a journals "
      "folder (logs/).";
  tarvik::bind::def_error_pickling(py::register_local_exception<rp::ReportError>(m, "ReportError", PyExc_ValueError));
  using tarvik::bind::Typed;
  m.def("write_report",
        [](Typed<"str | os.PathLike[str]"> source, Typed<"str | os.PathLike[str]"> path,
           Typed<"str | None"> session_id, Typed<"int | str | None"> drone) -> Typed<"pathlib.Path"> {
          tarvik::bind::WaitScope call;  // its reads and its wait for the output hear Ctrl-C as one call
          return Typed<"pathlib.Path">(write_report(source, path, session_id, drone));
        },
        py::arg("source"), py::arg("path"), py::arg("session_id") = py::none(), py::arg("drone") = py::none(),
        "Writes the report page of one session of `source` (a SQLite store file, a PostgreSQL DSN or a journals "
        "folder) to `path`; the latest session when session_id is None, with the sessions of the other drones of "
        "its flight (one page of the fleet, each drone in its colour); `drone` (an id or an address) draws one alone. "
        "Returns the path. Bad input raises "
        "ReportError (a ValueError) with one line saying what was wrong.");
  m.def(
      "_main",
      [](Typed<"list[str] | None"> argv_arg) {
        py::object argv = argv_arg;
        if (argv.is_none()) {
          py::list all = py::module_::import("sys").attr("argv");
          py::list rest;
          for (std::size_t i = 1; i < all.size(); ++i) rest.append(all[i]);
          argv = rest;
        }
        return run_main(argv, argv_arg.is_none());
      },
      py::arg("argv") = py::none(), "The command line: `python -m tarvik.report`. Returns the exit status. Without argv (the command "
      "itself, reading sys.argv) a Ctrl-C once its work is done ends the process at once: 'interrupted', status 130.");
}
