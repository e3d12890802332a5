// The fault seam of platform/FileSystem.h: operation counts and the one
// armed fault, shared by every OS implementation.
#include "platform/FaultSeam.h"

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/SystemClock.h"

namespace praxload {
namespace platform {

namespace {

using testing::FaultMode;
using testing::FileOp;

// Any doubles as the index of the running total, so it must stay the highest FileOp value.
constexpr int kKinds = static_cast<int>(FileOp::Any) + 1;
constexpr int kNoFault = -1;
constexpr uint32_t kLockPollMaxMs = 20;

std::atomic<uint64_t> g_counts[kKinds];
std::atomic<int> g_faultOp{kNoFault};
std::atomic<uint64_t> g_faultNth{0};
std::atomic<int> g_faultError{0};
std::atomic<bool> g_faultOnward{false};
std::atomic<uint64_t> g_fired{0};
std::atomic<uint32_t> g_lockWaitCap{0};
std::atomic<bool> g_noUnnamed{false};
std::atomic<SleepFunction> g_lockSleep{&detail::SystemSleep};
std::atomic<TickFunction> g_lockTick{&detail::SystemTick};
std::atomic<bool> g_logging{false};
std::mutex g_logMutex;
std::vector<testing::LoggedFileOp> g_log;
// Lets Faulted skip the hook mutex while no action is armed; the hook fields below are guarded by
// g_hookMutex.
std::atomic<bool> g_hookArmed{false};
std::mutex g_hookMutex;
FileOp g_hookOp = FileOp::Any;
uint64_t g_hookNth = 0;
std::function<void()> g_hook;

// Runs the armed action if this operation is its own; at most once.
void RunHook(FileOp op, uint64_t own, uint64_t all) {
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> hold(g_hookMutex);
    if (!g_hook || (g_hookOp != FileOp::Any && g_hookOp != op)) return;
    if ((g_hookOp == FileOp::Any ? all : own) != g_hookNth) return;
    // Taking the action out under the mutex makes it run once, even with several threads here. It
    // is called after the lock is released, so it may arm another action without deadlock.
    action.swap(g_hook);
    g_hookArmed.store(false, std::memory_order_release);
  }
  // The action may do file work of its own; errno is put back so that the operation about to run
  // does not see its leftovers.
  const int saved = errno;
  action();
  errno = saved;
}

void Log(FileOp op, FileHandle file) {
  // Device and inode stay 0 when there is no valid handle or Stat fails.
  testing::LoggedFileOp entry{op, 0, 0};
  FileInfo info;
  const int saved = errno;
  if (file != kInvalidFile && Stat(file, info)) {
    entry.device = info.device;
    entry.inode = info.inode;
  }
  errno = saved;
  std::lock_guard<std::mutex> hold(g_logMutex);
  g_log.push_back(entry);
}

}  // namespace

namespace seam {

// Counts the operation, runs a due action, and only then checks the fault, so an action can arm a
// fault that hits the very operation it precedes. True means the caller should fail with the errno
// set here.
bool Faulted(FileOp op, FileHandle file) {
  if (g_logging.load(std::memory_order_relaxed)) Log(op, file);
  uint64_t own = g_counts[static_cast<int>(op)].fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t all = g_counts[static_cast<int>(FileOp::Any)].fetch_add(1, std::memory_order_relaxed) + 1;
  if (g_hookArmed.load(std::memory_order_acquire)) RunHook(op, own, all);
  int target = g_faultOp.load(std::memory_order_acquire);
  if (target == kNoFault) return false;
  uint64_t n = 0;
  if (target == static_cast<int>(FileOp::Any)) n = all;
  else if (target == static_cast<int>(op)) n = own;
  else return false;
  uint64_t nth = g_faultNth.load(std::memory_order_relaxed);
  // With nth 3, the third operation fails; with FromThenOn the fourth and later ones fail too.
  bool fails = n == nth || (n > nth && g_faultOnward.load(std::memory_order_relaxed));
  if (!fails) return false;
  g_fired.fetch_add(1, std::memory_order_relaxed);
  errno = g_faultError.load(std::memory_order_relaxed);
  return true;
}

// Tries at least once, even with a limit of 0, then polls with growing pauses until the lock is
// taken, the try fails or the time is up. A failed try keeps the errno that tryOnce left; running
// out of time sets ETIMEDOUT.
bool WaitForLock(FileHandle file, uint32_t maxWaitMs, LockTry (*tryOnce)(FileHandle file)) {
  const uint32_t cap = g_lockWaitCap.load(std::memory_order_relaxed);
  const uint32_t limit = cap != 0 && cap < maxWaitMs ? cap : maxWaitMs;
  const TickFunction tick = g_lockTick.load(std::memory_order_acquire);
  const SleepFunction sleep = g_lockSleep.load(std::memory_order_acquire);
  const uint32_t start = tick();
  uint32_t pause = 1;
  for (;;) {
    LockTry found = tryOnce(file);
    if (found == LockTry::Taken) return true;
    if (found == LockTry::Failed) return false;
    // Unsigned subtraction stays right when the tick counter wraps during the wait.
    uint32_t waited = tick() - start;
    if (waited >= limit) {
      errno = ETIMEDOUT;
      return false;
    }
    // The last pause is cut to the time left: with a limit of 10 and 7 waited, a pause of 8
    // becomes 3.
    sleep(pause < limit - waited ? pause : limit - waited);
    if (pause < kLockPollMaxMs) pause *= 2;
  }
}

bool UnnamedFilesDisabled() { return g_noUnnamed.load(std::memory_order_relaxed); }

}  // namespace seam

namespace testing {

void ResetFileOps() {
  // Drops a pending action before the counts restart, or it could fire on the new numbering. The
  // log, the lock clock and the wait limit are left as they are.
  RunBeforeFileOp(FileOp::Any, 0, nullptr);
  g_faultOp.store(kNoFault, std::memory_order_release);
  for (auto& count : g_counts) count.store(0, std::memory_order_relaxed);
  g_fired.store(0, std::memory_order_relaxed);
}

void FailFileOp(FileOp op, uint64_t nth, int error, FaultMode mode) {
  // Disarms first, so that an operation starting meanwhile finds no fault while the details
  // change. The release store at the end publishes them to the acquire load in Faulted.
  g_faultOp.store(kNoFault, std::memory_order_release);
  // nth is compared with counts that run since the last ResetFileOps, not since this call: after
  // five operations of a kind, the next one is number 6.
  g_faultNth.store(nth, std::memory_order_relaxed);
  g_faultError.store(error, std::memory_order_relaxed);
  g_faultOnward.store(mode == FaultMode::FromThenOn, std::memory_order_relaxed);
  g_fired.store(0, std::memory_order_relaxed);
  g_faultOp.store(static_cast<int>(op), std::memory_order_release);
}

uint64_t FileOpCount(FileOp op) { return g_counts[static_cast<int>(op)].load(std::memory_order_relaxed); }

uint64_t FaultsFired() { return g_fired.load(std::memory_order_relaxed); }

void LogFileOps(bool on) {
  std::lock_guard<std::mutex> hold(g_logMutex);
  // Switching either way empties the log, so fetch it with FileOpLog before turning logging off.
  g_log.clear();
  g_logging.store(on, std::memory_order_relaxed);
}

std::vector<LoggedFileOp> FileOpLog() {
  std::lock_guard<std::mutex> hold(g_logMutex);
  return g_log;
}

void RunBeforeFileOp(FileOp op, uint64_t nth, std::function<void()> action) {
  std::lock_guard<std::mutex> hold(g_hookMutex);
  g_hookOp = op;
  g_hookNth = nth;
  g_hook = std::move(action);
  // An empty action disarms the hook.
  g_hookArmed.store(static_cast<bool>(g_hook), std::memory_order_release);
}

// Can only shorten a wait, as the smaller limit wins; 0 lifts the cap.
void SetLockWaitLimit(uint32_t milliseconds) { g_lockWaitCap.store(milliseconds, std::memory_order_relaxed); }

void DisableUnnamedFiles(bool disabled) { g_noUnnamed.store(disabled, std::memory_order_relaxed); }

// A null function brings back the system one. WaitForLock reads both once at its start, so a wait
// already running keeps its old clock.
void SetLockClock(SleepFunction sleep, TickFunction tick) {
  g_lockSleep.store(sleep != nullptr ? sleep : &detail::SystemSleep, std::memory_order_release);
  g_lockTick.store(tick != nullptr ? tick : &detail::SystemTick, std::memory_order_release);
}

}  // namespace testing
}  // namespace platform
}  // namespace praxload
