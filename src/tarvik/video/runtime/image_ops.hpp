// Image operations of frames and detections, on OpenCV matrices: the detection colour, the
// annotation of detections, RGB conversion and JPEG encoding.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

#include "tarvik/video/runtime.hpp"

namespace tarvik::video {

// One pixel through OpenCV's 8-bit HSV conversion (hue 0..179 stands for 0..358 degrees).
Bgr hsv_to_bgr(int h, int s, int v);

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
