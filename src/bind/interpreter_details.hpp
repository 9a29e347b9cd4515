// The interpreter's private functions the library calls, each in one place; why each has no
// public road, and what happens when it changes: docs/dev/build.md ("Interpreter details").
// tests/python/package/test_interpreter_details.py fails naming the one that changed.
#pragma once

#include <Python.h>

namespace tarvik::bind {

// What `name` finds on the type `t` through its MRO, without instances, descriptors' __get__ or
// the metaclass (borrowed; null when absent, no error set). Assigns `t` a version tag.
inline PyObject* type_lookup(PyTypeObject* t, PyObject* name) { return _PyType_Lookup(t, name); }

// obj.name into *out (a new reference), or null in *out with no error when the attribute is
// missing, without the cost of an AttributeError where the type allows it. -1 on another error.
inline int lookup_optional_attr(PyObject* obj, PyObject* name, PyObject** out) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyObject_GetOptionalAttr(obj, name, out);
#else
  return _PyObject_LookupAttr(obj, name, out);
#endif
}

}  // namespace tarvik::bind
