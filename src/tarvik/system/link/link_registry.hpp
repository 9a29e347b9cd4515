// The links of this process, for the program's end: the exit hook leaves every drone still and
// closes the way to new links; the final stop, once the interpreter has finalized, stops them.
// No Python: the binding calls these from its exit steps.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "tarvik/system/link/taskcontroller.hpp"

namespace tarvik::system {

using LinkList = std::vector<std::shared_ptr<TaskController>>;

class LinkRegistry {
 public:
  // False (the link not taken) once closed.
  bool remember(const std::shared_ptr<TaskController>& link);
  // Closes the way to new links and gives the live links of this process (a forked child leaves
  // the parent's alone); `keep` holds them here, so a face dropped while the interpreter
  // finalizes leaves its link to the final stop.
  LinkList close(bool keep);
  // Read without the lock.
  bool closed() const noexcept { return closed_.load(); }
  // New links are taken again (the module made anew).
  void reopen();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<TaskController>> links_;
  LinkList kept_;
  std::atomic<bool> closed_{false};
};

// The process's registry, never destroyed: used until the very end.
LinkRegistry& link_registry();

// What the exit hook's wait for the stick loops saw: whether it ran to its bound, and the loops
// still running after it, of which inside the program's code.
struct MotionEnd {
  bool ran_out = false;
  int running = 0;
  int in_user_code = 0;
};

// Leaves every link's drone still, then gives their stick loops until `until` to end. A loop
// inside the program's code (its callback, an overriding method) ends only when that returns:
// it is counted, not waited for.
MotionEnd still_and_wait(const LinkList& links, WaitClock::time_point until);

// The final stop: the neutral frame where anything moved since, then every link stopped, its
// threads waited for until `until`. Nothing escapes (a failure is one line).
void stop_all_until(const LinkList& links, WaitClock::time_point until);

}  // namespace tarvik::system
