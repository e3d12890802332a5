// The system's sleep and tick counter on POSIX.
#include <errno.h>
#include <time.h>

#include "platform/SystemClock.h"

namespace praxload {
namespace detail {

void SystemSleep(uint32_t milliseconds) {
  timespec left{};
  left.tv_sec = static_cast<time_t>(milliseconds / 1000);
  left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // A signal must not cut a protocol pause short.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

uint32_t SystemTick() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

}  // namespace detail
}  // namespace praxload
