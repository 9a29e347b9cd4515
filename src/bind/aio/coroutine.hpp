// Python coroutines whose work runs on C++ threads. A coroutine object made here is what
// asyncio takes for a coroutine (send, throw, close, __await__): awaited on an event loop, it
// waits for its C++ work through a future of that loop, completed thread-safely from the
// worker; run with run_blocking on a thread without a loop, it waits with the GIL released,
// in slices, and Ctrl-C ends the wait. Nothing of it is tied to one loop.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tarvik {
class SampleBell;
}

namespace tarvik::bind {

namespace py = pybind11;

// C++ work in progress that a coroutine waits for.
class Pending {
 public:
  virtual ~Pending() = default;
  // Calls `cb` once when the work has ended: at once when it already has, else from the thread
  // that ends it. Called without the GIL.
  void when_done(std::function<void()> cb);
  // Asks the work to end early; it still ends through finish().
  virtual void cancel() noexcept {}
  // Whether an awaiting loop is woken straight from the thread that calls finish() (the loop's
  // own wake, see "Coroutines whose work runs on C++ threads"), not through the wake lane.
  bool wakes_loop_directly() const noexcept { return direct_wake_; }

 protected:
  // finish() only queues the wake and writes a descriptor the loop watches: it holds no lock of
  // the finishing thread's caller and never takes the GIL.
  void wake_loop_directly() noexcept { direct_wake_ = true; }
  // Called once by whoever ends the work, on any thread, without the GIL.
  void finish();

 private:
  std::mutex mu_;
  bool done_ = false;
  bool direct_wake_ = false;
  std::function<void()> cb_;
};

// What a coroutine does next.
struct Step {
  bool done = false;
  py::object value;                  // done: the result; else a Python awaitable, or null
  std::shared_ptr<Pending> pending;  // else: C++ work to wait for

  static Step finish(py::object v) { return {true, std::move(v), nullptr}; }
  static Step wait(std::shared_ptr<Pending> p) { return {false, py::object(), std::move(p)}; }
  static Step await(py::object awaitable) { return {false, std::move(awaitable), nullptr}; }
};

// The steps of one coroutine. step() runs with the GIL held, first with None, then with the
// result of the Python awaitable it last asked for (None after C++ work, whose results the
// body keeps itself). An exception thrown from step() ends the coroutine with it.
class CoroutineBody {
 public:
  virtual ~CoroutineBody() = default;
  virtual Step step(py::object sent) = 0;
  // The Python awaitable last asked for (or the wait for C++ work, when the coroutine was
  // cancelled) ended with an exception. Called inside the handler: the default passes it on;
  // a body may instead clean up (returning a step) and raise later.
  virtual Step step_error(py::error_already_set& /*e*/) { throw; }
  // The coroutine was closed (close()) after it began and before it ended: nothing more is stepped.
  virtual void closed() {}
  // The coroutine was destroyed after it began and before it ended, never closed (its task
  // dropped with its loop closed). GIL held; nothing may raise.
  virtual void dropped() noexcept {}
};

// An exception a body raises later (what stopped its caller, a failure it cleans up after).
// Only the exception object is kept, its traceback dropped: the traceback's frames lead back to
// the coroutine, and a cycle through a C++ body is one the collector cannot see. Raising it
// lets go of it, so an ended body holds nothing of it.
class KeptError {
 public:
  KeptError() = default;
  explicit KeptError(py::error_already_set& e);
  explicit operator bool() const { return static_cast<bool>(exc_); }
  [[noreturn]] void raise();
  void reset() { exc_ = py::object(); }

 private:
  py::object exc_;
};

// A future of `loop` for a library wait: cancelled (its task's cancel) or completed
// (complete_wait_future: set to None unless done), it schedules every callback on the loop, the
// awaiting task's wake-up among them, whatever a signal handler raises meanwhile (that error is
// raised once all are scheduled). asyncio's own future drops the callbacks it has not scheduled
// yet when a second Ctrl-C raises inside the loop's call_soon, and its task then never wakes.
py::object new_wait_future(const py::object& loop);
void complete_wait_future(const py::object& fut);

// A new coroutine object; `qualname` names it in reprs ("PostgresLogger.get_session_async").
py::object make_coroutine(std::shared_ptr<CoroutineBody> body, const std::string& qualname);
bool is_coroutine(py::handle obj);
// Marks a coroutine made here as the library's own to run or drop: it never warns that it went
// never awaited (any other object: nothing).
void adopt(py::handle coroutine);

// The body of a coroutine made here; null for any other object.
std::shared_ptr<CoroutineBody> body_of(py::handle coroutine);

// Runs `fn` with the GIL on a C++ thread that does not hold it, unless the interpreter is
// ending (CPython has begun to stop its threads, see bind/gil.hpp): then `fn` is not run and
// Python is not touched; a thread ended inside `fn` parks there. Returns whether it ran. Work
// threads that hand results back to Python (pool workers) take the GIL only through here.
bool with_gil_unless_ending(const std::function<void()>& fn);

// Python work that C++ work threads hand back (a loop's wake-up, a failure's report) runs on a
// thread of its own, never on the thread that ended the work: a pool's worker only talks to its
// server, so no code of the program (an exception handler, a logging handler, a finalizer the
// collector runs, a loop's method) ever runs there or holds it. Two lanes, one OwnedThread each per
// process, started by start_hand_back_lanes() or at the first hand-back (anew in a forked child):
// Lane::wake ("py-wake") only hands things to event loops (call_soon_threadsafe), so a slow handler
// never delays a loop's wake-up; Lane::report ("py-report") calls what reports a failure once its
// loop has gone. `fn` runs with the GIL (through with_gil_unless_ending: skipped once the
// interpreter is ending), in the order handed, and is destroyed on the lane's thread; what it
// captures of Python is held in PyRef. An exception escaping `fn` is reported as unraisable.
enum class Lane { wake, report };
void hand_back(Lane lane, std::function<void()> fn);
void start_hand_back_lanes();
// Waits (GIL not held) until nothing is queued or running on either lane, or until `until`;
// true when both are idle.
bool hand_back_idle_until(std::chrono::steady_clock::time_point until);
// Jobs finished on both lanes so far (moves while the lanes make progress).
std::uint64_t hand_back_progress();
// A mark of the jobs handed to `lane` so far, and whether every one of them has run (the lanes
// run their jobs in order; what is handed later is not waited for).
std::uint64_t hand_back_mark(Lane lane);
bool hand_back_ran_to(Lane lane, std::uint64_t mark);
// Ends the lanes' threads (the interpreter's end; GIL not held): the report lane's queued jobs
// are dropped unrun and counted (returned); each idle thread ends and is joined; one still busy
// at `until` (a handler that does not return) is left as it is. A later hand-back starts its
// lane again.
std::size_t end_hand_back_lanes(std::chrono::steady_clock::time_point until);

// Runs a coroutine made here to its end on the calling thread, which runs no event loop:
// C++ work is awaited with the GIL released and Ctrl-C (any pending signal handler that
// raises) cancels it and raises. A Python awaitable that a step asks for runs on a new event
// loop. Returns the coroutine's result.
py::object run_blocking(py::handle coroutine);

// Calls fn() on the running loop (GIL held) at the next ring of `bell` after now, once (arm again
// for the next word), through the loop's own wake: the ringing thread writes the loop's descriptor
// and takes no GIL; one tap per bell and loop, however many are armed. False (nothing armed) when
// the loop cannot watch a descriptor.
bool arm_bell(const std::shared_ptr<SampleBell>& bell, py::object fn, py::object loop = py::none());

// Waits for `pending` with the GIL released, checking for signals between slices; a signal
// handler that raises cancels the work and its exception is raised here.
void wait_blocking(Pending& pending);

}  // namespace tarvik::bind
