// The senders (MAVLink system and component id) a drone's good frames came from, as its
// readers saw them: the first kSlots kept. Any thread; no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarvik::orvo {

class SenderSet {
 public:
  static constexpr std::size_t kSlots = 4;

  static constexpr std::uint32_t sender(std::uint8_t system, std::uint8_t component) noexcept {
    return (static_cast<std::uint32_t>(system) << 8 | component) + 1;  // 0 marks a free slot
  }
  bool empty() const noexcept { return slots_[0].load(std::memory_order_relaxed) == 0; }
  bool has(std::uint32_t s) const noexcept {
    for (const auto& slot : slots_) {
      const std::uint32_t v = slot.load(std::memory_order_relaxed);
      if (v == s) return true;
      if (v == 0) return false;
    }
    return false;
  }
  void add(std::uint32_t s) noexcept {
    for (auto& slot : slots_) {
      std::uint32_t v = slot.load(std::memory_order_relaxed);
      if (v == 0 && slot.compare_exchange_strong(v, s, std::memory_order_relaxed)) return;
      if (v == s) return;
    }
  }
  void clear() noexcept {
    for (auto& slot : slots_) slot.store(0, std::memory_order_relaxed);
  }

 private:
  std::array<std::atomic<std::uint32_t>, kSlots> slots_{};
};

}  // namespace tarvik::orvo
