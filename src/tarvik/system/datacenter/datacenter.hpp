// The store of the latest data the drone reported: device -> id -> data kind -> the latest
// value, each level in insertion order, one lock around every operation. A Python object it drops
// waits in the retired list until the binding layer lets it go under the GIL (take_retired).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_set>
#include <vector>

#include "tarvik/core/sample_bell.hpp"
#include "tarvik/orvo/mavlink/mavlink_message.hpp"

namespace tarvik::system {

using DataClock = std::chrono::steady_clock;

// A key of one level: a text, an integer, or an object of the binding layer that is compared
// by identity (the binding layer gives equal objects one identity).
class DataKey {
 public:
  enum class Kind : std::uint8_t { Text, Int, Object };

  DataKey(const char* text) : kind_(Kind::Text), text_(text) {}
  DataKey(std::string text) : kind_(Kind::Text), text_(std::move(text)) {}
  DataKey(std::string_view text) : kind_(Kind::Text), text_(text) {}
  DataKey(int i) : kind_(Kind::Int), int_(i) {}
  DataKey(long i) : kind_(Kind::Int), int_(i) {}
  DataKey(long long i) : kind_(Kind::Int), int_(i) {}
  static DataKey object(const void* identity) {
    DataKey k(0);
    k.kind_ = Kind::Object;
    k.object_ = identity;
    return k;
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  std::int64_t integer() const noexcept { return int_; }
  const void* identity() const noexcept { return object_; }

  bool is_text(std::string_view text) const noexcept { return kind_ == Kind::Text && text_ == text; }
  bool is_int(std::int64_t i) const noexcept { return kind_ == Kind::Int && int_ == i; }

  friend bool operator==(const DataKey& a, const DataKey& b) noexcept {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
      case Kind::Text: return a.text_ == b.text_;
      case Kind::Int: return a.int_ == b.int_;
      case Kind::Object: return a.object_ == b.object_;
    }
    return false;
  }

 private:
  Kind kind_;
  std::string text_;
  std::int64_t int_ = 0;
  const void* object_ = nullptr;
};

// One stored value. `message` is set when the value is a decoded message; `object` holds the
// binding layer's object: the value itself when one was stored from there, or the face made
// for `message`. Both empty: a stored nothing (reads as absent).
struct DataEntry {
  std::shared_ptr<const orvo::mavlink::Message> message;
  std::shared_ptr<const void> object;
  bool object_is_face = false;  // `object` was made for `message`, not stored as the value
  DataClock::time_point received{};
  std::uint64_t stores = 0;  // values the entry has held, this one counted (set by the store)
  // Since the value before was received, or half the interval before when longer (zero for the first).
  DataClock::duration interval{};
};

class DataCenter {
 public:
  // The keys the telemetry intake uses.
  static constexpr std::string_view kPlane = "Plane";
  static constexpr std::string_view kFlightData = "flight_data";
  static constexpr std::string_view kHeartbeat = "heartbeat";

  // The one store of the process (never destroyed).
  static DataCenter& instance();

  DataCenter();
  ~DataCenter();
  DataCenter(const DataCenter&) = delete;
  DataCenter& operator=(const DataCenter&) = delete;

  // Stores `message` as the latest value of its kind, received now.
  void set_message(const DataKey& device, const DataKey& kind, std::shared_ptr<const orvo::mavlink::Message> message,
                   const DataKey& id = 0);
  // set_message under text keys and id 0 (the intake's store), without making a key unless
  // the level is new. A copy of the stored message (the same frame received twice: same
  // sequence number and content) is no new report: nothing changes.
  void store_received(std::string_view device, std::string_view kind, std::shared_ptr<const orvo::mavlink::Message> message);
  // Stores a whole entry (its receive time as given).
  void set_entry(const DataKey& device, const DataKey& kind, DataEntry entry, const DataKey& id = 0);

  std::optional<DataEntry> entry(const DataKey& device, const DataKey& kind, const DataKey& id = 0) const;
  // The stored message; nullptr when absent or not a message.
  std::shared_ptr<const orvo::mavlink::Message> message(const DataKey& device, const DataKey& kind,
                                                        const DataKey& id = 0) const;
  // When the entry was stored, on the monotonic clock; nullopt when absent.
  std::optional<DataClock::time_point> received_at(const DataKey& device, const DataKey& kind,
                                                   const DataKey& id = 0) const;
  // How many values the entry has held (each report stored counts); 0 when absent.
  std::uint64_t store_count(const DataKey& device, const DataKey& kind, const DataKey& id = 0) const;
  // The time between the entry's two latest values (a short gap after long ones counts half the
  // interval before); nullopt when absent or held only one.
  std::optional<DataClock::duration> store_interval(const DataKey& device, const DataKey& kind,
                                                    const DataKey& id = 0) const;

  // Makes `face` the object of the entry if the entry still holds `message` and no object;
  // returns the entry's object afterwards (`face` when the entry has changed).
  std::shared_ptr<const void> attach_face(const DataKey& device, const DataKey& kind, const DataKey& id,
                                          const orvo::mavlink::Message* message, std::shared_ptr<const void> face);

  bool device_exist(const DataKey& device) const;
  bool id_exist(const DataKey& device, const DataKey& id) const;
  bool datatype_exist(const DataKey& device, const DataKey& id, const DataKey& kind) const;

  // Keys in store order.
  std::vector<DataKey> devices() const;
  std::optional<std::vector<DataKey>> ids(const DataKey& device) const;  // nullopt: no device
  std::optional<std::vector<DataKey>> kinds(const DataKey& device, const DataKey& id) const;
  // The identities of the object keys some level uses, read as one.
  std::unordered_set<const void*> object_keys() const;

  // Deletions of a missing level do nothing; an emptied level stays.
  void del_device(const DataKey& device);
  void del_id(const DataKey& device, const DataKey& id);
  void del_datatype(const DataKey& device, const DataKey& id, const DataKey& kind);
  void clear();

  struct Row {
    DataKey device;
    DataKey id;
    DataKey kind;
    DataEntry entry;
  };
  // Every entry in store order.
  std::vector<Row> snapshot() const;

  // Rung whenever the owner of the store has news for its readers (a link's texts, its end).
  const std::shared_ptr<SampleBell>& bell() const noexcept { return bell_; }
  // Rung after every value of `kind` stored (a report, not a copy of the one stored): streams that
  // wait for the kind's next value are woken by it rather than polling. Made at the first ask.
  std::shared_ptr<SampleBell> kind_bell(const DataKey& kind);

  // The binding layer's objects dropped since the last call.
  std::vector<std::shared_ptr<const void>> take_retired();

  // Fork handlers: every store of the process is locked around a fork.
  static void lock_all_for_fork();
  static void unlock_all_after_fork();

 private:
  template <class T>
  using Level = std::vector<std::pair<DataKey, T>>;
  using Kinds = Level<DataEntry>;
  using Ids = Level<Kinds>;
  using Devices = Level<Ids>;

  template <class T>
  static T* find(Level<T>& level, const DataKey& key) noexcept;
  // The value under `key` (`matches(key)`), made with `make()` at the end when absent.
  template <class T, class Matches, class Make>
  static T& find_or_add(Level<T>& level, Matches&& matches, Make&& make);
  template <class T>
  static const T* find(const Level<T>& level, const DataKey& key) noexcept;
  const DataEntry* find_entry(const DataKey& device, const DataKey& id, const DataKey& kind) const noexcept;
  // store_received's and set_entry's change (lock held); false: nothing changed.
  bool store_locked(std::string_view device, std::string_view kind, std::shared_ptr<const orvo::mavlink::Message> message,
                    DataClock::time_point now, std::shared_ptr<const orvo::mavlink::Message>& old);
  void set_entry_locked(const DataKey& device, const DataKey& kind, DataEntry entry, const DataKey& id,
                        std::shared_ptr<const orvo::mavlink::Message>& old);
  // Moves the entry of `key` out of `level` into `gone`, retiring its objects (lock held).
  template <class T>
  void erase(Level<T>& level, const DataKey& key, Level<T>& gone);
  // Moves the objects of `e` to the retired list (lock held).
  void retire(DataEntry& e);
  void retire(Kinds& kinds);
  void retire(Ids& ids);

  mutable std::mutex mutex_;
  Devices data_;
  std::vector<std::shared_ptr<const void>> retired_;
  const std::shared_ptr<SampleBell> bell_ = std::make_shared<SampleBell>();
  // The kinds' bells (under mutex_), rung after the lock; none until a reader asks.
  std::vector<std::pair<DataKey, std::shared_ptr<SampleBell>>> kind_bells_;
  std::shared_ptr<SampleBell> kind_bell_locked(std::string_view kind) const;
  std::shared_ptr<SampleBell> kind_bell_locked(const DataKey& kind) const;
};

// What the readiness check of a drone's link reads of the drone's own data without Python:
// `refused` (no heartbeat, one received before `since` seconds on the data clock, or a flight
// report that only Python can read), `ready`, or `battery` to hold against the caller's threshold
// (a flight report whose battery is an int; none: nothing to check, ready).
struct PlaneReadiness {
  enum Kind { refused, ready, battery } kind;
  long long battery_value = 0;
};
PlaneReadiness plane_readiness(const DataCenter& dc, std::optional<double> since, bool check_flying);

}  // namespace tarvik::system
