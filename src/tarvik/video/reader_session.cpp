/*
 * Serialises opening, reading and closing one picture source under mutex_, while its counters stay
 * readable without waiting. next() dereferences source_, so open() must have succeeded first.
 */
#include "tarvik/video/reader_session.hpp"

namespace tarvik::video {

bool ReaderSession::open(Runtime& runtime, OpenRequest request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  request.stop = stop;
  source_ = runtime.open(std::move(request));
  return true;
}

std::optional<Picture> ReaderSession::next(bool& whole) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return std::nullopt;
  std::optional<Picture> out = source_->next();
  whole = source_->whole();
  keep_counts();
  return out;
}

void ReaderSession::close() {
  // An inherited session takes no lock and lets go of source_ without destroying it.
  if (inherited()) {
    closed_ = true;
    (void)source_.release();
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  // Must precede reset(), so count() still reports the final totals after closing.
  keep_counts();
  source_.reset();
}

void ReaderSession::keep_counts() {
  if (!source_) return;
  skipped_ = source_->skipped_packets();
  skipped_frames_ = source_->skipped_frames();
}

std::int64_t ReaderSession::count(std::int64_t (PictureSource::*now)() const noexcept,
                                  const std::atomic<std::int64_t>& kept) const {
  // If another call holds the lock, the last kept value is returned instead.
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (lock.owns_lock() && source_) return (*source_.*now)();
  return kept.load();
}

}  // namespace tarvik::video
