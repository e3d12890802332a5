/*
 * Builds temporary file names and takes the process id back out of them; NewFileMaker relies on
 * NewFileName's exact layout, so change both together.
 */
#include "platform/NewFileName.h"

#include <atomic>

namespace praxload {
namespace platform {

namespace {

const char kStart[] = ".praxload-";
const char kEnd[] = ".tmp";
constexpr size_t kRandomDigits = 16;

}  // namespace

const char kNewFilePattern[] = ".praxload-*.tmp";

std::string NewFileName(uint64_t pid, uint64_t random) {
  static const char kHex[] = "0123456789abcdef";
  std::string name = kStart + std::to_string(static_cast<unsigned long long>(pid)) + "-";
  // The lowest four bits come first: random 0x1A gives "a1" and then fourteen zeros.
  for (size_t i = 0; i < kRandomDigits; ++i, random >>= 4) name.push_back(kHex[random & 15]);
  return name + kEnd;
}

uint64_t ScrambledNumber(uint64_t seed) {
  static std::atomic<uint64_t> counter{0};
  // Odd multipliers and the xor-shift are one-to-one, so a repeated seed still gives new values.
  uint64_t value = seed ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  value ^= value >> 29;
  return value * 0xBF58476D1CE4E5B9ull;
}

uint64_t NewFileMaker(const std::string& name) {
  const size_t start = sizeof kStart - 1;
  const size_t end = sizeof kEnd - 1;
  const size_t length = name.size();
  // The length test keeps later indexes in range; 2 counts one pid digit and the dash.
  if (length < start + 2 + kRandomDigits + end || name.compare(0, start, kStart) != 0 ||
      name.compare(length - end, end, kEnd) != 0 || name[length - end - kRandomDigits - 1] != '-') {
    return 0;
  }
  uint64_t pid = 0;
  for (size_t i = start; i < length - end - kRandomDigits - 1; ++i) {
    // Tested before the multiply, so pid stays at most 1000000009.
    if (name[i] < '0' || name[i] > '9' || pid > 100000000) return 0;
    pid = pid * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  return pid;
}

}  // namespace platform
}  // namespace praxload
