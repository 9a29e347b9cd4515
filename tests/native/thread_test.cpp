#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarvik/core/errors.hpp"
#include "tarvik/core/thread.hpp"
#include "test_util.hpp"

using test_util::eventually;
using test_util::LineCapture;
using tarvik::OnError;
using tarvik::OwnedThread;

namespace {

TEST(OwnedThread, RunsBodyOnceUnderItsName) {
  std::string seen;
  int calls = 0;
  {
    OwnedThread t;
    t.start("a-rather-long-thread-name", [&] {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen = buf;
      ++calls;
    });
    t.join();
    EXPECT_FALSE(t.running());
    EXPECT_FALSE(t.joinable());
    t.join();  // idempotent
  }
  EXPECT_EQ(seen, "a-rather-long-t");
  EXPECT_EQ(calls, 1);
}

TEST(OwnedThread, CatchAllPrintsOneLineAndEnds) {
  LineCapture cap;
  OwnedThread t;
  t.start("reader", [] { throw tarvik::ValueError("bad frame"); });
  t.join();
  OwnedThread u;
  u.start("other", [] { throw 42; });
  u.join();
  EXPECT_EQ(LineCapture::lines(), (std::vector<std::string>{"reader: bad frame", "other: unknown exception"}));
}

// A thread ended from outside its body (pthread_exit: how CPython ends a thread at interpreter
// exit) passes the catch-all: it ends quietly, no longer running, and its owner joins it.
TEST(OwnedThread, ForcedUnwindEndsTheThreadWithoutALine) {
  LineCapture cap;
  for (bool loop : {false, true}) {
    OwnedThread t;
    if (loop) {
      t.start_loop("ended-loop", []() -> bool { pthread_exit(nullptr); });
    } else {
      t.start("ended", [] { pthread_exit(nullptr); });
    }
    t.join();
    EXPECT_FALSE(t.running());
  }
  EXPECT_TRUE(LineCapture::lines().empty());
}

TEST(OwnedThread, LoopEndsWhenStepSaysSo) {
  std::atomic<int> steps{0};
  OwnedThread t;
  t.start_loop("loop", [&] { return ++steps < 5; });
  t.join();
  EXPECT_EQ(steps.load(), 5);
}

struct ErrorCase {
  OnError on_error;
  int steps_after_first_error;  // the steps that still run
};

class LoopErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(LoopErrors, ErrorPolicyDecides) {
  LineCapture cap;
  std::atomic<int> steps{0};
  OwnedThread t;
  // Steps 1 and 2 throw; step 4 ends the loop.
  t.start_loop("worker", [&] {
    int n = ++steps;
    if (n <= 2) throw std::runtime_error("step " + std::to_string(n));
    return n < 4;
  }, GetParam().on_error);
  t.join();
  EXPECT_EQ(steps.load(), 1 + GetParam().steps_after_first_error);
  std::vector<std::string> expected{"worker: step 1"};
  if (GetParam().on_error == OnError::keep_going) expected.push_back("worker: step 2");
  EXPECT_EQ(LineCapture::lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(Policies, LoopErrors,
                         ::testing::Values(ErrorCase{OnError::stop, 0}, ErrorCase{OnError::keep_going, 3}));

TEST(OwnedThread, DestructorStopsAndJoinsALoop) {
  std::atomic<int> steps{0};
  std::atomic<bool> ended{false};
  {
    OwnedThread t;
    t.start_loop("spin", [&] {
      ++steps;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return true;
    });
    ASSERT_TRUE(eventually([&] { return steps.load() > 3; }));
    EXPECT_TRUE(t.running());
  }
  ended = true;
  int after = steps.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(steps.load(), after);  // joined: no step runs after the owner is gone
  EXPECT_TRUE(ended.load());
}

TEST(OwnedThread, StopRequestEndsLoopAndRestartClearsIt) {
  std::atomic<int> steps{0};
  OwnedThread t;
  auto step = [&] {
    ++steps;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  };
  t.start_loop("spin", step);
  ASSERT_TRUE(eventually([&] { return steps.load() > 0; }));
  t.request_stop();
  EXPECT_TRUE(t.stop_requested());
  t.join();
  EXPECT_FALSE(t.running());
  t.start_loop("spin", step);  // a new start clears the request
  EXPECT_FALSE(t.stop_requested());
  int before = steps.load();
  ASSERT_TRUE(eventually([&] { return steps.load() > before; }));
}

TEST(OwnedThread, StartWhileRunningIsRefused) {
  std::atomic<bool> release{false};
  OwnedThread t;
  t.start("busy", [&] { while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  EXPECT_THROW(t.start("again", [] {}), std::logic_error);
  release = true;
  t.join();
  bool ran = false;
  t.start("again", [&] { ran = true; });  // an ended thread is joined and replaced
  t.join();
  EXPECT_TRUE(ran);
}

TEST(OwnedThread, ManyThreadsJoinAtOnceAndTheThreadItselfMayCallJoin) {
  std::atomic<bool> release{false};
  OwnedThread t;
  t.start("self", [&] {
    t.join();  // returns at once on its own thread
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::vector<std::thread> joiners;
  for (int i = 0; i < 4; ++i) joiners.emplace_back([&] { t.join(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  release = true;
  for (auto& j : joiners) j.join();
  EXPECT_FALSE(t.joinable());
}

TEST(OwnedThread, OwnerReleasedOnItsOwnThread) {
  // The last reference to the owner goes away on the owned thread itself: it detaches.
  struct Owner {
    OwnedThread thread;
  };
  auto owner = std::make_shared<Owner>();
  std::atomic<bool> done{false};
  Owner* raw = owner.get();
  std::shared_ptr<Owner> keep = owner;
  owner.reset();
  raw->thread.start("release", [&done, keep = std::move(keep)]() mutable {
    keep.reset();
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return done.load(); }));
}

}  // namespace
