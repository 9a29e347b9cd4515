// Interim stand-ins for the send side's message functions, removed when its implementation is merged.
#include <cstdlib>
#include "tarvik/orvo/mavlink_codec.hpp"
#include "tarvik/system/mavcrc.hpp"
namespace tarvik::orvo::mavlink {
// Values have to come in constructor order, one per field, because field() indexes them by
// constructor position. Only the pointer to the definition is kept, so it must outlive the
// message.
Message::Message(const MessageDef& d, std::vector<Value> v) : def(&d), fields(std::move(v)) {
  if (fields.size() != d.fields.size()) throw TypeError("wrong number of fields");
  header.msgId = d.id;
}
std::string to_string(std::string_view b) {
  // crude UTF-8 validity check
  std::size_t i = 0;
  while (i < b.size()) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    // Continuation bytes promised by the lead byte: 0xC3 >> 5 is 6, so one follows. A stray
    // continuation byte gives -1, and the whole text becomes "_XXX".
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (n < 0 || i + static_cast<std::size_t>(n) >= b.size() + (n == 0 ? 1 : 0)) { if (n != 0) return "_XXX"; }
    for (int k = 1; k <= n; ++k) if (i + k >= b.size() || (static_cast<unsigned char>(b[i + k]) >> 6) != 2) return "_XXX";
    i += static_cast<std::size_t>(n) + 1;
  }
  return std::string(b);
}
std::uint16_t frame_crc(const std::uint8_t* data, std::size_t len, std::uint8_t crc_extra) noexcept {
  tarvik::system::X25Crc c;
  // Skips the frame's first byte. len must be at least 1, or the subtraction wraps.
  c.accumulate(std::span<const std::uint8_t>(data + 1, len - 1));
  c.accumulate(crc_extra);
  return c.crc();
}
const CodecSettings& codec_settings() {
  // The environment is read once, on the first call; later changes to it go unnoticed.
  static CodecSettings s = [] {
    CodecSettings r;
    r.native_testing = std::getenv("MAVNATIVE_TESTING") != nullptr;
    if (const char* v = std::getenv("MAV_IGNORE_CRC")) r.ignore_crc = std::string(v);
    return r;
  }();
  return s;
}
}  // namespace tarvik::orvo::mavlink
namespace tarvik::orvo::mavlink {
const Value& Message::field(std::string_view name) const {
  int i = def ? def->field_index(name) : -1;
  // A message without a definition ends here too, as if the name were unknown.
  if (i < 0) throw KeyError(Value(std::string(name)));
  return fields[static_cast<std::size_t>(i)];
}
Value& Message::field(std::string_view name) {
  return const_cast<Value&>(static_cast<const Message&>(*this).field(name));
}
}
