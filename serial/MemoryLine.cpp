/*
 * Hands every call straight to the peer and keeps no bytes of its own. Sent data, taken input and
 * the line setting as text all pass through it, and waits run on the peer's clock. A hung-up peer
 * fails reads and sends.
 */
#include "serial/MemoryLine.h"

#include <algorithm>

namespace praxserial {

bool MemoryLine::Open(const std::string&, std::string*, bool* busy) {
  *busy = false;
  open_ = true;
  return true;
}

bool MemoryLine::Configure(praxline::LineSetting setting, bool* softwareParity, std::string*) {
  *softwareParity = false;
  peer_.HostSetting(praxline::ToString(setting).c_str());
  return true;
}

long MemoryLine::ReadNow(char* chunk, size_t size, std::string* failure) {
  const size_t got = peer_.HostTake(reinterpret_cast<uint8_t*>(chunk), size);
  // Bytes the peer still has are handed over first; only an empty take reports the hang-up.
  if (got == 0 && peer_.HungUp()) {
    *failure = "hung up";
    return -1;
  }
  return static_cast<long>(got);
}

WaitResult MemoryLine::WaitForInput(std::chrono::nanoseconds duration, std::string*) {
  const LineClock::time_point until = Now() + duration;
  // A hang-up counts as input, so that the caller's next ReadNow meets the failure.
  if (peer_.HungUp()) return WaitResult::kInput;
  const std::optional<LineClock::time_point> next = peer_.NextInputAt();
  if (next && *next <= until) {
    // Input already due may carry a past time; the sleep then ends at now.
    SleepUntil(std::max(*next, Now()));
    return WaitResult::kInput;
  }
  SleepUntil(until);
  return WaitResult::kTimeUp;
}

bool MemoryLine::Send(const uint8_t* data, size_t count, std::string* failure) {
  if (peer_.HungUp()) {
    *failure = "hung up";
    return false;
  }
  peer_.HostSent(data, count);
  return true;
}

void MemoryLine::DropInput() {
  uint8_t chunk[256];
  while (peer_.HostTake(chunk, sizeof chunk) > 0) {
  }
}

LineClock::time_point MemoryLine::Now() const { return peer_.Now(); }

void MemoryLine::SleepUntil(LineClock::time_point until) { peer_.SleepUntil(until); }

}  // namespace praxserial
