#include "tarvik/video/web/web_server.hpp"

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik/core/errors.hpp"
#include "tarvik/core/work_queue.hpp"

namespace tarvik::video {

namespace {

// httplib answers a connection only from its own accept loop, through a private step; this
// names that step so a connection whose head has come can be handed to it (an explicit
// instantiation may name a private member).
using ProcessStep = bool (httplib::Server::*)(socket_t);
ProcessStep process_step();
template <ProcessStep F>
struct NameProcessStep {
  friend ProcessStep process_step() { return F; }
};
template struct NameProcessStep<&httplib::Server::process_and_close_socket>;

// The routes. httplib serves a connection only while its own listening socket is set, so the
// gate stands in for it while the run lasts.
class Handler : public httplib::Server {
 public:
  void open_gate(socket_t s) { svr_sock_ = s; }
  void close_gate() { svr_sock_ = INVALID_SOCKET; }
  // Answers one request whose head has come, then closes the connection.
  void answer(socket_t s) { (static_cast<httplib::Server&>(*this).*process_step())(s); }
};

// One viewer's stream: counted while its response lives.
struct FeedState {
  explicit FeedState(std::shared_ptr<MjpegStreamer> s) : viewer(std::move(s)) {}
  MjpegStreamer::Viewer viewer;
  Jpeg last;
  std::atomic<bool> released{false};  // the server's viewer count given back (once)
};

constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr std::size_t kOtherConnections = 48;  // workers beyond the viewers' own
constexpr std::size_t kMaxHead = 16 * 1024;     // a longer head is refused (431)
constexpr std::size_t kMaxWaiting = 512;        // connections waiting for their heads at once
constexpr std::string_view kHeadEnd = "\r\n\r\n";

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A short answer on a connection that is given up, then the connection closed.
void refuse(int fd, std::string_view status) {
  std::string text = "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  [[maybe_unused]] ssize_t n = ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// The listening socket for host:port, as httplib binds it (IPv4 or IPv6, SO_REUSEADDR only:
// a port that another socket listens on is refused, not shared). tarvik::OSError when none
// can be bound.
int listen_on(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
    throw OSError(EADDRNOTAVAIL);
  int error = EADDRNOTAVAIL;
  int fd = -1;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (a->ai_family == AF_INET6) {
      int no = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    error = errno;
    close_fd(fd);
  }
  ::freeaddrinfo(found);
  if (fd < 0) throw OSError(error);
  return fd;
}

int bound_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

}  // namespace

std::string stream_url(std::string host, const std::string& port) {
  if (host == "0.0.0.0") host = "localhost";
  else if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return "http://" + host + ":" + port;
}

int checked_web_port(long long port) {
  if (port < 0 || port > 65535) throw ValueError("port must be 0 to 65535, got " + std::to_string(port));
  return static_cast<int>(port);
}

const std::string& stream_page() {
  static const std::string page = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
    <title>Drone Video Stream</title>
    <style>
        body {
            margin: 0;
            padding: 20px;
            background: #1a1a1a;
            color: #fff;
            font-family: system-ui, sans-serif;
        }
        h1 {
            margin-bottom: 10px;
        }
        .container {
            max-width: 1280px;
            margin: 0 auto;
        }
        .video-container {
            background: #000;
            border-radius: 8px;
            overflow: hidden;
            position: relative;
        }
        img {
            width: 100%;
            height: auto;
            display: block;
        }
        .stats {
            margin-top: 10px;
            font-size: 14px;
            color: #888;
        }
        .controls {
            margin-top: 20px;
        }
        button {
            background: #333;
            color: #fff;
            border: none;
            padding: 10px 20px;
            border-radius: 4px;
            cursor: pointer;
            margin-right: 10px;
        }
        button:hover {
            background: #444;
        }
    </style>
</head>
<body>
    <div class="container">
        <h1>Drone Video Stream</h1>
        <div class="video-container">
            <img src="/video_feed" alt="Video stream">
        </div>
        <div class="stats">Stream: <span id="status">Connected</span></div>
        <div class="controls">
            <button onclick="location.reload()">Refresh</button>
            <button onclick="toggleFullscreen()">Fullscreen</button>
        </div>
    </div>
    <script>
        function toggleFullscreen() {
            const img = document.querySelector('img');
            if (img.requestFullscreen) img.requestFullscreen();
        }
    </script>
</body>
</html>
)PAGE";
  return page;
}

struct WebServer::Run {
  Handler http;
  int listen_fd = -1;
  int wake_fd = -1;  // written by stop(): the accepting loop ends
  std::unique_ptr<WorkQueue> workers;
  std::mutex answering_mutex;
  std::vector<int> answering;  // a duplicate of each connection a worker answers

  // Ends every answer in progress at once (a write to a client that does not read, a viewer's
  // stream): its connection is shut down, so the worker's next or current write fails.
  void end_answers() {
    std::lock_guard<std::mutex> lock(answering_mutex);
    for (int fd : answering) ::shutdown(fd, SHUT_RDWR);
  }

  void answered(int watch) {
    std::lock_guard<std::mutex> lock(answering_mutex);
    answering.erase(std::remove(answering.begin(), answering.end(), watch), answering.end());
    ::close(watch);
  }

  ~Run() {
    http.close_gate();
    if (workers) workers->shutdown();
    close_fd(wake_fd);
    close_fd(listen_fd);
  }

  // On the accepting thread until stop(): accepts connections, waits for each one's request
  // head (a peek, nothing taken from the socket) and hands the complete ones to the workers.
  void accept_loop() {
    struct Waiting {
      int fd;
      WaitClock::time_point deadline;
    };
    std::vector<Waiting> waiting;
    std::vector<pollfd> fds;
    std::vector<char> head(kMaxHead);
    auto paused_until = WaitClock::time_point{};  // accepting paused (out of descriptors)
    for (;;) {
      auto now = WaitClock::now();
      fds.assign({pollfd{wake_fd, POLLIN, 0},
                  pollfd{listen_fd, static_cast<short>(waiting.size() < kMaxWaiting && now >= paused_until ? POLLIN : 0),
                         0}});
      auto next = WaitClock::time_point::max();
      for (const Waiting& w : waiting) {
        fds.push_back(pollfd{w.fd, POLLIN | POLLRDHUP, 0});
        next = std::min(next, w.deadline);
      }
      if (now < paused_until) next = std::min(next, paused_until);
      int wait_ms = -1;
      if (next != WaitClock::time_point::max())
        wait_ms = static_cast<int>(std::clamp<long long>(
            std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 0, 60'000));
      int n = ::poll(fds.data(), fds.size(), wait_ms);
      if (n < 0 && errno != EINTR) break;
      if (fds[0].revents) break;
      now = WaitClock::now();
      std::vector<Waiting> still;
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        Waiting w = waiting[i];
        if (short events = fds[i + 2].revents) {
          ssize_t got = ::recv(w.fd, head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {  // the peer left
            ::close(w.fd);
            continue;
          }
          if (got > 0) {
            std::string_view seen(head.data(), static_cast<std::size_t>(got));
            if (seen.find(kHeadEnd) != std::string_view::npos) {
              dispatch(w.fd);
              continue;
            }
            if (seen.size() >= kMaxHead) {
              refuse(w.fd, "431 Request Header Fields Too Large");
              continue;
            }
            if (events & (POLLRDHUP | POLLHUP | POLLERR)) {  // the peer ended before its head did
              ::close(w.fd);
              continue;
            }
            // Readable again only when more than what was seen has come.
            int low = static_cast<int>(got) + 1;
            ::setsockopt(w.fd, SOL_SOCKET, SO_RCVLOWAT, &low, sizeof low);
          }
        }
        if (now >= w.deadline) {
          refuse(w.fd, "408 Request Timeout");
          continue;
        }
        still.push_back(w);
      }
      waiting.swap(still);
      if (fds[1].revents & POLLIN) {
        while (waiting.size() < kMaxWaiting) {
          int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
              paused_until = now + std::chrono::milliseconds(100);
            break;
          }
          waiting.push_back({fd, now + kHeadDeadline});
        }
      }
    }
    for (const Waiting& w : waiting) ::close(w.fd);
  }

  void dispatch(int fd) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    // As httplib's own loop sets them: the time-outs of each read and write.
    timeval read_limit{1, 0};
    timeval write_limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof write_limit);
    // A duplicate keeps the socket (and so its number) ours until the answer is over, however
    // httplib closes its own descriptor.
    int watch = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (watch >= 0) {
      std::lock_guard<std::mutex> lock(answering_mutex);
      answering.push_back(watch);
    }
    try {
      workers->post([this, fd, watch] {
        http.answer(fd);
        if (watch >= 0) answered(watch);
      });
    } catch (...) {
      ::close(fd);
      if (watch >= 0) answered(watch);
    }
  }
};

WebServer::WebServer(std::shared_ptr<MjpegStreamer> streamer) : streamer_(std::move(streamer)) {}

WebServer::~WebServer() { stop(); }

bool WebServer::serving() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return phase_ == Phase::Serving && !loop_ended_;
}

std::unique_ptr<WebServer::Run> WebServer::make_run(const std::string& host, int port) {
  auto run = std::make_unique<Run>();
  httplib::Server& server = run->http;
  // One request per connection: a connection waits for its next head in the accepting loop,
  // never on a worker.
  server.set_keep_alive_max_count(1);
  server.set_read_timeout(1, 0);
  server.set_payload_max_length(0);  // the routes take no body
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(stream_page(), "text/html; charset=utf-8");
  });
  server.Get("/frame.jpg", [s = streamer_](const httplib::Request&, httplib::Response& res) {
    Jpeg jpeg = s->latest();
    if (!jpeg) {
      res.status = 204;
      return;
    }
    res.set_content(reinterpret_cast<const char*>(jpeg->data()), jpeg->size(), "image/jpeg");
  });
  auto stopping = stopping_;
  server.Get("/video_feed", [this, stopping](const httplib::Request&, httplib::Response& res) {
    if (viewers_.fetch_add(1) >= max_viewers_) {
      viewers_.fetch_sub(1);
      res.status = 503;
      res.set_content("Too many viewers\n", "text/plain");
      return;
    }
    auto state = std::make_shared<FeedState>(streamer_);
    res.set_header("Cache-Control", "no-cache, no-store");
    res.set_content_provider(
        std::string(kStreamType),
        [state, stopping](std::size_t, httplib::DataSink& sink) {
          MjpegStreamer& s = state->viewer.streamer();
          for (;;) {
            if (stopping->load()) return false;
            Jpeg jpeg = s.wait_new(state->last, WaitClock::now() + kPoll, stopping.get());
            if (!jpeg) {
              if (!sink.is_writable()) return false;
              continue;
            }
            state->last = jpeg;
            return sink.write(kPartHead.data(), kPartHead.size()) &&
                   sink.write(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()) &&
                   sink.write(kPartTail.data(), kPartTail.size());
          }
        },
        [this, state](bool) {
          if (!state->released.exchange(true)) viewers_.fetch_sub(1);
        });
  });
  run->listen_fd = listen_on(host, port);
  run->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (run->wake_fd < 0) throw OSError(errno);
  // A viewer holds its worker while it watches: the other requests have workers of their own.
  run->workers = std::make_unique<WorkQueue>("http-worker", static_cast<std::size_t>(max_viewers_) + kOtherConnections);
  run->http.open_gate(run->listen_fd);
  return run;
}

int WebServer::start(const std::string& host, int port, int max_viewers, std::uint64_t* run_number) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return phase_ != Phase::Stopping; });
  if (phase_ == Phase::Serving) {
    if (!loop_ended_) throw RuntimeError("Web server already running");
    // The accepting loop ended on its own: that run is over.
    thread_.join();
    run_.reset();
    phase_ = Phase::Idle;
  }
  max_viewers_ = max_viewers < 1 ? 1 : max_viewers;
  std::unique_ptr<Run> run = make_run(host, port);
  int bound = port == 0 ? bound_port(run->listen_fd) : port;
  stopping_->store(false);
  loop_ended_ = false;
  Run* r = run.get();
  const std::uint64_t number = runs_started_ + 1;
  thread_.start("http-server", [this, r, number] {
    r->accept_loop();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      loop_ended_ = true;
      last_ended_ = number;
    }
    changed_.notify_all();
  });
  runs_started_ = number;
  run_ = std::move(run);
  run_epoch_.store(process_epoch());
  phase_ = Phase::Serving;
  if (run_number) *run_number = number;
  return bound;
}

void WebServer::stop() {
  if (run_ && forked_since(run_epoch_.load())) {
    // A forked child: the socket, the wake event and the workers are the parent's, which
    // serves on; nothing of that run is signalled, shut down or destroyed here.
    static_cast<void>(run_.release());
    phase_ = Phase::Idle;
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // A stop on another thread: this one returns when it is done.
  changed_.wait(lock, [&] { return phase_ != Phase::Stopping; });
  if (phase_ != Phase::Serving) return;
  phase_ = Phase::Stopping;
  Run* run = run_.get();
  lock.unlock();
  stopping_->store(true);
  streamer_->wake_all();
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(run->wake_fd, &one, sizeof one);
  thread_.join();          // no connection is accepted or handed on any more
  run->http.close_gate();  // requests still queued are not answered
  run->end_answers();      // and those in progress end now, not at their write time-out
  run->workers->shutdown();
  lock.lock();
  std::unique_ptr<Run> gone = std::move(run_);
  lock.unlock();
  gone.reset();  // closes the listening socket for good, before a start may bind again
  lock.lock();
  phase_ = Phase::Idle;
  loop_ended_ = false;
  lock.unlock();
  changed_.notify_all();
}

bool WebServer::wait_stopped(std::uint64_t run_number, WaitClock::time_point until) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, until, [&] { return last_ended_ >= run_number; });
}

}  // namespace tarvik::video
