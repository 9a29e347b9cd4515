#include <gtest/gtest.h>

#include "tarvik/orvo/runtime_config.hpp"

namespace orvo = tarvik::orvo;

TEST(RuntimeConfig, IdsAreLearnedOnlyWhileUnknown) {
  orvo::set_bind_client(orvo::kBindClientUnknown);
  orvo::set_drone_id(std::nullopt);
  orvo::learn_bind_client(17);
  orvo::learn_bind_client(18);
  EXPECT_EQ(orvo::bind_client(), 17);
  orvo::runtime_values().set("bind_client", tarvik::Value());   // None counts as unknown too
  orvo::learn_bind_client(19);
  EXPECT_EQ(orvo::bind_client(), 19);

  EXPECT_FALSE(orvo::drone_id().has_value());
  orvo::learn_drone_id(3);
  orvo::learn_drone_id(4);
  EXPECT_EQ(orvo::drone_id(), 3);
  orvo::set_drone_id(std::nullopt);
  orvo::set_bind_client(orvo::kBindClientUnknown);
}

TEST(RuntimeConfig, CommandProtocol) {
  auto& v = orvo::runtime_values();
  v.set("command_protocol", tarvik::Value("udp"));
  EXPECT_TRUE(orvo::commands_by_udp());
  v.set("command_protocol", tarvik::Value("tcp"));
  EXPECT_FALSE(orvo::commands_by_udp());
}
