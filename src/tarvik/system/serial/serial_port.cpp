/*
 * Finds the machine's serial devices, names them by position, and moves raw bytes through one of
 * them. A listing runs from the provider through sorting to numbering, and opening a port repeats
 * it to turn the name back into a path. The descriptor is non-blocking: transfers try first and
 * wait only when the device has nothing to give or take. The mutex covers just the fields; an
 * operation copies the shared descriptor under it and then works unlocked, so closing or changing
 * the device can cut its wait short.
 */
#include "tarvik/system/serial/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "tarvik/core/errors.hpp"
#include "tarvik/core/timeout.hpp"

namespace tarvik::system::serial {

namespace fs = std::filesystem;

namespace {

std::mutex g_provider_mutex;
PortProvider g_provider;  // empty: sysfs

// nullopt for a file that cannot be opened or holds nothing; a file with just a line break gives
// an empty string.
std::optional<std::string> read_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// The manufacturer of the USB device that a tty's device belongs to: the first directory
// upwards with both idVendor and manufacturer.
std::optional<std::string> usb_manufacturer(const fs::path& device) {
  std::error_code ec;
  // Links must be resolved first: parent_path() only shortens the text, and from the unresolved
  // path it would climb the tty class directory instead of the device tree.
  fs::path dir = fs::canonical(device, ec);
  if (ec) return std::nullopt;
  for (; dir.has_relative_path() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (fs::exists(dir / "idVendor", ec) && fs::exists(dir / "manufacturer", ec)) return read_line(dir / "manufacturer");
  }
  return std::nullopt;
}

// The lower group is numbered first, so a ttyS0 comes after every ttyACM and ttyUSB port. Only the
// file name counts, not its directory.
int group_of(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  if (name.starts_with("ttyACM")) return 0;
  if (name.starts_with("ttyUSB")) return 1;
  return 2;
}

// Text order with runs of digits compared as numbers: ttyUSB2 before ttyUSB10.
bool natural_less(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
      std::size_t i2 = i, j2 = j;
      while (i2 < a.size() && a[i2] == '0') ++i2;
      while (j2 < b.size() && b[j2] == '0') ++j2;
      std::size_t ie = i2, je = j2;
      while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
      while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
      // With leading zeros skipped, the longer run is the larger number: 2 against 10 is one digit
      // against two. Nothing is converted, so a long run cannot overflow.
      if (ie - i2 != je - j2) return ie - i2 < je - j2;
      int c = a.compare(i2, ie - i2, b, j2, je - j2);
      if (c != 0) return c < 0;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  // Compares what is left, not the whole sizes, since skipped zeros let the two indexes drift
  // apart: "a01" has 0 characters left against 1 for "a1b" and comes first, though both are three
  // long.
  return a.size() - i < b.size() - j;
}

int open_device(const std::string& path, int baudrate) {
  // O_NONBLOCK keeps the open from waiting for a carrier and makes reads and writes return EAGAIN,
  // which their loops rely on. O_NOCTTY stops the port from becoming the process's controlling
  // terminal.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw OSError(errno);
  // No WakeableFd owns the descriptor yet, so a failed setup must close it here.
  try {
    configure_raw(fd, baudrate);
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

// Lists the ports afresh, so a name means whatever holds that position now. ENOENT when no port
// has it.
std::string path_of(const std::string& device) {
  for (const PortInfo& p : list_ports())
    if (p.device == device) return p.path;
  throw OSError(ENOENT);
}

}  // namespace

std::vector<PortEntry> sysfs_ports(const std::string& tty_class, const std::string& dev_root) {
  std::vector<PortEntry> out;
  std::error_code ec;
  // With the error code passed, a class directory that cannot be opened gives an empty list
  // instead of an exception.
  for (const fs::directory_entry& e : fs::directory_iterator(tty_class, ec)) {
    fs::path device = e.path() / "device";
    if (!fs::exists(device, ec)) continue;  // virtual terminals and the like
    fs::path subsystem = fs::read_symlink(device / "subsystem", ec);
    // A subsystem link that cannot be read does not rule the port out.
    if (!ec && subsystem.filename() == "platform") continue;  // placeholder UARTs
    ec.clear();
    out.push_back({(fs::path(dev_root) / e.path().filename()).string(), usb_manufacturer(device)});
  }
  return out;
}

// Numbers run from 1 without gaps: ttyS0, ttyUSB0 and ttyACM0 become 3, 2 and 1. Plugging in a
// device can therefore renumber the others.
std::vector<PortInfo> name_ports(std::vector<PortEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const PortEntry& a, const PortEntry& b) {
    int ga = group_of(a.path), gb = group_of(b.path);
    if (ga != gb) return ga < gb;
    return natural_less(a.path, b.path);
  });
  std::vector<PortInfo> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    out.push_back({com_name(static_cast<long long>(i + 1)), std::move(entries[i].path), std::move(entries[i].manufacturer)});
  return out;
}

// An empty provider brings the sysfs listing back.
void set_port_provider(PortProvider provider) {
  std::lock_guard<std::mutex> lock(g_provider_mutex);
  g_provider = std::move(provider);
}

std::vector<PortInfo> list_ports() {
  PortProvider provider;
  {
    std::lock_guard<std::mutex> lock(g_provider_mutex);
    // Copied so that the provider runs unlocked: it may be slow, or call set_port_provider itself,
    // without a deadlock.
    provider = g_provider;
  }
  return name_ports(provider ? provider() : sysfs_ports());
}

int com_number(const std::string& device) {
  std::string digits = device.size() > 3 ? device.substr(3) : std::string();
  // Nine digits at most keep std::stoi within int: 999999999 fits. "COM12" gives 12, and "COM"
  // alone fails with empty digits.
  if (digits.empty() || digits.size() > 9 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw ValueError("invalid literal for int() with base 10: '" + digits + "'");
  return std::stoi(digits);
}

// ---- SerialPort ----

SerialPort::SerialPort(std::string device, int baudrate, double timeout_s)
    : device_(std::move(device)), baudrate_(baudrate), timeout_(timeout_s) {
  path_ = path_of(device_);
  fd_ = std::make_shared<WakeableFd>(open_device(path_, baudrate_));
}

SerialPort::~SerialPort() { close(); }

// The returned reference keeps the descriptor number taken even if close() or set_device() drops
// fd_ meanwhile, so a caller takes it once and uses it throughout.
std::shared_ptr<WakeableFd> SerialPort::handle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fd_) throw OSError(EBADF);
  return fd_;
}

std::size_t SerialPort::in_waiting() const {
  auto h = handle();
  int n = 0;
  if (::ioctl(h->fd(), FIONREAD, &n) != 0) throw OSError(errno);
  return static_cast<std::size_t>(std::max(n, 0));
}

Bytes SerialPort::read(std::size_t n, const Waiter& waiter) {
  auto h = handle();
  // One deadline for the whole read, not one per block: if 4 of 10 bytes arrive before it, the
  // result is those 4, without an error.
  auto deadline = deadline_after(timeout());
  Bytes out(n);
  std::size_t got = 0;
  bool signalled = false;  // the last wait reported input
  while (got < n) {
    ssize_t r = ::read(h->fd(), out.data() + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      // After data an empty read is normal again, so the hang-up test needs a new signal.
      signalled = false;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw OSError(errno);
    // Nothing now. Signalled and still nothing: a hang-up, after which nothing comes.
    if (signalled) break;
    auto w = wait_events(*h, POLLIN, deadline, false, waiter);
    // A close discards the bytes read so far: the caller gets EBADF, not a short block.
    if (w == WakeableFd::Wait::Closed) throw OSError(EBADF);
    if (w == WakeableFd::Wait::Timeout) break;
    signalled = true;
  }
  out.resize(got);
  return out;
}

// The stored time-out does not apply here: the call lasts until the device has taken everything,
// the port is closed, or the waiter throws.
std::size_t SerialPort::write(ByteSpan data, const Waiter& waiter) {
  auto h = handle();
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t r = ::write(h->fd(), data.data() + done, data.size() - done);
    if (r >= 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw OSError(errno);
    // Any other outcome goes back to write(), which also reports an error that poll counted as
    // ready.
    if (wait_events(*h, POLLOUT, std::nullopt, false, waiter) == WakeableFd::Wait::Closed) throw OSError(EBADF);
  }
  return done;
}

// Reads nothing itself. Ready may also mean a hang-up or error, which the following read finds
// out.
SerialPort::InputWait SerialPort::wait_input(double seconds) {
  auto h = handle();
  auto deadline = WakeableFd::Clock::now() + std::chrono::duration_cast<WakeableFd::Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  switch (h->wait(POLLIN, deadline, true)) {
    case WakeableFd::Wait::Ready: return InputWait::Ready;
    case WakeableFd::Wait::Timeout: return InputWait::Idle;
    case WakeableFd::Wait::Woken: return InputWait::Woken;
    case WakeableFd::Wait::Closed: return InputWait::Closed;
  }
  return InputWait::Closed;
}

// A wake with no wait in progress is kept and ends the next wait_input() on this descriptor.
// read() and write() do not react to it.
void SerialPort::wake() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_) fd_->wake();
}

void SerialPort::close() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fd_) return;
  fd_->close();
  fd_.reset();
}

// Stays true until close(), even if the device has been unplugged.
bool SerialPort::is_open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd_ != nullptr;
}

void SerialPort::set_device(std::string device) {
  std::string path = path_of(device);
  int baud = baudrate();
  // Opened before the old port is touched, so a failure leaves that one in use, and outside the
  // lock, so a slow open holds nobody up.
  auto fresh = std::make_shared<WakeableFd>(open_device(path, baud));
  std::lock_guard<std::mutex> lock(mutex_);
  // A port closed before or during the open stays closed, and the new descriptor is given up.
  if (!fd_) {
    fresh->close();
    throw OSError(EBADF);
  }
  // Ends waits on the old device as closed; a reader must call again to reach the new one.
  fd_->close();
  fd_ = std::move(fresh);
  device_ = std::move(device);
  path_ = std::move(path);
}

void SerialPort::set_baudrate(int baudrate) {
  auto h = handle();
  // Set on the device first, so a refused rate leaves the stored one unchanged.
  configure_raw(h->fd(), baudrate);
  std::lock_guard<std::mutex> lock(mutex_);
  baudrate_ = baudrate;
}

// Counts from the next read(); one in progress keeps its deadline.
void SerialPort::set_timeout(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  timeout_ = seconds;
}

std::string SerialPort::device() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_;
}
std::string SerialPort::path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}
int SerialPort::baudrate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return baudrate_;
}
double SerialPort::timeout() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timeout_;
}

}  // namespace tarvik::system::serial
