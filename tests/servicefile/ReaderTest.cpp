// Reading service files: header parsing, validity, data access, getters.
#include <ostream>
#include <algorithm>
#include <string>
#include <vector>

#include "Fixture.h"
#include "praxload/PraxDownload.h"

namespace {

// One header text and what must come of it. A header is complete once its seventh terminator is
// found; complete is not yet valid, since an empty command makes the file invalid while the other
// fields are still filled. An incomplete header leaves the checked fields empty, even those whose
// terminators were seen.
struct ParseCase {
  const char* name;
  std::string header;
  bool complete;  // then data follows it
  bool valid;
  // Comment and command are expected with their escapes removed, but the address range keeps its
  // backslashes: 0\:1 in the file stays 0\:1.
  std::string comment, command, addressRange, specials;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// A colon straight after a backslash does not end a field, and one backslash is dropped, so a\\:b
// gives a\:b. The NUL case passes its length of 18, as a plain literal would be cut at the first
// NUL. The last cases pin the search limit of 2048 bytes: 2040 fill bytes plus the 8 of ":c::::::"
// put the seventh terminator exactly on byte 2048, and one more fill byte puts it out of reach.
const ParseCase kParseCases[] = {
    {"AllSevenFields", "note:cmd:0-1:123:V1:T:S:", true, true, "note", "cmd", "0-1", "S"},
    {"SevenTerminatorsOnly", ":::::::", true, false, "", "", "", ""},
    {"EmptyCommandKeepsOtherFields", "::0-1:1:2:3:4:", true, false, "", "", "0-1", "4"},
    {"EscapedColonStaysInField", "a\\:b:cmd:0\\:1:o:s:d:sp:", true, true, "a:b", "cmd", "0\\:1", "sp"},
    {"TwoBackslashesKeepOne", "a\\\\:b:cmd:r:o:s:d:sp:", true, true, "a\\:b", "cmd", "r", "sp"},
    {"LoneBackslashStandsForItself", "a\\b:cmd:r\\x:o:s:d:sp:", true, true, "a\\b", "cmd", "r\\x", "sp"},
    {"NulIsAnOrdinaryByte", std::string("a\0b:c\0:r:o:s:d:sp:", 18), true, true, std::string("a\0b", 3),
     std::string("c\0", 2), "r", "sp"},
    {"EndsAfterSixthTerminator", "c:cmd:r:o:s:d:", false, false, "", "", "", ""},
    {"EndsInsideFirstField", "note", false, false, "", "", "", ""},
    {"EmptyFile", "", false, false, "", "", "", ""},
    {"SeventhTerminatorAtByte2048", Repeat('x', 2040) + ":c::::::", true, true, Repeat('x', 2040), "c", "", ""},
    {"SeventhTerminatorAtByte2049", Repeat('x', 2041) + ":c::::::", false, false, "", "", "", ""},
    {"NoTerminatorIn2048Bytes", Repeat('x', 2048) + ":c::::::", false, false, "", "", "", ""},
};

class ParseTest : public ServiceFileTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ParseTest, HeaderGivesFieldsAndDataSize) {
  const ParseCase& c = GetParam();
  // The data area holds terminators and escapes that must not be looked at.
  std::string data = "x:y\\::" + Data(94);
  // An incomplete header must be the whole file. The data starts with "x:", whose colon would
  // otherwise serve as the missing seventh terminator.
  CServiceFile file(File("f.prg", c.complete ? c.header + data : c.header));
  EXPECT_EQ(file.IsValid(), c.valid);
  EXPECT_EQ(file.Comment(), c.comment);
  EXPECT_EQ(file.Command(), c.command);
  EXPECT_EQ(file.AddressRange(), c.addressRange);
  EXPECT_EQ(file.Specials(), c.specials);
  if (c.complete) {
    // Six bytes of terminators and escapes plus the 94 from Data make 100.
    EXPECT_EQ(file.PraxFileSize(), 100);
    file.SeekToData();
    std::string got;
    for (int i = 0; i < 100; ++i) got.push_back(static_cast<char>(file.ReadByte()));
    EXPECT_EQ(got, data);
  }
}

// The case name becomes part of the test name, so it may hold only letters, digits and underscores
// and must be unique.
INSTANTIATE_TEST_SUITE_P(Headers, ParseTest, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// The values differ from one another, so two getters that mixed up their fields would show.
TEST_F(ServiceFileTest, AllFieldsComeFromTheirPlace) {
  CServiceFile file(File("f.prg", "note:cmd:0-1:123:V1:T:S:" + Data()));
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(file.OrderNumber(), "123");
  EXPECT_EQ(file.SWRevision(), "V1");
  EXPECT_EQ(file.DeviceType(), "T");
  EXPECT_EQ(file.PraxFileSize(), 100);
}

TEST_F(ServiceFileTest, MissingFileIsNotValidAndKeepsItsName) {
  std::string path = Path("missing.prg");
  CServiceFile file(path);
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(file.Filename(), path);
  EXPECT_EQ(file.Command(), "");
  EXPECT_EQ(file.AddressRange(), "");
  EXPECT_EQ(file.PraxFileSize(), 0);
}

TEST_F(ServiceFileTest, DirectoryDoesNotOpen) {
  // Opened raw, a file needs no header, so the failure here comes from opening the folder and not
  // from parsing it.
  CServiceFile file(dir_.path(), true);
  EXPECT_FALSE(file.IsValid());
}

TEST_F(ServiceFileTest, RawImageIsWholeFileAsData) {
  CServiceFile file(File("fw.bin", "note:cmd:0-1:123:V1:T:S:" + Data()), true);
  EXPECT_TRUE(file.IsValid());
  EXPECT_EQ(file.Command(), "");
  EXPECT_EQ(file.Comment(), "");
  // The size stays 0 for a raw image although its bytes can be read; callers cannot use it to
  // bound a raw read.
  EXPECT_EQ(file.PraxFileSize(), 0);
  file.SeekToData();
  EXPECT_EQ(file.ReadByte(), 'n');
}

TEST_F(ServiceFileTest, OpenWhileOpenClosesAndFails) {
  std::string path = File("f.prg", "c:cmd:r:o:s:d:sp:" + Data());
  CServiceFile file(path);
  ASSERT_TRUE(file.IsValid());
  // The refused call also closes the file, which is why the same call succeeds two lines further
  // down.
  EXPECT_FALSE(file.Open(path, false));
  EXPECT_FALSE(file.IsValid());
  EXPECT_TRUE(file.Open(path, false));
  EXPECT_TRUE(file.IsValid());
}

TEST_F(ServiceFileTest, OpenAfterFailedOpenWorks) {
  CServiceFile file(Path("missing.prg"));
  EXPECT_TRUE(file.Open(File("f.prg", "c:cmd:r:o:s:d:sp:"), false));
  EXPECT_EQ(file.Command(), "cmd");
}

// IsValid parses the header again and overwrites a field only where the file has text for it.
// "note" therefore replaces "changed", while the empty command in the file leaves "set" in place,
// and that command now makes the file valid.
TEST_F(ServiceFileTest, IsValidRestoresFieldsThatTheFileHolds) {
  CServiceFile file(File("f.prg", "note::r:o:s:d:sp:" + Data()));
  EXPECT_FALSE(file.IsValid());
  file.SetComment("changed");
  file.SetCommand("set");
  EXPECT_TRUE(file.IsValid());
  EXPECT_EQ(file.Comment(), "note");
  EXPECT_EQ(file.Command(), "set");
}

// Ten bytes are read first so that a position left where it was would give the eleventh byte
// instead of the first.
TEST_F(ServiceFileTest, IsValidMovesToDataArea) {
  CServiceFile file(File("f.prg", "c:cmd:r:o:s:d:sp:" + Data()));
  file.SeekToData();
  for (int i = 0; i < 10; ++i) file.ReadByte();
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(file.ReadByte(), static_cast<uint8_t>(Data()[0]));
}

TEST_F(ServiceFileTest, ReadByteGoesOnAcrossBufferBoundaries) {
  std::string data = testfiles::DataArea({70000, 1024, 200000});
  CServiceFile file(File("big.prg", "c:cmd:r:o:s:d:sp:" + data));
  ASSERT_TRUE(file.IsValid());
  ASSERT_EQ(file.PraxFileSize(), static_cast<int32_t>(data.size()));
  // Twice: the second pass starts from a position in a later buffer.
  for (int pass = 0; pass < 2; ++pass) {
    file.SeekToData();
    size_t mismatches = 0;
    // Mismatches are counted and checked once, so a shifted read gives one message rather than one
    // for each byte.
    for (char expected : data) mismatches += file.ReadByte() != static_cast<uint8_t>(expected);
    EXPECT_EQ(mismatches, 0u);
  }
}

TEST_F(ServiceFileTest, SkipMovesOnAsReadingWouldWithinAndPastTheBuffer) {
  std::string data = testfiles::DataArea({70000, 1024, 200000});
  CServiceFile file(File("big.prg", "c:cmd:r:o:s:d:sp:" + data));
  ASSERT_TRUE(file.IsValid());
  file.SeekToData();
  // Tracks where the file should stand. The first step skips 3 bytes and reads the byte at 3,
  // leaving 4; the step of 100 then leads to 104.
  size_t at = 0;
  // Small steps stay in the buffer, large ones leave it; the last is cut at the end.
  for (size_t step : {3u, 100u, 70000u, 5u, 150000u, 1u, 1000000u}) {
    size_t expected = std::min(step, data.size() - at);
    ASSERT_EQ(file.SkipDataBytes(step), expected) << "at " << at;
    at += expected;
    // At the end there is no byte to compare, so the read is left out.
    if (at < data.size()) {
      ASSERT_EQ(file.ReadByte(), static_cast<uint8_t>(data[at])) << "at " << at;
      ++at;
    }
  }
  EXPECT_EQ(at, data.size());
  EXPECT_EQ(file.SkipDataBytes(1), 0u);
  CServiceFile missing(Path("missing.prg"));
  // A file that did not open skips nothing and reports 0, the same answer as at the end of the
  // data.
  EXPECT_EQ(missing.SkipDataBytes(1), 0u);
}

TEST_F(ServiceFileTest, ReadPastEndStaysAtEndUntilSeek) {
  std::string path = File("f.prg", "c:cmd:r:o:s:d:sp:AB");
  CServiceFile file(path);
  file.SeekToData();
  EXPECT_EQ(file.ReadByte(), 'A');
  EXPECT_EQ(file.ReadByte(), 'B');
  file.ReadByte();
  // Growing the file does not end the end-of-file state.
  testfiles::WriteFile(path, "c:cmd:r:o:s:d:sp:ABCD");
  file.ReadByte();
  // Seeking ends the end-of-file state, and reading starts again at the first data byte.
  file.SeekToData();
  EXPECT_EQ(file.ReadByte(), 'A');
}

// Makes the escape helpers callable from the tests by naming them again under public.
class Exposed : public CServiceFile {
 public:
  using CServiceFile::CServiceFile;
  using CServiceFile::TokenPrependEscape;
  using CServiceFile::TokenRemoveEscape;
};

struct EscapeCase {
  // Both results come from value itself: unescaped is not made from escaped.
  std::string value, escaped, unescaped;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.value); }

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, EscapesGoBothWays) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(Exposed::TokenPrependEscape(c.value), c.escaped);
  EXPECT_EQ(Exposed::TokenRemoveEscape(c.value), c.unescaped);
  // Holds even for values that already contain escapes: \: becomes \\: and loses one backslash
  // again to give \:.
  EXPECT_EQ(Exposed::TokenRemoveEscape(Exposed::TokenPrependEscape(c.value)), c.value);
}

INSTANTIATE_TEST_SUITE_P(Values, EscapeTest,
                         ::testing::Values(EscapeCase{"", "", ""}, EscapeCase{":", "\\:", ":"},
                                           EscapeCase{"\\", "\\", "\\"}, EscapeCase{"abc", "abc", "abc"},
                                           EscapeCase{"a:b", "a\\:b", "a:b"}, EscapeCase{"\\:", "\\\\:", ":"},
                                           EscapeCase{"\\\\:", "\\\\\\:", "\\:"}, EscapeCase{"::", "\\:\\:", "::"},
                                           EscapeCase{"a\\b:", "a\\b\\:", "a\\b:"}));

// The last three letters decide, in either case and without a dot, so "PRG" alone passes. Names
// shorter than three letters are refused, and so is a trailing space.
TEST(IsServiceFileTest, NameEndsInPrgOrDld) {
  for (const char* name : {"FW.prg", "FW.DLD", "fwPrg", "PRG", "x.dLd"}) EXPECT_TRUE(CServiceFile::IsServiceFile(name)) << name;
  for (const char* name : {"FW.PR", "FW.BIN", "", "RG", "FW.PRG ", "FW.prg.bak"}) {
    EXPECT_FALSE(CServiceFile::IsServiceFile(name)) << name;
  }
}

// The prefix has no getter of its own; the downloader hands it out.
struct PrefixCase {
  std::string specials, prefix;
};

void PrintTo(const PrefixCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.specials); }

class PrefixTest : public ServiceFileTest, public ::testing::WithParamInterface<PrefixCase> {};

TEST_P(PrefixTest, SpecialsGivePrefix) {
  const PrefixCase& c = GetParam();
  CPraxDownload fromFile(nullptr, nullptr, nullptr, nullptr, nullptr);
  // The specials are escaped because a bare colon, as in "PREFIX:B;", would end the field early.
  std::string header = "c:cmd:r:o:s:d:" + Exposed::TokenPrependEscape(c.specials) + ":";
  ASSERT_TRUE(fromFile.OpenDownloadFile(File("f.prg", header).c_str(), false));
  EXPECT_EQ(std::string(fromFile.GetPrefix()), c.prefix);

  // A second downloader is needed: a prefix survives specials that carry none, so the one found
  // above would hide a setter that found nothing.
  CPraxDownload fromSetter(nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(fromSetter.OpenDownloadFile(File("g.prg", "c:cmd:r:o:s:d::").c_str(), false));
  fromSetter.SetSpecials(c.specials.c_str());
  EXPECT_EQ(std::string(fromSetter.GetPrefix()), c.prefix);
}

// The prefix is the single character two places after the first "PREFIX", whatever stands between,
// and another character must follow it. "PREFIX=A" thus gives nothing, "PREFIX=:x" gives the
// colon, and "PREFIX=PREFIX=B;" gives the P of the second word. Case matters.
INSTANTIATE_TEST_SUITE_P(
    Values, PrefixTest,
    ::testing::Values(PrefixCase{"PREFIX=A;", "A"}, PrefixCase{"XPREFIX=A;", "A"}, PrefixCase{"PREFIX=A", ""},
                      PrefixCase{"prefix=A;", ""}, PrefixCase{"", ""}, PrefixCase{"PREFIX:B;", "B"},
                      PrefixCase{"PREFIX=:x", ":"}, PrefixCase{"PREFIX=APREFIX=B;", "A"},
                      PrefixCase{"PREFIX=PREFIX=B;", "P"}, PrefixCase{"a PREFIX=C;;", "C"}));

TEST_F(ServiceFileTest, PrefixIsKeptWhenSpecialsCarriesNone) {
  CPraxDownload download(nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(download.OpenDownloadFile(File("f.prg", "c:cmd:r:o:s:d:PREFIX=A;:").c_str(), false));
  download.SetSpecials("");
  EXPECT_EQ(std::string(download.GetPrefix()), "A");
  download.SetSpecials("nothing");
  EXPECT_EQ(std::string(download.GetPrefix()), "A");
  download.SetSpecials("PREFIX=B;");
  EXPECT_EQ(std::string(download.GetPrefix()), "B");
}

TEST_F(ServiceFileTest, CopiesShareOneReadPosition) {
  CServiceFile first(File("f.prg", "c:cmd:r:o:s:d:sp:" + Data()));
  first.SeekToData();
  first.ReadByte();
  // The copy shares the open file and its position: first has taken byte 0, so second gets byte 1
  // and first goes on with byte 2.
  CServiceFile second(first);
  EXPECT_EQ(second.ReadByte(), static_cast<uint8_t>(Data()[1]));
  EXPECT_EQ(first.ReadByte(), static_cast<uint8_t>(Data()[2]));
  EXPECT_EQ(second.Command(), "cmd");
}

TEST_F(ServiceFileTest, CopyReadsOnAfterTheOtherCloses) {
  std::string path = File("f.prg", "c:cmd:r:o:s:d:sp:" + Data());
  auto first = std::make_unique<CServiceFile>(path);
  // Starts without an open file, so whatever it reads later was gained by the assignment.
  CServiceFile assigned(Path("missing.prg"));
  assigned = *first;
  CServiceFile copied(*first);
  first->Open(path, false);  // closes first's file
  first.reset();
  // Moves the shared position to the start of the data, so assigned reads byte 0 and copied,
  // sharing it, reads byte 1.
  EXPECT_TRUE(assigned.IsValid());
  EXPECT_EQ(assigned.ReadByte(), static_cast<uint8_t>(Data()[0]));
  EXPECT_EQ(copied.ReadByte(), static_cast<uint8_t>(Data()[1]));
}

}  // namespace

namespace {

TEST_F(ServiceFileTest, IsValidReadsTheFileAsItIsNow) {
  std::string path = File("f.prg", "c:cmd:r:o:s:d:sp:" + Data());
  CServiceFile file(path);
  file.SeekToData();
  // Reads once so that old content may already be buffered; IsValid must not answer from it after
  // the rewrite.
  file.ReadByte();
  testfiles::WriteFile(path, "c:other:r:o:s:d:sp:XY");
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(file.Command(), "other");
  EXPECT_EQ(file.PraxFileSize(), 2);
  EXPECT_EQ(file.ReadByte(), 'X');
}

// Sparse files: the data area is a size, not bytes on disk.
TEST_F(ServiceFileTest, DataAreaAbove2GiBIsNotValid) {
  const std::string header = "c:cmd:r:o:s:d:sp:";
  // The largest size a signed 32-bit value can hold, and one more. Even in the first round the
  // whole file is larger than that, as the 17 header bytes come on top, so file offsets need more
  // than 32 bits.
  for (int64_t dataSize : {int64_t{0x7FFFFFFF}, int64_t{0x80000000}}) {
    // Writes the bare header again, so the second round starts from a short file.
    std::string path = File("big.prg", header);
    std::filesystem::resize_file(path, header.size() + static_cast<uint64_t>(dataSize));
    CServiceFile file(path);
    bool fits = dataSize <= 0x7FFFFFFF;
    EXPECT_EQ(file.IsValid(), fits) << dataSize;
    EXPECT_EQ(file.PraxFileSize(), fits ? 0x7FFFFFFF : 0) << dataSize;
  }
}

}  // namespace
