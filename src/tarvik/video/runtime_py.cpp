#include "tarvik/video/runtime_py.hpp"

#include <dlfcn.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <string>

#include "bind/module.hpp"
#include "tarvik/core/diag.hpp"

namespace py = pybind11;

namespace tarvik::video::bind {

Runtime& runtime() {
  // Loaded once and never unloaded: pictures and threads of the library may live to the end.
  // The GIL serialises the first loads.
  static std::atomic<Runtime*> loaded{nullptr};
  if (Runtime* r = loaded.load()) return *r;
  std::string dir = tarvik::bind::package_dir();
  std::string path = dir.empty() ? std::string(kRuntimeLibrary) : dir + "/" + kRuntimeLibrary;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    throw py::import_error(std::string("the video runtime cannot be loaded: ") + (why ? why : path));
  }
  auto entry = reinterpret_cast<RuntimeEntry>(dlsym(handle, kRuntimeEntry));
  if (!entry) throw py::import_error("the video runtime has no entry point: " + path);
  Runtime* r = entry(&diag::say_forwarded);
  loaded.store(r);
  return *r;
}

}  // namespace tarvik::video::bind
