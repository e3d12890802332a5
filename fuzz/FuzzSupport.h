// Shared by the fuzz targets: a private folder for the files a target
// writes, a reader that takes an input apart, a check that stops the run,
// and a plain scan of a service file header to compare the library with.
#ifndef PRAXLOAD_FUZZ_FUZZSUPPORT_H
#define PRAXLOAD_FUZZ_FUZZSUPPORT_H

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/TestFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzzsupport {

// A finding: libFuzzer and the replay main both report an abort.
[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  fflush(stderr);
  abort();
}

#define FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::fuzzsupport::Fail(#cond, __FILE__, __LINE__))

// One folder per process, removed at exit. TMPDIR points into it, so the
// temporary file of a save lands there too and parallel runs do not meet.
inline const std::string& PrivateDir() {
  static const testfiles::TempDir dir;
  static const bool pointed = (testfiles::SetEnv(testfiles::kTempVariable, dir.path().c_str()), true);
  (void)pointed;
  return dir.path();
}

inline std::string PathFor(const std::string& name) { return PrivateDir() + "/" + name; }

inline void Remove(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Takes an input apart from the front; past its end every read gives
// zeros or empty texts, so any input is a complete description.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Empty() const { return pos_ >= size_; }
  size_t Left() const { return size_ - pos_; }

  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t Word() {
    uint16_t high = Byte();
    return static_cast<uint16_t>(high << 8 | Byte());
  }
  std::string Bytes(size_t count) {
    if (count > Left()) count = Left();
    std::string out(reinterpret_cast<const char*>(data_ + pos_), count);
    pos_ += count;
    return out;
  }
  std::string Rest() { return Bytes(Left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The header as the format defines it: seven ':' terminators (a ':' right
// after '\' is not one) within the first 2048 bytes.
struct HeaderScan {
  bool complete = false;
  size_t length = 0;           // through the seventh terminator
  std::string storedCommand;   // the second field, escapes kept
};

inline HeaderScan ScanHeader(const std::string& file) {
  HeaderScan scan;
  int terminators = 0;
  size_t fieldStart = 0;
  for (size_t i = 0; i < file.size() && i < 2048; ++i) {
    if (file[i] != ':' || (i > 0 && file[i - 1] == '\\')) continue;
    if (terminators == 1) scan.storedCommand = file.substr(fieldStart, i - fieldStart);
    fieldStart = i + 1;
    if (++terminators == 7) {
      scan.complete = true;
      scan.length = i + 1;
      break;
    }
  }
  return scan;
}

// The bytes a download sends from area, packet by packet, up to where it
// stops: a segment head whose first length byte is above 120, or a packet
// that would need bytes past the end, is not sent.
inline std::string SentBytes(const std::string& area) {
  std::string sent;
  size_t pos = 0;
  while (pos + 9 <= area.size() && static_cast<uint8_t>(area[pos + 1]) <= 120) {
    const auto* head = reinterpret_cast<const uint8_t*>(area.data() + pos);
    uint64_t remaining = uint64_t{head[1]} << 24 | uint64_t{head[2]} << 16 | uint64_t{head[3]} << 8 | head[4];
    const bool final = remaining == 0;
    size_t next = pos + 9;
    do {
      uint64_t consumed = std::min<uint64_t>(remaining, 1024);
      if (next + consumed + 1 > area.size()) return sent;
      if (next == pos + 9) sent.append(area, pos, 9);
      sent.append(area, next, consumed + 1);
      next += consumed + 1;
      remaining -= consumed;
    } while (remaining != 0);
    pos = next;
    if (final) break;
  }
  return sent;
}

// Whether bytes hold one above 0x7F, which a 7E1 line cannot carry.
inline bool HasEightBitByte(const std::string& bytes) {
  for (char c : bytes) {
    if (static_cast<uint8_t>(c) > 0x7F) return true;
  }
  return false;
}

}  // namespace fuzzsupport

#endif
