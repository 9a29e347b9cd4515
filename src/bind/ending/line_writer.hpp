// Where the library's lines go in a Python program (ending/line_writer.cpp).
#pragma once
#include <pybind11/pybind11.h>

namespace tarvik::bind {

// At the extension's import (GIL held): the sink of a call's own lines (diag.hpp), the switch
// (the module's `set_lines`, TARVIK_LINES) and the fork hook that arms a child's ending.
void install_line_writer(pybind11::module_& m);

// At the end of the extension's import: a multiprocessing child's ending armed (its bootstrap's
// after-fork callbacks, or now for a child that imports the library itself).
void arm_line_writer_in_children();

}  // namespace tarvik::bind
