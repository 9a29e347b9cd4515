// An async iterator woken by its producer (no thread of its own, none per await, no polling): the
// source names the bells its producer rings (a store after each value, a link at its end, a video
// receiver after each frame), and a waiting consumer's stream is armed on them for its loop
// (bind::arm_bell: the ringing thread writes a descriptor the loop watches, one tap per bell and
// loop). Two kinds of source:
// - samples (telemetry, video frames): one slot, latest wins; `skipped` counts the samples the
//   consumer never got;
// - events (the drone's texts): a bounded queue, oldest first; when it is full the oldest is let
//   go and `dropped` counts it, with the events the source itself could no longer give.
// The stream ends when the source says so (with its error, when it has one), after what the source
// stored before: the events taken and the newest sample (`tail`, read once the end was seen, so a
// sample stored just before the end, its ring maybe after the end's, is still given). A source whose end
// can come without a ring (a silent drone) says when to look again (`recheck_s`: one heap of such
// looks and one timer per loop, LoopLooks; brought forward when a later look finds it due sooner). A source without a
// bell (a stand-in), or a loop that cannot watch a descriptor, is looked at every kUnbelledPollS
// instead.
// Every await gives its loop a turn before it returns (a bare yield when an item is there at once):
// a consumer slower than its source never keeps the loop's other tasks waiting; fairness comes from
// that yield, never from looking at every stream at every turn. A waiting stream costs nothing until
// a bell it is armed on rings. While the loop is held by other work (a step that came kHeldTurnS
// after the stream's last step, or after the ring that woke it), an await with nothing there looks
// again at the next turn (a bare yield) instead of waiting for a ring, which would wake it two turns
// late: its consumer gets a frame at every turn; a turn shorter than that ends it.
// An item leaves the stream only when the consumer's await returns it: a ring only wakes the
// waiter (a future of the loop), and the woken await takes the item as it resumes. An await
// cancelled at that moment takes nothing: the item stays for the next.
// Header only: the tarvik and velkiron modules each make their stream classes from it (a class T
// derived from PollStream, registered by its module, and the module's PollNext<Tag>).
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bind/aio/running_loop.hpp"
#include "bind/api.hpp"
#include "bind/pyclass.hpp"
#include "bind/typed.hpp"

namespace tarvik::bind {

// tarvik's API, through which both extensions' streams reach tarvik._coroutine (arm a bell, make
// and complete a wait future) without a Python call between.
inline const TarvikApi& poll_api() {
  const TarvikApi* api = imported_api();
  if (!api) throw pybind11::error_already_set();
  return *api;
}

// Moves at each step of a stream's await and at each look a ring or timer makes (GIL held): a
// source reads what it needs of its producer's state (a drone's store, its link's loss) once per
// step, not at each of the step's reads.
inline std::uint64_t g_poll_step = 0;

struct PollSource {
  using object = pybind11::object;
  // Samples: how many were stored so far (cheap; looked at every tick) and the newest as
  // (count, sample, receive time or None), the sample built from the report the count counts,
  // read with it as one (sample None: none to give yet).
  std::function<long long()> count;
  std::function<pybind11::tuple()> latest;
  // Events: those that came since the last take, oldest first; `lost` grows by the events the
  // source could no longer give.
  std::function<pybind11::list(long long& lost)> take;
  // None: it goes on; an exception: ended with it; anything else: ended.
  std::function<object()> ended;
  // The bells (tarvik._coroutine.SampleBell) rung when a new item or the end may be there, as an
  // iterable (asked at each arm: the producer may have changed); None or empty: none.
  std::function<object()> bells;
  // Seconds until `ended` must be asked again though no bell rang (a silence that ends the
  // stream); negative: never.
  std::function<double()> recheck_s;
  // How many of the first bells only say a new item is there (a sample stored): a ring of theirs
  // that nobody heard (between its ring and its arming again) shows in the count, so arming them
  // again asks nothing more, and their ring asks nothing of `ended` (a source that learns its pace
  // from its samples does so as they are read); `ended` is asked at a ring of any other bell, at
  // the recheck and at the first look.
  std::size_t item_bells = 0;
};

// The looks a loop's streams asked for at a time of their own (a silence limit, the poll of a
// stream without a bell): one call_later of the loop for the earliest, however many streams wait.
// Touched on the loop's thread with the GIL held. It holds its pending handle and the streams
// weakly, the loop not at all: nothing of it keeps a stream or a closed loop alive.
class LoopLooks {
 public:
  using Fire = void (*)(pybind11::handle weak, std::uint64_t token);

  // The one of `loop` (made at its first ask; let go of with its last stream).
  static std::shared_ptr<LoopLooks> of(const pybind11::object& loop) {
    static auto* known = new std::vector<std::pair<pybind11::object, std::weak_ptr<LoopLooks>>>();
    std::erase_if(*known, [](const auto& e) {
      return e.second.expired() || PyWeakref_GetObject(e.first.ptr()) == Py_None;
    });
    for (const auto& [weak, held] : *known)
      if (PyWeakref_GetObject(weak.ptr()) == loop.ptr())
        if (auto l = held.lock()) return l;
    auto l = std::make_shared<LoopLooks>();
    PyObject* weak = PyWeakref_NewRef(loop.ptr(), nullptr);
    if (!weak) {  // a loop without weak references cannot be told from a later one: one per stream
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw pybind11::error_already_set();
      PyErr_Clear();
      return l;
    }
    known->emplace_back(pybind11::reinterpret_steal<pybind11::object>(weak), l);
    return l;
  }

  // A look of the stream held weakly by `weak` at `at` (now_s()'s clock), told by `token`.
  void add(const pybind11::object& loop, double at, const pybind11::object& weak, std::uint64_t token, Fire fire,
           const std::shared_ptr<LoopLooks>& self) {
    heap_.push_back({at, token, weak, fire});
    std::push_heap(heap_.begin(), heap_.end(), later);
    arm(loop, self);
  }

 private:
  struct Due {
    double at;
    std::uint64_t token;
    pybind11::object weak;  // the stream
    Fire fire;
  };
  static bool later(const Due& a, const Due& b) { return a.at > b.at; }

  // The loop's handle set for the earliest look (one pending that comes no later stays).
  void arm(const pybind11::object& loop, const std::shared_ptr<LoopLooks>& self) {
    namespace py = pybind11;
    if (heap_.empty()) return;
    const double at = heap_.front().at;
    if (!handle_.is_none()) {
      py::object h = py::reinterpret_borrow<py::object>(PyWeakref_GetObject(handle_.ptr()));
      if (!h.is_none() && at >= handle_at_ - kSlackS) return;
      if (!h.is_none()) h.attr("cancel")();
      handle_ = py::none();
    }
    if (fire_fn_.is_none()) fire_fn_ = fire_function(self);
    try {
      py::object h = loop.attr("call_later")(std::max(0.0, at - now_s()), fire_fn_);
      handle_ = py::weakref(h);
      handle_at_ = at;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_RuntimeError)) throw;  // the loop is closed: a stream awaited on another looks there
    }
  }

  // The handle came: every look due (within kSlackS) is made, and the handle set for the next.
  // An error that stops the program (a signal handler's) is raised once every look was made.
  void run(const std::shared_ptr<LoopLooks>& self) {
    namespace py = pybind11;
    handle_ = py::none();
    const double until = now_s() + kSlackS;
    std::vector<Due> due;
    while (!heap_.empty() && heap_.front().at <= until) {
      std::pop_heap(heap_.begin(), heap_.end(), later);
      due.push_back(std::move(heap_.back()));
      heap_.pop_back();
    }
    std::optional<py::error_already_set> stop;
    for (Due& d : due) {
      try {
        d.fire(d.weak, d.token);  // may add again
      } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception)) e.discard_as_unraisable("tarvik stream look");
        else if (!stop) stop.emplace(std::move(e));
      }
    }
    due.clear();
    if (!heap_.empty()) arm(running_loop(), self);
    if (stop) throw std::move(*stop);
  }

  static double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

  // What the loop's handle calls: run() as a plain C function, its self a capsule of a weak pointer.
  static pybind11::object fire_function(const std::shared_ptr<LoopLooks>& self) {
    static PyMethodDef def{"_stream_looks",
                           [](PyObject* held, PyObject*) -> PyObject* {
                             return c_entry([held]() -> PyObject* {
                               auto* w = static_cast<std::weak_ptr<LoopLooks>*>(PyCapsule_GetPointer(held, nullptr));
                               if (!w) throw pybind11::error_already_set();
                               if (auto l = w->lock()) l->run(l);
                               Py_RETURN_NONE;
                             });
                           },
                           METH_NOARGS, "Looks at the streams whose time came (a silence limit, a poll)."};
    PyObject* cap = PyCapsule_New(new std::weak_ptr<LoopLooks>(self), nullptr, [](PyObject* c) {
      delete static_cast<std::weak_ptr<LoopLooks>*>(PyCapsule_GetPointer(c, nullptr));
    });
    if (!cap) throw pybind11::error_already_set();
    pybind11::object held = pybind11::reinterpret_steal<pybind11::object>(cap);
    PyObject* fn = PyCFunction_New(&def, held.ptr());
    if (!fn) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::object>(fn);
  }

  static constexpr double kSlackS = 0.005;  // looks due this close together are made at one handle
  std::vector<Due> heap_;
  pybind11::object handle_ = pybind11::none();  // a weak reference to the pending handle
  double handle_at_ = 0;
  pybind11::object fire_fn_ = pybind11::none();
};

struct PollStream {
  static constexpr double kUnbelledPollS = 0.05;
  // A gap between two steps of the stream this long (and half the source's interval between
  // samples, once known): the loop is held by other work, long enough that a ring's wake, two
  // turns late, would cost the consumer samples. Shorter turns (a loop busy with many streams
  // woken by rings) leave every stream waiting for its ring: no stream is looked at each turn.
  static constexpr double kHeldTurnS = 0.01;
  double item_gap_s = 0;  // the source's interval between samples, learnt from the count (0: unknown)
  double item_at_s = 0;   // when the sample last given was taken
  double held_after_s() const { return std::max(kHeldTurnS, item_gap_s / 2); }
  double last_step_s = 0;  // the monotonic clock at the last step of an await (or at the ring that woke it)
  bool held = false;        // the loop is held by other work: an await looks at each turn
  bool yielded = false;     // the last step was a bare yield (the next comes a turn later)
  bool waited = false;      // the last step waited for a ring (its gap is the source's, not the loop's)
  bool end_due = true;      // `ended` is to be asked at the next look (a bell other than an item's rang)
  bool fresh = false;       // looked at since the last step (by the ring that woke it)
  // The thread state and the task (addresses, compared only) of the step that last gave an item
  // on `loop`: the next await's first step in that task on that thread is on that loop.
  const void* gave_thread = nullptr;
  const void* gave_task = nullptr;

  // CLOCK_MONOTONIC, the loop's own clock, read without calling into Python.
  static double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

  PollSource source;
  long long given = 0;  // the source's count at the sample last given (or at the start)
  long long skipped = 0;
  pybind11::object received = pybind11::none();  // receive time of the sample last given
  std::deque<pybind11::object> events;
  std::size_t max_events = 0;
  long long dropped = 0;
  pybind11::object waiter = pybind11::none();
  // The look at recheck_s (or the poll without a bell): one of its loop's looks (LoopLooks), told
  // by its token (0: none pending; a look made stale by a sooner one or a stop is let pass).
  std::shared_ptr<LoopLooks> loop_looks;
  std::uint64_t timer_token = 0;
  std::uint64_t timer_tokens = 0;
  pybind11::object stream_weak;  // a weak reference to this stream (made at its first look timed)
  double timer_due = 0;  // when it comes, on now_s()'s clock
  bool polled = false;   // looked at every kUnbelledPollS (no bell rings for it)
  static constexpr double kTimerSlackS = 0.005;  // a look due this little sooner keeps the pending one
  static constexpr double kRetimeS = 0.05;       // a time come whose look is due this much later is only moved
  pybind11::object loop = pybind11::none();
  std::uint64_t loop_epoch = 0;  // moves with each loop that awaits it (what was armed on an earlier one is stale)
  pybind11::dict armed;  // bell -> armed on `loop` since its last ring
  pybind11::dict looks;  // bell -> the function its ring calls (made once per bell, holding the stream weakly)
  bool ended = false;
  bool closed = false;  // by aclose(): nothing more is given
  pybind11::object end_error = pybind11::none();
  pybind11::object tail = pybind11::none();  // source.latest() read when the end was seen: given before the end
  pybind11::object spare_next;  // the last await's object, once it returned its item (see PollNext::retire)

  // Starts counting from what the source holds now: only what comes later is given.
  void start() {
    if (source.count) given = source.count();
  }

  // Takes new events and notes whether the stream has ended. The end is asked first, what was
  // stored read after it: an item stored before the end is never left behind it.
  void look() {
    if (ended) return;
    pybind11::object end = pybind11::none();
    if (end_due) {
      end = source.ended();
      end_due = false;
    }
    if (source.take) {
      long long lost = 0;
      for (pybind11::handle e : source.take(lost)) {
        events.push_back(pybind11::reinterpret_borrow<pybind11::object>(e));
        if (events.size() > max_events) {
          events.pop_front();
          ++dropped;
        }
      }
      dropped += lost;
    }
    if (!end.is_none()) {
      ended = true;
      if (PyExceptionInstance_Check(end.ptr())) end_error = end;
      // A tail that cannot be read is none: the end stays the source's.
      if (source.latest) {
        try {
          tail = source.latest();
        } catch (pybind11::error_already_set& e) {
          if (!e.matches(PyExc_Exception)) throw;
        }
      }
    }
  }

  // A failed look ends the stream with its error: the consumer gets it rather than waiting for ever.
  void look_safely() {
    try {
      look();
    } catch (pybind11::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      ended = true;
      end_error = e.value();
    }
  }

  // Whether an await would return now (an item or the end).
  bool ready() {
    if (ended || !events.empty()) return true;
    return source.count && source.count() != given;
  }

  // The count read by the last ready() that found a new sample (take_item reads the sample itself).
  bool counted_new = false;
  bool ready_noting() {
    counted_new = false;
    if (ended || !events.empty()) return true;
    counted_new = source.count && source.count() != given;
    return counted_new;
  }

  // The next item for the consumer, taken from the stream; nothing when none is there (the
  // end is the caller's to raise).
  std::optional<pybind11::object> take_item() {
    if (closed) return std::nullopt;
    if (!events.empty()) {
      pybind11::object value = std::move(events.front());
      events.pop_front();
      return value;
    }
    if (!source.latest) return std::nullopt;
    // Once ended, only the sample read as the end was seen (once): nothing stored after it.
    if (ended && tail.is_none()) return std::nullopt;
    if (!ended && !std::exchange(counted_new, false) && source.count && source.count() == given)
      return std::nullopt;  // nothing new: not read
    pybind11::tuple newest = ended ? pybind11::tuple(std::exchange(tail, pybind11::none())) : source.latest();
    const long long n = newest[0].cast<long long>();
    // A count below the one given: the source started again (a new link's store).
    if (n == given || newest[1].is_none()) return std::nullopt;
    skipped += n > given ? n - given - 1 : n - 1;
    if (n > given) {  // the source's pace, from its count (not the consumer's)
      const double now = now_s();
      if (item_at_s > 0) {
        const double gap = (now - item_at_s) / static_cast<double>(n - given);
        item_gap_s = item_gap_s > 0 ? 0.75 * item_gap_s + 0.25 * gap : gap;
      }
      item_at_s = now;
    }
    given = n;
    received = newest[2];
    return pybind11::object(newest[1]);
  }

  // The end for the consumer: StopAsyncIteration or the source's error.
  [[noreturn]] void raise_end() const {
    if (end_error.is_none()) PyErr_SetNone(PyExc_StopAsyncIteration);
    else PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(end_error.ptr())), end_error.ptr());
    throw pybind11::error_already_set();
  }

  // Whether `bell` is one of the source's item bells (its first item_bells).
  pybind11::dict item_bell_set;
  bool item_bell(pybind11::handle bell) const { return PyDict_Contains(item_bell_set.ptr(), bell.ptr()) == 1; }


  // Wakes the waiting consumer when there is something for it. `item_rang`: woken by a ring of an
  // item bell, rung after a sample was stored since the stream was armed (or one it saw itself, its
  // wait then over already): a sample is taken as there, its count read by the woken step's take.
  void wake(bool item_rang = false) {
    if (waiter.is_none()) return;
    if (future_is_done(waiter)) {  // its task was cancelled
      waiter = pybind11::none();
      return;
    }
    wake_pending(item_rang);
  }

  // wake() of a waiter known to be pending (its wait armed just now: no done() asked).
  void wake_pending(bool item_rang = false) {
    bool there = false;
    try {
      if (item_rang && !ended && events.empty() && source.latest) there = counted_new = true;
      else there = ready_noting();
    } catch (pybind11::error_already_set& e) {  // the source failed: the consumer gets its error
      if (!e.matches(PyExc_Exception)) throw;
      ended = true;
      end_error = e.value();
      there = true;
    }
    if (!there) return;
    last_step_s = now_s();  // the woken step's gap is the loop's from here
    pybind11::object w = std::exchange(waiter, pybind11::none());
    if (poll_api().complete_wait_future(w.ptr()) < 0) throw pybind11::error_already_set();
  }

  void stop_timer() { timer_token = 0; }

  // Another loop awaits it now: what was armed or timed on the old one is forgotten.
  void move_to(pybind11::object l) {
    stop_timer();
    loop_looks.reset();
    armed = pybind11::dict();
    looks = pybind11::dict();
    end_due = true;
    loop = std::move(l);
    ++loop_epoch;
    gave_thread = gave_task = nullptr;
  }
};

// The C++ value of a stream or await object of the library's own classes (each a class of one
// C++ type, no C++ base of its own registered): read from the instance, never through pybind11's
// type lookup (a step, a ring and each collection look at every stream and await).
template <class T>
T& value_of(pybind11::handle self) {
  auto* inst = reinterpret_cast<pybind11::detail::instance*>(self.ptr());
  return *static_cast<T*>(inst->get_value_and_holder().value_ptr());
}

// What a stream holds of Python for the collector (a stream left waiting on a loop closed since is a
// cycle task -> await -> stream -> future -> task, freed as one), and its clearing.
inline int poll_traverse(const PollStream& s, visitproc visit, void* arg) {
  for (const pybind11::object& e : s.events) Py_VISIT(e.ptr());
  Py_VISIT(s.received.ptr());
  Py_VISIT(s.waiter.ptr());
  Py_VISIT(s.loop.ptr());
  Py_VISIT(s.armed.ptr());
  Py_VISIT(s.looks.ptr());
  Py_VISIT(s.item_bell_set.ptr());
  Py_VISIT(s.end_error.ptr());
  Py_VISIT(s.tail.ptr());
  Py_VISIT(s.spare_next.ptr());
  Py_VISIT(s.stream_weak.ptr());
  return 0;
}

inline void poll_clear(PollStream& s) {
  s.events.clear();
  s.received = pybind11::none();
  s.waiter = pybind11::none();
  s.timer_token = 0;
  s.loop_looks.reset();
  s.loop = pybind11::none();
  s.armed = pybind11::dict();
  s.looks = pybind11::dict();
  s.item_bell_set = pybind11::dict();
  s.end_error = pybind11::none();
  s.tail = pybind11::none();
  s.spare_next = pybind11::object();
}

// The type setup that makes a class T (a PollStream, or what holds one's awaits: T::traverse and
// T::clear) tracked by the collector.
template <class T>
void gc_setup(PyHeapTypeObject* heap) {
    PyTypeObject* type = &heap->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
      Py_VISIT(Py_TYPE(self));
      if (!pybind11::detail::is_holder_constructed(self)) return 0;
      T& v = value_of<T>(self);
      if constexpr (std::is_base_of_v<PollStream, T>) return poll_traverse(v, visit, arg);
      else return v.traverse(visit, arg);
    };
    type->tp_clear = [](PyObject* self) -> int {
      if (!pybind11::detail::is_holder_constructed(self)) return 0;
      T& v = value_of<T>(self);
      if constexpr (std::is_base_of_v<PollStream, T>) poll_clear(v);
      else v.clear();
      return 0;
    };
}

template <class T>
pybind11::custom_type_setup gc_tracked() {
  return pybind11::custom_type_setup([](PyHeapTypeObject* heap) { gc_setup<T>(heap); });
}

template <class T>
void poll_schedule(pybind11::handle self);

// A ring of a bell it was armed on (None: its time came): looks, wakes the consumer, and arms
// again while the consumer still waits.
template <class T>
void poll_look_now(pybind11::handle self, pybind11::handle bell) {
  PollStream& s = value_of<T>(self);
  ++g_poll_step;
  if (!bell.is_none() && PyDict_Contains(s.armed.ptr(), bell.ptr()) == 1 && PyDict_DelItem(s.armed.ptr(), bell.ptr()) < 0)
    throw pybind11::error_already_set();
  const bool item_rang = !bell.is_none() && s.item_bell(bell);
  if (!item_rang) s.end_due = true;  // the recheck, or news other than an item
  s.look_safely();
  s.fresh = true;
  s.wake(item_rang);
  if (!s.ended && !s.waiter.is_none()) poll_schedule<T>(self);
}

template <class T>
void poll_look(pybind11::handle weak, pybind11::handle bell, std::uint64_t epoch) {
  pybind11::object self = pybind11::reinterpret_borrow<pybind11::object>(PyWeakref_GetObject(weak.ptr()));
  if (self.is_none()) return;
  // Armed on a loop the stream has left (awaited on another loop since): that loop looks itself.
  if (value_of<T>(self).loop_epoch != epoch) return;
  poll_look_now<T>(self, bell);
}

// Its loop's look at its time (LoopLooks): a stream whose silence limit moved on since (by the
// samples it took: due more than kRetimeS later than timed) is only timed again, at the limit it
// has now; the rest look as at a ring.
template <class T>
void poll_timed_look(pybind11::handle weak, std::uint64_t token) {
  pybind11::object self = pybind11::reinterpret_borrow<pybind11::object>(PyWeakref_GetObject(weak.ptr()));
  if (self.is_none()) return;
  PollStream& s = value_of<T>(self);
  if (s.timer_token != token) return;  // stopped, or a sooner one took its place
  s.timer_token = 0;
  if (!s.polled && !s.ended && !s.waiter.is_none() && s.source.recheck_s) {
    ++g_poll_step;
    if (PollStream::now_s() + s.source.recheck_s() > s.timer_due + PollStream::kRetimeS) {
      poll_schedule<T>(self);
      return;
    }
  }
  poll_look_now<T>(self, pybind11::none());
}

// What a ring of `bell` calls on the stream's loop: poll_look<T> as a plain C function (no pybind11
// call per ring), its self a tuple (the stream held weakly, the bell, the loop's epoch).
template <class T>
pybind11::object look_function(pybind11::handle self, pybind11::handle bell, std::uint64_t epoch) {
  static PyMethodDef def{"_stream_look",
                         [](PyObject* held, PyObject*) -> PyObject* {
                           return c_entry([held]() -> PyObject* {
                             poll_look<T>(PyTuple_GET_ITEM(held, 0), PyTuple_GET_ITEM(held, 1),
                                          PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(held, 2)));
                             Py_RETURN_NONE;
                           });
                         },
                         METH_NOARGS, "Looks at a stream again (a bell it waited on rang)."};
  pybind11::tuple held = pybind11::make_tuple(pybind11::weakref(self), bell, epoch);
  PyObject* fn = PyCFunction_New(&def, held.ptr());
  if (!fn) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::object>(fn);
}

// Arms the stream on its source's bells for its loop (each bell once until it rings) and times
// its next look; holding the stream only weakly, so a stream the program drops is collected.
template <class T>
void poll_schedule(pybind11::handle self) {
  namespace py = pybind11;
  PollStream& s = value_of<T>(self);
  if (s.ended || s.loop.is_none()) return;
  const TarvikApi& api = poll_api();
  bool belled = false, unwatched = false;
  py::object bells = s.source.bells ? s.source.bells() : py::none();
  if (!bells.is_none()) {
    std::size_t at = 0;
    for (py::handle bell : bells) {
      belled = true;
      if (at++ < s.source.item_bells && !s.item_bell(bell)) s.item_bell_set[bell] = py::none();
      if (s.armed.contains(bell)) continue;
      py::object b = py::reinterpret_borrow<py::object>(bell);
      PyObject* made = PyDict_GetItemWithError(s.looks.ptr(), b.ptr());
      if (!made && PyErr_Occurred()) throw py::error_already_set();
      py::object fn = py::reinterpret_borrow<py::object>(made);
      if (!fn) {
        fn = look_function<T>(self, b, s.loop_epoch);
        s.looks[b] = fn;
      }
      const int armed = api.arm_bell(b.ptr(), fn.ptr(), s.loop.ptr());
      if (armed < 0) throw py::error_already_set();
      if (armed == 0) {
        unwatched = true;
        break;
      }
      s.armed[b] = py::none();
      // Armed anew: a ring of it since it was last armed was heard by nobody, so the look that
      // follows the arming asks for the end too (an item bell's missed ring shows in the count).
      if (!s.item_bell(b)) s.end_due = true;
    }
  }
  double delay = s.source.recheck_s ? s.source.recheck_s() : -1.0;
  s.polled = !belled || unwatched;
  if (s.polled) delay = delay < 0 ? PollStream::kUnbelledPollS : std::min(delay, PollStream::kUnbelledPollS);
  if (delay < 0) return;
  // A pending look that comes no later stays; one due later (the limit shrank) is brought forward.
  const double due = PollStream::now_s() + delay;
  if (s.timer_token != 0 && due >= s.timer_due - PollStream::kTimerSlackS) return;
  if (!s.loop_looks) s.loop_looks = LoopLooks::of(s.loop);
  if (!s.stream_weak) s.stream_weak = py::weakref(self);
  const std::uint64_t token = ++s.timer_tokens;
  s.timer_token = token;
  s.timer_due = due;
  std::shared_ptr<LoopLooks> looks = s.loop_looks;  // the stream may go while its loop arms
  looks->add(s.loop, due, s.stream_weak, token, &poll_timed_look<T>, looks);
}

// One await of a stream (what __anext__ returns): its own iterator (`__await__` gives itself).
// Each step takes the item that is there, raises the end, or yields a future of the running
// loop that a ring (or the stream's timed look) completes when there is something. A cancelled await is never stepped
// again, so what it would have taken stays in the stream.
template <class Tag>
struct PollNext {
  pybind11::object stream;
  PollStream* s = nullptr;
  std::function<void(pybind11::handle)> schedule;
  const char* what = "stream";
  pybind11::object fut = pybind11::none();
  pybind11::object fut_loop = pybind11::none();  // the loop of fut, or of this await's last bare yield
  bool turned = false;  // this await gave the loop its turn
  bool over = false;    // returned its item: kept by its stream for the next await, holding nothing

  // Its item returned: the stream keeps it as the object of its next await (made afresh costs an
  // instance of the class per item); it lets go of the stream and any future.
  void retire(pybind11::handle self) {
    if (!s) return;
    pybind11::object keep = std::move(stream);  // the stream lives until it holds this one
    PollStream* st = std::exchange(s, nullptr);
    fut = pybind11::none();
    fut_loop = pybind11::none();
    over = true;
    st->spare_next = pybind11::reinterpret_borrow<pybind11::object>(self);
  }

  // What a step gives: the item (returned) or what the task is to see (None: a bare yield).
  struct Sent {
    bool returned = false;
    pybind11::object value;
  };

  Sent step() {
    namespace py = pybind11;
    if (!s) throw py::value_error("this await was cleared by the collector");
    ++g_poll_step;
    const bool fut_spent = !fut.is_none();
    // The running loop: the one this await's task yielded to last (the future it waited on, or a
    // bare yield: the task steps it again on the same loop); for an await's first step, the
    // stream's loop when the task that took the last item steps it there again on the same
    // thread (the next turn of `async for`); else asked (asyncio's ask costs a system call).
    py::object loop;
    if (!fut_loop.is_none()) loop = std::exchange(fut_loop, py::none());
    else if (s->gave_task && s->gave_thread == PyThreadState_Get() && !s->loop.is_none() &&
             current_task_id(s->loop) == s->gave_task)
      loop = s->loop;
    else loop = running_loop();
    if (fut_spent) {  // woken (or stepped again): the future this await waited on is spent
      if (s->waiter.is(fut)) s->waiter = py::none();
      fut = py::none();
    }
    if (!s->waiter.is_none() && !future_is_done(s->waiter)) {
      // A wait left on a loop that is closed now can never be woken: it is forgotten.
      const bool abandoned = !s->loop.is(loop) && PyObject_IsTrue(s->loop.attr("is_closed")().ptr());
      if (!abandoned) throw py::value_error(std::string("this ") + what + " is already awaited by another task");
      s->waiter = py::none();
    }
    if (!s->loop.is(loop)) s->move_to(loop);
    // The loop held by other work since this stream's last step (a consumer on it that blocks):
    // a ring would wake this await two turns late (seen at the next select, its wake-up run at
    // the turn after), so it looks again at each turn instead while that lasts.
    // Held: a gap that long since the last step, or since the ring that woke a wait (the wait
    // itself is the source's gap, not the loop's); free again once a turn after a bare yield came
    // sooner, or a wait ended unwoken (a cancel) (two steps in one turn, a take and the next
    // await's first, say nothing).
    const double now = PollStream::now_s();
    if (s->last_step_s > 0) {
      if (now - s->last_step_s >= s->held_after_s()) s->held = true;
      else if (s->yielded || s->waited) s->held = false;
    }
    s->last_step_s = now;
    s->yielded = s->waited = false;
    // Woken by a ring that looked already and counted a new sample: what came since is read by
    // the take itself.
    const bool woke = std::exchange(s->fresh, false) && fut_spent;
    if (!woke) s->look_safely();
    // Something there already (a consumer slower than its source finds an item at every await):
    // the loop gets a turn first (a bare yield), so such a consumer never keeps the loop from its
    // other tasks; the item is taken as the await resumes (the newest then).
    const bool there = !s->closed && ((woke && s->counted_new) || s->ready_noting());
    if (!turned && there) {
      turned = s->yielded = true;
      fut_loop = std::move(loop);
      return {false, py::none()};
    }
    if (there) {
      if (std::optional<py::object> item = s->take_item()) {
        s->gave_thread = PyThreadState_Get();
        s->gave_task = current_task_id(loop);
        return {true, std::move(*item)};
      }
    }
    if (s->ended) {
      s->stop_timer();
      s->raise_end();
    }
    turned = true;  // the wait gives the loop its turn
    if (s->held) {
      s->yielded = true;
      fut_loop = std::move(loop);
      return {false, py::none()};
    }
    PyObject* made = poll_api().wait_future(loop.ptr());
    if (!made) throw py::error_already_set();
    fut = py::reinterpret_steal<py::object>(made);
    fut_loop = loop;
    s->waiter = fut;
    s->waited = true;
    schedule(stream);
    // Looked at again once armed: what came meanwhile rang no bell for this wait.
    s->look_safely();
    s->wake_pending();
    // What the task is to see: the future through its own iterator (which marks it awaited).
    PyObject* it = Py_TYPE(fut.ptr())->tp_as_async->am_await(fut.ptr());
    if (!it) throw py::error_already_set();
    py::object iter = py::reinterpret_steal<py::object>(it);
    PyObject* yielded = PyIter_Next(iter.ptr());
    if (yielded) return {false, py::reinterpret_steal<py::object>(yielded)};
    if (PyErr_Occurred()) throw py::error_already_set();
    return {false, py::none()};  // woken already: the item is taken at the next turn (a bare yield)
  }

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(stream.ptr());
    Py_VISIT(fut.ptr());
    Py_VISIT(fut_loop.ptr());
    return 0;
  }
  void clear() {
    fut = pybind11::none();
    fut_loop = pybind11::none();
    stream = pybind11::object();
    s = nullptr;
  }

  // The type's own iterator slots (no Python method between the task and the step): the item is
  // handed back as a value (am_send), or through StopIteration (tp_iternext, __next__).
  static PollNext* of(PyObject* self) { return &value_of<PollNext>(self); }
  static PySendResult send_slot(PyObject* self, PyObject* /*arg*/, PyObject** result) {
    bool returned = false;
    *result = c_entry([&]() -> PyObject* {
      PollNext* n = of(self);
      if (n->over) throw pybind11::value_error(std::string("this await of a ") + n->what + " has returned its item");
      Sent r = n->step();
      returned = r.returned;
      if (returned) n->retire(self);
      return r.value.release().ptr();
    });
    if (!*result) return PYGEN_ERROR;
    return returned ? PYGEN_RETURN : PYGEN_NEXT;
  }
  static PyObject* next_slot(PyObject* self) {
    PyObject* value = nullptr;
    const PySendResult r = send_slot(self, Py_None, &value);
    if (r != PYGEN_RETURN) return value;
    // The item ends the await: StopIteration carries it (a tuple or an exception as its one argument).
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (!stop) return nullptr;
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
    return nullptr;
  }

  static void add_class(pybind11::module_& m, const char* name) {
    namespace py = pybind11;
    py::class_<PollNext>(m, name, py::custom_type_setup([](PyHeapTypeObject* heap) {
                           gc_setup<PollNext>(heap);
                           heap->ht_type.tp_iternext = &PollNext::next_slot;
                           heap->as_async.am_send = &PollNext::send_slot;
                         }),
                         "One await of a stream's next item (what its __anext__ gives).")
        .def("__await__", [](py::object self) -> Typed<"Self"> { return Typed<"Self">(self); })
        .def("__iter__", [](py::object self) -> Typed<"Self"> { return Typed<"Self">(self); });
  }
};

// __anext__: one await of the stream.
template <class Tag, class T>
pybind11::object poll_anext(pybind11::object self, const char* what) {
  PollStream& st = value_of<T>(self);
  // The last await's object, when nobody else holds it: taken again, as new.
  static PyTypeObject* const next_type = reinterpret_cast<PyTypeObject*>(pybind11::type::of<PollNext<Tag>>().ptr());
  if (st.spare_next && Py_TYPE(st.spare_next.ptr()) == next_type && Py_REFCNT(st.spare_next.ptr()) == 1) {
    pybind11::object again = std::move(st.spare_next);
    st.spare_next = pybind11::object();
    PollNext<Tag>& next = value_of<PollNext<Tag>>(again);
    next.stream = self;
    next.s = &st;
    next.what = what;
    next.turned = next.over = false;
    return again;
  }
  PollNext<Tag> next;
  next.stream = self;
  next.s = &value_of<T>(self);
  next.schedule = [](pybind11::handle h) { poll_schedule<T>(h); };
  next.what = what;
  return pybind11::cast(std::move(next));
}

// aclose(): ends the stream at once (a waiting consumer's iteration ends); an awaitable.
inline pybind11::object poll_aclose(PollStream& s, const char* qualname) {
  s.ended = true;
  s.closed = true;
  s.events.clear();
  s.tail = pybind11::none();
  s.stop_timer();
  s.wake();
  return pybind11::module_::import("tarvik._call_queue")
      .attr("call_now")(pybind11::cpp_function([]() { return pybind11::none(); }), pybind11::tuple(),
                        pybind11::dict(), qualname);
}

}  // namespace tarvik::bind
