#include "tarvik/orvo/mavanalyzer.hpp"

#include <algorithm>
#include <exception>

#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/orvo/mavlink_decode.hpp"
#include "tarvik/orvo/mavlink_table.hpp"

namespace tarvik::orvo {

namespace {

using mavlink::kMarkerV1;

constexpr std::size_t kHeadLen = 5;       // marker, length, seq, system, component
constexpr std::size_t kFrameOverhead = 8;  // header, message id and checksum around the payload

std::uint64_t relaxed_add(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) {
  return c.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace

bool frame_checksum_holds(std::span<const std::uint8_t> frame) noexcept {
  const std::size_t n = frame.size();
  if (n < kFrameOverhead || frame[0] != kMarkerV1 || n != frame[1] + kFrameOverhead) return false;
  const mavlink::MessageDef* def = mavlink::find_message(frame[5]);
  if (!def) return false;  // no checksum seed for an id the dialect lacks
  const std::uint16_t received = static_cast<std::uint16_t>(frame[n - 2] | (frame[n - 1] << 8));
  return received == mavlink::frame_crc(frame.data(), n - 2, def->crc_extra);
}

MavAnalyzer::MavAnalyzer(std::shared_ptr<system::Buffer> buffer, std::shared_ptr<mavlink::Codec> codec)
    : buffer_(std::move(buffer)),
      codec_(codec ? std::move(codec) : std::make_shared<mavlink::Codec>()),
      processors_(&StateProcessors::standard()) {
  if (!buffer_) throw ValueError("MavAnalyzer needs a buffer");
}

MavAnalyzer::InnerCheck MavAnalyzer::check_inner(std::span<const std::uint8_t> view, std::size_t len) {
  InnerCheck r;
  const std::uint8_t* b = view.data();
  const std::size_t have = view.size();
  for (std::size_t i = 1; i < len; ++i) {
    if (b[i] != kMarkerV1) continue;
    std::size_t need = 0;
    if (i + 1 >= have) {
      need = i + 2;  // its length byte
    } else {
      const std::size_t inner = b[i + 1] + kFrameOverhead;
      if (i + inner > have) need = i + inner;
      else if (frame_checksum_holds({b + i, inner})) return InnerCheck{true, 0};
    }
    if (need && (!r.need || need < r.need)) r.need = need;
  }
  return r;
}

std::optional<mavlink::Message> MavAnalyzer::next(Until until) {
  // The reading state belongs to one thread at a time; a second one is turned away.
  if (reading_.exchange(true, std::memory_order_acquire)) throw RuntimeError("the frame reader is in use on another thread");
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false, std::memory_order_release); }
  } release{reading_};
  for (;;) {
    if (stopped()) return std::nullopt;
    std::optional<mavlink::Message> out;
    std::string error;
    // One pass over the head of the buffer, in place, under the buffer's lock: returns the
    // bytes used (skipped or decoded), 0 when more must arrive first.
    auto pass = [&](std::span<const std::uint8_t> view) -> std::size_t {
      const std::size_t have = view.size();
      const std::uint8_t* b = view.data();
      if (b[0] != kMarkerV1) {
        // Bytes that begin no frame are skipped, up to the next start byte in view.
        std::size_t skip = 1;
        while (skip < have && b[skip] != kMarkerV1) ++skip;
        relaxed_add(skipped_bytes_, skip);
        need_ = 0;
        return skip;
      }
      const std::size_t len = b[1] + kFrameOverhead;
      if (have < len) {
        need_ = len;
        return 0;
      }
      std::span<const std::uint8_t> frame(b, len);
      const bool checksum_holds = frame_checksum_holds(frame);
      if (!checksum_holds) {
        InnerCheck inner = check_inner(view, len);
        if (inner.false_start) {
          relaxed_add(skipped_bytes_);
          relaxed_add(false_starts_);
          need_ = 0;
          return 1;
        }
        if (inner.need) {
          need_ = inner.need;
          return 0;
        }
        // No good frame starts inside it: delivered as it decodes, checksum and all.
      }
      need_ = 0;
      try {
        auto lock = codec_->lock();
        out = mavlink::decode(frame, *codec_->signing(), nullptr, checksum_holds);
      } catch (const mavlink::MAVError& e) {
        // The start byte may have been a false one: drop only it and look again.
        error = e.what();
        relaxed_add(skipped_bytes_);
        relaxed_add(decode_errors_);
        return 1;
      }
      relaxed_add(messages_);
      return len;
    };
    if (!buffer_->consume_with(std::max(kHeadLen, need_), pass, until)) {
      // A wait that ended by the buffer's time-out (or a stop) starts the next pass.
      if (until && WaitClock::now() >= *until) return std::nullopt;
      continue;
    }
    if (!error.empty()) diag::line(error);
    if (out) return out;
  }
}

void MavAnalyzer::dispatch(const MessagePtr& msg, system::Event* hub) {
  const Observer* observer = observer_.load(std::memory_order_acquire);
  try {
    if (observer) (*observer)(msg);
    const StateProcessors* processors = processors_.load();
    std::optional<system::State> reply = processors->process(msg->msg_id(), ReceivedCppMessage(msg, hub, hub != nullptr));
    if (reply && hub) {
      SysState kind = reply->state;
      hub->create_signal(kind, std::shared_ptr<const system::State>(std::make_shared<system::State>(std::move(*reply))));
    }
  } catch (const std::exception& e) {
    relaxed_add(processing_errors_);
    diag::error_line("Telemetry intake: " + std::string(msg->type()) + " not processed: " + e.what());
  } catch (...) {
    relaxed_add(processing_errors_);
    diag::error_line("Telemetry intake: " + std::string(msg->type()) + " not processed");
  }
}

bool MavAnalyzer::step(system::Event* hub, Until until) {
  std::optional<mavlink::Message> m = next(until);
  if (!m) return false;
  dispatch(std::make_shared<const mavlink::Message>(std::move(*m)), hub);
  return true;
}

void MavAnalyzer::run(system::Event* hub) {
  while (!stopped()) step(hub);
}

void MavAnalyzer::stop_get_msg() {
  stopped_.store(true);
  buffer_->set_timeout(0.0);
  buffer_->wake_up();
}

void MavAnalyzer::set_observer(Observer observer) {
  if (!observer) {
    observer_.store(nullptr, std::memory_order_release);
    return;
  }
  std::lock_guard<std::mutex> lock(observers_mutex_);
  observers_.push_back(std::make_unique<const Observer>(std::move(observer)));
  observer_.store(observers_.back().get(), std::memory_order_release);
}

void MavAnalyzer::set_processors(const StateProcessors& processors) { processors_.store(&processors); }

MavAnalyzer::Counters MavAnalyzer::counters() const {
  Counters c;
  c.messages = messages_.load();
  c.skipped_bytes = skipped_bytes_.load();
  c.false_starts = false_starts_.load();
  c.decode_errors = decode_errors_.load();
  c.processing_errors = processing_errors_.load();
  return c;
}

}  // namespace tarvik::orvo
