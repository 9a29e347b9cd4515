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

std::array<std::uint8_t, 12> header(std::uint8_t type, std::uint16_t seq, std::uint32_t ssrc, bool marker) {
  return {0x80,
          static_cast<std::uint8_t>((marker ? 0x80 : 0) | type),
          static_cast<std::uint8_t>(seq >> 8),
          static_cast<std::uint8_t>(seq),
          0, 0, 0, 0,
          static_cast<std::uint8_t>(ssrc >> 24),
          static_cast<std::uint8_t>(ssrc >> 16),
          static_cast<std::uint8_t>(ssrc >> 8),
          static_cast<std::uint8_t>(ssrc)};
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

TEST(RtpWatch, PayloadTypesOfAMediaLine) {
  using T = std::vector<std::uint8_t>;
  EXPECT_EQ(v::media_payload_types("m=video 5004 RTP/AVP 98"), T{98});
  EXPECT_EQ(v::media_payload_types("m=video 5004 RTP/AVP 96 98\r"), (T{96, 98}));
  EXPECT_EQ(v::media_payload_types("m=video 5004 RTP/AVP 96 128 1000 x 0"), (T{96, 0}));
  EXPECT_EQ(v::media_payload_types("a=rtpmap:98 H264/90000"), T{});
  EXPECT_EQ(v::media_payload_types("m=video"), T{});
}

}  // namespace
