#include "tools/StationLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/Escape.h"
#include "tools/InputFile.h"

namespace praxtool {

namespace {

// Why a log at st may not be written; empty when it may.
std::string Refusal(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link: not followed";
  if (!S_ISREG(st.st_mode)) return "is " + KindOf(st.st_mode) + ", not a regular file";
  if (st.st_uid != ::geteuid()) return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  return {};
}

std::string SystemText(int error) {
  if (error == ENOSPC || error == EDQUOT || error == EFBIG) return std::string("disk full (") + std::strerror(error) + ")";
  return std::strerror(error);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The lock lasts one append; it is the descriptor's, so a killed station
// leaves none behind.
class Lock {
 public:
  explicit Lock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~Lock() { ::flock(fd_, LOCK_UN); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  int fd_;
};

}  // namespace

StationLog::~StationLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool StationLog::Open(const std::string& path, std::string* error) {
  const std::string shown = "the log " + Escaped(path);
  // Looked at first: a FIFO's open could wait for a reader.
  struct stat st {};
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  if (existed) {
    const std::string refusal = Refusal(st);
    if (!refusal.empty()) {
      *error = shown + " " + refusal;
      return false;
    }
  } else if (errno != ENOENT) {
    *error = "cannot open " + shown + ": " + std::strerror(errno);
    return false;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = errno == ELOOP ? shown + " is a symbolic link: not followed"
                            : "cannot open " + shown + ": " + std::strerror(errno);
    return false;
  }
  // What was opened is what counts: the name may have been replaced since.
  if (::fstat(fd, &st) != 0 || !Refusal(st).empty()) {
    *error = shown + " " + (Refusal(st).empty() ? std::string("cannot be read: ") + std::strerror(errno) : Refusal(st));
    ::close(fd);
    return false;
  }
  if (!existed) {
    // A new log's name is on the disk before its first record.
    int folder = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      ::fsync(folder);
      ::close(folder);
    }
  }
  fd_ = fd;
  path_ = path;
  return true;
}

bool StationLog::Append(const std::string& line, std::string* error) {
  std::lock_guard<std::mutex> guard(mutex_);
  Lock lock(fd_);
  std::string text;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    *error = "cannot append to the log " + Escaped(path_) + ": " + std::strerror(errno);
    return false;
  }
  if (st.st_size > 0) {
    char last = '\n';
    // Unreadable: a line break that may make a blank line is safer than
    // a record glued to a torn one.
    if (::pread(fd_, &last, 1, st.st_size - 1) != 1) last = 0;
    if (last != '\n') text = "\n";
  }
  text += line;
  text += '\n';
  // One write: appends of other stations come before or after it whole.
  ssize_t written = 0;
  do {
    written = ::write(fd_, text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(text.size())) {
    const int cause = written < 0 ? errno : ENOSPC;
    *error = "cannot append to the log " + Escaped(path_) + ": " + SystemText(cause);
    return false;
  }
  if (::fdatasync(fd_) != 0) {
    *error = "cannot flush the log " + Escaped(path_) + " to the disk: " + SystemText(errno);
    return false;
  }
  return true;
}

}  // namespace praxtool
