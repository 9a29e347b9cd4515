// The link's sockets and threads without Python: connects and sends, datagrams from
// the drone's address only, and a stop that joins every thread at once, from any thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <thread>

#include "tarvik/core/call_order.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/orvo/commands/commandprocessor.hpp"
#include "tarvik/system/net/net.hpp"
#include "tarvik/orvo/tasks/task_link.hpp"
#include "tarvik/system/link/taskcontroller.hpp"
#include "test_util.hpp"

namespace net = tarvik::system::net;
using tarvik::system::LinkSettings;
using tarvik::system::TaskController;
using test_util::Clock;
using test_util::eventually;
using test_util::seconds_since;

namespace {

in_addr ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a;
}

net::Endpoint loopback(std::uint16_t port = 0) { return net::Endpoint{ip("127.0.0.1"), port}; }

// A bound loopback socket: a listener (TCP) or a receiver (UDP).
net::Socket bound(bool tcp, const char* host = "127.0.0.1") {
  net::Socket s = tcp ? net::Socket::tcp() : net::Socket::udp();
  s.bind(net::Endpoint{ip(host), 0});
  if (tcp) ::listen(s.fd(), 0);
  return s;
}

std::uint16_t free_port(bool tcp) { return test_util::free_ports(tcp); }

// A listener whose accept queue is full: the next handshake to it goes unanswered.
struct FullListener {
  net::Socket listener = bound(true);
  std::vector<net::Socket> fillers;
  FullListener() {
    for (int i = 0; i < 3; ++i) {
      net::Socket f = net::Socket::tcp();
      sockaddr_in sa = listener.local().sockaddr();
      ::connect(f.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers.push_back(std::move(f));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
};

LinkSettings settings_for(std::uint16_t tcp_port, std::uint16_t status_port) {
  LinkSettings s;
  s.server_ip = "127.0.0.1";
  s.config.network.tcp_port = tcp_port;
  s.config.network.udp_status_port = status_port;
  s.config.timeouts.tcp_recv_timeout_sec = 30;  // a stop must not wait these out
  s.config.timeouts.udp_timeout_sec = 30;
  return s;
}

}  // namespace

TEST(Net, RefusedConnectNamesTheError) {
  auto s = net::Socket::tcp();
  try {
    s.connect(loopback(free_port(true)), 1.0);
    FAIL() << "connected";
  } catch (const tarvik::OSError& e) {
    EXPECT_EQ(e.code(), ECONNREFUSED);
    EXPECT_STREQ(e.what(), "[Errno 111] Connection refused");
  }
}

TEST(Net, ConnectSendReceiveClose) {
  net::Socket listener = bound(true);
  net::Socket c = net::Socket::tcp();
  c.connect(listener.local(), 1.0);
  int peer_fd = ::accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(peer_fd, 0);
  const std::uint8_t data[] = {1, 2, 3};
  c.send_all(data, 1.0);
  std::uint8_t got[8];
  EXPECT_EQ(::recv(peer_fd, got, sizeof got, 0), 3);
  ::send(peer_fd, data, 2, 0);
  ASSERT_EQ(c.wait_readable(tarvik::deadline_after(1.0)), net::Ready::readable);
  EXPECT_EQ(c.recv(got), 2);
  EXPECT_EQ(c.wait_readable(tarvik::deadline_after(0.01)), net::Ready::timed_out);
  c.close();
  EXPECT_FALSE(c.open());
  EXPECT_EQ(c.wait_readable(std::nullopt), net::Ready::closed);
  try {
    c.send_all(data, 1.0);
    FAIL() << "sent on a closed socket";
  } catch (const tarvik::OSError& e) {
    EXPECT_EQ(e.code(), EBADF);
  }
  ::close(peer_fd);
}

TEST(Net, CloseEndsAHangingConnect) {
  FullListener full;
  auto s = std::make_shared<net::Socket>(net::Socket::tcp());
  std::thread t([s] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s->close();
  });
  auto start = Clock::now();
  try {
    s->connect(full.listener.local(), 30.0);
    ADD_FAILURE() << "connected";
  } catch (const tarvik::OSError& e) {
    EXPECT_EQ(e.code(), EBADF);
  }
  EXPECT_LT(seconds_since(start), 5);
  t.join();
}

TEST(Net, ConnectTimeOut) {
  FullListener full;
  auto s = net::Socket::tcp();
  EXPECT_THROW(s.connect(full.listener.local(), 0.1), tarvik::TimeoutError);
}

TEST(Link, TakesDatagramsOnlyFromTheDrone) {
  test_util::LineCapture lines;
  const std::uint16_t status = free_port(false);
  TaskController link(settings_for(free_port(true), status));
  net::Socket drone = bound(false, "127.0.0.1");
  net::Socket other = bound(false, "127.0.0.2");
  const std::uint8_t frame[] = {0xfe, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(eventually([&] { return link.listen_port().has_value(); }));
  ASSERT_TRUE(eventually([&] {
    other.send_to(frame, loopback(status), 1.0);
    drone.send_to(frame, loopback(status), 1.0);
    return link.counters().udp_datagrams > 0 && link.counters().foreign_datagrams > 0;
  }));
  EXPECT_EQ(link.counters().udp_bytes, link.counters().udp_datagrams * sizeof frame);
  EXPECT_EQ(link.tcp_buffer()->size(), 0u);  // datagrams never reach the stream's buffer
}

TEST(Link, StopJoinsAtOnce) {
  test_util::LineCapture lines;
  net::Socket listener = bound(true);
  TaskController link(settings_for(listener.local().port, free_port(false)));
  ASSERT_TRUE(eventually([&] { return bool(link.tcp_socket()); }));
  std::atomic<int> runs{0};
  link.start_task_thread([&] { ++runs, std::this_thread::sleep_for(std::chrono::milliseconds(1)); }, true);
  std::atomic<bool> waited{false};
  link.start_task_thread([&] {
    link.wait_state(tarvik::SysState::P_State_CAMERA, std::nullopt);  // ends at the stop
    waited = true;
  }, false);
  ASSERT_TRUE(eventually([&] { return runs.load() > 3; }));
  auto start = Clock::now();
  link.stop_all_task();
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_TRUE(waited.load());
  EXPECT_EQ(link.task_threads_running(), 0u);
  using Id = TaskController::ThreadId;
  for (Id id : {Id::udp_receive, Id::tcp_receive, Id::heartbeat}) EXPECT_FALSE(link.thread(id).running());
  EXPECT_FALSE(link.tcp_socket().socket->open());
}

// A stop at the process's end waits for the link's threads only until its deadline: a thread held
// for good (here one that does not end until told) is left as it is, the rest stops.
TEST(Link, AStopWithADeadlineLeavesAThreadThatDoesNotEnd) {
  test_util::LineCapture lines;
  net::Socket listener = bound(true);
  TaskController link(settings_for(listener.local().port, free_port(false)));
  ASSERT_TRUE(eventually([&] { return bool(link.tcp_socket()); }));
  std::atomic<bool> begun{false}, release{false};
  link.start_task_thread([&] {
    begun = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }, false);
  ASSERT_TRUE(eventually([&] { return begun.load(); }));
  auto start = Clock::now();
  EXPECT_FALSE(link.stop_all_task_until(Clock::now() + std::chrono::milliseconds(100)));
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_FALSE(link.running());
  EXPECT_FALSE(link.tcp_socket().socket->open());
  using Id = TaskController::ThreadId;
  for (Id id : {Id::udp_receive, Id::tcp_receive, Id::heartbeat}) EXPECT_FALSE(link.thread(id).running());
  EXPECT_EQ(link.task_threads_running(), 1u);
  release = true;
  EXPECT_TRUE(link.stop_all_task_until(Clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(link.task_threads_running(), 0u);
}

TEST(Link, ATaskMayStopItsOwnLink) {
  test_util::LineCapture lines;
  TaskController link(settings_for(free_port(true), free_port(false)));
  std::atomic<bool> done{false};
  link.start_task_thread([&] {
    link.stop_all_task();  // joins every other thread, not itself
    done = true;
  }, false);
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_FALSE(link.running());
}

namespace {

// The x, y, z and r sticks of a MANUAL_CONTROL frame the link sent (MAVLink 1: after the
// six header bytes, four 16-bit little-endian values).
std::array<int, 4> sticks_of(net::Socket& drone) {
  std::array<int, 4> out{-1, -1, -1, -1};
  if (drone.wait_readable(tarvik::deadline_after(3.0)) != net::Ready::readable) return out;
  std::uint8_t got[64];
  if (drone.recv(got) < 14) return out;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::int16_t>(got[6 + 2 * i] | (got[7 + 2 * i] << 8));
  return out;
}

}  // namespace

TEST(Link, ALostLinkLeavesTheDroneStillStopsTheHeartbeatAndSendsNoCommand) {
  test_util::LineCapture lines;
  net::Socket listener = bound(true);
  net::Socket drone = bound(false);  // the drone's command port, where the sticks go
  LinkSettings s = settings_for(listener.local().port, free_port(false));
  s.config.network.udp_command_port = drone.local().port;
  TaskController link(std::move(s));
  ASSERT_TRUE(eventually([&] { return bool(link.tcp_socket()); }));
  const int conn = ::accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(conn, 0);
  link.start_heartbeat();
  ASSERT_TRUE(eventually([&] { return link.heartbeat_running(); }));
  ASSERT_TRUE(link.send_manual_control(300, 0, 0, 0));
  EXPECT_EQ(sticks_of(drone), (std::array<int, 4>{300, 0, 0, 0}));

  ::close(conn);  // the drone hangs up; the stick path still reaches it
  const auto closed = Clock::now();
  EXPECT_EQ(sticks_of(drone), (std::array<int, 4>{0, 0, 0, 0}));
  EXPECT_LT(seconds_since(closed), 0.2);
  EXPECT_TRUE(link.link_lost());
  EXPECT_TRUE(link.motion_stopped());
  EXPECT_TRUE(eventually([&] { return !link.heartbeat_running(); }));
  link.start_heartbeat();
  EXPECT_FALSE(link.heartbeat_running());

  EXPECT_FALSE(link.send_manual_control(300, 0, 0, 0));  // moving sticks are refused
  EXPECT_TRUE(link.send_manual_control(0, 0, 0, 0));
  EXPECT_EQ(sticks_of(drone), (std::array<int, 4>{0, 0, 0, 0}));
  const std::uint8_t frame[] = {0xfe, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(link.send_frame(frame), tarvik::system::SendResult::lost);
  for (const std::string& line : test_util::LineCapture::lines())
    EXPECT_EQ(line.find("send failed"), std::string::npos) << line;
  link.stop_all_task();
}

// The completion-callback form of a reply wait: a reply wakes it and poll_reply takes it; the loss
// of the link wakes it too, and poll_reply then says the wait is over without a reply; a watch
// begun on a stopped link is woken at once; a dropped watch is woken no more.
TEST(Link, AReplyWatchIsWokenByAReplyByTheLossAndByTheStop) {
  net::Socket listener = bound(true);
  TaskController link(settings_for(listener.local().port, free_port(false)));
  ASSERT_TRUE(eventually([&] { return bool(link.tcp_socket()); }));
  const int conn = ::accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(link.has_reply_watch());
  std::atomic<int> wakes{0};
  tarvik::system::SignalQueue acks = link.arm_replies(tarvik::SysState::P_Ack_GetFormation);
  tarvik::orvo::ReplyWatch watch = link.watch_replies(acks, [&wakes] { ++wakes; });
  std::optional<tarvik::system::SignalData> out;
  EXPECT_FALSE(link.poll_reply(acks, out));  // nothing yet: the wait goes on
  link.event()->create_signal(tarvik::SysState::P_Ack_GetFormation, tarvik::Value(7));
  EXPECT_EQ(wakes.load(), 1);
  ASSERT_TRUE(link.poll_reply(acks, out));
  EXPECT_TRUE(out.has_value());

  ::close(conn);  // the drone hangs up
  ASSERT_TRUE(eventually([&] { return link.link_lost(); }));
  // The loss is marked, then the watches woken (a woken poll sees it): the wake may come just after.
  EXPECT_TRUE(eventually([&] { return wakes.load() == 2; })) << wakes.load();
  ASSERT_TRUE(link.poll_reply(acks, out));
  EXPECT_FALSE(out.has_value());
  watch.reset();
  link.stop_all_task();
  EXPECT_EQ(wakes.load(), 2);

  std::atomic<int> late{0};
  tarvik::system::SignalQueue more = link.arm_replies(tarvik::SysState::P_Ack_GetFormation);
  tarvik::orvo::ReplyWatch after = link.watch_replies(more, [&late] { ++late; });
  EXPECT_EQ(late.load(), 1);
}

// The test's end of the link's TCP connection to `listener` (-1 when none came), reads bounded.
int accepted(const net::Socket& listener, const TaskController& link) {
  if (!eventually([&] { return bool(link.tcp_socket()); })) return -1;
  const int conn = ::accept(listener.fd(), nullptr, nullptr);
  timeval wait{2, 0};
  if (conn >= 0) ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return conn;
}

TEST(Link, ALinkLeftStillSendsNoCommandThatStartsMotion) {
  using tarvik::SysCommand;
  using tarvik::system::SendResult;
  net::Socket listener = bound(true);
  TaskController link(settings_for(listener.local().port, free_port(false)));
  const int conn = accepted(listener, link);
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(link.stop_motion());
  struct Case {
    SysCommand command;
    bool goes;
  };
  const Case cases[] = {{SysCommand::S_Fly_Forward, false}, {SysCommand::S_Fly_Takeoff, false},
                        {SysCommand::S_Fly_FlipLeft, false}, {SysCommand::S_Fly_unlock, false},
                        {SysCommand::S_Fly_Touchdown, true},  {SysCommand::S_Fly_HoverFlight, true},
                        {SysCommand::S_Fly_lock, true},       {SysCommand::S_Fly_Set_Velocity, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(tarvik::orvo::starts_motion(c.command), !c.goes) << tarvik::name_of(c.command);
    // A frame of its own for each command: what arrives tells which went out.
    const std::uint8_t frame[] = {0xfe, static_cast<std::uint8_t>(c.command), 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(link.send_command_frame(c.command, frame), c.goes ? SendResult::sent : SendResult::still)
        << tarvik::name_of(c.command);
  }
  // TCP keeps the order: the frames that went out, and nothing between them.
  for (const Case& c : cases)
    if (c.goes) {
      std::uint8_t buf[8];
      std::size_t n = 0;
      while (n < sizeof buf) {
        const ssize_t r = ::recv(conn, buf + n, sizeof buf - n, 0);
        ASSERT_GT(r, 0);
        n += static_cast<std::size_t>(r);
      }
      EXPECT_EQ(buf[1], static_cast<std::uint8_t>(c.command)) << tarvik::name_of(c.command);
    }
  link.stop_all_task();
  ::close(conn);
}

TEST(Link, AHaltEndsTheLoopsOfThatMomentAndLatchesNothing) {
  net::Socket listener = bound(true);
  TaskController link(settings_for(listener.local().port, free_port(false)));
  const int conn = accepted(listener, link);
  ASSERT_GE(conn, 0);
  // Each command frame goes out at once, never behind the drone's acknowledgement of the last.
  int no_delay = 0;
  socklen_t len = sizeof no_delay;
  ASSERT_EQ(::getsockopt(link.tcp_socket().socket->fd(), IPPROTO_TCP, TCP_NODELAY, &no_delay, &len), 0);
  EXPECT_EQ(no_delay, 1);

  link.begin_motion();  // a stick loop of this thread
  EXPECT_TRUE(link.send_manual_control(300, 0, 0, 0));
  EXPECT_TRUE(link.halt_motion());
  EXPECT_TRUE(link.loop_halted());
  EXPECT_FALSE(link.send_manual_control(300, 0, 0, 0));  // the halted loop moves no more
  EXPECT_TRUE(link.send_manual_control(0, 0, 0, 0));
  link.end_motion();
  EXPECT_FALSE(link.loop_halted());
  EXPECT_FALSE(link.motion_stopped());
  link.begin_motion();  // a later loop flies
  EXPECT_FALSE(link.loop_halted());
  EXPECT_TRUE(link.send_manual_control(300, 0, 0, 0));
  link.end_motion();
  EXPECT_TRUE(link.send_manual_control(300, 0, 0, 0));  // and sticks outside any loop
  constexpr auto kTakeoff = tarvik::SysCommand::S_Fly_Takeoff;
  const std::uint8_t frame[] = {0xfe, static_cast<std::uint8_t>(kTakeoff), 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(link.send_command_frame(kTakeoff, frame), tarvik::system::SendResult::sent);
  link.stop_all_task();
  ::close(conn);
}

TEST(Link, AMoveWhoseCallWasMadeBeforeALandOrAHaltIsRefusedAndNothingLatches) {
  using tarvik::CallScope;
  using tarvik::SysCommand;
  using tarvik::system::SendResult;
  net::Socket listener = bound(true);
  TaskController link(settings_for(listener.local().port, free_port(false)));
  const int conn = accepted(listener, link);
  ASSERT_GE(conn, 0);
  auto send = [&](SysCommand c, std::optional<std::uint64_t> place = std::nullopt) {
    const std::uint8_t frame[] = {0xfe, static_cast<std::uint8_t>(c), 1, 2, 3, 4, 5, 6};
    return link.send_command_frame(c, frame, place);
  };
  constexpr auto kForward = SysCommand::S_Fly_Forward, kLand = SysCommand::S_Fly_Touchdown;
  std::vector<SysCommand> sent;  // what the drone must read, in order
  std::uint64_t made_before_land = 0;
  {
    CallScope call;
    made_before_land = tarvik::call_place();
    EXPECT_EQ(send(kForward), SendResult::sent);
    EXPECT_EQ(send(kLand), SendResult::sent);
    EXPECT_TRUE(link.halted_since(made_before_land));
    EXPECT_EQ(send(kForward), SendResult::halted);
    EXPECT_EQ(send(SysCommand::S_Fly_HoverFlight), SendResult::sent);  // no move: it goes
    {
      CallScope inner;  // a call made inside it, after the LAND, is a call of its own
      EXPECT_GT(tarvik::call_place(), made_before_land);
      EXPECT_EQ(send(kForward), SendResult::sent);
    }
    EXPECT_EQ(send(kForward), SendResult::halted);
    EXPECT_EQ(send(kForward, tarvik::place_now()), SendResult::sent);  // a command's own place rules
    sent = {kForward, kLand, SysCommand::S_Fly_HoverFlight, kForward, kForward};
  }
  {
    // A call made before the LAND and run here later (a queue's) is judged by where it was made;
    // the first call opened inside it is that call.
    CallScope carried(CallScope::Kind::Carried, made_before_land);
    EXPECT_EQ(send(kForward), SendResult::halted);
    CallScope facade_method;
    EXPECT_EQ(tarvik::call_place(), made_before_land);
    EXPECT_EQ(send(kForward), SendResult::halted);
    {
      CallScope outermost(CallScope::Kind::Outermost);  // a task inside a call is that call's
      EXPECT_EQ(send(kForward), SendResult::halted);
    }
  }
  EXPECT_EQ(tarvik::call_place(), tarvik::place_now());  // no call: the order now
  EXPECT_EQ(send(kForward), SendResult::sent);  // a later call flies
  sent.push_back(kForward);
  {
    CallScope call(CallScope::Kind::Outermost);
    EXPECT_TRUE(link.halt_motion());  // a stop of what moves counts as LAND does
    EXPECT_EQ(send(SysCommand::S_Fly_Takeoff), SendResult::halted);
    EXPECT_FALSE(link.send_manual_control(300, 0, 0, 0));  // moving sticks of the call too
    EXPECT_TRUE(link.send_manual_control(0, 0, 0, 0));
  }
  EXPECT_EQ(send(SysCommand::S_Fly_Takeoff), SendResult::sent);
  sent.push_back(SysCommand::S_Fly_Takeoff);
  // TCP keeps the order: the frames that went out, and nothing between them.
  for (SysCommand c : sent) {
    std::uint8_t buf[8];
    std::size_t n = 0;
    while (n < sizeof buf) {
      const ssize_t r = ::recv(conn, buf + n, sizeof buf - n, 0);
      ASSERT_GT(r, 0);
      n += static_cast<std::size_t>(r);
    }
    EXPECT_EQ(buf[1], static_cast<std::uint8_t>(c)) << tarvik::name_of(c);
  }
  link.stop_all_task();
  ::close(conn);
}

TEST(Link, TheWaitForTheLoopsPassesOverALoopInsideTheProgramsCode) {
  TaskController link(settings_for(free_port(true), free_port(false)));
  using Loops = std::pair<int, int>;
  auto ended_now = [&] { return link.wait_motion_ended(tarvik::WaitClock::now()); };
  link.enter_user_code();  // outside any loop: nothing is marked
  link.leave_user_code();
  EXPECT_TRUE(ended_now());
  link.begin_motion();
  EXPECT_FALSE(ended_now());  // a loop at its own step
  link.enter_user_code();
  EXPECT_TRUE(ended_now());
  link.begin_motion();  // a loop that the program's code began: its own step is waited for
  EXPECT_FALSE(ended_now());
  EXPECT_EQ(link.motion_loops_now(), Loops(2, 1));
  link.enter_user_code();
  EXPECT_TRUE(ended_now());
  EXPECT_EQ(link.motion_loops_now(), Loops(2, 2));
  link.leave_user_code();
  EXPECT_FALSE(ended_now());
  link.end_motion();
  EXPECT_TRUE(ended_now());  // the outer loop is still inside the program's code
  link.leave_user_code();
  EXPECT_FALSE(ended_now());
  EXPECT_EQ(link.motion_loops_now(), Loops(1, 0));
  link.enter_user_code();
  link.end_motion();  // a loop that ends inside the program's code (an error through it)
  EXPECT_EQ(link.motion_loops_now(), Loops(0, 0));
  link.leave_user_code();
  EXPECT_EQ(link.motion_loops_now(), Loops(0, 0));

  // The wait on another thread ends when the loop enters the program's code.
  std::atomic<bool> begun{false}, entered{false}, release{false};
  std::thread loop([&] {
    link.begin_motion();
    begun = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    entered = true;
    link.enter_user_code();
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    link.leave_user_code();
    link.end_motion();
  });
  while (!begun.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(link.wait_motion_ended(tarvik::WaitClock::now() + std::chrono::seconds(30)));
  EXPECT_TRUE(entered.load());
  release = true;
  loop.join();
  EXPECT_TRUE(ended_now());
  link.stop_all_task();
}

// A loop's pause before its next step ends at once when the link stops or halts it, so an ending
// never waits for the loop's next frame.
TEST(Link, ALoopsPauseEndsAtTheStopAndAtTheHalt) {
  for (const bool halt : {false, true}) {
    SCOPED_TRACE(halt ? "halt_motion" : "stop_motion");
    TaskController link(settings_for(free_port(true), free_port(false)));
    std::atomic<bool> begun{false};
    bool ended = false;
    double waited = 0;
    std::thread loop([&] {
      link.begin_motion();
      begun = true;
      const auto t0 = tarvik::WaitClock::now();
      ended = link.wait_loop_ends(t0 + std::chrono::seconds(30), true);
      waited = std::chrono::duration<double>(tarvik::WaitClock::now() - t0).count();
      link.end_motion();
    });
    while (!begun.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // inside its pause by now, or about to be
    if (halt) link.halt_motion();
    else link.stop_motion();
    loop.join();
    EXPECT_TRUE(ended);
    EXPECT_LT(waited, 5.0);
    link.stop_all_task();
  }
  // A loop begun on a link already left still is not ended by that; a later halt or stop (the
  // exit hook's) ends it.
  for (const bool halt : {false, true}) {
    SCOPED_TRACE(halt ? "later halt_motion" : "later stop_motion");
    TaskController link(settings_for(free_port(true), free_port(false)));
    link.stop_motion();
    link.begin_motion();
    EXPECT_FALSE(link.wait_loop_ends(tarvik::WaitClock::now() + std::chrono::milliseconds(50), false));
    if (halt) link.halt_motion();
    else link.stop_motion();
    EXPECT_TRUE(link.wait_loop_ends(tarvik::WaitClock::now() + std::chrono::seconds(30), false));
    link.end_motion();
    link.stop_all_task();
  }
}

TEST(Link, HeartbeatFromItsOwnThread) {
  test_util::LineCapture lines;
  net::Socket drone = bound(false, "127.0.0.255");
  LinkSettings s = settings_for(free_port(true), free_port(false));
  s.config.network.udp_command_port = drone.local().port;
  TaskController link(std::move(s));
  link.set_app_mode(7);
  link.start_heartbeat();
  link.start_heartbeat();  // one thread only
  ASSERT_EQ(drone.wait_readable(tarvik::deadline_after(3.0)), net::Ready::readable);
  std::uint8_t got[64];
  ASSERT_EQ(drone.recv(got), 9);
  EXPECT_EQ(got[0], 0xfe);
  EXPECT_EQ(got[2], 1);    // the first heartbeat carries sequence 1
  EXPECT_EQ(got[3], 255);  // source system
  EXPECT_EQ(got[6], 7);    // the mode
  link.stop_all_task();
  EXPECT_FALSE(link.heartbeat_running());
}
