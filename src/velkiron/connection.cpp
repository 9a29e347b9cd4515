// Velkiron: connect, robust_connect and disconnect. The link itself (sockets, threads, the wait
// for the drone's heartbeat) belongs to the control server; the facade keeps its flag, the
// address in use and the time the connection began (a heartbeat older than that does not count).
#include <tuple>

#include "velkiron/facade.hpp"
#include "velkiron/names.hpp"
#include "tarvik/core/forced_unwind.hpp"
#include "tarvik/orvo/controlserver/controlserver.hpp"
#include "tarvik/system/net/resolve.hpp"
#include "bind/gil.hpp"

namespace velkiron {

namespace {

const Name kConnecting("_connecting");

py::object monotonic_time() {
  static py::object* clock = new py::object(py::module_::import("time").attr("monotonic"));  // kept for the process
  return (*clock)();
}

std::string text_of(py::handle v) { return py::str(v).cast<std::string>(); }

// The control server's connect, as both connect methods make it.
py::object server_connect(py::handle self, py::handle ip) {
  return server(self).attr("connect")(ip, py::arg("enable_file_logging") = field(self, kEnableFileLogging),
                                      py::arg("log_dir") = field(self, kFileLogDir));
}

void mark_connected(py::handle self, py::handle ip, py::handle since) {
  set_field(self, kConnected, py::bool_(true));
  set_field(self, kConnectedSince, since);
  set_field(self, kDroneIp, truthy(ip) ? py::reinterpret_borrow<py::object>(ip)
                                       : py::object(field(self, kConfig).attr("network").attr("drone_ip")));
  ring_state_bell(self);
  log(self, "info", "Connected to drone at " + text_of(field(self, kDroneIp)));
  // The call journal names this drone in its records (several drones' facades share its file).
  py::object journal = field(self, kCommandLogger);
  if (!journal.is_none() && py::hasattr(journal, "drone_id")) {
    py::object link = py::getattr(server(self), kTaskController.ptr(), py::none());
    py::object id = link.is_none() ? py::object(py::none()) : py::getattr(link, "drone_id", py::none());
    if (PyLong_Check(id.ptr()) && !PyBool_Check(id.ptr())) journal.attr("drone_id") = id;
    // Each record reads the link's id then: a drone that changes its id is named by its new one.
    if (!link.is_none() && py::hasattr(journal, "_drone_of")) journal.attr("_drone_of") = link;
    // And its address: drones that say one id are told apart by it.
    if (py::hasattr(journal, "drone_address")) {
      py::object address = link.is_none() ? py::object(py::none()) : py::getattr(link, "server_ip", py::none());
      if (!PyUnicode_Check(address.ptr())) address = py::str(field(self, kDroneIp));
      journal.attr("drone_address") = address;
    }
  }
}

void mark_disconnected(py::handle self) {
  set_field(self, kConnected, py::bool_(false));
  set_field(self, kConnectedSince, py::none());
  ring_state_bell(self);
  // The journal keeps the drone's last id, not the link.
  py::object journal = field(self, kCommandLogger);
  if (!journal.is_none() && py::hasattr(journal, "_drone_of") && !journal.attr("_drone_of").is_none())
    journal.attr("drone_id") = journal.attr("drone_id");
  log(self, "info", "Disconnected from drone");
}

// The control server has a connect in force or under way (its link may run).
bool server_linked(py::handle self) {
  return py::getattr(server(self), "_connect_status", py::none()).equal(py::int_(1));
}

struct Connecting {
  py::handle self;
  explicit Connecting(py::handle s) : self(s) { py::setattr(self, kConnecting.ptr(), py::int_(connecting(self) + 1)); }
  ~Connecting() {
    try {
      py::setattr(self, kConnecting.ptr(), py::int_(connecting(self) - 1));
      ring_state_bell(self);
    } catch (py::error_already_set&) {
    }
  }
};

const char kEndingText[] =
    "The program is ending: no new connection is made once the library's exit hook has left the drone still";

// The control server's connect; whenever it fails (False, or an error), the earlier link is
// gone with it and the facade is disconnected too. Once the program is ending: NotReady, and
// the link in force stays (also when the exit hook ran while this call was on its way).
// An ip given to a connect follows the drone_ip rule (the configured one was checked when the
// facade was made), checked before anything is sent: InvalidParameter naming it.
void check_ip(py::handle ip) {
  if (ip.is_none()) return;
  bool ok = false;
  if (PyUnicode_Check(ip.ptr())) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(ip.ptr(), &size);
    if (utf8) ok = tarvik::system::net::is_drone_address(std::string_view(utf8, static_cast<std::size_t>(size)));
    else PyErr_Clear();  // a lone surrogate: no address
  }
  if (!ok) raise(kInvalidParameter, "ip", ip, tarvik::system::net::kAddressRule);
}

bool try_server_connect(py::handle self, py::handle ip) {
  check_ip(ip);
  if (program_ending()) raise(kNotReady, kEndingText);
  bool ok = false;
  try {
    Connecting under_way(self);
    ok = truthy(server_connect(self, ip));
  } catch (const tarvik::ForcedUnwind&) {
    throw;
  } catch (py::error_already_set& e) {
    // The control server's own refusal at exit: the earlier link is kept, unless the refusal
    // came once the server had stopped it (its connect status then reads 0).
    const bool ending = e.matches(PyExc_RuntimeError) && program_ending();
    const bool kept = ending && py::getattr(server(self), "_connect_status", py::none()).equal(py::int_(1));
    if (!kept && truthy(field(self, kConnected))) mark_disconnected(self);
    if (ending) raise(kNotReady, kEndingText);
    throw;
  } catch (...) {
    if (truthy(field(self, kConnected))) mark_disconnected(self);
    throw;
  }
  // A disconnect() on another thread ended it after the server's connect had returned.
  if (ok) {
    py::object status = py::getattr(server(self), "_connect_status", py::none());
    if (PyLong_Check(status.ptr()) && !status.equal(py::int_(1))) ok = false;
  }
  if (!ok && truthy(field(self, kConnected))) mark_disconnected(self);
  return ok;
}

// Why no status report came, when the link knows: its configured status port was in use and
// another one was bound, which the drone does not send to. Empty otherwise.
std::string status_port_problem(py::handle self) {
  py::object link = py::getattr(server(self), kTaskController.ptr(), py::none());
  if (link.is_none() || !py::hasattr(link, "_bound_status_port")) return {};
  py::object configured = link.attr("listen_port"), bound = link.attr("_bound_status_port");
  if (configured.is_none() || bound.is_none() || configured.equal(bound)) return {};
  return "no status report on UDP port " + text_of(bound) + "; the configured port " + text_of(configured) +
         " was in use";
}

// The TCP connection made but closed by the drone, or never made in the connect's time; empty
// when it was made and stays (or commands go by UDP).
std::string command_connection_problem(py::handle self) {
  py::object link = py::getattr(server(self), kTaskController.ptr(), py::none());
  py::object config = field(self, kConfig);
  if (link.is_none() || !py::hasattr(link, "server_socket") ||
      text_of(config.attr("protocol").attr("command_protocol")) == "udp")
    return {};
  const std::string port = "TCP port " + text_of(config.attr("network").attr("tcp_port")) + ": ";
  if (truthy(py::getattr(link, "link_lost", py::bool_(false)))) return port + "the drone closed the connection";
  if (link.attr("server_socket").is_none())
    return port + "the connection was not made within " +
           std::to_string(static_cast<int>(tarvik::orvo::kConnectWaitS)) + " s";
  return {};
}

// The TCP connection's failure as an exception to chain (an OSError of its errno, a
// socket.gaierror, a TimeoutError) and its text with the port; (None, "") when it did not fail.
std::pair<py::object, std::string> connect_cause(py::handle self) {
  py::object link = py::getattr(server(self), kTaskController.ptr(), py::none());
  if (link.is_none() || !py::hasattr(link, "_connect_failure")) return {py::none(), {}};
  py::object failure = link.attr("_connect_failure")();
  if (failure.is_none()) return {py::none(), {}};
  auto [kind, code, text] = failure.cast<std::tuple<std::string, int, std::string>>();
  py::object cause;
  if (kind == "os") {
    cause = py::reinterpret_borrow<py::object>(PyExc_OSError)(code, py::module_::import("os").attr("strerror")(code));
  } else if (kind == "resolve") {
    const std::string prefix = "[Errno " + std::to_string(code) + "] ";
    cause = py::module_::import("socket").attr("gaierror")(
        code, text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text);
  } else if (kind == "timeout") {
    cause = py::reinterpret_borrow<py::object>(PyExc_TimeoutError)(text);
  } else {
    cause = py::reinterpret_borrow<py::object>(PyExc_ConnectionError)(text);
  }
  const std::string port = text_of(field(self, kConfig).attr("network").attr("tcp_port"));
  return {cause, "TCP port " + port + ": " + text_of(cause)};
}

py::object connect(py::handle self, const Args& a) {
  py::handle ip = a[0];
  py::object since = monotonic_time();
  bool ok = false;
  try {
    ok = try_server_connect(self, ip);
  } catch (py::error_already_set& e) {
    // The link could not be made (no descriptor, no buffer, no thread): a failed connect saying why.
    if (!e.matches(PyExc_OSError)) throw;
    py::object type = global(kConnectionError);
    py::object err = type(masked_line("Failed to connect to drone: its link could not be made: " + text_of(e.value())),
                          py::arg("ip") = ip);
    PyException_SetCause(err.ptr(), e.value().inc_ref().ptr());
    PyErr_SetObject(type.ptr(), err.ptr());
    throw py::error_already_set();
  }
  if (!ok) {
    // The address tried and why: the TCP connection's failure (its OSError or gaierror chained),
    // or no heartbeat in time.
    py::object type = global(kConnectionError);
    py::object address = !ip.is_none() ? py::reinterpret_borrow<py::object>(ip)
                                       : py::object(field(self, kConfig).attr("network").attr("drone_ip"));
    py::object err = type("Failed to connect to drone", py::arg("ip") = address);
    auto [cause, why] = connect_cause(self);
    if (why.empty()) why = status_port_problem(self);
    if (why.empty()) why = command_connection_problem(self);
    if (why.empty())
      why = "no heartbeat came within " + std::to_string(static_cast<int>(tarvik::orvo::kConnectWaitS)) + " s";
    err.attr("args") = py::make_tuple(masked_line(text_of(err) + ": " + why));
    if (!cause.is_none()) PyException_SetCause(err.ptr(), cause.inc_ref().ptr());
    PyErr_SetObject(type.ptr(), err.ptr());
    throw py::error_already_set();
  }
  mark_connected(self, ip, since);
  return py::none();
}

py::object robust_connect(py::handle self, const Args& a) {
  auto [ip, timeout, verbose_arg] = a.unpack<3>();
  (void)timeout;
  bool verbose = truthy(verbose_arg);
  auto say = [&](const std::string& line) {
    if (verbose) print_line(line);
  };
  auto address = [&]() { return text_of(truthy(ip) ? py::object(py::reinterpret_borrow<py::object>(ip)) : py::object(self.attr("default_ip"))); };
  auto troubleshoot = [&](const std::string& error) {
    print_line("\u2717 Connection error: " + error);
    print_line("Troubleshooting:");
    print_line("  1. Verify drone is at IP: " + address());
    print_line("  2. Check WiFi connection to drone network");
    print_line("  3. Ensure drone is powered and in AP mode");
  };
  try {
    say("Connecting to drone at " + address() + "...");
    py::object since = monotonic_time();
    if (try_server_connect(self, ip)) {
      mark_connected(self, ip, since);
      say("\u2713 Connection established");
      return py::bool_(true);
    }
    say("\u2717 Connection failed - no response from drone");
    return py::bool_(false);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    if (program_ending()) {  // nothing to trouble-shoot: one plain line
      say("\u2717 Not connected: " + text_of(e.value()));
      return py::bool_(false);
    }
    if (verbose) troubleshoot(text_of(e.value()));
    return py::bool_(false);
  } catch (const std::exception& e) {  // a C++ error of this module: the host's RuntimeError
    if (verbose) troubleshoot(e.what());
    return py::bool_(false);
  }
}

py::object disconnect(py::handle self, const Args&) {
  // A connect under way on another thread is ended too: it then fails, disconnected. A link
  // the server holds while the facade reads disconnected (a connect of another thread that
  // ended during an earlier disconnect's pause) is stopped too.
  if (truthy(field(self, kConnected)) || connecting(self) > 0 || server_linked(self)) {
    try {
      server(self).attr("disconnect")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) {
        mark_disconnected(self);
        throw;
      }
      try {
        log(self, "warning", "Error during disconnect: " + text_of(e.value()));
      } catch (const tarvik::ForcedUnwind&) {
        throw;
      } catch (...) {
        mark_disconnected(self);
        throw;
      }
    }
    // A connect of another thread that began during the server's stop or its pause after it is
    // in force or under way: its own end says whether the facade is connected.
    if (!server_linked(self)) mark_disconnected(self);
  }
  py::object journal = field(self, kCommandLogger);
  if (!journal.is_none()) journal.attr("close")();
  return py::none();
}

}  // namespace

std::vector<MethodSpec> connection_methods() {
  return {
      {"connect", {{"ip", "str | None", "None"}, {"timeout", "float", "5.0"}}, "None", connect,
       help_text("Connects to the drone and waits for its first answer.",
                 {"ip: the drone's address (None: the configured drone_ip).",
                  "timeout: accepted and not used (the link's own wait is fixed)."},
                 "None, once connected (is_connected then reads True).",
                 {"InvalidParameter: ip is no IPv4 address in dotted form or host name (a port, a blank, a short "
                  "numeric form such as 127.2, no text); nothing is sent.",
                  "DroneConnectionError: the drone did not answer (the facade is then disconnected).",
                  "NotReady: the program is ending (the library's exit hook left the drone still); the connection "
                  "in force stays."})},
      {"robust_connect", {{"ip", "str | None", "None"}, {"timeout", "float", "5.0"}, {"verbose", "bool", "True"}}, "bool",
       robust_connect,
       help_text("Connects as connect() does, printing its progress, and never raises an ordinary error.",
                 {"ip: the drone's address (None: the configured drone_ip).", "timeout: accepted and not used.",
                  "verbose: print each step, and a troubleshooting list after an error."},
                 "bool: True when connected; False when not (once the program is ending too: the connection in force "
                 "stays).",
                 {"KeyboardInterrupt: Ctrl-C during the wait (other errors are printed and give False)."}),
       Binding::Instance, false,
       // Connected for an awaiter told cancelled: disconnected again, as a cancelled connect is.
       [](py::handle self, py::handle connected) {
         if (truthy(connected)) self.attr("disconnect")();
       }},
      {"disconnect", {}, "None", disconnect,
       help_text("Disconnects: stops the link (also a connect() under way on another thread, which then fails) "
                 "and closes the call journal's file; without a connection only the file is closed. An error while "
                 "stopping the link is logged as a warning, not raised.",
                 {}, "None.")},
  };
}

py::object state_bell(py::handle self) {
  static const Name kStateBell("_state_bell");
  py::object bell = py::getattr(self, kStateBell.ptr(), py::none());
  if (bell.is_none()) {
    bell = py::module_::import("tarvik._coroutine").attr("SampleBell")();
    set_field(self, kStateBell, bell);
  }
  return bell;
}

void ring_state_bell(py::handle self) {
  static const Name kStateBell("_state_bell");
  py::object bell = py::getattr(self, kStateBell.ptr(), py::none());
  if (!bell.is_none()) bell.attr("ring")();
}

// Connects under way (on any thread), so that disconnect() ends them too.
int connecting(py::handle self) {
  py::object n = py::getattr(self, kConnecting.ptr(), py::int_(0));
  return truthy(n) ? n.cast<int>() : 0;
}

}  // namespace velkiron
