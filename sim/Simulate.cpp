#include "sim/Simulate.h"

#include <signal.h>

#include <cstdio>

#include "sim/Faults.h"
#include "sim/PtyServer.h"

namespace praxsim {

namespace {

volatile sig_atomic_t gStop = 0;
volatile sig_atomic_t gReset = 0;

void OnStopSignal(int) { gStop = 1; }
void OnResetSignal(int) { gReset = 1; }

}  // namespace

SimulateEnd Simulate(const SimulateSettings& settings) {
  PtyServerOptions server;
  DeviceConfig& device = server.device;
  device.kind = settings.oldBootloader ? BootloaderKind::kOld : BootloaderKind::kNew;
  device.acceptedEntries = settings.accept;
  device.lineRate = settings.lineRate;
  device.bareAnswers = settings.bareAck;
  device.eraseTimeMs = settings.eraseMs;
  device.noProgramIntervalMs = settings.noProgramMs;
  device.responseDelayMs = settings.answerMs;
  for (const std::string& spec : settings.faults) {
    std::string error;
    if (!ParseFaults(spec, device.faults, &error)) {
      std::fprintf(stderr, "praxload simulate: --fault %s: %s\n%s\n", spec.c_str(), error.c_str(), FaultSpecHelp());
      return SimulateEnd::kBadFault;
    }
  }
  server.flashedFile = settings.flashedFile;
  server.quietMs = settings.quietMs;
  server.trace = settings.trace;
  server.timeScale = settings.timeScale;
  server.flashBytes = settings.flashBytes;
  server.runAfterDownload = settings.runAfterDownload;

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
    return SimulateEnd::kNoPty;
  }
  std::printf("%s\n", pty.Path().c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "praxload simulate: %s bootloader on %s%s%s; stop with Ctrl-C, %s with SIGUSR1\n",
               settings.oldBootloader ? "old (9600,7,E,1)" : "new (9600,8,N,1)", pty.Path().c_str(),
               settings.lineRate ? ", bytes at line rate" : "", settings.bareAck ? ", bare ACK and NAK" : "",
               settings.runAfterDownload ? "the next device" : "reset");
  pty.Run(&gStop, &gReset, wake);
  return SimulateEnd::kStopped;
}

}  // namespace praxsim
