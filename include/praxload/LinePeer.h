// LinePeer: the far end of a line to a device in the same process (a
// simulated device, a test's stand-in, a benchmark's responder), for
// praxload::SerialPort::Open(LinePeer&). The port then runs the serial-line
// library's own host side (answer rules, time limits, cancel) over no port
// at all, on the peer's time.
//
//   class Echo : public praxload::LinePeer { ... };
//   Echo device;
//   praxload::SerialPort port;
//   port.Open(device);
//   CPraxDownload downloader(port.Callbacks());
//   port.Serve(&downloader);
//
// Every member is called on the host's thread, from inside the port's
// callbacks. Now() and SleepUntil() are the line's clock: the system's
// steady clock unless a peer keeps time of its own (a simulator's virtual
// time, whose sleep only moves it on).
#ifndef PRAXLOAD_LINEPEER_H
#define PRAXLOAD_LINEPEER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "praxload/serial.h"

namespace praxload {

class PRAXLOAD_SERIAL_API LinePeer {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~LinePeer();

  /// The host's line setting from now on, as "57600,8,N,1" or
  /// "9600,7,E,1"; the bytes that follow are sent at it.
  virtual void HostSetting(const char* setting) = 0;
  /// Bytes the host sent now.
  virtual void HostSent(const uint8_t* data, size_t count) = 0;
  /// When the next byte for the host, or the hang-up, will be there; none
  /// while nothing is coming. A wait sleeps until then, so a hang-up not
  /// given here is seen only when the wait ends.
  virtual std::optional<Clock::time_point> NextInputAt() = 0;
  /// Takes up to size bytes that are there by now; their count.
  virtual size_t HostTake(uint8_t* buffer, size_t size) = 0;
  /// True once the device's end is gone: the line then fails as "hung up".
  virtual bool HungUp();

  /// The line's time.
  virtual Clock::time_point Now();
  virtual void SleepUntil(Clock::time_point until);
};

}  // namespace praxload

#endif
