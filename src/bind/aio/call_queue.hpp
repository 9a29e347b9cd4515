// tarvik._call_queue's hook for the tests (bind/aio/call_queue.cpp).
#pragma once

#include <string>

namespace tarvik::bind {

// The next `count` thread starts of the call queues named `name` are refused as the OS refuses
// one (EAGAIN); 0 ends the refusals.
void refuse_queue_thread_starts(const std::string& name, int count);

}  // namespace tarvik::bind
