/*
 * Simulates a serial bootloader as a state machine driven by host bytes and a millisecond clock.
 * HostSend decodes incoming bytes at the device's line setting and hands them to the handler for
 * the current state, moving from boot through erase to packet transfer. Answers go into a
 * time-ordered queue; when the host reads, changes its line or asks for the next output time,
 * Deliver moves due messages to the host side, decoded at the host's setting at that moment.
 * Nothing runs by itself, so periodic output is caught up first in those calls and before new
 * input can change the state.
 */
#include "sim/Device.h"

#include <algorithm>
#include <cstring>

namespace praxsim {

namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kNak = 0x15;

constexpr char kNoProgram[] = "No Program";
constexpr char kInDownloadMode[] = "NOW IN DOWNLOAD MODE\r\n";
constexpr size_t kSplitAt = 10;  // "NOW IN DOW" | "NLOAD MODE\r\n"
// Far enough apart that a host read, which returns as soon as bytes are
// there, never holds both halves.
constexpr uint64_t kSplitGapUs = 50'000;

// These arrays have no terminating NUL, and one begins with a NUL byte, so their length must
// travel with them as sizeof. The string literals need sizeof minus one.
constexpr char kAckAnswer[] = {kAck, kCr};
constexpr char kNakAnswer[] = {kNak, kCr};
constexpr char kGarbageAnswer[] = "E?\r";
constexpr char kEmptyAnswer[] = {kCr};
constexpr char kNulAckAnswer[] = {'\0', kAck, kCr};
constexpr char kAckNakAnswer[] = {kAck, kNak, kCr};

// The segment layout written out again on purpose, not taken from
// format/: the device is the other side of the protocol, so a fault in
// the library's layout must meet a device that disagrees, not one that
// repeats it.
constexpr size_t kHeadSize = 9;
constexpr uint32_t kFullChunkLength = 1024;
// Handshake and erase bytes kept while no CR or ')' ends them.
constexpr size_t kMaxInput = 512;
// Unread "No Program" messages produced at most when the host stayed away.
constexpr uint64_t kMaxCatchUpMessages = 64;

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// Built once, on first use. The struct wrapper is there because a lambda cannot return a plain
// array.
const uint32_t* Crc32Table() {
  static const auto table = [] {
    struct Table {
      uint32_t entries[256];
    } t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t.entries[i] = c;
    }
    return t;
  }();
  return table.entries;
}

bool IsPrintable(uint8_t byte) { return byte >= 0x20 && byte < 0x7F; }

// The text after the last byte that cannot be part of a command.
std::string TailText(const std::string& bytes) {
  size_t start = bytes.size();
  while (start > 0 && IsPrintable(static_cast<uint8_t>(bytes[start - 1]))) --start;
  return bytes.substr(start);
}

// A chunk carries up to 1024 bytes of the segment's length plus one leading byte that the length
// does not count. A length of 1500 gives chunks of 1025 and 477 bytes; a length of 0 still gives a
// chunk of one byte.
size_t ChunkSize(uint32_t remaining) {
  return remaining >= kFullChunkLength ? kFullChunkLength + 1 : remaining + 1;
}

// The length is big-endian in bytes 1 to 4 of the head. The casts come before the shifts because a
// promoted byte is a signed int, which a shift by 24 could overflow.
uint32_t SegmentLength(const uint8_t* head) {
  return static_cast<uint32_t>(head[1]) << 24 | static_cast<uint32_t>(head[2]) << 16 |
         static_cast<uint32_t>(head[3]) << 8 | static_cast<uint32_t>(head[4]);
}

// Rounds up so that a host waking at the returned millisecond is never too early: 1000 gives 1,
// 1001 gives 2.
uint64_t MillisCeil(uint64_t micros) { return (micros + 999) / 1000; }

}  // namespace

Checksum::Checksum(ChecksumKind kind)
    : kind_(kind), state_(kind == ChecksumKind::kFnv1a64 ? kFnvOffset : 0xFFFFFFFFu) {}

void Checksum::Update(const uint8_t* data, size_t count) {
  uint64_t state = state_;
  if (kind_ == ChecksumKind::kFnv1a64) {
    for (size_t i = 0; i < count; ++i) state = (state ^ data[i]) * kFnvPrime;
  } else {
    const uint32_t* table = Crc32Table();
    uint32_t crc = static_cast<uint32_t>(state);
    for (size_t i = 0; i < count; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    state = crc;
  }
  state_ = state;
}

// The closing CRC inversion is applied here and not stored, so a value can be read in mid-stream
// and Update can go on afterwards.
uint64_t Checksum::Value() const {
  return kind_ == ChecksumKind::kFnv1a64 ? state_ : (state_ ^ 0xFFFFFFFFu);
}

// The checksum kind is read from config_, which is declared before checksum_ and so is already
// filled; the parameter has been moved from by then.
Device::Device(DeviceConfig config) : config_(std::move(config)), checksum_(config_.checksum) {
  Reset();
}

void Device::Reset() {
  state_ = DeviceState::kBoot;
  stats_ = DeviceStats{};
  deviceLine_ = config_.kind == BootloaderKind::kOld ? kBoot7E1 : kBoot8N1;
  outgoing_.clear();
  arrived_.clear();
  arrivedBytes_ = 0;
  uint64_t now = NowUs();
  txFreeUs_ = now;
  rxFreeUs_ = now;
  // Widened to 64 bits before the multiplication, since a large 32-bit millisecond count would
  // wrap when turned into microseconds.
  nextNoProgramUs_ = now + uint64_t{config_.noProgramIntervalMs} * 1000;
  input_.clear();
  packet_.clear();
  packetIsHead_ = true;
  remaining_ = 0;
  finalSegment_ = false;
  packetNumber_ = 1;
  naksGiven_ = 0;
  acceptedEntry_.clear();
  acceptedBaud_.clear();
  eraseCommand_.clear();
  flashed_.clear();
  checksum_ = Checksum(config_.checksum);
}

uint64_t Device::Now() const { return config_.clock ? config_.clock() : 0; }

uint64_t Device::NowUs() const { return Now() * 1000; }

void Device::SetHostLine(LineSetting setting) {
  uint64_t now = NowUs();
  // What arrived before this instant was decoded at the old setting.
  if (now > 0) {
    // One microsecond back, so that a message becoming ready exactly now is decoded at the new
    // setting. The test for zero keeps the unsigned subtraction from wrapping.
    EmitPeriodic(now - 1);
    Deliver(now - 1);
  }
  hostLine_ = setting;
}

// Queues a message stamped with the device's line setting of this moment, so a later change of
// line does not alter how it is decoded. At line rate it waits for the previous message to leave
// the wire.
void Device::Send(std::string bytes, uint64_t atUs) {
  uint64_t ready = atUs;
  if (config_.lineRate) {
    ready = std::max(atUs, txFreeUs_) + WireTimeMicros(bytes.size(), deviceLine_);
    txFreeUs_ = ready;
  }
  Message message{std::move(bytes), deviceLine_, ready};
  // Deliver stops at the first message that is not ready, so the queue must stay sorted by
  // readyUs. Messages with equal times keep the order in which they were sent.
  auto at = outgoing_.end();
  while (at != outgoing_.begin() && std::prev(at)->readyUs > ready) --at;
  outgoing_.insert(at, std::move(message));
}

void Device::Answer(const char* bytes, size_t count, uint64_t atUs) {
  // Matches just the two-byte forms ACK CR and NAK CR, so the faulty answers, such as ACK NAK CR,
  // keep their bytes even with bareAnswers.
  if (config_.bareAnswers && count == 2 && bytes[1] == static_cast<char>(kCr) &&
      (bytes[0] == static_cast<char>(kAck) || bytes[0] == static_cast<char>(kNak))) {
    count = 1;
  }
  Send(std::string(bytes, count), atUs + uint64_t{config_.responseDelayMs} * 1000);
}

void Device::EmitPeriodic(uint64_t upToUs) {
  if (state_ != DeviceState::kBoot || config_.noProgramIntervalMs == 0) return;
  uint64_t interval = uint64_t{config_.noProgramIntervalMs} * 1000;
  if (nextNoProgramUs_ > upToUs) return;
  uint64_t due = (upToUs - nextNoProgramUs_) / interval + 1;
  // Skips the oldest messages after a long absence. With a 200 ms interval, the next message due
  // at 200 ms and a call at 20000 ms, 100 are due; 36 are skipped and the 64 from 7400 ms on are
  // sent.
  if (due > kMaxCatchUpMessages) nextNoProgramUs_ += (due - kMaxCatchUpMessages) * interval;
  for (; nextNoProgramUs_ <= upToUs; nextNoProgramUs_ += interval)
    Send(kNoProgram, nextNoProgramUs_);
}

// Moves ready messages to the host side, decoding them at the host's current setting. What exceeds
// the free room in the host buffer is cut off the end and counted as dropped, together with bytes
// lost in decoding.
void Device::Deliver(uint64_t upToUs) {
  while (!outgoing_.empty() && outgoing_.front().readyUs <= upToUs) {
    Message& message = outgoing_.front();
    std::string decoded;
    TransmitBytes(reinterpret_cast<const uint8_t*>(message.bytes.data()), message.bytes.size(),
                  message.setting, hostLine_, decoded);
    size_t room = config_.hostBufferBytes - std::min(config_.hostBufferBytes, arrivedBytes_);
    if (decoded.size() > room) decoded.resize(room);
    stats_.bytesDropped += message.bytes.size() - decoded.size();
    if (!decoded.empty()) {
      arrivedBytes_ += decoded.size();
      arrived_.push_back(Arrived{std::move(decoded), 0});
    }
    outgoing_.pop_front();
  }
}

size_t Device::HostRead(uint8_t* buffer, size_t maxCount, bool wholeMessages) {
  uint64_t now = NowUs();
  EmitPeriodic(now);
  Deliver(now);
  size_t taken = 0;
  while (!arrived_.empty() && taken < maxCount) {
    Arrived& front = arrived_.front();
    size_t left = front.bytes.size() - front.offset;
    size_t room = maxCount - taken;
    if (left > room) {
      // With messages of 10 and 22 bytes and room for 16, whole-message mode returns 10 and leaves
      // the second intact. Otherwise 16 are returned and the second message's offset becomes 6. A
      // first message that is too long is split in both modes.
      if (wholeMessages && taken > 0) break;
      std::memcpy(buffer + taken, front.bytes.data() + front.offset, room);
      front.offset += room;
      taken += room;
      break;
    }
    std::memcpy(buffer + taken, front.bytes.data() + front.offset, left);
    taken += left;
    arrived_.pop_front();
  }
  // Gives the space back to the host buffer, which Deliver checks before it stores more.
  arrivedBytes_ -= taken;
  return taken;
}

std::optional<uint64_t> Device::NextOutputTime() {
  uint64_t now = NowUs();
  EmitPeriodic(now);
  Deliver(now);
  if (!arrived_.empty()) return Now();
  std::optional<uint64_t> next;
  if (!outgoing_.empty()) next = outgoing_.front().readyUs;
  if (state_ == DeviceState::kBoot && config_.noProgramIntervalMs != 0) {
    uint64_t periodic = nextNoProgramUs_;
    // 10 is the length of "No Program". The message is not queued yet, so this repeats the timing
    // that Send will give it once it is due.
    if (config_.lineRate) periodic = std::max(periodic, txFreeUs_) + WireTimeMicros(10, deviceLine_);
    next = next ? std::min(*next, periodic) : periodic;
  }
  if (!next) return std::nullopt;
  return MillisCeil(*next);
}

std::optional<uint64_t> Device::NextOutputStart() {
  uint64_t now = NowUs();
  EmitPeriodic(now);
  Deliver(now);
  if (!arrived_.empty()) return Now();
  // A message's last byte is on the other side at readyUs; its first,
  // the wire time of the others before.
  auto firstByte = [this](uint64_t readyUs, size_t size, LineSetting setting) {
    if (!config_.lineRate || size < 2) return readyUs;
    // The min keeps the result at zero where the wire time would exceed readyUs and wrap the
    // unsigned value.
    return readyUs - std::min(readyUs, WireTimeMicros(size - 1, setting));
  };
  std::optional<uint64_t> next;
  if (!outgoing_.empty()) {
    const Message& front = outgoing_.front();
    next = firstByte(front.readyUs, front.bytes.size(), front.setting);
  }
  if (state_ == DeviceState::kBoot && config_.noProgramIntervalMs != 0) {
    uint64_t periodic = nextNoProgramUs_;
    if (config_.lineRate) periodic = std::max(periodic, txFreeUs_) + WireTimeMicros(1, deviceLine_);
    next = next ? std::min(*next, periodic) : periodic;
  }
  if (!next) return std::nullopt;
  return MillisCeil(*next);
}

uint64_t Device::HostSend(const uint8_t* data, size_t count) {
  uint64_t now = NowUs();
  // Must come before the bytes are handled: a download command leaves boot mode, and messages
  // already due by now would then never be queued.
  EmitPeriodic(now);
  uint64_t arrival = now;
  if (config_.lineRate) {
    arrival = std::max(now, rxFreeUs_) + WireTimeMicros(count, hostLine_);
    rxFreeUs_ = arrival;
  }
  // With equal 8N1 settings and a working baud rate the bytes pass unchanged, so the caller's
  // buffer is used without a copy.
  if (!(hostLine_ == deviceLine_ && hostLine_.framing == Framing::k8N1 && hostLine_.baud != 0)) {
    scratch_.clear();
    TransmitBytes(data, count, hostLine_, deviceLine_, scratch_);
    stats_.bytesDropped += count - scratch_.size();
    data = reinterpret_cast<const uint8_t*>(scratch_.data());
    count = scratch_.size();
  }
  size_t used = 0;
  // Each handler returns how many bytes it used and may change the state, so one call can carry a
  // download command, the erase command and packets. A handler must use at least one byte, or this
  // loop would not end.
  while (used < count) {
    switch (state_) {
      case DeviceState::kBoot:
        used += OnBootBytes(data + used, count - used, arrival);
        break;
      case DeviceState::kAwaitErase:
        used += OnEraseBytes(data + used, count - used, arrival);
        break;
      case DeviceState::kTransfer:
        used += OnPacketBytes(data + used, count - used, arrival);
        break;
      case DeviceState::kComplete:
      case DeviceState::kSilent:
        used = count;
        break;
    }
  }
  return MillisCeil(arrival);
}

// Collects bytes until a ')' and then tries them as a frame. The input is cleared whether or not
// the frame is accepted, so a refused command cannot leak into the next one. Without a ')', growth
// past 512 bytes keeps the latest 256.
size_t Device::OnBootBytes(const uint8_t* data, size_t count, uint64_t atUs) {
  for (size_t i = 0; i < count; ++i) {
    input_.push_back(static_cast<char>(data[i]));
    if (data[i] == ')') {
      bool accepted = TryFrame(atUs);
      input_.clear();
      if (accepted) return i + 1;
    } else if (input_.size() > kMaxInput) {
      input_.erase(0, input_.size() - kMaxInput / 2);
    }
  }
  return count;
}

// Checks the collected input as a download command and, if it is accepted, changes state and line
// and queues the mode answer. A refused frame leaves the device in boot mode, still sending "No
// Program".
bool Device::TryFrame(uint64_t atUs) {
  std::string frame;
  if (config_.kind == BootloaderKind::kOld) {
    // Searching from the end drops noise and unfinished attempts before the latest STX.
    size_t stx = input_.rfind(static_cast<char>(kStx));
    if (stx == std::string::npos) {
      ++stats_.framesIgnored;
      return false;
    }
    frame = input_.substr(stx + 1);
  } else {
    frame = TailText(input_);
  }
  // entry "," baud ")": the entry may hold commas of its own.
  size_t comma = frame.rfind(',');
  // For "DL(4,38400)" the comma is at 4 and the size is 11, so 11 - 4 - 2 = 5 characters are
  // taken: "38400", without the bracket. A missing comma gives baud 0, which is refused below; the
  // later substr therefore has a valid comma.
  LineSetting download =
      comma == std::string::npos ? LineSetting{0, Framing::k8N1}
                                 : DownloadLineSetting(frame.substr(comma + 1, frame.size() - comma - 2));
  std::string entry = comma == std::string::npos ? std::string() : frame.substr(0, comma);
  const std::vector<std::string>& accepted = config_.acceptedEntries;
  bool known = accepted.empty() || std::find(accepted.begin(), accepted.end(), entry) != accepted.end();
  if (download.baud == 0 || !known || HasFault(FaultKind::kSilentHandshake)) {
    ++stats_.framesIgnored;
    return false;
  }
  ++stats_.framesAccepted;
  acceptedEntry_ = entry;
  acceptedBaud_ = frame.substr(comma + 1, frame.size() - comma - 2);
  state_ = DeviceState::kAwaitErase;
  // Must precede the Answer calls, because Send stamps messages with deviceLine_ and the new kind
  // answers at the new rate.
  if (config_.kind == BootloaderKind::kNew) deviceLine_ = download;
  // A host on this millisecond clock learns that its command is out at the
  // next whole millisecond (HostSend) and changes its line then; at line
  // rate an answer that starts earlier could be on the host's side before
  // that, at a rate the host does not yet listen at.
  if (config_.lineRate) atUs = MillisCeil(atUs) * 1000;
  // Answer adds responseDelayMs itself, so just the difference is added here: with 50 and 5, 45
  // here and 5 there.
  if (config_.modeAnswerDelayMs > config_.responseDelayMs) {
    atUs += uint64_t{config_.modeAnswerDelayMs - config_.responseDelayMs} * 1000;
  }
  if (HasFault(FaultKind::kSplitAnswer)) {
    Answer(kInDownloadMode, kSplitAt, atUs);
    Answer(kInDownloadMode + kSplitAt, sizeof kInDownloadMode - 1 - kSplitAt, atUs + kSplitGapUs);
  } else {
    Answer(kInDownloadMode, sizeof kInDownloadMode - 1, atUs);
  }
  return true;
}

// Reads up to a CR and compares the printable text before it with the configured range. After a
// mismatch it answers NAK and keeps waiting, so the host can send the command again.
size_t Device::OnEraseBytes(const uint8_t* data, size_t count, uint64_t atUs) {
  for (size_t i = 0; i < count; ++i) {
    if (data[i] != kCr) {
      input_.push_back(static_cast<char>(data[i]));
      if (input_.size() > kMaxInput) input_.erase(0, input_.size() - kMaxInput / 2);
      continue;
    }
    eraseCommand_ = TailText(input_);
    input_.clear();
    if (!config_.addressRange.empty() && eraseCommand_ != config_.addressRange) {
      Answer(kNakAnswer, sizeof kNakAnswer, atUs);
      continue;
    }
    if (HasFault(FaultKind::kSilentErase)) {
      state_ = DeviceState::kSilent;
      return count;
    }
    // The ACK is delayed by the erase time, but the state changes at once, so bytes that follow
    // the CR in the same call are already taken as packet data.
    Answer(kAckAnswer, sizeof kAckAnswer, atUs + uint64_t{config_.eraseTimeMs} * 1000);
    state_ = DeviceState::kTransfer;
    return i + 1;
  }
  return count;
}

// When a segment starts, head must hold the full nine bytes, as its length is read from there. For
// later chunks head is not read and the size comes from remaining_.
size_t Device::PacketSize(const uint8_t* head) const {
  return packetIsHead_ ? kHeadSize + ChunkSize(SegmentLength(head)) : ChunkSize(remaining_);
}

// Cuts the byte stream into packets, whatever the split into calls. A packet that lies whole in
// the input is passed on directly; otherwise packet_ gathers it, first up to the nine-byte head,
// whose length then tells how much more is needed.
size_t Device::OnPacketBytes(const uint8_t* data, size_t count, uint64_t atUs) {
  size_t used = 0;
  while (used < count && state_ == DeviceState::kTransfer) {
    const uint8_t* at = data + used;
    size_t left = count - used;
    if (packet_.empty() && (!packetIsHead_ || left >= kHeadSize)) {
      // Whole packets straight from the caller's bytes, without a copy.
      size_t size = PacketSize(at);
      if (left >= size) {
        OnPacket(at, size, atUs);
        used += size;
        continue;
      }
    }
    size_t need = packetIsHead_ && packet_.size() < kHeadSize
                      ? kHeadSize - packet_.size()
                      : PacketSize(reinterpret_cast<const uint8_t*>(packet_.data())) - packet_.size();
    size_t take = std::min(need, left);
    packet_.append(reinterpret_cast<const char*>(at), take);
    used += take;
    if (take < need) break;
    // The head alone is never a whole packet, since at least one chunk byte follows. Going round
    // again works out the full size from it.
    if (packetIsHead_ && packet_.size() == kHeadSize) continue;
    std::string packet;
    // Empties packet_ before the packet is handled, so that the next one starts fresh.
    packet.swap(packet_);
    OnPacket(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), atUs);
  }
  // Once the transfer has completed or gone silent, the rest of the input is swallowed.
  if (state_ != DeviceState::kTransfer) used = count;
  return used;
}

bool Device::HasFault(FaultKind kind) const {
  for (const Fault& fault : config_.faults)
    if (fault.kind == kind) return true;
  return false;
}

// Decides the answer to one whole packet, then records it if it was taken. A packet not taken
// leaves packetNumber_, packetIsHead_ and remaining_ as they were, so the resend is measured and
// numbered the same way.
void Device::OnPacket(const uint8_t* packet, size_t size, uint64_t atUs) {
  ++stats_.packets;
  const char* answer = kAckAnswer;
  size_t answerSize = sizeof kAckAnswer;
  bool take = true;
  for (const Fault& fault : config_.faults) {
    // Compares with "greater than", so silent-after:0 silences the first packet. The packet is
    // counted as received but neither answered nor recorded.
    if (fault.kind == FaultKind::kSilentAfter && packetNumber_ > fault.packet) {
      state_ = DeviceState::kSilent;
      return;
    }
    if (fault.packet != packetNumber_) continue;
    switch (fault.kind) {
      case FaultKind::kNakForever:
        answer = kNakAnswer, answerSize = sizeof kNakAnswer, take = false;
        break;
      case FaultKind::kNak:
        // For "nak:3x2" packet 3 is refused while naksGiven_ is 0 and 1, and taken the third time.
        if (naksGiven_ < fault.count) answer = kNakAnswer, answerSize = sizeof kNakAnswer, take = false;
        break;
      case FaultKind::kGarbage:
        answer = kGarbageAnswer, answerSize = sizeof kGarbageAnswer - 1, take = false;
        break;
      case FaultKind::kEmpty:
        answer = kEmptyAnswer, answerSize = sizeof kEmptyAnswer, take = false;
        break;
      case FaultKind::kNulBeforeAck:
        answer = kNulAckAnswer, answerSize = sizeof kNulAckAnswer;
        break;
      case FaultKind::kAckNak:
        answer = kAckNakAnswer, answerSize = sizeof kAckNakAnswer;
        break;
      default:
        break;
    }
  }
  // A packet that fills the flash exactly is still taken. With room for 1034 bytes, a first packet
  // of 9 + 1025 fits and the next is refused.
  if (take && config_.flashBytes != 0 && stats_.bytesAccepted + size > config_.flashBytes) {
    answer = kNakAnswer, answerSize = sizeof kNakAnswer, take = false;
    ++stats_.flashFull;
  }
  Answer(answer, answerSize, atUs);
  if (!take) {
    // Compares pointers, not text: answer points to kNakAnswer just when a NAK was chosen, so
    // garbage and empty answers do not count as NAKs.
    if (answer == kNakAnswer) {
      ++stats_.naks;
      ++naksGiven_;
    }
    return;
  }
  if (config_.record == RecordMode::kData) flashed_.append(reinterpret_cast<const char*>(packet), size);
  else checksum_.Update(packet, size);
  stats_.bytesAccepted += size;
  size_t chunk = size;
  if (packetIsHead_) {
    remaining_ = SegmentLength(packet);
    finalSegment_ = remaining_ == 0;
    chunk -= kHeadSize;
  }
  // Leaves out the chunk's uncounted byte. A segment of 1500 goes to 476 after its first packet
  // and to 0 after the second, of 477 bytes, which makes the next packet a head.
  remaining_ -= static_cast<uint32_t>(chunk - 1);
  packetIsHead_ = remaining_ == 0;
  // A head with length 0 marks the final segment, so the transfer completes with that same packet
  // of ten bytes.
  if (packetIsHead_ && finalSegment_) state_ = DeviceState::kComplete;
  ++packetNumber_;
  naksGiven_ = 0;
}

// In data mode no running checksum is kept, so it is computed over the stored bytes on each call,
// at a cost that grows with their number.
uint64_t Device::FlashedChecksum() const {
  if (config_.record == RecordMode::kChecksum) return checksum_.Value();
  Checksum sum(config_.checksum);
  sum.Update(flashed_);
  return sum.Value();
}

}  // namespace praxsim
