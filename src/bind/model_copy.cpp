// Model layer: new instances without __init__ and the layer's deep copies.
#include "bind/model_layer.hpp"

#include "bind/depth.hpp"

namespace tarvik::bind::model::layer {

// A new instance of `cls` without __init__: allocated at once while the class keeps the
// layer's own call, else through its __new__ (one given to the class later too).
PyObject* allocate(PyObject* cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  const Info* info = table_of(type);
  if (info && info->own_vectorcall && info->own_call.in_force(type)) return type->tp_alloc(type, 0);
  return PyObject_CallMethodOneArg(cls, globals().new_name.ptr(), cls);
}

PyObject* deep_copy(PyObject* v, PyObject* memo);

// The layer's deep copy of a model (its __deepcopy__): every value of the instance's __dict__
// copied by deep_copy, the fields given kept. `memo` is copy.deepcopy's (id -> copy).
PyObject* copy_model(PyObject* self, PyObject* memo) {
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
  PyObject* copy = allocate(cls);
  if (!copy) return nullptr;
  PyObject* key = PyLong_FromVoidPtr(self);
  int r = key ? PyDict_SetItem(memo, key, copy) : -1;  // before the values: a model may hold itself
  Py_XDECREF(key);
  PyObject* src = r < 0 ? nullptr : PyObject_GenericGetDict(self, nullptr);
  PyObject* d = src ? PyDict_Copy(src) : nullptr;
  Py_XDECREF(src);
  if (!d) {
    Py_DECREF(copy);
    return nullptr;
  }
  // Values of keys already there are replaced in place: the walk stays valid.
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(d, &pos, &k, &v)) {
    PyObject* c = deep_copy(v, memo);
    if (!c || PyDict_SetItem(d, k, c) < 0) {
      Py_XDECREF(c);
      Py_DECREF(d);
      Py_DECREF(copy);
      return nullptr;
    }
    Py_DECREF(c);
  }
  r = PyObject_GenericSetDict(copy, d, nullptr);
  Py_DECREF(d);
  PyObject* names = r < 0 ? nullptr : PyObject_GenericGetAttr(self, globals().fields_set_name.ptr());
  if (!names && r == 0) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    else r = -1;
  }
  if (names) {
    // A frozenset is shared between instances already; a set is the instance's own.
    PyObject* own = PyFrozenSet_CheckExact(names) ? Py_NewRef(names) : PySet_New(names);
    Py_DECREF(names);
    r = own ? PyObject_GenericSetAttr(copy, globals().fields_set_name.ptr(), own) : -1;
    Py_XDECREF(own);
  }
  if (r < 0) {
    Py_DECREF(copy);
    return nullptr;
  }
  return copy;
}

// A deep copy of one value, as copy.deepcopy makes it (objects met twice copied once): exact
// atoms kept, lists, dicts and models that keep the layer's __deepcopy__ copied here, anything
// else through copy.deepcopy with the same memo.
PyObject* deep_copy(PyObject* v, PyObject* memo) {
  PyTypeObject* t = Py_TYPE(v);
  if (v == Py_None || t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type || t == &PyBool_Type ||
      t == &PyBytes_Type)
    return Py_NewRef(v);
  Globals& G = globals();
  bool model = t != &PyList_Type && t != &PyDict_Type &&
               PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(G.root.ptr())) &&
               _PyType_Lookup(t, G.deepcopy_name.ptr()) == G.own_deepcopy;
  if (!model && t != &PyList_Type && t != &PyDict_Type) return PyObject_CallFunctionObjArgs(G.deepcopy.ptr(), v, memo, nullptr);
  Depth depth(" in a model's deep copy");
  if (!depth) return nullptr;
  PyObject* key = PyLong_FromVoidPtr(v);
  if (!key) return nullptr;
  PyObject* seen = PyDict_GetItemWithError(memo, key);
  if (seen || PyErr_Occurred() || model) {
    Py_DECREF(key);
    if (seen) return Py_NewRef(seen);
    return PyErr_Occurred() ? nullptr : copy_model(v, memo);
  }
  PyObject* out = t == &PyList_Type ? PyList_New(0) : PyDict_New();
  int r = out ? PyDict_SetItem(memo, key, out) : -1;
  Py_DECREF(key);
  if (t == &PyList_Type) {
    for (Py_ssize_t i = 0; r == 0 && i < PyList_GET_SIZE(v); ++i) {
      PyObject* item = Py_NewRef(PyList_GET_ITEM(v, i));
      PyObject* c = deep_copy(item, memo);
      Py_DECREF(item);
      r = c ? PyList_Append(out, c) : -1;
      Py_XDECREF(c);
    }
  } else {
    Py_ssize_t pos = 0;
    PyObject *k, *item;
    while (r == 0 && PyDict_Next(v, &pos, &k, &item)) {
      Py_INCREF(k);
      Py_INCREF(item);
      PyObject* ck = deep_copy(k, memo);
      PyObject* cv = ck ? deep_copy(item, memo) : nullptr;
      r = cv ? PyDict_SetItem(out, ck, cv) : -1;
      Py_XDECREF(ck);
      Py_XDECREF(cv);
      Py_DECREF(k);
      Py_DECREF(item);
    }
  }
  if (r < 0) Py_CLEAR(out);
  return out;
}

// A field's default that can be changed: a deep copy of it for one instance.
PyObject* copy_default(PyObject* v) {
  PyObject* memo = PyDict_New();
  if (!memo) return nullptr;
  PyObject* out = deep_copy(v, memo);
  Py_DECREF(memo);
  return out;
}

// model.__deepcopy__(memo=None): the layer's deep copy (copy.deepcopy has looked in the memo).
PyObject* model_deepcopy(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs > 1) {
    PyErr_SetString(PyExc_TypeError, "__deepcopy__() takes at most one argument (memo)");
    return nullptr;
  }
  if (nargs == 1 && args[0] != Py_None) {
    if (!PyDict_Check(args[0])) {
      PyErr_SetString(PyExc_TypeError, "__deepcopy__(): memo must be a dict");
      return nullptr;
    }
    return copy_model(self, args[0]);
  }
  PyObject* memo = PyDict_New();
  if (!memo) return nullptr;
  PyObject* out = copy_model(self, memo);
  Py_DECREF(memo);
  return out;
}

}  // namespace tarvik::bind::model::layer
