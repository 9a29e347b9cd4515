// Image operations of frames and detections, on OpenCV matrices: the detection colour, the
// annotation of detections, RGB conversion and JPEG encoding.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::video {

// B, G, R samples 0..255.
using Bgr = std::array<int, 3>;

// One pixel through OpenCV's 8-bit HSV conversion (hue 0..179 stands for 0..358 degrees).
Bgr hsv_to_bgr(int h, int s, int v);

// The hue a class id is drawn in, (class_id * 37) mod 180, floored; `id_mod_180` is the id
// already reduced modulo 180 (floored), so ids of any size give the exact hue.
inline int class_hue(int id_mod_180) noexcept { return ((id_mod_180 % 180 + 180) % 180) * 37 % 180; }

struct DrawnDetection {
  int x1, y1, x2, y2;  // box corners
  std::array<double, 3> color;  // B, G, R
  std::string caption;  // "label: 0.88"
};

// Draws each detection in order onto `image` in place: the box outline, a filled caption
// background resting on the box's top edge, and the caption in white (FONT_HERSHEY_SIMPLEX).
void draw_detections(cv::Mat& image, const std::vector<DrawnDetection>& detections, int thickness, double font_scale);

// `image` with its first and third channels swapped, into `out` (of the same size and type:
// written in place; otherwise made anew).
void bgr_to_rgb(const cv::Mat& image, cv::Mat& out);

// The image as a complete JPEG file. tarvik::ValueError when OpenCV cannot encode it (an
// empty image, an unsupported layout), instead of returning empty or broken bytes.
std::vector<std::uint8_t> encode_jpeg(const cv::Mat& image, int quality);

}  // namespace tarvik::video
