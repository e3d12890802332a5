#include "tools/SimulatedLink.h"

#include "sim/VirtualClock.h"
#include "tools/TimeScale.h"

namespace praxtool {

SimulatedLink::SimulatedLink(praxsim::Device& device)
    : host_(device), virtualStart_(praxsim::VirtualClock::Now()), wallStart_(WallSeconds()) {}

void SimulatedLink::Attach(CPraxDownload& downloader, const std::string& baud) {
  host_.Attach(&downloader);
  host_.SetDownloadBaudrate(baud.c_str());
}

void SimulatedLink::Pace() {
  double due = static_cast<double>(praxsim::VirtualClock::Now() - virtualStart_) / 1000.0 / TimeScale();
  double ahead = due - (WallSeconds() - wallStart_);
  if (ahead > 0) SleepFor(std::chrono::nanoseconds(static_cast<int64_t>(ahead * 1e9)));
}

void SimulatedLink::Send(const uint8_t* data, size_t count) {
  Pace();
  praxsim::InProcessHost::SendData(data, static_cast<uint32_t>(count));
  Pace();
}

size_t SimulatedLink::Receive(uint8_t* buffer, size_t maxCount, uint8_t endChar, std::chrono::nanoseconds) {
  Pace();
  int32_t count = praxsim::InProcessHost::ReceiveData(buffer, static_cast<uint32_t>(maxCount), endChar);
  Pace();
  return count > 0 ? static_cast<size_t>(count) : 0;
}

bool SimulatedLink::SetLine(TyDriverMode mode, praxline::LineSetting, std::string*) {
  Pace();
  praxsim::InProcessHost::SetDriverMode(mode);
  return true;
}

}  // namespace praxtool
