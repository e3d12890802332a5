#include "sim/InProcessHost.h"

#include <chrono>
#include <mutex>

#include "praxload/LinePeer.h"
#include "praxload/SerialPort.h"
#include "sim/VirtualClock.h"

namespace praxsim {

namespace {

// The library's clock is process-wide; it stays on virtual time while any
// adapter that asked for it lives, in whichever thread.
std::mutex gClockMutex;
// Touched only under gClockMutex: the step from 0 to 1 installs the virtual clock, the step back
// to 0 uninstalls it.
int gClockUsers = 0;

InProcessHost& HostOf(void* context) { return *static_cast<InProcessHost*>(context); }

using Clock = praxload::LinePeer::Clock;

Clock::time_point AtMillis(uint64_t ms) { return Clock::time_point(std::chrono::milliseconds(ms)); }

// The device's end of the serial library's in-process line, on this
// thread's virtual clock.
class DevicePeer final : public praxload::LinePeer {
 public:
  explicit DevicePeer(Device& device) : device_(device) {}
  void HostSetting(const char* setting) override {
    device_.SetHostLine(praxline::ParseLineSetting(setting).value_or(praxline::kBoot8N1));
  }
  void HostSent(const uint8_t* data, size_t count) override {
    const uint64_t arrived = device_.HostSend(data, count);
    // Like a host that drains its output before going on.
    if (arrived > VirtualClock::Now()) VirtualClock::Advance(arrived - VirtualClock::Now());
  }
  // Input begins with a message's first byte; the device hands the
  // message out once its last byte is over, so a read that finds it begun
  // waits for its end.
  std::optional<Clock::time_point> NextInputAt() override {
    const std::optional<uint64_t> next = device_.NextOutputStart();
    if (!next) return std::nullopt;
    return AtMillis(*next);
  }
  size_t HostTake(uint8_t* buffer, size_t size) override {
    const std::optional<uint64_t> start = device_.NextOutputStart();
    if (start && *start <= VirtualClock::Now()) {
      const uint64_t end = device_.NextOutputTime().value_or(*start);
      if (end > VirtualClock::Now()) VirtualClock::Advance(end - VirtualClock::Now());
    }
    return device_.HostRead(buffer, size);
  }
  Clock::time_point Now() override { return AtMillis(VirtualClock::Now()); }
  // Moves the clock on to the next whole millisecond at or after until.
  void SleepUntil(Clock::time_point until) override {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until.time_since_epoch()).count();
    if (ms > 0 && static_cast<uint64_t>(ms) > VirtualClock::Now()) VirtualClock::Advance(ms - VirtualClock::Now());
  }

 private:
  Device& device_;
};

}  // namespace

struct InProcessHost::Line {
  explicit Line(Device& device) : peer(device) { port.Open(peer); }
  DevicePeer peer;
  praxload::SerialPort port;
};

InProcessHost::InProcessHost(Device& device, HostOptions options)
    : device_(device),
      options_(options),
      line_(std::make_unique<Line>(device)),
      downloader_(std::make_unique<CPraxDownload>(Callbacks())) {
  Attach(nullptr);
  line_->port.SetPollWait(options_.receiveTimeoutMs);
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
  line_->port.Serve(attached_);
}

void InProcessHost::SetDownloadBaudrate(const char* baudrate) {
  attached_->SetDownloadBaudrate(baudrate);
}

// The lambda captures nothing, so the clock can be made before any host exists and outlive them
// all.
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
  return line_->port.Send(data, count);
}

int32_t InProcessHost::ReceiveData(uint8_t* buffer, uint32_t maxCount, uint8_t endChar) {
  const int32_t count = line_->port.Receive(buffer, maxCount, endChar);
  if (count > 0 && traffic_) traffic_(Direction::kToHost, buffer, static_cast<size_t>(count));
  return count;
}

void InProcessHost::ShowProgress(const char* text, double value) {
  if (progress_) progress_(text, value);
}

void InProcessHost::ReportError(int32_t code) {
  if (error_) error_(code);
}

void InProcessHost::SetDriverMode(TyDriverMode mode) {
  line_->port.SetDriverMode(mode);
}

}  // namespace praxsim
