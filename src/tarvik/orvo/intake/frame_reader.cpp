#include "tarvik/orvo/intake/frame_reader.hpp"

#include <exception>
#include <type_traits>

#include "tarvik/core/diag.hpp"
#include "tarvik/orvo/intake/link_drone.hpp"
#include "tarvik/orvo/mavlink/mavlink_decode.hpp"
#include "tarvik/orvo/mavlink/mavlink_table.hpp"

namespace tarvik::orvo {

using mavlink::kMarkerV1;

bool frame_checksum_holds(std::span<const std::uint8_t> frame) noexcept {
  const std::size_t n = frame.size();
  if (n < FrameReader::kFrameOverhead || frame[0] != kMarkerV1 || n != frame[1] + FrameReader::kFrameOverhead) return false;
  const mavlink::MessageDef* def = mavlink::find_message(frame[5]);
  if (!def) return false;  // no checksum seed for an id the dialect lacks
  const std::uint16_t received = static_cast<std::uint16_t>(frame[n - 2] | (frame[n - 1] << 8));
  return received == mavlink::frame_crc(frame.data(), n - 2, def->crc_extra);
}

FrameReader::Turn::Turn(std::atomic<bool>& flag, const char* reader_name) : flag_(flag) {
  if (flag_.exchange(true, std::memory_order_acquire))
    throw RuntimeError(std::string(reader_name) + " is in use on another thread");
}

FrameReader::Hold::Hold(FrameReader& reader) : reader_(reader) {
  if (reader_.reading_.exchange(true, std::memory_order_acquire))
    throw RuntimeError(std::string(reader_.reader_name_) + " is in use on another thread");
  reader_.holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void FrameReader::Hold::here() noexcept { reader_.holder_.store(std::this_thread::get_id(), std::memory_order_relaxed); }

void FrameReader::Hold::away() noexcept { reader_.holder_.store(std::thread::id(), std::memory_order_relaxed); }

FrameReader::Hold::~Hold() {
  reader_.holder_.store(std::thread::id(), std::memory_order_relaxed);
  reader_.reading_.store(false, std::memory_order_release);
}

FrameReader::FrameReader(std::shared_ptr<system::Buffer> buffer, const char* reader_name)
    : buffer_(std::move(buffer)), reader_name_(reader_name), processors_(&StateProcessors::standard()) {
  if (!buffer_) throw ValueError(std::string(reader_name) + " needs a buffer");
}

void FrameReader::stop_get_msg() {
  stopped_.store(true);
  buffer_->set_timeout(0.0);
  buffer_->wake_up();
}

FrameReader::Counters FrameReader::counters() const {
  Counters c;
  c.messages = messages_.load();
  c.skipped_bytes = skipped_bytes_.load();
  c.false_starts = false_starts_.load();
  c.decode_errors = decode_errors_.load();
  c.processing_errors = processing_errors_.load();
  c.foreign_starts = foreign_starts_.load();
  return c;
}

std::size_t FrameReader::skip(std::size_t n) {
  skipped_bytes_.fetch_add(n, std::memory_order_relaxed);
  need_ = 0;
  return n;
}

FrameReader::Candidate FrameReader::mavlink_candidate(std::span<const std::uint8_t> view, std::size_t i) {
  const std::size_t have = view.size();
  if (i >= have || view[i] != kMarkerV1) return {};
  if (i + 1 >= have) return {false, i + 2};  // its length byte
  const std::size_t inner = view[i + 1] + kFrameOverhead;
  if (i + inner > have) return {false, i + inner};
  return {frame_checksum_holds(view.subspan(i, inner)), 0, inner};
}

std::size_t FrameReader::false_start() {
  false_starts_.fetch_add(1, std::memory_order_relaxed);
  return skip(1);
}

namespace {

// Where the payload begins in a version 1 frame, and where the id is.
constexpr std::size_t kPayloadAt = 6;
constexpr std::size_t kIdAt = 5;

// Whether a whole MAVLink frame of an id the dialect lacks begins at view[i].
bool whole_unknown(std::span<const std::uint8_t> view, std::size_t i) noexcept {
  if (i + kIdAt >= view.size() || view[i] != mavlink::kMarkerV1) return false;
  return i + view[i + 1] + FrameReader::kFrameOverhead <= view.size() && !mavlink::find_message(view[i + kIdAt]);
}

}  // namespace

// A real carrier's head, told from a false one. A frame carried in a text is data, and a head
// whose rest is late holds it kCarriedFrameBound; every other held frame gets kFalseStartBound.
// So a head holds the long bound only while nothing the reader knows says it is false: an id of
// the table, a length a real frame of that id can have (the table's, longer for a grown
// message, or one a good frame had), the drone's system as its heartbeat named it, the carried
// frame whole in one of its text or byte fields, a text NUL padded up to it. A real carrier
// split in transit passes every check, so a frame in its text never goes out as a frame of its
// own; a crafted head passes only by copying the drone's system and a length its carriers may
// have, and nothing on the stream tells it from a real one.
bool head_may_carry(std::span<const std::uint8_t> view, std::size_t p, std::size_t i, std::size_t n,
                    const CarrierFacts* facts, bool behind_carried) noexcept {
  if (p + kIdAt >= view.size() || view[p] != kMarkerV1 || i < p + kPayloadAt || n == 0) return false;
  const std::uint8_t id = view[p + kIdAt];
  const mavlink::MessageDef* def = mavlink::find_message(id);
  if (!def) return false;
  const std::size_t len = view[p + 1];
  if (len < def->payload_length && !(facts && facts->length_seen(id, view[p + 1]))) return false;
  if (facts && !facts->may_be_drones(view[p + 3])) return false;
  const std::size_t at = i - p - kPayloadAt;
  if (at + n > len) return false;
  for (const mavlink::FieldDef& f : def->fields) {
    const bool byte_array =
        f.array_length > 0 && (f.type == mavlink::WireType::UInt8 || f.type == mavlink::WireType::Int8);
    const auto from = static_cast<std::size_t>(f.offset), to = static_cast<std::size_t>(f.offset + f.size);
    if (!(f.is_char() || byte_array) || at < from || at >= to) continue;
    if (at + n > to) return false;
    if (f.is_char() && !behind_carried)
      for (std::size_t k = p + kPayloadAt + from; k < i; ++k)
        if (view[k] == 0) return false;
    return true;
  }
  return false;
}

bool FrameReader::carries(std::span<const std::uint8_t> view, std::size_t p, std::size_t i, const Candidate& c,
                          bool behind_carried) const noexcept {
  return c.holds && head_may_carry(view, p, i, c.len, &facts(), behind_carried);
}

CarrierFacts& FrameReader::facts() const noexcept { return drone_ ? drone_->carrier_facts() : own_facts_; }

void FrameReader::learn(std::span<const std::uint8_t> frame) noexcept {
  CarrierFacts& known = facts();
  known.learn_length(frame[kIdAt], frame[1]);
  if (frame[kIdAt] == CarrierFacts::kHeartbeatId) known.learn_system(frame[3]);
}

WaitClock::time_point FrameReader::held_since(std::span<const std::uint8_t>, std::size_t i, WaitClock::time_point now) {
  const std::uint64_t at = consumed_ + i;
  auto it = std::lower_bound(held_.begin(), held_.end(), at,
                             [](const auto& record, std::uint64_t place) { return record.first < place; });
  if (it != held_.end() && it->first == at) return it->second;
  if (held_.size() < kHeldRecords) {
    held_.insert(it, {at, now});
    return now;
  }
  auto oldest = now;
  for (const auto& record : held_) oldest = std::min(oldest, record.second);
  return oldest;
}

std::size_t FrameReader::incomplete_head(std::span<const std::uint8_t> view, CandidateTest candidate,
                                         bool mavlink_head) {
  // Whole datagrams: the rest of this head never comes.
  if (datagrams()) return skip(1);
  const auto now = this->now();
  if (false_start_at_ && now >= *false_start_at_)
    return false_start();  // its bytes did not come in time: the frame behind it goes first
  // Every frame behind the head gets its start time at its first sight, however many frames lie
  // before it: carried by a head that passes every check of a real carrier (carries) it gets the
  // long bound, elsewhere the short one, each counted from when a head first held that frame (so
  // a later head never starts its bound afresh). A head kept inside a frame that went out had its
  // wait: every frame behind it counts as outside its data, and a whole frame of an unknown id
  // behind it counts too (it cannot be checked), so that it holds no such frames for good.
  const bool kept = kept_at_ && *kept_at_ == consumed_;
  const bool may_carry = mavlink_head && !kept;
  std::optional<WaitClock::time_point> carried, outside;
  for (std::size_t i = 1; i < view.size(); ++i) {
    const Candidate c = candidate(view, i);
    if (!c.holds && !(kept && whole_unknown(view, i))) continue;
    const auto since = held_since(view, i, now);
    // A frame behind a carried one may follow that frame's zero bytes in the same text.
    auto& found = may_carry && carries(view, 0, i, c, carried.has_value()) ? carried : outside;
    found = std::min(found.value_or(since), since);
  }
  for (const auto& at : {outside ? std::optional(*outside + kFalseStartBound) : std::nullopt,
                         carried ? std::optional(*carried + kCarriedFrameBound) : std::nullopt})
    if (at && (!false_start_at_ || *at < *false_start_at_)) {
      false_start_at_ = at;
      bound_for_ = BoundFor::Held;
    }
  if (false_start_at_ && now >= *false_start_at_) return false_start();  // held long enough already
  need_ = view.size() + 1;  // looked at again as soon as any byte comes
  return 0;
}

template <class T>
std::size_t FrameReader::cut_mavlink(std::span<const std::uint8_t> view, mavlink::Codec& codec, CandidateTest candidate,
                                     std::optional<T>& out, Lines& lines) {
  if (view.size() < 2) {
    need_ = 2;
    return 0;
  }
  const std::size_t len = view[1] + kFrameOverhead;
  if (view.size() < len) return incomplete_head(view, candidate, true);
  // Whole: judged by its checksum; a bound set while it was not whole is over.
  if (false_start_at_ && bound_for_ != BoundFor::Pending && bound_for_ != BoundFor::Unfinished) false_start_at_.reset();
  const std::span<const std::uint8_t> frame = view.first(len);
  const bool checksum_holds = frame_checksum_holds(frame);
  bool bound_passed = false;
  std::size_t first_pending = 0;  // where the first frame begun inside it and not yet whole starts
  if (!checksum_holds && kept_at_ && *kept_at_ == consumed_) {
    // Kept inside a frame that went out, and no frame: its bytes went out with that one.
    kept_at_.reset();
    return skip(1);
  }
  if (!checksum_holds) {
    for (std::size_t i = 1; i < len; ++i) {
      const Candidate c = candidate(view, i);
      if (c.holds) return false_start();
      if (c.need != 0 && !first_pending) first_pending = i;
    }
    bool pending = first_pending != 0;
    // The pending frame is judged when its bytes come, unless a good frame beyond this one
    // is already there: then it was no frame, and nothing waits for it. A frame that the
    // text of a pending frame holds is that frame's data, not a frame beyond, until the
    // pending frame's bytes have not come within kCarriedFrameBound.
    // Whether the good frame `c` at view[i] is data of a frame begun at view[1, len) that is
    // not yet whole.
    const auto data_of_pending_frame = [&](std::size_t i, const Candidate& c) {
      for (std::size_t p = 1; p < len && p < i; ++p)
        if (p + 1 < view.size() && p + view[p + 1] + kFrameOverhead > view.size() && carries(view, p, i, c)) return true;
      return false;
    };
    bool beyond = false;
    for (std::size_t i = len; i < view.size() && !beyond && pending; ++i) {
      const Candidate c = candidate(view, i);
      beyond = c.holds && !data_of_pending_frame(i, c);
    }
    if (datagrams()) pending = false;  // the rest of a frame begun in a datagram never comes
    if (pending && !beyond) {
      // A frame begun inside it that its data may still complete: waited for a bound, the
      // carried frames' (from when a head first held one) or, with nothing behind it, the short
      // one, so that a last frame goes out whatever its bytes.
      const auto now = this->now();
      std::optional<WaitClock::time_point> at;
      for (std::size_t i = len; i < view.size(); ++i)
        if (candidate(view, i).holds) {
          const auto since = held_since(view, i, now);
          at = std::min(at.value_or(since + kCarriedFrameBound), since + kCarriedFrameBound);
        }
      if (at && (!false_start_at_ || bound_for_ == BoundFor::Unfinished)) {
        false_start_at_ = at;
        bound_for_ = BoundFor::Pending;
      } else if (!at && !false_start_at_) {
        false_start_at_ = now + kFalseStartBound;
        bound_for_ = BoundFor::Unfinished;
      }
      if (now >= *false_start_at_) beyond = bound_passed = true;
    }
    if (pending && !beyond) {
      need_ = view.size() + 1;
      return 0;
    }
    // No good frame starts inside it: delivered as it decodes, checksum and all.
  }
  // Its bound passed while a frame begun inside it was not yet whole: it goes out, and the
  // look goes on at that frame, which stays to be judged when its bytes come.
  const std::size_t used = bound_passed ? first_pending : len;
  if (bound_passed) kept_at_ = consumed_ + first_pending;
  false_start_at_.reset();
  need_ = 0;
  try {
    auto lock = codec.lock();
    if constexpr (std::is_same_v<T, Decoded>)
      out = std::make_shared<mavlink::Message>(mavlink::decode(frame, codec.signing_held(), nullptr, checksum_holds));
    else
      out = mavlink::decode(frame, codec.signing_held(), nullptr, checksum_holds);
  } catch (const mavlink::MAVError& e) {
    // The start byte may have been a false one: drop only it and look again.
    lines.emplace_back(e.what());
    count_decode_error();
    return skip(1);
  }
  if (checksum_holds) learn(frame);
  return used;
}

template std::size_t FrameReader::cut_mavlink(std::span<const std::uint8_t>, mavlink::Codec&, CandidateTest,
                                              std::optional<mavlink::Message>&, Lines&);
template std::size_t FrameReader::cut_mavlink(std::span<const std::uint8_t>, mavlink::Codec&, CandidateTest,
                                              std::optional<Decoded>&, Lines&);

void FrameReader::process(const MessagePtr& msg, system::Event* hub) const {
  const StateProcessors* processors = processors_.load();
  std::optional<system::State> reply = processors->process(msg->msg_id(), ReceivedCppMessage(msg, hub, hub != nullptr, drone_.get()));
  if (reply && hub) {
    const SysState kind = reply->state;
    hub->create_signal(kind, std::shared_ptr<const system::State>(std::make_shared<system::State>(std::move(*reply))));
  }
}

void FrameReader::print(const Lines& lines) {
  for (const std::string& l : lines) diag::line(l);
}

void FrameReader::processing_error(std::string_view what, const char* error) noexcept {
  processing_errors_.fetch_add(1, std::memory_order_relaxed);
  try {
    std::string text = "Telemetry intake: " + std::string(what) + " not processed";
    if (error) text += std::string(": ") + error;
    diag::error_line(text);
  } catch (...) {
    // Out of memory for the line: the count stands.
  }
}

}  // namespace tarvik::orvo
