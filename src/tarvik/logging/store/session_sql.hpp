// The session store's tables in both SQL dialects and the statements both stores run.
// Statement texts are fixed; only the optional filters of the list queries vary, and every
// value is a bound parameter ("?" in SQLite, "$n" in PostgreSQL).
#pragma once

#include <string>
#include <vector>

namespace tarvik::logging::session_sql {

enum class Dialect { SQLite, Postgres };

// The whole table script (three tables, five indexes), run as one multi-statement text.
const std::string& schema(Dialect d);

// The names of the script's tables and indexes, and the script for those not in `present` only
// (the whole when none is). PostgreSQL: find_schema_names() lists those the current schema holds,
// read from the catalog without locking the tables.
std::vector<std::string> schema_names();
std::string missing_schema(Dialect d, const std::vector<std::string>& present);
std::string find_schema_names();

std::string insert_session(Dialect d);
// Adds the sessions' drone_address column to a store made before it; run only when the store
// lacks the column (SQLite: PRAGMA table_info(sessions); PostgreSQL: find_session_address()), in
// a transaction of its own: it locks sessions against every reader and writer.
std::string add_session_address(Dialect d);
inline constexpr const char* kSessionAddressColumn = "drone_address";
// One row where the sessions table the search path finds has the column (PostgreSQL only).
std::string find_session_address();
std::string end_session(Dialect d);
std::string select_session(Dialect d);
std::string insert_telemetry(Dialect d);
std::string insert_command(Dialect d);

// Bulk form of the telemetry insert: one statement for `rows` snapshots, parameters numbered on
// (PostgreSQL only).
std::string insert_telemetry_rows(std::size_t rows);
// The same rows as one COPY in binary format, columns in the insert's order (PostgreSQL only).
std::string copy_telemetry();

// The queries with optional filters. The flags say which filters are present; the limit is
// always last.
std::string list_sessions(Dialect d, bool by_drone, bool by_start);
std::string select_telemetry(Dialect d, bool from_start, bool to_end);
std::string select_commands(Dialect d, bool by_name);

}  // namespace tarvik::logging::session_sql
