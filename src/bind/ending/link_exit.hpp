// The links at the program's end, in two steps.
//
// The exit hook (atexit, every thread alive) leaves every drone still: the stick loops end, the
// neutral frame goes out, moving frames are refused from then on, and no new link is made. The
// links stay up, so a clean-up hook that runs after it (registered before the import) can still
// land the drone. The final stop, when the interpreter has finalized (after every atexit hook,
// the application's included: Py_AtExit), leaves the drones still once more and stops the links.
//
//   if (bind::links_closed_for_exit()) ...;   // per call, never per message
//   bind::refuse_link_at_exit();               // a call that would make a link
//   bind::refuse_motion_at_exit();             // a call that would start motion
//
// The links themselves refuse a command that starts motion once left still
// (TaskController::send_command_frame), whoever sends it.
#pragma once

namespace tarvik::bind {

// True once the exit hook has left the drones still (the program is ending).
bool links_closed_for_exit() noexcept;

// Raises RuntimeError saying the program is ending, once links_closed_for_exit().
void refuse_link_at_exit();

// Raises RuntimeError saying the program is ending, once links_closed_for_exit(): for a call
// that starts motion (landing, hovering and the rest go on).
void refuse_motion_at_exit();

}  // namespace tarvik::bind
