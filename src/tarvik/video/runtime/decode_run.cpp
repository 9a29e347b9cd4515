#include "tarvik/video/runtime/decode_run.hpp"

#include <exception>

#include "tarvik/video/runtime/av.hpp"
#include "tarvik/video/runtime/hole_marks.hpp"
#include "tarvik/video/runtime/rtp_relay.hpp"
#include "tarvik/video/sdp.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace tarvik::video {

void run_decode(const RunSetup& setup, const std::shared_ptr<std::atomic<bool>>& stop, RunHooks& hooks) noexcept {
  std::string sdp_path;
  std::unique_ptr<av::RtpRelay> relay;  // before the input, which reads its channel
  std::unique_ptr<av::Input> input;
  auto stopped = [&] { return stop && stop->load(); };
  auto fail = [&](const std::string& message) {
    // A failure while stopping (an interrupted call surfacing as another error) ends quietly.
    if (!stopped()) hooks.failed(message);
  };
  std::int64_t pictures_handed = 0;
  // The time-out ended a run that got packets of the stream but no picture: it says why (a time-out
  // without any packet is the plain end of a silent stream).
  auto no_picture = [&] {
    if (stopped() || pictures_handed > 0 || !relay || relay->received() == 0) return;
    fail("No whole picture within the time-out: " + std::to_string(relay->received()) +
         " video packets came, " + std::to_string(relay->dropped()) +
         " of them lost or in pictures that lost a packet (or waiting for a keyframe)");
  };
  try {
    hooks.state(StreamState::Connecting);
    if (!setup.setup_error.empty()) throw RuntimeError(setup.setup_error);
    OpenRequest open{setup.url, setup.format, setup.options, setup.timeout_s, stop, {}, setup.limit};
    if (!setup.sdp.empty()) {
      sdp_path = write_temp_file(kSdpPrefix, kSdpSuffix, setup.sdp);
      hooks.sdp_created(sdp_path);
      open.url = sdp_path;
      open.format = "sdp";
      // The library owns the session's sockets; every datagram of an admitted source goes on, in
      // the order it came, each picture once whole (this receiver follows whatever sender comes,
      // with no reorder queue).
      relay = std::make_unique<av::RtpRelay>(sdp_path, setup.timeout_s, false, setup.whole_only);
    }
    input = std::make_unique<av::Input>(std::move(open), relay.get());
    hooks.state(StreamState::Connected);
    int index = input->first_video_stream();
    if (index < 0) throw RuntimeError("No video stream found");
    av::Decoder decoder(input->stream(index), setup.threaded_decoder, setup.limit);
    av::BgrConverter converter;
    av::LatestWins latest(relay.get());
    av::HoleMarks holes(relay.get());  // with every packet let through (not whole_only)
    hooks.streaming();

    av::Packet packet;
    bool more = true;
    std::int64_t lost = 0;     // the relay's losses already counted
    std::int64_t passed = 0;   // ... and its skipped pictures
    while (more) {
      const std::int64_t reading = av::LatestWins::clock_ns();
      try {
        more = input->read(packet.get(), index);
      } catch (const StreamError&) {
        if (!input->timed_out()) throw;
        more = false;  // the time-out: the decoder hands over every picture it holds
      }
      latest.waited(av::LatestWins::clock_ns() - reading);
      const bool ending = !more && input->timed_out();
      if (stopped()) break;
      // Packets the relay lost because this reader fell behind count as skipped.
      for (const std::int64_t now = relay ? relay->dropped() : 0; lost < now; ++lost) hooks.skipped();
      for (const std::int64_t now = relay ? relay->skipped_pictures() : 0; passed < now; ++passed) hooks.skipped_frame();
      if (more) holes.fed(packet.get());
      bool accepted = decoder.send(more ? packet.get() : nullptr);
      packet.unref();
      if (!accepted) {
        hooks.skipped();
        continue;
      }
      bool rejected = false;
      while (AVFrame* picture = decoder.receive(&rejected)) {
        if (stopped()) break;  // the rest of this packet's pictures are dropped
        if (!decoder.gate().admit(picture)) continue;
        // A picture that lost a packet, one the decoder had to patch (its packets were whole but
        // not the camera's own: a forged marker cut it short), and those decoded from them: not
        // whole, never handed with whole_only.
        const bool intact = decoder.intact(picture);
        const bool whole = !holes.spoiled(picture) && intact;
        if (!whole && setup.whole_only) {
          hooks.skipped_frame();
          continue;
        }
        // Latest wins: the callbacks get the newest picture, never a backlog (the pictures held
        // back for reordering come at the time-out only while still young).
        if (latest.stale(picture, ending)) {
          hooks.skipped_frame();
          continue;
        }
        const std::int64_t handed = av::LatestWins::clock_ns();
        hooks.picture(converter.convert(picture), whole);
        ++pictures_handed;
        latest.asked(av::LatestWins::clock_ns() - handed);  // the callbacks' time on it
      }
      if (rejected) hooks.skipped();
    }
    no_picture();
  } catch (const StreamError& e) {
    if (!e.interrupted()) fail(e.what());
    else no_picture();
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown failure");
  }
  try {
    input.reset();
    relay.reset();
  } catch (...) {
  }
  if (!sdp_path.empty()) {
    if (remove_if_present(sdp_path)) hooks.sdp_removed(sdp_path);
  }
}

}  // namespace tarvik::video
