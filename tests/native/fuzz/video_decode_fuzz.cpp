// The receivers' decode path on arbitrary bytes: H.264 NAL units, as the RTP depacketizer hands
// them on (each behind a start code), through the decoder and the BGR converter. Every picture
// that decodes must equal FFmpeg's own conversion into a frame it lays out itself, column for
// column (nothing unwritten, nothing stale).
//
// Input: one byte of flags, then units of a 2-byte big-endian length and that many bytes.
// Flag 1: all units go to the decoder as one packet (an access unit); else one packet each.
// Flag 2: the decoder runs with frame and slice threads.
// The decoder has the receivers' picture-size limit (smaller here: larger pictures only slow
// the run down); a picture beyond it is dropped.
// The corpus holds real streams from the ffmpeg program in this form
// (tests/native/fuzz/make_video_corpus.py).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "tarvik/video/runtime/av.hpp"

namespace av = tarvik::video::av;

namespace {

constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr tarvik::video::PictureLimit kLimit{2048, 2048};

// FFmpeg's conversion of `picture` into a BGR frame of its own layout, compared row by row.
void check_picture(const AVFrame* picture, const tarvik::video::Picture& image) {
  if (image.width() != picture->width || image.height() != picture->height) std::abort();
  if (image.stride() < static_cast<std::size_t>(image.width()) * 3) std::abort();
  AVFrame* ref = av_frame_alloc();
  ref->width = picture->width;
  ref->height = picture->height;
  ref->format = AV_PIX_FMT_BGR24;
  if (av_frame_get_buffer(ref, 0) < 0) std::abort();
  SwsContext* sws = sws_getContext(picture->width, picture->height, static_cast<AVPixelFormat>(picture->format),
                                   picture->width, picture->height, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr,
                                   nullptr);
  if (!sws) std::abort();
  sws_scale(sws, picture->data, picture->linesize, 0, picture->height, ref->data, ref->linesize);
  for (int y = 0; y < picture->height; ++y)
    if (std::memcmp(image.data() + image.stride() * y, ref->data[0] + static_cast<std::ptrdiff_t>(ref->linesize[0]) * y,
                    static_cast<std::size_t>(picture->width) * 3) != 0)
      std::abort();
  sws_freeContext(sws);
  av_frame_free(&ref);
}

struct Stream {
  AVFormatContext* ctx = avformat_alloc_context();
  AVStream* stream = nullptr;
  Stream() {
    stream = avformat_new_stream(ctx, nullptr);
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->codecpar->codec_id = AV_CODEC_ID_H264;
    stream->time_base = AVRational{1, 90000};
  }
  ~Stream() { avformat_free_context(ctx); }
};

void drain(av::Decoder& decoder, av::BgrConverter& converter) {
  while (AVFrame* picture = decoder.receive()) {
    if (!decoder.gate().admit(picture)) continue;
    tarvik::video::Picture image = converter.convert(picture);
    check_picture(picture, image);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  std::vector<std::vector<std::uint8_t>> units;
  for (std::size_t at = 1; at + 2 <= size;) {
    std::size_t n = static_cast<std::size_t>(data[at]) << 8 | data[at + 1];
    at += 2;
    n = std::min(n, size - at);
    units.emplace_back(kStartCode, kStartCode + 4);
    units.back().insert(units.back().end(), data + at, data + at + n);
    at += n;
  }
  if (flags & 1) {
    std::vector<std::uint8_t> joined;
    for (const auto& u : units) joined.insert(joined.end(), u.begin(), u.end());
    units.assign(1, std::move(joined));
  }

  Stream stream;
  try {
    av::Decoder decoder(stream.stream, (flags & 2) != 0, kLimit);
    av::BgrConverter converter;
    av::Packet packet;
    for (const auto& unit : units) {
      if (unit.empty()) continue;
      if (av_new_packet(packet.get(), static_cast<int>(unit.size())) < 0) std::abort();
      std::memcpy(packet.get()->data, unit.data(), unit.size());
      bool accepted = false;
      try {
        accepted = decoder.send(packet.get());
      } catch (const tarvik::video::StreamError&) {
      }
      packet.unref();
      if (accepted) drain(decoder, converter);
    }
    decoder.send(nullptr);
    drain(decoder, converter);
  } catch (const tarvik::video::StreamError&) {
    // A failure the receiver reports as a stream error: fine, as long as nothing broke.
  }
  return 0;
}
