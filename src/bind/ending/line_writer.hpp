// The line writer's road through the program's sys.stdout and sys.stderr (ending/line_writer.cpp).
#pragma once
#include <pybind11/pybind11.h>

namespace tarvik::bind {

// At the extension's import (GIL held): the sink of a call's own lines and the line thread's road
// (diag.hpp), the atexit hook after which only its thread writes through the streams (the
// module's `_stdio_at_exit`), and the fork handlers of a write under way.
void install_line_writer(pybind11::module_& m);

// At the end of the extension's import: a multiprocessing child's ending armed (its bootstrap's
// after-fork callbacks, or now for a child that imports the library itself).
void arm_line_writer_in_children();

}  // namespace tarvik::bind
