// The clock seam: the installed sleep and tick, or the system's own
// (SystemClockPosix.cpp, SystemClockWin32.cpp).
#include "platform/SystemClock.h"

#include <atomic>

#include "praxload/Clock.h"

namespace praxload {
namespace detail {

namespace {
std::atomic<SleepFunction> g_sleep{&SystemSleep};
std::atomic<TickFunction> g_tick{&SystemTick};
}  // namespace

void Sleep(uint32_t milliseconds) { g_sleep.load(std::memory_order_acquire)(milliseconds); }

uint32_t Tick() { return g_tick.load(std::memory_order_acquire)(); }

}  // namespace detail

void SetClock(SleepFunction sleep, TickFunction tick) {
  detail::g_sleep.store(sleep != nullptr ? sleep : &detail::SystemSleep, std::memory_order_release);
  detail::g_tick.store(tick != nullptr ? tick : &detail::SystemTick, std::memory_order_release);
}

}  // namespace praxload
