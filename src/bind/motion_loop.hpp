// A loop that streams stick frames through a link (the control server's manual flight, the
// flight controller's loops), registered with the link while it runs: the link's stop_motion()
// (disconnect, interpreter exit, the loss of the link) or halt_motion() (a fleet's failure)
// sends the neutral frame itself and ends the loop at its next look at stopped(). A lost link ends the loop also when it was lost
// before the loop began. A link without the notion (a stand-in written in Python) is never
// stopped. GIL held throughout.
#pragma once

#include <pybind11/pybind11.h>

#include "bind/gil.hpp"
#include "bind/interruptible.hpp"

namespace tarvik::bind {

class MotionLoop {
 public:
  explicit MotionLoop(pybind11::object link) : link_(std::move(link)) {
    if (link_.is_none() || !pybind11::hasattr(link_, "_begin_motion")) return;
    link_.attr("_begin_motion")();
    registered_ = true;
    marks_user_code_ = pybind11::hasattr(link_, "_enter_user_code");
    pauses_on_link_ = pybind11::hasattr(link_, "_pause_loop");
    // A link that had left the drone still before the loop began does not end it (a later stop does).
    watching_ = !truthy(link_.attr("motion_stopped"));
  }
  ~MotionLoop() {
    // Not on a thread that lost the GIL to the interpreter's end (its unwind runs no Python).
    if (!registered_ || !holds_gil()) return;
    try {
      link_.attr("_end_motion")();
    } catch (pybind11::error_already_set&) {
    } catch (const std::exception&) {
    }
  }
  MotionLoop(const MotionLoop&) = delete;
  MotionLoop& operator=(const MotionLoop&) = delete;

  // Whether the link left the drone still since the loop began (for good, or halted for the
  // loops of that moment), or was lost (sticky).
  bool stopped() {
    if (!registered_ || stopped_) return stopped_;
    lost_ = truthy(pybind11::getattr(link_, "link_lost", pybind11::bool_(false)));
    stopped_ = lost_ || (watching_ && truthy(link_.attr("motion_stopped"))) ||
               truthy(pybind11::getattr(link_, "_loop_halted", pybind11::bool_(false)));
    return stopped_;
  }
  bool was_stopped() const noexcept { return stopped_; }
  // fn() calls the program's code (a frame callback, a method a subclass may override): the loop
  // is marked inside it meanwhile, so the exit hook's wait for the loops' next step does not wait
  // for that code (the drone is left still all the same; a thread that the interpreter's end
  // parks there stays marked).
  template <class Fn>
  decltype(auto) in_user_code(Fn&& fn) {
    if (!marks_user_code_) return fn();
    link_.attr("_enter_user_code")();
    struct Leave {
      pybind11::handle link;
      ~Leave() {
        if (!holds_gil()) return;
        try {
          link.attr("_leave_user_code")();
        } catch (pybind11::error_already_set&) {
        } catch (const std::exception&) {
        }
      }
    } leave{link_};
    return fn();
  }
  // The pause before the loop's next step, `seconds` at most: it ends as soon as the loop is to
  // end (the link's stop, halt or loss wakes it), so an ending never waits for the next step.
  // Interruptible like any wait.
  void pause(double seconds) {
    if (!registered_ || !pauses_on_link_) {
      sleep_interruptibly(seconds);
      return;
    }
    link_.attr("_pause_loop")(seconds, watching_);
  }
  // Whether the loop ended because the link was lost.
  bool was_lost() const noexcept { return lost_; }

 private:
  static bool truthy(const pybind11::object& o) {
    const int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw pybind11::error_already_set();
    return r == 1;
  }

  pybind11::object link_;
  bool registered_ = false;
  bool marks_user_code_ = false;
  bool pauses_on_link_ = false;
  bool watching_ = false;
  bool stopped_ = false;
  bool lost_ = false;
};

}  // namespace tarvik::bind
