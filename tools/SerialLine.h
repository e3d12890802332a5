// A serial port through POSIX termios: raw, exclusive, 8N1 or 7E1, any
// baud rate the driver allows. Where the port refuses seven data bits with
// even parity (a pseudo-terminal), 7E1 is done in software: a 7E1 frame is
// bit for bit an 8N1 frame whose bit 7 is the even parity of bits 0 to 6.
//
// One line serves one thread at a time.
#ifndef PRAXLOAD_TOOLS_SERIALLINE_H
#define PRAXLOAD_TOOLS_SERIALLINE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "line/LineSetting.h"

namespace praxtool {

constexpr std::chrono::milliseconds kPtyTurnaround{10};

class SerialLine {
 public:
  SerialLine() = default;
  ~SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  // Opens path for exclusive use (TIOCEXCL), raw, at 9600 8N1. On failure
  // *error says why.
  bool Open(const std::string& path, std::string* error);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // Puts the line at setting; unread input is kept. On a pseudo-terminal
  // it waits first until kPtyTurnaround has passed since the last write:
  // there the drain returns before the other side has read the bytes, and
  // it must take them at the old setting. (A UART's drain is enough.)
  bool Configure(praxline::LineSetting setting, std::string* error);
  praxline::LineSetting Setting() const { return setting_; }
  bool PseudoTerminal() const { return pseudoTerminal_; }
  // True while 7E1 is emulated on an 8N1 port.
  bool SoftwareParity() const { return softwareParity_; }

  // Writes all bytes and waits until the driver has sent them, so that a
  // line change right after applies to later bytes only.
  bool Write(const uint8_t* data, size_t count);

  // Reads into buffer and returns the count. Returns at the end character
  // (unless it is 0), at maxCount, after a quiet gap of a few character
  // times once bytes have arrived, or when timeout passes with nothing.
  // Bytes after the end character wait for the next read.
  size_t Read(uint8_t* buffer, size_t maxCount, uint8_t endChar, std::chrono::nanoseconds timeout);

  // Silence after the last byte that ends a read: four character times at
  // the current rate, at least 200 microseconds.
  std::chrono::nanoseconds QuietGap() const;

 private:
  int fd_ = -1;
  std::string path_;
  praxline::LineSetting setting_{};
  bool softwareParity_ = false;
  bool pseudoTerminal_ = false;
  std::chrono::steady_clock::time_point lastWrite_{};
  std::string pending_;  // received, not yet handed out

  // Moves pending bytes to buffer[count...], up to maxCount or through the
  // end character (then *ended); returns the new count.
  size_t Take(uint8_t* buffer, size_t count, size_t maxCount, uint8_t endChar, bool* ended);
};

}  // namespace praxtool

#endif
