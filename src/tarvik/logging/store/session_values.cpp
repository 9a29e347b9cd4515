/*
 * Checks values bound for the session stores, pairs each operation's SQL with its parameters, and
 * maps result columns to record fields on the way out. The value checks end in refuse_data, which
 * throws a Data error with an SQLSTATE. The Query builders take their SQL from session_sql, and
 * values bind by position, so their order matters. The Dialect decides how times and JSON
 * parameters are shaped: plain text for SQLite, typed parameters for PostgreSQL.
 */
#include "tarvik/logging/store/session_values.hpp"

#include <charconv>
#include <climits>
#include <cmath>

namespace tarvik::logging::session_values {

using Category = sql::DatabaseError::Category;

// Callers count on this never returning: integer_column reads t[b] only because an empty text has
// already thrown.
void refuse_data(const std::string& message, const char* sqlstate) {
  sql::DatabaseError e(Category::Data, message);
  e.sqlstate = sqlstate;
  throw e;
}

// Malformed input gives 22P02, a well-formed number outside 32 bits 22003. So 2.5 is refused as
// syntax, 3.0 becomes 3, and 2147483648 is out of range.
sql::Param integer_column(sql::Param p) {
  auto invalid = [](const std::string& shown) {
    refuse_data("invalid input syntax for type integer: \"" + shown + "\"", "22P02");
  };
  auto check_range = [](long long x, const std::string& shown) {
    if (x < INT32_MIN || x > INT32_MAX) refuse_data("value \"" + shown + "\" is out of range for type integer", "22003");
  };
  switch (p.kind) {
    case sql::Param::Kind::Int: check_range(p.i, std::to_string(p.i)); return p;
    case sql::Param::Kind::Float: {
      std::string shown = sql::float_text(p.f);
      if (!std::isfinite(p.f) || p.f != std::trunc(p.f)) invalid(shown);
      // The range is tested on the double first, since casting one that int64 cannot hold is
      // undefined. The LLONG limits only make check_range throw; the message shows the real
      // number.
      if (p.f < INT32_MIN || p.f > INT32_MAX) check_range(p.f < 0 ? LLONG_MIN : LLONG_MAX, shown);
      return sql::Param::integer(static_cast<std::int64_t>(p.f));
    }
    case sql::Param::Kind::Text: {
      const std::string& t = p.text;
      auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
      std::size_t b = 0, e = t.size();
      while (b < e && blank(t[b])) ++b;
      while (e > b && blank(t[e - 1])) --e;
      // For " -42 " the trimming leaves b = 1 and e = 4, and the sign puts digits at 2. A blank
      // text or a lone sign leaves digits == e and is refused.
      std::size_t digits = b < e && (t[b] == '+' || t[b] == '-') ? b + 1 : b;
      if (digits == e) invalid(t);
      long long x = 0;
      bool big = false;
      for (std::size_t i = digits; i < e; ++i) {
        if (t[i] < '0' || t[i] > '9') invalid(t);
        if (!big) {
          x = x * 10 + (t[i] - '0');
          // Past 2^40 the sum stops growing, so x cannot overflow however long the text is; the
          // remaining characters are still checked to be digits.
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

sql::Param refuse_bytes(sql::Param p, const char* type, const std::string& what) {
  if (p.kind == sql::Param::Kind::Blob)
    refuse_data(std::string("invalid input syntax for type ") + type + ": " + what + " is a bytes value", "22P02");
  return p;
}

void refuse_nan(const sql::Param& p, const std::string& what) {
  if (p.kind == sql::Param::Kind::Float && std::isnan(p.f))
    refuse_data(what + " is NaN: the session stores do not keep NaN", "22000");
}

void check_measurement(const sql::Param& p, const char* outer, const char* inner, const char* type) {
  // Ordinary values leave before the label is built. What remains is a Blob or a NaN, so one of
  // the two calls below throws.
  if (p.kind != sql::Param::Kind::Blob && !(p.kind == sql::Param::Kind::Float && std::isnan(p.f))) return;
  std::string what = std::string("telemetry value ") + outer + (inner ? std::string(".") + inner : "");
  refuse_bytes(p, type, what);
  refuse_nan(p, what);
}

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

namespace {

// A \uXXXX escape of JSON text: its code unit, or -1 when `i` does not start one.
int escaped_unit(const std::string& text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    char c = text[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    // Four digits give 0 to 0xFFFF, so -1 stays free for failure: d83d runs 13, 216, 3459, 55357.
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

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
    // A low half reached here has no high half before it, as the pair case below steps over its
    // low half.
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

void check_params_json(const std::string& text) {
  if (json_has_non_finite(text))
    refuse_data("params hold NaN or Infinity, which JSON cannot carry: the session stores refuse them", "22000");
  if (json_has_lone_surrogate(text))
    refuse_data("params hold a lone surrogate (half of a UTF-16 pair), which is no character: the session stores "
                "refuse it",
                "22P05");
}

sql::Param time_param(const IsoTime& t, int fold, Dialect d) {
  if (d == Dialect::SQLite) return sql::Param::str(iso_text(t.time, t.offset_us));
  // The offset is tested for presence, so a zero offset still means UTC and ignores fold. 12:00
  // with an offset of 7,200,000,000 µs becomes 10:00 UTC.
  std::int64_t us = t.offset_us ? calendar_us(t.time) - *t.offset_us : local_to_utc_us(t.time, fold);
  return sql::Param::moment(us);
}

// PostgreSQL gets a marker without a time in it; SQLite gets text fixed at this call, because its
// bind_all throws on Moment and Now.
sql::Param now_param(Dialect d) {
  if (d == Dialect::Postgres) return sql::Param::now();
  return sql::Param::str(iso_text(local_now()));
}

Query start_session(Dialect d, const std::string& session_id, sql::Param drone_id, sql::Param notes,
                    sql::Param drone_address) {
  return {session_sql::insert_session(d), {sql::Param::str(session_id), std::move(drone_id), now_param(d),
                                           std::move(notes), std::move(drone_address)}};
}

Query end_session(Dialect d, sql::Param session_id) {
  return {session_sql::end_session(d), {now_param(d), std::move(session_id)}};
}

Query get_session(Dialect d, sql::Param session_id) { return {session_sql::select_session(d), {std::move(session_id)}}; }

Query list_sessions(Dialect d, std::optional<sql::Param> drone_id, std::optional<sql::Param> start_after,
                    sql::Param limit) {
  Query q;
  if (drone_id) q.params.push_back(std::move(*drone_id));
  if (start_after) q.params.push_back(std::move(*start_after));
  q.params.push_back(std::move(limit));
  // Testing the optionals after the moves works because moving the Param out leaves the optional
  // engaged. The flags must match what was pushed, or the parameter count would not fit the
  // statement.
  q.sql = session_sql::list_sessions(d, drone_id.has_value(), start_after.has_value());
  return q;
}

Query telemetry(Dialect d, sql::Param session_id, std::optional<sql::Param> start, std::optional<sql::Param> end,
                sql::Param limit) {
  Query q;
  q.params.push_back(std::move(session_id));
  if (start) q.params.push_back(std::move(*start));
  if (end) q.params.push_back(std::move(*end));
  q.params.push_back(std::move(limit));
  q.sql = session_sql::select_telemetry(d, start.has_value(), end.has_value());
  return q;
}

Query log_command(Dialect d, sql::Param session_id, sql::Param command, std::string json, sql::Param result,
                  sql::Param duration_ms) {
  Query q{session_sql::insert_command(d),
          {std::move(session_id), now_param(d), std::move(command),
           d == Dialect::Postgres ? sql::Param::json(std::move(json)) : sql::Param::str(std::move(json)),
           std::move(result), std::move(duration_ms)}};
  // The arguments were moved into q, so they are checked there: 4 and 5 are the places of result
  // and duration_ms in the list above.
  refuse_nan(q.params[4], "result");
  refuse_nan(q.params[5], "duration_ms");
  return q;
}

Query commands(Dialect d, sql::Param session_id, const std::optional<std::string>& command_filter) {
  Query q;
  q.params.push_back(std::move(session_id));
  if (command_filter) q.params.push_back(sql::Param::str("%" + *command_filter + "%"));
  q.sql = session_sql::select_commands(d, command_filter.has_value());
  return q;
}

CivilTime local_moment(std::int64_t us_utc, int& offset_s) {
  offset_s = 0;
  CivilTime t = utc_us_to_local(us_utc, offset_s);
  if (t.year >= 1 && t.year <= 9999) return t;
  static const std::int64_t first = calendar_us(CivilTime{1, 1, 1, 0, 0, 0, 0});
  static const std::int64_t last = calendar_us(CivilTime{9999, 12, 31, 23, 59, 59, 999999});
  std::int64_t off_us = 0;
  // Rounds the overshoot up to whole seconds: 1.5 s past last gives an offset of -2 s, which
  // brings the moment back inside. A moment within range in UTC keeps 0.
  if (us_utc > last) off_us = -((us_utc - last + 999'999) / 1'000'000) * 1'000'000;
  if (us_utc < first) off_us = (first - us_utc + 999'999) / 1'000'000 * 1'000'000;
  // Only an offset shorter than a day is used; beyond that, t and offset_s stay as utc_us_to_local
  // left them.
  if (off_us > -86'400'000'000LL && off_us < 86'400'000'000LL) {
    offset_s = static_cast<int>(off_us / 1'000'000);
    t = from_calendar_us(us_utc + off_us);
  }
  return t;
}

namespace {

// Names must equal the result's column names exactly. end_time may be NULL but its column must
// exist, while notes and drone_address may lack theirs.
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

}  // namespace

std::span<const FieldRead> session_fields() { return kSessionFields; }
std::span<const FieldRead> telemetry_fields() { return kTelemetryFields; }
std::span<const FieldRead> command_fields() { return kCommandFields; }

std::vector<std::size_t> field_columns(const sql::Rows& rows, std::span<const FieldRead> fields) {
  std::vector<std::size_t> cols(fields.size(), kMissingColumn);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    for (std::size_t c = 0; c < rows.columns.size(); ++c)
      if (rows.columns[c] == fields[i].name) cols[i] = c;
    // Nothing matched, so this lookup throws and its result is never stored.
    if (cols[i] == kMissingColumn && fields[i].how != Read::Optional) cols[i] = rows.column(fields[i].name);  // says so
  }
  return cols;
}

bool time_not_given(const sql::Cell& c, Dialect d) {
  return c.kind == sql::Cell::Kind::Null || (d == Dialect::SQLite && c.kind == sql::Cell::Kind::Text && c.text.empty());
}

}  // namespace tarvik::logging::session_values
