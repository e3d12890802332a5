#include "sim/InProcessHost.h"

#include <cstring>
#include <mutex>

#include "sim/VirtualClock.h"

namespace praxsim {

namespace {

thread_local InProcessHost* tCurrent = nullptr;

// The library's clock is process-wide; it stays on virtual time while any
// adapter that asked for it lives, in whichever thread.
std::mutex gClockMutex;
int gClockUsers = 0;

}  // namespace

InProcessHost::InProcessHost(Device& device, HostOptions options)
    : device_(device),
      options_(options),
      downloader_(std::make_unique<CPraxDownload>(&SendData, &ReceiveData, &ShowProgress, &ReportError,
                                                  &SetDriverMode)),
      previous_(tCurrent) {
  attached_ = downloader_.get();
  tCurrent = this;
  device_.SetHostLine(kBoot8N1);
  if (options_.installVirtualClock) {
    std::lock_guard<std::mutex> lock(gClockMutex);
    if (gClockUsers++ == 0) VirtualClock::Install();
  }
}

InProcessHost::~InProcessHost() {
  if (options_.installVirtualClock) {
    std::lock_guard<std::mutex> lock(gClockMutex);
    if (--gClockUsers == 0) VirtualClock::Uninstall();
  }
  tCurrent = previous_;
}

void InProcessHost::Attach(CPraxDownload* downloader) {
  attached_ = downloader ? downloader : downloader_.get();
}

void InProcessHost::SetDownloadBaudrate(const char* baudrate) {
  attached_->SetDownloadBaudrate(baudrate);
  // The downloader refuses what does not fit its 10-byte field; so do we.
  if (baudrate && std::strlen(baudrate) < 10) downloadBaud_ = baudrate;
}

ClockFunction InProcessHost::DeviceClock() {
  return [] { return VirtualClock::Now(); };
}

InProcessHost* InProcessHost::Current() { return tCurrent; }

bool InProcessHost::SendData(const uint8_t* data, uint32_t count) {
  InProcessHost* host = Current();
  if (!host) return false;
  if (host->traffic_) host->traffic_(Direction::kToDevice, data, count);
  uint64_t arrived = host->device_.HostSend(data, count);
  // Like a host that drains its output before going on.
  if (arrived > VirtualClock::Now()) VirtualClock::Advance(arrived - VirtualClock::Now());
  return true;
}

int32_t InProcessHost::ReceiveData(uint8_t* buffer, uint32_t maxCount, uint8_t /*endChar*/) {
  InProcessHost* host = Current();
  if (!host || maxCount == 0) return 0;
  Device& device = host->device_;
  uint64_t deadline = VirtualClock::Now() + host->options_.receiveTimeoutMs;
  size_t count = 0;
  for (;;) {
    count = device.HostRead(buffer, maxCount);
    if (count > 0) break;
    uint64_t now = VirtualClock::Now();
    std::optional<uint64_t> next = device.NextOutputTime();
    if (!next || *next > deadline) {
      VirtualClock::Advance(deadline - now);
      count = device.HostRead(buffer, maxCount);
      break;
    }
    if (*next > now) VirtualClock::Advance(*next - now);
  }
  if (count > 0 && host->traffic_) host->traffic_(Direction::kToHost, buffer, count);
  return static_cast<int32_t>(count);
}

void InProcessHost::ShowProgress(const char* text, double value) {
  InProcessHost* host = Current();
  if (host && host->progress_) host->progress_(text, value);
}

void InProcessHost::ReportError(int32_t code) {
  InProcessHost* host = Current();
  if (host && host->error_) host->error_(code);
}

void InProcessHost::SetDriverMode(TyDriverMode mode) {
  InProcessHost* host = Current();
  if (!host) return;
  LineSetting setting = mode == DriverModeBoot
                            ? ParseLineSetting(host->attached_->GetBootModePara()).value_or(LineSetting{0})
                            : DownloadLineSetting(host->downloadBaud_);
  host->device_.SetHostLine(setting);
  if (host->line_) host->line_(mode, setting);
}

}  // namespace praxsim
