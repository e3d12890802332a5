#include "platform/SystemClock.h"

#include <errno.h>
#include <time.h>

#include <atomic>

#include "praxload/Clock.h"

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
