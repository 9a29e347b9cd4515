#include "tarvik/video/runtime/live_video.hpp"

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
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

#include "tarvik/core/fork_epoch.hpp"
#include "tarvik/core/timeout.hpp"
#include "tarvik/video/runtime/av.hpp"

namespace tarvik::video::av {

namespace {

std::int64_t live_now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(WaitClock::now().time_since_epoch()).count();
}

// The RTP socket's kernel buffer asked (capped by net.core.rmem_max): a keyframe burst of several
// MB may come while the thread decodes.
constexpr int kLiveReceiveBuffer = 8 << 20;
// Packets after a missing one that take it for lost when every picture is handed, marked.
constexpr std::size_t kMarkedReorder = 4;
// How often the thread looks at the stop flag while nothing comes.
constexpr std::int64_t kLiveSliceNs = 20'000'000;
// How far back (in sequence numbers) a sender's packet must lie to be a sender that started
// afresh rather than a late packet.
constexpr int kRestartJump = 256;

int live_udp_socket(long port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int size = kLiveReceiveBuffer;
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

[[noreturn]] void live_port_trouble(long port, int code) {
  const std::string what = "Could not open the input: UDP port " + std::to_string(port);
  if (code == EADDRINUSE) throw StreamError(AVERROR(EADDRINUSE), false, what + " is in use");
  throw StreamError(AVERROR(code), false, what + ": " + std::strerror(code));
}

void live_close(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

H264Depacketizer::Limits live_limits(bool whole_only) {
  H264Depacketizer::Limits l;
  l.silence_ns = LiveVideo::kSilenceNs;
  l.hand_damaged = !whole_only;
  // Every picture, marked: a gap is lost after a few packets, so the pictures behind it come one
  // by one as they complete, not together once it is lost (the slot would keep the last only).
  if (!whole_only) l.reorder = kMarkedReorder;
  return l;
}

struct HeldRecord {
  std::uint64_t epoch = process_epoch();
  std::mutex m;
  std::condition_variable cv;  // a holder left
  struct Holder {
    const void* who;
    long port;
    std::function<bool()> letting_go;
  };
  std::vector<Holder> holders;
};

HeldRecord& held_record() {
  static std::atomic<HeldRecord*> record{nullptr};
  HeldRecord* now = record.load();
  while (!now || forked_since(now->epoch)) {
    auto* fresh = new HeldRecord;  // never freed: a stream of any thread may use it until the process ends
    if (record.compare_exchange_strong(now, fresh)) return *fresh;
    delete fresh;
  }
  return *now;
}

}  // namespace

void HeldPorts::leave(const void* who) noexcept {
  HeldRecord& h = held_record();
  std::lock_guard<std::mutex> lock(h.m);
  std::erase_if(h.holders, [&](const HeldRecord::Holder& x) { return x.who == who; });
  h.cv.notify_all();
}

void HeldPorts::claim(const void* who, long port, std::function<bool()> letting_go, std::int64_t bound_ns,
                      const std::shared_ptr<const std::atomic<bool>>& stop, const std::function<bool()>& interrupted) {
  constexpr auto kSlice = std::chrono::milliseconds(10);
  constexpr auto kAsk = std::chrono::milliseconds(50);
  HeldRecord& h = held_record();
  const auto bound = WaitClock::now() + std::chrono::nanoseconds(bound_ns);
  auto ask = WaitClock::now() + kAsk;
  std::unique_lock<std::mutex> lock(h.m);
  for (;;) {
    if (stop && stop->load()) throw StreamError(AVERROR_EXIT, true, "The open was stopped");
    const bool waits = std::any_of(h.holders.begin(), h.holders.end(), [&](const HeldRecord::Holder& x) {
      return x.port - port <= 1 && port - x.port <= 1 && x.letting_go();
    });
    if (!waits || WaitClock::now() >= bound) break;
    h.cv.wait_until(lock, std::min(bound, WaitClock::now() + kSlice));
    if (interrupted && WaitClock::now() >= ask) {
      lock.unlock();
      if (interrupted()) throw StreamError(AVERROR_EXIT, true, "The open was interrupted");
      ask = WaitClock::now() + kAsk;
      lock.lock();
    }
  }
  h.holders.push_back({who, port, std::move(letting_go)});
}

void LiveVideo::let_go() noexcept {
  if (!holds_) return;
  holds_ = false;
  live_close(rtp_fd_);
  live_close(rtcp_fd_);
  HeldPorts::leave(this);
}

struct LiveVideo::DecodeState {
  explicit DecodeState(PictureLimit limit) : decoder(Decoder::H264Units{}, false, limit) {}
  // One decode thread: with slice threads FFmpeg conceals nothing and flags no damaged picture.
  Decoder decoder;
  BgrConverter converter;
};

LiveVideo::LiveVideo(LiveSetup setup)
    : setup_(std::move(setup)),
      depacketizer_(setup_.payload_types, live_limits(setup_.whole_only)),
      buffer_(65536),
      decode_(std::make_unique<DecodeState>(setup_.limit)) {
  quiet_logging();
  const long port = setup_.port;
  if (port < 1 || port > 65534) live_port_trouble(port, EINVAL);
  HeldPorts::claim(this, port, [this] { return stopping(); }, kLetGoBoundNs, setup_.stop, setup_.interrupted);
  holds_ = true;
  try {
    if (long busy = first_busy({port, port + 1})) live_port_trouble(busy, EADDRINUSE);
    rtp_fd_ = live_udp_socket(port);
    if (rtp_fd_ < 0) live_port_trouble(port, errno);
    rtcp_fd_ = live_udp_socket(port + 1);
    if (rtcp_fd_ < 0) live_port_trouble(port + 1, errno);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
      const int e = errno;
      throw StreamError(AVERROR(e), false, std::string("Could not open the input: ") + std::strerror(e));
    }
    thread_.start("video-receive", [this] { run(); });
  } catch (...) {
    let_go();
    live_close(wake_fd_);
    throw;
  }
}

LiveVideo::~LiveVideo() {
  thread_.request_stop();
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  {
    std::lock_guard<std::mutex> lock(m_);
    cv_.notify_all();
  }
  thread_.join();
  live_close(wake_fd_);
}

bool LiveVideo::stopping() const noexcept {
  return thread_.stop_requested() || (setup_.stop && setup_.stop->load());
}

LiveVideo::Got LiveVideo::take(std::int64_t wait_ns, Picture& out, bool& whole) {
  std::unique_lock<std::mutex> lock(m_);
  const auto wait = std::chrono::nanoseconds(std::max<std::int64_t>(wait_ns, 0));
  if (!slot_ && !ended_ && !taker_) {
    // The waiting reader: a picture put meanwhile is handed into `out` at once.
    Taker me{&out, &whole};
    taker_ = &me;
    cv_.wait_for(lock, wait, [&] { return me.got || ended_; });
    if (taker_ == &me) taker_ = nullptr;
    if (me.got) return Got::kPicture;
  } else {
    cv_.wait_for(lock, wait, [&] { return slot_.has_value() || ended_; });
  }
  if (slot_) {
    out = std::move(*slot_);
    slot_.reset();
    whole = slot_whole_;
    cv_.notify_all();  // a drain waits for the slot
    return Got::kPicture;
  }
  if (error_) std::rethrow_exception(error_);
  return ended_ ? Got::kEnded : Got::kNothing;
}

void LiveVideo::run() noexcept {
  std::exception_ptr error;
  try {
    body();
  } catch (...) {
    error = std::current_exception();
  }
  let_go();
  finish(error);
}

void LiveVideo::finish(std::exception_ptr error) {
  std::lock_guard<std::mutex> lock(m_);
  error_ = error;
  ended_ = true;
  cv_.notify_all();
}

void LiveVideo::body() {
  const double span_s = std::clamp(setup_.timeout_s, 0.0, 1e9);
  const std::int64_t span = static_cast<std::int64_t>(span_s * 1e9);
  std::int64_t last_new = live_now_ns();  // the last new picture begun (the start before the first)
  std::int64_t last_packet = last_new;    // the last packet of the stream
  bool quiet_handled = true;              // the silence since last_packet was dealt with
  std::vector<H264Depacketizer::Picture> pictures;
  std::uint64_t wake = 0;
  while (!stopping()) {
    const std::int64_t now = live_now_ns();
    if (now - last_new >= span) break;  // the time-out
    std::int64_t wait = std::min(last_new + span - now, kLiveSliceNs);
    if (!waiting_.empty()) wait = std::min(wait, std::max<std::int64_t>(waiting_.front().at + kConfirmNs - now, 0));
    if (!quiet_handled) wait = std::min(wait, std::max<std::int64_t>(last_packet + kSilenceNs - now, 0));
    pollfd fds[3] = {{rtp_fd_, POLLIN, 0}, {rtcp_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ms = static_cast<int>((wait + 999'999) / 1'000'000);
    if (::poll(fds, 3, ms) < 0 && errno != EINTR) throw StreamError(AVERROR(errno), false, "Could not receive the video");
    if (fds[2].revents) (void)!::read(wake_fd_, &wake, sizeof wake);
    if (fds[1].revents) receive(rtcp_fd_, false, now, pictures);
    if (fds[0].revents) {
      const std::int64_t before = received();
      const std::int64_t at = live_now_ns();
      receive(rtp_fd_, true, at, pictures);
      if (received() > before) {
        last_packet = at;
        quiet_handled = false;
      }
    }
    // The followed sender went quiet: a gap it left behind is lost (nothing late comes now).
    if (!quiet_handled && live_now_ns() - last_packet >= kSilenceNs) {
      quiet_handled = true;
      depacketizer_.give_up(pictures);
      for (auto& p : pictures) waiting_.push_back({std::move(p), live_now_ns(), received()});
      pictures.clear();
    }
    confirm(live_now_ns(), false);
    collect(false);
    if (new_picture_ns_ > last_new) last_new = new_picture_ns_;
  }
  // Nothing more is read: the ports are free for the next receiver before the drain below.
  let_go();
  if (stopping()) return;
  // The time-out: what is held is lost (or a new camera's, taken now), and the decoder hands what
  // it held back; no newer picture comes, so each waits in the slot for the reader.
  ending_ = true;
  depacketizer_.finish(pictures);
  for (auto& p : pictures) waiting_.push_back({std::move(p), live_now_ns(), received()});
  pictures.clear();
  confirm(live_now_ns(), true);
  decode_->decoder.send(nullptr);
  collect(true);
}

void LiveVideo::receive(int fd, bool rtp, std::int64_t now, std::vector<H264Depacketizer::Picture>& out) {
  for (int n = 0; n < 256; ++n) {
    sockaddr_in from{};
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
    if (got < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: nothing more waits
    }
    if (!rtp) continue;  // receiver reports go nowhere
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
        std::uint32_t drops = 0;
        std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
        if (drops != kernel_drops_) {
          skipped_packets_.fetch_add(static_cast<std::uint32_t>(drops - kernel_drops_), std::memory_order_relaxed);
          kernel_drops_ = drops;
        }
      }
    }
    if (setup_.source != 0 && (msg.msg_namelen < sizeof from || from.sin_addr.s_addr != setup_.source)) continue;
    const auto* p = buffer_.data();
    const auto size = static_cast<std::size_t>(got);
    const bool unit = carries_unit(p, size);
    const std::size_t before = out.size();
    depacketizer_.take(p, size, now, out);
    if (unit) {
      // A new picture of a sender that may bring pictures restarts the time-out (one that can
      // never be followed, a restart without parameter sets, keeps no reader waiting).
      H264Depacketizer::Rtp h;
      if (begins_picture(p, size) && H264Depacketizer::parse(p, size, h) && depacketizer_.may_bring_pictures(h.ssrc))
        new_picture_ns_ = now;
      received_.fetch_add(1, std::memory_order_relaxed);
    }
    // Another packet of a number already handed: the pictures still waiting may hold the other.
    const std::uint64_t conflicts = depacketizer_.counts().conflicts;
    if (conflicts != conflicts_seen_) {
      conflicts_seen_ = conflicts;
      for (auto& w : waiting_) w.picture.whole = false;
    }
    for (std::size_t i = before; i < out.size(); ++i) waiting_.push_back({std::move(out[i]), now, received()});
    out.resize(before);
  }
}

void LiveVideo::confirm(std::int64_t now, bool all) {
  while (!waiting_.empty() && !stopping()) {
    Waiting& w = waiting_.front();
    if (!all && received() <= w.packets && now - w.at < kConfirmNs) return;
    decode(w.picture);
    waiting_.pop_front();
  }
}

bool LiveVideo::carries_unit(const std::uint8_t* p, std::size_t n) const noexcept {
  H264Depacketizer::Rtp h;
  if (!H264Depacketizer::parse(p, n, h)) return false;
  if (std::find(setup_.payload_types.begin(), setup_.payload_types.end(), h.type) == setup_.payload_types.end())
    return false;
  const int unit = payload_unit_type(p + h.payload, h.size);
  return unit > 0 && unit != 30 && unit != 31;  // not a keep-alive, nor an undefined unit
}

bool LiveVideo::begins_picture(const std::uint8_t* p, std::size_t n) noexcept {
  H264Depacketizer::Rtp h;
  if (!H264Depacketizer::parse(p, n, h)) return false;
  auto it = std::find_if(senders_.begin(), senders_.end(), [&](const Sender& s) { return s.ssrc == h.ssrc; });
  if (it == senders_.end()) {
    if (senders_.size() >= 8) senders_.erase(senders_.begin());
    senders_.push_back({h.ssrc, h.seq, h.stamp, h.marker});
    return true;
  }
  const auto ahead = static_cast<std::int16_t>(static_cast<std::uint16_t>(h.seq - it->seq));
  if (ahead <= 0 && ahead > -kRestartJump) return false;  // repeated or late (farther back: a restart)
  const bool begins = h.stamp != it->stamp || it->marker;
  it->seq = h.seq;
  it->stamp = h.stamp;
  it->marker = h.marker;
  return begins;
}

void LiveVideo::decode(H264Depacketizer::Picture& picture) {
  if (stopping()) return;
  // Whole pictures only: the decoder sees no other (one spoiled while it waited for confirmation).
  if (setup_.whole_only && !picture.whole) {
    skipped_frames_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::int64_t pts = next_pts_++;
  fed_.push_back({pts, picture.whole});
  if (fed_.size() > 256) fed_.pop_front();
  if (!decode_->decoder.send_unit(picture.bytes.data(), picture.bytes.size(), pts))
    skipped_packets_.fetch_add(1, std::memory_order_relaxed);
  collect(ending_);
}

void LiveVideo::collect(bool ending) {
  // The depacketizer's pictures lost, spoiled or waiting for a keyframe (not handed at all).
  if (setup_.whole_only) {
    const auto& c = depacketizer_.counts();
    const std::uint64_t now = c.lost_pictures + c.waited_pictures;
    if (now > counted_lost_) {
      skipped_frames_.fetch_add(static_cast<std::int64_t>(now - counted_lost_), std::memory_order_relaxed);
      lost_.fetch_add(static_cast<std::int64_t>(now - counted_lost_), std::memory_order_relaxed);
      counted_lost_ = now;
    }
  }
  Decoder& decoder = decode_->decoder;
  for (;;) {
    if (stopping()) return;
    bool rejected = false;
    AVFrame* frame = decoder.receive(&rejected);
    if (!frame) {
      if (rejected) {
        skipped_packets_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      return;
    }
    if (!decoder.gate().admit(frame)) continue;
    bool fed_whole = false;
    auto it = std::find_if(fed_.begin(), fed_.end(), [&](const Fed& f) { return f.pts == frame->pts; });
    if (it != fed_.end()) {
      fed_whole = it->whole;
      fed_.erase(it);
    }
    const bool intact = decoder.intact(frame);
    const bool whole = fed_whole && intact;
    if (!whole && setup_.whole_only) {
      skipped_frames_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    put(decode_->converter.convert(frame), whole, ending);
  }
}

void LiveVideo::put(Picture&& picture, bool whole, bool ending) {
  std::unique_lock<std::mutex> lock(m_);
  // At the end no newer picture comes: each the decoder held back waits for the reader.
  if (ending)
    while (slot_ && !stopping()) cv_.wait_for(lock, std::chrono::nanoseconds(kLiveSliceNs));
  handed_.fetch_add(1, std::memory_order_relaxed);
  if (taker_) {  // a reader waits (so the slot is empty): the picture is its own
    *taker_->out = std::move(picture);
    *taker_->whole = whole;
    taker_->got = true;
    taker_ = nullptr;
    cv_.notify_all();
    return;
  }
  if (slot_) skipped_frames_.fetch_add(1, std::memory_order_relaxed);  // latest wins
  slot_ = std::move(picture);
  slot_whole_ = whole;
  cv_.notify_all();
}

}  // namespace tarvik::video::av
