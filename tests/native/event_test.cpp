/*
 * Raises signals on keys and checks who receives them, when, and with what data. A waiter either
 * blocks in one call or arms a wait first and collects it later; a subscription queues signals
 * instead. Since a signal raised with nobody registered is dropped, tests with a blocking waiter
 * on another thread poll the slot's waiter count before they signal. Time checks use a lower bound
 * just under the limit and a looser upper one. Many tests end by checking that the hub has no
 * slots left, because a finished wait must also take its registration away.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/system/event/event.hpp"
#include "tarvik/system/link/state.hpp"

using namespace std::chrono_literals;
using test_util::Clock;
using test_util::LineCapture;
using test_util::eventually;
using test_util::seconds_since;
using tarvik::SysState;
using tarvik::Value;
using tarvik::system::Event;
using tarvik::system::EventKey;
using tarvik::system::SignalData;
using tarvik::system::SignalWait;
using tarvik::system::State;

namespace {


// Gives 0 both for a missing slot and for one without waiters, so tests that care about the
// difference look at slots() instead. The slot is looked up once, so the null test and the count
// concern the same one.
int num_on(const Event& e, const EventKey& k) {
  auto s = e.slot(k);
  return s ? s->num() : 0;
}

// The cast throws std::bad_any_cast when the data is empty or holds another type, so a wrong
// payload fails the test instead of passing as some number.
int as_int(const SignalData& d) { return std::any_cast<int>(d); }

const EventKey kAck = SysState::P_Ack_GetFormation;

}  // namespace

TEST(EventKey, ReplyKindsEqualOnlyThemselves) {
  EXPECT_EQ(EventKey(SysState::U_State_Get), EventKey(SysState::U_State_Get));
  EXPECT_NE(EventKey(SysState::U_State_Get), EventKey(SysState::P_Sys_Response));
  EXPECT_NE(EventKey(SysState::U_State_Get), EventKey(Value(1)));
  // Numbers compare by value across integer and floating point, so 1 and 1.0 name the same key.
  EXPECT_EQ(EventKey(Value(1)), EventKey(Value(1.0)));
  EXPECT_EQ(EventKey(Value("k")), EventKey(Value("k")));
}

TEST(Event, OneSignalReachesEveryWaiterWithItsData) {
  Event e;
  auto reply = std::make_shared<const State>(State{SysState::P_Ack_GetFormation, Value::map({{"result", 255}})});
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed; the joins come before the reads.
  std::vector<std::shared_ptr<const State>> got(2);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&, i] {
      auto d = e.wait_for_signal(kAck, 2.0);
      if (d) got[i] = std::any_cast<std::shared_ptr<const State>>(*d);
    });
  // Both waiters must be registered first; with only one in place, the other would miss the signal
  // and run out its 2 seconds.
  ASSERT_TRUE(eventually([&] { return num_on(e, kAck) == 2; }));
  e.create_signal(kAck, reply);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(got[0].get(), reply.get());  // the very record, not a copy
  EXPECT_EQ(got[1].get(), reply.get());
  EXPECT_EQ(e.slot(kAck), nullptr);
  EXPECT_TRUE(e.slots().empty());
}

TEST(Event, SignalWithoutWaiterIsDropped) {
  Event e;
  e.create_signal(kAck, 1);
  EXPECT_TRUE(e.slots().empty());
  // The signal came before this wait, so the wait has to run its full 0.2 s and find nothing.
  auto start = Clock::now();
  EXPECT_FALSE(e.wait_for_signal(kAck, 0.2).has_value());
  EXPECT_GE(seconds_since(start), 0.19);
  EXPECT_TRUE(e.slots().empty());
}

TEST(Event, ZeroTimeoutReturnsAtOnceAndFilesNothing) {
  Event e;
  auto start = Clock::now();
  EXPECT_FALSE(e.wait_for_signal(kAck, 0.0).has_value());
  EXPECT_LT(seconds_since(start), 0.5);
  EXPECT_TRUE(e.slots().empty());
}

class EventRefusedTimeout : public ::testing::TestWithParam<double> {};
TEST_P(EventRefusedTimeout, PrintsLineAndFilesNothing) {
  LineCapture cap;
  Event e;
  auto start = Clock::now();
  EXPECT_FALSE(e.wait_for_signal(kAck, GetParam()).has_value());
  // A refused limit gives a wait that was never armed. Waiting on it returns nothing at once,
  // whereas a wait that has already ended throws.
  SignalWait w = e.arm(kAck, GetParam());
  EXPECT_FALSE(w.armed());
  EXPECT_FALSE(w.wait().has_value());
  EXPECT_LT(seconds_since(start), 0.5);
  EXPECT_TRUE(e.slots().empty());
  // One line comes from wait_for_signal and one from arm; calling wait() on the unarmed result
  // adds none.
  EXPECT_EQ(LineCapture::lines(), (std::vector<std::string>{"set timeout error", "set timeout error"}));
}
// NaN compares false with everything, so a plain "less than zero" test would let it through. The
// tiny negative checks that nothing is rounded to zero, which is a valid limit.
INSTANTIATE_TEST_SUITE_P(Values, EventRefusedTimeout,
                         ::testing::Values(-1.0, -1e-9, std::nan(""), -std::numeric_limits<double>::infinity()));

class EventUnlimitedTimeout : public ::testing::TestWithParam<tarvik::Seconds> {};
TEST_P(EventUnlimitedTimeout, WaitsUntilTheSignal) {
  Event e;
  std::optional<SignalData> got;
  std::thread waiter([&] { got = e.wait_for_signal(kAck, GetParam()); });
  ASSERT_TRUE(eventually([&] { return num_on(e, kAck) == 1; }));
  // A huge limit such as 1e300 s does not fit the clock's range. If it overflowed into a deadline
  // in the past, the waiter would be gone after this pause and the count would be 0.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(num_on(e, kAck), 1);
  e.create_signal(kAck, 7);
  waiter.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(as_int(*got), 7);
}
INSTANTIATE_TEST_SUITE_P(Values, EventUnlimitedTimeout,
                         ::testing::Values(std::nullopt, std::numeric_limits<double>::infinity(), 1e300,
                                           std::numeric_limits<double>::max()));

TEST(Event, ReplyBetweenArmingAndWaitingIsDelivered) {
  Event e;
  SignalWait w = e.arm(kAck, 1.0);
  EXPECT_TRUE(w.armed());
  EXPECT_EQ(num_on(e, kAck), 1);
  // The join makes sure the signal is complete before wait() is called, so the result must come
  // from what was kept since arming.
  std::thread([&] { e.create_signal(kAck, 42); }).join();  // the reply beats the wait
  e.create_signal(kAck, 43);                              // a later one does not replace it
  auto start = Clock::now();
  auto got = w.wait();
  EXPECT_LT(seconds_since(start), 0.5);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(as_int(*got), 42);
  EXPECT_FALSE(w.armed());
  EXPECT_THROW(w.wait(), tarvik::RuntimeError);  // a wait ends once
  EXPECT_TRUE(e.slots().empty());
}

TEST(Event, CancelAndDestructionLeaveTheSlot) {
  Event e;
  {
    SignalWait a = e.arm(kAck);
    SignalWait b = e.arm(kAck);
    EXPECT_EQ(e.slots().size(), 1u);
    EXPECT_EQ(num_on(e, kAck), 2);
    a.cancel();
    EXPECT_EQ(num_on(e, kAck), 1);
    // Moving hands the registration over: the count stays 1, and the emptied b must not sign off a
    // second time when it is destroyed.
    SignalWait moved = std::move(b);
    EXPECT_EQ(num_on(e, kAck), 1);
  }
  EXPECT_TRUE(e.slots().empty());
  // A wait outliving its hub still works.
  SignalWait late;
  {
    Event gone;
    // The limit has already run out when wait() is called, yet a signal that arrived after arming
    // still wins over the expired deadline.
    late = gone.arm(kAck, 0.0);
    gone.create_signal(kAck, 5);
  }
  auto got = late.wait();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(as_int(*got), 5);
}

TEST(Event, LateWaitersShortTimeoutIsHonoured) {
  Event e;
  std::optional<SignalData> first;
  std::thread long_waiter([&] { first = e.wait_for_signal(kAck, 5.0); });
  ASSERT_TRUE(eventually([&] { return num_on(e, kAck) == 1; }));
  auto start = Clock::now();
  // Joins the slot of a waiter with a 5 s limit. Ending well before 2 s shows that the limit
  // belongs to the wait and not to the slot.
  EXPECT_FALSE(e.wait_for_signal(kAck, 0.1).has_value());
  double took = seconds_since(start);
  EXPECT_GE(took, 0.09);
  EXPECT_LT(took, 2.0);
  e.create_signal(kAck, 1);
  long_waiter.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(as_int(*first), 1);
  EXPECT_TRUE(e.slots().empty());
}

TEST(Event, ResetTimeoutAppliesToLaterWaitsOnly) {
  Event e;
  e.reset_timeout(kAck, 3.0);  // no slot: nothing happens
  EXPECT_TRUE(e.slots().empty());

  std::atomic<double> first_took{0};
  std::thread first([&] {
    auto start = Clock::now();
    EXPECT_FALSE(e.wait_for_signal(kAck, 0.6).has_value());
    first_took = seconds_since(start);
  });
  ASSERT_TRUE(eventually([&] { return num_on(e, kAck) == 1; }));
  e.reset_timeout(kAck, -1.0);  // refused
  // The refused value leaves the slot with the limit its first waiter brought.
  EXPECT_EQ(e.slot(kAck)->timeout(), 0.6);
  e.reset_timeout(kAck, 0.15);
  EXPECT_EQ(e.slot(kAck)->timeout(), 0.15);
  auto start = Clock::now();
  EXPECT_FALSE(e.wait_for_signal(kAck).has_value());  // no limit of its own, the reset one applies
  double took = seconds_since(start);
  EXPECT_GE(took, 0.14);
  // The upper bound lies below 0.6, so the wait cannot have used the slot's earlier limit.
  EXPECT_LT(took, 0.55);
  first.join();
  EXPECT_GE(first_took.load(), 0.59);
}

TEST(Event, WaiterGetsTheSignalThatWokeIt) {
  Event e;
  std::optional<SignalData> got;
  std::thread waiter([&] { got = e.wait_for_signal(kAck, 5.0); });
  ASSERT_TRUE(eventually([&] { return num_on(e, kAck) == 1; }));
  e.create_signal(kAck, 1);
  // The waiter may or may not have left by now; in both cases it must return 1, not the newest
  // data.
  e.create_signal(kAck, 2);
  waiter.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(as_int(*got), 1);
}

TEST(Event, LaterWaiterDoesNotSeeAnEarlierSignal) {
  Event e;
  SignalWait early = e.arm(kAck, 1.0);
  e.create_signal(kAck, 1);
  // The slot still holds the data because the early wait has not been collected. The next waiter
  // joins this same slot and must not take that data for its own.
  EXPECT_EQ(as_int(e.slot(kAck)->data()), 1);
  auto start = Clock::now();
  EXPECT_FALSE(e.wait_for_signal(kAck, 0.1).has_value());
  EXPECT_GE(seconds_since(start), 0.09);
  EXPECT_EQ(as_int(*early.wait()), 1);
}

TEST(Event, EmptySignalEndsTheWait) {
  Event e;
  std::optional<SignalData> got;
  std::thread waiter([&] { got = e.wait_for_signal(kAck, 5.0); });
  ASSERT_TRUE(eventually([&] { return num_on(e, kAck) == 1; }));
  e.create_signal(kAck);
  waiter.join();
  // The outer optional tells that a signal came, the inner value that it carried no data; a
  // timeout would leave the outer one empty.
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST(Event, OtherIdsDoNotWake) {
  Event e;
  SignalWait w = e.arm(kAck, 0.1);
  e.create_signal(SysState::P_Sys_Response, 1);
  // The same number as kAck, but made as a plain Value, so it is a different key.
  e.create_signal(Value(static_cast<int>(SysState::P_Ack_GetFormation)), 2);
  EXPECT_FALSE(w.wait().has_value());
}

// Many threads arm, wait, cancel and signal on a few ids at once. Every signal carries a
// number per id that grows; a wait may only receive a signal begun after it was armed, and
// a wait whose own signal follows its arming always receives one.
TEST(EventStress, ManyWaitersAndSignals) {
  Event e;
  constexpr int kKeys = 3;
  constexpr int kWaiters = 12;
  constexpr int kSignallers = 3;
  constexpr int kRounds = 2000;
  const EventKey keys[kKeys] = {SysState::P_Ack_GetFormation, SysState::P_Sys_Response, Value("other")};
  // Per id: numbers handed out, and those whose signal is still being delivered.
  struct Counter {
    std::mutex mutex;
    int started = 0;
    std::set<int> in_flight;
    // Every signal numbered up to this has been delivered or dropped.
    int settled() {
      std::lock_guard<std::mutex> lock(mutex);
      // Stops just below the oldest unfinished signal. With 7 started and 5 and 7 in flight the
      // answer is 4, although 6 is done.
      return in_flight.empty() ? started : *in_flight.begin() - 1;
    }
    int last() {
      std::lock_guard<std::mutex> lock(mutex);
      return started;
    }
  } counters[kKeys];
  std::atomic<int> faults{0}, delivered{0};
  std::atomic<bool> stop{false};

  auto signal = [&](int k) {
    Counter& c = counters[k];
    int n;
    {
      // The number is taken and marked in flight under one lock, so settled() cannot count it too
      // early. The lock is released during delivery, which lets signals on one id overlap.
      std::lock_guard<std::mutex> lock(c.mutex);
      n = ++c.started;
      c.in_flight.insert(n);
    }
    e.create_signal(keys[k], std::make_shared<const int>(n));
    std::lock_guard<std::mutex> lock(c.mutex);
    c.in_flight.erase(n);
  };

  std::vector<std::thread> threads;
  for (int s = 0; s < kSignallers; ++s)
    threads.emplace_back([&, s] {
      std::mt19937 rng(s);
      while (!stop.load()) {
        signal(static_cast<int>(rng() % kKeys));
        if (rng() % 4 == 0) std::this_thread::yield();
      }
    });
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w)
    waiters.emplace_back([&, w] {
      std::mt19937 rng(100 + w);
      for (int r = 0; r < kRounds; ++r) {
        int k = static_cast<int>(rng() % kKeys);
        // Must be read before arming. Read afterwards, it could include a signal delivered in
        // between, and a correct delivery would count as a fault.
        int before = counters[k].settled();
        int mode = static_cast<int>(rng() % 4);
        // Mode 0 gets ample time and its own signal, mode 1 has a zero limit, and modes 2 and 3
        // wait 2 ms, with about half of mode 3 cancelled.
        SignalWait wt = e.arm(keys[k], mode == 0 ? 10.0 : mode == 1 ? 0.0 : 0.002);
        if (mode == 3 && rng() % 2) {
          wt.cancel();
          continue;
        }
        if (mode == 0) signal(k);  // its own reply, after arming: it cannot be missed
        auto got = wt.wait();
        if (!got) {
          if (mode == 0) ++faults;
          continue;
        }
        int n = *std::any_cast<std::shared_ptr<const int>>(*got);
        // With 4 settled before arming, 4 or less is a stale signal, and a number above the last
        // one handed out was never sent.
        if (n <= before || n > counters[k].last()) ++faults;
        ++delivered;
      }
    });
  for (auto& t : waiters) t.join();
  // Set only after the waiters are done, so signals keep coming for as long as anyone waits.
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
  // Without a single delivery the fault check would prove little.
  EXPECT_GT(delivered.load(), 0);
  EXPECT_TRUE(e.slots().empty());
}

namespace {

// Waits in slices, as the Python binding makes them between checks for Ctrl-C.
TEST(EventSlices, SliceEndsKeepTheWaitAndItsDeadline) {
  Event e;
  SignalWait w = e.arm(kAck, 0.3);
  auto start = Clock::now();
  // wait_until returns false when only the slice ended and true when the wait itself is over. Here
  // its own deadline ends it, so this stays empty.
  std::optional<SignalData> out;
  int slices = 0;
  while (!w.wait_until(Clock::now() + 20ms, out)) ++slices;
  double took = seconds_since(start);
  EXPECT_GE(took, 0.29);
  EXPECT_LT(took, 0.6);
  // About 15 slices of 20 ms fit into 0.3 s; asking for only 5 leaves room for a slow machine.
  EXPECT_GE(slices, 5);
  EXPECT_FALSE(out.has_value());
  EXPECT_TRUE(e.slots().empty());
}

TEST(EventSlices, SignalBetweenSlicesIsKept) {
  Event e;
  SignalWait w = e.arm(kAck);
  std::optional<SignalData> out;
  EXPECT_FALSE(w.wait_until(Clock::now() + 5ms, out));
  e.create_signal(kAck, 5);  // arrives while the waiter is between slices
  EXPECT_TRUE(w.wait_until(Clock::now() + 5ms, out));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(as_int(*out), 5);
  // The true result above ended the wait, so another slice throws just as a second wait() does.
  EXPECT_THROW(w.wait_until(Clock::now(), out), tarvik::RuntimeError);
}

TEST(EventSlices, LeavingBetweenSlicesLeavesOthersAlone) {
  Event e;
  std::optional<SignalData> other;
  auto start = Clock::now();
  std::thread t([&] { other = e.wait_for_signal(kAck, 0.4); });
  ASSERT_TRUE(eventually([&] { return num_on(e, kAck) == 1; }));
  {
    SignalWait w = e.arm(kAck, 10.0);
    std::optional<SignalData> out;
    EXPECT_FALSE(w.wait_until(Clock::now() + 10ms, out));
    // Running out a slice does not sign the waiter off; only cancelling, or the end of the wait,
    // does.
    EXPECT_EQ(num_on(e, kAck), 2);
    w.cancel();  // an interrupted waiter leaves
    EXPECT_THROW(w.wait(), tarvik::RuntimeError);
  }
  EXPECT_EQ(num_on(e, kAck), 1);
  t.join();
  double took = seconds_since(start);
  EXPECT_GE(took, 0.39);  // the other waiter keeps its own deadline
  EXPECT_LT(took, 1.0);
  EXPECT_TRUE(e.slots().empty());
}

}  // namespace

TEST(Event, ASubscriptionsCallbackRunsForEachSignalUntilItEnds) {
  Event hub;
  std::atomic<int> calls{0};
  tarvik::system::SignalQueue q = hub.subscribe(SysState::P_Ack_GetFormation);
  q.set_on_signal([&calls] { ++calls; });
  hub.create_signal(SysState::P_Ack_GetFormation, Value(1));
  hub.create_signal(SysState::P_Ack_GetFormation, Value(2));
  // Read without any pause, so the callback must have run by the time create_signal returns.
  EXPECT_EQ(calls.load(), 2);
  ASSERT_TRUE(q.try_next().has_value());  // the signals are kept as without a callback
  ASSERT_TRUE(q.try_next().has_value());
  // An empty function removes the callback but keeps the subscription.
  q.set_on_signal({});
  hub.create_signal(SysState::P_Ack_GetFormation, Value(3));
  EXPECT_EQ(calls.load(), 2);
  // Put back before cancelling, so that a call made after the cancel would show in the count.
  q.set_on_signal([&calls] { ++calls; });
  q.cancel();
  hub.create_signal(SysState::P_Ack_GetFormation, Value(4));  // nobody subscribed: dropped, no call
  EXPECT_EQ(calls.load(), 2);
  // The third signal was never taken from the queue; cancelling frees the slot all the same.
  EXPECT_TRUE(hub.slots().empty());
}
