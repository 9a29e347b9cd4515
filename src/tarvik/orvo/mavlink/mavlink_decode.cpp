/*
 * Turns received bytes into messages. A parser step takes one cut from the receive buffer and
 * passes a frame on to be decoded: header and length are checked first, then the row is looked up,
 * the checksum compared if wanted, the signature rules applied, and the field values built last.
 * The number and text readers also stand alone, for callers that have decoding skip the field
 * values. No lock is taken here although the signing counters change, so the caller must hold the
 * one that guards them.
 */
#include "tarvik/orvo/mavlink/mavlink_decode.hpp"

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

#include "tarvik/core/diag.hpp"
#include "tarvik/core/value.hpp"
#include "tarvik/orvo/mavlink/mavlink_signature.hpp"

namespace tarvik::orvo::mavlink {
namespace {

// Reads a little-endian number at any alignment: memcpy avoids the misaligned access a pointer
// cast could make, and a big-endian host reverses the bytes first.
template <class T>
T load(const std::uint8_t* p) noexcept {
  T v;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    std::uint8_t tmp[sizeof v];
    for (std::size_t i = 0; i < sizeof v; ++i) tmp[i] = p[sizeof v - 1 - i];
    std::memcpy(&v, tmp, sizeof v);
  }
  return v;
}

Value scalar(WireType t, const std::uint8_t* p) {
  const WireNumber n = read_number(t, p);
  switch (n.kind) {
    case WireNumber::Kind::Int: return Value(static_cast<long long>(n.i));
    case WireNumber::Kind::UInt: return Value(static_cast<unsigned long long>(n.u));
    case WireNumber::Kind::Float: return Value(n.f);
  }
  return Value();
}

// Char fields are handled first because they become one text rather than a list of numbers. An
// array_length of 0 marks a single number; otherwise element i lies i * width bytes past the
// offset, so the third 16-bit element starts at offset + 4.
Value field_value(const FieldDef& f, const std::uint8_t* payload) {
  if (f.is_char()) return Value(std::string(received_text(f, payload)));
  const std::uint8_t* p = payload + f.offset;
  if (f.array_length == 0) return scalar(f.type, p);
  List items;
  items.reserve(static_cast<std::size_t>(f.array_length));
  const int width = wire_width(f.type);
  for (int i = 0; i < f.array_length; ++i) items.push_back(scalar(f.type, p + i * width));
  return Value(std::move(items));
}

std::string header_error(std::size_t need) {
  return "Unable to unpack MAVLink header: unpack requires a buffer of " + std::to_string(need) + " bytes";
}

bool allowed_unsigned(SigningState& s, const AllowUnsigned* allow_unsigned, std::int64_t msg_id) {
  // Without a callback the frame is refused and neither counter moves. The second test catches an
  // empty std::function, which would throw when called.
  if (!allow_unsigned || !*allow_unsigned) return false;
  bool ok = (*allow_unsigned)(msg_id);
  if (ok) ++s.unsigned_count;
  else ++s.reject_count;
  return ok;
}

}  // namespace

WireNumber read_number(WireType t, const std::uint8_t* p) noexcept {
  WireNumber n;
  switch (t) {
    case WireType::UInt8: n.i = p[0]; break;
    case WireType::Int8: n.i = static_cast<std::int8_t>(p[0]); break;
    case WireType::UInt16: n.i = load<std::uint16_t>(p); break;
    case WireType::Int16: n.i = load<std::int16_t>(p); break;
    case WireType::UInt32: n.i = load<std::uint32_t>(p); break;
    case WireType::Int32: n.i = load<std::int32_t>(p); break;
    case WireType::UInt64: {
      const std::uint64_t u = load<std::uint64_t>(p);
      // 2^63 - 1 still fits the signed member and stays Int, while 2^63 becomes UInt.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) {
        n.kind = WireNumber::Kind::UInt;
        n.u = u;
      } else {
        n.i = static_cast<std::int64_t>(u);
      }
      break;
    }
    case WireType::Int64: n.i = load<std::int64_t>(p); break;
    case WireType::Float:
      n.kind = WireNumber::Kind::Float;
      n.f = static_cast<double>(load<float>(p));
      break;
    case WireType::Double:
      n.kind = WireNumber::Kind::Float;
      n.f = load<double>(p);
      break;
    case WireType::Char: n.i = p[0]; break;  // char fields are read as text
  }
  return n;
}

std::string_view received_text(const FieldDef& f, const std::uint8_t* payload) noexcept {
  std::string_view bytes(reinterpret_cast<const char*>(payload + f.offset), static_cast<std::size_t>(f.size));
  if (!is_utf8(bytes)) return "_XXX";
  // Without a NUL, find returns npos and substr keeps the whole field. The view points into the
  // payload, so it must not outlive it.
  return bytes.substr(0, bytes.find('\0'));
}

const std::uint8_t* full_payload(const MessageDef& def, std::span<const std::uint8_t> received,
                                 std::array<std::uint8_t, 256>& room) noexcept {
  // A payload at least as long as the row is used in place, so the result may point into either
  // argument and lives only as long as that one. For a 9-byte row with 4 bytes received, bytes 4
  // to 8 read as zero.
  if (received.size() >= def.payload_length) return received.data();
  room.fill(0);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!received.empty()) std::memcpy(room.data(), received.data(), received.size());
  return room.data();
}

std::string class_text(const MessageDef& def) { return "<class 'tarvik.orvo.mavlink." + def.class_name + "'>"; }

MAVError instantiate_error(const MessageDef& def, std::string_view reason) {
  return MAVError("Unable to instantiate MAVLink message of type " + class_text(def) + " : " + std::string(reason));
}

FrameInfo check_frame(std::span<const std::uint8_t> frame) {
  FrameInfo info;
  const std::size_t n = frame.size();
  // An empty buffer fails like any other short header.
  if (n == 0) throw MAVError(header_error(kHeaderLenV1));
  const std::uint8_t* b = frame.data();
  // Any first byte but the version 1 marker is read as a version 2 header. A wrong prefix is
  // therefore reported only further down, and a buffer too short for that header fails with the
  // header error first.
  if (b[0] != kMarkerV1) {
    if (n < static_cast<std::size_t>(kHeaderLenV2)) throw MAVError(header_error(kHeaderLenV2));
    info.header_len = kHeaderLenV2;
    info.magic = b[0];
    info.mlen = b[1];
    info.incompat_flags = b[2];
    info.compat_flags = b[3];
    info.seq = b[4];
    info.src_system = b[5];
    info.src_component = b[6];
    // The identifier has 24 bits, low byte first: 0x2C, 0x01, 0x01 gives 300 + 65536 = 65836.
    info.msg_id = static_cast<std::int64_t>(load<std::uint16_t>(b + 7)) + static_cast<std::int64_t>(b[9]) * 65536;
  } else {
    if (n < static_cast<std::size_t>(kHeaderLenV1)) throw MAVError(header_error(kHeaderLenV1));
    info.header_len = kHeaderLenV1;
    info.magic = b[0];
    info.mlen = b[1];
    info.seq = b[2];
    info.src_system = b[3];
    info.src_component = b[4];
    info.msg_id = b[5];
  }
  // A version 1 header leaves incompat_flags at 0, so such a frame has no signature block.
  info.signature_len = (info.incompat_flags & kIFlagSigned) ? kSignatureBlockLen : 0;
  if (info.magic != kMarkerV1 && info.magic != kMarkerV2) {
    throw MAVError("invalid MAVLink prefix '" + repr_bytes(std::string(1, static_cast<char>(info.magic))) + "'");
  }
  // Signed arithmetic lets a truncated frame give a negative count: an unsigned version 2 frame of
  // 10 bytes gives 10 - 12 = -2. The equality test then guarantees that the subtractions in decode
  // cannot wrap.
  const long long got = static_cast<long long>(n) - (info.header_len + 2 + info.signature_len);
  if (got != info.mlen) {
    throw MAVError("invalid MAVLink message length. Got " + std::to_string(got) + " expected " +
                   std::to_string(info.mlen) + ", msgId=" + std::to_string(info.msg_id) +
                   " headerlen=" + std::to_string(info.header_len));
  }
  return info;
}

Message decode(std::span<const std::uint8_t> frame, SigningState& signing, const AllowUnsigned* allow_unsigned,
               bool checksum_holds, bool fields) {
  const FrameInfo info = check_frame(frame);
  const std::size_t n = frame.size();
  // Everything after the payload: the two checksum bytes and the signature block, if present.
  const std::size_t tail = 2 + static_cast<std::size_t>(info.signature_len);

  const MessageDef* def = info.msg_id <= 255 ? find_message(static_cast<int>(info.msg_id)) : nullptr;
  if (!def) {
    Message m;
    m.header.msgId = kMsgIdUnknown;
    m.pseudo_type = "UNKNOWN_" + std::to_string(info.msg_id);
    Bytes data(frame.begin(), frame.end());
    m.fields.push_back(Value::bytes(std::string(data.begin(), data.end())));
    m.msgbuf = std::move(data);
    m.decoded = true;
    return m;
  }

  // Checksum: reported at most (computed only when it would be), never an error.
  const std::uint16_t received = load<std::uint16_t>(frame.data() + n - tail);
  if (!checksum_holds && !codec_settings().ignore_crc_true()) {
    const std::uint16_t computed = frame_crc(frame.data(), n - tail, def->crc_extra);
    if (received != computed) {
      char line[80];
      std::snprintf(line, sizeof line, "invalid MAVLink CRC in msgID %u 0x%04x should be 0x%04x",
                    static_cast<unsigned>(info.msg_id), received, computed);
      diag::line(line);
    }
  }

  // Stays false when no key is set, even if the frame has a signature block, so is_signed means
  // that a signature was checked and held.
  bool sig_ok = false;
  if (info.signature_len == kSignatureBlockLen) ++signing.sig_count;
  if (signing.secret_key) {
    bool accept = false;
    if (info.signature_len == kSignatureBlockLen) {
      sig_ok = check_signature(signing, frame, info.src_system, info.src_component);
      accept = sig_ok;
      if (sig_ok) ++signing.goodsig_count;
      else ++signing.badsig_count;
      // The callback can still accept a frame whose signature failed. It then counts in
      // badsig_count as well as unsigned_count, and the message is not marked as signed.
      if (!accept) accept = allowed_unsigned(signing, allow_unsigned, info.msg_id);
    } else {
      accept = allowed_unsigned(signing, allow_unsigned, info.msg_id);
    }
    if (!accept) throw MAVError("Invalid signature");
  }

  const std::uint8_t* payload_begin = frame.data() + info.header_len;
  const std::size_t received_len = n - tail - static_cast<std::size_t>(info.header_len);
  Message m;
  m.def = def;
  if (fields) {
    std::array<std::uint8_t, 256> room;
    const std::uint8_t* payload = full_payload(*def, {payload_begin, received_len}, room);
    m.fields.reserve(def->fields.size());
    for (const FieldDef& f : def->fields) m.fields.push_back(field_value(f, payload));
  }
  m.is_signed = sig_ok;
  // The link id is the first byte of the signature block, where sign puts it.
  if (sig_ok) m.link_id = frame[n - kSignatureBlockLen];
  m.msgbuf = Bytes(frame.begin(), frame.end());
  // Keeps only the bytes received, without the zero fill, so a later reader of the payload has to
  // go through full_payload again.
  m.payload = Bytes(payload_begin, payload_begin + received_len);
  m.crc = received;
  m.header = Header{info.msg_id, info.incompat_flags, info.compat_flags, info.mlen,
                    info.seq, info.src_system, info.src_component};
  m.decoded = true;
  return m;
}

ParseResult parse_step(ParserState& parser, SigningState& signing, const AllowUnsigned* allow_unsigned, bool fields) {
  Cut cut = parser.next();
  switch (cut.kind) {
    case Cut::Kind::None:
    case Cut::Kind::Dropped:
      return std::monostate{};
    case Cut::Kind::BadPrefix:
      // Returns or throws outside the try block below, so this step does not add a bad start byte
      // to total_receive_errors.
      if (parser.robust_parsing) return BadData{Bytes{cut.byte}, "Bad prefix"};
      throw MAVError("invalid MAVLink prefix '" + std::to_string(cut.byte) + "'");
    case Cut::Kind::BadFlags:
    case Cut::Kind::Frame:
      break;
  }
  try {
    // Thrown inside the try block so that unknown flags share the handler with decoding failures.
    if (cut.kind == Cut::Kind::BadFlags) {
      char text[64];
      std::snprintf(text, sizeof text, "invalid incompat_flags 0x%x 0x%x %d", cut.incompat_flags, kMarkerV2,
                    parser.expected_length);
      throw MAVError(text);
    }
    return decode(cut.frame, signing, allow_unsigned, false, fields);
  } catch (const MAVError& e) {
    // Only MAVError is turned into BadData; another exception, such as one from the callback,
    // reaches the caller even in robust mode.
    if (!parser.robust_parsing) throw;
    ++parser.total_receive_errors;
    return BadData{std::move(cut.frame), e.what()};
  }
}

}  // namespace tarvik::orvo::mavlink
