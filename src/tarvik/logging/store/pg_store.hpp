// The PostgreSQL store's own logic over the pool (pg/pg_pool.hpp): the jobs its operations run,
// the bounded set-up of a connect, the pools' life and their ending at the program's end.
// Nothing here touches Python: the binding converts the arguments, waits and reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvik/logging/store/pg/pg_pool.hpp"
#include "tarvik/logging/store/sql_value.hpp"

namespace tarvik::logging::pg_store {

// The schema's advisory lock: stores set up at once on a new schema wait for each other.
extern const char* const kSchemaLock;
// Rows of a multi-row telemetry insert: 7000 values, well below the protocol's 65535.
constexpr std::size_t kRowsPerInsert = 500;
// Rows per COPY of a telemetry batch: the server's checks after each COPY stay short, so the
// connection never looks silent for long (see the exit's wait).
constexpr std::size_t kRowsPerCopy = 10000;

// ---- jobs -----------------------------------------------------------------------------------

// Telemetry columns in the insert's order, as a binary COPY writes them.
const std::vector<pg::CopyType>& telemetry_copy_types();
// The telemetry rows of `values` as multi-row inserts of up to kRowsPerInsert rows each.
std::vector<pg::Statement> telemetry_inserts(const sql::Params& values);

// The set-up of a connect, bounded as a whole by the connect time-out libpq resolved (none: 30 s;
// 0 or less: no end) and by the store's close (docs/dev/store.md, "Set-up").
struct SetupLimit {
  using clock = std::chrono::steady_clock;
  const pg::StopCheck& caller;  // the job's own stop (its caller's, or the exit's cancel)
  std::shared_ptr<pg::Pool> pool;
  std::chrono::seconds bound;
  clock::time_point deadline;
  bool timed_out = false;

  SetupLimit(const pg::StopCheck& stop, std::shared_ptr<pg::Pool> p, std::optional<int> timeout_s);

  bool closed() const { return pool && pool->closing(); }
  bool past_deadline() const { return bound.count() > 0 && clock::now() >= deadline; }
  pg::StopCheck stop();
  // What ended the set-up early, thrown as the store's error (`last`: the lock's last refusal,
  // when a try was refused); the caller's own stop passes on as sql::Interrupted.
  [[noreturn]] void fail(const std::string& busy_text, const sql::DatabaseError* last) const;
};

// A set-up script that takes locks on the store's tables, tried under a lock time-out of 100 ms
// every 200 ms until `limit` ends it (after `head`, which only the limit bounds).
void bounded_script(pg::Connection& conn, const std::string& head, const std::string& body, SetupLimit& limit,
                    const std::string& busy_text);

// One operation of the store, run on a worker's connection.
struct StoreJob : pg::Job {
  // Read: changes nothing. Write: one statement, committed on its own. Script: statements as one
  // text. All: `statements` in one transaction. TelemetryRows: `params` rows in one binary COPY
  // (multi-row inserts when COPY cannot carry them). Schema: the set-up, bounded by SetupLimit.
  enum class Mode { Read, Write, Script, All, TelemetryRows, Schema };
  std::weak_ptr<pg::Pool> pool;  // the pool it was handed to
  Mode mode = Mode::Read;
  std::string statement;
  sql::Params params;
  std::vector<pg::Statement> statements;  // Mode::All
  sql::Rows result;

  void take(std::string sql, sql::Params values, Mode m = Mode::Read);
  // A batch of telemetry rows (flat, in column order); an empty batch still makes its round trip.
  void take_telemetry_rows(sql::Params rows);
  // The name its texts give it: a batch is named with its rows.
  void name_as(std::string operation);
  void run(pg::Connection& conn, const pg::StopCheck& stop) override;
  // Stops the running statement, or takes the job out of the queue when it has not started.
  void stop() noexcept;
};

// ---- the pools' life ------------------------------------------------------------------------

// A pool the store made, kept in the list the program's end closes.
void register_pool(const std::shared_ptr<pg::Pool>& pool);
// Closes a pool that its last holder lets go of, without waiting for it: the pool keeps itself
// until its workers have finished what was handed over and ended, and is destroyed then, on the
// last worker's thread; the exit's ending still finds it. A pool that has ended is destroyed here.
void release_pool(std::shared_ptr<pg::Pool> pool);
// Whether the program's end closed `pool` (a later call on its store is told so).
bool was_closed_at_exit(const std::shared_ptr<pg::Pool>& pool);
// The registered pools still open in this process (an inherited one is the parent's).
std::vector<std::shared_ptr<pg::Pool>> pools_still_open();
// The program's end takes `open` over: later calls on their stores are told it closed them.
void mark_closed_at_exit(const std::vector<std::shared_ptr<pg::Pool>>& open);

// ---- the program's end ----------------------------------------------------------------------
//
// The store's work ends in three steps (the binding's exit step): what was handed over runs
// with the pools open, the pools close, the reports of what that ended run. Their bounds and
// what ends each: docs/dev/store.md, "At the program's end".
using ExitClock = std::chrono::steady_clock;
constexpr auto kExitStall = std::chrono::milliseconds(1000);
constexpr auto kExitCancelWait = std::chrono::milliseconds(1000);
constexpr auto kExitReportCap = std::chrono::seconds(5);
constexpr auto kExitWorkCap = std::chrono::seconds(10);
// The question's connections open after kExitQuestionLead of silence; its answer is awaited
// kExitAnswerWait past kExitStall.
constexpr auto kExitQuestionLead = std::chrono::milliseconds(100);
constexpr auto kExitAnswerWait = std::chrono::milliseconds(1000);

// How long the exit waits at most, from its start, for servers at work on the stores' writes
// (kExitWorkCap; tests shorten it).
void set_exit_work_cap(std::chrono::milliseconds cap);
std::chrono::milliseconds exit_work_cap();

// What ended a wait of the exit.
enum class ExitEnd { settled, stalled, capped, interrupted };

// Whether the servers still work on the running statements, in their own view.
class WorkQuestion {
 public:
  virtual ~WorkQuestion() = default;
  // Opens what the question needs (once).
  virtual void prepare() = 0;
  // Asks once (until forget()): true once a server says it works on a statement, false once all
  // say they do not, nullopt while an answer is due.
  virtual std::optional<bool> working() = 0;
  // The next working() asks anew (something moved, or an answer came).
  virtual void forget() = 0;
};

// The question to the open pools' servers (Pool::ask_server). end() lets its connections go
// (the destructor does, when not done).
class ServerQuestion : public WorkQuestion {
 public:
  explicit ServerQuestion(const std::vector<std::shared_ptr<pg::Pool>>& open) : open_(open) {}
  ServerQuestion(const ServerQuestion&) = delete;
  ServerQuestion& operator=(const ServerQuestion&) = delete;
  ~ServerQuestion() override { end(); }
  void prepare() override;
  std::optional<bool> working() override;
  void forget() override { tickets_.clear(); }
  void end();

 private:
  const std::vector<std::shared_ptr<pg::Pool>>& open_;
  std::vector<std::uint64_t> tickets_;
  bool prepared_ = false;
  bool ended_ = false;
};

// One wait of the exit, looked at again and again by its waiter: over once `settled()`, or
// `progress()` has not moved for kExitStall (from `since` on) and `question`, when given, says
// the server is not at it, or `cap`, or `work_cap` is reached with nothing moving but the
// server's work. `since` is the caller's (a stall goes on counting from one wait to the next).
class ExitWatch {
 public:
  using Clock = std::function<ExitClock::time_point()>;
  ExitWatch(std::function<bool()> settled, std::function<std::uint64_t()> progress, ExitClock::time_point cap,
            ExitClock::time_point& since, WorkQuestion* question = nullptr,
            ExitClock::time_point work_cap = ExitClock::time_point::max(), Clock clock = &ExitClock::now);
  // The wait's end, or nullopt while it goes on.
  std::optional<ExitEnd> look();

 private:
  std::function<bool()> settled_;
  std::function<std::uint64_t()> progress_;
  ExitClock::time_point cap_;
  ExitClock::time_point& since_;
  WorkQuestion* question_;
  ExitClock::time_point work_cap_;
  Clock clock_;
  std::uint64_t seen_;
  bool on_server_work_ = false;  // the wait goes on for the server's work alone
};

// The pools' progress together (jobs ended, connections' bytes).
std::uint64_t pools_progress(const std::vector<std::shared_ptr<pg::Pool>>& open);
bool pools_ended(const std::vector<std::shared_ptr<pg::Pool>>& open);
// Step 2's start: closes the pools (their own waiting left to the exit) and drops the handed-over
// jobs that came after `marks` and have not started, counted in one line.
void close_for_exit(const std::vector<std::shared_ptr<pg::Pool>>& open, const std::vector<std::uint64_t>& marks);
// Step 2's end, once its wait ended with `end`: the jobs left are cancelled, the pools that end
// within kExitCancelWait joined and the others given up for good, each named in one line.
void give_up_for_exit(const std::vector<std::shared_ptr<pg::Pool>>& open, ExitEnd end);
// The line counting the failure reports given up at the end (none when `dropped` is 0), and the
// one counting those still waiting on running loops.
void reports_given_up_line(std::size_t dropped, ExitEnd end);
void reports_on_loops_line(std::size_t waiting);
// "1.5 s"
std::string seconds_text(std::chrono::milliseconds::rep ms);

}  // namespace tarvik::logging::pg_store
