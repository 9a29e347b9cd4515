// Plain Python classes made from C++: classes built with type() whose instances keep their
// state in __dict__, with methods from C++ functions, and exception classes. For the faces
// whose objects are ordinary Python objects (message and frame families, error families).
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <optional>
#include <string_view>
#include <string>
#include <unordered_map>
#include <utility>

#include "bind/gil.hpp"
#include "bind/signatures.hpp"
#include "tarvik/core/forced_unwind.hpp"
#include "tarvik/core/secret_text.hpp"

namespace tarvik::bind {

namespace py = pybind11;

// Runs the body of a C-level entry point (vectorcall, tp_new, a fast-call method): a C++ error
// becomes the pending Python error and the entry returns null; a forced unwind passes on.
template <class F>
PyObject* c_entry(F&& body) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (const tarvik::ForcedUnwind&) {
    throw;
  } catch (...) {
    py::detail::try_translate_exceptions();
    return nullptr;
  }
}

// A class made with type(name, bases, ns), set on `m` under `name`.
inline py::object new_class(py::module_& m, const char* name, py::tuple bases, py::dict ns = py::dict()) {
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = name;
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  py::object cls = type(name, bases, ns);
  m.attr(name) = cls;
  return cls;
}

inline py::tuple object_base() {
  return py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
}

// A function as a class namespace wants it: bound to the instance it is read from (the first
// parameter is the instance), or not bound at all.
inline py::object instance_method(py::handle f) {
  PyObject* m = PyInstanceMethod_New(f.ptr());
  if (!m) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

inline py::object static_method(py::handle f) {
  PyObject* m = PyStaticMethod_New(f.ptr());
  if (!m) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

// instance_method of a C++ callable named `name` (pybind11 takes any function named
// "__init__" for a constructor of its own classes: give an initializer another name).
template <class F, class... Extra>
py::object instance_method(const char* name, F&& f, const Extra&... extra) {
  return instance_method(py::cpp_function(std::forward<F>(f), py::name(name), extra...));
}

namespace method_detail {

// Each method's owner (an instance of its class made for it alone) -> the function it calls.
inline std::unordered_map<PyObject*, PyObject*>& targets() {
  static auto* map = new std::unordered_map<PyObject*, PyObject*>();  // lives as long as the classes
  return *map;
}

// A text masked as it came (a lone surrogate kept through the masker).
inline py::str masked_str(PyObject* text) {
  py::bytes utf8 = py::reinterpret_steal<py::bytes>(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  if (!utf8) throw py::error_already_set();
  std::optional<std::string> m = tarvik::secrets::masked_secrets(std::string(utf8));
  if (!m) return py::reinterpret_borrow<py::str>(text);
  PyObject* out = PyUnicode_DecodeUTF8(m->data(), static_cast<Py_ssize_t>(m->size()), "surrogatepass");
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(out);
}

// A value as pybind11's TypeError repeats it, masked: a text masked as it came, then its repr;
// another value's repr masked with its escapes read. A value whose repr fails shows as
// "<unprintable>" (an interrupt passes on).
inline std::string masked_shown(PyObject* v) {
  try {
    if (PyUnicode_Check(v)) return py::repr(masked_str(v)).cast<std::string>();
    return tarvik::secrets::masked_repr(py::repr(v).cast<std::string>());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return "<unprintable>";
  }
}

// pybind11's TypeError for arguments that no signature takes repeats them after "Invoked with: ":
// that part written again from the arguments, each masked (masked_shown), a keyword argument as
// its pair "name=value" masked whole (a value under a secret name hidden), the traceback kept.
// It fails closed: text that cannot be written again is not shown.
inline void mask_invoked_with(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  py::error_already_set raised;  // (fetched; restored below when it repeats no arguments)
  std::string head;
  try {
    const std::string text = py::str(raised.value()).cast<std::string>();
    constexpr std::string_view kInvoked = "\nInvoked with: ";
    const std::size_t at = text.find(kInvoked);
    if (Py_TYPE(raised.value().ptr()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError) || at == std::string::npos ||
        text.find("incompatible function arguments") == std::string::npos) {
      raised.restore();
      return;
    }
    head = text.substr(0, at + kInvoked.size());
    std::string masked = head;
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nargs; ++k) masked += (k ? ", " : "") + masked_shown(args[k]);
    for (Py_ssize_t k = 0; k < keywords; ++k)
      masked += (k ? ", " : "; kwargs: ") +
                tarvik::secrets::masked_repr(py::str(PyTuple_GET_ITEM(kwnames, k)).cast<std::string>() + "=" +
                                             masked_shown(args[nargs + k]));
    py::object fresh = py::handle(PyExc_TypeError)(py::str(masked));
    if (raised.trace()) PyException_SetTraceback(fresh.ptr(), raised.trace().ptr());
    PyErr_SetObject(PyExc_TypeError, fresh.ptr());
    return;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) {  // (an interrupt passes on)
      e.restore();
      return;
    }
  } catch (const std::exception&) {
  }
  // Only a failure reaches this point: the arguments are not shown.
  PyErr_SetString(PyExc_TypeError, (head.empty() ? std::string("incompatible function arguments") : head + "<unprintable>").c_str());
}

inline PyObject* forward(PyObject* owner, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto it = targets().find(owner);
  if (it == targets().end()) {
    PyErr_SetString(PyExc_SystemError, "method without its function");
    return nullptr;
  }
  PyObject* result = PyObject_Vectorcall(it->second, args, static_cast<size_t>(nargs), kwnames);
  if (!result) mask_invoked_with(args, nargs, kwnames);
  return result;
}

}  // namespace method_detail

// Sets `method` (an instance method around a pybind11 function) on `cls` as `name` so that it
// reads as the class's own: __qualname__ "Class.name", and help() names no other owner. The
// function the class holds is a C function bound to an instance of the class made for it,
// carrying the pybind11 function's text signature and docstring, and it calls that function
// with the arguments as given. A class that cannot make such an instance keeps `method`.
inline void set_method(py::handle cls, const char* name, py::object method) {
  give_text_signature(method);
  py::handle fn = PyInstanceMethod_GET_FUNCTION(method.ptr());
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  PyObject* owner = PyType_Check(cls.ptr()) && type->tp_new ? type->tp_new(type, py::tuple().ptr(), nullptr) : nullptr;
  if (!owner || method_detail::targets().count(owner) || !PyObject_TypeCheck(owner, type)) {
    // (a class whose every construction gives one object keeps the plain method)
    PyErr_Clear();
    Py_XDECREF(owner);
    py::setattr(cls, name, method);
    return;
  }
  const PyMethodDef* inner = reinterpret_cast<PyCFunctionObject*>(fn.ptr())->m_ml;
  std::string doc = inner->ml_doc ? inner->ml_doc : "";
  // Lines that begin with the function's own name ("init(") begin with the method's.
  const std::string from = std::string(inner->ml_name) + "(", to = std::string(name) + "(";
  if (from != to)
    for (std::size_t at = 0; at < doc.size(); at = doc.find('\n', at) == std::string::npos ? doc.size() : doc.find('\n', at) + 1)
      if (doc.compare(at, from.size(), from) == 0) doc.replace(at, from.size(), to);
  auto* def = new PyMethodDef{strdup(name),
                              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&method_detail::forward)),
                              METH_FASTCALL | METH_KEYWORDS, inner->ml_doc ? strdup(doc.c_str()) : nullptr};  // kept with the class
  py::object module = py::getattr(cls, "__module__", py::none());
  PyObject* c = PyCFunction_NewEx(def, owner, module.ptr());
  if (!c) {
    Py_DECREF(owner);
    throw py::error_already_set();
  }
  method_detail::targets()[owner] = fn.inc_ref().ptr();  // owner kept as the function's self
  Py_DECREF(owner);
  py::setattr(cls, name, instance_method(py::reinterpret_steal<py::object>(c)));
}

template <class F, class... Extra>
void def_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  std::string fn_name = std::string(name) == "__init__" ? "init" : name;
  set_method(cls, name, instance_method(py::cpp_function(std::forward<F>(f), py::name(fn_name.c_str()), extra...)));
}

// A static method: callable on the class and through any instance alike.
template <class F, class... Extra>
void def_static(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  py::setattr(cls, name, static_method(py::cpp_function(std::forward<F>(f), py::name(name), extra...)));
}

// Makes every construction of `cls` give `instance` (a process-wide single object): __new__
// returns it and __init__ does nothing, so a later construction never resets it.
inline void def_single_instance(py::handle cls, py::object instance) {
  py::cpp_function new_fn([instance](py::handle /*cls*/) { return instance; }, py::name("__new__"), py::arg("cls"));
  py::setattr(cls, "__new__", static_method(new_fn));
  def_method(cls, "__init__", [](py::handle /*self*/) {}, py::arg("self"));
}

// Every exception class of the library pickles by one rule: it is made again without its
// __init__ (its class's __new__ given its args), its fields set back from its __dict__; a text
// among them masked as it came. So the text is built once and a
// class whose __init__ takes other arguments than its args loads back as it was.
inline void def_error_pickling(py::handle cls) {
  def_method(cls, "__reduce__", [](py::object self) {
    auto kept = [](py::handle v) {
      return PyUnicode_Check(v.ptr()) ? py::object(method_detail::masked_str(v.ptr())) : py::reinterpret_borrow<py::object>(v);
    };
    py::list made;
    made.append(py::type::handle_of(self));
    for (py::handle a : py::reinterpret_borrow<py::tuple>(self.attr("args"))) made.append(kept(a));
    py::dict state;
    py::object fields = py::getattr(self, "__dict__", py::none());
    if (!fields.is_none())
      for (auto [k, v] : py::reinterpret_borrow<py::dict>(fields)) state[k] = kept(v);
    return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"), py::tuple(made), state);
  }, py::arg("self"));
}

// An exception class "<module>.<name>" deriving from `base`, set on `m`. The class is kept
// alive for the life of the process: an error may be raised during finalisation.
inline py::object new_exception(py::module_& m, const char* name, py::handle base) {
  std::string qual = m.attr("__name__").cast<std::string>() + "." + name;
  PyObject* cls = PyErr_NewException(qual.c_str(), base.ptr(), nullptr);
  if (!cls) throw py::error_already_set();
  py::object c = py::reinterpret_steal<py::object>(cls);
  def_error_pickling(c);
  m.attr(name) = c;
  c.inc_ref();
  return c;
}

// An exception class made with one argument `msg`, which is its text and its `message`.
inline py::object new_message_exception(py::module_& m, const char* name, py::handle base = PyExc_Exception) {
  py::object cls = new_exception(m, name, base);
  def_method(cls, "__init__", [](py::object self, py::object msg) {
    py::handle(PyExc_Exception).attr("__init__")(self, msg);
    self.attr("message") = msg;
  }, py::arg("self"), py::arg("msg"));
  return cls;
}

// Raises an instance of the exception class `cls` made with `args`, from C++ code called by
// Python (GIL held).
template <class... Args>
[[noreturn]] void raise_instance(py::handle cls, Args&&... args) {
  py::object err = cls(std::forward<Args>(args)...);
  PyErr_SetObject(cls.ptr(), err.ptr());
  throw py::error_already_set();
}

}  // namespace tarvik::bind
