// What a live input learns from the RTP headers it peeks at: the stream's packets (its payload
// types) and the end of a picture (a marker that directly follows the same sender's packet).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tarvik/video/rtp_watch.hpp"

namespace v = tarvik::video;

namespace {

// An RTP packet carrying one byte of a unit of type `unit` (1: a slice), timestamp `stamp`.
std::array<std::uint8_t, 13> header(std::uint8_t type, std::uint16_t seq, std::uint32_t ssrc, bool marker,
                                    std::uint32_t stamp = 0, std::uint8_t unit = 1) {
  return {0x80,
          static_cast<std::uint8_t>((marker ? 0x80 : 0) | type),
          static_cast<std::uint8_t>(seq >> 8),
          static_cast<std::uint8_t>(seq),
          static_cast<std::uint8_t>(stamp >> 24),
          static_cast<std::uint8_t>(stamp >> 16),
          static_cast<std::uint8_t>(stamp >> 8),
          static_cast<std::uint8_t>(stamp),
          static_cast<std::uint8_t>(ssrc >> 24),
          static_cast<std::uint8_t>(ssrc >> 16),
          static_cast<std::uint8_t>(ssrc >> 8),
          static_cast<std::uint8_t>(ssrc),
          static_cast<std::uint8_t>(0x40 | unit)};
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

// A sender other than the first that begins with a sequence parameter set (alone, first in an
// aggregate, after a delimiter in one, or as the first fragment) is a new sender; its other
// packets, and the first sender's parameter sets, are not.
TEST(RtpWatch, ANewSenderBeginsWithParameterSets) {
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
  for (const Start& s : starts) {
    v::RtpWatch watch({98});
    auto first = with_payload(1, {0x67, 0x42}, 7);
    EXPECT_FALSE(watch.starts_sender(first.data(), first.size(), first.size()));  // no sender yet
    watch.look(first.data(), first.size());
    auto p = with_payload(2, s.payload);
    EXPECT_EQ(watch.starts_sender(p.data(), p.size(), p.size()), s.starts) << int(s.payload[0]);
  }
  // Header extension and CSRCs are passed over to reach the payload.
  v::RtpWatch watch({98});
  auto first = with_payload(1, {0x41}, 7);
  watch.look(first.data(), first.size());
  auto h = header(98, 3, 2, false, 5);
  std::vector<std::uint8_t> p(h.begin(), h.begin() + 12);
  p[0] = 0x80 | 0x10 | 0x01;                          // extension, one CSRC
  p.insert(p.end(), {0, 0, 0, 1});                    // the CSRC
  p.insert(p.end(), {0xBE, 0xDE, 0x00, 0x01, 1, 2, 3, 4});  // extension of one word
  p.push_back(0x67);
  EXPECT_EQ(v::first_unit_type(p.data(), p.size()), 7);
  EXPECT_EQ(v::first_unit_type(p.data(), p.size() - 5), -1);
  EXPECT_TRUE(watch.starts_sender(p.data(), p.size(), p.size()));
}

// A sender whose numbers run ahead of the queue's is taken by it: no new sender, also when its
// parameter sets come; one that starts behind it afterwards is.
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

TEST(RtpWatch, ASenderAheadIsNoNewSender) {
  v::RtpWatch watch({98});
  auto a = header(98, 100, 1, false, 5);
  watch.look(a.data(), a.size());
  auto ahead = header(98, 1100, 2, false, 6, 7);  // SPS, ahead
  EXPECT_FALSE(watch.starts_sender(ahead.data(), ahead.size(), ahead.size()));
  watch.look(ahead.data(), ahead.size());
  auto old_sender = header(98, 101, 1, false, 7, 7);  // the first sender again, now behind
  EXPECT_TRUE(watch.starts_sender(old_sender.data(), old_sender.size(), old_sender.size()));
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

namespace {
std::vector<std::uint8_t> sps_packet(std::uint16_t seq, std::uint32_t ssrc, bool marker = false) {
  auto h = header(98, seq, ssrc, marker, 5, 7);
  return {h.begin(), h.end()};
}
}  // namespace

// The same sender jumping back beyond what a queue could hold back, with parameter sets, may be
// a restarted camera; a small step back (a late packet) is not.
TEST(RtpWatch, ASameSenderFarBehindWithParameterSetsMayStartAfresh) {
  v::RtpWatch watch({98});
  auto a = header(98, 5000, 1, false, 5);
  watch.look(a.data(), a.size());
  for (const auto& [back, starts] : std::vector<std::pair<int, bool>>{
           {1, false}, {v::kRestartJump, false}, {v::kRestartJump + 1, true}, {500, true}, {-5, false}}) {
    auto p = sps_packet(static_cast<std::uint16_t>(5000 - back), 1);
    EXPECT_EQ(watch.starts_sender(p.data(), p.size(), p.size()), starts) << back;
  }
}

// Every state of a trial: undecided while the new sender's picture is incomplete and the old
// sender has not gone on; established by a whole picture that outnumbers the old sender's
// packets; a stray once the old sender goes on. Packets: (sender 1 = old at 1000, 2 = new at 400).
TEST(SenderTrial, StatesOfAStartingSender) {
  using V = v::SenderTrial::Verdict;
  struct P {
    std::uint32_t ssrc;
    std::uint16_t seq;
    bool marker;
  };
  struct Trial {
    const char* name;
    bool first_marker;
    std::vector<P> behind;
    V verdict;
  };
  const std::vector<Trial> trials = {
      {"alone", false, {}, V::kUndecided},
      {"whole_picture_in_one", true, {}, V::kEstablished},
      {"picture_growing", false, {{2, 401, false}, {2, 402, false}}, V::kUndecided},
      {"picture_whole_old_quiet", false, {{2, 401, false}, {2, 402, true}}, V::kEstablished},
      {"whole_with_late_old_packet", false, {{2, 401, false}, {1, 999, false}, {2, 402, true}}, V::kEstablished},
      {"whole_old_going_on_less", false, {{2, 401, false}, {1, 1001, false}, {2, 402, true}}, V::kEstablished},
      {"old_goes_on", false, {{1, 1001, false}, {1, 1002, false}, {1, 1003, true}}, V::kStray},
      {"old_goes_on_two", false, {{1, 1001, false}, {1, 1002, false}}, V::kUndecided},
      {"picture_ended_after_a_lost_packet", false, {{2, 402, true}}, V::kEstablished},
      {"new_sender_numbers_back_again", false, {{2, 399, true}}, V::kUndecided},
      {"other_sender_outnumbers", false, {{3, 401, true}, {3, 402, true}, {3, 403, true}}, V::kStray},
      {"other_sender_two", false, {{3, 401, true}, {3, 402, true}}, V::kUndecided},
      {"old_goes_on_after_a_gap", false, {{1, 1300, false}, {1, 1301, false}, {1, 1302, true}}, V::kStray},
      {"whole_beside_another", false, {{3, 7, false}, {2, 401, false}, {2, 402, true}}, V::kEstablished},
      {"old_outnumbers_whole", false, {{1, 1001, false}, {1, 1002, false}, {2, 401, true}, {1, 1003, false}},
       V::kStray},
  };
  for (const Trial& t : trials) {
    auto first = sps_packet(400, 2, t.first_marker);
    v::SenderTrial trial(first.data(), first.size(), 1, 1000);
    for (const P& p : t.behind) {
      auto h = header(98, p.seq, p.ssrc, p.marker, 9);
      trial.look(h.data(), h.size());
    }
    EXPECT_EQ(trial.verdict(), t.verdict) << t.name;
    // Made to decide (the socket filling up): the new sender when its packets outnumber the
    // others', else a stray; a decided trial keeps its verdict.
    if (t.verdict != V::kUndecided) {
      EXPECT_EQ(trial.verdict_now(), t.verdict) << t.name;
    }
  }
  for (auto [behind, verdict] : std::vector<std::pair<std::vector<P>, V>>{
           {{{2, 401, false}, {2, 402, false}}, V::kEstablished},
           {{{2, 401, false}, {1, 1001, false}}, V::kEstablished},
           {{{1, 1001, false}, {3, 9, false}}, V::kStray},
           {{{2, 401, false}, {1, 1001, false}, {3, 9, false}}, V::kStray}}) {
    auto first = sps_packet(400, 2, false);
    v::SenderTrial trial(first.data(), first.size(), 1, 1000);
    for (const P& p : behind) {
      auto h = header(98, p.seq, p.ssrc, p.marker, 9);
      trial.look(h.data(), h.size());
    }
    EXPECT_EQ(trial.verdict(), V::kUndecided);
    EXPECT_EQ(trial.verdict_now(), verdict) << behind.size();
  }
  // The same SSRC restarted far behind: its own packets and the old numbers told apart.
  auto first = sps_packet(500, 1);
  v::SenderTrial same(first.data(), first.size(), 1, 1000);
  for (auto p : {header(98, 1001, 1, false), header(98, 501, 1, false), header(98, 502, 1, true)})
    same.look(p.data(), p.size());
  EXPECT_EQ(same.verdict(), V::kEstablished);
}

// The late packets of a sender a fresh input replaced: its SSRC near its last number; with the
// same SSRC restarted, only those nearer the old numbers than the new sender's.
TEST(DepartedSender, LatePacketsOfTheOldSenderOnly) {
  const v::DepartedSender gone{1, 1000};
  v::RtpWatch other({98});
  auto n = header(98, 400, 2, false, 5);
  other.look(n.data(), n.size());
  v::RtpWatch same({98});
  auto s = header(98, 500, 1, false, 5);
  same.look(s.data(), s.size());
  struct C {
    std::uint32_t ssrc;
    std::uint16_t seq;
    bool late_other;  // fresh input following sender 2
    bool late_same;   // ... following sender 1 restarted at 500
  };
  v::RtpWatch none({98});  // the fresh input has followed nothing yet
  struct C2 {
    C c;
    bool late_none;
  };
  // Another SSRC followed: every packet of the departed one, whatever its number (one that
  // goes on sending must not come back in ahead of the new sender's numbers).
  for (const C2& c2 : std::vector<C2>{{{1, 999, true, true}, true},
                                      {{1, 1003, true, true}, true},
                                      {{1, 501, true, false}, false},
                                      {{2, 999, false, false}, false},
                                      {{1, 1000 + v::kRestartJump + 1, true, false}, false},
                                      {{1, 30000, true, false}, false}}) {
    const C& c = c2.c;
    auto h = header(98, c.seq, c.ssrc, false);
    EXPECT_EQ(gone.late(h.data(), h.size(), other), c.late_other) << c.ssrc << " " << c.seq;
    EXPECT_EQ(gone.late(h.data(), h.size(), same), c.late_same) << c.ssrc << " " << c.seq;
    EXPECT_EQ(gone.late(h.data(), h.size(), none), c2.late_none) << c.ssrc << " " << c.seq;
  }
  // The restarted sender's numbers reach the old ones: its packets are all taken.
  v::RtpWatch caught_up({98});
  for (std::uint16_t seq = 500; seq <= 1001; ++seq) {
    auto h = header(98, seq, 1, false, seq);
    EXPECT_FALSE(gone.late(h.data(), h.size(), caught_up)) << seq;
    caught_up.look(h.data(), h.size());
  }
}
