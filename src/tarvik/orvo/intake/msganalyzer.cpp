/*
 * Cuts a mixed byte stream into MAVLink and UWB frames and passes them to the observer and, for
 * MAVLink, to the state processor. Each look() needs a whole head, prints it if asked, and lets
 * decide() choose the frame kind from the first bytes. A MAVLink head goes through route() to one
 * of two codecs, while a UWB frame is decoded on the spot. The number of bytes used drives the
 * loop: zero means wait for more, and `need_` tells how many. wait_ended() and look() share
 * `head_shown_`, which keeps a head from being printed twice.
 */
#include "tarvik/orvo/intake/msganalyzer.hpp"

#include "tarvik/orvo/commands/runtime_config.hpp"

#include "tarvik/core/diag.hpp"

namespace tarvik::orvo {

namespace {

using mavlink::kMarkerV1;

// Both codecs take the same system id and differ in the component id. The ids are read once, here;
// route() reads the current values again for each frame.
std::shared_ptr<mavlink::Codec> configured_codec(const char* component_key) {
  LiveValues& values = runtime_values();
  return std::make_shared<mavlink::Codec>(values.get("mavlink_system_id").to_int64(),
                                          values.get(component_key).to_int64());
}

// A byte that may begin a frame of either kind.
bool may_begin_frame(std::uint8_t b) noexcept {
  if (b == kMarkerV1) return true;
  // Only the header byte is compared, so a match is a possibility; the mark in the second byte
  // must still agree before the kind is known.
  for (const uwb::KindDef& k : uwb::received_kinds())
    if (k.header == b) return true;
  return false;
}

}  // namespace

// Empty when there is neither a message nor a UWB frame with a known kind.
std::string_view MsgAnalyzer::Received::type() const {
  if (message) return message->type();
  if (uwb && uwb->kind) return uwb->kind->name;
  return {};
}

MsgAnalyzer::MsgAnalyzer(std::shared_ptr<system::Buffer> buffer, std::shared_ptr<mavlink::Codec> mav,
                         std::shared_ptr<mavlink::Codec> mav_file)
    : FrameReader(std::move(buffer), "MsgAnalyzer"),
      mav_(mav ? std::move(mav) : configured_codec("mavlink_component_id")),
      mav_file_(mav_file ? std::move(mav_file) : configured_codec("mavlink_component_file_id")) {}

std::string MsgAnalyzer::head_text(std::span<const std::uint8_t> head) {
  std::string out = "[";
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(head[i]);
  }
  return out + "]";
}

// The system id must match before either component is tried. `source` is written only on a match,
// so the caller's value stands when nullptr is returned.
mavlink::Codec* MsgAnalyzer::route(std::uint8_t system, std::uint8_t component, Source& source) const {
  LiveValues& values = runtime_values();
  if (!(Value(static_cast<int>(system)) == values.get("mavlink_system_id"))) return nullptr;
  const Value comp(static_cast<int>(component));
  // With equal component ids the command component's codec takes the frame.
  if (comp == values.get("mavlink_component_id")) {
    source = Source::Command;
    return mav_.get();
  }
  if (comp == values.get("mavlink_component_file_id")) {
    source = Source::File;
    return mav_file_.get();
  }
  return nullptr;
}

// Answers with one of three results: an empty Candidate when no frame can begin at i, the view
// length needed when too few bytes are there to tell, or the outcome of the check with the frame's
// length. The needed length counts from the start of the view: with i = 3, a kind of 10 bytes and
// 8 bytes in view, it is 13.
MsgAnalyzer::Candidate MsgAnalyzer::candidate(std::span<const std::uint8_t> view, std::size_t i) {
  const std::size_t have = view.size();
  if (i >= have) return {};
  if (view[i] == kMarkerV1) return mavlink_candidate(view, i);
  if (!may_begin_frame(view[i])) return {};
  if (i + 1 >= have) return {false, i + 2};  // its mark
  const uwb::KindDef* kind = uwb::find_kind(view[i], view[i + 1]);
  if (!kind) return {};
  if (i + kind->len > have) return {false, i + kind->len};
  return {uwb::check_holds(*kind, view.subspan(i, kind->len)), 0, kind->len};
}

// Expects at least kHeadLen bytes, which look() makes sure of; the reads of view[3] and view[4]
// rely on it.
std::size_t MsgAnalyzer::decide(std::span<const std::uint8_t> view, std::optional<Received>& out, Lines& lines) {
  if (view[0] == kMarkerV1) {
    Source source = Source::Command;
    mavlink::Codec* codec = route(view[3], view[4], source);
    if (!codec) {
      // A frame of another sender, or a stray start byte: no UWB frame begins with it.
      count_foreign_start();
      return skip(1);
    }
    std::optional<Decoded> m;
    const std::size_t used = cut_mavlink(view, *codec, &MsgAnalyzer::candidate, m, lines);
    // Bytes can be used up without a message coming out, so `out` is filled only if there is one,
    // and the count is returned either way.
    if (m) out = Received{source, std::move(*m), nullptr};
    return used;
  }
  if (const uwb::KindDef* kind = uwb::find_kind(view[0], view[1])) {
    if (view.size() < kind->len) return incomplete_head(view, &MsgAnalyzer::candidate);
    // The whole frame is in view, so a length left from an earlier wait no longer applies.
    need_ = 0;
    const uwb::ByteSpan frame = view.first(kind->len);
    try {
      uwb::Decoded d = uwb::decode(frame, [&lines](std::string_view line) { lines.emplace_back(line); });
      auto f = std::make_shared<uwb::Frame>();
      f->kind = d.kind;
      // The bytes are copied because `frame` is only a view into memory that the result must
      // outlive.
      f->bytes.assign(frame.begin(), frame.end());
      f->state = std::move(d.state);
      out = Received{Source::Uwb, nullptr, std::move(f)};
      return kind->len;
    } catch (const uwb::UwbError& e) {
      lines.emplace_back(e.what());
      count_decode_error();
      return skip(1);
    }
  }
  // With heads printed, each skipped byte makes a new head that gets its own line, so bytes cannot
  // be skipped together.
  if (print_heads()) return skip(1);
  std::size_t n = 1;
  while (n < view.size() && !may_begin_frame(view[n])) ++n;
  return skip(n);
}

std::size_t MsgAnalyzer::look(std::span<const std::uint8_t> view, std::optional<Received>& out, Lines& lines) {
  if (view.size() < kHeadLen) {
    need_ = kHeadLen;
    return 0;
  }
  if (head_cleans_ != cleans_seen_) {  // the buffer was emptied: the head shown is gone
    head_cleans_ = cleans_seen_;
    head_shown_ = false;
  }
  if (print_heads() && !head_shown_) {
    std::copy(view.begin(), view.begin() + kHeadLen, head_.begin());
    lines.push_back(head_text(head_));
    head_shown_ = true;
  }
  const std::size_t used = decide(view, out, lines);
  // With no bytes used the same head is looked at again, so the flag stays set and the head is not
  // printed a second time.
  if (used) head_shown_ = false;  // the next look is at a new head
  return used;
}

void MsgAnalyzer::wait_ended(Lines& lines) {
  if (!print_heads()) return;
  // A `need_` above kHeadLen means the head was there and the rest of the frame was awaited.
  if (head_shown_ && need_ > kHeadLen) {
    // The head was looked at and the rest of its frame did not come: unless stopped, the
    // next look begins with that head again.
    if (!stopped()) {
      lines.push_back(head_text(head_));
      return;
    }
  } else {
    lines.emplace_back("None");  // the wait for a head ended empty
  }
  head_shown_ = false;
}

std::optional<MsgAnalyzer::Received> MsgAnalyzer::next(Until until) {
  return read<Received>(
      until,
      [this](std::span<const std::uint8_t> view, std::optional<Received>& out, Lines& lines) {
        return look(view, out, lines);
      },
      [this](Lines& lines) { wait_ended(lines); });
}

void MsgAnalyzer::dispatch(const Received& r, system::Event* hub) {
  guarded(r.type(), [&] {
    if (const Observer* observer = observer_.get()) (*observer)(r);
    // A UWB frame has no message and ends with the observer.
    if (r.message) process(r.message, hub);
  });
}

bool MsgAnalyzer::step(system::Event* hub, Until until) {
  diag::LibraryVoice voice;  // the drone's texts are the library's, whichever thread reads them
  std::optional<Received> r = next(until);
  if (!r) return false;
  dispatch(*r, hub);
  return true;
}

void MsgAnalyzer::run(system::Event* hub) {
  while (!stopped()) step(hub);
}

}  // namespace tarvik::orvo
