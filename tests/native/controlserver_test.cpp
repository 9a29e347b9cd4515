// The control server's core: this host's component id on the drone's network, the Wi-Fi lookup,
// the module's own token counter, the method tables and the vision waits.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarvik/core/errors.hpp"
#include "tarvik/orvo/controlserver/controlserver.hpp"
#include "tarvik/orvo/tasks/taskprocessor.hpp"

namespace co = tarvik::orvo;
using co::InterfaceAddress;

namespace {

std::vector<InterfaceAddress> v4(std::initializer_list<std::pair<const char*, const char*>> rows) {
  std::vector<InterfaceAddress> out;
  for (auto [name, addr] : rows) out.push_back({name, AF_INET, addr});
  return out;
}

TEST(ControlServer, NetworkPrefix) {
  // The text is cut at its last dot, whatever the number of parts; without a dot there is no
  // prefix, and the result is empty.
  EXPECT_EQ(co::network_prefix("192.168.4.1"), "192.168.4");
  EXPECT_EQ(co::network_prefix("10.0"), "10");
  EXPECT_EQ(co::network_prefix("localhost"), "");
}

struct BindCase {
  const char* prefix;
  std::vector<InterfaceAddress> addresses;
  // nullopt means that no component id could be found.
  std::optional<std::int64_t> expected;
};

class BindClient : public ::testing::TestWithParam<BindCase> {};

TEST_P(BindClient, LastOctetOfTheFirstMatch) {
  const BindCase& c = GetParam();
  EXPECT_EQ(co::bind_client_on(c.prefix, c.addresses), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BindClient,
    ::testing::Values(BindCase{"10.0.0", v4({{"eth0", "10.0.0.7"}, {"wlan0", "10.0.1.9"}}), 7},
                      BindCase{"10.0.1", v4({{"eth0", "10.0.12.5"}}), std::nullopt},
                      BindCase{"10.0.0", v4({{"a", "10.0.0.3"}, {"b", "10.0.0.4"}}), 3},
                      BindCase{"10.0", v4({{"a", "10.0.5.9"}}), 9},
                      BindCase{"", v4({{"a", "10.0.0.1"}}), std::nullopt},
                      BindCase{"10.0.0", v4({{"a", "10.0.0.x"}, {"b", "10.0.0.4"}}), std::nullopt},
                      BindCase{"10.0.0", {{"a", AF_INET6, "10.0.0.1"}, {"b", AF_INET, "10.0.0.2"}}, 2},
                      BindCase{"10.0.0", {}, std::nullopt}));

TEST(ControlServer, DetectionSurvivesAFailingEnumeration) {
  // The failing provider shows the two roads apart: detect_bind_client answers nullopt, while
  // interface_addresses lets the OSError through to its caller.
  co::set_interface_provider([]() -> std::vector<InterfaceAddress> { throw tarvik::OSError(EIO); });
  EXPECT_EQ(co::detect_bind_client("127.0.0"), std::nullopt);
  EXPECT_THROW(co::interface_addresses(), tarvik::OSError);
  // An empty function brings back the host's real enumeration. The provider outlives the test, so
  // leaving the failing one in place would break later lookups.
  co::set_interface_provider({});
  EXPECT_EQ(co::detect_bind_client("127.0.0"), 1);  // the host's own loopback
}

TEST(ControlServer, WifiLookup) {
  using P = std::pair<std::string, std::string>;
  // The name is searched without regard to case and the match may start inside it, as in "My
  // Wi-Fi" and "XWLP2S0"; the answer keeps the interface's own spelling. Plain "wlan0" is no
  // match.
  EXPECT_EQ(co::find_wifi_ip(v4({{"eth0", "1.1.1.1"}, {"My Wi-Fi", "2.2.2.2"}})), P("My Wi-Fi", "2.2.2.2"));
  EXPECT_EQ(co::find_wifi_ip(v4({{"XWLP2S0", "3.3.3.3"}})), P("XWLP2S0", "3.3.3.3"));
  EXPECT_EQ(co::find_wifi_ip(v4({{"wlan0", "1.1.1.1"}})), std::nullopt);
  std::vector<InterfaceAddress> v6_first{{"wi-fi", AF_INET6, "fe80::1"}, {"wi-fi", AF_INET, "4.4.4.4"}};
  // The IPv6 entry has the right name but is skipped, so the search goes on to the IPv4 address
  // behind it.
  EXPECT_EQ(co::find_wifi_ip(v6_first), P("wi-fi", "4.4.4.4"));
}

TEST(ControlServer, TokenCountsOneToTwoHundredFiftyFiveOnEveryThread) {
  co::ServerToken& t = co::ServerToken::instance();
  // The counter is one for the process, so other tests may have moved it; the checks below hold
  // from any start.
  const int start = t.last();
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread appends to its own list, so no lock is needed.
  std::vector<std::vector<int>> got(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 255; ++k) got[i].push_back(t.get_token());
    });
  for (auto& th : threads) th.join();
  std::multiset<int> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  // 4 threads with 255 tokens each take 1020, so each value comes up four times wherever the count
  // began. A lost or doubled step would change at least one of these counts.
  for (int v = 1; v <= 255; ++v) EXPECT_EQ(all.count(v), 4u) << v;  // four whole cycles
  EXPECT_EQ(t.last(), start == 0 ? 255 : start);  // 0 is only the value before the first token
  EXPECT_NE(&co::ServerToken::instance(), nullptr);
  const int before_task = co::Token::instance().last();
  t.get_token();
  EXPECT_EQ(co::Token::instance().last(), before_task);  // the task layer's counter is another
}

TEST(ControlServer, CommandRowsAreConsistent) {
  std::set<std::string_view> names;
  for (const co::CommandMethod& m : co::command_methods()) {
    EXPECT_TRUE(names.insert(m.name).second) << m.name;
    EXPECT_NE(co::find_task_row(m.task), nullptr) << m.name;
    std::set<std::string_view> params;
    bool seen_default = false;
    for (const co::ServerParam& p : m.params) {
      params.insert(p.name);
      if (p.default_value) {
        seen_default = true;
        // A default lies in the range its own check holds the caller's value to.
        const tarvik::Value& d = *p.default_value;
        // A flag is measured as 0 or 1 so that it can go through the same range check as the
        // integers.
        const std::int64_t n = p.check.kind == co::ArgKind::Flag ? (d.truthy() ? 1 : 0) : d.as_int();
        EXPECT_TRUE(p.check.kind == co::ArgKind::Flag || d.is_int()) << m.name << ": " << p.name;
        EXPECT_TRUE(n >= p.check.range.lo && n <= p.check.range.hi) << m.name << ": " << p.name;
      } else {
        // Once a default has been seen, each later parameter needs one too; otherwise a caller
        // could not leave out the earlier one by position.
        EXPECT_FALSE(seen_default) << m.name << ": a required parameter after a default";
      }
    }
    std::set<std::string_view> used;
    for (const co::ServerEntry& e : m.entries) {
      // Entries of these two sources carry a parameter's name in arg. It must be declared, and the
      // comparison after the loop finds declared parameters that no entry uses.
      if (e.source == co::EntrySource::Arg || e.source == co::EntrySource::IntArg) {
        EXPECT_TRUE(params.count(e.arg)) << m.name << ": " << e.arg;
        used.insert(e.arg);
      }
    }
    EXPECT_EQ(used, params) << m.name << ": every parameter reaches the task";
  }
  EXPECT_EQ(names.size(), 41u);
  EXPECT_EQ(co::find_command_method("single_fly_flip_rtp"), nullptr);
}

// The name each command's method or query goes by outside the server (the facade calls it by
// commands::server_method_of) is the one its row's builder gives the server.
TEST(ControlServer, MethodNamesOfTheTableAreTheServers) {
  // Goes from the task to its command number in the table and from there to the method name. The
  // fallback text equals no method name, so a task without a row fails the comparison.
  auto of_task = [](co::UserTask task) {
    for (const tarvik::commands::Numbers& r : tarvik::commands::kRows)
      if (r.task == static_cast<std::int32_t>(task))
        return tarvik::commands::server_method_of(static_cast<tarvik::SysCommand>(r.command));
    return std::string_view("no such task");
  };
  std::size_t named = 0;
  for (const co::CommandMethod& m : co::command_methods()) EXPECT_EQ(of_task(m.task), m.name);
  for (const co::VisionQuery& q : co::vision_queries()) EXPECT_EQ(of_task(q.task), q.name);
  for (const tarvik::commands::Numbers& r : tarvik::commands::kRows)
    named += !tarvik::commands::server_method_of(static_cast<tarvik::SysCommand>(r.command)).empty();
  // The loops above go from the server to the table. This count covers the way back: a command
  // with a method name but neither a method nor a query would make the sum too large.
  EXPECT_EQ(named, co::command_methods().size() + co::vision_queries().size());
}

TEST(ControlServer, VisionWaits) {
  const co::VisionQuery* color = co::find_vision_query("single_fly_getColor");
  const co::VisionQuery* align = co::find_vision_query("single_fly_Qrcode_align");
  const co::VisionQuery* line = co::find_vision_query("single_fly_Line_walking");
  // Fatal, because the three pointers are dereferenced below.
  ASSERT_TRUE(color && align && line);
  EXPECT_EQ(co::vision_wait_s(*color, 50.0), 1.0);      // no duration parameter
  // The wait is the duration plus a margin. A missing, negative or infinite duration adds nothing
  // and leaves the margin alone, while a huge finite one such as 1e9 is held to the longest wait.
  EXPECT_EQ(co::vision_wait_s(*align, 10.0), 15.0);
  EXPECT_EQ(co::vision_wait_s(*align, std::nullopt), co::kVisionMarginS);
  EXPECT_EQ(co::vision_wait_s(*align, -3.0), co::kVisionMarginS);
  EXPECT_EQ(co::vision_wait_s(*align, std::numeric_limits<double>::infinity()), co::kVisionMarginS);
  EXPECT_EQ(co::vision_wait_s(*align, 1e9), co::kVisionLongestWaitS);
  // This query waits 30 seconds when no duration is given, not just the margin.
  EXPECT_EQ(co::vision_wait_s(*line, std::nullopt), 30.0);
  for (const co::VisionQuery& q : co::vision_queries()) EXPECT_NE(co::find_task_row(q.task), nullptr) << q.name;
}

}  // namespace
