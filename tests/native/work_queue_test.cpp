// WorkQueue: jobs in order on one worker, all of them run before shutdown returns, refused
// afterwards, and a job's exception does not end its worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tarvik/core/errors.hpp"
#include "tarvik/core/work_queue.hpp"

using namespace std::chrono_literals;

TEST(WorkQueue, OneWorkerRunsJobsInOrderAndShutdownDrains) {
  tarvik::WorkQueue q("test-queue", 1);
  std::vector<int> seen;
  std::mutex m;
  std::atomic<bool> on_worker{false};
  EXPECT_FALSE(q.on_worker());
  for (int i = 0; i < 100; ++i)
    q.post([&, i] {
      // Holding up job 0 lets later jobs pile up, so shutdown() has a backlog to drain.
      if (i == 0) std::this_thread::sleep_for(20ms);
      if (i == 50) throw std::runtime_error("job failed");  // printed; the worker goes on
      on_worker = q.on_worker();
      std::lock_guard<std::mutex> lock(m);
      seen.push_back(i);
    });
  q.shutdown();
  // Job 50 throws before its push_back, so 100 jobs leave 99 entries. The reads need no lock once
  // shutdown() has drained the queue.
  EXPECT_EQ(seen.size(), 99u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_TRUE(on_worker.load());
  EXPECT_TRUE(q.shut_down());
  EXPECT_THROW(q.post([] {}), tarvik::RuntimeError);
  q.shutdown();
}

TEST(WorkQueue, SeveralWorkersRunJobsAtOnce) {
  tarvik::WorkQueue q("test-pool", 4);
  std::atomic<int> inside{0}, most{0};
  for (int i = 0; i < 8; ++i)
    q.post([&] {
      int now = ++inside;
      int seen = most.load();
      // A failed exchange reloads seen, so the loop ends once most is at least now and a smaller
      // count never overwrites a larger one.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Keeps each job inside long enough for others to overlap it.
      std::this_thread::sleep_for(30ms);
      --inside;
    });
  q.shutdown();
  // Full overlap depends on scheduling, so two at once is enough; four is the worker count.
  EXPECT_GE(most.load(), 2);
  EXPECT_LE(most.load(), 4);
}

TEST(WorkQueue, CloseRefusesNewJobsWithoutWaitingForABusyWorker) {
  tarvik::WorkQueue q("test-close", 1);
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  q.post([&] {
    while (!release) std::this_thread::sleep_for(1ms);
    ++ran;
  });
  // Stays queued behind the job spinning on the only worker.
  q.post([&] { ++ran; });
  auto before = std::chrono::steady_clock::now();
  q.close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_TRUE(q.shut_down());
  EXPECT_THROW(q.post([] {}), tarvik::RuntimeError);
  // Must precede shutdown(), which would otherwise wait forever on the first job.
  release = true;
  q.shutdown();  // the jobs queued before close() still ran
  EXPECT_EQ(ran.load(), 2);
}
