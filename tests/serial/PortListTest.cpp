// The port listing over a made-up sysfs and /dev: what it finds of each
// port, what it leaves out, and what a download with no port is offered.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FakeSysfs.h"
#include "TestFiles.h"
#include "serial/PortList.h"

namespace {

namespace fs = std::filesystem;
using praxserial::ListPorts;
using praxserial::PortInfo;
using praxserial::PortRoots;

class PortListTest : public ::testing::Test {
 protected:
  std::vector<PortInfo> List(bool all) const { return ListPorts(roots_, all); }

  testfiles::TempDir dir_;
  testfiles::FakeSysfs sysfs_{fs::path(dir_.path())};
  PortRoots roots_{sysfs_.sys.string(), sysfs_.dev.string()};
};

TEST_F(PortListTest, FindsTheAdapterWithItsDriverIdentityAndStableNames) {
  const std::vector<PortInfo> ports = List(false);
  ASSERT_EQ(ports.size(), 1u);  // not the slot without a UART, not the virtual terminal
  const PortInfo& usb = ports[0];
  EXPECT_EQ(usb.device, roots_.dev + "/ttyUSB0");
  EXPECT_EQ(usb.driver, "ftdi_sio");
  EXPECT_TRUE(usb.uart);
  EXPECT_EQ(usb.usbVendor + ":" + usb.usbProduct, "0403:6001");
  EXPECT_EQ(usb.manufacturer + "|" + usb.product + "|" + usb.serial, "FTDI|FT232R USB UART|A50285BI");
  EXPECT_EQ(usb.stableNames,
            (std::vector<std::string>{roots_.dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
                                      roots_.dev + "/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"}));
}

TEST_F(PortListTest, AllAddsTheSlotWithoutAUartAndSaysSo) {
  const std::vector<PortInfo> ports = List(true);
  ASSERT_EQ(ports.size(), 2u);
  const PortInfo& slot = ports[0];  // ttyS1 sorts before ttyUSB0
  EXPECT_EQ(slot.device, roots_.dev + "/ttyS1");
  EXPECT_FALSE(slot.uart);
  EXPECT_EQ(slot.driver, "serial8250");
  EXPECT_TRUE(slot.usbVendor.empty());
  EXPECT_TRUE(slot.stableNames.empty());
  EXPECT_EQ(praxserial::Describe(slot), roots_.dev + "/ttyS1  driver serial8250  (no UART found)");
}

// Newer kernels put a serial core port device between the tty and the
// controller; its driver is not the one that serves the port.
TEST_F(PortListTest, TheDriverIsTheControllersNotTheSerialCores) {
  const fs::path controller = sysfs_.sys / "devices/platform/serial8250";
  const fs::path core = controller / "serial8250:0/serial8250:0.2";
  fs::create_directories(core / "tty/ttyS2");
  fs::create_directories(sysfs_.sys / "bus/serial-base/drivers/port");
  fs::create_directory_symlink("../../../../../bus/serial-base/drivers/port", core / "driver");
  fs::create_directory_symlink("../../../serial8250:0.2", core / "tty/ttyS2/device");
  fs::create_directory_symlink("../../devices/platform/serial8250/serial8250:0/serial8250:0.2/tty/ttyS2",
                               sysfs_.sys / "class/tty/ttyS2");
  const std::vector<PortInfo> ports = List(false);
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].device, roots_.dev + "/ttyS2");
  EXPECT_EQ(ports[0].driver, "serial8250");
}

TEST_F(PortListTest, UsbSerialPortsOffersEachAdapterWithItsLine) {
  sysfs_.AddSecondAdapter();
  const std::vector<praxserial::UsbPort> usb = praxserial::UsbSerialPorts(roots_);
  ASSERT_EQ(usb.size(), 2u);
  EXPECT_EQ(usb[0].path, roots_.dev + "/ttyUSB0");
  EXPECT_EQ(usb[0].description,
            roots_.dev + "/ttyUSB0  driver ftdi_sio  USB 0403:6001 FTDI FT232R USB UART  serial A50285BI");
  EXPECT_EQ(usb[1].path, roots_.dev + "/ttyUSB1");
  EXPECT_EQ(usb[1].description, roots_.dev + "/ttyUSB1  USB 067b:2303");
}

TEST_F(PortListTest, NoSysfsIsNoPort) {
  EXPECT_TRUE(ListPorts(PortRoots{(fs::path(dir_.path()) / "none").string(), roots_.dev}, true).empty());
  EXPECT_TRUE(praxserial::UsbSerialPorts(PortRoots{(fs::path(dir_.path()) / "none").string(), roots_.dev}).empty());
}

}  // namespace
