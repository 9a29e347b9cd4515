#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "tarvik/core/value.hpp"

using tarvik::Value;

struct FloatRepr {
  double value;
  const char* text;
};
class FloatReprTest : public ::testing::TestWithParam<FloatRepr> {};
TEST_P(FloatReprTest, MatchesHost) { EXPECT_EQ(tarvik::repr_float(GetParam().value), GetParam().text); }
INSTANTIATE_TEST_SUITE_P(Host, FloatReprTest,
                         ::testing::Values(FloatRepr{5.0, "5.0"}, FloatRepr{1e-05, "1e-05"}, FloatRepr{0.0001, "0.0001"},
                                           FloatRepr{0.1, "0.1"}, FloatRepr{-0.0, "-0.0"}, FloatRepr{1e16, "1e+16"},
                                           FloatRepr{1234567890123456.0, "1234567890123456.0"},
                                           FloatRepr{1.5e300, "1.5e+300"}, FloatRepr{2.5, "2.5"},
                                           FloatRepr{-123.456, "-123.456"}, FloatRepr{1.0 / 3, "0.3333333333333333"},
                                           FloatRepr{INFINITY, "inf"}, FloatRepr{-INFINITY, "-inf"},
                                           FloatRepr{NAN, "nan"}, FloatRepr{5e-324, "5e-324"}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Value, ReprOfContainersAndText) {
  Value m = Value::map({{"a", 1}, {"b", "it's"}, {"c", Value::list({1.5, nullptr, true})}, {"d", Value::bytes("\x01'")}});
  EXPECT_EQ(m.repr(), "{'a': 1, 'b': \"it's\", 'c': [1.5, None, True], 'd': b\"\\x01'\"}");
  EXPECT_EQ(Value("tab\there\n").repr(), "'tab\\there\\n'");
  EXPECT_EQ(Value("caf\xc3\xa9").repr(), "'caf\xc3\xa9'");
  EXPECT_EQ(Value("\x7f").repr(), "'\\x7f'");
  EXPECT_EQ(Value("plain").str(), "plain");
}

TEST(Value, TypeNames) {
  EXPECT_STREQ(Value().type_name(), "NoneType");
  EXPECT_STREQ(Value(true).type_name(), "bool");
  EXPECT_STREQ(Value(3).type_name(), "int");
  EXPECT_STREQ(Value::integer_text("123456789012345678901234567890").type_name(), "int");
  EXPECT_STREQ(Value(3.0).type_name(), "float");
  EXPECT_STREQ(Value("x").type_name(), "str");
  EXPECT_STREQ(Value::bytes("x").type_name(), "bytes");
  EXPECT_STREQ(Value::map().type_name(), "dict");
  EXPECT_STREQ(Value::list().type_name(), "list");
}

TEST(Value, IntConversionFollowsHost) {
  EXPECT_EQ(Value(3.99).to_int().as_int(), 3);
  EXPECT_EQ(Value(-3.99).to_int().as_int(), -3);
  EXPECT_EQ(Value(" -1_000 ").to_int().as_int(), -1000);
  EXPECT_EQ(Value("+007").to_int().as_int(), 7);
  EXPECT_EQ(Value(true).to_int().as_int(), 1);
  EXPECT_EQ(Value::bytes("42").to_int().as_int(), 42);
  EXPECT_EQ(Value("99999999999999999999").to_int().int_text(), "99999999999999999999");
  EXPECT_EQ(Value(1e20).to_int().int_text(), "100000000000000000000");

  struct Bad {
    Value v;
    tarvik::ErrorKind kind;
    const char* message;
  };
  const Bad bad[] = {
      {Value("abc"), tarvik::ErrorKind::Value, "invalid literal for int() with base 10: 'abc'"},
      {Value("1.5"), tarvik::ErrorKind::Value, "invalid literal for int() with base 10: '1.5'"},
      {Value("1__0"), tarvik::ErrorKind::Value, "invalid literal for int() with base 10: '1__0'"},
      {Value(""), tarvik::ErrorKind::Value, "invalid literal for int() with base 10: ''"},
      {Value::bytes("x"), tarvik::ErrorKind::Value, "invalid literal for int() with base 10: b'x'"},
      {Value(NAN), tarvik::ErrorKind::Value, "cannot convert float NaN to integer"},
      {Value(INFINITY), tarvik::ErrorKind::Overflow, "cannot convert float infinity to integer"},
      {Value(), tarvik::ErrorKind::Type,
       "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"},
      {Value::list(), tarvik::ErrorKind::Type,
       "int() argument must be a string, a bytes-like object or a real number, not 'list'"},
  };
  for (const auto& b : bad) {
    try {
      b.v.to_int();
      ADD_FAILURE() << "no error for " << b.v.repr();
    } catch (const tarvik::Error& e) {
      EXPECT_EQ(e.kind(), b.kind) << b.v.repr();
      EXPECT_STREQ(e.what(), b.message);
    }
  }
}

TEST(Value, BigIntegersAreRangeErrorsNotWraparound) {
  Value big = Value::integer_text("18446744073709551616");  // 2**64
  EXPECT_TRUE(big.is_int());
  EXPECT_THROW(big.as_int(), tarvik::OverflowError);
  EXPECT_THROW(big.as_uint64(), tarvik::OverflowError);
  EXPECT_EQ(Value::integer_text("18446744073709551615").as_uint64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(Value::integer_text("-9223372036854775808").as_int(), std::numeric_limits<std::int64_t>::min());
  EXPECT_THROW(Value(-1).as_uint64(), tarvik::OverflowError);
  EXPECT_THROW(tarvik::lshift(Value(1), Value(63)), tarvik::OverflowError);
  EXPECT_EQ(big.repr(), "18446744073709551616");
}

TEST(Value, Truthiness) {
  EXPECT_FALSE(Value().truthy());
  EXPECT_FALSE(Value(0).truthy());
  EXPECT_FALSE(Value(0.0).truthy());
  EXPECT_FALSE(Value("").truthy());
  EXPECT_FALSE(Value::map().truthy());
  EXPECT_FALSE(Value::list().truthy());
  EXPECT_FALSE(Value::bytes("").truthy());
  EXPECT_TRUE(Value(-1).truthy());
  EXPECT_TRUE(Value("0").truthy());
  EXPECT_TRUE(Value(NAN).truthy());
  EXPECT_TRUE(Value::list({Value()}).truthy());
}

TEST(Value, BitOperationsRefuseFloats) {
  EXPECT_EQ(tarvik::bit_and(Value(0x1234), Value(0xFF)).as_int(), 0x34);
  EXPECT_EQ(tarvik::bit_or(Value(1), Value(true)).as_int(), 1);
  EXPECT_EQ(tarvik::lshift(Value(1), Value(24)).as_int(), 1 << 24);
  EXPECT_EQ(tarvik::rshift(Value(-1), Value(4)).as_int(), -1);
  EXPECT_TRUE(tarvik::bit_and(Value(true), Value(false)).is_bool());
  try {
    tarvik::bit_and(Value(1.0), Value(1));
    FAIL();
  } catch (const tarvik::TypeError& e) {
    EXPECT_STREQ(e.what(), "unsupported operand type(s) for &: 'float' and 'int'");
  }
  try {
    tarvik::lshift(Value(1), Value("2"));
    FAIL();
  } catch (const tarvik::TypeError& e) {
    EXPECT_STREQ(e.what(), "unsupported operand type(s) for <<: 'int' and 'str'");
  }
  EXPECT_THROW(tarvik::lshift(Value(1), Value(-1)), tarvik::ValueError);
}

TEST(Value, MapKeepsOrderAndRaisesKeyError) {
  Value m = Value::map({{"b", 1}, {"a", 2}});
  m.set("b", 3);
  m.set("c", 4);
  EXPECT_EQ(m.repr(), "{'b': 3, 'a': 2, 'c': 4}");
  EXPECT_EQ(m.get("zz", 9).as_int(), 9);
  EXPECT_THROW(m.at("zz"), tarvik::KeyError);
}

TEST(Value, IndexedMapKeepsHostEqualityOrderAndLastValue) {
  // Past the items scanned one by one, keys are found through the hash index.
  tarvik::Map m;
  for (int i = 0; i < 1000; ++i) m.set(Value(std::string("k").append(std::to_string(i))), i);
  m.set(Value(1), "int");
  m.set(Value(1.0), "float");  // the same key as 1: its value replaced, its place kept
  m.set(Value(true), "bool");
  m.set(Value::integer_text("18446744073709551616"), "big");
  m.set(Value(18446744073709551616.0), "big as float");  // equal to the big integer
  m.set(Value(std::nan("")), "nan");
  m.set(Value(std::nan("")), "another nan");  // NaN equals nothing: a key of its own
  EXPECT_EQ(m.size(), 1000u + 4u);
  EXPECT_EQ(m.at(Value(1)).as_str(), "bool");
  EXPECT_EQ(m.at(Value::integer_text("18446744073709551616")).as_str(), "big as float");
  EXPECT_EQ(m.at(Value("k999")).as_int(), 999);
  EXPECT_FALSE(m.contains(Value("k1000")));
  EXPECT_FALSE(m.contains(Value(std::nan(""))));
  EXPECT_EQ(m.begin()->first.as_str(), "k0");
  EXPECT_TRUE(m.erase(Value("k0")));
  EXPECT_FALSE(m.contains(Value("k0")));
  EXPECT_EQ(m.at(Value("k500")).as_int(), 500);  // positions after the erased one found again
  const tarvik::Map copy = m;
  EXPECT_EQ(copy.at(Value(1.0)).as_str(), "bool");
  EXPECT_EQ(copy.size(), m.size());
  tarvik::Map a, b;  // the same keys in other orders: equal
  for (int i = 0; i < 100; ++i) a.set(Value(i), i), b.set(Value(99.0 - i), 99 - i);
  EXPECT_TRUE(a == b);
  b.set(Value(50), -1);
  EXPECT_FALSE(a == b);
  tarvik::Map small{{Value(2), Value("two")}};
  small.set(Value(2.0), "float two");
  EXPECT_EQ(small.size(), 1u);
  EXPECT_EQ(tarvik::key_hash(Value(2)), tarvik::key_hash(Value(2.0)));
  EXPECT_EQ(tarvik::key_hash(Value(true)), tarvik::key_hash(Value(1)));
}

TEST(Value, KeysThatCollideUnderAFixedHashSpreadOverTheIndex) {
  // Keys whose standard-library hash shares its low 10 bits (found by trying): a fixed hash
  // anyone can compute would put them all on one run of the index.
  std::vector<std::string> keys;
  const std::hash<std::string> fixed;
  for (std::uint64_t i = 0; keys.size() < 1000; ++i) {
    std::string k = "key" + std::to_string(i * 2654435761u);
    if ((fixed(k) & 0x3FF) == 0) keys.push_back(std::move(k));
  }
  std::set<std::size_t> low_bits;
  for (const auto& k : keys) low_bits.insert(tarvik::key_hash(Value(k)) & 0x3FF);
  EXPECT_GT(low_bits.size(), 500u) << "the map's hash is keyed: these keys spread";
  tarvik::Map m;
  for (std::size_t i = 0; i < keys.size(); ++i) m.set(Value(keys[i]), static_cast<long long>(i));
  m.set(Value(keys[7]), "again");
  ASSERT_EQ(m.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 7) {
      EXPECT_EQ(m.at(Value(keys[i])).as_int(), static_cast<long long>(i));
    }
  }
  EXPECT_EQ(m.at(Value(keys[7])).as_str(), "again");
  EXPECT_TRUE(m.erase(Value(keys[0])));
  EXPECT_FALSE(m.contains(Value(keys[0])));
  EXPECT_EQ(std::next(m.begin())->first.as_str(), keys[2]);
  EXPECT_FALSE(m.contains(Value(std::string(keys[1]).append("x"))));
}

TEST(Value, IntegerAndFloatEqualOnlyWhenExactlyTheSameNumber) {
  const double two53 = 9007199254740992.0, two63 = 9223372036854775808.0, two64 = 18446744073709551616.0;
  struct Case {
    Value a, b;
    bool equal;
  };
  const Case cases[] = {
      {Value(9007199254740993LL), Value(two53), false},  // 2**53 + 1 rounds to 2.0**53 as a double
      {Value(9007199254740992LL), Value(two53), true},
      {Value(9223372036854775807LL), Value(two63), false},  // int64 max rounds to 2.0**63
      {Value::integer_text("9223372036854775808"), Value(two63), true},
      {Value::integer_text("18446744073709551617"), Value(two64), false},
      {Value::integer_text("18446744073709551616"), Value(two64), true},
      {Value::integer_text("-9223372036854775808"), Value(-two63), true},
      {Value(3), Value(3.5), false},
      {Value(true), Value(1.0), true},
      {Value(0), Value(-0.0), true},
      {Value::integer_text(std::string(1, '1').append(400, '0')), Value(std::numeric_limits<double>::infinity()), false},
      {Value(0), Value(std::nan("")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.repr() + " vs " + c.b.repr());
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
    if (c.equal) {
      EXPECT_EQ(tarvik::key_hash(c.a), tarvik::key_hash(c.b));
    }
    // The same answer however many keys a map holds (scanned, or found through the index).
    for (int others : {0, 20}) {
      tarvik::Map m;
      for (int i = 0; i < others; ++i) m.set(Value(std::string("k").append(std::to_string(i))), i);
      m.set(c.a, "a");
      m.set(c.b, "b");
      EXPECT_EQ(m.size(), static_cast<std::size_t>(others) + (c.equal ? 1 : 2));
      EXPECT_EQ(m.get(c.a).str(), c.equal ? "b" : "a");
    }
  }
}

TEST(Value, KeyErrorCarriesRepr) {
  Value m = Value::map({{"a", 1}, {1, "one"}});
  EXPECT_EQ(m.at(Value(true)).as_str(), "one");  // True == 1 as a key, as in the host
  try {
    m.at("missing");
    FAIL();
  } catch (const tarvik::KeyError& e) {
    EXPECT_STREQ(e.what(), "'missing'");
    EXPECT_EQ(e.key().as_str(), "missing");
  }
}

TEST(Value, EqualityAcrossNumericKinds) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value(1), Value(true));
  EXPECT_NE(Value(1), Value("1"));
  EXPECT_EQ(Value::list({1, 2}), Value::list({1.0, 2}));
  EXPECT_EQ(Value::map({{"a", 1}, {"b", 2}}), Value::map({{"b", 2}, {"a", 1}}));
  Value copy = Value::map({{"x", Value::list({1})}});
  Value other = copy;
  other.as_map().find("x")->as_list().push_back(2);
  EXPECT_NE(copy, other) << "copies are deep";
}

TEST(Value, FloatConversion) {
  EXPECT_DOUBLE_EQ(Value(" 1_0.5 ").to_float(), 10.5);
  EXPECT_DOUBLE_EQ(Value("-inf").to_float(), -INFINITY);
  EXPECT_DOUBLE_EQ(Value(3).to_float(), 3.0);
  EXPECT_THROW(Value("x").to_float(), tarvik::ValueError);
  EXPECT_THROW(Value().to_float(), tarvik::TypeError);
}
