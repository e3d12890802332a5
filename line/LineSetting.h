// A serial line's setting as host and device name it: the baud rate and the
// character framing, the boot-mode and download-rate texts that carry them,
// and the even-parity form a 7E1 frame takes on an 8N1 line. Pure
// functions, no state; the serial line (serial/) and the simulator share
// them. The boot settings and the parity form follow the downloader's
// boot-mode texts and its ConvertNonParityToEvenParity (a test ties them),
// which a host reads at each line change.
#ifndef PRAXLINE_LINESETTING_H
#define PRAXLINE_LINESETTING_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace praxline {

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

/// Parses a boot-mode text such as "9600,8,N,1" or "9600,7,E,1". Other
/// data bits, parities or stop bits are not modelled and give nothing.
std::optional<LineSetting> ParseLineSetting(std::string_view text);
/// The download line setting for a download baud-rate text ("57600"):
/// that baud rate at 8N1; a text that is not a positive decimal number
/// gives baud 0, a line on which nothing arrives.
LineSetting DownloadLineSetting(std::string_view baudText);
/// The one table from a driver mode to a line setting, for every host side
/// of the line: the download rate at 8N1 for the download mode (baud 0 for
/// a rate that is no number), else the boot-mode text ("9600,8,N,1",
/// "9600,7,E,1"; 8N1 for a text it does not know).
LineSetting SettingForMode(bool download, std::string_view bootModeParameters, std::string_view downloadBaudrate);
/// A decimal number of one to nine digits and nothing else (no sign, no
/// blanks), as baud rates and packet numbers are written.
std::optional<uint32_t> ParseDecimal(std::string_view text);
/// "57600,8,N,1" and the like.
std::string ToString(LineSetting setting);

}  // namespace praxline

#endif
