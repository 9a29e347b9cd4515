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
// The streams (`async for data in drone.flight_data()`, status_texts) are in async_streams.cpp.
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bind/aio/running_loop.hpp"
#include "bind/interned_key.hpp"
#include "bind/typed.hpp"
#include "tarvik/core/forced_unwind.hpp"
#include "velkiron/async_face.hpp"
#include "velkiron/facade.hpp"
#include "velkiron/names.hpp"
#include "velkiron/method.hpp"

namespace velkiron {

py::module_& queue_module() {
  static py::module_* m = new py::module_(py::module_::import("tarvik._call_queue"));  // kept for the process
  return *m;
}

namespace {

// A Python callable around a C++ function of positional arguments, made without pybind11's
// function machinery (no signature text, no record): the asyncio face makes a few per await.
struct NativeFn {
  PyObject_HEAD
  std::function<py::object(py::handle args)>* fn;
};

PyObject* native_fn_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (kwargs && PyDict_GET_SIZE(kwargs) != 0) {
    PyErr_SetString(PyExc_TypeError, "takes no keyword arguments");
    return nullptr;
  }
  auto* fn = reinterpret_cast<NativeFn*>(self)->fn;
  try {
    return (*fn)(py::handle(args)).release().ptr();
  } catch (const tarvik::ForcedUnwind&) {
    throw;
  } catch (...) {
    py::detail::try_translate_exceptions();  // as a pybind11 function turns it
    return nullptr;
  }
}

void native_fn_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete std::exchange(reinterpret_cast<NativeFn*>(self)->fn, nullptr);
  type->tp_free(self);
  Py_DECREF(type);
}

PyTypeObject* native_fn_type() {
  static PyTypeObject* type = [] {
    PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void*>(&native_fn_call)},
                           {Py_tp_dealloc, reinterpret_cast<void*>(&native_fn_dealloc)},
                           {Py_tp_doc, const_cast<char*>("A step of the asyncio face (C++).")},
                           {0, nullptr}};
    PyType_Spec spec{"velkiron._NativeStep", static_cast<int>(sizeof(NativeFn)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    PyObject* t = PyType_FromSpec(&spec);  // kept for the process
    if (!t) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(t);
  }();
  return type;
}

py::object native_fn(std::function<py::object(py::handle args)> fn) {
  PyTypeObject* type = native_fn_type();
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) throw py::error_already_set();
  reinterpret_cast<NativeFn*>(obj)->fn = new std::function<py::object(py::handle)>(std::move(fn));
  return py::reinterpret_steal<py::object>(obj);
}

}  // namespace

py::object drive(DriveStep step, const std::string& qualname, std::function<void()> on_close) {
  static PyObject* make = py::object(queue_module().attr("drive")).release().ptr();  // kept for the process
  // One callable both steps, given (sent, error), and closes, given nothing: one object an await.
  const bool closes = static_cast<bool>(on_close);
  py::object stepper = native_fn([step = std::move(step), close = std::move(on_close)](py::handle args) -> py::object {
    const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    if (n == 0 && close) {
      close();
      return py::none();
    }
    if (n != 2) throw py::type_error("a step takes (sent, error)");
    return step(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), 1)));
  });
  PyObject* args[] = {stepper.ptr(), tarvik::bind::interned_key(qualname), closes ? stepper.ptr() : Py_None};
  PyObject* r = PyObject_Vectorcall(make, args, 3, nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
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

const Name kCallsField("_calls"), kMotionsField("_motions"), kEndingField("_ending"), kSafetyField("_safety"),
    kSafetyOrderField("_safety_order"), kHoverField("_hover"), kCommandLoggerField("_command_logger"),
    kCommandLoggerClass("CommandLogger");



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
// The safety lane's threads kept (one per call under way, made on demand; an idle one ends): enough
// that calls whose program processors wait for answers that never come leave room; a safety call
// asked while all are busy gets one beyond them, 64 threads at most (bind/aio/call_queue.cpp).
constexpr std::size_t kSafetyThreads = 32;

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
  static PyObject* journal = py::module_::import("tarvik.logging.command_logger").release().ptr();  // kept
  if (!py::type::of(fn).is(py::handle(journal).attr("LoggedCall"))) return false;
  return py::type::of(field(drone, kCommandLoggerField)).is(global(kCommandLoggerClass));
}

// Whether `fn` is the stock call journal's wrapper of one of the library's own methods.
bool journalled_table_method(py::handle fn) {
  static PyObject* wrapped = PyUnicode_InternFromString("__wrapped__");
  py::object inner = py::reinterpret_steal<py::object>(PyObject_GetAttr(fn.ptr(), wrapped));
  if (!inner) {
    PyErr_Clear();
    return false;
  }
  return is_table_method(inner);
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
  py::object loop = tarvik::bind::running_loop();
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
    if (loop.is_none() || tarvik::bind::running_loop_or_none().is(loop) || truthy(loop.attr("is_closed")()))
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
void note_loop(py::handle self, py::object loop) {
  py::object log = field(field(self, kDroneField), kLogField);
  if (!py::isinstance<LoopLog>(log)) return;
  log.cast<LoopLog&>().loop = std::move(loop);
}

void note_loop(py::handle self) { note_loop(self, tarvik::bind::running_loop()); }

bool in_running_loop() { return !tarvik::bind::running_loop_or_none().is_none(); }

// make() when a loop runs; made outside one (asyncio.run(drone.connect())), a coroutine that
// makes it at its first step, on the loop that runs it, as the call made now.
py::object on_first_step(std::function<py::object()> make, const std::string& qualname) {
  if (in_running_loop()) return make();
  auto made = std::make_shared<bool>(false);
  return drive(
      [make = std::move(make), made, place = call_place()](py::object sent, py::object error) -> py::tuple {
        if (!error.is_none()) raise_held(error);
        if (*made) return py::make_tuple(true, sent);
        *made = true;
        CallInOrder call(place);
        return py::make_tuple(false, make());
      },
      qualname);
}

py::object call_on(py::handle self, const Name& queue, py::object fn, py::tuple args, py::dict kwargs,
                   py::object on_cancel, const std::string& qualname);
py::object queued_in_turn(py::handle self, py::object fn, py::tuple args, py::dict kwargs, py::object on_cancel,
                          const std::string& qualname, py::object undo = py::none(),
                          std::function<void()> at_end = {});

// A call's own lines, said on the thread that ran it, handed to its await's end on the loop's
// thread (GIL held on both).
struct LinesOut {
  py::object sayer;
  bool ended = false;
  void hand(py::object s) {
    if (ended) s(); else sayer = std::move(s);
  }
  void end() {
    ended = true;
    if (sayer) std::exchange(sayer, py::object())();
  }
};

// Connecting, undone when its await is cancelled: a disconnect on the ending queue ends a connect
// under way, and one that still ends connected disconnects at once (off the event loop). Where the
// ending queue cannot take the disconnect (closed, or no thread to be had) it runs on a thread of
// the queue's own (joined at its close).
py::object connect_call(py::handle self, py::object connect, py::object result, const std::string& qualname,
                        py::tuple args = py::tuple(), py::dict kwargs = py::dict()) {
  py::object drone = field(self, kDroneField);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // The connect's own lines, said on the queue's thread, are said on the loop's thread as its
  // await ends (before the program's next line); an await that ended first (cancelled) leaves them
  // to the line writer.
  auto lines = std::make_shared<LinesOut>();
  py::object run = py::cpp_function([connect, args, kwargs, drone, result, cancelled, lines]() -> py::object {
    KeptLines kept;
    py::object r;
    try {
      r = connect(*args, **kwargs);
    } catch (...) {
      lines->hand(kept.sayer());
      throw;
    }
    lines->hand(kept.sayer());
    if (cancelled->load()) drone.attr("disconnect")();
    return result.is_none() ? r : result;
  });
  py::object ending = field(self, kEndingField);
  py::object undo = py::cpp_function([drone, ending, cancelled]() {
    cancelled->store(true);
    try {
      ending.attr("post")(drone.attr("disconnect"), true);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      // The last resort: not even a thread of its own could be had. A connect that already ended
      // would stay connected, so the disconnect runs here, on the loop's thread (it also ends a
      // connect under way).
      drone.attr("disconnect")();
    }
  });
  return queued_in_turn(self, run, py::tuple(), py::dict(), undo, qualname, py::none(), [lines] { lines->end(); });
}

py::object call_on(py::handle self, const Name& queue, py::object fn, py::tuple args, py::dict kwargs,
                   py::object on_cancel, const std::string& qualname) {
  return field(self, queue).attr("call")(fn, args, kwargs, on_cancel, qualname);
}

// A turn's wait future: its cancel and completion wake its task whatever a signal handler raises
// meanwhile (tarvik._coroutine's wait futures).
py::object turn_waiter() {
  static PyObject* make = py::object(py::module_::import("tarvik._coroutine").attr("_wait_future")).release().ptr();
  return py::handle(make)(tarvik::bind::running_loop());
}

// The drone's commands awaited without a queue take turns, as the queue ran them: one at a time, in
// the order awaited; a command cancelled before its turn is never sent. Touched with the GIL held,
// from the threads of every loop awaiting the drone: the turn reaches a waiter of another loop
// through that loop's call_soon_threadsafe, never by completing its future from here.
struct CommandTurns {
  bool busy = false;
  // The waits for the turn (each a ticket and the loop future completed when the turn is theirs).
  std::deque<std::pair<std::uint64_t, py::object>> waiting;
  // The ticket of the wait the turn was handed to, until it takes it (0: none). Its future is not
  // held here: a loop closed before it ran the hand-off lets go of it, and so of the wait's hold.
  std::uint64_t handed = 0;
  std::uint64_t tickets = 0;

  // The turn goes to the first waiter still waiting, else it is free. `busy` stays set throughout,
  // so that no command of another thread takes the turn meanwhile. An error handing it (Ctrl-C
  // meanwhile) is raised once the turn went on, so that it is never left with nobody.
  void pass_on(py::handle self) {
    // (Python runs while the turn is handed: the waiter may have taken it and let it go by the
    // time hand() returns, so only this call's own outcome says whether the turn went on.)
    std::optional<py::error_already_set> failure;
    bool went = false;
    while (!went && !waiting.empty()) {
      auto next = std::move(waiting.front());
      waiting.pop_front();
      try {
        went = hand(self, next.first, next.second);
      } catch (py::error_already_set& e) {
        if (!failure) failure.emplace(std::move(e));
      }
    }
    if (!went) {
      handed = 0;
      busy = false;
    }
    if (failure) throw std::move(*failure);
  }

  // Whether the wait `ticket` was handed the turn: it then holds it; otherwise it leaves the queue.
  bool take(std::uint64_t ticket) {
    if (handed == ticket) {
      handed = 0;
      return true;
    }
    std::erase_if(waiting, [ticket](const auto& w) { return w.first == ticket; });
    return false;
  }

 private:
  bool hand(py::handle self, std::uint64_t ticket, const py::object& waiter) {
    if (truthy(waiter.attr("done")())) return false;  // cancelled meanwhile
    py::object loop = waiter.attr("get_loop")();
    handed = ticket;
    if (loop.is(tarvik::bind::running_loop_or_none())) {
      complete_waiter(waiter);
      return true;
    }
    static PyObject* give = py::cpp_function([](py::object turns, std::uint64_t ticket, py::object w) {
                              CommandTurns& t = turns.cast<CommandTurns&>();
                              if (t.handed != ticket) return;  // taken or dropped meanwhile
                              if (!truthy(w.attr("done")())) {
                                complete_waiter(w);
                                return;
                              }
                              t.handed = 0;
                              t.pass_on(turns);
                            }).release().ptr();  // kept for the process
    try {
      loop.attr("call_soon_threadsafe")(py::handle(give), self, ticket, waiter);
      return true;
    } catch (py::error_already_set& e) {
      if (handed == ticket) handed = 0;
      if (!e.matches(PyExc_RuntimeError) || !truthy(loop.attr("is_closed")())) throw;
      return false;  // its loop has been closed: nobody waits there
    }
  }
};

const Name kTurnsField("_turns");

// One awaited command's hold on the turns; a coroutine dropped or closed unfinished lets go of its
// turn, or of its place in the queue, as it goes.
struct TurnHold {
  py::object turns;  // the CommandTurns object
  std::uint64_t ticket = 0;  // of the wait for the turn, while it waits
  std::uint64_t place = 0;   // the call's place in the order of calls, taken as it was made
  bool begun = false;
  bool held = false;
  AwaitedCommand how;  // noted when the command's task runs awaited
  py::object record;   // the call journal's record of the command, while open
  py::object queue;    // the call queue the turn's call went to (none: a direct command)
  // Finishes the journal's record (once): the result (error None), or the error it ended with.
  void end_record(py::handle result, py::handle error) {
    py::object r = std::exchange(record, py::object());
    if (r && !r.is_none()) r.attr("end")(result, error);
  }
  void release() {
    if (!std::exchange(held, false)) return;
    turns.cast<CommandTurns&>().pass_on(turns);
  }
  // The turn's queued call was left unfinished (a cancel, a close): it may still run on the
  // queue's thread, so the turn passes on only once it ended. The queue runs its calls one after
  // another: the release, queued behind it, runs then (a closed queue ran it already).
  // A call that cannot be stopped midway (a wait that looks at no cancel: an FFmpeg open, the
  // viewer) holds the turn at most kCancelledHoldS.
  static void release_after_call(const std::shared_ptr<TurnHold>& hold) {
    if (!hold->held || !hold->queue) return hold->release();
    try {
      hold->queue.attr("post")(py::cpp_function([hold] { hold->release(); }));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      hold->release();  // closed: nothing of it runs any more
      return;
    }
    py::object loop = tarvik::bind::running_loop_or_none();
    if (loop.is_none()) return;
    try {
      loop.attr("call_later")(kCancelledHoldS, py::cpp_function([hold] { hold->release(); }));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_RuntimeError)) throw;  // the loop is closing: the call's end lets go
    }
  }
  static constexpr double kCancelledHoldS = 0.5;
  // The wait for the turn ended: whether the turn came with it.
  void end_wait() {
    if (ticket == 0) return;
    if (turns.cast<CommandTurns&>().take(std::exchange(ticket, 0))) held = true;
  }
  void end_unfinished() {
    end_wait();
    // Closed before its end: recorded as the blocking call records an interrupted one.
    if (record && !record.is_none()) end_record(py::none(), py::module_::import("asyncio").attr("CancelledError")());
  }
  // The turn goes on even when the record's end fails (its error is then raised).
  static void drop(const std::shared_ptr<TurnHold>& hold) {
    try {
      hold->end_unfinished();
    } catch (py::error_already_set&) {
      release_after_call(hold);
      throw;
    }
    release_after_call(hold);
  }
  // Dropped unfinished and unclosed (its loop went): nothing of its call runs for it any more.
  // What Python raises here is reported, and the turn goes on all the same; only what these
  // steps throw is caught (a forced unwind is never caught here).
  ~TurnHold() {
    if (!begun || !Py_IsInitialized()) return;
    reporting([this] { end_unfinished(); });
    reporting([this] { release(); });
  }
  template <class F>
  static void reporting(F&& step) noexcept {
    try {
      step();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("AsyncVelkiron's turn");
    } catch (const std::exception&) {  // a cast or an allocation failed: nothing more to do
    }
  }
};

// The turn's call on the drone's call queue (a command that takes no turn: on the safety queue, so
// that it never waits behind a call under way): (false, its coroutine).
py::tuple queued(TurnHold& hold, py::handle self, py::object fn, py::tuple args, py::dict kwargs, py::object on_cancel,
                 const std::string& qualname, bool takes_turn = true, py::object undo = py::none(),
                 py::object send_turn = py::none()) {
  hold.queue = field(self, takes_turn ? kCallsField : kSafetyField);
  return py::make_tuple(false, hold.queue.attr("call")(fn, args, kwargs, on_cancel, qualname, undo, send_turn));
}

// Runs `run` in the drone's turn (at once when `takes_turn` is false): run gives (true, result) or
// (false, an awaitable whose end ends the turn). `how`, when run noted an awaited command, makes the
// result of the command's outcome.
py::object in_turn(py::handle self, std::function<py::tuple(TurnHold&)> run, const std::string& qualname,
                   bool takes_turn, std::function<void()> at_end = {}) {
  py::object me = py::reinterpret_borrow<py::object>(self);
  auto hold = std::make_shared<TurnHold>();
  hold->turns = field(self, kTurnsField);
  hold->place = call_place();
  auto start = [hold, run]() -> py::tuple {
    py::tuple r;
    try {
      // Run in its turn as the call made then: a LAND sent while it waited refuses its moves.
      CallInOrder call(hold->place);
      r = run(*hold);
    } catch (...) {
      hold->release();
      throw;
    }
    if (truthy(r[0])) hold->release();
    return r;
  };
  return drive(
      [me, hold, start, takes_turn, at_end](py::object sent, py::object error) -> py::tuple {
        if (!hold->begun) {
          hold->begun = true;
          if (!takes_turn) return start();
          CommandTurns& turns = hold->turns.cast<CommandTurns&>();
          if (turns.busy) {
            py::object waiter = turn_waiter();
            // Looked at again: the turn may have been let go while Python ran (another thread).
            if (turns.busy) {
              hold->ticket = ++turns.tickets;
              turns.waiting.emplace_back(hold->ticket, waiter);
              return py::make_tuple(false, waiter);
            }
          }
          turns.busy = true;
          hold->held = true;
          return start();
        }
        if (hold->ticket != 0) {  // the wait for the turn ended
          hold->end_wait();
          if (!error.is_none()) {
            hold->release();
            raise_held(error);
          }
          return start();
        }
        // The awaitable run gave ended: a queued call cancelled (or interrupted) may still run.
        if (at_end) at_end();
        if (!error.is_none() && !PyErr_GivenExceptionMatches(error.ptr(), PyExc_Exception))
          TurnHold::release_after_call(hold);
        else
          hold->release();
        if (hold->how.noted) {
          py::object result;
          try {
            result = awaited_result(me, hold->how, sent, error);
          } catch (py::error_already_set& e) {
            hold->end_record(py::none(), e.value());
            throw;
          }
          hold->end_record(result, py::none());
          return py::make_tuple(true, result);
        }
        if (!error.is_none()) raise_held(error);
        return py::make_tuple(true, sent);
      },
      qualname, [hold] { TurnHold::drop(hold); });
}

// A command row of the library, awaited without a queue: the blocking method runs on the awaiting
// (loop's) thread under tarvik's awaited_call, so its command task sends at once and gives the
// coroutine that the link's reply completes. A task that would hold the thread (a timed light
// effect), or whose processor class is the program's (whatever the row), is refused before
// anything runs and goes on the call queue instead (in the same turn).
// A command that brings the drone down (`takes_turn` false) takes no turn: it is never held behind
// another command, and refused it goes on the safety queue. `fn` inside the stock call journal's wrapper: the record is opened as the
// command is sent and finished when the await ends, as the blocking call's own.
// Ends a safety call's turn as failed unsent (nothing of its own escapes: the call's error goes on).
void end_turn_failed(const py::object& send_turn) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (PyObject* r = PyObject_CallMethod(send_turn.ptr(), "end_failed", nullptr)) Py_DECREF(r);
  else PyErr_Clear();
  PyErr_Restore(type, value, tb);
}

py::object direct_call(py::handle self, py::object fn, py::tuple args, py::dict kwargs, const std::string& qualname,
                       bool takes_turn, bool land = false) {
  py::object me = py::reinterpret_borrow<py::object>(self);
  // A safety call keeps the drone's order of safety calls, asked as the call is made (not when its
  // task first runs): behind an earlier one not yet sent, it goes on the safety queue, whose thread
  // waits for that one's frame (or deems it stuck).
  py::object send_turn = takes_turn ? py::none() : field(me, kSafetyOrderField).attr("ask")(land);
  auto attempt = [me, fn, args, kwargs, qualname, takes_turn, send_turn](TurnHold& hold) -> py::tuple {
    // A turn reached once a disconnect stopped the link sends nothing, as the queue's call would.
    refuse_stopped_link(field(me, kDroneField));
    if (!takes_turn) send_turn.attr("check")();  // an earlier call ended unsent: not in its place
    if (!takes_turn && truthy(send_turn.attr("held")))
      return queued(hold, me, fn, args, kwargs, py::none(), qualname, false, py::none(), send_turn);
    py::object method = fn;
    if (!is_table_method(fn)) {
      static PyObject* open = py::object(py::module_::import("tarvik.logging.command_logger").attr("_open_awaited"))
                                  .release()
                                  .ptr();  // kept for the process
      py::object opened = py::reinterpret_borrow<py::object>(open)(fn, args, kwargs);
      if (opened.is_none())
        return queued(hold, me, fn, args, kwargs, py::none(), qualname, takes_turn, py::none(), send_turn);
      method = opened[py::int_(0)];
      hold.record = opened[py::int_(1)];
    }
    py::object r;
    try {
      static PyObject* call = py::object(queue_module().attr("awaited_call")).release().ptr();  // kept
      awaited_command() = {};
      PyObject* call_args[] = {method.ptr(), args.ptr(), kwargs.ptr()};
      PyObject* made = PyObject_Vectorcall(call, call_args, 3, nullptr);
      if (!made) throw py::error_already_set();
      r = py::reinterpret_steal<py::object>(made);
      hold.how = std::exchange(awaited_command(), {});
      if (!send_turn.is_none()) send_turn.attr("let_go")();  // sent from here, or over unsent
    } catch (py::error_already_set& e) {
      awaited_command() = {};
      if (!e.matches(queue_module().attr("NotAwaitable"))) {
        hold.end_record(py::none(), e.value());
        throw;
      }
      hold.record = py::object();  // not sent: the queue's call journals itself
      py::object refused = e.value();
      if (py::hasattr(refused, "processor")) {  // the class found here runs it there, looked up once
        static PyObject* given = py::object(queue_module().attr("_given_processor")).release().ptr();  // kept
        return queued(hold, me, py::reinterpret_borrow<py::object>(given),
                      py::make_tuple(refused.attr("processor"), refused.attr("user_task"), fn, args, kwargs),
                      py::dict(), py::none(), qualname, takes_turn, py::none(), send_turn);
      }
      return queued(hold, me, fn, args, kwargs, py::none(), qualname, takes_turn, py::none(), send_turn);
    }
    if (is_library_coroutine(r)) return py::make_tuple(false, r);
    hold.end_record(r, py::none());
    return py::make_tuple(true, r);
  };
  // A safety call failing before its frame ends its turn then, failed (the calls asked behind it
  // while it was pending, lands aside, fail unsent): never later, when its coroutine happens to go.
  auto run = [attempt, send_turn](TurnHold& hold) -> py::tuple {
    try {
      return attempt(hold);
    } catch (py::error_already_set&) {
      if (!send_turn.is_none()) end_turn_failed(send_turn);
      throw;
    } catch (const std::exception&) {
      if (!send_turn.is_none()) end_turn_failed(send_turn);
      throw;
    }
  };
  return in_turn(self, run, qualname, takes_turn);
}

// A call of the drone's call queue, posted in the drone's turn (so queued calls and direct commands
// go one at a time, in the order awaited); the turn ends with the call.
py::object queued_in_turn(py::handle self, py::object fn, py::tuple args, py::dict kwargs, py::object on_cancel,
                          const std::string& qualname, py::object undo, std::function<void()> at_end) {
  py::object me = py::reinterpret_borrow<py::object>(self);
  auto run = [me, fn, args, kwargs, on_cancel, qualname, undo](TurnHold& hold) -> py::tuple {
    return queued(hold, me, fn, args, kwargs, on_cancel, qualname, true, undo);
  };
  return in_turn(self, run, qualname, true, std::move(at_end));
}

// Hands argument i (as `v`) on to the blocking method as the caller gave it: a default left out
// (the blocking method fills in the same one, and its journal records what was given), a value
// after a left-out one by name.
void pass_given(const std::vector<Param>& params, const Args& a, std::size_t i, py::object v, py::list& pos,
                py::dict& kw) {
  if (!a.given(i)) return;
  if (params[i].keyword_only || pos.size() != i) kw[py::str(params[i].name)] = v;
  else pos.append(v);
}

MethodSpec async_spec(const MethodSpec& blocking) {
  MethodSpec spec;
  spec.name = blocking.name;
  spec.params = blocking.params;
  spec.result = "collections.abc.Coroutine[typing.Any, typing.Any, " + blocking.result + "]";
  spec.waits_here = false;
  // The blocking method's help, with a line after its first paragraph saying how it is awaited.
  const std::string awaited =
      "Awaitable form of Velkiron." + blocking.name + ": awaited, it gives that method's result or raises its errors.";
  const std::size_t paragraph = blocking.doc.find("\n\n");
  spec.doc = paragraph == std::string::npos ? blocking.doc + "\n\n" + awaited
                                            : blocking.doc.substr(0, paragraph) + "\n\n" + awaited + "\n" +
                                                  blocking.doc.substr(paragraph + 1);
  const std::string name = blocking.name;
  const std::vector<Param> params = blocking.params;
  const std::string qualname = "AsyncVelkiron." + name;
  const bool awaits_task = blocking.awaits_task;
  const auto undo = blocking.undo;
  // What the name decides, decided once (no text compared per call).
  struct Road {
    PyObject* name;  // interned, kept for the process
    bool reads_now, connect, hover, motion, safety, ending, hands_callables, land;
  };
  Road road{tarvik::bind::interned_key(name), read_now().count(name) > 0, name == "connect", name == "hover",
            is_motion(name), is_safety(name), is_ending(name), false, name == "land"};
  for (const Param& p : params) road.hands_callables = road.hands_callables || is_user_callable_param(p.name);
  spec.impl = [name, params, qualname, awaits_task, road, undo](py::handle self, const Args& a) -> py::object {
    py::object loop = tarvik::bind::running_loop_or_none();  // asked once: the ask costs a system call
    if (loop.is_none()) {
      py::object me = py::reinterpret_borrow<py::object>(self);
      py::list held;  // the arguments, kept for the first step
      py::dict held_kw;
      for (std::size_t i = 0; i < params.size(); ++i)
        pass_given(params, a, i, py::reinterpret_borrow<py::object>(a[i]), held, held_kw);
      return on_first_step([me, held, held_kw, name]() { return me.attr(name.c_str())(*held, **held_kw); },
                           qualname);
    }
    note_loop(self, std::move(loop));
    py::object drone = field(self, kDroneField);
    // Through the call journal, on this thread.
    PyObject* got = PyObject_GetAttr(drone.ptr(), road.name);
    if (!got) throw py::error_already_set();
    py::object fn = py::reinterpret_steal<py::object>(got);
    py::list pos;
    py::dict kw;
    ErrorSlot slot = road.hands_callables ? std::make_shared<Handed>() : nullptr;
    bool hands_in = false;
    for (std::size_t i = 0; i < params.size(); ++i) {
      py::object v = py::reinterpret_borrow<py::object>(a[i]);
      if (road.hands_callables && is_user_callable_param(params[i].name) && !v.is_none()) {
        v = on_loop(v, slot);
        hands_in = true;
      }
      pass_given(params, a, i, v, pos, kw);
    }
    py::tuple args(pos);
    if (road.reads_now || !library_call(drone, fn, name))
      return queue_module().attr("call_now")(fn, args, kw, qualname);
    if (road.connect) return connect_call(self, fn, py::none(), qualname, args, kw);
    // A command of one task: sent from here, completed by the drone's reply (no queue's thread).
    if (awaits_task && !road.motion && !hands_in && (is_table_method(fn) || journalled_table_method(fn)))
      return direct_call(self, fn, args, kw, qualname, !road.safety, road.land);
    if (hands_in) fn = raising_held(fn, slot);
    if (road.hover) return call_on(self, kHoverField, fn, args, kw, still_on_cancel(drone), qualname);
    if (road.motion) return call_on(self, kMotionsField, fn, args, kw, still_on_cancel(drone), qualname);
    if (road.safety)
      return field(self, kSafetyField)
          .attr("call")(fn, args, kw, py::none(), qualname, py::none(), field(self, kSafetyOrderField).attr("ask")(road.land));
    if (road.ending) return call_on(self, kEndingField, fn, args, kw, py::none(), qualname);
    // A result its cancelled awaiter never takes is undone on the queue (the table's undo).
    py::object undone = py::none();
    if (undo) undone = py::cpp_function([drone, undo](py::object result) { undo(drone, result); });
    return queued_in_turn(self, fn, args, kw, py::none(), qualname, undone);
  };
  return spec;
}

py::object async_init(py::handle self, const Args& a, const std::vector<Param>& params) {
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
  // Each call on a thread of its own: a land never waits behind another (a program's processor
  // still waiting for its answer).
  set_field(self, kSafetyField, queue("drone-safety", kSafetyThreads));
  set_field(self, kSafetyOrderField, queue_module().attr("SendOrder")());
  set_field(self, kHoverField, queue("drone-hover"));
  set_field(self, kTurnsField, py::cast(CommandTurns{}));
  return py::none();
}

}  // namespace

void complete_waiter(const py::object& waiter) {
  static PyObject* complete =
      py::object(py::module_::import("tarvik._coroutine").attr("_complete_wait_future")).release().ptr();
  py::handle{complete}(waiter);
}

py::object tasks_done(const py::list& tasks, bool first_error) {
  py::object waiter = turn_waiter();
  py::list watched = py::reinterpret_steal<py::list>(PySequence_List(tasks.ptr()));
  if (!watched) throw py::error_already_set();
  // Each task's end looks at them all (no count kept: a look lost to an interrupt costs nothing).
  py::cpp_function look([waiter, watched, first_error](py::handle ended) {
    if (truthy(waiter.attr("done")())) return;
    if (first_error && !truthy(ended.attr("cancelled")()) && !ended.attr("exception")().is_none())
      return complete_waiter(waiter);
    for (py::handle t : watched)
      if (!truthy(t.attr("done")())) return;
    complete_waiter(waiter);
  });
  for (py::handle t : watched) t.attr("add_done_callback")(look);
  return waiter;
}

void add_async_face(py::module_& m) {
  py::class_<CommandTurns>(m, "_CommandTurns", "The turns of a drone's awaited commands (one at a time, in order).")
      .def_property_readonly("busy", [](const CommandTurns& t) { return t.busy; })
      .def_property_readonly("waiting", [](const CommandTurns& t) { return t.waiting.size(); });
  py::class_<LoopLog>(m, "_LoopLog", "The facade's logger as the asyncio face gives it (lines go to the event loop).")
      .def("__getattr__", &loop_log_attr, py::arg("name"))
      .def_property_readonly("_logger", [](const LoopLog& l) { return l.logger; });
  add_stream_classes(m);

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
                   [init_params](py::handle self, const Args& a) { return async_init(self, a, init_params); },
                   help_text("Builds the blocking facade underneath (Velkiron with the same arguments) and the call "
                             "queues; connects nothing and starts no thread.",
                             {"config, enable_logging, flight_logger, battery_threshold, media_dir, enable_file_logging, "
                              "file_log_dir, enable_command_logging, command_log_dir: as for Velkiron."},
                             "None.",
                             {"TypeError, ValueError: a configuration the library cannot take."})});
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
       help_text("Enters `async with AsyncVelkiron() as drone:`: connects as connect() does.", {},
                 "Coroutine giving the facade itself, connected.",
                 {"DroneConnectionError: the drone did not answer.", "NotReady: the program is ending."})});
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
       help_text("Leaves the `async with` block: leaves the drone still at once (what moves stops, sticks centred), "
                 "then disconnects as the blocking block does (it does not land the drone).",
                 {"exc_type, exc_val, exc_tb: the block's exception, if any."},
                 "Coroutine giving False, so an exception of the block propagates.")});
  add_methods(cls, m, std::move(specs));
  signature_from_init(cls);  // inspect.signature(AsyncVelkiron) shows the constructor's parameters

  auto property = py::module_::import("builtins").attr("property");
  auto add_property = [&](const char* name, const char* type_text, const char* doc, py::object (*get)(py::handle)) {
    MethodImpl impl = [get](py::handle self, const Args&) { return get(self); };
    py::object fget = make_function(cls, m, {name, {}, type_text, impl, doc});
    py::setattr(cls, name, property(fget, py::none(), py::none(), doc));
  };
  add_property("blocking", "Velkiron",
               "The blocking facade underneath: its calls block the calling thread (use it only off the event loop).\n\n"
               "Returns:\n    Velkiron: the one facade this object drives.",
               [](py::handle self) { return field(self, kDroneField); });
  add_property("is_connected", "bool",
               "Whether the facade is connected to the drone: True after connect() until disconnect(),\n"
               "False once the link was lost.\n\nReturns:\n    bool: the connection's state (nothing is sent).",
               [](py::handle self) { return py::object(field(self, kDroneField).attr("is_connected")); });
  add_property("config", "DroneConfig",
               "The configuration in force: the defaults with the constructor's config merged over them.\n\n"
               "Returns:\n    DroneConfig: the resolved configuration (the object itself, not a copy).",
               [](py::handle self) { return py::object(field(self, kDroneField).attr("config")); });
  add_property("default_ip", "str",
               "The configured drone address, that connect() uses without an ip.\n\nReturns:\n    str: the "
               "configuration's network.drone_ip.",
               [](py::handle self) { return py::object(field(self, kDroneField).attr("default_ip")); });
  add_methods(cls, m,
              {{"video_frames",
                {{"receiver", "tarvik.video.VideoStream"}},
                "tarvik.video.stream.FrameStream",
                [](py::handle, const Args& a) -> py::object {
                  return frame_stream(py::reinterpret_borrow<py::object>(a[0]));
                },
                help_text("The decoded frames of a running video receiver as an async iterator: `async for frame in "
                          "drone.video_frames(receiver)`, the same as `async for frame in receiver`.",
                          {"receiver: a VideoStream, from start_video_stream() or create_video_stream()."},
                          "tarvik.video.stream.FrameStream: gives the newest frame each time one came (latest wins, "
                          "`skipped` counts the others); it ends when the receiver stops.",
                          {"AttributeError: receiver is no video receiver."})}});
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
                help_text("Runs a flight controller's blocking method (controller.fly_to, ...) off the event loop, "
                          "on the drone's motion queue; cancelling the await leaves the drone still.",
                          {"method: a bound method of a ManualFlightController of this drone "
                           "(blocking.create_flight_controller()).",
                           "args: its positional arguments (None: none)."},
                          "Coroutine giving what the method returns.",
                          {"TypeError: method is not a ManualFlightController's, or flies another drone.",
                           "What the method raises."})}});
}

}  // namespace velkiron
