// A serial port: raw, exclusive, 8N1 or 7E1, any baud rate the driver
// allows. Where the port refuses seven data bits with even parity (a
// pseudo-terminal), 7E1 is done in software: a 7E1 frame is bit for bit an
// 8N1 frame whose bit 7 is the even parity of bits 0 to 6.
//
// The port is left as it was found: Close (and the destructor) put back
// its settings, its modem lines, its low-latency flag and its exclusive
// use; RestoreAll does the same for every open system port from a signal
// handler.
//
// A read or write error or a hang-up is sticky: from then on Read and
// Write return at once, so that the caller can see Failed() and stop.
//
// One line serves one thread at a time; Failed() may be asked from any.
// The header names no OS type: this class holds the reads, the writes and
// their stragglers for every kind of port, over the steps of a backend
// (serial/LineBackend.h).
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
#include "serial/LineBackend.h"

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

// "on (turned on for this run)" and the like, for traces.
const char* LowLatencyText(LowLatency mode);

class SerialLine {
 public:
  // A line on the port that each Open's path names (BackendFor).
  SerialLine();
  // A line on backend, for every Open.
  explicit SerialLine(std::unique_ptr<LineBackend> backend);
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
  // Opens a line on backend, which name names in messages, as Open does;
  // a later Open(path) picks its backend by the path again.
  bool Open(std::unique_ptr<LineBackend> backend, const std::string& name, std::string* error, bool* busy = nullptr);
  // Puts the port back as Open found it and closes it. Unsent output is
  // dropped rather than sent at the old setting.
  void Close();
  bool IsOpen() const { return open_; }
  // What the open found worth a word although it went on (another program
  // that has the port open without a lock); empty when nothing.
  std::string OpenWarning() const { return open_ ? backend_->OpenWarning() : std::string(); }
  const std::string& Path() const { return path_; }

  // Puts every open system port back as its Open found it, once each, and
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
  // True where a line change waits out kPtyTurnaround (a pseudo-terminal).
  bool PseudoTerminal() const { return open_ && backend_->DrainReturnsEarly(); }
  // True while 7E1 is emulated on an 8N1 port.
  bool SoftwareParity() const { return softwareParity_; }
  LowLatency LowLatencyMode() const { return open_ ? backend_->LowLatencyMode() : LowLatency::kUnavailable; }

  // Hands all bytes to the driver and returns without waiting for the
  // wire: only a line change needs them sent, and Configure waits for
  // that. (A drain after each packet cost a USB adapter's driver a status
  // poll, a millisecond or more, while the answer was already on its way.)
  // Whatever has come and not been read is dropped first: nothing the
  // device sent before these bytes answers them (a doubled answer, a late
  // repeat, noise).
  bool Write(const uint8_t* data, size_t count);
  // When the bytes of the last write will have reached the other side:
  // their time on the wire at the current rate after the write. An answer
  // cannot come before.
  LineClock::time_point WrittenBy() const { return writtenBy_; }
  // The time the line's waits are measured in (the backend's clock).
  LineClock::time_point Now() const { return backend_ ? backend_->Now() : LineClock::now(); }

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
  // Opens backend_ on path, once Forget has cleared the last port.
  bool OpenBackend(const std::string& path, std::string* error, bool* busy);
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
  // Before a write: whatever has come goes.
  void DropPending();
  // Whether what a read holds is a complete answer without its end char.
  static bool CompleteAnswer(const uint8_t* buffer, size_t count, uint8_t endChar);
  // Pulls whatever the port holds now into pending_; false on failure.
  bool PullInput();
  // The backend's steps on an open line; a failure is recorded (Fail).
  long ReadNow(char* chunk, size_t size);
  bool WaitForInput(std::chrono::nanoseconds duration);
  // Before a change of setting: false with *error unless the line is open
  // and sound; drains the output, and where the drain returns early waits
  // out kPtyTurnaround.
  bool ReadyToConfigure(std::string* error);
  // The bytes as they go on the wire: their even-parity form, kept in
  // *framed, under software parity.
  const uint8_t* Framed(const uint8_t* data, size_t count, std::vector<uint8_t>* framed) const;

  // Chosen by each Open's path unless given at construction.
  std::unique_ptr<LineBackend> backend_;
  bool fixedBackend_ = false;
  bool open_ = false;
  std::string path_;
  praxline::LineSetting setting_{};
  bool softwareParity_ = false;
  LineClock::time_point lastWrite_{};
  LineClock::time_point writtenBy_{};
  std::string pending_;  // received, not yet handed out
  // The end character that may still straggle in, and until when.
  uint8_t straggler_ = 0;
  LineClock::time_point stragglerUntil_{};
  std::atomic<bool> failed_{false};
  std::string failure_;  // written once, before failed_
};

}  // namespace praxserial

#endif
