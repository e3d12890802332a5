// The downloader's view of time: a millisecond sleep and tick counter that
// go to the clock installed with praxload::SetClock, or to the system's.
#ifndef PRAXLOAD_PLATFORM_SYSTEMCLOCK_H
#define PRAXLOAD_PLATFORM_SYSTEMCLOCK_H

#include <cstdint>

namespace praxload {
namespace detail {

// The installed clock.
void Sleep(uint32_t milliseconds);
uint32_t Tick();

// The system's own: a real sleep and the monotonic clock.
void SystemSleep(uint32_t milliseconds);
uint32_t SystemTick();

}  // namespace detail
}  // namespace praxload

#endif
