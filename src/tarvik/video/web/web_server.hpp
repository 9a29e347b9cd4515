// The browser stream server: "/" (the page), "/video_feed" (the multipart MJPEG stream of an
// MjpegStreamer) and "/frame.jpg" (the newest image, 204 before the first), on cpp-httplib.
// start() binds and listens before it returns. One thread accepts connections and waits for
// their request heads (each must be complete within kHeadDeadline, however its bytes trickle);
// only a complete request goes to a worker of the server's own pool, which answers it without
// Python and closes the connection. Viewers beyond the cap get 503.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tarvik/core/thread.hpp"
#include "tarvik/core/timeout.hpp"
#include "tarvik/video/web/mjpeg.hpp"

namespace tarvik::video {

// The page at "/": the live picture from "/video_feed", a status line, Refresh and Fullscreen.
const std::string& stream_page();

// The address a browser opens: "localhost" for 0.0.0.0, an IPv6 host in brackets.
std::string stream_url(std::string host, const std::string& port);
// A TCP port to serve on, 0 (any free port) to 65535; ValueError naming it otherwise.
int checked_web_port(long long port);

class WebServer {
 public:
  static constexpr int kDefaultMaxViewers = 16;
  // Time from a connection's acceptance to the end of its request head.
  static constexpr std::chrono::milliseconds kHeadDeadline{2000};

  explicit WebServer(std::shared_ptr<MjpegStreamer> streamer);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds `host`:`port` (0: any free port), listens and serves in the background. Returns the
  // port bound. tarvik::OSError when the address cannot be bound (in use, not local);
  // tarvik::RuntimeError while serving already. A stop in progress on another thread is
  // finished first. `run_number` receives the number of this run, for wait_stopped.
  int start(const std::string& host, int port, int max_viewers = kDefaultMaxViewers,
            std::uint64_t* run_number = nullptr);
  // Ends every viewer's stream, stops serving, waits for the workers and frees the port.
  // Whatever thread calls it, the server serving when it is called has ended when it returns;
  // nothing when not serving.
  void stop();
  bool serving() const;
  // Waits until the run numbered `run_number` has stopped serving (stop() from elsewhere, or
  // its loop failed), at most until `until`.
  bool wait_stopped(std::uint64_t run_number, WaitClock::time_point until);

  int viewers() const noexcept { return viewers_.load(); }

 private:
  struct Run;  // one start's listening socket, HTTP handler and workers
  enum class Phase { Idle, Serving, Stopping };

  std::unique_ptr<Run> make_run(const std::string& host, int port);

  std::shared_ptr<MjpegStreamer> streamer_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> viewers_{0};
  int max_viewers_ = kDefaultMaxViewers;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Phase phase_ = Phase::Idle;  // start and stop move it, one at a time
  bool loop_ended_ = false;    // the accepting thread of the current run has returned
  std::uint64_t runs_started_ = 0;
  std::uint64_t last_ended_ = 0;  // the number of the run whose accepting thread returned last
  std::unique_ptr<Run> run_;
  std::atomic<std::uint64_t> run_epoch_{0};  // process_epoch() when run_ began
  OwnedThread thread_;  // last: joined before the run goes away
};

}  // namespace tarvik::video
