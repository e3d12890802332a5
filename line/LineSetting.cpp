/*
 * Turns the texts that name a serial line's baud rate and framing into values and back, and
 * computes even parity for seven-bit characters, with every baud rate passing through the same
 * digit check.
 */
#include "line/LineSetting.h"

namespace praxline {

uint8_t EvenParityBit(uint8_t byte) {
  // Folding the seven bits onto themselves leaves their parity in bit 0: 0x07 becomes 0x07, 0x06,
  // then 0x05, so three ones give 1.
  uint8_t bits = byte & 0x7F;
  bits ^= bits >> 4;
  bits ^= bits >> 2;
  bits ^= bits >> 1;
  return bits & 1;
}

uint8_t EvenParityForm(uint8_t byte) {
  return static_cast<uint8_t>((byte & 0x7F) | (EvenParityBit(byte) << 7));
}

std::optional<uint32_t> ParseDecimal(std::string_view text) {
  // Nine digits reach at most 999999999, so value cannot overflow 32 bits.
  if (text.empty() || text.size() > 9) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

namespace {

std::optional<uint32_t> ParseBaud(std::string_view text) {
  std::optional<uint32_t> baud = ParseDecimal(text);
  // An empty optional does not equal 0, so unparsable text falls through and is returned empty as
  // well.
  if (baud == 0u) return std::nullopt;
  return baud;
}

}  // namespace

std::optional<LineSetting> ParseLineSetting(std::string_view text) {
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::optional<uint32_t> baud = ParseBaud(text.substr(0, comma));
  if (!baud) return std::nullopt;
  std::string_view rest = text.substr(comma + 1);
  if (rest == "8,N,1") return LineSetting{*baud, Framing::k8N1};
  if (rest == "7,E,1") return LineSetting{*baud, Framing::k7E1};
  return std::nullopt;
}

LineSetting DownloadLineSetting(std::string_view baudText) {
  return LineSetting{ParseBaud(baudText).value_or(0), Framing::k8N1};
}

LineSetting SettingForMode(bool download, std::string_view bootModeParameters, std::string_view downloadBaudrate) {
  if (download) return DownloadLineSetting(downloadBaudrate);
  return ParseLineSetting(bootModeParameters).value_or(kBoot8N1);
}

std::string ToString(LineSetting setting) {
  return std::to_string(setting.baud) + (setting.framing == Framing::k8N1 ? ",8,N,1" : ",7,E,1");
}

}  // namespace praxline
