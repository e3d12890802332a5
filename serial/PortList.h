// The serial ports the system knows, for `praxload ports` and for a
// download that names no port. Nothing is opened: an open can toggle a
// port's modem lines and reset the device behind it.
#ifndef PRAXLOAD_SERIAL_PORTLIST_H
#define PRAXLOAD_SERIAL_PORTLIST_H

#include <string>
#include <vector>

namespace praxserial {

// Where the system tells of its ports; other roots for tests (Linux).
struct PortRoots {
  std::string sys = "/sys";
  std::string dev = "/dev";
};

#ifdef _WIN32
struct PortInfo {
  std::string port;          // COM3
  std::string device;        // \Device\Serial0, what the name stands for
  std::string friendlyName;  // "USB Serial Port (COM3)"; empty where Device Manager has none
};
#else
struct PortInfo {
  std::string device;  // /dev/ttyUSB0
  std::string driver;
  bool uart = true;    // false for a legacy port slot without a UART behind it
  std::string usbVendor, usbProduct;  // "0403", "6001"
  std::string manufacturer, product, serial;
  std::vector<std::string> stableNames;  // /dev/serial/by-id/..., by-path/...
};
#endif

// The ports present. Linux: from sysfs, without the legacy port slots
// that have no UART unless `all`. Windows: the COM names, without those
// that Device Manager does not know unless `all` (where it knows none, as
// under Wine, all).
std::vector<PortInfo> ListPorts(const PortRoots& roots, bool all);

// What a port is, on one line: how `praxload ports` and a download that
// names no port show it.
std::string Describe(const PortInfo& port);

// The USB serial adapters present, by the path to open (Linux: /dev/ttyUSB0;
// Windows: COM5), each with its line as `praxload ports` prints it.
struct UsbPort {
  std::string path;
  std::string description;
};
std::vector<UsbPort> UsbSerialPorts(const PortRoots& roots = {});

}  // namespace praxserial

#endif
