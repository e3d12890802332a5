#include "tools/StationFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "praxload/ServiceFile.h"
#include "tools/Digest.h"
#include "tools/Escape.h"
#include "tools/ExitCodes.h"
#include "tools/FileInspect.h"
#include "tools/InputFile.h"

namespace praxtool {

namespace {

constexpr size_t kCopyBlock = 1 << 20;

bool WriteAll(int fd, const uint8_t* data, size_t count) {
  while (count > 0) {
    ssize_t written = ::write(fd, data, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

StationFile::~StationFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool StationFile::Load(const std::string& path, std::string* error, int* exitCode) {
  path_ = path;
  const std::string shown = Escaped(path);
  *exitCode = kExitBadFile;
  InputFile input;
  std::string why;
  if (!input.Open(path, &why)) {
    *error = shown + " " + why + "; nothing was sent";
    return false;
  }
  fd_ = memfd_create("praxload-station", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd_ < 0) {
    *error = std::string("cannot make the station's copy of ") + shown + ": " + std::strerror(errno) +
             "; nothing was sent";
    return false;
  }
  std::vector<uint8_t> block(kCopyBlock);
  uint64_t copied = 0;
  while (copied < input.Size()) {
    const size_t got = input.ReadAt(copied, block.data(), block.size());
    if (got == 0 || !WriteAll(fd_, block.data(), got)) {
      *error = std::string("cannot read ") + shown + " whole: " + std::strerror(errno) + "; nothing was sent";
      return false;
    }
    copied += got;
  }
  // From here on the copy is what it is, for every process, root included.
  if (fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    *error = std::string("cannot seal the station's copy of ") + shown + ": " + std::strerror(errno) +
             "; nothing was sent";
    return false;
  }
  openPath_ = "/proc/self/fd/" + std::to_string(fd_);
  // What is checked is the copy: the very bytes every device gets.
  const Inspection file = Inspect(openPath_);
  if (!file.openError.empty()) {
    *error = shown + " " + file.openError + "; nothing was sent";
    return false;
  }
  if (!HeaderValid(file)) {
    *error = shown + " is not a valid service file: " + DescribeHeader(file) + "; nothing was sent";
    return false;
  }
  if (!WouldFlash(file)) {
    *exitCode = kExitWouldNotFlash;
    *error = shown + " would not flash: " + DescribeWalk(file) + "; nothing was sent (see: praxload info " + shown +
             ")";
    return false;
  }
  dataSize_ = file.dataSize;
  flashSize_ = file.flashSize;
  const Digests digests = DigestOf(openPath_, file.header.length, file.dataSize);
  if (!digests.ok) {
    *error = "cannot compute the checksums of " + shown + "; nothing was sent";
    return false;
  }
  sha256_ = digests.sha256;
  crc32_ = digests.crc32;
  CServiceFile header(openPath_);
  orderNumber_ = header.OrderNumber();
  swRevision_ = header.SWRevision();
  deviceType_ = header.DeviceType();
  *exitCode = kExitOk;
  return true;
}

}  // namespace praxtool
