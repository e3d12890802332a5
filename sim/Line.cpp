/*
 * Models the line one byte at a time: the sender's framing yields eight wire bits, which the
 * receiver's framing then accepts, strips or drops. The bulk call applies the same rule, with
 * shortcuts for lines that pass everything or nothing.
 */
#include "sim/Line.h"

namespace praxsim {

std::optional<uint8_t> TransmitByte(uint8_t byte, LineSetting sender, LineSetting receiver) {
  if (sender.baud == 0 || sender.baud != receiver.baud) return std::nullopt;
  // The eight bits after the start bit: data bits, then the parity bit for 7E1.
  uint8_t wire = sender.framing == Framing::k8N1 ? byte : EvenParityForm(byte);
  if (receiver.framing == Framing::k8N1) return wire;
  // From an 8N1 sender, 0x41 has two one bits and passes, while 0xC1 fails on its set bit 7.
  if (((wire >> 7) & 1) != EvenParityBit(wire)) return std::nullopt;
  return static_cast<uint8_t>(wire & 0x7F);
}

size_t TransmitBytes(const uint8_t* data, size_t count, LineSetting sender, LineSetting receiver,
                     std::string& out) {
  if (count == 0) return 0;
  // Equal 7E1 settings must not take this path, since bit 7 has to be stripped.
  if (sender == receiver && sender.baud != 0 && sender.framing == Framing::k8N1) {
    out.append(reinterpret_cast<const char*>(data), count);
    return count;
  }
  if (sender.baud == 0 || sender.baud != receiver.baud) return 0;
  size_t arrived = 0;
  for (size_t i = 0; i < count; ++i) {
    if (std::optional<uint8_t> byte = TransmitByte(data[i], sender, receiver)) {
      out.push_back(static_cast<char>(*byte));
      ++arrived;
    }
  }
  return arrived;
}

uint64_t WireTimeMicros(size_t count, LineSetting setting) {
  if (setting.baud == 0) return 0;
  uint64_t bits = static_cast<uint64_t>(count) * 10u * 1000000u;
  // Adding baud - 1 rounds up: one byte at 9600 takes 1042, not 1041.
  return (bits + setting.baud - 1) / setting.baud;
}

}  // namespace praxsim
