// The session stores' rules for the values they write and read, shared by both stores with no
// Python in sight: which values a column takes (refused with a sql::DatabaseError of category
// Data, as PostgreSQL would refuse them, before anything is written), each operation's statement
// and values, a moment's local reading and the record tables read from result rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarvik/logging/journal/local_time.hpp"
#include "tarvik/logging/store/session_sql.hpp"
#include "tarvik/logging/store/sql_value.hpp"

namespace tarvik::logging::session_values {

using session_sql::Dialect;

// A statement and its values, as both stores build them from an operation's arguments.
struct Query {
  std::string sql;
  sql::Params params;
};

// ---- values going in ------------------------------------------------------------------------

// Throws the Data error `message` with `sqlstate`.
[[noreturn]] void refuse_data(const std::string& message, const char* sqlstate);
// An integer column's value as PostgreSQL takes it (both stores keep this rule): an integer
// within 32 bits, a real number without a fraction, or a text of decimal digits with an
// optional sign and surrounding blanks; bytes are refused, None passes (the column refuses it).
sql::Param integer_column(sql::Param p);
// A number column's value: bytes are refused in both stores (PostgreSQL would read them as the
// column's binary form, SQLite keep a blob). `type` names the column's type, `what` the value.
sql::Param refuse_bytes(sql::Param p, const char* type, const std::string& what);
// NaN has no place in the stores.
void refuse_nan(const sql::Param& p, const std::string& what);
// The checks of one telemetry measurement (`outer`, `inner` or null: its place in the snapshot).
void check_measurement(const sql::Param& p, const char* outer, const char* inner, const char* type);
// Command parameters as JSON text: NaN or an infinity outside its strings, or an escaped lone
// surrogate (half of a UTF-16 pair, which a database's JSON type cannot hold), is refused.
void check_params_json(const std::string& text);
bool json_has_non_finite(const std::string& text);
bool json_has_lone_surrogate(const std::string& text);
// A date-time as the dialect keeps it: ISO-8601 text (SQLite), a moment (PostgreSQL; a naive
// time is placed in the local zone with its `fold`).
sql::Param time_param(const IsoTime& t, int fold, Dialect d);
// The local time now as the dialect keeps it (PostgreSQL reads it on the connection).
sql::Param now_param(Dialect d);

// The values come converted (and, for a column with a rule above, checked) in their order.
Query start_session(Dialect d, const std::string& session_id, sql::Param drone_id, sql::Param notes,
                    sql::Param drone_address);
Query end_session(Dialect d, sql::Param session_id);
Query get_session(Dialect d, sql::Param session_id);
// The optional filters count as given whenever they are there (0 and "" filter too).
Query list_sessions(Dialect d, std::optional<sql::Param> drone_id, std::optional<sql::Param> start_after,
                    sql::Param limit);
Query telemetry(Dialect d, sql::Param session_id, std::optional<sql::Param> start, std::optional<sql::Param> end,
                sql::Param limit);
// `json`: the parameters' text, checked; NaN in `result` or `duration_ms` is refused.
Query log_command(Dialect d, sql::Param session_id, sql::Param command, std::string json, sql::Param result,
                  sql::Param duration_ms);
// command_filter: the pattern "%" + filter + "%", not escaped (LIKE in SQLite, ILIKE in PostgreSQL).
Query commands(Dialect d, sql::Param session_id, const std::optional<std::string>& command_filter);

// ---- values coming out ----------------------------------------------------------------------

// A stored moment in the local zone (`offset_s`: its UTC offset), or, when that zone puts it
// outside the years 1 to 9999, in UTC, or with the offset nearest to UTC that holds it.
CivilTime local_moment(std::int64_t us_utc, int& offset_s);

// How a record field is read from the column of its name.
enum class Read : std::uint8_t {
  Plain,         // the value as it comes
  Time,          // a date-time: ISO text in SQLite, a moment in PostgreSQL
  OptionalTime,  // as Time; NULL (and in SQLite the empty text) leaves the field not given
  Optional,      // NULL leaves the field not given
  Params,        // JSON text of the parameters; NULL, empty or JSON null give {}
};

struct FieldRead {
  const char* name;
  Read how;
};

// The fields of FlightSession, TelemetryRecord and CommandRecord, each from its column.
std::span<const FieldRead> session_fields();
std::span<const FieldRead> telemetry_fields();
std::span<const FieldRead> command_fields();

constexpr std::size_t kMissingColumn = static_cast<std::size_t>(-1);
// Each field's column in `rows`; an optional field's column may be missing (a store made before
// it, read as it is: kMissingColumn), any other missing one throws.
std::vector<std::size_t> field_columns(const sql::Rows& rows, std::span<const FieldRead> fields);
// Whether a cell leaves an OptionalTime field not given in the dialect.
bool time_not_given(const sql::Cell& c, Dialect d);

}  // namespace tarvik::logging::session_values
