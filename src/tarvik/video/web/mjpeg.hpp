// The newest-image store behind the browser stream: a rate gate for the frames offered, the
// newest JPEG image (shared, never changed in place), counters, and waits for an image a
// viewer has not sent yet. Thread-safe; no Python.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "tarvik/core/timeout.hpp"

namespace tarvik::video {

using Jpeg = std::shared_ptr<const std::vector<std::uint8_t>>;

// The bytes before and after each image of the multipart stream (boundary "frame").
inline constexpr std::string_view kPartHead = "--frame\r\nContent-Type: image/jpeg\r\n\r\n";
inline constexpr std::string_view kPartTail = "\r\n";
inline constexpr std::string_view kStreamType = "multipart/x-mixed-replace; boundary=frame";

class MjpegStreamer {
 public:
  // `interval`: least time between the arrivals of two encoded frames (1 / max_fps).
  explicit MjpegStreamer(double interval) : interval_(interval) {}

  // Whether a frame arriving at `now` is encoded; it then takes its slot, also when the
  // encoding fails later. The first frame always passes.
  bool admit(double now);
  // A new image becomes the newest and is counted; waiting viewers wake.
  void publish(Jpeg jpeg);
  Jpeg latest() const;

  // An image other than `last` (by identity), waiting until one is there, `until` passes or
  // `stop` is set; nullptr then.
  Jpeg wait_new(const Jpeg& last, WaitClock::time_point until, const std::atomic<bool>* stop = nullptr) const;
  // Wakes every wait (after its stop flag was set).
  void wake_all() const;

  long long frame_count() const noexcept { return frame_count_.load(); }
  long long client_count() const noexcept { return client_count_.load(); }
  double interval() const noexcept { return interval_; }

  // One running viewer: counted from construction to destruction.
  class Viewer {
   public:
    explicit Viewer(std::shared_ptr<MjpegStreamer> s) : s_(std::move(s)) { s_->client_count_.fetch_add(1); }
    ~Viewer() { s_->client_count_.fetch_sub(1); }
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;
    MjpegStreamer& streamer() const noexcept { return *s_; }

   private:
    std::shared_ptr<MjpegStreamer> s_;
  };

 private:
  const double interval_;
  std::mutex gate_mutex_;
  std::optional<double> last_arrival_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Jpeg latest_;
  std::atomic<long long> frame_count_{0};
  std::atomic<long long> client_count_{0};
};

}  // namespace tarvik::video
