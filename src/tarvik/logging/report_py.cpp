// tarvik.report: the flight report page of one session, from a session store (SQLite file or
// PostgreSQL DSN, through the library's own stores) or a journals folder; `python -m
// tarvik.report` runs `_main` (the import hook's loader gives a code object that calls it).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "bind/gil.hpp"
#include "bind/interned_key.hpp"
#include "bind/module.hpp"
#include "bind/typed.hpp"
#include "bind/value_cast.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/core/forced_unwind.hpp"
#include "tarvik/logging/flight_report.hpp"
#include "tarvik/logging/secret_text.hpp"

namespace py = pybind11;
namespace rp = tarvik::logging::report;

namespace {

std::string masked(std::string_view text) {
  std::optional<std::string> m = tarvik::logging::masked_secrets(text);
  return m ? std::move(*m) : std::string(text);
}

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

// A path in a message: one line, bytes that are not UTF-8 as \xNN, secrets masked.
std::string shown_path(const std::string& path) {
  const std::string text = py::str(py::bytes(path).attr("decode")("utf-8", "backslashreplace")).cast<std::string>();
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += esc;
    } else {
      out += c;
    }
  }
  return masked(out);
}

// Lines joined with "; ", blanks around them dropped (a server's message with a DETAIL line).
std::string one_line(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t nl = text.find_first_of("\r\n", at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view part = text.substr(at, nl - at);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (!part.empty()) {
      if (!out.empty()) out += "; ";
      out += part;
    }
    at = nl + 1;
  }
  return out;
}

bool is_dsn(const std::string& s) {
  if (s.starts_with("postgresql://") || s.starts_with("postgres://")) return true;
  // key=value form: "host=... dbname=..."
  for (const char* key : {"dbname=", "host=", "user=", "service="})
    if (s.starts_with(key) || s.find(std::string(" ") + key) != std::string::npos) return true;
  return false;
}

std::string text_of(py::handle v) { return py::str(v).cast<std::string>(); }

double epoch(py::handle datetime) {
  double t = datetime.attr("timestamp")().cast<double>();
  return t;
}

std::string local_text(py::handle datetime) {
  if (datetime.is_none()) return {};
  return text_of(datetime.attr("isoformat")(py::arg("sep") = " ", py::arg("timespec") = "seconds"));
}

constexpr long long kSuccess = 255;
constexpr long long kEveryRow = 2147483647;

// The flight of one session of a store (a FlightLogger with blocking operations).
rp::Flight flight_of_store(py::handle store, py::handle session_id, const char* source) {
  py::object session;
  if (session_id.is_none()) {
    py::list newest = store.attr("list_sessions")(py::arg("limit") = 1);
    if (newest.empty()) throw rp::ReportError("the store holds no session");
    session = newest[0];
  } else {
    session = store.attr("get_session")(session_id);
    if (session.is_none()) throw rp::ReportError("no session with id " + masked(py::repr(session_id).cast<std::string>()) + " in the store");
  }
  rp::Flight f;
  f.source = source;
  f.session_id = text_of(session.attr("session_id"));
  py::object drone = session.attr("drone_id");
  if (!drone.is_none()) f.drone_id = drone.cast<long long>();
  f.started = epoch(session.attr("start_time"));
  f.started_text = local_text(session.attr("start_time"));
  py::object end = session.attr("end_time");
  if (!end.is_none()) {
    f.ended = epoch(end);
    f.ended_text = local_text(end);
  }
  py::object sid = session.attr("session_id");
  py::list rows = store.attr("get_telemetry")(sid, py::arg("limit") = kEveryRow);
  f.samples.reserve(rows.size());
  using tarvik::bind::interned_key;
  PyObject *ts = interned_key("timestamp"), *px = interned_key("pos_x"), *py_ = interned_key("pos_y"),
           *pz = interned_key("pos_z"), *alt = interned_key("altitude"), *bat = interned_key("battery");
  auto number = [](py::handle record, PyObject* name) {
    const double v = PyFloat_AsDouble(py::object(record.attr(name)).ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
  };
  for (py::handle r : rows) {
    rp::Sample s;
    s.t = epoch(r.attr(ts));
    s.x = number(r, px);
    s.y = number(r, py_);
    s.z = number(r, pz);
    s.altitude = number(r, alt);
    s.battery = number(r, bat);
    f.samples.push_back(s);
  }
  for (py::handle r : py::list(store.attr("get_commands")(sid))) {
    rp::Command c;
    c.t = epoch(r.attr("timestamp"));
    c.name = text_of(r.attr("command"));
    tarvik::Value params;
    try {
      params = tarvik::bind::to_value(r.attr("params"));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      params = tarvik::Value(std::string("<parameters that cannot be shown>"));
    } catch (const tarvik::Error&) {
      params = tarvik::Value(std::string("<parameters that cannot be shown>"));
    }
    c.params = rp::params_text(params);
    c.commanded_height = rp::commanded_height(c.name, params);
    // A result code past 64 bits (a hand-edited row) is shown as its digits, and failed.
    py::object result = r.attr("result");
    int overflow = 0;
    const long long code = PyLong_Check(result.ptr()) ? PyLong_AsLongLongAndOverflow(result.ptr(), &overflow) : -1;
    if (code == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!PyLong_Check(result.ptr()) || overflow) {
      c.result = "code " + text_of(result);
      c.failed = true;
    } else {
      c.result = rp::result_name(code);
      c.failed = code != kSuccess;
    }
    // A store stamps a command when it is logged, which is once its result is known: the marker
    // goes where it began.
    const double ms = r.attr("duration_ms").cast<double>();
    if (std::isfinite(ms)) {
      c.duration_ms = ms;
      if (ms > 0) c.t -= ms / 1000.0;
    }
    f.commands.push_back(std::move(c));
  }
  return f;
}

// "SQLite format 3\0" heads every SQLite database file.
bool is_sqlite_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[16] = {};
  in.read(head, sizeof head);
  return in.gcount() == 16 && std::string_view(head, 16) == std::string_view("SQLite format 3\0", 16);
}

rp::Flight flight_of_sqlite(const std::string& path, py::handle session_id) {
  if (!is_sqlite_file(path)) throw rp::ReportError("not a session store (no SQLite database): " + shown_path(path));
  // A database of something else is not turned into a store: its tables are looked at first,
  // read-only.
  {
    py::object sqlite3 = py::module_::import("sqlite3");
    py::object uri = py::module_::import("pathlib").attr("Path")(fs_str(path)).attr("absolute")().attr("as_uri")();
    py::object conn;
    try {
      conn = sqlite3.attr("connect")(py::str(text_of(uri) + "?mode=ro"), py::arg("uri") = true);
      py::list names = conn.attr("execute")("SELECT name FROM sqlite_master WHERE type = 'table'").attr("fetchall")();
      bool sessions = false, telemetry = false, commands = false;
      for (py::handle row : names) {
        std::string n = text_of(py::tuple(py::reinterpret_borrow<py::object>(row))[0]);
        sessions |= n == "sessions";
        telemetry |= n == "telemetry";
        commands |= n == "commands";
      }
      conn.attr("close")();
      if (!(sessions && telemetry && commands))
        throw rp::ReportError("not a session store (no sessions, telemetry and commands tables): " + shown_path(path));
    } catch (py::error_already_set& e) {
      if (!e.matches(sqlite3.attr("Error"))) throw;
      if (conn) conn.attr("close")();
      throw rp::ReportError("not a session store (" + masked(text_of(e.value())) + "): " + shown_path(path));
    }
  }
  py::object store = py::module_::import("tarvik.logging").attr("SQLiteLogger")(fs_str(path));
  try {
    rp::Flight f = flight_of_store(store, session_id, "SQLite store");
    store.attr("close")();
    return f;
  } catch (const tarvik::ForcedUnwind&) {
    throw;  // the thread ends without the GIL: nothing of Python may run here
  } catch (...) {
    try {
      store.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
}

// The DSN never appears: an error's text has it taken out before it is masked.
[[noreturn]] void store_failure(const std::string& dsn, py::error_already_set& e) {
  std::string text = py::str(e.value()).cast<std::string>();
  for (std::size_t at; !dsn.empty() && (at = text.find(dsn)) != std::string::npos;) text.replace(at, dsn.size(), "<dsn>");
  std::string type = py::str(py::type::handle_of(e.value()).attr("__name__")).cast<std::string>();
  throw rp::ReportError(one_line("cannot read the PostgreSQL store: " + type + ": " + masked(text)));
}

rp::Flight flight_of_postgres(const std::string& dsn, py::handle session_id) {
  if (!py::module_::import("asyncio").attr("_get_running_loop")().is_none())
    throw rp::ReportError(
        "a PostgreSQL store is read with blocking calls: from a coroutine, run write_report in a thread "
        "(asyncio.to_thread)");
  py::object store;
  try {
    store = py::module_::import("tarvik.logging").attr("PostgresLogger")(dsn);
    py::module_::import("asyncio").attr("run")(store.attr("connect")());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    if (store) store.attr("close")();
    store_failure(dsn, e);
  }
  try {
    rp::Flight f = flight_of_store(store, session_id, "PostgreSQL store");
    store.attr("close")();
    return f;
  } catch (py::error_already_set& e) {
    store.attr("close")();
    if (!e.matches(PyExc_Exception)) throw;
    store_failure(dsn, e);
  } catch (const tarvik::ForcedUnwind&) {
    throw;
  } catch (...) {
    store.attr("close")();
    throw;
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw rp::ReportError("cannot read " + shown_path(path));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

rp::Flight flight_of_journals(const std::string& folder) {
  py::object os = py::module_::import("os");
  py::list names = os.attr("listdir")(py::bytes(folder));  // bytes: names that are not UTF-8 too
  names.attr("sort")();
  rp::JournalReader reader;
  for (py::handle n : names) {
    std::string name = n.cast<std::string>();
    if (!name.ends_with(".jsonl")) continue;
    const bool messages = name.starts_with("drone_");
    const bool calls = name.starts_with("commands_");
    if (!messages && !calls) continue;
    std::string path = folder + "/" + name;
    if (!py::bool_(os.attr("path").attr("isfile")(py::bytes(path)))) continue;
    std::string bytes = read_file(path);
    tarvik::bind::GilRelease nogil;
    if (messages) reader.add_message_file(name, bytes);
    else reader.add_call_file(name, bytes);
  }
  if (!reader.any_file) throw rp::ReportError("no journals (drone_*.jsonl, commands_*.jsonl) in " + shown_path(folder));
  return reader.finish();
}

// Writes the page beside its final place and renames it there: a failed write leaves nothing.
// Each writer has a part file of its own, so two writers of one page never mix their bytes.
void write_atomically(const std::string& path, const std::string& text) {
  static std::atomic<unsigned long long> counter{0};
  static const unsigned long long seed = std::random_device{}();
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    char suffix[48];
    const int n = std::snprintf(suffix, sizeof suffix, ".%d-%llx.part", static_cast<int>(::getpid()), seed + counter.fetch_add(1));
    // The part file's name stays within NAME_MAX (255 bytes) however long the page's name is.
    const std::size_t slash = path.find_last_of('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t room = 255 - static_cast<std::size_t>(n);
    tmp = path.substr(0, base + std::min(room, path.size() - base)) + suffix;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw tarvik::OSError(errno, path);
  std::string_view rest(text);
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw tarvik::OSError(err, path);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw tarvik::OSError(err, path);
  }
}

// The canonical form of a path whose last part may not exist yet; empty when its folder is not there.
std::string canonical(const std::string& path) {
  if (char* whole = ::realpath(path.c_str(), nullptr)) {
    std::string out(whole);
    std::free(whole);
    return out;
  }
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  char* dir = ::realpath(folder.c_str(), nullptr);
  if (!dir) return {};
  std::string out(dir);
  std::free(dir);
  return (out == "/" ? out : out + "/") + last;
}

// The page never replaces what it is made from: the store file (or a hard link to it, or its
// -wal/-shm/-journal companion) or a file inside the journals folder.
void refuse_overwriting_source(const std::string& src, const std::string& out, bool folder) {
  const std::string shown = shown_path(out);
  struct stat a {}, b {};
  if (::stat(src.c_str(), &a) == 0 && ::stat(out.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
    throw rp::ReportError("the output " + shown + " is the source itself: choose another output path");
  const std::string s = canonical(src), o = canonical(out);
  if (s.empty() || o.empty()) return;
  if (folder) {
    // A page may go into the folder, but never over a journal or another file of it (an
    // earlier page excepted).
    if (!o.starts_with(s == "/" ? s : s + "/")) return;
    const bool page = o.ends_with(".html") || o.ends_with(".htm");
    if (o.ends_with(".jsonl") || (!page && ::lstat(o.c_str(), &b) == 0))
      throw rp::ReportError("the output " + shown + " would replace a file of the journals folder it is made from: "
                            "choose another output path");
    return;
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    if (o == s + suffix)
      throw rp::ReportError("the output " + shown + " would replace the source store" +
                            (*suffix ? std::string(" (its ") + suffix + " file)" : std::string()) +
                            ": choose another output path");
}

py::object write_report(py::object source, py::object path, py::object session_id) {
  if (!session_id.is_none() && !PyUnicode_Check(session_id.ptr()))
    throw tarvik::TypeError("session_id must be a str or None, not '" +
                            std::string(Py_TYPE(session_id.ptr())->tp_name) + "'");
  std::string src = fs_bytes(source, "source");
  std::string out = fs_bytes(path, "path");
  py::object os_path = py::module_::import("os").attr("path");
  rp::Flight flight;
  // A file or folder that is there wins over a text that also reads as a DSN ("host=x.db").
  if (py::bool_(os_path.attr("isdir")(py::bytes(src)))) {
    if (!session_id.is_none()) throw rp::ReportError("a journals folder holds one flight: --session does not apply");
    refuse_overwriting_source(src, out, true);
    flight = flight_of_journals(src);
  } else if (py::bool_(os_path.attr("isfile")(py::bytes(src)))) {
    refuse_overwriting_source(src, out, false);
    flight = flight_of_sqlite(src, session_id);
  } else if (is_dsn(src)) {
    py::object dsn = fs_str(src);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(dsn.ptr(), &size);
    if (!utf8) {
      PyErr_Clear();
      throw rp::ReportError("the PostgreSQL DSN is not UTF-8 text");
    }
    flight = flight_of_postgres(std::string(utf8, static_cast<std::size_t>(size)), session_id);
  } else {
    throw rp::ReportError("no such store file or journals folder: " + shown_path(src));
  }
  std::string page;
  {
    tarvik::bind::GilRelease nogil;
    rp::check(flight);
    page = rp::render_html(flight);
    write_atomically(out, page);
  }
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
    const std::string why = text_of(e.value());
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

int run_main(py::object argv) {
  py::object argparse = py::module_::import("argparse");
  py::object parser = argparse.attr("ArgumentParser")(
      py::arg("prog") = "python -m tarvik.report",
      py::arg("description") = "Write the flight report page (HTML) of one flight session.");
  parser.attr("add_argument")("source", py::arg("metavar") = "SOURCE",
                              py::arg("help") = "a SQLite session store file, a PostgreSQL DSN, or a journals folder");
  parser.attr("add_argument")("--session", py::arg("metavar") = "ID",
                              py::arg("help") = "the session (default: the store's latest)");
  parser.attr("add_argument")("-o", "--output", py::arg("metavar") = "PATH", py::arg("default") = "flight.html",
                              py::arg("help") = "the page to write (default: flight.html)");
  py::object args = parser.attr("parse_args")(argv);  // SystemExit(2) with usage on bad arguments
  try {
    py::object written = write_report(args.attr("source"), args.attr("output"), args.attr("session"));
    print_written(written.attr("absolute")());
    return 0;
  } catch (const rp::ReportError& e) {
    print_err("tarvik.report: error: " + masked(e.what()));
  } catch (const tarvik::Error& e) {
    print_err("tarvik.report: error: " + masked(e.what()));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    std::string type = py::str(py::type::handle_of(e.value()).attr("__name__")).cast<std::string>();
    print_err("tarvik.report: error: " + type + ": " + masked(text_of(e.value())));
  } catch (const std::exception& e) {  // a value that did not convert, ...: still one line
    print_err("tarvik.report: error: " + masked(e.what()));
  }
  return 2;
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
  py::register_local_exception<rp::ReportError>(m, "ReportError", PyExc_ValueError);
  using tarvik::bind::Typed;
  m.def("write_report",
        [](Typed<"str | os.PathLike[str]"> source, Typed<"str | os.PathLike[str]"> path,
           Typed<"str | None"> session_id) -> Typed<"pathlib.Path"> {
          return Typed<"pathlib.Path">(write_report(source, path, session_id));
        },
        py::arg("source"), py::arg("path"), py::arg("session_id") = py::none(),
        "Writes the report page of one session of `source` (a SQLite store file, a PostgreSQL DSN or a journals "
        "folder) to `path`; the latest session when session_id is None. Returns the path. Bad input raises "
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
        return run_main(argv);
      },
      py::arg("argv") = py::none(), "The command line: `python -m tarvik.report`. Returns the exit status.");
}
