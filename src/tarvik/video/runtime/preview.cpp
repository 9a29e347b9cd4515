/*
 * Measures a preview's frame rate, draws status and captions straight into the caller's image, and
 * finds an unused screenshot name. The rate reaches the drawing only through the overlay passed
 * in. A local stamp changes once a second, so a numeric suffix separates names that share one.
 */
#include "tarvik/video/runtime/preview.hpp"

#include <sys/stat.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace tarvik::video {

void FpsMeter::tick(double now) {
  times_.push_back(now);
  while (times_.size() > kWindow) times_.pop_front();
  if (times_.size() >= 2) {
    double elapsed = times_.back() - times_.front();
    // n times span n - 1 intervals: 5 ticks over 0.2 s give 4 / 0.2 = 20. With no elapsed time the
    // previous rate stays.
    if (elapsed > 0) fps_ = static_cast<double>(times_.size() - 1) / elapsed;
  }
}

void draw_overlay(cv::Mat& image, const Overlay& o) {
  const int h = image.rows;
  const int w = image.cols;
  const int font = cv::FONT_HERSHEY_SIMPLEX;
  if (o.show_fps) {
    char text[64];
    std::snprintf(text, sizeof text, "FPS: %.1f", o.fps);
    cv::putText(image, text, {10, 25}, font, 0.7, {0, 255, 0}, 2);
  }
  if (o.show_info) {
    std::string text = "Frame: " + o.frame_number + " | " + std::to_string(w) + "x" + std::to_string(h);
    if (o.detection_count > 0) text += " | " + std::to_string(o.detection_count) + " detections";
    cv::putText(image, text, {10, 50}, font, 0.5, {255, 255, 255}, 1);
  }
  if (o.recording) {
    cv::circle(image, {w - 20, 20}, 10, {0, 0, 255}, -1);
    cv::putText(image, "REC", {w - 60, 25}, font, 0.6, {0, 0, 255}, 2);
  }
  std::size_t n = std::min(o.captions.size(), kOverlayCaptions);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = o.captions[i];
    // Captions stack upwards from the bottom: the first at h - 20, the second at h - 40.
    cv::putText(image, c.text, {10, h - 20 - 20 * static_cast<int>(i)}, font, 0.5, {c.color[0], c.color[1], c.color[2]},
                1);
  }
}

std::string free_screenshot_path(const std::string& dir, const std::string& stamp) {
  std::string base = dir + "/drone_screenshot_" + stamp;
  std::string path = base + ".jpg";
  struct stat st;
  // lstat does not follow links, so even a dangling symlink counts as taken.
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
