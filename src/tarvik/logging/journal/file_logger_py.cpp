// tarvik.logging.file_logger: FileLoggerMiddleware, the message journal. Its Python path turns
// any message object (and an optional reply state) into a record; the link's analysis thread
// uses the C++ journal behind it (message_journal_of) and writes records without the GIL.
// Each step is called through the object, so a derived class may replace any of them.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <vector>

#include "bind/gil.hpp"
#include "bind/model/json_py.hpp"
#include "bind/module.hpp"
#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/core/json_writer.hpp"
#include "tarvik/logging/journal/call_journal.hpp"
#include "tarvik/logging/journal/journal_py.hpp"
#include "tarvik/logging/journal/message_journal.hpp"

namespace py = pybind11;
namespace lg = tarvik::logging;
namespace jr = tarvik::bind::journal;

namespace {

// The C++ state behind one Python instance. The journal is shared, not owned alone:
// message_journal_of and the _file_handle property hand out further shares, so it can outlive the
// Python object.
struct FileLoggerPy {
  std::shared_ptr<lg::MessageJournal> journal;
  py::object log_dir;  // pathlib.Path, made on first read
};

// Borrowed from the module's class object and null until the module has been initialised. It is
// the yardstick for "not derived": the step and override lookups compare against it, and
// message_journal_of accepts this exact type only.
PyTypeObject* g_type = nullptr;
PyObject* g_centidegree_fields = nullptr;  // the class's own set, which the C++ path follows

FileLoggerPy& file_logger(py::handle self) { return self.cast<FileLoggerPy&>(); }

template <class Fn, class... Args>
py::object file_step(py::handle self, const char* name, Fn&& fn, Args&&... args) {
  return jr::step(self, g_type, name, std::forward<Fn>(fn), std::forward<Args>(args)...);
}

// Attributes that describe a message's fields rather than carry values. They matter only where
// names come from dir(), which would list them beside the real fields.
constexpr const char* kSkipped[] = {"fieldnames", "fieldtypes", "fielddisplays_by_name", "fieldenums_by_name",
                                    "fieldunits_by_name"};

using jr::redacted;

// A journal value: the one walk with the message journal's leaf forms; nested values go through
// self._serialize_value when a derived class replaces it.
py::object file_serialize_value(py::handle self, py::handle v) {
  // Tested afresh on each call, so when an override calls the base method for a container, the
  // values inside it still go back to the override. An empty handle keeps the whole walk in C++.
  py::handle hook = jr::overrides(self, g_type, "_serialize_value") ? self : py::handle();
  return jr::walk_value(v, hook, true, nullptr);
}

// value / 100.0 under the centidegree names, then the journal value.
py::object field_value(py::handle self, py::handle fields, py::handle name, py::object v) {
  // None stays None under a scaled name too; dividing it would raise a TypeError.
  if (!v.is_none()) {
    // The set is read from the object, so it may be any container a derived class supplies; -1
    // means that its membership test raised.
    int scaled = PySequence_Contains(fields.ptr(), name.ptr());
    if (scaled < 0) throw py::error_already_set();
    if (scaled) {
      // True division gives a float for an integer as well: a roll of 1234 becomes 12.34. A value
      // that cannot be divided raises, and the caller decides whether that costs one name or the
      // whole record.
      PyObject* r = PyNumber_TrueDivide(v.ptr(), py::float_(100.0).ptr());
      if (!r) throw py::error_already_set();
      v = py::reinterpret_steal<py::object>(r);
    }
  }
  return file_step(self, "_serialize_value", file_serialize_value, v);
}

// A field name as the record's key: a text as its masked text, anything else by the rule of a
// dictionary's keys (its masked str()).
py::object field_key(py::handle name) { return jr::journal_key(name); }

// The attribute that a field name names: a text, or bytes as their UTF-8 text; nullopt otherwise.
std::optional<py::object> field_of(py::handle msg, py::handle name) {
  if (PyUnicode_Check(name.ptr())) return jr::optional_attr(msg, name);
  if (PyBytes_Check(name.ptr()))
    if (std::optional<py::object> text = jr::bytes_text(name)) return jr::optional_attr(msg, *text);
  // The caller journals None for such a name, so a declared field without a readable attribute
  // still shows in the record.
  return std::nullopt;
}

// Prefers the message's own fieldnames, in their order, and searches dir() only when that
// attribute is absent; an empty fieldnames therefore gives an empty record. The first way lets an
// error end the whole record, while the second drops just the name whose conversion failed.
py::object serialize_mavlink_msg(py::handle self, py::handle msg) {
  py::dict data;
  py::object fields = self.attr("CENTIDEGREE_FIELDS");
  if (std::optional<py::object> names = jr::optional_attr(msg, "fieldnames")) {
    for (py::handle n : *names) {
      std::optional<py::object> v = field_of(msg, n);
      py::object value = v ? *v : py::none();
      py::object key = field_key(n);
      // The mask is decided before any conversion, so a masked value is neither scaled nor handed
      // to a derived class's _serialize_value. Two names that give the same key leave only the
      // later value.
      data[key] = jr::masks(key, value, true) ? redacted() : field_value(self, fields, key, value);
    }
    return data;
  }
  py::list names = py::reinterpret_steal<py::list>(PyObject_Dir(msg.ptr()));
  if (!names) throw py::error_already_set();
  for (py::handle n : names) {
    std::string name = py::str(n);
    if (name.starts_with("_")) continue;
    py::object v = msg.attr(n);
    if (PyCallable_Check(v.ptr())) continue;
    if (std::any_of(std::begin(kSkipped), std::end(kSkipped), [&](const char* s) { return name == s; })) continue;
    try {
      py::object key = field_key(n);
      py::object value = msg.attr(n);
      data[key] = jr::masks(key, value, true) ? redacted() : field_value(self, fields, key, value);
    } catch (py::error_already_set& e) {
      // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
      // instead of being taken for a bad field.
      if (!e.matches(PyExc_Exception)) throw;  // only this name is left out
    } catch (const tarvik::Error&) {
    }
  }
  return data;
}

// Each getter is optional, and its key is left out when the getter is missing; a state with none
// of the three gives an empty dict.
py::object serialize_state(py::handle self, py::handle state) {
  py::dict out;
  if (std::optional<py::object> get = jr::optional_attr(state, "get_state")) {
    py::object kind = (*get)();
    std::optional<py::object> name = jr::optional_attr(kind, "name");
    out["type"] = jr::journal_key(name ? *name : kind);  // its masked text
  }
  if (std::optional<py::object> get = jr::optional_attr(state, "get_data")) {
    py::object d = (*get)();
    // None leaves "data" out altogether, whereas an empty mapping is journalled as an empty one.
    if (!d.is_none()) {
      py::dict m;
      for (py::handle item : d.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        // The rule of a dictionary's keys: what JSON writes as it is, anything else as its masked text.
        PyObject* k = kv[0].ptr();
        // True and False pass as they are too, since bool is a subclass of int. So the key 5 stays
        // a number, while a tuple goes through journal_key.
        py::object key = k == Py_None || PyLong_Check(k) || PyFloat_Check(k) ? py::reinterpret_borrow<py::object>(k)
                                                                            : jr::journal_key(k);
        m[key] = jr::masks(key, kv[1], true) ? redacted() : file_step(self, "_serialize_value", file_serialize_value, kv[1]);
      }
      out["data"] = m;
    }
  }
  if (std::optional<py::object> get = jr::optional_attr(state, "get_time"))
    out["time"] = file_step(self, "_serialize_value", file_serialize_value, (*get)());
  return out;
}

// Encoding, which reads Python objects, is finished before the file is touched. The error text
// travels along with the record's text, so a record that could not be encoded is still reported by
// the write step.
py::object file_write_record(py::handle self, py::handle record) {
  std::string text, error;
  jr::encode_record(record, text, error);
  jr::write_text(file_logger(self).journal->file(), std::move(text), error);
  return py::none();
}

void log_message(py::handle self, py::handle msg, py::handle state) {
  try {
    // Declared before the scope that refers to it, so that it is destroyed after it. Both last
    // until the record is written, so all steps of one message run under the same budget.
    jr::Budget budget;
    jr::BudgetScope scope(budget);
    py::dict record;
    lg::LocalTime t = lg::now();
    record["timestamp"] = lg::iso_timestamp(t);
    record["msg_type"] = jr::journal_key(py::str(jr::type_name(msg)));
    std::optional<py::object> get_id = jr::optional_attr(msg, "get_msg_id");
    // The key is present even without get_msg_id, unlike "state", which is left out when no state
    // was given.
    record["msg_id"] = get_id ? file_step(self, "_serialize_value", file_serialize_value, (*get_id)()) : py::none();
    record["data"] = file_step(self, "_serialize_mavlink_msg", serialize_mavlink_msg, msg);
    if (!state.is_none()) record["state"] = file_step(self, "_serialize_state", serialize_state, state);
    // Writing comes last, so an error in an earlier step loses the record as a whole and never
    // leaves a partial one in the file.
    file_step(self, "_write_record", file_write_record, record);
  } catch (py::error_already_set& e) {
    // This handler must stand before the std::exception one, which would also catch Python errors
    // and so swallow a KeyboardInterrupt.
    if (!e.matches(PyExc_Exception)) throw;
    tarvik::diag::library_error_line(std::string(lg::kMessageJournalTag) + "Error logging message: " + tarvik::logging::call_journal::journal_text(jr::error_text(e)));
  } catch (const std::exception& e) {
    tarvik::diag::library_error_line(std::string(lg::kMessageJournalTag) + "Error logging message: " + e.what());
  }
}

}  // namespace

namespace tarvik::bind {

// Gives the C++ journal only when bypassing the Python steps changes nothing; nullptr means the
// caller must go through log_message. A derived class is refused even if it overrides nothing. The
// GIL must be held, as attributes are read here.
std::shared_ptr<logging::MessageJournal> message_journal_of(py::handle obj) {
  if (!g_type || Py_TYPE(obj.ptr()) != g_type) return nullptr;
  py::object fields = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(g_type)).attr("CENTIDEGREE_FIELDS");
  // Compared by identity, so even an equal set put in its place turns the C++ path off.
  if (!fields.is(py::handle(g_centidegree_fields))) return nullptr;
  return file_logger(obj).journal;
}

}  // namespace tarvik::bind

TARVIK_PY_MODULE(logging_file_logger, "tarvik.logging.file_logger", m) {
  py::class_<FileLoggerPy> cls(m, "FileLoggerMiddleware",
                               "Journal of received MAVLink messages: one JSON Lines file per local day, "
                               "drone_<date>.jsonl in log_dir.");
  g_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  cls.def(py::init([](py::handle log_dir) {
            return FileLoggerPy{std::make_shared<lg::MessageJournal>(jr::path_text(log_dir)), py::object()};
          }),
          py::arg("log_dir") = "logs")
      .def_property_readonly("log_dir", [](FileLoggerPy& self) {
        // A null object marks the path as not made yet; later reads return the same Path object.
        if (!self.log_dir) self.log_dir = jr::path_object(self.journal->log_dir());
        return self.log_dir;
      })
      .def_property_readonly("_current_date", [](FileLoggerPy& self) {
        // A failed change of file leaves the earlier date in place, so a date here does not prove
        // that a file is open.
        return jr::date_object(self.journal->file().current_date());
      })
      .def_property_readonly("_file_handle", [](FileLoggerPy& self) {
        // Points at the file inside the journal but shares ownership of the whole journal, so a
        // handle kept by Python code never dangles.
        std::shared_ptr<lg::DailyFile> file(self.journal, &self.journal->file());
        return jr::file_handle(file);
      })
      .def("log_message", [](py::object self, py::object msg, py::object state) { log_message(self, msg, state); },
           py::arg("msg"), py::arg("state") = py::none(),
           "Journals one message (and the reply state, when given); never raises an ordinary error.")
      .def("_serialize_mavlink_msg", [](py::object self, py::object msg) { return serialize_mavlink_msg(self, msg); },
           py::arg("msg"))
      .def("_serialize_state", [](py::object self, py::object state) { return serialize_state(self, state); },
           py::arg("state"))
      .def("_serialize_value", [](py::object self, py::object value) { return file_serialize_value(self, value); },
           py::arg("value"))
      .def("_write_record", [](py::object self, py::object record) { file_write_record(self, record); }, py::arg("record"))
      .def("_rotate_file", [](FileLoggerPy& self, py::object new_date) {
             // Converted while the GIL is still held, because it reads a Python object. Only then
             // is the GIL released, since rotate may wait for the file's lock and for the disk.
             lg::Date d = jr::date_from(new_date);
             tarvik::bind::GilRelease release;
             self.journal->file().rotate(d);
           }, py::arg("new_date"))
      .def("close", [](FileLoggerPy& self) {
        // Closing takes the same lock as a write on another thread, so waiting for it must not
        // hold up the interpreter.
        tarvik::bind::GilRelease release;
        self.journal->close();
      }, "Closes the current file; a later record opens the day's file again.");
  py::list names;
  for (const char* n : {"roll", "pitch", "yaw"}) names.append(n);
  // A frozenset cannot be altered in place, so the identity test in message_journal_of is enough
  // to notice a change. The reference kept below also stops its address from being reused by
  // another object.
  py::object fields = py::reinterpret_steal<py::object>(PyFrozenSet_New(names.ptr()));
  cls.attr("CENTIDEGREE_FIELDS") = fields;
  g_centidegree_fields = fields.release().ptr();  // kept for the process's life
  jr::register_journal_file(m);
}
