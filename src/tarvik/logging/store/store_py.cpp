// tarvik.logging.errors and the conversions both session stores share.
#include "tarvik/logging/store/store_py.hpp"

#include <datetime.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "bind/model/json_py.hpp"
#include "bind/module.hpp"
#include "tarvik/logging/journal/local_time.hpp"

namespace tarvik::logging::py_store {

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
      r.offset_us = (static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(d)) * 86400 + PyDateTime_DELTA_GET_SECONDS(d)) *
                        1'000'000LL +
                    PyDateTime_DELTA_GET_MICROSECONDS(d);
    }
  }
  return r;
}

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
  CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

[[noreturn]] void refuse_data(const std::string& message, const char* sqlstate);

std::string number_text(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "Infinity" : "-Infinity";
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

// An integer column's value as PostgreSQL takes it (both stores keep this rule): an integer
// within 32 bits, a real number without a fraction, or a text of decimal digits with an
// optional sign and surrounding blanks.
sql::Param integer_column(py::handle v, std::size_t position) {
  sql::Param p = param(v, position);
  auto invalid = [](const std::string& shown) {
    refuse_data("invalid input syntax for type integer: \"" + shown + "\"", "22P02");
  };
  auto check_range = [](long long x, const std::string& shown) {
    if (x < INT32_MIN || x > INT32_MAX) refuse_data("value \"" + shown + "\" is out of range for type integer", "22003");
  };
  switch (p.kind) {
    case sql::Param::Kind::Int: check_range(p.i, std::to_string(p.i)); return p;
    case sql::Param::Kind::Float: {
      std::string shown = number_text(p.f);
      if (!std::isfinite(p.f) || p.f != std::trunc(p.f)) invalid(shown);
      if (p.f < INT32_MIN || p.f > INT32_MAX) check_range(p.f < 0 ? LLONG_MIN : LLONG_MAX, shown);
      return sql::Param::integer(static_cast<std::int64_t>(p.f));
    }
    case sql::Param::Kind::Text: {
      const std::string& t = p.text;
      auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
      std::size_t b = 0, e = t.size();
      while (b < e && blank(t[b])) ++b;
      while (e > b && blank(t[e - 1])) --e;
      std::size_t digits = b < e && (t[b] == '+' || t[b] == '-') ? b + 1 : b;
      if (digits == e) invalid(t);
      long long x = 0;
      bool big = false;
      for (std::size_t i = digits; i < e; ++i) {
        if (t[i] < '0' || t[i] > '9') invalid(t);
        if (!big) {
          x = x * 10 + (t[i] - '0');
          big = x > 1LL << 40;
        }
      }
      if (t[b] == '-') x = -x;
      check_range(big ? LLONG_MAX : x, t);
      return sql::Param::integer(x);
    }
    case sql::Param::Kind::Blob: refuse_data("invalid input syntax for type integer: a bytes value", "22P02");
    default: return p;  // None: the column refuses it
  }
}

// A number column's value: bytes are refused in both stores (PostgreSQL would read them as the
// column's binary form, SQLite keep a blob).
void refuse_bytes(const sql::Param& p, const char* type, const std::string& what) {
  if (p.kind == sql::Param::Kind::Blob)
    refuse_data(std::string("invalid input syntax for type ") + type + ": " + what + " is a bytes value", "22P02");
}

sql::Param number_column(py::handle v, std::size_t position, const char* type, const char* what) {
  sql::Param p = param(v, position);
  refuse_bytes(p, type, what);
  return p;
}

// NaN has no place in the stores: refused in both before anything is written.
void refuse_nan(const sql::Param& p, const std::string& what) {
  if (p.kind == sql::Param::Kind::Float && std::isnan(p.f))
    refuse_data(what + " is NaN: the session stores do not keep NaN", "22000");
}

// True when a JSON text holds NaN or an infinity outside its strings.
bool json_has_non_finite(const std::string& text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == 'N' || c == 'I') {
      return true;
    }
  }
  return false;
}

// A \uXXXX escape of JSON text: its code unit, or -1 when `i` does not start one.
int escaped_unit(const std::string& text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    char c = text[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A surrogate escape that is not half of a pair (the ASCII-only text of json.dumps writes a
// lone surrogate of a str as one): JSON text can carry it, a database's JSON type cannot.
bool json_has_lone_surrogate(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    int unit = escaped_unit(text, i);
    if (unit < 0) {
      ++i;  // another escape: its character is not a backslash to look at
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) return true;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int next = escaped_unit(text, i + 6);
      if (next < 0xDC00 || next > 0xDFFF) return true;
      i += 6;
    }
    i += 5;
  }
  return false;
}

}  // namespace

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

namespace {

void refuse_data(const std::string& message, const char* sqlstate) {
  sql::DatabaseError e(Category::Data, message);
  e.sqlstate = sqlstate;
  raise(e);
}

}  // namespace

sql::Param param(py::handle v, std::size_t position) {
  PyObject* o = v.ptr();
  if (o == Py_None) return sql::Param::null();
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
  if (PyIndex_Check(o)) return param(steal(PyNumber_Index(o)), position);
  if (Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float) return param(steal(PyNumber_Float(o)), position);
  sql::DatabaseError e(Category::Programming, "Error binding parameter " + std::to_string(position) + ": type '" +
                                                  type_name(v) + "' is not supported");
  raise(e);
}

sql::Param time_param(py::handle value, Dialect d, const char* what) {
  import_datetime();
  if (!PyDateTime_Check(value.ptr()))
    throw py::type_error(std::string(what) + " must be a datetime, not " + type_name(value));
  IsoTime t = fields_of(value);
  if (d == Dialect::SQLite) return sql::Param::str(iso_text(t.time, t.offset_us));
  std::int64_t us = t.offset_us ? calendar_us(t.time) - *t.offset_us
                               : local_to_utc_us(t.time, PyDateTime_DATE_GET_FOLD(value.ptr()));
  return sql::Param::moment(us);
}

sql::Param now_param(Dialect d) {
  if (d == Dialect::Postgres) return sql::Param::now();
  return sql::Param::str(iso_text(local_now()));
}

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
      if (!parent_name || std::strcmp(parent_name, p.outer) != 0) {
        parent = data.attr(p.outer);
        parent_name = p.outer;
      }
      v = parent.attr(p.inner);
    } else {
      v = data.attr(p.outer);
    }
    out.push_back(param(v, position++));
    const sql::Param& got = out.back();
    if (got.kind == sql::Param::Kind::Blob || (got.kind == sql::Param::Kind::Float && std::isnan(got.f))) {
      std::string what = std::string("telemetry value ") + p.outer + (p.inner ? std::string(".") + p.inner : "");
      refuse_bytes(got, p.type, what);
      refuse_nan(got, what);
    }
  }
}

std::string params_json(py::handle params) {
  if (params.is_none())
    throw py::value_error("params must be a dict of the command's parameters, not None");
  if (!PyDict_Check(params.ptr()))
    throw py::value_error("params must be a dict of the command's parameters, not " + type_name(params));
  // The host's default json.dumps form: ", " and ": ", every character outside ASCII escaped.
  std::string text = tarvik::bind::json::dumps(params, {tarvik::json::kDefault, false});
  if (json_has_non_finite(text))
    refuse_data("params hold NaN or Infinity, which JSON cannot carry: the session stores refuse them", "22000");
  if (json_has_lone_surrogate(text))
    refuse_data("params hold a lone surrogate (half of a UTF-16 pair), which is no character: the session stores "
                "refuse it",
                "22P05");
  return text;
}

Query start_session_query(Dialect d, const std::string& session_id, py::handle drone_id, py::handle notes,
                          py::handle drone_address) {
  if (!drone_address.is_none() && !PyUnicode_Check(drone_address.ptr()))
    throw py::type_error("drone_address must be the drone's IP address as text, or None, not " +
                         type_name(drone_address));
  return {session_sql::insert_session(d), {sql::Param::str(session_id), integer_column(drone_id, 2), now_param(d),
                                           param(notes, 4), param(drone_address, 5)}};
}

Query end_session_query(Dialect d, py::handle session_id) {
  return {session_sql::end_session(d), {now_param(d), param(session_id, 2)}};
}

Query get_session_query(Dialect d, py::handle session_id) {
  return {session_sql::select_session(d), {param(session_id, 1)}};
}

Query list_sessions_query(Dialect d, py::handle drone_id, py::handle start_after, py::handle limit) {
  Query q;
  if (!drone_id.is_none()) q.params.push_back(param(drone_id, q.params.size() + 1));
  if (!start_after.is_none()) q.params.push_back(time_param(start_after, d, "start_after"));
  q.params.push_back(param(limit, q.params.size() + 1));
  q.sql = session_sql::list_sessions(d, !drone_id.is_none(), !start_after.is_none());
  return q;
}

Query telemetry_query(Dialect d, py::handle session_id, py::handle start, py::handle end, py::handle limit) {
  Query q;
  q.params.push_back(param(session_id, 1));
  if (!start.is_none()) q.params.push_back(time_param(start, d, "start"));
  if (!end.is_none()) q.params.push_back(time_param(end, d, "end"));
  q.params.push_back(param(limit, q.params.size() + 1));
  q.sql = session_sql::select_telemetry(d, !start.is_none(), !end.is_none());
  return q;
}

Query log_command_query(Dialect d, py::handle session_id, py::handle command, py::handle params, py::handle result,
                        py::handle duration_ms) {
  std::string json = params_json(params);
  Query q{session_sql::insert_command(d),
          {param(session_id, 1), now_param(d), param(command, 3),
           d == Dialect::Postgres ? sql::Param::json(std::move(json)) : sql::Param::str(std::move(json)),
           number_column(result, 5, "integer", "result"), number_column(duration_ms, 6, "real", "duration_ms")}};
  refuse_nan(q.params[4], "result");
  refuse_nan(q.params[5], "duration_ms");
  return q;
}

Query commands_query(Dialect d, py::handle session_id, py::handle command_filter) {
  Query q;
  q.params.push_back(param(session_id, 1));
  if (!command_filter.is_none()) {
    if (!PyUnicode_Check(command_filter.ptr()))
      throw py::type_error("command_filter must be str, not " + type_name(command_filter));
    q.params.push_back(sql::Param::str("%" + utf8(command_filter) + "%"));
  }
  q.sql = session_sql::select_commands(d, !command_filter.is_none());
  return q;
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
    case sql::Cell::Kind::Moment: {
      import_datetime();
      int offset = 0;
      CivilTime t = utc_us_to_local(c.i, offset);
      if (t.year < 1 || t.year > 9999) {
        // A moment the local zone puts outside the host's years (1 to 9999) reads in UTC, or
        // with the offset nearest to UTC that holds it.
        static const std::int64_t first = calendar_us(CivilTime{1, 1, 1, 0, 0, 0, 0});
        static const std::int64_t last = calendar_us(CivilTime{9999, 12, 31, 23, 59, 59, 999999});
        std::int64_t off_us = 0;
        if (c.i > last) off_us = -((c.i - last + 999'999) / 1'000'000) * 1'000'000;
        if (c.i < first) off_us = (first - c.i + 999'999) / 1'000'000 * 1'000'000;
        if (off_us > -86'400'000'000LL && off_us < 86'400'000'000LL) {
          offset = static_cast<int>(off_us / 1'000'000);
          t = from_calendar_us(c.i + off_us);
        }
      }
      return make_datetime(t, zone(offset).ptr());
    }
    case sql::Cell::Kind::LocalTime:
      import_datetime();
      return make_datetime(from_calendar_us(c.i), Py_None);
  }
  return py::none();
}

namespace {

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

constexpr FieldRead kSessionFields[] = {{"session_id", Read::Plain},
                                        {"drone_id", Read::Plain},
                                        {"start_time", Read::Time},
                                        {"end_time", Read::OptionalTime},
                                        {"notes", Read::Optional},
                                        {"drone_address", Read::Optional}};

constexpr FieldRead kTelemetryFields[] = {
    {"id", Read::Plain},    {"session_id", Read::Plain}, {"timestamp", Read::Time}, {"pos_x", Read::Plain},
    {"pos_y", Read::Plain}, {"pos_z", Read::Plain},      {"vel_x", Read::Plain},    {"vel_y", Read::Plain},
    {"vel_z", Read::Plain}, {"yaw", Read::Plain},        {"pitch", Read::Plain},    {"roll", Read::Plain},
    {"altitude", Read::Plain}, {"battery", Read::Plain}, {"barrier", Read::Plain}};

constexpr FieldRead kCommandFields[] = {{"id", Read::Plain},      {"session_id", Read::Plain},
                                        {"timestamp", Read::Time}, {"command", Read::Plain},
                                        {"params", Read::Params},  {"result", Read::Plain},
                                        {"duration_ms", Read::Plain}};

// The interned field names of one record table and their tuple, made once.
template <std::size_t N>
const py::tuple& names_of(const FieldRead (&fields)[N]) {
  static py::tuple* names = nullptr;
  if (!names) {
    names = new py::tuple(N);
    for (std::size_t i = 0; i < N; ++i)
      PyTuple_SET_ITEM(names->ptr(), static_cast<Py_ssize_t>(i), steal(PyUnicode_InternFromString(fields[i].name)).release().ptr());
  }
  return *names;
}

// One record per row, each built by field name from the columns of the same names (one
// vectorcall per row; a field left out by its column gets a shorter name tuple).
template <std::size_t N>
py::list records(const sql::Rows& rows, Dialect d, const py::object& cls, const FieldRead (&fields)[N]) {
  import_datetime();
  CollectorPause pause;
  const py::tuple& names = names_of(fields);
  std::size_t cols[N];
  // An optional field's column may be missing: a store made before it, read as it is.
  constexpr std::size_t kMissing = static_cast<std::size_t>(-1);
  for (std::size_t i = 0; i < N; ++i) {
    cols[i] = kMissing;
    for (std::size_t c = 0; c < rows.columns.size(); ++c)
      if (rows.columns[c] == fields[i].name) cols[i] = c;
    if (cols[i] == kMissing && fields[i].how != Read::Optional) cols[i] = rows.column(fields[i].name);  // says so
  }
  py::list out(rows.size());
  py::object values[N];
  PyObject* args[N];
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::size_t given = 0;
    bool all = true;
    for (std::size_t i = 0; i < N; ++i) {
      static const sql::Cell kNullCell{};
      const sql::Cell& c = cols[i] == kMissing ? kNullCell : rows.at(r, cols[i]);
      bool null = c.kind == sql::Cell::Kind::Null;
      py::object v;
      switch (fields[i].how) {
        case Read::Plain: v = cell_value(c); break;
        case Read::Time: v = d == Dialect::SQLite ? time_value(c) : cell_value(c); break;
        case Read::OptionalTime:
          if (!null && !(d == Dialect::SQLite && c.kind == sql::Cell::Kind::Text && c.text.empty()))
            v = d == Dialect::SQLite ? time_value(c) : cell_value(c);
          break;
        case Read::Optional:
          if (!null) v = cell_value(c);
          break;
        case Read::Params: v = params_value(c); break;
      }
      all = all && v;
      values[i] = std::move(v);
    }
    py::object kwnames = names;
    if (!all) {
      py::list present;
      for (std::size_t i = 0; i < N; ++i)
        if (values[i]) present.append(names[i]);
      kwnames = py::tuple(present);
    }
    for (std::size_t i = 0; i < N; ++i)
      if (values[i]) args[given++] = values[i].ptr();
    PyObject* record = PyObject_Vectorcall(cls.ptr(), args, 0, kwnames.ptr());
    if (!record) throw py::error_already_set();
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(r), record);
  }
  return out;
}

}  // namespace

py::list sessions(const sql::Rows& rows, Dialect d) {
  load_records();
  return records(rows, d, globals().session_cls, kSessionFields);
}

py::list telemetry_records(const sql::Rows& rows, Dialect d) {
  load_records();
  return records(rows, d, globals().telemetry_cls, kTelemetryFields);
}

py::list command_records(const sql::Rows& rows, Dialect d) {
  load_records();
  return records(rows, d, globals().command_cls, kCommandFields);
}

}  // namespace tarvik::logging::py_store

TARVIK_PY_MODULE(logging_errors, "tarvik.logging.errors", m) {
  namespace py = pybind11;
  namespace ps = tarvik::logging::py_store;
  namespace sql = tarvik::logging::sql;
  m.doc() = "Errors of the flight session stores' databases, in the classes of the host's database interfaces.";
  auto* gl = new ps::Globals;
  auto make = [&](const char* name, py::handle base, const char* doc) {
    py::dict ns;
    ns["__doc__"] = doc;
    py::object cls = py::reinterpret_steal<py::object>(
        PyErr_NewException((std::string("tarvik.logging.errors.") + name).c_str(), base.ptr(), ns.ptr()));
    if (!cls) throw py::error_already_set();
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
  ps::g = gl;

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const sql::DatabaseError& e) {
      try {
        ps::raise(e);
      } catch (py::error_already_set& err) {
        err.restore();
      }
    } catch (const sql::Interrupted&) {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
  });
}
