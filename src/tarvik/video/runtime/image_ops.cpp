/*
 * Draws on, converts, scales and encodes pictures with OpenCV, as free functions that share no
 * state. The drawing functions change the caller's matrix in place. Failures reach the caller in
 * different ways: JPEG encoding turns them into ValueError, write_image returns false, and
 * elsewhere OpenCV's own exception passes through.
 */
#include "tarvik/video/runtime/image_ops.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>

namespace tarvik::video {

Bgr hsv_to_bgr(int h, int s, int v) {
  cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(h, s, v));
  cv::Mat bgr;
  cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
  cv::Vec3b px = bgr.at<cv::Vec3b>(0, 0);
  return {px[0], px[1], px[2]};
}

void draw_detections(cv::Mat& image, const std::vector<DrawnDetection>& detections, int thickness, double font_scale) {
  for (const auto& d : detections) {
    cv::Scalar color(d.color[0], d.color[1], d.color[2]);
    cv::rectangle(image, cv::Point(d.x1, d.y1), cv::Point(d.x2, d.y2), color, thickness);
    int baseline = 0;
    cv::Size text = cv::getTextSize(d.caption, cv::FONT_HERSHEY_SIMPLEX, font_scale, thickness, &baseline);
    // With y1 = 100, a text height of 10 and a baseline of 4, the background runs from y = 82 to
    // 100 and the text's baseline is at 94, which leaves 2 pixels above and below the glyphs.
    cv::rectangle(image, cv::Point(d.x1, d.y1 - text.height - baseline - 4), cv::Point(d.x1 + text.width, d.y1), color,
                  cv::FILLED);
    cv::putText(image, d.caption, cv::Point(d.x1, d.y1 - baseline - 2), cv::FONT_HERSHEY_SIMPLEX, font_scale,
                cv::Scalar(255, 255, 255), thickness);
  }
}

void bgr_to_rgb(const cv::Mat& image, cv::Mat& out) { cv::cvtColor(image, out, cv::COLOR_BGR2RGB); }

std::vector<std::uint8_t> encode_jpeg(const cv::Mat& image, int quality) {
  if (image.empty()) throw ValueError("cannot encode an empty image as JPEG");
  std::vector<std::uint8_t> out;
  bool ok = false;
  try {
    ok = cv::imencode(".jpg", image, out, {cv::IMWRITE_JPEG_QUALITY, quality});
  } catch (const cv::Exception& e) {
    throw ValueError(std::string("JPEG encoding failed: ") + e.what());
  }
  // Success from OpenCV is not enough: the bytes must also begin with JPEG's start marker, FF D8.
  // The size test comes first so that the indexing stays in range.
  if (!ok || out.size() < 4 || out[0] != 0xFF || out[1] != 0xD8) throw ValueError("JPEG encoding failed");
  return out;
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
    // Captions stack upwards from the bottom: in a picture 480 rows high the first has its
    // baseline at 460, the second at 440.
    cv::putText(image, c.text, {10, h - 20 - 20 * static_cast<int>(i)}, font, 0.5, {c.color[0], c.color[1], c.color[2]},
                1);
  }
}


Image resized(const cv::Mat& image, int cols, int rows) {
  if (cols <= 0 || rows <= 0) {
    cv::Mat none;
    cv::resize(image, none, cv::Size(cols, rows));  // OpenCV's own error for an empty size
    // Reached only if OpenCV returns without throwing; either way no Image is built with such a
    // size.
    throw ValueError("cannot scale a picture to " + std::to_string(cols) + "x" + std::to_string(rows));
  }
  Image out(rows, cols, image.channels());
  // The header already has the target size and an 8-bit type, so cv::resize keeps this buffer.
  // That relies on an 8-bit input: another depth would make OpenCV allocate its own memory and
  // leave out unfilled.
  cv::Mat dst = mat(out.view());
  cv::resize(image, dst, cv::Size(cols, rows));  // into the image's own storage
  return out;
}

bool write_image(const std::string& path, const cv::Mat& image, std::string& why) {
  try {
    return cv::imwrite(path, image);
  } catch (const cv::Exception& e) {
    why = e.what();
    return false;
  }
}

}  // namespace tarvik::video
