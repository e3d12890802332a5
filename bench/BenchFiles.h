// Files for the benchmarks: service files with data areas of any size,
// written in pieces so that a big one never sits in memory, and the device
// that the benchmarks and the memory probe download into.
#ifndef PRAXLOAD_BENCH_BENCHFILES_H
#define PRAXLOAD_BENCH_BENCHFILES_H

#include <stdio.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/Device.h"

namespace benchfiles {

// A header of seven fields that a download can run with.
inline const std::string kHeader = "bench:[DL(4)]:0-1FFFF:1:V1:T:S:";

// Room for the data area's segments: each takes its length plus one byte
// per 1024 and a 9-byte head.
constexpr uint32_t kSegmentLength = 1023 * 1024;

// Writes header followed by a data area of about dataBytes: segments of
// segmentLength random bytes closed by a final segment, written in pieces.
// Feeds every data area byte to checksum if given. Returns the data area's
// size.
inline uint64_t WriteServiceFile(const std::string& path, const std::string& header, uint64_t dataBytes,
                                 praxsim::Checksum* checksum = nullptr,
                                 uint32_t segmentLength = kSegmentLength) {
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) throw std::runtime_error("cannot create " + path);
  fwrite(header.data(), 1, header.size(), out);
  std::vector<uint8_t> buffer(1 << 16);
  uint32_t random = 0x12345678u;
  uint64_t written = 0;
  auto put = [&](const uint8_t* bytes, size_t count) {
    if (fwrite(bytes, 1, count, out) != count) throw std::runtime_error("cannot write " + path);
    if (checksum) checksum->Update(bytes, count);
    written += count;
  };
  auto head = [&](uint32_t length) {
    uint8_t h[9] = {0xA5, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                    static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0x11, 0x22, 0x33, 0x44};
    put(h, sizeof h);
  };
  // Full segments, then a shorter one, so the size comes out near what was asked.
  for (;;) {
    uint64_t left = dataBytes > written + 10 + 9 ? dataBytes - written - 10 - 9 : 0;
    uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(segmentLength, left * 1024 / 1025));
    if (length == 0) break;
    head(length);
    for (uint64_t body = length + (length + 1023) / 1024; body > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(body, buffer.size()));
      for (size_t i = 0; i < n; ++i) {
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        buffer[i] = static_cast<uint8_t>(random);
      }
      put(buffer.data(), n);
      body -= n;
    }
  }
  const uint8_t final[10] = {0x5A, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x00};
  put(final, sizeof final);
  if (fclose(out) != 0) throw std::runtime_error("cannot write " + path);
  return written;
}

// A device that takes any command and erase and only keeps a checksum of
// what it gets, on the calling thread's virtual clock.
inline praxsim::DeviceConfig QuietDevice(praxsim::ClockFunction clock) {
  praxsim::DeviceConfig config;
  config.noProgramIntervalMs = 0;
  config.record = praxsim::RecordMode::kChecksum;
  config.clock = std::move(clock);
  return config;
}

}  // namespace benchfiles

#endif
