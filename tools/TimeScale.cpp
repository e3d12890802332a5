#include "tools/TimeScale.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#include "praxload/Clock.h"

namespace praxtool {

namespace {

std::atomic<double> gScale{1.0};

uint64_t MonotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t StartNanos() {
  static const uint64_t start = MonotonicNanos();
  return start;
}

void ScaledSleep(uint32_t milliseconds) {
  SleepFor(std::chrono::nanoseconds(static_cast<int64_t>(milliseconds * 1e6 / gScale.load())));
}

uint32_t ScaledTick() { return static_cast<uint32_t>(ScaledMillis()); }

}  // namespace

void SetTimeScale(double scale) {
  gScale.store(scale > 0 ? scale : 1.0);
  StartNanos();
  if (gScale.load() == 1.0) praxload::SetClock(nullptr, nullptr);
  else praxload::SetClock(&ScaledSleep, &ScaledTick);
}

double TimeScale() { return gScale.load(); }

double WallSeconds() { return static_cast<double>(MonotonicNanos() - StartNanos()) / 1e9; }

uint64_t ScaledMillis() { return static_cast<uint64_t>(ScaledMillisPrecise()); }

double ScaledMillisPrecise() {
  return static_cast<double>(MonotonicNanos() - StartNanos()) / 1e6 * gScale.load();
}

std::chrono::nanoseconds ScaledTimeout(uint32_t milliseconds, std::chrono::nanoseconds floor) {
  auto scaled = std::chrono::nanoseconds(static_cast<int64_t>(milliseconds * 1e6 / gScale.load()));
  return std::max(scaled, floor);
}

void SleepFor(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return;
  timespec left{};
  left.tv_sec = static_cast<time_t>(duration.count() / 1000000000);
  left.tv_nsec = static_cast<long>(duration.count() % 1000000000);
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace praxtool
