// One run of a threaded receiver, without Python: a live stream (the newest picture its own
// thread decoded, each time the hooks are done with the last) or an address (every picture of
// its first video stream), each picture handed on as a packed BGR image.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "tarvik/video/runtime.hpp"

namespace tarvik::video {

// What a run reports, all on the decode thread.
class RunHooks {
 public:
  virtual ~RunHooks() = default;
  virtual void state(StreamState s) = 0;
  // The video stream was found and its decoder is set up (state STREAMING follows from here).
  virtual void streaming() = 0;
  // One decoded picture.
  // `whole`: as FrameSink::deliver says.
  virtual void picture(Picture&& picture, bool whole) = 0;
  // A packet that the decoder rejected as invalid data; the run goes on.
  virtual void skipped() {}
  // A picture not handed: lost or damaged, or replaced by a newer one (the callbacks fell behind).
  virtual void skipped_frame() {}
  // A stream error ended the run (the text carries FFmpeg's description where it has one).
  virtual void failed(const std::string& message) = 0;
};

// Runs one run on the calling thread. `stop` ends every wait and the packet loop at once.
// A time-out, a stop or the end of the input is a normal end; any other failure is reported
// through `failed`. The input and the ports are let go of whichever way it ends.
void run_decode(const RunSetup& setup, const std::shared_ptr<std::atomic<bool>>& stop, RunHooks& hooks) noexcept;

}  // namespace tarvik::video
