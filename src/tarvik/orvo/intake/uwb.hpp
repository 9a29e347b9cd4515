// Frames of the UWB positioning module: recognising, validating and decoding the frames it
// sends (heartbeat, state, location response) and building the frames it takes (mode switch,
// state request, demarcation, file). Every read is bounds-checked: a sequence too short for a
// byte that must be read is an IndexError, never a read past its end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::orvo::uwb {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline constexpr int kMsgIdHeartbeat = 1;
inline constexpr int kMsgIdState = 2;
inline constexpr int kMsgIdLocationResponse = 3;
inline constexpr int kMsgIdFile = 4;
inline constexpr int kMsgIdSwitchMode = 5;
inline constexpr int kMsgIdGetState = 6;
inline constexpr int kMsgIdDemarcate = 7;

// The module's own frames are all 128 bytes long: header 0x54, mark, mode byte 17, check 127.
inline constexpr std::size_t kStateFrameLen = 128;
inline constexpr std::size_t kModeByte = 17;
// The longest frame the module sends; nothing past it is ever read when decoding.
inline constexpr std::size_t kLongestReceived = 896;
// The file frame's length field is 16 bits wide.
inline constexpr std::size_t kMaxFileData = 65535;

// Byte 0 or 1 is not that of the kind being decoded.
class HeadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Any other rejection: a frame too short or failing its check, or a bad argument.
class UwbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Kind { Heartbeat, LocationResponse, State };

struct KindDef {
  Kind kind;
  const char* name;  // class name, also the start of every error text
  int msg_id;
  std::size_t len;
  std::uint8_t header;
  std::uint8_t mark;
};

// The received kinds in the order the dispatch tries them: heartbeat, location response, state.
std::span<const KindDef> received_kinds();
const KindDef& kind_def(Kind kind);

inline constexpr std::uint8_t kHeartbeatEnd = 0xEE;

// Low 8 bits of the plain sum of the bytes.
std::uint8_t check_byte(ByteSpan bytes) noexcept;

// The received kind whose header and mark are `header` and `mark`; nullptr when none.
const KindDef* find_kind(std::uint8_t header, std::uint8_t mark) noexcept;
// Whether `buf` holds at least a whole frame of `kind` whose closing check holds (header and
// mark are not looked at). Bytes past the kind's length are not read.
bool check_holds(const KindDef& kind, ByteSpan buf) noexcept;

// The frame length of the received kind whose header and mark start `buf`, or -1. Reads byte 1
// only after byte 0 matched a kind; a byte that must be read and is missing is an IndexError.
long is_uwb_msg(ByteSpan buf);

// Coordinates of the four stations, metres: a0_x, a0_y, a0_z, a1_x, ... a3_z.
inline constexpr std::array<const char*, 12> kCoordinateNames = {
    "a0_x", "a0_y", "a0_z", "a1_x", "a1_y", "a1_z", "a2_x", "a2_y", "a2_z", "a3_x", "a3_y", "a3_z"};
// Station coordinates travel as twelve 3-byte fields straight after the two mode bytes.
inline constexpr std::size_t kFirstCoordinate = 19;

struct StateFields {
  std::string translate_mode;  // "DataTran", "Location", "Demarcate" or "Normal"
  std::array<double, 12> coordinates{};
};

// Signed 24-bit millimetre count, low byte first, in metres.
double get_coordinate(ByteSpan three);

// Header, mark, length and check of one kind, in this order (HeadError, UwbError, IndexError
// with the texts of the kind). Bytes past the kind's length are not read.
void validate(const KindDef& kind, ByteSpan buf);
// The mode and coordinates of a state frame that passed validation.
StateFields state_fields(ByteSpan frame);

struct Decoded {
  const KindDef* kind = nullptr;
  std::optional<StateFields> state;  // for a state frame
};

// A received frame as the frame reader hands it out: its kind, its bytes (exactly the kind's
// length) and, for a state frame, what it says.
struct Frame {
  const KindDef* kind = nullptr;
  Bytes bytes;
  std::optional<StateFields> state;
  int msg_id() const noexcept { return kind ? kind->msg_id : 0; }
};

using LinePrinter = std::function<void(std::string_view)>;

// Tries the received kinds in order. A head mismatch prints "Uwb decode HeadError: ..." and
// goes on; any other rejection prints "Uwb decode UwbError: ..." and is thrown; when no kind
// takes the bytes, UwbError "Not an uwb msg".
Decoded decode(ByteSpan buf, const LinePrinter& print);

// ---- frames for the module ----

enum class TranslateMode { DataTran, Location };

// "DataTran" or "Location" (exact); UwbError otherwise.
TranslateMode translate_mode_from(std::string_view text);
// Location modes the module defines (0 and 2); UwbError otherwise. The table holds the mode
// byte and closing byte of each mode, indexed by mode.
inline constexpr std::array<std::uint8_t, 5> kLocationModeByte = {0, 0, 2, 0, 0};
inline constexpr std::array<std::uint8_t, 5> kLocationModeCheck = {203, 0, 205, 0, 0};
void check_location_mode(long long location_mode);

Bytes pack_switch_mode(TranslateMode mode, int location_mode);
Bytes pack_get_state();
// The demarcation frame made from a received state frame: byte 2 becomes 2, the low nibble of
// byte 17 becomes 8, and byte 127 the check of bytes 0 to 126. Only the first 128 bytes are
// read; a shorter frame is a UwbError.
Bytes demarcate(ByteSpan state_frame);

// Target type 0..2 and target number 0..254 (UwbError with the constructor's texts).
void check_file_target(long long target_type, long long target_no);
// Header, target, 16-bit length, data and check; UwbError for data over 65,535 bytes.
Bytes pack_file(ByteSpan data, int target_type, int target_no);

namespace text {
inline constexpr const char* kNotUwb = "Not an uwb msg";
inline constexpr const char* kFileTargetType = "UwbFile target type error";
inline constexpr const char* kFileTargetNo = "UwbFile target no error";
inline constexpr const char* kFileDataLen = "UwbFile data len error";
inline constexpr const char* kFileData = "UwbFile data error";
inline constexpr const char* kSwitchTranslate = "UwbSwitchMode translate mode error";
inline constexpr const char* kSwitchLocation = "UwbSwitchMode location mode error";
inline constexpr const char* kDemarcateState = "UwbDemarcate uwb state error";
inline constexpr const char* kDemarcateFrame = "UwbDemarcate state frame error";
}  // namespace text

}  // namespace tarvik::orvo::uwb
