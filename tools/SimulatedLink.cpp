#include "tools/SimulatedLink.h"

#include <algorithm>
#include <optional>

#include "serial/SerialLine.h"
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
  // Read as the serial line reads, in protocol time: a first byte within
  // the host's wait, then bytes until the end character, the maximum
  // count, or a silence (four character times, at least 20 ms without an
  // end character). The device hands out whole messages once their last
  // byte is over, so a slow answer is waited for by its first byte.
  Pace();
  praxsim::Device& device = host_.GetDevice();
  using praxsim::VirtualClock;
  auto advanceTo = [](uint64_t at) {
    if (at > VirtualClock::Now()) VirtualClock::Advance(at - VirtualClock::Now());
  };
  const uint64_t deadline = VirtualClock::Now() + (endChar == 0 ? kPollWaitMs : kPacketTimeoutMs);
  const uint64_t quietBits = praxserial::kQuietCharacters * praxserial::kBitsPerCharacter * 1000;
  const uint64_t charMs = (quietBits + hostLine_.baud - 1) / std::max<uint32_t>(hostLine_.baud, 1);
  const uint64_t silenceMs = std::max<uint64_t>(charMs, endChar == 0 ? praxserial::kPollQuiet.count() : 1);
  size_t count = 0;
  for (;;) {
    const std::optional<uint64_t> start = device.NextOutputStart();
    const uint64_t limit = count == 0 ? deadline : VirtualClock::Now() + silenceMs;
    if (!start || *start > limit) {
      if (count == 0) advanceTo(deadline);
      break;
    }
    advanceTo(device.NextOutputTime().value_or(*start));
    count += device.HostRead(buffer + count, maxCount - count);
    if (count == maxCount || (endChar != 0 && count > 0 && buffer[count - 1] == endChar)) break;
  }
  Pace();
  return count;
}

void SimulatedLink::SetDriverMode(TyDriverMode mode) {
  Pace();
  hostLine_ = praxline::SettingForMode(mode == DriverModeDownload, downloader_->GetBootModePara(),
                                       downloader_->GetDownloadBaudrate());
  host_.SetDriverMode(mode);
}

}  // namespace praxtool
