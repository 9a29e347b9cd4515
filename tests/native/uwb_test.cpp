#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvik/core/errors.hpp"
#include "tarvik/orvo/intake/uwb.hpp"
#include "uwb_test_frames.hpp"

using namespace tarvik::orvo::uwb;

namespace {

Bytes drone_heartbeat() { return uwb_test_frames::heartbeat(0x22); }
Bytes drone_location() { return uwb_test_frames::location_response(0x05); }
Bytes state(std::uint8_t mode) { return uwb_test_frames::state_frame(mode); }

}  // namespace

// Each prefix of a valid frame is taken apart without a read past its end: too short for the
// head is an IndexError, too short for the frame a UwbError with the kind's text.
TEST(Uwb, EveryPrefixIsRefusedCleanly) {
  for (const Bytes& frame : {drone_heartbeat(), drone_location(), state(0x10)}) {
    for (std::size_t n = 0; n < frame.size(); ++n) {
      std::vector<std::uint8_t> prefix(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
      if (n < 2) {
        EXPECT_THROW(decode(prefix, nullptr), tarvik::IndexError) << n;
        continue;
      }
      try {
        decode(prefix, nullptr);
        ADD_FAILURE() << "prefix of " << n << " bytes decoded";
      } catch (const UwbError& e) {
        EXPECT_NE(std::string(e.what()).find("Decode len error"), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(decode(frame, nullptr).kind->len, frame.size());
  }
}

TEST(Uwb, DispatchPrintsHeadMismatchesInOrder) {
  std::vector<std::string> lines;
  auto print = [&](std::string_view l) { lines.emplace_back(l); };
  Decoded d = decode(state(0x10), print);
  ASSERT_TRUE(d.state);
  EXPECT_EQ(d.state->translate_mode, "Normal");
  EXPECT_EQ(lines, (std::vector<std::string>{"Uwb decode HeadError: UwbHeartbeat Decode Head error",
                                             "Uwb decode HeadError: UwbLocationResponse Decode Head error"}));
}

TEST(Uwb, DemarcateNeedsAWholeStateFrame) {
  Bytes f = state(0x33);
  Bytes out = demarcate(f);
  EXPECT_EQ(out[2], 0x02);
  EXPECT_EQ(out[17], 0x38);
  EXPECT_EQ(out[127], check_byte(ByteSpan(out).first(127)));
  f.pop_back();
  EXPECT_THROW(demarcate(f), UwbError);
}

TEST(Uwb, FileFrameLengthField) {
  EXPECT_EQ(pack_file(Bytes(kMaxFileData, 1), 0, 0).size(), kMaxFileData + 11);
  EXPECT_THROW(pack_file(Bytes(kMaxFileData + 1, 1), 0, 0), UwbError);
  EXPECT_THROW(pack_file({}, 3, 0), UwbError);
  EXPECT_THROW(pack_file({}, 0, 255), UwbError);
}
