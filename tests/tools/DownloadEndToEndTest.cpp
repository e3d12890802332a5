// The built praxload downloading into `praxload simulate` on pseudo-
// terminals, both run faster with the hidden --time-scale so that no test
// sits through the protocol's pauses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <memory>
#include <thread>
#include <ostream>
#include <string>
#include <stdexcept>
#include <vector>

#include "TestFiles.h"
#include "platform/BaudRate.h"
#include "serial/SerialLine.h"
#include "ToolProcess.h"

namespace {

using testfiles::DataArea;
using testfiles::ReadFile;
using testfiles::TempDir;
using testfiles::WriteFile;
using tooltest::Child;
using tooltest::Output;
using tooltest::RunTool;

// Runs the built tool as separate processes and judges it only from outside: exit code, standard
// output, standard error and the bytes the simulated device stored. A typical test writes a
// firmware file through the fixture, starts a simulate child that prints the path of its
// pseudo-terminal, points a download at that path, stops the child and then compares the flashed
// file with the data area that was sent. Tests with --simulate need no second process. Both sides
// have to run on matching time scales, because each one's waits are measured against the other's
// answers; kScale is the usual value, and tests that need other timing pass their own.
const char kScale[] = "20";
// Seven fields, each closed by a colon, with the data area following directly after the last
// colon. The second field is the Command and the third the range that the erase message names, so
// tests that vary the Command spell the header out instead of using this one.
const std::string kHeader = "e2e:[DL(4)]:0-1FFFF:1:V1:T:S:";

// A data area of three segments and the final one; lengths whose bytes
// are all 7-bit.
std::string Data() { return DataArea({2900, 1024, 1}); }

// The same with every byte 7-bit, for a 7E1 line.
std::string SevenBitData() {
  // Clearing bit 7 turns the lead byte 0xA5 into 0x25 but must leave the length fields alone, or
  // the segments would no longer parse. That holds for these lengths: 2900 is 0B 54, 1024 is 04 00
  // and 1 is 01, all bytes below 0x80.
  std::string data = Data();
  for (char& c : data) c = static_cast<char>(c & 0x7F);
  return data;
}

// A `praxload simulate` child: its pseudo-terminal's path, and what it
// flashed.
class Server {
 public:
  // Starts the child and does not return before its first output line has been read, so a test can
  // hand Path() to a download at once. The name becomes the name of the flashed file, so two
  // servers that live in the same folder at the same time need different names.
  Server(const TempDir& dir, const std::string& name, std::vector<std::string> args, const char* scale)
      : flashed_(dir / (name + ".flashed")) {
    // The flashed file's path is already set here, since the initializer list runs before the
    // body. The caller's arguments come after the common ones.
    std::vector<std::string> all = {"simulate", "--time-scale", scale, "--flashed-file", flashed_};
    all.insert(all.end(), args.begin(), args.end());
    // The child sits behind a pointer because its arguments are put together in the body, after
    // the members have been initialized.
    child_ = std::make_unique<Child>(all);
    path_ = child_->FirstLine();
  }
  const std::string& Path() const { return path_; }
  // ReadFile gives an empty string for a file that does not exist, so an empty result means that
  // nothing was stored, whether or not the server created the file. The tests read it after
  // Stop(), when the server can no longer be writing.
  std::string Flashed() const { return ReadFile(flashed_); }
  // Passing true makes Finish end the child itself, with SIGTERM, as a server would otherwise go
  // on serving. Downloads end by themselves and are finished with false.
  Output Stop() { return child_->Finish(true); }
  // As an unplugged adapter: the pseudo-terminal goes with the process.
  void Kill() { child_->Signal(SIGKILL); }

 private:
  std::string flashed_;
  std::unique_ptr<Child> child_;
  std::string path_;
};

// Base of all the suites here. GoogleTest builds a new fixture object for each test, so each one
// has its own folder and file numbers. Servers are local to the test body and are therefore gone
// before the folder is removed.
class DownloadTest : public ::testing::Test {
 protected:
  // Writes the bytes to a new file and returns its path. The counter gives fw1.prg, fw2.prg and so
  // on, so a second call within one test does not overwrite a file that is still in use.
  std::string File(const std::string& bytes) {
    std::string path = dir_ / ("fw" + std::to_string(++files_) + ".prg");
    WriteFile(path, bytes);
    return path;
  }
  // Runs one download to its end and returns its output and exit code. Each port becomes its own
  // --port option; with no ports the option is left out altogether, which is how the environment
  // test makes the tool look elsewhere for its port.
  Output Download(const std::string& file, std::vector<std::string> ports, std::vector<std::string> args,
                  const char* scale = kScale) {
    std::vector<std::string> all = {"download", file, "--time-scale", scale};
    for (const std::string& port : ports) {
      all.push_back("--port");
      all.push_back(port);
    }
    all.insert(all.end(), args.begin(), args.end());
    return RunTool(all);
  }
  TempDir dir_;
  int files_ = 0;
};

// One download that must succeed. The command goes into the file's header, while serverSays is a
// piece of the server's own output, so the case also proves what arrived at the device's end and
// not just what the host claims.
struct CompleteCase {
  const char* name;
  std::vector<std::string> serverArgs;
  std::vector<std::string> downloadArgs;
  std::string command;  // the Command field
  bool sevenBit;        // an old bootloader's 7E1 line carries 7 bits
  const char* serverSays;
};

// GoogleTest finds this overload by the argument's type and uses it to show the parameter; without
// it a failing case would be printed as a dump of raw bytes.
void PrintTo(const CompleteCase& c, std::ostream* os) { *os << c.name; }

class CompleteDownloadTest : public DownloadTest, public ::testing::WithParamInterface<CompleteCase> {};

// Checks one transfer from both ends: the host reports done, the server reports the entry and line
// it saw, and the stored bytes equal the data area.
TEST_P(CompleteDownloadTest, FlashesTheDataAreaByteForByte) {
  const CompleteCase& c = GetParam();
  const std::string data = c.sevenBit ? SevenBitData() : Data();
  // Only the part after the last colon may reach the flash, which is why the comparison below is
  // with data and not with the file's content.
  std::string file = File("e2e:" + c.command + ":0-1FFFF:1:V1:T:S:" + data);
  Server server(dir_, "device", c.serverArgs, kScale);
  // An assertion and not an expectation: without a path there is no port to download to, and every
  // later check would fail for that one reason.
  ASSERT_FALSE(server.Path().empty());
  Output result = Download(file, {server.Path()}, c.downloadArgs);
  // Stop comes before Flashed() and before the server's text is searched, so both are complete
  // when they are looked at.
  Output served = server.Stop();
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  // Compared inside EXPECT_TRUE on purpose: EXPECT_EQ would print nearly 4 KB of binary data twice
  // on a mismatch. The size in the message is enough to tell a short transfer from a corrupted
  // one.
  EXPECT_TRUE(server.Flashed() == data) << "flashed " << server.Flashed().size() << " bytes";
  EXPECT_NE(served.out.find(c.serverSays), std::string::npos) << served.out;
  EXPECT_NE(result.out.find(server.Path() + ": done"), std::string::npos) << result.out;
  EXPECT_EQ(served.exitCode, 0);  // SIGTERM ends the server cleanly
}

// The lambda turns each case's name into the last part of the test's name, so names must be unique
// within the list and made of letters, digits and underscores only, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CompleteDownloadTest,
    ::testing::Values(
        CompleteCase{"NewBootloader", {}, {}, "[DL(4)]", false, "entry DL(4, baud 57600, host line 57600,8,N,1"},
        CompleteCase{"OldBootloaderFoundByTheProbe", {"--old-bootloader"}, {}, "[DL(4)]", true,
                     "entry DL(4, baud 57600, host line 9600,8,N,1"},
        CompleteCase{"OldBootloaderGivenByHand", {"--old-bootloader"}, {"--no-probe", "--old-bootloader"},
                     "[DL(4)]", true, "host line 9600,8,N,1"},
        CompleteCase{"CustomBaudInTheFrameAndOnTheLine", {}, {"--baud", "250000"}, "[DL(4)]", false,
                     "baud 250000, host line 250000,8,N,1"},
        CompleteCase{"ShortOptions", {}, {"-b", "115200", "-q"}, "[DL(4)]", false,
                     "baud 115200, host line 115200,8,N,1"},
        CompleteCase{"SecondEntryOfTheCommandList", {"--accept", "DL(4"}, {}, "[XX(1)][DL(4)]", false,
                     "entry DL(4,"},
        CompleteCase{"RefusedPacketsAreSentAgain", {"--fault", "nak:2x3"}, {}, "[DL(4)]", false, "3 refused"}),
    [](const ::testing::TestParamInfo<CompleteCase>& info) { return std::string(info.param.name); });

// Follows the two forms of the command through the trace on standard error. The search strings are
// the exact hex bytes, so they pin the encoding as well as the order of the attempts.
TEST_F(DownloadTest, OldBootloaderAnswersOnlyTheSecondAttempt) {
  std::string file = File(kHeader + SevenBitData());
  Server server(dir_, "old", {"--old-bootloader"}, kScale);
  Output result = Download(file, {server.Path()}, {"--trace"});
  server.Stop();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.err.find("heard the old bootloader at 9600,7,E,1"), std::string::npos);
  // First the plain command, unanswered; then STX and the command in even-parity form.
  size_t plain = result.err.find("->  44 4C 28 34 2C 35 37 36 30 30 29");
  // Bit 7 is set wherever the lower seven bits hold an odd number of ones. STX is 02 with one bit
  // set and becomes 82, D is 44 with two and stays 44, L is 4C with three and becomes CC. Without
  // the parity bits the bytes after STX read DL(4,57600), the same text as in the plain form.
  size_t even = result.err.find("->  82 44 CC 28 B4 AC 35 B7 36 30 30 A9");
  ASSERT_NE(plain, std::string::npos);
  ASSERT_NE(even, std::string::npos);
  // Both positions were asserted to exist first; npos is the largest size_t, so a missing second
  // form would otherwise pass this comparison.
  EXPECT_LT(plain, even);
  EXPECT_NE(result.err.find("<-  4E 4F 57 20 49 4E"), std::string::npos);  // NOW IN, 7 bits
}

// An old bootloader is served at 9600,7,E,1 whatever --baud says: the
// result names the line the download ran at, and says why when it is not
// the rate given.
TEST_F(DownloadTest, TheResultSaysAtWhichLineTheDownloadRanAndWhy) {
  const struct {
    const char* name;
    std::vector<std::string> serverArgs;
    std::vector<std::string> downloadArgs;
    const char* line;
    const char* why;  // empty: at the rate given, nothing to say
  } cases[] = {
      {"new", {}, {"-b", "250000"}, "250000,8,N,1", ""},
      {"old, probed", {"--old-bootloader"}, {"-b", "921600"}, "9600,7,E,1",
       "an old bootloader is served at 9600,7,E,1 throughout, whatever the download rate (921600) says"},
      {"old, given by hand", {"--old-bootloader"}, {"-b", "115200", "--no-probe", "--old-bootloader"}, "9600,7,E,1",
       "an old bootloader is served at 9600,7,E,1 throughout, whatever the download rate (115200) says"},
  };
  // Seven-bit data is used for the new bootloader too, so that a single file serves all the cases
  // and only the line differs between them.
  const std::string file = File(kHeader + SevenBitData());
  for (const auto& c : cases) {
    // Each case runs twice, since plain and JSON output carry the same facts in different places:
    // the plain reason is a note on standard error, the JSON reason a field of standard output.
    for (const bool json : {false, true}) {
      // A new server for each run, because the loop stops the server to finish the run and its
      // pseudo-terminal ends with it.
      Server server(dir_, "device", c.serverArgs, kScale);
      std::vector<std::string> args = c.downloadArgs;
      if (json) args.push_back("--json");
      Output result = Download(file, {server.Path()}, args);
      server.Stop();
      EXPECT_EQ(result.exitCode, 0) << c.name << result.err;
      const std::string note = server.Path() + ": the download ran at " + c.line + ": " + c.why + "\n";
      if (json) {
        EXPECT_NE(result.out.find(std::string("\"line\":\"") + c.line + "\",\"line_reason\":\""), std::string::npos)
            << c.name << result.out;
        EXPECT_NE(result.out.find(c.why), std::string::npos) << c.name << result.out;
      } else {
        EXPECT_NE(result.out.find(std::string(" at ") + c.line + " (transfer "), std::string::npos)
            << c.name << result.out;
        // The comparison works in both directions: a case with a reason must print the note, and a
        // case without one must not print it.
        EXPECT_EQ(result.err.find(note) != std::string::npos, *c.why != '\0') << c.name << result.err;
      }
    }
  }
}

// An old bootloader's line drops bit 7: a data area that needs it is
// refused before the handshake, with the byte that does not fit, and the
// device gets nothing.
TEST_F(DownloadTest, AnOldBootloaderIsNotSentBytesAboveSevenBits) {
  const std::string file = File(kHeader + Data());  // its lead bytes are 0xA5
  const std::string says = "the data area cannot go to an old bootloader: byte 0xA5 at offset 0 of the data area "
                           "needs eight data bits";
  // The same refusal has to come by both routes: with no options the tool learns from the probe
  // that the bootloader is old, with the two options it is told so and does not listen first.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--no-probe", "--old-bootloader"}}) {
    Server server(dir_, "old", {"--old-bootloader"}, kScale);
    Output result = Download(file, {server.Path()}, args);
    Output served = server.Stop();
    // The refusal has an exit code of its own, apart from 13 for a data area that is malformed:
    // these bytes are well formed and would do for a new bootloader.
    EXPECT_EQ(result.exitCode, 17) << result.err;
    EXPECT_NE(result.out.find(says), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("nothing was sent to the device"), std::string::npos) << result.err;
    // Output is checked for what must be absent as well. No handshake phase on the host and no
    // entry on the server together show that the refusal came before the command, when the device
    // still holds its old firmware.
    EXPECT_EQ(result.out.find("handshake"), std::string::npos) << result.out;
    EXPECT_EQ(served.out.find("entry"), std::string::npos) << served.out;  // no command reached it
    EXPECT_TRUE(server.Flashed().empty());
  }
  // The in-process simulator must apply the same rule. No port is named, so this run does not
  // depend on a server.
  Output simulated = RunTool({"download", file, "--simulate", "--old-bootloader", "--time-scale", kScale});
  EXPECT_EQ(simulated.exitCode, 17) << simulated.err;
  EXPECT_NE(simulated.out.find(says), std::string::npos) << simulated.out;
}

// Covers the probe's outcomes in both output forms. The full lines are compared, not pieces of
// them, because scripts may read this output; a changed word or a new field in these lines has to
// be changed here as well.
TEST_F(DownloadTest, ProbeTellsWhichBootloaderAnswered) {
  Server newer(dir_, "new", {}, kScale);
  Server old(dir_, "old", {"--old-bootloader"}, kScale);
  Server silent(dir_, "silent", {"--no-program-ms", "0"}, kScale);
  Output heardNew = RunTool({"probe", "--port", newer.Path(), "--time-scale", kScale});
  Output heardOld = RunTool({"probe", "--port", old.Path(), "--time-scale", kScale, "--json"});
  // A silent device and a port that cannot be opened have different exit codes, 5 and 4, so that a
  // caller can tell a cabling problem from a wrong path.
  Output heardNothing = RunTool({"probe", "--port", silent.Path(), "--time-scale", kScale});
  EXPECT_EQ(heardNew.exitCode, 0);
  EXPECT_EQ(heardNew.out, newer.Path() + ": new bootloader, line 9600,8,N,1\n");
  EXPECT_EQ(heardOld.exitCode, 0);
  EXPECT_EQ(heardOld.out, "{\"port\":\"" + old.Path() +
                              "\",\"heard\":true,\"bootloader\":\"old\",\"line\":\"9600,7,E,1\"}\n");
  EXPECT_EQ(heardNothing.exitCode, 5);
  EXPECT_EQ(heardNothing.out, silent.Path() + ": no bootloader heard\n");
  EXPECT_NE(heardNothing.err.find("check the cable"), std::string::npos);
  // A failure in JSON has its code, what went wrong and what to check.
  Output nothingJson = RunTool({"probe", "--port", silent.Path(), "--time-scale", kScale, "--json"});
  EXPECT_EQ(nothingJson.exitCode, 5);
  // The quotes around No Program belong to the error text and so appear escaped inside the JSON
  // string, which takes a backslash and a quote, each escaped once more in C++.
  EXPECT_EQ(nothingJson.out, "{\"port\":\"" + silent.Path() +
                                 "\",\"heard\":false,\"line\":\"9600,8,N,1\",\"exit_code\":5,\"error\":\"no "
                                 "\\\"No Program\\\" heard on " + silent.Path() +
                                 " within five reads at 9600,8,N,1\",\"advice\":\"check the cable, the device's power "
                                 "and that it sits in its bootloader\"}\n");
  const std::string missing = dir_ / "no-such-port";
  Output noPort = RunTool({"probe", "--port", missing, "--json"});
  EXPECT_EQ(noPort.exitCode, 4);
  // rfind with position 0 can match only at the very start, so this asks whether the output begins
  // with the text. The advice goes on after that point, and its remainder is left unchecked.
  EXPECT_EQ(noPort.out.rfind("{\"port\":\"" + missing + "\",\"heard\":false,\"exit_code\":4,\"error\":\"cannot open " +
                                 missing + ": No such file or directory\",\"advice\":\"check the path ",
                             0),
            0u)
      << noPort.out;
}

// One download that must fail. The scale belongs to the case because the waits differ widely in
// length, and it is given to server and host alike so that their clocks stay in step.
struct FailureCase {
  const char* name;
  std::vector<std::string> serverArgs;
  std::vector<std::string> downloadArgs;
  std::string data;
  const char* scale;
  int exitCode;
  const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailedDownloadTest : public DownloadTest, public ::testing::WithParamInterface<FailureCase> {};

// Each failure must show in three places: the exit code for scripts, the advice on standard error
// and the word FAILED on standard output.
TEST_P(FailedDownloadTest, ExitsWithItsCodeAndSaysWhatToCheck) {
  const FailureCase& c = GetParam();
  std::string file = File(kHeader + c.data);
  Server server(dir_, "device", c.serverArgs, c.scale);
  Output result = Download(file, {server.Path()}, c.downloadArgs, c.scale);
  server.Stop();
  EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
  EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  EXPECT_NE(result.out.find("FAILED"), std::string::npos) << result.out;
}

// The exit code follows the phase that failed: 6 for the handshake, 7 for the erase and 8 for the
// transfer. The erase case's own scale of 500 turns the 300 s wait into 0.6 s, where kScale would
// still need 15 s.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailedDownloadTest,
    ::testing::Values(
        FailureCase{"NoCommandAnswered", {"--fault", "silent-handshake"}, {}, Data(), kScale, 6,
                    "check the cable, the device's power"},
        FailureCase{"EntryNotTaken", {"--accept", "XX(1"}, {}, Data(), kScale, 6, "Command list: [DL(4)]"},
        // The erase wait is 300 s of protocol time: run it 500 times faster.
        FailureCase{"EraseNotAcknowledged", {"--fault", "silent-erase", "--no-program-ms", "0"}, {"--no-probe"},
                    Data(), "500", 7, "did not acknowledge the erase of 0-1FFFF within 300 s"},
        FailureCase{"AnswerNeitherAckNorNak", {"--fault", "garbage:2"}, {}, Data(), kScale, 8,
                    "a packet was answered with neither ACK nor NAK"},
        FailureCase{"NoAnswerToAPacket", {"--fault", "silent-after:1"}, {}, Data(), kScale, 8,
                    "a packet got no answer within 2 s"},
        FailureCase{"PacketRefusedForever", {"--fault", "nak-forever:1"}, {}, Data(), kScale, 8,
                    "the device refused a packet ten times in a row"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A data area whose segments do not add up, with the part of the message that says where and why.
struct UnflashableCase {
  const char* name;
  std::string data;
  const char* reason;
};

void PrintTo(const UnflashableCase& c, std::ostream* os) { *os << c.name; }

class UnflashableFileTest : public DownloadTest, public ::testing::WithParamInterface<UnflashableCase> {};

// The device is never erased for a file whose data cannot all reach it.
TEST_P(UnflashableFileTest, IsRefusedBeforeAnythingIsSent) {
  std::string file = File(kHeader + GetParam().data);
  Server server(dir_, "device", {}, kScale);
  // The trace is switched on so that its absence means something: sent bytes are marked with an
  // arrow, and without --trace the check for no arrow would pass for any run.
  Output result = Download(file, {server.Path()}, {"--trace"});
  Output served = server.Stop();
  EXPECT_EQ(result.exitCode, 13) << result.err;
  EXPECT_NE(result.err.find(std::string("would not flash: ") + GetParam().reason), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("nothing was sent"), std::string::npos);
  EXPECT_EQ(result.err.find("->"), std::string::npos) << result.err;  // not a byte on the line
  EXPECT_TRUE(result.out.empty()) << result.out;
}

// The offsets follow from Segment: nine head bytes, the body and one more byte per chunk. Length
// 3000 has 3 chunks, so 9 + 3000 + 3 = 3012 bytes are needed and 2000 are there. Length 5 takes 9
// + 5 + 1 = 15 bytes, which puts the second segment at offset 15, where its first length byte 0x79
// is 121. That head is built with an explicit size of 9, as a plain literal would end at its first
// zero byte.
INSTANTIATE_TEST_SUITE_P(
    Files, UnflashableFileTest,
    ::testing::Values(
        UnflashableCase{"DataAreaEndsInsideASegment", testfiles::Segment(3000).substr(0, 2000),
                        "the data area ends early: segment 1 at offset 0 of length 3000 needs 3012 bytes, 2000 remain"},
        UnflashableCase{"NoFinalSegment", testfiles::Segment(5), "the data area ends after 1 segment without a final segment"},
        UnflashableCase{"SecondSegmentTooLong",
                        testfiles::Segment(5) + std::string("\x25\x79\x00\x00\x00\x11\x22\x33\x44", 9) + "z",
                        "segment 2 at offset 15: first length byte 121 is above 120"}),
    [](const ::testing::TestParamInfo<UnflashableCase>& info) { return std::string(info.param.name); });

// What check passes, download can send: a Command from which the
// downloader takes no entry fails both, and not a byte reaches the line.
TEST_F(DownloadTest, ACommandThatNamesNoEntryFailsCheckAndDownloadAlike) {
  // The command is a std::string because the first case holds a NUL. Its length of 8, the NUL and
  // the seven characters of [DL(4)], has to be given, or the string would end before it began.
  const struct {
    std::string command;
    const char* reason;
  } cases[] = {
      {std::string("\0[DL(4)]", 8), "the Command begins with a NUL byte"},
      {"[]", "the Command's first entry is empty"},
      {";DL(4)", "the Command's first entry is empty"},
  };
  // One server does for all the cases, since none of them may send it anything.
  Server server(dir_, "device", {}, kScale);
  for (const auto& c : cases) {
    std::string file = File("e2e:" + c.command + ":0-1FFFF:1:V1:T:S:" + Data());
    // check and download must agree on the exit code and on the reason. The device's port is given
    // to download only, so check has to find the fault from the file alone.
    Output check = RunTool({"check", file});
    EXPECT_EQ(check.exitCode, 3) << check.out;
    EXPECT_NE(check.out.find(std::string("would not flash: ") + c.reason), std::string::npos) << check.out;
    Output result = Download(file, {server.Path()}, {"--trace"});
    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("nothing was sent"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("->"), std::string::npos) << result.err;  // not a byte on the line
  }
}

// /dev/null stands in as the port for the two file errors. The expected code is 3, for the file,
// and not 4, for the port, which shows that the file is judged first.
TEST_F(DownloadTest, FilesAndPortsThatCannotBeUsedFailBeforeTheLine) {
  Output missing = Download(dir_ / "missing.prg", {"/dev/null"}, {});
  EXPECT_EQ(missing.exitCode, 3);
  EXPECT_NE(missing.err.find("missing.prg cannot be opened: No such file or directory"), std::string::npos);
  // Seven fields as in kHeader, but with the first two empty; the second of them is the Command
  // that the message names.
  Output invalid = Download(File("::0-1:1:2:3:4:" + Data()), {"/dev/null"}, {});
  EXPECT_EQ(invalid.exitCode, 3);
  EXPECT_NE(invalid.err.find("empty Command"), std::string::npos);
  Output noPort = Download(File(kHeader + Data()), {dir_ / "ttyNone"}, {});
  EXPECT_EQ(noPort.exitCode, 4);
  EXPECT_NE(noPort.err.find("cannot open"), std::string::npos);
  EXPECT_NE(noPort.err.find("dialout"), std::string::npos);
}

// The server is started before the variables are set, so they are there for the download alone.
// The file has the usual header and no option names a rate, so 38400 in the server's output can
// only come from the environment.
TEST_F(DownloadTest, PortAndBaudComeFromTheEnvironment) {
  std::string file = File(kHeader + Data());
  Server server(dir_, "device", {}, kScale);
  tooltest::ScopedEnv port("PRAXLOAD_PORT", server.Path());
  tooltest::ScopedEnv baud("PRAXLOAD_BAUD", "38400");
  Output result = Download(file, {}, {});
  Output served = server.Stop();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(served.out.find("baud 38400, host line 38400,8,N,1"), std::string::npos) << served.out;
  EXPECT_TRUE(server.Flashed() == Data());
}

// Two downloads to one device would mix their bytes on one line. The first run repeats the same
// path; the second reaches the port through a symbolic link, where comparing the names is not
// enough.
TEST_F(DownloadTest, OnePortGivenTwiceIsRefusedBeforeAnythingIsSent) {
  std::string file = File(kHeader + Data());
  Server server(dir_, "device", {}, kScale);
  const std::string alias = dir_ / "ttyAlias";
  ASSERT_EQ(symlink(server.Path().c_str(), alias.c_str()), 0);
  // Both runs use the same server, which is possible only because neither may send anything; the
  // empty flashed file at the end covers both.
  Output twice = Download(file, {server.Path(), server.Path()}, {"--trace"});
  Output linked = Download(file, {server.Path(), alias}, {"--trace"});
  server.Stop();
  EXPECT_EQ(twice.exitCode, 2);
  EXPECT_NE(twice.err.find(server.Path() + " is given twice"), std::string::npos) << twice.err;
  EXPECT_EQ(linked.exitCode, 2);
  EXPECT_NE(linked.err.find(server.Path() + " and " + alias + " are the same port (device "), std::string::npos)
      << linked.err;
  EXPECT_EQ(linked.err.find("->"), std::string::npos);
  EXPECT_TRUE(server.Flashed().empty());
}

// Another host of ours holds the port; as root the driver's exclusive mode
// alone would let the tool in.
TEST_F(DownloadTest, APortAnotherHostHoldsIsRefusedAsBusyBeforeAnythingIsSent) {
  std::string file = File(kHeader + Data());
  Server server(dir_, "device", {}, kScale);
  // The port is held by this test process through the tool's own SerialLine class, so the download
  // meets the same kind of hold that a second running host would have on it.
  praxserial::SerialLine holder;
  std::string error;
  ASSERT_TRUE(holder.Open(server.Path(), &error)) << error;
  Output busy = Download(file, {server.Path()}, {"--trace"});
  // Released only after the download has returned, so the port stays held for the whole of that
  // run.
  holder.Close();
  server.Stop();
  EXPECT_EQ(busy.exitCode, 4) << busy.err;
  EXPECT_NE(busy.err.find(server.Path() + " is busy"), std::string::npos) << busy.err;
  EXPECT_EQ(busy.err.find("->"), std::string::npos);
  EXPECT_TRUE(server.Flashed().empty());
}

// Needs a real serial port, and one whose driver turns the rate down; where either is lacking the
// test is skipped and not passed, so the report shows that nothing was tried.
TEST_F(DownloadTest, RateThePortRefusesFailsWhenThePortIsOpened) {
  const char* port = std::getenv("PRAXLOAD_TEST_PORT");
  if (port == nullptr) {
    GTEST_SKIP() << "a pseudo-terminal takes every rate; set PRAXLOAD_TEST_PORT to a serial port to try one";
  }
  // O_NOCTTY keeps the port from becoming this process's controlling terminal, and O_NONBLOCK
  // keeps open from waiting for a carrier signal on a line with nothing attached.
  int fd = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const bool taken = praxload::platform::SetBaudRate(fd, 123457);
  // Closed before the download starts, so that this trial does not itself hold the port the tool
  // is about to open.
  close(fd);
  if (taken) GTEST_SKIP() << port << " takes 123457 baud: no refused rate to try";
  Output result = Download(File(kHeader + Data()), {port}, {"-b", "123457", "--trace"});
  EXPECT_EQ(result.exitCode, 4) << result.err;
  EXPECT_NE(result.err.find("does not allow the baud rate 123457"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("->"), std::string::npos);
}

// A rate the driver refuses is no matter of the path, the dialout group or
// another program: the advice is about the rate.
TEST_F(DownloadTest, ARefusedRateIsAdvisedAsARate) {
  Server server(dir_, "device", {}, kScale);
  // The preloaded library is set up after the server has started, so the refusal acts on the
  // download and not on the server's own use of the terminal. Both variables are restored when the
  // test ends.
  tooltest::ScopedEnv preload("LD_PRELOAD", PRAXLOAD_REFUSE_RATE);
  tooltest::ScopedEnv refused("PRAXLOAD_TEST_REFUSED_RATE", "123457");
  Output result = Download(File(kHeader + Data()), {server.Path()}, {"-b", "123457"});
  server.Stop();
  EXPECT_EQ(result.exitCode, 4) << result.err;
  // The whole advice is matched, line break included, so that general port advice cannot slip in
  // between the error and the hint about --baud.
  EXPECT_NE(result.err.find(server.Path() + " does not allow the baud rate 123457\n  the port opened, but its driver "
                            "refuses the download rate 123457: give another with --baud"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("dialout"), std::string::npos) << result.err;
  EXPECT_TRUE(server.Flashed().empty());
}

// The two servers have their own flashed files, and each is compared in full: bytes sent to the
// wrong port would show up as a difference in both.
TEST_F(DownloadTest, SeveralPortsAreFlashedAtOnce) {
  std::string file = File(kHeader + Data());
  Server first(dir_, "first", {}, kScale);
  Server second(dir_, "second", {}, kScale);
  Output result = Download(file, {first.Path(), second.Path()}, {});
  first.Stop();
  second.Stop();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(first.Flashed() == Data());
  EXPECT_TRUE(second.Flashed() == Data());
  EXPECT_NE(result.out.find(first.Path() + ": done"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(second.Path() + ": done"), std::string::npos) << result.out;
}

// The failure of one device must neither stop the other's download nor be hidden by its success.
// The good port is complete and reported done, while the run as a whole exits with the bad port's
// code.
TEST_F(DownloadTest, OneFailedDeviceAmongSeveralFailsTheRun) {
  std::string file = File(kHeader + Data());
  Server good(dir_, "good", {}, kScale);
  Server bad(dir_, "bad", {"--fault", "garbage:3"}, kScale);
  Output result = Download(file, {good.Path(), bad.Path()}, {});
  good.Stop();
  bad.Stop();
  EXPECT_EQ(result.exitCode, 8);
  EXPECT_TRUE(good.Flashed() == Data());
  EXPECT_NE(result.out.find(good.Path() + ": done"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(bad.Path() + ": FAILED"), std::string::npos) << result.out;
}

TEST_F(DownloadTest, SimulatedOldBootloaderTakesSevenBitData) {
  Output result = RunTool(
      {"download", File(kHeader + SevenBitData()), "--simulate", "--old-bootloader", "--time-scale", "50"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.err.find("holds exactly the"), std::string::npos) << result.err;
}

TEST_F(DownloadTest, SimulatedDownloadReportsEveryEventAsJson) {
  Output result = RunTool({"download", File(kHeader + Data()), "--simulate", "--json", "--time-scale", "50"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  size_t lines = 0;
  // Walks the output line by line: the body moves start past each newline and the loop header
  // counts the line. A last line without a newline stops the test, as it would be a cut-off JSON
  // object.
  for (size_t start = 0; start < result.out.size(); ++lines) {
    size_t end = result.out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(result.out[start], '{');
    EXPECT_EQ(result.out[end - 1], '}');
    start = end + 1;
  }
  // Guards the loop above, which checks nothing if the output is empty.
  EXPECT_GT(lines, 5u);
  for (const char* part : {"\"phase\":\"probe\"", "\"phase\":\"handshake\"", "\"phase\":\"erase\"",
                           "\"phase\":\"transfer\"", "\"percent\":100,", "holds exactly the",
                           "{\"event\":\"waiting\",\"port\":\"simulator\",\"phase\":\"erase\",\"seconds\":",
                           "\"event\":\"result\",\"port\":\"simulator\",\"ok\":true"}) {
    EXPECT_NE(result.out.find(part), std::string::npos) << part;
  }
  // Progress carries the library's counts and the time since the start
  // and since the transfer began; the last one has every byte.
  const size_t last = result.out.rfind("{\"event\":\"progress\"");
  ASSERT_NE(last, std::string::npos);
  const std::string progress = result.out.substr(last, result.out.find('\n', last) - last);
  const std::string size = std::to_string(Data().size());
  // Data() is 2912 + 1034 + 11 + 10 = 3967 bytes, so the line must read bytes 3967, total 3967 and
  // resends 0, in that order and with nothing in between. The key seconds is matched with its
  // opening quote, which keeps it apart from transfer_seconds.
  EXPECT_NE(progress.find("\"bytes\":" + size + ",\"total\":" + size + ",\"resends\":0,\"seconds\":"),
            std::string::npos)
      << progress;
  EXPECT_NE(progress.find(",\"transfer_seconds\":"), std::string::npos) << progress;
  // In JSON mode even the simulator's closing remark goes to standard output, so a successful run
  // leaves standard error empty.
  EXPECT_TRUE(result.err.empty()) << result.err;
}

// The in-process simulation reads as the serial line does, at every rate
// the tool takes: at 1200 baud and less an answer takes longer on the
// wire than the host's first-byte wait, and must still be heard whole.
// Protocol time runs a million times faster: no test waits for the wire.
TEST_F(DownloadTest, SimulatedDownloadWorksAtEveryRate) {
  // Kept very small because of the slow rates: length 5 gives 15 bytes and the final segment 10,
  // so 25 bytes are sent. At 50 baud with ten bits to a byte even those take 5 s of protocol time.
  std::string data = DataArea({5});
  for (char& c : data) c = static_cast<char>(c & 0x7F);  // a 7E1 line carries 7 bits
  std::string file = File(kHeader + data);
  for (const char* baud : {"50", "300", "1200", "9600", "921600", "999999999"}) {
    for (bool old : {false, true}) {
      std::vector<std::string> command = {"download", file, "--simulate", "-b", baud, "--time-scale", "1000000"};
      if (old) command.push_back("--old-bootloader");
      Output result = RunTool(command);
      EXPECT_EQ(result.exitCode, 0) << baud << (old ? " old" : "") << ": " << result.err;
      EXPECT_NE(result.err.find("holds exactly the " + std::to_string(data.size()) + " bytes"), std::string::npos)
          << baud << ": " << result.err;
    }
  }
}

// A pseudo-terminal takes a packet at once, and the device answers only
// after the packet's second on the wire: the answer wait (here shortened
// to 200 ms) must start when the packet is over there, not when it left.
TEST_F(DownloadTest, AnswerWaitStartsWhenThePacketHasCrossedTheLine) {
  const std::string data = DataArea({1024});
  std::string file = File(kHeader + data);
  // The server runs in real time while the download keeps the scale of 20, so the host's waits
  // shrink but the line does not get faster. At 9600 baud with ten bits to a byte, 1024 bytes take
  // a little over a second, far longer than the shortened wait.
  Server server(dir_, "device", {"--line-rate", "--erase-ms", "50"}, "1");
  Output result = Download(file, {server.Path()}, {"--no-probe", "-b", "9600"});
  server.Stop();
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_TRUE(server.Flashed() == data) << "flashed " << server.Flashed().size() << " bytes";
}

// Where a download can be stopped, and how a device is made to hold it
// there long enough.
struct StopCase {
  const char* name;
  std::vector<std::string> serverArgs;
  std::vector<std::string> downloadArgs;
  const char* phase;  // the phase line to wait for
  int signalNumber;   // 0: the device goes away instead (SIGKILL to the server)
  int exitCode;
  const char* message;
  const char* consequence;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopTest : public DownloadTest, public ::testing::WithParamInterface<StopCase> {};

// A real signal in every phase, the erase's long wait included: the
// download ends at once, says where it stopped and what that leaves.
TEST_P(StopTest, EndsAtOnceAndSaysWhereAndWhatItLeaves) {
  const StopCase& c = GetParam();
  // Each segment of 4000 takes 9 + 4000 + 4 = 4013 bytes, so 8036 bytes are sent with the final
  // one. At 2400 baud, 240 bytes a second, that is over half a minute: the transfer is still under
  // way when the stop comes.
  std::string file = File(kHeader + DataArea({4000, 4000}));
  Server server(dir_, "device", c.serverArgs, "1");
  std::vector<std::string> args = {"download", file, "--port", server.Path()};
  args.insert(args.end(), c.downloadArgs.begin(), c.downloadArgs.end());
  // Looks for the option itself, since it decides both how the phase line is spelled and whether a
  // final JSON result is expected.
  const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
  Child download(args);
  const std::string phaseLine = json ? std::string("\"phase\":\"") + c.phase + "\""
                                     : server.Path() + ": " + c.phase + "\n";
  ASSERT_TRUE(download.WaitForOut(phaseLine, std::chrono::seconds(20))) << download.SoFar().out;
  // The phase line comes out as the phase begins; the pause lets the download get into that
  // phase's wait, which is the place where a stop has to work.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const auto start = std::chrono::steady_clock::now();
  if (c.signalNumber != 0) download.Signal(c.signalNumber);
  else server.Kill();
  Output result = download.Finish(false);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
  // Half a second is the aim; the bound leaves room for a loaded machine.
  EXPECT_LT(seconds, c.signalNumber != 0 ? 1.5 : 3.0);
  // Goes into GoogleTest's report, so that slow stops can be seen before they reach the bound.
  RecordProperty("seconds_to_stop", std::to_string(seconds));
  // Plain messages and JSON fields go to different streams, so the two are searched together.
  EXPECT_NE((result.out + result.err).find(c.message), std::string::npos) << result.out << result.err;
  EXPECT_NE(result.err.find(c.consequence), std::string::npos) << result.err;
  if (json) {
    // The result object must be the last thing written. Searching back for the last opening brace
    // finds its start only as long as the object holds no nested one.
    const std::string last = result.out.substr(result.out.rfind('{'));
    EXPECT_EQ(last.rfind("{\"event\":\"result\"", 0), 0u) << last;
    EXPECT_NE(last.find("\"exit_code\":" + std::to_string(c.exitCode)), std::string::npos) << last;
  }
}

// Signal cases expect 128 plus the signal's number, as shells report it: 130 for SIGINT, 129 for
// SIGHUP, 143 for SIGTERM. A device that vanishes gives 15, an ordinary exit code. The erase of
// 600000 ms outlasts the host's limit of 300 s, so the device cannot acknowledge it before the
// stop.
INSTANTIATE_TEST_SUITE_P(
    Phases, StopTest,
    ::testing::Values(
        // Protocol time five times slower: the probe's five reads last seconds.
        StopCase{"CtrlCInTheProbe", {"--no-program-ms", "0"}, {"--time-scale", "0.2"}, "probe", SIGINT, 130,
                 "STOPPED: stopped by Ctrl-C (SIGINT) during the probe", "nothing was sent to the device"},
        StopCase{"HangUpInTheHandshake", {"--fault", "silent-handshake"}, {"--no-probe"}, "handshake", SIGHUP, 129,
                 "stopped by SIGHUP during the handshake", "the device may wait in download mode"},
        StopCase{"TermInTheEraseWait", {"--erase-ms", "600000"}, {"--no-probe"}, "erase", SIGTERM, 143,
                 "stopped by SIGTERM during the erase",
                 "stopped by SIGTERM during the erase\n  the flash may be partly erased; run the download again"},
        StopCase{"TermInTheEraseWithJson", {"--erase-ms", "600000"}, {"--no-probe", "--json"}, "erase", SIGTERM, 143,
                 "\"error\":\"stopped by SIGTERM during the erase\"", ""},
        StopCase{"CtrlCInTheTransfer", {"--line-rate"}, {"--no-probe", "-b", "2400"}, "transfer", SIGINT, 130,
                 "stopped by Ctrl-C (SIGINT) during the transfer", "its firmware is incomplete; run the download again"},
        StopCase{"DeviceGoneInTheErase", {"--erase-ms", "600000"}, {"--no-probe"}, "erase", 0, 15,
                 "the port failed during the erase: ", "the flash may be partly erased"},
        StopCase{"DeviceGoneInTheTransfer", {"--line-rate"}, {"--no-probe", "-b", "2400"}, "transfer", 0, 15,
                 "the port failed during the transfer: ", "its firmware is incomplete"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// Values of "key":N in each JSON line that has it.
std::vector<double> JsonNumbers(const std::string& out, const std::string& event, const std::string& key) {
  // Lines of other events and lines without the key add nothing, so the values of two keys line up
  // by index only if every line of the event has both.
  std::vector<double> values;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    if (line.find("\"event\":\"" + event + "\"") == std::string::npos) continue;
    size_t at = line.find("\"" + key + "\":");
    // The 3 covers the two quotes and the colon around the key: for bytes, the number starts 5 + 3
    // = 8 characters on. stod stops at the first character that is no longer part of the number,
    // so the rest of the line does no harm.
    if (at != std::string::npos) values.push_back(std::stod(line.substr(at + key.size() + 3)));
  }
  return values;
}

// Uses three refusals to show that sending a packet again raises the resend count and leaves the
// byte count alone.
TEST_F(DownloadTest, ProgressCountsAcknowledgedBytesAndResendsApart) {
  const std::string data = Data();
  std::string file = File(kHeader + data);
  Server server(dir_, "device", {"--fault", "nak:2x3"}, kScale);
  Output result = Download(file, {server.Path()}, {"--json"});
  server.Stop();
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::vector<double> bytes = JsonNumbers(result.out, "progress", "bytes");
  const std::vector<double> totals = JsonNumbers(result.out, "progress", "total");
  const std::vector<double> percents = JsonNumbers(result.out, "progress", "percent");
  ASSERT_FALSE(bytes.empty());
  for (size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_GT(bytes[i], 0);  // never "0 B / 0 B"
    EXPECT_LE(bytes[i], totals[i]);
    EXPECT_LE(percents[i], 100.0);
    if (i > 0) {
      // Strictly greater: a progress line that repeats the last count, as one written for a
      // refused packet would, fails here.
      EXPECT_GT(bytes[i], bytes[i - 1]);
    }
  }
  EXPECT_EQ(totals.back(), static_cast<double>(data.size()));
  EXPECT_EQ(percents.back(), 100.0);
  // With braces this is one element of value 3, so it also demands exactly one result line; with
  // parentheses it would be three zeros.
  EXPECT_EQ(JsonNumbers(result.out, "result", "resends"), std::vector<double>{3});
  EXPECT_EQ(JsonNumbers(result.out, "progress", "resends").back(), 3);
}

TEST_F(DownloadTest, PlainLinesComeInTheOrderOfThePhases) {
  std::string file = File(kHeader + Data());
  Server server(dir_, "device", {}, kScale);
  Output result = Download(file, {server.Path()}, {});
  server.Stop();
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::string port = server.Path() + ": ";
  size_t at = 0;
  // The newline after a phase name matters: it keeps the bare erase line apart from the one that
  // reports how long the erase took. The size is 3967 / 1024 = 3.87, shown as 3.9 KiB.
  for (const std::string& line : std::vector<std::string>{port + "probe\n", port + "handshake\n", port + "erase\n", port + "erase took ",
                                  std::string(" of at most 300 s\n"), port + "transfer\n", port + "done: 3.9 KiB in ",
                                  std::string("data area: CRC-32 0x")}) {
    // Each search starts at the previous hit, so a line that exists but comes too early counts as
    // missing. After a miss the position stays, and the remaining lines are still checked.
    size_t next = result.out.find(line, at);
    EXPECT_NE(next, std::string::npos) << line << " after " << at << " in\n" << result.out;
    if (next != std::string::npos) at = next;
  }
}

// What a terminal shows: the rows as drawn, each redraw starting at "\r".
// What a terminal shows of a run, cut at each CR; stderr too if asked.
std::vector<std::string> TerminalFrames(const std::vector<std::string>& args, bool stderrToo = false) {
  // Opens the controlling end of a new pseudo-terminal; the child gets the other end by name, so
  // the tool sees a real terminal and draws its rows as it would for a user.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pseudo-terminal");
  std::string shown;
  {
    tooltest::Child child(args, ptsname(master), stderrToo);
    // Reading has to run beside the child: a terminal buffers only a little, so a child whose
    // output nobody takes would block and Finish would never return. The thread alone writes to
    // shown until join, after which this function may use it.
    std::thread reader([&] {
      char buffer[4096];
      for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<size_t>(got));
    });
    child.Finish(false);
    // With the child gone no one holds the terminal: the read ends (EIO).
    reader.join();
  }
  close(master);
  std::vector<std::string> frames;
  // The text "a\rb" gives the frames a and b. A CR at the very end adds no empty frame, and a CR
  // followed by a line feed leaves the line feed at the start of the next frame.
  for (size_t start = 0, end; start < shown.size(); start = end + 1) {
    end = shown.find('\r', start);
    if (end == std::string::npos) end = shown.size();
    frames.push_back(shown.substr(start, end - start));
  }
  return frames;
}

// Runs slower than most tests here, at 5 instead of 20, which gives the rows more time to be
// drawn. The limit of 5:00 is the protocol's 300 s.
TEST_F(DownloadTest, TerminalRowShowsTheEraseAgainstItsLimitAndNeverAnEmptyBar) {
  std::vector<std::string> frames =
      TerminalFrames({"download", File(kHeader + Data()), "--simulate", "--time-scale", "5"});
  bool eraseShown = false;
  bool barShown = false;
  for (const std::string& frame : frames) {
    EXPECT_EQ(frame.find("0 B / 0 B"), std::string::npos) << frame;
    EXPECT_EQ(frame.find(" KB"), std::string::npos) << frame;
    // The flags gather over all the frames, as one frame shows a single state of the row; the two
    // checks above must hold in each of them.
    eraseShown = eraseShown || frame.find("erase  0:00 of at most 5:00") != std::string::npos;
    barShown = barShown || frame.find("KiB / 3.9 KiB") != std::string::npos;
  }
  EXPECT_TRUE(eraseShown);
  EXPECT_TRUE(barShown);
  ASSERT_FALSE(frames.empty());
}

TEST_F(DownloadTest, SeveralPortsEndWithASummaryTable) {
  std::string file = File(kHeader + Data());
  Server good(dir_, "good", {"--fault", "nak:1x2"}, kScale);
  Server bad(dir_, "bad", {"--fault", "garbage:3"}, kScale);
  Output result = Download(file, {good.Path(), bad.Path()}, {});
  good.Stop();
  bad.Stop();
  EXPECT_EQ(result.exitCode, 8);
  // Takes the first occurrence of the word with a space after it as the table's heading, so no
  // line printed before the table may contain that text.
  const size_t table = result.out.find("port ");
  ASSERT_NE(table, std::string::npos) << result.out;
  const std::string summary = result.out.substr(table);
  for (const char* column : {"result", "time", "bytes", "resends"}) {
    EXPECT_NE(summary.find(column), std::string::npos) << column;
  }
  // The space after the path keeps /dev/pts/1 from matching /dev/pts/12.
  const size_t goodRow = summary.find(good.Path() + " ");
  const size_t badRow = summary.find(bad.Path() + " ");
  ASSERT_NE(goodRow, std::string::npos) << summary;
  ASSERT_NE(badRow, std::string::npos) << summary;
  const std::string goodLine = summary.substr(goodRow, summary.find('\n', goodRow) - goodRow);
  const std::string badLine = summary.substr(badRow, summary.find('\n', badRow) - badRow);
  EXPECT_NE(goodLine.find("done"), std::string::npos) << goodLine;
  EXPECT_NE(goodLine.find("3.9 KiB of 3.9 KiB  "), std::string::npos) << goodLine;
  // The resends are the last column, so the line's last character is the count; the server's fault
  // refuses two packets, and the line must have no trailing spaces.
  EXPECT_EQ(goodLine.back(), '2') << goodLine;  // two resends
  EXPECT_NE(badLine.find("FAILED (exit 8)"), std::string::npos) << badLine;
}

// On a terminal the rows of ports with names of other lengths keep their
// columns, and every line about a port comes before the summary table.
TEST_F(DownloadTest, TerminalRowsKeepTheirColumnsAndPortLinesPrecedeTheTable) {
  std::string file = File(kHeader + Data());
  Server good(dir_, "good", {}, kScale);
  Server bad(dir_, "bad", {"--fault", "garbage:3"}, kScale);
  // The link gives the failing device a much longer name than the good one has, which is what puts
  // the padding of the columns to the test.
  const std::string longName = dir_ / "a-much-longer-port-name";
  ASSERT_EQ(symlink(bad.Path().c_str(), longName.c_str()), 0);
  std::vector<std::string> frames = TerminalFrames(
      {"download", file, "-p", good.Path(), "-p", longName, "--time-scale", kScale}, true);
  good.Stop();
  bad.Stop();
  std::string all;
  // The frames are joined again because this test compares positions across rows; standard error
  // was shown on the same terminal, so its lines sit where a user would see them among the rows.
  for (const std::string& frame : frames) all += frame + "\r";
  // The last drawing of the rows: each row's text starts in one column.
  const size_t last = all.rfind(longName + "  ");
  ASSERT_NE(last, std::string::npos) << all;
  // Searching backwards from the long row finds the good port's row in the same drawing; this
  // relies on rows being drawn in the order of the options, the good port first.
  const size_t goodRow = all.rfind(good.Path(), last);
  ASSERT_NE(goodRow, std::string::npos) << all;
  const size_t goodText = all.find_first_not_of(' ', goodRow + good.Path().size());
  const size_t badText = all.find_first_not_of(' ', last + longName.size());
  // The distance from the start of a name to the first character after its padding is the column
  // of the text, so equal distances mean aligned rows however long the names are.
  EXPECT_EQ(goodText - goodRow, badText - last) << all.substr(goodRow, 400);
  // What to check for the failed port, then the table.
  const size_t advice = all.find(longName + ": a packet was answered with neither ACK nor NAK");
  // The long name contains port followed by a hyphen, so it does not match the heading's port and
  // space.
  const size_t table = all.find("port ");
  ASSERT_NE(advice, std::string::npos) << all;
  ASSERT_NE(table, std::string::npos) << all;
  EXPECT_LT(advice, table) << all.substr(advice < table ? advice : table, 600);
}

// A log reader that goes away (| head) does not cut the download short.
TEST_F(DownloadTest, ClosedOutputPipeLetsTheDownloadFinishAndFailsTheExit) {
  std::string file = File(kHeader + Data());
  // bash is called by name because PIPESTATUS is its own feature and std::system uses the plain
  // shell. The single quotes keep that shell from expanding it, and exiting with element 0 reports
  // the tool's status where head's would normally be the result.
  const std::string command = std::string("bash -c '\"") + PRAXLOAD_TOOL + "\" download " + file +
                              " --simulate --time-scale 20 2>" + dir_ / "err" + " | head -c 1 >/dev/null;" +
                              " exit ${PIPESTATUS[0]}'";
  // head leaves after one byte, so the tool's later writes go to a pipe with no reader. Standard
  // error has its own file and stays readable for the checks below.
  const int status = std::system(command.c_str());
  // A tool killed by SIGPIPE would show as 141 in the exit status, 128 + 13; the expected 14 shows
  // that it lived on and ended by its own decision.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 14);
  const std::string err = ReadFile(dir_ / "err");
  EXPECT_NE(err.find("holds exactly the"), std::string::npos) << err;  // the download went on to its end
  EXPECT_NE(err.find("cannot write the output"), std::string::npos) << err;
}

TEST_F(DownloadTest, FinishedDownloadGivesTheDataAreasChecksums) {
  std::string file = File(kHeader + Data());
  Output info = RunTool({"info", file});
  const size_t crc = info.out.find("CRC-32         ");
  ASSERT_NE(crc, std::string::npos);
  // The label and its padding are 15 characters, and the value is 10: 0x and eight hex digits. A
  // change in the padding of info's output moves this offset.
  const std::string crcValue = info.out.substr(crc + 15, 10);
  Output result = RunTool({"download", file, "--simulate", "--time-scale", "50"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // The checksum that info works out from the file must be the one a finished download prints, in
  // plain text and in JSON, so that a user can compare the two.
  EXPECT_NE(result.out.find("data area: CRC-32 " + crcValue + ", SHA-256 "), std::string::npos) << result.out;
  Output json = RunTool({"download", file, "--simulate", "--json", "--time-scale", "50"});
  EXPECT_NE(json.out.find("\"crc32\":\"" + crcValue + "\""), std::string::npos) << json.out;
}

}  // namespace
