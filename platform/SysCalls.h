// The system calls behind platform/FileSystemPosix.cpp, one function pointer
// each. Only platform/ and white-box tests include this: a test may swap an
// entry (a short write, a strange stat) and must put the default back with
// RestoreSysCalls().
#ifndef PRAXLOAD_PLATFORM_SYSCALLS_H
#define PRAXLOAD_PLATFORM_SYSCALLS_H

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

namespace praxload {
namespace platform {

struct SysCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*openat)(int dir, const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
  ssize_t (*write)(int fd, const void* buffer, size_t count);
  int (*ftruncate)(int fd, off_t length);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fsync)(int fd);
  int (*fstat)(int fd, struct stat* info);
  int (*lstat)(const char* path, struct stat* info);
  int (*fstatat)(int dir, const char* path, struct stat* info, int flags);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*flock)(int fd, int operation);
  int (*linkat)(int fromDir, const char* from, int toDir, const char* to, int flags);
  int (*renameat)(int fromDir, const char* from, int toDir, const char* to);
  int (*unlink)(const char* path);
  int (*unlinkat)(int dir, const char* path, int flags);
  int (*mkdir)(const char* path, mode_t mode);
  ssize_t (*readlinkat)(int dir, const char* path, char* buffer, size_t size);
  DIR* (*fdopendir)(int fd);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
  // Null where the system has none; each then reports ENOTSUP.
  ssize_t (*flistxattr)(int fd, char* names, size_t size);
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, size_t size);
  int (*fsetxattr)(int fd, const char* name, const void* value, size_t size, int flags);
  ssize_t (*getrandom)(void* buffer, size_t count, unsigned flags);
  int (*syncFileRange)(int fd, off_t offset, off_t count, unsigned flags);
  ssize_t (*copyFileRange)(int in, off_t* inOffset, int out, off_t* outOffset, size_t count, unsigned flags);
  int (*fstatfs)(int fd, struct statfs* info);
  int (*kill)(pid_t pid, int signal);
  int (*blockSignals)(int how, const sigset_t* set, sigset_t* old);
  char* (*getenv)(const char* name);
  uid_t (*geteuid)();
  pid_t (*getpid)();
};

// The table in use; entries may be replaced by tests.
SysCalls& Sys();
// Puts every entry back to the system's own function.
void RestoreSysCalls();

}  // namespace platform
}  // namespace praxload

#endif
