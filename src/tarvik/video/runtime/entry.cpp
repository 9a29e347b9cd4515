// libtarvik_video's one exported function: the Runtime that the Python faces reach once they
// have loaded the library (tarvik/video/runtime_py.hpp). Built into the library only, with the
// place its lines go: the loading library's line writer (this module has none of its own).
#include <atomic>
#include <string_view>

#include "tarvik/core/diag.hpp"
#include "tarvik/core/thread.hpp"
#include "tarvik/video/runtime/library.hpp"

namespace tarvik::diag {
namespace {
std::atomic<video::LineForward> g_forward{nullptr};
}  // namespace

// A line said on a thread of this module, or under its LibraryVoice, is the library's; any other
// is the caller's, as the loading library judges it (its own threads, voices and kept lines).
void say(std::string_view masked_text, bool to_stderr) {
  if (video::LineForward forward = g_forward.load())
    forward(masked_text, to_stderr, on_owned_thread() || library_voice());
}
}  // namespace tarvik::diag

extern "C" __attribute__((visibility("default"))) tarvik::video::Runtime* tarvik_video_runtime(
    tarvik::video::LineForward forward) {
  tarvik::diag::g_forward.store(forward);
  return &tarvik::video::library();
}
