/*
 * Converts Python objects to the core's Value and back, recursing through dicts, lists and tuples.
 * to_value tests the builtin kinds first and leaves what remains to number_to_value, which goes
 * through the numeric protocols and answers false for what it cannot take as a number. The round
 * trip does not keep every type: a tuple returns as a list and a bytearray as bytes.
 */
#include "bind/model/value_cast.hpp"

#include "bind/text_kind.hpp"

#include "bind/model/depth.hpp"

#include <cstring>

namespace tarvik::bind {

namespace {

// An integer that fits long long is stored as such; one outside that range is kept as decimal
// text, so 9223372036854775808 (2 to the 63rd) takes the text path and from_value parses it back.
Value int_value(py::handle obj) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
  if (overflow == 0) {
    // -1 is both a real result and the failure mark; only a pending error tells them apart.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return Value(v);
  }
  return Value::integer_text(py::str(obj).cast<std::string>());
}

// numpy's bool scalar, when numpy is loaded (it is never imported here).
bool is_numpy_bool(py::handle obj) {
  // The type name is a cheap filter that spares other objects the module lookup.
  if (std::strncmp(Py_TYPE(obj.ptr())->tp_name, "numpy.", 6) != 0) return false;
  py::object numpy = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("numpy").ptr()));
  if (!numpy) {
    PyErr_Clear();
    return false;
  }
  PyObject* cls = PyObject_GetAttrString(numpy.ptr(), "bool_");
  if (!cls) {
    PyErr_Clear();
    return false;
  }
  int r = PyType_Check(cls) ? PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(cls)) : 0;
  Py_DECREF(cls);
  return r != 0;
}

}  // namespace

bool number_to_value(py::handle obj, Value& out, bool reals) {
  PyObject* o = obj.ptr();
  // Before the int test, because bool is a subclass of int and True would otherwise become 1.
  if (PyBool_Check(o)) {
    out = Value(o == Py_True);
    return true;
  }
  if (PyLong_Check(o)) {
    out = int_value(obj);
    return true;
  }
  if (PyFloat_Check(o)) {
    out = Value(PyFloat_AS_DOUBLE(o));
    return true;
  }
  if (text_kind(o)) return false;  // a text of any face, numpy's text arrays too
  // Ahead of the protocols below, which could turn a numpy bool into a number.
  if (is_numpy_bool(obj)) {
    int t = PyObject_IsTrue(o);
    if (t < 0) throw py::error_already_set();
    out = Value(t == 1);
    return true;
  }
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  if (PyIndex_Check(o)) {
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(o));
    if (i) {
      out = int_value(i);
      return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();  // KeyboardInterrupt, SystemExit
    PyErr_Clear();
    // A real number whose __index__ refuses (a 0-d float array) is still one by __float__.
    if (!reals || !nb || !nb->nb_float) return false;
  }
  if (reals && nb && nb->nb_float) {
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
      PyErr_Clear();
      return false;
    }
    out = Value(d);
    return true;
  }
  return false;
}

Value to_value(py::handle obj) {
  if (obj.is_none()) return Value();
  if (PyBool_Check(obj.ptr())) return Value(obj.ptr() == Py_True);
  if (PyLong_Check(obj.ptr())) return int_value(obj);
  if (PyFloat_Check(obj.ptr())) return Value(PyFloat_AS_DOUBLE(obj.ptr()));
  if (PyUnicode_Check(obj.ptr())) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj.ptr(), &n);
    if (!s) throw py::error_already_set();
    // The explicit length keeps embedded NUL characters, so a three-character ASCII text with one
    // in the middle stays three bytes long.
    return Value(std::string(s, static_cast<std::size_t>(n)));
  }
  if (PyBytes_Check(obj.ptr())) {
    return Value::bytes(std::string(PyBytes_AS_STRING(obj.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(obj.ptr()))));
  }
  if (PyByteArray_Check(obj.ptr())) {
    return Value::bytes(std::string(PyByteArray_AS_STRING(obj.ptr()), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj.ptr()))));
  }
  if (PyDict_Check(obj.ptr())) {
    Depth depth(" in a plain value");
    depth.check();
    // A snapshot: a key's or value's own conversion (__index__, __float__) may change the dict.
    PyObject* copy = PyDict_Copy(obj.ptr());
    if (!copy) throw py::error_already_set();
    Map m;
    // Takes over the reference that PyDict_Copy returned, so the snapshot is released when the
    // loop ends.
    for (auto item : py::reinterpret_steal<py::dict>(copy)) m.set(to_value(item.first), to_value(item.second));
    return Value(std::move(m));
  }
  if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
    Depth depth(" in a plain value");
    depth.check();
    List l;
    for (auto item : obj) l.push_back(to_value(item));
    return Value(std::move(l));
  }
  Value number;
  // Reals are allowed here by default, so a Decimal of 1.5 becomes the float 1.5.
  if (number_to_value(obj, number)) return number;
  throw py::type_error("cannot convert '" + std::string(Py_TYPE(obj.ptr())->tp_name) + "' object to a plain value");
}

py::object from_value(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::None: return py::none();
    case K::Bool: return py::bool_(v.as_bool());
    case K::Int: return py::int_(v.as_int());
    case K::BigInt: {
      PyObject* o = PyLong_FromString(v.int_text().c_str(), nullptr, 10);
      if (!o) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(o);
    }
    case K::Float: return py::float_(v.as_float());
    case K::Str: return py::str(v.as_str());
    case K::Bytes: return py::bytes(v.as_bytes());
    case K::Map: {
      py::dict d;
      // A key of kind List or Map would become an unhashable Python object, and the assignment
      // then raises TypeError.
      for (const auto& [k, val] : v.as_map()) d[from_value(k)] = from_value(val);
      return d;
    }
    case K::List: {
      py::list l;
      for (const auto& item : v.as_list()) l.append(from_value(item));
      return l;
    }
  }
  return py::none();
}

}  // namespace tarvik::bind
