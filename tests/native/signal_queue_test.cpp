// Hub subscriptions: every signal from subscribe() on, in order, none lost between two reads.
#include <gtest/gtest.h>

#include "test_util.hpp"

#include <any>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tarvik/system/event/event.hpp"

using namespace std::chrono_literals;
using tarvik::SysState;
using tarvik::WaitClock;
using tarvik::system::Event;
using tarvik::system::EventKey;
using tarvik::system::SignalData;
using tarvik::system::SignalQueue;

namespace {

const EventKey kQueueAck = SysState::P_Ack_GetFormation;

// any_cast throws when the payload is not an int, so each read also checks the stored type.
int queue_int(const SignalData& d) { return std::any_cast<int>(d); }

// The hub has no slot for a key nobody waits on, so a null slot counts as zero waits.
int queue_count_on(const Event& e, const EventKey& k) {
  auto s = e.slot(k);
  return s ? s->num() : 0;
}

TEST(SignalQueue, KeepsEverySignalFromSubscribeOnInOrder) {
  Event hub;
  hub.create_signal(kQueueAck, 0);  // before the subscription: dropped
  SignalQueue q = hub.subscribe(kQueueAck);
  for (int i = 1; i <= 3; ++i) hub.create_signal(kQueueAck, i);
  hub.create_signal(SysState::P_State_CAMERA, 9);  // another id
  std::vector<int> got;
  while (auto d = q.next(WaitClock::now())) got.push_back(queue_int(*d));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(SignalQueue, TryNextTakesInOrderAndNeverWaits) {
  Event hub;
  // A default-constructed queue belongs to no hub, and reading it gives nothing instead of
  // failing.
  SignalQueue none;
  EXPECT_FALSE(none.try_next());
  SignalQueue q = hub.subscribe(kQueueAck);
  EXPECT_FALSE(q.try_next());
  hub.create_signal(kQueueAck, 1);
  hub.create_signal(kQueueAck, 2);
  EXPECT_EQ(queue_int(*q.try_next()), 1);
  EXPECT_EQ(queue_int(*q.try_next()), 2);
  const auto t0 = WaitClock::now();
  EXPECT_FALSE(q.try_next());
  // A time bound is the only way to see that an empty read did not block; 50 ms leaves room for a
  // slow machine.
  EXPECT_LT(WaitClock::now() - t0, 50ms);
}

TEST(SignalQueue, DeliveryHookRunsOnlyWhenASignalReachedAWait) {
  Event hub;
  std::atomic<int> calls{0};
  hub.set_on_delivery([&] { calls.fetch_add(1); });
  hub.create_signal(kQueueAck, 1);  // nobody waits: dropped, no call
  EXPECT_EQ(calls.load(), 0);
  SignalQueue q = hub.subscribe(kQueueAck);
  hub.create_signal(SysState::P_State_CAMERA, 9);  // another id
  EXPECT_EQ(calls.load(), 0);
  hub.create_signal(kQueueAck, 2);
  EXPECT_EQ(calls.load(), 1);
  // An armed wait counts as a receiver just like a subscription, so the same id that made no call
  // before now raises the count to 2.
  auto w = hub.arm(SysState::P_State_CAMERA, 1.0);
  hub.create_signal(SysState::P_State_CAMERA, 3);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(queue_int(*w.wait()), 3);
  // The queue holds 2, not 1: the signal sent before subscribe() was not kept for it.
  EXPECT_EQ(queue_int(*q.try_next()), 2);
}

TEST(SignalQueue, CountsAsAWaitOfItsSlotUntilCancelled) {
  Event hub;
  {
    SignalQueue q = hub.subscribe(kQueueAck);
    EXPECT_TRUE(q.armed());
    EXPECT_EQ(queue_count_on(hub, kQueueAck), 1);
    auto w = hub.arm(kQueueAck, 1.0);
    EXPECT_EQ(queue_count_on(hub, kQueueAck), 2);
    hub.create_signal(kQueueAck, 5);  // reaches both the armed wait and the subscription
    EXPECT_EQ(queue_int(*w.wait()), 5);
    EXPECT_EQ(queue_int(*q.next(WaitClock::now())), 5);
    // The armed wait left the slot once it was served, while the subscription stays after a read.
    EXPECT_EQ(queue_count_on(hub, kQueueAck), 1);
  }
  // The queue's destructor ends the subscription, and with the last wait gone the hub drops the
  // slot itself.
  EXPECT_EQ(hub.slot(kQueueAck), nullptr);
}

TEST(SignalQueue, NextWaitsUntilItsDeadline) {
  Event hub;
  SignalQueue q = hub.subscribe(kQueueAck);
  auto start = test_util::Clock::now();
  EXPECT_FALSE(q.next(WaitClock::now() + 100ms));
  // The limit is slightly under 100 ms to allow for clock and timer rounding.
  EXPECT_GE(test_util::seconds_since(start), 0.095);
  std::thread t([&] {
    // The pause lets the reader block in next() first, so the signal has to wake it instead of
    // being found already queued.
    std::this_thread::sleep_for(30ms);
    hub.create_signal(kQueueAck, 7);
  });
  auto d = q.next(WaitClock::now() + 5s);
  // The join comes before the ASSERT: an early return with a joinable thread would terminate the
  // whole process.
  t.join();
  ASSERT_TRUE(d);
  EXPECT_EQ(queue_int(*d), 7);
}

TEST(SignalQueue, NoSignalIsLostWhileTheReaderIsBusy) {
  Event hub;
  SignalQueue q = hub.subscribe(kQueueAck);
  constexpr int kCount = 500;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) hub.create_signal(kQueueAck, i);
  });
  std::vector<int> got;
  while (static_cast<int>(got.size()) < kCount) {
    auto d = q.next(WaitClock::now() + 5s);
    ASSERT_TRUE(d);
    got.push_back(queue_int(*d));
    // A pause after every 50 reads lets signals pile up, so the queue has to hold them while
    // nobody is in next().
    if (got.size() % 50 == 0) std::this_thread::sleep_for(1ms);  // "between two reads"
  }
  producer.join();
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
}

TEST(SignalQueue, DropsTheOldestBeyondItsBound) {
  Event hub;
  SignalQueue q = hub.subscribe(kQueueAck);
  const int n = static_cast<int>(SignalQueue::kMaxPending) + 10;
  for (int i = 0; i < n; ++i) hub.create_signal(kQueueAck, i);
  // Ten signals more than the bound push out 0 to 9, so the oldest one left is 10.
  EXPECT_EQ(queue_int(*q.next(WaitClock::now())), 10);
}

TEST(SignalQueue, CancelDropsWhatWasNotTaken) {
  Event hub;
  SignalQueue q = hub.subscribe(kQueueAck);
  hub.create_signal(kQueueAck, 1);
  q.cancel();
  EXPECT_FALSE(q.armed());
  // Even without a deadline, a cancelled queue returns at once; the pending 1 is gone.
  EXPECT_FALSE(q.next(std::nullopt));
  EXPECT_EQ(hub.slot(kQueueAck), nullptr);
  SignalQueue moved = hub.subscribe(kQueueAck);
  SignalQueue other = std::move(moved);
  // A move hands over the one subscription. The count would be 2 if it were copied, and 0 if the
  // moved-from queue had released it.
  EXPECT_EQ(queue_count_on(hub, kQueueAck), 1);
}

TEST(SignalQueue, OutlivesItsHub) {
  SignalQueue q;
  {
    // The hub is destroyed at the end of this block, yet the queue declared outside still delivers
    // its pending signal.
    Event hub;
    q = hub.subscribe(kQueueAck);
    hub.create_signal(kQueueAck, 3);
  }
  EXPECT_EQ(queue_int(*q.next(WaitClock::now())), 3);
}

TEST(SignalQueue, ManySubscribersAndWaitersAcrossThreads) {
  Event hub;
  constexpr int kThreads = 6;
  constexpr int kSignals = 200;
  std::atomic<int> ready{0};
  // The outer vector gets its full size before the threads start, so it never reallocates, and
  // each reader writes only its own element.
  std::vector<std::vector<int>> got(kThreads);
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&, t] {
      SignalQueue q = hub.subscribe(kQueueAck);
      ready.fetch_add(1);
      while (static_cast<int>(got[t].size()) < kSignals) {
        auto d = q.next(WaitClock::now() + 5s);
        // A timed-out reader just stops; the size check after the joins reports the shortfall.
        if (!d) return;
        got[t].push_back(queue_int(*d));
      }
    });
  }
  // Signals sent before a subscription are dropped, so sending must wait until all six readers
  // have subscribed.
  ASSERT_TRUE(test_util::eventually([&] { return ready.load() == kThreads; }));
  for (int i = 0; i < kSignals; ++i) hub.create_signal(kQueueAck, i);
  // Joining first makes the readers' results visible here, and ensures their queues are destroyed
  // before the slot is checked.
  for (auto& r : readers) r.join();
  for (const auto& g : got) {
    ASSERT_EQ(static_cast<int>(g.size()), kSignals);
    for (int i = 0; i < kSignals; ++i) EXPECT_EQ(g[i], i);
  }
  EXPECT_EQ(hub.slot(kQueueAck), nullptr);
}

}  // namespace
