// What the preview window measures and draws, in plain C++: the frame-rate meter, the overlay's
// content (frame-rate line, information line, recording mark, detection captions; the video
// runtime draws it: Runtime::draw_overlay) and screenshot names.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace tarvik::video {

// Display rate over the latest 30 display times (29 intervals). A reading equal to or before
// the oldest kept one leaves the rate as it was.
class FpsMeter {
 public:
  static constexpr std::size_t kWindow = 30;
  void tick(double now);
  double fps() const noexcept { return fps_; }
  const std::deque<double>& times() const noexcept { return times_; }

 private:
  std::deque<double> times_;
  double fps_ = 0.0;
};

struct OverlayCaption {
  std::string text;            // "label: 0.88"
  std::array<double, 3> color;  // B, G, R
};

struct Overlay {
  bool show_fps = true;
  double fps = 0.0;
  bool show_info = true;
  std::string frame_number;  // as the frame carries it, in decimal
  bool recording = false;
  std::size_t detection_count = 0;
  std::vector<OverlayCaption> captions;  // the first five detections, in order
};

inline constexpr std::size_t kOverlayCaptions = 5;

// "drone_screenshot_<stamp>.jpg" in `dir`, or, when that name is taken, the first free
// "drone_screenshot_<stamp>_<n>.jpg", so a screenshot never replaces another.
std::string free_screenshot_path(const std::string& dir, const std::string& stamp);

// Local time formatted "%Y%m%d_%H%M%S".
std::string local_stamp();

}  // namespace tarvik::video
