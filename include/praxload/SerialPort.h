// SerialPort: the serial-line library's face for C++ hosts of
// CPraxDownload (libPraxLoadSerial, as <praxload/serial.h> is for C). It
// opens a port by its name and hands out the downloader's callbacks with
// the line side done: the same host side of the line as the C downloader
// of praxload_serial_downloader_new(), with its answer rules, time limits
// (PRAXLOAD_LINE_* in praxload/serial.h), 7E1 in software where the driver
// has none, cancel within about 10 ms and PortFailed for a vanished port.
//
//   praxload::SerialPort port;
//   if (port.Open("/dev/ttyUSB0") != PRAXLOAD_OK) { std::puts(port.Message()); return; }
//   CPraxDownload downloader(port.Callbacks());
//   port.Serve(&downloader);
//   downloader.SetDownloadBaudrate("115200");
//   downloader.OpenDownloadFile("firmware.prg", false);
//   downloader.ExecuteDownload();   // LastResult() says how it ended
//
// Error handling: Open returns a code (PRAXLOAD_PORT_BUSY,
// PRAXLOAD_PORT_CANNOT_OPEN, PRAXLOAD_INVALID_ARGUMENT); Message() is the
// reason as a person reads it, for an open and afterwards for a failed
// line or a refused line setting. Nothing throws, nothing is printed.
//
// Lifetimes: the port outlives the downloader's probes and downloads on
// it; the downloader that Serve names outlives its use by the port. Texts
// handed out live until the next call on the port.
//
// Thread safety: a port serves one downloader on one thread at a time;
// the downloader's Cancel() may come from any thread or a signal handler,
// and Failed() may be asked from any thread.
//
// The class holds only a pointer to its state: members can be added
// without changing its layout.
#ifndef PRAXLOAD_SERIALPORT_H
#define PRAXLOAD_SERIALPORT_H

#include <cstdint>
#include <memory>

#include "praxload/LinePeer.h"
#include "praxload/PraxDownload.h"
#include "praxload/serial.h"

namespace praxload {

class PRAXLOAD_SERIAL_API SerialPort {
 public:
  SerialPort();
  /// Gives the port back as Close() does.
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  /// Opens port (/dev/ttyUSB0, a /dev/serial/by-id link, COM5, \\.\COM12)
  /// for this host alone, as praxload_serial_open() does; an open port is
  /// closed first. PRAXLOAD_OK, PRAXLOAD_PORT_BUSY, PRAXLOAD_PORT_CANNOT_OPEN
  /// or PRAXLOAD_INVALID_ARGUMENT (null); Message() says why.
  praxload_result Open(const char* port);
  /// Opens a line to peer, a device in this process, on peer's time
  /// (praxload/LinePeer.h); an open port is closed first. PRAXLOAD_OK. The
  /// peer outlives the line's use of it (until Close, the next Open or the
  /// port's end); messages name the line "in-process line".
  praxload_result Open(LinePeer& peer);
  /// Gives the port back with the setting it had when it was opened.
  /// Harmless when none is open.
  void Close();
  bool IsOpen() const;

  /// The five callbacks for a CPraxDownload, with this port as their
  /// context: the line's three, and progress and failure codes to user
  /// (either member may be null; context is user's). Valid while the port
  /// lives.
  CPraxDownload::ContextCallbacks Callbacks(const praxload_user& user = praxload_user{});
  /// The downloader the callbacks serve: the line follows its boot
  /// setting, its download rate and its cancel. Call it once the
  /// downloader is made, before its first probe or download, and with
  /// null before the downloader goes while the port stays in use.
  void Serve(CPraxDownload* downloader);
  /// Puts the line at rate (8N1) and back at the boot setting, so that a
  /// rate the driver refuses is known before anything is sent: false, and
  /// Message() says why, when it is refused.
  bool TryRate(const char* rate);

  /// The line's three steps, for a host that wraps them in callbacks of
  /// its own (to trace or count bytes); Callbacks() calls just these.
  bool Send(const uint8_t* data, uint32_t count);
  int32_t Receive(uint8_t* buffer, uint32_t maxCount, uint8_t endChar);
  void SetDriverMode(TyDriverMode mode);

  /// A packet's answer wait, PRAXLOAD_LINE_PACKET_TIMEOUT_MS unless set;
  /// not below PRAXLOAD_LINE_SHORTEST_PACKET_TIMEOUT_MS (for a simulator
  /// that runs faster than real time).
  void SetPacketTimeout(uint32_t milliseconds);
  /// A handshake read's wait for a first byte, PRAXLOAD_LINE_POLL_WAIT_MS
  /// unless set; not below it (for a simulator whose pauses shrink while
  /// its answers still take real time).
  void SetPollWait(uint32_t milliseconds);

  /// True once the line has failed for good (a read or write error, a
  /// hang-up): downloads on it end with Result::PortFailed.
  bool Failed() const;
  /// Why the line failed, else why it last refused a line setting, else
  /// why the last Open failed; "" when none of these.
  const char* Message() const;
  /// What the last Open found worth a word although it went on: another
  /// program has the port open without a lock ("... is open in another
  /// program without a lock (pid 1234, cat): ..."), as Linux tells it;
  /// such a program may take the device's answers. "" when nothing.
  const char* Warning() const;
  /// The line setting in force, "57600,8,N,1" and the like.
  const char* SettingText() const;
  /// True while 7E1 is done in software: the port keeps eight data bits.
  bool SoftwareParity() const;
  /// "on (turned on for this run)", "off (the driver has no low-latency
  /// mode)" and the like: the driver's low-latency mode for this port.
  const char* LowLatencyText() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace praxload

#endif
