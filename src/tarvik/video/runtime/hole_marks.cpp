/*
 * Carries damage from packets to decoded pictures by pts: fed() remembers the pts of packets sent
 * while the stream is spoiled, and spoiled() looks up a frame's pts there.
 */
#include "tarvik/video/runtime/hole_marks.hpp"

#include <algorithm>

#include "tarvik/video/runtime/rtp_relay.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace tarvik::video::av {

void HoleMarks::fed(const AVPacket* packet) {
  if (!relay_) return;
  // Only a keyframe with a pts and no hole of its own clears the state: with 10 holed, 20
  // dependent and 30 a whole keyframe, 10 and 20 are kept.
  if (packet->pts == AV_NOPTS_VALUE || relay_->holed(packet->pts)) feeding_spoiled_ = true;
  else if (packet->flags & AV_PKT_FLAG_KEY) feeding_spoiled_ = false;
  if (!feeding_spoiled_ || packet->pts == AV_NOPTS_VALUE) return;
  spoiled_pts_.push_back(packet->pts);
  if (spoiled_pts_.size() > kKept) spoiled_pts_.pop_front();  // one the decoder never gave
}

bool HoleMarks::spoiled(const AVFrame* picture) {
  if (!relay_) return false;
  if (picture->pts == AV_NOPTS_VALUE) return true;
  const auto found = std::find(spoiled_pts_.begin(), spoiled_pts_.end(), picture->pts);
  if (found == spoiled_pts_.end()) return false;
  spoiled_pts_.erase(found);
  return true;
}

}  // namespace tarvik::video::av
