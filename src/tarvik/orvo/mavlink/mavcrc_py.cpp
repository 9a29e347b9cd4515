// tarvik.system.mavcrc: the running frame checksum `x25crc` and the table `crc16tab`.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "bind/module.hpp"
#include "tarvik/orvo/mavlink/mavcrc.hpp"

namespace py = pybind11;

namespace {

// The Python face keeps `crc` as a plain integer that callers may assign.
struct PyX25 {
  std::int64_t crc = tarvik::system::X25Crc::kInit;

  // Works on the whole integer without narrowing: a crc assigned above 0xFFFF keeps its upper
  // bits, which move down by eight with each byte. From a state within 16 bits and a byte from 0
  // to 255 the result equals that of X25Crc.
  void step(std::int64_t b) {
    std::int64_t tmp = b ^ (crc & 0xFF);
    tmp = (tmp ^ (tmp << 4)) & 0xFF;
    crc = (crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4);
  }

  void accumulate(py::handle buf) {
    // Refused first, since iterating a str would yield one-character strings, not integers.
    if (PyUnicode_Check(buf.ptr())) throw py::type_error("unsupported operand type(s) for ^: 'str' and 'int'");
    if (PyObject_CheckBuffer(buf.ptr())) {
      py::buffer_info info = py::reinterpret_borrow<py::buffer>(buf).request();
      // A buffer with wider items, such as 16-bit integers, falls through to the iteration below,
      // where each item counts as one byte.
      if (info.itemsize == 1) {
        const auto* p = static_cast<const std::uint8_t*>(info.ptr);
        for (py::ssize_t i = 0; i < info.size; ++i) step(p[i]);
        return;
      }
    }
    // The mask keeps the low byte of each item, so 300 goes in as 44.
    for (py::handle item : buf) step(py::cast<std::int64_t>(item) & 0xFF);
  }

  void accumulate_str(py::handle buf) {
    if (!PyObject_CheckBuffer(buf.ptr()))
      throw py::type_error(std::string("a bytes-like object is required, not '") + Py_TYPE(buf.ptr())->tp_name + "'");
    accumulate(buf);
  }
};

}  // namespace

TARVIK_PY_MODULE(system_mavcrc, "tarvik.system.mavcrc", m) {
  m.doc() = "MAVLink X.25 checksum";
  py::list tab;
  for (std::uint16_t v : tarvik::system::crc16_table()) tab.append(v);
  m.attr("crc16tab") = tab;

  py::class_<PyX25>(m, "x25crc", "Running CRC-16/MCRF4XX checksum of MAVLink frames.")
      .def(py::init([](py::object buf) {
             PyX25 c;
             if (!buf.is_none()) {
               // A str offers no buffer, so this route raises the bytes-like TypeError instead of
               // the operand error of accumulate.
               if (PyUnicode_Check(buf.ptr())) c.accumulate_str(buf);
               else c.accumulate(buf);
             }
             return c;
           }),
           py::arg("buf") = py::none())
      .def_readwrite("crc", &PyX25::crc)
      .def("accumulate", &PyX25::accumulate, py::arg("buf"), "Fold the bytes of buf into the checksum.")
      .def("accumulate_str", &PyX25::accumulate_str, py::arg("buf"), "Fold a byte string into the checksum.");
}
