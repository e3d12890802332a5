// The console's control events as stops: Ctrl-C, Ctrl-Break, the console
// window closed, logoff and shutdown. The handler runs in a thread of its
// own, which the system starts for it.
#include "serial/StopSignals.h"

#include "praxload/serial.h"

namespace praxserial {

namespace {

StopHook gHook = nullptr;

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
  if (gHook(code)) {
    praxload_serial_restore_all();
    ExitProcess(static_cast<UINT>(code));
  }
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process once this returns: give the download a
    // moment to stop, then put the ports back.
    Sleep(1000);
    praxload_serial_restore_all();
  }
  return TRUE;
}

void InstallStopSignals(StopHook hook) {
  gHook = hook;
  SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
}

}  // namespace praxserial
