#include "tarvik/video/runtime/rtp_viewer.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/video/runtime/gui.hpp"
#include "tarvik/video/runtime/live_video.hpp"
#include "tarvik/video/sdp.hpp"

namespace tarvik::video {

namespace {

constexpr int kQuitKey = 'q';
// How long a wait for the next picture goes before the stop flag is looked at again, and how
// often the caller's interrupt is asked.
constexpr std::int64_t kSliceNs = 20'000'000;
constexpr auto kAskEvery = std::chrono::milliseconds(50);

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

// How the viewer ends short of an error: the link stopped ("Controller stopped", said here) or the
// caller interrupted (quietly).
struct EndedEarly {};

struct Ends {
  const RtpViewerSpec& spec;
  bool interrupted_hit = false;
  std::chrono::steady_clock::time_point next_ask{};

  void check() {
    if (spec.stop && spec.stop->load()) {
      diag::line("Controller stopped");
      throw EndedEarly{};
    }
    if (interrupted_hit || !spec.interrupted) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_ask) return;
    next_ask = now + kAskEvery;
    try {
      interrupted_hit = spec.interrupted();
    } catch (...) {
      interrupted_hit = true;
    }
    if (interrupted_hit) throw EndedEarly{};
  }
};

// The newest picture of the stream (marked ones too), or false at its end (no new picture within
// the time-out). The stop and the interrupt are looked at before each wait and after its end.
bool next(av::LiveVideo& live, Ends& ends, Picture& picture) {
  for (;;) {
    ends.check();
    bool whole = false;
    const av::LiveVideo::Got got = live.take(kSliceNs, picture, whole);
    if (got == av::LiveVideo::Got::kNothing) continue;
    // The stop ends the stream too, and a picture taken after it is neither counted nor shown.
    ends.check();
    return got == av::LiveVideo::Got::kPicture;
  }
}

// The receiver; the caller's interrupt ends its wait for a port being let go as it ends a wait for
// a picture (quietly).
av::LiveVideo open_live(const RtpViewerSpec& spec, std::uint32_t source, const PictureLimit& limit) {
  try {
    return av::LiveVideo({spec.port, source, {kVideoPayloadType}, spec.timeout_s, limit, false, spec.stop, spec.interrupted});
  } catch (const StreamError& e) {
    if (e.interrupted()) throw EndedEarly{};
    throw;
  }
}

// Why the stream ended before its first picture: nothing came, or packets that made none.
std::string ended_text(const av::LiveVideo& live, double timeout_s) {
  if (live.received() == 0) return "no video data within " + seconds_text(timeout_s) + " s";
  return "no picture within " + seconds_text(timeout_s) + " s: " + std::to_string(live.received()) +
         " video packets came, " + std::to_string(live.lost()) + " pictures lost, spoiled or waiting for a keyframe";
}

// Shows one picture and polls the keyboard for 1 ms; the key, or -1. The window host draws it:
// a display server that dies or freezes costs this thread the host's bounded wait (DisplayLost),
// and the receiving thread none.
int show(const std::shared_ptr<Picture>& image) {
  return gui::call([image] {
    gui::Shown shown{image->data(), image->height(), image->width(), 3, static_cast<std::size_t>(image->stride())};
    return gui::show(kViewerWindow, shown, 1, nullptr);
  });
}

// Closes every window of the toolkit. Nothing to do once the GUI thread has ended (it closed
// them), nor while no display can be had (no window exists then).
void close_windows(bool window_made) {
  if (gui::GuiThread::instance().shut_down()) return;
  if (!window_made && !gui::display_problem().empty()) return;
  gui::call([] { gui::close_all_windows(); });
}

// The receive, window and show loop, printing its progress; returns the frames shown at q, at the
// stream's end (no new picture within the time-out), or at the link's stop or the caller's
// interrupt once a picture came (before it: EndedEarly). No picture within the time-out and
// failures throw.
std::int64_t show_stream(const RtpViewerSpec& spec, std::uint32_t source, const char*& step, bool& window_made) {
  Ends ends{spec};
  ends.check();
  const PictureLimit limit{spec.max_width, spec.max_height};
  // Every picture the decoder makes, damaged ones too: the pilot's window keeps moving under loss.
  av::LiveVideo live = open_live(spec, source, limit);
  Picture picture;
  if (!next(live, ends, picture)) throw RuntimeError(ended_text(live, spec.timeout_s));
  diag::line("Video stream opened, waiting for first frame...");
  step = "opening the window";
  gui::require_display();
  gui::call([] { gui::open_window(kViewerWindow, gui::WindowMode::Normal); });
  window_made = true;
  step = "decoding and showing";
  std::int64_t frames = 0;
  try {
    do {
      ++frames;
      if (frames == 1)
        diag::line("First frame received: " + std::to_string(picture.width()) + "x" + std::to_string(picture.height()));
      if (int key = show(std::make_shared<Picture>(std::move(picture))); key != -1 && (key & 0xFF) == kQuitKey)
        return frames;
    } while (next(live, ends, picture));
  } catch (const EndedEarly&) {
  }
  return frames;
}

// The guarded part: errors are printed, never thrown. Whether a window was made.
bool run_guarded(const RtpViewerSpec& spec, std::uint32_t source) noexcept {
  bool window_made = false;
  const char* step = "opening the stream";
  try {
    const std::int64_t frames = show_stream(spec, source, step, window_made);
    diag::line("Total frames decoded: " + std::to_string(frames));
  } catch (const EndedEarly&) {
  } catch (const std::exception& e) {
    diag::line(std::string("Video stream error: ") + e.what());
    diag::error_line(std::string("rtp viewer: failed while ") + step + " (UDP port " + std::to_string(spec.port) +
                     "): " + e.what());
  } catch (...) {
    diag::line("Video stream error: unknown failure");
    diag::error_line(std::string("rtp viewer: unknown failure while ") + step);
  }
  return window_made;
}

}  // namespace

void run_rtp_viewer(const RtpViewerSpec& spec) {
  diag::line("Starting video stream on UDP port " + std::to_string(spec.port));
  check_rtp_port(spec.port);
  const std::uint32_t source = stream_source(spec.drone_ip);
  diag::line("Waiting for video data...");
  close_windows(run_guarded(spec, source));
  diag::line("Video stream closed");
}

}  // namespace tarvik::video
