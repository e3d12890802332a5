#include "tools/InputFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

#include <cstring>

namespace praxtool {

namespace {

// The system's calls, with 64-bit sizes and offsets everywhere.
#ifdef _WIN32
using FileStatus = struct _stat64;
int StatPath(const std::string& path, FileStatus* st) { return _stat64(path.c_str(), st); }
int StatFd(int fd, FileStatus* st) { return _fstat64(fd, st); }
// No FIFO or terminal to keep from blocking; binary, not inherited.
int OpenReadOnly(const std::string& path) { return _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }
int64_t ReadAtOffset(int fd, uint8_t* dest, size_t count, uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  DWORD want = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (!ReadFile(handle, dest, want, &got, &at)) return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  return got;
}
#else
using FileStatus = struct stat;
int StatPath(const std::string& path, FileStatus* st) { return ::stat(path.c_str(), st); }
int StatFd(int fd, FileStatus* st) { return ::fstat(fd, st); }
int OpenReadOnly(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); }
int64_t ReadAtOffset(int fd, uint8_t* dest, size_t count, uint64_t offset) {
  return ::pread(fd, dest, count, static_cast<off_t>(offset));
}
#endif

}  // namespace

std::string KindOf(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
#ifdef S_ISSOCK
  if (S_ISSOCK(mode)) return "a socket";
#endif
  return "not a regular file";
}

namespace {

std::string KindReason(mode_t mode) { return "is " + KindOf(mode) + ", not a regular file"; }

}  // namespace

std::string NotRegularReason(const std::string& path) {
  FileStatus st{};
  if (StatPath(path, &st) != 0) return std::string("cannot be opened: ") + std::strerror(errno);
  return S_ISREG(st.st_mode) ? std::string() : KindReason(st.st_mode);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool InputFile::Open(const std::string& path, std::string* error) {
  // Look first: opening a FIFO for reading waits for a writer, even with
  // O_NONBLOCK on some systems, and a device's open may act on the device.
  std::string reason = NotRegularReason(path);
  if (!reason.empty()) {
    *error = reason;
    return false;
  }
  int fd = OpenReadOnly(path);
  if (fd < 0) {
    *error = std::string("cannot be opened: ") + std::strerror(errno);
    return false;
  }
  // What was opened is what counts: the name may have been replaced since.
  FileStatus st{};
  if (StatFd(fd, &st) != 0) {
    *error = std::string("cannot be read: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = KindReason(st.st_mode);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

size_t InputFile::ReadAt(uint64_t offset, uint8_t* dest, size_t count) const {
  size_t done = 0;
  while (done < count) {
    int64_t got = ReadAtOffset(fd_, dest + done, count - done, offset + done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

size_t FileSource::Read(uint8_t* dest, size_t count) {
  size_t got = file_.ReadAt(offset_, dest, count);
  offset_ += got;
  return got;
}

size_t FileSource::Skip(size_t count) {
  // Skipping is free, but not past the end of the file.
  uint64_t size = file_.Size();
  uint64_t left = size > offset_ ? size - offset_ : 0;
  size_t n = left < count ? static_cast<size_t>(left) : count;
  offset_ += n;
  return n;
}

}  // namespace praxtool
