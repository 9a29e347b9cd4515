// The message table: every derived value against the published per-message table, the
// constructor/wire orders, and the stored crc_extra against the standard derivation.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tarvik/core/sha256.hpp"
#include "tarvik/orvo/mavlink/mavlink_codec.hpp"
#include "tarvik/orvo/mavlink/mavlink_table.hpp"
#include "tarvik/orvo/mavlink/mavcrc.hpp"

using namespace tarvik::orvo::mavlink;

namespace {

struct Expected {
  int id;
  const char* name;
  std::size_t payload;
  int crc_extra;
  const char* format;
};

// Identifier, name, payload bytes, crc_extra and format of every message, in module order.
const Expected kExpected[] = {
    {2, "SYSTEM_TIME", 12, 137, "<QI"},
    {69, "MANUAL_CONTROL", 11, 243, "<hhhhHB"},
    {71, "MANUAL_CONTROL2", 11, 131, "<hhhhHB"},
    {72, "LOCAL_POSITION", 14, 193, "<hhhhhhh"},
    {101, "OPTITRACK", 189, 15, "<189B"},
    {148, "AUTOPILOT_VERSION", 40, 184, "<II20B12B"},
    {170, "POSITION_CONTROL_SETPOINT", 18, 107, "<ffffBB"},
    {204, "APP_HEARTBEAT", 1, 227, "<B"},
    {206, "REPORT_FLIGHT_DATA", 32, 72, "<fhhhhhhhhhhhhhBB"},
    {207, "REPORT_STATS", 96, 165, "<QQiihhhhHHHHHHH8B16B16BBBBBBBBbBB"},
    {208, "FORMATION_CMD", 29, 118, "<iihhhhhhHHHBBB"},
    {209, "FORMATION_CMD_ACK", 7, 158, "<HHBBB"},
    {252, "CONSOLE", 50, 109, "<50s"},
    {253, "STATUSTEXT", 55, 245, "<IB50s"},
    {213, "FILE_RESPONSE_INFO", 9, 216, "<IIB"},
    {214, "WIFI_SETS", 48, 61, "<IHBB20B20B"},
    {215, "COLOR_TRACK_TARGET", 172, 135, "<IIIIIIB147B"},
    {216, "COLOR_TRACK_TARGET_RET", 24, 159, "<QIIII"},
    {219, "LINE_WALKING", 17, 195, "<IIIIB"},
    {227, "FILE_HEADS", 120, 199, "<II4f6fHB3B16B50s"},
    {228, "PLANE_ACK", 6, 200, "<HBBBB"},
    {229, "PLANE_COMMAND", 20, 174, "<QIHHBBBB"},
    {230, "PLANE_ACK_EXTEND", 73, 150, "<IHBBB64s"},
    {231, "PLANE_STATUS", 98, 103, "<qqqHBBBBBbBB64s"},
    {232, "BROADCAST_PLANE_STATUS", 36, 32, "<16s16sBBBB"},
    {234, "QRRECOGNITE_DEAL", 43, 208, "<dffiiffffBbb"},
    {235, "COLORRECOG", 5, 173, "<BBBBB"},
    {236, "CAMERA", 21, 120, "<ffffHBBB"},
};

// Carries no state of its own; it only turns each row of kExpected into a separate test case.
class MessageRowTest : public ::testing::TestWithParam<Expected> {};

TEST_P(MessageRowTest, DerivedValuesMatchTheTable) {
  const Expected& e = GetParam();
  const MessageDef* d = find_message(e.id);
  // Fatal on purpose, because the lines below dereference d.
  ASSERT_NE(d, nullptr);
  // Compares addresses, so lookup by identifier and lookup by name must reach the very same row,
  // not two equal copies.
  EXPECT_EQ(d, find_message(std::string_view(e.name)));
  EXPECT_EQ(d->name, e.name);
  EXPECT_EQ(d->payload_length, e.payload);
  EXPECT_EQ(d->crc_extra, e.crc_extra);
  EXPECT_EQ(d->format, e.format);

  // Internal consistency: offsets tile the payload, lengths sum to the value count, orders
  // and wire are inverse permutations, wire order is stable by element width.
  std::size_t offset = 0, values = 0;
  // Walks the fields in wire order, with offset and values holding the sums over the fields
  // already passed. For PLANE_ACK, format <HBBBB, the expected offsets are 0, 2, 3, 4 and 5, and
  // the total is 6.
  for (std::size_t w = 0; w < d->wire.size(); ++w) {
    const FieldDef& f = d->wire_field(w);
    EXPECT_EQ(f.wire_index, static_cast<int>(w));
    EXPECT_EQ(static_cast<std::size_t>(f.offset), offset);
    EXPECT_EQ(static_cast<std::size_t>(f.value_start), values);
    // orders is indexed by constructor position and yields the wire position. CAMERA has orders[0]
    // = 5, so its first constructor field sits in wire slot 5.
    EXPECT_EQ(d->orders[static_cast<std::size_t>(f.ctor_index)], static_cast<int>(w));
    EXPECT_EQ(d->lengths[w], f.count);
    EXPECT_EQ(d->array_lengths[w], f.array_length);
    offset += static_cast<std::size_t>(f.size);
    values += static_cast<std::size_t>(f.count);
    if (w > 0) {
      const FieldDef& prev = d->wire_field(w - 1);
      // Wider elements go first, judged by element type and not by the size of a whole array. A
      // 16-byte array of single bytes therefore still follows a two-byte scalar.
      ASSERT_GE(wire_width(prev.type), wire_width(f.type));
      if (wire_width(prev.type) == wire_width(f.type)) {
        // Fields of equal width must keep their constructor order; an unstable sort would break
        // this and move their offsets.
        EXPECT_LT(prev.ctor_index, f.ctor_index);
      }
    }
  }
  EXPECT_EQ(offset, d->payload_length);
  EXPECT_EQ(values, d->value_count);
  EXPECT_EQ(d->class_name, "MAVLink_" + d->lower_name + "_message");
  EXPECT_EQ(d->id_constant, std::string("MAVLINK_MSG_ID_") + e.name);
}

// The message name becomes the test name, so names in kExpected have to be unique.
INSTANTIATE_TEST_SUITE_P(AllMessages, MessageRowTest, ::testing::ValuesIn(kExpected),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MessageTable, ModuleOrderAndMap) {
  auto all = all_messages();
  ASSERT_EQ(all.size(), std::size(kExpected));
  // Position matters as well as content: the sequence is not sorted by identifier, for instance
  // 253 comes before 213.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].id, kExpected[i].id) << i;
  // The values -1, -2 and 237 do exist as identifier constants, checked below, yet they have no
  // message row and must not be found.
  for (int id : {-2, -1, 0, 173, 184, 237, 255, 256, 1000}) EXPECT_EQ(find_message(id), nullptr) << id;
  EXPECT_EQ(find_message(std::string_view("LONGITUDE_LATITUDE")), nullptr);

  auto ids = id_constants();
  // Two leading constants, one for each of the 28 messages, and one trailing constant make 31.
  ASSERT_EQ(ids.size(), 31u);
  EXPECT_EQ(ids[0].name, "MAVLINK_MSG_ID_BAD_DATA");
  EXPECT_EQ(ids[0].value, -1);
  EXPECT_EQ(ids[1].value, -2);
  EXPECT_EQ(ids[30].name, "MAVLINK_MSG_ID_LONGITUDE_LATITUDE");
  EXPECT_EQ(ids[30].value, 237);
  std::set<int> distinct;
  for (const auto& c : ids) distinct.insert(c.value);
  // A repeated value would collapse in the set and make it smaller than the list.
  EXPECT_EQ(distinct.size(), ids.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The shift by 2 skips the leading constants for -1 and -2; from there the constants follow
    // message order.
    EXPECT_EQ(ids[i + 2].name, all[i].id_constant);
    EXPECT_EQ(ids[i + 2].value, all[i].id);
  }
}

// Orders that differ from the identity, as published.
TEST(MessageTable, WireOrders) {
  // An entry of orders gives the wire slot of the constructor field at that position.
  // FILE_RESPONSE_INFO has {0, 2, 1}: its second constructor field is the single byte of <IIB and
  // goes last on the wire.
  struct Case {
    const char* name;
    std::vector<int> orders;
  };
  const Case cases[] = {
      {"MANUAL_CONTROL", {5, 0, 1, 2, 3, 4}},
      {"MANUAL_CONTROL2", {5, 0, 1, 2, 3, 4}},
      {"REPORT_FLIGHT_DATA", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0}},
      {"FORMATION_CMD", {2, 3, 0, 1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {"FILE_RESPONSE_INFO", {0, 2, 1}},
      {"COLOR_TRACK_TARGET", {6, 0, 1, 7, 2, 3, 4, 5}},
      {"FILE_HEADS", {0, 5, 1, 4, 2, 3, 6, 7, 8}},
      {"PLANE_ACK", {1, 0, 2, 3, 4}},
      {"CAMERA", {5, 6, 7, 0, 1, 2, 3, 4}},
  };
  std::set<std::string> reordered;
  for (const Case& c : cases) {
    const MessageDef* d = find_message(std::string_view(c.name));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->orders, c.orders) << c.name;
    reordered.insert(c.name);
  }
  for (const MessageDef& d : all_messages()) {
    // Messages not listed above must have identity order, so a newly added message whose fields
    // get reordered fails here until it is given a case.
    if (reordered.count(d.name)) continue;
    for (std::size_t i = 0; i < d.orders.size(); ++i) EXPECT_EQ(d.orders[i], static_cast<int>(i)) << d.name;
  }
}

TEST(MessageTable, FileHeadsExample) {
  const MessageDef& d = *find_message(227);
  std::vector<std::string> ctor, wire;
  for (const auto& f : d.fields) ctor.push_back(f.name);
  for (std::size_t w = 0; w < d.wire.size(); ++w) wire.push_back(d.wire_field(w).name);
  EXPECT_EQ(ctor, (std::vector<std::string>{"token", "file_type", "file_size", "plane_id", "info", "array",
                                            "version", "md5", "file_name"}));
  // The one-byte file_type is second in the constructor but drops to wire slot 5, behind the
  // four-byte fields and the two-byte plane_id.
  EXPECT_EQ(wire, (std::vector<std::string>{"token", "file_size", "info", "array", "plane_id", "file_type",
                                            "version", "md5", "file_name"}));
  // One letter stands for each field, without repeat counts, and a string becomes c: 4f turns into
  // f, 3B into B and 50s into c.
  EXPECT_EQ(d.native_format, "<IIffHBBBc");
  EXPECT_EQ(d.lengths, (std::vector<int>{1, 1, 4, 6, 1, 1, 3, 16, 1}));
  // A scalar has length 1 and array length 0. The 50-character file_name also counts as a single
  // value, but its array length is 50; numeric arrays have the same number in both lists.
  EXPECT_EQ(d.array_lengths, (std::vector<int>{0, 0, 4, 6, 0, 0, 3, 16, 50}));
  // The sum of lengths: 1 + 1 + 4 + 6 + 1 + 1 + 3 + 16 + 1 = 34. It is not the byte count, which
  // is 120.
  EXPECT_EQ(d.value_count, 34u);
  EXPECT_EQ(d.payload_length, 120u);
}

TEST(MessageTable, NativeFormats) {
  EXPECT_EQ(find_message(207)->native_format, "<QQiihhhhHHHHHHHBBBBBBBBBBbBB");
  EXPECT_EQ(find_message(101)->native_format, "<B");
  EXPECT_EQ(find_message(148)->native_format, "<IIBB");
  EXPECT_EQ(find_message(230)->native_format, "<IHBBBc");
  EXPECT_EQ(find_message(232)->native_format, "<ccBBBB");
  EXPECT_EQ(find_message(214)->native_format, "<IHBBBB");
  for (const MessageDef& d : all_messages())
    if (!d.has_arrays) {
      // With no repeat counts or strings to collapse, both formats have to be identical.
      EXPECT_EQ(d.native_format, d.format) << d.name;
    }
  int with_arrays = 0;
  // The flag adds 0 or 1. Strings count as arrays here, so CONSOLE with its single 50s field is
  // among the 11.
  for (const MessageDef& d : all_messages()) with_arrays += d.has_arrays;
  EXPECT_EQ(with_arrays, 11);
}

// crc_extra is stored data: 25 rows equal the standard derivation, three do not.
TEST(MessageTable, CrcExtraIsStoredNotDerived) {
  std::set<std::string> differing;
  for (const MessageDef& d : all_messages())
    if (derive_crc_extra(d) != d.crc_extra) differing.insert(d.name);
  // Comparing whole sets catches both directions: a fourth message that stops matching, and one of
  // these three that starts to match.
  EXPECT_EQ(differing, (std::set<std::string>{"BROADCAST_PLANE_STATUS", "QRRECOGNITE_DEAL", "COLORRECOG"}));
  // These are the derived results; the stored values are 32, 208 and 173. MAVLink mixes crc_extra
  // into the frame checksum, so swapping in the derived numbers would change the checksums of
  // these three messages.
  EXPECT_EQ(derive_crc_extra(*find_message(232)), 52);
  EXPECT_EQ(derive_crc_extra(*find_message(234)), 154);
  EXPECT_EQ(derive_crc_extra(*find_message(235)), 211);
}

TEST(MessageTable, ParametersAndDescriptors) {
  auto params = [](const std::vector<ParamDef>& p) {
    std::vector<std::string> out;
    for (const auto& x : p) out.push_back(x.name);
    return out;
  };
  const MessageDef& fc = *find_message(208);
  EXPECT_EQ(params(fc.encoder_params),
            (std::vector<std::string>{"param1", "param2", "param3", "param4", "x", "y", "z", "yaw", "start_id",
                                      "end_id", "cmd", "ack", "command_type", "token"}));
  // A parameter is tied to its field by ctor_index, not by its place in the parameter list.
  EXPECT_EQ(fc.encoder_params.back().ctor_index, fc.field_index("token"));
  EXPECT_EQ(params(fc.sender_params).back(), "target_position");
  // The sender calls this parameter target_position although it fills the field named type, so
  // matching parameters to fields by name would fail here.
  EXPECT_EQ(fc.sender_params.back().ctor_index, fc.field_index("type"));
  EXPECT_EQ(fc.fields[13].param, "message_type");

  EXPECT_EQ(find_message(209)->fields[0].param, "msg_id");
  EXPECT_EQ(find_message(253)->fields[0].param, "msg_id");
  EXPECT_EQ(find_message(236)->fields[1].param, "camera_type");
  EXPECT_EQ(find_message(214)->fields[2].param, "wifi_type");
  // The field is looked up by name, so the check does not depend on type having the same position
  // in all three messages.
  for (int id : {228, 229, 230}) EXPECT_EQ(find_message(id)->fields[static_cast<std::size_t>(find_message(id)->field_index("type"))].param, "message_type");

  int methods = 0;
  for (const MessageDef& d : all_messages()) methods += d.encoder_is_method;
  // Together with the next line this pins the flag to STATUSTEXT alone.
  EXPECT_EQ(methods, 1);
  EXPECT_TRUE(find_message(253)->encoder_is_method);
  EXPECT_EQ(find_message(253)->fields[1].enum_name, "MAV_SEVERITY");

  // Units only in four messages.
  std::set<std::string> with_units;
  for (const MessageDef& d : all_messages())
    for (const auto& f : d.fields)
      if (!f.unit.empty()) with_units.insert(d.name);
  EXPECT_EQ(with_units, (std::set<std::string>{"SYSTEM_TIME", "LOCAL_POSITION", "REPORT_FLIGHT_DATA", "FORMATION_CMD"}));
  EXPECT_EQ(find_message(206)->fields[15].unit, "1m");
  // Units belong to single fields: a message that has some may still leave others empty.
  EXPECT_TRUE(find_message(206)->fields[13].unit.empty());
  EXPECT_TRUE(find_message(214)->fields[5].secret);
}

TEST(X25Crc, CheckValues) {
  using tarvik::system::X25Crc;
  EXPECT_EQ(X25Crc().crc(), 0xFFFF);
  X25Crc digits;
  digits.accumulate(std::string_view("123456789"));
  // The register is returned without a final inversion; the X.25 variant that inverts it would
  // give 0x906E for the same digits.
  EXPECT_EQ(digits.crc(), 0x6F91);
  X25Crc abc;
  abc.accumulate(std::string_view("abc"));
  EXPECT_EQ(abc.crc(), 0x61DA);
  X25Crc pieces;
  pieces.accumulate(std::string_view("1234"));
  pieces.accumulate(std::string_view("56789"));
  // Feeding the digits in two pieces must equal feeding them at once, since the state carries over
  // between calls.
  EXPECT_EQ(pieces.crc(), 0x6F91);
  const auto& tab = tarvik::system::crc16_table();
  EXPECT_EQ(tab[0], 0x0000);
  // These entries belong to the table that works from the most significant bit with polynomial
  // 0x1021, whereas the checksum above is the bit-reflected kind, so one cannot stand in for the
  // other. Entry 3 is the xor of entries 1 and 2.
  EXPECT_EQ(tab[1], 0x1021);
  EXPECT_EQ(tab[2], 0x2042);
  EXPECT_EQ(tab[3], 0x3063);
  EXPECT_EQ(tab[255], 0x1EF0);
}

TEST(X25Crc, RunsAgreeWithSingleBytes) {
  using tarvik::system::X25Crc;
  std::uint32_t seed = 12345;
  // A small generator with a fixed seed makes each run use the same data. Unsigned arithmetic
  // wraps by definition, and the shift keeps the upper 16 bits.
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  // Starts at 0 to cover the empty run, and goes far enough to leave each possible remainder for
  // block sizes such as 8 or 16.
  for (std::size_t len = 0; len < 80; ++len) {
    std::vector<std::uint8_t> data(len);
    for (auto& b : data) b = static_cast<std::uint8_t>(next());
    X25Crc run, single;
    run.set_crc(static_cast<std::uint16_t>(next()));
    // Copied from run before it accumulates anything; a second call to next would give the two a
    // different start.
    single.set_crc(run.crc());
    run.accumulate(std::span<const std::uint8_t>(data));
    for (std::uint8_t b : data) single.accumulate(b);
    EXPECT_EQ(run.crc(), single.crc()) << "length " << len;
  }
}

TEST(Sha256, KnownDigests) {
  auto hex = [](const tarvik::Sha256::Digest& d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto b : d) {
      // High half first, so the byte 0xE3 is printed as e3.
      s += digits[b >> 4];
      s += digits[b & 15];
    }
    return s;
  };
  EXPECT_EQ(hex(tarvik::Sha256::hash("", 0)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(tarvik::Sha256::hash("abc", 3)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes plus the 0x80 marker and the 8-byte length come to 65, one more than a 64-byte
  // block, so the padding spills into a second block.
  std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(hex(tarvik::Sha256::hash(two_blocks.data(), two_blocks.size())),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  tarvik::Sha256 h;
  std::string million(1000000, 'a');
  // Feeds 244 pieces of 4096 bytes and a last one of 576; the min keeps that last piece from
  // reading past the end of the string.
  for (std::size_t i = 0; i < million.size(); i += 4096) h.update(million.data() + i, std::min<std::size_t>(4096, million.size() - i));
  EXPECT_EQ(hex(h.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
