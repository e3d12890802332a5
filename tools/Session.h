// One device's download: a downloader, the line it talks through, and the
// five callbacks. The callbacks carry no context, so each session binds
// itself to the thread that runs it; several sessions run at once, one
// per thread.
#ifndef PRAXLOAD_TOOLS_SESSION_H
#define PRAXLOAD_TOOLS_SESSION_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "praxload/PraxDownload.h"
#include "line/LineSetting.h"
#include "praxload/SerialPort.h"
#include "tools/Reporter.h"

namespace praxtool {

// The line's time limits are the serial library's (praxload/serial.h);
// --time-scale shortens the packet timeout (to no less than its shortest),
// not the poll wait.
constexpr uint32_t kPollWaitMs = PRAXLOAD_LINE_POLL_WAIT_MS;
constexpr uint32_t kPacketTimeoutMs = PRAXLOAD_LINE_PACKET_TIMEOUT_MS;
// The library's erase wait, shown against the time the erase has taken.
constexpr uint32_t kEraseLimitSeconds = 300;

// The tool's names of the library's phases ("probe", "transfer"), in its
// messages, JSON and station view; null for Idle.
const char* PhaseName(praxload::Phase phase);

// What a session talks through: the line side of the downloader's
// callbacks, with its answer rules and time limits.
class Link {
 public:
  virtual ~Link() = default;
  // The downloader whose boot setting, rate and cancel the line follows.
  // Null before the downloader goes.
  virtual void Serve(CPraxDownload* downloader) = 0;
  virtual void Send(const uint8_t* data, size_t count) = 0;
  virtual size_t Receive(uint8_t* buffer, uint32_t maxCount, uint8_t endChar) = 0;
  virtual void SetDriverMode(TyDriverMode mode) = 0;
  // The line setting in force.
  virtual praxline::LineSetting Setting() const = 0;
  // " (7E1 in software)" and the like, for traces.
  virtual std::string LineNote() const { return {}; }
  // Once the line has failed for good (a read or write error, a hang-up):
  // the system's reason; empty while it works.
  virtual std::string Failure() const { return {}; }
  // Why the last line change failed (a rate the port refuses); empty when
  // it did not.
  virtual std::string LineError() const { return {}; }
};

// A port through the serial-line library, as any host has it.
class SerialLink : public Link {
 public:
  explicit SerialLink(praxload::SerialPort& port);
  void Serve(CPraxDownload* downloader) override { port_.Serve(downloader); }
  void Send(const uint8_t* data, size_t count) override { port_.Send(data, static_cast<uint32_t>(count)); }
  size_t Receive(uint8_t* buffer, uint32_t maxCount, uint8_t endChar) override;
  void SetDriverMode(TyDriverMode mode) override { port_.SetDriverMode(mode); }
  praxline::LineSetting Setting() const override;
  std::string LineNote() const override { return port_.SoftwareParity() ? " (7E1 in software)" : ""; }
  std::string Failure() const override { return port_.Failed() ? port_.Message() : std::string(); }
  std::string LineError() const override { return port_.Failed() ? std::string() : port_.Message(); }

 private:
  praxload::SerialPort& port_;
};

struct SessionSettings {
  std::string file;
  std::string baud = "57600";
  bool probe = true;
  bool oldBootloader = false;
  bool trace = false;
  // From the check before the download: the data area's size, and the
  // bytes that go to the device (through the final segment).
  uint64_t dataSize = 0;
  uint64_t flashSize = 0;
  // Why an old bootloader cannot take the data area, where it cannot.
  std::string notForOldBootloader;
};

class Session {
 public:
  Session(Link& link, Reporter& reporter, size_t row, SessionSettings settings);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  CPraxDownload& Downloader() { return downloader_; }
  // IsInBootMode on this thread; reports what was heard.
  bool Probe();
  // Puts the line at the download rate and back at the boot setting, so
  // that a rate the port refuses fails before anything is sent; false
  // with *error then.
  bool TryDownloadRate(std::string* error);
  // Opens the file, probes unless told not to, runs the download.
  DeviceResult Download();

 private:
  // The downloader's callbacks, with the session as their context.
  static CPraxDownload::ContextCallbacks Callbacks(Session* session);
  static bool SendData(void* context, const uint8_t* data, uint32_t count);
  static int32_t ReceiveData(void* context, uint8_t* buffer, uint32_t maxCount, uint8_t endChar);
  static void ShowProgress(void* context, const char* text, double value);
  static void ReportError(void* context, int32_t code);
  static void SetDriverMode(void* context, TyDriverMode mode);

  void EnterPhase(const char* phase);
  // Enters the library's phase (CurrentPhase) if the tool is not in it yet.
  void FollowPhase();
  // The library's BytesTotal, or the check's figure before it is known.
  uint64_t BytesTotal() const;
  void TraceBytes(const char* direction, const uint8_t* data, size_t count);
  // A failed line ends the download: the downloader is cancelled.
  void CheckLink();
  DeviceResult Outcome(bool ok);
  // What a download that ended in the current phase leaves on the device.
  std::string Consequence() const;

  Link& link_;
  Reporter& reporter_;
  size_t row_;
  SessionSettings settings_;
  CPraxDownload downloader_;

  // The line setting in force, as the link last said.
  praxline::LineSetting line_ = praxline::kBoot8N1;
  std::string lineError_;
  std::string linkFailure_;
  std::string phase_;
  double phaseStart_ = 0;
  double start_ = 0;
  bool downloading_ = false;  // in Download(), whose phases are reported
  double transferStart_ = -1;
  double transferEnd_ = -1;
  uint64_t bytesSent_ = 0;
  uint64_t bytesReceived_ = 0;
  // Of the transfer: the library's count of acknowledged bytes as last
  // reported, that count when the last packet was sent, and packets sent
  // again.
  uint64_t bytesAcknowledged_ = 0;
  uint64_t acknowledgedAtLastSend_ = 0;
  bool sentInTransfer_ = false;
  uint64_t resends_ = 0;
};

}  // namespace praxtool

#endif
