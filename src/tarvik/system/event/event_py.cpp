// tarvik.system.event: the signal hub (Event), its slots (Slots) and armed waits (SignalWait).
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "bind/interruptible.hpp"
#include "bind/module.hpp"
#include "bind/payload_py.hpp"
#include "bind/model/record_py.hpp"
#include "bind/timeout_cast.hpp"
#include "bind/model/value_cast.hpp"
#include "tarvik/core/diag.hpp"
#include "tarvik/core/thread.hpp"
#include "tarvik/system/event/event.hpp"
#include "tarvik/core/forced_unwind.hpp"

namespace py = pybind11;
using tarvik::Value;
using tarvik::system::Event;
using tarvik::system::EventKey;
using tarvik::system::SignalData;
using tarvik::system::SignalWait;
using tarvik::system::Slots;

namespace {

// An id from Python: a SysState member, or a hashable plain value (number, text, bytes,
// None, or a tuple of them).
EventKey key_from_python(py::handle obj, py::handle sys_state) {
  // Tested before the plain-value path, so a member becomes a reply-kind key. The two kinds sit in
  // different alternatives of the key's variant, so a plain value never equals a member, even with
  // the same number.
  if (py::isinstance(obj, sys_state)) return EventKey(static_cast<tarvik::SysState>(tarvik::bind::member_number(obj)));
  // Hashing refuses a list, or a tuple with a list inside, with Python's own error before any
  // conversion. Ids must be hashable because _slot_map uses them as dict keys.
  if (PyObject_Hash(obj.ptr()) == -1) throw py::error_already_set();
  try {
    return EventKey(tarvik::bind::to_value(obj));
  } catch (const py::type_error&) {
    throw py::type_error(std::string("unsupported signal id of type '") + Py_TYPE(obj.ptr())->tp_name + "'");
  }
}

// A tuple id is stored as a list value, so lists are rebuilt as tuples at every depth to stay
// hashable: (1, (2, 3)) is held as a list within a list and comes back as (1, (2, 3)).
py::object plain_key(const Value& v) {
  if (!v.is_list()) return tarvik::bind::from_value(v);
  py::tuple t(v.as_list().size());
  for (std::size_t i = 0; i < v.as_list().size(); ++i) t[i] = plain_key(v.as_list()[i]);
  return t;
}

py::object key_to_python(const EventKey& k) {
  if (const tarvik::SysState* s = k.state()) return py::cast(*s);
  return plain_key(*k.value());
}

// Waits on `w` in slices between checks for Ctrl-C.
void wait_interruptibly(SignalWait& w, std::optional<SignalData>& out) {
  // No limit is passed here because the wait keeps its own deadline. wait_until returns false when
  // only a slice has passed, and true at a signal or the deadline; `out` is then empty if no
  // signal came.
  tarvik::bind::wait_interruptibly(std::nullopt,
                                   [&](tarvik::WaitClock::time_point end) { return w.wait_until(end, out); });
}

// A time-out and a refused wait both leave the optional empty, and so both give None.
py::object data_to_python(const std::optional<SignalData>& d) {
  return d ? tarvik::bind::payload_to_python(*d) : py::none();
}

// The Python face of an armed wait. One wait() per arming; it may not be cancelled while a
// thread is inside wait().
struct PyWait {
  SignalWait wait;
  // Set as wait() is entered, not when it finishes, so an interrupted wait cannot be started
  // again.
  bool ended = false;
  bool waiting = false;
};

}  // namespace

TARVIK_PY_MODULE(system_event, "tarvik.system.event", m) {
  py::object sys_state = py::module_::import("tarvik.system.state").attr("SysState");

  py::class_<Slots, std::shared_ptr<Slots>>(m, "Slots")
      .def(py::init([sys_state](py::object slot_id, py::object timeout) {
             // Two levels of optional: an empty `t` is a refused time-out, while an empty `*t` is
             // a valid one without a limit.
             auto t = tarvik::bind::timeout_from_python(timeout);
             if (!t) throw py::value_error("invalid timeout");
             // This slot is filed in no hub, so its _num stays 0 and no signal reaches it.
             return std::make_shared<Slots>(key_from_python(slot_id, sys_state), *t);
           }),
           py::arg("slot_id"), py::arg("timeout") = py::none())
      .def_property_readonly("_id", [](const Slots& s) { return key_to_python(s.id()); })
      .def_property_readonly("_num", &Slots::num)
      .def_property_readonly("_timeout", [](const Slots& s) { return tarvik::bind::timeout_to_python(s.timeout()); })
      .def_property_readonly("_data", [](const Slots& s) { return tarvik::bind::payload_to_python(s.data()); });

  py::class_<PyWait>(m, "SignalWait")
      .def("wait", [](PyWait& self) {
        // Checked ahead of `ended`, which is also true while a thread waits; the other order would
        // report a running wait as over.
        if (self.waiting) throw std::runtime_error("another thread is inside this wait");
        if (self.ended) throw std::runtime_error("this wait has ended");
        self.ended = self.waiting = true;
        std::optional<SignalData> out;
        try {
          wait_interruptibly(self.wait, out);
        } catch (const tarvik::ForcedUnwind&) {
          // Passed on without touching the wait, unlike the handler below. `waiting` stays true,
          // so a later cancel() raises and __exit__ leaves the wait alone.
          throw;
        } catch (...) {
          self.waiting = false;
          self.wait.cancel();  // an interrupted wait leaves its slot
          throw;
        }
        self.waiting = false;
        return data_to_python(out);
      })
      .def("cancel", [](PyWait& self) {
        // SignalWait has no lock for its own members: cancelling would free the record and slot
        // pointer that the waiting thread is still using.
        if (self.waiting) throw std::runtime_error("cannot cancel a wait in progress");
        // Set before the GIL is released, so a wait() called from another thread during the cancel
        // is refused.
        self.ended = true;
        tarvik::bind::GilRelease nogil;
        self.wait.cancel();
      })
      .def_property_readonly("armed", [](const PyWait& self) { return self.wait.armed(); })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PyWait& self, py::args) {
        // Returns instead of raising, so an exception from the with block is not replaced; false
        // lets it propagate.
        if (self.waiting) return false;
        self.ended = true;
        tarvik::bind::GilRelease nogil;
        self.wait.cancel();
        return false;
      });

  py::class_<Event, std::shared_ptr<Event>>(m, "Event")
      .def(py::init<>())
      .def("wait_for_signal", [sys_state](Event& self, py::object slot_id, py::object timeout) {
        auto t = tarvik::bind::timeout_from_python(timeout);
        // Decided before the id is looked at: with a refused time-out, even an unhashable id gives
        // None and no error.
        if (!t) {
          tarvik::diag::line("set timeout error");
          return py::object(py::none());
        }
        EventKey key = key_from_python(slot_id, sys_state);
        SignalWait w;
        {
          tarvik::bind::GilRelease nogil;
          // The clock starts at registration: with a time-out of 4.0, 0.1 s spent taking the GIL
          // back leaves 3.9 s to wait.
          w = self.arm(key, *t, true);
        }
        std::optional<SignalData> out;
        wait_interruptibly(w, out);  // an interrupt leaves the slot as `w` goes
        return data_to_python(out);
      }, py::arg("slot_id"), py::arg("timeout") = py::none())
      .def("create_signal", [sys_state](Event& self, py::object signal_id, py::object data) {
        EventKey key = key_from_python(signal_id, sys_state);
        // Python objects are converted while the GIL is held; the delivery after it works on C++
        // values only.
        SignalData payload = tarvik::bind::payload_from_python(std::move(data));
        tarvik::bind::GilRelease nogil;
        self.create_signal(key, std::move(payload));
      }, py::arg("signal_id"), py::arg("data"))
      .def("reset_timeout", [sys_state](Event& self, py::object slot_id, py::object timeout) {
        auto t = tarvik::bind::timeout_from_python(timeout);
        if (!t) return;
        EventKey key = key_from_python(slot_id, sys_state);
        tarvik::bind::GilRelease nogil;
        self.reset_timeout(key, *t);
      }, py::arg("slot_id"), py::arg("timeout"))
      .def("arm", [sys_state](Event& self, py::object slot_id, py::object timeout) {
        auto w = std::make_unique<PyWait>();
        auto t = tarvik::bind::timeout_from_python(timeout);
        if (!t) {
          tarvik::diag::line("set timeout error");
          return w;
        }
        EventKey key = key_from_python(slot_id, sys_state);
        tarvik::bind::GilRelease nogil;
        // The clock is not started here, so the time-out runs from wait(), and a reset_timeout
        // made before then still applies.
        w->wait = self.arm(key, *t);
        return w;
      }, py::arg("slot_id"), py::arg("timeout") = py::none())
      .def_property_readonly("_slot_map", [](const Event& self) {
        py::dict d;
        // slots() returns a copy taken under the map's lock, so ids are hashed with no hub lock
        // held. A slot listed here may already have left the hub.
        for (const auto& s : self.slots()) d[key_to_python(s->id())] = py::cast(s);
        return d;
      });
}

// Test hook: signals a copy of a State as the C++ record from a C++ thread that never takes
// the GIL, as the link's analyser does.
TARVIK_PY_MODULE_EXTENSION(testing_event, "tarvik._testing", m) {
  m.def("signal_state_on_thread", [](Event& hub, py::object signal_id, const tarvik::bind::PyState& state) {
    auto record = std::make_shared<const tarvik::system::State>(tarvik::system::State{
        static_cast<tarvik::SysState>(tarvik::bind::member_number(state.state)), tarvik::bind::to_value(state.data),
        state.time});
    EventKey key = key_from_python(signal_id, py::module_::import("tarvik.system.state").attr("SysState"));
    // Released before the join: delivery drops the slot's previous data, and if that is a Python
    // object the thread needs the GIL to finish.
    tarvik::bind::GilRelease nogil;
    tarvik::OwnedThread t;
    // `hub` can be captured by reference because the join below ends the thread before this call
    // returns.
    t.start("signal-state", [&hub, key, record] { hub.create_signal(key, record); });
    t.join();
  }, py::arg("event"), py::arg("signal_id"), py::arg("state"));
}
