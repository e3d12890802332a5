/*
 * Checks how a downloader holds its service file: opening, reading and changing header fields,
 * saving, closing, and sharing the file between copies. The tests write a small file into the
 * fixture's private folder, open it through dl and read the outcome back through the getters, the
 * saved file or the recording host. Together they fix what a caller can rely on after a failed
 * open, a null argument or a call with no file held.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "DownloadFixture.h"

namespace {

class DownloaderTest : public testhost::DownloadFixture {
 protected:
  // The header must bring its own last colon, since DATA follows it directly.
  std::string WriteHeader(const std::string& header, const std::string& name = "fw.prg") {
    std::string path = dir / name;
    testfiles::WriteFile(path, header + "DATA");
    return path;
  }
};

TEST_F(DownloaderTest, NewDownloaderHoldsNothing) {
  EXPECT_FALSE(dl.IsFileOpen());
  // The list collects all the pointers before the first comparison. Getters can share one result
  // buffer, so this form works only because every value expected here is the same empty text.
  for (const char* text : {dl.GetFilename(), dl.GetDownloadCommand(), dl.GetDeviceType(), dl.GetSWRevision(),
                           dl.GetOrderNumber(), dl.GetComment(), dl.GetSpecials(), dl.GetAddressRange(),
                           dl.GetPrefix()})
    EXPECT_STREQ(text, "");
  EXPECT_FALSE(dl.GetOldBootloaderMode());
  EXPECT_STREQ(dl.GetBootModePara(), "9600,8,N,1");
}

TEST_F(DownloaderTest, OldBootloaderFlagChoosesTheBootModeSetting) {
  dl.SetOldBootloaderMode(true);
  EXPECT_STREQ(dl.GetBootModePara(), "9600,7,E,1");
  dl.SetOldBootloaderMode(false);
  EXPECT_STREQ(dl.GetBootModePara(), "9600,8,N,1");
}

TEST_F(DownloaderTest, GettersGiveTheFieldsOfTheHeldFile) {
  // The fields are comment, command, address range, order number, revision, device type and
  // specials. An escaped colon does not end a field, and the getters hand it out without its
  // backslash, except for the address range, which keeps it. The prefix is cut from the specials,
  // up to the semicolon.
  std::string path = WriteHeader("a\\:b:DL(4):0-1\\:F:ON\\:1:V\\:2:T\\:3:x PREFIX=B; y:");
  ASSERT_TRUE(dl.OpenDownloadFile(path.c_str(), false));
  EXPECT_TRUE(dl.IsFileOpen());
  EXPECT_EQ(std::string(dl.GetFilename()), path);
  EXPECT_STREQ(dl.GetComment(), "a:b");
  EXPECT_STREQ(dl.GetDownloadCommand(), "DL(4)");
  EXPECT_STREQ(dl.GetAddressRange(), "0-1\\:F");
  EXPECT_STREQ(dl.GetOrderNumber(), "ON:1");
  EXPECT_STREQ(dl.GetSWRevision(), "V:2");
  EXPECT_STREQ(dl.GetDeviceType(), "T:3");
  EXPECT_STREQ(dl.GetSpecials(), "x PREFIX=B; y");
  EXPECT_STREQ(dl.GetPrefix(), "B");
}

// The second getter returns the same pointer as the first and overwrites the text there. A caller
// that needs two values must copy the first before asking for the next.
TEST_F(DownloaderTest, ResultBufferHoldsOnlyTheLastValue) {
  std::string path = WriteHeader(std::string(500, 'c') + ":DL(4:0-1:1:V1:T:S:");
  ASSERT_TRUE(dl.OpenDownloadFile(path.c_str(), false));
  const char* comment = dl.GetComment();
  EXPECT_EQ(std::strlen(comment), 500u);
  const char* revision = dl.GetSWRevision();
  EXPECT_EQ(revision, comment);
  EXPECT_STREQ(revision, "V1");
}

struct LongValueCase {
  size_t length;
  size_t handedOut;
};

void PrintTo(const LongValueCase& c, std::ostream* os) { *os << c.length << " characters"; }

// DownloaderTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class LongValueTest : public DownloaderTest, public ::testing::WithParamInterface<LongValueCase> {};

TEST_P(LongValueTest, ValueIsHandedOutCutTo999Characters) {
  std::string comment(GetParam().length, 'x');
  // Marks the end of the value so that a cut shows: at 999 characters the z is still there, at
  // 1000 it is exactly the one lost. The length must be at least 1 for back() to be valid.
  comment.back() = 'z';
  std::string path = WriteHeader(comment + ":DL(4:0-1:1:V1:T:S:");
  ASSERT_TRUE(dl.OpenDownloadFile(path.c_str(), false));
  EXPECT_EQ(std::string(dl.GetComment()), comment.substr(0, GetParam().handedOut));
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongValueTest,
                         ::testing::Values(LongValueCase{999, 999}, LongValueCase{1000, 999},
                                           LongValueCase{2000, 999}));

TEST_F(DownloaderTest, MissingFileStaysHeldButIsNotOpen) {
  std::string path = dir / "missing.prg";
  EXPECT_FALSE(dl.OpenDownloadFile(path.c_str(), false));
  EXPECT_FALSE(dl.IsFileOpen());
  // The failed open keeps the name, so a name from GetFilename does not prove that a file is open.
  EXPECT_EQ(std::string(dl.GetFilename()), path);
  EXPECT_STREQ(dl.GetDownloadCommand(), "");
}

TEST_F(DownloaderTest, MissingFileInRawImageModeReportsNothing) {
  std::string path = dir / "missing.bin";
  // In raw image mode the return value does not tell that the file is missing; a caller has to ask
  // IsFileOpen.
  EXPECT_TRUE(dl.OpenDownloadFile(path.c_str(), true));
  EXPECT_FALSE(dl.IsFileOpen());
}

TEST_F(DownloaderTest, InvalidHeaderStaysReadable) {
  // Comment and command are both empty here. The open fails, yet the fields that were read, such
  // as the address range, can still be fetched.
  std::string path = WriteHeader("::0-1:1:2:3:4:");
  EXPECT_FALSE(dl.OpenDownloadFile(path.c_str(), false));
  EXPECT_FALSE(dl.IsFileOpen());
  EXPECT_STREQ(dl.GetAddressRange(), "0-1");
}

TEST_F(DownloaderTest, OpeningAnotherFileLetsGoOfTheFirst) {
  std::string first = WriteHeader("a:DL(1:0:1:2:3:4:", "first.prg");
  std::string second = WriteHeader("b:DL(2:0:1:2:3:4:", "second.prg");
  ASSERT_TRUE(dl.OpenDownloadFile(first.c_str(), false));
  ASSERT_TRUE(dl.OpenDownloadFile(second.c_str(), false));
  EXPECT_EQ(std::string(dl.GetFilename()), second);
  EXPECT_STREQ(dl.GetComment(), "b");
}

TEST_F(DownloaderTest, CloseTwiceIsHarmless) {
  ASSERT_TRUE(Open("DL(4"));
  dl.CloseDownloadFile();
  dl.CloseDownloadFile();
  EXPECT_FALSE(dl.IsFileOpen());
  EXPECT_STREQ(dl.GetFilename(), "");
}

TEST_F(DownloaderTest, NullNameLetsGoOfTheHeldFile) {
  ASSERT_TRUE(Open("DL(4"));
  // Unlike a missing file, a null name leaves no name behind, and the file held before is gone
  // too.
  EXPECT_FALSE(dl.OpenDownloadFile(nullptr, false));
  EXPECT_FALSE(dl.IsFileOpen());
  EXPECT_STREQ(dl.GetFilename(), "");
}

// Copies refer to one held file, while each has its own hold on it: closing dl leaves copy open,
// and closing copy leaves other open. The bootloader flag travels with the copy.
TEST_F(DownloaderTest, CopySharesTheFileUntilTheLastHolderLetsGo) {
  ASSERT_TRUE(Open("DL(4"));
  dl.SetOldBootloaderMode(true);
  testhost::TestDownload copy(dl);
  EXPECT_STREQ(copy.GetFilename(), dl.GetFilename());
  EXPECT_STREQ(copy.GetDownloadCommand(), "DL(4");
  EXPECT_TRUE(copy.GetOldBootloaderMode());
  dl.CloseDownloadFile();
  EXPECT_TRUE(copy.IsFileOpen());
  // One file: a change through the copy shows through another copy.
  CPraxDownload other = host.MakeDownloader();
  // Assignment must share the file just as the copy constructor does, so the comment set through
  // copy has to show here.
  other = copy;
  copy.SetComment("shared");
  EXPECT_STREQ(other.GetComment(), "shared");
  copy.CloseDownloadFile();
  EXPECT_TRUE(other.IsFileOpen());
}

TEST_F(DownloaderTest, AssignmentLetsGoOfTheTargetsFileAndSelfAssignmentChangesNothing) {
  std::string path = WriteServiceFile("DL(5", "");
  CPraxDownload target = host.MakeDownloader();
  ASSERT_TRUE(target.OpenDownloadFile(path.c_str(), false));
  CPraxDownload empty = host.MakeDownloader();
  // Taking over an empty downloader closes the target's file instead of keeping it.
  target = empty;
  EXPECT_FALSE(target.IsFileOpen());
  ASSERT_TRUE(target.OpenDownloadFile(path.c_str(), false));
  CPraxDownload& self = target;
  // Source and target are one object, so an assignment that dropped the target's file before
  // taking the source's would lose it here.
  target = self;
  EXPECT_TRUE(target.IsFileOpen());
  EXPECT_STREQ(target.GetDownloadCommand(), "DL(5");
}

TEST_F(DownloaderTest, CopyCarriesTheBaudrate) {
  ASSERT_TRUE(Open("DL(4"));
  dl.SetDownloadBaudrate("9600");
  testhost::TestDownload copy(dl);
  host.Script({testhost::kAnswer});
  EXPECT_TRUE(copy.SwitchToDownloadMode());
  // The rate shows up in the command sent: DL(4 gets a comma, the rate and the closing
  // parenthesis.
  EXPECT_EQ(host.sent, std::vector<std::string>{"DL(4,9600)"});
}

TEST_F(DownloaderTest, SettersReachTheFileAndSaveMovesItToTheNewName) {
  testfiles::ScopedTmpdir tmp(dir.path());
  ASSERT_TRUE(Open("DL(4", "payload"));
  dl.SetComment("a:b");
  dl.SetAddressRange("0-1FFFF");
  dl.SetSpecials("PREFIX=Q;");
  EXPECT_STREQ(dl.GetComment(), "a:b");
  EXPECT_STREQ(dl.GetAddressRange(), "00000000-0001FFFF");
  EXPECT_STREQ(dl.GetPrefix(), "Q");
  std::string target = dir / "saved.dld";
  ASSERT_TRUE(dl.SaveDownloadFile(target.c_str()));
  EXPECT_EQ(std::string(dl.GetFilename()), target);
  // The stored form differs from what the getters give: the colon in the comment is escaped again,
  // while both ends of 0-1FFFF are padded to eight digits. The number, revision and type come from
  // WriteServiceFile, and the payload is carried over unchanged.
  EXPECT_EQ(testfiles::ReadFile(target), "a\\:b:DL(4:00000000-0001FFFF:123:V1:T:PREFIX=Q;:payload");
}

// For a setter, null clears the value; it does not let go of the file as a null name does in
// OpenDownloadFile.
TEST_F(DownloaderTest, NullSetterValueIsTheEmptyText) {
  ASSERT_TRUE(Open("DL(4"));
  dl.SetComment(nullptr);
  dl.SetDeviceType(nullptr);
  dl.SetFilename(nullptr);
  EXPECT_STREQ(dl.GetComment(), "");
  EXPECT_STREQ(dl.GetDeviceType(), "");
  EXPECT_STREQ(dl.GetFilename(), "");
}

TEST_F(DownloaderTest, SetFilenameChangesOnlyTheName) {
  ASSERT_TRUE(Open("DL(4"));
  // No file called other.prg exists in this test; the held file stays open under the new name.
  dl.SetFilename("other.prg");
  EXPECT_STREQ(dl.GetFilename(), "other.prg");
  EXPECT_TRUE(dl.IsFileOpen());
}

TEST_F(DownloaderTest, WithoutAFileSettersDoNothingAndSaveFails) {
  dl.SetComment("x");
  dl.SetDownloadCommand("DL(4");
  dl.SetFilename("x.prg");
  EXPECT_STREQ(dl.GetComment(), "");
  EXPECT_STREQ(dl.GetFilename(), "");
  std::string target = dir / "never.prg";
  EXPECT_FALSE(dl.SaveDownloadFile(target.c_str()));
  // A failed save must not leave an empty file at the target.
  EXPECT_FALSE(testfiles::FileExists(target));
}

TEST_F(DownloaderTest, SaveWithNullNameFails) {
  ASSERT_TRUE(Open("DL(4"));
  EXPECT_FALSE(dl.SaveDownloadFile(nullptr));
  // A save that fails keeps the file held, so the caller can try again with another name.
  EXPECT_TRUE(dl.IsFileOpen());
}

TEST_F(DownloaderTest, AccessorsCallNoCallback) {
  ASSERT_TRUE(Open("DL(4"));
  testhost::TestDownload copy(dl);
  copy.GetComment();
  copy.SetComment("x");
  copy.IsFileOpen();
  copy.CloseDownloadFile();
  // The copy reports to the same host as dl, so a callback from either one, during the open, copy,
  // read, change or close, would be in this log.
  EXPECT_TRUE(host.log.empty());
}

}  // namespace
