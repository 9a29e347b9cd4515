// Registry of the Python modules that the tarvik extension provides. Each binding file
// registers its module with TARVIK_PY_MODULE; the package's import hook builds a module the
// first time it is imported, so one module failing to build never breaks another.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace tarvik::bind {

namespace py = pybind11;

using ModuleInit = void (*)(py::module_& m);

struct ModuleEntry {
  const char* name;  // full dotted name, e.g. "tarvik.core.types"
  ModuleInit init;
  bool package;      // has submodules (gets a __path__)
  bool extension = false;  // adds to a module that another entry builds, after it
  bool ready = false;      // (an extension) runs once the module is wholly made, its signatures set
};

std::vector<ModuleEntry>& module_registry();

struct ModuleRegistrar {
  ModuleRegistrar(const char* name, ModuleInit init, bool package, bool extension = false, bool ready = false) {
    module_registry().push_back({name, init, package, extension || ready, ready});
  }
};

// Modules that run as a program (`python -m tarvik.x`): their `_main()` returns the exit status.
// The import hook's loader answers get_code for them with a small code object that calls it.
std::vector<const char*>& main_registry();

struct MainRegistrar {
  explicit MainRegistrar(const char* name) { main_registry().push_back(name); }
};

// The directory of the installed package (where tarvik/__init__ lives).
std::string package_dir();

}  // namespace tarvik::bind

#define TARVIK_PY_CAT2(a, b) a##b
#define TARVIK_PY_CAT(a, b) TARVIK_PY_CAT2(a, b)

// TARVIK_PY_MODULE(ident, "tarvik.x.y", m) { ...fill m... }
#define TARVIK_PY_MODULE(ident, dotted, m)                                                         \
  static void TARVIK_PY_CAT(tarvik_init_, ident)(::pybind11::module_ & m);                        \
  static const ::tarvik::bind::ModuleRegistrar TARVIK_PY_CAT(tarvik_reg_, ident)(                 \
      dotted, &TARVIK_PY_CAT(tarvik_init_, ident), false);                                        \
  static void TARVIK_PY_CAT(tarvik_init_, ident)(::pybind11::module_ & m)

// Same for a package (a module with submodules).
#define TARVIK_PY_PACKAGE(ident, dotted, m)                                                        \
  static void TARVIK_PY_CAT(tarvik_init_, ident)(::pybind11::module_ & m);                        \
  static const ::tarvik::bind::ModuleRegistrar TARVIK_PY_CAT(tarvik_reg_, ident)(                 \
      dotted, &TARVIK_PY_CAT(tarvik_init_, ident), true);                                         \
  static void TARVIK_PY_CAT(tarvik_init_, ident)(::pybind11::module_ & m)

// Adds to a module built by another file: runs after that module's own init, in link order.
// TARVIK_PY_MODULE_EXTENSION(ident, "tarvik.orvo.mavlink", m) { ...add to m... }
#define TARVIK_PY_MODULE_EXTENSION(ident, dotted, m)                                               \
  static void TARVIK_PY_CAT(tarvik_init_, ident)(::pybind11::module_ & m);                        \
  static const ::tarvik::bind::ModuleRegistrar TARVIK_PY_CAT(tarvik_reg_, ident)(                 \
      dotted, &TARVIK_PY_CAT(tarvik_init_, ident), false, true);                                  \
  static void TARVIK_PY_CAT(tarvik_init_, ident)(::pybind11::module_ & m)

// Runs once the module is wholly made (after its extensions, with the signatures the loader gives
// its classes set): what must see the module as a program first finds it.
// TARVIK_PY_MODULE_READY(ident, "tarvik.orvo.taskprocessor", m) { ... }
#define TARVIK_PY_MODULE_READY(ident, dotted, m)                                                   \
  static void TARVIK_PY_CAT(tarvik_init_, ident)(::pybind11::module_ & m);                        \
  static const ::tarvik::bind::ModuleRegistrar TARVIK_PY_CAT(tarvik_reg_, ident)(                 \
      dotted, &TARVIK_PY_CAT(tarvik_init_, ident), false, true, true);                            \
  static void TARVIK_PY_CAT(tarvik_init_, ident)(::pybind11::module_ & m)

// Marks a module as a program: `python -m tarvik.x` runs sys.exit(tarvik.x._main()).
// TARVIK_PY_MAIN(ident, "tarvik.x");
#define TARVIK_PY_MAIN(ident, dotted) \
  static const ::tarvik::bind::MainRegistrar TARVIK_PY_CAT(tarvik_main_, ident)(dotted)
