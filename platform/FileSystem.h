// The library's file layer: every file, directory and lock operation that
// the service file makes. This header includes no OS header, so callers
// stay portable; FileSystemPosix.cpp and FileSystemWin32.cpp implement it.
//
// Every file operation below first passes the fault seam (namespace
// testing, FaultSeam.cpp), so white-box tests can make any single operation
// fail. On POSIX every system call also goes through the table in
// platform/SysCalls.h.
//
// Failures: functions return false, kInvalidFile, -1 or an empty text and
// leave errno as the failing call set it. EINTR is retried inside.
#ifndef PRAXLOAD_PLATFORM_FILESYSTEM_H
#define PRAXLOAD_PLATFORM_FILESYSTEM_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace praxload {
namespace platform {

// A descriptor on POSIX, a HANDLE on Windows.
using FileHandle = std::intptr_t;
constexpr FileHandle kInvalidFile = -1;

struct FileInfo {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t permissions = 0;  // the 07777 bits
  uint32_t owner = 0;
  uint64_t links = 0;
  int64_t size = 0;
  bool regular = false;
  bool directory = false;
  bool symlink = false;
};

// Opens an existing regular file read-only; others may go on reading and
// writing it. Anything but a regular file is refused, so that a device or
// a pipe cannot make a reader block or read for ever.
FileHandle OpenForReading(const std::string& path);
// Opens or creates path for reading and writing (mode 0600 when created)
// without following a symbolic link in its last component and without
// emptying it.
FileHandle OpenPrivate(const std::string& path);
// Creates path, which must not exist yet, for writing; mode is subject to
// the umask.
FileHandle CreateExclusive(const std::string& path, uint32_t mode);

// Up to count bytes at offset; the number read, 0 at the end, -1 on error.
int64_t ReadAt(FileHandle file, void* buffer, size_t count, int64_t offset);
// Appends all count bytes at the file's write position.
bool WriteAll(FileHandle file, const void* buffer, size_t count);
// Empties the file and moves its write position to the start.
bool Truncate(FileHandle file);
// Makes the file's data durable.
bool Flush(FileHandle file);
// Asks the system to start writing the file's pages to disk now, so that a
// later Flush has less left to wait for. Only a hint: it cannot fail.
void StartWriteback(FileHandle file);
// The handle is gone afterwards, whatever the result.
bool Close(FileHandle file);
// Blocks until this handle holds the exclusive lock on its file; the lock
// goes with the last close of the handle. Handles opened separately
// exclude each other also within one process.
bool LockExclusive(FileHandle file);
bool SetPermissions(FileHandle file, uint32_t permissions);

bool Stat(FileHandle file, FileInfo& info);
// Describes path itself, not what a symbolic link there points to.
bool StatPath(const std::string& path, FileInfo& info);

bool Remove(const std::string& path);
// Replaces to atomically when it exists.
bool Rename(const std::string& from, const std::string& to);
// Makes the entries of a directory (a rename into it) durable.
bool FlushDirectory(const std::string& directory);

// path with every symbolic link on its last component followed; the result
// need not exist. Empty after a loop or an unreadable link.
std::string ResolveLinks(const std::string& path);

// The directory for temporary files, ending in '/': $TMPDIR when it is set
// and not empty, else /tmp/praxload-<uid>, created with mode 0700 and used
// only while it is a directory of this user that no one else may enter.
// Empty when there is none.
std::string TempDirectory();

// A text that no other call in any running process returns, for names of
// new files.
std::string ProcessTag();
// The real user id of this process.
uint32_t CurrentUser();

namespace testing {

// Fault seam for white-box tests (link praxload_internal; none of this is
// exported from the shared library).
//
// Every call of the functions above that reaches the system counts as one
// operation of a kind (Stat, StatPath, ResolveLinks, TempDirectory,
// ProcessTag, CurrentUser and Close of kInvalidFile count as none):
//   Open    OpenForReading, OpenPrivate, CreateExclusive
//   Read    ReadAt
//   Write   WriteAll, Truncate, SetPermissions
//   Flush   Flush, FlushDirectory
//   Rename  Rename
//   Close   Close
//   Delete  Remove
//   Lock    LockExclusive
// A failing operation does nothing (a failing Close still releases the
// handle) and returns its failure with errno set to the chosen value.
//
// Sweep every fault point of an action:
//   ResetFileOps(); action(); n = FileOpCount(FileOp::Any);
//   for (k = 1..n) { restore files; FailFileOp(FileOp::Any, k, EIO,
//                    FaultMode::Once); action(); check; }
//   ResetFileOps();
// The counters and the fault are process-wide and safe to use from threads.
enum class FileOp { Open, Read, Write, Flush, Rename, Close, Delete, Lock, Any };
enum class FaultMode { Once, FromThenOn };

// Clears the fault and sets every count to 0.
void ResetFileOps();
// Makes the nth operation of kind op (counted from 1 since the last
// ResetFileOps, Any counting all kinds together) fail with error; with
// FromThenOn every later one of that kind fails too. Counts keep running.
void FailFileOp(FileOp op, uint64_t nth, int error, FaultMode mode);
// Operations of kind op since the last ResetFileOps.
uint64_t FileOpCount(FileOp op);
// How many operations the fault has failed since it was set.
uint64_t FaultsFired();

}  // namespace testing
}  // namespace platform
}  // namespace praxload

#endif
