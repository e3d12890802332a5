// Saves in real processes killed at random moments by the signals that end
// a program (SIGKILL, SIGTERM, SIGINT, SIGHUP, SIGXFSZ): the target is the
// old file or the complete new one, and nothing is left beside it. Only
// SIGKILL can land in the moment when an unnamed new file has been linked
// in under a name of its own and is not yet renamed; where the new file
// needs a name of its own, any kill can leave it. Either way the next save
// removes what a killed one left. PRAXLOAD_KILL_ROUNDS sets the number of
// kills per case.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "TestFiles.h"
#include "UnnamedFiles.h"
#include "platform/FileSystem.h"
#include "praxload/ServiceFile.h"

namespace {

namespace seam = praxload::platform::testing;

const int kSignals[] = {SIGKILL, SIGTERM, SIGINT, SIGHUP, SIGXFSZ};

std::string Header(char comment) { return std::string(1, comment) + ":[DL(4)]:00000000-0001FFFF:o:s:d:sp:"; }

int Rounds() {
  const char* text = getenv("PRAXLOAD_KILL_ROUNDS");
  int rounds = text != nullptr ? atoi(text) : 0;
  return rounds > 0 ? rounds : 150;
}

struct KillCase {
  const char* name;
  bool unnamedFiles;
};

void PrintTo(const KillCase& kill, std::ostream* out) { *out << kill.name; }

class SaveKillTest : public ::testing::TestWithParam<KillCase> {
 protected:
  SaveKillTest() : work_(dir_ / "work"), tmp_(dir_ / "tmp"), tmpdir_((std::filesystem::create_directory(tmp_), tmp_)) {
    std::filesystem::create_directory(work_);
    data_ = testfiles::DataArea({2000000, 5000});
    target_ = work_ + "/fw.prg";
    testfiles::WriteFile(target_, Header('A') + data_);
  }

  // Saves the target over itself for ever, switching its comment; inSave
  // is set while a save runs.
  [[noreturn]] void SaveForEver(std::atomic<int>* inSave) {
    seam::DisableUnnamedFiles(!GetParam().unnamedFiles);
    for (int i = 0;; ++i) {
      CServiceFile file(target_);
      file.SetComment(i % 2 == 0 ? "B" : "A");
      inSave->store(1);
      file.Save(target_);
      inSave->store(0);
    }
  }

  testfiles::TempDir dir_;
  std::string work_;
  std::string tmp_;
  testfiles::ScopedTmpdir tmpdir_;
  std::string data_;
  std::string target_;
};

TEST_P(SaveKillTest, TargetIsOldOrNewAndNothingIsLeftBeside) {
  if (GetParam().unnamedFiles && !UnnamedFilesWork(work_)) GTEST_SKIP() << "no unnamed files on this file system";
  void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* inSave = new (shared) std::atomic<int>(0);

  // How long one save takes, to spread the kills over it.
  auto start = std::chrono::steady_clock::now();
  {
    CServiceFile file(target_);
    ASSERT_TRUE(file.Save(target_));
  }
  const long saveMicros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                              .count();
  std::mt19937 random(20261223u);
  std::uniform_int_distribution<long> delay(0, 3 * saveMicros + 1000);

  const int rounds = Rounds();
  int midSave = 0;
  int leftBehind = 0;
  int cleanedUp = 0;
  for (int round = 0; round < rounds; ++round) {
    const int signal = kSignals[round % 5];
    inSave->store(0);
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) SaveForEver(inSave);
    long wait = delay(random);
    timespec pause{wait / 1000000, (wait % 1000000) * 1000};
    nanosleep(&pause, nullptr);
    midSave += inSave->load();
    ASSERT_EQ(kill(child, signal), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "round " << round;

    const std::string content = testfiles::ReadFile(target_);
    ASSERT_TRUE(content == Header('A') + data_ || content == Header('B') + data_)
        << "round " << round << ", signal " << signal << ": target of " << content.size() << " bytes";
    std::set<std::string> entries = testfiles::Entries(work_);
    if (entries.size() > 1) {
      ++cleanedUp;
      if (GetParam().unnamedFiles) {
        EXPECT_EQ(signal, SIGKILL) << "round " << round << ": a held-back signal left a named new file";
      }
      // The next save in this folder removes what the killed one left.
      CServiceFile file(target_);
      ASSERT_TRUE(file.Save(target_));
      entries = testfiles::Entries(work_);
    }
    if (entries != std::set<std::string>{"fw.prg"}) ++leftBehind;
  }
  munmap(shared, sizeof(std::atomic<int>));
  EXPECT_EQ(leftBehind, 0);
  printf("[ kills    ] %s: %d kills (%d during a save of %ld us), %d leftovers removed by the next save, "
         "files left behind: %d\n",
         GetParam().name, rounds, midSave, saveMicros, cleanedUp, leftBehind);
}

INSTANTIATE_TEST_SUITE_P(Kills, SaveKillTest,
                         ::testing::Values(KillCase{"UnnamedNewFile", true}, KillCase{"NamedNewFile", false}),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
