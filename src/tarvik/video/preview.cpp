/*
 * Computes a sliding display rate and picks unused screenshot names from a caller's stamp, which
 * local_stamp() can supply.
 */
#include "tarvik/video/preview.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

namespace tarvik::video {

void FpsMeter::tick(double now) {
  times_.push_back(now);
  while (times_.size() > kWindow) times_.pop_front();
  if (times_.size() >= 2) {
    double elapsed = times_.back() - times_.front();
    // n times span n - 1 intervals: 0, 0.5 and 1.0 give 2 / 1.0 = 2.
    if (elapsed > 0) fps_ = static_cast<double>(times_.size() - 1) / elapsed;
  }
}

std::string free_screenshot_path(const std::string& dir, const std::string& stamp) {
  std::string base = dir + "/drone_screenshot_" + stamp;
  std::string path = base + ".jpg";
  struct stat st;
  // lstat does not follow links, so a dangling symlink also counts as a taken name.
  for (int n = 1; ::lstat(path.c_str(), &st) == 0; ++n) path = base + "_" + std::to_string(n) + ".jpg";
  return path;
}

std::string local_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

}  // namespace tarvik::video
