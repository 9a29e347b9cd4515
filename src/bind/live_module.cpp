#include "bind/live_module.hpp"

#include "bind/model.hpp"
#include "bind/value_cast.hpp"

namespace py = pybind11;

namespace tarvik::bind {

void bind_live_values(py::module_& m, LiveValues& store) {
  py::dict ns;
  py::list names;
  for (const std::string& name : store.names()) {
    names.append(name);
    py::cpp_function getter([&store, name](py::object) { return from_value(store.get(name)); });
    py::cpp_function setter([&store, name](py::object, py::object v) { store.set(name, to_value(v)); });
    ns[py::str(name)] = py::module_::import("builtins").attr("property")(getter, setter);
  }
  ns["__module__"] = m.attr("__name__");
  ns["__slots__"] = py::tuple();

  py::object module_type = py::module_::import("types").attr("ModuleType");
  std::string cls_name = std::string(py::str(m.attr("__name__"))) + "._LiveModule";
  py::object cls = py::module_::import("builtins").attr("type")(cls_name, py::make_tuple(module_type), ns);
  // The live values are listed like plain module values: dir() shows them and a star import
  // binds their current values.
  py::object listed = py::tuple(names);
  model::def_method(cls, "__dir__", [listed](py::object self) {
    py::list out = py::list(self.attr("__dict__"));
    for (py::handle n : listed) out.append(n);
    return out;
  });
  m.attr("__class__") = cls;
  m.attr("__all__") = names;
}

}  // namespace tarvik::bind
