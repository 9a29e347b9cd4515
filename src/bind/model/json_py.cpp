/*
 * Writes Python objects as JSON text onto the end of a caller's string. append() runs one Writer,
 * whose value() picks the form by type and comes back to itself through sequence() and mapping()
 * for nested containers. What JSON cannot hold goes through fallback(), or through key() for dict
 * keys: strict mode raises, lenient mode writes a string and notes the first problem. When an
 * exception leaves append(), text already written is not taken back.
 */
#include "bind/model/json_py.hpp"

#include <algorithm>
#include <vector>

#include "tarvik/core/errors.hpp"
#include "tarvik/core/forced_unwind.hpp"

namespace tarvik::bind::json {
namespace {

namespace core = tarvik::json;

// PyType_GetName gives the bare name, while tp_name may carry a module prefix and serves only when
// the name cannot be had or encoded. No Python error is left pending.
std::string type_name(PyObject* o) {
  PyObject* n = PyType_GetName(Py_TYPE(o));
  if (!n) {
    PyErr_Clear();
    return Py_TYPE(o)->tp_name;
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(n, &len);
  std::string out = s ? std::string(s, static_cast<std::size_t>(len)) : std::string(Py_TYPE(o)->tp_name);
  if (!s) PyErr_Clear();
  Py_DECREF(n);
  return out;
}

// str(o) for the lenient writer; never raises.
std::string text_of(PyObject* o) {
  PyObject* s = PyObject_Str(o);
  if (s) {
    Py_ssize_t len = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &len);
    if (p) {
      std::string out(p, static_cast<std::size_t>(len));
      Py_DECREF(s);
      return out;
    }
    Py_DECREF(s);
  }
  // Reached when str() raised or its text has no UTF-8 form, as with a lone surrogate. The error
  // is cleared before type_name() calls into Python again.
  PyErr_Clear();
  return "<unprintable " + type_name(o) + ">";
}

// Serves one append() call: it refers to the caller's buffer and options, and is not reused after
// an exception, which leaves path_ unpopped.
class Writer {
 public:
  Writer(std::string& out, const Options& o, std::string* problem) : out_(out), opt_(o), problem_(problem) {}

  // `depth` counts the containers open around `o` and equals path_.size() on entry.
  void value(PyObject* o, int depth) {
    if (PyUnicode_Check(o)) return append_str(out_, o);
    if (o == Py_None) return void(out_ += "null");
    // bool is a subclass of int, so both constants must be caught before the integer test or they
    // would come out as numbers.
    if (o == Py_True) return void(out_ += "true");
    if (o == Py_False) return void(out_ += "false");
    if (PyLong_Check(o)) return integer(o);
    if (PyFloat_Check(o)) return core::append_float(out_, PyFloat_AsDouble(o));
    bool list = PyList_Check(o), tuple = PyTuple_Check(o), dict = PyDict_Check(o);
    if (!list && !tuple && !dict) return fallback(o, core::not_serializable_text(type_name(o)), false);
    if (depth + 1 > core::kMaxDepth) return fallback(o, core::too_deep_text(), true, "<nested too deeply>");
    // Compares identity with the open containers only, so one list met twice side by side is
    // written twice and is no cycle.
    if (std::find(path_.begin(), path_.end(), o) != path_.end())
      return fallback(o, std::string(core::kCircularText), true, "<circular reference>");
    path_.push_back(o);
    if (dict) mapping(o, depth + 1);
    else sequence(o, list, depth + 1);
    path_.pop_back();
  }

 private:
  void integer(PyObject* o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // -1 is both a valid value and the error mark, hence the check for a pending error.
    if (!overflow && !(v == -1 && PyErr_Occurred())) return core::append_int(out_, v);
    PyErr_Clear();
    // The host writes int.__repr__ of the value, whatever the subclass says.
    PyObject* r = PyLong_Type.tp_repr(o);
    // Fails, for one, when the integer has more digits than the host converts to text; that is
    // raised in lenient mode too.
    if (!r) throw py::error_already_set();
    Py_ssize_t len = 0;
    const char* p = PyUnicode_AsUTF8AndSize(r, &len);
    if (p) out_.append(p, static_cast<std::size_t>(len));
    Py_DECREF(r);
    if (!p) throw py::error_already_set();
  }

  void sequence(PyObject* o, bool list, int depth) {
    out_ += '[';
    Py_ssize_t n = list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i) out_ += opt_.sep.item;
      PyObject* e = list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i);
      // In lenient mode an element's str() can remove it from the list, so it is held while being
      // written.
      Py_INCREF(e);
      try {
        value(e, depth);
      } catch (const tarvik::ForcedUnwind&) {
        // Listed ahead of the catch-all, so this exception passes without the release below.
        throw;
      } catch (...) {
        Py_DECREF(e);
        throw;
      }
      Py_DECREF(e);
      if (list) n = PyList_GET_SIZE(o);  // the lenient writer's str() may have changed it
    }
    out_ += ']';
  }

  void mapping(PyObject* o, int depth) {
    // Items of a dict subclass come from its items(), as the host's encoder takes them.
    py::object items = py::reinterpret_steal<py::object>(PyDict_CheckExact(o) ? PyDict_Items(o) : PyMapping_Items(o));
    if (!items) throw py::error_already_set();
    out_ += '{';
    // The list is a new one that holds its pairs, so a str() that changes the dict cannot disturb
    // the loop.
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* kv = PyList_GET_ITEM(items.ptr(), i);
      // Only a subclass's items() can get here with anything else; lenient mode raises as well.
      if (!PyTuple_Check(kv) || PyTuple_GET_SIZE(kv) != 2) throw TypeError("items must return 2-tuples");
      if (i) out_ += opt_.sep.item;
      key(PyTuple_GET_ITEM(kv, 0));
      out_ += opt_.sep.key;
      value(PyTuple_GET_ITEM(kv, 1), depth);
    }
    out_ += '}';
  }

  // Keys become strings, and equal texts are not merged: a dict with keys 1 and "1" gives two
  // members named "1".
  void key(PyObject* k) {
    if (PyUnicode_Check(k)) return append_str(out_, k);
    std::string t;
    if (PyFloat_Check(k)) core::append_float(t, PyFloat_AsDouble(k));
    else if (k == Py_True) t = "true";
    else if (k == Py_False) t = "false";
    else if (k == Py_None) t = "null";
    else if (PyLong_Check(k)) {
      // integer() writes to out_, so the text so far is parked in t. With out_ "{" and key 7, out_
      // becomes "7" and the swap back leaves "{" in out_ and "7" in t. A failure must swap back
      // too, or the caller's text would be lost with t.
      std::swap(t, out_);
      try {
        integer(k);
      } catch (const tarvik::ForcedUnwind&) {
        throw;
      } catch (...) {
        std::swap(t, out_);
        throw;
      }
      std::swap(t, out_);
    } else {
      std::string why = core::bad_key_text(type_name(k));
      if (!opt_.lenient) throw TypeError(why);
      note(why);
      t = text_of(k);
    }
    core::append_string(out_, t);
  }

  // Emptiness marks that nothing was noted yet, which is why append() clears the string first.
  void note(const std::string& why) {
    if (problem_ && problem_->empty()) *problem_ = why;
  }

  // `stand_in` replaces str(o) for cycles and deep nesting, so no str() runs over such a
  // container. Otherwise the whole object becomes one string, as a set {1} becomes "{1}".
  void fallback(PyObject* o, const std::string& why, bool value_error, const char* stand_in = nullptr) {
    if (!opt_.lenient) {
      if (value_error) throw ValueError(why);
      throw TypeError(why);
    }
    note(why);
    core::append_string(out_, stand_in ? std::string(stand_in) : text_of(o));
  }

  std::string& out_;
  const Options& opt_;
  std::string* problem_;
  // Borrowed pointers, outermost first; the caller, sequence() or the items list keeps each object
  // alive.
  std::vector<PyObject*> path_;
};

}  // namespace

// `str` must be a Python str, as the macros do not check it.
void append_str(std::string& out, py::handle str) {
  PyObject* s = str.ptr();
  if (PyUnicode_IS_ASCII(s)) {
    core::append_string(out, std::string_view(static_cast<const char*>(PyUnicode_DATA(s)),
                                              static_cast<std::size_t>(PyUnicode_GET_LENGTH(s))));
    return;
  }
  // Read by code point because a UTF-8 conversion would refuse lone surrogates.
  int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  out += '"';
  for (Py_ssize_t i = 0; i < n; ++i) core::append_code_point(out, static_cast<char32_t>(PyUnicode_READ(kind, data, i)));
  out += '"';
}

void append(std::string& out, py::handle obj, const Options& options, std::string* problem) {
  if (problem) problem->clear();
  Writer w(out, options, problem);
  w.value(obj.ptr(), 0);
}

std::string dumps(py::handle obj, const Options& options, std::string* problem) {
  std::string out;
  append(out, obj, options, problem);
  return out;
}

}  // namespace tarvik::bind::json
