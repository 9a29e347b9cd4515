// A producer's word that something new is there (a sample stored, a text added, its end), for
// waiters that must not poll: the producing thread rings the bell after it stored, and each tap
// armed since the last ring is told once (a tap arms again when it wants the next word). A tap
// is another thread's doorway (an event loop's descriptor); ring() holds no lock while it tells
// one, takes no GIL and costs one atomic load while no tap is there.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvik {

class SampleBell {
 public:
  class Tap {
   public:
    virtual ~Tap() = default;
    // The bell rang after the tap was armed: once per arm, on the ringing thread, no lock held.
    virtual void rung() noexcept = 0;
    void arm() noexcept { armed_.store(true); }
    // Whether it was armed (disarming it).
    bool take() noexcept { return armed_.exchange(false); }

   private:
    std::atomic<bool> armed_{false};
  };

  SampleBell();
  ~SampleBell();
  SampleBell(const SampleBell&) = delete;
  SampleBell& operator=(const SampleBell&) = delete;

  // Tells the taps armed now. Any thread.
  void ring() noexcept;
  // Keeps `tap` (weakly: a tap gone is forgotten at the next ring) until it is gone.
  void add(const std::shared_ptr<Tap>& tap);
  // Taps alive now (for tests).
  std::size_t taps() const noexcept;

 private:
  // In a forked child a ringing thread of the parent may have held the lock: the child's bell
  // starts afresh (the parent's taps are the parent's), the old state is let go of untouched.
  struct State {
    std::uint64_t epoch;
    std::mutex mu;
    std::vector<std::weak_ptr<Tap>> taps;
  };
  State& here() const noexcept;
  mutable std::atomic<State*> state_;
  mutable std::atomic<std::size_t> count_{0};
};

}  // namespace tarvik
