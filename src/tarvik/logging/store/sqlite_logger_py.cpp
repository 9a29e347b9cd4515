// tarvik.logging.sqlite_logger: SQLiteLogger, the session store on one local SQLite file.
#include <utility>

#include "bind/interruptible.hpp"
#include "bind/model/abstract.hpp"
#include "bind/module.hpp"
#include "tarvik/logging/journal/local_time.hpp"
#include "tarvik/logging/store/session_id.hpp"
#include "tarvik/logging/store/session_sql.hpp"
#include "tarvik/logging/store/sqlite_db.hpp"
#include "tarvik/logging/store/store_py.hpp"

namespace py = pybind11;

namespace {

namespace ps = tarvik::logging::py_store;
namespace sq = tarvik::logging::session_sql;
namespace sql = tarvik::logging::sql;
using tarvik::logging::sqlite::Database;
using sq::Dialect;

constexpr Dialect kSqliteDialect = Dialect::SQLite;

// The file's path: SQLite reads it up to its first NUL, so one holding a NUL is refused before
// anything is opened (another file would be).
Database database_of(py::handle self) {
  // db_path is read anew for each operation, so assigning a new one moves later calls to that
  // file. fsencode takes str, bytes or a path object and gives the name in the file system's own
  // bytes, which keeps a POSIX name that is not valid UTF-8 intact.
  py::object path = py::module_::import("os").attr("fsencode")(self.attr("db_path"));
  std::string text = path.cast<std::string>();
  if (text.find('\0') != std::string::npos) throw py::value_error("db_path must not contain a NUL character");
  return Database(std::move(text));
}

// Runs database work with the GIL released; what ends any wait of the library (Ctrl-C, a cancel,
// the run's stop) stops it and is raised here.
template <class F>
auto blocking(F&& work) {
  tarvik::bind::StopPoll stop;
  auto check = stop.fn();
  // The release lasts just for this lambda: it ends on return and on a throw alike, so the GIL is
  // held again before the lines below raise anything or a catch block makes Python objects. The
  // work itself must touch no Python object.
  auto released = [&] {
    tarvik::bind::GilRelease nogil;
    return work(check);
  };
  try {
    // A stop can be noted while the work still runs to its end. It is raised here all the same, so
    // a caller can see an interrupt from a write that was committed.
    if constexpr (std::is_void_v<decltype(work(check))>) {
      released();
      stop.rethrow_if_raised();
    } else {
      auto r = released();
      stop.rethrow_if_raised();
      return r;
    }
  } catch (const sql::Interrupted&) {
    stop.rethrow();
  } catch (const sql::DatabaseError& e) {
    ps::raise(e);
  }
}

void execute(py::handle self, const ps::Query& q) {
  Database db = database_of(self);
  blocking([&](const auto& stop) { db.execute(q.sql, q.params, stop); });
}

sql::Rows fetch(py::handle self, const ps::Query& q) {
  Database db = database_of(self);
  return blocking([&](const auto& stop) { return db.fetch(q.sql, q.params, stop); });
}

// A connection of the store's file for code that wants one of its own (_get_conn): statements
// run as given (no transaction is opened for them), rows come back as tuples.
class Connection {
 public:
  explicit Connection(const std::string& path) {
    guard([&] {
      conn_ = std::make_unique<tarvik::logging::sqlite::Connection>(path, nullptr);
      return 0;
    });
  }
  // Parameters are converted in order and numbered from 1 for error texts, so in (7, object()) the
  // second is reported as parameter 2. This happens before the closed check: a bad value on a
  // closed connection raises the value's error.
  py::list execute(const std::string& statement, py::iterable parameters) {
    sql::Params params;
    std::size_t i = 0;
    for (py::handle p : parameters) params.push_back(ps::param(p, ++i));
    auto& c = conn();
    sql::Rows rows = guard([&] { return c.query(statement, params); });
    py::list out;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      py::tuple t(rows.columns.size());
      for (std::size_t col = 0; col < rows.columns.size(); ++col) t[col] = ps::cell_value(rows.at(r, col));
      out.append(t);
    }
    return out;
  }
  // Does nothing when no transaction is open, where SQLite would refuse COMMIT. __exit__ relies on
  // this, since a with block may never have run BEGIN.
  void commit() {
    auto& c = conn();
    if (c.in_transaction()) guard([&] {
        c.commit();
        return 0;
      });
  }
  void rollback() { conn().rollback(); }
  // A second close does nothing, because reset on an empty pointer has no effect; execute, commit
  // and rollback then raise ProgrammingError through conn().
  void close() { conn_.reset(); }

 private:
  // The methods that use the connection reach it through here. ps::raise throws, so the
  // dereference is not reached with an empty pointer.
  tarvik::logging::sqlite::Connection& conn() {
    if (!conn_)
      ps::raise(sql::DatabaseError(sql::DatabaseError::Category::Programming, "Cannot operate on a closed database."));
    return *conn_;
  }
  // raising encloses the release: a database error first unwinds GilRelease, which takes the GIL
  // back, and then becomes a Python exception. The other nesting would build that exception
  // without the GIL.
  template <class F>
  static auto guard(F&& f) -> decltype(f()) {
    return ps::raising([&] {
      tarvik::bind::GilRelease nogil;
      return f();
    });
  }
  // Empty once closed. Holding a pointer also lets this class be moved out of _get_conn, which the
  // non-copyable connection itself could not be.
  std::unique_ptr<tarvik::logging::sqlite::Connection> conn_;
};

}  // namespace

TARVIK_PY_MODULE(logging_sqlite_logger, "tarvik.logging.sqlite_logger", m) {
  using tarvik::bind::instance_method;
  py::object flight_logger = py::module_::import("tarvik.logging.base").attr("FlightLogger");
  py::module_ errors = py::module_::import("tarvik.logging.errors");
  py::module_::import("tarvik.logging.models");

  py::class_<Connection>(m, "Connection", "A connection of a store's database file (SQLiteLogger._get_conn).")
      .def("execute", &Connection::execute, py::arg("sql"), py::arg("parameters") = py::tuple(),
           "Run one statement with its parameters; the rows it yields, as tuples.")
      .def("commit", &Connection::commit)
      .def("rollback", &Connection::rollback)
      .def("close", &Connection::close)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Connection& c, py::object type, py::object, py::object) {
        // A block that ends normally commits, a raising one rolls back, and returning false lets
        // the exception go on. The connection stays open after the block; the caller closes it.
        if (type.is_none()) c.commit();
        else c.rollback();
        return false;
      });

  auto method = [](const char* name, auto&& f, auto&&... extra) {
    return instance_method(name, std::forward<decltype(f)>(f), extra...);
  };

  // The class is assembled from this dict, and its methods reach SCHEMA, _init_db and close
  // through self, so a subclass that overrides one of these is honoured.
  py::dict ns;
  ns["__doc__"] =
      "Flight session store on one local SQLite file (write-ahead log). Every operation opens its own "
      "connection, so one store may be used from several threads at once.";
  ns["SCHEMA"] = sq::schema(kSqliteDialect);

  // The function is called initialize inside because pybind11 treats one named __init__ as the
  // constructor of a bound C++ type, which self is not.
  ns["__init__"] = method(
      "initialize",
      [](py::object self, py::object db_path) {
        // db_path must be set before _init_db, which reads it through database_of.
        self.attr("db_path") = py::module_::import("pathlib").attr("Path")(db_path);
        self.attr("_init_db")();
      },
      py::arg("self"), py::arg("db_path") = "flight_logs.db");

  ns["_init_db"] = method(
      "_init_db",
      [](py::object self) {
        std::string schema = py::str(self.attr("SCHEMA"));
        Database db = database_of(self);
        // The schema runs at every construction, on an existing file too, so its statements have
        // to bear repeating. It comes before add_column because ALTER TABLE needs the sessions
        // table to exist.
        blocking([&](const auto& stop) { db.init(schema, stop); });
        // A store made before sessions named their drone's address gets the column, once.
        blocking([&](const auto& stop) {
          db.add_column("sessions", sq::kSessionAddressColumn, sq::add_session_address(kSqliteDialect), stop);
        });
      },
      py::arg("self"));

  ns["_get_conn"] = method(
      "_get_conn",
      [](py::object self) { return Connection(database_of(self).path()); }, py::arg("self"));

  ns["start_session"] = method(
      "start_session",
      [](py::object self, py::object drone_id, py::object notes, py::object drone_address) {
        // The id is made before the insert and returned after the commit, so a failed insert hands
        // no id to the caller.
        std::string id = tarvik::logging::new_session_id();
        execute(self, ps::start_session_query(kSqliteDialect, id, drone_id, notes, drone_address));
        return id;
      },
      py::arg("self"), py::arg("drone_id"), py::arg("notes") = py::none(), py::arg("drone_address") = py::none());

  ns["end_session"] = method(
      "end_session",
      [](py::object self, py::object session_id) {
        execute(self, ps::end_session_query(kSqliteDialect, session_id));
      },
      py::arg("self"), py::arg("session_id"));

  ns["get_session"] = method(
      "get_session",
      [](py::object self, py::object session_id) -> py::object {
        sql::Rows rows = fetch(self, ps::get_session_query(kSqliteDialect, session_id));
        // An unknown id gives None, not an error; the explicit return type is needed since the two
        // returns differ in type.
        if (rows.size() == 0) return py::none();
        return ps::sessions(rows, kSqliteDialect)[0];
      },
      py::arg("self"), py::arg("session_id"));

  ns["list_sessions"] = method(
      "list_sessions",
      [](py::object self, py::object drone_id, py::object start_after, py::object limit) {
        return ps::sessions(fetch(self, ps::list_sessions_query(kSqliteDialect, drone_id, start_after, limit)), kSqliteDialect);
      },
      py::arg("self"), py::arg("drone_id") = py::none(), py::arg("start_after") = py::none(), py::arg("limit") = 100);

  ns["log_telemetry"] = method(
      "log_telemetry",
      [](py::object self, py::object session_id, py::object data) {
        ps::Query q{sq::insert_telemetry(kSqliteDialect), {}};
        ps::telemetry_params(session_id, data, kSqliteDialect, q.params);
        execute(self, q);
      },
      py::arg("self"), py::arg("session_id"), py::arg("data"));

  ns["log_telemetry_batch"] = method(
      "log_telemetry_batch",
      [](py::object self, py::object session_id, py::object data) {
        // All snapshots are converted before the file is opened, so one bad value raises with
        // nothing written. data may be any iterable and is walked once.
        std::vector<sql::Params> rows;
        for (py::handle snapshot : data) {
          sql::Params p;
          p.reserve(14);
          ps::telemetry_params(session_id, snapshot, kSqliteDialect, p);
          rows.push_back(std::move(p));
        }
        Database db = database_of(self);
        blocking([&](const auto& stop) { db.execute_many(sq::insert_telemetry(kSqliteDialect), rows, stop); });
      },
      py::arg("self"), py::arg("session_id"), py::arg("data"));

  ns["get_telemetry"] = method(
      "get_telemetry",
      [](py::object self, py::object session_id, py::object start, py::object end, py::object limit) {
        return ps::telemetry_records(fetch(self, ps::telemetry_query(kSqliteDialect, session_id, start, end, limit)),
                                     kSqliteDialect);
      },
      py::arg("self"), py::arg("session_id"), py::arg("start") = py::none(), py::arg("end") = py::none(),
      py::arg("limit") = 10000);

  ns["log_command"] = method(
      "log_command",
      [](py::object self, py::object session_id, py::object command, py::object params, py::object result,
         py::object duration_ms) {
        execute(self, ps::log_command_query(kSqliteDialect, session_id, command, params, result, duration_ms));
      },
      py::arg("self"), py::arg("session_id"), py::arg("command"), py::arg("params"), py::arg("result"),
      py::arg("duration_ms"));

  ns["get_commands"] = method(
      "get_commands",
      [](py::object self, py::object session_id, py::object command_filter) {
        return ps::command_records(fetch(self, ps::commands_query(kSqliteDialect, session_id, command_filter)), kSqliteDialect);
      },
      py::arg("self"), py::arg("session_id"), py::arg("command_filter") = py::none());

  ns["close"] = method(
      "close", [](py::object) {}, py::arg("self"), "Nothing to release: the store holds no connection.");
  ns["__enter__"] = method("__enter__", [](py::object self) { return self; }, py::arg("self"));
  ns["__exit__"] = method(
      "__exit__",
      [](py::object self, py::object, py::object, py::object) {
        self.attr("close")();
        return py::none();
      },
      py::arg("self"), py::arg("exc_type"), py::arg("exc"), py::arg("tb"));
  // str() comes before repr() so the path prints as text: SQLiteLogger(db_path='flight_logs.db')
  // rather than with a path class name inside.
  ns["__repr__"] = method(
      "__repr__",
      [](py::object self) { return "SQLiteLogger(db_path=" + py::repr(py::str(self.attr("db_path"))).cast<std::string>() + ")"; },
      py::arg("self"));

  m.attr("SQLiteLogger") =
      tarvik::bind::abstract_class("tarvik.logging.sqlite_logger", "SQLiteLogger", py::make_tuple(flight_logger), ns);
  // These are the same class objects as in errors, so an except clause matches under either name.
  for (const char* name : {"Error", "DatabaseError", "IntegrityError", "OperationalError"})
    m.attr(name) = errors.attr(name);
}
