// tarvik.system.buffer: the receive buffer.
#include <memory>
#include <optional>

#include "bind/byte_view.hpp"
#include "bind/interruptible.hpp"
#include "bind/module.hpp"
#include "bind/py_number.hpp"
#include "bind/timeout_cast.hpp"
#include "tarvik/system/controllers/buffer.hpp"

namespace py = pybind11;
using tarvik::bind::ByteView;
using tarvik::system::Buffer;

namespace {

// A count of bytes: any integer that is not negative.
std::size_t size_arg(py::handle obj) { return tarvik::bind::count_of(obj, "size must not be negative"); }

// Keeps no data apart from zero bytes: an unset optional becomes None, while an engaged but empty
// one becomes b"".
py::object bytes_or_none(const std::optional<Buffer::Bytes>& b) {
  if (!b) return py::none();
  return py::bytes(reinterpret_cast<const char*>(b->data()), b->size());
}

// A take or peek that Ctrl-C can interrupt; an interrupted read takes nothing.
py::object read(Buffer& self, std::size_t n, bool remove) {
  // The request lives outside the lambda, so every call of read_until works on the same r, and its
  // result is still there once the wait has returned.
  Buffer::Read r(n, remove);
  tarvik::bind::wait_interruptibly(std::nullopt, [&](tarvik::WaitClock::time_point end) { return self.read_until(r, end); });
  return bytes_or_none(r.result);
}

}  // namespace

TARVIK_PY_MODULE(system_buffer, "tarvik.system.buffer", m) {
  py::class_<Buffer, std::shared_ptr<Buffer>>(m, "Buffer")
      .def(py::init<>())
      .def("set_data", [](Buffer& self, py::object data) {
        // Viewing a Python object needs the GIL, so the view is made before the release. Locals
        // are destroyed in reverse order, so nogil takes the GIL back before the view lets go of
        // the object.
        ByteView view(data);
        tarvik::bind::GilRelease nogil;
        self.set_data(view.span());
      }, py::arg("data"))
      .def("get_data", [](Buffer& self, py::object size) { return read(self, size_arg(size), true); }, py::arg("size"))
      .def("get_data_try", [](Buffer& self, py::object size) { return read(self, size_arg(size), false); },
           py::arg("size"))
      .def("get_data_confirm", [](Buffer& self) {
        tarvik::bind::GilRelease nogil;
        self.get_data_confirm();
      })
      .def("wake_up", [](Buffer& self) {
        tarvik::bind::GilRelease nogil;
        self.wake_up();
      })
      .def("clean_buf", [](Buffer& self) {
        tarvik::bind::GilRelease nogil;
        self.clean_buf();
      })
      .def("set_blocking", [](Buffer& self, py::object mode) {
        // This is Python's ==, so True and 1.0 count as 1, and False counts as 0. Any other mode,
        // such as 2 or None, leaves the setting as it is and raises nothing here.
        if (mode.equal(py::int_(1))) self.set_blocking(true);
        else if (mode.equal(py::int_(0))) self.set_blocking(false);
      }, py::arg("mode"))
      .def("set_timeout", [](Buffer& self, py::object time) {
        // When the conversion yields no value, the time-out in force stays unchanged.
        if (auto t = tarvik::bind::timeout_from_python(time)) self.set_timeout(*t);
      }, py::arg("time"))
      .def("__len__", [](const Buffer& self) {
        tarvik::bind::GilRelease nogil;
        return self.size();
      })
      .def_property_readonly("_blocking", &Buffer::blocking)
      .def_property_readonly("_timeout", [](const Buffer& self) { return tarvik::bind::timeout_to_python(self.timeout()); })
      .def_property_readonly("_try_data", [](const Buffer& self) {
        tarvik::bind::GilRelease nogil;
        return self.peek_count();
      });
}
