// The physical serial line between host and device: what becomes of a byte
// that one side sends at its UART setting when the other side listens at
// its own. Pure functions, no state.
#ifndef PRAXSIM_LINE_H
#define PRAXSIM_LINE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace praxsim {

/// Character framing; both take ten bit times per byte (start, data,
/// parity if any, one stop bit).
enum class Framing {
  k8N1,  ///< eight data bits, no parity
  k7E1   ///< seven data bits, even parity
};

/// One side's UART setting. A baud rate of 0 never matches anything.
struct LineSetting {
  uint32_t baud = 9600;
  Framing framing = Framing::k8N1;

  bool operator==(const LineSetting& other) const {
    return baud == other.baud && framing == other.framing;
  }
  bool operator!=(const LineSetting& other) const { return !(*this == other); }
};

/// The bootloader's own settings.
inline constexpr LineSetting kBoot8N1{9600, Framing::k8N1};
inline constexpr LineSetting kBoot7E1{9600, Framing::k7E1};

/// The even-parity bit of bits 0 to 6 of byte (1 when they hold an odd
/// number of ones).
uint8_t EvenParityBit(uint8_t byte);
/// Bits 0 to 6 of byte with their even-parity bit in bit 7.
uint8_t EvenParityForm(uint8_t byte);

/// What the receiver gets when the sender sends byte:
///  - different baud rates: nothing (the frame is garbled and dropped);
///  - 8N1 to 8N1: the byte;
///  - 7E1 to 7E1: bits 0 to 6 (a 7-bit UART cannot carry bit 7);
///  - 7E1 to 8N1: the even-parity form (the parity bit is read as bit 7);
///  - 8N1 to 7E1: bits 0 to 6 when bit 7 is their even-parity bit, else
///    nothing (parity error).
std::optional<uint8_t> TransmitByte(uint8_t byte, LineSetting sender, LineSetting receiver);

/// TransmitByte over a run of bytes: appends what arrives to out and
/// returns how many bytes arrived. Runs at memcpy speed when both sides
/// are at the same 8N1 setting.
size_t TransmitBytes(const uint8_t* data, size_t count, LineSetting sender, LineSetting receiver,
                     std::string& out);

/// Microseconds that count bytes take on the line at setting (ten bits a
/// byte), rounded up. 0 for a baud rate of 0.
uint64_t WireTimeMicros(size_t count, LineSetting setting);

/// Parses a boot-mode text such as "9600,8,N,1" or "9600,7,E,1". Other
/// data bits, parities or stop bits are not modelled and give nothing.
std::optional<LineSetting> ParseLineSetting(std::string_view text);
/// The download line setting for a download baud-rate text ("57600"):
/// that baud rate at 8N1; a text that is not a positive decimal number
/// gives baud 0, a line on which nothing arrives.
LineSetting DownloadLineSetting(std::string_view baudText);
/// A decimal number of one to nine digits and nothing else (no sign, no
/// blanks), as baud rates and packet numbers are written.
std::optional<uint32_t> ParseDecimal(std::string_view text);
/// "57600,8,N,1" and the like.
std::string ToString(LineSetting setting);

}  // namespace praxsim

#endif
