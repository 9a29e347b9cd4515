// What the frame readers share: one reading thread at a time, the looks at the head of the
// buffer, the MAVLink cut with the false-start rule, the hand-over to the state processors and the
// counters (docs/dev/intake.md). A look returns the bytes that leave the buffer, or 0 after
// setting need_; its lines are printed once the buffer's lock is released.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarvik/core/errors.hpp"
#include "tarvik/core/timeout.hpp"
#include "tarvik/orvo/mavlink/mavlink_codec.hpp"
#include "tarvik/orvo/mavlink/mavlink_message.hpp"
#include "tarvik/orvo/intake/carrier_facts.hpp"
#include "tarvik/orvo/intake/stateprocessor.hpp"
#include "tarvik/system/controllers/buffer.hpp"
#include "tarvik/system/event/event.hpp"

namespace tarvik::orvo {

// Whether a complete version 1 frame of a known message carries the checksum its bytes give.
bool frame_checksum_holds(std::span<const std::uint8_t> frame) noexcept;

// Whether the good frame of `n` bytes at view[i] can be data of the MAVLink head at view[p] (a
// frame not yet whole), by the head's own bytes and what `facts` tell (none: nothing known): an
// id of the table; a payload length the table gives it or longer (a firmware whose dialect grew
// the message), or one a good frame of that id had; the drone's system (any component); the
// frame whole inside one text or byte-array field, within that length; and, in a text field,
// no NUL before it (a text is NUL padded) unless it lies behind a frame the head carries.
bool head_may_carry(std::span<const std::uint8_t> view, std::size_t p, std::size_t i, std::size_t n,
                    const CarrierFacts* facts = nullptr, bool behind_carried = false) noexcept;

// An observer function that may be replaced while the reading thread calls it. Every function
// ever set is kept until the slot goes, so a call in flight never sees one destroyed.
template <class Fn>
class ObserverSlot {
 public:
  void set(Fn fn) {
    if (!fn) {
      current_.store(nullptr, std::memory_order_release);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.push_back(std::make_unique<const Fn>(std::move(fn)));
    current_.store(kept_.back().get(), std::memory_order_release);
  }
  // The function in use, or nullptr.
  const Fn* get() const noexcept { return current_.load(std::memory_order_acquire); }

 private:
  std::atomic<const Fn*> current_{nullptr};
  std::mutex mutex_;
  std::vector<std::unique_ptr<const Fn>> kept_;
};

class FrameReader {
 public:
  using MessagePtr = std::shared_ptr<const mavlink::Message>;
  // A message as the intake decodes it: shared from the start, handed on as a MessagePtr.
  using Decoded = std::shared_ptr<mavlink::Message>;
  using Until = std::optional<WaitClock::time_point>;

  // The bytes every look is given at least: a MAVLink frame's start byte, payload length,
  // sequence number, system id and component id.
  static constexpr std::size_t kHeadLen = 5;
  // Header, message id and checksum around a MAVLink payload.
  static constexpr std::size_t kFrameOverhead = 8;
  // How long a head whose frame is not yet whole may hold a good frame found behind it (one
  // that is not the head's own text) before the head is taken for a false start.
  static constexpr std::chrono::milliseconds kFalseStartBound{40};
  // The same for a good frame inside a text or byte field of a head that passes every check of a
  // real carrier (carries()): longer than a segment's delay, shorter than the shortest ack wait.
  static constexpr std::chrono::milliseconds kCarriedFrameBound{300};

  struct Counters {
    std::uint64_t messages = 0;           // decoded and handed out
    std::uint64_t skipped_bytes = 0;      // bytes that began no frame, false starts included
    std::uint64_t false_starts = 0;       // start bytes dropped for a good frame inside them
    std::uint64_t decode_errors = 0;      // frames a codec rejected
    std::uint64_t processing_errors = 0;  // observer or processor errors
    std::uint64_t foreign_starts = 0;     // frame starts of senders the reader does not take
  };

  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The reading turn held for as long as this lives (by a link whose threads read their frames
  // themselves): the reads of the thread it was made or last passed on (here()) need no turn of
  // their own, every other thread's read is turned away (RuntimeError), and a second hold
  // throws the same.
  class Hold {
   public:
    explicit Hold(FrameReader& reader);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    // Passes the turn to the calling thread (the threads that share it take turns under a lock
    // of their own).
    void here() noexcept;
    // Takes it back from the calling thread, which reads with a turn of its own again (a call
    // that read in between: a later read of its own is turned away as any other thread's).
    void away() noexcept;

   private:
    FrameReader& reader_;
  };

  // The reading thread's: when the head held now must be looked at again although no byte came
  // (its false-start bound), or nullopt. A thread that reads without waiting in the buffer
  // (read with `until` now) reads again by then.
  Until due() const noexcept { return false_start_at_; }

  // For tests, before the reading starts: the clock every bound is judged by, in place of the
  // wait clock (time that passes only when the test says so). With it the reader never waits
  // in the buffer for a bound (a test reads with `until` now, and again by due()).
  void set_clock(std::function<WaitClock::time_point()> clock) { clock_ = std::move(clock); }

  // Ends the reading for good, from any thread: a reader blocked on the buffer returns at
  // once. The buffer's time-out stays 0 afterwards.
  void stop_get_msg();
  bool stopped() const noexcept { return stopped_.load(); }

  // The processors the intake dispatches to (the library's table by default); the table must
  // outlive the reader.
  void set_processors(const StateProcessors& processors) { processors_.store(&processors); }
  // The link whose drone's bytes this reader reads: its processors learn and store for that
  // drone. Set before the reading thread starts; the drone must outlive the reader's reads.
  void set_drone(std::shared_ptr<LinkDrone> drone) { drone_ = std::move(drone); }
  const std::shared_ptr<LinkDrone>& drone() const noexcept { return drone_; }

  const std::shared_ptr<system::Buffer>& buffer() const noexcept { return buffer_; }
  Counters counters() const;

  // The buffer is filled a whole datagram at a time (UDP): a datagram never splits a frame, so
  // a head that is not whole is never completed by the next one and is dropped at once (one
  // byte skipped), and nothing begun inside a whole frame is waited for.
  void set_datagrams(bool datagrams) noexcept { datagrams_.store(datagrams, std::memory_order_relaxed); }
  bool datagrams() const noexcept { return datagrams_.load(std::memory_order_relaxed); }

 protected:
  using Lines = std::vector<std::string>;

  // A frame that may begin at view[i], later than the head: whether it is there whole and
  // holds, or how many bytes of the view it takes to judge it (0: judged).
  struct Candidate {
    bool holds = false;
    std::size_t need = 0;
    std::size_t len = 0;  // the whole frame's bytes, when it holds
  };
  using CandidateTest = Candidate (*)(std::span<const std::uint8_t> view, std::size_t i);

  FrameReader(std::shared_ptr<system::Buffer> buffer, const char* reader_name);
  ~FrameReader() = default;

  // Looks at the head of the buffer until a look delivers a T (returned) or the reader is
  // stopped, or `until` passes (nullopt). `look(view, out, lines)` is described above;
  // `wait_ended(lines)` runs when a wait in the buffer ended without enough bytes (the buffer's
  // time-out, or a wake-up) before the next look. One thread at a time: RuntimeError while
  // another thread is inside.
  template <class T, class Look, class WaitEnded>
  std::optional<T> read(Until until, Look&& look, WaitEnded&& wait_ended);

  // One look at the MAVLink frame that begins the view, decoded with `codec`, under the
  // false-start rule (docs/dev/intake.md; `candidate` judges a frame begun inside it). `out` gets
  // the message (T = mavlink::Message) or, for the intake, a new shared one (T = Decoded).
  template <class T>
  std::size_t cut_mavlink(std::span<const std::uint8_t> view, mavlink::Codec& codec, CandidateTest candidate,
                          std::optional<T>& out, Lines& lines);
  // The head claims more bytes than the view holds: a false start (one byte dropped) once the
  // bound of a good frame held behind it has passed (held_since; kCarriedFrameBound for data of
  // a real carrier, else kFalseStartBound), else 0. Over whole datagrams it is dropped at once.
  std::size_t incomplete_head(std::span<const std::uint8_t> view, CandidateTest candidate, bool mavlink_head = false);
  // A MAVLink frame beginning at view[i].
  static Candidate mavlink_candidate(std::span<const std::uint8_t> view, std::size_t i);
  // Whether the good frame `c` at view[i] is data of the MAVLink head at view[p] (head_may_carry
  // with facts()), so that it waits kCarriedFrameBound.
  bool carries(std::span<const std::uint8_t> view, std::size_t p, std::size_t i, const Candidate& c,
               bool behind_carried = false) const noexcept;

  // Bytes that begin no frame: counted; returns n.
  std::size_t skip(std::size_t n);
  void count_foreign_start() { foreign_starts_.fetch_add(1, std::memory_order_relaxed); }
  void count_decode_error() { decode_errors_.fetch_add(1, std::memory_order_relaxed); }

  // The state processor of a decoded message, and its reply signalled on `hub` (none when
  // null). Errors of the processor propagate.
  void process(const MessagePtr& msg, system::Event* hub) const;
  // Runs `fn`; an exception is printed as one line naming `what` and counted, and the intake
  // goes on.
  template <class Fn>
  void guarded(std::string_view what, Fn&& fn) noexcept {
    try {
      fn();
    } catch (const std::exception& e) {
      processing_error(what, e.what());
    } catch (...) {
      processing_error(what, nullptr);
    }
  }

  // The reading thread's: the bytes the head needs before the next look (forgotten when the
  // buffer is emptied), the buffer's clean count when it was set, and when the head becomes a
  // false start for a good frame found behind it.
  std::size_t need_ = 0;
  std::uint64_t cleans_seen_ = 0;
  std::optional<WaitClock::time_point> false_start_at_;
  // What false_start_at_ was set for: good frames behind a head not yet whole (Held), or, for a
  // whole head whose checksum fails, one carried by a frame begun in it (Pending) or that frame
  // alone (Unfinished).
  enum class BoundFor : std::uint8_t { Held, Pending, Unfinished };
  BoundFor bound_for_ = BoundFor::Held;
  // The reader's clock: the wait clock, or a test's (set_clock).
  WaitClock::time_point now() const { return clock_ ? clock_() : WaitClock::now(); }
  // Where in the stream the head (view[0]) stands: the bytes that left the buffer so far.
  std::uint64_t consumed_ = 0;
  // When the good frame at a place in the stream was first found held behind a head: it waits
  // one bound in all, however many heads hold it in turn.
  WaitClock::time_point held_since(std::span<const std::uint8_t> view, std::size_t i, WaitClock::time_point now);
  // Where in the stream a frame begun inside a frame that went out at its bound was kept: once
  // whole, it goes out only when its checksum holds (its bytes went out with the other one).
  std::optional<std::uint64_t> kept_at_;

 private:
  // The turn of the one reading thread; a second one is turned away.
  class Turn {
   public:
    Turn(std::atomic<bool>& flag, const char* reader_name);
    ~Turn() { flag_.store(false, std::memory_order_release); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    std::atomic<bool>& flag_;
  };

  // A buffer emptied since the need was set: the head it was for is gone, and what the stream
  // told of its carriers (a new connection may bring another drone).
  void forget_head() noexcept {
    need_ = 0;
    false_start_at_.reset();
    held_.clear();
    kept_at_.reset();
    own_facts_.clear();
  }
  // What good frames told of real carriers: the link's drone's (every reader of its link learns
  // them, forgotten with the link), or this reader's own.
  CarrierFacts& facts() const noexcept;
  // A good frame went out: its length for its id, and a heartbeat's system, are learned.
  void learn(std::span<const std::uint8_t> frame) noexcept;
  // Bytes left the buffer: the frames held behind them that went too are forgotten.
  void consumed(std::size_t n) noexcept {
    consumed_ += n;
    while (!held_.empty() && held_.front().first < consumed_) held_.pop_front();
    if (kept_at_ && *kept_at_ < consumed_) kept_at_.reset();
  }
  // One start byte dropped for a good frame later in the view.
  std::size_t false_start();
  static void print(const Lines& lines);
  void processing_error(std::string_view what, const char* error) noexcept;

  std::shared_ptr<system::Buffer> buffer_;
  std::function<WaitClock::time_point()> clock_;
  const char* reader_name_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> reading_{false};  // a thread is inside read(), or holds the turn
  std::atomic<std::thread::id> holder_{};  // the thread of a Hold, else none
  std::atomic<bool> datagrams_{false};
  // held_since's records, in the order of their place in the stream; at most kHeldRecords (a
  // frame found past them counts from the last one's time: never longer).
  static constexpr std::size_t kHeldRecords = 64;
  std::deque<std::pair<std::uint64_t, WaitClock::time_point>> held_;
  // What the stream's good frames told when the reader reads for no link's drone.
  mutable CarrierFacts own_facts_;
  std::atomic<const StateProcessors*> processors_;
  std::shared_ptr<LinkDrone> drone_;
  std::atomic<std::uint64_t> messages_{0}, skipped_bytes_{0}, false_starts_{0}, decode_errors_{0},
      processing_errors_{0}, foreign_starts_{0};
};

template <class T, class Look, class WaitEnded>
std::optional<T> FrameReader::read(Until until, Look&& look, WaitEnded&& wait_ended) {
  if (stopped()) return std::nullopt;  // a stopped reader gives nothing, whoever holds its turn
  std::optional<Turn> turn;
  if (holder_.load(std::memory_order_relaxed) != std::this_thread::get_id()) turn.emplace(reading_, reader_name_);
  for (;;) {
    if (stopped()) return std::nullopt;
    if (buffer_->cleans() != cleans_seen_) {
      cleans_seen_ = buffer_->cleans();
      forget_head();
    }
    std::optional<T> out;
    Lines lines;
    // A head whose false-start bound has passed is looked at now; the wait ends at the bound.
    Until wait_until = until;
    bool due = false;
    if (false_start_at_) {
      due = now() >= *false_start_at_;
      if (!clock_ && (!wait_until || *false_start_at_ < *wait_until)) wait_until = false_start_at_;
    }
    const system::Buffer::Need need{due ? kHeadLen : std::max(kHeadLen, need_), kHeadLen, cleans_seen_};
    auto used = buffer_->consume_with(
        need,
        [&](std::span<const std::uint8_t> view) {
          if (buffer_->cleans() != cleans_seen_) {  // emptied while this reader waited
            cleans_seen_ = buffer_->cleans();
            forget_head();
          }
          return look(view, out, lines);
        },
        wait_until);
    if (!used) {
      // `until` came: the look goes on at the next call. The false-start bound came: the next
      // look judges the head. Otherwise the buffer's time-out (or a stop) ended the wait, and
      // the next look starts afresh.
      if (until && WaitClock::now() >= *until) return std::nullopt;
      if (!false_start_at_ || now() < *false_start_at_) wait_ended(lines);
    } else if (*used) {
      false_start_at_.reset();  // a new head
      consumed(*used);
    }
    print(lines);
    if (out) {
      messages_.fetch_add(1, std::memory_order_relaxed);
      return out;
    }
  }
}

}  // namespace tarvik::orvo
