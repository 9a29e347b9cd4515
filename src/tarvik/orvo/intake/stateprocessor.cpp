/*
 * Turns a decoded message into its effect: a stored message, a printed line, a learned id or a
 * reply for the hub. A constant table ties each message id to an action and, for replies, to the
 * fields to copy; run_processor() switches on that action. StateProcessors indexes the listed
 * MAVLink rows by id, so process() is a lookup and a call, and an empty result means no reply.
 * Replies are built only after reply_wanted() agrees. With a link, messages and learned ids go to
 * its LinkDrone; the battery limits are shared by the process and guarded by a mutex.
 */
#include "tarvik/orvo/intake/stateprocessor.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "tarvik/core/diag.hpp"
#include "tarvik/orvo/intake/link_drone.hpp"
#include "tarvik/orvo/commands/runtime_config.hpp"
#include "tarvik/system/datacenter/datacenter.hpp"

namespace tarvik::orvo {

namespace {

using K = ProcessorKey;
using A = ProcessorAction;
using S = SysState;

// In these tables the first name is the key in the reply and the second the message field it is
// read from.
constexpr PayloadField kFormationRequest[] = {{"target_info", "target_info"}, {"dance_id", "dance_id"}};
constexpr PayloadField kPhotoresponse[] = {
    {"extend", "extend"}, {"token", "token"}, {"result", "result"}, {"type", "type"}, {"cmd", "cmd"}};
// The drone's id travels under "plane_id": the message's field `id`.
constexpr PayloadField kFormationAck[] = {
    {"plane_id", "id"}, {"token", "token"}, {"result", "result"}, {"type", "type"}, {"cmd", "cmd"}};
// Unlike the acknowledgement above, this message has a field that is itself called `plane_id`.
constexpr PayloadField kSysResponse[] = {{"plane_id", "plane_id"}, {"target_info", "target_info"}};
constexpr PayloadField kCamera[] = {{"mode", "mode"}, {"type", "type"}, {"result", "result"}, {"x", "x"},
                                    {"y", "y"},       {"z", "z"},       {"angle", "angle"},   {"time_duration", "time_duration"}};
constexpr PayloadField kQrDeal[] = {{"time_duration", "time_duration"},
                                    {"yaw_com", "yaw_com"},
                                    {"search_radius", "search_radius"},
                                    {"run_rate", "run_rate"},
                                    {"qr_id", "qr_id"},
                                    {"x_com", "x_com"},
                                    {"y_com", "y_com"},
                                    {"z_com", "z_com"},
                                    {"mode", "mode"},
                                    {"qr_background_grayscale", "qr_background_grayscale"},
                                    {"status", "status"}};
// `state` is derived and added after these.
constexpr PayloadField kColor[] = {{"r", "r"}, {"g", "g"}, {"b", "b"}};
constexpr PayloadField kWalking[] = {{"result", "result"}};
constexpr PayloadField kPlaneAck[] = {{"result", "result"}, {"cmd", "cmd"}, {"type", "type"}};
// The UWB module's state: the frame itself, its mode, then the stations' x, y and z coordinates.
constexpr PayloadField kUwbState[] = {
    {"uwbstate", ""}, {"translatemode", "translate_mode"},
    {"X0", "a0_x"},   {"X1", "a1_x"},  {"X2", "a2_x"},  {"X3", "a3_x"},
    {"Y0", "a0_y"},   {"Y1", "a1_y"},  {"Y2", "a2_y"},  {"Y3", "a3_y"},
    {"Z0", "a0_z"},   {"Z1", "a1_z"},  {"Z2", "a2_z"},  {"Z3", "a3_z"}};

// Builds a row that answers with the fields in `p`. The action can be replaced for a reply that
// needs more than copied fields, as PLANE_ColorRecog does.
constexpr StateProcessorRow reply(std::string_view name, int id, int place, SysState kind, std::span<const PayloadField> p,
                             ProcessorAction action = A::Reply) {
  return StateProcessorRow{name, K::Mavlink, id, place, action, {}, kind, p};
}
// Builds a row that only stores the message under `kind`; its reply kind is left at the default
// and is not read for this action.
constexpr StateProcessorRow store(std::string_view name, int id, int place, std::string_view kind) {
  return StateProcessorRow{name, K::Mavlink, id, place, A::Store, kind, {}, {}};
}
// Same as reply(), but keyed as UWB, whose small ids would otherwise meet MAVLink ids: 2 is both
// UwbStateSP and SYSTEM_TIME_SP.
constexpr StateProcessorRow uwb_reply(std::string_view name, int id, int place, SysState kind,
                                     std::span<const PayloadField> p) {
  return StateProcessorRow{name, K::Uwb, id, place, A::Reply, {}, kind, p};
}
// Builds a row that prints a fixed line and neither stores nor replies.
constexpr StateProcessorRow announce(std::string_view name, ProcessorKey key, int id, int place, std::string_view line) {
  return StateProcessorRow{name, key, id, place, A::Announce, {}, {}, {}, line};
}
// Builds a row whose action has its own code. `kind` matters only for actions that read the row's
// reply kind, such as Heartbeat.
constexpr StateProcessorRow other(std::string_view name, ProcessorKey key, int id, int place, ProcessorAction action,
                             SysState kind = {}) {
  return StateProcessorRow{name, key, id, place, action, {}, kind, {}};
}

// Declaration order; the places give the order of the two dispatch lists.
const StateProcessorRow kRows[] = {
    reply("FormationRequestInfoSP", 173, 0, S::M_Dance_GetFormationRequest, kFormationRequest),
    other("FirmwareHeadsSP", K::Mavlink, 184, 0, A::Nothing),
    other("HeartbeatSP", K::Mavlink, 207, 2, A::Heartbeat, S::P_State_GetHeartbeat),
    other("Plane_REPORT_FLIGHT_DATA", K::Mavlink, 206, 1, A::FlightData, S::P_State_Plight_Data),
    reply("PhotoresponseSP", 230, 12, S::P_State_Photoresponse, kPhotoresponse),
    reply("FormationAckSP", 209, 3, S::P_Ack_GetFormation, kFormationAck),
    reply("PSysResponseSP", 213, 0, S::P_Sys_Response, kSysResponse),
    other("BROADCAST_PLANE_STATUS", K::Mavlink, 232, 5, A::LearnBindClient),
    other("PLANE_STATUS", K::Mavlink, 231, 4, A::LearnDroneId),
    reply("PLANE_CAMERA", 236, 6, S::P_State_CAMERA, kCamera),
    reply("PLANE_QRRecognite_Deal", 234, 7, S::P_State_QRRecognite_Deal, kQrDeal),
    reply("PLANE_ColorRecog", 235, 8, S::P_State_ColorRecog, kColor, A::ColorReply),
    other("mavlink_statustext_t", K::Mavlink, 253, 9, A::StatusText),
    reply("mavlink_WALKING", 219, 10, S::P_State_WALKING, kWalking),
    reply("mavlink_MSG_ID_PLANE_ACK", 228, 11, S::P_State_MSG_ID_PLANE_ACK, kPlaneAck),
    store("SYSTEM_TIME_SP", 2, 13, "system_time"),
    store("MANUAL_CONTROL_SP", 69, 14, "manual_control"),
    store("MANUAL_CONTROL2_SP", 71, 15, "manual_control2"),
    store("LOCAL_POSITION_SP", 72, 16, "local_position"),
    store("OPTITRACK_SP", 101, 17, "optitrack"),
    store("AUTOPILOT_VERSION_SP", 148, 18, "autopilot_version"),
    store("POSITION_CONTROL_SETPOINT_SP", 170, 19, "position_setpoint"),
    store("APP_HEARTBEAT_SP", 204, 20, "app_heartbeat"),
    store("FORMATION_CMD_SP", 208, 21, "formation_cmd"),
    store("FILE_RESPONSE_INFO_SP", 213, 22, "file_response"),
    store("WIFI_SETS_SP", 214, 23, "wifi_sets"),
    store("COLOR_TRACK_TARGET_SP", 215, 24, "color_track_target"),
    store("COLOR_TRACK_TARGET_RET_SP", 216, 25, "color_track_result"),
    store("FILE_HEADS_SP", 227, 26, "file_heads"),
    store("PLANE_COMMAND_SP", 229, 27, "plane_command"),
    // Id 237 has no message in the dialect: its frames decode as unknown messages, so this
    // row never runs from the intake.
    store("LONGITUDE_LATITUDE_SP", 237, 28, "gps_coords"),
    store("CONSOLE_SP", 252, 29, "console"),
    other("UwbHeartBeatSP", K::Uwb, 1, 1, A::Nothing),
    uwb_reply("UwbStateSP", 2, 2, S::U_State_Get, kUwbState),
    announce("UwbLocationResponse", K::Uwb, 3, 3, "get location response"),
};

// The host's `a < b` for the values a message and a configuration hold.
bool less(const Value& a, const Value& b) {
  // A value that is not a number raises the same error text as Python's `<`, so a wrongly typed
  // limit or reading is reported and not silently compared.
  if (!a.is_number() || !b.is_number()) {
    throw TypeError(std::string("'<' not supported between instances of '") + a.type_name() + "' and '" +
                    b.type_name() + "'");
  }
  // Integers are compared exactly when neither is a BigInt: 2^53 and 2^53 + 1 stay different,
  // while as doubles they would be equal. Mixed and big values go through float.
  if (a.is_int() && b.is_int() && a.kind() != Value::Kind::BigInt && b.kind() != Value::Kind::BigInt)
    return a.as_int() < b.as_int();
  return a.to_float() < b.to_float();
}

// Copies the row's fields into a map under their reply keys. An entry that stands for the message
// itself gets an empty Value as a placeholder, since a message is not a Value.
Value payload(const StateProcessorRow& row, const ReceivedMessage& msg) {
  Map data;
  for (const PayloadField& p : row.payload) data.set(Value(p.key), p.is_message() ? Value() : msg.field(p.field));
  return Value(std::move(data));
}

// The time is the moment the reply is built, not a time carried by the message.
std::optional<system::State> reply_state(SysState kind, Value data) {
  return system::State{kind, std::move(data), system::wall_time()};
}

// Stores the data, then looks at the battery. A critical level prints a line for each message and
// may reply; a warning prints once and does not reply; a normal level does nothing more.
std::optional<system::State> flight_data(const ReceivedMessage& msg) {
  // Stored before the battery is judged, so the data is kept even if the comparison raises an
  // error.
  msg.store(system::DataCenter::kFlightData);
  BatteryWatch& watch = battery_watch();
  Value battery = msg.field("battery_volumn");
  const BatteryWatch::Level level = watch.level(battery);
  if (level == BatteryWatch::Level::Critical) {
    diag::line("[CRITICAL] Battery at " + battery.str() + "% - landing recommended!");
    // The line above is printed whether or not a reply is wanted.
    if (!msg.reply_wanted(S::P_State_Plight_Data)) return std::nullopt;
    return reply_state(S::P_State_Plight_Data, Value::map({{"battery_critical", true}, {"battery_percent", battery}}));
  }
  if (level == BatteryWatch::Level::Warning) {
    // Each drone of a link warns once; the process-wide flag keeps its meaning for its readers.
    LinkDrone* drone = msg.drone();
    // With a link the drone's own record decides whether this is the first warning, so one drone's
    // warning does not silence another's. Without a link the process-wide record decides.
    const bool first = drone ? drone->take_battery_warning(watch.arming()) : watch.take_warning();
    if (drone && first) watch.set_warning_emitted(true);
    if (first) diag::line("[WARNING] Battery at " + battery.str() + "%");
  }
  return std::nullopt;
}

// Stores the heartbeat in every case and replies only if asked to. The reply carries four values
// picked by hand, as one of them may be absent.
std::optional<system::State> heartbeat(const StateProcessorRow& row, const ReceivedMessage& msg) {
  msg.store(system::DataCenter::kHeartbeat);
  if (!msg.reply_wanted(row.reply)) return std::nullopt;
  Map data;
  data.set("drone_status", msg.field("drone_status"));
  data.set("block_status", msg.field("block_status"));
  data.set("battery_volumn", msg.field("battery_volumn"));
  // A message without this field gives an empty value here, so the key is present in the reply
  // either way.
  data.set("drone_id", msg.find_field("drone_id").value_or(Value()));
  return reply_state(row.reply, Value(std::move(data)));
}

// A link learns from its own drone; the process-wide value is learned too, for its readers.
// The line is printed once per link (once per process without a link).
std::optional<system::State> learn_drone_id(const ReceivedMessage& msg) {
  Value id = msg.field("plane_id");
  bool said = runtime_values().set_if("drone_id", id, &drone_id_unknown);
  // With a link its own answer replaces the process-wide one, so the line appears for each link
  // even if another link had already set the shared value. An id that is not an integer is not
  // learned by the link.
  if (LinkDrone* drone = msg.drone()) said = id.is_int() && drone->learn_drone_id(id.to_int64());
  if (said) diag::masked_line(secrets::masked_escaped(msg.text()));
  return std::nullopt;
}

// Works like learn_drone_id() for the bind client: the shared value is tried first, then the
// link's drone, whose answer decides whether the line is printed.
std::optional<system::State> learn_bind_client(const ReceivedMessage& msg) {
  Value client = msg.field("bind_client");
  bool said = runtime_values().set_if("bind_client", client, &bind_client_unknown);
  if (LinkDrone* drone = msg.drone()) said = client.is_int() && drone->learn_bind_client(client.to_int64());
  if (said) diag::masked_line(secrets::masked_escaped(msg.text()));
  return std::nullopt;
}

// A missing text or severity is replaced by a default, so the line is printed for a message
// without them too.
std::optional<system::State> status_text(const ReceivedMessage& msg) {
  Value text = msg.find_field("text").value_or(Value("Unknown status"));
  Value severity = msg.find_field("severity").value_or(Value(0));
  diag::masked_line("[STATUSTEXT] Severity " + severity.str() + ": " + secrets::masked_escaped(text.str()));
  // Kept for the link's readers of its drone's texts (masked there).
  if (LinkDrone* drone = msg.drone()) drone->add_text(severity.is_int() ? severity.to_int64() : 0, text.str());
  return std::nullopt;
}

}  // namespace

// Looks the name up in the message definition and uses its index in the field values. A message
// without a definition, an unknown name and an index beyond the stored values all give nullopt, so
// a short field list is never read past its end.
std::optional<Value> ReceivedCppMessage::find_field(std::string_view name) const {
  if (!m_->def) return std::nullopt;
  int i = m_->def->field_index(name);
  if (i < 0 || static_cast<std::size_t>(i) >= m_->fields.size()) return std::nullopt;
  return m_->fields[static_cast<std::size_t>(i)];
}

// With a link the message goes to that drone's own store, so several drones do not overwrite each
// other; without one it goes to the process-wide store under the plane. Both take the shared
// pointer.
void ReceivedCppMessage::store(std::string_view kind) const {
  if (drone_) drone_->store_received(kind, m_);
  else system::DataCenter::instance().store_received(system::DataCenter::kPlane, kind, m_);
}

// Lets a processor skip building a reply that has no taker. Replies switched off means no; no hub
// at all means yes, as the caller then gets the result directly; with a hub there must be a slot
// for the kind.
bool ReceivedCppMessage::reply_wanted(SysState kind) const {
  if (!replies_) return false;
  return !hub_ || hub_->slot(kind) != nullptr;
}

std::span<const StateProcessorRow> processor_rows() { return kRows; }

// A linear search that returns a pointer into the constant table, so it stays valid as long as the
// program runs. Names are compared exactly, and an unknown one gives nullptr.
const StateProcessorRow* find_processor_row(std::string_view name) noexcept {
  for (const StateProcessorRow& r : kRows)
    if (r.name == name) return &r;
  return nullptr;
}

// Does what the row's action says. A returned state is the reply for the hub; the storing,
// learning and printing actions work by side effect and return nullopt.
std::optional<system::State> run_processor(const StateProcessorRow& row, const ReceivedMessage& msg) {
  switch (row.action) {
    case A::Nothing: return std::nullopt;
    case A::FlightData: return flight_data(msg);
    case A::Heartbeat: return heartbeat(row, msg);
    case A::Reply:
      // Asked before payload(), so that no fields are read for a reply that has no taker.
      if (!msg.reply_wanted(row.reply)) return std::nullopt;
      return reply_state(row.reply, payload(row, msg));
    case A::ColorReply: {
      if (!msg.reply_wanted(row.reply)) return std::nullopt;
      Value data = payload(row, msg);
      // The number becomes a truth value that is true only for 1: a state of 2 gives false, just
      // as 0 does.
      data.set("state", Value(msg.field("state") == Value(1)));
      return reply_state(row.reply, std::move(data));
    }
    case A::LearnDroneId: return learn_drone_id(msg);
    case A::LearnBindClient: return learn_bind_client(msg);
    case A::StatusText: return status_text(msg);
    case A::Store:
      msg.store(row.store_kind);
      return std::nullopt;
    case A::Announce:
      diag::line(row.line);
      return std::nullopt;
  }
  return std::nullopt;
}

// Starts from the defaults of a fresh BatteryConfig, so there are usable limits before refresh()
// is first called.
BatteryWatch::BatteryWatch() {
  config::BatteryConfig defaults;
  warning_ = Value(defaults.warning_threshold);
  critical_ = Value(defaults.critical_threshold);
}

Value BatteryWatch::warning_threshold() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return warning_;
}

Value BatteryWatch::critical_threshold() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return critical_;
}

// Both limits are read under one lock, so no setter can change one between the two reads, as could
// happen with two separate getter calls.
std::pair<Value, Value> BatteryWatch::thresholds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {warning_, critical_};
}

// Critical is tested first, since a very low battery is under both limits. Both comparisons are
// strict: with limits 20 and 10, a battery of 9 is critical, 10 to 19 warn and 20 is normal. The
// lock covers both comparisons and is released if less() throws.
BatteryWatch::Level BatteryWatch::level(const Value& battery) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (less(battery, critical_)) return Level::Critical;
  return less(battery, warning_) ? Level::Warning : Level::Normal;
}

void BatteryWatch::set_warning_threshold(Value v) {
  std::lock_guard<std::mutex> lock(mutex_);
  warning_ = std::move(v);
}

void BatteryWatch::set_critical_threshold(Value v) {
  std::lock_guard<std::mutex> lock(mutex_);
  critical_ = std::move(v);
}

// Takes over new limits and clears the warning flag, so that a warning given under the old limits
// does not count for the new ones. The setters lock the mutex themselves, and it is not recursive,
// so it must not be held here.
void BatteryWatch::refresh(const config::BatteryConfig& battery) {
  set_warning_threshold(Value(battery.warning_threshold));
  set_critical_threshold(Value(battery.critical_threshold));
  set_warning_emitted(false);
}

// Made at the first call; the function-local static makes sure that threads calling at the same
// time share a single object.
BatteryWatch& battery_watch() {
  static BatteryWatch* watch = new BatteryWatch();  // read by intake threads until the process ends
  return *watch;
}

// Builds a table from the MAVLink rows with a place above 0, with `make` giving the handler for
// each. Rows at place 0 stay out: id 213 belongs to PSysResponseSP at place 0 and to
// FILE_RESPONSE_INFO_SP at 22, so the table stores the message as a file response. The UWB rows
// are left out by their key.
StateProcessors StateProcessors::listed(const std::function<Handler(const StateProcessorRow&)>& make) {
  StateProcessors t;
  std::vector<const StateProcessorRow*> listed;
  for (const StateProcessorRow& r : kRows)
    if (r.key == K::Mavlink && r.list_place > 0) listed.push_back(&r);
  // The place decides and not the order of declaration, since the loop below gives an id to the
  // first row it meets.
  std::sort(listed.begin(), listed.end(), [](auto* a, auto* b) { return a->list_place < b->list_place; });
  for (const StateProcessorRow* r : listed) {
    if (t.find(r->id)) continue;  // the first listed class of an id wins
    t.set(r->id, make(*r));
  }
  return t;
}

// The table used when nothing else is set up, built once and kept until the process ends. Each
// handler holds a pointer to its row, which stays valid because the rows are static.
const StateProcessors& StateProcessors::standard() {
  static const StateProcessors* table = new StateProcessors(listed([](const StateProcessorRow& r) -> Handler {
    return [row = &r](const ReceivedMessage& m) { return run_processor(*row, m); };
  }));
  return *table;
}

// Replaces the handler of an id. Ids run from 0 to 255, one byte, and others raise ValueError
// before the array is touched. An empty handler takes the id out of the table again, as find()
// reports it as absent.
void StateProcessors::set(int msg_id, Handler handler) {
  if (msg_id < 0 || msg_id > 255) throw ValueError("message id out of range: " + std::to_string(msg_id));
  handlers_[static_cast<std::size_t>(msg_id)] = std::move(handler);
}

// An id out of range is treated like one without a handler and does not throw, unlike in set().
// The pointer leads into the table itself, so a later set() for the same id changes what it points
// to.
const StateProcessors::Handler* StateProcessors::find(std::int64_t msg_id) const noexcept {
  if (msg_id < 0 || msg_id > 255) return nullptr;
  const Handler& h = handlers_[static_cast<std::size_t>(msg_id)];
  return h ? &h : nullptr;
}

// An id without a handler gives the same empty result as a handler that has no reply, so the
// caller cannot tell the two apart from the result; find() can.
std::optional<system::State> StateProcessors::process(std::int64_t msg_id, const ReceivedMessage& msg) const {
  const Handler* h = find(msg_id);
  if (!h) return std::nullopt;
  return (*h)(msg);
}

}  // namespace tarvik::orvo
