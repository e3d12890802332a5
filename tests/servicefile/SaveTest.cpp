// Saving: bytes on disk, the object's state afterwards, the temporary file.
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <filesystem>
#include <set>
#include <string>

#include "Fixture.h"
#ifndef _WIN32
#include "platform/SysCalls.h"
#endif

namespace {

// Each field is stored followed by ':'. A ':' inside a value is written as "\:", a lone backslash
// as in "x\y" stays single, and a range is padded to eight hex digits a side, so "0-1FFFF" becomes
// "00000000-0001FFFF". After the save the object stands on the new file, gives back the unescaped
// comment, and the source is unchanged.
TEST_F(ServiceFileTest, SaveWritesStoredFieldsThenDataArea) {
  CServiceFile file(File("old.prg", kHeader + Data()));
  file.SetComment("a:b");
  file.SetCommand("x\\y");
  file.SetAddressRange("0-1FFFF");
  file.SetSpecials("PREFIX=B;");
  std::string target = Path("new.prg");
  ASSERT_TRUE(file.Save(target));
  EXPECT_EQ(testfiles::ReadFile(target), "a\\:b:x\\y:00000000-0001FFFF:o:s:d:PREFIX=B;:" + Data());
  EXPECT_EQ(file.Filename(), target);
  EXPECT_TRUE(file.IsValid());
  EXPECT_EQ(file.Comment(), "a:b");
  EXPECT_EQ(file.PraxFileSize(), 100);
  EXPECT_FALSE(testfiles::FileExists(TempFile()));
  EXPECT_EQ(testfiles::ReadFile(Path("old.prg")), kHeader + Data());
  EXPECT_EQ(testfiles::Entries(dir_.path()), (std::set<std::string>{"new.prg", "old.prg", "tmp"}));
}

// "o" becoming "4711" lengthens the header from 19 to 22 bytes, so the data area starts at a new
// offset. SeekToData() has to use that offset; the old one would give a header byte.
TEST_F(ServiceFileTest, SaveInPlaceReplacesHeaderAndKeepsData) {
  std::string data = testfiles::DataArea({300000, 5});
  std::string path = File("f.prg", kHeader + data);
  CServiceFile file(path);
  file.SetOrderNumber("4711");
  ASSERT_TRUE(file.Save(path));
  EXPECT_EQ(testfiles::ReadFile(path), "c:cmd:0-1:4711:s:d:sp:" + data);
  EXPECT_EQ(file.OrderNumber(), "4711");
  file.SeekToData();
  EXPECT_EQ(file.ReadByte(), static_cast<uint8_t>(data[0]));
}

// With the raw flag the whole file counts as data, so all 1000 bytes follow a header made only of
// the fields set here. That header, ":go::::::", is 9 bytes long, and the saved object must skip
// it, although it was opened raw.
TEST_F(ServiceFileTest, SaveOfRawImageMakesServiceFile) {
  std::string image = Data(1000);
  CServiceFile file(File("fw.bin", image), true);
  // Needed for the IsValid() check below: a file with an empty command saves but is not valid.
  file.SetCommand("go");
  std::string target = Path("fw.prg");
  ASSERT_TRUE(file.Save(target));
  EXPECT_EQ(testfiles::ReadFile(target), ":go::::::" + image);
  EXPECT_EQ(file.PraxFileSize(), 1000);
  EXPECT_TRUE(file.IsValid());
  file.SeekToData();
  EXPECT_EQ(file.ReadByte(), static_cast<uint8_t>(image[0]));
}

// Save() does not ask for a command, IsValid() does. A caller can't take a successful save as
// proof of a valid file.
TEST_F(ServiceFileTest, SaveWithEmptyCommandSucceedsButIsNotValid) {
  CServiceFile file(File("f.prg", kHeader + Data()));
  file.SetCommand("");
  std::string target = Path("g.prg");
  EXPECT_TRUE(file.Save(target));
  EXPECT_EQ(testfiles::ReadFile(target), "c::0-1:o:s:d:sp:" + Data());
  EXPECT_FALSE(file.IsValid());
}

// A source that can't be opened is no error for Save(): the result is the seven field separators
// with "cmd" in its place, and no data after them.
TEST_F(ServiceFileTest, SaveWithNoFileOpenWritesEmptyDataArea) {
  CServiceFile file(Path("missing.prg"));
  file.SetCommand("cmd");
  std::string target = Path("new.prg");
  ASSERT_TRUE(file.Save(target));
  EXPECT_EQ(testfiles::ReadFile(target), ":cmd:::::" + std::string(":"));
  EXPECT_TRUE(file.IsValid());
  EXPECT_EQ(file.PraxFileSize(), 0);
}

// The data area is copied to the temporary file before the target folder fails, and that copy
// stays behind. It holds the data alone, without a header. The object keeps its name, its unsaved
// comment and its open source.
TEST_F(ServiceFileTest, SaveToMissingDirectoryFailsAndKeepsState) {
  std::string path = File("f.prg", kHeader + Data());
  CServiceFile file(path);
  file.SetComment("changed");
  EXPECT_FALSE(file.Save(Path("no/such/dir/f.prg")));
  EXPECT_EQ(file.Filename(), path);
  EXPECT_EQ(file.Comment(), "changed");
  EXPECT_EQ(testfiles::ReadFile(TempFile()), Data());
  file.SeekToData();
  EXPECT_EQ(file.ReadByte(), static_cast<uint8_t>(Data()[0]));
  EXPECT_EQ(testfiles::Entries(dir_.path()), (std::set<std::string>{"f.prg", "tmp"}));
}

TEST_F(ServiceFileTest, SaveOntoTheTemporaryFileIsRefused) {
  std::string path = File("f.prg", kHeader + Data());
  CServiceFile file(path);
  // The same file under another spelling, which a plain comparison of the two strings would miss.
  std::string viaDot = TempFile().substr(0, TempFile().rfind('/')) + "/./~dsttmp.prg";
  for (const std::string& target : {TempFile(), viaDot}) {
    EXPECT_FALSE(file.Save(target)) << target;
    // No temporary file at all shows that the refusal comes before the data area is copied.
    EXPECT_FALSE(testfiles::FileExists(TempFile())) << target;
    EXPECT_EQ(file.Filename(), path);
  }
  EXPECT_TRUE(file.IsValid());
}

TEST_F(ServiceFileTest, SaveKeepsTargetPermissions) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX mode bits; Windows has only the read-only attribute (tests/windows)";
#else
  std::string path = File("f.prg", kHeader + Data());
  // 0640 differs from the 0600 of the temporary file, so a mode carried over from there would
  // show.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  CServiceFile file(path);
  ASSERT_TRUE(file.Save(path));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
#endif
}

TEST_F(ServiceFileTest, SaveThroughSymbolicLinkReplacesFileItPointsTo) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows and are a stub under Wine";
#else
  std::string real = File("real.prg", kHeader + Data());
  std::string link = Path("link.prg");
  // The link's text is relative, so it has to be resolved from the link's own folder, not from the
  // working directory.
  ASSERT_EQ(symlink("real.prg", link.c_str()), 0);
  CServiceFile file(link);
  file.SetComment("new");
  ASSERT_TRUE(file.Save(link));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(testfiles::ReadFile(real), "new:cmd:0-1:o:s:d:sp:" + Data());
  EXPECT_EQ(testfiles::Entries(dir_.path()), (std::set<std::string>{"link.prg", "real.prg", "tmp"}));
#endif
}

// A header that would read back differently is never written.
struct RefusedCase {
  // Also becomes the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  void (CServiceFile::*setter)(const std::string&);
  std::string value;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedSaveTest : public ServiceFileTest, public ::testing::WithParamInterface<RefusedCase> {};

// The save is in place, so a refusal that came too late would damage the source itself. The
// missing temporary file shows that the header is checked before any data is copied.
TEST_P(RefusedSaveTest, SaveRefusesAndTouchesNothing) {
  std::string path = File("f.prg", kHeader + Data());
  CServiceFile file(path);
  (file.*GetParam().setter)(GetParam().value);
  EXPECT_FALSE(file.Save(path));
  EXPECT_EQ(testfiles::ReadFile(path), kHeader + Data());
  EXPECT_FALSE(testfiles::FileExists(TempFile()));
  EXPECT_EQ(file.Filename(), path);
}

// A backslash at the end of a value would escape the separator after it and join two fields on
// reading. For the length, the other fields and all separators take 18 bytes, so 2031 + 18 = 2049,
// one over the limit.
INSTANTIATE_TEST_SUITE_P(
    Values, RefusedSaveTest,
    ::testing::Values(RefusedCase{"CommentEndsWithBackslash", &CServiceFile::SetComment, "a\\"},
                      RefusedCase{"SpecialsEndsWithBackslash", &CServiceFile::SetSpecials, "\\"},
                      RefusedCase{"RangeEndsWithBackslash", &CServiceFile::SetAddressRange, "0-1\\"},
                      RefusedCase{"HeaderOver2048Bytes", &CServiceFile::SetComment, std::string(2031, 'x')}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST_F(ServiceFileTest, HeaderOfExactly2048BytesSaves) {
  CServiceFile file(File("f.prg", kHeader + Data()));
  // The 19-byte header has a one-byte comment, hence the + 1: 2030 + 18 = 2048, the longest header
  // that saves.
  file.SetComment(std::string(2048 - kHeader.size() + 1, 'x'));
  ASSERT_TRUE(file.Save(Path("g.prg")));
  EXPECT_TRUE(file.IsValid());
  EXPECT_EQ(testfiles::ReadFile(Path("g.prg")).size(), 2048u + 100u);
}

// Set, save, reopen, get: ':' and '\' in every position of every field.
TEST_F(ServiceFileTest, FieldsRoundTripThroughSave) {
  // No value ends with a backslash, since such a header is refused.
  const std::string values[] = {":",      "::",     ":ab",   "a:b",    "ab:",  "\\a",   "a\\b",  "\\:",
                                "a\\:",   ":\\a",   "\\\\:", "x:\\y:", "\\::", "a b",   "\x01\xff"};
  std::string path = File("f.prg", kHeader + Data());
  for (const FieldAccess& field : kEscapedFields) {
    for (const std::string& value : values) {
      // Each round opens what the round before saved, so a field already tested keeps its last
      // value while the next one is tried.
      CServiceFile file(path);
      (file.*field.set)(value);
      ASSERT_TRUE(file.Save(path)) << value;
      CServiceFile reopened(path);
      EXPECT_TRUE(reopened.IsValid());
      EXPECT_EQ((reopened.*field.get)(), value);
      EXPECT_EQ(reopened.Command().empty(), false);
      // A separator taken wrongly would move the start of the data, and this size with it.
      EXPECT_EQ(reopened.PraxFileSize(), 100);
    }
  }
}

TEST_F(ServiceFileTest, AddressRangeRoundTripsInStoredForm) {
  std::string path = File("f.prg", kHeader + Data());
  for (const char* value : {"1:2-3:4", ":", "0-1FFFF", "A-B-C", "a\\b-c"}) {
    CServiceFile file(path);
    file.SetAddressRange(value);
    // Compared with the stored form, not with the value set, because the setter may rewrite it:
    // "0-1FFFF" is padded to eight digits a side.
    std::string stored = file.AddressRange();
    ASSERT_TRUE(file.Save(path)) << value;
    EXPECT_EQ(CServiceFile(path).AddressRange(), stored);
  }
}

// The longer comment moves the data start from 19 to 32 in the new file. The copy still has to
// read the old content at the old offset, so neither its file nor its position may follow the
// other object's save.
TEST_F(ServiceFileTest, CopyReadsOldFileAfterTheOtherSaves) {
  std::string path = File("f.prg", kHeader + Data());
  CServiceFile saver(path);
  CServiceFile copy(saver);
  saver.SetComment("longer comment");
  ASSERT_TRUE(saver.Save(path));
  ASSERT_TRUE(copy.IsValid());
  EXPECT_EQ(copy.Comment(), "c");
  EXPECT_EQ(copy.ReadByte(), static_cast<uint8_t>(Data()[0]));
  // And the other way round: the copy saves, the first still reads.
  copy.SetComment("third");
  // Goes to another path because the file at the old one is no longer the one the copy has open; a
  // save in place would be refused.
  ASSERT_TRUE(copy.Save(Path("g.prg")));
  EXPECT_TRUE(saver.IsValid());
  EXPECT_EQ(saver.Comment(), "longer comment");
  EXPECT_EQ(saver.ReadByte(), static_cast<uint8_t>(Data()[0]));
  EXPECT_EQ(testfiles::ReadFile(Path("g.prg")), "third:cmd:0-1:o:s:d:sp:" + Data());
}

TEST_F(ServiceFileTest, FailedSaveLeavesPrivateTemporaryFile) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX mode bits; the temporary file's ACL is checked in tests/windows";
#else
  testfiles::WriteFile(TempFile(), "old copy");
  // Starts with a mode open to others, so that the 0600 below must come from the save and not from
  // the file that was there.
  ASSERT_EQ(chmod(TempFile().c_str(), 0644), 0);
  CServiceFile file(File("f.prg", kHeader + Data()));
  EXPECT_FALSE(file.Save(Path("no/dir/g.prg")));
  struct stat st {};
  ASSERT_EQ(stat(TempFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testfiles::ReadFile(TempFile()), Data());
#endif
}

TEST(TempFilenameTest, ComesFromTmpdirWithOneSeparator) {
#ifdef _WIN32
  GTEST_SKIP() << "TMPDIR is POSIX; Windows takes GetTempPathW (tests/windows)";
#else
  testfiles::ScopedTmpdir plain("/some/dir");
  EXPECT_EQ(CServiceFile::GetTempFilename(), "/some/dir/~dsttmp.prg");
  // Trailing slashes are dropped before the one separator is added.
  testfiles::ScopedTmpdir slash("/some/dir//");
  EXPECT_EQ(CServiceFile::GetTempFilename(), "/some/dir/~dsttmp.prg");
#endif
}

TEST(TempFilenameTest, WithoutTmpdirUsesPrivateFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "the /tmp/praxload-<uid> folder is POSIX; Windows takes GetTempPathW";
#else
  testfiles::ScopedTmpdir keep("x");
  // Drops the "x" set above; only with TMPDIR unset is the private folder chosen.
  unsetenv("TMPDIR");
  std::string dir = "/tmp/praxload-" + std::to_string(geteuid());
  EXPECT_EQ(CServiceFile::GetTempFilename(), dir + "/~dsttmp.prg");
  struct stat st {};
  // lstat, not stat, so that a symbolic link in the folder's place fails the S_ISDIR check.
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
#endif
}

// A folder of that name that belongs to someone else is not used.
TEST_F(ServiceFileTest, ForeignPrivateFolderIsRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "user ids and the POSIX call table";
#else
  using praxload::platform::Sys;
  // Static, because a lambda without captures, as the call table takes it, can't use a local
  // variable.
  static uid_t s_fakeUid = 0;
  // The process id keeps parallel runs apart, and the sum still fits in 32 bits.
  s_fakeUid = static_cast<uid_t>(3000000000u + static_cast<unsigned>(getpid()));
  std::string foreign = "/tmp/praxload-" + std::to_string(s_fakeUid);
  // Made under the real user id while the code is told the fake one, so the folder looks like
  // someone else's. With mode 0700 the owner is the only thing wrong with it.
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
  unsetenv("TMPDIR");
  Sys().geteuid = [] { return s_fakeUid; };
  CServiceFile file(File("f.prg", kHeader + Data()));
  // All three results are taken while the fake id is in place; the checks follow once the call
  // table is restored and the folder removed.
  std::string name = CServiceFile::GetTempFilename();
  std::string folder = CServiceFile::GetTempFolder();
  bool saved = file.Save(Path("g.prg"));
  praxload::platform::RestoreSysCalls();
  rmdir(foreign.c_str());
  EXPECT_EQ(name, "");
  // Named all the same, for a message that says where to look.
  EXPECT_EQ(folder, foreign + "/");
  EXPECT_FALSE(saved);
  EXPECT_FALSE(testfiles::FileExists(Path("g.prg")));
#endif
}

}  // namespace
