// The link's own video viewer: the drone's RTP/H.264 stream, described by a session file,
// decoded with FFmpeg and shown in the window "Video" until q is pressed, the link stops, the
// stream ends or fails. It only shows the pictures; nothing of them reaches the library.
//
// All of the viewer's FFmpeg and OpenCV use is in rtp_viewer.cpp; the link calls it through
// run_rtp_viewer() alone. Window calls go through the library's GUI thread (gui.hpp).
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
  double timeout_s = 30.0; // longest wait for data (the open, the probe, each read)
  // Set when the link stops: ends any wait of the demuxer at once and is looked at for every
  // decoded picture ("Controller stopped").
  std::shared_ptr<const std::atomic<bool>> stop;
  // Optional, polled while waiting and for every picture: true ends the viewer quietly (a
  // caller's Ctrl-C).
  std::function<bool()> interrupted;
};

// Runs one viewer on the calling thread and returns once it has ended, printing its progress:
// the port, the description and the session file, the first picture's size, the frames shown,
// "Controller stopped", "Video stream error: ..." and "Video stream closed". Errors while the
// stream is open (open, decode, conversion, window) are printed and end the run normally; a
// failure to write the session file, or to close the windows at the end, throws (the session
// file is removed in every case).
void run_rtp_viewer(const RtpViewerSpec& spec);

}  // namespace tarvik::video
