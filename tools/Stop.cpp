#include "tools/Stop.h"

#include <atomic>
#include <cstddef>

#include "praxload/PraxDownload.h"

namespace praxtool {

namespace {

// More than a station has ports; a slot is free when null.
constexpr size_t kMaxDownloaders = 64;
std::atomic<CPraxDownload*> gDownloaders[kMaxDownloaders];
std::atomic<int> gStopCode{0};

static_assert(std::atomic<CPraxDownload*>::is_always_lock_free, "a signal handler may only touch lock-free atomics");
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch lock-free atomics");

}  // namespace

void RegisterForStop(CPraxDownload* downloader) {
  for (std::atomic<CPraxDownload*>& slot : gDownloaders) {
    CPraxDownload* empty = nullptr;
    if (slot.compare_exchange_strong(empty, downloader)) break;
  }
  // A stop that came before the registration still counts.
  if (StopRequested()) downloader->Cancel();
}

void UnregisterForStop(CPraxDownload* downloader) {
  for (std::atomic<CPraxDownload*>& slot : gDownloaders) {
    CPraxDownload* expected = downloader;
    if (slot.compare_exchange_strong(expected, nullptr)) break;
  }
}

void RequestStop(int code) {
  int none = 0;
  if (!gStopCode.compare_exchange_strong(none, code)) return;
  // Cancel() only sets a flag: safe here, whatever thread this is.
  for (std::atomic<CPraxDownload*>& slot : gDownloaders) {
    if (CPraxDownload* downloader = slot.load()) downloader->Cancel();
  }
}

bool StopRequested() { return gStopCode.load() != 0; }

int StopExitCode() { return gStopCode.load(); }

void ClearStop() { gStopCode.store(0); }

}  // namespace praxtool
