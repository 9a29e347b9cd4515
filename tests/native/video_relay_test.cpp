// The relay's book of the pictures that went into its channel, in the order they went: what a
// picture handed without a time is placed by.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tarvik/video/runtime/rtp_relay.hpp"
#include "video_test_util.hpp"

namespace av = tarvik::video::av;

namespace {

// An RTP packet of one unit (a slice, type 1) of `payload_type`.
std::vector<std::uint8_t> relay_test_packet(std::uint16_t seq, std::uint32_t stamp, bool marker,
                                            std::uint8_t payload_type = 96) {
  std::vector<std::uint8_t> p = {0x80, static_cast<std::uint8_t>(payload_type | (marker ? 0x80 : 0)),
                                 static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                                 static_cast<std::uint8_t>(stamp >> 24), static_cast<std::uint8_t>(stamp >> 16),
                                 static_cast<std::uint8_t>(stamp >> 8), static_cast<std::uint8_t>(stamp),
                                 0x12, 0x34, 0x56, 0x78, 0x41, 0x9a, 0x02, 0x03};
  return p;
}

// Sends the packets to the relay's RTP port one at a time, each read out of its channel (so it
// went into it) before the next is sent: no socket buffer fills, however slow the relay's turn.
void relay_test_pass(av::RtpRelay& relay, int port, const std::vector<std::vector<std::uint8_t>>& packets) {
  const av::RtpRelay::Ends ends = relay.attach();
  const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(tx, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(::sendto(tx, packets[i].data(), packets[i].size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(packets[i].size()));
    pollfd fd{ends.rtp, POLLIN, 0};
    ASSERT_EQ(::poll(&fd, 1, 5000), 1) << i;
    std::uint8_t got[64];
    ASSERT_EQ(::recv(ends.rtp, got, sizeof got, 0), static_cast<ssize_t>(packets[i].size())) << i;
    EXPECT_EQ(got[3], packets[i][3]) << i;
  }
  ::close(tx);
  ::close(ends.rtp);
  ::close(ends.rtcp);
}

struct RelayTestSession {
  int port = video_test::free_rtp_port();
  std::string sdp = "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=t\nc=IN IP4 127.0.0.1\nt=0 0\nm=video " +
                    std::to_string(port) + " RTP/AVP 96\na=rtpmap:96 H264/90000\n";
  video_test::TempFile file{".sdp", reinterpret_cast<const unsigned char*>(sdp.data()), sdp.size()};
};

}  // namespace

// Pictures lost whole, a picture whose first packet was lost, a packet of another payload type and
// a late one between them: the picture after each is the next one of the stream that began to go
// into the channel, counted as the demuxer counts times (from the first timestamp); none after
// the newest, nor after one that never went.
TEST(VideoRelay, ThePictureAfterOneIsTheNextOfTheStreamThatWentIntoTheChannel) {
  RelayTestSession session;
  av::RtpRelay relay(session.file.path, 3.0, false, false);
  ASSERT_EQ(relay.pts_after(av::RtpRelay::kNoTime), av::RtpRelay::kNoTime);  // none went yet
  const std::uint32_t base = 0xFFFFF000u;  // the stamps wrap
  relay_test_pass(relay, session.port, {
      relay_test_packet(10, base, false), relay_test_packet(11, base, true),
      relay_test_packet(12, base + 3000, true),
      // 13: the picture at base + 6000, lost whole
      relay_test_packet(14, 0x55555555u, true, 97),  // another payload type
      // 15: the first packet of the picture at base + 9000, lost
      relay_test_packet(16, base + 9000, false), relay_test_packet(17, base + 9000, true),
      relay_test_packet(11, base, true),  // a late copy of the first picture's packet
      relay_test_packet(18, base + 12000, true)});
  if (HasFatalFailure()) return;
  EXPECT_EQ(relay.pts_after(av::RtpRelay::kNoTime), 0);
  EXPECT_EQ(relay.pts_after(0), 3000);
  EXPECT_EQ(relay.pts_after(3000), 9000);  // past the one lost whole and the other payload type
  EXPECT_EQ(relay.pts_after(9000), 12000);  // past the late one
  EXPECT_EQ(relay.pts_after(12000), av::RtpRelay::kNoTime);  // the newest
  EXPECT_EQ(relay.pts_after(6000), av::RtpRelay::kNoTime);   // never went
  EXPECT_TRUE(relay.holed(9000));  // its first packet lost
  EXPECT_FALSE(relay.holed(3000));
}

// A sender going on after a gap in its numbers with its timestamps from an earlier point (as
// from its start again), then a late packet and, far behind its numbers, a picture of its own:
// each picture of the stream that began to go in follows the one before, whatever times came
// before; only the late one begins none.
TEST(VideoRelay, PicturesAtTimesSeenBeforeFollowInTheOrderTheyWent) {
  RelayTestSession session;
  av::RtpRelay relay(session.file.path, 3.0, false, false);
  const std::uint32_t base = 90000;
  relay_test_pass(relay, session.port, {
      relay_test_packet(10, base, true), relay_test_packet(11, base + 3000, true),
      relay_test_packet(12, base + 6000, true),
      relay_test_packet(312, base, false), relay_test_packet(313, base, true),  // from the start again
      relay_test_packet(311, base + 6000, true),                                // late
      relay_test_packet(314, base + 3000, true),
      relay_test_packet(100, base + 30000, true)});  // far behind: no late one
  if (HasFatalFailure()) return;
  EXPECT_EQ(relay.pts_after(6000), 0);
  EXPECT_EQ(relay.pts_after(0), 3000);  // the newest picture at that time
  EXPECT_EQ(relay.pts_after(3000), 30000);
}

// A sender whose timestamps are all 0 so far: the demuxer has no base yet and counts its pictures
// at 0, and so does the relay.
TEST(VideoRelay, PicturesStampedZeroAreAtZero) {
  RelayTestSession session;
  av::RtpRelay relay(session.file.path, 3.0, false, false);
  relay_test_pass(relay, session.port, {relay_test_packet(1, 0, true), relay_test_packet(2, 0, true)});
  if (HasFatalFailure()) return;
  EXPECT_EQ(relay.pts_after(av::RtpRelay::kNoTime), 0);
  EXPECT_EQ(relay.pts_after(0), av::RtpRelay::kNoTime);
}

// More pictures than the book keeps: the channel's first is forgotten (none is told for it), the
// newest are still placed one after another.
TEST(VideoRelay, TheFirstPictureIsForgottenBeyondTheBook) {
  RelayTestSession session;
  av::RtpRelay relay(session.file.path, 3.0, false, false);
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::uint32_t n = 0; n < 1100; ++n) packets.push_back(relay_test_packet(static_cast<std::uint16_t>(n), 1 + 3000 * n, true));
  relay_test_pass(relay, session.port, packets);
  if (HasFatalFailure()) return;
  EXPECT_EQ(relay.pts_after(av::RtpRelay::kNoTime), av::RtpRelay::kNoTime);
  EXPECT_EQ(relay.pts_after(0), av::RtpRelay::kNoTime);
  EXPECT_EQ(relay.pts_after(3000 * 1098), 3000 * 1099);
}
