/*
 * Drives ParserState with hand-built byte streams and checks how it cuts them into frames. Data
 * goes in through feed in chunks of arbitrary size, and next then hands back one Cut at a time, so
 * a caller repeats it until the kind is None. Bytes that cannot start a frame come back as cuts
 * too, while counters and the length expectation are read straight from the parser's public
 * fields.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tarvik/orvo/mavlink/mavlink_parser.hpp"

using tarvik::orvo::mavlink::Cut;
using tarvik::orvo::mavlink::ParserState;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A version 1 frame with a payload of n bytes (checksum bytes are not looked at here).
Bytes v1_frame(std::uint8_t n, std::uint8_t seq = 7) {
  // Six header bytes, the payload and two trailing bytes make n + 8, so v1_frame(5) is 13 bytes
  // long.
  Bytes f = {254, n, seq, 1, 2, 204};
  for (int i = 0; i < n; ++i) f.push_back(static_cast<std::uint8_t>(i + 1));
  f.push_back(0xAA);
  f.push_back(0xBB);
  return f;
}

// Ten header bytes, the payload and two checksum bytes make n + 12. Bit 0 of flags adds a 13-byte
// signature, so v2_frame(4, 1) is 10 + 4 + 2 + 13 = 29 bytes.
Bytes v2_frame(std::uint8_t n, std::uint8_t flags) {
  Bytes f = {253, n, flags, 0, 9, 1, 2, 204, 0, 0};
  for (int i = 0; i < n; ++i) f.push_back(static_cast<std::uint8_t>(i));
  f.push_back(0x11);
  f.push_back(0x22);
  if (flags & 1)
    for (int i = 0; i < 13; ++i) f.push_back(static_cast<std::uint8_t>(0x40 + i));
  return f;
}

}  // namespace

TEST(ParserState, WholeFrameInOneChunk) {
  ParserState p;
  Bytes f = v1_frame(5);
  p.feed(f);
  EXPECT_EQ(p.total_bytes_received, f.size());
  Cut c = p.next();
  ASSERT_EQ(c.kind, Cut::Kind::Frame);
  EXPECT_EQ(c.frame, f);
  EXPECT_EQ(p.buf_len(), 0u);
  // With the frame cut, the expectation is 8 again, the size of a version 1 frame without payload.
  EXPECT_EQ(p.expected_length, 8);
  EXPECT_EQ(p.next().kind, Cut::Kind::None);
  p.reclaim_if_drained();
  EXPECT_EQ(p.buf_index, 0u);
  EXPECT_TRUE(p.buf.empty());
}

TEST(ParserState, ByteByByteAndBytesNeeded) {
  ParserState p;
  EXPECT_EQ(p.bytes_needed(), 8);
  Bytes f = v1_frame(5);  // 13 bytes
  for (std::size_t i = 0; i + 1 < f.size(); ++i) {
    p.feed({&f[i], 1});
    EXPECT_EQ(p.next().kind, Cut::Kind::None);
    int buffered = static_cast<int>(i + 1);
    // Until three bytes are buffered the target is the 8-byte minimum; after that it is the real
    // length. Two bytes buffered leave 6 to go, three leave 13 - 3 = 10, so the count can rise.
    EXPECT_EQ(p.bytes_needed(), buffered < 3 ? 8 - buffered : 13 - buffered) << i;
  }
  EXPECT_EQ(p.bytes_needed(), 1);
  p.feed({&f.back(), 1});
  Cut c = p.next();
  ASSERT_EQ(c.kind, Cut::Kind::Frame);
  EXPECT_EQ(c.frame, f);
}

TEST(ParserState, TwoFramesOneChunk) {
  ParserState p;
  Bytes a = v1_frame(0), b = v1_frame(3, 8);
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  p.feed(both);
  EXPECT_EQ(p.next().frame, a);  // an empty payload is still a frame
  EXPECT_EQ(p.next().frame, b);
  EXPECT_EQ(p.next().kind, Cut::Kind::None);
}

TEST(ParserState, BadStartBytesReportFirstOfRun) {
  ParserState p;
  Bytes in = {0x41, 0x42, 0x43, 0x44};
  Bytes f = v1_frame(2);
  in.insert(in.end(), f.begin(), f.end());
  p.feed(in);
  Cut c = p.next();
  EXPECT_EQ(c.kind, Cut::Kind::BadPrefix);
  EXPECT_EQ(c.byte, 0x41);
  EXPECT_TRUE(p.have_prefix_error);
  // The rest of the run is still consumed byte by byte but not counted, so four bad bytes add one
  // error.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.next().kind, Cut::Kind::Dropped);
  EXPECT_EQ(p.total_receive_errors, 1u);
  EXPECT_EQ(p.next().frame, f);
  EXPECT_FALSE(p.have_prefix_error);
  // a new run after a good start is reported again
  Bytes again = {0x00, 0x01};
  p.feed(again);
  EXPECT_EQ(p.next().kind, Cut::Kind::BadPrefix);
  EXPECT_EQ(p.next().kind, Cut::Kind::Dropped);
  EXPECT_EQ(p.total_receive_errors, 2u);
}

TEST(ParserState, RobustReportsEveryBadByte) {
  ParserState p;
  p.robust_parsing = true;
  Bytes in = {0x41, 0x42, 0x43};
  p.feed(in);
  // In robust mode a bad byte does not open a run, so nothing is suppressed and three bytes count
  // as three errors.
  for (std::uint8_t b : in) {
    Cut c = p.next();
    EXPECT_EQ(c.kind, Cut::Kind::BadPrefix);
    EXPECT_EQ(c.byte, b);
    EXPECT_EQ(p.expected_length, 8);
  }
  EXPECT_EQ(p.total_receive_errors, 3u);
  EXPECT_FALSE(p.have_prefix_error);
}

TEST(ParserState, Version2LengthsAndFlags) {
  ParserState p;
  Bytes signed_frame = v2_frame(4, 1);
  ASSERT_EQ(signed_frame.size(), 4u + 25u);
  p.feed({signed_frame.data(), signed_frame.size() - 1});
  EXPECT_EQ(p.next().kind, Cut::Kind::None);
  EXPECT_EQ(p.expected_length, 29);
  p.feed({&signed_frame.back(), 1});
  Cut c = p.next();
  ASSERT_EQ(c.kind, Cut::Kind::Frame);
  EXPECT_EQ(c.frame, signed_frame);
  // After a version 2 frame the minimum is 12, ten header bytes plus two checksum bytes, not 8.
  EXPECT_EQ(p.expected_length, 12);

  // The following version 1 frame is only 9 bytes, so a leftover minimum of 12 must not hold it
  // back.
  Bytes bad = v2_frame(3, 0x02), next = v1_frame(1);
  p.feed(bad);
  p.feed(next);
  c = p.next();
  EXPECT_EQ(c.kind, Cut::Kind::BadFlags);
  EXPECT_EQ(c.incompat_flags, 0x02);
  EXPECT_EQ(c.frame, bad);  // consumed all the same
  EXPECT_EQ(p.next().frame, next);
}

TEST(ParserState, ConsumedPrefixIsCompacted) {
  // Chunks that never end on a frame boundary: the buffer never drains, so only compaction
  // keeps it from growing.
  ParserState p;
  Bytes stream;
  for (int i = 0; i < 3000; ++i) {
    Bytes f = v1_frame(100, static_cast<std::uint8_t>(i));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  std::size_t frames = 0;
  for (std::size_t at = 0; at < stream.size(); at += 100) {
    std::size_t n = std::min<std::size_t>(100, stream.size() - at);
    p.feed({stream.data() + at, n});
    for (Cut c = p.next(); c.kind != Cut::Kind::None; c = p.next()) {
      ASSERT_EQ(c.kind, Cut::Kind::Frame);
      // The sequence byte wraps, so frame 256 carries 0 again; the cast applies the same wrap to
      // the counter.
      ASSERT_EQ(c.frame[2], static_cast<std::uint8_t>(frames));
      ++frames;
    }
    p.reclaim_if_drained();
    EXPECT_LE(p.buf.size(), ParserState::kCompactAt + 200);
  }
  EXPECT_EQ(frames, 3000u);
  EXPECT_EQ(p.total_bytes_received, stream.size());
}
