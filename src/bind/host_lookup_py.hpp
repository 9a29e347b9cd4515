// A drone's address looked up while the caller waits through the one wait (GIL held): Ctrl-C, a
// call's cancel or a run's stop ends the wait at once; the lookup left goes on on its own thread
// (tarvik/system/net/host_lookup.hpp).
#pragma once

#include <string>

#include "bind/interruptible.hpp"
#include "tarvik/system/net/host_lookup.hpp"

namespace tarvik::bind {

inline system::net::HostAddress look_up_host(const std::string& host) {
  std::shared_ptr<system::net::HostLookup> lookup = system::net::start_lookup(host);
  wait_interruptibly(std::nullopt, [&](WaitClock::time_point until) { return lookup->wait_until(until); });
  return lookup->result();
}

}  // namespace tarvik::bind
