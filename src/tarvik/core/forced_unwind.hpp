// A thread's forced unwind (pthread_exit, cancellation; CPython before 3.14 ends a thread that
// comes back to the GIL while the interpreter ends this way). A `catch (...)` catches it too, and
// one that does not rethrow it aborts the process; so every catch-all on a path that may run
// Python code, or ends a thread, rethrows it first:
//
//   } catch (const tarvik::ForcedUnwind&) {
//     throw;
//   } catch (...) {
#pragma once

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace tarvik {

#if defined(__GLIBCXX__)
using ForcedUnwind = abi::__forced_unwind;
#else
struct ForcedUnwind {};  // this runtime unwinds threads in no way a handler could see
#endif

}  // namespace tarvik
