/*
 * Turns 8-bit BGR pictures into planar RGB float tensors, and wraps OpenCV's box suppression and
 * image encoding. Both tensor paths check their input first, then bring the picture to the
 * requested size by stretching or by padding, and finish in the same plane writer. Caller pixels
 * are wrapped rather than copied, so they must outlive the call. OpenCV exceptions become
 * ValueError in suppression and encoding only; those from resizing pass through unchanged.
 */
#include "tarvik/video/runtime/detect_ops.hpp"

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>

#include "tarvik/core/errors.hpp"

namespace tarvik::video {

namespace {

// The const_cast only satisfies cv::Mat's constructor: the result aliases the caller's pixels and
// must only be read.
cv::Mat mat(const StridedImage& image) {
  return cv::Mat(image.rows, image.cols, CV_8UC(image.channels), const_cast<std::uint8_t*>(image.data), image.stride);
}

// v / 255 in single precision, as the array library computes it.
const std::array<float, 256>& unit_scale() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = static_cast<float>(i) / 255.0f;
    return t;
  }();
  return table;
}

// An in_h x in_w BGR picture into the planar R, G, B tensor.
void write_planes(const cv::Mat& bgr, float* out) {
  const auto& scale = unit_scale();
  // `out` must have room for 3 * plane floats, as nothing here checks it.
  const std::size_t plane = static_cast<std::size_t>(bgr.rows) * static_cast<std::size_t>(bgr.cols);
  float* r = out;
  float* g = out + plane;
  float* b = out + 2 * plane;
  std::size_t i = 0;
  for (int y = 0; y < bgr.rows; ++y) {
    // The row pointer is fetched anew for each row because a wrapped picture may have padding
    // between rows.
    const std::uint8_t* px = bgr.ptr<std::uint8_t>(y);
    for (int x = 0; x < bgr.cols; ++x, px += 3, ++i) {
      b[i] = scale[px[0]];
      g[i] = scale[px[1]];
      r[i] = scale[px[2]];
    }
  }
}

cv::Mat input_image(const StridedImage& image, int in_w, int in_h) {
  if (image.channels != 3) throw ValueError("image must be 8-bit with 3 channels (B, G, R)");
  if (image.rows <= 0 || image.cols <= 0) throw ValueError("image is empty");
  if (in_w <= 0 || in_h <= 0) throw ValueError("input size must be positive");
  return mat(image);
}

class Ops final : public DetectionOps {
 public:
  void stretch_to_tensor(const StridedImage& image, int in_w, int in_h, float* out) override {
    cv::Mat bgr = input_image(image, in_w, in_h);
    if (bgr.cols == in_w && bgr.rows == in_h) {
      write_planes(bgr, out);
      return;
    }
    cv::Mat resized;
    cv::resize(bgr, resized, cv::Size(in_w, in_h));
    write_planes(resized, out);
  }

  Letterbox letterbox_to_tensor(const StridedImage& image, int in_w, int in_h, float* out) override {
    cv::Mat bgr = input_image(image, in_w, in_h);
    Letterbox lb;
    lb.in_w = in_w;
    lb.in_h = in_h;
    lb.orig_w = bgr.cols;
    lb.orig_h = bgr.rows;
    double r = std::min(static_cast<double>(in_w) / bgr.cols, static_cast<double>(in_h) / bgr.rows);
    // Rounding can reach 0 for very thin pictures, hence the lower bound: 2000x1 into 640x640
    // gives r = 0.32 and a height of 0, raised to 1.
    lb.new_w = std::clamp(static_cast<int>(std::lround(bgr.cols * r)), 1, in_w);
    lb.new_h = std::clamp(static_cast<int>(std::lround(bgr.rows * r)), 1, in_h);
    // 1280x720 into 640x640 gives r = 0.5, a 640x360 picture, left 0 and top 140; an odd remainder
    // leaves the extra pixel at the right or bottom.
    lb.left = (in_w - lb.new_w) / 2;
    lb.top = (in_h - lb.new_h) / 2;
    // Taken from the rounded sizes, so the two gains can differ slightly from r and from each
    // other.
    lb.gain_x = static_cast<double>(lb.new_w) / bgr.cols;
    lb.gain_y = static_cast<double>(lb.new_h) / bgr.rows;

    cv::Mat canvas(in_h, in_w, CV_8UC3, cv::Scalar(114, 114, 114));
    // A view into the canvas: its size and type already match the output, so the copy or resize
    // below writes straight into the canvas.
    cv::Mat inner = canvas(cv::Rect(lb.left, lb.top, lb.new_w, lb.new_h));
    if (lb.new_w == bgr.cols && lb.new_h == bgr.rows) bgr.copyTo(inner);
    else cv::resize(bgr, inner, inner.size());
    write_planes(canvas, out);
    return lb;
  }

  std::vector<int> suppress(const std::vector<Box2d>& boxes, const std::vector<float>& scores, float score_threshold,
                            float iou_threshold) override {
    std::vector<cv::Rect2d> rects;
    rects.reserve(boxes.size());
    for (const auto& b : boxes) rects.emplace_back(b.x, b.y, b.width, b.height);
    std::vector<int> kept;
    try {
      // `kept` receives indices into `boxes`, not boxes; score and box counts that differ raise an
      // exception here.
      cv::dnn::NMSBoxes(rects, scores, score_threshold, iou_threshold, kept);
    } catch (const cv::Exception& e) {
      throw ValueError(std::string("non-maximum suppression failed: ") + e.what());
    }
    return kept;
  }

  std::vector<std::uint8_t> encode_image(const std::string& file_name, const StridedImage& image) override {
    std::vector<std::uint8_t> bytes;
    try {
      // The extension in `file_name` picks the format, and no file is written; an encoder that
      // reports failure yields an empty result.
      if (!cv::imencode(file_name, mat(image), bytes)) bytes.clear();
    } catch (const cv::Exception& e) {
      throw ValueError("cannot write '" + file_name + "': " + e.what());
    }
    return bytes;
  }
};

}  // namespace

DetectionOps& detect_ops() {
  static Ops ops;
  return ops;
}

}  // namespace tarvik::video
