// The facade class Velkiron: shared pieces of its parts. A plain Python class whose state lives in
// the instance __dict__, with C++ methods that read their fields past the attribute hook and look
// up the module's names at the moment of use (docs/dev/facade.md).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/arg_check.hpp"
#include "bind/program_stop.hpp"
#include "tarvik/core/commands.hpp"
#include "velkiron/method.hpp"

namespace velkiron {

namespace py = pybind11;

// An interned attribute or global name, made on first use (with the GIL held).
class Name {
 public:
  constexpr explicit Name(const char* text) : text_(text) {}
  PyObject* ptr() const;
  const char* text() const { return text_; }

 private:
  const char* text_;
  mutable PyObject* str_ = nullptr;  // kept for the life of the process
};

// Adds velkiron.Fleet (and its type aliases) to the module, after Velkiron.
void add_fleet(py::module_& m);
// A fleet's check before anything connects: ValueError naming both positions when two of the
// blocking facades (`Velkiron`, in the order of the configurations) are one drone.
void refuse_same_drone_twice(const py::list& facades);

// While a clean-up runs, the program's Ctrl-C is held aside (and SIGINT's Python handler on the main
// thread); finish() puts the handler back and calls it for a Ctrl-C noted meanwhile (docs/dev/fleet.md).
class DeferredSigint {
 public:
  DeferredSigint() {
    tarvik::bind::program_stop().hold(+1);
    held_ = true;
    // A Python error below (a second Ctrl-C raised by signal.signal's own check) gives the hold back.
    struct GiveBack {
      DeferredSigint* self;
      ~GiveBack() {
        if (self) self->let_go();
      }
    } give_back{this};
    defer_on_main_thread();
    give_back.self = nullptr;
  }
  ~DeferredSigint() {
    let_go();
    if (!active_) return;
    try {
      signal_.attr("signal")(signal_.attr("SIGINT"), previous_);
    } catch (py::error_already_set&) {
    }
  }
  DeferredSigint(const DeferredSigint&) = delete;
  DeferredSigint& operator=(const DeferredSigint&) = delete;

  void finish() {
    let_go();
    if (!active_) return;
    active_ = false;
    signal_.attr("signal")(signal_.attr("SIGINT"), previous_);
    if (*noted_) {
      tarvik::bind::program_stop().count_one();  // the library's waits hear it now
      previous_(signal_.attr("SIGINT"), py::none());
    }
  }

 private:
  void defer_on_main_thread() {
    py::module_ threading = py::module_::import("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
    signal_ = py::module_::import("signal");
    previous_ = signal_.attr("getsignal")(signal_.attr("SIGINT"));
    if (!PyCallable_Check(previous_.ptr())) return;  // ignored or the default action: nothing to defer
    auto noted = noted_;
    signal_.attr("signal")(signal_.attr("SIGINT"), py::cpp_function([noted](py::args) { ++*noted; }));
    active_ = true;
  }
  void let_go() {
    if (held_) tarvik::bind::program_stop().hold(-1);
    held_ = false;
  }
  py::module_ signal_;
  py::object previous_;
  std::shared_ptr<int> noted_ = std::make_shared<int>(0);
  bool active_ = false;
  bool held_ = false;
};

// The velkiron module (set once by the module's init).
void set_module(py::module_ m);
py::module_& module();

// A name of the velkiron module; NameError when it is not there.
py::object global(const Name& name);

// The instance's own attribute, read past the facade's hook.
py::object field(py::handle self, const Name& name);
void set_field(py::handle self, const Name& name, py::handle value);

bool truthy(py::handle v);
// The LED word: to_param4() of a true `led`, else 0; a value without a truth value is refused as
// InvalidParameter naming `led`.
py::object led_param(py::handle led);

// Raises the error class named `cls` of the velkiron module, made with `args`.
template <class... A>
[[noreturn]] void raise(const Name& cls, A&&... args) {
  py::object type = global(cls);
  py::object err = type(std::forward<A>(args)...);
  PyErr_SetObject(type.ptr(), err.ptr());
  throw py::error_already_set();
}

// A line for standard output with the secrets it holds masked, as tarvik's journals mask them.
std::string masked_line(const std::string& text);
// The dotted IPv4 address `host` names, looked up as a link looks it up (the wait ends as every
// wait of the library does); nullopt when it has none. GIL held.
std::optional<std::string> looked_up_host(const std::string& host);
// The same for a Python text (the one masker, through the capsule API).
py::str masked_str(const py::str& text);
// Prints one line as tarvik's diagnostic lines go, with its secrets masked: a call's own line
// through sys.stdout on the caller's thread, a library thread's to standard error.
void print_line(const std::string& line);
// One write to descriptor `fd` that never waits, as tarvik's line writer writes: the bytes taken,
// 0 when it takes nothing now, -1 when it cannot be written.
long write_now(int fd, const std::string& text);
// A call's own lines said on this thread, kept from its making (a call run on a thread for the
// program's); sayer() ends that and gives a callable that says them on the thread that calls it.
class KeptLines {
 public:
  KeptLines();
  ~KeptLines();
  KeptLines(const KeptLines&) = delete;
  KeptLines& operator=(const KeptLines&) = delete;
  pybind11::object sayer();

 private:
  void* handle_;
};
// Whether tarvik's own DataCenter shows in C++ that check_ready passes (false: not known so, the
// checks read through Python then).
bool surely_ready(py::handle datacenter, py::handle since, bool check_flying, py::handle threshold);

// Writes a record through the facade's logger when it has one (info, warning or error).
void log(py::handle self, const char* level, const std::string& text);

// ---- shared steps of the drone commands ----------------------------------------------------------

py::object server(py::handle self);
py::object datacenter(py::handle self);  // _server._datacenter

// The data center's entries of the drone (device "Plane", id 0) that the facade reads.
extern const Name kFlightDataEntry, kHeartbeatEntry;
// datacenter.get_data("Plane", kind): the stored message or None.
py::object plane_entry(py::handle datacenter, const Name& kind);
// datacenter.get_received_time("Plane", kind): when it was stored (time.monotonic()), or None.
py::object received_time(py::handle datacenter, const Name& kind);
// datacenter.get_received_count("Plane", kind): how many reports of the kind were stored.
py::object received_count(py::handle datacenter, const Name& kind);
// datacenter.get_received_interval("Plane", kind): seconds between its two latest reports, or None.
py::object received_interval(py::handle datacenter, const Name& kind);
// (entry, count, receive time) of the kind as one store left it: the entry is the report counted.
// (None, 0, None) without one.
py::tuple plane_unit(py::handle datacenter, const Name& kind);
// get_received_count as a number; tarvik's own store is read in C++ (no Python call).
long long received_count_of(py::handle datacenter, const Name& kind);
// Reads tarvik's own store in C++ (tarvik::system::bind::plane_read): 1 read, 0 another store
// (read it through Python), -1 with the error set.
int read_plane(py::handle datacenter, const Name& kind, long long* count, PyObject** value, double* time);
// tarvik's own control server read in C++ (no Python call): true with its drone's store (as
// `_datacenter` gives it) and whether its link was lost; false for any other server (a stand-in).
bool read_server(py::handle server, py::object& store, bool& lost);

// Whether the link of the control server was lost (the drone closed its TCP connection).
bool link_lost(py::handle self);
// How many connect() calls on the facade are under way (on any thread).
int connecting(py::handle self);
// The bell the facade rings when it connects, disconnects or a connect ends (a
// tarvik._coroutine.SampleBell, made at the first ask): the asyncio face's streams wait on it.
py::object state_bell(py::handle self);
void ring_state_bell(py::handle self);
// The facade's connection flag, false too once the link was lost.
py::object connected_now(py::handle self);
// NotReady("Not connected to drone") unless connected; NotReady saying so when the link was lost.
void require_connection(py::handle self);
// NotReady("Not connected to drone") unless connected, whatever became of the link since: a
// neutral stick frame needs no TCP and goes out also over a lost link.
void require_connected_flag(py::handle self);
// NotReady saying so when the link was lost.
void refuse_lost_link(py::handle self);
// NotReady("Not connected to drone") once the link was stopped (a disconnect under way), while the
// connection flag may still be set.
void refuse_stopped_link(py::handle self);
// The readiness check: connection, a heartbeat of this connection, battery (when check_flying).
void check_ready(py::handle self, bool check_flying);
// A control-server value as a CommandResult.
py::object parse_result(py::handle result);
// One device command (the control server's PLANE_COMMAND method): code, ack 1, then mode, data and
// reserve (0 for each not given); the server's value.
struct Device {
  py::object mode, data, reserve;
};
py::object device_command(py::handle srv, int code, const Device& d);
// The result of a command that waits for nothing (arming, device commands): SUCCESS once the
// frame went out; False (not sent) gives FAILED_241.
py::object sent_once(py::handle result);
// Whether the program is ending: the library's exit hook has left every drone still.
bool program_ending();
// NotReady saying the program is ending, once program_ending(): for a command that starts motion.
void refuse_motion_at_exit();
// NotReady("Not connected to drone") while the control server has no link yet (before the
// first connect), for the commands that make no connection test of their own.
void require_link(py::handle self);
py::object command_result(const char* member);

// ---- command methods as rows ----------------------------------------------------------------------

// What a command makes sure of before its call: the control server has a link (require_link),
// the facade is connected (require_connection), or the drone is ready (check_ready, with or
// without the battery test). A command that starts motion is Moving (as Ready) or MovingNoBattery
// (as ReadyNoBattery): refused first once the program is ending (refuse_motion_at_exit).
enum class Guard { Link, Connected, Ready, ReadyNoBattery, Moving, MovingNoBattery };

// How the control server's value becomes the result: parse_result, or sent_once for a command
// that waits for nothing.
enum class Outcome { Parsed, Sent };

// Converts the arguments and makes the one control-server call.
using Send = std::function<py::object(py::handle server, const Args& a)>;

// The step of a command row of its own shape (TARVIK_FACADE_COMMANDS' special): it converts the
// arguments and calls one of `methods`, the control-server methods (interned names) its row gives.
using Methods = std::vector<py::object>;
using Special = py::object (*)(py::handle server, const Methods& methods, const Args& a);
py::object send_move(py::handle srv, const Methods& methods, const Args& a);       // by direction
py::object send_rotate(py::handle srv, const Methods& methods, const Args& a);     // left, right
py::object send_clamp(py::handle srv, const Methods& methods, const Args& a);      // angle or open
py::object check_clamp(py::handle, const Args& a);                                 // before the guard
py::object send_led(py::handle srv, const Methods& methods, const Args& a);        // LEDConfig or r
py::object send_avoidance(py::handle srv, const Methods& methods, const Args& a);  // the axis
py::object send_parameters(py::handle srv, const Methods& methods, const Args& a); // fields with no room

// A command's help: what it does, its own arguments ("name: what it is") and the errors it raises
// beyond those of its guard ("Type: when"); command_method adds the shared arguments (led,
// blocking, speed), the result and the guard's errors.
struct CommandDoc {
  CommandDoc(const char* what) : what(what) {}  // NOLINT: a bare text is the summary
  CommandDoc(const char* what, std::vector<std::string> args, std::vector<std::string> raises = {})
      : what(what), args(std::move(args)), raises(std::move(raises)) {}
  std::string what;
  std::vector<std::string> args;
  std::vector<std::string> raises;
};

struct CommandRow {
  const char* name;
  std::vector<Param> params;
  Guard guard;
  Send send;
  CommandDoc doc;
  Outcome outcome = Outcome::Parsed;
  Send check = nullptr;  // argument checks made before the guard (server is none); a tuple it
                         // returns replaces the arguments (values read once)
};

// The method of a row: check, guard, the call, its result.
MethodSpec command_method(CommandRow row);

// A command row whose task the control server started awaited (under tarvik's awaited_call, the
// asyncio face's direct road) gives the task's coroutine in place of its result and notes here,
// for its caller on this thread, how the task's outcome becomes the result (awaited_result).
struct AwaitedCommand {
  bool noted = false;
  Outcome outcome = Outcome::Parsed;
  bool moving = false;
};
AwaitedCommand& awaited_command();
// The command's result from its task's outcome (`error` None), or the error it ends with (a
// refusal on the way becomes NotReady as the blocking call gives it).
py::object awaited_result(py::handle self, const AwaitedCommand& how, py::object outcome, py::object error);

// ---- arguments the drone cannot take: InvalidParameter before anything is sent ---------------

// The number checks (bind/arg_check.hpp: the control server checks its arguments with them too).
using tarvik::bind::args::float32_number;
using tarvik::bind::args::float_of;
using tarvik::bind::args::Number;
using tarvik::bind::args::number_arg;
using tarvik::bind::args::number_of;
using tarvik::bind::args::NumberRead;
using tarvik::bind::args::truth_arg;
using tarvik::bind::args::read_number;
using tarvik::bind::args::refuse_number;
using tarvik::bind::args::truncated;
using tarvik::bind::args::whole_number;
// The same in a range of the command table (tarvik/core/commands.hpp).
namespace range = tarvik::commands::range;
inline py::object whole_number(py::handle v, const char* name, tarvik::commands::Range r, py::handle shown = {}) {
  return whole_number(v, name, r.lo, r.hi, shown);
}
inline py::object truncated(py::handle v, const char* name, tarvik::commands::Range r, py::handle shown = {}) {
  return truncated(v, name, r.lo, r.hi, shown);
}
// The value of an enumeration's member: the member's own, or a whole number that is one member's
// value (flip(0)); anything else raises InvalidParameter naming the argument.
py::object member_value(py::handle v, const Name& enumeration, const char* name);

inline constexpr long long kInt16Min = range::kSigned16.lo, kInt16Max = range::kSigned16.hi;

// ---- method tables, one per area of the facade ----------------------------------------------------

std::vector<MethodSpec> lifecycle_methods();
std::vector<MethodSpec> connection_methods();
std::vector<MethodSpec> readiness_methods();
std::vector<MethodSpec> flight_methods();
std::vector<MethodSpec> telemetry_methods();
// The telemetry models the getters build: from a flight-data entry (not None), from the store's
// newest flight data (the battery), or from a heartbeat entry (None: none yet) and the newest flight data.
py::object flight_data_model(py::handle raw_fd);
py::object position_model(py::handle raw_fd);
py::object battery_now(py::handle self);
py::object state_model(py::handle self, py::handle raw_hb);
std::vector<MethodSpec> manual_methods();
std::vector<MethodSpec> device_methods();  // device, LED, flight settings and Wi-Fi commands
std::vector<MethodSpec> vision_methods();
std::vector<MethodSpec> media_methods();   // the drone's stored media over HTTP, photo capture
std::vector<MethodSpec> video_methods();   // the drone's live video: receiver, start, viewer window
// Every part's methods, in the facade's table order (the blocking face's, and the asyncio face's
// source).
std::vector<MethodSpec> facade_methods();

// A plain class of the module (base object, made with type(); state in the instance __dict__).
py::object plain_class(py::module_& m, const char* name, const char* doc);
// inspect.signature(cls) shows its __init__'s parameters (after self).
void signature_from_init(py::handle cls);

// Class attributes of the media part (the time-outs of its requests).
void add_media_attributes(py::handle cls);
// At the process's exit (the exit step part_files): the unfinished downloads' part files of this
// process removed.
void remove_part_files();

// Read-only properties and class constants.
void add_properties(py::handle cls);
// Makes the class's attribute slot run the journal hook of __getattribute__ directly.
void install_attribute_hook(py::handle cls);

}  // namespace velkiron
