/*
 * Answers two kinds of question for the control server: which address this host has on a given
 * network, and how a method name maps to a device task. The address functions read the interface
 * rows, either from the system or from a provider installed beforehand, and filter them by family
 * and text. The table functions build their rows on first use and then hand out views into static
 * storage. A row pairs the parameters a caller passes with the entries that go to the task, and an
 * entry finds its parameter by name, so the two lists have to agree. A separate locked counter
 * numbers the requests.
 */
#include "tarvik/orvo/controlserver.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "tarvik/core/errors.hpp"

namespace tarvik::orvo {

// --- host interfaces ----------------------------------------------------------------------

namespace {

// Held just long enough to copy or replace g_provider, not while a provider runs.
std::mutex g_provider_mutex;
// Empty means that the host's own enumeration is used.
InterfaceProvider g_provider;

// The system list has one node per address, so an interface with an IPv4 and an IPv6 address
// yields two rows with the same name. The strings are copied into the rows, which lets the list be
// freed before returning.
std::vector<InterfaceAddress> host_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw OSError(errno);
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    // Must come before the family is read, because an interface without an address has a null
    // pointer here.
    if (!a->ifa_addr) continue;
    InterfaceAddress row;
    row.name = a->ifa_name ? a->ifa_name : "";
    row.family = a->ifa_addr->sa_family;
    // Large enough for the longest IPv6 text, so IPv4 fits too. The zero fill leaves the address
    // empty for the other families, which neither branch below converts.
    char text[INET6_ADDRSTRLEN] = {};
    if (row.family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (row.family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    }
    row.address = text;
    out.push_back(std::move(row));
  }
  ::freeifaddrs(list);
  return out;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, and a plain char above 127 may be negative.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The provider is copied under the lock and called after it is released, so a slow enumeration
// holds up nobody and a provider may itself call set_interface_provider without deadlocking.
std::vector<InterfaceAddress> interface_addresses() {
  InterfaceProvider provider;
  {
    std::lock_guard<std::mutex> lock(g_provider_mutex);
    provider = g_provider;
  }
  return provider ? provider() : host_addresses();
}

// Applies from the next enumeration on; a call that has already taken its copy finishes with the
// former provider.
void set_interface_provider(InterfaceProvider provider) {
  std::lock_guard<std::mutex> lock(g_provider_mutex);
  g_provider = std::move(provider);
}

// Purely textual: "a.b.c.7" gives "a.b.c", and nothing checks that the fields are numbers.
std::string network_prefix(std::string_view address) {
  auto dot = address.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(address.substr(0, dot));
}

std::optional<std::int64_t> bind_client_on(std::string_view prefix, std::span<const InterfaceAddress> addresses) {
  // The added dot makes the match end on a field boundary: prefix "a.b.1" accepts "a.b.1.7" but
  // not "a.b.10.7". An empty prefix becomes ".", which no dotted IPv4 text begins with, so it
  // finds nothing.
  const std::string head = std::string(prefix) + ".";
  for (const InterfaceAddress& a : addresses) {
    if (a.family != AF_INET || !a.address.starts_with(head)) continue;
    // The first match decides, even when its last field is no number.
    std::string_view last = std::string_view(a.address).substr(a.address.rfind('.') + 1);
    std::int64_t octet = 0;
    // from_chars stops at the first character that is not part of the number and still reports
    // success, so the end has to be compared as well: "7x" would otherwise count as 7.
    auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), octet);
    if (ec != std::errc() || end != last.data() + last.size() || last.empty()) return std::nullopt;
    return octet;
  }
  return std::nullopt;
}

// A failed enumeration and a missing match both come back as nullopt, so the caller cannot tell
// them apart.
std::optional<std::int64_t> detect_bind_client(std::string_view prefix) {
  try {
    std::vector<InterfaceAddress> addresses = interface_addresses();
    return bind_client_on(prefix, addresses);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The lowered copy serves the comparison alone; the name is returned in the system's own spelling.
// With several matches the earliest row wins.
std::optional<std::pair<std::string, std::string>> find_wifi_ip(std::span<const InterfaceAddress> addresses) {
  for (const InterfaceAddress& a : addresses) {
    if (a.family != AF_INET) continue;
    std::string name = lower(a.name);
    if (name.find("wi-fi") != std::string::npos || name.find("wlp2s0") != std::string::npos)
      return std::make_pair(a.name, a.address);
  }
  return std::nullopt;
}

// --- token --------------------------------------------------------------------------------

ServerToken& ServerToken::instance() {
  static ServerToken* t = new ServerToken;  // never destroyed: callable until the very end
  return *t;
}

// Advancing and reading under one lock keeps two threads from drawing the same number in one
// round. From the initial 0 the first result is 1; 254 gives 255, and 255 gives 1, so 0 is never
// handed out.
int ServerToken::get_token() {
  std::lock_guard<std::mutex> lock(mutex_);
  token_ = token_ >= 255 ? 1 : token_ + 1;
  return token_;
}

// Gives 0 until the first get_token(). Another thread may advance the counter right after this
// returns, so the result does not reserve a number.
int ServerToken::last() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return token_;
}

// --- tables -------------------------------------------------------------------------------

namespace {

using U = UserTask;

// The absent default is what marks a parameter as required.
ServerParam req(std::string_view name) { return {name, std::nullopt}; }
ServerParam opt(std::string_view name, Value v) { return {name, std::move(v)}; }
// `key` is the name the task sees and `from` the caller's parameter: arg("time", "duration")
// delivers the caller's duration as "time".
ServerEntry arg(std::string_view key, std::string_view from) { return {key, EntrySource::Arg, from, Value()}; }
ServerEntry arg(std::string_view key) { return arg(key, key); }
// Just marks the entry for integer conversion; the value is converted when the entries are filled,
// not here.
ServerEntry int_arg(std::string_view key) { return {key, EntrySource::IntArg, key, Value()}; }
// Has no source parameter, so a caller cannot override the value.
ServerEntry fixed(std::string_view key, Value v) { return {key, EntrySource::Const, {}, std::move(v)}; }

// "_token" and "plane_id" 1, then `rest`.
std::vector<ServerEntry> addressed(std::vector<ServerEntry> rest) {
  // The first entry draws on a parameter called "token", so a row built with this helper must
  // declare one; with_tail does that.
  std::vector<ServerEntry> out{arg("_token", "token"), fixed("plane_id", 1)};
  for (auto& e : rest) out.push_back(std::move(e));
  return out;
}

// Parameters `first`, then token = 0 and, when asked, blocking = true and speed = 100.
std::vector<ServerParam> with_tail(std::vector<ServerParam> first, bool blocking, bool speed = false) {
  // The order of the pushes is the order of the parameters: a move with distance and led ends up
  // as distance, led, token, blocking, speed.
  first.push_back(opt("token", 0));
  if (blocking) first.push_back(opt("blocking", true));
  if (speed) first.push_back(opt("speed", 100));
  return first;
}

// Names and keys are views of string literals, which live as long as the program, so rows can be
// copied and moved freely. A new row must not take its name from a temporary string.
std::vector<CommandMethod> build_command_methods() {
  std::vector<CommandMethod> rows;
  auto add = [&rows](CommandMethod m) { rows.push_back(std::move(m)); };
  // Entries that many rows share; each row receives its own copy.
  const ServerEntry led = arg("led"), blocking = arg("blocking"), speed = arg("speed");

  // Flight, LED colour and obstacle mode.
  add({"single_fly_lamplight", with_tail({req("r"), req("g"), req("b"), req("duration"), req("mode")}, false),
       U::S_Fly_Lamplight, addressed({arg("r"), arg("g"), arg("b"), arg("mode"), arg("time", "duration")})});
  // The outcome is written out because the guard follows it in the aggregate. With defaults alone,
  // a call sends height 100, flags 0 and blocking true.
  add({"single_fly_takeoff", {req("led"), opt("height", 100), opt("flags", 0), opt("token", 0), opt("blocking", true)},
       U::S_Fly_Takeoff, addressed({arg("height"), led, arg("flags"), blocking}), ServerOutcome::Task,
       ServerGuard::ReadyTakeoff});
  add({"single_fly_touchdown", with_tail({req("led")}, true), U::S_Fly_Touchdown, addressed({led, blocking})});
  // These four differ in name and task alone, so one loop gives them the same parameters and
  // entries.
  const std::pair<std::string_view, U> moves[] = {{"single_fly_forward", U::S_Fly_Forward},
                                                  {"single_fly_back", U::S_Fly_Back},
                                                  {"single_fly_left", U::S_Fly_Left},
                                                  {"single_fly_right", U::S_Fly_Right}};
  for (const auto& [name, task] : moves)
    add({name, with_tail({req("distance"), req("led")}, true, true), task,
         addressed({arg("distance"), led, blocking, speed})});
  for (const auto& [name, task] : {std::pair{"single_fly_up", U::S_Fly_Up}, std::pair{"single_fly_down", U::S_Fly_Down}})
    add({name, with_tail({req("height"), req("led")}, true, true), task, addressed({arg("height"), led, blocking, speed})});
  // Turns take no speed, unlike the straight moves above.
  for (const auto& [name, task] :
       {std::pair{"single_fly_turnleft", U::S_Fly_TurnLeft}, std::pair{"single_fly_turnright", U::S_Fly_TurnRight}})
    add({name, with_tail({req("angle"), req("led")}, true), task, addressed({arg("angle"), led, blocking})});
  add({"single_fly_radius_around", with_tail({req("radius"), req("led")}, true), U::S_Fly_RadiusAround,
       addressed({arg("radius"), led, blocking})});
  // The caller gives direction first while the entries put it last; this is harmless because
  // entries are matched by name.
  add({"single_fly_curvilinearFlight", with_tail({req("direction"), req("x"), req("y"), req("z"), req("led")}, true),
       U::S_Fly_CurvilinearFlight, addressed({arg("x"), arg("y"), arg("z"), arg("direction"), led, blocking})});
  add({"single_fly_autogyration360", with_tail({req("num"), req("led")}, true), U::S_Fly_TurnLeft360,
       addressed({arg("num"), led, blocking})});
  // The caller's duration travels under the key "time", as in the lamplight row.
  add({"single_fly_hover_flight", with_tail({req("duration"), req("led")}, true), U::S_Fly_HoverFlight,
       addressed({arg("time", "duration"), led, blocking})});
  add({"single_fly_bounce", with_tail({req("frequency"), req("height"), req("led")}, true), U::S_Fly_Bounce,
       addressed({arg("height"), arg("frequency"), led, blocking})});
  add({"single_fly_straight_flight", with_tail({req("x"), req("y"), req("z"), req("led")}, true, true),
       U::S_Fly_StraightFlight, addressed({arg("x"), arg("y"), arg("z"), led, blocking, speed})});
  // Has no blocking parameter, and its outcome says whether the frame went out, not how the task
  // ended.
  add({"single_fly_barrier_aircraft", with_tail({req("mode")}, false), U::S_Fly_Barrier_aircraft,
       addressed({arg("mode")}), ServerOutcome::Sent});
  // Direction is passed on as an entry here, whereas the three flips below have a task each and
  // take no direction.
  add({"single_fly_somersault", with_tail({req("direction"), req("led")}, true), U::S_Fly_FlipForward,
       addressed({arg("direction"), led, blocking})});
  for (const auto& [name, task] : {std::pair{"single_fly_flip_back", U::S_Fly_FlipBack},
                                   std::pair{"single_fly_flip_left", U::S_Fly_FlipLeft},
                                   std::pair{"single_fly_flip_right", U::S_Fly_FlipRight}})
    add({name, with_tail({}, true), task, addressed({fixed("led", 0), blocking})});

  // Device command, arming, LEDs and settings.
  add({"Plane_Linux_cmd", {req("cmd"), req("ack"), req("mode"), req("data"), req("reserve")}, U::S_Fly_Linux_cmd,
       {fixed("_token", 0), {"plane_id", EntrySource::DroneIdOr1, {}, Value()}, arg("cmd"), arg("ack"),
        arg("type", "mode"), arg("data"), arg("reserve")},
       ServerOutcome::Sent});
  // Arming is guarded by the ready test; disarming below has no guard, so it is not held back by
  // the drone's reported state.
  add({"plane_fly_arm", with_tail({}, false), U::S_Fly_unlock, addressed({}), ServerOutcome::Sent,
       ServerGuard::ReadyArm});
  add({"plane_fly_disarm", with_tail({}, false), U::S_Fly_lock, addressed({}), ServerOutcome::Sent});
  for (const auto& [name, task] : {std::pair{"enable_led", U::S_Fly_Enable_LED},
                                   std::pair{"disable_led", U::S_Fly_Disable_LED},
                                   std::pair{"cancel_rgb", U::S_Fly_Cancel_RGB}})
    add({name, with_tail({}, true), task, addressed({blocking})});
  add({"vertical_circle", with_tail({req("radius")}, true), U::S_Fly_Vertical_Circle,
       addressed({arg("radius"), blocking})});
  // A call with direction alone still sends the other three, as barrier_mask 63, x 0 and y 0.
  add({"set_avoidance", with_tail({req("direction"), opt("barrier_mask", 63), opt("x", 0), opt("y", 0)}, true),
       U::S_Fly_Set_Avoidance, addressed({arg("direction"), arg("barrier_mask"), arg("x"), arg("y"), blocking})});
  add({"get_product_id", with_tail({}, false), U::S_Fly_Get_Product_ID, addressed({})});
  add({"set_velocity", with_tail({req("level"), opt("horizontal_vel", 0)}, true), U::S_Fly_Set_Velocity,
       addressed({arg("level"), arg("horizontal_vel"), blocking})});
  add({"set_yawrate", with_tail({req("level")}, true), U::S_Fly_Set_Yawrate, addressed({arg("level"), blocking})});
  add({"set_rgb_brightness", with_tail({req("brightness")}, true), U::S_Fly_Set_RGB_Brightness,
       addressed({arg("brightness"), blocking})});
  add({"enable_battery_failsafe", with_tail({}, false), U::S_Fly_Enable_Battery_FS, addressed({})});
  add({"disable_battery_failsafe", with_tail({}, false), U::S_Fly_Disable_Battery_FS, addressed({})});
  // All six settings are optional but all are sent: a call that gives just velocity also sends
  // yaw_rate 0, brightness 0 and false for the three switches.
  add({"set_parameter",
       with_tail({opt("velocity", 0), opt("yaw_rate", 0), opt("brightness", 0), opt("avoidance", false),
                  opt("battery_failsafe", false), opt("fast_land", false)},
                 true),
       U::S_Fly_Set_Parameter,
       addressed({arg("velocity"), arg("yaw_rate"), arg("brightness"), arg("avoidance"), arg("battery_failsafe"),
                  arg("fast_land"), blocking})});
  add({"set_operate", with_tail({req("status")}, false), U::S_Fly_Operate, addressed({arg("status")})});
  add({"set_land_speed", with_tail({opt("fast", false)}, false), U::S_Fly_Set_Land_Speed, addressed({arg("fast")})});
  add({"set_video_resolution", with_tail({req("resolution")}, false), U::S_Fly_Set_Video_Resolution,
       addressed({int_arg("resolution")})});
  // The mode is converted to an integer, while channel_id goes through unchanged.
  add({"set_wifi_mode", with_tail({req("wifi_mode"), opt("channel_id", 0)}, false), U::S_Fly_Set_WiFi_Mode,
       addressed({int_arg("wifi_mode"), arg("channel_id")})});
  return rows;
}

// Unlike the command rows, these carry no token or plane_id entry, and each names the state that
// brings its reply.
std::vector<VisionQuery> build_vision_queries() {
  std::vector<VisionQuery> rows;
  // The capital in "Mode" is part of both parameter and key; the other queries use "mode".
  VisionQuery color{"single_fly_getColor", {"Mode"}, U::S_Fly_ColorRecog, {arg("Mode")}, SysState::P_State_ColorRecog};
  color.wait_s = 1.0;
  color.none_without_reply = true;
  rows.push_back(color);

  VisionQuery align{"single_fly_Qrcode_align",
                    {"mode", "time_duration", "search_radius", "qr_id"},
                    U::S_Fly_Qr_align,
                    {arg("mode"), arg("time_duration"), arg("search_radius"), arg("qr_id")},
                    SysState::P_State_QRRecognite_Deal,
                    ReplyShape::QrAlign};
  // Replies whose status is 1 or less are passed over, so the wait goes on until a later one
  // arrives or time runs out.
  align.needs_status_above_1 = true;
  // Has to match one of the names in the parameter list above. Once it is set, vision_wait_s
  // ignores wait_s.
  align.duration_param = "time_duration";
  rows.push_back(align);

  VisionQuery tracking{"single_fly_Qrcode_tracking",
                       {"mode", "tracking_type", "time_duration"},
                       U::S_Fly_Qr_tracking,
                       {arg("mode"), arg("type", "tracking_type"), arg("time_duration")},
                       SysState::P_State_CAMERA,
                       ReplyShape::Tracking};
  tracking.duration_param = "time_duration";
  rows.push_back(tracking);

  VisionQuery target{"single_fly_AiIdentifies", {"mode"}, U::S_Fly_AiIdentifies, {arg("mode")},
                     SysState::P_State_CAMERA, ReplyShape::Target};
  target.wait_s = 10.0;
  rows.push_back(target);

  VisionQuery line{"single_fly_Line_walking",
                   {"fun_id", "dist", "tv", "way_color"},
                   U::S_Fly_Line_walking,
                   {arg("fun_id"), arg("dist"), arg("tv"), arg("way_color")},
                   SysState::P_State_WALKING};
  // No duration parameter is named, so this fixed wait applies.
  line.wait_s = 30.0;
  line.none_without_reply = true;
  rows.push_back(line);
  return rows;
}

}  // namespace

// The static is initialised once, even with concurrent first calls, and not changed afterwards, so
// spans and row pointers stay valid.
std::span<const CommandMethod> command_methods() {
  static const std::vector<CommandMethod> rows = build_command_methods();
  return rows;
}

// An exact, case-sensitive search. The name of a vision query gives null here, since those live in
// the other table.
const CommandMethod* find_command_method(std::string_view name) noexcept {
  for (const CommandMethod& m : command_methods())
    if (m.name == name) return &m;
  return nullptr;
}

std::span<const VisionQuery> vision_queries() {
  static const std::vector<VisionQuery> rows = build_vision_queries();
  return rows;
}

const VisionQuery* find_vision_query(std::string_view name) noexcept {
  for (const VisionQuery& q : vision_queries())
    if (q.name == name) return &q;
  return nullptr;
}

double vision_wait_s(const VisionQuery& q, std::optional<double> duration) {
  double wait = q.wait_s;
  if (!q.duration_param.empty()) {
    // A missing, negative, NaN or infinite duration counts as 0. Infinity therefore yields the
    // bare margin and not the longest wait.
    double d = duration && std::isfinite(*duration) && *duration > 0 ? *duration : 0.0;
    wait = d + kVisionMarginS;
  }
  // The ceiling applies to fixed waits as well as to those derived from a duration.
  return std::min(wait, kVisionLongestWaitS);
}

}  // namespace tarvik::orvo
