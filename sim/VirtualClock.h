// A millisecond clock that only moves when someone sleeps or advances it,
// one per thread, so that protocol waits cost no real time.
#ifndef PRAXSIM_VIRTUALCLOCK_H
#define PRAXSIM_VIRTUALCLOCK_H

#include <cstdint>

#include "praxload/Clock.h"

namespace praxsim {

class VirtualClock {
 public:
  // Routes the downloader's sleep and tick counter to this thread's virtual clock.
  static void Install() { praxload::SetClock(&Sleep, &Tick); }
  static void Uninstall() { praxload::SetClock(nullptr, nullptr); }

  static void Sleep(uint32_t milliseconds) {
    now_ += milliseconds;
    slept_ += milliseconds;
  }
  static uint32_t Tick() { return static_cast<uint32_t>(now_); }

  static uint64_t Now() { return now_; }
  // Total of all sleeps since the last Reset.
  static uint64_t Slept() { return slept_; }
  static void Advance(uint64_t milliseconds) { now_ += milliseconds; }
  static void Reset(uint64_t start = 0) {
    now_ = start;
    slept_ = 0;
  }

 private:
  static inline thread_local uint64_t now_ = 0;
  static inline thread_local uint64_t slept_ = 0;
};

}  // namespace praxsim

#endif
