// `async for frame in stream` over the receivers. A threaded receiver decodes on its own thread:
// its frames wake the event loop through the receiver's bell (bind/aio/poll_stream.hpp), no thread is
// added. A VideoStreamSimple reads on the iterating thread: its blocking iteration runs on one
// call queue (tarvik._call_queue) for the whole async iteration; cancelling an await ends the
// iteration at once (the read in progress is asked to stop and ends on its own thread).
#include "tarvik/video/stream_async_py.hpp"

#include <memory>
#include <utility>

#include "tarvik/core/sample_bell.hpp"

#include "bind/aio/poll_stream.hpp"
#include "bind/typed.hpp"

namespace tarvik::video::bind {

namespace py = pybind11;
using tarvik::bind::PollStream;
using tarvik::bind::Typed;

namespace {

struct FrameStream : PollStream {};

// The iteration of a VideoStreamSimple awaited from an event loop.
struct SimpleFrameStream {
  py::object iterator;  // the reader's blocking iterator (_VideoStreamIterator)
  py::object queue;     // its one thread
  bool done = false;

  // Ends the iteration without waiting: a read in progress stops on its own thread, and the
  // reader's socket and decoder are let go on the queue's thread.
  void close() {
    if (done) return;
    done = true;
    iterator.attr("_request_stop")();
    queue.attr("post")(iterator.attr("close"));
  }
};

[[noreturn]] void end_iteration() {
  PyErr_SetNone(PyExc_StopAsyncIteration);
  throw py::error_already_set();
}

py::object stream_state(const char* name) {
  return py::module_::import("tarvik.video.types").attr("StreamState").attr(name);
}

py::object call_now(py::object fn, const char* qualname) {
  return py::module_::import("tarvik._call_queue").attr("call_now")(std::move(fn), py::tuple(), py::dict(), qualname);
}

py::object simple_anext(py::object self) {
  auto& s = self.cast<SimpleFrameStream&>();
  if (s.done) {
    return call_now(py::cpp_function([]() -> py::object { end_iteration(); }),
                    "SimpleFrameStream.__anext__");
  }
  py::object step = py::cpp_function([self]() -> py::object {
    auto& st = self.cast<SimpleFrameStream&>();
    if (st.done) end_iteration();  // another await's cancel ended the iteration meanwhile
    try {
      return st.iterator.attr("__next__")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_StopIteration)) throw;
    }
    end_iteration();
  });
  // A cancelled wait ends the iteration: the read in progress stops at once, nothing is read later.
  py::object on_cancel = py::cpp_function([self]() { self.cast<SimpleFrameStream&>().close(); });
  return self.cast<SimpleFrameStream&>().queue.attr("call")(step, py::tuple(), py::dict(), on_cancel,
                                                            "SimpleFrameStream.__anext__");
}

struct NextTag {};

}  // namespace

py::object receiver_frames(py::object receiver, StoredFrames stored, std::function<bool()> running,
                           std::shared_ptr<tarvik::SampleBell> bell) {
  FrameStream s;
  py::module_::import("tarvik._coroutine");  // the bell's type
  py::object bell_face = py::cast(std::move(bell));
  s.source.bells = [bell_face] { return py::make_tuple(bell_face); };
  s.source.count = [stored] { return stored().first; };
  s.source.latest = [stored] {
    auto [n, frame] = stored();
    return py::make_tuple(n, std::move(frame), py::none());
  };
  s.source.ended = [receiver, running]() -> py::object {
    py::object state = receiver.attr("state");
    if (state.equal(stream_state("ERROR"))) {
      std::string why = py::str(receiver.attr("last_error"));
      return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)("the video receiver failed: " + why);
    }
    if (state.equal(stream_state("STOPPED"))) return py::bool_(true);
    if (state.equal(stream_state("DISCONNECTED")) && !running())
      return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(
          "the video receiver is not started: call start() before awaiting its frames");
    return py::none();
  };
  s.start();
  return py::cast(std::move(s));
}

py::object simple_frames(py::object reader) {
  SimpleFrameStream s;
  s.iterator = reader.attr("__iter__")();
  s.queue = py::module_::import("tarvik._call_queue").attr("CallQueue")("video-frames");
  return py::cast(std::move(s));
}

void add_frame_streams(py::module_& m) {
  tarvik::bind::PollNext<NextTag>::add_class(m, "_FrameNext");
  py::class_<FrameStream>(m, "FrameStream", tarvik::bind::gc_tracked<FrameStream>(),
                          "`async for frame in receiver`: the newest decoded frame each time one came (latest wins; "
                          "`skipped` counts the others), woken by the receiver as it stores one. It ends when the receiver "
                          "stops (RuntimeError when it failed); `aclose()` ends it at once.")
      .def("__aiter__", [](py::object self) -> Typed<"Self"> { return Typed<"Self">(self); })
      .def("__anext__", [](py::object self) -> Typed<"collections.abc.Awaitable[Frame]"> {
        return Typed<"collections.abc.Awaitable[Frame]">(
            tarvik::bind::poll_anext<NextTag, FrameStream>(self, "frame stream"));
      })
      .def_property_readonly("skipped", [](const FrameStream& s) { return s.skipped; },
                             "Frames that came while the consumer was busy and were never given to it.")
      .def("aclose", [](FrameStream& s) -> Typed<"collections.abc.Awaitable[None]"> {
        return Typed<"collections.abc.Awaitable[None]">(
            tarvik::bind::poll_aclose(s, "FrameStream.aclose"));
      }, "Ends the stream: a waiting consumer's iteration ends.");

  py::class_<SimpleFrameStream>(m, "SimpleFrameStream",
                                "`async for frame in reader` (VideoStreamSimple): its blocking iteration on one thread "
                                "of its own, each frame awaited; cancelling an await ends the iteration at once.")
      .def("__aiter__", [](py::object self) -> Typed<"Self"> { return Typed<"Self">(self); })
      .def("__anext__", [](py::object self) -> Typed<"collections.abc.Awaitable[Frame]"> {
        return Typed<"collections.abc.Awaitable[Frame]">(simple_anext(self));
      })
      .def_property_readonly("skipped_frames", [](const SimpleFrameStream& s) -> Typed<"int"> {
        return Typed<"int">(s.iterator.attr("skipped_frames"));
      }, "Pictures passed over for newer ones because the application fell behind.")
      .def_property_readonly("skipped_packets", [](const SimpleFrameStream& s) -> Typed<"int"> {
        return Typed<"int">(s.iterator.attr("skipped_packets"));
      })
      .def("aclose", [](py::object self) -> Typed<"collections.abc.Awaitable[None]"> {
        auto& s = self.cast<SimpleFrameStream&>();
        s.close();
        // Done once the close posted before it has run on the queue's one thread: the ports are free.
        return Typed<"collections.abc.Awaitable[None]">(s.queue.attr("call")(
            py::cpp_function([]() { return py::none(); }), py::tuple(), py::dict(), py::none(), "SimpleFrameStream.aclose"));
      }, "Ends the iteration: a read in progress stops; done once its ports are let go.");
}

}  // namespace tarvik::video::bind
