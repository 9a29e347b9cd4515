#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tarvik/orvo/commands/runtime_config.hpp"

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

TEST(RuntimeConfig, OneOfManyRacingLearnersWins) {
  // The analysis threads of both transports and the control server may learn at once: exactly
  // one of them sets the id, and the id is that one's.
  auto& v = orvo::runtime_values();
  for (int round = 0; round < 200; ++round) {
    orvo::set_drone_id(std::nullopt);
    std::atomic<bool> go{false};
    std::atomic<int> winners{0}, winner{-1};
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
      threads.emplace_back([&, k] {
        while (!go.load()) {
        }
        if (v.set_if("drone_id", tarvik::Value(k), &orvo::drone_id_unknown)) {
          winners.fetch_add(1);
          winner.store(k);
        }
      });
    go.store(true);
    for (auto& t : threads) t.join();
    ASSERT_EQ(winners.load(), 1);
    ASSERT_EQ(orvo::drone_id(), winner.load());
  }
  orvo::set_drone_id(std::nullopt);
}

TEST(RuntimeConfig, CommandProtocol) {
  auto& v = orvo::runtime_values();
  v.set("command_protocol", tarvik::Value("udp"));
  EXPECT_TRUE(orvo::commands_by_udp());
  v.set("command_protocol", tarvik::Value("tcp"));
  EXPECT_FALSE(orvo::commands_by_udp());
}
