// The PostgreSQL store's own logic: the exit's waits, the set-up's outcomes, the telemetry
// jobs and the pools' registry (no server: what needs one is in tests/python/store).
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvik/logging/store/pg_store.hpp"
#include "tarvik/logging/store/session_sql.hpp"

namespace pg_store_test {

namespace store = tarvik::logging::pg_store;
namespace sql = tarvik::logging::sql;
namespace pg = tarvik::logging::pg;
using std::chrono::milliseconds;
using store::ExitClock;
using store::ExitEnd;

// A clock the test moves by hand.
struct HandClock {
  // Begins an hour after the zero time point, so no moment used in a test coincides with a
  // default-constructed one.
  ExitClock::time_point now = ExitClock::time_point() + std::chrono::hours(1);
  store::ExitWatch::Clock fn() {
    // The lambda keeps a pointer to this object, so the HandClock must outlive the watch that uses
    // it, and a change to `now` is seen at the next call.
    return [this] { return now; };
  }
};

// A question whose answers the test lines up (nullopt: not yet).
struct ScriptedQuestion : store::WorkQuestion {
  // Calls are counted apart, so a test can tell a question that was made ready from one that was
  // really put.
  int prepared = 0, asked = 0, forgotten = 0;
  std::deque<std::optional<bool>> answers;
  void prepare() override { ++prepared; }
  std::optional<bool> working() override {
    ++asked;
    // With no answer left it says "not yet" every time, which is how a case with an empty list
    // plays a server that stays silent.
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  void forget() override { ++forgotten; }
};

struct WatchCase {
  const char* what;
  bool with_question;
  std::vector<std::optional<bool>> answers;
  // Both caps are offsets from the start, like the looks; the test turns them into moments on the
  // hand clock.
  milliseconds cap, work_cap;
  // The moments looked at (from the start) and what each look says (nullopt: goes on).
  std::vector<std::pair<milliseconds, std::optional<ExitEnd>>> looks;
};

// The looks of a case share one watch, so their order matters: an earlier look may use up an
// answer or restart the count for the later ones.
TEST(PgStoreExit, AWaitEndsOnAStallACapOrTheServersWord) {
  using ms = milliseconds;
  // About 16.7 minutes, far beyond the latest look at 3000 ms, so a cap set to this cannot be what
  // ends the wait.
  const ms none = ms(1'000'000);
  // The last row, traced: at 1000 ms the silence is a second old, but the server says it is at
  // work, so the wait goes on and counts from there. 1999 ms is 999 ms after that word, and 2000
  // ms makes the full second, a stall. In the row without an answer, the second second is the time
  // allowed for the answer.
  const WatchCase cases[] = {
      {"no question: a second without progress is a stall", false, {}, none, none,
       {{ms(0), std::nullopt}, {ms(999), std::nullopt}, {ms(1000), ExitEnd::stalled}}},
      {"the cap ends it first", false, {}, ms(500), none, {{ms(499), std::nullopt}, {ms(500), ExitEnd::capped}}},
      {"the server says it is idle: a stall", true, {false}, none, none,
       {{ms(999), std::nullopt}, {ms(1000), ExitEnd::stalled}}},
      {"no answer: a stall once the answer's wait has passed", true, {}, none, none,
       {{ms(1000), std::nullopt}, {ms(1999), std::nullopt}, {ms(2000), ExitEnd::stalled}}},
      {"the server at work keeps the wait until the work cap", true, {true, true}, none, ms(3000),
       {{ms(1000), std::nullopt}, {ms(2999), std::nullopt}, {ms(3000), ExitEnd::capped}}},
      {"the server at work, then idle: a stall counted from its last word", true, {true, false}, none, none,
       {{ms(1000), std::nullopt}, {ms(1999), std::nullopt}, {ms(2000), ExitEnd::stalled}}},
  };
  for (const WatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    HandClock clock;
    const auto start = clock.now;
    ExitClock::time_point since = start;
    ScriptedQuestion q;
    q.answers.assign(c.answers.begin(), c.answers.end());
    // Never settled and with progress fixed at 7, the watch can end only through the clock, the
    // caps or the question.
    store::ExitWatch watch([] { return false; }, [] { return std::uint64_t{7}; }, start + c.cap, since,
                           c.with_question ? &q : nullptr, start + c.work_cap, clock.fn());
    for (const auto& [at, want] : c.looks) {
      clock.now = start + at;
      EXPECT_EQ(watch.look(), want) << at.count() << " ms";
    }
  }
}

// Both caps lie at the end of time, so only progress, the question and the settled flag can shape
// the result. The lambdas read the locals by reference, and each assignment below takes effect at
// the next look.
TEST(PgStoreExit, ProgressRestartsTheStallAndSettledEndsAtOnce) {
  HandClock clock;
  const auto start = clock.now;
  ExitClock::time_point since = start;
  std::uint64_t progress = 0;
  bool settled = false;
  ScriptedQuestion q;
  store::ExitWatch watch([&] { return settled; }, [&] { return progress; }, ExitClock::time_point::max(), since, &q,
                         ExitClock::time_point::max(), clock.fn());
  clock.now = start + milliseconds(150);
  EXPECT_EQ(watch.look(), std::nullopt);
  EXPECT_EQ(q.prepared, 1);  // the question's connections open after a short silence
  EXPECT_EQ(q.asked, 0);
  progress = 1;  // something moved: the silence counts from here, the question is asked anew
  clock.now = start + milliseconds(900);
  EXPECT_EQ(watch.look(), std::nullopt);
  // The watch writes the moment of the last progress back into the caller's variable, here 900 ms
  // and not the start.
  EXPECT_EQ(since, start + milliseconds(900));
  EXPECT_EQ(q.forgotten, 1);
  // 1800 ms is 900 ms after the progress, still under a second, so the question is not put.
  // Counted from the start, the silence would already have been too long.
  clock.now = start + milliseconds(1800);
  EXPECT_EQ(watch.look(), std::nullopt);
  EXPECT_EQ(q.asked, 0);
  // The clock stays where it was: being settled ends the wait without any more time passing.
  settled = true;
  EXPECT_EQ(watch.look(), ExitEnd::settled);
}

// The argument is in milliseconds, and the text keeps no trailing zeros: 1500 gives 1.5 and 250
// gives 0.25.
TEST(PgStoreExit, SecondsAreShownShort) {
  EXPECT_EQ(store::seconds_text(10'000), "10 s");
  EXPECT_EQ(store::seconds_text(1'500), "1.5 s");
  EXPECT_EQ(store::seconds_text(250), "0.25 s");
}

// ---- the set-up's outcomes ------------------------------------------------------------------

TEST(PgStoreSetup, AnEndedSetUpSaysWhatEndedIt) {
  const sql::DatabaseError refused(sql::DatabaseError::Category::Operational, "lock");
  struct Case {
    const char* what;
    bool caller_stopped;
    bool past;
    bool with_refusal;
    const char* text;  // nullptr: sql::Interrupted
    const char* sqlstate;
  };
  // The third row sets all three conditions, which pins the precedence: the caller's stop wins
  // over a passed limit and an earlier refusal.
  const Case cases[] = {
      {"past the limit after a refusal: busy", false, true, true, "the tables are busy within 5 s", "55P03"},
      {"past the limit, never refused: silent", false, true, false,
       "the server did not answer within 5 s (the connect time-out) while connect() set the store's tables up",
       "08007"},
      {"the caller's own stop passes on", true, true, true, nullptr, ""},
      {"neither: interrupted", false, false, false, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sql::DatabaseError last = refused;
    last.sqlstate = "55P03";
    const bool stopped = c.caller_stopped;
    const pg::StopCheck caller = [stopped] { return stopped; };
    // The 5 given here is the number that the expected texts repeat as "within 5 s".
    store::SetupLimit limit(caller, nullptr, 5);
    EXPECT_EQ(limit.bound, std::chrono::seconds(5));
    // Moving the deadline into the past stands for waiting out the five seconds.
    if (c.past) limit.deadline = store::SetupLimit::clock::now() - std::chrono::seconds(1);
    try {
      // The refusal goes in as a pointer, and null means the tables were never refused. Past the
      // limit, the busy text is then replaced by the one about a silent server.
      limit.fail("the tables are busy", c.with_refusal ? &last : nullptr);
      ADD_FAILURE() << "no error";
    } catch (const sql::DatabaseError& e) {
      // Must stop the test here: the comparison below cannot take a null text.
      ASSERT_NE(c.text, nullptr) << e.what();
      EXPECT_EQ(std::string(e.what()), c.text);
      EXPECT_EQ(e.sqlstate, c.sqlstate);
      EXPECT_EQ(e.category(), sql::DatabaseError::Category::Operational);
    } catch (const sql::Interrupted&) {
      EXPECT_EQ(c.text, nullptr);
    }
  }
}

// Three inputs, three limits: no time-out given falls back to 30 s, 0 means no limit at all, and a
// positive number is taken as seconds.
TEST(PgStoreSetup, TheLimitFollowsTheConnectTimeOut) {
  const pg::StopCheck never = [] { return false; };
  store::SetupLimit none_given(never, nullptr, std::nullopt);
  EXPECT_EQ(none_given.bound, std::chrono::seconds(30));
  store::SetupLimit no_end(never, nullptr, 0);
  // Even a deadline an hour gone must not count when the time-out is 0.
  no_end.deadline = store::SetupLimit::clock::now() - std::chrono::hours(1);
  EXPECT_FALSE(no_end.past_deadline());
  EXPECT_FALSE(no_end.stop()());
  store::SetupLimit short_one(never, nullptr, 2);
  // The check is taken before the deadline moves and must still notice the move, so it reads the
  // limit object itself, which has to outlive it. It also records the time-out there.
  pg::StopCheck stop = short_one.stop();
  EXPECT_FALSE(stop());
  short_one.deadline = store::SetupLimit::clock::now();
  EXPECT_TRUE(stop());
  EXPECT_TRUE(short_one.timed_out);
}

// ---- jobs -----------------------------------------------------------------------------------

sql::Params telemetry_rows(std::size_t n) {
  // Every value of row r is r itself, so the first value of a statement tells which row it starts
  // with.
  sql::Params out;
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < store::telemetry_copy_types().size(); ++c)
      out.push_back(sql::Param::integer(static_cast<std::int64_t>(r)));
  return out;
}

TEST(PgStoreJobs, TelemetryRowsGoInInsertsOfAtMostFiveHundred) {
  const std::size_t per_row = store::telemetry_copy_types().size();
  EXPECT_EQ(per_row, 14u);
  // 501 rows spill a single row into a second insert, and 1234 split into 500 + 500 + 234.
  const std::pair<std::size_t, std::vector<std::size_t>> cases[] = {
      {1, {1}}, {500, {500}}, {501, {500, 1}}, {1234, {500, 500, 234}}};
  for (const auto& [rows, chunks] : cases) {
    const sql::Params values = telemetry_rows(rows);
    std::vector<pg::Statement> got = store::telemetry_inserts(values);
    // Stops the test on a wrong count, because the loop indexes `chunks` by the statements
    // received.
    ASSERT_EQ(got.size(), chunks.size()) << rows;
    std::size_t first_row = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].params.size(), chunks[i] * per_row);
      // For 1234 rows the statements begin with the values 0, 500 and 1000.
      EXPECT_EQ(got[i].params.front().i, static_cast<std::int64_t>(first_row));  // in order, none lost
      first_row += chunks[i];
      // The SQL text depends on the number of rows, so a shorter last chunk needs a text of its
      // own.
      EXPECT_EQ(got[i].sql, tarvik::logging::session_sql::insert_telemetry_rows(chunks[i]));
    }
  }
}

TEST(PgStoreJobs, ABatchIsNamedWithItsRowsAndAnEmptyOneStillRuns) {
  store::StoreJob batch;
  // Three rows are 42 values at 14 a row; the name must count the rows, not the values.
  batch.take_telemetry_rows(telemetry_rows(3));
  batch.name_as("log_telemetry_batch");
  EXPECT_EQ(batch.mode, store::StoreJob::Mode::TelemetryRows);
  EXPECT_EQ(batch.name, "log_telemetry_batch of 3 rows");
  store::StoreJob empty;
  empty.take_telemetry_rows({});
  empty.name_as("log_telemetry_batch");
  EXPECT_EQ(empty.mode, store::StoreJob::Mode::All);  // a round trip with no statement
  EXPECT_TRUE(empty.statements.empty());
  EXPECT_EQ(empty.name, "log_telemetry_batch");
  store::StoreJob write;
  write.take("UPDATE x", {sql::Param::integer(1)}, store::StoreJob::Mode::Write);
  write.name_as("end_session");
  EXPECT_EQ(write.name, "end_session");
  EXPECT_EQ(write.statement, "UPDATE x");
  write.stop();  // handed to no pool: only marked
  EXPECT_TRUE(write.cancelled());
}

// ---- the pools' registry --------------------------------------------------------------------

bool libpq_present() {
  // Only a missing library counts as absent; any other exception passes through and fails the
  // test.
  try {
    pg::Libpq::get();
    return true;
  } catch (const pg::LibraryMissing&) {
    return false;
  }
}

TEST(PgStorePools, TheExitTakesTheOpenPoolsOverAndTellsThemApart) {
  if (!libpq_present()) GTEST_SKIP() << "libpq not installed";
  // A host that begins with a slash is a socket directory to libpq, and this one does not exist,
  // so no server can be reached.
  auto kept = std::make_shared<pg::Pool>("host=/nonexistent-tarvik dbname=x", 0, 1);
  auto other = std::make_shared<pg::Pool>("host=/nonexistent-tarvik dbname=x", 0, 1);
  store::register_pool(kept);
  {
    // The block ends this pool's last owner outside the registry, so the list below is right only
    // if registering a pool does not keep it alive.
    auto gone = std::make_shared<pg::Pool>("host=/nonexistent-tarvik dbname=x", 0, 1);
    store::register_pool(gone);
  }
  std::vector<std::shared_ptr<pg::Pool>> open = store::pools_still_open();
  ASSERT_EQ(open.size(), 1u);  // a pool let go of is not kept
  EXPECT_EQ(open[0], kept);
  EXPECT_FALSE(store::was_closed_at_exit(kept));
  store::mark_closed_at_exit(open);
  EXPECT_TRUE(store::was_closed_at_exit(kept));
  // Both pools have the same connection string, so the mark has to go by the pool object and not
  // by its settings.
  EXPECT_FALSE(store::was_closed_at_exit(other));
  // A pool marked as closed leaves the list, so asking again does not hand it out a second time.
  EXPECT_TRUE(store::pools_still_open().empty());
  kept->close(nullptr);
  kept->join();
}

}  // namespace pg_store_test
