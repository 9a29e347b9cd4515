#include "tarvik/video/runtime/hole_marks.hpp"

#include <algorithm>

#include "tarvik/video/runtime/rtp_relay.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/version.h>
}

namespace tarvik::video::av {

namespace {

bool keyframe(const AVFrame* picture) noexcept {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
  return (picture->flags & AV_FRAME_FLAG_KEY) != 0;
#else
  return picture->key_frame != 0;
#endif
}

}  // namespace

void HoleMarks::fed(const AVPacket* packet) {
  if (!relay_) return;
  if (packet->pts == AV_NOPTS_VALUE) {
    feeding_spoiled_ = false;  // none to tell by: the frames' own check
    return;
  }
  if (relay_->holed(packet->pts)) feeding_spoiled_ = true;
  else if (packet->flags & AV_PKT_FLAG_KEY) feeding_spoiled_ = false;
  if (!feeding_spoiled_) return;
  spoiled_pts_.push_back(packet->pts);
  if (spoiled_pts_.size() > kKept) spoiled_pts_.pop_front();  // one the decoder never gave
}

bool HoleMarks::spoiled(const AVFrame* picture) {
  if (!relay_) return false;
  if (picture->pts != AV_NOPTS_VALUE) {
    const auto found = std::find(spoiled_pts_.begin(), spoiled_pts_.end(), picture->pts);
    if (found == spoiled_pts_.end()) return false;
    spoiled_pts_.erase(found);
    return true;
  }
  const std::int64_t pts = picture->best_effort_timestamp;
  if (pts != AV_NOPTS_VALUE && relay_->holed(pts)) spoiled_ = true;
  else if (keyframe(picture)) spoiled_ = false;
  return spoiled_;
}

}  // namespace tarvik::video::av
