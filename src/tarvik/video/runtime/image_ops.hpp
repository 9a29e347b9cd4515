// Image operations of frames, detections and the preview, on OpenCV matrices: the detection
// colour, the annotation of detections, RGB conversion, JPEG encoding, the preview's overlay,
// scaling and image files.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "tarvik/core/errors.hpp"
#include "tarvik/video/preview.hpp"
#include "tarvik/video/runtime.hpp"

namespace tarvik::video {

// A matrix over the view's memory (no copy).
inline cv::Mat mat(ImageView v) { return cv::Mat(v.rows, v.cols, CV_8UC(v.channels), v.data); }

// Runs f, turning OpenCV's failures into the library's RuntimeError (same text).
template <class F>
auto with_opencv(F&& f) {
  try {
    return f();
  } catch (const cv::Exception& e) {
    throw RuntimeError(e.what());
  }
}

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

// Draws the preview's overlay onto `image` in place (positions from the image's own size).
void draw_overlay(cv::Mat& image, const Overlay& overlay);

// `image` scaled to cols x rows (bilinear), as a new image.
Image resized(const cv::Mat& image, int cols, int rows);

// Writes `image` to `path` in the format its extension names. False when it is not written,
// with OpenCV's reason in `why` where it gave one.
bool write_image(const std::string& path, const cv::Mat& image, std::string& why);

}  // namespace tarvik::video
