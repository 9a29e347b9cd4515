#include "tarvik/video/detection/crop_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "tarvik/core/errors.hpp"

namespace tarvik::video::crops {

std::string safe_label(std::string_view label) {
  std::string out(label);
  for (char& c : out)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  for (std::size_t pos = out.find(".."); pos != std::string::npos; pos = out.find("..", pos + 2)) out.replace(pos, 2, "__");
  return out;
}

std::string crop_path(const std::string& save_dir, const std::string& name) {
  if (name.find('\0') != std::string::npos) throw ValueError("crop file name holds a NUL character");
  if (!name.empty() && name.front() == '/')
    throw ValueError("crop file name '" + name + "' is absolute; crops are written inside '" + save_dir + "'");
  long depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view part(name.data() + start, end - start);
    if (part == "..") {
      if (--depth < 0) throw ValueError("crop file name '" + name + "' leads out of '" + save_dir + "'");
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  if (save_dir.empty()) return name;
  return save_dir.back() == '/' ? save_dir + name : save_dir + "/" + name;
}

namespace {

std::string real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes, const std::string& save_dir) {
  std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));

  std::string real_folder = real_path(folder);
  std::string real_dir = real_path(save_dir.empty() ? "." : save_dir);
  if (real_folder.empty() || real_dir.empty()) return false;  // a folder is missing: not written
  if (real_folder != real_dir && real_folder.rfind(real_dir == "/" ? "/" : real_dir + "/", 0) != 0)
    throw ValueError("crop file '" + path + "' would be written outside '" + save_dir + "'");

  static std::atomic<unsigned long> counter{0};
  std::string tmp = folder + "/.crop-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes);
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

}  // namespace tarvik::video::crops
