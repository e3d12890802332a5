// The host side of the line, written once for every host: the
// downloader's three line callbacks over a SerialLine. The C downloader
// (serial/SerialInterface.cpp), the C++ face (praxload/SerialPort.h), the
// praxload tool and the in-process simulator all drive their lines
// through this class.
//
// - Send: the packet goes out whole; whatever the device sent before it
//   is dropped first (SerialLine::Write), so that a doubled answer never
//   counts for the next packet. A download starts at the boot setting,
//   whatever the last one left, so that a second download needs no probe.
// - Receive: the answer rules of SerialLine::Read, with the time limits
//   of praxload/serial.h: a poll wait for the probe, the handshake and
//   each erase read, the packet timeout after a packet, counted from when
//   the packet has left. The wait wakes for a cancel within kCancelSlice.
// - SetDriverMode: one table from a driver mode to a line setting, built
//   from the downloader's boot setting and download rate.
// - A failed or vanished line cancels the operation with PortFailed at
//   once.
#ifndef PRAXLOAD_SERIAL_LINEHOST_H
#define PRAXLOAD_SERIAL_LINEHOST_H

#include <chrono>
#include <cstdint>
#include <string>

#include "serial/SerialLine.h"

namespace praxserial {

// The longest a receive goes on after a cancel.
constexpr std::chrono::milliseconds kCancelSlice{10};

// What the line side reads of its downloader and tells it: the C and the
// C++ downloader each give one.
class DownloaderView {
 public:
  virtual ~DownloaderView() = default;
  virtual const char* BootModeParameters() const = 0;
  virtual const char* DownloadBaudrate() const = 0;
  // A praxload_phase value.
  virtual int Phase() const = 0;
  virtual bool CancelPending() const = 0;
  // Ends the running operation with PRAXLOAD_PORT_FAILED.
  virtual void PortFailed() = 0;
};

class LineHost {
 public:
  explicit LineHost(SerialLine& line) : line_(line) {}

  // The downloader whose settings and cancel the callbacks follow; it
  // outlives its use here.
  void Serve(DownloaderView* downloader) { downloader_ = downloader; }

  bool Send(const uint8_t* data, uint32_t count);
  int32_t Receive(uint8_t* buffer, uint32_t maxCount, uint8_t endChar);
  void SetDriverMode(int mode);

  // The packet timeout; a simulator's faster time may shorten it, to no
  // less than kShortestPacketTimeout.
  void SetPacketTimeout(std::chrono::nanoseconds timeout);
  std::chrono::nanoseconds PacketTimeout() const { return packetTimeout_; }
  // The poll wait; never below kPollWait.
  void SetPollWait(std::chrono::nanoseconds wait);

  // The line setting a driver mode asks for now.
  praxline::LineSetting SettingFor(int mode);

  SerialLine& Line() { return line_; }
  // Why the last line change failed (a rate the port refuses); empty when
  // it did not.
  const std::string& LineError() const { return lineError_; }
  // The line's failure, else the last refused line change; empty when
  // neither.
  std::string Message() const;

 private:
  // False once the line has failed; the operation is then cancelled as a
  // port failure.
  bool Sound();
  // Before a download's first bytes: the boot setting.
  void StartAtBootSetting();

  SerialLine& line_;
  DownloaderView* downloader_ = nullptr;
  std::chrono::nanoseconds packetTimeout_ = kPacketTimeout;
  std::chrono::nanoseconds pollWait_ = kPollWait;
  // The download rate as last read, and its setting: parsed once per text.
  std::string rateText_;
  praxline::LineSetting rate_{0, praxline::Framing::k8N1};
  int lastPhase_ = 0;
  std::string lineError_;
};

}  // namespace praxserial

#endif
