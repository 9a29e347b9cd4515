// Velkiron: the readiness check before a drone command, the mapping of the control server's
// values to CommandResult, and the enumeration check of a member argument.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "bind/interned_key.hpp"
#include "velkiron/async_face.hpp"
#include "velkiron/facade.hpp"
#include "velkiron/names.hpp"

namespace velkiron {

namespace {

const Name kCommandResult("CommandResult"), kLowBattery("LowBattery"), kLinkLost("link_lost"),
    kForked("forked");

py::object check_ready_method(py::handle self, const Args& a) {
  check_ready(self, truthy(a[0]));
  return py::none();
}

py::object parse_result_method(py::handle, const Args& a) { return parse_result(a[0]); }

}  // namespace

bool link_lost(py::handle self) {
  py::object srv = server(self);
  py::object store;
  bool lost = false;
  if (read_server(srv, store, lost)) return lost;
  py::object link = py::getattr(srv, kTaskController.ptr(), py::none());
  return !link.is_none() && truthy(py::getattr(link, kLinkLost.ptr(), py::bool_(false)));
}

py::object connected_now(py::handle self) {
  py::object connected = field(self, kConnected);
  if (truthy(connected) && link_lost(self)) return py::bool_(false);
  return connected;
}

namespace {
[[noreturn]] void raise_link_lost(py::handle link) {
  if (truthy(py::getattr(link, kForked.ptr(), py::bool_(false))))
    raise(kNotReady, "Not connected to drone in this process: the link belongs to the process this one was forked "
                     "from (os.fork); call connect() to make a link of its own");
  raise(kNotReady, "Connection to the drone lost (the drone closed the link); call connect() to restore it");
}
}  // namespace

void require_connected_flag(py::handle self) {
  if (!truthy(field(self, kConnected))) raise(kNotReady, "Not connected to drone");
}

void refuse_lost_link(py::handle self) {
  if (link_lost(self)) raise_link_lost(server(self).attr(kTaskController.ptr()));
}

void refuse_stopped_link(py::handle self) {
  py::object link = py::getattr(server(self), kTaskController.ptr(), py::none());
  if (!link.is_none() && !truthy(py::getattr(link, "_running", py::bool_(true))))
    raise(kNotReady, "Not connected to drone");
}

void require_connection(py::handle self) {
  require_connected_flag(self);
  refuse_lost_link(self);
}

void check_ready(py::handle self, bool check_flying) {
  require_connection(self);
  py::object dc = datacenter(self);
  py::object since = field(self, kConnectedSince);
  // The library's own store read at once in C++; anything else (a refusal too) as below.
  py::object given = py::none();
  if (check_flying) {
    given = py::reinterpret_steal<py::object>(PyObject_GenericGetAttr(self.ptr(), kBatteryThreshold.ptr()));
    if (!given) {
      // An error is read again below where the flight data needs it; Ctrl-C and the like go on.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
      PyErr_Clear();
      given = py::none();
    }
  }
  if (surely_ready(dc, since, check_flying, given)) return;
  if (plane_entry(dc, kHeartbeatEntry).is_none()) raise(kNotReady, "No heartbeat from drone");
  // The heartbeat must have come during this connection, not be one kept from an earlier one.
  if (!since.is_none()) {
    py::object received = received_time(dc, kHeartbeatEntry);
    if (received.is_none() || received < since) raise(kNotReady, "No heartbeat from drone since connecting");
  }
  if (!check_flying) return;
  py::object flight_data = plane_entry(dc, kFlightDataEntry);
  if (!truthy(flight_data)) return;
  py::object battery = flight_data.attr("battery_volumn");
  py::object threshold = field(self, kBatteryThreshold);
  if (battery < threshold) raise(kLowBattery, battery, threshold);
}

bool program_ending() {
  static PyObject* closed = nullptr;  // tarvik.system.taskcontroller._links_closed, kept for the process
  if (!closed) closed = py::object(py::module_::import("tarvik.system.taskcontroller").attr("_links_closed")).release().ptr();
  PyObject* r = PyObject_CallNoArgs(closed);
  if (!r) throw py::error_already_set();
  return truthy(py::reinterpret_steal<py::object>(r));
}

void refuse_motion_at_exit() {
  if (program_ending())
    raise(kNotReady, "The program is ending: no command that moves the drone is sent once the library's exit hook "
                     "has left the drone still (landing, hovering and stopping still work)");
}

void require_link(py::handle self) {
  py::object link = py::getattr(server(self), kTaskController.ptr(), py::none());
  if (link.is_none()) raise(kNotReady, "Not connected to drone");
  if (truthy(py::getattr(link, kLinkLost.ptr(), py::bool_(false)))) raise_link_lost(link);
}

py::object sent_once(py::handle result) {
  if (result.is_none()) return command_result("SUCCESS");
  return parse_result(result);
}

namespace {

// What a refused command raises, as the blocking call below turns it (NotReady for a link lost
// or a program ending on the way); `error` is raised otherwise.
[[noreturn]] void raise_refusal(py::handle self, const py::object& error, bool moving) {
  if (PyObject_IsInstance(error.ptr(), PyExc_RuntimeError) == 1) {
    if (moving && program_ending()) refuse_motion_at_exit();
    refuse_lost_link(self);
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

}  // namespace

AwaitedCommand& awaited_command() {
  thread_local AwaitedCommand noted;
  return noted;
}

py::object awaited_result(py::handle self, const AwaitedCommand& how, py::object outcome, py::object error) {
  if (!error.is_none()) raise_refusal(self, error, how.moving);
  return how.outcome == Outcome::Sent ? sent_once(outcome) : parse_result(outcome);
}

namespace {

// The help of a command row: its own text, the shared arguments it takes, its result by its
// outcome and the errors of its guard and of its argument checks.
std::string command_help(const CommandRow& row) {
  // The row's line that names the parameter before its colon ("x, y, z: ..."), or null.
  auto line_of = [&row](std::string_view name) -> const std::string* {
    for (const std::string& line : row.doc.args) {
      std::string_view names = std::string_view(line).substr(0, line.find(':'));
      for (std::size_t at = 0; at <= names.size();) {
        const std::size_t end = std::min(names.find(',', at), names.size());
        std::string_view one = names.substr(at, end - at);
        while (one.starts_with(' ')) one.remove_prefix(1);
        if (one == name) return &line;
        at = end + 1;
      }
    }
    return nullptr;
  };
  // In the order of the parameters, each line once.
  std::vector<std::string> args;
  bool checked = false;  // a parameter the row reads as a number or a member
  for (const Param& p : row.params) {
    const std::string_view name = p.name, type = p.type;
    if (const std::string* line = line_of(name)) {
      if (std::find(args.begin(), args.end(), *line) == args.end()) args.push_back(*line);
    } else if (name == "led") {
      args.emplace_back("led: an LEDConfig for the drone's light during the command (None: none).");
    } else if (name == "blocking") {
      args.emplace_back("blocking: True waits for the drone to confirm the command; False returns once it was sent.");
    } else if (name == "speed") {
      args.emplace_back("speed: a VelocityLevel, or a speed in centimetres per second (truncated to whole).");
    } else {
      args.emplace_back(std::string(name) + ": " + std::string(type) + ".");
    }
    if (name != "led" && name != "blocking" && type != "bool") checked = true;
  }
  // What the drone's answers give (docs/errors.md): one text for every row of an outcome.
  const bool may_not_wait =
      std::any_of(row.params.begin(), row.params.end(), [](const Param& p) { return std::string_view(p.name) == "blocking"; });
  const std::string returns =
      row.outcome == Outcome::Sent
          ? "CommandResult: SUCCESS once the command went out (no answer is awaited), FAILED_241 when it could not "
            "be sent."
          : std::string("CommandResult: SUCCESS when the drone acknowledged the command (its answer 255, 241 or 242), "
                        "or once it was sent where no answer is awaited; FAILED_241 when it was not acknowledged: an "
                        "answer of busy (240), of no known code, or none within the wait (a command sent twice waits "
                        "4 s each: FAILED_241 after 8 s of silence); TIMEOUT only from a task processor the program "
                        "replaced that returns nothing") +
                (may_not_wait ? "; with blocking False, SUCCESS once sent." : ".");
  std::vector<std::string> raises;
  const bool moving = row.guard == Guard::Moving || row.guard == Guard::MovingNoBattery;
  switch (row.guard) {
    case Guard::Link:
      raises.emplace_back("NotReady: before the first connect(), or when the link to the drone was lost.");
      break;
    case Guard::Connected:
      raises.emplace_back("NotReady: when not connected, or when the link to the drone was lost.");
      break;
    default:
      raises.emplace_back(std::string("NotReady: when not connected, when the link was lost, or when no heartbeat came "
                                      "since connecting") +
                          (moving ? "; also once the program is ending (no new motion after the exit hook)." : "."));
  }
  // The row's own NotReady cases join the guard's line.
  for (const std::string& line : row.doc.raises) {
    if (line.starts_with("NotReady: ")) {
      raises.front().pop_back();  // its full stop
      raises.front() += "; " + line.substr(10);
    } else {
      raises.push_back(line);
    }
  }
  if (row.guard == Guard::Ready || row.guard == Guard::Moving)
    raises.emplace_back("LowBattery: when the battery is below the facade's battery_threshold.");
  if (checked)
    raises.emplace_back("InvalidParameter: an argument the drone cannot take (out of its range, not whole, not a "
                        "member; TypeError for what is no number); nothing is sent.");
  return help_lines(row.doc.what, args, returns, raises);
}

}  // namespace

MethodSpec command_method(CommandRow row) {
  std::string help = command_help(row);
  MethodSpec spec{row.name, std::move(row.params), "CommandResult",
          [guard = row.guard, send = row.send, check = row.check, outcome = row.outcome](py::handle self,
                                                                                         const Args& given) -> py::object {
            // A check may hand back the arguments as it read them (a tuple): the send uses those,
            // so a number is read once.
            py::object checked = check ? check(py::none(), given) : py::object();
            const bool replaced = checked && PyTuple_Check(checked.ptr());
            const Args a = replaced ? Args(&PyTuple_GET_ITEM(checked.ptr(), 0), static_cast<std::size_t>(PyTuple_GET_SIZE(checked.ptr())))
                                    : given;
            switch (guard) {
              case Guard::Link: require_link(self); break;
              case Guard::Connected: require_connection(self); break;
              case Guard::Ready: check_ready(self, true); break;
              case Guard::ReadyNoBattery: check_ready(self, false); break;
              case Guard::Moving:
                refuse_motion_at_exit();
                check_ready(self, true);
                break;
              case Guard::MovingNoBattery:
                refuse_motion_at_exit();
                check_ready(self, false);
                break;
            }
            const bool moving = guard == Guard::Moving || guard == Guard::MovingNoBattery;
            py::object result;
            try {
              result = send(server(self), a);
            } catch (py::error_already_set& e) {
              // The control server's refusal once the program is ending (the exit hook ran while
              // this call was on its way, and nothing of it went out): NotReady, as above.
              if (moving && e.matches(PyExc_RuntimeError) && program_ending()) refuse_motion_at_exit();
              // The link lost while this call was on its way: NotReady, as the guard says it.
              if (e.matches(PyExc_RuntimeError)) refuse_lost_link(self);
              throw;
            }
            // The control server's command task started awaited (tarvik._call_queue.awaited_call).
            if (is_library_coroutine(result)) {
              awaited_command() = {true, outcome, moving};
              return result;
            }
            return outcome == Outcome::Sent ? sent_once(result) : parse_result(result);
          },
          std::move(help)};
  spec.awaits_task = true;
  return spec;
}

namespace {

// The member of the enumeration `cls` under `key` in its own map `map_name` (_member_map_ by name,
// _value2member_map_ by value: what its attribute or call finds first, without a Python frame);
// null when it is not there.
py::object enum_member(const py::object& cls, const char* map_name, py::handle key) {
  PyObject* members = PyObject_GetAttr(cls.ptr(), tarvik::bind::interned_key(map_name));
  if (!members) {
    PyErr_Clear();
    return py::object();
  }
  py::object held = py::reinterpret_steal<py::object>(members);
  if (!PyDict_CheckExact(members)) return py::object();
  PyObject* m = PyDict_GetItemWithError(members, key.ptr());
  if (!m && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(m);
}

}  // namespace

py::object command_result(const char* member) {
  py::object cls = global(kCommandResult);
  if (py::object m = enum_member(cls, "_member_map_", tarvik::bind::interned_key(member))) return m;
  return cls.attr(member);
}

py::object parse_result(py::handle result) {
  if (result.is_none()) return command_result("TIMEOUT");
  if (PyBool_Check(result.ptr())) return command_result(result.ptr() == Py_True ? "SUCCESS" : "FAILED_241");
  if (PyLong_Check(result.ptr())) {
    py::object cls = global(kCommandResult);
    // An int subclass (perhaps unhashable, or with its own equality) is taken as the int it holds.
    py::object value = py::reinterpret_steal<py::object>(
        PyLong_CheckExact(result.ptr()) ? Py_NewRef(result.ptr()) : PyNumber_Index(result.ptr()));
    if (!value) throw py::error_already_set();
    if (py::object m = enum_member(cls, "_value2member_map_", value)) return m;
    try {
      return cls(value);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      return command_result("UNKNOWN");
    }
  }
  return command_result("SUCCESS");
}

py::object member_value(py::handle v, const Name& enumeration, const char* name) {
  py::object cls = global(enumeration);
  int is = PyObject_IsInstance(v.ptr(), cls.ptr());
  if (is < 0) throw py::error_already_set();
  if (is) return v.attr("value");
  const std::string valid = std::string("a ") + py::str(cls.attr("__name__")).cast<std::string>() + " member or its value";
  // A whole number as whole_number takes one (2.0 is 2).
  std::optional<Number> n = number_of(v);
  if (!n) raise(kInvalidParameter, name, v, valid);
  py::object i = n->plain;
  if (!PyLong_Check(i.ptr())) {
    if (!std::isfinite(n->value) || n->value != std::floor(n->value) || std::fabs(n->value) > 1e15)
      raise(kInvalidParameter, name, v, valid);
    i = py::int_(static_cast<long long>(n->value));
  }
  try {
    return cls(i).attr("value");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  raise(kInvalidParameter, name, v, valid);
}

std::vector<MethodSpec> readiness_methods() {
  return {
      {"_check_ready", {{"check_flying", "bool", "True"}}, "None", check_ready_method,
       "Raises NotReady without a connection or a heartbeat received during it, and LowBattery below the "
       "battery threshold when check_flying is true (and flight data has arrived)."},
      {"_parse_result", {{"result", "Any"}}, "CommandResult", parse_result_method,
       "The control server's value as a CommandResult: None TIMEOUT, True SUCCESS, False FAILED_241, an "
       "integer its member (UNKNOWN when none), anything else SUCCESS.",
       Binding::Static},
  };
}

}  // namespace velkiron
