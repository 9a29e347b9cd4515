// Text signatures for pybind11 functions, so that inspect.signature(), help() and the call
// journal see parameter names and defaults. pybind11 heads a docstring with its own typed
// signature line, which inspect cannot read; give_text_signatures() puts the form inspect reads
// ("name(a, b=1, *, c=None)\n--\n\n") in front of it, from the function record. The typed line
// stays below it (help() and the stub generator read the types there).
//
// Header only: velkiron uses it too, on its own functions.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace tarvik::bind {

namespace py = pybind11;

namespace signatures_detail {

// The record pybind11 keeps for the function `f` (its own detail), or null.
inline const py::detail::function_record* pybind_record(py::handle f) {
  if (!f || !PyCFunction_Check(f.ptr())) return nullptr;
  PyObject* self = PyCFunction_GET_SELF(f.ptr());
  return self ? py::detail::function_record_ptr_from_PyObject(self) : nullptr;
}

// A default as inspect can read it back: a literal, an int or str enumeration member by its
// dotted name, else "..." (the value has no text form that a signature can hold).
inline std::string default_text(const py::detail::argument_record& a) {
  if (!a.descr) return "...";
  std::string text = a.descr;
  for (char& c : text)
    if (c == '\n') c = ' ';
  try {
    py::module_::import("ast").attr("literal_eval")(text);
    return text;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // Ctrl-C or sys.exit reach the program
  }
  if (a.value) {
    try {
      py::handle enum_cls = py::module_::import("enum").attr("Enum");
      if (py::isinstance(a.value, enum_cls) &&
          (PyLong_Check(a.value.ptr()) || PyUnicode_Check(a.value.ptr()))) {
        py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(a.value.ptr()));
        return py::str(cls.attr("__module__")).cast<std::string>() + "." +
               py::str(cls.attr("__qualname__")).cast<std::string>() + "." +
               py::str(a.value.attr("name")).cast<std::string>();
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;  // Ctrl-C or sys.exit reach the program
    }
  }
  return "...";
}

// A paragraph of the docstring that is the call's own "name(params)" line, as the functions
// that bind their arguments from a table write it: "(params)", or empty.
inline std::string documented_parameters(std::string_view doc, std::string_view name) {
  std::size_t at = 0;
  while (at < doc.size()) {
    std::size_t end = doc.find("\n\n", at);
    std::string_view para = doc.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    while (!para.empty() && para.back() == '\n') para.remove_suffix(1);
    if (para.ends_with(")\n--")) para.remove_suffix(3);
    if (para.size() > name.size() + 1 && para.starts_with(name) && para[name.size()] == '(' &&
        para.back() == ')' && para.find('\n') == std::string_view::npos)
      return std::string(para.substr(name.size()));
    if (end == std::string_view::npos) break;
    at = end + 2;
  }
  return {};
}

// True when inspect can read "(params)": valid parameters whose defaults are literals.
inline bool readable(const std::string& params) {
  try {
    py::module_ ast = py::module_::import("ast");
    py::object fn = ast.attr("parse")("def _" + params + ": pass").attr("body")[py::int_(0)];
    py::object a = fn.attr("args");
    for (py::handle d : py::list(a.attr("defaults")) + py::list(a.attr("kw_defaults")))
      if (!d.is_none()) ast.attr("literal_eval")(d);
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // Ctrl-C or sys.exit reach the program
    return false;
  }
}

// (*args, **kwargs), after the instance for a method.
inline bool takes_anything(const py::detail::function_record& rec, bool bound) {
  if (rec.next || !rec.has_args || !rec.has_kwargs) return false;
  return rec.nargs == 2u || (rec.nargs == 3u && (rec.is_method || bound));
}

}  // namespace signatures_detail

// "(self, a, b=1, *, c=None)" for one pybind11 function record; "(*args, **kwargs)" for an
// overloaded function.
inline std::string text_signature_of(const py::detail::function_record& rec) {
  if (rec.next) return "(*args, **kwargs)";
  const std::size_t count = rec.nargs - (rec.has_args ? 1 : 0) - (rec.has_kwargs ? 1 : 0);
  std::string out = "(";
  bool first = true;
  auto add = [&](const std::string& part) {
    if (!first) out += ", ";
    out += part;
    first = false;
  };
  // Parameters without a name (no py::arg) can only be given by position.
  std::size_t positional_only = rec.nargs_pos_only;
  for (std::size_t i = 0; i < count && i < rec.nargs_pos; ++i) {
    bool named = i < rec.args.size() && rec.args[i].name && rec.args[i].name[0] != '\0';
    if (!named && !(i == 0 && rec.is_method)) positional_only = std::max(positional_only, i + 1);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (i == rec.nargs_pos) add(rec.has_args ? "*args" : "*");
    std::string name;
    if (i < rec.args.size() && rec.args[i].name && rec.args[i].name[0] != '\0') name = rec.args[i].name;
    else if (i == 0 && rec.is_method) name = "self";
    else name = "arg" + std::to_string(i - (rec.is_method ? 1 : 0));
    if (i < rec.args.size() && (rec.args[i].descr || rec.args[i].value))
      name += "=" + signatures_detail::default_text(rec.args[i]);
    add(name);
    if (i + 1 == positional_only) add("/");
  }
  if (rec.has_args && count <= rec.nargs_pos) add("*args");
  if (rec.has_kwargs) add("**kwargs");
  return out + ")";
}

// "(params)" of a pybind11 function (or an instance method around one); empty for anything else.
inline std::string text_signature_of(py::handle obj) {
  if (obj && PyInstanceMethod_Check(obj.ptr())) obj = PyInstanceMethod_GET_FUNCTION(obj.ptr());
  const py::detail::function_record* rec = signatures_detail::pybind_record(obj);
  return rec ? text_signature_of(*rec) : std::string();
}

// Gives one pybind11 function (or a method wrapper around one) its text signature; anything
// else, and a function that has one already, is left alone.
inline void give_text_signature(py::handle obj) {
  py::handle f = obj;
  // A function in a class namespace as an instance method gets the instance first.
  bool bound = f && PyInstanceMethod_Check(f.ptr());
  if (bound) f = PyInstanceMethod_GET_FUNCTION(f.ptr());
  const py::detail::function_record* rec = signatures_detail::pybind_record(f);
  if (!rec) return;
  auto* func = reinterpret_cast<PyCFunctionObject*>(f.ptr());
  const char* name = func->m_ml->ml_name;
  const char* old_doc = func->m_ml->ml_doc;
  std::string_view old = old_doc ? old_doc : "";
  std::string head = std::string(name) + "(";
  if (old.starts_with(head)) {
    std::size_t end = old.find(")\n--\n\n");
    std::size_t para = old.find("\n\n");
    if (end != std::string_view::npos && (para == std::string_view::npos || end < para)) return;
  }
  std::string sig = text_signature_of(*rec);
  if (signatures_detail::takes_anything(*rec, bound)) {
    // A function that binds (*args, **kwargs) itself and documents its parameters.
    std::string params = signatures_detail::documented_parameters(old, name);
    if (!params.empty()) {
      if ((rec->is_method || bound) && !std::string_view(params).substr(1).starts_with("self"))
        params = params == "()" ? "(self)" : "(self, " + params.substr(1);
      // A documented line inspect cannot read gives way to the record's own signature.
      if (signatures_detail::readable(params)) sig = params;
    }
  }
  std::string doc = std::string(name) + sig + "\n--\n\n" + std::string(old);
  char* copy = static_cast<char*>(std::malloc(doc.size() + 1));
  if (!copy) throw std::bad_alloc();
  std::memcpy(copy, doc.c_str(), doc.size() + 1);
  // pybind11 owns the docstring (malloc'd, freed with the function record).
  func->m_ml->ml_doc = copy;
  std::free(const_cast<char*>(old_doc));
}

// Every pybind11 function of a module or class namespace, methods of the classes defined
// there (static and class methods, property accessors, nested classes) included.
inline void give_text_signatures(py::handle scope, int depth = 0) {
  if (depth > 4) return;
  py::object ns = scope.attr("__dict__");
  std::string where;
  bool is_module = PyModule_Check(scope.ptr());
  if (is_module) where = py::str(scope.attr("__name__"));
  else where = py::str(scope.attr("__module__"));
  py::handle property = reinterpret_cast<PyObject*>(&PyProperty_Type);
  py::handle staticmethod = reinterpret_cast<PyObject*>(&PyStaticMethod_Type);
  py::handle classmethod = reinterpret_cast<PyObject*>(&PyClassMethod_Type);
  for (auto item : py::dict(ns)) {  // a copy: a class namespace is a read-only proxy
    py::handle v = item.second;
    if (py::isinstance(v, property)) {
      for (const char* acc : {"fget", "fset", "fdel"}) give_text_signature(v.attr(acc));
    } else if (py::isinstance(v, staticmethod) || py::isinstance(v, classmethod)) {
      give_text_signature(v.attr("__func__"));
    } else if (PyType_Check(v.ptr())) {
      // Classes made here (not those only imported), and their nested classes.
      py::object mod = py::getattr(v, "__module__", py::none());
      if (!mod.is_none() && py::str(mod).cast<std::string>() == where &&
          (is_module || v.ptr() != scope.ptr()))
        give_text_signatures(v, depth + 1);
    } else {
      give_text_signature(v);
    }
  }
}

}  // namespace tarvik::bind
