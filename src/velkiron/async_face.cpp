// velkiron.AsyncVelkiron: the facade's method table again, each method a coroutine of the same
// name, parameters and result. A call is awaited through tarvik's coroutine type: the blocking
// method of the library runs on one of the drone's two call queues (tarvik._call_queue; one for
// stick motions, one for the rest, each one thread per drone however many calls are pending; a
// third for disconnecting, so that it never waits behind them) and
// its end completes the awaitable; telemetry reads that never wait run at once on the awaiting
// thread. Cancelling a motion (manual_fly, hover, a flight-controller run) leaves the drone still.
// What the program hands in as a callable (manual_fly's on_frame, a download's progress) is called
// on the event loop, never on a queue's thread, and a method the program put in the table's place
// (a subclass, a journal of its own) runs on the awaiting thread.
//
// Telemetry streams (`async for data in drone.flight_data()`): one slot, latest wins. A timer of
// the event loop looks at the report's receive time every 10 ms while the stream is open, counts
// the reports the consumer did not take (`skipped`), and the consumer always gets the newest one;
// the stream ends when the drone is disconnected and raises DroneConnectionError when the link
// was lost.
#include <pybind11/pybind11.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "bind/running_loop.hpp"
#include "bind/typed.hpp"
#include "velkiron/async_face.hpp"
#include "velkiron/facade.hpp"
#include "velkiron/method.hpp"

namespace velkiron {

py::module_& queue_module() {
  static py::module_* m = new py::module_(py::module_::import("tarvik._call_queue"));  // kept for the process
  return *m;
}

py::object drive(DriveStep step, const std::string& qualname) {
  static PyObject* make = py::object(queue_module().attr("drive")).release().ptr();  // kept for the process
  return py::reinterpret_borrow<py::object>(make)(
      py::cpp_function([step = std::move(step)](py::object sent, py::object error) { return step(sent, error); }),
      qualname);
}

bool is_library_coroutine(py::handle obj) {
  static PyObject* type = py::object(py::module_::import("tarvik._coroutine").attr("Coroutine")).release().ptr();
  return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(type);
}

void leave_still_now(py::handle drone) {
  py::object link = py::getattr(field(drone, Name("_server")), "_taskcontroller", py::none());
  if (link.is_none()) return;
  // What moves stops, nothing is latched: the next command flies.
  if (py::hasattr(link, "halt_motion"))
    link.attr("halt_motion")();
  else if (py::hasattr(link, "stop_motion"))
    link.attr("stop_motion")();
}

namespace {

using tarvik::bind::Typed;

const Name kDroneField("_drone"), kCallsField("_calls"), kMotionsField("_motions"), kEndingField("_ending"),
    kSafetyField("_safety"), kHoverField("_hover"), kVelkironClass("Velkiron"),
    kConnectionError("DroneConnectionError"), kCommandLoggerField("_command_logger"), kCommandLoggerClass("CommandLogger");

constexpr double kStreamPollS = 0.01;


// Reads that never wait: made at once on the awaiting thread.
const std::unordered_set<std::string>& read_now() {
  static const auto* names = [] {
    auto* s = new std::unordered_set<std::string>{"get_photo_url", "get_video_url"};
    for (const MethodSpec& spec : telemetry_methods()) s->insert(spec.name);
    return s;
  }();
  return *names;
}

// Stick motions: on the motion queue, and a cancel leaves the drone still.
bool is_motion(const std::string& name) { return name == "manual_fly" || name == "hover"; }

// Calls that end what the others wait for: on a queue of their own, never behind them.
bool is_ending(const std::string& name) { return name == "disconnect" || name == "stop_manual_control"; }

// Calls that bring the drone down: on a lane of their own, never behind a download or a command.
bool is_safety(const std::string& name) { return name == "land" || name == "disarm"; }

// The parameters through which the program hands in a callable.
bool is_user_callable_param(const std::string& name) { return name == "on_frame" || name == "progress"; }

// Whether `fn` (fetched from the blocking facade through its attribute hook) is the library's own
// method, alone or inside the stock call journal's wrapper, so that it may run on a queue.
bool library_call(py::handle drone, py::handle fn, const std::string& name) {
  if (is_table_method(fn)) return true;
  py::object in_class = py::getattr(py::type::of(drone), name.c_str(), py::none());
  if (!is_table_method(in_class)) return false;  // a subclass's method
  py::object own = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(drone.ptr(), nullptr));
  if (own && py::dict(own).contains(name.c_str())) return false;  // put on the instance
  PyErr_Clear();
  py::module_ journal = py::module_::import("tarvik.logging.command_logger");
  if (!py::type::of(fn).is(journal.attr("LoggedCall"))) return false;
  return py::type::of(field(drone, kCommandLoggerField)).is(global(kCommandLoggerClass));
}

[[noreturn]] void raise_held(const py::object& exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// A callable the program handed in: its first error, and how its calls reach the event loop
// (touched with the GIL held only).
struct Handed {
  py::object error;
  py::object post;  // the loop's call_soon_threadsafe once a call was handed to it
};
using ErrorSlot = std::shared_ptr<Handed>;

// On the library's thread: waits (at most a second, without the GIL) until the loop has run the
// calls handed to it so far, so that an error of the last of them is not missed.
void drain(const ErrorSlot& slot) {
  if (!slot->post) return;
  py::object event = py::module_::import("threading").attr("Event")();
  try {
    slot->post(event.attr("set"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
    return;  // the loop has been closed
  }
  event.attr("wait")(1.0);
}

// A callable of the program, called on the event loop instead of on the thread that reports. Its
// error is kept in `slot` and raised from the next report's call on the library's thread, so the
// blocking call ends as the blocking face ends it (a flight stopped, a download aborted).
py::object on_loop(py::handle user, const ErrorSlot& slot) {
  if (user.is_none() || !PyCallable_Check(user.ptr())) return py::reinterpret_borrow<py::object>(user);
  if (py::isinstance<py::capsule>(user)) return py::reinterpret_borrow<py::object>(user);
  py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
  py::object post = loop.attr("call_soon_threadsafe");
  py::object target = py::reinterpret_borrow<py::object>(user);
  py::object guarded = py::cpp_function([target, slot](py::args args) {
    try {
      target(*args);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      if (!slot->error) slot->error = e.value();
    }
  });
  return py::cpp_function([post, guarded, slot](py::args args) {
    if (slot->error) raise_held(slot->error);
    slot->post = post;
    py::list call;
    call.append(guarded);
    for (py::handle a : args) call.append(a);
    try {
      post(*call);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_RuntimeError)) throw;  // the loop has been closed: nobody awaits any more
    }
  });
}

// fn, whose result gives way to the error of the program's callable when one came.
py::object raising_held(py::object fn, const ErrorSlot& slot) {
  return py::cpp_function([fn, slot](py::args args, py::kwargs kwargs) -> py::object {
    py::object r;
    try {
      r = fn(*args, **kwargs);
    } catch (py::error_already_set& e) {
      if (slot->error && e.matches(PyExc_Exception)) raise_held(slot->error);
      throw;
    }
    drain(slot);
    if (slot->error) raise_held(slot->error);
    return r;
  });
}

py::object still_on_cancel(py::handle drone) {
  py::object d = py::reinterpret_borrow<py::object>(drone);
  return py::cpp_function([d]() { leave_still_now(d); });
}

// The blocking facade's logger, as the asyncio face gives it: a line logged on a call queue's
// thread is handed to the event loop (the program's logging handlers run there, never on the
// queue's thread); on the loop's own thread, or before any loop, it is logged at once. Every
// other attribute is the logger's own.
struct LoopLog {
  py::object logger;
  py::object loop = py::none();
};

const Name kLogField("_log");

bool is_level(const std::string& name) {
  return name == "debug" || name == "info" || name == "warning" || name == "error" || name == "critical" ||
         name == "log";
}

py::object loop_log_attr(py::object self, const std::string& name) {
  py::object attr = self.cast<LoopLog&>().logger.attr(name.c_str());
  if (!is_level(name)) return attr;
  return py::cpp_function([self, attr](py::args args, py::kwargs kwargs) -> py::object {
    py::object loop = self.cast<LoopLog&>().loop;
    py::module_ aio = py::module_::import("asyncio");
    if (loop.is_none() || aio.attr("_get_running_loop")().is(loop) || truthy(loop.attr("is_closed")()))
      return attr(*args, **kwargs);
    py::object call = py::module_::import("functools").attr("partial")(attr, *args, **kwargs);
    try {
      loop.attr("call_soon_threadsafe")(call);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_RuntimeError)) throw;
      return attr(*args, **kwargs);  // the loop closed meanwhile
    }
    return py::none();
  });
}

// The loop the facade's lines go to: the one running this call.
void note_loop(py::handle self) {
  py::object log = field(field(self, kDroneField), kLogField);
  if (!py::isinstance<LoopLog>(log)) return;
  log.cast<LoopLog&>().loop = tarvik::bind::running_loop();
}

bool in_running_loop() { return !tarvik::bind::running_loop_or_none().is_none(); }

// make() when a loop runs; made outside one (asyncio.run(drone.connect())), a coroutine that
// makes it at its first step, on the loop that runs it.
py::object on_first_step(std::function<py::object()> make, const std::string& qualname) {
  if (in_running_loop()) return make();
  auto made = std::make_shared<bool>(false);
  return drive(
      [make = std::move(make), made](py::object sent, py::object error) -> py::tuple {
        if (!error.is_none()) raise_held(error);
        if (*made) return py::make_tuple(true, sent);
        *made = true;
        return py::make_tuple(false, make());
      },
      qualname);
}

// Connecting, undone when its await is cancelled: a disconnect on the ending queue ends a connect
// under way, and one that still ends connected disconnects at once (off the event loop).
py::object connect_call(py::handle self, py::object connect, py::object result, const std::string& qualname) {
  py::object drone = field(self, kDroneField);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  py::object run = py::cpp_function([connect, drone, result, cancelled]() -> py::object {
    py::object r = connect();
    if (cancelled->load()) drone.attr("disconnect")();
    return result.is_none() ? r : result;
  });
  py::object ending = field(self, kEndingField);
  py::object undo = py::cpp_function([drone, ending, cancelled]() {
    cancelled->store(true);
    try {
      ending.attr("post")(drone.attr("disconnect"));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;  // the queue is closed: the connect still undoes itself
    }
  });
  return field(self, kCallsField).attr("call")(run, py::tuple(), py::dict(), undo, qualname);
}

py::object call_on(py::handle self, const Name& queue, py::object fn, py::tuple args, py::dict kwargs,
                   py::object on_cancel, const std::string& qualname) {
  return field(self, queue).attr("call")(fn, args, kwargs, on_cancel, qualname);
}

// The drone's commands awaited without a queue take turns, as the queue ran them: one at a time, in
// the order awaited; a command cancelled before its turn is never sent. Touched on the loop's
// thread (GIL held) only.
struct CommandTurns {
  bool busy = false;
  std::deque<py::object> waiting;  // loop futures, completed when the turn is theirs

  // The turn goes to the first waiter still waiting (its future completed), else it is free.
  void pass_on() {
    busy = false;
    while (!waiting.empty()) {
      py::object next = std::move(waiting.front());
      waiting.pop_front();
      try {
        if (truthy(next.attr("done")())) continue;  // cancelled meanwhile
        next.attr("set_result")(py::none());
        busy = true;
        return;
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // its loop has been closed: nobody waits there
      }
    }
  }
};

const Name kTurnsField("_turns");

// One awaited command's hold on the turns; a coroutine dropped unfinished (its loop closed) lets
// go of its turn as it goes.
struct TurnHold {
  py::object turns;  // the CommandTurns object
  py::object waiter = py::none();  // a weak reference to the future of the wait for the turn
  bool begun = false;
  bool held = false;
  AwaitedCommand how;  // noted when the command's task runs awaited
  void release() {
    if (!std::exchange(held, false)) return;
    turns.cast<CommandTurns&>().pass_on();
  }
  ~TurnHold() {
    if (!held || !Py_IsInitialized()) return;
    try {
      release();
    } catch (...) {
    }
  }
};

// A command row of the library, awaited without a queue: the blocking method runs on the awaiting
// (loop's) thread under tarvik's awaited_call, so its command task sends at once and gives the
// coroutine that the link's reply completes. A task that would hold the thread (a timed light
// effect) is refused before anything runs and goes on the call queue instead.
// A command that brings the drone down (`takes_turn` false) takes no turn: it is never held behind
// another command.
py::object direct_call(py::handle self, py::object fn, py::tuple args, py::dict kwargs, const std::string& qualname,
                       bool takes_turn) {
  py::object me = py::reinterpret_borrow<py::object>(self);
  auto hold = std::make_shared<TurnHold>();
  hold->turns = field(self, kTurnsField);
  auto run = [me, fn, args, kwargs, qualname, hold]() -> py::tuple {
    py::object r;
    try {
      static PyObject* call = py::object(queue_module().attr("awaited_call")).release().ptr();  // kept
      awaited_command() = {};
      r = py::reinterpret_borrow<py::object>(call)(fn, args, kwargs);
      hold->how = std::exchange(awaited_command(), {});
    } catch (py::error_already_set& e) {
      awaited_command() = {};
      if (!e.matches(queue_module().attr("NotAwaitable"))) {
        hold->release();
        throw;
      }
      return py::make_tuple(false, call_on(me, kCallsField, fn, args, kwargs, py::none(), qualname));
    }
    if (is_library_coroutine(r)) return py::make_tuple(false, r);
    hold->release();
    return py::make_tuple(true, r);
  };
  return drive(
      [me, hold, run, takes_turn](py::object sent, py::object error) -> py::tuple {
        if (!hold->begun) {
          hold->begun = true;
          if (!takes_turn) return run();
          CommandTurns& turns = hold->turns.cast<CommandTurns&>();
          if (turns.busy) {
            py::object waiter = tarvik::bind::running_loop().attr("create_future")();
            turns.waiting.push_back(waiter);
            hold->waiter = py::weakref(waiter);
            return py::make_tuple(false, waiter);
          }
          turns.busy = true;
          hold->held = true;
          return run();
        }
        if (!hold->waiter.is_none()) {  // the wait for the turn ended
          py::object w = hold->waiter();
          hold->waiter = py::none();
          if (!w.is_none() && truthy(w.attr("done")()) && !truthy(w.attr("cancelled")())) hold->held = true;
          if (!error.is_none()) {
            hold->release();
            raise_held(error);
          }
          return run();
        }
        hold->release();  // the command's own awaitable ended
        if (hold->how.noted) return py::make_tuple(true, awaited_result(me, hold->how, sent, error));
        if (!error.is_none()) raise_held(error);
        return py::make_tuple(true, sent);
      },
      qualname);
}

MethodSpec async_spec(const MethodSpec& blocking) {
  MethodSpec spec;
  spec.name = blocking.name;
  spec.params = blocking.params;
  spec.result = "collections.abc.Coroutine[typing.Any, typing.Any, " + blocking.result + "]";
  spec.doc = "Awaitable form of Velkiron." + blocking.name + ": " + blocking.doc;
  const std::string name = blocking.name;
  const std::vector<Param> params = blocking.params;
  const std::string qualname = "AsyncVelkiron." + name;
  const bool awaits_task = blocking.awaits_task;
  spec.impl = [name, params, qualname, awaits_task](py::handle self, const Args& a) -> py::object {
    if (!in_running_loop()) {
      py::object me = py::reinterpret_borrow<py::object>(self);
      py::list held;  // the arguments, kept for the first step
      py::dict held_kw;
      for (std::size_t i = 0; i < params.size(); ++i) {
        py::object v = py::reinterpret_borrow<py::object>(a[i]);
        if (params[i].keyword_only) held_kw[py::str(params[i].name)] = v;
        else held.append(v);
      }
      return on_first_step([me, held, held_kw, name]() { return me.attr(name.c_str())(*held, **held_kw); },
                           qualname);
    }
    note_loop(self);
    py::object drone = field(self, kDroneField);
    py::object fn = drone.attr(name.c_str());  // through the call journal, on this thread
    py::list pos;
    py::dict kw;
    auto slot = std::make_shared<Handed>();
    bool hands_in = false;
    for (std::size_t i = 0; i < params.size(); ++i) {
      py::object v = py::reinterpret_borrow<py::object>(a[i]);
      if (is_user_callable_param(params[i].name) && !v.is_none()) {
        v = on_loop(v, slot);
        hands_in = true;
      }
      if (params[i].keyword_only) kw[params[i].name] = v;
      else pos.append(v);
    }
    py::tuple args(pos);
    if (read_now().count(name) || !library_call(drone, fn, name))
      return queue_module().attr("call_now")(fn, args, kw, qualname);
    if (name == "connect") return connect_call(self, fn, py::none(), qualname);
    // A command of one task: sent from here, completed by the drone's reply (no queue's thread).
    if (awaits_task && !is_motion(name) && !hands_in && is_table_method(fn))
      return direct_call(self, fn, args, kw, qualname, !is_safety(name));
    if (hands_in) fn = raising_held(fn, slot);
    if (name == "hover") return call_on(self, kHoverField, fn, args, kw, still_on_cancel(drone), qualname);
    if (is_motion(name)) return call_on(self, kMotionsField, fn, args, kw, still_on_cancel(drone), qualname);
    if (is_safety(name)) return call_on(self, kSafetyField, fn, args, kw, py::none(), qualname);
    if (is_ending(name)) return call_on(self, kEndingField, fn, args, kw, py::none(), qualname);
    return call_on(self, kCallsField, fn, args, kw, py::none(), qualname);
  };
  return spec;
}

py::object init(py::handle self, const Args& a, const std::vector<Param>& params) {
  py::dict kw;
  for (std::size_t i = 0; i < params.size(); ++i) kw[params[i].name] = a[i];
  py::object drone = global(kVelkironClass)(**kw);
  set_field(self, kDroneField, drone);
  py::object log = field(drone, kLogField);
  if (!log.is_none()) set_field(drone, kLogField, py::cast(LoopLog{log}));
  py::object queue = queue_module().attr("CallQueue");
  set_field(self, kCallsField, queue("drone-calls"));
  set_field(self, kMotionsField, queue("drone-motion"));
  set_field(self, kEndingField, queue("drone-ending"));  // its thread comes with its first call
  set_field(self, kSafetyField, queue("drone-safety"));
  set_field(self, kHoverField, queue("drone-hover"));
  set_field(self, kTurnsField, py::cast(CommandTurns{}));
  return py::none();
}

// --- telemetry streams --------------------------------------------------------------------------

enum class StreamKind { FlightData, Position, Battery, State, Frame };

// What a stream follows: the newest sample's mark (it changes with every new sample; None: none
// yet), the sample itself, and whether it has ended (None: it goes on; an exception: ended with
// it; anything else: ended).
struct Source {
  std::function<py::object()> mark;
  std::function<py::object()> value;
  std::function<py::object()> ended;
  std::function<long long()> count;  // reports stored so far, when the source counts them
  bool mark_is_time = false;  // the mark is the sample's receive time (else the stream notes when it saw it)
};

struct StreamPy {
  Source source;
  py::object token;   // the mark of the last sample counted
  py::object seen = py::none();  // receive time of the last sample counted
  long long unread = 0;
  long long counted = 0;  // the source's count when last looked at
  long long skipped = 0;
  py::object received = py::none();  // receive time of the sample last given
  py::object waiter = py::none();
  py::object timer = py::none();
  py::object loop = py::none();
  bool ended = false;
  py::object end_error = py::none();
};

Source telemetry_source(py::object drone, py::object getter, const Name* entry) {
  Source src;
  src.mark = [drone, entry] { return received_time(datacenter(drone), *entry); };
  src.count = [drone, entry] { return received_count(datacenter(drone), *entry).cast<long long>(); };
  src.value = [drone, getter] { return getter(drone); };
  src.ended = [drone]() -> py::object {
    if (link_lost(drone))
      return global(kConnectionError)("the link to the drone was lost: the telemetry stream ended",
                                      py::arg("ip") = field(drone, Name("_config")).attr("network").attr("drone_ip"));
    return truthy(connected_now(drone)) ? py::none() : py::object(py::bool_(true));
  };
  src.mark_is_time = true;
  return src;
}

// Notes a new sample and whether the stream has ended.
void look(StreamPy& s) {
  if (s.ended) return;
  py::object end = s.source.ended();
  if (!end.is_none()) {
    s.ended = true;
    if (PyExceptionInstance_Check(end.ptr())) s.end_error = end;
    return;
  }
  py::object t = s.source.mark();
  if (!t.is_none() && !t.equal(s.token)) {
    s.token = t;
    s.seen = s.source.mark_is_time ? t : py::module_::import("time").attr("monotonic")();
    // Every report stored since the last look, also those that came while nobody looked.
    // (A report counted at the last look whose mark is seen only now was counted then.)
    const long long n = s.source.count ? s.source.count() : s.counted + 1;
    if (n > s.counted) s.unread += n - s.counted;
    s.counted = n;
  }
}

// Completes the waiting consumer when there is something to give.
void serve(StreamPy& s) {
  if (s.waiter.is_none()) return;
  if (truthy(s.waiter.attr("done")())) {  // its task was cancelled
    s.waiter = py::none();
    return;
  }
  if (s.unread > 0) {
    py::object value = s.source.value();
    s.skipped += s.unread - 1;
    s.unread = 0;
    s.received = s.seen;
    py::object w = std::move(s.waiter);
    s.waiter = py::none();
    w.attr("set_result")(value);
  } else if (s.ended) {
    py::object w = std::move(s.waiter);
    s.waiter = py::none();
    if (s.end_error.is_none())
      w.attr("set_exception")(py::reinterpret_borrow<py::object>(PyExc_StopAsyncIteration)());
    else
      w.attr("set_exception")(s.end_error);
  }
}

void stop_timer(StreamPy& s) {
  if (!s.timer.is_none()) s.timer.attr("cancel")();
  s.timer = py::none();
}

void schedule(py::handle self);

void tick(py::object weak) {
  py::object self = weak();
  if (self.is_none()) return;
  StreamPy& s = self.cast<StreamPy&>();
  s.timer = py::none();
  try {
    look(s);
    serve(s);
  } catch (py::error_already_set& e) {
    // A failed look ends the stream with its error: the consumer gets it rather than waiting for ever.
    if (!e.matches(PyExc_Exception)) throw;
    s.ended = true;
    s.unread = 0;
    s.end_error = e.value();
    serve(s);
    return;
  }
  if (!s.ended) schedule(self);
}

void schedule(py::handle self) {
  StreamPy& s = self.cast<StreamPy&>();
  if (!s.timer.is_none() || s.ended || s.loop.is_none()) return;
  py::object weak = py::weakref(self);
  try {
    s.timer = s.loop.attr("call_later")(kStreamPollS, py::cpp_function([weak]() { tick(weak); }));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;  // the loop is closed: nothing more comes
    s.ended = true;
  }
}

py::object anext(py::object self) {
  StreamPy& s = self.cast<StreamPy&>();
  py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
  if (!s.waiter.is_none() && !truthy(s.waiter.attr("done")()))
    throw py::value_error("this telemetry stream is already awaited by another task");
  if (!s.loop.is(loop)) {
    stop_timer(s);
    s.loop = loop;
  }
  s.waiter = loop.attr("create_future")();
  py::object fut = s.waiter;
  look(s);
  serve(s);
  if (s.ended) stop_timer(s);
  else schedule(self);
  return fut;
}

py::object aclose(py::object self) {
  StreamPy& s = self.cast<StreamPy&>();
  s.ended = true;
  stop_timer(s);
  serve(s);
  return queue_module().attr("call_now")(py::cpp_function([]() { return py::none(); }), py::tuple(), py::dict(),
                                         "TelemetryStream.aclose");
}

template <StreamKind K>
struct Stream : StreamPy {};

const char* getter_name(StreamKind k) {
  switch (k) {
    case StreamKind::FlightData: return "get_flight_data";
    case StreamKind::Position: return "get_position";
    case StreamKind::Battery: return "get_battery";
    case StreamKind::State: return "get_state";
    case StreamKind::Frame: break;
  }
  return "";
}

template <StreamKind K>
py::object new_stream(py::handle self) {
  Stream<K> s;
  const Name* entry = (K == StreamKind::Battery || K == StreamKind::State) ? &kHeartbeatEntry : &kFlightDataEntry;
  s.source = telemetry_source(field(self, kDroneField), global(kVelkironClass).attr(getter_name(K)), entry);
  s.token = s.source.mark();
  s.counted = s.source.count();
  return py::cast(std::move(s));
}

// The decoded frames of a video receiver (tarvik.video's VideoStream): its newest frame each time
// its frame count moved; the stream ends when the receiver stops (with its error, when it failed).
py::object new_frame_stream(py::object receiver) {
  Stream<StreamKind::Frame> s;
  s.source.mark = [receiver] { return py::object(receiver.attr("frame_count")); };
  s.source.value = [receiver] { return py::object(receiver.attr("latest_frame")); };
  s.source.count = [receiver] { return receiver.attr("frame_count").cast<long long>(); };
  s.source.ended = [receiver]() -> py::object {
    py::object state = py::int_(receiver.attr("state"));
    const long v = state.cast<long>();
    if (v == 4) {  // StreamState.ERROR
      std::string why = py::str(receiver.attr("last_error"));
      return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)("the video receiver failed: " + why);
    }
    return v == 5 ? py::object(py::bool_(true)) : py::none();  // StreamState.STOPPED
  };
  s.token = s.source.mark();
  s.counted = s.source.count();
  return py::cast(std::move(s));
}

// One stream class per item type, so the stubs type what `async for` gives.
template <StreamKind K, tarvik::bind::TypeText Item>
void add_stream(py::module_& m, const char* name) {
  py::class_<Stream<K>, StreamPy>(m, name, "A telemetry stream of one drone (see TelemetryStream).")
      .def("__aiter__", [](py::object self) -> Typed<"Self"> { return py::reinterpret_borrow<Typed<"Self">>(self); })
      .def("__anext__", [](py::object self) -> Typed<Item> {
        return py::reinterpret_steal<Typed<Item>>(anext(self).release());
      });
}

std::vector<MethodSpec> stream_methods() {
  auto row = [](const char* name, const char* type, py::object (*make)(py::handle), const char* doc) {
    MethodSpec spec;
    spec.name = name;
    spec.result = type;
    spec.impl = [make](py::handle self, const Args&) { return make(self); };
    spec.doc = doc;
    return spec;
  };
  return {
      row("flight_data", "FlightDataStream", new_stream<StreamKind::FlightData>,
          "An async iterator of each new flight-data report (latest wins: a slow consumer gets the newest)."),
      row("position", "PositionStream", new_stream<StreamKind::Position>,
          "An async iterator of the position at each new flight-data report (latest wins)."),
      row("battery", "BatteryStream", new_stream<StreamKind::Battery>,
          "An async iterator of the battery charge at each new status report (latest wins)."),
      row("state", "StateStream", new_stream<StreamKind::State>,
          "An async iterator of the drone's state at each new status report (latest wins)."),
  };
}

}  // namespace

void add_async_face(py::module_& m) {
  py::class_<CommandTurns>(m, "_CommandTurns", "The turns of a drone's awaited commands (one at a time, in order).")
      .def_property_readonly("busy", [](const CommandTurns& t) { return t.busy; })
      .def_property_readonly("waiting", [](const CommandTurns& t) { return t.waiting.size(); });
  py::class_<LoopLog>(m, "_LoopLog", "The facade's logger as the asyncio face gives it (lines go to the event loop).")
      .def("__getattr__", &loop_log_attr, py::arg("name"))
      .def_property_readonly("_logger", [](const LoopLog& l) { return l.logger; });
  py::class_<StreamPy> base(m, "TelemetryStream",
                            "A telemetry stream of one drone: `async for` yields the newest sample once a new report "
                            "came (latest wins, one sample held); `skipped` counts the reports the consumer did not "
                            "take. It ends when the drone is disconnected (DroneConnectionError when the link was "
                            "lost); `aclose()` ends it at once.");
  base.def_property_readonly("skipped", [](const StreamPy& s) { return s.skipped; },
                             "Reports that came while the consumer was busy and were never given to it.")
      .def_property_readonly("received_time", [](const StreamPy& s) -> Typed<"float | None"> {
        return py::reinterpret_borrow<Typed<"float | None">>(s.received);
      }, "The receive time (on the clock of time.monotonic()) of the report the last sample came from; None before the first.")
      .def("aclose", [](py::object self) -> Typed<"collections.abc.Coroutine[typing.Any, typing.Any, None]"> {
        return py::reinterpret_steal<Typed<"collections.abc.Coroutine[typing.Any, typing.Any, None]">>(
            aclose(self).release());
      }, "Ends the stream: its timer stops, a waiting consumer's iteration ends.");

  add_stream<StreamKind::FlightData, "collections.abc.Awaitable[FlightData]">(m, "FlightDataStream");
  add_stream<StreamKind::Position, "collections.abc.Awaitable[Vector3]">(m, "PositionStream");
  add_stream<StreamKind::Battery, "collections.abc.Awaitable[int]">(m, "BatteryStream");
  add_stream<StreamKind::State, "collections.abc.Awaitable[DroneState]">(m, "StateStream");
  add_stream<StreamKind::Frame, "collections.abc.Awaitable[tarvik.video.Frame]">(m, "FrameStream");

  // The class, made as Velkiron is (a plain class; its state in the instance __dict__).
  py::object cls = plain_class(
      m, "AsyncVelkiron",
      "The drone facade for asyncio: every method of Velkiron as a coroutine of the same name, arguments and "
      "result, telemetry as async streams. `async with` connects on entry and, on leaving, leaves the drone still "
      "and disconnects as the blocking block does. The blocking facade underneath is `blocking`.");

  std::vector<MethodSpec> specs;
  std::vector<Param> init_params;
  for (const MethodSpec& spec : facade_methods()) {
    if (spec.name == "__init__") init_params = spec.params;
    if (spec.name.empty() || spec.name[0] == '_') continue;
    specs.push_back(async_spec(spec));
  }
  specs.push_back({"__init__", init_params, "None",
                   [init_params](py::handle self, const Args& a) { return init(self, a, init_params); },
                   "Builds the blocking facade underneath (Velkiron with the same arguments); connects nothing."});
  for (MethodSpec& s : stream_methods()) specs.push_back(std::move(s));
  specs.push_back(
      {"__aenter__", {}, "collections.abc.Coroutine[typing.Any, typing.Any, Self]",
       [](py::handle self, const Args&) -> py::object {
         py::object me = py::reinterpret_borrow<py::object>(self);
         return on_first_step([me]() -> py::object {
           note_loop(me);
           py::object drone = field(me, kDroneField);
           py::object connect = drone.attr("connect");
           if (!library_call(drone, connect, "connect")) {
             py::object run = py::cpp_function([connect, me]() {
               connect();
               return me;
             });
             return queue_module().attr("call_now")(run, py::tuple(), py::dict(), "AsyncVelkiron.__aenter__");
           }
           return connect_call(me, connect, me, "AsyncVelkiron.__aenter__");
         }, "AsyncVelkiron.__aenter__");
       },
       "Connects (as connect() does) and gives the facade."});
  specs.push_back(
      {"__aexit__",
       {{"exc_type", "type[BaseException] | None"}, {"exc_val", "BaseException | None"},
        {"exc_tb", "types.TracebackType | None"}},
       "collections.abc.Coroutine[typing.Any, typing.Any, bool]",
       [](py::handle self, const Args& a) -> py::object {
         note_loop(self);
         py::object drone = field(self, kDroneField);
         leave_still_now(drone);  // at once, whatever the queues still hold
         py::object exit = drone.attr("__exit__");
         py::tuple args = py::make_tuple(a[0], a[1], a[2]);
         // On the ending queue: a call still waiting on another queue does not hold the way out
         // (the disconnect ends its wait).
         return call_on(self, kEndingField, exit, args, py::dict(), py::none(), "AsyncVelkiron.__aexit__");
       },
       "Leaves the drone still at once, then does what leaving the blocking block does (disconnects); an "
       "exception of the block propagates."});
  add_methods(cls, m, std::move(specs));
  signature_from_init(cls);  // inspect.signature(AsyncVelkiron) shows the constructor's parameters

  auto property = py::module_::import("builtins").attr("property");
  auto add_property = [&](const char* name, const char* type_text, const char* doc, py::object (*get)(py::handle)) {
    MethodImpl impl = [get](py::handle self, const Args&) { return get(self); };
    py::object fget = make_function(cls, m, {name, {}, type_text, impl, doc});
    py::setattr(cls, name, property(fget, py::none(), py::none(), doc));
  };
  add_property("blocking", "Velkiron", "The blocking facade underneath (its calls block the thread).",
               [](py::handle self) { return field(self, kDroneField); });
  add_property("is_connected", "bool", "Whether the facade is connected to the drone.",
               [](py::handle self) { return py::object(field(self, kDroneField).attr("is_connected")); });
  add_property("config", "DroneConfig", "The resolved configuration in force.",
               [](py::handle self) { return py::object(field(self, kDroneField).attr("config")); });
  add_property("default_ip", "str", "The configured drone address.",
               [](py::handle self) { return py::object(field(self, kDroneField).attr("default_ip")); });
  add_methods(cls, m,
              {{"video_frames",
                {{"receiver", "tarvik.video.VideoStream"}},
                "FrameStream",
                [](py::handle, const Args& a) -> py::object {
                  return new_frame_stream(py::reinterpret_borrow<py::object>(a[0]));
                },
                "An async iterator of a running video receiver's decoded frames (from start_video_stream): the "
                "newest frame each time one came (latest wins, `skipped` counts the others); it ends when the "
                "receiver stops."}});
  // The motion that a flight controller runs, awaited: see run_motion.
  add_methods(cls, m,
              {{"run_motion",
                {{"method", "collections.abc.Callable[..., typing.Any]"}, {"args", "tuple[typing.Any, ...] | None", "None"}},
                "collections.abc.Coroutine[typing.Any, typing.Any, typing.Any]",
                [](py::handle self, const Args& a) -> py::object {
                  py::object method = py::reinterpret_borrow<py::object>(a[0]);
                  py::object owner = py::getattr(method, "__self__", py::none());
                  if (owner.is_none() || !py::type::of(owner).is(global(Name("ManualFlightController"))))
                    throw py::type_error(
                        "run_motion takes a bound method of a ManualFlightController (from create_flight_controller)");
                  py::object drone = field(self, kDroneField);
                  py::object flies = py::getattr(owner, "drone", py::none());
                  if (!flies.is(drone))
                    throw py::type_error("run_motion was given a flight controller of another drone (" +
                                         std::string(py::str(py::getattr(flies, "default_ip", py::str("unknown")))) +
                                         "); this facade flies " + std::string(py::str(drone.attr("default_ip"))) +
                                         ": use that drone's run_motion");
                  return call_on(self, kMotionsField, method, a[1].is_none() ? py::tuple() : py::tuple(py::reinterpret_borrow<py::object>(a[1])), py::dict(), still_on_cancel(drone),
                                 "AsyncVelkiron.run_motion");
                },
                "Runs a flight controller's blocking method (controller.fly_to, ...) with `args` on the drone's "
                "motion queue and awaits its result; cancelling the await leaves the drone still."}});
}

}  // namespace velkiron
