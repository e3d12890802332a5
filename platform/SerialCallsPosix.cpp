// The serial line's system calls, through the table.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <type_traits>

#include "platform/SerialCalls.h"

namespace praxload {
namespace platform {

namespace {

static_assert(std::is_same<speed_t, unsigned int>::value, "the table's rate type is speed_t");

int Open(const char* path, int flags) { return ::open(path, flags); }
int Ioctl(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }

SerialCalls DefaultSerialCalls() {
  SerialCalls calls{};
  calls.open = Open;
  calls.close = ::close;
  calls.isatty = ::isatty;
  calls.fstat = ::fstat;
  calls.flock = ::flock;
  calls.ioctl = Ioctl;
  calls.tcgetattr = ::tcgetattr;
  calls.tcsetattr = ::tcsetattr;
  calls.cfsetispeed = ::cfsetispeed;
  calls.cfsetospeed = ::cfsetospeed;
  calls.ppoll = ::ppoll;
  calls.read = ::read;
  calls.write = ::write;
  calls.tcdrain = ::tcdrain;
  calls.tcflush = ::tcflush;
  return calls;
}

SerialCalls g_calls = DefaultSerialCalls();

}  // namespace

SerialCalls& Serial() { return g_calls; }

void RestoreSerialCalls() { g_calls = DefaultSerialCalls(); }

}  // namespace platform
}  // namespace praxload
