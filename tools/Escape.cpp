#include "tools/Escape.h"

#include <cstdint>
#include <cstdio>

namespace praxtool {

namespace {

// Length of the valid UTF-8 sequence at text[at], or 0 (overlong forms,
// surrogates and code points above U+10FFFF are not valid).
size_t SequenceLength(std::string_view text, size_t at, uint32_t* codePoint) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[at + i]); };
  const uint8_t lead = byte(0);
  size_t length = 0;
  uint32_t value = 0;
  uint32_t lowest = 0;
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1Fu, lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0Fu, lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07u, lowest = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = value << 6 | (byte(i) & 0x3Fu);
  }
  if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *codePoint = value;
  return length;
}

// Whether a backslash before this byte could be read as an escape's: the
// letters of one, or a byte that may be escaped itself.
bool MayStartEscape(uint8_t next) {
  return next == '\\' || next == 't' || next == 'n' || next == 'r' || next == 'x' || next < 0x20 || next >= 0x7F;
}

void AppendHex(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(static_cast<uint8_t>(c)));
    out += hex;
  }
}

}  // namespace

std::string Escaped(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    uint32_t codePoint = 0;
    const size_t length = SequenceLength(bytes, at, &codePoint);
    if (length == 0) {
      AppendHex(out, bytes.substr(at, 1));
      ++at;
      continue;
    }
    const std::string_view sequence = bytes.substr(at, length);
    at += length;
    switch (codePoint) {
      case '\\':
        // Doubled only where it would read as an escape, so that a
        // Windows path stays as it is.
        out += at < bytes.size() && MayStartEscape(static_cast<uint8_t>(bytes[at])) ? "\\\\" : "\\";
        continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    const bool control = codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
    if (control) AppendHex(out, sequence);
    else out += sequence;
  }
  return out;
}

size_t NonTextBytes(std::string_view bytes) {
  size_t count = 0;
  for (size_t at = 0; at < bytes.size();) {
    uint32_t codePoint = 0;
    const size_t length = SequenceLength(bytes, at, &codePoint);
    if (length == 0) {
      ++count;
      ++at;
      continue;
    }
    at += length;
    const bool control = codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
    if (control && codePoint != '\t' && codePoint != '\r' && codePoint != '\n') count += length;
  }
  return count;
}

}  // namespace praxtool
