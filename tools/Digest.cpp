/*
 * Reads a stretch of a file once, in blocks of up to 64 KiB, and feeds the same bytes to zlib's
 * CRC-32 and to a SHA-256 supplied by the platform. DigestOf drives it: open, read and update
 * until length bytes are done, then finish and format both sums as text. Sha256 hides which
 * library does the hashing and keeps a failure in ok_, so that its caller has only return values
 * to check. A failure on the way returns the Digests with ok still false and both texts empty.
 */
#include "tools/Digest.h"

#include <zlib.h>
#ifdef _WIN32
#include <windows.h>

#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "tools/InputFile.h"

namespace praxtool {

namespace {

constexpr size_t kSha256Size = 32;

// SHA-256 from libcrypto, or on Windows from the system's CNG (Debian has no
// OpenSSL for MinGW).
class Sha256 {
 public:
#ifdef _WIN32
  Sha256() {
    ok_ = BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0 &&
          BCryptCreateHash(algorithm_, &hash_, nullptr, 0, nullptr, 0, 0) >= 0;
  }
  ~Sha256() {
    if (hash_ != nullptr) BCryptDestroyHash(hash_);
    if (algorithm_ != nullptr) BCryptCloseAlgorithmProvider(algorithm_, 0);
  }
  bool Update(uint8_t* data, size_t count) {
    // The assignment makes a failure stick: once ok_ is false the hash is not called again and
    // Finish fails too.
    return ok_ = ok_ && BCryptHashData(hash_, data, static_cast<ULONG>(count), 0) >= 0;
  }
  bool Finish(unsigned char (&digest)[kSha256Size]) {
    return ok_ && BCryptFinishHash(hash_, digest, kSha256Size, 0) >= 0;
  }
#else
  Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    ok_ = context_ != nullptr && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
  }
  bool Update(uint8_t* data, size_t count) { return ok_ = ok_ && EVP_DigestUpdate(context_.get(), data, count) == 1; }
  bool Finish(unsigned char (&digest)[kSha256Size]) {
    unsigned int length = 0;
    return ok_ && EVP_DigestFinal_ex(context_.get(), digest, &length) == 1 && length == kSha256Size;
  }
#endif
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

 private:
#ifdef _WIN32
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
#else
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
#endif
  bool ok_ = false;
};

}  // namespace

Digests DigestOf(const std::string& path, uint64_t offset, uint64_t length) {
  Digests digests;
  InputFile input;
  std::string error;
  if (!input.Open(path, &error)) return digests;
  Sha256 sha;
  uLong crc = crc32(0L, Z_NULL, 0);
  std::vector<uint8_t> block(1 << 16);
  for (uint64_t done = 0; done < length;) {
    // A length of 100000 is read as 65536 and then 34464 bytes; a short read just costs another
    // turn.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), length - done));
    const size_t got = input.ReadAt(offset + done, block.data(), want);
    if (got == 0) return digests;
    crc = crc32(crc, block.data(), static_cast<uInt>(got));
    if (!sha.Update(block.data(), got)) return digests;
    done += got;
  }
  unsigned char hash[kSha256Size];
  if (!sha.Finish(hash)) return digests;
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(crc));
  digests.crc32 = text;
  for (unsigned char byte : hash) {
    std::snprintf(text, sizeof text, "%02x", byte);
    digests.sha256 += text;
  }
  digests.ok = true;
  return digests;
}

}  // namespace praxtool
