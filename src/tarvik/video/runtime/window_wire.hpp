// The messages between the video runtime and its window host (`tarvik-display-probe window`):
// one request or reply per packet of a SOCK_SEQPACKET socket pair, the host's end its
// descriptor 3. A picture travels in a shared memory file (memfd) that the request carrying it
// hands over (SCM_RIGHTS) whenever the runtime makes a new one; the host maps it read-only and
// reads it only while it handles that request, and the runtime writes it only between replies.
//
//   runtime                              host
//   Request{kShow, wait_ms, ...}+name -> imshow, waitKey ...
//                                     <- Reply{kAlive}           (every kAliveEvery while waiting)
//   Request{kCancel}                  -> ends the wait (no reply of its own)
//                                     <- Reply{kDone, key}
#pragma once

#include <chrono>
#include <cstdint>

namespace tarvik::video::wire {

inline constexpr int kHostFd = 3;                   // the host's end of the pair
inline constexpr std::uint32_t kMaxName = 4096;     // longest window name carried
inline constexpr std::uint32_t kMaxText = 4096;     // longest error text carried
inline constexpr std::chrono::milliseconds kAliveEvery{200};

enum Op : std::uint32_t {
  kOpen = 1,        // arg: kModeAutosize, kModeNormal or kModeFullscreen
  kFullscreen = 2,  // arg: 1 on, 0 off
  kShow = 3,        // arg: wait_ms (<= 0: until a key or kCancel); rows, cols, channels, stride
  kClose = 4,
  kCloseAll = 5,
  kProperty = 6,    // arg: the property
  kCancel = 7,      // ends a kShow's wait; no reply
};

enum Mode : std::int32_t { kModeAutosize = 0, kModeNormal = 1, kModeFullscreen = 2 };

struct Request {
  std::uint32_t op = 0;
  std::int32_t arg = 0;
  std::int32_t rows = 0, cols = 0, channels = 0;
  std::uint32_t name_size = 0;  // the name's bytes follow the header in the same packet
  std::uint64_t stride = 0;     // bytes from one row to the next in the shared picture
};

enum Kind : std::int32_t { kDone = 0, kFailed = 1, kAlive = 2 };

struct Reply {
  std::int32_t kind = kDone;
  std::int32_t key = -1;        // kShow: the key, or -1
  double value = 0;             // kProperty: the value
  std::uint32_t text_size = 0;  // kFailed: the toolkit's error text follows
  std::uint32_t pad = 0;
};

static_assert(sizeof(Request) == 32 && sizeof(Reply) == 24);

}  // namespace tarvik::video::wire
