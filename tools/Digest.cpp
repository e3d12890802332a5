#include "tools/Digest.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "tools/InputFile.h"

namespace praxtool {

Digests DigestOf(const std::string& path, uint64_t offset, uint64_t length) {
  Digests digests;
  InputFile input;
  std::string error;
  if (!input.Open(path, &error)) return digests;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (sha == nullptr || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return digests;
  uLong crc = crc32(0L, Z_NULL, 0);
  std::vector<uint8_t> block(1 << 16);
  for (uint64_t done = 0; done < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), length - done));
    const size_t got = input.ReadAt(offset + done, block.data(), want);
    if (got == 0) return digests;
    crc = crc32(crc, block.data(), static_cast<uInt>(got));
    if (EVP_DigestUpdate(sha.get(), block.data(), got) != 1) return digests;
    done += got;
  }
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int hashLength = 0;
  if (EVP_DigestFinal_ex(sha.get(), hash, &hashLength) != 1) return digests;
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(crc));
  digests.crc32 = text;
  for (unsigned int i = 0; i < hashLength; ++i) {
    std::snprintf(text, sizeof text, "%02x", hash[i]);
    digests.sha256 += text;
  }
  digests.ok = true;
  return digests;
}

}  // namespace praxtool
