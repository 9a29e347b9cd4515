#include "tarvik/system/link/taskcontroller.hpp"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "tarvik/core/call_order.hpp"
#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/orvo/commands/commandprocessor.hpp"
#include "tarvik/orvo/mavlink/mavlink_codec.hpp"
#include "tarvik/orvo/mavlink/mavlink_message.hpp"
#include "tarvik/orvo/intake/link_drone.hpp"
#include "tarvik/orvo/commands/runtime_config.hpp"
#include "tarvik/video/runtime.hpp"

namespace tarvik::system {

namespace mv = orvo::mavlink;

namespace {

constexpr std::size_t kReadSize = 2048;        // one receive: the rest of a longer datagram is lost
constexpr std::int64_t kOwnSystemId = 255;     // source system of the frames the link builds itself
constexpr auto kHeartbeatPeriod = std::chrono::seconds(1);
constexpr auto kStopPoll = std::chrono::milliseconds(50);  // how soon a reply wait sees a stop
constexpr auto kNeutralRepeatGap = std::chrono::milliseconds(5);  // between stop_motion()'s two frames
// A stick sender is flooding when its last 32 frames came faster than one a millisecond (ten
// times what a stick loop needs: 31 gaps within 31 ms) and the newest is recent. The neutral
// frame that ends the motion (stop_motion()'s, or the sender's own) then goes out again after
// these pauses, by which the drone has read its backlog.
constexpr auto kFloodSpan = std::chrono::milliseconds(31);
constexpr auto kFloodRecent = std::chrono::milliseconds(100);
constexpr std::chrono::milliseconds kFloodRepeats[] = {std::chrono::milliseconds(50), std::chrono::milliseconds(200)};

std::uint16_t port_of(std::int64_t port) {
  if (port < 0 || port > 65535) throw OverflowError("port must be 0-65535.");
  return static_cast<std::uint16_t>(port);
}

// A socket time-out from the configuration: no limit for 0, a negative value or NaN (the
// link's own waker ends every wait at the stop).
Seconds socket_timeout(double seconds) { return seconds > 0 ? Seconds(seconds) : std::nullopt; }

// The broadcast address of the drone's network (a /24): its address with the last octet 255.
in_addr broadcast_of(in_addr drone) { return in_addr{htonl((ntohl(drone.s_addr) & 0xFFFFFF00u) | 0xFFu)}; }

}  // namespace

// The receive thread's wait on the connected stream. The socket leaves the set while a call
// reads the stream itself (unwatch/watch, under tcp_read_mutex_), so data then wakes only that
// call; kick() ends a wait in progress (the stop, or a call that leaves a head to be judged).
class TaskController::StreamWatch {
 public:
  enum class Woke { data, timed_out, kicked };

  explicit StreamWatch(const net::Socket& sock) : keeper_(sock.keeper()), fd_(sock.fd()) {
    kick_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (kick_ < 0 || ep_ < 0 || fd_ < 0 || !add(kick_) || !add(fd_)) {
      const int err = errno;
      close_fds();
      throw OSError(err ? err : EBADF);
    }
  }
  ~StreamWatch() { close_fds(); }
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;

  Woke wait(std::optional<WaitClock::time_point> until) {
    int timeout_ms = -1;
    if (until) {
      const auto now = WaitClock::now();
      if (now >= *until) return Woke::timed_out;
      timeout_ms = static_cast<int>(
          std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(*until - now).count(), 1 << 30));
    }
    epoll_event events[2];
    int n;
    do {
      n = ::epoll_wait(ep_, events, 2, timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw OSError(errno);
    Woke woke = n == 0 ? Woke::timed_out : Woke::kicked;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == fd_) {
        woke = Woke::data;
      } else {
        std::uint64_t count;
        [[maybe_unused]] auto r = ::read(kick_, &count, sizeof count);
      }
    }
    return woke;
  }
  void unwatch() noexcept { ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd_, nullptr); }
  void watch() noexcept { add(fd_); }
  void kick() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(kick_, &one, sizeof one);
  }

 private:
  bool add(int fd) noexcept {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }
  void close_fds() noexcept {
    if (ep_ >= 0) ::close(ep_);
    if (kick_ >= 0) ::close(kick_);
    ep_ = kick_ = -1;
  }

  std::shared_ptr<const void> keeper_;  // the socket's descriptor number stays its own meanwhile
  int fd_;
  int ep_ = -1;
  int kick_ = -1;
};

std::shared_ptr<TaskController::StreamWatch> TaskController::stream_watch() {
  std::lock_guard<std::mutex> lock(watch_mutex_);
  return watch_;
}

namespace {
thread_local bool t_connect_call = false;
}  // namespace

ConnectCallScope::ConnectCallScope() noexcept : previous_(t_connect_call) { t_connect_call = true; }
ConnectCallScope::~ConnectCallScope() { t_connect_call = previous_; }

std::vector<std::string> TaskController::take_connect_lines(bool last) {
  std::lock_guard<std::mutex> lock(connect_lines_mutex_);
  if (last) connect_lines_kept_ = false;
  return std::exchange(connect_lines_, {});
}

std::optional<TaskController::ConnectFailure> TaskController::connect_failure() const {
  std::lock_guard<std::mutex> lock(connect_lines_mutex_);
  return connect_failure_;
}

void TaskController::say_connect_line(std::string line) {
  {
    std::lock_guard<std::mutex> lock(connect_lines_mutex_);
    if (connect_lines_kept_) {
      connect_lines_.push_back(std::move(line));
      return;
    }
  }
  diag::library_line(line);
}

TaskController::TaskController(LinkSettings settings)
    : config_(std::move(settings.config)),
      server_ip_(settings.server_ip.empty() ? config_.network.drone_ip : settings.server_ip),
      drone_host_([this, &settings] {
        if (settings.drone_host) return std::move(*settings.drone_host);
        net::HostAddress h;
        h.addr = net::resolve_ipv4(server_ip_, &h.error, &h.code);
        return h;
      }()),
      backlog_limit_(settings.backlog_limit),
      journal_(std::move(settings.journal)),
      link_journal_(journal_ ? std::make_shared<logging::LinkJournal>(journal_, server_ip_) : nullptr),
      drone_(std::make_shared<orvo::LinkDrone>(
          settings.bind_client.value_or(orvo::link_bind_client_here().value_or(orvo::bind_client())))),
      tcp_reader_(std::make_shared<orvo::MavAnalyzer>(tcp_buffer_)),
      udp_reader_(std::make_shared<orvo::MavAnalyzer>(udp_buffer_)) {
  udp_reader_->set_datagrams(true);  // the receive thread puts each datagram in whole
  tcp_reader_->set_drone(drone_);
  udp_reader_->set_drone(drone_);
  tcp_turn_.emplace(*tcp_reader_);
  tcp_turn_->away();  // held by no thread until one reads the stream: the maker's reads are refused too
  // A reply that reaches a call while it reads the stream (one that came by datagram, or from
  // another thread) ends its wait on the socket, so it looks at once.
  event_->set_on_delivery([lead = lead_] {
    const std::thread::id leader = lead->leader.load();
    if (leader == std::thread::id() || leader == std::this_thread::get_id()) return;
    std::shared_ptr<net::Socket> sock;
    {
      std::lock_guard<std::mutex> lock(lead->socket_mutex);
      sock = lead->socket;
    }
    if (sock) sock->wake();
  });
  try {
    // Followed before the constructor returns: no datagram of the drone is lost to a port that
    // is not open yet.
    try {
      join_status_port();
    } catch (const OSError& e) {
      // Short of descriptors or memory: the link cannot be made (the connect fails saying why).
      if (e.code() == EMFILE || e.code() == ENFILE || e.code() == ENOBUFS || e.code() == ENOMEM) throw;
      diag::line(std::string("UDP_RECIVE_THREAD: ") + e.what());  // reception ends; the rest goes on
    } catch (const std::exception& e) {
      diag::line(std::string("UDP_RECIVE_THREAD: ") + e.what());  // reception ends; the rest goes on
    }
    observe_journal(tcp_reader_);
    connect_lines_kept_ = t_connect_call;
    // The address the TCP connection goes to: said by the maker, in its order.
    diag::line(server_ip_ + ":" + std::to_string(config_.network.tcp_port));
    // The stream's socket and its watch are made here: a process short of descriptors fails the
    // link at once (the connect with it), not later on its thread.
    auto sock = std::make_shared<net::Socket>(net::Socket::tcp());
    auto watch = std::make_shared<StreamWatch>(*sock);
    tcp_receive_thread_.start("TCP_SERVER_THREAD", [this, sock, watch] { tcp_receive(sock, watch); });
    start_analysis(udp_analysis_thread_, "udp_msg_anlyzer", udp_reader_);
    if (orvo::commands_by_udp()) init_udp_command_socket();
  } catch (...) {
    stop_all_task();
    throw;
  }
}

TaskController::~TaskController() { stop_all_task(); }

// --- receiving -------------------------------------------------------------------------------

void TaskController::observe_journal(const std::shared_ptr<orvo::MavAnalyzer>& reader) {
  if (link_journal_) {
    // Each record names the drone of this link: the report that tells the id is journalled
    // with it (before the processor learns it); records before the first id wait for it.
    reader->set_observer([journal = link_journal_, drone = drone_.get()](const orvo::MavAnalyzer::MessagePtr& m) {
      std::optional<std::int64_t> id = logging::carried_drone_id(*m);
      if (!id) id = drone->drone_id();
      journal->write(m, id);
    });
  }
}

// Reader -> journal -> state processor -> hub, one message at a time. An error of one message
// is printed as one line and the loop goes on while the link runs.
void TaskController::start_analysis(OwnedThread& thread, const char* name,
                                    const std::shared_ptr<orvo::MavAnalyzer>& reader) {
  observe_journal(reader);
  thread.start_loop(name, [this, r = reader.get(), journal = link_journal_.get()] {
    // Records held for the drone's id go out by their time even when nothing more comes.
    const std::optional<WaitClock::time_point> due = journal ? journal->due() : std::nullopt;
    r->step(event_.get(), due);
    if (due) journal->expire();
    return !r->stopped();
  }, OnError::keep_going);
}

void TaskController::join_status_port() {
  const std::uint16_t port = port_of(config_.network.udp_status_port);
  {
    std::lock_guard<std::mutex> lock(sockets_mutex_);
    listen_port_ = port;
  }
  std::shared_ptr<StatusPort> shared = StatusPort::acquire(port);
  // Datagrams count only when they come from the drone's own address; a drone without an
  // address follows none (every datagram of the port is foreign to it).
  const std::optional<in_addr>& drone = drone_host_.addr;
  if (!drone)
    diag::line("UDP: no address for the drone " + server_ip_ + " (" + drone_host_.error + "): every datagram is dropped");
  const in_addr from = drone ? *drone : in_addr{htonl(INADDR_ANY)};
  const std::uint64_t id = shared->follow(
      from,
      [this](std::span<const std::uint8_t> data) {
        if (udp_buffer_->size() > backlog_limit_) {
          backlog_drops_.fetch_add(1, std::memory_order_relaxed);
          return;
        }
        udp_datagrams_.fetch_add(1, std::memory_order_relaxed);
        udp_bytes_.fetch_add(data.size(), std::memory_order_relaxed);
        udp_buffer_->set_data(data);
      },
      [this] { foreign_datagrams_.fetch_add(1, std::memory_order_relaxed); });
  std::lock_guard<std::mutex> lock(sockets_mutex_);
  bound_status_port_ = shared->bound_port();
  udp_receive_socket_ = shared->socket();
  status_port_ = std::move(shared);
  follow_id_ = id;
}

void TaskController::leave_status_port() {
  std::shared_ptr<StatusPort> port;
  {
    std::lock_guard<std::mutex> lock(sockets_mutex_);
    port = std::move(status_port_);
  }
  if (!port) return;
  port->leave(follow_id_);
  // The last link of the port closes its socket and joins its thread here.
  port.reset();
}

bool TaskController::udp_receiving() const {
  std::lock_guard<std::mutex> lock(sockets_mutex_);
  return status_port_ && status_port_->receiving() && running_.load();
}

void TaskController::publish(std::shared_ptr<net::Socket>& member, const std::shared_ptr<net::Socket>& sock) {
  std::lock_guard<std::mutex> lock(sockets_mutex_);
  member = sock;
  if (!running_.load()) sock->close();
}

double TaskController::send_timeout_s() const noexcept {
  const double t = config_.timeouts.tcp_connect_timeout_sec;
  return t > 0 ? t : 5.0;
}

void TaskController::tcp_receive(std::shared_ptr<net::Socket> sock, std::shared_ptr<StreamWatch> watch) {
  const std::int64_t port = config_.network.tcp_port;
  const std::string where = server_ip_ + ":" + std::to_string(port);
  bool made = false;  // the connection is made: its later failure is the link's
  try {
    const std::optional<in_addr>& addr = drone_host_.addr;
    if (!addr) {
      std::lock_guard<std::mutex> lock(connect_lines_mutex_);
      connect_failure_ = ConnectFailure{"resolve", drone_host_.code, drone_host_.error};
      throw ValueError(drone_host_.error);
    }
    const net::Endpoint peer{*addr, port_of(port)};
    publish(tcp_connecting_, sock);
    sock->connect(peer, config_.timeouts.tcp_connect_timeout_sec);
    {
      std::lock_guard<std::mutex> lock(lead_->socket_mutex);
      lead_->socket = sock;
    }
    {
      std::lock_guard<std::mutex> lock(watch_mutex_);
      watch_ = watch;
    }
    publish(tcp_socket_, sock);
    made = true;
    const Seconds timeout = socket_timeout(config_.timeouts.tcp_recv_timeout_sec);
    std::array<std::uint8_t, kReadSize> buf;
    // The thread that reads a block cuts and hands on its frames before it reads again: a
    // reply reaches its waiting caller with no other thread between. While a frame is
    // dispatched nothing is read, so a slow intake holds the stream back (the drone's send
    // buffer fills) instead of the buffer growing. While a call waiting for a reply reads the
    // stream itself (lead_tcp_read), this thread waits.
    while (keep_running(tcp_receive_thread_)) {
      park_while_led();
      // A head held for its false-start bound is judged when the bound comes, bytes or none.
      std::optional<WaitClock::time_point> until = deadline_after(timeout);
      orvo::FrameReader::Until due;
      {
        std::lock_guard<std::mutex> lock(tcp_read_mutex_);
        due = tcp_reader_->due();
      }
      if (due && (!until || *due < *until)) until = due;
      const StreamWatch::Woke woke = watch->wait(until);
      if (!sock->open()) break;  // the stop
      if (woke == StreamWatch::Woke::kicked) continue;
      const net::Ready r = woke == StreamWatch::Woke::data ? net::Ready::readable : net::Ready::timed_out;
      if (lead_->leader.load() != std::thread::id()) continue;  // a call reads
      std::unique_lock<std::mutex> turn(tcp_read_mutex_, std::try_to_lock);
      if (!turn.owns_lock()) continue;
      tcp_turn_->here();
      if (r == net::Ready::timed_out) {
        if (due) read_tcp_frames();
        continue;
      }
      long n = sock->recv(buf);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {  // the drone hung up, or an error on the socket
        tcp_ended_.store(true);
        lose_link();
        // A good frame held behind a broken head still goes out at its bound.
        while (keep_running(tcp_receive_thread_) && tcp_reader_->due())
          if (!tcp_reader_->step(event_.get(), tcp_reader_->due())) read_tcp_frames();
        break;
      }
      tcp_bytes_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      tcp_buffer_->set_data(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      read_tcp_frames();
    }
  } catch (const std::exception& e) {
    if (running_.load()) {
      if (!made) {
        std::lock_guard<std::mutex> lock(connect_lines_mutex_);
        if (!connect_failure_) {
          const auto* os = dynamic_cast<const OSError*>(&e);
          const bool timeout = dynamic_cast<const TimeoutError*>(&e) != nullptr;
          connect_failure_ = ConnectFailure{os ? "os" : timeout ? "timeout" : "other", os ? os->code() : 0, e.what()};
        }
      }
      std::string text = "TCP connection error " + where + ": " + e.what();
      if (made) diag::library_line(text); else say_connect_line(std::move(text));
    }
  }
  tcp_ended_.store(true);
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    watch_.reset();  // a reading call may still hold it: its descriptors go with the last holder
  }
  if (sock) sock->close();
}

void TaskController::read_tcp_frames() {
  // Every whole frame held now, without waiting for more bytes.
  while (keep_running(tcp_receive_thread_) && tcp_reader_->step(event_.get(), WaitClock::now())) {
  }
}

void TaskController::park_while_led() {
  if (lead_->leader.load() == std::thread::id()) return;
  std::unique_lock<std::mutex> lock(park_mutex_);
  park_cv_.wait(lock, [this] {
    return lead_->leader.load() == std::thread::id() || !keep_running(tcp_receive_thread_);
  });
}

template <class Taken>
bool TaskController::lead_tcp_read(WaitClock::time_point until, Taken&& taken) {
  // A forked child never reads the parent's stream (its bytes are the parent's replies).
  if (tcp_ended_.load() || inherited()) return false;
  std::shared_ptr<net::Socket> sock = tcp_socket().socket;
  if (!sock) return false;
  std::unique_lock<std::mutex> turn(tcp_read_mutex_, std::try_to_lock);
  if (!turn.owns_lock() || tcp_ended_.load()) return false;
  const std::shared_ptr<StreamWatch> watch = stream_watch();
  if (!watch) return false;
  lead_->leader.store(std::this_thread::get_id());
  watch->unwatch();  // the drone's answer wakes this call alone
  struct Lead {
    TaskController& link;
    StreamWatch& watch;
    ~Lead() {
      link.tcp_turn_->away();  // the call's thread reads the reader no more
      watch.watch();  // data held now wakes the receive thread at once
      {
        std::lock_guard<std::mutex> lock(link.park_mutex_);
        link.lead_->leader.store(std::thread::id());
      }
      link.park_cv_.notify_one();
      if (link.tcp_reader_->due()) watch.kick();  // a head to judge at its bound: the receive thread's wait is shorter now
    }
  } lead{*this, *watch};
  tcp_turn_->here();
  std::array<std::uint8_t, kReadSize> buf;
  for (;;) {
    // A reply dispatched before this call took the stream, or by its last block.
    if (taken() || !running_.load() || link_lost_.load()) return true;
    const orvo::FrameReader::Until due = tcp_reader_->due();
    const net::Ready r = sock->wait_readable(due && *due < until ? *due : until, true);
    if (r == net::Ready::timed_out) {
      if (due && WaitClock::now() >= *due) read_tcp_frames();
      if (WaitClock::now() >= until) {
        taken();
        return true;
      }
      continue;
    }
    if (r != net::Ready::readable) return false;  // closed: the stop
    const long n = sock->recv(buf);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;  // woken: a reply came elsewhere
    if (n <= 0) {
      // The drone hung up or the socket failed: the receive thread reports it.
      tcp_ended_.store(true);
      return false;
    }
    tcp_bytes_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    tcp_buffer_->set_data(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    read_tcp_frames();
  }
}

void TaskController::lose_link() {
  if (!running_.load()) return;  // our own stop
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    link_lost_.store(true);
  }
  stop_cv_.notify_all();  // the heartbeat ends
  wake_reply_watches();  // every awaited reply ends now
  if (drone_) drone_->store().bell()->ring();  // the link's streams see it lost
  // The stick path needs no TCP: the drone is left still, and every stick loop ends.
  stop_motion();
  diag::library_line("TCP connection closed by the drone " + server_ip_ + ": the link is lost");
}

// --- commands --------------------------------------------------------------------------------

SendResult TaskController::encode_and_send(const Command& cmd, bool broadcast) {
  mv::Bytes frame = orvo::encode_command(cmd, drone_.get());
  if (broadcast) return SendResult::skipped;
  return send_command_frame(cmd.command, frame, cmd.place);
}

bool TaskController::send_command(const Command& cmd) {
  const SendResult r = encode_and_send(cmd);
  if (r == SendResult::halted) throw RuntimeError(kHaltedMoveError);
  return !send_failed(r);
}

SendResult TaskController::send_command_frame(SysCommand command, std::span<const std::uint8_t> frame,
                                              std::optional<std::uint64_t> place) {
  const bool moves = orvo::starts_motion(command);
  const bool land = effect_of(command) == commands::Effect::lands;
  // Per command, never per message: the drone left still stays still.
  if (motion_stopped_.load() && moves) return SendResult::still;
  if (inherited()) return send_frame(frame);  // a thread of the parent may hold the lock
  if (!moves && !land) {
    const SendResult r = send_frame(frame);
    // Told to lock its motors: the guardian sends it no sticks after.
    if (r == SendResult::sent && effect_of(command) == commands::Effect::disarms) {
      std::lock_guard<std::mutex> lock(sticks_mutex_);
      guard_.set_moving(false);
    }
    return r;
  }
  if (!place) place = call_place();
  if (orvo::command_protocol() == "udp") command_socket();  // made (and said) before the lock
  SendResult r;
  {
    // LAND halts and goes out, and a moving command is judged and goes out, under the stick
    // lock: a move whose call was made before a LAND either went before it or is refused.
    std::lock_guard<std::mutex> lock(sticks_mutex_);
    if (land) halt_locked();
    else if (motion_stopped_.load()) return SendResult::still;
    else if (halted_since(*place)) return SendResult::halted;
    r = send_frame(frame);
    // Told to land: the guardian sends it no sticks after (a later moving frame marks it moving).
    if (land && r == SendResult::sent) guard_.set_moving(false);
  }
  return r;
}

net::Endpoint TaskController::command_destination() {
  const std::uint16_t port = port_of(config_.network.udp_command_port);
  if (!drone_host_.addr) throw ValueError(drone_host_.error);
  return net::Endpoint{*drone_host_.addr, port};
}

bool TaskController::init_udp_command_socket() {
  std::string line;
  bool ok = true;
  {
    std::lock_guard<std::mutex> create(command_socket_create_);
    {
      std::lock_guard<std::mutex> lock(sockets_mutex_);
      if (udp_command_socket_) return true;
    }
    if (!running_.load()) return false;
    try {
      auto sock = std::make_shared<net::Socket>(net::Socket::udp());
      sock->set_option(SOL_SOCKET, SO_REUSEADDR, 1);
      std::lock_guard<std::mutex> lock(sockets_mutex_);
      if (!running_.load()) return false;  // stopped meanwhile: the new socket goes with `sock`
      udp_command_socket_ = std::move(sock);
      line = "UDP command socket initialized for " + server_ip_ + ":" + std::to_string(config_.network.udp_command_port);
    } catch (const std::exception& e) {
      line = std::string("Failed to initialize UDP command socket: ") + e.what();
      ok = false;
    }
  }
  diag::library_line(line);
  return ok;
}

std::shared_ptr<net::Socket> TaskController::command_socket() {
  {
    std::lock_guard<std::mutex> lock(sockets_mutex_);
    if (udp_command_socket_) return udp_command_socket_;
  }
  init_udp_command_socket();
  std::lock_guard<std::mutex> lock(sockets_mutex_);
  return udp_command_socket_;
}

SendResult TaskController::send_frame(std::span<const std::uint8_t> frame) {
  if (frame.empty()) return SendResult::skipped;
  // A stopped link refuses quietly (a thread that sends as the program ends): the stop is no fault.
  if (inherited() || !running_.load()) return SendResult::no_socket;
  // No reply of a lost link is ever waited for: a command would act unseen.
  if (link_lost_.load()) return SendResult::lost;
  std::string protocol = orvo::command_protocol();
  if (protocol == "udp") {
    std::shared_ptr<net::Socket> sock = command_socket();
    if (!sock) {
      diag::library_line("UDP command socket not available, falling back to TCP");
      protocol = "tcp";
    } else {
      try {
        sock->send_to(frame, command_destination(), send_timeout_s());
        return SendResult::sent;
      } catch (const std::exception& e) {
        diag::library_line(std::string("UDP send failed: ") + e.what() + ", falling back to TCP");
        protocol = "tcp";
      }
    }
  }
  if (protocol == "tcp") return send_tcp(frame);
  diag::library_line("Unknown command protocol '" + protocol + "': command not sent");
  return SendResult::failed;
}

SendResult TaskController::send_tcp(std::span<const std::uint8_t> frame) {
  std::shared_ptr<net::Socket> sock;
  {
    std::lock_guard<std::mutex> lock(sockets_mutex_);
    sock = tcp_socket_;
  }
  if (!sock) {
    diag::library_line("clinet_socket is None");
    return SendResult::no_socket;
  }
  try {
    sock->send_all(frame, send_timeout_s());
    return SendResult::sent;
  } catch (const std::exception& e) {
    if (running_.load()) diag::library_line(std::string("TCP send failed: ") + e.what());  // else stopped under the send
    return SendResult::failed;
  }
}

SignalWait TaskController::arm_state(SysState kind, Seconds timeout) { return event_->arm(kind, timeout); }

bool TaskController::wait_state_until(SignalWait& wait, std::optional<WaitClock::time_point> until,
                                      std::optional<SignalData>& out) {
  for (;;) {
    if (!running_.load() || link_lost_.load()) {
      // A stopped or lost link delivers no reply: the wait ends now, empty.
      wait.cancel();
      out.reset();
      return true;
    }
    auto slice = WaitClock::now() + kStopPoll;
    if (until && *until < slice) slice = *until;
    if (wait.wait_until(slice, out)) return true;
    if (until && WaitClock::now() >= *until) return false;
  }
}

bool TaskController::next_reply(SignalQueue& replies, WaitClock::time_point until, std::optional<SignalData>& out) {
  for (;;) {
    if (!running_.load() || link_lost_.load()) {
      out.reset();  // a stopped or lost link delivers no reply
      return true;
    }
    const auto slice = std::min(until, WaitClock::now() + kStopPoll);
    // The call reads its reply off the stream itself when no other thread reads it; else the
    // reader that does hands it over on the hub.
    const bool led = lead_tcp_read(slice, [&] {
      out = replies.try_next();
      return out.has_value();
    });
    if (!led) out = replies.next(slice);
    if (out) return true;
    if (WaitClock::now() >= until) return false;
  }
}

orvo::ReplyWatch TaskController::watch_replies(SignalQueue& replies, std::function<void()> wake) {
  auto fn = std::make_shared<const std::function<void()>>(std::move(wake));
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(reply_watches_mutex_);
    id = ++reply_watch_ids_;
    reply_watches_.emplace_back(id, fn);
  }
  replies.set_on_signal([fn] { (*fn)(); });
  if (!running_.load() || link_lost()) (*fn)();  // ended before the watch began
  return orvo::ReplyWatch([this, id] {
    std::lock_guard<std::mutex> lock(reply_watches_mutex_);
    std::erase_if(reply_watches_, [id](const auto& e) { return e.first == id; });
  });
}

bool TaskController::poll_reply(SignalQueue& replies, std::optional<SignalData>& out) {
  if (!running_.load() || link_lost()) {
    out.reset();  // a stopped or lost link delivers no reply
    return true;
  }
  out = replies.try_next();
  return out.has_value();
}

void TaskController::wake_reply_watches() {
  std::vector<std::shared_ptr<const std::function<void()>>> wakes;
  {
    std::lock_guard<std::mutex> lock(reply_watches_mutex_);
    for (const auto& e : reply_watches_) wakes.push_back(e.second);
  }
  for (const auto& w : wakes) (*w)();
}

std::optional<SignalData> TaskController::wait_state(SysState kind, Seconds timeout) {
  SignalWait w = arm_state(kind, timeout);
  std::optional<SignalData> out;
  wait_state_until(w, std::nullopt, out);
  return out;
}

// --- tasks -----------------------------------------------------------------------------------

void TaskController::reap(std::list<std::shared_ptr<OwnedThread>>& threads) {
  for (auto it = threads.begin(); it != threads.end();) {
    if ((*it)->running()) {
      ++it;
      continue;
    }
    (*it)->join();
    it = threads.erase(it);
  }
}

void TaskController::start_task_thread(std::function<void()> work, bool repeat, double pause_s) {
  std::lock_guard<std::mutex> lock(tasks_mutex_);
  reap(task_threads_);
  task_threads_.push_back(std::make_shared<OwnedThread>());
  OwnedThread& t = *task_threads_.back();
  if (!repeat) {
    t.start("link-task", std::move(work));
    return;
  }
  t.start_loop("link-task", [this, &t, pause_s, work = std::move(work)] {
    if (!keep_running(t)) return false;
    work();
    if (pause_s > 0) pause_until(WaitClock::now() + std::chrono::duration_cast<WaitClock::duration>(
                                                        std::chrono::duration<double>(std::min(pause_s, 3600.0))));
    return true;
  });
}

std::size_t TaskController::count_running(const std::list<std::shared_ptr<OwnedThread>>& threads) const {
  std::lock_guard<std::mutex> lock(tasks_mutex_);
  std::size_t n = 0;
  for (const auto& t : threads) n += t->running() ? 1 : 0;
  return n;
}

std::size_t TaskController::task_threads_running() const { return count_running(task_threads_); }

// --- video viewer ----------------------------------------------------------------------------

namespace {
constexpr double kViewerTimeoutS = 30.0;
std::atomic<double> g_viewer_timeout_s{kViewerTimeoutS};
}  // namespace

void set_viewer_timeout(std::optional<double> seconds) { g_viewer_timeout_s.store(seconds.value_or(kViewerTimeoutS)); }

void TaskController::start_viewer(video::Runtime& runtime) {
  std::lock_guard<std::mutex> lock(tasks_mutex_);
  reap(viewer_threads_);
  auto t = std::make_shared<OwnedThread>();
  viewer_threads_.push_back(t);
  latest_viewer_ = t;
  t->start("UDP_RECIVE_THREAD", [this, &runtime] { run_viewer(runtime); });
}

void TaskController::run_viewer(video::Runtime& runtime, std::function<bool()> interrupted) {
  const std::int64_t id = drone_->drone_id().value_or(1);
  std::int64_t port = 0;
  if (__builtin_mul_overflow(id, std::int64_t{2}, &port) ||
      __builtin_add_overflow(port, config_.network.rtp_base_port, &port))
    throw OverflowError("port must be 0-65535.");
  video::RtpViewerSpec spec;
  spec.port = port_of(port);
  if (!drone_host_.addr) throw ValueError("no address for the drone " + server_ip_ + " (" + drone_host_.error + ")");
  spec.drone_ip = net::Endpoint{*drone_host_.addr, 0}.host();
  spec.timeout_s = g_viewer_timeout_s.load();
  auto side = [](std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, 0, std::int64_t{std::numeric_limits<int>::max()})); };
  spec.max_width = side(config_.video.max_frame_width);
  spec.max_height = side(config_.video.max_frame_height);
  spec.stop = viewer_stop_;
  spec.interrupted = std::move(interrupted);
  diag::LibraryVoice voice;  // the viewer's lines are the library's, on whichever thread it runs
  runtime.run_rtp_viewer(spec);
}

std::shared_ptr<const OwnedThread> TaskController::latest_viewer() const {
  std::lock_guard<std::mutex> lock(tasks_mutex_);
  return latest_viewer_;
}

std::size_t TaskController::viewers_running() const { return count_running(viewer_threads_); }

// --- heartbeat and manual control ------------------------------------------------------------

void TaskController::start_heartbeat() {
  {
    std::lock_guard<std::mutex> lock(heartbeat_mutex_);
    // A stop on another thread sets running_ under stop_mutex_: it sees this thread started and
    // joins it, or this start sees it stopped (a start after its join would outlive it).
    std::lock_guard<std::mutex> stopping(stop_mutex_);
    if (heartbeat_thread_.running() || !running_.load() || link_lost_.load()) return;
    // Made here: a process short of descriptors fails the caller (the connect), not the thread.
    auto sock = std::make_shared<net::Socket>(net::Socket::udp());
    sock->set_option(SOL_SOCKET, SO_REUSEADDR, 1);
    sock->set_option(SOL_SOCKET, SO_BROADCAST, 1);
    heartbeat_started_.store(true);
    heartbeat_thread_.start("UDP_BROADCAST_THREAD", [this, sock] { heartbeat_run(sock); });
  }
  // The thread's addresses are said here, by the caller, before the call returns (and outside the
  // lock: the line may go through Python). Said by the thread, the line came at any moment after
  // connect had returned, inside whatever the program was writing (print writes its text and its
  // end apart): "ready" + this line + the end, a line the program's reader never finds.
  if (!drone_host_.addr) return;  // the thread reports it
  diag::line(net::Endpoint{broadcast_of(*drone_host_.addr), 0}.host() + " " + server_ip_);
}

void TaskController::heartbeat_run(const std::shared_ptr<net::Socket>& sock) {
  // The codec, and with it the component id, is this thread's for its whole life.
  mv::Codec codec(kOwnSystemId, drone_->bind_client());
  if (!drone_host_.addr) throw ValueError("no address for the drone " + server_ip_ + " (" + drone_host_.error + ")");
  const net::Endpoint to{broadcast_of(*drone_host_.addr), port_of(config_.network.udp_command_port)};
  {
    std::lock_guard<std::mutex> lock(sockets_mutex_);
    heartbeat_to_ = to;
  }
  publish(heartbeat_socket_, sock);

  auto next = WaitClock::now();
  while (keep_running(heartbeat_thread_) && !link_lost_.load()) {
    try {
      mv::Message m = mv::Message::make("APP_HEARTBEAT", {Value(app_mode_.load())});
      sock->send_to(codec.send_and_pack(m), to, send_timeout_s());
      heartbeats_.fetch_add(1, std::memory_order_relaxed);
    } catch (const std::exception& e) {
      // One bad cycle (a mode that does not fit a byte, a failed send) costs one heartbeat;
      // a stop closing the socket under the send is no error.
      if (!keep_running(heartbeat_thread_)) break;
      diag::library_line(std::string("UDP_BROADCAST_THREAD: heartbeat not sent: ") + e.what());
    }
    next += kHeartbeatPeriod;
    const auto now = WaitClock::now();
    if (next < now) next = now + kHeartbeatPeriod;  // after a stall: no burst to catch up
    std::unique_lock<std::mutex> lock(stop_mutex_);
    if (stop_cv_.wait_until(lock, next, [this] { return !running_.load() || link_lost_.load(); })) break;
  }
  sock->close();
}

bool TaskController::send_own_frame(std::string_view message, std::vector<Value> fields, std::string_view missing,
                                    std::string_view failed) {
  // A stopped link refuses quietly: the stop is no failure of the send.
  if (inherited() || !running_.load()) return false;
  std::shared_ptr<net::Socket> sock = command_socket();  // none made anew once stopped
  if (!sock) {
    if (running_.load()) diag::library_line(missing);
    return false;
  }
  try {
    // A codec of its own: sequence 0, the component id as it is now.
    mv::Codec codec(kOwnSystemId, drone_->bind_client());
    mv::Message m = mv::Message::make(message, std::move(fields));
    sock->send_to(codec.pack(m), command_destination(), send_timeout_s());
    return true;
  } catch (const std::exception& e) {
    if (running_.load()) diag::library_line(std::string(failed) + e.what());  // else stopped under the send
    return false;
  }
}

bool TaskController::send_app_heartbeat(const Value& user_mode) {
  return send_own_frame("APP_HEARTBEAT", {user_mode}, "UDP command socket not available for heartbeat",
                        "Failed to send app heartbeat: ");
}

namespace {

// One stick axis: truncated toward zero, limited to -1000..1000.
std::int64_t manual_axis(double v, const char* name) {
  if (std::isnan(v)) throw ValueError(std::string("manual control axis ") + name + " is NaN");
  return static_cast<std::int64_t>(std::trunc(std::clamp(v, -1000.0, 1000.0)));
}

}  // namespace

bool TaskController::send_manual_control(double x, double y, double z, double r, const Value& target,
                                         const Value& buttons) {
  const std::int64_t ax = manual_axis(x, "x"), ay = manual_axis(y, "y"), az = manual_axis(z, "z"),
                     ar = manual_axis(r, "r");
  const bool moving = ax || ay || az || ar;
  if (inherited()) return false;  // a thread of the parent may hold the lock
  std::lock_guard<std::mutex> lock(sticks_mutex_);
  if (moving && (motion_stopped_.load() || loop_halted())) return false;
  if (moving) guard_moving();  // before the frame: an end right after it finds the way back
  const bool sent = send_sticks(target, ax, ay, az, ar, buttons);
  if (!sent && !sticks_moved_) guard_.set_moving(false);  // the last frame that went was neutral
  if (sent) {
    const auto now = WaitClock::now();
    const bool stopping = sticks_moved_ && !moving;
    const bool flooded = sticks_flooded(now);
    sticks_moved_ = moving;
    if (!moving) guard_.set_moving(false);  // nothing for the guardian to send for it now
    stick_times_[sticks_sent_++ % stick_times_.size()] = now;
    // The kernel may drop the frame that stops the drone with the flood's backlog.
    if (stopping && flooded) repeat_neutral_after_flood(target, buttons);
  }
  return sent;
}

void TaskController::guard_moving() {
  if (inherited() || !running_.load()) return;
  std::shared_ptr<net::Socket> sock = command_socket();
  const int fd = sock ? sock->fd() : -1;
  if (fd < 0) return;  // the moving frame cannot go either
  try {
    const std::int64_t component = drone_->bind_client();
    const sockaddr_in to = command_destination().sockaddr();
    if (!guard_.holds(fd, to) || component != guard_component_) {
      mv::Codec codec(kOwnSystemId, component);
      mv::Message m = mv::Message::make("MANUAL_CONTROL", {Value(0), Value(0), Value(0), Value(0), Value(0), Value(0)});
      if (!guard_.hold(fd, to, codec.pack(m))) return;  // no guardian: said once
      guard_component_ = component;
    }
    guard_.set_moving(true);
  } catch (const std::exception&) {
    // No address or id: the moving frame's own send says so.
  }
}

bool TaskController::send_sticks(const Value& target, std::int64_t x, std::int64_t y, std::int64_t z, std::int64_t r,
                                 const Value& buttons) {
  return send_own_frame("MANUAL_CONTROL", {target, Value(x), Value(y), Value(z), Value(r), buttons},
                        "UDP command socket not available for manual control", "Failed to send manual control: ");
}

void TaskController::repeat_neutral_after_flood(const Value& target, const Value& buttons) {
  for (auto pause : kFloodRepeats) {
    std::this_thread::sleep_for(pause);
    send_sticks(target, 0, 0, 0, 0, buttons);
  }
}

bool TaskController::sticks_flooded(WaitClock::time_point now) const {
  const std::size_t n = stick_times_.size();
  if (sticks_sent_ < n) return false;
  const WaitClock::time_point newest = stick_times_[(sticks_sent_ - 1) % n];
  const WaitClock::time_point oldest = stick_times_[sticks_sent_ % n];
  return now - newest < kFloodRecent && newest - oldest < kFloodSpan;
}

namespace {

// The stick loops running on this thread, innermost last: their link, the place of their call
// (core/call_order.hpp) when the loop began, and whether the loop is inside the program's code.
struct ThreadLoop {
  const TaskController* link;
  std::uint64_t place;
  bool in_user_code = false;
};
thread_local std::vector<ThreadLoop> t_loops;

ThreadLoop* innermost(const TaskController* link) {
  for (auto it = t_loops.rbegin(); it != t_loops.rend(); ++it)
    if (it->link == link) return &*it;
  return nullptr;
}

}  // namespace

void TaskController::begin_motion() {
  std::lock_guard<std::mutex> lock(loops_mutex_);
  t_loops.push_back({this, call_place()});
  ++motion_loops_;
}

void TaskController::end_motion() noexcept {
  bool was_in_user_code = false;
  for (auto it = t_loops.rbegin(); it != t_loops.rend(); ++it)
    if (it->link == this) {
      was_in_user_code = it->in_user_code;
      t_loops.erase(std::next(it).base());
      break;
    }
  {
    std::lock_guard<std::mutex> lock(loops_mutex_);
    --motion_loops_;
    if (was_in_user_code) --loops_in_user_code_;
  }
  loops_cv_.notify_all();
}

void TaskController::enter_user_code() {
  ThreadLoop* loop = innermost(this);
  if (!loop || loop->in_user_code) return;
  {
    std::lock_guard<std::mutex> lock(loops_mutex_);
    loop->in_user_code = true;
    ++loops_in_user_code_;
  }
  loops_cv_.notify_all();
}

void TaskController::leave_user_code() noexcept {
  ThreadLoop* loop = innermost(this);
  if (!loop || !loop->in_user_code) return;
  std::lock_guard<std::mutex> lock(loops_mutex_);
  loop->in_user_code = false;
  --loops_in_user_code_;
}

bool TaskController::loop_halted() const noexcept {
  const ThreadLoop* loop = innermost(this);
  return halted_since(loop ? loop->place : call_place());
}

bool TaskController::wait_loop_ends(WaitClock::time_point until, bool watch_stop) {
  std::unique_lock<std::mutex> lock(loops_mutex_);
  return loops_cv_.wait_until(lock, until, [&] {
    return (watch_stop && motion_stopped_.load()) || loop_halted() || link_lost();
  });
}

void TaskController::wake_loops() {
  { std::lock_guard<std::mutex> lock(loops_mutex_); }  // a loop between its look and its wait sees the change
  loops_cv_.notify_all();
}

bool TaskController::wait_motion_ended(WaitClock::time_point until) {
  std::unique_lock<std::mutex> lock(loops_mutex_);
  return loops_cv_.wait_until(lock, until, [this] { return motion_loops_ - loops_in_user_code_ <= 0; });
}

std::pair<int, int> TaskController::motion_loops_now() {
  std::lock_guard<std::mutex> lock(loops_mutex_);
  return {motion_loops_, loops_in_user_code_};
}

bool TaskController::stop_motion() {
  if (inherited()) return false;
  std::lock_guard<std::mutex> lock(sticks_mutex_);
  motion_stopped_.store(true);
  halted_at_.store(take_halt_place());  // every loop running now ends, one begun on a link already left still too
  wake_loops();  // their pauses end now: the loops end without waiting for their next step
  return centre_sticks();
}

bool TaskController::halt_motion() {
  if (inherited()) return false;
  std::lock_guard<std::mutex> lock(sticks_mutex_);
  return halt_locked();
}

bool TaskController::halt_locked() {
  halted_at_.store(take_halt_place());  // under the stick lock: no loop's moving frame comes after the neutral one
  wake_loops();
  return centre_sticks();
}

bool TaskController::centre_sticks() {
  bool looping = false;
  {
    std::lock_guard<std::mutex> loops(loops_mutex_);
    looping = motion_loops_ > 0;
  }
  if (!sticks_moved_ && !looping) return true;
  if (!running_.load()) return false;  // stopped earlier: it can send nothing any more
  auto neutral = [this] { return send_sticks(Value(0), 0, 0, 0, 0, Value(0)); };
  bool sent = neutral();
  // Once more a few ms later (no frame can come between: the stick lock is held): a receiver
  // flooded with stick frames may drop one datagram.
  std::this_thread::sleep_for(kNeutralRepeatGap);
  sent = neutral() || sent;
  if (sticks_flooded(WaitClock::now())) repeat_neutral_after_flood(Value(0), Value(0));
  if (sent) {
    sticks_moved_ = false;
    guard_.set_moving(false);
  }
  return sent;
}

// --- shutdown --------------------------------------------------------------------------------

bool TaskController::pause_until(WaitClock::time_point until) {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  return !stop_cv_.wait_until(lock, until, [this] { return !running_.load(); });
}

void TaskController::stop_all_task() { stop_threads(std::nullopt); }

bool TaskController::stop_all_task_until(WaitClock::time_point until) { return stop_threads(until); }

bool TaskController::stop_threads(std::optional<WaitClock::time_point> until) {
  if (inherited()) {
    running_.store(false);
    return true;
  }
  if (running_.load()) stop_motion();  // the drone is never left moving by a link that goes
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    running_.store(false);
  }
  {
    std::lock_guard<std::mutex> lock(sticks_mutex_);
    guard_.release();  // before the sockets close
  }
  viewer_stop_->store(true);
  stop_cv_.notify_all();
  wake_reply_watches();
  if (drone_) drone_->store().bell()->ring();  // the link's streams see it stopped
  for (OwnedThread* t : {&udp_receive_thread_, &tcp_receive_thread_, &udp_analysis_thread_, &heartbeat_thread_})
    t->request_stop();
  {
    std::lock_guard<std::mutex> lock(park_mutex_);  // a receive thread parked for a reading call
  }
  park_cv_.notify_all();
  if (auto watch = stream_watch()) watch->kick();  // its socket may be out of its set meanwhile
  // The shared status port hands this link nothing more; the last link there closes it.
  leave_status_port();
  tcp_reader_->stop_get_msg();
  udp_reader_->stop_get_msg();
  // Closing ends every wait on the sockets: the receive threads and a connect end at once.
  {
    std::lock_guard<std::mutex> lock(sockets_mutex_);
    for (auto* s : {&tcp_connecting_, &tcp_socket_, &heartbeat_socket_, &udp_command_socket_})
      if (*s) (*s)->close();
  }
  std::vector<std::shared_ptr<OwnedThread>> tasks;  // a thread reaped meanwhile stays valid here
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    for (auto* list : {&task_threads_, &viewer_threads_}) {
      for (auto& t : *list) {
        t->request_stop();
        tasks.push_back(t);
      }
    }
  }
  std::vector<OwnedThread*> all = {&udp_receive_thread_, &tcp_receive_thread_, &udp_analysis_thread_,
                                   &heartbeat_thread_};
  for (auto& t : tasks) all.push_back(t.get());
  if (until) {
    // No join that might wait for ever: only threads seen ended are joined.
    auto ended = [&all] {
      return std::all_of(all.begin(), all.end(), [](const OwnedThread* t) { return !t->running(); });
    };
    while (!ended()) {
      if (WaitClock::now() >= *until) {
        if (link_journal_) link_journal_->flush();  // nothing held is lost with the process
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // join() returns at once on the calling thread itself (a task that stops its own link).
  for (OwnedThread* t : all) t->join();
  // The readers have stopped: nothing writes the journal after this.
  if (link_journal_) link_journal_->flush();
  if (journal_) journal_->close();
  return true;
}

// --- state -----------------------------------------------------------------------------------

TaskController::SocketView TaskController::view(const std::shared_ptr<net::Socket>& member) const {
  std::lock_guard<std::mutex> lock(sockets_mutex_);
  return SocketView{member};
}

std::optional<std::uint16_t> TaskController::listen_port() const {
  std::lock_guard<std::mutex> lock(sockets_mutex_);
  return listen_port_;
}

std::optional<std::uint16_t> TaskController::bound_status_port() const {
  std::lock_guard<std::mutex> lock(sockets_mutex_);
  return bound_status_port_;
}

std::optional<net::Endpoint> TaskController::heartbeat_destination() const {
  std::lock_guard<std::mutex> lock(sockets_mutex_);
  return heartbeat_to_;
}

const OwnedThread& TaskController::thread(ThreadId id) const noexcept {
  switch (id) {
    case ThreadId::udp_receive: return udp_receive_thread_;
    case ThreadId::tcp_receive: return tcp_receive_thread_;
    case ThreadId::tcp_analysis: return tcp_receive_thread_;  // it reads its frames itself
    case ThreadId::udp_analysis: return udp_analysis_thread_;
    case ThreadId::heartbeat: break;
  }
  return heartbeat_thread_;
}

TaskController::Counters TaskController::counters() const noexcept {
  Counters c;
  c.tcp_bytes = tcp_bytes_.load();
  c.udp_datagrams = udp_datagrams_.load();
  c.udp_bytes = udp_bytes_.load();
  c.foreign_datagrams = foreign_datagrams_.load();
  c.backlog_drops = backlog_drops_.load();
  c.heartbeats = heartbeats_.load();
  if (link_journal_) {
    try {
      c.journal_unnamed = link_journal_->unnamed();
    } catch (...) {  // a lock that fails: the count is unknown
    }
  }
  return c;
}

}  // namespace tarvik::system
