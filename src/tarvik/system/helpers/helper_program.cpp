/*
 * Finds a helper executable and starts it with a controlled set of descriptors, signals and
 * environment variables. The path lookup tries the directory of the loaded binary that holds this
 * code, then that of the running program. Descriptors meant for the helper can first be lifted
 * above the target numbers, so that the spawn's run of dup2 steps does not overwrite a source
 * before it is copied.
 */
#include "tarvik/system/helpers/helper_program.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

extern char** environ;

namespace tarvik {

std::string helper_program(const char* name) {
  auto beside = [name](std::string path) -> std::string {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    path = path.substr(0, slash + 1) + name;
    return ::access(path.c_str(), X_OK) == 0 ? path : std::string{};
  };
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(static_cast<std::string (*)(const char*)>(&helper_program)), &info) != 0 && info.dli_fname)
    if (std::string p = beside(info.dli_fname); !p.empty()) return p;
  std::array<char, 4096> exe{};
  ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  return n > 0 ? beside(std::string(exe.data(), static_cast<std::size_t>(n))) : std::string{};
}

int move_at_or_above(int fd, int lowest) {
  if (fd < 0 || fd >= lowest) return fd;
  // With fd 4 and lowest 10, the duplicate gets the first free number from 10 up and 4 is closed.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  ::close(fd);
  return moved;
}

namespace {
// The variables a helper that needs only the C and C++ runtimes keeps.
bool needed_to_load(std::string_view entry) {
  // The trailing '=' makes the whole name match: LD_LIBRARY_PATH_OLD=x is not kept.
  for (std::string_view name : {"LD_LIBRARY_PATH=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "TSAN_OPTIONS="})
    if (entry.starts_with(name)) return true;
  return false;
}
}  // namespace

int spawn_helper(const std::string& program, const char* mode, std::initializer_list<std::pair<int, int>> fds,
                 const sigset_t& defaults, pid_t& pid, bool minimal) {
  // Holds pointers into environ, not copies, so they are only good while the environment stays
  // unchanged.
  std::vector<char*> env;
  if (minimal) {
    for (char** e = environ; e && *e; ++e)
      if (needed_to_load(*e)) env.push_back(*e);
    env.push_back(nullptr);
  }
  // argv points into these three strings, so they must outlive the posix_spawn call.
  std::string path = program, word = mode, parent = std::to_string(::getpid());
  std::vector<char*> argv{path.data(), word.data(), parent.data(), nullptr};
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  int last = STDERR_FILENO;
  // The dup2 steps run in list order: with (7, 3) then (3, 4), descriptor 4 would get what 7 was,
  // since 3 is already replaced. The highest target sets where closing starts: targets 3 and 5
  // close from 6, an empty list from 3.
  for (auto [from, to] : fds) {
    posix_spawn_file_actions_adddup2(&files, from, to);
    last = std::max(last, to);
  }
  // Nothing else of this process reaches the helper, inheritable or not (a pipe it held open
  // would hide the pipe's end from its reader).
  posix_spawn_file_actions_addclosefrom_np(&files, last + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  // posix_spawn returns the error number itself and does not report through errno.
  const int failed = posix_spawn(&pid, path.c_str(), &files, &attr, argv.data(), minimal ? env.data() : environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  return failed;
}

}  // namespace tarvik
