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
  // The departed sender's numbers, with its SSRC restarted: nearer its old numbers than the new,
  // each counted from the number that sender sends next (the followed sender's next number, the one
  // its old newest had, is its own).
  if (departed_.known && ssrc == departed_.ssrc && ssrc == followed_.ssrc) {
    const int from_old = std::abs(ahead(seq, static_cast<std::uint16_t>(departed_.newest + 1)));
    const int from_new = std::abs(ahead(seq, static_cast<std::uint16_t>(followed_.numbers.newest + 1)));
    if (from_old <= kRestartJump && from_old < from_new) return Action::kDrop;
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

namespace {

bool marked(const std::vector<std::uint8_t>& q) noexcept { return (q[1] & 0x80) != 0; }
std::uint32_t stamp_of(const std::vector<std::uint8_t>& q) noexcept { return be32(q.data() + 4); }

// How far apart two timestamps are, either way, across the wrap.
std::uint32_t stamp_gap(std::uint32_t a, std::uint32_t b) noexcept { return std::min(a - b, b - a); }

// The packet carries a unit of a reference picture (nal_ref_idc not 0).
bool reference(const std::vector<std::uint8_t>& q) noexcept {
  std::size_t at = 0, end = 0;
  return payload(q.data(), q.size(), q.size(), &at, &end) && (q[at] & 0x60);
}

// The packet carries (a part of) an IDR slice: a single unit, a fragment of one, or one inside an
// aggregate.
bool carries_idr(const std::vector<std::uint8_t>& q) noexcept {
  std::size_t at = 0, end = 0;
  if (!payload(q.data(), q.size(), q.size(), &at, &end)) return false;
  const int type = q[at] & 0x1F;
  if (type == 5) return true;
  if (type == 28) return end > at + 1 && (q[at + 1] & 0x1F) == 5;
  if (type != 24) return false;
  for (at += 1; end >= at + 3;) {
    const std::size_t length = (std::size_t{q[at]} << 8) | q[at + 1];
    if ((q[at + 2] & 0x1F) == 5) return true;
    at += 2 + length;
  }
  return false;
}

// A picture a decoder can start from: an IDR slice in it, and it begins with parameter sets, an
// IDR unit or a delimiter (no part of its head lost).
bool keyframe(const std::vector<std::vector<std::uint8_t>>& packets) noexcept {
  if (packets.empty()) return false;
  const auto& first = packets.front();
  const int head = first_unit(first.data(), first.size(), first.size());
  return (head == 5 || head == 7 || head == 9) && std::any_of(packets.begin(), packets.end(), carries_idr);
}

}  // namespace

std::uint64_t PictureGate::digest(const Packet& q) noexcept {
  std::uint64_t h = 1469598103934665603ull;
  for (const std::uint8_t c : q) h = (h ^ c) * 1099511628211ull;
  return h;
}

bool PictureGate::far_in_time(const Packet& q) const noexcept {
  return stamps_count_ > 0 &&
         stamp_gap(stamp_of(q), stamps_[(stamps_at_ + stamps_.size() - 1) % stamps_.size()]) > kStampReach;
}

std::int64_t PictureGate::unwrap(std::uint16_t seq) const noexcept {
  return next_ + ahead(seq, static_cast<std::uint16_t>(next_));
}

void PictureGate::remember(std::uint32_t stamp) noexcept {
  stamps_[stamps_at_] = stamp;
  stamps_at_ = (stamps_at_ + 1) % stamps_.size();
  stamps_count_ = std::min(stamps_count_ + 1, stamps_.size());
}

bool PictureGate::recent(std::uint32_t stamp) const noexcept {
  return std::find(stamps_.begin(), stamps_.begin() + static_cast<std::ptrdiff_t>(stamps_count_), stamp) !=
         stamps_.begin() + static_cast<std::ptrdiff_t>(stamps_count_);
}

void PictureGate::hand(std::vector<Packet> picture, Out& out) {
  started_ = true;
  if (broken_) {
    if (!keyframe(picture)) {  // its references are gone
      ++out.dropped_pictures;
      out.dropped_packets += picture.size();
      return;
    }
    broken_ = false;
  }
  for (auto& q : picture) out.packets.push_back(std::move(q));
}

void PictureGate::drop_held(Out& out) {
  if (held_.empty()) return;
  ++out.dropped_pictures;
  out.dropped_packets += held_.size();
  next_ = held_.rbegin()->first + 1;
  scanned_ = next_ - 1;
  started_ = true;
  held_.clear();
  bytes_ = 0;
  skipping_ = false;
  broken_ = true;
}

void PictureGate::drop_apart(Out& out) {
  out.dropped_packets += apart_.packets.size();
  if (apart_.open) {
    if (apart_.ssrc != spoiled_ssrc_) spoiled_pictures_ = 0;
    spoiled_ssrc_ = apart_.ssrc;
    for (const auto& [k, q] : apart_.packets) note_spoiled(stamp_of(q));
  }
  apart_ = {};
}

void PictureGate::note_spoiled(std::uint32_t stamp) noexcept {
  if (spoiled_pictures_ == 0 || stamp != spoiled_stamp_) ++spoiled_pictures_;
  spoiled_stamp_ = stamp;
}

void PictureGate::note_far(std::uint32_t stamp) noexcept {
  if (far_pictures_ == 0 || stamp != far_stamp_) ++far_pictures_;
  far_stamp_ = stamp;
}

void PictureGate::open_apart(std::uint32_t ssrc, std::uint16_t seq, Out& out) {
  drop_apart(out);
  apart_.open = true;
  apart_.ssrc = ssrc;
  apart_.first = seq;
}

void PictureGate::take_apart(const std::uint8_t* packet, std::size_t n, std::uint16_t seq, std::int64_t now,
                             Out& out) {
  int at = ahead(seq, apart_.first);
  if (at < 0) {  // its first picture's head, reordered: held from there
    std::map<int, Packet> moved;
    for (auto& [k, q] : apart_.packets) moved.emplace(k - at, std::move(q));
    apart_.packets = std::move(moved);
    apart_.first = seq;
    at = 0;
  }
  if (apart_.packets.count(at)) return;  // the same again
  apart_.packets.emplace(at, Packet(packet, packet + n));
  apart_.bytes += n;
  if (held_packets() > kHeldPackets || held_bytes() > kHeldBytes) return drop_apart(out);
  if (apart_.key_end < 0 && (packet[1] & 0x80)) {
    // Its first picture, in sequence from its first packet.
    std::vector<Packet> first_picture;
    int expect = 0;
    for (const auto& [k, q] : apart_.packets) {
      if (k != expect) break;
      ++expect;
      first_picture.push_back(q);
      if (marked(q)) {
        // Followed only from its own keyframe: a decoder cannot start elsewhere.
        if (!keyframe(first_picture)) return drop_apart(out);
        apart_.key_end = k;
        // Then only once another of its pictures ended: one stray picture is no stream.
        for (auto it = apart_.packets.upper_bound(k); it != apart_.packets.end() && !apart_.ready; ++it)
          apart_.ready = marked(it->second);
        break;
      }
    }
  } else if (apart_.key_end >= 0 && at > apart_.key_end && (packet[1] & 0x80)) {
    apart_.ready = true;
  }
  // A number of its first picture lost (as for the followed sender): it is not taken from there;
  // its next keyframe opens it again.
  if (apart_.key_end < 0) {
    if (at == 0) apart_.whole = 0;  // its head came late: counted again
    while (apart_.packets.count(apart_.whole)) ++apart_.whole;
    if (apart_.packets.size() - static_cast<std::size_t>(apart_.whole) >= kReorder) return drop_apart(out);
    for (auto it = apart_.packets.upper_bound(apart_.whole); it != apart_.packets.end(); ++it)
      if (marked(it->second) && apart_.packets.count(it->first + 1)) return drop_apart(out);
  }
  take_over_apart(now, out);
}

void PictureGate::take_over_apart(std::int64_t now, Out& out) {
  // Not while the followed sender may be between pictures.
  if (!apart_.ready || now - last_ns_ < kSilenceNs) return;
  // A new camera, or the followed one restarted.
  drop_held(out);
  const std::uint32_t was = ssrc_;
  follow(apart_.ssrc, apart_.first);
  started_ = true;
  for (auto& [k, q] : apart_.packets) {
    bytes_ += q.size();
    marks_ = marks_ || marked(q);
    held_.emplace(next_ + k, std::move(q));
  }
  newest_ = held_.empty() ? newest_ : held_.rbegin()->first;
  if (!held_.empty()) newest_stamp_ = stamp_of(held_.rbegin()->second);
  // Its pictures dropped before its keyframe, the followed sender silent, were the stream's.
  if (spoiled_ssrc_ == ssrc_) out.dropped_pictures += spoiled_pictures_;
  if (was == ssrc_) out.dropped_pictures += far_pictures_;  // and those of its own far ahead
  spoiled_pictures_ = far_pictures_ = 0;
  apart_ = {};
  spoiled_ssrc_ = ssrc_;
  last_ns_ = now;
  pump(out);
}

void PictureGate::follow(std::uint32_t ssrc, std::int64_t first) {
  ssrc_ = ssrc;
  next_ = first;
  scanned_ = next_ - 1;
  newest_ = next_ - 1;
  stamps_count_ = 0;
  ahead_.clear();
  contested_.clear();
  far_own_ = {};
  key_at_ = key_end_ = -1;
  marks_ = false;
  skipping_ = false;
}

bool PictureGate::after_keyframe_ahead(std::int64_t at) {
  if (key_at_ < next_ || !held_.count(key_at_)) return false;
  while (held_.count(key_end_ + 1)) ++key_end_;
  return at - key_end_ <= std::int64_t{kWindow};
}

std::int64_t PictureGate::first_missing() const {
  std::int64_t k = std::max(next_, scanned_ + 1);
  while (held_.count(k)) ++k;
  return k;
}

bool PictureGate::in_order(std::int64_t at) const {
  for (std::int64_t k = std::max(next_, scanned_ + 1); k < at; ++k)
    if (!held_.count(k)) return false;
  return true;
}

std::int64_t PictureGate::next_due() const noexcept { return apart_.ready ? last_ns_ + kSilenceNs : -1; }

void PictureGate::idle(std::int64_t now, Out& out) { take_over_apart(now, out); }

bool PictureGate::lost() const {
  const bool head = held_.begin()->first == next_;
  const std::int64_t hole = head ? scanned_ + 1 : next_;
  const std::size_t before = static_cast<std::size_t>(hole - next_);  // all held
  if (held_.size() - before >= kReorder) return true;
  // The rest of a dropped picture missing before one that visibly begins (parameter sets, a
  // delimiter): nothing to wait for.
  const auto& q = held_.begin()->second;
  if (!head && skipping_ && (first_unit(q.data(), q.size(), q.size()) == 7 || first_unit(q.data(), q.size(), q.size()) == 9))
    return true;
  // A picture after the hole ended, and another began. A hole between pictures may be the head of
  // the picture after it: that one ending shows nothing.
  // Only a picture of the sender's own time (strays numbered ahead end nothing).
  const auto after = held_.upper_bound(hole);
  const std::uint32_t now_stamp = stamp_of(held_.begin()->second);
  for (auto it = after; it != held_.end(); ++it)
    if (marked(it->second) && held_.count(it->first + 1) && (head || stamp_of(it->second) != stamp_of(after->second)) &&
        stamp_gap(stamp_of(it->second), now_stamp) <= kStampReach)
      return true;
  return false;
}

void PictureGate::lose(Out& out) {
  const bool head = held_.begin()->first == next_;
  const std::int64_t hole = head ? scanned_ + 1 : next_;
  const int first = first_unit(held_.begin()->second.data(), held_.begin()->second.size(), held_.begin()->second.size());
  if (!head && (first == 7 || first == 9)) {
    // Parameter sets or a delimiter after the hole begin a picture: what is missing before is lost.
    next_ = held_.begin()->first;
    scanned_ = next_ - 1;
    broken_ = true;
    started_ = true;
    return;
  }
  // The picture of the first packet held goes, up to a packet of another timestamp or after its
  // marker (the rest of it still to come is dropped as it comes).
  const std::uint32_t s = stamp_of(held_.begin()->second);
  // More of a picture dropped already (a second hole in it): counted once.
  const bool again = skipping_ && s == skip_stamp_;
  bool ref = false, last_marked = false, bounded = false;
  std::int64_t last = next_ - 1;
  std::size_t count = 0;
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->first > hole && (stamp_of(it->second) != s || (last_marked && last == it->first - 1))) {
      bounded = last == it->first - 1;
      break;
    }
    ref = ref || reference(it->second);
    last_marked = marked(it->second);
    last = it->first;
    bytes_ -= it->second.size();
    ++count;
    it = held_.erase(it);
  }
  const bool boundary = !held_.empty();
  // Numbers between the dropped part and the next held packet stay due: they may be late (its
  // tail, or the next picture's head, which no picture goes on without).
  next_ = last + 1;
  scanned_ = last;
  started_ = true;
  skipping_ = !last_marked;
  skip_stamp_ = s;
  remember(s);
  if (!again) ++out.dropped_pictures;
  out.dropped_packets += count;
  // A lost reference, or a loss that may hold a whole picture or the head of the next.
  if (ref || !head || (boundary && !bounded)) broken_ = true;
}

void PictureGate::pump(Out& out) {
  while (!held_.empty()) {
    auto first = held_.begin();
    if (first->first == next_ && skipping_) {  // the rest of a lost picture
      if (stamp_of(first->second) == skip_stamp_) {
        skipping_ = !marked(first->second);
        ++out.dropped_packets;
        bytes_ -= first->second.size();
        held_.erase(first);
        scanned_ = next_++;
        continue;
      }
      skipping_ = false;
    }
    if (first->first != next_) {
      if (!lost()) return;
      lose(out);
      continue;
    }
    // One of a time far from the sender's last picture (a stray, numbered ahead) begins no picture
    // while the sender's own packet of that number may still come in its place.
    // One that came in order (no gap before it) is the sender's own, whatever its time (a camera
    // that paused, its clock going on).
    if (settled_ != next_ && far_in_time(first->second)) {
      if (ahead_.count(next_)) {
        if (held_.size() <= kReorder) return;
      } else {
        far_own_ = {true, next_, digest(first->second), stamps_[(stamps_at_ + stamps_.size() - 1) % stamps_.size()]};
      }
      settled_ = next_;
    }
    const std::uint32_t s = stamp_of(first->second);
    std::int64_t k = std::max(scanned_, next_ - 1), end = -1;
    bool unmarked_end = false;
    for (;;) {
      auto it = held_.find(k + 1);
      if (it == held_.end()) break;
      if (stamp_of(it->second) != s) {  // a sender that sets no marker
        // One that sets markers: a packet that came ahead may be a stray standing in the place
        // where this picture goes on (its own packet of that number takes the place).
        if (marks_ && ahead_.count(k + 1)) {
          scanned_ = k;
          if (!lost()) break;
          ahead_.erase(k + 1);  // no packet of its own took its place in time: it stands
        }
        end = k;
        unmarked_end = true;
        break;
      }
      ++k;
      if (marked(it->second)) {
        end = k;
        break;
      }
    }
    if (end < 0) {
      scanned_ = k;
      if (!lost()) return;
      lose(out);
      continue;
    }
    std::vector<Packet> picture;
    for (auto it = held_.begin(); it != held_.end() && it->first <= end;) {
      bytes_ -= it->second.size();
      picture.push_back(std::move(it->second));
      it = held_.erase(it);
    }
    next_ = end + 1;
    scanned_ = end;
    remember(s);
    if (unmarked_end) picture.back()[1] |= 0x80;  // its end, for those after the gate
    // Packets numbered far ahead with this picture's timestamp came with it: a stray that went ahead.
    const auto after = held_.find(next_);
    if (after == held_.end() || stamp_of(after->second) != s) {
      for (auto it = held_.begin(); it != held_.end();) {
        if (stamp_of(it->second) == s) {
          ++out.dropped_packets;
          bytes_ -= it->second.size();
          it = held_.erase(it);
        } else {
          ++it;
        }
      }
    }
    hand(std::move(picture), out);
  }
}

bool PictureGate::of_stream(const std::uint8_t* packet, std::size_t n) const noexcept {
  const bool stream = n >= 12 && (packet[0] >> 6) == 2 && !(packet[1] >= 192 && packet[1] <= 223) &&
                      (types_.empty() || std::find(types_.begin(), types_.end(),
                                                   static_cast<std::uint8_t>(packet[1] & 0x7F)) != types_.end());
  return stream && carried_unit(packet, n, n) >= 0;
}

void PictureGate::take(const std::uint8_t* packet, std::size_t n, std::int64_t now, Out& out) {
  if (!of_stream(packet, n)) {
    // RTCP goes on as it is; anything else brings the demuxer nothing (another payload type, an
    // empty keep-alive): dropped, so that it never holds the last picture's hand-over back.
    if (n >= 8 && (packet[0] >> 6) == 2 && packet[1] >= 192 && packet[1] <= 223) out.packets.emplace_back(packet, packet + n);
    return;
  }
  const std::uint32_t ssrc = be32(packet + 8), stamp = be32(packet + 4);
  const std::uint16_t seq = seq_of(packet);
  if (!followed_) {
    followed_ = true;
    follow(ssrc, seq);
    last_ns_ = now;
  } else if (!started_ && ssrc == ssrc_ && unwrap(seq) < next_ && next_ - unwrap(seq) <= std::int64_t{kWindow}) {
    // Nothing handed yet: the first packets came out of order; the stream begins at the earliest.
    next_ = unwrap(seq);
    scanned_ = next_ - 1;
  }
  if (ssrc == ssrc_ && (came_ns_ == 0 || (ahead(seq, came_seq_) > 0 && stamp != came_stamp_))) {
    came_ns_ = now;
    came_stamp_ = stamp;
  }
  if (ssrc == ssrc_ && (came_ns_ == now || ahead(seq, came_seq_) > 0)) came_seq_ = seq;
  const bool followed = ssrc == ssrc_ && unwrap(seq) >= next_ &&
                        (unwrap(seq) - first_missing() <= std::int64_t{kWindow} || after_keyframe_ahead(unwrap(seq)));
  // A restart held apart (the followed SSRC, numbered a little behind) runs on into the numbers the
  // old sender would send next: those going on from its own (nearer its time than the old
  // sender's) stay its own.
  const int in_apart = apart_.open && ssrc == apart_.ssrc ? ahead(seq, apart_.first) : -1;
  if (in_apart >= 0 && static_cast<std::size_t>(in_apart) < kHeldPackets &&
      (!followed || (!apart_.packets.empty() &&
                     in_apart <= apart_.packets.rbegin()->first + static_cast<int>(kReorder) &&
                     stamp_gap(stamp, stamp_of(apart_.packets.rbegin()->second)) < stamp_gap(stamp, newest_stamp_))))
    return take_apart(packet, n, seq, now, out);
  const bool begins_keyframe = first_unit(packet, n, n) == 7;
  // A packet just before what is held apart, its first picture not whole yet: that picture's head
  // came late (not a picture before a keyframe's parameter sets).
  if (apart_.open && ssrc == apart_.ssrc && !apart_.ready && !followed && in_apart < 0 &&
      in_apart >= -static_cast<int>(kReorder) &&
      (begins_keyframe || first_unit(apart_.packets.begin()->second.data(), apart_.packets.begin()->second.size(),
                                     apart_.packets.begin()->second.size()) != 7))
    return take_apart(packet, n, seq, now, out);
  if (followed) {
    const std::int64_t at = unwrap(seq);
    ahead_.erase(ahead_.begin(), ahead_.lower_bound(next_));
    contested_.erase(contested_.begin(), contested_.lower_bound(next_));
    if (contested_.count(at)) {
      ++out.dropped_packets;
      return;
    }
    if (auto same = held_.find(at); same != held_.end()) {
      // The same again; or another packet of that number: where the held one came with a gap
      // before it and this one comes in order, the held one was a stray.
      if (std::equal(same->second.begin(), same->second.end(), packet, packet + n)) return;
      if (!ahead_.count(at)) {
        // Two packets of a number held in order: one is a stray that guessed it; which, is unknown.
        // The number is a hole (its picture dropped whole), neither taken.
        bytes_ -= same->second.size();
        held_.erase(same);
        contested_.insert(at);
        if (far_own_.at == at) far_own_ = {};
        out.dropped_packets += 2;
        if (scanned_ >= at) scanned_ = at - 1;
        settled_ = settled_ == at ? -1 : settled_;
        last_ns_ = now;
        pump(out);
        return;
      }
      if (!in_order(at)) return;
      ahead_.erase(at);
      bytes_ += n - same->second.size();
      same->second.assign(packet, packet + n);
      ++out.dropped_packets;
    } else {
      if (apart_.open) drop_apart(out);  // the followed sender goes on: no other is taken
      spoiled_pictures_ = far_pictures_ = 0;
      if (!in_order(at)) ahead_.insert(at);  // (numbers running on from a stray too)
      if (at > newest_ + 1) {
        if (first_unit(packet, n, n) == 7) key_at_ = key_end_ = at;
      }
      if (at > newest_) newest_stamp_ = stamp;
      newest_ = std::max(newest_, at);
      held_.emplace(at, Packet(packet, packet + n));
      bytes_ += n;
    }
    last_ns_ = now;
    marks_ = marks_ || (packet[1] & 0x80);
    if (held_packets() > kHeldPackets || held_bytes() > kHeldBytes) drop_held(out);
    pump(out);
    return;
  }
  if (ssrc == ssrc_ && far_own_.known && unwrap(seq) == far_own_.at && unwrap(seq) < next_ &&
      stamp_gap(stamp, far_own_.stamp_before) <= kStampReach && digest(Packet(packet, packet + n)) != far_own_.digest) {
    // A packet of the sender's time numbered as the far one taken in order: that one may have been
    // a stray that guessed the number; the sender's own picture there is lost.
    far_own_ = {};
    broken_ = true;
    ++out.dropped_pictures;
    ++out.dropped_packets;
    if (next_ == unwrap(seq) + 1 && !(packet[1] & 0x80) && (held_.empty() || held_.begin()->first == next_)) {
      skipping_ = true;  // its rest is dropped as it comes
      skip_stamp_ = stamp;
      pump(out);
    }
    return;
  }
  if (ssrc == ssrc_ || ssrc == spoiled_ssrc_) {
    // Behind the number due (late) or far ahead, or a stray seen going on while the followed sender
    // did: taken only from parameter sets of a picture not seen lately (a restart, a new camera).
    if (!begins_keyframe || (ssrc == ssrc_ && recent(stamp))) {
      ++out.dropped_packets;
      if (ssrc != ssrc_) note_spoiled(stamp);
      // (a picture begun inside the window is counted with what is held)
      else if (unwrap(seq) >= next_ && (held_.empty() || stamp_of(held_.rbegin()->second) != stamp)) note_far(stamp);
      return;
    }
  }
  open_apart(ssrc, seq, out);
  take_apart(packet, n, seq, now, out);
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
