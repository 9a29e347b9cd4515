// What one link knows of its own drone: the drone's id and this host's component id, learned
// from that drone's own reports, and the drone's latest data in a store of the link's own.
// Several links in one process each keep theirs, so two drones never read or command each
// other, even when both answer with one id. The process-wide values (runtime_values(), the
// data center) are written as well, for the code that reads them; no path of a link reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/orvo/mavlink/mavlink_message.hpp"
#include "tarvik/orvo/commands/runtime_config.hpp"
#include "tarvik/orvo/intake/carrier_facts.hpp"
#include "tarvik/system/datacenter/datacenter.hpp"

namespace tarvik::orvo {

class LinkDrone {
 public:
  // `bind_client`: this host's component id as far as known when the link is made
  // (kBindClientUnknown: learned from the drone's broadcast status).
  explicit LinkDrone(std::int64_t bind_client = kBindClientUnknown) : bind_client_(bind_client) {}
  LinkDrone(const LinkDrone&) = delete;
  LinkDrone& operator=(const LinkDrone&) = delete;

  // The id the drone reported last; nullopt until its first status report.
  std::optional<std::int64_t> drone_id() const noexcept;
  // Takes the id the drone reports; true when it differs from the one known (the first too).
  bool learn_drone_id(std::int64_t id) noexcept;
  std::int64_t bind_client() const noexcept { return bind_client_.load(); }
  // Takes the component id while this link's is unknown; true when taken.
  bool learn_bind_client(std::int64_t id) noexcept;

  // The drone's latest data: device "Plane", id 0, one entry per kind.
  system::DataCenter& store() noexcept { return store_; }
  const system::DataCenter& store() const noexcept { return store_; }
  // Stores a received message here and in the process's data center (id 0, the latest of any
  // drone, and the drone's id once known).
  void store_received(std::string_view kind, const std::shared_ptr<const mavlink::Message>& message);

  // The drone's texts (STATUSTEXT), numbered from 0 in arrival order, their secrets masked. The
  // newest kTextsKept are kept: a reader further behind than that learns how many it missed from
  // the numbers.
  struct Text {
    std::uint64_t number = 0;
    std::int64_t severity = 0;
    std::string text;
    system::DataClock::time_point received{};
  };
  static constexpr std::size_t kTextsKept = 256;
  void add_text(std::int64_t severity, std::string_view text);
  // The kept texts numbered `from` or later, oldest first; `next` becomes the number the next
  // text will get.
  std::vector<Text> texts_since(std::uint64_t from, std::uint64_t& next) const;

  // What the drone's good frames told the link's readers (TCP and datagrams) about its real
  // carriers; a new link (a new connection) starts with none.
  CarrierFacts& carrier_facts() noexcept { return carrier_facts_; }

  // The one-shot low-battery warning of this drone, armed again whenever the process's battery
  // watch is (`arming`: its count of armings); true for the one caller that takes it.
  bool take_battery_warning(std::uint64_t arming) noexcept;

 private:
  static constexpr std::int64_t kNoId = INT64_MIN;
  std::atomic<std::int64_t> drone_id_{kNoId};
  std::atomic<std::int64_t> bind_client_;
  std::atomic<std::uint64_t> warned_at_{0};  // arming + 1 of the warning given; 0: none
  CarrierFacts carrier_facts_;
  system::DataCenter store_;
  mutable std::mutex texts_mutex_;
  std::deque<Text> texts_;  // the newest kTextsKept
  std::uint64_t next_text_ = 0;
};

// This host's component id for a link made on this thread while set: a connect that worked it
// out for its own drone's network gives it to its link, whatever another connect wrote to the
// process-wide value meanwhile (kBindClientUnknown: the link learns it from its drone).
std::optional<std::int64_t> link_bind_client_here() noexcept;
class LinkBindClientScope {
 public:
  explicit LinkBindClientScope(std::int64_t bind_client) noexcept;
  ~LinkBindClientScope();
  LinkBindClientScope(const LinkBindClientScope&) = delete;
  LinkBindClientScope& operator=(const LinkBindClientScope&) = delete;

 private:
  std::optional<std::int64_t> previous_;
};

// The link whose command is being encoded on this thread (null: none). encode_command() and
// the Python processors read the drone's id and the component id from it while it is set.
const LinkDrone* encoding_for() noexcept;
class EncodingFor {
 public:
  explicit EncodingFor(const LinkDrone* drone) noexcept;
  ~EncodingFor();
  EncodingFor(const EncodingFor&) = delete;
  EncodingFor& operator=(const EncodingFor&) = delete;

 private:
  const LinkDrone* previous_;
};

}  // namespace tarvik::orvo
