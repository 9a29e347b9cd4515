// The report's store readers without Python: a SQLite store read through the store's own
// read-only connection, a PostgreSQL DSN whose server does not answer, and a stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tarvik/logging/store/session_sql.hpp"
#include "tarvik/logging/store/sqlite_db.hpp"
#include "tarvik/report/store_flight.hpp"

namespace rp = tarvik::logging::report;
namespace sq = tarvik::logging::session_sql;
namespace sql = tarvik::logging::sql;
using sq::Dialect;

namespace {

// A stop check that answers true ends the read with Stopped; this one lets it run to the end.
const rp::StopCheck kNever = [] { return false; };

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets its own directory with one session of three samples and two commands. The
// connection in db_ stays open, so run() can spoil the store, and the reader opens a file that
// another connection holds.
class SqliteStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tarvik-report-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // ABadStoreIsOneLine calls SetUp again for each case, so an earlier store must go first.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "s.db").string();
    db_ = std::make_unique<tarvik::logging::sqlite::Database>(path_);
    db_->init(sq::schema(Dialect::SQLite), {});
    db_->execute(sq::insert_session(Dialect::SQLite),
                 {sql::Param::str("s1"), sql::Param::integer(7), sql::Param::str("2024-05-06T07:08:09"),
                  sql::Param::str("2024-05-06T07:09:00"), sql::Param::str("127.0.0.2")},
                 {});
    for (int i = 0; i < 3; ++i) {
      // Row i is stamped second 10 + i, holds ten reals from 10 * i upwards and has battery 90 -
      // i: the last row has 20 to 29 and 88.
      sql::Params p{sql::Param::str("s1"), sql::Param::str("2024-05-06T07:08:1" + std::to_string(i))};
      for (int k = 0; k < 10; ++k) p.push_back(sql::Param::real(i * 10.0 + k));
      p.push_back(sql::Param::integer(90 - i));
      p.push_back(sql::Param::integer(0));
      db_->execute(sq::insert_telemetry(Dialect::SQLite), p, {});
    }
    // The stamp is when the command ended: 08:11 less 1000 ms puts the start of takeoff at 08:10.
    // Result 255 reads as success, 7 as a failure.
    command("2024-05-06T07:08:11", "takeoff", "{}", sql::Param::integer(255), 1000);
    command("2024-05-06T07:08:20", "up", "{\"distance\": 50}", sql::Param::integer(7), 0);
  }
  // db_ still has the file open here; POSIX lets an open file be removed.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void command(const char* t, const char* name, const char* params, sql::Param result, double ms) {
    db_->execute(sq::insert_command(Dialect::SQLite),
                 {sql::Param::str("s1"), sql::Param::str(t), sql::Param::str(name), sql::Param::str(params),
                  std::move(result), sql::Param::real(ms)},
                 {});
  }
  void run(const std::string& statement) { db_->execute(statement, {}, {}); }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<tarvik::logging::sqlite::Database> db_;
};

TEST_F(SqliteStore, ReadsTheSessionAndWritesNothing) {
  const std::string before = file_bytes(path_);
  const rp::Flight f = rp::read_sqlite_store(path_, {}, kNever);
  EXPECT_EQ(file_bytes(path_), before);
  EXPECT_EQ(f.source, "SQLite store");
  ASSERT_EQ(f.samples.size(), 3u);
  EXPECT_EQ(f.samples[2].x, 20.0);
  EXPECT_EQ(f.samples[2].battery, 88.0);
  ASSERT_EQ(f.commands.size(), 2u);
  EXPECT_EQ(f.commands[0].name, "takeoff");
  EXPECT_EQ(f.commands[0].result, "SUCCESS");
  EXPECT_FALSE(f.commands[0].failed);
  EXPECT_EQ(f.commands[0].duration_ms, 1000.0);
  EXPECT_EQ(f.commands[0].t, *rp::local_seconds("2024-05-06T07:08:10"));  // where it began
  EXPECT_TRUE(f.commands[1].failed);
  EXPECT_EQ(f.commands[1].commanded_height, std::nullopt);
  // The same session by its id; another id is the caller's line.
  EXPECT_EQ(rp::read_sqlite_store(path_, {"s1", "unknown"}, kNever).samples.size(), 3u);
  try {
    // The second member of the choice is the message for an id that is not found; above, s1 exists
    // and its text goes unused.
    rp::read_sqlite_store(path_, {"s2", "no session s2"}, kNever);
    FAIL();
  } catch (const rp::ReportError& e) {
    EXPECT_STREQ(e.what(), "no session s2");
  }
}

// (what was done to the store, the start of the line)
TEST_F(SqliteStore, ABadStoreIsOneLine) {
  // line is how the error message must begin; an empty one marks the case that must be read
  // without error.
  struct Case {
    const char* sql;
    const char* line;
  };
  for (const Case& c : {
           Case{"UPDATE commands SET result = 'abc'", "CommandRecord.result: expected an integer, got str 'abc'"},
           Case{"UPDATE commands SET result = 99999999999999999999", ""},  // a page: "code 1e20", failed
           Case{"UPDATE sessions SET start_time = 'garbage'", "Invalid isoformat string: 'garbage'"},
           Case{"UPDATE telemetry SET pos_x = 'far'", "TelemetryRecord.pos_x: expected a number, got str 'far'"},
           Case{"UPDATE commands SET params = '{not json'", "JSONDecodeError"},
           Case{"DROP TABLE commands", "not a session store (no sessions, telemetry and commands tables)"},
       }) {
    // A fresh store for each case; otherwise the damage done by the one before would be read too.
    SetUp();
    run(c.sql);
    try {
      const rp::Flight f = rp::read_sqlite_store(path_, {}, kNever);
      EXPECT_STREQ(c.line, "") << c.sql;
      // 99999999999999999999 exceeds a 64-bit integer, so SQLite keeps it as the real 1e20, which
      // the report writes out in full as a failed code.
      EXPECT_EQ(f.commands.at(0).result, "code 100000000000000000000");
      EXPECT_TRUE(f.commands.at(0).failed);
    } catch (const rp::ReportError& e) {
      // rfind at position 0 tests only the start. An empty line matches any start, so the next
      // check is what fails when the readable case throws.
      EXPECT_EQ(std::string(e.what()).rfind(c.line, 0), 0u) << c.sql << ": " << e.what();
      EXPECT_STRNE(c.line, "") << c.sql << ": " << e.what();
    }
  }
}

TEST_F(SqliteStore, NotADatabaseAndAStop) {
  std::ofstream(dir_ / "x.db") << std::string(4096, 'x');
  // The explicit length keeps the zero byte that ends the 16-byte header; 4080 more bytes make
  // 4096. x.db has no such header and is turned away for that, while y.db has it and fails only as
  // a database.
  std::ofstream(dir_ / "y.db") << std::string("SQLite format 3\0", 16) + std::string(4080, 'x');
  for (const auto& [name, line] : {std::pair{"x.db", "not a session store (no SQLite database): "},
                                   std::pair{"y.db", "not a session store (file is not a database): "}}) {
    try {
      rp::read_sqlite_store((dir_ / name).string(), {}, kNever);
      FAIL() << name;
    } catch (const rp::ReportError& e) {
      EXPECT_EQ(std::string(e.what()), line + (dir_ / name).string());
    }
  }
  EXPECT_FALSE(rp::is_sqlite_file((dir_ / "x.db").string()));
  EXPECT_TRUE(rp::is_sqlite_file(path_));
  // A stop asked while the store is read ends it with Stopped, nothing else.
  EXPECT_THROW(rp::read_sqlite_store(path_, {}, [] { return true; }), rp::Stopped);
}

// A loopback port that takes the connection and never answers.
struct SilentServer {
  // The socket listens but nothing accepts: the kernel completes the handshake by itself, so the
  // client connects and then waits for a reply. Port 0 lets the system choose, and getsockname
  // reads the number back.
  SilentServer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

TEST(PostgresStore, ASilentServerIsOneLineWithoutTheDsnAndAStopIsStopped) {
  SilentServer server;
  // connect_timeout bounds the wait for the server's reply to about 2 seconds; the password is
  // there to be looked for in the error text.
  const std::string dsn = "host=127.0.0.1 port=" + std::to_string(server.port) +
                          " dbname=flights user=pilot password=sekrit connect_timeout=2 sslmode=disable";
  const auto start = std::chrono::steady_clock::now();
  try {
    rp::read_postgres_store(dsn, {}, kNever);
    FAIL();
  } catch (const rp::ReportError& e) {
    const std::string line = e.what();
    EXPECT_EQ(line.rfind("cannot read the PostgreSQL store: ", 0), 0u) << line;
    EXPECT_EQ(line.find("sekrit"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
  // The bound is far above the timeout, so a slow machine still passes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_THROW(rp::read_postgres_store(dsn, {}, [] { return true; }), rp::Stopped);
}

}  // namespace
