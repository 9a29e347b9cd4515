// Detection without Python or OpenCV: the detectors' time window and settings record, the
// decoding of YOLO-layout outputs (the suppression itself is the video runtime's), instance
// masks, and the per-label counts of the detection logger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarvik/core/model.hpp"
#include "tarvik/video/detection/detect_runtime.hpp"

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

// --- output decoding ---------------------------------------------------------------------

// Non-maximum suppression as DetectionOps::suppress gives it: kept indices, highest score first.
using Suppress = std::function<std::vector<int>(const std::vector<Box2d>& boxes, const std::vector<float>& scores,
                                                float score_threshold, float iou_threshold)>;

// One detection of the stretched-input decoder, in picture pixels (corners not rounded).
struct ScaledBox {
  double x1, y1, x2, y2;
  double confidence;
  int class_id;
};

// Decodes one output of `channels` x `n` values (row-major: cx, cy, w, h in input pixels, then
// one score per class) for an input that was stretched from the picture: best class per
// candidate (lowest id on a tie; a NaN score drops it), score at least `confidence`,
// suppression, corners scaled by picture / input size. T is float or double; the threshold
// is compared in T.
template <class T>
std::vector<ScaledBox> decode_stretched(const T* data, std::size_t channels, std::size_t n, double input_w,
                                        double input_h, double orig_w, double orig_h, double confidence, double iou,
                                        const Suppress& suppress);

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
                                 const YoloDecodeOptions& options, const Suppress& suppress);

// Instance masks of decoded boxes: `out` holds boxes.size() zeroed planes of orig_h x orig_w
// bytes. A box's mask is its coefficients times the prototypes (`nm` x `mh` x `mw`), sampled
// bilinearly at each picture pixel: 1 where positive (a sigmoid above 0.5), only at pixels
// whose centre lies inside the box, 0 elsewhere.
void yolo_masks(const float* data, std::size_t channels, std::size_t n, int classes, const float* protos, int nm,
                int mh, int mw, const Letterbox& lb, const std::vector<YoloBox>& boxes, std::uint8_t* out);

// A verbose prediction's line, "640x640 2 person, 1 car, 12.3ms" (rows x columns of the input):
// the boxes counted per class in the order each class first appears, named by `label`.
std::string prediction_line(const std::vector<YoloBox>& boxes, int in_w, int in_h, double ms,
                            const std::function<std::string(int class_id)>& label);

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
