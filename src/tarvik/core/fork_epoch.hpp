// The forks this process came out of. An object that owns threads or descriptors shared with
// them records the count when it is made; in a forked child (a larger count) it belongs to the
// parent: its threads do not exist here, a thread of the parent may have held its locks at the
// fork, and its descriptors are the parent's too. Such an object is never signalled, shut down,
// joined or destroyed in the child.
#pragma once

#include <cstdint>

namespace tarvik {

// 0 in the process that loaded the library; one more in each forked child (counted by a
// pthread_atfork handler, without locks).
std::uint64_t process_epoch() noexcept;

// True in a process forked after `epoch` was read.
inline bool forked_since(std::uint64_t epoch) noexcept { return process_epoch() != epoch; }

}  // namespace tarvik
