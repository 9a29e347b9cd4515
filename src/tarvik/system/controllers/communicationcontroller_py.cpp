// tarvik.system.communicationcontroller: ControllerType, RecvState, the write lock and the
// link controller base.
#include <pybind11/native_enum.h>
#include <pybind11/pybind11.h>

#include "bind/interruptible.hpp"
#include "bind/link_args.hpp"
#include "bind/link_controller_py.hpp"
#include "bind/module.hpp"
#include "tarvik/system/controllers/communicationcontroller.hpp"

namespace py = pybind11;
using tarvik::system::CommunicationController;
using tarvik::system::WriteLock;

TARVIK_PY_MODULE(system_communicationcontroller, "tarvik.system.communicationcontroller", m) {
  // Registers Buffer first, since pybind11 can convert the result of get_buffer only once that
  // class is known.
  py::module_::import("tarvik.system.buffer");

  // These become real enum.Enum classes, whose members do not compare equal to plain integers:
  // RecvState.Start == 2 is False.
  py::native_enum<tarvik::system::ControllerType>(m, "ControllerType", "enum.Enum")
      .value("NetworkController", tarvik::system::ControllerType::NetworkController)
      .value("SerialController", tarvik::system::ControllerType::SerialController)
      .finalize();
  py::native_enum<tarvik::system::RecvState>(m, "RecvState", "enum.Enum")
      .value("Uninit", tarvik::system::RecvState::Uninit)
      .value("Start", tarvik::system::RecvState::Start)
      .value("Stop", tarvik::system::RecvState::Stop)
      .value("Delete", tarvik::system::RecvState::Delete)
      .value("DeleteDone", tarvik::system::RecvState::DeleteDone)
      .finalize();

  // The controller's write lock, usable as Python's Lock is.
  py::class_<WriteLock>(m, "WriteLock")
      .def("acquire", [](WriteLock& self, bool blocking, double timeout) {
        // A non-blocking call makes a single attempt and ignores the timeout.
        if (!blocking) return self.try_lock();
        tarvik::Seconds limit;
        // Any negative timeout, not just the default -1, leaves the limit unset and waits without
        // end; 0 is a real limit that has already run out.
        if (timeout >= 0) limit = timeout;
        return tarvik::bind::wait_interruptibly(limit, [&](tarvik::WaitClock::time_point end) { return self.try_lock_until(end); });
      }, py::arg("blocking") = true, py::arg("timeout") = -1.0)
      .def("release", [](WriteLock& self) {
        // Needed because unlock() itself accepts a lock that nobody holds. Python's Lock raises
        // RuntimeError in this case too.
        if (!self.locked()) throw tarvik::RuntimeError("release unlocked lock");
        self.unlock();
      })
      .def("locked", &WriteLock::locked)
      .def("__enter__", [](WriteLock& self) {
        // The with statement's target receives the result of the wait, not the lock object.
        return tarvik::bind::wait_interruptibly(std::nullopt, [&](tarvik::WaitClock::time_point end) { return self.try_lock_until(end); });
      })
      .def("__exit__", [](WriteLock& self, py::args) {
        self.unlock();
        // A false result lets an exception raised in the with body carry on.
        return false;
      });

  py::class_<tarvik::bind::link::ThreadFace>(m, "ControllerThread")
      .def_readonly("name", &tarvik::bind::link::ThreadFace::name)
      .def_property_readonly("daemon", [](const tarvik::bind::link::ThreadFace&) { return true; })
      .def("is_alive", [](const tarvik::bind::link::ThreadFace& t) { return t.alive(); })
      .def("__repr__", [](const tarvik::bind::link::ThreadFace& t) {
        // Gives, for example, <ControllerThread(NetworkRecvThread, started daemon)>. The state is
        // asked for at each call, so the same object later prints stopped.
        return "<ControllerThread(" + t.name + ", " + (t.alive() ? "started" : "stopped") + " daemon)>";
      });

  // A base that Python can instantiate: its link operations accept the call, do nothing and return
  // None, and a concrete controller's binding defines its own under the same names. The shared_ptr
  // holder has to match the one used by derived bindings.
  auto cls = py::class_<CommunicationController, std::shared_ptr<CommunicationController>>(m, "CommunicationController")
                 .def(py::init([] { return std::make_shared<CommunicationController>(); }))
                 .def("connect", [](CommunicationController&, py::args) {})
                 .def("disconnect", [](CommunicationController&) {})
                 .def("get_buffer", [](CommunicationController& self) { return self.get_buffer(); })
                 .def("send_buf", [](CommunicationController&, py::object) {}, py::arg("buf"))
                 .def("_recv_thread", [](CommunicationController&) {})
                 .def("reset_timeout", [](CommunicationController&) {})
                 .def("change_controller_type", [](CommunicationController&) {})
                 .def_property_readonly("_buffer", [](CommunicationController& self) { return self.get_buffer(); })
                 .def_property_readonly("_recv_state", &CommunicationController::recv_state)
                 .def_property_readonly("_write_lock", [](CommunicationController& self) -> WriteLock& {
                   // The lock is a member of the controller, so reference_internal keeps the
                   // controller alive for as long as Python holds the lock.
                   return self.write_lock();
                 }, py::return_value_policy::reference_internal)
                 .def_property_readonly("_thread", &tarvik::bind::link::thread_face)
                 .def("_join_threads", [](CommunicationController& self) {
                   // The possibly long wait comes first and can be interrupted. The plain join
                   // after it cannot, but by then the threads have cleared their flags and have
                   // little left to do. The GIL is released for the join, so other Python threads
                   // go on.
                   tarvik::bind::wait_interruptibly(std::nullopt, [&](tarvik::WaitClock::time_point end) {
                     return self.wait_idle_until(end);
                   });
                   tarvik::bind::GilRelease nogil;
                   self.join_threads();
                 }, "Waits until no worker thread of the controller runs.");
  // The base has no type of its own; a concrete class sets its ControllerType member here, which
  // the factory compares.
  cls.attr("controller_type") = py::none();
}
