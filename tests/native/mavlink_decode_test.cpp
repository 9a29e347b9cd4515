/*
 * Checks how wire bytes become messages: single frames through decode, signatures through
 * check_signature, and byte streams through parse_step and parse_into. The helpers v1 and v2 lay
 * frames out by hand, so those tests judge the decoder apart from the codec's packing; the round
 * trip at the end joins the two. A SigningState carries key, counters and stream timestamps from
 * call to call, and a ParserState keeps unread bytes, so the order of calls matters wherever a
 * test reuses one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "tarvik/core/sha256.hpp"
#include "tarvik/orvo/mavlink/mavlink_decode.hpp"
#include "tarvik/orvo/mavlink/mavlink_signature.hpp"

using namespace tarvik::orvo::mavlink;
using tarvik::List;
using tarvik::Value;

namespace {

// Builds a version 1 frame: six header bytes, the payload, then the checksum, low byte first. A
// negative crc_extra takes the value from the message table, or 0 for an unknown id. The length
// byte is the payload size cut to 8 bits, so payloads must stay within 255 bytes.
Bytes v1(int id, const Bytes& payload, std::uint8_t seq = 3, int crc_extra = -1) {
  Bytes f(6 + payload.size());
  const std::uint8_t header[6] = {254, static_cast<std::uint8_t>(payload.size()), seq, 1, 2, static_cast<std::uint8_t>(id)};
  std::copy(header, header + 6, f.begin());
  std::copy(payload.begin(), payload.end(), f.begin() + 6);
  const MessageDef* def = find_message(id);
  std::uint8_t extra = static_cast<std::uint8_t>(crc_extra >= 0 ? crc_extra : (def ? def->crc_extra : 0));
  std::uint16_t crc = frame_crc(f.data(), f.size(), extra);
  f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  return f;
}

// A version 2 frame; with a key it carries a signature block for (link, timestamp).
Bytes v2(std::int64_t id, const Bytes& payload, std::uint8_t flags = 0, const std::string* key = nullptr,
         std::uint8_t link = 0, std::uint64_t timestamp = 0, std::uint8_t sys = 1, std::uint8_t comp = 2) {
  Bytes f(10 + payload.size());
  const std::uint8_t header[10] = {253, static_cast<std::uint8_t>(payload.size()), flags, 0, 9, sys, comp,
                                   static_cast<std::uint8_t>(id & 0xFF), static_cast<std::uint8_t>((id >> 8) & 0xFF),
                                   static_cast<std::uint8_t>((id >> 16) & 0xFF)};
  std::copy(header, header + 10, f.begin());
  std::copy(payload.begin(), payload.end(), f.begin() + 10);
  // Ids above 255 skip the table lookup and use a crc extra of 0, as unknown ids do.
  const MessageDef* def = id <= 255 ? find_message(static_cast<int>(id)) : nullptr;
  std::uint16_t crc = frame_crc(f.data(), f.size(), def ? def->crc_extra : 0);
  f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  // Bit 0 of flags, not the key, decides whether the 13-byte signature block follows: link, six
  // timestamp bytes and six hash bytes. Timestamp 500 is 0x1F4 and goes out as F4 01 00 00 00 00.
  if (flags & 1) {
    f.push_back(link);
    for (int i = 0; i < 6; ++i) f.push_back(static_cast<std::uint8_t>(timestamp >> (8 * i)));
    tarvik::Sha256 h;
    if (key) h.update(*key);
    // The hash covers the key, then the frame from its first byte through checksum, link and
    // timestamp. It must be taken before its own first six bytes are appended.
    h.update(f.data(), f.size());
    auto d = h.finish();
    f.insert(f.end(), d.begin(), d.begin() + 6);
  }
  return f;
}

// Decodes with a fresh state, so no key is set and no earlier frame matters. Only MAVError becomes
// text; another exception escapes and fails the test.
std::string error_of(const Bytes& frame) {
  SigningState s;
  try {
    decode(frame, s);
  } catch (const MAVError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(Decode, HeartbeatFrame) {
  Bytes frame = {0xFE, 0x01, 0x00, 0x01, 0x02, 0xCC, 0x01, 0x1C, 0xBD};
  SigningState s;
  Message m = decode(frame, s);
  ASSERT_NE(m.def, nullptr);
  EXPECT_EQ(m.def->name, "APP_HEARTBEAT");
  EXPECT_EQ(m.msg_id(), 204);
  EXPECT_EQ(m.fields, std::vector<Value>{Value(1)});
  EXPECT_EQ(m.crc, 0xBD1C);
  EXPECT_EQ(m.payload, Bytes{1});
  EXPECT_EQ(m.msgbuf, frame);
  EXPECT_EQ(m.header.seq, 0);
  EXPECT_EQ(m.header.srcSystem, 1);
  EXPECT_EQ(m.header.srcComponent, 2);
  EXPECT_EQ(m.header.mlen, 1);
  EXPECT_FALSE(m.is_signed);
  EXPECT_FALSE(m.link_id.has_value());
  EXPECT_TRUE(m.decoded);
}

// One malformed frame and the exact error text it must raise. The label what is used in failure
// output and, through error_case_name, as the test name, so labels must stay distinct after
// punctuation turns into underscores.
struct ErrorCase {
  const char* what;
  Bytes frame;
  const char* text;
};
class DecodeErrorTest : public ::testing::TestWithParam<ErrorCase> {};
TEST_P(DecodeErrorTest, Text) { EXPECT_EQ(error_of(GetParam().frame), GetParam().text) << GetParam().what; }
// GoogleTest allows only letters, digits and underscores in these names, so "v1 5 bytes" becomes
// v1_5_bytes. The unsigned char cast is needed because isalnum is undefined for negative values.
std::string error_case_name(const ::testing::TestParamInfo<ErrorCase>& info) {
  std::string name = info.param.what;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}
// The cases pin the order of the checks. A frame too short for its header is reported before a
// wrong first byte, so nine bytes of 0x55 complain about size and ten about the prefix. The length
// reported is the frame size less header, checksum and signature, and it can be negative: 7 - 6 -
// 2 = -1, or 12 - 10 - 2 - 13 = -13 for the signed case. There the id bytes 01 02 03 read low
// first as 0x030201, which is 197121.
INSTANTIATE_TEST_SUITE_P(
    Texts, DecodeErrorTest,
    ::testing::Values(
        ErrorCase{"empty", {}, "Unable to unpack MAVLink header: unpack requires a buffer of 6 bytes"},
        ErrorCase{"v1 5 bytes", {254, 0, 0, 0, 0}, "Unable to unpack MAVLink header: unpack requires a buffer of 6 bytes"},
        ErrorCase{"v2 9 bytes", Bytes(9, 253), "Unable to unpack MAVLink header: unpack requires a buffer of 10 bytes"},
        ErrorCase{"bad 9 bytes", Bytes(9, 0x55), "Unable to unpack MAVLink header: unpack requires a buffer of 10 bytes"},
        ErrorCase{"prefix U", Bytes(10, 0x55), "invalid MAVLink prefix 'b'U''"},
        ErrorCase{"prefix NUL", Bytes(12, 0x00), "invalid MAVLink prefix 'b'\\x00''"},
        ErrorCase{"prefix quote", Bytes(12, 0x27), "invalid MAVLink prefix 'b\"'\"'"},
        ErrorCase{"prefix backslash", Bytes(12, 0x5C), "invalid MAVLink prefix 'b'\\\\''"},
        ErrorCase{"prefix tab", Bytes(12, 0x09), "invalid MAVLink prefix 'b'\\t''"},
        ErrorCase{"7 bytes v1", {254, 0, 0, 0, 0, 204, 0},
                  "invalid MAVLink message length. Got -1 expected 0, msgId=204 headerlen=6"},
        ErrorCase{"length one too large", {254, 2, 0, 1, 2, 204, 7, 0, 0},
                  "invalid MAVLink message length. Got 1 expected 2, msgId=204 headerlen=6"},
        ErrorCase{"one byte after checksum", {254, 1, 0, 1, 2, 204, 7, 0, 0, 9},
                  "invalid MAVLink message length. Got 2 expected 1, msgId=204 headerlen=6"},
        ErrorCase{"signed v2 short", {253, 0, 1, 0, 0, 1, 2, 0x01, 0x02, 0x03, 0, 0},
                  "invalid MAVLink message length. Got -13 expected 0, msgId=197121 headerlen=10"}),
    error_case_name);

TEST(Decode, InstantiateErrorText) {
  EXPECT_STREQ(instantiate_error(*find_message(236), "boom").what(),
               "Unable to instantiate MAVLink message of type <class 'tarvik.orvo.mavlink.MAVLink_camera_message'> : boom");
}

TEST(Decode, UnknownIdentifierKeepsWholeFrame) {
  for (int id : {173, 184, 237, 0}) {
    Bytes frame = v1(id, {1, 2, 3});
    frame[frame.size() - 1] ^= 0xFF;  // never looked at
    SigningState s;
    Message m = decode(frame, s);
    EXPECT_EQ(m.def, nullptr);
    EXPECT_EQ(m.msg_id(), kMsgIdUnknown);
    EXPECT_EQ(m.pseudo_type, "UNKNOWN_" + std::to_string(id));
    // v1 wrote sequence 3, yet 0 is expected: an unknown message keeps a default header, and the
    // received sequence can be read only from the raw frame bytes.
    EXPECT_EQ(m.header.seq, 0);
    EXPECT_FALSE(m.crc.has_value());
    ASSERT_EQ(m.fields.size(), 1u);
    EXPECT_EQ(m.fields[0], Value::bytes(std::string(frame.begin(), frame.end())));
    EXPECT_EQ(m.msgbuf, frame);
  }
  SigningState s;
  EXPECT_EQ(decode(v2(0x123456, {}), s).pseudo_type, "UNKNOWN_1193046");
}

TEST(Decode, ChecksumMismatchStillDecodes) {
  Bytes frame = v1(204, {5});
  // Flips one bit of the low checksum byte. decode still reads the fields and reports the checksum
  // as received, not as computed, so a returned message alone does not prove that the two matched.
  frame[frame.size() - 2] ^= 0x10;
  SigningState s;
  Message m = decode(frame, s);
  EXPECT_EQ(m.fields[0], Value(5));
  EXPECT_EQ(*m.crc, frame[frame.size() - 2] | (frame[frame.size() - 1] << 8));
}

TEST(Decode, ShortPayloadZeroFilledLongOneCut) {
  // REPORT_FLIGHT_DATA wire order: baro_alt (f), 13 int16, barrier, battery_volumn.
  const MessageDef* def = find_message(206);
  // The layout adds up to 4 + 13 * 2 + 1 + 1 = 32 bytes, which puts barrier at 30 and
  // battery_volumn at 31.
  Bytes payload(def->payload_length, 0);
  float alt = 2.5f;
  std::memcpy(payload.data(), &alt, 4);
  payload[4] = 0x10;                 // roll = 16
  payload[30] = 7;                   // barrier
  payload[31] = 99;                  // battery_volumn
  // Cutting two bytes removes barrier and battery_volumn. They decode as 0 instead of 7 and 99,
  // while mlen and payload still describe the 30 bytes received.
  Bytes shorter(payload.begin(), payload.end() - 2);
  SigningState s;
  Message m = decode(v1(206, shorter), s);
  EXPECT_EQ(m.field("baro_alt"), Value(2.5));
  EXPECT_EQ(m.field("roll"), Value(16));
  EXPECT_EQ(m.field("barrier"), Value(0));
  EXPECT_EQ(m.field("battery_volumn"), Value(0));
  EXPECT_EQ(m.payload, shorter);  // as received
  EXPECT_EQ(m.header.mlen, 30);

  Bytes longer = payload;
  longer.push_back(0xEE);
  Message l = decode(v1(206, longer), s);
  EXPECT_EQ(l.field("battery_volumn"), Value(99));
  EXPECT_EQ(l.payload, longer);
}

TEST(Decode, SignedValuesAndTextFields) {
  // PLANE_STATUS: capacity (q) ..., pitch int8, extend char[64].
  const MessageDef* def = find_message(231);
  Bytes payload(def->payload_length, 0);
  std::int64_t cap = -5;
  // memcpy uses the host's byte order, so payloads built this way match the low-byte-first wire
  // format only on a little-endian machine.
  std::memcpy(payload.data(), &cap, 8);
  const FieldDef& pitch = def->fields[static_cast<std::size_t>(def->field_index("pitch"))];
  payload[static_cast<std::size_t>(pitch.offset)] = 0xFE;
  const FieldDef& extend = def->fields[static_cast<std::size_t>(def->field_index("extend"))];
  payload[static_cast<std::size_t>(extend.offset)] = 'o';
  payload[static_cast<std::size_t>(extend.offset) + 1] = 'k';
  payload[static_cast<std::size_t>(extend.offset) + 5] = 'x';  // after the NUL: cut away
  SigningState s;
  Message m = decode(v1(231, payload), s);
  EXPECT_EQ(m.field("capacity"), Value(-5));
  EXPECT_EQ(m.field("pitch"), Value(-2));
  EXPECT_EQ(m.field("extend"), Value("ok"));

  payload[static_cast<std::size_t>(extend.offset)] = 0xFF;  // not UTF-8
  EXPECT_EQ(decode(v1(231, payload), s).field("extend"), Value("_XXX"));
}

TEST(Decode, ArraysRegroupedInConstructorOrder) {
  // The wire order is token, size, ten floats, plane_id, file_type, version, md5, file_name: 4 + 4
  // + 40 + 2 + 1 + 3 + 16 + 50 = 120 bytes. The decoded fields stand in constructor order, so
  // file_type from offset 50 is fields[1] and the size from offset 4 is fields[2].
  const MessageDef* def = find_message(227);  // FILE_HEADS
  Bytes payload(def->payload_length, 0);
  std::uint32_t token = 0x01020304, size = 77;
  std::memcpy(payload.data(), &token, 4);
  std::memcpy(payload.data() + 4, &size, 4);
  for (int i = 0; i < 4; ++i) {
    float v = static_cast<float>(i) + 0.5f;
    std::memcpy(payload.data() + 8 + 4 * i, &v, 4);
  }
  payload[48] = 0x34;  // plane_id low byte
  payload[50] = 9;     // file_type
  payload[51] = 1;     // version[0]
  payload[53] = 3;     // version[2]
  payload[54 + 15] = 0xAB;  // md5[15]
  std::memcpy(payload.data() + 70, "log.txt", 7);
  SigningState s;
  Message m = decode(v1(227, payload), s);
  EXPECT_EQ(m.fields[0], Value(static_cast<long long>(token)));
  EXPECT_EQ(m.fields[1], Value(9));
  EXPECT_EQ(m.fields[2], Value(77));
  EXPECT_EQ(m.fields[3], Value(0x34));
  EXPECT_EQ(m.fields[4], Value::list({0.5, 1.5, 2.5, 3.5}));
  EXPECT_EQ(m.fields[5].as_list().size(), 6u);
  EXPECT_EQ(m.fields[6], Value::list({1, 0, 3}));
  EXPECT_EQ(m.fields[7].as_list()[15], Value(0xAB));
  EXPECT_EQ(m.fields[8], Value("log.txt"));
}

TEST(Decode, Version2Frames) {
  SigningState s;
  Message m = decode(v2(204, {4}), s);
  EXPECT_EQ(m.field("user_mode"), Value(4));
  EXPECT_EQ(m.header.seq, 9);
  EXPECT_EQ(m.msgbuf->size(), 13u);

  // Signed, no key: counted, not checked.
  std::string key = "k";
  Bytes signed_frame = v2(204, {4}, 1, &key, 7, 100);
  Message sm = decode(signed_frame, s);
  // The same state has already seen an unsigned frame, so a count of 1 shows that such frames are
  // not counted. Without a key nothing is verified, and is_signed stays false although a signature
  // is present.
  EXPECT_EQ(s.sig_count, 1);
  EXPECT_FALSE(sm.is_signed);
  EXPECT_FALSE(sm.link_id.has_value());
  EXPECT_EQ(sm.header.incompat_flags, 1);
  EXPECT_EQ(s.goodsig_count + s.badsig_count, 0);
}

TEST(Decode, SignatureCheckedWhenKeySet) {
  std::string key = "secret";
  SigningState s;
  s.secret_key = key;
  Message m = decode(v2(204, {4}, 1, &key, 7, 500), s);
  EXPECT_TRUE(m.is_signed);
  EXPECT_EQ(m.link_id, 7);
  EXPECT_EQ(s.goodsig_count, 1);
  EXPECT_EQ(s.timestamp, 500u);

  std::string other = "other";
  // Timestamp 600 is newer than the accepted 500, so the refusal comes from the wrong key and not
  // from the timestamp rules.
  Bytes forged = v2(204, {4}, 1, &other, 7, 600);
  try {
    decode(forged, s);
    FAIL() << "accepted a forged frame";
  } catch (const MAVError& e) {
    EXPECT_STREQ(e.what(), "Invalid signature");
  }
  EXPECT_EQ(s.badsig_count, 1);
  EXPECT_EQ(s.sig_count, 2);

  // The callback decides, by message id, on frames without a valid signature, whether the
  // signature is wrong or absent. Three decodes use it: the badly signed 204 and the plain 204 are
  // let through with is_signed false or unsigned_count raised, and id 2 is refused and raises
  // reject_count.
  int calls = 0;
  AllowUnsigned allow = [&calls](std::int64_t id) {
    ++calls;
    return id == 204;
  };
  Message accepted = decode(forged, s, &allow);
  EXPECT_FALSE(accepted.is_signed);
  EXPECT_EQ(s.unsigned_count, 1);
  Message plain = decode(v1(204, {1}), s, &allow);
  EXPECT_EQ(s.unsigned_count, 2);
  EXPECT_THROW(decode(v1(2, Bytes(12, 0)), s, &allow), MAVError);
  EXPECT_EQ(s.reject_count, 1);
  EXPECT_EQ(calls, 3);
  EXPECT_THROW(decode(v1(204, {1}), s), MAVError);  // no callback: unsigned frames refused
}

TEST(Signature, StreamsAndTimestamps) {
  std::string key = "secret";
  SigningState s;
  s.secret_key = key;
  // Frames come from system 1, component 2, the pair passed to check_signature below. A stream is
  // keyed by link, system and component, so a new link alone opens a new stream.
  auto frame = [&](std::uint64_t ts, std::uint8_t link = 1, const std::string* k = nullptr) {
    return v2(204, {1}, 1, k ? k : &key, link, ts);
  };
  EXPECT_TRUE(check_signature(s, frame(100), 1, 2));
  EXPECT_EQ(s.stream_timestamps.at({1, 1, 2}), 100u);
  EXPECT_EQ(s.timestamp, 100u);
  EXPECT_FALSE(check_signature(s, frame(100), 1, 2));  // replay
  EXPECT_TRUE(check_signature(s, frame(200), 1, 2));
  EXPECT_EQ(s.stream_timestamps.at({1, 1, 2}), 200u);  // every accepted frame raises it
  EXPECT_FALSE(check_signature(s, frame(150), 1, 2));  // older than the last accepted one

  // A new stream may lag the signing timestamp by the window, not more.
  s.timestamp = kNewStreamWindow + 1000;
  // 999 plus the window falls one short of the signing timestamp, while 1000 plus the window
  // equals it and passes, so the limit is inclusive. Separate links make both frames the first of
  // their stream.
  EXPECT_FALSE(check_signature(s, frame(999, 2), 1, 2));
  EXPECT_EQ(s.stream_timestamps.count({2, 1, 2}), 0u);
  EXPECT_TRUE(check_signature(s, frame(1000, 3), 1, 2));
  EXPECT_EQ(s.timestamp, kNewStreamWindow + 1000);  // older accepted frame leaves it

  // A failed signature does not record the stream.
  std::string wrong = "wrong";
  EXPECT_FALSE(check_signature(s, frame(kNewStreamWindow + 5000, 4, &wrong), 1, 2));
  EXPECT_EQ(s.stream_timestamps.count({4, 1, 2}), 0u);
  // 4000 is older than the 5000 of the refused frame on the same link. It passes because the
  // refusal stored nothing; otherwise link 4 would treat this good frame as old.
  EXPECT_TRUE(check_signature(s, frame(kNewStreamWindow + 4000, 4), 1, 2));
}

TEST(Signature, AnyChangedByteRejected) {
  std::string key = "secret";
  Bytes good = v2(206, Bytes(32, 0x11), 1, &key, 1, 42);
  for (std::size_t i = 0; i < good.size(); ++i) {
    // A fresh state for each byte keeps earlier timestamps out of play, so the result depends on
    // the signature.
    SigningState s;
    s.secret_key = key;
    Bytes bad = good;
    bad[i] ^= 0x01;
    EXPECT_FALSE(check_signature(s, bad, 1, 2)) << "byte " << i;
  }
  SigningState s;
  s.secret_key = key;
  EXPECT_TRUE(check_signature(s, good, 1, 2));
  // Twelve bytes cannot hold a 13-byte signature block, which is an error and not a false result.
  // A missing key is an error as well.
  EXPECT_THROW(check_signature(s, Bytes(12, 0), 1, 2), tarvik::ValueError);
  SigningState keyless;
  EXPECT_THROW(check_signature(keyless, good, 1, 2), tarvik::TypeError);
}

TEST(ParseStep, ErrorsAndRobustResults) {
  ParserState p;
  SigningState s;
  Bytes in = {0x41, 0x42};
  Bytes bad_flags = v2(204, {1}, 0x02);
  Bytes short_payload_v1 = {254, 0, 0, 1, 2, 204, 0, 0};  // decodes (zero-filled)
  in.insert(in.end(), bad_flags.begin(), bad_flags.end());
  in.insert(in.end(), short_payload_v1.begin(), short_payload_v1.end());
  // Everything is fed at once, and the four strict steps consume it piece by piece: 0x41, 0x42,
  // the 13-byte frame, then the 8-byte one.
  p.feed(in);
  try {
    parse_step(p, s);
    FAIL();
  } catch (const MAVError& e) {
    EXPECT_STREQ(e.what(), "invalid MAVLink prefix '65'");
  }
  // 0x42 directly follows another bad byte and gives an empty result instead of a second
  // exception, so a run of noise is reported once.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(parse_step(p, s)));
  try {
    parse_step(p, s);
    FAIL();
  } catch (const MAVError& e) {
    EXPECT_STREQ(e.what(), "invalid incompat_flags 0x2 0xfd 12");
  }
  ParseResult r = parse_step(p, s);
  ASSERT_TRUE(std::holds_alternative<Message>(r));
  EXPECT_EQ(std::get<Message>(r).field("user_mode"), Value(0));
  EXPECT_EQ(p.total_receive_errors, 1u);

  ParserState robust;
  // In robust mode the faults come back as BadData with the reason and the skipped bytes instead
  // of being thrown. Both are counted here, while the strict run above ended at 1 although two
  // steps threw.
  robust.robust_parsing = true;
  Bytes wrong_length_unknown = {0x55};
  robust.feed(wrong_length_unknown);
  robust.feed(bad_flags);
  ParseResult b1 = parse_step(robust, s);
  EXPECT_EQ(std::get<BadData>(b1).reason, "Bad prefix");
  EXPECT_EQ(std::get<BadData>(b1).data, Bytes{0x55});
  ParseResult b2 = parse_step(robust, s);
  EXPECT_EQ(std::get<BadData>(b2).reason, "invalid incompat_flags 0x2 0xfd 12");
  EXPECT_EQ(std::get<BadData>(b2).data, bad_flags);
  EXPECT_EQ(robust.total_receive_errors, 2u);
}

TEST(ParseInto, DrainsAndCounts) {
  ParserState p;
  SigningState s;
  Bytes stream;
  for (int i = 0; i < 5; ++i) {
    Bytes f = v1(204, {static_cast<std::uint8_t>(i)}, static_cast<std::uint8_t>(i));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  std::vector<std::int64_t> modes;
  // The callback runs once per result, in stream order. std::get throws on anything but a Message,
  // so this also shows that no bad data or empty result was delivered.
  std::size_t n = parse_into(p, s, stream, [&](ParseResult&& r) {
    modes.push_back(std::get<Message>(r).field("user_mode").as_int());
  });
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(modes, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(p.total_packets_received, 5u);
  EXPECT_EQ(p.buf_index, 0u);  // drained buffer reclaimed
}

namespace {

// A value of the field's type that survives the wire unchanged, varied by `seed`.
Value sample(const FieldDef& f, int seed) {
  auto one = [&](int k) -> Value {
    // Mixes seed, element and field index so that neighbours differ: seed 1, element 2,
    // constructor index 3 gives 31 + 14 + 3 = 48.
    int v = seed * 31 + k * 7 + f.ctor_index;
    switch (f.type) {
      case WireType::UInt8: return Value(v & 0xFF);
      case WireType::Int8: return Value((v & 0x7F) - 64);
      case WireType::UInt16: return Value((v * 257) & 0xFFFF);
      case WireType::Int16: return Value(((v * 257) & 0x7FFF) - 16000);
      case WireType::UInt32: return Value(static_cast<long long>(v) * 100003);
      case WireType::Int32: return Value(-static_cast<long long>(v) * 100003);
      // Adding 2^63 lifts the value above the signed 64-bit range, so reading the field as signed
      // would give a different number.
      case WireType::UInt64: return Value(static_cast<unsigned long long>(v) * 0x100000001ULL + (1ULL << 63));
      case WireType::Int64: return Value(-static_cast<long long>(v) * 0x100000001LL);
      // Quarters, like the eighths below, are exact in binary, so small values pass through a
      // 32-bit float without rounding.
      case WireType::Float: return Value(static_cast<double>(v) + 0.25);
      case WireType::Double: return Value(static_cast<double>(v) / 8.0 - 1000.0);
      case WireType::Char: break;
    }
    return Value();
  };
  if (f.is_char()) {
    std::string text = "t";
    text += std::to_string(seed);
    text += '-';
    text += f.name;
    return Value::bytes(text);
  }
  if (f.array_length == 0) return one(0);
  List items;
  for (int i = 0; i < f.array_length; ++i) items.push_back(one(i));
  return Value(std::move(items));
}

}  // namespace

TEST(Decode, EveryMessageRoundTrips) {
  Codec codec(17, 42);
  for (const MessageDef& def : all_messages()) {
    for (int seed = 0; seed < 3; ++seed) {
      std::vector<Value> values;
      for (const FieldDef& f : def.fields) values.push_back(sample(f, seed));
      Message out(def, values);
      codec.set_seq(seed + 5);
      Bytes frame = codec.pack(out);
      ASSERT_EQ(frame.size(), def.payload_length + 8) << def.name;
      SigningState s;
      Message in = decode(frame, s);
      ASSERT_EQ(in.def, &def) << def.name;
      for (std::size_t i = 0; i < def.fields.size(); ++i) {
        const FieldDef& f = def.fields[i];
        // Text goes in as bytes, the form packing demands, and comes out as text, so the expected
        // value is converted first.
        Value expected = f.is_char() ? Value(values[i].as_bytes()) : values[i];
        EXPECT_EQ(in.fields[i], expected) << def.name << "." << f.name;
      }
      EXPECT_EQ(in.header.seq, seed + 5);
      EXPECT_EQ(in.header.srcSystem, 17);
      EXPECT_EQ(in.header.srcComponent, 42);
      EXPECT_EQ(in.crc, out.crc);
      EXPECT_EQ(in.payload, out.payload);
      // out still holds bytes in its text fields where in holds text, so equality has to treat the
      // two forms alike.
      EXPECT_EQ(in, out) << def.name;
    }
  }
}
