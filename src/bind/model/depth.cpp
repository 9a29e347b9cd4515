// The C stack left on this thread as a RecursionError, and how a repr nests.
#include "bind/model/depth.hpp"

#include <utility>
#include <vector>

#include <structmember.h>

namespace tarvik::bind::stack {

bool check(const char* where) noexcept {
  if (!exhausted()) return true;
  PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
  return false;
}

}  // namespace tarvik::bind::stack

namespace tarvik::bind {

namespace {

constexpr int kShownNesting = 64;
constexpr std::size_t kShownParts = 4096;

// Values whose repr shows no other object.
bool flat(PyObject* x) noexcept {
  return x == Py_None || PyLong_Check(x) || PyFloat_Check(x) || PyUnicode_Check(x) || PyBytes_Check(x) ||
         PyByteArray_Check(x) || PyComplex_Check(x) || PyType_Check(x);
}

}  // namespace

PyObject* deque_type() {
  static PyObject* type = [] {
    PyObject* m = PyImport_ImportModule("collections");
    PyObject* t = m ? PyObject_GetAttrString(m, "deque") : nullptr;
    Py_XDECREF(m);
    PyErr_Clear();
    return t;  // kept for the process
  }();
  return type;
}

Nesting nesting_of(PyObject* o) {
  PyObject* deque_type = tarvik::bind::deque_type();
  std::vector<std::pair<PyObject*, int>> todo{{o, 0}};
  std::size_t parts = 0;
  while (!todo.empty()) {
    auto [x, level] = todo.back();
    todo.pop_back();
    if (level > kShownNesting) return Nesting::Deeper;
    if (++parts > kShownParts) return Nesting::TooManyParts;
    if (PyList_Check(x) || PyTuple_Check(x)) {
      const bool list = PyList_Check(x);
      const Py_ssize_t n = list ? PyList_GET_SIZE(x) : PyTuple_GET_SIZE(x);
      for (Py_ssize_t i = 0; i < n && todo.size() < kShownParts; ++i)
        todo.emplace_back(list ? PyList_GET_ITEM(x, i) : PyTuple_GET_ITEM(x, i), level + 1);
    } else if (PyDict_Check(x)) {
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      while (todo.size() < kShownParts && PyDict_Next(x, &pos, &key, &value)) {
        todo.emplace_back(key, level + 1);
        todo.emplace_back(value, level + 1);
      }
    } else if (PyAnySet_Check(x) ||
               (deque_type && PyObject_TypeCheck(x, reinterpret_cast<PyTypeObject*>(deque_type)))) {
      PyObject* it = PyObject_GetIter(x);
      if (!it) {
        PyErr_Clear();
        return Nesting::TooManyParts;
      }
      while (PyObject* item = PyIter_Next(it)) {
        todo.emplace_back(item, level + 1);  // held by its container while the look lasts
        Py_DECREF(item);
        if (todo.size() >= kShownParts) break;
      }
      Py_DECREF(it);
      PyErr_Clear();
    } else if (!flat(x)) {
      // Another object's repr may show its attributes (a namespace, a dataclass): those of its
      // instance dict and of its slots, read as they are held.
      if (PyObject* dict = PyObject_GenericGetDict(x, nullptr)) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        if (PyDict_Check(dict))
          while (todo.size() < kShownParts && PyDict_Next(dict, &pos, &key, &value)) todo.emplace_back(value, level + 1);
        Py_DECREF(dict);  // held by x while the look lasts
      } else {
        PyErr_Clear();  // no instance dict
      }
      for (PyTypeObject* t = Py_TYPE(x); t && todo.size() < kShownParts; t = t->tp_base)
        for (const PyMemberDef* m = t->tp_members; m && m->name && todo.size() < kShownParts; ++m) {
          if (m->type != T_OBJECT_EX && m->type != T_OBJECT) continue;
          PyObject* item = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(x) + m->offset);
          if (item) todo.emplace_back(item, level + 1);  // held by the object while the look lasts
        }
    }
  }
  return Nesting::Shown;
}

}  // namespace tarvik::bind
