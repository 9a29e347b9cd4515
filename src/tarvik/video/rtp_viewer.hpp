// The link's own video viewer: the drone's RTP/H.264 stream, received by the library's own
// receiver (the one both public receivers read through), every picture the decoder makes shown
// in the window "Video" until q is pressed, the link stops, the stream ends or fails. It only
// shows the pictures; nothing of them reaches the library.
//
// What the viewer is asked to show, in plain C++. The viewer itself (FFmpeg and OpenCV) is in
// the video runtime (runtime/rtp_viewer.cpp); the link runs it through
// Runtime::run_rtp_viewer() (tarvik/video/runtime.hpp). Window calls go through the runtime's
// GUI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarvik::video {

// Name of the viewer's window.
inline constexpr const char* kViewerWindow = "Video";

struct RtpViewerSpec {
  std::int64_t port = 0;   // UDP port of the stream
  std::string drone_ip;    // dotted IPv4: the only sender whose packets are taken
  double timeout_s = 30.0; // longest wait for a new picture (the first included): the stream's end
  int max_width = 0;       // larger pictures are not shown (0: no limit)
  int max_height = 0;
  // Set when the link stops: ends any wait for a picture at once and is looked at for every
  // picture ("Controller stopped").
  std::shared_ptr<const std::atomic<bool>> stop;
  // Optional, polled while waiting and for every picture: true ends the viewer quietly (a
  // caller's Ctrl-C).
  std::function<bool()> interrupted;
};

}  // namespace tarvik::video
