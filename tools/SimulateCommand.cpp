// praxload simulate [--old-bootloader] [--accept ENTRY] [--fault SPEC ...] [--line-rate] [--bare-ack]
//                   [--quiet-ms N] [--trace]
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim/Faults.h"
#include "tools/Commands.h"
#include "tools/ExitCodes.h"
#include "tools/PtyServer.h"
#include "tools/TimeScale.h"

namespace praxtool {

namespace {

volatile sig_atomic_t gStop = 0;
volatile sig_atomic_t gReset = 0;

void OnStopSignal(int) { gStop = 1; }
void OnResetSignal(int) { gReset = 1; }

struct SimulateOptions {
  bool oldBootloader = false;
  std::vector<std::string> accept;
  std::vector<std::string> faults;
  bool lineRate = false;
  bool bareAck = false;
  bool trace = false;
  uint32_t quietMs = 2000;
  uint32_t eraseMs = 1500;
  uint32_t noProgramMs = 200;
  std::string flashedFile;
  double timeScale = 1.0;
};

int RunSimulate(const SimulateOptions& options) {
  SetTimeScale(options.timeScale);
  PtyServerOptions server;
  praxsim::DeviceConfig& device = server.device;
  device.kind = options.oldBootloader ? praxsim::BootloaderKind::kOld : praxsim::BootloaderKind::kNew;
  device.acceptedEntries = options.accept;
  device.lineRate = options.lineRate;
  device.bareAnswers = options.bareAck;
  device.eraseTimeMs = options.eraseMs;
  device.noProgramIntervalMs = options.noProgramMs;
  for (const std::string& spec : options.faults) {
    std::string error;
    if (!praxsim::ParseFaults(spec, device.faults, &error)) {
      std::fprintf(stderr, "praxload simulate: --fault %s: %s\n%s\n", spec.c_str(), error.c_str(),
                   praxsim::FaultSpecHelp());
      return kExitUsage;
    }
  }
  server.flashedFile = options.flashedFile;
  server.quietMs = options.quietMs;
  server.trace = options.trace;

  // The signals wait blocked and come through only inside the server's
  // wait, so none is lost between a check and the next wait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGUSR1);
  sigset_t wake;
  sigprocmask(SIG_BLOCK, &stopSignals, &wake);
  sigdelset(&wake, SIGINT);
  sigdelset(&wake, SIGTERM);
  sigdelset(&wake, SIGUSR1);
  struct sigaction action {};
  action.sa_handler = &OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  action.sa_handler = &OnResetSignal;
  sigaction(SIGUSR1, &action, nullptr);

  PtyServer pty(server);
  std::string error;
  if (!pty.Open(&error)) {
    std::fprintf(stderr, "praxload simulate: %s\n", error.c_str());
    return kExitPort;
  }
  std::printf("%s\n", pty.Path().c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "praxload simulate: %s bootloader on %s%s%s; stop with Ctrl-C, reset with SIGUSR1\n",
               options.oldBootloader ? "old (9600,7,E,1)" : "new (9600,8,N,1)", pty.Path().c_str(),
               options.lineRate ? ", bytes at line rate" : "", options.bareAck ? ", bare ACK and NAK" : "");
  pty.Run(&gStop, &gReset, wake);
  return kExitOk;
}

}  // namespace

void AddSimulateCommand(CLI::App& app, int* exitCode) {
  auto options = std::make_shared<SimulateOptions>();
  CLI::App* sub = app.add_subcommand(
      "simulate", "Serve a simulated device on a new pseudo-terminal; prints its path, runs until interrupted.\n"
      "It goes back to its bootloader when the host closes the line, when the line is quiet mid-download,\n"
      "and on SIGUSR1");
  AddVersionFlag(*sub);
  sub->add_flag("--old-bootloader", options->oldBootloader, "An old bootloader: 9600,7,E,1, STX before the command");
  sub->add_option("--accept", options->accept,
                  "A command entry the bootloader takes, e.g. DL(4 (repeatable; default: any)");
  sub->add_option("--fault", options->faults, std::string("A fault to commit (repeatable):\n") +
                                                  praxsim::FaultSpecHelp());
  sub->add_flag("--line-rate", options->lineRate, "Each byte takes ten bit times at the baud rate in force");
  sub->add_flag("--bare-ack", options->bareAck, "Answer packets and the erase with ACK or NAK alone, without CR");
  sub->add_option("--quiet-ms", options->quietMs,
                  "Back to the bootloader when the line is quiet this many milliseconds mid-download (0: never)")
      ->default_str("2000");
  sub->add_flag("--trace", options->trace, "Print every byte the device takes and sends (stderr)");
  sub->add_option("--erase-ms", options->eraseMs, "Milliseconds the erase takes")->default_str("1500");
  sub->add_option("--no-program-ms", options->noProgramMs, "Milliseconds between two \"No Program\" (0: never)")
      ->default_str("200");
  sub->add_option("--flashed-file", options->flashedFile, "Write what was flashed here (for testing)")->group("");
  sub->add_option("--time-scale", options->timeScale, "Run protocol time N times faster (for testing)")
      ->check(CLI::PositiveNumber)
      ->group("");
  sub->callback([options, exitCode] { *exitCode = RunSimulate(*options); });
}

}  // namespace praxtool
