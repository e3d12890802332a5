// Saves that fail partway, a hostile temporary file, and overlapping saves.
#include <errno.h>
#ifndef _WIN32
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <ostream>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Fixture.h"
#include "platform/FileSystem.h"
#ifndef _WIN32
#include "platform/SysCalls.h"
#endif
#include "praxload/Clock.h"

namespace {

namespace seam = praxload::platform::testing;


class Exposed : public CServiceFile {
 public:
  using CServiceFile::CServiceFile;
  using CServiceFile::RawDataInTempFile;
};

#ifndef _WIN32
// Runs body in a child process; its exit status.
int InChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}
#endif

bool IsPrefix(const std::string& part, const std::string& whole) { return whole.compare(0, part.size(), part) == 0; }

class SaveFaultTest : public ServiceFileTest {
 protected:
  void SetUp() override {
    data_ = testfiles::DataArea({100000, 3000});
    path_ = File("f.prg", kHeader + data_);
  }
  void TearDown() override { seam::ResetFileOps(); }

  // The target as it was, nothing left beside it, the temporary file no
  // more than a copy of the data area (all of it once full is set).
  void ExpectUntouched(bool full, const std::string& context) {
    EXPECT_EQ(testfiles::ReadFile(path_), kHeader + data_) << context;
    EXPECT_EQ(testfiles::Entries(dir_.path()), (std::set<std::string>{"f.prg", "tmp"})) << context;
    std::string temp = testfiles::ReadFile(TempFile());
    if (full) EXPECT_EQ(temp, data_) << context;
    else EXPECT_TRUE(IsPrefix(temp, data_)) << context;
  }

  std::string data_;
  std::string path_;
};

TEST_F(SaveFaultTest, FileSizeLimitLeavesTargetIntact) {
#ifdef _WIN32
  GTEST_SKIP() << "RLIMIT_FSIZE and fork; Windows has no per-process file size limit";
#else
  const rlim_t size = data_.size();
  for (rlim_t limit : {rlim_t{0}, rlim_t{1}, size / 2, size, size + 1, size + kNewHeader.size() - 1}) {
    testfiles::WriteFile(path_, kHeader + data_);
    std::remove(TempFile().c_str());
    int status = InChild([&] {
      signal(SIGXFSZ, SIG_IGN);
      rlimit rl{limit, limit};
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 2;
      CServiceFile file(path_);
      file.SetComment("new");
      return file.Save(path_) ? 1 : 0;
    });
    std::string context = "limit " + std::to_string(limit);
    EXPECT_EQ(status, 0) << context;
    ExpectUntouched(limit >= size, context);
  }
#endif
}

// Every file operation of a save in place fails in turn.
TEST_F(SaveFaultTest, EveryFaultPointLeavesTargetWholeOrNew) {
  size_t copyOps = 0;
  size_t saveOps = 0;
  {
    Exposed file(path_);
    seam::ResetFileOps();
    ASSERT_TRUE(file.RawDataInTempFile());
    copyOps = seam::FileOpCount(seam::FileOp::Any);
    // As in every round below: no temporary file to empty first.
    std::remove(TempFile().c_str());
    seam::ResetFileOps();
    file.SetComment("new");
    ASSERT_TRUE(file.Save(path_));
    saveOps = seam::FileOpCount(seam::FileOp::Any);
  }
  ASSERT_GT(saveOps, copyOps);
  for (seam::FaultMode mode : {seam::FaultMode::Once, seam::FaultMode::FromThenOn}) {
    for (size_t k = 1; k <= saveOps; ++k) {
      std::string context = std::string(mode == seam::FaultMode::Once ? "once" : "onward") + " at " + std::to_string(k);
      testfiles::WriteFile(path_, kHeader + data_);
      std::remove(TempFile().c_str());
      CServiceFile file(path_);
      file.SetComment("new");
      seam::ResetFileOps();
      seam::FailFileOp(seam::FileOp::Any, k, EIO, mode);
      bool saved = file.Save(path_);
      EXPECT_GE(seam::FaultsFired(), 1u) << context;
      seam::ResetFileOps();
      EXPECT_EQ(saved, file.LastSaveFailure() == praxload::SaveFailure::None) << context;
      if (saved) {
        EXPECT_EQ(testfiles::ReadFile(path_), kNewHeader + data_) << context;
        continue;
      }
      EXPECT_EQ(file.Filename(), path_);
      EXPECT_EQ(file.Comment(), "new");
      // A delete that keeps failing cannot clean up beside the target.
      if (mode == seam::FaultMode::Once) {
        // Failures after the copy leave all of it for a later try.
        const praxload::SaveFailure why = file.LastSaveFailure();
        ExpectUntouched(why == praxload::SaveFailure::TargetFolderUnusable ||
                            why == praxload::SaveFailure::WriteFailed || why == praxload::SaveFailure::DiskFull ||
                            why == praxload::SaveFailure::ReplaceFailed,
                        context);
      } else {
        EXPECT_EQ(testfiles::ReadFile(path_), kHeader + data_) << context;
      }
      file.SeekToData();
      EXPECT_EQ(file.ReadByte(), static_cast<uint8_t>(data_[0])) << context;
    }
  }
}

// Whatever is planted at the temporary file's path is left alone.
struct PlantCase {
  const char* name;
  std::function<int(const std::string& victim, const std::string& at)> plant;
};

void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.name; }

class PlantedTempTest : public ServiceFileTest, public ::testing::WithParamInterface<PlantCase> {};

// What a plant returns where this system cannot make it.
constexpr int kCannotPlant = -2;

TEST_P(PlantedTempTest, SaveRefusesAndTouchesNothing) {
  std::string victim = File("victim", "precious");
  std::string path = File("f.prg", kHeader + Data());
  int planted = GetParam().plant(victim, TempFile());
  if (planted == kCannotPlant) GTEST_SKIP() << "this system cannot make that file (Wine: no symbolic links)";
  ASSERT_EQ(planted, 0);
  CServiceFile file(path);
  file.SetComment("new");
  EXPECT_FALSE(file.Save(path));
  EXPECT_EQ(testfiles::ReadFile(victim), "precious");
  EXPECT_EQ(testfiles::ReadFile(path), kHeader + Data());
  EXPECT_EQ(testfiles::Entries(dir_.path()), (std::set<std::string>{"f.prg", "tmp", "victim"}));
}

#ifdef _WIN32
// No FIFOs; links through the standard library, which maps them to
// CreateSymbolicLinkW and CreateHardLinkW.
int PlantLink(const std::string& target, const std::string& at, bool hard) {
  std::error_code error;
  if (hard) std::filesystem::create_hard_link(target, at, error);
  else std::filesystem::create_symlink(target, at, error);
  return error ? kCannotPlant : 0;
}

INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedTempTest,
    ::testing::Values(
        PlantCase{"SymbolicLink", [](const std::string& v, const std::string& at) { return PlantLink(v, at, false); }},
        PlantCase{"DanglingLink", [](const std::string& v, const std::string& at) { return PlantLink(v + "-new", at, false); }},
        PlantCase{"HardLink", [](const std::string& v, const std::string& at) { return PlantLink(v, at, true); }},
        PlantCase{"Directory",
                  [](const std::string&, const std::string& at) { return std::filesystem::create_directory(at) ? 0 : -1; }}),
    [](const ::testing::TestParamInfo<PlantCase>& info) { return std::string(info.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedTempTest,
    ::testing::Values(
        PlantCase{"SymbolicLink", [](const std::string& v, const std::string& at) { return symlink(v.c_str(), at.c_str()); }},
        PlantCase{"DanglingLink",
                  [](const std::string& v, const std::string& at) { return symlink((v + "-new").c_str(), at.c_str()); }},
        PlantCase{"HardLink", [](const std::string& v, const std::string& at) { return link(v.c_str(), at.c_str()); }},
        PlantCase{"Fifo", [](const std::string&, const std::string& at) { return mkfifo(at.c_str(), 0600); }},
        PlantCase{"Directory", [](const std::string&, const std::string& at) { return mkdir(at.c_str(), 0700); }}),
    [](const ::testing::TestParamInfo<PlantCase>& info) { return std::string(info.param.name); });
#endif

TEST_F(ServiceFileTest, OverlappingProcessesSaveByteExact) {
#ifdef _WIN32
  GTEST_SKIP() << "fork; tests/windows runs overlapping saves in several processes";
#else
  std::vector<pid_t> children;
  for (int p = 0; p < 7; ++p) {
    std::string path = Path(std::string(1, static_cast<char>('B' + p)) + ".prg");
    pid_t child = fork();
    if (child == 0) _exit(SaveRepeatedly(path, static_cast<char>('B' + p), 50) == 0 ? 0 : 1);
    children.push_back(child);
  }
  int ownFailures = SaveRepeatedly(Path("A.prg"), 'A', 50);
  int failedChildren = 0;
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    failedChildren += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
  }
  EXPECT_EQ(ownFailures, 0);
  EXPECT_EQ(failedChildren, 0);
  EXPECT_FALSE(testfiles::FileExists(TempFile()));
#endif
}

TEST_F(ServiceFileTest, OverlappingThreadsSaveByteExact) {
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    std::string path = Path("t" + std::to_string(t) + ".prg");
    threads.emplace_back([&failures, t, path] { failures[t] = SaveRepeatedly(path, static_cast<char>('a' + t), 20); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  EXPECT_FALSE(testfiles::FileExists(TempFile()));
}

}  // namespace

#ifndef _WIN32
// The lock on the temporary file, probed from outside at every read, write
// and delete a save makes.
namespace probe {
std::string g_path;
int g_probes = 0;
int g_unlocked = 0;
praxload::platform::SysCalls g_real;

void Probe() {
  int fd = ::open(g_path.c_str(), O_RDONLY | O_CLOEXEC);
  ++g_probes;
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) ++g_unlocked;
  if (fd >= 0) close(fd);
}
ssize_t Pread(int fd, void* b, size_t n, off_t o) { Probe(); return g_real.pread(fd, b, n, o); }
ssize_t Write(int fd, const void* b, size_t n) { Probe(); return g_real.write(fd, b, n); }
int Unlink(const char* path) { Probe(); return g_real.unlink(path); }
ssize_t Copy(int in, off_t* inAt, int out, off_t* outAt, size_t n, unsigned flags) {
  Probe();
  return g_real.copyFileRange(in, inAt, out, outAt, n, flags);
}
// A clock that moves only when the library sleeps.
uint32_t g_now = 0;
void VirtualSleep(uint32_t ms) { g_now += ms; }
uint32_t VirtualTick() { return g_now; }
}  // namespace probe

#endif

// The POSIX call table probes the lock; tests/windows has Windows' own.
#ifdef _WIN32
class LockTest : public SaveFaultTest {};
#else
class LockTest : public SaveFaultTest {
 protected:
  void SetUp() override {
    SaveFaultTest::SetUp();
    probe::g_path = TempFile() + ".lock";
    probe::g_probes = probe::g_unlocked = 0;
    probe::g_real = praxload::platform::Sys();
  }
  void TearDown() override {
    praxload::platform::RestoreSysCalls();
    SaveFaultTest::TearDown();
  }
};
#endif

TEST_F(LockTest, LockIsHeldFromCopyUntilDelete) {
#ifdef _WIN32
  GTEST_SKIP() << "probes the lock through the POSIX call table";
#else
  CServiceFile file(path_);
  auto& sys = praxload::platform::Sys();
  sys.pread = &probe::Pread;
  sys.write = &probe::Write;
  sys.unlink = &probe::Unlink;
  sys.copyFileRange = &probe::Copy;
  EXPECT_TRUE(file.Save(path_));
  praxload::platform::RestoreSysCalls();
  EXPECT_GT(probe::g_probes, 4);
  EXPECT_EQ(probe::g_unlocked, 0);
#endif
}

#ifndef _WIN32
// Holds the saves' lock as another save of this user would.
int HoldLock(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  return fd >= 0 && flock(fd, LOCK_EX) == 0 ? fd : -1;
}
#endif

// Another save of this user stops (a debugger, SIGSTOP) while it holds the
// lock.
TEST_F(LockTest, StoppedSaveMakesOthersBusyAfterThirtySeconds) {
#ifdef _WIN32
  GTEST_SKIP() << "SIGSTOP and the POSIX call table; tests/windows holds the lock with LockFileEx";
#else
  fflush(nullptr);
  pid_t stopped = fork();
  ASSERT_GE(stopped, 0);
  if (stopped == 0) {
    praxload::platform::Sys().write = [](int fd, const void* b, size_t n) -> ssize_t {
      raise(SIGSTOP);
      return ::write(fd, b, n);
    };
    CServiceFile other(path_);
    other.Save(path_);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(stopped, &status, WUNTRACED), stopped);
  ASSERT_TRUE(WIFSTOPPED(status));
  std::remove(TempFile().c_str());
  CServiceFile file(path_);
  file.SetComment("new");
  probe::g_now = 0;
  seam::SetLockClock(&probe::VirtualSleep, &probe::VirtualTick);
  bool saved = file.Save(path_);
  seam::SetLockClock(nullptr, nullptr);
  kill(stopped, SIGKILL);
  waitpid(stopped, &status, 0);
  EXPECT_FALSE(saved);
  EXPECT_EQ(file.LastSaveFailure(), praxload::SaveFailure::Busy);
  // A wait that ran out is no system error.
  EXPECT_EQ(file.LastSaveErrorNumber(), 0);
  EXPECT_EQ(probe::g_now, 30000u);
  EXPECT_EQ(testfiles::ReadFile(path_), kHeader + data_);
  EXPECT_FALSE(testfiles::FileExists(TempFile()));
  EXPECT_TRUE(file.Save(path_));
#endif
}

// A host's virtual clock paces the protocol, not the wait for another
// process: the save waits in real time for a lock held for 200 ms.
TEST_F(LockTest, HostClockDoesNotShortenTheLockWait) {
#ifdef _WIN32
  GTEST_SKIP() << "fork and flock; tests/windows holds the lock from another thread";
#else
  int holder = HoldLock(probe::g_path);
  ASSERT_GE(holder, 0);
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    usleep(200000);
    _exit(0);
  }
  close(holder);  // the child's copy of the descriptor holds the lock on
  CServiceFile file(path_);
  file.SetComment("new");
  praxload::SetClock(&probe::VirtualSleep, &probe::VirtualTick);
  bool saved = file.Save(path_);
  praxload::SetClock(nullptr, nullptr);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(saved) << praxload::SaveFailureText(file.LastSaveFailure());
#endif
}

// Another program that opened a lock file while others could may hold it:
// a save takes a fresh one instead of waiting on it.
TEST_F(LockTest, LockFileOthersCouldOpenIsReplaced) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX mode bits; tests/windows gives the lock file an open ACL";
#else
  testfiles::WriteFile(probe::g_path, "");
  ASSERT_EQ(chmod(probe::g_path.c_str(), 0644), 0);
  int holder = HoldLock(probe::g_path);
  ASSERT_GE(holder, 0);
  struct stat loose {};
  ASSERT_EQ(fstat(holder, &loose), 0);
  seam::SetLockWaitLimit(200);
  CServiceFile file(path_);
  file.SetComment("new");
  EXPECT_TRUE(file.Save(path_));
  seam::SetLockWaitLimit(0);
  close(holder);
  struct stat now {};
  ASSERT_EQ(lstat(probe::g_path.c_str(), &now), 0);
  EXPECT_NE(now.st_ino, loose.st_ino);
  EXPECT_EQ(now.st_mode & 0777, 0600u);
#endif
}

namespace {

// Someone recovering a failed save opens the temporary file itself.
TEST_F(SaveFaultTest, SaveOfTheTemporaryFileKeepsIt) {
  CServiceFile failed(path_);
  ASSERT_FALSE(failed.Save(Path("no/dir/f.prg")));
  CServiceFile recovered(TempFile(), true);
  recovered.SetCommand("cmd");
  EXPECT_FALSE(recovered.Save(Path("recovered.prg")));
  EXPECT_EQ(testfiles::ReadFile(TempFile()), data_);
}

}  // namespace
