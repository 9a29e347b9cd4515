#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tarvik/core/types.hpp"

TEST(Types, TableShapes) {
  auto enums = tarvik::public_enums();
  ASSERT_EQ(enums.size(), 26u);
  EXPECT_EQ(enums.front().name, "Direction");
  EXPECT_EQ(enums.back().name, "TakeoffFlags");
  for (const auto& e : enums) {
    std::set<int> values;
    for (const auto& m : e.members) values.insert(m.value);
    EXPECT_EQ(values.size(), e.members.size()) << "no aliases in " << e.name;
    EXPECT_TRUE(e.python_base == "enum.IntEnum" || e.python_base == "enum.IntFlag");
  }
}

TEST(Types, TypedMirrorsCarryTheValues) {
  EXPECT_EQ(static_cast<int>(tarvik::CommandResult::TIMEOUT), -1);
  EXPECT_EQ(static_cast<int>(tarvik::BarrierMask::ALL), 63);
  EXPECT_EQ(tarvik::BarrierMask::FRONT | tarvik::BarrierMask::BACK | tarvik::BarrierMask::LEFT | tarvik::BarrierMask::RIGHT,
            tarvik::BarrierMask::HORIZONTAL);
  EXPECT_EQ(static_cast<int>(tarvik::VelocityLevel::TURBO), 50);
}

TEST(Types, InternalVocabulariesNumberFromOne) {
  EXPECT_EQ(tarvik::kSysCommandCount, 48);
  EXPECT_EQ(tarvik::kSysStateCount, 15);
  EXPECT_EQ(static_cast<int>(tarvik::SysCommand::S_Fly_Takeoff), 1);
  EXPECT_EQ(static_cast<int>(tarvik::SysCommand::S_Fly_RadiusAround), 12);
  EXPECT_EQ(static_cast<int>(tarvik::SysCommand::S_Fly_Set_WiFi_Mode), 48);
  EXPECT_EQ(tarvik::name_of(tarvik::SysCommand::S_Fly_Lamplight), "S_Fly_Lamplight");
  EXPECT_EQ(static_cast<int>(tarvik::SysState::p_State_BROADCAST_PLANE_STATUS), 10);
  EXPECT_EQ(tarvik::name_of(tarvik::SysState::P_State_MSG_ID_PLANE_ACK), "P_State_MSG_ID_PLANE_ACK");
  EXPECT_EQ(tarvik::name_of(static_cast<tarvik::SysState>(0)), "");
}
