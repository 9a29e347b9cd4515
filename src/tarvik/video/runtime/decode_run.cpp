#include "tarvik/video/runtime/decode_run.hpp"

#include <exception>

#include "tarvik/video/runtime/av.hpp"
#include "tarvik/video/runtime/live_video.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace tarvik::video {

namespace {

// How long the run waits on the slot before it looks at its stop flag again.
constexpr std::int64_t kRunSliceNs = 20'000'000;

// A live stream: the newest picture of the slot to the hooks, until the time-out or the stop.
void run_live(const RunSetup& setup, const std::shared_ptr<std::atomic<bool>>& stop, RunHooks& hooks,
              const std::function<void(const std::string&)>& fail) {
  auto stopped = [&] { return stop && stop->load(); };
  av::LiveVideo live({setup.live.rtp_port, setup.live.source, setup.live.payload_types, setup.timeout_s, setup.limit,
                      setup.whole_only, stop, {}});
  std::int64_t packets = 0, frames = 0;  // the counts already reported
  auto report = [&] {
    for (const std::int64_t now = live.skipped_packets(); packets < now; ++packets) hooks.skipped();
    for (const std::int64_t now = live.skipped_frames(); frames < now; ++frames) hooks.skipped_frame();
  };
  bool streaming = false;
  std::int64_t pictures_handed = 0;
  for (;;) {
    if (stopped()) return;
    Picture picture;
    bool whole = false;
    const av::LiveVideo::Got got = live.take(kRunSliceNs, picture, whole);
    report();
    if (got == av::LiveVideo::Got::kEnded) break;
    if (got != av::LiveVideo::Got::kPicture || stopped()) continue;
    if (!streaming) {
      hooks.state(StreamState::Connected);
      hooks.streaming();
      streaming = true;
    }
    hooks.picture(std::move(picture), whole);
    ++pictures_handed;
  }
  report();
  // The time-out ended a run that got packets of the stream but no picture: it says why (a
  // time-out without any packet is the plain end of a silent stream).
  if (!stopped() && pictures_handed == 0 && live.received() > 0)
    fail("No whole picture within the time-out: " + std::to_string(live.received()) + " video packets came, " +
         std::to_string(live.lost()) + " pictures lost, spoiled or waiting for a keyframe");
}

// An address (RTSP): every picture decoded, in order.
void run_input(const RunSetup& setup, const std::shared_ptr<std::atomic<bool>>& stop, RunHooks& hooks) {
  auto stopped = [&] { return stop && stop->load(); };
  OpenRequest open;
  open.url = setup.url;
  open.format = setup.format;
  open.options = setup.options;
  open.timeout_s = setup.timeout_s;
  open.stop = stop;
  open.limit = setup.limit;
  av::Input input(std::move(open));
  hooks.state(StreamState::Connected);
  const int index = input.first_video_stream();
  if (index < 0) throw RuntimeError("No video stream found");
  av::Decoder decoder(input.stream(index), setup.threaded_decoder, setup.limit);
  av::BgrConverter converter;
  hooks.streaming();
  av::Packet packet;
  bool more = true;
  while (more) {
    try {
      more = input.read(packet.get(), index);
    } catch (const StreamError&) {
      if (!input.timed_out()) throw;
      more = false;  // the time-out: the decoder hands over every picture it holds
    }
    if (stopped()) break;
    const bool accepted = decoder.send(more ? packet.get() : nullptr);
    packet.unref();
    if (!accepted) {
      hooks.skipped();
      continue;
    }
    bool rejected = false;
    while (AVFrame* picture = decoder.receive(&rejected)) {
      if (stopped()) break;
      if (!decoder.gate().admit(picture)) continue;
      const bool whole = decoder.intact(picture);
      if (!whole && setup.whole_only) {
        hooks.skipped_frame();
        continue;
      }
      hooks.picture(converter.convert(picture), whole);
    }
    if (rejected) hooks.skipped();
  }
}

}  // namespace

void run_decode(const RunSetup& setup, const std::shared_ptr<std::atomic<bool>>& stop, RunHooks& hooks) noexcept {
  auto stopped = [&] { return stop && stop->load(); };
  auto fail = [&](const std::string& message) {
    // A failure while stopping (an interrupted call surfacing as another error) ends quietly.
    if (!stopped()) hooks.failed(message);
  };
  try {
    hooks.state(StreamState::Connecting);
    if (!setup.setup_error.empty()) throw RuntimeError(setup.setup_error);
    if (setup.live.rtp_port > 0) run_live(setup, stop, hooks, fail);
    else run_input(setup, stop, hooks);
  } catch (const StreamError& e) {
    if (!e.interrupted()) fail(e.what());
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown failure");
  }
}

}  // namespace tarvik::video
