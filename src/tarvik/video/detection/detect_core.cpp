/*
 * Turns raw detector output into boxes, masks and report text, and keeps timing and label counts.
 * Both decoders read a channels-first array in which value c of candidate j sits at data[c * n +
 * j]. They take each candidate's best class, drop weak or unusable ones, leave overlaps to the
 * caller's suppress function and map the survivors to picture coordinates. decode_yolo also stores
 * each box's candidate index, by which yolo_masks finds the mask coefficients in the same array.
 * TimeWindow locks a mutex in its methods; LabelCounts takes no lock.
 */
#include "tarvik/video/detection/detect_core.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

#include "tarvik/core/errors.hpp"

namespace tarvik::video::detect {

const model::Schema& detector_config_schema() {
  using model::field;
  using model::Kind;
  // Built once, on the first call, and shared by all callers for the life of the program.
  static const model::Schema s{
      "DetectorConfig",
      false,
      {field("confidence_threshold", Kind::Float).value(0.25).describe("Lowest score reported"),
       field("iou_threshold", Kind::Float).value(0.45).describe("Overlap above which a weaker box is suppressed"),
       field("max_detections", Kind::Int).value(100).describe("Carried only; no detector reads it"),
       field("classes", Kind::List).none().describe("Class ids the YOLO runtime keeps; None: all"),
       field("device", Kind::Str).value("auto").describe("Compute device of the YOLO runtime"),
       field("half", Kind::Bool).value(false).describe("Half precision for the YOLO runtime"),
       field("verbose", Kind::Bool).value(false).describe("The YOLO runtime prints a line per prediction")},
      "Settings of one detector: score and overlap thresholds, class filter, device, precision, verbosity."};
  return s;
}

// --- TimeWindow --------------------------------------------------------------------------

void TimeWindow::record(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  samples_.push_back(seconds);
  // At most one sample leaves per call. A limit of 0 drops the new sample at once.
  if (static_cast<long long>(samples_.size()) > limit_) samples_.pop_front();
}

double TimeWindow::mean_ms() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (samples_.empty()) return 0.0;
  double sum = std::accumulate(samples_.begin(), samples_.end(), 0.0);
  // Samples are seconds: 0.01 and 0.03 give 20.0 ms.
  return sum / static_cast<double>(samples_.size()) * 1000.0;
}

std::vector<double> TimeWindow::samples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {samples_.begin(), samples_.end()};
}

void TimeWindow::assign(std::vector<double> samples) {
  std::lock_guard<std::mutex> lock(mutex_);
  samples_.assign(samples.begin(), samples.end());
}

long long TimeWindow::limit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return limit_;
}

void TimeWindow::set_limit(long long limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  limit_ = limit;
}

// --- output decoding ---------------------------------------------------------------------

namespace {

// The best class score of every candidate (rows 4 .. 4 + classes of a channels-first output),
// the lowest class on a tie; NaN when any of its scores is NaN. Row by row, so the reads run
// along memory.
template <class T>
void best_classes(const T* data, std::size_t n, std::size_t classes, std::vector<T>& score, std::vector<int>& best) {
  // Class ids and NaN marks are kept in T as well: every array of the scan has one element
  // width, the loop has no branch, and the compiler vectorises it.
  if (classes > (std::size_t{1} << 24)) throw ValueError("more class scores than class ids can be told apart");
  // Starts from class 0, which is row 4, so the ids begin at 0 and the loop below at class 1. This
  // reads row 4 unconditionally; callers make sure there is at least one class.
  score.assign(data + 4 * n, data + 5 * n);
  std::vector<T> id(n, T(0)), nan(n, T(0));
  // Only a NaN differs from itself. The marks are needed because comparisons with NaN are false: a
  // NaN in class 0 would never be replaced, and a later one would pass unnoticed.
  for (std::size_t j = 0; j < n; ++j) nan[j] = score[j] != score[j] ? T(1) : T(0);
  T* __restrict s = score.data();
  T* __restrict ids = id.data();
  T* __restrict nans = nan.data();
  for (std::size_t c = 1; c < classes; ++c) {
    const T* __restrict row = data + (4 + c) * n;
    const T cls = static_cast<T>(c);
    for (std::size_t j = 0; j < n; ++j) {
      const T v = row[j];
      // Strictly greater, so scores 0.2, 0.7, 0.7 give class 1.
      const bool higher = v > s[j];
      s[j] = higher ? v : s[j];
      ids[j] = higher ? cls : ids[j];
      nans[j] = v != v ? T(1) : nans[j];
    }
  }
  best.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    best[j] = static_cast<int>(id[j]);
    if (nan[j] != T(0)) score[j] = std::numeric_limits<T>::quiet_NaN();
  }
}

// A candidate's box that suppression and the picture can take: finite centre, size and
// corners, and no negative width or height. Others are dropped, not the frame's detections.
template <class T>
bool usable_box(T cx, T cy, T w, T h) {
  if (!(w >= T(0) && h >= T(0))) return false;  // NaN fails too
  // The corners are tested as well because finite parts can overflow together: as floats, a centre
  // of 3e38 and a width of 3e38 give an infinite right edge.
  for (T v : {cx, cy, w, h, cx - w / T(2), cx + w / T(2), cy - h / T(2), cy + h / T(2)})
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

// Scales x and y independently and has no padding to remove. suppress gets one list without class
// ids, so boxes of different classes compete with each other, unlike in decode_yolo. input_w and
// input_h must not be zero.
template <class T>
std::vector<ScaledBox> decode_stretched(const T* data, std::size_t channels, std::size_t n, double input_w,
                                        double input_h, double orig_w, double orig_h, double confidence, double iou,
                                        const Suppress& suppress) {
  // Also protects channels - 4 below, which is unsigned and would wrap around.
  if (channels < 5) throw ValueError("detection output needs 4 box values and at least one class score per candidate");
  struct Candidate {
    T x1, y1, x2, y2, score;
    int class_id;
  };
  // Compared in the scores' own type: a float 0.7 is slightly less than the double 0.7 and would
  // otherwise miss a threshold of 0.7.
  const T threshold = static_cast<T>(confidence);
  std::vector<T> best_score;
  std::vector<int> best;
  best_classes(data, n, channels - 4, best_score, best);
  std::vector<Candidate> cands;
  std::vector<Box2d> rects;
  std::vector<float> scores;
  for (std::size_t j = 0; j < n; ++j) {
    const T score = best_score[j];
    if (!(score >= threshold)) continue;  // NaN fails too
    T cx = data[j], cy = data[n + j], w = data[2 * n + j], h = data[3 * n + j];
    if (!usable_box(cx, cy, w, h)) continue;
    Candidate c{cx - w / T(2), cy - h / T(2), cx + w / T(2), cy + h / T(2), score, best[j]};
    // Suppression takes corner and size, while the candidate keeps both corners. The three lists
    // grow together, so an index returned by suppress is valid in cands.
    rects.push_back({static_cast<double>(c.x1), static_cast<double>(c.y1), static_cast<double>(w),
                     static_cast<double>(h)});
    scores.push_back(static_cast<float>(score));
    cands.push_back(c);
  }
  if (cands.empty()) return {};
  std::vector<int> kept = suppress(rects, scores, static_cast<float>(confidence), static_cast<float>(iou));
  // A picture 1280 wide and an input 640 wide give sx = 2, so x1 = 100 becomes 200.
  const double sx = orig_w / input_w, sy = orig_h / input_h;
  std::vector<ScaledBox> out;
  out.reserve(kept.size());
  for (int k : kept) {
    const Candidate& c = cands[static_cast<std::size_t>(k)];
    double x1 = static_cast<double>(c.x1) * sx, y1 = static_cast<double>(c.y1) * sy;
    double x2 = static_cast<double>(c.x2) * sx, y2 = static_cast<double>(c.y2) * sy;
    // Clipped to the picture; a box wholly outside it (or beyond what a double holds) is dropped.
    if (!(x2 >= 0.0 && y2 >= 0.0 && x1 <= orig_w && y1 <= orig_h)) continue;
    // One sum tests all four values, since an infinity or NaN in any of them leaves the sum
    // non-finite.
    if (!std::isfinite(x1 + y1 + x2 + y2)) continue;
    out.push_back({std::clamp(x1, 0.0, orig_w), std::clamp(y1, 0.0, orig_h), std::clamp(x2, 0.0, orig_w),
                   std::clamp(y2, 0.0, orig_h), static_cast<double>(c.score), c.class_id});
  }
  return out;
}

// The template's body is in this source file, so other files can link only against the types
// instantiated here.
template std::vector<ScaledBox> decode_stretched<float>(const float*, std::size_t, std::size_t, double, double, double,
                                                        double, double, double, const Suppress&);
template std::vector<ScaledBox> decode_stretched<double>(const double*, std::size_t, std::size_t, double, double,
                                                         double, double, double, double, const Suppress&);

std::vector<YoloBox> decode_yolo(const float* data, std::size_t channels, std::size_t n, const Letterbox& lb,
                                 const YoloDecodeOptions& options, const Suppress& suppress) {
  // The class count comes from the options and not from channels, because rows after the class
  // scores may hold mask coefficients.
  if (options.classes < 1 || static_cast<std::size_t>(options.classes) + 4 > channels)
    throw ValueError("YOLO output has no class scores");
  // Negative thresholds become 0. So does NaN, because std::max returns its first argument when
  // the comparison is false.
  const float conf = std::max(0.0f, options.confidence);
  const float iou = std::max(0.0f, options.iou);
  // Candidates grouped by class: suppression runs per class.
  std::map<int, std::vector<std::size_t>> by_class;
  // These three are indexed by candidate, not by accepted box; the slots of rejected candidates
  // are never read.
  std::vector<Box2d> rects(n);
  std::vector<float> scores(n, 0.0f);
  std::vector<int> class_of(n, -1);
  std::vector<float> best_score;
  std::vector<int> best;
  best_classes(data, n, static_cast<std::size_t>(options.classes), best_score, best);
  for (std::size_t j = 0; j < n; ++j) {
    const float score = best_score[j];
    if (!(score >= conf)) continue;
    const int cls = best[j];
    // The filter sees the best class only: a candidate whose best class is filtered out is dropped
    // even if a wanted class came second.
    if (options.class_filter &&
        std::find(options.class_filter->begin(), options.class_filter->end(), cls) == options.class_filter->end())
      continue;
    float cx = data[j], cy = data[n + j], w = data[2 * n + j], h = data[3 * n + j];
    if (!usable_box(cx, cy, w, h)) continue;
    rects[j] = Box2d{cx - w / 2.0f, cy - h / 2.0f, w, h};
    scores[j] = score;
    class_of[j] = cls;
    by_class[cls].push_back(j);
  }
  std::vector<std::size_t> kept;
  for (const auto& [cls, members] : by_class) {
    std::vector<Box2d> r;
    std::vector<float> s;
    for (std::size_t j : members) {
      r.push_back(rects[j]);
      s.push_back(scores[j]);
    }
    // suppress numbers the boxes within this class, and members turns that into a candidate: with
    // members 3, 8, 12, result 1 is candidate 8.
    for (int k : suppress(r, s, conf, iou)) kept.push_back(members[static_cast<std::size_t>(k)]);
  }
  // Merges the per-class groups into one list by falling score, with equal scores in candidate
  // order. It must come before the cut below, which then removes the weakest.
  std::stable_sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) {
    return scores[a] != scores[b] ? scores[a] > scores[b] : a < b;
  });
  if (kept.size() > options.max_detections) kept.resize(options.max_detections);

  std::vector<YoloBox> out;
  out.reserve(kept.size());
  const double w = lb.orig_w, h = lb.orig_h;
  for (std::size_t j : kept) {
    const Box2d& r = rects[j];
    // Undoes the letterbox, then clamps. A box wholly outside the picture stays in the list with
    // no width or height, and yolo_masks skips it.
    auto cx = [&](double v) { return std::clamp(lb.to_orig_x(v), 0.0, w); };
    auto cy = [&](double v) { return std::clamp(lb.to_orig_y(v), 0.0, h); };
    out.push_back({cx(r.x), cy(r.y), cx(r.x + r.width), cy(r.y + r.height), scores[j], class_of[j], j});
  }
  return out;
}

// For each box, sums the prototypes weighted by its coefficients over just the grid cells it
// touches, then samples that patch bilinearly at every pixel of the box. `out` holds one orig_w x
// orig_h plane per box, in the order of boxes. Only pixels inside a box are written, so the caller
// must hand it over zeroed.
void yolo_masks(const float* data, std::size_t channels, std::size_t n, int classes, const float* protos, int nm,
                int mh, int mw, const Letterbox& lb, const std::vector<YoloBox>& boxes, std::uint8_t* out) {
  if (nm < 1 || mh < 1 || mw < 1 || static_cast<std::size_t>(4 + classes + nm) > channels)
    throw ValueError("YOLO mask prototypes do not match the output's coefficients");
  const int W = lb.orig_w, H = lb.orig_h;
  const std::size_t plane = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
  const std::size_t proto_plane = static_cast<std::size_t>(mh) * static_cast<std::size_t>(mw);
  // Picture pixel (centre) -> prototype grid position (cell centres at whole numbers).
  const double ax = lb.gain_x * mw / lb.in_w, bx = (0.5 * lb.gain_x + lb.left) * mw / lb.in_w - 0.5;
  // With gain 0.5, top 80, mh 160 and in_h 640, ay is 0.125 and by is 80.25 / 4 - 0.5 = 19.5625,
  // so picture row 0 falls between grid rows 19 and 20.
  const double ay = lb.gain_y * mh / lb.in_h, by = (0.5 * lb.gain_y + lb.top) * mh / lb.in_h - 0.5;
  auto pixel_span = [](double lo, double hi, int size) {
    // A pixel belongs to the span when its centre does: 10.2 to 13.6 gives a = 10 and b = 14, that
    // is pixels 10 to 13. Clamping comes before the cast so that the value fits an int.
    int a = static_cast<int>(std::clamp(std::ceil(lo - 0.5), 0.0, static_cast<double>(size)));
    int b = static_cast<int>(std::clamp(std::ceil(hi - 0.5), 0.0, static_cast<double>(size)));
    return std::pair<int, int>(a, b);
  };
  auto grid_span = [](double a, double b, int first, int last, int size) {
    // From the lower neighbour of the first pixel to the upper neighbour of the last, which is
    // what the interpolation reads. Positions 0.06 to 2.06 need cells 0 to 3.
    int lo = std::clamp(static_cast<int>(std::floor(a * first + b)), 0, size - 1);
    int hi = std::clamp(static_cast<int>(std::floor(a * last + b)) + 1, 0, size - 1);
    return std::pair<int, int>(lo, hi);
  };
  std::vector<float> logits;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const YoloBox& box = boxes[i];
    auto [xs, xe] = pixel_span(box.x1, box.x2, W);
    auto [ys, ye] = pixel_span(box.y1, box.y2, H);
    if (xe <= xs || ye <= ys) continue;
    auto [u0, u1] = grid_span(ax, bx, xs, xe - 1, mw);
    auto [v0, v1] = grid_span(ay, by, ys, ye - 1, mh);
    const int rw = u1 - u0 + 1, rh = v1 - v0 + 1;
    // Resets the sums for this box while reusing the buffer's memory.
    logits.assign(static_cast<std::size_t>(rw) * static_cast<std::size_t>(rh), 0.0f);
    for (int k = 0; k < nm; ++k) {
      // Coefficients follow the 4 box rows and the class rows: with 80 classes the first is row
      // 84, read at the box's own candidate.
      const float coef = data[(4 + static_cast<std::size_t>(classes) + static_cast<std::size_t>(k)) * n + box.anchor];
      const float* p = protos + static_cast<std::size_t>(k) * proto_plane;
      for (int v = 0; v < rh; ++v) {
        const float* row = p + static_cast<std::size_t>(v0 + v) * static_cast<std::size_t>(mw) + u0;
        float* dst = logits.data() + static_cast<std::size_t>(v) * static_cast<std::size_t>(rw);
        for (int u = 0; u < rw; ++u) dst[u] += coef * row[u];
      }
    }
    // The plane goes by the box's index, so a skipped box still has its own, left untouched.
    std::uint8_t* mask = out + i * plane;
    for (int y = ys; y < ye; ++y) {
      double v = ay * y + by;
      double vf = std::floor(v);
      float fv = static_cast<float>(v - vf);
      // Clamped to the grid as in grid_span and then shifted by v0, which keeps the index inside
      // the patch. At the grid's border both rows can be the same, which repeats the edge value.
      int r0 = std::clamp(static_cast<int>(vf), 0, mh - 1) - v0;
      int r1 = std::clamp(static_cast<int>(vf) + 1, 0, mh - 1) - v0;
      const float* row0 = logits.data() + static_cast<std::size_t>(r0) * static_cast<std::size_t>(rw);
      const float* row1 = logits.data() + static_cast<std::size_t>(r1) * static_cast<std::size_t>(rw);
      std::uint8_t* dst = mask + static_cast<std::size_t>(y) * static_cast<std::size_t>(W);
      for (int x = xs; x < xe; ++x) {
        double u = ax * x + bx;
        double uf = std::floor(u);
        float fu = static_cast<float>(u - uf);
        int c0 = std::clamp(static_cast<int>(uf), 0, mw - 1) - u0;
        int c1 = std::clamp(static_cast<int>(uf) + 1, 0, mw - 1) - u0;
        float top = row0[c0] + (row0[c1] - row0[c0]) * fu;
        float bottom = row1[c0] + (row1[c1] - row1[c0]) * fu;
        // A value of 0 corresponds to a probability of 0.5 under a sigmoid, so comparing with 0
        // spares computing one per pixel.
        dst[x] = (top + (bottom - top) * fv) > 0.0f ? 1 : 0;
      }
    }
  }
}

// --- LabelCounts -------------------------------------------------------------------------

std::string prediction_line(const std::vector<YoloBox>& boxes, int in_w, int in_h, double ms,
                            const std::function<std::string(int class_id)>& label) {
  // A vector keeps the classes in order of first appearance; for decode_yolo's result that is the
  // order of their best scores.
  std::vector<std::pair<int, int>> counts;  // class id, count
  for (const auto& b : boxes) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == b.class_id; });
    if (it == counts.end()) counts.emplace_back(b.class_id, 1);
    else ++it->second;
  }
  // Height comes first: two boxes of one class and one of another give a line like "480x640 2
  // person, 1 dog, 12.3ms".
  std::string line = std::to_string(in_h) + "x" + std::to_string(in_w) + " ";
  if (counts.empty()) line += "(no detections)";
  for (std::size_t i = 0; i < counts.size(); ++i)
    line += (i ? ", " : "") + std::to_string(counts[i].second) + " " + label(counts[i].first);
  char tail[32];
  // snprintf cuts a longer number to the buffer and still terminates it.
  std::snprintf(tail, sizeof tail, ", %.1fms", ms);
  return line + tail;
}

void LabelCounts::add(const std::string& label, long long n) {
  // index_ holds each label's position in items_, which keeps the order of first use. Positions
  // stay valid because entries are only appended, and clear() empties both together.
  auto it = index_.find(label);
  if (it == index_.end()) {
    index_.emplace(label, items_.size());
    items_.emplace_back(label, n);
  } else {
    items_[it->second].second += n;
  }
}

void LabelCounts::clear() {
  items_.clear();
  index_.clear();
}

std::string LabelCounts::summary(long long frames, long long total) const {
  std::string s = "Total frames with detections: " + std::to_string(frames) +
                  "\nTotal detections: " + std::to_string(total) + "\nCounts by class:";
  std::vector<std::pair<std::string, long long>> sorted = items_;
  // Sorts a copy, so items_ and the positions in index_ stay as they are. Labels with equal counts
  // keep the order in which they were first added.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [label, count] : sorted) s += "\n  " + label + ": " + std::to_string(count);
  return s;
}

}  // namespace tarvik::video::detect
