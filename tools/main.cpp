// praxload: the reference host of the PraxLoad library. Service files are
// inspected and edited, and downloaded into devices over serial lines or
// into the device simulator.
#include <cstdio>
#include <exception>

#include <CLI/CLI.hpp>

#include "praxload/Version.h"
#include "tools/Commands.h"
#include "tools/ExitCodes.h"

namespace praxtool {

void AddVersionFlag(CLI::App& app) {
  app.set_version_flag("--version", "praxload " PRAXLOAD_VERSION_STRING);
}

}  // namespace praxtool

int main(int argc, char** argv) {
  CLI::App app{"Inspect and edit service files, and download them into devices over a serial line.",
               "praxload"};
  praxtool::AddVersionFlag(app);
  app.require_subcommand(1);
  int exitCode = praxtool::kExitOk;
  praxtool::AddInfoCommand(app, &exitCode);
  praxtool::AddEditCommands(app, &exitCode);
  praxtool::AddProbeCommand(app, &exitCode);
  praxtool::AddDownloadCommand(app, &exitCode);
  praxtool::AddSimulateCommand(app, &exitCode);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? praxtool::kExitOk : praxtool::kExitUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "praxload: %s\n", e.what());
    return praxtool::kExitInternal;
  }
  return exitCode;
}
