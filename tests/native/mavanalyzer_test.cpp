#include <gtest/gtest.h>

#include "reader_checks.hpp"
#include "telemetry_frames.hpp"
#include "test_util.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tarvik/core/thread.hpp"
#include "tarvik/orvo/intake/mavanalyzer.hpp"
#include "tarvik/system/datacenter/datacenter.hpp"

using namespace std::chrono_literals;
using tarvik::Value;
using tarvik::WaitClock;
using tarvik::orvo::MavAnalyzer;
using tarvik::orvo::ReceivedMessage;
using tarvik::orvo::StateProcessors;
using tarvik::orvo::mavlink::Bytes;
using tarvik::system::Buffer;
using namespace telemetry_frames;

namespace {

struct Reader {
  std::shared_ptr<Buffer> buffer = std::make_shared<Buffer>();
  MavAnalyzer reader{buffer};
  void feed(const Bytes& b) { buffer->set_data(b); }
  // On the test's clock (time passes only when read_on_clock says so), `fed` arriving at once:
  // each frame that comes out, with the time it came out at counted from the arrival, until
  // `last` comes out or nothing more is due. Time moves to each time the reader asks to be
  // looked at again (due()), so a bound is judged by this clock alone, whatever the load.
  struct Out {
    Bytes frame;
    std::chrono::nanoseconds at;
  };
  std::vector<Out> read_on_clock(const Bytes& fed, const Bytes& last) {
    const WaitClock::time_point start = WaitClock::now();
    clock = start;
    reader.set_clock([this] { return clock; });
    feed(fed);
    std::vector<Out> out;
    for (;;) {
      while (auto m = reader.next(WaitClock::now())) {
        out.push_back({*m->msgbuf, clock - start});
        if (*m->msgbuf == last) return out;
      }
      const auto due = reader.due();
      if (!due || *due <= clock) return out;
      clock = *due;
    }
  }
  WaitClock::time_point clock;
  // The next message if one is complete within a short wait.
  std::optional<Bytes> next() {
    auto m = reader.next(WaitClock::now() + 100ms);
    if (!m) return std::nullopt;
    return *m->msgbuf;
  }
};

}  // namespace

TEST(MavAnalyzer, FramesSplitAtEveryOffset) {
  std::mt19937 rng(1);
  std::vector<Bytes> frames = mixed(4, rng);
  reader_checks::split_at_every_offset(frames, frames, [](std::size_t) { return Reader(); });
}

// Stray bytes full of false start bytes between the frames, delivered in pieces of random
// sizes: every good frame comes out, in order.
TEST(MavAnalyzer, GarbageAndFalseStartsLoseNoGoodFrame) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    std::vector<Bytes> good = mixed(50, rng);
    Bytes stream;
    for (std::size_t i = 0; i < good.size(); ++i) {
      if (i < 40) {
        Bytes g = garbage(rng, rng() % 48);
        stream.insert(stream.end(), g.begin(), g.end());
      }
      stream.insert(stream.end(), good[i].begin(), good[i].end());  // the last ten clean
    }
    Reader r;
    for (std::size_t at = 0; at < stream.size();) {
      std::size_t n = std::min<std::size_t>(1 + rng() % 100, stream.size() - at);
      r.feed(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.begin() + static_cast<std::ptrdiff_t>(at + n)));
      at += n;
    }
    // Kept as text: GCC 12 warns falsely on ordering byte vectors.
    std::set<std::string> wanted;
    for (const Bytes& g : good) wanted.emplace(g.begin(), g.end());
    std::vector<Bytes> got;
    while (got.size() < good.size()) {
      auto f = r.next();
      ASSERT_TRUE(f) << "seed " << seed << ": a good frame was lost after " << got.size();
      if (wanted.count(std::string(f->begin(), f->end()))) got.push_back(*f);
    }
    EXPECT_EQ(got, good) << "seed " << seed;
    EXPECT_EQ(r.buffer->size(), 0u);
  }
}

TEST(MavAnalyzer, FalseStartWaitsForTheFrameInsideIt) {
  Bytes good = frame("REPORT_STATS", {{"drone_status", Value(2)}});
  Reader r;
  Bytes head = {0xFE, 2, 0, 0};
  head.insert(head.end(), good.begin(), good.begin() + 10);
  r.feed(head);
  EXPECT_FALSE(r.reader.next(WaitClock::now() + 5ms));
  EXPECT_EQ(r.buffer->size(), head.size());
  r.feed(Bytes(good.begin() + 10, good.end()));
  EXPECT_EQ(r.next(), good);
  EXPECT_EQ(r.reader.counters().false_starts, 1u);
  EXPECT_EQ(r.reader.counters().skipped_bytes, 4u);
}

// A stray start byte claims a window that a good frame begins in, and the good frame's rest comes
// after the false-start bound: the stray's window goes out once the bound has passed (when it is
// whole), and the good frame stays to come out whole, then the frame after it.
TEST(MavAnalyzer, AFrameBegunInsideAStrayStaysPastTheBound) {
  const Bytes good = frame("REPORT_STATS", {{"drone_status", Value(2)}}, 4);
  const Bytes after = frame("REPORT_STATS", {{"drone_status", Value(3)}}, 5);
  const Bytes stray = {0xFE, 2, 0, 0};
  for (std::size_t cut = 1; cut < good.size(); ++cut) {
    SCOPED_TRACE(cut);
    Reader r;
    Bytes head = stray;
    head.insert(head.end(), good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    r.feed(head);
    if (head.size() >= 10) {
      auto m = r.reader.next(WaitClock::now() + 5s);  // returns once the bound has passed
      ASSERT_TRUE(m);
      EXPECT_EQ(*m->msgbuf, Bytes(head.begin(), head.begin() + 10));
      EXPECT_EQ(r.buffer->size(), cut);
    } else {
      EXPECT_FALSE(r.reader.next(WaitClock::now() + MavAnalyzer::kFalseStartBound + 20ms));
    }
    Bytes rest(good.begin() + static_cast<std::ptrdiff_t>(cut), good.end());
    rest.insert(rest.end(), after.begin(), after.end());
    r.feed(rest);
    EXPECT_EQ(r.next(), good);
    EXPECT_EQ(r.next(), after);
  }
}

TEST(MavAnalyzer, FrameWithBadChecksumAndNoGoodFrameInsideIsDelivered) {
  Bytes bad = frame("CONSOLE", {{"text", Value::bytes("x\xfe\x03zz\xfe")}});
  bad[bad.size() - 1] ^= 0xFF;
  Bytes tail = join({frame("REPORT_STATS"), frame("REPORT_STATS"), frame("REPORT_STATS"), frame("REPORT_STATS")});
  Reader r;
  r.feed(bad);
  r.feed(tail);
  EXPECT_EQ(r.next(), bad);
  EXPECT_EQ(r.reader.counters().false_starts, 0u);
}

TEST(MavAnalyzer, UnknownIdsAndEveryPayloadLength) {
  Reader r;
  Bytes empty = unknown_frame(173, {});
  Bytes full = unknown_frame(184, Bytes(255, 0x11));
  r.feed(join({empty, full}));
  auto a = r.reader.next();
  auto b = r.reader.next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->msg_id(), -2);
  EXPECT_EQ(a->type(), "UNKNOWN_173");
  EXPECT_EQ(*a->msgbuf, empty);
  EXPECT_EQ(b->msgbuf->size(), 263u);
}

TEST(MavAnalyzer, RejectedFrameDropsOneByteAndRescans) {
  Reader r;
  r.reader.codec()->signing()->secret_key = std::string(32, 'k');
  Bytes f = frame("REPORT_STATS");
  r.feed(f);
  EXPECT_FALSE(r.reader.next(WaitClock::now() + 50ms));
  EXPECT_GE(r.reader.counters().decode_errors, 1u);
  EXPECT_EQ(r.reader.counters().skipped_bytes, f.size());
  r.reader.codec()->signing()->secret_key.reset();
  r.feed(f);
  EXPECT_EQ(r.next(), f);
}

TEST(MavAnalyzer, BufferTimeOutsDoNotEndTheReader) {
  Reader r;
  r.buffer->set_timeout(0.01);
  std::optional<tarvik::orvo::mavlink::Message> got;
  std::thread t([&] { got = r.reader.next(); });
  std::this_thread::sleep_for(50ms);
  r.feed(frame("REPORT_STATS"));
  t.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type(), "REPORT_STATS");
}

TEST(MavAnalyzer, StopEndsABlockedReaderPromptly) {
  Reader r;
  r.feed({0xFE, 0x10, 0x00});
  reader_checks::stop_ends_a_blocked_reader(r.reader);
  EXPECT_EQ(r.buffer->size(), 3u);
  r.feed(frame("REPORT_STATS"));
  EXPECT_FALSE(r.reader.next());  // stopped for good
}

TEST(MavAnalyzer, StopReachesAReaderAboutToWait) {
  // Stops racing the reader's way into the buffer's wait are never lost: the owner's thread
  // always joins.
  for (int i = 0; i < 200; ++i) {
    Reader r;
    tarvik::OwnedThread analysis;
    analysis.start("analysis", [&] { r.reader.run(nullptr); });
    if (i % 2) std::this_thread::yield();
    r.reader.stop_get_msg();
    analysis.join();
    EXPECT_FALSE(analysis.running());
  }
}

TEST(MavAnalyzer, OwnerStopsAndJoinsItsAnalysisThread) {
  // The shape of a link: the reader and its thread belong to one object.
  struct Link {
    std::shared_ptr<Buffer> buffer = std::make_shared<Buffer>();
    MavAnalyzer reader{buffer};
    tarvik::system::Event hub;
    tarvik::OwnedThread analysis;  // last: joined before the members it uses go
    Link() { analysis.start("analysis", [this] { reader.run(&hub); }); }
    ~Link() {
      reader.stop_get_msg();
      analysis.join();
    }
  };
  auto link = std::make_unique<Link>();
  auto wait = link->hub.arm(tarvik::SysState::P_Ack_GetFormation, 5.0);
  link->buffer->set_data(frame("FORMATION_CMD_ACK", {{"token", Value(5)}, {"result", Value(255)}}));
  auto reply = wait.wait();
  ASSERT_TRUE(reply);
  auto st = std::any_cast<std::shared_ptr<const tarvik::system::State>>(*reply);
  EXPECT_EQ(st->data.at("token").as_int(), 5);
  auto start = test_util::Clock::now();
  link.reset();
  EXPECT_LT(test_util::seconds_since(start), 1.0);
}

TEST(MavAnalyzer, IntakeGoesOnAfterAProcessorError) {
  StateProcessors table;
  std::vector<std::int64_t> handled;
  table.set(206, [](const ReceivedMessage&) -> std::optional<tarvik::system::State> {
    throw std::runtime_error("broken processor");
  });
  table.set(207, [&](const ReceivedMessage& m) -> std::optional<tarvik::system::State> {
    handled.push_back(m.field("drone_status").as_int());
    return tarvik::system::State{tarvik::SysState::P_State_GetHeartbeat, Value::map({{"n", Value(1)}})};
  });
  Reader r;
  r.reader.set_processors(table);
  std::vector<std::int64_t> observed;
  r.reader.set_observer([&](const MavAnalyzer::MessagePtr& m) { observed.push_back(m->msg_id()); });
  tarvik::system::Event hub;
  auto wait = hub.arm(tarvik::SysState::P_State_GetHeartbeat, 5.0);
  tarvik::OwnedThread t;
  t.start("analysis", [&] { r.reader.run(&hub); });
  r.feed(join({frame("REPORT_FLIGHT_DATA"), frame("REPORT_STATS", {{"drone_status", Value(2)}}),
               frame("REPORT_FLIGHT_DATA"), frame("REPORT_STATS", {{"drone_status", Value(3)}})}));
  auto reply = wait.wait();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(test_util::eventually([&] { return r.reader.counters().messages == 4; }));
  r.reader.stop_get_msg();
  t.join();
  EXPECT_EQ(observed, (std::vector<std::int64_t>{206, 207, 206, 207}));
  EXPECT_EQ(handled, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(r.reader.counters().processing_errors, 2u);
  auto state = std::any_cast<std::shared_ptr<const tarvik::system::State>>(*reply);
  EXPECT_EQ(state->state, tarvik::SysState::P_State_GetHeartbeat);
}

TEST(MavAnalyzer, StandardIntakeStoresTelemetry) {
  auto& dc = tarvik::system::DataCenter::instance();
  dc.clear();
  Reader r;
  tarvik::OwnedThread t;
  t.start("analysis", [&] { r.reader.run(nullptr); });
  Bytes fd = frame("REPORT_FLIGHT_DATA", {{"battery_volumn", Value(70)}, {"x", Value(12)}});
  r.feed(join({frame("REPORT_STATS"), fd}));
  EXPECT_TRUE(test_util::eventually([&] { return r.reader.counters().messages == 2; }));
  r.reader.stop_get_msg();
  t.join();
  auto m = dc.message("Plane", "flight_data");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m->msgbuf, fd);
  EXPECT_EQ(m->field("x").as_int(), 12);
  EXPECT_TRUE(dc.received_at("Plane", "heartbeat"));
  dc.clear();
  dc.take_retired();
}

TEST(FrameChecksum, HoldsOnlyForWholeFramesOfKnownMessages) {
  Bytes f = frame("REPORT_STATS");
  EXPECT_TRUE(tarvik::orvo::frame_checksum_holds(f));
  Bytes bad = f;
  bad[7] ^= 1;
  EXPECT_FALSE(tarvik::orvo::frame_checksum_holds(bad));
  EXPECT_FALSE(tarvik::orvo::frame_checksum_holds(std::span(f).first(f.size() - 1)));
  EXPECT_FALSE(tarvik::orvo::frame_checksum_holds(unknown_frame(173, {1, 2})));
}

// The false-start bound and the emptied buffer, state by state: each case brings the reader
// into one state (fed, looked at through next(until) with `until` short of the bound), then
// acts, and names the frames that must come out and the false starts counted.
TEST(MavAnalyzer, FalseStartBoundAndCleanStates) {
  const Bytes ack = frame("FORMATION_CMD_ACK", {{"id", Value(3)}, {"token", Value(17)}}, 3);
  const Bytes ack2 = frame("FORMATION_CMD_ACK", {{"id", Value(3)}, {"token", Value(18)}}, 4);
  const Bytes numbers = frame("REPORT_FLIGHT_DATA", {{"x", Value(1)}}, 1);  // no text field
  const Bytes carried = frame("REPORT_FLIGHT_DATA", {{"x", Value(4321)}}, 9);
  Bytes text(50, 'a');
  std::copy(carried.begin(), carried.end(), text.begin() + 2);
  const Bytes carrier = frame("CONSOLE", {{"text", Value::bytes(std::string(text.begin(), text.end()))}}, 5);
  const Bytes head10(numbers.begin(), numbers.begin() + 10);
  const std::size_t inner_end = 6 + 2 + carried.size();
  const Bytes carrier_part(carrier.begin(), carrier.begin() + static_cast<std::ptrdiff_t>(inner_end));
  const Bytes carrier_rest(carrier.begin() + static_cast<std::ptrdiff_t>(inner_end), carrier.end());
  const auto bound = MavAnalyzer::kFalseStartBound;

  struct Case {
    const char* name;
    std::function<void(Reader&)> act;
    std::vector<Bytes> out;
    std::uint64_t false_starts;
  };
  auto look = [](Reader& r) { EXPECT_FALSE(r.reader.next(WaitClock::now() + 2ms)); };
  const std::vector<Case> cases = {
      {"waiting-for-bytes, cleaned",
       [&](Reader& r) { r.feed(head10); look(r); r.buffer->clean_buf(); r.feed(ack); }, {ack}, 0},
      {"bound armed, cleaned",
       [&](Reader& r) { r.feed(join({head10, ack})); look(r); r.buffer->clean_buf(); r.feed(ack2); }, {ack2}, 0},
      {"bound armed, then passed while nobody read",
       [&](Reader& r) { r.feed(join({head10, ack})); look(r); std::this_thread::sleep_for(bound + 5ms); }, {ack}, 1},
      {"bound armed, the head's rest in time",
       [&](Reader& r) {
         r.feed(join({head10, ack}));
         look(r);
         r.feed(Bytes(numbers.begin() + 10 + static_cast<std::ptrdiff_t>(ack.size()), numbers.end()));
       },
       {ack}, 1},  // whole, it fails its checksum: the whole-frame rule gives way to the ack
      {"text holds a frame: no bound, rest late",
       [&](Reader& r) { r.feed(carrier_part); look(r); std::this_thread::sleep_for(bound + 5ms); look(r); r.feed(carrier_rest); },
       {carrier}, 0},
      {"text holds a frame, cleaned",
       [&](Reader& r) { r.feed(carrier_part); look(r); r.buffer->clean_buf(); r.feed(ack); }, {ack}, 0},
      {"cleaned before any look", [&](Reader& r) { r.feed(head10); r.buffer->clean_buf(); r.feed(ack); }, {ack}, 0},
      {"a new head after a false start gets its own bound",
       [&](Reader& r) {
         r.feed(join({head10, ack}));
         EXPECT_EQ(r.next(), ack);
         r.feed(join({head10, ack2}));
         look(r);
       },
       {ack2}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r;
    c.act(r);
    std::vector<Bytes> got;
    while (auto f = r.next()) got.push_back(*f);
    EXPECT_EQ(got, c.out);
    EXPECT_EQ(r.reader.counters().false_starts, c.false_starts);
  }
}

// A reader blocked on a partial frame when the buffer is emptied: the next whole frame comes at
// once, not after as many bytes as the old frame lacked.
TEST(MavAnalyzer, CleanWhileBlockedForgetsTheNeed) {
  const Bytes ack = frame("FORMATION_CMD_ACK", {{"id", Value(3)}, {"token", Value(17)}}, 3);
  const Bytes big = frame("STATUSTEXT", {{"text", Value::bytes(std::string(50, 'y'))}}, 2);
  for (std::size_t partial : {30u, 60u}) {
    Reader r;
    r.feed(Bytes(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(partial)));
    std::optional<Bytes> got;
    tarvik::OwnedThread t;
    t.start("reader", [&] {
      auto m = r.reader.next(WaitClock::now() + 5s);
      if (m) got = *m->msgbuf;
    });
    std::this_thread::sleep_for(20ms);
    r.buffer->clean_buf();
    r.feed(ack);
    t.join();
    EXPECT_EQ(got, ack) << partial;
  }
}

namespace {

// Cut carrier heads: a head of a message with a long byte array (OPTITRACK, 189 bytes) whose
// frame never comes whole, each followed by a small whole frame (an empty payload of a known
// id), `units` times, then `reply`. Every unit lies inside the data of every head before it.
Bytes cut_carriers(std::size_t units, const Bytes& reply) {
  std::vector<Bytes> parts;
  for (std::size_t k = 0; k < units; ++k) {
    parts.push_back(Bytes{0xFE, 189, static_cast<std::uint8_t>(k), 1, 1, 101});
    parts.push_back(checked_frame(2, {}, static_cast<std::uint8_t>(100 + k)));  // SYSTEM_TIME, empty
  }
  parts.push_back(reply);
  return join(parts);
}

}  // namespace

// However many cut heads hold a frame in turn (small frames going out between them), the frame
// waits one carried-frame bound in all, not one per head.
TEST(MavAnalyzer, CutCarrierHeadsHoldAReplyOneBoundInAll) {
  const Bytes ack = frame("FORMATION_CMD_ACK", {{"id", Value(3)}, {"token", Value(17)}}, 3);
  for (std::size_t units : {1u, 5u, 13u}) {
    SCOPED_TRACE(units);
    Reader r;
    const auto got = r.read_on_clock(cut_carriers(units, ack), ack);
    ASSERT_EQ(got.size(), units + 1);
    EXPECT_EQ(got.back().frame, ack);
    EXPECT_EQ(got.back().at, MavAnalyzer::kCarriedFrameBound);
  }
}

// After cut heads whose frames are over their bound, a carrier split by the network still comes
// out whole: a frame found later gets a bound of its own, counted from when it was found.
TEST(MavAnalyzer, ACarrierAfterCutHeadsStillComesWhole) {
  const Bytes ack = frame("FORMATION_CMD_ACK", {{"id", Value(3)}, {"token", Value(17)}}, 3);
  Bytes raw(189, 'a');
  std::copy(ack.begin(), ack.end(), raw.begin() + 4);
  tarvik::List raw_list;
  for (std::uint8_t b : raw) raw_list.push_back(Value(static_cast<int>(b)));
  const Bytes carrier = frame("OPTITRACK", {{"raw_data", Value(std::move(raw_list))}}, 7);
  const auto split = static_cast<std::ptrdiff_t>(6 + 4 + ack.size() + 3);
  Reader r;
  r.feed(cut_carriers(13, {}));
  std::size_t small = 0;
  while (small < 13 && r.reader.next(WaitClock::now() + 5s)) ++small;
  EXPECT_EQ(small, 13u);
  r.feed(Bytes(carrier.begin(), carrier.begin() + split));
  EXPECT_FALSE(r.reader.next(WaitClock::now() + 5ms));
  r.feed(Bytes(carrier.begin() + split, carrier.end()));
  EXPECT_EQ(r.next(), carrier);
  EXPECT_FALSE(r.next());
}

// Whole datagrams: a head that is not whole never holds the next datagram's frames, and a frame
// begun inside a whole one is not waited for.
TEST(MavAnalyzer, DatagramsNeverHoldTheNextOne) {
  const Bytes ack = frame("FORMATION_CMD_ACK", {{"id", Value(3)}, {"token", Value(17)}}, 3);
  const Bytes carrier_head{0xFE, 189, 0, 1, 1, 101};
  Bytes stray_with_start = unknown_frame(200, {0x01, 0xFE, 0x30, 0x02});
  for (const Bytes& first : {cut_carriers(13, {}), carrier_head, stray_with_start}) {
    Reader r;
    r.reader.set_datagrams(true);
    r.feed(first);
    const auto got = r.read_on_clock(ack, ack);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().frame, ack);
    EXPECT_EQ(got.back().at, std::chrono::nanoseconds(0));  // held by no bound
  }
}

// A last frame is delivered within the false-start bound, whatever its bytes: an unknown id
// holding a second start byte (its id 254, or in its payload) as one without.
TEST(MavAnalyzer, ALastFrameHoldingAStartByteIsDeliveredWithinTheBound) {
  const std::vector<Bytes> frames = {unknown_frame(254, {1, 2, 3}), unknown_frame(150, {1, 0xFE, 9, 9}),
                                     unknown_frame(150, {0xFE}), unknown_frame(150, {1, 2, 3})};
  for (const Bytes& f : frames) {
    Reader r;
    const auto got = r.read_on_clock(f, f);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame, f);
    EXPECT_LE(got[0].at, MavAnalyzer::kFalseStartBound);
  }
}

// Frames of an unknown id holding a start byte, last in a row: each goes out (its bound passed),
// and the start byte kept inside it holds none of those behind it for good.
TEST(MavAnalyzer, UnknownFramesHoldingAStartByteLastInARowAllGoOut) {
  std::vector<Bytes> frames;
  for (std::uint8_t k = 0; k < 4; ++k) frames.push_back(unknown_frame(254, Bytes(30, static_cast<std::uint8_t>('p' + k))));
  Reader r;
  r.feed(join(frames));
  std::vector<Bytes> got;
  while (got.size() < frames.size()) {
    auto m = r.reader.next(WaitClock::now() + 5s);
    ASSERT_TRUE(m) << got.size();
    got.push_back(*m->msgbuf);
  }
  EXPECT_EQ(got, frames);
}

// Bytes ahead of a reply, time passing on the test's clock: the reply comes out within one bound
// of its arrival (the false-start bound; the carried-frame bound where it lies in the text of a
// head ahead that may still come whole), however many heads hold it in turn, with the reader
// looked at whenever it asks (due()).
TEST(MavAnalyzer, NoBytesAheadHoldAReplyLongerThanOneFalseStartBound) {
  const Bytes ack = frame("FORMATION_CMD_ACK", {{"id", Value(3)}, {"token", Value(17)}}, 3);
  // 29 times a lone start byte and a small whole frame: each start byte claims the frames behind it.
  Bytes lone_starts;
  for (std::uint8_t k = 0; k < 29; ++k) {
    const Bytes small = checked_frame(2, {}, static_cast<std::uint8_t>(k));  // SYSTEM_TIME, empty
    if (std::find(small.begin() + 1, small.end(), 0xFE) != small.end()) continue;
    lone_starts.push_back(0xFE);
    lone_starts.insert(lone_starts.end(), small.begin(), small.end());
  }
  // An unknown frame whose last bytes begin a CONSOLE head: it goes out at its bound, and the
  // head kept inside it claims the reply's bytes as its text.
  const Bytes kept_head = unknown_frame(200, {1, 2, 3, 0xFE, 50, 0, 1, 1, 252});
  // The drone's heartbeat (system 1) first, then heads of OPTITRACK (189 bytes of raw data).
  const Bytes heartbeat = frame("REPORT_STATS", {{"drone_status", Value(2)}}, 4);
  const Bytes crafted_head = {0xFE, 0xFF, 0, 7, 1, 101};
  const Bytes other_sender_head = {0xFE, 189, 0, 7, 9, 101};
  const Bytes drones_system_head = {0xFE, 0xFF, 0, 1, 9, 101};
  struct Case {
    const char* name;
    std::vector<Bytes> ahead;  // arriving 10 ms apart
    std::chrono::milliseconds reply_after;
    std::chrono::milliseconds bound = MavAnalyzer::kFalseStartBound;
  };
  const std::vector<Case> cases = {
      {"lone start bytes, reply later", {lone_starts}, 100ms},
      {"lone start bytes, reply at once", {lone_starts}, 0ms},
      {"lone start bytes in pieces", {Bytes(lone_starts.begin(), lone_starts.begin() + 100),
                                      Bytes(lone_starts.begin() + 100, lone_starts.end())}, 20ms},
      {"a head kept inside a delivered unknown frame", {kept_head}, 100ms},
      // The last unknown frame's head is no kept one when the reply comes: its text holds it,
      // and it passes every check of a real carrier (the drone's system, its table's length):
      // one carried-frame bound for the whole chain.
      {"kept heads in a row", {kept_head, kept_head, kept_head}, 100ms, MavAnalyzer::kCarriedFrameBound},
      {"kept heads in a row, the heartbeat first", {heartbeat, kept_head, kept_head, kept_head}, 100ms,
       MavAnalyzer::kCarriedFrameBound},
      // A head whose byte field would hold the reply, of a system the heartbeat did not name.
      {"a crafted head of another system", {heartbeat, crafted_head}, 100ms},
      {"a crafted head of another system, reply at once", {heartbeat, crafted_head}, 0ms},
      {"crafted heads in pieces", {heartbeat, crafted_head, Bytes(crafted_head.begin(), crafted_head.begin() + 3),
                                   Bytes(crafted_head.begin() + 3, crafted_head.end())}, 20ms},
      {"a head of another sender", {heartbeat, other_sender_head}, 100ms},
      // The one head nothing tells from a real carrier split in transit: the drone's system, a
      // length its carriers may have (longer than the table: a grown message).
      {"a head copying the drone's system", {heartbeat, drones_system_head}, 100ms, MavAnalyzer::kCarriedFrameBound},
      {"heads copying the drone's system in a row", {heartbeat, drones_system_head, drones_system_head,
                                                     drones_system_head}, 100ms, MavAnalyzer::kCarriedFrameBound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r;
    WaitClock::time_point clock = WaitClock::now();
    r.reader.set_clock([&clock] { return clock; });
    std::optional<WaitClock::time_point> out;
    std::size_t acks = 0;
    auto look = [&] {
      while (auto m = r.reader.next(WaitClock::now()))
        if (*m->msgbuf == ack && ++acks == 1) out = clock;
    };
    auto run_to = [&](WaitClock::time_point to) {
      while (r.reader.due() && *r.reader.due() > clock && *r.reader.due() <= to) {
        clock = *r.reader.due();
        look();
      }
      clock = to;
      look();
    };
    for (const Bytes& b : c.ahead) {
      run_to(clock + 10ms);
      r.feed(b);
      look();
    }
    const auto arrived = clock + c.reply_after;
    run_to(arrived);
    r.feed(ack);
    look();
    run_to(arrived + 5s);
    ASSERT_TRUE(out);
    EXPECT_EQ(acks, 1u);
    EXPECT_LE(*out - arrived, c.bound);
  }
}
