/*
 * Looks for the helper first in the directory of the binary that contains this function, then in
 * that of the running executable, and returns an empty string when neither holds an executable
 * copy.
 */
#include "tarvik/system/helper_program.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <array>

namespace tarvik {

std::string helper_program() {
  auto beside = [](std::string path) -> std::string {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    path = path.substr(0, slash + 1) + kHelperProgramName;
    return ::access(path.c_str(), X_OK) == 0 ? path : std::string{};
  };
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&helper_program), &info) != 0 && info.dli_fname)
    if (std::string p = beside(info.dli_fname); !p.empty()) return p;
  std::array<char, 4096> exe{};
  // readlink adds no terminator, so the string is built from the returned count.
  ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  return n > 0 ? beside(std::string(exe.data(), static_cast<std::size_t>(n))) : std::string{};
}

}  // namespace tarvik
