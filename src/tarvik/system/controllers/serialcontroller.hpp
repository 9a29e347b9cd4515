// The link controller over a serial port, found by its "COM<n>" number or by the USB
// manufacturer string of its USB bridge. The receive thread reads whatever is waiting and
// appends it to the buffer; resets of the port's settings and its reads are serialised.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tarvik/system/controllers/communicationcontroller.hpp"
#include "tarvik/system/serial/serial_port.hpp"

namespace tarvik::system {

class SerialController : public CommunicationController {
 public:
  static constexpr int kDefaultBaudrate = 921600;
  static constexpr double kDefaultTimeout = 2.0;

  struct Settings {
    int port = 0;
    int baudrate = kDefaultBaudrate;
    double timeout = kDefaultTimeout;
  };

  SerialController() = default;
  ~SerialController() override;

  static std::vector<std::string> get_list();

  // False when the port is not listed, the controller already has a port, or (checked by the
  // caller) an argument is refused. Errors of opening the port pass on; nothing changes then.
  bool connect(int port, int baudrate, double timeout);
  // The first listed port whose manufacturer equals one of the names, in listing order.
  bool connect_by_port_name(const std::vector<std::string>& names, int baudrate, double timeout);
  void disconnect() override;

  // The count written, or -1 when no port is open.
  long long send_buf(serial::ByteSpan data, const Waiter& waiter = {});

  // False when no port is open or the value is refused (not exactly one listed port under the
  // name; the caller refuses bad rates and times); errors of the port pass on with receiving
  // resumed and the setting unchanged.
  bool reset_port(long long port);
  bool reset_baudrate(int baudrate);
  bool reset_timeout(double seconds);

  std::shared_ptr<serial::SerialPort> port() const;
  std::optional<Settings> settings() const;

 private:
  bool open(int port, int baudrate, double timeout);
  template <class F>
  bool reset(F apply);
  Pass read_once();
  void close_link(bool announce);

  mutable std::mutex fields_mutex_;
  std::shared_ptr<serial::SerialPort> serial_;
  std::optional<Settings> settings_;
};

}  // namespace tarvik::system
