// Hooks of tarvik._testing for the journals: a fixed wall clock, the C++ message path on a
// thread without the GIL, and the two JSON writers.
#include <pybind11/pybind11.h>

#include <optional>

#include "bind/byte_view.hpp"
#include "bind/gil.hpp"
#include "bind/model/json_py.hpp"
#include "bind/model/value_cast.hpp"
#include "bind/module.hpp"
#include "tarvik/core/json_writer.hpp"
#include "tarvik/core/thread.hpp"
#include "tarvik/logging/journal/journal_file.hpp"
#include "tarvik/logging/journal/journal_py.hpp"
#include "tarvik/logging/journal/message_journal.hpp"
#include "tarvik/orvo/mavlink/mavlink_decode.hpp"

namespace py = pybind11;
namespace lg = tarvik::logging;

TARVIK_PY_MODULE_EXTENSION(journal_testing, "tarvik._testing", m) {
  m.def(
      "set_journal_clock",
      [](py::object when) {
        if (when.is_none()) return lg::set_wall_clock({});
        // The fields are copied into plain integers, so the clock set below can be read by threads
        // that do not hold the GIL. If an attribute is missing, the error leaves before
        // set_wall_clock and the earlier clock stays.
        lg::LocalTime t;
        t.date = tarvik::bind::journal::date_from(when);
        t.hour = py::cast<int>(when.attr("hour"));
        t.minute = py::cast<int>(when.attr("minute"));
        t.second = py::cast<int>(when.attr("second"));
        t.microsecond = py::cast<int>(when.attr("microsecond"));
        lg::set_wall_clock([t] { return t; });
      },
      py::arg("when"), "Fixes the journals' wall clock at a naive datetime; None restores the system clock.");
  m.def(
      "journal_frames_cpp",
      [](py::object journal, py::object frames) {
        auto j = tarvik::bind::message_journal_of(journal);
        if (!j) throw py::type_error("not a FileLoggerMiddleware");
        // The frames are copied while the GIL is still held, because the thread below works
        // without it. An error during the copying ends the call before any frame is journalled.
        std::vector<tarvik::orvo::mavlink::Bytes> raw;
        for (py::handle f : frames) {
          tarvik::bind::ByteView v(f);
          raw.emplace_back(v.span().begin(), v.span().end());
        }
        tarvik::bind::GilRelease release;
        tarvik::OwnedThread t;
        t.start("journal-frames", [&] {
          // One signing state serves the frames of a call in order; the next call starts with a
          // new one.
          tarvik::orvo::mavlink::SigningState signing;
          for (const auto& f : raw) j->write(tarvik::orvo::mavlink::decode(f, signing));
        });
        // The thread's lambda captures raw and j by reference, so it has to finish before they go
        // out of scope. The GIL is taken back only after the join.
        t.join();
      },
      py::arg("journal"), py::arg("frames"),
      "Decodes each frame in C++ and journals it on a C++ thread without the GIL.");
  m.def("has_cpp_journal", [](py::object journal) { return tarvik::bind::message_journal_of(journal) != nullptr; });
  m.def(
      "json_dumps",
      [](py::object obj, bool compact, bool lenient) {
        tarvik::bind::json::Options o{compact ? tarvik::json::kCompact : tarvik::json::kDefault, lenient};
        std::string problem;
        std::string text = tarvik::bind::json::dumps(obj, o, &problem);
        // Both returns are wrapped as py::object because a lambda without a declared return type
        // needs the same type from each. The lenient form gives the pair of text and problem.
        if (lenient) return py::object(py::make_tuple(text, problem));
        return py::object(py::str(text));
      },
      py::arg("obj"), py::arg("compact") = true, py::arg("lenient") = false);
  // The argument becomes a tarvik::Value before the lambda runs, so this uses the writer for C++
  // values, while json_dumps is handed the Python object itself.
  m.def(
      "json_dumps_value",
      [](tarvik::Value v, bool compact) { return tarvik::json::dumps(v, compact ? tarvik::json::kCompact : tarvik::json::kDefault); },
      py::arg("value"), py::arg("compact") = true);
}
