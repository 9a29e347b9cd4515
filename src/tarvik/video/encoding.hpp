// What a recording is encoded with, in plain C++: the encoder settings and frame rates as
// fractions. The video runtime's VideoWriter (tarvik/video/runtime.hpp) writes the file.
#pragma once

#include <optional>
#include <string>

namespace tarvik::video {

struct Rational {
  long long num = 0;
  long long den = 1;
  bool operator==(const Rational&) const = default;
};

// The closest fraction to `value` (taken exactly, as the double it is) whose denominator is at
// most `max_den`: 29.97 gives 2997/100, 23.976 gives 2997/125. ValueError for NaN and
// infinities.
Rational limit_denominator(double value, long long max_den = 1000);

struct EncoderSettings {
  std::string path;
  std::string codec = "libx264";
  double fps = 30.0;
  std::optional<long long> bitrate;  // set and not 0: the bit rate replaces crf and preset
  std::string pix_fmt = "yuv420p";
  std::string preset = "fast";
  long long crf = 23;
  bool exclusive = false;  // refuse (FileExistsError) instead of replacing an existing file
};

// The H.264 encoders tried, in order, when the one named is "libx264" or "h264" and this
// FFmpeg has no encoder of that name.
bool is_h264_name(const std::string& codec);

}  // namespace tarvik::video
