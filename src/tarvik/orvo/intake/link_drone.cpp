/*
 * Holds what a link learns of its drone and shares it between threads: ids and the warning mark in
 * atomics, texts in a bounded queue under a mutex. Messages go to the link's own store first, then
 * to the process-wide data center. Two thread-local values, set by nestable scope objects, carry a
 * link's context to code called on the same thread.
 */
#include "tarvik/orvo/intake/link_drone.hpp"

#include "tarvik/core/secret_text.hpp"

namespace tarvik::orvo {

std::optional<std::int64_t> LinkDrone::drone_id() const noexcept {
  const std::int64_t id = drone_id_.load();
  if (id == kNoId) return std::nullopt;
  return id;
}

bool LinkDrone::learn_drone_id(std::int64_t id) noexcept { return drone_id_.exchange(id) != id; }

// The first id wins. The unknown marker is refused, as exchanging it for itself would report
// success with nothing learned.
bool LinkDrone::learn_bind_client(std::int64_t id) noexcept {
  std::int64_t unknown = kBindClientUnknown;
  return id != kBindClientUnknown && bind_client_.compare_exchange_strong(unknown, id);
}

void LinkDrone::store_received(std::string_view kind, const std::shared_ptr<const mavlink::Message>& message) {
  using system::DataCenter;
  store_.store_received(DataCenter::kPlane, kind, message);
  DataCenter& dc = DataCenter::instance();
  dc.store_received(DataCenter::kPlane, kind, message);
  if (const std::optional<std::int64_t> id = drone_id(); id && *id != 0)
    dc.set_message(DataCenter::kPlane, kind, message, system::DataKey(static_cast<long long>(*id)));
}

void LinkDrone::add_text(std::int64_t severity, std::string_view text) {
  // Masked before the lock is taken; the number 0 is replaced under it, so numbers follow queue
  // order.
  Text t{0, severity, secrets::masked(text), system::DataClock::now()};
  {
    std::lock_guard<std::mutex> lock(texts_mutex_);
    t.number = next_text_++;
    texts_.push_back(std::move(t));
    if (texts_.size() > kTextsKept) texts_.pop_front();
  }
  store_.bell()->ring();  // the texts' readers wait on the link's store
}

std::vector<LinkDrone::Text> LinkDrone::texts_since(std::uint64_t from, std::uint64_t& next) const {
  std::lock_guard<std::mutex> lock(texts_mutex_);
  next = next_text_;
  std::vector<Text> out;
  if (from >= next_text_) return out;
  // With next_text_ 300 and 256 kept, first is 44: from 100 skips 56, from 10 skips none and
  // starts at 44.
  const std::uint64_t first = next_text_ - texts_.size();
  const std::size_t skip = from > first ? static_cast<std::size_t>(from - first) : 0;
  out.assign(texts_.begin() + static_cast<std::ptrdiff_t>(skip), texts_.end());
  return out;
}

bool LinkDrone::take_battery_warning(std::uint64_t arming) noexcept {
  // The + 1 keeps arming 0 apart from the initial 0. Of racing callers with one arming, the loser
  // reloads seen, finds the mark and gets false.
  const std::uint64_t mark = arming + 1;
  std::uint64_t seen = warned_at_.load();
  while (seen != mark) {
    if (warned_at_.compare_exchange_weak(seen, mark)) return true;
  }
  return false;
}

namespace {
thread_local const LinkDrone* t_encoding_for = nullptr;
thread_local std::optional<std::int64_t> t_link_bind_client;
}  // namespace

std::optional<std::int64_t> link_bind_client_here() noexcept { return t_link_bind_client; }

LinkBindClientScope::LinkBindClientScope(std::int64_t bind_client) noexcept : previous_(t_link_bind_client) {
  t_link_bind_client = bind_client;
}

LinkBindClientScope::~LinkBindClientScope() { t_link_bind_client = previous_; }

const LinkDrone* encoding_for() noexcept { return t_encoding_for; }

// The drone isn't owned and must outlive the scope; scopes must end in reverse order on their own
// thread.
EncodingFor::EncodingFor(const LinkDrone* drone) noexcept : previous_(t_encoding_for) { t_encoding_for = drone; }

EncodingFor::~EncodingFor() { t_encoding_for = previous_; }

}  // namespace tarvik::orvo
