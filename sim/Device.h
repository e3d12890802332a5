// A simulated device with its bootloader: the device side of the whole
// line protocol, from the unprompted "No Program" through the download
// command, the erase and the packet transfer to the final segment.
//
// The device is a stream machine: bytes in (HostSend), bytes out
// (HostRead), the host's line setting (SetHostLine) and time, read from
// the clock given in its configuration. It knows nothing of the library's
// callbacks, so the same device serves the in-process adapter
// (sim/InProcessHost.h) and a host that feeds it from a file descriptor.
//
// Thread safety: a device serves one thread at a time; devices are
// independent of each other.
#ifndef PRAXSIM_DEVICE_H
#define PRAXSIM_DEVICE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/Faults.h"
#include "sim/Line.h"

namespace praxsim {

enum class BootloaderKind {
  /// Sits at 9600 8N1, takes a plain download command, switches its line
  /// to the baud rate carried in the command (8N1) and answers there.
  kNew,
  /// Sits at 9600 7E1 and stays there for the whole download; takes only
  /// STX followed by the download command.
  kOld
};

enum class RecordMode {
  kData,     ///< keep every acknowledged byte (Flashed())
  kChecksum  ///< keep only their count and a running checksum
};

enum class ChecksumKind {
  kFnv1a64,  ///< FNV-1a, 64 bits
  kCrc32     ///< CRC-32 (IEEE 802.3, reflected, as zlib computes it)
};

/// Running checksum over a byte stream, the same one the device keeps in
/// RecordMode::kChecksum; feed it the data area to get the expected value.
class Checksum {
 public:
  explicit Checksum(ChecksumKind kind = ChecksumKind::kFnv1a64);
  void Update(const uint8_t* data, size_t count);
  void Update(const std::string& bytes) {
    Update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  /// The checksum of everything fed so far (CRC-32 in the low 32 bits).
  uint64_t Value() const;

 private:
  ChecksumKind kind_;
  uint64_t state_;
};

/// Milliseconds from any fixed start; the device only compares readings.
using ClockFunction = std::function<uint64_t()>;

struct DeviceConfig {
  BootloaderKind kind = BootloaderKind::kNew;
  /// Command entries the bootloader accepts, as the frame carries them
  /// before its ",baud)" (e.g. "DL(4"); empty accepts any entry.
  std::vector<std::string> acceptedEntries;
  /// The erase command's address range as it must arrive (before its CR);
  /// empty accepts any text. A mismatch is answered with NAK.
  std::string addressRange;
  /// Device-clock milliseconds from the erase command to its ACK.
  uint32_t eraseTimeMs = 1500;
  /// "No Program" every this many milliseconds while in boot mode,
  /// the first one an interval after start; 0 for never.
  uint32_t noProgramIntervalMs = 200;
  /// Milliseconds between the end of a command or packet and the start
  /// of its answer. A host behind a real line may need a few, so that it
  /// has changed its own line setting before the answer arrives.
  uint32_t responseDelayMs = 0;
  /// The least time in milliseconds between a download command and its
  /// "NOW IN DOWNLOAD MODE" (responseDelayMs counts towards it): a host that
  /// changes its line some time after its command, as one on a
  /// pseudo-terminal must, hears the answer only at its new setting.
  uint32_t modeAnswerDelayMs = 0;
  /// Packets and the erase command are answered with a bare ACK or NAK,
  /// without the CR after it, as some devices do.
  bool bareAnswers = false;
  /// Each byte takes ten bit times at the baud rate in force, in both
  /// directions; otherwise bytes cross the line in no time.
  bool lineRate = false;
  RecordMode record = RecordMode::kData;
  /// Bytes of data area the flash takes (heads and chunks as they arrive,
  /// what Flashed() keeps); a packet that would go beyond is refused with
  /// NAK every time it comes, as a full device refuses it. 0: no bound.
  uint64_t flashBytes = 0;
  ChecksumKind checksum = ChecksumKind::kFnv1a64;
  FaultList faults;
  /// The device's clock; empty means a clock that stays at 0. Its start
  /// times come from the clock when the device is made or Reset, so a
  /// clock set back later wants a Reset too.
  ClockFunction clock;
  /// Bytes the host side can hold unread; the rest of a message is lost,
  /// as on an overrun UART.
  size_t hostBufferBytes = 64 * 1024;
};

enum class DeviceState {
  kBoot,          ///< waiting for a download command, sending "No Program"
  kAwaitErase,    ///< in download mode, waiting for the erase command
  kTransfer,      ///< erase accepted; taking packets
  kComplete,      ///< the final segment was acknowledged
  kSilent         ///< a fault made it stop answering
};

/// What the device saw, for tests and traces.
struct DeviceStats {
  uint32_t framesAccepted = 0;   ///< download commands answered
  uint32_t framesIgnored = 0;    ///< frames that were not accepted
  uint32_t packets = 0;          ///< packets received, resends included
  uint32_t naks = 0;             ///< packets refused
  uint64_t bytesAccepted = 0;    ///< bytes of acknowledged packets
  uint64_t bytesDropped = 0;     ///< bytes the line garbled, either way
  uint32_t flashFull = 0;        ///< packets refused for want of flash
};

class Device {
 public:
  explicit Device(DeviceConfig config);

  /// Power cycle: back to boot mode at the bootloader's own line setting,
  /// everything recorded and all fault counters cleared; keeps the config.
  void Reset();

  /// The host's UART setting from now on (the line starts at 9600 8N1).
  /// Bytes the device sent that reached the host before now were decoded
  /// at the old setting.
  void SetHostLine(LineSetting setting);
  /// The device's own UART setting now.
  LineSetting DeviceLine() const { return deviceLine_; }

  /// Bytes the host sent, now, at its line setting; any split into calls
  /// is fine. Returns the device-clock millisecond (rounded up) at which
  /// the last of them has fully arrived: now, unless lineRate is on.
  uint64_t HostSend(const uint8_t* data, size_t count);

  /// Takes what has reached the host by now into buffer, at most
  /// maxCount bytes, and returns the count. Whole messages only, as many
  /// as fit; a message longer than maxCount is handed out in parts.
  /// With wholeMessages false, it fills the buffer regardless.
  size_t HostRead(uint8_t* buffer, size_t maxCount, bool wholeMessages = true);
  /// Device-clock millisecond at which HostRead will next find something
  /// (now or earlier when something is waiting); nothing when the device
  /// will send nothing unless the host sends first.
  std::optional<uint64_t> NextOutputTime();
  /// Device-clock millisecond (rounded up) at which the first byte of what
  /// NextOutputTime() announces is on the host's side: as a host's read
  /// sees it begin, byte by byte, where HostRead hands out whole messages.
  std::optional<uint64_t> NextOutputStart();

  /// The device's reading of its clock.
  uint64_t Now() const;

  DeviceState State() const { return state_; }
  const DeviceStats& Stats() const { return stats_; }
  const DeviceConfig& Config() const { return config_; }
  /// The entry and the baud-rate text of the accepted download command.
  const std::string& AcceptedEntry() const { return acceptedEntry_; }
  const std::string& AcceptedBaudText() const { return acceptedBaud_; }
  /// The erase command as it arrived, without its CR.
  const std::string& EraseCommand() const { return eraseCommand_; }
  /// Every byte of every acknowledged packet, in order (RecordMode::kData):
  /// for a download that ends with its final segment, the data area.
  const std::string& Flashed() const { return flashed_; }
  /// Count and checksum of the acknowledged bytes, kept in both modes.
  uint64_t FlashedBytes() const { return stats_.bytesAccepted; }
  uint64_t FlashedChecksum() const;

 private:
  struct Message {
    std::string bytes;
    LineSetting setting;  // the device's setting when it sent them
    uint64_t readyUs;     // when the last byte is on the host's side
  };
  struct Arrived {
    std::string bytes;
    size_t offset = 0;
  };

  uint64_t NowUs() const;
  void Deliver(uint64_t upToUs);
  void EmitPeriodic(uint64_t upToUs);
  void Send(std::string bytes, uint64_t atUs);
  void Answer(const char* bytes, size_t count, uint64_t atUs);
  size_t OnBootBytes(const uint8_t* data, size_t count, uint64_t atUs);
  size_t OnEraseBytes(const uint8_t* data, size_t count, uint64_t atUs);
  size_t OnPacketBytes(const uint8_t* data, size_t count, uint64_t atUs);
  void OnPacket(const uint8_t* packet, size_t size, uint64_t atUs);
  bool TryFrame(uint64_t atUs);
  bool HasFault(FaultKind kind) const;
  // Size of the packet being assembled; head is its first 9 bytes when it
  // starts a segment.
  size_t PacketSize(const uint8_t* head) const;

  DeviceConfig config_;
  DeviceState state_ = DeviceState::kBoot;
  DeviceStats stats_;
  LineSetting hostLine_ = kBoot8N1;
  LineSetting deviceLine_ = kBoot8N1;

  std::deque<Message> outgoing_;  // sent, not yet on the host's side
  std::deque<Arrived> arrived_;   // on the host's side, not yet read
  size_t arrivedBytes_ = 0;
  uint64_t txFreeUs_ = 0;  // line to the host busy until then
  uint64_t rxFreeUs_ = 0;  // line from the host busy until then
  uint64_t nextNoProgramUs_ = 0;

  std::string input_;  // handshake and erase bytes not yet used
  std::string scratch_;  // host bytes as the device decoded them
  std::string packet_;  // the packet being assembled
  bool packetIsHead_ = true;  // next packet starts a segment
  uint32_t remaining_ = 0;  // of the current segment's length
  bool finalSegment_ = false;
  uint32_t packetNumber_ = 1;  // of the packet being assembled
  uint32_t naksGiven_ = 0;  // to the current packet

  std::string acceptedEntry_;
  std::string acceptedBaud_;
  std::string eraseCommand_;
  std::string flashed_;
  Checksum checksum_;
};

}  // namespace praxsim

#endif
