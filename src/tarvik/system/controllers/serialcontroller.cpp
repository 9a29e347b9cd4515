/*
 * Opens, reads, writes, reconfigures and closes one serial port for the link. Opening stores the
 * port and its settings and then starts a receive thread that repeats read_once(), which moves
 * waiting bytes into the shared buffer; closing takes the port away, and a pass that finds none
 * ends the loop. link_mutex_ is held through a whole open, close or reset, while fields_mutex_
 * guards serial_ and settings_ for moments. Where both are needed link_mutex_ comes first, and
 * port() must not be called with fields_mutex_ held, since it locks it again.
 */
#include "tarvik/system/controllers/serialcontroller.hpp"

#include <algorithm>

#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"

namespace tarvik::system {

namespace {
// The receive thread's longest wait for input before it looks at the state again.
constexpr double kInputWait = 0.1;
}  // namespace

SerialController::~SerialController() {
  // Runs here rather than in the base destructor because close_link() uses serial_ and
  // fields_mutex_, which are gone once this destructor has finished.
  shut_down([this] { close_link(false); });
}

std::vector<std::string> SerialController::get_list() {
  std::vector<std::string> out;
  for (const serial::PortInfo& p : serial::list_ports()) out.push_back(p.device);
  return out;
}

std::shared_ptr<serial::SerialPort> SerialController::port() const {
  std::lock_guard<std::mutex> lock(fields_mutex_);
  // The caller gets a share of its own, so the port object outlives a close_link() that runs
  // meanwhile, though it may then be closed.
  return serial_;
}

std::optional<SerialController::Settings> SerialController::settings() const {
  std::lock_guard<std::mutex> lock(fields_mutex_);
  return settings_;
}

bool SerialController::open(int port, int baudrate, double timeout) {
  // Comes before link_mutex_ is taken, because a pending close_link() needs that mutex to finish.
  finish_disconnect();
  std::lock_guard<std::mutex> link(link_mutex_);
  if (busy() || this->port()) {
    diag::line("serial port already connected");
    return false;
  }
  auto opened = std::make_shared<serial::SerialPort>(serial::com_name(port), baudrate, timeout);
  {
    // Must be set before the thread starts: read_once() ends the loop when it finds no port.
    std::lock_guard<std::mutex> lock(fields_mutex_);
    serial_ = opened;
    settings_ = Settings{port, baudrate, timeout};
  }
  try {
    start_receiving("SerialRecvThread", [this] { return read_once(); }, [this] {
      if (auto p = this->port()) p->wake();
    });
  } catch (...) {
    std::lock_guard<std::mutex> lock(fields_mutex_);
    serial_.reset();
    throw;
  }
  return true;
}

bool SerialController::connect(int port, int baudrate, double timeout) {
  std::vector<std::string> names = get_list();
  if (std::find(names.begin(), names.end(), serial::com_name(port)) == names.end()) return false;
  return open(port, baudrate, timeout);
}

bool SerialController::connect_by_port_name(const std::vector<std::string>& names, int baudrate, double timeout) {
  for (const serial::PortInfo& p : serial::list_ports()) {
    if (!p.manufacturer) continue;
    if (std::find(names.begin(), names.end(), *p.manufacturer) != names.end())
      return open(serial::com_number(p.device), baudrate, timeout);
  }
  return false;
}

CommunicationController::Pass SerialController::read_once() {
  std::shared_ptr<serial::SerialPort> p = port();
  if (!p) return Pass::End;
  switch (p->wait_input(kInputWait)) {
    case serial::SerialPort::InputWait::Idle:
    case serial::SerialPort::InputWait::Woken: return Pass::Again;
    case serial::SerialPort::InputWait::Closed: return Pass::Idle;  // replaced by a reset
    case serial::SerialPort::InputWait::Ready: break;
  }
  std::size_t waiting = p->in_waiting();
  // Ready with nothing waiting is a hang-up: pause instead of spinning on it.
  if (waiting == 0) return Pass::Idle;
  // Asks for just what is waiting, so the read has no need to sit out the port's timeout.
  serial::Bytes data = p->read(waiting);
  get_buffer()->set_data(data);
  return Pass::Again;
}

void SerialController::disconnect() {
  request_disconnect("SerialDisconnectThread", [this] { close_link(true); });
}

void SerialController::close_link(bool announce) {
  {
    std::lock_guard<std::mutex> link(link_mutex_);
    std::shared_ptr<serial::SerialPort> p;
    {
      std::lock_guard<std::mutex> lock(fields_mutex_);
      // Moving leaves serial_ null, so a second call skips the close and the buffer clearing; the
      // close itself runs outside fields_mutex_, which keeps port() from blocking on it.
      p = std::move(serial_);
    }
    if (p) {
      p->close();
      get_buffer()->clean_buf();
    }
  }
  if (announce) diag::line("communication disconnect");
}

long long SerialController::send_buf(serial::ByteSpan data, const Waiter& waiter) {
  std::shared_ptr<serial::SerialPort> p = port();
  if (!p) return -1;
  return static_cast<long long>(with_write_lock(waiter, [&] { return p->write(data, waiter); }));
}

template <class F>
bool SerialController::reset(F apply) {
  std::shared_ptr<serial::SerialPort> p = port();
  if (!p) return false;
  std::lock_guard<std::mutex> link(link_mutex_);
  // No read of the port runs while its settings change.
  pause_receiving();
  try {
    apply(*p);
  } catch (...) {
    resume_receiving();
    throw;
  }
  resume_receiving();
  return true;
}

bool SerialController::reset_port(long long port) {
  if (!this->port()) return false;
  std::vector<std::string> names = get_list();
  std::string name = serial::com_name(port);
  // Zero matches means no such port, two or more an ambiguous name; both leave the open port as it
  // is.
  if (std::count(names.begin(), names.end(), name) != 1) return false;
  return reset([&](serial::SerialPort& p) {
    // set_device() goes first, so that when it throws settings_ still names the old port.
    p.set_device(name);
    std::lock_guard<std::mutex> lock(fields_mutex_);
    if (settings_) settings_->port = static_cast<int>(port);
  });
}

bool SerialController::reset_baudrate(int baudrate) {
  if (!serial::valid_baudrate(baudrate)) return false;
  return reset([&](serial::SerialPort& p) {
    p.set_baudrate(baudrate);
    std::lock_guard<std::mutex> lock(fields_mutex_);
    if (settings_) settings_->baudrate = baudrate;
  });
}

bool SerialController::reset_timeout(double seconds) {
  // Written as a negation so that NaN is refused too.
  if (!(seconds > 0)) return false;
  return reset([&](serial::SerialPort& p) {
    p.set_timeout(seconds);
    std::lock_guard<std::mutex> lock(fields_mutex_);
    if (settings_) settings_->timeout = seconds;
  });
}

}  // namespace tarvik::system
