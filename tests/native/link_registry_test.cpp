// The links of a process at the program's end without Python: taken until the registry closes,
// the live ones given (kept for the final stop when asked), left still and stopped in bound.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "tarvik/system/link/link_registry.hpp"
#include "test_util.hpp"

using tarvik::system::LinkList;
using tarvik::system::LinkRegistry;
using tarvik::system::LinkSettings;
using tarvik::system::TaskController;

namespace {

// A link to a loopback port nobody serves: its threads run, no drone answers.
std::shared_ptr<TaskController> idle_link() {
  LinkSettings s;
  s.server_ip = "127.0.0.1";
  s.config.network.tcp_port = test_util::free_ports(true);
  s.config.network.udp_status_port = test_util::free_ports(false);
  s.config.timeouts.tcp_recv_timeout_sec = 30;  // a stop must not wait these out
  s.config.timeouts.udp_timeout_sec = 30;
  return std::make_shared<TaskController>(s);
}

}  // namespace

TEST(LinkRegistry, TakesLinksUntilClosedAndGivesTheLiveOnes) {
  test_util::LineCapture lines;
  LinkRegistry registry;
  auto a = idle_link(), b = idle_link();
  EXPECT_TRUE(registry.remember(a));
  EXPECT_TRUE(registry.remember(b));
  std::weak_ptr<TaskController> kept = a;
  b.reset();  // dropped by the program: not given
  EXPECT_FALSE(registry.closed());
  LinkList alive = registry.close(/*keep=*/true);
  EXPECT_TRUE(registry.closed());
  ASSERT_EQ(alive.size(), 1u);
  EXPECT_EQ(alive[0], a);
  // Closed: no new link; the kept one outlives its faces.
  auto late = idle_link();
  EXPECT_FALSE(registry.remember(late));
  alive.clear();
  a.reset();
  EXPECT_FALSE(kept.expired());
  EXPECT_EQ(registry.close(/*keep=*/false).size(), 1u);
  registry.reopen();
  EXPECT_FALSE(registry.closed());
  EXPECT_TRUE(registry.remember(late));
  EXPECT_EQ(registry.close(false).size(), 2u);
}

TEST(LinkRegistry, LeavesStillAndStopsWithinTheBound) {
  test_util::LineCapture lines;
  LinkList links{idle_link(), idle_link()};
  const tarvik::system::MotionEnd seen =
      tarvik::system::still_and_wait(links, tarvik::WaitClock::now() + std::chrono::seconds(1));
  EXPECT_FALSE(seen.ran_out);  // no stick loop to wait for
  EXPECT_EQ(seen.running, 0);
  EXPECT_EQ(seen.in_user_code, 0);
  for (const auto& l : links) EXPECT_TRUE(l->running());
  tarvik::system::stop_all_until(links, tarvik::WaitClock::now() + std::chrono::milliseconds(500));
  for (const auto& l : links) EXPECT_FALSE(l->running());
}
