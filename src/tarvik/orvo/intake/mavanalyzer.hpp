// The frame reader: cuts MAVLink version 1 frames out of a receive buffer and decodes them; as
// the telemetry intake it hands each to an observer and its state processor and signals the reply
// on the hub, on the caller's thread without the GIL (docs/dev/intake.md):
//
//   MavAnalyzer reader(buffer);            // the buffer the receive threads fill
//   reader.set_observer(journal_hook);     // optional: every decoded message
//   reader.run(&hub);                      // until reader.stop_get_msg() (any thread)
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "tarvik/orvo/intake/frame_reader.hpp"

namespace tarvik::orvo {

class MavAnalyzer : public FrameReader {
 public:
  // Sees every decoded message before its state processor; runs on the reader's thread.
  using Observer = std::function<void(const MessagePtr&)>;

  // `codec` decodes (its signing state applies); a codec of the reader's own when null.
  explicit MavAnalyzer(std::shared_ptr<system::Buffer> buffer, std::shared_ptr<mavlink::Codec> codec = nullptr);

  // The next decoded message (a message of the dialect, or an unknown-id pseudo-message).
  // Blocks until one is complete in the buffer; nullopt once stopped, or when `until` passes
  // first. One thread at a time: RuntimeError while another thread is inside.
  std::optional<mavlink::Message> next(Until until = std::nullopt);
  // The same, shared from where it is decoded (what step() dispatches).
  std::optional<Decoded> next_shared(Until until = std::nullopt);

  // One message through the intake: observer, state processor, reply signalled on `hub`
  // (none when null). An error of the observer or the processor is printed as one line and
  // does not end the intake. False when no message came (stopped, or `until` passed).
  bool step(system::Event* hub, Until until = std::nullopt);
  // step() until stopped.
  void run(system::Event* hub);
  // The intake's handling of one decoded message (what step() does after next()).
  void dispatch(const MessagePtr& msg, system::Event* hub);

  void set_observer(Observer observer) { observer_.set(std::move(observer)); }
  const std::shared_ptr<mavlink::Codec>& codec() const noexcept { return codec_; }

 private:
  template <class T>
  std::size_t look(std::span<const std::uint8_t> view, std::optional<T>& out, Lines& lines);

  std::shared_ptr<mavlink::Codec> codec_;
  ObserverSlot<Observer> observer_;
};

}  // namespace tarvik::orvo
