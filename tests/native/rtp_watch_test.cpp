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
