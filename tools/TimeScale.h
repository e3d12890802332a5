// Real time, optionally run faster: the hidden --time-scale N option makes
// every protocol pause N times shorter and every clock N times faster, so
// that end-to-end tests need not sit through the erase pause and the
// handshake's pauses.
#ifndef PRAXLOAD_TOOLS_TIMESCALE_H
#define PRAXLOAD_TOOLS_TIMESCALE_H

#include <chrono>
#include <cstdint>

namespace praxtool {

// The scales --time-scale takes: every wait, scaled, still fits the clock's
// counts.
constexpr double kLowestTimeScale = 0.001;
constexpr double kHighestTimeScale = 1e6;

// Sets the scale (1 = real time) and installs, through praxload::SetClock,
// a sleep and a tick counter that follow it.
void SetTimeScale(double scale);
double TimeScale();

// Seconds since the first call, on the unscaled monotonic clock.
double WallSeconds();
// Milliseconds of scaled time since the first call: what the library's tick
// counter and the simulated device's clock read.
uint64_t ScaledMillis();
// The same with its fraction.
double ScaledMillisPrecise();
// A host timeout given in protocol milliseconds, as real time, never below
// floor (a scaled timeout must still cover scheduling delays).
std::chrono::nanoseconds ScaledTimeout(uint32_t milliseconds, std::chrono::nanoseconds floor);

// How long a handshake read waits for a first byte, given the wait at
// real time. Under a scale the library's pauses between the reads shrink,
// but a device's answer to a download command still takes real time (the
// simulator's comes 60 ms after the command, much later on a loaded
// machine): the wait grows to keep that answer's window generous.
std::chrono::nanoseconds PollWait(std::chrono::milliseconds realTime);

// Sleeps the calling thread; only a stop (tools/Stop.h) cuts it short.
void SleepFor(std::chrono::nanoseconds duration);

}  // namespace praxtool

#endif
