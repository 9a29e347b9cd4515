#include "tarvik/video/web_server.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvik/core/errors.hpp"
#include "tarvik/core/work_queue.hpp"

namespace tarvik::video {

namespace {

// httplib's connection queue, served by owned worker threads.
template <class R>
R taken() {
  if constexpr (std::is_void_v<R>) return;
  else return R(true);
}

// httplib's connection queue on a queue of owned workers.
class WorkerPool : public httplib::TaskQueue {
 public:
  explicit WorkerPool(std::size_t n) : queue_("http-worker", n) {}

  // Newer cpp-httplib releases report whether the job was taken.
  using EnqueueResult = decltype(std::declval<httplib::TaskQueue&>().enqueue(std::declval<std::function<void()>>()));

  EnqueueResult enqueue(std::function<void()> fn) override {
    queue_.post(std::move(fn));
    return taken<EnqueueResult>();
  }
  // Runs the jobs queued so far, then ends the workers.
  void shutdown() override { queue_.shutdown(); }

 private:
  WorkQueue queue_;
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

}  // namespace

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

WebServer::WebServer(std::shared_ptr<MjpegStreamer> streamer) : streamer_(std::move(streamer)) {}

WebServer::~WebServer() { stop(); }

bool WebServer::serving() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return serving_;
}

int WebServer::start(const std::string& host, int port, int max_viewers) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (serving_) throw RuntimeError("Web server already running");
  thread_.join();  // a serving thread that ended on its own
  auto server = std::make_unique<httplib::Server>();
  // SO_REUSEADDR only: a port that another socket listens on is refused, not shared.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  max_viewers_ = max_viewers < 1 ? 1 : max_viewers;
  // A viewer holds its worker while it watches: the other requests have workers of their own,
  // enough that idle or slow connections, each let go after a short wait, leave some free.
  const std::size_t workers = static_cast<std::size_t>(max_viewers_) + kOtherConnections;
  server->new_task_queue = [workers] { return new WorkerPool(workers); };
  server->set_keep_alive_timeout(2);
  server->set_read_timeout(1, 0);  // a request's head comes without a pause of a second

  server->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(stream_page(), "text/html; charset=utf-8");
  });
  server->Get("/frame.jpg", [s = streamer_](const httplib::Request&, httplib::Response& res) {
    Jpeg jpeg = s->latest();
    if (!jpeg) {
      res.status = 204;
      return;
    }
    res.set_content(reinterpret_cast<const char*>(jpeg->data()), jpeg->size(), "image/jpeg");
  });
  auto stopping = stopping_;
  server->Get("/video_feed", [this, stopping](const httplib::Request&, httplib::Response& res) {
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

  errno = 0;
  int bound = port;
  if (port == 0) {
    bound = server->bind_to_any_port(host);
    if (bound < 0) throw OSError(errno != 0 ? errno : EADDRNOTAVAIL);
  } else if (!server->bind_to_port(host, port)) {
    throw OSError(errno != 0 ? errno : EADDRNOTAVAIL);
  }
  stopping_->store(false);
  server_ = std::move(server);
  serving_ = true;
  httplib::Server* srv = server_.get();
  thread_.start("http-server", [this, srv] { serve(srv); });
  lock.unlock();
  // Until the listening loop runs, a stop() would not reach it.
  while (thread_.running() && !srv->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

void WebServer::serve(httplib::Server* server) {
  server->listen_after_bind();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    serving_ = false;
  }
  ended_.notify_all();
}

void WebServer::stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!server_) return;
  stopping_->store(true);
  streamer_->wake_all();
  server_->stop();
  lock.unlock();
  thread_.join();
  lock.lock();
  serving_ = false;
  server_.reset();  // closes the listening socket for good
  lock.unlock();
  ended_.notify_all();
}

bool WebServer::wait_stopped(WaitClock::time_point until) {
  std::unique_lock<std::mutex> lock(mutex_);
  return ended_.wait_until(lock, until, [&] { return !serving_; });
}

}  // namespace tarvik::video
