// tarvik.system.serialcontroller: the link controller over a serial port, the port list and
// the open port's face.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bind/byte_view.hpp"
#include "bind/ending/exit_registry.hpp"
#include "bind/link_args.hpp"
#include "bind/link_controller_py.hpp"
#include "bind/module.hpp"
#include "bind/payload_py.hpp"
#include "tarvik/system/controllers/serialcontroller.hpp"

namespace py = pybind11;
namespace serial = tarvik::system::serial;
namespace lb = tarvik::bind::link;
using tarvik::system::SerialController;

namespace {

// Baud rate and time-out as the connect operations test them: an int from 1 to 1,499,999
// (a float never passes), and an int or float above 0.
std::optional<int> baudrate_arg(py::handle baud) {
  auto v = lb::int_of(baud);
  if (!v || !serial::valid_baudrate(*v)) return std::nullopt;
  // valid_baudrate() has already bounded the value to 1,499,999 at most, so the narrowing loses
  // nothing.
  return static_cast<int>(*v);
}
std::optional<double> timeout_arg(py::handle time) {
  auto v = lb::number_of(time);
  // The negated test also turns NaN away, which a plain test for 0 or less would let through.
  if (!v || !(*v > 0)) return std::nullopt;
  return v;
}

// The ports an injected provider lists: each item a device path, or (path, manufacturer).
std::vector<serial::PortEntry> entries_from(py::handle items) {
  std::vector<serial::PortEntry> out;
  for (py::handle item : py::iter(items)) {
    // Strings are taken out first because a str can itself be made into a tuple: a path of two
    // characters such as "ab" would pass below as the pair ("a", "b").
    if (PyUnicode_Check(item.ptr())) {
      out.push_back({item.cast<std::string>(), std::nullopt});
      continue;
    }
    // Any iterable is turned into a tuple here, so a two-item list serves as well as a pair; a
    // third item raises ValueError.
    py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(item));
    if (t.size() != 2) throw py::value_error("a port is a path or a (path, manufacturer) pair");
    std::optional<std::string> manufacturer;
    if (!t[1].is_none()) manufacturer = t[1].cast<std::string>();
    out.push_back({t[0].cast<std::string>(), manufacturer});
  }
  return out;
}

void set_provider(py::object provider) {
  if (provider.is_none()) {
    serial::set_port_provider({});
    return;
  }
  // The callback shares one reference, so copying the callback copies only the shared_ptr and does
  // not touch the Python reference count, which would need the GIL.
  auto ref = std::make_shared<tarvik::bind::PyRef>(std::move(provider));
  serial::set_port_provider([ref] {
    // list_ports() may be called with the GIL released, as connect() below does, so the callback
    // takes it before it calls into Python; entries_from() runs under it too.
    tarvik::bind::GilAcquire gil;
    return entries_from(ref->get()());
  });
}

py::object settings_field(const SerialController& self, const char* name) {
  auto s = self.settings();
  // There are no settings until the first open(); they stay readable after a disconnect, since
  // close_link() clears only the port.
  if (!s) throw py::attribute_error(name);
  std::string n = name;
  if (n == "_port") return py::int_(s->port);
  if (n == "_baudrate") return py::int_(s->baudrate);
  // Every other name ends up here, so a new field needs a test of its own above this line.
  return py::float_(s->timeout);
}

}  // namespace

TARVIK_PY_MODULE(system_serialcontroller, "tarvik.system.serialcontroller", m) {
  // Must come first: pybind11 refuses to register SerialController below while its base class is
  // still unknown to it.
  py::module_ base = py::module_::import("tarvik.system.communicationcontroller");

  m.def("list_ports", [] {
    py::list out;
    for (const serial::PortInfo& p : serial::list_ports())
      out.append(py::make_tuple(p.device, p.path, p.manufacturer ? py::object(py::str(*p.manufacturer)) : py::object(py::none())));
    return out;
  }, "The serial ports as (name, device path, USB manufacturer or None), in listing order.");
  m.def("set_port_provider", &set_provider, py::arg("provider"),
        "Lists ports through `provider()` (device paths, or (path, manufacturer) pairs) instead of the "
        "system; None restores the system's list.");
  // Drop an injected provider before the interpreter goes away.
  tarvik::bind::at_exit(tarvik::exit_steps::Step::serial_provider, [] { serial::set_port_provider({}); });

  py::class_<serial::SerialPort, std::shared_ptr<serial::SerialPort>>(m, "SerialPort")
      .def_property_readonly("port", &serial::SerialPort::device)
      .def_property_readonly("path", &serial::SerialPort::path)
      .def_property_readonly("baudrate", &serial::SerialPort::baudrate)
      .def_property_readonly("timeout", &serial::SerialPort::timeout)
      .def_property_readonly("is_open", &serial::SerialPort::is_open)
      .def_property_readonly("in_waiting", &serial::SerialPort::in_waiting)
      .def("read", [](serial::SerialPort& self, py::object size) {
        std::size_t n = lb::size_arg(size);
        auto waiter = lb::python_waiter();
        serial::Bytes data;
        {
          // Other Python threads can run while the read waits; the block ends before py::bytes is
          // built, because that needs the GIL back.
          tarvik::bind::GilRelease nogil;
          data = self.read(n, waiter);
        }
        return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
      }, py::arg("size") = 1)
      .def("write", [](serial::SerialPort& self, py::object data) {
        // Declared before the GIL release, so it is destroyed after it: the buffer view is let go
        // with the GIL held again.
        tarvik::bind::ByteView view(data);
        auto waiter = lb::python_waiter();
        tarvik::bind::GilRelease nogil;
        return self.write(view.span(), waiter);
      }, py::arg("data"))
      .def("close", &serial::SerialPort::close);

  auto cls = py::class_<SerialController, tarvik::system::CommunicationController, std::shared_ptr<SerialController>>(
      m, "SerialController");
  cls.def(py::init([] { return std::make_shared<SerialController>(); }))
      .def_static("get_list", &SerialController::get_list)
      .def("connect", [](SerialController& self, py::object port, py::object baudrate, py::object timeout) {
        auto p = lb::int_of(port);
        auto baud = baudrate_arg(baudrate);
        auto time = timeout_arg(timeout);
        // A bad value gives False here and no port is touched: port -1 fails the range test, and
        // 9600.0 fails as a baud rate because a float is not taken for an int. The range test has
        // to precede the cast to int below.
        if (!p || *p < 0 || *p > INT32_MAX || !baud || !time) return false;
        tarvik::bind::GilRelease nogil;
        return self.connect(static_cast<int>(*p), *baud, *time);
      }, py::arg("port"), py::arg("baudrate") = SerialController::kDefaultBaudrate,
         py::arg("timeout") = 2)
      .def("connect_by_port_name", [](SerialController& self, py::object port_name, py::object baudrate,
                                      py::object timeout) {
        auto baud = baudrate_arg(baudrate);
        auto time = timeout_arg(timeout);
        if (!baud || !time) return false;
        std::vector<std::string> names;
        // Names that are not str are passed over; if none are left, no port matches and the result
        // is False.
        for (py::handle name : py::iter(port_name))
          if (PyUnicode_Check(name.ptr())) names.push_back(name.cast<std::string>());
        tarvik::bind::GilRelease nogil;
        return self.connect_by_port_name(names, *baud, *time);
      }, py::arg("port_name") = py::make_tuple("Silicon Laboratories", "Silicon Labs"),
         py::arg("baudrate") = SerialController::kDefaultBaudrate, py::arg("timeout") = 2)
      .def("disconnect", [](SerialController& self) {
        tarvik::bind::GilRelease nogil;
        self.disconnect();
      })
      .def("send_buf", [](SerialController& self, py::object buf) -> long long {
        // With no port even an argument of an unusable type gives -1, because the conversion comes
        // later. The port may still close after this test, so the controller's send_buf() looks
        // again.
        if (!self.port() || buf.is_none()) return -1;
        buf = lb::bytes_to_send(std::move(buf));
        tarvik::bind::ByteView view(buf);
        auto waiter = lb::python_waiter();
        tarvik::bind::GilRelease nogil;
        return self.send_buf(view.span(), waiter);
      }, py::arg("buf"))
      .def("reset_port", [](SerialController& self, py::object port) {
        // A port that is no integer is looked for under no name: the list is still asked.
        auto p = lb::int_of(port);
        long long n = p.value_or(-1);
        tarvik::bind::GilRelease nogil;
        return self.reset_port(n);
      }, py::arg("port"))
      .def("reset_baudrate", [](SerialController& self, py::object baudrate) {
        // A refused rate becomes 0, which lies outside 1 to 1,499,999, so reset_baudrate() returns
        // False for it.
        int baud = baudrate_arg(baudrate).value_or(0);
        tarvik::bind::GilRelease nogil;
        return self.reset_baudrate(baud);
      }, py::arg("baudrate"))
      .def("reset_timeout", [](SerialController& self, py::object time) {
        // 0 stands for a refused time: reset_timeout() takes only values above 0 and returns
        // False.
        double t = timeout_arg(time).value_or(0);
        tarvik::bind::GilRelease nogil;
        return self.reset_timeout(t);
      }, py::arg("time"))
      .def_property_readonly("_serial", &SerialController::port)
      .def_property_readonly("_port", [](const SerialController& s) { return settings_field(s, "_port"); })
      .def_property_readonly("_baudrate", [](const SerialController& s) { return settings_field(s, "_baudrate"); })
      .def_property_readonly("_timeout", [](const SerialController& s) { return settings_field(s, "_timeout"); });
  cls.attr("controller_type") = base.attr("ControllerType").attr("SerialController");
}
