// A link's log of its drone's texts: numbered in arrival order, masked, the newest kept.
#include <gtest/gtest.h>

#include <string>

#include "tarvik/orvo/intake/link_drone.hpp"

using tarvik::orvo::LinkDrone;

TEST(LinkDroneTexts, NumberedInOrderMaskedAndReadFromANumber) {
  LinkDrone drone;
  std::uint64_t next = 99;
  EXPECT_TRUE(drone.texts_since(0, next).empty());
  EXPECT_EQ(next, 0u);
  drone.add_text(6, "armed");
  drone.add_text(3, "wifi password: hunter2");
  auto all = drone.texts_since(0, next);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(next, 2u);
  EXPECT_EQ(all[0].number, 0u);
  EXPECT_EQ(all[0].severity, 6);
  EXPECT_EQ(all[0].text, "armed");
  EXPECT_EQ(all[1].text, "wifi password: ***");
  auto later = drone.texts_since(1, next);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].number, 1u);
  EXPECT_TRUE(drone.texts_since(2, next).empty());
  EXPECT_TRUE(drone.texts_since(UINT64_MAX, next).empty());
  EXPECT_EQ(next, 2u);
}

TEST(LinkDroneTexts, OnlyTheNewestAreKept) {
  LinkDrone drone;
  const std::uint64_t total = LinkDrone::kTextsKept + 44;
  for (std::uint64_t i = 0; i < total; ++i) {
    std::string text = "t";  // appended, not "t" + ...: GCC 12 warns falsely (-Wrestrict) on that once inlined
    text += std::to_string(i);
    drone.add_text(6, text);
  }
  std::uint64_t next = 0;
  auto kept = drone.texts_since(0, next);  // a reader far behind gets what is kept, and sees the gap
  ASSERT_EQ(kept.size(), LinkDrone::kTextsKept);
  EXPECT_EQ(kept.front().number, 44u);
  EXPECT_EQ(kept.front().text, "t44");
  EXPECT_EQ(kept.back().number, total - 1);
  EXPECT_EQ(next, total);
  EXPECT_EQ(drone.texts_since(total - 3, next).size(), 3u);
}
