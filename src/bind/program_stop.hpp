// The program's stop: Ctrl-C heard by every wait of the library, on every thread. Python runs
// its SIGINT handler on the main thread only; a watch put in front of the handler's C half
// counts each SIGINT (then passes it on), so a wait on any thread sees that one came while it
// waited. tarvik publishes the one count as the capsule "tarvik._program_stop"; both extensions
// read it through program_stop().
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace tarvik::bind {

inline constexpr const char* kProgramStopCapsule = "tarvik._program_stop";

struct ProgramStopApi {
  int version;
  // The SIGINTs that came while Python took SIGINT and no clean-up held it aside (any thread).
  std::uint64_t (*count)();
  // GIL held: puts the watch back in front of SIGINT's handler when it was replaced since (the
  // program or asyncio set a handler); nothing while SIGINT is ignored or has its default action.
  void (*watch)();
  // A clean-up holds the program's Ctrl-C aside (+1) or gives it back (-1): a SIGINT meanwhile is
  // not counted (the clean-up raises it once done).
  void (*hold)(int delta);
  // A Ctrl-C held aside is given back: it counts as one.
  void (*count_one)();
};

// The published stop (GIL held at the first call; tarvik is imported then).
inline const ProgramStopApi& program_stop() {
  static const ProgramStopApi* api = [] {
    auto* p = static_cast<const ProgramStopApi*>(PyCapsule_Import(kProgramStopCapsule, 0));
    if (!p) throw pybind11::error_already_set();
    return p;
  }();
  return *api;
}

// tarvik's module init: publishes the stop on `m`.
void publish_program_stop(pybind11::module_& m);

}  // namespace tarvik::bind
