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
#include "tarvik/video/runtime/hole_marks.hpp"
#include "tarvik/video/runtime/image_ops.hpp"
#include "tarvik/video/runtime/receiver.hpp"
#include "tarvik/video/runtime/recorder.hpp"
#include "tarvik/video/runtime/rtp_relay.hpp"
#include "tarvik/video/runtime/rtp_viewer.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/version.h>
}

namespace tarvik::video {

namespace {

class Source final : public PictureSource {
 public:
  explicit Source(OpenRequest request) : request_(std::move(request)) {
    if (request_.follow_one_sender && request_.format == "sdp")
      relay_ = std::make_unique<av::RtpRelay>(request_.url, request_.timeout_s, true, request_.whole_only);
    input_ = std::make_unique<av::Input>(request_, relay_.get());
    // The relay took a new sender while the first input's probe read the one before.
    if (input_->sender_changed()) fresh_input(false);
  }

  void select_video() override { open_decoder(); }

  void open_decoder() {
    index_ = input_->first_video_stream();
    if (index_ < 0) throw RuntimeError("No video stream found");
    decoder_ = std::make_unique<av::Decoder>(input_->stream(index_), false, request_.limit);
    latest_ = av::LatestWins(relay_.get());  // the pictures of this input's channel
    holes_ = av::HoleMarks(relay_.get());
  }

  std::optional<Picture> next() override {
    // The time since the last frame went out is the application's on it.
    if (returned_ns_ > 0) latest_.asked(av::LatestWins::clock_ns() - returned_ns_);
    std::optional<Picture> out = pull();
    returned_ns_ = av::LatestWins::clock_ns();
    return out;
  }

  std::optional<Picture> pull() {
    for (;;) {
      bool rejected = false;
      if (AVFrame* picture = decoder_->receive(&rejected)) {
        if (!decoder_->gate().admit(picture)) continue;
        // A picture that lost a packet on the way (the channel's queue dropped it), one the decoder
        // had to patch (a forged marker cut it short), and those decoded from them: not whole.
        const bool intact = decoder_->intact(picture);
        const bool whole = !holes_.spoiled(picture) && intact;
        if (!whole && request_.whole_only) {
          ++skipped_frames_;
          continue;
        }
        // Those held back for reordering come at the time-out only while still young.
        if (latest_.stale(picture, ended_ != nullptr)) {
          ++skipped_frames_;
          continue;
        }
        whole_ = whole;
        return converter_.convert(picture);
      }
      if (rejected) ++skipped_;
      if (drained_) {
        if (ended_) std::rethrow_exception(ended_);  // drained at the time-out
        if (!input_->sender_changed()) return std::nullopt;
        fresh_input();
        continue;
      }
      bool more = false;
      const std::int64_t reading = av::LatestWins::clock_ns();
      try {
        more = input_->read(packet_.get(), index_);
      } catch (const StreamError&) {
        if (!input_->timed_out()) throw;
        ended_ = std::current_exception();  // after the pictures the decoder holds
      }
      latest_.waited(av::LatestWins::clock_ns() - reading);
      if (!more) drained_ = true;  // the empty packet drains the decoder
      if (more) holes_.fed(packet_.get());
      if (!decoder_->send(more ? packet_.get() : nullptr)) ++skipped_;
      packet_.unref();
    }
  }

  bool whole() const noexcept override { return whole_; }

  // Those the decoder rejected and those the relay lost because the reader fell behind.
  std::int64_t skipped_packets() const noexcept override { return skipped_ + (relay_ ? relay_->dropped() : 0); }
  // Those decoded and passed over, and those the relay skipped before a keyframe.
  std::int64_t skipped_frames() const noexcept override {
    return skipped_frames_ + (relay_ ? relay_->skipped_pictures() : 0);
  }

 private:
  // A new sender began: its own input and decoder, on the same relay (the old decoder has
  // handed over all it held).
  void fresh_input(bool decoder = true) {
    decoder_.reset();
    input_.reset();
    for (;;) {
      input_ = std::make_unique<av::Input>(request_, relay_.get());
      if (!input_->sender_changed()) break;
      input_.reset();  // another sender already: the next one's input
    }
    drained_ = false;
    holes_ = av::HoleMarks(relay_.get());
    if (decoder) open_decoder();
  }

  OpenRequest request_;
  std::unique_ptr<av::RtpRelay> relay_;  // before the inputs: they read its channel
  std::unique_ptr<av::Input> input_;
  std::unique_ptr<av::Decoder> decoder_;
  av::LatestWins latest_{nullptr};
  av::BgrConverter converter_;
  av::Packet packet_;
  int index_ = -1;
  bool drained_ = false;
  av::HoleMarks holes_;
  bool whole_ = true;  // the last picture handed
  std::int64_t skipped_ = 0;
  std::int64_t skipped_frames_ = 0;
  std::int64_t returned_ns_ = 0;  // when the last picture went out
  std::exception_ptr ended_;      // the time-out, raised once the decoder is drained
};

class Library final : public Runtime {
 public:
  std::unique_ptr<ReceiverEngine> make_receiver(FrameSink& sink, std::string thread_name) override {
    return std::make_unique<Receiver>(sink, std::move(thread_name));
  }
  std::unique_ptr<PictureSource> open(OpenRequest request) override { return std::make_unique<Source>(std::move(request)); }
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
      if (dst.data != before) throw ValueError("the converted image does not fit its output");
      return 0;
    });
  }
  std::vector<std::uint8_t> encode_jpeg(ImageView image, int quality) override {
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
  static Library runtime;
  return runtime;
}

}  // namespace tarvik::video
