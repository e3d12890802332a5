// The serial ports that sysfs knows, with their stable names from
// /dev/serial and what sysfs says of them.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "serial/PortList.h"

namespace praxserial {

namespace {

// A directory that cannot be opened gives an empty list, so a system without /dev/serial simply
// has no stable names. Sorting makes the order repeatable, as readdir promises none.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), &closedir);
  if (!d) return names;
  while (dirent* entry = readdir(d.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Follows every link to the final path. Empty when the path does not resolve, which the callers
// take as "not there".
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// The first line of a sysfs attribute; empty when there is none.
std::string Attribute(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Empty once the path has no directory above it but the root: "/sys/devices" gives "/sys", and
// "/sys" gives "". That ends the climbs in Driver and ReadUsb.
std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text comes back.
std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The driver that serves the port: the nearest one up the device path,
// past the serial core's own port and controller devices.
std::string Driver(std::string device) {
  // Looks at the device itself and at most three parents.
  for (int level = 0; level < 4 && !device.empty(); ++level, device = Parent(device)) {
    const std::string driver = RealPath(device + "/driver");
    if (!driver.empty() && driver.find("/serial-base/") == std::string::npos) return Base(driver);
  }
  return {};
}

// Climbs from the port's device to the nearest directory with an idVendor and reads the rest
// there. Stopping at the first keeps a hub further up from being taken for the adapter. A port
// that is not on USB leaves the fields empty.
void ReadUsb(std::string device, PortInfo* port) {
  for (; !device.empty(); device = Parent(device)) {
    const std::string vendor = Attribute(device + "/idVendor");
    if (vendor.empty()) continue;
    port->usbVendor = vendor;
    port->usbProduct = Attribute(device + "/idProduct");
    port->manufacturer = Attribute(device + "/manufacturer");
    port->product = Attribute(device + "/product");
    port->serial = Attribute(device + "/serial");
    return;
  }
}

}  // namespace

std::vector<PortInfo> ListPorts(const PortRoots& roots, bool all) {
  const std::string ttys = roots.sys + "/class/tty";
  std::vector<PortInfo> ports;
  for (const std::string& name : Entries(ttys)) {
    // Consoles, virtual terminals and pseudo-terminals have no device.
    const std::string device = RealPath(ttys + "/" + name + "/device");
    if (device.empty()) continue;
    PortInfo port;
    port.device = roots.dev + "/" + name;
    port.driver = Driver(device);
    // Legacy serial port slots report a UART type of 0 when none is there.
    const std::string type = Attribute(ttys + "/" + name + "/type");
    // A port without a type attribute counts as present; only an explicit "0" marks an empty slot.
    port.uart = type.empty() || type != "0";
    ReadUsb(device, &port);
    ports.push_back(port);
  }
  const std::string serialLinks = roots.dev + "/serial";
  for (const char* kind : {"by-id", "by-path"}) {
    const std::string dir = serialLinks + "/" + kind;
    for (const std::string& link : Entries(dir)) {
      // Links are matched by the last part of their target: one that leads to /dev/ttyUSB0 goes to
      // the port named ttyUSB0. A dangling link gives an empty name, which matches no port.
      const std::string target = Base(RealPath(dir + "/" + link));
      for (PortInfo& port : ports) {
        if (Base(port.device) == target) port.stableNames.push_back(dir + "/" + link);
      }
    }
  }
  if (!all) {
    ports.erase(std::remove_if(ports.begin(), ports.end(), [](const PortInfo& p) { return !p.uart; }), ports.end());
  }
  return ports;
}

// Empty fields are left out along with their labels, so a port with only a driver reads
// "/dev/ttyS0  driver serial8250".
std::string Describe(const PortInfo& port) {
  std::string text = port.device;
  if (!port.driver.empty()) text += "  driver " + port.driver;
  if (!port.usbVendor.empty()) text += "  USB " + port.usbVendor + ":" + port.usbProduct;
  for (const std::string* part : {&port.manufacturer, &port.product}) {
    if (!part->empty()) text += " " + *part;
  }
  if (!port.serial.empty()) text += "  serial " + port.serial;
  if (!port.uart) text += "  (no UART found)";
  return text;
}

std::vector<UsbPort> UsbSerialPorts(const PortRoots& roots) {
  std::vector<UsbPort> usb;
  // Slots without a UART are already dropped here; a vendor id is what marks a port as USB.
  for (const PortInfo& port : ListPorts(roots, false)) {
    if (!port.usbVendor.empty()) usb.push_back(UsbPort{port.device, Describe(port)});
  }
  return usb;
}

}  // namespace praxserial
