/*
 * Keeps the latest message of each kind, filed by device, then id, then kind, and hands readers
 * copies or shared ownership. A store goes through store_received() or set_entry(), which swap the
 * entry under mutex_, update its count and interval, and ring the kind's bell once the lock is
 * free. Replaced messages and erased branches are released after the lock, while attached objects
 * collect in retired_ until take_retired() fetches them. Live stores are also listed process-wide,
 * so that a fork can lock them all. plane_readiness() judges a plane from two such entries.
 */
#include "tarvik/system/datacenter/datacenter.hpp"

#include <pthread.h>

#include <algorithm>

#include "tarvik/core/errors.hpp"

namespace tarvik::system {

using orvo::mavlink::Message;

namespace {
// Every store of the process (the one instance and each link's own), so that a forked child
// gets each whole, never halfway through a change by a link's thread (a store's lock is held
// only briefly, and never while another lock or the GIL is waited for).
std::mutex& stores_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::vector<DataCenter*>& stores() {
  static std::vector<DataCenter*>* s = new std::vector<DataCenter*>;
  return *s;
}
void arm_fork_guard() {
  // The static makes the registration happen once per process; a further pthread_atfork() call
  // would add the handlers again, and the second round would try to lock mutexes the first already
  // holds.
  static const bool armed = [] {
    pthread_atfork(&DataCenter::lock_all_for_fork, &DataCenter::unlock_all_after_fork,
                   &DataCenter::unlock_all_after_fork);
    return true;
  }();
  (void)armed;
}
}  // namespace

DataCenter::DataCenter() {
  arm_fork_guard();
  std::lock_guard<std::mutex> lock(stores_mutex());
  stores().push_back(this);
}

DataCenter::~DataCenter() {
  // A store must leave the list before its mutex_ goes away, or the next fork would lock a dead
  // mutex.
  std::lock_guard<std::mutex> lock(stores_mutex());
  auto& all = stores();
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

void DataCenter::lock_all_for_fork() {
  // The list's mutex stays locked across the fork, which keeps stores from coming or going until
  // parent and child have each unlocked. The order is stores_mutex() first, then each mutex_, so
  // code holding a mutex_ must not ask for stores_mutex().
  stores_mutex().lock();
  for (DataCenter* dc : stores()) dc->mutex_.lock();
}

void DataCenter::unlock_all_after_fork() {
  for (DataCenter* dc : stores()) dc->mutex_.unlock();
  stores_mutex().unlock();
}

DataCenter& DataCenter::instance() {
  // Never destroyed: the intake thread of a link may still store while the process exits.
  static DataCenter* store = new DataCenter();
  return *store;
}

template <class T>
T* DataCenter::find(Level<T>& level, const DataKey& key) noexcept {
  for (auto& [k, v] : level)
    if (k == key) return &v;
  return nullptr;
}

template <class T>
const T* DataCenter::find(const Level<T>& level, const DataKey& key) noexcept {
  for (const auto& [k, v] : level)
    if (k == key) return &v;
  return nullptr;
}

const DataEntry* DataCenter::find_entry(const DataKey& device, const DataKey& id, const DataKey& kind) const noexcept {
  // Takes id before kind, while entry() and message() take kind before id; the pointer is good
  // only while mutex_ is held.
  const Ids* ids = find(data_, device);
  if (!ids) return nullptr;
  const Kinds* kinds = find(*ids, id);
  if (!kinds) return nullptr;
  return find(*kinds, kind);
}

void DataCenter::retire(DataEntry& e) {
  // Parked, not released: this entry may be the last owner of the object, and the store's lock is
  // held here.
  if (e.object) retired_.push_back(std::move(e.object));
  e.object.reset();
}

void DataCenter::retire(Kinds& kinds) {
  for (auto& [k, e] : kinds) retire(e);
}

void DataCenter::retire(Ids& ids) {
  for (auto& [k, kinds] : ids) retire(kinds);
}

void DataCenter::set_message(const DataKey& device, const DataKey& kind, std::shared_ptr<const Message> message,
                             const DataKey& id) {
  DataEntry e;
  e.message = std::move(message);
  // Stamped here, before the lock is asked for; unlike in store_received(), a message equal to the
  // stored one is stored and counted again.
  e.received = DataClock::now();
  set_entry(device, kind, std::move(e), id);
}

template <class T, class Matches, class Make>
T& DataCenter::find_or_add(Level<T>& level, Matches&& matches, Make&& make) {
  for (auto& [k, v] : level)
    if (matches(k)) return v;
  return level.emplace_back(make(), T{}).second;
}

namespace {
// The interval of an entry whose next value comes at `t`: the gap to its value before, or half
// the interval before when that is longer (one short gap after long ones halves it, no more).
DataClock::duration gap_after(const DataEntry& e, DataClock::time_point t) {
  // With an interval of 400 ms before, a gap of 50 ms gives max(50, 200) = 200 ms, and the next 50
  // ms gap gives 100. A gap of 900 ms counts in full at once. The half also keeps the result from
  // going below zero when t is earlier than the value before.
  return std::max(t - e.received, e.interval / 2);
}
}  // namespace

void DataCenter::store_received(std::string_view device, std::string_view kind, std::shared_ptr<const Message> message) {
  const DataClock::time_point now = DataClock::now();
  // The replaced message is released after the lock (its last owner may be this call).
  std::shared_ptr<const Message> old;
  std::shared_ptr<SampleBell> bell;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!store_locked(device, kind, std::move(message), now, old)) return;
    bell = kind_bell_locked(kind);
  }
  if (bell) bell->ring();  // after the lock: a woken reader finds the value there
}

std::shared_ptr<SampleBell> DataCenter::kind_bell_locked(std::string_view kind) const {
  // One bell serves a kind on all devices and ids, so a woken reader has to check whether its own
  // entry changed.
  for (const auto& [k, b] : kind_bells_)
    if (k.is_text(kind)) return b;
  return nullptr;
}

std::shared_ptr<SampleBell> DataCenter::kind_bell_locked(const DataKey& kind) const {
  for (const auto& [k, b] : kind_bells_)
    if (k == kind) return b;
  return nullptr;
}

std::shared_ptr<SampleBell> DataCenter::kind_bell(const DataKey& kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Looking and adding under one lock gives all callers for a kind the same bell. Stores do not
  // create bells, so a kind that was not asked for here has none to ring.
  if (auto b = kind_bell_locked(kind)) return b;
  return kind_bells_.emplace_back(kind, std::make_shared<SampleBell>()).second;
}

bool DataCenter::store_locked(std::string_view device, std::string_view kind, std::shared_ptr<const Message> message,
                              DataClock::time_point now, std::shared_ptr<const Message>& old) {
  // Keys are compared as text and a DataKey is built only when a branch is new, which spares the
  // receive path that work on later stores; the id is always the integer 0.
  Ids& ids = find_or_add(data_, [&](const DataKey& k) { return k.is_text(device); }, [&] { return DataKey(device); });
  Kinds& kinds = find_or_add(ids, [](const DataKey& k) { return k.is_int(0); }, [] { return DataKey(0); });
  DataEntry& e = find_or_add(kinds, [&](const DataKey& k) { return k.is_text(kind); }, [&] { return DataKey(kind); });
  // Equality is by content, not by pointer. A repeat leaves received, stores and interval as they
  // were, so the age counts from the first arrival of the frame. A new entry has no message yet
  // and so does not count as a repeat.
  if (e.message && message && *e.message == *message) return false;  // the stored frame again
  retire(e);
  old = std::move(e.message);
  // Both are worked out before e is reset below, since they read its old count and time. A new
  // entry gets a count of 1 and an interval of zero, as there is no earlier arrival to measure
  // from.
  const std::uint64_t stores = e.stores + 1;
  const DataClock::duration interval = stores > 1 ? gap_after(e, now) : DataClock::duration{};
  e = DataEntry{};
  e.message = std::move(message);
  e.received = now;
  e.stores = stores;
  e.interval = interval;
  return true;
}

void DataCenter::set_entry(const DataKey& device, const DataKey& kind, DataEntry entry, const DataKey& id) {
  // The replaced message is released after the lock (its last owner may be this call).
  std::shared_ptr<const Message> old;
  std::shared_ptr<SampleBell> bell;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    set_entry_locked(device, kind, std::move(entry), id, old);
    bell = kind_bell_locked(kind);
  }
  if (bell) bell->ring();
}

void DataCenter::set_entry_locked(const DataKey& device, const DataKey& kind, DataEntry entry, const DataKey& id,
                                  std::shared_ptr<const Message>& old) {
  Ids* ids = find(data_, device);
  if (!ids) ids = &data_.emplace_back(device, Ids{}).second;
  Kinds* kinds = find(*ids, id);
  if (!kinds) kinds = &ids->emplace_back(id, Kinds{}).second;
  if (DataEntry* e = find(*kinds, kind)) {
    retire(*e);
    old = std::move(e->message);
    // The old entry's count and time are read before the assignment replaces them; whatever count
    // the caller put in entry is overwritten.
    entry.stores = e->stores + 1;
    entry.interval = gap_after(*e, entry.received);
    *e = std::move(entry);
  } else {
    entry.stores = 1;
    kinds->emplace_back(kind, std::move(entry));
  }
}

std::optional<DataEntry> DataCenter::entry(const DataKey& device, const DataKey& kind, const DataKey& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const DataEntry* e = find_entry(device, id, kind);
  if (!e) return std::nullopt;
  return *e;
}

std::shared_ptr<const Message> DataCenter::message(const DataKey& device, const DataKey& kind, const DataKey& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const DataEntry* e = find_entry(device, id, kind);
  return e ? e->message : nullptr;
}

std::optional<DataClock::time_point> DataCenter::received_at(const DataKey& device, const DataKey& kind,
                                                             const DataKey& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const DataEntry* e = find_entry(device, id, kind);
  if (!e) return std::nullopt;
  return e->received;
}

std::uint64_t DataCenter::store_count(const DataKey& device, const DataKey& kind, const DataKey& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const DataEntry* e = find_entry(device, id, kind);
  return e ? e->stores : 0;
}

std::optional<DataClock::duration> DataCenter::store_interval(const DataKey& device, const DataKey& kind,
                                                             const DataKey& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const DataEntry* e = find_entry(device, id, kind);
  if (!e || e->stores < 2) return std::nullopt;
  return e->interval;
}

std::shared_ptr<const void> DataCenter::attach_face(const DataKey& device, const DataKey& kind, const DataKey& id,
                                                    const Message* message, std::shared_ptr<const void> face) {
  std::lock_guard<std::mutex> lock(mutex_);
  const DataEntry* found = find_entry(device, id, kind);
  // The entry may have got a newer message since the caller made its face; the face is then handed
  // back unattached, as it would show the old one.
  if (!found || found->message.get() != message) return face;
  auto* e = const_cast<DataEntry*>(found);
  // First come, first kept: if two threads bring a face for one message, both get the first one.
  if (!e->object) {
    e->object = std::move(face);
    e->object_is_face = true;
  }
  return e->object;
}

bool DataCenter::device_exist(const DataKey& device) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return find(data_, device) != nullptr;
}

bool DataCenter::id_exist(const DataKey& device, const DataKey& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Ids* ids = find(data_, device);
  return ids && find(*ids, id);
}

bool DataCenter::datatype_exist(const DataKey& device, const DataKey& id, const DataKey& kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return find_entry(device, id, kind) != nullptr;
}

std::vector<DataKey> DataCenter::devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<DataKey> out;
  out.reserve(data_.size());
  for (const auto& [k, v] : data_) out.push_back(k);
  return out;
}

std::optional<std::vector<DataKey>> DataCenter::ids(const DataKey& device) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Ids* ids = find(data_, device);
  if (!ids) return std::nullopt;
  std::vector<DataKey> out;
  out.reserve(ids->size());
  for (const auto& [k, v] : *ids) out.push_back(k);
  return out;
}

std::optional<std::vector<DataKey>> DataCenter::kinds(const DataKey& device, const DataKey& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Ids* ids = find(data_, device);
  if (!ids) return std::nullopt;
  const Kinds* kinds = find(*ids, id);
  if (!kinds) return std::nullopt;
  std::vector<DataKey> out;
  out.reserve(kinds->size());
  for (const auto& [k, v] : *kinds) out.push_back(k);
  return out;
}

std::unordered_set<const void*> DataCenter::object_keys() const {
  std::unordered_set<const void*> used;
  auto note = [&used](const DataKey& k) {
    if (k.kind() == DataKey::Kind::Object) used.insert(k.identity());
  };
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [device, ids] : data_) {
    note(device);
    for (const auto& [id, kinds] : ids) {
      note(id);
      for (const auto& [kind, entry] : kinds) note(kind);
    }
  }
  return used;
}

template <class T>
void DataCenter::erase(Level<T>& level, const DataKey& key, Level<T>& gone) {
  auto it = std::find_if(level.begin(), level.end(), [&](const auto& kv) { return kv.first == key; });
  if (it == level.end()) return;
  // Has to precede the move, otherwise the objects would leave with the branch and not reach
  // retired_.
  retire(it->second);
  gone.push_back(std::move(*it));  // released by the caller after the lock
  level.erase(it);
}

void DataCenter::del_device(const DataKey& device) {
  // Declared before the lock guard so that it is destroyed after it, with mutex_ free; del_id(),
  // del_datatype() and clear() rely on the same order.
  Devices gone;
  std::lock_guard<std::mutex> lock(mutex_);
  erase(data_, device, gone);
}

void DataCenter::del_id(const DataKey& device, const DataKey& id) {
  Ids gone;
  std::lock_guard<std::mutex> lock(mutex_);
  if (Ids* ids = find(data_, device)) erase(*ids, id, gone);
}

void DataCenter::del_datatype(const DataKey& device, const DataKey& id, const DataKey& kind) {
  Kinds gone;
  std::lock_guard<std::mutex> lock(mutex_);
  Ids* ids = find(data_, device);
  if (!ids) return;
  if (Kinds* kinds = find(*ids, id)) erase(*kinds, kind, gone);
}

void DataCenter::clear() {
  Devices gone;
  std::lock_guard<std::mutex> lock(mutex_);
  // kind_bells_ is left alone, so waiters keep their bells; a key stored after this starts again
  // at a count of 1.
  for (auto& [k, ids] : data_) retire(ids);
  gone.swap(data_);
}

std::vector<DataCenter::Row> DataCenter::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Row> out;
  for (const auto& [device, ids] : data_)
    for (const auto& [id, kinds] : ids)
      for (const auto& [kind, e] : kinds) out.push_back(Row{device, id, kind, e});
  return out;
}

std::vector<std::shared_ptr<const void>> DataCenter::take_retired() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<const void>> out;
  out.swap(retired_);
  return out;
}

PlaneReadiness plane_readiness(const DataCenter& dc, std::optional<double> since, bool check_flying) {
  static const DataKey plane(DataCenter::kPlane), heartbeat(DataCenter::kHeartbeat),
      flight_data(DataCenter::kFlightData), id(0);
  // Each entry() call locks on its own, so heartbeat and flight data may come from different
  // moments; the copies keep their messages alive for the tests below.
  std::optional<DataEntry> hb = dc.entry(plane, heartbeat, id);
  if (!hb || (!hb->object && !hb->message)) return {PlaneReadiness::refused};
  // since is in seconds on DataClock's own epoch. A heartbeat at 99.5 with since 100.0 is refused,
  // one at exactly 100.0 passes.
  if (since && std::chrono::duration<double>(hb->received.time_since_epoch()).count() < *since)
    return {PlaneReadiness::refused};
  if (!check_flying) return {PlaneReadiness::ready};
  std::optional<DataEntry> fd = dc.entry(plane, flight_data, id);
  if (!fd || (!fd->object && !fd->message)) return {PlaneReadiness::ready};  // reads as None: nothing to check
  if (fd->object) return {PlaneReadiness::refused};  // an object of its own (a face may have been changed)
  const Value* battery = nullptr;
  try {
    battery = &fd->message->field("battery_volumn");
  } catch (const KeyError&) {
    return {PlaneReadiness::refused};
  }
  if (battery->kind() != Value::Kind::Int) return {PlaneReadiness::refused};
  // The level is only reported; what is enough is left to the caller.
  return {PlaneReadiness::battery, battery->as_int()};
}

}  // namespace tarvik::system
