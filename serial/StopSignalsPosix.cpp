// POSIX signals as stops: SIGINT (Ctrl-C), SIGTERM and SIGHUP.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

#include "praxload/serial.h"
#include "serial/StopSignals.h"

namespace praxserial {

namespace {

StopHook gHook = nullptr;

// The first signal cancels and lets the download end as it does; a second
// one means "now": the ports are put back as they were found and the
// process ends at once.
void OnSignal(int signalNumber) {
  if (gHook(128 + signalNumber)) {
    praxload_serial_restore_all();
    _exit(128 + signalNumber);
  }
}

}  // namespace

void InstallStopSignals(StopHook hook) {
  gHook = hook;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait in progress returns with EINTR and looks again.
  action.sa_flags = 0;
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaction(signalNumber, &action, nullptr);
  // A reader of the output that goes away must not kill a download midway:
  // the write fails instead, and the exit code says so at the end.
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace praxserial
