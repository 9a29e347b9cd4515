// H.264 over RTP into whole access units: ordering, loss, forged and conflicting packets, the
// payload kinds, bounds and the followed sender.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "rtp_bytes.hpp"
#include "tarvik/video/depacketizer.hpp"

namespace dpv = tarvik::video;
using DpBytes = std::vector<std::uint8_t>;
using DpDepack = dpv::H264Depacketizer;

namespace {

constexpr std::uint8_t kDpType = 96;
constexpr std::int64_t kDpMs = 1'000'000;

DpBytes dp_unit(int type, std::size_t size, std::uint8_t fill) {
  DpBytes u(size, fill);
  u[0] = static_cast<std::uint8_t>(0x60 | type);
  return u;
}

DpBytes dp_rtp(std::uint16_t seq, std::uint32_t stamp, bool marker, const DpBytes& payload, std::uint32_t ssrc = 0x1234) {
  DpBytes p = tarvik::test::rtp_header(kDpType, seq, stamp, ssrc, marker);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// A camera: pictures of units, packetized as a sender does (small leading units aggregated,
// large ones fragmented to `mtu`).
struct DpCamera {
  std::uint32_t ssrc = 0x1234;
  std::uint16_t seq = 1000;
  std::uint32_t stamp = 90000;
  std::size_t mtu = 1200;
  std::uint8_t fill = 1;
  std::uint32_t stamp_step = 3000;  // 0: a camera whose timestamps never change

  struct Sent {
    std::vector<DpBytes> packets;
    DpBytes annexb;
    std::uint32_t stamp;
    bool key;
  };

  Sent picture(bool key, std::size_t slice_bytes = 3000) {
    std::vector<DpBytes> units;
    if (key) {
      units.push_back(dp_unit(7, 10, fill));
      units.push_back(dp_unit(8, 4, fill));
    }
    units.push_back(dp_unit(key ? 5 : 1, slice_bytes, fill++));
    Sent s{{}, {}, stamp, key};
    for (const auto& u : units) {
      s.annexb.insert(s.annexb.end(), {0, 0, 0, 1});
      s.annexb.insert(s.annexb.end(), u.begin(), u.end());
    }
    std::vector<DpBytes> payloads;
    std::size_t i = 0;
    if (key) {  // STAP-A of the parameter sets
      DpBytes stap = {24};
      for (; i < 2; ++i) {
        stap.push_back(static_cast<std::uint8_t>(units[i].size() >> 8));
        stap.push_back(static_cast<std::uint8_t>(units[i].size()));
        stap.insert(stap.end(), units[i].begin(), units[i].end());
      }
      payloads.push_back(stap);
    }
    for (; i < units.size(); ++i) {
      const DpBytes& u = units[i];
      if (u.size() <= mtu) {
        payloads.push_back(u);
        continue;
      }
      for (std::size_t off = 1; off < u.size(); off += mtu) {
        const std::size_t n = std::min(mtu, u.size() - off);
        DpBytes f = {static_cast<std::uint8_t>((u[0] & 0xe0) | 28),
                   static_cast<std::uint8_t>((off == 1 ? 0x80 : 0) | (off + n == u.size() ? 0x40 : 0) | (u[0] & 0x1f))};
        f.insert(f.end(), u.begin() + static_cast<std::ptrdiff_t>(off), u.begin() + static_cast<std::ptrdiff_t>(off + n));
        payloads.push_back(f);
      }
    }
    for (std::size_t k = 0; k < payloads.size(); ++k)
      s.packets.push_back(dp_rtp(seq++, stamp, k + 1 == payloads.size(), payloads[k], ssrc));
    stamp += stamp_step;
    return s;
  }
};

struct DpFeed {
  DpDepack d;
  std::vector<DpDepack::Picture> out;
  std::int64_t now = 0;
  explicit DpFeed(DpDepack::Limits l = {}) : d({96}, l) {}
  void feed(const DpBytes& p) {
    now += kDpMs;
    d.take(p.data(), p.size(), now, out);
  }
  void feed_all(const std::vector<DpBytes>& ps) {
    for (const auto& p : ps) feed(p);
  }
};

std::vector<std::uint32_t> dp_stamps(const std::vector<DpDepack::Picture>& out, bool whole = true) {
  std::vector<std::uint32_t> s;
  for (const auto& p : out)
    if (p.whole == whole) s.push_back(p.stamp);
  return s;
}

}  // namespace

// Pictures end at their marker packets, whatever the timestamps say (a camera whose timestamps
// are all the same too).
TEST(Depacketizer, InOrderStreamComesOutWholeAsAnnexB) {
  for (std::uint32_t step : {3000u, 0u}) {
    DpCamera cam;
    cam.stamp_step = step;
    DpFeed r;
    std::vector<DpCamera::Sent> sent;
    for (int i = 0; i < 6; ++i) sent.push_back(cam.picture(i % 3 == 0));
    for (const auto& s : sent) r.feed_all(s.packets);
    ASSERT_EQ(r.out.size(), sent.size()) << step;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_TRUE(r.out[i].whole) << step << " " << i;
      EXPECT_EQ(r.out[i].bytes, sent[i].annexb) << i;
      EXPECT_EQ(r.out[i].stamp, sent[i].stamp);
      EXPECT_EQ(r.out[i].keyframe, sent[i].key);
    }
    EXPECT_EQ(r.d.held_packets(), 0u);
    EXPECT_EQ(r.d.held_bytes(), 0u);
    EXPECT_EQ(r.d.sender(), cam.ssrc);
  }
}

// One packet of the camera's SSRC numbered far ahead (within reach of its numbers) loses none
// of the camera's packets still on their way: a number is lost by the packets that came after it.
TEST(Depacketizer, OnePacketFarAheadLosesNothingOnItsWay) {
  DpCamera cam;
  DpFeed r;
  auto k = cam.picture(true);
  auto p = cam.picture(false);
  auto q = cam.picture(false);
  r.feed_all(k.packets);
  r.feed(dp_rtp(static_cast<std::uint16_t>(cam.seq + 200), 5, false, dp_unit(1, 40, 0x55), cam.ssrc));
  r.feed(p.packets[1]);  // its first comes a place late
  r.feed(p.packets[0]);
  r.feed_all({p.packets.begin() + 2, p.packets.end()});
  r.feed_all(q.packets);
  EXPECT_EQ(dp_stamps(r.out), (std::vector<std::uint32_t>{k.stamp, p.stamp, q.stamp}));
  EXPECT_EQ(r.d.counts().lost_pictures, 0u);
}

TEST(Depacketizer, NothingBeforeTheFirstKeyframe) {
  DpCamera cam;
  DpFeed r;
  r.feed_all(cam.picture(false).packets);
  r.feed_all(cam.picture(false).packets);
  EXPECT_TRUE(r.out.empty());
  auto key = cam.picture(true);
  r.feed_all(key.packets);
  r.feed_all(cam.picture(false).packets);
  ASSERT_EQ(r.out.size(), 2u);
  EXPECT_EQ(r.out[0].stamp, key.stamp);
  EXPECT_EQ(r.d.counts().foreign, 6u);  // no sender followed yet: counted, dropped
}

TEST(Depacketizer, ReorderingAndWrapAroundChangeNothing) {
  for (std::uint16_t start : {std::uint16_t{1000}, std::uint16_t{65530}}) {
    DpCamera cam;
    cam.seq = start;
    std::vector<DpCamera::Sent> sent;
    std::vector<DpBytes> all;
    for (int i = 0; i < 8; ++i) {
      sent.push_back(cam.picture(i == 0 || i == 5));
      all.insert(all.end(), sent.back().packets.begin(), sent.back().packets.end());
    }
    std::mt19937 rng(start);
    // Each packet sent up to 5 places later than its turn.
    std::vector<std::pair<std::size_t, std::size_t>> order;
    for (std::size_t i = 0; i < all.size(); ++i) order.emplace_back(i + rng() % 6, i);
    std::sort(order.begin(), order.end());
    std::vector<DpBytes> moved;
    for (const auto& o : order) moved.push_back(all[o.second]);
    all = moved;
    DpFeed r;
    r.feed_all(all);
    const auto& c = r.d.counts();
    ASSERT_EQ(r.out.size(), sent.size()) << start << " lost " << c.lost_pictures << " waited " << c.waited_pictures
                                         << " foreign " << c.foreign << " late " << c.late << " conf " << c.conflicts;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_TRUE(r.out[i].whole);
      EXPECT_EQ(r.out[i].bytes, sent[i].annexb) << start << " " << i;
    }
    EXPECT_EQ(r.d.counts().lost_pictures, 0u);
  }
}

// A packet of a picture lost: that picture and every one after it until a keyframe are not handed.
TEST(Depacketizer, LossWaitsForTheNextKeyframe) {
  struct Case {
    const char* name;
    int picture;  // whose packet goes (keyframes: 0, 4, 7)
    int packet;   // which (-1: the marker packet)
    int resumes;  // the first picture handed after it
  };
  for (const Case& c : {Case{"first", 2, 0, 4}, Case{"middle", 2, 1, 4}, Case{"marker", 2, -1, 4},
                        Case{"keyframe_head", 4, 0, 7}, Case{"keyframe_marker", 4, -1, 7},
                        Case{"keyframe_fragment", 4, 2, 7}}) {
    DpCamera cam;
    DpFeed r;
    std::vector<DpCamera::Sent> sent;
    for (int i = 0; i < 10; ++i) sent.push_back(cam.picture(i == 0 || i == 4 || i == 7));
    std::vector<std::uint32_t> want;
    for (int i = 0; i < 10; ++i) {
      auto ps = sent[static_cast<std::size_t>(i)].packets;
      if (i == c.picture) ps.erase(c.packet < 0 ? ps.end() - 1 : ps.begin() + c.packet);
      r.feed_all(ps);
      if (i < c.picture || i >= c.resumes) want.push_back(sent[static_cast<std::size_t>(i)].stamp);
    }
    EXPECT_EQ(dp_stamps(r.out), want) << c.name;
    EXPECT_GE(r.d.counts().lost_pictures, 1u) << c.name;
    EXPECT_TRUE(dp_stamps(r.out, false).empty()) << c.name;
    EXPECT_EQ(r.d.held_packets(), 0u) << c.name;
  }
}

TEST(Depacketizer, DamagedPicturesHandedMarkedWhenAsked) {
  DpCamera cam;
  DpDepack::Limits l;
  l.hand_damaged = true;
  DpFeed r(l);
  std::vector<DpCamera::Sent> sent;
  for (int i = 0; i < 6; ++i) sent.push_back(cam.picture(i == 0 || i == 4));
  for (int i = 0; i < 6; ++i) {
    auto ps = sent[static_cast<std::size_t>(i)].packets;
    if (i == 1) ps.erase(ps.begin() + 1);
    r.feed_all(ps);
  }
  ASSERT_EQ(r.out.size(), 6u);
  const std::vector<bool> whole = {true, false, false, false, true, true};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(r.out[i].whole, whole[i]) << i;
    EXPECT_EQ(r.out[i].stamp, sent[i].stamp) << i;
  }
  EXPECT_EQ(r.out[2].bytes, sent[2].annexb);  // whole in itself, but after a loss
  EXPECT_LT(r.out[1].bytes.size(), sent[1].annexb.size());
}

// Every picture asked for, a gap lost after 4 later packets (as whole_only=False asks): a picture
// of many packets that lost one is handed once, as one unit with what came of it up to its end
// (a fragmented unit ends where it broke), never its rest as a picture of its own nor merged into
// the next; a first keyframe that lost a packet starts the stream (whole pictures only: the next
// keyframe does).
TEST(Depacketizer, ADamagedPictureComesOnceAsOneUnit) {
  struct Case {
    const char* name;
    int picture;  // the one that loses a packet
    int packet;   // which (-1: its last, the marker packet)
  };
  for (const Case& c : {Case{"middle_fragment", 1, 3}, Case{"marker_packet", 1, -1}, Case{"first_keyframe", 0, 5}}) {
    for (bool damaged : {true, false}) {
      DpCamera cam;
      DpDepack::Limits l;
      l.hand_damaged = damaged;
      l.reorder = 4;
      DpFeed r(l);
      std::vector<DpCamera::Sent> sent;
      for (int i = 0; i < 5; ++i) sent.push_back(cam.picture(i == 0 || i == 4, 12000));  // 11 fragments
      DpBytes kept;  // what came of the picture that lost a packet, as Annex-B
      for (int i = 0; i < 5; ++i) {
        auto ps = sent[static_cast<std::size_t>(i)].packets;
        if (i == c.picture) {
          const auto at = c.packet < 0 ? ps.size() - 1 : static_cast<std::size_t>(c.packet);
          ps.erase(ps.begin() + static_cast<std::ptrdiff_t>(at));
          const auto& full = sent[static_cast<std::size_t>(i)].annexb;
          // Parameter sets (a keyframe), the slice's start code and header, then 1200 bytes each
          // fragment that came before the lost one (the keyframe's first packet is an aggregate).
          const std::size_t head = (i == 0 ? 2 * 4 + 10 + 4 : 0) + 4 + 1;
          const std::size_t fragments = at - (i == 0 ? 1 : 0);
          kept.assign(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(head + 1200 * fragments));
        }
        r.feed_all(ps);
      }
      if (!damaged) {
        // Whole pictures only: none of them from the loss up to the next keyframe.
        ASSERT_FALSE(r.out.empty()) << c.name;
        EXPECT_TRUE(dp_stamps(r.out, false).empty()) << c.name;
        EXPECT_EQ(r.out.back().stamp, sent[4].stamp) << c.name;
        continue;
      }
      ASSERT_EQ(r.out.size(), 5u) << c.name;
      for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(r.out[i].stamp, sent[i].stamp) << c.name << " " << i;
        EXPECT_EQ(r.out[i].whole, static_cast<int>(i) < c.picture || i == 4) << c.name << " " << i;
        if (static_cast<int>(i) != c.picture) {
          EXPECT_EQ(r.out[i].bytes, sent[i].annexb) << c.name << " " << i;
        }
      }
      EXPECT_EQ(r.out[static_cast<std::size_t>(c.picture)].bytes, kept) << c.name;
      EXPECT_TRUE(r.out[0].keyframe) << c.name;
    }
  }
}

TEST(Depacketizer, SameBytesTwiceAreLateOnly) {
  DpCamera cam;
  DpFeed r;
  auto k = cam.picture(true);
  auto p = cam.picture(false);
  r.feed_all(k.packets);
  r.feed(p.packets[0]);
  r.feed(p.packets[0]);   // held, again
  r.feed(k.packets[1]);   // handed, again
  r.feed_all({p.packets.begin() + 1, p.packets.end()});
  ASSERT_EQ(dp_stamps(r.out), (std::vector<std::uint32_t>{k.stamp, p.stamp}));
  EXPECT_EQ(r.d.counts().late, 2u);
  EXPECT_EQ(r.d.counts().conflicts, 0u);
}

// A packet of the sender's number with other bytes, before or after the sender's own.
TEST(Depacketizer, ConflictingPacketsSpoilTheirPicture) {
  for (bool forged_first : {true, false}) {
    DpCamera cam;
    DpFeed r;
    auto k = cam.picture(true);
    auto p = cam.picture(false);
    auto q = cam.picture(false);
    auto k2 = cam.picture(true);
    DpBytes forged = p.packets[1];
    forged.back() ^= 0xff;
    r.feed_all(k.packets);
    r.feed(p.packets[0]);
    if (forged_first) r.feed(forged);
    r.feed(p.packets[1]);
    if (!forged_first) r.feed(forged);
    r.feed_all({p.packets.begin() + 2, p.packets.end()});
    r.feed_all(q.packets);
    r.feed_all(k2.packets);
    EXPECT_EQ(dp_stamps(r.out), (std::vector<std::uint32_t>{k.stamp, k2.stamp})) << forged_first;
    EXPECT_EQ(r.d.counts().conflicts, 1u);
    EXPECT_GE(r.d.counts().lost_pictures, 1u);
  }
}

// Takes each picture handed as the receiver does: once the next packet came without a conflict
// (one with a conflict makes it not whole).
struct DpConfirmedFeed : DpFeed {
  std::vector<DpDepack::Picture> waiting;
  void feed(const DpBytes& p) {
    const auto conflicts = d.counts().conflicts;
    std::vector<DpDepack::Picture> fresh;
    now += kDpMs;
    d.take(p.data(), p.size(), now, fresh);
    for (auto& w : waiting) {
      w.whole = w.whole && d.counts().conflicts == conflicts;
      out.push_back(std::move(w));
    }
    waiting = std::move(fresh);
  }
  void feed_all(const std::vector<DpBytes>& ps) {
    for (const auto& p : ps) feed(p);
  }
  void finish() {
    for (auto& w : waiting) out.push_back(std::move(w));
    waiting.clear();
  }
};

// A stranger's packet with the camera's SSRC and newest time, numbered just ahead, marker set:
// the picture it cuts short or stands in is never taken whole, nor anything after it until a
// keyframe. (A one-packet picture of the last time between two of the camera's is the
// depacketizer's to hand, a camera's times may repeat; the camera's own packet of its number,
// coming next, spoils it.)
TEST(Depacketizer, ForgedMarkerPacketsNeverYieldADamagedPicture) {
  for (std::size_t at : {0, 1, 2, 3}) {  // packets of the picture that came before it
    DpCamera cam;
    DpConfirmedFeed r;
    auto k = cam.picture(true);
    const auto first = cam.seq;
    auto p = cam.picture(false);  // 3 fragments
    auto q = cam.picture(false);
    auto k2 = cam.picture(true);
    r.feed_all(k.packets);
    r.feed_all({p.packets.begin(), p.packets.begin() + static_cast<std::ptrdiff_t>(at)});
    r.feed(dp_rtp(static_cast<std::uint16_t>(first + at), at ? p.stamp : k.stamp, true, dp_unit(1, 40, 0x55), cam.ssrc));
    r.feed_all({p.packets.begin() + static_cast<std::ptrdiff_t>(at), p.packets.end()});
    r.feed_all(q.packets);
    r.feed_all(k2.packets);
    r.finish();
    // A picture whole before the forged packet came is the camera's own.
    const auto want = at == p.packets.size() ? std::vector<std::uint32_t>{k.stamp, p.stamp, k2.stamp}
                                             : std::vector<std::uint32_t>{k.stamp, k2.stamp};
    EXPECT_EQ(dp_stamps(r.out), want) << at;
    EXPECT_LE(dp_stamps(r.out, false).size(), 1u) << at;  // the forged one's, spoiled
    EXPECT_EQ(r.d.counts().conflicts, 1u) << at;
  }
}

TEST(Depacketizer, OtherSendersAreCountedAndDropped) {
  DpCamera cam, stranger;
  stranger.ssrc = 0x9999;
  stranger.seq = 20000;
  DpFeed r;
  r.feed_all(cam.picture(true).packets);
  std::vector<std::uint32_t> want = {r.out[0].stamp};
  for (int i = 0; i < 5; ++i) {
    auto s = stranger.picture(i == 0);
    auto p = cam.picture(false);
    r.feed_all(s.packets);
    r.feed_all(p.packets);
    want.push_back(p.stamp);
  }
  EXPECT_EQ(dp_stamps(r.out), want);
  EXPECT_EQ(r.d.counts().foreign, 4u + 4u * 3u);
  EXPECT_EQ(r.d.sender(), cam.ssrc);
  EXPECT_EQ(r.d.held_packets(), 0u);
}

// A camera that restarts (new SSRC and numbers, or the same SSRC numbered far away) is followed
// from its keyframe once the old one has been silent a while.
TEST(Depacketizer, ARestartedSenderIsFollowedAfterASilence) {
  struct Case {
    bool same_ssrc;
    std::uint16_t seq;  // the restart's first number (the camera's run from 1000)
  };
  for (const Case c : {Case{false, 30000}, Case{true, 30000}, Case{true, 600}}) {
    const bool same_ssrc = c.same_ssrc;
    DpCamera cam, again;
    again.ssrc = same_ssrc ? cam.ssrc : 0x4321;
    again.seq = c.seq;
    again.stamp = 5;
    DpFeed r;
    r.feed_all(cam.picture(true).packets);
    r.feed_all(cam.picture(false).packets);
    r.now += 300 * kDpMs;  // silence
    auto k = again.picture(true);
    auto p = again.picture(false);
    r.feed_all(k.packets);
    EXPECT_EQ(r.out.size(), 2u) << same_ssrc;  // one keyframe is no new camera yet
    r.now += 200 * kDpMs;                       // it goes on
    r.feed_all(p.packets);
    ASSERT_EQ(r.out.size(), 4u) << same_ssrc;
    EXPECT_EQ(r.out[2].bytes, k.annexb);
    EXPECT_EQ(r.out[3].bytes, p.annexb);
    EXPECT_EQ(r.d.sender(), again.ssrc);
  }
}

// A sender taken over counts as lost its pictures before its keyframe and the old sender's
// picture left unfinished.
TEST(Depacketizer, ATakeOverCountsThePicturesItLost) {
  DpCamera cam, next;
  next.ssrc = 0x4321;
  next.seq = 7000;
  DpFeed r;
  r.feed_all(cam.picture(true).packets);
  auto cut = cam.picture(false);
  cut.packets.pop_back();  // its marker packet never comes
  r.feed_all(cut.packets);
  for (int i = 0; i < 3; ++i) r.feed_all(next.picture(false).packets);
  auto k = next.picture(true);
  r.feed_all(k.packets);
  r.now += 300 * kDpMs;
  auto p = next.picture(false);
  r.feed_all(p.packets);
  EXPECT_EQ(r.d.sender(), next.ssrc);
  EXPECT_EQ(dp_stamps(r.out).back(), p.stamp);
  EXPECT_EQ(r.d.counts().lost_pictures, 3u + 1u);
}

// In a pause of the camera's, another sender's keyframe, or a burst of its whole pictures, is
// no new camera: the camera going on drops it.
TEST(Depacketizer, AStrayKeyframeOrBurstInAPauseIsNoNewCamera) {
  for (int burst : {1, 8}) {
    DpCamera cam, stray;
    stray.ssrc = 0x4321;
    stray.seq = 7000;
    DpFeed r;
    r.feed_all(cam.picture(true).packets);
    r.now += 500 * kDpMs;  // the pause
    for (int i = 0; i < burst; ++i) r.feed_all(stray.picture(i == 0).packets);
    r.now += 500 * kDpMs;
    auto p = cam.picture(false);
    r.feed_all(p.packets);
    EXPECT_EQ(dp_stamps(r.out).size(), 2u) << burst;
    EXPECT_EQ(dp_stamps(r.out).back(), p.stamp) << burst;
    EXPECT_EQ(r.d.sender(), cam.ssrc) << burst;
    EXPECT_EQ(r.d.held_packets(), 0u) << burst;
  }
}

// ... but when the stream ends without the camera coming back, such a sender is the new camera:
// its pictures from its keyframe come.
TEST(Depacketizer, ASenderHeldApartIsTakenWhenTheStreamEnds) {
  DpCamera cam, next;
  next.ssrc = 0x4321;
  next.seq = 7000;
  DpFeed r;
  r.feed_all(cam.picture(true).packets);
  r.now += 500 * kDpMs;
  for (int i = 0; i < 3; ++i) r.feed_all(next.picture(i == 0).packets);
  EXPECT_EQ(r.out.size(), 1u);
  r.d.finish(r.out);
  EXPECT_EQ(r.out.size(), 4u);
  EXPECT_EQ(r.d.sender(), next.ssrc);
}

TEST(Depacketizer, AStrayKeyframeWhileTheCameraSendsIsDropped) {
  DpCamera cam, stray;
  stray.ssrc = 0x4321;
  DpFeed r;
  r.feed_all(cam.picture(true).packets);
  r.feed_all(stray.picture(true).packets);
  r.feed_all(cam.picture(false).packets);
  r.now += 300 * kDpMs;
  r.feed_all(cam.picture(false).packets);
  EXPECT_EQ(r.out.size(), 3u);
  EXPECT_EQ(r.d.sender(), cam.ssrc);
  EXPECT_EQ(r.d.held_packets(), 0u);
  EXPECT_EQ(r.d.counts().foreign, 4u);
}

// A sender whose first picture from a visible head is not a whole keyframe is dropped, counted.
TEST(Depacketizer, AStrayWithoutAWholeKeyframeIsDropped) {
  DpCamera cam, stray;
  stray.ssrc = 0x4321;
  stray.seq = 7000;
  DpFeed r;
  r.feed_all(cam.picture(true).packets);
  r.now += 300 * kDpMs;
  auto k = stray.picture(true);
  k.packets.erase(k.packets.begin() + 2);
  r.feed_all(k.packets);
  std::size_t sent = k.packets.size();
  for (int i = 0; i < 12; ++i) {  // enough for the missing number to be lost
    auto p = stray.picture(false);
    r.feed_all(p.packets);
    sent += p.packets.size();
  }
  EXPECT_EQ(r.out.size(), 1u);
  EXPECT_EQ(r.d.sender(), cam.ssrc);
  EXPECT_GT(r.d.counts().foreign, 0u);
  EXPECT_EQ(r.d.counts().foreign + r.d.held_packets(), sent);
  r.feed_all(cam.picture(false).packets);  // the camera goes on: nothing of the stray is held
  EXPECT_EQ(r.out.size(), 2u);
  EXPECT_EQ(r.d.held_packets(), 0u);
  EXPECT_EQ(r.d.counts().foreign, sent);
}

// Payload kinds and malformed packets: the packet's picture is spoiled (or the datagram refused),
// never a picture handed with a broken unit.
TEST(Depacketizer, OddPackets) {
  struct Case {
    const char* name;
    DpBytes payload;   // replaces the P picture's middle fragment (an empty one: no packet)
    bool header_ok;  // the datagram is a packet at all
  };
  const std::vector<Case> cases = {
      {"fu_start_and_end", {0x7c, 0xc1, 1, 2}, true},
      {"fu_restart", {0x7c, 0x81, 1, 2}, true},
      {"fu_other_type", {0x7c, 0x05, 1, 2}, true},
      {"fu_too_short", {0x7c}, true},
      {"single_unit_inside_fu", {0x61, 1, 2}, true},
      {"stap_a_overrun", {0x78, 0x00, 0x09, 0x61, 1}, true},
      {"stap_a_zero_size", {0x78, 0x00, 0x00}, true},
      {"stap_b", {0x79, 0, 0, 0, 2, 0x61, 1}, true},
      {"forbidden_bit", {0xfc, 0x01, 1, 2}, true},
      {"empty_payload", {}, true},
  };
  for (const auto& c : cases) {
    DpCamera cam;
    DpFeed r;
    auto k = cam.picture(true);
    auto p = cam.picture(false);
    auto k2 = cam.picture(true);
    ASSERT_EQ(p.packets.size(), 3u);
    DpBytes odd = dp_rtp(static_cast<std::uint16_t>(cam.seq - static_cast<std::uint16_t>(k2.packets.size()) - 2), p.stamp,
                    false, c.payload, cam.ssrc);
    r.feed_all(k.packets);
    r.feed_all({p.packets[0], odd, p.packets[2]});
    r.feed_all(k2.packets);
    EXPECT_EQ(dp_stamps(r.out), (std::vector<std::uint32_t>{k.stamp, k2.stamp})) << c.name;
    EXPECT_EQ(r.d.held_packets(), 0u) << c.name;
  }
  // Datagrams that are no packet of the stream.
  DpCamera cam;
  DpBytes good = cam.picture(true).packets[0];
  DpBytes bad_version = good, short_header = DpBytes(good.begin(), good.begin() + 11), csrc = good, ext = good,
        pad = good, other_type = good;
  bad_version[0] = 0x40;
  csrc[0] = 0x8f;              // 15 CSRCs do not fit
  ext[0] = 0x90;               // an extension header longer than the packet
  ext[14] = 0xff;
  pad[0] = 0xa0;               // padding longer than the payload
  pad.back() = 0xff;
  other_type[1] = 97;
  DpFeed r;
  for (const DpBytes& b : {bad_version, short_header, csrc, ext, pad, other_type, DpBytes{}}) r.feed(b);
  EXPECT_EQ(r.d.counts().not_stream, 7u);
  EXPECT_TRUE(r.out.empty());
}

TEST(Depacketizer, HeaderExtensionsCsrcsAndPaddingAreSkipped) {
  DpCamera cam;
  auto k = cam.picture(true);
  DpFeed r;
  for (DpBytes p : k.packets) {
    // Two CSRCs, a one-word extension, four bytes of padding.
    DpBytes q(p.begin(), p.begin() + 12);
    q[0] = 0x80 | 0x20 | 0x10 | 2;
    q.insert(q.end(), {0, 0, 0, 1, 0, 0, 0, 2, 0xbe, 0xde, 0, 1, 9, 9, 9, 9});
    q.insert(q.end(), p.begin() + 12, p.end());
    q.insert(q.end(), {0, 0, 0, 4});
    r.feed(q);
  }
  ASSERT_EQ(r.out.size(), 1u);
  EXPECT_EQ(r.out[0].bytes, k.annexb);
}

TEST(Depacketizer, BoundsOnUnitsAndPictures) {
  DpCamera cam;
  cam.mtu = 1400;
  DpDepack::Limits l;
  l.unit_bytes = 64 * 1024;
  DpFeed r(l);
  r.feed_all(cam.picture(true, 1000).packets);
  auto big = cam.picture(false, 100 * 1024);
  r.feed_all(big.packets);
  auto after = cam.picture(true, 1000);
  r.feed_all(after.packets);
  EXPECT_EQ(dp_stamps(r.out).size(), 2u);
  EXPECT_EQ(dp_stamps(r.out).back(), after.stamp);
  EXPECT_GE(r.d.counts().oversized, 1u);
  EXPECT_EQ(r.d.held_bytes(), 0u);

  // A picture that never ends holds no more than the bound.
  DpDepack::Limits small;
  small.held_bytes = 256 * 1024;
  DpFeed s(small);
  s.feed_all(cam.picture(true, 1000).packets);
  auto endless = cam.picture(false, 1024 * 1024);
  endless.packets.pop_back();
  s.feed_all(endless.packets);
  EXPECT_LE(s.d.held_bytes(), small.held_bytes + 2000);
  auto k = cam.picture(true, 1000);
  s.feed_all(k.packets);
  EXPECT_EQ(dp_stamps(s.out).back(), k.stamp);
}

TEST(Depacketizer, AKeyframeOverTwoMebibytesComesOutWhole) {
  DpCamera cam;
  DpFeed r;
  auto k = cam.picture(true, 3 * 1024 * 1024);
  r.feed_all(k.packets);
  ASSERT_EQ(r.out.size(), 1u);
  EXPECT_EQ(r.out[0].bytes, k.annexb);
  EXPECT_TRUE(r.out[0].keyframe);
}

// A whole keyframe after a gap is handed at once (the gap is not waited for).
TEST(Depacketizer, AKeyframeAfterAGapIsNotHeldBack) {
  DpCamera cam;
  DpFeed r;
  r.feed_all(cam.picture(true).packets);
  auto p = cam.picture(false);
  p.packets.erase(p.packets.begin() + 1);
  r.feed_all(p.packets);
  auto k = cam.picture(true, 500);
  r.feed_all(k.packets);
  ASSERT_EQ(dp_stamps(r.out).size(), 2u);
  EXPECT_EQ(dp_stamps(r.out).back(), k.stamp);
}

// The link goes quiet with a number missing: give_up() lets what waited behind it go (marked,
// when damaged pictures are asked for), and a picture still coming is left alone.
TEST(Depacketizer, GivingUpOnMissingNumbers) {
  DpCamera cam;
  DpDepack::Limits l;
  l.hand_damaged = true;
  DpFeed r(l);
  r.feed_all(cam.picture(true).packets);
  auto p = cam.picture(false);
  auto q = cam.picture(false);
  p.packets.erase(p.packets.begin() + 1);
  r.feed_all(p.packets);
  r.feed_all(q.packets);
  EXPECT_EQ(r.out.size(), 1u);  // p and q wait behind the gap
  r.d.give_up(r.out);
  ASSERT_EQ(r.out.size(), 3u);
  EXPECT_FALSE(r.out[1].whole);
  EXPECT_EQ(r.out[1].stamp, p.stamp);
  EXPECT_FALSE(r.out[2].whole);  // whole in itself, after a loss
  EXPECT_EQ(r.out[2].bytes, q.annexb);
  EXPECT_EQ(r.d.held_packets(), 0u);
  // A picture whose packets are still coming, nothing missing: held on.
  auto s = cam.picture(false);
  r.feed(s.packets[0]);
  r.d.give_up(r.out);
  EXPECT_EQ(r.out.size(), 3u);
  r.feed_all({s.packets.begin() + 1, s.packets.end()});
  EXPECT_EQ(r.out.size(), 4u);
}
