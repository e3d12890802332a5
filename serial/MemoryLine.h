// An in-memory line to a device in the same process (a simulator, a
// benchmark's responder): the serial line's answer rules over no port at
// all, on the device's time.
#ifndef PRAXLOAD_SERIAL_MEMORYLINE_H
#define PRAXLOAD_SERIAL_MEMORYLINE_H

#include "praxload/LinePeer.h"
#include "serial/LineBackend.h"

namespace praxserial {

class MemoryLine final : public LineBackend {
 public:
  // On peer's time (praxload/LinePeer.h).
  explicit MemoryLine(praxload::LinePeer& peer) : peer_(peer) {}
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
  praxload::LinePeer& peer_;
  bool open_ = false;
};

}  // namespace praxserial

#endif
