// FFmpeg in small owned pieces: an opened input with a time-out and a stop flag, a video
// decoder, and the conversion of decoded pictures to packed BGR images. No Python here.
// Written against the API that FFmpeg 5.1 and 7.1 share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tarvik/video/runtime.hpp"

struct AVFormatContext;
struct AVCodecContext;
struct AVStream;
struct AVPacket;
struct AVFrame;
struct SwsContext;

namespace tarvik::video::av {

// FFmpeg's description of an error code ("Connection refused", "Immediate exit requested").
std::string describe(int code);
// The StreamError of FFmpeg's code: `what` and FFmpeg's description; interrupted for AVERROR_EXIT.
StreamError error_for(int code, const std::string& what);

// Sets FFmpeg's logging once for the process: fatal messages only, through a writer that
// hides credentials of addresses (scheme://user:password@host).
void quiet_logging();

// Picture buffers (aligned) from a small pool: a stream's pictures all have one size, and
// reusing a buffer saves mapping and faulting in fresh pages for every picture (and unmapping
// them when a frame is dropped, which happens with the GIL held).
Picture make_picture(int width, int height);
void free_picture(void* data) noexcept;

// An opened, probed input. Every wait (the open, the probe, each read) ends after the
// time-out, on the stop flag or on `interrupted`, failing as interrupted (AVERROR_EXIT), also
// where a demuxer reports the interrupted call as another error, as the RTSP client does.
class Input {
 public:
  explicit Input(OpenRequest request);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // The first stream whose media type is video, or -1.
  int first_video_stream() const noexcept;
  const AVStream* stream(int index) const;
  // Reads the next packet of stream `index` into `packet`. False at the end of the input;
  // StreamError on any failure (an interruption included).
  bool read(AVPacket* packet, int index);

 private:
  static int on_interrupt(void* self) noexcept;
  void arm() noexcept;

  OpenRequest request_;
  AVFormatContext* ctx_ = nullptr;
  std::atomic<std::int64_t> deadline_ns_{0};
  std::atomic<std::int64_t> next_poll_ns_{0};
  std::atomic<bool> stopped_{false};  // by the stop flag or `interrupted`: every later wait ends too
  std::atomic<bool> fired_{false};    // the interrupt callback ended the current call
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
  // as invalid data; StreamError on any other failure.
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

  Picture convert(const AVFrame* picture);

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
