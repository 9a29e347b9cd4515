/*
 * Runs the store's operations as jobs on a pool worker's connection and brings the pools to an end
 * when the program exits. A StoreJob is filled by one of its take methods, then run() picks the
 * connection call by mode; the schema mode puts its lookups and lock retries under one SetupLimit,
 * so they share a single deadline. Pools are listed weakly in a registry behind one mutex, which
 * the exit reads and then empties. At exit close_for_exit() comes first, an ExitWatch decides how
 * long to wait, and give_up_for_exit() cancels, joins or keeps what is left.
 */
#include "tarvik/logging/store/pg_store.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "tarvik/core/diag.hpp"
#include "tarvik/logging/store/session_sql.hpp"

namespace tarvik::logging::pg_store {

namespace sq = session_sql;

// The lock belongs to the transaction, so it goes at commit or rollback without an unlock.
// current_schema() is null when the search path names no existing schema, and the lock function
// does nothing on a null argument, hence the coalesce. set_up_schema() compares a script with this
// text, so it must stay the exact start of the store's own script.
const char* const kSchemaLock =
    "SELECT pg_advisory_xact_lock(hashtext('tarvik session store'), hashtext(coalesce(current_schema(), '')));\n";

// ---- jobs -----------------------------------------------------------------------------------

const std::vector<pg::CopyType>& telemetry_copy_types() {
  using T = pg::CopyType;
  // The length of this list, 14, is also the width of a row: the inserts, the COPY pieces and the
  // row count in name_as() are all computed from it. Order and number must match the values
  // callers pass, or rows are cut in the wrong place.
  static const std::vector<T> types{T::Text,   T::Timestamptz, T::Float4, T::Float4, T::Float4,
                                    T::Float4, T::Float4,      T::Float4, T::Float4, T::Float4,
                                    T::Float4, T::Float4,      T::Int4,   T::Int4};
  return types;
}

std::vector<pg::Statement> telemetry_inserts(const sql::Params& values) {
  const std::size_t per_row = telemetry_copy_types().size();
  // A multiple of the row width, so no row is split between statements. With 14 columns a chunk is
  // 7000 values: 1200 rows (16800 values) give statements of 500, 500 and 200 rows. No values give
  // no statements.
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

// `stop` is kept by reference and must outlive the limit. The time runs from here, not from the
// job's submission, and `deadline` is computed from `bound`, which must therefore stay declared
// before it.
SetupLimit::SetupLimit(const pg::StopCheck& stop, std::shared_ptr<pg::Pool> p, std::optional<int> timeout_s)
    : caller(stop), pool(std::move(p)), bound(timeout_s.value_or(30)), deadline(clock::now() + bound) {}

// The returned check points back at this object, so it must not be used after the limit is gone.
// `timed_out` is set only when neither the caller nor the close asked for the stop, and it then
// stays set: that is how fail() can still tell the cause afterwards.
pg::StopCheck SetupLimit::stop() {
  return [this] {
    if ((caller && caller()) || closed()) return true;
    if (past_deadline()) timed_out = true;
    return timed_out;
  };
}

// Causes are tried in a fixed order: the caller's own stop wins over the close, and the close over
// the time-out. A caller who cancelled thus gets sql::Interrupted even when the deadline has
// passed too.
void SetupLimit::fail(const std::string& busy_text, const sql::DatabaseError* last) const {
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

// Such a statement waits for every lock on its table (a program idle in a transaction that read
// it, or writing) and, while it waits, holds every other program's statements on it behind it:
// so each try waits at most 100 ms for the lock and the next comes 200 ms later, letting those
// through, until the set-up's limit ends it with an error saying what was not done.
void bounded_script(pg::Connection& conn, const std::string& head, const std::string& body, SetupLimit& limit,
                    const std::string& busy_text) {
  using clock = std::chrono::steady_clock;
  // The `true` makes the lock time-out local to the transaction, so the pooled connection does not
  // carry it into later jobs. It is set after `head`, so waiting for the advisory lock there is
  // not cut at 100 ms.
  const std::string statement = head + "SELECT set_config('lock_timeout', '100ms', true);\n" + body;
  const pg::StopCheck stop = limit.stop();
  // The last refusal is remembered across tries: if a later try is cut at the deadline, the error
  // can still say that the table was busy and carry the server's state.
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
    // The pause is slept in steps of 10 ms so that a cancel, a close or the deadline is noticed
    // soon. A refusal is always stored by now, as the other ways out of the try return or throw.
    // With one lock to wait for, a round takes about 300 ms, so a 30 s bound leaves room for some
    // 100 tries.
    for (auto until = clock::now() + std::chrono::milliseconds(200);;) {
      if (stop()) limit.fail(busy_text, &*refused);
      if (clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void StoreJob::take(std::string sql, sql::Params values, Mode m) {
  statement = std::move(sql);
  params = std::move(values);
  mode = m;
}

// An empty batch has nothing to encode, so it is switched to Mode::All and runs `statements`,
// which this method leaves as they are.
void StoreJob::take_telemetry_rows(sql::Params rows) {
  params = std::move(rows);
  mode = params.empty() ? Mode::All : Mode::TelemetryRows;
}

// Call it after the batch was taken, since it reads the mode and the values: 2800 values are named
// "of 200 rows". An empty batch is in Mode::All by then and gets the plain name.
void StoreJob::name_as(std::string operation) {
  name = std::move(operation);
  if (mode == Mode::TelemetryRows) name += " of " + std::to_string(params.size() / telemetry_copy_types().size()) + " rows";
}

namespace {

// The store's set-up (Mode::Schema): `statement` is the schema's lock and the table script.
void set_up_schema(pg::Connection& conn, const pg::StopCheck& stop, const std::string& statement,
                   const std::shared_ptr<pg::Pool>& pool) {
  // Made once for the whole set-up: time spent on the lookup or on the missing tables is no longer
  // there for the column's script.
  SetupLimit limit(stop, pool, conn.connect_timeout_s());
  const pg::StopCheck setup_stop = limit.stop();
  try {
    if (statement == kSchemaLock + sq::schema(sq::Dialect::Postgres)) {
      // The store's own script: the catalog looked up first, and only what is missing made
      // (a store of today's layout takes no lock on its tables; CREATE ... IF NOT EXISTS does).
      const sql::Rows found = conn.read(sq::find_schema_names(), {}, setup_stop);
      std::vector<std::string> present;
      for (std::size_t r = 0; r < found.size(); ++r) present.push_back(found.at(r, 0).text);
      // Only the numbers are compared, so the lookup must return names from the store's own list
      // and each of them once.
      if (present.size() < sq::schema_names().size())
        bounded_script(conn, kSchemaLock, sq::missing_schema(sq::Dialect::Postgres, present), limit,
                       "the store's tables are busy: another session holds a lock on one (a transaction "
                       "left open?), so the missing tables and indexes could not be made");
    } else {
      // No deadline here: a script of the program's own may take as long as it needs, and only the
      // job's stop or the pool's close ends it.
      conn.script(statement, [&] { return stop() || limit.closed(); });  // a SCHEMA of the program's own
    }
    // The column lookup first: the ALTER locks sessions against every reader and writer.
    if (conn.read(sq::find_session_address(), {}, setup_stop).size() == 0)
      bounded_script(conn, "", sq::add_session_address(sq::Dialect::Postgres), limit,
                     "the sessions table is busy: another session holds a lock on it (a transaction left "
                     "open?), so its drone_address column could not be added");
  } catch (const sql::Interrupted&) {
    // A lookup cut short says only that it was interrupted; fail() turns that into the close's or
    // the time-out's error, or passes the caller's stop on.
    limit.fail({}, nullptr);  // no try was refused the lock
  }
  // Closed meanwhile: the store is not connected, whatever the set-up did.
  if (limit.closed()) limit.fail({}, nullptr);
}

// Every row is encoded before anything is sent, so a value the binary form cannot carry leads to
// the inserts with nothing half written. Pieces hold up to 10000 rows: 25000 rows make three, the
// last of 5000.
void write_telemetry_rows(pg::Connection& conn, const pg::StopCheck& stop, const sql::Params& params) {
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
    // Frees the encoded bytes before the inserts copy the same values once more.
    pieces = {};
    conn.run_all(telemetry_inserts(params), stop);
  }
}

}  // namespace

// The job's inputs are left in place, not moved out, because the pool may run the job a second
// time on a new connection when the first was found dead.
void StoreJob::run(pg::Connection& conn, const pg::StopCheck& stop) {
  switch (mode) {
    case Mode::Read: result = conn.read(statement, params, stop); break;
    case Mode::Write: conn.write(statement, params, stop); break;
    case Mode::Script: conn.script(statement, stop); break;
    case Mode::Schema: set_up_schema(conn, stop, statement, pool.lock()); break;
    case Mode::All: conn.run_all(statements, stop); break;
    case Mode::TelemetryRows: write_telemetry_rows(conn, stop, params); break;
  }
}

// The flag is set before the withdrawal, so a worker that takes the job in between already sees it
// cancelled. With the pool gone there is no queue left to search.
void StoreJob::stop() noexcept {
  pg::Job::cancel();
  if (auto p = pool.lock()) p->withdraw(*this);
}

// ---- the pools' life ------------------------------------------------------------------------

namespace {

// Pools still open, closed at the program's end so that no worker outlives it, and those the
// end closed. Never freed: the exit's ending may run after static destructors.
struct Registry {
  // Guards both lists. The pointers are weak so that being listed does not keep a pool alive.
  std::mutex mu;
  std::vector<std::weak_ptr<pg::Pool>> open;
  std::vector<std::weak_ptr<pg::Pool>> closed_at_exit;
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

void register_pool(const std::shared_ptr<pg::Pool>& pool) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Pruned at each registration, so a program that opens and drops many stores does not grow the
  // list without end.
  std::erase_if(r.open, [](const std::weak_ptr<pg::Pool>& w) { return w.expired(); });
  r.open.push_back(pool);
}

void release_pool(std::shared_ptr<pg::Pool> pool) {
  if (!pool->ended()) {
    pool->close(nullptr);
    // The captured copy keeps the pool alive past the reset below; without it the destructor could
    // run here and block on joining the workers. The close must come first, as workers still
    // serving would never end and the pool would hold itself for ever.
    pool->when_ended([keep = pool](std::exception_ptr) {});
  }
  pool.reset();
}

bool was_closed_at_exit(const std::shared_ptr<pg::Pool>& pool) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Ownership is compared rather than the pointer, which works on an expired entry and needs no
  // lock() of it.
  for (auto& w : r.closed_at_exit)
    if (!w.owner_before(pool) && !pool.owner_before(w)) return true;
  return false;
}

std::vector<std::shared_ptr<pg::Pool>> pools_still_open() {
  std::vector<std::shared_ptr<pg::Pool>> open;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // The strong pointers returned keep these pools from being destroyed while the exit works on
  // them.
  for (auto& w : r.open)
    if (auto p = w.lock(); p && !p->inherited()) open.push_back(std::move(p));
  return open;
}

void mark_closed_at_exit(const std::vector<std::shared_ptr<pg::Pool>>& open) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (auto& p : open) r.closed_at_exit.push_back(p);
  r.open.clear();
}

// ---- the program's end ----------------------------------------------------------------------

namespace {

// A plain count of milliseconds, 10000 for the 10 s default.
std::atomic<std::chrono::milliseconds::rep> g_exit_work_cap_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kExitWorkCap).count()};

void store_line(const std::string& text) { diag::library_error_line("PostgresLogger: " + text); }

}  // namespace

void set_exit_work_cap(std::chrono::milliseconds cap) { g_exit_work_cap_ms = cap.count(); }
std::chrono::milliseconds exit_work_cap() { return std::chrono::milliseconds(g_exit_work_cap_ms.load()); }

// %g drops trailing zeros: 1500 gives "1.5 s" and 10000 gives "10 s".
std::string seconds_text(std::chrono::milliseconds::rep ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(ms) / 1000.0);
  return buf;
}

void ServerQuestion::prepare() {
  if (prepared_) return;
  // Set before the loop, so end() still reaches the pools already prepared if a later one throws.
  prepared_ = true;
  for (auto& p : open_) p->prepare_question();
}

// Ticket i belongs to pool i, so the list of pools must not change while a question is out. One
// yes is enough, whatever the others still owe; a no needs all of them. Answers of no and pending
// give nullopt, no and yes give true. A final answer clears the tickets, so the next call asks
// again. Without pools the answer is false at once.
std::optional<bool> ServerQuestion::working() {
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

void ServerQuestion::end() {
  if (ended_) return;
  ended_ = true;
  if (prepared_)
    for (auto& p : open_) p->end_questions();
}

// The progress count is read last, through the member already moved into place, and only changes
// from that value on count as movement. `since` is not reset here.
ExitWatch::ExitWatch(std::function<bool()> settled, std::function<std::uint64_t()> progress,
                     ExitClock::time_point cap, ExitClock::time_point& since, WorkQuestion* question,
                     ExitClock::time_point work_cap, Clock clock)
    : settled_(std::move(settled)),
      progress_(std::move(progress)),
      cap_(cap),
      since_(since),
      question_(question),
      work_cap_(work_cap),
      clock_(std::move(clock)),
      seen_(progress_()) {}

// Silence is measured from `since_`. With a question and the last movement at 0 ms, the
// connections are prepared at 100 ms and the servers asked at 1000 ms; a no ends the wait as
// stalled at once, no answer does so at 2000 ms. A yes at 1040 ms restarts the silence there, so
// the next question is due at 2040 ms.
std::optional<ExitEnd> ExitWatch::look() {
  for (;;) {
    if (settled_()) return ExitEnd::settled;
    const auto now = clock_();
    if (std::uint64_t p = progress_(); p != seen_) {
      seen_ = p;
      since_ = now;
      on_server_work_ = false;
      // An answer still on its way would speak of the state before this movement.
      if (question_) question_->forget();
    } else if (on_server_work_ && now >= work_cap_) {
      return ExitEnd::capped;
    } else if (question_ && now - since_ >= kExitQuestionLead) {
      question_->prepare();
      if (now - since_ >= kExitStall) {
        std::optional<bool> working = question_->working();
        if (working.value_or(false)) {
          on_server_work_ = true;
          since_ = now;
          // Looks again at once so that the work cap, which counts only with the flag just set,
          // applies now and not at the next look. The silence was restarted, so this pass does not
          // ask again.
          continue;
        }
        if (working || now - since_ >= kExitStall + kExitAnswerWait) return ExitEnd::stalled;
      }
    } else if (!question_ && now - since_ >= kExitStall) {
      return ExitEnd::stalled;
    }
    // Checked last and whatever else happened, so steady progress does not carry a wait past the
    // cap.
    if (now >= cap_) return ExitEnd::capped;
    return std::nullopt;
  }
}

std::uint64_t pools_progress(const std::vector<std::shared_ptr<pg::Pool>>& open) {
  std::uint64_t n = 0;
  for (auto& p : open) n += p->progress();
  return n;
}

bool pools_ended(const std::vector<std::shared_ptr<pg::Pool>>& open) {
  for (auto& p : open)
    if (!p->ended()) return false;
  return true;
}

void close_for_exit(const std::vector<std::shared_ptr<pg::Pool>>& open, const std::vector<std::uint64_t>& marks) {
  auto why = std::make_exception_ptr(
      sql::DatabaseError(sql::DatabaseError::Category::Interface, "the store was closed at the program's end"));
  std::size_t late = 0;
  for (std::size_t i = 0; i < open.size(); ++i) {
    // Closing before dropping matters: once the pool refuses jobs, nothing can be handed over
    // behind the drop's count. `marks` runs parallel to `open`.
    open[i]->close(nullptr, /*watch=*/false);
    late += open[i]->drop_handed_over_since(marks[i], why);
  }
  if (late > 0) store_line(std::to_string(late) + " write(s) handed over after the program's end began were not done");
}

void give_up_for_exit(const std::vector<std::shared_ptr<pg::Pool>>& open, ExitEnd end) {
  if (!pools_ended(open)) {
    auto why = std::make_exception_ptr(
        sql::DatabaseError(sql::DatabaseError::Category::Operational, "the store was closed at exit"));
    for (auto& p : open) p->cancel_all(why);
    // One deadline for all pools together, not one for each.
    auto deadline = ExitClock::now() + kExitCancelWait;
    while (!pools_ended(open) && ExitClock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Given-up pools are kept for good: their workers may come back to them at any time.
  static auto* given_up = new std::vector<std::shared_ptr<pg::Pool>>;
  std::vector<std::string> abandoned, cancelled;
  for (auto& p : open)
    for (std::string& name : p->ended_by_cancel_all()) cancelled.push_back(std::move(name));
  for (auto& p : open) {
    // Asked again for each pool, as one may have ended since the wait. Joining is only for ended
    // pools, since a stuck worker would block the exit.
    if (p->ended()) {
      p->join();
    } else {
      for (std::string& name : p->abandon()) abandoned.push_back(std::move(name));
      given_up->push_back(p);
    }
  }
  auto given_up_line = [](const std::vector<std::string>& ops, const std::string& why) {
    if (ops.empty()) return;
    std::string names;
    for (const std::string& n : ops) names += (names.empty() ? "" : ", ") + n;
    store_line(std::to_string(ops.size()) + " operation(s) given up at exit (" + names + "): " + why);
  };
  // Ended by the cancel: the server answered, nothing of them was done.
  const std::string why = end == ExitEnd::interrupted ? "exit was interrupted"
                          : end == ExitEnd::capped
                              ? "the server was still at it " + seconds_text(g_exit_work_cap_ms.load()) +
                                    " after the exit began"
                              : std::string("the server sent and took nothing for 1 s");
  given_up_line(cancelled, why + "; cancelled, nothing of them written");
  given_up_line(abandoned, why + ", and did not answer the cancel");
}

void reports_given_up_line(std::size_t dropped, ExitEnd end) {
  if (dropped == 0) return;
  const char* why = "they came after the wait";
  switch (end) {
    // The times in these texts are written out, so they must be changed together with kExitStall
    // and kExitReportCap.
    case ExitEnd::stalled: why = "a report did not return for 1 s"; break;
    case ExitEnd::capped: why = "the reports were still running after 5 s"; break;
    case ExitEnd::interrupted: why = "the wait was interrupted"; break;
    case ExitEnd::settled: break;
  }
  store_line(std::to_string(dropped) + " failure report(s) given up at exit: " + why);
}

void reports_on_loops_line(std::size_t waiting) {
  if (waiting > 0)
    store_line(std::to_string(waiting) + " failure report(s) still waiting at exit on a running loop that did not run them");
}

}  // namespace tarvik::logging::pg_store
