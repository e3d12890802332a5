// The tool's stops on Windows: the console's events (serial/StopSignals.h)
// reach the stop registry, and their names for the messages.
#include <windows.h>

#include <string>

#include "tools/Stop.h"
#include "serial/StopSignals.h"

namespace praxtool {

using praxserial::kSigBreak;
using praxserial::kSigHup;
using praxserial::kSigInt;
using praxserial::kSigTerm;

namespace {

bool StopAgain(int code) {
  if (StopRequested()) return true;
  RequestStop(code);
  return false;
}

}  // namespace

void InstallStopHandlers() {
  praxserial::InstallStopSignals(&StopAgain);
  // Progress rows redraw with VT sequences; UTF-8 texts print as such.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode)) {
    SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    SetConsoleOutputCP(CP_UTF8);
  }
}

std::string StopName() {
  switch (StopExitCode() - 128) {
    case kSigInt: return "Ctrl-C";
    case kSigBreak: return "Ctrl-Break";
    case kSigHup: return "the console closing";
    case kSigTerm: return "logoff or shutdown";
    default: return StopRequested() ? "a stop request" : "";
  }
}

}  // namespace praxtool
