/*
 * Installs a C++ callable as a Python class's `__init__`. Both def_init overloads pass a method
 * definition to install, which stores the callable in a capsule bound as the C function's self. A
 * call then reaches raw_dispatch, which gets the callable back from the capsule and splits the
 * instance from the arguments.
 */
#include "bind/model/plain_init.hpp"

#include <deque>
#include <string>
#include <utility>

#include "bind/pyclass.hpp"

namespace py = pybind11;

namespace tarvik::bind {

namespace {

PyObject* raw_dispatch(PyObject* capsule, PyObject* args, PyObject* kwargs) {
  auto* fn = static_cast<RawMethod*>(PyCapsule_GetPointer(capsule, nullptr));
  if (!fn) return nullptr;
  return c_entry([&]() -> PyObject* {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n < 1) throw py::type_error("__init__() needs its instance");
    py::handle self(PyTuple_GET_ITEM(args, 0));
    // For args (self, 1, 2), n is 3 and the slice is (1, 2).
    PyObject* rest_ptr = PyTuple_GetSlice(args, 1, n);
    if (!rest_ptr) throw py::error_already_set();
    auto rest = py::reinterpret_steal<py::args>(rest_ptr);
    // The interpreter passes null when a call has no keywords, so an empty dict stands in.
    py::kwargs kw = kwargs ? py::reinterpret_borrow<py::kwargs>(kwargs) : py::kwargs();
    (*fn)(self, rest, kw);
    Py_RETURN_NONE;
  });
}

}  // namespace

namespace {

void install(py::handle cls, RawMethod fn, PyMethodDef* init_def) {
  // The capsule owns the heap copy and deletes it when the function holding it dies.
  PyObject* capsule = PyCapsule_New(new RawMethod(std::move(fn)), nullptr, [](PyObject* c) {
    delete static_cast<RawMethod*>(PyCapsule_GetPointer(c, nullptr));
  });
  if (!capsule) throw py::error_already_set();
  auto cap = py::reinterpret_steal<py::object>(capsule);
  PyObject* func = PyCFunction_NewEx(init_def, cap.ptr(), nullptr);
  if (!func) throw py::error_already_set();
  auto f = py::reinterpret_steal<py::object>(func);
  // A bare C function does not bind on attribute access; the wrapper puts the instance first in
  // args.
  py::setattr(cls, "__init__", instance_method(f));
}

PyCFunction dispatch() { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&raw_dispatch)); }

}  // namespace

void def_init(py::handle cls, RawMethod fn) {
  // `fn` binds the arguments; a class's own __signature__ names them.
  static PyMethodDef init_def = {"__init__", dispatch(), METH_VARARGS | METH_KEYWORDS,
                                 "__init__(self, /, *args, **kwargs)\n--\n\n"};
  install(cls, std::move(fn), &init_def);
}

void def_init(py::handle cls, RawMethod fn, const std::string& doc) {
  // Method definitions must outlive their functions: kept for the life of the process.
  static auto* defs = new std::deque<std::pair<std::string, PyMethodDef>>();
  // A deque keeps earlier elements in place as it grows, so `ml_doc` and `&d.second` stay valid.
  auto& d = defs->emplace_back(doc, PyMethodDef{"__init__", dispatch(), METH_VARARGS | METH_KEYWORDS, nullptr});
  d.second.ml_doc = d.first.c_str();
  install(cls, std::move(fn), &d.second);
}

}  // namespace tarvik::bind
