// The Runtime over the library's code: what the Python faces reach through
// tarvik_video_runtime() once they have loaded libtarvik_video (runtime/entry.cpp), and what
// the native tests reach through library().
#include "tarvik/video/runtime/library.hpp"

#include <opencv2/core.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "tarvik/video/runtime/av.hpp"
#include "tarvik/video/runtime/detect_ops.hpp"
#include "tarvik/video/runtime/gui.hpp"
#include "tarvik/video/runtime/image_ops.hpp"
#include "tarvik/video/runtime/receiver.hpp"
#include "tarvik/video/runtime/recorder.hpp"
#include "tarvik/video/runtime/live_video.hpp"
#include "tarvik/video/runtime/rtp_viewer.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/version.h>
}

namespace tarvik::video {

namespace {

// A live stream pulled on the caller's thread: the newest picture the stream's own thread decoded.
class LiveSource final : public PictureSource {
 public:
  // live_ is built from request_, so request_ must stay declared before it. The fields are not
  // moved out, because next() still reads the stop flag and the interrupt callback. Building live_
  // claims and binds the ports and starts the receiving thread, so a port in use throws from here.
  explicit LiveSource(OpenRequest request)
      : request_(std::move(request)),
        live_({request_.live.rtp_port, request_.live.source, request_.live.payload_types, request_.timeout_s,
               request_.limit, request_.whole_only, request_.stop, request_.interrupted}) {}

  // Blocks the caller until there is a picture, and otherwise leaves only by an exception. An
  // error that ended the receiving thread is rethrown by take() and passes through.
  std::optional<Picture> next() override {
    // The stop flag is looked at every slice, the caller's interrupt every few.
    constexpr std::int64_t kSliceNs = 10'000'000;
    constexpr int kSlicesPerAsk = 5;
    for (int slices = 0;; ++slices) {
      if (request_.stop && request_.stop->load()) throw StreamError(AVERROR_EXIT, true, "The read was stopped");
      // First true at slice 4, after four waits of up to 10 ms, then at 9, 14 and so on: the
      // callback is asked about every 50 ms while nothing comes.
      if (slices % kSlicesPerAsk == kSlicesPerAsk - 1 && request_.interrupted && request_.interrupted())
        throw StreamError(AVERROR_EXIT, true, "The read was interrupted");
      Picture picture;
      bool whole = false;
      switch (live_.take(kSliceNs, picture, whole)) {
        case av::LiveVideo::Got::kPicture:
          // Set only together with a returned picture, so whole() still describes the last one
          // handed out after a later call has thrown.
          whole_ = whole;
          return picture;
        // take() hands over a picture left in the slot, or rethrows a stored error, before it
        // reports the end. The last argument is true with, say, 500 packets received and 0
        // pictures handed, and false once one picture was handed.
        case av::LiveVideo::Got::kEnded:
          // The time-out: no new picture came for it (packets of the stream came, none whole).
          throw StreamError(AVERROR_EXIT, true, "No new picture within the time-out",
                            live_.handed() == 0 && live_.received() > 0);
        case av::LiveVideo::Got::kNothing:
          break;
      }
    }
  }

  // To be read on the thread that calls next(): whole_ is a plain bool, unlike the counters below,
  // which the receiving thread adds to atomically.
  bool whole() const noexcept override { return whole_; }
  std::int64_t skipped_packets() const noexcept override { return live_.skipped_packets(); }
  std::int64_t skipped_frames() const noexcept override { return live_.skipped_frames(); }

 private:
  OpenRequest request_;
  av::LiveVideo live_;
  bool whole_ = true;  // the last picture handed
};

// Keeps no state of its own. Image arguments are wrapped in matrix headers without a copy, so a
// view's memory must stay valid during the call. The video:: prefix is needed where a free
// function shares the method's name, since plain lookup would find the member first.
class Library final : public Runtime {
 public:
  std::unique_ptr<ReceiverEngine> make_receiver(FrameSink& sink, std::string thread_name) override {
    return std::make_unique<Receiver>(sink, std::move(thread_name));
  }
  std::unique_ptr<PictureSource> open(OpenRequest request) override { return std::make_unique<LiveSource>(std::move(request)); }
  Bgr hsv_to_bgr(int h, int s, int v) override {
    return with_opencv([&] { return video::hsv_to_bgr(h, s, v); });
  }
  void draw_detections(ImageView image, const std::vector<DrawnDetection>& detections, int thickness,
                       double font_scale) override {
    with_opencv([&] {
      cv::Mat m = mat(image);
      video::draw_detections(m, detections, thickness, font_scale);
      return 0;
    });
  }
  void bgr_to_rgb(ImageView in, ImageView out) override {
    with_opencv([&] {
      cv::Mat dst = mat(out);
      const std::uint8_t* before = dst.data;
      video::bgr_to_rgb(mat(in), dst);
      // OpenCV allocates new memory when the destination's size or type does not match, such as a
      // 640x480 input with a 320x240 output. The caller's buffer would then stay unchanged, and
      // the moved data pointer reveals it.
      if (dst.data != before) throw ValueError("the converted image does not fit its output");
      return 0;
    });
  }
  std::vector<std::uint8_t> encode_jpeg(ImageView image, int quality) override {
    // Needs no with_opencv: the free function already turns OpenCV's exceptions into ValueError.
    return video::encode_jpeg(mat(image), quality);
  }
  DetectionOps& detection() override { return detect_ops(); }

  Gui& gui() override { return gui::windows(); }
  void draw_overlay(ImageView image, const Overlay& overlay) override {
    with_opencv([&] {
      cv::Mat m = mat(image);
      video::draw_overlay(m, overlay);
      return 0;
    });
  }
  Image resize(ImageView image, int cols, int rows) override {
    return with_opencv([&] { return resized(mat(image), cols, rows); });
  }
  bool write_image(const std::string& path, ImageView image, std::string& why) override {
    return video::write_image(path, mat(image), why);
  }
  std::unique_ptr<VideoWriter> make_video_writer(const EncoderSettings& settings, int width, int height) override {
    return std::make_unique<VideoFileWriter>(settings, width, height);
  }
  void run_rtp_viewer(const RtpViewerSpec& spec) override { video::run_rtp_viewer(spec); }
};

}  // namespace

Runtime& library() {
  // Built on the first call, which the language makes thread-safe; every caller shares this one
  // object.
  static Library runtime;
  return runtime;
}

}  // namespace tarvik::video
