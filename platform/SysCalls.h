// The system calls behind platform/FileSystem.h, one function pointer each.
// Only platform/ and white-box tests include this: a test may swap an entry
// (a short write, a strange stat) and must put the default back with
// RestoreSysCalls().
#ifndef PRAXLOAD_PLATFORM_SYSCALLS_H
#define PRAXLOAD_PLATFORM_SYSCALLS_H

#include <sys/stat.h>
#include <sys/types.h>

namespace praxload {
namespace platform {

struct SysCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
  ssize_t (*write)(int fd, const void* buffer, size_t count);
  int (*ftruncate)(int fd, off_t length);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fsync)(int fd);
  int (*fstat)(int fd, struct stat* info);
  int (*lstat)(const char* path, struct stat* info);
  int (*fchmod)(int fd, mode_t mode);
  int (*flock)(int fd, int operation);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*mkdir)(const char* path, mode_t mode);
  ssize_t (*readlink)(const char* path, char* buffer, size_t size);
  char* (*getenv)(const char* name);
  uid_t (*getuid)();
  pid_t (*getpid)();
  // Null where the system has none.
  int (*syncFileRange)(int fd, off_t offset, off_t count, unsigned flags);
};

// The table in use; entries may be replaced by tests.
SysCalls& Sys();
// Puts every entry back to the system's own function.
void RestoreSysCalls();

}  // namespace platform
}  // namespace praxload

#endif
