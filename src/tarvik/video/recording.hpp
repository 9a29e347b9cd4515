// A recorder's file and its segments' names, in plain C++: the file is opened at the first
// picture and fed under one lock; a segment's name is filled from a format pattern.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tarvik/video/runtime.hpp"

namespace tarvik::video {

// A replacement field of a file-name pattern: "{name!conversion:spec}".
struct PatternField {
  std::string name;
  std::string conversion;
  std::string spec;
};

// `pattern` filled in order as format() fills it, without attribute or index lookups ("{{" and
// "}}" are literal braces): each field's text is what `value` gives. ValueError with the host's
// texts for a lone '}' or an unclosed '{'.
std::string fill_pattern(const std::string& pattern, const std::function<std::string(const PatternField&)>& value);

// The video file of one recorder: opened by the first write, finished by close(); thread-safe.
class RecordingFile {
 public:
  struct Encoder {
    std::string name;
    Options options;
    long long bit_rate = 0;
    Rational frame_rate;
    int width = 0, height = 0;
  };

  // Writes one B, G, R picture; the first opens the file with `settings` at width x height
  // (nothing opened without settings). Nothing is written once closed.
  void write(Runtime& rt, ImageView bgr, const std::optional<EncoderSettings>& settings, int width, int height);
  // Finishes the file (once; a failure releases it without its trailer).
  void close();

  bool opened() const noexcept { return opened_.load(); }
  bool closed() const noexcept { return closed_.load(); }
  long long frame_count() const noexcept { return frames_.load(); }
  // Seconds since the file was opened (0 before).
  double duration() const;
  // The wall-clock time the file was opened, in seconds since the epoch.
  std::optional<double> start_time() const;
  std::optional<Encoder> encoder() const;

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> opened_{false};
  std::atomic<bool> closed_{false};
  std::atomic<long long> frames_{0};
  std::optional<double> start_wall_;
  std::optional<double> start_mono_;
  std::unique_ptr<VideoWriter> writer_;
};

}  // namespace tarvik::video
