// The library's helper program: one executable beside the library (or beside the program that
// links the library), started with posix_spawn (no shell) for its modes: the display check, the
// window host and the guardian.
#pragma once

#include <string>

namespace tarvik {

constexpr const char* kHelperProgramName = "tarvik-display-probe";

// Its path, or empty when it is not there (or not executable).
std::string helper_program();

}  // namespace tarvik
