// A pybind11 instance made by __new__ alone holds no C++ object, so `C.__new__(C)` is refused
// for every pybind11 class of a module (new_guard.cpp); the import hook sets it on each module.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace tarvik::bind {

// Sets the guard on the classes of `holder` that belong to `module_name`, nested ones too.
void refuse_bare_new(pybind11::handle holder, const std::string& module_name, int depth = 0);

}  // namespace tarvik::bind
