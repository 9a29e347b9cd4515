#include "tarvik/video/runtime/av.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include "tarvik/core/diag.hpp"
#include "tarvik/core/timeout.hpp"
#include "tarvik/video/credentials.hpp"
#include "tarvik/video/rtp_watch.hpp"
#include "tarvik/video/runtime/rtp_relay.hpp"
#include "tarvik/video/sdp.hpp"

namespace tarvik::video::av {

namespace {

std::int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(WaitClock::now().time_since_epoch()).count();
}

// Nanoseconds of a time-out; negative or NaN counts as 0, very long waits as no limit.
std::int64_t timeout_ns(double seconds) noexcept {
  if (!timeout_valid(seconds)) return 0;
  if (!(seconds < kUnlimitedSeconds)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(seconds * 1e9);
}

constexpr std::int64_t kPollIntervalNs = 20'000'000;  // how often `interrupted` is asked

// FFmpeg's max_pixels for a limit (0: none), with room for coded sizes (whole macroblocks,
// aligned strides) of pictures within it.
std::int64_t max_pixels(const PictureLimit& limit) noexcept {
  if (limit.max_width <= 0 || limit.max_height <= 0) return 0;
  return (std::int64_t{limit.max_width} + 64) * (std::int64_t{limit.max_height} + 64);
}

// FFmpeg's messages (its fatal ones) are the library's lines, on whichever thread FFmpeg says
// them; a message may come in pieces, each line ending with its newline.
void log_callback(void* avcl, int level, const char* fmt, va_list args) {
  if (level > av_log_get_level()) return;
  char piece[1024];
  int print_prefix = 1;
  av_log_format_line2(avcl, level, fmt, args, piece, sizeof piece, &print_prefix);
  thread_local std::string pending;
  pending += piece;
  for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
    diag::library_error_line(redact_credentials(pending.substr(0, nl)));
}

[[noreturn]] void fail(int code, const std::string& what) { throw error_for(code, what); }

// The local ports of every UDP socket of this network namespace (IPv4 and IPv6), read from the
// kernel's tables; false when neither table could be read. Reading binds nothing: a probe socket
// bound for a moment would be copied into a child that another thread forks just then, and the
// child would hold the port until its exec, so that the demuxer's own bind failed.
bool bound_udp_ports(std::vector<long>& ports) {
  bool read = false;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    if (!in) continue;
    read = true;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      if (!(fields >> slot >> local)) continue;
      const std::size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      ports.push_back(std::strtol(local.c_str() + colon + 1, nullptr, 16));
    }
  }
  return read;
}

// Another socket holds the UDP port (on any address): by a bind probe only where the kernel's
// tables cannot be read.
bool udp_port_probed_busy(long port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool busy = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  close(fd);
  return busy;
}

// This process's UDP sockets bound to one of `ports`: (descriptor, inode).
std::vector<std::pair<int, ino_t>> udp_sockets_on(const std::vector<long>& ports) {
  std::vector<std::pair<int, ino_t>> found;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return found;
  int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end || fd == own) continue;
    struct stat st {};
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int type = 0;
    socklen_t tlen = sizeof type;
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    long port = 0;
    if (ss.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    else if (ss.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    if (std::find(ports.begin(), ports.end(), port) != ports.end()) found.emplace_back(static_cast<int>(fd), st.st_ino);
  }
  closedir(dir);
  return found;
}

// A failed open of the RTP demuxer may leave a socket bound to its RTP port (when the RTCP
// port was taken): closes the sockets on `ports` that were not there before the open.
void close_left_sockets(const std::vector<long>& ports, const std::vector<std::pair<int, ino_t>>& before) {
  for (const auto& s : udp_sockets_on(ports))
    if (std::find(before.begin(), before.end(), s) == before.end()) close(s.first);
}

[[noreturn]] void port_in_use(long port) {
  throw StreamError(AVERROR(EADDRINUSE), false, "Could not open the input: UDP port " + std::to_string(port) + " is in use");
}

}  // namespace

// The UDP ports an SDP session file makes the demuxer bind: each media line's port
// ("m=video 5004 ...") and its RTCP neighbour; `payload_types` gets the media lines' payload
// types.
std::vector<long> sdp_ports(const std::string& path, std::vector<std::uint8_t>* payload_types) {
  std::vector<long> ports;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("m=", 0) != 0) continue;
    std::istringstream fields(line.substr(2));
    std::string media;
    long port = 0;
    if (!(fields >> media >> port) || port <= 0 || port >= 65535) continue;
    ports.push_back(port);
    ports.push_back(port + 1);
    if (payload_types)
      for (std::uint8_t t : media_payload_types(line)) payload_types->push_back(t);
  }
  return ports;
}

// The IPv4 sources that the session file's source filters admit ("a=source-filter: incl IN IP4
// * 10.0.0.5"), in network order; empty when it has none.
std::vector<std::uint32_t> sdp_sources(const std::string& path) {
  std::vector<std::uint32_t> sources;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("a=source-filter:", 0) != 0) continue;
    std::istringstream fields(line.substr(16));
    std::string mode, net, kind, dest, source;
    if (!(fields >> mode >> net >> kind >> dest) || mode != "incl" || kind != "IP4") continue;
    while (fields >> source) {
      in_addr a{};
      if (inet_pton(AF_INET, source.c_str(), &a) == 1) sources.push_back(a.s_addr);
    }
  }
  return sources;
}

// The first of `ports` that another socket holds, or 0.
long first_busy(const std::vector<long>& ports) {
  std::vector<long> bound;
  const bool read = bound_udp_ports(bound);
  for (long p : ports)
    if (read ? std::find(bound.begin(), bound.end(), p) != bound.end() : udp_port_probed_busy(p)) return p;
  return 0;
}

StreamError error_for(int code, const std::string& what) {
  return StreamError(code, code == AVERROR_EXIT, what + ": " + describe(code));
}

std::string describe(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, buf, sizeof buf) < 0) std::snprintf(buf, sizeof buf, "Error number %d occurred", code);
  return buf;
}

void quiet_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_FATAL);
    av_log_set_callback(&log_callback);
  });
}

// --- Pictures ------------------------------------------------------------------------------

namespace {

constexpr std::size_t kHeader = 64;  // the size, ahead of the aligned samples
constexpr std::size_t kPoolBytes = std::size_t{64} << 20;
constexpr std::size_t kPoolBuffers = 16;
constexpr std::size_t kRowPixels = 64;  // a row holds a whole number of these (as av_frame_get_buffer lays them out)
constexpr std::size_t kTail = 64;       // bytes after the last row

struct BufferPool {
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::uint8_t*>> buffers;  // (size, base)
  std::size_t bytes = 0;
};

BufferPool& pool() {
  static BufferPool* p = new BufferPool;  // never destroyed: frames may outlive static destruction
  return *p;
}

std::uint8_t* allocate_picture(std::size_t size) {
  {
    BufferPool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    for (auto it = p.buffers.begin(); it != p.buffers.end(); ++it) {
      if (it->first == size) {
        std::uint8_t* base = it->second;
        p.bytes -= size;
        p.buffers.erase(it);
        return base + kHeader;
      }
    }
  }
  auto* base = static_cast<std::uint8_t*>(av_malloc(size + kHeader));
  if (!base) throw std::bad_alloc();
  std::memcpy(base, &size, sizeof size);
  return base + kHeader;
}

}  // namespace

Picture make_picture(int width, int height) {
  if (width <= 0 || height <= 0) throw ValueError("picture size " + std::to_string(width) + "x" + std::to_string(height));
  // Rows as FFmpeg lays out its own BGR pictures: the width rounded up to kRowPixels, so that
  // the scaler's vector loops, which write whole groups of pixels, write every column and stay
  // inside the row; then padding after the last row for reads and writes past its end.
  std::size_t stride = (static_cast<std::size_t>(width) + kRowPixels - 1) / kRowPixels * kRowPixels * 3;
  if (stride > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      static_cast<std::size_t>(height) > (std::numeric_limits<std::size_t>::max() - kTail) / stride / 2)
    throw ValueError("picture size " + std::to_string(width) + "x" + std::to_string(height));
  return Picture(width, height, allocate_picture(stride * static_cast<std::size_t>(height) + kTail), &free_picture,
                 stride);
}

void free_picture(void* data) noexcept {
  if (!data) return;
  std::uint8_t* base = static_cast<std::uint8_t*>(data) - kHeader;
  std::size_t size;
  std::memcpy(&size, base, sizeof size);
  BufferPool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.buffers.size() < kPoolBuffers && p.bytes + size <= kPoolBytes) {
      p.buffers.emplace_back(size, base);
      p.bytes += size;
      return;
    }
  }
  av_free(base);
}

// --- Input ---------------------------------------------------------------------------------

int Input::on_interrupt(void* self) noexcept {
  auto* in = static_cast<Input*>(self);
  // Once stopped, every later wait ends at once too (a demuxer may go on after one refusal).
  if (in->stopped_.load(std::memory_order_relaxed)) {
    in->fired_ = true;
    return 1;
  }
  if (in->request_.stop && in->request_.stop->load(std::memory_order_relaxed)) {
    in->stopped_ = true;
    in->fired_ = true;
    return 1;
  }
  // A new sender, or the idle cut: each stands until the read returns (a demuxer may swallow
  // one refusal inside a nested read, as the RTP protocol's does after a datagram it filtered).
  if (in->switching_.load(std::memory_order_relaxed) || in->flushed_.load(std::memory_order_relaxed)) {
    in->fired_ = true;
    return 1;
  }
  std::int64_t now = now_ns();
  const std::int64_t previous = in->last_call_ns_.exchange(now, std::memory_order_relaxed);
  if (!in->rtp_sockets_.empty()) in->look_at_arrivals(now);
  // The relay took a new sender and this input has read all it was given: the parser hands over
  // what it holds and the reader opens a fresh input (this one's sequence state is the old
  // sender's).
  if (in->attached_ && in->relay_->sender_changed() && in->relay_->delivered() && !in->data_waiting()) {
    in->partial_at_switch_ = !in->watch_.at_picture_end();
    in->switching_ = true;
    in->fired_ = true;
    return 1;
  }
  if (in->request_.interrupted && now >= in->next_poll_ns_.load(std::memory_order_relaxed)) {
    in->next_poll_ns_ = now + kPollIntervalNs;
    bool hit = false;
    try {
      hit = in->request_.interrupted();
    } catch (...) {
      hit = true;
    }
    if (hit) {
      in->stopped_ = true;
      in->fired_ = true;
      return 1;
    }
  }
  if (now < in->deadline_ns_.load(std::memory_order_relaxed)) {
    // The demuxer asks between packets and after each empty poll (100 ms): a long stretch
    // without a call, and nothing waiting on the sockets, means no packet came in it. Only a
    // picture whose last packet has come is handed over: a cut inside one would have the
    // parser give up the part it holds as a whole picture.
    // Nor while the reorder queue may still hold packets back for missing ones before them.
    // With a relay, its last write to the channel says when the last packet came.
    // A probe is cut only while no other sender comes either: one may be taken over (a stray
    // picture before the camera starts is never the stream's first).
    std::int64_t quiet_since = in->attached_ ? in->relay_->last_write_ns() : previous;
    if (in->probing_ && in->attached_) quiet_since = std::max(quiet_since, in->relay_->other_ns());
    if (!in->flushing_.load(std::memory_order_relaxed) || now - quiet_since < kFlushIdleNs ||
        now - in->gap_ns_ < kQueueHoldNs || !in->watch_.picture_ended() || in->data_waiting())
      return 0;
    in->flushed_ = true;
    in->fired_ = true;
    return 1;
  }
  // Datagrams the relay has not brought through yet came before the time-out ended (this process
  // was stalled, the relay's thread had no turn yet): they are looked at first. For at most
  // kStallGraceNs (or the time-out, if shorter) once per stall, so that packets bringing no
  // picture never hold the time-out open longer.
  if (in->attached_ && (in->relay_->pending() || in->data_waiting())) {
    std::int64_t end = in->grace_end_ns_.load(std::memory_order_relaxed);
    if (end == 0) {
      end = now + std::min(in->span_ns_, kStallGraceNs);
      in->grace_end_ns_.store(end, std::memory_order_relaxed);
    }
    if (now < end) return 0;
  }
  in->fired_ = true;
  return 1;
}

namespace {
std::int64_t deadline_from(std::int64_t now, std::int64_t span) noexcept {
  return span > std::numeric_limits<std::int64_t>::max() - now ? std::numeric_limits<std::int64_t>::max() : now + span;
}

}  // namespace

void Input::arm() noexcept {
  span_ns_ = timeout_ns(request_.timeout_s);
  deadline_ns_ = deadline_from(now_ns(), span_ns_);
  grace_end_ns_ = 0;
  flushing_ = false;
  fired_ = false;
  flushed_ = false;
}

bool Input::data_waiting() const noexcept {
  if (sockets_.empty()) return false;
  std::vector<pollfd> fds;
  for (int fd : sockets_) fds.push_back({fd, POLLIN, 0});
  return ::poll(fds.data(), fds.size(), 0) > 0;
}

bool Input::peek(int fd, std::uint8_t* head, std::size_t room, std::size_t* n, std::size_t* size,
                 bool* admitted) const noexcept {
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  ssize_t got = ::recvfrom(fd, head, room, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
  if (got < 0) return false;
  *size = static_cast<std::size_t>(got);
  *n = std::min(*size, room);
  *admitted = true;
  if (!sources_.empty()) {
    std::uint32_t addr = 0;
    if (from.ss_family == AF_INET) {
      addr = reinterpret_cast<const sockaddr_in*>(&from)->sin_addr.s_addr;
    } else if (from.ss_family == AF_INET6) {
      const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&a6)) std::memcpy(&addr, a6.s6_addr + 12, sizeof addr);
    }
    *admitted = addr != 0 && std::find(sources_.begin(), sources_.end(), addr) != sources_.end();
  }
  return true;
}

namespace {
constexpr std::size_t kPeekBytes = 2048;  // a whole datagram of the usual sizes
}  // namespace

void Input::look_at_arrivals(std::int64_t now) noexcept {
  for (int fd : rtp_sockets_) {
    std::uint8_t head[kPeekBytes];  // the header (with CSRCs and an extension) and the payload
    std::size_t n = 0, size = 0;
    bool admitted = false;
    if (!peek(fd, head, sizeof head, &n, &size, &admitted) || n < 12 || !admitted) continue;  // the demuxer drops it
    // The demuxer reads this one next (nothing else reads the socket): the newest packet. Only
    // a new picture restarts the time-out: packets that bring none (other payload types, empty
    // keep-alives, undefined units, old packets again) do not.
    const std::uint64_t gaps = watch_.gaps();
    if (watch_.look(head, n, size) && watch_.new_picture()) {
      deadline_ns_.store(deadline_from(now, span_ns_), std::memory_order_relaxed);
      grace_end_ns_.store(0, std::memory_order_relaxed);
    }
    if (watch_.gaps() != gaps) gap_ns_ = now;
  }
  // The gate's followed sender began a new picture (whole or not: a lossy link is alive).
  if (attached_ && relay_) {
    const std::int64_t came = relay_->picture_came_ns();
    if (came > gate_picture_ns_) {
      gate_picture_ns_ = came;
      deadline_ns_.store(deadline_from(std::max(came, now - span_ns_), span_ns_), std::memory_order_relaxed);
      grace_end_ns_.store(0, std::memory_order_relaxed);
    }
  }
}

namespace {

// A local UDP port of a socket, or 0.
long local_port(int fd) noexcept {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

// Without the kernel's tables: the port the kernel gives a socket bound to port 0, when its
// neighbour is free too; p, or 0.
long probed_spare_port_pair() noexcept {
  for (int attempt = 0; attempt < 32; ++attempt) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    long port = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? local_port(fd) : 0;
    bool next_free = port > 0 && port < 65535 && !udp_port_probed_busy(port + 1);
    close(fd);
    if (next_free && !udp_port_probed_busy(port)) return port;
  }
  return 0;
}

// Two free neighbouring UDP ports (p, p + 1) from the kernel's automatic range; p, or 0. Chosen
// from the kernel's tables, never by binding (see bound_udp_ports), where they can be read.
long spare_port_pair() noexcept {
  try {
    long low = 32768, high = 60999;
    {
      std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
      long l = 0, h = 0;
      if (range >> l >> h && l > 0 && h < 65536 && l < h) low = l, high = h;
    }
    std::vector<long> bound;
    if (!bound_udp_ports(bound)) return probed_spare_port_pair();
    std::sort(bound.begin(), bound.end());
    auto taken = [&](long p) { return std::binary_search(bound.begin(), bound.end(), p); };
    const long pairs = (high - low + 1) / 2;  // p = low + 2k, p + 1 <= high
    if (pairs <= 0) return 0;
    std::minstd_rand pick(static_cast<std::uint32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ (static_cast<long>(getpid()) << 16)));
    const long start = static_cast<long>(pick() % static_cast<std::uint32_t>(pairs));
    for (long k = 0; k < pairs; ++k) {
      const long p = low + 2 * ((start + k) % pairs);
      if (!taken(p) && !taken(p + 1)) return p;
    }
  } catch (...) {
  }
  return 0;
}

// The session description with each media line's port moved by `shift` and no source filter
// (the channel's datagrams come from the relay).
std::string private_session(const std::string& path, long shift) {
  std::ifstream in(path);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind("a=source-filter:", 0) == 0) continue;
    if (line.rfind("m=", 0) == 0) {
      std::istringstream fields(line.substr(2));
      std::string media, rest;
      long port = 0;
      if (fields >> media >> port) {
        std::getline(fields, rest);
        line = "m=" + media + " " + std::to_string(port + shift) + rest;
      }
    }
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

Input::Input(OpenRequest request, RtpRelay* relay) : request_(std::move(request)), relay_(relay) {
  quiet_logging();
  ctx_ = avformat_alloc_context();
  if (!ctx_) throw std::bad_alloc();
  ctx_->interrupt_callback.callback = &Input::on_interrupt;
  ctx_->interrupt_callback.opaque = this;

  const AVInputFormat* format = nullptr;
  if (!request_.format.empty()) {
    format = av_find_input_format(request_.format.c_str());
    if (!format) {
      avformat_free_context(ctx_);
      ctx_ = nullptr;
      throw StreamError(AVERROR_DEMUXER_NOT_FOUND, false, "Unknown input format '" + request_.format + "'");
    }
  }
  AVDictionary* options = nullptr;
  for (const auto& [k, v] : request_.options) av_dict_set(&options, k.c_str(), v.c_str(), 0);

  live_ = request_.format == "sdp";
  if (!live_) relay_ = nullptr;
  std::vector<long> ports;
  std::vector<std::pair<int, ino_t>> before;
  std::string url = request_.url;
  long shift = 0;  // the private session's spare ports: their distance from the session's
  struct SpareFile {
    std::string path;
    ~SpareFile() { remove_if_present(path); }
  } spare;
  if (live_) {
    std::vector<std::uint8_t> payload_types;
    ports = sdp_ports(request_.url, &payload_types);
    watch_ = RtpWatch(std::move(payload_types), request_.follow_one_sender);
    if (relay_ && !ports.empty()) {
      // The relay holds the session's ports: the demuxer binds spare ones, which the relay's
      // channel then replaces.
      long spare_port = spare_port_pair();
      if (!spare_port) {
        av_dict_free(&options);
        avformat_free_context(ctx_);
        ctx_ = nullptr;
        throw StreamError(AVERROR(EADDRINUSE), false, "Could not open the input: no spare UDP ports");
      }
      shift = spare_port - ports.front();
      try {
        spare.path = write_temp_file("tarvik_channel_", kSdpSuffix, private_session(request_.url, shift));
      } catch (...) {
        av_dict_free(&options);
        avformat_free_context(ctx_);
        ctx_ = nullptr;
        throw;
      }
      url = spare.path;
      for (long& p : ports) p += shift;
    }
    if (long port = first_busy(ports)) {
      av_dict_free(&options);
      avformat_free_context(ctx_);
      ctx_ = nullptr;
      port_in_use(port);
    }
    before = udp_sockets_on(ports);
    // The demuxer's own limit on the wait for packets (10 s) is off: the time-out rules.
    if (!av_dict_get(options, "listen_timeout", nullptr, 0)) av_dict_set(&options, "listen_timeout", "-1", 0);
  }

  arm();
  // On failure avformat_open_input frees the context and sets the pointer to null.
  int rc = avformat_open_input(&ctx_, url.c_str(), format, &options);
  av_dict_free(&options);
  if (rc < 0 && live_) {
    close_left_sockets(ports, before);
    if (!fired_)
      if (long port = first_busy(ports)) port_in_use(port);
  }
  // Stopped meanwhile (a close() may have removed the session file): the stop, not its trace.
  if (rc < 0 && request_.stop && request_.stop->load(std::memory_order_relaxed)) fired_ = true;
  if (rc < 0) fail(fired_ ? AVERROR_EXIT : rc, "Could not open the input");
  if (live_) {
    for (const auto& s : udp_sockets_on(ports)) {
      if (std::find(before.begin(), before.end(), s) != before.end()) continue;
      sockets_.push_back(s.first);
    }
    std::vector<long> rtp_ports;
    for (std::size_t i = 0; i < ports.size(); i += 2) rtp_ports.push_back(ports[i]);
    for (const auto& s : udp_sockets_on(rtp_ports))
      if (std::find(before.begin(), before.end(), s) == before.end()) rtp_sockets_.push_back(s.first);
    if (!relay_) sources_ = sdp_sources(request_.url);
    // The relay's channel takes the spare sockets' places (same descriptors): the demuxer reads
    // what the relay hands on, and the spare ports are let go.
    if (relay_) {
      RtpRelay::Ends ends{};
      try {
        ends = relay_->attach();
      } catch (...) {
        avformat_close_input(&ctx_);
        throw;
      }
      for (int fd : sockets_) {
        const long session_port = local_port(fd) - shift;
        int& end = session_port == ports.front() - shift ? ends.rtp : ends.rtcp;
        if (end >= 0 && dup3(end, fd, O_CLOEXEC) >= 0) {
          close(end);
          end = -1;
        }
      }
      attached_ = true;
      const bool placed = ends.rtp < 0 && ends.rtcp < 0;
      if (ends.rtp >= 0) close(ends.rtp);
      if (ends.rtcp >= 0) close(ends.rtcp);
      if (!placed) {
        avformat_close_input(&ctx_);
        throw StreamError(AVERROR(EIO), false, "Could not open the input: its sockets were not found");
      }
    }
  }
  // Streams announced by the header and none of them video: nothing to probe or wait for.
  if (!(ctx_->ctx_flags & AVFMTCTX_NOHEADER) && first_video_stream() < 0) return;
  keeps_probe_ = !(ctx_->flags & AVFMT_FLAG_NOBUFFER);
  arm();
  // The probe decodes pictures too: with the same limit on what it may allocate.
  std::vector<AVDictionary*> probe_options(ctx_->nb_streams, nullptr);
  if (std::int64_t pixels = max_pixels(request_.limit))
    for (auto& d : probe_options) av_dict_set_int(&d, "max_pixels", pixels, 0);
  // A probe that kept its packets is cut, as a read, once idle after a picture's last packet: the
  // parser hands it over (a lone whole picture, its next lost or never sent, opens the stream).
  last_call_ns_ = now_ns();
  probing_ = true;
  flushing_ = live_ && keeps_probe_;
  rc = avformat_find_stream_info(ctx_, probe_options.empty() ? nullptr : probe_options.data());
  flushing_ = false;
  probing_ = false;
  for (auto& d : probe_options) av_dict_free(&d);
  const bool cut = flushed_ && !stopped_ && !switching_;
  if (cut) watch_.picture_taken();
  // The probe takes an interruption for the end of its input and may still report success.
  if (rc < 0 || (fired_ && !cut)) {
    avformat_close_input(&ctx_);
    // The relay took a new sender while the probe read the old one's packets: a fresh input.
    if (switching_ && !stopped_) {
      sender_changed_ = true;
      return;
    }
    // The stream's packets came and stopped before the probe had seen enough of it.
    if (fired_ && !stopped_ && watch_.stream_came())
      throw StreamError(AVERROR_EXIT, true,
                        "Could not read the stream information: the stream ended before its format was found", true);
    fail(fired_ ? AVERROR_EXIT : rc, "Could not read the stream information");
  }
}

Input::~Input() {
  if (ctx_) avformat_close_input(&ctx_);
}

int Input::first_video_stream() const noexcept {
  if (!ctx_) return -1;
  for (unsigned i = 0; i < ctx_->nb_streams; ++i)
    if (ctx_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return static_cast<int>(i);
  return -1;
}

const AVStream* Input::stream(int index) const {
  if (!ctx_ || index < 0 || static_cast<unsigned>(index) >= ctx_->nb_streams)
    throw IndexError("stream index out of range");
  return ctx_->streams[index];
}

bool Input::read(AVPacket* packet, int index) {
  if (!ctx_) return false;  // the open met a new sender
  // The last read took the parser's packet at the time-out: nothing came since.
  if (expired_) {
    timed_out_ = !stopped_;
    fail(AVERROR_EXIT, "Could not read from the input");
  }
  // The time-out counts from the last new picture, across reads; datagrams already waiting (the
  // caller took its time) give it a fresh start.
  if (!live_ || data_waiting()) arm();
  flushing_ = false;
  fired_ = false;
  flushed_ = false;
  for (;;) {
    fired_ = false;
    flushed_ = false;
    last_call_ns_ = now_ns();
    flushing_ = live_;
    int rc = av_read_frame(ctx_, packet);
    flushing_ = false;
    if (flushed_) watch_.picture_taken();
    if (rc >= 0) {
      if (packet->stream_index == index) {
        // The first packet read is the channel's first picture only when the probe's are kept.
        if (attached_ && packet->pts == AV_NOPTS_VALUE && (read_any_ ? last_pts_ != AV_NOPTS_VALUE : keeps_probe_))
          packet->pts = relay_->pts_after(read_any_ ? last_pts_ : RtpRelay::kNoTime);
        read_any_ = true;
        last_pts_ = packet->pts;
      }
      // The part of a picture the parser held when the sender changed: never handed over.
      if (switching_ && partial_at_switch_) {
        av_packet_unref(packet);
        continue;
      }
      if (fired_ && !flushed_ && !switching_) {
        expired_ = true;
        // The parser's rest at the time-out is a picture only when its last packet came: a part
        // of one (the stream cut inside it) is never handed over.
        if (!watch_.at_picture_end()) {
          av_packet_unref(packet);
          continue;
        }
      }
      if (packet->stream_index == index) return true;
      av_packet_unref(packet);
      continue;
    }
    if (rc == AVERROR_EOF) return false;
    if (switching_ && !stopped_) {
      sender_changed_ = true;
      return false;
    }
    // Cut short while idle with nothing held: wait on until the time-out.
    if (flushed_ && !stopped_) continue;
    // The RTP demuxer's own "timed out" is the time-out's (should its limit still apply).
    const bool demuxer_timed_out = live_ && rc == AVERROR(ETIMEDOUT);
    timed_out_ = (fired_ || demuxer_timed_out) && !stopped_;
    fail(fired_ || demuxer_timed_out ? AVERROR_EXIT : rc, "Could not read from the input");
  }
}

LatestWins::LatestWins(const RtpRelay* relay) : relay_(relay), start_ns_(now_ns()) {}

bool LatestWins::stale(const AVFrame* picture, bool ending) noexcept {
  if (!relay_) return false;
  const std::int64_t pts = picture->pts != AV_NOPTS_VALUE ? picture->pts : picture->best_effort_timestamp;
  // A picture without a time (one the relay's book could not place) is never stale.
  if (pts == AV_NOPTS_VALUE) return false;
  try {
    const std::int64_t asked = relay_->slow(away_ns_) ? asked_ns_ : std::numeric_limits<std::int64_t>::min();
    const std::int64_t now = now_ns();
    const RtpRelay::Place p = relay_->place(pts, now, asked);
    // The backlog an open's probe read: how far behind the reader starts with its first picture,
    // in the camera's time (a new sender's held pictures came at once).
    // By the pictures' arrival too, when longer: a first picture of a sender since taken over
    // (its timestamps not the camera's) still counts as the backlog's start.
    if (backlog_ns_ < 0) {
      const std::int64_t came = p.newest == std::numeric_limits<std::int64_t>::min() ? 0 : p.newest - p.at;
      backlog_ns_ = std::min(std::max(p.ahead_ns, came), kMaxBacklogNs);
    }
    if (ending) return !p.placed;  // the camera's last pictures, however old: none newer comes
    if (!p.placed) {
      handed(now);
      return false;
    }
    if (p.newest == std::numeric_limits<std::int64_t>::min()) {  // the newest there
      nearest_ns_ = std::min(nearest_ns_, now - p.at);
      handed(now);
      return false;
    }
    if (p.at < skip_to_ns_ || p.by_ask) {
      handed_ns_ = 0;  // the next frame's time is no pace: it takes the decoding of those passed over
      return true;
    }
    const std::int64_t age = now - p.at;
    nearest_ns_ = std::min(nearest_ns_, age);
    const Verdict verdict = judge(p.ahead_pictures, p.ahead_ns);
    if (verdict == Verdict::kOutpaced) {
      skip_to_ns_ = p.newest;
      backlog_ns_ = 0;
      handed_ns_ = 0;
      return true;
    }
    // The backlog, shrinking slower than a reader catching up gains on it, and never more than
    // kBehindNs beyond the nearest the reader came: one that only keeps pace, or falls behind,
    // loses it within seconds. One whose pace is surely the camera's less kFasterMargin works
    // its backlog off at its own pace, however slowly, while it comes no farther behind.
    const std::int64_t shrunk = verdict == Verdict::kFaster ? std::numeric_limits<std::int64_t>::max()
                                                            : backlog_ns_ - (now - start_ns_) / kBacklogShrink;
    const std::int64_t trend = nearest_ns_ - (RtpRelay::kLagNs - kBehindNs);
    const std::int64_t allowance = std::max(std::int64_t{0}, std::min(shrunk, trend));
    if (age <= RtpRelay::kLagNs + allowance) {
      handed(now);
      return false;
    }
    skip_to_ns_ = p.newest;
    backlog_ns_ = 0;  // behind by its own pace: no allowance any more
    handed_ns_ = 0;
    return true;
  } catch (...) {
    return false;
  }
}

void LatestWins::handed(std::int64_t now) noexcept {
  if (handed_ns_ != 0) {
    const std::int64_t pace = std::max<std::int64_t>(now - handed_ns_ - waited_ns_, 0);
    paces_[pace_count_++ % kPaces] = pace;
    // Only a frame taken without waiting for the camera tells the reader's throughput: one at
    // the newest may take less on the next frame for the time it waited.
    if (waited_ns_ <= kWaitedNs) {
      if (long_count_ == kLongPaces) {  // a window that slides: the older half weighs half
        long_sum_ /= 2;
        long_count_ /= 2;
      }
      long_sum_ += pace;
      ++long_count_;
    }
  }
  handed_ns_ = now;
  waited_ns_ = 0;
}

void LatestWins::waited(std::int64_t ns) noexcept { waited_ns_ += ns; }

LatestWins::Verdict LatestWins::judge(int ahead_pictures, std::int64_t ahead_ns) const noexcept {
  if (ahead_pictures <= 0 || ahead_ns <= 0 || pace_count_ < kPacesKnown) return Verdict::kUnknown;
  // The lower of two means of the last kPaces: the plain one (frames handed over the reader's time:
  // an uneven reader, quick on some frames, slow on others, counts by its throughput) and that of
  // their middle half (a frame the scheduler kept back once moves it little).
  std::array<std::int64_t, kPaces> paces = paces_;
  const auto n = static_cast<std::ptrdiff_t>(std::min(pace_count_, kPaces));
  std::sort(paces.begin(), paces.begin() + n);
  std::int64_t all = 0;
  std::int64_t middle = 0;
  for (std::ptrdiff_t k = 0; k < n; ++k) {
    all += paces[static_cast<std::size_t>(k)];
    if (k >= n / 4 && k < n - n / 4) middle += paces[static_cast<std::size_t>(k)];
  }
  const double middle_mean = static_cast<double>(middle) / static_cast<double>(n - 2 * (n / 4));
  double pace = 0;
  double throughput = 0;  // what decides "surely faster"
  if (long_count_ >= kPaces) {
    // Known over many frames: the long-run mean decides, however uneven the times (a reader a
    // little slower than the camera, quick and slow in turn, is never taken for a faster one).
    throughput = static_cast<double>(long_sum_) / static_cast<double>(long_count_);
    pace = std::max(1.0, std::min(throughput, middle_mean));
  } else {
    // The mean of a few uneven times depends on where their window begins (39, 39, 18 ms in
    // turn: 32 ms on average, up to 34 over seven of them): by no more than the spread of the
    // middle half over their number. Early on the pace is taken as the lowest it may be, so an
    // uneven reader is judged too slow only when surely so; a steady one within its first frames.
    const double mean = std::min(static_cast<double>(all) / static_cast<double>(n), middle_mean);
    const auto spread = static_cast<double>(paces[static_cast<std::size_t>(n - n / 4 - 1)] -
                                            paces[static_cast<std::size_t>(n / 4)]);
    pace = std::max(1.0, mean - spread / static_cast<double>(n));
    throughput = pace;
  }
  const double interval = static_cast<double>(ahead_ns) / ahead_pictures;
  if (throughput <= interval * (1.0 - kFasterMargin)) return Verdict::kFaster;
  if (ahead_pictures <= kNearPictures) return Verdict::kUnknown;
  // Each frame gains the camera's interval less the pace on the newest: the distance gone within
  // kCatchUpNs of frames at that pace?
  return (interval - pace) * (static_cast<double>(kCatchUpNs) / pace) < static_cast<double>(ahead_ns)
             ? Verdict::kOutpaced
             : Verdict::kCatching;
}

void LatestWins::asked(std::int64_t away_ns) noexcept {
  // A single long stall (a page fault, the machine busy for a moment) does not make a slow reader.
  away_ns_ = std::min(away_ns, last_away_ns_);
  last_away_ns_ = away_ns;
  asked_ns_ = now_ns();
}

std::int64_t LatestWins::clock_ns() noexcept { return now_ns(); }

// --- Decoder -------------------------------------------------------------------------------

Decoder::Decoder(const AVStream* stream, bool threaded, PictureLimit limit) : gate_(limit) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) throw StreamError(AVERROR_DECODER_NOT_FOUND, false, "No decoder for the video stream");
  ctx_ = avcodec_alloc_context3(codec);
  if (!ctx_) throw std::bad_alloc();
  const int rc = avcodec_parameters_to_context(ctx_, stream->codecpar);
  if (rc < 0) {
    avcodec_free_context(&ctx_);
    fail(rc, "Could not open the decoder");
  }
  ctx_->pkt_timebase = stream->time_base;
  open(codec, threaded, limit);
}

Decoder::Decoder(H264Units, bool threaded, PictureLimit limit) : gate_(limit) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) throw StreamError(AVERROR_DECODER_NOT_FOUND, false, "No decoder for the video stream");
  ctx_ = avcodec_alloc_context3(codec);
  if (!ctx_) throw std::bad_alloc();
  ctx_->pkt_timebase = AVRational{1, 90000};
  open(codec, threaded, limit);
}

void Decoder::open(const AVCodec* codec, bool threaded, PictureLimit limit) {
  ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (std::int64_t pixels = max_pixels(limit)) ctx_->max_pixels = pixels;
  // A size beyond the limit from the probe: the decoder would refuse to open with it.
  if (ctx_->width > 0 && ctx_->height > 0 && !limit.admits(ctx_->width, ctx_->height)) {
    gate_.admit_size(ctx_->width, ctx_->height);
    ctx_->width = ctx_->height = 0;
    ctx_->coded_width = ctx_->coded_height = 0;
  }
  if (threaded) {
    ctx_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    ctx_->thread_count = 0;
  }
  int rc = avcodec_open2(ctx_, codec, nullptr);
  if (rc >= 0) {
    frame_ = av_frame_alloc();
    unit_ = av_packet_alloc();
    if (!frame_ || !unit_) rc = AVERROR(ENOMEM);
  }
  if (rc < 0) {
    av_frame_free(&frame_);
    av_packet_free(&unit_);
    avcodec_free_context(&ctx_);
    fail(rc, "Could not open the decoder");
  }
}

Decoder::~Decoder() {
  av_packet_free(&unit_);
  av_frame_free(&frame_);
  avcodec_free_context(&ctx_);
}

bool Decoder::send_unit(const std::uint8_t* data, std::size_t n, std::int64_t pts) {
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max() - AV_INPUT_BUFFER_PADDING_SIZE)) {
    damaged_ = true;
    return false;
  }
  av_packet_unref(unit_);
  if (av_new_packet(unit_, static_cast<int>(n)) < 0) throw std::bad_alloc();
  std::copy(data, data + n, unit_->data);
  unit_->pts = unit_->dts = pts;
  const bool accepted = send(unit_);
  av_packet_unref(unit_);
  return accepted;
}

bool Decoder::send(const AVPacket* packet) {
  int rc = avcodec_send_packet(ctx_, packet);
  if (gate_.refused(rc, ctx_) || rc == AVERROR_INVALIDDATA) {
    damaged_ = true;  // a picture missing: those decoded from it are not whole
    return false;
  }
  // EOF: the decoder was already drained; nothing more comes out of it.
  if (rc < 0 && rc != AVERROR_EOF) fail(rc, "Could not decode the video");
  return true;
}

AVFrame* Decoder::receive(bool* rejected) {
  av_frame_unref(frame_);
  int rc = avcodec_receive_frame(ctx_, frame_);
  if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return nullptr;
  if (gate_.refused(rc, ctx_) || rc == AVERROR_INVALIDDATA) {
    if (rejected) *rejected = true;
    damaged_ = true;
    return nullptr;
  }
  if (rc < 0) fail(rc, "Could not decode the video");
  return frame_;
}

bool Decoder::intact(const AVFrame* picture) noexcept {
  if (picture->decode_error_flags != 0) {
    damaged_ = true;
    return false;
  }
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
  const bool key = (picture->flags & AV_FRAME_FLAG_KEY) != 0;
#else
  const bool key = picture->key_frame != 0;
#endif
  if (key) damaged_ = false;
  return !damaged_;
}

// --- SizeGate ------------------------------------------------------------------------------

bool SizeGate::admit(const AVFrame* picture) { return admit_size(picture->width, picture->height); }

bool SizeGate::admit_size(int width, int height) {
  if (limit_.admits(width, height)) return true;
  note(width, height);
  return false;
}

bool SizeGate::refused(int code, const AVCodecContext* ctx) {
  if (!limit_.limits() || code >= 0 || code == AVERROR_EOF || code == AVERROR(EAGAIN)) return false;
  if (ctx->width <= 0 || ctx->height <= 0 || limit_.admits(ctx->width, ctx->height)) return false;
  note(ctx->width, ctx->height);
  return true;
}

// A line of the library's whichever thread decodes (the iterating reader decodes on the program's).
void SizeGate::note(int width, int height) {
  if (noted_) return;
  noted_ = true;
  std::string limit = std::to_string(limit_.max_width) + "x" + std::to_string(limit_.max_height);
  if (width > 0 && height > 0)
    diag::library_line("Picture " + std::to_string(width) + "x" + std::to_string(height) + " exceeds the limit of " +
                       limit + ": dropped");
  else
    diag::library_line("Picture beyond the limit of " + limit + ": dropped");
}

// --- BgrConverter --------------------------------------------------------------------------

BgrConverter::~BgrConverter() { sws_freeContext(sws_); }

Picture BgrConverter::convert(const AVFrame* picture) {
  Picture image = make_picture(picture->width, picture->height);
  sws_ = sws_getCachedContext(sws_, picture->width, picture->height, static_cast<AVPixelFormat>(picture->format),
                              picture->width, picture->height, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr,
                              nullptr);
  if (!sws_) throw StreamError(AVERROR(EINVAL), false, "Could not convert the picture to BGR");
  std::uint8_t* dst[4] = {image.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {static_cast<int>(image.stride()), 0, 0, 0};
  int rows = sws_scale(sws_, picture->data, picture->linesize, 0, picture->height, dst, dst_stride);
  if (rows != picture->height) throw StreamError(AVERROR(EINVAL), false, "Could not convert the picture to BGR");
  return image;
}

// --- Packet --------------------------------------------------------------------------------

Packet::Packet() : p_(av_packet_alloc()) {
  if (!p_) throw std::bad_alloc();
}
Packet::~Packet() { av_packet_free(&p_); }
void Packet::unref() noexcept { av_packet_unref(p_); }

}  // namespace tarvik::video::av
