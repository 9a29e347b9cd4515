// tarvik.orvo.cmd_params: FormationCmd, Defaults, ModeFlag and CurveMode as plain classes of
// integer class attributes, built from the constant table.
#include "bind/module.hpp"
#include "tarvik/orvo/commands/cmd_params.hpp"

namespace py = pybind11;

TARVIK_PY_MODULE(orvo_cmd_params, "tarvik.orvo.cmd_params", m) {
  py::object type = py::module_::import("builtins").attr("type");
  for (const tarvik::orvo::ConstantClass& c : tarvik::orvo::cmd_param_classes()) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(std::string(c.name));
    for (const tarvik::orvo::NamedConstant& member : c.members) ns[py::str(std::string(member.name))] = member.value;
    m.attr(py::str(std::string(c.name))) = type(py::str(std::string(c.name)), py::tuple(), ns);
  }
}
