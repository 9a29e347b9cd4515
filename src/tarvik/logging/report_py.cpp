// tarvik.report: the flight report page of one session, from a session store (SQLite file or
// PostgreSQL DSN, through the library's own stores) or a journals folder; `python -m
// tarvik.report` runs `_main` (the import hook's loader gives a code object that calls it).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "bind/gil.hpp"
#include "bind/interned_key.hpp"
#include "bind/module.hpp"
#include "bind/typed.hpp"
#include "bind/value_cast.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/logging/flight_report.hpp"
#include "tarvik/logging/secret_text.hpp"

namespace py = pybind11;
namespace rp = tarvik::logging::report;

namespace {

std::string masked(std::string_view text) {
  std::optional<std::string> m = tarvik::logging::masked_secrets(text);
  return m ? std::move(*m) : std::string(text);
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
    const long long code = r.attr("result").cast<long long>();
    c.result = rp::result_name(code);
    c.failed = code != kSuccess;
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
  if (!is_sqlite_file(path)) throw rp::ReportError("not a session store (no SQLite database): " + masked(path));
  // A database of something else is not turned into a store: its tables are looked at first,
  // read-only.
  {
    py::object sqlite3 = py::module_::import("sqlite3");
    py::object uri = py::module_::import("pathlib").attr("Path")(path).attr("absolute")().attr("as_uri")();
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
        throw rp::ReportError("not a session store (no sessions, telemetry and commands tables): " + masked(path));
    } catch (py::error_already_set& e) {
      if (!e.matches(sqlite3.attr("Error"))) throw;
      if (conn) conn.attr("close")();
      throw rp::ReportError("not a session store (" + masked(text_of(e.value())) + "): " + masked(path));
    }
  }
  py::object store = py::module_::import("tarvik.logging").attr("SQLiteLogger")(path);
  try {
    rp::Flight f = flight_of_store(store, session_id, "SQLite store");
    store.attr("close")();
    return f;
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
  throw rp::ReportError("cannot read the PostgreSQL store: " + type + ": " + masked(text));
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
  } catch (...) {
    store.attr("close")();
    throw;
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw rp::ReportError("cannot read " + masked(path));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

rp::Flight flight_of_journals(const std::string& folder) {
  py::object os = py::module_::import("os");
  py::list names = os.attr("listdir")(folder);
  names.attr("sort")();
  rp::JournalReader reader;
  for (py::handle n : names) {
    std::string name = text_of(n);
    if (!name.ends_with(".jsonl")) continue;
    const bool messages = name.starts_with("drone_");
    const bool calls = name.starts_with("commands_");
    if (!messages && !calls) continue;
    std::string path = folder + "/" + name;
    if (!py::bool_(os.attr("path").attr("isfile")(path))) continue;
    std::string bytes = read_file(path);
    tarvik::bind::GilRelease nogil;
    if (messages) reader.add_message_file(name, bytes);
    else reader.add_call_file(name, bytes);
  }
  if (!reader.any_file) throw rp::ReportError("no journals (drone_*.jsonl, commands_*.jsonl) in " + masked(folder));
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
    std::snprintf(suffix, sizeof suffix, ".%d-%llx.part", static_cast<int>(::getpid()), seed + counter.fetch_add(1));
    tmp = path + suffix;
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

std::string fs_text(py::handle path) {
  py::object p = py::module_::import("os").attr("fspath")(path);
  if (!PyUnicode_Check(p.ptr())) p = py::module_::import("os").attr("fsdecode")(p);
  return text_of(p);
}

py::object write_report(py::object source, py::object path, py::object session_id) {
  if (!session_id.is_none() && !PyUnicode_Check(session_id.ptr()))
    throw tarvik::TypeError("session_id must be a str or None, not '" +
                            std::string(Py_TYPE(session_id.ptr())->tp_name) + "'");
  std::string src = fs_text(source);
  std::string out = fs_text(path);
  py::object os_path = py::module_::import("os").attr("path");
  rp::Flight flight;
  // A file or folder that is there wins over a text that also reads as a DSN ("host=x.db").
  if (py::bool_(os_path.attr("isdir")(src))) {
    if (!session_id.is_none()) throw rp::ReportError("a journals folder holds one flight: --session does not apply");
    flight = flight_of_journals(src);
  } else if (py::bool_(os_path.attr("isfile")(src))) {
    flight = flight_of_sqlite(src, session_id);
  } else if (is_dsn(src)) {
    flight = flight_of_postgres(src, session_id);
  } else {
    throw rp::ReportError("no such store file or journals folder: " + masked(src));
  }
  std::string page;
  {
    tarvik::bind::GilRelease nogil;
    rp::check(flight);
    page = rp::render_html(flight);
    write_atomically(out, page);
  }
  return py::module_::import("pathlib").attr("Path")(out);
}

void print_err(const std::string& line) {
  py::object err = py::module_::import("sys").attr("stderr");
  if (err.is_none()) return;
  err.attr("write")(line + "\n");
  err.attr("flush")();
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
    py::print(py::str("Flight report: ") + py::str(written.attr("absolute")()));
    return 0;
  } catch (const rp::ReportError& e) {
    print_err("tarvik.report: error: " + masked(e.what()));
  } catch (const tarvik::Error& e) {
    print_err("tarvik.report: error: " + masked(e.what()));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    std::string type = py::str(py::type::handle_of(e.value()).attr("__name__")).cast<std::string>();
    print_err("tarvik.report: error: " + type + ": " + masked(text_of(e.value())));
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
