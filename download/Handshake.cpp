// The bootloader probe and the switch into download mode.
#include <cstring>
#include <string>
#include <string_view>

#include "download/Answers.h"
#include "download/ExceptionBarrier.h"
#include "praxload/PraxDownload.h"

using praxload::Result;
using praxload::detail::Contains;
using praxload::detail::NoThrow;
using praxload::detail::ReceivedText;

namespace {

const char kProbeText[] = "No Program";
const char kAnswerText[] = "NOW IN DOWNLOAD MODE";
const char kSwitchingText[] = "Switching to download mode ... ! ... Please be patient !";
const char kStx = 0x02;

const int kProbeReads = 5;
const uint32_t kProbeMaxCount = 20;
const int kReadsPerAttempt = 2;
const uint32_t kAnswerMaxCount = 50;
const uint8_t kNoEndChar = 0;
const uint32_t kReadPauseMs = 100;
const uint32_t kEntryPauseMs = 500;

}  // namespace

void CPraxDownload::ConvertNonParityToEvenParity(char* text) {
  if (text == nullptr) return;
  size_t length = std::strlen(text);
  for (size_t i = 0; i < length; ++i) {
    unsigned char byte = static_cast<unsigned char>(text[i]);
    int ones = 0;
    for (unsigned char bits = byte; bits != 0; bits &= static_cast<unsigned char>(bits - 1)) ++ones;
    if (ones % 2 != 0) text[i] = static_cast<char>(byte | 0x80);
  }
}

bool CPraxDownload::IsInBootMode() { return Run(praxload::Phase::Probe, &CPraxDownload::Probe); }

Result CPraxDownload::Probe() {
  std::string plain = kProbeText;
  std::string evenParity = plain;
  ConvertNonParityToEvenParity(&evenParity[0]);

  if (!HostSetDriverMode(DriverModeBoot)) return Result::Cancelled;
  uint8_t buffer[kProbeMaxCount + 1];
  for (int read = 0; read < kProbeReads; ++read) {
    int32_t count = 0;
    if (!HostReceive(buffer, kProbeMaxCount, kNoEndChar, count)) return Result::Cancelled;
    std::string_view heard = ReceivedText(buffer, kProbeMaxCount, count);
    if (Contains(heard, plain)) return Result::Ok;
    if (Contains(heard, evenParity)) {
      SetOldBootloaderMode(true);
      // The host reads GetBootModePara() again and now gets 7E1.
      return HostSetDriverMode(DriverModeBoot) ? Result::Ok : Result::Cancelled;
    }
    if (!HostPause(kReadPauseMs)) return Result::Cancelled;
  }
  return Result::BootloaderNotHeard;
}

// On its own the step is the library's edge: a callback's exception stops
// here.
bool CPraxDownload::SwitchToDownloadMode() {
  return NoThrow(false, [&] { return Handshake() == Result::Ok; });
}

Result CPraxDownload::Handshake() {
  if (!HostShowProgress(kSwitchingText, 0.0)) return Result::Cancelled;
  // Up to two reads for the answer to a download command, pausing after
  // each one that did not bring it: Ok when heard.
  auto hearDownloadMode = [this] {
    uint8_t buffer[kAnswerMaxCount + 1];
    for (int read = 0; read < kReadsPerAttempt; ++read) {
      int32_t count = 0;
      if (!HostReceive(buffer, kAnswerMaxCount, kNoEndChar, count)) return Result::Cancelled;
      if (Contains(ReceivedText(buffer, kAnswerMaxCount, count), kAnswerText)) return Result::Ok;
      if (!HostPause(kReadPauseMs)) return Result::Cancelled;
    }
    return Result::HandshakeFailed;
  };
  auto send = [this](const std::string& bytes) {
    return HostSend(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  };
  // The command list ends at its first NUL, as the getter hands it out.
  const std::string list = GetDownloadCommand();
  for (int n = 1;; ++n) {
    std::string entry = ExtractCommand(list, n);
    if (entry.empty()) return Result::HandshakeFailed;
    std::string frame = entry + "," + m_downloadBaudrate + ")";

    if (!send(frame) || !HostSetDriverMode(DriverModeDownload)) return Result::Cancelled;
    Result heard = hearDownloadMode();
    if (heard != Result::HandshakeFailed) return heard;

    // An old bootloader listens at 7E1 and wants STX first.
    if (!HostSetDriverMode(DriverModeBoot)) return Result::Cancelled;
    std::string evenFrame = kStx + frame;
    ConvertNonParityToEvenParity(&evenFrame[0]);
    if (!send(evenFrame)) return Result::Cancelled;
    heard = hearDownloadMode();
    if (heard != Result::HandshakeFailed) return heard;

    if (!HostPause(kEntryPauseMs)) return Result::Cancelled;
  }
}
