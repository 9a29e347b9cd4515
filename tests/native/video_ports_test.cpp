// The live stream's ports: a port another stream of the process is letting go of is waited for
// (bounded, ended by the stop flag and the interrupt poll), a port held otherwise is refused at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tarvik/video/runtime/live_video.hpp"
#include "tarvik/video/sdp.hpp"
#include "test_util.hpp"
#include "video_test_util.hpp"

namespace v = tarvik::video;
using v::av::HeldPorts;
using v::av::LiveVideo;

namespace {

using test_util::seconds_since;

v::av::LiveSetup setup_for(int port, std::shared_ptr<std::atomic<bool>> stop = nullptr,
                           std::function<bool()> interrupted = {}) {
  v::av::LiveSetup s;
  s.port = port;
  s.payload_types = {v::kVideoPayloadType};
  s.timeout_s = 30.0;
  s.stop = std::move(stop);
  s.interrupted = std::move(interrupted);
  return s;
}

// A UDP socket of the process's own bound to `port` (not a stream).
struct PlainSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  explicit PlainSocket(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~PlainSocket() { ::close(fd); }
};

// Opens a stream (closed again at once): the time the open took and its failure, if any.
std::pair<double, std::optional<v::StreamError>> open_on(const v::av::LiveSetup& setup) {
  const auto began = std::chrono::steady_clock::now();
  try {
    auto live = std::make_unique<LiveVideo>(setup);
    return {seconds_since(began), std::nullopt};
  } catch (const v::StreamError& e) {
    return {seconds_since(began), e};
  }
}

constexpr double kAtOnce = 1.0;  // half the bound (2 s): an open this fast did not wait it out

}  // namespace

// A stream asked to stop lets its ports go on its own thread: the next stream on them opens,
// every time, whether the first is destroyed before or after.
TEST(VideoPorts, AStreamAskedToStopLetsTheNextOpen) {
  const int port = video_test::free_rtp_port();
  for (int n = 0; n < 50; ++n) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto first = std::make_unique<LiveVideo>(setup_for(port, stop));
    stop->store(true);
    const auto [took, error] = open_on(setup_for(port));
    ASSERT_FALSE(error) << n << ": " << error->what();
    EXPECT_LT(took, kAtOnce);
  }
}

// A stream asked to stop before its open never binds its ports (an await cancelled while its
// open was on its way): the open ends as stopped, and the next stream opens at once.
TEST(VideoPorts, AStreamAskedToStopBeforeItsOpenNeverBinds) {
  const int port = video_test::free_rtp_port();
  auto stop = std::make_shared<std::atomic<bool>>(true);
  const auto [took, error] = open_on(setup_for(port, stop));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->interrupted()) << error->what();
  const auto [again, none] = open_on(setup_for(port));
  EXPECT_FALSE(none) << none->what();
  EXPECT_LT(took + again, kAtOnce);
}

// A port held otherwise is refused at once: by a socket that is no stream, or by a stream that
// runs (a holder's record saying it is not letting go).
TEST(VideoPorts, APortHeldOtherwiseIsRefusedAtOnce) {
  const int port = video_test::free_rtp_port();
  const std::string in_use = "Could not open the input: UDP port " + std::to_string(port) + " is in use";
  {
    PlainSocket other(port);
    const auto [took, error] = open_on(setup_for(port));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->what(), in_use);
    EXPECT_FALSE(error->interrupted());
    EXPECT_LT(took, kAtOnce);
  }
  {
    LiveVideo running(setup_for(port));
    const auto [took, error] = open_on(setup_for(port));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->what(), in_use);
    EXPECT_LT(took, kAtOnce);
  }
  {
    PlainSocket other(port + 1);
    const auto [took, error] = open_on(setup_for(port));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->what(), "Could not open the input: UDP port " + std::to_string(port + 1) + " is in use");
    EXPECT_LT(took, kAtOnce);
  }
}

// While a holder of the port (or of its RTCP neighbour) is letting go, the open waits: until the
// holder leaves, the stop flag, the interrupt poll (the program's Ctrl-C, a call's cancel), or at
// most the bound; then the port is looked at as always.
TEST(VideoPorts, AnOpenWaitsForAPortBeingLetGoUntilItsEnd) {
  struct Case {
    const char* name;
    int held_at;  // the holder's port, from the stream's
    bool leaves, stops, interrupts, socket_stays;
    double at_least, at_most;
    bool interrupted, opened;
  };
  const Case cases[] = {
      {"the holder leaves", 0, true, false, false, false, 0.05, kAtOnce, false, true},
      {"its neighbour's holder leaves", 1, true, false, false, false, 0.05, kAtOnce, false, true},
      {"the stop flag", 0, false, true, false, false, 0.05, kAtOnce, true, false},
      {"the interrupt poll", 0, false, false, true, false, 0.05, kAtOnce, true, false},
      {"the bound, the port free", 0, false, false, false, false, 2.0, 3.0, false, true},
      {"the bound, the port held", 0, false, false, false, true, 2.0, 3.0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = video_test::free_rtp_port();
    std::optional<PlainSocket> held;
    if (c.socket_stays) held.emplace(port + c.held_at);
    const int holder = 0;
    HeldPorts::claim(&holder, port + c.held_at, [] { return true; }, 0, nullptr, {});
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> interrupt{false};
    std::thread ender([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (c.leaves) HeldPorts::leave(&holder);
      if (c.stops) stop->store(true);
      if (c.interrupts) interrupt = true;
    });
    const auto [took, error] = open_on(setup_for(port, stop, [&] { return interrupt.load(); }));
    ender.join();
    HeldPorts::leave(&holder);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.at_most);
    EXPECT_EQ(!error, c.opened);
    if (error) {
      EXPECT_EQ(error->interrupted(), c.interrupted) << error->what();
    }
  }
}
