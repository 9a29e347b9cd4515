// The network controller's threads under the sanitizers: receiving, disconnecting, disposal
// while receiving, and quick connect/disconnect cycles, against a loopback TCP listener.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tarvik/system/controllers/networkcontroller.hpp"
#include "test_util.hpp"

using namespace tarvik::system;

namespace {

using test_util::Listener;

// The factory captures the local settings by reference, so it may run only while connect is still
// on the stack. Passing std::nullopt as the timeout connects without one.
bool connect_tcp(NetworkController& c, int port, tarvik::Seconds timeout = 1.0) {
  NetworkController::Settings s{"127.0.0.1", port, "Tcp", timeout};
  return c.connect(s, [&] { return std::make_shared<net::TcpNetwork>(s.ip, s.port); });
}

}  // namespace

TEST(NetworkController, ReceivesThenDisconnects) {
  Listener l;
  NetworkController c;
  ASSERT_TRUE(connect_tcp(c, l.port()));
  int peer = l.accept();
  ASSERT_GE(peer, 0);
  const std::string text = "hello controller";
  ASSERT_EQ(::send(peer, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  c.get_buffer()->set_timeout(5.0);
  auto got = c.get_buffer()->get_data(text.size());
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), text);
  // The length is given by hand, so the literal's terminating zero is not sent.
  EXPECT_EQ(c.send_buf(net::ByteSpan(reinterpret_cast<const std::uint8_t*>("ok"), 2)), 2);
  c.disconnect();
  c.join_threads();
  // The state is read only after join_threads, when no thread can still be changing it.
  EXPECT_EQ(c.recv_state(), RecvState::DeleteDone);
  EXPECT_EQ(c.network(), nullptr);
  EXPECT_EQ(c.send_buf({}), -1);
  ::close(peer);
}

TEST(NetworkController, DisposalWhileReceivingWithoutTimeOut) {
  Listener l;
  // Declared outside the block, so the peer socket outlives the controller.
  int peer = -1;
  {
    NetworkController c;
    ASSERT_TRUE(connect_tcp(c, l.port(), std::nullopt));
    peer = l.accept();
    // Without this wait the block could end before receiving had begun, and the disposal would
    // meet no active receive.
    ASSERT_TRUE(test_util::eventually([&] { return c.recv_state() == RecvState::Start; }));
  }
  char b;
  EXPECT_EQ(::recv(peer, &b, 1, 0), 0);  // closed by the disposal
  ::close(peer);
}

TEST(NetworkController, QuickCycles) {
  Listener l;
  NetworkController c;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(connect_tcp(c, l.port())) << i;
    int peer = l.accept();
    // The two remainders mix the cycles: 0 resets and joins, 3 only resets, 2 and 4 only join, 1
    // and 5 do neither, so the next connect follows an unjoined disconnect.
    if (i % 3 == 0) c.reset_timeout(0.5);
    c.disconnect();
    if (i % 2 == 0) c.join_threads();
    ::close(peer);
  }
  // The last cycle, 29, is odd and did not join, so the final state needs this one.
  c.join_threads();
  EXPECT_EQ(c.recv_state(), RecvState::DeleteDone);
}
