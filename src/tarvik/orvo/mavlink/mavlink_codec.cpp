/*
 * Builds outgoing frames and keeps the numbering and counters that go with them. A message's
 * fields are laid out as a payload, then framed with header, checksum and, when signing, a
 * signature block. Sending packs first and counts afterwards, so the sequence number moves on only
 * once a frame exists. The methods call each other while holding the lock, which therefore has to
 * be recursive.
 */
#include "tarvik/orvo/mavlink/mavlink_codec.hpp"

#include <algorithm>
#include <cstdlib>

#include "tarvik/core/sha256.hpp"

namespace tarvik::orvo::mavlink {

Codec::Codec(std::int64_t src_system, std::int64_t src_component)
    : src_system_(src_system), src_component_(src_component), signing_(std::make_shared<SigningState>()) {}

std::int64_t Codec::seq() const { auto l = lock(); return seq_; }
void Codec::set_seq(std::int64_t v) { auto l = lock(); seq_ = v; }
std::int64_t Codec::src_system() const { auto l = lock(); return src_system_; }
void Codec::set_src_system(std::int64_t v) { auto l = lock(); src_system_ = v; }
std::int64_t Codec::src_component() const { auto l = lock(); return src_component_; }
void Codec::set_src_component(std::int64_t v) { auto l = lock(); src_component_ = v; }
std::int64_t Codec::total_packets_sent() const { auto l = lock(); return total_packets_sent_; }
std::int64_t Codec::total_bytes_sent() const { auto l = lock(); return total_bytes_sent_; }

std::shared_ptr<SigningState> Codec::signing() const { auto l = lock(); return signing_; }
// A null argument is replaced by a fresh default state, so signing_ is never null and can be
// dereferenced unchecked.
void Codec::set_signing(std::shared_ptr<SigningState> s) {
  auto l = lock();
  signing_ = s ? std::move(s) : std::make_shared<SigningState>();
}

Bytes Codec::pack(Message& m, bool force_mavlink1) {
  if (!m.def) throw TypeError("a pseudo-message cannot be packed");
  Bytes payload = pack_payload(*m.def, m.fields);
  return pack_frame(m, m.def->crc_extra, std::move(payload), force_mavlink1);
}

Bytes Codec::pack_frame(Message& m, std::int64_t crc_extra, Bytes payload, bool force_mavlink1) {
  auto l = lock();
  SigningState& signing = *signing_;
  Header h;
  h.msgId = m.header.msgId;
  h.incompat_flags = signing.sign_outgoing ? kIFlagSigned : 0;
  h.compat_flags = 0;
  h.mlen = static_cast<std::int64_t>(payload.size());
  h.seq = seq_;
  h.srcSystem = src_system_;
  h.srcComponent = src_component_;
  auto head = h.pack();
  // Checked before the cast below, which would silently turn 256 into 0.
  if (crc_extra < 0 || crc_extra > 255) throw PackError(range_error_text('B', false));

  const std::size_t body = head.size() + payload.size();
  Bytes frame(body + 2);
  std::copy(head.begin(), head.end(), frame.begin());
  std::copy(payload.begin(), payload.end(), frame.begin() + static_cast<std::ptrdiff_t>(head.size()));
  std::uint16_t crc = frame_crc(frame.data(), body, static_cast<std::uint8_t>(crc_extra));
  // Low byte first: a checksum of 0x1234 is stored as 0x34, 0x12.
  frame[body] = static_cast<std::uint8_t>(crc & 0xFF);
  frame[body + 1] = static_cast<std::uint8_t>(crc >> 8);

  if (signing.sign_outgoing && !force_mavlink1) sign(frame);

  // The message is written only after the range checks and signing, so a failure in those leaves
  // it untouched.
  m.header = h;
  m.payload = std::move(payload);
  m.crc = crc;
  m.msgbuf = frame;
  m.decoded = false;
  return frame;
}

void Codec::sign(Bytes& frame) {
  auto l = lock();
  SigningState& signing = *signing_;
  if (signing.link_id < 0 || signing.link_id > 255) throw PackError(range_error_text('B', false));
  if (!signing.secret_key) throw TypeError("object supporting the buffer API required");
  // The block grows in a copy that replaces the frame at the end, so an exception on the way
  // leaves both frame and timestamp alone.
  Bytes out = frame;
  out.push_back(static_cast<std::uint8_t>(signing.link_id));
  // Six bytes, least significant first: 0x0102 goes out as 02 01 00 00 00 00.
  for (int i = 0; i < 6; ++i) out.push_back(static_cast<std::uint8_t>(signing.timestamp >> (8 * i)));
  Sha256 digest;
  digest.update(*signing.secret_key);
  digest.update(out.data(), out.size());
  auto sig = digest.finish();
  // Only the first six digest bytes are kept, which makes the block 1 + 6 + 6 = 13 bytes.
  out.insert(out.end(), sig.begin(), sig.begin() + 6);
  signing.timestamp += 1;
  frame = std::move(out);
}

void Codec::count_sent(std::size_t frame_bytes) {
  auto l = lock();
  // set_seq accepts negative numbers, and the second modulo brings them into 0 to 255: from -5,
  // the remainder -4 becomes 252.
  seq_ = ((seq_ + 1) % 256 + 256) % 256;
  total_packets_sent_ += 1;
  total_bytes_sent_ += static_cast<std::int64_t>(frame_bytes);
}

void Codec::send(Message& m, bool force_mavlink1) {
  auto l = lock();
  Bytes frame = pack(m, force_mavlink1);
  count_sent(frame.size());
}

// With seq_ at 7, the send packs with 7 and the returned frame carries 8. When both frames are
// signed, the signing timestamp advances by two.
Bytes Codec::send_and_pack(Message& m, bool force_mavlink1) {
  auto l = lock();
  send(m, force_mavlink1);
  return pack(m, force_mavlink1);
}

const CodecSettings& codec_settings() {
  // Never destroyed: a link thread left running at the process's end may still encode or decode.
  static const CodecSettings* s = new CodecSettings([] {
    CodecSettings c;
    c.native_testing = std::getenv("MAVNATIVE_TESTING") != nullptr;
    if (const char* v = std::getenv("MAV_IGNORE_CRC")) c.ignore_crc = std::string(v);
    return c;
  }());
  return *s;
}

}  // namespace tarvik::orvo::mavlink
