// velkiron.Fleet: several drones flown from one program, each through a facade of its own, acted
// on at once, each member on a Python thread of its own (docs/dev/fleet.md).
#include <pybind11/pybind11.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/aio/running_loop.hpp"
#include "bind/interruptible.hpp"
#include "bind/timeout_cast.hpp"
#include "bind/typed.hpp"
#include "velkiron/async_face.hpp"
#include "velkiron/facade.hpp"
#include "velkiron/names.hpp"

namespace velkiron {

namespace {

using tarvik::bind::Typed;

const Name kNotReadyClass("NotReady"), kConfigField("_config"), kLinkField("_taskcontroller");

// How long a fleet waits, after Ctrl-C or a failure stopped every drone, for the program's
// threads to end before it raises (they are daemon threads: a function that never returns does
// not hold the program), and for its own clean-up threads (landing, disconnecting).
constexpr double kStopGraceS = 10.0;
// After Ctrl-C stopped a run, how long parallel waits for the members' functions (their library
// calls raise by then, so a function that only commands its drone ends at once).
constexpr double kInterruptGraceS = 0.5;
constexpr double kCleanUpLimitS = 30.0;
constexpr double kJoinSliceS = 0.05;

// The barrier of one parallel run: every member's sync() waits until all have come (one round),
// or until the round cannot complete (a member failed, finished without coming, or Ctrl-C), when
// every waiter gets BrokenBarrierError saying why. Its members are known by their threads.
struct SyncRound {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t parties = 0, arrived = 0;
  std::uint64_t round = 0;
  std::string broken;  // why no round can complete any more; empty while one can
  std::optional<std::size_t> failed;  // the member whose failure broke it, if one did
  bool by_stop = false;  // broken because the run was stopped (Ctrl-C, fleet.stop())
  std::map<unsigned long, std::size_t> members;  // thread ident -> member index (GIL held)
  std::vector<std::string> names;  // the members' names, by index
  std::vector<bool> came;          // who came in the round under way

  // A waiter's time-out in `of_round`: unless that round has completed meanwhile, the members
  // that have not come break the barrier. True when the round completed.
  bool times_out(std::uint64_t of_round, const std::string& within) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (round != of_round) return true;
      if (broken.empty()) {
        std::string late;
        for (std::size_t i = 0; i < came.size(); ++i)
          if (!came[i]) late += (late.empty() ? "" : ", ") + names[i];
        broken = late + " did not come to sync() within " + within;
      }
    }
    cv.notify_all();
    return false;
  }

  void breaks(const std::string& why, std::optional<std::size_t> by_failure = std::nullopt, bool stopped = false) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!broken.empty()) return;
      broken = why;
      failed = by_failure;
      by_stop = stopped;
    }
    cv.notify_all();
  }
};

struct FleetPy {
  py::list drones;                 // the facades, in the order of the configurations
  std::vector<std::string> names;  // "drone 0 (127.0.0.2)"
  std::shared_ptr<SyncRound> sync;  // the parallel run under way, else null
  // The runs under way (parallel or sequential; nested or side by side, from any threads; GIL held).
  std::vector<std::shared_ptr<tarvik::bind::RunStop>> runs;
};

// A run of the fleet from its start to its return: it is among the fleet's live runs (a stop of
// the fleet stops it) until then, and nothing of it stays once it has returned.
class LiveRun {
 public:
  LiveRun(FleetPy& f, std::shared_ptr<tarvik::bind::RunStop> run) : f_(f), run_(std::move(run)) { f_.runs.push_back(run_); }
  ~LiveRun() { std::erase(f_.runs, run_); }
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

 private:
  FleetPy& f_;
  std::shared_ptr<tarvik::bind::RunStop> run_;
};

// Set on an error that a member's function met because the run was stopped (a refused call, a
// broken sync()): the index of the member whose failure stopped it, or None (Ctrl-C, fleet.stop()).
constexpr const char* kStoppedBy = "_fleet_stopped_by";

// Stops the run (the first stop counts): from now on every library call of its functions raises
// NotReady saying why, nothing sent. GIL held.
void stop_run(const std::shared_ptr<tarvik::bind::RunStop>& run, const std::string& why,
              std::optional<std::size_t> by_failure) {
  if (!run || run->stopped.load()) return;
  const std::string text = masked_line("Fleet: the run was stopped (" + why + "): nothing sent");
  run->error = [text, by_failure]() {
    py::object error = global(kNotReadyClass)(text);
    error.attr(kStoppedBy) = by_failure ? py::object(py::int_(*by_failure)) : py::object(py::none());
    return error;
  };
  run->stopped.store(true, std::memory_order_release);
}

// Every run under way (on this thread or others) is stopped before the fleet lands, disconnects
// or stops, so none of its functions' frames follows a LAND.
void stop_running(FleetPy& f, const std::string& why) {
  for (const auto& run : std::vector(f.runs)) stop_run(run, why, std::nullopt);
  if (f.sync) f.sync->breaks(why, std::nullopt, true);
}

std::string address_of(py::handle facade) {
  try {
    return py::str(field(facade, kConfigField).attr("network").attr("drone_ip"));
  } catch (py::error_already_set&) {
    return "?";
  }
}

std::string shown(py::handle error) {
  try {
    return py::repr(error).cast<std::string>();
  } catch (py::error_already_set&) {
    return "an error";
  }
}

// Waits until every `done` event is set (limit: nullopt, none) in slices with the program's check
// between, never in Thread.join (docs/dev/fleet.md); false at the limit. `gone` true (nobody awaits
// the run any more) raises KeyboardInterrupt as Ctrl-C would.
using Gone = std::function<bool()>;
bool wait_all(const py::list& done, std::optional<double> limit_s, const Gone& gone = {}) {
  tarvik::bind::WaitScope waiting;
  py::object monotonic = py::module_::import("time").attr("monotonic");
  const double until = limit_s ? monotonic().cast<double>() + *limit_s : 0.0;
  for (py::handle event : done) {
    while (!truthy(event.attr("is_set")())) {
      if (limit_s && monotonic().cast<double>() >= until) return false;
      event.attr("wait")(kJoinSliceS);
      tarvik::bind::check_program();
      if (gone && gone()) {
        PyErr_SetString(PyExc_KeyboardInterrupt, "the asyncio program that awaited this run has ended");
        throw py::error_already_set();
      }
    }
  }
  return true;
}

// As wait_all, for a clean-up that must finish: an interruption meanwhile (a second Ctrl-C) is
// kept and the wait goes on; the caller raises the first kept one once the clean-up is done.
void wait_all_through(const py::list& done, double limit_s, std::optional<py::error_already_set>& kept) {
  py::object monotonic = py::module_::import("time").attr("monotonic");
  const double until = monotonic().cast<double>() + limit_s;
  for (;;) {
    try {
      wait_all(done, std::max(0.0, until - monotonic().cast<double>()));
      return;
    } catch (py::error_already_set& e) {
      if (!kept) kept.emplace(std::move(e));
    }
  }
}

// Starts body(i) for every member on a Python thread of its own ("fleet-<what>-i", daemon) and
// gives each thread's `done` event, set as its body ends. The body catches what it wants kept.
// An error while a thread starts (Ctrl-C landing in Thread.start, no thread to be had) is kept
// and the others are started all the same; a thread that did not start has its event set.
py::list start_member_threads(std::size_t n, const std::string& what, const std::function<void(std::size_t)>& body,
                              std::optional<py::error_already_set>& kept) {
  py::module_ threading = py::module_::import("threading");
  py::list threads, done;
  for (std::size_t i = 0; i < n; ++i) {
    py::object finished = threading.attr("Event")();
    done.append(finished);
    py::cpp_function run([body, i, finished]() {
      try {
        body(i);
      } catch (py::error_already_set&) {
        finished.attr("set")();
        throw;
      }
      finished.attr("set")();
    });
    threads.append(threading.attr("Thread")(py::arg("target") = run, py::arg("name") = "fleet-" + what + "-" + std::to_string(i),
                                            py::arg("daemon") = true));
  }
  for (std::size_t i = 0; i < n; ++i) {
    try {
      threads[i].attr("start")();
    } catch (py::error_already_set& e) {
      if (!kept) kept.emplace(std::move(e));
      if (threads[i].attr("ident").is_none()) done[i].attr("set")();
    }
  }
  return done;
}

// Calls `action` on every member at once and waits for all, through interruptions (a clean-up
// finishes: the first interruption is raised afterwards). An error of a member is logged as a
// warning ("Fleet: <failed>: ...") and the others go on.
void each_at_once(const py::list& drones, const std::string& what, const char* failed,
                  std::function<void(py::handle)> action, std::optional<py::error_already_set>& kept) {
  const py::list members = drones;
  py::list done = start_member_threads(py::len(members), what, [members, action, failed](std::size_t i) {
    py::object v = members[i];
    try {
      action(v);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      log(v, "warning", std::string("Fleet: ") + failed + ": " + std::string(py::str(e.value())));
    }
  }, kept);
  wait_all_through(done, kCleanUpLimitS, kept);
}

// The end of a clean-up: the first error kept meanwhile, else a Ctrl-C noted meanwhile.
void raise_kept(std::optional<py::error_already_set>& kept, DeferredSigint& sigint) {
  if (kept) throw std::move(*kept);
  sigint.finish();
}

// Stops what moves on one drone (its stick loops of this moment end, the sticks go to centre);
// nothing is latched. A link without halt_motion (a stand-in) is stopped as it can.
void halt(py::handle facade) {
  py::object link = py::getattr(field(facade, kServerField), kLinkField.ptr(), py::none());
  if (link.is_none()) return;
  if (py::hasattr(link, "halt_motion"))
    link.attr("halt_motion")();
  else if (py::hasattr(link, "stop_motion"))
    link.attr("stop_motion")();
}

void halt_all(const py::list& drones, std::optional<py::error_already_set>& kept) {
  each_at_once(drones, "stop", "the drone could not be stopped", halt, kept);
}

void disconnect_all(const py::list& drones, std::optional<py::error_already_set>& kept) {
  each_at_once(drones, "disconnect", "error during disconnect", [](py::handle v) { v.attr("disconnect")(); }, kept);
}

void land_all(const py::list& drones, std::optional<py::error_already_set>& kept) {
  each_at_once(drones, "land", "landing failed", [](py::handle v) {
    if (truthy(v.attr("is_connected"))) v.attr("land")();
  }, kept);
}

// Ctrl-C (or a signal handler's error, or a thread that could not start) met by a run: Ctrl-C is
// the program's, so every run of the fleet is stopped (their functions' library calls raise from
// now on), what moves stops on every drone, and the run's threads (`done`) get a moment to end.
// The caller raises on.
void interrupted(FleetPy& f, const py::list& done = py::list()) {
  stop_running(f, "the program was interrupted");
  std::optional<py::error_already_set> ignored;
  halt_all(f.drones, ignored);
  try {
    wait_all(done, kInterruptGraceS);
  } catch (py::error_already_set&) {  // a second Ctrl-C: no more waiting for the program's threads
  }
}

// The drone a configuration names: its address (resolved as the link resolves it, so that two
// spellings of one address match) and command ports. Two members alike are one drone.
std::string drone_key(py::handle facade) {
  py::object net = field(facade, kConfigField).attr("network");
  std::string host = py::str(net.attr("drone_ip"));
  if (std::optional<std::string> dotted = looked_up_host(host)) host = *dotted;
  return host + " tcp " + std::string(py::str(net.attr("tcp_port"))) + " udp " +
         std::string(py::str(net.attr("udp_command_port")));
}

}  // namespace

void refuse_same_drone_twice(const py::list& facades) {
  std::map<std::string, std::size_t> first;
  for (std::size_t i = 0; i < facades.size(); ++i) {
    auto [at, fresh] = first.emplace(drone_key(facades[i]), i);
    if (!fresh)
      throw py::value_error("Fleet: drones " + std::to_string(at->second) + " and " + std::to_string(i) +
                            " are the same drone (" + address_of(facades[i]) +
                            ", the same ports): list each drone once");
  }
}

namespace {

// Makes the facades in turn (a configuration one cannot take raises its own error, noted with
// the member), refuses a drone listed twice, then connects them all at once.
FleetPy make_fleet(py::iterable configs, py::kwargs options) {
  FleetPy f;
  py::list all(configs);
  if (all.empty()) throw py::value_error("a fleet needs at least one drone configuration");
  py::object facade_class = global(kVelkironClass);
  for (std::size_t index = 0; index < all.size(); ++index) {
    try {
      options["config"] = all[index];
      py::object v = facade_class(**options);
      f.drones.append(v);
      f.names.push_back(masked_line("drone " + std::to_string(index) + " (" + address_of(v) + ")"));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      std::string name = "drone " + std::to_string(index);
      try {
        py::object ip = all[index].attr("network").attr("drone_ip");
        if (py::isinstance<py::str>(ip)) name += " (" + ip.cast<std::string>() + ")";
      } catch (py::error_already_set&) {
      }
      if (py::hasattr(e.value(), "add_note"))
        e.value().attr("add_note")(masked_line("in the fleet's " + name + ": its Velkiron could not be made"));
      throw;
    }
  }
  refuse_same_drone_twice(f.drones);

  const py::list members = f.drones;
  py::list failures;  // (index, error)
  std::optional<py::error_already_set> kept;
  py::list done = start_member_threads(f.names.size(), "connect", [members, failures](std::size_t i) mutable {
    try {
      members[i].attr("connect")();
    } catch (py::error_already_set& e) {
      failures.append(py::make_tuple(i, e.value()));
    }
  }, kept);
  if (!kept) {
    try {
      wait_all(done, std::nullopt);
    } catch (py::error_already_set& e) {
      kept.emplace(std::move(e));
    }
  }
  if (!kept && failures.empty()) return f;
  // A fleet is connected whole or not at all: every member is disconnected again (which also
  // ends a connect still under way), whatever interrupts meanwhile, and then the error is raised.
  DeferredSigint sigint;
  disconnect_all(members, kept);
  wait_all_through(done, kStopGraceS, kept);
  disconnect_all(members, kept);  // a connect that began after the first round
  raise_kept(kept, sigint);
  std::size_t index = f.names.size();
  py::object error;
  for (py::handle item : failures) {
    auto pair = item.cast<py::tuple>();
    if (pair[0].cast<std::size_t>() < index) {
      index = pair[0].cast<std::size_t>();
      error = pair[1];
    }
  }
  if (PyObject_IsInstance(error.ptr(), PyExc_Exception) != 1) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
  }
  py::object type = global(kConnectionError);
  py::object err = type(masked_line("Fleet: " + f.names[index] + " did not connect: " + std::string(py::str(error))),
                        py::arg("ip") = address_of(f.drones[index]));
  PyException_SetCause(err.ptr(), error.inc_ref().ptr());
  PyErr_SetObject(type.ptr(), err.ptr());
  throw py::error_already_set();
}

// The error of one drone, with a note naming it.
py::object noted(const FleetPy& f, std::size_t i, py::object error) {
  if (py::hasattr(error, "add_note")) error.attr("add_note")("in the fleet's " + f.names[i]);
  return error;
}

unsigned long thread_ident() {
  return py::module_::import("threading").attr("get_ident")().cast<unsigned long>();
}

// fleet.sync(timeout): one round of the barrier of the parallel run under way, on a member's
// thread; a wait longer than `timeout` breaks it, naming the members that did not come.
void sync_round(FleetPy& f, py::handle timeout) {
  if (!timeout.is_none() && !PyNumber_Check(timeout.ptr()))
    throw py::type_error("Fleet.sync: timeout is None or a number of seconds");
  const std::optional<tarvik::Seconds> limit = tarvik::bind::timeout_from_python(timeout);
  if (!limit) raise(kInvalidParameter, "timeout", timeout, "None or a number of seconds, 0 or more");
  std::shared_ptr<SyncRound> s = f.sync;
  auto member = s ? s->members.find(thread_ident()) : decltype(s->members)::iterator{};
  if (!s || member == s->members.end())
    throw py::type_error("Fleet.sync() is called by the functions Fleet.parallel runs, on their own threads");
  auto broken = [&s]() {
    py::object type = py::module_::import("threading").attr("BrokenBarrierError");
    py::object error = type(py::str("Fleet.sync: the members cannot meet any more: " + s->broken));
    // Broken by another member's failure or a stop: this error is its consequence, not a failure of its own.
    if (s->failed) error.attr(kStoppedBy) = py::int_(*s->failed);
    else if (s->by_stop) error.attr(kStoppedBy) = py::none();
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
  };
  std::uint64_t round = 0;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    if (!s->broken.empty()) broken();
    round = s->round;
    s->came[member->second] = true;
    if (++s->arrived == s->parties) {
      s->arrived = 0;
      ++s->round;
      std::fill(s->came.begin(), s->came.end(), false);
      s->cv.notify_all();
      return;
    }
  }
  bool passed = false;
  bool ended = false;
  try {
    ended = tarvik::bind::wait_interruptibly(*limit, [&](tarvik::WaitClock::time_point until) {
      std::unique_lock<std::mutex> lock(s->mutex);
      s->cv.wait_until(lock, until, [&] { return s->round != round || !s->broken.empty(); });
      passed = s->round != round;  // a round that completed counts, even if broken since
      return passed || !s->broken.empty();
    });
  } catch (py::error_already_set& e) {
    // The run stopped by a member's failure or a stop breaks the barrier too: a waiting member
    // is told so, whichever of the two it saw first.
    if (!py::hasattr(e.value(), kStoppedBy)) throw;
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      if (s->broken.empty()) throw;
    }
    broken();
  }
  if (!ended) passed = s->times_out(round, std::string(py::str(py::float_(**limit))) + " s");
  if (!passed) broken();
}

py::object run_parallel(FleetPy& f, py::object fn, std::shared_ptr<tarvik::bind::RunStop> run = nullptr,
                        Gone gone = {}) {
  if (!PyCallable_Check(fn.ptr())) throw py::type_error("Fleet.parallel needs a callable fn(index, drone)");
  if (f.sync) throw py::type_error("Fleet.parallel is already running for this fleet");
  const std::size_t n = f.names.size();
  py::list results;
  for (std::size_t i = 0; i < n; ++i) results.append(py::none());
  py::list failures;  // (index, error)
  auto sync = std::make_shared<SyncRound>();
  sync->parties = n;
  sync->names = f.names;
  sync->came.assign(n, false);
  if (!run) {
    run = std::make_shared<tarvik::bind::RunStop>();
    run->above = tarvik::bind::current_run_stop();
  }
  const py::list drones = f.drones;  // the threads hold the list, never the fleet itself
  const std::vector<std::string> names = f.names;
  f.sync = sync;
  struct EndSync {
    FleetPy& f;
    ~EndSync() { f.sync.reset(); }
  } end_sync{f};
  LiveRun live(f, run);
  // The user's function on a Python thread of its own (the GIL held while it runs), under the
  // run's stop; an error it raises stops the run and what moves on every drone at once (their
  // loops end) and is kept for the group.
  std::optional<py::error_already_set> kept;
  py::list done = start_member_threads(n, "drone", [drones, names, fn, results, failures, run, sync](std::size_t i) mutable {
    sync->members[thread_ident()] = i;
    tarvik::bind::RunStopScope scope(run);
    try {
      results[i] = fn(py::int_(i), drones[i]);
      sync->breaks(names[i] + " has finished its function without coming to sync()");
    } catch (py::error_already_set& e) {
      failures.append(py::make_tuple(i, e.value()));
      if (run->stopped_in_chain() || py::hasattr(e.value(), kStoppedBy)) {  // the stop's consequence
        sync->breaks(names[i] + " was stopped: " + shown(e.value()));
        return;
      }
      // Ctrl-C heard on this thread is the program's stop, not the member's failure.
      if (e.matches(PyExc_KeyboardInterrupt)) {
        sync->breaks("the program was interrupted", std::nullopt, true);
        stop_run(run, "the program was interrupted", std::nullopt);
      } else {
        sync->breaks(names[i] + " failed: " + shown(e.value()), i);
        stop_run(run, names[i] + " failed", i);
      }
      std::optional<py::error_already_set> ignored;
      halt_all(drones, ignored);
    }
  }, kept);
  try {
    if (kept) throw std::move(*kept);
    wait_all(done, std::nullopt, gone);
  } catch (py::error_already_set&) {
    interrupted(f, done);
    throw;
  }
  if (failures.empty()) return results;
  // The members that failed on their own are counted and named; those whose sync() broke because
  // of another's failure are listed after them as stopped by it.
  py::list errors;
  std::string failed_names, stopped_names;
  std::size_t failed_count = 0;
  std::optional<std::size_t> cause;
  bool all_exceptions = true;
  std::vector<std::pair<std::size_t, py::object>> by_member;  // in the members' order
  for (py::handle item : failures) {
    auto pair = item.cast<py::tuple>();
    by_member.emplace_back(pair[0].cast<std::size_t>(), pair[1]);
  }
  std::sort(by_member.begin(), by_member.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // A member's sys.exit() ends the program with its status, as on the program's own thread.
  for (const auto& [i, error] : by_member) {
    if (PyObject_IsInstance(error.ptr(), PyExc_SystemExit) != 1) continue;
    noted(f, i, error);
    PyErr_SetObject(PyExc_SystemExit, error.ptr());
    throw py::error_already_set();
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [i, error] : by_member) {
      const bool stopped = py::hasattr(error, kStoppedBy);
      if (stopped != (pass == 1)) continue;
      if (stopped) {
        py::object by = error.attr(kStoppedBy);
        if (!by.is_none()) cause = by.cast<std::size_t>();
        if (py::hasattr(error, "add_note"))
          error.attr("add_note")("in the fleet's " + f.names[i] + ": stopped" +
                                 (by.is_none() ? std::string(" with the run") : " because " + f.names.at(by.cast<std::size_t>()) + " failed"));
        stopped_names += (stopped_names.empty() ? "" : ", ") + f.names[i];
      } else {
        noted(f, i, error);
        failed_names += (failed_names.empty() ? "" : ", ") + f.names[i];
        ++failed_count;
      }
      all_exceptions = all_exceptions && PyObject_IsInstance(error.ptr(), PyExc_Exception) == 1;
      errors.append(error);
    }
  }
  std::string what;
  if (failed_count == 0) {
    what = "Fleet.parallel: the run was stopped: " + stopped_names + " stopped with it";
  } else {
    what = "Fleet.parallel: " + std::to_string(failed_count) + " of " + std::to_string(n) + " drones failed: " + failed_names;
    if (!stopped_names.empty()) what += "; " + stopped_names + " stopped because " + (failed_count == 1 ? "it" : "they") + " failed";
  }
  py::object group = py::module_::import("builtins").attr(all_exceptions ? "ExceptionGroup" : "BaseExceptionGroup");
  py::object err = group(masked_line(what), errors);
  PyErr_SetObject(group.ptr(), err.ptr());
  throw py::error_already_set();
}

py::object run_sequential(FleetPy& f, py::object fn, std::shared_ptr<tarvik::bind::RunStop> run = nullptr) {
  if (!PyCallable_Check(fn.ptr())) throw py::type_error("Fleet.sequential needs a callable fn(index, drone)");
  if (!run) {
    run = std::make_shared<tarvik::bind::RunStop>();
    run->above = tarvik::bind::current_run_stop();
  }
  LiveRun live(f, run);
  tarvik::bind::RunStopScope scope(run);
  py::list results;
  for (std::size_t i = 0; i < f.names.size(); ++i) {
    try {
      results.append(fn(py::int_(i), f.drones[i]));
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_KeyboardInterrupt)) {
        interrupted(f);
      } else {
        stop_run(run, f.names[i] + " failed", i);
        std::optional<py::error_already_set> ignored;
        halt_all(f.drones, ignored);
      }
      noted(f, i, e.value());
      throw;
    }
  }
  return results;
}

// parallel_async / sequential_async: the run on a thread "fleet-async-run", its outcome through a
// future of the task's loop; a cancel of the task stops the run (docs/dev/fleet.md).
py::object run_async(py::object self, py::object fn, bool parallel) {
  const char* what = parallel ? "Fleet.parallel_async" : "Fleet.sequential_async";
  if (!PyCallable_Check(fn.ptr())) throw py::type_error(std::string(what) + " needs a callable fn(index, drone)");
  struct State {
    int stage = 0;
    py::object future, cancel;
    std::shared_ptr<tarvik::bind::RunStop> run = std::make_shared<tarvik::bind::RunStop>();
  };
  auto st = std::make_shared<State>();
  st->run->above = tarvik::bind::current_run_stop();
  auto stop = [self, st](const std::string& why) {
    stop_run(st->run, why, std::nullopt);
    std::optional<py::error_already_set> ignored;
    halt_all(self.cast<FleetPy&>().drones, ignored);
  };
  return drive(
      [self, fn, parallel, st, stop](py::object, py::object error) -> py::tuple {
        py::module_ aio = py::module_::import("asyncio");
        if (!error.is_none()) {
          const bool cancelled = PyObject_IsInstance(error.ptr(), aio.attr("CancelledError").ptr()) == 1;
          if (st->stage != 1 || !cancelled) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
            throw py::error_already_set();
          }
          st->cancel = error;
          st->stage = 2;
          stop("the awaiting task was cancelled");
          // The grace: the run's own future (its done callback takes the outcome; a shield's outer
          // future would hold one nobody reads) or kInterruptGraceS, through the library's wait
          // future, which wakes the task whatever a second KeyboardInterrupt interrupts.
          py::list waited;
          waited.append(st->future);
          py::object grace = tasks_done(waited, false);
          tarvik::bind::running_loop().attr("call_later")(kInterruptGraceS,
                                                          py::cpp_function([grace] { complete_waiter(grace); }));
          return py::make_tuple(false, grace);
        }
        if (st->stage == 0) {
          st->stage = 1;
          py::object loop = tarvik::bind::running_loop();
          py::object future = loop.attr("create_future")();
          st->future = future;
          // An outcome nobody awaits any more (the task was cancelled) is taken, never logged.
          future.attr("add_done_callback")(py::cpp_function([](py::object done) {
            if (!truthy(done.attr("cancelled")())) done.attr("exception")();
          }));
          std::shared_ptr<tarvik::bind::RunStop> run = st->run;
          Gone gone = [loop] { return !truthy(loop.attr("is_running")()); };
          py::cpp_function body([self, fn, parallel, run, gone, loop, future]() {
            FleetPy& f = self.cast<FleetPy&>();
            py::object outcome;
            bool ok = false;
            try {
              if (parallel) {
                outcome = run_parallel(f, fn, run, gone);
              } else {
                // sequential's functions on a thread of their own, watched from this one
                py::list box;
                std::optional<py::error_already_set> kept;
                py::list done = start_member_threads(1, "sequential", [self, fn, run, box](std::size_t) mutable {
                  try {
                    box.append(py::make_tuple(true, run_sequential(self.cast<FleetPy&>(), fn, run)));
                  } catch (py::error_already_set& e) {
                    box.append(py::make_tuple(false, e.value()));
                  }
                }, kept);
                try {
                  if (kept) throw std::move(*kept);
                  wait_all(done, std::nullopt, gone);
                } catch (py::error_already_set&) {
                  interrupted(f, done);
                  throw;
                }
                py::tuple got = box[0].cast<py::tuple>();
                if (!truthy(got[0])) {
                  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(got[1].ptr())), got[1].ptr());
                  throw py::error_already_set();
                }
                outcome = got[1];
              }
              ok = true;
            } catch (py::error_already_set& e) {
              outcome = e.value();
            }
            py::cpp_function deliver([future, ok, outcome]() {
              if (truthy(future.attr("done")())) return;
              future.attr(ok ? "set_result" : "set_exception")(outcome);
            });
            try {
              loop.attr("call_soon_threadsafe")(deliver);
            } catch (py::error_already_set& e) {  // the loop is closed: nobody awaits the outcome
              if (!e.matches(PyExc_RuntimeError)) throw;
            }
          });
          py::module_ threading = py::module_::import("threading");
          threading.attr("Thread")(py::arg("target") = body, py::arg("name") = "fleet-async-run",
                                   py::arg("daemon") = true).attr("start")();
          py::list outcome;
          outcome.append(future);
          return py::make_tuple(false, tasks_done(outcome, false));  // a cancel leaves the run's future
        }
        if (st->stage == 1) return py::make_tuple(true, st->future.attr("result")());
        // The cancel's moment has passed (or the run has ended): the cancellation goes on.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(st->cancel.ptr())), st->cancel.ptr());
        throw py::error_already_set();
      },
      what, [st, stop]() {
        // Closed unfinished (never awaited to its end): a run under way is stopped.
        if (st->stage != 1) return;
        try {
          stop("the awaiting coroutine was closed");
        } catch (py::error_already_set& e) {  // stopped; no thread to halt the drones with (the program's end)
          if (!e.matches(PyExc_Exception)) throw;
        }
      });
}

// fleet.stop(): the run under way is stopped (its functions' calls raise), and what moves on
// every drone; the next run, and the program's other calls, fly.
void stop_fleet(FleetPy& f, std::optional<py::error_already_set>& kept) {
  stop_running(f, "fleet.stop() was called");
  halt_all(f.drones, kept);
}

// Leaving the block: what moves stops (after an error), every drone lands and is disconnected,
// all at once; an interruption meanwhile is raised once every drone is disconnected.
void leave_block(FleetPy& f, bool failed) {
  DeferredSigint sigint;
  std::optional<py::error_already_set> kept;
  stop_running(f, "the fleet's block was left");
  if (failed) halt_all(f.drones, kept);
  land_all(f.drones, kept);
  disconnect_all(f.drones, kept);
  raise_kept(kept, sigint);
}

// The clean-up methods called alone: an interruption is raised once the clean-up is done.
template <class Step>
void finish_then_raise(Step step) {
  DeferredSigint sigint;
  std::optional<py::error_already_set> kept;
  step(kept);
  raise_kept(kept, sigint);
}

}  // namespace

void add_fleet(py::module_& m) {
  py::list task_args;
  task_args.append(py::handle(reinterpret_cast<PyObject*>(&PyLong_Type)));
  task_args.append(m.attr("Velkiron"));
  // Callable[[int, Velkiron], object]: the function a fleet runs for each drone.
  py::object typing = py::module_::import("typing");
  m.attr("FleetTask") = typing.attr("Callable")[py::make_tuple(task_args, py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)))];
  m.attr("FleetConfigs") = py::module_::import("collections.abc").attr("Iterable")[m.attr("DroneConfig")];
  // What the function returns, for each drone: parallel and sequential give a list of it.
  m.attr("FleetResult") = typing.attr("TypeVar")("FleetResult");

  py::class_<FleetPy>(m, "Fleet",
                      "Several drones flown from one program: one Velkiron per configuration (each with its own "
                      "drone_ip), all connected by the constructor or none. As a context manager it lands and "
                      "disconnects every drone at the end. It acts on all drones at once.")
      .def(py::init([](Typed<"FleetConfigs"> configs, py::kwargs options) { return make_fleet(configs, options); }),
           py::arg("configs"),
           help_text("Makes a Velkiron(config=c, **options) for each configuration and connects them all at once "
                     "(all or none).",
                     {"configs: DroneConfigs, one per drone (each with its own drone_ip).",
                      "**options: the other Velkiron arguments, the same for every drone."},
                     "None: every drone connected.",
                     {"DroneConnectionError: a drone did not connect; the others are disconnected again and the "
                      "error names the first failing drone (index and address).",
                      "ValueError: no configuration, or a drone listed twice (the error names both positions); "
                      "nothing connects.",
                      "What Velkiron raises for a configuration it cannot take, noted with the drone.",
                      "KeyboardInterrupt: Ctrl-C, once every drone is disconnected again (a second Ctrl-C too)."})
               .c_str())
      .def("__len__", [](const FleetPy& f) { return f.names.size(); }, "The number of drones.")
      .def("__getitem__", [](const FleetPy& f, Typed<"int"> i) -> Typed<"Velkiron"> {
        return py::reinterpret_borrow<Typed<"Velkiron">>(f.drones.attr("__getitem__")(i));
      }, py::arg("index"), "The facade of drone `index`, in the order of the configurations.")
      .def("__iter__", [](const FleetPy& f) -> Typed<"collections.abc.Iterator[Velkiron]"> {
        return py::reinterpret_steal<Typed<"collections.abc.Iterator[Velkiron]">>(py::iter(f.drones).release());
      }, "The facades, in the order of the configurations.")
      .def_property_readonly("drones", [](const FleetPy& f) -> Typed<"list[Velkiron]"> {
        return py::reinterpret_steal<Typed<"list[Velkiron]">>(py::list(f.drones).release());
      }, "The drones' facades, in the order of the configurations.\n\nReturns:\n    list[Velkiron]: a new list "
         "each time (changing it changes nothing in the fleet).")
      .def("parallel", [](FleetPy& f, Typed<"collections.abc.Callable[[int, Velkiron], FleetResult]"> fn)
               -> Typed<"list[FleetResult]"> {
        return py::reinterpret_steal<Typed<"list[FleetResult]">>(run_parallel(f, fn).release());
      }, py::arg("fn"),
           help_text("Runs fn(index, drone) for every drone at once, each on a thread of its own, and waits for all. "
                     "fn may call fleet.sync() to wait for the other drones.",
                     {"fn: a function of (index, Velkiron); index counts from 0 in the order of the configurations."},
                     "list: what fn returned for each drone, in drone order.",
                     {"ExceptionGroup: fn raised for one or more drones; what moves stops on every drone first (stick "
                      "loops end, sticks centred; the next command flies) and the others are waited for (each error "
                      "noted with its drone; BaseExceptionGroup when one is no Exception).",
                      "KeyboardInterrupt: Ctrl-C, once every drone is stopped and the threads have seen it.",
                      "TypeError: fn is not callable, or parallel() already runs for this fleet."})
               .c_str())
      .def("sequential", [](FleetPy& f, Typed<"collections.abc.Callable[[int, Velkiron], FleetResult]"> fn)
               -> Typed<"list[FleetResult]"> {
        return py::reinterpret_steal<Typed<"list[FleetResult]">>(run_sequential(f, fn).release());
      }, py::arg("fn"),
           help_text("Runs fn(index, drone) for one drone after the other, on this thread.",
                     {"fn: a function of (index, Velkiron); index counts from 0 in the order of the configurations."},
                     "list: what fn returned for each drone, in drone order.",
                     {"What fn raises, noted with its drone, once what moves has stopped on every drone (the drones "
                      "after it are not run).",
                      "TypeError: fn is not callable."})
               .c_str())
      .def("parallel_async", [](py::object self, Typed<"collections.abc.Callable[[int, Velkiron], FleetResult]"> fn)
               -> Typed<"collections.abc.Coroutine[typing.Any, typing.Any, list[FleetResult]]"> {
        return py::reinterpret_steal<Typed<"collections.abc.Coroutine[typing.Any, typing.Any, list[FleetResult]]">>(
            run_async(self, fn, true).release());
      }, py::arg("fn"),
           help_text("parallel(fn) for an asyncio program: the blocking fn(index, drone) runs on each member's thread "
                     "while the event loop goes on. Cancelling the awaiting task (Ctrl-C under asyncio.run, a "
                     "time-out, a task group) stops the run: the functions' library calls raise, what moves stops on "
                     "every drone, and the cancellation goes on within about half a second.",
                     {"fn: a blocking function of (index, Velkiron), as parallel() takes."},
                     "Coroutine giving what parallel() returns.",
                     {"What parallel() raises (KeyboardInterrupt once the event loop stopped running under it).",
                      "asyncio.CancelledError: the awaiting task was cancelled; the run is stopped."})
               .c_str())
      .def("sequential_async", [](py::object self, Typed<"collections.abc.Callable[[int, Velkiron], FleetResult]"> fn)
               -> Typed<"collections.abc.Coroutine[typing.Any, typing.Any, list[FleetResult]]"> {
        return py::reinterpret_steal<Typed<"collections.abc.Coroutine[typing.Any, typing.Any, list[FleetResult]]">>(
            run_async(self, fn, false).release());
      }, py::arg("fn"),
           help_text("sequential(fn) for an asyncio program: the blocking fn(index, drone) runs for one drone after "
                     "the other on a thread of its own while the event loop goes on; stopped as parallel_async is.",
                     {"fn: a blocking function of (index, Velkiron), as sequential() takes."},
                     "Coroutine giving what sequential() returns.",
                     {"What sequential() raises.", "asyncio.CancelledError: the awaiting task was cancelled; the run "
                      "is stopped."})
               .c_str())
      .def("sync", [](FleetPy& f, Typed<"float | None"> timeout) { sync_round(f, timeout); },
           py::arg("timeout") = py::none(),
           help_text("Inside fn of parallel(): waits until every drone's function has called sync() as often (a "
                     "formation's next step starts when all have finished the last).",
                     {"timeout: the longest wait in seconds (None: no limit); a drone that has not come by then "
                      "breaks the barrier for every drone."},
                     "None, once every drone came.",
                     {"threading.BrokenBarrierError: a drone failed, its function ended without coming, or it did "
                      "not come within a timeout; the error says which and why (after a failure, parallel()'s group "
                      "counts only the drone that failed and lists the others as stopped by it). Once broken, every "
                      "later sync() of the same parallel() run raises it too.",
                      "InvalidParameter: a timeout that is negative or NaN (TypeError: one that is no number).",
                      "TypeError: called outside the functions parallel() runs."})
               .c_str())
      .def("stop", [](FleetPy& f) { finish_then_raise([&f](auto& kept) { stop_fleet(f, kept); }); },
           help_text("Stops what moves on every drone at once: stick loops end, sticks go to centre. Nothing is "
                     "latched: the next command flies. A drone that cannot be stopped is logged as a warning.",
                     {}, "None, once every drone was told.",
                     {"KeyboardInterrupt: a Ctrl-C during it, raised once every drone is done."})
               .c_str())
      .def("land_all", [](FleetPy& f) {
        stop_running(f, "fleet.land_all() was called");
        finish_then_raise([&f](auto& kept) { land_all(f.drones, kept); });
      },
           help_text("Lands every connected drone, all at once; a landing that fails is logged as a warning and "
                     "the others go on.",
                     {}, "None, once every landing ended.",
                     {"KeyboardInterrupt: a Ctrl-C during it, raised once every drone is done."})
               .c_str())
      .def("disconnect_all", [](FleetPy& f) {
        stop_running(f, "fleet.disconnect_all() was called");
        finish_then_raise([&f](auto& kept) { disconnect_all(f.drones, kept); });
      },
           help_text("Disconnects every drone, all at once; an error is logged as a warning and the others go on.",
                     {}, "None, once every drone is disconnected.",
                     {"KeyboardInterrupt: a Ctrl-C during it, raised once every drone is done."})
               .c_str())
      .def("__enter__", [](py::object self) -> Typed<"Self"> { return py::reinterpret_borrow<Typed<"Self">>(self); },
           help_text("Enters `with Fleet(configs) as fleet:` (the drones are connected by the constructor).", {},
                     "Fleet: the fleet itself.")
               .c_str())
      .def("__exit__", [](FleetPy& f, py::object exc_type, py::object, py::object) {
        leave_block(f, !exc_type.is_none());
        return false;
      }, py::arg("exc_type"), py::arg("exc"), py::arg("tb"),
           help_text("Leaves the with block: stops every drone when the block raised, then lands every connected "
                     "drone and disconnects them all, each step all at once (failures logged as warnings).",
                     {"exc_type, exc, tb: the block's exception, if any."},
                     "bool: False, so an exception of the block propagates.",
                     {"KeyboardInterrupt: a Ctrl-C during it, raised once every drone is done."})
               .c_str())
      .def("__repr__", [](const FleetPy& f) {
        std::string text = "<Fleet of " + std::to_string(f.names.size()) + ":";
        for (const std::string& n : f.names) text += " " + n + ";";
        text.back() = '>';
        return text;
      });
}

}  // namespace velkiron
