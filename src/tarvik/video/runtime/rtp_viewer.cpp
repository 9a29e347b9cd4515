#include "tarvik/video/runtime/rtp_viewer.hpp"

#include <cstdio>
#include <exception>

#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/video/runtime/av.hpp"
#include "tarvik/video/runtime/gui.hpp"
#include "tarvik/video/sdp.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace tarvik::video {

namespace {

constexpr int kQuitKey = 'q';

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

// How the demuxer's wait ended early: the link stopped, the caller interrupted, or neither
// (its time-out passed).
struct Ends {
  const RtpViewerSpec& spec;
  bool interrupted_hit = false;

  bool stopped() const { return spec.stop && spec.stop->load(); }
  bool interrupted() {
    if (interrupted_hit) return true;
    if (!spec.interrupted) return false;
    try {
      interrupted_hit = spec.interrupted();
    } catch (...) {
      interrupted_hit = true;
    }
    return interrupted_hit;
  }
};

// A demuxer wait cut short: by the link's stop ("Controller stopped") or the caller's interrupt,
// both a normal end (true); otherwise its time-out, an error (false).
bool ended_early(const StreamError& e, Ends& ends) {
  if (!e.interrupted()) return false;
  if (ends.stopped()) {
    diag::line("Controller stopped");
    return true;
  }
  return ends.interrupted();
}

// Shows one picture and polls the keyboard for 1 ms; the key, or -1.
int show(const std::shared_ptr<Picture>& image) {
  return gui::call([image] {
    gui::Shown shown{image->data(), image->height(), image->width(), 3, static_cast<std::size_t>(image->stride())};
    return gui::show(kViewerWindow, shown, 1, nullptr);
  });
}

// Closes every window of the toolkit. Nothing to do once the GUI thread has ended (it closed
// them), nor while no display can be had (no window exists then, and starting the toolkit
// without one could end the process).
void close_windows(bool window_made) {
  if (gui::GuiThread::instance().shut_down()) return;
  if (!window_made && !gui::display_problem().empty()) return;
  gui::call([] { gui::close_all_windows(); });
}

// The decode and show loop. Returns the frames shown; stops at q, the link's stop, the end of
// the input, or the caller's interrupt. Failures (the demuxer's time-out included) throw.
std::int64_t show_stream(av::Input& input, Ends& ends, PictureLimit limit) {
  int index = input.first_video_stream();
  if (index < 0) throw RuntimeError("No video stream found");
  av::Decoder decoder(input.stream(index), false, limit);
  av::BgrConverter converter;
  std::int64_t frames = 0;
  av::Packet packet;
  bool more = true;
  while (more) {
    try {
      more = input.read(packet.get(), index);
    } catch (const StreamError& e) {
      if (ended_early(e, ends)) return frames;
      throw;
    }
    bool accepted = decoder.send(more ? packet.get() : nullptr);
    packet.unref();
    if (!accepted) continue;  // a packet the decoder cannot use (joined mid-stream, a loss)
    bool rejected = false;
    while (AVFrame* picture = decoder.receive(&rejected)) {
      if (ends.stopped()) {
        diag::line("Controller stopped");
        return frames;
      }
      if (ends.interrupted()) return frames;
      if (!decoder.gate().admit(picture)) continue;
      ++frames;
      if (frames == 1)
        diag::line("First frame received: " + std::to_string(picture->width) + "x" + std::to_string(picture->height));
      auto image = std::make_shared<Picture>(converter.convert(picture));
      int key = show(image);
      if (key != -1 && (key & 0xFF) == kQuitKey) return frames;
    }
  }
  return frames;
}

std::string error_text(const std::exception& e, const RtpViewerSpec& spec) {
  if (auto* av_error = dynamic_cast<const StreamError*>(&e); av_error && av_error->interrupted())
    return "no video data within " + seconds_text(spec.timeout_s) + " s (" + e.what() + ")";
  return e.what();
}

// The guarded part: open, window, loop, the count. Errors are printed, never thrown.
bool run_guarded(const std::string& sdp_path, const RtpViewerSpec& spec, Ends& ends) noexcept {
  bool window_made = false;
  const char* step = "opening the stream";
  try {
    std::unique_ptr<av::Input> input;
    try {
      OpenRequest open;
      open.url = sdp_path;
      open.format = "sdp";
      open.options = {{"protocol_whitelist", "file,rtp,udp"},
                        {"flags", "low_delay"},
                      {"reorder_queue_size", "0"},
                      {"max_delay", "0"}};
      open.timeout_s = spec.timeout_s;
      open.stop = spec.stop;
      open.limit = PictureLimit{spec.max_width, spec.max_height};
      open.interrupted = [&ends] { return ends.interrupted(); };
      input = std::make_unique<av::Input>(std::move(open));
    } catch (const StreamError& e) {
      if (ended_early(e, ends)) return false;
      throw;
    }
    diag::line("Video stream opened, waiting for first frame...");
    step = "opening the window";
    gui::require_display();
    gui::call([] { gui::open_window(kViewerWindow, gui::WindowMode::Normal); });
    window_made = true;
    step = "decoding and showing";
    std::int64_t frames = show_stream(*input, ends, PictureLimit{spec.max_width, spec.max_height});
    diag::line("Total frames decoded: " + std::to_string(frames));
  } catch (const std::exception& e) {
    diag::line("Video stream error: " + error_text(e, spec));
    diag::error_line(std::string("rtp viewer: failed while ") + step + " (" + sdp_path + "): " + e.what());
  } catch (...) {
    diag::line("Video stream error: unknown failure");
    diag::error_line(std::string("rtp viewer: unknown failure while ") + step);
  }
  return window_made;
}

}  // namespace

void run_rtp_viewer(const RtpViewerSpec& spec) {
  diag::line("Starting video stream on UDP port " + std::to_string(spec.port));
  const std::string sdp = sdp_description(spec.port, spec.drone_ip);
  diag::line("SDP:\n" + sdp);
  const std::string sdp_path = write_temp_file(kSdpPrefix, kSdpSuffix, sdp);
  diag::line("SDP file: " + sdp_path);
  diag::line("Waiting for video data...");

  Ends ends{spec};
  bool window_made = run_guarded(sdp_path, spec, ends);

  std::exception_ptr close_failed;
  try {
    close_windows(window_made);
  } catch (...) {
    close_failed = std::current_exception();
  }
  remove_if_present(sdp_path);
  if (close_failed) std::rethrow_exception(close_failed);
  diag::line("Video stream closed");
}

}  // namespace tarvik::video
