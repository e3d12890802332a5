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

#include "line/LineSetting.h"
#include "praxload/PraxDownload.h"
#include "serial/SerialLine.h"
#include "tools/Reporter.h"

namespace praxtool {

// Host timeouts. --time-scale shortens the packet timeout (to no less than
// 200 ms), not the poll wait.
// A handshake read (end character 0) waits this long for a first byte: the
// library polls and pauses 100 ms between reads itself.
constexpr uint32_t kPollWaitMs = praxserial::kPollWait.count();
// A read that ends at CR (the erase's back-to-back reads and the one read
// after each packet) waits this long for the device's answer.
constexpr uint32_t kPacketTimeoutMs = praxserial::kPacketTimeout.count();
// The library's erase wait, shown against the time the erase has taken.
constexpr uint32_t kEraseLimitSeconds = 300;

// What a session talks through.
class Link {
 public:
  virtual ~Link() = default;
  virtual void Send(const uint8_t* data, size_t count) = 0;
  virtual size_t Receive(uint8_t* buffer, size_t maxCount, uint8_t endChar, std::chrono::nanoseconds timeout) = 0;
  // Puts the line at setting (the library's mode, for a link that needs it).
  virtual bool SetLine(TyDriverMode mode, praxline::LineSetting setting, std::string* error) = 0;
  // " (7E1 in software)" and the like, for traces.
  virtual std::string LineNote() const { return {}; }
  // Once the line has failed for good (a read or write error, a hang-up):
  // the system's reason; empty while it works.
  virtual std::string Failure() const { return {}; }
};

class SerialLink : public Link {
 public:
  explicit SerialLink(praxserial::SerialLine& line) : line_(line) {}
  void Send(const uint8_t* data, size_t count) override;
  // Waits in slices, so that a stop or a failed line ends the wait early.
  size_t Receive(uint8_t* buffer, size_t maxCount, uint8_t endChar, std::chrono::nanoseconds timeout) override;
  bool SetLine(TyDriverMode, praxline::LineSetting setting, std::string* error) override {
    return line_.Configure(setting, error);
  }
  std::string LineNote() const override { return line_.SoftwareParity() ? " (7E1 in software)" : ""; }
  std::string Failure() const override;

 private:
  praxserial::SerialLine& line_;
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
