// The console control handler that InstallStopHandlers registers on
// Windows, for tests that have no console to send an event through.
#ifndef PRAXLOAD_TOOLS_SIGNALSWIN32_H
#define PRAXLOAD_TOOLS_SIGNALSWIN32_H

#include <windows.h>

namespace praxtool {

BOOL WINAPI OnConsoleControl(DWORD event);

}  // namespace praxtool

#endif
