#include "tarvik/video/depacketizer.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace tarvik::video {

namespace {

constexpr std::uint8_t kAnnexBStart[4] = {0, 0, 0, 1};
constexpr int kStapAUnit = 24;
constexpr int kFuAUnit = 28;

std::uint64_t packet_digest(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h ^ n;
}

}  // namespace

int payload_unit_type(const std::uint8_t* payload, std::size_t n) noexcept {
  if (n == 0) return -1;
  const int type = payload[0] & 0x1f;
  if (type == kStapAUnit) return n >= 4 && ((payload[1] << 8) | payload[2]) > 0 ? payload[3] & 0x1f : -1;
  if (type == kFuAUnit) return n >= 2 && (payload[1] & 0x80) ? payload[1] & 0x1f : -1;
  return type;
}

H264Depacketizer::H264Depacketizer(std::vector<std::uint8_t> payload_types)
    : H264Depacketizer(std::move(payload_types), Limits{}) {}

H264Depacketizer::H264Depacketizer(std::vector<std::uint8_t> payload_types, Limits limits)
    : types_(std::move(payload_types)), limits_(limits) {
  if (limits_.reorder == 0) limits_.reorder = 1;
}

bool H264Depacketizer::parse(const std::uint8_t* p, std::size_t n, Rtp& rtp) noexcept {
  if (n < 12 || (p[0] >> 6) != 2) return false;
  std::size_t head = 12 + std::size_t{4} * (p[0] & 0x0f);
  if (head > n) return false;
  if (p[0] & 0x10) {  // header extension
    if (head + 4 > n) return false;
    head += 4 + std::size_t{4} * ((p[head + 2] << 8) | p[head + 3]);
    if (head > n) return false;
  }
  std::size_t end = n;
  if (p[0] & 0x20) {  // padding, counted by the last byte (itself included)
    const std::size_t pad = p[n - 1];
    if (pad == 0 || pad > n - head) return false;
    end = n - pad;
  }
  rtp.marker = (p[1] & 0x80) != 0;
  rtp.type = p[1] & 0x7f;
  rtp.seq = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
  rtp.stamp = (std::uint32_t{p[4]} << 24) | (std::uint32_t{p[5]} << 16) | (std::uint32_t{p[6]} << 8) | p[7];
  rtp.ssrc = (std::uint32_t{p[8]} << 24) | (std::uint32_t{p[9]} << 16) | (std::uint32_t{p[10]} << 8) | p[11];
  rtp.payload = head;
  rtp.size = end - head;
  return true;
}

bool H264Depacketizer::may_bring_pictures(std::uint32_t ssrc) const noexcept {
  if (!followed_.active || followed_.ssrc == ssrc) return true;
  return std::any_of(candidates_.begin(), candidates_.end(),
                     [&](const Stream& c) { return c.ssrc == ssrc && c.started; });
}

std::size_t H264Depacketizer::held_packets() const noexcept {
  std::size_t n = followed_.held.size();
  for (const auto& c : candidates_) n += c.held.size();
  return n;
}

std::int64_t H264Depacketizer::unwrap(const Stream& s, std::uint16_t seq) const noexcept {
  const auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - static_cast<std::uint16_t>(s.newest)));
  return s.newest + d;
}

bool H264Depacketizer::near(const Stream& s, std::uint16_t seq) const noexcept {
  const std::int64_t k = unwrap(s, seq);
  return k - s.newest <= kFar && s.newest - k <= kFar;
}

bool H264Depacketizer::begins_picture(const Held& h) const noexcept {
  const int t = payload_unit_type(h.data.data() + h.rtp.payload, h.rtp.size);
  return t == 7 || t == 9;
}

void H264Depacketizer::drop_stream(Stream& s) noexcept {
  if (s.active && &s != &followed_) counts_.foreign += s.packets;
  s.packets = 0;
  for (const auto& [k, h] : s.held) held_bytes_ -= h.data.size();
  s.held.clear();
  s.conflicted.clear();
  s.pending.clear();
  s.active = false;
}

void H264Depacketizer::take(const std::uint8_t* packet, std::size_t n, std::int64_t now,
                            std::vector<Picture>& out) {
  Rtp rtp;
  if (!parse(packet, n, rtp) || std::find(types_.begin(), types_.end(), rtp.type) == types_.end()) {
    ++counts_.not_stream;
    return;
  }
  auto c = std::find_if(candidates_.begin(), candidates_.end(),
                        [&](const Stream& s) { return s.ssrc == rtp.ssrc && near(s, rtp.seq); });
  // The followed sender's packet: near its numbers, not far behind what was handed (a restart of
  // its SSRC numbered just behind is another stream), nor nearer a restart's numbers.
  const auto distance = [&](const Stream& s) { return std::abs(unwrap(s, rtp.seq) - s.newest); };
  if (followed_.active && rtp.ssrc == followed_.ssrc && near(followed_, rtp.seq) &&
      unwrap(followed_, rtp.seq) >= followed_.next - kBehind &&
      (c == candidates_.end() || distance(followed_) <= distance(*c))) {
    if (unwrap(followed_, rtp.seq) >= followed_.next) {
      // The followed sender goes on: no other is in sight for it.
      for (auto& other : candidates_) drop_stream(other);
      candidates_.clear();
      followed_.last_ns = now;
    }
    put(followed_, packet, n, rtp, now, out);
    return;
  }
  if (c == candidates_.end()) {
    if (candidates_.size() >= kCandidates) {
      drop_stream(*std::min_element(candidates_.begin(), candidates_.end(),
                                    [](const Stream& x, const Stream& y) { return x.last_ns < y.last_ns; }));
      candidates_.erase(std::find_if(candidates_.begin(), candidates_.end(), [](const Stream& x) { return !x.active; }));
    }
    Stream fresh;
    fresh.active = true;
    fresh.ssrc = rtp.ssrc;
    fresh.newest = fresh.next = rtp.seq;
    candidates_.push_back(std::move(fresh));
    c = candidates_.end() - 1;
  }
  c->last_ns = now;
  if (!c->ready) {
    // The pictures it begins before its keyframe's end: lost, should it be followed.
    if (c->begun == 0 || rtp.stamp != c->seen_stamp || c->seen_marker) ++c->begun;
    c->seen_stamp = rtp.stamp;
    c->seen_marker = rtp.marker;
  }
  put(*c, packet, n, rtp, now, c->pending);
  if (c->dead) {
    // Its picture was no whole keyframe: what it holds goes, and it waits for a head again
    // (the pictures it began still count, should it be followed).
    counts_.foreign += c->packets;
    c->packets = 0;
    for (const auto& [k, h] : c->held) held_bytes_ -= h.data.size();
    c->held.clear();
    c->conflicted.clear();
    c->pending.clear();
    c->started = c->ready = c->ready_known = c->dead = false;
    return;
  }
  if (c->ready && !c->ready_known) {
    c->ready_known = true;
    c->ready_ns = now;
  }
  // The first sender is taken at its whole keyframe. Another replaces it once the followed one
  // has been silent `silence_ns` and it has gone on that long since its keyframe: one keyframe
  // or a burst of pictures in a pause is no new camera.
  if (c->ready && (!followed_.active || (now - followed_.last_ns >= limits_.silence_ns &&
                                         now - c->ready_ns >= limits_.silence_ns)))
    take_over(*c, out);
}

void H264Depacketizer::finish(std::vector<Picture>& out) {
  give_up(out);
  // Nobody came back: the newest sender that brought a whole keyframe is the new camera.
  Stream* newest = nullptr;
  for (auto& c : candidates_)
    if (c.ready && (!newest || c.last_ns > newest->last_ns)) newest = &c;
  if (newest) take_over(*newest, out);
}

void H264Depacketizer::give_up(std::vector<Picture>& out) {
  if (!followed_.active || followed_.held.empty()) return;
  giving_up_ = true;
  pump(followed_, out);
  giving_up_ = false;
}

void H264Depacketizer::take_over(Stream& c, std::vector<Picture>& out) {
  const auto index = static_cast<std::size_t>(&c - candidates_.data());
  for (auto& p : c.pending) out.push_back(std::move(p));
  c.pending.clear();
  c.ready = false;
  counts_.packets += c.packets;
  // Replacing a sender, lost: its pictures before its keyframe (begun, the keyframe's own not
  // counted), and the old sender's picture left unfinished.
  if (followed_.active) {
    if (c.begun > 1) counts_.lost_pictures += c.begun - 1;
    if (!followed_.held.empty()) ++counts_.lost_pictures;
  }
  drop_stream(followed_);
  followed_ = std::move(candidates_[index]);
  followed_.active = true;
  candidates_.erase(candidates_.begin() + static_cast<std::ptrdiff_t>(index));
}

void H264Depacketizer::put(Stream& s, const std::uint8_t* p, std::size_t n, const Rtp& rtp, std::int64_t now,
                           std::vector<Picture>& out) {
  (void)now;
  const std::int64_t k = unwrap(s, rtp.seq);
  const std::uint64_t digest = packet_digest(p, n);
  if (!s.started) {
    // A candidate before its head: a packet that visibly begins a picture starts it there.
    Held h;
    h.data.assign(p, p + n);
    h.rtp = rtp;
    const bool head = begins_picture(h);
    if (!head && s.held.count(k)) return;
    ++s.packets;
    if (head) {
      s.started = true;
      s.next = k;
      for (auto it = s.held.begin(); it != s.held.end() && it->first < k;) {
        held_bytes_ -= it->second.data.size();
        --s.packets;
        ++counts_.foreign;
        it = s.held.erase(it);
      }
    } else if (s.held.size() >= limits_.reorder) {
      --s.packets;
      ++counts_.foreign;
      held_bytes_ -= s.held.begin()->second.data.size();
      s.held.erase(s.held.begin());
    }
    if (s.held.count(k)) {
      held_bytes_ -= s.held[k].data.size();
      s.held.erase(k);
    }
    held_bytes_ += n;
    s.held.emplace(k, std::move(h));
    s.newest = std::max(s.newest, k);
    if (s.started) pump(s, out);
    return;
  }
  if (k < s.next) {
    const Stream::Seen& e = s.seen[static_cast<std::size_t>(k) & (s.seen.size() - 1)];
    if (e.seq == k && e.digest != digest) {
      // Another packet of a number already taken: the picture that had it may not be the sender's.
      ++counts_.conflicts;
      // (That picture, if its receiver still holds it, is the receiver's to drop and count.)
      s.broken = true;
    } else {
      ++counts_.late;
    }
    return;
  }
  if (s.conflicted.count(k)) {
    ++counts_.conflicts;
    return;
  }
  auto at = s.held.find(k);
  if (at != s.held.end()) {
    if (at->second.data.size() == n && std::equal(p, p + n, at->second.data.begin())) {
      ++counts_.late;
    } else {
      ++counts_.conflicts;
      held_bytes_ -= at->second.data.size();
      s.held.erase(at);
      s.conflicted[k] = true;
      if (k <= s.scanned) s.scanned = k - 1;
      pump(s, out);
    }
    return;
  }
  if (&s == &followed_) ++counts_.packets;
  else ++s.packets;
  if (rtp.size == 0 && !rtp.marker && k == s.next && s.head_known) {
    // An empty keep-alive between pictures takes its number, nothing else.
    consume(s, k, k);
    pump(s, out);
    return;
  }
  Held h;
  h.data.assign(p, p + n);
  h.rtp = rtp;
  held_bytes_ += n;
  s.held.emplace(k, std::move(h));
  s.newest = std::max(s.newest, k);
  marker_came_ = rtp.marker;
  s.marks = s.marks || rtp.marker;
  pump(s, out);
}

H264Depacketizer::Scan H264Depacketizer::scan(Stream& s, std::int64_t& end, std::int64_t& gap) const {
  auto it = s.held.find(s.next);
  if (it == s.held.end()) {
    gap = s.next;
    return Scan::kGap;
  }
  const std::uint32_t stamp = it->second.rtp.stamp;
  std::int64_t k = s.next;
  if (s.scanned >= s.next) {  // what an earlier scan found stays so: numbers only add up
    k = s.scanned + 1;
    it = s.held.lower_bound(k);
  }
  for (;; ++it, ++k) {
    if (it == s.held.end()) return Scan::kIncomplete;
    if (it->first != k) {
      gap = k;
      return Scan::kGap;
    }
    if (!s.marks && it->second.rtp.stamp != stamp) {
      end = k - 1;
      return Scan::kNoMarker;
    }
    if (it->second.rtp.marker) {
      end = k;
      return Scan::kComplete;
    }
    s.scanned = k;
  }
}

bool H264Depacketizer::gap_lost(const Stream& s, std::int64_t gap) const {
  if (s.conflicted.count(gap) || overfull_ || giving_up_) return true;
  // Packets that came after it: those held past it (the ones before it run from `next`).
  const auto after = static_cast<std::int64_t>(s.held.size()) - (gap - s.next);
  if (after >= static_cast<std::int64_t>(limits_.reorder)) return true;
  if (!marker_came_) return false;
  // A whole keyframe after the gap: what is missing before it is no longer needed.
  for (auto it = s.held.upper_bound(gap); it != s.held.end(); ++it) {
    if (!begins_picture(it->second)) continue;
    const std::uint32_t stamp = it->second.rtp.stamp;
    std::int64_t k = it->first;
    bool key = false, sps = false, pps = false;
    for (auto run = it; run != s.held.end() && run->first == k && run->second.rtp.stamp == stamp; ++run, ++k) {
      each_unit_type(run->second.data.data() + run->second.rtp.payload, run->second.rtp.size, [&](int t) {
        sps = sps || t == 7;
        pps = pps || t == 8;
        key = key || (t == 5 && sps && pps);
      });
      if (run->second.rtp.marker) return key;
    }
  }
  return false;
}

bool H264Depacketizer::assemble(const Stream& s, std::int64_t from, std::int64_t to, Picture& pic) {
  bool ok = true, in_fu = false, full = false, last_ends = false;
  bool sps = false, pps = false;
  std::size_t fu_start = 0;
  int fu_type = 0;
  auto& b = pic.bytes;
  auto note = [&](int type) {
    if (type == 7) sps = true;
    if (type == 8) pps = true;
    if (type == 5 && sps && pps) pic.keyframe = true;
  };
  auto add = [&](const std::uint8_t* u, std::size_t n) {
    if (full) return;
    if (n > limits_.unit_bytes || b.size() + 4 + n > limits_.picture_bytes) {
      ++counts_.oversized;
      ok = false;
      full = true;
      return;
    }
    b.insert(b.end(), kAnnexBStart, kAnnexBStart + 4);
    b.insert(b.end(), u, u + n);
    note(u[0] & 0x1f);
  };
  auto cut_fu = [&] {
    if (in_fu) b.resize(fu_start);
    in_fu = false;
    ok = false;
  };
  std::int64_t prev = from - 1;
  for (auto it = s.held.lower_bound(from); it != s.held.end() && it->first <= to; ++it) {
    const std::uint8_t* p = it->second.data.data() + it->second.rtp.payload;
    const std::size_t n = it->second.rtp.size;
    if (in_fu && it->first != prev + 1) {
      // A fragment lost: the unit ends where it broke (what came of it kept, never glued across).
      in_fu = false;
      ok = false;
      note(fu_type);
    }
    prev = it->first;
    last_ends = false;
    if (n == 0) {
      if (in_fu) cut_fu();
      continue;
    }
    if (p[0] & 0x80) {
      cut_fu();
      continue;
    }
    const int type = p[0] & 0x1f;
    if (in_fu && type != kFuAUnit) cut_fu();
    if (type >= 1 && type <= 23) {
      add(p, n);
      last_ends = true;
    } else if (type == kStapAUnit) {
      std::size_t off = 1;
      bool good = off < n;
      while (good && off < n) {
        if (off + 2 > n) {
          good = false;
          break;
        }
        const std::size_t size = (std::size_t{p[off]} << 8) | p[off + 1];
        off += 2;
        if (size == 0 || off + size > n || (p[off] & 0x80) || (p[off] & 0x1f) == 0 || (p[off] & 0x1f) >= 24) {
          good = false;
          break;
        }
        add(p + off, size);
        off += size;
      }
      if (!good) ok = false;
      last_ends = good;
    } else if (type == kFuAUnit) {
      if (n < 2) {
        cut_fu();
        continue;
      }
      const bool start = p[1] & 0x80, stop = p[1] & 0x40;
      const int ftype = p[1] & 0x1f;
      if ((start && stop) || ftype == 0 || ftype >= 24) {
        cut_fu();
        continue;
      }
      if (start) {
        if (in_fu) cut_fu();
        if (full) continue;
        in_fu = true;
        fu_type = ftype;
        fu_start = b.size();
        b.insert(b.end(), kAnnexBStart, kAnnexBStart + 4);
        b.push_back(static_cast<std::uint8_t>((p[0] & 0xe0) | ftype));
      } else if (!in_fu || ftype != fu_type) {
        cut_fu();
        continue;
      }
      if (b.size() + (n - 2) > limits_.picture_bytes || b.size() - fu_start + (n - 2) > limits_.unit_bytes + 4) {
        ++counts_.oversized;
        cut_fu();
        full = true;
        continue;
      }
      b.insert(b.end(), p + 2, p + n);
      if (stop) {
        in_fu = false;
        note(ftype);
        last_ends = true;
      }
    } else if (type == 0 || type >= 30) {
      // Undefined: ignored.
    } else {
      ok = false;  // STAP-B, MTAP, FU-B: not taken
    }
  }
  if (in_fu) {  // its end never came: what came of it kept
    ok = false;
    note(fu_type);
  }
  return ok && last_ends;
}

void H264Depacketizer::consume(Stream& s, std::int64_t from, std::int64_t to) {
  for (auto it = s.held.lower_bound(from); it != s.held.end() && it->first <= to;) {
    Stream::Seen& e = s.seen[static_cast<std::size_t>(it->first) & (s.seen.size() - 1)];
    e.seq = it->first;
    e.digest = packet_digest(it->second.data.data(), it->second.data.size());
    held_bytes_ -= it->second.data.size();
    it = s.held.erase(it);
  }
  s.conflicted.erase(s.conflicted.begin(), s.conflicted.upper_bound(to));
  s.next = std::max(s.next, to + 1);
}

void H264Depacketizer::count_lost(Stream& s, std::uint32_t stamp) noexcept {
  // The rest of a picture already counted (after a loss, of its time) counts no more.
  const bool rest = !s.head_known && s.lost_known && stamp == s.lost_stamp;
  s.lost_known = true;
  s.lost_stamp = stamp;
  // A candidate's pictures are no loss of the followed sender's.
  if (&s == &followed_ && !rest) ++counts_.lost_pictures;
}

void H264Depacketizer::emit(Stream& s, Picture&& pic, bool whole, std::vector<Picture>& out) {
  pic.whole = whole;
  pic.ssrc = s.ssrc;
  if (&s != &followed_) {
    // A candidate: its first picture a whole keyframe, then whole pictures only; handing damaged
    // ones, a keyframe whose parameter sets came, then every picture (a gap between them skipped).
    if (limits_.hand_damaged && s.ready && pic.bytes.empty()) return;
    if (!(whole || (limits_.hand_damaged && !pic.bytes.empty())) || (!s.ready && !pic.keyframe)) {
      s.dead = true;
      return;
    }
    std::size_t bytes = pic.bytes.size();
    for (const auto& q : s.pending) bytes += q.bytes.size();
    if (bytes > limits_.picture_bytes * 2) {
      s.dead = true;
      return;
    }
    s.ready = true;
    out.push_back(std::move(pic));
    return;
  }
  if (whole || (limits_.hand_damaged && !pic.bytes.empty())) out.push_back(std::move(pic));
}

void H264Depacketizer::pump(Stream& s, std::vector<Picture>& out) {
  overfull_ = s.held.size() > limits_.held_packets || held_bytes_ > limits_.held_bytes;
  while (s.active && !s.dead && !s.held.empty()) {
    std::int64_t end = 0, gap = 0;
    const Scan r = scan(s, end, gap);
    if (r == Scan::kComplete || r == Scan::kNoMarker) {
      Picture pic;
      const Held& first = s.held.find(s.next)->second;
      pic.stamp = first.rtp.stamp;
      bool whole = assemble(s, s.next, end, pic);
      if (!s.head_known && !begins_picture(first)) whole = false;
      consume(s, s.next, end);
      if (!whole) count_lost(s, pic.stamp);
      s.head_known = true;
      if (!whole) {
        s.broken = true;
        emit(s, std::move(pic), false, out);
      } else if (s.broken && !pic.keyframe) {
        if (&s == &followed_) ++counts_.waited_pictures;
        emit(s, std::move(pic), false, out);
      } else {
        s.broken = false;
        emit(s, std::move(pic), true, out);
      }
      continue;
    }
    if (r == Scan::kIncomplete) {
      if (!overfull_) return;
      gap = s.newest + 1;  // a picture too large to hold: lost
    } else if (!gap_lost(s, gap)) {
      return;
    }
    // The gap is lost, and so is the picture it belongs to: from `next`, the packets of its time
    // up to its marker. A new time after the gap begins the next picture; its head is known when
    // it directly follows a held packet or visibly begins a picture.
    auto it = s.held.lower_bound(s.next);
    auto after = s.held.upper_bound(gap);
    const bool before_gap = it != s.held.end() && it->first < gap;
    Picture pic;
    std::int64_t resume = gap + 1;
    bool head = false;
    if (!before_gap && after != s.held.end() && begins_picture(after->second)) {
      // The gap lay between pictures (or took whole ones, none of them seen: not counted).
      resume = after->first;
      head = true;
    } else {
      const std::uint32_t stamp = before_gap ? it->second.rtp.stamp : after->second.rtp.stamp;
      pic.stamp = stamp;
      std::int64_t last = s.next - 1;
      bool ends = false;
      for (; it != s.held.end(); ++it) {
        if (it->first > gap && it->second.rtp.stamp != stamp) {
          head = it->first == last + 1 || begins_picture(it->second);
          resume = it->first;
          ends = true;
          break;
        }
        last = it->first;
        resume = std::max(last, gap) + 1;
        if (it->second.rtp.marker) {
          head = true;
          ends = true;
          break;
        }
      }
      // Handing damaged pictures: one unit each, once its end came (its marker, or the next time),
      // so that its rest does not come as a picture of its own.
      if (limits_.hand_damaged && !ends && !overfull_ && !giving_up_) return;
      (void)assemble(s, s.next, resume - 1, pic);
      count_lost(s, stamp);
    }
    consume(s, s.next, resume - 1);
    s.head_known = head;
    s.broken = true;
    overfull_ = false;
    emit(s, std::move(pic), false, out);
  }
}

}  // namespace tarvik::video
