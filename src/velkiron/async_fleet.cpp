// velkiron.AsyncFleet: several drones flown from one event loop, one AsyncVelkiron each. `async
// with` connects every member at once (all or none) and, on leaving, lands every member at once
// and disconnects them. `gather(fn)` runs fn(index, drone) for every member as a task group would:
// a member's failure, or a cancel of the gather, leaves every drone still at once and cancels the
// other members' tasks (whose motions then leave their drones still too); then an ExceptionGroup
// names each failing member, or the cancellation goes on. Results come in drone order.
#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/aio/running_loop.hpp"
#include "bind/typed.hpp"
#include "velkiron/async_face.hpp"
#include "velkiron/facade.hpp"
#include "velkiron/names.hpp"

namespace velkiron {

namespace {

using tarvik::bind::Typed;

const Name kAsyncClass("AsyncVelkiron");

// The member tasks of one gather (its coroutine holds it).
struct GatherTasks {
  py::list tasks;
};

struct AsyncFleetPy {
  py::list drones;                 // AsyncVelkiron, in the order of the configurations
  std::vector<std::string> names;  // "drone 0 (127.0.0.2)"
  // The gathers under way: the block's exit cancels their members before it lands.
  std::vector<std::weak_ptr<GatherTasks>> gathers;
  // From the block's exit on (until it is entered again), no gather begins: one made before the
  // exit whose first step comes after it, or one started meanwhile, would fly through the landing.
  bool leaving = false;
  // Set aside from a gather's cancel (the first Ctrl-C under asyncio.run) to the end of the
  // block's landing and disconnect, as Fleet's clean-up does; null otherwise.
  std::shared_ptr<DeferredSigint> sigint;
};

py::module_ asyncio() { return py::module_::import("asyncio"); }

// A gather's cancel sets Ctrl-C aside; the block's exit takes that over in the loop turn in which
// the gather raises (the cancellation goes on into `async with`'s __aexit__). A gather cancelled
// elsewhere, or one whose cancel the program handled, gives it back on the next loop turn (a
// Ctrl-C noted meanwhile then reaches the program's handler).
void set_sigint_aside(AsyncFleetPy& f) {
  if (!f.sigint) f.sigint = std::make_shared<DeferredSigint>();
}
void give_sigint_back_next_turn(py::object self) {
  auto& f = self.cast<AsyncFleetPy&>();
  if (!f.sigint) return;
  std::weak_ptr<DeferredSigint> mine = f.sigint;
  tarvik::bind::running_loop().attr("call_soon")(py::cpp_function([self, mine]() {
    auto& fleet = self.cast<AsyncFleetPy&>();
    if (!fleet.sigint || fleet.sigint != mine.lock()) return;  // taken by the exit
    std::shared_ptr<DeferredSigint> given_back = std::move(fleet.sigint);
    given_back->finish();
  }));
}

py::object blocking(py::handle async_drone) { return async_drone.attr("blocking"); }

// Runs every step, whichever raises (a cancel or a log runs Python code, where the program's Ctrl-C
// handler may raise), and then raises the first error: no step is skipped for an earlier one's.
void every_step(std::initializer_list<std::function<void()>> steps) {
  std::optional<py::error_already_set> first;
  for (const auto& step : steps) {
    try {
      step();
    } catch (py::error_already_set& e) {
      if (!first) first.emplace(std::move(e));
    }
  }
  if (first) throw std::move(*first);
}

// Cancels every task not done, each whatever another's cancel raised (the first error is raised
// after): a member task left running would go on sending moves through the landing.
void cancel_all(const py::list& tasks) {
  std::optional<py::error_already_set> first;
  for (py::handle t : tasks) {
    try {
      if (!truthy(t.attr("done")())) t.attr("cancel")();
    } catch (py::error_already_set& e) {
      if (!first) first.emplace(std::move(e));
    }
  }
  if (first) throw std::move(*first);
}

// The members of every gather under way are cancelled (before the block's exit lands them).
void cancel_gathers(AsyncFleetPy& f) {
  std::vector<std::shared_ptr<GatherTasks>> live;
  for (const auto& g : f.gathers)
    if (auto held = g.lock()) live.push_back(std::move(held));
  f.gathers.clear();
  std::optional<py::error_already_set> first;
  for (const auto& g : live) {
    try {
      cancel_all(g->tasks);
    } catch (py::error_already_set& e) {
      if (!first) first.emplace(std::move(e));
    }
  }
  if (first) throw std::move(*first);
}

void leave_all_still(const AsyncFleetPy& f) {
  for (py::handle d : f.drones) {
    try {
      leave_still_now(blocking(d));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      log(blocking(d), "warning", "Fleet: the drone could not be left still: " + std::string(py::str(e.value())));
    }
  }
}

py::tuple await_(py::object awaitable) { return py::make_tuple(false, std::move(awaitable)); }
py::tuple done(py::object value) { return py::make_tuple(true, std::move(value)); }

[[noreturn]] void raise_object(py::handle exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// asyncio.gather(*coros, return_exceptions=True): every member's call at once, none cancelling
// the others.
py::object all_at_once(const py::list& coros) {
  return asyncio().attr("gather")(*coros, py::arg("return_exceptions") = true);
}

void note(py::handle exc, const std::string& name) {
  if (py::hasattr(exc, "add_note")) exc.attr("add_note")("in the fleet's " + name);
}

AsyncFleetPy make_async_fleet(py::iterable configs, py::kwargs options) {
  AsyncFleetPy f;
  py::list all(configs);
  if (all.empty()) throw py::value_error("a fleet needs at least one drone configuration");
  py::object cls = global(kAsyncClass);
  for (std::size_t i = 0; i < all.size(); ++i) {
    options["config"] = all[i];
    py::object d;
    try {
      d = cls(**options);
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_Exception)) note(e.value(), "drone " + std::to_string(i) + ": its AsyncVelkiron could not be made");
      throw;
    }
    f.drones.append(d);
    f.names.push_back("drone " + std::to_string(i) + " (" + std::string(py::str(d.attr("default_ip"))) + ")");
  }
  py::list facades;
  for (py::handle d : f.drones) facades.append(blocking(d));
  refuse_same_drone_twice(facades);
  return f;
}

// Connects every member at once; when any fails, the others are disconnected again and
// DroneConnectionError names the first that failed (each failure noted on it).
py::object async_enter(py::object self) {
  auto& f = self.cast<AsyncFleetPy&>();
  f.leaving = false;
  auto stage = std::make_shared<int>(0);
  auto failure = std::make_shared<py::object>();
  return drive(
      [self, &f, stage, failure](py::object sent, py::object error) -> py::tuple {
        if (!error.is_none()) {
          leave_all_still(f);
          raise_object(error);
        }
        if (*stage == 0) {
          *stage = 1;
          py::list coros;
          for (py::handle d : f.drones) coros.append(d.attr("connect")());
          return await_(all_at_once(coros));
        }
        if (*stage == 1) {
          py::list results(sent);
          for (std::size_t i = 0; i < results.size(); ++i) {
            py::handle r = results[i];
            if (!PyExceptionInstance_Check(r.ptr())) continue;
            if (!*failure) {
              py::object err = global(kConnectionError)(
                  "Fleet: " + f.names[i] + " did not connect: " + std::string(py::str(r)),
                  py::arg("ip") = f.drones[i].attr("default_ip"));
              PyException_SetCause(err.ptr(), py::reinterpret_borrow<py::object>(r).release().ptr());
              *failure = err;
            } else {
              note(*failure, f.names[i] + ", which did not connect either: " + std::string(py::str(r)));
            }
          }
          if (!*failure) return done(self);
          *stage = 2;
          leave_all_still(f);
          py::list coros;
          for (py::handle d : f.drones) coros.append(d.attr("disconnect")());
          return await_(all_at_once(coros));
        }
        py::object err = std::move(*failure);
        raise_object(err);
      },
      "AsyncFleet.__aenter__");
}

// Lands every connected member at once, then disconnects every member at once.
// A second Ctrl-C meanwhile is kept aside until every drone is disconnected (DeferredSigint).
py::object leave(py::object self, py::object exc_type) {
  auto& f = self.cast<AsyncFleetPy&>();
  // No member of a gather flies on through the landing: each is cancelled first (it sends no move
  // from then on), whatever the gather's own steps did. An error a cancel met (a Ctrl-C) is raised
  // once the drones are down, as one that comes during the landing.
  auto kept = std::make_shared<std::optional<py::error_already_set>>();
  f.leaving = true;
  try {
    cancel_gathers(f);
  } catch (py::error_already_set& e) {
    kept->emplace(std::move(e));
  }
  if (!exc_type.is_none()) leave_all_still(f);
  std::shared_ptr<DeferredSigint> sigint = f.sigint ? std::move(f.sigint) : std::make_shared<DeferredSigint>();
  auto stage = std::make_shared<int>(0);
  return drive(
      [self, &f, stage, sigint, kept](py::object sent, py::object error) -> py::tuple {
        if (!error.is_none()) {
          leave_all_still(f);
          sigint->finish();
          raise_object(error);
        }
        if (*stage == 0) {
          *stage = 1;
          py::list coros;
          for (py::handle d : f.drones)
            coros.append(truthy(d.attr("is_connected")) ? d.attr("land")() : asyncio().attr("sleep")(0));
          return await_(all_at_once(coros));
        }
        if (*stage == 1) {
          py::list results(sent);
          for (std::size_t i = 0; i < results.size(); ++i)
            if (PyExceptionInstance_Check(results[i].ptr()))
              log(blocking(f.drones[i]), "warning", "Fleet: landing failed: " + std::string(py::str(results[i])));
          *stage = 2;
          py::list coros;
          for (py::handle d : f.drones) coros.append(d.attr("__aexit__")(py::none(), py::none(), py::none()));
          return await_(all_at_once(coros));
        }
        py::list results(sent);
        for (std::size_t i = 0; i < results.size(); ++i)
          if (PyExceptionInstance_Check(results[i].ptr()))
            log(blocking(f.drones[i]), "warning", "Fleet: error during disconnect: " + std::string(py::str(results[i])));
        sigint->finish();
        if (*kept) throw std::move(**kept);
        return done(py::bool_(false));
      },
      "AsyncFleet.__aexit__");
}

py::object gather(py::object self, py::object fn) {
  auto& f = self.cast<AsyncFleetPy&>();
  struct State : GatherTasks {
    int stage = 0;
    py::object cancel;  // the cancellation that reached the gather
  };
  auto st = std::make_shared<State>();
  std::erase_if(f.gathers, [](const std::weak_ptr<GatherTasks>& g) { return g.expired(); });
  f.gathers.push_back(st);
  // The members' errors (their tasks' own cancellations left out), each noted with its member.
  auto errors_of = [&f, st]() {
    py::list errors;
    for (std::size_t i = 0; i < st->tasks.size(); ++i) {
      py::handle t = st->tasks[i];
      if (!truthy(t.attr("done")()) || truthy(t.attr("cancelled")())) continue;
      py::object e = t.attr("exception")();
      if (e.is_none()) continue;
      note(e, f.names[i]);
      errors.append(e);
    }
    return errors;
  };
  auto raise_group = [&f](const py::list& errors) {
    std::string text = "Fleet: " + std::to_string(py::len(errors)) + " of " + std::to_string(f.names.size()) +
                       " drone(s) failed";
    raise_object(py::module_::import("builtins").attr("BaseExceptionGroup")(text, errors));
  };
  return drive(
      [self, fn, &f, st, errors_of, raise_group](py::object, py::object error) -> py::tuple {
        py::module_ aio = asyncio();
        if (!error.is_none()) {
          // Cancelled (or the wait failed): every member cancelled, every drone still at once, and
          // the members waited for; a member's own error still wins over the cancellation, as a task
          // group's does. The members first, each step whatever an earlier one raised: Python code
          // runs in them, where a second Ctrl-C raises, and a member left running flies on.
          const bool first_cancel = st->stage != 3;
          try {
            every_step({[&] {
                          if (first_cancel) cancel_all(st->tasks);
                        },
                        [&] { leave_all_still(f); },
                        [&] {
                          if (PyObject_IsInstance(error.ptr(), aio.attr("CancelledError").ptr()) == 1)
                            set_sigint_aside(f);
                        }});
          } catch (py::error_already_set&) {
            give_sigint_back_next_turn(self);  // unless the block's exit takes it over in this turn
            throw;
          }
          if (!first_cancel || st->tasks.empty()) {
            give_sigint_back_next_turn(self);
            raise_object(error);
          }
          st->cancel = error;
          st->stage = 3;
          return await_(tasks_done(st->tasks, false));
        }
        if (st->stage == 0) {
          st->stage = 1;
          if (f.leaving)
            raise_object(global(kNotReady)("AsyncFleet: the fleet's block is ending (its drones land): no gather begins"));
          bool calling = false;  // fn itself raised (not the refusal of what it gave)
          std::size_t i = 0;
          try {
            for (; i < f.names.size(); ++i) {
              calling = true;
              py::object aw = fn(py::int_(i), f.drones[i]);
              calling = false;
              st->tasks.append(aio.attr("ensure_future")(aw));
            }
          } catch (py::error_already_set& e) {
            every_step({[&] { cancel_all(st->tasks); }, [&] { leave_all_still(f); }});
            if (!calling || !e.matches(PyExc_Exception)) throw;
            // As a member's failure: in the group, named.
            py::object err = e.value();
            note(err, f.names[i]);
            py::list errors;
            errors.append(err);
            raise_group(errors);
          }
          return await_(tasks_done(st->tasks, true));
        }
        if (st->stage == 1) {
          py::list pending;
          for (py::handle t : st->tasks)
            if (!truthy(t.attr("done")())) pending.append(t);
          if (py::len(pending) > 0) {  // a member failed: the others stop
            every_step({[&] { cancel_all(pending); }, [&] { leave_all_still(f); }});
            st->stage = 2;
            return await_(tasks_done(pending, false));
          }
        }
        py::list errors = errors_of();
        if (st->stage == 3) give_sigint_back_next_turn(self);
        if (py::len(errors) > 0) {
          leave_all_still(f);
          raise_group(errors);
        }
        if (st->stage == 3) raise_object(st->cancel);
        py::list results;
        for (py::handle t : st->tasks) results.append(t.attr("result")());
        return done(results);
      },
      "AsyncFleet.gather");
}

}  // namespace

void add_async_fleet(py::module_& m) {
  py::list task_args;
  task_args.append(py::handle(reinterpret_cast<PyObject*>(&PyLong_Type)));
  task_args.append(m.attr("AsyncVelkiron"));
  py::module_ abc = py::module_::import("collections.abc");
  // Callable[[int, AsyncVelkiron], Awaitable[object]]: the coroutine function gather runs per member.
  m.attr("AsyncFleetTask") = abc.attr("Callable")[py::make_tuple(
      task_args, abc.attr("Awaitable")[py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))])];
  m.attr("AsyncFleetConfigs") = abc.attr("Iterable")[m.attr("DroneConfig")];

  py::class_<AsyncFleetPy>(m, "AsyncFleet",
                           "Several drones flown from one event loop, one AsyncVelkiron per configuration. `async "
                           "with` connects all at once (all or none) and lands and disconnects all at once on "
                           "leaving; gather(fn) runs a coroutine per drone as a task group does.")
      .def(py::init([](Typed<"AsyncFleetConfigs"> configs, py::kwargs options) { return make_async_fleet(configs, options); }),
           py::arg("configs"),
           help_text("Makes an AsyncVelkiron(config=c, **options) for each configuration; connects nothing (`async "
                     "with` does, all at once).",
                     {"configs: DroneConfigs, one per drone (each with its own drone_ip).",
                      "**options: the other AsyncVelkiron arguments, the same for every drone."},
                     "None.",
                     {"ValueError: no configuration, or a drone listed twice (the error names both positions).",
                      "What AsyncVelkiron raises for a configuration it cannot take, noted with the drone."})
               .c_str())
      .def("__len__", [](const AsyncFleetPy& f) { return f.names.size(); }, "The number of drones.")
      .def("__getitem__", [](const AsyncFleetPy& f, Typed<"int"> i) -> Typed<"AsyncVelkiron"> {
        return py::reinterpret_borrow<Typed<"AsyncVelkiron">>(f.drones.attr("__getitem__")(i));
      }, py::arg("index"), "The facade of drone `index`, in the order of the configurations.")
      .def("__iter__", [](const AsyncFleetPy& f) -> Typed<"collections.abc.Iterator[AsyncVelkiron]"> {
        return py::reinterpret_steal<Typed<"collections.abc.Iterator[AsyncVelkiron]">>(py::iter(f.drones).release());
      }, "The facades, in the order of the configurations.")
      .def_property_readonly("drones", [](const AsyncFleetPy& f) -> Typed<"list[AsyncVelkiron]"> {
        return py::reinterpret_steal<Typed<"list[AsyncVelkiron]">>(py::list(f.drones).release());
      }, "The drones' facades, in the order of the configurations.\n\nReturns:\n    list[AsyncVelkiron]: a new "
         "list each time (changing it changes nothing in the fleet).")
      .def("gather", [](py::object self, Typed<"AsyncFleetTask"> fn)
               -> Typed<"collections.abc.Coroutine[typing.Any, typing.Any, list[typing.Any]]"> {
        return py::reinterpret_steal<Typed<"collections.abc.Coroutine[typing.Any, typing.Any, list[typing.Any]]">>(
            gather(self, fn).release());
      }, py::arg("fn"),
           help_text("Runs the coroutine fn(index, drone) for every drone at once on this event loop, as a task "
                     "group does. Cancelled, it leaves every drone still and cancels every member.",
                     {"fn: an async function of (index, AsyncVelkiron); index counts from 0 in the order of the "
                      "configurations."},
                     "Coroutine giving a list of what fn returned for each drone, in drone order.",
                     {"BaseExceptionGroup (an ExceptionGroup for ordinary errors): fn raised for one or more drones; "
                      "every drone is left still at once and the others are cancelled first (each error noted with "
                      "its drone). The members' errors win over a cancellation."})
               .c_str())
      .def("stop", [](AsyncFleetPy& f) { leave_all_still(f); },
           help_text("Leaves every drone still at once, now (no await): stick loops end, sticks centred; nothing is "
                     "latched, the next command flies. A drone that cannot be left still is logged as a warning.",
                     {}, "None.")
               .c_str())
      .def("__aenter__", [](py::object self) -> Typed<"collections.abc.Coroutine[typing.Any, typing.Any, Self]"> {
        return py::reinterpret_steal<Typed<"collections.abc.Coroutine[typing.Any, typing.Any, Self]">>(
            async_enter(self).release());
      }, help_text("Enters `async with AsyncFleet(configs) as fleet:`: connects every drone at once (all or none).", {},
                   "Coroutine giving the fleet itself, every drone connected.",
                   {"DroneConnectionError: a drone did not connect; every drone is left still and disconnected "
                    "again, and the error names the first failing drone (the others noted on it)."})
             .c_str())
      .def("__aexit__", [](py::object self, py::object exc_type, py::object, py::object)
               -> Typed<"collections.abc.Coroutine[typing.Any, typing.Any, bool]"> {
        return py::reinterpret_steal<Typed<"collections.abc.Coroutine[typing.Any, typing.Any, bool]">>(
            leave(self, exc_type).release());
      }, py::arg("exc_type"), py::arg("exc"), py::arg("tb"),
           help_text("Leaves the `async with` block: leaves every drone still when the block raised, lands every "
                     "connected drone at once, then leaves each drone's own block at once (disconnects); failures "
                     "are logged as warnings.",
                     {"exc_type, exc, tb: the block's exception, if any."},
                     "Coroutine giving False, so an exception of the block propagates.")
               .c_str())
      .def("__repr__", [](const AsyncFleetPy& f) {
        std::string text = "<AsyncFleet of " + std::to_string(f.names.size()) + ":";
        for (const std::string& n : f.names) text += " " + n + ";";
        text.back() = '>';
        return text;
      });
}

}  // namespace velkiron
