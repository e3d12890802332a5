// info, edit and wrap on small files: the fields, reasons and bytes that
// result, and the exit codes.
#include <gtest/gtest.h>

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

const std::string kHeader = "note:cmd:0-1:123:V1:T:S:";

class FileCommandsTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ / name;
    WriteFile(path, bytes);
    return path;
  }
  TempDir dir_;
};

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
  for (const std::string& line : lines) EXPECT_NE(result.out.find(line + "\n"), std::string::npos) << line;
  EXPECT_NE(result.out.find("length 1500"), std::string::npos);
  EXPECT_NE(result.out.find("1511 bytes"), std::string::npos);  // 9 + 1500 + two chunks
  EXPECT_TRUE(result.err.empty()) << result.err;
}

TEST_F(FileCommandsTest, InfoJsonIsOneObjectWithTheSameFacts) {
  std::string file = Write("fw.prg", kHeader + DataArea({10}) + "xyz");
  tooltest::Output result = RunTool({"info", file, "--json"});
  EXPECT_EQ(result.exitCode, 0);
  ASSERT_FALSE(result.out.empty());
  EXPECT_EQ(result.out.front(), '{');
  EXPECT_EQ(result.out.find('\n'), result.out.size() - 1);
  for (const char* part : {"\"valid\":true", "\"Comment\":\"note\"", "\"header_length\":24", "\"segment_count\":2",
                           "\"final_segment\":true", "\"bytes_after_final\":3"}) {
    EXPECT_NE(result.out.find(part), std::string::npos) << part;
  }
}

TEST_F(FileCommandsTest, InfoJsonEscapesAnyByteOfAField) {
  std::string file = Write("fw.prg", std::string("say \"hi\"\\\t\xFF:cmd:0-1:::::") + DataArea({}));
  tooltest::Output result = RunTool({"info", file, "--json"});
  EXPECT_NE(result.out.find("\"Comment\":\"say \\\"hi\\\"\\\\\\t\\u00ff\""), std::string::npos) << result.out;
}

struct InvalidCase {
  const char* name;
  std::string content;  // empty: the file does not exist
  const char* reason;
};

void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

class InfoInvalidTest : public FileCommandsTest, public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(InfoInvalidTest, SaysWhyTheFileIsNotValid) {
  const InvalidCase& c = GetParam();
  std::string file = c.content.empty() ? dir_ / "missing.prg" : Write("bad.prg", c.content);
  tooltest::Output result = RunTool({"info", file});
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_NE(result.out.find(std::string("valid          no: ") + c.reason), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, InfoInvalidTest,
    ::testing::Values(InvalidCase{"Missing", "", "cannot be opened"},
                      InvalidCase{"EndsAfterSixTerminators", "a:b:c:d:e:f:", "header incomplete"},
                      InvalidCase{"NoSeventhTerminatorIn2048Bytes", std::string(3000, 'x'), "header over 2048 bytes"},
                      InvalidCase{"SeventhTerminatorAtByte2049", std::string(2042, 'x') + ":::::::",
                                  "header over 2048 bytes"},
                      InvalidCase{"EmptyCommand", "::0-1:1:2:3:4:" + testfiles::DataArea({}), "empty Command"}),
    [](const ::testing::TestParamInfo<InvalidCase>& info) { return std::string(info.param.name); });

TEST_F(FileCommandsTest, InfoAcceptsASeventhTerminatorAtByte2048) {
  std::string file = Write("edge.prg", std::string(2040, 'x') + ":c:::::" + ":" + DataArea({}));
  tooltest::Output result = RunTool({"info", file});
  EXPECT_NE(result.out.find("header length  2048\n"), std::string::npos) << result.out;
}

struct WalkCase {
  const char* name;
  std::string data;
  const char* expected;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class InfoWalkTest : public FileCommandsTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(InfoWalkTest, TellsWhereTheSegmentWalkEnds) {
  std::string file = Write("walk.prg", kHeader + GetParam().data);
  tooltest::Output result = RunTool({"info", file});
  EXPECT_EQ(result.exitCode, 0);  // the header is valid either way
  EXPECT_NE(result.out.find(GetParam().expected), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    Walks, InfoWalkTest,
    ::testing::Values(
        WalkCase{"BytesAfterFinal", DataArea({3}) + "abcd", "after final    4\n"},
        WalkCase{"NoFinalSegment", Segment(5), "ends after 1 segments without a final segment"},
        WalkCase{"BodyCutShort", Segment(2000).substr(0, 100), "segment 1 at offset 0 of length 2000 needs 2011 bytes, 100 remain"},
        WalkCase{"HeadCutShort", Segment(5) + "\x01\x02", "segment 2 at offset 15 needs a 9-byte head, 2 bytes remain"},
        WalkCase{"FirstLengthByteAbove120", std::string("\xA5\x79\x00\x00\x00\x11\x22\x33\x44", 9) + "z",
                 "first length byte 121 is above 120"}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

TEST_F(FileCommandsTest, EditStoresTheFieldsInPlace) {
  std::string data = DataArea({7});
  std::string file = Write("fw.prg", kHeader + data);
  tooltest::Output result =
      RunTool({"edit", file, "--comment", "a:b", "--address-range", "0-1FFFF", "--specials", "PREFIX=Q;"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(ReadFile(file), "a\\:b:cmd:00000000-0001FFFF:123:V1:T:PREFIX=Q;:" + data);
  EXPECT_NE(RunTool({"info", file}).out.find("prefix         Q\n"), std::string::npos);
}

TEST_F(FileCommandsTest, EditWithOutputLeavesTheSourceAlone) {
  std::string source = Write("fw.prg", kHeader + DataArea({}));
  std::string target = dir_ / "new.prg";
  tooltest::Output result = RunTool({"edit", source, "--sw-revision", "V2", "--command", "[DL(9)]", "-o", target});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(ReadFile(source), kHeader + DataArea({}));
  EXPECT_EQ(ReadFile(target), "note:[DL(9)]:0-1:123:V2:T:S:" + DataArea({}));
  EXPECT_EQ(result.out, "saved " + target + " (valid service file)\n");
}

TEST_F(FileCommandsTest, EditRefusesAnIncompleteHeader) {
  std::string file = Write("bad.prg", "a:b:c");
  tooltest::Output result = RunTool({"edit", file, "--comment", "x"});
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(ReadFile(file), "a:b:c");
  EXPECT_NE(result.err.find("header incomplete"), std::string::npos);
}

TEST_F(FileCommandsTest, WrapMakesAServiceFileOfABareImage) {
  std::string image(1000, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  std::string source = Write("fw.bin", image);
  std::string target = dir_ / "fw.prg";
  tooltest::Output result =
      RunTool({"wrap", source, "-o", target, "--command", "[DL(4)]", "--address-range", "1FFFF", "--device-type", "X"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(ReadFile(target), ":[DL(4)]:0001FFFF:::X::" + image);
  EXPECT_EQ(ReadFile(source), image);
}

TEST_F(FileCommandsTest, WrapWithoutCommandSavesButWarns) {
  std::string target = dir_ / "fw.prg";
  tooltest::Output result = RunTool({"wrap", Write("fw.bin", "abc"), "-o", target});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(ReadFile(target), ":::::::abc");
  EXPECT_NE(result.err.find("empty Command"), std::string::npos);
}

TEST_F(FileCommandsTest, WrapFailuresHaveTheirExitCodes) {
  EXPECT_EQ(RunTool({"wrap", dir_ / "missing.bin", "-o", dir_ / "x.prg"}).exitCode, 3);
  // A value that ends with '\' cannot be stored: its terminator would be read as part of it.
  tooltest::Output result = RunTool({"wrap", Write("fw.bin", "abc"), "-o", dir_ / "x.prg", "--comment", "end\\"});
  EXPECT_EQ(result.exitCode, 11);
  EXPECT_NE(result.err.find("cannot save"), std::string::npos);
  EXPECT_FALSE(testfiles::FileExists(dir_ / "x.prg"));
}

TEST(ToolArguments, UsageErrorsExitWithTwoAndHelpWithZero) {
  EXPECT_EQ(RunTool({}).exitCode, 2);
  EXPECT_EQ(RunTool({"info"}).exitCode, 2);
  EXPECT_EQ(RunTool({"download", "x.prg", "--port", "/dev/null", "--simulate"}).exitCode, 2);
  EXPECT_EQ(RunTool({"download", "x.prg", "--baud", "12x"}).exitCode, 2);
  tooltest::Output help = RunTool({"download", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--no-probe"), std::string::npos);
  EXPECT_EQ(help.out.find("--time-scale"), std::string::npos);  // for tests only
  tooltest::Output version = RunTool({"simulate", "--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("praxload ", 0), 0u);
}

}  // namespace
