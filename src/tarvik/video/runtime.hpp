// The video runtime's interface: all the faces and the core see of libtarvik_video (the code that
// needs FFmpeg and OpenCV, loaded on first use): plain C++, abstract classes whose code lives in
// the library (docs/dev/video.md).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik/core/errors.hpp"
#include "tarvik/core/timeout.hpp"
#include "tarvik/video/detection/detect_runtime.hpp"
#include "tarvik/video/encoding.hpp"
#include "tarvik/video/preview.hpp"
#include "tarvik/video/rtp_viewer.hpp"

namespace tarvik::video {

// The receiver's state; the numbers are those of the Python StreamState.
enum class StreamState : int { Disconnected = 0, Connecting = 1, Connected = 2, Streaming = 3, Error = 4, Stopped = 5 };

// A failure reported by FFmpeg: its error code, whether the call was interrupted (time-out,
// stop flag, Ctrl-C), and a text that carries FFmpeg's description.
class StreamError : public Error {
 public:
  StreamError(int code, bool interrupted, const std::string& message, bool stream_came = false)
      : Error(ErrorKind::Runtime, message), code_(code), interrupted_(interrupted), stream_came_(stream_came) {}
  int code() const noexcept { return code_; }
  bool interrupted() const noexcept { return interrupted_; }
  // Packets of the stream had come before the input could be opened (its probe ended short).
  bool stream_came() const noexcept { return stream_came_; }

 private:
  int code_;
  bool interrupted_;
  bool stream_came_;
};

// A decoded picture: BGR24, rows x columns x 3 bytes, each row `stride()` bytes apart (at least
// columns x 3; the rest of a row is padding the converter may write). Owned; its bytes go back
// through `release_fn()` (the runtime's buffer pool), also when handed on with release().
class Picture {
 public:
  using Release = void (*)(void*) noexcept;
  Picture() = default;
  Picture(int width, int height, std::uint8_t* data, Release release, std::size_t stride = 0) noexcept
      : width_(width),
        height_(height),
        stride_(stride ? stride : static_cast<std::size_t>(width) * 3),
        data_(data),
        release_(release) {}
  Picture(Picture&& o) noexcept { *this = std::move(o); }
  Picture& operator=(Picture&& o) noexcept {
    if (this != &o) {
      reset();
      width_ = std::exchange(o.width_, 0);
      height_ = std::exchange(o.height_, 0);
      stride_ = std::exchange(o.stride_, 0);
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
  // Bytes from one row to the next.
  std::size_t stride() const noexcept { return stride_; }
  // The rows are packed (no padding between them).
  bool packed() const noexcept { return stride_ == static_cast<std::size_t>(width_) * 3; }
  std::size_t size() const noexcept { return stride_ * static_cast<std::size_t>(height_); }
  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  Release release_fn() const noexcept { return release_; }
  // Hands the bytes over (to be given back with release_fn()).
  std::uint8_t* release() noexcept {
    width_ = height_ = 0;
    stride_ = 0;
    return std::exchange(data_, nullptr);
  }

 private:
  void reset() noexcept {
    if (data_ && release_) release_(data_);
    data_ = nullptr;
  }
  int width_ = 0;
  int height_ = 0;
  std::size_t stride_ = 0;
  std::uint8_t* data_ = nullptr;
  Release release_ = nullptr;
};

using Options = std::vector<std::pair<std::string, std::string>>;

// The largest picture a live input may make us decode and hold; 0 for no limit. Larger
// pictures are dropped (their decoder refuses to allocate them) with one line per input.
struct PictureLimit {
  int max_width = 0;
  int max_height = 0;
  bool limits() const noexcept { return max_width > 0 || max_height > 0; }
  bool admits(int width, int height) const noexcept {
    return (max_width <= 0 || width <= max_width) && (max_height <= 0 || height <= max_height);
  }
};

// A live H.264/RTP stream the library receives itself: its UDP port (RTCP on the next one), the
// sender it admits and the payload types of the stream.
struct LiveStream {
  long rtp_port = 0;  // 0: none (an address or file is opened instead)
  std::uint32_t source = 0;  // the admitted IPv4 sender, network order (0: any)
  std::vector<std::uint8_t> payload_types;
};

// What to open: a live stream, or an address or file (`format` empty: FFmpeg picks the
// demuxer) with an options dictionary; a time-out that bounds each wait (for a live stream: the
// time without a new picture).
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
  PictureLimit limit;
  LiveStream live;
  // Whole pictures only (the default). False: every picture the decoder makes is handed, each
  // marked (PictureSource::whole).
  bool whole_only = true;
};

// One run of a threaded receiver.
struct RunSetup {
  // A live stream the library receives itself (live.rtp_port set).
  LiveStream live;
  // Non-empty: the run could not be set up (its description or time-out); it fails with this text.
  std::string setup_error;
  // Opened as it is when there is no live stream.
  std::string url;
  std::string format;
  Options options;
  double timeout_s = 30.0;
  bool threaded_decoder = true;
  PictureLimit limit;
  // As OpenRequest::whole_only.
  bool whole_only = true;
};

// Where a threaded receiver's pictures go (the binding's callback chain and frame buffer).
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // One decoded picture with its frame number, on the decode thread: runs the frame callbacks
  // and stores the frame. `whole`: no packet of it, or of a picture it was decoded from, was lost
  // or spoiled. A failure here is a stream error of the run.
  virtual void deliver(Picture&& picture, std::int64_t frame_number, bool whole) = 0;
  // A stream error's line is due ("Stream error: " + text is the sink's to write).
  virtual void stream_error(const std::string& message) = 0;
  // First and last calls of each run on its decode thread (the binding keeps one Python
  // thread state for the whole run here). run_ends calls `ended` as its last step, with Python
  // held where it can be: a waiter that sees the run ended finds nothing of the thread left in
  // Python, and `ended` may release the sink itself (nothing of it is touched after).
  virtual void run_begins() noexcept {}
  virtual void run_ends(const std::function<void()>& ended) noexcept { ended(); }
  // The stream state changed (any thread; no GIL, nothing may block).
  virtual void state_changed() noexcept {}
};

// The threaded receiver's engine: runs of the decode loop on owned threads, each with its own
// stop flag, the stream state and the statistics of the current run.
//
// Lifecycle as the binding drives it (never holding anything a decode thread waits for):
//   start:  running() -> "Stream already running"; wait_released(); start(setup), again while false
//   stop:   release_current(); wait_released(timeout); mark_stopped()
//   wait:   wait_all_ended() (a stop meanwhile releases the run waited for)
// A released run always has its stop flag set, so every wait on released runs is bounded by the
// runs' own ends, and a stop acts on the run it released (and on any released before).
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
  // lasts; false (nothing started) while a released run lasts (wait_released, then again).
  // Resets the frame count, the rate, the last error and the skipped-packet count.
  virtual bool start(RunSetup setup, Keepalive keepalive = {}) = 0;
  // Sets the stop flag of every run, released ones included (at interpreter exit).
  virtual void request_stop_all() noexcept = 0;
  // Sets the current run's stop flag and forgets it, in one step; it goes on until it ends, and
  // start waits for it. No effect without a run.
  virtual void release_current() = 0;
  // Waits until every released run has ended.
  virtual bool wait_released(Seconds timeout) = 0;
  // The state becomes Stopped unless a run has started since the last release.
  virtual void mark_stopped() noexcept = 0;
  // Waits until every run, current and released, has ended, joining none of their threads.
  virtual bool wait_all_ended(Seconds timeout) = 0;
  // The calling thread is the decode thread of one of this receiver's runs.
  virtual bool on_decode_thread() const = 0;

  virtual StreamState state() const noexcept = 0;
  virtual void set_state(StreamState s) noexcept = 0;
  virtual std::int64_t frame_count() const noexcept = 0;
  virtual double fps() const noexcept = 0;
  virtual std::int64_t skipped_packets() const noexcept = 0;
  // Pictures of this run skipped for newer ones because the callbacks fell behind (latest wins).
  virtual std::int64_t skipped_frames() const noexcept = 0;
  virtual std::optional<std::string> last_error() const = 0;
};

// The pictures of one opened input, pulled one at a time on the caller's thread.
class PictureSource {
 public:
  virtual ~PictureSource() = default;
  // The newest picture decoded (latest wins: those a newer one replaced before the caller asked
  // are counted in skipped_frames). StreamError interrupted at the time-out (no new picture
  // came for it), on the stop flag and on `interrupted`; StreamError on other failures.
  virtual std::optional<Picture> next() = 0;
  // The picture next() gave last is whole (always, with OpenRequest::whole_only).
  virtual bool whole() const noexcept = 0;
  virtual std::int64_t skipped_packets() const noexcept = 0;
  // Pictures not handed: lost or damaged ones, and those a newer one replaced (latest wins).
  virtual std::int64_t skipped_frames() const noexcept = 0;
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

// An image with storage of its own (rows x columns x channels bytes, packed): what goes to
// another thread (the GUI thread) or comes back from the runtime.
class Image {
 public:
  Image() = default;
  // Storage for an image of this size, not cleared.
  Image(int rows, int cols, int channels)
      : rows_(rows),
        cols_(cols),
        channels_(channels),
        bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(size_of(rows, cols, channels))) {}
  // A copy of the view's pixels.
  static Image copy_of(const ImageView& v) {
    Image out(v.rows, v.cols, v.channels);
    if (out.size() > 0) std::memcpy(out.bytes_.get(), v.data, out.size());
    return out;
  }
  int rows() const noexcept { return rows_; }
  int cols() const noexcept { return cols_; }
  int channels() const noexcept { return channels_; }
  std::size_t size() const noexcept { return static_cast<std::size_t>(rows_) * cols_ * channels_; }
  ImageView view() const noexcept { return {rows_, cols_, channels_, bytes_.get()}; }

 private:
  static std::size_t size_of(int rows, int cols, int channels) {
    if (rows < 0 || cols < 0 || channels < 0) throw ValueError("image size must not be negative");
    return static_cast<std::size_t>(rows) * cols * channels;
  }
  int rows_ = 0;
  int cols_ = 0;
  int channels_ = 0;
  std::unique_ptr<std::uint8_t[]> bytes_;
};

// Window properties as the toolkit numbers them (OpenCV's WND_PROP_*).
inline constexpr int kWindowFullscreen = 0;
inline constexpr int kWindowAutosize = 1;
inline constexpr int kWindowVisible = 4;

// A window call whose display went away or stopped answering: its window process was ended.
struct DisplayLost : RuntimeError {
  explicit DisplayLost(const std::string& m) : RuntimeError(m) {}
};

// The library's one GUI thread and its windows: each call queues its work and returns a future
// (RuntimeError once shut down; on the GUI thread itself the work runs at once). Wait for it with
// the GIL released: the GUI thread never takes it.
class Gui {
 public:
  // Why no window can be opened now ("DISPLAY is not set", ...), or an empty text when one
  // can. Qt's screenless platforms ("offscreen", ...) need no display. Once a window has been
  // shown the answer is no longer looked up. A display found unusable stays so, without a new
  // look, for half a minute or until DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM changes.
  virtual std::string display_problem() = 0;
  // RuntimeError "No display available: <reason>" when there is a problem. Call it before the
  // first window: without a window system the toolkit would end the process instead.
  virtual void require_display() = 0;
  // display_problem() looked up on a worker of its own: a check may wait on a display server
  // (in a helper process, a few seconds at most), so callers holding the GIL wait for this.
  // Answered at once (the future ready) once a window was shown or while a failure is kept.
  virtual std::future<std::string> check_display() = 0;
  // The window toolkit as OpenCV's build reports it ("QT5", "GTK3", ..., "NONE").
  virtual std::string toolkit() = 0;

  // Every window lives in a process of its own: a window call whose display went away or
  // stopped answering throws DisplayLost (that process is ended), and the display counts as
  // unusable for a while.
  // A window named `name` (its size follows the picture), or a full-screen one.
  virtual std::future<void> open_window(std::string name, bool fullscreen) = 0;
  virtual std::future<void> set_fullscreen(std::string name, bool on) = 0;
  // Shows `image` in the window `name` (made when missing), then lets the toolkit run and
  // waits for a key: `wait_ms` > 0 for at most that long, else until a key comes or `cancel`
  // is set (looked at every 20 ms). The key's code, or -1 for none.
  virtual std::future<int> show(std::string name, Image image, int wait_ms,
                                std::shared_ptr<const std::atomic<bool>> cancel = nullptr) = 0;
  virtual std::future<void> close_window(std::string name) = 0;
  // A property of a window (kWindowVisible, ...) as the toolkit reports it.
  virtual std::future<double> window_property(std::string name, int property) = 0;

  // The thread has been shut down: every later call is refused.
  virtual bool shut_down() const = 0;
  // Closes every window and ends the thread after the work queued so far. Final.
  virtual void shutdown() = 0;
  // The process is ending: a wait on a silent window process is cut short from now on (a
  // display thread joined at exit waits no longer than the exit bound).
  virtual void ending() {}

 protected:
  ~Gui() = default;
};

// A video file being written: fed packed B, G, R pictures, finished by finish(). Not
// thread-safe (the caller locks). The file is released, without its trailer, when the
// writer is destroyed unfinished.
class VideoWriter {
 public:
  virtual ~VideoWriter() = default;
  // Encodes one 8-bit picture of 3 channels (B, G, R) with presentation time `pts` (in
  // frames) and writes every packet the encoder returns. A picture of another size is scaled
  // to the output's size. RuntimeError once finished.
  virtual void write(ImageView bgr, std::int64_t pts) = 0;
  // Drains the encoder, writes the trailer and closes the file. Once only; the writer is
  // finished also when it fails.
  virtual void finish() = 0;

  // The encoder used (another H.264 encoder stands in for a missing "libx264").
  virtual const std::string& encoder_name() const noexcept = 0;
  // The options the encoder was opened with (name, value), in order.
  virtual const Options& encoder_options() const noexcept = 0;
  virtual long long bit_rate() const noexcept = 0;
  virtual Rational frame_rate() const noexcept = 0;
  virtual int width() const noexcept = 0;
  virtual int height() const noexcept = 0;
};

class Runtime {
 public:
  virtual std::unique_ptr<ReceiverEngine> make_receiver(FrameSink& sink, std::string thread_name) = 0;
  // Opens a live stream (OpenRequest::live): its ports bound (StreamError naming one in use), its
  // pictures pulled with next() (whose waits end as OpenRequest says).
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

  // The windows on the library's one GUI thread.
  virtual Gui& gui() = 0;
  // Draws the preview's overlay (tarvik/video/preview.hpp) onto `image` in place, placed by
  // the image's own size.
  virtual void draw_overlay(ImageView image, const Overlay& overlay) = 0;
  // `image` scaled to cols x rows (bilinear), as a new image; OpenCV's error for an empty size.
  virtual Image resize(ImageView image, int cols, int rows) = 0;
  // Writes `image` into the file `path` in the format its extension names. False when it is
  // not written, with the reason in `why` where OpenCV gave one.
  virtual bool write_image(const std::string& path, ImageView image, std::string& why) = 0;
  // A new video file (container from the file name, encoder opened, header written; with
  // `exclusive`, an existing file is never replaced). ValueError for settings FFmpeg does not
  // know, OSError for the file, StreamError for FFmpeg's failures.
  virtual std::unique_ptr<VideoWriter> make_video_writer(const EncoderSettings& settings, int width, int height) = 0;

  // The link's viewer (tarvik/video/rtp_viewer.hpp) on the calling thread until it ends, printing
  // its progress; errors of the stream are printed and end the run, ValueError for a port or
  // address that is no such thing (docs/dev/video.md).
  virtual void run_rtp_viewer(const RtpViewerSpec& spec) = 0;

 protected:
  ~Runtime() = default;
};

// Where the runtime's lines go: the loading library's say_forwarded (diag.hpp), each line masked,
// with whether it was said on one of the runtime's own threads (or under its LibraryVoice).
using LineForward = void (*)(std::string_view masked_text, bool to_stderr, bool library);

// The library's one exported function: extern "C" Runtime* tarvik_video_runtime(LineForward),
// called once, before anything else of the library runs.
inline constexpr const char* kRuntimeEntry = "tarvik_video_runtime";
inline constexpr const char* kRuntimeLibrary = "libtarvik_video.so";
using RuntimeEntry = Runtime* (*)(LineForward);

}  // namespace tarvik::video
