// The checks of a number or flag argument that the drone's fields carry: read once, then a whole
// number, a truncated one or a 32-bit float in its range, or a truth value, else InvalidParameter
// naming the argument (header-only: the facade and the control server check every argument with
// these).
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bind/text_kind.hpp"

namespace tarvik::bind::args {

namespace py = pybind11;

// A number read once, so that every check and every use take the same value, by what it is:
// `plain` is an int for an integer of any type (by __index__: an int subclass's own value) and a
// float for any other real number (a float subclass's own value, others by __float__, also when
// their __index__ refuses, as a 0-d float array's does; beyond a float's range the infinity of its
// sign, a signalling NaN as NaN); `value` is it as a double.
struct Number {
  py::object plain;
  double value;
};

// One read of v: its number, or none and whether v claims to be one (a complex number, an
// __index__ or __float__ that failed other than by TypeError). Every check of an argument decides
// on this one read: reading v again may give another answer (a lazily filled proxy). A text of
// any face (str, bytes, numpy's text arrays and scalars) is no number.
struct NumberRead {
  std::optional<Number> n;
  bool claims = false;
};

namespace detail {
inline std::string type_name(py::handle v) { return Py_TYPE(v.ptr())->tp_name; }

// A complex number: Python's, or numpy's (whose float() drops the imaginary part).
inline bool complex_number(PyObject* o) {
  if (PyComplex_Check(o)) return true;
  std::string_view t = Py_TYPE(o)->tp_name;
  return t.starts_with("numpy.") && (t.find("complex") != std::string_view::npos || t == "numpy.clongdouble");
}

// A real floating scalar of numpy's (float16 to longdouble; float64 is a float too).
inline bool numpy_float(PyObject* o) {
  std::string_view t = Py_TYPE(o)->tp_name;
  return t.starts_with("numpy.float") || t == "numpy.longdouble";
}

inline bool has_float(PyObject* o) {
  return PyFloat_Check(o) || (Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float);
}

// Whether a number read is an integer.
inline bool integer(const Number& n) { return PyLong_Check(n.plain.ptr()); }

inline std::string range_text(long long lo, long long hi) {
  return "whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
}

// InvalidParameter(name, value, valid), raised. A value that cannot be shown (its repr raises) is
// shown as a placeholder naming its type; the error's `value` is the value all the same.
[[noreturn]] inline void invalid(const char* name, py::handle value, const std::string& valid) {
  py::object type = py::module_::import("tarvik.core.exceptions").attr("InvalidParameter");
  PyObject* err = PyObject_CallFunctionObjArgs(type.ptr(), py::str(name).ptr(), value.ptr(), py::str(valid).ptr(), nullptr);
  if (!err) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();  // KeyboardInterrupt
    PyErr_Clear();
    py::str placeholder("<" + type_name(value) + " object that cannot be shown>");
    py::object shown = type(py::str(name), placeholder, py::str(valid));
    shown.attr("value") = value;
    err = shown.release().ptr();
  }
  PyErr_SetObject(type.ptr(), err);
  Py_DECREF(err);
  throw py::error_already_set();
}

// The infinity of the sign of `v`, a real beyond a float's range.
inline double infinity_of_sign(PyObject* v) {
  static PyObject* zero = PyLong_FromLong(0);  // kept for the life of the process
  const int negative = PyObject_RichCompareBool(v, zero, Py_LT);
  if (negative < 0) throw py::error_already_set();
  return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
}

// An integer object's value when it lies in [lo, hi].
inline std::optional<long long> int_in(py::handle integer, long long lo, long long hi) {
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow || n < lo || n > hi) return std::nullopt;
  return n;
}
}  // namespace detail

// float(v), except that a real beyond a float's range is the infinity of its sign (not OverflowError)
// and a signalling NaN (Decimal('sNaN'), which float() refuses) is NaN.
inline double float_of(py::handle v) {
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_ValueError)) {
      // Decimal('sNaN') refuses float(): it is a NaN all the same.
      PyErr_Clear();
      return std::numeric_limits<double>::quiet_NaN();
    }
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    // A real beyond a float's range (Fraction(10**400)) reads as the infinity of its sign.
    PyErr_Clear();
    return detail::infinity_of_sign(v.ptr());
  }
  return d;
}

inline NumberRead read_number(py::handle v) {
  PyObject* o = v.ptr();
  if (PyFloat_CheckExact(o)) return {Number{py::reinterpret_borrow<py::object>(v), PyFloat_AS_DOUBLE(o)}};
  // A float subclass is its own value, whatever its __index__ or __float__ say.
  if (PyFloat_Check(o)) return {Number{py::float_(PyFloat_AS_DOUBLE(o)), PyFloat_AS_DOUBLE(o)}};
  // A text of any face is another kind, whatever its __float__ parses (np.array("30")).
  if (!PyLong_CheckExact(o) && tarvik::bind::text_kind(o)) return {};
  if (detail::complex_number(o)) return {std::nullopt, true};
  // Whether a failed protocol claims a number: an error other than TypeError (a broken one).
  bool claims = false;
  auto failed = [&claims] {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();  // KeyboardInterrupt
    claims = claims || !PyErr_ExceptionMatches(PyExc_TypeError);
    PyErr_Clear();
  };
  // An integer when __index__ gives one; else, when it refuses (a 0-d float array), a real number by __float__.
  if (PyIndex_Check(o)) {
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(o));
    if (i) {
      double d = PyLong_AsDouble(i.ptr());
      if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        d = detail::infinity_of_sign(i.ptr());
      }
      return {Number{std::move(i), d}};
    }
    failed();
  }
  // float(v) of a real number known by __float__ (float_of: beyond a float's range the infinity
  // of its sign, a signalling NaN as NaN); what float() refuses by its type (numpy's timedelta64
  // and datetime64) is another kind.
  if (!detail::has_float(o)) return {std::nullopt, claims};
  try {
    const double d = float_of(v);
    return {Number{py::float_(d), d}};
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return {std::nullopt, claims || !e.matches(PyExc_TypeError)};
  }
}

// Nullopt when v is no real number (neither __index__ nor __float__ gives one: a text, None; a
// complex number, numpy's too; what float() refuses by its type: numpy's timedelta64 and
// datetime64; protocols that fail).
inline std::optional<Number> number_of(py::handle v) { return read_number(v).n; }

// The refusal of a read that gave no number: InvalidParameter naming the argument (showing
// `shown`, else v) with `valid` when v claims to be a number, else TypeError naming it.
[[noreturn]] inline void refuse_number(const NumberRead& r, py::handle v, const char* name, const std::string& valid,
                                       py::handle shown = {}) {
  if (r.claims) detail::invalid(name, shown ? shown : v, valid);
  throw py::type_error(std::string(name) + " must be a number, not '" + detail::type_name(v) + "'");
}

// number_of(v), raising InvalidParameter naming the argument for what claims to be a number and
// gives none (a complex number, a failing __index__ or __float__) and TypeError naming it for what
// is no number.
inline Number number_arg(py::handle v, const char* name) {
  NumberRead r = read_number(v);
  if (!r.n) refuse_number(r, v, name, "a real number");
  return std::move(*r.n);
}

// A number as a field of the drone's messages takes it: an integer (by __index__) or a float
// (numpy's of any width too), not a bool; anything else (a bool, a text, None, a Fraction, a
// Decimal, a complex number) raises InvalidParameter naming the argument with `valid`. The plain
// int or float read.
inline py::object field_number(py::handle v, const char* name, const std::string& valid) {
  PyObject* o = v.ptr();
  const std::string_view type = Py_TYPE(o)->tp_name;
  const bool boolean = PyBool_Check(o) || type == "numpy.bool" || type == "numpy.bool_";
  if (boolean || !(PyFloat_Check(o) || detail::numpy_float(o) || PyIndex_Check(o))) detail::invalid(name, v, valid);
  NumberRead r = read_number(v);
  if (!r.n) detail::invalid(name, v, valid);
  return std::move(r.n->plain);
}

// The truth value of a flag argument, read once; a value whose truth cannot be told (its __bool__
// or __len__ fails: a numpy array of several items) raises InvalidParameter naming the argument.
inline bool truth_arg(py::handle v, const char* name) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t >= 0) return t == 1;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();  // KeyboardInterrupt
  PyErr_Clear();
  detail::invalid(name, v, "a truth value");
}

// A whole number in [lo, hi]: an integer, or a real number without a fractional part (then given
// as that integer). NaN, infinities, fractions, values out of range and an object whose number
// protocols fail raise InvalidParameter; something that is no number raises TypeError.
// `shown` is the value the error names (v itself when not given).
inline py::object whole_number(py::handle v, const char* name, long long lo, long long hi, py::handle shown = {}) {
  if (!shown) shown = v;
  const NumberRead r = read_number(v);
  if (!r.n) refuse_number(r, v, name, detail::range_text(lo, hi), shown);
  const std::optional<Number>& n = r.n;
  if (detail::integer(*n)) {
    if (!detail::int_in(n->plain, lo, hi)) detail::invalid(name, shown, detail::range_text(lo, hi));
    return n->plain;
  }
  const double d = n->value;
  if (!std::isfinite(d) || d != std::floor(d) || d < static_cast<double>(lo) || d > static_cast<double>(hi))
    detail::invalid(name, shown, detail::range_text(lo, hi));
  return py::int_(static_cast<long long>(d));
}

// int() of a number (truncated toward zero) in [lo, hi].
inline py::object truncated(py::handle v, const char* name, long long lo, long long hi, py::handle shown = {}) {
  if (!shown) shown = v;
  std::optional<Number> n = number_of(v);
  if (!n) detail::invalid(name, shown, "a number truncated to a " + detail::range_text(lo, hi));
  py::object i = n->plain;
  if (!PyLong_Check(i.ptr())) {
    if (!std::isfinite(n->value)) detail::invalid(name, shown, "a finite number, truncated to a " + detail::range_text(lo, hi));
    i = py::reinterpret_steal<py::object>(PyLong_FromDouble(n->value));
    if (!i) throw py::error_already_set();
  }
  if (!detail::int_in(i, lo, hi)) detail::invalid(name, shown, "a number truncated to a " + detail::range_text(lo, hi));
  return i;
}

// A number that a 32-bit float field carries: an int or a real number, finite, with a magnitude of
// at most FLT_MAX; anything else (a text, NaN, 1e39, 2**200) raises InvalidParameter. Read once:
// the plain int or float read is what is to be sent.
inline py::object float32_number(py::handle v, const char* name) {
  static const std::string valid = "a finite number from -3.4028234663852886e+38 to 3.4028234663852886e+38";
  std::optional<Number> n = number_of(v);
  if (!n || !std::isfinite(n->value) || std::fabs(n->value) > static_cast<double>(std::numeric_limits<float>::max()))
    detail::invalid(name, v, valid);
  return std::move(n->plain);
}

}  // namespace tarvik::bind::args
