// The control server's tables (command_methods(), vision_queries(): made from the command
// table's SERVER column, core/commands.hpp) and the host lookups it needs: this host's interface
// addresses, its component id on the drone's network (bind_client) and the Wi-Fi interface.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik/core/commands.hpp"
#include "tarvik/core/types.hpp"
#include "tarvik/core/value.hpp"
#include "tarvik/orvo/tasks/taskprocessor.hpp"

namespace tarvik::orvo {

// --- host interfaces ----------------------------------------------------------------------

struct InterfaceAddress {
  std::string name;     // as the system reports it
  int family = 0;       // AF_INET, AF_INET6, ...
  std::string address;  // dotted text for AF_INET; the numeric text for AF_INET6; empty otherwise
};

// This host's interface addresses, in the order the system reports them (interfaces without an
// address are left out). Throws tarvik::OSError when the enumeration fails.
std::vector<InterfaceAddress> interface_addresses();
// Replaces the enumeration (tests); an empty function restores the host's own.
using InterfaceProvider = std::function<std::vector<InterfaceAddress>()>;
void set_interface_provider(InterfaceProvider provider);

// "a.b.c.d" -> "a.b.c": every field but the last; "" for an address without a dot.
std::string network_prefix(std::string_view address);

// The last octet of the first IPv4 address in `addresses` whose text begins with `prefix` and a
// dot; nullopt when none does or the last field is no number.
std::optional<std::int64_t> bind_client_on(std::string_view prefix, std::span<const InterfaceAddress> addresses);
// The same over this host's interfaces; nullopt too when the enumeration fails.
std::optional<std::int64_t> detect_bind_client(std::string_view prefix);

// (interface name, IPv4 address) of the first IPv4 entry whose interface name holds "wi-fi" or
// "wlp2s0" in any case; nullopt when none does.
std::optional<std::pair<std::string, std::string>> find_wifi_ip(std::span<const InterfaceAddress> addresses);

// --- the control server's own token counter ----------------------------------------------

// 1, 2, ..., 255, 1, ...: a process-wide counter of the control-server module, apart from the
// task layer's Token (the two never share numbers).
class ServerToken {
 public:
  static ServerToken& instance();
  int get_token();
  int last() const;

 private:
  ServerToken() = default;
  mutable std::mutex mutex_;
  int token_ = 0;
};

// --- timing -------------------------------------------------------------------------------

inline constexpr std::int64_t kDroneReady = 2;      // REPORT_STATS drone_status: ready to arm
inline constexpr double kConnectWaitS = 3.0;        // longest wait for the drone's heartbeat
inline constexpr double kDisconnectPauseS = 0.5;
inline constexpr double kReplyPauseS = 0.5;         // after a vision reply, before returning
inline constexpr double kVisionMarginS = 5.0;       // beyond the duration the drone was given
inline constexpr double kVisionLongestWaitS = 120.0;

// --- command methods ----------------------------------------------------------------------

// What an argument may be: the range of the field it fills, checked before anything is sent (a
// value outside it raises InvalidParameter naming the argument).
enum class ArgKind : std::uint8_t {
  Whole,      // a whole number in the range: an int, or a float without a fraction (sent as given)
  Truncated,  // an int or a finite float whose int() is in the range (the field truncates it)
  Float32,    // an int or a finite float a 32-bit float field carries
  Float64,    // an int or a finite float
  LedWord,    // an LED word: 0, or a whole number in the range whose top byte (the mode) is not 0
  Flag,       // any object whose truth value (0 or 1) is in the range: {0, 0} takes only a false one
};

struct ArgCheck {
  ArgKind kind;
  commands::Range range{};
};

struct ServerParam {
  std::string_view name;
  std::optional<Value> default_value;  // nullopt: required
  ArgCheck check;
};

enum class EntrySource : std::uint8_t {
  Arg,         // the argument named `arg`, unchanged
  IntArg,      // int() of the argument named `arg`
  Const,       // `constant`
  DroneIdOr1,  // the connected drone's id when known and not 0, else 1
};

struct ServerEntry {
  std::string_view key;
  EntrySource source = EntrySource::Arg;
  std::string_view arg;
  Value constant;
};

enum class ServerGuard : std::uint8_t {
  None,
  ReadyTakeoff,  // the last heartbeat must report ready, else "plane-status error"
  ReadyArm,      // the same test, else an empty line
};

enum class ServerOutcome : std::uint8_t {
  Task,  // the task's true, false or none
  Sent,  // true once the task's frame went out, false when nothing was sent
};

struct CommandMethod {
  std::string_view name;
  std::vector<ServerParam> params;
  UserTask task{};
  std::vector<ServerEntry> entries;  // the parameter dictionary, in key order
  ServerOutcome outcome = ServerOutcome::Task;
  ServerGuard guard = ServerGuard::None;
};

// Every command method, in the command table's order (the class's).
std::span<const CommandMethod> command_methods();
const CommandMethod* find_command_method(std::string_view name) noexcept;

// --- vision queries -----------------------------------------------------------------------

enum class ReplyShape : std::uint8_t {
  Unchanged,  // the reply's dictionary as it came
  QrAlign,    // {"x", "y", "z", "qr_id", "result", "yaw"}: x_com.. scaled, yaw_com truncated
  Tracking,   // {"mode", "type", "x", "y", "z", "angle", "result"}: x, y, z, angle scaled
  Target,     // as Tracking, but the angle truncated, not scaled
};

struct VisionQuery {
  std::string_view name;
  std::vector<ServerParam> params;  // all required
  UserTask task{};
  std::vector<ServerEntry> entries;
  SysState reply{};
  ReplyShape shape = ReplyShape::Unchanged;
  bool needs_status_above_1 = false;  // replies with a "status" of 1 or less are passed over
  std::string_view duration_param;    // set: the wait is that many seconds plus the margin
  double wait_s = 0;                  // otherwise the wait
  bool none_without_reply = false;    // no reply: none (else the shape's empty result)
};

std::span<const VisionQuery> vision_queries();
const VisionQuery* find_vision_query(std::string_view name) noexcept;

// How long `q` waits for its reply: the fixed wait, or `duration` (nullopt, negative or not
// finite count as 0) plus the margin; never more than kVisionLongestWaitS.
double vision_wait_s(const VisionQuery& q, std::optional<double> duration);

}  // namespace tarvik::orvo
