#include "tarvik/video/runtime/rtp_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

extern "C" {
#include <libavutil/error.h>
}

#include "tarvik/core/timeout.hpp"
#include "tarvik/video/runtime/av.hpp"

namespace tarvik::video::av {

namespace {

std::int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(WaitClock::now().time_since_epoch()).count();
}

// What waits for the current channel at most, and for the next one (a new sender's held pictures,
// kept whole). The channel's bound is above FFmpeg's UDP receive FIFO (7 * 4096 packets of 188
// bytes, 5.4 MB) and the kernel buffer of the RTP socket where rmem_max allows 4 MiB (doubled): a
// burst of whole keyframes fits; a reader that falls behind loses the oldest, counted, not
// seconds of latency.
constexpr std::size_t kChannelBytes = std::size_t{8} << 20;
constexpr std::size_t kNextBytes = std::size_t{32} << 20;
// The RTP socket's kernel buffer asked (the kernel caps it at net.core.rmem_max): a keyframe burst
// of several MB arrives faster than one thread's reads at times.
constexpr int kReceiveBuffer = 8 << 20;
constexpr int kBatch = 64;  // datagrams taken from a socket before the other gets its turn
constexpr std::size_t kMarks = 1024;  // whole pictures a channel's book remembers
// How far behind the newest a packet's number may be for a late one (RFC 3550's misorder bound),
// not a sender going on from other numbers.
constexpr std::uint16_t kMisorder = 100;

std::uint32_t be32_at(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// An RTP packet (version 2, not one of RTCP's packet types multiplexed on the port).
bool rtp_of_stream(const std::uint8_t* p, std::size_t n) noexcept {
  return n >= 12 && (p[0] >> 6) == 2 && !(p[1] >= 192 && p[1] <= 223);
}

// The packet begins a keyframe: its first unit is a sequence parameter set or an IDR slice.
bool begins_keyframe(const std::uint8_t* p, std::size_t n) noexcept {
  if (!rtp_of_stream(p, n)) return false;
  const int unit = first_unit_type(p, n);
  return unit == 7 || unit == 5;
}

int bound_udp(long port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int size = kReceiveBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // Each datagram then tells how many the kernel dropped on this socket (its buffer was full).
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

[[noreturn]] void port_trouble(long port, int code) {
  const std::string what = "Could not open the input: UDP port " + std::to_string(port);
  if (code == EADDRINUSE) throw StreamError(AVERROR(EADDRINUSE), false, what + " is in use");
  throw StreamError(AVERROR(code), false, what + ": " + std::strerror(code));
}

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::int64_t RtpRelay::pause_ns(double timeout_s) noexcept {
  const double half = timeout_s / 2;
  if (!(half < 1.25)) return 1'250'000'000;
  if (!(half > 0.001)) return 1'000'000;
  return static_cast<std::int64_t>(half * 1e9);
}

std::size_t RtpRelay::Queue::push(Item p, std::size_t cap, Book& book) {
  // Held pictures still ahead (never cut): the newest go instead.
  if (kept > 0 && bytes - kept + p.bytes.size() > cap) {
    book.unnote(p.bytes.data(), p.bytes.size());
    return 1;
  }
  bytes += p.bytes.size();
  packets.push_back(std::move(p));
  std::size_t lost = 0;
  while (bytes - kept > cap && !packets.empty()) {  // nobody reads: the oldest go
    book.unnote(packets.front().bytes.data(), packets.front().bytes.size());
    pop();
    ++lost;
  }
  return lost;
}

void RtpRelay::Queue::pop() {
  const std::size_t n = packets.front().bytes.size();
  bytes -= n;
  kept -= std::min(kept, n);
  packets.pop_front();
}

std::pair<std::size_t, std::size_t> RtpRelay::Queue::cut(std::size_t from) {
  std::size_t rtp = 0, pictures = 0;
  while (packets.size() > from) {
    const auto& b = packets.back().bytes;
    if (rtp_of_stream(b.data(), b.size())) {
      ++rtp;
      if (b[1] & 0x80) ++pictures;
    }
    bytes -= b.size();
    packets.pop_back();
  }
  kept = std::min(kept, bytes);
  return {rtp, pictures};
}

std::int64_t RtpRelay::Numbers::unwrap(std::uint16_t seq) const noexcept {
  return top + static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - static_cast<std::uint16_t>(top)));
}

std::int64_t RtpRelay::Numbers::see(std::uint32_t from, std::uint16_t seq) {
  if (!any || from != ssrc) {
    *this = {};
    any = true;
    ssrc = from;
    top = seq - 1;  // as if the one before came, and closed a picture
    ended = top;
  }
  const std::int64_t u = unwrap(seq);
  before = top;
  if (u > top) {
    if (u - top >= static_cast<std::int64_t>(kSeqWindow)) got.reset();
    else
      for (std::int64_t k = top + 1; k < u; ++k) got.reset(static_cast<std::size_t>(k) % kSeqWindow);
    top = u;
  }
  if (u > top - static_cast<std::int64_t>(kSeqWindow)) got.set(static_cast<std::size_t>(u) % kSeqWindow);
  return u;
}

void RtpRelay::Numbers::unsee(std::uint32_t from, std::uint16_t seq) noexcept {
  if (!any || from != ssrc) return;
  const std::int64_t u = unwrap(seq);
  if (u <= top && u > top - static_cast<std::int64_t>(kSeqWindow)) got.reset(static_cast<std::size_t>(u) % kSeqWindow);
}

bool RtpRelay::Numbers::all(std::int64_t first, std::int64_t last) const noexcept {
  // Out of the window (a packet numbered far ahead moved it): nothing to tell.
  if (first <= top - static_cast<std::int64_t>(kSeqWindow) || last > top) return true;
  for (std::int64_t k = first; k <= last; ++k)
    if (!got.test(static_cast<std::size_t>(k) % kSeqWindow)) return false;
  return true;
}

void RtpRelay::Book::unnote(const std::uint8_t* p, std::size_t n) noexcept {
  if (rtp_of_stream(p, n)) numbers.unsee(be32_at(p + 8), static_cast<std::uint16_t>((p[2] << 8) | p[3]));
}

void RtpRelay::Book::note(const std::uint8_t* p, std::size_t n, std::int64_t at) {
  if (!rtp_of_stream(p, n)) return;
  const std::uint32_t stamp = be32_at(p + 4);
  const std::int64_t seq = numbers.see(be32_at(p + 8), static_cast<std::uint16_t>((p[2] << 8) | p[3]));
  if (begun.empty() || begun.back() != stamp) {
    // The picture before, never ended (no marker) while its sender marks its pictures: its own
    // numbers seen, with any missing after them, close it for the hole check.
    if (!begun.empty() && !marking && numbers.before > numbers.ended) {
      unmarked.push_back({begun.back(), at, numbers.ended + 1, seq - 1, numbers.ssrc});
      if (unmarked.size() > kMarks) unmarked.pop_front();
      numbers.ended = numbers.before;
    }
    begun.push_back(stamp);
    if (begun.size() > kMarks) begun.pop_front();
    // A picture that begins with parameter sets needs nothing before it: numbers missing before
    // it (a sender going on after a gap, pictures lost whole) spoil none of it. One whose picture
    // before never ended (its marker lost) begins at its own first packet: the loss is that one's.
    if (first_unit_type(p, n) == 7) fresh_from = seq;
    else if (marking && numbers.before > numbers.ended) fresh_from = seq;
    else fresh_from = std::numeric_limits<std::int64_t>::min();
  }
  // FFmpeg's RTP demuxer takes a zero timestamp for "no base yet": its pts count from the first
  // nonzero one (a stream whose timestamps begin at 0 would otherwise be placed a picture early).
  if (!based && be32_at(p + 4) != 0) {
    based = true;
    base = be32_at(p + 4);
  }
  if (!(p[1] & 0x80)) return;
  marking = true;
  if (!marks.empty()) {
    // Pictures that came in a burst, or held ones, say little of the pace: gaps up to a second.
    const std::int64_t gap = std::clamp<std::int64_t>(at - last_at, 0, 1'000'000'000);
    interval_ns = interval_ns == 0 ? gap : interval_ns + (gap - interval_ns) / 8;
  }
  last_at = at;
  const bool fresh = begun.back() == stamp && fresh_from != std::numeric_limits<std::int64_t>::min();
  const std::int64_t first = fresh ? fresh_from : numbers.ended + 1;
  marks.push_back({stamp, at, first, seq, numbers.ssrc});
  numbers.ended = std::max(numbers.ended, seq);
  if (marks.size() > kMarks) marks.pop_front();
}

void RtpRelay::Book::went(const std::uint8_t* p) {
  const std::uint32_t stamp = be32_at(p + 4);
  const std::uint32_t ssrc = be32_at(p + 8);
  const auto seq = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
  // A late one (numbered at most kMisorder behind the newest of its sender), which the reorder
  // queue puts back among its picture's packets, begins no picture; nor does the next packet of
  // the newest picture. A timestamp seen long before may begin one: a sender going on with its
  // timestamps from an earlier point (its pictures then at the times of those before).
  const auto behind = static_cast<std::uint16_t>(went_seq - seq);
  const bool late = went_any && ssrc == went_ssrc && behind < kMisorder;
  if (!late) {
    went_any = true;
    went_ssrc = ssrc;
    went_seq = seq;
  }
  if (late || (!sent.empty() && sent.back() == stamp)) return;
  sent.push_back(stamp);
  if (sent.size() > kMarks) {
    sent.pop_front();
    sent_all = false;
  }
}

std::ptrdiff_t RtpRelay::Book::find(std::int64_t pts) const noexcept {
  if (!based) return -1;
  const auto stamp = static_cast<std::uint32_t>(base + static_cast<std::uint32_t>(pts));
  for (std::size_t i = marks.size(); i > 0; --i)
    if (marks[i - 1].stamp == stamp) return static_cast<std::ptrdiff_t>(i - 1);
  return -1;
}

RtpRelay::Place RtpRelay::place(std::int64_t pts, std::int64_t now, std::int64_t asked) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Place out;
  const std::ptrdiff_t found = book_.find(pts);
  if (found < 0) return out;
  const auto& marks = book_.marks;
  const auto i = static_cast<std::size_t>(found);
  out.placed = true;
  out.at = marks[i].at;
  for (std::size_t j = i + 1; j < marks.size(); ++j) {
    if (marks[j].at > now) continue;  // a held picture not yet due
    out.newest = std::max(out.newest, marks[j].at);
    out.by_ask = out.by_ask || marks[j].at <= asked;
  }
  // The pictures still to be shown after it, by their presentation times: with B-frames some that
  // came after it are shown before it (already handed), and some shown after it came before it.
  std::int32_t ahead = 0;
  for (const Mark& m : marks) {
    const auto later = static_cast<std::int32_t>(m.stamp - marks[i].stamp);
    if (later <= 0 || m.at > now) continue;
    ++out.ahead_pictures;
    ahead = std::max(ahead, later);
  }
  if (ahead > 0) out.ahead_ns = std::int64_t{ahead} * 1'000'000'000 / 90'000;
  return out;
}

bool RtpRelay::holed(std::int64_t pts) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::ptrdiff_t found = book_.find(pts);
  if (found >= 0) {
    const Mark& m = book_.marks[static_cast<std::size_t>(found)];
    return m.ssrc == book_.numbers.ssrc && !book_.numbers.all(m.first, m.last);
  }
  if (!book_.marking) {  // a sender without markers: its pictures closed by the next one's start
    if (!book_.based) return false;
    const auto stamp = static_cast<std::uint32_t>(book_.base + static_cast<std::uint32_t>(pts));
    for (const Mark& m : book_.unmarked)
      if (m.stamp == stamp) return m.ssrc == book_.numbers.ssrc && !book_.numbers.all(m.first, m.last);
    return false;
  }
  // Begun, never ended, and a sender that marks its pictures' ends: its last packet was lost.
  if (!book_.based || book_.marks.empty()) return false;
  const auto stamp = static_cast<std::uint32_t>(book_.base + static_cast<std::uint32_t>(pts));
  return std::find(book_.begun.begin(), book_.begun.end(), stamp) != book_.begun.end();
}

std::int64_t RtpRelay::pts_after(std::int64_t pts) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto& sent = book_.sent;
  if (sent.empty()) return kNoTime;
  // Timestamps of 0 only so far: the demuxer has no base yet, and counts them as 0.
  const std::uint32_t base = book_.based ? book_.base : 0;
  if (pts == kNoTime) return book_.sent_all ? std::int64_t{static_cast<std::int32_t>(sent.front() - base)} : kNoTime;
  const auto stamp = static_cast<std::uint32_t>(base + static_cast<std::uint32_t>(pts));
  for (std::size_t i = sent.size() - 1; i > 0; --i)
    if (sent[i - 1] == stamp) return pts + static_cast<std::int32_t>(sent[i] - stamp);
  return kNoTime;
}

bool RtpRelay::slow(std::int64_t away_ns) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return away_ns > kSlowFloorNs && static_cast<double>(away_ns) > kSlowPaces * static_cast<double>(book_.interval_ns);
}

RtpRelay::RtpRelay(const std::string& sdp_path, double timeout_s, bool sender_rule, bool whole_only)
    : rule_on_(sender_rule), rule_({}, pause_ns(timeout_s)), buffer_(65536) {
  gate_on_ = whole_only;
  std::vector<std::uint8_t> types;
  const std::vector<long> ports = sdp_ports(sdp_path, &types);
  if (ports.size() < 2) throw StreamError(AVERROR_INVALIDDATA, false, "Could not open the input: no media port");
  types_ = types;
  gate_ = PictureGate(types);
  rule_ = SenderRule(std::move(types), pause_ns(timeout_s));
  sources_ = sdp_sources(sdp_path);
  if (long busy = first_busy({ports[0], ports[1]})) port_trouble(busy, EADDRINUSE);
  rtp_fd_ = bound_udp(ports[0]);
  if (rtp_fd_ < 0) port_trouble(ports[0], errno);
  rtcp_fd_ = bound_udp(ports[1]);
  if (rtcp_fd_ < 0) {
    const int e = errno;
    close_fd(rtp_fd_);
    port_trouble(ports[1], e);
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    const int e = errno;
    close_fd(rtp_fd_);
    close_fd(rtcp_fd_);
    throw StreamError(AVERROR(e), false, std::string("Could not open the input: ") + std::strerror(e));
  }
  try {
    thread_.start_loop("video-relay", [this] { return step(); }, OnError::keep_going);
  } catch (...) {
    close_fd(rtp_fd_);
    close_fd(rtcp_fd_);
    close_fd(wake_fd_);
    throw;
  }
}

RtpRelay::~RtpRelay() {
  thread_.request_stop();
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  close_fd(rtp_fd_);
  close_fd(rtcp_fd_);
  close_fd(wake_fd_);
  close_channel();
}

void RtpRelay::close_channel() noexcept {
  close_fd(out_rtp_);
  close_fd(out_rtcp_);
}

RtpRelay::Ends RtpRelay::attach() {
  int rtp[2] = {-1, -1}, rtcp[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, rtp) != 0)
    throw StreamError(AVERROR(errno), false, "Could not open the input: no channel");
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, rtcp) != 0) {
    const int e = errno;
    ::close(rtp[0]);
    ::close(rtp[1]);
    throw StreamError(AVERROR(e), false, "Could not open the input: no channel");
  }
  for (int fd : {rtp[0], rtcp[0]}) {
    int size = kReceiveBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    close_channel();
    out_rtp_ = rtp[0];
    out_rtcp_ = rtcp[0];
    to_rtp_ = std::move(next_rtp_);
    to_rtcp_ = std::move(next_rtcp_);
    to_rtp_.kept = to_rtp_.bytes;  // a new sender's held pictures are not cut by the channel's bound
    to_rtcp_.kept = to_rtcp_.bytes;
    next_rtp_ = {};
    next_rtcp_ = {};
    book_ = std::move(next_book_);
    next_book_ = {};
    written_ = {};
    changed_.store(false, std::memory_order_release);
    delivered_.store(false, std::memory_order_release);
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  return {rtp[1], rtcp[1]};
}

bool RtpRelay::admitted(const void* from) const noexcept {
  if (sources_.empty()) return true;
  const auto* ss = static_cast<const sockaddr_storage*>(from);
  std::uint32_t addr = 0;
  if (ss->ss_family == AF_INET) addr = reinterpret_cast<const sockaddr_in*>(ss)->sin_addr.s_addr;
  return addr != 0 && std::find(sources_.begin(), sources_.end(), addr) != sources_.end();
}

void RtpRelay::count_kernel_drops(const msghdr& msg) noexcept {
  for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&msg)); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
    std::uint32_t total = 0;
    std::memcpy(&total, CMSG_DATA(c), sizeof total);
    // The socket's count since it was made (it wraps at 2^32).
    const std::uint32_t fresh = total - kernel_drops_;
    kernel_drops_ = total;
    if (fresh > 0) dropped_.fetch_add(fresh, std::memory_order_relaxed);
  }
}

void RtpRelay::skip_behind(const std::uint8_t* packet, std::size_t n, std::int64_t at) {
  auto& items = to_rtp_.packets;
  if (items.empty() || !begins_keyframe(packet, n)) return;
  // The keyframe's first packet, not a later one of a picture that began with parameter sets.
  const auto& last = items.back().bytes;
  if (rtp_of_stream(last.data(), last.size()) && !(last[1] & 0x80) && be32_at(last.data() + 4) == be32_at(packet + 4) &&
      be32_at(last.data() + 8) == be32_at(packet + 8))
    return;
  // Past the rest of a picture the channel already has a part of: whole pictures only.
  Written prev = written_;
  std::size_t from = 0;
  for (; from < items.size(); ++from) {
    const auto& b = items[from].bytes;
    if (!rtp_of_stream(b.data(), b.size())) continue;
    const bool begins = !prev.any || prev.marker || be32_at(b.data() + 8) != prev.ssrc || be32_at(b.data() + 4) != prev.stamp;
    if (begins) break;
    prev = {true, be32_at(b.data() + 8), be32_at(b.data() + 4), (b[1] & 0x80) != 0};
  }
  if (from >= items.size() || at - items[from].at <= kLagNs) return;
  const auto [packets, pictures] = to_rtp_.cut(from);
  dropped_.fetch_add(static_cast<std::int64_t>(packets), std::memory_order_relaxed);
  skipped_pictures_.fetch_add(static_cast<std::int64_t>(pictures), std::memory_order_relaxed);
}

void RtpRelay::Restamp::apply(std::uint8_t* p, std::size_t n, std::int64_t now) noexcept {
  if (!rtp_of_stream(p, n)) return;
  const std::uint32_t ssrc = be32_at(p + 8), stamp = be32_at(p + 4);
  const bool marker = (p[1] & 0x80) != 0;
  const auto end = senders.begin() + static_cast<std::ptrdiff_t>(count);
  auto it = std::find_if(senders.begin(), end, [&](const Sender& s) { return s.ssrc == ssrc; });
  if (it == end) {
    // A sender not seen before takes the place of the one silent longest.
    it = count < kSenders ? senders.begin() + static_cast<std::ptrdiff_t>(count++)
                          : std::min_element(senders.begin(), end, [](const Sender& a, const Sender& b) {
                              return a.last_ns < b.last_ns;
                            });
    *it = {};
    it->ssrc = ssrc;
  }
  Sender& s = *it;
  s.last_ns = now;
  // Pictures ending (the marker) with one timestamp for longer than a picture takes to come, each
  // a packet of its own (not a duplicate): the sender's timestamps say nothing of its pictures.
  const std::uint16_t seq = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
  if (marker && !s.on) {
    if (!s.marked || stamp != s.last_marked) {
      s.marked = true;
      s.last_marked = stamp;
      s.marked_since = now;
      s.repeats = 0;
    } else if (seq != s.last_seq && ++s.repeats >= 2 && now - s.marked_since > kSilentStampNs) {
      s.on = true;
      if (origin == 0) origin = now;
    }
    s.last_seq = seq;
  }
  if (!s.on) return;
  // Each picture is stamped when its first packet came (90 kHz from the origin, never 0).
  if (!s.in_picture) {
    auto fresh = static_cast<std::uint32_t>((now - origin) / 1'000'000 * 90 + 1);
    if (fresh <= out) fresh = out + 1;
    s.stamp = out = fresh;
  }
  s.in_picture = !marker;
  p[4] = static_cast<std::uint8_t>(s.stamp >> 24);
  p[5] = static_cast<std::uint8_t>(s.stamp >> 16);
  p[6] = static_cast<std::uint8_t>(s.stamp >> 8);
  p[7] = static_cast<std::uint8_t>(s.stamp);
}

void RtpRelay::forward(std::vector<std::uint8_t> packet, bool rtcp, std::int64_t at) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool later = changed_.load(std::memory_order_relaxed) || out_rtp_ < 0;
  Queue& q = rtcp ? (later ? next_rtcp_ : to_rtcp_) : (later ? next_rtp_ : to_rtp_);
  if (!rtcp) {
    if (!later) skip_behind(packet.data(), packet.size(), at);
    (later ? next_book_ : book_).note(packet.data(), packet.size(), at);
  }
  const std::size_t lost = q.push({std::move(packet), at}, later ? kNextBytes : kChannelBytes, later ? next_book_ : book_);
  if (lost > 0 && !rtcp) dropped_.fetch_add(static_cast<std::int64_t>(lost), std::memory_order_relaxed);
}

void RtpRelay::gated(std::int64_t now, const std::uint8_t* packet, std::size_t n) {
  gated_.packets.clear();
  gated_.dropped_packets = gated_.dropped_pictures = 0;
  if (packet) gate_.take(packet, n, now, gated_);
  else gate_.idle(now, gated_);
  picture_came_ns_.store(gate_.picture_came_ns(), std::memory_order_relaxed);
  for (auto& q : gated_.packets) {
    if (rtp_of_stream(q.data(), q.size())) {
      if (!numbered_) next_seq_ = static_cast<std::uint16_t>((q[2] << 8) | q[3]);
      numbered_ = true;
      q[2] = static_cast<std::uint8_t>(next_seq_ >> 8);
      q[3] = static_cast<std::uint8_t>(next_seq_);
      ++next_seq_;
    }
    forward(std::move(q), false, now);
  }
  dropped_.fetch_add(static_cast<std::int64_t>(gated_.dropped_packets), std::memory_order_relaxed);
  skipped_pictures_.fetch_add(static_cast<std::int64_t>(gated_.dropped_pictures), std::memory_order_relaxed);
}

void RtpRelay::receive(int fd, bool rtcp, std::int64_t now) {
  for (int i = 0; i < kBatch; ++i) {
    sockaddr_storage from{};
    iovec iov{buffer_.data(), buffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (got < 0) return;  // nothing more (or an error the next poll reports again)
    if (!rtcp) count_kernel_drops(msg);
    if (!admitted(&from)) continue;
    const auto n = static_cast<std::size_t>(got);
    if (!rtcp) restamp_.apply(buffer_.data(), n, now);
    const auto* p = buffer_.data();
    if (!rtcp && gate_.of_stream(p, n)) received_.fetch_add(1, std::memory_order_relaxed);
    if (!rule_on_ && rtcp) {
      forward({p, p + n}, true, now);
      continue;
    }
    if (!rule_on_) {
      if (gate_on_) gated(now, p, n);
      else forward({p, p + n}, false, now);
      continue;
    }
    if (rtcp) {
      if (rule_.rtcp_of_followed(p, n)) forward({p, p + n}, true, now);
      continue;
    }
    // An RTCP packet on the RTP port (multiplexed): the demuxer reads it as one.
    if (n >= 8 && p[1] >= 192 && p[1] <= 223) {
      if (rule_.rtcp_of_followed(p, n)) forward({p, p + n}, false, now);
      continue;
    }
    // The followed sender's packets go on as whole pictures only, as without the rule.
    if (rule_.look(p, n, now) != SenderRule::Action::kForward) {
      if (gate_.of_stream(p, n)) other_ns_.store(now, std::memory_order_relaxed);
      continue;
    }
    if (gate_on_) gated(now, p, n);
    else forward({p, p + n}, false, now);
  }
}

void RtpRelay::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto write_out = [this](int& fd, Queue& q, Written* written) {
    while (fd >= 0 && !q.packets.empty()) {
      const auto& p = q.packets.front().bytes;
      if (::send(fd, p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return;
        if (errno == EINTR) continue;
        q = {};  // the input is gone
        return;
      }
      if (written && rtp_of_stream(p.data(), p.size())) {
        if (gate_.of_stream(p.data(), p.size())) book_.went(p.data());
        *written = {true, be32_at(p.data() + 8), be32_at(p.data() + 4), (p[1] & 0x80) != 0};
      }
      q.pop();
    }
  };
  write_out(out_rtcp_, to_rtcp_, nullptr);
  const std::size_t waiting = to_rtp_.packets.size();
  write_out(out_rtp_, to_rtp_, &written_);
  if (to_rtp_.packets.size() != waiting) last_write_ns_.store(now_ns(), std::memory_order_relaxed);
  if (changed_.load(std::memory_order_relaxed) && to_rtp_.packets.empty() && to_rtcp_.packets.empty())
    delivered_.store(true, std::memory_order_release);
}

bool RtpRelay::pending() const {
  pollfd fds[2] = {{rtp_fd_, POLLIN, 0}, {rtcp_fd_, POLLIN, 0}};
  if (::poll(fds, 2, 0) > 0) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  return out_rtp_ >= 0 && !to_rtp_.packets.empty();
}

bool RtpRelay::step() {
  pollfd fds[5];
  nfds_t count = 0;
  fds[count++] = {wake_fd_, POLLIN, 0};
  fds[count++] = {rtp_fd_, POLLIN, 0};
  fds[count++] = {rtcp_fd_, POLLIN, 0};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (out_rtp_ >= 0 && !to_rtp_.packets.empty()) fds[count++] = {out_rtp_, POLLOUT, 0};
    if (out_rtcp_ >= 0 && !to_rtcp_.packets.empty()) fds[count++] = {out_rtcp_, POLLOUT, 0};
  }
  int wait_ms = -1;
  // The rule's next take-over, or the gate's idle hand-over.
  std::int64_t due = gate_on_ ? gate_.next_due() : -1;
  if (rule_on_ && rule_.next_due() >= 0) due = due < 0 ? rule_.next_due() : std::min(due, rule_.next_due());
  if (due >= 0) wait_ms = static_cast<int>(std::clamp<std::int64_t>((due - now_ns()) / 1'000'000 + 1, 0, 1000));
  if (::poll(fds, count, wait_ms) < 0 && errno != EINTR) return !thread_.stop_requested();
  if (thread_.stop_requested()) return false;
  if (fds[0].revents & POLLIN) {
    std::uint64_t v;
    (void)!::read(wake_fd_, &v, sizeof v);
  }
  const std::int64_t now = now_ns();
  if (fds[2].revents) receive(rtcp_fd_, true, now);
  if (fds[1].revents) receive(rtp_fd_, false, now);
  if (gate_on_) gated(now_ns(), nullptr, 0);
  if (rule_on_) {
    std::vector<std::vector<std::uint8_t>> held;
    bool fresh = false;
    const std::int64_t taken = now_ns();
    // Held pictures count as come one after another from the take-over on (kHeldPaceNs apart),
    // so a reader that keeps up decodes every one, and one that does not skips to the newest.
    std::int64_t at = taken;
    auto paced = [&](const std::vector<std::uint8_t>& p) {
      const std::int64_t when = at;
      if (p.size() >= 2 && (p[1] & 0x80)) at += kHeldPaceNs;
      return when;
    };
    if (rule_.take_over(taken, &held, &fresh)) {
      // The new sender is gated afresh, from its first packet (held whole pictures of it).
      gate_ = PictureGate(types_);
      if (fresh && !held.empty()) {
        numbered_ = false;  // a fresh input: its own numbers
        // The new sender's packets are the next channel's first; what waited there was the old one's.
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.store(true, std::memory_order_release);
        delivered_.store(false, std::memory_order_release);
        next_rtp_ = {};
        next_rtcp_ = {};
        next_book_ = {};
      }
      // Numbered ahead (not fresh): the input takes the new sender in turn, numbered on.
      for (auto& p : held) {
        const std::int64_t when = paced(p);
        if (gate_on_) gated(when, p.data(), p.size());
        else forward(std::move(p), false, when);
      }
    }
  }
  flush();
  return true;
}

}  // namespace tarvik::video::av
