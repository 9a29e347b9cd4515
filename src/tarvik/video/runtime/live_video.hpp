// A live H.264/RTP stream received by the library itself: its own UDP sockets, the library's
// depacketizer (H264Depacketizer), one decoder fed one access unit per picture, and a one-slot
// mailbox the reader takes the newest decoded picture from. Both receivers read through it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tarvik/core/thread.hpp"
#include "tarvik/video/depacketizer.hpp"
#include "tarvik/video/runtime.hpp"

namespace tarvik::video::av {

struct LiveSetup {
  long port = 0;                            // RTP; RTCP on the next one
  std::uint32_t source = 0;                 // the admitted IPv4 sender (network order); 0: any
  std::vector<std::uint8_t> payload_types;  // of the stream
  double timeout_s = 30.0;                  // without a new picture, the stream ends
  PictureLimit limit;
  bool whole_only = true;
  // Ends every wait of the receiving thread (and of take()) at once.
  std::shared_ptr<const std::atomic<bool>> stop;
  // Asked every 50 ms while the open waits for a port being let go; true ends the wait like `stop`.
  std::function<bool()> interrupted;
};

// The ports this process's live streams hold, each from just before its bind until its thread has
// closed its sockets: a port one of them is letting go of is waited for by the next open, never
// refused. One record per process (a forked child makes its own).
class HeldPorts {
 public:
  // Enters `who` as the holder of `port` and its RTCP neighbour (before it binds them), first
  // waiting while another holder of one of them is letting go, at most `bound_ns`. `letting_go`
  // (asked under the record's lock, so quick) says a holder has been asked to stop. `stop`
  // (looked at under the lock: a stream asked to stop before it is entered never binds) and
  // `interrupted` (asked every 50 ms, without the lock) end it with an interrupted StreamError.
  static void claim(const void* who, long port, std::function<bool()> letting_go, std::int64_t bound_ns,
                    const std::shared_ptr<const std::atomic<bool>>& stop, const std::function<bool()>& interrupted);
  static void leave(const void* who) noexcept;
};

// Binds both ports (StreamError naming a port another socket holds; one this process is letting
// go of is waited for, at most `kLetGoBoundNs`) and starts the thread "video-receive", which
// depacketizes, decodes and puts each picture in the slot (latest wins) until no new picture has
// begun for the time-out; destroying the stream ends it (docs/dev/video.md).
class LiveVideo {
 public:
  explicit LiveVideo(LiveSetup setup);
  ~LiveVideo();
  LiveVideo(const LiveVideo&) = delete;
  LiveVideo& operator=(const LiveVideo&) = delete;

  enum class Got { kNothing, kPicture, kEnded };
  // Waits at most `wait_ns` for the slot: a picture (`whole`: none of its packets, nor of one it
  // was decoded from since a keyframe, lost or spoiled, and the decoder concealed nothing), the
  // stream's end (time-out, drained), or nothing yet. Rethrows a failure of the thread.
  Got take(std::int64_t wait_ns, Picture& out, bool& whole);

  // Packets of the stream (the payload types, carrying a unit, from the admitted source) so far.
  std::int64_t received() const noexcept { return received_.load(std::memory_order_relaxed); }
  // Packets lost to the pictures: the kernel's drops, units the decoder rejected.
  std::int64_t skipped_packets() const noexcept { return skipped_packets_.load(std::memory_order_relaxed); }
  // Pictures not handed: lost or spoiled, waiting for a keyframe, damaged, replaced in the slot.
  std::int64_t skipped_frames() const noexcept { return skipped_frames_.load(std::memory_order_relaxed); }
  // Packets of the stream lost or in pictures that lost one.
  std::int64_t lost() const noexcept { return lost_.load(std::memory_order_relaxed); }
  // Pictures put in the slot so far.
  std::int64_t handed() const noexcept { return handed_.load(std::memory_order_relaxed); }

  // How long the followed sender's silence takes a gap for lost.
  static constexpr std::int64_t kSilenceNs = 200'000'000;
  // How long a picture the depacketizer handed waits, unless a later packet of the stream comes
  // first, for a packet of one of its numbers with other bytes (a forged one came before the
  // camera's own): it is then not whole.
  static constexpr std::int64_t kConfirmNs = 5'000'000;
  // How long an open waits for a port another stream of this process is letting go of.
  static constexpr std::int64_t kLetGoBoundNs = 2'000'000'000;

 private:
  // Closes the sockets and leaves HeldPorts (once; the thread as it stops or times out).
  void let_go() noexcept;
  void run() noexcept;
  void body();
  bool stopping() const noexcept;
  // Reads what waits on `fd` (RTP when `rtp`).
  void receive(int fd, bool rtp, std::int64_t now, std::vector<H264Depacketizer::Picture>& out);
  // A packet of the stream (of its payload types, carrying a unit).
  bool carries_unit(const std::uint8_t* p, std::size_t n) const noexcept;
  // A packet of the stream that begins a new picture (restarts the time-out).
  bool begins_picture(const std::uint8_t* p, std::size_t n) noexcept;
  void decode(H264Depacketizer::Picture& picture);
  // Decodes the pictures waiting for confirmation that are confirmed by `now` (all: `all`).
  void confirm(std::int64_t now, bool all);
  void collect(bool ending);
  void put(Picture&& picture, bool whole, bool ending);
  void finish(std::exception_ptr error);

  LiveSetup setup_;
  int rtp_fd_ = -1;
  int rtcp_fd_ = -1;
  int wake_fd_ = -1;
  bool holds_ = false;  // in HeldPorts, sockets open (the constructor, then the thread)
  H264Depacketizer depacketizer_;
  std::vector<std::uint8_t> buffer_;
  std::uint32_t kernel_drops_ = 0;
  // The newest packet of each sender of the stream (begins_picture).
  struct Sender {
    std::uint32_t ssrc = 0;
    std::uint16_t seq = 0;
    std::uint32_t stamp = 0;
    bool marker = false;
  };
  std::vector<Sender> senders_;
  std::int64_t new_picture_ns_ = 0;  // when a packet last began a new picture
  // The decoder's side (the thread only).
  struct Fed {
    std::int64_t pts = 0;
    bool whole = false;
  };
  std::deque<Fed> fed_;  // pictures in the decoder, by their pts (a count)
  // Pictures handed by the depacketizer, waiting for confirmation: when, and the stream's packet
  // count then.
  struct Waiting {
    H264Depacketizer::Picture picture;
    std::int64_t at = 0;
    std::int64_t packets = 0;
  };
  std::deque<Waiting> waiting_;
  std::uint64_t conflicts_seen_ = 0;
  std::int64_t next_pts_ = 0;
  std::uint64_t counted_lost_ = 0;  // the depacketizer's losses already counted
  bool ending_ = false;             // the time-out came: each picture waits for the reader

  // The slot.
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<Picture> slot_;
  bool slot_whole_ = false;
  // The reader waiting in take() for an empty slot: the next picture goes into its hands, not the
  // slot, so one decoded after it before the reader's thread wakes replaces none it waited for.
  struct Taker {
    Picture* out;
    bool* whole;
    bool got = false;
  };
  Taker* taker_ = nullptr;
  bool ended_ = false;
  std::exception_ptr error_;

  std::atomic<std::int64_t> received_{0};
  std::atomic<std::int64_t> skipped_packets_{0};
  std::atomic<std::int64_t> skipped_frames_{0};
  std::atomic<std::int64_t> lost_{0};
  std::atomic<std::int64_t> handed_{0};
  struct DecodeState;
  std::unique_ptr<DecodeState> decode_;
  OwnedThread thread_;  // last: it uses everything above
};

}  // namespace tarvik::video::av
