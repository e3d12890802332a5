// Why a save failed, and what each kind of failure leaves behind: a source
// that changes under the save, a partial temporary copy, a full disk, a
// target name at the system's limit, files left by a save that was cut off.
#include <errno.h>
#ifndef _WIN32
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>

#include "Fixture.h"
#include "platform/FileSystem.h"
#ifndef _WIN32
#include "platform/SysCalls.h"
#endif

namespace {

namespace seam = praxload::platform::testing;
using praxload::SaveFailure;


class SaveReasonTest : public ServiceFileTest {
 protected:
  void SetUp() override {
    // Larger than one copy block, so that a change can fall between reads.
    data_ = testfiles::DataArea({1200000, 3000});
    path_ = File("f.prg", kHeader + data_);
  }
  void TearDown() override {
#ifndef _WIN32
    praxload::platform::RestoreSysCalls();
#endif
    seam::ResetFileOps();
    seam::DisableUnnamedFiles(false);
  }

  void ExpectFailure(CServiceFile& file, const std::string& target, SaveFailure failure, int error) {
    EXPECT_FALSE(file.Save(target));
    EXPECT_EQ(file.LastSaveFailure(), failure) << praxload::SaveFailureText(file.LastSaveFailure());
    EXPECT_EQ(file.LastSaveErrorNumber(), error) << strerror(file.LastSaveErrorNumber());
    EXPECT_EQ(testfiles::ReadFile(path_), kHeader + data_);
  }

  std::string data_;
  std::string path_;
};

TEST_F(SaveReasonTest, EachRefusalGivesItsReason) {
  CServiceFile file(path_);
  file.SetComment("ends\\");
  ExpectFailure(file, path_, SaveFailure::FieldNotSavable, 0);
  file.SetComment(std::string(2100, 'x'));
  ExpectFailure(file, path_, SaveFailure::HeaderTooLong, 0);
  file.SetComment("new");
  ExpectFailure(file, Path("missing/f.prg"), SaveFailure::TargetFolderUnusable, ENOENT);
  ExpectFailure(file, Path("f.prg/inside"), SaveFailure::TargetFolderUnusable, ENOTDIR);
  ExpectFailure(file, Path(""), SaveFailure::TargetFolderUnusable, EISDIR);
  ExpectFailure(file, dir_.path(), SaveFailure::TargetFolderUnusable, EISDIR);
  ExpectFailure(file, TempFile(), SaveFailure::TargetIsTempFile, 0);
  ExpectFailure(file, TempFile() + ".lock", SaveFailure::TargetIsTempFile, 0);
#ifndef _WIN32
  // The folder is there and writable: the name is what is wrong.
  const size_t longest = static_cast<size_t>(pathconf(dir_.path().c_str(), _PC_NAME_MAX));
  ExpectFailure(file, Path(std::string(longest + 1, 'n')), SaveFailure::TargetFolderUnusable, ENAMETOOLONG);
#endif
  ASSERT_TRUE(file.Save(path_));
  EXPECT_EQ(file.LastSaveFailure(), SaveFailure::None);
  EXPECT_EQ(file.LastSaveErrorNumber(), 0);
  EXPECT_STREQ(praxload::SaveFailureText(SaveFailure::DiskFull), "disk full");
}

// A file opened as a service file whose header is not whole: no field was
// read and the data area's start is unknown, so a save (in place or not,
// with a Command set or not) would write something else than this file
// with new fields. It is refused and touches nothing; as a raw image the
// whole file saves.
struct NotServiceFileCase {
  const char* name;
  std::string bytes;
  uint64_t sparseLength;  // grown to this many bytes without writing them
};

void PrintTo(const NotServiceFileCase& c, std::ostream* out) { *out << c.name; }

class NotAServiceFileTest : public SaveReasonTest, public ::testing::WithParamInterface<NotServiceFileCase> {};

TEST_P(NotAServiceFileTest, SaveIsRefusedAndTouchesNothing) {
  const std::string path = File("x.prg", GetParam().bytes);
  if (GetParam().sparseLength != 0) std::filesystem::resize_file(path, GetParam().sparseLength);
  const auto size = std::filesystem::file_size(path);
  const auto time = std::filesystem::last_write_time(path);
  const std::set<std::string> entries = testfiles::Entries(dir_.path());
  for (const bool commandSet : {false, true}) {
    for (const std::string& target : {path, Path("out.prg")}) {
      CServiceFile file(path);
      ASSERT_FALSE(file.IsValid());
      if (commandSet) file.SetCommand("[DL(4)]");
      EXPECT_FALSE(file.Save(target)) << target;
      EXPECT_EQ(file.LastSaveFailure(), SaveFailure::NotAServiceFile) << praxload::SaveFailureText(file.LastSaveFailure());
      EXPECT_EQ(file.LastSaveErrorNumber(), 0);
      EXPECT_EQ(file.Filename(), path);
    }
  }
  EXPECT_EQ(std::filesystem::file_size(path), size);
  EXPECT_EQ(std::filesystem::last_write_time(path), time);
  if (GetParam().sparseLength == 0) {
    EXPECT_EQ(testfiles::ReadFile(path), GetParam().bytes);
  }
  EXPECT_EQ(testfiles::Entries(dir_.path()), entries);
  EXPECT_FALSE(testfiles::FileExists(TempFile()));
  if (GetParam().sparseLength != 0) return;
  CServiceFile image(path, true);
  image.SetCommand("[DL(4)]");
  ASSERT_TRUE(image.Save(Path("out.prg"))) << praxload::SaveFailureText(image.LastSaveFailure());
  EXPECT_EQ(testfiles::ReadFile(Path("out.prg")), ":[DL(4)]::::::" + GetParam().bytes);
}

// Six terminators, then none up to byte 2048; 3010 bytes in all.
std::string NoSeventhTerminatorInTime() {
  std::string bytes = "a:[DL(4)]:0-1:b:c:d";
  bytes.resize(2100, 'x');
  bytes += ':';
  bytes.resize(3010, 'y');
  return bytes;
}

const NotServiceFileCase kNotServiceFiles[] = {
    {"IncompleteHeader", "a:[DL(4)]:0-1:b:c", 0},
    {"NoSeventhTerminatorWithin2048Bytes", NoSeventhTerminatorInTime(), 0},
#ifndef _WIN32
    // Its fields are not read: PraxFileSize() could not tell the data area.
    {"DataAreaTooLarge", "a:[DL(4)]:0-1:b:c:d:e:", (1ull << 31) + 64},
#endif
};

INSTANTIATE_TEST_SUITE_P(Headers, NotAServiceFileTest, ::testing::ValuesIn(kNotServiceFiles),
                         [](const ::testing::TestParamInfo<NotServiceFileCase>& info) { return std::string(info.param.name); });

TEST_F(SaveReasonTest, UnusableTemporaryFolderIsNamedAsSuch) {
  testfiles::ScopedTmpdir missing(Path("no-such-folder"));
  CServiceFile file(path_);
  ExpectFailure(file, path_, SaveFailure::TempFolderUnusable, ENOENT);
}

// A failed write into the temporary file leaves no partial copy behind.
TEST_F(SaveReasonTest, PartialTemporaryCopyIsRemoved) {
  CServiceFile file(path_);
  file.SetComment("new");
  seam::FailFileOp(seam::FileOp::Write, 1, ENOSPC, seam::FaultMode::Once);
  ExpectFailure(file, Path("g.prg"), SaveFailure::TempCopyFailed, ENOSPC);
  EXPECT_FALSE(testfiles::FileExists(TempFile()));
  EXPECT_FALSE(testfiles::FileExists(Path("g.prg")));
}

// The POSIX call table changes the source between two reads (or copies
// within the system); on Windows
// SourceThatChangedBeforeTheSaveIsRefused stands for these.
#ifndef _WIN32
// The source is changed by another program while its data area is copied.
struct ChangeCase {
  const char* name;
  std::function<void(const std::string& path, size_t size)> change;
};

void PrintTo(const ChangeCase& change, std::ostream* out) { *out << change.name; }

ChangeCase g_change;
std::string g_changed;
size_t g_changedSize = 0;
int g_reads = 0;
ssize_t ChangingPread(int fd, void* buffer, size_t count, off_t offset) {
  if (++g_reads == 2) g_change.change(g_changed, g_changedSize);
  return ::pread(fd, buffer, count, offset);
}
// A copy within the system, in short pieces as it may come.
ssize_t ChangingCopy(int in, off_t* inOffset, int out, off_t* outOffset, size_t count, unsigned flags) {
  if (++g_reads == 2) g_change.change(g_changed, g_changedSize);
  return ::copy_file_range(in, inOffset, out, outOffset, count < 65536 ? count : 65536, flags);
}

class SourceChangeTest : public SaveReasonTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(SourceChangeTest, SaveFailsAndTouchesNothing) {
  for (bool raw : {false, true}) {
    testfiles::WriteFile(path_, kHeader + data_);
    CServiceFile file(path_, raw);
    file.SetComment("new");
    file.SetCommand("cmd");
    g_change = GetParam();
    g_changed = path_;
    g_changedSize = kHeader.size() + data_.size();
    g_reads = 0;
    praxload::platform::Sys().pread = &ChangingPread;
    praxload::platform::Sys().copyFileRange = &ChangingCopy;
    std::string target = Path("g.prg");
    EXPECT_FALSE(file.Save(target)) << (raw ? "raw image" : "service file");
    praxload::platform::RestoreSysCalls();
    EXPECT_EQ(file.LastSaveFailure(), SaveFailure::SourceChanged) << (raw ? "raw image" : "service file");
    EXPECT_FALSE(testfiles::FileExists(target));
    EXPECT_FALSE(testfiles::FileExists(TempFile()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SourceChangeTest,
    ::testing::Values(ChangeCase{"Truncated", [](const std::string& p, size_t n) { truncate(p.c_str(), n / 3); }},
                      ChangeCase{"Grown", [](const std::string& p, size_t n) { truncate(p.c_str(), n + 10); }},
                      ChangeCase{"Emptied", [](const std::string& p, size_t) { truncate(p.c_str(), 0); }},
                      ChangeCase{"OverwrittenInPlace",
                                 [](const std::string& p, size_t n) {
                                   int fd = open(p.c_str(), O_WRONLY);
                                   timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
                                   (void)!pwrite(fd, "XXXX", 4, static_cast<off_t>(n - 100));
                                   futimens(fd, later);
                                   close(fd);
                                 }}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });
#endif

// Another process truncates the source at a random moment of the save: a
// save that reports success wrote the whole data area as opened.
TEST_F(SaveReasonTest, SourceTruncatedByAnotherProcessIsNeverSavedTorn) {
#ifdef _WIN32
  GTEST_SKIP() << "fork and truncate";
#else
  const std::string big = testfiles::DataArea({8000000});
  const std::string target = Path("g.prg");
  int saved = 0;
  int refused = 0;
  for (int round = 0; round < 20; ++round) {
    testfiles::WriteFile(path_, kHeader + big);
    std::remove(target.c_str());
    CServiceFile file(path_);
    file.SetComment("new");
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      usleep(static_cast<useconds_t>(round * 500));
      _exit(truncate(path_.c_str(), static_cast<off_t>(round * 400000)) == 0 ? 0 : 1);
    }
    if (file.Save(target)) {
      ++saved;
      EXPECT_EQ(testfiles::ReadFile(target), kNewHeader + big) << "round " << round;
    } else {
      ++refused;
      EXPECT_EQ(file.LastSaveFailure(), SaveFailure::SourceChanged) << "round " << round;
      EXPECT_FALSE(testfiles::FileExists(target));
    }
    int status = 0;
    waitpid(child, &status, 0);
  }
  printf("[ changes  ] source truncated during 20 saves: %d saved whole, %d refused\n", saved, refused);
#endif
}

// A file that grew between opening and saving is still saved as opened.
TEST_F(SaveReasonTest, SourceThatChangedBeforeTheSaveIsRefused) {
  CServiceFile file(path_);
  testfiles::WriteFile(path_, kHeader + data_ + "more");
  file.SetComment("new");
  EXPECT_FALSE(file.Save(Path("g.prg")));
  EXPECT_EQ(file.LastSaveFailure(), SaveFailure::SourceChanged);
  // Parsed again, the object knows the file as it is now.
  ASSERT_TRUE(file.IsValid());
  file.SetComment("new");
  EXPECT_TRUE(file.Save(Path("g.prg")));
}

// Two objects read one file; then the path comes to name another file, or
// the file itself changes. A save in place from the second would lose
// what changed, so it is refused and touches nothing; a save to another
// path goes on as before.
struct ReplacedCase {
  const char* name;
  std::function<void(const std::string& path, const std::string& folder)> replace;
  // The target as the second object names it, from the source's path.
  std::function<std::string(const std::string& path, const std::string& folder)> target;
  // The file opened is still there (IsValid() takes it as it is now).
  bool sameFile = false;
};

void PrintTo(const ReplacedCase& replaced, std::ostream* out) { *out << replaced.name; }

class ReplacedSourceTest : public SaveReasonTest, public ::testing::WithParamInterface<ReplacedCase> {};

void SavedInPlaceByAnother(const std::string& path, const std::string&) {
  CServiceFile first(path);
  first.SetSWRevision("A");
  ASSERT_TRUE(first.Save(path));
}

std::string SamePath(const std::string& path, const std::string&) { return path; }

TEST_P(ReplacedSourceTest, SaveInPlaceIsRefusedAndSavingElsewhereWorks) {
  CServiceFile second(path_);
  GetParam().replace(path_, dir_.path());
  const bool there = testfiles::FileExists(path_);
  const std::string now = there ? testfiles::ReadFile(path_) : std::string();
  const std::set<std::string> entries = testfiles::Entries(dir_.path());
  second.SetComment("B");
  seam::ResetFileOps();
  EXPECT_FALSE(second.Save(GetParam().target(path_, dir_.path())));
  EXPECT_EQ(second.LastSaveFailure(), SaveFailure::SourceChanged) << praxload::SaveFailureText(second.LastSaveFailure());
  // Refused before anything is read or written: a refusal found only at
  // the replace would have copied the data area first.
  EXPECT_EQ(seam::FileOpCount(seam::FileOp::Read), 0u);
  EXPECT_EQ(seam::FileOpCount(seam::FileOp::Write), 0u);
  EXPECT_EQ(second.LastSaveErrorNumber(), 0) << strerror(second.LastSaveErrorNumber());
  EXPECT_EQ(testfiles::FileExists(path_), there);
  if (there) {
    EXPECT_EQ(testfiles::ReadFile(path_), now);
  }
  EXPECT_EQ(testfiles::Entries(dir_.path()), entries);
  EXPECT_FALSE(testfiles::FileExists(TempFile()));
  EXPECT_EQ(second.Filename(), path_);
  // Parsed again, it is still the file it opened, not the one there now.
  second.IsValid();
  second.SetComment("B");
  EXPECT_EQ(second.Save(path_), GetParam().sameFile);
}

const ReplacedCase kReplacedCases[] = {ReplacedCase{"AnotherObjectSavedInPlace", &SavedInPlaceByAnother, &SamePath},
                      ReplacedCase{"AnotherSavedAndThePathIsSpelledOtherwise", &SavedInPlaceByAnother,
                                   [](const std::string&, const std::string& folder) { return folder + "/./f.prg"; }},
#ifdef _WIN32
                      ReplacedCase{"AnotherSavedAndThePathIsInOtherCase", &SavedInPlaceByAnother,
                                   [](const std::string&, const std::string& folder) { return folder + "/F.PRG"; }},
#else
                      ReplacedCase{"FileRenamedOverThePath",
                                   [](const std::string& path, const std::string& folder) {
                                     testfiles::WriteFile(folder + "/n.prg", kNewHeader + "other");
                                     ASSERT_EQ(std::rename((folder + "/n.prg").c_str(), path.c_str()), 0);
                                   },
                                   &SamePath},
                      ReplacedCase{"FileRemoved", [](const std::string& path, const std::string&) { std::remove(path.c_str()); },
                                   &SamePath},
#endif
                      ReplacedCase{"FileRewrittenWhereItIs",
                                   [](const std::string& path, const std::string&) {
                                     testfiles::WriteFile(path, kNewHeader + "shorter");
                                   },
                                   &SamePath, true}};

INSTANTIATE_TEST_SUITE_P(Replaced, ReplacedSourceTest, ::testing::ValuesIn(kReplacedCases),
                         [](const ::testing::TestParamInfo<ReplacedCase>& info) { return std::string(info.param.name); });

// A second edit lands while a save in place replaces the file. Another
// save in place of the file takes the same lock on it, whatever its user
// or temporary folder, so even exactly between the first one's last check
// and its rename it waits (here it gives up at once: its lock waits run on
// a clock that only its own sleeps move) and says busy. A program that
// takes no lock, changing the file while the new one is written and
// flushed, is caught by the check made again at the rename. No edit
// reported saved is ever lost.
namespace between {
uint32_t g_now = 0;
void VirtualSleep(uint32_t ms) { g_now += ms; }
uint32_t VirtualTick() { return g_now; }

// B's save in place of path; whether it says saved.
bool SaveB(const std::string& path) {
  seam::SetLockClock(&VirtualSleep, &VirtualTick);
  CServiceFile other(path);
  other.SetComment("B");
  const bool saved = other.Save(path);
  seam::SetLockClock(nullptr, nullptr);
  EXPECT_TRUE(saved || other.LastSaveFailure() == SaveFailure::Busy) << praxload::SaveFailureText(other.LastSaveFailure());
  return saved;
}
}  // namespace between

struct BetweenCase {
  const char* name;
  // The second edit: B's comment over the source's header, or a whole file;
  // true when it reports its edit saved.
  std::function<bool(const std::string& path, const std::string& folder)> edit;
  // Where: just before this first operation of the save.
  seam::FileOp at;
  bool firstSaves;
};

void PrintTo(const BetweenCase& between, std::ostream* out) { *out << between.name; }

class SecondEditTest : public SaveReasonTest, public ::testing::WithParamInterface<BetweenCase> {};

TEST_P(SecondEditTest, NoEditReportedSavedIsLost) {
  const std::string other = "B:cmd:0-1:o:s:d:sp:other";
  CServiceFile first(path_);
  first.SetComment("A");
  bool secondSaved = false;
  seam::RunBeforeFileOp(GetParam().at, 1, [&] { secondSaved = GetParam().edit(path_, dir_.path()); });
  const bool firstSaved = first.Save(path_);
  seam::ResetFileOps();
  EXPECT_EQ(firstSaved, GetParam().firstSaves) << praxload::SaveFailureText(first.LastSaveFailure());
  EXPECT_FALSE(firstSaved && secondSaved) << "both said saved: one edit is lost";
  const std::string now = testfiles::ReadFile(path_);
  if (firstSaved) {
    EXPECT_EQ(now, "A:cmd:0-1:o:s:d:sp:" + data_);
  } else {
    EXPECT_EQ(first.LastSaveFailure(), SaveFailure::SourceChanged);
    EXPECT_EQ(first.LastSaveErrorNumber(), 0);
    EXPECT_TRUE(now == other || now == "B:cmd:0-1:o:s:d:sp:" + data_) << now.substr(0, 40);
  }
  EXPECT_EQ(testfiles::Entries(dir_.path()), (std::set<std::string>{"f.prg", "tmp"}));
  EXPECT_FALSE(testfiles::FileExists(TempFile()));
}

const BetweenCase kBetweenCases[] = {
    {"AnotherObjectSavesInPlace", [](const std::string& path, const std::string&) { return between::SaveB(path); },
     seam::FileOp::Rename, true},
#ifndef _WIN32
    {"AnotherProcessWithItsOwnTmpdirSavesInPlace",
     [](const std::string& path, const std::string& folder) {
       const std::string tmp = folder + "/tmp-b";
       std::filesystem::create_directory(tmp);
       fflush(nullptr);
       pid_t child = fork();
       if (child == 0) {
         setenv("TMPDIR", tmp.c_str(), 1);
         _exit(between::SaveB(path) ? 0 : 1);
       }
       int status = 0;
       waitpid(child, &status, 0);
       std::filesystem::remove_all(tmp);
       return WIFEXITED(status) && WEXITSTATUS(status) == 0;
     },
     seam::FileOp::Rename, true},
    {"ProgramWithoutTheLockRenamesItsFileOverThePath",
     [](const std::string& path, const std::string& folder) {
       testfiles::WriteFile(folder + "/n.prg", "B:cmd:0-1:o:s:d:sp:other");
       return std::rename((folder + "/n.prg").c_str(), path.c_str()) == 0;
     },
     seam::FileOp::Flush, false},
#endif
    {"ProgramRewritesTheFileWhereItIs",
     [](const std::string& path, const std::string&) {
       testfiles::WriteFile(path, "B:cmd:0-1:o:s:d:sp:other");
       return true;
     },
     seam::FileOp::Flush, false},
};

INSTANTIATE_TEST_SUITE_P(DuringTheReplace, SecondEditTest, ::testing::ValuesIn(kBetweenCases),
                         [](const ::testing::TestParamInfo<BetweenCase>& info) { return std::string(info.param.name); });

TEST_F(SaveReasonTest, ReplacedSourceSavesToAnotherPathAsOpened) {
  CServiceFile second(path_);
  SavedInPlaceByAnother(path_, dir_.path());
  second.SetComment("B");
  ASSERT_TRUE(second.Save(Path("g.prg"))) << praxload::SaveFailureText(second.LastSaveFailure());
  EXPECT_EQ(testfiles::ReadFile(Path("g.prg")), "B:cmd:0-1:o:s:d:sp:" + data_);
  EXPECT_EQ(testfiles::ReadFile(path_), "c:cmd:0-1:o:A:d:sp:" + data_);
  // Now reading g.prg, it saves in place again.
  EXPECT_TRUE(second.Save(Path("g.prg")));
}

// No system call failed behind these, so no error number is given, also
// where an earlier call left one in errno (the default temporary folder's
// mkdir finds it there: EEXIST).
TEST_F(SaveReasonTest, ChangedSourceGivesNoStaleErrorNumber) {
#ifdef _WIN32
  GTEST_SKIP() << "the /tmp/praxload-<uid> folder is POSIX";
#else
  testfiles::ScopedTmpdir keep("x");
  unsetenv("TMPDIR");
  ASSERT_FALSE(CServiceFile::GetTempFilename().empty());
  CServiceFile file(path_);
  testfiles::WriteFile(path_, kHeader + data_ + "more");
  errno = 0;
  EXPECT_FALSE(file.Save(Path("g.prg")));
  EXPECT_EQ(file.LastSaveFailure(), SaveFailure::SourceChanged);
  EXPECT_EQ(file.LastSaveErrorNumber(), 0) << strerror(file.LastSaveErrorNumber());
#endif
}

// A link put at the target after the path was walked is not followed: the
// save refuses it as unsafe, and no error number stands for it.
TEST_F(SaveReasonTest, LinkRacedInAtTheTargetIsRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links are a stub under Wine, and the POSIX call table";
#else
  static std::string s_target;
  static std::string s_victim;
  static bool s_planted = false;
  s_target = Path("g.prg");
  s_victim = File("victim", "precious");
  s_planted = false;
  // At the first write (or copy), into the temporary copy.
  praxload::platform::Sys().write = [](int fd, const void* b, size_t n) -> ssize_t {
    if (!s_planted) s_planted = symlink(s_victim.c_str(), s_target.c_str()) == 0;
    return ::write(fd, b, n);
  };
  praxload::platform::Sys().copyFileRange = [](int in, off_t* inAt, int out, off_t* outAt, size_t n,
                                               unsigned flags) -> ssize_t {
    if (!s_planted) s_planted = symlink(s_victim.c_str(), s_target.c_str()) == 0;
    return ::copy_file_range(in, inAt, out, outAt, n, flags);
  };
  CServiceFile file(path_);
  file.SetComment("new");
  EXPECT_FALSE(file.Save(s_target));
  praxload::platform::RestoreSysCalls();
  ASSERT_TRUE(s_planted);
  EXPECT_EQ(file.LastSaveFailure(), SaveFailure::UnsafeTargetLink) << praxload::SaveFailureText(file.LastSaveFailure());
  EXPECT_EQ(file.LastSaveErrorNumber(), 0) << strerror(file.LastSaveErrorNumber());
  EXPECT_EQ(testfiles::ReadFile(s_victim), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(s_target));
#endif
}

TEST_F(SaveReasonTest, LongestNamesSave) {
#ifdef _WIN32
  GTEST_SKIP() << "pathconf; Windows names hold 255 UTF-16 units";
#else
  const size_t longest = static_cast<size_t>(pathconf(dir_.path().c_str(), _PC_NAME_MAX));
  ASSERT_GE(longest, 14u);
  for (bool unnamed : {true, false}) {
    seam::DisableUnnamedFiles(!unnamed);
    std::string name = std::string(longest - 4, unnamed ? 'u' : 'n') + ".prg";
    CServiceFile file(path_);
    file.SetComment("new");
    ASSERT_TRUE(file.Save(Path(name))) << praxload::SaveFailureText(file.LastSaveFailure());
    EXPECT_EQ(testfiles::ReadFile(Path(name)), kNewHeader + data_);
    // Saved again over itself.
    EXPECT_TRUE(file.Save(Path(name)));
  }
  printf("[ names    ] a target name of %zu characters saves\n", longest);
  EXPECT_EQ(testfiles::Entries(dir_.path()).size(), 4u);
#endif
}

// Extended attributes of the user's namespace and the access ACL go over
// to the new file.
TEST_F(SaveReasonTest, ExtendedAttributesAreCarriedOver) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux xattrs; Windows carries the ACL and attributes (tests/windows)";
#else
  if (setxattr(path_.c_str(), "user.origin", "lab", 3, 0) != 0) GTEST_SKIP() << "no user xattrs here: " << strerror(errno);
  // An ACL with a named user: version 2, then (tag, permissions, id).
  struct Entry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
  };
  struct {
    uint32_t version = 2;
    Entry entries[5] = {{0x01, 6, 0xFFFFFFFF}, {0x02, 4, 4242}, {0x04, 4, 0xFFFFFFFF}, {0x10, 4, 0xFFFFFFFF},
                        {0x20, 0, 0xFFFFFFFF}};
  } acl;
  bool withAcl = setxattr(path_.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) == 0;
  CServiceFile file(path_);
  file.SetComment("new");
  ASSERT_TRUE(file.Save(path_));
  char value[64] = {};
  EXPECT_EQ(getxattr(path_.c_str(), "user.origin", value, sizeof value), 3);
  EXPECT_STREQ(value, "lab");
  if (withAcl) {
    char got[128] = {};
    ASSERT_EQ(getxattr(path_.c_str(), "system.posix_acl_access", got, sizeof got), static_cast<ssize_t>(sizeof acl));
    EXPECT_EQ(std::memcmp(got, &acl, sizeof acl), 0);
  }
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  if (withAcl) {
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
#endif
}

TEST_F(SaveReasonTest, ModeIsKeptAndANewInodeGiven) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX mode bits";
#else
  ASSERT_EQ(chmod(path_.c_str(), 0754), 0);
  ASSERT_EQ(link(path_.c_str(), Path("other-link").c_str()), 0);
  CServiceFile file(path_);
  file.SetComment("new");
  ASSERT_TRUE(file.Save(path_));
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0754u);
  EXPECT_EQ(st.st_nlink, 1u);
  // The other name keeps the old content.
  EXPECT_EQ(testfiles::ReadFile(Path("other-link")), kHeader + data_);
#endif
}

// A save that dies with a named new file in the folder: the next save there
// removes it once its maker is gone, and only then.
TEST_F(SaveReasonTest, LeftoversOfADeadSaveAreRemoved) {
#ifdef _WIN32
  GTEST_SKIP() << "fork and the POSIX call table; tests/windows kills saves with TerminateProcess";
#else
  const std::string folder = dir_.path();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    seam::DisableUnnamedFiles(true);
    // Dies at its first write into the new file.
    praxload::platform::Sys().write = [](int fd, const void* b, size_t n) -> ssize_t {
      char link[64];
      char name[PATH_MAX] = {};
      snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      if (readlink(link, name, sizeof name - 1) > 0 && std::strstr(name, "/.praxload-") != nullptr) raise(SIGKILL);
      return ::write(fd, b, n);
    };
    CServiceFile file(path_);
    file.SetComment("new");
    file.Save(path_);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::set<std::string> left = testfiles::Entries(folder);
  ASSERT_EQ(left.size(), 3u) << "the dead save left no file";
  CServiceFile file(path_);
  file.SetComment("new");
  ASSERT_TRUE(file.Save(path_));
  EXPECT_EQ(testfiles::Entries(folder), (std::set<std::string>{"f.prg", "tmp"}));
#endif
}

// A file of the same pattern whose maker runs is left alone.
TEST_F(SaveReasonTest, FilesOfARunningSaveAreLeftAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "getppid";
#else
  std::string running = Path(".praxload-" + std::to_string(getppid()) + "-0123456789abcdef.tmp");
  testfiles::WriteFile(running, "busy");
  CServiceFile file(path_);
  ASSERT_TRUE(file.Save(path_));
  EXPECT_TRUE(testfiles::FileExists(running));
#endif
}

// A small RAM disk that fills up, for the temporary folder or the target.
class DiskFullTest : public SaveReasonTest {
 protected:
  void SetUp() override {
    SaveReasonTest::SetUp();
#ifdef _WIN32
    GTEST_SKIP() << "a full disk needs a tmpfs mount; the seam's ENOSPC stands for it";
#else
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    disk_ = Path("disk");
    std::filesystem::create_directory(disk_);
    if (mount("praxload-test", disk_.c_str(), "tmpfs", 0, "size=256k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    }
    mounted_ = true;
#endif
  }
  void TearDown() override {
#ifndef _WIN32
    if (mounted_) umount(disk_.c_str());
#endif
    SaveReasonTest::TearDown();
  }
  std::string disk_;
  bool mounted_ = false;
};

TEST_F(DiskFullTest, FullTemporaryFolderLeavesNoPartialCopy) {
  testfiles::ScopedTmpdir onDisk(disk_);
  CServiceFile file(path_);
  file.SetComment("new");
  ExpectFailure(file, path_, SaveFailure::TempCopyFailed, ENOSPC);
  EXPECT_EQ(testfiles::Entries(disk_), (std::set<std::string>{"~dsttmp.prg.lock"}));
}

TEST_F(DiskFullTest, FullTargetFolderIsDiskFullAndLeavesNothing) {
  std::string target = disk_ + "/f.prg";
  std::string small = testfiles::DataArea({150000});
  testfiles::WriteFile(target, kHeader + small);
  testfiles::WriteFile(path_, kHeader + data_);
  CServiceFile file(path_);
  file.SetComment("new");
  EXPECT_FALSE(file.Save(target));
  EXPECT_EQ(file.LastSaveFailure(), SaveFailure::DiskFull);
  EXPECT_EQ(file.LastSaveErrorNumber(), ENOSPC);
  EXPECT_EQ(testfiles::ReadFile(target), kHeader + small);
  EXPECT_EQ(testfiles::Entries(disk_), (std::set<std::string>{"f.prg"}));
  // The whole data area waits in the temporary file.
  EXPECT_EQ(testfiles::ReadFile(TempFile()), data_);
}

}  // namespace
