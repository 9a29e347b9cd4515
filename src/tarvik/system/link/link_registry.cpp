/*
 * Keeps weak references to the links so that the program's end can reach those still alive.
 * Closing the registry refuses new links and hands out strong references, which the two free
 * functions then use: one to still the drones and wait for their loops, the other to stop the
 * links altogether.
 */
#include "tarvik/system/link/link_registry.hpp"

#include <string>

#include "tarvik/core/diag.hpp"

namespace tarvik::system {

bool LinkRegistry::remember(const std::shared_ptr<TaskController>& link) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tested under the mutex that close() takes, so a link is either in its list or refused.
  if (closed_.load()) return false;
  std::erase_if(links_, [](const auto& w) { return w.expired(); });
  links_.push_back(link);
  return true;
}

LinkList LinkRegistry::close(bool keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_.store(true);
  LinkList alive;
  for (const auto& w : links_)
    if (auto l = w.lock()) alive.push_back(std::move(l));
  std::erase_if(alive, [](const auto& l) { return l->inherited(); });
  if (keep) kept_ = alive;
  return alive;
}

void LinkRegistry::reopen() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_.store(false);
}

LinkRegistry& link_registry() {
  static LinkRegistry* r = new LinkRegistry;
  return *r;
}

MotionEnd still_and_wait(const LinkList& links, WaitClock::time_point until) {
  MotionEnd seen;
  // All links are told to stop before any wait begins, as they share one deadline.
  for (auto& l : links) l->stop_motion();
  for (auto& l : links) {
    // The wait stands left of ||, so it still runs for each link after one has run out.
    seen.ran_out = !l->wait_motion_ended(until) || seen.ran_out;
    const auto [running, in_user_code] = l->motion_loops_now();
    seen.running += running;
    seen.in_user_code += in_user_code;
  }
  return seen;
}

void stop_all_until(const LinkList& links, WaitClock::time_point until) {
  for (auto& l : links) {
    // Caught per link, so one failure does not keep the next links from being stopped.
    try {
      l->stop_motion();
      l->stop_all_task_until(until);
    } catch (const std::exception& e) {  // the final stop is a C function's callback
      tarvik::diag::error_line(std::string("final stop of a link: ") + e.what());  // masked; the line writer
    }
  }
}

}  // namespace tarvik::system
