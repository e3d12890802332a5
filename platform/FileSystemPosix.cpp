// The POSIX implementation of platform/FileSystem.h.
#include "platform/FileSystem.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "platform/FaultSeam.h"
#include "platform/SysCalls.h"

namespace praxload {
namespace platform {

namespace {

int SystemOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

#if defined(__linux__)
constexpr unsigned kStartWriteback = SYNC_FILE_RANGE_WRITE;
#else
constexpr unsigned kStartWriteback = 0;
#endif

SysCalls DefaultSysCalls() {
  SysCalls s{};
  s.open = &SystemOpen;
  s.close = &::close;
  s.pread = &::pread;
  s.write = &::write;
  s.ftruncate = &::ftruncate;
  s.lseek = &::lseek;
  s.fsync = &::fsync;
  s.fstat = &::fstat;
  s.lstat = &::lstat;
  s.fchmod = &::fchmod;
  s.flock = &::flock;
  s.rename = &::rename;
  s.unlink = &::unlink;
  s.mkdir = &::mkdir;
  s.readlink = &::readlink;
  s.getenv = &::getenv;
  s.getuid = &::getuid;
  s.getpid = &::getpid;
#if defined(__linux__)
  s.syncFileRange = &::sync_file_range;
#endif
  return s;
}

SysCalls g_sys = DefaultSysCalls();

using seam::Faulted;
using testing::FileOp;

// A handle holds a descriptor.
int Fd(FileHandle file) { return static_cast<int>(file); }

FileInfo ToInfo(const struct stat& st) {
  FileInfo info;
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.permissions = static_cast<uint32_t>(st.st_mode & 07777);
  info.owner = static_cast<uint32_t>(st.st_uid);
  info.links = static_cast<uint64_t>(st.st_nlink);
  info.size = static_cast<int64_t>(st.st_size);
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.symlink = S_ISLNK(st.st_mode);
  return info;
}

FileHandle OpenFile(const std::string& path, int flags, mode_t mode) {
  if (Faulted(FileOp::Open)) return kInvalidFile;
  int fd;
  do {
    fd = g_sys.open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? kInvalidFile : static_cast<FileHandle>(fd);
}

// Closes without counting, for handles the caller never sees.
void Discard(int fd) {
  int saved = errno;
  g_sys.close(fd);
  errno = saved;
}

}  // namespace

SysCalls& Sys() { return g_sys; }

void RestoreSysCalls() { g_sys = DefaultSysCalls(); }

FileHandle OpenForReading(const std::string& path) {
  // Non-blocking so that opening a pipe cannot hang; regular files ignore it.
  FileHandle file = OpenFile(path, O_RDONLY | O_NONBLOCK, 0);
  if (file == kInvalidFile) return kInvalidFile;
  struct stat st{};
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

FileHandle CreateExclusive(const std::string& path, uint32_t mode) {
  return OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode));
}

int64_t ReadAt(FileHandle file, void* buffer, size_t count, int64_t offset) {
  if (Faulted(FileOp::Read)) return -1;
  if (count > static_cast<size_t>(SSIZE_MAX)) count = static_cast<size_t>(SSIZE_MAX);
  ssize_t n;
  do {
    n = g_sys.pread(Fd(file), buffer, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return static_cast<int64_t>(n);
}

bool WriteAll(FileHandle file, const void* buffer, size_t count) {
  if (Faulted(FileOp::Write)) return false;
  const char* p = static_cast<const char*>(buffer);
  while (count > 0) {
    ssize_t n = g_sys.write(Fd(file), p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool Truncate(FileHandle file) {
  if (Faulted(FileOp::Write)) return false;
  return g_sys.ftruncate(Fd(file), 0) == 0 && g_sys.lseek(Fd(file), 0, SEEK_SET) == 0;
}

bool Flush(FileHandle file) {
  if (Faulted(FileOp::Flush)) return false;
  int rc;
  do {
    rc = g_sys.fsync(Fd(file));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void StartWriteback(FileHandle file) {
  if (g_sys.syncFileRange != nullptr) g_sys.syncFileRange(Fd(file), 0, 0, kStartWriteback);
}

bool Close(FileHandle file) {
  if (file == kInvalidFile) return true;
  if (Faulted(FileOp::Close)) {
    Discard(Fd(file));
    return false;
  }
  // After EINTR the descriptor is gone on Linux: never close it twice.
  return g_sys.close(Fd(file)) == 0 || errno == EINTR;
}

bool LockExclusive(FileHandle file) {
  if (Faulted(FileOp::Lock)) return false;
  int rc;
  do {
    rc = g_sys.flock(Fd(file), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool SetPermissions(FileHandle file, uint32_t permissions) {
  if (Faulted(FileOp::Write)) return false;
  return g_sys.fchmod(Fd(file), static_cast<mode_t>(permissions & 07777)) == 0;
}

bool Stat(FileHandle file, FileInfo& info) {
  struct stat st{};
  if (g_sys.fstat(Fd(file), &st) != 0) return false;
  info = ToInfo(st);
  return true;
}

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

bool Rename(const std::string& from, const std::string& to) {
  if (Faulted(FileOp::Rename)) return false;
  return g_sys.rename(from.c_str(), to.c_str()) == 0;
}

bool FlushDirectory(const std::string& directory) {
  if (Faulted(FileOp::Flush)) return false;
  int fd;
  do {
    fd = g_sys.open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool ok = g_sys.fsync(fd) == 0;
  Discard(fd);
  return ok;
}

std::string ResolveLinks(const std::string& path) {
  std::string current = path;
  // The kernel's own limit on links in a row.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st{};
    if (g_sys.lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    char buffer[PATH_MAX];
    ssize_t n = g_sys.readlink(current.c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::string();
    std::string link(buffer, static_cast<size_t>(n));
    if (link[0] == '/') {
      current = link;
    } else {
      std::string::size_type slash = current.rfind('/');
      current = slash == std::string::npos ? link : current.substr(0, slash + 1) + link;
    }
  }
  errno = ELOOP;
  return std::string();
}

std::string TempDirectory() {
  const char* env = g_sys.getenv("TMPDIR");
  if (env != nullptr && env[0] != '\0') {
    std::string dir(env);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir != "/") dir += '/';
    return dir;
  }
  uid_t uid = g_sys.getuid();
  std::string dir = "/tmp/praxload-" + std::to_string(static_cast<unsigned long>(uid));
  if (g_sys.mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  // Someone else may have made it first: use it only if it is ours alone.
  struct stat st{};
  if (g_sys.lstat(dir.c_str(), &st) != 0) return std::string();
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
    errno = EACCES;
    return std::string();
  }
  return dir + '/';
}

std::string ProcessTag() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(static_cast<long>(g_sys.getpid())) + "-" + std::to_string(counter.fetch_add(1) + 1);
}

uint32_t CurrentUser() { return static_cast<uint32_t>(g_sys.getuid()); }

}  // namespace platform
}  // namespace praxload
