// tarvik.orvo.taskprocessor: UserTask, SysTask, Token, check_plane_status and the task processor
// classes made from the task rows. work() runs in C++ on the caller's thread, reads the Python
// parameters itself and releases the GIL for every wait.
#include <pybind11/native_enum.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "bind/interpreter_details.hpp"
#include "bind/aio/running_loop.hpp"
#include "bind/aio/coroutine.hpp"
#include "bind/interruptible.hpp"
#include "bind/interned_key.hpp"
#include "bind/module.hpp"
#include "bind/payload_py.hpp"
#include "bind/pyclass.hpp"
#include "bind/model/record_py.hpp"
#include "bind/aio/send_turn.hpp"
#include "bind/task_link_py.hpp"
#include "bind/timeout_cast.hpp"
#include "bind/model/value_cast.hpp"
#include "tarvik/core/call_order.hpp"
#include "tarvik/core/diag.hpp"
#include "tarvik/core/thread.hpp"
#include "tarvik/orvo/commands/commandprocessor.hpp"
#include "tarvik/orvo/tasks/recording_link.hpp"
#include "tarvik/orvo/tasks/taskprocessor.hpp"
#include "tarvik/orvo/tasks/token_py.hpp"
#include "tarvik/system/event/event.hpp"
#include "tarvik/core/forced_unwind.hpp"

namespace py = pybind11;
namespace co = tarvik::orvo;
using tarvik::Value;
using tarvik::WaitClock;

namespace {

// Objects kept for the process's life (released at exit would run after finalisation).
struct Globals {
  PyObject* absent = nullptr;         // marks a missing key
  PyObject* command_cls = nullptr;    // tarvik.system.command.Command
  PyObject* module_dict = nullptr;    // tarvik.orvo.taskprocessor's (task_processor_list read there)
};

Globals& gl() {
  static Globals* g = new Globals;
  return *g;
}

PyObject* task_key_object(std::string_view key) { return tarvik::bind::interned_key(key); }

// An attribute of a processor by an interned name (no text made per command).
py::object attr_of(py::handle obj, std::string_view name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), task_key_object(name));
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}
void set_attr_of(py::handle obj, std::string_view name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), task_key_object(name), value.ptr()) != 0) throw py::error_already_set();
}

// A plain value of a reply entry; nullopt for an object that has none (it matches nothing).
std::optional<Value> plain(py::handle obj) {
  try {
    return tarvik::bind::to_value(obj);
  } catch (const py::type_error&) {
    return std::nullopt;
  }
}

// A task's parameters and link seen from Python. Every member runs with the GIL held, and
// block() releases it while it waits.
class PyTaskContext final : public co::TaskContext {
 public:
  PyTaskContext(py::object link, py::object data)
      : link_(std::move(link)), data_(std::move(data)), cpp_(tarvik::bind::task_link_of(link_)),
        place_(tarvik::call_place()) {}

  bool has(std::string_view key) override {
    int r = PySequence_Contains(data_.ptr(), task_key_object(key));
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }

  void read(std::string_view key) override { item(key); }

  IntCheck integer_in(std::string_view key, std::int64_t lo, std::int64_t hi) override {
    py::object v = item(key);
    if (!PyIndex_Check(v.ptr())) return IntCheck::NotInteger;
    auto i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!i) throw py::error_already_set();
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0 || x > hi) return IntCheck::Above;
    if (overflow < 0 || x < lo) return IntCheck::Below;
    return IntCheck::Ok;
  }

  std::optional<double> real(std::string_view key) override {
    py::object v = lookup(key);
    if (!v) return std::nullopt;
    double d = 0;
    PyObject* o = v.ptr();
    if (PyIndex_Check(o)) {
      auto i = py::reinterpret_steal<py::object>(PyNumber_Index(o));
      if (!i) throw py::error_already_set();
      d = PyLong_AsDouble(i.ptr());
    } else if (PyFloat_Check(o) || (Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float)) {
      d = PyFloat_AsDouble(o);
    } else {
      return std::nullopt;
    }
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();  // too large for a double, or a refusing __float__: not a usable number
      return std::nullopt;
    }
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }

  bool truth_or_true(std::string_view key) override {
    py::object v = get(key, py::handle(Py_True));
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
  }

  std::string text(std::string_view key) override { return py::str(item(key)); }

  bool send(tarvik::SysCommand cmd, std::span<const co::TaskField> fields, int token) override {
    py::dict data;
    for (const co::TaskField& f : fields) {
      py::handle k(task_key_object(f.key));
      switch (f.source) {
        case co::FieldSource::Param: data[k] = item(f.param); break;
        case co::FieldSource::ParamOr: data[k] = get(f.param, tarvik::bind::from_value(f.fallback)); break;
        case co::FieldSource::Token: data[k] = py::int_(token); break;
        case co::FieldSource::Negated: {
          PyObject* n = PyNumber_Negative(item(f.param).ptr());
          if (!n) throw py::error_already_set();
          data[k] = py::reinterpret_steal<py::object>(n);
          break;
        }
        case co::FieldSource::UnixTime:
          data[k] = py::int_(static_cast<long long>(std::floor(co::command_clock_now())));
          break;
      }
    }
    // A safety call of the asyncio face: its first frame waits for the drone's earlier ones, and a
    // cancel of its await before this point leaves it unsent.
    tarvik::bind::SendTurn* turn = tarvik::bind::t_send_turn;
    if (turn && !turn->is_of(link_.ptr(), task_)) turn = nullptr;  // a command made inside the call
    if (turn) turn->before_send();
    bool sent = send_now(cmd, data);
    if (turn) turn->after_send();
    return sent;
  }

  tarvik::system::SignalQueue arm_replies(tarvik::SysState kind) override {
    if (cpp_) {
      tarvik::bind::GilRelease nogil;
      return cpp_->arm_replies(kind);
    }
    auto& hub = link_.attr("_event").cast<tarvik::system::Event&>();
    tarvik::bind::GilRelease nogil;
    return hub.subscribe(kind);
  }

  // Called with the GIL released (inside block()).
  bool next_reply(tarvik::system::SignalQueue& replies, WaitClock::time_point until,
                  std::optional<tarvik::system::SignalData>& out) override {
    if (cpp_) return cpp_->next_reply(replies, until, out);
    out = replies.next(until);
    return out.has_value();
  }
  bool hold_until(WaitClock::time_point until) override {
    if (cpp_) return cpp_->hold_until(until);
    std::this_thread::sleep_until(until);
    return false;
  }

  co::AckFields ack_fields(const tarvik::system::SignalData& reply) override {
    if (reply.type() != typeid(std::shared_ptr<const tarvik::bind::PyRef>)) return co::ack_fields_of_cpp(reply);
    py::object obj = tarvik::bind::payload_to_python(reply);
    if (py::isinstance<tarvik::bind::PyState>(obj)) obj = obj.cast<tarvik::bind::PyState&>().data;
    else if (py::hasattr(obj, "get_data")) obj = obj.attr("get_data")();
    co::AckFields out;
    if (!PyDict_Check(obj.ptr())) return out;
    auto entry = [&obj](const char* key) -> std::optional<Value> {
      // Owned: the value's own conversion may change the dict.
      PyObject* v = PyDict_GetItemString(obj.ptr(), key);
      if (!v) return std::nullopt;
      return plain(py::reinterpret_borrow<py::object>(v));
    };
    out.token = entry("token");
    out.result = entry("result");
    return out;
  }

  bool block(std::optional<WaitClock::time_point> deadline, const tarvik::orvo::TaskBlocker::TryUntil& try_until) override {
    tarvik::Seconds timeout;
    if (deadline) timeout = std::max(0.0, std::chrono::duration<double>(*deadline - WaitClock::now()).count());
    return tarvik::bind::wait_interruptibly(timeout, try_until);
  }

  // The link's own TaskLink (a link made in C++), else null.
  co::TaskLink* cpp_link() const noexcept { return cpp_; }

 private:
  bool send_now(tarvik::SysCommand cmd, py::dict& data) {
    if (cpp_) {
      tarvik::system::Command command{cmd, tarvik::bind::to_value(data), place_};
      tarvik::bind::GilRelease nogil;
      return cpp_->send_command(command);
    }
    py::object command = py::reinterpret_borrow<py::object>(gl().command_cls)(py::cast(cmd), data);
    py::object r = link_.attr("_send_command")(command);
    // The link's "not sent": False, or -1 (no socket).
    if (r.ptr() == Py_False) return false;
    if (PyLong_CheckExact(r.ptr()) && PyLong_AsLong(r.ptr()) == -1) return false;
    return true;
  }
  // The value under `key`: the host's own lookup and missing-key error.
  py::object item(std::string_view key) {
    PyObject* v = PyObject_GetItem(data_.ptr(), task_key_object(key));
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
  }
  // data.get(key, fallback).
  py::object get(std::string_view key, py::handle fallback) {
    PyObject* k = task_key_object(key);
    if (PyDict_CheckExact(data_.ptr())) {
      PyObject* v = PyDict_GetItemWithError(data_.ptr(), k);
      if (v) return py::reinterpret_borrow<py::object>(v);
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::reinterpret_borrow<py::object>(fallback);
    }
    return data_.attr("get")(py::handle(k), fallback);
  }
  // The value under `key`, or a null object when absent.
  py::object lookup(std::string_view key) {
    py::object v = get(key, gl().absent);
    return v.ptr() == gl().absent ? py::object() : v;
  }

  py::object link_;
  py::object data_;
  co::TaskLink* cpp_;
  std::uint64_t place_;  // the place of the task's call in the order of calls
  int task_ = 0;  // the user task it runs (0: none named)

 public:
  void set_task(co::UserTask task) { task_ = static_cast<int>(task); }
};

py::object outcome(std::optional<bool> r) { return r ? py::object(py::bool_(*r)) : py::object(py::none()); }

py::object make_processor_class(py::module_& m, const std::string& name, py::handle base, py::dict ns) {
  py::tuple bases = base ? py::make_tuple(base) : tarvik::bind::object_base();
  return tarvik::bind::new_class(m, name.c_str(), bases, std::move(ns));
}

struct TokenFace {};

// What the link's reply callback and the wait's timer finish: the Pending the coroutine awaits
// now. Plain C++ (the callback runs on the link's receive thread without the GIL); a wake that
// comes while no wait is armed is kept for the next.
class WakeBox {
 public:
  class Wait final : public tarvik::bind::Pending {
   public:
    Wait() { wake_loop_directly(); }
    void end() { finish(); }
  };

  void fire() {
    std::shared_ptr<Wait> w;
    {
      std::lock_guard<std::mutex> lock(mu_);
      w = std::move(armed_);
      armed_.reset();
      if (!w) fired_ = true;
    }
    if (w) w->end();
  }

  std::shared_ptr<Wait> arm() {
    auto w = std::make_shared<Wait>();
    bool now = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      now = std::exchange(fired_, false);
      if (!now) armed_ = w;
    }
    if (now) w->end();
    return w;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Wait> armed_;
  bool fired_ = false;
};

// The deadlines of the awaited tasks of one event loop: a heap and one timer of the loop set for
// the earliest, so a wait costs no timer of its own (a wait that ends first leaves its entry to
// expire unseen; a later wait of the same task is woken once more and looks again).
class LoopDeadlines : public std::enable_shared_from_this<LoopDeadlines> {
 public:
  // The deadlines of the running loop (made at its first use on this thread). Each loop of the
  // thread keeps its own while it has deadlines pending: loops taking turns on one thread keep theirs.
  static std::shared_ptr<LoopDeadlines> of_running_loop() {
    thread_local std::vector<std::shared_ptr<LoopDeadlines>> loops;
    py::object loop = tarvik::bind::running_loop();
    std::shared_ptr<LoopDeadlines> found;
    std::erase_if(loops, [&](const std::shared_ptr<LoopDeadlines>& d) {
      PyObject* of = PyWeakref_GetObject(d->loop_->get().ptr());
      if (of == loop.ptr()) {
        found = d;
        return false;
      }
      return of == Py_None || d->heap_.empty();  // its loop is gone, or it waits for nothing
    });
    if (found) return found;
    auto d = std::make_shared<LoopDeadlines>();
    d->loop_ = std::make_shared<tarvik::bind::PyRef>(py::weakref(loop));
    loops.push_back(d);
    return d;
  }

  void add(WaitClock::time_point at, const std::shared_ptr<WakeBox>& box) {
    heap_.push({at, box});
    if (!armed_at_ || at < *armed_at_) arm(at);
  }

 private:
  struct Entry {
    WaitClock::time_point at;
    std::weak_ptr<WakeBox> box;
    bool operator>(const Entry& o) const { return at > o.at; }
  };

  void arm(WaitClock::time_point at) {
    py::object loop = loop_->get()();
    if (loop.is_none()) return;
    if (handle_) {
      py::object h = handle_->get()();  // None once the loop ran it or dropped it (closed)
      if (!h.is_none()) h.attr("cancel")();
    }
    if (!callback_) {
      std::weak_ptr<LoopDeadlines> weak = shared_from_this();
      callback_ = std::make_unique<tarvik::bind::PyRef>(py::cpp_function([weak] {
        if (auto d = weak.lock()) d->expire();
      }));
    }
    const double s = std::max(0.0, std::chrono::duration<double>(at - WaitClock::now()).count());
    // Held weakly: the loop holds its timer while pending; a handle kept here would keep a closed
    // loop (and its descriptors) alive.
    handle_ = std::make_unique<tarvik::bind::PyRef>(py::weakref(loop.attr("call_later")(s, callback_->get())));
    armed_at_ = at;
  }

  void expire() {
    handle_.reset();
    armed_at_.reset();
    const auto now = WaitClock::now();
    std::vector<std::shared_ptr<WakeBox>> due;
    while (!heap_.empty() && heap_.top().at <= now) {
      if (auto b = heap_.top().box.lock()) due.push_back(std::move(b));
      heap_.pop();
    }
    while (!heap_.empty() && heap_.top().box.expired()) heap_.pop();
    if (!heap_.empty()) arm(heap_.top().at);
    for (const auto& b : due) b->fire();
  }

  std::shared_ptr<tarvik::bind::PyRef> loop_;  // a weak reference to the loop
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
  // Held as PyRef: the thread's last deadlines go at the thread's end, perhaps without the GIL.
  std::unique_ptr<tarvik::bind::PyRef> callback_;
  std::unique_ptr<tarvik::bind::PyRef> handle_;  // a weak reference to the loop's timer
  std::optional<WaitClock::time_point> armed_at_;
};

// An awaited waiting task (see start_row_awaited): its attempts, the link's reply watch, and the
// loop's timer for the wait's deadline. Lives with its coroutine, on the loop's thread.
class AwaitedTask final : public tarvik::bind::CoroutineBody {
 public:
  AwaitedTask(std::unique_ptr<co::AckAttempts> attempts, std::shared_ptr<PyTaskContext> ctx)
      : ctx_(std::move(ctx)), attempts_(std::move(attempts)) {}

  ~AwaitedTask() override { end(); }

  // Watches the link's replies; false when the link offers no callback.
  bool watch() {
    auto box = box_;
    watch_ = ctx_->cpp_link()->watch_replies(attempts_->acks(), [box] { box->fire(); });
    return static_cast<bool>(watch_);
  }

  bool begin_wait() {
    deadline_.reset();
    timed_out_ = !attempts_->begin_wait(*ctx_, deadline_);
    return !timed_out_;
  }

  tarvik::bind::Step step(py::object) override {
    co::TaskLink* link = ctx_->cpp_link();
    for (;;) {
      if (attempts_->over()) return finish();
      bool wait_over = timed_out_;
      std::optional<tarvik::system::SignalData> reply;
      while (!wait_over && link->poll_reply(attempts_->acks(), reply)) {
        if (!reply || attempts_->judge(*ctx_, *reply)) wait_over = true;  // no reply: the link ended
        reply.reset();
      }
      if (!wait_over && deadline_ && WaitClock::now() >= *deadline_) wait_over = true;
      if (!wait_over) return tarvik::bind::Step::wait(arm());
      deadline_set_ = false;  // the next wait has a deadline of its own
      if (attempts_->over()) return finish();
      if (attempts_->send_next(*ctx_)) begin_wait();
    }
  }

  tarvik::bind::Step step_error(py::error_already_set&) override {
    end();  // cancelled or failed: nothing more is sent, no wait stays armed
    throw;
  }

 private:
  std::shared_ptr<WakeBox::Wait> arm() {
    if (deadline_ && !deadline_set_) {
      LoopDeadlines::of_running_loop()->add(*deadline_, box_);
      deadline_set_ = true;
    }
    return box_->arm();
  }

  tarvik::bind::Step finish() {
    std::optional<bool> r = attempts_->outcome();
    end();
    return tarvik::bind::Step::finish(outcome(r));
  }

  void end() {
    watch_.reset();
    attempts_->acks().cancel();
  }

  std::shared_ptr<PyTaskContext> ctx_;  // holds the link (and its TaskLink) while the task waits
  std::unique_ptr<co::AckAttempts> attempts_;
  std::shared_ptr<WakeBox> box_ = std::make_shared<WakeBox>();
  tarvik::orvo::ReplyWatch watch_;  // dropped before the attempts' subscription
  bool deadline_set_ = false;  // the wait's deadline is in the loop's heap
  std::optional<WaitClock::time_point> deadline_;
  bool timed_out_ = false;
};

thread_local bool t_awaited_task = false;

// The class that served each UserTask member at the last full look through task_processor_list,
// trusted while the list still starts with the same classes, none of them changed since (a
// type's version tag moves with any change of it or of a base): then the look finds the same.
// It holds no class: identities and tags, checked against the list's own items before use.
struct ProcessorIndex {
  std::vector<PyObject*> classes;  // not held: compared with the list's items only
  std::vector<unsigned int> tags;
  std::unordered_map<PyObject*, std::size_t> first;  // a member (kept by its class) -> where
  std::vector<const co::TaskRow*> rows;  // of the library's own classes as made, else null

  // A class of the plain metaclass whose version tag is valid (its attributes looked up as they are).
  static bool tagged(PyObject* cls) {
    return Py_IS_TYPE(cls, &PyType_Type) &&
           PyType_HasFeature(reinterpret_cast<PyTypeObject*>(cls), Py_TPFLAGS_VALID_VERSION_TAG);
  }
  // The position of the class of `utask` when the index still holds for `list`, else -1.
  std::ptrdiff_t find(PyObject* list, PyObject* utask) const {
    auto it = first.find(utask);
    if (it == first.end() || PyList_GET_SIZE(list) <= static_cast<Py_ssize_t>(it->second)) return -1;
    for (std::size_t i = 0; i <= it->second; ++i) {
      PyObject* cls = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i));
      if (cls != classes[i] || !tagged(cls) || reinterpret_cast<PyTypeObject*>(cls)->tp_version_tag != tags[i])
        return -1;
    }
    return static_cast<std::ptrdiff_t>(it->second);
  }
  // What a class of the library's held once the module was made: its version tag (0: none was
  // assigned), a copy of its dictionary and its bases.
  struct Made {
    unsigned int tag = 0;
    PyObject* dict = nullptr;   // kept for the process
    PyObject* bases = nullptr;  // kept for the process
    void note(PyObject* cls) {
      auto* type = reinterpret_cast<PyTypeObject*>(cls);
      tag = tag_now(cls);
      dict = PyDict_Copy(type->tp_dict);
      if (!dict) throw py::error_already_set();
      bases = Py_NewRef(type->tp_bases);
    }
    // Whether `cls` holds just what it held then (no Python code runs: its keys are exact strings).
    bool holds(PyObject* cls) const {
      auto* type = reinterpret_cast<PyTypeObject*>(cls);
      if (!dict || !Py_IS_TYPE(cls, &PyType_Type) || PyDict_GET_SIZE(type->tp_dict) != PyDict_GET_SIZE(dict))
        return false;
      PyObject* now = type->tp_bases;
      if (!now || PyTuple_GET_SIZE(now) != PyTuple_GET_SIZE(bases)) return false;
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(now); ++i)
        if (PyTuple_GET_ITEM(now, i) != PyTuple_GET_ITEM(bases, i)) return false;
      Py_ssize_t pos = 0;
      PyObject *key = nullptr, *value = nullptr;
      while (PyDict_Next(dict, &pos, &key, &value))
        if (PyDict_GetItemWithError(type->tp_dict, key) != value) {
          PyErr_Clear();
          return false;
        }
      return true;
    }
  };
  // The library's own processor class of each task row, and what it held as made.
  struct Own {
    const co::TaskRow* row;
    Made made;
  };
  static std::unordered_map<PyObject*, Own>& own() {
    static auto* m = new std::unordered_map<PyObject*, Own>;  // kept for the process
    return *m;
  }
  static std::pair<PyObject*, Made>& own_base() {
    static auto* b = new std::pair<PyObject*, Made>;  // TaskProcessor, kept for the process
    return *b;
  }
  // The tag of `cls` now, assigned by a lookup where it has none yet; 0 when none can be.
  static unsigned int tag_now(PyObject* cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) (void)tarvik::bind::type_lookup(type, task_key_object("work"));
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
  }
  // The row of `cls` when it is the library's own class exactly as the module made it: its tag the
  // one noted (a change to it or to a base moves it), or, changed and put back since, it and its
  // base holding just what they held then (its new tag noted). Running the row is then what
  // making it and calling work() does.
  static const co::TaskRow* untouched_row(PyObject* cls) {
    auto it = own().find(cls);
    if (it == own().end() || !Py_IS_TYPE(cls, &PyType_Type)) return nullptr;
    Made& made = it->second.made;
    const unsigned int tag = tag_now(cls);
    if (tag == 0 || made.tag == 0) return nullptr;
    if (tag == made.tag) return it->second.row;
    if (!made.holds(cls) || !own_base().second.holds(own_base().first)) return nullptr;
    made.tag = tag;
    return it->second.row;
  }
};

ProcessorIndex& processor_index() {
  static auto* index = new ProcessorIndex;  // kept for the process
  return *index;
}

// task_processor_list as the module holds it now (borrowed; null when it has none).
PyObject* processor_list() {
  if (!gl().module_dict) py::module_::import("tarvik.orvo.taskprocessor");
  PyObject* list = PyDict_GetItemWithError(gl().module_dict, task_key_object("task_processor_list"));
  if (!list && PyErr_Occurred()) throw py::error_already_set();
  return list;
}

// The first class of task_processor_list serving `utask` (null: none), and its row when it is
// the library's own class as made (`row`, else null).
py::object processor_class(py::handle utask, const co::TaskRow*& row) {
  row = nullptr;
  py::object list = py::reinterpret_borrow<py::object>(processor_list());
  if (!list) return py::object();
  if (PyList_CheckExact(list.ptr())) {
    const ProcessorIndex& index = processor_index();
    const std::ptrdiff_t at = index.find(list.ptr(), utask.ptr());
    if (at >= 0) {
      row = index.rows[static_cast<std::size_t>(at)];
      return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), at));
    }
  }
  PyObject* name = task_key_object("user_task");
  // The full look, noted afresh when every class is a plain type looked up unchanged. Built
  // apart and put in place at the end: another thread may look (and note) while a class's
  // lookup runs Python code here.
  ProcessorIndex fresh;
  bool indexable = PyList_CheckExact(list.ptr());
  py::object found;
  for (py::handle cls : list) {
    PyObject* served = PyObject_GetAttr(cls.ptr(), name);
    if (!served) {
      PyErr_Clear();  // a class without one serves nothing
      indexable = false;
      continue;
    }
    auto held = py::reinterpret_steal<py::object>(served);
    // Indexed by what the class itself holds (so the member lives as long as the class).
    if (indexable && ProcessorIndex::tagged(cls.ptr()) &&
        tarvik::bind::type_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name) == served) {
      fresh.first.emplace(served, fresh.classes.size());  // the first class of a member only
      fresh.rows.push_back(ProcessorIndex::untouched_row(cls.ptr()));
      fresh.classes.push_back(cls.ptr());
      fresh.tags.push_back(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_version_tag);
    } else {
      indexable = false;
    }
    if (served == utask.ptr() && !found) {
      found = py::reinterpret_borrow<py::object>(cls);
      if (!indexable) break;  // nothing more to note
    }
  }
  // No Python code runs from here to the end: the row as the class is now, the index put in place whole.
  if (found) row = ProcessorIndex::untouched_row(found.ptr());
  if (indexable) processor_index() = std::move(fresh);
  else processor_index() = ProcessorIndex{};
  return found;
}

}  // namespace

namespace tarvik::bind {

py::object get_task_processor(py::handle link, py::handle utask, py::handle data) {
  const co::TaskRow* row = nullptr;
  py::object cls = processor_class(utask, row);
  if (!cls) return py::none();
  return cls(link, data);
}

AwaitedTaskScope::AwaitedTaskScope() : outer_(t_awaited_task) { t_awaited_task = true; }
AwaitedTaskScope::~AwaitedTaskScope() { t_awaited_task = outer_; }
bool AwaitedTaskScope::take() { return std::exchange(t_awaited_task, false); }
void AwaitedTaskScope::refuse(py::handle processor, py::handle utask) {
  py::object cls = py::module_::import("tarvik._call_queue").attr("NotAwaitable");
  py::object error = cls("this task holds its thread while it runs: it is not run awaited");
  if (processor) {
    error.attr("processor") = processor;
    error.attr("user_task") = utask;
  }
  PyErr_SetObject(cls.ptr(), error.ptr());
  throw py::error_already_set();
}

namespace {
thread_local GivenProcessorScope* t_given = nullptr;
}  // namespace

GivenProcessorScope::GivenProcessorScope(py::object utask, py::object processor)
    : utask_(std::move(utask)), processor_(std::move(processor)), outer_(t_given) {
  t_given = this;
}
GivenProcessorScope::~GivenProcessorScope() { t_given = outer_; }
py::object GivenProcessorScope::take(py::handle utask) {
  for (GivenProcessorScope* s = t_given; s; s = s->outer_)
    if (s->processor_ && s->utask_.is(utask)) return std::exchange(s->processor_, py::object());
  return py::object();
}

}  // namespace tarvik::bind

namespace {

// The awaited form of running `row` (on an event loop's thread): the task runs up to its first
// wait here and gives a coroutine the link's reply callback completes. Null when the link offers
// no reply callback or no loop runs; `over` set with the outcome when the task ended at once.
py::object start_row_awaited(const co::TaskRow& row, py::object link, py::object data, bool& over) {
  over = false;
  if (tarvik::bind::running_loop_or_none().is_none()) return py::object();
  auto ctx = std::make_shared<PyTaskContext>(std::move(link), std::move(data));
  ctx->set_task(row.task);
  if (!ctx->cpp_link() || !ctx->cpp_link()->has_reply_watch()) return py::object();
  std::optional<bool> outcome_now;
  std::unique_ptr<co::AckAttempts> attempts = co::start_task(row, *ctx, outcome_now);
  if (!attempts) {
    over = true;
    return outcome(outcome_now);
  }
  auto body = std::make_shared<AwaitedTask>(std::move(attempts), ctx);
  body->watch();
  body->begin_wait();
  return tarvik::bind::make_coroutine(body, std::string(row.class_name) + ".work");
}

}  // namespace

namespace tarvik::bind {

py::object run_processor_task(py::handle link, py::handle utask, py::handle data, bool awaited, bool& started_awaited,
                              bool on_loop) {
  started_awaited = false;
  const co::TaskRow* row = nullptr;
  py::object cls = GivenProcessorScope::take(utask);
  if (cls) row = ProcessorIndex::untouched_row(cls.ptr());
  else cls = processor_class(utask, row);
  if (!cls) return py::object();
  // The call this thread runs: its first task claims its safety turn and its cancel; a task of
  // another drone begun inside it runs apart from that cancel.
  if (SendTurn* turn = t_send_turn) turn->claim(link.ptr(), member_number(utask));
  TaskCancelScope cancel_scope(link.ptr());
  // A task of the core called directly is a call of its own: a LAND sent from now on refuses its
  // moves (a facade method's call, or one carried to this thread, was made earlier).
  tarvik::CallScope call(tarvik::CallScope::Kind::Outermost);
  bool over = false;
  if (!row) {  // a class of the program's, or one changed: made and run as it is
    // Its code may hold the thread for the drone's whole answer: never on an event loop.
    if (awaited || on_loop) AwaitedTaskScope::refuse(cls, utask);
    return cls(link, data).attr("work")();
  }
  // The library's own class as made: its row run at once, as making it and its work() would.
  refuse_if_call_cancelled();
  refuse_if_run_stopped();
  py::object l = py::reinterpret_borrow<py::object>(link), d = py::reinterpret_borrow<py::object>(data);
  if (awaited) {
    py::object r = start_row_awaited(*row, l, d, over);
    if (r) {
      started_awaited = !over;
      return r;
    }
  }
  PyTaskContext ctx(std::move(l), std::move(d));
  ctx.set_task(row->task);
  return outcome(co::run_task(*row, ctx));
}

double task_repeat_pause(py::handle processor) {
  py::module_::import("tarvik.orvo.taskprocessor");
  py::object member = py::getattr(processor, "user_task", py::none());
  py::object cls = py::module_::import("tarvik.orvo.taskprocessor").attr("UserTask");
  if (!py::isinstance(member, cls)) return co::kDefaultAckTimeoutS;
  const co::TaskRow* row = co::find_task_row(static_cast<co::UserTask>(member_number(member)));
  if (!row) return co::kDefaultAckTimeoutS;
  PyTaskContext ctx(processor.attr("_task_controller"), processor.attr("_data"));
  return co::repeat_pause_s(*row, ctx);
}

}  // namespace tarvik::bind

TARVIK_PY_MODULE(orvo_taskprocessor, "tarvik.orvo.taskprocessor", m) {
  m.doc() = "Task processors: one per user command, run against the link of a connection.";
  m.attr("Command") = py::module_::import("tarvik.system.command").attr("Command");
  m.attr("SysCommand") = py::module_::import("tarvik.system.command").attr("SysCommand");
  m.attr("SysState") = py::module_::import("tarvik.system.state").attr("SysState");
  py::module_::import("tarvik.system.event");
  gl().command_cls = py::object(m.attr("Command")).release().ptr();
  gl().absent = py::object(py::module_::import("builtins").attr("object")()).release().ptr();

  {
    py::native_enum<co::UserTask> e(m, "UserTask", "enum.Enum");
    auto names = co::usertask_names();
    for (std::size_t i = 0; i < names.size(); ++i)
      e.value(std::string(names[i]).c_str(), static_cast<co::UserTask>(i + 1));
    e.finalize();
  }
  {
    py::native_enum<co::SysTask> e(m, "SysTask", "enum.Enum");
    e.value("P_State_GetHeartbeat", co::SysTask::P_State_GetHeartbeat)
        .value("P_Sys_SendTime", co::SysTask::P_Sys_SendTime)
        .value("P_Sys_CleanPlane", co::SysTask::P_Sys_CleanPlane)
        .finalize();
  }

  tarvik::orvo::bind::def_token_class<TokenFace, co::Token>(
      m, "The process-wide command sequence number, 1 to 255 and then 1 again. Every "
         "construction gives the one instance of the process.");

  m.def("check_plane_status", [](py::object task_controller, py::object token, py::object timeout_seconds) {
    std::optional<tarvik::Seconds> timeout = tarvik::bind::timeout_from_python(timeout_seconds);
    if (!timeout) {
      tarvik::diag::line("set timeout error");
      return static_cast<int>(co::AckStatus::TimedOut);
    }
    Value token_value = tarvik::bind::to_value(token);
    PyTaskContext ctx(task_controller, py::none());
    tarvik::system::SignalQueue acks = ctx.arm_replies(tarvik::SysState::P_Ack_GetFormation);
    return static_cast<int>(co::wait_for_ack(ctx, acks, token_value, *timeout));
  }, py::arg("task_controller"), py::arg("token"), py::arg("timeout_seconds") = 4,
  "Waits for the drone's acknowledgement of `token` (one deadline, timeout_seconds from now): 1 for "
  "result 255, 0 for 241 or 242, 2 for 240, 3 when none came in time.");

  py::dict base_ns;
  base_ns["user_task"] = py::none();
  py::object base = make_processor_class(m, "TaskProcessor", py::handle(), base_ns);
  tarvik::bind::def_method(base, "__init__", [](py::handle self, py::object task_controller, py::object data) {
    static PyObject* one = PyLong_FromLong(1);  // kept for the process
    set_attr_of(self, "_task_controller", task_controller);
    set_attr_of(self, "_data", data);
    set_attr_of(self, "_droneId", one);
    set_attr_of(self, "_returnValue", one);
  }, py::arg("self"), py::arg("task_controller"), py::arg("data"));
  tarvik::bind::def_method(base, "work", [](py::handle /*self*/) { return py::none(); }, py::arg("self"));
  tarvik::bind::def_method(base, "get_return_value", [](py::handle self) {
    return py::object(self.attr("_returnValue"));
  }, py::arg("self"));

  py::list list;
  for (const co::TaskRow& row : co::task_rows()) {
    py::dict ns;
    ns["user_task"] = py::cast(row.task);
    py::object cls = make_processor_class(m, std::string(row.class_name), base, ns);
    const co::TaskRow* r = &row;
    tarvik::bind::def_method(cls, "work", [r](py::handle self) {
      tarvik::bind::refuse_if_call_cancelled();  // its await cancelled meanwhile: nothing sent
      tarvik::bind::refuse_if_run_stopped();
      PyTaskContext ctx(attr_of(self, "_task_controller"), attr_of(self, "_data"));
      ctx.set_task(r->task);
      return outcome(co::run_task(*r, ctx));
    }, py::arg("self"));
    ProcessorIndex::own()[cls.ptr()] = {r, {}};  // the class is kept for good (below)
    list.append(cls);
  }
  m.attr("task_processor_list") = list;
  gl().module_dict = py::object(m.attr("__dict__")).release().ptr();

  py::object factory = make_processor_class(m, "TaskProcessorFactory", py::handle(), py::dict());
  tarvik::bind::def_static(factory, "get_task_processor", [](py::object task_controller, py::object utask, py::object data) {
    return tarvik::bind::get_task_processor(task_controller, utask, data);
  }, py::arg("task_controller"), py::arg("utask"), py::arg("data"));

  m.def("_repeat_pause", [](py::handle processor) { return tarvik::bind::task_repeat_pause(processor); },
        py::arg("processor"),
        "Seconds a link that repeats the task pauses between two runs: the task's acknowledgement time-out.");
}

// The classes as made, once the loader is done with the module: their tags now (a change to one
// or to a base moves its tag).
TARVIK_PY_MODULE_READY(orvo_taskprocessor_made, "tarvik.orvo.taskprocessor", m) {
  auto& [base, base_made] = ProcessorIndex::own_base();
  base = py::object(m.attr("TaskProcessor")).release().ptr();  // kept for the process
  base_made.note(base);
  for (auto& [cls, own] : ProcessorIndex::own()) {
    Py_INCREF(cls);  // kept for the process, whatever the list holds later
    own.made.note(cls);
  }
}

// Hooks for the tests: a time scale for every task wait and pause, a log of the waits as the
// tasks ask for them, a link made in C++, and the C++ road of a task on a thread of its own.
namespace {

std::mutex g_wait_log_mutex;
std::vector<std::tuple<std::string, Value, tarvik::Seconds>> g_wait_log;

// The recording link of the tests, noting whether the GIL was held at each send.
class TaskLinkStub final : public co::RecordingLink {
 public:
  TaskLinkStub(std::optional<int> result, bool sent) {
    this->sent = sent;
    schedule = {result ? std::vector<Reply>{{std::nullopt, Value(*result)}} : std::vector<Reply>{}};
  }

  bool send_command(const tarvik::system::Command& command) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gil_held_.push_back(PyGILState_Check() != 0);
    }
    return co::RecordingLink::send_command(command);
  }

  py::list commands_py() const {
    py::list out;
    for (const auto& c : commands()) out.append(py::make_tuple(py::cast(c.command), tarvik::bind::from_value(c.data)));
    return out;
  }
  py::list gil_held() {
    std::lock_guard<std::mutex> lock(mutex_);
    py::list out;
    for (bool b : gil_held_) out.append(py::bool_(b));
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<bool> gil_held_;
};

}  // namespace

TARVIK_PY_MODULE_EXTENSION(orvo_taskprocessor_testing, "tarvik._testing", m) {
  py::module_::import("tarvik.orvo.taskprocessor");
  m.def("set_task_time_scale", [](double factor) { co::set_task_time_scale(factor); }, py::arg("factor"));
  m.def("watch_task_waits", [](bool on) {
    {
      std::lock_guard<std::mutex> lock(g_wait_log_mutex);
      g_wait_log.clear();
    }
    if (!on) {
      co::set_task_wait_observer({});
      return;
    }
    co::set_task_wait_observer([](std::string_view kind, const Value& token, tarvik::Seconds seconds) {
      std::lock_guard<std::mutex> lock(g_wait_log_mutex);
      g_wait_log.emplace_back(std::string(kind), token, seconds);
    });
  }, py::arg("on") = true);
  m.def("processor_as_made", [](py::handle cls) { return ProcessorIndex::untouched_row(cls.ptr()) != nullptr; },
        py::arg("cls"),
        "Whether `cls` is the library's own processor class exactly as made (its row runs without a processor).");
  m.def("task_waits", [] {
    std::vector<std::tuple<std::string, Value, tarvik::Seconds>> log;
    {
      std::lock_guard<std::mutex> lock(g_wait_log_mutex);
      log.swap(g_wait_log);
    }
    py::list out;
    for (const auto& [kind, token, seconds] : log)
      out.append(py::make_tuple(kind, tarvik::bind::from_value(token), tarvik::bind::timeout_to_python(seconds)));
    return out;
  }, "The waits and pauses begun since the last call: (kind, token, seconds asked for).");

  py::class_<TaskLinkStub, std::shared_ptr<TaskLinkStub>>(m, "TaskLinkStub")
      .def(py::init<std::optional<int>, bool>(), py::arg("result") = 255, py::arg("sent") = true)
      .def_property_readonly("_task_link", [](TaskLinkStub& self) { return tarvik::bind::task_link_capsule(&self); })
      .def_property_readonly("commands", &TaskLinkStub::commands_py)
      .def("stop", &TaskLinkStub::stop)
      .def_property_readonly("gil_held_in_send", &TaskLinkStub::gil_held);

  m.def("run_task_cpp", [](std::shared_ptr<TaskLinkStub> link, py::object utask, Value data) {
    auto task = static_cast<co::UserTask>(tarvik::bind::member_number(utask));
    std::optional<bool> result;
    std::exception_ptr error;
    {
      tarvik::bind::GilRelease nogil;
      tarvik::OwnedThread thread;
      thread.start("task-test", [&] {
        try {
          result = co::run_task(task, data, *link);
        } catch (const tarvik::ForcedUnwind&) {
          throw;
        } catch (...) {
          error = std::current_exception();
        }
      });
      thread.join();
    }
    if (error) std::rethrow_exception(error);
    return outcome(result);
  }, py::arg("link"), py::arg("utask"), py::arg("data"),
  "Runs a task the C++ way (a Value map, the plain blocker) on a C++ thread without the GIL.");
}
