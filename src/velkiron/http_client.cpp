/*
 * Performs one HTTP GET over libcurl's multi interface, in slices of time the caller chooses. The
 * constructor prepares the transfer; run_until then drives it, and curl calls the header and body
 * callbacks from inside that loop, on the caller's thread. Those callbacks record status, reason
 * and length in the shared State and pass body bytes to the sink. Failures met during the transfer
 * are stored, not thrown, and result() raises them, so ask for the result once run_until has
 * returned true.
 */
#include "velkiron/http_client.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace velkiron::http {

namespace {

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

bool success_status(long status) { return status >= 200 && status <= 299; }

}  // namespace

// The outcome is kept in a static, so a failed first start is reported again on each later call
// instead of being retried.
void global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) throw RequestError(std::string("the HTTP client cannot start: ") + curl_easy_strerror(code));
}

struct Get::State {
  std::string url;
  Options options;
  Sink sink;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // curl holds pointers to this buffer, and to the State itself through the callbacks, so a State
  // must stay at one address while its easy handle lives.
  char errbuf[CURL_ERROR_SIZE] = {};
  Clock::duration timeout{};
  // Renewed by each header line and body chunk, which makes the timeout a limit on silence, not on
  // the whole transfer.
  Clock::time_point last_activity;
  bool done = false;
  bool sink_stopped = false;
  bool status_refused = false;
  long status = 0;
  long long content_length = -1;
  std::string reason;
  std::string error;  // set when the request failed

  // The first error wins: when a callback fails and curl then reports the aborted write, finish
  // cannot replace the more precise text.
  void fail(std::string text) {
    if (error.empty()) error = std::move(text) + " for url: " + url;
    done = true;
  }

  // One header line. The status line of each answer resets the status; the empty line ends a
  // block, and after the last block (not 1xx) an error status stops the transfer before any
  // body byte reaches the sink.
  size_t on_header(std::string_view line) {
    last_activity = Clock::now();
    if (line.starts_with("HTTP/")) {
      std::size_t sp = line.find(' ');
      status = 0;
      content_length = -1;
      reason.clear();
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        // For "HTTP/1.1 404 Not Found" the loop takes three digits, giving 404, and the trimming
        // below leaves "Not Found" as the reason.
        std::size_t i = 0;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && i < 3) status = status * 10 + (rest[i++] - '0');
        rest = rest.substr(i);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
        reason.assign(rest);
      }
      return line.size();
    }
    if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
      std::string_view v = line.substr(15);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      long long n = 0;
      std::size_t i = 0;
      while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
        if (i == 18) {  // past 18 digits: no size a drone's file has, and past what a long long holds soon
          fail("the answer's Content-Length is out of range");
          return 0;  // stops the transfer
        }
        n = n * 10 + (v[i++] - '0');
      }
      // "Content-Length: 1234" gives 1234 and an explicit 0 stays 0; a value with no leading digit
      // gives -1, meaning unknown.
      content_length = i ? n : -1;
      return line.size();
    }
    if ((line == "\r\n" || line == "\n") && status >= 200 && options.require_success && !success_status(status)) {
      status_refused = true;
      return 0;  // stops the transfer
    }
    return line.size();
  }

  // Hands the chunk on in pieces of at most kPieceBytes. Each piece views curl's own buffer, valid
  // only during the call, so a sink must copy what it keeps. Returning less than n makes curl
  // abort the transfer.
  size_t on_body(const char* data, size_t n) {
    last_activity = Clock::now();
    for (size_t off = 0; off < n; off += kPieceBytes) {
      std::string_view piece(data + off, std::min(kPieceBytes, n - off));
      if (!sink(piece)) {
        sink_stopped = true;
        return 0;
      }
    }
    return n;
  }

  // A stop by the sink or by a refused status reaches here as a curl write error, so both are
  // tested before the code. A sink's stop is not a failure and leaves the error empty.
  void finish(CURLcode code) {
    done = true;
    long code_status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code_status);
    if (code_status != 0) status = code_status;
    if (sink_stopped) return;
    if (status_refused) {
      fail("HTTP " + std::to_string(status) + (reason.empty() ? "" : " " + reason));
      return;
    }
    if (code != CURLE_OK) {
      fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code)));
      return;
    }
    if (options.require_success && !success_status(status))
      fail("HTTP " + std::to_string(status) + (reason.empty() ? "" : " " + reason));
  }
};

namespace {

size_t header_cb(char* data, size_t size, size_t n, void* user) {
  return static_cast<Get::State*>(user)->on_header(std::string_view(data, size * n));
}

size_t write_cb(char* data, size_t size, size_t n, void* user) {
  return static_cast<Get::State*>(user)->on_body(data, size * n);
}

}  // namespace

Get::Get(const std::string& url, Options options, Sink sink) : s_(std::make_unique<State>()) {
  global_init();
  State& s = *s_;
  s.url = url;
  s.options = options;
  s.sink = std::move(sink);
  // NaN, infinity, zero and negative timeouts all become one millisecond.
  double t = std::isfinite(options.timeout_s) && options.timeout_s > 0 ? options.timeout_s : 0.001;
  s.timeout = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
  s.multi = curl_multi_init();
  s.easy = curl_easy_init();
  // A constructor that throws never gets its destructor run, so the handles are released by hand
  // on each failure path.
  if (!s.multi || !s.easy) {
    if (s.easy) curl_easy_cleanup(s.easy);
    if (s.multi) curl_multi_cleanup(s.multi);
    throw RequestError("the HTTP client cannot make a request");
  }
  CURL* e = s.easy;
  curl_easy_setopt(e, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf);
  // Plain HTTP to the address given: no other scheme, no proxy from the environment, no
  // redirect to somewhere else.
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
#else
  curl_easy_setopt(e, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP));
#endif
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Rounded up and kept at 1 or more, because curl reads 0 as its long default: 0.25 s gives 250,
  // 0.0005 s gives 1.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max(1.0, std::ceil(t * 1000.0))));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kPieceBytes));
  curl_easy_setopt(e, CURLOPT_USERAGENT, "velkiron");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  CURLMcode mc = curl_multi_add_handle(s.multi, e);
  if (mc != CURLM_OK) {
    curl_easy_cleanup(e);
    curl_multi_cleanup(s.multi);
    throw RequestError(std::string("the HTTP client cannot make a request: ") + curl_multi_strerror(mc));
  }
  // The idle clock starts at construction, so time spent before the first run_until counts too.
  s.last_activity = Clock::now();
}

Get::~Get() {
  // The easy handle must leave the multi handle before either is cleaned up.
  curl_multi_remove_handle(s_->multi, s_->easy);
  curl_easy_cleanup(s_->easy);
  curl_multi_cleanup(s_->multi);
}

// True means the transfer is over, well or badly; false means the deadline came first and the call
// can be repeated. Even a deadline already past gets one round of work.
bool Get::run_until(Clock::time_point until) {
  State& s = *s_;
  while (!s.done) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(s.multi, &running);
    if (mc != CURLM_OK) {
      s.fail(curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      CURLcode code = CURLE_OK;
      while (CURLMsg* m = curl_multi_info_read(s.multi, &left))
        if (m->msg == CURLMSG_DONE) code = m->data.result;
      s.finish(code);
      break;
    }
    Clock::time_point now = Clock::now();
    Clock::time_point idle_end = s.last_activity + s.timeout;
    // Tested before the caller's deadline, so when both have passed the timeout is reported.
    if (now >= idle_end) {
      s.fail("timed out: no data for " + seconds_text(s.options.timeout_s) + " s");
      break;
    }
    if (now >= until) return false;
    // Rounding up keeps a remainder such as 0.4 ms from becoming a zero wait and a busy loop. The
    // 1000 ms cap only causes an extra turn.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(until, idle_end) - now);
    curl_multi_poll(s.multi, nullptr, 0, static_cast<int>(std::min<long long>(wait.count(), 1000)), nullptr);
  }
  return true;
}

// A transfer the sink stopped returns its status normally, so callers tell it from a complete one
// with stopped_by_sink.
long Get::result() const {
  if (!s_->error.empty()) throw RequestError(s_->error);
  return s_->status;
}

bool Get::stopped_by_sink() const noexcept { return s_->sink_stopped; }

const std::string& Get::reason() const noexcept { return s_->reason; }

// An error answer's length is its error page's, never the file's.
long long Get::content_length() const noexcept { return success_status(s_->status) ? s_->content_length : -1; }

}  // namespace velkiron::http
