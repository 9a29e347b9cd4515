// The message journal: one JSON Lines record per decoded MAVLink message, in a daily file
// "drone_<date>.jsonl". write() builds the record straight from the C++ message, without Python
// and without the GIL, so the link's analysis thread can call it for every frame:
//   {"timestamp":"2025-03-04T09:30:12.504211","msg_type":"MAVLink_local_position_message",
//    "msg_id":72,"data":{"yaw":45.0,"vel_x":3,...}}
// Fields named roll, pitch or yaw are journalled in degrees (value / 100.0); secret fields
// (the Wi-Fi passphrase) as "***". A message the dialect lacks is journalled as
// MAVLink_unknown, id -2, with its whole frame as the host's bytearray text, secrets masked.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik/logging/journal/journal_file.hpp"
#include "tarvik/orvo/mavlink/mavlink_message.hpp"

namespace tarvik::logging {

inline constexpr std::string_view kMessageJournalTag = "[FileLogger] ";

class MessageJournal {
 public:
  explicit MessageJournal(std::string log_dir = "logs");

  // Journals one message. Never throws: a record that cannot be built prints
  // "[FileLogger] Error logging message: ..." and is dropped; file failures print the file
  // layer's lines. Thread-safe.
  // `drone_id`: the drone whose link received it, once known (the record's key "drone_id":
  // several drones' links write one day's file, each record whole in one write), and
  // `drone_address` its IP address as text (the last key "drone_address"; empty: none), which
  // tells apart drones that say the same id.
  void write(const orvo::mavlink::Message& m, std::optional<std::int64_t> drone_id = std::nullopt,
             std::string_view drone_address = {}) noexcept;
  // As write(), received at `t`; `null_id`: without an id, the record has "drone_id":null.
  void write_at(const orvo::mavlink::Message& m, const LocalTime& t, std::optional<std::int64_t> drone_id,
                bool null_id, std::string_view drone_address = {}) noexcept;
  // Writes one finished record text (no line feed) to today's file; thread-safe.
  DailyFile::Outcome write_text(std::string text) noexcept;
  // Closes the current file; a later record opens the day's file again.
  void close() noexcept { file_.close(); }

  // The record text of `m` at local time `t`, without the line feed. Throws on a value that
  // cannot be journalled.
  static std::string record(const orvo::mavlink::Message& m, const LocalTime& t,
                            std::optional<std::int64_t> drone_id = std::nullopt, bool null_id = false,
                            std::string_view drone_address = {});

  DailyFile& file() noexcept { return file_; }
  const std::string& log_dir() const noexcept { return file_.dir(); }

 private:
  DailyFile file_;
};

// The received messages of one link, each record naming the link's drone. Records that come
// before the drone has told its id are held (at most kHeldRecords, for at most kHeldFor) and
// written, in their order and with their times, once it has; past the bound they are written
// with "drone_id": null and their count told in one line. Thread-safe; one link's records keep
// their order.
class LinkJournal {
 public:
  static constexpr std::size_t kHeldRecords = 256;
  static constexpr std::chrono::milliseconds kHeldFor{2000};
  using MessagePtr = std::shared_ptr<const orvo::mavlink::Message>;

  // `drone_address`: the link's drone's IP address as text, named in every record.
  explicit LinkJournal(std::shared_ptr<MessageJournal> journal, std::string drone_address = {})
      : journal_(std::move(journal)), drone_address_(std::move(drone_address)) {}
  // `drone_id`: the link's drone's id as known for this message (nullopt: not yet known to the
  // caller; a record named before names it then).
  void write(const MessagePtr& m, std::optional<std::int64_t> drone_id) noexcept;
  // Writes what is held, without an id (the link stops).
  void flush() noexcept;
  // When the oldest held record reaches the time bound (nullopt: nothing held). The reading
  // thread waits for its next message until then and calls expire(), so a drone that falls
  // silent before telling its id never keeps its records past the bound.
  std::optional<std::chrono::steady_clock::time_point> due() const;
  // Writes the held records with a null id once the oldest has been held for kHeldFor.
  void expire() noexcept;
  // Records written with "drone_id": null.
  std::uint64_t unnamed() const;
  std::size_t held() const;

 private:
  struct Held {
    LocalTime t;
    std::chrono::steady_clock::time_point at;
    MessagePtr m;
  };
  void write_held(std::optional<std::int64_t> drone_id);  // mutex_ held
  void give_up();                                          // mutex_ held

  const std::shared_ptr<MessageJournal> journal_;
  const std::string drone_address_;
  mutable std::mutex mutex_;
  std::deque<Held> held_;
  bool given_up_ = false;  // the bound passed without an id: records go out at once
  std::optional<std::int64_t> last_id_;  // the id of the last named record
  std::uint64_t unnamed_ = 0;
};

// The id a message carries for its drone (the status report's "plane_id"), if it is one.
std::optional<std::int64_t> carried_drone_id(const orvo::mavlink::Message& m) noexcept;

// Names whose values are hundredths of a degree in every message.
bool is_centidegree_field(std::string_view name) noexcept;

}  // namespace tarvik::logging
