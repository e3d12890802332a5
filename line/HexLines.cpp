/*
 * Formats bytes as upper-case hex, a blank before each, starting a new line every 32 bytes; no
 * bytes give no lines.
 */
#include "line/HexLines.h"

#include <cstdio>

namespace praxline {

std::vector<std::string> HexLines(const uint8_t* data, size_t count) {
  const size_t kPerLine = 32;
  std::vector<std::string> lines;
  for (size_t i = 0; i < count; ++i) {
    if (i % kPerLine == 0) lines.emplace_back();
    // A blank, two digits and the terminating zero fill it exactly.
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02X", data[i]);
    lines.back() += hex;
  }
  return lines;
}

}  // namespace praxline
