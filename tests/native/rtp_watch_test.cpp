// What a live input learns from the RTP headers it peeks at: the stream's packets (its payload
// types) and the end of a picture (a marker that directly follows the same sender's packet).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "rtp_bytes.hpp"
#include "tarvik/video/rtp_watch.hpp"

namespace v = tarvik::video;

namespace {

// An RTP packet carrying one byte of a unit of type `unit` (1: a slice), timestamp `stamp`.
std::array<std::uint8_t, 13> header(std::uint8_t type, std::uint16_t seq, std::uint32_t ssrc, bool marker,
                                    std::uint32_t stamp = 0, std::uint8_t unit = 1) {
  std::array<std::uint8_t, 13> h{};
  const std::vector<std::uint8_t> fixed = tarvik::test::rtp_header(type, seq, stamp, ssrc, marker);
  std::copy(fixed.begin(), fixed.end(), h.begin());
  h[12] = static_cast<std::uint8_t>(0x40 | unit);
  return h;
}

struct Packet {
  std::uint8_t type;
  std::uint16_t seq;
  std::uint32_t ssrc;
  bool marker;
};

struct Case {
  const char* name;
  std::vector<Packet> packets;
  std::vector<bool> stream;  // look() for each packet
  bool ended;                // picture_ended() after the last
};

const std::vector<Case> kCases = {
    {"marker_in_sequence", {{98, 10, 1, false}, {98, 11, 1, true}}, {true, true}, true},
    {"first_packet_marker", {{98, 10, 1, true}}, {true}, false},
    {"marker_after_gap", {{98, 10, 1, false}, {98, 12, 1, true}}, {true, true}, false},
    {"marker_across_wrap", {{98, 65535, 1, false}, {98, 0, 1, true}}, {true, true}, true},
    {"marker_after_other_sender", {{98, 10, 1, false}, {98, 11, 2, true}}, {true, true}, false},
    {"new_sender_followed", {{98, 10, 1, true}, {98, 5000, 2, false}, {98, 5001, 2, true}}, {true, true, true}, true},
    {"new_sender_clears_ended", {{98, 10, 1, false}, {98, 11, 1, true}, {98, 5000, 2, false}}, {true, true, true}, false},
    {"other_type_ignored", {{98, 10, 1, false}, {0, 77, 9, false}, {98, 11, 1, true}}, {true, false, true}, true},
    {"other_type_marker_ends_nothing", {{98, 10, 1, false}, {97, 11, 1, true}}, {true, false}, false},
    {"same_packet_again", {{98, 10, 1, false}, {98, 11, 1, true}, {98, 11, 1, true}}, {true, true, true}, true},
    {"rtcp_type", {{98, 10, 1, false}, {72, 11, 1, true}}, {true, false}, false},
};

class RtpWatchCases : public ::testing::TestWithParam<Case> {};

TEST_P(RtpWatchCases, Judges) {
  const Case& c = GetParam();
  v::RtpWatch watch({96, 98});
  for (std::size_t i = 0; i < c.packets.size(); ++i) {
    const Packet& p = c.packets[i];
    auto h = header(p.type, p.seq, p.ssrc, p.marker);
    EXPECT_EQ(watch.look(h.data(), h.size()), c.stream[i]) << "packet " << i;
  }
  EXPECT_EQ(watch.picture_ended(), c.ended);
}

INSTANTIATE_TEST_SUITE_P(Packets, RtpWatchCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RtpWatch, ShortOrForeignDatagramsAreNoPacketOfTheStream) {
  v::RtpWatch watch({98});
  auto h = header(98, 1, 1, false);
  EXPECT_FALSE(watch.look(h.data(), 11));
  EXPECT_TRUE(watch.look(h.data(), 12));  // a keep-alive: of the stream, bringing nothing
  EXPECT_FALSE(watch.new_picture());
  EXPECT_FALSE(watch.stream_came());
  h[0] = 0x40;  // version 1
  EXPECT_FALSE(watch.look(h.data(), h.size()));
  v::RtpWatch none;
  auto g = header(98, 1, 1, false);
  EXPECT_FALSE(none.look(g.data(), g.size()));
}

TEST(RtpWatch, ATakenPictureWaitsForTheNextEnd) {
  v::RtpWatch watch({98});
  for (auto p : {header(98, 1, 1, false), header(98, 2, 1, true)}) watch.look(p.data(), p.size());
  ASSERT_TRUE(watch.picture_ended());
  watch.picture_taken();
  auto again = header(98, 2, 1, true);
  watch.look(again.data(), again.size());  // peeked again before it is read
  EXPECT_FALSE(watch.picture_ended());
}

// What brings a new picture (restarts the time-out) and what changes nothing: a table of packets
// after a picture that ended (seq 11, marker, timestamp 100, sender 1).
struct After {
  const char* name;
  std::uint16_t seq;
  std::uint32_t ssrc;
  bool marker;
  std::uint32_t stamp;
  std::uint8_t unit;
  std::size_t size;  // bytes looked at (12: no payload)
  bool picture;      // new_picture()
  bool ended;        // picture_ended() afterwards
};

const std::vector<After> kAfter = {
    {"next_picture", 12, 1, false, 200, 1, 13, true, false},
    {"next_picture_same_stamp_after_marker", 12, 1, false, 100, 1, 13, true, false},
    {"keep_alive_same_sender", 12, 1, false, 100, 1, 12, false, true},
    {"keep_alive_with_marker", 12, 1, true, 300, 1, 12, false, true},
    {"undefined_unit_other_sender", 500, 2, true, 999, 30, 13, false, true},
    {"undefined_unit_zero", 12, 1, false, 200, 0, 13, false, true},
    {"old_packet_again", 5, 1, false, 40, 1, 13, false, true},
    {"same_packet_again", 11, 1, true, 100, 1, 13, false, true},
    {"other_sender_slice", 500, 2, false, 999, 1, 13, true, false},
    {"fragment", 12, 1, false, 200, 28, 13, true, false},
    {"stap_b_dropped", 12, 1, false, 200, 25, 13, false, true},
};

class RtpWatchAfterPicture : public ::testing::TestWithParam<After> {};

TEST_P(RtpWatchAfterPicture, NewPictureOrNothing) {
  const After& c = GetParam();
  v::RtpWatch watch({98});
  for (auto p : {header(98, 10, 1, false, 100), header(98, 11, 1, true, 100)}) watch.look(p.data(), p.size());
  ASSERT_TRUE(watch.picture_ended());
  auto h = header(98, c.seq, c.ssrc, c.marker, c.stamp, c.unit);
  EXPECT_TRUE(watch.look(h.data(), c.size));
  EXPECT_EQ(watch.new_picture(), c.picture);
  EXPECT_EQ(watch.picture_ended(), c.ended);
}

INSTANTIATE_TEST_SUITE_P(Packets, RtpWatchAfterPicture, ::testing::ValuesIn(kAfter),
                         [](const auto& info) { return std::string(info.param.name); });

// A sender other than the followed one that begins with a sequence parameter set (alone, first in
// an aggregate, after a delimiter in one, or as the first fragment) is a candidate (held); its
// other packets are dropped.
TEST(SenderRule, ACandidateBeginsWithParameterSets) {
  // The first sender at 7; the new one behind it, at 3.
  auto with_payload = [](std::uint32_t ssrc, std::vector<std::uint8_t> payload, std::uint16_t seq = 3) {
    auto h = header(98, seq, ssrc, false, 5);
    std::vector<std::uint8_t> p(h.begin(), h.begin() + 12);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
  };
  struct Start {
    std::vector<std::uint8_t> payload;
    bool starts;
  };
  const std::vector<Start> starts = {
      {{0x67, 0x42}, true},                                      // SPS alone
      {{0x78, 0x00, 0x02, 0x67, 0x42, 0x00, 0x02, 0x68, 0xCE}, true},  // STAP-A: SPS, PPS
      {{0x78, 0x00, 0x02, 0x09, 0x10, 0x00, 0x02, 0x67, 0x42}, true},  // STAP-A: AUD, SPS
      {{0x7C, 0x87, 0x42}, true},                                // FU-A, first fragment of an SPS
      {{0x7C, 0x07, 0x42}, false},                               // FU-A, a later fragment
      {{0x68, 0xCE}, false},                                     // PPS
      {{0x41, 0x9A}, false},                                     // a slice
      {{0x78, 0x00, 0x09}, false},                               // STAP-A cut short
      {{0x7E, 0x00}, false},                                     // undefined unit
  };
  using A = v::SenderRule::Action;
  for (const Start& s : starts) {
    v::SenderRule rule({98}, 1000);
    auto first = with_payload(1, {0x67, 0x42}, 7);
    EXPECT_EQ(rule.look(first.data(), first.size(), 0), A::kForward);  // the first sender is followed
    auto p = with_payload(2, s.payload);
    EXPECT_EQ(rule.look(p.data(), p.size(), 1), s.starts ? A::kHold : A::kDrop) << int(s.payload[0]);
  }
  // Header extension and CSRCs are passed over to reach the payload.
  v::SenderRule rule({98}, 1000);
  auto first = with_payload(1, {0x41}, 7);
  rule.look(first.data(), first.size(), 0);
  auto h = header(98, 3, 2, false, 5);
  std::vector<std::uint8_t> p(h.begin(), h.begin() + 12);
  p[0] = 0x80 | 0x10 | 0x01;                          // extension, one CSRC
  p.insert(p.end(), {0, 0, 0, 1});                    // the CSRC
  p.insert(p.end(), {0xBE, 0xDE, 0x00, 0x01, 1, 2, 3, 4});  // extension of one word
  p.push_back(0x67);
  EXPECT_EQ(v::first_unit_type(p.data(), p.size()), 7);
  EXPECT_EQ(v::first_unit_type(p.data(), p.size() - 5), -1);
  EXPECT_EQ(rule.look(p.data(), p.size(), 1), A::kHold);
}

// Inside a picture (same timestamp, no marker before) a packet begins nothing.
TEST(RtpWatch, APacketInsideAPictureBeginsNone) {
  v::RtpWatch watch({98});
  auto a = header(98, 10, 1, false, 100);
  auto b = header(98, 11, 1, false, 100);
  watch.look(a.data(), a.size());
  EXPECT_TRUE(watch.new_picture());
  watch.look(b.data(), b.size());
  EXPECT_FALSE(watch.new_picture());
}

TEST(RtpWatch, PayloadTypesOfAMediaLine) {
  using T = std::vector<std::uint8_t>;
  EXPECT_EQ(v::media_payload_types("m=video 5004 RTP/AVP 98"), T{98});
  EXPECT_EQ(v::media_payload_types("m=video 5004 RTP/AVP 96 98\r"), (T{96, 98}));
  EXPECT_EQ(v::media_payload_types("m=video 5004 RTP/AVP 96 128 1000 x 0"), (T{96, 0}));
  EXPECT_EQ(v::media_payload_types("a=rtpmap:98 H264/90000"), T{});
  EXPECT_EQ(v::media_payload_types("m=video"), T{});
}

}  // namespace

// Padding (P bit, its count in the last byte), CSRCs and a header extension are passed over as
// the demuxer passes them: a packet whose payload is all padding carries no unit and brings no
// picture; a padded one with a unit does.
TEST(RtpWatch, PaddingAndHeaderLengthsBoundThePayload) {
  struct Padded {
    const char* name;
    std::vector<std::uint8_t> after_header;
    std::uint8_t first;  // the first byte (version 2, P, X, CSRC count)
    bool picture;
  };
  const std::vector<Padded> cases = {
      {"one_padding_byte", {0x01}, 0xA0, false},
      {"padding_four", {0x00, 0x00, 0x00, 0x04}, 0xA0, false},
      {"slice_then_padding", {0x41, 0x00, 0x02}, 0xA0, true},
      {"padding_beyond_packet_kept", {0x41, 0xFF}, 0xA0, true},  // the demuxer leaves it
      {"csrc_then_nothing", {0, 0, 0, 7}, 0x81, false},
      {"csrc_then_slice", {0, 0, 0, 7, 0x41}, 0x81, true},
      {"extension_then_padding", {0xBE, 0xDE, 0x00, 0x00, 0x01}, 0xB0, false},
      {"extension_cut_short", {0xBE, 0xDE, 0x00, 0x05, 0x41}, 0x90, false},
  };
  for (const Padded& c : cases) {
    v::RtpWatch watch({98});
    for (auto p : {header(98, 10, 1, false, 100), header(98, 11, 1, true, 100)}) watch.look(p.data(), p.size());
    auto h = header(98, 12, 1, false, 200);
    std::vector<std::uint8_t> p(h.begin(), h.begin() + 12);
    p[0] = c.first;
    p.insert(p.end(), c.after_header.begin(), c.after_header.end());
    EXPECT_TRUE(watch.look(p.data(), p.size())) << c.name;
    EXPECT_EQ(watch.new_picture(), c.picture) << c.name;
    EXPECT_EQ(watch.stream_came(), true) << c.name;
  }
  // Only part of a padded datagram at hand: the most padding it could hold (255 bytes) is assumed.
  auto h = header(98, 12, 1, false, 200);
  std::vector<std::uint8_t> big(h.begin(), h.end());
  big[0] = 0xA0;
  v::RtpWatch short_one({98});
  EXPECT_FALSE(short_one.look(big.data(), big.size(), 200) && short_one.new_picture());  // may all be padding
  v::RtpWatch long_one({98});
  EXPECT_TRUE(long_one.look(big.data(), big.size(), 400) && long_one.new_picture());
}

// A reorder queue drops a packet behind the newest number it took: with `drops_late` such a
// packet brings no picture (restarts no time-out), of another sender or the same one.
TEST(RtpWatch, PacketsTheQueueDropsBringNoPicture) {
  for (bool drops : {false, true}) {
    v::RtpWatch watch({98}, drops);
    for (auto p : {header(98, 1000, 1, false, 100), header(98, 1001, 1, true, 100)}) watch.look(p.data(), p.size());
    auto other = header(98, 500, 2, false, 900);
    watch.look(other.data(), other.size());
    EXPECT_EQ(watch.new_picture(), !drops);
    auto next = header(98, 1002, 1, false, 200);
    watch.look(next.data(), next.size());
    EXPECT_TRUE(watch.new_picture());
  }
}

// A queue that drops late packets holds back one that came with a gap before it (a lost packet,
// a new sender numbered ahead): such packets are counted; the next in line, a late one or the
// first of all are not.
TEST(RtpWatch, PacketsAfterAGapAreCounted) {
  v::RtpWatch watch({98}, true);
  const std::vector<std::pair<std::uint16_t, std::uint64_t>> steps = {
      {100, 0}, {101, 0}, {103, 1}, {102, 1}, {104, 1}, {1104, 2}, {1105, 2}, {1105, 2}};
  for (const auto& [seq, gaps] : steps) {
    auto h = header(98, seq, seq >= 1104 ? 2 : 1, false, seq);
    watch.look(h.data(), h.size());
    EXPECT_EQ(watch.gaps(), gaps) << seq;
  }
  v::RtpWatch without_queue({98}, false);
  for (std::uint16_t seq : {100, 105}) {
    auto h = header(98, seq, 1, false, seq);
    without_queue.look(h.data(), h.size());
  }
  EXPECT_EQ(without_queue.gaps(), 0u);
}

namespace {
std::vector<std::uint8_t> sps_packet(std::uint16_t seq, std::uint32_t ssrc, bool marker = false) {
  auto h = header(98, seq, ssrc, marker, 5, 7);
  return {h.begin(), h.end()};
}
}  // namespace

// A packet of the followed sender's SSRC: ahead goes on (a jump too, as the queue takes it);
// behind within kRestartJump is a late one, handed on once; farther behind with parameter sets
// a candidate, without them dropped.
TEST(SenderRule, TheFollowedSendersNumbers) {
  using A = v::SenderRule::Action;
  v::SenderRule rule({98}, 1000);
  auto a = header(98, 5000, 1, false, 5);
  EXPECT_EQ(rule.look(a.data(), a.size(), 0), A::kForward);
  auto late = header(98, 4990, 1, false, 5);
  EXPECT_EQ(rule.look(late.data(), late.size(), 1), A::kForward);
  EXPECT_EQ(rule.look(late.data(), late.size(), 2), A::kDrop);  // the same packet again
  EXPECT_EQ(rule.look(a.data(), a.size(), 3), A::kDrop);
  auto edge = sps_packet(static_cast<std::uint16_t>(5000 - v::kRestartJump), 1);
  EXPECT_EQ(rule.look(edge.data(), edge.size(), 4), A::kForward);
  auto far = header(98, 4000, 1, false, 5);
  EXPECT_EQ(rule.look(far.data(), far.size(), 5), A::kDrop);
  auto restart = sps_packet(4000, 1);
  EXPECT_EQ(rule.look(restart.data(), restart.size(), 6), A::kHold);
  auto jump = sps_packet(9000, 1);  // ahead: going on
  EXPECT_EQ(rule.look(jump.data(), jump.size(), 7), A::kForward);
  EXPECT_EQ(rule.candidates(), 0u);  // the followed sender went on: the candidate is dropped
  auto keepalive = header(98, 9001, 1, false, 5, 0x1e);  // no unit: handed on, nothing more
  EXPECT_EQ(rule.look(keepalive.data(), keepalive.size(), 8), A::kForward);
}

namespace {
// Sends `pictures` pictures of `ssrc` from `seq` at `now` (three packets each, the first of the
// first picture with parameter sets), `step` ns apart; the actions.
std::vector<v::SenderRule::Action> pictures_of(v::SenderRule& rule, std::uint32_t ssrc, std::uint16_t& seq,
                                               int pictures, std::int64_t& now, std::int64_t step = 1000,
                                               bool sps = true) {
  std::vector<v::SenderRule::Action> actions;
  for (int n = 0; n < pictures; ++n) {
    const auto stamp = static_cast<std::uint32_t>(now / 1000);
    for (int i = 0; i < 3; ++i) {
      auto h = header(98, seq, ssrc, i == 2, stamp, sps && n == 0 && i == 0 ? 7 : 1);
      ++seq;
      actions.push_back(rule.look(h.data(), h.size(), now));
    }
    now += step;
  }
  return actions;
}
}  // namespace

// The states of a candidate: held while judged; a stray picture is never taken and goes when the
// followed sender goes on; a sender of whole pictures is taken once the followed one has been
// silent for the pause, its held packets handed over in order, and the departed one's packets are
// dropped until it starts afresh.
TEST(SenderRule, StraysRestartsAndPauses) {
  using A = v::SenderRule::Action;
  constexpr std::int64_t kPause = 1'000'000;
  std::vector<std::vector<std::uint8_t>> held;
  bool fresh = false;
  {  // a stray picture in a pause longer than the pause
    v::SenderRule rule({98}, kPause);
    std::uint16_t s1 = 100, s2 = 40000;
    std::int64_t now = 0;
    pictures_of(rule, 1, s1, 5, now);
    const auto stray = pictures_of(rule, 2, s2, 1, now);
    EXPECT_EQ(stray, std::vector<A>(3, A::kHold));
    EXPECT_EQ(rule.next_due(), -1);
    EXPECT_FALSE(rule.take_over(now + 10 * kPause, &held, &fresh));
    now += 10 * kPause;
    const auto resumed = pictures_of(rule, 1, s1, 1, now, 1000, false);
    EXPECT_EQ(resumed, std::vector<A>(3, A::kForward));
    EXPECT_EQ(rule.candidates(), 0u);
    EXPECT_EQ(rule.held_bytes(), 0u);
  }
  {  // a restart: taken after the pause, not before; the followed sender resuming in time keeps it
    for (bool resumes : {false, true}) {
      v::SenderRule rule({98}, kPause);
      std::uint16_t s1 = 100, s2 = 40000;
      std::int64_t now = 0;
      pictures_of(rule, 1, s1, 5, now);
      const std::int64_t silent_from = now - 1000;
      pictures_of(rule, 2, s2, 4, now);
      EXPECT_EQ(rule.next_due(), silent_from + kPause);
      EXPECT_FALSE(rule.take_over(silent_from + kPause - 1, &held, &fresh));
      if (resumes) {
        pictures_of(rule, 1, s1, 1, now, 1000, false);
        EXPECT_FALSE(rule.take_over(silent_from + 2 * kPause, &held, &fresh));
        EXPECT_EQ(rule.sender(), 1u);
        continue;
      }
      ASSERT_TRUE(rule.take_over(silent_from + kPause, &held, &fresh));
      EXPECT_EQ(rule.sender(), 2u);
      EXPECT_TRUE(fresh);  // numbered behind: an input of its own
      ASSERT_EQ(held.size(), 12u);
      for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ((held[i][2] << 8 | held[i][3]), 40000 + int(i));
      EXPECT_EQ(rule.held_bytes(), 0u);
      // The departed sender: dropped going on, a candidate again from its parameter sets.
      EXPECT_EQ(pictures_of(rule, 1, s1, 1, now, 1000, false), std::vector<A>(3, A::kDrop));
      EXPECT_EQ(pictures_of(rule, 1, s1, 1, now)[0], A::kHold);
      EXPECT_EQ(pictures_of(rule, 2, s2, 1, now, 1000, false), std::vector<A>(3, A::kForward));
      EXPECT_EQ(rule.candidates(), 0u);
    }
  }
  {  // another SSRC numbered ahead: without parameter sets dropped (a decoder cannot start
     // there); from them a candidate, taken in turn into the same input when a little ahead, into
     // one of its own when far ahead (the demuxer would drop its first packet)
    for (int by : {1000, v::kDemuxerDropout}) {
      v::SenderRule rule({98}, kPause);
      std::uint16_t s1 = 100;
      std::int64_t now = 0;
      pictures_of(rule, 1, s1, 3, now);
      auto s2 = static_cast<std::uint16_t>(s1 + by);
      EXPECT_EQ(pictures_of(rule, 2, s2, 1, now, 1000, false), std::vector<A>(3, A::kDrop));
      EXPECT_EQ(rule.candidates(), 0u);
      EXPECT_EQ(pictures_of(rule, 2, s2, 3, now), std::vector<A>(9, A::kHold));
      ASSERT_TRUE(rule.take_over(now + kPause, &held, &fresh));
      EXPECT_EQ(fresh, by >= v::kDemuxerDropout) << by;
      EXPECT_EQ(held.size(), 9u);
    }
  }
  {  // a sender taken back (the one followed before), a little ahead: an input of its own
    v::SenderRule rule({98}, kPause);
    std::uint16_t s1 = 100, s2 = 200;
    std::int64_t now = 0;
    pictures_of(rule, 1, s1, 3, now);
    pictures_of(rule, 2, s2, 3, now);
    ASSERT_TRUE(rule.take_over(now + kPause, &held, &fresh));
    EXPECT_FALSE(fresh);
    now += 2 * kPause;
    s1 = static_cast<std::uint16_t>(s2 + 10);
    EXPECT_EQ(pictures_of(rule, 1, s1, 3, now), std::vector<A>(9, A::kHold));
    ASSERT_TRUE(rule.take_over(now + kPause, &held, &fresh));
    EXPECT_EQ(rule.sender(), 1u);
    EXPECT_TRUE(fresh);
  }
  {  // a third party's parameter sets alone (no marker): never whole, never due
    v::SenderRule rule({98}, kPause);
    std::uint16_t s1 = 100;
    std::int64_t now = 0;
    pictures_of(rule, 1, s1, 2, now);
    for (std::uint16_t k = 0; k < 20; ++k) {
      auto p = sps_packet(static_cast<std::uint16_t>(60000 + k), 3);
      EXPECT_EQ(rule.look(p.data(), p.size(), now), A::kHold);
    }
    EXPECT_EQ(rule.next_due(), -1);
    EXPECT_FALSE(rule.take_over(now + 10 * kPause, &held, &fresh));
  }
  {  // the same SSRC restarted far behind: its numbers told from the old ones
    v::SenderRule rule({98}, kPause);
    std::uint16_t s1 = 1000, again = 500;
    std::int64_t now = 0;
    pictures_of(rule, 1, s1, 3, now);
    EXPECT_EQ(pictures_of(rule, 1, again, 3, now), std::vector<A>(9, A::kHold));
    ASSERT_TRUE(rule.take_over(now + kPause, &held, &fresh));
    EXPECT_TRUE(fresh);
    auto old = header(98, 1005, 1, false, 5);
    EXPECT_EQ(rule.look(old.data(), old.size(), now + kPause), A::kDrop);
    // The restarted sender going on through its old numbers, past its old newest: each its own.
    EXPECT_EQ(pictures_of(rule, 1, again, 200, now, 1000, false), std::vector<A>(600, A::kForward));
  }
}

// Room: at most kCandidates at once (the one silent longest goes) and kHeldBytes held in all.
TEST(SenderRule, HoldsWithinBounds) {
  using A = v::SenderRule::Action;
  v::SenderRule rule({98}, 1000);
  auto f = header(98, 30000, 1, false, 5);
  rule.look(f.data(), f.size(), 0);
  for (std::uint32_t ssrc = 10; ssrc < 10 + v::SenderRule::kCandidates + 2; ++ssrc) {
    auto p = sps_packet(100, ssrc);
    EXPECT_EQ(rule.look(p.data(), p.size(), ssrc), A::kHold);
  }
  EXPECT_EQ(rule.candidates(), v::SenderRule::kCandidates);
  auto gone = header(98, 101, 10, false, 5);  // the first candidate made room
  EXPECT_EQ(rule.look(gone.data(), gone.size(), 100), A::kDrop);
  v::SenderRule small({98}, 1000);
  small.look(f.data(), f.size(), 0);
  std::vector<std::uint8_t> big(60000, 0);
  auto h = sps_packet(100, 2);
  std::copy(h.begin(), h.end(), big.begin());
  std::size_t held = 0;
  for (std::uint16_t k = 0; k < 400; ++k) {
    big[2] = static_cast<std::uint8_t>((100 + k) >> 8);
    big[3] = static_cast<std::uint8_t>(100 + k);
    if (small.look(big.data(), big.size(), k) == A::kHold) ++held;
    EXPECT_LE(small.held_bytes(), v::SenderRule::kHeldBytes);
  }
  EXPECT_LT(held, 400u);
}

namespace {

// Payloads beyond a single unit's type: an aggregate of the parameter sets (an access unit
// delimiter first, or not), and the fragments of an IDR slice.
constexpr std::uint8_t kStapParameterSets = 24, kStapDelimited = 25, kIdrFirst = 101, kIdrMiddle = 102,
                       kIdrLast = 103;

struct GatePacket {
  std::uint32_t ssrc;
  std::uint16_t seq;
  std::uint32_t stamp;
  bool marker;
  std::uint8_t unit = 1;   // 7: parameter sets (a keyframe begins); 5: an IDR slice
  bool reference = true;   // nal_ref_idc 2, or 0
  int after_ms = 1;        // after the packet before it
};

std::vector<std::uint8_t> gate_packet(const GatePacket& p) {
  const std::uint8_t unit = p.unit == kStapParameterSets || p.unit == kStapDelimited ? 24
                            : p.unit >= kIdrFirst                                    ? 28
                                                                                     : p.unit;
  auto h = header(98, p.seq, p.ssrc, p.marker, p.stamp, unit);
  std::vector<std::uint8_t> out(h.begin(), h.end());
  if (!p.reference) out[12] &= 0x1F;
  if (p.unit == kStapDelimited) out.insert(out.end(), {0, 2, 0x09, 0x10});
  if (unit == 24) out.insert(out.end(), {0, 2, 0x67, 0x42, 0, 2, 0x68, 0xCE});
  if (unit == 28)
    out.push_back(static_cast<std::uint8_t>((p.unit == kIdrFirst ? 0x80 : p.unit == kIdrLast ? 0x40 : 0) | 5));
  return out;
}

struct GateCase {
  const char* name;
  std::vector<GatePacket> packets;
  std::vector<int> handed;  // the numbers handed on, in order
  std::size_t dropped_pictures;
  std::size_t dropped_packets;  // in all (the dropped pictures' too)
  std::vector<std::uint32_t> stamps = {};  // when given: the handed packets' timestamps
  bool at_once = false;  // every picture goes on as its marked packet comes (nothing held then)
};

const std::vector<GateCase> kGateCases = {
    {"whole_in_order", {{1, 10, 0, false}, {1, 11, 0, false}, {1, 12, 0, true}}, {10, 11, 12}, 0, 0},
    {"swapped_put_in_order", {{1, 10, 0, false}, {1, 12, 0, true}, {1, 11, 0, false}}, {10, 11, 12}, 0, 0},
    {"duplicate_once", {{1, 10, 0, false}, {1, 10, 0, false}, {1, 11, 0, true}}, {10, 11}, 0, 0},
    // Another sender's packets never join or cut the followed one's picture: dropped as packets.
    {"stray_packet_inside_a_picture",
     {{1, 1, 0, false}, {1, 2, 0, true}, {1, 3, 9, false}, {7, 500, 9, true}, {1, 4, 9, true}, {1, 5, 18, true}},
     {1, 2, 3, 4, 5}, 0, 1},
    // A stray's parameter sets (no IDR slice) end no wait for a keyframe; the followed one's do.
    {"stray_parameter_sets_end_no_wait",
     {{1, 1, 0, false}, {1, 2, 0, true}, {1, 3, 9, false}, {1, 5, 9, true}, {1, 6, 18, true}, {1, 7, 27, true},
      {7, 500, 30, true, 7}, {1, 8, 36, true}, {1, 9, 45, false, 7}, {1, 10, 45, true, 5}, {1, 11, 54, true}},
     {1, 2, 9, 10, 11}, 4, 6},
    // A picture whose first packet was lost never goes on: it does not follow the last one's end.
    {"headless_picture_dropped",
     {{1, 1, 0, false}, {1, 2, 0, true}, {1, 4, 9, false}, {1, 5, 9, true}, {1, 6, 18, true}, {1, 7, 27, true}},
     {1, 2}, 3, 4},
    {"marker_lost_waits_for_a_keyframe",
     {{1, 1, 0, false}, {1, 2, 0, true}, {1, 3, 9, false}, {1, 5, 18, false}, {1, 6, 18, true}, {1, 7, 27, true},
      {1, 8, 36, false, 7}, {1, 9, 36, true, 5}},
     {1, 2, 8, 9}, 3, 4},
    // A non-reference picture lost inside: the next goes on.
    {"non_reference_loss_breaks_nothing",
     {{1, 1, 0, false}, {1, 2, 0, true}, {1, 3, 9, false, 1, false}, {1, 5, 9, true, 1, false}, {1, 6, 18, false},
      {1, 7, 18, true}, {1, 8, 27, true}},
     {1, 2, 6, 7, 8}, 1, 2},
    {"no_marker_ends_at_the_next_number",
     {{1, 1, 0, false}, {1, 2, 0, false}, {1, 3, 9, false}, {1, 4, 9, true}}, {1, 2, 3, 4}, 0, 0},
    {"late_packet_neither_joins_nor_cuts",
     {{1, 1, 0, false}, {1, 2, 0, true}, {1, 3, 9, false}, {1, 2, 0, true}, {1, 1, 0, false}, {1, 4, 9, true}},
     {1, 2, 3, 4}, 0, 2},
    // The last packet of a picture after the next one's first: put in order.
    {"marker_after_the_next_pictures_first",
     {{1, 1, 0, false}, {1, 3, 9, false}, {1, 2, 0, true}, {1, 4, 9, true}}, {1, 2, 3, 4}, 0, 0},
    // A restart is followed from its keyframe, far back or near (numbers the gate has handed on).
    {"restart_far_back_followed",
     {{1, 1000, 0, false}, {1, 1001, 0, true}, {1, 0, 90, false, 7, true, 600}, {1, 1, 90, true, 5}, {1, 2, 99, true}},
     {1000, 1001, 0, 1, 2}, 0, 0},
    {"restart_near_back_followed",
     {{1, 1000, 0, false}, {1, 1001, 0, true}, {1, 800, 90, false, 7, true, 600}, {1, 801, 90, true, 5}, {1, 802, 99, true}},
     {1000, 1001, 800, 801, 802}, 0, 0},
    // One packet far ahead with the picture's timestamp: dropped with it, the numbers go on.
    {"one_packet_far_ahead_moves_nothing",
     {{1, 1, 0, false}, {1, 201, 0, false}, {1, 2, 0, true}, {1, 3, 9, true}, {1, 4, 18, true}},
     {1, 2, 3, 4}, 0, 1},
    // Another camera's whole keyframe, the followed one silent for a while: followed from there.
    {"new_camera_from_its_keyframe",
     {{1, 1, 0, false}, {1, 2, 0, true}, {1, 3, 9, false}, {2, 700, 50, false, 7, true, 600}, {2, 701, 50, true, 5},
      {2, 702, 60, true}},
     {1, 2, 700, 701, 702}, 1, 1},
    // ... not while the followed one goes on.
    {"keyframe_apart_while_followed_goes_on",
     {{1, 1, 0, true}, {2, 700, 50, false, 7}, {1, 2, 9, true}, {2, 701, 50, true, 5}, {2, 702, 60, true}},
     {1, 2}, 0, 3},
    // ... nor by a keyframe or pictures sent in the gap between two of its pictures.
    {"stray_keyframe_between_pictures_takes_nothing",
     {{1, 1, 0, true}, {2, 700, 50, false, 7, true, 10}, {2, 701, 50, true, 5}, {1, 2, 9, true, 1, true, 22},
      {1, 3, 18, true, 1, true, 33}},
     {1, 2, 3}, 0, 2},
    {"stray_pictures_between_pictures_take_nothing",
     {{1, 1, 0, true}, {2, 500, 9, true, 1, true, 10}, {2, 501, 18, true}, {2, 502, 27, true},
      {1, 2, 9, true, 1, true, 20}, {1, 3, 18, true, 1, true, 33}},
     {1, 2, 3}, 0, 3},
    // A session going on under a new SSRC (its encoder running on): followed from its keyframe
    // only, after a cut picture too; its pictures before it (the followed one silent) are the
    // stream's frames lost, counted as such once it is followed.
    {"new_ssrc_waits_for_its_keyframe",
     {{1, 1, 0, true}, {2, 500, 9, true, 1, true, 600}, {2, 501, 18, true}, {2, 502, 27, true}, {2, 503, 36, true},
      {2, 504, 45, false, 7}, {2, 505, 45, true, 5}, {2, 506, 54, true}},
     {1, 504, 505, 506}, 4, 4},
    {"cut_then_new_ssrc_from_its_keyframe",
     {{1, 1, 0, true}, {1, 2, 9, false}, {2, 500, 18, true, 1, true, 600}, {2, 501, 27, true}, {2, 502, 36, true},
      {2, 503, 45, false, 7}, {2, 504, 45, true, 5}, {2, 505, 54, true}},
     {1, 503, 504, 505}, 4, 4},
    // A sender followed before comes back: from its keyframe, never on its P pictures.
    {"sender_back_waits_for_its_keyframe",
     {{1, 1, 0, true}, {2, 700, 50, false, 7, true, 600}, {2, 701, 50, true, 5}, {2, 702, 60, true},
      {1, 2, 9, true, 1, true, 600}, {1, 3, 18, true}, {1, 4, 27, true}, {1, 5, 36, false, 7}, {1, 6, 36, true, 5},
      {1, 7, 45, true}},
     {1, 700, 701, 702, 5, 6, 7}, 3, 3},
    // A packet of the followed SSRC far ahead of the number due (a foreign one): dropped, never
    // held to replace the sender's own packet of that number.
    {"far_ahead_packet_dropped",
     {{1, 1, 0, true}, {1, 100, 99, true}, {1, 2, 9, true}, {1, 3, 18, true}}, {1, 2, 3}, 0, 1},
    // A jump ahead the packets after it go on from: a restart, followed from its keyframe (its
    // picture before that counted).
    {"jump_ahead_followed_from_its_keyframe",
     {{1, 1, 0, true}, {1, 5000, 90, false, 1, true, 33}, {1, 5001, 90, true}, {1, 5002, 99, false, 7, true, 600},
      {1, 5003, 99, true, 5}, {1, 5004, 108, true}},
     {1, 5002, 5003, 5004}, 1, 2},
    // A packet numbered a little ahead (another timestamp, a stray's) stands only until the
    // sender's own packet of that number comes in order: it cuts no picture and is dropped.
    {"spoof_in_the_window_gives_way",
     {{1, 1, 0, true}, {1, 5, 999, false}, {1, 2, 9, false}, {1, 3, 9, false}, {1, 4, 9, true}, {1, 5, 18, true},
      {1, 6, 27, true}},
     {1, 2, 3, 4, 5, 6}, 0, 1, {0, 9, 9, 9, 18, 27}},
    {"marked_spoof_inside_a_picture_gives_way",
     {{1, 1, 0, true}, {1, 4, 999, true}, {1, 2, 9, false}, {1, 3, 9, false}, {1, 4, 9, true}, {1, 5, 18, true}},
     {1, 2, 3, 4, 5}, 0, 1, {0, 9, 9, 9, 18}},
    // ... while one that came ahead stays against another of its number still out of order.
    {"reordered_packet_stays",
     {{1, 1, 0, true}, {1, 4, 9, true}, {1, 2, 9, false}, {1, 4, 77, true}, {1, 3, 9, false}, {1, 5, 18, true}},
     {1, 2, 3, 4, 5}, 0, 0, {0, 9, 9, 9, 18}},
    // A same-SSRC restart numbered more than the window ahead: followed from its keyframe, after a
    // silence or sent back to back (taken once the old numbers have been silent kSilenceNs).
    {"restart_just_beyond_the_window_after_a_silence",
     {{1, 1, 0, true}, {1, 2, 9, true}, {1, 102, 90, false, 7, true, 300}, {1, 103, 90, true, 5},
      {1, 104, 99, true}},
     {1, 2, 102, 103, 104}, 0, 0},
    {"restart_beyond_the_window_back_to_back",
     {{1, 1, 0, true}, {1, 2, 9, true}, {1, 102, 90, false, 7, true, 33}, {1, 103, 90, true, 5},
      {1, 104, 99, true, 1, true, 33}, {1, 105, 108, true, 1, true, 33}, {1, 106, 117, true, 1, true, 33},
      {1, 107, 126, true, 1, true, 33}, {1, 108, 135, true, 1, true, 33}, {1, 109, 144, true, 1, true, 33}},
     {1, 2, 102, 103, 104, 105, 106, 107, 108, 109}, 0, 0},
    // A same-SSRC restart numbered a few behind: its numbers run on into those the old sender
    // would have sent next, and stay its own (never handed as the old sender's pictures).
    {"restart_a_few_behind_runs_into_the_old_numbers",
     {{1, 1000, 0, true}, {1, 1001, 9, true}, {1, 997, 90, false, 7, true, 300}, {1, 998, 90, false, 5},
      {1, 999, 90, false, 5}, {1, 1000, 90, false, 5}, {1, 1001, 90, false, 5}, {1, 1002, 90, true, 5},
      {1, 1003, 99, true}, {1, 1004, 108, true}},
     {1000, 1001, 997, 998, 999, 1000, 1001, 1002, 1003, 1004}, 0, 0},
    {"restart_a_few_behind_back_to_back",
     {{1, 1000, 0, true}, {1, 1001, 9, true}, {1, 997, 90, false, 7, true, 33}, {1, 998, 90, false, 5},
      {1, 999, 90, false, 5}, {1, 1000, 90, false, 5}, {1, 1001, 90, false, 5}, {1, 1002, 90, true, 5},
      {1, 1003, 99, true, 1, true, 33}, {1, 1004, 108, true, 1, true, 33}, {1, 1005, 117, true, 1, true, 33},
      {1, 1006, 126, true, 1, true, 33}, {1, 1007, 135, true, 1, true, 33}, {1, 1008, 144, true, 1, true, 33},
      {1, 1009, 153, true, 1, true, 33}},
     {1000, 1001, 997, 998, 999, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009}, 0, 0},
    // Numbers across the wrap: the camera's, and a restart's held apart.
    {"camera_across_the_wrap",
     {{1, 65534, 0, true}, {1, 65535, 9, false}, {1, 0, 9, true}, {1, 1, 18, true}}, {65534, 65535, 0, 1}, 0, 0},
    {"restart_across_the_wrap",
     {{1, 100, 0, true}, {1, 101, 9, true}, {1, 65534, 90, false, 7, true, 300}, {1, 65535, 90, false, 5},
      {1, 0, 90, true, 5}, {1, 1, 99, true}},
     {100, 101, 65534, 65535, 0, 1}, 0, 0},
    // A restart whose parameter sets come in packets of their own, or aggregated (a delimiter
    // first), its IDR slice in fragments.
    {"restart_parameter_sets_apart",
     {{1, 1000, 0, true}, {1, 1001, 9, true}, {1, 500, 90, false, 7, true, 300}, {1, 501, 90, false, 8},
      {1, 502, 90, true, 5}, {1, 503, 99, true}},
     {1000, 1001, 500, 501, 502, 503}, 0, 0},
    {"restart_aggregated_then_fragments",
     {{1, 1000, 0, true}, {1, 1001, 9, true}, {1, 500, 90, false, kStapParameterSets, true, 300},
      {1, 501, 90, false, kIdrFirst}, {1, 502, 90, false, kIdrMiddle}, {1, 503, 90, true, kIdrLast},
      {1, 504, 99, true}},
     {1000, 1001, 500, 501, 502, 503, 504}, 0, 0},
    {"new_camera_delimited_then_fragments",
     {{1, 1000, 0, true}, {1, 1001, 9, true}, {2, 40, 90, false, kStapDelimited, true, 300},
      {2, 41, 90, false, kIdrFirst}, {2, 42, 90, true, kIdrLast}, {2, 43, 99, true}},
     {1000, 1001, 40, 41, 42, 43}, 0, 0},
    // A camera that really stops: a new one sending on is followed from its keyframe (its P
    // pictures before it dropped as packets), at once when that comes after the silence.
    {"stopped_camera_then_new_one_from_its_keyframe",
     {{1, 1, 0, true}, {2, 500, 9, true, 1, true, 100}, {2, 501, 18, true, 1, true, 33},
      {2, 502, 27, true, 1, true, 33}, {2, 503, 36, false, 7, true, 33}, {2, 504, 36, true, 5}, {2, 505, 45, true}},
     {1, 503, 504, 505}, 3, 3},
    {"picture_in_progress_held", {{1, 1, 0, false}, {1, 2, 0, true}, {1, 3, 9, false}}, {1, 2}, 0, 0},
    // One-packet "pictures" of the followed SSRC a little ahead (strays) end no picture after the
    // hole: only a marked packet with the next number held after it shows one ended and another began.
    {"stray_marked_packets_ahead_cut_nothing",
     {{1, 1, 0, false}, {1, 20, 99, true}, {1, 40, 98, true}, {1, 2, 0, true}, {1, 3, 9, true}},
     {1, 2, 3}, 0, 0},
    // A sender that marks some pictures only: an unmarked one's last packet after the next one's
    // first (a reorder) loses nothing; the next one's first stands once its number would be lost.
    {"sometimes_marked_reorder_at_an_unmarked_end",
     {{1, 1, 0, true}, {1, 2, 9, false}, {1, 4, 18, false}, {1, 3, 9, false}, {1, 5, 18, true}, {1, 6, 27, false},
      {1, 7, 36, true}},
     {1, 2, 3, 4, 5, 6, 7}, 0, 0},
    // A same-SSRC restart numbered just inside the window whose keyframe runs past its end: followed
    // from that keyframe (the packets going on from its head are its own).
    {"restart_keyframe_straddling_the_window",
     {{1, 1, 0, true}, {1, 2, 9, true}, {1, 63, 90, false, 7}, {1, 64, 90, false, 5}, {1, 65, 90, false, 5},
      {1, 66, 90, false, 5}, {1, 67, 90, false, 5}, {1, 68, 90, false, 5}, {1, 69, 90, true, 5}, {1, 70, 99, true},
      {1, 71, 108, true}, {1, 72, 117, true}},
     {1, 2, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72}, 0, 0},
    // A burst lost longer than the window: the pictures that came past it, dropped, are counted
    // once the sender is followed from its next keyframe.
    {"burst_past_the_window_counted",
     {{1, 1, 0, true}, {1, 2, 9, true}, {1, 103, 18, false}, {1, 104, 18, true}, {1, 105, 27, true},
      {1, 106, 36, true}, {1, 107, 45, false, 7, true, 300}, {1, 108, 45, true, 5}, {1, 109, 54, true}},
     {1, 2, 107, 108, 109}, 3, 4},
    // The camera's first picture reordered at the stream's start: the stream begins at its earliest.
    {"first_picture_reordered",
     {{1, 12, 0, false, kIdrMiddle}, {1, 11, 0, false, kIdrFirst}, {1, 10, 0, false, kStapParameterSets},
      {1, 13, 0, true, kIdrLast}, {1, 14, 9, true}},
     {10, 11, 12, 13, 14}, 0, 0},
    // A picture lost (its middle packet), the keyframe after it with its parameter sets late: the
    // numbers after the lost picture's marker stay due, the keyframe goes on whole.
    {"keyframe_head_late_after_a_lost_picture",
     {{1, 1, 0, true}, {1, 2, 9, false}, {1, 4, 9, true}, {1, 6, 18, false, kIdrFirst}, {1, 7, 18, true, kIdrLast},
      {1, 8, 27, true}, {1, 5, 18, false, kStapParameterSets}, {1, 9, 36, true}},
     {1, 5, 6, 7, 8, 9}, 1, 2},
    // ... its parameter sets twice: once.
    {"keyframe_head_twice_after_a_lost_picture",
     {{1, 1, 0, true}, {1, 2, 9, false}, {1, 5, 18, false, kStapParameterSets}, {1, 4, 9, true},
      {1, 6, 18, false, kIdrFirst}, {1, 7, 18, true, kIdrLast}, {1, 8, 27, true}, {1, 5, 18, false, kStapParameterSets},
      {1, 9, 36, true}},
     {1, 5, 6, 7, 8, 9}, 1, 3},
    // ... a delimiter leading it, the marker before it lost: the keyframe goes on.
    {"delimited_keyframe_after_a_lost_marker",
     {{1, 1, 0, true}, {1, 2, 9, false}, {1, 3, 9, false}, {1, 5, 18, false, 9}, {1, 6, 18, false, 7},
      {1, 7, 18, true, 5}, {1, 8, 27, true}},
     {1, 5, 6, 7, 8}, 1, 2},
    // A slow camera (4 pictures a second): one stray keyframe picture in its pause is no new camera.
    {"slow_camera_keeps_against_a_stray_keyframe",
     {{1, 1, 0, true}, {1, 2, 9, true, 1, true, 250}, {2, 700, 50, false, 7, true, 100}, {2, 701, 50, true, 5},
      {1, 3, 18, true, 1, true, 150}, {1, 4, 27, true, 1, true, 250}},
     {1, 2, 3, 4}, 0, 2},
    // A new camera's first picture reordered: followed from its head.
    {"new_camera_first_picture_reordered",
     {{1, 1, 0, true}, {2, 701, 50, false, kIdrFirst, true, 600}, {2, 700, 50, false, kStapParameterSets},
      {2, 702, 50, true, kIdrLast}, {2, 703, 60, true}},
     {1, 700, 701, 702, 703}, 0, 0},
    // A new camera whose first keyframe lost a packet: followed from its next keyframe.
    {"new_camera_first_keyframe_lost_a_packet",
     {{1, 1, 0, true}, {2, 700, 50, false, kStapParameterSets, true, 600}, {2, 701, 50, false, kIdrFirst},
      {2, 703, 50, true, kIdrLast}, {2, 704, 60, true}, {2, 705, 70, true}, {2, 706, 80, true}, {2, 707, 90, true},
      {2, 708, 100, true}, {2, 709, 110, true}, {2, 710, 120, true}, {2, 711, 130, true},
      {2, 712, 140, false, kStapParameterSets}, {2, 713, 140, true, 5}, {2, 714, 150, true}},
     {1, 712, 713, 714}, 9, 11},
    // A camera without markers losing a keyframe's parameter sets: that keyframe (and the
    // picture before, whose end is unknown) never goes on; its next keyframe does.
    {"unmarked_keyframe_head_lost",
     {{1, 1, 0, false}, {1, 2, 0, false}, {1, 3, 9, false}, {1, 4, 9, false}, {1, 6, 18, false, kIdrFirst},
      {1, 7, 18, false, kIdrLast}, {1, 8, 27, false}, {1, 9, 36, false}, {1, 10, 45, false}, {1, 11, 54, false},
      {1, 12, 63, false}, {1, 13, 72, false}, {1, 14, 81, false, kStapParameterSets}, {1, 15, 81, false, 5},
      {1, 16, 90, false}, {1, 17, 99, false}},
     {1, 2, 14, 15, 16}, 8, 10},
    // The camera's SSRC on a whole keyframe of another time numbered just behind, sent between two
    // of its pictures: the camera's next packets (its time) stay its own, the keyframe is dropped.
    {"own_ssrc_keyframe_just_behind_takes_nothing",
     {{1, 100, 0, true}, {1, 101, 9, true}, {1, 98, 900000, false, kStapParameterSets, true, 5},
      {1, 99, 900000, false, kIdrFirst}, {1, 100, 900000, false, kIdrMiddle}, {1, 101, 900000, false, kIdrMiddle},
      {1, 102, 900000, true, kIdrLast}, {1, 102, 18, false, 1, true, 28}, {1, 103, 18, true},
      {1, 104, 27, true, 1, true, 33}, {1, 105, 36, true, 1, true, 300}, {1, 106, 45, true, 1, true, 300}},
     {100, 101, 102, 103, 104, 105, 106}, 0, 5, {0, 9, 18, 18, 27, 36, 45}},
    // Two marked one-packet pictures of the camera's SSRC and another time, numbered ahead inside
    // the window: the picture in progress is not taken for lost.
    {"two_marked_strays_ahead_cut_nothing",
     {{1, 1, 0, true}, {1, 2, 9, false}, {1, 12, 900000, true}, {1, 13, 903000, true}, {1, 3, 9, true},
      {1, 4, 18, true}, {1, 5, 27, true}, {1, 6, 36, true}, {1, 7, 45, true}, {1, 8, 54, true}, {1, 9, 63, true},
      {1, 10, 72, true}, {1, 11, 81, true}, {1, 12, 90, true}, {1, 13, 99, true}, {1, 14, 108, true}},
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 0, 2,
     {0, 9, 9, 18, 27, 36, 45, 54, 63, 72, 81, 90, 99, 108}},
    // A restart numbered exactly the window ahead: its pictures before its keyframe counted once
    // (the first begun inside the window, the rest past it).
    {"restart_at_the_window_counted_once",
     {{1, 1, 0, true}, {1, 2, 9, true}, {1, 67, 500, false}, {1, 68, 500, true}, {1, 69, 509, true},
      {1, 70, 518, false, 7, true, 300}, {1, 71, 518, true, 5}, {1, 72, 527, true}},
     {1, 2, 70, 71, 72}, 2, 3},
    // A camera (30 pictures a second) pausing 2.5 s, its clock going on: its pictures after the
    // pause come in order and go on at once, whatever their time.
    {"camera_resuming_after_a_pause",
     {{1, 1, 0, true}, {1, 2, 3000, true, 1, true, 33}, {1, 3, 6000, true, 1, true, 33},
      {1, 4, 234000, true, 1, true, 2533}, {1, 5, 237000, true, 1, true, 33},
      {1, 6, 240000, false, kStapParameterSets, true, 33}, {1, 7, 240000, false, kIdrFirst},
      {1, 8, 240000, true, kIdrLast}, {1, 9, 243000, true, 1, true, 33}},
     {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 0, {}, true},
    // A camera sending a picture every 3 s: each goes on as it ends.
    {"one_picture_every_three_seconds",
     {{1, 1, 0, true}, {1, 2, 270000, true, 1, true, 3000}, {1, 3, 540000, false, 1, true, 3000},
      {1, 4, 540000, true}, {1, 5, 810000, true, 1, true, 3000}, {1, 6, 1080000, true, 1, true, 3000}},
     {1, 2, 3, 4, 5, 6}, 0, 0, {}, true},
    // A stray of the camera's SSRC and another time guessing the next number, ahead of the camera's
    // own packet: it goes on (as a camera resuming would); the camera's own then shows its picture
    // lost, so every picture waits for a keyframe.
    {"stray_taking_the_next_number_breaks_the_stream",
     {{1, 1, 0, true}, {1, 2, 3000, true}, {1, 3, 900000, true}, {1, 3, 6000, true}, {1, 4, 9000, true},
      {1, 5, 12000, false, 7}, {1, 6, 12000, true, 5}, {1, 7, 15000, true}},
     {1, 2, 3, 5, 6, 7}, 2, 2, {0, 3000, 900000, 12000, 12000, 15000}},
    // ... the camera's picture of several packets: its rest is dropped too.
    {"stray_taking_the_next_number_drops_the_picture_it_cut",
     {{1, 1, 0, true}, {1, 2, 3000, true}, {1, 3, 900000, true}, {1, 3, 6000, false}, {1, 4, 6000, false},
      {1, 5, 6000, true}, {1, 6, 9000, true}, {1, 7, 12000, false, 7}, {1, 8, 12000, true, 5}},
     {1, 2, 3, 7, 8}, 2, 4, {0, 3000, 900000, 12000, 12000}},
    // A stray's packet and the camera's own of one number in a picture still held (either first,
    // the stray of the camera's time or not): neither goes on, the picture is dropped whole, never
    // handed mixed.
    {"stray_of_another_time_in_a_held_picture_number",
     {{1, 1, 0, true}, {1, 2, 3000, true}, {1, 3, 900000, false}, {1, 3, 6000, false}, {1, 4, 6000, true},
      {1, 5, 9000, true}, {1, 6, 12000, false, 7}, {1, 7, 12000, true, 5}, {1, 3, 900000, false},
      {1, 8, 15000, true}},
     {1, 2, 6, 7, 8}, 2, 5},
    {"stray_of_the_same_time_in_a_held_picture_number",
     {{1, 1, 0, true}, {1, 2, 3000, true}, {1, 3, 6000, false}, {1, 3, 6000, false, 5}, {1, 4, 6000, true},
      {1, 5, 9000, true}, {1, 6, 12000, false, 7}, {1, 7, 12000, true, 5}, {1, 8, 15000, true}},
     {1, 2, 6, 7, 8}, 2, 4},
};

class PictureGateCases : public ::testing::TestWithParam<GateCase> {};

}  // namespace

TEST_P(PictureGateCases, HandsOnWholePicturesOnly) {
  const GateCase& c = GetParam();
  v::PictureGate gate({98});
  v::PictureGate::Out out;
  std::int64_t now = 0;
  for (const GatePacket& p : c.packets) {
    const auto h = gate_packet(p);
    now += std::int64_t{p.after_ms} * 1'000'000;
    gate.take(h.data(), h.size(), now, out);
    if (c.at_once && p.marker) { EXPECT_EQ(gate.held_packets(), 0u) << "after " << p.seq; }
  }
  std::vector<int> handed;
  std::vector<std::uint32_t> stamps;
  for (const auto& p : out.packets) {
    handed.push_back((p[2] << 8) | p[3]);
    stamps.push_back((std::uint32_t{p[4]} << 24) | (std::uint32_t{p[5]} << 16) | (std::uint32_t{p[6]} << 8) | p[7]);
  }
  EXPECT_EQ(handed, c.handed);
  if (!c.stamps.empty()) { EXPECT_EQ(stamps, c.stamps); }
  EXPECT_EQ(out.dropped_pictures, c.dropped_pictures);
  EXPECT_EQ(out.dropped_packets, c.dropped_packets);
}

INSTANTIATE_TEST_SUITE_P(Gate, PictureGateCases, ::testing::ValuesIn(kGateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// RTCP goes on at once; another payload type and an empty keep-alive are dropped (a flood of
// them never holds the last picture back), uncounted, and change nothing held.
TEST(PictureGate, PassesOnRtcpAndDropsWhatIsNoPicture) {
  v::PictureGate gate({98});
  v::PictureGate::Out out;
  auto first = header(98, 1, 1, false, 0);
  gate.take(first.data(), first.size(), 0, out);
  const std::vector<std::uint8_t> rtcp = {0x80, 200, 0, 6, 0, 0, 0, 1};
  auto other_type = header(97, 2, 1, true, 0);
  std::vector<std::uint8_t> keep_alive(12);
  std::copy_n(header(98, 2, 1, true, 0).begin(), 12, keep_alive.begin());
  gate.take(rtcp.data(), rtcp.size(), 0, out);
  gate.take(other_type.data(), other_type.size(), 0, out);
  gate.take(keep_alive.data(), keep_alive.size(), 0, out);
  ASSERT_EQ(out.packets.size(), 1u);
  EXPECT_EQ(out.packets[0], rtcp);
  EXPECT_EQ(out.dropped_packets, 0u);
  EXPECT_EQ(gate.held_bytes(), first.size());
  auto last = header(98, 2, 1, true, 0);
  gate.take(last.data(), last.size(), 0, out);
  ASSERT_EQ(out.packets.size(), 3u);
  EXPECT_EQ(out.packets[1], std::vector<std::uint8_t>(first.begin(), first.end()));
}

// A picture of any size goes on whole once all its packets up to its marker came in order (the
// window counts from the first number missing, never from the picture's first packet), and a
// packet lost in its middle drops it whole.
TEST(PictureGate, APictureOfAnySizeGoesOnWhole) {
  for (const int size : {65, 200, 1500}) {
    for (const bool hole : {false, true}) {
      v::PictureGate gate({98});
      v::PictureGate::Out out;
      std::int64_t now = 0;
      std::uint16_t seq = 60000;  // the numbers wrap inside the second picture
      for (int picture = 0; picture < 3; ++picture) {
        for (int k = 0; k < size; ++k, ++seq) {
          if (hole && picture == 1 && k == size / 2) continue;
          const auto h = gate_packet({1, seq, static_cast<std::uint32_t>(picture * 3000), k == size - 1,
                                      static_cast<std::uint8_t>(picture == 0 && k == 0 ? 7 : 1), picture != 1});
          gate.take(h.data(), h.size(), now += 100'000, out);
        }
      }
      const std::size_t whole = hole ? 2u * size : 3u * size;
      EXPECT_EQ(out.packets.size(), whole) << size << " " << hole;
      EXPECT_EQ(out.dropped_pictures, hole ? 1u : 0u) << size;
      EXPECT_EQ(gate.held_packets(), 0u) << size;
    }
  }
}

// A sender that sets no marker: a picture goes on as the next one's first packet comes, its last
// packet marked for those after the gate; never on a silence alone (the rest of it may still come:
// a stall inside a picture, or a lost packet near its end), however long.
TEST(PictureGate, ASenderWithoutMarkersHasAPictureHandedWhenTheNextBegins) {
  v::PictureGate gate({98});
  v::PictureGate::Out out;
  const std::int64_t t = 5'000'000;
  for (auto [seq, stamp] : {std::pair{1, 0}, {2, 0}, {3, 9}, {4, 9}}) {
    auto h = header(98, static_cast<std::uint16_t>(seq), 1, false, static_cast<std::uint32_t>(stamp));
    gate.take(h.data(), h.size(), t, out);
  }
  ASSERT_EQ(out.packets.size(), 2u);
  EXPECT_FALSE(out.packets[0][1] & 0x80);
  EXPECT_TRUE(out.packets[1][1] & 0x80);
  EXPECT_EQ(gate.next_due(), -1);
  gate.idle(t + 10 * v::PictureGate::kSilenceNs, out);
  EXPECT_EQ(out.packets.size(), 2u);
  // The rest of it after the stall joins it; it goes once the next picture begins.
  for (auto [seq, stamp] : {std::pair{5, 9}, {6, 18}}) {
    auto h = header(98, static_cast<std::uint16_t>(seq), 1, false, static_cast<std::uint32_t>(stamp));
    gate.take(h.data(), h.size(), t + 11 * v::PictureGate::kSilenceNs, out);
  }
  ASSERT_EQ(out.packets.size(), 5u);
  EXPECT_EQ((out.packets[4][2] << 8) | out.packets[4][3], 5);
  EXPECT_TRUE(out.packets[4][1] & 0x80);
  EXPECT_FALSE(out.packets[3][1] & 0x80);
  EXPECT_EQ(out.dropped_packets, 0u);
  // A packet lost near a picture's end, a long silence after it: nothing of that picture goes.
  for (auto [seq, stamp] : {std::pair{7, 18}, {9, 18}}) {
    auto h = header(98, static_cast<std::uint16_t>(seq), 1, false, static_cast<std::uint32_t>(stamp));
    gate.take(h.data(), h.size(), t + 12 * v::PictureGate::kSilenceNs, out);
  }
  gate.idle(t + 20 * v::PictureGate::kSilenceNs, out);
  EXPECT_EQ(out.packets.size(), 5u);
  EXPECT_EQ(gate.next_due(), -1);
}

// A new camera's keyframe, the followed one silent: followed once the silence is kSilenceNs long,
// by `idle` then, not only when the new camera's next packet comes.
TEST(PictureGate, ANewCameraIsFollowedWhenTheSilenceEnds) {
  v::PictureGate gate({98});
  v::PictureGate::Out out;
  const std::int64_t t = 1'000'000'000;
  auto old = header(98, 1, 1, true, 0);
  gate.take(old.data(), old.size(), t, out);
  auto sps = header(98, 700, 2, false, 50, 7);
  auto idr = header(98, 701, 2, true, 50, 5);
  auto next = header(98, 702, 2, true, 60);
  gate.take(sps.data(), sps.size(), t + 10'000'000, out);
  EXPECT_EQ(gate.next_due(), -1);  // its first picture not whole yet
  gate.take(idr.data(), idr.size(), t + 11'000'000, out);
  EXPECT_EQ(gate.next_due(), -1);  // one picture: no stream yet
  gate.take(next.data(), next.size(), t + 44'000'000, out);
  ASSERT_EQ(out.packets.size(), 1u);
  EXPECT_EQ(gate.next_due(), t + v::PictureGate::kSilenceNs);
  gate.idle(t + v::PictureGate::kSilenceNs - 1, out);
  EXPECT_EQ(out.packets.size(), 1u);
  gate.idle(t + v::PictureGate::kSilenceNs, out);
  ASSERT_EQ(out.packets.size(), 4u);
  EXPECT_EQ((out.packets[3][2] << 8) | out.packets[3][3], 702);
  EXPECT_EQ(gate.next_due(), -1);
}

TEST(RtpWatch, ASenderRestartedFarBackIsFollowed) {
  v::RtpWatch watch({98});
  for (std::uint16_t s = 1000; s < 1002; ++s) {
    auto h = header(98, s, 1, s == 1001, 0);
    watch.look(h.data(), h.size());
  }
  auto late = header(98, 1001 - 10, 1, false, 9);
  watch.look(late.data(), late.size());
  EXPECT_FALSE(watch.new_picture());  // a late one: nothing new
  auto restarted = header(98, 0, 1, false, 90);
  watch.look(restarted.data(), restarted.size());
  EXPECT_TRUE(watch.new_picture());
  auto end = header(98, 1, 1, true, 90);
  watch.look(end.data(), end.size());
  EXPECT_TRUE(watch.picture_ended());
}

// A new sender taken while the followed one's last picture never ended (its marker lost) gets an
// input of its own, even numbered just ahead: the part the old input holds is dropped there.
TEST(SenderRule, ANewSenderAfterACutPictureIsFresh) {
  constexpr std::int64_t kPause = 1'000'000;
  for (bool cut : {false, true}) {
    v::SenderRule rule({98}, kPause);
    std::uint16_t seq = 100;
    std::int64_t now = 0;
    pictures_of(rule, 1, seq, 3, now);
    if (cut) {
      auto h = header(98, seq++, 1, false, 77);
      rule.look(h.data(), h.size(), now);
    }
    ++seq;
    pictures_of(rule, 2, seq, 3, now);
    std::vector<std::vector<std::uint8_t>> held;
    bool fresh = false;
    ASSERT_TRUE(rule.take_over(now + 2 * kPause, &held, &fresh));
    EXPECT_EQ(fresh, cut);
  }
}

// A picture that never ends (tiny packets, no marker), or numbers coming backwards: what is held
// stays within the packet and byte bounds, and what is dropped is counted.
TEST(PictureGate, HoldsWithinBounds) {
  for (int step : {1, -1}) {
    v::PictureGate gate({98});
    v::PictureGate::Out out;
    std::size_t went = 0;
    const int count = 3 * static_cast<int>(v::PictureGate::kHeldPackets);
    for (int k = 0; k < count; ++k) {
      auto h = header(98, static_cast<std::uint16_t>(30000 + step * k), 1, false, 5);
      gate.take(h.data(), h.size(), 0, out);
      ASSERT_LE(gate.held_packets(), v::PictureGate::kHeldPackets);
      ASSERT_LE(gate.held_bytes(), v::PictureGate::kHeldBytes);
    }
    went = out.packets.size();
    EXPECT_EQ(went, 0u);
    EXPECT_EQ(out.dropped_packets + gate.held_packets(), static_cast<std::size_t>(count));
  }
}

namespace {

// A camera's stream through a path that loses, repeats and reorders packets (a fixed seed each):
// 90 pictures, a keyframe (parameter sets, then an IDR slice in 12 fragments) every 30, P pictures
// of 1-12 packets between, 0.5 ms apart within a picture, 33 ms between pictures.
struct PathRun {
  std::vector<std::vector<int>> handed;  // per picture: the parts handed on, in order
  bool in_order = true;                  // the handed packets' numbers only rise
  std::vector<bool> whole;               // per picture: none of its packets lost
  std::vector<bool> headless;            // per picture: its first packet lost
  std::size_t gone = 0;                  // pictures of which no packet came (nothing to count)
  std::size_t dropped_pictures = 0;
  std::size_t held_packets = 0;
};

PathRun through_a_path(unsigned seed, bool markers, double loss, double repeat, double jitter_ms) {
  constexpr int kPictures = 90, kGop = 30;
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  struct Arrival {
    double at_ms;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Arrival> arrivals;
  std::map<int, std::pair<int, int>> part_of;  // number: picture, part
  PathRun run;
  std::uint16_t seq = 40000;  // across the wrap
  for (int picture = 0; picture < kPictures; ++picture) {
    const bool key = picture % kGop == 0;
    const int parts = key ? 13 : 1 + static_cast<int>(random() % 12);
    bool whole = true, came = false;
    for (int part = 0; part < parts; ++part) {
      const bool last = part == parts - 1;
      std::uint8_t type = 1;
      if (key) type = part == 0 ? kStapParameterSets : part == 1 ? kIdrFirst : last ? kIdrLast : kIdrMiddle;
      auto bytes = gate_packet({7, seq, static_cast<std::uint32_t>(picture * 3000), markers && last, type});
      if (!key && parts > 1) {  // a P slice in fragments
        bytes[12] = 0x5C;
        bytes.push_back(static_cast<std::uint8_t>((part == 0 ? 0x80 : last ? 0x40 : 0) | 1));
      }
      part_of[seq] = {picture, part};
      ++seq;
      const double at = picture * 33.0 + part * 0.5;
      if (picture > 0 && unit(random) < loss) {
        whole = false;
        if (part == 0) run.headless.resize(static_cast<std::size_t>(picture) + 1, false), run.headless[picture] = true;
        continue;
      }
      arrivals.push_back({at + unit(random) * jitter_ms, bytes});
      came = true;
      if (picture > 0 && unit(random) < repeat) arrivals.push_back({at + unit(random) * 3 * jitter_ms, bytes});
    }
    run.whole.push_back(whole);
    run.headless.resize(run.whole.size(), false);
    if (!came) ++run.gone;
  }
  std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.at_ms < b.at_ms; });
  v::PictureGate gate({98});
  v::PictureGate::Out out;
  for (const Arrival& a : arrivals) {
    const auto now = static_cast<std::int64_t>(a.at_ms * 1e6);
    while (gate.next_due() >= 0 && gate.next_due() <= now) gate.idle(gate.next_due(), out);
    gate.take(a.bytes.data(), a.bytes.size(), now, out);
  }
  run.handed.resize(kPictures);
  int previous = -1;
  for (const auto& p : out.packets) {
    const int number = (p[2] << 8) | p[3];
    const auto [picture, part] = part_of.at(number);
    const int rank = number >= 40000 ? number - 40000 : number + 65536 - 40000;
    run.in_order = run.in_order && rank > previous;
    previous = rank;
    run.handed[static_cast<std::size_t>(picture)].push_back(part);
  }
  run.dropped_pictures = out.dropped_pictures;
  run.held_packets = gate.held_packets();
  return run;
}

}  // namespace

// Whatever the path does: pictures go on whole and in order, every one a decoder can use (it and
// every picture since its keyframe whole) goes on, the others are counted as dropped, and nothing
// stalls (a stream's start reordered too).
TEST(PictureGate, ALossyReorderingPathGivesEveryDecodablePictureWhole) {
  struct Path {
    bool markers;
    double loss, repeat, jitter_ms;
  };
  for (const Path path : {Path{true, 0, 0, 0}, Path{true, 0, 0, 3}, Path{true, 0.01, 0.02, 3}, Path{true, 0.03, 0.02, 2},
                          Path{false, 0, 0, 0}, Path{false, 0.01, 0.02, 3}}) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE(::testing::Message() << "markers " << path.markers << " loss " << path.loss << " jitter "
                                        << path.jitter_ms << " seed " << seed);
      const PathRun run = through_a_path(seed, path.markers, path.loss, path.repeat, path.jitter_ms);
      ASSERT_TRUE(run.in_order);
      const std::size_t last = run.whole.size() - 1;
      bool decodable = false;
      std::size_t handed = 0;
      for (std::size_t picture = 0; picture < run.whole.size(); ++picture) {
        decodable = (picture % 30 == 0 || decodable) && run.whole[picture];
        const auto& parts = run.handed[picture];
        for (std::size_t k = 0; k < parts.size(); ++k) ASSERT_EQ(parts[k], static_cast<int>(k)) << picture;
        if (!parts.empty()) {
          ++handed;
          ASSERT_TRUE(decodable) << "picture " << picture << " handed";
        } else if (decodable && picture != last) {
          // Without markers a picture ends where the next begins: that one's head lost, the
          // missing packet could be either's.
          const bool next_headless = !path.markers && run.headless[picture + 1];
          ASSERT_TRUE(next_headless) << "picture " << picture << " not handed";
        }
      }
      // The last picture: without markers it never ends; with a loss it may be held still.
      if (path.markers && run.held_packets == 0) {
        EXPECT_LE(run.dropped_pictures + handed, run.whole.size());
        EXPECT_GE(run.dropped_pictures + handed + run.gone, run.whole.size());
      }
      if (path.loss == 0) { EXPECT_EQ(handed, path.markers ? run.whole.size() : last); }
    }
  }
}
