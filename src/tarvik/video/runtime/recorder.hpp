// Encoding pictures into a video file with FFmpeg: one encoder, one muxer, a file of our own
// (so that it can be created exclusively). No Python here; not thread-safe (the caller locks).
// Written against the API that FFmpeg 5.1 and 7.1 share, with version guards where they differ.
#pragma once

#include <cstdint>
#include <string>

#include "tarvik/video/encoding.hpp"
#include "tarvik/video/runtime.hpp"

struct AVFormatContext;
struct AVCodecContext;
struct AVStream;
struct AVFrame;
struct AVPacket;
struct AVIOContext;
struct SwsContext;

namespace tarvik::video {

// One open output (the runtime's VideoWriter): created by the constructor (container from the
// file name, encoder opened, header written), fed BGR pictures, finished by finish(). Errors
// are tarvik errors (ValueError for settings FFmpeg does not know, OSError for the file,
// StreamError for FFmpeg).
class VideoFileWriter final : public VideoWriter {
 public:
  VideoFileWriter(const EncoderSettings& settings, int width, int height);
  ~VideoFileWriter() override;
  VideoFileWriter(const VideoFileWriter&) = delete;
  VideoFileWriter& operator=(const VideoFileWriter&) = delete;

  void write(ImageView bgr, std::int64_t pts) override;
  void finish() override;

  const std::string& encoder_name() const noexcept override { return encoder_name_; }
  const Options& encoder_options() const noexcept override { return options_; }
  long long bit_rate() const noexcept override { return bit_rate_; }
  Rational frame_rate() const noexcept override { return rate_; }
  int width() const noexcept override { return width_; }
  int height() const noexcept override { return height_; }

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
  Options options_;
  std::string path_;  // named in every error
};

}  // namespace tarvik::video
