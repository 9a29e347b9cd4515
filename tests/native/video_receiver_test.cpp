// The threaded receiver's engine: runs on owned threads, per-run stop flags, states, statistics,
// and a start that waits for a run that stop() gave up on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tarvik/core/errors.hpp"
#include "tarvik/video/reader_session.hpp"
#include "tarvik/video/runtime/library.hpp"
#include "tarvik/video/runtime/receiver.hpp"
#include "tarvik/video/sdp.hpp"
#include "test_util.hpp"
#include "video_test_util.hpp"

namespace v = tarvik::video;
using test_util::eventually;

namespace {

struct Sink : v::FrameSink {
  std::mutex m;
  std::vector<std::int64_t> numbers;
  std::vector<std::string> errors;
  std::atomic<bool> hold{false};     // deliveries wait while this is set (a slow callback chain)
  std::atomic<bool> holding{false};  // a delivery is waiting
  void deliver(v::Picture&& image, std::int64_t n, bool) override {
    ASSERT_EQ(image.width(), 160);
    while (hold.load()) {
      holding = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    holding = false;
    std::lock_guard<std::mutex> lock(m);
    numbers.push_back(n);
  }
  void stream_error(const std::string& message) override {
    std::lock_guard<std::mutex> lock(m);
    errors.push_back(message);
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(m);
    return numbers.size();
  }
};

const video_test::TempFile& clip() {
  static video_test::H264Stream s = video_test::encode_h264(160, 120, 50, 10);
  static video_test::TempFile f(".h264", s.bytes.data(), s.bytes.size());
  return f;
}

v::RunSetup file_setup() {
  v::RunSetup setup;
  setup.url = clip().path;
  setup.format = "h264";
  return setup;
}

v::RunSetup silent_setup(double timeout_s) {
  v::RunSetup setup;
  setup.live = {video_test::free_rtp_port(), v::stream_source("127.0.0.1"), {v::kVideoPayloadType}};
  setup.timeout_s = timeout_s;
  return setup;
}

}  // namespace

TEST(VideoReceiver, FileRunDeliversNumberedFramesAndEndsStopped) {
  Sink sink;
  v::Receiver r(sink, "test-decode");
  EXPECT_EQ(r.state(), v::StreamState::Disconnected);
  r.start(file_setup());
  ASSERT_TRUE(r.wait_all_ended(10.0));
  EXPECT_EQ(r.state(), v::StreamState::Stopped);
  EXPECT_FALSE(r.running());
  EXPECT_FALSE(r.last_error());
  ASSERT_GT(sink.count(), 0u);
  for (std::size_t i = 0; i < sink.numbers.size(); ++i) EXPECT_EQ(sink.numbers[i], static_cast<std::int64_t>(i));
  EXPECT_EQ(r.frame_count(), static_cast<std::int64_t>(sink.count()));
  // A run that ended by itself needs no stop before the next start; counts restart.
  r.start(file_setup());
  ASSERT_TRUE(r.wait_all_ended(10.0));
  EXPECT_EQ(r.frame_count(), static_cast<std::int64_t>(sink.count()) / 2);
}

TEST(VideoReceiver, SecondStartWhileRunningIsRefused) {
  Sink sink;
  v::Receiver r(sink, "test-decode");
  r.start(silent_setup(30));
  EXPECT_TRUE(eventually([&] { return r.state() == v::StreamState::Connecting; }));
  EXPECT_TRUE(r.running());
  try {
    r.start(silent_setup(30));
    ADD_FAILURE() << "started twice";
  } catch (const tarvik::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Stream already running");
  }
  auto t0 = test_util::Clock::now();
  r.release_current();
  EXPECT_TRUE(r.wait_released(5.0));
  EXPECT_LT(test_util::seconds_since(t0), 1.0);
  EXPECT_EQ(r.state(), v::StreamState::Stopped);
}

TEST(VideoReceiver, FailureIsRecordedBeforeTheErrorState) {
  Sink sink;
  v::Receiver r(sink, "test-decode");
  v::RunSetup setup;
  setup.url = "/nonexistent/clip.h264";
  r.start(setup);
  ASSERT_TRUE(r.wait_all_ended(5.0));
  EXPECT_EQ(r.state(), v::StreamState::Error);
  ASSERT_TRUE(r.last_error());
  ASSERT_EQ(sink.errors.size(), 1u);
  EXPECT_EQ(sink.errors[0], *r.last_error());
  r.start(file_setup());  // start clears the last error
  EXPECT_FALSE(r.last_error());
  r.wait_all_ended(10.0);
}

TEST(VideoReceiver, StartWaitsForARunThatStopGaveUpOn) {
  Sink sink;
  sink.hold = true;
  v::Receiver r(sink, "test-decode");
  r.start(file_setup());
  ASSERT_TRUE(eventually([&] { return sink.holding.load(); }));
  r.release_current();
  EXPECT_FALSE(r.running());
  EXPECT_FALSE(r.wait_released(0.05));  // stop's wait runs out while a frame is delivered
  EXPECT_FALSE(r.start(file_setup()));  // nothing starts while the released run lasts
  sink.hold = false;
  EXPECT_TRUE(r.wait_released(5.0));
  EXPECT_EQ(sink.count(), 1u);  // the stopped run delivers nothing after the frame it was in
  r.start(file_setup());
  ASSERT_TRUE(r.wait_all_ended(10.0));
  EXPECT_EQ(r.state(), v::StreamState::Stopped);
}

TEST(VideoReceiver, DestructionStopsARun) {
  Sink sink;
  auto t0 = test_util::Clock::now();
  {
    v::Receiver r(sink, "test-decode");
    r.start(silent_setup(30));
    EXPECT_TRUE(eventually([&] { return r.state() == v::StreamState::Connecting; }));
  }
  EXPECT_LT(test_util::seconds_since(t0), 3.0);
}

TEST(VideoReceiver, TimeOutOfASilentInputEndsQuietly) {
  Sink sink;
  v::Receiver r(sink, "test-decode");
  r.start(silent_setup(0.3));
  ASSERT_TRUE(r.wait_all_ended(5.0));
  EXPECT_EQ(r.state(), v::StreamState::Stopped);
  EXPECT_TRUE(sink.errors.empty());
  EXPECT_TRUE(r.wait_all_ended(1.0));
}

// The iterating reader's session: a read of a silent stream ends at the stop flag, and once
// closed the session neither reads nor opens again.
TEST(ReaderSession, StopEndsAReadAndAClosedSessionNeitherReadsNorOpens) {
  v::ReaderSession s;
  v::OpenRequest open;
  open.live = {video_test::free_rtp_port(), v::stream_source("127.0.0.1"), {v::kVideoPayloadType}};
  open.timeout_s = 10;
  ASSERT_TRUE(s.open(v::library(), open));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.stop->store(true);
  });
  bool whole = false;
  const auto t0 = test_util::Clock::now();
  try {
    s.next(whole);
    ADD_FAILURE() << "a silent stream gave a picture";
  } catch (const v::StreamError& e) {
    EXPECT_TRUE(e.interrupted());
  }
  stopper.join();
  EXPECT_LT(test_util::seconds_since(t0), 5.0);
  EXPECT_EQ(s.skipped_packets(), 0);
  EXPECT_EQ(s.skipped_frames(), 0);
  s.close();
  EXPECT_FALSE(s.next(whole));
  EXPECT_FALSE(s.open(v::library(), open));
}
