// A receiver's frame store and callback list without Python: the buffer's capacity, the latest
// frame with its count, removal by the caller's choice, and nothing released under the lock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tarvik/video/frame_store.hpp"

namespace v = tarvik::video;

namespace {

TEST(FrameStore, KeepsTheNewestUpToItsCapacityAndCountsEveryFrame) {
  struct Case {
    std::size_t capacity;
    std::vector<int> buffered;
  };
  for (const Case& c : {Case{0, {}}, Case{2, {3, 4}}, Case{10, {1, 2, 3, 4}}}) {
    v::FrameStore<std::shared_ptr<int>> store(c.capacity);
    EXPECT_EQ(store.latest().first, 0);
    EXPECT_FALSE(store.latest().second);
    for (int i = 1; i <= 4; ++i) store.store(std::make_shared<int>(i));
    std::vector<int> got;
    for (const auto& f : store.buffered()) got.push_back(*f);
    EXPECT_EQ(got, c.buffered) << c.capacity;
    EXPECT_EQ(store.latest().first, 4);
    EXPECT_EQ(*store.latest().second, 4);
  }
}

// A frame let go by the store is released after its lock: its destructor may use the store.
TEST(FrameStore, ReleasesDroppedFramesOutsideItsLock) {
  v::FrameStore<std::shared_ptr<int>> store(1);
  int seen = -1;
  auto reading = [&store, &seen](int* p) {
    seen = static_cast<int>(store.buffered().size());  // would deadlock under the lock
    delete p;
  };
  store.store(std::shared_ptr<int>(new int(1), reading));
  store.store(std::make_shared<int>(2));
  EXPECT_EQ(seen, 1);
}

TEST(CallbackList, SnapshotInOrderRemovalOfTheFirstPickedAndClear) {
  v::CallbackList<std::string> list;
  for (const char* name : {"a", "b", "a"}) list.add(name);
  EXPECT_TRUE(list.remove([](const std::string& s) { return s == "a"; }));
  EXPECT_EQ(list.snapshot(), (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(list.remove([](const std::string& s) { return s == "c"; }));
  list.clear();
  EXPECT_TRUE(list.snapshot().empty());
}

}  // namespace
