// Model layer: model_dump, the hash of frozen models, equality, repr and the plain values of a
// model.
#include "bind/model/model_layer.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bind/interpreter_details.hpp"
#include "bind/model/depth.hpp"
#include "bind/model/value_cast.hpp"
#include "bind/repr_scope.hpp"

namespace tarvik::bind::model::layer {

// The plain-value form of one field value.
Value plain(py::handle v) {
  Globals& G = globals();
  if (instance_of(v, G.root)) return to_value(v);
  if (instance_of(v, G.datetime)) return bind::to_value(v.attr("isoformat")());
  if (instance_of(v, G.path_like)) return bind::to_value(G.fspath(v));
  return bind::to_value(v);
}

// hash() of a frozen model, its class and its field values, as the type's slot: hash() reaches it
// without a method call.
Py_hash_t frozen_hash_slot(PyObject* self) {
  Depth depth(" in a model's hash");
  if (!depth) return -1;
  PyObject* d = PyObject_GenericGetDict(self, nullptr);
  if (!d) return -1;
  const Info* inf = nullptr;
  try {
    inf = &info_of(self);
  } catch (py::error_already_set& e) {
    Py_DECREF(d);
    e.restore();
    return -1;
  }
  const Py_ssize_t n = static_cast<Py_ssize_t>(inf->slots.size());
  PyObject* values = PyTuple_New(n);
  if (!values) {
    Py_DECREF(d);
    return -1;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = PyDict_GetItemWithError(d, inf->slots[static_cast<std::size_t>(i)].name.ptr());
    if (!v && PyErr_Occurred()) {
      Py_DECREF(values);
      Py_DECREF(d);
      return -1;
    }
    PyTuple_SET_ITEM(values, i, Py_NewRef(v ? v : Py_None));
  }
  Py_DECREF(d);
  PyObject* pair = PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self)), values);
  Py_DECREF(values);
  if (!pair) return -1;
  Py_hash_t h = PyObject_Hash(pair);
  Py_DECREF(pair);
  return h;
}

// The same as the class's __hash__ method.
py::object frozen_hash(py::object self) {
  require_model(self, "__hash__");
  const Py_hash_t h = frozen_hash_slot(self.ptr());
  if (h == -1) throw py::error_already_set();
  return py::int_(static_cast<long long>(h));
}

// Made for every frozen class, Python subclasses included: the function is the class's own
// forwarder (class_function), which the class's namespace alone keeps, so nothing outlives
// the class (no method table entry or owner kept for the process).
void def_frozen_hash(py::handle cls) {
  Globals& G = globals();
  if (!G.frozen_hash_target) {
    // One for the process: is_layer_hash knows the layer's forwarders by it.
    py::cpp_function fn(&frozen_hash, py::name("__hash__"), py::is_method(G.root));
    G.frozen_hash_target = PyInstanceMethod_Check(fn.ptr()) ? py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(fn.ptr())) : fn;
  }
  py::setattr(cls, "__hash__", instance_method(class_function(cls, G.frozen_hash_target)));
  reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_hash = &frozen_hash_slot;
}

namespace {

// The models being dumped on this thread, each with its dict: a model met again within its own
// dump gives that dict.
thread_local std::unordered_map<PyObject*, PyObject*> dumping;

// The lists, dicts and tuples of untyped values whose walk is under way on this thread: a
// container met again inside its own walk is given its new form at once, as an empty shell
// (a list or dict, or a tuple of Nones of its length) that the walk fills when it ends.
struct Walked {
  PyObject* shell = nullptr;  // owned
  Py_ssize_t length = 0;      // a tuple's
  char kind = 0;              // 'l', 'd', 't'
};
thread_local std::unordered_map<PyObject*, Walked> walking;

py::object steal_or_throw(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

bool own_model(PyTypeObject* t) {
  return PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(globals().root.ptr()));
}

py::object dump_model(PyObject* v) {
  Globals& G = globals();
  if (tarvik::bind::type_lookup(Py_TYPE(v), G.model_dump_name.ptr()) == G.own_dump) return dump(v);
  return steal_or_throw(PyObject_CallMethodNoArgs(v, G.model_dump_name.ptr()));
}

// The exact scalar types: given as they are without a look inside.
inline bool plain_scalar(PyTypeObject* t) {
  return t == &PyFloat_Type || t == &PyLong_Type || t == &PyUnicode_Type || t == &PyBool_Type || t == Py_TYPE(Py_None) ||
         t == &PyBytes_Type;
}

// A set, bytearray or deque (subclasses included): the dump gives a new one.
inline bool mutable_other(PyObject* x) {
  return (PyAnySet_Check(x) && !PyFrozenSet_Check(x)) || PyByteArray_Check(x) ||
         (tarvik::bind::deque_type() && PyObject_TypeCheck(x, reinterpret_cast<PyTypeObject*>(tarvik::bind::deque_type())));
}

// Whether the walk must look into `x`: a model, or a list, dict or tuple (subclasses included),
// or a container the dump copies.
inline bool looked_into(PyObject* x) {
  PyTypeObject* t = Py_TYPE(x);
  if (plain_scalar(t)) return false;
  return PyList_Check(x) || PyDict_Check(x) || PyTuple_Check(x) || own_model(t) || mutable_other(x);
}

py::object dump_untyped(PyObject* v);

// Another untyped value: a set, bytearray or deque of the model's as a new one (a deque's items
// dumped as a list's), everything else as it is.
py::object mutable_copy(PyObject* v) {
  if (!mutable_other(v)) return py::reinterpret_borrow<py::object>(v);
  if (PyAnySet_Check(v)) return steal_or_throw(PySet_New(v));
  if (PyByteArray_Check(v)) return steal_or_throw(PyByteArray_FromObject(v));
  {
    py::object items = steal_or_throw(PySequence_List(v));
    py::handle deque(tarvik::bind::deque_type());
    return deque(dump_untyped(items.ptr()), py::reinterpret_borrow<py::object>(v).attr("maxlen"));
  }
}

struct Unwalk {
  PyObject* v;
  ~Unwalk() {
    auto it = walking.find(v);
    if (it == walking.end()) return;
    Py_XDECREF(it->second.shell);
    walking.erase(it);
  }
};

// An untyped value (an Any field, a bare list or dict, their elements): the models inside, at
// any depth of lists, dicts and tuples, as their dumps; a subclass of list, dict or tuple
// (defaultdict, OrderedDict, a namedtuple) as the plain list, dict or tuple. Every list and
// dict is a new one (changing the dump never changes the model, a frozen one's equality and hash
// included); a tuple is given as it is when nothing inside it changed; a container that holds
// itself gives its new form where it recurs.
py::object dump_untyped(PyObject* v) {
  PyTypeObject* t = Py_TYPE(v);
  if (plain_scalar(t)) return py::reinterpret_borrow<py::object>(v);
  const bool exact = t == &PyList_Type || t == &PyDict_Type || t == &PyTuple_Type;
  const char kind = PyList_Check(v) ? 'l' : PyDict_Check(v) ? 'd' : PyTuple_Check(v) ? 't' : 0;
  if (!exact && own_model(t)) return dump_model(v);
  if (!kind) return mutable_copy(v);
  if (auto it = walking.find(v); it != walking.end()) {
    Walked& w = it->second;
    if (!w.shell) {
      if (w.kind == 'l') {
        w.shell = PyList_New(0);
      } else if (w.kind == 'd') {
        w.shell = PyDict_New();
      } else if ((w.shell = PyTuple_New(w.length))) {
        for (Py_ssize_t i = 0; i < w.length; ++i) PyTuple_SET_ITEM(w.shell, i, Py_NewRef(Py_None));
      }
      if (!w.shell) throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(w.shell);
  }
  Depth depth(" in model_dump");
  depth.check();
  if (kind == 'd') {
    // A copy of its own (an exact dict, a subclass's items as dict() reads them): a nested
    // model_dump may change the dict; the copy takes the new values in place.
    py::object copy = steal_or_throw(PyDict_Copy(v));
    walking.emplace(v, Walked{nullptr, 0, kind});
    Unwalk unwalk{v};
    PyObject *key, *x;
    Py_ssize_t pos = 0;
    while (PyDict_Next(copy.ptr(), &pos, &key, &x)) {
      if (!looked_into(x)) continue;
      py::object k = py::reinterpret_borrow<py::object>(key);
      py::object y = dump_untyped(x);
      if (y.ptr() == x) continue;
      // An existing key's value replaced: the dict keeps its size and order.
      if (PyDict_SetItem(copy.ptr(), k.ptr(), y.ptr()) < 0) throw py::error_already_set();
    }
    Walked& w = walking.at(v);
    if (w.shell) {
      if (PyDict_Update(w.shell, copy.ptr()) < 0) throw py::error_already_set();
      return py::reinterpret_borrow<py::object>(w.shell);
    }
    return copy;
  }
  // A list is read from a snapshot (a nested model_dump may change it); a tuple as it is.
  py::object items = steal_or_throw(kind == 'l' ? PyList_GetSlice(v, 0, PyList_GET_SIZE(v)) : Py_NewRef(v));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  walking.emplace(v, Walked{nullptr, n, kind});
  Unwalk unwalk{v};
  // The new elements, made at the first one that changes (at once for a list or a subclass).
  py::object out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* x = PySequence_Fast_GET_ITEM(items.ptr(), i);
    py::object y = looked_into(x) ? dump_untyped(x) : py::reinterpret_borrow<py::object>(x);
    if (!out && (y.ptr() != x || !exact || kind == 'l')) {
      out = steal_or_throw(PyList_New(n));
      for (Py_ssize_t j = 0; j < i; ++j)
        PyList_SET_ITEM(out.ptr(), j, Py_NewRef(PySequence_Fast_GET_ITEM(items.ptr(), j)));
    }
    if (out) PyList_SET_ITEM(out.ptr(), i, y.release().ptr());
  }
  if (!out && (!exact || kind == 'l')) out = steal_or_throw(PyList_New(0));  // an empty list or subclass
  Walked& w = walking.at(v);
  py::object result = out ? out : items;  // items: the list's snapshot, or the tuple itself
  if (w.shell) {
    if (kind == 'l') {
      if (PyList_SetSlice(w.shell, 0, 0, result.ptr()) < 0) throw py::error_already_set();
    } else {
      // The shell was made here and is filled once, before it is given out as the result.
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* old = PyTuple_GET_ITEM(w.shell, i);
        PyTuple_SET_ITEM(w.shell, i, Py_NewRef(PySequence_Fast_GET_ITEM(result.ptr(), i)));
        Py_DECREF(old);
      }
    }
    return py::reinterpret_borrow<py::object>(w.shell);
  }
  if (!out) return py::reinterpret_borrow<py::object>(v);
  return kind == 'l' ? out : steal_or_throw(PyList_AsTuple(out.ptr()));
}

// One field value as model_dump gives it: a model through its model_dump (the layer's own
// without a call), the elements of a typed list or dict each by the element rule, an untyped
// value with the models inside it dumped, anything else as it is.
py::object dump_value(const Slot* s, PyObject* v) {
  PyTypeObject* t = Py_TYPE(v);
  if (t == &PyFloat_Type || t == &PyLong_Type || t == &PyUnicode_Type || t == &PyBool_Type || v == Py_None)
    return py::reinterpret_borrow<py::object>(v);
  if (own_model(t)) return dump_model(v);
  if (s && s->item && t == &PyList_Type) {
    Depth depth(" in model_dump");
    depth.check();
    // A snapshot: a nested model_dump may change the list.
    py::object items = steal_or_throw(PyList_GetSlice(v, 0, PyList_GET_SIZE(v)));
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    py::object out = steal_or_throw(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
      PyList_SET_ITEM(out.ptr(), i, dump_value(s->item.get(), PyList_GET_ITEM(items.ptr(), i)).release().ptr());
    return out;
  }
  if (s && s->item && t == &PyDict_Type) {
    Depth depth(" in model_dump");
    depth.check();
    py::object copy = steal_or_throw(PyDict_Copy(v));
    py::object out = steal_or_throw(PyDict_New());
    PyObject *key, *x;
    Py_ssize_t pos = 0;
    while (PyDict_Next(copy.ptr(), &pos, &key, &x))
      if (PyDict_SetItem(out.ptr(), key, dump_value(s->item.get(), x).ptr()) < 0) throw py::error_already_set();
    return out;
  }
  if (!s || s->field->kind == tm::Kind::Any || s->field->kind == tm::Kind::List || s->field->kind == tm::Kind::Dict)
    return dump_untyped(v);
  return py::reinterpret_borrow<py::object>(v);
}

}  // namespace

// model_dump(): nested models as dicts (also inside the lists and dicts of a subclass's typed
// fields). A model met again within its own dump gives the same dict: the dump has the
// model's cycles.
py::object dump(py::handle self) {
  Depth depth(" in model_dump");
  depth.check();
  if (auto it = dumping.find(self.ptr()); it != dumping.end()) return py::reinterpret_borrow<py::object>(it->second);
  const Info* info = table_of(Py_TYPE(self.ptr()));
  if (!info) info = &info_of_class(type_of(self));
  py::object d = steal_or_throw(PyObject_GenericGetDict(self.ptr(), nullptr));
  py::object out = steal_or_throw(PyDict_New());
  dumping.emplace(self.ptr(), out.ptr());
  struct Pop {
    PyObject* self;
    ~Pop() { dumping.erase(self); }
  } pop{self.ptr()};
  for (const Slot& s : info->slots) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), s.name.ptr());
    if (!v) {
      if (PyErr_Occurred()) throw py::error_already_set();
      continue;
    }
    py::object held = py::reinterpret_borrow<py::object>(v);  // a nested dump may change the dict
    if (PyDict_SetItem(out.ptr(), s.name.ptr(), dump_value(&s, v).ptr()) < 0) throw py::error_already_set();
  }
  return out;
}

// Equality and repr reach nested values through PyObject_RichCompare and PyObject_Repr, which
// count each level against the recursion limit themselves; each model on the way checks the C
// stack left (the host's count alone does not keep a raised limit off the stack's end).

// model == other: the same class and equal field values.
py::object model_eq(py::object self, py::object other) {
  if (!instance_of(other, globals().root)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  if (type_of(self).ptr() != type_of(other).ptr()) return py::bool_(false);
  if (self.is(other)) return py::bool_(true);
  if (!stack::check(" in a model's comparison")) throw py::error_already_set();
  // Models that hold themselves: a pair met again while it is being compared is taken as
  // equal (it is equal if everything else is).
  thread_local std::vector<std::pair<PyObject*, PyObject*>> comparing;
  std::pair<PyObject*, PyObject*> pair{self.ptr(), other.ptr()};
  if (std::find(comparing.begin(), comparing.end(), pair) != comparing.end()) return py::bool_(true);
  comparing.push_back(pair);
  struct Pop {
    ~Pop() { comparing.pop_back(); }
  } pop;
  return py::bool_(instance_dict(self).equal(instance_dict(other)));
}

namespace {

// The models whose repr is being written on this thread.
thread_local std::unordered_set<PyObject*> in_repr;

// repr(self) written at the end of `out`: a nested model that keeps the layer's own repr is
// written in place (no text copied per level), other values through repr().
void write_repr(PyObject* self, std::string& out) {
  if (in_repr.count(self)) {
    out += "...";
    return;
  }
  Depth depth(" in a model's repr");
  depth.check();
  in_repr.insert(self);
  struct Pop {
    PyObject* self;
    ~Pop() { in_repr.erase(self); }
  } pop{self};
  const Info& info = info_of(self);
  py::object d = instance_dict(self);
  out += class_name(type_of(self));
  out += '(';
  bool first = true;
  Globals& G = globals();
  for (const Slot& s : info.slots) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), s.name.ptr());
    if (!v) {
      if (PyErr_Occurred()) throw py::error_already_set();
      continue;
    }
    py::object held = py::reinterpret_borrow<py::object>(v);  // a repr may change the dict
    if (!first) out += ", ";
    first = false;
    out += s.field->name;
    out += '=';
    // The name rule first (a nested model under a secret name too), then texts masked as they came.
    if (!hidden_value(s.field->name, v) && own_model(Py_TYPE(v)) && G.own_repr &&
        tarvik::bind::type_lookup(Py_TYPE(v), G.repr_name.ptr()) == G.own_repr) {
      write_repr(v, out);
      continue;
    }
    out += masked_field_repr(s.field->name, held);
  }
  out += ')';
}

}  // namespace

// repr(model): Class(field=value, ...); a model met again inside its own repr reads "...".
std::string model_repr(py::object self) {
  if (!stack::check(" in a model's repr")) throw py::error_already_set();
  std::string out;
  write_repr(self.ptr(), out);
  return out;
}

}  // namespace tarvik::bind::model::layer

namespace tarvik::bind::model {

using namespace layer;

Value to_value(py::handle model) {
  Depth depth(" in a model's plain values");
  depth.check();
  const Info& info = info_of(model);
  Map out;
  for (const Slot& s : info.slots) out.set(Value(s.field->name), plain(model.attr(s.name)));
  return Value(std::move(out));
}

}  // namespace tarvik::bind::model
