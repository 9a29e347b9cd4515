#include "velkiron/method.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "bind/interruptible.hpp"
#include "bind/pyclass.hpp"
#include "tarvik/core/forced_unwind.hpp"

namespace velkiron {

namespace {

// The object a method function is bound to: it names the method's record. Its type carries the
// class's name, so a method's __qualname__ (and a bound method's repr) reads "Velkiron.move".
struct MethodHolder {
  PyObject_HEAD
  struct BoundMethod* method;
};

struct BoundMethod {
  MethodSpec spec;
  std::string qualname;                // "Velkiron.move", for the error texts
  std::vector<py::object> defaults;    // null for a required parameter
  std::vector<py::object> names;       // the parameter names, interned
  std::size_t positional = 0;          // parameters before the first keyword-only one
  std::string docstring;               // text signature, then the description
  bool leaves_still = false;           // private, or landing/disconnecting: goes on after a run's stop
  PyMethodDef def{};
};

[[noreturn]] void type_error(const std::string& text) { throw py::type_error(text); }

std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + std::string(names[i]) + "'";
  }
  return out;
}

void too_many_positional(const BoundMethod& b, Py_ssize_t given, bool instance) {
  std::size_t extra = instance ? 1 : 0;  // the host counts the instance as well
  std::size_t required = 0;
  for (std::size_t i = 0; i < b.positional; ++i)
    if (!b.defaults[i]) ++required;
  std::size_t most = b.positional + extra, least = required + extra;
  std::string takes = least == most ? std::to_string(most) : "from " + std::to_string(least) + " to " + std::to_string(most);
  std::size_t n = static_cast<std::size_t>(given) + extra;
  type_error(b.qualname + "() takes " + takes + " positional argument" + (most == 1 ? "" : "s") + " but " +
             std::to_string(n) + (n == 1 ? " was" : " were") + " given");
}

void missing(const BoundMethod& b, PyObject* const* values) {
  for (bool keyword_only : {false, true}) {
    std::vector<const char*> names;
    for (std::size_t i = 0; i < b.spec.params.size(); ++i)
      if (!values[i] && b.spec.params[i].keyword_only == keyword_only) names.push_back(b.spec.params[i].name);
    if (names.empty()) continue;
    type_error(b.qualname + "() missing " + std::to_string(names.size()) + " required " +
               (keyword_only ? "keyword-only" : "positional") + " argument" + (names.size() == 1 ? "" : "s") + ": " +
               quoted_list(names));
  }
}

py::object bind_and_call(BoundMethod& b, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const bool instance = b.spec.binding == Binding::Instance;
  py::handle self;
  if (instance) {
    if (nargs < 1) type_error(b.qualname + "() needs an instance as its first argument");
    self = args[0];
    ++args;
    --nargs;
  }
  const std::size_t n = b.spec.params.size();
  // On the stack for the usual parameter counts.
  constexpr std::size_t kInline = 16;
  PyObject* inline_values[kInline] = {};
  bool inline_given[kInline] = {};
  std::vector<PyObject*> more;
  std::unique_ptr<bool[]> more_given;
  if (n > kInline) {
    more.assign(n, nullptr);
    more_given = std::make_unique<bool[]>(n);
  }
  PyObject** values = n > kInline ? more.data() : inline_values;
  bool* given = n > kInline ? more_given.get() : inline_given;
  if (static_cast<std::size_t>(nargs) > b.positional) too_many_positional(b, nargs, instance);
  for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      std::size_t i = 0;
      while (i < n && b.names[i].ptr() != key) ++i;  // the caller's names are mostly interned
      if (i == n) {
        i = 0;
        while (i < n && PyUnicode_CompareWithASCIIString(key, b.spec.params[i].name) != 0) ++i;
      }
      if (i == n)
        type_error(b.qualname + "() got an unexpected keyword argument '" + py::str(key).cast<std::string>() + "'");
      if (values[i]) type_error(b.qualname + "() got multiple values for argument '" + std::string(b.spec.params[i].name) + "'");
      values[i] = args[nargs + k];
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    given[i] = values[i] != nullptr;
    if (!values[i] && b.defaults[i]) values[i] = b.defaults[i].ptr();
  }
  for (std::size_t i = 0; i < n; ++i)
    if (!values[i]) missing(b, values);
  // The call's scope: its waits hear a Ctrl-C that comes from here on, between them too. A method
  // that only makes an awaitable waits for nothing here (what it runs later makes its own).
  std::optional<tarvik::bind::WaitScope> call;
  if (b.spec.waits_here) call.emplace();
  // A fleet's run that was stopped: its functions' calls raise, nothing sent (a landing goes on);
  // a call under way when it stopped raises the same once it ends (its waits end at the stop).
  if (b.leaves_still) return b.spec.impl(self, Args(values, n, given));
  // The call is made now: a LAND sent from here on refuses its moves, however long it waits to run.
  CallInOrder made;
  tarvik::bind::refuse_if_run_stopped();
  py::object result;
  try {
    result = b.spec.impl(self, Args(values, n, given));
  } catch (py::error_already_set& e) {
    // A move refused by a LAND of the run's stop (RuntimeError): the run's stop is the cause.
    if (e.matches(PyExc_RuntimeError)) tarvik::bind::refuse_if_run_stopped();
    throw;
  }
  tarvik::bind::refuse_if_run_stopped();
  return result;
}

PyObject* call_method(PyObject* holder, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BoundMethod* b = reinterpret_cast<MethodHolder*>(holder)->method;
  return guarded([&] { return bind_and_call(*b, args, nargs, kwnames); });
}

// One holder type per class, named like the class and never instantiated from Python.
py::object holder_type(py::handle cls) {
  static std::vector<std::pair<PyObject*, PyObject*>> made;  // class -> holder type, kept for the process
  for (auto& [c, t] : made)
    if (c == cls.ptr()) return py::reinterpret_borrow<py::object>(t);
  std::string name = py::str(cls.attr("__module__")).cast<std::string>() + "." + py::str(cls.attr("__qualname__")).cast<std::string>();
  static std::deque<std::string> names;  // the type keeps a pointer to its name: it must live as long
  names.push_back(name);
  PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>("Record of a method of the class of this name.")}, {0, nullptr}};
  PyType_Spec spec{names.back().c_str(), static_cast<int>(sizeof(MethodHolder)), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) throw py::error_already_set();
  made.emplace_back(cls.ptr(), type);
  return py::reinterpret_borrow<py::object>(type);
}

py::object resolve_default(py::module_& module, const char* text) {
  std::string t(text);
  char first = t.empty() ? '\0' : t[0];
  bool literal = t == "None" || t == "True" || t == "False" || first == '\'' || first == '"' || first == '-' ||
                 (first >= '0' && first <= '9');
  if (literal) return py::module_::import("ast").attr("literal_eval")(t);
  py::object value = module;
  std::size_t start = 0;
  while (start <= t.size()) {
    std::size_t dot = t.find('.', start);
    std::string part = t.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    value = value.attr(part.c_str());
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return value;
}

// A type text that reads as a default ("None", "True", "5", "'x'") is a row whose type was left out.
void check_type_text(const MethodSpec& spec, const char* what, const char* text) {
  std::string t = text ? text : "";
  char first = t.empty() ? '\0' : t[0];
  bool looks_like_default = t.empty() || t == "None" || t == "True" || t == "False" || first == '\'' ||
                            first == '"' || first == '-' || (first >= '0' && first <= '9');
  if (looks_like_default && !(t == "None" && std::string(what) == "result"))
    throw std::logic_error("velkiron: " + spec.name + ": no type for " + what);
}

// `name(self, a, b=1, *, c=None)\n--\n\n` (the text signature), then the typed line
// `name(self, a: T, b: U = 1, *, c: V | None = None) -> R` and a blank line.
std::string signature_lines(const MethodSpec& spec) {
  std::string plain = spec.name + "(", typed = spec.name + "(";
  bool first = true;
  auto add = [&](const std::string& p, const std::string& t) {
    if (!first) {
      plain += ", ";
      typed += ", ";
    }
    plain += p;
    typed += t;
    first = false;
  };
  if (spec.binding == Binding::Instance) add("self", "self");
  bool star = false;
  for (const Param& p : spec.params) {
    check_type_text(spec, p.name, p.type);
    if (p.keyword_only && !star) {
      add("*", "*");
      star = true;
    }
    std::string name(p.name), annotated = name + ": " + p.type;
    if (p.default_text) add(name + "=" + p.default_text, annotated + " = " + p.default_text);
    else add(name, annotated);
  }
  check_type_text(spec, "result", spec.result.c_str());
  return plain + ")\n--\n\n" + typed + ") -> " + spec.result + "\n\n";
}

std::deque<std::unique_ptr<BoundMethod>>& registry() {
  static auto* r = new std::deque<std::unique_ptr<BoundMethod>>();  // kept for the life of the process
  return *r;
}

}  // namespace

PyObject* guarded(const std::function<py::object()>& fn) {
  try {
    return fn().release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const tarvik::ForcedUnwind&) {
    throw;
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ error");
  }
  return nullptr;
}

py::object make_function(py::handle cls, py::module_ module, MethodSpec spec) {
  std::string cls_name = py::str(cls.attr("__name__"));
  py::object holders = holder_type(cls);
  auto b = std::make_unique<BoundMethod>();
  b->spec = std::move(spec);
  b->qualname = cls_name + "." + b->spec.name;
  b->leaves_still = b->spec.name.starts_with("_") || b->spec.name == "land" || b->spec.name == "disconnect";
  bool seen_keyword_only = false;
  for (const Param& p : b->spec.params) {
    b->defaults.push_back(p.default_text ? resolve_default(module, p.default_text) : py::object());
    PyObject* name = PyUnicode_InternFromString(p.name);
    if (!name) throw py::error_already_set();
    b->names.push_back(py::reinterpret_steal<py::object>(name));
    if (p.keyword_only) seen_keyword_only = true;
    if (!seen_keyword_only) ++b->positional;
  }
  b->docstring = signature_lines(b->spec) + b->spec.doc;
  b->def.ml_name = b->spec.name.c_str();
  b->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_method));
  b->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  b->def.ml_doc = b->docstring.c_str();

  PyObject* holder = PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(holders.ptr()), 0);
  if (!holder) throw py::error_already_set();
  reinterpret_cast<MethodHolder*>(holder)->method = b.get();
  py::object held = py::reinterpret_steal<py::object>(holder);
  PyObject* fn = PyCFunction_NewEx(&b->def, held.ptr(), module.attr("__name__").ptr());
  if (!fn) throw py::error_already_set();
  registry().push_back(std::move(b));
  return py::reinterpret_steal<py::object>(fn);
}

namespace {

// `text` appended to `out` in lines of at most kHelpWidth characters (a longer word stands alone):
// the first after `first`, the others after `next`.
constexpr std::size_t kHelpWidth = 100;
void append_wrapped(std::string& out, std::string_view text, std::string_view first, std::string_view next) {
  std::size_t column = first.size();
  out += first;
  bool line_empty = true;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    if (word.empty()) continue;
    if (!line_empty && column + 1 + word.size() > kHelpWidth) {
      out += "\n";
      out += next;
      column = next.size();
      line_empty = true;
    }
    if (!line_empty) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    line_empty = false;
  }
}

}  // namespace

std::string help_lines(std::string_view what, const std::vector<std::string>& args, std::string_view returns,
                       const std::vector<std::string>& raises) {
  std::string out;
  // Each paragraph of the description wrapped on its own.
  for (std::size_t at = 0; at <= what.size();) {
    const std::size_t end = std::min(what.find('\n', at), what.size());
    if (at > 0) out += "\n";
    append_wrapped(out, what.substr(at, end - at), "", "");
    at = end + 1;
  }
  auto section = [&out](const char* heading, const auto& items) {
    if (items.begin() == items.end()) return;
    out += "\n";
    out += heading;
    for (const auto& item : items) {
      out += "\n";
      append_wrapped(out, item, "    ", "        ");
    }
  };
  if (!args.empty() || !returns.empty() || !raises.empty()) out += "\n";
  section("Args:", args);
  if (!returns.empty()) section("Returns:", std::initializer_list<std::string_view>{returns});
  section("Raises:", raises);
  return out;
}

std::string help_text(std::string_view what, std::initializer_list<std::string_view> args, std::string_view returns,
                      std::initializer_list<std::string_view> raises) {
  return help_lines(what, std::vector<std::string>(args.begin(), args.end()), returns,
                    std::vector<std::string>(raises.begin(), raises.end()));
}

bool is_table_method(py::handle callable) {
  PyObject* f = callable.ptr();
  if (PyMethod_Check(f)) f = PyMethod_GET_FUNCTION(f);
  return PyCFunction_Check(f) &&
         PyCFunction_GET_FUNCTION(f) == reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_method));
}

void add_methods(py::handle cls, py::module_ module, std::vector<MethodSpec> specs) {
  for (MethodSpec& spec : specs) {
    std::string name = spec.name;
    Binding binding = spec.binding;
    py::object func = make_function(cls, module, std::move(spec));
    py::setattr(cls, name.c_str(),
                binding == Binding::Instance ? tarvik::bind::instance_method(func) : tarvik::bind::static_method(func));
  }
}

}  // namespace velkiron
