// praxload: the reference host of the PraxLoad library. Service files are
// inspected and edited, and downloaded into devices over serial lines or
// into the device simulator.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "praxload/Version.h"
#include "tools/Commands.h"
#include "tools/Escape.h"
#include "tools/ExitCodes.h"
#include "tools/Json.h"
#include "tools/ManPage.h"
#include "tools/TimeScale.h"

namespace praxtool {

void AddVersionFlag(CLI::App& app) {
  app.set_version_flag("-V,--version", "praxload " PRAXLOAD_VERSION_STRING);
  app.footer(ExitCodesHelp());
}

void AddTimeScaleOption(CLI::App& app, double& scale) {
  // Checked by hand so that NaN fails too. The option is hidden, so
  // CLI11 would not name it in a validator's message: this error does.
  auto check = [](std::string& text) -> std::string {
    double value = 0;
    if (CLI::detail::lexical_cast(text, value) && value >= kLowestTimeScale && value <= kHighestTimeScale) return {};
    char range[64];
    std::snprintf(range, sizeof range, "from %g to %.0f", kLowestTimeScale, kHighestTimeScale);
    throw CLI::ConversionError("praxload: --time-scale " + text + ": a time scale is a number " + range);
  };
  app.add_option("--time-scale", scale, "Run protocol time N times faster (for testing)")
      ->check(CLI::Validator(check, "N"))
      ->group("");
}

}  // namespace praxtool

namespace {

// CLI11 would say only that a subcommand is required.
bool IsUnknownSubcommand(CLI::App& app, int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') return false;
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->check_name(argv[1])) return false;
  }
  std::string names;
  for (const CLI::App* sub : app.get_subcommands({})) names += (names.empty() ? "" : ", ") + sub->get_name();
  praxtool::CommandError("",
                         "unknown subcommand \"" + praxtool::Escaped(argv[1]) + "\"; the subcommands are " + names +
                             " (praxload --help)",
                         praxtool::kExitUsage);
  return true;
}

// Output that did not reach its file (a full disk, a closed pipe) is a
// failure, whatever the command did.
int CheckedExit(int exitCode) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if (flushed && !std::ferror(stdout)) return exitCode;
  // An earlier failed write left no errno worth trusting.
  std::fprintf(stderr, "praxload: cannot write the output%s%s\n", flushed ? "" : ": ",
               flushed ? "" : std::strerror(errno));
  return exitCode == praxtool::kExitOk ? praxtool::kExitOutput : exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Inspect and edit service files, and download them into devices over a serial line.",
               "praxload"};
  praxtool::AddVersionFlag(app);
  // A path may begin with '/' on Windows too: options begin with '-' only.
  app.allow_windows_style_options(false);
  app.require_subcommand(1);
  int exitCode = praxtool::kExitOk;
  praxtool::AddInfoCommand(app, &exitCode);
  praxtool::AddCheckCommand(app, &exitCode);
  praxtool::AddEditCommands(app, &exitCode);
  praxtool::AddProbeCommand(app, &exitCode);
  praxtool::AddDownloadCommand(app, &exitCode);
#ifndef _WIN32
  // The simulator serves pseudo-terminals: Linux only.
  praxtool::AddSimulateCommand(app, &exitCode);
  // The station's sealed copy of its file and its log are POSIX calls.
  praxtool::AddStationCommand(app, &exitCode);
#endif
  praxtool::AddPortsCommand(app, &exitCode);
  // Hidden: the build makes praxload.1 with it.
  if (argc == 2 && std::strcmp(argv[1], "--man") == 0) {
    std::fputs(praxtool::ManPage(app).c_str(), stdout);
    return CheckedExit(praxtool::kExitOk);
  }
  // A script that asked for JSON reads why a command did not run there too.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--json") == 0) praxtool::SetJsonErrors(true);
  }
  if (IsUnknownSubcommand(app, argc, argv)) return CheckedExit(praxtool::kExitUsage);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (app.exit(e) == 0) return CheckedExit(praxtool::kExitOk);
    if (praxtool::JsonErrorsWanted()) {
      std::string message = e.what();
      if (message.rfind("praxload: ", 0) == 0) message.erase(0, 10);
      praxtool::PrintJsonError(praxtool::Escaped(message), praxtool::kExitUsage);
    }
    return CheckedExit(praxtool::kExitUsage);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "praxload: %s\n", e.what());
    return CheckedExit(praxtool::kExitInternal);
  }
  return CheckedExit(exitCode);
}
