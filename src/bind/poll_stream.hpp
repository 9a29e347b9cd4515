// An async iterator that a timer of the event loop feeds (no thread of its own, none per await):
// every kPollS while the stream is open the timer looks at its source and completes the waiting
// consumer's future. Two kinds of source:
// - samples (telemetry, video frames): one slot, latest wins; `skipped` counts the samples the
//   consumer never got;
// - events (the drone's texts): a bounded queue, oldest first; when it is full the oldest is let
//   go and `dropped` counts it, with the events the source itself could no longer give.
// The stream ends when the source says so (with its error, when it has one). Header only: the
// tarvik and velkiron modules each make their stream classes from it (a class T derived from
// PollStream, registered by its module).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <utility>

namespace tarvik::bind {

struct PollSource {
  using object = pybind11::object;
  // Samples: the newest sample's mark (changes with each new one; None: none yet), the sample,
  // and how many were stored so far (when the source counts them).
  std::function<object()> mark;
  std::function<object()> value;
  std::function<long long()> count;
  bool mark_is_time = false;  // the mark is the sample's receive time (else the stream notes when it saw it)
  // Events: those that came since the last take, oldest first; `lost` grows by the events the
  // source could no longer give.
  std::function<pybind11::list(long long& lost)> take;
  // None: it goes on; an exception: ended with it; anything else: ended.
  std::function<object()> ended;
};

struct PollStream {
  static constexpr double kPollS = 0.01;

  PollSource source;
  pybind11::object token = pybind11::none();  // the mark of the last sample counted
  pybind11::object seen = pybind11::none();   // receive time of the last sample counted
  long long unread = 0;
  long long counted = 0;  // the source's count when last looked at
  long long skipped = 0;
  pybind11::object received = pybind11::none();  // receive time of the sample last given
  std::deque<pybind11::object> events;
  std::size_t max_events = 0;
  long long dropped = 0;
  pybind11::object waiter = pybind11::none();
  pybind11::object timer = pybind11::none();
  pybind11::object loop = pybind11::none();
  bool ended = false;
  pybind11::object end_error = pybind11::none();

  // Starts counting from what the source holds now: only what comes later is given.
  void start() {
    if (!source.mark) return;
    token = source.mark();
    counted = source.count ? source.count() : 0;
  }

  // Notes new samples or events and whether the stream has ended.
  void look() {
    if (ended) return;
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
    pybind11::object end = source.ended();
    if (!end.is_none()) {
      ended = true;
      if (PyExceptionInstance_Check(end.ptr())) end_error = end;
      return;
    }
    if (!source.mark) return;
    pybind11::object t = source.mark();
    if (!t.is_none() && !t.equal(token)) {
      token = t;
      seen = source.mark_is_time ? t : pybind11::module_::import("time").attr("monotonic")();
      // Every report stored since the last look, also those that came while nobody looked.
      const long long n = source.count ? source.count() : counted + 1;
      if (n > counted) unread += n - counted;
      counted = n;
    }
  }

  // Completes the waiting consumer when there is something to give.
  void serve() {
    if (waiter.is_none()) return;
    if (PyObject_IsTrue(waiter.attr("done")().ptr())) {  // its task was cancelled
      waiter = pybind11::none();
      return;
    }
    if (!events.empty()) {
      pybind11::object value = std::move(events.front());
      events.pop_front();
      give(value);
    } else if (unread > 0) {
      pybind11::object value = source.value();
      skipped += unread - 1;
      unread = 0;
      received = seen;
      give(value);
    } else if (ended) {
      pybind11::object w = std::exchange(waiter, pybind11::none());
      if (end_error.is_none())
        w.attr("set_exception")(pybind11::reinterpret_borrow<pybind11::object>(PyExc_StopAsyncIteration)());
      else
        w.attr("set_exception")(end_error);
    }
  }

  void stop_timer() {
    if (!timer.is_none()) timer.attr("cancel")();
    timer = pybind11::none();
  }

  // A failed look ends the stream with its error: the consumer gets it rather than waiting for ever.
  void look_and_serve() {
    try {
      look();
    } catch (pybind11::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      ended = true;
      unread = 0;
      end_error = e.value();
    }
    serve();
  }

 private:
  void give(const pybind11::object& value) {
    pybind11::object w = std::exchange(waiter, pybind11::none());
    w.attr("set_result")(value);
  }
};

template <class T>
void poll_schedule(pybind11::handle self);

template <class T>
void poll_tick(pybind11::object weak) {
  pybind11::object self = weak();
  if (self.is_none()) return;
  PollStream& s = self.cast<T&>();
  s.timer = pybind11::none();
  s.look_and_serve();
  if (!s.ended) poll_schedule<T>(self);
}

// The timer holds the stream only weakly: a stream the program drops is collected.
template <class T>
void poll_schedule(pybind11::handle self) {
  PollStream& s = self.cast<T&>();
  if (!s.timer.is_none() || s.ended || s.loop.is_none()) return;
  pybind11::object weak = pybind11::weakref(self);
  try {
    s.timer = s.loop.attr("call_later")(PollStream::kPollS,
                                        pybind11::cpp_function([weak]() { poll_tick<T>(weak); }));
  } catch (pybind11::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;  // the loop is closed: nothing more comes
    s.ended = true;
  }
}

// __anext__: a future of the running loop, completed at once when something is there.
template <class T>
pybind11::object poll_anext(pybind11::object self, const char* what) {
  PollStream& s = self.cast<T&>();
  pybind11::object loop = pybind11::module_::import("asyncio").attr("get_running_loop")();
  if (!s.waiter.is_none() && !PyObject_IsTrue(s.waiter.attr("done")().ptr()))
    throw pybind11::value_error(std::string("this ") + what + " is already awaited by another task");
  if (!s.loop.is(loop)) {
    s.stop_timer();
    s.loop = loop;
  }
  s.waiter = loop.attr("create_future")();
  pybind11::object fut = s.waiter;
  s.look_and_serve();
  if (s.ended) s.stop_timer();
  else poll_schedule<T>(self);
  return fut;
}

// aclose(): ends the stream at once (a waiting consumer's iteration ends); an awaitable.
inline pybind11::object poll_aclose(PollStream& s, const char* qualname) {
  s.ended = true;
  s.events.clear();
  s.unread = 0;
  s.stop_timer();
  s.serve();
  return pybind11::module_::import("tarvik._call_queue")
      .attr("call_now")(pybind11::cpp_function([]() { return pybind11::none(); }), pybind11::tuple(),
                        pybind11::dict(), qualname);
}

}  // namespace tarvik::bind
