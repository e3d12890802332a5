#include "sim/InProcessHost.h"

#include <mutex>

#include "sim/VirtualClock.h"

namespace praxsim {

namespace {

// The library's clock is process-wide; it stays on virtual time while any
// adapter that asked for it lives, in whichever thread.
std::mutex gClockMutex;
int gClockUsers = 0;

InProcessHost& HostOf(void* context) { return *static_cast<InProcessHost*>(context); }

}  // namespace

InProcessHost::InProcessHost(Device& device, HostOptions options)
    : device_(device), options_(options), downloader_(std::make_unique<CPraxDownload>(Callbacks())) {
  attached_ = downloader_.get();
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
}

void InProcessHost::Attach(CPraxDownload* downloader) {
  attached_ = downloader ? downloader : downloader_.get();
}

void InProcessHost::SetDownloadBaudrate(const char* baudrate) {
  attached_->SetDownloadBaudrate(baudrate);
}

ClockFunction InProcessHost::DeviceClock() {
  return [] { return VirtualClock::Now(); };
}

CPraxDownload::ContextCallbacks InProcessHost::Callbacks() {
  CPraxDownload::ContextCallbacks callbacks{};
  callbacks.context = this;
  callbacks.sendData = [](void* c, const uint8_t* data, uint32_t count) { return HostOf(c).SendData(data, count); };
  callbacks.receiveData = [](void* c, uint8_t* buffer, uint32_t maxCount, uint8_t endChar) {
    return HostOf(c).ReceiveData(buffer, maxCount, endChar);
  };
  callbacks.showProgress = [](void* c, const char* text, double value) { HostOf(c).ShowProgress(text, value); };
  callbacks.reportError = [](void* c, int32_t code) { HostOf(c).ReportError(code); };
  callbacks.setDriverMode = [](void* c, TyDriverMode mode) { HostOf(c).SetDriverMode(mode); };
  return callbacks;
}

bool InProcessHost::SendData(const uint8_t* data, uint32_t count) {
  if (traffic_) traffic_(Direction::kToDevice, data, count);
  uint64_t arrived = device_.HostSend(data, count);
  // Like a host that drains its output before going on.
  if (arrived > VirtualClock::Now()) VirtualClock::Advance(arrived - VirtualClock::Now());
  return true;
}

int32_t InProcessHost::ReceiveData(uint8_t* buffer, uint32_t maxCount, uint8_t /*endChar*/) {
  if (maxCount == 0) return 0;
  Device& device = device_;
  uint64_t deadline = VirtualClock::Now() + options_.receiveTimeoutMs;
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
  if (count > 0 && traffic_) traffic_(Direction::kToHost, buffer, count);
  return static_cast<int32_t>(count);
}

void InProcessHost::ShowProgress(const char* text, double value) {
  if (progress_) progress_(text, value);
}

void InProcessHost::ReportError(int32_t code) {
  if (error_) error_(code);
}

void InProcessHost::SetDriverMode(TyDriverMode mode) {
  // The host side's one table; a boot text it does not know is 8N1 there.
  device_.SetHostLine(
      praxline::SettingForMode(mode == DriverModeDownload, attached_->GetBootModePara(), attached_->GetDownloadBaudrate()));
}

}  // namespace praxsim
