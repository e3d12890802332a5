// The system calls behind the serial line (serial/SerialLinePosix.cpp and
// serial/BaudRate.cpp, or serial/SerialLineWin32.cpp), one function
// pointer each, as platform/SysCalls.h holds the file layer's.
// Only platform/, serial/ and white-box tests include this: a test may
// swap an entry (a tcsetattr that fails with EIO, a write that takes
// nothing, a SetCommState that fails) and must put the defaults back with
// RestoreSerialCalls().
// On POSIX it includes no termios header: the kernel's termios2 and the C
// library's termios cannot meet in one file.
#ifndef PRAXLOAD_PLATFORM_SERIALCALLS_H
#define PRAXLOAD_PLATFORM_SERIALCALLS_H

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

struct termios;
#endif

namespace praxload {
namespace platform {

#ifdef _WIN32
// Each fails as the system's does: its failure value, the reason in
// GetLastError().
struct SerialCalls {
  HANDLE (*CreateFileW)(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                        DWORD flags, HANDLE model);
  BOOL (*CloseHandle)(HANDLE handle);
  DWORD (*GetFileType)(HANDLE handle);
  BOOL (*GetCommState)(HANDLE handle, LPDCB settings);
  BOOL (*SetCommState)(HANDLE handle, LPDCB settings);
  BOOL (*GetCommTimeouts)(HANDLE handle, LPCOMMTIMEOUTS timeouts);
  BOOL (*SetCommTimeouts)(HANDLE handle, LPCOMMTIMEOUTS timeouts);
  BOOL (*PurgeComm)(HANDLE handle, DWORD what);
  // Waits for input poll the queue's length with it.
  BOOL (*ClearCommError)(HANDLE handle, LPDWORD errors, LPCOMSTAT status);
  BOOL (*ReadFile)(HANDLE handle, LPVOID buffer, DWORD count, LPDWORD got, LPOVERLAPPED overlapped);
  BOOL (*WriteFile)(HANDLE handle, LPCVOID data, DWORD count, LPDWORD written, LPOVERLAPPED overlapped);
  BOOL (*FlushFileBuffers)(HANDLE handle);
};
#else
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
#endif

// The table in use; entries may be replaced by tests. Reading an entry is
// async-signal-safe, so a signal handler (or the console's control
// handler) that puts ports back uses it too.
SerialCalls& Serial();
// Puts every entry back to the system's own function.
void RestoreSerialCalls();

}  // namespace platform
}  // namespace praxload

#endif
