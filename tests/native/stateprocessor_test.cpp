/*
 * Feeds telemetry and UWB messages to the intake's processors and checks the reply handed back,
 * the message kept in the data center and the process-wide state that changes on the way.
 * Telemetry messages are built by name and dispatched by their id, while UWB rows are found by
 * name and run directly on a stub. The data center, battery watch, drone id and bind client
 * outlive a test, so the tests that change them use a fixture that resets them.
 */
#include <gtest/gtest.h>

#include "telemetry_frames.hpp"
#include "test_util.hpp"

#include <atomic>
#include <barrier>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/core/diag.hpp"
#include "tarvik/core/thread.hpp"

#include "tarvik/orvo/commands/runtime_config.hpp"
#include "tarvik/orvo/intake/stateprocessor.hpp"
#include "tarvik/system/datacenter/datacenter.hpp"

using tarvik::SysState;
using tarvik::Value;
using tarvik::orvo::ProcessorAction;
using tarvik::orvo::ProcessorKey;
using tarvik::orvo::ReceivedCppMessage;
using tarvik::orvo::StateProcessors;
using tarvik::system::DataCenter;
using namespace telemetry_frames;

namespace {

// An empty result means that the processor had no reply to give. The wrapper gets the shared
// pointer itself, so a test can check by address that the stored message is the very one it sent.
std::optional<tarvik::system::State> process(std::shared_ptr<const Message> m) {
  return StateProcessors::standard().process(m->msg_id(), ReceivedCppMessage(m));
}

std::shared_ptr<const Message> make(const std::string& name, const Fields& fields = {}) {
  return std::make_shared<const Message>(message(name, fields));
}

// The reset runs before each test, against leftovers of others, and after it, so that nothing
// reaches the tests that do not use this fixture.
struct StateProcessorRun : ::testing::Test {
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    DataCenter::instance().clear();
    DataCenter::instance().take_retired();
    // BatteryWatch leaves a string as the critical threshold, on which the next low level would
    // throw; a default configuration replaces it.
    tarvik::orvo::battery_watch().refresh(tarvik::config::BatteryConfig{});
    // Identity is learned only while it is unknown, so an id left by one test would keep the next
    // from learning its own.
    tarvik::orvo::set_drone_id(std::nullopt);
    tarvik::orvo::set_bind_client(tarvik::orvo::kBindClientUnknown);
  }
};

}  // namespace

TEST(StateProcessorTable, RowsAndDispatch) {
  auto rows = tarvik::orvo::processor_rows();
  EXPECT_EQ(rows.size(), 35u);
  std::set<int> mav_places, uwb_places, listed_ids;
  for (const auto& r : rows) {
    // Place 0 marks a row outside the lists: of the 35 rows, 29 and 3 have a place and 3 have
    // none.
    if (!r.list_place) continue;
    auto& places = r.key == ProcessorKey::Mavlink ? mav_places : uwb_places;
    EXPECT_TRUE(places.insert(r.list_place).second) << r.name;
    if (r.key == ProcessorKey::Mavlink) {
      EXPECT_TRUE(listed_ids.insert(r.id).second) << r.name;
      EXPECT_TRUE(StateProcessors::standard().find(r.id)) << r.name;
    }
    if (r.action == ProcessorAction::Store) {
      EXPECT_FALSE(r.store_kind.empty()) << r.name;
    }
  }
  EXPECT_EQ(mav_places.size(), 29u);
  // 29 distinct places whose largest is 29 leave no gap from 1 upwards, given that none is
  // negative.
  EXPECT_EQ(*mav_places.rbegin(), 29);
  EXPECT_EQ(uwb_places.size(), 3u);
  EXPECT_FALSE(StateProcessors::standard().find(173));
  EXPECT_FALSE(StateProcessors::standard().find(-2));
  EXPECT_EQ(tarvik::orvo::find_processor_row("FILE_RESPONSE_INFO_SP")->store_kind, "file_response");
}

TEST_F(StateProcessorRun, StoreOnlyAndReplies) {
  auto console = make("CONSOLE");
  EXPECT_FALSE(process(console));
  EXPECT_EQ(DataCenter::instance().message("Plane", "console"), console);

  // The message's id comes back as plane_id, and type and cmd, which are not set here, read as 0.
  auto ack = process(make("FORMATION_CMD_ACK", {{"id", Value(3)}, {"token", Value(17)}, {"result", Value(255)}}));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->state, SysState::P_Ack_GetFormation);
  EXPECT_EQ(ack->data, Value::map({{"plane_id", 3}, {"token", 17}, {"result", 255}, {"type", 0}, {"cmd", 0}}));

  auto hb = make("REPORT_STATS", {{"drone_status", Value(2)}, {"drone_id", Value(9)}});
  auto st = process(hb);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->data, Value::map({{"drone_status", 2}, {"block_status", 0}, {"battery_volumn", 0}, {"drone_id", 9}}));
  EXPECT_EQ(DataCenter::instance().message("Plane", "heartbeat"), hb);
}

TEST_F(StateProcessorRun, BatteryWatch) {
  auto level = [](int percent) { return process(make("REPORT_FLIGHT_DATA", {{"battery_volumn", Value(percent)}})); };
  EXPECT_FALSE(level(50));
  EXPECT_FALSE(level(12));
  EXPECT_TRUE(tarvik::orvo::battery_watch().warning_emitted());
  auto critical = level(9);
  ASSERT_TRUE(critical);
  EXPECT_EQ(critical->data, Value::map({{"battery_critical", true}, {"battery_percent", 9}}));
  // The setter takes a value of the wrong type; the error comes only when the next flight data is
  // compared with it.
  tarvik::orvo::battery_watch().set_critical_threshold(Value("x"));
  EXPECT_THROW(level(9), tarvik::TypeError);
}

namespace {
std::atomic<int> g_warnings{0};
void count_warnings(std::string_view text, bool) {
  if (text.starts_with("[WARNING] Battery")) g_warnings.fetch_add(1);
}
}  // namespace

// Readers that see flight data below the warning level at the same moment (the TCP and the UDP
// intake) print the one-shot warning once per re-arm.
TEST_F(StateProcessorRun, OneShotWarningOncePerRearmAcrossThreads) {
  constexpr int kThreads = 4, kRounds = 400;
  auto low = make("REPORT_FLIGHT_DATA", {{"battery_volumn", Value(12)}});
  g_warnings = 0;
  tarvik::diag::set_sink(&count_warnings);
  // Four readers and this thread make five parties. Each round passes the barrier twice: the first
  // pass lets the readers go, the second holds this thread until all four have processed the
  // frame.
  std::barrier sync(kThreads + 1);
  std::vector<std::unique_ptr<tarvik::OwnedThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::make_unique<tarvik::OwnedThread>());
    threads.back()->start("reader", [&] {
      for (int r = 0; r < kRounds; ++r) {
        sync.arrive_and_wait();  // re-armed
        process(low);
        sync.arrive_and_wait();  // all done
      }
    });
  }
  int doubled = 0;
  for (int r = 0; r < kRounds; ++r) {
    const int before = g_warnings.load();
    // Re-armed while each reader is at, or on its way to, the first barrier of the round. Done any
    // later, it could let a second warning through and spoil the count.
    tarvik::orvo::battery_watch().set_warning_emitted(false);
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    // Counts each round that did not print exactly one warning, a missing one too: going from 7 to
    // 9 gives 2, staying at 7 gives 0, and both add 1.
    doubled += g_warnings.load() - before != 1;
  }
  // The threads use the barrier and the frame by reference and print through the sink, so they
  // must end before any of these goes.
  for (auto& t : threads) t->join();
  tarvik::diag::set_sink(nullptr);
  EXPECT_EQ(doubled, 0);
  EXPECT_EQ(g_warnings.load(), kRounds);
}

TEST_F(StateProcessorRun, IdentityLearnedWhileUnknown) {
  process(make("PLANE_STATUS", {{"plane_id", Value(4)}}));
  process(make("PLANE_STATUS", {{"plane_id", Value(5)}}));
  EXPECT_EQ(tarvik::orvo::drone_id(), 4);
  process(make("BROADCAST_PLANE_STATUS", {{"bind_client", Value(255)}}));
  EXPECT_EQ(tarvik::orvo::bind_client(), 255);
  // 255 was taken but does not count as known, so 20 replaces it; 21 then comes too late.
  process(make("BROADCAST_PLANE_STATUS", {{"bind_client", Value(20)}}));
  process(make("BROADCAST_PLANE_STATUS", {{"bind_client", Value(21)}}));
  EXPECT_EQ(tarvik::orvo::bind_client(), 20);
}

TEST(EscapeControls, Table) {
  // Input and expected output, as UTF-8 bytes: e2 80 a8 is U+2028 and must come out as a u escape
  // with those four digits. Close neighbours of the escaped ranges, such as U+2027 and U+202F,
  // must pass unchanged. Some literals are split because a hex escape would otherwise swallow a
  // following letter like b.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[2Jclear\x7f", "\\x1b[2Jclear\\x7f"},
      {"caf\xc3\xa9 \xc2\x85 \xc2\xa0", "caf\xc3\xa9 \\x85 \xc2\xa0"},
      // The line and paragraph separators and the right-to-left override; other marks kept.
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xe2\x80\xae" "d", "a\\u2028b\\u2029c\\u202ed"},
      {"\xe2\x80\x94 \xe2\x80\xa7 \xe2\x80\xaf", "\xe2\x80\x94 \xe2\x80\xa7 \xe2\x80\xaf"},
      // Every mark that sets or turns the direction of what follows.
      {"a\xe2\x80\xad" "b\xe2\x81\xa6" "c\xe2\x81\xa9" "d\xe2\x80\x8e" "e\xe2\x80\x8f" "f\xd8\x9c" "g\xe2\x80\xaa",
       "a\\u202db\\u2066c\\u2069d\\u200ee\\u200ff\\u061cg\\u202a"},
      {"\xe2\x81\xa5 \xe2\x81\xaa \xd8\x9b", "\xe2\x81\xa5 \xe2\x81\xaa \xd8\x9b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tarvik::orvo::escape_controls(in), out);
}

namespace {

// A received UWB state frame as the processors read it: its mode and the stations' coordinates
// (x of station i is 10 + i, y is 20 + i, z is 30 + i).
class UwbStateMessage final : public tarvik::orvo::ReceivedMessage {
 public:
  Value field(std::string_view name) const override {
    auto v = find_field(name);
    if (!v) throw tarvik::KeyError(Value(std::string(name)));
    return *v;
  }
  std::optional<Value> find_field(std::string_view name) const override {
    if (name == "translate_mode") return Value("Location");
    // Coordinate names are a, station digit, underscore, axis letter: a2_y gives station 2 and
    // axis 1, so 10 * 2 + 2 = 22, which the reply must show as Y2.
    if (name.size() == 4 && name[0] == 'a' && name[2] == '_') {
      const int station = name[1] - '0';
      const int axis = name[3] - 'x';
      return Value(10.0 * (axis + 1) + station);
    }
    return std::nullopt;
  }
  std::string text() const override { return "UwbState"; }
  void store(std::string_view) const override { ADD_FAILURE() << "UWB processors store nothing"; }
};

}  // namespace

TEST(StateProcessorTable, UwbRows) {
  const auto* state = tarvik::orvo::find_processor_row("UwbStateSP");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->key, ProcessorKey::Uwb);
  auto reply = tarvik::orvo::run_processor(*state, UwbStateMessage());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->state, SysState::U_State_Get);
  // The frame itself comes first; the C++ side has no value for it (the Python face puts the
  // frame object there).
  EXPECT_EQ(reply->data, Value::map({{"uwbstate", Value()}, {"translatemode", "Location"},
                                     {"X0", 10.0}, {"X1", 11.0}, {"X2", 12.0}, {"X3", 13.0},
                                     {"Y0", 20.0}, {"Y1", 21.0}, {"Y2", 22.0}, {"Y3", 23.0},
                                     {"Z0", 30.0}, {"Z1", 31.0}, {"Z2", 32.0}, {"Z3", 33.0}}));
  // The keys are listed apart to pin their order as well: frame, mode, then X, Y and Z, each for
  // stations 0 to 3.
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply->data.as_map()) keys.push_back(k.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"uwbstate", "translatemode", "X0", "X1", "X2", "X3", "Y0", "Y1", "Y2",
                                            "Y3", "Z0", "Z1", "Z2", "Z3"}));

  test_util::LineCapture capture;
  for (const char* quiet : {"UwbHeartBeatSP", "UwbLocationResponse", "UwbLocationResponse"})
    EXPECT_FALSE(tarvik::orvo::run_processor(*tarvik::orvo::find_processor_row(quiet), UwbStateMessage())) << quiet;
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"get location response", "get location response"}));
}
