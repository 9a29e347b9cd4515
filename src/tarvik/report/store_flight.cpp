#include "tarvik/report/store_flight.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <vector>

#include "tarvik/core/json_read.hpp"
#include "tarvik/core/json_writer.hpp"
#include "tarvik/core/secret_text.hpp"
#include "tarvik/logging/journal/local_time.hpp"
#include "tarvik/logging/store/pg/pg_conn.hpp"
#include "tarvik/logging/store/sqlite_db.hpp"

namespace tarvik::logging::report {

// The readers' own helpers: a namespace of their own, apart from the page's in a batch build.
namespace store_reading {

namespace pg = tarvik::logging::pg;
namespace sql = tarvik::logging::sql;
using Kind = sql::Cell::Kind;
using Cells = std::vector<sql::Cell>;
using secrets::masked;

constexpr long long kSuccess = 255;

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

// A cell as its text (a number as its digits), for a message.
std::string cell_text(const sql::Cell& c) {
  switch (c.kind) {
    case Kind::Int: return std::to_string(c.i);
    case Kind::Float: {
      char digits[64];
      std::snprintf(digits, sizeof digits, "%.15g", c.f);
      return digits;
    }
    case Kind::Null: return {};
    default: return c.text;
  }
}

// A number cell: NULL as NaN (dropped and noted by check()); text fails as a record would.
double number_of(const sql::Cell& c, const char* field) {
  switch (c.kind) {
    case Kind::Int: return static_cast<double>(c.i);
    case Kind::Float: return c.f;
    case Kind::Null: return std::nan("");
    default: throw ReportError(std::string(field) + ": expected a number, got str " + quoted(cell_text(c)));
  }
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
    throw ReportError("the store lacks what the page needs (a store of another version?): " + missing);
}

// A store's sessions read for its runs: each session's span widened to its first and last
// telemetry record (a session never ended, or records stamped before its start).
void widen_span(StoreSession& x, std::optional<double> first, std::optional<double> last) {
  x.from = *x.drone.started;
  x.to = x.drone.ended ? std::max(*x.drone.ended, x.from) : x.from;
  if (first && std::isfinite(*first)) x.from = std::min(x.from, *first);
  if (last && std::isfinite(*last)) x.to = std::max(x.to, *last);
}

// The run of the chosen session among `all` (it is there: read in the same snapshot).
std::vector<std::vector<StoreSession>> run_of(const std::vector<StoreSession>& all, const StoreSession& chosen) {
  std::size_t at = 0;
  while (at < all.size() && all[at].drone.session_id != chosen.drone.session_id) ++at;
  if (at == all.size()) return {{chosen}};
  return store_run(all, at);
}

// A command's duration. A store stamps a command when it is logged, which is once its result is
// known: the marker goes where it began.
void took(Command& c, double ms) {
  if (!std::isfinite(ms)) return;
  c.duration_ms = ms;
  if (ms > 0) c.t -= ms / 1000.0;
}

// A command's stored parameters (JSON text) as the page shows them.
void params_of(Command& c, const std::string& text, const json::Poll& poll, std::size_t* unreadable) {
  Value params;
  try {
    params = json::parse_file(text, poll);
  } catch (const ValueError& e) {
    // Nesting deeper than this thread's stack reads: shown as such, the page made all the same.
    const std::string_view why(e.what());
    if (why.starts_with("maximum recursion depth") || why.starts_with("Nesting too deep"))
      params = Value(std::string("<parameters that cannot be shown>"));
    else
      throw ReportError(std::string("JSONDecodeError: ") + e.what());
  }
  c.params = params_text(params, poll);
  c.commanded_height = commanded_height(c.name, params, unreadable);
}

// A command's result code as the page shows it: a code past 64 bits (a hand-edited row) is
// shown as its digits, and failed.
void result_of(Command& c, std::optional<long long> code, const std::string& digits) {
  if (code) {
    c.result = result_name(*code);
    c.failed = *code != kSuccess;
  } else {
    c.result = digits.empty() ? "unknown" : "code " + digits;
    c.failed = true;
  }
}

// ---- SQLite ------------------------------------------------------------------------------------
// Ctrl-C is asked between the slices of a lock wait and every so often while a statement runs
// (the store's connection); a stop there is sql::Interrupted.

// A stored local time ("2024-05-06T07:08:09.123456", an offset allowed) as epoch seconds and as
// the page shows it ("2024-05-06 07:08:09").
double time_of(const sql::Cell& c, std::string* shown = nullptr) {
  const std::string iso = cell_text(c);
  std::optional<double> t = local_seconds(iso);
  if (!t || c.kind != Kind::Text) throw ReportError("Invalid isoformat string: " + quoted(iso));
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

Flight read_sqlite_flight(sqlite::Connection& r, const SessionChoice& choice, const json::Poll& poll) {
  const std::optional<std::string>& wanted = choice.session;
  bool sessions = false, telemetry = false, commands = false;
  r.each("SELECT name FROM sqlite_master WHERE type = 'table'", {}, [&](const Cells& row) {
    const std::string& n = row[0].text;
    sessions |= n == "sessions";
    telemetry |= n == "telemetry";
    commands |= n == "commands";
  });
  if (!(sessions && telemetry && commands)) throw ReportError("not a session store (no sessions, telemetry and commands tables)");
  StoreColumns have;
  for (const auto& [table, names] : {std::pair{"sessions", &have.sessions}, std::pair{"telemetry", &have.telemetry},
                                     std::pair{"commands", &have.commands}}) {
    std::set<std::string>* into = names;
    r.each(std::string("PRAGMA table_info(") + table + ")", {}, [into](const Cells& row) { into->insert(row[1].text); });
  }
  require_columns(have);
  // One read transaction: the session row, its telemetry and its commands are one snapshot (a
  // mission writing meanwhile adds nothing between the statements).
  r.script("BEGIN");
  auto col = [](const std::set<std::string>& cols, const char* name) { return cols.count(name) ? std::string(name) : std::string("NULL"); };

  Flight f;
  f.source = "SQLite store";
  // The chosen session, then every session with the run's spans (one snapshot): the run it is of
  // is the page, its drones each in its colour.
  const std::string session_cols = "session_id, " + col(have.sessions, "drone_id") + ", start_time, " +
                                   col(have.sessions, "end_time") + ", " + col(have.sessions, "drone_address");
  auto session_of = [](const Cells& row) {
    StoreSession x;
    Drone& d = x.drone;
    d.session_id = row[0].text;
    if (row[1].kind == Kind::Int) d.id = row[1].i;
    d.started = time_of(row[2], &d.started_text);
    if (row[3].kind != Kind::Null) d.ended = time_of(row[3], &d.ended_text);
    if (row[4].kind == Kind::Text) d.address = row[4].text;
    return x;
  };
  std::optional<StoreSession> chosen;
  auto on_session = [&](const Cells& row) {
    if (!chosen) chosen = session_of(row);
  };
  if (wanted) r.each("SELECT " + session_cols + " FROM sessions WHERE session_id = ?1", {sql::Param::str(*wanted)}, on_session);
  else r.each("SELECT " + session_cols + " FROM sessions ORDER BY start_time DESC LIMIT 1", {}, on_session);
  if (!chosen) throw ReportError(wanted ? choice.unknown_text : "the store holds no session");
  std::vector<StoreSession> all;
  auto stamp = [](const sql::Cell& c) -> std::optional<double> {
    return c.kind == Kind::Text ? local_seconds(c.text) : std::nullopt;
  };
  r.each("SELECT " + session_cols +
             ", (SELECT min(timestamp) FROM telemetry t WHERE t.session_id = s.session_id)"
             ", (SELECT max(timestamp) FROM telemetry t WHERE t.session_id = s.session_id) FROM sessions s",
         {}, [&](const Cells& row) {
           // A session whose times cannot be read is of no run but its own (the chosen one's were read).
           if (!stamp(row[2]) || (row[3].kind != Kind::Null && !stamp(row[3]))) return;
           StoreSession x = session_of(row);
           widen_span(x, stamp(row[5]), stamp(row[6]));
           all.push_back(std::move(x));
         });
  const std::vector<std::vector<StoreSession>> run = run_of(all, *chosen);
  head_store_run(f, run, *chosen);
  const bool has_result = have.commands.count("result") > 0;
  const std::string command_sql = "SELECT timestamp, command, " + col(have.commands, "params") + ", " +
                                  col(have.commands, "result") + ", " + col(have.commands, "duration_ms") +
                                  " FROM commands WHERE session_id = ?1 ORDER BY timestamp ASC";
  int part = 0;  // each session's samples in their own written order
  for (std::size_t k = 0; k < run.size(); ++k)
    for (const StoreSession& session : run[k]) {
      const int drone = run.size() > 1 ? static_cast<int>(k) : 0;
      ++part;
      const sql::Params sid{sql::Param::str(session.drone.session_id)};
      // In the order written (rowid): a stamp that goes back is the flight's next sample all the same.
      r.each("SELECT timestamp, pos_x, pos_y, pos_z, altitude, battery FROM telemetry WHERE session_id = ?1 ORDER BY rowid",
             sid, [&](const Cells& row) {
               Sample s;
               s.drone = drone;
               s.part = part;
               s.t = time_of(row[0]);
               s.x = number_of(row[1], "TelemetryRecord.pos_x");
               s.y = number_of(row[2], "TelemetryRecord.pos_y");
               s.z = number_of(row[3], "TelemetryRecord.pos_z");
               s.altitude = number_of(row[4], "TelemetryRecord.altitude");
               s.battery = number_of(row[5], "TelemetryRecord.battery");
               f.samples.push_back(s);
             });
      r.each(command_sql, sid, [&](const Cells& row) {
        Command c;
        c.drone = drone;
        c.t = time_of(row[0]);
        c.name = row[1].text;
        if (row[2].kind != Kind::Null) params_of(c, row[2].text, poll, &f.unreadable_values);
        else c.params = params_text(Value());
        const sql::Cell& code = row[3];
        switch (has_result ? code.kind : Kind::Null) {
          case Kind::Int: result_of(c, code.i, {}); break;
          case Kind::Float: {
            char digits[400];
            std::snprintf(digits, sizeof digits, "%.0f", code.f);
            result_of(c, std::nullopt, digits);
            break;
          }
          case Kind::Null: result_of(c, std::nullopt, {}); break;
          default: throw ReportError("CommandRecord.result: expected an integer, got str " + quoted(cell_text(code)));
        }
        const sql::Cell& dt = row[4];
        if (dt.kind == Kind::Int || dt.kind == Kind::Float) {
          took(c, number_of(dt, "CommandRecord.duration_ms"));
        } else if (dt.kind != Kind::Null) {
          throw ReportError("CommandRecord.duration_ms: expected a number, got str " + quoted(cell_text(dt)));
        }
        f.commands.push_back(std::move(c));
      });
    }
  r.script("COMMIT");
  return f;
}

// ---- PostgreSQL --------------------------------------------------------------------------------
// Read as the SQLite store is, a cursor fetched a slice at a time, so memory stays that of the
// Flight. Ctrl-C ends it at once.

// Where a read time-out came from, as an error says it.
std::string read_time_out_source() {
  return "(the read time-out: connect_timeout of the connection string, its service file or PGCONNECT_TIMEOUT, else " +
         std::to_string(kPgReadTimeoutS) + " s)";
}

// A lock is waited for a quarter less than the read time-out: the server's answer comes first.
int pg_lock_timeout_ms(int timeout_s) { return timeout_s * 750; }
constexpr const char* kLockNotAvailable = "55P03";  // the SQLSTATE of a lock not granted in time
constexpr int kPgFetchRows = 20000;

// Seconds since the epoch of a time cell; nullopt for anything else.
std::optional<double> pg_time(const sql::Cell& c) {
  if (c.kind == Kind::Moment) return static_cast<double>(c.i) / 1e6;
  if (c.kind == Kind::LocalTime) return static_cast<double>(local_to_utc_us(from_calendar_us(c.i))) / 1e6;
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

Flight read_postgres_flight(const std::string& dsn, const SessionChoice& choice, const StopCheck& stop, int& timeout_s,
                            bool& timed_out) {
  using clock = std::chrono::steady_clock;
  const std::optional<std::string>& wanted = choice.session;
  const pg::Libpq& lib = pg::Libpq::get();
  pg::ConnInfo info = pg::check_conninfo(lib, dsn);
  // The connect is bounded by the time-out libpq resolved (the string's, its service file's, the
  // environment's), else by kPgReadTimeoutS; the reads then by the same.
  info.unbounded_connect_s = kPgReadTimeoutS;
  timeout_s = kPgReadTimeoutS;
  clock::time_point deadline = clock::time_point::max();
  const pg::StopCheck check = [&] {
    if (stop()) return true;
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
  if (!(sessions && telemetry && commands)) throw ReportError("not a session store (no sessions, telemetry and commands tables)");
  require_columns(have);
  auto col = [](const std::set<std::string>& names, const char* name, const char* type) {
    std::string text = names.count(name) ? name : "NULL";
    return text.append("::").append(type);
  };
  const std::string session_cols = "session_id::text, " + col(have.sessions, "drone_id", "bigint") + ", start_time, " +
                                   col(have.sessions, "end_time", "timestamptz") + ", " +
                                   col(have.sessions, "drone_address", "text");
  auto session_of = [](const sql::Rows& rows, std::size_t i) {
    StoreSession x;
    Drone& d = x.drone;
    d.session_id = rows.at(i, 0).text;
    if (rows.at(i, 1).kind == Kind::Int) d.id = rows.at(i, 1).i;
    const std::optional<double> started = pg_time(rows.at(i, 2));
    if (!started) throw ReportError("SessionRecord.start_time: expected a time");
    d.started = *started;
    d.started_text = local_clock_text(*started);
    if (const std::optional<double> ended = pg_time(rows.at(i, 3))) {
      d.ended = ended;
      d.ended_text = local_clock_text(*ended);
    }
    if (rows.at(i, 4).kind == Kind::Text) d.address = rows.at(i, 4).text;
    return x;
  };
  std::optional<StoreSession> chosen;
  {
    const sql::Rows rows =
        wanted ? run("SELECT " + session_cols + " FROM sessions WHERE session_id = $1", {sql::Param::str(*wanted)})
               : run("SELECT " + session_cols + " FROM sessions ORDER BY start_time DESC LIMIT 1", {});
    if (rows.size() == 0) throw ReportError(wanted ? choice.unknown_text : "the store holds no session");
    chosen = session_of(rows, 0);
  }
  // Every session with its span (first and last telemetry record): the chosen one's run is the page.
  std::vector<StoreSession> all;
  each("SELECT " + session_cols +
           ", (SELECT min(timestamp) FROM telemetry t WHERE t.session_id = s.session_id)"
           ", (SELECT max(timestamp) FROM telemetry t WHERE t.session_id = s.session_id) FROM sessions s",
       {}, [&](const sql::Rows& rows, std::size_t i) {
         if (!pg_time(rows.at(i, 2))) return;  // of no run but its own
         StoreSession x = session_of(rows, i);
         widen_span(x, pg_time(rows.at(i, 5)), pg_time(rows.at(i, 6)));
         all.push_back(std::move(x));
       });
  const std::vector<std::vector<StoreSession>> run_sessions = run_of(all, *chosen);
  Flight f;
  f.source = "PostgreSQL store";
  head_store_run(f, run_sessions, *chosen);
  const json::Poll poll = [&] {
    if (stop()) throw Stopped{};
  };
  const bool has_result = have.commands.count("result") > 0;
  // In the order written (the serial id, where the table has it).
  const std::string telemetry_order = have.telemetry.count("id") ? "id" : "timestamp";
  int part = 0;  // each session's samples in their own written order
  for (std::size_t k = 0; k < run_sessions.size(); ++k)
    for (const StoreSession& session : run_sessions[k]) {
      const int drone = run_sessions.size() > 1 ? static_cast<int>(k) : 0;
      ++part;
      const sql::Params sid{sql::Param::str(session.drone.session_id)};
      each("SELECT timestamp, pos_x, pos_y, pos_z, altitude, battery FROM telemetry WHERE session_id = $1 ORDER BY " +
               telemetry_order,
           sid, [&](const sql::Rows& rows, std::size_t i) {
             Sample s;
             s.drone = drone;
             s.part = part;
             const std::optional<double> t = pg_time(rows.at(i, 0));
             s.t = t ? *t : std::nan("");
             s.x = number_of(rows.at(i, 1), "TelemetryRecord.pos_x");
             s.y = number_of(rows.at(i, 2), "TelemetryRecord.pos_y");
             s.z = number_of(rows.at(i, 3), "TelemetryRecord.pos_z");
             s.altitude = number_of(rows.at(i, 4), "TelemetryRecord.altitude");
             s.battery = number_of(rows.at(i, 5), "TelemetryRecord.battery");
             f.samples.push_back(s);
           });
      each("SELECT timestamp, command::text, " + col(have.commands, "params", "text") + ", " +
               col(have.commands, "result", "numeric") + "::text, " + col(have.commands, "duration_ms", "float8") +
               " FROM commands WHERE session_id = $1 ORDER BY timestamp",
           sid, [&](const sql::Rows& rows, std::size_t i) {
             Command c;
             c.drone = drone;
             const std::optional<double> t = pg_time(rows.at(i, 0));
             c.t = t ? *t : std::nan("");
             c.name = rows.at(i, 1).text;
             if (rows.at(i, 2).kind == Kind::Null) c.params = params_text(Value());
             else params_of(c, rows.at(i, 2).text, poll, &f.unreadable_values);
             // The code as its digits.
             const sql::Cell& code = rows.at(i, 3);
             if (!has_result || code.kind == Kind::Null) {
               result_of(c, std::nullopt, {});
             } else {
               long long value = 0;
               const char* first = code.text.data();
               const auto [end, ec] = std::from_chars(first, first + code.text.size(), value);
               if (ec == std::errc() && end == first + code.text.size()) result_of(c, value, {});
               else result_of(c, std::nullopt, code.text);
             }
             if (rows.at(i, 4).kind != Kind::Null) took(c, number_of(rows.at(i, 4), "CommandRecord.duration_ms"));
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

}  // namespace store_reading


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

std::string shown_text(std::string_view text) {
  std::string out;
  for (char c : text) store_reading::append_shown(out, c);
  return secrets::masked(out);
}

std::string shown_path(const std::string& path) {
  std::string text;
  for (std::size_t i = 0; i < path.size();) {
    const auto lead = static_cast<unsigned char>(path[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (i + len <= path.size() && json::valid_utf8(std::string_view(path).substr(i, len))) {
      text.append(path, i, len);
      i += len;
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(lead));
      text += esc;
      ++i;
    }
  }
  return shown_text(text);
}

bool is_sqlite_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[16] = {};
  in.read(head, sizeof head);
  return in.gcount() == 16 && std::string_view(head, 16) == std::string_view("SQLite format 3\0", 16);
}

Flight read_sqlite_store(const std::string& path, const SessionChoice& choice, const StopCheck& stop) {
  const json::Poll poll = [&] {
    if (stop()) throw Stopped{};
  };
  if (!is_sqlite_file(path)) throw ReportError("not a session store (no SQLite database): " + shown_path(path));
  try {
    sqlite::Connection conn(path, stop, sqlite::Access::read_only);
    return store_reading::read_sqlite_flight(conn, choice, poll);
  } catch (const ReportError& e) {
    if (!std::string_view(e.what()).starts_with("not a session store (no sessions")) throw;
    throw ReportError(std::string(e.what()) + ": " + shown_path(path));
  } catch (const sql::Interrupted&) {
    throw Stopped{};
  } catch (const sqlite::UnreadableCompanion& e) {
    if (e.journal)
      throw ReportError("the store has an unfinished transaction (its rollback journal) that a reader cannot roll back (" +
                        std::string(e.what()) + "): " + shown_path(path));
    throw ReportError("the store's write-ahead log cannot be read here (" + std::string(e.what()) +
                      "; its -shm index is missing or cannot be made): " + shown_path(path));
  } catch (const sql::DatabaseError& e) {
    const int primary = e.sqlite_code & 0xff;
    if (stop()) throw Stopped{};
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
      throw ReportError("the store is busy: another program holds its lock (waited " +
                        std::to_string(sqlite::kBusyTimeoutMs / 1000) + " s); try again later: " + shown_path(path));
    if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT)
      throw ReportError("not a session store (" + std::string(e.what()) + "): " + shown_path(path));
    throw ReportError("cannot read the store (" + std::string(e.what()) + "): " + shown_path(path));
  }
}

Flight read_postgres_store(const std::string& dsn, const SessionChoice& choice, const StopCheck& stop) {
  bool timed_out = false;
  int timeout_s = kPgReadTimeoutS;
  try {
    return store_reading::read_postgres_flight(dsn, choice, stop, timeout_s, timed_out);
  } catch (const sql::Interrupted&) {
    if (!timed_out) throw Stopped{};
    throw ReportError("cannot read the PostgreSQL store: the server did not answer within " + std::to_string(timeout_s) +
                      " s " + store_reading::read_time_out_source());
  } catch (const sql::DatabaseError& e) {
    if (e.sqlstate == store_reading::kLockNotAvailable)
      throw ReportError("cannot read the PostgreSQL store: another session holds a lock on its tables, not granted within " +
                        std::to_string(timeout_s) + " s " + store_reading::read_time_out_source() + "; try again later");
    throw ReportError(store_reading::store_failure(dsn, e.what(), store_reading::category_name(e.category())));
  } catch (const pg::LibraryMissing& e) {
    throw ReportError(store_reading::store_failure(dsn, e.what(), "LibraryMissing"));
  }
}

}  // namespace tarvik::logging::report
