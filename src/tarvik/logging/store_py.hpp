// What both session stores share on the Python side: the database error classes, values
// turned into bound parameters, snapshots into telemetry rows, result cells back into Python
// values and rows into the session records.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "tarvik/logging/session_sql.hpp"
#include "tarvik/logging/sql_value.hpp"

namespace tarvik::logging::py_store {

namespace py = pybind11;
using session_sql::Dialect;

// The Python class of a database error category (tarvik.logging.errors).
py::object error_class(sql::DatabaseError::Category category);
// Raises the Python face of `e` (GIL held).
[[noreturn]] void raise(const sql::DatabaseError& e);

// A value bound as it is: None, int (also bool), float, str, bytes, or a number through
// __index__ / __float__. `position` (from 1) names it in the error for anything else.
sql::Param param(py::handle value, std::size_t position);
// A date-time bound as the dialect keeps it: ISO-8601 text (SQLite), a moment (PostgreSQL).
// Anything but a datetime is refused with a TypeError naming `what`.
sql::Param time_param(py::handle value, Dialect d, const char* what);
// The local time now as the dialect keeps it (PostgreSQL reads it on the connection).
sql::Param now_param(Dialect d);

// The fourteen values of one telemetry row from a snapshot, read in column order.
void telemetry_params(py::handle session_id, py::handle data, Dialect d, sql::Params& out);

// The command parameters as JSON text (the host's default json.dumps form). Only a dict is
// taken: anything else (None included) is refused with a ValueError before anything is written.
std::string params_json(py::handle params);

// One result cell as a Python value.
py::object cell_value(const sql::Cell& c);

// The records of result rows, built by field name.
py::list sessions(const sql::Rows& rows, Dialect d);
py::list telemetry_records(const sql::Rows& rows, Dialect d);
py::list command_records(const sql::Rows& rows, Dialect d);

}  // namespace tarvik::logging::py_store
