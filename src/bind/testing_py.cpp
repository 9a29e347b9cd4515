// tarvik._testing: hooks that let the Python tests drive C++-only paths (C++ threads without
// the GIL writing diagnostics and live values).
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "bind/aio/call_queue.hpp"
#include "bind/ending/exit_registry.hpp"
#include "bind/gil.hpp"
#include "bind/interruptible.hpp"
#include "bind/model/value_cast.hpp"
#include "bind/module.hpp"
#include "tarvik/core/diag.hpp"
#include "tarvik/core/thread.hpp"
#include "tarvik/logging/store/pg/pg_lib.hpp"
#include "tarvik/logging/store/pg/pg_pool.hpp"
#include "tarvik/logging/store/pg_store.hpp"
#include "tarvik/system/guardian/guardian.hpp"
#include "tarvik/system/net/host_lookup.hpp"
#include "tarvik/system/link/system.hpp"

namespace py = pybind11;

namespace {

// gil_after_exit: once the interpreter has finalized (its exit step), a thread of the library, or the
// thread that ended the interpreter, asks for the GIL as code that can go without it, and writes
// the answer to descriptor 1. Never destroyed: its thread may outlive every static.
struct AfterExit {
  // Set once in gil_after_exit before the exit step is registered and before the thread starts,
  // and not changed after, so after_exit reads it without the mutex.
  bool on_thread = false;
  std::mutex mutex;
  std::condition_variable changed;
  // Both flags are guarded by `mutex` and serve as the wait predicates: the exit step sets
  // `finalized`, the thread sets `answered`. A notify that comes before the other side waits is
  // therefore not lost.
  bool finalized = false;
  bool answered = false;
  tarvik::OwnedThread thread;  // declared last: it uses the members above
};

// Null until gil_after_exit is called. after_exit dereferences it unchecked, so the object has to
// exist before that step is registered.
AfterExit* g_after_exit = nullptr;

void ask_for_the_gil() {
  // The GilAcquire is a temporary that ends with this statement: a GIL that was taken is given
  // back before the answer is written, and only the yes or no is kept.
  const bool taken = static_cast<bool>(tarvik::bind::GilAcquire(tarvik::bind::skip_when_ending));
  static const char yes[] = "gil after exit: taken\n";
  static const char no[] = "gil after exit: not taken\n";
  tarvik::diag::write_now(1, taken ? std::string_view(yes, sizeof yes - 1) : std::string_view(no, sizeof no - 1));
}

// The exit step itself. Without `on_thread` the ending thread asks and is done; otherwise it hands
// the question to the waiting thread and stays until the answer is out, so that the process
// doesn't end before the line is written.
void after_exit() {
  AfterExit& a = *g_after_exit;
  if (!a.on_thread) {
    ask_for_the_gil();
    return;
  }
  std::unique_lock lock(a.mutex);
  a.finalized = true;
  a.changed.notify_all();
  // Waiting releases the mutex, which the thread needs both to see `finalized` and to set
  // `answered`. The 10 s limit lets the exit go on if the thread never answers.
  a.changed.wait_for(lock, std::chrono::seconds(10), [&] { return a.answered; });
}

// At the process's end (its exit step, after the interpreter's): waits at most 5 s for the
// line thread to be done with the lines queued so far, then says on descriptor 2 how many lines
// it has written ("lines written: N").
void say_lines_written() {
  tarvik::diag::WriterCounts c = tarvik::diag::writer_counts();
  // The goal is fixed at the first look, so lines queued later don't prolong the wait. With 120
  // taken and 100 settled, the loop polls every 5 ms until settled reaches 120 or the 5 s are
  // over.
  const std::uint64_t taken = c.taken;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (c.settled < taken && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c = tarvik::diag::writer_counts();
  }
  // Uses the last counts read, so after a time-out it tells what was written up to then.
  const std::string text = "lines written: " + std::to_string(c.written) + "\n";
  tarvik::diag::write_now(2, text);
}

}  // namespace

TARVIK_PY_MODULE(testing, "tarvik._testing", m) {
  m.def("threads_held_at_exit", &tarvik::bind::gil::hold_threads_ended_at_exit,
        "Whether a thread that CPython ends at interpreter exit is held (parked) instead of unwound.");
  m.def(
      "call_as_library",
      [](py::object fn) {
        // fn() as the library's own Python calls are made (not as user code); a frame left by
        // an unwind instead of a return says so on descriptor 2.
        struct Witness {
          // Set only once fn() has returned. A Python exception from fn() leaves the frame as a
          // C++ exception, so it too makes the destructor write the line.
          bool returned = false;
          ~Witness() {
            static const char text[] = "call_as_library: unwound\n";
            if (!returned) tarvik::diag::write_now(2, std::string_view(text, sizeof text - 1));
          }
        } witness;
        py::object r = fn();
        witness.returned = true;
        return r;
      },
      py::arg("fn"));
  m.def(
      "gil_after_exit",
      [](bool on_thread) {
        // The state and the exit step are one per process, and the step finds its state through
        // the global pointer, so a second call is refused instead of replacing an object that a
        // thread may be using.
        if (g_after_exit) throw py::value_error("gil_after_exit: once per process");
        g_after_exit = new AfterExit;
        g_after_exit->on_thread = on_thread;
        // Checked before anything is registered or started: without such a step nothing would set
        // `finalized`, and the thread would wait for it forever.
        if (!tarvik::bind::steps_after_interpreter())
          throw py::value_error("gil_after_exit: no steps run after the interpreter's end");
        tarvik::bind::at_exit(tarvik::exit_steps::Step::test_gil_after_exit, &after_exit);
        if (!on_thread) return;
        AfterExit& a = *g_after_exit;
        // The thread takes the state by reference, which holds because that object is never
        // destroyed. It drops the mutex while it asks for the GIL: if the asking blocked with the
        // mutex held, after_exit could not return from its timed wait, which has to lock the mutex
        // again first.
        a.thread.start("gil-after-exit", [&a] {
          std::unique_lock lock(a.mutex);
          a.changed.wait(lock, [&] { return a.finalized; });
          lock.unlock();
          ask_for_the_gil();
          lock.lock();
          a.answered = true;
          a.changed.notify_all();
        });
      },
      py::arg("on_thread"),
      "Once the interpreter has finalized, a thread of the library (on_thread) or the thread that ended it "
      "asks for the GIL as code that can go without it; 'gil after exit: taken' or '... not taken' on "
      "descriptor 1.");
  m.def("refuse_queue_thread_starts", &tarvik::bind::refuse_queue_thread_starts, py::arg("name"), py::arg("count"),
        "The next `count` thread starts of the call queues named `name` are refused as the OS refuses one "
        "(EAGAIN); 0 ends the refusals.");
  m.def("set_libpq_name", &tarvik::logging::pg::set_library_name, py::arg("name"),
        "The file name PostgresLogger's first construction opens for libpq (before it, only).");
  m.def(
      "set_pg_exit_work_cap",
      [](double seconds) {
        // Fractions of a millisecond are cut off by the cast: 0.25 becomes 250 ms, 0.0004 becomes
        // 0.
        tarvik::logging::pg_store::set_exit_work_cap(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
      },
      py::arg("seconds"), "How long PostgresLogger's exit hook waits at most for servers at work (10 s by default).");
  m.def(
      "diag_line",
      [](const std::string& text, bool on_thread) {
        // Here the line is said by the calling Python thread with the GIL still held, the
        // counterpart of the thread without it below.
        if (!on_thread) {
          tarvik::diag::line(text);
          return;
        }
        // Released before the thread starts and until it has been joined, so that the join doesn't
        // hold up the other Python threads. Declared before `t`, it is destroyed after it, and the
        // GIL comes back only when the thread is gone.
        tarvik::bind::GilRelease release;
        tarvik::OwnedThread t;
        t.start("diag-line", [text] { tarvik::diag::line(text); });
        t.join();
      },
      py::arg("text"), py::arg("on_thread") = false);
  m.def(
      "diag_lines",
      [](const std::string& prefix, std::size_t count) {
        tarvik::bind::GilRelease release;
        tarvik::OwnedThread t;
        // Prefix "a" with a count of 3 gives "a 0", "a 1" and "a 2"; a count of 0 says nothing.
        // The call returns once the loop is through, which doesn't by itself mean that the lines
        // are written.
        t.start("diag-lines", [prefix, count] {
          for (std::size_t i = 0; i < count; ++i) tarvik::diag::line(prefix + " " + std::to_string(i));
        });
        t.join();
      },
      py::arg("prefix"), py::arg("count"), "`count` lines said at once by one library thread ('prefix i').");
  m.def("stall_host_lookups", &tarvik::system::net::stall_lookups, py::arg("stalled"),
        "While stalled, every host-name lookup begun waits before it asks the resolver; False lets them go on.");
  m.def("host_lookup_threads", &tarvik::system::net::lookup_threads,
        "The host-name lookups' threads not joined yet (the ended ones are joined first).");
  m.def("program_handler_stops", &tarvik::bind::program_handler_stops,
        "Whether the program's SIGINT handler now is one the library hears as the end of its run.");
  m.def("guardian_state", [] {
    // One call fills the whole dict, so its entries come from the same answer and not from several
    // calls between which the state could change.
    tarvik::guardian::State st = tarvik::guardian::state();
    py::dict d;
    d["pid"] = st.pid;
    d["failed"] = st.failed;
    d["held"] = st.held;
    d["moving"] = st.moving;
    d["uncovered"] = st.uncovered;
    return d;
  }, "This process's guardian of the drones (its pid, 0 for none) and its slots.");
  m.def("exit_steps", [] {
    py::list out;
    // Goes through the table as it stands, listing steps that aren't set too; the third item is
    // looked up at the time of the call.
    for (const tarvik::exit_steps::Row& r : tarvik::exit_steps::kSteps)
      out.append(py::make_tuple(r.name, tarvik::exit_steps::phase_name(r.phase), tarvik::exit_steps::is_set(r.step)));
    return out;
  }, "The library's exit steps in their order: (name, phase, whether set now).");
  m.def("say_lines_written_at_exit", [] {
    // Only registers the step. The counts are read when it runs, so lines queued after this call
    // are included.
    tarvik::bind::at_exit(tarvik::exit_steps::Step::test_lines_written, &say_lines_written);
  }, "At the process's end, once the line thread is done with its lines (at most 5 s), 'lines written: N' "
     "on descriptor 2.");
  m.def("line_writer_counts", [] {
    // Taken as one snapshot, so a test can compare `taken` with `settled` without a second call in
    // between.
    tarvik::diag::WriterCounts c = tarvik::diag::writer_counts();
    py::dict d;
    d["written"] = c.written;
    d["dropped"] = c.dropped;
    d["queued"] = c.queued;
    d["taken"] = c.taken;
    d["settled"] = c.settled;
    return d;
  }, "The line writer's counts: lines written whole, dropped past the bound, waiting now; lines ever "
     "queued for its thread (taken) and those of them it has done with (settled).");
  m.def(
      "set_link_constant_on_thread",
      [](const std::string& name, tarvik::Value v) {
        tarvik::bind::GilRelease release;
        tarvik::OwnedThread t;
        // Captures by reference, since the join below keeps `name` and `v` alive until the thread
        // is done. The Python value was converted to a Value before the body began, while the GIL
        // was held.
        t.start("link-constant", [&] { tarvik::system::link_constants().set(name, v); });
        t.join();
      },
      py::arg("name"), py::arg("value"));
  // Reads the constant straight from the C++ store, so a test can see there what the setter above,
  // or another road to the same store, has left.
  m.def("link_constant_cpp", [](const std::string& name) { return tarvik::system::link_constants().get(name); });
  m.def("mavlink_ids_cpp", [] {
    return py::make_tuple(tarvik::system::mavlink_system_id(), tarvik::system::mavlink_component_id(),
                          tarvik::system::mavlink_component_file_id());
  });
  // The body does nothing: the argument's conversion from Python and the result's conversion back
  // are what is exercised.
  m.def("value_roundtrip", [](tarvik::Value v) { return v; });
  m.def("value_repr", [](tarvik::Value v) { return v.repr(); });
  // Shows the conversion of Value itself, after the argument has become one, and not Python's own
  // int().
  m.def("value_int", [](tarvik::Value v) { return v.to_int(); });
}
