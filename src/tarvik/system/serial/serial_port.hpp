// Serial ports on Linux: listing (sysfs, with the USB manufacturer string of a USB bridge),
// naming, opening in raw mode with any baud rate, reading what is waiting, writing.
//
// Names: the listed devices are presented as "COM1", "COM2", ... in the sorted order of their
// paths: ttyACM* first, then ttyUSB*, then the rest, numbers within a name compared as numbers.
// A "COM<n>" name opens the device listed under it at that moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarvik/system/net/wakeable_fd.hpp"

namespace tarvik::system::serial {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// A device as the platform (or an injected provider) reports it.
struct PortEntry {
  std::string path;                         // "/dev/ttyUSB0"
  std::optional<std::string> manufacturer;  // of the USB device behind it, if any
};

// A listed port: its "COM<n>" name, its device path and manufacturer.
struct PortInfo {
  std::string device;
  std::string path;
  std::optional<std::string> manufacturer;
};

// The serial devices under a sysfs tty class directory (devices with a "device" link that are
// not the placeholder ports of the platform bus), named under `dev_root`.
std::vector<PortEntry> sysfs_ports(const std::string& tty_class = "/sys/class/tty", const std::string& dev_root = "/dev");

// Entries sorted and named COM1, COM2, ...
std::vector<PortInfo> name_ports(std::vector<PortEntry> entries);

using PortProvider = std::function<std::vector<PortEntry>()>;
// Replaces where the devices come from (tests inject pseudo-terminals); empty restores sysfs.
void set_port_provider(PortProvider provider);
// The machine's ports, named.
std::vector<PortInfo> list_ports();

// The number of a "COM<n>" name (decimal digits after the first three characters), or
// ValueError when there is no number there.
int com_number(const std::string& device);
inline std::string com_name(long long n) { return "COM" + std::to_string(n); }

// The baud rates the controllers accept: 1 to 1,499,999.
inline bool valid_baudrate(long long baud) noexcept { return baud > 0 && baud < 1500000; }

// An open port in raw 8N1 mode without flow control.
class SerialPort {
 public:
  // Opens the device listed under `device`; OSError (ENOENT when it is not listed, or the
  // error of opening or configuring it).
  SerialPort(std::string device, int baudrate, double timeout_s);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Bytes waiting in the input.
  std::size_t in_waiting() const;
  // Up to `n` bytes, waiting at most the read time-out for them to arrive.
  Bytes read(std::size_t n, const Waiter& waiter = {});
  // Every byte, or OSError.
  std::size_t write(ByteSpan data, const Waiter& waiter = {});

  enum class InputWait { Ready, Idle, Woken, Closed };
  // Waits up to `seconds` for input (or a hang-up); wake() cuts it short.
  InputWait wait_input(double seconds);
  void wake() noexcept;

  void close() noexcept;
  bool is_open() const;

  // Settings of the open port: a new device is opened (with the same settings) before the old
  // one is closed, so a refused device leaves the port as it was.
  void set_device(std::string device);
  void set_baudrate(int baudrate);
  void set_timeout(double seconds);

  std::string device() const;
  std::string path() const;
  int baudrate() const;
  double timeout() const;

 private:
  std::shared_ptr<WakeableFd> handle() const;  // OSError(EBADF) once closed

  mutable std::mutex mutex_;  // guards the fields
  std::shared_ptr<WakeableFd> fd_;
  std::string device_, path_;
  int baudrate_;
  double timeout_;
};

// Raw mode and the baud rate (any rate, through termios2); OSError on failure.
void configure_raw(int fd, int baudrate);

}  // namespace tarvik::system::serial
