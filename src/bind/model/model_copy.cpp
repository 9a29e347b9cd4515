// Model layer: new instances without __init__ and the layer's deep copies.
#include "bind/model/model_layer.hpp"

#include <cstddef>

#include "bind/interpreter_details.hpp"
#include "bind/model/depth.hpp"

namespace tarvik::bind::model::layer {

// A new instance of `cls` without __init__: allocated at once while the class keeps the
// layer's own call, else through its __new__ (one given to the class later too).
PyObject* allocate(PyObject* cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  const Info* info = table_of(type);
  if (info && info->own_vectorcall && info->own_call.in_force(type)) return type->tp_alloc(type, 0);
  return PyObject_CallMethodOneArg(cls, globals().new_name.ptr(), cls);
}

namespace {

// One deep copy's memo (id -> copy) and the sources filed in it. An address names a copy only
// while its source lives: each source is kept alive for as long as the memo (in copy.deepcopy's
// own list, memo[id(memo)], when the memo is a caller's; else held by the call, which outlives
// its own memo's use), so a source freed meanwhile (by a __deepcopy__ or another thread) never
// lends its address, and its copy, to a new object.
class Copying {
 public:
  PyObject* const memo;

  Copying(PyObject* m, bool caller) : memo(m), shared_(caller) {}
  ~Copying() { Py_XDECREF(keep_); }
  Copying(const Copying&) = delete;
  Copying& operator=(const Copying&) = delete;

  // memo[id(v)] = copy, `v` kept alive with the memo.
  int file(PyObject* v, PyObject* copy) {
    PyObject* key = PyLong_FromVoidPtr(v);
    if (!key) return -1;
    int r = PyDict_SetItem(memo, key, copy);
    Py_DECREF(key);
    return r < 0 ? -1 : hold(v);
  }

 private:
  int hold(PyObject* v) {
    if (!keep_ && (shared_ ? find_keep() : (keep_ = PyList_New(0)) ? 0 : -1) < 0) return -1;
    if (PyList_CheckExact(keep_)) return PyList_Append(keep_, v);
    // A caller's memo whose list was replaced by something else that appends (as copy's does).
    static PyObject* append = PyUnicode_InternFromString("append");
    PyObject* r = PyObject_CallMethodOneArg(keep_, append, v);
    Py_XDECREF(r);
    return r ? 0 : -1;
  }

  // copy's keep list in the caller's memo, made there when it has none yet.
  int find_keep() {
    PyObject* key = PyLong_FromVoidPtr(memo);
    if (!key) return -1;
    PyObject* found = PyDict_GetItemWithError(memo, key);
    int r = 0;
    if (found) keep_ = Py_NewRef(found);
    else if (PyErr_Occurred() || !(keep_ = PyList_New(0)) || PyDict_SetItem(memo, key, keep_) < 0) r = -1;
    Py_DECREF(key);
    return r;
  }

  bool shared_;               // the memo is a caller's: it outlives this call
  PyObject* keep_ = nullptr;  // owned; found or made (the call's own) at the first source filed
};

PyObject* copy_value(PyObject* v, Copying& c);

// The layer's deep copy of a model (its __deepcopy__): every value of the instance's __dict__
// copied by copy_value, the fields given kept.
PyObject* copy_model(PyObject* self, Copying& c) {
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
  PyObject* copy = allocate(cls);
  if (!copy) return nullptr;
  int r = c.file(self, copy);  // before the values: a model may hold itself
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
    PyObject* cv = copy_value(v, c);
    if (!cv || PyDict_SetItem(d, k, cv) < 0) {
      Py_XDECREF(cv);
      Py_DECREF(d);
      Py_DECREF(copy);
      return nullptr;
    }
    Py_DECREF(cv);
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
PyObject* copy_value(PyObject* v, Copying& c) {
  PyTypeObject* t = Py_TYPE(v);
  if (v == Py_None || t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type || t == &PyBool_Type ||
      t == &PyBytes_Type)
    return Py_NewRef(v);
  Globals& G = globals();
  bool model = t != &PyList_Type && t != &PyDict_Type &&
               PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(G.root.ptr())) &&
               tarvik::bind::type_lookup(t, G.deepcopy_name.ptr()) == G.own_deepcopy;
  if (!model && t != &PyList_Type && t != &PyDict_Type)
    return PyObject_CallFunctionObjArgs(G.deepcopy.ptr(), v, c.memo, nullptr);
  Depth depth(" in a model's deep copy");
  if (!depth) return nullptr;
  PyObject* key = PyLong_FromVoidPtr(v);
  if (!key) return nullptr;
  PyObject* seen = PyDict_GetItemWithError(c.memo, key);
  Py_DECREF(key);
  if (seen) return Py_NewRef(seen);
  if (PyErr_Occurred()) return nullptr;
  if (model) return copy_model(v, c);
  PyObject* out = t == &PyList_Type ? PyList_New(0) : PyDict_New();
  int r = out ? c.file(v, out) : -1;
  if (t == &PyList_Type) {
    for (Py_ssize_t i = 0; r == 0 && i < PyList_GET_SIZE(v); ++i) {
      PyObject* item = Py_NewRef(PyList_GET_ITEM(v, i));
      PyObject* cv = copy_value(item, c);
      Py_DECREF(item);
      r = cv ? PyList_Append(out, cv) : -1;
      Py_XDECREF(cv);
    }
  } else {
    Py_ssize_t pos = 0;
    PyObject *k, *item;
    while (r == 0 && PyDict_Next(v, &pos, &k, &item)) {
      Py_INCREF(k);
      Py_INCREF(item);
      PyObject* ck = copy_value(k, c);
      PyObject* cv = ck ? copy_value(item, c) : nullptr;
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

}  // namespace

PyObject* deep_copy(PyObject* v, PyObject* memo, bool shared) {
  Copying c(memo, shared);
  return copy_value(v, c);
}

// A field's default that can be changed: a deep copy of it for one instance.
PyObject* copy_default(PyObject* v) {
  PyObject* memo = PyDict_New();
  if (!memo) return nullptr;
  PyObject* out = deep_copy(v, memo, false);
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
    Copying c(args[0], true);
    return copy_model(self, c);
  }
  PyObject* memo = PyDict_New();
  if (!memo) return nullptr;
  PyObject* out;
  {
    Copying c(memo, false);
    out = copy_model(self, c);
  }
  Py_DECREF(memo);
  return out;
}

}  // namespace tarvik::bind::model::layer
