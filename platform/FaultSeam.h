// The fault seam's side that the OS implementations of FileSystem.h call.
// Portable: no OS header.
#ifndef PRAXLOAD_PLATFORM_FAULTSEAM_H
#define PRAXLOAD_PLATFORM_FAULTSEAM_H

#include "platform/FileSystem.h"

namespace praxload {
namespace platform {
namespace seam {

// Counts one operation of kind op on file (kInvalidFile for one by name)
// and logs it while a test keeps the log; true, with errno set to the
// chosen error, when the seam fails it. Every file operation calls this
// before it reaches the system.
bool Faulted(testing::FileOp op, FileHandle file = kInvalidFile);
// What one try at a lock found; Failed leaves errno set.
enum class LockTry { Taken, Busy, Failed };
// Tries tryOnce on file until it takes the lock, polling with pauses that
// double up to 20 ms, for at most maxWaitMs (or a test's lower cap) on the
// clock of lock waits: the system's own, never the host's (which may run
// on virtual time while other processes hold the lock in real time),
// unless a test sets one. False with errno ETIMEDOUT when the wait ran out.
bool WaitForLock(FileHandle file, uint32_t maxWaitMs, LockTry (*tryOnce)(FileHandle file));
// Whether a test has made unnamed files unavailable.
bool UnnamedFilesDisabled();

}  // namespace seam
}  // namespace platform
}  // namespace praxload

#endif
