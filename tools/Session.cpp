#include "tools/Session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "line/HexLines.h"
#include "tools/Escape.h"
#include "tools/ExitCodes.h"
#include "tools/Stop.h"
#include "tools/TimeScale.h"

namespace praxtool {

namespace {

// The phase before any other is entered. A failure this early reads "during the start".
const char* const kPhaseNone = "start";

// How long a read that ends at CR waits for the device's answer.
std::chrono::nanoseconds PacketTimeout() {
  return ScaledTimeout(kPacketTimeoutMs, std::chrono::milliseconds(PRAXLOAD_LINE_SHORTEST_PACKET_TIMEOUT_MS));
}

// 2000 ms gives "2 s", 200 ms "200 ms" and 1500 ms "1.5 s". Parts of a millisecond are cut off, so
// anything shorter than one shows as "0 s".
std::string DurationText(std::chrono::nanoseconds duration) {
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  if (ms < 1000) return std::to_string(ms) + " ms";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

// A protocol wait, and under --time-scale the real one, e.g.
// "2 s (200 ms at --time-scale 20)".
std::string WaitText(std::chrono::milliseconds protocol, std::chrono::nanoseconds real) {
  std::string text = DurationText(protocol);
  if (real == protocol) return text;
  char scale[32];
  std::snprintf(scale, sizeof scale, "%g", TimeScale());
  return text + " (" + DurationText(real) + " at --time-scale " + scale + ")";
}

// What each failure the library names means for the technician: the exit
// code, the message and the advice. {name} stands for a value of the run.
struct OutcomeText {
  // One row per library result. The texts are templates: Outcome fills in the names in braces, and
  // a name it does not know stays as written.
  praxload::Result code;
  int exitCode;
  const char* message;
  const char* advice;
};

constexpr char kCheckAgain[] = "the file changed since it was checked; see: praxload check {file}";
constexpr char kTransferAdvice[] =
    "{consequence}; check the cable and whether the device keeps up at {line-baud} baud{lower-baud}";

const OutcomeText kOutcomes[] = {
    {praxload::Result::HandshakeFailed, kExitHandshake,
     "no download command was answered with \"NOW IN DOWNLOAD MODE\"",
     "check the cable, the device's power, that it sits in its bootloader (boot mode), and the line setting: an "
     "old bootloader needs 9600,7,E,1 (let the probe find it, or give --old-bootloader), and the device must take "
     "{baud} baud (--baud). Command list: {commands}"},
    {praxload::Result::EraseFailed, kExitErase,
     "the device did not acknowledge the erase of {range} within {erase-wait}",
     "check that the AddressRange field fits this device's flash (praxload edit --address-range) and that its "
     "power holds during the erase"},
    {praxload::Result::SegmentTooLong, kExitSegmentTooLong,
     "a segment's first length byte is above 120 (Segment to long)", kCheckAgain},
    {praxload::Result::DataIncomplete, kExitDataIncomplete, "the data area ends before its final segment",
     kCheckAgain},
    {praxload::Result::PacketRefused, kExitTransfer, "the device refused a packet ten times in a row",
     kTransferAdvice},
    {praxload::Result::NoAnswer, kExitTransfer, "a packet got no answer within {packet-wait}", kTransferAdvice},
    {praxload::Result::BadAnswer, kExitTransfer, "a packet was answered with neither ACK nor NAK", kTransferAdvice},
    {praxload::Result::DataNeeds8Bits, kExitDataNeeds8Bits,
     "the data area cannot go to an old bootloader: {not-for-old}",
     "nothing was sent to the device; it is as it was. This file can go to a new bootloader only (see: praxload "
     "check {file})"},
};

}  // namespace

// The tool's names of the library's phases; none for Idle.
const char* PhaseName(praxload::Phase phase) {
  // With nullptr FollowPhase keeps the phase it has, so a library that goes idle does not wipe the
  // phase a failure is reported under.
  switch (phase) {
    case praxload::Phase::Probe:
      return "probe";
    case praxload::Phase::Handshake:
      return "handshake";
    case praxload::Phase::Erase:
      return "erase";
    case praxload::Phase::Transfer:
      return "transfer";
    default:
      return nullptr;
  }
}

SerialLink::SerialLink(praxload::SerialPort& port) : port_(port) {
  port_.SetPacketTimeout(static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(PacketTimeout()).count()));
  // The poll wait is never scaled down: it has to cover a device's answer
  // delay, which real time bounds (see PtyServer).
  port_.SetPollWait(static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(PollWait(std::chrono::milliseconds(kPollWaitMs))).count()));
}

praxline::LineSetting SerialLink::Setting() const {
  return praxline::ParseLineSetting(port_.SettingText()).value_or(praxline::kBoot8N1);
}

size_t SerialLink::Receive(uint8_t* buffer, uint32_t maxCount, uint8_t endChar) {
  const int32_t count = port_.Receive(buffer, maxCount, endChar);
  return count > 0 ? static_cast<size_t>(count) : 0;
}

Session::Session(Link& link, Reporter& reporter, size_t row, SessionSettings settings)
    : link_(link),
      reporter_(reporter),
      row_(row),
      settings_(std::move(settings)),
      downloader_(Callbacks(this)),
      phase_(kPhaseNone) {
  downloader_.SetDownloadBaudrate(settings_.baud.c_str());
  downloader_.SetOldBootloaderMode(settings_.oldBootloader);
  link_.Serve(&downloader_);
  RegisterForStop(&downloader_);
}

Session::~Session() {
  UnregisterForStop(&downloader_);
  link_.Serve(nullptr);
}

// The session's address is stored in the downloader and comes back as each callback's context, so
// a session must stay at its address while the downloader is in use.
CPraxDownload::ContextCallbacks Session::Callbacks(Session* session) {
  return CPraxDownload::ContextCallbacks{session, &SendData, &ReceiveData, &ShowProgress, &ReportError,
                                         &SetDriverMode};
}

// Also runs without Download. The callbacks work the same then, but downloading_ is false and no
// phase is shown.
bool Session::Probe() { return downloader_.IsInBootMode(); }

bool Session::TryDownloadRate(std::string* error) {
  link_.SetDriverMode(DriverModeDownload);
  *error = link_.LineError();
  link_.SetDriverMode(DriverModeBoot);
  if (error->empty()) *error = link_.LineError();
  return error->empty();
}

// Restarts the phase clock, from which ReceiveData counts the seconds of the erase.
void Session::EnterPhase(const char* phase) {
  phase_ = phase;
  phaseStart_ = WallSeconds();
  reporter_.Phase(row_, phase_);
}

// The steps are file, probe, download, and each is skipped once the port has failed or a stop has
// come. Outcome then explains why ok is still false.
DeviceResult Session::Download() {
  start_ = WallSeconds();
  // From here on FollowPhase reports phases.
  downloading_ = true;
  if (!downloader_.OpenDownloadFile(settings_.file.c_str(), false)) {
    DeviceResult result;
    result.exitCode = kExitBadFile;
    result.message = Escaped(settings_.file) + " is no longer a valid service file";
    result.advice = "run: praxload check " + Escaped(settings_.file);
    return result;
  }
  bool ok = false;
  if (settings_.probe && !StopRequested()) {
    EnterPhase("probe");
    bool heard = Probe();
    // A dead port and a silent device both leave heard false, so the port is checked before the
    // probe's result is shown.
    CheckLink();
    if (linkFailure_.empty() && !StopRequested()) {
      reporter_.Probe(row_, heard, downloader_.GetOldBootloaderMode(), downloader_.GetBootModePara());
    }
  }
  // A probe that heard nothing does not prevent the download; the handshake decides.
  if (linkFailure_.empty() && !StopRequested()) ok = downloader_.ExecuteDownload();
  // Negative times mean "not yet". A transfer that began but ended before any receive gets its end
  // here, since Outcome subtracts the two.
  if (transferStart_ >= 0 && transferEnd_ < 0) transferEnd_ = WallSeconds();
  return Outcome(ok);
}

void Session::CheckLink() {
  if (!linkFailure_.empty()) return;
  // The line has cancelled the download as a port failure already.
  linkFailure_ = link_.Failure();
}

// Goes by the last phase entered, since that bounds what can have happened to the flash. The last
// text is for the transfer, the one phase left.
std::string Session::Consequence() const {
  if (phase_ == kPhaseNone || phase_ == "probe") {
    return "nothing was sent to the device; it is as it was";
  }
  if (phase_ == "handshake") {
    return "nothing was erased, but the device may wait in download mode: power it off and on, then run the "
           "download again";
  }
  if (phase_ == "erase") return "the flash may be partly erased; run the download again";
  return "the device took " + HumanBytes(static_cast<double>(downloader_.BytesAcknowledged())) + " of " +
         HumanBytes(static_cast<double>(BytesTotal())) +
         ": its firmware is incomplete; run the download again";
}

DeviceResult Session::Outcome(bool ok) {
  CheckLink();
  DeviceResult result;
  result.ok = ok;
  result.seconds = WallSeconds() - start_;
  if (transferStart_ >= 0) result.transferSeconds = transferEnd_ - transferStart_;
  result.bytesSent = bytesSent_;
  result.bytesReceived = bytesReceived_;
  result.bytesAcknowledged = downloader_.BytesAcknowledged();
  result.resends = resends_;
  result.dataSize = settings_.dataSize;
  result.flashSize = settings_.flashSize;
  result.baud = line_.baud;
  const bool handshakeDone = ok || phase_ == "erase" || phase_ == "transfer";
  // The rate as the downloader holds it: the tool keeps no copy of its own.
  const std::string rate = downloader_.GetDownloadBaudrate();
  result.atDownloadRate = line_.framing == praxline::Framing::k8N1 && std::to_string(line_.baud) == rate;
  if (handshakeDone) {
    result.line = praxline::ToString(line_);
    if (result.atDownloadRate) {
      result.lineReason = "the download rate, as the download command asked";
    } else if (downloader_.GetOldBootloaderMode()) {
      result.lineReason = "an old bootloader is served at " + result.line + " throughout, whatever the download rate (" +
                          rate + ") says";
    } else {
      result.lineReason = "the device took the download command only in the old bootloader's form (STX, even "
                          "parity), which leaves the line at the boot-mode setting; the download rate (" +
                          rate + ") is not used";
    }
  }
  if (ok) {
    result.exitCode = kExitOk;
    return result;
  }
  const std::string where = " during the " + phase_;
  // A failed line or a stop ends the download however the library's
  // last step ended.
  if (!linkFailure_.empty()) {
    result.exitCode = kExitPortFailed;
    result.message = "the port failed" + where + ": " + linkFailure_;
    result.advice = Consequence() + "; check the cable and the adapter";
    return result;
  }
  if (StopRequested()) {
    result.exitCode = StopExitCode();
    result.stopped = true;
    result.message = "stopped by " + StopName() + where;
    result.advice = Consequence();
    return result;
  }
  const praxload::Result code = downloader_.LastResult();
  const OutcomeText* text = std::find_if(std::begin(kOutcomes), std::end(kOutcomes),
                                         [code](const OutcomeText& entry) { return entry.code == code; });
  const std::pair<const char*, std::string> values[] = {
      {"{baud}", downloader_.GetDownloadBaudrate()},
      {"{commands}", Escaped(downloader_.GetDownloadCommand())},
      {"{range}", Escaped(downloader_.GetAddressRange())},
      {"{erase-wait}", WaitText(std::chrono::seconds(kEraseLimitSeconds),
                                ScaledTimeout(kEraseLimitSeconds * 1000, std::chrono::nanoseconds(0)))},
      {"{packet-wait}", WaitText(std::chrono::milliseconds(kPacketTimeoutMs), PacketTimeout())},
      {"{line-baud}", std::to_string(line_.baud)},
      {"{lower-baud}", result.atDownloadRate ? "; try a lower --baud" : ""},
      {"{file}", Escaped(settings_.file)},
      {"{not-for-old}", settings_.notForOldBootloader},
      {"{consequence}", Consequence()},
  };
  // One pass over the text, so that a value (a file name) is never read
  // as a placeholder itself.
  auto fill = [&values](const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
      const auto* value = std::find_if(std::begin(values), std::end(values), [&](const auto& entry) {
        return text.compare(at, std::strlen(entry.first), entry.first) == 0;
      });
      if (value == std::end(values)) {
        out += text[at++];
      } else {
        out += value->second;
        at += std::strlen(value->first);
      }
    }
    return out;
  };
  if (text == std::end(kOutcomes)) {
    result.exitCode = kExitInternal;
    result.message = std::string("the download failed: ") + praxload::ResultText(code);
  } else {
    result.exitCode = text->exitCode;
    result.message = fill(text->message);
    result.advice = fill(text->advice);
  }
  if (!lineError_.empty()) result.advice = lineError_ + "; " + result.advice;
  return result;
}

// Only the first line carries the direction; the others get two blanks in its place, so that the
// hex columns line up.
void Session::TraceBytes(const char* direction, const uint8_t* data, size_t count) {
  const std::vector<std::string> lines = praxline::HexLines(data, count);
  for (size_t i = 0; i < lines.size(); ++i) {
    char head[160];
    // A long port name is cut at the size of head, never written past it.
    std::snprintf(head, sizeof head, "%s %12.6f s  %-12s%s %s ", reporter_.Name(row_).c_str(), WallSeconds(),
                  praxline::ToString(line_).c_str(), link_.LineNote().c_str(), i == 0 ? direction : "  ");
    reporter_.Trace(head + lines[i]);
  }
}

// Compares the library's phase with the session's and acts on a difference only, so it can be
// called from each send, receive and progress call.
void Session::FollowPhase() {
  // The probe subcommand shows no phases.
  if (!downloading_) return;
  const praxload::Phase phase = downloader_.CurrentPhase();
  const char* name = PhaseName(phase);
  if (name == nullptr || phase_ == name) return;
  // Taken before the phase is reported, because the first Progress call below needs it.
  if (phase == praxload::Phase::Transfer) transferStart_ = WallSeconds();
  EnterPhase(name);
  // Gives the row its total before the first packet is acknowledged.
  if (phase == praxload::Phase::Transfer) reporter_.Progress(row_, 0, BytesTotal(), 0, 0, transferStart_ - start_);
}

// The library's total may still be 0 early on; the size from the settings then keeps the display
// from showing a total of zero.
uint64_t Session::BytesTotal() const {
  const uint64_t total = downloader_.BytesTotal();
  return total > 0 ? total : settings_.flashSize;
}

bool Session::SendData(void* context, const uint8_t* data, uint32_t count) {
  Session* s = static_cast<Session*>(context);
  // Before the send, so that the first packet of the transfer already counts in it.
  s->FollowPhase();
  if (s->settings_.trace) s->TraceBytes("->", data, count);
  s->link_.Send(data, count);
  if (s->phase_ == "transfer") {
    s->bytesSent_ += count;
    // A packet sent while the device has acknowledged nothing since the
    // one before is that packet again.
    const uint64_t acknowledged = s->downloader_.BytesAcknowledged();
    // Say 100 bytes are acknowledged when a packet goes out. After an ACK the next send sees a
    // higher count and is new; after a NAK it sees 100 again and is a resend. sentInTransfer_
    // exempts the first packet, which has none before it.
    if (s->sentInTransfer_ && acknowledged == s->acknowledgedAtLastSend_) ++s->resends_;
    s->acknowledgedAtLastSend_ = acknowledged;
    s->sentInTransfer_ = true;
  }
  s->CheckLink();
  // False tells the library that the send failed.
  return s->linkFailure_.empty();
}

int32_t Session::ReceiveData(void* context, uint8_t* buffer, uint32_t maxCount, uint8_t endChar) {
  Session* s = static_cast<Session*>(context);
  s->FollowPhase();
  // The poll wait is not scaled: it has to cover a device's answer delay,
  // which real time bounds (see PtyServer).
  size_t count = s->link_.Receive(buffer, maxCount, endChar);
  s->CheckLink();
  if (count > 0 && s->settings_.trace) s->TraceBytes("<-", buffer, count);
  if (s->phase_ == "transfer") {
    s->bytesReceived_ += count;
    s->transferEnd_ = WallSeconds();
  } else if (s->phase_ == "erase") {
    s->reporter_.Waiting(s->row_, WallSeconds() - s->phaseStart_, kEraseLimitSeconds);
  }
  return static_cast<int32_t>(count);
}

void Session::ShowProgress(void* context, const char*, double) {
  Session* s = static_cast<Session*>(context);
  // The phase and the counts are the library's numbers; its texts are
  // for display only.
  s->FollowPhase();
  const uint64_t acknowledged = s->downloader_.BytesAcknowledged();
  // Calls that bring no new acknowledgement are dropped, so the reporter gets one update per step
  // forward.
  if (s->phase_ == "transfer" && acknowledged != s->bytesAcknowledged_) {
    s->bytesAcknowledged_ = acknowledged;
    const double now = WallSeconds();
    s->reporter_.Progress(s->row_, acknowledged, s->BytesTotal(), s->resends_, now - s->transferStart_,
                          now - s->start_);
  }
}

// LastResult() tells the failures apart; the codes add nothing.
void Session::ReportError(void*, int32_t) {}

void Session::SetDriverMode(void* context, TyDriverMode mode) {
  Session* s = static_cast<Session*>(context);
  // The line's own table turns the mode into a setting.
  s->link_.SetDriverMode(mode);
  s->line_ = s->link_.Setting();
  const std::string error = s->link_.LineError();
  if (!error.empty()) s->lineError_ = error;
  s->CheckLink();
  if (s->settings_.trace) {
    s->reporter_.Trace(s->reporter_.Name(s->row_) + " " + std::to_string(WallSeconds()) + " s  line " +
                       praxline::ToString(s->line_) + s->link_.LineNote());
  }
}

}  // namespace praxtool
