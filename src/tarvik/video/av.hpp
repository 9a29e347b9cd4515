// FFmpeg in small owned pieces: an opened input with a time-out and a stop flag, a video
// decoder, and the conversion of decoded pictures to packed BGR images. No Python here.
// Written against the API that FFmpeg 5.1 and 7.1 share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarvik/core/errors.hpp"

struct AVFormatContext;
struct AVCodecContext;
struct AVStream;
struct AVPacket;
struct AVFrame;
struct SwsContext;

namespace tarvik::video::av {

// A failure reported by FFmpeg: its error code and a text that carries FFmpeg's description.
class AvError : public Error {
 public:
  AvError(int code, const std::string& message) : Error(ErrorKind::Runtime, message), code_(code) {}
  int code() const noexcept { return code_; }
  // The input was interrupted: its time-out passed or its stop flag was set.
  bool interrupted() const noexcept;
  // The decoder rejected a packet as invalid data (a stream joined before a key frame, a loss).
  bool invalid_data() const noexcept;

 private:
  int code_;
};

// FFmpeg's description of an error code ("Connection refused", "Immediate exit requested").
std::string describe(int code);

// Sets FFmpeg's logging once for the process: fatal messages only, through a writer that
// hides credentials of addresses (scheme://user:password@host).
void quiet_logging();

// Addresses with their credentials hidden: "rtsp://user:pw@host/x" becomes "rtsp://***@host/x".
std::string redact_credentials(std::string text);

// Owned packed BGR24 picture (rows x columns x 3 bytes, no row padding, aligned), from a
// small pool of buffers. `release` hands the bytes over; give them back with `free_image_data`.
class Image {
 public:
  Image() = default;
  Image(int width, int height);
  Image(Image&& o) noexcept { *this = std::move(o); }
  Image& operator=(Image&& o) noexcept;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image();

  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }
  std::size_t stride() const noexcept { return static_cast<std::size_t>(width_) * 3; }
  std::size_t size() const noexcept { return stride() * static_cast<std::size_t>(height_); }
  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::uint8_t* release() noexcept;

 private:
  int width_ = 0;
  int height_ = 0;
  std::uint8_t* data_ = nullptr;
};
void free_image_data(void* data) noexcept;

using Options = std::vector<std::pair<std::string, std::string>>;

struct OpenRequest {
  std::string url;
  std::string format;  // empty: FFmpeg picks the demuxer from the address
  Options options;
  double timeout_s = 30.0;
  // Set from another thread to end every wait at once (an interrupted call fails with AVERROR_EXIT).
  std::shared_ptr<const std::atomic<bool>> stop;
  // Polled while waiting, at most every few milliseconds; true ends the wait like `stop`
  // (the reader uses it for pending Ctrl-C).
  std::function<bool()> interrupted;
};

// An opened, probed input. Every wait (the open, the probe, each read) ends after the
// time-out, on the stop flag or on `interrupted`, failing with AVERROR_EXIT (also where a
// demuxer reports the interrupted call as another error, as the RTSP client does).
class Input {
 public:
  explicit Input(OpenRequest setup);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // The first stream whose media type is video, or -1.
  int first_video_stream() const noexcept;
  const AVStream* stream(int index) const;
  // Reads the next packet of stream `index` into `packet`. False at the end of the input;
  // AvError on any failure (an interruption included).
  bool read(AVPacket* packet, int index);
  // True when the last failure came from the stop flag or `interrupted`, not the time-out.
  bool stopped() const noexcept { return stopped_.load(); }

 private:
  static int on_interrupt(void* self) noexcept;
  void arm() noexcept;

  OpenRequest request_;
  AVFormatContext* ctx_ = nullptr;
  std::atomic<std::int64_t> deadline_ns_{0};
  std::atomic<std::int64_t> next_poll_ns_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> fired_{false};  // the interrupt callback ended the current call
};

// A decoder for one stream. `threaded`: frame and slice threads, thread count from the
// processors; otherwise FFmpeg's default threading. The low-delay flag is always set.
class Decoder {
 public:
  Decoder(const AVStream* stream, bool threaded);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Sends a packet (nullptr drains the decoder). False when the decoder rejects the packet
  // as invalid data; AvError on any other failure.
  bool send(const AVPacket* packet);
  // The next decoded picture (owned by the decoder until the next call), or nullptr when the
  // decoder needs more input or is drained. Invalid data surfacing here counts as a rejected
  // packet: `rejected` is set and nullptr returned.
  AVFrame* receive(bool* rejected = nullptr);

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
};

// Converts decoded pictures to packed BGR24 at their own size (the conversion context is
// kept while the picture format stays the same).
class BgrConverter {
 public:
  BgrConverter() = default;
  ~BgrConverter();
  BgrConverter(const BgrConverter&) = delete;
  BgrConverter& operator=(const BgrConverter&) = delete;

  Image convert(const AVFrame* picture);

 private:
  SwsContext* sws_ = nullptr;
};

// An owned packet (av_packet_alloc / av_packet_free); `unref` after each use.
class Packet {
 public:
  Packet();
  ~Packet();
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;
  AVPacket* get() noexcept { return p_; }
  void unref() noexcept;

 private:
  AVPacket* p_ = nullptr;
};

}  // namespace tarvik::video::av
