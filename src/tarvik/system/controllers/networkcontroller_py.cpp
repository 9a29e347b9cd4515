// tarvik.system.networkcontroller: the link controller over TCP or UDP.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bind/byte_view.hpp"
#include "bind/link_args.hpp"
#include "bind/link_controller_py.hpp"
#include "bind/module.hpp"
#include "tarvik/core/defaults.hpp"
#include "tarvik/system/controllers/networkcontroller.hpp"

namespace py = pybind11;
namespace net = tarvik::system::net;
namespace lb = tarvik::bind::link;
using tarvik::system::NetworkController;

namespace {

// An argument the wrapper will refuse: the value error is raised (and printed) where the
// controller expects the wrapper's.
std::optional<std::string> ip_or_refused(py::handle ip) {
  if (!PyUnicode_Check(ip.ptr())) return std::nullopt;
  return ip.cast<std::string>();
}
std::optional<int> port_or_refused(py::handle port) {
  auto v = lb::int_of(port);
  // Checked before the cast, so narrowing to int cannot turn an out-of-range number into a valid
  // port.
  if (!v || !net::valid_port(*v)) return std::nullopt;
  return static_cast<int>(*v);
}

}  // namespace

TARVIK_PY_MODULE(system_networkcontroller, "tarvik.system.networkcontroller", m) {
  // The base class must be registered before class_ below names it, and the network module before
  // _network can return a wrapper.
  py::module_ base = py::module_::import("tarvik.system.communicationcontroller");
  py::module_::import("tarvik.system.network");

  auto cls = py::class_<NetworkController, tarvik::system::CommunicationController, std::shared_ptr<NetworkController>>(
      m, "NetworkController");
  cls.def(py::init([] { return std::make_shared<NetworkController>(); }))
      .def_static("get_list", &tarvik::system::serial_port_names)
      .def("connect", [](NetworkController& self, py::object ip, py::object port, py::object protocol,
                         py::object timeout, py::object local_ip, py::object local_port) {
        NetworkController::Settings s;
        auto ip_text = ip_or_refused(ip);
        auto port_value = port_or_refused(port);
        s.ip = ip_text.value_or("");
        // The empty address and port 0 only fill the struct. For Tcp and Udp, make tests the
        // optionals and throws, so connect returns before these are stored as settings.
        s.port = port_value.value_or(0);
        s.protocol = PyUnicode_Check(protocol.ptr()) ? protocol.cast<std::string>() : py::str(protocol).cast<std::string>();
        s.timeout = lb::time_arg(timeout);
        // Written as a negated >= so that NaN is refused along with negative values; 0 and an
        // unset time-out pass.
        if (s.timeout && !(*s.timeout >= 0)) throw tarvik::ValueError("Timeout value out of range");
        auto local_text = ip_or_refused(local_ip);
        std::optional<int> local_port_value;
        bool local_ok = true;
        try {
          local_port_value = lb::local_port_arg(local_port);
        } catch (const tarvik::ValueError&) {
          // The error is held back because only Udp uses the local port: a Tcp connect with a bad
          // one still goes ahead.
          local_ok = false;
        }
        auto make = [&]() -> std::shared_ptr<net::Network> {
          bool tcp = s.protocol == "Tcp", udp = s.protocol == "Udp";
          // The name is tested first, so an unknown protocol raises ValueError from connect even
          // when the address is bad too. A bad address with a known protocol makes connect print a
          // line and return False.
          if (!tcp && !udp) return nullptr;
          if (!ip_text || !port_value) throw tarvik::ValueError();
          if (tcp) return std::make_shared<net::TcpNetwork>(*ip_text, *port_value);
          if (!local_text || !local_ok) throw tarvik::ValueError();
          return std::make_shared<net::UdpNetwork>(*ip_text, *port_value, *local_text, local_port_value);
        };
        // Created while the GIL is still held. make uses only the C++ values extracted above, so
        // it can run after the release.
        auto waiter = lb::python_waiter();
        tarvik::bind::GilRelease nogil;
        return self.connect(s, make, waiter);
      }, py::arg("ip") = tarvik::kDefaultDroneIp, py::arg("port") = NetworkController::kDefaultPort,
         py::arg("protocol") = "Udp", py::arg("timeout") = 1, py::arg("local_ip") = "0.0.0.0",
         py::arg("local_port") = py::none())
      .def("disconnect", [](NetworkController& self) {
        tarvik::bind::GilRelease nogil;
        self.disconnect();
      })
      .def("send_buf", [](NetworkController& self, py::object buf) -> long long {
        auto n = self.network();
        // Without a link the data is not even converted. The link may still go before the send, in
        // which case the inner send_buf looks again and returns -1 too.
        if (!n || buf.is_none()) return -1;
        buf = lb::bytes_to_send(std::move(buf), n->protocol() == net::Protocol::UDP ? "buf99999:" : "buf88888:");
        // buf now holds the converted object and is declared outside the view, so the bytes stay
        // alive for the whole send, even without the GIL.
        tarvik::bind::ByteView view(buf);
        auto waiter = lb::python_waiter();
        tarvik::bind::GilRelease nogil;
        return self.send_buf(view.span(), waiter);
      }, py::arg("buf"))
      .def("reset_port", [](NetworkController& self, py::object port) {
        // A refused port travels on as 0, so the failure takes the same path as the wrapper's own
        // refusal. Without a link the result is False before any wrapper sees it.
        int p = port_or_refused(port).value_or(0);
        auto waiter = lb::python_waiter();
        tarvik::bind::GilRelease nogil;
        return self.reset_port(p, waiter);
      }, py::arg("port"))
      .def("reset_ip", [](NetworkController& self, py::object ip) {
        std::string text = ip_or_refused(ip).value_or("");
        auto waiter = lb::python_waiter();
        tarvik::bind::GilRelease nogil;
        return self.reset_ip(text, waiter);
      }, py::arg("ip"))
      .def("reset_timeout", [](NetworkController& self, py::object time) -> py::object {
        // Three results are possible: False without a link, None for a value that is no number or
        // not above zero, else whether the wrapper took it. So 0 gives None here although connect
        // accepts it; NaN also fails the test.
        if (!self.network()) return py::bool_(false);
        auto t = lb::number_of(time);
        if (!t || !(*t > 0)) return py::none();
        tarvik::bind::GilRelease nogil;
        return py::bool_(self.reset_timeout(*t));
      }, py::arg("time"))
      .def_property_readonly("_network", &NetworkController::network)
      .def_property_readonly("_ip", [](const NetworkController& self) {
        // Settings are a copy taken under the controller's lock. They are unset until a first
        // connect succeeds and then remain after a disconnect, so the last address can still be
        // read.
        auto s = self.settings();
        return lb::field_or_missing(s ? std::optional<std::string>(s->ip) : std::nullopt, "_ip");
      })
      .def_property_readonly("_port", [](const NetworkController& self) {
        auto s = self.settings();
        return lb::field_or_missing(s ? std::optional<int>(s->port) : std::nullopt, "_port");
      })
      .def_property_readonly("_timeout", [](const NetworkController& self) -> py::object {
        auto s = self.settings();
        // The AttributeError makes hasattr false before the first successful connect, which keeps
        // that case apart from a time-out of None.
        if (!s) throw py::attribute_error("_timeout");
        return s->timeout ? py::object(py::float_(*s->timeout)) : py::object(py::none());
      })
      .def_property_readonly("_protocol", [](const NetworkController& self) {
        auto s = self.settings();
        return lb::field_or_missing(s ? std::optional<std::string>(s->protocol) : std::nullopt, "_protocol");
      });
  // The factory finds this class by comparing the requested type with this attribute.
  cls.attr("controller_type") = base.attr("ControllerType").attr("NetworkController");
}
