#include "serial/LineHost.h"

#include <algorithm>

#include "praxload/praxload_c.h"

namespace praxserial {

bool LineHost::Sound() {
  if (!line_.Failed()) return true;
  if (downloader_ != nullptr) downloader_->PortFailed();
  return false;
}

void LineHost::StartAtBootSetting() {
  const int phase = downloader_ != nullptr ? downloader_->Phase() : PRAXLOAD_PHASE_IDLE;
  const bool starting = phase == PRAXLOAD_PHASE_HANDSHAKE && lastPhase_ != PRAXLOAD_PHASE_HANDSHAKE;
  lastPhase_ = phase;
  if (!starting) return;
  const praxline::LineSetting boot = SettingFor(PRAXLOAD_MODE_BOOT);
  if (line_.Setting() != boot) SetDriverMode(PRAXLOAD_MODE_BOOT);
}

bool LineHost::Send(const uint8_t* data, uint32_t count) {
  if (!Sound()) return false;
  StartAtBootSetting();
  const bool sent = line_.Write(data, count);
  return Sound() && sent;
}

int32_t LineHost::Receive(uint8_t* buffer, uint32_t maxCount, uint8_t endChar) {
  if (!Sound() || maxCount == 0) return 0;
  const int phase = downloader_ != nullptr ? downloader_->Phase() : PRAXLOAD_PHASE_IDLE;
  lastPhase_ = phase;
  // The erase reads back to back and looks for a cancel between reads;
  // after a packet the one read must wait for its answer.
  const std::chrono::nanoseconds wait =
      endChar == 0 || phase == PRAXLOAD_PHASE_ERASE ? pollWait_ : packetTimeout_;
  // The answer cannot start before the packet has left.
  const LineClock::time_point deadline = std::max(line_.Now(), line_.WrittenBy()) + wait;
  for (;;) {
    if (downloader_ != nullptr && downloader_->CancelPending()) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - line_.Now());
    if (left.count() <= 0) return 0;
    // A read that finds bytes returns them as one answer, whatever slice
    // they came in: only an empty slice is retried.
    const size_t count = line_.Read(buffer, maxCount, endChar, std::min<std::chrono::nanoseconds>(left, kCancelSlice));
    if (!Sound()) return 0;
    if (count > 0) return static_cast<int32_t>(std::min<size_t>(count, maxCount));
  }
}

praxline::LineSetting LineHost::SettingFor(int mode) {
  const char* boot = downloader_ != nullptr ? downloader_->BootModeParameters() : "";
  if (mode != PRAXLOAD_MODE_DOWNLOAD) return praxline::SettingForMode(false, boot, "");
  // The rate is parsed once per text the downloader holds.
  const char* text = downloader_ != nullptr ? downloader_->DownloadBaudrate() : "";
  if (rateText_ != text) {
    rateText_ = text;
    rate_ = praxline::SettingForMode(true, boot, text);
  }
  return rate_;
}

void LineHost::SetDriverMode(int mode) {
  if (!Sound()) return;
  const praxline::LineSetting setting = SettingFor(mode);
  // A setting the port refuses shows as answers that do not come; the
  // reason stays for the host's message.
  std::string error;
  if (line_.Configure(setting, &error)) {
    lineError_.clear();
  } else {
    lineError_ = error;
  }
  Sound();
}

void LineHost::SetPacketTimeout(std::chrono::nanoseconds timeout) {
  packetTimeout_ = std::max<std::chrono::nanoseconds>(timeout, kShortestPacketTimeout);
}

void LineHost::SetPollWait(std::chrono::nanoseconds wait) {
  pollWait_ = std::max<std::chrono::nanoseconds>(wait, kPollWait);
}

std::string LineHost::Message() const { return line_.Failed() ? line_.FailureText() : lineError_; }

}  // namespace praxserial
