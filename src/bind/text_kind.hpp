// Whether a Python object is a text of some face (header-only: the tarvik and velkiron modules
// both use it): a number argument refuses it whatever its numeric protocols say.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace tarvik::bind {

// A str, bytes or bytearray (numpy's str_ and bytes_ are subclasses), or a numpy value whose
// kind is text: an array or scalar of dtype kind 'U' or 'S' (np.array("30"), whose __float__
// parses the text), or a one-element object array holding a text. Other objects are not looked
// into; an ordinary error while looking is cleared (the object is then no text); KeyboardInterrupt
// and the like are raised (pybind11::error_already_set).
inline bool text_kind(PyObject* o, int depth = 0) {
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) return true;
  if (depth > 4 || !std::string_view(Py_TYPE(o)->tp_name).starts_with("numpy.")) return false;
  auto no_text = [] {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw pybind11::error_already_set();
    PyErr_Clear();
    return false;
  };
  PyObject* dtype = PyObject_GetAttrString(o, "dtype");
  if (!dtype) return no_text();
  PyObject* kind = PyObject_GetAttrString(dtype, "kind");
  Py_DECREF(dtype);
  if (!kind) return no_text();
  Py_ssize_t n = 0;
  const char* k = PyUnicode_Check(kind) ? PyUnicode_AsUTF8AndSize(kind, &n) : nullptr;
  const char c = k && n == 1 ? k[0] : '\0';
  Py_DECREF(kind);
  if (PyErr_Occurred()) no_text();
  if (c == 'U' || c == 'S') return true;
  if (c != 'O') return false;
  // An object array: its one element, when it has exactly one (item() refuses otherwise).
  PyObject* item = PyObject_CallMethod(o, "item", nullptr);
  if (!item) return no_text();
  const bool text = text_kind(item, depth + 1);
  Py_DECREF(item);
  return text;
}

}  // namespace tarvik::bind
