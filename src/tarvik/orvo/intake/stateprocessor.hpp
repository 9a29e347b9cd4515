// State processors: what the library does with each message it receives. One row per
// processor class (name, key, id, place in the dispatch list, action); the store-only ones
// differ only in their data-center kind. The same rows drive the C++ intake (on the reader's
// thread, without the GIL) and the Python classes of tarvik.orvo.stateprocessor.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarvik/config/config.hpp"
#include "tarvik/core/secret_text.hpp"
#include "tarvik/core/value.hpp"
#include "tarvik/orvo/mavlink/mavlink_message.hpp"
#include "tarvik/system/event/event.hpp"
#include "tarvik/system/link/state.hpp"

namespace tarvik::orvo {

class LinkDrone;

// A received message as a processor sees it: its fields by name, its text form, and the
// step that stores it in the data center. The intake's C++ messages and the Python message
// objects of the binding layer both come this way.
class ReceivedMessage {
 public:
  virtual ~ReceivedMessage() = default;
  // The field's value; an error when the message has no such field.
  virtual Value field(std::string_view name) const = 0;
  // The field's value; nullopt when the message has no such field.
  virtual std::optional<Value> find_field(std::string_view name) const = 0;
  // The message's text form ("NAME {a : 1, b : 2}").
  virtual std::string text() const = 0;
  // Stores the message itself as the latest of `kind` under device "Plane", id 0 (and in its
  // link's own store, when it came over a link).
  virtual void store(std::string_view kind) const = 0;
  // The link whose drone sent it; null when it came another way (a reader run from Python).
  virtual LinkDrone* drone() const { return nullptr; }
  // Whether a reply of `kind` is wanted; a processor builds none that is not (its other
  // effects take place all the same).
  virtual bool reply_wanted(SysState /*kind*/) const { return true; }
};

// A decoded C++ message. Given a hub, replies are wanted only of the kinds that a call waits
// for on it right now (a reply nobody waits for would be dropped by the hub anyway). It refers
// to the caller's pointer, which must outlive it (the processor's call).
class ReceivedCppMessage final : public ReceivedMessage {
 public:
  explicit ReceivedCppMessage(const std::shared_ptr<const mavlink::Message>& m, const system::Event* hub = nullptr,
                              bool replies = true, LinkDrone* drone = nullptr)
      : m_(m), hub_(hub), replies_(replies), drone_(drone) {}
  ReceivedCppMessage(std::shared_ptr<const mavlink::Message>&&, const system::Event* = nullptr, bool = true,
                     LinkDrone* = nullptr) = delete;
  Value field(std::string_view name) const override { return m_->field(name); }
  std::optional<Value> find_field(std::string_view name) const override;
  std::string text() const override { return m_->str(); }
  void store(std::string_view kind) const override;
  bool reply_wanted(SysState kind) const override;
  LinkDrone* drone() const override { return drone_; }

 private:
  const std::shared_ptr<const mavlink::Message>& m_;
  const system::Event* hub_;
  bool replies_;
  LinkDrone* drone_;
};

enum class ProcessorKey : std::uint8_t { Mavlink, Uwb };

enum class ProcessorAction : std::uint8_t {
  Nothing,          // get_state() does nothing
  FlightData,       // store "flight_data", battery watch
  Heartbeat,        // store "heartbeat", reply
  Reply,            // reply built from fields
  ColorReply,       // reply built from fields, `state` derived
  LearnDroneId,     // PLANE_STATUS
  LearnBindClient,  // BROADCAST_PLANE_STATUS
  StatusText,       // print the drone's text
  Store,            // store under the row's kind
  Announce,         // print the row's line
};

// Payload key and the message field it is copied from. An empty field stands for the message
// itself: None on the C++ side, where a received message has no value of its own; the Python
// face puts the message object there.
struct PayloadField {
  std::string_view key;
  std::string_view field;
  bool is_message() const noexcept { return field.empty(); }
};

struct StateProcessorRow {
  std::string_view name;           // Python class name
  ProcessorKey key;
  int id;                          // message id (MAVLink or UWB)
  int list_place;                  // 1-based place in its dispatch list; 0 when not listed
  ProcessorAction action;
  std::string_view store_kind;     // Store
  SysState reply{};                // Heartbeat, Reply, ColorReply
  std::span<const PayloadField> payload;  // Reply, ColorReply
  std::string_view line{};         // Announce
};

// Every processor class in declaration order.
std::span<const StateProcessorRow> processor_rows();
// The row of a class name; nullptr when there is none.
const StateProcessorRow* find_processor_row(std::string_view name) noexcept;

// Runs one row's get_state() on a message: a reply, or nothing.
std::optional<system::State> run_processor(const StateProcessorRow& row, const ReceivedMessage& msg);

// The battery watch of the flight-data processor: thresholds (percent) and the one-shot
// warning flag, shared by every flight-data message of the process.
class BatteryWatch {
 public:
  BatteryWatch();
  Value warning_threshold() const;
  Value critical_threshold() const;
  // Both at once (warning, critical).
  std::pair<Value, Value> thresholds() const;
  enum class Level : std::uint8_t { Normal, Warning, Critical };
  // Where `battery` stands against the thresholds (Critical below critical, Warning below
  // warning), compared as the host compares them: TypeError for a value that is no number.
  Level level(const Value& battery) const;
  void set_warning_threshold(Value v);
  void set_critical_threshold(Value v);
  bool warning_emitted() const noexcept { return emitted_.load(); }
  // Clearing the flag arms the warning again, for every link's drone too.
  void set_warning_emitted(bool v) noexcept {
    if (!v) arming_.fetch_add(1);
    emitted_.store(v);
  }
  // How often the warning was armed again (LinkDrone::take_battery_warning).
  std::uint64_t arming() const noexcept { return arming_.load(); }
  // Marks the one-shot warning emitted; true only for the one caller that marked it (the
  // check and the set are one step, so two readers at once print it once).
  bool take_warning() noexcept { return !emitted_.exchange(true); }
  // New thresholds from a configuration; the warning is armed again.
  void refresh(const config::BatteryConfig& battery);

 private:
  mutable std::mutex mutex_;
  Value warning_;
  Value critical_;
  std::atomic<bool> emitted_{false};
  std::atomic<std::uint64_t> arming_{0};
};
BatteryWatch& battery_watch();

// Dispatch by message id: the handler the intake runs for each decoded message.
class StateProcessors {
 public:
  using Handler = std::function<std::optional<system::State>(const ReceivedMessage&)>;

  // The library's table: the listed MAVLink processors, first listed class per id.
  static const StateProcessors& standard();
  // A table laid out as the library's, each handler made by `make(row)`.
  static StateProcessors listed(const std::function<Handler(const StateProcessorRow&)>& make);

  StateProcessors() = default;
  // Replaces the handler of `msg_id` (ids 0..255).
  void set(int msg_id, Handler handler);
  const Handler* find(std::int64_t msg_id) const noexcept;
  // The reply of the message's handler; nothing for an id without one.
  std::optional<system::State> process(std::int64_t msg_id, const ReceivedMessage& msg) const;

 private:
  std::array<Handler, 256> handlers_{};
};

// Status text as printed: control characters escaped (\n, \r, \t, \xNN); printed texts are
// masked first (secrets::masked_escaped).
using secrets::escape_controls;

}  // namespace tarvik::orvo
