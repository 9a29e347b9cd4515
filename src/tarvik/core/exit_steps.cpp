// The exit steps' runner (exit_steps.hpp).
#include "tarvik/core/exit_steps.hpp"
#include "tarvik/core/forced_unwind.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace tarvik::exit_steps {

namespace {

// Never destroyed: used at exit, after statics may have gone.
struct StepTable {
  std::mutex mutex;
  std::array<std::function<void()>, kStepCount> run;
  std::array<bool, kStepCount> done{};
};

StepTable& step_table() {
  static StepTable* t = new StepTable;
  return *t;
}

void run_process_exit() { run(Phase::process_exit); }

}  // namespace

void set(Step step, std::function<void()> fn) {
  StepTable& t = step_table();
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    t.run[static_cast<std::size_t>(step)] = std::move(fn);
  }
  if (row(step).phase == Phase::process_exit) std::atexit(&run_process_exit);
}

bool is_set(Step step) {
  StepTable& t = step_table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return static_cast<bool>(t.run[static_cast<std::size_t>(step)]);
}

void run(Phase phase) {
  StepTable& t = step_table();
  for (const Row& r : kSteps) {
    if (r.phase != phase) continue;
    std::function<void()> fn;
    {
      // A forked child may hold the lock of a thread it does not have: not waited for long.
      std::unique_lock<std::mutex> lock(t.mutex, std::defer_lock);
      for (int i = 0; i < 100 && !lock.try_lock(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!lock.owns_lock()) return;
      const std::size_t i = static_cast<std::size_t>(r.step);
      if (!t.run[i] || t.done[i]) continue;
      t.done[i] = true;
      fn = t.run[i];
    }
    try {
      fn();
    } catch (const ForcedUnwind&) {
      throw;  // a thread's forced unwind goes through
    } catch (...) {  // an exit hook: nothing else escapes
    }
  }
}

}  // namespace tarvik::exit_steps
