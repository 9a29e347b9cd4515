// The task layer from C++: the token counter, the rows, acknowledgement waits and whole tasks
// run over a Value map against a fake link, without Python.
#include <gtest/gtest.h>

#include "test_util.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarvik/orvo/tasks/recording_link.hpp"
#include "tarvik/orvo/tasks/taskprocessor.hpp"
#include "tarvik/system/link/state.hpp"

using namespace std::chrono_literals;
using tarvik::SysCommand;
using tarvik::SysState;
using tarvik::Value;
using tarvik::orvo::AckFields;
using tarvik::orvo::AckStatus;
using tarvik::orvo::Token;
using tarvik::orvo::UserTask;
using test_util::LineCapture;
namespace co = tarvik::orvo;
namespace sys = tarvik::system;

namespace {

// Scales every task wait for the length of a test.
struct TimeScale {
  // The scale is process-wide, so it outlives this object unless the destructor runs.
  explicit TimeScale(double f) { co::set_task_time_scale(f); }
  // Puts back 1 rather than the earlier scale, so nested objects would not restore the outer
  // value. As a destructor it also runs when an ASSERT leaves the test early.
  ~TimeScale() { co::set_task_time_scale(1); }
};

TEST(Token, WrapsFrom255To1AndNeverGives0) {
  // The counter is one instance shared by the whole process, so earlier tests may have left it
  // anywhere. Drawing until 254 brings it to a known place just before the wrap.
  Token& t = Token::instance();
  while (t.last() != 254) ASSERT_NE(t.get_token(), 0);
  EXPECT_EQ(t.get_token(), 255);
  EXPECT_EQ(t.get_token(), 1);
  EXPECT_EQ(t.last(), 1);
}

// Five threads draw 255 tokens each, 1275 in all, which is five full cycles of 1 to 255. Any
// unbroken run of that length holds each value five times, so the starting point does not matter,
// while a lost or doubled step upsets a count.
TEST(Token, EveryValueOnceInEach255DrawsAcrossThreads) {
  constexpr int kThreads = 5;
  std::vector<std::vector<int>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&drawn, i] {
      // Each thread appends only to its own inner vector, and the outer one is sized beforehand,
      // so no lock is needed here.
      for (int k = 0; k < 255; ++k) drawn[i].push_back(Token::instance().get_token());
    });
  for (auto& t : threads) t.join();
  // 256 slots, so that a wrongly drawn 0 is counted instead of falling outside.
  std::vector<int> count(256, 0);
  for (const auto& d : drawn)
    for (int tok : d) ++count[tok];
  EXPECT_EQ(count[0], 0);
  for (int tok = 1; tok <= 255; ++tok) EXPECT_EQ(count[tok], kThreads) << tok;
}

TEST(TaskRows, EveryUserTaskIsServedOnceByTheCommandOfItsName) {
  auto rows = co::task_rows();
  ASSERT_EQ(rows.size(), 48u);
  std::set<int> tasks;
  std::set<std::string_view> names;
  for (const auto& r : rows) {
    // insert reports false for a value already in the set, which is how a task with two rows shows
    // up.
    EXPECT_TRUE(tasks.insert(static_cast<int>(r.task)).second) << r.class_name;
    EXPECT_TRUE(names.insert(r.class_name).second);
    // Task and command are paired by name because their numbers differ: S_Fly_RadiusAround is 22
    // as a task and 12 as a command.
    EXPECT_EQ(tarvik::name_of(r.cmd), co::name_of(r.task)) << r.class_name;
    // Compares addresses, so the lookup has to return the very row that task_rows exposes, not a
    // copy.
    EXPECT_EQ(co::find_task_row(r.task), &r);
    // A row that waits for a result needs at least one send, or there would be nothing to
    // acknowledge.
    if (r.result == co::TaskResult::Wait) {
      EXPECT_GE(r.sends, 1) << r.class_name;
    }
  }
  EXPECT_EQ(co::find_task_row(UserTask::S_Fly_RadiusAround)->class_name, "SFCircumvolant");
  EXPECT_EQ(co::command_of(UserTask::S_Fly_RadiusAround), SysCommand::S_Fly_RadiusAround);
  EXPECT_EQ(static_cast<int>(UserTask::S_Fly_RadiusAround), 22);
  EXPECT_EQ(static_cast<int>(SysCommand::S_Fly_RadiusAround), 12);
}

TEST(ClassifyAck, ResultsOfTheOwnToken) {
  // The awaited token is fixed at 7. A reply that settles nothing gives an empty result: a foreign
  // token, an unlisted result such as 200, or a missing field.
  auto classify = [](Value token, Value result) {
    return co::classify_ack(AckFields{token, result}, Value(7));
  };
  EXPECT_EQ(classify(7, 255), AckStatus::Success);
  EXPECT_EQ(classify(7, 241), AckStatus::Done);
  EXPECT_EQ(classify(7, 242), AckStatus::Done);
  EXPECT_EQ(classify(7, 240), AckStatus::Busy);
  EXPECT_EQ(classify(7.0, 255.0), AckStatus::Success);  // compared as the host compares
  EXPECT_FALSE(classify(7, 200));
  EXPECT_FALSE(classify(8, 255));
  EXPECT_FALSE(co::classify_ack(AckFields{std::nullopt, Value(255)}, Value(7)));
  EXPECT_FALSE(co::classify_ack(AckFields{Value(7), std::nullopt}, Value(7)));
  EXPECT_TRUE(co::counts_as_done(AckStatus::Done));
  EXPECT_FALSE(co::counts_as_done(AckStatus::Busy));
}

// Height 150 lies inside the accepted range of 100 to 3000, so tests using this map get past the
// parameter check.
Value takeoff_params(Value blocking = Value(true)) {
  return Value::map({{"plane_id", 1}, {"height", 150}, {"led", 0}, {"blocking", blocking}});
}

TEST(RunTask, TakeoffAcknowledgedAtOnce) {
  LineCapture lines;
  co::RecordingLink link;
  int before = Token::instance().last();
  EXPECT_EQ(co::run_task(UserTask::S_Fly_Takeoff, takeoff_params(), link), true);
  ASSERT_EQ(link.commands().size(), 1u);
  EXPECT_EQ(link.commands()[0].command, SysCommand::S_Fly_Takeoff);
  // The next token computed by hand: 41 gives 42, and 255 gives 255 % 255 + 1 = 1, matching the
  // wrap that skips 0.
  int token = before % 255 + 1;
  // The whole map is compared: blocking steers the task and is not sent, while flags is added with
  // 0.
  EXPECT_EQ(link.commands()[0].data,
            Value::map({{"plane_id", 1}, {"token", token}, {"height", 150}, {"led", 0}, {"flags", 0}}));
  EXPECT_EQ(LineCapture::lines(), (std::vector<std::string>{"takeoff success"}));
}

TEST(RunTask, NegatedAmountsAndDefaults) {
  co::RecordingLink link;
  EXPECT_EQ(co::run_task(UserTask::S_Fly_Down, Value::map({{"plane_id", 1}, {"height", 40}, {"led", 2}}), link), true);
  const Value d = link.commands().at(0).data;
  // Down takes a positive height of 40 and sends it negated; the speed of 100 is filled in since
  // the caller gave none.
  EXPECT_EQ(d.at(Value("height")), Value(-40));
  EXPECT_EQ(d.at(Value("speed")), Value(100));
}

TEST(RunTask, ParameterErrorSendsNothingAndDrawsNoToken) {
  LineCapture lines;
  co::RecordingLink link;
  int before = Token::instance().last();
  // 99 is one below the lowest accepted height. The refusal is an empty result, distinct from the
  // false of a task that was sent and failed.
  auto params = Value::map({{"plane_id", 1}, {"height", 99}, {"led", 0}});
  EXPECT_EQ(co::run_task(UserTask::S_Fly_Takeoff, params, link), std::nullopt);
  EXPECT_TRUE(link.commands().empty());
  EXPECT_EQ(Token::instance().last(), before);
  EXPECT_EQ(LineCapture::lines(),
            (std::vector<std::string>{
                "SFTakeoffTP parameter error: height=99 (must be int 100-3000, firmware min=100cm)"}));
}

TEST(RunTask, MissingKeyIsTheHostsKeyError) {
  co::RecordingLink link;
  EXPECT_THROW(co::run_task(UserTask::S_Fly_Touchdown, Value::map({{"plane_id", 1}}), link), tarvik::KeyError);
  EXPECT_TRUE(link.commands().empty());
  EXPECT_THROW(co::run_task(UserTask::S_Fly_Touchdown, Value(), link), tarvik::TypeError);
}

TEST(RunTask, ResendsWithTheSameTokenAndFails) {
  TimeScale scale(0.01);
  LineCapture lines;
  co::RecordingLink link;
  // One entry without replies keeps the link silent, so both attempts run into their time-out.
  link.schedule = {{}};
  EXPECT_EQ(co::run_task(UserTask::S_Fly_Forward, Value::map({{"plane_id", 1}, {"distance", 20}, {"led", 0}}), link),
            false);
  ASSERT_EQ(link.commands().size(), 2u);
  // Equal data includes the token, so a late reply to the first send would still match the second.
  EXPECT_EQ(link.commands()[0].data, link.commands()[1].data);
  EXPECT_EQ(LineCapture::lines(), (std::vector<std::string>{"Forward not finish"}));
}

TEST(RunTask, BusyThenDone) {
  TimeScale scale(0.01);
  co::RecordingLink link;
  // One entry per send: the first is answered busy (240), which leads to a resend, and the second
  // done (242), which counts as success.
  link.schedule = {{{std::nullopt, Value(240)}}, {{std::nullopt, Value(242)}}};
  EXPECT_EQ(co::run_task(UserTask::S_Fly_FlipLeft, Value::map({{"plane_id", 1}, {"led", 0}}), link), true);
  EXPECT_EQ(link.commands().size(), 2u);
}

TEST(RunTask, NotSentIsNeverDone) {
  co::RecordingLink link;
  link.sent = false;
  auto start = test_util::Clock::now();
  EXPECT_EQ(co::run_task(UserTask::S_Fly_Takeoff, takeoff_params(), link), false);
  // Even the non-blocking form, which otherwise reports true after its send, has to report false
  // here.
  EXPECT_EQ(co::run_task(UserTask::S_Fly_Takeoff, takeoff_params(false), link), false);
  EXPECT_EQ(co::run_task(UserTask::S_Fly_Plane_time, Value::map({{"plane_id", 1}}), link), false);
  EXPECT_LT(test_util::seconds_since(start), 1.0);  // take-off would wait 10 s
  EXPECT_EQ(link.commands().size(), 3u);
}

TEST(RunTask, AStoppedLinkEndsTheWaitEmpty) {
  co::RecordingLink link;
  link.schedule = {{}};
  auto start = test_util::Clock::now();
  // The stop comes from another thread while run_task is blocked. The thread holds a reference to
  // link, so it must be joined before link goes out of scope.
  std::thread stopper([&link] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    link.stop();
  });
  EXPECT_EQ(co::run_task(UserTask::S_Fly_Takeoff, takeoff_params(), link), false);
  stopper.join();
  EXPECT_LT(test_util::seconds_since(start), 1.0);  // not the 10 s of its wait
  // A stopped link also means no second attempt, unlike a plain time-out.
  EXPECT_EQ(link.commands().size(), 1u);
}

TEST(RunTask, NonBlockingReturnsAfterOneSend) {
  co::RecordingLink link;
  link.schedule = {{}};
  // The link stays silent, so true here says only that the command went out, not that it was
  // acknowledged.
  EXPECT_EQ(co::run_task(UserTask::S_Fly_Takeoff, takeoff_params(false), link), true);
  EXPECT_EQ(link.commands().size(), 1u);
}

TEST(RunTask, CallersTokenAndNoToken) {
  co::RecordingLink link;
  int before = Token::instance().last();
  // A token given by the caller is sent under the key token and leaves the shared counter alone.
  // The result is empty, as for a parameter error, so the recorded commands show that it was sent.
  EXPECT_EQ(co::run_task(UserTask::S_Fly_unlock, Value::map({{"plane_id", 1}, {"_token", 42}}), link), std::nullopt);
  EXPECT_EQ(co::run_task(UserTask::S_Fly_ColorRecog, Value::map({{"Mode", 1}}), link), std::nullopt);
  EXPECT_EQ(Token::instance().last(), before);
  EXPECT_EQ(link.commands()[0].data, Value::map({{"plane_id", 1}, {"token", 42}}));
  EXPECT_EQ(link.commands()[1].data, Value::map({{"Mode", 1}}));
}

// --- the wait itself -------------------------------------------------------------------------------

struct WaitFixture {
  // Members are initialised in the order of declaration: link and params must stay above ctx and
  // acks, which are built from them.
  co::RecordingLink link;
  Value params = Value::map({});
  co::ValueTaskContext ctx{params, link};
  // Armed on construction, so replies sent before the wait starts are already queued.
  sys::SignalQueue acks = link.arm_replies(SysState::P_Ack_GetFormation);
};

TEST(WaitForAck, AReplyBeforeTheWaitBeganEndsIt) {
  WaitFixture f;
  f.link.ack(Value(3), Value(255));
  // With a time-out of 0 only a reply already in the queue can give success.
  EXPECT_EQ(co::wait_for_ack(f.ctx, f.acks, Value(3), 0.0), AckStatus::Success);
}

TEST(WaitForAck, OneDeadlineWhateverComesMeanwhile) {
  WaitFixture f;
  std::atomic<bool> stop{false};
  std::thread chatter([&] {
    // A foreign token and an own token with an unlisted result arrive about every 20 ms. If each
    // restarted the time-out, the wait would not end, as stop is set only after it returns.
    while (!stop.load()) {
      f.link.ack(Value(99), Value(255));
      f.link.ack(Value(3), Value(200));
      std::this_thread::sleep_for(20ms);
    }
  });
  auto start = test_util::Clock::now();
  AckStatus s = co::wait_for_ack(f.ctx, f.acks, Value(3), 0.3);
  double took = test_util::seconds_since(start);
  stop.store(true);
  chatter.join();
  EXPECT_EQ(s, AckStatus::TimedOut);
  EXPECT_GE(took, 0.29);
  EXPECT_LT(took, 0.6);
}

TEST(WaitForAck, TheOwnReplyAfterForeignOnes) {
  WaitFixture f;
  std::thread late([&] {
    std::this_thread::sleep_for(30ms);
    f.link.ack(Value(1), Value(255));
    f.link.ack(Value(3), Value(240));
  });
  // Success here would mean the reply for token 1 had been taken; the own busy reply is what must
  // end the wait, well before 5 s.
  EXPECT_EQ(co::wait_for_ack(f.ctx, f.acks, Value(3), 5.0), AckStatus::Busy);
  late.join();
}

TEST(WaitForAck, RefusedTimeOut) {
  LineCapture lines;
  WaitFixture f;
  f.link.ack(Value(3), Value(255));
  // The matching success is already queued, yet a negative time-out is refused without using it.
  EXPECT_EQ(co::wait_for_ack(f.ctx, f.acks, Value(3), -1.0), AckStatus::TimedOut);
  EXPECT_EQ(LineCapture::lines(), (std::vector<std::string>{"set timeout error"}));
}

TEST(WaitForAck, ObserverSeesWhatTheTaskAskedFor) {
  TimeScale scale(0.01);
  std::vector<double> asked;
  std::mutex m;
  co::set_task_wait_observer([&](std::string_view kind, const Value&, tarvik::Seconds s) {
    std::lock_guard<std::mutex> lock(m);
    if (kind == "ack") asked.push_back(*s);
  });
  co::RecordingLink link;
  link.schedule = {{}};
  co::run_task(UserTask::S_Fly_HoverFlight, Value::map({{"plane_id", 1}, {"time", 2.5}, {"led", 0}}), link);
  // The observer refers to the local vector and mutex, so it is removed before they are destroyed.
  co::set_task_wait_observer({});
  // 2.5 s of hovering plus 1 s gives 3.5, seen twice because the silent link causes a resend. The
  // figures are unscaled; scaled ones would be 0.035.
  EXPECT_EQ(asked, (std::vector<double>{3.5, 3.5}));
}

TEST(RepeatPause, TheTasksAckTimeOut) {
  co::RecordingLink link;
  Value hover = Value::map({{"time", 6}});
  co::ValueTaskContext ctx(hover, link);
  // Derived from the parameters like the wait itself: 6 + 1 = 7. The other rows get by with a map
  // holding only time.
  EXPECT_EQ(co::repeat_pause_s(*co::find_task_row(UserTask::S_Fly_HoverFlight), ctx), 7.0);
  EXPECT_EQ(co::repeat_pause_s(*co::find_task_row(UserTask::S_Fly_Takeoff), ctx), 10.0);
  EXPECT_EQ(co::repeat_pause_s(*co::find_task_row(UserTask::S_Fly_Set_Yawrate), ctx), 2.0);
  EXPECT_EQ(co::repeat_pause_s(*co::find_task_row(UserTask::S_Fly_Qr_align), ctx), co::kDefaultAckTimeoutS);
  EXPECT_EQ(co::repeat_pause_s(*co::find_task_row(UserTask::S_Fly_RadiusAround), ctx), co::kDefaultAckTimeoutS);
}

}  // namespace
