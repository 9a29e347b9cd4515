// tarvik.system.state: SysState and the State record.
#include <pybind11/native_enum.h>

#include "bind/enum_member.hpp"
#include "bind/model/record_py.hpp"
#include "bind/module.hpp"
#include "tarvik/system/link/state.hpp"

namespace py = pybind11;
using tarvik::bind::PyState;

TARVIK_PY_MODULE(system_state, "tarvik.system.state", m) {
  {
    py::native_enum<tarvik::SysState> e(m, "SysState", "enum.Enum");
    auto names = tarvik::sysstate_names();
    // The cast counts from 1 while the list counts from 0: names[2] is bound to the enum value 3.
    // A name inserted out of order would shift those after it.
    for (std::size_t i = 0; i < names.size(); ++i)
      e.value(std::string(names[i]).c_str(), static_cast<tarvik::SysState>(i + 1));
    e.finalize();
  }
  // Read back after finalize(), which adds the class to the module.
  py::object enum_cls = m.attr("SysState");

  // Shared by the constructor and set_state; each lambda's copy holds its own reference to the
  // enum class.
  auto check = [enum_cls](py::handle state) {
    if (!tarvik::bind::enum_contains(enum_cls, state)) tarvik::bind::raise_bare_value_error();
  };

  // The time is taken when the record is made. set_state and set_data leave it as it was;
  // updata_time takes a new one, and _time can be assigned directly.
  py::class_<PyState>(m, "State")
      .def(py::init([check](py::object state, py::object data) {
             check(state);
             return PyState{state, data, tarvik::system::wall_time()};
           }),
           py::arg("state"), py::arg("data") = py::none())
      .def_readwrite("_state", &PyState::state)
      .def_readwrite("_data", &PyState::data)
      .def_readwrite("_time", &PyState::time)
      .def("set_state", [check](PyState& self, py::object state) {
        // Comes first, so a refused value changes nothing in the record.
        check(state);
        self.state = state;
      }, py::arg("state"))
      .def("set_data", [](PyState& self, py::object data) { self.data = data; }, py::arg("data"))
      .def("get_state", [](const PyState& self) { return self.state; })
      .def("get_data", [](const PyState& self) { return self.data; })
      .def("updata_time", [](PyState& self) { self.time = tarvik::system::wall_time(); })
      .def("get_time", [](const PyState& self) { return self.time; })
      .def("get_str_time", [](const PyState& self) { return tarvik::system::local_time_text(self.time); });
}
