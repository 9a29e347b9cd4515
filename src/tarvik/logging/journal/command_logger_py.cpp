// tarvik.logging.command_logger: CommandLogger (the call journal), the wrappers its log() returns
// and the proxy made by create_logging_wrapper. Journalling never changes a call's outcome; its
// rules: docs/dev/journals.md and masking.md.
#include <pybind11/pybind11.h>
#include <structmember.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bind/interpreter_details.hpp"
#include "bind/gil.hpp"
#include "bind/interruptible.hpp"
#include "bind/model/depth.hpp"
#include "bind/model/json_py.hpp"
#include "bind/module.hpp"
#include "bind/pyclass.hpp"
#include "bind/typed.hpp"
#include "bind/truth.hpp"
#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/core/json_writer.hpp"
#include "tarvik/logging/journal/call_journal.hpp"
#include "tarvik/logging/journal/journal_file.hpp"
#include "tarvik/logging/journal/journal_py.hpp"
#include "tarvik/core/secret_text.hpp"

namespace py = pybind11;
namespace lg = tarvik::logging;
namespace jr = tarvik::bind::journal;
namespace cj = tarvik::logging::call_journal;

namespace {

using cj::kBudgetMarker;
using cj::kCycleMarker;
using cj::kDepthMarker;
using cj::kNodeBudget;
using cj::kTextBudget;
using cj::kValueDepth;
using cj::masked_text;

struct CommandLoggerPy {
  std::shared_ptr<lg::DailyFile> file;
  std::string prefix;
  py::object log_dir;  // pathlib.Path, made on first read
  py::object log_args, log_result, log_exceptions, exclude_methods, enabled;
  py::object drone_id = py::none();  // the drone the facade's calls went to; None: not named
  py::object drone_of = py::none();  // the link whose drone_id names each record now; None: drone_id
  py::object drone_address = py::none();  // the drone's IP address as text; None: not named
};

// The id a record names: the followed link's current one (a drone may change its id in flight),
// else the one set.
py::object current_drone_id(const CommandLoggerPy& self) {
  if (self.drone_of && !self.drone_of.is_none()) {
    py::object live = py::getattr(self.drone_of, "drone_id", py::none());
    if (PyLong_Check(live.ptr()) && !PyBool_Check(live.ptr())) return live;
  }
  return self.drone_id ? self.drone_id : py::none();
}

enum class CallKind { Direct, ProxyMethod, ProxyManualFly };

// The callable that log() returns, and the logging functions of the proxy: a plain C object (one
// is made on every journalled attribute fetch of the facade), with an instance dictionary for
// what update_wrapper copies.
struct LoggedCall {
  PyObject_HEAD
  CallKind kind;
  PyObject* journal;  // the CommandLogger (for the proxy: its _logger)
  PyObject* func;
  PyObject* dict;
  PyObject* weaklist;
};

struct LoggingWrapperPy {
  py::object wrapped;
  py::object logger;

  std::array<PyObject*, 2> held() const { return {wrapped.ptr(), logger.ptr()}; }
  void release_all() {
    wrapped = py::object();
    logger = py::object();
  }
};

PyTypeObject* g_logger_type = nullptr;
PyTypeObject* g_call_type = nullptr;

// Module objects fetched once and kept for the process's life.
py::handle cached(const char* module, const char* name) {
  struct Entry {
    std::string module, name;
    PyObject* obj;
  };
  static std::vector<Entry> entries;
  for (const Entry& e : entries)
    if (e.name == name && e.module == module) return e.obj;
  PyObject* obj = py::object(py::module_::import(module).attr(name)).release().ptr();
  entries.push_back({module, name, obj});
  return obj;
}

// The journal's reports are the library's lines (the line writer), whichever thread logs.
void error_line(const std::string& text) { tarvik::diag::library_error_line(std::string(cj::kTag) + text); }

using tarvik::bind::truthy;

bool exact_logger(py::handle self) { return Py_TYPE(self.ptr()) == g_logger_type; }
CommandLoggerPy& cpp(py::handle self) { return self.cast<CommandLoggerPy&>(); }

// A field read at the moment it is needed; through the object for a derived class.
py::object field(py::handle self, py::object CommandLoggerPy::*member, const char* name) {
  if (exact_logger(self)) return cpp(self).*member;
  return self.attr(name);
}

template <class Fn, class... Args>
py::object step(py::handle self, const char* name, Fn&& fn, Args&&... args) {
  return jr::step(self, g_logger_type, name, std::forward<Fn>(fn), std::forward<Args>(args)...);
}

std::string printable_text(py::handle v) {
  try {
    return jr::utf8_text(py::str(v));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return "<unprintable " + jr::type_name(v) + ">";
  }
}

std::string describe(py::error_already_set& e) { return masked_text(jr::type_name(e.value()) + ": " + jr::error_text(e)); }

using cj::describe;

using jr::redacted;
using tarvik::bind::Typed;
using jr::secret_name;

std::string callable_name(py::handle func) {
  if (std::optional<py::object> n = jr::optional_attr(func, "__name__")) return printable_text(*n);
  return jr::type_name(func);
}

// ---- values ---------------------------------------------------------------------------------
//
// One walk over a value builds what the record holds, masking at every depth; the text form is
// written only for a leaf with no structure of its own. Markers and limits: call_journal.hpp.

py::object serialize_value(py::handle self, py::handle v);

bool is_instance_of_loaded(py::handle v, const char* module, const char* cls) {
  // Only a loaded module can have made the value; nothing is imported for the test.
  PyObject* mod = PyImport_GetModule(py::str(module).ptr());
  if (!mod) {
    if (PyErr_Occurred()) PyErr_Clear();
    return false;
  }
  Py_DECREF(mod);
  int r = PyObject_IsInstance(v.ptr(), cached(module, cls).ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Entries of a mapping as (key, value) pairs.
py::list items_of(py::handle mapping) {
  PyObject* items = PyDict_CheckExact(mapping.ptr()) ? PyDict_Items(mapping.ptr()) : PyMapping_Items(mapping.ptr());
  if (!items) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(items);
}

// A text with the secrets it holds masked (secrets::masked_secrets); the same object when none.
py::object masked_str(py::handle s) {
  PyObject* o = s.ptr();
  std::optional<std::string> masked;
  if (PyUnicode_IS_ASCII(o)) {
    masked = tarvik::secrets::masked_secrets(std::string_view(static_cast<const char*>(PyUnicode_DATA(o)),
                                                 static_cast<std::size_t>(PyUnicode_GET_LENGTH(o))));
    if (!masked) return py::reinterpret_borrow<py::object>(s);
    return py::str(*masked);
  }
  // Lone surrogates travel through the mask as their UTF-8 forms.
  py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass"));
  if (!b) throw py::error_already_set();
  masked = tarvik::secrets::masked_secrets(std::string_view(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr()))));
  if (!masked) return py::reinterpret_borrow<py::object>(s);
  PyObject* r = PyUnicode_DecodeUTF8(masked->data(), static_cast<Py_ssize_t>(masked->size()), "surrogatepass");
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace

namespace tarvik::bind::journal {

// A key as the journal writes it: its masked text, whatever its type (bytes, tuples, objects).
py::object journal_key(py::handle k) {
  if (PyUnicode_Check(k.ptr())) return masked_str(k);
  try {
    return masked_str(py::str(k));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::str("<unprintable " + jr::type_name(k) + ">");
  }
}

struct ValueWalk;

namespace {

// The budget of the record being built on this thread (null: each walk has its own).
thread_local Budget* t_budget = nullptr;
// The walk whose nested value a derived class's _serialize_value is serialising on this thread,
// and that value's depth: its super() call continues that walk.
thread_local ValueWalk* t_walk = nullptr;
thread_local int t_walk_depth = 0;

// text cut to `keep` characters, followed by the budget marker.
py::object cut_text(py::handle text, Py_ssize_t keep) {
  py::object head = py::reinterpret_steal<py::object>(PyUnicode_Substring(text.ptr(), 0, std::max<Py_ssize_t>(keep, 0)));
  if (!head) throw py::error_already_set();
  PyObject* joined = PyUnicode_Concat(head.ptr(), py::str(kBudgetMarker).ptr());
  if (!joined) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(joined);
}

}  // namespace

BudgetScope::BudgetScope(Budget& budget) : prev_(t_budget), prev_walk_(t_walk), prev_depth_(t_walk_depth) {
  t_budget = &budget;
  t_walk = nullptr;
}

BudgetScope::~BudgetScope() {
  t_budget = prev_;
  t_walk = static_cast<ValueWalk*>(prev_walk_);
  t_walk_depth = prev_depth_;
}

struct ValueWalk {
  py::handle self;
  bool custom;  // a derived class replaces _serialize_value: nested values go through it
  bool message;  // the message journal's leaf forms (bytes as hexadecimal, enumerations as text)
  std::vector<PyObject*> path;
  std::string problem;  // the first part written as its error instead of its value
  Budget own;
  Budget& budget;  // the record's, when one is being built

  ValueWalk(py::handle self, bool custom, bool message)
      : self(self), custom(custom), message(message), budget(t_budget ? *t_budget : own) {}

  bool spent() const { return budget.nodes > kNodeBudget || budget.text > kTextBudget; }

  // One more part; every so many, pending signals (Ctrl-C) are raised.
  void count() {
    if ((++budget.nodes & 1023) == 0) tarvik::bind::check_handlers();
  }

  // Where the budget ran out inside a mapping: the marker under "_more" (or, when the mapping has
  // a "_more" of its own, under a name it does not hold).
  void more(py::dict& out) {
    std::string key = "_more";
    while (out.contains(key)) key.insert(0, "_");
    out[py::str(key)] = budget_marker();
  }

  py::object budget_marker() {
    if (problem.empty()) problem = "a value larger than the journal keeps, written up to a marker";
    return py::str(kBudgetMarker);
  }

  // Keeps v on the path of the values being walked while it lives.
  struct Visit {
    std::vector<PyObject*>& path;
    ~Visit() { path.pop_back(); }
  };

  py::object nested(py::handle e, int depth) {
    if (!custom) return value(e, depth);
    struct Restore {
      ValueWalk* walk;
      int depth;
      ~Restore() {
        t_walk = walk;
        t_walk_depth = depth;
      }
    } restore{t_walk, t_walk_depth};
    t_walk = this;
    t_walk_depth = depth;
    return self.attr("_serialize_value")(e);
  }

  // The item of a list or tuple being walked now (sequence() reads a list of two there as a pair).
  PyObject* item_of_sequence = nullptr;

  // The marker that stands for v (a cycle, too deep a nesting), or nullptr when v may be walked.
  const char* marker(py::handle v, int depth) const {
    if (depth > kValueDepth) return kDepthMarker;
    if (std::find(path.begin(), path.end(), v.ptr()) != path.end()) return kCycleMarker;
    return nullptr;
  }

  void entry(py::dict& out, py::handle key, py::handle v, int depth) {
    out[key] = masks(key, v, message) ? redacted() : nested(v, depth);
  }

  // reason: a masked text (describe()).
  py::object failed(py::handle v, const std::string& reason) {
    if (problem.empty()) problem = reason;
    py::dict d;
    d["_type"] = jr::type_name(v);
    d["_error"] = reason;
    return d;
  }

  // An int as it is, or a marker when the writer could not write its digits (the host's limit).
  py::object integer(py::handle v) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (!overflow) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::reinterpret_borrow<py::object>(v);
    }
    PyObject* digits = PyLong_Type.tp_repr(v.ptr());
    if (digits) {
      Py_DECREF(digits);
      return py::reinterpret_borrow<py::object>(v);
    }
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    std::string text = "<int of " + py::str(v.attr("bit_length")()).cast<std::string>() + " bits>";
    if (problem.empty()) problem = "an int too large to write: " + text;
    return py::str(text);
  }

  py::object key_text(py::handle k) { return text_value(journal_key(k)); }

  // A text counted against the budget; past it, cut with the marker at its end.
  py::object text_value(py::object s) {
    if (!PyUnicode_Check(s.ptr())) return s;
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    long left = kTextBudget - budget.text;
    if (n <= left) {
      budget.text += static_cast<long>(n);
      return s;
    }
    budget.text = kTextBudget + 1;
    budget_marker();
    return cut_text(s, left);
  }

  py::object value(py::handle v, int depth) {
    PyObject* o = v.ptr();
    if (spent()) return budget_marker();
    count();
    if (o == Py_None || PyBool_Check(o) || PyFloat_Check(o)) return py::reinterpret_borrow<py::object>(v);
    if (PyLong_Check(o)) return integer(v);
    if (PyUnicode_Check(o)) return text_value(masked_str(v));
    try {
      return structured(v, depth);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      return failed(v, describe(e));
    } catch (const tarvik::Error& e) {
      return failed(v, describe(e));
    }
  }

  py::object sequence(py::handle v, int depth) {
    // A named tuple's fields name its items.
    std::optional<py::object> fields;
    if (PyTuple_Check(v.ptr()) && !PyTuple_CheckExact(v.ptr())) {
      fields = jr::optional_attr(reinterpret_cast<PyObject*>(Py_TYPE(v.ptr())), "_fields");
      if (fields && !PyTuple_Check(fields->ptr())) fields.reset();
    }
    py::list out;
    py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(v.ptr()));
    if (!items) throw py::error_already_set();
    Py_ssize_t named = fields ? PyTuple_GET_SIZE(fields->ptr()) : 0;
    // A pair of a name and its value (parse_qsl's results, a header list, a dict's items): the
    // value under a secret name is masked as a dictionary's would be. As the error texts read
    // one: a tuple of two, a list of two only as an item of a list or tuple (a list of two names
    // is none).
    const bool list_item = item_of_sequence == v.ptr();
    item_of_sequence = nullptr;
    const bool pair = !fields && (PyTuple_Check(v.ptr()) || (PyList_Check(v.ptr()) && list_item)) &&
                      PyTuple_GET_SIZE(items.ptr()) == 2 && !spent();
    if (pair) {
      py::handle k = PyTuple_GET_ITEM(items.ptr(), 0), e = PyTuple_GET_ITEM(items.ptr(), 1);
      std::optional<py::object> name;
      if (PyUnicode_Check(k.ptr())) name = py::reinterpret_borrow<py::object>(k);
      else if (PyBytes_Check(k.ptr())) name = jr::bytes_text(k);
      if (name && masks(*name, e, message)) {
        out.append(nested(k, depth));
        out.append(redacted());
        return out;
      }
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i) {
      if (spent()) {
        out.append(budget_marker());
        break;
      }
      py::handle e = PyTuple_GET_ITEM(items.ptr(), i);
      if (i < named && masks(PyTuple_GET_ITEM(fields->ptr(), i), e, message)) {
        out.append(redacted());
        continue;
      }
      item_of_sequence = PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) ? e.ptr() : nullptr;
      out.append(nested(e, depth));
      item_of_sequence = nullptr;
    }
    return out;
  }

  // Each (key, value) of a mapping, until the budget is spent (then the marker, see more()).
  template <class Fn>
  void items(py::dict& out, py::handle mapping, Fn&& fn) {
    for (py::handle item : items_of(mapping)) {
      if (spent()) {
        more(out);
        break;
      }
      py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
      fn(py::object(kv[0]), py::object(kv[1]));
    }
  }

  // The public attributes (names without a leading '_') that `names` lists, read from v.
  void attributes(py::dict& out, py::handle v, py::handle names, int depth) {
    for (py::handle name : names) {
      if (!PyUnicode_Check(name.ptr()) || PyUnicode_GET_LENGTH(name.ptr()) == 0 ||
          PyUnicode_READ_CHAR(name.ptr(), 0) == '_')
        continue;
      if (spent()) {
        more(out);
        break;
      }
      std::optional<py::object> a = jr::optional_attr(v, name);
      if (a) entry(out, name, *a, depth);
    }
  }

  // The names of the slots of v's classes, or an empty list when there are none.
  py::list slot_names(py::handle v) {
    py::list names;
    py::object mro = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(v.ptr()))).attr("__mro__");
    for (py::handle cls : mro) {
      py::object slots = cls.attr("__dict__").attr("get")("__slots__");
      if (slots.is_none()) continue;
      if (PyUnicode_Check(slots.ptr())) {
        names.append(slots);
        continue;
      }
      for (py::handle n : slots) names.append(n);
    }
    return names;
  }

  py::object structured(py::handle v, int depth) {
    PyObject* o = v.ptr();
    const bool plain = PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyDict_CheckExact(o);
    if (!plain && is_instance_of_loaded(v, "enum", "Enum")) {
      if (message) return text_value(masked_str(py::str(v)));
      py::dict d;
      d["_enum"] = jr::type_name(v);
      d["value"] = masked_str(py::str(v.attr("name")));
      return d;
    }
    if (!plain && is_instance_of_loaded(v, "pathlib", "PurePath")) return text_value(masked_str(py::str(v)));
    if (PyByteArray_CheckExact(o))  // as the link's journal writes a frame of an unknown id
      return text_value(py::str(tarvik::secrets::masked_bytearray_repr(
          std::string_view(PyByteArray_AS_STRING(o), static_cast<std::size_t>(PyByteArray_GET_SIZE(o))))));
    if (PyBytes_Check(o)) {
      if (std::optional<py::object> t = jr::bytes_text(v)) return text_value(masked_str(*t));
      if (message) return text_value(jr::hex_text(v));
      return py::str("<bytes:" + std::to_string(PyBytes_GET_SIZE(o)) + ">");
    }
    // A set or deque is written as its text while that nests within what a text shows, else
    // walked as a list is (its text would nest without a bound).
    const bool other = !PyList_Check(o) && !PyTuple_Check(o) &&
                       (PyAnySet_Check(o) || (tarvik::bind::deque_type() &&
                                              PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(tarvik::bind::deque_type()))));
    const bool list = PyList_Check(o) || PyTuple_Check(o) ||
                      (other && tarvik::bind::nesting_of(o) != tarvik::bind::Nesting::Shown),
               dict = !list && PyDict_Check(o);
    std::optional<py::object> attrs;
    if (!list && !dict) attrs = jr::optional_attr(v, "__dict__");
    std::optional<py::object> dump;
    if (!list && !dict && !attrs) dump = jr::optional_attr(v, "model_dump");
    const bool dataclass = !list && !dict && !attrs && !dump &&
                           PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__dataclass_fields__");
    py::list slots;
    if (!list && !dict && !attrs && !dump && !dataclass) {
      slots = slot_names(v);
      if (slots.empty()) return text_value(masked_str(py::str(v)));  // a leaf: no structure to walk
    }
    if (const char* m = marker(v, depth + 1)) return py::str(m);
    path.push_back(o);
    Visit visit{path};
    if (list) return sequence(v, depth + 1);
    py::dict out;
    if (dict) {
      items(out, v, [&](py::object k, py::object e) {
        // The message journal keeps the keys that JSON writes as they are.
        const bool as_is = message && (k.is_none() || PyLong_Check(k.ptr()) || PyFloat_Check(k.ptr()));
        entry(out, as_is ? k : key_text(k), e, depth + 1);
      });
      return out;
    }
    out["_type"] = jr::type_name(v);
    if (attrs) {
      items(out, *attrs, [&](py::object k, py::object e) {
        py::object key = key_text(k);
        if (PyUnicode_GET_LENGTH(key.ptr()) == 0 || PyUnicode_READ_CHAR(key.ptr(), 0) != '_') entry(out, key, e, depth + 1);
      });
    } else if (dump) {
      // The same rule as a dictionary's: any key as its masked text.
      items(out, (*dump)(), [&](py::object k, py::object e) { entry(out, key_text(k), e, depth + 1); });
    } else if (dataclass) {
      py::list names;
      for (py::handle f : cached("dataclasses", "fields")(v)) names.append(f.attr("name"));
      attributes(out, v, names, depth + 1);
    } else {
      attributes(out, v, slots, depth + 1);
    }
    return out;
  }
};

// The walk that hook's _serialize_value continues through super() on this thread, or null.
ValueWalk* continued(py::handle hook) {
  if (!t_walk || !hook || !t_walk->self.is(hook)) return nullptr;
  return t_walk;
}

py::object walk_value(py::handle v, py::handle hook, bool message, std::string* problem) {
  if (ValueWalk* w = continued(hook)) return w->value(v, t_walk_depth);
  ValueWalk w(hook, bool(hook), message);
  py::object out = w.value(v, 0);
  if (problem) *problem = w.problem;
  return out;
}

}  // namespace tarvik::bind::journal

namespace {

using jr::ValueWalk;

py::object serialize_value(py::handle self, py::handle v) {
  if (ValueWalk* w = jr::continued(self)) return w->value(v, jr::t_walk_depth);
  ValueWalk w(self, jr::overrides(self, g_logger_type, "_serialize_value"), false);
  return w.value(v, 0);
}

// A value for a record: its serialised form, with one line on standard error when a part of it
// is written as its error; when the serialiser itself fails (a derived class's), its type and
// the error, never its text form (which may show what the walk would have masked).
py::object safe_value(py::handle self, py::handle v, const std::string& what, const std::string& method) {
  std::string reason;
  try {
    if (jr::overrides(self, g_logger_type, "_serialize_value")) return self.attr("_serialize_value")(v);
    ValueWalk w(self, false, false);
    py::object out = w.value(v, 0);
    if (!w.problem.empty()) error_line("Cannot serialise " + what + " of " + method + ": " + w.problem);
    return out;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    reason = describe(e);
  } catch (const tarvik::Error& e) {
    reason = describe(e);
  }
  error_line("Cannot serialise " + what + " of " + method + ": " + reason);
  py::dict entry;
  entry["_type"] = jr::type_name(v);
  entry["_error"] = reason;
  return entry;
}

// An argument for the record, under its name as the record's key (`key`: the name's masked text).
py::object arg_value(py::handle self, py::handle name, py::handle key, py::handle v, const std::string& method) {
  if (jr::masks(name, v)) return redacted();
  return safe_value(self, v, "argument '" + printable_text(key) + "'", method);
}

// An argument's name as the record's key: a dictionary key's text, masked.
py::object arg_key(py::handle name) { return jr::journal_key(name); }

// The parameter names of func's signature, kept per callable where they cannot change: a method
// whose function is a C function (the facade's operations; the names, or the failure to find them,
// per function), and a plain Python function or a method of one (per code object, which closures
// made in a loop share) that carries no __wrapped__ or __signature__ of its own.
PyObject* plain_function_code(PyObject* f) {
  if (!PyFunction_Check(f)) return nullptr;
  PyObject* dict = reinterpret_cast<PyFunctionObject*>(f)->func_dict;
  if (dict && PyDict_GET_SIZE(dict) > 0) {
    static PyObject* wrapped = PyUnicode_InternFromString("__wrapped__");
    static PyObject* signature = PyUnicode_InternFromString("__signature__");
    if (PyDict_Contains(dict, wrapped) != 0 || PyDict_Contains(dict, signature) != 0) {
      PyErr_Clear();
      return nullptr;
    }
  }
  return PyFunction_GET_CODE(f);
}

// The names from the first that a call's positional values take (a Python method's signature
// lists its first positional parameter).
py::tuple names_from(py::handle all, std::size_t first) {
  if (first == 0) return py::reinterpret_borrow<py::tuple>(all);
  PyObject* t = PyTuple_GetSlice(all.ptr(), static_cast<Py_ssize_t>(first), PY_SSIZE_T_MAX);
  if (!t) throw py::error_already_set();
  return py::reinterpret_steal<py::tuple>(t);
}

py::tuple parameter_names(py::handle func) {
  static PyObject* known = PyDict_New();  // key -> tuple of names, or None; kept for the process
  PyObject* key = nullptr;
  bool bound = false;
  PyObject* f = func.ptr();
  if (PyMethod_Check(f)) {
    f = PyMethod_GET_FUNCTION(f);
    bound = true;
  }
  if (PyCFunction_Check(f) && bound) key = f;
  else if (PyObject* code = plain_function_code(f)) key = code;
  // A Python method's names include its first positional parameter.
  std::size_t skip = bound && key && key != f && reinterpret_cast<PyCodeObject*>(key)->co_argcount > 0 ? 1 : 0;
  if (key && known) {
    PyObject* hit = PyDict_GetItemWithError(known, key);
    if (hit == Py_None) throw py::value_error("no signature found for " + printable_text(py::repr(func)));
    if (hit) return names_from(hit, skip);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (PyDict_GET_SIZE(known) > 4096) PyDict_Clear(known);  // code objects of passing modules
  }
  py::tuple all;
  try {
    py::object sig = cached("inspect", "signature")(skip ? py::handle(f) : func);
    all = py::tuple(py::list(sig.attr("parameters")));
  } catch (py::error_already_set& e) {
    if (key && known && e.matches(PyExc_ValueError)) PyDict_SetItem(known, key, Py_None);
    throw;
  }
  if (key && known && PyDict_SetItem(known, key, all.ptr()) != 0) throw py::error_already_set();
  return names_from(all, skip);
}

py::object serialize_args(py::handle self, py::handle func, py::handle args, py::handle kwargs) {
  std::string method = callable_name(func);
  py::tuple pos = py::tuple(py::reinterpret_borrow<py::object>(args));
  py::list kw = kwargs.is_none() || (PyDict_Check(kwargs.ptr()) && PyDict_GET_SIZE(kwargs.ptr()) == 0) ? py::list() : items_of(kwargs);
  py::dict out;
  auto keywords = [&](py::dict& into) {
    for (py::handle item : kw) {
      py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
      py::object key = arg_key(kv[0]);
      into[key] = arg_value(self, kv[0], key, kv[1], method);
    }
  };
  try {
    py::tuple names = parameter_names(func);
    std::size_t n = std::min(names.size(), pos.size());
    for (std::size_t i = 0; i < n; ++i) {
      py::handle name = names[i];
      if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "self") == 0) continue;
      py::object key = arg_key(name);
      out[key] = arg_value(self, name, key, pos[i], method);
    }
    keywords(out);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    // Without names, every positional value is kept (masked by what it holds).
    py::list rest;
    for (std::size_t i = 0; i < pos.size(); ++i) rest.append(safe_value(self, pos[i], "an argument", method));
    py::dict named;
    keywords(named);
    out["_args"] = rest;
    out["_kwargs"] = named;
  }
  return out;
}

py::dict exception_entry(py::handle exc) {
  py::dict e;
  e["type"] = jr::type_name(exc);
  e["message"] = cj::journal_text(printable_text(exc));
  return e;
}

// ---- records --------------------------------------------------------------------------------

py::object write_record(py::handle self, py::handle record) {
  std::string text, error;
  jr::encode_record(record, text, error);
  jr::write_text(*cpp(self).file, std::move(text), error);
  return py::none();
}

// Writes a record that this module built: a value the JSON text cannot represent is written as
// its text form, with one line, rather than losing the record.
void write_call_record(py::handle self, py::handle record, const std::string& method) {
  // Several drones' facades journal to one day's file: each record names its drone (last key).
  const py::object drone = current_drone_id(cpp(self));
  if (!drone.is_none() && PyDict_SetItemString(record.ptr(), "drone_id", drone.ptr()) < 0)
    throw py::error_already_set();
  // Its address too: drones that say the same id are told apart by it.
  const py::object address = cpp(self).drone_address;
  if (address && !address.is_none() && PyDict_SetItemString(record.ptr(), "drone_address", address.ptr()) < 0)
    throw py::error_already_set();
  if (jr::overrides(self, g_logger_type, "_write_record")) {
    self.attr("_write_record")(record);
    return;
  }
  std::string problem;
  std::string text = tarvik::bind::json::dumps(record, {tarvik::json::kCompact, true}, &problem);
  if (!problem.empty()) error_line("Value written as text in the record of " + method + ": " + problem);
  jr::write_text(*cpp(self).file, std::move(text), "");
}

py::object call(py::handle func, py::handle args, py::handle kwargs) {
  PyObject* r = PyObject_Call(func.ptr(), args.ptr(), kwargs.is_none() ? nullptr : kwargs.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

void log_call(py::handle self, py::handle method_name, py::handle args, py::handle result, py::handle success,
              py::handle exception, py::handle elapsed_sec) {
  if (!PyBool_Check(success.ptr()))
    throw tarvik::TypeError("success must be a bool, not '" + jr::type_name(success) + "'");
  if (!truthy(field(self, &CommandLoggerPy::enabled, "_enabled"))) return;
  int ex = PySequence_Contains(field(self, &CommandLoggerPy::exclude_methods, "exclude_methods").ptr(), method_name.ptr());
  if (ex < 0) throw py::error_already_set();
  if (ex) return;
  std::string method = masked_text(printable_text(method_name));
  jr::Budget budget;
  jr::BudgetScope scope(budget);
  py::dict rec;
  rec["timestamp"] = lg::iso_timestamp(lg::now());
  rec["method"] = PyUnicode_Check(method_name.ptr()) ? masked_str(method_name) : py::object(py::str(method));
  rec["success"] = success;
  if (truthy(args) && truthy(field(self, &CommandLoggerPy::log_args, "log_args"))) {
    py::dict a;
    for (py::handle item : args.attr("items")()) {
      py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
      // Names follow the rule of a dictionary's keys at any depth: their masked text.
      py::object key = arg_key(kv[0]);
      a[key] = arg_value(self, PyUnicode_Check(kv[0].ptr()) ? py::handle(kv[0]) : py::handle(key), key, kv[1], method);
    }
    rec["args"] = a;
  }
  if (!result.is_none() && truthy(field(self, &CommandLoggerPy::log_result, "log_result")))
    rec["result"] = safe_value(self, result, "the result", method);
  if (!exception.is_none() && truthy(field(self, &CommandLoggerPy::log_exceptions, "log_exceptions")))
    rec["exception"] = exception_entry(exception);
  if (!elapsed_sec.is_none()) rec["elapsed_sec"] = cached("builtins", "round")(elapsed_sec, 4);
  write_call_record(self, rec, method);
}

// round(secs, 4) as the host computes it, without calling it.
py::object rounded_seconds(double secs) { return py::float_(cj::rounded_seconds(secs)); }

// Runs `fn`, a step of a call's record: its failure is one line naming the call (`who()`) and
// false; an interrupt passes on.
template <class Who, class Fn>
bool logging_step(Who&& who, Fn&& fn) {
  std::string reason;
  try {
    return fn();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    reason = describe(e);
  } catch (const tarvik::Error& e) {
    reason = describe(e);
  } catch (const std::exception& e) {
    reason = masked_text(e.what());
  }
  error_line("Error logging call of " + who() + ": " + reason);
  return false;
}

// One journalled call's record, opened before the call and finished by its end (the call's
// result, or its error). Opened in place by the wrapper of log(); the asyncio face opens one when
// an awaited command is sent and finishes it when the await ends.
struct CallRecord {
  py::object self;
  std::string method;
  py::dict rec;
  jr::Budget budget;  // the arguments and the result share one
  std::chrono::steady_clock::time_point start;
  bool open = false;

  // The record's first steps; false when the call goes unrecorded (journal off, method excluded,
  // or one of these steps failed). The call itself runs once, after them, in every case.
  bool begin(py::handle journal, py::handle func, py::handle args, py::handle kwargs) {
    self = py::reinterpret_borrow<py::object>(journal);
    return logging_step([&] { return method.empty() ? callable_name(func) : method; }, [&] {
      if (!truthy(field(self, &CommandLoggerPy::enabled, "_enabled"))) return false;
      static PyObject* name_attr = PyUnicode_InternFromString("__name__");
      std::optional<py::object> name = jr::optional_attr(func, name_attr);
      py::object shown = name && PyUnicode_Check(name->ptr()) ? masked_str(*name) : py::str(masked_text(callable_name(func)));
      method = jr::utf8_text(shown);
      int ex = PySequence_Contains(field(self, &CommandLoggerPy::exclude_methods, "exclude_methods").ptr(), shown.ptr());
      if (ex < 0) throw py::error_already_set();
      if (ex) return false;
      start = std::chrono::steady_clock::now();
      rec["timestamp"] = lg::iso_timestamp(lg::now());
      // A name that UTF-8 cannot hold is written with its escapes.
      rec["method"] = PyUnicode_IS_ASCII(shown.ptr()) ? shown : py::object(py::str(method));
      if (truthy(field(self, &CommandLoggerPy::log_args, "log_args"))) {
        try {
          jr::BudgetScope scope(budget);
          rec["args"] = step(self, "_serialize_args", serialize_args, func, args, kwargs);
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_Exception)) throw;
          std::string reason = describe(e);
          error_line("Cannot serialise the arguments of " + method + ": " + reason);
          py::dict entry;
          entry["_error"] = reason;
          rec["args"] = entry;
        }
      }
      open = true;
      return true;
    });
  }

  void write() {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rec["elapsed_sec"] = rounded_seconds(secs);
    write_call_record(self, rec, method);
  }

  // The call raised `exc`: an Exception is the failure recorded; any other (an interrupt, a
  // cancel) leaves the record without an outcome. The caller raises `exc` on unchanged; a forced
  // unwind from the journal's steps is raised instead (chained to it).
  void failed(py::handle exc) {
    if (!std::exchange(open, false)) return;
    try {
      if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_Exception)) {
        if (truthy(field(self, &CommandLoggerPy::log_exceptions, "log_exceptions"))) rec["exception"] = exception_entry(exc);
        rec["success"] = false;
      }
      write();
    } catch (py::error_already_set& inner) {
      if (!inner.matches(PyExc_Exception)) {
        if (inner.value().ptr() != exc.ptr()) PyException_SetContext(inner.value().ptr(), Py_NewRef(exc.ptr()));
        throw;
      }
      error_line("Error logging call of " + method + ": " + describe(inner));
    } catch (const std::exception& inner) {
      error_line("Error logging call of " + method + ": " + inner.what());
    }
  }

  void succeeded(py::handle result) {
    if (!std::exchange(open, false)) return;
    logging_step([&] { return method; }, [&] {
      if (truthy(field(self, &CommandLoggerPy::log_result, "log_result"))) {
        jr::BudgetScope scope(budget);
        rec["result"] = safe_value(self, result, "the result", method);
      }
      rec["success"] = true;
      write();
      return true;
    });
  }
};

// One journalled call of func (the wrapper of log()).
py::object run_logged(py::handle self, py::handle func, py::handle args, py::handle kwargs) {
  CallRecord record;
  if (!record.begin(self, func, args, kwargs)) return call(func, args, kwargs);
  py::object result;
  try {
    result = call(func, args, kwargs);
  } catch (py::error_already_set& e) {
    record.failed(e.value());
    throw;
  }
  record.succeeded(result);
  return result;
}

// ---- wrappers -------------------------------------------------------------------------------

// What update_wrapper copies from a method whose function is a C function: those attributes
// cannot change, so they are read once per function (the facade's operations, fetched for every
// journalled call).
PyObject* c_method_attributes(py::handle wrapped) {
  if (!PyMethod_Check(wrapped.ptr()) || !PyCFunction_Check(PyMethod_GET_FUNCTION(wrapped.ptr()))) return nullptr;
  static PyObject* known = PyDict_New();  // C function -> dict of attributes; kept for the process
  if (!known) return nullptr;
  PyObject* key = PyMethod_GET_FUNCTION(wrapped.ptr());
  PyObject* hit = PyDict_GetItemWithError(known, key);
  if (hit) return hit;
  if (PyErr_Occurred()) throw py::error_already_set();
  py::dict attrs;
  for (py::handle name : cached("functools", "WRAPPER_ASSIGNMENTS"))
    if (std::optional<py::object> value = jr::optional_attr(wrapped, name)) attrs[name] = *value;
  for (py::handle name : cached("functools", "WRAPPER_UPDATES")) {
    std::optional<py::object> extra = jr::optional_attr(wrapped, name);
    if (extra && !(PyDict_Check(extra->ptr()) && PyDict_GET_SIZE(extra->ptr()) == 0)) return nullptr;
  }
  if (PyDict_SetItem(known, key, attrs.ptr()) != 0) throw py::error_already_set();
  return attrs.ptr();
}

// functools.update_wrapper(wrapper, wrapped), step for step, without the Python-level call.
void update_wrapper(py::handle wrapper, py::handle wrapped) {
  if (PyObject* attrs = c_method_attributes(wrapped)) {
    if (PyObject* got = PyObject_GenericGetDict(wrapper.ptr(), nullptr)) {
      py::object dict = py::reinterpret_steal<py::object>(got);
      static PyObject* wrapped_name = PyUnicode_InternFromString("__wrapped__");
      if (PyDict_Update(dict.ptr(), attrs) != 0) throw py::error_already_set();
      if (PyDict_SetItem(dict.ptr(), wrapped_name, wrapped.ptr()) != 0) throw py::error_already_set();
      return;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();  // no instance dict: the attributes one by one
  }
  for (py::handle name : cached("functools", "WRAPPER_ASSIGNMENTS")) {
    std::optional<py::object> value = jr::optional_attr(wrapped, name);
    if (value && PyObject_SetAttr(wrapper.ptr(), name.ptr(), value->ptr()) != 0) throw py::error_already_set();
  }
  for (py::handle name : cached("functools", "WRAPPER_UPDATES")) {
    std::optional<py::object> extra = jr::optional_attr(wrapped, name);
    if (extra) wrapper.attr(name).attr("update")(*extra);  // update({}) changes nothing
  }
  wrapper.attr("__wrapped__") = wrapped;
}

py::object make_call(CallKind kind, py::handle journal, py::handle func) {
  LoggedCall* c = PyObject_GC_New(LoggedCall, g_call_type);
  if (!c) throw py::error_already_set();
  c->kind = kind;
  c->journal = Py_NewRef(journal.ptr());
  c->func = Py_NewRef(func.ptr());
  c->dict = nullptr;
  c->weaklist = nullptr;
  PyObject_GC_Track(c);
  py::object w = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(c));
  try {
    update_wrapper(w, func);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    w.attr("__wrapped__") = func;
  }
  return w;
}

// The class's own log(), to tell a replaced one (patched on the class) from it.
PyObject* g_own_log = nullptr;

// The facade's attribute hook, for a journal of exactly this class with its own log(): `value`
// itself when the journal lets its calls through unrecorded (a method named in exclude_methods),
// else what log() returns. Null with no error set: the hook takes the general way.
PyObject* wrap_for_facade(PyObject* journal, PyObject* value) {
  return tarvik::bind::c_entry([&]() -> PyObject* {
    static PyObject* log_name = PyUnicode_InternFromString("log");
    if (Py_TYPE(journal) != g_logger_type || tarvik::bind::type_lookup(g_logger_type, log_name) != g_own_log) return nullptr;
    if (PyMethod_Check(value)) {
      static PyObject* name_attr = PyUnicode_InternFromString("__name__");
      PyObject* name = PyObject_GetAttr(PyMethod_GET_FUNCTION(value), name_attr);
      int r = name && PyUnicode_Check(name) ? PySequence_Contains(cpp(journal).exclude_methods.ptr(), name) : -1;
      Py_XDECREF(name);
      if (r < 0) PyErr_Clear();
      if (r == 1) return Py_NewRef(value);
    }
    return make_call(CallKind::Direct, journal, value).release().ptr();
  });
}

// Whether the journal's own log() can be run in place (no derived class replaces it).
bool runs_in_place(py::handle journal) {
  int r = PyObject_IsInstance(journal.ptr(), reinterpret_cast<PyObject*>(g_logger_type));
  if (r < 0) throw py::error_already_set();
  return r == 1 && !jr::overrides(journal, g_logger_type, "log");
}

py::object through_journal(py::handle journal, py::handle func, py::handle args, py::handle kwargs) {
  if (runs_in_place(journal)) return run_logged(journal, func, args, kwargs);
  return call(journal.attr("log")(func), args, kwargs);
}

py::object logged_manual_fly(py::handle journal, py::handle func, py::handle args, py::handle kwargs) {
  py::object logger = py::reinterpret_borrow<py::object>(journal);
  py::cpp_function frame_logger(
      [logger](py::object x, py::object y, py::object z, py::object r, py::object frame_idx, py::object success) {
        py::dict a;
        a["x"] = x;
        a["y"] = y;
        a["z"] = z;
        a["r"] = r;
        a["frame"] = frame_idx;
        try {
          // success must be a bool: a link of the caller's own may answer with any truth value.
          logger.attr("log_call")(py::arg("method_name") = "manual_control_frame", py::arg("args") = a,
                                  py::arg("result") = success, py::arg("success") = py::bool_(truthy(success)));
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_Exception)) throw;
          error_line("Error logging manual_control_frame: " + describe(e));
        }
      },
      py::name("frame_logger"), py::arg("x"), py::arg("y"), py::arg("z"), py::arg("r"), py::arg("frame_idx"),
      py::arg("success"));
  py::dict kw = kwargs.is_none() ? py::dict() : py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs.ptr()));
  py::object user = kw.contains("on_frame") ? py::object(kw["on_frame"]) : py::none();
  if (truthy(user)) {
    py::object fl = frame_logger;
    kw["on_frame"] = py::cpp_function(
        [fl, user](py::object x, py::object y, py::object z, py::object r, py::object idx, py::object ok) {
          fl(x, y, z, r, idx, ok);
          tarvik::bind::call_user(user, {x, y, z, r, idx, ok});
        },
        py::name("combined_callback"), py::arg("x"), py::arg("y"), py::arg("z"), py::arg("r"), py::arg("idx"),
        py::arg("ok"));
  } else {
    kw["on_frame"] = frame_logger;
  }
  return through_journal(journal, func, args, kw);
}

// args: a tuple; kwargs: a dict or None.
py::object call_logged(LoggedCall& c, py::handle args, py::handle kwargs) {
  if (!c.func || !c.journal) {
    PyErr_SetString(PyExc_ReferenceError, "the wrapped callable is gone");
    throw py::error_already_set();
  }
  // Held for the call: a record's walk may run code that clears the wrapper.
  py::object journal = py::reinterpret_borrow<py::object>(c.journal), func = py::reinterpret_borrow<py::object>(c.func);
  switch (c.kind) {
    case CallKind::Direct: return run_logged(journal, func, args, kwargs);
    case CallKind::ProxyMethod: return through_journal(journal, func, args, kwargs);
    case CallKind::ProxyManualFly: return logged_manual_fly(journal, func, args, kwargs);
  }
  return py::none();
}

// ---- the wrapper's type ---------------------------------------------------------------------

int call_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* c = reinterpret_cast<LoggedCall*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(c->journal);
  Py_VISIT(c->func);
  Py_VISIT(c->dict);
  return 0;
}

int call_clear(PyObject* self) {
  auto* c = reinterpret_cast<LoggedCall*>(self);
  Py_CLEAR(c->journal);
  Py_CLEAR(c->func);
  Py_CLEAR(c->dict);
  return 0;
}

void call_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (reinterpret_cast<LoggedCall*>(self)->weaklist) PyObject_ClearWeakRefs(self);
  call_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* call_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
  return tarvik::bind::c_entry([&]() -> PyObject* {
    return call_logged(*reinterpret_cast<LoggedCall*>(self), args, kwargs ? py::handle(kwargs) : py::handle(Py_None))
        .release()
        .ptr();
  });
}

// Read through an instance, the wrapper binds to it like a function.
PyObject* call_get(PyObject* self, PyObject* instance, PyObject* /*owner*/) {
  if (!instance || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

PyObject* call_repr(PyObject* self) {
  return tarvik::bind::c_entry([&]() -> PyObject* {
    PyObject* func = reinterpret_cast<LoggedCall*>(self)->func;
    std::string shown = func ? printable_text(py::repr(func)) : "<gone>";
    return py::str("<logged " + shown + ">").release().ptr();
  });
}

PyTypeObject* make_call_type() {
  static PyMemberDef members[] = {
      {"__dictoffset__", T_PYSSIZET, offsetof(LoggedCall, dict), READONLY, nullptr},
      {"__weaklistoffset__", T_PYSSIZET, offsetof(LoggedCall, weaklist), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  static PyGetSetDef getset[] = {
      {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr}};
  static char doc[] = "A journalled callable: runs the wrapped callable and journals each call.";
  static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&call_dealloc)},
                                {Py_tp_traverse, reinterpret_cast<void*>(&call_traverse)},
                                {Py_tp_clear, reinterpret_cast<void*>(&call_clear)},
                                {Py_tp_call, reinterpret_cast<void*>(&call_slot)},
                                {Py_tp_descr_get, reinterpret_cast<void*>(&call_get)},
                                {Py_tp_repr, reinterpret_cast<void*>(&call_repr)},
                                {Py_tp_members, members},
                                {Py_tp_getset, getset},
                                {Py_tp_doc, doc},
                                {0, nullptr}};
  static PyType_Spec spec = {"tarvik.logging.command_logger.LoggedCall", sizeof(LoggedCall), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) throw py::error_already_set();
  return reinterpret_cast<PyTypeObject*>(type);
}

// ---- garbage collection of the Python objects that the wrappers hold -------------------------

template <class T, bool WithDict>
void gc_setup(PyHeapTypeObject* heap) {
  auto* type = &heap->ht_type;
  type->tp_flags |= Py_TPFLAGS_HAVE_GC;
  type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
    if constexpr (WithDict) {
      if (int r = py::detail::pybind11_traverse(self, visit, arg)) return r;
    } else {
      Py_VISIT(Py_TYPE(self));
    }
    if (py::detail::is_holder_constructed(self)) {
      auto& v = py::cast<T&>(py::handle(self));
      for (PyObject* o : v.held()) Py_VISIT(o);
    }
    return 0;
  };
  type->tp_clear = [](PyObject* self) -> int {
    if constexpr (WithDict) py::detail::pybind11_clear(self);
    if (py::detail::is_holder_constructed(self)) py::cast<T&>(py::handle(self)).release_all();
    return 0;
  };
}

}  // namespace

TARVIK_PY_MODULE(logging_command_logger, "tarvik.logging.command_logger", m) {
  py::module_::import("tarvik.logging.file_logger");  // the journal file class

  py::class_<CommandLoggerPy> cls(m, "CommandLogger",
                                  "Journal of facade calls: one JSON Lines file per local day, "
                                  "<prefix>_<date>.jsonl in log_dir.");
  g_logger_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  cls.def(py::init([](py::handle log_dir, py::handle prefix, py::object log_args, py::object log_result,
                      py::object log_exceptions, py::object exclude_methods) {
            std::string dir = jr::path_text(log_dir);
            if (!PyUnicode_Check(prefix.ptr()))
              throw tarvik::TypeError("prefix must be a str, not '" + jr::type_name(prefix) + "'");
            std::string pre = py::str(prefix);
            cj::check_prefix(pre);
            if (exclude_methods.is_none() || !truthy(exclude_methods)) {
              py::set s;
              for (const char* n : cj::default_excluded()) s.add(n);
              exclude_methods = s;
            }
            auto file = std::make_shared<lg::DailyFile>(std::string(cj::kTag), dir, pre + "_");
            return CommandLoggerPy{file, pre, py::object(), log_args, log_result, log_exceptions, exclude_methods,
                                   py::bool_(true), py::none()};
          }),
          py::arg("log_dir") = "logs", py::arg("prefix") = "commands", py::arg("log_args") = true,
          py::arg("log_result") = true, py::arg("log_exceptions") = true, py::arg("exclude_methods") = py::none())
      .def_property_readonly("log_dir", [](CommandLoggerPy& self) {
        if (!self.log_dir) self.log_dir = jr::path_object(self.file->dir());
        return self.log_dir;
      })
      .def_readonly("prefix", &CommandLoggerPy::prefix)
      .def_readwrite("log_args", &CommandLoggerPy::log_args)
      .def_readwrite("log_result", &CommandLoggerPy::log_result)
      .def_readwrite("log_exceptions", &CommandLoggerPy::log_exceptions)
      .def_readwrite("exclude_methods", &CommandLoggerPy::exclude_methods)
      .def_readwrite("_enabled", &CommandLoggerPy::enabled)
      .def_property("drone_id", [](const CommandLoggerPy& self) -> Typed<"int | None"> {
        return py::reinterpret_borrow<Typed<"int | None">>(current_drone_id(self));
      }, [](CommandLoggerPy& self, Typed<"int | None"> id) {
        if (!id.is_none() && (!PyLong_Check(id.ptr()) || PyBool_Check(id.ptr())))
          throw py::type_error("drone_id must be an int or None");
        self.drone_id = id;
        self.drone_of = py::none();
      }, "The id of the drone whose calls this journal records, named in every record (its last key "
         "\"drone_id\") while set; the facade sets it when it connects.")
      .def_property("drone_address", [](const CommandLoggerPy& self) -> Typed<"str | None"> {
        return py::reinterpret_borrow<Typed<"str | None">>(self.drone_address);
      }, [](CommandLoggerPy& self, Typed<"str | None"> address) {
        if (!address.is_none() && !PyUnicode_Check(address.ptr()))
          throw py::type_error("drone_address must be the drone's IP address as text, or None");
        self.drone_address = address;
      }, "The IP address (text) of the drone whose calls this journal records, named in every record (key "
         "\"drone_address\") while set; the facade sets it when it connects.")
      .def_readwrite("_drone_of", &CommandLoggerPy::drone_of,
                     "The link whose current drone_id names each record (the facade's, while connected).")
      .def_property_readonly("_current_date", [](CommandLoggerPy& self) { return jr::date_object(self.file->current_date()); })
      .def_property_readonly("_file_handle", [](CommandLoggerPy& self) { return jr::file_handle(self.file); })
      .def("enable", [](CommandLoggerPy& self) { self.enabled = py::bool_(true); }, "Turns journalling on.")
      .def("disable", [](CommandLoggerPy& self) { self.enabled = py::bool_(false); }, "Turns journalling off.")
      .def("log", [](py::object self, py::object func) { return make_call(CallKind::Direct, self, func); },
           py::arg("func"), "A wrapper that runs func and journals each call of it.")
      .def("log_call",
           [](py::object self, py::object method_name, py::object args, py::object result, py::object success,
              py::object exception, py::object elapsed_sec) {
             log_call(self, method_name, args, result, success, exception, elapsed_sec);
           },
           py::arg("method_name"), py::arg("args") = py::none(), py::arg("result") = py::none(),
           py::arg("success") = true, py::arg("exception") = py::none(), py::arg("elapsed_sec") = py::none(),
           "Journals one call from explicit values.")
      .def("_serialize_args",
           [](py::object self, py::object func, py::object args, py::object kwargs) {
             return serialize_args(self, func, args, kwargs);
           },
           py::arg("func"), py::arg("args"), py::arg("kwargs"))
      .def("_serialize_value", [](py::object self, py::object value) { return serialize_value(self, value); },
           py::arg("value"))
      .def("_write_record", [](py::object self, py::object record) { write_record(self, record); }, py::arg("record"))
      .def("_rotate_file", [](CommandLoggerPy& self, py::object new_date) {
             lg::Date d = jr::date_from(new_date);
             tarvik::bind::GilRelease release;
             self.file->rotate(d);
           }, py::arg("new_date"))
      .def("close", [](CommandLoggerPy& self) {
        tarvik::bind::GilRelease release;
        self.file->close();
      }, "Closes the current file; a later record opens the day's file again.");

  g_call_type = make_call_type();
  m.add_object("LoggedCall", reinterpret_cast<PyObject*>(g_call_type));

  py::class_<LoggingWrapperPy> wrapper_cls(m, "LoggingWrapper", py::custom_type_setup(&gc_setup<LoggingWrapperPy, false>),
                               "A proxy that journals the calls of the wrapped object's public methods.");
  wrapper_cls
      .def(py::init([](py::object wrapped, py::object cmd_logger) { return LoggingWrapperPy{wrapped, cmd_logger}; }),
           py::arg("wrapped"), py::arg("cmd_logger"))
      .def_readwrite("_wrapped", &LoggingWrapperPy::wrapped)
      .def_readwrite("_logger", &LoggingWrapperPy::logger);
  // Any attribute name, lone surrogates too.
  wrapper_cls.def("__getattr__", [](LoggingWrapperPy& self, py::str name) -> py::object {
        py::object attr = self.wrapped.attr(name);
        const bool hidden = PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_';
        if (hidden || !PyCallable_Check(attr.ptr())) return attr;
        const bool fly = PyUnicode_CompareWithASCIIString(name.ptr(), "manual_fly") == 0;
        return make_call(fly ? CallKind::ProxyManualFly : CallKind::ProxyMethod, self.logger, attr);
      }, py::arg("name"));

  g_own_log = Py_XNewRef(tarvik::bind::type_lookup(g_logger_type, py::str("log").ptr()));  // kept for the process
  // For the facade's attribute hook (velkiron).
  m.attr("_facade_wrap") = py::capsule(reinterpret_cast<void*>(&wrap_for_facade), "tarvik.logging.command_logger._facade_wrap");

  py::class_<CallRecord, std::shared_ptr<CallRecord>>(m, "_CallRecord", "A journalled call's record, open until the call ends.")
      .def_property_readonly("open", [](const CallRecord& r) { return r.open; })
      .def("end",
           [](CallRecord& r, py::object result, py::object error) {
             if (error.is_none()) r.succeeded(result);
             else r.failed(error);
           },
           py::arg("result"), py::arg("error"),
           "Finishes the record: the call's result (error None), or the error it ended with (a cancel as an "
           "interrupt). Once; later calls do nothing.");
  // For the asyncio face: a journalled facade method awaited from its own call. Gives (method,
  // record) with the record opened as the wrapper opens it (None: the call goes unrecorded), or
  // None when the journal cannot run in place (a wrapper of another kind, log() replaced).
  m.def("_open_awaited", [](py::object wrapper, py::object args, py::object kwargs) -> py::object {
    if (Py_TYPE(wrapper.ptr()) != g_call_type) return py::none();
    LoggedCall& c = *reinterpret_cast<LoggedCall*>(wrapper.ptr());
    if (c.kind != CallKind::Direct || !c.func || !c.journal || !runs_in_place(c.journal)) return py::none();
    py::object func = py::reinterpret_borrow<py::object>(c.func);
    auto record = std::make_shared<CallRecord>();
    if (!record->begin(py::reinterpret_borrow<py::object>(c.journal), func, args, kwargs)) return py::make_tuple(func, py::none());
    return py::make_tuple(func, py::cast(record));
  }, py::arg("wrapper"), py::arg("args"), py::arg("kwargs"));

  m.def("create_logging_wrapper",
        [wrapper_cls](py::object obj, py::object logger) { return wrapper_cls(obj, logger); },
        py::arg("obj"), py::arg("logger"), "A logging proxy for obj that journals its calls into logger.");

  // The typing variables of log()'s signature, made when first asked for.
  m.def("__getattr__", [](const std::string& name) -> py::object {
    py::module_ self = py::module_::import("tarvik.logging.command_logger");
    if (name == "P" || name == "R") {
      py::module_ typing = py::module_::import("typing");
      py::object v = name == "P" ? typing.attr("ParamSpec")("P") : typing.attr("TypeVar")("R");
      v.attr("__module__") = "tarvik.logging.command_logger";
      self.attr(name.c_str()) = v;
      return v;
    }
    throw py::attribute_error("module 'tarvik.logging.command_logger' has no attribute '" + name + "'");
  });
}
