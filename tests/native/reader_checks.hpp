// Checks that the frame readers' tests share.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "test_util.hpp"

#include "telemetry_frames.hpp"
#include "tarvik/core/timeout.hpp"

namespace reader_checks {

using telemetry_frames::Bytes;

// The stream of `frames` arrives cut in two at every offset. `make(cut)` gives a reader with
// feed(bytes), next() (the item of the next frame, within a short wait), reader.next(until) and
// buffer. Each frame comes out as want[i] once its last byte is there and not before, and
// afterwards the buffer is empty.
template <class Item, class MakeReader>
void split_at_every_offset(const std::vector<Bytes>& frames, const std::vector<Item>& want, MakeReader make) {
  const Bytes stream = telemetry_frames::join(frames);
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    auto r = make(cut);
    r.feed(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)));
    std::size_t end = 0, complete = 0;
    for (const auto& f : frames)
      if ((end += f.size()) <= cut) ++complete;
    std::vector<Item> got;
    for (std::size_t i = 0; i < complete; ++i) got.push_back(*r.next());
    EXPECT_FALSE(r.reader.next(tarvik::WaitClock::now() + std::chrono::milliseconds(1))) << "cut " << cut;
    r.feed(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end()));
    while (got.size() < want.size()) got.push_back(*r.next());
    EXPECT_EQ(got, want) << "cut " << cut;
    EXPECT_EQ(r.buffer->size(), 0u);
  }
}

// A reader blocked in next() is stopped from another thread: the call returns nothing, promptly,
// and the reader stays stopped.
template <class Reader>
void stop_ends_a_blocked_reader(Reader& reader) {
  std::atomic<bool> returned{false};
  bool got = true;
  std::thread t([&] {
    got = reader.next().has_value();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(returned.load());
  auto start = test_util::Clock::now();
  reader.stop_get_msg();
  t.join();
  EXPECT_LT(test_util::seconds_since(start), 1.0);
  EXPECT_FALSE(got);
  EXPECT_TRUE(reader.stopped());
}

}  // namespace reader_checks
