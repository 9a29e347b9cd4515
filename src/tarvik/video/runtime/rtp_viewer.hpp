// The link's own video viewer inside the video runtime (Runtime::run_rtp_viewer).
#pragma once

#include "tarvik/video/rtp_viewer.hpp"

namespace tarvik::video {

// Runs one viewer on the calling thread and returns once it has ended, printing its progress
// (see Runtime::run_rtp_viewer).
void run_rtp_viewer(const RtpViewerSpec& spec);

}  // namespace tarvik::video
