/*
 * Resolves libpq's functions at run time into a table of pointers, so that nothing here links
 * against the library. The first get() runs load() once, and its result, table or error text, is
 * kept for the life of the process. A missing required function fails the whole load, while a
 * missing optional one only nulls the first pointer of its group.
 */
#include "tarvik/logging/store/pg/pg_lib.hpp"

#include <dlfcn.h>

#include <mutex>

namespace tarvik::logging::pg {

namespace {

struct Loaded {
  Libpq lib;
  std::string error;  // empty when loaded
};

std::string& library_name() {
  static std::string name = "libpq.so.5";
  return name;
}

Loaded load() {
  Loaded r;
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps
  // libpq's symbols out of later lookups by other libraries.
  void* h = dlopen(library_name().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    r.error = e ? e : library_name() + ": cannot be opened";
    return r;
  }
  auto sym = [&](const char* name) -> void* { return dlsym(h, name); };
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
  // The first pointer answers for the group: if only PQpipelineSync is missing,
  // PQenterPipelineMode becomes null though PQexitPipelineMode stays set, so test the first one.
  if (!r.lib.PQenterPipelineMode || !r.lib.PQexitPipelineMode || !r.lib.PQpipelineSync)
    r.lib.PQenterPipelineMode = nullptr;
  r.lib.PQcancelCreate = reinterpret_cast<decltype(r.lib.PQcancelCreate)>(sym("PQcancelCreate"));
  r.lib.PQcancelStart = reinterpret_cast<decltype(r.lib.PQcancelStart)>(sym("PQcancelStart"));
  r.lib.PQcancelPoll = reinterpret_cast<decltype(r.lib.PQcancelPoll)>(sym("PQcancelPoll"));
  r.lib.PQcancelSocket = reinterpret_cast<decltype(r.lib.PQcancelSocket)>(sym("PQcancelSocket"));
  r.lib.PQcancelFinish = reinterpret_cast<decltype(r.lib.PQcancelFinish)>(sym("PQcancelFinish"));
  if (!r.lib.PQcancelCreate || !r.lib.PQcancelStart || !r.lib.PQcancelPoll || !r.lib.PQcancelSocket ||
      !r.lib.PQcancelFinish)
    r.lib.PQcancelCreate = nullptr;
  r.lib.PQhost = reinterpret_cast<decltype(&::PQhost)>(sym("PQhost"));
  r.lib.PQhostaddr = reinterpret_cast<decltype(&::PQhostaddr)>(sym("PQhostaddr"));
  r.lib.PQport = reinterpret_cast<decltype(&::PQport)>(sym("PQport"));
  if (!r.lib.PQhost || !r.lib.PQhostaddr || !r.lib.PQport) r.lib.PQhost = nullptr;
  // The handle stays open for the life of the process.
  return r;
}

}  // namespace

// Must come before the first get(), and not alongside it: load() reads the name once, without a
// lock.
void set_library_name(std::string name) { library_name() = std::move(name); }

const Libpq& Libpq::get() {
  static std::once_flag once;
  static Loaded loaded;
  // load() returns a failure as text instead of throwing it, so the flag is set even then and the
  // library is not tried again.
  std::call_once(once, [] { loaded = load(); });
  if (!loaded.error.empty()) throw LibraryMissing(loaded.error);
  return loaded.lib;
}

}  // namespace tarvik::logging::pg
