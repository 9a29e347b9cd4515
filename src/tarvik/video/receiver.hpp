// The threaded receiver's engine, without Python: runs of the decode loop on owned threads,
// each with its own stop flag, the stream state and the statistics of the current run. The
// frames themselves go to a FrameSink (the binding's callback chain and frame buffer).
//
// Lifecycle as the binding drives it (never holding anything a decode thread waits for):
//   start:  running() -> "Stream already running"; wait_released(); start(setup)
//   stop:   request_stop(); wait_current(timeout); release_current(); set_state(Stopped)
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
#include "tarvik/video/decode_run.hpp"

namespace tarvik::video {

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // One decoded picture with its frame number, on the decode thread: runs the frame callbacks
  // and stores the frame. A failure here is a stream error of the run.
  virtual void deliver(av::Image&& image, std::int64_t frame_number) = 0;
  // A stream error's line is due ("Stream error: " + text is the sink's to write).
  virtual void stream_error(const std::string& message) = 0;
  // First and last calls of each run on its decode thread (the binding keeps one Python
  // thread state for the whole run here).
  virtual void run_begins() noexcept {}
  virtual void run_ends() noexcept {}
};

class Receiver {
 public:
  // Released on the decode thread once its run has ended (the binding keeps its Python object
  // alive with it while the run lasts).
  using Keepalive = std::shared_ptr<void>;

  Receiver(FrameSink& sink, std::string thread_name);
  // Stops every run and waits for it (a run on the calling thread itself is left to end).
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // The current run's thread exists and its run has not ended.
  bool running() const;
  // A new run on a new thread. RuntimeError "Stream already running" while the current run
  // lasts; runs released earlier must have ended (wait_released). Resets the frame count, the
  // rate, the last error and the skipped-packet count.
  void start(RunSetup setup, Keepalive keepalive = {});
  // Sets the current run's stop flag (ends its waits at once). No effect without a run.
  void request_stop() noexcept;
  // Sets the stop flag of every run, released ones included (at interpreter exit).
  void request_stop_all() noexcept;
  // Waits until the current run has ended; true when it has (or there is none).
  bool wait_current(Seconds timeout);
  // Forgets the current run; it goes on until it ends, and start waits for it.
  void release_current();
  // Waits until every released run has ended.
  bool wait_released(Seconds timeout);
  // Waits until every run, current and released, has ended, joining none of their threads.
  bool wait_all_ended(Seconds timeout);
  // The calling thread is the decode thread of one of this receiver's runs.
  bool on_decode_thread() const;

  StreamState state() const noexcept { return static_cast<StreamState>(state_.load()); }
  void set_state(StreamState s) noexcept { state_.store(static_cast<int>(s)); }
  std::int64_t frame_count() const noexcept { return frame_count_.load(); }
  double fps() const noexcept { return fps_.load(); }
  std::int64_t skipped_packets() const noexcept { return skipped_.load(); }
  std::optional<std::string> last_error() const;
  // The current run's SDP session file, if it has one that is not removed yet.
  std::optional<std::string> sdp_path() const;
  void set_sdp_path(std::optional<std::string> path);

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
  // Rate window: written by the delivering run only (one at a time: start waits for the others).
  double last_fps_time_ = 0.0;
  std::int64_t fps_frame_count_ = 0;

  mutable std::mutex text_mutex_;  // last_error_, sdp_path_
  std::optional<std::string> last_error_;
  std::optional<std::string> sdp_path_;

  mutable std::mutex runs_mutex_;  // current_, released_
  std::shared_ptr<Run> current_;
  std::vector<std::shared_ptr<Run>> released_;
};

}  // namespace tarvik::video
