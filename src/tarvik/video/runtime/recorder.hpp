// Encoding pictures into a video file with FFmpeg: one encoder, one muxer, a file of our own
// (so that it can be created exclusively). No Python here; not thread-safe (the caller locks).
// Written against the API that FFmpeg 5.1 and 7.1 share, with version guards where they differ.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVStream;
struct AVFrame;
struct AVPacket;
struct AVIOContext;
struct SwsContext;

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

// One open output: created by the constructor (container from the file name, encoder opened,
// header written), fed BGR pictures, finished by finish(). Errors are tarvik errors
// (ValueError for settings FFmpeg does not know, OSError for the file, AvError for FFmpeg).
class VideoFileWriter {
 public:
  VideoFileWriter(const EncoderSettings& settings, int width, int height);
  ~VideoFileWriter();
  VideoFileWriter(const VideoFileWriter&) = delete;
  VideoFileWriter& operator=(const VideoFileWriter&) = delete;

  // Encodes one packed 8-bit B, G, R picture with presentation time `pts` (in frames) and
  // writes every packet the encoder returns. A picture of another size is scaled to the
  // output's size.
  void write(const cv::Mat& bgr, std::int64_t pts);
  // Drains the encoder, writes the trailer and closes the file. Once only; the writer is
  // finished also when it fails.
  void finish();

  const std::string& encoder_name() const noexcept { return encoder_name_; }
  // The options the encoder was opened with (name, value), in order.
  const std::vector<std::pair<std::string, std::string>>& encoder_options() const noexcept { return options_; }
  long long bit_rate() const noexcept { return bit_rate_; }
  Rational frame_rate() const noexcept { return rate_; }
  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }

 private:
  void drain(bool flushing);
  void release() noexcept;

  AVFormatContext* fmt_ = nullptr;
  AVCodecContext* enc_ = nullptr;
  AVStream* stream_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVIOContext* io_ = nullptr;
  SwsContext* sws_ = nullptr;
  int fd_ = -1;
  bool header_written_ = false;
  bool finished_ = false;
  int width_ = 0;
  int height_ = 0;
  Rational rate_;
  long long bit_rate_ = 0;
  std::string encoder_name_;
  std::vector<std::pair<std::string, std::string>> options_;
};

}  // namespace tarvik::video
