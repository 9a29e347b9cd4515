// The link's video viewer without a window: the ways it ends before any picture (the stop flag,
// the time-out, packets that make no picture, a port in use, a refused address), reading through
// the library's own receiver and writing no file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tarvik/core/errors.hpp"
#include "tarvik/video/rtp_viewer.hpp"
#include "tarvik/video/runtime/library.hpp"
#include "rtp_bytes.hpp"
#include "test_util.hpp"
#include "video_test_util.hpp"

namespace {

using test_util::LineCapture;
using test_util::seconds_since;
using tarvik::video::RtpViewerSpec;

// The viewer as the link runs it: through the video runtime's interface.
void run_rtp_viewer(const RtpViewerSpec& spec) { tarvik::video::library().run_rtp_viewer(spec); }

// A temporary directory as TMPDIR for the length of a test.
class TmpdirForTest {
 public:
  TmpdirForTest() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char name[] = "/tmp/tarvik_viewer_test_XXXXXX";
    path_ = ::mkdtemp(name);
    const char* old = std::getenv("TMPDIR");
    // Copied before TMPDIR is overwritten, since the pointer from getenv need not survive setenv.
    if (old) saved_ = old;
    // Kept apart from the saved text, so that a TMPDIR that was unset is unset again, while one
    // set to an empty text gets that back.
    had_ = old != nullptr;
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  ~TmpdirForTest() {
    if (had_) ::setenv("TMPDIR", saved_.c_str(), 1);
    else ::unsetenv("TMPDIR");
    // The files go first, because rmdir removes only an empty directory.
    for (const auto& f : files()) ::unlink((path_ + "/" + f).c_str());
    ::rmdir(path_.c_str());
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(path_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        // Every directory lists these two entries; with them in the result, the tests' check for
        // no files could not pass.
        if (n != "." && n != "..") out.push_back(n);
      }
      ::closedir(d);
    }
    return out;
  }

 private:
  std::string path_, saved_;
  bool had_ = false;
};

RtpViewerSpec spec_for(double timeout_s, std::shared_ptr<std::atomic<bool>> stop) {
  RtpViewerSpec spec;
  // The tests read the port back from the spec, for the expected lines and for the sockets they
  // open themselves.
  spec.port = video_test::free_rtp_port();
  spec.drone_ip = "127.0.0.1";
  spec.timeout_s = timeout_s;
  spec.stop = std::move(stop);
  return spec;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  // The whole line has to match, unlike in has_prefix.
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool has_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  // With 0 as the start, rfind can match only at the beginning of the line, so a prefix further
  // along does not count.
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// The flag is set before the call, and 30 s is far above the 2 s allowed, so a quick return can
// only come from the flag. The starting lines are still logged first.
TEST(RtpViewer, AStoppedLinkEndsTheViewerBeforeItWaits) {
  TmpdirForTest dir;
  LineCapture capture;
  auto stop = std::make_shared<std::atomic<bool>>(true);
  RtpViewerSpec spec = spec_for(30.0, stop);
  auto t = test_util::Clock::now();
  run_rtp_viewer(spec);
  EXPECT_LT(seconds_since(t), 2.0);
  auto lines = LineCapture::lines();
  EXPECT_TRUE(has(lines, "Starting video stream on UDP port " + std::to_string(spec.port)));
  EXPECT_TRUE(has(lines, "Waiting for video data..."));
  // All the lines are joined so that a failed check shows what the viewer really said.
  std::string said;
  for (const auto& l : lines) said += l + "\n";
  EXPECT_TRUE(has(lines, "Controller stopped")) << said;
  EXPECT_EQ(lines.back(), "Video stream closed");
  EXPECT_FALSE(has_prefix(lines, "Video stream error")) << said;
  EXPECT_TRUE(dir.files().empty());
}

// The flag goes up about 300 ms into a 30 s wait; returning within 3 s shows that the wait itself
// watches the flag.
TEST(RtpViewer, AStopWhileWaitingForDataEndsTheWaitAtOnce) {
  TmpdirForTest dir;
  LineCapture capture;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  RtpViewerSpec spec = spec_for(30.0, stop);
  // The thread holds its own copy of the shared pointer, so the flag stays alive for as long as it
  // is needed there.
  std::thread stopper([stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop->store(true);
  });
  auto t = test_util::Clock::now();
  run_rtp_viewer(spec);
  // A thread object still joinable when destroyed ends the program, so the join comes before the
  // checks.
  stopper.join();
  EXPECT_LT(seconds_since(t), 3.0);
  auto lines = LineCapture::lines();
  EXPECT_TRUE(has(lines, "Controller stopped"));
  EXPECT_EQ(lines.back(), "Video stream closed");
  EXPECT_TRUE(dir.files().empty());
}

TEST(RtpViewer, NoDataWithinTheTimeOutIsTheErrorLine) {
  TmpdirForTest dir;
  LineCapture capture;
  RtpViewerSpec spec = spec_for(0.3, std::make_shared<std::atomic<bool>>(false));
  run_rtp_viewer(spec);
  auto lines = LineCapture::lines();
  EXPECT_TRUE(has(lines, "Video stream error: no video data within 0.3 s"));
  // The time-out and the stop flag are told apart in the log: only the flag gives this line.
  EXPECT_FALSE(has(lines, "Controller stopped"));
  EXPECT_EQ(lines.back(), "Video stream closed");
  EXPECT_TRUE(dir.files().empty());
}

// A UDP socket bound to `port` on every address (-1 when it cannot be bound).
int bound_udp(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // When the socket could not be made, bind is skipped and the negative descriptor itself is
  // returned below.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(RtpViewer, APortInUseIsTheErrorLineAndNothingIsLeftBound) {
  TmpdirForTest dir;
  LineCapture capture;
  RtpViewerSpec spec = spec_for(30.0, std::make_shared<std::atomic<bool>>(false));
  // Only the second port of the pair is taken. With 5004 for RTP, 5005 is held, and the error must
  // name 5005 although 5004 was free.
  const int held = bound_udp(static_cast<int>(spec.port) + 1);  // the RTCP port
  ASSERT_GE(held, 0);
  auto t = test_util::Clock::now();
  run_rtp_viewer(spec);
  // A port in use must end the call at once rather than after the 30 s time-out.
  EXPECT_LT(seconds_since(t), 2.0);
  ::close(held);
  auto lines = LineCapture::lines();
  EXPECT_TRUE(has(lines, "Video stream error: Could not open the input: UDP port " + std::to_string(spec.port + 1) +
                             " is in use"));
  EXPECT_EQ(lines.back(), "Video stream closed");
  // Binding the RTP port here works only if the viewer gave it back after failing on its
  // neighbour.
  const int rtp = bound_udp(static_cast<int>(spec.port));
  EXPECT_GE(rtp, 0) << "the RTP port was left bound";
  if (rtp >= 0) ::close(rtp);
  EXPECT_TRUE(dir.files().empty());
}

// Packets of the stream that make no picture (slices without parameter sets) keep the viewer
// waiting; at the time-out it says how many came.
TEST(RtpViewer, PacketsWithoutAPictureSayWhy) {
  TmpdirForTest dir;
  LineCapture capture;
  RtpViewerSpec spec = spec_for(0.3, std::make_shared<std::atomic<bool>>(false));
  // Atomic, because this thread clears it while the sender reads it.
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    // Connected: a datagram no socket took (the viewer not bound yet) is refused on loopback.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(spec.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    int taken = 0;
    // Ends when the viewer has returned, when ten packets were taken, or after 1000 tries, which
    // at 20 ms each is at least 20 s.
    for (std::uint16_t n = 0; sending && taken < 10 && n < 1000; ++n) {
      // The timestamp moves by 3000 a packet, 1/30 s on the 90 kHz video clock, and the marker is
      // set each time, so every packet looks like a whole picture of its own.
      auto packet = tarvik::test::rtp_header(98, n, 3000u * n, 0x1234, true);
      packet.insert(packet.end(), {0x41, 0x9a, 0x02, 0x03, 0x04, 0x05});  // a P slice, nothing before it
      const bool sent = ::send(fd, packet.data(), packet.size(), 0) == static_cast<ssize_t>(packet.size());
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
      // Reading SO_ERROR also clears it, so a refusal is charged to one attempt and not to the
      // next. Packets sent before the viewer has bound its port therefore do not use up the ten.
      if (sent && error == 0) ++taken;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
  });
  run_rtp_viewer(spec);
  // Cleared before the join, so the sender stops at its next check instead of going through its
  // remaining tries.
  sending = false;
  sender.join();
  auto lines = LineCapture::lines();
  std::string said;
  for (const auto& l : lines) said += l + "\n";
  // Only the beginning is compared, since the number of packets that follows depends on timing.
  EXPECT_TRUE(has_prefix(lines, "Video stream error: no picture within 0.3 s: ")) << said;
  EXPECT_FALSE(has_prefix(lines, "Video stream opened")) << said;
  EXPECT_EQ(lines.back(), "Video stream closed");
  EXPECT_TRUE(dir.files().empty());
}

TEST(RtpViewer, TheCallersInterruptEndsItQuietly) {
  TmpdirForTest dir;
  LineCapture capture;
  RtpViewerSpec spec = spec_for(30.0, std::make_shared<std::atomic<bool>>(false));
  auto t = test_util::Clock::now();
  // The callback turns true after 0.2 s, so it has to be asked again during the wait; one look at
  // the start would miss it.
  spec.interrupted = [t] { return seconds_since(t) > 0.2; };
  run_rtp_viewer(spec);
  EXPECT_LT(seconds_since(t), 3.0);
  auto lines = LineCapture::lines();
  // Neither an error nor the stop line may appear: an interrupt leaves only the closing line.
  EXPECT_FALSE(has_prefix(lines, "Video stream error"));
  EXPECT_FALSE(has(lines, "Controller stopped"));
  EXPECT_EQ(lines.back(), "Video stream closed");
  EXPECT_TRUE(dir.files().empty());
}

TEST(RtpViewer, AnAddressThatIsNoIPv4AddressIsRefusedBeforeItWaits) {
  TmpdirForTest dir;
  LineCapture capture;
  RtpViewerSpec spec = spec_for(0.3, std::make_shared<std::atomic<bool>>(false));
  spec.drone_ip = "drone.local";
  // A bad address reaches the caller as an exception, whereas a port in use or a time-out is only
  // logged and the call returns normally.
  EXPECT_THROW(run_rtp_viewer(spec), tarvik::ValueError);
  EXPECT_TRUE(dir.files().empty());
  // The refusal has to come before the waiting line, so it does not depend on the 0.3 s time-out.
  EXPECT_FALSE(has(LineCapture::lines(), "Waiting for video data..."));
}

}  // namespace
