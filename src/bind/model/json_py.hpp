// JSON text of Python objects, equal to the host's json.dumps (ensure_ascii, allow_nan; the
// separators chosen), written from C++ with the core writer's rules (tarvik/core/json_writer.hpp):
// str (subclasses and lone surrogates included), int (enumeration members as their integer),
// float, bool, None, list, tuple, dict. Cycles and nesting beyond json::kMaxDepth are refused.
// Needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "tarvik/core/json_writer.hpp"

namespace tarvik::bind::json {

namespace py = pybind11;

struct Options {
  tarvik::json::Separators sep = tarvik::json::kCompact;
  // Strict (false): a value or key the text cannot represent, a cycle or too deep a nesting
  // raises TypeError or ValueError with the host's texts. Lenient (true): each such value or
  // key is written as its str() text instead (a cycle as "<circular reference>", too deep a
  // nesting as "<nested too deeply>") and the first problem's text is reported.
  bool lenient = false;
};

// Appends the JSON text of obj. In lenient mode `problem` (when given) receives the text of the
// first value that was written as text, and stays empty when there was none.
void append(std::string& out, py::handle obj, const Options& options = {}, std::string* problem = nullptr);
std::string dumps(py::handle obj, const Options& options = {}, std::string* problem = nullptr);

// A Python str as a quoted JSON string (any code points, surrogates included).
void append_str(std::string& out, py::handle str);

}  // namespace tarvik::bind::json
