// The frame reader: cuts MAVLink version 1 frames out of a receive buffer, decodes them, and
// (as the telemetry intake) hands each message to an observer and to its state processor and
// signals the processor's reply on the hub. Everything runs on the caller's thread without
// the GIL; the link owns one reader per connection and runs it on its analysis thread:
//
//   MavAnalyzer reader(buffer);            // the buffer the receive threads fill
//   reader.set_observer(journal_hook);     // optional: every decoded message
//   reader.run(&hub);                      // until reader.stop_get_msg() (any thread)
//
// Bytes leave the buffer only once they are used: a frame after it has been decoded, a byte
// that begins no frame when it is skipped. A false start never costs a good frame: a frame
// whose checksum fails is dropped one byte at a time when another start byte inside it
// begins a frame whose checksum holds (the reader waits for that frame's bytes first).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tarvik/core/timeout.hpp"
#include "tarvik/orvo/mavlink_codec.hpp"
#include "tarvik/orvo/mavlink_message.hpp"
#include "tarvik/orvo/stateprocessor.hpp"
#include "tarvik/system/buffer.hpp"
#include "tarvik/system/event.hpp"

namespace tarvik::orvo {

class MavAnalyzer {
 public:
  using MessagePtr = std::shared_ptr<const mavlink::Message>;
  // Sees every decoded message before its state processor; runs on the reader's thread.
  using Observer = std::function<void(const MessagePtr&)>;
  using Until = std::optional<WaitClock::time_point>;

  struct Counters {
    std::uint64_t messages = 0;          // decoded and handed out
    std::uint64_t skipped_bytes = 0;     // bytes that began no frame, false starts included
    std::uint64_t false_starts = 0;      // start bytes dropped for a good frame inside them
    std::uint64_t decode_errors = 0;     // frames the codec rejected
    std::uint64_t processing_errors = 0; // observer or processor errors
  };

  // `codec` decodes (its signing state applies); a codec of the reader's own when null.
  explicit MavAnalyzer(std::shared_ptr<system::Buffer> buffer, std::shared_ptr<mavlink::Codec> codec = nullptr);
  MavAnalyzer(const MavAnalyzer&) = delete;
  MavAnalyzer& operator=(const MavAnalyzer&) = delete;

  // The next decoded message (a message of the dialect, or an unknown-id pseudo-message).
  // Blocks until one is complete in the buffer; nullopt once stopped, or when `until` passes
  // first. One thread at a time: RuntimeError while another thread is inside.
  std::optional<mavlink::Message> next(Until until = std::nullopt);

  // One message through the intake: observer, state processor, reply signalled on `hub`
  // (none when null). An error of the observer or the processor is printed as one line and
  // does not end the intake. False when no message came (stopped, or `until` passed).
  bool step(system::Event* hub, Until until = std::nullopt);
  // step() until stopped.
  void run(system::Event* hub);
  // The intake's handling of one decoded message (what step() does after next()).
  void dispatch(const MessagePtr& msg, system::Event* hub);

  // Ends the reading for good, from any thread: a reader blocked on the buffer returns at
  // once. The buffer's time-out stays 0 afterwards.
  void stop_get_msg();
  bool stopped() const noexcept { return stopped_.load(); }

  void set_observer(Observer observer);
  // The processors the intake dispatches to (the library's table by default); the table must
  // outlive the reader.
  void set_processors(const StateProcessors& processors);

  const std::shared_ptr<system::Buffer>& buffer() const noexcept { return buffer_; }
  const std::shared_ptr<mavlink::Codec>& codec() const noexcept { return codec_; }
  Counters counters() const;

 private:
  struct InnerCheck {
    bool false_start = false;
    std::size_t need = 0;  // bytes to wait for before deciding; 0: decided
  };
  static InnerCheck check_inner(std::span<const std::uint8_t> view, std::size_t len);

  std::shared_ptr<system::Buffer> buffer_;
  std::shared_ptr<mavlink::Codec> codec_;
  std::atomic<bool> stopped_{false};
  std::atomic<const StateProcessors*> processors_;
  // The observer in use, read without a lock on every message. Every observer ever set is
  // kept until the reader goes, so a message in flight never sees one destroyed.
  std::atomic<const Observer*> observer_{nullptr};
  std::mutex observers_mutex_;
  std::vector<std::unique_ptr<const Observer>> observers_;
  std::atomic<std::uint64_t> messages_{0}, skipped_bytes_{0}, false_starts_{0}, decode_errors_{0},
      processing_errors_{0};
  std::atomic<bool> reading_{false};  // a thread is inside next()
  std::size_t need_ = 0;  // bytes the head needs before the next look (the reading thread's)
};

// Whether a complete version 1 frame of a known message carries the checksum its bytes give.
bool frame_checksum_holds(std::span<const std::uint8_t> frame) noexcept;

}  // namespace tarvik::orvo
