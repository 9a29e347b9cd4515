// The report's readers of a session store: a SQLite file through the store's own connection
// (read-only) and a PostgreSQL DSN through the store's own libpq connection. Rows go straight
// into a Flight (no record objects), in one read transaction (one snapshot), nothing made or
// changed. No Python: the binding calls them with the GIL released.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik/report/flight_report.hpp"

namespace tarvik::logging::report {

// Asked between the slices of every wait and as rows are read; true: stop now.
using StopCheck = std::function<bool()>;
// The stop check said stop (Ctrl-C): the caller raises what stopped it.
struct Stopped {};

// The session a reader takes: `session` (none: the store's latest), and the line when the
// store has no session of that id.
struct SessionChoice {
  std::optional<std::string> session;
  std::string unknown_text;
};

// "SQLite format 3\0" heads the file.
bool is_sqlite_file(const std::string& path);

// The run of the chosen session from a SQLite store opened read-only: neither the file nor its
// -wal is written. Failures are ReportError lines naming the file; a stop is Stopped.
Flight read_sqlite_store(const std::string& path, const SessionChoice& choice, const StopCheck& stop);

// The same from a PostgreSQL store. Each wait for the server is bounded by the read time-out
// (the connect time-out libpq resolved when above 0, else kPgReadTimeoutS): a frozen server ends
// the read with one line. Failures are ReportError lines (the DSN never in them); a stop is
// Stopped.
inline constexpr int kPgReadTimeoutS = 30;
Flight read_postgres_store(const std::string& dsn, const SessionChoice& choice, const StopCheck& stop);

// Lines joined with "; ", blanks around them dropped (a server's message with a DETAIL line).
std::string one_line(std::string_view text);
// A text in a message, on one line: control characters as \xNN, secrets masked.
std::string shown_text(std::string_view text);
// A path in a message: one line, bytes that are not UTF-8 as \xNN (as the host decodes them with
// backslashreplace), secrets masked.
std::string shown_path(const std::string& path);

}  // namespace tarvik::logging::report
