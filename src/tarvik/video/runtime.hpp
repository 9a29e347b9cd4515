// The video runtime's interface. The code that needs FFmpeg and OpenCV (tarvik/video/runtime/)
// is a library of its own, libtarvik_video, that the Python faces load when a receiver or a
// frame's image operation is first used, so that importing tarvik loads neither library (nor
// what they pull in). This header is all the faces see of it: plain C++, no FFmpeg or OpenCV
// types, abstract classes whose code lives in the library.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvik/core/errors.hpp"
#include "tarvik/core/timeout.hpp"
#include "tarvik/video/detect_runtime.hpp"

namespace tarvik::video {

// The receiver's state; the numbers are those of the Python StreamState.
enum class StreamState : int { Disconnected = 0, Connecting = 1, Connected = 2, Streaming = 3, Error = 4, Stopped = 5 };

// A failure reported by FFmpeg: its error code, whether the call was interrupted (time-out,
// stop flag, Ctrl-C), and a text that carries FFmpeg's description.
class StreamError : public Error {
 public:
  StreamError(int code, bool interrupted, const std::string& message)
      : Error(ErrorKind::Runtime, message), code_(code), interrupted_(interrupted) {}
  int code() const noexcept { return code_; }
  bool interrupted() const noexcept { return interrupted_; }

 private:
  int code_;
  bool interrupted_;
};

// A decoded picture: packed BGR24, rows x columns x 3 bytes, no row padding. Owned; its bytes
// go back through `release_fn()` (the runtime's buffer pool), also when handed on with release().
class Picture {
 public:
  using Release = void (*)(void*) noexcept;
  Picture() = default;
  Picture(int width, int height, std::uint8_t* data, Release release) noexcept
      : width_(width), height_(height), data_(data), release_(release) {}
  Picture(Picture&& o) noexcept { *this = std::move(o); }
  Picture& operator=(Picture&& o) noexcept {
    if (this != &o) {
      reset();
      width_ = std::exchange(o.width_, 0);
      height_ = std::exchange(o.height_, 0);
      data_ = std::exchange(o.data_, nullptr);
      release_ = o.release_;
    }
    return *this;
  }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  ~Picture() { reset(); }

  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }
  std::size_t stride() const noexcept { return static_cast<std::size_t>(width_) * 3; }
  std::size_t size() const noexcept { return stride() * static_cast<std::size_t>(height_); }
  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  Release release_fn() const noexcept { return release_; }
  // Hands the bytes over (to be given back with release_fn()).
  std::uint8_t* release() noexcept {
    width_ = height_ = 0;
    return std::exchange(data_, nullptr);
  }

 private:
  void reset() noexcept {
    if (data_ && release_) release_(data_);
    data_ = nullptr;
  }
  int width_ = 0;
  int height_ = 0;
  std::uint8_t* data_ = nullptr;
  Release release_ = nullptr;
};

using Options = std::vector<std::pair<std::string, std::string>>;

// What to open: an address or file (`format` empty: FFmpeg picks the demuxer), an options
// dictionary, and a time-out that bounds the open, its probe and each read.
struct OpenRequest {
  std::string url;
  std::string format;
  Options options;
  double timeout_s = 30.0;
  // Set from another thread to end every wait at once (an interrupted call fails as interrupted).
  std::shared_ptr<const std::atomic<bool>> stop;
  // Polled while waiting, at most every few milliseconds; true ends the wait like `stop`
  // (the reader uses it for pending Ctrl-C).
  std::function<bool()> interrupted;
};

// One run of a threaded receiver.
struct RunSetup {
  // Non-empty: written into a new SDP session file, which the run opens with format "sdp".
  std::string sdp;
  // Non-empty: the run could not be set up (its description or time-out); it fails with this text.
  std::string setup_error;
  // Opened as it is when `sdp` is empty.
  std::string url;
  std::string format;
  Options options;
  double timeout_s = 30.0;
  bool threaded_decoder = true;
};

// Where a threaded receiver's pictures go (the binding's callback chain and frame buffer).
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // One decoded picture with its frame number, on the decode thread: runs the frame callbacks
  // and stores the frame. A failure here is a stream error of the run.
  virtual void deliver(Picture&& picture, std::int64_t frame_number) = 0;
  // A stream error's line is due ("Stream error: " + text is the sink's to write).
  virtual void stream_error(const std::string& message) = 0;
  // First and last calls of each run on its decode thread (the binding keeps one Python
  // thread state for the whole run here).
  virtual void run_begins() noexcept {}
  virtual void run_ends() noexcept {}
};

// The threaded receiver's engine: runs of the decode loop on owned threads, each with its own
// stop flag, the stream state and the statistics of the current run.
//
// Lifecycle as the binding drives it (never holding anything a decode thread waits for):
//   start:  running() -> "Stream already running"; wait_released(); start(setup)
//   stop:   request_stop(); wait_current(timeout); release_current(); set_state(Stopped)
class ReceiverEngine {
 public:
  // Released on the decode thread once its run has ended (the binding keeps its Python object
  // alive with it while the run lasts).
  using Keepalive = std::shared_ptr<void>;
  // Stops every run and waits for it (a run on the calling thread itself is left to end).
  virtual ~ReceiverEngine() = default;

  // The current run's thread exists and its run has not ended.
  virtual bool running() const = 0;
  // A new run on a new thread. RuntimeError "Stream already running" while the current run
  // lasts; runs released earlier must have ended (wait_released). Resets the frame count, the
  // rate, the last error and the skipped-packet count.
  virtual void start(RunSetup setup, Keepalive keepalive = {}) = 0;
  // Sets the current run's stop flag (ends its waits at once). No effect without a run.
  virtual void request_stop() noexcept = 0;
  // Sets the stop flag of every run, released ones included (at interpreter exit).
  virtual void request_stop_all() noexcept = 0;
  // Waits until the current run has ended; true when it has (or there is none).
  virtual bool wait_current(Seconds timeout) = 0;
  // Forgets the current run; it goes on until it ends, and start waits for it.
  virtual void release_current() = 0;
  // Waits until every released run has ended.
  virtual bool wait_released(Seconds timeout) = 0;
  // Waits until every run, current and released, has ended, joining none of their threads.
  virtual bool wait_all_ended(Seconds timeout) = 0;
  // The calling thread is the decode thread of one of this receiver's runs.
  virtual bool on_decode_thread() const = 0;

  virtual StreamState state() const noexcept = 0;
  virtual void set_state(StreamState s) noexcept = 0;
  virtual std::int64_t frame_count() const noexcept = 0;
  virtual double fps() const noexcept = 0;
  virtual std::int64_t skipped_packets() const noexcept = 0;
  virtual std::optional<std::string> last_error() const = 0;
  // The current run's SDP session file, if it has one that is not removed yet.
  virtual std::optional<std::string> sdp_path() const = 0;
  virtual void set_sdp_path(std::optional<std::string> path) = 0;
};

// The pictures of one opened input, pulled one at a time on the caller's thread.
class PictureSource {
 public:
  virtual ~PictureSource() = default;
  // Takes the input's first video stream and sets up its decoder (FFmpeg's default
  // threading). RuntimeError "No video stream found" when there is none.
  virtual void select_video() = 0;
  // The next picture; nothing at the end of the input, once the decoder is drained. Packets
  // the decoder rejects as invalid data are skipped and counted. StreamError on failures.
  virtual std::optional<Picture> next() = 0;
  virtual std::int64_t skipped_packets() const noexcept = 0;
};

// An image in memory: rows x columns x channels bytes, packed and C-contiguous.
struct ImageView {
  int rows = 0;
  int cols = 0;
  int channels = 0;
  std::uint8_t* data = nullptr;
};

// B, G, R samples 0..255.
using Bgr = std::array<int, 3>;

// The hue a class id is drawn in, (class_id * 37) mod 180, floored; `id_mod_180` is the id
// already reduced modulo 180 (floored), so ids of any size give the exact hue.
inline int class_hue(int id_mod_180) noexcept { return ((id_mod_180 % 180 + 180) % 180) * 37 % 180; }

struct DrawnDetection {
  int x1, y1, x2, y2;           // box corners
  std::array<double, 3> color;  // B, G, R
  std::string caption;          // "label: 0.88"
};

class Runtime {
 public:
  virtual std::unique_ptr<ReceiverEngine> make_receiver(FrameSink& sink, std::string thread_name) = 0;
  // Opens and probes an input (its waits end as OpenRequest says). StreamError on failure.
  virtual std::unique_ptr<PictureSource> open(OpenRequest request) = 0;
  // One pixel through OpenCV's 8-bit HSV conversion (hue 0..179 stands for 0..358 degrees).
  virtual Bgr hsv_to_bgr(int h, int s, int v) = 0;
  // Draws each detection in order onto `image` in place: the box outline, a filled caption
  // background resting on the box's top edge, and the caption in white (FONT_HERSHEY_SIMPLEX).
  virtual void draw_detections(ImageView image, const std::vector<DrawnDetection>& detections, int thickness,
                               double font_scale) = 0;
  // `in` (3 or 4 channels) with its first and third channels swapped, into `out` (3 channels).
  virtual void bgr_to_rgb(ImageView in, ImageView out) = 0;
  // The image as a complete JPEG file; ValueError when it cannot be encoded.
  virtual std::vector<std::uint8_t> encode_jpeg(ImageView image, int quality) = 0;
  // Tensors, suppression and image files for the detectors.
  virtual DetectionOps& detection() = 0;

 protected:
  ~Runtime() = default;
};

// The library's one exported function: extern "C" Runtime* tarvik_video_runtime().
inline constexpr const char* kRuntimeEntry = "tarvik_video_runtime";
inline constexpr const char* kRuntimeLibrary = "libtarvik_video.so";
using RuntimeEntry = Runtime* (*)();

}  // namespace tarvik::video
