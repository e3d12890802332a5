// info, edit and wrap on small files: the fields, reasons and bytes that
// result, and the exit codes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "TestFiles.h"
#include "ToolProcess.h"

namespace {

using testfiles::DataArea;
using testfiles::FinalSegment;
using testfiles::ReadFile;
using testfiles::Segment;
using testfiles::TempDir;
using testfiles::WriteFile;
using tooltest::RunTool;

// A complete header: seven fields, each closed by ':', in the order Comment, Command,
// AddressRange, OrderNumber, SWRevision, DeviceType, Specials. Its length is 5 + 4 + 4 + 4 + 3 + 2
// + 2 = 24 bytes, the header_length that the JSON test expects, so a change of any field here
// changes that number and the literal headers that the edit tests spell out.
const std::string kHeader = "note:cmd:0-1:123:V1:T:S:";

// GoogleTest builds a new fixture object for each test, so dir_ is not shared between tests and
// fixed names such as "fw.prg" can be reused. The parameterized suites below derive from this
// class to get the same folder and helper.
class FileCommandsTest : public ::testing::Test {
 protected:
  // Puts bytes into the test's folder and returns the full path, ready to be passed to the tool.
  // Loops call it again with the same name to start each pass from known content, which matters
  // where the previous pass let the tool rewrite the file.
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ / name;
    WriteFile(path, bytes);
    return path;
  }
  TempDir dir_;
};

// The header is 5 + 8 + 4 + 4 + 3 + 2 + 10 = 36 bytes long. Its Comment is stored as a\:b because
// a bare ':' would end the field; info must show it unescaped as a:b and still count the backslash
// in the header length. The data area holds one segment of 1500 bytes and the final one, hence two
// segments.
TEST_F(FileCommandsTest, InfoShowsFieldsSizesAndSegments) {
  std::string data = Segment(1500) + FinalSegment();
  std::string file = Write("fw.prg", "a\\:b:[DL(4)]:0-1:123:V1:T:PREFIX=A;:" + data);
  tooltest::Output result = RunTool({"info", file});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::vector<std::string> lines = {
      "valid          yes",      "Comment        a:b",      "Command        [DL(4)]",
      "AddressRange   0-1",      "OrderNumber    123",      "SWRevision     V1",
      "DeviceType     T",        "Specials       PREFIX=A;", "prefix         A",
      "header length  36",       "data size      " + std::to_string(data.size()),
      "segments       2, final segment found", "after final    0"};
  // The newline is part of the search, so a line whose value goes on after the expected text does
  // not match.
  for (const std::string& line : lines) EXPECT_NE(result.out.find(line + "\n"), std::string::npos) << line;
  EXPECT_NE(result.out.find("length 1500"), std::string::npos);
  EXPECT_NE(result.out.find("1511 bytes"), std::string::npos);  // 9 + 1500 + two chunks
  EXPECT_TRUE(result.err.empty()) << result.err;
}

// DataArea({10}) is a 10-byte segment plus the final segment, which is why segment_count is 2. The
// three bytes "xyz" behind the final segment are counted as bytes_after_final and leave the file
// valid.
TEST_F(FileCommandsTest, InfoJsonIsOneObjectWithTheSameFacts) {
  std::string file = Write("fw.prg", kHeader + DataArea({10}) + "xyz");
  tooltest::Output result = RunTool({"info", file, "--json"});
  EXPECT_EQ(result.exitCode, 0);
  ASSERT_FALSE(result.out.empty());
  EXPECT_EQ(result.out.front(), '{');
  // The first newline is also the last character, so the object takes exactly one line and a
  // script can read it line by line.
  EXPECT_EQ(result.out.find('\n'), result.out.size() - 1);
  for (const char* part : {"\"valid\":true", "\"Comment\":\"note\"", "\"header_length\":24", "\"segment_count\":2",
                           "\"final_segment\":true", "\"bytes_after_final\":3"}) {
    EXPECT_NE(result.out.find(part), std::string::npos) << part;
  }
}

// Two layers of escaping meet here. The field ends in a backslash, a tab and the byte 0xFF. For
// display the tab becomes \t, the byte becomes \xFF, and the backslash is doubled because another
// backslash now follows it. JSON then doubles every backslash again and escapes the quotes, so the
// three backslashes in front of the t turn into six.
TEST_F(FileCommandsTest, InfoJsonEscapesAnyByteOfAField) {
  std::string file = Write("fw.prg", std::string("say \"hi\"\\\t\xFF:cmd:0-1:::::") + DataArea({}));
  tooltest::Output result = RunTool({"info", file, "--json"});
  EXPECT_NE(result.out.find("\"Comment\":\"say \\\"hi\\\"\\\\\\\\\\\\t\\\\xFF\""), std::string::npos) << result.out;
}

// Field bytes and file names reach the terminal only as printable UTF-8:
// an escape sequence, a CR or an LF in a file cannot move the cursor or
// break the layout, and --json is valid UTF-8 with the same escapes.
TEST_F(FileCommandsTest, InfoEscapesControlAndInvalidBytesButNotValidUtf8) {
  // Each pair is a raw field and its text form. In the last case the field's two backslashes show
  // as three: the first is followed by a backslash and doubles, the second is followed by a space
  // and stays. C2 9B is well-formed UTF-8 for a C1 control character, so it is escaped byte by
  // byte all the same. That literal is split in two because a hex escape takes in every hex digit
  // that follows, and the 2 would become part of it.
  const struct {
    std::string field;
    std::string shown;
  } cases[] = {
      {"\x1b[31mred", "\\x1B[31mred"},
      {"a\rb\nc\td", "a\\rb\\nc\\td"},
      {"Gr\xC3\xBC\xC3\x9F", "Gr\xC3\xBC\xC3\x9F"},  // valid UTF-8 prints as it is
      {"\xFF\xC3(\xED\xA0\x80", "\\xFF\\xC3(\\xED\\xA0\\x80"},  // invalid, cut short, a surrogate
      {"c1\xC2\x9B" "2J del\x7F", "c1\\xC2\\x9B2J del\\x7F"},
      {"dir\\fw\\a \\x", "dir\\fw\\a \\\\x"},  // a backslash doubles only where it reads as an escape
      // Each escape's letter, and a backslash itself: "\n" must not read as a newline.
      {"\\n \\t \\r \\\\ end", "\\\\n \\\\t \\\\r \\\\\\ end"},
  };
  // The file name carries an ESC byte as well, so the "file" line is tested with the same rules as
  // the fields. No field in the table may contain a ':', since it would end the Comment early and
  // shift the fields behind it.
  for (const auto& c : cases) {
    std::string file = Write("fw\x1b.prg", c.field + ":[DL(4)]:0-1:::::" + DataArea({}));
    tooltest::Output text = RunTool({"info", file});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("\nComment        " + c.shown + "\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("file           " + (dir_ / "fw\\x1B.prg") + "\n"), std::string::npos) << text.out;
    tooltest::Output json = RunTool({"info", file, "--json"});
    std::string shownInJson;
    // JSON output is the text form with every backslash doubled. That is enough to derive it
    // because no case contains a double quote, which JSON would have to escape too.
    for (char ch : c.shown) shownInJson += ch == '\\' ? "\\\\" : std::string(1, ch);
    EXPECT_NE(json.out.find("\"Comment\":\"" + shownInJson + "\""), std::string::npos) << json.out;
    for (const std::string* out : {&text.out, &json.out}) {
      // The cast matters where char is signed: the bytes of valid UTF-8 such as 0xC3 would be
      // negative there and fail the comparison with 0x20.
      for (char ch : *out) EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << *out;
    }
  }
}

// A random binary parses as a header more often than not (seven ':' in
// 2048 bytes): info says it looks like a bare image instead of a bare
// "valid yes"; a text header with a control byte or two is no image.
TEST_F(FileCommandsTest, InfoOnBinaryBytesHintsAtABareImage) {
  // The standard fixes the output of mt19937 for a given seed, so the noise is the same on each
  // run and platform. The "parses" case depends on that: the first 2048 bytes must hold at least
  // seven ':' (2048 / 256 = 8 is the average) and give a Command that is not empty. Another seed
  // may break it.
  std::mt19937 random(22);
  std::string noise(5000, '\0');
  for (char& byte : noise) byte = static_cast<char>(random());
  std::string noColon = noise;
  // Replacing ':' alone keeps the rest of the noise, so the two binary cases differ just in
  // whether a header can be found: this one has 0 of the 7 terminators.
  for (char& byte : noColon) byte = byte == ':' ? ';' : byte;
  const struct {
    const char* name;
    std::string content;
    const char* valid;  // the start of the valid line; hinted: the hint follows
    bool hinted;
  } cases[] = {
      {"parses", noise, "valid          yes as the library reads it, but its header holds binary bytes (", true},
      {"no header", noColon, "valid          no: header over 2048 bytes: 0 of 7 field terminators in the first 2048 "
                             "bytes; its header holds binary bytes (", true},
      {"text with escapes", "\x1b[31mred\tnote:[DL(4)]:0-1:::::" + DataArea({}), "valid          yes\n", false},
  };
  for (const auto& c : cases) {
    const std::string file = Write("fw.bin", c.content);
    tooltest::Output text = RunTool({"info", file});
    EXPECT_NE(text.out.find(c.valid), std::string::npos) << c.name << ": " << text.out.substr(0, 400);
    const char* hint = "it looks like a bare image, not a service file; praxload wrap makes a service file of an image";
    // The hint goes to both streams, and the case without binary noise must show it on neither.
    // Comparing with c.hinted checks presence and absence with one line.
    EXPECT_EQ(text.out.find(hint) != std::string::npos, c.hinted) << c.name;
    EXPECT_EQ(text.err.find(hint) != std::string::npos, c.hinted) << c.name;
    tooltest::Output json = RunTool({"info", file, "--json"});
    EXPECT_NE(json.out.find(c.hinted ? "\"looks_like_image\":true,\"hint\":\"its header holds binary bytes"
                                     : "\"looks_like_image\":false"),
              std::string::npos)
        << c.name;
  }
}

// One file that info must call not valid, with the start of the reason it gives. The name becomes
// part of the test's name, so it has to be unique in the table and made of letters, digits and
// underscores.
struct InvalidCase {
  const char* name;
  std::string content;  // empty: the file does not exist
  const char* reason;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// InvalidCase. Without it a failure would print the bytes of the struct instead of the case's
// name.
void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

// Joins the fixture, for the folder and Write, with the parameter interface, for GetParam. TEST_P
// needs a class that offers both.
class InfoInvalidTest : public FileCommandsTest, public ::testing::WithParamInterface<InvalidCase> {};

// A file that cannot be opened and a file with a bad header end alike: exit code 3 and a "valid
// no" line on stdout that carries the reason.
TEST_P(InfoInvalidTest, SaysWhyTheFileIsNotValid) {
  const InvalidCase& c = GetParam();
  std::string file = c.content.empty() ? dir_ / "missing.prg" : Write("bad.prg", c.content);
  tooltest::Output result = RunTool({"info", file});
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_NE(result.out.find(std::string("valid          no: ") + c.reason), std::string::npos) << result.out;
}

// The cases surround the two limits of the header search. Six terminators and then the end of the
// file is "incomplete", while 2048 bytes without the seventh is "over 2048 bytes". 2042 filler
// bytes and seven ':' make 2049, so the seventh terminator lies one byte too far. In the last case
// the header is complete but its second field has no content.
INSTANTIATE_TEST_SUITE_P(
    Reasons, InfoInvalidTest,
    ::testing::Values(InvalidCase{"Missing", "", "cannot be opened"},
                      InvalidCase{"EndsAfterSixTerminators", "a:b:c:d:e:f:", "header incomplete"},
                      InvalidCase{"NoSeventhTerminatorIn2048Bytes", std::string(3000, 'x'), "header over 2048 bytes"},
                      InvalidCase{"SeventhTerminatorAtByte2049", std::string(2042, 'x') + ":::::::",
                                  "header over 2048 bytes"},
                      InvalidCase{"EmptyCommand", "::0-1:1:2:3:4:" + testfiles::DataArea({}), "empty Command"}),
    [](const ::testing::TestParamInfo<InvalidCase>& info) { return std::string(info.param.name); });

// The other side of the limit: 2040 filler bytes, the seven bytes ":c:::::" and one more ':' are
// 2048 bytes with the seventh terminator as the last. The "c" is needed so that the Command is not
// empty, which would make the file invalid for another reason.
TEST_F(FileCommandsTest, InfoAcceptsASeventhTerminatorAtByte2048) {
  std::string file = Write("edge.prg", std::string(2040, 'x') + ":c:::::" + ":" + DataArea({}));
  tooltest::Output result = RunTool({"info", file});
  EXPECT_NE(result.out.find("header length  2048\n"), std::string::npos) << result.out;
}

// A data area to put behind a good header, and the text with which info and check must describe
// the end of the walk over its segments.
struct WalkCase {
  const char* name;
  std::string data;
  const char* expected;
  int exitCode;  // 13: the file would not flash
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class InfoWalkTest : public FileCommandsTest, public ::testing::WithParamInterface<WalkCase> {};

// Runs info and check on the same file and expects the same text and exit code of both, so the two
// subcommands cannot drift apart in how they judge a data area.
TEST_P(InfoWalkTest, TellsWhereTheSegmentWalkEnds) {
  std::string file = Write("walk.prg", kHeader + GetParam().data);
  tooltest::Output result = RunTool({"info", file});
  // A valid header does not make the exit code 0: info also returns 13 when the segments cannot be
  // walked to a final one.
  EXPECT_EQ(result.exitCode, GetParam().exitCode);
  EXPECT_NE(result.out.find("valid          yes\n"), std::string::npos);  // the header is valid either way
  EXPECT_NE(result.out.find(GetParam().expected), std::string::npos) << result.out;
  tooltest::Output check = RunTool({"check", file});
  EXPECT_EQ(check.exitCode, GetParam().exitCode);
  if (GetParam().exitCode != 0) {
    EXPECT_NE(check.out.find("would not flash: "), std::string::npos) << check.out;
    EXPECT_NE(check.out.find(GetParam().expected), std::string::npos) << check.out;
  }
}

// A segment is a 9-byte head, the body and one more byte per chunk. Segment(5) is thus 9 + 5 + 1 =
// 15 bytes, which puts whatever follows at offset 15, and a 2000-byte body needs 9 + 2000 + 2 =
// 2011. In the last case the head's second byte is 0x79 = 121, one above the limit, at offset 9 +
// 1 + 1 = 11. Its string is built with an explicit length of 9 because a plain C string would end
// at the first zero byte.
INSTANTIATE_TEST_SUITE_P(
    Walks, InfoWalkTest,
    ::testing::Values(
        WalkCase{"BytesAfterFinal", DataArea({3}) + "abcd", "after final    4\n", 0},
        WalkCase{"NoFinalSegment", Segment(5), "ends after 1 segment without a final segment (length 0), at offset 15", 13},
        WalkCase{"EmptyDataArea", "", "ends after 0 segments without a final segment", 13},
        WalkCase{"BodyCutShort", Segment(2000).substr(0, 100), "segment 1 at offset 0 of length 2000 needs 2011 bytes, 100 remain", 13},
        WalkCase{"HeadCutShort", Segment(5) + "\x01\x02", "segment 2 at offset 15 needs a 9-byte head, 2 bytes remain", 13},
        WalkCase{"FirstLengthByteAbove120", Segment(1) + std::string("\xA5\x79\x00\x00\x00\x11\x22\x33\x44", 9) + "z",
                 "segment 2 at offset 11: first length byte 121 is above 120", 13}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

// Three values are changed on their way into the file or kept from breaking it: the ':' in the
// comment gets a backslash, and both ends of the range are written as eight hex digits, 0-1FFFF
// becoming 00000000-0001FFFF. Fields without an option and the data area must come through byte
// for byte.
TEST_F(FileCommandsTest, EditStoresTheFieldsInPlace) {
  std::string data = DataArea({7});
  std::string file = Write("fw.prg", kHeader + data);
  tooltest::Output result =
      RunTool({"edit", file, "--comment", "a:b", "--address-range", "0-1FFFF", "--specials", "PREFIX=Q;"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(ReadFile(file), "a\\:b:cmd:00000000-0001FFFF:123:V1:T:PREFIX=Q;:" + data);
  // Reads the result back through the tool, which shows that the new Specials are not just stored
  // but also understood.
  EXPECT_NE(RunTool({"info", file}).out.find("prefix         Q\n"), std::string::npos);
}

// With -o the edit goes to another file and the source keeps its bytes. The address range was not
// given, so it stays "0-1" as it was spelled; the eight-digit form is applied to a value that the
// command line sets.
TEST_F(FileCommandsTest, EditWithOutputLeavesTheSourceAlone) {
  std::string source = Write("fw.prg", kHeader + DataArea({}));
  std::string target = dir_ / "new.prg";
  tooltest::Output result = RunTool({"edit", source, "--sw-revision", "V2", "--command", "[DL(9)]", "-o", target});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(ReadFile(source), kHeader + DataArea({}));
  EXPECT_EQ(ReadFile(target), "note:[DL(9)]:0-1:123:V2:T:S:" + DataArea({}));
  EXPECT_EQ(result.out, "saved " + target + " (valid service file)\n");
}

// Without seven terminators there is no telling where the data area begins, so there is nothing an
// edit could keep. The file must be left as it was.
TEST_F(FileCommandsTest, EditRefusesAnIncompleteHeader) {
  std::string file = Write("bad.prg", "a:b:c");
  tooltest::Output result = RunTool({"edit", file, "--comment", "x"});
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(ReadFile(file), "a:b:c");
  EXPECT_NE(result.err.find("header incomplete"), std::string::npos);
}

// wrap puts a new header in front of the image and copies the image unchanged. Options that were
// not given become empty fields, but all seven terminators are written: ":[DL(4)]:0001FFFF:::X::".
// A single address is padded to eight digits and is not turned into a range.
TEST_F(FileCommandsTest, WrapMakesAServiceFileOfABareImage) {
  std::string image = DataArea({1000});
  std::string source = Write("fw.bin", image);
  std::string target = dir_ / "fw.prg";
  tooltest::Output result =
      RunTool({"wrap", source, "-o", target, "--command", "[DL(4)]", "--address-range", "1FFFF", "--device-type", "X"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(ReadFile(target), ":[DL(4)]:0001FFFF:::X::" + image);
  EXPECT_EQ(ReadFile(source), image);
}

// A missing Command is a warning here and the file is saved with exit code 0, while an edit that
// empties the Command of a good file is refused with 16. The header is then seven bare
// terminators.
TEST_F(FileCommandsTest, WrapWithoutCommandSavesButWarns) {
  std::string target = dir_ / "fw.prg";
  tooltest::Output result = RunTool({"wrap", Write("fw.bin", FinalSegment()), "-o", target});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(ReadFile(target), ":::::::" + FinalSegment());
  EXPECT_NE(result.err.find("empty Command"), std::string::npos);
}

// An image whose segments cannot be walked to a final one, with the reason that wrap must give for
// refusing it.
struct UnwalkableImageCase {
  const char* name;
  std::string image;
  const char* reason;
};

void PrintTo(const UnwalkableImageCase& c, std::ostream* os) { *os << c.name; }

class WrapUnwalkableTest : public FileCommandsTest, public ::testing::WithParamInterface<UnwalkableImageCase> {};

// The order matters: the refused run comes first, so that the check for a missing target proves
// that nothing was written. The forced run then creates the file, and its bytes show that --force
// saves the image as it is and repairs nothing.
TEST_P(WrapUnwalkableTest, IsRefusedUnlessForced) {
  const UnwalkableImageCase& c = GetParam();
  std::string image = Write("fw.bin", c.image);
  std::string target = dir_ / "fw.prg";
  tooltest::Output refused = RunTool({"wrap", image, "-o", target, "--command", "[DL(4)]"});
  EXPECT_EQ(refused.exitCode, 13);
  EXPECT_NE(refused.err.find(std::string("would not flash: ") + c.reason), std::string::npos) << refused.err;
  EXPECT_FALSE(testfiles::FileExists(target));
  tooltest::Output forced = RunTool({"wrap", image, "-o", target, "--command", "[DL(4)]", "--force"});
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  // A forced save still says on stderr that it was forced, though the exit code is 0.
  EXPECT_NE(forced.err.find("--force"), std::string::npos);
  EXPECT_EQ(ReadFile(target), ":[DL(4)]::::::" + c.image);
}

// The filler byte 0x7F is 127, so the second byte of the second image is a first length byte above
// 120 and the walk stops in its first segment. Segment(40) is well formed by itself and fails
// because no final segment comes after it.
INSTANTIATE_TEST_SUITE_P(
    Images, WrapUnwalkableTest,
    ::testing::Values(UnwalkableImageCase{"Empty", "", "the data area ends after 0 segments"},
                      UnwalkableImageCase{"NoSegmentLayout", std::string(1000, '\x7F'),
                                          "segment 1 at offset 0: first length byte 127 is above 120"},
                      UnwalkableImageCase{"NoFinalSegment", Segment(40), "the data area ends after 1 segment without a final segment"}),
    [](const ::testing::TestParamInfo<UnwalkableImageCase>& info) { return std::string(info.param.name); });

// One file that would flash, one that lacks its final segment (13) and one with an empty Command
// (3) are given in different orders. The output has a line for each file even after one has
// failed, so a failure does not stop the run.
TEST_F(FileCommandsTest, CheckPassesOnlyWhenEveryFileWouldFlash) {
  std::string good = Write("good.prg", kHeader + DataArea({10, 2000}));
  std::string cut = Write("cut.prg", kHeader + Segment(10));
  std::string invalid = Write("invalid.prg", "::0-1:1:2:3:4:" + DataArea({}));
  tooltest::Output one = RunTool({"check", good});
  EXPECT_EQ(one.exitCode, 0) << one.out;
  // rfind with position 0 can match at the start of the text alone, so a result of 0 means "begins
  // with". The count of 3 is the two segments of 10 and 2000 bytes and the final one. What follows
  // "bootloaders" is left open here and tested below.
  EXPECT_EQ(one.out.rfind(good + ": ok, 3 segments, " + std::to_string(DataArea({10, 2000}).size()) +
                              " bytes to flash; bootloaders ",
                          0),
            0u)
      << one.out;
  tooltest::Output all = RunTool({"check", good, cut, invalid});
  EXPECT_EQ(all.exitCode, 13);  // the first file that fails decides
  EXPECT_NE(all.out.find(cut + ": would not flash: the data area ends after 1 segment"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find(invalid + ": would not flash: empty Command"), std::string::npos) << all.out;
  // The whole output is compared, so a file that cannot be opened gives one line and no statement
  // about flashing.
  const std::string missing = dir_ / "missing.prg";
  EXPECT_EQ(RunTool({"check", missing}).out, missing + ": cannot be opened: No such file or directory\n");
  // The same two kinds of failure with the invalid file in front: now 3 wins over the good file's
  // 0, which shows that the code does not simply come from the last file.
  EXPECT_EQ(RunTool({"check", invalid, good}).exitCode, 3);
  tooltest::Output json = RunTool({"check", cut, "--json"});
  EXPECT_NE(json.out.find("\"would_flash\":false,\"exit_code\":13"), std::string::npos) << json.out;
}

// An old bootloader's 9600,7,E,1 line carries seven data bits: check and
// info say whether the bytes a download sends fit, and which byte does not.
TEST_F(FileCommandsTest, CheckSaysWhichBootloadersCanTakeTheFile) {
  using testfiles::FinalSegment;
  // Seven data bits carry 0x00 to 0x7F. 0x25 is the usual lead byte 0xA5 without its top bit, so
  // passing it removes the first obstacle and lets the later ones show. A length of 0x80 has its
  // top bit set in the last length byte, at offset 4. In the "BodyByte" case offset 13 is the
  // fifth body byte, 9 + 4. A 0xFF behind the final segment changes nothing because a download
  // does not send it.
  const struct {
    const char* name;
    std::string data;
    const char* bootloaders;  // as check and info say it
    const char* json;
  } cases[] = {
      {"SevenBitBytes", Segment(2, 0x25) + FinalSegment(), "new and old", "\"bootloaders\":[\"new\",\"old\"]}"},
      {"AfterTheFinalSegment", Segment(2, 0x25) + FinalSegment() + "\xFF", "new and old",
       "\"bootloaders\":[\"new\",\"old\"]}"},
      {"LeadByte", Segment(2) + FinalSegment(), "new only: byte 0xA5 at offset 0 of the data area needs eight data bits",
       "\"bootloaders\":[\"new\"],\"not_for_old_bootloader\":\"byte 0xA5 at offset 0 "},
      {"LengthByte", Segment(0x80, 0x25) + FinalSegment(), "new only: byte 0x80 at offset 4 of the data area", ""},
      {"BodyByte", Segment(5, 0x25) + FinalSegment(), "new only: byte 0x83 at offset 13 of the data area", ""},
  };
  for (const auto& c : cases) {
    // All the cases use the same header, so a different verdict can come from the data area alone.
    const std::string file = Write("fw.prg", kHeader + c.data);
    tooltest::Output check = RunTool({"check", file});
    EXPECT_EQ(check.exitCode, 0) << c.name;  // a new bootloader takes it either way
    EXPECT_NE(check.out.find(std::string("bytes to flash; bootloaders ") + c.bootloaders), std::string::npos)
        << c.name << ": " << check.out;
    EXPECT_NE(RunTool({"info", file}).out.find(std::string("\nbootloaders    ") + c.bootloaders), std::string::npos)
        << c.name;
    EXPECT_NE(RunTool({"check", file, "--json"}).out.find(c.json), std::string::npos) << c.name;
  }
}

// The checksums cover the data area and not the header, or the known values would not come out.
// Read as a segment, these nine digits are a head whose length bytes ask for a body that is not
// there, so the test also shows that the checksums are printed when the walk fails. It makes no
// claim about the exit code for that reason.
TEST_F(FileCommandsTest, InfoGivesTheDataAreasChecksums) {
  // CRC-32 and SHA-256 of "123456789", the checksums' usual check value.
  std::string file = Write("fw.prg", kHeader + "123456789");
  tooltest::Output result = RunTool({"info", file});
  EXPECT_NE(result.out.find("CRC-32         0xcbf43926\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("SHA-256        15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225\n"),
            std::string::npos);
  tooltest::Output json = RunTool({"info", file, "--json"});
  EXPECT_NE(json.out.find("\"crc32\":\"0xcbf43926\",\"sha256\":\"15e2b0d3"), std::string::npos) << json.out;
}

// Two stages fail with two codes: 3 when the image cannot be read and 11 when the service file
// cannot be saved. Neither may leave a target behind.
TEST_F(FileCommandsTest, WrapFailuresHaveTheirExitCodes) {
  EXPECT_EQ(RunTool({"wrap", dir_ / "missing.bin", "-o", dir_ / "x.prg"}).exitCode, 3);
  // A value that ends with '\' cannot be stored: its terminator would be read as part of it.
  tooltest::Output result = RunTool({"wrap", Write("fw.bin", FinalSegment()), "-o", dir_ / "x.prg", "--comment", "end\\"});
  EXPECT_EQ(result.exitCode, 11);
  EXPECT_NE(result.err.find("cannot save"), std::string::npos);
  EXPECT_FALSE(testfiles::FileExists(dir_ / "x.prg"));
}

// Something that is not a regular file, and how the tool must call it. Here the name does more
// than label the test: Make picks what to create from it.
struct NotAFileCase {
  const char* name;
  const char* reason;
};

void PrintTo(const NotAFileCase& c, std::ostream* os) { *os << c.name; }

class NotAFileTest : public FileCommandsTest, public ::testing::WithParamInterface<NotAFileCase> {
 protected:
  // A path of the kind the case names.
  std::string Make() {
    // The two names compared here must be spelled as in the table of cases. Any other name falls
    // through to the FIFO, so a new kind needs its own branch.
    const std::string name = GetParam().name;
    if (name == "Directory") return dir_.path();
    if (name == "CharacterDevice") return "/dev/null";
    std::string fifo = dir_ / "fifo";
    // GoogleTest's ASSERT macros work in functions that return void, so a failed setup throws
    // instead. The framework reports the exception as a failure of this test.
    if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    return fifo;
  }
};

// Each subcommand that reads a file names what it was given, at once; a
// FIFO must not hold it waiting for a writer.
TEST_P(NotAFileTest, EverySubcommandRefusesItAndSaysWhatItIs) {
  // The object under test is made first and a good service file beside it serves as the output of
  // edit and wrap. That file already has content, so the last check can tell that a refused
  // command did not truncate or replace it.
  const std::string path = Make();
  const std::string existing = Write("existing.prg", kHeader + DataArea({}));
  const std::vector<std::vector<std::string>> commands = {
      {"info", path},
      {"check", path},
      {"edit", path, "--comment", "x", "-o", existing},
      {"wrap", path, "-o", existing},
      {"download", path, "--simulate"},
  };
  for (const std::vector<std::string>& command : commands) {
    tooltest::Output result = RunTool(command);
    EXPECT_EQ(result.exitCode, 3) << command[0];
    // The commands do not all report on the same stream, so both are joined before the search. The
    // message must begin with the path, followed by ": " for check and by a space for the others.
    const std::string said = result.out + result.err;
    // check's lines all begin with the name and a colon.
    const std::string named = path + (command[0] == "check" ? ": " : " ") + GetParam().reason;
    EXPECT_NE(said.find(named), std::string::npos) << command[0] << ": " << said;
  }
  EXPECT_EQ(ReadFile(existing), kHeader + DataArea({}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, NotAFileTest,
                         ::testing::Values(NotAFileCase{"Directory", "is a directory, not a regular file"},
                                           NotAFileCase{"Fifo", "is a FIFO (named pipe), not a regular file"},
                                           NotAFileCase{"CharacterDevice", "is a character device, not a regular file"}),
                         [](const ::testing::TestParamInfo<NotAFileCase>& info) { return std::string(info.param.name); });

// Covers two ways in which a source can be invalid: a data area that is too large, and an empty
// Command. In both, neither the source nor an existing output file may change when the edit is
// refused.
TEST_F(FileCommandsTest, EditSavesNothingOfASourceThatIsNotValid) {
  // A data area of 2 GiB and more is refused by the library; the file is sparse.
  std::string big = Write("big.prg", kHeader);
  // truncate lengthens the file to 24 + 2^31 bytes, so the data area is 2147483648 bytes, one more
  // than the limit. The shift is done in off_t because 1 << 31 does not fit a 32-bit int.
  ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(kHeader.size()) + (off_t{1} << 31)), 0);
  std::string existing = Write("existing.prg", kHeader + DataArea({}));
  tooltest::Output result = RunTool({"edit", big, "--comment", "x", "-o", existing});
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_NE(result.err.find("data area too large: 2147483648 bytes"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("not saved"), std::string::npos);
  EXPECT_EQ(ReadFile(existing), kHeader + DataArea({}));
  EXPECT_EQ(RunTool({"edit", big, "--comment", "x"}).exitCode, 3);
  // Reads back the header alone, since loading the whole file would take 2 GiB of memory. The
  // buffer starts as zeros, so a short read cannot pass as an unchanged header.
  std::string head(kHeader.size(), '\0');
  std::ifstream(big, std::ios::binary).read(&head[0], static_cast<std::streamsize>(head.size()));
  EXPECT_EQ(head, kHeader);

  // An empty Command: saved when the edit gives one, or with --force, which says so.
  std::string empty = Write("empty.prg", "::0-1:1:2:3:4:" + DataArea({}));
  EXPECT_EQ(RunTool({"edit", empty, "--comment", "x"}).exitCode, 3);
  EXPECT_EQ(ReadFile(empty), "::0-1:1:2:3:4:" + DataArea({}));
  tooltest::Output forced = RunTool({"edit", empty, "--comment", "x", "--force"});
  EXPECT_EQ(forced.exitCode, 0);
  EXPECT_NE(forced.err.find("--force: " + empty + " is not a valid service file (empty Command"), std::string::npos)
      << forced.err;
  EXPECT_EQ(ReadFile(empty), "x::0-1:1:2:3:4:" + DataArea({}));
  EXPECT_EQ(RunTool({"edit", empty, "--command", "[DL(4)]"}).exitCode, 0);
  EXPECT_EQ(ReadFile(empty), "x:[DL(4)]:0-1:1:2:3:4:" + DataArea({}));
}

// An edit must not turn a file that flashes into one that does not: as
// wrap does for an image, it is refused with nothing written, unless
// --force.
TEST_F(FileCommandsTest, EditThatWouldStopAFileFlashingIsRefusedUnlessForced) {
  // The starting file would flash, and that is what sets this test apart from the one above: an
  // invalid source gives 3, while an edit that spoils a good one gives 16.
  const std::string content = "note:[DL(4)]:0-1:123:V1:T:S:" + DataArea({3});
  const struct {
    const char* command;
    const char* reason;
  } cases[] = {
      {"", "empty Command: the file names no download command"},
      {"[]", "the Command's first entry is empty"},
      {";DL(4)", "the Command's first entry is empty"},
  };
  // Write restores the good content at the start of each pass, because the forced edit at the end
  // of the previous one has overwritten it.
  for (const auto& c : cases) {
    const std::string file = Write("fw.prg", content);
    const std::string copy = dir_ / "copy.prg";
    // An empty out stands for an edit in place, the other value for an edit with -o. The message
    // names the source in both, and both must leave the source alone and create no copy.
    for (const std::string& out : {std::string(), copy}) {
      std::vector<std::string> args = {"edit", file, "--command", c.command};
      if (!out.empty()) args.insert(args.end(), {"-o", out});
      tooltest::Output refused = RunTool(args);
      EXPECT_EQ(refused.exitCode, 16) << c.command << " " << out;
      EXPECT_NE(refused.err.find("the edit would leave " + file + " unable to flash: " + c.reason), std::string::npos)
          << refused.err;
      EXPECT_NE(refused.err.find("not saved"), std::string::npos) << refused.err;
      EXPECT_EQ(refused.out, "");
      EXPECT_EQ(ReadFile(file), content) << c.command;
      EXPECT_FALSE(testfiles::FileExists(copy)) << c.command;
    }
    // Runs after the refusals, as it does change the file. The tool has to warn on stderr, report
    // on stdout that the saved file is not valid, and give 0 since the save itself worked.
    tooltest::Output forced = RunTool({"edit", file, "--command", c.command, "--force"});
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_NE(forced.err.find("--force: saving " + file + " although it will not flash: " + c.reason),
              std::string::npos)
        << forced.err;
    EXPECT_NE(forced.out.find("saved " + file + " (not valid: " + c.reason), std::string::npos) << forced.out;
    // Asks check for a second opinion, so the warning that the file will not flash is confirmed by
    // the command that decides it.
    EXPECT_NE(RunTool({"check", file}).exitCode, 0) << c.command;
  }
}

// Two ways to change nothing: no field option at all, and options whose values equal the stored
// ones ("note" and "V1" are in kHeader). Both count as success and must not save, even if the
// bytes written would be identical.
TEST_F(FileCommandsTest, EditWithNothingToChangeLeavesTheFileUntouched) {
  std::string file = Write("fw.prg", kHeader + DataArea({}));
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  tooltest::Output none = RunTool({"edit", file});
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_NE(none.out.find("nothing to change: no field option given"), std::string::npos) << none.out;
  tooltest::Output same = RunTool({"edit", file, "--comment", "note", "--sw-revision", "V1"});
  EXPECT_EQ(same.exitCode, 0);
  EXPECT_NE(same.out.find("nothing to change: " + file + " already holds every value given"), std::string::npos)
      << same.out;
  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // a save would have given it a new inode
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// With -o the lack of field options is no reason to do nothing: the user asked for a file, so an
// exact copy is written and reported as saved.
TEST_F(FileCommandsTest, EditWithOutputAndNoFieldWritesACopy) {
  const std::string content = kHeader + DataArea({5});
  std::string file = Write("fw.prg", content);
  std::string copy = dir_ / "copy.prg";
  tooltest::Output result = RunTool({"edit", file, "-o", copy});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "saved " + copy + " (valid service file)\n");
  EXPECT_EQ(ReadFile(copy), content);
  EXPECT_EQ(ReadFile(file), content);
}

// An empty variable in a script must not turn into "save over the source".
TEST_F(FileCommandsTest, AnEmptyOutputNameIsABadArgument) {
  // An output option that is given but empty is an error, not the same as one left out. The long
  // spelling and wrap are covered too, and the message says -o for each of them. Exit code 2 marks
  // a usage error, and the source must still have its old content.
  const std::string content = kHeader + DataArea({});
  std::string file = Write("fw.prg", content);
  std::string image = Write("fw.bin", FinalSegment());
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"edit", file, "--comment", "x", "-o", ""}, {"edit", file, "--output", ""},
        {"wrap", image, "-o", ""}}) {
    tooltest::Output result = RunTool(command);
    EXPECT_EQ(result.exitCode, 2) << command[0];
    EXPECT_NE(result.err.find("-o \"\": an empty name names no file to save to"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(ReadFile(file), content);
}

// The limit is 2147483647 bytes, 2^31 - 1. It holds with --force as well, unlike the refusal of an
// image that would not flash, so the loop runs the command both ways and expects the same answer.
TEST_F(FileCommandsTest, WrapRefusesAnImageOverTheLimitBeforeWritingAnything) {
  // Sparse: no 3 GB are written. Its zeros would walk as one final segment.
  std::string image = Write("big.bin", "");
  ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(3000000000LL)), 0);
  std::string target = dir_ / "w.prg";
  for (const char* force : {"", "--force"}) {
    std::vector<std::string> command = {"wrap", image, "-o", target, "--command", "[DL(4)]"};
    // The loop's first value stands for "no extra option". It must not be passed on, since the
    // tool would receive it as an empty argument.
    if (*force != '\0') command.push_back(force);
    tooltest::Output result = RunTool(command);
    EXPECT_EQ(result.exitCode, 3) << force;
    EXPECT_NE(result.err.find(image + ": data area too large: 3000000000 bytes, the limit is 2147483647; not saved"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(testfiles::FileExists(target));
  }
}

// Mode 0444 on the target is taken as a wish to keep it. The test does not skip for root, so the
// refusal is expected even from a user whom the mode bits would not stop. edit and wrap must both
// respect it, and the old content proves that nothing was replaced before the forced run.
TEST_F(FileCommandsTest, ReadOnlyTargetIsReplacedOnlyWithForce) {
  std::string source = Write("fw.prg", kHeader + DataArea({}));
  std::string target = Write("ro.prg", "old");
  ASSERT_EQ(chmod(target.c_str(), 0444), 0);
  tooltest::Output refused = RunTool({"edit", source, "--comment", "new", "-o", target});
  EXPECT_EQ(refused.exitCode, 11);
  EXPECT_NE(refused.err.find(target + " is not writable for you (mode 0444): not saved; --force replaces it"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(ReadFile(target), "old");
  tooltest::Output wrapped = RunTool({"wrap", Write("fw.bin", FinalSegment()), "-o", target});
  EXPECT_EQ(wrapped.exitCode, 11);
  EXPECT_EQ(ReadFile(target), "old");
  tooltest::Output forced = RunTool({"edit", source, "--comment", "new", "-o", target, "--force"});
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_NE(forced.err.find("--force: replacing " + target), std::string::npos);
  EXPECT_EQ(ReadFile(target), "new:cmd:0-1:123:V1:T:S:" + DataArea({}));
}

// A tmpfs of 64 KiB, mounted while the object lives (root only).
class SmallDisk {
 public:
  // The user check comes first, so without root no mount is tried. mounted_ becomes true when the
  // mount command exits with 0, and callers have to ask Mounted() and skip the test otherwise: the
  // folder would then be an ordinary one with no 64 KiB limit.
  explicit SmallDisk(const std::string& path) : path_(path) {
    mkdir(path.c_str(), 0700);
    mounted_ = geteuid() == 0 && std::system(("mount -t tmpfs -o size=64k tmpfs " + path + " 2>/dev/null").c_str()) == 0;
  }
  // Unmounts just what the constructor mounted. The tests hold the object as a local variable, so
  // it goes before the fixture's dir_ does and the folder is no longer a mount point by then.
  ~SmallDisk() {
    if (mounted_) std::system(("umount " + path_).c_str());
  }
  // A copy would unmount the same path a second time.
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool Mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// The data area of more than 100000 bytes is larger than the 64 KiB disk, so the save must run out
// of space. Each failure is compared with the complete stderr text, which rules out a second
// message about the same cause.
TEST_F(FileCommandsTest, FailedSaveGivesItsOneReason) {
  std::string source = Write("fw.prg", kHeader + DataArea({100000}));
  {
    // The block limits how long TMPDIR points at a missing folder. The full-disk part needs a
    // usable temporary folder, or it would fail for this reason instead of its own.
    tooltest::ScopedEnv tmpdir("TMPDIR", dir_ / "no-such-folder");
    tooltest::Output result = RunTool({"edit", source, "--comment", "x"});
    EXPECT_EQ(result.exitCode, 11);
    EXPECT_EQ(result.err, "praxload: cannot save " + source +
                              ": temporary folder unusable (No such file or directory); the temporary folder is " +
                              dir_ / "no-such-folder" + ": set TMPDIR to name another\n");
  }
  SmallDisk disk(dir_ / "small");
  // The skip leaves the test here, after the part that any user can run has been checked.
  if (!disk.Mounted()) GTEST_SKIP() << "a full disk needs root to mount a small tmpfs";
  const std::string target = dir_ / "small/out.prg";
  tooltest::Output full = RunTool({"edit", source, "--comment", "x", "-o", target});
  EXPECT_EQ(full.exitCode, 11);
  EXPECT_EQ(full.err, "praxload: cannot save " + target + ": disk full (No space left on device)\n");
  EXPECT_FALSE(testfiles::FileExists(target));
}

// Causes that share a library reason are told apart, each with the
// system's own text beside it.
TEST_F(FileCommandsTest, SaveMessagesNameTheRealCause) {
  // All three saves fail with exit code 11, so the text alone tells them apart. The targets are a
  // name one character over what the file system allows, a path through a folder that does not
  // exist, and a path that treats the source file as a folder.
  const std::string source = Write("fw.prg", kHeader + DataArea({}));
  // The limit depends on the file system, so it is asked for the test's own folder. pathconf gives
  // -1 when there is no limit or on an error, and the assertion stops before that value is used as
  // a length.
  const long longest = pathconf(dir_.path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(longest, 0);
  const struct {
    std::string target;
    std::string cause;
  } cases[] = {
      {dir_ / std::string(static_cast<size_t>(longest) + 1, 'n'), "target name too long for its folder (File name too long)"},
      {dir_ / "none/out.prg", "target folder missing (No such file or directory)"},
      {source + "/out.prg", "a part of the target's path is not a folder (Not a directory)"},
  };
  for (const auto& c : cases) {
    tooltest::Output result = RunTool({"edit", source, "--comment", "x", "-o", c.target});
    EXPECT_EQ(result.exitCode, 11) << c.cause;
    EXPECT_EQ(result.err, "praxload: cannot save " + c.target + ": " + c.cause + "\n");
  }
}

// Root may write any file, but not on a read-only mount: that is the cause.
TEST_F(FileCommandsTest, ReadOnlyFileSystemIsNamedAsSuch) {
  SmallDisk disk(dir_ / "ro");
  if (!disk.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  // The target is written while the mount still accepts writes; the remount to read-only has to
  // come after it.
  const std::string target = dir_ / "ro/fw.prg";
  WriteFile(target, kHeader + DataArea({}));
  // '/' binds tighter than '+', so dir_ / "ro" is joined to a path first and then appended to the
  // command.
  ASSERT_EQ(std::system(("mount -o remount,ro " + dir_ / "ro").c_str()), 0);
  const std::string other = Write("other.prg", kHeader + DataArea({}));
  // Three routes to the same cause: an edit in place, a replacement of an existing file and a new
  // file. The message must not blame permissions in any of them.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"edit", target, "--comment", "x"},
                                               std::vector<std::string>{"edit", other, "--comment", "x", "-o", target},
                                               std::vector<std::string>{"edit", other, "--comment", "x", "-o",
                                                                        dir_ / "ro/new.prg"}}) {
    tooltest::Output result = RunTool(args);
    EXPECT_EQ(result.exitCode, 11) << args.back();
    EXPECT_NE(result.err.find("read-only file system"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("not writable for you"), std::string::npos) << result.err;
  }
  EXPECT_EQ(ReadFile(target), kHeader + DataArea({}));
}

// A copy of the tool and the libraries of the build tree it loads, in
// folder, for a user who may not enter the build folder (a private one,
// as mktemp -d makes); the copy finds them through LD_LIBRARY_PATH.
// Empty when they cannot be copied.
std::string ToolCopyIn(const std::string& folder) {
  // The copy and the listing form one shell command: if cp fails, ldd is not run and the exit
  // status is not 0. ldd prints lines such as "name => /path (address)", and awk keeps the third
  // word when it begins with '/', so entries without a path drop out.
  const std::string copy = folder + "/praxload";
  std::string command = "cp '" PRAXLOAD_TOOL "' '" + copy + "' && ldd '" PRAXLOAD_TOOL "' | awk '$3 ~ /^\\// {print $3}'";
  std::string libraries;
  // If popen fails, libraries stays empty and no copy exists. The chmod at the end then fails and
  // gives the empty result, so this case needs no branch of its own.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) libraries.append(buffer, got);
    if (pclose(pipe) != 0) return {};
  }
  // The system's libraries are reachable as they are; the build tree's
  // are copied.
  for (size_t at = 0, end; (end = libraries.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string library = libraries.substr(at, end - at);
    if (library.rfind("/lib", 0) == 0 || library.rfind("/usr/", 0) == 0) continue;
    if (std::system(("cp '" + library + "' '" + folder + "/'").c_str()) != 0) return {};
  }
  // The copy must be executable for users other than its owner, since another user id is going to
  // run it.
  return chmod(copy.c_str(), 0755) == 0 ? copy : std::string();
}

// Runs tool (a copy that ToolCopyIn made in folder) as uid, with TMPDIR
// at tmpdir (unset when empty); its exit code, with what it printed on
// stderr in err: 200 when the child could not become uid, 201 when that
// user cannot run the copy (the test's folder is out of reach).
int RunToolAs(uid_t uid, const std::string& tool, const std::string& folder, const std::string& tmpdir,
              const std::vector<std::string>& args, std::string& err) {
  // The child gives up root and runs the tool, and its stderr comes back through this pipe. The
  // switch happens in a forked child because it cannot be undone: done in the test process, it
  // would take root away from the tests that follow.
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return -1;
  // Empties the stdio buffers before the fork; text still waiting in them would exist in both
  // processes and could be printed twice.
  fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    close(pipeEnds[0]);
    // An unset TMPDIR makes the tool choose its own default folder, which the test of the foreign
    // folder relies on.
    if (tmpdir.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", tmpdir.c_str(), 1);
    setenv("LD_LIBRARY_PATH", folder.c_str(), 1);
    // The group has to change before the user, since a process that is no longer root may not set
    // its group freely. Real, effective and saved ids are all set, so there is no way back, and
    // the dynamic loader, which ignores LD_LIBRARY_PATH when real and effective ids differ, still
    // honours it.
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(200);
    // Where the test's own folder is out of this user's reach (TMPDIR
    // inside a private folder), nothing can be run as the user.
    if (access(tool.c_str(), X_OK) != 0) _exit(201);
    tooltest::Output result = tooltest::Child(args, "", false, tool).Finish(false);
    (void)!write(pipeEnds[1], result.err.data(), result.err.size());
    // _exit ends the child without the exit handlers and buffers it inherited from the test
    // program. The tool's exit code becomes the child's, which is how it reaches waitpid in the
    // parent.
    _exit(result.exitCode);
  }
  // The parent must close its write end, or read would never report the end of the data and the
  // loop would hang.
  close(pipeEnds[1]);
  char buffer[512];
  // The pipe is emptied before waitpid. The other way round, a child with more output than the
  // pipe holds would wait for a reader while the parent waits for the child.
  for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) err.append(buffer, static_cast<size_t>(n));
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // A child killed by a signal has no exit code and is reported as -1, like a failed pipe or fork.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A user id no account has, for running the tool as someone else.
uid_t StrangerUid() { return static_cast<uid_t>(3000000000u + static_cast<unsigned>(getpid())); }

// /tmp/praxload-<uid> made by someone else before this user's first save:
// the message names it and says why it is not used.
TEST_F(FileCommandsTest, ForeignTemporaryFolderIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  const uid_t uid = StrangerUid();
  const std::string folder = "/tmp/praxload-" + std::to_string(uid);
  // The other user must be able to enter the test's folder to reach the tool copy and the source,
  // so it is opened for reading and entering, not for writing.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string tool = ToolCopyIn(dir_.path());
  ASSERT_FALSE(tool.empty()) << "cannot copy the tool into " << dir_.path();
  const std::string source = Write("fw.prg", kHeader + DataArea({}));
  ASSERT_EQ(chmod(source.c_str(), 0644), 0);
  // Made by root, so it belongs to uid 0, the owner that the message must name. mkdir fails if the
  // path exists already, and the test then stops without touching what it did not create.
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  std::string err;
  const int code = RunToolAs(uid, tool, dir_.path(), "",
                             {"edit", source, "--comment", "x", "-o", "/tmp/praxload-never-written.prg"}, err);
  // Removed right after the run and before the first check or skip, so no outcome leaves the
  // folder behind in /tmp.
  rmdir(folder.c_str());
  if (code == 201) GTEST_SKIP() << "another user cannot reach " << dir_.path() << "; point TMPDIR at a folder others may enter";
  EXPECT_EQ(code, 11);
  EXPECT_EQ(err, "praxload: cannot save /tmp/praxload-never-written.prg: temporary folder unusable; the temporary folder is " +
                     folder + ", which belongs to another user (uid 0): set TMPDIR to name another\n");
}

// A folder the user may not write: the cause in words, and the system's
// own text beside it.
TEST_F(FileCommandsTest, FolderNotWritableGivesTheCauseAndTheSystemsText) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  const uid_t uid = StrangerUid();
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string tool = ToolCopyIn(dir_.path());
  ASSERT_FALSE(tool.empty()) << "cannot copy the tool into " << dir_.path();
  const std::string source = Write("fw.prg", kHeader + DataArea({}));
  ASSERT_EQ(chmod(source.c_str(), 0644), 0);
  // The user gets a temporary folder of their own that works. Without it the save could already
  // fail at that stage, and the target folder would never be the cause.
  const std::string tmp = dir_ / "tmp-stranger";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  ASSERT_EQ(chown(tmp.c_str(), uid, uid), 0);
  // Owned by root with mode 0755: the other user can enter it but not create a file in it, which
  // is the failure wanted here.
  const std::string locked = dir_ / "locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  std::string err;
  const int code = RunToolAs(uid, tool, dir_.path(), tmp, {"edit", source, "--comment", "x", "-o", locked + "/out.prg"}, err);
  if (code == 201) GTEST_SKIP() << "another user cannot reach " << dir_.path() << "; point TMPDIR at a folder others may enter";
  EXPECT_EQ(code, 11);
  EXPECT_EQ(err, "praxload: cannot save " + locked + "/out.prg: target folder not writable for you (Permission denied)\n");
}

// x.prg does not exist, yet the answer is 2 and not 3: the arguments are judged before the file is
// opened. The values 49 and 1000000000 lie just outside the accepted range at either end. The
// message says --baud even when the short -b was used.
TEST(ToolArguments, BadValuesAreEchoedWithTheFormExpected) {
  tooltest::Output word = RunTool({"download", "x.prg", "--simulate", "--baud", "fast"});
  EXPECT_EQ(word.exitCode, 2);
  EXPECT_EQ(word.err, "praxload: --baud fast: a baud rate is a whole number from 50 to 999999999\n");
  for (const char* bad : {"0", "49", "1000000000", "-5", "12x", ""}) {
    tooltest::Output result = RunTool({"download", "x.prg", "--simulate", "-b", bad});
    EXPECT_EQ(result.exitCode, 2) << bad;
    EXPECT_NE(result.err.find(std::string("--baud ") + bad + ": a baud rate is a whole number"), std::string::npos)
        << result.err;
  }
  {
    // The rate can also come from the environment, and the message then names the variable instead
    // of the option, so the user knows where to look.
    tooltest::ScopedEnv env("PRAXLOAD_BAUD", "fast");
    tooltest::Output fromEnv = RunTool({"download", "x.prg", "--simulate"});
    EXPECT_EQ(fromEnv.exitCode, 2);
    EXPECT_EQ(fromEnv.err, "praxload: PRAXLOAD_BAUD=fast: a baud rate is a whole number from 50 to 999999999\n");
  }
  // Escaped as every other value: no escape sequence reaches the terminal.
  tooltest::ScopedEnv title("PRAXLOAD_BAUD", "\x1b]0;x\a");
  EXPECT_EQ(RunTool({"download", "x.prg", "--simulate"}).err,
            "praxload: PRAXLOAD_BAUD=\\x1B]0;x\\x07: a baud rate is a whole number from 50 to 999999999\n");
  // PRAXLOAD_BAUD still holds its bad value here, and the message is about the option: a rate on
  // the command line takes the place of the variable.
  EXPECT_EQ(RunTool({"download", "x.prg", "--simulate", "-b", "9\r600"}).err,
            "praxload: --baud 9\\r600: a baud rate is a whole number from 50 to 999999999\n");
}

// A script that asked for --json reads why nothing ran on stdout too: one
// JSON object with the message and the exit code; stderr says it as ever.
TEST(ToolArguments, WithJsonAFailureBeforeTheCommandRunsIsAJsonObject) {
  // The error texts are written as they stand inside the JSON string, with its escapes. The ESC
  // byte in a file name is first shown as \x1B, and JSON then doubles that backslash. The cases
  // cover a bad value, a missing argument, an unknown option, options that exclude each other, a
  // missing file and an unknown subcommand.
  const struct {
    std::vector<std::string> args;
    int exitCode;
    const char* error;
  } cases[] = {
      {{"download", "x.prg", "--simulate", "--json", "-b", "fast"}, 2,
       "--baud fast: a baud rate is a whole number from 50 to 999999999"},
      {{"download", "--json", "--simulate"}, 2, "FILE is required"},
      {{"info", "--json", "--bogus", "x.prg"}, 2, "The following argument was not expected: --bogus"},
      {{"probe", "--json", "-p", "/dev/null", "--time-scale", "0"}, 2,
       "--time-scale 0: a time scale is a number from 0.001 to 1000000"},
      {{"download", "x.prg", "--json", "--simulate", "-p", "/dev/null"}, 2,
       "give either --port or --simulate, not both"},
      {{"download", "/nonexistent/x\x1b.prg", "--json", "--simulate"}, 3,
       "/nonexistent/x\\\\x1B.prg cannot be opened: No such file or directory; nothing was sent"},
      {{"flash", "--json"}, 2, "unknown subcommand \\\"flash\\\"; the subcommands are info,"},
  };
  for (const auto& c : cases) {
    tooltest::Output result = RunTool(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.args[0] << " " << c.error;
    EXPECT_EQ(result.out.rfind(std::string("{\"event\":\"error\",\"error\":\"") + c.error, 0), 0u) << result.out;
    EXPECT_NE(result.out.find("\"exit_code\":" + std::to_string(c.exitCode) + "}\n"), std::string::npos) << result.out;
    // Nothing may follow the object, and it must not contain a raw line break, so the first
    // newline has to be the last byte.
    EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << result.out;
    EXPECT_FALSE(result.err.empty());
  }
  // The counterpart without --json: stdout stays empty, so a script that reads it does not mistake
  // an error for output.
  EXPECT_EQ(RunTool({"download", "x.prg", "--simulate", "-b", "fast"}).out, "");  // text: stderr only
}

// A scale out of range would make a wait that no clock count holds.
TEST(ToolArguments, TimeScaleIsRangeChecked) {
  // Tries each subcommand with values that are too small, too large, not finite or not numbers.
  // "nan" deserves its place because every comparison with it is false, so a check of the form
  // "below minimum or above maximum" would let it through.
  for (const char* sub : {"download", "probe", "simulate"}) {
    for (const char* bad : {"1e-300", "0", "-1", "nan", "inf", "1e7", "fast"}) {
      std::vector<std::string> command = {sub, "--time-scale", bad};
      // The required arguments go in right behind the subcommand, so the scale is the one thing
      // wrong. For download this gives: download x.prg --simulate --time-scale 0.
      if (std::string(sub) == "download") command.insert(command.begin() + 1, {"x.prg", "--simulate"});
      if (std::string(sub) == "probe") command.insert(command.begin() + 1, {"-p", "/dev/null"});
      tooltest::Output result = RunTool(command);
      EXPECT_EQ(result.exitCode, 2) << sub << " " << bad;
      EXPECT_NE(result.err.find(std::string("praxload: --time-scale ") + bad +
                                ": a time scale is a number from 0.001 to 1000000"),
                std::string::npos)
          << result.err;
    }
  }
  // The upper limit itself is accepted. The run gets past the arguments and fails with 3 at the
  // missing file, where a rejected scale would have given 2.
  EXPECT_EQ(RunTool({"download", "x.prg", "--simulate", "--time-scale", "1000000"}).exitCode, 3);  // x.prg is missing
}

TEST(ToolArguments, UnknownSubcommandIsNamed) {
  tooltest::Output result = RunTool({"flash", "fw.prg"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.err.find("unknown subcommand \"flash\"; the subcommands are info, check,"), std::string::npos)
      << result.err;
}

// On Linux every write to /dev/full fails with "No space left on device", which stands in for a
// full disk behind a redirected stdout. The loss must show in the exit code, even for --help,
// because a script would otherwise take a truncated or empty report for a good one.
TEST_F(FileCommandsTest, OutputThatCannotBeWrittenFailsTheCommand) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full to write to";
  std::string file = Write("fw.prg", kHeader + DataArea({}));
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"info", file}, {"check", file}, {"info", "--help"}}) {
    tooltest::Output result = tooltest::Child(command, "/dev/full").Finish(false);
    EXPECT_EQ(result.exitCode, 14) << command[0];
    EXPECT_NE(result.err.find("cannot write the output: No space left on device"), std::string::npos) << result.err;
  }
}

// The three signal codes follow the shell's rule of 128 plus the signal number: SIGHUP is 1,
// SIGINT 2 and SIGTERM 15, giving 129, 130 and 143.
TEST(ToolArguments, HelpListsTheExitCodes) {
  for (const char* sub : {"download", "edit", "check"}) {
    tooltest::Output help = RunTool({sub, "--help"});
    EXPECT_NE(help.out.find("Exit codes:"), std::string::npos) << sub;
    EXPECT_NE(help.out.find("13   the data area would not flash"), std::string::npos) << sub;
    EXPECT_NE(help.out.find("129, 130, 143  stopped by SIGHUP, Ctrl-C (SIGINT), SIGTERM"), std::string::npos);
  }
}

// What bash offers after the words typed so far (the last one being
// completed).
std::string Completions(const std::string& words) {
  // Sets the variables that bash gives a completion function, calls it and prints the offers.
  // COMP_CWORD is the index of the last word, so an empty last word "" asks for everything
  // possible at that place. The blanks around the list let callers search for " word " and match
  // whole words. The script is put in single quotes for the shell, so words may contain double
  // quotes but no single ones.
  const std::string script = std::string("source ") + PRAXLOAD_COMPLETION + "; COMP_WORDS=(" + words +
                             "); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _praxload; echo \" ${COMPREPLY[*]} \"";
  std::string command = "bash -c '" + script + "' 2>/dev/null";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    pclose(pipe);
  }
  return out;
}

// The completion keeps up with the options: each one that --help lists is
// offered.
TEST(ToolArguments, BashCompletionOffersEverySubcommandAndOption) {
  // A system without bash cannot run the completion script, so the test is skipped there, not
  // failed.
  if (std::system("command -v bash >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bash";
  const std::string subcommands = Completions("praxload \"\"");
  for (const char* sub : {"info", "check", "edit", "wrap", "probe", "download", "simulate", "ports"}) {
    EXPECT_NE(subcommands.find(std::string(" ") + sub + " "), std::string::npos) << sub << ":" << subcommands;
  }
  for (const char* sub : {"info", "check", "edit", "wrap", "probe", "download", "simulate", "ports"}) {
    const std::string offered = Completions(std::string("praxload ") + sub + " -");
    const std::string help = RunTool({sub, "--help"}).out;
    // Option lines in the help text begin with two blanks and a dash, and at + 3 is the position
    // of that dash behind the newline and the blanks. The name ends at the next blank, comma or
    // newline, so for a line that starts with "-b,--baud" the spelling tested is -b.
    for (size_t at = help.find("\n  -"); at != std::string::npos; at = help.find("\n  -", at + 1)) {
      const size_t start = at + 3;
      const std::string option = help.substr(start, help.find_first_of(" ,\n", start) - start);
      EXPECT_NE(offered.find(" " + option + " "), std::string::npos) << sub << " " << option << ":" << offered;
    }
  }
  EXPECT_NE(Completions("praxload download fw.prg -b 11").find(" 115200 "), std::string::npos);
  // The standard rates in numeric order, not in the order of their digits.
  EXPECT_NE(Completions("praxload download fw.prg -b \"\"").find(" 50 75 110 134 150 200 300 600 1200 1800 2400 "
                                                                 "4800 9600 19200 38400 57600 115200 230400 "),
            std::string::npos);
  // The fault forms, as `simulate --help` lists them.
  const std::string faults = Completions(std::string(PRAXLOAD_TOOL) + " simulate --fault \"\"");
  // The blanks on both sides keep the forms apart: " nak: " is not found inside " nak-forever: ".
  for (const char* fault : {" nak: ", " nak-forever: ", " silent-after: ", " silent-handshake ", " split-answer "}) {
    EXPECT_NE(faults.find(fault), std::string::npos) << fault << ":" << faults;
  }
}

// The short option works with and without a subcommand, and download does not complain about its
// missing file argument when the version is asked for.
TEST(ToolArguments, CapitalVPrintsTheVersion) {
  for (const std::vector<std::string>& command : {std::vector<std::string>{"-V"}, {"download", "-V"}}) {
    tooltest::Output version = RunTool(command);
    EXPECT_EQ(version.exitCode, 0) << command[0];
    EXPECT_EQ(version.out.rfind("praxload ", 0), 0u) << version.out;
  }
}

// A call without arguments, a missing file name, options that exclude each other and a malformed
// number all give 2, the code for a call that cannot be carried out as written.
TEST(ToolArguments, UsageErrorsExitWithTwoAndHelpWithZero) {
  EXPECT_EQ(RunTool({}).exitCode, 2);
  EXPECT_EQ(RunTool({"info"}).exitCode, 2);
  EXPECT_EQ(RunTool({"download", "x.prg", "--port", "/dev/null", "--simulate"}).exitCode, 2);
  EXPECT_EQ(RunTool({"download", "x.prg", "--baud", "12x"}).exitCode, 2);
  tooltest::Output help = RunTool({"download", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--no-probe"), std::string::npos);
  // download accepts --time-scale, as the range test shows, but its help must not advertise it.
  // The completion test takes its options from the help and therefore does not ask for this one.
  EXPECT_EQ(help.out.find("--time-scale"), std::string::npos);  // for tests only
  tooltest::Output version = RunTool({"simulate", "--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("praxload ", 0), 0u);
}

// make_example --help must not write a file named --help.
TEST(MakeExample, OptionsAreNeverTakenForTheFileToWrite) {
  // Works in a folder of its own, because a wrongly accepted option would be created as a file
  // with that name in the current folder.
  TempDir dir;
  const struct {
    const char* argument;
    int exitCode;
    const char* says;
  } cases[] = {{"--help", 0, "usage: make_example OUT"}, {"-h", 0, "usage: make_example OUT"},
               {"--out", 2, "make_example: unknown option --out"}};
  for (const auto& c : cases) {
    // cd comes first, so both the captured output "said" and any file written by mistake land in
    // the temporary folder, where the check below looks for it.
    const std::string command = "cd '" + dir.path() + "' && '" PRAXLOAD_MAKE_EXAMPLE "' " + c.argument + " >said 2>&1";
    // system returns a wait status, not the exit code. It has to be unpacked with the two macros,
    // and a shell killed by a signal fails the first of them.
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exitCode) << c.argument << ": " << status;
    EXPECT_NE(ReadFile(dir / "said").find(c.says), std::string::npos) << ReadFile(dir / "said");
    EXPECT_FALSE(testfiles::FileExists(dir / c.argument)) << c.argument;
  }
}

}  // namespace
