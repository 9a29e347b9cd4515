// tarvik.system.command: SysCommand and the Command record.
#include <pybind11/native_enum.h>

#include "bind/enum_member.hpp"
#include "bind/model/record_py.hpp"
#include "bind/module.hpp"
#include "tarvik/system/link/command.hpp"

namespace py = pybind11;
using tarvik::bind::PyCommand;

TARVIK_PY_MODULE(system_command, "tarvik.system.command", m) {
  {
    py::native_enum<tarvik::SysCommand> e(m, "SysCommand", "enum.Enum");
    auto names = tarvik::syscommand_names();
    // Values start at 1, so names[0] becomes the member with value 1; the order of the name list
    // has to follow the C++ enum.
    for (std::size_t i = 0; i < names.size(); ++i)
      e.value(std::string(names[i]).c_str(), static_cast<tarvik::SysCommand>(i + 1));
    e.finalize();
  }
  // finalize() is what puts the enum class into the module, so this lookup has to come after it.
  py::object enum_cls = m.attr("SysCommand");

  // Captures the class object itself, so rebinding the module's SysCommand later does not change
  // what is accepted.
  auto check = [enum_cls](py::handle cmd) {
    if (!tarvik::bind::enum_contains(enum_cls, cmd)) tarvik::bind::raise_bare_value_error();
  };

  py::class_<PyCommand>(m, "Command")
      .def(py::init([check](py::object cmd, py::object data) {
             check(cmd);
             return PyCommand{cmd, data};
           }),
           py::arg("cmd"), py::arg("data") = py::none())
      .def_readwrite("_command", &PyCommand::command)
      .def_readwrite("_data", &PyCommand::data)
      .def("set_command", [check](PyCommand& self, py::object cmd) {
        // Checked before the assignment, so a refused value leaves the previous command in place.
        check(cmd);
        self.command = cmd;
      }, py::arg("cmd"))
      .def("set_data", [](PyCommand& self, py::object data) { self.data = data; }, py::arg("data"))
      .def("get_command", [](const PyCommand& self) { return self.command; })
      .def("get_data", [](const PyCommand& self) { return self.data; });
}
