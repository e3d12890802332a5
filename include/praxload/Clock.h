// The downloader's clock: every pause of the handshake and the erase, and
// the erase wait's tick counter, go through here so that hosts and tests
// can run the protocol on virtual time.
#ifndef PRAXLOAD_CLOCK_H
#define PRAXLOAD_CLOCK_H

#include <cstdint>

#include "praxload/Export.h"

namespace praxload {

/// Pauses the calling thread for the given number of milliseconds.
using SleepFunction = void (*)(uint32_t milliseconds);
/// Returns a millisecond counter; only differences between two readings
/// are used, so it may start anywhere and wrap around at 2^32.
using TickFunction = uint32_t (*)();

/// Replaces, process-wide, the millisecond sleep and tick counter that the
/// downloader uses. A null argument restores the system's own for that one
/// (a real sleep, and the system's monotonic clock).
///
/// Thread safety: the replacement is atomic, but a download that runs while
/// the clock is replaced may see the old and the new clock; set the clock
/// before downloads start.
PRAXLOAD_API void SetClock(SleepFunction sleep, TickFunction tick);

}  // namespace praxload

#endif
