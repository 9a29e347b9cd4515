// Receive side of tarvik.orvo.mavlink: the error and text types, the pseudo-messages, the
// dialect's enumerations, and the receive methods of the MAVLink codec class.
#include <pybind11/pybind11.h>

#include <string>

#include "bind/module.hpp"
#include "tarvik/orvo/mavlink_enums.hpp"

namespace py = pybind11;
namespace mav = tarvik::orvo::mavlink;

namespace {

constexpr const char* kModule = "tarvik.orvo.mavlink";

// A plain Python class made with type(), living in the codec module.
py::object new_class(py::module_& m, const char* name, py::tuple bases) {
  py::dict ns;
  ns["__module__"] = kModule;
  ns["__qualname__"] = name;
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(name, bases, ns);
  m.attr(name) = cls;
  return cls;
}

template <class F, class... Extra>
void def_method(py::object cls, const char* name, F&& f, const Extra&... extra) {
  // A plain function wrapped as an instance method; pybind11's own method binding is only for
  // its own classes.
  // pybind11 treats a function named "__init__" as one of its constructors: bind it as "init".
  std::string fn_name = std::string(name) == "__init__" ? "init" : name;
  py::cpp_function fn(std::forward<F>(f), py::name(fn_name.c_str()), extra...);
  PyObject* method = PyInstanceMethod_New(fn.ptr());
  if (!method) throw py::error_already_set();
  cls.attr(name) = py::reinterpret_steal<py::object>(method);
}

void add_enums(py::module_& m) {
  py::object entry_cls = new_class(m, "EnumEntry", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))));
  def_method(entry_cls, "__init__", [](py::object self, py::object name, py::object description) {
    self.attr("name") = name;
    self.attr("description") = description;
    self.attr("param") = py::dict();
  }, py::arg("self"), py::arg("name"), py::arg("description"));

  py::dict enums;
  for (const mav::EnumDef& e : mav::all_enums()) {
    py::dict inner;
    enums[py::str(e.name.data(), e.name.size())] = inner;
    for (const mav::EnumMemberDef& member : e.members) {
      py::str name(member.name.data(), member.name.size());
      py::int_ value(member.value);
      m.attr(name) = value;
      py::object entry = entry_cls(name, py::str(member.description.data(), member.description.size()));
      py::dict param = entry.attr("param");
      for (std::size_t i = 0; i < member.params.size(); ++i)
        param[py::int_(i + 1)] = py::str(member.params[i].data(), member.params[i].size());
      inner[value] = entry;
    }
  }
  m.attr("enums") = enums;
}

py::object g_mav_error;  // set once at module init, kept for the life of the process

void add_error_and_text(py::module_& m) {
  PyObject* err = PyErr_NewException("tarvik.orvo.mavlink.MAVError", PyExc_Exception, nullptr);
  if (!err) throw py::error_already_set();
  py::object error_cls = py::reinterpret_steal<py::object>(err);
  def_method(error_cls, "__init__", [](py::object self, py::object msg) {
    py::handle(PyExc_Exception).attr("__init__")(self, msg);
    self.attr("message") = msg;
  }, py::arg("self"), py::arg("msg"));
  m.attr("MAVError") = error_cls;
  g_mav_error = error_cls;
  g_mav_error.inc_ref();  // never released: exceptions may be raised during finalisation

  // MAVString: a str whose string form stops at the first NUL.
  py::object string_cls = new_class(m, "MAVString", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type))));
  def_method(string_cls, "__str__", [](py::handle self) -> py::object {
    Py_ssize_t n = PyUnicode_GetLength(self.ptr());
    if (n < 0) throw py::error_already_set();
    Py_ssize_t nul = PyUnicode_FindChar(self.ptr(), 0, 0, n, 1);
    if (nul == -2) throw py::error_already_set();
    PyObject* s = PyUnicode_Substring(self.ptr(), 0, nul < 0 ? n : nul);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
  }, py::arg("self"));
}

}  // namespace

TARVIK_PY_MODULE_EXTENSION(orvo_mavlink_recv, "tarvik.orvo.mavlink", m) {
  add_enums(m);
  add_error_and_text(m);
}
