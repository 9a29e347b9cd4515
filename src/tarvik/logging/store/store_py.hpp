// What both session stores share on the Python side: the database error classes, values
// turned into bound parameters, snapshots into telemetry rows, result cells back into Python
// values and rows into the session records.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "tarvik/logging/store/session_sql.hpp"
#include "tarvik/logging/store/session_values.hpp"
#include "tarvik/logging/store/sql_value.hpp"

namespace tarvik::logging::py_store {

namespace py = pybind11;
using session_sql::Dialect;

// The Python class of a database error category (tarvik.logging.errors).
py::object error_class(sql::DatabaseError::Category category);
// Raises the Python face of `e` (GIL held).
[[noreturn]] void raise(const sql::DatabaseError& e);
// Runs `f`, a store error it throws raised as its Python face (the GIL held once `f` is left).
template <class F>
auto raising(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const sql::DatabaseError& e) {
    raise(e);
  }
}

// A value bound as it is: None, int (also bool), float, str, bytes, or a number through
// __index__ / __float__. `position` (from 1) names it in the error for anything else.
sql::Param param(py::handle value, std::size_t position);
// A date-time bound as the dialect keeps it: ISO-8601 text (SQLite), a moment (PostgreSQL).
// Anything but a datetime is refused with a TypeError naming `what`.
sql::Param time_param(py::handle value, Dialect d, const char* what);

// The fourteen values of one telemetry row from a snapshot, read in column order.
void telemetry_params(py::handle session_id, py::handle data, Dialect d, sql::Params& out);

// The command parameters as JSON text (the host's default json.dumps form). Only a dict is
// taken: anything else (None included) is refused with a ValueError before anything is written.
std::string params_json(py::handle params);

// A statement and its values (session_values.hpp builds them, from the converted arguments).
using Query = session_values::Query;
Query start_session_query(Dialect d, const std::string& session_id, py::handle drone_id, py::handle notes,
                          py::handle drone_address);
Query end_session_query(Dialect d, py::handle session_id);
Query get_session_query(Dialect d, py::handle session_id);
// The optional filters count as given whenever they are not None (0 and "" filter too).
Query list_sessions_query(Dialect d, py::handle drone_id, py::handle start_after, py::handle limit);
Query telemetry_query(Dialect d, py::handle session_id, py::handle start, py::handle end, py::handle limit);
Query log_command_query(Dialect d, py::handle session_id, py::handle command, py::handle params, py::handle result,
                        py::handle duration_ms);
// command_filter: the pattern "%" + filter + "%", not escaped (LIKE in SQLite, ILIKE in PostgreSQL).
Query commands_query(Dialect d, py::handle session_id, py::handle command_filter);

// One result cell as a Python value.
py::object cell_value(const sql::Cell& c);

// The records of result rows, built by field name.
py::list sessions(const sql::Rows& rows, Dialect d);
py::list telemetry_records(const sql::Rows& rows, Dialect d);
py::list command_records(const sql::Rows& rows, Dialect d);

}  // namespace tarvik::logging::py_store
