// The system's sleep and tick counter under emscripten. Without threads its
// nanosleep spins and the page freezes; emscripten_sleep hands the thread
// back to the browser's event loop (the build links with ASYNCIFY).
#include <emscripten.h>

#include <cmath>

#include "platform/SystemClock.h"

namespace praxload {
namespace detail {

void SystemSleep(uint32_t milliseconds) { emscripten_sleep(milliseconds); }

// Cut to 32 bits like every tick counter the downloader is given.
uint32_t SystemTick() { return static_cast<uint32_t>(static_cast<uint64_t>(std::floor(emscripten_get_now()))); }

}  // namespace detail
}  // namespace praxload
