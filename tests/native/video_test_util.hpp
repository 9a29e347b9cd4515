// H.264 test streams for the video tests, made with libavcodec: a moving pattern whose left
// half is pure red and right half pure blue, so that size, colour order and motion can be checked.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace video_test {

struct H264Stream {
  std::vector<unsigned char> bytes;     // Annex B
  std::vector<std::size_t> key_offsets;  // where each key frame's access unit starts
  std::vector<std::pair<std::size_t, std::size_t>> packets;  // (offset, size) of each access unit
  std::vector<bool> key;                                     // per access unit
  int frames = 0;
};

inline H264Stream encode_h264(int width, int height, int frames, int gop) {
  av_log_set_level(AV_LOG_QUIET);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
  if (!codec) throw std::runtime_error("no H.264 encoder");
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = width;
  ctx->height = height;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, 25};
  ctx->framerate = AVRational{25, 1};
  ctx->gop_size = gop;
  ctx->max_b_frames = 0;
  // A fixed count: the encoder's slices follow its threads, so the stream is the same on every
  // machine (the processor count would pick them otherwise).
  ctx->thread_count = 4;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(ctx, codec, nullptr) < 0) throw std::runtime_error("cannot open the H.264 encoder");
  AVFrame* pic = av_frame_alloc();
  pic->width = width;
  pic->height = height;
  pic->format = AV_PIX_FMT_YUV420P;
  av_frame_get_buffer(pic, 0);
  AVPacket* pkt = av_packet_alloc();
  H264Stream out;
  auto drain = [&] {
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      if (pkt->flags & AV_PKT_FLAG_KEY) out.key_offsets.push_back(out.bytes.size());
      out.packets.emplace_back(out.bytes.size(), static_cast<std::size_t>(pkt->size));
      out.key.push_back(pkt->flags & AV_PKT_FLAG_KEY);
      out.bytes.insert(out.bytes.end(), pkt->data, pkt->data + pkt->size);
      ++out.frames;
      av_packet_unref(pkt);
    }
  };
  for (int i = 0; i < frames; ++i) {
    av_frame_make_writable(pic);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)  // red (Y 81) on the left, blue (Y 41) on the right, a bar moving along the top
        pic->data[0][y * pic->linesize[0] + x] = (y < height / 4 && (x + i * 4) % 64 < 4) ? 235 : (x < width / 2 ? 81 : 41);
    for (int y = 0; y < height / 2; ++y)
      for (int x = 0; x < width / 2; ++x) {
        bool left = x < width / 4;
        pic->data[1][y * pic->linesize[1] + x] = left ? 90 : 240;
        pic->data[2][y * pic->linesize[2] + x] = left ? 240 : 110;
      }
    pic->pts = i;
    avcodec_send_frame(ctx, pic);
    drain();
  }
  avcodec_send_frame(ctx, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&pic);
  avcodec_free_context(&ctx);
  return out;
}

// An even RTP port with its RTCP neighbour, both free and held for these tests alone.
inline int free_rtp_port() { return test_util::free_ports(false, 2); }

// A file in the temporary directory, removed with the object.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& suffix, const unsigned char* data = nullptr, std::size_t size = 0) {
    std::string pattern = "/tmp/tarvik_video_test_XXXXXX" + suffix;
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw std::runtime_error("mkstemps");
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) throw std::runtime_error("write");
    close(fd);
    path = name.data();
  }
  ~TempFile() { std::remove(path.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
};

}  // namespace video_test
