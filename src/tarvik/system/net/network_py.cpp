// tarvik.system.network: the socket wrappers of the link controllers.
#include <pybind11/native_enum.h>
#include <pybind11/pybind11.h>

#include <memory>

#include "bind/byte_view.hpp"
#include "bind/link_args.hpp"
#include "bind/module.hpp"
#include "tarvik/system/net/network.hpp"

namespace py = pybind11;
namespace net = tarvik::system::net;
namespace lb = tarvik::bind::link;

namespace {

// The socket a wrapper made last, as Python sees it; it does not keep the socket open.
struct SocketView {
  std::weak_ptr<tarvik::system::WakeableFd> sock;
  // Turns the weak reference into an owning one for the length of a call, so the descriptor number
  // cannot be released while getsockname or getpeername uses it. A socket already gone and one
  // closed but still held by an operation both raise EBADF.
  std::shared_ptr<tarvik::system::WakeableFd> open() const {
    auto s = sock.lock();
    if (!s || s->closed()) throw tarvik::OSError(EBADF);
    return s;
  }
};

// None only until an init has made a socket. After a deinit socket() is null and Python still gets
// a view, one whose fileno() is -1.
py::object sock_of(const net::Network& n) {
  if (!n.socket_made()) return py::none();
  return py::cast(SocketView{n.socket()});
}

py::object timeout_of(const net::Network& n) {
  auto t = n.timeout();
  return t ? py::object(py::float_(*t)) : py::object(py::none());
}

// `f` must touch no Python object: callers convert arguments and make the waiter before this call,
// and build the Python result after it.
template <class F>
auto without_gil(F&& f) {
  tarvik::bind::GilRelease nogil;
  return f();
}

// `data` and `view` live outside the lambda, so the bytes stay valid for the whole send and are
// let go only once the GIL is held again.
py::object send_with(net::Network& self, py::object buf, const char* marker) {
  py::object data = lb::bytes_to_send(std::move(buf), marker);
  tarvik::bind::ByteView view(data);
  auto waiter = lb::python_waiter();
  auto sent = without_gil([&] { return self.send(view.span(), waiter); });
  // Tests the optional, not the count: a send of 0 bytes gives 0, and only nullopt becomes None.
  return sent ? py::object(py::int_(*sent)) : py::object(py::none());
}

}  // namespace

TARVIK_PY_MODULE(system_network, "tarvik.system.network", m) {
  // A real enum.Enum, so members do not compare equal to their numbers. finalize() creates the
  // Python class and must run before a value of the type is cast.
  py::native_enum<net::ConStatus>(m, "ConStatus", "enum.Enum")
      .value("DISCON", net::ConStatus::DISCON)
      .value("CON", net::ConStatus::CON)
      .finalize();
  py::native_enum<net::Protocol>(m, "Protocol", "enum.Enum")
      .value("TCP", net::Protocol::TCP)
      .value("UDP", net::Protocol::UDP)
      .finalize();
  // The built-in exception itself under a second name, so `except timeout` and `except
  // TimeoutError` catch the same errors.
  m.attr("timeout") = py::handle(PyExc_TimeoutError);

  py::class_<SocketView>(m, "Socket")
      .def("fileno", [](const SocketView& s) {
        // A closed socket answers -1, as Python's own sockets do, while the two name calls below
        // raise.
        auto sock = s.sock.lock();
        return sock && !sock->closed() ? sock->fd() : -1;
      })
      .def("getsockname", [](const SocketView& s) { return net::sock_name(s.open()->fd()); })
      .def("getpeername", [](const SocketView& s) { return net::peer_name(s.open()->fd()); });

  // The subclasses below must keep the same shared_ptr holder, because pybind11 wants one holder
  // kind throughout a class hierarchy.
  py::class_<net::Network, std::shared_ptr<net::Network>>(m, "Network")
      .def(py::init([](py::object ip, py::object port) {
             return std::make_shared<net::Network>(lb::ip_arg(ip), lb::port_arg(port));
           }),
           py::arg("ip"), py::arg("port"))
      .def("network_init", [](net::Network& self) {
        // Bound once for all three classes: network_init is virtual, so a TCPNetwork or UDPNetwork
        // runs its own version through this binding.
        auto waiter = lb::python_waiter();
        without_gil([&] { self.network_init(waiter); });
      })
      .def("network_deinit", [](net::Network& self) { self.network_deinit(); })
      .def("send", [](net::Network&, py::object) { return py::none(); }, py::arg("buf"))
      .def("recv", [](net::Network& self, py::object size) -> py::object {
        std::size_t n = lb::size_arg(size);
        auto waiter = lb::python_waiter();
        auto data = without_gil([&] { return self.recv(n, waiter); });
        // None means not connected, while a TCP stream ended by the peer gives b"". Both are false
        // in Python, so callers must test for None.
        if (!data) return py::none();
        return py::bytes(reinterpret_cast<const char*>(data->data()), data->size());
      }, py::arg("size") = 1024)
      .def("set_recv_timeout", [](net::Network& self, py::object time) { self.set_recv_timeout(lb::time_arg(time)); },
           py::arg("time"))
      .def("reset_ip", [](net::Network& self, py::object ip) {
        // While connected this opens a new socket, which can block, hence the waiter and the
        // released GIL. By then the address is a C++ string.
        std::string text = lb::ip_arg(ip);
        auto waiter = lb::python_waiter();
        without_gil([&] { self.reset_ip(text, waiter); });
      }, py::arg("ip"))
      .def("reset_port", [](net::Network& self, py::object port) {
        int p = lb::port_arg(port);
        auto waiter = lb::python_waiter();
        without_gil([&] { self.reset_port(p, waiter); });
      }, py::arg("port"))
      .def_property_readonly("_timeout", &timeout_of)
      .def_property_readonly("_ip", &net::Network::ip)
      .def_property_readonly("_port", &net::Network::port)
      .def_property_readonly("_protocol", [](const net::Network& n) -> py::object {
        auto p = n.protocol();
        return p ? py::cast(*p) : py::none();
      })
      .def_property_readonly("_sock", &sock_of)
      .def_property_readonly("_connect_status", &net::Network::status);

  // send is bound again because the base binding returns None without calling C++: inherited, it
  // would send nothing.
  py::class_<net::TcpNetwork, net::Network, std::shared_ptr<net::TcpNetwork>>(m, "TCPNetwork")
      .def(py::init([](py::object ip, py::object port) {
             return std::make_shared<net::TcpNetwork>(lb::ip_arg(ip), lb::port_arg(port));
           }),
           py::arg("ip"), py::arg("port"))
      .def("send", [](net::TcpNetwork& self, py::object buf) { return send_with(self, std::move(buf), "buf88888:"); },
           py::arg("buf"));

  py::class_<net::UdpNetwork, net::Network, std::shared_ptr<net::UdpNetwork>>(m, "UDPNetwork")
      .def(py::init([](py::object ip, py::object port, py::object local_ip, py::object local_port) {
             return std::make_shared<net::UdpNetwork>(lb::ip_arg(ip), lb::port_arg(port), lb::ip_arg(local_ip),
                                                      lb::local_port_arg(local_port));
           }),
           py::arg("ip"), py::arg("port"), py::arg("local_ip") = "0.0.0.0", py::arg("local_port") = py::none())
      .def("send", [](net::UdpNetwork& self, py::object buf) { return send_with(self, std::move(buf), "buf99999:"); },
           py::arg("buf"))
      .def_property_readonly("_local_ip", &net::UdpNetwork::local_ip)
      .def_property_readonly("_local_port", [](const net::UdpNetwork& n) -> py::object {
        // 0 is a real setting (the system chooses the port), so only an absent value becomes None.
        auto p = n.local_port();
        return p ? py::object(py::int_(*p)) : py::object(py::none());
      });
}
