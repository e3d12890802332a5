// praxload ports [--all] [--json]: the serial ports the system knows, with
// their stable names and what sysfs says of them. Nothing is opened: an
// open can toggle a port's modem lines and reset the device behind it.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/Commands.h"
#include "tools/ExitCodes.h"
#include "tools/Escape.h"
#include "tools/Json.h"
#include "tools/Ports.h"

namespace praxtool {

namespace {

struct PortsOptions {
  bool all = false;
  bool json = false;
  // For tests: another root for /sys and /dev.
  std::string sysRoot = "/sys";
  std::string devRoot = "/dev";
};

struct PortInfo {
  std::string device;  // /dev/ttyUSB0
  std::string driver;
  bool uart = true;    // false for a legacy port slot without a UART behind it
  std::string usbVendor, usbProduct;  // "0403", "6001"
  std::string manufacturer, product, serial;
  std::vector<std::string> stableNames;  // /dev/serial/by-id/..., by-path/...
};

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

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The driver that serves the port: the nearest one up the device path,
// past the serial core's own port and controller devices.
std::string Driver(std::string device) {
  for (int level = 0; level < 4 && !device.empty(); ++level, device = Parent(device)) {
    const std::string driver = RealPath(device + "/driver");
    if (!driver.empty() && driver.find("/serial-base/") == std::string::npos) return Base(driver);
  }
  return {};
}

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

std::vector<PortInfo> ListPorts(const PortsOptions& options) {
  const std::string ttys = options.sysRoot + "/class/tty";
  std::vector<PortInfo> ports;
  for (const std::string& name : Entries(ttys)) {
    // Consoles, virtual terminals and pseudo-terminals have no device.
    const std::string device = RealPath(ttys + "/" + name + "/device");
    if (device.empty()) continue;
    PortInfo port;
    port.device = options.devRoot + "/" + name;
    port.driver = Driver(device);
    // Legacy serial port slots report a UART type of 0 when none is there.
    const std::string type = Attribute(ttys + "/" + name + "/type");
    port.uart = type.empty() || type != "0";
    ReadUsb(device, &port);
    ports.push_back(port);
  }
  const std::string serialLinks = options.devRoot + "/serial";
  for (const char* kind : {"by-id", "by-path"}) {
    const std::string dir = serialLinks + "/" + kind;
    for (const std::string& link : Entries(dir)) {
      const std::string target = Base(RealPath(dir + "/" + link));
      for (PortInfo& port : ports) {
        if (Base(port.device) == target) port.stableNames.push_back(dir + "/" + link);
      }
    }
  }
  if (!options.all) {
    ports.erase(std::remove_if(ports.begin(), ports.end(), [](const PortInfo& p) { return !p.uart; }), ports.end());
  }
  return ports;
}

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

std::string JsonArray(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const std::string& text : texts) out += (out.size() > 1 ? "," : "") + JsonString(text);
  return out + "]";
}

int RunPorts(const PortsOptions& options) {
  const std::vector<PortInfo> ports = ListPorts(options);
  for (const PortInfo& port : ports) {
    if (options.json) {
      JsonObject out;
      out.Add("port", port.device).Add("driver", port.driver).Add("uart", port.uart);
      if (!port.usbVendor.empty()) {
        out.Add("usb_vendor", port.usbVendor).Add("usb_product", port.usbProduct);
        out.Add("manufacturer", port.manufacturer).Add("product", port.product).Add("serial", port.serial);
      }
      std::printf("%s\n", out.AddRaw("stable_names", JsonArray(port.stableNames)).Str().c_str());
      continue;
    }
    // What sysfs says of a USB adapter is the adapter's to choose.
    std::printf("%s\n", Escaped(Describe(port)).c_str());
    for (const std::string& name : port.stableNames) std::printf("  %s\n", Escaped(name).c_str());
  }
  if (ports.empty()) {
    std::fprintf(stderr, "praxload ports: no serial port found%s\n",
                 options.all ? "" : " (--all also lists port slots without a UART)");
  }
  return kExitOk;
}

}  // namespace

void AddPortsCommand(CLI::App& app, int* exitCode) {
  auto options = std::make_shared<PortsOptions>();
  CLI::App* sub = app.add_subcommand(
      "ports", "List the serial ports with their stable names (/dev/serial/by-id) and what the system knows");
  AddVersionFlag(*sub);
  sub->add_flag("--all", options->all, "Also the legacy port slots without a UART behind them");
  sub->add_flag("--json", options->json, "One JSON object per port");
  sub->add_option("--sys-root", options->sysRoot, "Read sysfs from here (for testing)")->group("");
  sub->add_option("--dev-root", options->devRoot, "Read /dev from here (for testing)")->group("");
  sub->callback([options, exitCode] { *exitCode = RunPorts(*options); });
}

std::vector<UsbPort> UsbSerialPorts(const PortRoots& roots) {
  PortsOptions options;
  options.sysRoot = roots.sys;
  options.devRoot = roots.dev;
  std::vector<UsbPort> usb;
  for (const PortInfo& port : ListPorts(options)) {
    if (!port.usbVendor.empty()) usb.push_back(UsbPort{port.device, Describe(port)});
  }
  return usb;
}

}  // namespace praxtool
