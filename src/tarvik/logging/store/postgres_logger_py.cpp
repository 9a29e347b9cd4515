// tarvik.logging.postgres_logger: PostgresLogger. Each operation is a coroutine run on the pool's
// workers (pg_pool.hpp), with a blocking twin; the jobs and the pools' life are in pg_store.hpp.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bind/model/abstract.hpp"
#include "bind/ending/exit_registry.hpp"
#include "bind/aio/coroutine.hpp"
#include "bind/aio/running_loop.hpp"
#include "bind/interruptible.hpp"
#include "bind/module.hpp"
#include "bind/payload_py.hpp"  // PyRef
#include "bind/signatures.hpp"
#include "tarvik/logging/store/pg_store.hpp"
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
namespace store = tarvik::logging::pg_store;
using tarvik::bind::CoroutineBody;
using tarvik::bind::Pending;
using tarvik::bind::Step;
using sq::Dialect;
using store::ExitClock;
using store::ExitEnd;

constexpr Dialect kDialect = Dialect::Postgres;
constexpr const char* kNotConnected = "Not connected. Call connect() first.";

// Runs `f` without the GIL (let go of here when held).
template <class F>
void run_without_gil(F&& f) {
  if (!tarvik::bind::holds_gil()) return f();
  tarvik::bind::GilRelease nogil;
  f();
}

// Lets a pool go without the GIL: its workers may wait for the GIL to hand back a result.
void release_pool(std::shared_ptr<pg::Pool> pool) {
  run_without_gil([&] { store::release_pool(std::move(pool)); });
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
    release_pool(std::move(pool));
  }
};

void deliver_stranded_reports();
std::size_t reports_waiting_on_loops();

// The exit's question, whose connections are let go without the GIL.
struct QuestionNoGil : store::ServerQuestion {
  using ServerQuestion::ServerQuestion;
  ~QuestionNoGil() override {
    run_without_gil([this] { end(); });
  }
};

// Waits (GIL held, let go while waiting) until `watch` says the wait is over; Ctrl-C ends it at once.
ExitEnd exit_wait(store::ExitWatch watch) {
  ExitEnd end = ExitEnd::settled;
  try {
    tarvik::bind::wait_interruptibly(std::nullopt, [&](tarvik::WaitClock::time_point slice_end) {
      for (;;) {
        if (std::optional<ExitEnd> e = watch.look()) {
          end = *e;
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

// Step 1: the jobs handed over before the hook, then the wake lane and the report lane up to
// their marks (docs/dev/store.md, "At the program's end").
ExitEnd settle_before_close(const std::vector<std::shared_ptr<pg::Pool>>& open, const std::vector<std::uint64_t>& marks,
                            store::WorkQuestion& question, ExitClock::time_point cap, ExitClock::time_point work_cap,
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
  auto progress = [&] { return tarvik::bind::hand_back_progress() + store::pools_progress(open); };
  return exit_wait(store::ExitWatch(settled, progress, cap, since, &question, work_cap));
}

// Step 2. `interrupted`: Ctrl-C ended step 1; `since`: where the stall is counted from; `marks`:
// what was handed over before the hook started.
void close_open_pools(const std::vector<std::shared_ptr<pg::Pool>>& open, const std::vector<std::uint64_t>& marks,
                      QuestionNoGil& question, bool interrupted, ExitClock::time_point since,
                      ExitClock::time_point work_cap) {
  if (open.empty()) return;
  {
    tarvik::bind::GilRelease nogil;
    store::close_for_exit(open, marks);
  }
  // The work goes on while the server works on it; Ctrl-C ends the wait at once.
  ExitEnd end = interrupted ? ExitEnd::interrupted : ExitEnd::settled;
  if (!interrupted)
    end = exit_wait(store::ExitWatch([&] { return store::pools_ended(open); },
                                     [&] { return store::pools_progress(open); }, ExitClock::time_point::max(), since,
                                     &question, work_cap));
  // Lines through the line writer (GIL let go: queued, never waiting on a stream nobody reads).
  tarvik::bind::GilRelease nogil;
  question.end();
  store::give_up_for_exit(open, end);
}

void close_all_pools() {
  const auto start = ExitClock::now();
  const auto cap = start + store::kExitReportCap;
  const auto work_cap = start + store::exit_work_cap();
  auto since = ExitClock::now();
  deliver_stranded_reports();
  std::vector<std::shared_ptr<pg::Pool>> open = store::pools_still_open();
  std::vector<std::uint64_t> marks;
  for (auto& p : open) marks.push_back(p->handed_over_mark());
  QuestionNoGil question(open);
  ExitEnd end = settle_before_close(open, marks, question, cap, work_cap, since);
  // A report that has not returned since step 1 is not waited for again.
  const bool report_stuck = end == ExitEnd::stalled && !reports_idle();
  store::mark_closed_at_exit(open);
  // A stall of step 1 goes on counting in step 2 (the server sent nothing for that long already).
  close_open_pools(open, marks, question, end == ExitEnd::interrupted,
                   end == ExitEnd::stalled ? since : ExitClock::now(), work_cap);
  // Step 3.
  if (end != ExitEnd::interrupted && !report_stuck) {
    since = ExitClock::now();
    end = exit_wait(store::ExitWatch(reports_idle, tarvik::bind::hand_back_progress, cap, since));
  }
  const std::size_t on_loops = reports_waiting_on_loops();
  tarvik::bind::GilRelease nogil;
  store::reports_on_loops_line(on_loops);
  store::reports_given_up_line(tarvik::bind::end_hand_back_lanes(ExitClock::now() + std::chrono::milliseconds(100)), end);
}

// A 'fork' or 'forkserver' child leaves through os._exit, where no exit hook runs: the exit step
// child_stores does the hook's work there, then gives the queued lines their time. A 'spawn'
// child ends through the interpreter's end, whose hook does it.
bool ends_through_os_exit() {
  py::module_ mp = py::module_::import("multiprocessing");
  py::object method = py::getattr(mp.attr("current_process")(), "_start_method", py::none());
  if (method.is_none()) method = mp.attr("get_start_method")(py::arg("allow_none") = true);
  return method.is_none() || py::str(method).cast<std::string>() != "spawn";
}

void end_pools_in_child() {
  if (!ends_through_os_exit()) return;
  close_all_pools();
  tarvik::bind::GilRelease nogil;
  tarvik::diag::finish();
}

// Once per process, at its first pool, in a multiprocessing child only.
void arm_pools_child_ending() { tarvik::bind::arm_child_phase(tarvik::exit_steps::Phase::child_after_threads); }

// A pool event (opened, closed) awaited by a coroutine.
struct PoolEvent : Pending {
  std::exception_ptr error;
  void done(std::exception_ptr e) {
    error = e;
    finish();
  }
};


// A store job awaited by a coroutine.
struct PgWork : store::StoreJob, Pending {
  using Mode = store::StoreJob::Mode;
  PgWork() {
    on_done = [this](pg::Job&) { finish(); };
  }
  void take(ps::Query q, Mode m = Mode::Read) { StoreJob::take(std::move(q.sql), std::move(q.params), m); }
  void cancel() noexcept override { stop(); }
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

// Closes the pool of a PoolHandle; the event ends once it has closed.
std::shared_ptr<PoolEvent> close_pool(py::handle pool) {
  auto ev = std::make_shared<PoolEvent>();
  handle_of(pool).pool->close([ev](std::exception_ptr e) { ev->done(e); });
  return ev;
}

// Waits, without the GIL, for the workers of a PoolHandle's pool to end.
void join_pool(py::handle pool) {
  tarvik::bind::GilRelease nogil;
  handle_of(pool).pool->join();
}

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

  // Holds the loop weakly (a report waiting in it must not keep it alive); a loop that takes no
  // weak reference stays held.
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

  // Off the loop (the report lane): the program's handler or the loop class's own method, else
  // one library line; asyncio's default handler never runs here (its logging may block).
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

  // Hands the report to the report lane (it runs it once the loop cannot).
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

// A report scheduled on a running loop: called there, or handed to the report lane when the loop
// lets go of it unrun (closed, collected) or does not run at exit.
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

// Reports the failure of work handed off from a loop (wake lane, GIL held): on the loop while it
// runs, else by the report lane.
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

// The statement coroutines: the connected check, the work built (GIL held) and run on the pool,
// its rows made into the result.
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

  // The caller stopped waiting: the work is asked to stop and its outcome awaited (nothing
  // written raises what stopped the caller). A second cancel waits too; a second Ctrl-C leaves.
  Step step_error(py::error_already_set& e) override {
    if (!work_) throw;
    if (stopped_ && e.matches(tarvik::bind::cancelled_error())) return Step::wait(work_);
    if (stopped_) throw;
    stopped_ = true;
    stopped_by_ = tarvik::bind::KeptError(e);
    return Step::wait(work_);
  }

  // Hands the work to the pool now, apart from the loop (a blocking twin on a running loop); a
  // failure goes to `loop`'s exception handler with the message `what`.
  void hand_off(py::object loop, std::string what) {
    auto loop_ref = std::make_shared<tarvik::bind::PyRef>(std::move(loop));
    submit([loop_ref, what = std::move(what)](std::exception_ptr error) {
      if (error) report_failure(loop_ref, what, error);
    });
  }

 private:
  // `on_end`, given, is called with the work's failure (or nothing) on the wake lane, GIL held:
  // the worker never runs Python.
  std::shared_ptr<PgWork> submit(std::function<void(std::exception_ptr)> on_end) {
    if (check_) store_.attr("_ensure_connected")();
    py::object pool = store_.attr("_pool");
    if (pool.is_none()) not_connected();
    auto work = std::make_shared<PgWork>();
    prepare_(*work);
    work->name_as(name_);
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
      if (store::was_closed_at_exit(h.pool))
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

// A connection string: one holding a NUL is refused (libpq would drop what follows it).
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
      event_ = close_pool(pool_);
      return Step::wait(event_);
    }
    join_pool(pool_);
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
        arm_pools_child_ending();
        const int lo = count_of(store_.attr("min_connections"), "min_connections");
        const int hi = count_of(store_.attr("max_connections"), "max_connections");
        handle->pool = ps::raising([&] { return std::make_shared<pg::Pool>(std::move(dsn), lo, hi); });
        store::register_pool(handle->pool);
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
        join_pool(closing_);
        if (failure_) failure_.raise();
        return Step::finish(py::none());
    }
    return Step::finish(py::none());
  }

  Step step_error(py::error_already_set& e) override {
    if (stage_ != Stage::Schema && stage_ != Stage::Opening) throw;
    if (stage_ == Stage::Schema) {
      // The set-up failed: the new pool closes unwaited for (a frozen server must not hold the
      // error past the set-up's bound).
      store_.attr("_pool") = old_pool_;
      release_pool(handle_of(new_pool_).pool);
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
    return Step::wait(close_pool(pool));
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

py::object run_async(py::object operation);

// A scheduled operation's failure, handed to its loop's exception handler.
void report_to_loop(const py::object& task, const std::string& what, const py::object& exc) {
  py::dict context;
  context["message"] = what;
  context["exception"] = exc;
  context["task"] = task;
  task.attr("get_loop")().attr("call_exception_handler")(context);
}

// close() on a running loop: a task, run after the operations scheduled before it; the pool is
// closed all the same when the loop ends first.
void schedule_close(py::object store, py::object op, const std::string& what) {
  py::object pool = store.attr("_pool");
  py::object task = run_async(std::move(op));
  task.attr("add_done_callback")(py::cpp_function([store, pool, what](py::object task) {
    if (task.attr("cancelled")().cast<bool>()) {
      if (pool.is_none()) return;
      // The pool keeps itself until it has closed (the exit hook still finds it).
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
  py::object loop = tarvik::bind::running_loop_or_none();
  if (loop.is_none()) {
    if (tarvik::bind::is_coroutine(operation)) return tarvik::bind::run_blocking(operation);
    py::object fresh = py::module_::import("asyncio").attr("new_event_loop")();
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
  tarvik::bind::at_exit(tarvik::exit_steps::Step::postgres_pools, &close_all_pools);
  tarvik::bind::at_exit(tarvik::exit_steps::Step::child_stores, &end_pools_in_child);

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
              w.statement = std::string(store::kSchemaLock) + py::str(self.attr("SCHEMA")).cast<std::string>();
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
          // Every row in one COPY, one transaction (see Mode::TelemetryRows).
          sql::Params rows;
          for (py::handle snapshot : data) ps::telemetry_params(session_id, snapshot, kDialect, rows);
          w.take_telemetry_rows(std::move(rows));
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
          if (py::object loop = tarvik::bind::running_loop_or_none(); !loop.is_none()) {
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

