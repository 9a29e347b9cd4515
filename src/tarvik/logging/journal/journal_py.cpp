/*
 * Carries journal records from Python objects to the C++ daily files: encode_record makes the JSON
 * text or an error text, and write_text then sends one of them to the file with the GIL released.
 * The other helpers read attributes, paths, dates and type names, and turn bytes into text.
 * Whether a value is hidden is decided by masks, which first asks secret_name about the key and
 * then lets certain numbers through. Python failures mostly leave as error_already_set, while the
 * checks on names and tokens clear the conversion errors they meet.
 */
#include "tarvik/logging/journal/journal_py.hpp"

#include "bind/interpreter_details.hpp"
#include "bind/gil.hpp"
#include "bind/model/json_py.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/core/value.hpp"
#include "tarvik/core/secret_text.hpp"

namespace tarvik::bind::journal {

namespace lg = tarvik::logging;

std::optional<py::object> optional_attr(py::handle obj, py::handle name) {
  PyObject* r = nullptr;
  // A negative result means a Python error is already set; a null r without one means the
  // attribute is absent.
  if (tarvik::bind::lookup_optional_attr(obj.ptr(), name.ptr(), &r) < 0) throw py::error_already_set();
  if (!r) return std::nullopt;
  return py::reinterpret_steal<py::object>(r);
}

std::optional<py::object> optional_attr(py::handle obj, const char* name) {
  PyObject* n = PyUnicode_FromString(name);
  if (!n) throw py::error_already_set();
  return optional_attr(obj, py::reinterpret_steal<py::object>(n));
}

std::string path_text(py::handle path) {
  PyObject* p = PyOS_FSPath(path.ptr());
  if (!p) throw py::error_already_set();
  // Takes ownership of p before the type check, so the throw below does not leak it. PyOS_FSPath
  // also accepts bytes, which is why the check is needed.
  py::object text = py::reinterpret_steal<py::object>(p);
  if (!PyUnicode_Check(p))
    throw TypeError("log_dir must be a str or an os.PathLike object giving a str, not '" + type_name(text) + "'");
  return text.cast<std::string>();
}

py::object path_object(const std::string& text) { return py::module_::import("pathlib").attr("Path")(text); }

py::object date_object(const std::optional<lg::Date>& d) {
  if (!d) return py::none();
  return py::module_::import("datetime").attr("date")(d->year, d->month, d->day);
}

lg::Date date_from(py::handle d) {
  return {py::cast<int>(d.attr("year")), py::cast<int>(d.attr("month")), py::cast<int>(d.attr("day"))};
}

namespace {

// What a journal's _file_handle shows of the open file.
struct JournalFile {
  std::shared_ptr<lg::DailyFile> file;
  // The file's generation when this handle was made. Once the shared DailyFile moves to another
  // generation the handle reads as closed, even if a file is open again.
  std::uint64_t generation;
  std::string name;
  bool closed() const { return !file->is_open() || file->generation() != generation; }
};

}  // namespace

void register_journal_file(py::module_& m) {
  py::class_<JournalFile>(m, "JournalFile", "The open file of a journal: its path and whether it is still open.")
      .def_readonly("name", &JournalFile::name)
      .def_property_readonly("mode", [](const JournalFile&) { return "a"; })
      .def_property_readonly("encoding", [](const JournalFile&) { return "utf-8"; })
      .def_property_readonly("closed", &JournalFile::closed)
      .def("__repr__", [](const JournalFile& f) {
        return "<journal file " + repr_str(f.name) + (f.closed() ? " (closed)>" : ">");
      });
}

py::object file_handle(const std::shared_ptr<lg::DailyFile>& file) {
  if (!py::detail::get_type_info(typeid(JournalFile))) py::module_::import("tarvik.logging.file_logger");
  // Read before the path: if the generation changes between the two calls, the handle holds the
  // older number and reads as closed, instead of passing an old path off as the current file.
  std::uint64_t gen = file->generation();
  std::string path = file->open_path();
  if (path.empty()) return py::none();
  return py::cast(JournalFile{file, gen, path});
}

void write_text(lg::DailyFile& file, std::string text, const std::string& error) {
  // The GIL stays released until the function returns, so nothing here may touch a Python object;
  // text and error are plain C++ strings.
  tarvik::bind::GilRelease release;
  if (error.empty()) {
    text += '\n';
    file.write_line(text);
  } else {
    file.write_failed(error, lg::now().date);
  }
}

std::string utf8_text(py::handle text) {
  PyObject* b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace");
  if (!b) throw py::error_already_set();
  // Copies by size, not up to the first NUL, so a text with NULs inside keeps its full length.
  std::string out(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
  Py_DECREF(b);
  return out;
}

// str() of an exception can run Python code that raises in turn; the class name then stands in, as
// in "<unprintable ValueError>".
std::string error_text(py::error_already_set& e) {
  try {
    return utf8_text(py::str(e.value()));
  } catch (py::error_already_set&) {
    return "<unprintable " + type_name(e.type()) + ">";
  }
}

void encode_record(py::handle record, std::string& text, std::string& error) {
  try {
    text = json::dumps(record);
  } catch (const tarvik::Error& e) {
    error = e.what();
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass on to the caller
    // instead of ending up as a journal error.
    if (!e.matches(PyExc_Exception)) throw;
    error = error_text(e);
  }
}

std::string type_name(py::handle o) {
  PyObject* n = PyType_GetName(Py_TYPE(o.ptr()));
  if (!n) throw py::error_already_set();
  return utf8_text(py::reinterpret_steal<py::str>(n));
}

// Looks the name up on both classes and compares by identity: a plain method that is merely
// inherited gives the same object. An exact instance of base answers false before its instance
// dictionary is looked at.
bool overrides(py::handle self, PyTypeObject* base, const char* name) {
  PyTypeObject* t = Py_TYPE(self.ptr());
  if (t == base) return false;
  py::object mine = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t)).attr(name);
  py::object theirs = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(base)).attr(name);
  if (!mine.is(theirs)) return true;
  // An instance attribute of that name shadows the class's.
  std::optional<py::object> dict = optional_attr(self, "__dict__");
  return dict && PyDict_Check(dict->ptr()) && PyDict_GetItemString(dict->ptr(), name) != nullptr;
}

bool secret_name(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.ptr(), &n);
  if (!s) {
    PyErr_Clear();
    return false;
  }
  return lg::is_secret_name(std::string_view(s, static_cast<std::size_t>(n)));
}

namespace {

// A number of any type (int, float, bool, numpy scalars, Fraction, Decimal: __index__ or __float__).
bool is_number(py::handle v) {
  PyObject* o = v.ptr();
  if (PyLong_Check(o) || PyFloat_Check(o)) return true;
  if (PyUnicode_Check(o) || PyBytes_Check(o)) return false;
  // A container that also converts (a numpy array: its bytes may be a key) is no number.
  PyTypeObject* t = Py_TYPE(o);
  if ((t->tp_as_sequence && t->tp_as_sequence->sq_length) || (t->tp_as_mapping && t->tp_as_mapping->mp_length))
    return false;
  // Only the presence of the slots is tested. No conversion runs, so no Python code is called and
  // no error can be set.
  PyNumberMethods* nb = t->tp_as_number;
  return nb && (nb->nb_index || nb->nb_float);
}

// An integer of any integer type (by __index__) that fits the protocol's token field.
bool token_value(py::handle v) {
  if (!PyIndex_Check(v.ptr())) return false;
  PyObject* i = PyNumber_Index(v.ptr());
  if (!i) {
    PyErr_Clear();
    return false;
  }
  int overflow = 0;
  // A result of -1 may be the value itself or an error, so PyErr_Occurred tells them apart; a
  // number too large for long long sets overflow instead. 4294967295 is accepted, 4294967296 and
  // -1 are not.
  long long n = PyLong_AsLongLongAndOverflow(i, &overflow);
  Py_DECREF(i);
  if (n == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return !overflow && n >= 0 && n <= 0xFFFFFFFFLL;
}

}  // namespace

bool masks(py::handle name, py::handle value, bool message) {
  // In the message journal a number is settled here, before the name is even read.
  if (message && is_number(value)) return false;
  if (!secret_name(name)) return false;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.ptr(), &n);
  if (!s) {
    PyErr_Clear();
    return true;
  }
  const std::string_view key(s, static_cast<std::size_t>(n));
  // A name about the secret ("token_count", "password_max") over a number, or a text that reads as one.
  if (lg::about_secret(key)) {
    if (is_number(value)) return false;
    if (PyUnicode_Check(value.ptr())) {
      Py_ssize_t vn = 0;
      const char* vs = PyUnicode_AsUTF8AndSize(value.ptr(), &vn);
      // A text without a UTF-8 form cannot be shown to be plain, so it falls through and is
      // masked.
      if (!vs) PyErr_Clear();
      else if (lg::plain_about(key, std::string_view(vs, static_cast<std::size_t>(vn)))) return false;
    }
  }
  if (message) return true;
  return !(lg::is_sequence_token(key) && token_value(value));
}

py::object hex_text(py::handle b) {
  return py::str(tarvik::secrets::masked_hex(std::string_view(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())))));
}

py::object redacted() { return py::str(std::string(lg::kRedacted)); }

std::optional<py::object> bytes_text(py::handle b) {
  const char* data = PyBytes_AS_STRING(b.ptr());
  Py_ssize_t used = PyBytes_GET_SIZE(b.ptr());
  // UTF-16 text (which may read as UTF-8 holding NULs) with its secrets masked.
  const std::optional<std::string> utf16 = tarvik::secrets::masked_utf16(std::string_view(data, static_cast<std::size_t>(used)));
  if (utf16) {
    data = utf16->data();
    used = static_cast<Py_ssize_t>(utf16->size());
  }
  while (used > 0 && data[used - 1] == '\0') --used;
  PyObject* s = PyUnicode_DecodeUTF8(data, used, "strict");
  if (s) return py::reinterpret_steal<py::object>(s);
  // Only a decoding failure means "not UTF-8"; others, such as running out of memory, propagate.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
  PyErr_Clear();
  return std::nullopt;
}

}  // namespace tarvik::bind::journal
