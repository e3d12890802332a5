// The station's firmware, fixed for the shift: FILE is read once into a
// sealed memory file that no one can change any more, checked there as
// `check` checks a file, and every device is given those very bytes,
// whatever becomes of FILE on disk. The library opens service files by
// name, so it is given the memory file's name in /proc/self/fd.
#ifndef PRAXLOAD_TOOLS_STATIONFILE_H
#define PRAXLOAD_TOOLS_STATIONFILE_H

#include <cstdint>
#include <string>

namespace praxtool {

class StationFile {
 public:
  StationFile() = default;
  ~StationFile();
  StationFile(const StationFile&) = delete;
  StationFile& operator=(const StationFile&) = delete;

  // Reads and checks path; false with *error (a whole sentence, ending in
  // "nothing was sent") and *exitCode (kExitBadFile, kExitWouldNotFlash)
  // when it is refused or cannot be read.
  bool Load(const std::string& path, std::string* error, int* exitCode);

  // As given on the command line, for records and messages.
  const std::string& Path() const { return path_; }
  // The name the downloader opens: the sealed copy.
  const std::string& OpenPath() const { return openPath_; }
  uint64_t DataSize() const { return dataSize_; }
  uint64_t FlashSize() const { return flashSize_; }
  // Of the data area.
  const std::string& Sha256() const { return sha256_; }
  const std::string& Crc32() const { return crc32_; }
  const std::string& OrderNumber() const { return orderNumber_; }
  const std::string& SWRevision() const { return swRevision_; }
  const std::string& DeviceType() const { return deviceType_; }

 private:
  int fd_ = -1;
  std::string path_;
  std::string openPath_;
  uint64_t dataSize_ = 0;
  uint64_t flashSize_ = 0;
  std::string sha256_;
  std::string crc32_;
  std::string orderNumber_;
  std::string swRevision_;
  std::string deviceType_;
};

}  // namespace praxtool

#endif
