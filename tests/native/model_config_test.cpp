// The configuration tables, typed structs and default files, without Python.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "tarvik/config/config.hpp"

namespace cfg = tarvik::config;
namespace fs = std::filesystem;
namespace mdl = tarvik::model;
using tarvik::Map;
using tarvik::Value;

namespace {

// TARVIK_SOURCE_DIR has to be defined by the build; the files copied from here are the real ones,
// so an edit to a shipped default also reaches these tests.
const fs::path kShipped = fs::path(TARVIK_SOURCE_DIR) / "python/tarvik/config";

// A scratch copy of the shipped default files.
class ConfigDir : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests apart when several processes run them at once.
    dir_ = fs::temp_directory_path() / ("tarvik_config_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers have to go first, because copy_file without options fails when the destination
    // exists.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const cfg::Section& s : cfg::sections())
      fs::copy_file(kShipped / (std::string(s.key) + ".json"), dir_ / (std::string(s.key) + ".json"));
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // test reads it. An existing file is replaced whole.
  void write(const std::string& name, const std::string& content) { std::ofstream(dir_ / name) << content; }
  std::string dir() const { return dir_.string(); }

  fs::path dir_;
};

TEST(ConfigTables, SectionOrderMatchesTheStruct) {
  std::vector<std::string> keys;
  for (const cfg::Section& s : cfg::sections()) keys.emplace_back(s.key);
  // The order matters beyond this check: media is looked up below as sections()[9].
  EXPECT_EQ(keys, (std::vector<std::string>{"network", "protocol", "physics", "flight", "maze", "controller", "video",
                                            "timeouts", "battery", "media"}));
  const mdl::Schema& whole = cfg::drone_config();
  // An assertion rather than an expectation, since the loop indexes fields by the positions of
  // keys.
  ASSERT_EQ(whole.fields.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(whole.fields[i].name, keys[i]);
    EXPECT_EQ(whole.fields[i].factory, mdl::Factory::Model);
    EXPECT_TRUE(whole.fields[i].model->frozen);
  }
  EXPECT_EQ(cfg::sections()[9].schema->find("photo_dir")->kind, mdl::Kind::PathOrStr);
  EXPECT_EQ(cfg::sections()[9].schema->find("base_dir")->kind, mdl::Kind::Path);
}

TEST(ConfigTables, TableDefaultsAreTheStructDefaults) {
  // With no section given, each value comes from the tables. Comparing with a plain DroneConfig
  // catches a default changed in the table but not in the struct, or the reverse.
  cfg::DroneConfig defaults = cfg::from_values(Map{});
  EXPECT_EQ(defaults, cfg::DroneConfig{});
  EXPECT_EQ(defaults.network.drone_ip, tarvik::kDefaultDroneIp);
  EXPECT_EQ(defaults.network.http_port, 12346);
  EXPECT_EQ(defaults.protocol.command_protocol, "tcp");
  EXPECT_DOUBLE_EQ(defaults.controller.max_horizontal_output, 800.0);
  EXPECT_EQ(defaults.media.base_dir, "media");
  EXPECT_FALSE(defaults.media.photo_dir.has_value());
}

TEST(ConfigTables, ValuesRoundTrip) {
  cfg::DroneConfig c;
  c.network.tcp_port = 1;
  c.media.photo_dir = "pics";
  c.physics.drone_width_cm = 20.5;
  Map values = cfg::to_values(c);
  EXPECT_EQ(values.at(Value("media")).as_map().at(Value("photo_dir")), Value("pics"));
  // An unset optional path is written as None instead of being left out.
  EXPECT_TRUE(values.at(Value("media")).as_map().at(Value("log_dir")).is_none());
  EXPECT_EQ(cfg::from_values(values), c);
}

TEST(ConfigTables, ConversionsAndErrors) {
  // Numbers convert when nothing is lost: 20 becomes 20.0 and 12.0 becomes 12, while 8888.5 below
  // has a fraction and is refused.
  cfg::DroneConfig c = cfg::from_values(
      Map{{"physics", Value::map({{"drone_width_cm", 20}})}, {"video", Value::map({{"buffer_size", 12.0}})}});
  EXPECT_DOUBLE_EQ(c.physics.drone_width_cm, 20.0);
  EXPECT_EQ(c.video.buffer_size, 12);
  try {
    cfg::from_values(Map{{"network", Value::map({{"tcp_port", 8888.5}})}});
    FAIL();
  } catch (const mdl::ValidationError& e) {
    // The path starts at the section, and the model named is the outermost one.
    EXPECT_EQ(e.field(), "network.tcp_port");
    EXPECT_EQ(e.model(), "DroneConfig");
  }
  EXPECT_THROW(cfg::from_values(Map{{"media", Value::list({1})}}), mdl::ValidationError);
  // An explicit None does not stand for "use the default": base_dir has one, yet None is refused.
  EXPECT_THROW(cfg::from_values(Map{{"media", Value::map({{"base_dir", Value()}})}}), mdl::ValidationError);
}

TEST_F(ConfigDir, ShippedFilesLoad) {
  cfg::DroneConfig c = cfg::load(dir());
  // The JSON files hold the defaults once more, so changing one means changing the file as well as
  // the struct and table.
  EXPECT_EQ(c, cfg::DroneConfig{});
  Map raw = cfg::read_section_files(dir());
  EXPECT_EQ(raw.size(), 10u);
  // Reading alone keeps the number kind that the JSON text had.
  EXPECT_EQ(raw.at(Value("network")).as_map().at(Value("tcp_port")).kind(), Value::Kind::Int);
  EXPECT_EQ(raw.at(Value("physics")).as_map().at(Value("min_altitude_cm")).kind(), Value::Kind::Float);
}

TEST_F(ConfigDir, EmptyObjectGivesModelDefaults) {
  write("network.json", "{}");
  // A key that the section does not declare is ignored, and the known one still takes effect.
  write("battery.json", R"({"warning_threshold": 40, "not_a_field": true})");
  cfg::DroneConfig c = cfg::load(dir());
  EXPECT_EQ(c.network, cfg::NetworkConfig{});
  EXPECT_EQ(c.battery.warning_threshold, 40);
}

TEST_F(ConfigDir, FractionalIntegerFails) {
  write("battery.json", R"({"warning_threshold": 15.5})");
  try {
    cfg::load(dir());
    FAIL();
  } catch (const mdl::ValidationError& e) {
    EXPECT_EQ(e.field(), "battery.warning_threshold");
  }
}

TEST_F(ConfigDir, MissingFileFailsWithItsErrno) {
  fs::remove(dir_ / "timeouts.json");
  try {
    cfg::load(dir());
    FAIL();
  } catch (const cfg::FileError& e) {
    // The system's error number reaches the caller, so a missing file can be told from other
    // failures.
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_NE(e.path().find("timeouts.json"), std::string::npos);
  }
}

TEST_F(ConfigDir, MalformedFilesFail) {
  // In order: an empty file, an unclosed object, an unclosed list, a byte that is not UTF-8, a
  // bare nan, and two values in one file.
  for (const char* content : {"", "{", "[1,", "{\"a\": \"\xff\"}", "nan", "{} {}"}) {
    write("maze.json", content);
    try {
      cfg::read_section_files(dir());
      FAIL() << content;
    } catch (const cfg::FileError&) {
      FAIL() << content;
    } catch (const tarvik::ValueError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find("maze.json"), std::string::npos);
      // The message stays plain ASCII even when the file holds the byte 0xFF.
      for (unsigned char ch : what) EXPECT_LT(ch, 0x80) << what;
    }
  }
}

TEST_F(ConfigDir, FirstFailureStopsReading) {
  // network comes first in section order and media last, so the broken first file decides the
  // error.
  write("network.json", "[");
  fs::remove(dir_ / "media.json");
  EXPECT_THROW(cfg::read_section_files(dir()), tarvik::ValueError);
}

TEST_F(ConfigDir, ValidationRunsAfterEveryFileParsed) {
  // This file is well-formed JSON with a wrong type, so it can only fail in validation.
  write("network.json", R"({"tcp_port": "x"})");
  write("media.json", "{");
  EXPECT_THROW(cfg::load(dir()), tarvik::ValueError);  // the parse error, not the validation error
  try {
    cfg::load(dir());
  } catch (const mdl::ValidationError&) {
    FAIL();
  } catch (const tarvik::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("media.json"), std::string::npos);
  }
}

TEST_F(ConfigDir, TopLevelMustBeAnObjectForValidation) {
  write("flight.json", "[1, 2]");
  // Reading one file accepts any JSON value; load is what insists on an object.
  EXPECT_EQ(cfg::read_section_file(dir(), "flight").kind(), Value::Kind::List);
  EXPECT_THROW(cfg::load(dir()), mdl::ValidationError);
}

}  // namespace
