// The names that a save gives its new file beside the target where the
// system has no unnamed files: ".praxload-<pid>-<16 hex digits>.tmp". The
// process id lets a later save tell whether the file's maker is gone.
// Portable: no OS header.
#ifndef PRAXLOAD_PLATFORM_NEWFILENAME_H
#define PRAXLOAD_PLATFORM_NEWFILENAME_H

#include <cstdint>
#include <string>

namespace praxload {
namespace platform {

// A folder listing's pattern for such names.
extern const char kNewFilePattern[];

// The name for a file of process pid, with random's low 64 bits as digits.
std::string NewFileName(uint64_t pid, uint64_t random);
// The process id in a name that NewFileName made; 0 for any other name.
uint64_t NewFileMaker(const std::string& name);
// Bits for NewFileName's random part where the system gives no random
// bytes: seed (clocks, the process id) mixed with a count of the calls, so
// that two calls never give the same.
uint64_t ScrambledNumber(uint64_t seed);

}  // namespace platform
}  // namespace praxload

#endif
