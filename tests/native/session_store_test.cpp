/*
 * Tests the layers under the session store: statement and schema text for both dialects, session
 * ids, calendar and time-zone arithmetic, SQLite on a temporary file, and the PostgreSQL client's
 * decoding, encoding, connection strings and pool. No PostgreSQL server is needed: the pool tests
 * aim at folders without a socket or at a listener that accepts and stays silent, and they skip
 * themselves when libpq can't be loaded. Tests that change environment variables put the old
 * values back, because the whole process shares them.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <vector>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "tarvik/logging/journal/local_time.hpp"
#include "tarvik/logging/store/pg/pg_conn.hpp"
#include "tarvik/logging/store/pg/pg_pool.hpp"
#include "tarvik/logging/store/session_id.hpp"
#include "tarvik/logging/store/session_sql.hpp"
#include "tarvik/logging/store/sqlite_db.hpp"
#include "test_util.hpp"

namespace lg = tarvik::logging;
namespace sq = tarvik::logging::session_sql;
namespace sql = tarvik::logging::sql;
using sq::Dialect;

namespace {

// --- statements ----------------------------------------------------------------------------

struct QueryCase {
  // Which optional conditions are present, in the order the builders take them: drone and start
  // time for sessions, lower and upper bound for telemetry.
  bool a, b;
  const char* postgres;
  const char* sqlite;
};

// PostgreSQL placeholders carry their position, so an absent filter must not leave a gap: with
// only the start filter, that filter is $1 and the limit moves from $3 to $2. SQLite's ? counts by
// order of appearance, so one parameter list in the same order fits both dialects.
TEST(SessionSql, ListSessionsNumbersOnlyThePresentFilters) {
  const QueryCase cases[] = {
      {false, false, "SELECT * FROM sessions WHERE 1=1 ORDER BY start_time DESC LIMIT $1",
       "SELECT * FROM sessions WHERE 1=1 ORDER BY start_time DESC LIMIT ?"},
      {true, false, "SELECT * FROM sessions WHERE 1=1 AND drone_id = $1 ORDER BY start_time DESC LIMIT $2",
       "SELECT * FROM sessions WHERE 1=1 AND drone_id = ? ORDER BY start_time DESC LIMIT ?"},
      {false, true, "SELECT * FROM sessions WHERE 1=1 AND start_time > $1 ORDER BY start_time DESC LIMIT $2",
       "SELECT * FROM sessions WHERE 1=1 AND start_time > ? ORDER BY start_time DESC LIMIT ?"},
      {true, true,
       "SELECT * FROM sessions WHERE 1=1 AND drone_id = $1 AND start_time > $2 ORDER BY start_time DESC LIMIT $3",
       "SELECT * FROM sessions WHERE 1=1 AND drone_id = ? AND start_time > ? ORDER BY start_time DESC LIMIT ?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sq::list_sessions(Dialect::Postgres, c.a, c.b), c.postgres);
    EXPECT_EQ(sq::list_sessions(Dialect::SQLite, c.a, c.b), c.sqlite);
  }
}

// The session id is $1 in each case, so the first bound present is $2 and the limit takes the next
// free number: $2 with no bounds, $4 with both. Both bounds are inclusive.
TEST(SessionSql, TelemetryWindowNumbersOnlyThePresentBounds) {
  const QueryCase cases[] = {
      {false, false, "SELECT * FROM telemetry WHERE session_id = $1 ORDER BY timestamp ASC LIMIT $2",
       "SELECT * FROM telemetry WHERE session_id = ? ORDER BY timestamp ASC LIMIT ?"},
      {true, false, "SELECT * FROM telemetry WHERE session_id = $1 AND timestamp >= $2 ORDER BY timestamp ASC LIMIT $3",
       "SELECT * FROM telemetry WHERE session_id = ? AND timestamp >= ? ORDER BY timestamp ASC LIMIT ?"},
      {false, true, "SELECT * FROM telemetry WHERE session_id = $1 AND timestamp <= $2 ORDER BY timestamp ASC LIMIT $3",
       "SELECT * FROM telemetry WHERE session_id = ? AND timestamp <= ? ORDER BY timestamp ASC LIMIT ?"},
      {true, true,
       "SELECT * FROM telemetry WHERE session_id = $1 AND timestamp >= $2 AND timestamp <= $3 ORDER BY timestamp ASC "
       "LIMIT $4",
       "SELECT * FROM telemetry WHERE session_id = ? AND timestamp >= ? AND timestamp <= ? ORDER BY timestamp ASC "
       "LIMIT ?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sq::select_telemetry(Dialect::Postgres, c.a, c.b), c.postgres);
    EXPECT_EQ(sq::select_telemetry(Dialect::SQLite, c.a, c.b), c.sqlite);
  }
}

TEST(SessionSql, FixedStatements) {
  EXPECT_EQ(sq::select_commands(Dialect::Postgres, false),
            "SELECT * FROM commands WHERE session_id = $1 ORDER BY timestamp ASC");
  EXPECT_EQ(sq::select_commands(Dialect::Postgres, true),
            "SELECT * FROM commands WHERE session_id = $1 AND command ILIKE $2 ORDER BY timestamp ASC");
  // SQLite's LIKE already ignores the case of ASCII letters; PostgreSQL needs ILIKE for the same
  // match.
  EXPECT_EQ(sq::select_commands(Dialect::SQLite, true),
            "SELECT * FROM commands WHERE session_id = ? AND command LIKE ? ORDER BY timestamp ASC");
  // Parameters bind in text order, so the end time comes first and the session id second, unlike
  // the inserts below, which start with the session id.
  EXPECT_EQ(sq::end_session(Dialect::Postgres), "UPDATE sessions SET end_time = $1 WHERE session_id = $2");
  EXPECT_EQ(sq::insert_command(Dialect::Postgres),
            "INSERT INTO commands (session_id, timestamp, command, params, result, duration_ms) VALUES ($1, $2, $3, "
            "$4, $5, $6)");
  // This column order is what a bound row must follow; telemetry_row below pushes id, time, ten
  // reals, then battery and barrier, fourteen in all.
  EXPECT_EQ(sq::insert_telemetry(Dialect::Postgres),
            "INSERT INTO telemetry (session_id, timestamp, pos_x, pos_y, pos_z, vel_x, vel_y, vel_z, yaw, pitch, roll, "
            "altitude, battery, barrier) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)");
  // The comparison is exact, so the line break and the indentation are part of the expected
  // statement.
  EXPECT_EQ(sq::insert_session(Dialect::SQLite),
            "INSERT INTO sessions (session_id, drone_id, start_time, notes, drone_address)\n"
            "                VALUES (?, ?, ?, ?, ?)");
  EXPECT_EQ(sq::insert_session(Dialect::Postgres),
            "INSERT INTO sessions (session_id, drone_id, start_time, notes, drone_address)\n"
            "                VALUES ($1, $2, $3, $4, $5)");
  // A store made before sessions kept their drone's address gets the column.
  EXPECT_EQ(sq::add_session_address(Dialect::SQLite), "ALTER TABLE sessions ADD COLUMN drone_address TEXT");
  // SQLite has no IF NOT EXISTS for a column, so its form fails when repeated, while this one may
  // run again.
  EXPECT_EQ(sq::add_session_address(Dialect::Postgres),
            "ALTER TABLE sessions ADD COLUMN IF NOT EXISTS drone_address TEXT");
}

TEST(SessionSql, SchemasDifferOnlyWhereTheDialectsDo) {
  const std::string& lite = sq::schema(Dialect::SQLite);
  const std::string& pg = sq::schema(Dialect::Postgres);
  for (const char* part : {"-- Flight sessions table", "-- Telemetry data table", "-- Commands table",
                           "-- Indexes for common queries",
                           "CREATE INDEX IF NOT EXISTS idx_sessions_start ON sessions(start_time);"}) {
    EXPECT_NE(lite.find(part), std::string::npos) << part;
    EXPECT_NE(pg.find(part), std::string::npos) << part;
  }
  EXPECT_NE(lite.find("id INTEGER PRIMARY KEY AUTOINCREMENT"), std::string::npos);
  EXPECT_NE(lite.find("FOREIGN KEY (session_id) REFERENCES sessions(session_id)"), std::string::npos);
  EXPECT_NE(pg.find("id SERIAL PRIMARY KEY"), std::string::npos);
  EXPECT_NE(pg.find("session_id TEXT NOT NULL REFERENCES sessions(session_id)"), std::string::npos);
  EXPECT_NE(pg.find("params JSONB"), std::string::npos);
  // The PostgreSQL schema puts the reference on the column itself, so the table-level clause
  // SQLite uses must be absent.
  EXPECT_EQ(pg.find("FOREIGN KEY"), std::string::npos);
  EXPECT_NE(lite.find("drone_address TEXT"), std::string::npos);
  EXPECT_NE(pg.find("drone_address TEXT"), std::string::npos);
  EXPECT_EQ(pg.find("ADD COLUMN"), std::string::npos);  // older stores get it apart, only when missing
}

TEST(SessionId, Version4TextForm) {
  std::string a = lg::new_session_id(), b = lg::new_session_id();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  // In the 36-character form, index 14 holds the version digit and index 19 the variant, whose top
  // two bits are 1 and 0. That leaves 8, 9, a or b there.
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

// --- times ---------------------------------------------------------------------------------

TEST(LocalTime, IsoTextAsTheHostWritesIt) {
  lg::CivilTime t{2024, 1, 2, 3, 4, 5, 0};
  EXPECT_EQ(lg::iso_text(t), "2024-01-02T03:04:05");
  // A zero fraction is left out of the text; any other is padded to six digits, so 60 becomes
  // .000060.
  t.microsecond = 60;
  EXPECT_EQ(lg::iso_text(t), "2024-01-02T03:04:05.000060");
  // An offset of zero is still written, as +00:00; only a call without an offset leaves the suffix
  // out.
  EXPECT_EQ(lg::iso_text(t, 0), "2024-01-02T03:04:05.000060+00:00");
  // The offset is in microseconds. Here it is -19800 seconds, and the sign covers hours and
  // minutes together, giving -05:30.
  EXPECT_EQ(lg::iso_text(t, -(5 * 3600LL + 30 * 60) * 1'000'000), "2024-01-02T03:04:05.000060-05:30");
  // Seven seconds and one microsecond: the offset's seconds and fraction appear only when they are
  // not zero.
  EXPECT_EQ(lg::iso_text(t, 7'000'001), "2024-01-02T03:04:05.000060+00:00:07.000001");
  // Years below 1000 are padded to four digits.
  EXPECT_EQ(lg::iso_text({9, 12, 31, 23, 59, 59, 999999}), "0009-12-31T23:59:59.999999");
}

TEST(LocalTime, ParsesWhatItWritesAndRefusesTheRest) {
  for (const char* text : {"2024-01-02T03:04:05", "2024-01-02T03:04:05.000060", "2024-02-29T00:00:00+02:00",
                           "2024-01-02T03:04:05.500-05:30", "1999-12-31T23:59:59.999999+00:00:07.000001"}) {
    // This loop checks only that the text is accepted; the values are compared in the round trip
    // below. A fraction may have fewer than six digits, as .500 does.
    auto t = lg::parse_iso(text);
    ASSERT_TRUE(t) << text;
  }
  auto t = lg::parse_iso("2024-01-02T03:04:05.000060-05:30");
  ASSERT_TRUE(t);
  EXPECT_EQ(lg::iso_text(t->time, t->offset_us), "2024-01-02T03:04:05.000060-05:30");
  // A space may stand in for the T, and Z reads as an offset of zero, not as no offset.
  EXPECT_EQ(lg::parse_iso("2024-01-02 03:04:05Z")->offset_us, 0);
  // Besides the empty text and a plain word, each breaks one rule: month 13, 29 February in a
  // common year, hour 24, missing seconds, a one-digit offset, seven fraction digits.
  for (const char* text : {"", "yesterday", "2024-13-01T00:00:00", "2023-02-29T00:00:00", "2024-01-02T24:00:00",
                           "2024-01-02T03:04", "2024-01-02T03:04:05+5", "2024-01-02T03:04:05.1234567"})
    EXPECT_FALSE(lg::parse_iso(text)) << text;
}

TEST(LocalTime, CalendarArithmetic) {
  EXPECT_EQ(lg::days_from_civil(1970, 1, 1), 0);
  // The 30 years from 1970 to 2000 make 10957 days; January's 31 and February's 29 bring that to
  // 11017, so 2000 has to count as a leap year.
  EXPECT_EQ(lg::days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(lg::days_from_civil(1969, 12, 31), -1);
  // Minus one must borrow from the day before and give 23:59:59.999999 on 31 December 1969, where
  // division rounding toward zero would go wrong. The third value falls on 29 February 2000, the
  // last on the first midnight of year 1.
  for (std::int64_t us : {0LL, -1LL, 951'782'400'123'456LL, -62'135'596'800'000'000LL}) {
    EXPECT_EQ(lg::calendar_us(lg::from_calendar_us(us)), us);
  }
}

TEST(LocalTime, LocalTimesFollowTheZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the text getenv returned; afterwards old only tells
  // whether the variable was set.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Kolkata", 1);
  // Makes the C library read TZ again; changing the variable alone need not affect later
  // conversions.
  tzset();
  lg::CivilTime noon{2024, 3, 1, 12, 0, 0, 250};
  std::int64_t us = lg::local_to_utc_us(noon);
  // Kolkata is 5:30 ahead of UTC, so local noon is 06:30, and the microseconds pass through
  // unchanged.
  EXPECT_EQ(us, lg::calendar_us({2024, 3, 1, 6, 30, 0, 250}));
  int offset = 0;
  EXPECT_EQ(lg::utc_us_to_local(us, offset), noon);
  // This offset is in seconds, 19800 here, whereas iso_text takes microseconds.
  EXPECT_EQ(offset, 5 * 3600 + 30 * 60);
  // A variable that was unset has to be removed again, and the zone reread, or later tests would
  // run on Kolkata time.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(LocalTime, AFoldAndAGapAreReadAsTheHostReadsThem) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // A fold of 0 applies the offset in force before the change and 1 the offset after it. Berlin
  // falls from +2 to +1 in October, so 02:10 means 00:10 or 01:10 UTC. It rises from +1 to +2 in
  // March, so the skipped 02:30 reads as 01:30 or 00:30 UTC.
  struct Case {
    lg::CivilTime local;
    int fold;
    lg::CivilTime utc;
  };
  const Case cases[] = {
      {{2024, 10, 27, 2, 10, 0, 7}, 0, {2024, 10, 27, 0, 10, 0, 7}},  // the repeated hour, first pass
      {{2024, 10, 27, 2, 10, 0, 7}, 1, {2024, 10, 27, 1, 10, 0, 7}},  // second pass
      {{2024, 3, 31, 2, 30, 0, 0}, 0, {2024, 3, 31, 1, 30, 0, 0}},    // the gap: offset from before
      {{2024, 3, 31, 2, 30, 0, 0}, 1, {2024, 3, 31, 0, 30, 0, 0}},    // offset from after
      {{2024, 7, 1, 12, 0, 0, 0}, 1, {2024, 7, 1, 10, 0, 0, 0}},      // no fold: fold changes nothing
  };
  for (const Case& c : cases)
    EXPECT_EQ(lg::local_to_utc_us(c.local, c.fold), lg::calendar_us(c.utc)) << c.local.hour << " fold " << c.fold;
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// --- SQLite --------------------------------------------------------------------------------

class SqliteDb : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tarvik-sqlite-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // A file rather than an in-memory database, because the lock test opens a second connection to
    // the same data.
    db_ = std::make_unique<lg::sqlite::Database>((dir_ / "f.db").string());
    db_->init(sq::schema(Dialect::SQLite), {});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Fills the columns in insert_telemetry's order. The reals are i + k * 0.5, so row 1 holds 1.0,
  // 1.5 and on to 5.5. Since i is appended after a single zero, it must stay within 0 to 9 for the
  // time to keep its form.
  static sql::Params telemetry_row(const std::string& sid, int i, bool null_battery = false) {
    sql::Params p{sql::Param::str(sid), sql::Param::str("2024-01-01T00:00:0" + std::to_string(i))};
    for (int k = 0; k < 10; ++k) p.push_back(sql::Param::real(i + k * 0.5));
    p.push_back(null_battery ? sql::Param::null() : sql::Param::integer(80));
    p.push_back(sql::Param::integer(0));
    return p;
  }
  std::size_t telemetry_rows() {
    return db_->fetch("SELECT * FROM telemetry", {}, {}).size();
  }

  std::filesystem::path dir_;
  std::unique_ptr<lg::sqlite::Database> db_;
};

TEST_F(SqliteDb, WritesAndReadsByColumnName) {
  db_->execute(sq::insert_session(Dialect::SQLite),
               {sql::Param::str("s1"), sql::Param::integer(4), sql::Param::str("2024-01-01T00:00:00"), sql::Param::null(),
                sql::Param::str("127.0.0.2")},
               {});
  sql::Rows rows = db_->fetch(sq::select_session(Dialect::SQLite), {sql::Param::str("s1")}, {});
  ASSERT_EQ(rows.size(), 1u);
  // Cells are found by column name, so the test doesn't depend on the order in which SELECT *
  // returns the columns.
  EXPECT_EQ(rows.at(0, rows.column("drone_id")).i, 4);
  EXPECT_EQ(rows.at(0, rows.column("drone_address")).text, "127.0.0.2");
  EXPECT_EQ(rows.at(0, rows.column("notes")).kind, sql::Cell::Kind::Null);
  EXPECT_EQ(rows.at(0, rows.column("start_time")).text, "2024-01-01T00:00:00");
  EXPECT_THROW(rows.column("nope"), sql::DatabaseError);
}

TEST_F(SqliteDb, ManyRowsAreAllOrNothing) {
  std::vector<sql::Params> rows{telemetry_row("s", 1), telemetry_row("s", 2)};
  db_->execute_many(sq::insert_telemetry(Dialect::SQLite), rows, {});
  EXPECT_EQ(telemetry_rows(), 2u);
  // The bad row sits in the middle. Row 3 has gone in by the time it fails, so a count still at 2
  // shows that row was rolled back, not merely that the batch stopped early.
  rows = {telemetry_row("s", 3), telemetry_row("s", 4, true), telemetry_row("s", 5)};
  try {
    db_->execute_many(sq::insert_telemetry(Dialect::SQLite), rows, {});
    FAIL() << "the NOT NULL column took a null";
  } catch (const sql::DatabaseError& e) {
    EXPECT_EQ(e.category(), sql::DatabaseError::Category::Integrity);
    // The extended code names the kind of constraint, which the general SQLITE_CONSTRAINT would
    // not.
    EXPECT_EQ(e.sqlite_name, "SQLITE_CONSTRAINT_NOTNULL");
    EXPECT_STREQ(e.what(), "NOT NULL constraint failed: telemetry.battery");
  }
  EXPECT_EQ(telemetry_rows(), 2u);
}

TEST_F(SqliteDb, WrongNumberOfParameters) {
  // The statement has one placeholder. SQLite itself treats an unbound one as NULL and would
  // quietly match nothing, so the count is expected to be checked.
  EXPECT_THROW(db_->fetch(sq::select_session(Dialect::SQLite), {}, {}), sql::DatabaseError);
}

TEST_F(SqliteDb, StopEndsTheWaitForAnotherWritersLock) {
  lg::sqlite::Connection holder((dir_ / "f.db").string(), nullptr);
  // Blocks the writer below until holder ends its transaction, which happens only after the
  // writer's result has been checked.
  holder.script("BEGIN EXCLUSIVE");
  std::atomic<bool> stop{false};
  auto started = std::chrono::steady_clock::now();
  // The async policy is needed: a deferred task would start only at result.get(), when stop is
  // already set, and would never wait on the lock.
  auto result = std::async(std::launch::async, [&] {
    db_->execute_many(sq::insert_telemetry(Dialect::SQLite), {telemetry_row("s", 1)}, [&] { return stop.load(); });
  });
  // Gives the writer time to reach the lock, so that stop finds it waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  EXPECT_THROW(result.get(), sql::Interrupted);
  // holder still has the lock at this point, so the writer can't have left by getting it. The two
  // seconds include the 200 ms sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // Ends the transaction first, so the count below doesn't meet the lock.
  holder.rollback();
  EXPECT_EQ(telemetry_rows(), 0u);
}

TEST_F(SqliteDb, MissingFolderIsNotCreated) {
  // Construction is expected to succeed even here; the error belongs to init, and neither call may
  // create the folder.
  lg::sqlite::Database missing((dir_ / "no" / "f.db").string());
  EXPECT_THROW(missing.init(sq::schema(Dialect::SQLite), {}), sql::DatabaseError);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no"));
}

// --- PostgreSQL client without a server ---------------------------------------------------

TEST(PgBinary, DecodesTheResultTypes) {
  // The first argument is the column's PostgreSQL type id, and the bytes are in network order,
  // highest first.
  auto c = lg::pg::decode_binary(700, "\x42\xf6\xe9\x79", 4);  // float4 123.456
  EXPECT_EQ(c.kind, sql::Cell::Kind::Float);
  // Compared with the float widened to double: 123.456 has no exact float, so the plain double
  // literal would not be equal.
  EXPECT_EQ(c.f, static_cast<double>(123.456f));
  c = lg::pg::decode_binary(23, "\xff\xff\xff\xfe", 4);
  EXPECT_EQ(c.i, -2);
  // PostgreSQL counts from 2000 and a Moment from 1970, so zero becomes 10957 days, or 946684800
  // seconds, in microseconds. The string gets an explicit length because its bytes are all NUL.
  c = lg::pg::decode_binary(1184, std::string("\0\0\0\0\0\0\0\0", 8).data(), 8);  // 2000-01-01 UTC
  EXPECT_EQ(c.kind, sql::Cell::Kind::Moment);
  EXPECT_EQ(c.i, 946'684'800'000'000LL);
  // The binary form puts a version byte of 1 before the JSON text; it is stripped, so nine bytes
  // give eight characters.
  c = lg::pg::decode_binary(3802, "\x01{\"a\": 1}", 9);
  EXPECT_EQ(c.kind, sql::Cell::Kind::Json);
  EXPECT_EQ(c.text, "{\"a\": 1}");
  // Two bytes can't fill a four-byte integer; the length is checked rather than reading past the
  // end.
  EXPECT_THROW(lg::pg::decode_binary(23, "\0\0", 2), sql::DatabaseError);
  // PostgreSQL sends infinity as this largest 64-bit value, and adding the shift from 2000 to 1970
  // would overflow.
  EXPECT_THROW(lg::pg::decode_binary(1184, "\x7f\xff\xff\xff\xff\xff\xff\xff", 8), sql::DatabaseError);
}

// The server parses a float sent as its shortest text with strtof: the binary COPY must store
// the same float, including values exactly halfway between two floats, where converting the
// double directly rounds the other way.
float server_float(double d, bool& refused) {
  char buf[32];
  // Without a precision, to_chars writes the shortest text that reads back as the same double, at
  // most 24 characters, so the buffer has room for the terminator.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  *r.ptr = '\0';
  // strtof sets errno only on trouble and never clears it, so an older value would be mistaken for
  // a refusal.
  errno = 0;
  float f = std::strtof(buf, nullptr);
  // ERANGE alone isn't enough, since strtof may also report it for subnormal results that are
  // kept. Only a result of zero or infinity counts: 1e-46 and 1e39 are refused, 1e-40 is not.
  refused = errno == ERANGE && (f == 0 || std::isinf(f));
  return f;
}

TEST(PgCopy, FloatsComeOutAsTheServerParsesTheirText) {
  // Values at the edges: 1 + 0x1p-24 is halfway between 1 and the next float, 0x1p-150 halfway
  // between zero and the smallest one, 3.4028235677973366e38 lies where rounding turns to
  // infinity, and 16777217 is the first whole number a float can't hold.
  std::vector<double> cases{0.0, -0.0, 0.1, 1 / 3.0, 123.456789, 1 + 0x1p-24, 1 + 3 * 0x1p-24, -(1 + 0x1p-24),
                            0x1p-149, 0x1p-150, 3 * 0x1p-150, 1e-40, 1e-45, 1e-46, 3.4028234663852886e38,
                            3.4028235e38, 3.4028235677973366e38, 1e39, -1e39, HUGE_VAL, -HUGE_VAL, 16777217.0};
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Random floats, their neighbours' midpoints and values near them.
    std::uint32_t bits = static_cast<std::uint32_t>(rng());
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (std::isnan(f) || std::isinf(f)) continue;
    // A double has 53 significant bits against a float's 24, so the midpoint of two finite
    // neighbours is exact. Converted directly it is a tie, but its shortest text can lie slightly
    // to one side, and then the text decides the rounding.
    double mid = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, HUGE_VALF))) / 2;
    cases.push_back(static_cast<double>(f));
    cases.push_back(mid);
    cases.push_back(std::nextafter(mid, 0.0));
    cases.push_back(std::nextafter(mid, HUGE_VAL));
  }
  int midpoints_apart = 0;
  for (double d : cases) {
    bool refused = false;
    float want = server_float(d, refused);
    float got = 0;
    bool ok = lg::pg::float4_as_server(d, got);
    if (refused) {
      EXPECT_FALSE(ok) << d;
      continue;
    }
    // Out-of-range refusals aside, a value the rule cannot settle goes as text: never a wrong float.
    if (!ok) {
      // The function may decline to decide only for subnormal results; declining a normal value
      // fails the test.
      EXPECT_TRUE(std::fpclassify(want) == FP_SUBNORMAL) << d;
      continue;
    }
    // Compares bits rather than values, because == would let 0.0 pass for -0.0.
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << std::hexfloat << d << " " << got << " " << want;
    if (static_cast<float>(d) != want) ++midpoints_apart;
  }
  EXPECT_GT(midpoints_apart, 0);  // the cases include values where the direct conversion differs
}

TEST(PgCopy, EncodesRowsInTheBinaryFormatOrRefuses) {
  using T = lg::pg::CopyType;
  std::vector<T> cols{T::Text, T::Timestamptz, T::Float4, T::Int4};
  sql::Params row{sql::Param::str("ab"), sql::Param::moment(946'684'800'000'001LL), sql::Param::real(1.5),
                  sql::Param::integer(-2)};
  std::string out;
  ASSERT_TRUE(lg::pg::encode_copy_binary(row, cols, out));
  // The header is an 11-byte signature followed by two zero 32-bit fields, for flags and extension
  // length. The size 19 is given because the literal contains NULs.
  std::string want("PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19);
  // A row is a 16-bit field count, then each field behind its 32-bit length. The moment lies one
  // microsecond after the start of 2000, so it is written as 1 with the 1970 shift taken out. A
  // count of -1 ends the stream.
  want += std::string("\0\4", 2) + std::string("\0\0\0\2ab", 6) + std::string("\0\0\0\x08\0\0\0\0\0\0\0\1", 12) +
          std::string("\0\0\0\4\x3f\xc0\0\0", 8) + std::string("\0\0\0\4\xff\xff\xff\xfe", 8) + "\xff\xff";
  EXPECT_EQ(out, want);
  // Values only the server's text parsing may judge: the rows go as statements instead.
  std::vector<std::pair<std::size_t, sql::Param>> refused{
      {0, sql::Param::str(std::string("a\0b", 3))}, {0, sql::Param::integer(5)},
      {1, sql::Param::str("2024-01-01")},          {2, sql::Param::real(1e39)},
      {2, sql::Param::real(1e-46)},                {2, sql::Param::integer((1 << 24) + 1)},
      {2, sql::Param::str("1.5")},                 {2, sql::Param::null()},
      {3, sql::Param::integer(2147483648LL)},      {3, sql::Param::real(2.0)},
  };
  for (auto& [col, value] : refused) {
    // Starts from the good row each time, so just one value is wrong and the refusal can be laid
    // to it.
    sql::Params bad = row;
    bad[col] = value;
    std::string o;
    EXPECT_FALSE(lg::pg::encode_copy_binary(bad, cols, o)) << col;
  }
}

// Turns a missing library into false so that callers can skip; any other exception passes through
// and fails the test.
bool have_libpq() {
  try {
    lg::pg::Libpq::get();
    return true;
  } catch (const lg::pg::LibraryMissing&) {
    return false;
  }
}

TEST(PgPool, ConnectionStringsAreCheckedWithoutShowingThem) {
  if (!have_libpq()) GTEST_SKIP() << "libpq not installed";
  try {
    // The constructor itself has to refuse the string; open is not called.
    lg::pg::Pool pool("host=/x password='hunter2", 1, 2);
    FAIL() << "an unterminated quote was taken";
  } catch (const sql::DatabaseError& e) {
    EXPECT_EQ(e.category(), sql::DatabaseError::Category::Interface);
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
  }
  // The sizes are a minimum and a maximum. A minimum above the maximum is refused and so is a
  // maximum of 0, while a minimum of 0 is allowed, as later tests show.
  EXPECT_THROW(lg::pg::Pool("host=/x", 3, 2), sql::DatabaseError);
  EXPECT_THROW(lg::pg::Pool("host=/x", 0, 0), sql::DatabaseError);
}

TEST(PgPool, ARefusedConnectionStringNamesTheProblemNotTheString) {
  if (!have_libpq()) GTEST_SKIP() << "libpq not installed";
  // A quote inside the password: libpq's message quotes the string around it.
  const std::string secret = "ab\"S3cr3t-Pw!";
  // Each string breaks parsing at a different point, and the second item is the part of the
  // explanation that must survive the masking.
  const std::pair<std::string, std::string> cases[] = {
      {"postgresql://pilot:" + secret + "@[::1", "IPv6"},
      {"host=h password=" + secret + " " + secret, "missing \"=\" after a keyword"},
      {"host=h password='" + secret, "unterminated quoted value"},
      {"postgresql://u:S3cr3t-Pw%zz@h/db", "percent-encoded"},
      {"host=h S3cr3t-Pw=1", "unknown connection option"},
  };
  for (const auto& [dsn, problem] : cases) {
    try {
      lg::pg::Pool pool(dsn, 1, 2);
      ADD_FAILURE() << "taken: " << problem;
    } catch (const sql::DatabaseError& e) {
      std::string what = e.what();
      EXPECT_EQ(e.category(), sql::DatabaseError::Category::Interface);
      // A search with rfind from position 0 can match only at the start, so this checks the
      // prefix.
      EXPECT_EQ(what.rfind("invalid connection string: ", 0), 0u) << what;
      EXPECT_NE(what.find(problem), std::string::npos) << what;
      // Looks for fragments from both sides of the hyphen, because a message could quote only part
      // of the secret.
      EXPECT_EQ(what.find("S3cr"), std::string::npos) << what;
      EXPECT_EQ(what.find("Pw"), std::string::npos) << what;
    }
  }
}

TEST(PgPool, TheConnectTimeOutFollowsLibpqsPrecedenceAndReading) {
  if (!have_libpq()) GTEST_SKIP() << "libpq not installed";
  // What a started connection took: the string's, else its service file's, else
  // PGCONNECT_TIMEOUT's (the string's words, PGCONNECT_TIMEOUT or none, seconds: -1 for none
  // given, -2 refused; where a refusal names it)
  struct Case {
    const char* words;
    const char* env;
    int seconds;
    const char* named = "";
  };
  // Accepted values are whole decimal numbers that fit an int, with blanks around them or a plus
  // sign allowed. Trailing letters, hexadecimal, nothing at all and 99999999999 are refused, and
  // the error must name the source the value came from.
  const Case cases[] = {
      {"", nullptr, -1},
      {"", "7", 7},
      {"connect_timeout=5", "7", 5},
      {"connect_timeout=0", "7", 0},    // 0 in the string: no end, whatever the environment says
      {"connect_timeout=-3", "7", 0},
      {"connect_timeout=1", nullptr, 2},  // libpq's 1 is 2
      {"connect_timeout=' 9 '", nullptr, 9},
      {"connect_timeout=+4", nullptr, 4},
      {"", "0", 0},
      {"", "-1", 0},
      {"", " 3\t", 3},
      {"service=four", nullptr, 4},
      {"service=four", "7", 4},  // the service file before the environment
      {"service=four connect_timeout=6", "7", 6},
      {"service=none", "7", 7},  // a service that names no time-out
      {"connect_timeout=abc", nullptr, -2, "connection string: connect_timeout"},
      {"connect_timeout=5s", "7", -2, "connection string: connect_timeout"},
      {"connect_timeout=''", "7", -2, "connection string: connect_timeout"},
      {"connect_timeout=99999999999", nullptr, -2, "connection string: connect_timeout"},
      {"connect_timeout=0x10", nullptr, -2, "connection string: connect_timeout"},
      {"", "abc", -2, "PGCONNECT_TIMEOUT"},
      {"", "", -2, "PGCONNECT_TIMEOUT"},  // set but empty: libpq refuses it too
      {"service=bad", "7", -2, "service file"},
  };
  const auto dir = std::filesystem::temp_directory_path() / ("tarvik-pgservice-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string service_file = (dir / "pg_service.conf").string();
  {
    std::FILE* f = std::fopen(service_file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The bad section holds 4s, so its refusal has to blame the service file although
    // PGCONNECT_TIMEOUT is set to a good value.
    std::fputs("[four]\nconnect_timeout=4\n[none]\nuser=x\n[bad]\nconnect_timeout=4s\n", f);
    std::fclose(f);
  }
  // Remembers a variable when made and restores or unsets it when destroyed, which also covers an
  // ASSERT that leaves the test early.
  struct Saved {
    const char* name;
    // The optional keeps a variable set to nothing apart from one that is not set.
    std::optional<std::string> value;
    explicit Saved(const char* n) : name(n) {
      if (const char* v = std::getenv(n)) value = v;
    }
    ~Saved() {
      if (value) setenv(name, value->c_str(), 1);
      else unsetenv(name);
    }
  } saved_timeout("PGCONNECT_TIMEOUT"), saved_file("PGSERVICEFILE"), saved_service("PGSERVICE");
  // The overrides begin only after the three Saved objects above have taken the old values.
  setenv("PGSERVICEFILE", service_file.c_str(), 1);
  // A service named by the environment would apply to the strings that give none and change their
  // expected results.
  unsetenv("PGSERVICE");
  const auto& lib = lg::pg::Libpq::get();
  for (const Case& c : cases) {
    if (c.env) setenv("PGCONNECT_TIMEOUT", c.env, 1);
    else unsetenv("PGCONNECT_TIMEOUT");
    // as key=value words, and as a URI's query where the value needs no quotes
    std::vector<std::string> dsns = {std::string("host=/x ") + c.words};
    if (std::strchr(c.words, '\'') == nullptr) {
      std::string query = c.words;
      // URI options are joined with &, so "service=four connect_timeout=6" becomes
      // service=four&connect_timeout=6.
      std::replace(query.begin(), query.end(), ' ', '&');
      dsns.push_back("postgresql:///x?host=/x" + (query.empty() ? "" : "&" + query));
    }
    for (const std::string& dsn : dsns) {
      const std::string what = dsn + " | " + (c.env ? c.env : "(unset)");
      // started against a socket folder that does not exist: refused at once, its options kept
      const char* keys[] = {"dbname", nullptr};
      const char* vals[] = {dsn.c_str(), nullptr};
      // The final 1 tells libpq to expand dbname as a whole connection string. The call only
      // starts the attempt and doesn't wait for it.
      PGconn* conn = lib.PQconnectStartParams(keys, vals, 1);
      ASSERT_NE(conn, nullptr);
      try {
        // No time-out maps to -1. A case that should be refused expects -2, so it also fails here
        // if nothing is thrown.
        EXPECT_EQ(lg::pg::resolved_connect_timeout(lib, conn, dsn).value_or(-1), c.seconds) << what;
      } catch (const sql::DatabaseError& e) {
        EXPECT_EQ(c.seconds, -2) << what << ": " << e.what();
        EXPECT_EQ(e.category(), sql::DatabaseError::Category::Interface) << what;
        EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
      }
      // A failed connection still holds memory, so it is finished after both the normal and the
      // throwing path.
      lib.PQfinish(conn);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(PgPool, UnreachableServerFailsTheOpeningAndClosesThePool) {
  if (!have_libpq()) GTEST_SKIP() << "libpq not installed";
  auto dir = std::filesystem::temp_directory_path() / ("tarvik-nopg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // A host that starts with a slash is a socket folder. This one exists but has no socket in it,
  // so each attempt fails without the network.
  lg::pg::Pool pool("host=" + dir.string() + " dbname=x password=hunter2", 2, 3);
  std::promise<std::exception_ptr> opened;
  // The outcome is handed over through a promise, so the test waits for the callback on whatever
  // thread it comes.
  pool.open([&](std::exception_ptr e) { opened.set_value(e); });
  std::exception_ptr e = opened.get_future().get();
  ASSERT_TRUE(e);
  try {
    std::rethrow_exception(e);
  } catch (const sql::DatabaseError& err) {
    EXPECT_EQ(err.category(), sql::DatabaseError::Category::Operational);
    EXPECT_EQ(std::string(err.what()).find("hunter2"), std::string::npos);
  }
  std::promise<void> closed;
  pool.close([&](std::exception_ptr) { closed.set_value(); });
  closed.get_future().get();
  // Waits for the workers to end, so the connection count below is final.
  pool.join();
  EXPECT_TRUE(pool.closing());
  EXPECT_EQ(pool.connections(), 0);

  // Its run must not be reached: submit has to throw on a closed pool instead of queueing work
  // that no worker would take.
  struct Never : lg::pg::Job {
    void run(lg::pg::Connection&, const lg::pg::StopCheck&) override { ADD_FAILURE() << "ran on a closed pool"; }
  };
  EXPECT_THROW(pool.submit(std::make_shared<Never>()), sql::DatabaseError);
  std::filesystem::remove_all(dir);
}

TEST(PgPool, AJobWaitingForAConnectionThatCannotBeMadeFails) {
  if (!have_libpq()) GTEST_SKIP() << "libpq not installed";
  lg::pg::Pool pool("host=/nonexistent-tarvik dbname=x", 0, 1);
  std::promise<void> opened;
  pool.open([&](std::exception_ptr) { opened.set_value(); });
  opened.get_future().get();  // nothing to open
  struct Probe : lg::pg::Job {
    std::promise<std::exception_ptr> done;
    // Starts at -1 so that a callback that never stored a count can't look like a count of zero.
    std::int64_t unfinished_then = -1;
    void run(lg::pg::Connection&, const lg::pg::StopCheck&) override {}
  };
  auto job = std::make_shared<Probe>();
  job->handed_over = true;
  // Captures a plain pointer, since a shared_ptr held by the job's own callback would form a cycle
  // and never be freed.
  job->on_done = [job = job.get(), &pool](lg::pg::Job& j) {
    job->unfinished_then = pool.handed_over_unfinished();
    job->done.set_value(j.error);
  };
  auto f = job->done.get_future();
  pool.submit(job);
  EXPECT_TRUE(f.get());
  EXPECT_EQ(job->unfinished_then, 1);  // counted until its end has been told
  // The count drops only after the callback has returned, possibly later than f.get(), so it is
  // polled for up to 400 times 5 ms, two seconds.
  for (int i = 0; i < 400 && pool.handed_over_unfinished() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(pool.handed_over_unfinished(), 0);
}

// The DSN of a server that accepts and never answers.
std::string silent_dsn(const test_util::Listener& server) {
  return "host=127.0.0.1 port=" + std::to_string(server.port()) + " dbname=x user=x";
}

TEST(PgPool, APoolLetGoOfWhileItsWorkersWaitEndsOnTheirThread) {
  if (!have_libpq()) GTEST_SKIP() << "libpq not installed";
  // A server that accepts and never answers: the workers are still connecting when the last
  // holder lets go; the pool keeps itself, and the last worker destroys it on its own thread.
  test_util::Listener silent;
  // Repeated because the order in which the workers and this thread let go varies from run to run.
  for (int round = 0; round < 20; ++round) {
    auto pool = std::make_shared<lg::pg::Pool>(
        silent_dsn(silent), 2, 3);
    std::promise<void> opened, closed, ended;
    pool->open([&](std::exception_ptr) { opened.set_value(); });
    // A weak pointer shows when the pool is destroyed without keeping it alive.
    std::weak_ptr<lg::pg::Pool> seen = pool;
    pool->close([&](std::exception_ptr) { closed.set_value(); });
    // The callback holds a reference of its own, so the pool lives at least until its end has been
    // told, even after the reset below.
    pool->when_ended([&, keep = pool](std::exception_ptr) { ended.set_value(); });
    pool.reset();  // returns at once: nothing here joins a worker
    // The callbacks refer to this round's promises, so all three must have fired before the round
    // ends.
    ASSERT_EQ(opened.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(closed.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The end is told before the last reference is gone, so the destruction is awaited separately,
    // for up to five seconds.
    for (int i = 0; i < 500 && !seen.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(seen.expired());
  }
}

TEST(PgPool, HandedOverJobsAreMarkedAndTheLaterOnesDroppedUnrun) {
  if (!have_libpq()) GTEST_SKIP() << "libpq not installed";
  // A server that accepts and never answers: every job stays queued behind the connecting worker.
  test_util::Listener silent;
  lg::pg::Pool pool(silent_dsn(silent), 0, 1);
  std::promise<void> opened;
  pool.open([&](std::exception_ptr) { opened.set_value(); });
  opened.get_future().get();
  struct Probe : lg::pg::Job {
    void run(lg::pg::Connection&, const lg::pg::StopCheck&) override { ADD_FAILURE() << "ran"; }
  };
  // Atomic because the callbacks may run on a pool thread as well as on this one.
  std::atomic<int> told{0};
  auto make = [&](bool handed_over) {
    auto j = std::make_shared<Probe>();
    j->handed_over = handed_over;
    j->on_done = [&](lg::pg::Job&) { ++told; };
    return j;
  };
  auto before = make(true);
  pool.submit(before);
  // Divides the jobs handed over so far from those submitted later; the two calls below that take
  // the mark work on either side of it.
  const std::uint64_t mark = pool.handed_over_mark();
  auto after_a = make(true), after_b = make(true), awaited = make(false);
  for (auto& j : {after_a, after_b, awaited}) pool.submit(j);
  // The awaited job is not handed over and is not counted, which leaves before, after_a and
  // after_b.
  EXPECT_EQ(pool.handed_over_unfinished(), 3);
  EXPECT_FALSE(pool.handed_over_done_before(mark));

  auto why = std::make_exception_ptr(sql::DatabaseError(sql::DatabaseError::Category::Interface, "late"));
  // Two conditions must hold for a job to be dropped: handed over, and submitted after the mark.
  // The job before fails the second and awaited the first, so both stay queued.
  EXPECT_EQ(pool.drop_handed_over_since(mark, why), 2u);
  EXPECT_TRUE(after_a->dropped && after_b->dropped);
  EXPECT_FALSE(before->dropped || awaited->dropped);
  // Equal exception pointers refer to the same exception object, so the job carries the very error
  // that was passed in.
  EXPECT_EQ(after_a->error, why);
  // Dropped jobs are told too, and both callbacks have run by the time the drop returns.
  EXPECT_EQ(told.load(), 2);
  EXPECT_EQ(pool.handed_over_unfinished(), 1);
  EXPECT_FALSE(pool.handed_over_done_before(mark));  // the one before the mark is still queued
  EXPECT_EQ(pool.drop_handed_over_since(mark, why), 0u);

  // Withdrawing a queued job also tells its end, which takes the count from 2 to 4. With this one
  // gone, nothing handed over before the mark remains.
  pool.withdraw(*before);
  pool.withdraw(*awaited);
  EXPECT_TRUE(pool.handed_over_done_before(mark));
  EXPECT_EQ(told.load(), 4);
  std::promise<void> closed;
  pool.close([&](std::exception_ptr) { closed.set_value(); });
  ASSERT_EQ(closed.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  pool.join();
}

TEST(PgPool, ACloseWhileOpeningCallsBackEveryCloser) {
  if (!have_libpq()) GTEST_SKIP() << "libpq not installed";
  // A server that accepts and never answers: the opening waits until the close stops it.
  test_util::Listener silent;
  lg::pg::Pool pool(silent_dsn(silent), 2, 2);
  std::promise<std::exception_ptr> opened;
  pool.open([&](std::exception_ptr e) { opened.set_value(e); });
  // Gives the opening time to start connecting, so the close arrives in the middle of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::promise<void> closed_a, closed_b;
  pool.close([&](std::exception_ptr) { closed_a.set_value(); });
  // Comes while the first close may still be under way; its callback must be kept as well and not
  // replace the other.
  pool.close([&](std::exception_ptr) { closed_b.set_value(); });
  auto open_result = opened.get_future();
  ASSERT_EQ(open_result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(open_result.get());  // the opening failed: stopped by the close
  EXPECT_EQ(closed_a.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(closed_b.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The promises were declared after the pool and are destroyed before it, so the workers must
  // have ended while the promises still exist.
  pool.join();
}

// A URI's user information, cut into the pieces error texts must never show: libpq misreads a
// password holding '/' or '@' as a port or a host, so each run between such characters counts.
TEST(PgConnInfo, UriUserInfoPieces) {
  struct Case {
    const char* uri;
    std::vector<std::string> must;  // among the pieces
  };
  // The cuts go beyond the URI's own parts: pilot:S3cr3t-Pw/x gives pilot, S3cr3t-Pw and x, and
  // also the joined runs such as S3cr3t-Pw/x. The lists need not be complete; further pieces are
  // allowed.
  const Case cases[] = {
      {"postgresql://pilot:S3cr3t-Pw/x@localhost/db", {"pilot:S3cr3t-Pw/x", "S3cr3t-Pw/x", "S3cr3t-Pw", "pilot", "x"}},
      {"postgresql://pilot:ab@S3cr3t-Pw@localhost/db", {"ab@S3cr3t-Pw", "S3cr3t-Pw", "ab"}},
      {"postgres://u:p?w@h/db?sslmode=disable", {"p?w", "p", "w"}},
      {"postgresql://u:pw@h/db?x=a@b", {"u:pw", "pw"}},  // the query holds no user information
  };
  for (const Case& c : cases) {
    auto pieces = lg::pg::uri_userinfo_pieces(c.uri);
    for (const std::string& m : c.must)
      EXPECT_NE(std::find(pieces.begin(), pieces.end(), m), pieces.end()) << c.uri << " lacks " << m;
    // Longest first matters for masking: replacing ab before ab@S3cr3t-Pw would break up the
    // longer piece, which then could no longer be found.
    for (std::size_t i = 1; i < pieces.size(); ++i) EXPECT_GE(pieces[i - 1].size(), pieces[i].size()) << c.uri;
  }
  // Nothing to hide: key=value form (its password is masked whole), no user information, a user name alone.
  for (const char* none : {"host=h password=a/b@c", "postgresql://localhost/db", "postgresql://pilot@localhost/db",
                           "postgresql://@localhost/db", "postgresql://"})
    EXPECT_TRUE(lg::pg::uri_userinfo_pieces(none).empty()) << none;
  // Bounded however many separators: at most nine runs start at each one.
  std::string many = "postgresql://" + std::string(4000, ':') + "@h/db";
  // 4000 colons make at most 4001 stretches between them, and the factor of ten leaves some room.
  // Without a bound on run length, the pieces would grow with the square, to about eight million.
  EXPECT_LE(lg::pg::uri_userinfo_pieces(many).size(), 10u * 4001u);
}

}  // namespace
