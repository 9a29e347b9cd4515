/*
 * Pins the JSON writer's output to fixed texts, from single floats and strings up to whole values,
 * and checks which input it refuses by throwing. Small helpers hand the appending functions an
 * empty string and return what was added, so tables and the random round trip can compare plain
 * text. Whole values go through dumps, either in the default layout, with a space after each comma
 * and colon, or in the compact one without. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "tarvik/core/errors.hpp"
#include "tarvik/core/json_writer.hpp"
#include "tarvik/core/value.hpp"

namespace json = tarvik::json;
using tarvik::Value;

namespace {

std::string float_text(double d) {
  std::string out;
  json::append_float(out, d);
  return out;
}

std::string string_text(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

}  // namespace

// Texts as json.dumps writes them (taken from the host, not from this code).
struct FloatCase {
  // A float literal is widened before it is stored, so 0.1f keeps its single-precision error and
  // prints as 0.10000000149011612, not 0.1.
  double value;
  const char* text;
};
class JsonFloat : public ::testing::TestWithParam<FloatCase> {};
// Comparing texts rather than numbers tells -0.0 from 0.0 and lets NaN, which never equals itself,
// have a row.
TEST_P(JsonFloat, MatchesHost) { EXPECT_EQ(float_text(GetParam().value), GetParam().text); }
INSTANTIATE_TEST_SUITE_P(
    Host, JsonFloat,
    ::testing::Values(FloatCase{1.0, "1.0"}, FloatCase{100.0, "100.0"}, FloatCase{0.0, "0.0"}, FloatCase{-0.0, "-0.0"},
                      FloatCase{45.0, "45.0"}, FloatCase{0.05, "0.05"}, FloatCase{0.0001, "0.0001"},
                      FloatCase{0.00001, "1e-05"}, FloatCase{0.00012345, "0.00012345"},
                      FloatCase{1.0 / 3, "0.3333333333333333"}, FloatCase{1e15, "1000000000000000.0"},
                      FloatCase{9999999999999998.0, "9999999999999998.0"}, FloatCase{1e16, "1e+16"},
                      FloatCase{1.5e16, "1.5e+16"}, FloatCase{1e100, "1e+100"}, FloatCase{-1e-100, "-1e-100"},
                      FloatCase{5e-324, "5e-324"}, FloatCase{1.7976931348623157e308, "1.7976931348623157e+308"},
                      FloatCase{2.2250738585072014e-308, "2.2250738585072014e-308"},
                      FloatCase{0.1f, "0.10000000149011612"}, FloatCase{123456.789, "123456.789"},
                      FloatCase{1.2346, "1.2346"}, FloatCase{NAN, "NaN"}, FloatCase{INFINITY, "Infinity"},
                      FloatCase{-INFINITY, "-Infinity"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Every finite double reads back from its text (the Python suite compares the texts themselves
// with the host's repr over a wide random table).
TEST(JsonWriter, FloatTextsReadBack) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 200000; ++i) {
    // Random bit patterns, unlike random values from a range, reach both signs, subnormals and the
    // whole span of exponents.
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string t = float_text(d);
    double back = std::strtod(t.c_str(), nullptr);
    // Compared by bytes because == would accept 0.0 for -0.0.
    ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << t;
  }
}

struct StringCase {
  // Becomes a string_view by its length up to the first zero byte, so a row cannot hold an
  // embedded NUL.
  const char* in;
  const char* out;
};
class JsonString : public ::testing::TestWithParam<StringCase> {};
// Characters above U+FFFF come out as a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
// upper ten bits give d83d and lower ten de00.
TEST_P(JsonString, MatchesHost) { EXPECT_EQ(string_text(GetParam().in), GetParam().out); }
INSTANTIATE_TEST_SUITE_P(
    Host, JsonString,
    ::testing::Values(StringCase{"plain / text", "\"plain / text\""}, StringCase{"q\"b\\", "\"q\\\"b\\\\\""},
                      StringCase{"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""}, StringCase{"\x01\x1f", "\"\\u0001\\u001f\""},
                      StringCase{"\x7f", "\"\\u007f\""}, StringCase{"caf\xc3\xa9", "\"caf\\u00e9\""},
                      StringCase{"\xe2\x82\xac", "\"\\u20ac\""}, StringCase{"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
                      StringCase{"\xef\xbf\xbf", "\"\\uffff\""},
                      // Bytes that are not UTF-8 (lone, truncated, overlong, surrogate) each stand for U+FFFD.
                      StringCase{"a\xff" "b", "\"a\\ufffdb\""}, StringCase{"\xc3", "\"\\ufffd\""},
                      StringCase{"\xc0\xaf", "\"\\ufffd\\ufffd\""}, StringCase{"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(JsonWriter, ValuesInBothLayouts) {
  Value v = Value::map({{"a", 1}, {"b", Value::list({1.5, nullptr, true, false})}, {"c", Value::map({{"d", "x"}})}});
  EXPECT_EQ(json::dumps(v), "{\"a\": 1, \"b\": [1.5, null, true, false], \"c\": {\"d\": \"x\"}}");
  EXPECT_EQ(json::dumps(v, json::kCompact), "{\"a\":1,\"b\":[1.5,null,true,false],\"c\":{\"d\":\"x\"}}");
  // Too large for 64 bits, so the integer travels as digits, yet it is written without quotes.
  EXPECT_EQ(json::dumps(Value::integer_text("123456789012345678901234567890")), "123456789012345678901234567890");
  EXPECT_EQ(json::dumps(Value::list()), "[]");
  EXPECT_EQ(json::dumps(Value::map()), "{}");
}

TEST(JsonWriter, KeysOfOtherKindsBecomeText) {
  Value v = Value::map({{2, "i"}, {1.5, "f"}, {true, "t"}, {nullptr, "n"}, {NAN, "nan"}});
  EXPECT_EQ(json::dumps(v, json::kCompact), "{\"2\":\"i\",\"1.5\":\"f\",\"true\":\"t\",\"null\":\"n\",\"NaN\":\"nan\"}");
}

TEST(JsonWriter, RefusesWhatTheHostRefuses) {
  try {
    json::dumps(Value::list({Value::bytes("x")}));
    // Reached only when nothing was thrown; it fails the test and returns, skipping the second
    // half.
    FAIL();
  } catch (const tarvik::TypeError& e) {
    EXPECT_STREQ(e.what(), "Object of type bytes is not JSON serializable");
  }
  try {
    json::dumps(Value::map({{Value::list({1}), 1}}));
    FAIL();
  } catch (const tarvik::TypeError& e) {
    EXPECT_STREQ(e.what(), "keys must be str, int, float, bool or None, not list");
  }
}

TEST(JsonWriter, DeepNestingIsRefusedNotOverflowed) {
  Value v = Value::list();
  // The innermost list counts as a level: if the limit were 3, two wraps would give [[[]]], the
  // deepest value still accepted.
  for (int i = 0; i < json::kMaxDepth - 1; ++i) v = Value::list({std::move(v)});
  EXPECT_NO_THROW(json::dumps(v));
  v = Value::list({std::move(v)});
  EXPECT_THROW(json::dumps(v), tarvik::ValueError);
}

TEST(JsonWriter, ValidUtf8FollowsTheStrictDecoder) {
  EXPECT_TRUE(json::valid_utf8("abc"));
  EXPECT_TRUE(json::valid_utf8("caf\xc3\xa9\xf0\x9f\x98\x80"));
  EXPECT_FALSE(json::valid_utf8("\xff"));
  EXPECT_FALSE(json::valid_utf8("\xc0\x80"));        // overlong
  EXPECT_FALSE(json::valid_utf8("\xed\xa0\x80"));    // surrogate
  EXPECT_FALSE(json::valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(json::valid_utf8("\xe2\x82"));        // truncated
}

TEST(JsonWriter, ObjectWriterBuildsMembersInOrder) {
  std::string out;
  // The writer and the append functions share this string, so each key must be followed by its
  // value before the next key, and close comes last. The comma between members is the writer's
  // work.
  json::ObjectWriter o(out, json::kCompact);
  o.plain_key("timestamp");
  json::append_string(out, "t");
  o.key("na\xc3\xafve");
  json::append_int(out, -7);
  o.close();
  EXPECT_EQ(out, "{\"timestamp\":\"t\",\"na\\u00efve\":-7}");
}
