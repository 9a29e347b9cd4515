#include "tarvik/video/runtime/recorder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "tarvik/core/errors.hpp"
#include "tarvik/video/runtime/av.hpp"

namespace tarvik::video {

namespace {

[[noreturn]] void fail(int code, const std::string& what) { throw av::error_for(code, what); }

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// FFmpeg writes the file through these, on a descriptor this writer opened itself.
#if LIBAVFORMAT_VERSION_MAJOR < 61
int write_fd(void* opaque, uint8_t* buf, int size) {
#else
int write_fd(void* opaque, const uint8_t* buf, int size) {
#endif
  int fd = *static_cast<int*>(opaque);
  int left = size;
  while (left > 0) {
    ssize_t n = ::write(fd, buf, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    buf += n;
    left -= static_cast<int>(n);
  }
  return size;
}

int64_t seek_fd(void* opaque, int64_t offset, int whence) {
  int fd = *static_cast<int*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  off_t r = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return r < 0 ? AVERROR(errno) : r;
}

}  // namespace

VideoFileWriter::VideoFileWriter(const EncoderSettings& s, int width, int height) : width_(width), height_(height), path_(s.path) {
  try {
    av::quiet_logging();
    if (width <= 0 || height <= 0) throw ValueError("picture size must be positive");
    rate_ = limit_denominator(s.fps);
    if (rate_.num <= 0 || rate_.num > std::numeric_limits<int>::max())
      throw ValueError("fps out of range: " + std::to_string(s.fps));

    int rc = avformat_alloc_output_context2(&fmt_, nullptr, nullptr, s.path.c_str());
    if (rc < 0 || !fmt_) throw ValueError("Could not find an output format for '" + s.path + "'");

    const AVCodec* codec = avcodec_find_encoder_by_name(s.codec.c_str());
    // Without libx264, any H.264 encoder this FFmpeg has.
    if (!codec && is_h264_name(s.codec)) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!codec || codec->type != AVMEDIA_TYPE_VIDEO) throw ValueError("Unknown video encoder '" + s.codec + "'");
    encoder_name_ = codec->name;

    AVPixelFormat pix = av_get_pix_fmt(s.pix_fmt.c_str());
    if (pix == AV_PIX_FMT_NONE) throw ValueError("Unknown pixel format '" + s.pix_fmt + "'");

    stream_ = avformat_new_stream(fmt_, nullptr);
    enc_ = avcodec_alloc_context3(codec);
    if (!stream_ || !enc_) throw std::bad_alloc();
    enc_->width = width;
    enc_->height = height;
    enc_->pix_fmt = pix;
    enc_->time_base = AVRational{static_cast<int>(rate_.den), static_cast<int>(rate_.num)};
    enc_->framerate = AVRational{static_cast<int>(rate_.num), static_cast<int>(rate_.den)};
    stream_->time_base = enc_->time_base;
    stream_->avg_frame_rate = enc_->framerate;
    if (fmt_->oformat->flags & AVFMT_GLOBALHEADER) enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    AVDictionary* opts = nullptr;
    if (s.bitrate && *s.bitrate != 0) {
      enc_->bit_rate = *s.bitrate;
      bit_rate_ = *s.bitrate;
    } else {
      options_ = {{"crf", std::to_string(s.crf)}, {"preset", s.preset}};
      for (const auto& [k, v] : options_) av_dict_set(&opts, k.c_str(), v.c_str(), 0);
    }
    rc = avcodec_open2(enc_, codec, &opts);
    av_dict_free(&opts);  // options this encoder does not know are left here, unused
    if (rc < 0) fail(rc, "Could not open encoder '" + encoder_name_ + "' for " + quoted(path_));
    rc = avcodec_parameters_from_context(stream_->codecpar, enc_);
    if (rc < 0) fail(rc, "Could not set the stream parameters of " + quoted(path_));

    fd_ = ::open(s.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (s.exclusive ? O_EXCL : O_TRUNC), 0666);
    if (fd_ < 0) throw OSError(errno, s.path);
    constexpr int kBufferSize = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (!buffer) throw std::bad_alloc();
    io_ = avio_alloc_context(buffer, kBufferSize, 1, &fd_, nullptr, &write_fd, &seek_fd);
    if (!io_) {
      av_free(buffer);
      throw std::bad_alloc();
    }
    fmt_->pb = io_;
    fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
    rc = avformat_write_header(fmt_, nullptr);
    if (rc < 0) fail(rc, "Could not write the header of '" + s.path + "'");
    header_written_ = true;

    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!frame_ || !packet_) throw std::bad_alloc();
    frame_->format = pix;
    frame_->width = width;
    frame_->height = height;
    rc = av_frame_get_buffer(frame_, 0);
    if (rc < 0) fail(rc, "Could not allocate a picture for " + quoted(path_));
  } catch (...) {
    release();
    throw;
  }
}

VideoFileWriter::~VideoFileWriter() { release(); }

void VideoFileWriter::release() noexcept {
  if (sws_) sws_freeContext(sws_);
  sws_ = nullptr;
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&enc_);
  if (io_) {
    avio_flush(io_);
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  if (fmt_) {
    fmt_->pb = nullptr;
    avformat_free_context(fmt_);
    fmt_ = nullptr;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void VideoFileWriter::write(ImageView bgr, std::int64_t pts) {
  if (finished_) throw RuntimeError("the recording has been finished");
  if (bgr.channels != 3) throw ValueError("picture must be 8-bit with 3 channels (B, G, R)");
  sws_ = sws_getCachedContext(sws_, bgr.cols, bgr.rows, AV_PIX_FMT_BGR24, width_, height_, enc_->pix_fmt, SWS_BILINEAR,
                              nullptr, nullptr, nullptr);
  if (!sws_) throw ValueError("Cannot convert a " + std::to_string(bgr.cols) + "x" + std::to_string(bgr.rows) +
                              " picture to the output " + quoted(path_));
  int rc = av_frame_make_writable(frame_);
  if (rc < 0) fail(rc, "Could not prepare a picture for " + quoted(path_));
  const uint8_t* src[1] = {bgr.data};
  const int stride[1] = {bgr.cols * 3};
  sws_scale(sws_, src, stride, 0, bgr.rows, frame_->data, frame_->linesize);
  frame_->pts = pts;
  rc = avcodec_send_frame(enc_, frame_);
  if (rc < 0) fail(rc, "Could not encode a picture for " + quoted(path_));
  drain(false);
}

void VideoFileWriter::drain(bool flushing) {
  for (;;) {
    int rc = avcodec_receive_packet(enc_, packet_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    if (rc < 0) fail(rc, (flushing ? "Could not flush the encoder of " : "Could not encode a picture for ") + quoted(path_));
    av_packet_rescale_ts(packet_, enc_->time_base, stream_->time_base);
    packet_->stream_index = stream_->index;
    rc = av_interleaved_write_frame(fmt_, packet_);  // takes the packet's reference
    if (rc < 0) fail(rc, "Could not write a packet to " + quoted(path_));
  }
}

void VideoFileWriter::finish() {
  if (finished_) return;
  finished_ = true;
  int rc = avcodec_send_frame(enc_, nullptr);
  if (rc < 0 && rc != AVERROR_EOF) fail(rc, "Could not flush the encoder of " + quoted(path_));
  drain(true);
  rc = av_write_trailer(fmt_);
  if (rc < 0) fail(rc, "Could not write the trailer of " + quoted(path_));
  avio_flush(io_);
  if (io_->error < 0) fail(io_->error, "Could not write " + quoted(path_));
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw OSError(errno, path_);
}

}  // namespace tarvik::video
