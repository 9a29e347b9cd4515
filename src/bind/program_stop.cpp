// The program's stop (bind/program_stop.hpp): the SIGINT watch and its count.
#include "bind/program_stop.hpp"

#include <cerrno>
#include <csignal>

#include <atomic>

namespace tarvik::bind {

namespace {

std::atomic<std::uint64_t> g_sigint_count{0};
std::atomic<int> g_sigint_held{0};
// The handler the watch passes SIGINT on to (one of the two; set before the watch is put in place).
std::atomic<void (*)(int)> g_sigint_next_plain{nullptr};
std::atomic<void (*)(int, siginfo_t*, void*)> g_sigint_next_info{nullptr};

void on_sigint(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  if (g_sigint_held.load(std::memory_order_relaxed) == 0) g_sigint_count.fetch_add(1, std::memory_order_relaxed);
  if (auto next = g_sigint_next_info.load()) next(sig, info, context);
  else if (auto plain = g_sigint_next_plain.load()) plain(sig);
  errno = saved;
}

std::uint64_t stop_count() { return g_sigint_count.load(std::memory_order_relaxed); }

// Called with the GIL held, as Python sets its handlers: no race with signal.signal.
void watch_sigint() {
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0) return;
  if (current.sa_flags & SA_SIGINFO) {
    if (current.sa_sigaction == &on_sigint) return;
    g_sigint_next_info.store(current.sa_sigaction);
    g_sigint_next_plain.store(nullptr);
  } else {
    if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) return;
    g_sigint_next_plain.store(current.sa_handler);
    g_sigint_next_info.store(nullptr);
  }
  struct sigaction mine = current;
  mine.sa_sigaction = &on_sigint;
  mine.sa_flags = current.sa_flags | SA_SIGINFO;
  sigaction(SIGINT, &mine, nullptr);
}

void hold_stop(int delta) { g_sigint_held.fetch_add(delta); }

void count_one_stop() { g_sigint_count.fetch_add(1); }

const ProgramStopApi g_program_stop{1, &stop_count, &watch_sigint, &hold_stop, &count_one_stop};

}  // namespace

void publish_program_stop(pybind11::module_& m) {
  m.attr("_program_stop") = pybind11::capsule(const_cast<ProgramStopApi*>(&g_program_stop), kProgramStopCapsule);
}

}  // namespace tarvik::bind
