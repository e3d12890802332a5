// A save made to fail at every file operation it makes, once and from then
// on, and cut short by a file size limit at every interesting length: in
// place, to a new name, from a raw image, and where the new file must have
// a name of its own. After each, Save's result and reason say what
// happened, the target is what it was or the complete new file, the
// temporary file holds the whole data area or is gone, no file descriptor
// stays open and a save without faults then works.
#include <errno.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "OpenDescriptors.h"
#include "TestFiles.h"
#include "UnnamedFiles.h"
#include "platform/FileSystem.h"
#ifndef _WIN32
#include "platform/SysCalls.h"
#endif
#include "praxload/ServiceFile.h"

namespace {

namespace seam = praxload::platform::testing;
namespace platform = praxload::platform;

const std::string kOldHeader = "c:[DL(4)]:00000000-0001FFFF:o:s:d:sp:";
const std::string kNewHeader = "new:[DL(4)]:00000000-0001FFFF:o:s:d:sp:";

// How the data area is copied: as this machine's file systems have it,
// by a file system that copies ranges itself (as a network one does on
// its server; faked here through the call table), by one that hands back
// short pieces, or by one that refuses, as across two file systems, so
// that the save copies through a buffer after all.
enum class Copy { AsTheSystemHas, ByTheFileSystem, InShortPieces, RefusedByTheFileSystem };

struct SaveCase {
  const char* name;
  bool rawImage;
  bool inPlace;
  bool unnamedFiles;
  Copy copy = Copy::AsTheSystemHas;
};

#ifndef _WIN32
// The copies by the file system that the save asked for.
int g_systemCopies = 0;
int NetworkFileSystem(int fd, struct statfs* info) {
  int rc = ::fstatfs(fd, info);
  info->f_type = 0x6969;  // NFS
  return rc;
}
ssize_t CountedCopy(int in, off_t* inAt, int out, off_t* outAt, size_t n, unsigned flags) {
  ++g_systemCopies;
  return ::copy_file_range(in, inAt, out, outAt, n, flags);
}
ssize_t ShortCopy(int in, off_t* inAt, int out, off_t* outAt, size_t n, unsigned flags) {
  return CountedCopy(in, inAt, out, outAt, n < 4096 ? n : 4096, flags);
}
ssize_t RefusedCopy(int, off_t*, int, off_t*, size_t, unsigned) {
  errno = EXDEV;
  return -1;
}
#endif

void PrintTo(const SaveCase& save, std::ostream* out) { *out << save.name; }

bool IsPrefix(const std::string& part, const std::string& whole) { return whole.compare(0, part.size(), part) == 0; }

// What a failed save must leave of its temporary file, by its reason.
enum class TempLeft { Nothing, WholeCopy };

TempLeft TempAfter(praxload::SaveFailure failure) {
  using praxload::SaveFailure;
  switch (failure) {
    case SaveFailure::TargetFolderUnusable:
    case SaveFailure::WriteFailed:
    case SaveFailure::DiskFull:
    case SaveFailure::ReplaceFailed: return TempLeft::WholeCopy;
    default: return TempLeft::Nothing;
  }
}

class SaveFaultSweep : public ::testing::TestWithParam<SaveCase> {
 protected:
  SaveFaultSweep()
      : work_(dir_ / "work"), tmp_(dir_ / "tmp"), tmpdir_((std::filesystem::create_directory(tmp_), tmp_)) {
    std::filesystem::create_directory(work_);
    // Larger than two copy blocks, so that a copy can fail halfway.
    data_ = testfiles::DataArea({2200000, 1024, 3000});
    source_ = work_ + (GetParam().rawImage ? "/image.bin" : "/old.prg");
    target_ = GetParam().inPlace ? source_ : work_ + "/new.prg";
    oldBytes_ = GetParam().rawImage ? data_ : kOldHeader + data_;
    newBytes_ = kNewHeader + data_;
  }
  void SetUp() override {
#ifndef _WIN32
    // Windows never has them: there each case runs with a named new file,
    // so that raw images are swept too.
    if (GetParam().unnamedFiles && !UnnamedFilesWork(work_)) GTEST_SKIP() << "no unnamed files on this file system";
#endif
    seam::DisableUnnamedFiles(!GetParam().unnamedFiles);
#ifndef _WIN32
    auto& sys = platform::Sys();
    const Copy copy = GetParam().copy;
    if (copy != Copy::AsTheSystemHas) sys.fstatfs = &NetworkFileSystem;
    if (copy == Copy::ByTheFileSystem) sys.copyFileRange = &CountedCopy;
    if (copy == Copy::InShortPieces) sys.copyFileRange = &ShortCopy;
    if (copy == Copy::RefusedByTheFileSystem) sys.copyFileRange = &RefusedCopy;
#endif
  }
  void TearDown() override {
    seam::ResetFileOps();
    seam::DisableUnnamedFiles(false);
#ifndef _WIN32
    platform::RestoreSysCalls();
#endif
  }

  std::string TempFile() const { return tmp_ + "/~dsttmp.prg"; }

  // The files as they were before any save.
  void Restore() {
    for (const std::string& name : testfiles::Entries(work_)) std::remove((work_ + "/" + name).c_str());
    std::remove(TempFile().c_str());
    testfiles::WriteFile(source_, oldBytes_);
  }

  // Sets the fields that make up kNewHeader, from either starting point.
  static void Edit(CServiceFile& file) {
    file.SetComment("new");
    file.SetCommand("[DL(4)]");
    file.SetAddressRange("0-1FFFF");
    file.SetOrderNumber("o");
    file.SetSWRevision("s");
    file.SetDeviceType("d");
    file.SetSpecials("sp");
  }

  // The file operations of a save without faults; every kind is there.
  uint64_t CountOperations() {
    Restore();
    CServiceFile file(source_, GetParam().rawImage);
    Edit(file);
    seam::ResetFileOps();
#ifndef _WIN32
    g_systemCopies = 0;
#endif
    EXPECT_TRUE(file.Save(target_));
    uint64_t count = seam::FileOpCount(seam::FileOp::Any);
#ifndef _WIN32
    // Each way of copying is what the sweep goes through: both copies of a
    // save that may copy within the system, and in the pieces it is given.
    if (GetParam().copy == Copy::ByTheFileSystem) {
      EXPECT_GE(g_systemCopies, 2);
    } else if (GetParam().copy == Copy::InShortPieces) {
      EXPECT_GE(g_systemCopies, static_cast<int>(2 * data_.size() / 4096));
    }
#endif
    for (seam::FileOp kind : {seam::FileOp::Open, seam::FileOp::Read, seam::FileOp::Write, seam::FileOp::Flush,
                              seam::FileOp::Rename, seam::FileOp::Close, seam::FileOp::Delete, seam::FileOp::Lock,
                              seam::FileOp::Inspect}) {
      EXPECT_GT(seam::FileOpCount(kind), 0u) << "kind " << static_cast<int>(kind);
    }
#ifdef _WIN32
    // Windows has no unnamed files.
    EXPECT_EQ(seam::FileOpCount(seam::FileOp::Rename), 1u);
#else
    EXPECT_EQ(seam::FileOpCount(seam::FileOp::Rename), GetParam().unnamedFiles ? 2u : 1u);
#endif
    EXPECT_EQ(testfiles::ReadFile(target_), newBytes_);
    return count;
  }

  // What a save that returned saved, for the reason given, must have left.
  // cleanupWorked: the fault let a later delete through.
  void ExpectConsistent(bool saved, praxload::SaveFailure failure, bool cleanupWorked, const std::string& context) {
    const bool targetThere = testfiles::FileExists(target_);
    EXPECT_EQ(saved, failure == praxload::SaveFailure::None) << context;
    if (saved) {
      EXPECT_EQ(testfiles::ReadFile(target_), newBytes_) << context;
    } else if (GetParam().inPlace) {
      EXPECT_EQ(testfiles::ReadFile(target_), oldBytes_) << context;
    } else {
      EXPECT_FALSE(targetThere) << context;
    }
    if (!GetParam().inPlace) {
      EXPECT_EQ(testfiles::ReadFile(source_), oldBytes_) << context;
    }

    const std::string why = context + " (" + praxload::SaveFailureText(failure) + ")";
    if (testfiles::FileExists(TempFile())) {
      std::string temp = testfiles::ReadFile(TempFile());
      // A partial copy stays only where its delete failed too.
      bool partialAllowed = !cleanupWorked && TempAfter(failure) == TempLeft::Nothing;
      EXPECT_TRUE(temp == data_ || (partialAllowed && IsPrefix(temp, data_)))
          << why << ": temporary file holds " << temp.size() << " bytes";
      if (!saved && cleanupWorked) {
        EXPECT_EQ(TempAfter(failure), TempLeft::WholeCopy) << why;
      }
    } else {
      EXPECT_FALSE(!saved && TempAfter(failure) == TempLeft::WholeCopy) << why << ": temporary file gone";
    }
    if (cleanupWorked) {
      std::set<std::string> expected{source_.substr(work_.size() + 1)};
      if (targetThere) expected.insert(target_.substr(work_.size() + 1));
      EXPECT_EQ(testfiles::Entries(work_), expected) << why;
    }
  }

  // The object after its save: reading the target, or its own file as before.
  void ExpectObject(CServiceFile& file, bool saved, const std::string& context) {
    if (saved) {
      EXPECT_EQ(file.Filename(), target_) << context;
      return;
    }
    EXPECT_EQ(file.Filename(), source_) << context;
    EXPECT_EQ(file.Comment(), "new") << context;
    file.SeekToData();
    std::string head;
    for (size_t i = 0; i < 64; ++i) head.push_back(static_cast<char>(file.ReadByte()));
    EXPECT_EQ(head, data_.substr(0, 64)) << context;
  }

  // A save without faults after the failed one.
  void ExpectSaveWorks(const std::string& context) {
    CServiceFile again(GetParam().inPlace ? target_ : source_, GetParam().rawImage);
    if (GetParam().inPlace && testfiles::ReadFile(target_) == newBytes_) return;
    Edit(again);
    EXPECT_TRUE(again.Save(target_)) << context << ": no save after the fault";
    EXPECT_EQ(testfiles::ReadFile(target_), newBytes_) << context;
    EXPECT_FALSE(testfiles::FileExists(TempFile())) << context;
  }

  testfiles::TempDir dir_;
  std::string work_;
  std::string tmp_;
  testfiles::ScopedTmpdir tmpdir_;
  std::string data_;
  std::string source_;
  std::string target_;
  std::string oldBytes_;
  std::string newBytes_;
};

TEST_P(SaveFaultSweep, EveryFaultPointLeavesOldOrCompleteNewFile) {
  const uint64_t points = CountOperations();
  const size_t descriptors = OpenDescriptors();
  uint64_t tried = 0;
  std::map<praxload::SaveFailure, int> reasons;
  for (seam::FaultMode mode : {seam::FaultMode::Once, seam::FaultMode::FromThenOn}) {
    for (uint64_t k = 1; k <= points; ++k) {
      const bool once = mode == seam::FaultMode::Once;
      const std::string context = std::string(GetParam().name) + (once ? ", once" : ", from then on") +
                                  ", operation " + std::to_string(k) + " of " + std::to_string(points);
      Restore();
      bool saved = false;
      praxload::SaveFailure failure = praxload::SaveFailure::None;
      {
        CServiceFile file(source_, GetParam().rawImage);
        Edit(file);
        seam::ResetFileOps();
        seam::FailFileOp(seam::FileOp::Any, k, EIO, mode);
        saved = file.Save(target_);
        EXPECT_GE(seam::FaultsFired(), 1u) << context;
        seam::ResetFileOps();
        failure = file.LastSaveFailure();
        if (!saved) ++reasons[failure];
        ExpectObject(file, saved, context);
      }
      ++tried;
      EXPECT_EQ(OpenDescriptors(), descriptors) << context << ": a file descriptor stayed open";
      ExpectConsistent(saved, failure, once, context);
      ExpectSaveWorks(context);
    }
  }
  printf("[ sweep    ] %s: %llu file operations, %llu fault points tried; failed as", GetParam().name,
         static_cast<unsigned long long>(points), static_cast<unsigned long long>(tried));
  for (const auto& reason : reasons) printf(" %s %d,", praxload::SaveFailureText(reason.first), reason.second);
  printf("\n");
  // Each stage of the save was reached by some fault.
  for (praxload::SaveFailure expected : {praxload::SaveFailure::TempFolderUnusable, praxload::SaveFailure::TempCopyFailed,
                                         praxload::SaveFailure::TargetFolderUnusable, praxload::SaveFailure::WriteFailed,
                                         praxload::SaveFailure::ReplaceFailed}) {
    EXPECT_GT(reasons[expected], 0) << praxload::SaveFailureText(expected);
  }
}

// The order that makes a save durable, from the log of file operations:
// the new file's data written, the file flushed, published under the
// target's name, then (on POSIX) the folder flushed. Writes are shown once
// per run.
TEST_P(SaveFaultSweep, NewFileIsWrittenFlushedPublishedThenItsFolderFlushed) {
  Restore();
  CServiceFile file(source_, GetParam().rawImage);
  Edit(file);
  platform::FileInfo folder;
  ASSERT_TRUE(platform::StatPath(work_, folder));
  seam::LogFileOps(true);
  ASSERT_TRUE(file.Save(target_)) << praxload::SaveFailureText(file.LastSaveFailure());
  const std::vector<seam::LoggedFileOp> log = seam::FileOpLog();
  seam::LogFileOps(false);
  ASSERT_EQ(testfiles::ReadFile(target_), newBytes_);

  // The new file is the one that was published.
  auto published = std::find_if(log.begin(), log.end(),
                                [](const seam::LoggedFileOp& op) { return op.kind == seam::FileOp::Rename; });
  ASSERT_NE(published, log.end()) << "nothing published";
  auto on = [](const seam::LoggedFileOp& op, uint64_t device, uint64_t inode) {
    return op.device == device && op.inode == inode;
  };
  std::string order;
  for (const seam::LoggedFileOp& op : log) {
    const char* step = nullptr;
    if (on(op, published->device, published->inode)) {
      if (op.kind == seam::FileOp::Write) step = "write";
      if (op.kind == seam::FileOp::Flush) step = "flush";
      if (op.kind == seam::FileOp::Rename) step = "publish";
    } else if (op.kind == seam::FileOp::Flush) {
      step = on(op, folder.device, folder.inode) ? "flush-folder" : "flush-other";
    }
    if (step == nullptr || (order.size() >= 5 && order.compare(order.size() - 5, 5, "write") == 0 &&
                            std::string(step) == "write")) {
      continue;
    }
    order += order.empty() ? step : std::string(" ") + step;
  }
#ifdef _WIN32
  // FlushFileBuffers, then MoveFileExW written through (or the fallbacks
  // for a target held open); Windows has no folder to flush.
  EXPECT_EQ(order, "write flush publish");
#else
  // An unnamed file is linked in under a name of its own, then renamed.
  EXPECT_EQ(order, GetParam().unnamedFiles ? "write flush publish publish flush-folder" : "write flush publish flush-folder");
#endif
}

TEST_P(SaveFaultSweep, FileSizeLimitLeavesOldOrCompleteNewFile) {
#ifdef _WIN32
  GTEST_SKIP() << "RLIMIT_FSIZE and fork; Windows has no per-process file size limit";
#else
  const uint64_t header = kNewHeader.size();
  const uint64_t data = data_.size();
  std::vector<uint64_t> limits = {0,        1,        header - 1,        header,          header + 1,
                                  data / 2, data - 1, data,              data + 1,        header + data / 2,
                                  header + data - 1,  header + data,     header + data + 1};
  std::sort(limits.begin(), limits.end());
  limits.erase(std::unique(limits.begin(), limits.end()), limits.end());
  for (uint64_t limit : limits) {
    const std::string context = std::string(GetParam().name) + ", file size limit " + std::to_string(limit);
    Restore();
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(SIGXFSZ, SIG_IGN);
      seam::DisableUnnamedFiles(!GetParam().unnamedFiles);
      rlimit cut{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      if (setrlimit(RLIMIT_FSIZE, &cut) != 0) _exit(3);
      CServiceFile file(source_, GetParam().rawImage);
      Edit(file);
      bool saved = file.Save(target_);
      _exit(saved ? 1 : file.LastSaveFailure() == praxload::SaveFailure::DiskFull ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << context << ": the save crashed, signal " << WTERMSIG(status);
    ASSERT_LE(WEXITSTATUS(status), 2) << context;
    const bool saved = WEXITSTATUS(status) == 1;
    // The temporary file takes the data area, the target header and data.
    EXPECT_EQ(saved, limit >= header + data) << context;
    praxload::SaveFailure failure = saved ? praxload::SaveFailure::None
                                    : limit >= data ? praxload::SaveFailure::DiskFull
                                                    : praxload::SaveFailure::TempCopyFailed;
    if (limit >= data && !saved) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << context << ": not reported as disk full";
    }
    ExpectConsistent(saved, failure, true, context);
    ExpectSaveWorks(context);
  }
  printf("[ sweep    ] %s: %zu file size limits tried\n", GetParam().name, limits.size());
#endif
}

const SaveCase kSaveCases[] = {
    {"InPlace", false, true, true},
    {"NewName", false, false, true},
    {"RawImageNewName", true, false, true},
    {"RawImageInPlace", true, true, true},
    {"InPlaceNamedNewFile", false, true, false},
    {"NewNameNamedNewFile", false, false, false},
#ifndef _WIN32
    {"InPlaceCopiedByTheFileSystem", false, true, true, Copy::ByTheFileSystem},
    {"RawImageNewNameCopiedByTheFileSystem", true, false, true, Copy::ByTheFileSystem},
    {"NewNameCopiedInShortPieces", false, false, true, Copy::InShortPieces},
    {"InPlaceCopyRefusedByTheFileSystem", false, true, true, Copy::RefusedByTheFileSystem},
#endif
};

INSTANTIATE_TEST_SUITE_P(Saves, SaveFaultSweep, ::testing::ValuesIn(kSaveCases),
                         [](const ::testing::TestParamInfo<SaveCase>& info) { return std::string(info.param.name); });

}  // namespace
