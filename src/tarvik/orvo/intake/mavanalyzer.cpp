/*
 * Reads one message at a time from the head of the buffer view and hands it to an observer and
 * then to the state processor. look() does the cutting for both next() and next_shared(), which
 * differ only in how the message is handed back; its return value is the number of bytes used.
 * step() joins next_shared() to dispatch(), and run() repeats step() until the reader is stopped.
 */
#include "tarvik/orvo/intake/mavanalyzer.hpp"

#include "tarvik/core/diag.hpp"

namespace tarvik::orvo {

MavAnalyzer::MavAnalyzer(std::shared_ptr<system::Buffer> buffer, std::shared_ptr<mavlink::Codec> codec)
    : FrameReader(std::move(buffer), "MavAnalyzer"),
      codec_(codec ? std::move(codec) : std::make_shared<mavlink::Codec>()) {}

template <class T>
std::size_t MavAnalyzer::look(std::span<const std::uint8_t> view, std::optional<T>& out, Lines& lines) {
  if (view.empty()) return 0;
  if (view[0] != mavlink::kMarkerV1) {
    // Bytes that begin no frame are skipped, up to the next start byte in view.
    std::size_t n = 1;
    while (n < view.size() && view[n] != mavlink::kMarkerV1) ++n;
    // For the bytes 1, 2, start byte, n ends at 2, so the start byte is at the head of the next
    // look.
    return skip(n);
  }
  return cut_mavlink(view, *codec_, &FrameReader::mavlink_candidate, out, lines);
}

std::optional<mavlink::Message> MavAnalyzer::next(Until until) {
  return read<mavlink::Message>(
      until, [this](std::span<const std::uint8_t> view, std::optional<mavlink::Message>& out, Lines& lines) {
        return look(view, out, lines);
      },
      [](Lines&) {});
}

std::optional<MavAnalyzer::Decoded> MavAnalyzer::next_shared(Until until) {
  return read<Decoded>(
      until, [this](std::span<const std::uint8_t> view, std::optional<Decoded>& out, Lines& lines) {
        return look(view, out, lines);
      },
      [](Lines&) {});
}

void MavAnalyzer::dispatch(const MessagePtr& msg, system::Event* hub) {
  guarded(msg->type(), [&] {
    if (const Observer* observer = observer_.get()) (*observer)(msg);
    process(msg, hub);
  });
}

bool MavAnalyzer::step(system::Event* hub, Until until) {
  diag::LibraryVoice voice;  // the drone's texts are the library's, whichever thread reads them
  std::optional<Decoded> m = next_shared(until);
  if (!m) return false;
  // Only a filled optional reaches this line, so the dereference always has a message.
  dispatch(std::move(*m), hub);
  return true;
}

void MavAnalyzer::run(system::Event* hub) {
  while (!stopped()) step(hub);
}

}  // namespace tarvik::orvo
