// FFmpeg in small owned pieces: an opened input with a time-out and a stop flag, a video
// decoder, and the conversion of decoded pictures to packed BGR images. No Python here.
// Written against the API that FFmpeg 5.1 and 7.1 share.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tarvik/video/rtp_watch.hpp"
#include "tarvik/video/runtime.hpp"

struct AVFormatContext;
struct AVCodec;
struct AVCodecContext;
struct AVStream;
struct AVPacket;
struct AVFrame;
struct SwsContext;

namespace tarvik::video::av {

// FFmpeg's description of an error code ("Connection refused", "Immediate exit requested").
std::string describe(int code);
// The StreamError of FFmpeg's code: `what` and FFmpeg's description; interrupted for AVERROR_EXIT.
StreamError error_for(int code, const std::string& what);

// Sets FFmpeg's logging once for the process: fatal messages only, through a writer that
// hides credentials of addresses (scheme://user:password@host).
void quiet_logging();

// Picture buffers (aligned) from a small pool: a stream's pictures all have one size, and
// reusing a buffer saves mapping and faulting in fresh pages for every picture (and unmapping
// them when a frame is dropped, which happens with the GIL held).
Picture make_picture(int width, int height);
void free_picture(void* data) noexcept;

// The UDP ports an SDP session file makes the demuxer bind: each media line's port and its RTCP
// neighbour; `payload_types` gets the media lines' payload types.
std::vector<long> sdp_ports(const std::string& path, std::vector<std::uint8_t>* payload_types = nullptr);
// The IPv4 sources its source filters admit (network order); empty when it has none.
std::vector<std::uint32_t> sdp_sources(const std::string& path);
// The first of `ports` that another socket holds, or 0.
long first_busy(const std::vector<long>& ports);

class RtpRelay;

// An opened, probed input. Every wait (the open, the probe, each read) ends after the
// time-out, on the stop flag or on `interrupted`, failing as interrupted (AVERROR_EXIT), also
// where a demuxer reports the interrupted call as another error, as the RTSP client does.
//
// A live RTP input (an SDP session file) waits for packets as long as the time-out says (the
// demuxer's own ten-second limit is switched off, and its "timed out" counts as the time-out),
// and the time-out counts from the last new picture (from the start before the first), in the
// probe and across reads (with a relay, what it has not brought through by then is looked at
// first: kStallGraceNs at most, once per stall): a read that the time-out ended with the
// parser's last picture returns it, and the next read ends at once. The datagram the demuxer reads next is looked at (peeked,
// never taken) at each call of the interrupt callback, which the demuxer makes before each poll
// and each read of its sockets: one of the stream (an admitted source, the session's source
// filter, and one of the media line's payload types) that begins a new picture restarts the
// time-out, and the watch tells whether the last packet read ended a picture (`RtpWatch`: the
// marker bit of a packet that directly follows the one before it, of the same sender; a sender
// that starts afresh with a new SSRC is followed). When no packet has come for a moment
// (kFlushIdleNs without a call of the callback, and no datagram waiting) after the last packet
// of a picture, the read is cut short so that the parser hands over that picture, which it
// would otherwise keep until the next picture begins; the cut stands until the read returns
// (the RTP protocol swallows one refusal inside its own read loop). A picture whose packets are
// still coming is never cut: a pause inside it only delays it. Its UDP ports are checked before
// the open (the busy one named), and a failed open leaves none of them bound. Opened without
// FFmpeg's "nobuffer" flag, the packets the probe read are given by the first reads, and the
// probe is cut as a read is (the stream opens on a lone whole picture) while no other sender
// comes either.
// With a relay (`RtpRelay`, the iterating reader's), the library owns the session's sockets: the
// demuxer reads a private channel in their place (its session file has spare ports and no source
// filter), which carries only the followed sender's packets. When the relay takes a new sender,
// the read ends (`sender_changed()`) once the channel is read empty and the parser's whole
// picture is out (a part of one is dropped), for the caller to go on with a fresh input on the
// same relay; an open whose probe meets a new sender ends the same way, with no stream. With a
// relay, every packet of the stream read carries its picture's time: one the demuxer hands without
// (its parser's first after a fresh start: the input's first, the one after each idle cut) gets
// that of the picture that went into the channel after the one read before it, or the channel's
// first when the probe's packets are kept (`RtpRelay::pts_after`).
class Input {
 public:
  // `relay`: the session's sockets, owned by the caller and outliving the input.
  explicit Input(OpenRequest request, RtpRelay* relay = nullptr);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // The first stream whose media type is video, or -1.
  int first_video_stream() const noexcept;
  const AVStream* stream(int index) const;
  // Reads the next packet of stream `index` into `packet`. False at the end of the input;
  // StreamError on any failure (an interruption included).
  bool read(AVPacket* packet, int index);
  // The last read ended (false), or the open found no stream, because the relay took a new
  // sender: the parser's last picture was handed over first; open a fresh input on the relay.
  bool sender_changed() const noexcept { return sender_changed_; }
  // The last read failed at the time-out (not a stop): the caller drains its decoder (pictures
  // held back for reordering) before it ends.
  bool timed_out() const noexcept { return timed_out_; }

 private:
  static int on_interrupt(void* self) noexcept;
  void arm() noexcept;
  // A datagram waits on one of the demuxer's sockets.
  bool data_waiting() const noexcept;
  // Looks at the datagram waiting first on each RTP socket: restarts the time-out for one of
  // the stream and notes whether it ends a picture (`watch_`).
  void look_at_arrivals(std::int64_t now) noexcept;
  // The waiting datagram `fd`'s next read takes: its first `n` bytes in `head` (at most
  // `room`), its size, its source admitted. False when none waits.
  bool peek(int fd, std::uint8_t* head, std::size_t room, std::size_t* n, std::size_t* size,
            bool* admitted) const noexcept;

  OpenRequest request_;
  AVFormatContext* ctx_ = nullptr;
  bool live_ = false;     // an RTP input: flushes when idle, its own time-out switched off
  bool expired_ = false;  // the last read ended at the time-out (with the parser's last packet)
  std::atomic<std::int64_t> deadline_ns_{0};
  std::int64_t gate_picture_ns_ = 0;  // the relay's picture_came_ns() last seen
  std::atomic<std::int64_t> grace_end_ns_{0};  // the stall's grace at the time-out (0: none begun)
  std::atomic<bool> flushing_{false};          // a live read is in progress: it may be cut short
  std::atomic<bool> probing_{false};           // ... the open's probe
  std::atomic<std::int64_t> last_call_ns_{0};  // the interrupt callback's last call
  std::vector<int> sockets_;                   // the demuxer's UDP sockets (looked at, never owned)
  std::vector<int> rtp_sockets_;               // ... those on the RTP ports
  std::vector<std::uint32_t> sources_;         // admitted IPv4 sources (network order); empty: any
  std::int64_t span_ns_ = 0;                   // the time-out
  RtpWatch watch_;  // the stream's packets looked at so far
  std::int64_t gap_ns_ = std::numeric_limits<std::int64_t>::min() / 2;  // the last packet the queue holds back
  std::atomic<std::int64_t> next_poll_ns_{0};
  std::atomic<bool> stopped_{false};  // by the stop flag or `interrupted`: every later wait ends too
  std::atomic<bool> fired_{false};    // the interrupt callback ended the current call
  std::atomic<bool> flushed_{false};  // ... and it did so for the idle flush, not the time-out
  RtpRelay* relay_ = nullptr;
  std::atomic<bool> attached_{false};    // the relay's channel is in place
  std::atomic<bool> switching_{false};  // the relay took a new sender: every later wait ends
  bool sender_changed_ = false;
  bool timed_out_ = false;
  bool partial_at_switch_ = false;  // the parser held part of a picture when the sender changed
  bool keeps_probe_ = true;          // without "nobuffer": the probe's packets are read first
  bool read_any_ = false;            // a packet of the stream was read
  std::int64_t last_pts_ = 0;        // ... and its time
};

// Latest wins for the pictures one input decodes from a relay's channel. Made when the input's
// decoder is ready: its start (the pictures its open's probe read came before it).
class LatestWins {
 public:
  explicit LatestWins(const RtpRelay* relay);
  // The picture is passed over for a newer one (never without a relay): a newer whole picture
  // came by the time a slow reader asked (`asked`), or, with a newer one there, it came longer
  // ago than the relay's lag (RtpRelay::kLagNs) and the backlog's allowance; the reader is then
  // behind and skips every picture up to the newest there, to which it is brought. The lag is
  // the reader's distance from the camera, the same for every reader whatever its pace. The
  // allowance: how far behind the newest picture the reader started (in the camera's time: the
  // backlog an open's probe read), shrinking by a tenth of a second each second from the start
  // (slower than a reader a little faster than the camera gains on it), and never more than
  // kBehindNs beyond the nearest the reader came; gone once the reader was brought to the newest.
  // So a reader faster than the camera however narrowly works through the backlog whole, and one
  // falling behind is brought to the newest within a second or so (its distance growing). Once the
  // reader has shown its pace (kPacesKnown times between frames handed), one more than
  // kNearPictures behind the newest whole picture is brought to it at once unless that pace clears
  // the distance within kCatchUpNs: one at the camera's pace or slower is held within about two
  // frame intervals of the newest from its first frames, whatever the backlog's allowance says;
  // one only a little faster keeps every picture. Over its first kPaces frames a pace is taken as
  // the lowest the reader's uneven times allow, then by its long-run mean: one surely faster than
  // the camera by kFasterMargin keeps its backlog (no shrinking allowance) while it comes no
  // farther behind than kBehindNs. `ending`: the decoder's drain at the time-out,
  // whose pictures (the camera's last, held back for reordering) all go, but a half picture,
  // which the relay never placed.
  bool stale(const AVFrame* picture, bool ending = false) noexcept;
  // The reader kept its last frame this long (the application's time on it) and asks for the
  // next one now: one slow for the pictures' pace twice running (RtpRelay::slow; a single stall
  // is no slow reader) gets the newest whole picture there at the ask.
  void asked(std::int64_t away_ns) noexcept;
  // The input's read took `ns` (waiting for packets): no part of the reader's pace.
  void waited(std::int64_t ns) noexcept;
  // The reader's clock (nanoseconds), for measuring what `kept` takes.
  static std::int64_t clock_ns() noexcept;

 private:
  const RtpRelay* relay_;
  std::int64_t start_ns_ = 0;
  std::int64_t backlog_ns_ = -1;  // -1: no picture placed yet
  static constexpr std::int64_t kBacklogShrink = 10;  // the allowance goes at a tenth of the clock's pace
  static constexpr std::int64_t kMaxBacklogNs = 5'000'000'000;
  // How far beyond the nearest it came (the youngest picture it was handed, by its age then) a
  // reader with a backlog left may fall before it counts as falling behind, not catching up: a
  // moment's stall is no trend, a reader a little slower than the camera shows it within a second.
  static constexpr std::int64_t kBehindNs = 250'000'000;
  std::int64_t nearest_ns_ = std::numeric_limits<std::int64_t>::max();
  std::int64_t away_ns_ = 0;  // the shorter of the last two
  std::int64_t last_away_ns_ = 0;
  std::int64_t asked_ns_ = 0;
  // When the newest picture came that the reader was last brought to: older ones are passed over.
  std::int64_t skip_to_ns_ = std::numeric_limits<std::int64_t>::min();

  // The reader's pace: the time from one frame handed to the next but the input's reads in it (the
  // waits for the camera's packets: what is left is the reader's own time and the decoder's).
  // The lower of the mean of the last kPaces and that of their middle half, once kPacesKnown came.
  static constexpr std::size_t kPaces = 32;
  static constexpr std::size_t kPacesKnown = 6;
  // Whole pictures the newest may be ahead of the one handed without the reader counting as behind.
  static constexpr int kNearPictures = 2;
  // How long a reader behind may take to catch up at its pace before it is brought to the newest.
  static constexpr std::int64_t kCatchUpNs = 30'000'000'000;
  std::array<std::int64_t, kPaces> paces_{};
  std::size_t pace_count_ = 0;
  // The long run (the times of frames taken without waiting for the camera, the older half halved
  // each kLongPaces): once kPaces came, whether the reader is surely faster than the camera.
  static constexpr std::size_t kLongPaces = 512;
  static constexpr std::int64_t kWaitedNs = 2'000'000;  // a longer read waited for the camera
  std::int64_t long_sum_ = 0;
  std::size_t long_count_ = 0;
  std::int64_t handed_ns_ = 0;  // when the last frame was handed (0: none since a pass-over)
  std::int64_t waited_ns_ = 0;  // the reads' time since
  // How much faster than the camera a reader's pace must surely be to keep its backlog whole.
  static constexpr double kFasterMargin = 0.02;
  // A picture goes to the reader now.
  void handed(std::int64_t now) noexcept;
  // The reader's pace against the camera's, `ahead_pictures` whole ones there after its picture,
  // `ahead_ns` ahead in the camera's time: not yet known (or near the newest); surely faster by
  // kFasterMargin; more than kNearPictures behind and not catching up within kCatchUpNs; or
  // catching up.
  enum class Verdict { kUnknown, kFaster, kOutpaced, kCatching };
  Verdict judge(int ahead_pictures, std::int64_t ahead_ns) const noexcept;
};

// How long a live read goes without a packet before the parser's held picture is taken (the
// RTP demuxer polls its sockets for 100 ms at a time).
inline constexpr std::int64_t kFlushIdleNs = 90'000'000;
// How long after a packet that came with a gap before it the cut waits: the reorder queue holds
// such a packet (and those after it) back for up to its delay (100 ms) before it hands them on.
inline constexpr std::int64_t kQueueHoldNs = 150'000'000;
// How long the time-out waits, once per stall, for datagrams that came before it ended but that
// the relay has not brought through yet (the process was stalled).
inline constexpr std::int64_t kStallGraceNs = 500'000'000;

// Pictures beyond a PictureLimit: `admit` is false for one, and the first of an input prints
// one line ("Picture 16000x16000 exceeds the limit of 4096x2304: dropped").
class SizeGate {
 public:
  explicit SizeGate(PictureLimit limit) : limit_(limit) {}
  bool admit(const AVFrame* picture);
  bool admit_size(int width, int height);
  // A decoder failure while the stream's size is beyond the limit (the decoder refused to
  // allocate the picture): the picture is dropped as above.
  bool refused(int code, const AVCodecContext* ctx);

 private:
  void note(int width, int height);
  PictureLimit limit_;
  bool noted_ = false;
};

// A decoder for one stream. `threaded`: frame and slice threads, thread count from the
// processors (the low-delay flag, always set, leaves slice threads only, with which FFmpeg's error
// concealment is off: no picture is flagged damaged, `intact` sees none); otherwise FFmpeg's
// default threading (one thread).
class Decoder {
 public:
  // `limit`: the decoder refuses to allocate larger pictures (FFmpeg's max_pixels).
  Decoder(const AVStream* stream, bool threaded, PictureLimit limit = {});
  // An H.264 decoder fed whole access units (Annex-B, parameter sets in band), as
  // `H264Depacketizer` hands them: one packet per picture through `send_unit`.
  struct H264Units {};
  Decoder(H264Units, bool threaded, PictureLimit limit = {});
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Sends a packet (nullptr drains the decoder). False when the decoder rejects the packet
  // as invalid data; StreamError on any other failure.
  bool send(const AVPacket* packet);
  // Sends one access unit of `n` bytes (copied) with its time `pts`; as `send`.
  bool send_unit(const std::uint8_t* data, std::size_t n, std::int64_t pts);
  // The next decoded picture (owned by the decoder until the next call), or nullptr when the
  // decoder needs more input or is drained. Invalid data surfacing here counts as a rejected
  // packet: `rejected` is set and nullptr returned.
  AVFrame* receive(bool* rejected = nullptr);
  // The limit's gate: a picture it refused surfaces as a rejected packet (and its line).
  SizeGate& gate() noexcept { return gate_; }
  // The picture came out whole: the decoder concealed nothing in it (no slice missing or cut short,
  // as a picture ended by a forged marker packet is) and none since the last such picture, or a
  // packet rejected, was not a keyframe (the damage carries on in the pictures decoded from it).
  // Called for each picture in turn; false from a damaged one up to the next keyframe that decodes
  // whole.
  bool intact(const AVFrame* picture) noexcept;

 private:
  // Opens `ctx_` (set up by the caller) with the options every decoder shares; frees it on failure.
  void open(const AVCodec* codec, bool threaded, PictureLimit limit);
  AVCodecContext* ctx_ = nullptr;
  AVPacket* unit_ = nullptr;  // send_unit's packet
  AVFrame* frame_ = nullptr;
  SizeGate gate_;
  bool damaged_ = false;
};

// Converts decoded pictures to packed BGR24 at their own size (the conversion context is
// kept while the picture format stays the same).
class BgrConverter {
 public:
  BgrConverter() = default;
  ~BgrConverter();
  BgrConverter(const BgrConverter&) = delete;
  BgrConverter& operator=(const BgrConverter&) = delete;

  Picture convert(const AVFrame* picture);

 private:
  SwsContext* sws_ = nullptr;
};

// An owned packet (av_packet_alloc / av_packet_free); `unref` after each use.
class Packet {
 public:
  Packet();
  ~Packet();
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;
  AVPacket* get() noexcept { return p_; }
  void unref() noexcept;

 private:
  AVPacket* p_ = nullptr;
};

}  // namespace tarvik::video::av
