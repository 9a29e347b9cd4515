// The depacketizer in front of the decoder: a real H.264 stream sent as RTP packets, some lost,
// some out of order, some forged; every picture decoded from what it hands (and that the decoder
// does not find damaged) equals the lossless decode of the same picture. Under loss alone the
// decoder finds nothing damaged: every picture handed is whole.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "tarvik/video/depacketizer.hpp"
#include "tarvik/video/runtime/av.hpp"
#include "video_test_util.hpp"

namespace {

using DdBytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kDdSsrc = 0xc0ffee;
constexpr std::uint32_t kDdTick = 3600;

// The units of an Annex-B access unit (start codes of three or four bytes).
std::vector<DdBytes> dd_units(const unsigned char* p, std::size_t n) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 <= n; ++i)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) starts.push_back(i + 3);
  std::vector<DdBytes> units;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : n;
    while (end > starts[k] && p[end - 1] == 0) --end;  // a four-byte start code's leading zero
    units.emplace_back(p + starts[k], p + end);
  }
  return units;
}

DdBytes dd_rtp(std::uint16_t seq, std::uint32_t stamp, bool marker, const DdBytes& payload) {
  DdBytes d(12 + payload.size());
  d[0] = 0x80;
  d[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | 96);
  for (int k = 0; k < 2; ++k) d[2 + k] = static_cast<std::uint8_t>(seq >> (8 - 8 * k));
  for (int k = 0; k < 4; ++k) d[4 + k] = static_cast<std::uint8_t>(stamp >> (24 - 8 * k));
  for (int k = 0; k < 4; ++k) d[8 + k] = static_cast<std::uint8_t>(kDdSsrc >> (24 - 8 * k));
  std::copy(payload.begin(), payload.end(), d.begin() + 12);
  return d;
}

// The stream as a sender packetizes it: parameter sets in one aggregate, large units in
// fragments of `mtu`, the marker on each picture's last packet.
std::vector<DdBytes> dd_packetize(const video_test::H264Stream& s, std::size_t mtu) {
  std::vector<DdBytes> out;
  std::uint16_t seq = 65000;  // wraps within the stream
  for (std::size_t i = 0; i < s.packets.size(); ++i) {
    const auto units = dd_units(s.bytes.data() + s.packets[i].first, s.packets[i].second);
    std::vector<DdBytes> payloads;
    DdBytes stap = {24};
    for (const auto& u : units) {
      const int type = u[0] & 0x1f;
      if (type == 7 || type == 8) {
        stap.push_back(static_cast<std::uint8_t>(u.size() >> 8));
        stap.push_back(static_cast<std::uint8_t>(u.size()));
        stap.insert(stap.end(), u.begin(), u.end());
        continue;
      }
      if (stap.size() > 1) payloads.push_back(std::exchange(stap, DdBytes{24}));
      if (u.size() <= mtu) {
        payloads.push_back(u);
        continue;
      }
      for (std::size_t off = 1; off < u.size(); off += mtu) {
        const std::size_t n = std::min(mtu, u.size() - off);
        DdBytes f = {static_cast<std::uint8_t>((u[0] & 0xe0) | 28),
                     static_cast<std::uint8_t>((off == 1 ? 0x80 : 0) | (off + n == u.size() ? 0x40 : 0) | type)};
        f.insert(f.end(), u.begin() + static_cast<std::ptrdiff_t>(off), u.begin() + static_cast<std::ptrdiff_t>(off + n));
        payloads.push_back(f);
      }
    }
    const auto stamp = static_cast<std::uint32_t>(90000 + i * kDdTick);
    for (std::size_t k = 0; k < payloads.size(); ++k)
      out.push_back(dd_rtp(seq++, stamp, k + 1 == payloads.size(), payloads[k]));
  }
  return out;
}

// Luma planes by picture number.
using DdPlanes = std::map<std::int64_t, DdBytes>;

void dd_collect(tarvik::video::av::Decoder& decoder, DdPlanes& planes, int* damaged) {
  for (;;) {
    bool rejected = false;
    AVFrame* f = decoder.receive(&rejected);
    if (!f) {
      if (!rejected) return;
      ++*damaged;  // a unit the decoder refused: no frame
      continue;
    }
    if (!decoder.intact(f)) {
      ++*damaged;  // not handed
      continue;
    }
    DdBytes y;
    for (int row = 0; row < f->height; ++row)
      y.insert(y.end(), f->data[0] + row * f->linesize[0], f->data[0] + row * f->linesize[0] + f->width);
    planes[f->pts] = std::move(y);
  }
}

DdPlanes dd_decode(const std::vector<tarvik::video::H264Depacketizer::Picture>& pictures, int* damaged) {
  tarvik::video::av::Decoder decoder(tarvik::video::av::Decoder::H264Units{}, false);
  DdPlanes planes;
  for (const auto& p : pictures) {
    // A unit the decoder refuses makes no frame: not handed either.
    if (!decoder.send_unit(p.bytes.data(), p.bytes.size(), (p.stamp - 90000) / kDdTick)) ++*damaged;
    dd_collect(decoder, planes, damaged);
  }
  decoder.send(nullptr);
  dd_collect(decoder, planes, damaged);
  return planes;
}

struct DdCase {
  const char* name;
  double loss;
  bool burst;   // losses come in runs of up to 8
  int forged;   // one forged packet in this many (0: none)
};

// The packets with `loss` of them lost (after each loss, when `burst`, up to 7 more), each sent
// up to 3 places later than its turn, in the order they are sent; `also(i, sent)` may add packets
// after the packet of index i.
template <class Also>
std::vector<std::pair<std::size_t, DdBytes>> lossy_sent(const std::vector<DdBytes>& packets, double loss, bool burst,
                                                        std::mt19937& rng, Also also) {
  std::uniform_real_distribution<double> draw(0, 1);
  std::vector<std::pair<std::size_t, DdBytes>> sent;
  int left = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (left > 0) {
      --left;
      continue;
    }
    if (draw(rng) < loss) {
      if (burst) left = static_cast<int>(rng() % 8);
      continue;
    }
    sent.emplace_back(i + rng() % 4, packets[i]);
    also(i, sent);
  }
  std::stable_sort(sent.begin(), sent.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return sent;
}

}  // namespace

TEST(DepacketizerDecode, HandedPicturesEqualTheLosslessDecode) {
  const auto stream = video_test::encode_h264(320, 240, 90, 30);
  const auto packets = dd_packetize(stream, 700);
  // The lossless run: every picture, whole.
  tarvik::video::H264Depacketizer clean({96});
  std::vector<tarvik::video::H264Depacketizer::Picture> all;
  std::int64_t now = 0;
  for (const auto& p : packets) clean.take(p.data(), p.size(), now += 1000, all);
  ASSERT_EQ(all.size(), stream.packets.size());
  int damaged = 0;
  const DdPlanes reference = dd_decode(all, &damaged);
  ASSERT_EQ(reference.size(), stream.packets.size());
  ASSERT_EQ(damaged, 0);

  for (const DdCase& c : {DdCase{"two_percent", 0.02, false, 0}, DdCase{"five_percent", 0.05, false, 0},
                          DdCase{"bursts", 0.01, true, 0}, DdCase{"forged", 0.0, false, 40},
                          DdCase{"lossy_and_forged", 0.02, false, 60}}) {
    for (unsigned seed = 1; seed <= 10; ++seed) {
      std::mt19937 rng(seed);
      const auto sent = lossy_sent(packets, c.loss, c.burst, rng, [&](std::size_t i, auto& sent) {
        if (c.forged && rng() % c.forged == 0) {
          // A stranger's packet: the camera's SSRC and newest time, numbered just ahead, marker set.
          const DdBytes& last = packets[i];
          const auto seq = static_cast<std::uint16_t>(((last[2] << 8) | last[3]) + 1);
          const std::uint32_t stamp = (std::uint32_t{last[4]} << 24) | (last[5] << 16) | (last[6] << 8) | last[7];
          DdBytes slice = {0x41, 0x9a};
          for (int k = 0; k < 40; ++k) slice.push_back(static_cast<std::uint8_t>(rng()));
          sent.emplace_back(i, dd_rtp(seq, stamp, true, slice));
        }
      });
      // As the receiver does: a picture waits for the next packet; a conflict then spoils it.
      tarvik::video::H264Depacketizer d({96});
      std::vector<tarvik::video::H264Depacketizer::Picture> handed, waiting, fresh;
      for (const auto& [at, p] : sent) {
        const auto conflicts = d.counts().conflicts;
        d.take(p.data(), p.size(), now += 1000, fresh);
        if (d.counts().conflicts == conflicts)
          for (auto& w : waiting) handed.push_back(std::move(w));
        waiting = std::move(fresh);
        fresh.clear();
      }
      for (auto& w : waiting) handed.push_back(std::move(w));
      int bad = 0;
      const DdPlanes got = dd_decode(handed, &bad);
      // A forged packet that guessed the next number and came before the camera's own cut a
      // picture of several slices short at a slice's end: the decoder finds it damaged.
      if (!c.forged) {
        EXPECT_EQ(bad, 0) << c.name << " seed " << seed;
      }
      // Without forged packets each picture handed is one frame. A forged one-packet picture of
      // the last time, confirmed before the camera's own packet of its number came (reordered), is
      // one the depacketizer cannot tell from the camera's (whose times may repeat): the decoder
      // then makes a flagged frame of it, refuses it, or takes it without a frame.
      if (!c.forged) {
        EXPECT_EQ(got.size(), handed.size()) << c.name << " seed " << seed;
      } else {
        EXPECT_LE(got.size() + static_cast<std::size_t>(bad), handed.size()) << c.name << " seed " << seed;
      }
      for (const auto& [pts, plane] : got) {
        ASSERT_TRUE(reference.count(pts)) << c.name;
        EXPECT_TRUE(plane == reference.at(pts)) << c.name << " seed " << seed << " picture " << pts;
      }
      // Each keyframe that came whole was handed.
      EXPECT_GE(got.size(), 1u) << c.name << " seed " << seed;
      if (c.forged) {
        EXPECT_GT(d.counts().conflicts, 0u) << c.name << " seed " << seed;
      }
    }
  }
}

namespace {

struct DdFrame {
  std::int64_t pts = 0;
  bool whole = false;  // handed whole and not flagged by the decoder
  DdBytes plane;
};

// Every frame the decoder makes of the pictures handed, in the order it makes them.
std::vector<DdFrame> dd_decode_marked(const std::vector<tarvik::video::H264Depacketizer::Picture>& pictures) {
  tarvik::video::av::Decoder decoder(tarvik::video::av::Decoder::H264Units{}, false);
  std::map<std::int64_t, bool> handed_whole;
  std::vector<DdFrame> frames;
  auto collect = [&] {
    for (;;) {
      bool rejected = false;
      AVFrame* f = decoder.receive(&rejected);
      if (!f) {
        if (!rejected) return;
        continue;
      }
      DdFrame out;
      out.pts = f->pts;
      const bool intact = decoder.intact(f);
      out.whole = intact && handed_whole[f->pts];
      for (int row = 0; row < f->height; ++row)
        out.plane.insert(out.plane.end(), f->data[0] + row * f->linesize[0], f->data[0] + row * f->linesize[0] + f->width);
      frames.push_back(std::move(out));
    }
  };
  for (const auto& p : pictures) {
    const std::int64_t pts = (p.stamp - 90000) / kDdTick;
    handed_whole[pts] = p.whole;
    (void)decoder.send_unit(p.bytes.data(), p.bytes.size(), pts);
    collect();
  }
  decoder.send(nullptr);
  collect();
  return frames;
}

}  // namespace

// Every picture asked for (damaged ones marked), as the receiver asks with whole_only=False (a gap
// lost after 4 later packets): the decoder makes a frame of each picture at most once, in order,
// of at least 95 % of them at 2 % loss (from the first keyframe whose parameter sets came, whole
// or not); every frame marked whole equals the lossless decode.
TEST(DepacketizerDecode, EveryPictureComesOnceInOrderMarkedWhenAsked) {
  const auto stream = video_test::encode_h264(320, 240, 90, 30);
  const auto packets = dd_packetize(stream, 300);
  tarvik::video::H264Depacketizer clean({96});
  std::vector<tarvik::video::H264Depacketizer::Picture> all;
  std::int64_t now = 0;
  for (const auto& p : packets) clean.take(p.data(), p.size(), now += 1000, all);
  int damaged = 0;
  const DdPlanes reference = dd_decode(all, &damaged);
  ASSERT_EQ(reference.size(), stream.packets.size());

  struct Case {
    const char* name;
    double loss;
    bool burst;
    double share;  // of the pictures, at least, that make a frame
  };
  for (const Case& c : {Case{"two_percent", 0.02, false, 0.95}, Case{"five_percent", 0.05, false, 0.8},
                        Case{"bursts", 0.01, true, 0.8}}) {
    for (unsigned seed = 1; seed <= 10; ++seed) {
      std::mt19937 rng(seed);
      const auto sent = lossy_sent(packets, c.loss, c.burst, rng, [](std::size_t, auto&) {});
      tarvik::video::H264Depacketizer::Limits limits;
      limits.hand_damaged = true;
      limits.reorder = 4;
      tarvik::video::H264Depacketizer d({96}, limits);
      std::vector<tarvik::video::H264Depacketizer::Picture> handed;
      for (const auto& [at, p] : sent) d.take(p.data(), p.size(), now += 1000, handed);
      d.finish(handed);
      const auto frames = dd_decode_marked(handed);
      std::int64_t last = -1;
      for (const auto& f : frames) {
        EXPECT_GT(f.pts, last) << c.name << " seed " << seed;  // a frame of each at most, in order
        last = f.pts;
        if (f.whole) {
          ASSERT_TRUE(reference.count(f.pts)) << c.name;
          EXPECT_TRUE(f.plane == reference.at(f.pts)) << c.name << " seed " << seed << " picture " << f.pts;
        }
      }
      // The pictures from the first keyframe whose parameter sets came (none decodes before it).
      std::int64_t first = static_cast<std::int64_t>(stream.packets.size());
      for (const auto& [at, p] : sent) {
        const std::uint32_t stamp = (std::uint32_t{p[4]} << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
        if ((p[12] & 0x1f) == 24) first = std::min<std::int64_t>(first, (stamp - 90000) / kDdTick);
      }
      const auto due = static_cast<double>(static_cast<std::int64_t>(stream.packets.size()) - first);
      EXPECT_GE(static_cast<double>(frames.size()), c.share * due) << c.name << " seed " << seed;
      // Each picture handed once, one unit with all that came of it (its rest no picture of its own).
      for (std::size_t i = 1; i < handed.size(); ++i)
        EXPECT_GT(handed[i].stamp, handed[i - 1].stamp) << c.name << " seed " << seed << " at " << i;
    }
  }
}
