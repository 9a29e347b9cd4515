// tarvik.logging: the journals (and, beside them, the flight session stores). Loading the
// package loads its modules and re-exports their public names; nothing heavy is imported here.
#include "bind/module.hpp"

namespace py = pybind11;

TARVIK_PY_PACKAGE(logging_package, "tarvik.logging", m) {
  py::list all;
  auto bind = [&](const char* module, std::initializer_list<const char*> names) {
    py::module_ source = py::module_::import(module);
    for (const char* name : names) {
      m.attr(name) = source.attr(name);
      all.append(name);
    }
  };
  bind("tarvik.logging.file_logger", {"FileLoggerMiddleware"});
  bind("tarvik.logging.command_logger", {"CommandLogger", "create_logging_wrapper"});
  m.attr("__all__") = all;
}
