// JSON files read as the host reads them.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>
#include <string>

#include "tarvik/core/errors.hpp"
#include "tarvik/core/json_read.hpp"

using tarvik::List;
using tarvik::Map;
using tarvik::Value;
using tarvik::json::parse_file;

namespace {

// A document that must be accepted, with the whole value it must give.
struct Good {
  const char* text;
  Value expected;
};

class JsonAccepts : public testing::TestWithParam<Good> {};

TEST_P(JsonAccepts, AsTheHostReadsIt) { EXPECT_EQ(parse_file(GetParam().text), GetParam().expected); }

// Integers outside 64 bits keep their digits: -9223372036854775809 is one below the smallest
// signed value. 1e-400 is too small for a double and becomes 0.0. A repeated key takes its last
// value, so "a" is 3. The escapes d83d and de00 are a surrogate pair and join into one four-byte
// UTF-8 character.
INSTANTIATE_TEST_SUITE_P(
    Documents, JsonAccepts,
    testing::Values(Good{" {} ", Value(Map{})}, Good{"[1, -0, 2.5, true, false, null]", Value::list({1, 0, 2.5, true, false, Value()})},
                    Good{"123456789012345678901234567890", Value::integer_text("123456789012345678901234567890")},
                    Good{"-9223372036854775809", Value::integer_text("-9223372036854775809")},
                    Good{"1e-400", Value(0.0)}, Good{"1E+2", Value(100.0)},
                    Good{"{\"a\": 1, \"b\": 2, \"a\": 3}", Value::map({{"a", 3}, {"b", 2}})},
                    Good{"\"\\u00e9\\ud83d\\ude00\\/\\t\"", Value("\xc3\xa9\xf0\x9f\x98\x80/\t")},
                    Good{"\"caf\xc3\xa9\"", Value("caf\xc3\xa9")}, Good{"{\r\n\"a\"\r:\r\n1}", Value::map({{"a", 1}})}));

// NaN is unequal even to itself, so it needs `isnan`. A number too large for a double, such as
// 1e400, becomes infinity with its sign and is not an error.
TEST(Json, NonFiniteNumbers) {
  EXPECT_TRUE(std::isnan(parse_file("NaN").as_float()));
  EXPECT_EQ(parse_file("Infinity").as_float(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_file("-Infinity").as_float(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_file("1e400").as_float(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_file("-1e400").as_float(), -std::numeric_limits<double>::infinity());
}

// The text is a `std::string` because one case is built at run time; the message is compared in
// full, position included.
struct Bad {
  std::string text;
  const char* message;
};

class JsonRefuses : public testing::TestWithParam<Bad> {};

// A document that is accepted fails the test at once. Other exception types are not caught here,
// so they fail it as well.
TEST_P(JsonRefuses, WithTheHostsText) {
  try {
    parse_file(GetParam().text);
    FAIL() << "accepted";
  } catch (const tarvik::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

// Lines and columns count from 1, characters from 0: in `{"a": 1,}` the closing brace is character
// 8, column 9. Three euro signs take nine bytes but count as three, which puts the backslash after
// them at character 4. Encoding errors give a byte position and no line. With 1001 brackets the
// last opening one, character 1000, is one level too deep.
INSTANTIATE_TEST_SUITE_P(
    Documents, JsonRefuses,
    testing::Values(Bad{"", "Expecting value: line 1 column 1 (char 0)"},
                    Bad{"\xef\xbb\xbf{}", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
                    Bad{"{\"a\": 1,}", "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
                    Bad{"[1,]", "Expecting value: line 1 column 4 (char 3)"},
                    Bad{"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
                    Bad{"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
                    Bad{"{}\n x", "Extra data: line 2 column 2 (char 4)"},
                    Bad{"01", "Extra data: line 1 column 2 (char 1)"},
                    Bad{"-NaN", "Expecting value: line 1 column 1 (char 0)"},
                    Bad{"\"ab", "Unterminated string starting at: line 1 column 1 (char 0)"},
                    Bad{"\"a\tb\"", "Invalid control character at: line 1 column 3 (char 2)"},
                    Bad{"\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)"},
                    Bad{"\"\\u12g4\"", "Invalid \\uXXXX escape: line 1 column 2 (char 1)"},
                    Bad{"\"\\ud800\"", "Lone surrogate in \\u escape is not supported: line 1 column 2 (char 1)"},
                    Bad{"\"\xc3\xa9\" x", "Extra data: line 1 column 5 (char 4)"},  // positions count characters
                    // ... and lines as text mode reads them: "\r\n" and a lone "\r" one newline each
                    Bad{"{\r\n\"a\": 1,\r\n}", "Expecting property name enclosed in double quotes: line 3 column 1 (char 10)"},
                    Bad{"\"\xc3\xa9\r\nb\"", "Invalid control character at: line 1 column 3 (char 2)"},
                    Bad{"[1,\r\r\xc3\xa9]", "Expecting value: line 3 column 1 (char 5)"},
                    Bad{"[\r\n1\r\n2]", "Expecting ',' delimiter: line 3 column 1 (char 4)"},
                    Bad{"\"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\\q\"", "Invalid \\escape: line 1 column 5 (char 4)"},
                    Bad{"[\xff]", "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte"},
                    Bad{"\"\xed\xa0\x80\"", "'utf-8' codec can't decode byte 0xed in position 1: invalid continuation byte"},
                    Bad{"\"\xe2\x82", "'utf-8' codec can't decode byte 0xe2 in position 1: unexpected end of data"},
                    Bad{std::string(1001, '[') + std::string(1001, ']'), "Nesting too deep: line 1 column 1001 (char 1000)"}));

}  // namespace

// Nesting within the depth limit on a small thread stack: the reader stops with an error before
// the stack runs out, and reads what fits.
TEST(Json, DeepNestingOnASmallThreadStackIsAnError) {
  // The text is set before the thread starts and the flags are read after it is joined, so no lock
  // is needed.
  struct Run {
    std::string text;
    bool refused = false, read = false;
  };
  auto parse_on_small_stack = [](Run& run, std::size_t stack) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack);
    pthread_t t;
    // A thread's start function has to be a plain function pointer, so the lambda captures nothing
    // and gets the run through its argument.
    ASSERT_EQ(pthread_create(&t, &attr, [](void* p) -> void* {
      auto* r = static_cast<Run*>(p);
      // An exception leaving the thread's function would end the whole process, so the refusal is
      // caught here and passed back as a flag.
      try {
        r->read = !parse_file(r->text).is_none();
      } catch (const tarvik::ValueError&) {
        r->refused = true;
      }
      return nullptr;
    }, &run), 0);
    // The run lives on the caller's stack, so the thread must have finished before this returns.
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
  };
  // 999 levels stay under the depth limit of 1000, so a refusal here comes from the small stack
  // and not from that limit.
  Run deep{std::string(999, '[') + "1" + std::string(999, ']')};
  parse_on_small_stack(deep, 64 * 1024);  // 32 bytes a level left: it cannot fit
  EXPECT_TRUE(deep.refused);
  Run objects;
  // The same depth with objects, where a key has to be read at every level before going deeper.
  for (int i = 0; i < 999; ++i) objects.text += "{\"a\": ";
  objects.text += "1";
  objects.text.append(999, '}');
  parse_on_small_stack(objects, 64 * 1024);
  EXPECT_TRUE(objects.refused);
  // The counterpart: a short document on a small stack must still be read, so refusing everything
  // there would not pass.
  Run shallow{std::string(10, '[') + "1" + std::string(10, ']')};
  parse_on_small_stack(shallow, 256 * 1024);  // room for sanitized frames too
  EXPECT_TRUE(shallow.read && !shallow.refused);
}
