// Every step the library runs as the program ends, in one table: its phase and, within the
// phase, its place. A step is set by the code it ends (`set`, or bind::at_exit for a Python
// phase); the phases are registered with the runtime here (the C runtime's exit) and in
// bind/ending/exit_registry.cpp (Python's), and nowhere else (scripts/check_one_source.sh).
// The table's page: docs/dev/ending.md.
#pragma once

#include <cstddef>
#include <functional>

namespace tarvik::exit_steps {

enum class Phase {
  interpreter_exit,     // Python's exit hooks: GIL held, every thread alive
  child_finalizers,     // a multiprocessing child's finalizers, before its threads are joined
  child_after_threads,  // a multiprocessing child once its non-daemon threads ended, before os._exit
  interpreter_gone,     // the interpreter has finalized: no Python, no GIL
  process_exit,         // the C runtime's exit(), after the interpreter
};

inline constexpr const char* kPhaseNames[] = {"interpreter_exit", "child_finalizers", "child_after_threads",
                                              "interpreter_gone", "process_exit"};

// In the order they run within their phase.
enum class Step {
  exit_gate,            // the thread that ends the interpreter noted (tarvik)
  velkiron_exit_gate,   // the same, velkiron's copy of the gate
  stop_links,           // every drone left still, no new link or motion
  video_receivers,      // the video streams' decode threads ended
  web_servers,          // the browser streams' servers stopped
  display_windows,      // the display threads ended, the windows closed
  postgres_pools,       // the PostgreSQL stores' work done or given up, pools closed
  serial_provider,      // the program's serial port lister let go of
  child_links,          // a child's drones left still, its queued lines given their time
  child_stores,         // a child's PostgreSQL stores ended
  tarvik_finalized,     // tarvik refuses a second load
  velkiron_finalized,   // velkiron refuses a second load
  final_stop,           // the drones left still once more, the links stopped
  test_gil_after_exit,  // tests: the GIL asked for after the interpreter's end
  test_lines_written,   // tests: the lines written, said
  part_files,           // velkiron's unfinished downloads removed
  line_writer,          // the queued lines given their time
  count
};

struct Row {
  Step step;
  Phase phase;
  const char* name;  // the step's own name, as docs/dev/ending.md writes it
};

inline constexpr Row kSteps[] = {
    {Step::exit_gate, Phase::interpreter_exit, "exit_gate"},
    {Step::velkiron_exit_gate, Phase::interpreter_exit, "velkiron_exit_gate"},
    {Step::stop_links, Phase::interpreter_exit, "stop_links"},
    {Step::video_receivers, Phase::interpreter_exit, "video_receivers"},
    {Step::web_servers, Phase::interpreter_exit, "web_servers"},
    {Step::display_windows, Phase::interpreter_exit, "display_windows"},
    {Step::postgres_pools, Phase::interpreter_exit, "postgres_pools"},
    {Step::serial_provider, Phase::interpreter_exit, "serial_provider"},
    {Step::child_links, Phase::child_finalizers, "child_links"},
    {Step::child_stores, Phase::child_after_threads, "child_stores"},
    {Step::tarvik_finalized, Phase::interpreter_gone, "tarvik_finalized"},
    {Step::velkiron_finalized, Phase::interpreter_gone, "velkiron_finalized"},
    {Step::final_stop, Phase::interpreter_gone, "final_stop"},
    {Step::test_gil_after_exit, Phase::interpreter_gone, "test_gil_after_exit"},
    {Step::test_lines_written, Phase::process_exit, "test_lines_written"},
    {Step::part_files, Phase::process_exit, "part_files"},
    {Step::line_writer, Phase::process_exit, "line_writer"},
};

inline constexpr std::size_t kStepCount = static_cast<std::size_t>(Step::count);
static_assert(sizeof kSteps / sizeof kSteps[0] == kStepCount, "one row per step");
constexpr bool rows_in_order() {
  for (std::size_t i = 0; i < kStepCount; ++i)
    if (kSteps[i].step != static_cast<Step>(i)) return false;
  return true;
}
static_assert(rows_in_order(), "the rows follow the steps' order");

inline constexpr const Row& row(Step step) { return kSteps[static_cast<std::size_t>(step)]; }
inline constexpr const char* phase_name(Phase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }

// Whether `step` is set now.
bool is_set(Step step);

// Sets (or replaces) what `step` runs. A step of the process's exit is registered with the C
// runtime at each set: the phase runs before every static made before that set is destroyed.
void set(Step step, std::function<void()> run);

// Runs the steps of `phase` set and not yet run in this process, in the table's order. Nothing
// escapes a step; the caller gives each step its own handling of errors (bind::at_exit).
void run(Phase phase);

}  // namespace tarvik::exit_steps
