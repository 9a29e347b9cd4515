/*
 * Exercises a store that keeps the latest value under a device, an id and a kind, along with its
 * receive time and a count of stores. Values enter through set_message, store_received or
 * set_entry and are read back by the same keys; the id is 0 when a call leaves it out. Objects of
 * the binding layer that are replaced or cleared move to a retired list, which take_retired hands
 * over for release. Apart from the check of the single instance, each test builds its own store,
 * so no state passes between tests. The last test derives a plane's readiness from the stored
 * heartbeat and flight data.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <unordered_set>
#include <vector>

#include "tarvik/system/datacenter/datacenter.hpp"

using tarvik::orvo::mavlink::Message;
using tarvik::system::DataCenter;
using tarvik::system::DataClock;
using tarvik::system::DataEntry;
using tarvik::system::DataKey;

namespace {

// Only the sequence number differs between these messages, so two calls with the same number give
// separate objects with equal content. The duplicate test relies on that.
std::shared_ptr<const Message> msg(std::int64_t seq) {
  auto m = std::make_shared<Message>();
  m->header.seq = seq;
  return m;
}

// An object of the binding layer that counts its releases.
std::shared_ptr<const void> counted(std::atomic<int>& released) {
  // The deleter runs once, when the last owner lets go, so copies of the pointer do not raise the
  // count. It holds the counter by reference, so the counter must outlive all owners.
  return std::shared_ptr<const int>(new int(0), [&released](const int* p) {
    ++released;
    delete p;
  });
}

// For integer and text keys; object keys are not handled here.
std::vector<std::string> texts(const std::vector<DataKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.kind() == DataKey::Kind::Int ? std::to_string(k.integer()) : k.text());
  return out;
}

}  // namespace

TEST(DataCenter, OneInstance) { EXPECT_EQ(&DataCenter::instance(), &DataCenter::instance()); }

TEST(DataCenter, LatestValuePerKey) {
  DataCenter dc;
  EXPECT_FALSE(dc.message("Plane", "heartbeat"));
  auto first = msg(1);
  dc.set_message("Plane", "heartbeat", first);
  auto held = dc.message("Plane", "heartbeat");
  EXPECT_EQ(held, first);
  // The value was stored under the default id 0, so id 1 finds nothing.
  EXPECT_FALSE(dc.message("Plane", "heartbeat", 1));
  EXPECT_FALSE(dc.message("Plane", "flight_data"));
  dc.set_message("Plane", "flight_data", msg(2));
  dc.set_message("Plane", "heartbeat", msg(3));
  EXPECT_EQ(dc.message("Plane", "heartbeat")->seq(), 3);
  EXPECT_EQ(dc.message("Plane", "flight_data")->seq(), 2);
  EXPECT_EQ(held->seq(), 1);  // a reader's earlier value stays whole
}

TEST(DataCenter, KeysOfDifferentKindsDiffer) {
  DataCenter dc;
  int identity = 0;
  // An object key stands for an address, so the variable's value plays no part. The text "1" and
  // the integer 1 below are separate devices too, which makes three.
  dc.set_message(DataKey::object(&identity), "k", msg(1));
  dc.set_message("1", "k", msg(2));
  dc.set_message(1, "k", msg(3));
  EXPECT_EQ(dc.message(DataKey::object(&identity), "k")->seq(), 1);
  EXPECT_EQ(dc.message("1", "k")->seq(), 2);
  EXPECT_EQ(dc.message(1, "k")->seq(), 3);
  EXPECT_EQ(dc.devices().size(), 3u);
}

TEST(DataCenter, ObjectKeysOfEveryLevel) {
  DataCenter dc;
  int device = 0, id = 0, kind = 0, unused = 0;
  dc.set_message(DataKey::object(&device), "k", msg(1));
  // The id is the last argument, after the message; here both the kind and the id are objects.
  dc.set_message("Plane", DataKey::object(&kind), msg(2), DataKey::object(&id));
  dc.set_message("Plane", "k", msg(3), 1);
  EXPECT_EQ(dc.object_keys(), (std::unordered_set<const void*>{&device, &id, &kind}));
  EXPECT_FALSE(dc.object_keys().count(&unused));
  dc.del_id("Plane", DataKey::object(&id));
  // Removing the id takes the kinds stored under it along, so two addresses go at once and just
  // the device's remains.
  EXPECT_EQ(dc.object_keys(), (std::unordered_set<const void*>{&device}));
  dc.clear();
  EXPECT_TRUE(dc.object_keys().empty());
}

TEST(DataCenter, InsertionOrderAndDeletion) {
  DataCenter dc;
  for (int id : {5, 1, 3}) dc.set_message("Plane", "k", msg(id), id);
  dc.set_message("Plane", "b", msg(0), 1);
  dc.set_message("Plane", "a", msg(0), 1);
  dc.set_message("Plane", "k", msg(9), 1);  // replaced in place
  // Ids come in the order of their first store, not sorted, and storing under id 1 again did not
  // move it.
  EXPECT_EQ(texts(*dc.ids("Plane")), (std::vector<std::string>{"5", "1", "3"}));
  EXPECT_EQ(texts(*dc.kinds("Plane", 1)), (std::vector<std::string>{"k", "b", "a"}));
  dc.del_datatype("Plane", 1, "k");
  dc.set_message("Plane", "k", msg(9), 1);
  // Deleting gives up the place: k, b, a becomes b, a, k once k is stored again, unlike the
  // replacement above, which kept k first.
  EXPECT_EQ(texts(*dc.kinds("Plane", 1)), (std::vector<std::string>{"b", "a", "k"}));
  dc.del_id("Plane", 5);
  EXPECT_EQ(texts(*dc.ids("Plane")), (std::vector<std::string>{"1", "3"}));
  dc.del_device("Plane");
  EXPECT_FALSE(dc.device_exist("Plane"));
  EXPECT_FALSE(dc.ids("Plane"));
  // Deleting what is absent does nothing at each of the three levels; these calls must simply not
  // throw.
  dc.del_device("Plane");
  dc.del_id("x", 0);
  dc.del_datatype("x", 0, "k");
}

TEST(DataCenter, ReceiveTimes) {
  DataCenter dc;
  // Taken from the store's own clock, so that this reading and the one after the store enclose the
  // receive time.
  auto before = DataClock::now();
  dc.set_message("Plane", "heartbeat", msg(1));
  auto t = dc.received_at("Plane", "heartbeat");
  ASSERT_TRUE(t);
  EXPECT_GE(*t, before);
  EXPECT_LE(*t, DataClock::now());
  EXPECT_FALSE(dc.received_at("Plane", "flight_data"));
}

TEST(DataCenter, StoreCountsEveryValueOfAnEntry) {
  DataCenter dc;
  EXPECT_EQ(dc.store_count("Plane", "flight_data"), 0u);
  for (int i = 0; i < 3; ++i) dc.store_received("Plane", "flight_data", msg(i));  // the intake's road
  dc.set_message("Plane", "flight_data", msg(9));                                   // and the keyed one
  EXPECT_EQ(dc.store_count("Plane", "flight_data"), 4u);
  EXPECT_EQ(dc.store_count("Plane", "heartbeat"), 0u);
  // The count belongs to the entry and goes with it: after the deletion it reads 0, and the next
  // store starts again at 1.
  dc.del_datatype("Plane", 0, "flight_data");
  EXPECT_EQ(dc.store_count("Plane", "flight_data"), 0u);
  dc.set_message("Plane", "flight_data", msg(10));
  EXPECT_EQ(dc.store_count("Plane", "flight_data"), 1u);
}

TEST(DataCenter, TheStoredFrameReceivedAgainIsNoNewReport) {
  DataCenter dc;
  EXPECT_FALSE(dc.store_interval("Plane", "heartbeat"));
  dc.store_received("Plane", "heartbeat", msg(1));
  const auto first = dc.received_at("Plane", "heartbeat");
  // One report has no gap to measure; an interval needs two.
  EXPECT_FALSE(dc.store_interval("Plane", "heartbeat"));
  dc.store_received("Plane", "heartbeat", msg(1));  // a copy: same sequence number and content
  EXPECT_EQ(dc.store_count("Plane", "heartbeat"), 1u);
  // The repeated frame leaves the receive time alone as well, so a link that repeats one old frame
  // does not look fresh.
  EXPECT_EQ(dc.received_at("Plane", "heartbeat"), first);
  dc.store_received("Plane", "heartbeat", msg(2));
  EXPECT_EQ(dc.store_count("Plane", "heartbeat"), 2u);
  ASSERT_TRUE(dc.store_interval("Plane", "heartbeat"));
  EXPECT_EQ(*dc.store_interval("Plane", "heartbeat"), *dc.received_at("Plane", "heartbeat") - *first);
  dc.store_received("Plane", "heartbeat", msg(1));  // an older number is a new report (numbers wrap)
  EXPECT_EQ(dc.store_count("Plane", "heartbeat"), 3u);
  // Receive times set by hand give exact gaps without waiting: four seconds after the last report,
  // then one millisecond after that.
  DataEntry slow;
  slow.received = *dc.received_at("Plane", "heartbeat") + std::chrono::seconds(4);
  dc.set_entry("Plane", "heartbeat", slow);
  EXPECT_EQ(*dc.store_interval("Plane", "heartbeat"), std::chrono::seconds(4));
  slow.received += std::chrono::milliseconds(1);  // a short gap after a long one: half the long one
  dc.set_entry("Plane", "heartbeat", slow);
  EXPECT_EQ(*dc.store_interval("Plane", "heartbeat"), std::chrono::seconds(2));
}

TEST(DataCenter, BindingObjectsAreReleasedOnlyThroughTheRetiredList) {
  DataCenter dc;
  std::atomic<int> released{0};
  DataEntry e;
  e.object = counted(released);
  dc.set_entry("Plane", "k", std::move(e));
  // The store gives up its object here, yet the count stays at 0 because the retired list takes it
  // over.
  dc.set_message("Plane", "k", msg(1));  // replaces the object
  auto face_holder = msg(2);
  dc.set_message("Plane", "m", face_holder);
  // The message pointer says which value the face was made for; the face is kept only while that
  // very message is still the stored one.
  auto face = dc.attach_face("Plane", "m", 0, face_holder.get(), counted(released));
  EXPECT_EQ(dc.entry("Plane", "m")->object, face);
  // A face for a message that is no longer stored is not kept.
  auto stray = counted(released);
  EXPECT_EQ(dc.attach_face("Plane", "m", 0, msg(3).get(), stray), stray);
  stray.reset();
  // Just the stray is gone, since this test was its sole owner. The replaced object and the
  // attached face are still held.
  EXPECT_EQ(released.load(), 1);
  // Drops the test's own share, so the store is the last owner when it is cleared.
  face.reset();
  dc.clear();
  EXPECT_EQ(released.load(), 1);  // both objects wait for the binding layer
  auto retired = dc.take_retired();
  EXPECT_EQ(retired.size(), 2u);
  // The two retired objects are released here, on the caller's side, which with the stray makes
  // three.
  retired.clear();
  EXPECT_EQ(released.load(), 3);
}

TEST(DataCenter, ConcurrentWritersAndReaders) {
  DataCenter dc;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::atomic<long> rounds[2] = {0, 0};
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (std::int64_t i = 0; !stop; ++i) {
        dc.set_message("Plane", w ? "flight_data" : "heartbeat", msg(i));
        // Both writers delete and add the same kind, so entries come and go under the reader as
        // well as change their value.
        dc.del_datatype("Plane", 0, "other");
        dc.set_message("Plane", "other", msg(i));
        ++rounds[w];
      }
    });
  }
  std::atomic<long> reads{0};
  threads.emplace_back([&] {
    while (!stop) {
      // The reader holds its own share of the message, so it can be read after a writer has
      // replaced it.
      if (auto m = dc.message("Plane", "heartbeat")) reads += m->seq() >= 0;
      for (const auto& row : dc.snapshot()) reads += row.entry.message != nullptr;
      // The result is not used; the call is there to walk the kinds while they change.
      dc.kinds("Plane", 0);
    }
  });
  // 200 ms of contention, and on a loaded machine until every thread has had its turn.
  const auto least = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  // An upper bound, so that a thread that gets no turn ends in a failed check and not in an
  // endless wait.
  const auto most = least + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < most &&
         (std::chrono::steady_clock::now() < least || rounds[0] == 0 || rounds[1] == 0 || reads == 0))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(reads.load(), 0);
  // stop is looked at between rounds, so each writer's last act was to store "other". Whichever
  // finished last, the kind is present, next to heartbeat and flight_data.
  EXPECT_EQ(dc.kinds("Plane", 0)->size(), 3u);
}

TEST(DataCenter, PlaneReadiness) {
  using tarvik::Value;
  using tarvik::system::PlaneReadiness;
  auto flight_data = [](Value battery) {
    // All 16 fields start at zero and the battery alone is replaced, so it is what sets these
    // messages apart.
    Message m = Message::make("REPORT_FLIGHT_DATA", std::vector<Value>(16, Value(0)));
    m.set("battery_volumn", std::move(battery));
    return std::make_shared<const Message>(std::move(m));
  };
  enum class Fd { none, int_battery, no_battery, object };
  const struct {
    const char* what;
    bool heartbeat;
    bool since_later;  // `since` after the heartbeat's receipt
    bool check_flying;
    Fd fd;
    PlaneReadiness::Kind kind;
  } cases[] = {
      {"no heartbeat", false, false, false, Fd::none, PlaneReadiness::refused},
      {"heartbeat", true, false, false, Fd::none, PlaneReadiness::ready},
      {"heartbeat before since", true, true, false, Fd::none, PlaneReadiness::refused},
      {"flying, no flight data", true, false, true, Fd::none, PlaneReadiness::ready},
      {"flying, battery", true, false, true, Fd::int_battery, PlaneReadiness::battery},
      {"flying, battery no int", true, false, true, Fd::no_battery, PlaneReadiness::refused},
      {"flying, an object", true, false, true, Fd::object, PlaneReadiness::refused},
      {"not flying, an object", true, false, false, Fd::object, PlaneReadiness::ready},
  };
  for (const auto& c : cases) {
    DataCenter dc;
    if (c.heartbeat) dc.set_message("Plane", "heartbeat", msg(1));
    if (c.fd == Fd::int_battery) dc.set_message("Plane", "flight_data", flight_data(Value(42)));
    if (c.fd == Fd::no_battery) dc.set_message("Plane", "flight_data", flight_data(Value(4.2)));
    if (c.fd == Fd::object) {
      DataEntry e;
      // An entry with an object but no message, which the check cannot read a battery from.
      e.object = std::make_shared<const int>(0);
      dc.set_entry("Plane", "flight_data", std::move(e));
    }
    std::optional<double> since;
    // Without a heartbeat, since stays empty. Otherwise it equals the receive time, which still
    // passes, or lies one second after it, which makes the heartbeat too old.
    if (auto t = dc.received_at("Plane", "heartbeat"))
      since = std::chrono::duration<double>(t->time_since_epoch()).count() + (c.since_later ? 1.0 : 0.0);
    const PlaneReadiness r = tarvik::system::plane_readiness(dc, since, c.check_flying);
    EXPECT_EQ(r.kind, c.kind) << c.what;
    // The value is compared only for this kind of answer, with the 42 stored above.
    if (r.kind == PlaneReadiness::battery) {
      EXPECT_EQ(r.battery_value, 42) << c.what;
    }
  }
}
