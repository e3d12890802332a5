/*
 * Changes a terminal's speed by reading its termios2 settings, altering only the rate fields and
 * writing them back.
 */
#include "tools/BaudRate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace praxtool {

bool SetBaudRate(int fd, uint32_t baud) {
  struct termios2 settings {};
  if (ioctl(fd, TCGETS2, &settings) != 0) return false;
  // Clears the output and input rate codes, whose bits BOTHER shares.
  settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  settings.c_ispeed = baud;
  settings.c_ospeed = baud;
  if (ioctl(fd, TCSETS2, &settings) != 0) return false;
  // A driver may adjust the rate though TCSETS2 succeeds; only the output rate is compared.
  return GetBaudRate(fd) == baud;
}

uint32_t GetBaudRate(int fd) {
  struct termios2 settings {};
  if (ioctl(fd, TCGETS2, &settings) != 0) return 0;
  return settings.c_ospeed;
}

}  // namespace praxtool
