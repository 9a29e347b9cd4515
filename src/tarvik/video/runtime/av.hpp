// FFmpeg in small owned pieces: an opened input with a time-out and a stop flag, a video
// decoder, and the conversion of decoded pictures to packed BGR images. No Python here.
// Written against the API that FFmpeg 5.1 and 7.1 share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarvik/video/runtime.hpp"

struct AVFormatContext;
struct AVCodec;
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

// The first of `ports` that another socket holds, or 0.
long first_busy(const std::vector<long>& ports);

// An opened, probed input (an RTSP address, a file). Every wait (the open, the probe, each read)
// ends after the time-out, on the stop flag or on `interrupted`, failing as interrupted
// (AVERROR_EXIT), also where a demuxer reports the interrupted call as another error, as the
// RTSP client does.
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
  // The last read failed at the time-out (not a stop): the caller drains its decoder (pictures
  // held back for reordering) before it ends.
  bool timed_out() const noexcept { return timed_out_; }

 private:
  static int on_interrupt(void* self) noexcept;
  // Starts the time-out of the next wait.
  void arm() noexcept;

  OpenRequest request_;
  AVFormatContext* ctx_ = nullptr;
  std::atomic<std::int64_t> deadline_ns_{0};
  std::atomic<std::int64_t> next_poll_ns_{0};
  std::atomic<bool> stopped_{false};  // by the stop flag or `interrupted`: every later wait ends too
  std::atomic<bool> fired_{false};    // the interrupt callback ended the current call
  bool timed_out_ = false;
};

// Pictures beyond a PictureLimit: `admit` is false for one, and the first of an input prints
// one line ("Picture 16000x16000 exceeds the limit of 4096x2304: dropped").
class SizeGate {
 public:
  explicit SizeGate(PictureLimit limit) : limit_(limit) {}
  bool admit(const AVFrame* picture);
  bool admit_size(int width, int height);
  // A decoder failure while the stream's size is beyond the limit (the decoder refused to
  // allocate the picture): the picture is dropped as above.
  bool refused(int code, const AVCodecContext* ctx);

 private:
  void note(int width, int height);
  PictureLimit limit_;
  bool noted_ = false;
};

// A decoder for one stream. `threaded`: frame and slice threads, thread count from the
// processors (the low-delay flag, always set, leaves slice threads only, with which FFmpeg's error
// concealment is off: no picture is flagged damaged, `intact` sees none); otherwise FFmpeg's
// default threading (one thread).
class Decoder {
 public:
  // `limit`: the decoder refuses to allocate larger pictures (FFmpeg's max_pixels).
  Decoder(const AVStream* stream, bool threaded, PictureLimit limit = {});
  // An H.264 decoder fed whole access units (Annex-B, parameter sets in band), as
  // `H264Depacketizer` hands them: one packet per picture through `send_unit`.
  struct H264Units {};
  Decoder(H264Units, bool threaded, PictureLimit limit = {});
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Sends a packet (nullptr drains the decoder). False when the decoder rejects the packet
  // as invalid data; StreamError on any other failure.
  bool send(const AVPacket* packet);
  // Sends one access unit of `n` bytes (copied) with its time `pts`; as `send`.
  bool send_unit(const std::uint8_t* data, std::size_t n, std::int64_t pts);
  // The next decoded picture (owned by the decoder until the next call), or nullptr when the
  // decoder needs more input or is drained. Invalid data surfacing here counts as a rejected
  // packet: `rejected` is set and nullptr returned.
  AVFrame* receive(bool* rejected = nullptr);
  // The limit's gate: a picture it refused surfaces as a rejected packet (and its line).
  SizeGate& gate() noexcept { return gate_; }
  // The picture came out whole: the decoder concealed nothing in it (no slice missing or cut short,
  // as a picture ended by a forged marker packet is) and none since the last such picture, or a
  // packet rejected, was not a keyframe (the damage carries on in the pictures decoded from it).
  // Called for each picture in turn; false from a damaged one up to the next keyframe that decodes
  // whole.
  bool intact(const AVFrame* picture) noexcept;

 private:
  // Opens `ctx_` (set up by the caller) with the options every decoder shares; frees it on failure.
  void open(const AVCodec* codec, bool threaded, PictureLimit limit);
  AVCodecContext* ctx_ = nullptr;
  AVPacket* unit_ = nullptr;  // send_unit's packet
  AVFrame* frame_ = nullptr;
  SizeGate gate_;
  bool damaged_ = false;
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
