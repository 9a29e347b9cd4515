// tarvik.logging: the flight session store and the two JSON Lines journals. The PostgreSQL
// store's module loads without libpq (the library is opened when a store is first built);
// should that module fail to import, PostgresLogger is None and everything else still loads.
#include "bind/module.hpp"

namespace py = pybind11;

TARVIK_PY_PACKAGE(logging, "tarvik.logging", m) {
  m.doc() = "Flight session stores (SQLite, PostgreSQL) and the JSON Lines journals.";
  auto bind = [&](const char* module, std::initializer_list<const char*> names) {
    py::module_ source = py::module_::import(module);
    for (const char* name : names) m.attr(name) = source.attr(name);
  };
  bind("tarvik.logging.base", {"FlightLogger"});
  bind("tarvik.logging.models", {"FlightSession", "TelemetryRecord", "CommandRecord"});
  bind("tarvik.logging.sqlite_logger", {"SQLiteLogger"});
  bind("tarvik.logging.file_logger", {"FileLoggerMiddleware"});
  bind("tarvik.logging.command_logger", {"CommandLogger", "create_logging_wrapper"});
  // As "from .postgres_logger import PostgresLogger": an import failure of any kind, a missing
  // name included, leaves None; any other failure ends the package's import.
  m.attr("PostgresLogger") = py::none();
  try {
    py::module_ pg = py::module_::import("tarvik.logging.postgres_logger");
    if (py::hasattr(pg, "PostgresLogger")) m.attr("PostgresLogger") = pg.attr("PostgresLogger");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  py::list all;
  for (const char* name : {"FlightLogger", "FlightSession", "TelemetryRecord", "CommandRecord", "SQLiteLogger",
                           "PostgresLogger", "FileLoggerMiddleware", "CommandLogger", "create_logging_wrapper"})
    all.append(name);
  m.attr("__all__") = all;
}
