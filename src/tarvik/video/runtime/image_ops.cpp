#include "tarvik/video/runtime/image_ops.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tarvik/core/errors.hpp"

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
  if (!ok || out.size() < 4 || out[0] != 0xFF || out[1] != 0xD8) throw ValueError("JPEG encoding failed");
  return out;
}

}  // namespace tarvik::video
