// `praxload ports` over a made-up sysfs and /dev laid out as Linux lays
// them out: a USB adapter with its stable name, a legacy port slot
// without a UART, a virtual terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "TestFiles.h"
#include "ToolProcess.h"

namespace {

namespace fs = std::filesystem;
using testfiles::TempDir;
using tooltest::Output;
using tooltest::RunTool;

class PortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path usb = sys_ / "devices/pci0000:00/usb1/1-2";
    const fs::path port = usb / "1-2:1.0/ttyUSB0";
    Attribute(usb / "idVendor", "0403");
    Attribute(usb / "idProduct", "6001");
    Attribute(usb / "manufacturer", "FTDI");
    Attribute(usb / "product", "FT232R USB UART");
    Attribute(usb / "serial", "A50285BI");
    fs::create_directories(sys_ / "bus/usb-serial/drivers/ftdi_sio");
    fs::create_directories(port / "tty/ttyUSB0");
    fs::create_directory_symlink("../../../../../../bus/usb-serial/drivers/ftdi_sio", port / "driver");
    fs::create_directory_symlink("../../../ttyUSB0", port / "tty/ttyUSB0/device");

    const fs::path legacy = sys_ / "devices/platform/serial8250";
    fs::create_directories(legacy / "tty/ttyS1");
    fs::create_directories(sys_ / "bus/platform/drivers/serial8250");
    fs::create_directory_symlink("../../../bus/platform/drivers/serial8250", legacy / "driver");
    fs::create_directory_symlink("../../../serial8250", legacy / "tty/ttyS1/device");
    Attribute(legacy / "tty/ttyS1/type", "0");

    fs::create_directories(sys_ / "devices/virtual/tty/tty0");
    fs::create_directories(sys_ / "class/tty");
    fs::create_directory_symlink("../../devices/pci0000:00/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0",
                                 sys_ / "class/tty/ttyUSB0");
    fs::create_directory_symlink("../../devices/platform/serial8250/tty/ttyS1", sys_ / "class/tty/ttyS1");
    fs::create_directory_symlink("../../devices/virtual/tty/tty0", sys_ / "class/tty/tty0");

    for (const char* node : {"ttyUSB0", "ttyS1", "tty0"}) Attribute(dev_ / node, "");
    fs::create_directories(dev_ / "serial/by-id");
    fs::create_directories(dev_ / "serial/by-path");
    fs::create_symlink("../../ttyUSB0", dev_ / "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    fs::create_symlink("../../ttyUSB0", dev_ / "serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0");
  }
  static void Attribute(const fs::path& path, const std::string& value) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << value << "\n";
  }
  Output Ports(std::vector<std::string> args) {
    std::vector<std::string> all = {"ports", "--sys-root", sys_.string(), "--dev-root", dev_.string()};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool(all);
  }

  TempDir dir_;
  fs::path sys_ = fs::path(dir_ / "sys");
  fs::path dev_ = fs::path(dir_ / "dev");
};

TEST_F(PortsTest, ListsEachPortWithItsDriverUsbIdentityAndStableNames) {
  Output result = Ports({});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::string dev = dev_.string();
  EXPECT_EQ(result.out, dev + "/ttyUSB0  driver ftdi_sio  USB 0403:6001 FTDI FT232R USB UART  serial A50285BI\n"
                        "  " + dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n"
                        "  " + dev + "/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0\n");
}

TEST_F(PortsTest, AllAddsPortSlotsWithoutAUartAndJsonSaysTheSame) {
  Output result = Ports({"--all", "--json"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::string dev = dev_.string();
  EXPECT_NE(result.out.find("{\"port\":\"" + dev + "/ttyS1\",\"driver\":\"serial8250\",\"uart\":false,"
                            "\"stable_names\":[]}"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\"usb_vendor\":\"0403\",\"usb_product\":\"6001\",\"manufacturer\":\"FTDI\""),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("tty0"), std::string::npos) << result.out;
}

TEST_F(PortsTest, NoPortIsSaidOnStderr) {
  fs::remove_all(sys_ / "class/tty");
  Output result = Ports({});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("no serial port found"), std::string::npos) << result.err;
}

}  // namespace
