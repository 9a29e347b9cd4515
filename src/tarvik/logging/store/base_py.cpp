// tarvik.logging.base: FlightLogger, the interface of the flight session stores.
#include "bind/model/abstract.hpp"
#include "bind/module.hpp"

namespace py = pybind11;

namespace {

struct Operation {
  const char* name;
  const char* doc;
};

// In slot order.
constexpr Operation kOperations[] = {
    {"start_session",
     "start_session(self, drone_id: int, notes: str | None = None, drone_address: str | None = None) -> str\n\n"
     "Open a new session for the drone, starting now; return its id. drone_address: the drone's IP address "
     "as text, kept with the session (drones with one id are told apart by it)."},
    {"end_session", "end_session(self, session_id: str) -> None\n\nSet the session's end time to now."},
    {"get_session",
     "get_session(self, session_id: str) -> FlightSession | None\n\nThe session, or None when no session has this id."},
    {"list_sessions",
     "list_sessions(self, drone_id: int | None = None, start_after: datetime | None = None, limit: int = 100) "
     "-> list[FlightSession]\n\n"
     "Sessions newest first, at most `limit`; only the drone's when drone_id is given, only those started after "
     "start_after when it is given."},
    {"log_telemetry",
     "log_telemetry(self, session_id: str, data: FlightData) -> None\n\n"
     "Store one telemetry sample of the snapshot, with the snapshot's own time."},
    {"log_telemetry_batch",
     "log_telemetry_batch(self, session_id: str, data: list[FlightData]) -> None\n\n"
     "Store one sample per snapshot, in list order."},
    {"get_telemetry",
     "get_telemetry(self, session_id: str, start: datetime | None = None, end: datetime | None = None, "
     "limit: int = 10000) -> list[TelemetryRecord]\n\n"
     "The session's samples oldest first, at most `limit`, within start and end (inclusive) when given."},
    {"log_command",
     "log_command(self, session_id: str, command: str, params: dict, result: int, duration_ms: float) -> None\n\n"
     "Store one command with its parameters, result code and duration, stamped now."},
    {"get_commands",
     "get_commands(self, session_id: str, command_filter: str | None = None) -> list[CommandRecord]\n\n"
     "The session's commands oldest first; only those whose name contains command_filter when it is given."},
    {"close", "close(self) -> None\n\nRelease what the store holds between calls."},
};

}  // namespace

TARVIK_PY_MODULE(logging_base, "tarvik.logging.base", m) {
  // The modules of the values the interface speaks of come first: FlightData, the records.
  py::module_::import("tarvik.core.models");
  py::module_::import("tarvik.logging.models");
  py::dict ns;
  ns["__doc__"] =
      "Interface of the flight session stores: sessions, their telemetry and their commands.\n\n"
      "Every operation is abstract; a store that lacks any of them cannot be instantiated.";
  for (const Operation& op : kOperations)
    ns[op.name] = tarvik::bind::abstract_method(std::string("FlightLogger.") + op.name, op.doc);
  m.attr("FlightLogger") = tarvik::bind::abstract_class("tarvik.logging.base", "FlightLogger", py::tuple(), ns);
}
