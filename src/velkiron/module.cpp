// Entry point of the velkiron extension (PyInit_velkiron). It imports tarvik by name and
// reaches tarvik's process state through tarvik's published C-level interface.
#include <pybind11/pybind11.h>

#include "bind/api.hpp"

namespace py = pybind11;

namespace {

const tarvik::bind::TarvikApi* g_tarvik = nullptr;

const tarvik::bind::TarvikApi& tarvik_api() {
  if (!g_tarvik) {
    py::module_::import("tarvik");
    auto* api = static_cast<const tarvik::bind::TarvikApi*>(PyCapsule_Import(tarvik::bind::kTarvikApiCapsule, 0));
    if (!api) throw py::error_already_set();
    if (api->version < tarvik::bind::kTarvikApiVersion)
      throw py::import_error("tarvik is older than this velkiron expects");
    g_tarvik = api;
  }
  return *g_tarvik;
}

}  // namespace

PYBIND11_MODULE(velkiron, m) {
  py::module_ tarvik = py::module_::import("tarvik");
  tarvik_api();
  m.attr("__version__") = tarvik.attr("__version__");
  m.def("_tarvik_process_state", []() {
    PyObject* state = tarvik_api().process_state();
    if (!state) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(state);
  });
  m.def("_tarvik_datacenter", []() {
    PyObject* dc = tarvik_api().datacenter();
    if (!dc) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(dc);
  });
  m.def("_tarvik_token", []() {
    PyObject* token = tarvik_api().token();
    if (!token) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(token);
  });
}
