// A serial port: raw, exclusive, 8N1 or 7E1, any baud rate the driver
// allows. Where the port refuses seven data bits with even parity (a
// pseudo-terminal), 7E1 is done in software: a 7E1 frame is bit for bit an
// 8N1 frame whose bit 7 is the even parity of bits 0 to 6.
//
// The port is left as it was found: Close (and the destructor) put back
// its settings, its modem lines, its low-latency flag and its exclusive
// use; RestoreAll does the same for every open line from a signal handler.
//
// A read or write error or a hang-up is sticky: from then on Read and
// Write return at once, so that the caller can see Failed() and stop.
//
// One line serves one thread at a time; Failed() may be asked from any.
// The header names no OS type: serial/SerialLine.cpp holds the reads, the
// writes and their stragglers for both systems, over a few OS steps that
// serial/SerialLinePosix.cpp does with termios and SerialLineWin32.cpp
// with a communications handle.
#ifndef PRAXLOAD_SERIAL_SERIALLINE_H
#define PRAXLOAD_SERIAL_SERIALLINE_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "line/LineSetting.h"
#include "praxload/serial.h"

namespace praxserial {

// The line's numbers, from the public header that the other languages'
// lines share (praxload/serial.h says what each is for).
constexpr std::chrono::milliseconds kPtyTurnaround{PRAXLOAD_LINE_TURNAROUND_MS};
constexpr std::chrono::milliseconds kPollWait{PRAXLOAD_LINE_POLL_WAIT_MS};
constexpr std::chrono::milliseconds kPacketTimeout{PRAXLOAD_LINE_PACKET_TIMEOUT_MS};
constexpr std::chrono::milliseconds kShortestPacketTimeout{PRAXLOAD_LINE_SHORTEST_PACKET_TIMEOUT_MS};
constexpr std::chrono::milliseconds kPollQuiet{PRAXLOAD_LINE_POLL_QUIET_MS};
constexpr std::chrono::microseconds kAnswerQuiet{PRAXLOAD_LINE_ANSWER_QUIET_US};
constexpr int64_t kQuietCharacters = PRAXLOAD_LINE_QUIET_CHARACTERS;
constexpr int64_t kBitsPerCharacter = PRAXLOAD_LINE_BITS_PER_CHARACTER;
constexpr std::chrono::milliseconds kStragglerWindow{PRAXLOAD_LINE_STRAGGLER_WINDOW_MS};
constexpr std::chrono::milliseconds kWriteWait{PRAXLOAD_LINE_WRITE_WAIT_MS};
constexpr uint8_t kAck = PRAXLOAD_LINE_ACK;
constexpr uint8_t kNak = PRAXLOAD_LINE_NAK;

// Whether the driver's low-latency mode (a receive path without batching,
// as USB-serial adapters offer) is on for this line.
enum class LowLatency {
  kUnavailable,  // the driver has no such mode (a pseudo-terminal) or refused it
  kAlreadyOn,    // it was on when the port was opened and stays on
  kTurnedOn      // turned on by Open; Close turns it off again
};

// "on (turned on for this run)" and the like, for traces.
const char* LowLatencyText(LowLatency mode);

class SerialLine {
 public:
  SerialLine();
  ~SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  // Opens path for exclusive use, raw, at 9600 8N1, with low latency where
  // the driver has it, after noting how the port was found. Exclusive also
  // against root: besides the driver's exclusive mode (which root passes)
  // the port is locked (flock), and one already held either way is busy.
  // On failure *error says why, *busy (if given) whether another program
  // holds the port, and the port is as it was: a busy port is not touched.
  bool Open(const std::string& path, std::string* error, bool* busy = nullptr);
  // Puts the port back as Open found it and closes it. Unsent output is
  // dropped rather than sent at the old setting.
  void Close();
  bool IsOpen() const { return port_ != nullptr; }
  const std::string& Path() const { return path_; }

  // Puts every open line's port back as its Open found it, once each, and
  // leaves the descriptors to the process's end. Async-signal-safe: for a
  // handler that ends the process, or a last step on the way out. A line
  // restored this way only closes in its own Close.
  static void RestoreAll();

  // Puts the line at setting once the bytes written so far have been sent
  // (a drain); unread input is kept. On a pseudo-terminal it waits first
  // until kPtyTurnaround has passed since the last write: there the drain
  // returns before the other side has read the bytes, and it must take
  // them at the old setting. (A UART's drain is enough.)
  bool Configure(praxline::LineSetting setting, std::string* error);
  praxline::LineSetting Setting() const { return setting_; }
  bool PseudoTerminal() const { return pseudoTerminal_; }
  // True while 7E1 is emulated on an 8N1 port.
  bool SoftwareParity() const { return softwareParity_; }
  LowLatency LowLatencyMode() const { return lowLatency_; }

  // Hands all bytes to the driver and returns without waiting for the
  // wire: only a line change needs them sent, and Configure waits for
  // that. (A drain after each packet cost a USB adapter's driver a status
  // poll, a millisecond or more, while the answer was already on its way.)
  // Bytes left over from an answer that Read took as complete are dropped
  // first.
  bool Write(const uint8_t* data, size_t count);
  // When the bytes of the last write will have reached the other side:
  // their time on the wire at the current rate after the write. An answer
  // cannot come before.
  std::chrono::steady_clock::time_point WrittenBy() const { return writtenBy_; }

  // Reads into buffer and returns the count. Returns at the end character
  // (unless it is 0), at maxCount, when timeout passes with nothing, and
  // otherwise once nothing more is there: at once when the end character
  // is given and an ACK or NAK has come (the answer is complete, whatever
  // follows), else after a quiet gap (QuietGap). Bytes after
  // the end character wait for the next read; an end character that
  // straggles behind an answer taken without it is dropped.
  size_t Read(uint8_t* buffer, size_t maxCount, uint8_t endChar, std::chrono::nanoseconds timeout);

  // Silence after the last byte that ends a read: four character times at
  // the current rate, at least 200 microseconds; at least 20 ms when no end
  // character is given (the probe and the handshake), where an answer
  // split across two reads is lost: a USB adapter passes bytes on in
  // bursts up to its latency timer (16 ms by default) apart, and a busy
  // host may pause for a few milliseconds. Those reads are followed by
  // 100 ms pauses anyway.
  std::chrono::nanoseconds QuietGap(uint8_t endChar) const;
  // Read, with the timeout counted from WrittenBy(): the answer to the
  // last write cannot start before.
  size_t ReadAnswer(uint8_t* buffer, size_t maxCount, uint8_t endChar, std::chrono::nanoseconds timeout);

  // True once a read or write failed or the port hung up; sticky until
  // the next Open.
  bool Failed() const { return failed_.load(std::memory_order_acquire); }
  // The system's account of the failure, e.g. "/dev/ttyUSB0: read:
  // Input/output error"; empty while not Failed().
  std::string FailureText() const;

 private:
  struct Port;  // the OS handle and what Open found

  // Before an open: closes the last port and clears what it left.
  void Forget(const std::string& path);
  // Marks the end of a write of count bytes.
  void Wrote(size_t count);
  // Records the first failure; the later ones add nothing.
  void Fail(const std::string& text);
  // Moves pending bytes to buffer[count...], up to maxCount or through the
  // end character (then *ended); returns the new count.
  size_t Take(uint8_t* buffer, size_t count, size_t maxCount, uint8_t endChar, bool* ended);
  // Appends received bytes to pending_ (bit 7 stripped under software
  // parity) and drops a straggling end character at their front.
  void Received(const char* bytes, size_t count);
  // After a read returned early: the end character may still come.
  void ExpectStraggler(uint8_t endChar);
  // Before a write: whatever is left of the last answer goes.
  void DropStragglers();
  // Whether what a read holds is a complete answer without its end char.
  static bool CompleteAnswer(const uint8_t* buffer, size_t count, uint8_t endChar);
  // Pulls whatever the OS holds now into pending_; false on failure.
  bool PullInput();
  // The OS's part of a read, on an open line: takes up to size bytes the
  // port holds now and returns their count, 0 when none, -1 after Fail
  // (a read error or a hang-up).
  long ReadNow(char* chunk, size_t size);
  // Waits up to duration for input; false when the time is up or the wait
  // failed (then Fail was called). A hang-up counts as input: the next
  // ReadNow tells it.
  bool WaitForInput(std::chrono::nanoseconds duration);
  // The OS's part of a write, on an open line: hands all count bytes to
  // the driver; false after Fail.
  bool SendNow(const uint8_t* data, size_t count);
  // Waits until the driver has sent what was written; false after Fail.
  bool DrainOutput();
  // Before a change of setting: false with *error unless the line is open
  // and sound; drains the output, and on a pseudo-terminal waits out
  // kPtyTurnaround.
  bool ReadyToConfigure(std::string* error);
  // The bytes as they go on the wire: their even-parity form, kept in
  // *framed, under software parity.
  const uint8_t* Framed(const uint8_t* data, size_t count, std::vector<uint8_t>* framed) const;

  std::unique_ptr<Port> port_;
  std::string path_;
  praxline::LineSetting setting_{};
  bool softwareParity_ = false;
  bool pseudoTerminal_ = false;
  LowLatency lowLatency_ = LowLatency::kUnavailable;
  std::chrono::steady_clock::time_point lastWrite_{};
  std::chrono::steady_clock::time_point writtenBy_{};
  std::string pending_;  // received, not yet handed out
  // The end character that may still straggle in, and until when.
  uint8_t straggler_ = 0;
  std::chrono::steady_clock::time_point stragglerUntil_{};
  std::atomic<bool> failed_{false};
  std::string failure_;  // written once, before failed_
};

}  // namespace praxserial

#endif
