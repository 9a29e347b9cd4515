// Command encoding on the C++ road: the processor table, frames of encode_command, failures
// that leave the sequence counter, the parameter words, and threads encoding at once while
// another rebuilds the shared encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "tarvik/orvo/commands/cmd_params.hpp"
#include "tarvik/orvo/commands/commandprocessor.hpp"
#include "tarvik/orvo/tasks/taskprocessor.hpp"
#include "tarvik/orvo/mavlink/mavlink_decode.hpp"
#include "tarvik/orvo/commands/runtime_config.hpp"
#include "tarvik/system/link/system.hpp"

namespace orvo = tarvik::orvo;
namespace mv = tarvik::orvo::mavlink;
using tarvik::Map;
using tarvik::SysCommand;
using tarvik::Value;

namespace {

class CommandEncoding : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // The ids, the clock and the encoder are shared by the whole process, so this runs before and
  // after each test. The refresh comes last because it builds the encoder anew from the link
  // constants set above; that also starts the sequence again, which is why tests can expect 1 in
  // their first frame.
  static void reset() {
    tarvik::system::link_constants().set("mavlink_system_id", Value(1));
    tarvik::system::link_constants().set("mavlink_component_id", Value(2));
    orvo::set_bind_client(orvo::kBindClientUnknown);
    orvo::set_drone_id(std::nullopt);
    orvo::set_command_clock({});
    orvo::refresh_runtime_config();
  }
};

tarvik::system::Command command(SysCommand c, Map data) { return {c, Value(std::move(data))}; }

// Cuts a MAVLink 1 frame down to its payload: six header bytes go from the front and the two
// checksum bytes from the end. The frame must hold at least those eight bytes.
mv::Bytes payload(const mv::Bytes& frame) { return mv::Bytes(frame.begin() + 6, frame.end() - 2); }

// Reads two digits at a time and skips spaces between pairs, so "6400 00" gives 0x64, 0x00, 0x00.
// Groups must have an even number of digits, because a space inside a pair would be handed to
// stoi.
mv::Bytes hex(std::string_view text) {
  mv::Bytes out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') { ++i; continue; }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

}  // namespace

TEST_F(CommandEncoding, TableHasEveryCommandOnceInScanOrder) {
  auto rows = orvo::command_processors();
  ASSERT_EQ(rows.size(), 48u);
  std::set<SysCommand> seen;
  // By reference, because the address of the row is compared below: find_processor must return the
  // table's own row and no copy.
  for (const auto& row : rows) {
    EXPECT_TRUE(seen.insert(row.cmd).second) << row.class_name;
    EXPECT_EQ(orvo::find_processor(row.cmd), &row);
  }
  EXPECT_EQ(rows[9].class_name, "SFTurnRightCP");
  EXPECT_EQ(rows[28].class_name, "SF_unlock");
  EXPECT_EQ(rows[47].class_name, "SF_Set_WiFi_Mode");
  // 99 stands for a number without a row: the lookup answers null, and encoding turns that into a
  // ValueError.
  EXPECT_EQ(orvo::find_processor(static_cast<SysCommand>(99)), nullptr);
  EXPECT_THROW(orvo::encode_command(command(static_cast<SysCommand>(99), Map{})), tarvik::ValueError);
}

// Whether a command moves the drone is its table row's word: the 24 rows that start motion.
TEST_F(CommandEncoding, MovingCommandsAreMarkedOnTheirRows) {
  const std::set<std::string_view> moving = {
      "SFTakeoffCP", "SFForwardCP", "SFBackCP", "SFLeftCP", "SFRightCP", "SFUpCP", "SFDownCP",
      "SFTurnLeftCP", "SFTurnRightCP", "SFTurnLeft360CP", "SFTurnRight360CP", "SFBounceCP",
      "SFStraightFlightCP", "SFFlipForwardCP", "SFFlipBackCP", "SFFlipLeftCP", "SFFlipRightCP",
      "SFCurvilinearFlight", "SFCircumvolant", "SF_Vertical_Circle", "SFLine_walking",
      "SFQr_code_tracking", "SFQr_code_aligns", "SF_unlock"};
  std::set<std::string_view> marked;
  for (const auto& row : orvo::command_processors()) {
    // Asked by command number and not read from the row, so the lookup is tested along with the
    // mark.
    if (orvo::starts_motion(row.cmd)) marked.insert(row.class_name);
  }
  EXPECT_EQ(marked, moving);
  EXPECT_FALSE(orvo::starts_motion(static_cast<SysCommand>(99)));
}

// The command table gives each command's numbers, names, effect and rows: the processor and the
// task row of a command are the table's row of the same place, and the lists by number agree.
TEST_F(CommandEncoding, CommandTableDrivesTheListsAndRows) {
  namespace cmds = tarvik::commands;
  auto processors = orvo::command_processors();
  auto tasks = orvo::task_rows();
  // Both sizes must hold before the loop, which uses one index for all three tables.
  ASSERT_EQ(processors.size(), std::size(cmds::kRows));
  ASSERT_EQ(tasks.size(), std::size(cmds::kRows));
  EXPECT_EQ(tarvik::kSysCommandCount, cmds::kCount);
  EXPECT_EQ(orvo::kUserTaskCount, cmds::kCount);
  for (std::size_t i = 0; i < processors.size(); ++i) {
    const cmds::Numbers& row = cmds::kRows[i];
    EXPECT_EQ(static_cast<int>(processors[i].cmd), row.command) << row.name;
    EXPECT_EQ(tasks[i].cmd, processors[i].cmd) << row.name;
    EXPECT_EQ(static_cast<int>(tasks[i].task), row.task) << row.name;
    EXPECT_EQ(tarvik::name_of(processors[i].cmd), row.name);
    EXPECT_EQ(orvo::name_of(tasks[i].task), row.name);
    EXPECT_EQ(orvo::command_of(tasks[i].task), processors[i].cmd) << row.name;
    EXPECT_EQ(orvo::starts_motion(processors[i].cmd), row.effect == cmds::Effect::moves) << row.name;
  }
  EXPECT_EQ(tarvik::effect_of(SysCommand::S_Fly_Touchdown), cmds::Effect::lands);
  EXPECT_EQ(tarvik::effect_of(SysCommand::S_Fly_lock), cmds::Effect::disarms);
  EXPECT_EQ(tarvik::effect_of(SysCommand::S_Fly_unlock), cmds::Effect::moves);
  EXPECT_EQ(tarvik::effect_of(SysCommand::S_Fly_HoverFlight), cmds::Effect::still);
  // A number outside the table counts as still, and a task outside it maps to SysCommand::_first,
  // so neither lookup throws.
  EXPECT_EQ(tarvik::effect_of(static_cast<SysCommand>(99)), cmds::Effect::still);
  EXPECT_EQ(orvo::command_of(static_cast<orvo::UserTask>(99)), SysCommand::_first);
}

TEST_F(CommandEncoding, FramesOfWorkedExamples) {
  mv::Bytes left = orvo::encode_command(command(
      SysCommand::S_Fly_Left, Map{{"plane_id", 1}, {"token", 5}, {"distance", 50}, {"led", 0}, {"speed", 100}}));
  // 6 header bytes, 29 of payload and 2 of checksum. Byte 2 is the sequence number, 1 for the
  // first frame after the reset.
  ASSERT_EQ(left.size(), 37u);
  EXPECT_EQ(left[2], 1);
  // Numbers go out low byte first: speed 100 is 6400, distance 50 is 3200 and token 5 is 0500. The
  // fields stand in the message's order, not in that of the map.
  EXPECT_EQ(payload(left), hex("00000000 00000000 6400 0000 0000 3200 0000 0000 0100 0100 0500 1f 00 00"));

  mv::Bytes parameters = orvo::encode_command(command(
      SysCommand::S_Fly_Set_Parameter, Map{{"velocity", 100}, {"yaw_rate", 50}, {"avoidance", true},
                                           {"battery_failsafe", "yes"}, {"plane_id", 1}, {"token", 9}}));
  EXPECT_EQ(parameters[2], 2);
  // Velocity 100 and yaw rate 50 take one byte each here, 64 and 32. The two 01 bytes after them
  // are the flags, so the text "yes" counts as true just as the bool does.
  EXPECT_EQ(payload(parameters), hex("00000000 00000000 6432 0101 0000 0000 0000 0000 0100 0100 0900 37 00 00"));

  // This command encodes without a plane_id or a token; its four values fill four bytes each, as
  // 100 does in 64000000.
  mv::Bytes line = orvo::encode_command(
      command(SysCommand::S_Fly_Line_walking, Map{{"fun_id", 0}, {"dist", 100}, {"tv", 0}, {"way_color", 255}}));
  EXPECT_EQ(payload(line), hex("00000000 64000000 00000000 FF000000 00"));

  mv::Bytes light = orvo::encode_command(
      command(SysCommand::S_Fly_Lamplight, Map{{"plane_id", 1}, {"token", 7}, {"r", 1}, {"g", 2}, {"b", 3}, {"mode", 4},
                                                {"time", 2.9}}));
  // The time of 2.9 goes out as 0200: its fraction is dropped, not rounded. Other fields are
  // stricter, as the distance of 12.5 in FailuresConsumeNoSequenceNumber shows.
  EXPECT_EQ(payload(light), hex("01000000 03010204 0200 0000 0000 0000 0000 0000 0100 0100 0700 1a 00 00"));
}

TEST_F(CommandEncoding, ClockAndRuntimeIds) {
  // The clock and both ids are set without a refresh afterwards, so the next encode has to pick
  // them up by itself.
  orvo::set_command_clock([] { return 1772874302.75; });
  orvo::set_bind_client(40);
  orvo::set_drone_id(6);
  mv::Bytes wifi = orvo::encode_command(
      command(SysCommand::S_Fly_Set_WiFi_Mode, Map{{"plane_id", 1}, {"token", 9}, {"wifi_mode", 2}}));
  EXPECT_EQ(wifi[4], 40);   // the shared encoder took this host's component id
  // The first four bytes are 0x69abea3e, which is 1772874302 with the .75 dropped. Token 9 follows
  // as 09000000, and drone id 6 as 0600.
  EXPECT_EQ(payload(wifi), hex("3e ea ab 69 00 00 00 00 09000000 0000 0600 04 01 02 00"));
}

TEST_F(CommandEncoding, FailuresConsumeNoSequenceNumber) {
  auto good = command(SysCommand::S_Fly_Enable_LED, Map{{"plane_id", 1}, {"token", 2}});
  EXPECT_EQ(orvo::encode_command(good)[2], 1);
  // Each call fails for another reason: missing keys, a fraction in an integer field, a text that
  // is no number, and null in place of the map. If one of them took a number, the last frame of
  // this test would not carry 2.
  EXPECT_THROW(orvo::encode_command(command(SysCommand::S_Fly_Up, Map{{"plane_id", 1}})), tarvik::KeyError);
  EXPECT_THROW(orvo::encode_command(command(SysCommand::S_Fly_Left, Map{{"plane_id", 1}, {"token", 2}, {"distance", 12.5}})),
               mv::PackError);
  EXPECT_THROW(orvo::encode_command(command(SysCommand::S_Fly_Touchdown, Map{{"plane_id", 1}, {"token", 2}, {"x", "x"}})),
               tarvik::ValueError);
  EXPECT_THROW(orvo::encode_command({SysCommand::S_Fly_Touchdown, Value()}), tarvik::TypeError);
  try {
    orvo::encode_command(command(SysCommand::S_Fly_Set_Parameter, Map{{"plane_id", 1}, {"token", 2}, {"brightness", 7}}));
    // Reached only when nothing was thrown. The PackError handler stands first so that a packing
    // error cannot pass for the wanted ValueError, whose text must name the parameter.
    ADD_FAILURE() << "brightness accepted";
  } catch (const mv::PackError&) {
    ADD_FAILURE() << "raw packing error";
  } catch (const tarvik::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("brightness"), std::string::npos);
  }
  EXPECT_EQ(orvo::encode_command(good)[2], 2);
}

TEST_F(CommandEncoding, SetRgb) {
  EXPECT_EQ(orvo::set_rgb(Value(0.0)), Value(0));
  EXPECT_TRUE(orvo::set_rgb(Value(true)).is_bool());
  // r is the lowest byte and mode the highest: 1 + (2 << 8) + (3 << 16) + (4 << 24) is 0x04030201.
  // A map must hold all four keys, as the next line shows with r alone.
  EXPECT_EQ(orvo::set_rgb(Value(Map{{"r", 1}, {"g", 2}, {"b", 3}, {"mode", 4}})), Value(0x04030201));
  EXPECT_THROW(orvo::set_rgb(Value(Map{{"r", 1}})), tarvik::KeyError);
  EXPECT_THROW(orvo::set_rgb(Value()), tarvik::TypeError);
}

// Several threads encode at once while one rebuilds the encoder for a new system id each
// time: every frame is valid, and within one encoder's life the numbers are 1, 2, 3, ...
// with none shared and none skipped.
TEST_F(CommandEncoding, ThreadsShareOneSequence) {
  constexpr int kThreads = 6;
  constexpr int kFrames = 200;
  std::mutex mutex;
  std::vector<mv::Bytes> frames;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      // Frames are gathered per thread and merged once under the lock, so that the test's own
      // mutex does not put the encoding calls in a line.
      std::vector<mv::Bytes> mine;
      for (int i = 0; i < kFrames; ++i) {
        // Mixes two message types over the one counter; thread 0 takes this branch at i = 0, 3, 6
        // and thread 1 at i = 2, 5, 8.
        if ((i + t) % 3 == 0) {
          mine.push_back(orvo::encode_command(command(SysCommand::S_Fly_ColorRecog, Map{{"Mode", i % 2}})));
        } else {
          mine.push_back(orvo::encode_command(command(
              SysCommand::S_Fly_Forward, Map{{"plane_id", 1}, {"token", t}, {"distance", i}})));
        }
      }
      std::lock_guard<std::mutex> lock(mutex);
      frames.insert(frames.end(), mine.begin(), mine.end());
      running -= 1;
    });
  }
  std::thread refresher([&] {
    // Each id is used once and differs from the 1 set by the reset, so a system id in a frame
    // names exactly one encoder. The loop ends early when the encoding threads are done.
    for (int id = 10; id < 250 && running > 0; ++id) {
      tarvik::system::link_constants().set("mavlink_system_id", Value(id));
      orvo::refresh_runtime_config();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (auto& th : threads) th.join();
  refresher.join();

  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kThreads * kFrames));
  std::map<int, std::vector<int>> by_encoder;   // system id -> sequence numbers
  mv::SigningState signing;
  for (const mv::Bytes& f : frames) {
    mv::Message m = mv::decode(f, signing);
    ASSERT_TRUE(m.msg_id() == 208 || m.msg_id() == 235);
    by_encoder[static_cast<int>(m.src_system())].push_back(static_cast<int>(m.seq()));
  }
  for (auto& [id, seqs] : by_encoder) {
    std::vector<int> expected;
    // The number is one byte: the 255th frame carries 255, the 256th carries 0 and the 257th
    // carries 1 again. One encoder may live that long, as there are 1200 frames in all.
    for (std::size_t n = 1; n <= seqs.size(); ++n) expected.push_back(static_cast<int>(n % 256));
    // Frames were merged thread by thread, not in the order of encoding, so both lists are sorted.
    // A shared number then shows as a double and a skipped one as a gap.
    std::sort(seqs.begin(), seqs.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seqs, expected) << "encoder of system " << id;
  }
}
