/*
 * Puts a C interface over the simulated device and the calling thread's virtual clock. The device
 * reads its time from that clock; sending moves it on to the time HostSend returns, and receiving
 * moves it from one device output to the next. Once sim_clock_install has pointed the library at
 * the same clock, the library's sleeps and the device's erase time run on one timeline.
 */
#include "sim_device.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "sim/Device.h"
#include "sim/VirtualClock.h"

using praxsim::VirtualClock;

struct sim_device {
  explicit sim_device(praxsim::DeviceConfig config) : device(std::move(config)) {}
  praxsim::Device device;
};

namespace {

// Thread-local, so a hook set on one thread is not run by sleeps on another. Install and uninstall
// leave it in place; it goes only when sim_clock_on_sleep is called with a null hook.
thread_local void (*tHook)(void*) = nullptr;
thread_local void* tHookArg = nullptr;

void HookedSleep(uint32_t milliseconds) {
  if (tHook != nullptr) tHook(tHookArg);
  VirtualClock::Sleep(milliseconds);
}

}  // namespace

extern "C" {

sim_device* sim_device_new(bool old_bootloader, const char* faults, uint32_t erase_time_ms) {
  praxsim::DeviceConfig config;
  config.kind = old_bootloader ? praxsim::BootloaderKind::kOld : praxsim::BootloaderKind::kNew;
  config.eraseTimeMs = erase_time_ms;
  config.clock = [] { return VirtualClock::Now(); };
  // Parsed before the device is built, so a bad list returns with nothing to free.
  if (!praxsim::ParseFaults(faults != nullptr ? faults : "", config.faults)) return nullptr;
  return new sim_device(std::move(config));
}

void sim_device_free(sim_device* device) { delete device; }

void sim_device_reset(sim_device* device) { device->device.Reset(); }

void sim_device_send(sim_device* device, const uint8_t* data, uint32_t count) {
  uint64_t arrived = device->device.HostSend(data, count);
  // arrived is an absolute time; the test keeps the unsigned difference from wrapping when it is
  // not ahead of now.
  if (arrived > VirtualClock::Now()) VirtualClock::Advance(arrived - VirtualClock::Now());
}

int32_t sim_device_receive(sim_device* device, uint8_t* buffer, uint32_t max_count, uint32_t timeout_ms) {
  praxsim::Device& d = device->device;
  const uint64_t deadline = VirtualClock::Now() + timeout_ms;
  for (;;) {
    size_t count = d.HostRead(buffer, max_count);
    uint64_t now = VirtualClock::Now();
    // The read comes before this check, so a timeout of 0 still reads once, and output due exactly
    // at the deadline is still picked up.
    if (count > 0 || now >= deadline) return static_cast<int32_t>(count);
    // Sleep until the device's next output, or the end of the wait.
    std::optional<uint64_t> next = d.NextOutputTime();
    // At least one tick ahead, so an output time that is not in the future cannot stall the loop,
    // and not past the deadline. At now 100 with deadline 150, a next of 120 wakes at 120, 90
    // wakes at 101, and none wakes at 150.
    uint64_t wake = next && *next < deadline ? std::max(*next, now + 1) : deadline;
    VirtualClock::Advance(wake - now);
  }
}

void sim_device_set_boot_line(sim_device* device, const char* boot_mode_parameters) {
  // Text that does not parse sets LineSetting{0}; the caller gets no error.
  device->device.SetHostLine(praxline::ParseLineSetting(boot_mode_parameters).value_or(praxline::LineSetting{0}));
}

void sim_device_set_download_line(sim_device* device, const char* baud_text) {
  device->device.SetHostLine(praxline::DownloadLineSetting(baud_text));
}

size_t sim_device_flashed(const sim_device* device, const uint8_t** data) {
  const std::string& flashed = device->device.Flashed();
  *data = reinterpret_cast<const uint8_t*>(flashed.data());
  return flashed.size();
}

void sim_clock_install(void) {
  VirtualClock::Reset();
  praxload::SetClock(&HookedSleep, &VirtualClock::Tick);
}

void sim_clock_uninstall(void) { praxload::SetClock(nullptr, nullptr); }

void sim_clock_on_sleep(void (*hook)(void*), void* arg) {
  tHook = hook;
  tHookArg = arg;
}

uint64_t sim_clock_now(void) { return VirtualClock::Now(); }

}  // extern "C"
