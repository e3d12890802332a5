// The POSIX implementation of platform/FileSystem.h.
#include "platform/FileSystem.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#endif

#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/FaultSeam.h"
#include "platform/NewFileName.h"
#include "platform/SysCalls.h"

namespace praxload {
namespace platform {

namespace {

// open and openat take variable arguments in C, so these wrappers give them the fixed parameter
// list that a table entry can point to. The mode is passed even when no file is created; the
// system then ignores it.
int SystemOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int SystemOpenAt(int dir, const char* path, int flags, mode_t mode) { return ::openat(dir, path, flags, mode); }

#if defined(__linux__)
// This flag alone starts the writing of dirty pages and does not wait for it to finish, which
// suits a hint. The 0 used elsewhere is never passed on, because syncFileRange stays null there.
constexpr unsigned kStartWriteback = SYNC_FILE_RANGE_WRITE;
ssize_t SystemGetRandom(void* buffer, size_t count, unsigned flags) { return ::getrandom(buffer, count, flags); }
ssize_t SystemCopyFileRange(int in, off_t* inOffset, int out, off_t* outOffset, size_t count, unsigned flags) {
  return ::copy_file_range(in, inOffset, out, outOffset, count, flags);
}
int SystemSetXattr(int fd, const char* name, const void* value, size_t size, int flags) {
  return ::fsetxattr(fd, name, value, size, flags);
}
#else
constexpr unsigned kStartWriteback = 0;
#endif

// The braces zero the table first, so on a system other than Linux the entries of the second block
// stay null. Callers test those entries before use and treat null as "not available here"; an
// entry set outside the Linux block is called without a test.
SysCalls DefaultSysCalls() {
  SysCalls s{};
  s.open = &SystemOpen;
  s.openat = &SystemOpenAt;
  s.close = &::close;
  s.pread = &::pread;
  s.write = &::write;
  s.ftruncate = &::ftruncate;
  s.lseek = &::lseek;
  s.fsync = &::fsync;
  s.fstat = &::fstat;
  s.lstat = &::lstat;
  s.fstatat = &::fstatat;
  s.fchmod = &::fchmod;
  s.fchown = &::fchown;
  s.flock = &::flock;
  s.linkat = &::linkat;
  s.renameat = &::renameat;
  s.unlink = &::unlink;
  s.unlinkat = &::unlinkat;
  s.mkdir = &::mkdir;
  s.readlinkat = &::readlinkat;
  s.fdopendir = &::fdopendir;
  s.readdir = &::readdir;
  s.closedir = &::closedir;
#if defined(__linux__)
  s.flistxattr = &::flistxattr;
  s.fgetxattr = &::fgetxattr;
  s.fsetxattr = &SystemSetXattr;
  s.getrandom = &SystemGetRandom;
  s.syncFileRange = &::sync_file_range;
  s.copyFileRange = &SystemCopyFileRange;
  s.fstatfs = &::fstatfs;
#endif
  s.kill = &::kill;
  s.blockSignals = &::pthread_sigmask;
  s.getenv = &::getenv;
  s.geteuid = &::geteuid;
  s.getpid = &::getpid;
  return s;
}

// The one table that every system call below reads at the moment of the call, so a replaced entry
// takes effect at once. Nothing guards it: change it only while no other thread is in this layer.
SysCalls g_sys = DefaultSysCalls();

using seam::Faulted;
using testing::FileOp;

// A handle holds a descriptor.
int Fd(FileHandle file) { return static_cast<int>(file); }

#if defined(O_PATH)
// O_PATH lets the walk pass through a folder that the user may search but not read, such as one
// with mode 0711. Without it each folder on the way must be readable.
constexpr int kWalkFlags = O_PATH;
#else
constexpr int kWalkFlags = O_RDONLY;
#endif

// Counts all links followed in one OpenPlace walk, not only those that point straight at each
// other; the 41st fails with ELOOP.
constexpr int kMaxLinks = 40;  // the kernel's own limit on links in a row

FileInfo ToInfo(const struct stat& st) {
  FileInfo info;
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.permissions = static_cast<uint32_t>(st.st_mode & 07777);
  info.owner = static_cast<uint32_t>(st.st_uid);
  info.group = static_cast<uint32_t>(st.st_gid);
  info.links = static_cast<uint64_t>(st.st_nlink);
  info.size = static_cast<int64_t>(st.st_size);
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. The cast comes before
  // the multiplication so that a 32-bit time_t cannot overflow.
  info.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec);
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.symlink = S_ISLNK(st.st_mode);
  return info;
}

// Adds O_CLOEXEC, so a program started meanwhile does not inherit the descriptor, which would also
// keep its lock alive. It does not pass the fault seam: a caller that stands for a counted
// operation calls Faulted itself, once, before it.
int RetryOpenAt(int dir, const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = g_sys.openat(dir, path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

FileHandle OpenFile(const std::string& path, int flags, mode_t mode) {
  // Asked once, outside the loop, so that retries after EINTR do not count as further operations.
  if (Faulted(FileOp::Open)) return kInvalidFile;
  int fd;
  do {
    fd = g_sys.open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? kInvalidFile : static_cast<FileHandle>(fd);
}

// Closes without counting, for descriptors the caller never sees.
void Discard(int fd) {
  // Failure paths call this after the real error is known, so errno is put back whatever close
  // does to it.
  if (fd < 0) return;
  int saved = errno;
  g_sys.close(fd);
  errno = saved;
}

bool StatFd(int fd, FileInfo& info) {
  struct stat st{};
  if (g_sys.fstat(fd, &st) != 0) return false;
  info = ToInfo(st);
  return true;
}

// Describes a link itself rather than its target. OpenPlace depends on that to see each link
// before anything follows it; dir may also be AT_FDCWD.
bool StatAt(int dir, const std::string& name, FileInfo& info) {
  struct stat st{};
  if (g_sys.fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  info = ToInfo(st);
  return true;
}

// Random bytes for names no one can guess; a mix of clocks and a counter
// where the system gives none.
uint64_t RandomNumber() {
  uint64_t value = 0;
  // A short or failed answer is not used: only all eight bytes count, otherwise the fallback below
  // runs.
  if (g_sys.getrandom != nullptr && g_sys.getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) {
    return value;
  }
  uint64_t now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // The process id goes into the upper half, so two processes that read the same clock value still
  // start from different numbers.
  return ScrambledNumber(now ^ (static_cast<uint64_t>(g_sys.getpid()) << 32));
}

// A fresh name for a new file, which carries the process id.
std::string LeftoverName() { return NewFileName(static_cast<uint64_t>(g_sys.getpid()), RandomNumber()); }

// RemoveLeftovers takes only a result above 0 as the id of a maker and passes over other entries.
pid_t LeftoverMaker(const char* name) { return static_cast<pid_t>(NewFileMaker(name)); }

// Signal 0 delivers nothing and only checks that the process exists. Only ESRCH means gone; EPERM
// means that it lives under another user, and its files must stay.
bool ProcessGone(pid_t pid) { return g_sys.kill(pid, 0) != 0 && errno == ESRCH; }

// Takes the lock that marks a new file as its maker's while it is open.
bool Claim(int fd) { return g_sys.flock(fd, LOCK_EX | LOCK_NB) == 0; }

// Whether following a link that stands in folder is what the kernel's
// protected-symlinks rule allows.
bool MayFollow(const FileInfo& folder, const FileInfo& link) {
  // Both bits are needed: mode 01777, as /tmp usually has, counts as shared, while 0777 or 01755
  // does not, and there any link may be followed.
  bool shared = (folder.permissions & S_ISVTX) != 0 && (folder.permissions & S_IWOTH) != 0;
  return !shared || link.owner == CurrentUser() || link.owner == folder.owner;
}

// Puts the pieces in front of what is still to be walked, so that a link's target comes before the
// rest of the path. Empty pieces are kept because they carry meaning: "/x" gives "" and "x", "a/"
// gives "a" and "", and an empty path gives one "". OpenPlace drops the first for an absolute path
// and recognises a trailing separator by the last.
void SplitInto(const std::string& path, std::deque<std::string>& parts) {
  std::deque<std::string> mine;
  std::string::size_type start = 0;
  while (start <= path.size()) {
    std::string::size_type slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    mine.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  parts.insert(parts.begin(), mine.begin(), mine.end());
}

}  // namespace

SysCalls& Sys() { return g_sys; }

// Replaces the whole table, so every entry changed through Sys() goes back to the system's own.
void RestoreSysCalls() { g_sys = DefaultSysCalls(); }

FileHandle OpenForReading(const std::string& path) {
  // Non-blocking so that opening a pipe cannot hang; regular files ignore it.
  FileHandle file = OpenFile(path, O_RDONLY | O_NONBLOCK, 0);
  if (file == kInvalidFile) return kInvalidFile;
  struct stat st{};
  // Asks about the descriptor, not the path, so the answer holds for the very file that was opened
  // even if the name has changed since. Discard keeps the whole call at one counted operation.
  if (g_sys.fstat(Fd(file), &st) != 0) {
    Discard(Fd(file));
    return kInvalidFile;
  }
  if (!S_ISREG(st.st_mode)) {
    Discard(Fd(file));
    errno = EINVAL;
    return kInvalidFile;
  }
  return file;
}

FileHandle OpenPrivate(const std::string& path) {
  return OpenFile(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
}

FileHandle OpenLockFile(const std::string& path) {
  if (Faulted(FileOp::Open)) return kInvalidFile;
  // An existing file of mode 0644 is removed in the first pass and made anew with 0600 in the
  // second. More passes are needed only when another process puts an unsuitable file there in
  // between; after three the call gives up with EACCES.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = RetryOpenAt(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return kInvalidFile;
    FileInfo info;
    if (!StatFd(fd, info)) {
      Discard(fd);
      return kInvalidFile;
    }
    // The link count must be 1, so a file that also goes by a second name elsewhere is refused
    // like one of another user.
    if (info.regular && info.owner == CurrentUser() && info.links == 1) {
      if ((info.permissions & 077) == 0) return static_cast<FileHandle>(fd);
      // Someone else may hold it open already: start a new one.
      FileInfo atPath;
      // The name is removed only while it still leads to the file just examined. If another
      // process has already put a fresh lock file there, that one stays and the next pass opens
      // it, so both processes lock the same file.
      bool same = StatAt(AT_FDCWD, path, atPath) && atPath.inode == info.inode && atPath.device == info.device;
      Discard(fd);
      // ENOENT is as good as success: someone else removed the file first.
      if (same && g_sys.unlink(path.c_str()) != 0 && errno != ENOENT) return kInvalidFile;
      continue;
    }
    Discard(fd);
    errno = EACCES;
    return kInvalidFile;
  }
  errno = EACCES;
  return kInvalidFile;
}

int64_t ReadAt(FileHandle file, void* buffer, size_t count, int64_t offset) {
  if (Faulted(FileOp::Read, file)) return -1;
  // pread defines no result for counts above SSIZE_MAX. Reading less is allowed here, since
  // callers get "up to count" anyway.
  if (count > static_cast<size_t>(SSIZE_MAX)) count = static_cast<size_t>(SSIZE_MAX);
  ssize_t n;
  do {
    // pread leaves the file position alone, so reading a file does not disturb where WriteAll goes
    // on.
    n = g_sys.pread(Fd(file), buffer, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return static_cast<int64_t>(n);
}

bool WriteAll(FileHandle file, const void* buffer, size_t count) {
  if (Faulted(FileOp::Write, file)) return false;
  const char* p = static_cast<const char*>(buffer);
  // write may take only a part: of 10 bytes it takes 4, and the next pass offers the other 6.
  // After a failure the bytes already taken stay in the file. A count of 0 succeeds without a
  // system call.
  while (count > 0) {
    ssize_t n = g_sys.write(Fd(file), p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno and would make this loop run for ever, so it becomes an
      // I/O error.
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Whether the file system copies a range itself (a network file system's
// copy on the server). Elsewhere the kernel copies page by page through a
// pipe, slower than a buffered copy, and it can share no blocks: a data
// area never starts on a block boundary, in the source or in a new file.
bool CopiesItself(int fd) {
  struct statfs info{};
  if (g_sys.fstatfs == nullptr || g_sys.fstatfs(fd, &info) != 0) return false;
  // The unsigned cast matters where f_type is a signed 32-bit number: the values with the top bit
  // set would otherwise be negative and match no case.
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x6969UL:      // NFS
    case 0xFE534D42UL:  // SMB2 and SMB3
    case 0xFF534D42UL:  // CIFS
    case 0x00C36400UL:  // Ceph
      return true;
    default:
      return false;
  }
}

}  // namespace

int64_t CopyRange(FileHandle from, int64_t offset, FileHandle to, int64_t count) {
  // Both files must be on such a file system. This stands before the seam, so a refusal is not
  // counted.
  if (g_sys.copyFileRange == nullptr || !CopiesItself(Fd(from)) || !CopiesItself(Fd(to))) {
    errno = ENOTSUP;
    return -1;
  }
  if (Faulted(FileOp::Write, to)) return -1;
  // Keeps each request at 1 GiB, which fits size_t and ssize_t on 32-bit systems too: 2.5 GiB go
  // as 1, 1 and 0.5.
  constexpr int64_t kStep = 1 << 30;
  off_t at = static_cast<off_t>(offset);
  int64_t done = 0;
  while (done < count) {
    size_t step = static_cast<size_t>(count - done < kStep ? count - done : kStep);
    // The kernel moves at forward by what it copied, so the next pass continues there and from's
    // own position stays put. The null offset makes it use and advance to's write position, so a
    // later WriteAll appends right behind the copy.
    ssize_t n = g_sys.copyFileRange(Fd(from), &at, Fd(to), nullptr, step, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Refusals that say "not between these two": nothing was copied yet.
      bool cannot = errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                    errno == ENOTSUP || errno == EBADF;
      // Only with nothing copied may the caller start again through a buffer. After a partial copy
      // those bytes already stand in to, so the original error is kept.
      if (done == 0 && cannot) errno = ENOTSUP;
      return -1;
    }
    // The source ended early; the smaller total tells the caller.
    if (n == 0) break;
    done += n;
  }
  return done;
}

bool Truncate(FileHandle file) {
  if (Faulted(FileOp::Write, file)) return false;
  // ftruncate does not move the write position. Without the lseek, the next write would land at
  // the old offset and leave a gap of zeros before it.
  return g_sys.ftruncate(Fd(file), 0) == 0 && g_sys.lseek(Fd(file), 0, SEEK_SET) == 0;
}

bool Flush(FileHandle file) {
  if (Faulted(FileOp::Flush, file)) return false;
  int rc;
  do {
    rc = g_sys.fsync(Fd(file));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void StartWriteback(FileHandle file) {
  // Offset 0 with length 0 means the whole file up to its end. The result is ignored, as this is
  // only a hint.
  if (g_sys.syncFileRange != nullptr) g_sys.syncFileRange(Fd(file), 0, 0, kStartWriteback);
}

bool Close(FileHandle file) {
  if (file == kInvalidFile) return true;
  if (Faulted(FileOp::Close, file)) {
    Discard(Fd(file));
    return false;
  }
  // After EINTR the descriptor is gone on Linux: never close it twice.
  return g_sys.close(Fd(file)) == 0 || errno == EINTR;
}

bool LockExclusive(FileHandle file, uint32_t maxWaitMs) {
  if (Faulted(FileOp::Lock, file)) return false;
  // Each try returns at once because Claim does not block; WaitForLock does the waiting between
  // tries. The lambda captures nothing, so that it converts to the plain function pointer expected
  // there, and gets the handle as its argument.
  return seam::WaitForLock(file, maxWaitMs, [](FileHandle held) {
    for (;;) {
      if (Claim(Fd(held))) return seam::LockTry::Taken;
      // An interrupted try is repeated at once without using up a pause. Only EWOULDBLOCK means
      // that another holder has the lock and waiting may help; other errors end the wait.
      if (errno != EINTR) return errno == EWOULDBLOCK ? seam::LockTry::Busy : seam::LockTry::Failed;
    }
  });
}

bool SetPermissions(FileHandle file, uint32_t permissions) {
  if (Faulted(FileOp::Write, file)) return false;
  return g_sys.fchmod(Fd(file), static_cast<mode_t>(permissions & 07777)) == 0;
}

bool SetOwner(FileHandle file, uint32_t owner, uint32_t group) {
  if (Faulted(FileOp::Write, file)) return false;
  // fchown takes an id of -1 as "leave unchanged", so kKeepId is turned into that value in the
  // width of uid_t and gid_t.
  return g_sys.fchown(Fd(file), static_cast<uid_t>(owner == kKeepId ? static_cast<uid_t>(-1) : owner),
                      static_cast<gid_t>(group == kKeepId ? static_cast<gid_t>(-1) : group)) == 0;
}

bool Stat(FileHandle file, FileInfo& info) { return StatFd(Fd(file), info); }

bool StatPath(const std::string& path, FileInfo& info) {
  struct stat st{};
  if (g_sys.lstat(path.c_str(), &st) != 0) return false;
  info = ToInfo(st);
  return true;
}

bool Remove(const std::string& path) {
  if (Faulted(FileOp::Delete)) return false;
  return g_sys.unlink(path.c_str()) == 0;
}

// Walks one component at a time, with dir open on the folder reached so far and parts holding what
// is left. A link's target is put in front of parts: for "a/l/f" with l pointing to "../b", the
// walk goes on with "..", "b", "f" and ends with folderPath "a/../b/" and name "f". The place must
// come in with folder either kInvalidFile or a handle it owns, since that is closed first; after a
// failure no folder is held.
PlaceResult OpenPlace(const std::string& path, Place& place) {
  ClosePlace(place);
  if (Faulted(FileOp::Open)) return PlaceResult::Failed;
  if (path.empty()) {
    errno = ENOENT;
    return PlaceResult::Failed;
  }
  std::deque<std::string> parts;
  SplitInto(path, parts);
  bool absolute = path[0] == '/';
  if (absolute) parts.pop_front();
  std::string folderPath = absolute ? "/" : "";
  int dir = RetryOpenAt(AT_FDCWD, absolute ? "/" : ".", kWalkFlags | O_DIRECTORY, 0);
  if (dir < 0) return PlaceResult::Failed;
  // Captures dir by reference because the walk replaces it: whichever folder is open at that
  // moment is released. errno is set last.
  auto fail = [&dir](int error, PlaceResult result) {
    Discard(dir);
    errno = error;
    return result;
  };
  int links = 0;
  std::string name;
  while (!parts.empty()) {
    std::string part = parts.front();
    parts.pop_front();
    // Found anew for each part, since a link in the last position refills parts and is then no
    // longer the end of the walk.
    const bool last = parts.empty();
    // "a//b" and "a/./b" walk like "a/b". At the end, as in "a/" or "a/.", such a part names a
    // folder and not a file, hence EISDIR.
    if (part.empty() || part == ".") {
      if (last) return fail(EISDIR, PlaceResult::Failed);
      continue;
    }
    FileInfo info;
    if (!StatAt(dir, part, info)) {
      // Only the final name may be missing, for a save that creates the file. A link whose target
      // does not exist yet therefore leads to the place its target names.
      if (errno == ENOENT && last && part != "..") {
        name = part;
        break;
      }
      return fail(errno, PlaceResult::Failed);
    }
    if (info.symlink) {
      FileInfo folder;
      if (++links > kMaxLinks) return fail(ELOOP, PlaceResult::Failed);
      // Uses the open folder that holds the link, the same one the link is then read from, so the
      // rule is judged on the right folder.
      if (!StatFd(dir, folder)) return fail(errno, PlaceResult::Failed);
      if (!MayFollow(folder, info)) return fail(EACCES, PlaceResult::UnsafeLink);
      std::vector<char> buffer(PATH_MAX + 1);
      ssize_t n = g_sys.readlinkat(dir, part.c_str(), buffer.data(), buffer.size());
      if (n < 0) return fail(errno, PlaceResult::Failed);
      // readlinkat adds no terminator and cuts a long target without an error, so a completely
      // filled buffer may hold only part of it and is refused.
      if (n == 0 || static_cast<size_t>(n) >= buffer.size()) return fail(ENOENT, PlaceResult::Failed);
      std::string target(buffer.data(), static_cast<size_t>(n));
      SplitInto(target, parts);
      // An absolute target starts again from the root, and its empty first part is dropped. A
      // relative one continues in the folder that holds the link, so dir and folderPath stay as
      // they are.
      if (target[0] == '/') {
        parts.pop_front();
        int root = RetryOpenAt(AT_FDCWD, "/", kWalkFlags | O_DIRECTORY, 0);
        if (root < 0) return fail(errno, PlaceResult::Failed);
        // The old folder is released only after the root is open, so that fail still has a valid
        // descriptor to close if that open fails.
        Discard(dir);
        dir = root;
        folderPath = "/";
      }
      continue;
    }
    if (last) {
      if (part == "..") return fail(EISDIR, PlaceResult::Failed);
      // The last component is not opened, so its kind is left for the caller to check.
      name = part;
      break;
    }
    // O_NOFOLLOW: a link put here since the look above is not followed.
    int next = RetryOpenAt(dir, part.c_str(), kWalkFlags | O_DIRECTORY | O_NOFOLLOW, 0);
    if (next < 0) return fail(errno, PlaceResult::Failed);
    Discard(dir);
    dir = next;
    folderPath += part + "/";
  }
  // A readable handle lets FlushPlace and RemoveLeftovers work too.
  int readable = RetryOpenAt(dir, ".", O_RDONLY | O_DIRECTORY, 0);
  // If the folder may not be read, the walking handle stays; names can still be looked up, made
  // and renamed through it.
  if (readable >= 0) {
    Discard(dir);
    dir = readable;
  }
  place.folder = static_cast<FileHandle>(dir);
  // A bare name such as "f" leaves the path empty; "./" keeps the promise that it ends in a
  // separator.
  place.folderPath = folderPath.empty() ? "./" : folderPath;
  place.name = name;
  return PlaceResult::Found;
}

void ClosePlace(Place& place) {
  // Discard keeps errno, so this can run after a failed step without hiding its error.
  if (place.folder != kInvalidFile) Discard(Fd(place.folder));
  place.folder = kInvalidFile;
}

bool StatFolder(const Place& place, FileInfo& info) { return StatFd(Fd(place.folder), info); }

bool SamePlace(const Place& a, const Place& b) {
  FileInfo one;
  FileInfo other;
  // Folders are compared by device and inode, so two spellings of one folder match, also through
  // links. Names must match byte for byte, and a folder that cannot be examined makes the answer
  // false.
  return a.name == b.name && StatFolder(a, one) && StatFolder(b, other) && one.device == other.device &&
         one.inode == other.inode;
}

bool StatTarget(const Place& place, FileInfo& info) {
  if (Faulted(FileOp::Inspect, place.folder)) return false;
  return StatAt(Fd(place.folder), place.name, info);
}

FileHandle OpenTarget(const Place& place) {
  if (Faulted(FileOp::Open, place.folder)) return kInvalidFile;
  int fd = RetryOpenAt(Fd(place.folder), place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  return fd < 0 ? kInvalidFile : static_cast<FileHandle>(fd);
}

bool CreateInPlace(const Place& place, uint32_t mode, NewFile& fresh) {
  // Overwrites the struct without closing a handle in it, so fresh must not own a file any more.
  fresh = NewFile();
  if (Faulted(FileOp::Open, place.folder)) return false;
  const int dir = Fd(place.folder);
  int fd = -1;
#if defined(O_TMPFILE)
  if (!seam::UnnamedFilesDisabled()) {
    // O_EXCL is left out on purpose: with O_TMPFILE it would forbid giving the file a name later,
    // which Publish does. The four errors tested next lead on to the named way below instead of
    // failing.
    fd = RetryOpenAt(dir, ".", O_TMPFILE | O_RDWR, static_cast<mode_t>(mode));
    // Other errors say the folder itself is unusable.
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) return false;
  }
#endif
  // Skipped when the unnamed file was made. O_EXCL turns a name already in use into EEXIST, which
  // only asks for another random name; up to 100 are tried.
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    std::string name = LeftoverName();
    fd = RetryOpenAt(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd >= 0) fresh.tempName = name;
    else if (errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // Nobody else can have opened it yet, so this cannot wait.
  Claim(fd);
  // The handle must stay open until the file is published or abandoned, because the lock that
  // Claim asks for ends with it, and RemoveLeftovers tests that lock.
  fresh.file = static_cast<FileHandle>(fd);
  return true;
}

// Holds back the signals that can be held back, for the moment in which a
// new file has a name of its own: a signal that would end the program is
// taken only once the name is gone again.
class HeldSignals {
 public:
  HeldSignals() {
    sigset_t all;
    sigfillset(&all);
    // Sets the mask of the calling thread only, and SIGKILL and SIGSTOP cannot be held. old_ is
    // filled only when the call succeeds, so held_ decides whether there is a mask to restore.
    held_ = g_sys.blockSignals(SIG_BLOCK, &all, &old_) == 0;
  }
  ~HeldSignals() {
    // Restores the former mask rather than unblocking all signals, so those the caller had blocked
    // stay blocked. Signals that arrived meanwhile are delivered now.
    if (held_) g_sys.blockSignals(SIG_SETMASK, &old_, nullptr);
  }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t old_;
  bool held_;
};

// A link cannot replace an existing name but a rename can, in one step. An unnamed file thus first
// gets a temporary name in the same folder and is then renamed over the target, and readers find
// either the old file or the complete new one.
bool Publish(const Place& place, NewFile& fresh) {
  const int dir = Fd(place.folder);
  HeldSignals held;
  if (fresh.tempName.empty()) {
    if (Faulted(FileOp::Rename, fresh.file)) return false;
    // Linking this path with AT_SYMLINK_FOLLOW gives a name to the open file itself, which has
    // none to link from.
    std::string proc = "/proc/self/fd/" + std::to_string(Fd(fresh.file));
    for (int attempt = 0; fresh.tempName.empty() && attempt < 100; ++attempt) {
      std::string name = LeftoverName();
      int rc = g_sys.linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW);
#if defined(AT_EMPTY_PATH)
      // Without /proc, only a privileged process may link a descriptor.
      if (rc != 0 && errno == ENOENT) rc = g_sys.linkat(Fd(fresh.file), "", dir, name.c_str(), AT_EMPTY_PATH);
#endif
      if (rc == 0) fresh.tempName = name;
      else if (errno != EEXIST) return false;
    }
    if (fresh.tempName.empty()) return false;
  }
  // A failure from here on leaves tempName set, so that Abandon can remove the name.
  if (Faulted(FileOp::Rename, fresh.file)) return false;
  if (g_sys.renameat(dir, fresh.tempName.c_str(), dir, place.name.c_str()) != 0) return false;
  // The temporary name no longer exists; clearing it makes a later Abandon close the handle and
  // delete nothing.
  fresh.tempName.clear();
  return true;
}

// Also fits a file that was never created, since Close accepts kInvalidFile, and one already
// published, which has no temporary name. An unnamed file vanishes with its last close. The name
// is removed before the close, while the handle is still held.
void Abandon(const Place& place, NewFile& fresh) {
  if (!fresh.tempName.empty()) {
    // A second try, for a delete that failed by chance.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Each try passes the seam, so a fault set to strike once costs only the first, while a
      // lasting one leaves the file behind.
      if (!Faulted(FileOp::Delete, fresh.file) && g_sys.unlinkat(Fd(place.folder), fresh.tempName.c_str(), 0) == 0) break;
    }
    fresh.tempName.clear();
  }
  Close(fresh.file);
  fresh.file = kInvalidFile;
}

bool FlushPlace(const Place& place) { return Flush(place.folder); }

void RemoveLeftovers(const Place& place) {
  int saved = errno;
  if (Faulted(FileOp::Inspect, place.folder)) return;
  const int dir = Fd(place.folder);
  // A separate descriptor, because closedir closes the one it was given and the place must keep
  // its own.
  int listing = RetryOpenAt(dir, ".", O_RDONLY | O_DIRECTORY, 0);
  if (listing < 0) return;
  DIR* entries = g_sys.fdopendir(listing);
  if (entries == nullptr) {
    Discard(listing);
    return;
  }
  // Names are collected first and removed after the listing is closed, so that the folder does not
  // change while it is read.
  std::vector<std::string> stale;
  while (struct dirent* entry = g_sys.readdir(entries)) {
    pid_t maker = LeftoverMaker(entry->d_name);
    // Errs towards keeping: if another process now has the maker's id, the file stays until a
    // later look.
    if (maker > 0 && maker != g_sys.getpid() && ProcessGone(maker)) stale.push_back(entry->d_name);
  }
  g_sys.closedir(entries);
  for (const std::string& name : stale) {
    int fd = RetryOpenAt(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) continue;
    FileInfo info;
    FileInfo atName;
    // Ours, still the file at that name, and held open by no one.
    if (StatFd(fd, info) && info.regular && info.owner == CurrentUser() && Claim(fd) && StatAt(dir, name, atName) &&
        atName.inode == info.inode && atName.device == info.device && !Faulted(FileOp::Delete, place.folder)) {
      // The seam is asked last in the condition, so only a removal about to happen counts as a
      // Delete. The claim is held until Discard below, after the name is gone.
      g_sys.unlinkat(dir, name.c_str(), 0);
    }
    Discard(fd);
  }
  errno = saved;
}

bool CopyExtendedAttributes(const Place& place, FileHandle file) {
  if (Faulted(FileOp::Write, file)) return false;
  if (g_sys.flistxattr == nullptr || g_sys.fgetxattr == nullptr || g_sys.fsetxattr == nullptr) return true;
  int from = RetryOpenAt(Fd(place.folder), place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  // Without a readable target there is nothing to carry, which is a success.
  if (from < 0) return true;
  std::vector<char> names(4096);
  ssize_t listed;
  // ERANGE means that the buffer is too small, so it grows from 4096 to 16384 and on until the
  // list fits.
  while ((listed = g_sys.flistxattr(from, names.data(), names.size())) < 0 && errno == ERANGE) {
    names.resize(names.size() * 4);
  }
  bool ok = true;
  std::vector<char> value(4096);
  // The list is a row of names, each ended by a zero byte: "user.a" and "user.bc" fill 15 bytes
  // and start at 0 and 7. An empty list or a failed listing skips the loop.
  for (ssize_t at = 0; listed > 0 && at < listed && ok; at += static_cast<ssize_t>(std::strlen(&names[at])) + 1) {
    const char* name = &names[static_cast<size_t>(at)];
    if (std::strncmp(name, "user.", 5) != 0 && std::strcmp(name, "system.posix_acl_access") != 0) continue;
    ssize_t size;
    while ((size = g_sys.fgetxattr(from, name, value.data(), value.size())) < 0 && errno == ERANGE) {
      value.resize(value.size() * 4);
    }
    // An attribute that has gone since the listing, or cannot be read, is passed over and does not
    // fail the save.
    if (size < 0) continue;
    if (g_sys.fsetxattr(Fd(file), name, value.data(), static_cast<size_t>(size), 0) != 0) {
      // Attributes this user or file system cannot have are not carried.
      ok = errno == EPERM || errno == EACCES || errno == ENOTSUP || errno == EOPNOTSUPP;
    }
  }
  int error = errno;
  Discard(from);
  errno = error;
  return ok;
}

namespace {

bool TmpdirSet() {
  const char* env = g_sys.getenv("TMPDIR");
  return env != nullptr && env[0] != '\0';
}

// The per-user default, without a separator at the end.
std::string PrivateTempFolder() {
  return "/tmp/praxload-" + std::to_string(static_cast<unsigned long>(g_sys.geteuid()));
}

}  // namespace

std::string TempDirectoryName() {
  if (!TmpdirSet()) return PrivateTempFolder() + '/';
  std::string dir(g_sys.getenv("TMPDIR"));
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // "/var/tmp//" becomes "/var/tmp/", while the root stays "/" and does not turn into "//".
  if (dir != "/") dir += '/';
  return dir;
}

std::string TempDirectory() {
  if (TmpdirSet()) return TempDirectoryName();
  uid_t uid = g_sys.geteuid();
  std::string dir = PrivateTempFolder();
  // EEXIST is the usual case after the first run; the checks below then decide whether the folder
  // may be used.
  if (g_sys.mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  // Someone else may have made it first: use it only if it is ours alone.
  struct stat st{};
  // lstat, so that a link at this name is seen as a link and refused instead of being judged by
  // its target.
  if (g_sys.lstat(dir.c_str(), &st) != 0) return std::string();
  // Any permission for group or others is refused: 0750 leaves 050 under the mask, 0700 leaves 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
    errno = EACCES;
    return std::string();
  }
  return dir + '/';
}

uint32_t CurrentUser() { return static_cast<uint32_t>(g_sys.geteuid()); }

}  // namespace platform
}  // namespace praxload
