// The C stack left on a thread: a walk hears the stack's end before it comes, whatever the
// thread's stack size, and nothing near the top of a stack counts as its end.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>

#include "tarvik/core/stack_room.hpp"

namespace {

// Recurses until the measure says the stack is near its end, or `limit` levels; the levels.
int levels_until_exhausted(int level, int limit) {
  volatile char frame[512];
  frame[0] = 0;
  if (level >= limit || tarvik::stack::exhausted()) return level;
  const int levels = levels_until_exhausted(level + 1, limit);
  return levels + frame[0];  // the frame lives across the call: no tail call
}


int walk_on_stack(std::size_t stack, int limit) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  struct Run {
    int limit;
    int levels;
  } run{limit, 0};
  pthread_t t;
  EXPECT_EQ(pthread_create(&t, &attr, [](void* p) -> void* {
              auto* r = static_cast<Run*>(p);
              r->levels = levels_until_exhausted(0, r->limit);
              return nullptr;
            }, &run), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  return run.levels;
}

TEST(StackRoom, TheTopOfAStackIsNoEnd) {
  EXPECT_FALSE(tarvik::stack::exhausted());
  EXPECT_EQ(levels_until_exhausted(0, 20), 20);
  EXPECT_EQ(walk_on_stack(256 * 1024, 20), 20);
}

TEST(StackRoom, ASmallStackEndsTheWalkBeforeItRunsOut) {
  // Each level holds at least a return address: a walk past stack / 8 levels would have run out.
  for (std::size_t stack : {std::size_t{128} * 1024, std::size_t{512} * 1024}) {
    const int levels = walk_on_stack(stack, 1'000'000);
    EXPECT_GT(levels, 20) << stack;
    EXPECT_LT(levels, static_cast<int>(stack / 8)) << stack;
  }
}

}  // namespace
