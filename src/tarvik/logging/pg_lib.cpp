/*
 * Opens libpq at run time and hands out its functions as a table of pointers. The first
 * Libpq::get() runs load() under a once flag and keeps the table, or the error text, in a static;
 * later calls return that same table or throw LibraryMissing again, without another attempt.
 */
#include "tarvik/logging/pg_lib.hpp"

#include <dlfcn.h>

#include <mutex>

namespace tarvik::logging::pg {

namespace {

struct Loaded {
  Libpq lib;
  std::string error;  // empty when loaded
};

Loaded load() {
  Loaded r;
  void* h = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    r.error = e ? e : "libpq.so.5: cannot be opened";
    return r;
  }
  auto sym = [&](const char* name) -> void* { return dlsym(h, name); };
// The pointer type comes from the libpq header's own declaration; one missing function fails the
// whole load.
#define TARVIK_PQ_LOAD(name)                                                            \
  r.lib.name = reinterpret_cast<decltype(&::name)>(sym(#name));                        \
  if (!r.lib.name) {                                                                    \
    r.error = std::string("libpq.so.5 has no function ") + #name;                      \
    return r;                                                                           \
  }
  TARVIK_PQ_FUNCTIONS(TARVIK_PQ_LOAD)
#undef TARVIK_PQ_LOAD
  r.lib.PQenterPipelineMode = reinterpret_cast<decltype(&::PQenterPipelineMode)>(sym("PQenterPipelineMode"));
  r.lib.PQexitPipelineMode = reinterpret_cast<decltype(&::PQexitPipelineMode)>(sym("PQexitPipelineMode"));
  r.lib.PQpipelineSync = reinterpret_cast<decltype(&::PQpipelineSync)>(sym("PQpipelineSync"));
  // Pipeline functions are optional: if one of the three is absent, PQenterPipelineMode is null,
  // so testing that pointer alone covers them all.
  if (!r.lib.PQenterPipelineMode || !r.lib.PQexitPipelineMode || !r.lib.PQpipelineSync)
    r.lib.PQenterPipelineMode = nullptr;
  // The handle stays open for the life of the process.
  return r;
}

}  // namespace

const Libpq& Libpq::get() {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { loaded = load(); });
  if (!loaded.error.empty()) throw LibraryMissing(loaded.error);
  return loaded.lib;
}

}  // namespace tarvik::logging::pg
