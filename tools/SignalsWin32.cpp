// The console's control events as stops: Ctrl-C, Ctrl-Break, the console
// window closed, logoff and shutdown. Each gets the exit code that the
// POSIX signal of the same meaning gives (Ctrl-C 130 as SIGINT), so that
// scripts read the same codes on both systems. The handler runs in a thread
// of its own, which the system starts for it.
#include "tools/SignalsWin32.h"

#include <string>

#include "praxload/serial.h"
#include "tools/Stop.h"

namespace praxtool {

namespace {

constexpr int kSigInt = 2;
constexpr int kSigHup = 1;
constexpr int kSigTerm = 15;
constexpr int kSigBreak = 21;

int CodeOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: return 128 + kSigInt;
    case CTRL_BREAK_EVENT: return 128 + kSigBreak;
    case CTRL_CLOSE_EVENT: return 128 + kSigHup;
    default: return 128 + kSigTerm;
  }
}

}  // namespace

// The first event cancels and lets the download end as it does; a second
// one means "now": the ports are put back as they were found and the
// process ends at once.
BOOL WINAPI OnConsoleControl(DWORD event) {
  const int code = CodeOf(event);
  if (StopRequested()) {
    praxload_serial_restore_all();
    ExitProcess(static_cast<UINT>(code));
  }
  RequestStop(code);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process once this returns: give the download a
    // moment to stop, then put the ports back.
    Sleep(1000);
    praxload_serial_restore_all();
  }
  return TRUE;
}

void InstallStopHandlers() {
  SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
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
