// tarvik.report: the flight report page of one session, from a session store (SQLite file or
// PostgreSQL DSN, through the library's own stores) or a journals folder; `python -m
// tarvik.report` runs `_main` (the import hook's loader gives a code object that calls it).
#include <fcntl.h>
#include <sqlite3.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <atomic>
#include <charconv>
#include <chrono>
#include <ctime>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "bind/aio/running_loop.hpp"
#include "bind/gil.hpp"
#include "bind/interruptible.hpp"
#include "bind/interned_key.hpp"
#include "bind/module.hpp"
#include "bind/typed.hpp"
#include "bind/model/value_cast.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/core/forced_unwind.hpp"
#include "tarvik/report/flight_report.hpp"
#include "tarvik/logging/journal/local_time.hpp"
#include "tarvik/logging/store/pg/pg_conn.hpp"
#include "tarvik/core/secret_text.hpp"
#include "tarvik/core/json_read.hpp"

namespace py = pybind11;
namespace rp = tarvik::logging::report;

namespace {

std::string masked(std::string_view text) {
  std::optional<std::string> m = tarvik::secrets::masked_secrets(text);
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

// One character of a text shown on one line: a control character as \xNN.
void append_shown(std::string& out, char c) {
  if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
    char esc[8];
    std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
    out += esc;
  } else {
    out += c;
  }
}

// A path in a message: one line, bytes that are not UTF-8 as \xNN, secrets masked.
std::string shown_path(const std::string& path) {
  const std::string text = py::str(py::bytes(path).attr("decode")("utf-8", "backslashreplace")).cast<std::string>();
  std::string out;
  for (char c : text) {
    append_shown(out, c);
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

constexpr long long kSuccess = 255;

// "SQLite format 3\0" heads every SQLite database file.
bool is_sqlite_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[16] = {};
  in.read(head, sizeof head);
  return in.gcount() == 16 && std::string_view(head, 16) == std::string_view("SQLite format 3\0", 16);
}

// ---- the SQLite store, read-only ---------------------------------------------------------------
// The report reads the file as it is: opened read-only (no table script, no journal mode change,
// nothing written), so a store on a read-only medium or in another program's hands is left
// exactly as it was. Rows go straight into the Flight (no record objects), the GIL released;
// Ctrl-C is asked between the slices of a lock wait and every few thousand steps of a statement.

constexpr int kStoreBusyMs = 5000;

// A path as the body of an SQLite "file:" URI: the bytes that URI reading would take as its own
// (%, ?, #) and anything outside printable ASCII percent-encoded.
std::string sqlite_uri(const std::string& path, const char* query) {
  std::string out = "file:";
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7f || c == '%' || c == '?' || c == '#') {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "?" + query;
}

// A stored text in a message: quoted, control characters escaped, at most 60 characters.
std::string quoted(std::string_view text) {
  std::string out = "'";
  std::size_t n = 0;
  for (char c : text) {
    if (++n > 60) {
      out += "...";
      break;
    }
    append_shown(out, c);
  }
  return out + "'";
}

class StoreReader {
 public:
  StoreReader(const std::string& path, tarvik::bind::StopPoll& stop) : path_(path), stop_(stop) {}
  ~StoreReader() { close(); }
  StoreReader(const StoreReader&) = delete;
  StoreReader& operator=(const StoreReader&) = delete;

  // Opens the file read-only: neither the file nor its -wal is ever written (no checkpoint, no
  // rollback), though SQLite may leave the -shm index (and an empty -wal) it made for a store in
  // WAL mode. A store whose log index cannot be made (a read-only medium or folder) is read as an
  // unchanging file only when nothing beside it holds rows: a -wal with content or a hot rollback
  // journal is said, never read past.
  void open() {
    int rc = open_with("mode=ro");
    if (rc == SQLITE_OK) return;
    const int primary = rc & 0xff;
    if (primary != SQLITE_CANTOPEN && primary != SQLITE_READONLY && primary != SQLITE_PERM) fail("");
    const std::string why = db_ ? sqlite3_errmsg(db_) : "cannot open";
    close();
    if (stop_.check()) throw Stopped{};
    if (holds_content(path_ + "-journal", true))
      throw rp::ReportError("the store has an unfinished transaction (its rollback journal) that a reader cannot roll back (" +
                            why + "): " + shown_path_nogil(path_));
    if (holds_content(path_ + "-wal", false))
      throw rp::ReportError("the store's write-ahead log cannot be read here (" + why +
                            "; its -shm index is missing or cannot be made): " + shown_path_nogil(path_));
    if (open_with("mode=ro&immutable=1") == SQLITE_OK) return;
    fail("");
  }

  // The statement's rows, one call of `row` each.
  template <class Row>
  void each(const char* sql, std::initializer_list<std::string> params, Row&& row) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) fail(sql);
    struct Finalize {
      sqlite3_stmt* st;
      ~Finalize() { sqlite3_finalize(st); }
    } finalize{st};
    int i = 0;
    for (const std::string& p : params) sqlite3_bind_text(st, ++i, p.data(), static_cast<int>(p.size()), SQLITE_STATIC);
    for (;;) {
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) return;
      if (rc != SQLITE_ROW) fail(sql);
      row(st);
    }
  }

  // The column names of a table.
  std::vector<std::string> columns(const std::string& table) {
    std::vector<std::string> out;
    each(("PRAGMA table_info(" + table + ")").c_str(), {}, [&](sqlite3_stmt* st) { out.push_back(text(st, 1)); });
    return out;
  }

  static std::string text(sqlite3_stmt* st, int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))) : std::string();
  }

 private:
  // Opens and reads the schema (what opening really costs); an SQLite result code.
  int open_with(const char* query) {
    int rc = sqlite3_open_v2(sqlite_uri(path_, query).c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) return db_ ? sqlite3_extended_errcode(db_) : rc;
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_handler(db_, &StoreReader::on_busy, this);
    sqlite3_progress_handler(db_, 4000, &StoreReader::on_progress, this);
    return probe();
  }
  // A companion file holding rows: a -wal of any size, a journal whose header is not zeroed
  // (a persisted journal's zeroed header is no transaction). One that cannot be read counts.
  static bool holds_content(const std::string& path, bool journal) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
    if (st.st_size == 0) return false;
    if (!journal) return true;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return true;
    unsigned char head[28] = {};
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    if (n <= 0) return n < 0;
    for (ssize_t i = 0; i < n; ++i)
      if (head[i]) return true;
    return false;
  }
  // The first read of the file (its schema): what opening it really costs.
  int probe() {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_master", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) rc = SQLITE_OK;
    }
    sqlite3_finalize(st);
    return rc;
  }
  void close() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  static int on_busy(void* self, int) {
    auto* r = static_cast<StoreReader*>(self);
    if (r->busy_waited_ms_ >= kStoreBusyMs || r->stop_.check()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r->busy_waited_ms_ += 20;
    return r->stop_.check() ? 0 : 1;
  }
  static int on_progress(void* self) { return static_cast<StoreReader*>(self)->stop_.check() ? 1 : 0; }

  [[noreturn]] void fail(const std::string&) {
    const int rc = db_ ? sqlite3_extended_errcode(db_) : SQLITE_CANTOPEN;
    const std::string why = db_ ? sqlite3_errmsg(db_) : "cannot open";
    if (stop_.check() || (rc & 0xff) == SQLITE_INTERRUPT) throw Stopped{};
    if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED)
      throw rp::ReportError("the store is busy: another program holds its lock (waited " +
                            std::to_string(kStoreBusyMs / 1000) + " s); try again later: " + shown_path_nogil(path_));
    if ((rc & 0xff) == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT)
      throw rp::ReportError("not a session store (" + why + "): " + shown_path_nogil(path_));
    throw rp::ReportError("cannot read the store (" + why + "): " + shown_path_nogil(path_));
  }

 public:
  struct Stopped {};  // a signal handler raised: the caller rethrows it with the GIL
  // Asked while one stored text is parsed: Ctrl-C inside one huge row.
  tarvik::json::Poll poll() {
    return [this] {
      if (stop_.check()) throw Stopped{};
    };
  }
  // The path in a message without Python (the GIL is released): bytes past ASCII as \xNN.
  static std::string shown_path_nogil(const std::string& path) {
    std::string out;
    for (unsigned char c : path) {
      if (c < 0x20 || c >= 0x7f) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(c));
        out += esc;
      } else {
        out += static_cast<char>(c);
      }
    }
    return masked(out);
  }

 private:
  std::string path_;
  tarvik::bind::StopPoll& stop_;
  sqlite3* db_ = nullptr;
  long long busy_waited_ms_ = 0;
};

// A number column: NULL as NaN (dropped and noted by check()); text fails as a record would.
double number_of(sqlite3_stmt* st, int col, const char* field) {
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return sqlite3_column_double(st, col);
    case SQLITE_NULL:
      return std::nan("");
    default:
      throw rp::ReportError(std::string(field) + ": expected a number, got str " + quoted(StoreReader::text(st, col)));
  }
}

// A stored local time ("2024-05-06T07:08:09.123456", an offset allowed) as epoch seconds and as
// the page shows it ("2024-05-06 07:08:09").
double time_of(sqlite3_stmt* st, int col, std::string* shown = nullptr) {
  const std::string iso = StoreReader::text(st, col);
  std::optional<double> t = rp::local_seconds(iso);
  if (!t || sqlite3_column_type(st, col) != SQLITE_TEXT) throw rp::ReportError("Invalid isoformat string: " + quoted(iso));
  if (shown) {
    std::string s = iso.substr(0, 19);
    if (s.size() > 10) s[10] = ' ';
    std::size_t rest = 19;
    if (rest < iso.size() && iso[rest] == '.')
      while (++rest < iso.size() && iso[rest] >= '0' && iso[rest] <= '9') {
      }
    if (rest < iso.size()) s += iso.substr(rest);
    *shown = s;
  }
  return *t;
}

struct StoreColumns {
  std::set<std::string> sessions, telemetry, commands;
};

// The columns the page needs; one line naming each one missing (a store of another version).
void require_columns(const StoreColumns& have) {
  std::string missing;
  auto need = [&](const std::set<std::string>& cols, const char* table, std::initializer_list<const char*> names) {
    for (const char* n : names)
      if (!cols.count(n)) missing += (missing.empty() ? "" : ", ") + std::string(table) + "." + n;
  };
  need(have.sessions, "sessions", {"session_id", "start_time"});
  need(have.telemetry, "telemetry", {"session_id", "timestamp", "pos_x", "pos_y", "pos_z", "altitude", "battery"});
  need(have.commands, "commands", {"session_id", "timestamp", "command"});
  if (!missing.empty())
    throw rp::ReportError("the store lacks what the page needs (a store of another version?): " + missing);
}

// A store's sessions read for its runs: each session's span widened to its first and last
// telemetry record (a session never ended, or records stamped before its start).
void widen_span(rp::StoreSession& x, std::optional<double> first, std::optional<double> last) {
  x.from = *x.drone.started;
  x.to = x.drone.ended ? std::max(*x.drone.ended, x.from) : x.from;
  if (first && std::isfinite(*first)) x.from = std::min(x.from, *first);
  if (last && std::isfinite(*last)) x.to = std::max(x.to, *last);
}

// The run of the chosen session among `all` (it is there: read in the same snapshot).
std::vector<std::vector<rp::StoreSession>> run_of(const std::vector<rp::StoreSession>& all, const rp::StoreSession& chosen) {
  std::size_t at = 0;
  while (at < all.size() && all[at].drone.session_id != chosen.drone.session_id) ++at;
  if (at == all.size()) return {{chosen}};
  return rp::store_run(all, at);
}

// A command's duration. A store stamps a command when it is logged, which is once its result is
// known: the marker goes where it began.
void took(rp::Command& c, double ms) {
  if (!std::isfinite(ms)) return;
  c.duration_ms = ms;
  if (ms > 0) c.t -= ms / 1000.0;
}

// A command's stored parameters (JSON text) as the page shows them.
void params_of(rp::Command& c, const std::string& text, const tarvik::json::Poll& poll, std::size_t* unreadable) {
  tarvik::Value params;
  try {
    params = tarvik::json::parse_file(text, poll);
  } catch (const tarvik::ValueError& e) {
    // Nesting deeper than this thread's stack reads: shown as such, the page made all the same.
    const std::string_view why(e.what());
    if (why.starts_with("maximum recursion depth") || why.starts_with("Nesting too deep"))
      params = tarvik::Value(std::string("<parameters that cannot be shown>"));
    else
      throw rp::ReportError(std::string("JSONDecodeError: ") + e.what());
  }
  c.params = rp::params_text(params, poll);
  c.commanded_height = rp::commanded_height(c.name, params, unreadable);
}

rp::Flight read_sqlite_flight(StoreReader& r, const std::optional<std::string>& wanted, const std::string& unknown_text) {
  r.open();
  bool sessions = false, telemetry = false, commands = false;
  r.each("SELECT name FROM sqlite_master WHERE type = 'table'", {}, [&](sqlite3_stmt* st) {
    const std::string n = StoreReader::text(st, 0);
    sessions |= n == "sessions";
    telemetry |= n == "telemetry";
    commands |= n == "commands";
  });
  if (!(sessions && telemetry && commands)) throw rp::ReportError("not a session store (no sessions, telemetry and commands tables)");
  StoreColumns have;
  for (const std::string& c : r.columns("sessions")) have.sessions.insert(c);
  for (const std::string& c : r.columns("telemetry")) have.telemetry.insert(c);
  for (const std::string& c : r.columns("commands")) have.commands.insert(c);
  require_columns(have);
  // One read transaction: the session row, its telemetry and its commands are one snapshot (a
  // mission writing meanwhile adds nothing between the statements).
  r.each("BEGIN", {}, [](sqlite3_stmt*) {});
  auto col = [](const std::set<std::string>& cols, const char* name) { return cols.count(name) ? std::string(name) : std::string("NULL"); };

  rp::Flight f;
  f.source = "SQLite store";
  // The chosen session, then every session with the run's spans (one snapshot): the run it is of
  // is the page, its drones each in its colour.
  const std::string session_cols = "session_id, " + col(have.sessions, "drone_id") + ", start_time, " +
                                   col(have.sessions, "end_time") + ", " + col(have.sessions, "drone_address");
  const std::string session_sql = "SELECT " + session_cols + " FROM sessions" +
                                  (wanted ? " WHERE session_id = ?1" : " ORDER BY start_time DESC LIMIT 1");
  std::initializer_list<std::string> none{};
  auto session_of = [](sqlite3_stmt* st) {
    rp::StoreSession x;
    rp::Drone& d = x.drone;
    d.session_id = StoreReader::text(st, 0);
    if (sqlite3_column_type(st, 1) == SQLITE_INTEGER) d.id = sqlite3_column_int64(st, 1);
    d.started = time_of(st, 2, &d.started_text);
    if (sqlite3_column_type(st, 3) != SQLITE_NULL) d.ended = time_of(st, 3, &d.ended_text);
    if (sqlite3_column_type(st, 4) == SQLITE_TEXT) d.address = StoreReader::text(st, 4);
    return x;
  };
  std::optional<rp::StoreSession> chosen;
  auto on_session = [&](sqlite3_stmt* st) {
    if (!chosen) chosen = session_of(st);
  };
  if (wanted) r.each(session_sql.c_str(), {*wanted}, on_session);
  else r.each(session_sql.c_str(), none, on_session);
  if (!chosen) throw rp::ReportError(wanted ? unknown_text : "the store holds no session");
  std::vector<rp::StoreSession> all;
  auto stamp = [](sqlite3_stmt* st, int col) -> std::optional<double> {
    return sqlite3_column_type(st, col) == SQLITE_TEXT ? rp::local_seconds(StoreReader::text(st, col)) : std::nullopt;
  };
  r.each(("SELECT " + session_cols +
          ", (SELECT min(timestamp) FROM telemetry t WHERE t.session_id = s.session_id)"
          ", (SELECT max(timestamp) FROM telemetry t WHERE t.session_id = s.session_id) FROM sessions s")
             .c_str(),
         none, [&](sqlite3_stmt* st) {
           // A session whose times cannot be read is of no run but its own (the chosen one's were read).
           if (!stamp(st, 2) || (sqlite3_column_type(st, 3) != SQLITE_NULL && !stamp(st, 3))) return;
           rp::StoreSession x = session_of(st);
           widen_span(x, stamp(st, 5), stamp(st, 6));
           all.push_back(std::move(x));
         });
  const std::vector<std::vector<rp::StoreSession>> run = run_of(all, *chosen);
  rp::head_store_run(f, run, *chosen);
  int part = 0;  // each session's samples in their own written order
  for (std::size_t k = 0; k < run.size(); ++k)
    for (const rp::StoreSession& session : run[k]) {
      const int drone = run.size() > 1 ? static_cast<int>(k) : 0;
      ++part;
      const std::string sid = session.drone.session_id;
      // In the order written (rowid): a stamp that goes back is the flight's next sample all the same.
      r.each("SELECT timestamp, pos_x, pos_y, pos_z, altitude, battery FROM telemetry WHERE session_id = ?1 ORDER BY rowid",
             {sid}, [&](sqlite3_stmt* st) {
               rp::Sample s;
               s.drone = drone;
               s.part = part;
               s.t = time_of(st, 0);
               s.x = number_of(st, 1, "TelemetryRecord.pos_x");
               s.y = number_of(st, 2, "TelemetryRecord.pos_y");
               s.z = number_of(st, 3, "TelemetryRecord.pos_z");
               s.altitude = number_of(st, 4, "TelemetryRecord.altitude");
               s.battery = number_of(st, 5, "TelemetryRecord.battery");
               f.samples.push_back(s);
             });
      const std::string command_sql = "SELECT timestamp, command, " + col(have.commands, "params") + ", " +
                                      col(have.commands, "result") + ", " + col(have.commands, "duration_ms") +
                                      " FROM commands WHERE session_id = ?1 ORDER BY timestamp ASC";
      const bool has_result = have.commands.count("result") > 0;
      const tarvik::json::Poll poll = r.poll();
      r.each(command_sql.c_str(), {sid}, [&](sqlite3_stmt* st) {
        rp::Command c;
        c.drone = drone;
        c.t = time_of(st, 0);
        c.name = StoreReader::text(st, 1);
        if (sqlite3_column_type(st, 2) != SQLITE_NULL) params_of(c, StoreReader::text(st, 2), poll, &f.unreadable_values);
        else c.params = rp::params_text(tarvik::Value());
        switch (has_result ? sqlite3_column_type(st, 3) : SQLITE_NULL) {
          case SQLITE_INTEGER: {
            const long long code = sqlite3_column_int64(st, 3);
            c.result = rp::result_name(code);
            c.failed = code != kSuccess;
            break;
          }
          case SQLITE_FLOAT: {  // a code past 64 bits (a hand-edited row) is shown as its digits, and failed
            char digits[400];
            std::snprintf(digits, sizeof digits, "%.0f", sqlite3_column_double(st, 3));
            c.result = std::string("code ") + digits;
            c.failed = true;
            break;
          }
          case SQLITE_NULL:
            c.result = "unknown";
            c.failed = true;
            break;
          default:
            throw rp::ReportError("CommandRecord.result: expected an integer, got str " + quoted(StoreReader::text(st, 3)));
        }
        const int dt = sqlite3_column_type(st, 4);
        if (dt == SQLITE_INTEGER || dt == SQLITE_FLOAT) {
          took(c, sqlite3_column_double(st, 4));
        } else if (dt != SQLITE_NULL) {
          throw rp::ReportError("CommandRecord.duration_ms: expected a number, got str " + quoted(StoreReader::text(st, 4)));
        }
        f.commands.push_back(std::move(c));
      });
    }
  r.each("COMMIT", {}, [](sqlite3_stmt*) {});
  return f;
}

rp::Flight flight_of_sqlite(const std::string& path, py::handle session_id) {
  if (!is_sqlite_file(path)) throw rp::ReportError("not a session store (no SQLite database): " + shown_path(path));
  std::optional<std::string> wanted;
  std::string unknown_text;
  if (!session_id.is_none()) {
    wanted = session_id.cast<std::string>();
    unknown_text = "no session with id " + masked(py::repr(session_id).cast<std::string>()) + " in the store";
  }
  const std::string shown = shown_path(path);
  tarvik::bind::StopPoll stop;
  rp::Flight f;
  bool stopped = false;
  std::optional<rp::ReportError> error;
  {
    tarvik::bind::GilRelease nogil;
    StoreReader reader(path, stop);
    try {
      f = read_sqlite_flight(reader, wanted, unknown_text);
    } catch (const StoreReader::Stopped&) {
      stopped = true;
    } catch (const rp::ReportError& e) {
      error = e;
    }
  }
  if (stopped) stop.rethrow();
  stop.rethrow_if_raised();
  if (error) {
    std::string text = error->what();
    if (text.starts_with("not a session store (no sessions")) text += ": " + shown;
    throw rp::ReportError(text);
  }
  return f;
}

// ---- the PostgreSQL store, read-only, in C++ -----------------------------------------------------
// Read as the SQLite store is: rows straight into the Flight (a cursor fetched a slice at a
// time, so memory stays that of the Flight), one read-only transaction (one snapshot), nothing
// made or changed, the GIL released. Each wait for the server is bounded by the read time-out
// (the connect time-out libpq resolved when above 0, else kPgReadTimeoutS): a frozen server ends
// the report with one line. Ctrl-C ends it at once.

constexpr int kPgReadTimeoutS = 30;
// Where a read time-out came from, as an error says it.
std::string read_time_out_source() {
  return "(the read time-out: connect_timeout of the connection string, its service file or PGCONNECT_TIMEOUT, else " +
         std::to_string(kPgReadTimeoutS) + " s)";
}

// A lock is waited for a quarter less than the read time-out: the server's answer comes first.
int pg_lock_timeout_ms(int timeout_s) { return timeout_s * 750; }
constexpr const char* kLockNotAvailable = "55P03";  // the SQLSTATE of a lock not granted in time
constexpr int kPgFetchRows = 20000;

namespace pg = tarvik::logging::pg;
namespace sql = tarvik::logging::sql;

// Seconds since the epoch of a time cell; nullopt for anything else.
std::optional<double> pg_time(const sql::Cell& c) {
  if (c.kind == sql::Cell::Kind::Moment) return static_cast<double>(c.i) / 1e6;
  if (c.kind == sql::Cell::Kind::LocalTime)
    return static_cast<double>(tarvik::logging::local_to_utc_us(tarvik::logging::from_calendar_us(c.i))) / 1e6;
  return std::nullopt;
}

// A local time as the page shows it ("2024-05-06 07:08:09").
std::string local_clock_text(double t) {
  char out[32] = "";
  const std::time_t whole = static_cast<std::time_t>(std::floor(t));
  std::tm local{};
  if (localtime_r(&whole, &local)) std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &local);
  return out;
}

double pg_number(const sql::Cell& c, const char* field) {
  switch (c.kind) {
    case sql::Cell::Kind::Int: return static_cast<double>(c.i);
    case sql::Cell::Kind::Float: return c.f;
    case sql::Cell::Kind::Null: return std::nan("");
    default: throw rp::ReportError(std::string(field) + ": expected a number, got str " + quoted(c.text));
  }
}

rp::Flight read_postgres_flight(const std::string& dsn, const std::optional<std::string>& wanted,
                                const std::string& unknown_text, tarvik::bind::StopPoll& stop,
                                int& timeout_s, bool& timed_out) {
  using clock = std::chrono::steady_clock;
  const pg::Libpq& lib = pg::Libpq::get();
  pg::ConnInfo info = pg::check_conninfo(lib, dsn);
  // The connect is bounded by the time-out libpq resolved (the string's, its service file's, the
  // environment's), else by kPgReadTimeoutS; the reads then by the same.
  info.unbounded_connect_s = kPgReadTimeoutS;
  timeout_s = kPgReadTimeoutS;
  clock::time_point deadline = clock::time_point::max();
  const pg::StopCheck check = [&] {
    if (stop.check()) return true;
    if (clock::now() < deadline) return false;
    timed_out = true;
    return true;
  };
  pg::Connection conn(lib, dsn, info, check);
  if (conn.connect_timeout_s().value_or(0) > 0) timeout_s = *conn.connect_timeout_s();
  conn.leave_at_once();  // a stop or the time-out ends the report now, not once the server lets go
  auto run = [&](const std::string& statement, const sql::Params& params) {
    deadline = clock::now() + std::chrono::seconds(timeout_s);
    return conn.read(statement, params, check);  // nothing is changed: a stop drops the connection at once
  };
  // Every row of a statement, a slice at a time, through a cursor of this transaction.
  auto each = [&](const std::string& select, const sql::Params& params, const auto& row) {
    run("DECLARE tarvik_report NO SCROLL CURSOR FOR " + select, params);
    for (;;) {
      const sql::Rows rows = run("FETCH " + std::to_string(kPgFetchRows) + " FROM tarvik_report", {});
      if (rows.size() == 0) break;
      for (std::size_t i = 0; i < rows.size(); ++i) row(rows, i);
    }
    run("CLOSE tarvik_report", {});
  };
  run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {});
  // A table another session locks ends the wait on the server, a little before the read time-out,
  // so the report can say what it waited for.
  run("SELECT set_config('lock_timeout', $1, true)",
      {sql::Param::str(std::to_string(pg_lock_timeout_ms(timeout_s)) + "ms")});
  StoreColumns have;
  bool sessions = false, telemetry = false, commands = false;
  const sql::Rows cols = run(
      "SELECT c.relname::text, a.attname::text FROM pg_class c JOIN pg_attribute a ON a.attrelid = c.oid "
      "WHERE c.oid IN (to_regclass('sessions'), to_regclass('telemetry'), to_regclass('commands')) "
      "AND a.attnum > 0 AND NOT a.attisdropped",
      {});
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const std::string& table = cols.at(i, 0).text;
    const std::string& column = cols.at(i, 1).text;
    if (table == "sessions") sessions = true, have.sessions.insert(column);
    if (table == "telemetry") telemetry = true, have.telemetry.insert(column);
    if (table == "commands") commands = true, have.commands.insert(column);
  }
  if (!(sessions && telemetry && commands)) throw rp::ReportError("not a session store (no sessions, telemetry and commands tables)");
  require_columns(have);
  auto col = [](const std::set<std::string>& names, const char* name, const char* type) {
    std::string text = names.count(name) ? name : "NULL";
    return text.append("::").append(type);
  };
  const std::string session_cols = "session_id::text, " + col(have.sessions, "drone_id", "bigint") + ", start_time, " +
                                   col(have.sessions, "end_time", "timestamptz") + ", " +
                                   col(have.sessions, "drone_address", "text");
  auto session_of = [](const sql::Rows& rows, std::size_t i) {
    rp::StoreSession x;
    rp::Drone& d = x.drone;
    d.session_id = rows.at(i, 0).text;
    if (rows.at(i, 1).kind == sql::Cell::Kind::Int) d.id = rows.at(i, 1).i;
    const std::optional<double> started = pg_time(rows.at(i, 2));
    if (!started) throw rp::ReportError("SessionRecord.start_time: expected a time");
    d.started = *started;
    d.started_text = local_clock_text(*started);
    if (const std::optional<double> ended = pg_time(rows.at(i, 3))) {
      d.ended = ended;
      d.ended_text = local_clock_text(*ended);
    }
    if (rows.at(i, 4).kind == sql::Cell::Kind::Text) d.address = rows.at(i, 4).text;
    return x;
  };
  std::optional<rp::StoreSession> chosen;
  {
    const sql::Rows rows =
        wanted ? run("SELECT " + session_cols + " FROM sessions WHERE session_id = $1", {sql::Param::str(*wanted)})
               : run("SELECT " + session_cols + " FROM sessions ORDER BY start_time DESC LIMIT 1", {});
    if (rows.size() == 0) throw rp::ReportError(wanted ? unknown_text : "the store holds no session");
    chosen = session_of(rows, 0);
  }
  // Every session with its span (first and last telemetry record): the chosen one's run is the page.
  std::vector<rp::StoreSession> all;
  each("SELECT " + session_cols +
           ", (SELECT min(timestamp) FROM telemetry t WHERE t.session_id = s.session_id)"
           ", (SELECT max(timestamp) FROM telemetry t WHERE t.session_id = s.session_id) FROM sessions s",
       {}, [&](const sql::Rows& rows, std::size_t i) {
         if (!pg_time(rows.at(i, 2))) return;  // of no run but its own
         rp::StoreSession x = session_of(rows, i);
         widen_span(x, pg_time(rows.at(i, 5)), pg_time(rows.at(i, 6)));
         all.push_back(std::move(x));
       });
  const std::vector<std::vector<rp::StoreSession>> store_run = run_of(all, *chosen);
  rp::Flight f;
  f.source = "PostgreSQL store";
  rp::head_store_run(f, store_run, *chosen);
  const tarvik::json::Poll poll = [&] {
    if (stop.check()) throw StoreReader::Stopped{};
  };
  const bool has_result = have.commands.count("result") > 0;
  // In the order written (the serial id, where the table has it).
  const std::string telemetry_order = have.telemetry.count("id") ? "id" : "timestamp";
  int part = 0;  // each session's samples in their own written order
  for (std::size_t k = 0; k < store_run.size(); ++k)
    for (const rp::StoreSession& session : store_run[k]) {
      const int drone = store_run.size() > 1 ? static_cast<int>(k) : 0;
      ++part;
      const sql::Params sid{sql::Param::str(session.drone.session_id)};
      each("SELECT timestamp, pos_x, pos_y, pos_z, altitude, battery FROM telemetry WHERE session_id = $1 ORDER BY " +
               telemetry_order,
           sid, [&](const sql::Rows& rows, std::size_t i) {
             rp::Sample s;
             s.drone = drone;
             s.part = part;
             const std::optional<double> t = pg_time(rows.at(i, 0));
             s.t = t ? *t : std::nan("");
             s.x = pg_number(rows.at(i, 1), "TelemetryRecord.pos_x");
             s.y = pg_number(rows.at(i, 2), "TelemetryRecord.pos_y");
             s.z = pg_number(rows.at(i, 3), "TelemetryRecord.pos_z");
             s.altitude = pg_number(rows.at(i, 4), "TelemetryRecord.altitude");
             s.battery = pg_number(rows.at(i, 5), "TelemetryRecord.battery");
             f.samples.push_back(s);
           });
      each("SELECT timestamp, command::text, " + col(have.commands, "params", "text") + ", " +
               col(have.commands, "result", "numeric") + "::text, " + col(have.commands, "duration_ms", "float8") +
               " FROM commands WHERE session_id = $1 ORDER BY timestamp",
           sid, [&](const sql::Rows& rows, std::size_t i) {
             rp::Command c;
             c.drone = drone;
             const std::optional<double> t = pg_time(rows.at(i, 0));
             c.t = t ? *t : std::nan("");
             c.name = rows.at(i, 1).text;
             if (rows.at(i, 2).kind == sql::Cell::Kind::Null) c.params = rp::params_text(tarvik::Value());
             else params_of(c, rows.at(i, 2).text, poll, &f.unreadable_values);
             // The code as its digits: one past 64 bits (a hand-edited row) is shown so, and failed.
             const sql::Cell& code = rows.at(i, 3);
             if (!has_result || code.kind == sql::Cell::Kind::Null) {
               c.result = "unknown";
               c.failed = true;
             } else {
               long long value = 0;
               const char* first = code.text.data();
               const auto [end, ec] = std::from_chars(first, first + code.text.size(), value);
               if (ec == std::errc() && end == first + code.text.size()) {
                 c.result = rp::result_name(value);
                 c.failed = value != kSuccess;
               } else {
                 c.result = "code " + code.text;
                 c.failed = true;
               }
             }
             if (rows.at(i, 4).kind != sql::Cell::Kind::Null) took(c, pg_number(rows.at(i, 4), "CommandRecord.duration_ms"));
             f.commands.push_back(std::move(c));
           });
    }
  run("COMMIT", {});
  return f;
}

// A store's failure as one line: the DSN taken out before the text is masked.
std::string store_failure(const std::string& dsn, std::string text, const std::string& type) {
  for (std::size_t at; !dsn.empty() && (at = text.find(dsn)) != std::string::npos;) text.replace(at, dsn.size(), "<dsn>");
  return one_line("cannot read the PostgreSQL store: " + type + ": " + masked(text));
}

const char* category_name(sql::DatabaseError::Category c) {
  using C = sql::DatabaseError::Category;
  switch (c) {
    case C::Integrity: return "IntegrityError";
    case C::Operational: return "OperationalError";
    case C::Data: return "DataError";
    case C::Programming: return "ProgrammingError";
    case C::Interface: return "InterfaceError";
    case C::Internal: return "InternalError";
    default: return "DatabaseError";
  }
}

rp::Flight flight_of_postgres(const std::string& dsn, py::handle session_id) {
  if (!tarvik::bind::running_loop_or_none().is_none())
    throw rp::ReportError(
        "a PostgreSQL store is read with blocking calls: from a coroutine, run write_report in a thread "
        "(asyncio.to_thread)");
  std::optional<std::string> wanted;
  std::string unknown_text;
  if (!session_id.is_none()) {
    wanted = session_id.cast<std::string>();
    unknown_text = "no session with id " + masked(py::repr(session_id).cast<std::string>()) + " in the store";
  }
  tarvik::bind::StopPoll stop;
  rp::Flight f;
  bool stopped = false, timed_out = false;
  int timeout_s = kPgReadTimeoutS;
  std::optional<std::string> error;
  {
    tarvik::bind::GilRelease nogil;
    try {
      f = read_postgres_flight(dsn, wanted, unknown_text, stop, timeout_s, timed_out);
    } catch (const StoreReader::Stopped&) {
      stopped = true;
    } catch (const sql::Interrupted&) {
      if (timed_out)
        error = "cannot read the PostgreSQL store: the server did not answer within " + std::to_string(timeout_s) +
                " s " + read_time_out_source();
      else
        stopped = true;
    } catch (const rp::ReportError& e) {
      error = e.what();
    } catch (const sql::DatabaseError& e) {
      if (e.sqlstate == kLockNotAvailable)
        error = "cannot read the PostgreSQL store: another session holds a lock on its tables, not granted within " +
                std::to_string(timeout_s) + " s " + read_time_out_source() + "; try again later";
      else
        error = store_failure(dsn, e.what(), category_name(e.category()));
    } catch (const pg::LibraryMissing& e) {
      error = store_failure(dsn, e.what(), "LibraryMissing");
    }
  }
  if (stopped) stop.rethrow();
  stop.rethrow_if_raised();
  if (error) throw rp::ReportError(*error);
  return f;
}

// The whole file, read in large pieces with the GIL released; Ctrl-C between pieces ends it
// (`stop` polled). Opened without blocking: a FIFO put in the file's place never holds it.
std::string read_file(const std::string& path, tarvik::bind::StopPoll& stop) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw rp::ReportError("cannot read " + shown_path(path));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string bytes;
  int err = 0;
  bool stopped = false;
  {
    tarvik::bind::GilRelease nogil;
    struct stat st {};
    constexpr std::size_t kPiece = 1 << 20;
    // Room for the whole file and the last piece's read: the file is held once, never moved.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size) + kPiece);
    for (;;) {
      if (stop.check()) {
        stopped = true;
        break;
      }
      const std::size_t at = bytes.size();
      bytes.resize(at + kPiece);
      const ssize_t n = ::read(fd, bytes.data() + at, kPiece);
      bytes.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      break;
    }
  }
  if (stopped) stop.rethrow();
  if (err != 0) throw rp::ReportError("cannot read " + shown_path(path));
  return bytes;
}

rp::Flight flight_of_journals(const std::string& folder, py::handle session_id) {
  py::object os = py::module_::import("os");
  py::list names = os.attr("listdir")(py::bytes(folder));  // bytes: names that are not UTF-8 too
  names.attr("sort")();
  rp::JournalReader reader;
  tarvik::bind::StopPoll stop;
  reader.poll = [&stop] {
    if (stop.check()) throw StoreReader::Stopped{};
  };
  for (py::handle n : names) {
    std::string name = n.cast<std::string>();
    if (!name.ends_with(".jsonl")) continue;
    const bool messages = name.starts_with("drone_");
    const bool calls = name.starts_with("commands_");
    if (!messages && !calls) continue;
    std::string path = folder + "/" + name;
    if (!py::bool_(os.attr("path").attr("isfile")(py::bytes(path)))) continue;
    std::string bytes = read_file(path, stop);
    bool stopped = false;
    {
      tarvik::bind::GilRelease nogil;
      try {
        if (messages) reader.add_message_file(name, bytes);
        else reader.add_call_file(name, bytes);
      } catch (const StoreReader::Stopped&) {
        stopped = true;
      }
    }
    if (stopped) stop.rethrow();
    tarvik::bind::check_signals();  // Ctrl-C between files
  }
  if (!reader.any_file) throw rp::ReportError("no journals (drone_*.jsonl, commands_*.jsonl) in " + shown_path(folder));
  std::optional<std::string> which;
  if (!session_id.is_none()) which = session_id.cast<std::string>();
  tarvik::bind::GilRelease nogil;
  return reader.finish(which);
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

// Writes the whole page into an open descriptor (standard output, a FIFO's reader, a device, a
// file opened by the shell, at its offset) without ever blocking with the GIL held: the wait for
// room is in slices with the GIL released, so Ctrl-C ends a reader that does not read and other
// threads run meanwhile. A pipe or a terminal is written through a non-blocking description of its
// own (/proc/self/fd/N; the program's description stays as it is), a socket with MSG_DONTWAIT, a
// file as it is, anything else (no /proc) in pieces of at most PIPE_BUF once poll finds room.
void write_into_descriptor(int fd, const std::string& text, const std::string& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw tarvik::OSError(errno, shown);
  const int flags = ::fcntl(fd, F_GETFL);
  int own = -1;
  if (flags >= 0 && !(flags & O_NONBLOCK) && (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(fd)))) {
    char again[64];
    std::snprintf(again, sizeof again, "/proc/self/fd/%d", fd);
    own = ::open(again, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);  // -1: poll and pieces
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{own};
  const bool nonblocking = own >= 0 || (flags >= 0 && (flags & O_NONBLOCK));
  const int w = own >= 0 ? own : fd;
  std::string_view rest(text);
  int err = 0;
  wait_unless_cancelled([&](tarvik::WaitClock::time_point until) {
    while (!rest.empty()) {
      ssize_t n;
      if (nonblocking || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        n = ::write(w, rest.data(), rest.size());
      } else if (S_ISSOCK(st.st_mode)) {
        n = ::send(fd, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      } else {
        pollfd p{fd, POLLOUT, 0};
        const int k = ::poll(&p, 1, 0);
        if (k < 0 && errno == EINTR) return false;  // the signal's handler runs, then poll again
        if (k < 0) {
          err = errno;
          return true;
        }
        if (k == 0) {
          n = -1;
          errno = EAGAIN;
        } else {
          // A device reports room once it has more than a tty's wake-up mark (256 bytes).
          n = ::write(fd, rest.data(), std::min<std::size_t>(rest.size(), S_ISCHR(st.st_mode) ? 256 : PIPE_BUF));
        }
      }
      if (n >= 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) return false;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        err = errno;
        return true;
      }
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - tarvik::WaitClock::now()).count();
      if (ms <= 0) return false;
      pollfd p{w, POLLOUT, 0};
      const int k = ::poll(&p, 1, static_cast<int>(ms));
      if (k <= 0) return false;  // the slice ended or a signal came: signals are looked at, then on
    }
    return true;
  });
  if (err) throw tarvik::OSError(err, shown);
}

// The descriptor a path names: /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N or any
// symbolic link into /proc/<pid>/fd (or a task's fd folder). The link chain is followed up to
// the /proc entry, never through it. `own`: the descriptor is this process's.
struct NamedDescriptor {
  bool own;
  int fd;
};
std::optional<NamedDescriptor> descriptor_named(const std::string& out) {
  std::string path = out;
  for (int hop = 0; hop < 40; ++hop) {
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    auto digits = [](std::string_view t) {
      return !t.empty() && t.size() < 10 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    char* whole = ::realpath(folder.c_str(), nullptr);
    if (!whole) {
      // No /proc mounted: this process's descriptor folder by its name.
      if ((folder == "/proc/self/fd" || folder == "/dev/fd" || folder == "/proc/thread-self/fd") && digits(last))
        return NamedDescriptor{true, std::stoi(last)};
      return std::nullopt;
    }
    const std::string dir(whole);
    std::free(whole);
    if (dir.starts_with("/proc/") && dir.ends_with("/fd") && digits(last)) {
      std::string_view mid = std::string_view(dir).substr(6, dir.size() - 9);  // <pid> or <pid>/task/<tid>
      const std::string_view pid = mid.substr(0, mid.find('/'));
      const std::string_view task = mid.size() > pid.size() ? mid.substr(pid.size()) : std::string_view();
      const bool task_ok = task.empty() || (task.starts_with("/task/") && digits(task.substr(6)));
      if (digits(pid) && task_ok)
        return NamedDescriptor{std::stol(std::string(pid)) == static_cast<long>(::getpid()), std::stoi(last)};
    }
    const std::string here = (dir == "/" ? dir : dir + "/") + last;
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    path = target.starts_with("/") ? target : (dir == "/" ? dir : dir + "/") + target;
  }
  return std::nullopt;
}

// Opens what a FIFO or character device path names for writing: a FIFO without a reader is
// waited for (the page is for whoever opens it), interruptibly. A device with nothing behind it
// (/dev/tty without a controlling terminal: ENXIO too) fails at once. GIL held.
int open_for_writing(const std::string& path) {
  struct stat st {};
  const bool fifo = ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  int fd = -1, err = 0;
  wait_unless_cancelled([&](tarvik::WaitClock::time_point until) {
    for (;;) {
      fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      err = fd < 0 ? errno : 0;
      if (fd >= 0 || (err != ENXIO && err != EINTR) || (err == ENXIO && !fifo)) return true;
      if (err == EINTR) return false;  // the signal's handler runs between slices
      // A FIFO nobody reads yet: look again soon.
      if (tarvik::WaitClock::now() + std::chrono::milliseconds(20) >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  if (fd < 0 && err == ENXIO && !fifo)
    throw rp::ReportError("the output " + shown_path(path) +
                          " is a device with nothing behind it (No such device or address; /dev/tty without a "
                          "controlling terminal): choose another output path");
  if (fd < 0) throw tarvik::OSError(err, path);
  return fd;
}

// The page goes where the path names: a new name or a regular file (a symbolic link's target
// too) by the rename road; into a FIFO or a character device (`/dev/stdout`, `/dev/null`,
// `/proc/self/fd/1`) as it stands. Nothing that is not a regular file is ever replaced. GIL held.
void write_page(const std::string& out, const std::string& page) {
  if (const std::optional<NamedDescriptor> named = descriptor_named(out)) {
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
    struct stat st {};
    if (::stat(out.c_str(), &st) != 0) throw tarvik::OSError(errno, out);
    if (S_ISDIR(st.st_mode)) throw tarvik::OSError(EISDIR, out);
    // Another process's descriptor: a file gets the page at its end, a FIFO's reader as it comes.
    const int fd = S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)
                       ? open_for_writing(out)
                       : ::open(out.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw tarvik::OSError(errno, out);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    write_into_descriptor(fd, page, out);
    return;
  }
  struct stat st {};
  if (::lstat(out.c_str(), &st) != 0) {
    if (errno != ENOENT) throw tarvik::OSError(errno, out);
    tarvik::bind::GilRelease nogil;
    write_atomically(out, page);
    return;
  }
  std::string target = out;
  if (S_ISLNK(st.st_mode)) {
    if (::stat(out.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ELOOP)
        throw rp::ReportError("the output " + shown_path(out) + " is a symbolic link to nothing: choose another output path");
      throw tarvik::OSError(errno, out);
    }
    if (S_ISREG(st.st_mode)) {
      char* whole = ::realpath(out.c_str(), nullptr);
      if (!whole) throw tarvik::OSError(errno, out);
      target = whole;
      std::free(whole);
    }
  }
  if (S_ISREG(st.st_mode)) {
    tarvik::bind::GilRelease nogil;
    write_atomically(target, page);
    return;
  }
  if (S_ISDIR(st.st_mode)) throw tarvik::OSError(EISDIR, out);
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode))
    throw rp::ReportError("the output " + shown_path(out) +
                          " is neither a file, a FIFO nor a character device: choose another output path");
  const int fd = open_for_writing(out);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  write_into_descriptor(fd, page, out);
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

// The page of `source`, written to `path`, or to standard output when `to_stdout`.
// `landed` runs as soon as the page is in place, before any Python code runs again.
py::object write_report(py::object source, py::object path, py::object session_id, py::object drone,
                        bool to_stdout = false, const std::function<void()>& landed = {}) {
  if (!session_id.is_none() && !PyUnicode_Check(session_id.ptr()))
    throw tarvik::TypeError("session_id must be a str or None, not '" +
                            std::string(Py_TYPE(session_id.ptr())->tp_name) + "'");
  std::optional<std::string> one_drone;
  if (PyLong_Check(drone.ptr()) && !PyBool_Check(drone.ptr())) one_drone = text_of(drone);
  else if (PyUnicode_Check(drone.ptr())) one_drone = drone.cast<std::string>();
  else if (!drone.is_none())
    throw tarvik::TypeError("drone must be an int, a str (an id or an address) or None, not '" +
                            std::string(Py_TYPE(drone.ptr())->tp_name) + "'");
  const int cancels = task_cancels();
  std::string src = fs_bytes(source, "source");
  std::string out = to_stdout ? std::string() : fs_bytes(path, "path");
  py::object os_path = py::module_::import("os").attr("path");
  rp::Flight flight;
  // A file or folder that is there wins over a text that also reads as a DSN ("host=x.db").
  if (py::bool_(os_path.attr("isdir")(py::bytes(src)))) {
    if (!to_stdout) refuse_overwriting_source(src, out, true);
    flight = flight_of_journals(src, session_id);
  } else if (py::bool_(os_path.attr("isfile")(py::bytes(src)))) {
    if (!to_stdout) refuse_overwriting_source(src, out, false);
    struct stat a {}, b {};
    if (to_stdout && ::fstat(STDOUT_FILENO, &b) == 0 && ::stat(src.c_str(), &a) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
      throw rp::ReportError("standard output is the source store itself: choose another output");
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
  if (one_drone) rp::keep_drone(flight, *one_drone);
  std::string page;
  {
    tarvik::bind::StopPoll stop;
    bool stopped = false;
    {
      tarvik::bind::GilRelease nogil;
      const tarvik::json::Poll poll = [&stop] {
        if (stop.check()) throw StoreReader::Stopped{};
      };
      try {
        rp::check(flight, poll);
        page = rp::render_html(flight, poll);
      } catch (const StoreReader::Stopped&) {
        stopped = true;
      }
    }
    if (stopped) stop.rethrow();
    stop.rethrow_if_raised();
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

// The command's end is its own: once its status is known, a Ctrl-C (a late one, or a second one
// while the last line is written) says "interrupted" and ends the process with 130 at once, from
// the signal handler (async-signal-safe: one write that never waits, _exit), never as a traceback of the Python
// code left to run after `_main` returns. Only where SIGINT is Python's default handler.
void on_late_ctrl_c(int) {
  static const char line[] = "tarvik.report: interrupted\n";
  // Never waits on a stderr nobody reads: the process ends either way.
  const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
  if (flags >= 0) ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line, sizeof line - 1);
  ::_exit(130);
}

// Once the page is written it stays: a Ctrl-C then (while the path line waits on a pipe nobody
// reads, or later) says where the page is and ends the process with 0, as a completed run whose
// path line could not be printed. The line is made before the handler is set.
char page_written_line[8192];
std::size_t page_written_size = 0;

void on_ctrl_c_after_page(int) {
  const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
  if (flags >= 0) ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, page_written_line, page_written_size);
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
  auto page_written = [&](const std::string& where) {
    written_line = "tarvik.report: the page was written to " + where;
    const std::string whole = one_line(written_line) + "\n";
    page_written_size = std::min(whole.size(), sizeof page_written_line);
    std::memcpy(page_written_line, whole.data(), page_written_size);
    if (command) end_on_ctrl_c(&on_ctrl_c_after_page);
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
      self.attr("exit")(2, py::str(text_of(self.attr("prog")) + ": error: " + masked(text_of(message)) + "\n"));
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
      struct stat page_st {}, out_st {};
      const bool into_stdout = ::stat(fs_bytes(written).c_str(), &page_st) == 0 && ::fstat(STDOUT_FILENO, &out_st) == 0 &&
                               page_st.st_dev == out_st.st_dev && page_st.st_ino == out_st.st_ino;
      if (!into_stdout) print_written(written.attr("absolute")());
    }
    tarvik::bind::check_signals();  // a Ctrl-C that came at the end: the page stays (below)
    status = 0;
  } catch (const rp::ReportError& e) {
    line = "tarvik.report: error: " + masked(e.what());
  } catch (const tarvik::Error& e) {
    line = "tarvik.report: error: " + masked(e.what());
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) {  // Ctrl-C: the command ends at once, as a shell's
      line = written_line.empty() ? "tarvik.report: interrupted" : written_line;
      status = written_line.empty() ? 130 : 0;
    } else {
      if (e.matches(PyExc_SystemExit) && command) end_on_ctrl_c();  // argparse's usage and --help end here
      if (!e.matches(PyExc_Exception)) throw;
      std::string type = py::str(py::type::handle_of(e.value()).attr("__name__")).cast<std::string>();
      line = "tarvik.report: error: " + type + ": " + masked(text_of(e.value()));
    }
  } catch (const std::exception& e) {  // a value that did not convert, ...: still one line
    line = "tarvik.report: error: " + masked(e.what());
  }
  if (command && end_on_ctrl_c(written_line.empty() ? &on_late_ctrl_c : &on_ctrl_c_after_page)) {
    // A Ctrl-C that came before the handler was ours is Python's still: it ends the command too.
    if (PyErr_CheckSignals() != 0) {
      PyErr_Clear();
      line = written_line.empty() ? "tarvik.report: interrupted" : written_line;
      status = written_line.empty() ? 130 : 0;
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
  py::register_local_exception<rp::ReportError>(m, "ReportError", PyExc_ValueError);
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
