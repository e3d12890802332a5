// The tool's stops on POSIX: the signals (serial/StopSignals.h) reach the
// stop registry, and their names for the messages.
#include <signal.h>

#include <string>

#include "tools/Stop.h"
#include "serial/StopSignals.h"

namespace praxtool {

namespace {

bool StopAgain(int code) {
  if (StopRequested()) return true;
  RequestStop(code);
  return false;
}

}  // namespace

void InstallStopHandlers() { praxserial::InstallStopSignals(&StopAgain); }

std::string StopName() {
  switch (StopExitCode() - 128) {
    case SIGINT: return "Ctrl-C (SIGINT)";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return StopRequested() ? "a stop request" : "";
  }
}

}  // namespace praxtool
