/*
 * Turns attributes of a Python module into computed ones by swapping the module's class for a
 * subclass that carries Python properties. Both public functions wrap their C++ callbacks as a
 * getter and setter and hand them to add_property, which fetches or creates that subclass and sets
 * the property on it. Later additions to the same module reuse the class, so its listing and
 * star-import names grow with it.
 */
#include "bind/live_module.hpp"

#include "bind/model/model.hpp"
#include "bind/model/value_cast.hpp"

namespace py = pybind11;

namespace tarvik::bind {

namespace {

// Names of the computed attributes (properties) of a live module's class.
py::list property_names(py::handle cls) {
  py::list out;
  py::object property = py::module_::import("builtins").attr("property");
  // A class's __dict__ is a read-only proxy, so its copy() supplies the real dict walked here;
  // inherited properties are not in it.
  for (auto item : py::reinterpret_borrow<py::dict>(cls.attr("__dict__").attr("copy")())) {
    if (py::isinstance(item.second, property)) out.append(item.first);
  }
  return out;
}

// The module's own class for computed attributes: a ModuleType subclass made once per module.
py::object live_module_class(py::module_& m) {
  py::object module_type = py::module_::import("types").attr("ModuleType");
  py::object current = m.attr("__class__");
  // Any class other than plain ModuleType is taken as already swapped and gets no __dir__ or
  // __all__ here.
  if (!current.is(module_type)) return current;
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__slots__"] = py::tuple();
  std::string cls_name = std::string(py::str(m.attr("__name__"))) + "._LiveModule";
  py::object cls = py::module_::import("builtins").attr("type")(cls_name, py::make_tuple(module_type), ns);
  // Computed values are listed like plain module values: dir() shows them and a star import
  // binds their current values (with the module's other public names).
  model::def_method(cls, "__dir__", [](py::object self) {
    py::list out = py::list(self.attr("__dict__"));
    for (py::handle n : property_names(py::type::handle_of(self))) out.append(n);
    return out;
  });
  py::cpp_function all_names([](py::object self) {
    py::list out;
    for (py::handle n : py::list(self.attr("__dict__"))) {
      if (!py::str(n).cast<std::string>().starts_with("_")) out.append(n);
    }
    for (py::handle n : property_names(py::type::handle_of(self))) {
      if (!py::str(n).cast<std::string>().starts_with("_")) out.append(n);
    }
    return out;
  });
  // As a property, __all__ is worked out at each read, so names added later are included.
  py::setattr(cls, "__all__", py::module_::import("builtins").attr("property")(all_names));
  m.attr("__class__") = cls;
  return cls;
}

void add_property(py::module_& m, const std::string& name, const py::object& getter, const py::object& setter) {
  py::object property = py::module_::import("builtins").attr("property")(getter, setter);
  py::setattr(live_module_class(m), name.c_str(), property);
}

}  // namespace

void bind_live_values(py::module_& m, LiveValues& store) {
  for (const std::string& name : store.names()) {
    // The store is captured by reference and must outlive the module; the name is copied for each
    // closure.
    py::cpp_function getter([&store, name](py::object) { return from_value(store.get(name)); });
    py::cpp_function setter([&store, name](py::object, py::object v) { store.set(name, to_value(v)); });
    add_property(m, name, getter, setter);
  }
}

void bind_module_property(py::module_& m, const char* name, std::function<py::object()> get,
                          std::function<void(py::object)> set) {
  py::cpp_function getter([get](py::object) { return get(); });
  py::cpp_function setter([set](py::object, py::object v) { set(std::move(v)); });
  add_property(m, name, getter, setter);
}

}  // namespace tarvik::bind
