// The video core without threads: SDP text, credential hiding, the FFmpeg
// input/decoder/converter on real H.264, one decode run, and the image operations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "tarvik/core/errors.hpp"
#include "tarvik/video/credentials.hpp"
#include "tarvik/video/runtime/av.hpp"
#include "tarvik/video/runtime/decode_run.hpp"
#include "tarvik/video/runtime/image_ops.hpp"
#include "tarvik/video/sdp.hpp"

extern "C" {
#include <libavformat/avformat.h>
}
#include <cstring>
#include "test_util.hpp"
#include "video_test_util.hpp"

namespace v = tarvik::video;
using video_test::TempFile;

namespace {

struct Recorder : v::RunHooks {
  std::vector<v::StreamState> states;
  std::vector<std::pair<int, int>> sizes;
  std::vector<cv::Vec3b> left_pixels, right_pixels;
  std::string error;
  int skipped_count = 0;
  bool streaming_seen = false;
  void state(v::StreamState s) override { states.push_back(s); }
  void streaming() override {
    streaming_seen = true;
    states.push_back(v::StreamState::Streaming);
  }
  void picture(tarvik::video::Picture&& image, bool) override {
    sizes.emplace_back(image.width(), image.height());
    cv::Mat m(image.height(), image.width(), CV_8UC3, image.data());
    left_pixels.push_back(m.at<cv::Vec3b>(image.height() / 2, 2));
    right_pixels.push_back(m.at<cv::Vec3b>(image.height() / 2, image.width() - 3));
  }
  void skipped() override { ++skipped_count; }
  void failed(const std::string& m) override { error = m; }
};

const video_test::H264Stream& stream_25() {
  static video_test::H264Stream s = video_test::encode_h264(320, 240, 25, 10);
  return s;
}

}  // namespace

TEST(VideoSdp, DescriptionIsTheDroneStreamWithASourceFilter) {
  EXPECT_EQ(v::sdp_description(9002, "192.168.100.1"),
            "v=0\no=- 0 0 IN IP4 0.0.0.0\ns=DroneStream\nc=IN IP4 0.0.0.0\nt=0 0\n"
            "m=video 9002 RTP/AVP 98\na=rtpmap:98 H264/90000\na=source-filter: incl IN IP4 * 192.168.100.1\n");
}

TEST(VideoSdp, SourceMustBeAnIpv4Address) {
  for (const char* bad : {"", "localhost", "1.2.3", "1.2.3.4\na=x", "1.2.3.4 5.6.7.8", "::1", "256.1.1.1"})
    EXPECT_THROW(v::sdp_description(9002, bad), tarvik::ValueError) << bad;
  EXPECT_TRUE(v::is_ipv4_address("127.0.0.1"));
}

TEST(VideoAv, CredentialsAreHidden) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"rtsp://user:secret@10.0.0.1:554/live", "rtsp://***@10.0.0.1:554/live"},
      {"open 'rtsp://u:p@ss@cam/x?y=1' failed", "open 'rtsp://***@cam/x?y=1' failed"},
      {"rtsp://10.0.0.1/live and http://a:b@h", "rtsp://10.0.0.1/live and http://***@h"},
      {"no address here", "no address here"},
      {"rtsp://host/path@x", "rtsp://host/path@x"},
  };
  for (const auto& c : cases) EXPECT_EQ(v::redact_credentials(c.in), c.out) << c.in;
}

TEST(VideoAv, DecodesEveryPictureOfAFileToBgr) {
  const auto& s = stream_25();
  TempFile file(".h264", s.bytes.data(), s.bytes.size());
  v::RunSetup setup;
  setup.url = file.path;
  setup.timeout_s = 5;
  Recorder rec;
  v::run_decode(setup, std::make_shared<std::atomic<bool>>(false), rec);
  EXPECT_EQ(rec.error, "");
  ASSERT_EQ(rec.sizes.size(), 25u);
  for (auto sz : rec.sizes) EXPECT_EQ(sz, std::make_pair(320, 240));
  EXPECT_EQ(rec.states, (std::vector<v::StreamState>{v::StreamState::Connecting, v::StreamState::Connected,
                                                      v::StreamState::Streaming}));
  // B, G, R order: red on the left, blue on the right.
  for (auto px : rec.left_pixels) EXPECT_TRUE(px[2] > 200 && px[0] < 60 && px[1] < 60) << px;
  for (auto px : rec.right_pixels) EXPECT_TRUE(px[0] > 200 && px[2] < 60 && px[1] < 60) << px;
  EXPECT_EQ(rec.skipped_count, 0);
}

TEST(VideoAv, JoiningMidStreamSkipsRejectedPacketsAndGoesOn) {
  const auto& s = stream_25();
  ASSERT_GE(s.key_offsets.size(), 2u);
  // Start after the first key frame's access unit: P-frames without their parameter sets come
  // first, then the next key frame.
  std::size_t start = s.key_offsets[0] + 1;
  while (start + 4 < s.bytes.size() &&
         !(s.bytes[start] == 0 && s.bytes[start + 1] == 0 && s.bytes[start + 2] == 1 && (s.bytes[start + 3] & 0x1f) == 1))
    ++start;
  std::vector<unsigned char> cut(s.bytes.begin() + static_cast<long>(start), s.bytes.end());
  TempFile file(".h264", cut.data(), cut.size());
  v::RunSetup setup;
  setup.url = file.path;
  setup.format = "h264";
  Recorder rec;
  v::run_decode(setup, std::make_shared<std::atomic<bool>>(false), rec);
  EXPECT_EQ(rec.error, "");
  EXPECT_GE(rec.sizes.size(), 10u);  // from the second key frame on
  EXPECT_LT(rec.sizes.size(), 25u);
}

TEST(VideoAv, DecoderRejectsPicturesBeforeItsParameterSetsAndGoesOn) {
  // A decoder that has seen no parameter sets (no extradata), as after joining a stream between
  // key frames: its pictures are rejected as invalid data, the next key frame decodes.
  const auto& s = stream_25();
  AVFormatContext* fmt = avformat_alloc_context();
  AVStream* st = avformat_new_stream(fmt, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  st->codecpar->codec_id = AV_CODEC_ID_H264;
  st->time_base = AVRational{1, 25};
  {
    v::av::Decoder decoder(st, false);
    v::av::Packet packet;
    int rejected = 0, pictures = 0;
    for (std::size_t i = 1; i < s.packets.size(); ++i) {
      auto [off, size] = s.packets[i];
      ASSERT_EQ(av_new_packet(packet.get(), static_cast<int>(size)), 0);
      std::memcpy(packet.get()->data, s.bytes.data() + off, size);
      bool accepted = decoder.send(packet.get());
      packet.unref();
      if (!accepted) {
        ++rejected;
        continue;
      }
      bool bad = false;
      while (decoder.receive(&bad)) ++pictures;
      if (bad) ++rejected;
    }
    EXPECT_GT(rejected, 0);
    EXPECT_GE(pictures, 10);
  }
  avformat_free_context(fmt);
}

TEST(VideoAv, APictureCutShortAndThoseDecodedFromItAreNotIntactUpToTheNextKeyframe) {
  // Access unit 3 cut to half its bytes (as a forged marker packet ends a picture early): the
  // decoder patches it, and every picture after it up to keyframe 10 is decoded from it; from the
  // keyframe on each is intact again. Unharmed, every picture is intact.
  const auto& s = stream_25();
  for (const bool cut : {false, true}) {
    AVFormatContext* fmt = avformat_alloc_context();
    AVStream* st = avformat_new_stream(fmt, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = AV_CODEC_ID_H264;
    st->time_base = AVRational{1, 25};
    {
      v::av::Decoder decoder(st, false);
      v::av::Packet packet;
      std::vector<bool> intact;
      for (std::size_t i = 0; i < s.packets.size(); ++i) {
        auto [off, size] = s.packets[i];
        if (cut && i == 3) size /= 2;
        ASSERT_EQ(av_new_packet(packet.get(), static_cast<int>(size)), 0);
        std::memcpy(packet.get()->data, s.bytes.data() + off, size);
        decoder.send(packet.get());
        packet.unref();
        while (AVFrame* picture = decoder.receive()) intact.push_back(decoder.intact(picture));
      }
      decoder.send(nullptr);
      while (AVFrame* picture = decoder.receive()) intact.push_back(decoder.intact(picture));
      ASSERT_EQ(intact.size(), s.packets.size());
      ASSERT_TRUE(s.key[10]);
      for (std::size_t i = 0; i < intact.size(); ++i)
        EXPECT_EQ(intact[i], !cut || i < 3 || i >= 10) << "picture " << i << (cut ? " (cut)" : "");
    }
    avformat_free_context(fmt);
  }
}

TEST(VideoAv, MissingInputIsAStreamErrorWithFfmpegsText) {
  v::RunSetup setup;
  setup.url = "/nonexistent/tarvik.h264";
  Recorder rec;
  v::run_decode(setup, std::make_shared<std::atomic<bool>>(false), rec);
  EXPECT_NE(rec.error.find("No such file or directory"), std::string::npos) << rec.error;
  EXPECT_EQ(rec.states, std::vector<v::StreamState>{v::StreamState::Connecting});
}

TEST(VideoAv, InputWithoutVideo) {
  // A WAV file: one audio stream, no video.
  std::vector<unsigned char> wav = {'R', 'I', 'F', 'F', 0x44, 3, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                    16, 0, 0, 0, 1, 0, 1, 0, 0x40, 0x1f, 0, 0, 0x80, 0x3e, 0, 0, 2, 0, 16, 0,
                                    'd', 'a', 't', 'a', 0x20, 3, 0, 0};
  wav.resize(wav.size() + 800, 0);
  TempFile file(".wav", wav.data(), wav.size());
  v::RunSetup setup;
  setup.url = file.path;
  Recorder rec;
  v::run_decode(setup, std::make_shared<std::atomic<bool>>(false), rec);
  EXPECT_EQ(rec.error, "No video stream found");
  EXPECT_EQ(rec.states.back(), v::StreamState::Connected);
}

v::LiveStream live_on_free_port() {
  return {video_test::free_rtp_port(), v::stream_source("127.0.0.1"), {v::kVideoPayloadType}};
}

TEST(VideoAv, SilentRtpPortEndsQuietlyAtTheTimeOut) {
  v::RunSetup setup;
  setup.live = live_on_free_port();
  setup.timeout_s = 0.3;
  Recorder rec;
  auto t0 = test_util::Clock::now();
  v::run_decode(setup, std::make_shared<std::atomic<bool>>(false), rec);
  double took = test_util::seconds_since(t0);
  EXPECT_EQ(rec.error, "");
  EXPECT_LT(took, 3.0);
  EXPECT_GE(took, 0.25);
}

TEST(VideoAv, StopFlagEndsAWaitAtOnce) {
  v::RunSetup setup;
  setup.live = live_on_free_port();
  setup.timeout_s = 60;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  Recorder rec;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop->store(true);
  });
  auto t0 = test_util::Clock::now();
  v::run_decode(setup, stop, rec);
  double took = test_util::seconds_since(t0);
  stopper.join();
  EXPECT_EQ(rec.error, "");
  EXPECT_LT(took, 2.0);
}

TEST(VideoAv, DescriptionFailureIsAStreamError) {
  v::RunSetup setup;
  setup.setup_error = "drone_ip must be an IPv4 address";
  Recorder rec;
  v::run_decode(setup, std::make_shared<std::atomic<bool>>(false), rec);
  EXPECT_EQ(rec.error, "drone_ip must be an IPv4 address");
}

TEST(VideoImage, ClassColoursFollowTheHueRule) {
  struct Case {
    long long id;
    v::Bgr bgr;
  } cases[] = {{0, {0, 0, 255}}, {2, {119, 255, 0}}, {4, {255, 0, 238}}, {60, {0, 255, 0}}, {182, {119, 255, 0}}};
  for (const auto& c : cases) {
    int mod = static_cast<int>(((c.id % 180) + 180) % 180);
    EXPECT_EQ(v::hsv_to_bgr(v::class_hue(mod), 255, 255), c.bgr) << c.id;
  }
  EXPECT_EQ(v::class_hue(179), 143);  // class id -1
}

TEST(VideoImage, DrawingPutsTheCaptionOnTheBoxTopEdge) {
  cv::Mat img(200, 300, CV_8UC3, cv::Scalar(0, 0, 0));
  v::draw_detections(img, {{50, 80, 150, 160, {0, 255, 0}, "person: 0.88"}}, 2, 0.6);
  int baseline = 0;
  cv::Size t = cv::getTextSize("person: 0.88", cv::FONT_HERSHEY_SIMPLEX, 0.6, 2, &baseline);
  // The background spans (50, 80 - th - b - 4) .. (50 + tw, 80) in the box colour.
  EXPECT_EQ(img.at<cv::Vec3b>(80 - t.height - baseline - 4, 50 + t.width), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(img.at<cv::Vec3b>(80 - t.height - baseline - 5, 50), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(img.at<cv::Vec3b>(120, 150), cv::Vec3b(0, 255, 0));  // right edge of the outline
  EXPECT_EQ(img.at<cv::Vec3b>(120, 100), cv::Vec3b(0, 0, 0));  // inside stays
}

TEST(VideoImage, JpegIsACompleteFileAndFailuresRaise) {
  cv::Mat img(48, 64, CV_8UC3, cv::Scalar(255, 0, 0));
  auto jpg = v::encode_jpeg(img, 85);
  ASSERT_GT(jpg.size(), 4u);
  EXPECT_EQ(jpg[0], 0xFF);
  EXPECT_EQ(jpg[1], 0xD8);
  EXPECT_EQ(jpg[jpg.size() - 2], 0xFF);
  EXPECT_EQ(jpg[jpg.size() - 1], 0xD9);
  EXPECT_THROW(v::encode_jpeg(cv::Mat(), 85), tarvik::ValueError);
  EXPECT_THROW(v::encode_jpeg(cv::Mat(4, 4, CV_8UC2), 85), tarvik::ValueError);
}
