// Preloaded into the tool by a test: a serial driver that refuses one
// baud rate (PRAXLOAD_TEST_REFUSED_RATE), as an adapter refuses a rate it
// cannot make; a pseudo-terminal takes every rate. Every other call goes
// through unchanged.
#define _GNU_SOURCE
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  static int (*real)(int, unsigned long, ...);
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "ioctl");
  const char* refused = getenv("PRAXLOAD_TEST_REFUSED_RATE");
  if (refused != NULL && (request == TCSETS2 || request == TCSETSW2 || request == TCSETSF2) &&
      ((const struct termios2*)argument)->c_ospeed == strtoul(refused, NULL, 10)) {
    errno = EINVAL;
    return -1;
  }
  return real(fd, request, argument);
}
