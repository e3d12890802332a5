#include "tools/TimeScale.h"

#include <time.h>

#include <algorithm>
#include <atomic>

#include "praxload/Clock.h"
#include "tools/Stop.h"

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
  gScale.store(scale >= kLowestTimeScale && scale <= kHighestTimeScale ? scale : 1.0);
  StartNanos();
  // Also at scale 1: the library's pauses must end early on a stop.
  praxload::SetClock(&ScaledSleep, &ScaledTick);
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

std::chrono::nanoseconds PollWait(std::chrono::milliseconds realTime) {
  // An attempt's two reads then span most of a second.
  const std::chrono::milliseconds kScaledPollWait(400);
  return gScale.load() > 1.0 ? std::max<std::chrono::nanoseconds>(realTime, kScaledPollWait) : realTime;
}

void SleepFor(std::chrono::nanoseconds duration) {
  // In slices: a signal wakes only the thread it lands on, and a stop must
  // end every thread's sleep within a few milliseconds.
  const int64_t kSliceNanos = 10000000;
  int64_t leftNanos = duration.count();
  while (leftNanos > 0 && !StopRequested()) {
    const int64_t slice = std::min(leftNanos, kSliceNanos);
    const uint64_t before = MonotonicNanos();
    timespec ts{};
    ts.tv_nsec = static_cast<long>(slice);
    nanosleep(&ts, nullptr);
    leftNanos -= static_cast<int64_t>(MonotonicNanos() - before);
  }
}

}  // namespace praxtool
