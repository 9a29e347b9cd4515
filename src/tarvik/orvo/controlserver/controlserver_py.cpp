// tarvik.orvo.controlserver: Controlserver, the object through which the facade reaches the
// drone, with ConnectType, ManualFlyFrameCallback, the module's own Token and get_wifi_ip. Its
// command methods and vision queries are made from the rows (docs/dev/controlserver.md).
#include <pybind11/native_enum.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "bind/arg_check.hpp"
#include "bind/call_args.hpp"
#include "bind/gil.hpp"
#include "bind/interned_key.hpp"
#include "bind/interruptible.hpp"
#include "bind/ending/link_exit.hpp"
#include "bind/motion_loop.hpp"
#include "bind/model/model_config.hpp"
#include "bind/module.hpp"
#include "bind/payload_py.hpp"
#include "bind/py_number.hpp"
#include "bind/pyclass.hpp"
#include "bind/server_link.hpp"
#include "bind/task_link_py.hpp"
#include "bind/model/value_cast.hpp"
#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/core/forced_unwind.hpp"
#include "tarvik/system/link/connect_call.hpp"
#include "tarvik/orvo/commands/commandprocessor.hpp"
#include "tarvik/orvo/intake/link_drone.hpp"
#include "tarvik/orvo/controlserver/controlserver.hpp"
#include "tarvik/orvo/commands/runtime_config.hpp"
#include "tarvik/orvo/tasks/taskprocessor.hpp"
#include "tarvik/orvo/tasks/token_py.hpp"
#include "tarvik/system/datacenter/datacenter.hpp"
#include "tarvik/system/event/event.hpp"

namespace py = pybind11;
namespace co = tarvik::orvo;
using tarvik::WaitClock;
using tarvik::bind::CallSignature;
using tarvik::system::SignalData;
using tarvik::system::SignalQueue;

namespace {

enum class ConnectType : int { Serial = 1, Network = 2, Tcpwork = 3 };

// The module, for the names the methods look up when they run (TaskController).
py::module_& this_module() {
  static py::module_* m = new py::module_;  // set once at import; kept for the process's life
  return *m;
}

double scaled_s(double seconds) { return seconds * co::task_time_scale(); }

// --- the link seen by one task ------------------------------------------------------------------

// A TaskLink in front of a connection's link for the tasks of one call: it forwards to the
// link's own TaskLink (a link made in C++) or to `_send_command` and the hub `_event` (a link
// written in Python), and counts the frames that went out and those that did not.
class TaskRun final : public co::TaskLink {
 public:
  explicit TaskRun(py::object link) : link_(std::move(link)), inner_(tarvik::bind::task_link_of(link_)) {
    if (!inner_) {
      py::object ev = py::getattr(link_, "_event", py::none());
      if (!ev.is_none()) hub_ = ev.cast<std::shared_ptr<tarvik::system::Event>>();
    }
  }

  bool send_command(const tarvik::system::Command& command) override {
    bool ok = inner_ ? inner_->send_command(command) : send_python(command);
    (ok ? sent_ : failed_).fetch_add(1);
    return ok;
  }

  SignalQueue arm_replies(tarvik::SysState kind) override {
    if (inner_) return inner_->arm_replies(kind);
    return hub_ ? hub_->subscribe(kind) : SignalQueue();
  }

  bool next_reply(SignalQueue& replies, WaitClock::time_point until, std::optional<SignalData>& out) override {
    if (inner_) return inner_->next_reply(replies, until, out);
    if (!replies.armed()) {  // nothing will ever come: wait out the slice
      std::this_thread::sleep_until(until);
      return false;
    }
    return co::TaskLink::next_reply(replies, until, out);
  }

  bool hold_until(WaitClock::time_point until) override {
    return inner_ ? inner_->hold_until(until) : co::TaskLink::hold_until(until);
  }

  co::ReplyWatch watch_replies(SignalQueue& replies, std::function<void()> wake) override {
    return inner_ ? inner_->watch_replies(replies, std::move(wake)) : co::ReplyWatch();
  }
  bool has_reply_watch() const override { return inner_ && inner_->has_reply_watch(); }
  bool poll_reply(SignalQueue& replies, std::optional<SignalData>& out) override {
    return inner_ ? inner_->poll_reply(replies, out) : co::TaskLink::poll_reply(replies, out);
  }

  const py::object& link() const noexcept { return link_; }
  int sent() const noexcept { return sent_.load(); }
  int failed() const noexcept { return failed_.load(); }

 private:
  // The Python link's "not sent": False, or -1 (no socket).
  bool send_python(const tarvik::system::Command& command) {
    tarvik::bind::GilAcquire gil;
    py::object cls = py::module_::import("tarvik.system.command").attr("Command");
    py::object r = link_.attr("_send_command")(cls(py::cast(command.command), tarvik::bind::from_value(command.data)));
    if (r.ptr() == Py_False) return false;
    if (PyLong_CheckExact(r.ptr()) && PyLong_AsLong(r.ptr()) == -1) return false;
    return true;
  }

  py::object link_;
  co::TaskLink* inner_;
  std::shared_ptr<tarvik::system::Event> hub_;
  std::atomic<int> sent_{0};
  std::atomic<int> failed_{0};
};

// A TaskRun as the task layer takes a link: a Python object offering `_task_link`.
py::object task_run_for(py::object link) {
  return py::cast(new TaskRun(std::move(link)), py::return_value_policy::take_ownership);
}

struct TaskOutcome {
  py::object result;  // with `awaited`, the coroutine that gives it
  int sent = 0;
  int failed = 0;
  bool awaited = false;
};

// A task run awaited holds no thread of its own; one that pauses (the light effect) would hold the
// loop's, so it is refused before anything runs and its caller takes the queue's road.
bool holds_thread(co::UserTask task, const py::dict& data) {
  const co::TaskRow* row = co::find_task_row(task);
  if (!row || row->sleep_key.empty()) return false;
  py::object v = data.attr("get")(py::str(std::string(row->sleep_key)), py::int_(0));
  return PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_NE) != 0;
}

// A moving task of which nothing went out because the running link was left still for good: an
// error saying why, never a result that reads as the drone's.
bool reads_true(const py::object& link, const char* name, bool otherwise) {
  return PyObject_IsTrue(py::getattr(link, name, py::bool_(otherwise)).ptr()) == 1;
}

void refuse_unsent(const py::object& link, bool moving) {
  if (!moving) return;
  tarvik::bind::refuse_motion_at_exit();
  if (reads_true(link, "motion_stopped", false) && reads_true(link, "_running", false) &&
      !reads_true(link, "link_lost", false))
    throw tarvik::RuntimeError("the link has left the drone still for good: no command that moves the drone is "
                               "sent (connect() makes a new link)");
}

// The UserTask member of `task` (members are made once; kept for the process).
py::object user_task_member(co::UserTask task) {
  static PyObject* members[co::kUserTaskCount + 1] = {};
  const int i = static_cast<int>(task);
  if (i < 1 || i > co::kUserTaskCount) return py::cast(task);
  if (!members[i]) members[i] = py::cast(task).release().ptr();
  return py::reinterpret_borrow<py::object>(members[i]);
}

// Runs one task at once on the caller's thread. Once the program is ending a moving task is
// refused, also one under way of which nothing went out. `on_loop`: called on an event loop.
TaskOutcome run_task_on(py::object run_face, co::UserTask task, py::dict data, bool awaited = false,
                        bool on_loop = false) {
  const bool moving = co::starts_motion(co::command_of(task));
  if (awaited && holds_thread(task, data)) tarvik::bind::AwaitedTaskScope::refuse();
  if (moving) tarvik::bind::refuse_motion_at_exit();
  TaskRun& run = run_face.cast<TaskRun&>();
  static const bool tasks_imported = (py::module_::import("tarvik.orvo.taskprocessor"), true);  // once
  (void)tasks_imported;
  py::object utask = user_task_member(task);
  bool started_awaited = false;
  py::object result = tarvik::bind::run_processor_task(run_face, utask, data, awaited, started_awaited, on_loop);
  if (!result) throw tarvik::ValueError("no task processor serves " + py::repr(utask).cast<std::string>());
  if (started_awaited) return {result, run.sent(), run.failed(), true};
  if (run.sent() == 0 && run.failed() > 0) refuse_unsent(run.link(), moving);
  return {result, run.sent(), run.failed()};
}

// --- the control server ---------------------------------------------------------------------------

struct ServerPy {
  py::object config;          // the resolved DroneConfig
  py::object server_ip;
  py::object connect_status;  // 0, or 1 while a connect is in force
  py::object datacenter;      // the process's data center, or the one a caller put in `_datacenter`
  bool datacenter_given = false;
  py::object taskcontroller;  // the link of the last connect, or None
  std::uint64_t generation = 0;  // moved on by every connect and disconnect (GIL held)

  ServerPy() = default;
  ServerPy(ServerPy&&) = default;
  ~ServerPy() {
    // As disconnect(), without its pause; nothing escapes.
    if (!taskcontroller || taskcontroller.is_none() || !Py_IsInitialized() || tarvik::bind::interpreter_finalizing() ||
        !PyGILState_Check())
      return;
    try {
      if (connect_status && connect_status.equal(py::int_(1))) taskcontroller.attr("stop_all_task")();
    } catch (...) {
    }
  }
};

py::object require_link(const ServerPy& self) {
  if (self.taskcontroller.is_none())
    throw tarvik::RuntimeError("the control server has no link to a drone: call connect() first");
  return self.taskcontroller;
}

// Where this server's drone's data is read: the store of its link's own drone (kept after a
// disconnect, with the last values), the process's data center before the first link, or the
// store a caller put in `_datacenter`.
py::object drone_store(const ServerPy& self) {
  if (!self.datacenter_given && self.taskcontroller && !self.taskcontroller.is_none()) {
    static PyObject* name = PyUnicode_InternFromString("_datacenter");  // kept for the process
    py::object own = py::getattr(self.taskcontroller, name, py::none());
    if (!own.is_none()) return own;
  }
  return self.datacenter;
}

// The id the link's drone reported; the process-wide value for a link without one of its own.
py::object link_drone_id(const ServerPy& self) {
  if (self.taskcontroller && !self.taskcontroller.is_none() && py::hasattr(self.taskcontroller, "drone_id"))
    return self.taskcontroller.attr("drone_id");
  return py::module_::import("tarvik.orvo.config").attr("drone_id");
}

// The drone's last heartbeat reports it ready (status 2); false without one.
bool drone_ready(const ServerPy& self) {
  py::object hb = drone_store(self).attr("get_data")("Plane", "heartbeat");
  if (hb.is_none()) return false;
  return py::object(hb.attr("drone_status")).equal(py::int_(co::kDroneReady));
}

// The values of `row`'s entries, by the argument they come from.
py::object entry_value(const ServerPy& self, const co::ServerEntry& e, const CallSignature& sig,
                       const std::vector<py::object>& values) {
  auto argument = [&]() -> const py::object& {
    for (std::size_t i = 0; i < sig.names.size(); ++i)
      if (sig.names[i] == e.arg) return values[i];
    throw std::logic_error("no parameter " + std::string(e.arg));
  };
  switch (e.source) {
    case co::EntrySource::Arg: return argument();
    case co::EntrySource::IntArg: {
      PyObject* i = PyNumber_Long(argument().ptr());
      if (!i) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(i);
    }
    case co::EntrySource::Const: return tarvik::bind::from_value(e.constant);
    case co::EntrySource::DroneIdOr1: {
      py::object id = link_drone_id(self);
      return PyObject_IsTrue(id.ptr()) == 1 ? id : py::int_(1);
    }
  }
  return py::none();
}

py::dict parameters(const ServerPy& self, const std::vector<co::ServerEntry>& entries, const CallSignature& sig,
                    const std::vector<py::object>& values) {
  py::dict data;
  for (const co::ServerEntry& e : entries) {
    py::object v = entry_value(self, e, sig, values);
    if (PyDict_SetItem(data.ptr(), tarvik::bind::interned_key(e.key), v.ptr()) != 0) throw py::error_already_set();
  }
  return data;
}

// The argument `v` of `p` as its field takes it (ArgKind), else InvalidParameter naming it; what
// the check read is what is passed on.
py::object checked_arg(const co::ServerParam& p, py::handle v) {
  namespace args = tarvik::bind::args;
  const std::string name(p.name);
  const tarvik::commands::Range r = p.check.range;
  const std::string whole_text = "whole number from " + std::to_string(r.lo) + " to " + std::to_string(r.hi);
  switch (p.check.kind) {
    case co::ArgKind::Flag: {
      const bool t = args::truth_arg(v, name.c_str());
      if (t > r.hi) args::detail::invalid(name.c_str(), v, "a false value (the field has no room for it)");
      return py::bool_(t);
    }
    case co::ArgKind::Whole: {
      py::object n = args::field_number(v, name.c_str(), whole_text);
      return args::whole_number(n, name.c_str(), r.lo, r.hi, v);
    }
    case co::ArgKind::LedWord: {
      const std::string valid = "0 or an LED word (red, green, blue and a mode from 1 to 64 in the top byte)";
      py::object n = args::field_number(v, name.c_str(), valid);
      py::object word = args::whole_number(n, name.c_str(), r.lo, r.hi, v);
      const long long w = word.cast<long long>();
      if (w != 0 && (w >> 24) == 0) args::detail::invalid(name.c_str(), v, valid);
      return word;
    }
    case co::ArgKind::Truncated: {
      py::object n = args::field_number(v, name.c_str(), "a number truncated to a " + whole_text);
      args::truncated(n, name.c_str(), r.lo, r.hi, v);
      return n;
    }
    case co::ArgKind::Float32: return args::float32_number(args::field_number(v, name.c_str(), "a finite number"), name.c_str());
    case co::ArgKind::Float64: {
      py::object n = args::field_number(v, name.c_str(), "a finite number");
      if (!std::isfinite(args::float_of(n))) args::detail::invalid(name.c_str(), v, "a finite number");
      return n;
    }
  }
  return py::reinterpret_borrow<py::object>(v);
}

// The values of a call, each checked against its parameter's range (the first params.size()).
void check_args(const std::vector<co::ServerParam>& params, std::vector<py::object>& values) {
  for (std::size_t i = 0; i < params.size(); ++i) values[i] = checked_arg(params[i], values[i]);
}

// The row's parameters as the host binds them (required ones first, as in any signature).
CallSignature call_signature(std::string_view method, const std::vector<co::ServerParam>& params) {
  CallSignature sig;
  sig.where = "Controlserver." + std::string(method);
  sig.counts_self = true;
  for (const co::ServerParam& p : params) {
    sig.names.emplace_back(p.name);
    if (p.default_value) sig.defaults.push_back(tarvik::bind::from_value(*p.default_value));
    else ++sig.required;
  }
  return sig;
}

// One command method: its row and its parameters as Python binds them.
struct CommandBinding {
  const co::CommandMethod* row;
  CallSignature sig;
};

py::object call_command(ServerPy& self, const CommandBinding& b, std::vector<py::object> values) {
  const co::CommandMethod& row = *b.row;
  check_args(row.params, values);
  if (row.guard != co::ServerGuard::None && !drone_ready(self)) {
    tarvik::diag::line(row.guard == co::ServerGuard::ReadyTakeoff ? "plane-status error" : "");
    return py::bool_(false);
  }
  py::object link = require_link(self);
  py::dict data = parameters(self, row.entries, b.sig, values);
  // The asyncio face's direct road: the task's coroutine in place of its outcome.
  // A row that ends once sent runs at once there too, unless its processor is the program's.
  const bool on_loop = tarvik::bind::AwaitedTaskScope::take();
  const bool awaited = on_loop && row.outcome == co::ServerOutcome::Task;
  TaskOutcome r = run_task_on(task_run_for(link), row.task, data, awaited, on_loop);
  if (r.awaited) return r.result;
  if (row.outcome == co::ServerOutcome::Sent) return py::bool_(r.sent > 0 && r.failed == 0);
  return r.result;
}

// --- vision queries ---------------------------------------------------------------------------------

struct VisionBinding {
  const co::VisionQuery* row;
  CallSignature sig;
};

py::object reply_dict(const SignalData& data) {
  py::object obj = tarvik::bind::payload_to_python(data);
  if (!PyDict_Check(obj.ptr()) && py::hasattr(obj, "get_data")) return obj.attr("get_data")();
  return obj;
}

// int(v * 100), and int(v): truncation toward zero; a value that is not a finite number gives 0.
py::object int_or_zero(py::object v) {
  if (PyFloat_Check(v.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(v.ptr()))) return py::int_(0);
  PyObject* i = PyNumber_Long(v.ptr());
  if (!i) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(i);
}
py::object hundredths(py::handle v) {
  PyObject* p = PyNumber_Multiply(v.ptr(), py::int_(100).ptr());
  if (!p) throw py::error_already_set();
  return int_or_zero(py::reinterpret_steal<py::object>(p));
}
py::object whole(py::handle v) { return int_or_zero(py::reinterpret_borrow<py::object>(v)); }

py::dict empty_result(co::ReplyShape shape) {
  py::dict d;
  if (shape == co::ReplyShape::QrAlign) {
    for (const char* k : {"x", "y", "z", "qr_id"}) d[k] = py::none();
    d["result"] = py::bool_(false);
    d["yaw"] = py::none();
  } else {
    for (const char* k : {"mode", "type", "x", "y", "z", "angle"}) d[k] = py::int_(0);
    d["result"] = py::bool_(false);
  }
  return d;
}

// False when one of the reply's values at `keys` is a real number that is not finite.
bool finite_values(const py::object& reply, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    py::object v = reply.attr("get")(k);
    if (PyFloat_Check(v.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(v.ptr()))) return false;
  }
  return true;
}

py::object shape_reply(co::ReplyShape shape, py::object reply) {
  if (shape == co::ReplyShape::Unchanged) return reply;
  py::dict out = empty_result(shape);
  if (shape == co::ReplyShape::QrAlign) {
    py::object status = reply["status"];
    out["result"] = py::bool_(status.equal(py::int_(2)) || status.equal(py::int_(3)));
    out["x"] = hundredths(reply["x_com"]);
    out["y"] = hundredths(reply["y_com"]);
    out["z"] = hundredths(reply["z_com"]);
    out["yaw"] = whole(reply["yaw_com"]);
    out["qr_id"] = reply["qr_id"];
    // A position that is no number is no answer to go by.
    if (!finite_values(reply, {"x_com", "y_com", "z_com", "yaw_com"})) out["result"] = py::bool_(false);
    return out;
  }
  out["mode"] = reply["mode"];
  out["type"] = reply["type"];
  out["x"] = hundredths(reply["x"]);
  out["y"] = hundredths(reply["y"]);
  out["z"] = hundredths(reply["z"]);
  out["angle"] = shape == co::ReplyShape::Tracking ? hundredths(reply["angle"]) : whole(reply["angle"]);
  out["result"] = py::bool_(py::object(reply["result"]).equal(py::int_(1)) && finite_values(reply, {"x", "y", "z", "angle"}));
  return out;
}

// A reply QR alignment waits for: a "status" above 1.
bool status_above_1(const py::object& reply) {
  py::object status = reply.attr("get")("status");
  if (status.is_none()) return false;
  int r = PyObject_RichCompareBool(status.ptr(), py::int_(1).ptr(), Py_GT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Takes replies from `replies` until `accept` takes one or the deadline passes; none then.
template <class Accept>
py::object next_accepted(TaskRun& run, SignalQueue& replies, WaitClock::time_point deadline, Accept&& accept) {
  for (;;) {
    std::optional<SignalData> out;
    double left = std::max(0.0, std::chrono::duration<double>(deadline - WaitClock::now()).count());
    bool over = tarvik::bind::wait_interruptibly(left, [&](WaitClock::time_point until) {
      return run.next_reply(replies, until, out);
    });
    if (!over || !out) return py::none();  // the deadline passed, or the link stopped
    py::object reply = reply_dict(*out);
    if (accept(reply)) return reply;
  }
}

SignalQueue arm(TaskRun& run, tarvik::SysState kind) {
  tarvik::bind::GilRelease nogil;
  return run.arm_replies(kind);
}

WaitClock::time_point deadline_in(double seconds) {
  return WaitClock::now() + std::chrono::duration_cast<WaitClock::duration>(std::chrono::duration<double>(seconds));
}

// The caller's bound of a query's wait (its `timeout` argument), at most kVisionLongestWaitS;
// nullopt for None (the row's own wait).
std::optional<double> wait_bound(const py::object& timeout) {
  if (timeout.is_none()) return std::nullopt;
  std::optional<double> s = tarvik::bind::number_of(timeout);
  if (!s) throw tarvik::TypeError("timeout must be a number or None");
  if (!tarvik::timeout_valid(*s)) throw tarvik::ValueError("timeout must be 0 or more");
  return std::min(*s, co::kVisionLongestWaitS);
}

py::object call_vision(ServerPy& self, const VisionBinding& b, std::vector<py::object> values) {
  const co::VisionQuery& q = *b.row;
  check_args(q.params, values);
  std::optional<double> bound = wait_bound(values.back());
  py::object link = require_link(self);
  py::dict data = parameters(self, q.entries, b.sig, values);
  std::optional<double> duration;
  if (!q.duration_param.empty())
    for (std::size_t i = 0; i < b.sig.names.size(); ++i)
      if (b.sig.names[i] == q.duration_param) duration = tarvik::bind::number_of(values[i]);
  py::object run_face = task_run_for(link);
  TaskRun& run = run_face.cast<TaskRun&>();
  SignalQueue replies = arm(run, q.reply);  // before the request goes out: a fast reply is kept
  run_task_on(run_face, q.task, data);
  const WaitClock::time_point deadline = deadline_in(scaled_s(bound ? *bound : co::vision_wait_s(q, duration)));
  py::object reply = next_accepted(run, replies, deadline, [&q](const py::object& r) {
    return !q.needs_status_above_1 || status_above_1(r);
  });
  if (reply.is_none()) return q.none_without_reply ? py::object(py::none()) : py::object(empty_result(q.shape));
  py::object result = shape_reply(q.shape, reply);
  tarvik::bind::sleep_interruptibly(scaled_s(co::kReplyPauseS));
  return result;
}

py::object get_laser_receiving(ServerPy& self) {
  py::object run_face = task_run_for(require_link(self));
  TaskRun& run = run_face.cast<TaskRun&>();
  SignalQueue replies = arm(run, tarvik::SysState::P_State_Photoresponse);
  py::object reply = next_accepted(run, replies, deadline_in(scaled_s(1.0)), [](const py::object&) { return true; });
  if (reply.is_none()) return py::bool_(false);
  return py::bool_(py::object(reply.attr("get")("cmd")).equal(py::int_(7)));
}

// --- connection ---------------------------------------------------------------------------------------

py::object detect_bind_client(const ServerPy& self, py::object subnet) {
  std::string prefix;
  if (subnet.is_none()) {
    prefix = co::network_prefix(self.config.attr("network").attr("drone_ip").cast<std::string>());
  } else {
    if (!PyUnicode_Check(subnet.ptr())) return py::none();
    prefix = subnet.cast<std::string>();
  }
  std::optional<std::int64_t> octet;
  {
    tarvik::bind::GilRelease nogil;
    octet = co::detect_bind_client(prefix);
  }
  return octet ? py::object(py::int_(*octet)) : py::object(py::none());
}

// Stops the link, which first leaves the drone still (its stick loops end, the neutral frame
// goes out while the link is up).
void stop_link(py::handle link) {
  if (link && !link.is_none()) link.attr("stop_all_task")();
}

// Waits at most `seconds` for a heartbeat and flight data received since `since`, the drone's id
// and a link that carries commands; true when a fresh heartbeat is there and commands can go.
bool wait_for_heartbeat(const py::object& link, tarvik::system::DataClock::time_point since, double seconds,
                        const std::function<bool()>& cancelled) {
  using tarvik::system::DataCenter;
  // The link's own drone: its store and the id it reported (a link without them: the process's).
  py::object store = py::getattr(link, "_datacenter", py::none());
  if (store.is_none()) store = py::module_::import("tarvik.system.datacenter").attr("DataCenter")();
  const bool own_id = py::hasattr(link, "drone_id");
  const double since_s = std::chrono::duration<double>(since.time_since_epoch()).count();
  auto fresh_of = [&](const char* kind) {
    py::object t = store.attr("get_received_time")("Plane", kind);
    return !t.is_none() && t.cast<double>() >= since_s;
  };
  auto fresh = [&] { return fresh_of("heartbeat"); };
  auto id_known = [&] { return own_id ? !link.attr("drone_id").is_none() : co::drone_id().has_value(); };
  auto commands_go = [&] {
    return co::commands_by_udp() || !py::hasattr(link, "server_socket") || !link.attr("server_socket").is_none();
  };
  // The TCP connection could not be made: commands never go (its one try has ended).
  auto tcp_failed = [&] {
    return !co::commands_by_udp() && py::hasattr(link, "_connect_failure") && !link.attr("_connect_failure")().is_none();
  };
  // The TCP connection's failure while it is made is this call's own line, said here in order.
  auto say_connect_lines = [&](bool last) {
    if (!py::hasattr(link, "_take_connect_lines")) return;
    for (py::handle l : link.attr("_take_connect_lines")(last)) tarvik::diag::line(l.cast<std::string>());
  };
  const WaitClock::time_point deadline = deadline_in(seconds);
  for (;;) {
    say_connect_lines(false);
    if (cancelled()) {
      say_connect_lines(true);
      return false;
    }
    if (fresh() && fresh_of("flight_data") && id_known() && commands_go()) break;
    if (tcp_failed()) break;
    const auto now = WaitClock::now();
    if (now >= deadline) break;
    tarvik::bind::sleep_interruptibly(std::chrono::duration<double>(std::min(deadline - now, WaitClock::duration(
                                                                                std::chrono::milliseconds(20))))
                                          .count());
    tarvik::bind::check_signals();
  }
  say_connect_lines(true);
  // A heartbeat alone is no link: a drone whose commands cannot reach it is not connected.
  return fresh() && commands_go();
}

py::object server_connect(ServerPy& self, py::object server_ip, py::object enable_file_logging, py::object log_dir) {
  // As the host's sockets: an address is never cut short at a NUL (refused before anything
  // changes).
  if (PyUnicode_Check(server_ip.ptr()) && server_ip.cast<std::string>().find('\0') != std::string::npos)
    throw tarvik::ValueError("host name must not contain null character");
  // Once the program is ending, the link in force stays as it is (a clean-up hook may still land).
  tarvik::bind::refuse_link_at_exit();
  // A new connection starts from nothing; a disconnect() meanwhile moves the generation on and
  // ends this connect with its link stopped.
  const std::uint64_t generation = ++self.generation;
  auto cancelled = [&self, generation] { return self.generation != generation; };
  self.connect_status = py::int_(1);
  stop_link(py::object(self.taskcontroller));  // releases the GIL: a disconnect may come
  if (server_ip.is_none()) server_ip = self.config.attr("network").attr("drone_ip");
  self.server_ip = server_ip;
  co::set_drone_id(std::nullopt);
  std::optional<std::int64_t> bind_client;
  if (PyUnicode_Check(server_ip.ptr())) {
    std::string prefix = co::network_prefix(server_ip.cast<std::string>());
    tarvik::bind::GilRelease nogil;
    bind_client = co::detect_bind_client(prefix);
  }
  co::set_bind_client(bind_client.value_or(co::kBindClientUnknown));

  const auto since = tarvik::system::DataClock::now();
  py::object link;
  try {
    {
      // The link takes this connect's component id, not one another connect wrote meanwhile.
      co::LinkBindClientScope own(bind_client.value_or(co::kBindClientUnknown));
      tarvik::system::ConnectCallScope said_here;
      link = this_module().attr("TaskController")(server_ip, self.config, enable_file_logging, log_dir);
    }
    if (cancelled()) {
      stop_link(link);
      return py::bool_(false);
    }
    self.taskcontroller = link;
    tarvik::diag::line("connect to " + py::str(server_ip).cast<std::string>());
    auto lost = [&link] { return PyObject_IsTrue(py::getattr(link, "link_lost", py::bool_(false)).ptr()) == 1; };
    // Never scaled: a bound a passing connect does not reach, named by its error.
    if (!wait_for_heartbeat(link, since, co::kConnectWaitS, cancelled) || cancelled() || lost()) {
      tarvik::diag::line("connect error");
      stop_link(link);
      if (!cancelled()) self.connect_status = py::int_(0);
      return py::bool_(false);
    }
    tarvik::diag::line("connect wifi");
    py::dict sync;
    sync["plane_id"] = py::int_(1);
    run_task_on(task_run_for(link), co::UserTask::S_Fly_Plane_time, sync);
    if (cancelled()) {
      stop_link(link);
      return py::bool_(false);
    }
    link.attr("udp_heartbeat_send_thread")();
    return py::bool_(true);
  } catch (const tarvik::ForcedUnwind&) {
    throw;
  } catch (...) {
    // Whatever went wrong (Ctrl-C included), nothing this connect started keeps running.
    try {
      stop_link(link);
    } catch (py::error_already_set&) {
    }
    if (!cancelled()) self.connect_status = py::int_(0);
    throw;
  }
}

void disconnect(ServerPy& self) {
  if (!self.connect_status.equal(py::int_(1))) return;
  // A connect begun while the link stops (the GIL let go) owns the status and its link.
  const std::uint64_t generation = ++self.generation;
  stop_link(py::object(self.taskcontroller));
  if (self.generation == generation) self.connect_status = py::int_(0);
  tarvik::bind::sleep_interruptibly(scaled_s(co::kDisconnectPauseS));
}

// --- telemetry -------------------------------------------------------------------------------------------

py::object flight_data(const ServerPy& self) { return drone_store(self).attr("get_data")("Plane", "flight_data"); }

py::list three(const py::object& data, const char* a, const char* b, const char* c, bool degrees) {
  py::list out;
  for (const char* name : {a, b, c}) {
    if (data.is_none()) {
      out.append(py::int_(0));
      continue;
    }
    py::object v = data.attr(name);
    if (degrees) {
      PyObject* q = PyNumber_TrueDivide(v.ptr(), py::int_(100).ptr());
      if (!q) throw py::error_already_set();
      v = py::reinterpret_steal<py::object>(q);
    }
    PyObject* i = PyNumber_Long(v.ptr());
    if (!i) throw py::error_already_set();
    out.append(py::reinterpret_steal<py::object>(i));
  }
  return out;
}

py::dict barrier(const ServerPy& self) {
  py::dict out;
  const std::pair<const char*, int> bits[] = {{"forward", 1}, {"back", 2}, {"left", 4}, {"right", 8}};
  for (const auto& [key, bit] : bits) out[key] = py::bool_(false);
  py::object data = flight_data(self);
  if (data.is_none()) return out;
  py::object b = data.attr("barrier");
  for (const auto& [key, bit] : bits) out[key] = py::bool_((b & py::int_(bit)).equal(py::int_(bit)));
  return out;
}

// --- manual flight --------------------------------------------------------------------------------------

// int(axis * 1000); an axis that is no number, or NaN, is refused.
py::object stick(py::handle axis, const char* name) {
  std::optional<double> v = tarvik::bind::number_of(axis);
  if (!v)
    throw tarvik::TypeError(std::string("manual_fly: ") + name + " must be a number, not " +
                            Py_TYPE(axis.ptr())->tp_name);
  if (std::isnan(*v))
    throw tarvik::ValueError(std::string("manual_fly: ") + name + " is NaN; give a number from -1.0 to 1.0");
  // An integer of any type scales as a Python int (np.int8(1) * 1000 overflows in its own type).
  py::object a = py::reinterpret_borrow<py::object>(axis);
  if (PyIndex_Check(axis.ptr()) && !PyFloat_Check(axis.ptr())) {
    if (PyObject* i = PyNumber_Index(axis.ptr())) {
      a = py::reinterpret_steal<py::object>(i);
    } else {  // a real number whose __index__ refuses (a 0-d float array) scales as itself
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
      PyErr_Clear();
    }
  }
  PyObject* p = PyNumber_Multiply(a.ptr(), py::int_(1000).ptr());
  if (!p) throw py::error_already_set();
  PyObject* i = PyNumber_Long(py::reinterpret_steal<py::object>(p).ptr());
  if (!i) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(i);
}

py::object manual_fly(ServerPy& self, py::object duration_sec, py::object forward, py::object right, py::object up,
                      py::object rotate, py::object rate_hz, py::object on_frame) {
  py::object x = stick(forward, "forward"), y = stick(right, "right"), z = stick(up, "up"), r = stick(rotate, "rotate");
  for (auto [value, name] : {std::pair{duration_sec.ptr(), "duration_sec"}, std::pair{rate_hz.ptr(), "rate_hz"}})
    if (!tarvik::bind::number_of(value))
      throw tarvik::TypeError(std::string("manual_fly: ") + name + " must be a number, not " + Py_TYPE(value)->tp_name);
  PyObject* iv = PyNumber_TrueDivide(py::float_(1.0).ptr(), rate_hz.ptr());
  if (!iv) throw py::error_already_set();
  const double interval = py::reinterpret_steal<py::object>(iv).cast<double>();
  PyObject* prod = PyNumber_Multiply(duration_sec.ptr(), rate_hz.ptr());
  if (!prod) throw py::error_already_set();
  PyObject* it = PyNumber_Long(py::reinterpret_steal<py::object>(prod).ptr());
  if (!it) throw py::error_already_set();
  py::object iterations = py::reinterpret_steal<py::object>(it);
  int overflow = 0;
  long long count = PyLong_AsLongLongAndOverflow(iterations.ptr(), &overflow);
  if (overflow) count = overflow > 0 ? LLONG_MAX : LLONG_MIN;

  double seconds = PyFloat_AsDouble(duration_sec.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    seconds = std::numeric_limits<double>::infinity();  // an int beyond a float: no end in sight
  }
  py::object link = require_link(self);
  py::object old_mode = link.attr("get_app_mode")();
  link.attr("set_app_mode")(1);
  tarvik::bind::MotionLoop motion(link);
  const bool callback = !on_frame.is_none();
  bool success = true;
  bool zero_sent = false;
  // Frames keep to a schedule from the start (frame i at i * interval), and none begins later than
  // one interval past the duration: slow sends shorten the waits, never lengthen the flight.
  const auto start = std::chrono::steady_clock::now();
  const double last_start = seconds + std::max(interval, 0.0);
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  try {
    for (long long i = 0; i < count; ++i) {
      if (i > 0 && elapsed() > last_start) break;
      if (motion.stopped()) {
        // Disconnect, exit or the loss of the link meanwhile: the link left the drone still and
        // sends no moving frame any more.
        success = false;
        zero_sent = true;
        break;
      }
      py::object ok = link.attr("send_manual_control")(x, y, z, r);
      if (PyObject_IsTrue(ok.ptr()) != 1) success = false;
      if (callback) motion.in_user_code([&] { return tarvik::bind::call_user(on_frame, {x, y, z, r, py::int_(i), ok}); });
      if (interval < 0) throw tarvik::ValueError("sleep length must be non-negative");
      motion.pause(std::max(0.0, static_cast<double>(i + 1) * interval - elapsed()));
      tarvik::bind::check_signals();  // a pause that ran to its end has not looked
    }
    if (!zero_sent) {
      py::object stop_ok = link.attr("send_manual_control")(0, 0, 0, 0);
      zero_sent = true;
      if (callback) {
        py::int_ zero(0);
        motion.in_user_code([&] { return tarvik::bind::call_user(on_frame, {zero, zero, zero, zero, iterations, stop_ok}); });
      }
    }
  } catch (const tarvik::ForcedUnwind&) {
    throw;  // the thread ends without the GIL: nothing of Python may run here
  } catch (...) {
    // The drone is never left on the last sticks, nor the link in manual mode.
    if (!zero_sent) {
      try {
        link.attr("send_manual_control")(0, 0, 0, 0);
      } catch (py::error_already_set&) {
      }
    }
    try {
      link.attr("set_app_mode")(old_mode);
    } catch (py::error_already_set&) {
    }
    throw;
  }
  link.attr("set_app_mode")(old_mode);
  return py::bool_(success);
}

// --- module-level items -------------------------------------------------------------------------------

struct ServerTokenFace {};

py::tuple wifi_ip() {
  std::vector<co::InterfaceAddress> addresses;
  {
    tarvik::bind::GilRelease nogil;
    addresses = co::interface_addresses();
  }
  auto found = co::find_wifi_ip(addresses);
  if (!found) return py::make_tuple(py::none(), py::none());
  return py::make_tuple(found->first, found->second);
}

template <class Binding, class Call>
void def_row_method(py::class_<ServerPy>& cls, std::shared_ptr<const Binding> b, std::string_view name, std::string doc,
                    Call call) {
  py::options options;
  options.disable_function_signatures();
  std::string text = tarvik::bind::text_signature(name, b->sig) + doc;
  std::string n(name);
  cls.attr(n.c_str()) = py::cpp_function(
      [b, call](py::object self, py::args args, py::kwargs kwargs) {
        std::vector<py::object> values = tarvik::bind::bind_call(b->sig, args, kwargs);
        return call(self.cast<ServerPy&>(), *b, std::move(values));
      },
      py::name(n.c_str()), py::is_method(cls), py::sibling(py::getattr(cls, n.c_str(), py::none())), text.c_str());
}

PyTypeObject* g_server_type = nullptr;  // Controlserver, kept by its module for the process

}  // namespace

int tarvik::bind::server_link(PyObject* server, PyObject** store, int* lost) {
  if (!g_server_type || Py_TYPE(server) != g_server_type || !py::detail::is_holder_constructed(server)) return 0;
  auto* inst = reinterpret_cast<py::detail::instance*>(server);
  const ServerPy& s = *static_cast<const ServerPy*>(inst->get_value_and_holder().value_ptr());
  *lost = 0;
  if (s.taskcontroller && !s.taskcontroller.is_none()) {
    PyObject* own = nullptr;
    if (link_store(s.taskcontroller.ptr(), &own, lost) == 0) return 0;
    // As drone_store: the link's own store, unless one was put in `_datacenter`.
    if (!s.datacenter_given && own != Py_None) {
      *store = own;
      return 1;
    }
    Py_DECREF(own);
  }
  *store = Py_NewRef(s.datacenter ? s.datacenter.ptr() : Py_None);
  return 1;
}

TARVIK_PY_MODULE(orvo_controlserver, "tarvik.orvo.controlserver", m) {
  m.doc() = "The control server: every drone operation as one method, over the link of a connection.";
  this_module() = m;

  // The names the module works with.
  py::module_ config = py::module_::import("tarvik.config");
  m.attr("DroneConfig") = config.attr("DroneConfig");
  m.attr("resolve_config") = config.attr("resolve_config");
  py::module_ link_module = py::module_::import("tarvik.system.taskcontroller");
  m.attr("TaskController") = link_module.attr("TaskController");
  py::module_ tasks = py::module_::import("tarvik.orvo.taskprocessor");
  m.attr("UserTask") = tasks.attr("UserTask");
  m.attr("SysTask") = tasks.attr("SysTask");
  py::module_ datacenter = py::module_::import("tarvik.system.datacenter");
  for (py::handle name : py::module_::import("builtins").attr("dir")(datacenter)) {
    std::string n = name.cast<std::string>();
    if (!n.starts_with("_")) m.attr(n.c_str()) = datacenter.attr(n.c_str());
  }
  m.attr("SysState") = py::module_::import("tarvik.system.state").attr("SysState");
  m.attr("orvo_config") = py::module_::import("tarvik.orvo.config");

  py::native_enum<ConnectType>(m, "ConnectType", "enum.Enum")
      .value("Serial", ConnectType::Serial)
      .value("Network", ConnectType::Network)
      .value("Tcpwork", ConnectType::Tcpwork)
      .finalize();

  {
    py::module_ typing = py::module_::import("typing");
    py::object f = py::module_::import("builtins").attr("float");
    py::object i = py::module_::import("builtins").attr("int");
    py::object b = py::module_::import("builtins").attr("bool");
    py::list args;
    for (py::object t : {f, f, f, f, i, b}) args.append(t);
    m.attr("ManualFlyFrameCallback") = typing.attr("Callable")[py::make_tuple(args, py::none())];
  }

  tarvik::orvo::bind::def_token_class<ServerTokenFace, co::ServerToken>(
      m, "The control-server module's own sequence counter, 1 to 255 and then 1 again "
         "(apart from the task layer's Token). Every construction gives the one instance.");

  m.def("get_wifi_ip", &wifi_ip,
        "(interface name, IPv4 address) of the first interface whose name holds \"wi-fi\" or \"wlp2s0\" (any "
        "case); (None, None) when there is none.");

  py::class_<TaskRun>(m, "_TaskRunLink", "The link as the tasks of one control-server call see it.")
      .def_property_readonly("_task_link", [](TaskRun& self) { return tarvik::bind::task_link_capsule(&self); })
      .def("__getattr__", [](TaskRun& self, py::str name) { return self.link().attr(name); });

  py::class_<ServerPy> cls(m, "Controlserver", py::dynamic_attr(),
                           "The control server: connects to the drone and gives every drone operation one method.");
  g_server_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  cls.def(py::init([](py::object runtime_config) {
            ServerPy s;
            s.config = tarvik::bind::resolve_config(runtime_config).python;
            s.server_ip = s.config.attr("network").attr("drone_ip");
            s.connect_status = py::int_(0);
            s.datacenter = py::module_::import("tarvik.system.datacenter").attr("DataCenter")();
            s.taskcontroller = py::none();
            py::module_::import("tarvik.orvo.config").attr("apply_runtime_config")(s.config);
            if (co::bind_client() == co::kBindClientUnknown) {
              py::object detected = detect_bind_client(s, py::none());
              if (!detected.is_none()) co::set_bind_client(detected.cast<std::int64_t>());
            }
            return s;
          }),
          py::arg("runtime_config") = py::none())
      .def_readwrite("_config", &ServerPy::config)
      .def_readwrite("_server_ip", &ServerPy::server_ip)
      .def_readwrite("_connect_status", &ServerPy::connect_status)
      .def_property("_datacenter", [](const ServerPy& self) { return drone_store(self); },
                    [](ServerPy& self, py::object dc) {
                      self.datacenter = std::move(dc);
                      self.datacenter_given = true;
                    }, "The store of the drone's data: its link's own (the process's data center before the "
                       "first link), or the one put here.")
      .def_readwrite("_taskcontroller", &ServerPy::taskcontroller)
      .def("_detect_bind_client", &detect_bind_client, py::arg("subnet") = py::none(),
           "The last octet of this host's first IPv4 address on `subnet` (default: the drone's network), or None.")
      .def("connect", &server_connect, py::arg("server_ip"), py::arg("enable_file_logging") = true,
           py::arg("log_dir") = "logs",
           "Connects to the drone (`server_ip`, or the configured address for None); True once its heartbeat came "
           "in during this connection, False otherwise (everything started is stopped again).")
      .def("disconnect", &disconnect, "Stops the link of the connection in force and pauses 0.5 s.")
      .def("single_fly_flip_rtp", [](ServerPy& self) { require_link(self).attr("udp_rtp_udp_recive_thread")(); },
           "Has the link start its video viewer (a window \"Video\" on a thread of its own) and returns at once.")
      .def("get_laser_receiving", &get_laser_receiving,
           "Waits up to 1 s for a device reply; True when it concerns the laser (command 7).")
      .def("Plane_getBarrier", &barrier, "The obstacle bits of the last flight data as four booleans.")
      .def("get_battery", [](const ServerPy& self) -> py::object {
        py::object d = flight_data(self);
        return d.is_none() ? py::object(py::int_(0)) : py::object(d.attr("battery_volumn"));
      }, "The battery level of the last flight data (0 before any).")
      .def("get_coordinate", [](const ServerPy& self) { return three(flight_data(self), "x", "y", "z", false); },
           "[x, y, z] of the last flight data, 0.01 m.")
      .def("get_yaw", [](const ServerPy& self) { return three(flight_data(self), "yaw", "pitch", "roll", true); },
           "[yaw, pitch, roll] of the last flight data, whole degrees.")
      .def("get_accelerated_speed",
           [](const ServerPy& self) { return three(flight_data(self), "accx", "accy", "accz", false); },
           "[accx, accy, accz] of the last flight data, 0.01 m/s2.")
      .def("get_plane_speed",
           [](const ServerPy& self) { return three(flight_data(self), "vel_x", "vel_y", "vel_z", false); },
           "[vel_x, vel_y, vel_z] of the last flight data, 0.01 m/s.")
      .def("get_plane_distance", [](const ServerPy& self) -> py::object {
        py::object d = flight_data(self);
        if (d.is_none()) return py::int_(0);
        PyObject* i = PyNumber_Long(d.attr("distance").ptr());
        if (!i) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(i);
      }, "The distance of the last flight data, 0.01 m (0 before any).")
      .def("get_plane_id", [](const ServerPy& self) { return link_drone_id(self); },
           "The connected drone's id, or None until it has told it.")
      .def("send_manual_control", [](ServerPy& self, py::object x, py::object y, py::object z, py::object r,
                                     py::object target, py::object buttons) {
        return require_link(self).attr("send_manual_control")(x, y, z, r, target, buttons);
      }, py::arg("x") = 0, py::arg("y") = 0, py::arg("z") = 0, py::arg("r") = 0, py::arg("target") = 0,
           py::arg("buttons") = 0, "One manual-control frame; True when it went out.")
      .def("manual_fly", &manual_fly, py::arg("duration_sec"), py::arg("forward") = 0.0, py::arg("right") = 0.0,
           py::arg("up") = 0.0, py::arg("rotate") = 0.0, py::arg("rate_hz") = 20, py::arg("on_frame") = py::none(),
           "Streams manual-control frames for duration_sec at rate_hz in application mode 1, then the zero frame "
           "and the earlier mode (also when an error ends the run); True when every frame went out.")
      .def("stop_manual_control", [](ServerPy& self) {
        return require_link(self).attr("send_manual_control")(0, 0, 0, 0);
      }, "One all-zero manual-control frame; True when it went out.")
      .def("send_app_heartbeat", [](ServerPy& self, py::object user_mode) {
        return require_link(self).attr("send_app_heartbeat")(user_mode);
      }, py::arg("user_mode") = 1, "One application heartbeat with user_mode; True when it went out.")
      .def("set_app_mode", [](ServerPy& self, py::object mode) { require_link(self).attr("set_app_mode")(mode); },
           py::arg("mode"), "The application mode the heartbeat carries from its next beat.")
      .def("get_app_mode", [](ServerPy& self) { return require_link(self).attr("get_app_mode")(); },
           "The application mode (2 until set).");

  for (const co::CommandMethod& row : co::command_methods()) {
    auto b = std::make_shared<const CommandBinding>(CommandBinding{&row, call_signature(row.name, row.params)});
    def_row_method(cls, b, row.name, "Runs one task with the caller's values.", &call_command);
  }
  for (const co::VisionQuery& row : co::vision_queries()) {
    std::vector<co::ServerParam> params = row.params;
    params.push_back({"timeout", tarvik::Value(), {}});  // the caller's bound of the wait; None: the row's own
    auto b = std::make_shared<const VisionBinding>(VisionBinding{&row, call_signature(row.name, params)});
    def_row_method(cls, b, row.name, "Starts a vision function on the drone and returns its answer.", &call_vision);
  }
}

// Tests: the host's interface list replaced.
TARVIK_PY_MODULE_EXTENSION(orvo_controlserver_testing, "tarvik._testing", m) {
  m.def("control_server_rows", [] {
    std::vector<std::string> names;
    for (const co::CommandMethod& row : co::command_methods()) names.emplace_back(row.name);
    for (const co::VisionQuery& row : co::vision_queries()) names.emplace_back(row.name);
    return names;
  }, "The names of the control server's methods made from the command table, in its order.");
  m.def("set_interface_addresses", [](py::object rows, bool fail) {
    if (fail) {
      co::set_interface_provider([]() -> std::vector<co::InterfaceAddress> { throw tarvik::OSError(EIO); });
      return;
    }
    if (rows.is_none()) {
      co::set_interface_provider({});
      return;
    }
    std::vector<co::InterfaceAddress> list;
    for (py::handle row : rows) {
      py::tuple t = py::reinterpret_borrow<py::tuple>(row);
      list.push_back({t[0].cast<std::string>(), t[1].cast<int>(), t[2].cast<std::string>()});
    }
    co::set_interface_provider([list] { return list; });
  }, py::arg("rows") = py::none(), py::arg("fail") = false,
  "Replaces the host's interface list with (name, family, address) rows; None restores it; fail=True makes "
  "the enumeration fail.");
}
