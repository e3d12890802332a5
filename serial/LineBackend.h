// The steps a serial line takes on its port, and nothing more: open and
// give back, settings, bytes in and out, waits, and the time they are
// measured in. SerialLine (serial/SerialLine.h) holds the answer rules
// over them, once for every kind of port: the POSIX tty
// (SerialLinePosix.cpp), the Win32 communications handle
// (SerialLineWin32.cpp), a network serial server, and an in-memory line
// to a simulated device (MemoryLine.h).
//
// Internal to the serial library: no public header names it.
#ifndef PRAXLOAD_SERIAL_LINEBACKEND_H
#define PRAXLOAD_SERIAL_LINEBACKEND_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "line/LineSetting.h"

namespace praxserial {

using LineClock = std::chrono::steady_clock;

// Whether the driver's low-latency mode (a receive path without batching,
// as USB-serial adapters offer) is on for this line.
enum class LowLatency {
  kUnavailable,  // the driver has no such mode (a pseudo-terminal) or refused it
  kAlreadyOn,    // it was on when the port was opened and stays on
  kTurnedOn      // turned on by Open; Close turns it off again
};

enum class WaitResult {
  kInput,   // bytes are there, or the port hung up: the next ReadNow tells
  kTimeUp,  // nothing came
  kFailed   // the wait itself failed; *failure says why
};

class LineBackend {
 public:
  virtual ~LineBackend() = default;

  // Opens path for this host alone, raw, at 9600 8N1, after noting how the
  // port was found. On failure: false, *error says why (with the path),
  // *busy whether another program holds the port, and the port is as it
  // was: a busy port is not touched.
  virtual bool Open(const std::string& path, std::string* error, bool* busy) = 0;
  // Puts the port back as Open found it and lets it go; unsent output is
  // dropped. Harmless when nothing is open.
  virtual void Close() = 0;
  // Puts setting in force now (the caller has drained). *softwareParity
  // when the port keeps eight data bits without parity for 7E1: the
  // caller then frames the bytes itself. False with *error.
  virtual bool Configure(praxline::LineSetting setting, bool* softwareParity, std::string* error) = 0;
  // Takes up to size bytes that have come: their count, 0 when none, -1
  // when the port failed or hung up (*failure: "read: Input/output error",
  // "hung up").
  virtual long ReadNow(char* chunk, size_t size, std::string* failure) = 0;
  // Waits up to duration for input.
  virtual WaitResult WaitForInput(std::chrono::nanoseconds duration, std::string* failure) = 0;
  // Hands all count bytes to the port, waiting for room as the line takes
  // them; false with *failure.
  virtual bool Send(const uint8_t* data, size_t count, std::string* failure) = 0;
  // Waits until what was sent has left at the setting in force; false with
  // *failure.
  virtual bool Drain(std::string* failure) = 0;
  // Drops whatever has come and not been read.
  virtual void DropInput() = 0;

  // True where a drain returns before the other side has read the bytes
  // (a pseudo-terminal, a virtual port): a line change then waits out the
  // turnaround after the last write.
  virtual bool DrainReturnsEarly() const = 0;
  virtual LowLatency LowLatencyMode() const { return LowLatency::kUnavailable; }
  // What the last Open found worth a word although it went on: another
  // program that holds the port open without a lock. Empty when nothing.
  virtual std::string OpenWarning() const { return {}; }

  // The time the line's waits are measured in: the system's steady clock,
  // or a simulator's virtual time.
  virtual LineClock::time_point Now() const { return LineClock::now(); }
  virtual void SleepUntil(LineClock::time_point until) { std::this_thread::sleep_until(until); }
};

// The backend for the port name path: the system's serial port, or the
// one a name's scheme picks.
std::unique_ptr<LineBackend> BackendFor(const std::string& path);
// The system's serial ports.
std::unique_ptr<LineBackend> MakeSystemBackend();
// Puts every system port that is open back as it was found, once each,
// leaving the handles to the process's end. Async-signal-safe on POSIX.
void RestoreSystemPorts();

}  // namespace praxserial

#endif
