// The serial controller's threads under the sanitizers, over a pseudo-terminal pair.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <string>

#include "tarvik/system/controllers/serialcontroller.hpp"
#include "test_util.hpp"

using namespace tarvik::system;

namespace {

// Keeps the master end of a pseudo-terminal and makes the slave's path the only port the provider
// lists, so the controller opens the slave while the test plays the far end.
class Pty : public ::testing::Test {
 protected:
  void SetUp() override {
    int slave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&master_, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    std::string path = name;
    // The path is captured by value because the provider is called after SetUp has returned.
    serial::set_port_provider([path] { return std::vector<serial::PortEntry>{{path, "Silicon Labs"}}; });
  }
  void TearDown() override {
    serial::set_port_provider({});
    ::close(master_);
  }
  // Returns what arrived, which is shorter than n if the wait runs out. The master is made
  // non-blocking so that an empty read returns and the wait can end.
  std::string read_master(std::size_t n) {
    std::string out;
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    test_util::eventually([&] {
      char b[256];
      ssize_t r = ::read(master_, b, sizeof b);
      if (r > 0) out.append(b, static_cast<std::size_t>(r));
      return out.size() >= n;
    });
    return out;
  }
  int master_ = -1;
};

}  // namespace

TEST_F(Pty, BytesBothWaysResetThenDisconnect) {
  SerialController c;
  ASSERT_TRUE(c.connect_by_port_name({"Silicon Labs"}, 115200, 0.5));
  ASSERT_EQ(::write(master_, "ping", 4), 4);
  c.get_buffer()->set_timeout(5.0);
  auto got = c.get_buffer()->get_data(4);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "ping");
  EXPECT_TRUE(c.reset_baudrate(57600));
  EXPECT_FALSE(c.reset_baudrate(1500000));
  // The refused rate must leave the last accepted one in the settings.
  EXPECT_EQ(c.settings()->baudrate, 57600);
  EXPECT_EQ(c.send_buf(serial::ByteSpan(reinterpret_cast<const std::uint8_t*>("pong"), 4)), 4);
  EXPECT_EQ(read_master(4), "pong");
  c.disconnect();
  // Joining first makes the state read below final.
  c.join_threads();
  EXPECT_EQ(c.port(), nullptr);
  EXPECT_EQ(c.recv_state(), RecvState::DeleteDone);
}

TEST_F(Pty, DisposalWhileReceiving) {
  auto c = std::make_unique<SerialController>();
  ASSERT_TRUE(c->connect(1, 9600, 1.0));
  ASSERT_TRUE(test_util::eventually([&] { return c->recv_state() == RecvState::Start; }));
  ASSERT_EQ(::write(master_, "x", 1), 1);
  // Destroys the controller while its receiving thread runs, with a byte just sent; the destructor
  // has to end that thread by itself.
  c.reset();
}
