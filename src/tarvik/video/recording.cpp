/*
 * Expands file-name patterns and runs the life of one video file behind a single mutex. The first
 * write with settings creates the writer and notes both clocks, later writes feed it numbered
 * pictures, and close() takes the writer away for good. The atomics are set under the mutex but
 * can be read without it, so state and frame count stay available during a long encode.
 */
#include "tarvik/video/recording.hpp"

#include <chrono>

#include "tarvik/core/errors.hpp"

namespace tarvik::video {

namespace {

// The steady clock serves durations, as changes to the system time do not move it; the system
// clock gives the start time.
template <class Clock>
double seconds_now() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

}  // namespace

std::string fill_pattern(const std::string& pattern, const std::function<std::string(const PatternField&)>& value) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if ((c == '{' || c == '}') && i + 1 < pattern.size() && pattern[i + 1] == c) {
      out += c;
      i += 2;
      continue;
    }
    if (c == '}') throw ValueError("Single '}' encountered in format string");
    if (c != '{') {
      out += c;
      ++i;
      continue;
    }
    const std::size_t close = pattern.find('}', i + 1);
    if (close == std::string::npos) throw ValueError("expected '}' before end of string");
    PatternField f{pattern.substr(i + 1, close - i - 1), {}, {}};
    // The spec is cut off before '!' is looked for, so a '!' inside the spec stays there:
    // "segment!r:>6" gives name "segment", conversion "r" and spec ">6".
    if (std::size_t colon = f.name.find(':'); colon != std::string::npos) {
      f.spec = f.name.substr(colon + 1);
      f.name.resize(colon);
    }
    if (std::size_t bang = f.name.find('!'); bang != std::string::npos) {
      f.conversion = f.name.substr(bang + 1);
      f.name.resize(bang);
    }
    out += value(f);
    i = close + 1;
  }
  return out;
}

void RecordingFile::write(Runtime& rt, ImageView bgr, const std::optional<EncoderSettings>& settings, int width,
                          int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_.load()) return;  // a close() won the race: nothing is written
  if (!writer_) {
    if (!settings) return;
    writer_ = rt.make_video_writer(*settings, width, height);
    start_wall_ = seconds_now<std::chrono::system_clock>();
    start_mono_ = seconds_now<std::chrono::steady_clock>();
    opened_.store(true);
  }
  // The picture's number is the count before it, from 0; a write that throws leaves the count
  // alone.
  writer_->write(bgr, frames_.load());
  frames_.fetch_add(1);
}

void RecordingFile::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Closing before the first picture also sets the flag, so no later write opens a file.
  if (closed_.exchange(true) || !writer_) return;
  // Moved out first, so writer_ is empty even if finish() throws.
  std::unique_ptr<VideoWriter> w = std::move(writer_);
  w->finish();  // on failure the writer is released without its trailer
}

double RecordingFile::duration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return start_mono_ ? seconds_now<std::chrono::steady_clock>() - *start_mono_ : 0.0;
}

std::optional<double> RecordingFile::start_time() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return start_wall_;
}

std::optional<RecordingFile::Encoder> RecordingFile::encoder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!writer_) return std::nullopt;
  return Encoder{writer_->encoder_name(), writer_->encoder_options(), writer_->bit_rate(),
                 writer_->frame_rate(), writer_->width(), writer_->height()};
}

}  // namespace tarvik::video
