// The fault seam's side that the OS implementations of FileSystem.h call.
// Portable: no OS header.
#ifndef PRAXLOAD_PLATFORM_FAULTSEAM_H
#define PRAXLOAD_PLATFORM_FAULTSEAM_H

#include "platform/FileSystem.h"

namespace praxload {
namespace platform {
namespace seam {

// Counts one operation of kind op; true, with errno set to the chosen
// error, when the seam fails it. Every file operation calls this before it
// reaches the system.
bool Faulted(testing::FileOp op);
// requested, or the test's cap on lock waits when that is lower.
uint32_t LockWait(uint32_t requested);
// The clock of lock waits: the system's own, never the host's (which may
// run on virtual time while other processes hold the lock in real time),
// unless a test sets one.
void LockSleep(uint32_t milliseconds);
uint32_t LockTick();
// Whether a test has made unnamed files unavailable.
bool UnnamedFilesDisabled();

}  // namespace seam
}  // namespace platform
}  // namespace praxload

#endif
