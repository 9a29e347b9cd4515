// The threaded receiver's engine (ReceiverEngine, tarvik/video/runtime.hpp), without Python:
// runs of the decode loop on owned threads. The frames themselves go to a FrameSink.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarvik/core/thread.hpp"
#include "tarvik/core/timeout.hpp"
#include "tarvik/video/runtime/decode_run.hpp"

namespace tarvik::video {

class Receiver final : public ReceiverEngine {
 public:
  Receiver(FrameSink& sink, std::string thread_name);
  // Stops every run and waits for it (a run on the calling thread itself is left to end).
  ~Receiver() override;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // What each does: ReceiverEngine.
  bool running() const override;
  bool start(RunSetup setup, Keepalive keepalive = {}) override;
  void request_stop_all() noexcept override;
  void release_current() override;
  bool wait_released(Seconds timeout) override;
  void mark_stopped() noexcept override;
  bool wait_all_ended(Seconds timeout) override;
  bool on_decode_thread() const override;

  StreamState state() const noexcept override { return static_cast<StreamState>(state_.load()); }
  void set_state(StreamState s) noexcept override {
    state_.store(static_cast<int>(s));
    sink_.state_changed();
  }
  std::int64_t frame_count() const noexcept override { return frame_count_.load(); }
  double fps() const noexcept override { return fps_.load(); }
  std::int64_t skipped_packets() const noexcept override { return skipped_.load(); }
  std::int64_t skipped_frames() const noexcept override { return skipped_frames_.load(); }
  std::optional<std::string> last_error() const override;

 private:
  struct Run;
  class Hooks;
  void body(Run& run, const RunSetup& setup) noexcept;
  static bool wait_run(Run& run, Seconds timeout);

  FrameSink& sink_;
  std::string thread_name_;

  std::atomic<int> state_{static_cast<int>(StreamState::Disconnected)};
  std::atomic<std::int64_t> frame_count_{0};
  std::atomic<double> fps_{0.0};
  std::atomic<std::int64_t> skipped_{0};
  std::atomic<std::int64_t> skipped_frames_{0};
  // Rate window: written by the delivering run only (one at a time: start waits for the others).
  double last_fps_time_ = 0.0;
  std::int64_t fps_frame_count_ = 0;

  mutable std::mutex text_mutex_;  // last_error_
  std::optional<std::string> last_error_;

  mutable std::mutex runs_mutex_;  // current_, released_
  std::shared_ptr<Run> current_;
  std::vector<std::shared_ptr<Run>> released_;  // each with its stop flag set
};

}  // namespace tarvik::video
