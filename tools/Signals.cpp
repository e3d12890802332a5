// POSIX signals as stops: SIGINT (Ctrl-C), SIGTERM and SIGHUP.
#include <signal.h>
#include <string.h>

#include <string>

#include "tools/Stop.h"

namespace praxtool {

namespace {

void OnSignal(int signalNumber) { RequestStop(128 + signalNumber); }

}  // namespace

void InstallStopHandlers() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait in progress returns with EINTR and looks again.
  action.sa_flags = 0;
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaction(signalNumber, &action, nullptr);
}

std::string StopName() {
  switch (StopExitCode() - 128) {
    case SIGINT: return "Ctrl-C (SIGINT)";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return StopRequested() ? "a stop request" : "";
  }
}

}  // namespace praxtool
