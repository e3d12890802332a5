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
// leave errno as the failing call set it (an implementation over calls
// that set no errno sets the nearest <cerrno> value: the save tells a full
// disk by ENOSPC, EDQUOT or EFBIG and a lock wait that ran out by
// ETIMEDOUT). EINTR is retried inside.
#ifndef PRAXLOAD_PLATFORM_FILESYSTEM_H
#define PRAXLOAD_PLATFORM_FILESYSTEM_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "praxload/Clock.h"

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
  uint32_t group = 0;
  uint64_t links = 0;
  int64_t size = 0;
  int64_t modified = 0;  // nanoseconds since the epoch
  bool regular = false;
  bool directory = false;
  bool symlink = false;
};

// Opens an existing regular file read-only; others may go on reading and
// writing it. Anything but a regular file is refused, so that a device or
// a pipe cannot make a reader block or read for ever. Kind Open.
FileHandle OpenForReading(const std::string& path);
// Opens or creates path for reading and writing (mode 0600 when created)
// without following a symbolic link in its last component and without
// emptying it. Kind Open.
FileHandle OpenPrivate(const std::string& path);
// Opens or creates the lock file at path, one that no other user can open:
// an existing file of this user that others could have opened is replaced
// by a fresh one; any other file there is refused (EACCES). Kind Open.
FileHandle OpenLockFile(const std::string& path);

// Up to count bytes at offset; the number read, 0 at the end, -1 on error.
// Kind Read.
int64_t ReadAt(FileHandle file, void* buffer, size_t count, int64_t offset);
// Appends all count bytes at the file's write position. Kind Write.
bool WriteAll(FileHandle file, const void* buffer, size_t count);
// Copies up to count bytes of from, starting at offset, onto to at its
// write position, within the system (on Linux copy_file_range), where the
// file system copies by itself: a network file system copies on its
// server, and no byte crosses the network twice. Returns how many, fewer
// than count only where from ends; -1 with errno on failure, ENOTSUP,
// having copied nothing, where that would not pay (a local file system,
// where the kernel copies page by page, slower than a buffered copy, and a
// data area never starts on a block boundary that a reflink could share;
// two file systems; Windows): the caller then copies through a buffer.
// Kind Write; no operation where it says ENOTSUP without trying.
int64_t CopyRange(FileHandle from, int64_t offset, FileHandle to, int64_t count);
// Empties the file and moves its write position to the start. Kind Write.
bool Truncate(FileHandle file);
// Makes the file's data durable. Kind Flush.
bool Flush(FileHandle file);
// Asks the system to start writing the file's pages to disk now, so that a
// later Flush has less left to wait for. Only a hint: it cannot fail, and
// it counts as no operation.
void StartWriteback(FileHandle file);
// The handle is gone afterwards, whatever the result. Kind Close.
bool Close(FileHandle file);
// Waits at most maxWaitMs of real time until this handle holds
// the exclusive lock on its file; false with errno ETIMEDOUT when the wait
// ran out (on Windows LockFileEx with LOCKFILE_FAIL_IMMEDIATELY, polled).
// The lock goes with the last close of the handle. Handles opened
// separately exclude each other also within one process. Kind Lock.
bool LockExclusive(FileHandle file, uint32_t maxWaitMs);
// Kind Write.
bool SetPermissions(FileHandle file, uint32_t permissions);
// Gives the file this owner and group; kKeepId leaves one as it is. Fails
// (EPERM) where the caller may not. Kind Write.
constexpr uint32_t kKeepId = 0xFFFFFFFFu;
bool SetOwner(FileHandle file, uint32_t owner, uint32_t group);

// No operation.
bool Stat(FileHandle file, FileInfo& info);
// Describes path itself, not what a symbolic link there points to. No
// operation.
bool StatPath(const std::string& path, FileInfo& info);

// Kind Delete.
bool Remove(const std::string& path);

// Where a save puts its file: the target's folder, held open where the
// system allows so that no later change of the path can redirect the save,
// and the target's name in it.
struct Place {
  FileHandle folder = kInvalidFile;  // may stay invalid where none is held
  std::string folderPath;  // the folder reached, ending in a separator
  std::string name;        // the target's last component
};
enum class PlaceResult { Found, UnsafeLink, Failed };

// Walks path to its folder and last name, following each symbolic link on
// the way (in any component, in a chain of at most 40) only where the
// protected-symlinks rule allows it, whatever the machine's own setting:
// the folder holding the link is not both sticky and world-writable, or
// the link belongs to the effective user or to that folder's owner.
// UnsafeLink (errno EACCES) for a link it may not follow; Failed with
// errno for a missing folder, a loop, a name ending in a separator. The
// last name need not exist. Kind Open. ClosePlace counts as none.
PlaceResult OpenPlace(const std::string& path, Place& place);
void ClosePlace(Place& place);
// Describes the place's folder. No operation.
bool StatFolder(const Place& place, FileInfo& info);
// Whether two places are one name in one folder, as the file system
// compares names (on Windows without regard to case). No operation.
bool SamePlace(const Place& a, const Place& b);
// Describes what stands at the place's name, not following a link; false
// with errno ENOENT when nothing does. Kind Inspect.
bool StatTarget(const Place& place, FileInfo& info);

// Opens what stands at the place's name for reading, not following a
// link, for the lock that every save in place of that file takes
// (LockExclusive on it): whoever may read the file may lock it, so saves of
// all users meet there, and the lock stays with that very file when a new
// one is renamed over the name. Kind Open.
FileHandle OpenTarget(const Place& place);

// A file being made in a place until Publish gives it the target's name.
struct NewFile {
  FileHandle file = kInvalidFile;
  std::string tempName;  // its own name in the folder, empty while it has none
};
// Creates a new file in place's folder for writing, with mode (subject to
// the umask): without a name where the system allows it, else under a
// fresh random name, created exclusively, that marks it as this process's
// until it is closed (on Windows always a random name, made with
// CREATE_NEW). Kind Open.
bool CreateInPlace(const Place& place, uint32_t mode, NewFile& fresh);
// Gives the complete new file the target's name, replacing whatever was
// there in one step; the handle stays open. A file without a name is first
// linked in under a fresh random name (kind Rename), then renamed over the
// target (kind Rename); on Windows MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, or ReplaceFileW. On
// failure fresh.tempName tells what to remove.
bool Publish(const Place& place, NewFile& fresh);
// Removes the new file's name, if it has one, and closes it (kinds Delete
// and Close).
void Abandon(const Place& place, NewFile& fresh);
// Makes the folder's entries (a Publish into it) durable. Kind Flush. On
// Windows none is needed after MoveFileExW's write-through and none is
// made after the other ways Publish may take: no operation there.
bool FlushPlace(const Place& place);
// Removes the files that CreateInPlace or Publish named in this folder for
// processes that are gone without finishing. Looking counts as one Inspect,
// each removal as one Delete. Best effort: it reports nothing.
void RemoveLeftovers(const Place& place);
// Carries the extended attributes that the caller may read and write (on
// Linux user.* and the access ACL) from the file at the place's name to
// file. A target that cannot be read, or a file system without them, has
// none to carry; false (errno) only where one could not be written for
// another reason (a full disk, an I/O error). Kind Write.
bool CopyExtendedAttributes(const Place& place, FileHandle file);

// The directory for temporary files, ending in a separator: $TMPDIR when it
// is set and not empty, else /tmp/praxload-<euid>, created with mode 0700
// and used only while it is a directory of this user that no one else may
// enter; on Windows the per-user folder of GetTempPathW (TMP, TEMP or the
// profile's). Empty when there is none. No operation.
std::string TempDirectory();
// Where TempDirectory() looks, ending in a separator, whether or not the
// folder is there and usable: for naming it in a message. Makes nothing.
// No operation.
std::string TempDirectoryName();

// The effective user id of this process, who owns the files it creates.
uint32_t CurrentUser();

namespace testing {

// Fault seam for white-box tests (link praxload_internal; none of this is
// exported from the shared library).
//
// Every call of the functions above that reaches the system counts as
// operations of the kind that each function names (Close of kInvalidFile
// counts as none):
//   Open     OpenForReading, OpenPrivate, OpenLockFile, OpenPlace,
//            OpenTarget, CreateInPlace
//   Read     ReadAt
//   Write    WriteAll, CopyRange, Truncate, SetPermissions, SetOwner,
//            CopyExtendedAttributes
//   Flush    Flush, FlushPlace (POSIX: on Windows it does nothing, and
//            counts as no operation)
//   Rename   Publish (twice for a file without a name)
//   Close    Close, Abandon
//   Delete   Remove, Abandon, RemoveLeftovers (each removal)
//   Lock     LockExclusive
//   Inspect  StatTarget, RemoveLeftovers (the look)
// A failing operation does nothing (a failing Close still releases the
// handle) and returns its failure with errno set to the chosen value.
//
// The log records each counted operation in order, with the file it acted
// on, so that a test can hold the save's order: data written, the new
// file flushed, published, then its folder flushed.
//
// Sweep every fault point of an action:
//   ResetFileOps(); action(); n = FileOpCount(FileOp::Any);
//   for (k = 1..n) { restore files; FailFileOp(FileOp::Any, k, EIO,
//                    FaultMode::Once); action(); check; }
//   ResetFileOps();
// The counters and the fault are process-wide and safe to use from threads.
enum class FileOp { Open, Read, Write, Flush, Rename, Close, Delete, Lock, Inspect, Any };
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
// One counted operation: its kind and the file or folder it acted on
// (device and inode as Stat gives them; both 0 for one by name only, such
// as an Open, a Remove or the look of RemoveLeftovers).
struct LoggedFileOp {
  FileOp kind;
  uint64_t device;
  uint64_t inode;
};
// Starts an empty log of every counted operation (on), or stops it.
void LogFileOps(bool on);
// The operations logged since LogFileOps(true), in order.
std::vector<LoggedFileOp> FileOpLog();
// Runs action once, just before the nth operation of kind op (counted as
// FailFileOp counts) does anything: to put another program's step at an
// exact point of a save. The action's own operations count on. An empty
// action, or ResetFileOps, lifts it.
void RunBeforeFileOp(FileOp op, uint64_t nth, std::function<void()> action);
// Caps every LockExclusive wait at milliseconds, so that a test of the
// timeout need not wait the full bound; 0 lifts the cap.
void SetLockWaitLimit(uint32_t milliseconds);
// Makes CreateInPlace act as on a file system without unnamed files.
void DisableUnnamedFiles(bool disabled);
// Gives LockExclusive waits this sleep and tick counter (null: the
// system's), so that a test can watch the full bound pass on virtual time.
void SetLockClock(SleepFunction sleep, TickFunction tick);

}  // namespace testing
}  // namespace platform
}  // namespace praxload

#endif
