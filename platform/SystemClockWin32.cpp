#include "platform/SystemClock.h"

#include <windows.h>

namespace praxload {
namespace detail {

void SystemSleep(uint32_t milliseconds) { ::Sleep(milliseconds); }

// Cut to 32 bits like every tick counter the downloader is given; the erase
// wait measures differences, which survive the wrap.
uint32_t SystemTick() { return static_cast<uint32_t>(::GetTickCount64()); }

}  // namespace detail
}  // namespace praxload
