// tarvik.logging.errors and the conversions both session stores share.
#include "tarvik/logging/store/store_py.hpp"

#include <datetime.h>

#include <cstring>
#include <map>
#include <span>
#include <vector>

#include "bind/model/json_py.hpp"
#include "bind/module.hpp"
#include "bind/pyclass.hpp"
#include "tarvik/logging/journal/local_time.hpp"
#include "tarvik/logging/store/session_values.hpp"

namespace tarvik::logging::py_store {

namespace sv = session_values;

namespace {

using Category = sql::DatabaseError::Category;

// Objects that live for the whole process (never freed: classes outlive every store).
struct Globals {
  py::object error, interface_error, database_error, data_error, operational_error, integrity_error,
      internal_error, programming_error;
  py::object json_loads, fromisoformat;
  py::object session_cls, telemetry_cls, command_cls;
  std::map<int, py::object> zones;  // UTC offset in seconds -> timezone
};

Globals* g = nullptr;

Globals& globals() {
  // g is null until the errors module's init sets it. Importing that module here runs the init, so
  // a caller gets working classes whether or not anything imported errors before.
  if (!g) py::module_::import("tarvik.logging.errors");
  return *g;
}

// The host's JSON reader and ISO parser, imported when first needed (loading the package
// imports neither).
const py::object& json_loads() {
  Globals& gl = globals();
  if (!gl.json_loads) gl.json_loads = py::module_::import("json").attr("loads");
  return gl.json_loads;
}

const py::object& fromisoformat() {
  Globals& gl = globals();
  if (!gl.fromisoformat) gl.fromisoformat = py::module_::import("datetime").attr("datetime").attr("fromisoformat");
  return gl.fromisoformat;
}

void import_datetime() {
  // PyDateTimeAPI is a static pointer of this source file and the datetime macros read it
  // unchecked, so this must run before any of them. A failed import leaves it null with a Python
  // error set.
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
  }
}

// The record classes, looked up once the models module exists.
void load_records() {
  Globals& gl = globals();
  if (gl.session_cls) return;
  py::module_ models = py::module_::import("tarvik.logging.models");
  gl.session_cls = models.attr("FlightSession");
  gl.telemetry_cls = models.attr("TelemetryRecord");
  gl.command_cls = models.attr("CommandRecord");
}

std::string type_name(py::handle v) { return Py_TYPE(v.ptr())->tp_name; }

std::string utf8(py::handle s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (!p) throw py::error_already_set();
  return std::string(p, static_cast<std::size_t>(n));
}

py::object text(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// Fields of a datetime and its UTC offset, if it has one.
IsoTime fields_of(py::handle dt) {
  // The macros check nothing, so the caller must have run import_datetime and made sure dt is a
  // datetime, as time_param does.
  IsoTime r;
  PyObject* o = dt.ptr();
  r.time = CivilTime{PyDateTime_GET_YEAR(o),           PyDateTime_GET_MONTH(o),
                     PyDateTime_GET_DAY(o),            PyDateTime_DATE_GET_HOUR(o),
                     PyDateTime_DATE_GET_MINUTE(o),    PyDateTime_DATE_GET_SECOND(o),
                     PyDateTime_DATE_GET_MICROSECOND(o)};
  PyObject* tz = PyDateTime_DATE_GET_TZINFO(o);
  if (tz != Py_None) {
    py::object off = py::reinterpret_borrow<py::object>(dt).attr("utcoffset")();
    if (!off.is_none()) {
      PyObject* d = off.ptr();
      // A negative offset has negative days and positive seconds: -03:30 is days -1 and seconds
      // 73800, so (-86400 + 73800) * 1000000 gives -12600000000. The cast comes first so that the
      // sum and product are 64-bit.
      r.offset_us = (static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(d)) * 86400 + PyDateTime_DELTA_GET_SECONDS(d)) *
                        1'000'000LL +
                    PyDateTime_DELTA_GET_MICROSECONDS(d);
    }
  }
  return r;
}

// Needs import_datetime first. Offset 0 gives datetime.timezone.utc itself; others are made once
// and shared. An offset of a day or more is refused by Python with ValueError and is not cached.
py::object zone(int offset_s) {
  Globals& gl = globals();
  auto it = gl.zones.find(offset_s);
  if (it != gl.zones.end()) return it->second;
  py::object delta = steal(PyDelta_FromDSU(0, offset_s, 0));
  py::object tz = offset_s == 0 ? py::reinterpret_borrow<py::object>(PyDateTime_TimeZone_UTC)
                                : steal(PyTimeZone_FromOffset(delta.ptr()));
  gl.zones.emplace(offset_s, tz);
  return tz;
}

py::object make_datetime(const CivilTime& t, PyObject* tz) {
  return steal(PyDateTimeAPI->DateTime_FromDateAndTime(t.year, t.month, t.day, t.hour, t.minute, t.second,
                                                       t.microsecond, tz, PyDateTimeAPI->DateTimeType));
}

// A stored ISO-8601 text as a datetime; texts of other shapes go to the host's parser, whose
// error a bad text raises.
py::object iso_datetime(const std::string& s) {
  if (auto t = parse_iso(s)) {
    // Text without an offset becomes naive. With +02:00 the offset is 7200000000 us, a whole
    // number of seconds, so zone(7200) is used; an offset with a fraction of a second cannot be a
    // zones key and falls through to fromisoformat.
    if (!t->offset_us) return make_datetime(t->time, Py_None);
    std::int64_t off = *t->offset_us;
    if (off % 1'000'000 == 0) return make_datetime(t->time, zone(static_cast<int>(off / 1'000'000)).ptr());
  }
  return fromisoformat()(text(s));
}

py::object time_value(const sql::Cell& c) {
  if (c.kind == sql::Cell::Kind::Text) return iso_datetime(c.text);
  return cell_value(c);
}

py::object params_value(const sql::Cell& c) {
  // Null and empty text both become a new empty dict, and empty text has to be caught before
  // json.loads, which would raise on it. A number or blob in the column is returned as stored.
  if (c.kind == sql::Cell::Kind::Null) return py::dict();
  if ((c.kind == sql::Cell::Kind::Text || c.kind == sql::Cell::Kind::Json) && c.text.empty()) return py::dict();
  if (c.kind != sql::Cell::Kind::Text && c.kind != sql::Cell::Kind::Json) return cell_value(c);
  py::object v = json_loads()(text(c.text));
  // A stored JSON null reads as no parameters, so one such row never makes a session's
  // commands unreadable.
  if (v.is_none()) return py::dict();
  return v;
}

// Many records at once make many small containers, none of them part of a cycle: the cyclic
// collector is paused while they are made instead of running over and over.
class CollectorPause {
 public:
  // PyGC_Disable returns whether the collector was on. The destructor turns it on again just in
  // that case, also when an exception leaves the scope, so a host that runs with it off, or an
  // outer pause, is left as it was.
  CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

sql::Param integer_column(py::handle v, std::size_t position) {
  sql::Param p = param(v, position);
  return raising([&] { return sv::integer_column(std::move(p)); });
}

sql::Param number_column(py::handle v, std::size_t position, const char* type, const char* what) {
  sql::Param p = param(v, position);
  return raising([&] { return sv::refuse_bytes(std::move(p), type, what); });
}

}  // namespace

// Category::Database, like a value outside the enum, falls to database_error. That class is the
// base of five of the others; InterfaceError derives from Error directly, so catching
// DatabaseError does not catch it.
py::object error_class(Category category) {
  Globals& gl = globals();
  switch (category) {
    case Category::Integrity: return gl.integrity_error;
    case Category::Operational: return gl.operational_error;
    case Category::Data: return gl.data_error;
    case Category::Programming: return gl.programming_error;
    case Category::Interface: return gl.interface_error;
    case Category::Internal: return gl.internal_error;
    case Category::Database: break;
  }
  return gl.database_error;
}

void raise(const sql::DatabaseError& e) {
  py::object cls = error_class(e.category());
  py::object exc = cls(e.what());
  auto opt = [](const std::string& s) -> py::object { return s.empty() ? py::object(py::none()) : py::str(s); };
  // Attributes are set just when the error carries them: without a code there is no
  // sqlite_errorcode, without an SQLSTATE no sqlstate, detail or hint. With an SQLSTATE, an empty
  // detail or hint is None.
  if (e.sqlite_code != 0) {
    exc.attr("sqlite_errorcode") = e.sqlite_code;
    exc.attr("sqlite_errorname") = e.sqlite_name;
  }
  if (!e.sqlstate.empty()) {
    exc.attr("sqlstate") = e.sqlstate;
    exc.attr("detail") = opt(e.detail);
    exc.attr("hint") = opt(e.hint);
  }
  PyErr_SetObject(cls.ptr(), exc.ptr());
  throw py::error_already_set();
}


sql::Param param(py::handle v, std::size_t position) {
  PyObject* o = v.ptr();
  if (o == Py_None) return sql::Param::null();
  // bool is a subclass of int, so True binds as 1. 2**63 sets overflow and is refused, while 2**63
  // - 1 still fits.
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow) throw py::value_error("parameter " + std::to_string(position) + ": Python int too large to bind as a 64-bit integer");
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return sql::Param::integer(x);
  }
  if (PyFloat_Check(o)) return sql::Param::real(PyFloat_AS_DOUBLE(o));
  if (PyUnicode_Check(o)) return sql::Param::str(utf8(v));
  if (PyBytes_Check(o))
    return sql::Param::blob(std::string(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o))));
  // __index__ is tried before __float__ because an integer-like type can offer both: a numpy int64
  // stays an integer instead of becoming a float. Each conversion yields an int or a float, so the
  // recursion goes one level deep. A Decimal has no __index__ and binds as the nearest double.
  if (PyIndex_Check(o)) return param(steal(PyNumber_Index(o)), position);
  if (Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float) return param(steal(PyNumber_Float(o)), position);
  sql::DatabaseError e(Category::Programming, "Error binding parameter " + std::to_string(position) + ": type '" +
                                                  type_name(v) + "' is not supported");
  raise(e);
}

sql::Param time_param(py::handle value, Dialect d, const char* what) {
  // PyDateTime_Check reads the API pointer, so the import comes first. A plain date is refused:
  // datetime derives from date, not the other way round.
  import_datetime();
  if (!PyDateTime_Check(value.ptr()))
    throw py::type_error(std::string(what) + " must be a datetime, not " + type_name(value));
  // fold tells which pass of a local hour repeated at a clock change is meant; the fields alone
  // cannot.
  return sv::time_param(fields_of(value), PyDateTime_DATE_GET_FOLD(value.ptr()), d);
}

// Appends 14 values: session_id, timestamp and the 12 entries of kPath in order. The sequence must
// match the placeholders of insert_telemetry. On a throw, out keeps what was appended so far, so
// the caller has to drop it.
void telemetry_params(py::handle session_id, py::handle data, Dialect d, sql::Params& out) {
  static const struct {
    const char* outer;
    const char* inner;
    const char* type;
  } kPath[] = {{"position", "x", "real"},         {"position", "y", "real"},
               {"position", "z", "real"},         {"velocity", "x", "real"},
               {"velocity", "y", "real"},         {"velocity", "z", "real"},
               {"orientation", "yaw", "real"},    {"orientation", "pitch", "real"},
               {"orientation", "roll", "real"},   {"altitude_tof", nullptr, "real"},
               {"battery_percent", nullptr, "integer"}, {"barrier", nullptr, "integer"}};
  out.push_back(param(session_id, 1));
  out.push_back(time_param(data.attr("timestamp"), d, "timestamp"));
  py::object parent;
  const char* parent_name = nullptr;
  std::size_t position = 3;
  for (const auto& p : kPath) {
    py::object v;
    if (p.inner) {
      // parent is kept while the outer name stays the same, so data.position is read once for x, y
      // and z. For that, entries with the same outer name have to stand together in kPath.
      if (!parent_name || std::strcmp(parent_name, p.outer) != 0) {
        parent = data.attr(p.outer);
        parent_name = p.outer;
      }
      v = parent.attr(p.inner);
    } else {
      v = data.attr(p.outer);
    }
    // Numbers run from 3 for position.x to 14 for barrier. check_measurement gets the converted
    // value, so it judges what would be bound and not the Python object.
    out.push_back(param(v, position++));
    raising([&] { sv::check_measurement(out.back(), p.outer, p.inner, p.type); });
  }
}

std::string params_json(py::handle params) {
  if (params.is_none())
    throw py::value_error("params must be a dict of the command's parameters, not None");
  if (!PyDict_Check(params.ptr()))
    throw py::value_error("params must be a dict of the command's parameters, not " + type_name(params));
  // The host's default json.dumps form: ", " and ": ", every character outside ASCII escaped.
  std::string text = tarvik::bind::json::dumps(params, {tarvik::json::kDefault, false});
  raising([&] { sv::check_params_json(text); });
  return text;
}

Query start_session_query(Dialect d, const std::string& session_id, py::handle drone_id, py::handle notes,
                          py::handle drone_address) {
  if (!drone_address.is_none() && !PyUnicode_Check(drone_address.ptr()))
    throw py::type_error("drone_address must be the drone's IP address as text, or None, not " +
                         type_name(drone_address));
  // The numbers 2, 4 and 5 serve error texts alone; sv::start_session sets the order in which the
  // values are bound.
  sql::Param id = integer_column(drone_id, 2);
  sql::Param n = param(notes, 4);
  return sv::start_session(d, session_id, std::move(id), std::move(n), param(drone_address, 5));
}

Query end_session_query(Dialect d, py::handle session_id) { return sv::end_session(d, param(session_id, 2)); }

Query get_session_query(Dialect d, py::handle session_id) { return sv::get_session(d, param(session_id, 1)); }

// The optional values, given whenever they are not None, take their places from `position` on.
std::optional<sql::Param> optional_param(py::handle v, std::size_t& position) {
  if (v.is_none()) return std::nullopt;
  return param(v, position++);
}

Query list_sessions_query(Dialect d, py::handle drone_id, py::handle start_after, py::handle limit) {
  std::size_t position = 1;
  std::optional<sql::Param> drone = optional_param(drone_id, position);
  std::optional<sql::Param> after;
  if (!start_after.is_none()) after = time_param(start_after, d, "start_after");
  // limit comes after whichever filters are given: 1 with none, 2 with one, 3 with both.
  // optional_param has already moved position past drone_id, so just start_after is added here.
  sql::Param l = param(limit, position + (after ? 1 : 0));
  return sv::list_sessions(d, std::move(drone), std::move(after), std::move(l));
}

Query telemetry_query(Dialect d, py::handle session_id, py::handle start, py::handle end, py::handle limit) {
  sql::Param id = param(session_id, 1);
  std::optional<sql::Param> from, to;
  if (!start.is_none()) from = time_param(start, d, "start");
  if (!end.is_none()) to = time_param(end, d, "end");
  sql::Param l = param(limit, 2 + (from ? 1 : 0) + (to ? 1 : 0));
  return sv::telemetry(d, std::move(id), std::move(from), std::move(to), std::move(l));
}

Query log_command_query(Dialect d, py::handle session_id, py::handle command, py::handle params, py::handle result,
                        py::handle duration_ms) {
  std::string json = params_json(params);
  sql::Param id = param(session_id, 1);
  sql::Param cmd = param(command, 3);
  sql::Param res = number_column(result, 5, "integer", "result");
  sql::Param ms = number_column(duration_ms, 6, "real", "duration_ms");
  return raising([&] { return sv::log_command(d, std::move(id), std::move(cmd), std::move(json), std::move(res), std::move(ms)); });
}

Query commands_query(Dialect d, py::handle session_id, py::handle command_filter) {
  sql::Param id = param(session_id, 1);
  std::optional<std::string> filter;
  // None leaves the filter unset; an empty str is still a filter and is passed on as one.
  if (!command_filter.is_none()) {
    if (!PyUnicode_Check(command_filter.ptr()))
      throw py::type_error("command_filter must be str, not " + type_name(command_filter));
    filter = utf8(command_filter);
  }
  return sv::commands(d, std::move(id), filter);
}

py::object cell_value(const sql::Cell& c) {
  switch (c.kind) {
    case sql::Cell::Kind::Null: return py::none();
    case sql::Cell::Kind::Int: return steal(PyLong_FromLongLong(c.i));
    case sql::Cell::Kind::Float: return steal(PyFloat_FromDouble(c.f));
    case sql::Cell::Kind::Text: return text(c.text);
    case sql::Cell::Kind::Blob: return py::bytes(c.text);
    case sql::Cell::Kind::Bool: return py::bool_(c.i != 0);
    case sql::Cell::Kind::Json: return json_loads()(text(c.text));
    // A moment becomes an aware datetime: local_moment returns the local fields and writes the UTC
    // offset, in seconds, that zone() takes. LocalTime below has no offset and becomes naive.
    case sql::Cell::Kind::Moment: {
      import_datetime();
      int offset = 0;
      CivilTime t = sv::local_moment(c.i, offset);
      return make_datetime(t, zone(offset).ptr());
    }
    case sql::Cell::Kind::LocalTime:
      import_datetime();
      return make_datetime(from_calendar_us(c.i), Py_None);
  }
  return py::none();
}

namespace {

using sv::FieldRead;
using sv::Read;

// The interned field names of one record table and their tuple, made once.
const py::tuple& names_of(std::span<const FieldRead> fields) {
  // Allocated and never freed, so no tuple is released after the interpreter has shut down. The
  // key is the table's address, so fields must be a table that lives as long as the process.
  static auto* made = new std::map<const FieldRead*, py::tuple>;
  auto it = made->find(fields.data());
  if (it != made->end()) return it->second;
  py::tuple names(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i)
    PyTuple_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i), steal(PyUnicode_InternFromString(fields[i].name)).release().ptr());
  return made->emplace(fields.data(), std::move(names)).first->second;
}

// One record per row, each built by field name from the columns of the same names (one
// vectorcall per row; a field left out by its column gets a shorter name tuple).
py::list records(const sql::Rows& rows, Dialect d, const py::object& cls, std::span<const FieldRead> fields) {
  import_datetime();
  CollectorPause pause;
  const py::tuple& names = names_of(fields);
  const std::size_t n = fields.size();
  const std::vector<std::size_t> cols = sv::field_columns(rows, fields);
  py::list out(rows.size());
  // values owns the row's objects and args borrows from it, so values must stay untouched until
  // the call returns.
  std::vector<py::object> values(n);
  std::vector<PyObject*> args(n);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::size_t given = 0;
    bool all = true;
    for (std::size_t i = 0; i < n; ++i) {
      static const sql::Cell kNullCell{};
      // A column absent from the result reads as null, so a Plain field becomes None, a Params
      // field an empty dict, and an Optional one is left out.
      const sql::Cell& c = cols[i] == sv::kMissingColumn ? kNullCell : rows.at(r, cols[i]);
      py::object v;
      switch (fields[i].how) {
        case Read::Plain: v = cell_value(c); break;
        case Read::Time: v = d == Dialect::SQLite ? time_value(c) : cell_value(c); break;
        case Read::OptionalTime:
          // A v left null here means the argument is omitted, so the record's own default applies.
          if (!sv::time_not_given(c, d)) v = d == Dialect::SQLite ? time_value(c) : cell_value(c);
          break;
        case Read::Optional:
          if (c.kind != sql::Cell::Kind::Null) v = cell_value(c);
          break;
        case Read::Params: v = params_value(c); break;
      }
      // v tests for a null handle, not for truth: None, 0 and an empty dict all count as given.
      all = all && v;
      values[i] = std::move(v);
    }
    // kwnames must name the same fields in the same order as args. With fields a, b, c and b left
    // out, it is (a, c) and args starts with those two values; what an earlier row left in args[2]
    // is not read, since the call takes its count from kwnames.
    py::object kwnames = names;
    if (!all) {
      py::list present;
      for (std::size_t i = 0; i < n; ++i)
        if (values[i]) present.append(names[i]);
      kwnames = py::tuple(present);
    }
    for (std::size_t i = 0; i < n; ++i)
      if (values[i]) args[given++] = values[i].ptr();
    PyObject* record = PyObject_Vectorcall(cls.ptr(), args.data(), 0, kwnames.ptr());
    if (!record) throw py::error_already_set();
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(r), record);
  }
  return out;
}

}  // namespace

// load_records has to run first: session_cls is null before it, and the call would get no class.
// The same holds for the two functions below.
py::list sessions(const sql::Rows& rows, Dialect d) {
  load_records();
  return records(rows, d, globals().session_cls, sv::session_fields());
}

py::list telemetry_records(const sql::Rows& rows, Dialect d) {
  load_records();
  return records(rows, d, globals().telemetry_cls, sv::telemetry_fields());
}

py::list command_records(const sql::Rows& rows, Dialect d) {
  load_records();
  return records(rows, d, globals().command_cls, sv::command_fields());
}

}  // namespace tarvik::logging::py_store

TARVIK_PY_MODULE(logging_errors, "tarvik.logging.errors", m) {
  namespace py = pybind11;
  namespace ps = tarvik::logging::py_store;
  namespace sql = tarvik::logging::sql;
  m.doc() = "Errors of the flight session stores' databases, in the classes of the host's database interfaces.";
  auto* gl = new ps::Globals;
  // The dotted name gives the class its __module__, and base decides what an except clause
  // catches, so a base has to be made before its subclasses.
  auto make = [&](const char* name, py::handle base, const char* doc) {
    py::dict ns;
    ns["__doc__"] = doc;
    py::object cls = py::reinterpret_steal<py::object>(
        PyErr_NewException((std::string("tarvik.logging.errors.") + name).c_str(), base.ptr(), ns.ptr()));
    if (!cls) throw py::error_already_set();
    tarvik::bind::def_error_pickling(cls);
    m.attr(name) = cls;
    return cls;
  };
  gl->error = make("Error", PyExc_Exception, "Base of every database error of the session stores.");
  gl->interface_error = make("InterfaceError", gl->error, "The database interface was misused (a closed pool, a missing column).");
  gl->database_error = make("DatabaseError", gl->error, "An error reported by the database.");
  gl->data_error = make("DataError", gl->database_error, "A value the database cannot hold.");
  gl->operational_error =
      make("OperationalError", gl->database_error, "The database could not carry out the operation (unreachable, locked, cannot open).");
  gl->integrity_error = make("IntegrityError", gl->database_error, "A constraint refused the change (NOT NULL, key, reference).");
  gl->internal_error = make("InternalError", gl->database_error, "The database reported an internal error.");
  gl->programming_error = make("ProgrammingError", gl->database_error, "A statement or binding the database refused.");
  // Set after the last class is made, so globals() does not hand out a table with classes missing.
  ps::g = gl;

  // Serves exceptions that reach pybind11 without passing through raise or raising. One that is
  // neither type leaves this function again, which lets pybind11 try the next translator.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const sql::DatabaseError& e) {
      try {
        ps::raise(e);
      } catch (py::error_already_set& err) {
        // A translator has to leave the error pending in the interpreter, so what raise threw is
        // put back with restore().
        err.restore();
      }
    } catch (const sql::Interrupted&) {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
  });
}
