/*
 * Builds crop file names and regions, writes the encoded images and records what was written.
 * crop_path judges a name by its text alone, while write_file resolves the links of the real
 * folders before it writes, so each catches what the other does not look at. clamp_region has to
 * run before sub_image, which does no bounds check. SavedCrops keeps its lists under one mutex,
 * taken separately in each call.
 */
#include "tarvik/video/detection/crop_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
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
  // The search resumes behind the replacement, so "..." becomes "__." and the dot left over has no
  // dot before it.
  for (std::size_t pos = out.find(".."); pos != std::string::npos; pos = out.find("..", pos + 2)) out.replace(pos, 2, "__");
  return out;
}

std::string crop_path(const std::string& save_dir, const std::string& name) {
  if (name.find('\0') != std::string::npos) throw ValueError("crop file name holds a NUL character");
  if (!name.empty() && name.front() == '/')
    throw ValueError("crop file name '" + name + "' is absolute; crops are written inside '" + save_dir + "'");
  // Folders below save_dir so far. It is tested at every "..", not just at the end: "a/../b" runs
  // 1, 0, 1 and passes, while "../a" would end at 0 but is refused at -1.
  long depth = 0;
  std::size_t start = 0;
  // The <= lets the part after the last slash be handled even when it is empty; start then becomes
  // size + 1 and ends the loop.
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

// Empty when the path cannot be resolved. realpath allocates the result itself, hence the release
// with free.
std::string real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the bytes, so the loop continues from where it stopped; a call
    // interrupted by a signal is repeated.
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
  // "a/b.jpg" gives "a", "/b.jpg" gives "/", and "b.jpg" gives ".".
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));

  std::string real_folder = real_path(folder);
  std::string real_dir = real_path(save_dir.empty() ? "." : save_dir);
  if (real_folder.empty() || real_dir.empty()) return false;  // a folder is missing: not written
  // The slash added to the prefix keeps "/out2" from passing as a folder below "/out"; the root
  // already ends in one.
  if (real_folder != real_dir && real_folder.rfind(real_dir == "/" ? "/" : real_dir + "/", 0) != 0)
    throw ValueError("crop file '" + path + "' would be written outside '" + save_dir + "'");

  static std::atomic<unsigned long> counter{0};
  // Process id and counter keep concurrent writers apart, and O_EXCL refuses a name that already
  // exists. Being in the target's folder lets rename replace the target in one step.
  std::string tmp = folder + "/.crop-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes);
  // close can report a write error that came late, so its failure counts as a failed write.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

std::optional<Region> clamp_region(Region box, long long cols, long long rows) {
  // x2 and y2 are exclusive. On a 640 x 480 picture, (-10, 5)-(700, 400) becomes (0, 5)-(640,
  // 400); a box starting at x = 640 is left without width and is dropped.
  Region r{std::max(0LL, box.x1), std::max(0LL, box.y1), std::min(cols, box.x2), std::min(rows, box.y2)};
  if (r.x2 <= r.x1 || r.y2 <= r.y1) return std::nullopt;
  return r;
}

StridedImage sub_image(const StridedImage& image, const Region& region) {
  StridedImage crop = image;
  // The crop points into the picture's own pixels and keeps its stride, so the picture must
  // outlive it. With stride 1920 and 3 channels, x1 = 10 and y1 = 2 move the start by 3840 + 30.
  crop.data += static_cast<std::size_t>(region.y1) * crop.stride + static_cast<std::size_t>(region.x1 * crop.channels);
  crop.rows = static_cast<int>(region.y2 - region.y1);
  crop.cols = static_cast<int>(region.x2 - region.x1);
  return crop;
}

bool SavedCrops::done(const std::string& label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return one_per_class_ && labels_.count(label) != 0;
}

void SavedCrops::add(const std::string& path, const std::string& label) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_.push_back(path);
  // Without one crop per class no label is stored, so labels() stays empty.
  if (one_per_class_) labels_.insert(label);
}

std::vector<std::string> SavedCrops::files() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return files_;
}

std::vector<std::string> SavedCrops::labels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A set iterates in sorted order, so this is not the order of writing.
  return {labels_.begin(), labels_.end()};
}

void SavedCrops::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  labels_.clear();
  files_.clear();
}

}  // namespace tarvik::video::crops
