// What a drone's good frames told its readers about the heads of its real carriers: the drone's
// system id, from its own status reports (its heartbeat), and every payload length each message
// id had. A link's readers (stream and datagrams) share one; any thread, no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarvik::orvo {

class CarrierFacts {
 public:
  // The drone's status report, its heartbeat: the message that names the drone's system.
  static constexpr std::uint8_t kHeartbeatId = 207;

  // A good heartbeat frame of `system`: the first one names the drone (kept until clear(), so
  // a heartbeat crafted later never brings a system in).
  void learn_system(std::uint8_t system) noexcept {
    int none = kNone;
    system_.compare_exchange_strong(none, system, std::memory_order_relaxed);
  }
  // Whether a head of `system` may be the drone's: its system (any component), or any while no
  // heartbeat came.
  bool may_be_drones(std::uint8_t system) const noexcept {
    const int s = system_.load(std::memory_order_relaxed);
    return s == kNone || s == system;
  }

  // A good frame of message `id` with a payload of `len` bytes.
  void learn_length(std::uint8_t id, std::uint8_t len) noexcept {
    auto& word = lengths_[word_of(id, len)];
    const std::uint64_t bit = bit_of(len);
    if (!(word.load(std::memory_order_relaxed) & bit)) word.fetch_or(bit, std::memory_order_relaxed);
  }
  bool length_seen(std::uint8_t id, std::uint8_t len) const noexcept {
    return lengths_[word_of(id, len)].load(std::memory_order_relaxed) & bit_of(len);
  }

  // Forgets everything (a new connection may bring another drone).
  void clear() noexcept {
    system_.store(kNone, std::memory_order_relaxed);
    for (auto& word : lengths_) word.store(0, std::memory_order_relaxed);
  }

 private:
  static constexpr int kNone = -1;
  static constexpr std::size_t kWordsPerId = 256 / 64;
  static constexpr std::size_t word_of(std::uint8_t id, std::uint8_t len) noexcept {
    return std::size_t{id} * kWordsPerId + len / 64;
  }
  static constexpr std::uint64_t bit_of(std::uint8_t len) noexcept { return std::uint64_t{1} << (len % 64); }

  std::atomic<int> system_{kNone};
  std::array<std::atomic<std::uint64_t>, 256 * kWordsPerId> lengths_{};
};

}  // namespace tarvik::orvo
