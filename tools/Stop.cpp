#include "tools/Stop.h"

#include <atomic>
#include <cstddef>

#include "praxload/PraxDownload.h"

namespace praxtool {

namespace {

// A slot is free when null.
std::atomic<CPraxDownload*> gDownloaders[kMaxStoppable];
std::atomic<int> gStopCode{0};
// Cancels under way: a downloader that leaves waits until none is, so that
// no cancel reaches a downloader that is gone.
std::atomic<int> gCancelling{0};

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
  // A handler on this very thread runs to its end before this goes on, so
  // the wait cannot hold itself up.
  while (gCancelling.load() != 0) {
  }
}

void RequestStop(int code) {
  int none = 0;
  if (!gStopCode.compare_exchange_strong(none, code)) return;
  // Cancel() only sets a flag: safe here, whatever thread this is.
  gCancelling.fetch_add(1);
  for (std::atomic<CPraxDownload*>& slot : gDownloaders) {
    if (CPraxDownload* downloader = slot.load()) downloader->Cancel();
  }
  gCancelling.fetch_sub(1);
}

bool StopRequested() { return gStopCode.load() != 0; }

int StopExitCode() { return gStopCode.load(); }

void ClearStop() { gStopCode.store(0); }

}  // namespace praxtool
