// tarvik._call_queue: a queue of library calls that one OwnedThread runs in order, each awaited
// through a coroutine of bind/aio/coroutine.hpp. The asyncio face of the facade gives every drone one
// such queue: a blocking call of the library's own runs there with the GIL released while it
// waits, and its end completes the awaiting coroutine through the loop's own wake (bind/aio/coroutine.hpp); no thread is made
// per awaiting call, however many are pending. What a queue runs is library code only (the
// caller decides what it hands over); a call whose coroutine is cancelled before it began is
// never run, one that began has its waits ended as Ctrl-C ends them; one whose coroutine is closed
// (its task dropped, its loop closed) before it began is withdrawn as a cancel withdraws it. An
// awaited call the OS refuses a thread waits while its awaiting loop retries the start (kRetryFirst
// doubling to kRetryMost apart) until a thread takes it; kRetryFor after the first refusal it
// gives up unrun and its await raises.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "bind/aio/call_queue.hpp"
#include "bind/aio/coroutine.hpp"
#include "bind/task_link_py.hpp"
#include "bind/gil.hpp"
#include "bind/interruptible.hpp"
#include "bind/module.hpp"
#include "bind/payload_py.hpp"
#include "bind/pyclass.hpp"
#include "bind/aio/running_loop.hpp"
#include "bind/aio/send_turn.hpp"
#include "tarvik/core/call_order.hpp"
#include "tarvik/core/fork_epoch.hpp"
#include "tarvik/core/forced_unwind.hpp"
#include "tarvik/core/thread.hpp"

namespace tarvik::bind {

namespace {

struct QueueState;

// Test hook: starts of the queue threads named `g_refuse_name` refused as the OS refuses one.
std::mutex g_refuse_mu;
std::string g_refuse_name;
int g_refuse_count = 0;

void refused_by_test(const std::string& name) {
  std::lock_guard lock(g_refuse_mu);
  if (g_refuse_count == 0 || name != g_refuse_name) return;
  --g_refuse_count;
  throw std::system_error(EAGAIN, std::generic_category(), "refused by test");
}

// A call no thread could be started for: it was taken off the queue unrun.
struct ThreadRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A refused thread start retried from the awaiting loop: the first retry after kRetryFirst, each
// next twice as late up to kRetryMost, the last at kRetryFor (the call then gives up unrun).
constexpr std::chrono::milliseconds kRetryFirst{10}, kRetryMost{200};
constexpr std::chrono::milliseconds kRetryFor = SendOrder::kThreadRetryFor;  // the turns' bound is built on it
static_assert(kRetryFor.count() % 1000 == 0, "named in whole seconds in the refusal's text");

std::string refused_text(const std::string& queue, const std::string& why, bool retried) {
  return "the call queue '" + queue + "' could not start a thread (" + why + ")" +
         (retried ? " within " + std::to_string(kRetryFor.count() / 1000) + " s" : "") + ": the call was not run";
}

// One call: made on the loop's thread, run on the queue's thread. Its Python objects are held in
// PyRef, so whichever thread lets go of the job last lets go of them under the GIL.
class Job : public Pending {
 public:
  Job(py::object fn, py::object args, py::object kwargs, std::weak_ptr<QueueState> queue,
      py::object undo = py::none(), std::shared_ptr<SendTurn> turn = nullptr,
      std::optional<std::uint64_t> place = std::nullopt)
      : place_(place),
        fn_(std::make_unique<PyRef>(std::move(fn))),
        args_(std::make_unique<PyRef>(std::move(args))),
        kwargs_(std::make_unique<PyRef>(std::move(kwargs))),
        queue_(std::move(queue)),
        turn_(std::move(turn)) {
    if (!undo.is_none()) undo_ = std::make_unique<PyRef>(std::move(undo));
    wake_loop_directly();  // its end writes the awaiting loop's descriptor: no hop through the wake lane
  }

  // On the queue's thread, GIL held.
  void run() {
    if (stop_.load()) return drop_call();  // cancelled as it left the queue: never begun
    if (turn_) turn_->runs();  // deemed stuck kStuckAfter from now on
    CallCancelScope scope(&stop_);
    SendTurnScope turn(turn_.get());
    // The call as made where it was awaited: a LAND sent since refuses its moves.
    std::optional<CallScope> call;
    if (place_) call.emplace(CallScope::Kind::Carried, *place_);
    try {
      py::object r = fn_->get()(*args_->get(), **kwargs_->get());
      // Its await was cancelled while it ran, and nobody takes what it made: undone here. (The
      // GIL is held from the call's return on, so a cancel comes either before this look or
      // after the result is kept, where the awaiter's end undoes it: undo_unclaimed.)
      if (cancelled_.load() && undo_) run_undo(std::move(r));
      else result_ = std::make_unique<PyRef>(std::move(r));
    } catch (const tarvik::ForcedUnwind&) {
      throw;
    } catch (py::error_already_set& e) {
      error_ = std::make_unique<PyRef>(e.value());
    }
    drop_call();
  }
  void drop_call() {
    if (turn_) {  // ended or never begun: the drone's later calls go (failed unsent: not in its place)
      if (error_ || cancelled_.load() || stop_.load()) turn_->end_failed();
      else turn_->let_go();
    }
    fn_.reset();
    args_.reset();
    kwargs_.reset();
  }
  void done() { finish(); }
  void cancel() noexcept override;
  // A safety call: it gets a thread beyond the pool's (up to the lane's cap) rather than wait for one.
  bool has_turn() const noexcept { return static_cast<bool>(turn_); }
  // No thread could run it: taken off the queue before it began (GIL held). Its turn fails the
  // safety calls asked behind it (none goes in its place).
  void refuse() {
    withdrawn_ = true;
    if (turn_) turn_->fail_unsent();
    drop_call();
  }
  // Its coroutine was closed before it began (its task dropped, its loop closed): taken off the
  // queue unrun as a cancel takes it, nobody told (GIL held).
  void abandon() { refuse(); }
  // Its retries ran out: taken off the queue unrun, its await raises RuntimeError (loop's thread).
  void give_up(const std::string& why) {
    error_ = std::make_unique<PyRef>(py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(why));
    refuse();
    finish();
  }

  // On the loop's thread, GIL held, once its awaiter was told cancelled: a result nobody took is
  // undone on the queue's thread (at once here when the queue has closed). Nothing kept: nothing.
  void undo_unclaimed(const std::shared_ptr<QueueState>& queue);

  // Calls undo(result); what it raises is reported, never the caller's (GIL held).
  void run_undo(py::object result) {
    py::object undo = undo_->get();
    undo_.reset();
    std::atomic<bool> never{false};
    CallCancelScope fresh(&never);  // the cancel that asked for it never stops the undo's own commands
    try {
      undo(std::move(result));
    } catch (const tarvik::ForcedUnwind&) {
      throw;
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("undoing a cancelled call");
    }
  }
  // Whether a cancel took it off its queue before it began (it never runs).
  bool withdrawn() const noexcept { return withdrawn_.load(); }

  // On the loop's thread once the job has ended, GIL held.
  py::object outcome() {
    if (error_) {
      py::object exc = error_->get();
      error_.reset();
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
      throw py::error_already_set();
    }
    if (!result_) {
      PyErr_SetString(PyExc_RuntimeError, "the call was not run: its queue was closed");
      throw py::error_already_set();
    }
    py::object r = result_->get();
    result_.reset();
    return r;
  }

 private:
  std::optional<std::uint64_t> place_;  // the place in the order of calls of the call it runs (none: a post)
  std::unique_ptr<PyRef> fn_, args_, kwargs_, result_, error_;
  std::unique_ptr<PyRef> undo_;  // undo(result): what a result nobody takes is undone with
  std::weak_ptr<QueueState> queue_;
  std::shared_ptr<SendTurn> turn_;  // a safety call's place in its drone's order, or null
  std::atomic<bool> withdrawn_{false};
  std::atomic<bool> cancelled_{false};  // its await was cancelled after it began (kept once read)
  std::atomic<bool> stop_{false};  // its await was cancelled once it left the queue: its waits end
};

struct QueueState : std::enable_shared_from_this<QueueState> {
  // `most` threads at most: one runs the calls in order; more run each call on a thread of its
  // own (made when none is idle), and a thread idle for kIdleEnd ends. A safety call (a job with a
  // turn) posted while all `most` are busy gets a thread beyond them, up to `cap` (twice `most`):
  // a land or disarm is not left behind calls whose program code holds their threads; past the cap
  // it waits for a thread as any call does.
  explicit QueueState(std::string n, std::size_t most = 1)
      : name(std::move(n)), most(std::max<std::size_t>(most, 1)), cap(this->most > 1 ? 2 * this->most : 1) {
    for (std::size_t i = 0; i < this->most; ++i) threads.push_back(std::make_unique<OwnedThread>());
  }
  static constexpr std::chrono::seconds kIdleEnd{2};
  const std::string name;
  const std::uint64_t epoch = process_epoch();
  const std::size_t most;
  const std::size_t cap;  // threads at most, those beyond `most` included
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Job>> queue;
  // Awaited calls refused a thread (threads > 1): out of the queue, so that a thread started for
  // another call never takes them; each enters the queue once its own retry has a thread for it.
  std::deque<std::shared_ptr<Job>> waiting;
  std::size_t busy = 0;  // threads running a call
  std::size_t idle = 0;  // threads waiting for one
  std::size_t live = 0;  // threads started and not yet past their last use of `mu`
  std::vector<bool> in_use = std::vector<bool>(most, false);
  bool closed = false;
  std::vector<std::unique_ptr<OwnedThread>> threads;  // last: each holds the state while it runs
  std::vector<std::unique_ptr<OwnedThread>> aside;    // run_aside's, joined at close and the queue's end

  // mu held. `beyond`: a new slot when all are in use (below the cap). A start the OS refuses
  // throws, the slot and count as they were.
  void start_thread(bool beyond = false) {
    std::size_t i = 0;
    while (i < threads.size() && in_use[i]) ++i;
    const bool added = i == threads.size();
    if (added) {
      if (!beyond || threads.size() >= cap) return;
      threads.push_back(std::make_unique<OwnedThread>());
      in_use.push_back(false);
    }
    threads[i]->join();  // one that ended is past its last use of `mu`
    in_use[i] = true;
    ++live;
    try {
      refused_by_test(name);
      threads[i]->start(name, [self = shared_from_this(), i] { self->run(i); });
    } catch (...) {
      in_use[i] = false;
      --live;
      if (added) {
        threads.pop_back();
        in_use.pop_back();
      }
      throw;
    }
  }

  // GIL held (the loop's thread).
  void post(std::shared_ptr<Job> job) {
    if (!post_unless_closed(std::move(job))) throw py::value_error("the call queue '" + name + "' is closed");
  }
  // A thread the OS refuses: the call waits for one of the lane's threads when there is one; with
  // none, it leaves the queue unrun and ThreadRefused is thrown (it never runs later). With
  // `refused_why` (an awaited call, retried by its awaiter) it stays queued either way and the
  // refusal is written there.
  bool post_unless_closed(std::shared_ptr<Job> job, std::string* refused_why = nullptr) {
    std::shared_ptr<Job> refused;
    std::string why;
    {
      std::lock_guard lock(mu);
      if (closed) return false;
      const bool beyond = most > 1 && job->has_turn();
      queue.push_back(std::move(job));
      if (idle < queue.size() && (live < most || (beyond && live < cap))) {
        try {
          start_thread(beyond);
        } catch (const std::exception& e) {
          if (refused_why) {
            *refused_why = *e.what() ? e.what() : "refused";
            if (most > 1) {
              waiting.push_back(std::move(queue.back()));
              queue.pop_back();
            }
          } else if (live == 0) {  // no thread of the lane: nothing would ever take it
            refused = std::move(queue.back());
            queue.pop_back();
            why = e.what();
          }
        }
      }
    }
    if (refused) {
      refused->refuse();
      throw ThreadRefused(refused_text(name, why, false));
    }
    cv.notify_all();
    return true;
  }

  // A refused call's retry (GIL held): false once a thread of the queue will take it (one idle, one
  // started for it, or all it may have are up: it waits for one as any call does) or it left
  // (withdrawn, closed); true while it still waits, the new refusal written to `why`. With one
  // thread the call stays queued (in order): the thread another call started takes it first.
  bool still_refused(const Job* job, std::string& why) {
    {
      std::lock_guard lock(mu);
      if (closed) return false;
      auto is_it = [&](const auto& j) { return j.get() == job; };
      auto held = std::find_if(waiting.begin(), waiting.end(), is_it);
      if (held == waiting.end() && std::none_of(queue.begin(), queue.end(), is_it)) return false;
      const bool beyond = most > 1 && job->has_turn();
      const std::size_t ahead = queue.size() + (held == waiting.end() ? 0 : 1);
      if (idle < ahead && (live < most || (beyond && live < cap))) {
        try {
          start_thread(beyond);
        } catch (const std::exception& e) {
          why = e.what();
          return true;
        }
      }
      if (held != waiting.end()) {
        queue.push_back(std::move(*held));
        waiting.erase(held);
      }
    }
    cv.notify_all();
    return false;
  }

  // A job not yet begun leaves the queue; true when it did.
  bool withdraw(const Job* job) {
    std::lock_guard lock(mu);
    for (auto* jobs : {&queue, &waiting}) {
      for (auto it = jobs->begin(); it != jobs->end(); ++it) {
        if (it->get() != job) continue;
        jobs->erase(it);
        return true;
      }
    }
    return false;
  }

  // A call whose await was cancelled after it began ends here at its next wait slice (what it sent
  // stays sent, nothing is sent again) before the next begins: with one thread the calls never overlap.
  void run(std::size_t slot) {
    // The thread's Python state is kept from its first call to its end: made and destroyed for
    // every call, it would cost each call more than the hand-over itself.
    bool kept_state = false;
    auto let_go_state = [&kept_state] {
      if (std::exchange(kept_state, false)) with_gil_unless_ending([] { GilAcquire(skip_when_ending).dec_ref(); });
    };
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mu);
        auto ready = [&] { return !queue.empty() || closed; };
        ++idle;
        if (most == 1) {
          cv.wait(lock, ready);
        } else if (!cv.wait_for(lock, kIdleEnd, ready) && kept_state) {
          // Idle: its Python state goes first (still counted idle: a call posted meanwhile is its).
          lock.unlock();
          let_go_state();
          lock.lock();
        }
        --idle;
        if (queue.empty() && !closed && kept_state) {  // another thread took the call: its state goes
          lock.unlock();                               // before it is marked ended (a post joins it then)
          let_go_state();
          continue;
        }
        if (queue.empty()) {  // closed, or idle long enough
          --live;
          in_use[slot] = false;
          lock.unlock();
          let_go_state();
          return;
        }
        job = std::move(queue.front());
        queue.pop_front();
        ++busy;
      }
      with_gil_unless_ending([&] {
        if (!kept_state) {
          GilAcquire(skip_when_ending).inc_ref();
          kept_state = true;
        }
        job->run();
      });
      {
        // No longer busy before the outcome is handed back: a close() its awaiter makes next
        // joins this thread rather than leave it to end unjoined.
        std::lock_guard lock(mu);
        --busy;
      }
      // Without the GIL (the loop's wake takes none); what the job still holds of Python is in
      // PyRef (unrun at the interpreter's end: nobody reads the outcome).
      job->done();
      job.reset();
    }
  }

  // GIL held. fn() on a thread of its own, owned here (a call the queue cannot take: closed, or no
  // thread to be had); what it raises is reported. ThreadRefused when the OS refuses that one too.
  void run_aside(py::object fn) {
    // Every copy of the body shares the box; the call leaves it on the thread, under the GIL.
    auto box = std::make_shared<std::unique_ptr<PyRef>>(std::make_unique<PyRef>(std::move(fn)));
    std::lock_guard lock(mu);
    std::erase_if(aside, [](const auto& t) {  // those that ended: past their body, joined at once
      if (t->running()) return false;
      t->join();
      return true;
    });
    auto t = std::make_unique<OwnedThread>();
    try {
      refused_by_test(name);
      t->start(name + "-aside", [box] {
        with_gil_unless_ending([&] {
          std::unique_ptr<PyRef> call = std::move(*box);  // let go of here, under the GIL: past
          try {                                           // its body the thread needs none
            call->get()();
          } catch (const tarvik::ForcedUnwind&) {
            throw;
          } catch (py::error_already_set& e) {
            e.discard_as_unraisable("a call run aside of its queue");
          }
        });
      });
    } catch (const std::exception& e) {
      throw ThreadRefused(refused_text(name, e.what(), false));
    }
    aside.push_back(std::move(t));
  }
  // Joins run_aside's threads, the GIL released while they end (let go of, unjoined, once the
  // interpreter is ending: a thread parked there never ends).
  void join_aside() {
    std::vector<std::unique_ptr<OwnedThread>> ending;
    {
      std::lock_guard lock(mu);
      ending.swap(aside);
    }
    if (ending.empty()) return;
    if (interpreter_finalizing()) {
      for (auto& t : ending) static_cast<void>(t.release());
      return;
    }
    std::optional<GilRelease> nogil;
    if (holds_gil()) nogil.emplace();
    for (auto& t : ending) t->join();
  }

  // GIL held. Jobs still queued end unrun; an idle thread is joined, a busy one ends after its
  // call (it holds the state till then); the threads run aside are joined.
  void close() {
    std::deque<std::shared_ptr<Job>> dropped;
    bool first = false, join_now = false;
    {
      std::lock_guard lock(mu);
      if (!closed) {
        closed = first = true;
        dropped.swap(queue);
        for (auto& j : waiting) dropped.push_back(std::move(j));
        waiting.clear();
        join_now = busy == 0;
      }
    }
    if (first) {
      cv.notify_all();
      for (auto& j : dropped) j->done();
      dropped.clear();
    }
    if (join_now && !interpreter_finalizing()) {
      GilRelease nogil;
      for (auto& t : threads) t->join();
    }
    join_aside();  // also those run after an earlier close
  }
};

// A call that began is stopped as Ctrl-C stops one: its next look at signals between wait slices
// (at most 100 ms on) raises asyncio.CancelledError on its thread, so it ends undone as an
// interrupted blocking call (a download's partial file removed); the queue's next call waits for
// that end. What it sent before stays sent.
void Job::cancel() noexcept {
  if (auto q = queue_.lock(); q && q->withdraw(this)) {
    withdrawn_ = true;
    if (turn_) turn_->fail_unsent();  // unsent: the later calls, lands aside, never go in its place
    finish();  // undone: it never runs
    return;
  }
  if (turn_) {  // a frame not yet sent never leaves: the drone's later calls need not wait for it
    if (turn_->cancel()) turn_->fail_unsent();
    else turn_->let_go();
  }
  cancelled_ = true;
  stop_ = true;
}

void Job::undo_unclaimed(const std::shared_ptr<QueueState>& queue) {
  if (!result_ || !undo_) return;
  py::object result = result_->get();
  result_.reset();
  py::object undo = undo_->get();
  undo_.reset();
  try {
    if (queue->post_unless_closed(std::make_shared<Job>(undo, py::make_tuple(result), py::dict(), queue))) return;
  } catch (const ThreadRefused&) {
  }
  undo_ = std::make_unique<PyRef>(std::move(undo));  // the queue has closed (or has no thread): undone here
  run_undo(std::move(result));
}

// A call refused a thread retries the start from its awaiting loop (call_later: the loop is never
// held, and a cancel or Ctrl-C of the await withdraws the call, which ends the retries) until it
// leaves the queue or a thread will take it; kRetryFor after the first refusal it gives up unrun.
void retry_thread(py::object loop, std::weak_ptr<QueueState> queue, std::shared_ptr<Job> job,
                  std::chrono::steady_clock::time_point since, std::chrono::milliseconds delay) {
  py::object retry = py::cpp_function([loop, queue, job, since, delay]() {
    auto q = queue.lock();
    std::string why;
    if (!q) return;
    // Its loop held up past the bound its turn is kept for (a later safety call may have gone in
    // its place): it gives up rather than run after that call.
    if (job->has_turn() && std::chrono::steady_clock::now() - since >= SendOrder::kNotRunMost) {
      if (q->withdraw(job.get())) job->give_up(refused_text(q->name, "its loop was held up", true));
      return;
    }
    if (!q->still_refused(job.get(), why)) return;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(kRetryFor - (std::chrono::steady_clock::now() - since));
    if (left.count() > 0) return retry_thread(loop, queue, job, since, std::min({2 * delay, kRetryMost, left}));
    if (q->withdraw(job.get())) job->give_up(refused_text(q->name, why, true));
  });
  loop.attr("call_later")(std::chrono::duration<double>(delay).count(), retry);
}

// Awaits one job (or runs a call at once on the loop's thread). When the wait is cancelled (the
// awaiting task was), `on_cancel` runs on the loop's thread before the cancellation goes on: the
// caller's way to undo what the call began (a motion's sticks centred).
class CallBody : public CoroutineBody {
 public:
  CallBody(py::object owner, std::shared_ptr<QueueState> queue, std::shared_ptr<Job> job, py::object on_cancel)
      : owner_(std::move(owner)), queue_(std::move(queue)), job_(std::move(job)), on_cancel_(std::move(on_cancel)) {}

  Step step(py::object /*sent*/) override {
    if (!posted_) {
      if (py::object loop = running_loop_or_none(); !loop.is_none()) {
        PyObject* ref = PyWeakref_NewRef(loop.ptr(), nullptr);  // a loop type without weak references: None
        if (ref) loop_ = py::reinterpret_steal<py::object>(ref);
        else if (PyErr_ExceptionMatches(PyExc_TypeError)) PyErr_Clear();
        else throw py::error_already_set();
      }
      posted_ = true;
      std::string refused;
      if (!queue_->post_unless_closed(job_, &refused))
        throw py::value_error("the call queue '" + queue_->name + "' is closed");
      if (!refused.empty()) {
        py::object loop = running_loop_or_none();
        if (!loop.is_none())
          retry_thread(loop, queue_, job_, std::chrono::steady_clock::now(), kRetryFirst);
        else if (queue_->withdraw(job_.get()))  // no loop to retry from: it gives up at once
          job_->give_up(refused_text(queue_->name, refused, false));
      }
      return Step::wait(job_);
    }
    std::shared_ptr<Job> job = std::move(job_);
    return Step::finish(job->outcome());
  }

  Step step_error(py::error_already_set& /*e*/) override {
    // A call withdrawn before it began (or never posted) began nothing: nothing to undo.
    const bool began = posted_ && job_ && !job_->withdrawn();
    if (began) job_->undo_unclaimed(queue_);
    job_.reset();
    if (began && on_cancel_ && !on_cancel_.is_none()) {
      py::object undo = std::move(on_cancel_);
      undo();  // an error of its own goes out with the cancellation as its context
    }
    throw;
  }

  void closed() override {  // dropped unfinished: a result it left is nobody's
    if (posted_ && job_ && !job_->withdrawn()) job_->undo_unclaimed(queue_);
    job_.reset();
  }
  // Destroyed unfinished, never closed: where its loop has closed or gone (its task dropped with
  // it), a call not yet begun never runs (nothing would retry its thread or take its outcome). A
  // task the program did not keep, collected while its loop goes on, leaves its call to run.
  void dropped() noexcept override {
    if (posted_ && job_ && !loop_goes_on() && queue_->withdraw(job_.get())) job_->abandon();
  }

 private:
  py::object owner_;  // the queue's Python object: its end closes the queue, so it lives while this waits
  std::shared_ptr<QueueState> queue_;
  std::shared_ptr<Job> job_;
  py::object on_cancel_;
  py::object loop_ = py::none();  // a weak reference to the loop that first stepped it, or None
  bool posted_ = false;

  bool loop_goes_on() noexcept {
    if (loop_.is_none()) return false;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    bool on = false;
    try {
      py::object loop = loop_();
      on = !loop.is_none() && !py::bool_(loop.attr("is_closed")());
    } catch (py::error_already_set&) {
    }
    PyErr_Restore(type, value, tb);
    return on;
  }
};

// A call made at once when the coroutine first runs (a read that never waits).
class NowBody : public CoroutineBody {
 public:
  NowBody(py::object fn, py::object args, py::object kwargs)
      : fn_(std::move(fn)), args_(std::move(args)), kwargs_(std::move(kwargs)) {}
  Step step(py::object /*sent*/) override {
    py::object fn = std::move(fn_), args = std::move(args_), kwargs = std::move(kwargs_);
    return Step::finish(fn(*args, **kwargs));
  }

 private:
  py::object fn_, args_, kwargs_;
};

// A coroutine driven step by step by a library function: step(sent, error) returns (True, result)
// to end or (False, awaitable) to await; `error` is the exception the last awaitable ended with
// (a cancellation among them), None otherwise. What step raises ends the coroutine.
class DriveBody : public CoroutineBody {
 public:
  DriveBody(py::object step, py::object on_close) : step_(std::move(step)), on_close_(std::move(on_close)) {}
  Step step(py::object sent) override { return next(std::move(sent), py::none()); }
  void closed() override {
    step_ = py::object();
    if (py::object f = std::exchange(on_close_, py::object()); f && !f.is_none()) f();
  }
  Step step_error(py::error_already_set& e) override {
    py::object exc = e.value();
    return next(py::none(), exc);
  }

 private:
  Step next(py::object sent, py::object error) {
    PyObject* args[] = {sent.ptr(), error.ptr()};
    PyObject* made = PyObject_Vectorcall(step_.ptr(), args, 2, nullptr);  // no argument tuple built
    if (!made) {
      // Ended by its error: what the step holds goes now (it may hold the error, whose traceback
      // holds the awaiting task: a cycle through C++ that no collector sees).
      py::error_already_set e;
      step_ = py::object();
      on_close_ = py::object();
      throw e;
    }
    py::tuple r = PyTuple_Check(made) ? py::reinterpret_steal<py::tuple>(made)
                                      : py::tuple(py::reinterpret_steal<py::object>(made));
    if (r.size() != 2) throw py::type_error("a step gives (done, value)");
    if (PyObject_IsTrue(r[0].ptr()) == 1) {
      step_ = py::object();
      on_close_ = py::object();
      return Step::finish(r[1]);
    }
    return Step::await(r[1]);
  }

  py::object step_;
  py::object on_close_;  // called when the coroutine is closed before its end
};

}  // namespace

// A SendOrder's Python face: in a forked child the parent's order is let go of untouched (never
// destroyed) and the child's starts afresh.
struct SendOrderFace {
  std::shared_ptr<SendOrder> order = std::make_shared<SendOrder>();
  SendOrderFace() = default;
  SendOrderFace(const SendOrderFace&) = delete;
  SendOrderFace& operator=(const SendOrderFace&) = delete;
  ~SendOrderFace() {
    if (order->parents()) new std::shared_ptr<SendOrder>(std::move(order));
  }
  const std::shared_ptr<SendOrder>& here() {
    if (order->parents()) {
      new std::shared_ptr<SendOrder>(std::move(order));
      order = std::make_shared<SendOrder>();
    }
    return order;
  }
};

namespace {

class CallQueue {
 public:
  explicit CallQueue(std::string name, std::size_t threads = 1)
      : name_(name), threads_(threads), state_(std::make_shared<QueueState>(std::move(name), threads)) {}
  ~CallQueue() {
    if (forked_since(state_->epoch)) {
      new std::shared_ptr<QueueState>(std::move(state_));  // the parent's: never touched here
      return;
    }
    if (Py_IsInitialized() && holds_gil()) {
      try {
        state_->close();
      } catch (py::error_already_set& e) {
        e.discard_as_unraisable("CallQueue");
      } catch (const std::exception&) {  // nothing else is thrown there; a forced unwind passes
      }
    }
  }

  static py::object call(py::object self, py::object fn, py::tuple args, py::dict kwargs, py::object on_cancel,
                         const std::string& qualname, py::object undo, std::shared_ptr<SendTurn> turn) {
    auto state = self.cast<CallQueue&>().here();
    // The call's place in the order of calls is the one of the call this thread runs as it is made.
    auto job = std::make_shared<Job>(std::move(fn), std::move(args), std::move(kwargs), state, std::move(undo),
                                     std::move(turn), call_place());
    return make_coroutine(std::make_shared<CallBody>(std::move(self), state, std::move(job), std::move(on_cancel)),
                          qualname);
  }

  // Runs fn() on the queue's thread, awaited by nobody: what it raises is dropped. `aside`: where
  // the queue cannot take it (closed, or no thread to be had), on a thread of its own the queue
  // owns instead (ThreadRefused when that one is refused too).
  void post(py::object fn, bool aside) {
    auto state = here();
    auto job = std::make_shared<Job>(fn, py::tuple(), py::dict(), state);
    if (!aside) return state->post(std::move(job));
    try {
      if (state->post_unless_closed(std::move(job))) return;
    } catch (const ThreadRefused&) {
    }
    state->run_aside(std::move(fn));
  }

  void close() { here()->close(); }
  bool closed() {
    auto& s = here();
    std::lock_guard lock(s->mu);
    return s->closed;
  }
  std::size_t pending() {
    auto& s = here();
    std::lock_guard lock(s->mu);
    return s->queue.size() + s->waiting.size() + s->busy;
  }

  // This process's state. In a forked child the parent's thread does not exist and its lock may
  // have been held at the fork: the child's queue starts afresh, the parent's state is let go of
  // untouched (never destroyed).
  std::shared_ptr<QueueState>& here() {
    if (forked_since(state_->epoch)) {
      new std::shared_ptr<QueueState>(std::move(state_));
      state_ = std::make_shared<QueueState>(name_, threads_);
    }
    return state_;
  }

 private:
  std::string name_;
  std::size_t threads_;
  std::shared_ptr<QueueState> state_;
};

}  // namespace

void refuse_queue_thread_starts(const std::string& name, int count) {
  std::lock_guard lock(g_refuse_mu);
  g_refuse_name = name;
  g_refuse_count = count;
}

}  // namespace tarvik::bind

TARVIK_PY_MODULE(call_queue, "tarvik._call_queue", m) {
  namespace py = pybind11;
  using tarvik::bind::CallQueue;
  m.doc() = "Library calls run in order on one thread of a queue, each awaited through a coroutine.";
  py::class_<CallQueue>(m, "CallQueue")
      .def(py::init<std::string, std::size_t>(), py::arg("name"), py::arg("threads") = 1,
           "threads: 1 runs the calls in order; more run each call on a thread of its own (made when none is "
           "idle, at most that many; a call with a turn asked while all are busy gets one beyond them, up to twice that "
           "many; a thread idle for 2 s ends). An awaited call refused a thread by the OS is retried from its loop "
           "(10 ms, doubling, at most 0.2 s apart) until a thread takes it; none 2 s after the first refusal, it raises "
           "RuntimeError and never runs (a call with a turn then fails the turns other than lands asked behind it: they "
           "never send).")
      .def("call", &CallQueue::call, py::arg("fn"), py::arg("args"), py::arg("kwargs"), py::arg("on_cancel"),
           py::arg("qualname"), py::arg("undo") = py::none(), py::arg("turn") = py::none(),
           "A coroutine that runs fn(*args, **kwargs) on the queue's thread; cancelled, it withdraws a call not "
           "yet begun and calls on_cancel() (when not None) on the awaiting thread. undo(result), when not None, "
           "is called on the queue's thread with the result of a call whose await was cancelled after it began "
           "(nobody takes that result). turn (a SendOrder's): the call's first frame waits for the earlier turns, and is "
           "never sent once the await was cancelled.")
      .def("post", &CallQueue::post, py::arg("fn"), py::arg("aside") = false,
           "Runs fn() on the queue's thread in its turn, awaited by nobody (what it raises is dropped). aside: "
           "where the queue cannot take it (closed, or no thread to be had), fn() runs on a thread of its own the "
           "queue owns and joins at close() and at its end (what it raises is reported); RuntimeError when that "
           "thread is refused too.")
      .def("close", &CallQueue::close, "Ends the queue: calls not yet begun end unrun, the thread ends.")
      .def_property_readonly("closed", &CallQueue::closed)
      .def_property_readonly("pending", &CallQueue::pending, "Calls queued or running.");
  using tarvik::bind::SendOrder;
  using tarvik::bind::SendTurn;
  using tarvik::bind::SendOrderFace;
  py::class_<SendOrderFace>(
      m, "SendOrder",
      "One drone's safety calls in the order asked: a call's first frame leaves once the earlier calls' have "
      "(or they ended, failed or were withdrawn), or once an earlier one has run 0.4 s unsent, or was asked 2.4 s "
      "ago and not yet run (stuck).")
      .def(py::init<>())
      .def("ask", [](SendOrderFace& face, bool land) { return std::make_shared<SendTurn>(face.here(), land); },
           py::arg("land") = false,
           "A new call's turn, behind every turn asked before. A turn ending unsent on a failure (refused a "
           "thread, cancelled before its frame, its coroutine closed, an error) fails the live turns asked after it, "
           "those asked with land=True aside.");
  py::class_<SendTurn, std::shared_ptr<SendTurn>>(m, "SendTurn")
      .def_property_readonly("held", &SendTurn::held, "Whether an earlier call may still send first.")
      .def_property_readonly("behind_failed", &SendTurn::behind_failed,
                             "Whether an earlier call ended unsent on a failure while this one was live (this one "
                             "not a land): this one is then never sent.")
      .def("check", &SendTurn::check, "RuntimeError (not sent) when behind_failed.")
      .def("let_go", &SendTurn::let_go, "The call sent, ended or failed: the later calls go.")
      .def("runs", &SendTurn::runs, "The call runs now: deemed stuck 0.4 s from here unless it sent.")
      .def("end_failed", &SendTurn::end_failed,
           "The call failed: sent, the later calls go; unsent, the later ones but lands fail unsent too.");
  m.def(
      "call_now",
      [](py::object fn, py::tuple args, py::dict kwargs, const std::string& qualname) {
        return tarvik::bind::make_coroutine(
            std::make_shared<tarvik::bind::NowBody>(std::move(fn), std::move(args), std::move(kwargs)), qualname);
      },
      py::arg("fn"), py::arg("args"), py::arg("kwargs"), py::arg("qualname"),
      "A coroutine that calls fn(*args, **kwargs) on the awaiting thread when it first runs.");
  tarvik::bind::new_exception(m, "NotAwaitable", py::handle(PyExc_Exception));
  m.def(
      "awaited_call",
      [](py::object fn, py::tuple args, py::dict kwargs) {
        tarvik::bind::AwaitedTaskScope scope;
        PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());  // no copies of the arguments
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
      },
      py::arg("fn"), py::arg("args"), py::arg("kwargs"),
      "fn(*args, **kwargs) on this thread, where the control server's command task it makes is started "
      "awaited: its call gives the task's coroutine (completed by the link's reply, holding no thread) in place "
      "of the outcome. NotAwaitable, before anything ran, for a task that would hold the thread.");
  m.def(
      "_given_processor",
      [](py::object processor, py::object utask, py::object fn, py::tuple args, py::dict kwargs) {
        // A class that plainly serves another task is not taken (looked at statically: no code of it runs).
        py::object served = py::module_::import("inspect").attr("getattr_static")(processor, "user_task", py::none());
        py::object member = py::module_::import("tarvik.orvo.taskprocessor").attr("UserTask");
        if (!py::isinstance<py::type>(processor) || (py::isinstance(served, member) && !served.is(utask)))
          processor = py::object();
        tarvik::bind::GivenProcessorScope scope(std::move(utask), std::move(processor));
        PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
      },
      py::arg("processor"), py::arg("user_task"), py::arg("fn"), py::arg("args"), py::arg("kwargs"),
      "fn(*args, **kwargs) on this thread, its task of user_task run by the class processor (found when an "
      "awaited call of it was refused as NotAwaitable) without looking the class up again; a class that serves "
      "another user task is ignored (the class is looked up as usual).");
  m.def(
      "drive",
      [](py::object step, const std::string& qualname, py::object on_close) {
        return tarvik::bind::make_coroutine(
            std::make_shared<tarvik::bind::DriveBody>(std::move(step), std::move(on_close)), qualname);
      },
      py::arg("step"), py::arg("qualname"), py::arg("on_close") = py::none(),
      "A coroutine run by step(sent, error) -> (done, result or awaitable): error is what the last awaitable "
      "raised (a cancellation too), else None. on_close() is called when the coroutine is closed after it began "
      "and before it ended.");
}
