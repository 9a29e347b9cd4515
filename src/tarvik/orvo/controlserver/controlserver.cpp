/*
 * Supplies the control server's address lookups, its token counter and its command tables, which
 * are generated by expanding TARVIK_COMMANDS. Each expanded row hands a UserTask and a ServerRow
 * to a local function that files the row under methods or queries, or drops it when it is empty.
 * The small builder functions make those rows and leave the task unset, because the filing step
 * fills it in. Parameters carry a check describing the values their field accepts; the check is
 * recorded here, not carried out. Both tables are finished before the first lookup returns and do
 * not change afterwards.
 */
#include "tarvik/orvo/controlserver/controlserver.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "tarvik/core/commands.hpp"
#include "tarvik/core/errors.hpp"

namespace tarvik::orvo {

// --- host interfaces ----------------------------------------------------------------------

namespace {

// Protects the provider while it is copied or replaced; the provider itself runs unlocked.
std::mutex g_provider_mutex;
InterfaceProvider g_provider;

std::vector<InterfaceAddress> host_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw OSError(errno);
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    // Interfaces without an address have a null pointer here, which the family read below would
    // dereference.
    if (!a->ifa_addr) continue;
    InterfaceAddress row;
    row.name = a->ifa_name ? a->ifa_name : "";
    row.family = a->ifa_addr->sa_family;
    // Stays empty for families other than IPv4 and IPv6, so those rows are kept with an empty
    // address.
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

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Works on a copy so that the lock is free during the enumeration, which may be slow or may
// replace the provider.
std::vector<InterfaceAddress> interface_addresses() {
  InterfaceProvider provider;
  {
    std::lock_guard<std::mutex> lock(g_provider_mutex);
    provider = g_provider;
  }
  return provider ? provider() : host_addresses();
}

void set_interface_provider(InterfaceProvider provider) {
  std::lock_guard<std::mutex> lock(g_provider_mutex);
  g_provider = std::move(provider);
}

std::string network_prefix(std::string_view address) {
  auto dot = address.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(address.substr(0, dot));
}

std::optional<std::int64_t> bind_client_on(std::string_view prefix, std::span<const InterfaceAddress> addresses) {
  // With the dot, prefix "a.b.1" cannot match "a.b.10.7".
  const std::string head = std::string(prefix) + ".";
  for (const InterfaceAddress& a : addresses) {
    if (a.family != AF_INET || !a.address.starts_with(head)) continue;
    // The first match decides, even when its last field is no number.
    std::string_view last = std::string_view(a.address).substr(a.address.rfind('.') + 1);
    std::int64_t octet = 0;
    auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), octet);
    // The whole last field must be digits that fit: "7" gives 7, while "7x" parses 7 but stops
    // short of the end and gives nullopt.
    if (ec != std::errc() || end != last.data() + last.size() || last.empty()) return std::nullopt;
    return octet;
  }
  return std::nullopt;
}

// Turns an enumeration error into nullopt, the same answer as when no address matches.
std::optional<std::int64_t> detect_bind_client(std::string_view prefix) {
  try {
    std::vector<InterfaceAddress> addresses = interface_addresses();
    return bind_client_on(prefix, addresses);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::pair<std::string, std::string>> find_wifi_ip(std::span<const InterfaceAddress> addresses) {
  for (const InterfaceAddress& a : addresses) {
    if (a.family != AF_INET) continue;
    // Lowered for the comparison alone; the pair below returns the name as reported.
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

int ServerToken::get_token() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Runs 1 to 255 and back to 1, so 0 appears only as last()'s answer before any token was drawn.
  token_ = token_ >= 255 ? 1 : token_ + 1;
  return token_;
}

int ServerToken::last() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return token_;
}

// --- tables -------------------------------------------------------------------------------

namespace {

namespace range = commands::range;

// Refuses a fraction: 2.5 fails here, whereas truncated() accepts it when 2 lies in the range.
ArgCheck whole(commands::Range r) { return {ArgKind::Whole, r}; }
ArgCheck truncated(commands::Range r) { return {ArgKind::Truncated, r}; }
const ArgCheck coordinate{ArgKind::Truncated, range::kSigned16};  // a point's x, y or z in centimetres
// Neither has a range of its own: the kind alone sets the limit, a finite number that for float32
// must also fit a 32-bit float.
const ArgCheck float32{ArgKind::Float32}, float64{ArgKind::Float64};
const ArgCheck led_word{ArgKind::LedWord, range::kLedWord};
// A flag is judged by its truth value, so 5 passes as 1. only_false narrows the range so that a
// true value is refused.
const ArgCheck flag{ArgKind::Flag, {0, 1}}, only_false{ArgKind::Flag, range::kNone};
const ArgCheck token_word{ArgKind::Whole, range::kWord};

// The check has no default, so a parameter cannot be declared without deciding what it accepts.
ServerParam req(std::string_view name, ArgCheck check) { return {name, std::nullopt, check}; }
ServerParam opt(std::string_view name, Value v, ArgCheck check) { return {name, std::move(v), check}; }
ServerEntry arg(std::string_view key, std::string_view from) { return {key, EntrySource::Arg, from, Value()}; }
ServerEntry arg(std::string_view key) { return arg(key, key); }
ServerEntry int_arg(std::string_view key) { return {key, EntrySource::IntArg, key, Value()}; }
ServerEntry fixed(std::string_view key, Value v) { return {key, EntrySource::Const, {}, std::move(v)}; }

// "_token" and "plane_id" 1, then `rest`.
std::vector<ServerEntry> addressed(std::vector<ServerEntry> rest) {
  // Relies on a parameter named "token", which with_tail adds; rows using one helper need the
  // other or a token of their own.
  std::vector<ServerEntry> out{arg("_token", "token"), fixed("plane_id", 1)};
  for (auto& e : rest) out.push_back(std::move(e));
  return out;
}

// Parameters `first`, then token = 0 and, when asked, blocking = true and speed = 100.
std::vector<ServerParam> with_tail(std::vector<ServerParam> first, bool blocking, bool speed = false) {
  // Push order is parameter order: token, then blocking, then speed, all after the row's own
  // parameters.
  first.push_back(opt("token", 0, token_word));
  if (blocking) first.push_back(opt("blocking", true, flag));
  if (speed) first.push_back(opt("speed", 100, whole(range::kSigned16)));
  return first;
}

// A command's column of the table: its method or its vision query, or neither.
struct ServerRow {
  // The builders set one of the two at most; with neither set, the row adds nothing to the tables.
  std::optional<CommandMethod> method;
  std::optional<VisionQuery> query;
};

ServerRow server_none() { return {}; }

ServerRow server_method(std::string_view name, std::vector<ServerParam> params, std::vector<ServerEntry> entries,
                        ServerOutcome outcome = ServerOutcome::Task, ServerGuard guard = ServerGuard::None) {
  // The UserTask{} is a placeholder that the table builder overwrites with the row's task.
  return {CommandMethod{name, std::move(params), UserTask{}, std::move(entries), outcome, guard}, std::nullopt};
}

// `param` and led, blocking.
ServerRow led_method(std::string_view name, std::string_view param, ArgCheck check) {
  // `param` serves as both parameter name and entry key, so this helper cannot rename a value. The
  // caller's order is param, led, token, blocking.
  return server_method(name, with_tail({req(param, check), req("led", led_word)}, true),
                       addressed({arg(param), arg("led"), arg("blocking")}));
}

// `param` (a whole number in `r`) and led, blocking, speed.
ServerRow move_method(std::string_view name, std::string_view param, commands::Range r) {
  return server_method(name, with_tail({req(param, whole(r)), req("led", led_word)}, true, true),
                       addressed({arg(param), arg("led"), arg("blocking"), arg("speed")}));
}

// Blocking only; the LED word 0.
ServerRow flip_method(std::string_view name) {
  // The LED word is a constant, so the method offers no led parameter.
  return server_method(name, with_tail({}, true), addressed({fixed("led", 0), arg("blocking")}));
}

// The id is looked up when the entries are filled, so a table built before any drone connects
// still works.
ServerEntry drone_id_or_1(std::string_view key) { return {key, EntrySource::DroneIdOr1, {}, Value()}; }

// A query whose wait is `wait_s`, or the value of `duration_param` plus the margin.
ServerRow server_query(std::string_view name, std::vector<ServerParam> params, std::vector<ServerEntry> entries,
                       SysState reply, ReplyShape shape, std::string_view duration_param, double wait_s,
                       bool none_without_reply, bool needs_status_above_1 = false) {
  // The task is left for the table builder. A non-empty duration_param makes vision_wait_s
  // disregard wait_s.
  VisionQuery q;
  q.name = name;
  q.params = std::move(params);
  q.entries = std::move(entries);
  q.reply = reply;
  q.shape = shape;
  q.needs_status_above_1 = needs_status_above_1;
  q.duration_param = duration_param;
  q.wait_s = wait_s;
  q.none_without_reply = none_without_reply;
  return {std::nullopt, std::move(q)};
}

struct ServerTables {
  std::vector<CommandMethod> methods;
  std::vector<VisionQuery> queries;
};

// The methods and queries of the command table's SERVER column, in its order.
const ServerTables& server_tables() {
  // The lambda runs once, on the first call, and the result is never modified, which keeps spans
  // and row pointers valid.
  static const ServerTables tables = [] {
    ServerTables t;
    // In scope where the macro pastes each row's server expression, so those expressions can use
    // the names; renaming them here can break the expansion.
    const ServerEntry led = arg("led"), blocking = arg("blocking"), speed = arg("speed");
    auto add = [&t](UserTask task, ServerRow row) {
      if (row.method) {
        // Set before the move, since the row is empty of its contents afterwards.
        row.method->task = task;
        t.methods.push_back(std::move(*row.method));
      }
      if (row.query) {
        row.query->task = task;
        t.queries.push_back(std::move(*row.query));
      }
    };
// Uses just the first and last columns. `name` must be a UserTask enumerator, and commas within a
// builder's parentheses do not split the `server` argument.
#define TARVIK_SERVER_ROW(name, command, task, effect, encoding, task_row, server) add(UserTask::name, server);
    TARVIK_COMMANDS(TARVIK_SERVER_ROW)
#undef TARVIK_SERVER_ROW
    return t;
  }();
  return tables;
}

}  // namespace

// Shares one static with vision_queries(), so the first call to either builds both tables.
std::span<const CommandMethod> command_methods() { return server_tables().methods; }

// Scans for an exact match; the pointer refers to the static table and must not be freed.
const CommandMethod* find_command_method(std::string_view name) noexcept {
  for (const CommandMethod& m : command_methods())
    if (m.name == name) return &m;
  return nullptr;
}

std::span<const VisionQuery> vision_queries() { return server_tables().queries; }

const VisionQuery* find_vision_query(std::string_view name) noexcept {
  for (const VisionQuery& q : vision_queries())
    if (q.name == name) return &q;
  return nullptr;
}

// With the margin of 5, a duration of 20 waits 25 seconds, a missing one waits 5, and 118 gives
// 123, which is cut to 120.
double vision_wait_s(const VisionQuery& q, std::optional<double> duration) {
  double wait = q.wait_s;
  if (!q.duration_param.empty()) {
    double d = duration && std::isfinite(*duration) && *duration > 0 ? *duration : 0.0;
    wait = d + kVisionMarginS;
  }
  return std::min(wait, kVisionLongestWaitS);
}

}  // namespace tarvik::orvo
