// Packing on the C++ side: golden frames, pack failures that leave everything unchanged, the
// codec's send step, signing, and one codec shared by several sending threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarvik/core/sha256.hpp"
#include "tarvik/orvo/mavlink/mavlink_codec.hpp"

using namespace tarvik::orvo::mavlink;
using tarvik::List;
using tarvik::Value;

namespace {

// Turns hex text into bytes. Characters that are not hex digits are skipped, so spacing is free,
// and digits pair up in reading order: FE gives 15 * 16 + 14 = 254. A lone last digit is dropped
// silently, so a typing slip in an expected frame shows up as a missing byte.
Bytes pack_hex(std::string_view text) {
  Bytes out;
  int nibble = -1;
  for (char c : text) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    // nibble is -1 while no high digit is waiting and 0 to 15 otherwise, so a waiting zero is not
    // mistaken for none.
    if (nibble < 0) nibble = v;
    else {
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// Consecutive integers as a list: range_list(16, 3) is 16, 17, 18, and a count of 0 gives an empty
// list.
Value range_list(int from, int count) {
  List l;
  for (int i = 0; i < count; ++i) l.push_back(Value(from + i));
  return Value(std::move(l));
}

Value zeros(int n) { return range_list(0, 0).is_list() ? Value(List(static_cast<std::size_t>(n), Value(0))) : Value(); }

// A message, its header numbers and the bytes they must produce. The fields stand in constructor
// order, which can differ from the order on the wire. The label becomes the test name, so it must
// be unique and free of spaces and punctuation other than underscores.
struct Golden {
  const char* label;
  const char* message;
  std::vector<Value> fields;
  int seq, sys, comp;
  const char* frame;  // hex; payload-only when `payload_only`
  bool payload_only = false;
};

std::vector<Golden> goldens() {
  // Worked frames from which the layout can be read. SYSTEM_TIME with 258 and 772 sends 02 01
  // first and 04 03 eight bytes later, since integers go low byte first. MANUAL_CONTROL sends its
  // first argument last: 1, 100, -200 and so on become 64 00 38 FF ... 01. Adjacent string pieces
  // are joined before pack_hex sees them, so a line break never splits a frame.
  return {
      {"heartbeat", "APP_HEARTBEAT", {1}, 0, 1, 2, "FE 01 00 01 02 CC 01 1C BD"},
      {"heartbeat_mode2", "APP_HEARTBEAT", {2}, 0, 255, 255, "FE 01 00 FF FF CC 02 CE 95"},
      {"heartbeat_seq1", "APP_HEARTBEAT", {2}, 1, 255, 255, "FE 01 01 FF FF CC 02 E5 91"},
      {"heartbeat_mode1", "APP_HEARTBEAT", {1}, 0, 255, 255, "FE 01 00 FF FF CC 01 A6 BF"},
      {"formation_cmd", "FORMATION_CMD", {100, 0, 0, 0x010000FF, -50, 0, 0, 0, 1, 1, 7, 30, 0, 0}, 1, 0, 0,
       "fe 1d 01 00 00 d0 00 00 00 00 ff 00 00 01 64 00 00 00 ce ff 00 00 00 00 00 00 01 00 01 00 07 00 1e 00 00 c5 80"},
      {"formation_cmd_ack", "FORMATION_CMD_ACK", {1, 7, 30, 255, 0}, 0, 1, 1,
       "fe 07 00 01 01 d1 01 00 07 00 1e ff 00 b5 8a"},
      {"system_time", "SYSTEM_TIME", {258, 772}, 0, 255, 1,
       "fe 0c 00 ff 01 02 02 01 00 00 00 00 00 00 04 03 00 00 be 41"},
      {"report_stats", "REPORT_STATS",
       {1, 500, -2, 3, -4, 5, -6, 7, 900, 3, 1, 1, 123, 201, 0, range_list(1, 8), range_list(16, 16),
        range_list(32, 16), 0, 0, 87, 0, 0, 1, 1, -3, 0, 2},
       0, 1, 1,
       "FE 60 00 01 01 CF"
       "01 00 00 00 00 00 00 00 F4 01 00 00 00 00 00 00 FE FF FF FF 03 00 00 00 FC FF 05 00 FA FF 07 00"
       "84 03 03 00 01 00 01 00 7B 00 C9 00 00 00 01 02 03 04 05 06 07 08 10 11 12 13 14 15 16 17 18 19"
       "1A 1B 1C 1D 1E 1F 20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F 00 00 57 00 00 01 01 FD 00 02"
       "C1 0F"},
      {"report_flight_data", "REPORT_FLIGHT_DATA",
       {150, -200, 900, 12, -7, -981, 25, -10, 0, 120, -45, 80, 80, 5, 76, 1.25}, 0, 1, 1,
       "FE 20 00 01 01 CE 00 00 A0 3F 96 00 38 FF 84 03 0C 00 F9 FF 2B FC 19 00 F6 FF 00 00 78 00 D3 FF"
       "50 00 50 00 05 4C E9 76"},
      {"plane_ack", "PLANE_ACK", {7, 1, 5, 0, 0}, 1, 0, 0, "FE 06 01 00 00 E4 01 00 07 05 00 00 5A 48"},
      {"plane_command", "PLANE_COMMAND", {100, 7, 1, 1, 5, 1, 0, 0}, 0, 0, 0,
       "64 00 00 00 00 00 00 00 07 00 00 00 01 00 01 00 05 01 00 00", true},
      {"plane_ack_extend", "PLANE_ACK_EXTEND", {7, 1, 25, 0, 0, Value::bytes("2024.05.17 13:45:09")}, 0, 0, 0,
       "07 00 00 00 01 00 19 00 00 32 30 32 34 2E 30 35 2E 31 37 20 31 33 3A 34 35 3A 30 39"
       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
       "00 00 00 00 00 00 00 00 00 00 00 00 00",
       true},
      {"plane_status", "PLANE_STATUS", {500, 300, 200, 1, 1, 0, 1, 0, 0, -5, 0, 2, Value::bytes("ok")}, 0, 0, 0,
       "F4 01 00 00 00 00 00 00 2C 01 00 00 00 00 00 00 C8 00 00 00 00 00 00 00 01 00 01 00 01 00 00 FB"
       "00 02 6F 6B 00 00 00 00 00 00 00 00 00 00 00 00"
       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       true},
      {"broadcast_plane_status", "BROADCAST_PLANE_STATUS",
       {Value::bytes("A1B2C3D4E5F6"), Value::bytes("192.0.2.7"), 1, 0, 2, 1}, 0, 1, 1,
       "FE 24 00 01 01 E8 41 31 42 32 43 33 44 34 45 35 46 36 00 00 00 00 31 39 32 2E 30 2E 32 2E 37 00 00 00"
       "00 00 00 00 01 00 02 01 30 14"},
      {"position_control_setpoint", "POSITION_CONTROL_SETPOINT", {1.5, -2.0, 0.75, 90.0, 50, 30}, 0, 1, 1,
       "FE 12 00 01 01 AA 00 00 C0 3F 00 00 00 C0 00 00 40 3F 00 00 B4 42 32 1E 9B F5"},
      {"autopilot_version", "AUTOPILOT_VERSION", {258, 7, range_list(1, 20), range_list(0xA0, 12)}, 0, 1, 1,
       "FE 28 00 01 01 94 02 01 00 00 07 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12"
       "13 14 A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB DF AB"},
      {"autopilot_version_zero", "AUTOPILOT_VERSION", {0, 0, zeros(20), zeros(12)}, 0, 1, 1,
       "FE 28 00 01 01 94 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 7E 3E"},
      {"manual_control", "MANUAL_CONTROL", {0, 100, -100, 500, 0, 0}, 0, 255, 1,
       "fe 0b 00 ff 01 45 64 00 9c ff f4 01 00 00 00 00 00 65 00"},
      {"manual_control2", "MANUAL_CONTROL2", {0, 100, -100, 500, 0, 0}, 0, 255, 1,
       "fe 0b 00 ff 01 47 64 00 9c ff f4 01 00 00 00 00 00 b8 78"},
      {"manual_control_seq1", "MANUAL_CONTROL", {0, 100, -100, 500, 0, 0}, 1, 255, 1,
       "fe 0b 01 ff 01 45 64 00 9c ff f4 01 00 00 00 00 00 75 8e"},
      {"manual_control_target_last", "MANUAL_CONTROL", {1, 100, -200, 300, -400, 5}, 0, 0, 0,
       "64 00 38 FF 2C 01 70 FE 05 00 01", true},
      {"local_position", "LOCAL_POSITION", {900, 10, -20, 0, 150, -250, 100}, 0, 255, 1,
       "fe 0e 00 ff 01 48 84 03 0a 00 ec ff 00 00 96 00 06 ff 64 00 19 63"},
      {"colorrecog", "COLORRECOG", {1, 0, 0, 0, 0}, 0, 0, 0, "FE 05 00 00 00 EB 01 00 00 00 00 31 D5"},
      {"camera", "CAMERA", {1, 2, 3, 1.5, -2.0, 0.25, 90.0, 300}, 0, 0, 0,
       "FE 15 00 00 00 EC 00 00 C0 3F 00 00 00 C0 00 00 80 3E 00 00 B4 42 2C 01 01 02 03 A5 22"},
      {"qrrecognite_deal", "QRRECOGNITE_DEAL", {10.0, 50.0, 20.0, 0, 3, 0.0, 0.0, 0.0, 0.0, 1, 0, -1}, 0, 0, 0,
       "FE 2B 00 00 00 EA 00 00 00 00 00 00 24 40 00 00 48 42 00 00 A0 41 00 00 00 00 03 00 00 00"
       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 FF 26 1C"},
      {"line_walking", "LINE_WALKING", {0, 150, 0, 255, 0}, 0, 0, 0,
       "00 00 00 00 96 00 00 00 00 00 00 00 FF 00 00 00 00", true},
      {"file_response_info", "FILE_RESPONSE_INFO", {1, 2, 3}, 0, 0, 0, "01 00 00 00 03 00 00 00 02", true},
      {"formation_cmd_ack_msg_id5", "FORMATION_CMD_ACK", {5, 0, 0, 0, 0}, 0, 0, 0, "05 00 00 00 00 00 00", true},
  };
}

class GoldenFrameTest : public ::testing::TestWithParam<Golden> {};

TEST_P(GoldenFrameTest, PacksExactly) {
  const Golden& g = GetParam();
  Codec codec(g.sys, g.comp);
  codec.set_seq(g.seq);
  Message m = Message::make(g.message, g.fields);
  Bytes frame = codec.pack(m);
  Bytes want = pack_hex(g.frame);
  // These cases pin no header or checksum bytes, so only the total size is compared for them: the
  // 17 payload bytes of LINE_WALKING make a frame of 17 + 6 + 2 = 25.
  if (g.payload_only) {
    EXPECT_EQ(*m.payload, want);
    EXPECT_EQ(frame.size(), want.size() + 8);
  } else {
    EXPECT_EQ(frame, want);
    EXPECT_EQ(*m.crc, want[want.size() - 2] | (want[want.size() - 1] << 8));
  }
  // pack returns the frame and also stores frame, payload, checksum and header in the message, so
  // the two copies must agree.
  EXPECT_EQ(*m.msgbuf, frame);
  EXPECT_EQ(m.header.seq, g.seq);
  EXPECT_EQ(m.header.mlen, static_cast<std::int64_t>(m.def->payload_length));
  EXPECT_EQ(codec.seq(), g.seq);  // pack never advances the sequence number
  // Packing twice with the same codec state gives the same frame.
  EXPECT_EQ(codec.pack(m), frame);
}

INSTANTIATE_TEST_SUITE_P(Worked, GoldenFrameTest, ::testing::ValuesIn(goldens()),
                         [](const auto& info) { return std::string(info.param.label); });

// Walks the whole message table with zero values, so a message whose packed fields do not add up
// to its payload_length is caught even without a golden frame.
TEST(Pack, EveryMessagePacksItsPayloadLength) {
  for (const MessageDef& d : all_messages()) {
    Message m(d);
    for (const FieldDef& f : d.fields) {
      // ctor_index tells where the message keeps this field's value. A zero needs the form the
      // field accepts: bytes for text, a list of array_length items for an array, a plain integer
      // otherwise.
      Value& v = m.fields[static_cast<std::size_t>(f.ctor_index)];
      if (f.is_char()) v = Value::bytes("");
      else if (f.is_numeric_array()) v = zeros(f.array_length);
      else v = 0;
    }
    Codec c;
    Bytes frame = c.pack(m);
    ASSERT_EQ(frame.size(), d.payload_length + 8) << d.name;
    EXPECT_EQ(frame[1], d.payload_length);
    EXPECT_EQ(frame[5], d.id);
    // Skipping 6 header bytes and 2 checksum bytes leaves the payload. Empty text must therefore
    // be filled up with zero bytes.
    EXPECT_TRUE(std::all_of(frame.begin() + 6, frame.end() - 2, [](std::uint8_t b) { return b == 0; }));
  }
}

TEST(Pack, CharAndArrayFields) {
  Codec c;
  // CONSOLE carries one text field of 50 bytes. Longer text is cut without an error, here from 60
  // to 50, and shorter text is padded with zeros.
  Message console = Message::make("CONSOLE", {Value::bytes(std::string(60, 'x'))});
  c.pack(console);
  EXPECT_EQ(*console.payload, Bytes(50, 'x'));
  console.fields[0] = Value::bytes("abc");
  c.pack(console);
  Bytes want = {'a', 'b', 'c'};
  want.resize(50, 0);
  EXPECT_EQ(*console.payload, want);

  // Extra array elements are ignored; bytes serve as a byte array.
  Message opt = Message::make("OPTITRACK", {range_list(0, 200)});
  c.pack(opt);
  // OPTITRACK takes 189 elements, so the payload ends at 188 and the values 189 to 199 are left
  // out.
  Bytes first189(189);
  for (int i = 0; i < 189; ++i) first189[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(*opt.payload, first189);
  opt.fields[0] = Value::bytes(std::string(first189.begin(), first189.end()));
  c.pack(opt);
  EXPECT_EQ(*opt.payload, first189);

  // FILE_HEADS lays info/array out as floats, version/md5 as bytes, file_name as 50 bytes.
  Message fh = Message::make("FILE_HEADS", {1, 2, 3, 258, Value::list({1.0, 2.0, 3.0, 4.0, 5.0}), zeros(6),
                                            Value::bytes("abc"), zeros(16), Value::bytes("f.txt")});
  c.pack(fh);
  const Bytes& p = *fh.payload;
  // The offsets follow wire order: token 0, size 4, info 8, array 24, plane_id 48, file_type 50,
  // version 51, md5 54, file_name 70. plane_id 258 is 0x0102, so byte 48 is 2 and byte 49 is 1.
  // The fifth info element is dropped.
  EXPECT_EQ(p.size(), 120u);
  EXPECT_EQ(p[48], 2);
  EXPECT_EQ(p[49], 1);
  EXPECT_EQ(p[50], 2);
  EXPECT_EQ(p[51], 'a');
  EXPECT_EQ(p[70], 'f');
  EXPECT_EQ(p[12], 0x00);  // info[1] = 2.0f = 00 00 00 40
  EXPECT_EQ(p[15], 0x40);
}

// A message that can be made but not packed, with the error kind and exact text expected. Field
// values are checked on packing, not on construction.
struct Failure {
  const char* label;
  const char* message;
  std::vector<Value> fields;
  tarvik::ErrorKind kind;
  const char* text;
};

std::vector<Failure> failures() {
  using K = tarvik::ErrorKind;
  // The text depends on how a value fails. A wrong type is refused even when the number would fit,
  // such as 1.0 for a byte. Some range errors name the bounds, but 2^100 for a byte, -1 for an
  // unsigned 32-bit field and 2^64 for an unsigned 64-bit one say "argument out of range". An
  // array one element short, 188 of 189, is an index error. A double too large for a float field
  // is an Overflow error, while too large an integer there is a Value error.
  return {
      {"ubyte_over", "APP_HEARTBEAT", {256}, K::Value, "ubyte format requires 0 <= number <= 255"},
      {"ubyte_negative", "APP_HEARTBEAT", {-1}, K::Value, "ubyte format requires 0 <= number <= 255"},
      {"ubyte_float", "APP_HEARTBEAT", {1.0}, K::Value, "required argument is not an integer"},
      {"ubyte_text", "APP_HEARTBEAT", {"1"}, K::Value, "required argument is not an integer"},
      {"ubyte_none", "APP_HEARTBEAT", {Value()}, K::Value, "required argument is not an integer"},
      {"ubyte_huge", "APP_HEARTBEAT", {Value::integer_text("1267650600228229401496703205376")}, K::Value,
       "argument out of range"},
      {"short_over", "LOCAL_POSITION", {0, 0, 0, 0, 32768, 0, 0}, K::Value,
       "short format requires -32768 <= number <= 32767"},
      {"int8_under", "PLANE_STATUS", {0, 0, 0, 0, 0, 0, 0, 0, 0, -129, 0, 0, Value::bytes("")}, K::Value,
       "byte format requires -128 <= number <= 127"},
      {"ushort_over", "PLANE_COMMAND", {0, 0, 65536, 0, 0, 0, 0, 0}, K::Value,
       "ushort format requires 0 <= number <= 65535"},
      {"uint_over", "LINE_WALKING", {0, 4294967296LL, 0, 0, 0}, K::Value,
       "'I' format requires 0 <= number <= 4294967295"},
      {"uint_negative", "LINE_WALKING", {0, -1, 0, 0, 0}, K::Value, "argument out of range"},
      {"int_over", "FORMATION_CMD", {0, 0, 0, 2147483648LL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, K::Value,
       "'i' format requires -2147483648 <= number <= 2147483647"},
      {"uint64_over", "SYSTEM_TIME", {Value::integer_text("18446744073709551616"), 0}, K::Value,
       "argument out of range"},
      {"float_text", "POSITION_CONTROL_SETPOINT", {"x", 0, 0, 0, 0, 0}, K::Value, "required argument is not a float"},
      {"float_too_large", "POSITION_CONTROL_SETPOINT", {1e300, 0, 0, 0, 0, 0}, K::Overflow,
       "float too large to pack with f format"},
      {"float_int_too_large", "POSITION_CONTROL_SETPOINT",
       {Value::integer_text("340282356779733661637539395458142568448"), 0, 0, 0, 0, 0}, K::Value,
       "int too large to convert"},
      {"double_text", "QRRECOGNITE_DEAL", {"x", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, K::Value,
       "required argument is not a float"},
      {"char_text", "CONSOLE", {"text"}, K::Value, "argument for 's' must be a bytes object"},
      {"short_array", "OPTITRACK", {range_list(0, 188)}, K::Index, "list index out of range"},
      {"short_bytes_array", "WIFI_SETS", {0, 0, 0, 0, Value::bytes("abcde"), zeros(20)}, K::Index, "index out of range"},
      {"not_indexable", "OPTITRACK", {5}, K::Type, "'int' object is not subscriptable"},
      {"array_element", "OPTITRACK", {[] { List l(189, Value(0)); l[100] = Value(256); return Value(l); }()},
       K::Value, "ubyte format requires 0 <= number <= 255"},
      // A short array is reported before a bad value that stands earlier on the wire.
      {"index_before_value", "AUTOPILOT_VERSION", {-1, 0, zeros(20), zeros(11)}, K::Index, "list index out of range"},
  };
}

class PackFailureTest : public ::testing::TestWithParam<Failure> {};

// Uses send and not pack, so the codec's counters are covered too. A failed send must leave
// message and codec as they were, which lets a caller correct the field and send again under the
// same sequence number.
TEST_P(PackFailureTest, FailsAndChangesNothing) {
  const Failure& f = GetParam();
  Codec codec(1, 2);
  // 9 differs from the message's initial header sequence of 0, so a header written before the
  // failure would be noticed below.
  codec.set_seq(9);
  Message m = Message::make(f.message, f.fields);
  std::vector<Value> before = m.fields;
  try {
    codec.send(m);
    // ADD_FAILURE records the problem but does not leave the test, so the state checks below still
    // run.
    ADD_FAILURE() << "no error";
  } catch (const tarvik::Error& e) {
    EXPECT_EQ(e.kind(), f.kind);
    EXPECT_EQ(std::string(e.what()), f.text);
  }
  EXPECT_FALSE(m.msgbuf.has_value());
  EXPECT_FALSE(m.payload.has_value());
  EXPECT_FALSE(m.crc.has_value());
  EXPECT_EQ(m.header.seq, 0);
  EXPECT_EQ(m.fields, before);
  EXPECT_EQ(codec.seq(), 9);
  EXPECT_EQ(codec.total_packets_sent(), 0);
  EXPECT_EQ(codec.total_bytes_sent(), 0);
}

INSTANTIATE_TEST_SUITE_P(Errors, PackFailureTest, ::testing::ValuesIn(failures()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Pack, RangeEdgesPack) {
  Codec c;
  // Float fields also take infinity, NaN, booleans and integers. A finite number passes if it
  // rounds to a finite 32-bit float: 3.40282356e38 lies above the largest one, about
  // 3.40282347e38, but is close enough to round down to it. The long integer in the last row is
  // that largest float plus 1.
  for (auto [name, fields] : std::vector<std::pair<const char*, std::vector<Value>>>{
           {"SYSTEM_TIME", {Value::integer_text("18446744073709551615"), 4294967295LL}},
           {"MANUAL_CONTROL", {255, -32768, 32767, 0, 0, 65535}},
           {"PLANE_STATUS", {-1, INT64_MIN, INT64_MAX, 65535, 0, 0, 0, 0, 0, -128, 0, 0, Value::bytes("")}},
           {"POSITION_CONTROL_SETPOINT", {3.4028235e38, -3.4028235e38, INFINITY, NAN, true, 0}},
           {"POSITION_CONTROL_SETPOINT",
            {Value::integer_text("340282346638528859811704183484516925441"), 3.40282356e38, 0, 0, 0, 0}},
       }) {
    Message m = Message::make(name, fields);
    EXPECT_NO_THROW(c.pack(m)) << name;
  }
  // 0.1 has no exact binary form and rounds to the 32-bit float 0x3DCCCCCD, sent low byte first.
  // The integer 1 is converted to 1.0, which is 0x3F800000.
  Message pcs = Message::make("POSITION_CONTROL_SETPOINT", {0.1, 1, 0, 0, 0, 0});
  c.pack(pcs);
  EXPECT_EQ(Bytes(pcs.payload->begin(), pcs.payload->begin() + 8), pack_hex("CD CC CC 3D 00 00 80 3F"));
}

// When a later pack fails, the message keeps its earlier frame and checksum. msgbuf then describes
// the old field values, not the current ones, so its presence does not show that the last pack
// worked.
TEST(Pack, PreviousFrameSurvivesAFailedPack) {
  Codec c(1, 2);
  Message m = Message::make("APP_HEARTBEAT", {1});
  Bytes good = c.pack(m);
  m.fields[0] = 300;
  EXPECT_THROW(c.pack(m), PackError);
  EXPECT_EQ(*m.msgbuf, good);
  EXPECT_EQ(*m.crc, 0xBD1C);
}

TEST(Pack, HeaderValuesOutsideAByteFail) {
  Message m = Message::make("APP_HEARTBEAT", {1});
  // The setters accept these numbers, and the range is checked when the frame is packed. Each
  // round breaks one header value; m is reused to show that no failed attempt leaves a frame
  // behind.
  for (auto setter : std::vector<void (*)(Codec&)>{
           [](Codec& c) { c.set_seq(256); }, [](Codec& c) { c.set_src_system(-1); },
           [](Codec& c) { c.set_src_component(1000); }}) {
    Codec c;
    setter(c);
    EXPECT_THROW(c.pack(m), PackError);
    EXPECT_FALSE(m.msgbuf.has_value());
  }
  Header h;
  h.msgId = 5;
  auto packed = [](const Header& x) {
    auto a = x.pack();
    return Bytes(a.begin(), a.end());
  };
  EXPECT_EQ(packed(h), pack_hex("FE 00 00 00 00 05"));
  h.incompat_flags = 1;
  h.compat_flags = 7;
  // A version 1 header has no bytes for the two flag fields, so setting them does not change what
  // is packed.
  EXPECT_EQ(packed(h), pack_hex("FE 00 00 00 00 05"));
}

TEST(Codec, SendAdvancesAndCounts) {
  Codec c(255, 1);
  Message m = Message::make("SYSTEM_TIME", {0, 0});
  c.send(m);
  EXPECT_EQ(c.seq(), 1);
  EXPECT_EQ(c.total_packets_sent(), 1);
  // SYSTEM_TIME has 12 payload bytes, and header and checksum add 8, so each send counts 20.
  EXPECT_EQ(c.total_bytes_sent(), 20);
  // pack alone uses the current number without spending it, and it is not counted as a send.
  EXPECT_EQ(c.pack(m)[2], 1);
  // Together with the first send this makes 256, so the one-byte sequence wraps from 255 back to
  // 0.
  for (int i = 0; i < 255; ++i) c.send(m);
  EXPECT_EQ(c.seq(), 0);
  EXPECT_EQ(c.total_packets_sent(), 256);
  EXPECT_EQ(c.total_bytes_sent(), 256 * 20);
  // The command path: send, then the frame that goes out carries the next number.
  Bytes out = c.send_and_pack(m);
  // The sequence stood at 0. The send spends 0 and moves on to 1, and the returned frame is then
  // packed with 1 without moving it again.
  EXPECT_EQ(out[2], 1);
  EXPECT_EQ(c.seq(), 1);
}

TEST(Codec, Signing) {
  Codec c(1, 2);
  // This is the state the codec itself reads, so changes made through s take effect on the next
  // pack.
  auto s = c.signing();
  s->secret_key = std::string(32, '\x42');
  s->sign_outgoing = true;
  Message m = Message::make("APP_HEARTBEAT", {1});
  Bytes frame = c.pack(m);
  // The plain frame has 9 bytes; link id, six timestamp bytes and six hash bytes add 13.
  ASSERT_EQ(frame.size(), 9u + 13u);
  // The flag is recorded in the message's header although a version 1 frame has no byte to carry
  // it.
  EXPECT_EQ(m.header.incompat_flags, 1);
  EXPECT_EQ(frame[9], 0);  // link id
  for (int i = 10; i < 16; ++i) EXPECT_EQ(frame[static_cast<std::size_t>(i)], 0);  // timestamp 0
  tarvik::Sha256 h;
  h.update(*s->secret_key);
  // After the key, the hash covers the first 16 bytes: the plain frame, the link id and the
  // timestamp. Its first six bytes fill positions 16 to 21.
  h.update(frame.data(), 16);
  auto digest = h.finish();
  EXPECT_TRUE(std::equal(digest.begin(), digest.begin() + 6, frame.begin() + 16));
  // The frame carries the value from before the increment: 0 went out and 1 is kept for the next
  // signed frame.
  EXPECT_EQ(s->timestamp, 1u);
  Bytes second = c.pack(m);
  EXPECT_EQ(second[10], 1);  // next signed frame carries timestamp 1
  // The second argument turns signing off for this one call, so no timestamp is used up and the
  // state stays at 2.
  Bytes unsigned_frame = c.pack(m, true);
  EXPECT_EQ(unsigned_frame.size(), 9u);
  EXPECT_EQ(s->timestamp, 2u);

  s->secret_key.reset();
  // Signing is still switched on but the key is gone. Packing fails instead of putting out an
  // unsigned frame, and the timestamp is not spent.
  EXPECT_THROW(c.pack(m), tarvik::TypeError);
  EXPECT_EQ(s->timestamp, 2u);
}

// Several threads share one codec: every frame they put out carries a distinct sequence
// number and a checksum that matches its own bytes.
TEST(Codec, SharedBetweenThreads) {
  Codec c(1, 2);
  constexpr int kThreads = 4, kEach = 200;
  // Sized before the threads start and not resized afterwards. Each thread appends to its own
  // inner vector and makes its own messages, so the codec is the one object they all change.
  std::vector<std::vector<Bytes>> frames(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Message m = Message::make("FORMATION_CMD", {t, i, 0, 0, 0, 0, 0, 0, 1, 1, i, 30, 0, 0});
        // Advancing the number and packing the frame must happen as one step. If another thread
        // could send in between, two frames might carry the same number and the tallies below
        // would be off.
        frames[static_cast<std::size_t>(t)].push_back(c.send_and_pack(m));
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.total_packets_sent(), kThreads * kEach);
  std::multiset<int> seqs;
  for (const auto& list : frames)
    for (const Bytes& f : list) {
      seqs.insert(f[2]);
      // 118 is passed as the crc extra of FORMATION_CMD. The last two bytes are left out because
      // they hold the checksum itself.
      std::uint16_t crc = frame_crc(f.data(), f.size() - 2, 118);
      EXPECT_EQ(f[f.size() - 2], crc & 0xFF);
      EXPECT_EQ(f[f.size() - 1], crc >> 8);
    }
  // 800 sends: sequence numbers 1..255,0 cycle evenly-ish; each value appears 3 or 4 times.
  for (int s = 0; s < 256; ++s) {
    // 800 = 3 * 256 + 32, so 32 values appear four times and 224 three times. The tally does not
    // depend on which thread got which number.
    auto n = seqs.count(s);
    EXPECT_TRUE(n == 3 || n == 4) << s << " " << n;
  }
  EXPECT_EQ(c.seq(), (kThreads * kEach) % 256);
}

TEST(Message, TextForms) {
  Message hb = Message::make("APP_HEARTBEAT", {1});
  EXPECT_EQ(hb.str(), "APP_HEARTBEAT {user_mode : 1}");
  // Floats keep a fraction or an exponent in the text, which sets 5.0 apart from the integer 1 in
  // speed.
  Message pcs = Message::make("POSITION_CONTROL_SETPOINT", {5.0, 1e-05, 1e16, -0.5, 1, 2});
  EXPECT_EQ(pcs.str(), "POSITION_CONTROL_SETPOINT {x : 5.0, y : 1e-05, z : 1e+16, yaw : -0.5, speed : 1, yaw_rate : 2}");
  // The length is given because a string made from the bare literal would stop at the first zero
  // byte. The text output drops the trailing zeros.
  Message st = Message::make("STATUSTEXT", {7, 6, Value::bytes(std::string("hi\0\0", 4))});
  EXPECT_EQ(st.str(), "STATUSTEXT {id : 7, severity : 6, text : hi}");
  EXPECT_EQ(st.to_json(), "{\"mavpackettype\": \"STATUSTEXT\", \"id\": 7, \"severity\": 6, \"text\": \"hi\"}");
  // 0xFF is not valid UTF-8, so formatting gives the placeholder _XXX, the same one decoding uses.
  Message bad = Message::make("CONSOLE", {Value::bytes("\xff")});
  EXPECT_EQ(bad.format_attr("text"), Value("_XXX"));
  // The display text masks psk. Its elements run from 48 to 67, so an unmasked list would contain
  // "48, 49". to_dict returns the real values, so its result is no substitute for str in logs.
  Message ws = Message::make("WIFI_SETS", {1, 2, 3, 0, range_list(65, 20), range_list(48, 20)});
  std::string text = ws.str();
  EXPECT_EQ(text.find("48, 49"), std::string::npos) << text;
  EXPECT_NE(text.find("psk : ********}"), std::string::npos) << text;
  EXPECT_EQ(ws.to_dict().at(Value("psk")), range_list(48, 20));  // data, not display

  // The JSON writes NaN and Infinity as bare words, which strict parsers refuse, and escapes
  // characters beyond ASCII: the bytes C3 A9 are U+00E9 in UTF-8.
  Message arr = Message::make("FILE_HEADS", {1, 2, 3, 4, Value::list({1.0, 2.5, NAN, INFINITY}), zeros(6),
                                             zeros(3), zeros(16), Value("n\xc3\xa9")});
  // rfind with position 0 can match only at the start, so this checks a prefix and with it the
  // order of the keys.
  EXPECT_EQ(arr.to_json().rfind("{\"mavpackettype\": \"FILE_HEADS\", \"token\": 1, \"file_type\": 2, \"file_size\": 3, \"plane_id\": 4, ", 0), 0u);
  EXPECT_NE(arr.to_json().find("\"info\": [1.0, 2.5, NaN, Infinity]"), std::string::npos);
  EXPECT_NE(arr.to_json().find("\"file_name\": \"n\\u00e9\""), std::string::npos);
}

TEST(Message, Equality) {
  Message a = Message::make("APP_HEARTBEAT", {1});
  Message b = Message::make("APP_HEARTBEAT", {1});
  EXPECT_TRUE(a == b);
  // The header takes part in equality, so the sequence is put back to 0 before the next
  // comparison. The checksum does not, as the following check shows.
  b.header.seq = 3;
  EXPECT_FALSE(a == b);
  b.header.seq = 0;
  b.crc = 5;
  EXPECT_TRUE(a == b);
  b.fields[0] = 1.0;  // the host's 1 == 1.0
  EXPECT_TRUE(a == b);
  b.fields[0] = 2;
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == Message::make("MANUAL_CONTROL", {0, 0, 0, 0, 0, 0}));
}

TEST(Message, MakeErrors) {
  // An unknown name or id is a value error, while two values for a message with one field are a
  // type error.
  EXPECT_THROW(Message::make("NOPE", {}), tarvik::ValueError);
  EXPECT_THROW(Message::make(237, {}), tarvik::ValueError);
  EXPECT_THROW(Message::make("APP_HEARTBEAT", {1, 2}), tarvik::TypeError);
  Message m = Message::make(204, {1});
  EXPECT_THROW(m.field("nope"), tarvik::KeyError);
  // set finds the field by name and writes to its place in fields, here index 0.
  m.set("user_mode", 3);
  EXPECT_EQ(m.fields[0], Value(3));
}

}  // namespace
