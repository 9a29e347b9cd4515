// The display, recording and browser-stream cores without Python: frame-rate fractions, the
// frame-rate meter, screenshot names, the video runtime's file writer on real files and its
// preview drawing, scaling and image files, the newest-image store and the HTTP server on
// loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tarvik/core/errors.hpp"
#include "tarvik/video/web/mjpeg.hpp"
#include "tarvik/video/encoding.hpp"
#include "tarvik/video/latest_worker.hpp"
#include "tarvik/video/preview.hpp"
#include "tarvik/video/recording.hpp"
#include "tarvik/video/runtime.hpp"
#include "tarvik/video/runtime/library.hpp"
#include "tarvik/video/web/web_server.hpp"
#include "tarvik/video/x_setup.hpp"
#include "test_util.hpp"

namespace v = tarvik::video;
using namespace std::chrono_literals;

namespace {


// A file that cannot be opened gives an empty string and no error, so callers check the size or
// the content of what comes back.
std::string read_whole_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Width comes before height here, but the image takes rows first, then columns. One value goes to
// all three channels, which lets the tests compare a pixel without caring about channel order.
v::Image gray(int value, int w = 160, int h = 120) {
  v::Image image(h, w, 3);
  std::memset(image.view().data, value, image.size());
  return image;
}

// Settings that cannot be used throw from this call itself, before any picture is written; the
// refusal cases rely on that.
std::unique_ptr<v::VideoWriter> writer(const v::EncoderSettings& s, int w, int h) {
  return v::library().make_video_writer(s, w, h);
}

// The pixel at (x, y) as B, G, R.
std::array<int, 3> pixel(const v::Image& image, int x, int y) {
  // Holds only for three bytes a pixel and rows without padding. In a 320 wide image the pixel
  // (300, 20) starts at byte (20 * 320 + 300) * 3 = 20100. The cast comes first so that the
  // product is computed as std::size_t.
  const std::uint8_t* p = image.view().data + (static_cast<std::size_t>(y) * image.cols() + x) * 3;
  return {p[0], p[1], p[2]};
}

}  // namespace

// The expected fraction is in lowest terms with the sign on the numerator: -12.5 is -25 over 2.
struct FractionCase {
  double value;
  long long num, den;
};

class FrameRateFraction : public ::testing::TestWithParam<FractionCase> {};

TEST_P(FrameRateFraction, ClosestWithinTheDenominatorLimit) {
  auto c = GetParam();
  // The second argument needs its own parentheses: the macro would otherwise split it at the comma
  // inside the braces.
  EXPECT_EQ(v::limit_denominator(c.value), (v::Rational{c.num, c.den})) << c.value;
}

// 23.976 is 23976/1000, which divided by 8 gives 2997/125. 123456.789 needs a denominator of 1000
// and gets it, while 1e-5 would need 100000, which is past the limit, so the closest fraction left
// is 0/1.
INSTANTIATE_TEST_SUITE_P(Rates, FrameRateFraction,
                         ::testing::Values(FractionCase{30.0, 30, 1}, FractionCase{29.97, 2997, 100},
                                           FractionCase{23.976, 2997, 125}, FractionCase{59.94, 2997, 50},
                                           FractionCase{12.5, 25, 2}, FractionCase{1.0 / 3, 1, 3},
                                           FractionCase{0.1, 1, 10}, FractionCase{7.0 / 9, 7, 9},
                                           FractionCase{1e-5, 0, 1}, FractionCase{123456.789, 123456789, 1000},
                                           FractionCase{-12.5, -25, 2}, FractionCase{3.14159265358979, 355, 113}));

TEST(FrameRateFraction, RefusesNanAndInfinity) {
  // The two refusals have different types: not a number is a ValueError, infinity an
  // OverflowError.
  EXPECT_THROW(v::limit_denominator(std::nan("")), tarvik::ValueError);
  EXPECT_THROW(v::limit_denominator(INFINITY), tarvik::OverflowError);
}

TEST(FpsMeter, ThirtyReadingsAtMostAndNoRateWithoutElapsedTime) {
  v::FpsMeter m;
  m.tick(0.0);
  EXPECT_EQ(m.fps(), 0.0);
  // A second reading at the same instant leaves zero elapsed time; the rate is then 0 instead of a
  // division by zero.
  m.tick(0.0);
  EXPECT_EQ(m.fps(), 0.0);
  // Readings at 0, 0 and 1 make two intervals in one second, hence 2.0. The rate counts intervals,
  // not readings.
  m.tick(1.0);
  EXPECT_DOUBLE_EQ(m.fps(), 2.0);
  // Forty more readings run from 2.0 to 21.5. The last thirty start at 7.0, so 29 intervals over
  // 14.5 s again give 2.0, and the early readings no longer count.
  for (int i = 0; i < 40; ++i) m.tick(2.0 + i * 0.5);
  EXPECT_EQ(m.times().size(), 30u);
  EXPECT_DOUBLE_EQ(m.fps(), 2.0);
}

TEST(TempDir, GoesWithEverythingInIt) {
  std::string path;
  {
    test_util::TempDir temp("display_core_");
    // The path is copied because the object that owns it is gone when the last check needs it.
    path = temp.path();
    EXPECT_EQ(path.rfind("/tmp/display_core_", 0), 0u) << path;
    ::mkdir((path + "/inner").c_str(), 0700);
    // A file inside a subdirectory makes the clean-up go down the tree: rmdir() alone fails on a
    // directory that is not empty.
    std::ofstream(path + "/inner/f.txt") << "x";
    struct stat st {};
    ASSERT_EQ(::stat((path + "/inner/f.txt").c_str(), &st), 0);
  }
  struct stat st {};
  EXPECT_NE(::stat(path.c_str(), &st), 0);
}

TEST(Screenshot, TakenNamesGetANumber) {
  test_util::TempDir temp("display_core_");
  const std::string& dir = temp.path();
  std::string first = v::free_screenshot_path(dir, "20250302_093000");
  EXPECT_EQ(first, dir + "/drone_screenshot_20250302_093000.jpg");
  // The name is now taken on disk. The next call has the same stamp, as two screenshots within one
  // second would, and gets the suffix _1.
  std::ofstream(first) << "x";
  std::string second = v::free_screenshot_path(dir, "20250302_093000");
  EXPECT_EQ(second, dir + "/drone_screenshot_20250302_093000_1.jpg");
  // Eight digits of date, an underscore and six digits of time make 15, the form of the stamps
  // passed in above.
  EXPECT_EQ(v::local_stamp().size(), 15u);
}

TEST(VideoFileWriter, WritesAFileThatEndsWithItsIndex) {
  test_util::TempDir temp("display_core_");
  std::string path = temp.path() + "/out.mp4";
  v::EncoderSettings s;
  s.path = path;
  s.preset = "ultrafast";
  {
    // The settings name only a path and a preset, so the encoder, the rate of 30/1 and the crf of
    // 23 checked below are the defaults.
    auto w = writer(s, 160, 120);
    EXPECT_EQ(w->encoder_name(), "libx264");
    EXPECT_EQ(w->frame_rate(), (v::Rational{30, 1}));
    EXPECT_EQ(w->encoder_options(), (v::Options{{"crf", "23"}, {"preset", "ultrafast"}}));
    for (int i = 0; i < 10; ++i) w->write(gray(i * 20).view(), i);
    w->write(gray(0, 320, 240).view(), 10);  // another size: scaled
    // The size is right and only the fourth channel is wrong, so the channel count is the one
    // possible reason for the refusal.
    EXPECT_THROW(w->write(v::Image(120, 160, 4).view(), 11), tarvik::ValueError);
    w->finish();
    // A second finish must do nothing; a picture after it is an error and is not dropped silently.
    w->finish();
    EXPECT_THROW(w->write(gray(0).view(), 11), tarvik::RuntimeError);
  }
  std::string bytes = read_whole_file(path);
  ASSERT_GT(bytes.size(), 100u);
  // An MP4 file starts with a four-byte box size followed by the box type, so "ftyp" stands at
  // offset 4. The "moov" box is the index, without which a player cannot read the file.
  EXPECT_EQ(bytes.substr(4, 4), "ftyp");
  EXPECT_NE(bytes.find("moov"), std::string::npos);
}

TEST(VideoFileWriter, ExclusiveNeverReplacesAFile) {
  test_util::TempDir temp("display_core_");
  std::string path = temp.path() + "/taken.mp4";
  std::ofstream(path) << "keep";
  v::EncoderSettings s;
  s.path = path;
  s.exclusive = true;
  try {
    writer(s, 64, 48);
    FAIL() << "opened an existing file";
  } catch (const tarvik::OSError& e) {
    // The system's own code has to come through, so that a caller can tell a taken name from other
    // failures to open.
    EXPECT_EQ(e.code(), EEXIST);
  }
  // Opening with truncation would have emptied the file even if an error followed, so the content
  // is checked as well as the error.
  EXPECT_EQ(read_whole_file(path), "keep");
}

TEST(VideoFileWriter, SettingsFFmpegDoesNotKnowAreValueErrorsAndCreateNoFile) {
  test_util::TempDir temp("display_core_");
  const std::string& dir = temp.path();
  v::EncoderSettings s;
  s.path = dir + "/a.mp4";
  s.codec = "nonexistent";
  EXPECT_THROW(writer(s, 64, 48), tarvik::ValueError);
  // Each bad setting is put right before the next one is broken, so every refusal has a single
  // cause.
  s.codec = "libx264";
  s.pix_fmt = "nonexistent";
  EXPECT_THROW(writer(s, 64, 48), tarvik::ValueError);
  s.pix_fmt = "yuv420p";
  s.fps = -1;
  EXPECT_THROW(writer(s, 64, 48), tarvik::ValueError);
  struct stat st;
  // All three refusals used this path, so one look at the end covers them: settings are judged
  // before the file is created.
  EXPECT_NE(::stat(s.path.c_str(), &st), 0);
  s.fps = 30;
  // With good settings a missing directory is the system's error, not a ValueError.
  s.path = dir + "/missing/a.mp4";
  EXPECT_THROW(writer(s, 64, 48), tarvik::OSError);
}

// The display thread's slot: the newest item wins, `show` returning false ends the loop, a stop
// ends it between items, and a new start runs again.
TEST(LatestWorker, NewestItemWinsAndTheLoopEndsOnAskOrStop) {
  using Item = std::shared_ptr<int>;
  // Guards `shown`, which the worker's thread appends to while the test reads its size.
  std::mutex m;
  std::vector<int> shown;
  // Keeps the worker inside its callback, so that the test decides what is in the slot while an
  // item is being shown.
  std::atomic<bool> hold{true};
  // Declared after everything the callback captures by reference, so it is destroyed before them.
  v::LatestWorker<Item> worker("test-latest", [&](Item& item) {
    while (hold.load()) std::this_thread::sleep_for(1ms);
    std::lock_guard<std::mutex> lock(m);
    shown.push_back(*item);
    return *item >= 0;
  });
  // put() exchanges: afterwards `item` holds what was waiting in the slot, or null if the slot was
  // empty. The returned pointer therefore tells which item was replaced.
  auto put = [&](int n) {
    Item item = std::make_shared<int>(n);
    worker.put(item);
    return item;
  };
  EXPECT_FALSE(put(1));
  worker.start();
  EXPECT_TRUE(worker.active());
  // Without this wait the worker might not have taken 1 yet, and the next put would replace 1 and
  // not find the slot empty.
  ASSERT_TRUE(test_util::eventually([&] { return !worker.pending(); }));  // 1 taken, held in show
  EXPECT_FALSE(put(2));
  Item replaced = put(3);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, 2);
  hold = false;
  // Both 1 and 3 must have been shown before -1 is put, or -1 could replace 3 in the slot and the
  // expected list would differ.
  ASSERT_TRUE(test_util::eventually([&] {
    std::lock_guard<std::mutex> lock(m);
    return shown.size() == 2;
  }));
  put(-1);
  EXPECT_TRUE(worker.wait_ended(tarvik::WaitClock::now() + 5s));
  // The item that ends the loop is itself shown first, and 2 was replaced before its turn. No lock
  // is needed here, as the worker has ended.
  EXPECT_EQ(shown, (std::vector<int>{1, 3, -1}));
  worker.start();
  EXPECT_TRUE(worker.active());
  worker.end();
  EXPECT_FALSE(worker.active());
}

// A recorder's file: opened by the first picture that brings settings, fed in order, finished
// once; nothing is written after close().
TEST(RecordingFile, OpenedByTheFirstPictureAndFinishedOnce) {
  test_util::TempDir temp("display_core_");
  v::EncoderSettings s;
  s.path = temp.path() + "/rec.mp4";
  s.preset = "ultrafast";
  v::RecordingFile file;
  // A picture without settings is not kept: the file stays unopened, with no duration and no
  // encoder.
  file.write(v::library(), gray(0).view(), std::nullopt, 160, 120);
  EXPECT_FALSE(file.opened());
  EXPECT_EQ(file.duration(), 0.0);
  EXPECT_FALSE(file.encoder());
  // Settings come with each picture, but only the first opens the file; the five pictures share
  // one encoder.
  for (int i = 0; i < 5; ++i) file.write(v::library(), gray(i * 40).view(), s, 160, 120);
  EXPECT_TRUE(file.opened());
  EXPECT_EQ(file.frame_count(), 5);
  ASSERT_TRUE(file.start_time());
  auto encoder = file.encoder();
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->name, "libx264");
  EXPECT_EQ(encoder->width, 160);
  EXPECT_EQ(encoder->frame_rate, (v::Rational{30, 1}));
  file.close();
  file.close();
  // This picture brings settings, which would have opened a new file. After close() it must
  // neither reopen the path, which would destroy the recording, nor raise the frame count.
  file.write(v::library(), gray(0).view(), s, 160, 120);
  EXPECT_TRUE(file.closed());
  EXPECT_EQ(file.frame_count(), 5);
  EXPECT_NE(read_whole_file(s.path).find("moov"), std::string::npos);
}

// Segment names: fields filled in order with their conversion and spec, doubled braces literal,
// the host's errors for a lone or unclosed brace.
TEST(SegmentPattern, FieldsInOrderAndBracesAsFormatReadsThem) {
  std::vector<std::string> seen;
  // Records how each field was split and returns a marker. The marker lands in the result
  // unchanged, so applying a spec such as 04d is up to the callback and not to fill_pattern.
  auto value = [&](const v::PatternField& f) {
    seen.push_back(f.name + "|" + f.conversion + "|" + f.spec);
    return "<" + f.name + ">";
  };
  EXPECT_EQ(v::fill_pattern("seg_{timestamp}_{segment:04d}{{x}}_{segment!r}.mp4", value),
            "seg_<timestamp>_<segment>{x}_<segment>.mp4");
  // The doubled braces around x made no call, and a field used twice is asked for twice, each time
  // with its own conversion and spec.
  EXPECT_EQ(seen, (std::vector<std::string>{"timestamp||", "segment||04d", "segment|r|"}));
  const std::pair<const char*, const char*> bad[] = {{"a}b", "Single '}' encountered in format string"},
                                                     {"a{segment", "expected '}' before end of string"}};
  for (const auto& [pattern, text] : bad) {
    try {
      v::fill_pattern(pattern, value);
      // Notes the failure without leaving the test, so the other pattern is still tried.
      ADD_FAILURE() << pattern;
    } catch (const tarvik::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

TEST(PreviewDrawing, OverlayPlacedByTheImageSize) {
  v::Image image = gray(0, 320, 240);
  v::Overlay o;
  // The two texts are switched off, so anything drawn comes from the recording mark alone.
  o.show_fps = false;
  o.show_info = false;
  o.recording = true;
  v::library().draw_overlay(image.view(), o);
  // Pixels are B, G, R, so this is pure red, 20 pixels in from the right edge of a 320 wide image.
  EXPECT_EQ(pixel(image, 300, 20), (std::array<int, 3>{0, 0, 255}));  // the recording mark
  EXPECT_EQ(pixel(image, 20, 20), (std::array<int, 3>{0, 0, 0}));
  o.recording = false;
  o.show_fps = true;
  v::Image other = gray(0, 320, 240);
  v::library().draw_overlay(other.view(), o);
  int green = 0;
  // Counts exactly green pixels in the area where the text is expected. A count does not depend on
  // the shape of single letters, and blended edge pixels are left out.
  for (int y = 5; y < 30; ++y)
    for (int x = 10; x < 120; ++x) green += pixel(other, x, y) == std::array<int, 3>{0, 255, 0};
  EXPECT_GT(green, 20);  // "FPS: 0.0"
  EXPECT_EQ(pixel(other, 300, 20), (std::array<int, 3>{0, 0, 0}));
}

TEST(PreviewDrawing, ScaledIntoANewImageAndAnEmptySizeRefused) {
  v::Image image = gray(77, 320, 240);
  // The size is given as width, then height, so the result has 120 rows and 160 columns. In an
  // image of one value scaling must give that value back, whichever filter is used.
  v::Image half = v::library().resize(image.view(), 160, 120);
  EXPECT_EQ(half.rows(), 120);
  EXPECT_EQ(half.cols(), 160);
  EXPECT_EQ(half.channels(), 3);
  EXPECT_EQ(pixel(half, 80, 60), (std::array<int, 3>{77, 77, 77}));
  EXPECT_THROW(v::library().resize(image.view(), 0, 0), tarvik::Error);
}

TEST(PreviewDrawing, ImageFilesByTheirExtension) {
  test_util::TempDir temp("display_core_");
  const std::string& dir = temp.path();
  std::string why;
  ASSERT_TRUE(v::library().write_image(dir + "/a.jpg", gray(50).view(), why)) << why;
  // FF D8 is the marker every JPEG file begins with, so the extension did choose the format.
  EXPECT_EQ(read_whole_file(dir + "/a.jpg").substr(0, 2), "\xFF\xD8");
  // An unknown extension and a missing directory both return false; neither throws.
  EXPECT_FALSE(v::library().write_image(dir + "/a.unknown", gray(50).view(), why));
  EXPECT_FALSE(v::library().write_image(dir + "/missing/a.jpg", gray(50).view(), why));
}

TEST(MjpegStreamer, GateStoreAndWaits) {
  auto s = std::make_shared<v::MjpegStreamer>(0.25);
  EXPECT_TRUE(s->admit(10.0));
  EXPECT_FALSE(s->admit(10.1));
  // 10.25 is exactly 0.25 s after the last admitted image, so the limit itself is let through. The
  // refused 10.1 did not restart the interval, or the next image would have had to wait until
  // 10.35.
  EXPECT_TRUE(s->admit(10.25));
  EXPECT_FALSE(s->latest());
  auto until = tarvik::WaitClock::now() + 50ms;
  // Null stands for a viewer that has seen nothing yet. Nothing is published, so the wait runs to
  // its deadline and returns null.
  EXPECT_FALSE(s->wait_new(nullptr, until));
  auto a = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2});
  // Publishes from another thread after a pause, so that the wait below normally has already begun
  // and has to be woken.
  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    s->publish(a);
  });
  EXPECT_EQ(s->wait_new(nullptr, tarvik::WaitClock::now() + 5s), a);
  later.join();
  EXPECT_FALSE(s->wait_new(a, tarvik::WaitClock::now() + 20ms));  // never the same image twice
  auto same_bytes = std::make_shared<const std::vector<std::uint8_t>>(*a);
  s->publish(same_bytes);
  // Images are told apart by pointer, not by content: a still scene may give equal bytes twice,
  // and a viewer must still get the second one.
  EXPECT_EQ(s->wait_new(a, tarvik::WaitClock::now() + 1s), same_bytes);  // equal bytes, a new image
  EXPECT_EQ(s->frame_count(), 2);
  std::atomic<bool> stop{true};
  EXPECT_FALSE(s->wait_new(same_bytes, tarvik::WaitClock::now() + 5s, &stop));
  {
    // A viewer counts for as long as its object lives, so leaving the scope brings the count back
    // to zero.
    v::MjpegStreamer::Viewer one(s), two(s);
    EXPECT_EQ(s->client_count(), 2);
  }
  EXPECT_EQ(s->client_count(), 0);
}

TEST(WebServer, UrlAndPortAsABrowserAndTheSocketTakeThem) {
  EXPECT_EQ(v::stream_url("0.0.0.0", "5000"), "http://localhost:5000");
  EXPECT_EQ(v::stream_url("127.0.0.1", "80"), "http://127.0.0.1:80");
  // An IPv6 address needs brackets, or its colons would run into the one before the port; an
  // address that already has them is left as it is.
  EXPECT_EQ(v::stream_url("::1", "5000"), "http://[::1]:5000");
  EXPECT_EQ(v::stream_url("[::1]", "5000"), "http://[::1]:5000");
  EXPECT_EQ(v::checked_web_port(0), 0);
  EXPECT_EQ(v::checked_web_port(65535), 65535);
  // Both neighbours of the valid range are refused. Cut to 16 bits, 65536 would have become 0,
  // which asks the system to choose a port.
  for (long long bad : {-1LL, 65536LL}) EXPECT_THROW(v::checked_web_port(bad), tarvik::ValueError) << bad;
}

TEST(WebServer, RoutesOnLoopbackAndThePortFreedAtStop) {
  auto s = std::make_shared<v::MjpegStreamer>(0.0);
  v::WebServer server(s);
  // Port 0 lets the system choose a free port, and start() returns the one it got. Tests running
  // side by side then do not collide.
  int port = server.start("127.0.0.1", 0, 2);
  ASSERT_GT(port, 0);
  EXPECT_TRUE(server.serving());
  EXPECT_THROW(server.start("127.0.0.1", 0), tarvik::RuntimeError);
  {
    httplib::Client c("127.0.0.1", port);
    auto page = c.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, v::stream_page());
    // Before the first image there is nothing to send: the answer is 204, not an error and not a
    // wait.
    auto none = c.Get("/frame.jpg");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 204);
    // Just the start and end markers of a JPEG: the server passes the bytes on without decoding
    // them.
    s->publish(std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}));
    auto one = c.Get("/frame.jpg");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->status, 200);
    EXPECT_EQ(one->body, std::string("\xFF\xD8\xFF\xD9"));
  }
  v::WebServer other(s);
  try {
    other.start("127.0.0.1", port);
    FAIL() << "bound a port in use";
  } catch (const tarvik::OSError& e) {
    EXPECT_EQ(e.code(), EADDRINUSE);
  }
  server.stop();
  EXPECT_FALSE(server.serving());
  // The very same port must be free again as soon as stop() returns, although connections on it
  // have only just closed.
  EXPECT_EQ(other.start("127.0.0.1", port), port);
  other.stop();
}

TEST(WebServer, StopEndsAStreamingViewer) {
  auto s = std::make_shared<v::MjpegStreamer>(0.0);
  v::WebServer server(s);
  int port = server.start("127.0.0.1", 0);
  std::atomic<int> parts{0};
  std::thread viewer([&] {
    httplib::Client c("127.0.0.1", port);
    c.Get("/video_feed", [&](const char* data, size_t n) {
      // Each part of the stream begins with this boundary. The callback always asks for more, so
      // the request ends only when the connection does.
      if (std::string(data, n).find("--frame") != std::string::npos) parts.fetch_add(1);
      return true;
    });
  });
  // The viewer connects at a time of its own, so images are published again and again, for about
  // two seconds at most, until a first part has arrived.
  for (int i = 0; i < 200 && parts.load() == 0; ++i) {
    s->publish(std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(parts.load(), 0);
  EXPECT_EQ(server.viewers(), 1);
  auto started = std::chrono::steady_clock::now();
  // The order matters: the viewer's request returns only once the server ends the stream, so
  // joining first would hang.
  server.stop();
  viewer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(server.viewers(), 0);
  EXPECT_EQ(s->client_count(), 0);
}

namespace {

struct HeadCase {
  const char* name;
  std::vector<std::string> pieces;  // sent apart by `pause_ms`
  int pause_ms;
  bool half_close;  // the client ends its side after the pieces
  // Empty means that no answer at all is expected.
  std::string answer_starts;
};

// A raw loopback connection to `port` that sends the case's pieces, then reads what the
// server answers until it closes the connection. Also gives the time from the last piece to
// that close.
std::string raw_exchange(int port, const HeadCase& c, std::chrono::steady_clock::duration& waited) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // This text matches no expected answer, so a failed connection fails its case, including the
    // one that expects silence.
    return "connect failed";
  }
  for (std::size_t i = 0; i < c.pieces.size(); ++i) {
    // The pause is between pieces only: seven pieces have six pauses.
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
    // The server may answer and close while pieces are still being sent. MSG_NOSIGNAL keeps that
    // from raising SIGPIPE, which would end the test process, and the loop goes on to read the
    // answer.
    if (::send(fd, c.pieces[i].data(), c.pieces[i].size(), MSG_NOSIGNAL) < 0) break;
  }
  if (c.half_close) ::shutdown(fd, SHUT_WR);
  auto t0 = std::chrono::steady_clock::now();
  // Bounds each read, so a server that neither answers nor closes cannot hang the test. The case
  // then fails on its measured time.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  waited = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  return got;
}

}  // namespace

TEST(WebServer, RequestHeadsComeWholeOrAreRefused) {
  const std::string head = "GET /frame.jpg HTTP/1.1\r\nHost: x\r\n\r\n";
  // No image is published, so a head that is accepted gets 204. The three pieces take two pauses
  // of 300 ms, 0.6 s in all, and pass; the trickle takes six of 400 ms, 2.4 s, and gets 408. The
  // second piece ends right after the request line, so the server must go on reading for the
  // headers.
  const std::vector<HeadCase> cases{
      {"in one piece", {head}, 0, false, "HTTP/1.1 204"},
      {"in pieces within the deadline", {head.substr(0, 5), head.substr(5, 20), head.substr(25)}, 300, false,
       "HTTP/1.1 204"},
      {"with more bytes after it", {head + "GET /"}, 0, false, "HTTP/1.1 204"},
      {"longer than the limit", {"GET / HTTP/1.1\r\nX: " + std::string(20000, 'a')}, 0, false, "HTTP/1.1 431"},
      {"trickling past the deadline", {"G", "E", "T", " ", "/", " ", "H"}, 400, false, "HTTP/1.1 408"},
      {"ended by the client half way", {"GET / HT"}, 0, true, ""},
  };
  auto s = std::make_shared<v::MjpegStreamer>(0.0);
  v::WebServer server(s);
  int port = server.start("127.0.0.1", 0);
  for (const HeadCase& c : cases) {
    std::chrono::steady_clock::duration waited{};
    std::string got = raw_exchange(port, c, waited);
    EXPECT_EQ(got.substr(0, c.answer_starts.size()), c.answer_starts) << c.name << ": " << got.substr(0, 80);
    // An empty prefix matches any answer, so silence has to be checked separately.
    if (c.answer_starts.empty()) {
      EXPECT_TRUE(got.empty()) << c.name << ": " << got.substr(0, 80);
    }
    EXPECT_LT(waited, 1s) << c.name;  // never held for a read time-out
  }
  server.stop();
}

TEST(WebServer, StopFromAnotherThreadEndsTheRunItFinds) {
  auto s = std::make_shared<v::MjpegStreamer>(0.0);
  v::WebServer server(s);
  for (int round = 0; round < 300; ++round) {
    std::atomic<bool> started{false};
    std::thread starter([&] {
      // start() stores the number of the run it began. The wait below names that run, so it can
      // tell that it is over even if stop() came before the wait.
      std::uint64_t run = 0;
      server.start("127.0.0.1", 0, 2, &run);
      started = true;
      server.wait_stopped(run, tarvik::WaitClock::now() + 10s);
    });
    while (!started.load() && !server.serving()) std::this_thread::yield();
    auto t0 = std::chrono::steady_clock::now();
    // The loop above also ends on serving(), so this stop can arrive while start() has not yet
    // returned in the other thread. The many rounds are there to hit such moments.
    server.stop();
    starter.join();
    // A stop that was missed would leave the starter waiting for its full 10 s, which this limit
    // catches. The thread is joined before the asserts because they leave the test, and destroying
    // an unjoined thread ends the process.
    ASSERT_LT(std::chrono::steady_clock::now() - t0, 5s) << "round " << round;
    ASSERT_FALSE(server.serving());
  }
}

// The display check's own X setup: a request carries its authorization padded to 4 bytes, and
// only a success reply whose whole announced length came is accepted.
struct SetupReplyCase {
  std::vector<std::uint8_t> bytes;
  // The byte order in which the two-byte fields of the reply are read.
  bool little;
  v::XSetupReply judged;
};

class XSetupReplies : public ::testing::TestWithParam<SetupReplyCase> {};

TEST_P(XSetupReplies, JudgedAsTheyCome) {
  const auto& c = GetParam();
  EXPECT_EQ(v::judge_x_setup_reply(c.bytes.data(), c.bytes.size(), c.little), c.judged);
}

// The first byte alone settles a refusal. For a success, bytes 6 and 7 count the four-byte units
// after the eight-byte head: a count of 1 needs 12 bytes, so 11 are incomplete. Read high byte
// first, the pair 1, 0 means 256 units, or 1024 more bytes, so the same 12 bytes are then
// incomplete.
INSTANTIATE_TEST_SUITE_P(
    Replies, XSetupReplies,
    ::testing::Values(SetupReplyCase{{}, true, v::XSetupReply::Incomplete},
                      SetupReplyCase{{1}, true, v::XSetupReply::Incomplete},
                      SetupReplyCase{{0}, true, v::XSetupReply::Refused},
                      SetupReplyCase{{2}, true, v::XSetupReply::Refused},
                      SetupReplyCase{{1, 0, 11, 0, 0, 0, 0, 0}, true, v::XSetupReply::Accepted},
                      SetupReplyCase{{1, 0, 11, 0, 0, 0, 1, 0, 9, 9, 9}, true, v::XSetupReply::Incomplete},
                      SetupReplyCase{{1, 0, 11, 0, 0, 0, 1, 0, 9, 9, 9, 9}, true, v::XSetupReply::Accepted},
                      SetupReplyCase{{1, 0, 0, 11, 0, 0, 1, 0, 9, 9, 9, 9}, false, v::XSetupReply::Incomplete},
                      SetupReplyCase{{1, 0, 0, 11, 0, 0, 0, 1, 9, 9, 9, 9}, false, v::XSetupReply::Accepted}));

TEST(XSetupRequest, CarriesItsAuthorizationPadded) {
  auto r = v::x_setup_request(true, "MIT-MAGIC-COOKIE-1", "abcde");
  // The head is 12 bytes, the 18 of the name are padded to 20 and the 5 of the data to 8, 40 in
  // all.
  ASSERT_EQ(r.size(), 12u + 20u + 8u);
  EXPECT_EQ(r[0], 'l');
  EXPECT_EQ(r[2] | (r[3] << 8), 11);
  // The length fields give the real sizes, 18 and 5, not the padded ones.
  EXPECT_EQ(r[6] | (r[7] << 8), 18);
  EXPECT_EQ(r[8] | (r[9] << 8), 5);
  EXPECT_EQ(std::string(r.begin() + 12, r.begin() + 30), "MIT-MAGIC-COOKIE-1");
  // The data starts at 12 + 20 = 32, after the padding of the name and not right behind its last
  // letter.
  EXPECT_EQ(std::string(r.begin() + 32, r.begin() + 37), "abcde");
  // Without authorization only the head is sent, here with the high byte first, as the leading B
  // announces.
  auto big = v::x_setup_request(false, "", "");
  ASSERT_EQ(big.size(), 12u);
  EXPECT_EQ(big[0], 'B');
  EXPECT_EQ((big[2] << 8) | big[3], 11);
}
