// A drone's address looked up on a thread of its own, so that the caller's wait can be left (a
// host name's resolver may stall for many seconds): the caller waits through its own wait
// (bind: the one wait, which Ctrl-C, a cancel or a run's stop ends) and may go; a lookup left goes
// on to its end. The process's lookups have at most 8 threads at once: a lookup begun while all
// are busy (their resolver stalled, their callers maybe gone) waits for one, its caller through
// the same wait, and is never asked once its caller left. A thread ends when no lookup waits, and
// is joined at the next lookup. Dotted text, and text that is no drone's address, are answered at
// once.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <optional>
#include <string>

#include "tarvik/core/timeout.hpp"

namespace tarvik::system::net {

// The address found, or why none: `error` as the link says it, `code` getaddrinfo's.
struct HostAddress {
  std::optional<in_addr> addr;
  std::string error;
  int code = 0;
};

class HostLookup {
 public:
  virtual ~HostLookup() = default;
  // True once the answer is there (waits at most until `until`).
  virtual bool wait_until(WaitClock::time_point until) = 0;
  // The answer (once wait_until gave true).
  virtual const HostAddress& result() const = 0;
};

// Starts looking `host` up (resolve_ipv4's rules).
std::shared_ptr<HostLookup> start_lookup(const std::string& host);

// Tests: while stalled, every lookup begun waits before it asks the resolver (a resolver that
// does not answer); false lets them all go on.
void stall_lookups(bool stalled);
// The lookups' threads not joined yet (running, or ended and not reaped).
std::size_t lookup_threads();

}  // namespace tarvik::system::net
