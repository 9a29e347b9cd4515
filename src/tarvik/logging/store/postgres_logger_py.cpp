// tarvik.logging.postgres_logger: PostgresLogger, the session store on a PostgreSQL server.
// Every operation is a coroutine whose statement runs on a worker thread of the store's
// connection pool (pg_pool.hpp), never on the event loop and never with the GIL; each has a
// blocking twin that runs it on the calling thread when no event loop runs there, and
// schedules it on the running loop otherwise.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bind/model/abstract.hpp"
#include "bind/ending/child_ending.hpp"
#include "bind/aio/coroutine.hpp"
#include "bind/interruptible.hpp"
#include "bind/module.hpp"
#include "bind/payload_py.hpp"
#include "bind/signatures.hpp"
#include "tarvik/logging/store/pg/pg_pool.hpp"
#include "tarvik/logging/store/session_id.hpp"
#include "tarvik/logging/store/session_sql.hpp"
#include "tarvik/logging/store/store_py.hpp"
#include "tarvik/core/diag.hpp"
#include "tarvik/core/forced_unwind.hpp"

namespace py = pybind11;

namespace {

namespace ps = tarvik::logging::py_store;
namespace sq = tarvik::logging::session_sql;
namespace sql = tarvik::logging::sql;
namespace pg = tarvik::logging::pg;
using tarvik::bind::CoroutineBody;
using tarvik::bind::Pending;
using tarvik::bind::Step;
using sq::Dialect;

constexpr Dialect kDialect = Dialect::Postgres;
constexpr std::size_t kRowsPerInsert = 500;  // 7000 values, well below the protocol's 65535
// Rows per COPY of a telemetry batch: the server's checks after each COPY stay short, so the
// connection never looks silent for long (see close_all_pools).
constexpr std::size_t kRowsPerCopy = 10000;
constexpr const char* kSchemaLock =
    "SELECT pg_advisory_xact_lock(hashtext('tarvik session store'), hashtext(coalesce(current_schema(), '')));\n";
constexpr const char* kNotConnected = "Not connected. Call connect() first.";

// Pools still open, closed at interpreter exit so that no worker outlives it.
std::mutex g_pools_mu;
std::vector<std::weak_ptr<pg::Pool>> g_pools;

// Closes a pool that its last holder lets go of, without waiting for it: the pool keeps itself
// until its workers have finished what was handed over and ended, and is destroyed then, on the
// last worker's thread; the exit hook still finds it. A pool that has ended is destroyed here.
void release_pool(std::shared_ptr<pg::Pool> pool) {
  if (!pool->ended()) {
    pool->close(nullptr);
    pool->when_ended([keep = pool](std::exception_ptr) {});
  }
  pool.reset();
}

// The Python face of one pool (PostgresLogger._pool).
struct PoolHandle {
  std::shared_ptr<pg::Pool> pool;

  ~PoolHandle() {
    if (!pool) return;
    if (pool->inherited()) {  // a forked child: the workers and their locks are the parent's
      new std::shared_ptr<pg::Pool>(std::move(pool));
      return;
    }
    // Workers may wait for the GIL to hand back a result: never join them holding it.
    if (tarvik::bind::holds_gil()) {
      tarvik::bind::GilRelease nogil;
      release_pool(std::move(pool));
    } else {
      release_pool(std::move(pool));
    }
  }
};

// At interpreter exit the store's work ends in three steps (close_all_pools):
// 1. While the pools stay open, what was handed over runs and the failures' reports run (a
//    report may write to the store again), until all that is done, or nothing moved (a job, a
//    connection's bytes, a report) for kExitStall and the server says it is not at work on it
//    (see ServerQuestion; kExitWorkCap from the exit's start bounds that), or kExitReportCap has
//    passed, or Ctrl-C.
// 2. The pools close: what is queued or running still runs while bytes move or the server keeps
//    working on it, until kExitStall passes without either (a server that stopped answering, a
//    statement waiting for another session's lock, a sleep, a commit waiting for a standby), or,
//    with no byte moving, kExitWorkCap has passed since the exit began (a statement that never
//    ends), or Ctrl-C; then every job left is cancelled (ending with "the store was closed at
//    exit"), and the workers still busy kExitCancelWait later (a server that answers neither the
//    statement nor the cancel) are given up, never joined, and named in one line.
// 3. The reports of what step 2 ended run within the same bounds (a report that has not
//    returned since step 1 is not waited for again); those still queued are given up, counted
//    in one line that says what ended the wait.
constexpr auto kExitStall = std::chrono::milliseconds(1000);
constexpr auto kExitCancelWait = std::chrono::milliseconds(1000);
constexpr auto kExitReportCap = std::chrono::seconds(5);
constexpr auto kExitWorkCap = std::chrono::seconds(10);
std::atomic<std::chrono::milliseconds::rep> g_exit_work_cap_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kExitWorkCap).count()};

using ExitClock = std::chrono::steady_clock;

void deliver_stranded_reports();
std::size_t reports_waiting_on_loops();

// Pools the exit hook closed: a later call on their store is told so.
std::vector<std::weak_ptr<pg::Pool>>& closed_at_exit() {
  static auto* v = new std::vector<std::weak_ptr<pg::Pool>>;  // under g_pools_mu
  return *v;
}

bool was_closed_at_exit(const std::shared_ptr<pg::Pool>& pool) {
  std::lock_guard lock(g_pools_mu);
  for (auto& w : closed_at_exit())
    if (!w.owner_before(pool) && !pool.owner_before(w)) return true;
  return false;
}

std::vector<std::shared_ptr<pg::Pool>> pools_still_open() {
  std::vector<std::shared_ptr<pg::Pool>> open;
  std::lock_guard lock(g_pools_mu);
  for (auto& w : g_pools)
    if (auto p = w.lock(); p && !p->inherited()) open.push_back(std::move(p));
  return open;
}

// What ended a wait of the exit hook.
enum class ExitEnd { settled, stalled, capped, interrupted };

// Whether the open pools' servers still work on the running statements, in the servers' own
// view (Pool::ask_server), not judged by how fast they answer: a silence of kExitQuestionLead
// opens the question's connections (a loaded machine's handshake may take longer than the rest of
// the silence's kExitStall), the question is asked once kExitStall has passed, and its answer is
// awaited kExitAnswerWait more: a server that answers neither its statements nor the question
// (paused, cut off) is not at work.
constexpr auto kExitQuestionLead = std::chrono::milliseconds(100);
constexpr auto kExitAnswerWait = std::chrono::milliseconds(1000);

class ServerQuestion {
 public:
  explicit ServerQuestion(const std::vector<std::shared_ptr<pg::Pool>>& open) : open_(open) {}
  ServerQuestion(const ServerQuestion&) = delete;
  ServerQuestion& operator=(const ServerQuestion&) = delete;
  ~ServerQuestion() {
    if (tarvik::bind::holds_gil()) {
      tarvik::bind::GilRelease nogil;
      end();
    } else {
      end();
    }
  }

  // Opens the question's connections (once).
  void prepare() {
    if (prepared_) return;
    prepared_ = true;
    for (auto& p : open_) p->prepare_question();
  }
  // Asks once (until forget()): true once a server says it works on a statement, false once all
  // say they do not, nullopt while an answer is due.
  std::optional<bool> working() {
    prepare();
    if (tickets_.empty())
      for (auto& p : open_) tickets_.push_back(p->ask_server());
    bool all = true;
    for (std::size_t i = 0; i < open_.size(); ++i) {
      std::optional<bool> a = open_[i]->server_answer(tickets_[i]);
      if (a && *a) {
        forget();
        return true;
      }
      if (!a) all = false;
    }
    if (!all) return std::nullopt;
    forget();
    return false;
  }
  // The next working() asks anew (something moved, or an answer came).
  void forget() { tickets_.clear(); }
  void end() {
    if (ended_) return;
    ended_ = true;
    if (prepared_)
      for (auto& p : open_) p->end_questions();
  }

 private:
  const std::vector<std::shared_ptr<pg::Pool>>& open_;
  std::vector<std::uint64_t> tickets_;
  bool prepared_ = false;
  bool ended_ = false;
};

std::string seconds_text(std::chrono::milliseconds::rep ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(ms) / 1000.0);
  return buf;
}

// Waits (GIL held, let go while waiting) until `settled()`, or `progress()` has not moved for
// kExitStall (from `since` on) and `question`, when given, says the server is not at it, or `cap`,
// or `work_cap` is reached with nothing moving but the server's work; Ctrl-C ends it at once.
template <class Settled, class Progress>
ExitEnd exit_wait(Settled&& settled, Progress&& progress, ExitClock::time_point cap, ExitClock::time_point& since,
                  ServerQuestion* question = nullptr, ExitClock::time_point work_cap = ExitClock::time_point::max()) {
  ExitEnd end = ExitEnd::settled;
  std::uint64_t seen = progress();
  bool on_server_work = false;  // the wait goes on for the server's work alone
  try {
    tarvik::bind::wait_interruptibly(std::nullopt, [&](tarvik::WaitClock::time_point slice_end) {
      for (;;) {
        if (settled()) return true;
        const auto now = ExitClock::now();
        if (std::uint64_t p = progress(); p != seen) {
          seen = p;
          since = now;
          on_server_work = false;
          if (question) question->forget();
        } else if (on_server_work && now >= work_cap) {
          end = ExitEnd::capped;
          return true;
        } else if (question && now - since >= kExitQuestionLead) {
          question->prepare();
          if (now - since >= kExitStall) {
            std::optional<bool> working = question->working();
            if (working.value_or(false)) {
              on_server_work = true;
              since = now;
              continue;
            }
            if (working || now - since >= kExitStall + kExitAnswerWait) {
              end = ExitEnd::stalled;
              return true;
            }
          }
        } else if (!question && now - since >= kExitStall) {
          end = ExitEnd::stalled;
          return true;
        }
        if (now >= cap) {
          end = ExitEnd::capped;
          return true;
        }
        if (tarvik::WaitClock::now() >= slice_end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  } catch (py::error_already_set&) {
    end = ExitEnd::interrupted;  // a signal handler raised (Ctrl-C)
  }
  return end;
}

bool reports_idle() { return tarvik::bind::hand_back_idle_until(ExitClock::now()); }

// Step 1: every job handed over before the exit hook started has ended, and the reports its end
// handed on have run: the wake lane up to its mark taken once those jobs were all told, then the
// report lane up to its mark taken once the wake lane got there. What is handed over meanwhile (a
// daemon thread that goes on writing, a report's own writes) is left to the close, as is a
// blocking call of a thread still running.
ExitEnd settle_before_close(const std::vector<std::shared_ptr<pg::Pool>>& open, const std::vector<std::uint64_t>& marks,
                            ServerQuestion& question, ExitClock::time_point cap, ExitClock::time_point work_cap,
                            ExitClock::time_point& since) {
  using tarvik::bind::Lane;
  std::optional<std::uint64_t> wake_mark, report_mark;
  auto settled = [&] {
    if (!wake_mark) {
      for (std::size_t i = 0; i < open.size(); ++i)
        if (!open[i]->handed_over_done_before(marks[i])) return false;
      wake_mark = tarvik::bind::hand_back_mark(Lane::wake);
    }
    if (!report_mark) {
      if (!tarvik::bind::hand_back_ran_to(Lane::wake, *wake_mark)) return false;
      report_mark = tarvik::bind::hand_back_mark(Lane::report);
    }
    return tarvik::bind::hand_back_ran_to(Lane::report, *report_mark);
  };
  auto progress = [&] {
    std::uint64_t n = tarvik::bind::hand_back_progress();
    for (auto& p : open) n += p->progress();
    return n;
  };
  return exit_wait(settled, progress, cap, since, &question, work_cap);
}

// Step 2. `interrupted`: Ctrl-C ended step 1, nothing is waited for; `since`: where the stall is
// counted from; `marks`: what was handed over before the exit hook started (what came after and
// has not started is not done, counted in one line).
void close_open_pools(const std::vector<std::shared_ptr<pg::Pool>>& open, const std::vector<std::uint64_t>& marks,
                      ServerQuestion& question, bool interrupted, ExitClock::time_point since,
                      ExitClock::time_point work_cap) {
  if (open.empty()) return;
  auto all_ended = [&] {
    for (auto& p : open)
      if (!p->ended()) return false;
    return true;
  };
  auto progress = [&] {
    std::uint64_t n = 0;
    for (auto& p : open) n += p->progress();
    return n;
  };
  std::size_t late = 0;
  {
    tarvik::bind::GilRelease nogil;
    auto why = std::make_exception_ptr(
        sql::DatabaseError(sql::DatabaseError::Category::Interface, "the store was closed at the program's end"));
    for (std::size_t i = 0; i < open.size(); ++i) {
      open[i]->close(nullptr, /*watch=*/false);
      late += open[i]->drop_handed_over_since(marks[i], why);
    }
    if (late > 0)
      tarvik::diag::library_error_line("PostgresLogger: " + std::to_string(late) +
                               " write(s) handed over after the program's end began were not done");
  }
  // The work goes on while the server works on it; Ctrl-C ends the wait at once.
  ExitEnd end = ExitEnd::settled;
  if (!interrupted) {
    end = exit_wait(all_ended, progress, ExitClock::time_point::max(), since, &question, work_cap);
    interrupted = end == ExitEnd::interrupted;
  }
  std::vector<std::string> abandoned, cancelled;
  {
    tarvik::bind::GilRelease nogil;
    question.end();
    if (!all_ended()) {
      auto why = std::make_exception_ptr(
          sql::DatabaseError(sql::DatabaseError::Category::Operational, "the store was closed at exit"));
      for (auto& p : open) p->cancel_all(why);
      auto deadline = ExitClock::now() + kExitCancelWait;
      while (!all_ended() && ExitClock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Given-up pools are kept for good: their workers may come back to them at any time.
    static auto* given_up = new std::vector<std::shared_ptr<pg::Pool>>;
    for (auto& p : open)
      for (std::string& name : p->ended_by_cancel_all()) cancelled.push_back(std::move(name));
    for (auto& p : open) {
      if (p->ended()) {
        p->join();
      } else {
        for (std::string& name : p->abandon()) abandoned.push_back(std::move(name));
        given_up->push_back(p);
      }
    }
  }
  // Through the line writer (GIL let go: queued, never waiting on a stream nobody reads).
  tarvik::bind::GilRelease nogil;
  auto given_up_line = [](const std::vector<std::string>& ops, const std::string& why) {
    if (ops.empty()) return;
    std::string names;
    for (const std::string& n : ops) names += (names.empty() ? "" : ", ") + n;
    tarvik::diag::library_error_line("PostgresLogger: " + std::to_string(ops.size()) + " operation(s) given up at exit (" +
                             names + "): " + why);
  };
  // Ended by the cancel: the server answered, nothing of them was done.
  const std::string why = interrupted ? "exit was interrupted"
                          : end == ExitEnd::capped
                              ? "the server was still at it " + seconds_text(g_exit_work_cap_ms.load()) + " after the exit began"
                              : std::string("the server sent and took nothing for 1 s");
  given_up_line(cancelled, why + "; cancelled, nothing of them written");
  given_up_line(abandoned, why + ", and did not answer the cancel");
}

void close_all_pools() {
  const auto start = ExitClock::now();
  const auto cap = start + kExitReportCap;
  const auto work_cap = start + std::chrono::milliseconds(g_exit_work_cap_ms.load());
  auto since = ExitClock::now();
  deliver_stranded_reports();
  std::vector<std::shared_ptr<pg::Pool>> open = pools_still_open();
  std::vector<std::uint64_t> marks;
  for (auto& p : open) marks.push_back(p->handed_over_mark());
  ServerQuestion question(open);
  ExitEnd end = settle_before_close(open, marks, question, cap, work_cap, since);
  // A report that has not returned since step 1 is not waited for again.
  const bool report_stuck = end == ExitEnd::stalled && !reports_idle();
  {
    std::lock_guard lock(g_pools_mu);
    for (auto& p : open) closed_at_exit().push_back(p);
    g_pools.clear();
  }
  // A stall of step 1 goes on counting in step 2 (the server sent nothing for that long already).
  close_open_pools(open, marks, question, end == ExitEnd::interrupted,
                   end == ExitEnd::stalled ? since : ExitClock::now(), work_cap);
  // Step 3.
  if (end != ExitEnd::interrupted && !report_stuck) {
    since = ExitClock::now();
    end = exit_wait(reports_idle, tarvik::bind::hand_back_progress, cap, since);
  }
  const std::size_t on_loops = reports_waiting_on_loops();
  tarvik::bind::GilRelease nogil;
  if (on_loops > 0)
    tarvik::diag::library_error_line("PostgresLogger: " + std::to_string(on_loops) +
                             " failure report(s) still waiting at exit on a running loop that did not run them");
  const std::size_t dropped = tarvik::bind::end_hand_back_lanes(ExitClock::now() + std::chrono::milliseconds(100));
  if (dropped == 0) return;
  const char* why = "they came after the wait";
  switch (end) {
    case ExitEnd::stalled: why = "a report did not return for 1 s"; break;
    case ExitEnd::capped: why = "the reports were still running after 5 s"; break;
    case ExitEnd::interrupted: why = "the wait was interrupted"; break;
    case ExitEnd::settled: break;
  }
  tarvik::diag::library_error_line("PostgresLogger: " + std::to_string(dropped) + " failure report(s) given up at exit: " + why);
}

// A multiprocessing child ('fork', 'forkserver') leaves through os._exit after multiprocessing's
// finalizers and its wait for the child's non-daemon threads: no atexit hook runs there. The
// stores' ending runs after that wait (ChildEndingAfterThreads), as the main process's exit hook
// runs after its non-daemon threads: the exit hook's work (what was handed over done within its
// bound, or one line naming what was given up), then the queued lines given their bounded time
// (1 s, 0.5 s without a byte taken), as the links' ending gives them.

// A 'spawn' child ends through the interpreter's end, whose exit hook closes the pools after the
// program's own clean-up hooks (which may still write): nothing is done there.
bool ends_through_os_exit() {
  py::module_ mp = py::module_::import("multiprocessing");
  py::object method = py::getattr(mp.attr("current_process")(), "_start_method", py::none());
  if (method.is_none()) method = mp.attr("get_start_method")(py::arg("allow_none") = true);
  return method.is_none() || py::str(method).cast<std::string>() != "spawn";
}

void end_in_child() {
  if (!ends_through_os_exit()) return;
  close_all_pools();
  tarvik::bind::GilRelease nogil;
  tarvik::diag::finish();
}

// Once per process, at its first pool, in a multiprocessing child only.
void arm_child_ending() {
  static tarvik::bind::ChildEndingAfterThreads ending{&end_in_child};
  ending.arm();
}

// A pool event (opened, closed) awaited by a coroutine.
struct PoolEvent : Pending {
  std::exception_ptr error;
  void done(std::exception_ptr e) {
    error = e;
    finish();
  }
};

// Telemetry columns in the insert's order, as a binary COPY writes them.
const std::vector<pg::CopyType>& telemetry_copy_types() {
  using T = pg::CopyType;
  static const std::vector<T> types{T::Text,   T::Timestamptz, T::Float4, T::Float4, T::Float4,
                                    T::Float4, T::Float4,      T::Float4, T::Float4, T::Float4,
                                    T::Float4, T::Float4,      T::Int4,   T::Int4};
  return types;
}

// The telemetry rows of `values` as multi-row inserts of up to kRowsPerInsert rows each.
std::vector<pg::Statement> telemetry_inserts(const sql::Params& values) {
  const std::size_t per_row = telemetry_copy_types().size();
  const std::size_t chunk = kRowsPerInsert * per_row;
  std::vector<pg::Statement> out;
  for (std::size_t at = 0; at < values.size(); at += chunk) {
    std::size_t end = std::min(values.size(), at + chunk);
    out.push_back({sq::insert_telemetry_rows((end - at) / per_row),
                   sql::Params(values.begin() + static_cast<std::ptrdiff_t>(at),
                               values.begin() + static_cast<std::ptrdiff_t>(end))});
  }
  return out;
}

// The set-up of a connect (the missing tables, the sessions' address column), bounded as a whole:
// by the connect time-out libpq resolved for the connection (connect_timeout in the string, else
// its service file's, else PGCONNECT_TIMEOUT; 0 or less: no end; none: 30 s), frozen server or
// not, and by the store's close (close() or the program's end), which ends it at once. Its stop
// drops the connection at once (the statements are set-up scripts whose late end is harmless).
struct SetupLimit {
  using clock = std::chrono::steady_clock;
  const pg::StopCheck& caller;  // the job's own stop (its caller's, or the exit's cancel)
  std::shared_ptr<pg::Pool> pool;
  std::chrono::seconds bound;
  clock::time_point deadline;
  bool timed_out = false;

  SetupLimit(const pg::StopCheck& stop, std::shared_ptr<pg::Pool> p, std::optional<int> timeout_s)
      : caller(stop), pool(std::move(p)), bound(timeout_s.value_or(30)), deadline(clock::now() + bound) {}

  bool closed() const { return pool && pool->closing(); }
  bool past_deadline() const { return bound.count() > 0 && clock::now() >= deadline; }
  pg::StopCheck stop() {
    return [this] {
      if ((caller && caller()) || closed()) return true;
      if (past_deadline()) timed_out = true;
      return timed_out;
    };
  }
  // What ended the set-up early, raised as the store's error; the caller's own stop passes on.
  [[noreturn]] void fail(const std::string& busy_text, const sql::DatabaseError* last) const {
    if (!(caller && caller()) && closed()) {
      const bool at_exit = was_closed_at_exit(pool);
      throw sql::DatabaseError(sql::DatabaseError::Category::Interface,
                               at_exit ? "the store was closed at the program's end"
                                       : "the store was closed while connect() set its tables up");
    }
    if (!(caller && caller()) && (timed_out || past_deadline())) {
      const std::string within = " within " + std::to_string(bound.count()) + " s";
      if (last) {  // a try was refused the lock: another session holds it
        sql::DatabaseError busy(sql::DatabaseError::Category::Operational, busy_text + within);
        busy.sqlstate = last->sqlstate;
        throw busy;
      }
      sql::DatabaseError silent(sql::DatabaseError::Category::Operational,
                                "the server did not answer" + within +
                                    " (the connect time-out) while connect() set the store's tables up");
      silent.sqlstate = "08007";
      throw silent;
    }
    throw sql::Interrupted();
  }
};

// A set-up script that takes locks on the store's tables (the sessions' address column, the
// tables and indexes a store lacks). Such a statement waits for every lock on its table (a
// program idle in a transaction that read it, or writing) and, while it waits, holds every
// other program's statements on it behind it: so each try waits at most 100 ms for the lock
// (after `head`, the schema's own lock, which only the set-up's limit bounds) and the next comes
// 200 ms later, letting those through, until the set-up's limit ends it with an error saying what
// was not done.
void bounded_script(pg::Connection& conn, const std::string& head, const std::string& body, SetupLimit& limit,
                    const std::string& busy_text) {
  using clock = std::chrono::steady_clock;
  const std::string statement = head + "SELECT set_config('lock_timeout', '100ms', true);\n" + body;
  const pg::StopCheck stop = limit.stop();
  std::optional<sql::DatabaseError> refused;
  for (;;) {
    try {
      conn.script(statement, stop, /*drop_on_stop=*/true);
      return;
    } catch (const sql::DatabaseError& e) {
      if (e.sqlstate != "55P03") throw;  // lock_not_available: another session holds the table
      refused = e;
    } catch (const sql::Interrupted&) {
      // Cut at the limit: busy when the server said so before, else it did not answer.
      limit.fail(busy_text, refused ? &*refused : nullptr);
    }
    for (auto until = clock::now() + std::chrono::milliseconds(200);;) {
      if (stop()) limit.fail(busy_text, &*refused);
      if (clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

struct PgWork : pg::Job, Pending {
  // TelemetryRows: `params` holds telemetry rows, written with one binary COPY; rows the COPY
  // cannot carry as the server would store them from text go as multi-row inserts instead.
  // Read: one statement that changes nothing. Write: one statement that changes rows,
  // committed on its own. Schema: the table script, then the sessions' address column added
  // where missing, in a transaction of its own.
  enum class Mode { Read, Write, Script, All, TelemetryRows, Schema };
  std::weak_ptr<pg::Pool> pool;  // the pool it was handed to
  Mode mode = Mode::Read;
  std::string statement;
  sql::Params params;
  std::vector<pg::Statement> statements;  // Mode::All
  sql::Rows result;

  PgWork() {
    on_done = [this](pg::Job&) { finish(); };
  }
  void take(ps::Query q, Mode m = Mode::Read) {
    statement = std::move(q.sql);
    params = std::move(q.params);
    mode = m;
  }
  void run(pg::Connection& conn, const pg::StopCheck& stop) override {
    switch (mode) {
      case Mode::Read: result = conn.read(statement, params, stop); break;
      case Mode::Write: conn.write(statement, params, stop); break;
      case Mode::Script: conn.script(statement, stop); break;
      case Mode::Schema: {
        SetupLimit limit(stop, pool.lock(), conn.connect_timeout_s());
        const pg::StopCheck setup_stop = limit.stop();
        try {
          if (statement == kSchemaLock + sq::schema(kDialect)) {
            // The store's own script: the catalog looked up first, and only what is missing made
            // (a store of today's layout takes no lock on its tables; CREATE ... IF NOT EXISTS does).
            const sql::Rows found = conn.read(sq::find_schema_names(), {}, setup_stop);
            std::vector<std::string> present;
            for (std::size_t r = 0; r < found.size(); ++r) present.push_back(found.at(r, 0).text);
            if (present.size() < sq::schema_names().size())
              bounded_script(conn, kSchemaLock, sq::missing_schema(kDialect, present), limit,
                             "the store's tables are busy: another session holds a lock on one (a transaction "
                             "left open?), so the missing tables and indexes could not be made");
          } else {
            conn.script(statement, [&] { return stop() || limit.closed(); });  // a SCHEMA of the program's own
          }
          // The column lookup first: the ALTER locks sessions against every reader and writer.
          if (conn.read(sq::find_session_address(), {}, setup_stop).size() == 0)
            bounded_script(conn, "", sq::add_session_address(kDialect), limit,
                           "the sessions table is busy: another session holds a lock on it (a transaction left "
                           "open?), so its drone_address column could not be added");
        } catch (const sql::Interrupted&) {
          limit.fail({}, nullptr);  // no try was refused the lock
        }
        // Closed meanwhile: the store is not connected, whatever the set-up did.
        if (limit.closed()) limit.fail({}, nullptr);  // no try was refused the lock
        break;
      }
      case Mode::All: conn.run_all(statements, stop); break;
      case Mode::TelemetryRows: {
        const std::size_t chunk = kRowsPerCopy * telemetry_copy_types().size();
        std::vector<std::string> pieces;
        bool encoded = true;
        for (std::size_t at = 0; encoded && at < params.size(); at += chunk) {
          std::span<const sql::Param> rows(params.data() + at, std::min(chunk, params.size() - at));
          encoded = pg::encode_copy_binary(rows, telemetry_copy_types(), pieces.emplace_back());
          conn.note_work();  // seconds of a big batch under load: not a silent server
        }
        if (encoded) {
          conn.copy_in(sq::copy_telemetry(), pieces, stop);
        } else {
          pieces = {};
          conn.run_all(telemetry_inserts(params), stop);
        }
        break;
      }
    }
  }
  // Stops the running statement, or takes the job out of the queue when it has not started.
  void cancel() noexcept override {
    pg::Job::cancel();
    if (auto p = pool.lock()) p->withdraw(*this);
  }
};

[[noreturn]] void rethrow(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const sql::DatabaseError& err) {
    ps::raise(err);
  }
}

[[noreturn]] void not_connected() {
  PyErr_SetString(PyExc_RuntimeError, kNotConnected);
  throw py::error_already_set();
}

PoolHandle& handle_of(py::handle pool) { return pool.cast<PoolHandle&>(); }

// The Python exception of a job's failure (GIL held).
py::object exception_object(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const sql::DatabaseError& e) {
    try {
      ps::raise(e);
    } catch (py::error_already_set& raised) {
      return raised.value();
    }
  } catch (const sql::Interrupted&) {
    return ps::error_class(sql::DatabaseError::Category::Operational)("the operation was cancelled before it was done");
  } catch (const std::exception& e) {
    return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(e.what());
  }
  return py::none();
}

// What reports a failure of work handed off from a loop: its loop's exception handler, with the
// context it is given. Made and dropped with the GIL held.
struct FailureReport {
  std::shared_ptr<tarvik::bind::PyRef> loop;  // the loop, or a weak reference to it (weak)
  std::shared_ptr<tarvik::bind::PyRef> context;
  // The handler the program had set on the loop when the failure came (None: none), called off
  // the loop once the loop has gone.
  std::shared_ptr<tarvik::bind::PyRef> handler;
  std::string what;
  bool weak = false;

  FailureReport(py::object l, py::dict ctx, std::string w)
      : context(std::make_shared<tarvik::bind::PyRef>(std::move(ctx))),
        handler(std::make_shared<tarvik::bind::PyRef>(l.attr("get_exception_handler")())),
        what(std::move(w)) {
    loop = std::make_shared<tarvik::bind::PyRef>(std::move(l));
  }

  // Holds the loop weakly from now on (a report waiting in the loop must not keep it: the
  // collector cannot see through what the library holds); a loop that takes no weak reference
  // stays held.
  void hold_weakly() {
    try {
      loop = std::make_shared<tarvik::bind::PyRef>(py::module_::import("weakref").attr("ref")(loop->get()));
      weak = true;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TypeError)) throw;
    }
  }

  // Holds the loop again while it is there (the report leaves the loop for the report lane).
  void hold_strongly() {
    if (!weak) return;
    if (py::object l = loop_object(); !l.is_none()) {
      loop = std::make_shared<tarvik::bind::PyRef>(std::move(l));
      weak = false;
    }
  }

  // The loop, or None once it has gone.
  py::object loop_object() const { return weak ? loop->get()() : loop->get(); }

  // On the loop's own thread: its exception handler, as for any failure there.
  void on_loop(const py::object& l) const {
    try {
      l.attr("call_exception_handler")(context->get());
    } catch (const tarvik::ForcedUnwind&) {
      throw;
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable(what.c_str());
    }
  }

  // Off the loop (the report lane): what the program set to take the loop's failures (a handler,
  // or a loop class's own call_exception_handler), called here; with none (or the loop gone with
  // no handler) the failure is one library line. asyncio's default handler and its error printing
  // never run here (their logging may block on a stream nobody reads, holding a lock the
  // program's end needs): a failure of the program's handler is a library line too.
  void off_loop() const {
    py::object l = loop_object();
    py::object h = l.is_none() ? handler->get() : py::object(l.attr("get_exception_handler")());
    const bool own_method = !l.is_none() && overrides_call_exception_handler(l);
    if (h.is_none() && !own_method) {
      line(what + exception_text(context->get()["exception"]));
      return;
    }
    try {
      if (own_method) l.attr("call_exception_handler")(context->get());
      else h(l, context->get());
    } catch (const tarvik::ForcedUnwind&) {
      throw;
    } catch (py::error_already_set& e) {
      py::object raised = e.value();
      line(what + exception_text(context->get()["exception"]) + "; the exception handler raised" +
           exception_text(raised));
    }
  }

  // Hands the report to the report lane, the one thread of the library that runs it once the
  // loop cannot.
  void to_report_lane() const {
    tarvik::bind::hand_back(tarvik::bind::Lane::report, [r = *this] { r.off_loop(); });
  }

 private:
  static bool overrides_call_exception_handler(const py::object& l) {
    py::object base = py::module_::import("asyncio").attr("BaseEventLoop").attr("call_exception_handler");
    return !py::getattr(py::type::of(l), "call_exception_handler", base).is(base);
  }

  // ": Type: detail", or nothing for None.
  static std::string exception_text(const py::object& exc) {
    if (exc.is_none()) return {};
    std::string text = ": " + py::str(py::type::of(exc).attr("__name__")).cast<std::string>();
    std::string detail = py::str(exc).cast<std::string>();
    if (!detail.empty()) text += ": " + detail;
    return text;
  }

  static void line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    tarvik::bind::GilRelease nogil;
    tarvik::diag::library_error_line(text);
  }
};

// A report scheduled on a running loop: called there, or, when the loop lets go of it unrun
// (closed, or collected), handed to the report lane as it goes. At exit the ones whose loop does
// not run are handed there too (deliver_stranded_reports).
struct ScheduledReport {
  explicit ScheduledReport(FailureReport r) : report(std::move(r)) {}
  ScheduledReport(const ScheduledReport&) = delete;
  ScheduledReport& operator=(const ScheduledReport&) = delete;
  FailureReport report;
  bool done = false;  // GIL held
  ~ScheduledReport() {
    if (done) return;
    report.hold_strongly();  // a loop closed with the report in it is still there
    report.to_report_lane();
  }
};

// The reports scheduled on loops and not yet delivered (GIL held).
std::vector<std::weak_ptr<ScheduledReport>>& scheduled_reports() {
  static auto* v = new std::vector<std::weak_ptr<ScheduledReport>>;
  return *v;
}

// At exit (GIL held): a report waiting in a loop that does not run (stopped and never closed)
// goes to the report lane; those on running loops stay there.
void deliver_stranded_reports() {
  std::vector<std::shared_ptr<ScheduledReport>> stranded;
  std::erase_if(scheduled_reports(), [&](const std::weak_ptr<ScheduledReport>& w) {
    auto r = w.lock();
    if (!r || r->done) return true;
    py::object l = r->report.loop_object();
    if (!l.is_none() && l.attr("is_running")().cast<bool>()) return false;
    stranded.push_back(std::move(r));
    return true;
  });
  for (auto& r : stranded) {
    r->done = true;
    r->report.to_report_lane();
  }
}

// At the exit hook's end (GIL held): the reports still waiting on running loops (a daemon
// thread's loop blocked in a call).
std::size_t reports_waiting_on_loops() {
  std::size_t n = 0;
  for (auto& w : scheduled_reports())
    if (auto r = w.lock(); r && !r->done) ++n;
  return n;
}

// Reports the failure of work handed off from a loop (on the wake lane, GIL held; never on the
// pool's worker): scheduled on the loop while it runs, else by the report lane. Nothing is done
// once the interpreter is ending.
void report_failure(const std::shared_ptr<tarvik::bind::PyRef>& loop_ref, const std::string& what,
                    std::exception_ptr error) {
  try {
    py::dict context;
    context["message"] = what;
    context["exception"] = exception_object(error);
    py::object loop = loop_ref->get();
    FailureReport report(loop, std::move(context), what);
    if (loop.attr("is_running")().cast<bool>() && !loop.attr("is_closed")().cast<bool>()) {
      report.hold_weakly();
      auto scheduled = std::make_shared<ScheduledReport>(std::move(report));
      auto& pending = scheduled_reports();
      std::erase_if(pending, [](const std::weak_ptr<ScheduledReport>& w) { return w.expired(); });
      pending.push_back(scheduled);
      py::cpp_function deliver([scheduled] {
        if (scheduled->done) return;
        scheduled->done = true;
        py::object l = scheduled->report.loop_object();
        if (l.is_none()) scheduled->report.off_loop();
        else scheduled->report.on_loop(l);
      });
      try {
        loop.attr("call_soon_threadsafe")(deliver);
        return;
      } catch (const tarvik::ForcedUnwind&) {
        throw;
      } catch (py::error_already_set&) {
        // closed meanwhile: `deliver` goes, and with it the report to the report lane
        return;
      }
    }
    report.to_report_lane();
  } catch (const tarvik::ForcedUnwind&) {
    throw;
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable(what.c_str());
  }
}

// The statement coroutines: the connected check, then the work built (GIL held) and run on the
// pool, then its rows made into the result after the connection is back in the pool.
class StatementBody : public CoroutineBody {
 public:
  using Prepare = std::function<void(PgWork&)>;
  using Finish = std::function<py::object(PgWork&)>;

  StatementBody(py::object store, Prepare prepare, Finish finish, bool check_connected = true, std::string name = {})
      : store_(std::move(store)),
        prepare_(std::move(prepare)),
        finish_(std::move(finish)),
        check_(check_connected),
        name_(std::move(name)) {}

  Step step(py::object) override {
    if (!work_) {
      work_ = submit(nullptr);
      return Step::wait(work_);
    }
    tarvik::bind::KeptError stopped_by = std::move(stopped_by_);
    stopped_by_.reset();
    if (work_->error) {
      // Stopped on the caller's word: nothing of it was written, as the caller was told.
      if (stopped_by && stopped_nothing_done(work_->error)) stopped_by.raise();
      rethrow(work_->error);
    }
    return Step::finish(finish_ ? finish_(*work_) : py::none());
  }

  // The caller stopped waiting (a cancelled task, a time-out, Ctrl-C in a blocking twin): the
  // work was asked to stop, and the call waits for its outcome. Nothing written raises what
  // stopped the caller; work the server had already done returns as usual. A second stop while
  // waiting for the outcome: a task's second cancel (a time-out and a task group cancelling the
  // same task) waits for it too, so a cancel told is a write undone; a second Ctrl-C in a blocking
  // twin leaves at once (the program's way out of a server that does not answer).
  Step step_error(py::error_already_set& e) override {
    if (!work_) throw;
    if (stopped_ && e.matches(tarvik::bind::cancelled_error())) return Step::wait(work_);
    if (stopped_) throw;
    stopped_ = true;
    stopped_by_ = tarvik::bind::KeptError(e);
    return Step::wait(work_);
  }

  // Hands the work to the pool now, apart from any event loop (a blocking twin called on a
  // running loop): the loop's end does not cancel it, and a failure goes to `loop`'s exception
  // handler with the message `what`.
  void hand_off(py::object loop, std::string what) {
    auto loop_ref = std::make_shared<tarvik::bind::PyRef>(std::move(loop));
    submit([loop_ref, what = std::move(what)](std::exception_ptr error) {
      if (error) report_failure(loop_ref, what, error);
    });
  }

 private:
  // `on_end`, given, is called with the work's failure (or nothing) on the wake lane, GIL held:
  // the worker that ends the work only hands it over (it never runs Python, and what `on_end`
  // holds of Python is let go of there too).
  std::shared_ptr<PgWork> submit(std::function<void(std::exception_ptr)> on_end) {
    if (check_) store_.attr("_ensure_connected")();
    py::object pool = store_.attr("_pool");
    if (pool.is_none()) not_connected();
    auto work = std::make_shared<PgWork>();
    work->name = name_;
    prepare_(*work);
    if (work->mode == PgWork::Mode::TelemetryRows)  // a batch is named with its rows
      work->name += " of " + std::to_string(work->params.size() / telemetry_copy_types().size()) + " rows";
    if (on_end) {
      work->handed_over = true;
      PgWork* raw = work.get();
      work->when_done([raw, on_end = std::move(on_end)]() mutable {
        if (raw->dropped.load()) return;  // counted by the exit hook
        tarvik::bind::hand_back(tarvik::bind::Lane::wake,
                                [on_end = std::move(on_end), error = raw->error] { on_end(error); });
      });
    }
    PoolHandle& h = handle_of(pool);
    work->pool = h.pool;
    try {
      h.pool->submit(work);
    } catch (const sql::DatabaseError& e) {
      // Not the program's close: say whose it was.
      if (was_closed_at_exit(h.pool))
        ps::raise(sql::DatabaseError(sql::DatabaseError::Category::Interface,
                                     "the store was closed at the program's end"));
      ps::raise(e);
    }
    return work;
  }

  static bool stopped_nothing_done(std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const sql::Interrupted&) {
      return true;
    } catch (...) {
      return false;
    }
  }

  py::object store_;
  Prepare prepare_;
  Finish finish_;
  bool check_;
  std::string name_;
  std::shared_ptr<PgWork> work_;
  bool stopped_ = false;
  tarvik::bind::KeptError stopped_by_;
};

py::object statement(py::object store, const char* name, StatementBody::Prepare prepare,
                     StatementBody::Finish finish = {}) {
  std::string op = name;
  if (op.ends_with("_async")) op.resize(op.size() - 6);
  return tarvik::bind::make_coroutine(
      std::make_shared<StatementBody>(std::move(store), std::move(prepare), std::move(finish), true, op),
      std::string("PostgresLogger.") + name);
}

// A connection string: libpq reads it up to its first NUL, so one holding a NUL is refused (what
// follows it, a setting such as sslmode=require or the rest of a password, would be dropped).
std::string text_of(py::handle v, const char* what) {
  if (!PyUnicode_Check(v.ptr()))
    throw py::type_error(std::string(what) + " must be str, not " + Py_TYPE(v.ptr())->tp_name);
  std::string text = v.cast<std::string>();
  if (text.find('\0') != std::string::npos)
    throw py::value_error(std::string(what) + " must not contain a NUL character");
  return text;
}

// A pool size: any integer (through __index__) that fits an int.
int count_of(py::handle v, const char* what) {
  PyObject* i = PyNumber_Index(v.ptr());
  if (!i) {
    PyErr_Clear();
    throw py::type_error(std::string(what) + " must be an integer, not " + Py_TYPE(v.ptr())->tp_name);
  }
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(i, &overflow);
  Py_DECREF(i);
  if (overflow || n < INT_MIN || n > INT_MAX) throw py::value_error(std::string(what) + " is out of range");
  return static_cast<int>(n);
}

// close_async: closes the pool and lets its workers end.
class CloseBody : public CoroutineBody {
 public:
  explicit CloseBody(py::object store) : store_(std::move(store)) {}
  Step step(py::object) override {
    if (!event_) {
      pool_ = store_.attr("_pool");
      if (pool_.is_none()) return Step::finish(py::none());
      event_ = std::make_shared<PoolEvent>();
      auto ev = event_;
      handle_of(pool_).pool->close([ev](std::exception_ptr e) { ev->done(e); });
      return Step::wait(event_);
    }
    {
      tarvik::bind::GilRelease nogil;
      handle_of(pool_).pool->join();
    }
    if (event_->error) rethrow(event_->error);
    py::object current = store_.attr("_pool");
    if (current.is(pool_)) store_.attr("_pool") = py::none();
    return Step::finish(py::none());
  }

  // Cancelled while the pool closes: it goes on closing, and the store lets go of it.
  Step step_error(py::error_already_set&) override {
    if (pool_ && py::object(store_.attr("_pool")).is(pool_)) store_.attr("_pool") = py::none();
    throw;
  }

 private:
  py::object store_;
  py::object pool_;
  std::shared_ptr<PoolEvent> event_;
};

// connect: opens a new pool, sets the tables up through it, and only then lets go of the pool it
// replaces. A failed set-up closes the new pool and keeps the store as it was.
class ConnectBody : public CoroutineBody {
 public:
  explicit ConnectBody(py::object store) : store_(std::move(store)) {}

  Step step(py::object) override {
    switch (stage_) {
      case Stage::Start: {
        auto handle = std::make_shared<PoolHandle>();
        std::string dsn = text_of(store_.attr("dsn"), "dsn");
        tarvik::bind::start_hand_back_lanes();
        arm_child_ending();
        try {
          handle->pool = std::make_shared<pg::Pool>(std::move(dsn),
                                                    count_of(store_.attr("min_connections"), "min_connections"),
                                                    count_of(store_.attr("max_connections"), "max_connections"));
        } catch (const sql::DatabaseError& e) {
          ps::raise(e);
        }
        {
          std::lock_guard lock(g_pools_mu);
          std::erase_if(g_pools, [](const std::weak_ptr<pg::Pool>& w) { return w.expired(); });
          g_pools.push_back(handle->pool);
        }
        new_pool_ = py::cast(handle);
        event_ = std::make_shared<PoolEvent>();
        auto ev = event_;
        handle->pool->open([ev](std::exception_ptr e) { ev->done(e); });
        stage_ = Stage::Opening;
        return Step::wait(event_);
      }
      case Stage::Opening:
        if (event_->error) rethrow(event_->error);  // the pool closed itself
        old_pool_ = store_.attr("_pool");
        store_.attr("_pool") = new_pool_;
        stage_ = Stage::Schema;
        return Step::await(store_.attr("_init_schema")());
      case Stage::Schema:
        stage_ = Stage::Closing;
        if (old_pool_.is_none()) return Step::finish(py::none());
        return close(old_pool_);
      case Stage::Closing:
        {
          tarvik::bind::GilRelease nogil;
          handle_of(closing_).pool->join();
        }
        if (failure_) failure_.raise();
        return Step::finish(py::none());
    }
    return Step::finish(py::none());
  }

  Step step_error(py::error_already_set& e) override {
    if (stage_ != Stage::Schema && stage_ != Stage::Opening) throw;
    if (stage_ == Stage::Schema) {
      // The set-up failed: the new pool closes unwaited for (a dropped connection of a frozen
      // server must not hold the error past the set-up's bound) and keeps itself until its
      // workers end.
      store_.attr("_pool") = old_pool_;
      std::shared_ptr<pg::Pool> pool = handle_of(new_pool_).pool;
      {
        tarvik::bind::GilRelease nogil;
        release_pool(std::move(pool));
      }
      throw;
    }
    failure_ = tarvik::bind::KeptError(e);
    stage_ = Stage::Closing;
    return close(new_pool_);
  }

 private:
  enum class Stage { Start, Opening, Schema, Closing };

  Step close(py::object pool) {
    closing_ = pool;
    auto ev = std::make_shared<PoolEvent>();
    handle_of(pool).pool->close([ev](std::exception_ptr err) { ev->done(err); });
    return Step::wait(ev);
  }

  py::object store_;
  Stage stage_ = Stage::Start;
  py::object new_pool_, old_pool_, closing_;
  std::shared_ptr<PoolEvent> event_;
  tarvik::bind::KeptError failure_;
};

// Awaits one coroutine and gives `result(store)` back (the asynchronous scoped use).
class ThenBody : public CoroutineBody {
 public:
  ThenBody(py::object first, py::object result) : first_(std::move(first)), result_(std::move(result)) {
    tarvik::bind::adopt(first_);  // run at the first step, or dropped with this body unrun
  }
  Step step(py::object) override {
    if (first_) {
      py::object f = std::move(first_);
      first_ = py::object();
      return Step::await(f);
    }
    return Step::finish(result_);
  }

 private:
  py::object first_;
  py::object result_;
};


// Tasks scheduled by blocking twins on a running loop, kept until they end.
py::object& background_tasks() {
  static py::object* tasks = new py::object(py::set());
  return *tasks;
}

// The event loop running on this thread, or a null object.
py::object running_loop() {
  py::object loop;
  try {
    loop = py::module_::import("asyncio").attr("get_running_loop")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
  }
  return loop;
}

py::object run_async(py::object operation);

// A scheduled operation's failure, handed to its loop's exception handler.
void report_to_loop(const py::object& task, const std::string& what, const py::object& exc) {
  py::dict context;
  context["message"] = what;
  context["exception"] = exc;
  context["task"] = task;
  task.attr("get_loop")().attr("call_exception_handler")(context);
}

// close() on a running loop: a task, so that operations scheduled before it are in the pool
// before it closes (the pool runs them before it ends). When the loop ends before the task has
// run, the pool is closed all the same, after what it holds.
void schedule_close(py::object store, py::object op, const std::string& what) {
  py::object pool = store.attr("_pool");
  py::object task = run_async(std::move(op));
  task.attr("add_done_callback")(py::cpp_function([store, pool, what](py::object task) {
    if (task.attr("cancelled")().cast<bool>()) {
      if (pool.is_none()) return;
      // The pool keeps itself until it has closed, so that what it holds is done even when
      // the store lets go of it now (and the exit hook still finds it).
      release_pool(handle_of(pool).pool);
      if (py::object(store.attr("_pool")).is(pool)) store.attr("_pool") = py::none();
      return;
    }
    py::object exc = task.attr("exception")();
    if (exc.is_none()) return;
    report_to_loop(task, what, exc);
  }));
}

// The blocking bridge: runs the operation here when no event loop runs on this thread;
// otherwise schedules it on the running loop and returns the task.
py::object run_async(py::object operation) {
  py::module_ asyncio = py::module_::import("asyncio");
  py::object loop;
  try {
    loop = asyncio.attr("get_running_loop")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
  }
  if (!loop) {
    if (tarvik::bind::is_coroutine(operation)) return tarvik::bind::run_blocking(operation);
    py::object fresh = asyncio.attr("new_event_loop")();
    try {
      py::object r = fresh.attr("run_until_complete")(operation);
      fresh.attr("close")();
      return r;
    } catch (const tarvik::ForcedUnwind&) {
      throw;
    } catch (...) {
      fresh.attr("close")();
      throw;
    }
  }
  py::object task = loop.attr("create_task")(operation);
  py::object tasks = background_tasks();
  tasks.attr("add")(task);
  task.attr("add_done_callback")(tasks.attr("discard"));
  return task;
}

// A twin that gives nothing back: a scheduled operation's failure goes to the loop's exception
// handler, since no caller will ever await its task.
void run_dropping(py::object operation, const char* name) {
  py::object r = run_async(std::move(operation));
  if (r.is_none() || !py::hasattr(r, "add_done_callback")) return;
  std::string what = std::string("PostgresLogger.") + name + " failed";
  r.attr("add_done_callback")(py::cpp_function([what](py::object task) {
    py::object exc;
    if (task.attr("cancelled")().cast<bool>()) {
      // The loop ended (or someone cancelled it) before it was done: it did not happen.
      exc = py::module_::import("asyncio").attr("CancelledError")(std::string(what, 0, what.size() - 7) +
                                                                  " was cancelled before it was done");
    } else {
      exc = task.attr("exception")();
    }
    if (exc.is_none()) return;
    report_to_loop(task, what, exc);
  }));
}

}  // namespace

TARVIK_PY_MODULE(logging_postgres_logger, "tarvik.logging.postgres_logger", m) {
  using tarvik::bind::instance_method;
  using tarvik::bind::static_method;
  py::object flight_logger = py::module_::import("tarvik.logging.base").attr("FlightLogger");
  py::module_ errors = py::module_::import("tarvik.logging.errors");
  py::module_::import("tarvik.logging.models");
  py::module_::import("tarvik._coroutine");

  py::class_<PoolHandle, std::shared_ptr<PoolHandle>>(m, "ConnectionPool",
                                                      "The store's pool of PostgreSQL connections.")
      .def_property_readonly("min_size", [](const PoolHandle& h) { return h.pool->min_connections(); })
      .def_property_readonly("max_size", [](const PoolHandle& h) { return h.pool->max_connections(); })
      .def_property_readonly("size", [](const PoolHandle& h) { return h.pool->connections(); },
                             "Connections open or opening.")
      .def_property_readonly("closed", [](const PoolHandle& h) { return h.pool->closing(); })
      .def("__repr__", [](const PoolHandle& h) {
        return "<ConnectionPool size=" + std::to_string(h.pool->connections()) +
               " min=" + std::to_string(h.pool->min_connections()) + " max=" +
               std::to_string(h.pool->max_connections()) + (h.pool->closing() ? " closed>" : ">");
      });
  m.attr("_background_tasks") = background_tasks();
  py::module_::import("atexit").attr("register")(py::cpp_function(&close_all_pools));

  auto method = [](const char* name, auto&& f, auto&&... extra) {
    return instance_method(name, std::forward<decltype(f)>(f), extra...);
  };
  auto self_arg = py::arg("self");

  py::dict ns;
  ns["__doc__"] =
      "Flight session store on a PostgreSQL server, through a pool of connections. Every operation "
      "is a coroutine (name ending in _async) with a blocking twin; connect() first.";
  ns["SCHEMA"] = sq::schema(kDialect);

  ns["__init__"] = method(
      "initialize",
      [](py::object self, py::object dsn, py::object min_connections, py::object max_connections) {
        try {
          pg::Libpq::get();
        } catch (const pg::LibraryMissing& e) {
          throw py::import_error(
              std::string("PostgresLogger needs the PostgreSQL client library libpq (libpq.so.5), which could not be "
                          "loaded (") +
              e.what() + "). Install it with: apt-get install libpq5");
        }
        if (PyUnicode_Check(dsn.ptr())) text_of(dsn, "dsn");  // refused at once; a non-text at connect()
        self.attr("dsn") = dsn;
        self.attr("min_connections") = min_connections;
        self.attr("max_connections") = max_connections;
        self.attr("_pool") = py::none();
      },
      self_arg, py::arg("dsn"), py::arg("min_connections") = 2, py::arg("max_connections") = 10);

  ns["__repr__"] = method(
      "__repr__",
      [](py::object self) {
        return "PostgresLogger(dsn='***', min_connections=" + py::repr(self.attr("min_connections")).cast<std::string>() +
               ", max_connections=" + py::repr(self.attr("max_connections")).cast<std::string>() +
               (self.attr("_pool").is_none() ? ", connected=False)" : ", connected=True)");
      },
      self_arg);

  ns["connect"] = method(
      "connect",
      [](py::object self) {
        return tarvik::bind::make_coroutine(std::make_shared<ConnectBody>(self), "PostgresLogger.connect");
      },
      self_arg, "Open the connection pool and create the tables where they are missing (a coroutine).");

  ns["_init_schema"] = method(
      "_init_schema",
      [](py::object self) {
        auto body = std::make_shared<StatementBody>(
            self,
            [self](PgWork& w) {
              // One transaction (one script), under a lock of the schema's own: stores set up at
              // once on a new schema wait for each other instead of colliding on the catalog.
              w.mode = PgWork::Mode::Schema;
              w.statement = std::string(kSchemaLock) + py::str(self.attr("SCHEMA")).cast<std::string>();
            },
            StatementBody::Finish{}, false, "connect");
        return tarvik::bind::make_coroutine(body, "PostgresLogger._init_schema");
      },
      self_arg);

  ns["_ensure_connected"] = method(
      "_ensure_connected",
      [](py::object self) {
        if (self.attr("_pool").is_none()) not_connected();
      },
      self_arg);

  ns["start_session_async"] = method(
      "start_session_async",
      [](py::object self, py::object drone_id, py::object notes, py::object drone_address) {
        auto id = std::make_shared<std::string>();
        return statement(
            self, "start_session_async",
            [=](PgWork& w) {
              *id = tarvik::logging::new_session_id();
              w.take(ps::start_session_query(kDialect, *id, drone_id, notes, drone_address), PgWork::Mode::Write);
            },
            [id](PgWork&) { return py::object(py::str(*id)); });
      },
      self_arg, py::arg("drone_id"), py::arg("notes") = py::none(), py::arg("drone_address") = py::none());

  ns["end_session_async"] = method(
      "end_session_async",
      [](py::object self, py::object session_id) {
        return statement(self, "end_session_async",
                         [=](PgWork& w) { w.take(ps::end_session_query(kDialect, session_id), PgWork::Mode::Write); });
      },
      self_arg, py::arg("session_id"));

  ns["get_session_async"] = method(
      "get_session_async",
      [](py::object self, py::object session_id) {
        return statement(
            self, "get_session_async",
            [=](PgWork& w) { w.take(ps::get_session_query(kDialect, session_id)); },
            [](PgWork& w) -> py::object {
              if (w.result.size() == 0) return py::none();
              return ps::sessions(w.result, kDialect)[0];
            });
      },
      self_arg, py::arg("session_id"));

  ns["list_sessions_async"] = method(
      "list_sessions_async",
      [](py::object self, py::object drone_id, py::object start_after, py::object limit) {
        return statement(
            self, "list_sessions_async",
            [=](PgWork& w) { w.take(ps::list_sessions_query(kDialect, drone_id, start_after, limit)); },
            [](PgWork& w) -> py::object { return ps::sessions(w.result, kDialect); });
      },
      self_arg, py::arg("drone_id") = py::none(), py::arg("start_after") = py::none(), py::arg("limit") = 100);

  ns["log_telemetry_async"] = method(
      "log_telemetry_async",
      [](py::object self, py::object session_id, py::object data) {
        return statement(self, "log_telemetry_async", [=](PgWork& w) {
          w.mode = PgWork::Mode::Write;
          w.statement = sq::insert_telemetry(kDialect);
          ps::telemetry_params(session_id, data, kDialect, w.params);
        });
      },
      self_arg, py::arg("session_id"), py::arg("data"));

  ns["log_telemetry_batch_async"] = method(
      "log_telemetry_batch_async",
      [](py::object self, py::object session_id, py::object data) {
        return statement(self, "log_telemetry_batch_async", [=](PgWork& w) {
          // Every row in one COPY, one transaction (see Mode::TelemetryRows); an empty batch
          // still makes its round trip.
          w.mode = PgWork::Mode::TelemetryRows;
          for (py::handle snapshot : data) ps::telemetry_params(session_id, snapshot, kDialect, w.params);
          if (w.params.empty()) w.mode = PgWork::Mode::All;
        });
      },
      self_arg, py::arg("session_id"), py::arg("data"));

  ns["get_telemetry_async"] = method(
      "get_telemetry_async",
      [](py::object self, py::object session_id, py::object start, py::object end, py::object limit) {
        return statement(
            self, "get_telemetry_async",
            [=](PgWork& w) { w.take(ps::telemetry_query(kDialect, session_id, start, end, limit)); },
            [](PgWork& w) -> py::object { return ps::telemetry_records(w.result, kDialect); });
      },
      self_arg, py::arg("session_id"), py::arg("start") = py::none(), py::arg("end") = py::none(),
      py::arg("limit") = 10000);

  ns["log_command_async"] = method(
      "log_command_async",
      [](py::object self, py::object session_id, py::object command, py::object params, py::object result,
         py::object duration_ms) {
        return statement(self, "log_command_async", [=](PgWork& w) {
          w.take(ps::log_command_query(kDialect, session_id, command, params, result, duration_ms),
                 PgWork::Mode::Write);
        });
      },
      self_arg, py::arg("session_id"), py::arg("command"), py::arg("params"), py::arg("result"),
      py::arg("duration_ms"));

  ns["get_commands_async"] = method(
      "get_commands_async",
      [](py::object self, py::object session_id, py::object command_filter) {
        return statement(
            self, "get_commands_async",
            [=](PgWork& w) { w.take(ps::commands_query(kDialect, session_id, command_filter)); },
            [](PgWork& w) -> py::object { return ps::command_records(w.result, kDialect); });
      },
      self_arg, py::arg("session_id"), py::arg("command_filter") = py::none());

  ns["close_async"] = method(
      "close_async",
      [](py::object self) {
        return tarvik::bind::make_coroutine(std::make_shared<CloseBody>(self), "PostgresLogger.close_async");
      },
      self_arg, "Close the connection pool (a coroutine); nothing to do when not connected.");

  ns["_run_async"] = static_method(py::cpp_function(&run_async, py::name("_run_async"), py::arg("operation")));

  // The blocking twins, in the interface's order.
  auto twin = [&](const char* name, const char* async_name, bool gives_result, auto&&... args) {
    std::string async = async_name;
    // Documented with the coroutine's parameters, which it forwards (inspect.signature reads them).
    std::string doc = std::string(name) + tarvik::bind::text_signature_of(ns[async_name]) +
                      "\n\nThe blocking form of " + async + ".";
    ns[name] = method(
        name,
        [async, gives_result, name](py::object self, py::args a, py::kwargs kw) -> py::object {
          py::object op = self.attr(async.c_str())(*a, **kw);
          if (gives_result) return run_async(op);
          std::string what = std::string("PostgresLogger.") + name + " failed";
          if (py::object loop = running_loop()) {
            // A write goes to the pool now, so that the loop's end cannot cancel it.
            if (auto body = std::dynamic_pointer_cast<StatementBody>(tarvik::bind::body_of(op))) {
              op.attr("close")();
              body->hand_off(loop, what);
              return py::none();
            }
            if (async == "close_async") {
              schedule_close(self, op, what);
              return py::none();
            }
          }
          run_dropping(op, name);
          return py::none();
        },
        self_arg, py::doc(doc.c_str()), args...);
  };
  twin("start_session", "start_session_async", true);
  twin("end_session", "end_session_async", false);
  twin("get_session", "get_session_async", true);
  twin("list_sessions", "list_sessions_async", true);
  twin("log_telemetry", "log_telemetry_async", false);
  twin("log_telemetry_batch", "log_telemetry_batch_async", false);
  twin("get_telemetry", "get_telemetry_async", true);
  twin("log_command", "log_command_async", false);
  twin("get_commands", "get_commands_async", true);
  twin("close", "close_async", false);

  ns["__aenter__"] = method(
      "__aenter__",
      [](py::object self) {
        return tarvik::bind::make_coroutine(std::make_shared<ThenBody>(self.attr("connect")(), self),
                                            "PostgresLogger.__aenter__");
      },
      self_arg);
  ns["__aexit__"] = method(
      "__aexit__",
      [](py::object self, py::object, py::object, py::object) {
        return tarvik::bind::make_coroutine(std::make_shared<ThenBody>(self.attr("close_async")(), py::none()),
                                            "PostgresLogger.__aexit__");
      },
      self_arg, py::arg("exc_type"), py::arg("exc"), py::arg("tb"));

  m.attr("PostgresLogger") = tarvik::bind::abstract_class("tarvik.logging.postgres_logger", "PostgresLogger",
                                                          py::make_tuple(flight_logger), ns);
  for (const char* name : {"Error", "DatabaseError", "IntegrityError", "OperationalError", "InterfaceError"})
    m.attr(name) = errors.attr(name);
}

void tarvik::logging::pg::set_exit_work_cap(std::chrono::milliseconds cap) { g_exit_work_cap_ms = cap.count(); }
