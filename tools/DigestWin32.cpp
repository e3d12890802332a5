// Checksums of a data area for the technician's log: CRC-32 by zlib and
// SHA-256 by Windows' own cryptography (CNG), as Debian has no OpenSSL for
// MinGW.
#include <windows.h>

#include <bcrypt.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "tools/Digest.h"
#include "tools/InputFile.h"

namespace praxtool {

namespace {

class Sha256 {
 public:
  Sha256() {
    // An NTSTATUS of zero or above is success, and the && keeps a hash from being created on a
    // provider that did not open.
    ok_ = BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0 &&
          BCryptCreateHash(algorithm_, &hash_, nullptr, 0, nullptr, 0, 0) >= 0;
  }
  ~Sha256() {
    // The hash goes before the provider it was created from; a handle that was never obtained is
    // still null and is skipped.
    if (hash_ != nullptr) BCryptDestroyHash(hash_);
    if (algorithm_ != nullptr) BCryptCloseAlgorithmProvider(algorithm_, 0);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  bool Update(uint8_t* data, size_t count) {
    ok_ = ok_ && BCryptHashData(hash_, data, static_cast<ULONG>(count), 0) >= 0;
    return ok_;
  }
  bool Finish(unsigned char (&digest)[32]) { return ok_ && BCryptFinishHash(hash_, digest, sizeof digest, 0) >= 0; }

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
  bool ok_ = false;
};

}  // namespace

Digests DigestOf(const std::string& path, uint64_t offset, uint64_t length) {
  Digests digests;
  InputFile input;
  std::string error;
  if (!input.Open(path, &error)) return digests;
  Sha256 sha;
  // zlib's starting value. With a length of 0 the loop is skipped, and the result is 0x00000000
  // with the SHA-256 of no bytes.
  uLong crc = crc32(0L, Z_NULL, 0);
  std::vector<uint8_t> block(1 << 16);
  for (uint64_t done = 0; done < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), length - done));
    const size_t got = input.ReadAt(offset + done, block.data(), want);
    // A read of nothing would leave done where it is and loop for ever, so it gives up with ok
    // still false.
    if (got == 0) return digests;
    crc = crc32(crc, block.data(), static_cast<uInt>(got));
    if (!sha.Update(block.data(), got)) return digests;
    done += got;
  }
  unsigned char hash[32];
  if (!sha.Finish(hash)) return digests;
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(crc));
  digests.crc32 = text;
  for (unsigned char byte : hash) {
    // Two digits per byte, zero-padded: 0x0a gives 0a, and 32 bytes give 64 digits.
    std::snprintf(text, sizeof text, "%02x", byte);
    digests.sha256 += text;
  }
  digests.ok = true;
  return digests;
}

}  // namespace praxtool
