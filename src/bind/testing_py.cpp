// tarvik._testing: hooks that let the Python tests drive C++-only paths (C++ threads without
// the GIL writing diagnostics and live values).
#include <pybind11/pybind11.h>
#include <unistd.h>

#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/value_cast.hpp"
#include "tarvik/core/diag.hpp"
#include "tarvik/core/thread.hpp"
#include "tarvik/logging/pg_lib.hpp"
#include "tarvik/system/system.hpp"

namespace py = pybind11;

TARVIK_PY_MODULE(testing, "tarvik._testing", m) {
  m.def("threads_held_at_exit", &tarvik::bind::gil::hold_threads_ended_at_exit,
        "Whether a thread that CPython ends at interpreter exit is held (parked) instead of unwound.");
  m.def(
      "call_as_library",
      [](py::object fn) {
        // fn() as the library's own Python calls are made (not as user code); a frame left by
        // an unwind instead of a return says so on descriptor 2.
        struct Witness {
          bool returned = false;
          ~Witness() {
            static const char text[] = "call_as_library: unwound\n";
            if (!returned) (void)!write(2, text, sizeof text - 1);
          }
        } witness;
        py::object r = fn();
        witness.returned = true;
        return r;
      },
      py::arg("fn"));
  m.def("set_libpq_name", &tarvik::logging::pg::set_library_name, py::arg("name"),
        "The file name PostgresLogger's first construction opens for libpq (before it, only).");
  m.def(
      "diag_line",
      [](const std::string& text, bool on_thread) {
        if (!on_thread) {
          tarvik::diag::line(text);
          return;
        }
        tarvik::bind::GilRelease release;
        tarvik::OwnedThread t;
        t.start("diag-line", [text] { tarvik::diag::line(text); });
        t.join();
      },
      py::arg("text"), py::arg("on_thread") = false);
  m.def(
      "set_link_constant_on_thread",
      [](const std::string& name, tarvik::Value v) {
        tarvik::bind::GilRelease release;
        tarvik::OwnedThread t;
        t.start("link-constant", [&] { tarvik::system::link_constants().set(name, v); });
        t.join();
      },
      py::arg("name"), py::arg("value"));
  m.def("link_constant_cpp", [](const std::string& name) { return tarvik::system::link_constants().get(name); });
  m.def("mavlink_ids_cpp", [] {
    return py::make_tuple(tarvik::system::mavlink_system_id(), tarvik::system::mavlink_component_id(),
                          tarvik::system::mavlink_component_file_id());
  });
  m.def("value_roundtrip", [](tarvik::Value v) { return v; });
  m.def("value_repr", [](tarvik::Value v) { return v.repr(); });
  m.def("value_int", [](tarvik::Value v) { return v.to_int(); });
}
