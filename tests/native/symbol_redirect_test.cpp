// A loaded object's calls of a shared function go where its relocation entries are pointed.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tarvik/core/symbol_redirect.hpp"

namespace {

pid_t fake_getppid() { return 424242; }

// Calls getppid through this executable's own relocation entry.
__attribute__((noinline)) pid_t parent_of_this_process() { return getppid(); }

TEST(SymbolRedirect, CallsOfASymbolGoWhereTheyArePointed) {
  const pid_t parent = parent_of_this_process();
  void* real = dlsym(RTLD_NEXT, "getppid");
  ASSERT_NE(real, nullptr);
  const void* here = reinterpret_cast<const void*>(&parent_of_this_process);
  ASSERT_TRUE(tarvik::redirect_calls(here, "getppid", reinterpret_cast<void*>(&fake_getppid)));
  EXPECT_EQ(parent_of_this_process(), 424242);
  ASSERT_TRUE(tarvik::redirect_calls(here, "getppid", real));
  EXPECT_EQ(parent_of_this_process(), parent);
  EXPECT_FALSE(tarvik::redirect_calls(here, "tarvik_no_such_symbol", real));
}

}  // namespace
