/*
 * Reads and changes a terminal's setting through the kernel's termios2 calls, each sent through
 * the replaceable Serial() table, either for the rate alone or as a whole block to put back later.
 */
#include "platform/BaudRate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "platform/SerialCalls.h"

namespace praxload::platform {

namespace {
int Ioctl(int fd, unsigned long request, void* argument) { return Serial().ioctl(fd, request, argument); }
}  // namespace

static_assert(sizeof(termios2) <= sizeof(PortSettings::bytes), "PortSettings holds a termios2");

bool SetBaudRate(int fd, uint32_t baud) {
  struct termios2 settings {};
  if (Ioctl(fd, TCGETS2, &settings) != 0) return false;
  // Clears the output and input rate codes together; BOTHER in both places makes the kernel take
  // the numeric speeds below.
  settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  settings.c_ispeed = baud;
  settings.c_ospeed = baud;
  if (Ioctl(fd, TCSETS2, &settings) != 0) return false;
  // The set call can succeed with a different rate in force, so only the value read back decides.
  if (Ioctl(fd, TCGETS2, &settings) != 0) return false;
  if (settings.c_ospeed == baud) return true;
  errno = 0;
  return false;
}

uint32_t GetBaudRate(int fd) {
  struct termios2 settings {};
  if (Ioctl(fd, TCGETS2, &settings) != 0) return 0;
  return settings.c_ospeed;
}

bool ReadPortSettings(int fd, PortSettings* settings) {
  struct termios2 current {};
  if (Ioctl(fd, TCGETS2, &current) != 0) return false;
  // The block is larger than a termios2; zeroing it first leaves no undefined tail bytes.
  std::memset(settings->bytes, 0, sizeof settings->bytes);
  std::memcpy(settings->bytes, &current, sizeof current);
  return true;
}

bool WritePortSettings(int fd, const PortSettings& settings) {
  return Ioctl(fd, TCSETS2, const_cast<unsigned char*>(settings.bytes)) == 0;
}

}  // namespace praxload::platform
