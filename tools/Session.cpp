#include "tools/Session.h"

#include <cstdio>
#include <cstring>

#include "sim/VirtualClock.h"
#include "tools/ExitCodes.h"
#include "tools/FileInspect.h"
#include "tools/TimeScale.h"

namespace praxtool {

namespace {

thread_local Session* tCurrent = nullptr;

const size_t kTraceBytesPerLine = 32;

bool StartsWith(const char* text, const char* start) { return std::strncmp(text, start, std::strlen(start)) == 0; }

// The library's failure texts hold blank lines; a result is one line.
std::string OneLine(std::string text) {
  std::string out;
  for (char c : text) {
    if (c != '\n') out += c;
    else if (!out.empty() && out.back() != ' ') out += ' ';
  }
  return out;
}

}  // namespace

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

Session::Session(Link& link, Reporter& reporter, size_t row, SessionSettings settings)
    : link_(link),
      reporter_(reporter),
      row_(row),
      settings_(std::move(settings)),
      downloader_(&SendData, &ReceiveData, &ShowProgress, &ReportError, &SetDriverMode),
      previous_(tCurrent) {
  tCurrent = this;
  downloader_.SetDownloadBaudrate(settings_.baud.c_str());
  downloader_.SetOldBootloaderMode(settings_.oldBootloader);
}

Session::~Session() { tCurrent = previous_; }

Session* Session::Current() { return tCurrent; }

bool Session::Probe() { return downloader_.IsInBootMode(); }

DeviceResult Session::Download() {
  start_ = WallSeconds();
  const HeaderScan scan = ScanHeader(settings_.file);
  if (!downloader_.OpenDownloadFile(settings_.file.c_str(), false)) {
    DeviceResult result;
    result.exitCode = kExitBadFile;
    result.message = settings_.file + " " + DescribeHeader(scan);
    result.advice = "run: praxload info " + settings_.file;
    return result;
  }
  dataSize_ = scan.fileSize - scan.headerLength;
  if (settings_.probe) {
    reporter_.Phase(row_, "probe");
    bool heard = Probe();
    reporter_.Probe(row_, heard, downloader_.GetOldBootloaderMode(), downloader_.GetBootModePara());
  }
  bool ok = downloader_.ExecuteDownload();
  if (transferStart_ >= 0 && transferEnd_ < 0) transferEnd_ = WallSeconds();
  return Outcome(ok);
}

DeviceResult Session::Outcome(bool ok) {
  DeviceResult result;
  result.ok = ok;
  result.seconds = WallSeconds() - start_;
  if (transferStart_ >= 0) result.transferSeconds = transferEnd_ - transferStart_;
  result.bytesSent = bytesSent_;
  result.bytesReceived = bytesReceived_;
  result.dataSize = dataSize_;
  result.baud = line_.baud;
  const std::string baud = settings_.baud;
  if (ok) {
    result.exitCode = kExitOk;
    return result;
  }
  if (errorCode_ == -1) {
    result.exitCode = kExitHandshake;
    result.message = "no download command was answered with \"NOW IN DOWNLOAD MODE\"";
    result.advice = "check the cable, the device's power, that it sits in its bootloader (boot mode), and the "
                    "line setting: an old bootloader needs 9600,7,E,1 (let the probe find it, or give "
                    "--old-bootloader), and the device must take " + baud + " baud (--baud). Command list: " +
                    downloader_.GetDownloadCommand();
  } else if (errorCode_ == -2) {
    result.exitCode = kExitErase;
    result.message = "the device did not acknowledge the erase of " + std::string(downloader_.GetAddressRange()) +
                     " within 300 s";
    result.advice = "check that the AddressRange field fits this device's flash (praxload edit --address-range) "
                    "and that its power holds during the erase";
  } else if (failureText_.find("Segment to long") != std::string::npos) {
    result.exitCode = kExitSegmentTooLong;
    result.message = OneLine(failureText_);
    result.advice = "a segment's first length byte is above 120: the data area is damaged or not made for this "
                    "device; see: praxload info " + settings_.file;
  } else if (failureText_.find("incomplete") != std::string::npos) {
    result.exitCode = kExitDataIncomplete;
    result.message = OneLine(failureText_);
    result.advice = "the data area ends before its final segment; see: praxload info " + settings_.file;
  } else if (!failureText_.empty()) {
    result.exitCode = kExitTransfer;
    result.message = OneLine(failureText_);
    result.advice = "a packet was answered with neither ACK nor NAK, or not within " +
                    std::to_string(kPacketTimeoutMs / 1000) + " s: check the cable and whether the device keeps up "
                    "at " + std::to_string(line_.baud) + " baud; try a lower --baud";
  } else {
    result.exitCode = kExitInternal;
    result.message = "the download failed without a reason";
  }
  if (!lineError_.empty()) result.advice = lineError_ + "; " + result.advice;
  return result;
}

void Session::TraceBytes(const char* direction, const uint8_t* data, size_t count) {
  for (size_t at = 0; at < count; at += kTraceBytesPerLine) {
    char head[160];
    std::snprintf(head, sizeof head, "%s %12.6f s  %-12s%s %s ", reporter_.Name(row_).c_str(), WallSeconds(),
                  praxline::ToString(line_).c_str(), link_.LineNote().c_str(), at == 0 ? direction : "  ");
    std::string line = head;
    for (size_t i = at; i < count && i < at + kTraceBytesPerLine; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02X", data[i]);
      line += hex;
    }
    reporter_.Trace(line);
  }
}

bool Session::SendData(const uint8_t* data, uint32_t count) {
  Session* s = Current();
  if (s == nullptr) return false;
  if (s->settings_.trace) s->TraceBytes("->", data, count);
  s->link_.Send(data, count);
  if (s->phase_ == "transfer") s->bytesSent_ += count;
  return true;
}

int32_t Session::ReceiveData(uint8_t* buffer, uint32_t maxCount, uint8_t endChar) {
  Session* s = Current();
  if (s == nullptr) return 0;
  // The poll wait is not scaled: it has to cover a device's answer delay,
  // which real time bounds (see PtyServer).
  auto timeout = endChar == 0 ? std::chrono::milliseconds(kPollWaitMs)
                              : ScaledTimeout(kPacketTimeoutMs, std::chrono::milliseconds(200));
  size_t count = s->link_.Receive(buffer, maxCount, endChar, timeout);
  if (count > 0 && s->settings_.trace) s->TraceBytes("<-", buffer, count);
  if (s->phase_ == "transfer") {
    s->bytesReceived_ += count;
    s->transferEnd_ = WallSeconds();
  }
  return static_cast<int32_t>(count);
}

void Session::ShowProgress(const char* text, double value) {
  Session* s = Current();
  if (s == nullptr) return;
  const char* phase = nullptr;
  if (StartsWith(text, "Switching")) phase = "handshake";
  else if (StartsWith(text, "Erasing")) phase = "erase";
  else if (StartsWith(text, "Block transfer")) phase = "transfer";
  if (phase != nullptr) {
    s->phase_ = phase;
    if (s->phase_ == "transfer") s->transferStart_ = WallSeconds();
    s->reporter_.Phase(s->row_, phase);
  } else if (std::strcmp(text, "Downloading") == 0) {
    s->reporter_.Progress(s->row_, s->bytesSent_, s->dataSize_, value, WallSeconds() - s->transferStart_);
  } else {
    s->failureText_ = text;
  }
}

void Session::ReportError(int32_t code) {
  if (Session* s = Current()) s->errorCode_ = code;
}

void Session::SetDriverMode(TyDriverMode mode) {
  Session* s = Current();
  if (s == nullptr) return;
  praxline::LineSetting setting =
      mode == DriverModeBoot
          ? praxline::ParseLineSetting(s->downloader_.GetBootModePara()).value_or(praxline::kBoot8N1)
          : praxline::DownloadLineSetting(s->settings_.baud);
  std::string error;
  if (!s->link_.SetLine(mode, setting, &error)) s->lineError_ = error;
  s->line_ = setting;
  if (s->settings_.trace) {
    s->reporter_.Trace(s->reporter_.Name(s->row_) + " " + std::to_string(WallSeconds()) + " s  line " +
                       praxline::ToString(setting) + s->link_.LineNote());
  }
}

}  // namespace praxtool
