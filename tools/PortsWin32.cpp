// praxload ports [--all] [--json] on Windows: the COM ports with the
// friendly names that Device Manager shows (serial/PortList.h); the stale
// names only with --all.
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
};

int RunPorts(const PortsOptions& options) {
  const std::vector<PortInfo> ports = ListPorts(PortRoots{}, options.all);
  for (const PortInfo& port : ports) {
    if (options.json) {
      JsonObject out;
      out.Add("port", port.port).Add("friendly_name", port.friendlyName).Add("device", port.device);
      std::printf("%s\n", out.Str().c_str());
      continue;
    }
    std::string text = Describe(port);
    if (!port.device.empty()) text += "  " + port.device;
    std::printf("%s\n", Escaped(text).c_str());
  }
  if (ports.empty()) {
    std::fprintf(stderr, "praxload ports: no serial port found%s\n",
                 options.all ? "" : " (--all also lists COM names that Device Manager does not know)");
  }
  return kExitOk;
}

}  // namespace

void AddPortsCommand(CLI::App& app, int* exitCode) {
  auto options = std::make_shared<PortsOptions>();
  CLI::App* sub = app.add_subcommand("ports", "List the COM ports with the names that Device Manager gives them");
  AddVersionFlag(*sub);
  sub->add_flag("--all", options->all, "Also the COM names that Device Manager does not know");
  sub->add_flag("--json", options->json, "One JSON object per port");
  sub->callback([options, exitCode] { *exitCode = RunPorts(*options); });
}

}  // namespace praxtool
