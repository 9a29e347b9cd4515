// The `__new__` guard of the package's pybind11 classes (new_guard.hpp).
#include "bind/new_guard.hpp"

#include <string>

namespace py = pybind11;

namespace tarvik::bind {

namespace {

// A pybind11 instance made by __new__ alone holds no C++ object: any read of it would use
// memory never constructed. So `C.__new__(C)` is refused for every pybind11 class of a module;
// the library makes its objects without it. A class that Python cannot construct (no __init__
// of its own) refuses any __new__, as a type marked not instantiable does; one with a C++
// __init__ keeps its construction slot (C(...) is unchanged) and a Python subclass's __new__
// goes on to the usual allocation (its __init__ must call the base's, pybind11 checks that).
// Nested classes too.
PyTypeObject* instance_base() { return reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base); }

PyObject* new_of(PyObject* args, bool constructible, PyObject* kwargs) {
  PyObject* cls = PyTuple_GET_SIZE(args) ? PyTuple_GET_ITEM(args, 0) : nullptr;
  if (!cls || !PyType_Check(cls)) {
    PyErr_SetString(PyExc_TypeError, "__new__(cls): cls must be a type");
    return nullptr;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  const py::detail::type_info* info = py::detail::get_type_info(type);
  if (constructible && info && info->type != type) {  // a Python subclass
    PyObject* rest = PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args));
    if (!rest) return nullptr;
    PyObject* out = instance_base()->tp_new(type, rest, kwargs);
    Py_DECREF(rest);
    return out;
  }
  if (constructible)
    PyErr_Format(PyExc_TypeError, "%s.__new__(cls) alone makes no usable object: call the class", type->tp_name);
  else
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
  return nullptr;
}

PyObject* refuse_new(PyObject*, PyObject* args, PyObject* kwargs) { return new_of(args, false, kwargs); }
PyObject* guarded_new(PyObject*, PyObject* args, PyObject* kwargs) { return new_of(args, true, kwargs); }

py::object static_new(PyMethodDef* def) {
  py::object fn = py::reinterpret_steal<py::object>(PyCFunction_New(def, nullptr));
  if (!fn) throw py::error_already_set();
  py::object out = py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr()));
  if (!out) throw py::error_already_set();
  return out;
}

}  // namespace

void refuse_bare_new(py::handle holder, const std::string& module_name, int depth) {
  static PyMethodDef refused = {"__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&refuse_new)),
                                METH_VARARGS | METH_KEYWORDS,
                                "__new__(cls, /, *args, **kwargs)\n--\n\nRefused: the library makes these objects."};
  static PyMethodDef guarded = {"__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&guarded_new)),
                                METH_VARARGS | METH_KEYWORDS,
                                "__new__(cls, /, *args, **kwargs)\n--\n\nMakes the object of a Python subclass; "
                                "refused for the class itself (call the class)."};
  PyTypeObject* base = instance_base();
  py::dict ns = holder.attr("__dict__");
  for (auto item : ns) {
    if (!PyType_Check(item.second.ptr())) continue;
    auto* type = reinterpret_cast<PyTypeObject*>(item.second.ptr());
    const py::detail::type_info* info = py::detail::get_type_info(type);
    if (!info || info->type != type) continue;
    py::object mod = py::getattr(item.second, "__module__", py::none());
    if (mod.is_none() || py::str(mod).cast<std::string>() != module_name) continue;
    if (type->tp_new == base->tp_new && type->tp_init == base->tp_init) {
      if (PyObject_SetAttrString(item.second.ptr(), "__new__", static_new(&refused).ptr()) < 0) throw py::error_already_set();
    } else if (type->tp_new == base->tp_new) {
      // Into the class's dictionary alone: its construction slot stays pybind11's.
      if (PyDict_SetItemString(type->tp_dict, "__new__", static_new(&guarded).ptr()) < 0) throw py::error_already_set();
      PyType_Modified(type);
    }
    if (depth < 4) refuse_bare_new(item.second, module_name, depth + 1);
  }
}

}  // namespace tarvik::bind
