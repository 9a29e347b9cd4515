// The link's video viewer without a window: the ways it ends before any picture (the stop flag,
// the time-out, a refused address) and the session file it leaves nowhere.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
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
    char name[] = "/tmp/tarvik_viewer_test_XXXXXX";
    path_ = ::mkdtemp(name);
    const char* old = std::getenv("TMPDIR");
    if (old) saved_ = old;
    had_ = old != nullptr;
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  ~TmpdirForTest() {
    if (had_) ::setenv("TMPDIR", saved_.c_str(), 1);
    else ::unsetenv("TMPDIR");
    for (const auto& f : files()) ::unlink((path_ + "/" + f).c_str());
    ::rmdir(path_.c_str());
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(path_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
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
  spec.port = video_test::free_rtp_port();
  spec.drone_ip = "127.0.0.1";
  spec.timeout_s = timeout_s;
  spec.stop = std::move(stop);
  return spec;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool has_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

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
  std::string said;
  for (const auto& l : lines) said += l + "\n";
  EXPECT_TRUE(has(lines, "Controller stopped")) << said;
  EXPECT_EQ(lines.back(), "Video stream closed");
  EXPECT_FALSE(has_prefix(lines, "Video stream error")) << said;
  EXPECT_TRUE(dir.files().empty());
}

TEST(RtpViewer, AStopWhileWaitingForDataEndsTheWaitAtOnce) {
  TmpdirForTest dir;
  LineCapture capture;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  RtpViewerSpec spec = spec_for(30.0, stop);
  std::thread stopper([stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop->store(true);
  });
  auto t = test_util::Clock::now();
  run_rtp_viewer(spec);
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
  EXPECT_TRUE(has_prefix(lines, "Video stream error: no video data within 0.3 s ("));
  EXPECT_FALSE(has(lines, "Controller stopped"));
  EXPECT_EQ(lines.back(), "Video stream closed");
  EXPECT_TRUE(dir.files().empty());
}

TEST(RtpViewer, TheCallersInterruptEndsItQuietly) {
  TmpdirForTest dir;
  LineCapture capture;
  RtpViewerSpec spec = spec_for(30.0, std::make_shared<std::atomic<bool>>(false));
  auto t = test_util::Clock::now();
  spec.interrupted = [t] { return seconds_since(t) > 0.2; };
  run_rtp_viewer(spec);
  EXPECT_LT(seconds_since(t), 3.0);
  auto lines = LineCapture::lines();
  EXPECT_FALSE(has_prefix(lines, "Video stream error"));
  EXPECT_FALSE(has(lines, "Controller stopped"));
  EXPECT_EQ(lines.back(), "Video stream closed");
  EXPECT_TRUE(dir.files().empty());
}

TEST(RtpViewer, AnAddressThatIsNoIPv4AddressMakesNoSessionFile) {
  TmpdirForTest dir;
  LineCapture capture;
  RtpViewerSpec spec = spec_for(0.3, std::make_shared<std::atomic<bool>>(false));
  spec.drone_ip = "drone.local";
  EXPECT_THROW(run_rtp_viewer(spec), tarvik::ValueError);
  EXPECT_TRUE(dir.files().empty());
  EXPECT_FALSE(has(LineCapture::lines(), "Waiting for video data..."));
}

}  // namespace
