// A producer's bell: a tap armed is told once per arm, on the ringing thread; a tap gone is
// forgotten; the data center rings a kind's bell for each new report of it only; a forked child's
// bell starts without the parent's taps.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tarvik/core/sample_bell.hpp"
#include "tarvik/system/datacenter/datacenter.hpp"

using tarvik::SampleBell;

namespace {

struct CountingTap : SampleBell::Tap {
  std::atomic<int> told{0};
  void rung() noexcept override { ++told; }
};

std::shared_ptr<const tarvik::orvo::mavlink::Message> bell_msg(std::int64_t seq) {
  auto m = std::make_shared<tarvik::orvo::mavlink::Message>();
  m->header.seq = seq;
  return m;
}

}  // namespace

TEST(SampleBell, AnArmedTapIsToldOncePerArmAndAGoneOneIsForgotten) {
  SampleBell bell;
  bell.ring();  // nobody listens
  auto tap = std::make_shared<CountingTap>();
  bell.add(tap);
  bell.ring();
  EXPECT_EQ(tap->told, 0);  // not armed
  tap->arm();
  bell.ring();
  bell.ring();
  EXPECT_EQ(tap->told, 1);  // once per arm
  tap->arm();
  bell.ring();
  EXPECT_EQ(tap->told, 2);
  EXPECT_EQ(bell.taps(), 1u);
  tap.reset();
  EXPECT_EQ(bell.taps(), 0u);
  bell.ring();
}

TEST(SampleBell, RingsFromManyThreadsWhileArmedAgainLoseNoWord) {
  SampleBell bell;
  auto tap = std::make_shared<CountingTap>();
  bell.add(tap);
  std::atomic<bool> stop{false};
  std::vector<std::thread> ringers;
  for (int i = 0; i < 4; ++i)
    ringers.emplace_back([&] {
      while (!stop) bell.ring();
    });
  for (int i = 1; i <= 200; ++i) {
    tap->arm();
    while (tap->told < i) std::this_thread::yield();  // each arm is answered
  }
  stop = true;
  for (auto& t : ringers) t.join();
  EXPECT_EQ(tap->told, 200);
}

TEST(SampleBell, TheDataCenterRingsAKindsBellForEachNewReportOfItOnly) {
  tarvik::system::DataCenter dc;
  auto heartbeat = std::make_shared<CountingTap>();
  auto news = std::make_shared<CountingTap>();
  dc.kind_bell("heartbeat")->add(heartbeat);
  dc.bell()->add(news);
  heartbeat->arm();
  news->arm();
  dc.store_received("Plane", "flight_data", bell_msg(1));
  EXPECT_EQ(heartbeat->told, 0);
  dc.store_received("Plane", "heartbeat", bell_msg(1));
  EXPECT_EQ(heartbeat->told, 1);
  heartbeat->arm();
  dc.store_received("Plane", "heartbeat", bell_msg(1));  // a copy of the stored frame: no new report
  EXPECT_EQ(heartbeat->told, 1);
  dc.set_message("Plane", "heartbeat", bell_msg(2));
  EXPECT_EQ(heartbeat->told, 2);
  EXPECT_EQ(news->told, 0);  // the store's own bell is its owner's
  EXPECT_EQ(dc.kind_bell("heartbeat"), dc.kind_bell("heartbeat"));
}

TEST(SampleBell, AForkedChildsBellHasNoneOfTheParentsTaps) {
  SampleBell bell;
  auto tap = std::make_shared<CountingTap>();
  bell.add(tap);
  tap->arm();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(5);
    bell.ring();
    const bool fresh = bell.taps() == 0 && tap->told == 0;
    auto own = std::make_shared<CountingTap>();
    bell.add(own);
    own->arm();
    bell.ring();
    ::_exit(fresh && own->told == 1 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  bell.ring();
  EXPECT_EQ(tap->told, 1);
}
