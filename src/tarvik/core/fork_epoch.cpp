/*
 * Raises a counter in the child before fork() returns there; the parent's own copy keeps its
 * value, so the two differ.
 */
#include "tarvik/core/fork_epoch.hpp"

#include <pthread.h>

#include <atomic>

namespace tarvik {
namespace {

std::atomic<std::uint64_t> g_epoch{0};

void count_fork() noexcept { g_epoch.fetch_add(1, std::memory_order_relaxed); }

const int g_registered = pthread_atfork(nullptr, nullptr, &count_fork);

}  // namespace

std::uint64_t process_epoch() noexcept {
  (void)g_registered;
  return g_epoch.load(std::memory_order_relaxed);
}

}  // namespace tarvik
