// tarvik.system.taskcontroller: the Python face of the link (TaskController). Every call that
// may block releases the GIL; the program's end: bind/ending/link_exit.hpp, docs/dev/ending.md.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "bind/ending/exit_registry.hpp"
#include "bind/host_lookup_py.hpp"
#include "bind/interruptible.hpp"
#include "tarvik/logging/journal/journal_py.hpp"
#include "bind/ending/link_exit.hpp"
#include "bind/model/model_config.hpp"
#include "bind/module.hpp"
#include "bind/gil.hpp"
#include "bind/payload_py.hpp"
#include "bind/pyclass.hpp"
#include "bind/server_link.hpp"
#include "bind/model/record_py.hpp"
#include "bind/task_link_py.hpp"
#include "bind/timeout_cast.hpp"
#include "bind/model/value_cast.hpp"
#include "tarvik/orvo/intake/mavanalyzer_bind.hpp"
#include "tarvik/orvo/tasks/taskprocessor.hpp"
#include "tarvik/core/call_order.hpp"
#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/system/datacenter/datacenter_bind.hpp"
#include "tarvik/system/link/link_registry.hpp"
#include "tarvik/system/link/taskcontroller.hpp"
#include "tarvik/video/runtime_py.hpp"

namespace py = pybind11;
using tarvik::Value;
using tarvik::system::SendResult;
using tarvik::system::TaskController;
using ThreadId = tarvik::system::TaskController::ThreadId;

namespace {

// --- links alive, for the program's end (bind/ending/link_exit.hpp; link_registry.hpp) ----------------

// How long a stop while the interpreter finalizes waits for the link's threads (one held by the
// interpreter's end never ends).
constexpr auto kHeldThreadWait = std::chrono::milliseconds(500);

tarvik::system::MotionEnd g_exit_wait;  // what the exit hook's wait saw (tests); GIL held

// The exit hook (the exit step stop_links): leaves every drone still and closes the way to new
// links (GIL released: the loops' threads may be waiting for it). The links stay up until the
// final stop; without one (the interpreter refused the steps after its end) they are stopped here.
void stop_links() {
  tarvik::system::LinkList alive = tarvik::system::link_registry().close(/*keep=*/true);
  tarvik::system::MotionEnd seen;
  {
    tarvik::bind::GilRelease nogil;
    // The loops of daemon threads end at their next step: given that time, no thread is left
    // inside a loop's own step when the interpreter goes.
    seen = tarvik::system::still_and_wait(alive, tarvik::WaitClock::now() + std::chrono::seconds(1));
    if (!tarvik::bind::steps_after_interpreter())
      for (auto& l : alive) l->stop_all_task();
  }
  g_exit_wait = seen;
}

// Once the interpreter has finalized (no thread runs Python any more; no GIL). A link thread held
// by the interpreter's end for good is not waited for.
void final_stop() {
  tarvik::system::stop_all_until(tarvik::system::link_registry().close(/*keep=*/false),
                                 tarvik::WaitClock::now() + kHeldThreadWait);
}

// The exit step child_links of a multiprocessing child, which leaves through os._exit: the exit
// hook's part and the queued lines given their bounded time.
void end_in_child() {
  stop_links();
  tarvik::bind::GilRelease nogil;
  // os._exit follows: what is still queued is lost, and said so in one line where the stream takes it.
  tarvik::diag::finish();
}

// Once per process, in a multiprocessing child only (in the main process the exit hook and the
// final stop end the links, after the application's clean-up hooks).
void arm_child_ending() { tarvik::bind::arm_child_phase(tarvik::exit_steps::Phase::child_finalizers); }

}  // namespace

bool tarvik::bind::links_closed_for_exit() noexcept { return tarvik::system::link_registry().closed(); }

void tarvik::bind::refuse_link_at_exit() {
  if (tarvik::bind::links_closed_for_exit())
    throw tarvik::RuntimeError("the program is ending: no new link to a drone is made once the library's exit hook "
                               "has left every drone still");
}

void tarvik::bind::refuse_motion_at_exit() {
  if (tarvik::bind::links_closed_for_exit())
    throw tarvik::RuntimeError("the program is ending: no command that moves a drone is sent once the library's exit "
                               "hook has left every drone still");
}

namespace {

// --- the faces ---------------------------------------------------------------------------------

struct LinkPy {
  std::shared_ptr<TaskController> core;
  py::object config;       // the resolved DroneConfig
  py::object file_logger;  // FileLoggerMiddleware, or None
  py::object event;        // the Python faces of the link's hub and buffers, made once
  py::object socket_buffer;
  py::object udp_buffer;
  py::object msganalyzer;  // the frame readers' faces
  py::object udp_msganalyzer;
  py::object datacenter;   // the link's own store of its drone's data (a DataCenter face)

  LinkPy() = default;
  LinkPy(LinkPy&&) = default;
  ~LinkPy() {
    if (!core) return;
    if (core->inherited()) {
      // The parent's link, in a forked child: its locks and conditions may be held by threads
      // that are not here, so it is kept for good.
      new std::shared_ptr<TaskController>(std::move(core));
      return;
    }
    // The last owner stops and joins the link's threads; a task thread may need the GIL.
    if (core.use_count() == 1 && Py_IsInitialized() && !tarvik::bind::interpreter_finalizing() && PyGILState_Check()) {
      tarvik::bind::GilRelease nogil;
      core.reset();
    } else if (core.use_count() == 1 && tarvik::bind::interpreter_finalizing()) {
      // A join now might wait for a thread that the interpreter's end holds for good: the final
      // stop ends the link.
      new std::shared_ptr<TaskController>(std::move(core));
    }
  }
};

// A socket of the link, as far as Python may look at it.
struct SocketPy {
  std::shared_ptr<tarvik::system::net::Socket> socket;
};

// A thread of the link. It does not keep the link alive: the last owner of a link must be its
// face, whose destructor releases the GIL while the link's threads are joined.
struct ThreadPy {
  std::weak_ptr<TaskController> link;
  ThreadId id;
  std::string name;
  std::weak_ptr<const tarvik::OwnedThread> viewer;  // a viewer thread, in place of `id`
  bool is_viewer = false;
  bool alive() const {
    if (is_viewer) {
      auto t = viewer.lock();
      return t && t->running();
    }
    auto l = link.lock();
    if (l && id == ThreadId::udp_receive) return l->udp_receiving();  // the shared status port's
    return l && l->thread(id).running();
  }
};

py::object socket_face(const TaskController::SocketView& v) {
  if (!v) return py::none();
  return py::cast(SocketPy{v.socket});
}

py::object thread_face(LinkPy& self, ThreadId id, const char* name) { return py::cast(ThreadPy{self.core, id, name, {}, false}); }

// The video viewer on the caller's thread with the GIL released; what ends any wait of the
// library (Ctrl-C, a cancel, the run's stop) ends it and surfaces once it has cleaned up.
void run_viewer_here(LinkPy& self) {
  tarvik::video::Runtime& runtime = tarvik::video::bind::runtime();
  std::optional<py::error_already_set> pending;
  tarvik::bind::WaitScope waiting;
  {
    tarvik::bind::GilRelease nogil;
    self.core->run_viewer(runtime, [&pending] { return tarvik::bind::stop_heard(pending); });
  }
  if (pending) throw std::move(*pending);
}

py::object endpoint_tuple(const std::string& host, std::uint16_t port) { return py::make_tuple(host, port); }

template <class T>
py::object int_or_none(const std::optional<T>& v) {
  return v ? py::object(py::int_(*v)) : py::object(py::none());
}

// --- arguments ---------------------------------------------------------------------------------

// One stick axis as the link takes it: an int is limited here, a real number keeps its value
// (NaN and infinities are the link's to judge), anything else goes through int() as the host does.
double axis_value(py::handle v) {
  if (PyFloat_Check(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
  if (PyLong_Check(v.ptr())) {
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return overflow > 0 ? 1000.0 : -1000.0;
    return static_cast<double>(std::clamp(i, -1000LL, 1000LL));
  }
  const PyNumberMethods* nb = Py_TYPE(v.ptr())->tp_as_number;
  if (!PyUnicode_Check(v.ptr()) && !PyBytes_Check(v.ptr()) && nb && nb->nb_float) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
  }
  py::object i = py::reinterpret_steal<py::object>(PyNumber_Long(v.ptr()));
  if (!i) throw py::error_already_set();
  return axis_value(i);
}

void to_bytes_vector(py::handle buf, std::vector<std::uint8_t>& out) {
  py::buffer_info info = py::reinterpret_borrow<py::buffer>(buf).request();
  const auto* p = static_cast<const std::uint8_t*>(info.ptr);
  out.assign(p, p + info.size * info.itemsize);
}

// A field value for a frame; an object without a plain value becomes None, which its field
// then refuses when the frame is packed (reported as a failed send).
Value field_value(py::handle obj) {
  try {
    return tarvik::bind::to_value(obj);
  } catch (const py::type_error&) {
    return Value();
  }
}

// --- operations --------------------------------------------------------------------------------

LinkPy make_link(py::object server_ip, py::object runtime_config, bool enable_file_logging, py::object log_dir) {
  py::module_::import("tarvik.orvo.config");  // the device-protocol values are in place
  tarvik::bind::ResolvedConfig cfg = tarvik::bind::resolve_config(runtime_config);
  LinkPy self;
  self.config = cfg.python;
  tarvik::system::LinkSettings settings;
  if (!server_ip.is_none()) {
    settings.server_ip = py::str(server_ip);
    // As the host's sockets: an address is never cut short at a NUL.
    if (settings.server_ip.find('\0') != std::string::npos)
      throw tarvik::ValueError("host name must not contain null character");
  }
  settings.config = std::move(cfg.cpp);
  settings.drone_host =
      tarvik::bind::look_up_host(settings.server_ip.empty() ? settings.config.network.drone_ip : settings.server_ip);
  if (enable_file_logging) {
    self.file_logger = py::module_::import("tarvik.logging.file_logger").attr("FileLoggerMiddleware")(log_dir);
    settings.journal = tarvik::bind::message_journal_of(self.file_logger);
  } else {
    self.file_logger = py::none();
  }
  tarvik::bind::refuse_link_at_exit();
  {
    tarvik::bind::GilRelease nogil;
    self.core = std::make_shared<TaskController>(std::move(settings));
  }
  if (!tarvik::system::link_registry().remember(self.core)) {  // the exit hook ran meanwhile
    {
      tarvik::bind::GilRelease nogil;
      self.core.reset();
    }
    tarvik::bind::refuse_link_at_exit();
  }
  arm_child_ending();
  py::module_::import("tarvik.system.event");
  py::module_::import("tarvik.system.buffer");
  self.event = py::cast(self.core->event());
  self.socket_buffer = py::cast(self.core->tcp_buffer());
  self.udp_buffer = py::cast(self.core->udp_buffer());
  self.msganalyzer = tarvik::bind::analyzer_object(self.core->tcp_reader());
  self.udp_msganalyzer = tarvik::bind::analyzer_object(self.core->udp_reader());
  const std::shared_ptr<tarvik::orvo::LinkDrone>& drone = self.core->drone();
  self.datacenter = tarvik::system::bind::store_face(std::shared_ptr<tarvik::system::DataCenter>(drone, &drone->store()));
  return self;
}

py::object send_command(LinkPy& self, py::object syscmd, py::object broadcast) {
  py::object factory = py::module_::import("tarvik.orvo.commandprocessor").attr("CommandProcessorFactory");
  // The processor reads this link's drone's id and component id while it builds the frame.
  tarvik::orvo::EncodingFor link_drone(self.core->drone().get());
  py::object processor = factory.attr("get_command_processor")(syscmd);
  if (processor.is_none())
    throw py::value_error("no command processor for " + std::string(py::repr(syscmd.attr("get_command")())));
  py::object buf = processor.attr("get_buf")();
  const int skip = PyObject_IsTrue(broadcast.ptr());
  if (skip < 0) throw py::error_already_set();
  if (buf.is_none() || skip) return py::none();
  std::vector<std::uint8_t> frame;
  to_bytes_vector(buf, frame);
  py::object member = syscmd.attr("get_command")();  // a SysCommand member (its value a number)
  if (py::hasattr(member, "value")) member = member.attr("value");
  const auto command = static_cast<tarvik::SysCommand>(py::int_(member).cast<std::int32_t>());
  SendResult r;
  {
    tarvik::bind::GilRelease nogil;
    r = self.core->send_command_frame(command, frame);
  }
  if (r == SendResult::halted) throw tarvik::RuntimeError(tarvik::system::kHaltedMoveError);
  return tarvik::system::send_failed(r) ? py::object(py::int_(-1)) : py::object(py::none());
}

py::object wait_state(LinkPy& self, py::object sysstate, py::object timeout) {
  py::object sys_state = py::module_::import("tarvik.system.state").attr("SysState");
  if (!py::isinstance(sysstate, sys_state)) {
    // Any other signal id: the hub's own wait.
    py::object state = self.event.attr("wait_for_signal")(sysstate, timeout);
    return state.is_none() ? state : state.attr("get_data")();
  }
  std::optional<tarvik::Seconds> t = tarvik::bind::timeout_from_python(timeout);
  if (!t) {
    tarvik::diag::line("set timeout error");
    return py::none();
  }
  auto kind = static_cast<tarvik::SysState>(tarvik::bind::member_number(sysstate));
  tarvik::system::SignalWait w;
  {
    tarvik::bind::GilRelease nogil;
    w = self.core->arm_state(kind, *t);
  }
  std::optional<tarvik::system::SignalData> out;
  tarvik::bind::wait_interruptibly(std::nullopt, [&](tarvik::WaitClock::time_point until) {
    return self.core->wait_state_until(w, until, out);
  });
  if (!out) return py::none();
  py::object state = tarvik::bind::payload_to_python(*out);
  return state.is_none() ? state : state.attr("get_data")();
}

// A Python callable as work for a link thread: it runs under the GIL; its error is printed as
// the thread's one line.
std::function<void()> python_work(py::object work) {
  auto ref = std::make_shared<const tarvik::bind::PyRef>(std::move(work));
  return [ref] {
    tarvik::bind::GilAcquire gil(tarvik::bind::skip_when_ending);
    if (!gil) return;
    try {
      tarvik::bind::call_user(ref->get(), {});
    } catch (py::error_already_set& e) {
      throw std::runtime_error(e.what());
    }
  };
}

// create_task(utask, data=None, cycle=0): the task's processor is made first; cycle 0 runs its
// work() here, 1 repeats it on a thread of the link until the stop, 2 runs it once on one.
py::object create_task(py::object self_obj, py::object utask, py::object data, py::object cycle) {
  LinkPy& self = self_obj.cast<LinkPy&>();
  py::object processor = tarvik::bind::get_task_processor(self_obj, utask, data);
  const long long mode = py::int_(cycle);
  if (mode != 0 && mode != 1 && mode != 2) return py::none();
  if (processor.is_none()) throw py::value_error("no task processor for " + std::string(py::repr(utask)));
  if (mode == 0) return processor.attr("work")();
  // A repeated task pauses between runs for as long as it would wait for its acknowledgement.
  const double pause = mode == 1 ? tarvik::bind::task_repeat_pause(processor) * tarvik::orvo::task_time_scale() : 0.0;
  // Run on the link's thread as this call, made now: a LAND sent meanwhile refuses its moves.
  auto work = [run = python_work(processor.attr("work")), place = tarvik::call_place()] {
    tarvik::CallScope call(tarvik::CallScope::Kind::Carried, place);
    run();
  };
  tarvik::bind::GilRelease nogil;
  self.core->start_task_thread(std::move(work), mode == 1, pause);
  return py::none();
}

py::tuple texts_since(const LinkPy& self, std::uint64_t start) {
  // In a forked child the parent's link is not read (its lock may have been held at the fork).
  if (self.core->inherited()) return py::make_tuple(start, py::list());
  std::uint64_t next = 0;
  std::vector<tarvik::orvo::LinkDrone::Text> texts = self.core->drone()->texts_since(start, next);
  py::list out;
  for (const auto& t : texts) {
    // The drone's bytes as text: what is not UTF-8 is replaced, never an error.
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(t.text.data(), static_cast<Py_ssize_t>(t.text.size()), "replace"));
    if (!text) throw py::error_already_set();
    out.append(py::make_tuple(t.number, t.severity, text,
                              std::chrono::duration<double>(t.received.time_since_epoch()).count()));
  }
  return py::make_tuple(next, out);
}

}  // namespace

namespace {
PyTypeObject* g_link_type = nullptr;  // TaskController, kept by its module for the process
}  // namespace

int tarvik::bind::link_store(PyObject* link, PyObject** store, int* lost) {
  if (!g_link_type || Py_TYPE(link) != g_link_type || !py::detail::is_holder_constructed(link)) return 0;
  auto* inst = reinterpret_cast<py::detail::instance*>(link);
  const LinkPy& l = *static_cast<const LinkPy*>(inst->get_value_and_holder().value_ptr());
  if (!l.core) return 0;
  *lost = l.core->link_lost() ? 1 : 0;
  *store = Py_NewRef(l.datacenter ? l.datacenter.ptr() : Py_None);
  return 1;
}

TARVIK_PY_MODULE(system_taskcontroller, "tarvik.system.taskcontroller", m) {
  py::class_<SocketPy>(m, "LinkSocket", "A socket of the link (read-only view).")
      .def("fileno", [](const SocketPy& s) { return s.socket->open() ? s.socket->fd() : -1; })
      .def_property_readonly("closed", [](const SocketPy& s) { return !s.socket->open(); })
      .def("getsockname", [](const SocketPy& s) {
        tarvik::system::net::Endpoint e = s.socket->local();
        return endpoint_tuple(e.host(), e.port);
      })
      .def("__repr__", [](const SocketPy& s) {
        return s.socket->open() ? "<LinkSocket fd=" + std::to_string(s.socket->fd()) + ">"
                                : std::string("<LinkSocket [closed]>");
      });

  py::class_<ThreadPy>(m, "LinkThread", "A thread of the link (read-only view).")
      .def_readonly("name", &ThreadPy::name)
      .def_property_readonly("daemon", [](const ThreadPy&) { return true; })
      .def("is_alive", &ThreadPy::alive)
      .def("__repr__", [](const ThreadPy& t) { return "<LinkThread " + t.name + (t.alive() ? " alive>" : " stopped>"); });

  py::class_<LinkPy>(m, "TaskController", "The link to one drone: sockets, receive, analysis and heartbeat threads.")
      .def(py::init(&make_link), py::arg("server_ip"), py::arg("runtime_config") = py::none(),
           py::arg("enable_file_logging") = true, py::arg("log_dir") = "logs")
      .def_readonly("_config", &LinkPy::config)
      .def_property_readonly("server_ip", [](const LinkPy& s) { return s.core->server_ip(); })
      .def_property_readonly("_controller_status", [](const LinkPy& s) { return s.core->running() ? 1 : 0; })
      .def_readonly("_event", &LinkPy::event)
      .def_readonly("_file_logger", &LinkPy::file_logger)
      .def_readonly("_socket_buffer", &LinkPy::socket_buffer)
      .def_readonly("_udp_buffer", &LinkPy::udp_buffer)
      .def_readonly("_msganalyzer", &LinkPy::msganalyzer)
      .def_readonly("_udp_msganalyzer", &LinkPy::udp_msganalyzer)
      .def_readonly("_datacenter", &LinkPy::datacenter)
      .def_property_readonly("drone_id", [](const LinkPy& s) { return int_or_none(s.core->drone()->drone_id()); },
                             "The id this link's drone reported (None until its first status report).")
      .def("_connect_failure", [](const LinkPy& s) -> py::object {
        auto f = s.core->connect_failure();
        if (!f) return py::none();
        return py::make_tuple(f->kind, f->code, f->text);
      }, "Why the TCP connection could not be made: (kind, code, text), kind 'os' (code an errno), 'resolve' "
         "(code getaddrinfo's), 'timeout' or 'other'; None while nothing failed.")
      .def("_take_connect_lines", [](LinkPy& s, bool last) { return s.core->take_connect_lines(last); },
           py::arg("last"),
           "The lines of the TCP connection's making kept for the connect call that made the link (said on "
           "its thread); with `last` later ones go to the line thread.")
      .def("_texts_since", &texts_since, py::arg("start"),
           "The drone's texts numbered `start` or later that the link still keeps (the newest 256), as (next, "
           "[(number, severity, text, received_time), ...]): `next` is the number the next text will get; the texts' "
           "secrets are masked; received_time is on the clock of time.monotonic().")
      .def_property_readonly("bind_client", [](const LinkPy& s) { return s.core->drone()->bind_client(); },
                             "This host's component id on this link's drone (255 while unknown).")
      .def_property_readonly("_msg_anlyzer_thread",
                             [](LinkPy& s) { return thread_face(s, ThreadId::tcp_analysis, "tcp_msg_anlyzer"); })
      .def_property_readonly("_udp_msg_anlyzer_thread",
                             [](LinkPy& s) { return thread_face(s, ThreadId::udp_analysis, "udp_msg_anlyzer"); })
      .def_property_readonly("_udp_recive_msg_thread",
                             [](LinkPy& s) { return thread_face(s, ThreadId::udp_receive, "UDP_RECIVE_THREAD"); })
      .def_property_readonly("_tcp_server_thread",
                             [](LinkPy& s) { return thread_face(s, ThreadId::tcp_receive, "TCP_SERVER_THREAD"); })
      .def_property_readonly("_udp_broadcast_thread", [](LinkPy& s) {
        return s.core->heartbeat_started() ? thread_face(s, ThreadId::heartbeat, "UDP_BROADCAST_THREAD")
                                           : py::object(py::none());
      })
      .def_property_readonly("udp_command_socket", [](const LinkPy& s) { return socket_face(s.core->udp_command_socket()); })
      .def_property_readonly("server_socket", [](const LinkPy& s) { return socket_face(s.core->tcp_socket()); })
      .def_property_readonly("udp_recive_socket", [](const LinkPy& s) { return socket_face(s.core->udp_receive_socket()); })
      .def_property_readonly("udp_socket", [](const LinkPy& s) { return socket_face(s.core->heartbeat_socket()); })
      .def_property_readonly("listen_port", [](const LinkPy& s) { return int_or_none(s.core->listen_port()); })
      .def_property_readonly("_bound_status_port",
                             [](const LinkPy& s) { return int_or_none(s.core->bound_status_port()); },
                             "The UDP port the status socket was given (another than listen_port when that one was "
                             "in use), or None before it was bound.")
      .def_property_readonly("udp_recive_dest", [](const LinkPy& s) -> py::object {
        auto p = s.core->listen_port();
        return p ? endpoint_tuple("0.0.0.0", *p) : py::object(py::none());
      })
      .def_property_readonly("udp_dest", [](const LinkPy& s) -> py::object {
        auto d = s.core->heartbeat_destination();
        return d ? endpoint_tuple(d->host(), d->port) : py::object(py::none());
      })
      .def_property_readonly("_app_mode", [](const LinkPy& s) { return s.core->app_mode(); })
      .def("stop_all_task", [](LinkPy& s) {
        // While the interpreter finalizes (a __del__), a link thread may be held for good: no join
        // waits for it.
        const bool finalizing = tarvik::bind::interpreter_finalizing();
        tarvik::bind::GilRelease nogil;
        if (finalizing) s.core->stop_all_task_until(tarvik::WaitClock::now() + kHeldThreadWait);
        else s.core->stop_all_task();
      })
      .def("_init_udp_command_socket", [](LinkPy& s) {
        tarvik::bind::GilRelease nogil;
        s.core->init_udp_command_socket();
      })
      .def("create_task", &create_task, py::arg("utask"), py::arg("data") = py::none(), py::arg("cycle") = 0)
      .def_property_readonly("_task_link", [](LinkPy& s) {
        return tarvik::bind::task_link_capsule(static_cast<tarvik::orvo::TaskLink*>(s.core.get()));
      })
      .def("_send_command", &send_command, py::arg("syscmd"), py::arg("boradcast") = false)
      .def("_wait_state", &wait_state, py::arg("sysstate"), py::arg("timeout"))
      .def("_work_thread", [](LinkPy& s, py::object work) {
        while (s.core->running()) work();
      }, py::arg("work"))
      .def("_detach_work_thread", [](LinkPy&, py::object work) {
        tarvik::diag::line("detach_work_thread");
        return work();
      }, py::arg("work"))
      .def("anlyzer_drone_id", [](LinkPy&, py::object buffer) -> py::object {
        py::bytes data = py::bytes(py::module_::import("builtins").attr("bytes")(buffer));
        std::string_view view = data;
        if (view.empty() || static_cast<unsigned char>(view[0]) != 0xFE) return py::int_(-1);
        py::module_ mavlink = py::module_::import("tarvik.orvo.mavlink");
        try {
          py::object codec = mavlink.attr("MAVLink")(py::none());
          py::object msg = codec.attr("decode")(py::module_::import("builtins").attr("bytearray")(data));
          return msg.attr("drone_id");
        } catch (py::error_already_set& e) {
          if (!e.matches(mavlink.attr("MAVError"))) throw;
          tarvik::diag::line(std::string(py::str(e.value())));
          return py::int_(-1);
        }
      }, py::arg("buffer"))
      .def("udp_heartbeat_send_thread", [](LinkPy& s) {
        tarvik::bind::GilRelease nogil;
        s.core->start_heartbeat();
      })
      .def("get_app_mode", [](const LinkPy& s) { return s.core->app_mode(); })
      .def("set_app_mode", [](LinkPy& s, std::int64_t mode) { s.core->set_app_mode(mode); }, py::arg("mode"))
      .def("send_app_heartbeat", [](LinkPy& s, py::object user_mode) {
        Value mode = field_value(user_mode);
        tarvik::bind::GilRelease nogil;
        return s.core->send_app_heartbeat(mode);
      }, py::arg("user_mode") = 1)
      .def("send_manual_control", [](LinkPy& s, py::object x, py::object y, py::object z, py::object r,
                                     py::object target, py::object buttons) {
        const double ax = axis_value(x), ay = axis_value(y), az = axis_value(z), ar = axis_value(r);
        Value t = field_value(target), b = field_value(buttons);
        tarvik::bind::GilRelease nogil;
        return s.core->send_manual_control(ax, ay, az, ar, t, b);
      }, py::arg("x"), py::arg("y"), py::arg("z"), py::arg("r"), py::arg("target") = 0, py::arg("buttons") = 0)
      .def("stop_motion", [](LinkPy& s) {
        tarvik::bind::GilRelease nogil;
        return s.core->stop_motion();
      }, "Leaves the drone still for good: the neutral stick frame when anything moved, and every stick loop "
         "ends; False when that frame could not be sent.")
      .def("halt_motion", [](LinkPy& s) {
        tarvik::bind::GilRelease nogil;
        return s.core->halt_motion();
      }, "Stops what moves, latching nothing: the neutral stick frame when anything moved, and every stick loop "
         "running now ends; commands and later loops fly. False when that frame could not be sent.")
      .def_property_readonly("motion_stopped", [](const LinkPy& s) { return s.core->motion_stopped(); })
      .def_property_readonly("_loop_halted", [](const LinkPy& s) { return s.core->loop_halted(); })
      .def_property_readonly("_running", [](const LinkPy& s) { return s.core->running(); })
      .def_property_readonly("link_lost", [](const LinkPy& s) { return s.core->link_lost(); },
                             "Whether the drone ended the TCP connection: the link carries nothing more; "
                             "a new connect() makes a new one.")
      .def_property_readonly("forked", [](const LinkPy& s) { return s.core->inherited(); },
                             "Whether this process was forked from the one that made the link: the link is "
                             "the parent's, reads lost and sends nothing here.")
      .def("_begin_motion", [](LinkPy& s) { s.core->begin_motion(); })
      .def("_end_motion", [](LinkPy& s) { s.core->end_motion(); })
      .def("_pause_loop", [](LinkPy& s, double seconds, bool watch_stop) {
        return tarvik::bind::wait_interruptibly(seconds, [&](tarvik::WaitClock::time_point until) {
          return s.core->wait_loop_ends(until, watch_stop);
        });
      }, py::arg("seconds"), py::arg("watch_stop"),
         "A stick loop's pause between its steps (on the loop's thread): up to `seconds`, ended at once when "
         "the loop is to end; True then.")
      .def("_enter_user_code", [](LinkPy& s) { s.core->enter_user_code(); })
      .def("_leave_user_code", [](LinkPy& s) { s.core->leave_user_code(); })
      .def("_start_work_thread", [](LinkPy& s, py::object work, bool repeat) {
        auto fn = python_work(std::move(work));
        tarvik::bind::GilRelease nogil;
        s.core->start_task_thread(std::move(fn), repeat);
      }, py::arg("work"), py::arg("repeat") = false)
      .def("_task_threads_running", [](const LinkPy& s) { return s.core->task_threads_running(); })
      .def("udp_rtp_udp_recive_thread", [](LinkPy& s) {
        tarvik::video::Runtime& runtime = tarvik::video::bind::runtime();  // ImportError without it
        tarvik::bind::GilRelease nogil;
        s.core->start_viewer(runtime);
      }, "Starts the video viewer on a thread of its own and returns at once.")
      .def("udp_Rtp", &run_viewer_here, "The video viewer on this thread; returns when it has ended.")
      .def_property_readonly("_rtp_recive_msg_thread", [](LinkPy& s) -> py::object {
        auto t = s.core->latest_viewer();
        if (!t) return py::none();
        ThreadPy face{s.core, ThreadId::udp_receive, "UDP_RECIVE_THREAD", t, true};
        return py::cast(std::move(face));
      })
      .def("_viewers_running", [](const LinkPy& s) { return s.core->viewers_running(); })
      .def("_counters", [](const LinkPy& s) {
        auto c = s.core->counters();
        py::dict d;
        d["tcp_bytes"] = c.tcp_bytes;
        d["udp_datagrams"] = c.udp_datagrams;
        d["udp_bytes"] = c.udp_bytes;
        d["foreign_datagrams"] = c.foreign_datagrams;
        d["backlog_drops"] = c.backlog_drops;
        d["heartbeats"] = c.heartbeats;
        d["journal_unnamed"] = c.journal_unnamed;
        return d;
      });

  m.def("_stop_all_links", &stop_links,
        "Leaves every drone still and makes no new link from then on (run at interpreter exit); the links "
        "stop when the interpreter has finalized.");
  m.def("_arm_child_ending", &arm_child_ending,
        "Arms the library's ending in a multiprocessing child (its first link, or its first queued line).");
  m.def("_links_closed", &tarvik::bind::links_closed_for_exit,
        "Whether the program is ending: the exit hook has left every drone still, and no new link is made.");
  using tarvik::exit_steps::Step;
  tarvik::bind::at_exit(Step::stop_links, &stop_links);
  tarvik::bind::at_exit(Step::child_links, &end_in_child);
  g_link_type = reinterpret_cast<PyTypeObject*>(py::object(m.attr("TaskController")).ptr());
  tarvik::bind::at_exit(Step::final_stop, &final_stop);
  tarvik::system::link_registry().reopen();
}

// Tests: the video viewer's wait for data shortened.
TARVIK_PY_MODULE_EXTENSION(system_taskcontroller_testing, "tarvik._testing", m) {
  m.def("exit_wait_seen", [] {
        return py::dict(py::arg("ran_out") = g_exit_wait.ran_out, py::arg("running") = g_exit_wait.running,
                        py::arg("in_user_code") = g_exit_wait.in_user_code);
      }, "What the exit hook's wait for the stick loops saw: whether it ran to its bound, and the loops "
         "still running after it, of which inside the program's code.");
  m.def("set_viewer_timeout", [](std::optional<double> seconds) { tarvik::system::set_viewer_timeout(seconds); },
        py::arg("seconds") = py::none(), "The video viewer's wait for data in seconds; None restores 30 s.");
}
