// A made-up sysfs and /dev laid out as Linux lays them out: a USB adapter
// with its stable names, a legacy port slot without a UART, a virtual
// terminal.
#ifndef PRAXLOAD_TESTS_FAKESYSFS_H
#define PRAXLOAD_TESTS_FAKESYSFS_H

#include <filesystem>
#include <fstream>
#include <string>

namespace testfiles {

// Builds directories, plain files and relative symlinks under a root the caller gives, so that
// port discovery can be pointed at sys and dev instead of the real trees. The constructor lays out
// everything, and AddSecondAdapter() extends that layout afterwards. Creating a link that exists
// throws, so each root serves one instance.
struct FakeSysfs {
  explicit FakeSysfs(const std::filesystem::path& root) : sys(root / "sys"), dev(root / "dev") {
    namespace fs = std::filesystem;
    const fs::path usb = sys / "devices/pci0000:00/usb1/1-2";
    const fs::path port = usb / "1-2:1.0/ttyUSB0";
    Attribute(usb / "idVendor", "0403");
    Attribute(usb / "idProduct", "6001");
    Attribute(usb / "manufacturer", "FTDI");
    Attribute(usb / "product", "FT232R USB UART");
    Attribute(usb / "serial", "A50285BI");
    fs::create_directories(sys / "bus/usb-serial/drivers/ftdi_sio");
    fs::create_directories(port / "tty/ttyUSB0");
    // Link targets count from the directory that holds the link. The port lies six levels below
    // sys (devices, pci0000:00, usb1, 1-2, 1-2:1.0, ttyUSB0), hence six steps up; moving a
    // directory means recounting them.
    fs::create_directory_symlink("../../../../../../bus/usb-serial/drivers/ftdi_sio", port / "driver");
    fs::create_directory_symlink("../../../ttyUSB0", port / "tty/ttyUSB0/device");

    const fs::path legacy = sys / "devices/platform/serial8250";
    fs::create_directories(legacy / "tty/ttyS1");
    fs::create_directories(sys / "bus/platform/drivers/serial8250");
    fs::create_directory_symlink("../../../bus/platform/drivers/serial8250", legacy / "driver");
    fs::create_directory_symlink("../../../serial8250", legacy / "tty/ttyS1/device");
    Attribute(legacy / "tty/ttyS1/type", "0");

    fs::create_directories(sys / "devices/virtual/tty/tty0");
    fs::create_directories(sys / "class/tty");
    fs::create_directory_symlink("../../devices/pci0000:00/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0",
                                 sys / "class/tty/ttyUSB0");
    fs::create_directory_symlink("../../devices/platform/serial8250/tty/ttyS1", sys / "class/tty/ttyS1");
    fs::create_directory_symlink("../../devices/virtual/tty/tty0", sys / "class/tty/tty0");

    // These are regular files holding a newline, not character devices: they can be found and
    // resolved but not used as terminals.
    for (const char* node : {"ttyUSB0", "ttyS1", "tty0"}) Attribute(dev / node, "");
    fs::create_directories(dev / "serial/by-id");
    fs::create_directories(dev / "serial/by-path");
    fs::create_symlink("../../ttyUSB0", dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    fs::create_symlink("../../ttyUSB0", dev / "serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0");
  }

  // A second adapter, ttyUSB1, with no names of its own.
  void AddSecondAdapter() const {
    namespace fs = std::filesystem;
    // Has ids but no manufacturer, product, serial, driver link or node in dev. It relies on
    // class/tty from the constructor and may be called once.
    const fs::path usb = sys / "devices/pci0000:00/usb1/1-3";
    Attribute(usb / "idVendor", "067b");
    Attribute(usb / "idProduct", "2303");
    fs::create_directories(usb / "1-3:1.0/ttyUSB1/tty/ttyUSB1");
    fs::create_directory_symlink("../../../ttyUSB1", usb / "1-3:1.0/ttyUSB1/tty/ttyUSB1/device");
    fs::create_directory_symlink("../../devices/pci0000:00/usb1/1-3/1-3:1.0/ttyUSB1/tty/ttyUSB1",
                                 sys / "class/tty/ttyUSB1");
  }

  static void Attribute(const std::filesystem::path& path, const std::string& value) {
    // Makes missing parents, so callers need no order. The value ends in a newline, as in sysfs,
    // which a reader has to strip.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << value << "\n";
  }

  std::filesystem::path sys;
  std::filesystem::path dev;
};

}  // namespace testfiles

#endif
