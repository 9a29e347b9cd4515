/*
 * Turns a hand-written list of message rows into the laid-out definitions that the lookups hand
 * out. The first message lookup runs derive() over the rows and keeps the result for the life of
 * the process, so spans and pointers into it stay valid. A row gives names, types and constructor
 * order; derive() works out wire order, offsets, formats and parameter lists. A second list
 * replaces the parameter lists that differ, and the identifier constants are a separate array.
 */
#include "tarvik/orvo/mavlink/mavlink_table.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <stdexcept>

#include "tarvik/orvo/mavlink/mavcrc.hpp"

namespace tarvik::orvo::mavlink {

namespace {

constexpr WireType U8 = WireType::UInt8;
constexpr WireType I8 = WireType::Int8;
constexpr WireType U16 = WireType::UInt16;
constexpr WireType I16 = WireType::Int16;
constexpr WireType U32 = WireType::UInt32;
constexpr WireType I32 = WireType::Int32;
constexpr WireType U64 = WireType::UInt64;
constexpr WireType I64 = WireType::Int64;
constexpr WireType F32 = WireType::Float;
constexpr WireType F64 = WireType::Double;
constexpr WireType CHR = WireType::Char;

// One field of a row. `param` names the constructor parameter when the rule (id -> msg_id,
// type -> message_type) does not.
struct Row {
  const char* name;
  WireType type;
  // Zero marks a scalar, which is not the same as an array of one: only a length above zero puts a
  // count in the format and a length byte in the CRC.
  int len = 0;
  const char* unit = "";
  const char* param = nullptr;
  const char* enum_name = "";
  bool secret = false;
};

struct Msg {
  // Has to stay within 0 to 255, because find_message() uses it unchecked as an index when it
  // fills its 256 slots. Of two rows with one id, the later would win.
  int id;
  const char* name;
  int crc_extra;
  std::vector<Row> fields;
};

// The dialect, in the module's order.
std::vector<Msg> rows() {
  // Field order in a row is the constructor's and also settles the wire order among fields of
  // equal width, so swapping two U8 fields moves bytes on the wire.
  return {
    {2, "SYSTEM_TIME", 137, {{"time_unix_usec", U64, 0, "us"}, {"time_boot_ms", U32, 0, "ms"}}},
    {69, "MANUAL_CONTROL", 243,
     {{"target", U8}, {"x", I16}, {"y", I16}, {"z", I16}, {"r", I16}, {"buttons", U16}}},
    {71, "MANUAL_CONTROL2", 131,
     {{"target", U8}, {"x", I16}, {"y", I16}, {"z", I16}, {"r", I16}, {"buttons", U16}}},
    {72, "LOCAL_POSITION", 193,
     {{"yaw", I16, 0, "0.01 degree"}, {"vel_x", I16, 0, "0.01m/s"}, {"vel_y", I16, 0, "0.01m/s"},
      {"vel_z", I16, 0, "0.01m/s"}, {"x", I16, 0, "0.01m"}, {"y", I16, 0, "0.01m"}, {"z", I16, 0, "0.01m"}}},
    {101, "OPTITRACK", 15, {{"raw_data", U8, 189}}},
    {148, "AUTOPILOT_VERSION", 184,
     {{"autopilot_sw_version", U32}, {"autopilot_hw_version", U32}, {"product_id", U8, 20},
      {"autopilot_uid", U8, 12}}},
    {170, "POSITION_CONTROL_SETPOINT", 107,
     {{"x", F32}, {"y", F32}, {"z", F32}, {"yaw", F32}, {"speed", U8}, {"yaw_rate", U8}}},
    {204, "APP_HEARTBEAT", 227, {{"user_mode", U8}}},
    {206, "REPORT_FLIGHT_DATA", 72,
     {{"roll", I16, 0, "0.01 degree"}, {"pitch", I16, 0, "0.01 degree"}, {"yaw", I16, 0, "0.01 degree"},
      {"accx", I16, 0, "0.01m/s2"}, {"accy", I16, 0, "0.01m/s2"}, {"accz", I16, 0, "0.01m/s2"},
      {"vel_x", I16, 0, "0.01m/s"}, {"vel_y", I16, 0, "0.01m/s"}, {"vel_z", I16, 0, "0.01m/s"},
      {"x", I16, 0, "0.01m"}, {"y", I16, 0, "0.01m"}, {"z", I16, 0, "0.01m"}, {"distance", I16, 0, "0.01m"},
      {"barrier", U8}, {"battery_volumn", U8}, {"baro_alt", F32, 0, "1m"}}},
    {207, "REPORT_STATS", 165,
     {{"utc", U64}, {"flight_time", U64}, {"lat", I32}, {"lon", I32}, {"alt", I16}, {"x", I16},
      {"y", I16}, {"z", I16}, {"yaw", U16}, {"sensors_present", U16}, {"sensors_health", U16},
      {"drone_id", U16}, {"firmware_version", U16}, {"system_version", U16}, {"dance_version", U16},
      {"dance_name", U8, 8}, {"dance_md5", U8, 16}, {"product_id", U8, 16}, {"aux_token", U8},
      {"time_token", U8}, {"battery_volumn", U8}, {"formation_status", U8}, {"rgb_status", U8},
      {"acc_clibration_status", U8}, {"mag_clibration_status", U8}, {"temperature", I8},
      {"block_status", U8}, {"drone_status", U8}}},
    {208, "FORMATION_CMD", 118,
     {{"param1", I16}, {"param2", I16}, {"param3", I32}, {"param4", I32}, {"x", I16, 0, "0.01m"},
      {"y", I16, 0, "0.01m"}, {"z", I16, 0, "0.01m"}, {"yaw", I16, 0, "0.01 degree"}, {"start_id", U16},
      {"end_id", U16}, {"token", U16}, {"cmd", U8}, {"ack", U8}, {"type", U8}}},
    {209, "FORMATION_CMD_ACK", 158,
     {{"id", U16}, {"token", U16}, {"cmd", U8}, {"result", U8}, {"type", U8}}},
    {252, "CONSOLE", 109, {{"text", CHR, 50}}},
    {253, "STATUSTEXT", 245,
     {{"id", U32}, {"severity", U8, 0, "", nullptr, "MAV_SEVERITY"}, {"text", CHR, 50}}},
    {213, "FILE_RESPONSE_INFO", 216, {{"token", U32}, {"target_info", U8}, {"plane_id", U32}}},
    {214, "WIFI_SETS", 61,
     {{"token", U32}, {"plane_id", U16}, {"type", U8, 0, "", "wifi_type"}, {"ack", U8},
      {"ssid", U8, 20}, {"psk", U8, 20, "", nullptr, "", true}}},
    {215, "COLOR_TRACK_TARGET", 135,
     {{"fun_id", U8}, {"data_w", U32}, {"data_h", U32}, {"data", U8, 147}, {"rect_x", U32},
      {"rect_y", U32}, {"rect_w", U32}, {"rect_h", U32}}},
    {216, "COLOR_TRACK_TARGET_RET", 159,
     {{"frame_id", U64}, {"rect_x", U32}, {"rect_y", U32}, {"rect_w", U32}, {"rect_h", U32}}},
    {219, "LINE_WALKING", 195,
     {{"fun_id", U32}, {"dist", U32}, {"tv", U32}, {"way_color", U32}, {"result", U8}}},
    {227, "FILE_HEADS", 199,
     {{"token", U32}, {"file_type", U8}, {"file_size", U32}, {"plane_id", U16}, {"info", F32, 4},
      {"array", F32, 6}, {"version", U8, 3}, {"md5", U8, 16}, {"file_name", CHR, 50}}},
    {228, "PLANE_ACK", 200,
     {{"token", U8}, {"plane_id", U16}, {"cmd", U8}, {"result", U8}, {"type", U8}}},
    {229, "PLANE_COMMAND", 174,
     {{"utc", U64}, {"token", U32}, {"data", U16}, {"plane_id", U16}, {"cmd", U8}, {"ack", U8},
      {"type", U8}, {"reserve", U8}}},
    {230, "PLANE_ACK_EXTEND", 150,
     {{"token", U32}, {"plane_id", U16}, {"cmd", U8}, {"result", U8}, {"type", U8}, {"extend", CHR, 64}}},
    {231, "PLANE_STATUS", 103,
     {{"capacity", I64}, {"remaining", I64}, {"occupied", I64}, {"plane_id", U16}, {"rtp", U8},
      {"dsp", U8}, {"qr", U8}, {"video", U8}, {"laser", U8}, {"pitch", I8}, {"line", U8}, {"wifi", U8},
      {"extend", CHR, 64}}},
    {232, "BROADCAST_PLANE_STATUS", 32,
     {{"sn", CHR, 16}, {"ip", CHR, 16}, {"plane_id", U8}, {"wifi_mode", U8}, {"bind_client", U8},
      {"wifi_power", U8}}},
    {234, "QRRECOGNITE_DEAL", 208,
     {{"time_duration", F64}, {"search_radius", F32}, {"qr_size", F32}, {"run_rate", I32}, {"qr_id", I32},
      {"x_com", F32}, {"y_com", F32}, {"z_com", F32}, {"yaw_com", F32}, {"mode", U8},
      {"qr_background_grayscale", I8}, {"status", I8}}},
    {235, "COLORRECOG", 173, {{"mode", U8}, {"state", U8}, {"r", U8}, {"g", U8}, {"b", U8}}},
    {236, "CAMERA", 120,
     {{"mode", U8}, {"type", U8, 0, "", "camera_type"}, {"result", U8}, {"x", F32}, {"y", F32}, {"z", F32},
      {"angle", F32}, {"time_duration", U16}}},
  };
}

// Encoders and senders whose parameter lists depart from the constructor's.
struct ParamRow {
  const char* message;
  bool sender;
  // Replaces the default list as a whole, so a field left out here would have no parameter.
  std::vector<std::pair<const char*, const char*>> params;  // parameter, field
};

// In the encoder row token comes last yet still fills constructor argument 10. The sender row
// keeps constructor order and only renames type to target_position.
std::vector<ParamRow> param_rows() {
  return {
    // The command encoders pass the formation command's token last.
    {"FORMATION_CMD", false,
     {{"param1", "param1"}, {"param2", "param2"}, {"param3", "param3"}, {"param4", "param4"}, {"x", "x"},
      {"y", "y"}, {"z", "z"}, {"yaw", "yaw"}, {"start_id", "start_id"}, {"end_id", "end_id"},
      {"cmd", "cmd"}, {"ack", "ack"}, {"command_type", "type"}, {"token", "token"}}},
    {"FORMATION_CMD", true,
     {{"param1", "param1"}, {"param2", "param2"}, {"param3", "param3"}, {"param4", "param4"}, {"x", "x"},
      {"y", "y"}, {"z", "z"}, {"yaw", "yaw"}, {"start_id", "start_id"}, {"end_id", "end_id"},
      {"token", "token"}, {"cmd", "cmd"}, {"ack", "ack"}, {"target_position", "type"}}},
  };
}

// Encoders that are ordinary members of the codec.
const std::initializer_list<const char*> kMethodEncoders = {"STATUSTEXT"};

// Kept by hand apart from rows(), while derive() builds id_constant from the message name. A new
// message needs an entry here as well, with the same spelling and number.
constexpr IdConstant kIdConstants[] = {
    {"MAVLINK_MSG_ID_BAD_DATA", kMsgIdBadData},
    {"MAVLINK_MSG_ID_UNKNOWN", kMsgIdUnknown},
    {"MAVLINK_MSG_ID_SYSTEM_TIME", 2},
    {"MAVLINK_MSG_ID_MANUAL_CONTROL", 69},
    {"MAVLINK_MSG_ID_MANUAL_CONTROL2", 71},
    {"MAVLINK_MSG_ID_LOCAL_POSITION", 72},
    {"MAVLINK_MSG_ID_OPTITRACK", 101},
    {"MAVLINK_MSG_ID_AUTOPILOT_VERSION", 148},
    {"MAVLINK_MSG_ID_POSITION_CONTROL_SETPOINT", 170},
    {"MAVLINK_MSG_ID_APP_HEARTBEAT", 204},
    {"MAVLINK_MSG_ID_REPORT_FLIGHT_DATA", 206},
    {"MAVLINK_MSG_ID_REPORT_STATS", 207},
    {"MAVLINK_MSG_ID_FORMATION_CMD", 208},
    {"MAVLINK_MSG_ID_FORMATION_CMD_ACK", 209},
    {"MAVLINK_MSG_ID_CONSOLE", 252},
    {"MAVLINK_MSG_ID_STATUSTEXT", 253},
    {"MAVLINK_MSG_ID_FILE_RESPONSE_INFO", 213},
    {"MAVLINK_MSG_ID_WIFI_SETS", 214},
    {"MAVLINK_MSG_ID_COLOR_TRACK_TARGET", 215},
    {"MAVLINK_MSG_ID_COLOR_TRACK_TARGET_RET", 216},
    {"MAVLINK_MSG_ID_LINE_WALKING", 219},
    {"MAVLINK_MSG_ID_FILE_HEADS", 227},
    {"MAVLINK_MSG_ID_PLANE_ACK", 228},
    {"MAVLINK_MSG_ID_PLANE_COMMAND", 229},
    {"MAVLINK_MSG_ID_PLANE_ACK_EXTEND", 230},
    {"MAVLINK_MSG_ID_PLANE_STATUS", 231},
    {"MAVLINK_MSG_ID_BROADCAST_PLANE_STATUS", 232},
    {"MAVLINK_MSG_ID_QRRECOGNITE_DEAL", 234},
    {"MAVLINK_MSG_ID_COLORRECOG", 235},
    {"MAVLINK_MSG_ID_CAMERA", 236},
    {"MAVLINK_MSG_ID_LONGITUDE_LATITUDE", 237},
};

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Works in passes that build on each other: fields in constructor order, the wire permutation,
// offsets along that permutation, then the parameter lists, which need each ctor_index already
// set.
MessageDef derive(const Msg& row) {
  MessageDef d;
  d.id = row.id;
  d.name = row.name;
  d.crc_extra = static_cast<std::uint8_t>(row.crc_extra);
  d.lower_name = lower(d.name);
  d.class_name = "MAVLink_" + d.lower_name + "_message";
  d.id_constant = "MAVLINK_MSG_ID_" + d.name;

  int index = 0;
  for (const Row& r : row.fields) {
    FieldDef f;
    f.name = r.name;
    // An explicit name wins over the two fixed renames: type in PLANE_ACK becomes message_type,
    // but type in CAMERA becomes camera_type.
    if (r.param) f.param = r.param;
    else if (f.name == "id") f.param = "msg_id";
    else if (f.name == "type") f.param = "message_type";
    else f.param = f.name;
    f.type = r.type;
    f.array_length = r.len;
    f.unit = r.unit;
    f.enum_name = r.enum_name;
    f.secret = r.secret;
    f.ctor_index = index++;
    // Bytes and values part ways for char fields: in FILE_HEADS info (F32, 4) is 16 bytes and 4
    // values, while file_name (CHR, 50) is 50 bytes but one value.
    f.size = wire_width(f.type) * (f.array_length > 0 ? f.array_length : 1);
    f.count = f.is_numeric_array() ? f.array_length : 1;
    d.fields.push_back(std::move(f));
  }

  // Wire order: widest element first, constructor order among equals.
  d.wire.resize(d.fields.size());
  for (std::size_t i = 0; i < d.fields.size(); ++i) d.wire[i] = static_cast<int>(i);
  // Sorts constructor indexes, leaving d.fields in place. PLANE_ACK has one U16, plane_id, at
  // index 1 among U8 fields, so its wire becomes 1, 0, 2, 3, 4; an unstable sort could shuffle the
  // rest.
  std::stable_sort(d.wire.begin(), d.wire.end(), [&](int a, int b) {
    return wire_width(d.fields[static_cast<std::size_t>(a)].type) >
           wire_width(d.fields[static_cast<std::size_t>(b)].type);
  });

  d.orders.resize(d.fields.size());
  // In Python's struct notation this prefix means little-endian without padding, which matches the
  // offsets below being plain running sums of the sizes.
  d.format = "<";
  d.native_format = "<";
  int offset = 0;
  int value_start = 0;
  // For FILE_HEADS the offsets run 0, 4, 8, 24, 48, 50, 51, 54, 70, ending at a payload of 120
  // bytes and 34 values.
  for (std::size_t w = 0; w < d.wire.size(); ++w) {
    FieldDef& f = d.fields[static_cast<std::size_t>(d.wire[w])];
    f.wire_index = static_cast<int>(w);
    f.offset = offset;
    f.value_start = value_start;
    offset += f.size;
    value_start += f.count;
    // The inverse of d.wire: file_type in FILE_HEADS is constructor index 1 and wire position 5,
    // so orders[1] is 5.
    d.orders[static_cast<std::size_t>(f.ctor_index)] = static_cast<int>(w);
    // The two lists differ for scalars and char fields: a scalar has 1 here and 0 in
    // array_lengths, and a 50-byte char field has 1 and 50.
    d.lengths.push_back(f.count);
    d.array_lengths.push_back(f.array_length);
    if (f.array_length > 0) {
      d.has_arrays = true;
      d.format += std::to_string(f.array_length);
    }
    d.format += wire_letter(f.type);
    // Counts are left out of the native format and char is written c, so STATUSTEXT has IB50s in
    // the one and IBc in the other after the prefix.
    d.native_format += f.is_char() ? 'c' : wire_letter(f.type);
  }
  d.payload_length = static_cast<std::size_t>(offset);
  d.value_count = static_cast<std::size_t>(value_start);

  // Run once for each list, so that encoder and sender own separate copies and a parameter row can
  // replace one without touching the other.
  auto ctor_params = [&] {
    std::vector<ParamDef> p;
    for (const FieldDef& f : d.fields) p.push_back({f.param, f.ctor_index});
    return p;
  };
  d.encoder_params = ctor_params();
  d.sender_params = ctor_params();
  for (const ParamRow& pr : param_rows()) {
    if (d.name != pr.message) continue;
    std::vector<ParamDef> p;
    for (const auto& [param, field] : pr.params) {
      int idx = d.field_index(field);
      // A misspelt field in param_rows() surfaces at the first use of the table, not at compile
      // time. Through find_message(), which is noexcept, it ends the program.
      if (idx < 0) throw std::logic_error("parameter row names an unknown field");
      p.push_back({param, idx});
    }
    (pr.sender ? d.sender_params : d.encoder_params) = std::move(p);
  }
  for (const char* name : kMethodEncoders)
    if (d.name == name) d.encoder_is_method = true;
  return d;
}

// A function-local static is initialised once even when several threads arrive together. The
// vector is not changed afterwards, which lets find_message() keep pointers to its elements.
const std::vector<MessageDef>& table() {
  // Never destroyed: a link thread left running at the process's end may still decode.
  static const std::vector<MessageDef>* t = new std::vector<MessageDef>([] {
    std::vector<MessageDef> v;
    for (const Msg& row : rows()) v.push_back(derive(row));
    return v;
  }());
  return *t;
}

}  // namespace

// The spelling matters beyond display, because derive_crc_extra() feeds these strings into the
// CRC.
std::string_view wire_type_name(WireType t) noexcept {
  switch (t) {
    case WireType::UInt8: return "uint8_t";
    case WireType::Int8: return "int8_t";
    case WireType::UInt16: return "uint16_t";
    case WireType::Int16: return "int16_t";
    case WireType::UInt32: return "uint32_t";
    case WireType::Int32: return "int32_t";
    case WireType::UInt64: return "uint64_t";
    case WireType::Int64: return "int64_t";
    case WireType::Float: return "float";
    case WireType::Double: return "double";
    case WireType::Char: return "char";
  }
  return "";
}

// Depends on ctor_index being the position in fields, so derive() calls it only after filling
// them. Names are compared exactly, case included.
int MessageDef::field_index(std::string_view field_name) const noexcept {
  for (const FieldDef& f : fields)
    if (f.name == field_name) return f.ctor_index;
  return -1;
}

std::span<const MessageDef> all_messages() { return table(); }

const MessageDef* find_message(int id) noexcept {
  // The empty initialiser leaves each slot null until a row claims it, so an unused id such as 3
  // yields nullptr.
  static const std::array<const MessageDef*, 256> by_id = [] {
    std::array<const MessageDef*, 256> a{};
    for (const MessageDef& d : table()) a[static_cast<std::size_t>(d.id)] = &d;
    return a;
  }();
  // Has to come before the cast, since the pseudo identifiers -1 and -2 would turn into huge
  // indexes.
  if (id < 0 || id > 255) return nullptr;
  return by_id[static_cast<std::size_t>(id)];
}

const MessageDef* find_message(std::string_view name) noexcept {
  for (const MessageDef& d : table())
    if (d.name == name) return &d;
  return nullptr;
}

std::span<const IdConstant> id_constants() { return kIdConstants; }

// For STATUSTEXT the CRC runs over "STATUSTEXT uint32_t id uint8_t severity char text ", trailing
// space included, and then the byte 50.
std::uint8_t derive_crc_extra(const MessageDef& def) {
  tarvik::system::X25Crc crc;
  crc.accumulate(def.name);
  crc.accumulate(std::string_view(" "));
  for (std::size_t w = 0; w < def.wire.size(); ++w) {
    const FieldDef& f = def.wire_field(w);
    crc.accumulate(wire_type_name(f.type));
    crc.accumulate(std::string_view(" "));
    crc.accumulate(f.name);
    crc.accumulate(std::string_view(" "));
    // The length goes in as one raw byte, not as digits; a scalar adds nothing.
    if (f.array_length > 0) crc.accumulate(static_cast<std::uint8_t>(f.array_length));
  }
  // Folds 16 bits into 8: a CRC of 0x1234 gives 0x34 ^ 0x12 = 0x26.
  return static_cast<std::uint8_t>((crc.crc() & 0xFF) ^ (crc.crc() >> 8));
}

}  // namespace tarvik::orvo::mavlink
