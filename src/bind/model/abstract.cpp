// tarvik._abc: the abstract method descriptor of bind/model/abstract.hpp.
#include "bind/model/abstract.hpp"

#include "bind/model/class_signature.hpp"
#include "bind/module.hpp"

namespace tarvik::bind {

namespace {

struct AbstractMethod {
  std::string qualname;
};

}  // namespace

py::object abstract_method(const std::string& qualname, const std::string& doc) {
  // The import runs the module body that registers AbstractMethod with pybind11; without it the
  // cast on the next line would fail for an unregistered type.
  py::module_::import("tarvik._abc");
  py::object m = py::cast(AbstractMethod{qualname});
  auto dot = qualname.rfind('.');
  // "Shape.area" gives "area"; a name with no dot is kept whole.
  m.attr("__name__") = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
  m.attr("__qualname__") = qualname;
  m.attr("__doc__") = doc;
  m.attr("__isabstractmethod__") = true;
  return m;
}

py::object abstract_class(const std::string& module, const std::string& name, py::tuple bases, py::dict ns) {
  // The py::dict parameter shares the caller's dict, so these two keys also appear in the dict
  // that was passed in.
  ns["__module__"] = module;
  ns["__qualname__"] = name;
  // ABCMeta collects the abstract names while it creates the class, so ns must already hold every
  // abstract method.
  return py::module_::import("abc").attr("ABCMeta")(name, bases, ns);
}

}  // namespace tarvik::bind

TARVIK_PY_MODULE(abc, "tarvik._abc", m) {
  namespace py = pybind11;
  using tarvik::bind::AbstractMethod;
  m.doc() = "Abstract methods for interfaces made in C++.";
  // dynamic_attr gives each instance a __dict__, which the attribute assignments in
  // abstract_method() need.
  py::class_<AbstractMethod>(m, "AbstractMethod", py::dynamic_attr())
      .def("__get__",
           [](py::object self, py::object obj, py::object /*type*/) -> py::object {
             // Access through the class passes None and gets the descriptor itself; access through
             // an instance gets a bound method.
             if (obj.is_none()) return self;
             return py::module_::import("types").attr("MethodType")(self, obj);
           },
           py::arg("obj"), py::arg("type") = py::none())
      .def("__call__",
           [](const AbstractMethod& self, py::args, py::kwargs) {
             PyErr_SetString(PyExc_NotImplementedError, (self.qualname + " is abstract").c_str());
             throw py::error_already_set();
           })
      .def("__repr__", [](const AbstractMethod& self) { return "<abstract method " + self.qualname + ">"; })
      // The parameters that the docstring's first line documents.
      .def_property_readonly("__signature__", [](py::object self) -> py::object {
        py::object doc = py::getattr(self, "__doc__", py::none());
        // An AttributeError makes the attribute look absent to hasattr() and to getattr() with a
        // default.
        if (!py::isinstance<py::str>(doc)) throw py::attribute_error("__signature__");
        std::string text = doc.cast<std::string>();
        // For a one-line docstring find() gives npos, and substr() then takes the whole text.
        py::object sig = tarvik::bind::signature_from_line(text.substr(0, text.find('\n')));
        if (sig.is_none()) throw py::attribute_error("__signature__");
        return sig;
      });
}
