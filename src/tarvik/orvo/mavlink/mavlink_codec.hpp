// The codec object: sequence number, source identifiers, signing state, traffic counters and
// the receive parser's state. One codec may be shared by several sending threads: every
// operation below takes the codec's lock, and send_and_pack() holds it across the send and
// the final pack so that sequence numbers and frame bytes never interleave.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "tarvik/orvo/mavlink/mavlink_message.hpp"
#include "tarvik/orvo/mavlink/mavlink_parser.hpp"

namespace tarvik::orvo::mavlink {

// Signing state of a codec (the Python face is MAVLinkSigning). Guarded by the lock of the
// codec that uses it.
struct SigningState {
  using StreamKey = std::tuple<std::int64_t, std::int64_t, std::int64_t>;  // link id, system, component

  std::optional<std::string> secret_key;  // absent: nothing is signed or checked
  std::uint64_t timestamp = 0;            // carried by the next signed outgoing frame (low 48 bits)
  std::int64_t link_id = 0;
  bool sign_outgoing = false;
  std::map<StreamKey, std::uint64_t> stream_timestamps;
  std::int64_t sig_count = 0;
  std::int64_t badsig_count = 0;
  std::int64_t goodsig_count = 0;
  std::int64_t unsigned_count = 0;
  std::int64_t reject_count = 0;
};

class Codec {
 public:
  using Lock = std::unique_lock<std::recursive_mutex>;

  explicit Codec(std::int64_t src_system = 0, std::int64_t src_component = 0);
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  // The codec's lock (recursive). Hold it to read or change several values consistently.
  Lock lock() const { return Lock(mutex_); }
  std::recursive_mutex& mutex() const noexcept { return mutex_; }

  std::int64_t seq() const;
  void set_seq(std::int64_t v);
  std::int64_t src_system() const;
  void set_src_system(std::int64_t v);
  std::int64_t src_component() const;
  void set_src_component(std::int64_t v);
  std::int64_t total_packets_sent() const;
  std::int64_t total_bytes_sent() const;

  std::shared_ptr<SigningState> signing() const;
  // The signing state itself, for a caller that holds lock() while it uses it.
  SigningState& signing_held() const noexcept { return *signing_; }
  void set_signing(std::shared_ptr<SigningState> s);

  // Lays out the message's payload and frames it with this codec's current sequence number
  // and source identifiers; the message keeps header, payload, frame and checksum. Nothing of
  // the codec changes but the signing timestamp of a signed frame. On any error the message
  // and the codec are left as they were.
  Bytes pack(Message& m, bool force_mavlink1 = false);

  // The framing step alone: header (identifier from the message's header), `payload`, the
  // checksum with `crc_extra`, and the signature block when signing.
  Bytes pack_frame(Message& m, std::int64_t crc_extra, Bytes payload, bool force_mavlink1 = false);

  // pack(), then the bytes are dropped, the sequence number advances modulo 256 and the
  // counters grow. A failed pack changes nothing. (The send callback is a Python-side
  // affair: MAVLink.send calls it; C++ callers get none.)
  void send(Message& m, bool force_mavlink1 = false);

  // send() and then the final pack() under one hold of the lock: the frame a command path puts
  // on the wire, carrying the sequence number that follows the send's.
  Bytes send_and_pack(Message& m, bool force_mavlink1 = false);

  // Appends the signature block to a packed frame with this codec's signing state and
  // advances the signing timestamp. On an error nothing is appended or advanced.
  void sign(Bytes& frame);

  // The counting half of send() for a frame that was packed elsewhere (the caller holds the lock).
  void count_sent(std::size_t frame_bytes);

  // Receive-side state (owned by the parser).
  ParserState parser;

 private:
  mutable std::recursive_mutex mutex_;
  std::int64_t seq_ = 0;
  std::int64_t src_system_ = 0;
  std::int64_t src_component_ = 0;
  std::int64_t total_packets_sent_ = 0;
  std::int64_t total_bytes_sent_ = 0;
  std::shared_ptr<SigningState> signing_;
};

// Settings taken from the environment once, when first asked.
struct CodecSettings {
  bool native_testing = false;              // MAVNATIVE_TESTING present
  std::optional<std::string> ignore_crc;    // MAV_IGNORE_CRC value when present
  // The truth of MAVLINK_IGNORE_CRC: absent (the integer 1) or a non-empty text.
  bool ignore_crc_true() const noexcept { return !ignore_crc || !ignore_crc->empty(); }
};
const CodecSettings& codec_settings();

}  // namespace tarvik::orvo::mavlink
