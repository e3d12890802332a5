// Checksums of a data area for the technician's log, computed by zlib
// (CRC-32) and libcrypto (SHA-256; on Windows the system's CNG).
#ifndef PRAXLOAD_TOOLS_DIGEST_H
#define PRAXLOAD_TOOLS_DIGEST_H

#include <cstdint>
#include <string>

namespace praxtool {

struct Digests {
  bool ok = false;      // false when the file could not be read whole
  std::string crc32;    // "0x1a2b3c4d"
  std::string sha256;   // 64 lower-case hex digits
};

// Of the length bytes of path from offset on.
Digests DigestOf(const std::string& path, uint64_t offset, uint64_t length);

}  // namespace praxtool

#endif
