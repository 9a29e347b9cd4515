// `async for frame in stream` over the receivers of tarvik.video.stream (stream_async_py.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <utility>

namespace tarvik {
class SampleBell;
}

namespace tarvik::video::bind {

// Adds the async iterator classes FrameStream and SimpleFrameStream to the module.
void add_frame_streams(pybind11::module_& m);

// How many frames the receiver stored so far and its newest (None before the first), read
// together under its lock.
using StoredFrames = std::function<std::pair<long long, pybind11::object>()>;

// A threaded receiver's (VideoStream, RTSPStream) decoded frames, woken by `bell` (rung by the
// receiver after each frame stored and at each change of its state): its newest frame each time a
// new one was stored (latest wins, `skipped` counts the others); it ends when the receiver stops,
// with its error when it failed (RuntimeError too when it was never started: `running` says
// whether a run of it goes on).
pybind11::object receiver_frames(pybind11::object receiver, StoredFrames stored, std::function<bool()> running,
                                 std::shared_ptr<tarvik::SampleBell> bell);

// A VideoStreamSimple iterated on a queue of its own (one thread for the iteration, none per
// await), as its blocking iteration reads (latest wins, its skipped counts).
pybind11::object simple_frames(pybind11::object reader);

}  // namespace tarvik::video::bind
