/*
 * Feeds byte streams into a Buffer and checks which frames MsgAnalyzer takes out, which source it
 * gives them, and what it counts and prints on the way. Frames are built by the helpers, pushed in
 * through MsgReader and compared as Items, which hold the source and the raw bytes. Ids changes
 * the shared runtime values that the reader consults, so each test creates it before the reader
 * and keeps it until the end. The last tests run the reader's own loop on a thread, which has to
 * be stopped before it is joined.
 */
#include <gtest/gtest.h>

#include "reader_checks.hpp"
#include "telemetry_frames.hpp"
#include "test_util.hpp"
#include "uwb_test_frames.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tarvik/core/thread.hpp"
#include "tarvik/orvo/intake/msganalyzer.hpp"
#include "tarvik/orvo/commands/runtime_config.hpp"

using namespace std::chrono_literals;
using tarvik::Value;
using tarvik::WaitClock;
using tarvik::orvo::MsgAnalyzer;
using tarvik::system::Buffer;
using Source = MsgAnalyzer::Source;
using namespace uwb_test_frames;
using telemetry_frames::join;

namespace {

// The command and file components differ, so a frame's component id alone is enough to tell its
// source.
constexpr int kSystem = 1, kCommand = 2, kFile = 1;

// The protocol ids for the length of a test, put back afterwards.
class Ids {
 public:
  Ids(Value sys = Value(kSystem), Value comp = Value(kCommand), Value file = Value(kFile)) {
    // The old values have to be read before set overwrites them; the destructor writes them back
    // in the same order.
    for (const char* n : kNames) saved_.push_back(values().get(n));
    set(std::move(sys), std::move(comp), std::move(file));
  }
  ~Ids() {
    for (std::size_t i = 0; i < 3; ++i) values().set(kNames[i], saved_[i]);
  }
  // A copy would put the saved values back a second time, possibly in the middle of another test.
  Ids(const Ids&) = delete;
  Ids& operator=(const Ids&) = delete;
  static void set(Value sys, Value comp, Value file) {
    values().set(kNames[0], std::move(sys));
    values().set(kNames[1], std::move(comp));
    values().set(kNames[2], std::move(file));
  }

 private:
  static tarvik::LiveValues& values() { return tarvik::orvo::runtime_values(); }
  static constexpr const char* kNames[3] = {"mavlink_system_id", "mavlink_component_id", "mavlink_component_file_id"};
  std::vector<Value> saved_;
};

// The sender ids are the ones Ids sets by default, so the reader takes the frame as its own. A
// test with other ids has to call frame_from itself.
Bytes command_frame(const std::string& name = "REPORT_STATS", const telemetry_frames::Fields& f = {}, std::int64_t seq = 0) {
  return frame_from(kSystem, kCommand, name, f, seq);
}
Bytes file_frame(const std::string& name = "REPORT_STATS", const telemetry_frames::Fields& f = {}, std::int64_t seq = 0) {
  return frame_from(kSystem, kFile, name, f, seq);
}

// What came out: its source and its bytes.
struct Item {
  Source source;
  Bytes bytes;
  bool operator==(const Item& o) const { return source == o.source && bytes == o.bytes; }
};

// Gives the size only, so that a failed comparison does not print whole frames.
std::ostream& operator<<(std::ostream& os, const Item& i) {
  return os << "source " << static_cast<int>(i.source) << ", " << i.bytes.size() << " bytes";
}

Item item_of(const MsgAnalyzer::Received& r) {
  // A received frame holds either a UWB frame or a MAVLink message, so message may be used only
  // when uwb is empty. The bytes are copied, and the Item can outlive what was received.
  if (r.uwb) return {Source::Uwb, r.uwb->bytes};
  return {r.source, *r.message->msgbuf};
}

// The item a frame of the stream should give.
Item expected(const Bytes& f) {
  // 0xFE starts a MAVLink 1 frame, in which byte 3 is the system id and byte 4 the component id.
  // Anything else in these streams is a UWB frame.
  if (f[0] != 0xFE) return {Source::Uwb, f};
  return {f[4] == kCommand ? Source::Command : Source::File, f};
}

struct MsgReader {
  explicit MsgReader(bool print_heads = false) { reader.set_print_heads(print_heads); }
  // Has to be declared before reader, which is built from it.
  std::shared_ptr<Buffer> buffer = std::make_shared<Buffer>();
  MsgAnalyzer reader{buffer};
  void feed(const Bytes& b) { buffer->set_data(b); }
  std::optional<Item> next() {
    // The deadline turns a lost frame into an empty result instead of a test that hangs.
    auto r = reader.next(WaitClock::now() + 100ms);
    if (!r) return std::nullopt;
    return item_of(*r);
  }
};

// A UWB head whose window passes the module's 8-bit check.
bool uwb_window_holds(const Bytes& s, std::size_t i) {
  // A head is two bytes long, so the last byte of the stream cannot start one.
  if (i + 1 >= s.size()) return false;
  const auto* kind = tarvik::orvo::uwb::find_kind(s[i], s[i + 1]);
  return kind && tarvik::orvo::uwb::check_holds(*kind, std::span<const std::uint8_t>(s).subspan(i));
}

// Frames with stray bytes before each of the first `dirty`: MAVLink start bytes (some with this
// host's ids) and UWB heads among them. A stray UWB head whose window happens to pass the 8-bit
// check is a genuine frame to any reader, so such heads are broken up.
Bytes with_garbage(const std::vector<Bytes>& good, std::mt19937& rng, std::size_t dirty) {
  Bytes s;
  // Offsets of the inserted bytes. Only these may be altered later, as the good frames must stay
  // intact.
  std::vector<std::size_t> stray;
  for (std::size_t k = 0; k < good.size(); ++k) {
    if (k < dirty) {
      const std::size_t start = s.size();
      for (unsigned n = rng() % 48; n > 0; --n) {
        // Out of 100 draws about 5 give a full MAVLink head with this host's ids, 15 a lone 0xFE,
        // 15 a pair that looks like a UWB head, and 65 a random byte.
        const unsigned r = rng() % 100;
        if (r < 5) {
          Bytes head = {0xFE, static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()), kSystem,
                        static_cast<std::uint8_t>(rng() % 2 ? kCommand : kFile)};
          s.insert(s.end(), head.begin(), head.end());
        } else if (r < 20) {
          s.push_back(0xFE);
        } else if (r < 35) {
          s.push_back(rng() % 2 ? 0x54 : 0x55);
          s.push_back(rng() % 2 ? 0x00 : 0x03);
        } else {
          s.push_back(static_cast<std::uint8_t>(rng()));
        }
      }
      for (std::size_t i = start; i < s.size(); ++i) stray.push_back(i);
    }
    s.insert(s.end(), good[k].begin(), good[k].end());
  }
  // Runs once the whole stream exists, because a window that starts in the garbage can reach into
  // the good frames after it. Clearing one byte changes the other windows that cover it, and one
  // of those may now pass the check, so the passes repeat until nothing changes.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i : stray)
      if (uwb_window_holds(s, i)) s[i] = 0x00, changed = true;
  }
  return s;
}

// Draws three MAVLink and three UWB frames with equal chance. The generator is seeded by the
// caller, so a failing seed gives the same stream again.
std::vector<Bytes> mixed_stream(std::size_t n, std::mt19937& rng) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < n; ++i) {
    // The sequence number of a MAVLink frame is a single byte, hence the wrap after 255.
    const auto seq = static_cast<std::int64_t>(i % 256);
    switch (rng() % 6) {
      case 0: out.push_back(command_frame("REPORT_STATS", {{"drone_status", Value(2)}}, seq)); break;
      case 1: out.push_back(file_frame("REPORT_FLIGHT_DATA", {{"x", Value(static_cast<int>(rng() % 500))}}, seq)); break;
      case 2: out.push_back(command_frame("FORMATION_CMD_ACK", {{"token", Value(static_cast<int>(rng() % 256))}}, seq)); break;
      case 3: out.push_back(state_frame(0x10, {static_cast<int>(rng() % 20000) - 10000, 5, -5})); break;
      case 4: out.push_back(location_response()); break;
      default: out.push_back(heartbeat(static_cast<std::uint8_t>(rng() % 0x50))); break;
    }
  }
  return out;
}

}  // namespace

struct RouteCase {
  const char* name;
  int sys, comp, file;          // configured ids
  int from_sys, from_comp;      // the frame's sender
  std::optional<Source> taken;  // nullopt: passed over
};

class MsgAnalyzerRoute : public ::testing::TestWithParam<RouteCase> {};

TEST_P(MsgAnalyzerRoute, SenderIdsChooseTheCodec) {
  const RouteCase& c = GetParam();
  Ids ids(Value(c.sys), Value(c.comp), Value(c.file));
  MsgReader r;
  Bytes f = frame_from(c.from_sys, c.from_comp, "REPORT_STATS", {{"drone_status", Value(3)}});
  // A good frame behind the tested one. When the first is passed over, this one shows that the
  // reader finds its place again.
  Bytes tail = location_response();
  r.feed(join({f, tail}));
  auto first = r.next();
  ASSERT_TRUE(first);
  if (c.taken) {
    EXPECT_EQ(*first, (Item{*c.taken, f}));
    EXPECT_EQ(r.next(), (Item{Source::Uwb, tail}));
    EXPECT_EQ(r.reader.counters().foreign_starts, 0u);
  } else {
    EXPECT_EQ(*first, (Item{Source::Uwb, tail}));
    // The foreign frame counts as one start, yet all of its bytes count as skipped, including any
    // 0xFE inside it.
    EXPECT_EQ(r.reader.counters().foreign_starts, 1u);
    EXPECT_EQ(r.reader.counters().skipped_bytes, f.size());
  }
  EXPECT_EQ(r.buffer->size(), 0u);
}

// When both components have the same id, the command source wins. In "equal_components_other" no
// codec is left for component 1, so its frame is passed over like one from another system.
INSTANTIATE_TEST_SUITE_P(
    Cases, MsgAnalyzerRoute,
    ::testing::Values(RouteCase{"command", 1, 2, 1, 1, 2, Source::Command},
                      RouteCase{"file", 1, 2, 1, 1, 1, Source::File},
                      RouteCase{"equal_components", 1, 2, 2, 1, 2, Source::Command},
                      RouteCase{"equal_components_other", 1, 2, 2, 1, 1, std::nullopt},
                      RouteCase{"other_system", 1, 2, 1, 3, 2, std::nullopt},
                      RouteCase{"other_component", 1, 2, 1, 1, 7, std::nullopt},
                      RouteCase{"configured_system", 9, 4, 5, 9, 5, Source::File}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MsgAnalyzer, CodecsOfTheReader) {
  Ids ids(Value(4), Value(6), Value(8));
  MsgReader r;
  EXPECT_EQ(r.reader.mav()->src_system(), 4);
  EXPECT_EQ(r.reader.mav()->src_component(), 6);
  EXPECT_EQ(r.reader.mav_file()->src_component(), 8);
  // The file component's codec decodes its frames: a signing key on it refuses them.
  r.reader.mav_file()->signing()->secret_key = std::string(32, 'k');
  // The first frame goes to the file codec and is refused because of the key. The second comes
  // through, which shows that the key did not reach the command codec.
  r.feed(join({frame_from(4, 8, "REPORT_STATS"), frame_from(4, 6, "REPORT_STATS", {}, 5)}));
  auto got = r.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, Source::Command);
  EXPECT_EQ(r.reader.counters().decode_errors, 1u);
}

TEST(MsgAnalyzer, IdsAreReadForEveryFrame) {
  Ids ids;
  MsgReader r;
  Bytes a = frame_from(7, kCommand, "REPORT_STATS", {}, 1);
  r.feed(a);
  // The frame comes from system 7 while system 1 is configured, so it is passed over.
  EXPECT_FALSE(r.next());
  Ids::set(Value(7), Value(kCommand), Value(kFile));
  Bytes b = frame_from(7, kCommand, "REPORT_STATS", {}, 2);
  r.feed(b);
  EXPECT_EQ(r.next(), (Item{Source::Command, b}));
  // Routing follows the new id, but the codec keeps the source id it was built with.
  EXPECT_EQ(r.reader.mav()->src_system(), kSystem);
}

TEST(MsgAnalyzer, FramesSplitAtEveryOffset) {
  Ids ids;
  test_util::LineCapture lines;
  // MAVLink and UWB frames alternate, so cuts fall inside both formats and on the borders between
  // them.
  std::vector<Bytes> frames = {command_frame("REPORT_STATS", {}, 1), state_frame(0x10, {1, 2, 3}),
                               file_frame("CONSOLE", {}, 2),         location_response(),
                               heartbeat(),                          command_frame("FORMATION_CMD_ACK", {}, 3)};
  std::vector<Item> want;
  for (const auto& f : frames) want.push_back(expected(f));
  // Each cut gets a fresh reader, and heads are printed for every second one, so both modes see
  // cuts across the whole stream.
  reader_checks::split_at_every_offset(frames, want, [](std::size_t cut) { return MsgReader(cut % 2 == 0); });
}

// Stray bytes full of false start bytes and UWB heads between the frames, in pieces of random
// sizes: every good frame comes out, in order, whether heads are printed or not.
TEST(MsgAnalyzer, GarbageLosesNoGoodFrame) {
  Ids ids;
  test_util::LineCapture lines;
  std::uint64_t false_starts = 0;
  for (unsigned seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    std::vector<Bytes> good = mixed_stream(40, rng);
    // A false start in the garbage can announce more bytes than have arrived, and the reader then
    // waits for them. These frames supply the bytes, so each false start gets settled.
    for (int i = 0; i < 100; ++i) good.push_back(command_frame("REPORT_STATS", {}, i));  // clean, longer than any window
    Bytes stream = with_garbage(good, rng, 40);
    MsgReader r(seed % 2 == 0);
    for (std::size_t at = 0; at < stream.size();) {
      // Pieces of 1 to 200 bytes, so frames and heads are split at random places.
      std::size_t n = std::min<std::size_t>(1 + rng() % 200, stream.size() - at);
      r.feed(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.begin() + static_cast<std::ptrdiff_t>(at + n)));
      at += n;
    }
    std::vector<Item> want, got;
    for (const Bytes& g : good) want.push_back(expected(g));
    std::size_t at = 0;
    while (got.size() < want.size()) {
      auto i = r.next();
      ASSERT_TRUE(i) << "seed " << seed << ": a good frame was lost after " << got.size();
      // A stray start byte may make a frame of its own; the good ones come in order.
      if (*i == want[at]) {
        got.push_back(*i);
        ++at;
      } else {
        // An extra item may only be a MAVLink one, since with_garbage has broken up the stray UWB
        // heads that would pass.
        ASSERT_NE(i->source, Source::Uwb) << "seed " << seed;
      }
    }
    EXPECT_EQ(got, want) << "seed " << seed;
    EXPECT_EQ(r.buffer->size(), 0u);
    false_starts += r.reader.counters().false_starts;
  }
  // Shows that the garbage did lead the reader into false starts; without this the test could pass
  // on streams that never tried it.
  EXPECT_GT(false_starts, 0u);
}

TEST(MsgAnalyzer, UwbFrameComesOnceWhole) {
  Ids ids;
  for (const Bytes& f : {heartbeat(), location_response(), state_frame()}) {
    MsgReader r;
    // One byte short of a whole frame.
    r.feed(Bytes(f.begin(), f.end() - 1));
    EXPECT_FALSE(r.reader.next(WaitClock::now() + 20ms));
    // An unfinished frame stays in the buffer untouched, so the last byte is enough to complete
    // it.
    EXPECT_EQ(r.buffer->size(), f.size() - 1);
    r.feed(Bytes(f.end() - 1, f.end()));
    auto got = r.reader.next(WaitClock::now() + 100ms);
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->uwb);
    EXPECT_EQ(got->uwb->bytes, f);
    EXPECT_EQ(got->type(), got->uwb->kind->name);
    // Of the three frames only the one that starts with 0x54 carries a state.
    EXPECT_EQ(got->uwb->state.has_value(), f[0] == 0x54);
  }
}

TEST(MsgAnalyzer, StateFrameCarriesWhatItSays) {
  Ids ids;
  MsgReader r;
  // Coordinates are sent as integers in thousandths: 1500 is read as 1.5 and -2250 as -2.25.
  r.feed(state_frame(0x10, {1500, -2250, 3000}));
  auto got = r.reader.next(WaitClock::now() + 100ms);
  ASSERT_TRUE(got && got->uwb && got->uwb->state);
  EXPECT_EQ(got->uwb->msg_id(), tarvik::orvo::uwb::kMsgIdState);
  EXPECT_EQ(got->uwb->state->translate_mode, "Normal");
  EXPECT_DOUBLE_EQ(got->uwb->state->coordinates[0], 1.5);
  EXPECT_DOUBLE_EQ(got->uwb->state->coordinates[1], -2.25);
}

TEST(MsgAnalyzer, PrintedLines) {
  Ids ids;
  struct Case {
    Bytes stream;
    std::vector<std::string> lines;
    std::uint64_t skipped;
  };
  Bytes f = command_frame("REPORT_STATS", {}, 9);
  // The text of the five bytes at an offset, as the reader prints them for each position it looks
  // at.
  auto head = [](const Bytes& s, std::size_t at) {
    return MsgAnalyzer::head_text(std::span<const std::uint8_t>(s).subspan(at, 5));
  };
  Bytes stray = join({{1, 2, 3}, f});
  // 0x55 alone is not enough for a head: followed by 0x01 it names no frame kind, so both bytes
  // are skipped one at a time.
  Bytes no_mark = join({{0x55, 0x01}, location_response()});
  Bytes bad_state = state_frame();
  // Flipping a bit in the last byte makes the checksum fail while the head stays valid.
  bad_state.back() ^= 0x40;
  Bytes bad_then_good = join({bad_state, f});
  const Case cases[] = {
      {stray, {head(stray, 0), head(stray, 1), head(stray, 2), head(stray, 3)}, 3},
      {no_mark, {"[85, 1, 85, 3, 0]", "[1, 85, 3, 0, 0]", "[85, 3, 0, 0, 0]", "Uwb decode HeadError: UwbHeartbeat Decode Head error"}, 2},
      {join({state_frame()}),
       {"[84, 0, 0, 0, 0]", "Uwb decode HeadError: UwbHeartbeat Decode Head error",
        "Uwb decode HeadError: UwbLocationResponse Decode Head error"}, 0},
      {bad_then_good, {}, bad_state.size()},
  };
  for (const Case& c : cases) {
    test_util::LineCapture capture;
    MsgReader r(true);
    r.feed(c.stream);
    ASSERT_TRUE(r.next());
    EXPECT_EQ(r.reader.counters().skipped_bytes, c.skipped);
    auto got = capture.lines();
    // The rejected frame has an empty list, as it prints one head for each of its bytes; its
    // output is counted instead of listed.
    if (!c.lines.empty()) {
      EXPECT_EQ(got, c.lines);
    } else {
      // The rejected frame: its error twice (the codec's line and the reader's), one head per
      // byte passed over, then the good frame's head.
      std::size_t heads = 0;
      for (const auto& l : got) heads += l.starts_with("[");
      EXPECT_EQ(heads, bad_state.size() + 1);
      EXPECT_EQ(std::count(got.begin(), got.end(), "Uwb decode UwbError: UwbState Decode sumcheck error"), 1);
      EXPECT_EQ(std::count(got.begin(), got.end(), "UwbState Decode sumcheck error"), 1);
      EXPECT_EQ(r.reader.counters().decode_errors, 1u);
    }
  }
}

TEST(MsgAnalyzer, NoLinesWhenHeadsAreNotPrinted) {
  Ids ids;
  test_util::LineCapture capture;
  MsgReader r(false);
  r.feed(join({{1, 2, 3, 0x55, 0x09}, command_frame()}));
  ASSERT_TRUE(r.next());
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(r.reader.counters().skipped_bytes, 5u);
}

TEST(MsgAnalyzer, TimeOutsPrintNoneOrTheHeadAgain) {
  Ids ids;
  test_util::LineCapture capture;
  MsgReader r(true);
  // Short waits, so that time-outs follow each other quickly.
  r.buffer->set_timeout(0.01);
  std::optional<MsgAnalyzer::Received> got;
  // Each part is fed once two time-outs have been told (a loaded machine may fit fewer in a
  // fixed sleep).
  auto told = [&](const std::string& line) {
    // Polls until the line has been printed at least twice, and gives the result to the caller.
    return test_util::eventually([&] {
      auto l = capture.lines();
      return std::count(l.begin(), l.end(), line) >= 2;
    });
  };
  std::thread t([&] { got = r.reader.next(); });
  EXPECT_TRUE(told("None"));
  Bytes hb = heartbeat();
  // Ten bytes are enough to recognise the heartbeat and print its head, but not to finish it, so
  // the reader goes on waiting.
  r.feed(Bytes(hb.begin(), hb.begin() + 10));
  EXPECT_TRUE(told("[85, 0, 17, 17, 17]"));
  r.feed(Bytes(hb.begin() + 10, hb.end()));
  t.join();
  ASSERT_TRUE(got && got->uwb);
  auto lines = capture.lines();
  // None while nothing came, then the heartbeat's head once per wait for its rest.
  std::size_t nones = 0, heads = 0;
  for (const auto& l : lines) {
    if (l == "None") {
      // Once part of a frame is held, a time-out prints its head, so None can only come before it.
      EXPECT_EQ(heads, 0u) << "None after the head";
      ++nones;
    } else {
      EXPECT_EQ(l, "[85, 0, 17, 17, 17]");
      ++heads;
    }
  }
  EXPECT_GE(nones, 2u);
  EXPECT_GE(heads, 2u);
}

TEST(MsgAnalyzer, StopEndsABlockedReader) {
  Ids ids;
  struct Case {
    Bytes held;
    std::vector<std::string> lines;  // printed after the head (if any) once stopped
  };
  Bytes hb = heartbeat();
  // One byte is too few for a head of five, so None is printed; with 100 bytes of a heartbeat the
  // head is there but the frame is not complete.
  const Case cases[] = {{{0x07}, {"None"}}, {Bytes(hb.begin(), hb.begin() + 100), {"[85, 0, 17, 17, 17]"}}};
  for (const Case& c : cases) {
    test_util::LineCapture capture;
    MsgReader r(true);
    r.feed(c.held);
    reader_checks::stop_ends_a_blocked_reader(r.reader);
    EXPECT_EQ(capture.lines(), c.lines);
    // Stopping takes nothing out of the buffer, not even a byte that starts no frame.
    EXPECT_EQ(r.buffer->size(), c.held.size());
    r.feed(command_frame());
    EXPECT_FALSE(r.reader.next());  // stopped for good, at once and silently
    EXPECT_EQ(capture.lines(), c.lines);
  }
}

TEST(MsgAnalyzer, IntakeRepliesToMavlinkAndShowsEveryFrame) {
  Ids ids;
  struct Link {
    std::shared_ptr<Buffer> buffer = std::make_shared<Buffer>();
    MsgAnalyzer reader{buffer};
    tarvik::system::Event hub;
    tarvik::OwnedThread analysis;  // last: joined before the members it uses go
    Link() {
      reader.set_print_heads(false);
    }
    void start() {
      analysis.start("analysis", [this] { reader.run(&hub); });
    }
    ~Link() {
      // The stop has to come before the join, which would otherwise wait for a loop that does not
      // end.
      reader.stop_get_msg();
      analysis.join();
    }
  };
  auto link = std::make_unique<Link>();
  std::vector<std::string> seen;
  std::mutex seen_mutex;
  link->reader.set_observer([&](const MsgAnalyzer::Received& r) {
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.emplace_back(r.type());
    // Throws on the second of three frames, to show that an observer's failure is reported once
    // and does not end the loop.
    if (r.uwb && r.uwb->kind->msg_id == tarvik::orvo::uwb::kMsgIdLocationResponse) throw std::runtime_error("observer");
  });
  // Armed before the reader starts, so that the reply cannot arrive while nobody waits for it.
  auto wait = link->hub.arm(tarvik::SysState::P_Ack_GetFormation, 5.0);
  auto uwb_wait = link->hub.arm(tarvik::SysState::U_State_Get, 0.2);
  link->start();
  test_util::LineCapture capture;
  link->buffer->set_data(join({state_frame(), location_response(),
                               command_frame("FORMATION_CMD_ACK", {{"token", Value(5)}, {"result", Value(255)}})}));
  auto reply = wait.wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::any_cast<std::shared_ptr<const tarvik::system::State>>(*reply)->data.at("token").as_int(), 5);
  EXPECT_FALSE(uwb_wait.wait());  // UWB frames go to no processor
  // The frame whose observer threw is counted too.
  EXPECT_TRUE(test_util::eventually([&] { return link->reader.counters().messages == 3; }));
  auto start = test_util::Clock::now();
  // Joins the thread, after which seen can be read without the lock. The time limit shows that the
  // stop wakes a waiting reader.
  link.reset();
  EXPECT_LT(test_util::seconds_since(start), 1.0);
  EXPECT_EQ(seen, (std::vector<std::string>{"UwbState", "UwbLocationResponse", "FORMATION_CMD_ACK"}));
  auto lines = capture.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Telemetry intake: UwbLocationResponse not processed: observer"), 1);
}

TEST(MsgAnalyzer, StopReachesAReaderAboutToWait) {
  Ids ids;
  for (int i = 0; i < 200; ++i) {
    MsgReader r(true);
    test_util::LineCapture capture;
    tarvik::OwnedThread analysis;
    analysis.start("analysis", [&] { r.reader.run(nullptr); });
    // Yielding in every second round varies whether the stop arrives before or after the reader
    // starts waiting. A stop missed in between would leave the join hanging.
    if (i % 2) std::this_thread::yield();
    r.reader.stop_get_msg();
    analysis.join();
    EXPECT_FALSE(analysis.running());
  }
}
