// Stopping a download from outside: Ctrl-C, SIGTERM and SIGHUP cancel every
// running downloader and wake every wait of the tool's own, so that the
// download returns within a fraction of a second and says where it
// stopped. How a stop arrives is the system's business (serial/StopSignals.h);
// what follows is here.
#ifndef PRAXLOAD_TOOLS_STOP_H
#define PRAXLOAD_TOOLS_STOP_H

#include <cstddef>
#include <string>

class CPraxDownload;

namespace praxtool {

// Installs the system's handlers (Signals.cpp): the first stop cancels; a
// second puts the ports back as they were found and ends the process.
void InstallStopHandlers();
// "Ctrl-C (SIGINT)", "SIGTERM", ... for the stop that came; empty if none.
std::string StopName();

// Downloaders that a stop cancels, at most kMaxStoppable at once; a
// downloader is registered for as long as it may run.
constexpr size_t kMaxStoppable = 64;
void RegisterForStop(CPraxDownload* downloader);
void UnregisterForStop(CPraxDownload* downloader);

// Records the stop with its exit code and cancels every registered
// downloader, once; safe in a signal handler. Tests call it directly.
void RequestStop(int code);
// True once a stop has come.
bool StopRequested();
// The stop's exit code (128 + a signal's number), 0 if none came.
int StopExitCode();
// Back to no stop, for tests.
void ClearStop();

}  // namespace praxtool

#endif
