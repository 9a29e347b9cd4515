// Which decoded pictures of a relay's channel lost a packet on the way, or were decoded from one
// that did (up to the next keyframe whose picture is whole, in decode order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

struct AVPacket;
struct AVFrame;

namespace tarvik::video::av {

class RtpRelay;

class HoleMarks {
 public:
  explicit HoleMarks(const RtpRelay* relay = nullptr) : relay_(relay) {}
  // The packet goes to the decoder now (the input gave it its picture's time: one without, a
  // picture the relay's book cannot place, is spoiled).
  void fed(const AVPacket* packet);
  // The frame comes from a spoiled picture, told by its packet's pts (a frame without one: the
  // picture cannot be told, spoiled).
  bool spoiled(const AVFrame* picture);

 private:
  static constexpr std::size_t kKept = 1024;
  const RtpRelay* relay_;
  bool feeding_spoiled_ = false;  // by decode order
  std::deque<std::int64_t> spoiled_pts_;  // those fed since, not yet out of the decoder
};

}  // namespace tarvik::video::av
