#include "tools/InputFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace praxtool {

std::string KindOf(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

namespace {

std::string KindReason(mode_t mode) { return "is " + KindOf(mode) + ", not a regular file"; }

}  // namespace

std::string NotRegularReason(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::string("cannot be opened: ") + std::strerror(errno);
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
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = std::string("cannot be opened: ") + std::strerror(errno);
    return false;
  }
  // What was opened is what counts: the name may have been replaced since.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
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
    ssize_t got = ::pread(fd_, dest + done, count - done, static_cast<off_t>(offset + done));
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
