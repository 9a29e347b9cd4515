/*
 * Builds SQL text only; running it and binding values is left to the caller. The table and index
 * lists below are the single source for the full script, the partial script and the catalog query,
 * so an entry added there reaches all three. The statement builders number their placeholders in
 * the order they append them, and callers must bind values in that same order, leaving out those
 * of absent filters.
 */
#include "tarvik/logging/store/session_sql.hpp"

#include <string_view>
#include <vector>

namespace tarvik::logging::session_sql {

namespace {

// One entry of a table statement in both dialects: `postgres` null means the same text, empty
// means no entry there.
struct Entry {
  const char* sqlite;
  const char* postgres = nullptr;
};

struct Table {
  const char* comment;
  const char* name;
  std::vector<Entry> entries;
};

// Differs from a null `postgres`, which falls back to the SQLite text. The foreign key entries use
// it because PostgreSQL's session_id entry already carries the REFERENCES clause.
const char* const kNone = "";

// The order matters twice. Sessions comes first because PostgreSQL needs a referenced table to
// exist when the referencing one is created, and the entry order becomes the column order that
// SELECT * returns.
const std::vector<Table>& tables() {
  static const std::vector<Table> t{
      {"-- Flight sessions table",
       "sessions",
       {{"session_id TEXT PRIMARY KEY"},
        {"drone_id INTEGER NOT NULL"},
        {"start_time TEXT NOT NULL", "start_time TIMESTAMPTZ NOT NULL"},
        {"end_time TEXT", "end_time TIMESTAMPTZ"},
        {"notes TEXT"},
        {"drone_address TEXT"}}},
      {"-- Telemetry data table",
       "telemetry",
       {{"id INTEGER PRIMARY KEY AUTOINCREMENT", "id SERIAL PRIMARY KEY"},
        {"session_id TEXT NOT NULL", "session_id TEXT NOT NULL REFERENCES sessions(session_id)"},
        {"timestamp TEXT NOT NULL", "timestamp TIMESTAMPTZ NOT NULL"},
        {"pos_x REAL NOT NULL"},
        {"pos_y REAL NOT NULL"},
        {"pos_z REAL NOT NULL"},
        {"vel_x REAL NOT NULL"},
        {"vel_y REAL NOT NULL"},
        {"vel_z REAL NOT NULL"},
        {"yaw REAL NOT NULL"},
        {"pitch REAL NOT NULL"},
        {"roll REAL NOT NULL"},
        {"altitude REAL NOT NULL"},
        {"battery INTEGER NOT NULL"},
        {"barrier INTEGER DEFAULT 0"},
        {"FOREIGN KEY (session_id) REFERENCES sessions(session_id)", kNone}}},
      {"-- Commands table",
       "commands",
       {{"id INTEGER PRIMARY KEY AUTOINCREMENT", "id SERIAL PRIMARY KEY"},
        {"session_id TEXT NOT NULL", "session_id TEXT NOT NULL REFERENCES sessions(session_id)"},
        {"timestamp TEXT NOT NULL", "timestamp TIMESTAMPTZ NOT NULL"},
        {"command TEXT NOT NULL"},
        {"params TEXT", "params JSONB"},
        {"result INTEGER NOT NULL"},
        {"duration_ms REAL NOT NULL"},
        {"FOREIGN KEY (session_id) REFERENCES sessions(session_id)", kNone}}},
  };
  return t;
}

// The same statements in both dialects.
const char* const kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_telemetry_session ON telemetry(session_id);",
    "CREATE INDEX IF NOT EXISTS idx_telemetry_timestamp ON telemetry(timestamp);",
    "CREATE INDEX IF NOT EXISTS idx_commands_session ON commands(session_id);",
    "CREATE INDEX IF NOT EXISTS idx_sessions_drone ON sessions(drone_id);",
    "CREATE INDEX IF NOT EXISTS idx_sessions_start ON sessions(start_time);",
};

// An index statement's index name: the word after "EXISTS ".
std::string index_name(const char* statement) {
  const std::string_view text(statement);
  // 7 is the length of "EXISTS ". The result of find() is not checked, so each statement in
  // kIndexes must contain that word followed by the name and a space.
  const std::size_t from = text.find("EXISTS ") + 7;
  return std::string(text.substr(from, text.find(' ', from) - from));
}

// The comparison is exact, case included. PostgreSQL folds unquoted names to lower case, so names
// in the lists must be lower case to match what its catalog returns.
bool named(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names)
    if (n == name) return true;
  return false;
}

// The script's statements for the tables and indexes not in `present` (all when it is empty).
std::string make_schema(Dialect d, const std::vector<std::string>& present = {}) {
  std::string out;
  for (const Table& t : tables()) {
    if (named(present, t.name)) continue;
    out += t.comment;
    out += "\nCREATE TABLE IF NOT EXISTS ";
    out += t.name;
    out += " (";
    bool first = true;
    for (const Entry& e : t.entries) {
      // For PostgreSQL, the id entry gives "id SERIAL PRIMARY KEY", while notes has no second text
      // and gives "notes TEXT".
      const char* text = d == Dialect::SQLite ? e.sqlite : (e.postgres ? e.postgres : e.sqlite);
      if (*text == '\0') continue;  // no such entry in this dialect
      // The separator goes before an entry, not after it, so skipping the last one, as PostgreSQL
      // does with the foreign keys, leaves no trailing comma.
      out += first ? "\n    " : ",\n    ";
      out += text;
      first = false;
    }
    out += "\n);\n\n";
  }
  std::string indexes;
  for (const char* index : kIndexes) {
    // Indexes are checked apart from their tables, so a table that already exists can still gain
    // an index it lacks.
    if (named(present, index_name(index))) continue;
    indexes += index;
    indexes += '\n';
  }
  // When every name is present the result is an empty string, with no stray heading.
  if (!indexes.empty()) out += "-- Indexes for common queries\n" + indexes;
  return out;
}

}  // namespace

std::vector<std::string> schema_names() {
  std::vector<std::string> out;
  for (const Table& t : tables()) out.emplace_back(t.name);
  for (const char* index : kIndexes) out.push_back(index_name(index));
  return out;
}

std::string missing_schema(Dialect d, const std::vector<std::string>& present) { return make_schema(d, present); }

// pg_class lists tables and indexes alike, so one query covers both. The names are constants from
// the lists above and go in as quoted literals, so there is nothing to bind. The rows can be
// passed to missing_schema() as `present`.
std::string find_schema_names() {
  std::string q =
      "SELECT c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = current_schema() AND c.relname IN (";
  bool first = true;
  for (const std::string& name : schema_names()) {
    q += first ? "'" : ", '";
    q += name + "'";
    first = false;
  }
  return q + ")";
}

namespace {

// A macro lets the compiler join the literals, so INSERT and COPY share one column list. The id is
// left out because the database assigns it.
#define TARVIK_TELEMETRY_COLUMNS                                                                   \
  "telemetry (session_id, timestamp, pos_x, pos_y, pos_z, vel_x, vel_y, vel_z, yaw, pitch, roll, altitude, " \
  "battery, barrier)"
const char* const kTelemetryColumns = "INSERT INTO " TARVIK_TELEMETRY_COLUMNS " VALUES ";
const char* const kTelemetryCopy = "COPY " TARVIK_TELEMETRY_COLUMNS " FROM STDIN (FORMAT binary)";
#undef TARVIK_TELEMETRY_COLUMNS

// Must equal the number of columns in the list above; the compiler does not check this.
constexpr int kTelemetryValues = 14;

std::string placeholder(Dialect d, int number) {
  std::string out(1, d == Dialect::SQLite ? '?' : '$');
  if (d == Dialect::Postgres) out += std::to_string(number);
  return out;
}

// "?, ?, ?" or "$k, $k+1, $k+2": n placeholders starting at number `first`.
std::string placeholders(Dialect d, int first, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += placeholder(d, first + i);
  }
  return out;
}

// The next placeholder of a query built from pieces.
struct Numbering {
  Dialect d;
  int next = 1;
  // Each call uses up a number, so calls belong in separate statements: the operands of one +
  // expression may be evaluated in either order, which could swap the numbers.
  std::string operator()() { return placeholder(d, next++); }
};

}  // namespace

// The first call builds both scripts, whichever dialect is asked for; later calls return the
// stored text.
const std::string& schema(Dialect d) {
  static const std::string sqlite = make_schema(Dialect::SQLite);
  static const std::string postgres = make_schema(Dialect::Postgres);
  return d == Dialect::SQLite ? sqlite : postgres;
}

std::string insert_session(Dialect d) {
  return std::string("INSERT INTO sessions (session_id, drone_id, start_time, notes, drone_address)\n") +
         "                VALUES (" + placeholders(d, 1, 5) + ")";
}

// SQLite has no IF NOT EXISTS for ADD COLUMN, so a second run fails there with a duplicate column
// error. The column is nullable without a default, so existing rows read as null.
std::string add_session_address(Dialect d) {
  return d == Dialect::Postgres ? "ALTER TABLE sessions ADD COLUMN IF NOT EXISTS drone_address TEXT"
                                : "ALTER TABLE sessions ADD COLUMN drone_address TEXT";
}

// to_regclass() gives null when there is no such table, so the query returns no row instead of
// failing.
std::string find_session_address() {
  return std::string("SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('sessions') AND attname = '") +
         kSessionAddressColumn + "' AND NOT attisdropped";
}

// The end time is bound first, then the session id. An unknown id updates no row and raises no
// error.
std::string end_session(Dialect d) {
  Numbering n{d};
  std::string q = "UPDATE sessions SET end_time = " + n();
  return q + " WHERE session_id = " + n();
}

std::string select_session(Dialect d) {
  Numbering n{d};
  return "SELECT * FROM sessions WHERE session_id = " + n();
}

std::string insert_telemetry(Dialect d) {
  std::string q = kTelemetryColumns;
  q += '(';
  q += placeholders(d, 1, kTelemetryValues);
  q += ')';
  return q;
}

// Needs at least one row, since zero would leave nothing after VALUES. PostgreSQL accepts at most
// 65535 parameters per statement, which at 14 per row allows 4681 rows.
std::string insert_telemetry_rows(std::size_t rows) {
  std::string q = kTelemetryColumns;
  // A row with four-digit numbers takes exactly 100 characters: 70 for placeholders, 26 for inner
  // separators, 4 for the parentheses and the comma between rows. Longer numbers only cost a
  // reallocation.
  q.reserve(q.size() + rows * 100);
  for (std::size_t r = 0; r < rows; ++r) {
    if (r) q += ", ";
    q += '(';
    // Row 0 uses $1 to $14 and row 1 starts at 1 * 14 + 1 = $15.
    q += placeholders(Dialect::Postgres, static_cast<int>(r) * kTelemetryValues + 1, kTelemetryValues);
    q += ')';
  }
  return q;
}

std::string copy_telemetry() { return kTelemetryCopy; }

std::string insert_command(Dialect d) {
  return "INSERT INTO commands (session_id, timestamp, command, params, result, duration_ms) VALUES (" +
         placeholders(d, 1, 6) + ")";
}

std::string list_sessions(Dialect d, bool by_drone, bool by_start) {
  Numbering n{d};
  // The constant condition lets each optional filter begin with AND. With only by_start in
  // PostgreSQL, the start time is $1 and the limit $2.
  std::string q = "SELECT * FROM sessions WHERE 1=1";
  if (by_drone) q += " AND drone_id = " + n();
  if (by_start) q += " AND start_time > " + n();
  return q + " ORDER BY start_time DESC LIMIT " + n();
}

// Both time bounds are inclusive, unlike the strict one in list_sessions(). Rows come oldest
// first, so the limit cuts off the latest samples. SQLite compares these TEXT timestamps as
// strings, so stored and bound values need one sortable format.
std::string select_telemetry(Dialect d, bool from_start, bool to_end) {
  Numbering n{d};
  std::string q = "SELECT * FROM telemetry WHERE session_id = " + n();
  if (from_start) q += " AND timestamp >= " + n();
  if (to_end) q += " AND timestamp <= " + n();
  return q + " ORDER BY timestamp ASC LIMIT " + n();
}

std::string select_commands(Dialect d, bool by_name) {
  Numbering n{d};
  std::string q = "SELECT * FROM commands WHERE session_id = " + n();
  // SQLite's LIKE ignores ASCII case by default, so PostgreSQL needs ILIKE to match alike.
  // Wildcards must be part of the bound value. This query takes no limit.
  if (by_name) q += (d == Dialect::SQLite ? " AND command LIKE " : " AND command ILIKE ") + n();
  return q + " ORDER BY timestamp ASC";
}

}  // namespace tarvik::logging::session_sql
