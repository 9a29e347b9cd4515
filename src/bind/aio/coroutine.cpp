// tarvik._coroutine: the coroutine type of bind/aio/coroutine.hpp.
#include "bind/aio/coroutine.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bind/interned_key.hpp"
#include "bind/interruptible.hpp"
#include "bind/module.hpp"
#include "bind/payload_py.hpp"
#include "bind/aio/running_loop.hpp"
#include "bind/pyclass.hpp"
#include "tarvik/core/fork_epoch.hpp"
#include "tarvik/core/forced_unwind.hpp"
#include "tarvik/core/sample_bell.hpp"
#include "tarvik/core/thread.hpp"

namespace tarvik::bind {

namespace {

// Raises StopIteration carrying `value` (a tuple value stays one value).
[[noreturn]] void stop_iteration(const py::object& value) {
  PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value.ptr());
  if (!exc) throw py::error_already_set();
  PyErr_SetObject(PyExc_StopIteration, exc);
  Py_DECREF(exc);
  throw py::error_already_set();
}

bool is_stop_iteration(py::error_already_set& e, py::object& value) {
  if (!e.matches(PyExc_StopIteration)) return false;
  value = py::getattr(e.value(), "value", py::none());
  return true;
}

// The wait futures' type: asyncio.Future whose cancel and completion schedule every callback
// (the awaiting task's wake-up) on the loop, whatever a signal handler raises meanwhile. asyncio's
// own future clears its callbacks as it schedules them through the loop's call_soon (Python
// code): a KeyboardInterrupt raised there (Ctrl-C a second time) leaves the future done and its
// task never woken, so asyncio.run's end, waiting for that task, would never return. So the type
// keeps the callbacks itself (its add_done_callback and remove_done_callback, the methods a task
// calls on a future of a subclass) and the base future never holds one.
struct WaitFutureType {
  py::object type, base_cancel, base_set_result, base_set_exception, asyncio_future;
  PyObject* key = nullptr;  // the instance's attribute: None, (callback, context) or a list of them
};

WaitFutureType& wait_future_type();

// The callbacks a wait future holds: None (never added, or taken), one (callback, context) or a list.
py::object held_done_fns(const py::handle& fut) {
  PyObject* held = PyObject_GetAttr(fut.ptr(), wait_future_type().key);
  if (held) return py::reinterpret_steal<py::object>(held);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

// Takes fut's callbacks off it (as held_done_fns gives them).
py::object take_done_fns(const py::handle& fut) {
  py::object callbacks = held_done_fns(fut);
  if (!callbacks.is_none() && PyObject_SetAttr(fut.ptr(), wait_future_type().key, Py_None) < 0)
    throw py::error_already_set();
  return callbacks;
}

// fut.get_loop().
py::object loop_of(const py::handle& fut) {
  static PyObject* const get_loop = interned_key("get_loop");
  PyObject* args[] = {fut.ptr()};
  PyObject* l = PyObject_VectorcallMethod(get_loop, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!l) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(l);
}

// loop.call_soon(fn, fut, context=context): 0, or -1 with the error set.
int call_soon_in(const py::handle& loop, PyObject* fn, const py::handle& fut, PyObject* context) {
  static PyObject* const call_soon = interned_key("call_soon");
  static PyObject* const context_kw = Py_BuildValue("(s)", "context");  // kept for the process
  PyObject* args[] = {loop.ptr(), fn, fut.ptr(), context};
  PyObject* r = PyObject_VectorcallMethod(call_soon, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, context_kw);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Schedules each callback on the loop. A KeyboardInterrupt or SystemExit (a signal handler's,
// raised inside call_soon) is kept and the scheduling goes on; it is raised once all are in.
void schedule_done_fns(const py::handle& fut, const py::object& callbacks) {
  if (callbacks.is_none()) return;
  py::object loop = loop_of(fut);
  py::object kept_type, kept_value, kept_tb;
  // One callback (a task's wake-up) is held as its (callback, context) entry, more as a list.
  const bool one = PyTuple_Check(callbacks.ptr());
  const Py_ssize_t n = one ? 1 : PyList_GET_SIZE(callbacks.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::handle item = one ? py::handle(callbacks) : py::handle(PyList_GET_ITEM(callbacks.ptr(), i));
    if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) continue;
    for (int tries = 0; tries < 100; ++tries) {
      if (call_soon_in(loop, PyTuple_GET_ITEM(item.ptr(), 0), fut, PyTuple_GET_ITEM(item.ptr(), 1)) == 0) break;
      if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) && !PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyErr_Clear();  // a closed loop: nobody will wake
        break;
      }
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      if (!kept_type) {
        kept_type = py::reinterpret_steal<py::object>(type);
        kept_value = py::reinterpret_steal<py::object>(value);
        kept_tb = py::reinterpret_steal<py::object>(tb);
      } else {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
      }
    }
  }
  if (kept_type) {
    PyErr_Restore(kept_type.release().ptr(), kept_value.release().ptr(), kept_tb.release().ptr());
    throw py::error_already_set();
  }
}

// A wait future's add_done_callback(fn, *, context=None): done, fn is scheduled at once (as
// asyncio's own future does); else it is kept with its context.
PyObject* add_done_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs != 1) {
    PyErr_Format(PyExc_TypeError, "add_done_callback() takes exactly one positional argument (%zd given)", nargs);
    return nullptr;
  }
  PyObject* context = Py_None;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, i);
    if (PyUnicode_CompareWithASCIIString(name, "context") != 0) {
      PyErr_Format(PyExc_TypeError, "add_done_callback() got an unexpected keyword argument '%U'", name);
      return nullptr;
    }
    context = args[nargs + i];
  }
  py::object ctx = context == Py_None ? py::reinterpret_steal<py::object>(PyContext_CopyCurrent())
                                      : py::reinterpret_borrow<py::object>(context);
  if (!ctx) throw py::error_already_set();
  py::tuple entry = py::make_tuple(py::handle(args[0]), ctx);
  py::handle fut(self);
  if (future_is_done(fut)) {
    if (call_soon_in(loop_of(fut), args[0], fut, ctx.ptr()) < 0) throw py::error_already_set();
    Py_RETURN_NONE;
  }
  // The first is held as its entry (no list for the one wake-up a task adds), more in a list.
  py::object held = held_done_fns(fut);
  if (PyList_Check(held.ptr())) {
    if (PyList_Append(held.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    Py_RETURN_NONE;
  }
  py::object kept = held.is_none() ? py::object(entry) : py::object(py::make_tuple(held, entry));
  if (!held.is_none()) kept = py::reinterpret_steal<py::object>(PySequence_List(kept.ptr()));
  if (!kept || PyObject_SetAttr(self, wait_future_type().key, kept.ptr()) < 0) throw py::error_already_set();
  Py_RETURN_NONE;
}

PyObject* add_done_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return c_entry([&]() -> PyObject* { return add_done_fn(self, args, nargs, kwnames); });
}

WaitFutureType& wait_future_type() {
  static WaitFutureType* t = [] {
    auto* made = new WaitFutureType();
    py::module_ asyncio = py::module_::import("asyncio");
    made->asyncio_future = asyncio.attr("Future");
    made->base_cancel = made->asyncio_future.attr("cancel");
    made->base_set_result = made->asyncio_future.attr("set_result");
    made->base_set_exception = made->asyncio_future.attr("set_exception");
    made->key = PyUnicode_InternFromString("wait_done_fns");
    py::dict ns;
    ns["__module__"] = "tarvik._coroutine";
    ns["__doc__"] = "A future a library coroutine waits on: cancelled or completed, it wakes its task.";
    ns["__slots__"] = py::make_tuple("wait_done_fns");  // its callbacks; no dict per future
    made->type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "WaitFuture", py::make_tuple(made->asyncio_future), ns);
    // add_done_callback(fn, *, context=None): a C method (a task calls it at every wait).
    static PyMethodDef add_def{"add_done_callback",
                               reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&add_done_entry)),
                               METH_FASTCALL | METH_KEYWORDS, "Adds fn(future) to be scheduled once the future is done."};
    PyObject* add = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(made->type.ptr()), &add_def);
    if (!add) throw py::error_already_set();
    made->type.attr("add_done_callback") = py::reinterpret_steal<py::object>(add);
    made->type.attr("remove_done_callback") = py::cpp_function(
        [](py::object self, py::object fn) -> int {
          py::object held = held_done_fns(self);
          if (held.is_none()) return 0;
          py::list kept;
          int removed = 0;
          for (py::handle item : PyTuple_Check(held.ptr()) ? py::list(py::make_tuple(held)) : py::list(held)) {
            if (py::reinterpret_borrow<py::object>(item.cast<py::tuple>()[0]).equal(fn)) ++removed;
            else kept.append(item);
          }
          if (PyObject_SetAttr(self.ptr(), wait_future_type().key, kept.ptr()) < 0) throw py::error_already_set();
          return removed;
        },
        py::is_method(made->type), py::name("remove_done_callback"), py::arg("fn"));
    made->type.attr("cancel") = py::cpp_function(
        [](py::object self, py::object msg) -> bool {
          if (py::bool_(self.attr("done")())) return false;
          WaitFutureType& w = wait_future_type();
          const bool cancelled = py::bool_(w.base_cancel(self, msg));
          schedule_done_fns(self, take_done_fns(self));
          return cancelled;
        },
        py::is_method(made->type), py::name("cancel"), py::arg("msg") = py::none());
    // set_result and set_exception: the base future's, then every callback scheduled.
    for (auto [name, base, arg] : {std::tuple{"set_result", made->base_set_result, "result"},
                                   std::tuple{"set_exception", made->base_set_exception, "exception"}})
      made->type.attr(name) = py::cpp_function(
          [base](py::object self, py::object value) {
            base(self, value);
            schedule_done_fns(self, take_done_fns(self));
          },
          py::is_method(made->type), py::name(name), py::arg(arg));
    return made;
  }();
  return *t;
}

// fut.set_result(None) unless it is done already (a cancel came first); a wait future's
// callbacks are scheduled whatever a signal handler raises meanwhile. Names interned once: a
// wake costs no string made per call.
void complete_future(const py::object& fut) {
  static PyObject* set_result = PyUnicode_InternFromString("set_result");
  if (future_is_done(fut)) return;
  WaitFutureType& w = wait_future_type();
  if (Py_TYPE(fut.ptr()) == reinterpret_cast<PyTypeObject*>(w.type.ptr())) {
    PyObject* args[] = {fut.ptr(), Py_None};
    PyObject* r = PyObject_Vectorcall(w.base_set_result.ptr(), args, 2, nullptr);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
    schedule_done_fns(fut, take_done_fns(fut));
    return;
  }
  PyObject* r = PyObject_CallMethodOneArg(fut.ptr(), set_result, Py_None);
  if (!r) throw py::error_already_set();
  Py_DECREF(r);
}

py::object& wake_function() {
  static py::object* fn = nullptr;
  if (!fn) {
    fn = new py::object(py::cpp_function([](py::object fut) { complete_future(fut); }));
  }
  return *fn;
}

bool stops_the_program(py::error_already_set& e) {
  return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit);
}

}  // namespace

py::object new_wait_future(const py::object& loop) {
  static PyObject* loop_kw = Py_BuildValue("(s)", "loop");  // kept for the process
  WaitFutureType& w = wait_future_type();
  PyObject* args[] = {loop.ptr()};
  PyObject* made = PyObject_Vectorcall(w.type.ptr(), args, 0, loop_kw);
  if (!made) throw py::error_already_set();
  py::object fut = py::reinterpret_steal<py::object>(made);
  if (PyObject_SetAttr(fut.ptr(), w.key, Py_None) < 0) throw py::error_already_set();  // none held yet
  return fut;
}

void complete_wait_future(const py::object& fut) { complete_future(fut); }

bool with_gil_unless_ending(const std::function<void()>& fn) {
  if (!Py_IsInitialized()) return false;
  GilAcquire gil(skip_when_ending);
  if (!gil) return false;
  parking_on_exit(fn);  // fn's Python may let go of the GIL: the thread may be ended there
  return true;
}

namespace {

// One hand-back lane: a queue and the thread that empties it. Made per process: a forked child
// leaves the parent's alone (its lock may have been held at the fork) and makes its own.
struct LaneThread {
  explicit LaneThread(const char* n) : name(n) {}
  const char* name;
  const std::uint64_t epoch = process_epoch();
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable idle_cv;
  std::deque<std::function<void()>> queue;
  std::size_t running = 0;  // jobs taken from the queue and not finished yet
  std::uint64_t done = 0;  // jobs finished (the exit's wait watches it move)
  bool alive = false;  // the thread takes jobs (it decides to end under `mu`)
  // The wake lane runs all it has queued under one hold of the GIL (a thread of the program that
  // keeps the GIL busy hands it over once per batch, not once per wake-up); the report lane one
  // job at a time (a report may never return: those behind it stay queued, and are counted).
  bool batches = false;
  OwnedThread thread;

  void ensure_running() {  // mu held
    if (alive) return;
    thread.join();  // one that ended is past its last use of `mu`: joined at once
    alive = true;
    thread.start(name, [this] { run(); });
  }

  void post(std::function<void()> fn) {
    if (interpreter_finalizing()) return;  // nothing runs Python any more: `fn` goes unrun
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(fn));
      ensure_running();
    }
    cv.notify_one();
  }

  void run() {
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !queue.empty() || thread.stop_requested(); });
        if (queue.empty()) {
          alive = false;
          idle_cv.notify_all();
          return;
        }
        if (batches) {
          batch.swap(queue);
        } else {
          batch.push_back(std::move(queue.front()));
          queue.pop_front();
        }
        running = batch.size();
      }
      const std::size_t taken = batch.size();
      const bool ran = with_gil_unless_ending([&] {
        while (!batch.empty()) {
          try {
            batch.front()();
          } catch (const tarvik::ForcedUnwind&) {
            throw;
          } catch (py::error_already_set& e) {
            e.discard_as_unraisable(name);
          } catch (const std::exception&) {
          }
          batch.pop_front();  // what it captured goes with the GIL held
        }
      });
      if (!ran) batch.clear();  // the interpreter is ending: PyRef lets go without Python
      {
        std::lock_guard lock(mu);
        running = 0;
        done += taken;
        if (queue.empty()) idle_cv.notify_all();
      }
    }
  }

  bool idle_until(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu);
    return idle_cv.wait_until(lock, until, [&] { return queue.empty() && running == 0; });
  }
};

std::atomic<LaneThread*> g_lanes[2] = {nullptr, nullptr};

// The lane of this process (made at its first use). Lanes are never destroyed: a thread held by
// the interpreter's end, or one running a handler that never returns, may still use one.
LaneThread& lane_of(Lane lane) {
  auto& slot = g_lanes[static_cast<int>(lane)];
  LaneThread* l = slot.load();
  if (l && !forked_since(l->epoch)) return *l;
  auto* fresh = new LaneThread(lane == Lane::wake ? "py-wake" : "py-report");
  fresh->batches = lane == Lane::wake;
  if (slot.compare_exchange_strong(l, fresh)) return *fresh;
  delete fresh;  // another thread made it first
  return *l;
}

}  // namespace

void hand_back(Lane lane, std::function<void()> fn) { lane_of(lane).post(std::move(fn)); }

void start_hand_back_lanes() {
  for (Lane lane : {Lane::wake, Lane::report}) {
    LaneThread& l = lane_of(lane);
    std::lock_guard lock(l.mu);
    l.ensure_running();
  }
}

bool hand_back_idle_until(std::chrono::steady_clock::time_point until) {
  // The wake lane first: a job there may hand a report to the report lane, so the report lane
  // is idle for good only once the wake lane is.
  auto idle = [&](Lane lane) {
    LaneThread* l = g_lanes[static_cast<int>(lane)].load();
    return !l || forked_since(l->epoch) || l->idle_until(until);
  };
  return idle(Lane::wake) && idle(Lane::report);
}

std::uint64_t hand_back_progress() {
  std::uint64_t n = 0;
  for (auto& slot : g_lanes) {
    LaneThread* l = slot.load();
    if (!l || forked_since(l->epoch)) continue;
    std::lock_guard lock(l->mu);
    n += l->done;
  }
  return n;
}

std::uint64_t hand_back_mark(Lane lane) {
  LaneThread* l = g_lanes[static_cast<int>(lane)].load();
  if (!l || forked_since(l->epoch)) return 0;
  std::lock_guard lock(l->mu);
  return l->done + l->queue.size() + l->running;
}

bool hand_back_ran_to(Lane lane, std::uint64_t mark) {
  LaneThread* l = g_lanes[static_cast<int>(lane)].load();
  if (!l || forked_since(l->epoch)) return true;
  std::lock_guard lock(l->mu);
  return l->done >= mark;
}

std::size_t end_hand_back_lanes(std::chrono::steady_clock::time_point until) {
  std::size_t reports_dropped = 0;
  for (Lane lane : {Lane::wake, Lane::report}) {
    LaneThread* l = g_lanes[static_cast<int>(lane)].load();
    if (!l || forked_since(l->epoch)) continue;
    std::deque<std::function<void()>> dropped;
    {
      std::unique_lock lock(l->mu);
      if (lane == Lane::report) {
        dropped.swap(l->queue);  // behind a handler still running: never run
        reports_dropped += dropped.size();
      }
      if (l->alive) {
        l->thread.request_stop();
        l->cv.notify_all();
        if (l->idle_cv.wait_until(lock, until, [&] { return !l->alive; }))
          l->thread.join();  // past its last use of `mu`; held here so no post starts it meanwhile
      }
    }
    dropped.clear();  // outside `mu`: what they hold of Python goes under the GIL
  }
  return reports_dropped;
}

KeptError::KeptError(py::error_already_set& e) : exc_(e.value()) {
  if (exc_ && PyExceptionInstance_Check(exc_.ptr())) PyException_SetTraceback(exc_.ptr(), Py_None);
}

void KeptError::raise() {
  py::object exc = std::move(exc_);
  exc_ = py::object();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

void Pending::when_done(std::function<void()> cb) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      cb_ = std::move(cb);
      return;
    }
  }
  cb();
}

void Pending::finish() {
  std::function<void()> cb;
  {
    std::lock_guard lock(mu_);
    done_ = true;
    cb.swap(cb_);
  }
  if (cb) cb();
}

namespace {

// The descriptor an event loop watches: written by any thread, read by the loop's reader. Plain
// C++, so whichever thread lets go of it last may (a thread that rang a bell, say). A descriptor
// the program closed (its number maybe reused by a file of its own) is no longer an eventfd: it is
// never written, read or closed again, and the loop is woken through the wake lane instead
// (`fallback`, set before the descriptor is used).
struct LoopFd {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const std::uint64_t epoch = process_epoch();
  std::function<void()> fallback;
  LoopFd() {
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
  }
  LoopFd(const LoopFd&) = delete;
  LoopFd& operator=(const LoopFd&) = delete;
  ~LoopFd() {
    if (fd >= 0 && !forked_since(epoch) && still_ours()) ::close(fd);
  }
  void signal() const noexcept {
    if (!lost_.load(std::memory_order_relaxed) && still_ours()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);  // a full counter still wakes
      return;
    }
    lost_.store(true, std::memory_order_relaxed);
    if (fallback) fallback();
  }
  void clear() const noexcept {
    if (lost_.load(std::memory_order_relaxed)) return;
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
  }
  bool lost() const noexcept { return lost_.load(std::memory_order_relaxed); }

 private:
  // Still an eventfd (they share one inode: one of the program's own would pass, a file never).
  bool still_ours() const noexcept {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
  }
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  mutable std::atomic<bool> lost_{false};
};

// The bells rung for one loop: the numbers of its taps, queued by the ringing threads (plain C++).
struct RungTaps {
  explicit RungTaps(std::shared_ptr<LoopFd> f) : fd(std::move(f)) {}
  const std::shared_ptr<LoopFd> fd;
  std::mutex mu;
  std::vector<std::uint64_t> ids;

  void add(std::uint64_t id) noexcept {
    if (forked_since(fd->epoch)) return;  // the parent's loop
    bool first = false;
    {
      std::lock_guard lock(mu);
      first = ids.empty();
      try {
        ids.push_back(id);
      } catch (const std::bad_alloc&) {
        return;
      }
    }
    if (first) fd->signal();
  }
  std::vector<std::uint64_t> take() {
    std::lock_guard lock(mu);
    return std::exchange(ids, {});
  }
};

// A loop's tap on one bell: its ring queues the tap's number for the loop (no GIL, no Python).
class LoopTap : public SampleBell::Tap {
 public:
  LoopTap(std::weak_ptr<RungTaps> rung, std::uint64_t id) : rung_(std::move(rung)), id_(id) {}
  void rung() noexcept override {
    if (auto r = rung_.lock()) r->add(id_);
  }

 private:
  std::weak_ptr<RungTaps> rung_;
  const std::uint64_t id_;
};

// An event loop's own wake for work that ends on a C++ thread: an eventfd the loop watches
// (add_reader, made on the loop's thread at the first wait), so the finishing thread queues the
// future and writes the descriptor, without the GIL and without a thread between it and the loop
// (one hand-off). The loop's reader completes the queued futures. One per loop, kept while the
// loop lives (a weak key of the registry); a loop that cannot watch a descriptor, or one made
// before a fork, is woken through the wake lane. The same descriptor serves the bells armed on
// the loop (arm_bell): one tap per bell and loop, however many streams wait on it.
class LoopWaker {
 public:
  LoopWaker() : fd_(std::make_shared<LoopFd>()), rung_(std::make_shared<RungTaps>(fd_)) {}
  LoopWaker(const LoopWaker&) = delete;
  LoopWaker& operator=(const LoopWaker&) = delete;

  bool usable() const noexcept { return fd_->fd >= 0 && watched_ && !forked_since(fd_->epoch) && !fd_->lost(); }
  // Before any use: how the loop is woken once its descriptor was lost.
  void set_fallback(std::function<void()> f) { fd_->fallback = std::move(f); }
  int fd() const noexcept { return fd_->fd; }
  void set_watched() noexcept { watched_ = true; }

  // Any thread, no GIL.
  void post(std::shared_ptr<PyRef> future) {
    bool first = false;
    {
      std::lock_guard lock(mu_);
      first = queue_.empty();
      queue_.push_back(std::move(future));
    }
    if (first) fd_->signal();
  }

  // The loop's thread, GIL held: `fn()` is called on the loop at the next ring of `bell`.
  void arm(const std::shared_ptr<SampleBell>& bell, py::object fn) {
    Armed* a = nullptr;
    if (auto it = by_bell_.find(bell.get()); it != by_bell_.end()) a = &armed_.at(it->second);
    if (!a) {
      const std::uint64_t id = ++next_id_;
      Armed fresh{bell, std::make_shared<LoopTap>(rung_, id), {}};
      bell->add(fresh.tap);
      a = &armed_.emplace(id, std::move(fresh)).first->second;
      by_bell_[bell.get()] = id;
    }
    a->fns.push_back(std::make_shared<PyRef>(std::move(fn)));
    a->tap->arm();
  }

  // The loop's thread, GIL held. A KeyboardInterrupt or SystemExit raised meanwhile (a signal
  // handler's) is raised once every queued future is completed and every armed function called.
  void drain() {
    std::unique_ptr<py::error_already_set> stop;
    drain_into(stop);
    if (stop) throw std::move(*stop);
  }

  // An error of a wake: the first that stops the program is kept for the drain's end, any other reported.
  static void kept_or_reported(py::error_already_set& e, std::unique_ptr<py::error_already_set>& stop,
                               const char* where) {
    if (!stops_the_program(e)) return e.discard_as_unraisable(where);
    if (!stop) stop = std::make_unique<py::error_already_set>(std::move(e));
  }

  void drain_into(std::unique_ptr<py::error_already_set>& stop) {
    fd_->clear();
    std::vector<std::shared_ptr<PyRef>> ready;
    {
      std::lock_guard lock(mu_);
      ready.swap(queue_);
    }
    for (const auto& f : ready) {
      if (!f->get()) continue;
      // A weak reference: None once the future has gone.
      py::object fut = py::reinterpret_borrow<py::object>(PyWeakref_GetObject(f->get().ptr()));
      if (fut.is_none()) continue;
      try {
        complete_future(fut);
      } catch (py::error_already_set& e) {
        kept_or_reported(e, stop, "tarvik loop wake");
      }
    }
    for (std::uint64_t id : rung_->take()) {
      auto it = armed_.find(id);
      if (it == armed_.end()) continue;
      std::vector<std::shared_ptr<PyRef>> fns = std::exchange(it->second.fns, {});
      for (const auto& fn : fns) {
        try {
          PyObject* r = PyObject_CallNoArgs(fn->get().ptr());  // may arm again
          if (!r) throw py::error_already_set();
          Py_DECREF(r);
        } catch (py::error_already_set& e) {
          kept_or_reported(e, stop, "tarvik stream wake");
        }
      }
      it = armed_.find(id);
      if (it != armed_.end() && it->second.fns.empty()) {  // nobody waits on that bell here now
        by_bell_.erase(it->second.bell.get());
        armed_.erase(it);
      }
    }
  }

 private:
  struct Armed {
    std::shared_ptr<SampleBell> bell;  // kept while armed: its address names it in by_bell_
    std::shared_ptr<LoopTap> tap;
    std::vector<std::shared_ptr<PyRef>> fns;  // PyRef: a waker let go of off the loop drops them safely
  };
  const std::shared_ptr<LoopFd> fd_;
  const std::shared_ptr<RungTaps> rung_;
  bool watched_ = false;
  std::mutex mu_;
  std::vector<std::shared_ptr<PyRef>> queue_;
  // Touched on the loop's thread with the GIL held only.
  std::unordered_map<std::uint64_t, Armed> armed_;
  std::unordered_map<const SampleBell*, std::uint64_t> by_bell_;
  std::uint64_t next_id_ = 0;
};

std::shared_ptr<LoopWaker> find_loop_waker(py::object& registry, const py::object& loop);

// The waker of `loop` (made and watched at its first use); null when the loop cannot watch one.
std::shared_ptr<LoopWaker> loop_waker(const py::object& loop) {
  // The last loop of this thread, known by a weak reference (a loop made later at the same
  // address is another).
  thread_local struct {
    std::shared_ptr<PyRef> loop;
    std::weak_ptr<LoopWaker> waker;
  } last;
  if (last.loop && PyWeakref_GetObject(last.loop->get().ptr()) == loop.ptr()) {
    if (auto w = last.waker.lock(); w && w->usable()) return w;
  }
  static py::object* registry = new py::object(py::module_::import("weakref").attr("WeakKeyDictionary")());
  std::shared_ptr<LoopWaker> found = find_loop_waker(*registry, loop);
  if (found) {
    try {
      last.loop = std::make_shared<PyRef>(py::weakref(loop));
      last.waker = found;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TypeError)) throw;
    }
  }
  return found && found->usable() ? found : nullptr;
}

std::shared_ptr<LoopWaker> find_loop_waker(py::object& registry, const py::object& loop) {
  py::object held = registry.attr("get")(loop, py::none());
  if (!held.is_none()) {
    return held.cast<std::shared_ptr<LoopWaker>>();
  }
  try {
    py::weakref probe(loop);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return nullptr;  // a loop without weak references cannot be told from a later one: the wake lane
  }
  auto w = std::make_shared<LoopWaker>();
  if (w->fd() >= 0) {  // watched from now on
    std::weak_ptr<LoopWaker> weak = w;
    // The descriptor closed by the program: the loop's drain is handed to it from the wake lane
    // (the loop held weakly, so that its waker never keeps it alive).
    auto wake = std::make_shared<PyRef>(py::make_tuple(py::weakref(loop), py::cpp_function([weak] {
                                                         if (auto waker = weak.lock()) waker->drain();
                                                       })));
    w->set_fallback([wake] {
      hand_back(Lane::wake, [wake] {
        py::tuple t = wake->get();
        py::object l = t[0]();
        if (l.is_none()) return;
        try {
          l.attr("call_soon_threadsafe")(t[1]);
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_RuntimeError)) throw;  // the loop was closed: nobody waits
        }
      });
    });
    try {
      loop.attr("add_reader")(w->fd(), py::cpp_function([weak] {
        if (auto waker = weak.lock()) waker->drain();
      }));
      w->set_watched();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;  // NotImplementedError: no descriptors on this loop
    }
  }
  registry[loop] = py::cast(w);
  return w;
}

// What a step of a coroutine gives: a value it yields to the loop, or (returned) its result.
struct Sent {
  bool returned = false;
  py::object value;
};

class Coroutine {
 public:
  Coroutine(std::shared_ptr<CoroutineBody> body, std::string qualname)
      : body_(std::move(body)), qualname_(std::move(qualname)) {}
  ~Coroutine() {
    if (started_ && !finished_ && !forked_since(epoch_) && Py_IsInitialized() && !interpreter_finalizing())
      body_->dropped();
  }
  Coroutine(Coroutine&&) = default;  // (handed to its Python object once, before it began)

  // The result comes back as a value (am_send, PyIter_Send), never as a StopIteration raised and
  // caught again at every level of coroutines awaiting one another.
  Sent send_sent(py::object value) {
    return ending_checks_signals([&] { return send_step(std::move(value)); });
  }

  Sent send_step(py::object value) {
    used_ = true;
    if (finished_) reused();
    if (!started_) {
      // Only an event loop can wait for the work: without one nothing is started. The steps it
      // runs now (the body's, the awaitables it gives) are on that loop: asked once.
      LoopKnown here(running_loop());
      started_ = true;
      return drive(body_step(py::none()));
    }
    if (!iter_) reused();
    return resume([&] { return forward_send(value); });
  }

  py::object send(py::object value) { return yielded(send_sent(std::move(value))); }

  py::object throw_in(py::object type, py::object value, py::object tb) {
    return yielded(ending_checks_signals([&] { return throw_step(type, value, tb); }));
  }

  Sent throw_step(py::object type, py::object value, py::object tb) {
    used_ = true;
    py::object exc = make_exception(type, value, tb);
    if (finished_ || !started_ || !iter_) {
      if (!started_) body_.reset();  // ended before it began: its work let go at once, as if dropped
      finished_ = true;
      raise(exc);
    }
    if (pending_) pending_->cancel();
    return resume([&]() -> Sent {
      if (py::hasattr(iter_, "throw")) return {false, iter_.attr("throw")(exc)};
      raise(exc);
    });
  }

  // A step that ends the coroutine looks at signals before its awaiter goes on: a Ctrl-C that
  // came while C++ code ran raises here (its error the context of what the step ended with),
  // never inside the loop's call_soon as the task then schedules its callbacks, which would drop
  // them (a TaskGroup or gather would never hear that the task ended). A step that waits leaves
  // it to the loop's own code.
  template <class F>
  Sent ending_checks_signals(F&& f) {
    Sent r;
    try {
      r = f();
    } catch (const tarvik::ForcedUnwind&) {
      throw;
    } catch (py::error_already_set& e) {
      if (!finished_ || e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
      try {
        tarvik::bind::check_handlers();
      } catch (py::error_already_set& signal) {
        PyException_SetContext(signal.value().ptr(), e.value().inc_ref().ptr());
        throw;
      }
      throw;
    }
    if (r.returned) tarvik::bind::check_handlers();
    return r;
  }

  void close() {
    used_ = true;
    const bool unfinished = started_ && !finished_;
    if (pending_) pending_->cancel();
    if (iter_ && py::hasattr(iter_, "close")) {
      try {
        iter_.attr("close")();
      } catch (py::error_already_set&) {
      }
    }
    end_wait();
    finished_ = true;
    if (unfinished) body_->closed();
    if (!started_) body_.reset();  // closed before it began: its work let go at once, as if dropped
  }

  py::object run_blocking_here() {
    used_ = true;
    if (started_ || finished_) reused();
    started_ = true;
    Step s = body_step(py::none());
    for (;;) {
      if (s.done) {
        finished_ = true;
        return s.value;
      }
      try {
        py::object sent = py::none();
        if (s.pending) {
          wait_blocking(*s.pending);
        } else if (is_coroutine(s.value)) {
          sent = run_blocking(s.value);
        } else {
          py::object loop = py::module_::import("asyncio").attr("new_event_loop")();
          try {
            sent = loop.attr("run_until_complete")(s.value);
          } catch (const tarvik::ForcedUnwind&) {
            throw;
          } catch (...) {
            loop.attr("close")();
            throw;
          }
          loop.attr("close")();
        }
        s = body_step(sent);
      } catch (py::error_already_set& e) {
        if (finished_) throw;  // from the body itself
        s = body_error(e);
      }
    }
  }

  // The library keeps it to run (or drop) itself: it never warns.
  void adopt() noexcept { used_ = true; }

  // As Python's own coroutines: one that goes never sent, thrown into, closed or run warns.
  // Called by the finalizer, GIL held: the error of the moment is kept aside, a warning made an
  // error is reported as unraisable, never raised; at the interpreter's end, nothing.
  void warn_if_never_awaited(PyObject* self) const noexcept {
    if (used_ || !body_ || !Py_IsInitialized() || interpreter_finalizing()) return;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%s' was never awaited", qualname_.c_str()) < 0)
      PyErr_WriteUnraisable(self);
    PyErr_Restore(type, value, tb);
  }

  const std::string& qualname() const { return qualname_; }
  const std::shared_ptr<CoroutineBody>& body() const { return body_; }
  // For the collector: what the coroutine awaits now (a loop's future leads back to its task).
  PyObject* awaited() const noexcept { return iter_.ptr(); }
  void clear_awaited() noexcept { iter_ = py::object(); }

 private:
  static py::object yielded(Sent r) {
    if (r.returned) stop_iteration(r.value);
    return std::move(r.value);
  }

  [[noreturn]] static void reused() {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    throw py::error_already_set();
  }

  static py::object make_exception(py::object type, py::object value, py::object /*tb*/) {
    if (PyExceptionInstance_Check(type.ptr())) return type;
    if (!value.is_none() && PyExceptionInstance_Check(value.ptr())) return value;
    if (value.is_none()) return type();
    return type(value);
  }

  [[noreturn]] static void raise(const py::object& exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
  }

  // awaitable.__await__(): a coroutine made here is its own iterator; a type with an await slot
  // (a loop's future, a native coroutine) is asked through it, without a method lookup.
  static py::object await_iterator(const py::object& awaitable) {
    if (is_coroutine(awaitable)) return awaitable;
    PyTypeObject* type = Py_TYPE(awaitable.ptr());
    if (type->tp_as_async && type->tp_as_async->am_await) {
      PyObject* it = type->tp_as_async->am_await(awaitable.ptr());
      if (!it) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(it);
    }
    return awaitable.attr("__await__")();
  }

  // PyIter_Send: the awaitable's own am_send (a loop's future, a coroutine made here) gives its
  // result as a value; otherwise its iterator slot or send(), whose StopIteration carries it.
  Sent forward_send(const py::object& value) {
    if (!PyIter_Check(iter_.ptr()) && !(Py_TYPE(iter_.ptr())->tp_as_async && Py_TYPE(iter_.ptr())->tp_as_async->am_send) &&
        !py::hasattr(iter_, "send"))
      throw py::type_error("an awaitable's __await__ gave no iterator");
    PyObject* r = nullptr;
    const PySendResult status = PyIter_Send(iter_.ptr(), value.ptr(), &r);
    if (status == PYGEN_ERROR) throw py::error_already_set();
    return {status == PYGEN_RETURN, py::reinterpret_steal<py::object>(r)};
  }

  void end_wait() {
    iter_ = py::object();
    pending_.reset();
  }

  Step body_step(py::object sent) {
    try {
      return body_->step(std::move(sent));
    } catch (const tarvik::ForcedUnwind&) {
      throw;
    } catch (...) {
      finished_ = true;
      end_wait();
      throw;
    }
  }

  // Inside a handler of `e`.
  Step body_error(py::error_already_set& e) {
    try {
      return body_->step_error(e);
    } catch (const tarvik::ForcedUnwind&) {
      throw;
    } catch (...) {
      finished_ = true;
      end_wait();
      throw;
    }
  }

  // Resumes what the coroutine waits for; when that ends, goes on with the body.
  template <class F>
  Sent resume(F&& f) {
    Step next;
    if (std::optional<Sent> seen = through_wait(f, pending_.get(), next)) return std::move(*seen);
    return drive(std::move(next));
  }

  // Runs f, a send into what the coroutine waits on (or the wait's setting up and first send):
  // what the loop is to see, or nothing when the wait ended (`next` is then the body's step on
  // its value or error; on an error other than the end, the work is asked to stop first: nobody
  // waits for it now).
  template <class F>
  std::optional<Sent> through_wait(F&& f, Pending* pending, Step& next) {
    py::object value;
    try {
      Sent r = f();
      if (!r.returned) return r;
      value = std::move(r.value);
    } catch (py::error_already_set& e) {
      if (pending && !e.matches(PyExc_StopIteration)) pending->cancel();
      end_wait();
      if (!is_stop_iteration(e, value)) {
        next = body_error_noting_cancel(e);
        return std::nullopt;
      }
    }
    end_wait();
    next = body_step(value);
    return std::nullopt;
  }

  // A cancel the body took in and then went on from (to wait for the outcome of work it asked to
  // stop): when the body then returns normally, the cancel is not lost.
  Step body_error_noting_cancel(py::error_already_set& e) {
    const bool cancel = e.matches(cancelled_error_type());
    py::object message = py::none();  // the cancel's message, asked again with it
    if (cancel) {
      py::tuple args = e.value().attr("args");
      if (args.size() > 0) message = args[0];
    }
    Step next = body_error(e);
    if (cancel) {
      if (!cancel_taken_in_ || !message.is_none()) cancel_message_ = message;
      cancel_taken_in_ = true;
    }
    return next;
  }

  static PyObject* cancelled_error_type() {
    static PyObject* type =
        py::object(py::module_::import("asyncio").attr("CancelledError")).release().ptr();  // kept for the process
    return type;
  }

  // The awaiting task is cancelled again, so the cancel comes at its next await, as asyncio
  // does for a cancel its coroutine did not see. The task's count of cancels asked stays as it
  // was (asyncio.timeout and TaskGroup read it). Done at the loop's next turn, and only if the
  // cancel is still asked then: an asyncio.timeout block the task leaves meanwhile has taken
  // its cancel back (uncancel), and a cancel of that block's never reaches the task outside it.
  // A task whose own coroutine this is ends now with the result: the cancel has nothing left to
  // stop, and the result says what was done.
  void deliver_cancel_again(py::object message) const {
    py::module_ asyncio = py::module_::import("asyncio");
    py::object loop = running_loop_or_none();
    if (loop.is_none()) return;
    py::object task = asyncio.attr("current_task")(loop);
    if (task.is_none() || task.attr("done")().cast<bool>()) return;
    if (py::hasattr(task, "get_coro") && body_of(task.attr("get_coro")()) == body_) return;
    loop.attr("call_soon")(py::cpp_function([task, message]() {
      if (task.attr("done")().cast<bool>()) return;
      if (py::hasattr(task, "cancelling")) {
        if (task.attr("cancelling")().cast<int>() <= 0) return;  // no cancel of the task's outstanding
        task.attr("uncancel")();
      }
      if (message && !message.is_none()) task.attr("cancel")(message);
      else task.attr("cancel")();
    }));
  }

  // Acts on steps until one waits (returning what the event loop is to see) or the body is done.
  Sent drive(Step s) {
    for (;;) {
      if (s.done) {
        finished_ = true;
        if (std::exchange(cancel_taken_in_, false)) deliver_cancel_again(std::exchange(cancel_message_, py::object()));
        return {true, std::move(s.value)};
      }
      // The wait could not be set up (a signal handler raised in the loop's code): the work is
      // asked to stop, as for a cancel, before the body hears of it.
      std::optional<Sent> seen = through_wait([&]() -> Sent {
        py::object awaitable = s.value;
        if (s.pending) {
          py::object loop = running_loop();
          py::object fut = new_wait_future(loop);
          pending_ = s.pending;
          std::shared_ptr<LoopWaker> waker = s.pending->wakes_loop_directly() ? loop_waker(loop) : nullptr;
          if (waker) {
            // Weakly: a loop closed with the wait pending leaves its task, this coroutine and the
            // future to the collector (the pending work's callback keeps none of them).
            auto ref = std::make_shared<PyRef>(py::weakref(fut));
            s.pending->when_done([waker, ref]() mutable { waker->post(std::move(ref)); });
          } else {
            auto wake =
                std::make_shared<PyRef>(py::make_tuple(loop.attr("call_soon_threadsafe"), wake_function(), fut));
            // The wake-up goes to the loop from the wake lane, never from the thread that ended the
            // work; the reference moves there, so Python is let go of there too.
            s.pending->when_done([wake]() mutable {
              hand_back(Lane::wake, [wake = std::move(wake)] {
                try {
                  py::tuple t = wake->get();
                  t[0](t[1], t[2]);
                } catch (py::error_already_set&) {
                  // The loop has been closed: nobody is waiting any more.
                }
              });
            });
          }
          awaitable = fut;
        }
        iter_ = await_iterator(awaitable);
        return forward_send(py::none());
      }, s.pending.get(), s);
      if (seen) return std::move(*seen);
    }
  }

  std::shared_ptr<CoroutineBody> body_;
  std::string qualname_;
  py::object iter_;
  std::shared_ptr<Pending> pending_;
  bool started_ = false;
  bool finished_ = false;
  bool used_ = false;  // sent, thrown into, closed, run or adopted: never warns
  bool cancel_taken_in_ = false;  // a cancel the body went on from
  py::object cancel_message_;     // its message (None: none)
  const std::uint64_t epoch_ = process_epoch();
};

}  // namespace

py::object make_coroutine(std::shared_ptr<CoroutineBody> body, const std::string& qualname) {
  static const bool registered = (py::module_::import("tarvik._coroutine"), true);  // the type, once
  (void)registered;
  return py::cast(Coroutine(std::move(body), qualname));
}

bool is_coroutine(py::handle obj) { return py::isinstance<Coroutine>(obj); }

void adopt(py::handle coroutine) {
  if (is_coroutine(coroutine)) coroutine.cast<Coroutine&>().adopt();
}

std::shared_ptr<CoroutineBody> body_of(py::handle coroutine) {
  if (!is_coroutine(coroutine)) return nullptr;
  return coroutine.cast<Coroutine&>().body();
}

py::object run_blocking(py::handle coroutine) { return coroutine.cast<Coroutine&>().run_blocking_here(); }

bool arm_bell(const std::shared_ptr<SampleBell>& bell, py::object fn, py::object loop) {
  std::shared_ptr<LoopWaker> waker = loop_waker(loop.is_none() ? running_loop() : loop);
  if (!waker || !bell) return false;
  waker->arm(bell, std::move(fn));
  return true;
}

namespace {

// Ends the wait of wait_blocking.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

}  // namespace

void wait_blocking(Pending& pending) {
  auto w = std::make_shared<Waiter>();
  pending.when_done([w] {
    {
      std::lock_guard lock(w->mu);
      w->done = true;
    }
    w->cv.notify_all();
  });
  try {
    wait_interruptibly(std::nullopt, [&](WaitClock::time_point until) {
      std::unique_lock lock(w->mu);
      return w->cv.wait_until(lock, until, [&] { return w->done; });
    });
  } catch (const tarvik::ForcedUnwind&) {
    throw;
  } catch (...) {
    pending.cancel();  // it still ends on its own; nobody waits for it here any more
    throw;
  }
}

}  // namespace tarvik::bind

TARVIK_PY_MODULE(coroutine, "tarvik._coroutine", m) {
  namespace py = pybind11;
  using tarvik::bind::Coroutine;
  py::class_<tarvik::bind::LoopWaker, std::shared_ptr<tarvik::bind::LoopWaker>>(m, "_LoopWaker");
  py::class_<tarvik::SampleBell, std::shared_ptr<tarvik::SampleBell>>(
      m, "SampleBell", "A producer's word that something new is there; streams waiting on it are woken by it.")
      .def(py::init<>())
      .def("ring", &tarvik::SampleBell::ring, "Wakes the loops whose streams wait on this bell.")
      .def_property_readonly("_taps", &tarvik::SampleBell::taps, "Loops' taps kept (one per loop that waited on it).");
  m.def("_arm_bell", &tarvik::bind::arm_bell, py::arg("bell"), py::arg("fn"), py::arg("loop") = py::none(),
        "Calls fn() on the running loop (`loop`, when the caller holds it) at the next ring of bell (once); False when the loop "
        "cannot watch a descriptor (nothing armed).");
  m.def("_wait_future", &tarvik::bind::new_wait_future, py::arg("loop"),
        "A future of loop whose cancel or completion wakes its task whatever a signal handler raises meanwhile.");
  m.def("_complete_wait_future", &tarvik::bind::complete_wait_future, py::arg("future"),
        "Sets the future's result to None unless it is done; a wait future's callbacks all scheduled.");
  m.doc() = "Coroutines whose work runs on C++ threads.";
  // Tracked by the collector through what it awaits: a task whose loop was closed while it waited
  // (its future never completed) is a cycle task -> coroutine -> future -> task, freed as one.
  py::class_<Coroutine> cls(m, "Coroutine", py::custom_type_setup([](PyHeapTypeObject* heap) {
    PyTypeObject* type = &heap->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
      Py_VISIT(Py_TYPE(self));
      if (py::detail::is_holder_constructed(self)) Py_VISIT(py::cast<Coroutine&>(py::handle(self)).awaited());
      return 0;
    };
    heap->as_async.am_send = [](PyObject* self, PyObject* arg, PyObject** result) -> PySendResult {
      bool returned = false;
      *result = tarvik::bind::c_entry([&]() -> PyObject* {
        tarvik::bind::Sent r = py::cast<Coroutine&>(py::handle(self)).send_sent(
            py::reinterpret_borrow<py::object>(arg ? arg : Py_None));
        returned = r.returned;
        return r.value.release().ptr();
      });
      if (!*result) return PYGEN_ERROR;
      return returned ? PYGEN_RETURN : PYGEN_NEXT;
    };
    type->tp_clear = [](PyObject* self) {
      if (py::detail::is_holder_constructed(self)) py::cast<Coroutine&>(py::handle(self)).clear_awaited();
      return 0;
    };
    // The finalizer runs once: from the dealloc below, or from the collector before it breaks a cycle.
    type->tp_finalize = [](PyObject* self) {
      if (py::detail::is_holder_constructed(self)) py::cast<Coroutine&>(py::handle(self)).warn_if_never_awaited(self);
    };
    type->tp_dealloc = [](PyObject* self) {
      if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // a hook kept it: it lives on
      py::detail::pybind11_object_dealloc(self);
    };
  }));
  cls.def("send", &Coroutine::send, py::arg("value"))
      .def("throw", &Coroutine::throw_in, py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none())
      .def("close", &Coroutine::close)
      .def("__await__", [](py::object self) { return self; })
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](Coroutine& c) { return c.send(py::none()); })
      // The type's own __name__ and __qualname__ cannot be properties: an instance answers
      // them through __getattr__, as a native coroutine names its function.
      .def("__getattr__",
           [](const Coroutine& c, const std::string& name) -> std::string {
             const std::string& q = c.qualname();
             if (name == "__qualname__") return q;
             if (name == "__name__") {
               auto dot = q.rfind('.');
               return dot == std::string::npos ? q : q.substr(dot + 1);
             }
             throw py::attribute_error("'Coroutine' object has no attribute '" + name + "'");
           })
      .def("__repr__", [](const Coroutine& c) { return "<coroutine " + c.qualname() + ">"; });
  py::module_::import("collections.abc").attr("Coroutine").attr("register")(cls);
}
