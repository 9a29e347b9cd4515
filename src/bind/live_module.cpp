#include "bind/live_module.hpp"

#include "bind/value_cast.hpp"

namespace py = pybind11;

namespace tarvik::bind {

void bind_live_values(py::module_& m, LiveValues& store) {
  py::dict ns;
  for (const std::string& name : store.names()) {
    py::cpp_function getter([&store, name](py::object) { return from_value(store.get(name)); });
    py::cpp_function setter([&store, name](py::object, py::object v) { store.set(name, to_value(v)); });
    ns[py::str(name)] = py::module_::import("builtins").attr("property")(getter, setter);
  }
  ns["__module__"] = m.attr("__name__");
  ns["__slots__"] = py::tuple();
  py::object module_type = py::module_::import("types").attr("ModuleType");
  std::string cls_name = std::string(py::str(m.attr("__name__"))) + "._LiveModule";
  py::object cls = py::module_::import("builtins").attr("type")(cls_name, py::make_tuple(module_type), ns);
  m.attr("__class__") = cls;
}

}  // namespace tarvik::bind
