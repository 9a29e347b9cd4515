/*
 * Exercises a byte queue shared between threads: appends go in at the back, and reads either take
 * bytes from the front or peek at them and remove them later with a confirm. The single-threaded
 * tests pin down how the peek count interacts with takes, clears and failed reads. The threaded
 * ones park a reader inside a read, sleep briefly so that it is waiting, then append, wake it or
 * change its time-out from the main thread. The slice tests drive one read in several short waits,
 * and the stress test combines peek, confirm and the stop sequence.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tarvik/system/controllers/buffer.hpp"

using namespace std::chrono_literals;
using test_util::Clock;
using test_util::eventually;
using test_util::seconds_since;
using tarvik::system::Buffer;
using Bytes = Buffer::Bytes;

namespace {

// The span does not own its bytes. A temporary string lives to the end of the full expression, so
// passing the result straight to set_data is valid, but storing it from a literal would dangle.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(Buffer, NewBufferIsEmptyBlockingWithoutTimeout) {
  Buffer b;
  EXPECT_EQ(b.size(), 0u);
  EXPECT_TRUE(b.blocking());
  EXPECT_FALSE(b.timeout().has_value());
  // A confirm with no peek before it must remove nothing, even on an empty buffer.
  b.get_data_confirm();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.peek_count(), 0u);
}

TEST(Buffer, PeekPeekConfirmSequence) {
  Buffer b;
  b.set_data(bytes_of("123456789"));
  EXPECT_EQ(b.get_data_try(2), B("12"));
  // Peeking again starts at the same front byte and replaces the count instead of adding to it:
  // the confirm takes the size from 9 to 7, not to 5.
  EXPECT_EQ(b.get_data_try(2), B("12"));
  EXPECT_EQ(b.size(), 9u);
  b.get_data_confirm();
  EXPECT_EQ(b.size(), 7u);
  EXPECT_EQ(b.peek_count(), 0u);
  EXPECT_EQ(b.get_data_try(2), B("34"));
  EXPECT_EQ(b.get_data(3), B("345"));  // a take ignores the peek count
  b.get_data_confirm();                // removes the 2 peeked, which are now "67"
  EXPECT_EQ(b.get_data(2), B("89"));
  EXPECT_EQ(b.size(), 0u);
}

TEST(Buffer, ConfirmRemovesAtMostWhatIsHeld) {
  Buffer b;
  b.set_data(bytes_of("abcdef"));
  EXPECT_EQ(b.get_data_try(6), B("abcdef"));
  EXPECT_EQ(b.get_data(4), B("abcd"));
  // The take left "ef" while the peek count is still 6, so the confirm has to stop at the 2 bytes
  // held.
  b.get_data_confirm();
  EXPECT_EQ(b.size(), 0u);
  b.set_data(bytes_of("xy"));
  b.get_data_confirm();  // the count was reset
  EXPECT_EQ(b.size(), 2u);
}

TEST(Buffer, ZeroSizeReadsGiveEmptyNotNothing) {
  Buffer b;
  b.set_data(bytes_of("abc"));
  ASSERT_EQ(b.get_data_try(2), B("ab"));
  // A zero-size peek succeeds at once and replaces the earlier count of 2 with 0, so a confirm
  // after it would remove nothing.
  auto peek = b.get_data_try(0);
  ASSERT_TRUE(peek.has_value());
  EXPECT_TRUE(peek->empty());
  EXPECT_EQ(b.peek_count(), 0u);
  auto take = b.get_data(0);
  ASSERT_TRUE(take.has_value());
  EXPECT_TRUE(take->empty());
  EXPECT_EQ(b.size(), 3u);
}

TEST(Buffer, CleanForgetsThePeek) {
  Buffer b;
  b.set_data(bytes_of("12345"));
  ASSERT_EQ(b.get_data_try(5), B("12345"));
  b.clean_buf();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.peek_count(), 0u);
  b.set_data(bytes_of("abc"));
  // Had the count of 5 outlived the clear, this confirm would swallow the new bytes.
  b.get_data_confirm();
  EXPECT_EQ(b.get_data(3), B("abc"));
}

TEST(Buffer, ZeroTimeoutReturnsAtOnceAndKeepsPeekCount) {
  Buffer b;
  b.set_timeout(0.0);
  b.set_data(bytes_of("abcd"));
  ASSERT_EQ(b.get_data_try(2), B("ab"));
  auto start = Clock::now();
  EXPECT_FALSE(b.get_data_try(10).has_value());
  EXPECT_FALSE(b.get_data(10).has_value());
  EXPECT_LT(seconds_since(start), 0.5);
  // The failed reads asked for 10 of 4 bytes. They take no partial data and leave the count of the
  // last successful peek, so a confirm would still remove "ab".
  EXPECT_EQ(b.peek_count(), 2u);
  EXPECT_EQ(b.size(), 4u);
}

TEST(Buffer, BlockingTakeCompletedByAnotherThread) {
  Buffer b;
  b.set_data(bytes_of("ab"));
  std::atomic<bool> done{false};
  // A plain optional is enough: the main thread reads it only after join, which orders it after
  // the reader's write.
  std::optional<Bytes> got;
  std::thread reader([&] {
    got = b.get_data(4);
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());
  b.set_data(bytes_of("cdef"));
  reader.join();
  EXPECT_EQ(got, B("abcd"));
  EXPECT_EQ(b.size(), 2u);
}

TEST(Buffer, TimeoutBoundsEachWaitNotTheCall) {
  Buffer b;
  b.set_timeout(0.5);
  std::thread producer([&] {
    // Eight appends 100 ms apart need about 0.8 s, longer than the 0.5 s time-out, but each gap is
    // shorter. The read completes only because every append restarts the wait.
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(100ms);
      b.set_data(bytes_of("x"));
    }
  });
  auto start = Clock::now();
  auto got = b.get_data_try(8);
  double took = seconds_since(start);
  producer.join();
  EXPECT_EQ(got, B("xxxxxxxx"));
  EXPECT_GT(took, 0.5);
}

TEST(Buffer, TimeoutWithoutDataReturnsNothing) {
  Buffer b;
  b.set_timeout(0.1);
  auto start = Clock::now();
  EXPECT_FALSE(b.get_data(1).has_value());
  double took = seconds_since(start);
  EXPECT_GE(took, 0.09);
  EXPECT_LT(took, 2.0);
}

TEST(Buffer, StopProtocolEndsAWaitingPeek) {
  Buffer b;
  std::atomic<bool> done{false};
  // Starts as an engaged, empty value, so the final check proves that the read itself returned
  // nothing.
  std::optional<Bytes> got = Bytes{};
  std::thread reader([&] {
    got = b.get_data_try(5);
    done = true;
  });
  std::this_thread::sleep_for(30ms);
  b.wake_up();  // without a zero time-out the reader waits again
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());
  // The zero time-out has to be set before the wake-up: a reader woken first could see no limit
  // and go back to waiting.
  b.set_timeout(0.0);
  b.wake_up();
  reader.join();
  EXPECT_FALSE(got.has_value());
}

// Reads in slices, as the Python binding makes them between checks for Ctrl-C.
TEST(BufferSlices, DataBetweenSlicesCompletesTheRead) {
  Buffer b;
  // The Read object carries one request across slices: 3 bytes, with true for a take and false for
  // a peek. read_until returns false while the read is still open and true once it is over.
  Buffer::Read r(3, true);
  EXPECT_FALSE(b.read_until(r, Clock::now() + 5ms));
  b.set_data(bytes_of("abcd"));  // arrives while the reader is between slices
  EXPECT_TRUE(b.read_until(r, Clock::now() + 5ms));
  EXPECT_EQ(r.result, B("abc"));
  EXPECT_EQ(b.size(), 1u);
}

TEST(BufferSlices, LeavingBetweenSlicesTakesNothing) {
  Buffer b;
  b.set_data(bytes_of("ab"));
  {
    Buffer::Read r(5, true);
    EXPECT_FALSE(b.read_until(r, Clock::now() + 5ms));
  }
  Buffer::Read peek(5, false);
  EXPECT_FALSE(b.read_until(peek, Clock::now() + 5ms));
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(b.peek_count(), 0u);
}

TEST(BufferSlices, TimeoutCountsFromTheLastNotificationAcrossSlices) {
  Buffer b;
  b.set_timeout(0.3);
  // Ten bytes never arrive, so this read can end only by its time-out.
  Buffer::Read r(10, false);
  auto start = Clock::now();
  while (seconds_since(start) < 0.2) EXPECT_FALSE(b.read_until(r, Clock::now() + 20ms));
  b.set_data(bytes_of("x"));  // restarts the 0.3 s of silence
  auto renewed = Clock::now();
  while (!b.read_until(r, Clock::now() + 20ms)) {
  }
  // The loop ended on true, yet there is no result: that is how a timed-out read looks. Without
  // the restart it would have ended about 0.1 s after the append, which the 0.28 s bound rules
  // out.
  EXPECT_FALSE(r.result.has_value());
  EXPECT_GE(seconds_since(renewed), 0.28);
  EXPECT_LT(seconds_since(renewed), 0.6);
}

TEST(Buffer, NonBlockingModeNeitherWaitsNorWakes) {
  Buffer b;
  b.set_blocking(false);
  auto start = Clock::now();
  EXPECT_FALSE(b.get_data(1).has_value());
  EXPECT_FALSE(b.get_data_try(1).has_value());
  EXPECT_LT(seconds_since(start), 0.5);
  b.set_data(bytes_of("ab"));
  EXPECT_EQ(b.get_data_try(2), B("ab"));
  EXPECT_EQ(b.get_data(1), B("a"));

  // A reader that began waiting in blocking mode is not woken by appends made afterwards
  // in non-blocking mode, only by wake_up.
  Buffer c;
  std::atomic<bool> done{false};
  std::optional<Bytes> got;
  std::thread reader([&] {
    got = c.get_data(2);
    done = true;
  });
  std::this_thread::sleep_for(30ms);
  c.set_blocking(false);
  c.set_data(bytes_of("xy"));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());
  // The woken reader finds its 2 bytes and completes, although the buffer is non-blocking by now.
  c.wake_up();
  reader.join();
  EXPECT_EQ(got, B("xy"));
}

// Each case is applied over a time-out of 0.25, so a refused value shows up as 0.25 still being
// there.
struct TimeoutCase {
  const char* name;
  tarvik::Seconds given;
  tarvik::Seconds kept;  // starting from 0.25
};
class BufferTimeoutSetting : public ::testing::TestWithParam<TimeoutCase> {};
TEST_P(BufferTimeoutSetting, StoresValidAndIgnoresRefused) {
  Buffer b;
  b.set_timeout(0.25);
  b.set_timeout(GetParam().given);
  EXPECT_EQ(b.timeout(), GetParam().kept);
}
INSTANTIATE_TEST_SUITE_P(
    Values, BufferTimeoutSetting,
    ::testing::Values(TimeoutCase{"none", std::nullopt, std::nullopt}, TimeoutCase{"zero", 0.0, 0.0},
                      TimeoutCase{"negzero", -0.0, 0.0}, TimeoutCase{"two", 2.0, 2.0},
                      TimeoutCase{"negative", -1.0, 0.25}, TimeoutCase{"nan", std::nan(""), 0.25},
                      TimeoutCase{"inf", std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()}),
    [](const auto& info) { return std::string(info.param.name); });

class BufferHugeTimeout : public ::testing::TestWithParam<double> {};
TEST_P(BufferHugeTimeout, WaitsWithoutLimit) {
  Buffer b;
  b.set_timeout(GetParam());
  std::optional<Bytes> got;
  std::thread reader([&] { got = b.get_data(3); });
  std::this_thread::sleep_for(30ms);
  b.set_data(bytes_of("abc"));
  reader.join();
  EXPECT_EQ(got, B("abc"));
}
// Finite values matter here too: 1e10 seconds is 1e19 nanoseconds, above the roughly 9.22e18 that
// a signed 64-bit count holds, so a plain conversion to a deadline could overflow.
INSTANTIATE_TEST_SUITE_P(Values, BufferHugeTimeout,
                         ::testing::Values(std::numeric_limits<double>::infinity(), 1e300,
                                           std::numeric_limits<double>::max(), 1e10));

// Several receive threads append whole frames (marker, length, payload, check) while one
// reader cuts them out with peek-then-confirm; every frame arrives intact and once.
TEST(BufferStress, ProducersAndFrameReader) {
  Buffer b;
  b.set_timeout(0.05);
  constexpr int kProducers = 4;
  constexpr int kFrames = 10000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&b, p] {
      for (int i = 0; i < kFrames; ++i) {
        // Payloads run from 0 to 39 bytes. For i = 6 and p = 1, 43 % 40 gives 3, and the whole
        // frame is 6 + 3 + 2 = 11 bytes.
        std::uint8_t len = static_cast<std::uint8_t>((i * 7 + p) % 40);
        Bytes f{0xFE, len, static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(i & 0xFF),
                static_cast<std::uint8_t>(i >> 8), 0};
        std::uint8_t sum = 0;
        for (int k = 0; k < len; ++k) f.push_back(static_cast<std::uint8_t>(p * 31 + i + k));
        for (std::uint8_t x : f) sum = static_cast<std::uint8_t>(sum + x);
        f.push_back(sum);
        f.push_back(static_cast<std::uint8_t>(~sum));
        // The frame goes in with one call; appended in pieces, it could be interleaved with
        // another producer's bytes.
        b.set_data(f);
      }
    });
  }
  std::atomic<bool> stop{false};
  std::vector<int> next(kProducers, 0);
  int frames = 0, bad = 0;
  std::thread reader([&] {
    while (!stop.load()) {
      // Five bytes reach the marker, length, producer and both index bytes. The time-out of 0.05 s
      // lets an idle reader come back to test the stop flag.
      auto head = b.get_data_try(5);
      if (!head) continue;
      if ((*head)[0] != 0xFE) {
        ++bad;
        b.get_data(1);
        continue;
      }
      std::size_t n = (*head)[1] + 8u;
      // This peek starts at the marker again and sets the count to the full frame length, which is
      // what the confirm below removes. If it times out, nothing is lost and the loop starts over.
      auto f = b.get_data_try(n);
      if (!f) continue;
      std::uint8_t sum = 0;
      for (std::size_t k = 0; k + 2 < n; ++k) sum = static_cast<std::uint8_t>(sum + (*f)[k]);
      int p = (*f)[2];
      int i = (*f)[3] | ((*f)[4] << 8);
      // The range test on p comes before next[p], so a corrupt producer number never indexes the
      // vector. Frames of one producer must arrive in order; the order between producers is free.
      if ((*f)[n - 2] != sum || (*f)[n - 1] != static_cast<std::uint8_t>(~sum) || p >= kProducers || next[p] != i) ++bad;
      else ++next[p];
      ++frames;
      b.get_data_confirm();
    }
  });
  for (auto& t : producers) t.join();
  // A frame is counted before its confirm, so an empty buffer after the producers have ended means
  // the last one was counted.
  ASSERT_TRUE(eventually([&] { return b.size() == 0; }));
  stop = true;
  b.set_timeout(0.0);
  b.wake_up();
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(frames, kProducers * kFrames);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kFrames);
}
