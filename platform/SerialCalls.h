// The system calls behind serial/SerialLinePosix.cpp and serial/BaudRate.cpp,
// one function pointer each, as platform/SysCalls.h holds the file layer's.
// Only platform/, serial/ and white-box tests include this: a test may
// swap an entry (a tcsetattr that fails with EIO, a write that takes
// nothing) and must put the defaults back with RestoreSerialCalls().
// Includes no termios header: the kernel's termios2 and the C library's
// termios cannot meet in one file.
#ifndef PRAXLOAD_PLATFORM_SERIALCALLS_H
#define PRAXLOAD_PLATFORM_SERIALCALLS_H

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

struct termios;

namespace praxload {
namespace platform {

struct SerialCalls {
  int (*open)(const char* path, int flags);
  int (*close)(int fd);
  int (*isatty)(int fd);
  int (*fstat)(int fd, struct stat* info);
  int (*flock)(int fd, int operation);
  // Every tty ioctl, the kernel's termios2 ones among them.
  int (*ioctl)(int fd, unsigned long request, void* argument);
  int (*tcgetattr)(int fd, struct termios* settings);
  int (*tcsetattr)(int fd, int when, const struct termios* settings);
  // speed_t is unsigned int in both termios headers.
  int (*cfsetispeed)(struct termios* settings, unsigned int speed);
  int (*cfsetospeed)(struct termios* settings, unsigned int speed);
  int (*ppoll)(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask);
  ssize_t (*read)(int fd, void* buffer, size_t count);
  ssize_t (*write)(int fd, const void* data, size_t count);
  int (*tcdrain)(int fd);
  int (*tcflush)(int fd, int queue);
};

// The table in use; entries may be replaced by tests. Reading an entry is
// async-signal-safe, so a signal handler that puts ports back uses it too.
SerialCalls& Serial();
// Puts every entry back to the system's own function.
void RestoreSerialCalls();

}  // namespace platform
}  // namespace praxload

#endif
