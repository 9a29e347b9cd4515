/*
 * Holds only the newest image: a frame passes the rate gate, then its encoded image replaces the
 * last under `mutex_` and waiting viewers wake. The gate has its own lock, so admission does not
 * contend with viewers. Slow viewers skip images.
 */
#include "tarvik/video/web/mjpeg.hpp"

namespace tarvik::video {

bool MjpegStreamer::admit(double now) {
  std::lock_guard<std::mutex> lock(gate_mutex_);
  if (last_arrival_ && now - *last_arrival_ < interval_) return false;
  last_arrival_ = now;
  return true;
}

void MjpegStreamer::publish(Jpeg jpeg) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    latest_ = std::move(jpeg);
  }
  frame_count_.fetch_add(1);
  changed_.notify_all();
}

Jpeg MjpegStreamer::latest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return latest_;
}

Jpeg MjpegStreamer::wait_new(const Jpeg& last, WaitClock::time_point until, const std::atomic<bool>* stop) const {
  std::unique_lock<std::mutex> lock(mutex_);
  bool fresh = changed_.wait_until(lock, until, [&] {
    return (latest_ && latest_ != last) || (stop && stop->load());
  });
  if (!fresh || (stop && stop->load())) return nullptr;
  return latest_;
}

// Passing through the lock ensures a waiter either sees its stop flag or is already asleep when
// notified; otherwise the wake could be lost.
void MjpegStreamer::wake_all() const {
  { std::lock_guard<std::mutex> lock(mutex_); }
  changed_.notify_all();
}

}  // namespace tarvik::video
