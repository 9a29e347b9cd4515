// A small HTTP client over libcurl for the drone's media server: plain GET requests whose body
// streams to a callback, a time-out for each wait (connection and every wait for data), the
// status and reason of the answer, and one error type for every request failure. No Python:
// a transfer is driven in slices (run_until), so a caller can release the GIL and look for
// Ctrl-C between slices; destroying a transfer ends it at once.
//
//   http::Get get(url, {.timeout_s = 5.0}, [&](std::string_view piece) { body += piece; return true; });
//   while (!get.run_until(slice_end)) { ... }
//   long status = get.result();   // throws http::RequestError on failure
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velkiron::http {

// Every failure of a request: connection, name resolution, time-out, malformed address, an
// answer that breaks off, and (where asked) an error status.
class RequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes the library ready; once per process, before the first request (throws RequestError).
void global_init();

// Receives the body in pieces of at most kPieceBytes, in order; false stops the transfer (the
// sink keeps its own reason).
using Sink = std::function<bool(std::string_view piece)>;

inline constexpr std::size_t kPieceBytes = 8192;

struct Options {
  double timeout_s = 5.0;         // each wait: the connection, and every wait for answer data
  bool require_success = true;    // an answer outside 200..299 is a RequestError ("HTTP 404 Not Found")
};

class Get {
 public:
  using Clock = std::chrono::steady_clock;

  Get(const std::string& url, Options options, Sink sink);
  ~Get();
  Get(const Get&) = delete;
  Get& operator=(const Get&) = delete;

  // Moves the transfer on until it is over (true) or `until` has come (false).
  bool run_until(Clock::time_point until);
  // Once over: the answer's status; throws RequestError when the request failed. A transfer
  // stopped by the sink returns the status it had then (stopped_by_sink() tells).
  long result() const;
  bool stopped_by_sink() const noexcept;
  const std::string& reason() const noexcept;  // the status line's reason phrase
  // The answer's Content-Length once its headers came (-1: none given).
  long long content_length() const noexcept;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace velkiron::http
