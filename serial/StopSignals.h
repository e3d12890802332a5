// The system's side of a stop, apart from what a stop does (the caller's):
// POSIX signals (SIGINT, SIGTERM, SIGHUP) or the console's control events
// (Ctrl-C, Ctrl-Break, the console closing, logoff and shutdown) reach a
// hook with the stop's exit code; a second stop puts the ports back as
// they were found and ends the process at once.
#ifndef PRAXLOAD_SERIAL_STOPSIGNALS_H
#define PRAXLOAD_SERIAL_STOPSIGNALS_H

#ifdef _WIN32
#include <windows.h>
#endif

namespace praxserial {

// Takes the stop's exit code, 128 + the signal's number (a console event
// gets the code of the POSIX signal of the same meaning, Ctrl-C 130 as
// SIGINT, so that scripts read the same codes on both systems), and says
// whether a stop had come before. Runs in a signal handler, or in the
// thread that the system starts for a console event.
using StopHook = bool (*)(int code);
void InstallStopSignals(StopHook hook);

#ifdef _WIN32
// The signal numbers behind the console events' exit codes.
constexpr int kSigInt = 2;
constexpr int kSigHup = 1;
constexpr int kSigTerm = 15;
constexpr int kSigBreak = 21;

// The console control handler that InstallStopSignals registers, for
// tests that have no console to send an event through.
BOOL WINAPI OnConsoleControl(DWORD event);
#endif

}  // namespace praxserial

#endif
