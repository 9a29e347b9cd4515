#include "tarvik/video/runtime/av.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <vector>

#include "tarvik/core/diag.hpp"
#include "tarvik/core/timeout.hpp"
#include "tarvik/video/credentials.hpp"

namespace tarvik::video::av {

namespace {

std::int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(WaitClock::now().time_since_epoch()).count();
}

// Nanoseconds of a time-out; negative or NaN counts as 0, very long waits as no limit.
std::int64_t timeout_ns(double seconds) noexcept {
  if (!timeout_valid(seconds)) return 0;
  if (!(seconds < kUnlimitedSeconds)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(seconds * 1e9);
}

constexpr std::int64_t kPollIntervalNs = 20'000'000;  // how often `interrupted` is asked

// FFmpeg's max_pixels for a limit (0: none), with room for coded sizes (whole macroblocks,
// aligned strides) of pictures within it.
std::int64_t max_pixels(const PictureLimit& limit) noexcept {
  if (limit.max_width <= 0 || limit.max_height <= 0) return 0;
  return (std::int64_t{limit.max_width} + 64) * (std::int64_t{limit.max_height} + 64);
}

// FFmpeg's messages (its fatal ones) are the library's lines, on whichever thread FFmpeg says
// them; a message may come in pieces, each line ending with its newline.
void log_callback(void* avcl, int level, const char* fmt, va_list args) {
  if (level > av_log_get_level()) return;
  char piece[1024];
  int print_prefix = 1;
  av_log_format_line2(avcl, level, fmt, args, piece, sizeof piece, &print_prefix);
  thread_local std::string pending;
  pending += piece;
  for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
    diag::library_error_line(redact_credentials(pending.substr(0, nl)));
}

[[noreturn]] void fail(int code, const std::string& what) { throw error_for(code, what); }

// The local ports of every UDP socket of this network namespace (IPv4 and IPv6), read from the
// kernel's tables; false when neither table could be read. Reading binds nothing: a probe socket
// bound for a moment would be copied into a child that another thread forks just then, and the
// child would hold the port until its exec, so that the receiver's own bind failed.
bool bound_udp_ports(std::vector<long>& ports) {
  bool read = false;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    if (!in) continue;
    read = true;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      if (!(fields >> slot >> local)) continue;
      const std::size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      ports.push_back(std::strtol(local.c_str() + colon + 1, nullptr, 16));
    }
  }
  return read;
}

// Another socket holds the UDP port (on any address): by a bind probe only where the kernel's
// tables cannot be read.
bool udp_port_probed_busy(long port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool busy = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  close(fd);
  return busy;
}

}  // namespace

// The first of `ports` that another socket holds, or 0.
long first_busy(const std::vector<long>& ports) {
  std::vector<long> bound;
  const bool read = bound_udp_ports(bound);
  for (long p : ports)
    if (read ? std::find(bound.begin(), bound.end(), p) != bound.end() : udp_port_probed_busy(p)) return p;
  return 0;
}

StreamError error_for(int code, const std::string& what) {
  return StreamError(code, code == AVERROR_EXIT, what + ": " + describe(code));
}

std::string describe(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, buf, sizeof buf) < 0) std::snprintf(buf, sizeof buf, "Error number %d occurred", code);
  return buf;
}

void quiet_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_FATAL);
    av_log_set_callback(&log_callback);
  });
}

// --- Pictures ------------------------------------------------------------------------------

namespace {

constexpr std::size_t kHeader = 64;  // the size, ahead of the aligned samples
constexpr std::size_t kPoolBytes = std::size_t{64} << 20;
constexpr std::size_t kPoolBuffers = 16;
constexpr std::size_t kRowPixels = 64;  // a row holds a whole number of these (as av_frame_get_buffer lays them out)
constexpr std::size_t kTail = 64;       // bytes after the last row

struct BufferPool {
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::uint8_t*>> buffers;  // (size, base)
  std::size_t bytes = 0;
};

BufferPool& pool() {
  static BufferPool* p = new BufferPool;  // never destroyed: frames may outlive static destruction
  return *p;
}

std::uint8_t* allocate_picture(std::size_t size) {
  {
    BufferPool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    for (auto it = p.buffers.begin(); it != p.buffers.end(); ++it) {
      if (it->first == size) {
        std::uint8_t* base = it->second;
        p.bytes -= size;
        p.buffers.erase(it);
        return base + kHeader;
      }
    }
  }
  auto* base = static_cast<std::uint8_t*>(av_malloc(size + kHeader));
  if (!base) throw std::bad_alloc();
  std::memcpy(base, &size, sizeof size);
  return base + kHeader;
}

}  // namespace

Picture make_picture(int width, int height) {
  if (width <= 0 || height <= 0) throw ValueError("picture size " + std::to_string(width) + "x" + std::to_string(height));
  // Rows as FFmpeg lays out its own BGR pictures: the width rounded up to kRowPixels, so that
  // the scaler's vector loops, which write whole groups of pixels, write every column and stay
  // inside the row; then padding after the last row for reads and writes past its end.
  std::size_t stride = (static_cast<std::size_t>(width) + kRowPixels - 1) / kRowPixels * kRowPixels * 3;
  if (stride > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      static_cast<std::size_t>(height) > (std::numeric_limits<std::size_t>::max() - kTail) / stride / 2)
    throw ValueError("picture size " + std::to_string(width) + "x" + std::to_string(height));
  return Picture(width, height, allocate_picture(stride * static_cast<std::size_t>(height) + kTail), &free_picture,
                 stride);
}

void free_picture(void* data) noexcept {
  if (!data) return;
  std::uint8_t* base = static_cast<std::uint8_t*>(data) - kHeader;
  std::size_t size;
  std::memcpy(&size, base, sizeof size);
  BufferPool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.buffers.size() < kPoolBuffers && p.bytes + size <= kPoolBytes) {
      p.buffers.emplace_back(size, base);
      p.bytes += size;
      return;
    }
  }
  av_free(base);
}

// --- Input ---------------------------------------------------------------------------------

int Input::on_interrupt(void* self) noexcept {
  auto* in = static_cast<Input*>(self);
  // Once stopped, every later wait ends at once too (a demuxer may go on after one refusal).
  if (in->stopped_.load(std::memory_order_relaxed)) {
    in->fired_ = true;
    return 1;
  }
  if (in->request_.stop && in->request_.stop->load(std::memory_order_relaxed)) {
    in->stopped_ = true;
    in->fired_ = true;
    return 1;
  }
  const std::int64_t now = now_ns();
  if (in->request_.interrupted && now >= in->next_poll_ns_.load(std::memory_order_relaxed)) {
    in->next_poll_ns_ = now + kPollIntervalNs;
    bool hit = false;
    try {
      hit = in->request_.interrupted();
    } catch (...) {
      hit = true;
    }
    if (hit) {
      in->stopped_ = true;
      in->fired_ = true;
      return 1;
    }
  }
  if (now < in->deadline_ns_.load(std::memory_order_relaxed)) return 0;
  in->fired_ = true;
  return 1;
}

void Input::arm() noexcept {
  const std::int64_t now = now_ns(), span = timeout_ns(request_.timeout_s);
  deadline_ns_ = span > std::numeric_limits<std::int64_t>::max() - now ? std::numeric_limits<std::int64_t>::max()
                                                                        : now + span;
  fired_ = false;
}

Input::Input(OpenRequest request) : request_(std::move(request)) {
  quiet_logging();
  ctx_ = avformat_alloc_context();
  if (!ctx_) throw std::bad_alloc();
  ctx_->interrupt_callback.callback = &Input::on_interrupt;
  ctx_->interrupt_callback.opaque = this;

  const AVInputFormat* format = nullptr;
  if (!request_.format.empty()) {
    format = av_find_input_format(request_.format.c_str());
    if (!format) {
      avformat_free_context(ctx_);
      ctx_ = nullptr;
      throw StreamError(AVERROR_DEMUXER_NOT_FOUND, false, "Unknown input format '" + request_.format + "'");
    }
  }
  AVDictionary* options = nullptr;
  for (const auto& [k, v] : request_.options) av_dict_set(&options, k.c_str(), v.c_str(), 0);

  arm();
  // On failure avformat_open_input frees the context and sets the pointer to null.
  int rc = avformat_open_input(&ctx_, request_.url.c_str(), format, &options);
  av_dict_free(&options);
  if (rc < 0 && request_.stop && request_.stop->load(std::memory_order_relaxed)) fired_ = true;
  if (rc < 0) fail(fired_ ? AVERROR_EXIT : rc, "Could not open the input");
  // Streams announced by the header and none of them video: nothing to probe or wait for.
  if (!(ctx_->ctx_flags & AVFMTCTX_NOHEADER) && first_video_stream() < 0) return;
  arm();
  // The probe decodes pictures too: with the same limit on what it may allocate.
  std::vector<AVDictionary*> probe_options(ctx_->nb_streams, nullptr);
  if (std::int64_t pixels = max_pixels(request_.limit))
    for (auto& d : probe_options) av_dict_set_int(&d, "max_pixels", pixels, 0);
  rc = avformat_find_stream_info(ctx_, probe_options.empty() ? nullptr : probe_options.data());
  for (auto& d : probe_options) av_dict_free(&d);
  // The probe takes an interruption for the end of its input and may still report success.
  if (rc < 0 || fired_) {
    avformat_close_input(&ctx_);
    fail(fired_ ? AVERROR_EXIT : rc, "Could not read the stream information");
  }
}

Input::~Input() {
  if (ctx_) avformat_close_input(&ctx_);
}

int Input::first_video_stream() const noexcept {
  if (!ctx_) return -1;
  for (unsigned i = 0; i < ctx_->nb_streams; ++i)
    if (ctx_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return static_cast<int>(i);
  return -1;
}

const AVStream* Input::stream(int index) const {
  if (!ctx_ || index < 0 || static_cast<unsigned>(index) >= ctx_->nb_streams)
    throw IndexError("stream index out of range");
  return ctx_->streams[index];
}

bool Input::read(AVPacket* packet, int index) {
  if (!ctx_) return false;
  arm();
  for (;;) {
    const int rc = av_read_frame(ctx_, packet);
    if (rc >= 0) {
      if (packet->stream_index == index) return true;
      av_packet_unref(packet);
      continue;
    }
    if (rc == AVERROR_EOF) return false;
    timed_out_ = fired_ && !stopped_;
    fail(fired_ ? AVERROR_EXIT : rc, "Could not read from the input");
  }
}

// --- Decoder -------------------------------------------------------------------------------

Decoder::Decoder(const AVStream* stream, bool threaded, PictureLimit limit) : gate_(limit) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) throw StreamError(AVERROR_DECODER_NOT_FOUND, false, "No decoder for the video stream");
  ctx_ = avcodec_alloc_context3(codec);
  if (!ctx_) throw std::bad_alloc();
  const int rc = avcodec_parameters_to_context(ctx_, stream->codecpar);
  if (rc < 0) {
    avcodec_free_context(&ctx_);
    fail(rc, "Could not open the decoder");
  }
  ctx_->pkt_timebase = stream->time_base;
  open(codec, threaded, limit);
}

Decoder::Decoder(H264Units, bool threaded, PictureLimit limit) : gate_(limit) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) throw StreamError(AVERROR_DECODER_NOT_FOUND, false, "No decoder for the video stream");
  ctx_ = avcodec_alloc_context3(codec);
  if (!ctx_) throw std::bad_alloc();
  ctx_->pkt_timebase = AVRational{1, 90000};
  open(codec, threaded, limit);
}

void Decoder::open(const AVCodec* codec, bool threaded, PictureLimit limit) {
  ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (std::int64_t pixels = max_pixels(limit)) ctx_->max_pixels = pixels;
  // A size beyond the limit from the probe: the decoder would refuse to open with it.
  if (ctx_->width > 0 && ctx_->height > 0 && !limit.admits(ctx_->width, ctx_->height)) {
    gate_.admit_size(ctx_->width, ctx_->height);
    ctx_->width = ctx_->height = 0;
    ctx_->coded_width = ctx_->coded_height = 0;
  }
  if (threaded) {
    ctx_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    ctx_->thread_count = 0;
  }
  int rc = avcodec_open2(ctx_, codec, nullptr);
  if (rc >= 0) {
    frame_ = av_frame_alloc();
    unit_ = av_packet_alloc();
    if (!frame_ || !unit_) rc = AVERROR(ENOMEM);
  }
  if (rc < 0) {
    av_frame_free(&frame_);
    av_packet_free(&unit_);
    avcodec_free_context(&ctx_);
    fail(rc, "Could not open the decoder");
  }
}

Decoder::~Decoder() {
  av_packet_free(&unit_);
  av_frame_free(&frame_);
  avcodec_free_context(&ctx_);
}

bool Decoder::send_unit(const std::uint8_t* data, std::size_t n, std::int64_t pts) {
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max() - AV_INPUT_BUFFER_PADDING_SIZE)) {
    damaged_ = true;
    return false;
  }
  av_packet_unref(unit_);
  if (av_new_packet(unit_, static_cast<int>(n)) < 0) throw std::bad_alloc();
  std::copy(data, data + n, unit_->data);
  unit_->pts = unit_->dts = pts;
  const bool accepted = send(unit_);
  av_packet_unref(unit_);
  return accepted;
}

bool Decoder::send(const AVPacket* packet) {
  int rc = avcodec_send_packet(ctx_, packet);
  if (gate_.refused(rc, ctx_) || rc == AVERROR_INVALIDDATA) {
    damaged_ = true;  // a picture missing: those decoded from it are not whole
    return false;
  }
  // EOF: the decoder was already drained; nothing more comes out of it.
  if (rc < 0 && rc != AVERROR_EOF) fail(rc, "Could not decode the video");
  return true;
}

AVFrame* Decoder::receive(bool* rejected) {
  av_frame_unref(frame_);
  int rc = avcodec_receive_frame(ctx_, frame_);
  if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return nullptr;
  if (gate_.refused(rc, ctx_) || rc == AVERROR_INVALIDDATA) {
    if (rejected) *rejected = true;
    damaged_ = true;
    return nullptr;
  }
  if (rc < 0) fail(rc, "Could not decode the video");
  return frame_;
}

bool Decoder::intact(const AVFrame* picture) noexcept {
  if (picture->decode_error_flags != 0) {
    damaged_ = true;
    return false;
  }
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
  const bool key = (picture->flags & AV_FRAME_FLAG_KEY) != 0;
#else
  const bool key = picture->key_frame != 0;
#endif
  if (key) damaged_ = false;
  return !damaged_;
}

// --- SizeGate ------------------------------------------------------------------------------

bool SizeGate::admit(const AVFrame* picture) { return admit_size(picture->width, picture->height); }

bool SizeGate::admit_size(int width, int height) {
  if (limit_.admits(width, height)) return true;
  note(width, height);
  return false;
}

bool SizeGate::refused(int code, const AVCodecContext* ctx) {
  if (!limit_.limits() || code >= 0 || code == AVERROR_EOF || code == AVERROR(EAGAIN)) return false;
  if (ctx->width <= 0 || ctx->height <= 0 || limit_.admits(ctx->width, ctx->height)) return false;
  note(ctx->width, ctx->height);
  return true;
}

// A line of the library's whichever thread decodes (the iterating reader decodes on the program's).
void SizeGate::note(int width, int height) {
  if (noted_) return;
  noted_ = true;
  std::string limit = std::to_string(limit_.max_width) + "x" + std::to_string(limit_.max_height);
  if (width > 0 && height > 0)
    diag::library_line("Picture " + std::to_string(width) + "x" + std::to_string(height) + " exceeds the limit of " +
                       limit + ": dropped");
  else
    diag::library_line("Picture beyond the limit of " + limit + ": dropped");
}

// --- BgrConverter --------------------------------------------------------------------------

BgrConverter::~BgrConverter() { sws_freeContext(sws_); }

Picture BgrConverter::convert(const AVFrame* picture) {
  Picture image = make_picture(picture->width, picture->height);
  sws_ = sws_getCachedContext(sws_, picture->width, picture->height, static_cast<AVPixelFormat>(picture->format),
                              picture->width, picture->height, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr,
                              nullptr);
  if (!sws_) throw StreamError(AVERROR(EINVAL), false, "Could not convert the picture to BGR");
  std::uint8_t* dst[4] = {image.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {static_cast<int>(image.stride()), 0, 0, 0};
  int rows = sws_scale(sws_, picture->data, picture->linesize, 0, picture->height, dst, dst_stride);
  if (rows != picture->height) throw StreamError(AVERROR(EINVAL), false, "Could not convert the picture to BGR");
  return image;
}

// --- Packet --------------------------------------------------------------------------------

Packet::Packet() : p_(av_packet_alloc()) {
  if (!p_) throw std::bad_alloc();
}
Packet::~Packet() { av_packet_free(&p_); }
void Packet::unref() noexcept { av_packet_unref(p_); }

}  // namespace tarvik::video::av
