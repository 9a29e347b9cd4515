// One iteration's stream of the iterating reader (its ports, receiving thread and decoder).
// close() may come from another thread while the iteration is suspended; a resumed iteration
// then ends without touching what was freed. Made before a fork, the stream is the parent's: the
// child lets go of it untouched (its lock may have been held at the fork).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "tarvik/core/fork_epoch.hpp"
#include "tarvik/video/runtime.hpp"

namespace tarvik::video {

class ReaderSession {
 public:
  // Set from any thread to end the stream's waits at once (OpenRequest::stop).
  const std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

  // Opens the stream (its waits end on `stop`); false when close() came first.
  bool open(Runtime& runtime, OpenRequest request);
  // The next picture, or nothing at the end of the input or once closed; `whole` as
  // PictureSource::whole. Waits as the request said; StreamError as PictureSource::next.
  std::optional<Picture> next(bool& whole);
  // Frees the stream for good (the counts of its last read are kept).
  void close();
  bool inherited() const noexcept { return forked_since(epoch_); }
  // Read while another thread reads, a count gives the one of the last read.
  std::int64_t skipped_packets() const { return count(&PictureSource::skipped_packets, skipped_); }
  std::int64_t skipped_frames() const { return count(&PictureSource::skipped_frames, skipped_frames_); }

 private:
  std::int64_t count(std::int64_t (PictureSource::*now)() const noexcept, const std::atomic<std::int64_t>& kept) const;
  void keep_counts();

  mutable std::mutex mutex_;  // held while reading and while closing
  std::unique_ptr<PictureSource> source_;
  bool closed_ = false;
  std::atomic<std::int64_t> skipped_{0};  // as of the last read; kept when the source goes
  std::atomic<std::int64_t> skipped_frames_{0};
  const std::uint64_t epoch_ = process_epoch();
};

}  // namespace tarvik::video
