/*
 * Recognises, checks and decodes the frames a UWB positioning module sends, and builds the frames
 * it accepts. The receiving side searches one constant table by the first two bytes; decode() has
 * validate() confirm head, length and closing byte before state_fields() looks inside a state
 * frame. The building side returns complete byte vectors, closing byte included, and refuses bad
 * arguments with UwbError. No state is kept between calls.
 */
#include "tarvik/orvo/intake/uwb.hpp"

#include <numeric>

#include "tarvik/core/errors.hpp"

namespace tarvik::orvo::uwb {

namespace {

// After the name come message id, length, header and mark. No two rows share both header and mark,
// so at most one kind fits; the row order decides which head errors decode() prints.
constexpr std::array<KindDef, 3> kReceived = {{
    {Kind::Heartbeat, "UwbHeartbeat", kMsgIdHeartbeat, 896, 0x55, 0x00},
    {Kind::LocationResponse, "UwbLocationResponse", kMsgIdLocationResponse, 28, 0x55, 0x03},
    {Kind::State, "UwbState", kMsgIdState, 128, 0x54, 0x00},
}};

std::uint8_t at(ByteSpan buf, std::size_t i) {
  if (i >= buf.size()) throw IndexError("list index out of range");
  return buf[i];
}

std::string error_text(const KindDef& kind, const char* what) {
  return std::string(kind.name) + " Decode " + what + " error";
}

}  // namespace

std::span<const KindDef> received_kinds() { return kReceived; }

const KindDef& kind_def(Kind kind) {
  for (const KindDef& k : kReceived)
    if (k.kind == kind) return k;
  throw std::logic_error("unknown UWB kind");
}

std::uint8_t check_byte(ByteSpan bytes) noexcept {
  // A wrap of the 32-bit sum does no harm, as 2^32 is a multiple of 256 and the low 8 bits stay
  // right.
  return static_cast<std::uint8_t>(std::accumulate(bytes.begin(), bytes.end(), std::uint32_t{0}) & 0xFF);
}

const KindDef* find_kind(std::uint8_t header, std::uint8_t mark) noexcept {
  for (const KindDef& k : kReceived)
    if (k.header == header && k.mark == mark) return &k;
  return nullptr;
}

bool check_holds(const KindDef& kind, ByteSpan buf) noexcept {
  if (buf.size() < kind.len) return false;
  const std::uint8_t last = buf[kind.len - 1];
  // A heartbeat ends in a fixed byte; the other kinds end in the sum of all bytes before it.
  return kind.kind == Kind::Heartbeat ? last == kHeartbeatEnd : check_byte(buf.first(kind.len - 1)) == last;
}

long is_uwb_msg(ByteSpan buf) {
  for (const KindDef& k : kReceived) {
    if (at(buf, 0) != k.header) continue;
    // Two kinds share header 0x55, so a wrong mark moves on to the next row: 0x55 0x03 fails the
    // heartbeat and returns 28.
    if (at(buf, 1) == k.mark) return static_cast<long>(k.len);
  }
  return -1;
}

double get_coordinate(ByteSpan three) {
  long b0 = at(three, 0), b1 = at(three, 1), b2 = at(three, 2);
  long v = b0 + 256 * b1 + 65536 * b2;
  // Bit 23 is the sign. Bytes 18 FC FF give 16776216, less 16777216 is -1000, hence -1.0 m.
  if (b2 & 0x80) v -= 16777216;
  return static_cast<double>(v) / 1000.0;
}

void validate(const KindDef& kind, ByteSpan buf) {
  // The head is tested before the length so that a short frame of another kind raises HeadError,
  // which lets decode() go on; UwbError would end its search.
  if (at(buf, 0) != kind.header || at(buf, 1) != kind.mark) throw HeadError(error_text(kind, "Head"));
  if (buf.size() < kind.len) throw UwbError(error_text(kind, "len"));
  if (!check_holds(kind, buf)) throw UwbError(error_text(kind, "sumcheck"));
}

StateFields state_fields(ByteSpan frame) {
  StateFields out;
  std::uint8_t mode = at(frame, kModeByte);
  // Byte 18 is read only after a 3 or a 0. A pair such as 3, 5 falls through to Normal, while 0x18
  // gives Demarcate by its low nibble.
  if (mode == 3 && at(frame, kModeByte + 1) == 4) out.translate_mode = "DataTran";
  else if (mode == 0 && at(frame, kModeByte + 1) == 255) out.translate_mode = "Location";
  else if ((mode & 0x0F) == 8) out.translate_mode = "Demarcate";
  else out.translate_mode = "Normal";
  // In the other modes the coordinates stay zero. The twelve fields fill bytes 19 to 54.
  if (out.translate_mode == "Normal") {
    for (std::size_t i = 0; i < out.coordinates.size(); ++i) {
      std::size_t off = kFirstCoordinate + 3 * i;
      if (off + 3 > frame.size()) throw IndexError("list index out of range");
      out.coordinates[i] = get_coordinate(frame.subspan(off, 3));
    }
  }
  return out;
}

Decoded decode(ByteSpan buf, const LinePrinter& print) {
  for (const KindDef& k : kReceived) {
    try {
      validate(k, buf);
    } catch (const HeadError& e) {
      if (print) print(std::string("Uwb decode HeadError: ") + e.what());
      // A good state frame therefore prints two head errors before its own row, the third, accepts
      // it.
      continue;
    } catch (const UwbError& e) {
      if (print) print(std::string("Uwb decode UwbError: ") + e.what());
      throw;
    }
    Decoded out;
    out.kind = &k;
    if (k.kind == Kind::State) out.state = state_fields(buf);
    return out;
  }
  throw UwbError(text::kNotUwb);
}

TranslateMode translate_mode_from(std::string_view text) {
  if (text == "DataTran") return TranslateMode::DataTran;
  if (text == "Location") return TranslateMode::Location;
  throw UwbError(text::kSwitchTranslate);
}

void check_location_mode(long long location_mode) {
  // Modes 1, 3 and 4 have no entries in the module's table: refused rather than sent with a
  // closing byte that fails the frame's check.
  if (location_mode != 0 && location_mode != 2) throw UwbError(text::kSwitchLocation);
}

Bytes pack_switch_mode(TranslateMode mode, int location_mode) {
  Bytes f(kStateFrameLen, 0xFF);
  f[0] = 0x54;
  f[1] = 0xF0;
  f[2] = 0x02;
  if (mode == TranslateMode::DataTran) {
    f[kModeByte] = 0x03;
    // The closing bytes are precomputed sums that depend on the 0xFF filler: 84 + 240 + 2 + 3 +
    // 123 * 255 = 31694, whose low byte is 0xCE.
    f[kStateFrameLen - 1] = 0xCE;
  } else {
    // Must precede the table lookups, which it limits to index 0 or 2.
    check_location_mode(location_mode);
    f[kModeByte] = kLocationModeByte[static_cast<std::size_t>(location_mode)];
    f[kStateFrameLen - 1] = kLocationModeCheck[static_cast<std::size_t>(location_mode)];
  }
  return f;
}

Bytes pack_get_state() {
  Bytes f(kStateFrameLen, 0x00);
  f[0] = 0x54;
  f[2] = 0x01;
  // The sum of the two non-zero bytes, 0x54 + 0x01.
  f[kStateFrameLen - 1] = 0x55;
  return f;
}

Bytes demarcate(ByteSpan state_frame) {
  if (state_frame.size() < kStateFrameLen) throw UwbError(text::kDemarcateFrame);
  Bytes f(state_frame.begin(), state_frame.begin() + kStateFrameLen);
  f[2] = 0x02;
  f[kModeByte] = static_cast<std::uint8_t>((f[kModeByte] & 0xF0) + 8);
  // Computed last, since it covers both bytes changed above; a mode byte 0x13, for one, has become
  // 0x18.
  f[kStateFrameLen - 1] = check_byte(ByteSpan(f).first(kStateFrameLen - 1));
  return f;
}

void check_file_target(long long target_type, long long target_no) {
  if (target_type < 0 || target_type > 2) throw UwbError(text::kFileTargetType);
  if (target_no < 0 || target_no > 254) throw UwbError(text::kFileTargetNo);
}

Bytes pack_file(ByteSpan data, int target_type, int target_no) {
  check_file_target(target_type, target_no);
  if (data.size() > kMaxFileData) throw UwbError(text::kFileDataLen);
  // The length goes low byte first: 300 bytes of data give 0x2C, 0x01.
  Bytes f = {0x54, 0xF1, 0xFF, 0xFF, 0xFF, 0xFF, static_cast<std::uint8_t>(target_type),
             static_cast<std::uint8_t>(target_no), static_cast<std::uint8_t>(data.size() & 0xFF),
             static_cast<std::uint8_t>(data.size() >> 8)};
  f.reserve(f.size() + data.size() + 1);
  f.insert(f.end(), data.begin(), data.end());
  // The sum is taken before the byte is appended, so it covers everything but itself. Empty data
  // gives an 11-byte frame.
  f.push_back(check_byte(f));
  return f;
}

}  // namespace tarvik::orvo::uwb
