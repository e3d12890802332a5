// The serial line over its backend: how a read ends, stragglers, 7E1 in
// software, the turnaround, the failure record. The backends open, read,
// wait and write.
#include "serial/SerialLine.h"

#include <algorithm>
#include <cstring>

#include "serial/NetworkLine.h"


namespace praxserial {

std::unique_ptr<LineBackend> BackendFor(const std::string& path) {
  return IsNetworkPortName(path) ? MakeNetworkBackend() : MakeSystemBackend();
}

const char* LowLatencyText(LowLatency mode) {
  switch (mode) {
    case LowLatency::kTurnedOn:
      return "on (turned on for this run)";
    case LowLatency::kAlreadyOn:
      return "on (it was on already)";
    default:
      return "off (the driver has no low-latency mode)";
  }
}

// Multiplying before dividing keeps the nanoseconds: at 9600 baud and ten bits a character, one
// character is 1,041,666 ns. A baud of 0 skips the division and leaves the least gap to decide.
std::chrono::nanoseconds SerialLine::QuietGap(uint8_t endChar) const {
  const int64_t charNanos = setting_.baud > 0 ? kBitsPerCharacter * 1'000'000'000LL / setting_.baud : 0;
  const std::chrono::nanoseconds least = endChar == 0 ? std::chrono::nanoseconds(kPollQuiet) : kAnswerQuiet;
  return std::max(std::chrono::nanoseconds(kQuietCharacters * charNanos), least);
}

// backend_ stays null until the first Open, so whatever uses it has to check open_ first.
SerialLine::SerialLine() = default;

SerialLine::SerialLine(std::unique_ptr<LineBackend> backend) : backend_(std::move(backend)), fixedBackend_(true) {}

SerialLine::~SerialLine() { Close(); }

void SerialLine::RestoreAll() { RestoreSystemPorts(); }

bool SerialLine::Open(const std::string& path, std::string* error, bool* busy) {
  // Must come before backend_ is replaced: Forget closes the last port through the backend that
  // opened it.
  Forget(path);
  if (!fixedBackend_) backend_ = BackendFor(path);
  return OpenBackend(path, error, busy);
}

bool SerialLine::Open(std::unique_ptr<LineBackend> backend, const std::string& name, std::string* error, bool* busy) {
  Forget(name);
  backend_ = std::move(backend);
  fixedBackend_ = false;
  return OpenBackend(name, error, busy);
}

bool SerialLine::OpenBackend(const std::string& path, std::string* error, bool* busy) {
  bool busyHere = false;
  if (!backend_->Open(path, error, &busyHere)) {
    if (busy != nullptr) *busy = busyHere;
    return false;
  }
  if (busy != nullptr) *busy = false;
  // Set before Configure, which refuses a line that is not open. It also lets the Close below
  // really reach the backend if the first setting fails.
  open_ = true;
  setting_ = praxline::kBoot8N1;
  if (!Configure(praxline::kBoot8N1, error)) {
    Close();
    return false;
  }
  // Whatever arrived before the port was at 8N1 may have been read at another setting, so it is
  // thrown away.
  backend_->DropInput();
  return true;
}

// The backend object is kept for another Open. The failure record stays as well, so FailureText
// still answers after a close.
void SerialLine::Close() {
  if (!open_) return;
  backend_->Close();
  open_ = false;
}

bool SerialLine::Configure(praxline::LineSetting setting, std::string* error) {
  if (!ReadyToConfigure(error)) return false;
  bool software = false;
  // The backend reports into a local, and the fields change only after it succeeds; a refused
  // setting leaves the parity handling and the timing at the old one.
  if (!backend_->Configure(setting, &software, error)) return false;
  softwareParity_ = software;
  setting_ = setting;
  return true;
}

long SerialLine::ReadNow(char* chunk, size_t size) {
  std::string failure;
  const long got = backend_->ReadNow(chunk, size, &failure);
  if (got < 0) Fail(failure);
  return got;
}

// False means either that the time is up or that the wait failed; Failed() tells them apart.
bool SerialLine::WaitForInput(std::chrono::nanoseconds duration) {
  std::string failure;
  const WaitResult result = backend_->WaitForInput(duration, &failure);
  if (result == WaitResult::kFailed) Fail(failure);
  return result == WaitResult::kInput;
}

// Called once Send has handed over all bytes. At 9600 baud and ten bits a character, 96 bytes put
// writtenBy_ 100 ms after lastWrite_.
void SerialLine::Wrote(size_t count) {
  lastWrite_ = backend_->Now();
  writtenBy_ = lastWrite_;
  if (setting_.baud > 0) {
    writtenBy_ += std::chrono::nanoseconds(static_cast<int64_t>(count) * kBitsPerCharacter * 1'000'000'000LL /
                                           setting_.baud);
  }
}

// error must not be null here, unlike the optional busy of Open.
bool SerialLine::ReadyToConfigure(std::string* error) {
  if (!open_) {
    *error = "the line is not open";
    return false;
  }
  std::string failure;
  if (!Failed() && !backend_->Drain(&failure)) Fail(failure);
  if (Failed()) {
    *error = FailureText();
    return false;
  }
  if (backend_->DrainReturnsEarly()) backend_->SleepUntil(lastWrite_ + kPtyTurnaround);
  return true;
}

// The result points either at data itself or into *framed, so both must outlive its use. With even
// parity 0x0D, which has three bits set, goes out as 0x8D; the count does not change.
const uint8_t* SerialLine::Framed(const uint8_t* data, size_t count, std::vector<uint8_t>* framed) const {
  if (!softwareParity_) return data;
  framed->clear();
  framed->reserve(count);
  for (size_t i = 0; i < count; ++i) framed->push_back(praxline::EvenParityForm(data[i]));
  return framed->data();
}

void SerialLine::Fail(const std::string& text) {
  if (Failed()) return;
  // The text is complete before the release store below, so a thread that sees Failed() true also
  // sees the whole text.
  failure_ = path_ + ": " + text;
  failed_.store(true, std::memory_order_release);
}

std::string SerialLine::FailureText() const { return Failed() ? failure_ : std::string(); }

size_t SerialLine::Take(uint8_t* buffer, size_t count, size_t maxCount, uint8_t endChar, bool* ended) {
  // count must not exceed maxCount, or the subtraction wraps.
  size_t n = std::min(pending_.size(), maxCount - count);
  if (endChar != 0) {
    size_t end = pending_.find(static_cast<char>(endChar));
    // With "OK\rX" pending, room for 10 and '\r' as the end character, end is 2 and n becomes 3:
    // "OK\r" is handed out and "X" waits. An end character beyond the room does not count as
    // reached yet.
    if (end != std::string::npos && end < n) {
      n = end + 1;
      *ended = true;
    }
  }
  std::memcpy(buffer + count, pending_.data(), n);
  pending_.erase(0, n);
  return count + n;
}

void SerialLine::Received(const char* bytes, size_t count) {
  const size_t start = pending_.size();
  pending_.append(bytes, count);
  // Only the new bytes are masked, as the older ones were masked on arrival. It has to precede the
  // straggler test, where 0x8D must already read as 0x0D.
  if (softwareParity_) {
    for (size_t i = start; i < pending_.size(); ++i) pending_[i] = static_cast<char>(pending_[i] & 0x7F);
  }
  if (straggler_ == 0 || pending_.size() == start) return;
  if (backend_->Now() <= stragglerUntil_ && static_cast<uint8_t>(pending_[start]) == straggler_) {
    pending_.erase(start, 1);
  }
  // The first byte to arrive settles the matter, whether it was the straggler or not; a later byte
  // of the same value is data.
  straggler_ = 0;
}

bool SerialLine::CompleteAnswer(const uint8_t* buffer, size_t count, uint8_t endChar) {
  // Only the packet and erase reads end at a character; their answer is
  // decided by its first ACK or NAK.
  if (endChar == 0) return false;
  const uint8_t* end = buffer + count;
  return std::find(buffer, end, kAck) != end || std::find(buffer, end, kNak) != end;
}

void SerialLine::ExpectStraggler(uint8_t endChar) {
  straggler_ = endChar;
  stragglerUntil_ = backend_->Now() + kStragglerWindow;
}

void SerialLine::Forget(const std::string& path) {
  Close();
  path_ = path;
  failed_.store(false);
  failure_.clear();
  straggler_ = 0;
  pending_.clear();
  softwareParity_ = false;
}

bool SerialLine::Write(const uint8_t* data, size_t count) {
  if (!open_ || Failed()) return false;
  DropPending();
  // DropPending returns nothing, so a read failure during it shows up only here.
  if (Failed()) return false;
  std::vector<uint8_t> framed;
  std::string failure;
  if (!backend_->Send(Framed(data, count, &framed), count, &failure)) {
    Fail(failure);
    return false;
  }
  Wrote(count);
  return true;
}

bool SerialLine::PullInput() {
  if (!open_ || Failed()) return false;
  for (;;) {
    char chunk[256];
    const long got = ReadNow(chunk, sizeof chunk);
    // Zero means the port is empty for now, which is success; a negative count has already been
    // recorded by ReadNow.
    if (got <= 0) return got == 0;
    Received(chunk, static_cast<size_t>(got));
  }
}

size_t SerialLine::Read(uint8_t* buffer, size_t maxCount, uint8_t endChar, std::chrono::nanoseconds timeout) {
  if (!open_ || Failed()) return 0;
  const auto deadline = backend_->Now() + timeout;
  bool ended = false;
  // Bytes after an earlier end character come first.
  size_t count = Take(buffer, 0, maxCount, endChar, &ended);
  // Each step waits first, then reads: a read right after a write finds
  // nothing, and an answer decided by its ACK or NAK is returned without a
  // second look at the line.
  while (count < maxCount && !ended) {
    // Tested before each wait, so it also covers bytes that Take found pending before the loop.
    if (count > 0 && CompleteAnswer(buffer, count, endChar)) {
      ExpectStraggler(endChar);
      break;
    }
    // The first byte until the deadline, the next one a quiet gap long.
    const std::chrono::nanoseconds wait =
        count == 0 ? std::chrono::nanoseconds(deadline - backend_->Now()) : QuietGap(endChar);
    // With nothing pending, a timeout of zero returns 0 without looking at the port.
    if (wait.count() <= 0 || !WaitForInput(wait)) break;
    char chunk[256];
    const long got = ReadNow(chunk, sizeof chunk);
    if (got < 0) break;
    // If the chunk was just a dropped straggler, count is still 0 and the loop waits on to the
    // same deadline, not a fresh one.
    if (got > 0) {
      Received(chunk, static_cast<size_t>(got));
      count = Take(buffer, count, maxCount, endChar, &ended);
    }
  }
  // Bytes gathered before a failure are still returned, so a count above 0 does not prove the line
  // sound; the caller asks Failed().
  return count;
}

size_t SerialLine::ReadAnswer(uint8_t* buffer, size_t maxCount, uint8_t endChar, std::chrono::nanoseconds timeout) {
  if (!open_) return 0;
  const auto now = backend_->Now();
  // If the last write needs 30 ms more on the wire and timeout is 100 ms, Read gets 130 ms; once
  // writtenBy_ has passed, it gets the plain 100 ms.
  return Read(buffer, maxCount, endChar, std::max(now, writtenBy_) + timeout - now);
}

void SerialLine::DropPending() {
  // The device answers nothing before it has this write: whatever has come
  // is left of an earlier answer.
  if (!PullInput()) return;
  if (straggler_ != 0 && pending_.find(static_cast<char>(straggler_)) != std::string::npos) straggler_ = 0;
  pending_.clear();
}

}  // namespace praxserial
