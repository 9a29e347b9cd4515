// The browser stream server: "/" (the page), "/video_feed" (the multipart MJPEG stream of an
// MjpegStreamer) and "/frame.jpg" (the newest image, 204 before the first), on cpp-httplib.
// start() binds and listens before it returns; every connection is served on a worker thread
// of the server's own pool, without Python; viewers beyond the cap get 503.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "tarvik/core/thread.hpp"
#include "tarvik/core/timeout.hpp"
#include "tarvik/video/mjpeg.hpp"

namespace httplib {
class Server;
}

namespace tarvik::video {

// The page at "/": the live picture from "/video_feed", a status line, Refresh and Fullscreen.
const std::string& stream_page();

class WebServer {
 public:
  static constexpr int kDefaultMaxViewers = 16;

  explicit WebServer(std::shared_ptr<MjpegStreamer> streamer);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds `host`:`port` (0: any free port), listens and serves in the background. Returns the
  // port bound. tarvik::OSError when the address cannot be bound (in use, not local);
  // tarvik::RuntimeError while serving already.
  int start(const std::string& host, int port, int max_viewers = kDefaultMaxViewers);
  // Ends every viewer's stream, stops serving, waits for the workers and frees the port.
  // Nothing when not serving.
  void stop();
  bool serving() const;
  // Waits until serving has ended (stop() from elsewhere), at most until `until`.
  bool wait_stopped(WaitClock::time_point until);

  int viewers() const noexcept { return viewers_.load(); }

 private:
  void serve(httplib::Server* server);

  std::shared_ptr<MjpegStreamer> streamer_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> viewers_{0};
  int max_viewers_ = kDefaultMaxViewers;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool serving_ = false;
  std::unique_ptr<httplib::Server> server_;
  OwnedThread thread_;  // last: joined before the server goes away
};

}  // namespace tarvik::video
