// An in-memory line to a device in the same process (a simulator, a
// benchmark's responder): the serial line's answer rules over no port at
// all, on the device's time.
#ifndef PRAXLOAD_SERIAL_MEMORYLINE_H
#define PRAXLOAD_SERIAL_MEMORYLINE_H

#include <functional>
#include <optional>

#include "serial/LineBackend.h"

namespace praxserial {

// The device's end of a MemoryLine, called on the host's thread.
class LinePeer {
 public:
  virtual ~LinePeer() = default;
  // The host's line setting from now on.
  virtual void HostSetting(praxline::LineSetting setting) = 0;
  // Bytes the host sent now, at the setting last given.
  virtual void HostSent(const uint8_t* data, size_t count) = 0;
  // When the next byte for the host, or the hang-up, will be there; none
  // while nothing is coming.
  virtual std::optional<LineClock::time_point> NextInputAt() = 0;
  // Takes up to size bytes that are there by now; their count.
  virtual size_t HostTake(uint8_t* buffer, size_t size) = 0;
  // True once the device's end is gone: the line then fails as "hung up".
  virtual bool HungUp() { return false; }
};

// The line's time. By default the system's steady clock; a simulator
// gives its virtual one, whose sleep only moves it on.
struct LineTime {
  std::function<LineClock::time_point()> now;
  std::function<void(LineClock::time_point)> sleepUntil;
};

class MemoryLine final : public LineBackend {
 public:
  explicit MemoryLine(LinePeer& peer, LineTime time = {});
  bool Open(const std::string& path, std::string* error, bool* busy) override;
  void Close() override { open_ = false; }
  bool Configure(praxline::LineSetting setting, bool* softwareParity, std::string* error) override;
  long ReadNow(char* chunk, size_t size, std::string* failure) override;
  WaitResult WaitForInput(std::chrono::nanoseconds duration, std::string* failure) override;
  bool Send(const uint8_t* data, size_t count, std::string* failure) override;
  bool Drain(std::string*) override { return true; }
  void DropInput() override;
  bool DrainReturnsEarly() const override { return false; }
  LineClock::time_point Now() const override;
  void SleepUntil(LineClock::time_point until) override;

 private:
  LinePeer& peer_;
  LineTime time_;
  bool open_ = false;
};

}  // namespace praxserial

#endif
