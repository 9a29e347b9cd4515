// velkiron.Fleet (a name of the module, not in its __all__): several drones flown from one program, each through a facade of its own (its
// own link, drone id and state). The constructor connects them all or none; `parallel` runs the
// program's function for every drone at once on Python threads it starts for it (user code never
// runs on a library worker) and waits for them interruptibly; a failure or Ctrl-C leaves every
// drone still (every stick loop ends) before the error is raised.
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bind/gil.hpp"
#include "bind/typed.hpp"
#include "tarvik/core/forced_unwind.hpp"
#include "velkiron/facade.hpp"

namespace velkiron {

namespace {

using tarvik::bind::Typed;

const Name kVelkironClass("Velkiron"), kConnectionErrorClass("DroneConnectionError"), kServerField("_server"),
    kConfigField("_config"), kLinkField("_taskcontroller"), kConnectedField("_connected");

// How long a fleet waits, after Ctrl-C or a failure left every drone still, for the program's
// threads to end before it raises (they are daemon threads: a function that never returns does
// not hold the program).
constexpr double kStopGraceS = 10.0;
constexpr double kJoinSliceS = 0.05;

struct FleetPy {
  py::list drones;                 // the facades, in the order of the configurations
  std::vector<std::string> names;  // "drone 0 (127.0.0.2)"
};

std::string address_of(py::handle facade) {
  try {
    return py::str(field(facade, kConfigField).attr("network").attr("drone_ip"));
  } catch (py::error_already_set&) {
    return "?";
  }
}

// Leaves the drone still for good (its stick loops end); errors are logged, never raised.
void leave_still(py::handle facade) {
  try {
    py::object link = py::getattr(field(facade, kServerField), kLinkField.ptr(), py::none());
    if (!link.is_none() && py::hasattr(link, "stop_motion")) link.attr("stop_motion")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log(facade, "warning", "Fleet: the drone could not be left still: " + std::string(py::str(e.value())));
  }
}

void leave_all_still(const py::list& drones) {
  for (py::handle v : drones) leave_still(v);
}

void leave_all_still(const FleetPy& f) { leave_all_still(f.drones); }

void disconnect_all(const FleetPy& f) {
  for (py::handle v : f.drones) {
    try {
      v.attr("disconnect")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      log(v, "warning", "Fleet: error during disconnect: " + std::string(py::str(e.value())));
    }
  }
}

void land_all(const FleetPy& f) {
  for (py::handle v : f.drones) {
    try {
      if (truthy(v.attr("is_connected"))) v.attr("land")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      log(v, "warning", "Fleet: landing failed: " + std::string(py::str(e.value())));
    }
  }
}

FleetPy make_fleet(py::iterable configs, py::kwargs options) {
  FleetPy f;
  py::list all(configs);
  if (all.empty()) throw py::value_error("a fleet needs at least one drone configuration");
  py::object facade_class = global(kVelkironClass);
  std::size_t index = 0;
  try {
    for (py::handle cfg : all) {
      options["config"] = cfg;
      py::object v = facade_class(**options);
      f.drones.append(v);
      f.names.push_back(masked_line("drone " + std::to_string(index) + " (" + address_of(v) + ")"));
      v.attr("connect")();
      ++index;
    }
  } catch (py::error_already_set& e) {
    // The others are disconnected again: a fleet is connected whole or not at all.
    leave_all_still(f);
    disconnect_all(f);
    if (!e.matches(PyExc_Exception)) throw;
    if (index >= f.names.size()) {
      // Its facade was not made (a configuration it cannot take): the error keeps its type and
      // text, noted with the member.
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
    py::object type = global(kConnectionErrorClass);
    py::object err = type(masked_line("Fleet: " + f.names[index] + " did not connect: " +
                                      std::string(py::str(e.value()))),
                          py::arg("ip") = address_of(f.drones[index]));
    PyException_SetCause(err.ptr(), e.value().inc_ref().ptr());
    PyErr_SetObject(type.ptr(), err.ptr());
    throw py::error_already_set();
  }
  return f;
}

// The error of one drone, with a note naming it.
py::object noted(const FleetPy& f, std::size_t i, py::object error) {
  if (py::hasattr(error, "add_note")) error.attr("add_note")("in the fleet's " + f.names[i]);
  return error;
}

// Waits until every thread's `done` event is set, in slices, so that Ctrl-C (and any signal
// handler's exception) ends the wait; the GIL is free for them meanwhile (Event.wait lets go of
// it). Thread.join is never what an interruption lands in: Python 3.11's join, interrupted,
// marks a thread that still runs as ended.
void wait_all(const py::list& done, std::optional<double> limit_s) {
  py::object monotonic = py::module_::import("time").attr("monotonic");
  const double until = limit_s ? monotonic().cast<double>() + *limit_s : 0.0;
  for (py::handle event : done) {
    while (!truthy(event.attr("is_set")())) {
      if (limit_s && monotonic().cast<double>() >= until) return;
      event.attr("wait")(kJoinSliceS);
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  }
}

py::object run_parallel(FleetPy& f, py::object fn) {
  if (!PyCallable_Check(fn.ptr())) throw py::type_error("Fleet.parallel needs a callable fn(index, drone)");
  const std::size_t n = f.names.size();
  py::list results;
  for (std::size_t i = 0; i < n; ++i) results.append(py::none());
  py::list failures;  // (index, error)
  auto stopped = std::make_shared<bool>(false);
  py::module_ threading = py::module_::import("threading");
  py::object thread_class = threading.attr("Thread");
  py::list threads, done;
  const py::list drones = f.drones;  // the threads hold the list, never the fleet itself
  for (std::size_t i = 0; i < n; ++i) {
    py::object drone = f.drones[i];
    py::object finished = threading.attr("Event")();
    done.append(finished);
    // The user's function on a Python thread of its own (the GIL held while it runs); an error
    // it raises leaves every drone still at once (the others' loops end) and is kept for the group.
    py::cpp_function body([drones, fn, drone, i, results, failures, stopped, finished]() mutable {
      try {
        results[i] = fn(py::int_(i), drone);
      } catch (py::error_already_set& e) {
        failures.append(py::make_tuple(i, e.value()));
        if (!*stopped) {
          *stopped = true;
          try {
            leave_all_still(drones);
          } catch (py::error_already_set&) {
          }
        }
      }
      finished.attr("set")();
    });
    threads.append(thread_class(py::arg("target") = body, py::arg("name") = "fleet-drone-" + std::to_string(i),
                                py::arg("daemon") = true));
  }
  for (std::size_t started = 0; started < n; ++started) {
    try {
      threads[started].attr("start")();
    } catch (py::error_already_set&) {
      *stopped = true;
      leave_all_still(f);
      py::list running;
      for (std::size_t i = 0; i < started; ++i) running.append(done[i]);
      wait_all(running, kStopGraceS);
      throw;
    }
  }
  try {
    wait_all(done, std::nullopt);
  } catch (py::error_already_set&) {
    // Ctrl-C (or a signal handler's error): every drone is left still, the threads get their
    // moments to see it, and the interruption goes on up.
    *stopped = true;
    leave_all_still(f);
    try {
      wait_all(done, kStopGraceS);
    } catch (py::error_already_set&) {  // a second Ctrl-C: no more waiting
    }
    throw;
  }
  for (py::handle t : threads) t.attr("join")(kJoinSliceS);  // each has set its event: ending now
  if (failures.empty()) return results;
  py::list errors;
  bool all_exceptions = true;
  for (py::handle item : failures) {
    auto pair = item.cast<py::tuple>();
    py::object error = noted(f, pair[0].cast<std::size_t>(), pair[1]);
    all_exceptions = all_exceptions && PyObject_IsInstance(error.ptr(), PyExc_Exception) == 1;
    errors.append(error);
  }
  py::object group = py::module_::import("builtins").attr(all_exceptions ? "ExceptionGroup" : "BaseExceptionGroup");
  py::object err = group("Fleet.parallel: " + std::to_string(errors.size()) + " of " + std::to_string(n) +
                             " drones failed",
                         errors);
  PyErr_SetObject(group.ptr(), err.ptr());
  throw py::error_already_set();
}

py::object run_sequential(FleetPy& f, py::object fn) {
  if (!PyCallable_Check(fn.ptr())) throw py::type_error("Fleet.sequential needs a callable fn(index, drone)");
  py::list results;
  for (std::size_t i = 0; i < f.names.size(); ++i) {
    try {
      results.append(fn(py::int_(i), f.drones[i]));
    } catch (py::error_already_set& e) {
      leave_all_still(f);
      noted(f, i, e.value());
      throw;
    }
  }
  return results;
}

}  // namespace

void add_fleet(py::module_& m) {
  py::list task_args;
  task_args.append(py::handle(reinterpret_cast<PyObject*>(&PyLong_Type)));
  task_args.append(m.attr("Velkiron"));
  // Callable[[int, Velkiron], object]: the function a fleet runs for each drone.
  m.attr("FleetTask") = py::module_::import("typing").attr("Callable")[py::make_tuple(
      task_args, py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)))];
  m.attr("FleetConfigs") = py::module_::import("collections.abc").attr("Iterable")[m.attr("DroneConfig")];

  py::class_<FleetPy>(m, "Fleet",
                      "Several drones flown from one program: one Velkiron per configuration (each with its own "
                      "drone_ip), all connected by the constructor or none. As a context manager it lands and "
                      "disconnects every drone at the end.")
      .def(py::init([](Typed<"FleetConfigs"> configs, py::kwargs options) { return make_fleet(configs, options); }),
           py::arg("configs"),
           "Connects a Velkiron(config=c, **options) for each configuration in turn. When one does not connect, "
           "the others are disconnected again and DroneConnectionError names the drone that failed; a configuration "
           "a Velkiron cannot take raises its own error, noted with the drone.")
      .def("__len__", [](const FleetPy& f) { return f.names.size(); })
      .def("__getitem__", [](const FleetPy& f, Typed<"int"> i) -> Typed<"Velkiron"> {
        return py::reinterpret_borrow<Typed<"Velkiron">>(f.drones.attr("__getitem__")(i));
      }, py::arg("index"))
      .def("__iter__", [](const FleetPy& f) -> Typed<"collections.abc.Iterator[Velkiron]"> {
        return py::reinterpret_steal<Typed<"collections.abc.Iterator[Velkiron]">>(py::iter(f.drones).release());
      })
      .def_property_readonly("drones", [](const FleetPy& f) -> Typed<"list[Velkiron]"> {
        return py::reinterpret_steal<Typed<"list[Velkiron]">>(py::list(f.drones).release());
      }, "The facades, in the order of the configurations (a new list).")
      .def("parallel", [](FleetPy& f, Typed<"FleetTask"> fn) -> Typed<"list[object]"> {
        return py::reinterpret_steal<Typed<"list[object]">>(run_parallel(f, fn).release());
      }, py::arg("fn"),
           "Runs fn(index, drone) for every drone at once, each on a thread of its own, and waits for all. "
           "Returns their results in drone order. When any raises, every drone is left still (its stick loops "
           "end), the others are waited for, and an ExceptionGroup of what failed is raised (each error noted "
           "with its drone). Ctrl-C leaves every drone still too and is raised once the threads have seen it.")
      .def("sequential", [](FleetPy& f, Typed<"FleetTask"> fn) -> Typed<"list[object]"> {
        return py::reinterpret_steal<Typed<"list[object]">>(run_sequential(f, fn).release());
      }, py::arg("fn"),
           "Runs fn(index, drone) for one drone after the other on this thread; returns their results. An error "
           "leaves every drone still and is raised, noted with its drone.")
      .def("stop", [](FleetPy& f) { leave_all_still(f); },
           "Leaves every drone still for good: stick loops end, only neutral sticks and landing go out.")
      .def("land_all", [](FleetPy& f) { land_all(f); }, "Lands every connected drone, one after the other.")
      .def("disconnect_all", [](FleetPy& f) { disconnect_all(f); }, "Disconnects every drone.")
      .def("__enter__", [](py::object self) -> Typed<"Self"> { return py::reinterpret_borrow<Typed<"Self">>(self); })
      .def("__exit__", [](FleetPy& f, py::object exc_type, py::object, py::object) {
        if (!exc_type.is_none()) leave_all_still(f);
        try {
          land_all(f);
        } catch (...) {
          disconnect_all(f);
          throw;
        }
        disconnect_all(f);
        return false;
      }, py::arg("exc_type"), py::arg("exc"), py::arg("tb"))
      .def("__repr__", [](const FleetPy& f) {
        std::string text = "<Fleet of " + std::to_string(f.names.size()) + ":";
        for (const std::string& n : f.names) text += " " + n + ";";
        text.back() = '>';
        return text;
      });
}

}  // namespace velkiron
