// The library's helper programs, beside the library (or beside the program that links the
// library), started with posix_spawn (no shell): the display check and the window host are modes
// of one; the guardian is a small program of its own.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace tarvik {

constexpr const char* kHelperProgramName = "tarvik-display-probe";
// The guardian's own program beside it (the C and C++ runtimes only).
constexpr const char* kGuardianProgramName = "tarvik-guardian";

// The path of the program `name` beside the library, or empty when it is not there (or not
// executable).
std::string helper_program(const char* name = kHelperProgramName);

// `fd` moved to a close-on-exec descriptor at `lowest` or above when it is below (dup2 onto the
// same number in a spawn would keep close-on-exec); -1 when that fails (`fd` is closed then).
int move_at_or_above(int fd, int lowest);

// Starts `program <mode> <this process's pid>` with posix_spawn: standard input and output on
// /dev/null, each (from, to) of `fds` at `to` and no other descriptor of this process, no
// signal blocked, `defaults` at their default, in a process group of its own (the terminal's
// Ctrl-C and Ctrl-Z, and a kill of the program's group, are for the program). posix_spawn's
// result; `pid` is set when it is 0. The helper gets this process's environment, or with
// `minimal` only what loading a program needs (the library path, the sanitizers' options): none
// of the program's other variables (its secrets) reach it.
int spawn_helper(const std::string& program, const char* mode, std::initializer_list<std::pair<int, int>> fds,
                 const sigset_t& defaults, pid_t& pid, bool minimal = false);

}  // namespace tarvik
