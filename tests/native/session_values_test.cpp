// The session stores' value rules, statements and record tables (session_values.hpp).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <time.h>
#include <vector>

#include "tarvik/logging/store/session_values.hpp"

namespace session_values_test {

namespace lg = tarvik::logging;
namespace sv = tarvik::logging::session_values;
namespace sq = tarvik::logging::session_sql;
namespace sql = tarvik::logging::sql;
using sq::Dialect;
using P = sql::Param;

// The refusal a call throws: its text and sqlstate, or nothing.
template <class F>
std::optional<std::pair<std::string, std::string>> refusal(F&& f) {
  // Only DatabaseError is caught. An exception of another type leaves this helper and fails the
  // running test, so a wrong exception class is not mistaken for a refusal.
  try {
    f();
  } catch (const sql::DatabaseError& e) {
    // The category is checked here for each refusal, so callers compare only text and sqlstate. It
    // has to be an EXPECT: ASSERT returns without a value, which does not compile in a function
    // that returns one.
    EXPECT_EQ(e.category(), sql::DatabaseError::Category::Data);
    return std::make_pair(std::string(e.what()), e.sqlstate);
  }
  return std::nullopt;
}

TEST(SessionValues, AnIntegerColumnTakesWhatPostgresqlTakes) {
  struct Taken {
    P in;
    std::int64_t out;
  };
  // Whole reals convert and -0.0 becomes plain 0. Text may carry surrounding white space, a plus
  // sign or leading zeros, so " +42\n" gives 42. The lowest 32-bit value is taken both as a number
  // and as text.
  const Taken taken[] = {{P::integer(7), 7},         {P::integer(-2147483648LL), -2147483648LL},
                         {P::real(12.0), 12},        {P::real(-0.0), 0},
                         {P::str(" +42\n"), 42},     {P::str("-2147483648"), -2147483648LL},
                         {P::str("0007"), 7}};
  for (const Taken& t : taken) {
    P got = sv::integer_column(t.in);
    // The kind is compared too, because a real or text input must come back as an Int parameter,
    // not just with a matching number.
    EXPECT_EQ(got.kind, P::Kind::Int);
    EXPECT_EQ(got.i, t.out);
  }
  EXPECT_EQ(sv::integer_column(P::null()).kind, P::Kind::Null);  // the column refuses it itself
  struct Refused {
    P in;
    const char* text;
    const char* sqlstate;
  };
  // Two sqlstates are told apart. 22003 is for a whole number beyond 32 bits, 22P02 for input that
  // is no integer at all. So 2147483648.0 is out of range, while 1.5 is a syntax error. The
  // message quotes the value as given, spaces included, except for bytes, which are only named as
  // such.
  const Refused refused[] = {
      {P::integer(2147483648LL), "value \"2147483648\" is out of range for type integer", "22003"},
      {P::real(1.5), "invalid input syntax for type integer: \"1.5\"", "22P02"},
      {P::real(std::nan("")), "invalid input syntax for type integer: \"NaN\"", "22P02"},
      {P::real(-INFINITY), "invalid input syntax for type integer: \"-Infinity\"", "22P02"},
      {P::real(2147483648.0), "value \"2147483648\" is out of range for type integer", "22003"},
      {P::str(""), "invalid input syntax for type integer: \"\"", "22P02"},
      {P::str(" - "), "invalid input syntax for type integer: \" - \"", "22P02"},
      {P::str("1e3"), "invalid input syntax for type integer: \"1e3\"", "22P02"},
      {P::str("99999999999999999999"), "value \"99999999999999999999\" is out of range for type integer", "22003"},
      {P::blob("1"), "invalid input syntax for type integer: a bytes value", "22P02"},
  };
  for (const Refused& r : refused) {
    auto got = refusal([&] { sv::integer_column(r.in); });
    // A missing refusal has to end the test here, since the next lines dereference the optional.
    ASSERT_TRUE(got) << r.text;
    EXPECT_EQ(got->first, r.text);
    EXPECT_EQ(got->second, r.sqlstate);
  }
}

TEST(SessionValues, NumbersRefuseBytesAndNan) {
  auto bytes = refusal([] { sv::refuse_bytes(P::blob("x"), "real", "duration_ms"); });
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->first, "invalid input syntax for type real: duration_ms is a bytes value");
  EXPECT_FALSE(refusal([] { sv::refuse_bytes(P::real(1), "real", "duration_ms"); }));
  auto nan = refusal([] { sv::refuse_nan(P::real(std::nan("")), "result"); });
  ASSERT_TRUE(nan);
  EXPECT_EQ(*nan, std::make_pair(std::string("result is NaN: the session stores do not keep NaN"), std::string("22000")));
  // Infinity passes this check, although integer_column refuses it: only NaN is barred from a real
  // value.
  EXPECT_FALSE(refusal([] { sv::refuse_nan(P::real(INFINITY), "result"); }));
  // The name and the component are joined with a dot in the message, giving position.x. With a
  // null component, as in the battery_percent case below, the name stands alone.
  auto m = refusal([] { sv::check_measurement(P::real(std::nan("")), "position", "x", "real"); });
  ASSERT_TRUE(m);
  EXPECT_EQ(m->first, "telemetry value position.x is NaN: the session stores do not keep NaN");
  auto b = refusal([] { sv::check_measurement(P::blob(""), "battery_percent", nullptr, "integer"); });
  ASSERT_TRUE(b);
  EXPECT_EQ(b->first, "invalid input syntax for type integer: telemetry value battery_percent is a bytes value");
  EXPECT_FALSE(refusal([] { sv::check_measurement(P::integer(3), "barrier", nullptr, "integer"); }));
}

TEST(SessionValues, ParametersJsonRefusesWhatTheDatabasesCannotHold) {
  struct Case {
    const char* json;
    const char* sqlstate;  // nullptr: taken
  };
  const Case cases[] = {
      {R"({"a": 1.5, "b": "NaN inside a text", "c": "\"I\""})", nullptr},
      {R"({"a": NaN})", "22000"},
      {R"({"a": [1, -Infinity]})", "22000"},
      {R"({"a": Infinity})", "22000"},
      {R"({"a": "\ud83d\ude00"})", nullptr},  // a pair
      {R"({"a": "\\udc00"})", nullptr},        // an escaped backslash, then text
      {R"({"a": "\udc00"})", "22P05"},
      {R"({"a": "\ud83d"})", "22P05"},
      {R"({"a": "\ud83dx"})", "22P05"},
      {R"({"\uD800\uDC00": 1})", nullptr},
  };
  for (const Case& c : cases) {
    auto got = refusal([&] { sv::check_params_json(c.json); });
    if (!c.sqlstate) {
      EXPECT_FALSE(got) << c.json;
    } else {
      ASSERT_TRUE(got) << c.json;
      EXPECT_EQ(got->second, c.sqlstate) << c.json;
    }
  }
}

TEST(SessionValues, EachOperationBindsItsValuesInTheStatementsOrder) {
  // Both dialects run through the same checks. The parameter order is shared, and only the kinds
  // of the time and JSON values differ.
  for (Dialect d : {Dialect::SQLite, Dialect::Postgres}) {
    sv::Query start = sv::start_session(d, "id-1", P::integer(3), P::null(), P::str("10.0.0.2"));
    EXPECT_EQ(start.sql, sq::insert_session(d));
    ASSERT_EQ(start.params.size(), 5u);
    EXPECT_EQ(start.params[0].text, "id-1");
    // The start time is not an argument. PostgreSQL gets a Now parameter, SQLite gets a text.
    EXPECT_EQ(start.params[2].kind, d == Dialect::Postgres ? P::Kind::Now : P::Kind::Text);
    EXPECT_EQ(start.params[4].text, "10.0.0.2");

    sv::Query list = sv::list_sessions(d, std::nullopt, P::str("t"), P::integer(100));
    // A filter left out must vanish from both the statement and the parameters. With the first one
    // absent, the limit 100 moves up to index 1; binding a null in its place would make three
    // parameters and no longer fit the statement.
    EXPECT_EQ(list.sql, sq::list_sessions(d, false, true));
    ASSERT_EQ(list.params.size(), 2u);
    EXPECT_EQ(list.params[1].i, 100);

    sv::Query window = sv::telemetry(d, P::str("s"), std::nullopt, P::str("e"), P::integer(5));
    EXPECT_EQ(window.sql, sq::select_telemetry(d, false, true));
    ASSERT_EQ(window.params.size(), 3u);
    // With no start bound, the end bound takes index 1, straight after the session.
    EXPECT_EQ(window.params[1].text, "e");

    sv::Query cmds = sv::commands(d, P::str("s"), std::string("take"));
    EXPECT_EQ(cmds.sql, sq::select_commands(d, true));
    EXPECT_EQ(cmds.params[1].text, "%take%");  // not escaped
    EXPECT_EQ(sv::commands(d, P::str("s"), std::nullopt).params.size(), 1u);

    sv::Query log = sv::log_command(d, P::str("s"), P::str("takeoff"), "{}", P::integer(0), P::real(1.5));
    EXPECT_EQ(log.params[3].kind, d == Dialect::Postgres ? P::Kind::Json : P::Kind::Text);
    // The NaN is refused while the query is being built, so no statement with it can reach a
    // database.
    auto nan = refusal([&] { sv::log_command(d, P::str("s"), P::str("x"), "{}", P::integer(0), P::real(std::nan(""))); });
    ASSERT_TRUE(nan);
    EXPECT_EQ(nan->first, "duration_ms is NaN: the session stores do not keep NaN");

    sv::Query end = sv::end_session(d, P::str("s"));
    EXPECT_EQ(end.params[1].text, "s");
  }
}

TEST(SessionValues, ATimeIsKeptAsItsDialectKeepsIt) {
  // The offset is in microseconds: 3600 s times 1,000,000 is one hour east of UTC.
  lg::IsoTime aware{{2024, 3, 1, 12, 0, 0, 5}, 3600LL * 1'000'000};
  P text = sv::time_param(aware, 0, Dialect::SQLite);
  EXPECT_EQ(text.kind, P::Kind::Text);
  // SQLite keeps the wall time with its own offset as text, not converted to UTC.
  EXPECT_EQ(text.text, lg::iso_text(aware.time, aware.offset_us));
  P moment = sv::time_param(aware, 0, Dialect::Postgres);
  EXPECT_EQ(moment.kind, P::Kind::Moment);
  // PostgreSQL gets microseconds in UTC: 12:00:00.000005 less one hour is 11:00:00.000005.
  EXPECT_EQ(moment.i, lg::calendar_us({2024, 3, 1, 11, 0, 0, 5}));
}

TEST(SessionValues, AMomentOutsideTheHostsYearsReadsNearestToUtc) {
  const char* old = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv. After this, old
  // only tells whether TZ was set at all.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Kolkata", 1);
  // tzset makes the C library read the changed TZ; it is called again after the restore for the
  // same reason.
  tzset();
  int offset = -1;
  const std::int64_t noon = lg::calendar_us({2024, 3, 1, 6, 30, 0, 0});
  // 06:30 UTC plus 5 h 30 min is 12:00 local time. The call also writes the offset in seconds,
  // 19800, which the next line reads.
  EXPECT_EQ(sv::local_moment(noon, offset), (lg::CivilTime{2024, 3, 1, 12, 0, 0, 0}));
  EXPECT_EQ(offset, 5 * 3600 + 30 * 60);
  // The last moment of 9999 in UTC is past 9999 here: read in UTC.
  const std::int64_t last = lg::calendar_us({9999, 12, 31, 23, 59, 59, 999999});
  // With the local offset this would be 05:29:59.999999 on 1 January 10000, a year outside the
  // range.
  EXPECT_EQ(sv::local_moment(last, offset), (lg::CivilTime{9999, 12, 31, 23, 59, 59, 999999}));
  EXPECT_EQ(offset, 0);
  // Past the last moment itself: the offset west of UTC that keeps it in 9999.
  EXPECT_EQ(sv::local_moment(last + 2'000'000, offset).year, 9999);
  // Two seconds past the last moment is 00:00:01.999999 in year 10000. An offset of -2 s brings it
  // back to 23:59:59.999999 in 9999; -1 s would not be enough.
  EXPECT_EQ(offset, -2);
  // TZ belongs to the whole process, so later tests would see a leftover value. The checks above
  // are EXPECTs, so a failed one still reaches this restore.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(SessionValues, RecordFieldsFindTheirColumnsAndOptionalOnesMayBeMissing) {
  sql::Rows old_store;
  old_store.columns = {"drone_id", "session_id", "start_time", "end_time", "notes"};  // no drone_address
  std::vector<std::size_t> cols = sv::field_columns(old_store, sv::session_fields());
  // The result follows the field order and holds column positions: session_id comes first and sits
  // in column 1, drone_id in column 0. The absent drone_address gets kMissingColumn instead of an
  // error.
  EXPECT_EQ(cols, (std::vector<std::size_t>{1, 0, 2, 3, 4, sv::kMissingColumn}));
  sql::Rows no_time;
  no_time.columns = {"session_id", "drone_id"};
  // Not every field is optional: without the time columns the lookup throws.
  EXPECT_THROW(sv::field_columns(no_time, sv::session_fields()), std::exception);
  EXPECT_EQ(sv::telemetry_fields().size(), 15u);
  EXPECT_EQ(sv::command_fields()[4].how, sv::Read::Params);

  sql::Cell empty_text;
  empty_text.kind = sql::Cell::Kind::Text;
  // A text cell without content means no time in SQLite only. For PostgreSQL it still counts as
  // given, while a default cell does not.
  EXPECT_TRUE(sv::time_not_given(empty_text, Dialect::SQLite));
  EXPECT_FALSE(sv::time_not_given(empty_text, Dialect::Postgres));
  EXPECT_TRUE(sv::time_not_given(sql::Cell{}, Dialect::Postgres));
}

}  // namespace session_values_test
