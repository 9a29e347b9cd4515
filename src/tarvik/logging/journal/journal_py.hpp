// Python faces of the two journals (tarvik.logging.file_logger, tarvik.logging.command_logger):
// what the link's and the facade's binding code need from them, and the helpers both share.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>

#include "tarvik/logging/journal/journal_file.hpp"
#include "tarvik/logging/journal/message_journal.hpp"

namespace tarvik::bind {

namespace py = pybind11;

// The C++ journal behind a FileLoggerMiddleware, for the link's analysis thread
// (journal->write(message) without the GIL). Null when obj is not exactly a FileLoggerMiddleware
// (a derived class may replace any step, so its records must go through log_message).
std::shared_ptr<logging::MessageJournal> message_journal_of(py::handle obj);

namespace journal {

// The attribute, or nullopt when the lookup fails with AttributeError (no exception is made for
// an absent attribute of an ordinary object); other errors propagate.
std::optional<py::object> optional_attr(py::handle obj, py::handle name);
std::optional<py::object> optional_attr(py::handle obj, const char* name);
// The text of a path argument (str or os.PathLike giving str).
std::string path_text(py::handle path);
// pathlib.Path(text).
py::object path_object(const std::string& text);
// datetime.date, or None.
py::object date_object(const std::optional<logging::Date>& d);
// A date from any object with year, month and day.
logging::Date date_from(py::handle d);
// Adds the class of _file_handle values to the module (once, by tarvik.logging.file_logger).
void register_journal_file(py::module_& m);
// The file object face of a journal's open file, or None.
py::object file_handle(const std::shared_ptr<logging::DailyFile>& file);
// The record text as one line to the file (the GIL released around the file work); a text that
// could not be made (`error` not empty) prints the write-failure line instead.
void write_text(logging::DailyFile& file, std::string text, const std::string& error);
// The record's JSON text (compact), or the text of the error that prevents it.
void encode_record(py::handle record, std::string& text, std::string& error);
// str(e) of the pending error's value; never raises.
// A text's UTF-8 form, what UTF-8 cannot hold (a lone surrogate) written as its escape ("\\udc80").
std::string utf8_text(py::handle text);
std::string error_text(py::error_already_set& e);
// The class name (type(o).__name__).
std::string type_name(py::handle o);
// Whether type(self) replaces the attribute `name` that the base class `base` defines.
bool overrides(py::handle self, PyTypeObject* base, const char* name);

// A journal operation called through the object: self.<name>(args...) when a derived class of
// `base` replaces it, the C++ step fn(self, args...) otherwise.
template <class Fn, class... Args>
py::object step(py::handle self, PyTypeObject* base, const char* name, Fn&& fn, Args&&... args) {
  if (overrides(self, base, name)) return self.attr(name)(std::forward<Args>(args)...);
  return fn(self, std::forward<Args>(args)...);
}

// Whether a name (a str; anything else is no name) marks a secret (logging::is_secret_name).
bool secret_name(py::handle name);
// Whether the value under a name is written as kRedacted: a secret name, except an integer of any
// integer type from 0 to 2**32-1 under "token" alone (the command's token). `message`: the message
// journal's rule, where a number is a wire field, never masked by name (an array under a secret
// name still is).
bool masks(py::handle name, py::handle value, bool message = false);
// Bytes as lower-case hexadecimal text, their secrets masked first (secrets::masked_hex).
py::object hex_text(py::handle bytes);
// What the values of one record may take together: the parts and characters of text that every
// value walk of the record counts against its limits.
struct Budget {
  long nodes = 0, text = 0;
};

// While it lives, every value walk on this thread counts against `budget` (the values of one
// record), and no walk of an enclosing record is continued by a derived class's _serialize_value.
class BudgetScope {
 public:
  explicit BudgetScope(Budget& budget);
  ~BudgetScope();
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  Budget* prev_;
  void* prev_walk_;
  int prev_depth_;
};

// A dictionary key as the journals write it: its masked text, whatever its type (a text, bytes,
// tuples, objects; "<unprintable T>" when it has none).
py::object journal_key(py::handle key);

// The journals' one walk over a value (docs/dev/journals.md, "The walk"): nested values go through
// hook._serialize_value when hook is set; `message`: the message journal's leaf forms; `problem`:
// the first part written as a marker or error. Called from hook's _serialize_value during a walk
// of the same hook, the value is walked as a part of that walk.
py::object walk_value(py::handle v, py::handle hook, bool message, std::string* problem);
// logging::kRedacted as a str.
py::object redacted();
// Bytes decoded as strict UTF-8 with trailing NULs dropped; nullopt when they are not UTF-8.
std::optional<py::object> bytes_text(py::handle bytes);

}  // namespace journal
}  // namespace tarvik::bind
