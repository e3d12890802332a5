// The service file as downloaders hold it. Internal to the library.
#ifndef PRAXLOAD_DOWNLOAD_HELDSERVICEFILE_H
#define PRAXLOAD_DOWNLOAD_HELDSERVICEFILE_H

#include <atomic>
#include <memory>
#include <string>

#include "praxload/ServiceFile.h"

namespace praxload {
namespace detail {

// Copies of a downloader share one of these: the file, and what every
// holder must know about it, the operations that run on it and the
// validity last found.
class HeldServiceFile final : public CServiceFile {
 public:
  HeldServiceFile(const std::string& name, bool rawImage) : CServiceFile(name, rawImage) {}

  // Probes and downloads running on this file, by any of its holders.
  std::atomic<int> running{0};
  // IsFileOpen()'s last answer, given again while an operation runs:
  // asking the file would move the read position under it.
  std::atomic<bool> valid{false};
};

// Every service file a downloader holds was made as a HeldServiceFile.
inline HeldServiceFile* Held(const std::shared_ptr<CServiceFile>& file) { return static_cast<HeldServiceFile*>(file.get()); }

// Marks file as in use by a running operation for as long as it lives.
class FileInUse {
 public:
  explicit FileInUse(std::shared_ptr<CServiceFile> file) : file_(std::move(file)) {
    if (file_ != nullptr) Held(file_)->running.fetch_add(1);
  }
  ~FileInUse() {
    if (file_ != nullptr) Held(file_)->running.fetch_sub(1);
  }
  FileInUse(const FileInUse&) = delete;
  FileInUse& operator=(const FileInUse&) = delete;

 private:
  std::shared_ptr<CServiceFile> file_;
};

}  // namespace detail
}  // namespace praxload

#endif
