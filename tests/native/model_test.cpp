// The generic model rules on plain values, and the computations behind the data models.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarvik/core/model.hpp"
#include "tarvik/core/models.hpp"

namespace mdl = tarvik::model;
namespace md = tarvik::models;
using tarvik::Map;
using tarvik::Value;

namespace {

// The name must be one the schema declares. The reference points into the schema itself, not to a
// copy.
const mdl::Field& field_of(const mdl::Schema& schema, std::string_view name) {
  const mdl::Field* f = schema.find(name);
  EXPECT_NE(f, nullptr) << name;
  return *f;
}

// One value that a field takes, with the form in which it is stored. The kind is listed apart from
// the value so that a result of the wrong type fails even where two numbers of different kinds
// compare equal. The schema is given as a function and called inside the test.
struct Accept {
  const char* what;
  const mdl::Schema& (*schema)();
  const char* field;
  Value in;
  Value out;
  Value::Kind kind;
};

class AcceptTest : public testing::TestWithParam<Accept> {};

TEST_P(AcceptTest, StoresConvertedValue) {
  const Accept& c = GetParam();
  Value got = mdl::validate_value(field_of(c.schema(), c.field), c.in);
  EXPECT_EQ(got, c.out);
  EXPECT_EQ(got.kind(), c.kind);
}

// Conversion goes only where the meaning is kept: true becomes 1 or 1.0, and 3.0 becomes 3 in an
// integer field. The 21-digit flight_time does not fit in 64 bits and must keep all its digits as
// a BigInt. In the nested map each member is converted by its own field, so x goes from 1 to 1.0.
INSTANTIATE_TEST_SUITE_P(
    Rules, AcceptTest,
    testing::Values(Accept{"int for float", &md::vector3, "x", Value(1), Value(1.0), Value::Kind::Float},
                    Accept{"bool for float", &md::vector3, "x", Value(true), Value(1.0), Value::Kind::Float},
                    Accept{"float", &md::vector3, "x", Value(-0.25), Value(-0.25), Value::Kind::Float},
                    Accept{"int", &md::led_config, "r", Value(255), Value(255), Value::Kind::Int},
                    Accept{"integral float", &md::led_config, "r", Value(3.0), Value(3), Value::Kind::Int},
                    Accept{"bool for int", &md::led_config, "r", Value(true), Value(1), Value::Kind::Int},
                    Accept{"big int", &md::system_stats, "flight_time", Value::integer_text("123456789012345678901"),
                           Value::integer_text("123456789012345678901"), Value::Kind::BigInt},
                    Accept{"bool", &md::obstacles, "down", Value(true), Value(true), Value::Kind::Bool},
                    Accept{"1 for bool", &md::obstacles, "down", Value(1), Value(true), Value::Kind::Bool},
                    Accept{"0 for bool", &md::obstacles, "down", Value(0), Value(false), Value::Kind::Bool},
                    Accept{"text", &md::media_file, "name", Value("a"), Value("a"), Value::Kind::Str},
                    Accept{"optional none", &md::media_file, "thumb_path", Value(), Value(), Value::Kind::None},
                    Accept{"enum value", &md::led_config, "mode", Value(2), Value(2), Value::Kind::Int},
                    Accept{"nested map", &md::ai_result, "position",
                           Value::map({{"x", 1}, {"y", 2.5}, {"z", 3}}),
                           Value::map({{"x", 1.0}, {"y", 2.5}, {"z", 3.0}}), Value::Kind::Map}),
    [](const testing::TestParamInfo<Accept>& info) {
      std::string name = info.param.what;
      // GoogleTest accepts only letters, digits and underscores in these names and needs them
      // unique, so "int for float" becomes "int_for_float". Two descriptions that differ only in
      // punctuation would clash. The cast is needed because isalnum is undefined for negative char
      // values.
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// One value that a field refuses. Only part of the message is listed, so a row can pin the bound
// or the type without repeating the whole text.
struct Reject {
  const mdl::Schema& (*schema)();
  const char* field;
  Value in;
  const char* problem;  // part of the message
};

class RejectTest : public testing::TestWithParam<Reject> {};

TEST_P(RejectTest, NamesTheField) {
  const Reject& c = GetParam();
  try {
    mdl::validate_value(field_of(c.schema(), c.field), c.in);
    // Reached only when validation let the value through; repr shows which value it was.
    FAIL() << "accepted " << c.in.repr();
  } catch (const mdl::ValidationError& e) {
    // Validating a single field gives a path of just that field's name, with no model in front of
    // it.
    EXPECT_EQ(e.field(), c.field);
    EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
  }
}

// Several rows sit next to an accepted value. A bool takes 1 but neither 2 nor 1.0, and an enum
// takes 2 but not 2.0. A 20-digit integer is refused for its bound, not its type, while infinity
// is no integer at all. The digit 1 followed by 400 zeros is a valid integer but exceeds the
// largest double, about 1.8e308.
INSTANTIATE_TEST_SUITE_P(
    Rules, RejectTest,
    testing::Values(Reject{&md::led_config, "r", Value(1.5), "expected an integer"},
                    Reject{&md::led_config, "r", Value("1"), "expected an integer, got str '1'"},
                    Reject{&md::led_config, "r", Value(256), "must be <= 255, got 256"},
                    Reject{&md::led_config, "r", Value(-1), "must be >= 0, got -1"},
                    Reject{&md::led_config, "r", Value(std::numeric_limits<double>::infinity()), "expected an integer"},
                    Reject{&md::led_config, "r", Value::integer_text("99999999999999999999"), "must be <= 255"},
                    Reject{&md::led_config, "r", Value(), "got NoneType None"},
                    Reject{&md::flight_data, "battery_percent", Value(101), "must be <= 100"},
                    Reject{&md::vector3, "x", Value("1.0"), "expected a number"},
                    Reject{&md::vector3, "x", Value::integer_text("1" + std::string(400, '0')), "too large"},
                    Reject{&md::obstacles, "down", Value(2), "expected a bool"},
                    Reject{&md::obstacles, "down", Value(1.0), "expected a bool"},
                    Reject{&md::media_file, "name", Value(5), "expected a text"},
                    Reject{&md::media_file, "name", Value::bytes("n"), "expected a text"},
                    Reject{&md::led_config, "mode", Value(3), "3 is not a valid LEDMode"},
                    Reject{&md::led_config, "mode", Value(2.0), "expected a member or value of LEDMode"},
                    Reject{&md::ai_result, "position", Value::list({1, 2, 3}), "expected a Vector3 or a mapping"},
                    Reject{&md::drone_state, "last_heartbeat", Value("2024-01-01"), "expected a date-time or None"}));

TEST(ModelRecord, DefaultsFieldsSetAndUnknownKeys) {
  mdl::Record r = mdl::validate(md::led_config(), Map{{"g", 7}, {"unknown", 1}});
  // Defaults fill r, b and mode, and the unknown key is dropped without an error.
  EXPECT_EQ(r.values, (Map{{"r", 0}, {"g", 7}, {"b", 0}, {"mode", static_cast<int>(tarvik::LEDMode::CONSTANT)}}));
  // fields_set lists only what the caller gave, so a default can be told from a value that was
  // passed in.
  EXPECT_EQ(r.fields_set, std::vector<std::string>{"g"});

  mdl::Record s = mdl::validate(md::drone_state(), Map{{"status", 1}});
  // The default of a nested model is built in full, with each of its own defaults, whereas
  // flight_data stays None.
  const Value& obstacles = s.values.at(Value("obstacles"));
  EXPECT_EQ(obstacles, Value::map({{"forward", false}, {"back", false}, {"left", false}, {"right", false}, {"down", false}}));
  EXPECT_TRUE(s.values.at(Value("flight_data")).is_none());
}

TEST(ModelRecord, MissingAndNestedErrorsCarryTheirPath) {
  try {
    mdl::validate(md::vector3(), Map{{"x", 1}, {"y", 2}});
    FAIL();
  } catch (const mdl::ValidationError& e) {
    // The message is the model, the path and the problem, in this layout.
    EXPECT_EQ(std::string(e.what()), "Vector3.z: field required");
    EXPECT_EQ(e.model(), "Vector3");
  }
  try {
    // The bad value lies inside a Vector3, but the error is reported from the model that was
    // validated: the message starts with AIResult and the path leads down through position to y.
    mdl::validate(md::ai_result(), Map{{"success", true}, {"position", Value::map({{"x", 1}, {"y", "a"}, {"z", 0}})}});
    FAIL();
  } catch (const mdl::ValidationError& e) {
    EXPECT_EQ(e.loc(), (std::vector<std::string>{"position", "y"}));
    EXPECT_EQ(std::string(e.what()), "AIResult.position.y: expected a number, got str 'a'");
  }
}

TEST(ModelRecord, EveryFailedFieldIsNamed) {
  try {
    // Four things are wrong at once: success is missing, x has the wrong type, y is missing and
    // angle has the wrong type. Validation goes on after each failure, also inside the nested
    // model.
    mdl::validate(md::ai_result(), Map{{"position", Value::map({{"x", "a"}, {"z", 0}})}, {"angle", "b"}});
    FAIL();
  } catch (const mdl::ValidationError& e) {
    std::vector<std::string> fields;
    for (const auto& issue : e.issues()) fields.push_back(mdl::ValidationError::dotted(issue.loc));
    // Issues follow the order in which the fields are declared, with nested ones at the place of
    // their parent, not the order of the input map.
    EXPECT_EQ(fields, (std::vector<std::string>{"success", "position.x", "position.y", "angle"}));
    // With several issues, field() gives the first.
    EXPECT_EQ(e.field(), "success");
    // The compared text is 34 characters long, including the separator "; " that comes before the
    // next issue.
    EXPECT_EQ(std::string(e.what()).substr(0, 34), "AIResult.success: field required; ");
    EXPECT_NE(std::string(e.what()).find("AIResult.position.y: field required"), std::string::npos);
  }
}

TEST(ModelRecord, DictListAndAnyFields) {
  // A schema made for this test. The factories give the first two fields an empty container, and
  // the last field defaults to None.
  static const mdl::Schema s{"Rec",
                             false,
                             {mdl::field("params", mdl::Kind::Dict).make(mdl::Factory::EmptyDict),
                              mdl::field("items", mdl::Kind::List).make(mdl::Factory::EmptyList),
                              mdl::field("extra", mdl::Kind::Any).none()},
                             {}};
  mdl::Record r = mdl::validate(s, Map{});
  EXPECT_EQ(r.values, (Map{{"params", Value(Map{})}, {"items", Value(tarvik::List{})}, {"extra", Value()}}));
  Value params = Value::map({{"a", 1}});
  // The content of a Dict field is passed through unchanged, so the integer 1 inside it is not
  // converted.
  EXPECT_EQ(mdl::validate(s, Map{{"params", params}, {"extra", Value::list({1})}}).values.at(Value("params")), params);
  EXPECT_THROW(mdl::validate(s, Map{{"params", Value::list({1})}}), mdl::ValidationError);
  EXPECT_THROW(mdl::validate(s, Map{{"items", Value::map({{"a", 1}})}}), mdl::ValidationError);
  // A Dict field takes text keys only, so the map {1: 2} is refused although it is a map.
  Map int_keys;
  int_keys.set(Value(1), Value(2));
  EXPECT_THROW(mdl::validate(s, Map{{"params", Value(int_keys)}}), mdl::ValidationError);
}

TEST(ModelRecord, AnyTakesNoneEvenWithoutADefaultOfNone) {
  static const mdl::Schema s{"Msg", false, {mdl::field("payload", mdl::Kind::Any)}, {}};
  // A None that is given counts as a value for an Any field; leaving the key out does not.
  EXPECT_EQ(mdl::validate(s, Map{{"payload", Value()}}).values, (Map{{"payload", Value()}}));
  EXPECT_EQ(mdl::validate_value(s.fields[0], Value()), Value());
  EXPECT_THROW(mdl::validate(s, Map{}), mdl::ValidationError);  // still required
}

// A refused value under a secret field name is shown as "***", its type kept; a name about the
// secret keeps a number.
TEST(ModelRecord, ARefusedValueUnderASecretNameIsMasked) {
  // The bounds are narrow so that 4711 and 64 are both refused for size, while api_key is refused
  // for its type.
  static const mdl::Schema s{"Settings", false,
                             {mdl::field("api_key", mdl::Kind::Str), mdl::field("pin_token", mdl::Kind::Int).bounds(0, 9),
                              mdl::field("password_max", mdl::Kind::Int).bounds(0, 9)},
                             {}};
  // Returns the message of the refusal, or "accepted" when the value went through.
  auto problem = [&](const char* name, const Value& v) {
    try {
      mdl::validate(s, Map{{name, v}});
    } catch (const mdl::ValidationError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  const std::string a = problem("api_key", Value(123456789012LL));
  EXPECT_EQ(a.find("123456789012"), std::string::npos) << a;
  EXPECT_NE(a.find("got int ***"), std::string::npos) << a;
  const std::string b = problem("pin_token", Value(4711LL));
  EXPECT_EQ(b.find("4711"), std::string::npos) << b;
  // password_max describes the secret and does not hold it, so its refused number stays readable.
  EXPECT_NE(problem("password_max", Value(64LL)).find("got 64"), std::string::npos);
}

TEST(ModelTables, DeclarationOrderAndKinds) {
  std::vector<std::string> names;
  for (const mdl::Field& f : md::flight_data().fields) names.push_back(f.name);
  // The order of declaration is part of the contract: it also decides the order in which issues
  // are reported.
  EXPECT_EQ(names, (std::vector<std::string>{"position", "velocity", "acceleration", "orientation", "altitude_tof",
                                             "altitude_baro", "battery_percent", "barrier", "timestamp"}));
  EXPECT_TRUE(md::vector3().frozen);
  EXPECT_FALSE(md::flight_data().frozen);
  EXPECT_EQ(field_of(md::flight_data(), "timestamp").factory, mdl::Factory::Now);
  // Compares addresses: the field has to refer to the one shared obstacles schema, not to an equal
  // copy.
  EXPECT_EQ(field_of(md::drone_state(), "obstacles").model, &md::obstacles());
  EXPECT_EQ(field_of(md::media_file(), "media_type").enumeration->name, "MediaType");
  EXPECT_EQ(md::led_colors().size(), 17u);
  EXPECT_EQ(md::led_colors().back().name, "OFF");
}

// The first argument goes to the lowest byte and the fourth to the highest. For 1, 2, 3, 64 that
// is 1 + 2*256 + 3*65536 + 64*16777216, which is 0x40030201.
TEST(LedWord, PacksBytesLeastSignificantFirst) {
  EXPECT_EQ(md::led_word(255, 0, 0, 1), 0x010000FFu);
  EXPECT_EQ(md::led_word(0, 0, 0, 2), 0x02000000u);
  EXPECT_EQ(md::led_word(255, 255, 255, 32), 0x20FFFFFFu);
  EXPECT_EQ(md::led_word(1, 2, 3, 64), 0x40030201u);
  // Values that do not fit in a byte are refused, not cut. 256 would otherwise spill into the
  // second byte, and 1 << 40 would vanish from a 32-bit word without a trace.
  EXPECT_THROW(md::led_word(256, 0, 0, 1), tarvik::ValueError);
  EXPECT_THROW(md::led_word(0, -1, 0, 1), tarvik::ValueError);
  EXPECT_THROW(md::led_word(0, 0, 0, 1LL << 40), tarvik::ValueError);
}

// Bits 0 to 4 stand for forward, back, left, right and down. 5 is binary 00101, so forward and
// left are set. Higher bits are ignored, which is why 32 and 224 give no flags, and -1 has all
// bits set.
TEST(ObstacleBits, OneFlagPerBit) {
  struct Row {
    std::int64_t bits;
    bool f, b, l, r, d;
  };
  for (const Row& row : {Row{0, 0, 0, 0, 0, 0}, Row{31, 1, 1, 1, 1, 1}, Row{16, 0, 0, 0, 0, 1}, Row{32, 0, 0, 0, 0, 0},
                         Row{224, 0, 0, 0, 0, 0}, Row{5, 1, 0, 1, 0, 0}, Row{-1, 1, 1, 1, 1, 1}}) {
    md::ObstacleFlags o = md::obstacle_flags(row.bits);
    EXPECT_EQ((std::array<bool, 5>{o.forward, o.back, o.left, o.right, o.down}),
              (std::array<bool, 5>{row.f, row.b, row.l, row.r, row.d}))
        << row.bits;
  }
}

// The parts are the value divided by 1000, then the hundreds, tens and units digits, each rounded
// down and not towards zero. For -1234 that is -2, then -13 mod 10 = 7, -124 mod 10 = 6 and -1234
// mod 10 = 6. The smallest 64-bit value is a row because its negation does not fit in the type.
TEST(VersionText, FloorDivisionAndDivisorSignModulo) {
  struct Row {
    std::int64_t value;
    const char* text;
  };
  for (const Row& row : {Row{1234, "1.2.3.4"}, Row{1203, "1.2.0.3"}, Row{65535, "65.5.3.5"}, Row{0, "0.0.0.0"},
                         Row{-1, "-1.9.9.9"}, Row{-1234, "-2.7.6.6"}, Row{-1000, "-1.0.0.0"},
                         Row{std::numeric_limits<std::int64_t>::min(), "-9223372036854776.1.9.2"},
                         Row{std::numeric_limits<std::int64_t>::max(), "9223372036854775.8.0.7"}})
    EXPECT_EQ(md::version_text(row.value), row.text) << row.value;
}

// "/sdcard" is removed wherever it occurs, as text and not as a whole segment, so "/x/sdcardZ/y"
// becomes "/xZ/y". Slashes are kept, doubled ones too. Other special characters are
// percent-encoded byte by byte, so a two-byte UTF-8 letter gives two escapes.
TEST(MediaUrl, RemovesStorageAndEncodesSegments) {
  struct Row {
    const char* path;
    const char* url;
  };
  for (const Row& row : {
           Row{"/sdcard/picture/a.jpg", "http://h:1/picture/a.jpg"},
           Row{"/picture/a.jpg", "http://h:1/picture/a.jpg"},
           Row{"/sdcard/a/sdcard/b", "http://h:1/a/b"},
           Row{"/x/sdcardZ/y", "http://h:1/xZ/y"},
           Row{"/a b/c?d#e%f", "http://h:1/a%20b/c%3Fd%23e%25f"},
           Row{"/\xC3\xBC", "http://h:1/%C3%BC"},
           Row{"//double", "http://h:1//double"},
       })
    EXPECT_EQ(md::media_url("h", "1", row.path), row.url) << row.path;
}

// The checks have to run on what is left after "/sdcard" is removed. "/./sdcard./x" looks harmless
// at first but turns into "/../x", and "/sdcardx/y" loses its leading slash. An "@" right after
// "h:1" would make a URL parser read that part as user information and the rest as the host.
// Control characters are refused in their UTF-8 form as well, as in the last path.
TEST(MediaUrl, RefusesPathsThatCouldLeaveThePath) {
  for (const char* path : {"", "/sdcard", "x/y", "/sdcardx/y", "@h/x", "/a@b", "/..", "/a/../b", "/./sdcard./x",
                           "/a\nb", "/a\tb", "/a\x7f", "/a\xC2\x85"})
    EXPECT_THROW(md::media_url("h", "1", path), tarvik::ValueError) << path;
}

}  // namespace

// A description is cut to 60 characters, never inside a masked entry nor between a secret name
// and its value.
TEST(CutDescription, NeverSplitsAMaskedEntry) {
  // The length is chosen so that the cut falls inside the mask: the password's value starts at
  // character 57, which is the last one kept before the dots.
  const std::string a33(33, 'a');
  struct Case {
    std::string in, out;
  } cases[] = {
      {"[1, 2, 3]", "[1, 2, 3]"},
      {"[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21]",
       "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16..."},
      {"{'name': 'some long value here', 'other': 12345, 'password': '***', 'x': 1}",
       "{'name': 'some long value here', 'other': 12345, ..."},
      {"{'name': 'some long value here', 'other': 123456789, 'password': 'abc', 'x': 1}",
       "{'name': 'some long value here', 'other': 123456789, ..."},
      {"[('" + a33 + "', 1), ('password', '***')]", "[('" + a33 + "', 1), (..."},
  };
  // Of the 60 characters, 57 are text and three are dots. In both dictionary rows character 57
  // lies inside the name 'password', so the cut moves back to before that name. This also holds
  // for the row whose value is not masked. In the last row the name would fit whole, but it is
  // dropped together with its value.
  for (const Case& c : cases) EXPECT_EQ(mdl::cut_description(c.in), c.out) << c.in;
  // White space around a name is removed, so it cannot hide a secret name from the comparison; a
  // name of nothing but white space becomes empty.
  EXPECT_EQ(mdl::trimmed_name(" \t password\n"), "password");
  EXPECT_EQ(mdl::trimmed_name(" \r\f"), "");
}
