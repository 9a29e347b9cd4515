// Detection without Python: the detectors' time window, the model input tensors (stretched or
// letterboxed), the decoding of YOLO-layout outputs with non-maximum suppression, instance
// masks, and the per-label counts of the detection logger.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarvik/core/model.hpp"

namespace tarvik::video::detect {

// Field table of DetectorConfig, a plain record: thresholds, class filter, device, precision,
// verbosity.
const model::Schema& detector_config_schema();

// The most recent frame-stage times of one detector, in seconds. Guarded: the decode thread
// records while an application thread reads the average.
class TimeWindow {
 public:
  // Appends one sample; when that makes more than limit() samples, the oldest one goes.
  void record(double seconds);
  // Mean of the samples in milliseconds; 0.0 without samples.
  double mean_ms() const;
  std::vector<double> samples() const;
  void assign(std::vector<double> samples);
  long long limit() const;
  void set_limit(long long limit);

 private:
  mutable std::mutex mutex_;
  std::deque<double> samples_;
  long long limit_ = 100;
};

// --- model input -------------------------------------------------------------------------
// Tensors are 1 x 3 x in_h x in_w floats, channels R, G, B, each sample divided by 255.

// Resizes the whole BGR image (8-bit, 3 channels, any row stride) to the input size with
// bilinear interpolation, aspect ratio not kept, and writes the tensor to `out`.
void stretch_to_tensor(const cv::Mat& bgr, int in_w, int in_h, float* out);

// Where a letterboxed picture sits in its tensor.
struct Letterbox {
  int in_w = 0, in_h = 0;      // tensor size
  int orig_w = 0, orig_h = 0;  // the picture's size
  int new_w = 0, new_h = 0;    // the scaled picture inside the tensor
  int left = 0, top = 0;       // padding before it
  double gain_x = 1, gain_y = 1;  // new / orig per axis

  // Input pixels back to picture pixels (not clipped).
  double to_orig_x(double x) const { return (x - left) / gain_x; }
  double to_orig_y(double y) const { return (y - top) / gain_y; }
};

// Scales the picture to fit the input size keeping its aspect ratio (bilinear), centres it,
// fills the rest with grey 114, and writes the tensor to `out`.
Letterbox letterbox_to_tensor(const cv::Mat& bgr, int in_w, int in_h, float* out);

// --- output decoding ---------------------------------------------------------------------

// OpenCV's non-maximum suppression: kept indices, highest score first. A candidate must score
// above `score_threshold` (strictly).
std::vector<int> suppress(const std::vector<cv::Rect2d>& boxes, const std::vector<float>& scores, float score_threshold,
                          float iou_threshold);

// One detection of the stretched-input decoder, in picture pixels (corners not rounded).
struct ScaledBox {
  double x1, y1, x2, y2;
  double confidence;
  int class_id;
};

// Decodes one output of `channels` x `n` values (row-major: cx, cy, w, h in input pixels, then
// one score per class) for an input that was stretched from the picture: best class per
// candidate (lowest id on a tie; a NaN score drops it), score at least `confidence`, OpenCV
// suppression, corners scaled by picture / input size. T is float or double; the threshold
// is compared in T.
template <class T>
std::vector<ScaledBox> decode_stretched(const T* data, std::size_t channels, std::size_t n, double input_w,
                                        double input_h, double orig_w, double orig_h, double confidence, double iou);

// One detection of the YOLO runtime: corners in picture pixels, clipped to the picture.
struct YoloBox {
  double x1, y1, x2, y2;
  float score;
  int class_id;
  std::size_t anchor;  // the candidate's column in the output
};

struct YoloDecodeOptions {
  int classes = 0;        // class scores per candidate (the rest are mask coefficients)
  float confidence = 0.25f;
  float iou = 0.45f;
  const std::vector<int>* class_filter = nullptr;  // keep only these classes; null: all
  std::size_t max_detections = 300;
};

// Decodes a YOLO output of `channels` x `n` floats (cx, cy, w, h in input pixels, `classes`
// scores, then mask coefficients) for a letterboxed input: best class per candidate, score at
// least the threshold, class filter, suppression per class (boxes of different classes never
// suppress each other), at most max_detections, highest score first.
std::vector<YoloBox> decode_yolo(const float* data, std::size_t channels, std::size_t n, const Letterbox& lb,
                                 const YoloDecodeOptions& options);

// Instance masks of decoded boxes: `out` holds boxes.size() zeroed planes of orig_h x orig_w
// bytes. A box's mask is its coefficients times the prototypes (`nm` x `mh` x `mw`), sampled
// bilinearly at each picture pixel: 1 where positive (a sigmoid above 0.5), only at pixels
// whose centre lies inside the box, 0 elsewhere.
void yolo_masks(const float* data, std::size_t channels, std::size_t n, int classes, const float* protos, int nm,
                int mh, int mw, const Letterbox& lb, const std::vector<YoloBox>& boxes, std::uint8_t* out);

// --- detection counts --------------------------------------------------------------------

// Counts per label in the order each label was first counted. Not guarded: the owner locks.
class LabelCounts {
 public:
  void add(const std::string& label, long long n = 1);
  const std::vector<std::pair<std::string, long long>>& items() const { return items_; }
  void clear();
  // "Total frames with detections: F\nTotal detections: T\nCounts by class:" and one line
  // "  label: count" per label, highest count first, equal counts in first-counted order.
  std::string summary(long long frames, long long total) const;

 private:
  std::vector<std::pair<std::string, long long>> items_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace tarvik::video::detect
