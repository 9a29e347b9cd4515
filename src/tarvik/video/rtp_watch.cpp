#include "tarvik/video/rtp_watch.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <sstream>

namespace tarvik::video {

namespace {

std::uint32_t be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::uint16_t seq_of(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[2] << 8) | p[3]); }

// How far `a` runs ahead of `b` (negative: behind), across the wrap.
int ahead(std::uint16_t a, std::uint16_t b) noexcept {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b));
}

// Where an RTP packet's payload begins (`at`) and ends (`end`), as FFmpeg's demuxer takes them:
// past the CSRCs and a header extension, without the padding (its count in the last byte;
// ignored when it exceeds the packet). `n` bytes of the `size`-byte datagram are at hand: when
// the last byte is not, the most padding it could hold is assumed. False: no payload.
bool payload(const std::uint8_t* packet, std::size_t n, std::size_t size, std::size_t* at, std::size_t* end) noexcept {
  if (n < 12 || size < n) return false;
  std::size_t e = size;
  if (packet[0] & 0x20) {
    const std::size_t pad = n == size ? packet[size - 1] : std::min<std::size_t>(255, size - 12);
    if (size >= 12 + pad) e = size - pad;
  }
  std::size_t a = 12 + std::size_t{4} * (packet[0] & 0x0F);
  if (packet[0] & 0x10) {  // header extension: four bytes, then its length in 32-bit words
    if (n < a + 4 || e < a + 4) return false;
    a += 4 + std::size_t{4} * ((std::size_t{packet[a + 2]} << 8) | packet[a + 3]);
  }
  if (a >= e || a >= n) return false;
  *at = a;
  *end = std::min(e, n);
  return true;
}

// The type of the H.264 unit an RTP payload begins with as FFmpeg's depacketizer takes it (a
// single unit 1-23, an aggregate STAP-A 24 or a fragment FU-A 28), or -1: no payload, or a type
// it drops (undefined, other aggregates and fragments).
int carried_unit(const std::uint8_t* packet, std::size_t n, std::size_t size) noexcept {
  std::size_t at = 0, end = 0;
  if (!payload(packet, n, size, &at, &end)) return -1;
  const int type = packet[at] & 0x1F;
  return (type >= 1 && type <= 24) || type == 28 ? type : -1;
}

int first_unit(const std::uint8_t* packet, std::size_t n, std::size_t size) noexcept {
  std::size_t at = 0, end = 0;
  if (!payload(packet, n, size, &at, &end)) return -1;
  const int type = packet[at] & 0x1F;
  if (type == 28) return end > at + 1 && (packet[at + 1] & 0x80) ? packet[at + 1] & 0x1F : -1;
  if (type != 24) return type;
  // STAP-A: units of a 16-bit size each; an access unit delimiter first is passed over.
  at += 1;
  for (int unit = 0; unit < 2; ++unit) {
    if (end < at + 3) return -1;
    const std::size_t length = (std::size_t{packet[at]} << 8) | packet[at + 1];
    const int inner = packet[at + 2] & 0x1F;
    if (inner != 9 || unit == 1) return inner;
    at += 2 + length;
  }
  return -1;
}

}  // namespace

bool RtpWatch::of_stream(const std::uint8_t* head, std::size_t n) const noexcept {
  if (n < 12 || (head[0] >> 6) != 2) return false;
  // RTCP's packet types (200-204 with the marker bit's place) are no payload type of a stream.
  if (head[1] >= 192 && head[1] <= 223) return false;
  return std::find(types_.begin(), types_.end(), static_cast<std::uint8_t>(head[1] & 0x7F)) != types_.end();
}

bool RtpWatch::look(const std::uint8_t* head, std::size_t n, std::size_t size) noexcept {
  new_picture_ = false;
  if (!of_stream(head, n)) return false;
  // A packet without a unit the demuxer takes (a keep-alive, an undefined unit) changes nothing.
  if (carried_unit(head, n, size) < 0) return true;
  const std::uint32_t ssrc = be32(head + 8);
  const std::uint32_t stamp = be32(head + 4);
  const std::uint16_t seq = seq_of(head);
  // The sequence a reorder queue follows: the newest number it took, of whichever sender. A
  // number behind it is dropped as late.
  const bool seen_before = have_last_ && ssrc == last_ssrc_ && seq == last_seq_;
  if (!have_sender_) {
    have_sender_ = true;
    sender_ = ssrc;
    queue_seq_ = seq;
  } else if (!seen_before) {
    if (ahead(seq, queue_seq_) >= 0) {
      if (drops_late_ && ahead(seq, queue_seq_) > 1) ++gaps_;  // the queue waits for those between
      queue_seq_ = seq;
      sender_ = ssrc;
    } else if (drops_late_) {
      return true;
    }
  }
  const bool same_sender = have_last_ && ssrc == last_ssrc_;
  // The same packet again, or an older one of the same sender (repeated, or late): nothing new.
  // One far behind is the sender restarted (its numbers begun afresh): followed as new.
  if (same_sender && ahead(seq, last_seq_) <= 0 && ahead(seq, last_seq_) >= -kRestartJump) return true;
  // A picture begins with the first packet of a new timestamp, of another sender, or after the
  // packet that ended the last one (a sender whose timestamps stand still).
  new_picture_ = !same_sender || stamp != last_stamp_ || last_marker_;
  last_marker_ = (head[1] & 0x80) != 0;
  pictures_came_ = pictures_came_ || new_picture_;
  picture_ended_ = (head[1] & 0x80) != 0 && same_sender && seq == static_cast<std::uint16_t>(last_seq_ + 1);
  have_last_ = true;
  last_ssrc_ = ssrc;
  last_seq_ = seq;
  last_stamp_ = stamp;
  return true;
}

bool SenderRule::Numbers::add(std::uint16_t seq) noexcept {
  const std::size_t size = seen.size();
  if (!any) {
    any = true;
    newest = seq;
    std::fill(seen.begin(), seen.end(), false);
    seen[seq % size] = true;
    return true;
  }
  const int by = ahead(seq, newest);
  if (by > 0) {
    if (static_cast<std::size_t>(by) >= size) std::fill(seen.begin(), seen.end(), false);
    else
      for (int i = 1; i < by; ++i) seen[static_cast<std::uint16_t>(newest + i) % size] = false;
    newest = seq;
    seen[seq % size] = true;
    return true;
  }
  if (static_cast<std::size_t>(-by) >= size) return true;  // too old to tell
  if (seen[seq % size]) return false;
  seen[seq % size] = true;
  return true;
}

SenderRule::Candidate* SenderRule::candidate_of(std::uint32_t ssrc, std::uint16_t seq) noexcept {
  for (Candidate& c : candidates_)
    if (c.ssrc == ssrc && std::abs(ahead(seq, c.numbers.newest)) <= kRestartJump) return &c;
  return nullptr;
}

void SenderRule::drop_candidates() noexcept {
  candidates_.clear();
  held_bytes_ = 0;
}

bool SenderRule::hold(Candidate& c, const std::uint8_t* packet, std::size_t n, std::int64_t now) {
  const std::uint16_t seq = seq_of(packet);
  if (!c.numbers.add(seq)) return false;  // the same packet again
  c.last_ns = now;
  const std::uint32_t stamp = be32(packet + 4);
  if ((packet[1] & 0x80) && carried_unit(packet, n, n) >= 0 && (!c.stamped || stamp != c.ended_stamp)) {
    c.stamped = true;
    c.ended_stamp = stamp;
    ++c.pictures;
  }
  c.held.emplace_back(packet, packet + n);
  c.bytes += n;
  held_bytes_ += n;
  if (held_bytes_ > kHeldBytes) {  // no room: this candidate goes
    held_bytes_ -= c.bytes;
    candidates_.erase(candidates_.begin() + (&c - candidates_.data()));
    return false;
  }
  return true;
}

SenderRule::Action SenderRule::look(const std::uint8_t* packet, std::size_t n, std::int64_t now) {
  if (n < 12 || (packet[0] >> 6) != 2 || (packet[1] >= 192 && packet[1] <= 223)) return Action::kDrop;
  if (std::find(types_.begin(), types_.end(), static_cast<std::uint8_t>(packet[1] & 0x7F)) == types_.end())
    return Action::kDrop;
  const std::uint32_t ssrc = be32(packet + 8);
  const std::uint16_t seq = seq_of(packet);
  const bool unit = carried_unit(packet, n, n) >= 0;
  if (Candidate* c = candidate_of(ssrc, seq)) return hold(*c, packet, n, now) ? Action::kHold : Action::kDrop;
  if (!followed_.known) {
    if (!unit) return Action::kDrop;
    followed_.known = true;
    followed_.ssrc = ssrc;
    followed_.numbers.add(seq);
    followed_.last_ns = now;
    followed_.in_picture = !(packet[1] & 0x80);
    return Action::kForward;
  }
  // The departed sender's numbers, with its SSRC restarted: nearer its old numbers than the new.
  if (departed_.known && ssrc == departed_.ssrc && ssrc == followed_.ssrc) {
    const int from_old = std::abs(ahead(seq, departed_.newest));
    if (from_old <= kRestartJump && from_old < std::abs(ahead(seq, followed_.numbers.newest))) return Action::kDrop;
  }
  if (ssrc == followed_.ssrc) {
    const int by = ahead(seq, followed_.numbers.newest);
    if (by > 0) {  // going on (the reorder queue takes a jump ahead too)
      followed_.numbers.add(seq);
      if (unit) {
        followed_.last_ns = now;
        followed_.in_picture = !(packet[1] & 0x80);
        drop_candidates();
      }
      return Action::kForward;
    }
    // A late packet for the queue to place (or drop), once.
    if (by >= -kRestartJump) return followed_.numbers.add(seq) ? Action::kForward : Action::kDrop;
  }
  // A candidate begins with parameter sets: a decoder can start there, and no picture of it is
  // drawn onto another sender's.
  if (first_unit(packet, n, n) != 7) return Action::kDrop;
  if (candidates_.size() >= kCandidates) {
    auto quietest = std::min_element(candidates_.begin(), candidates_.end(),
                                     [](const Candidate& a, const Candidate& b) { return a.last_ns < b.last_ns; });
    held_bytes_ -= quietest->bytes;
    candidates_.erase(quietest);
  }
  candidates_.emplace_back();
  candidates_.back().ssrc = ssrc;
  candidates_.back().first_seq = seq;
  return hold(candidates_.back(), packet, n, now) ? Action::kHold : Action::kDrop;
}

bool SenderRule::rtcp_of_followed(const std::uint8_t* packet, std::size_t n) const noexcept {
  return followed_.known && n >= 8 && (packet[0] >> 6) == 2 && packet[1] >= 192 && packet[1] <= 223 &&
         be32(packet + 4) == followed_.ssrc;
}

std::int64_t SenderRule::next_due() const noexcept {
  for (const Candidate& c : candidates_)
    if (c.pictures >= kWholePictures) return followed_.last_ns + pause_ns_;
  return -1;
}

bool SenderRule::take_over(std::int64_t now, std::vector<std::vector<std::uint8_t>>* held, bool* fresh) {
  if (now - followed_.last_ns < pause_ns_) return false;
  Candidate* best = nullptr;
  for (Candidate& c : candidates_)
    if (c.pictures >= kWholePictures && (!best || c.pictures > best->pictures)) best = &c;
  if (!best) return false;
  // The same input only for another sender numbered a little ahead of the followed one (its
  // queue takes it in turn); one behind, or far ahead (FFmpeg's demuxer drops the first packet
  // after a jump of kDemuxerDropout), or a sender taken back gets an input of its own.
  const int by = ahead(best->first_seq, followed_.numbers.newest);
  *fresh = by <= 0 || by >= kDemuxerDropout / 2 || (departed_.known && best->ssrc == departed_.ssrc) ||
           followed_.in_picture;
  departed_ = {true, followed_.ssrc, followed_.numbers.newest};
  followed_.known = true;
  followed_.ssrc = best->ssrc;
  followed_.numbers = std::move(best->numbers);
  followed_.last_ns = best->last_ns;
  followed_.in_picture = !best->held.empty() && !(best->held.back()[1] & 0x80);
  *held = std::move(best->held);
  drop_candidates();
  return true;
}

bool PictureGate::whole(const Picture& p) noexcept {
  if (!p.marked || p.packets.empty() || seq_of(p.packets.back().data()) != p.marker_seq) return false;
  for (std::size_t i = 1; i < p.packets.size(); ++i)
    if (seq_of(p.packets[i].data()) != static_cast<std::uint16_t>(seq_of(p.packets[i - 1].data()) + 1)) return false;
  return true;
}

void PictureGate::start(const std::uint8_t* packet, std::size_t n) {
  current_ = {};
  current_.open = true;
  current_.ssrc = be32(packet + 8);
  current_.stamp = be32(packet + 4);
  add(packet, n);
}

void PictureGate::add(const std::uint8_t* packet, std::size_t n) {
  const std::uint16_t seq = seq_of(packet);
  auto& list = current_.packets;
  // In sequence order (from the back: packets mostly come in order); the same number twice once.
  auto at = list.end();
  while (at != list.begin()) {
    const int by = ahead(seq, seq_of(std::prev(at)->data()));
    if (by == 0) return;
    if (by > 0) break;
    --at;
  }
  list.emplace(at, packet, packet + n);
  current_.bytes += n;
  if (packet[1] & 0x80) {
    current_.marked = true;
    current_.marker_seq = seq;
  }
  std::size_t from = 0, end = 0;
  if (payload(packet, n, n, &from, &end) && (packet[from] & 0x60)) current_.reference = true;
}

void PictureGate::release(Out& out) {
  Picture p = std::move(current_);
  current_ = {};
  bool key = false;
  for (const auto& q : p.packets) {
    const int unit = first_unit(q.data(), q.size(), q.size());
    key = key || unit == 5 || unit == 7;
  }
  if (!key && (chain_broken_ || (sender_broken_ && p.ssrc == broken_ssrc_))) {  // its references are gone
    ++out.dropped_pictures;
    out.dropped_packets += p.packets.size();
    return;
  }
  if (key) {
    chain_broken_ = false;
    if (p.ssrc == broken_ssrc_) sender_broken_ = false;
  }
  handed_ = true;
  handed_ssrc_ = p.ssrc;
  for (auto& q : p.packets) out.packets.push_back(std::move(q));
}

void PictureGate::cut(Out& out) {
  Picture p = std::move(current_);
  current_ = {};
  ++out.dropped_pictures;
  out.dropped_packets += p.packets.size();
  if (!p.reference) return;
  // The decoder's own references lost, or only the stray sender's.
  if (!handed_ || p.ssrc == handed_ssrc_) {
    chain_broken_ = true;
  } else {
    sender_broken_ = true;
    broken_ssrc_ = p.ssrc;
  }
}

void PictureGate::take(const std::uint8_t* packet, std::size_t n, Out& out) {
  const bool stream = n >= 12 && (packet[0] >> 6) == 2 && !(packet[1] >= 192 && packet[1] <= 223) &&
                      (types_.empty() || std::find(types_.begin(), types_.end(),
                                                   static_cast<std::uint8_t>(packet[1] & 0x7F)) != types_.end());
  if (!stream || carried_unit(packet, n, n) < 0) {  // nothing of a picture: goes on as it is
    out.packets.emplace_back(packet, packet + n);
    return;
  }
  const std::uint32_t ssrc = be32(packet + 8), stamp = be32(packet + 4);
  const std::uint16_t seq = seq_of(packet);
  const bool of_current = current_.open && ssrc == current_.ssrc && stamp == current_.stamp &&
                          (!current_.marked || ahead(seq, current_.marker_seq) < 0);
  // The same sender's packet again or late (not far back: a restart), of a picture gone on or
  // dropped: it neither joins nor cuts the one in progress.
  const int by = seen_ && ssrc == seen_ssrc_ ? ahead(seq, seen_seq_) : 1;
  if (by <= 0 && by >= -kRestartJump && !of_current) return;
  if (by > 0 || by < -kRestartJump) {
    seen_ = true;
    seen_ssrc_ = ssrc;
    seen_seq_ = seq;
  }
  if (of_current) {
    add(packet, n);
  } else {
    if (current_.open) {
      // The same sender's next number: its picture ended whole without a marker.
      const bool ended = ssrc == current_.ssrc && !current_.marked &&
                         seq == static_cast<std::uint16_t>(seq_of(current_.packets.back().data()) + 1);
      if (ended) {
        current_.marked = true;
        current_.marker_seq = seq_of(current_.packets.back().data());
      }
      if (ended && whole(current_)) release(out);
      else cut(out);
    }
    start(packet, n);
  }
  if (current_.bytes > kPictureBytes) cut(out);
  else if (whole(current_)) release(out);
}

int first_unit_type(const std::uint8_t* packet, std::size_t n) noexcept { return first_unit(packet, n, n); }

std::vector<std::uint8_t> media_payload_types(const std::string& media_line) {
  std::vector<std::uint8_t> types;
  if (media_line.rfind("m=", 0) != 0) return types;
  std::istringstream fields(media_line.substr(2));
  std::string media, port, proto, format;
  if (!(fields >> media >> port >> proto)) return types;
  while (fields >> format) {
    if (format.empty() || format.size() > 3 || !std::all_of(format.begin(), format.end(), [](char c) {
          return c >= '0' && c <= '9';
        }))
      continue;
    const int t = std::stoi(format);
    if (t <= 127) types.push_back(static_cast<std::uint8_t>(t));
  }
  return types;
}

}  // namespace tarvik::video
