#include "tools/SimulatedLink.h"

#include "sim/VirtualClock.h"
#include "tools/TimeScale.h"

namespace praxtool {

SimulatedLink::SimulatedLink(praxsim::Device& device)
    : host_(device), virtualStart_(praxsim::VirtualClock::Now()), wallStart_(WallSeconds()) {}

void SimulatedLink::Serve(CPraxDownload* downloader) {
  downloader_ = downloader;
  host_.Attach(downloader);
}

void SimulatedLink::Pace() {
  double due = static_cast<double>(praxsim::VirtualClock::Now() - virtualStart_) / 1000.0 / TimeScale();
  double ahead = due - (WallSeconds() - wallStart_);
  if (ahead > 0) SleepFor(std::chrono::nanoseconds(static_cast<int64_t>(ahead * 1e9)));
}

void SimulatedLink::Send(const uint8_t* data, size_t count) {
  Pace();
  host_.SendData(data, static_cast<uint32_t>(count));
  Pace();
}

size_t SimulatedLink::Receive(uint8_t* buffer, uint32_t maxCount, uint8_t endChar) {
  // The in-process host reads as the serial line reads, in protocol time.
  Pace();
  const int32_t count = host_.ReceiveData(buffer, maxCount, endChar);
  Pace();
  return count > 0 ? static_cast<size_t>(count) : 0;
}

void SimulatedLink::SetDriverMode(TyDriverMode mode) {
  Pace();
  hostLine_ = praxline::SettingForMode(mode == DriverModeDownload, downloader_->GetBootModePara(),
                                       downloader_->GetDownloadBaudrate());
  host_.SetDriverMode(mode);
}

}  // namespace praxtool
