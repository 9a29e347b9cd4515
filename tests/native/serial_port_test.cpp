/*
 * Builds a throwaway directory tree shaped like sysfs and checks which serial ports sysfs_ports
 * reports from it, then checks the helpers that turn device paths into COM names and numbers. The
 * fixture's helpers lay down directories and links under one root per test, and each listing test
 * passes a folder in that tree in place of the system's own. The naming tests work on plain values
 * and touch no files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "tarvik/core/errors.hpp"
#include "tarvik/system/serial/serial_port.hpp"

namespace fs = std::filesystem;
using namespace tarvik::system::serial;

namespace {

// A small sysfs look-alike: class/tty entries whose "device" links lead into devices/.
class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name give each test its own root, so tests running in parallel
    // processes don't delete each other's tree.
    root_ = fs::temp_directory_path() / ("tarvik_sysfs_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears a tree left under the same name; create_directory_symlink would fail on links that
    // already exist.
    fs::remove_all(root_);
    fs::create_directories(root_ / "class/tty");
    fs::create_directories(root_ / "bus/platform");
    fs::create_directories(root_ / "bus/usb-serial");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
  }
  // A tty whose device directory is `device` (relative to devices/), on `bus`.
  void tty(const std::string& name, const std::string& device, const std::string& bus) {
    fs::path dev = root_ / "devices" / device;
    fs::create_directories(dev);
    // The link may dangle: SetUp makes no directory for amba or usb, so there only the target's
    // name carries the bus.
    fs::create_directory_symlink(root_ / "bus" / bus, dev / "subsystem");
    fs::create_directories(root_ / "class/tty" / name);
    fs::create_directory_symlink(dev, root_ / "class/tty" / name / "device");
  }
  // The files go in an ancestor of the tty's own device directory, two levels up for ttyUSB0 and
  // one for ttyACM1, so the lookup has to climb.
  void usb_device(const std::string& dir, const std::string& manufacturer) {
    write(root_ / "devices" / dir / "idVendor", "10c4");
    write(root_ / "devices" / dir / "manufacturer", manufacturer);
  }

  fs::path root_;
};

}  // namespace

TEST_F(FakeSysfs, ListsRealDevicesWithTheirUsbManufacturer) {
  usb_device("usb1/1-1", "Silicon Labs");
  tty("ttyUSB0", "usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial");
  usb_device("usb1/1-2", "Arduino (www.arduino.cc)");
  tty("ttyACM1", "usb1/1-2/1-2:1.0", "usb");
  tty("ttyAMA0", "soc/uart0", "amba");
  tty("ttyS0", "platform/serial8250", "platform");  // a placeholder UART
  fs::create_directories(root_ / "class/tty/tty0");    // a virtual terminal: no device

  auto entries = sysfs_ports((root_ / "class/tty").string(), "/dev");
  // Directory iteration has no fixed order, so the entries are sorted before they are checked by
  // index.
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.path < b.path; });
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].path, "/dev/ttyACM1");
  EXPECT_EQ(entries[0].manufacturer, "Arduino (www.arduino.cc)");
  EXPECT_EQ(entries[1].path, "/dev/ttyAMA0");
  EXPECT_FALSE(entries[1].manufacturer);
  EXPECT_EQ(entries[2].path, "/dev/ttyUSB0");
  EXPECT_EQ(entries[2].manufacturer, "Silicon Labs");
}

TEST_F(FakeSysfs, MissingClassDirectoryListsNothing) {
  EXPECT_TRUE(sysfs_ports((root_ / "nothing").string()).empty());
}

TEST(SerialNames, AcmThenUsbThenTheRestNumbersCompared) {
  auto named = name_ports({{"/dev/ttyS4", {}}, {"/dev/ttyUSB10", {}}, {"/dev/pts/3", {}}, {"/dev/ttyUSB2", "x"},
                           {"/dev/ttyACM0", {}}, {"/dev/pts/12", {}}});
  std::vector<std::string> paths, devices;
  for (auto& p : named) {
    paths.push_back(p.path);
    devices.push_back(p.device);
  }
  // Digits compare as numbers: as plain text, ttyUSB10 would come before ttyUSB2. COM numbers are
  // positions in this order counted from 1, so ttyUSB10 becomes COM3.
  EXPECT_EQ(paths, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyUSB2", "/dev/ttyUSB10", "/dev/pts/3",
                                             "/dev/pts/12", "/dev/ttyS4"}));
  EXPECT_EQ(devices, (std::vector<std::string>{"COM1", "COM2", "COM3", "COM4", "COM5", "COM6"}));
  // The manufacturer moves with its port, which was given fourth and ends up second.
  EXPECT_EQ(named[1].manufacturer, "x");
}

TEST(SerialNames, ComNumber) {
  EXPECT_EQ(com_number("COM7"), 7);
  EXPECT_EQ(com_number("COM12"), 12);
  EXPECT_THROW(com_number("/dev/ttyUSB0"), tarvik::ValueError);
  EXPECT_THROW(com_number("COM"), tarvik::ValueError);
  EXPECT_THROW(com_number("COMx1"), tarvik::ValueError);
}
