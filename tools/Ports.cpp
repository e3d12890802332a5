// praxload ports [--all] [--json]: the serial ports the system knows, with
// their stable names and what sysfs says of them (serial/PortList.h).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/Commands.h"
#include "tools/ExitCodes.h"
#include "tools/Escape.h"
#include "tools/Json.h"
#include "serial/PortList.h"

namespace praxtool {

namespace {

using praxserial::Describe;
using praxserial::ListPorts;
using praxserial::PortInfo;
using praxserial::PortRoots;

struct PortsOptions {
  bool all = false;
  bool json = false;
  PortRoots roots;  // for tests: another /sys and /dev
};

std::string JsonArray(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const std::string& text : texts) out += (out.size() > 1 ? "," : "") + JsonString(text);
  return out + "]";
}

int RunPorts(const PortsOptions& options) {
  const std::vector<PortInfo> ports = ListPorts(options.roots, options.all);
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
  sub->add_option("--sys-root", options->roots.sys, "Read sysfs from here (for testing)")->group("");
  sub->add_option("--dev-root", options->roots.dev, "Read /dev from here (for testing)")->group("");
  sub->callback([options, exitCode] { *exitCode = RunPorts(*options); });
}

}  // namespace praxtool
