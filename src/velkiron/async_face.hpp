// The asyncio face's shared steps (async_face.cpp) and its two public classes.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

#include "velkiron/method.hpp"

namespace velkiron {

namespace py = pybind11;

// tarvik._call_queue: the call queues and coroutines the asyncio face awaits through.
py::module_& queue_module();

// A coroutine of tarvik's type run by `step(sent, error)`: it returns (true, result) to end or
// (false, awaitable) to await that; `error` is what the last awaitable raised (a cancellation
// too), else None. What it raises ends the coroutine.
using DriveStep = std::function<py::tuple(py::object sent, py::object error)>;
py::object drive(DriveStep step, const std::string& qualname, std::function<void()> on_close = {});

// A wait future of the running loop, completed once every one of `tasks` (futures) is done or,
// with `first_error`, once one ended with an error. A wait of the library on a loop is a wait
// future, never asyncio.wait's or shield's own: the first Ctrl-C's handler cancels the main task's
// future, and a second Ctrl-C raising inside that cancel makes asyncio's future drop the task's wake.
py::object tasks_done(const py::list& tasks, bool first_error);
// Completes a wait future of turn_waiter's or tasks_done's (nothing when it is done).
void complete_waiter(const py::object& waiter);

// Whether `obj` is a coroutine of tarvik's own type (what an awaited command task gives).
bool is_library_coroutine(py::handle obj);

// Leaves the drone of a blocking facade still at once (its stick loops end, centred sticks).
void leave_still_now(py::handle drone);

// AsyncVelkiron's stream methods (flight_data, ..., status_texts) and the classes they give
// (async_streams.cpp); `async for` over a video receiver (its own __aiter__).
std::vector<MethodSpec> stream_methods();
void add_stream_classes(py::module_& m);
py::object frame_stream(py::object receiver);

// Adds AsyncVelkiron and its telemetry stream classes; then AsyncFleet (after it).
void add_async_face(py::module_& m);
void add_async_fleet(py::module_& m);

}  // namespace velkiron
