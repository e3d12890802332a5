#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "DownloadFixture.h"

using testhost::kAnswer;
using testhost::Reply;

namespace {

const std::string kProbe = "No Program";
// The same ten characters with even parity in bit 7. A space, 0x20, has one bit set and becomes
// 0xA0; 'N', 0x4E, has four and stays as it is.
const std::string kEvenProbe = "\x4E\x6F\xA0\x50\x72\x6F\xE7\x72\xE1\xED";
const char kSwitching[] = "progress Switching to download mode ... ! ... Please be patient ! 0";

struct ProbeCase {
  const char* name;
  bool oldBefore;
  std::vector<Reply> replies;
  bool heard;
  bool oldAfter;
  std::vector<std::string> log;
};

// gtest finds this by argument-dependent lookup and prints the case name; without it a failure
// would dump the raw bytes of the struct.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeTest : public testhost::DownloadFixture, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTest, ListensAtBootModeAndTellsTheBootloaderKind) {
  const ProbeCase& c = GetParam();
  dl.SetOldBootloaderMode(c.oldBefore);
  host.Script(c.replies);
  EXPECT_EQ(dl.IsInBootMode(), c.heard);
  EXPECT_EQ(dl.GetOldBootloaderMode(), c.oldAfter);
  EXPECT_EQ(host.log, testhost::InSlices(c.log));
  EXPECT_TRUE(host.sent.empty());
}

// A pause follows the fifth read too, so giving up costs 5 x 100 ms.
const std::vector<std::string> kFiveSilentReads = {
    "mode boot 9600,8,N,1", "recv 20 0", "sleep 100", "recv 20 0", "sleep 100", "recv 20 0",
    "sleep 100",            "recv 20 0", "sleep 100", "recv 20 0", "sleep 100"};

// A hit ends the probe at once, with no pause after it. Hearing the even parity form sets the old
// flag and applies the boot mode again, now as 7,E,1. The plain form wins when both arrive, and
// never clears a flag already set. Reads are searched one by one, so "No Pro" and "gram" do not
// join up.
INSTANTIATE_TEST_SUITE_P(
    Reads, ProbeTest,
    ::testing::Values(
        ProbeCase{"Plain", false, {kProbe}, true, false, {"mode boot 9600,8,N,1", "recv 20 0"}},
        ProbeCase{"EvenParity",
                  false,
                  {kEvenProbe},
                  true,
                  true,
                  {"mode boot 9600,8,N,1", "recv 20 0", "mode boot 9600,7,E,1"}},
        ProbeCase{"BothFormsCountAsPlain",
                  false,
                  {kEvenProbe + kProbe},
                  true,
                  false,
                  {"mode boot 9600,8,N,1", "recv 20 0"}},
        ProbeCase{"OtherBytesAround", false, {"\r\n" + kProbe + "!\r"}, true, false,
                  {"mode boot 9600,8,N,1", "recv 20 0"}},
        ProbeCase{"HeardInTheLastRead",
                  false,
                  {Reply::Nothing(), "x", Reply::Nothing(), "No", kProbe},
                  true,
                  false,
                  {"mode boot 9600,8,N,1", "recv 20 0", "sleep 100", "recv 20 0", "sleep 100", "recv 20 0",
                   "sleep 100", "recv 20 0", "sleep 100", "recv 20 0"}},
        ProbeCase{"NothingInFiveReads", false, {}, false, false, kFiveSilentReads},
        ProbeCase{"SplitAcrossReadsIsNotHeard",
                  false,
                  {"No Pro", "gram", Reply::Nothing(), Reply::Nothing(), Reply::Nothing()},
                  false,
                  false,
                  kFiveSilentReads},
        ProbeCase{"NulBeforeTextHidesIt", false, {std::string("\0", 1) + kProbe}, false, false, kFiveSilentReads},
        ProbeCase{"OldFlagStaysWhenPlainIsHeard",
                  true,
                  {kProbe},
                  true,
                  true,
                  {"mode boot 9600,7,E,1", "recv 20 0"}}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

using HandshakeTest = testhost::DownloadFixture;

TEST_F(HandshakeTest, UnansweredProbePausesHalfASecond) {
  EXPECT_FALSE(dl.IsInBootMode());
  EXPECT_EQ(praxsim::VirtualClock::Slept(), 500u);
}

TEST_F(HandshakeTest, FirstAttemptListensAtTheDownloadSetting) {
  ASSERT_TRUE(Open("[DL(4)]"));
  host.Script({std::string("\r\n") + kAnswer + "\r\n"});
  EXPECT_TRUE(dl.SwitchToDownloadMode());
  EXPECT_EQ(host.log, (std::vector<std::string>{kSwitching, "send DL(4,57600)", "mode download", "recv 50 0"}));
  EXPECT_EQ(host.lastMode, DriverModeDownload);
}

TEST_F(HandshakeTest, SecondAttemptSendsStxAndEvenParityAtTheBootSetting) {
  ASSERT_TRUE(Open("[DL(4)]"));
  host.Script({Reply::Nothing(), "NOW IN DOWNLOAD", Reply::Nothing(), kAnswer});
  EXPECT_TRUE(dl.SwitchToDownloadMode());
  EXPECT_EQ(host.log, testhost::InSlices({kSwitching, "send DL(4,57600)", "mode download", "recv 50 0",
                                           "sleep 100", "recv 50 0", "sleep 100", "mode boot 9600,8,N,1",
                                           "send \\x82D\\xCC(\\xB4\\xAC5\\xB7600\\xA9", "recv 50 0",
                                           "sleep 100", "recv 50 0"}));
  ASSERT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(host.sent[1], "\x82\x44\xCC\x28\xB4\xAC\x35\xB7\x36\x30\x30\xA9");
  EXPECT_EQ(host.lastMode, DriverModeBoot);
}

TEST_F(HandshakeTest, UnansweredEntriesTakeFourReadsAndNineHundredMsEach) {
  ASSERT_TRUE(Open("[A(1)][B]"));
  EXPECT_FALSE(dl.SwitchToDownloadMode());
  // Two reads per attempt, each followed by 100 ms, make 400 ms; the closing 500 ms brings the
  // entry to 900.
  const std::vector<std::string> entryA = {"send A(1,57600)", "mode download", "recv 50 0", "sleep 100",
                                           "recv 50 0", "sleep 100", "mode boot 9600,8,N,1",
                                           "send \\x82A(\\xB1\\xAC5\\xB7600\\xA9", "recv 50 0", "sleep 100",
                                           "recv 50 0", "sleep 100", "sleep 500"};
  std::vector<std::string> expected = {kSwitching};
  expected.insert(expected.end(), entryA.begin(), entryA.end());
  expected = testhost::InSlices(expected);
  // Guards the iterator arithmetic below: begin() plus the expected size must not pass the end of
  // the log. Only the first entry's part is compared in full.
  ASSERT_GT(host.log.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(host.log.begin(), host.log.begin() + static_cast<long>(expected.size())),
            expected);
  // The baudrate goes in before the closing parenthesis, so A(1) is sent as A(1,57600). B has no
  // parenthesis and still gets the same ending.
  EXPECT_EQ(host.sent, (std::vector<std::string>{"A(1,57600)", "\x82\x41\x28\xB1\xAC\x35\xB7\x36\x30\x30\xA9",
                                                 "B,57600)", "\x82\x42\xAC\x35\xB7\x36\x30\x30\xA9"}));
  EXPECT_EQ(host.receives, 8);
  EXPECT_EQ(praxsim::VirtualClock::Slept(), 1800u);
  EXPECT_EQ(host.lastMode, DriverModeBoot);
}

TEST_F(HandshakeTest, LaterEntryIsSentAtTheBootSettingLeftBehind) {
  ASSERT_TRUE(Open("A;B"));
  // Four empty replies use up all the reads of entry A, so the answer meets the first read of
  // entry B.
  host.Script({Reply::Nothing(), Reply::Nothing(), Reply::Nothing(), Reply::Nothing(), kAnswer});
  EXPECT_TRUE(dl.SwitchToDownloadMode());
  auto sendB = std::find(host.log.begin(), host.log.end(), "send B,57600)");
  ASSERT_NE(sendB, host.log.end());
  // A reverse iterator made from sendB starts at the element before it, so this finds the last
  // mode change ahead of the send. The change to download mode comes only after B has gone out.
  auto lastMode = std::find_if(std::make_reverse_iterator(sendB), host.log.rend(),
                               [](const std::string& e) { return e.rfind("mode ", 0) == 0; });
  ASSERT_NE(lastMode, host.log.rend());
  EXPECT_EQ(*lastMode, "mode boot 9600,8,N,1");
  EXPECT_EQ(host.lastMode, DriverModeDownload);
}

TEST_F(HandshakeTest, EmptyFirstEntryFailsWithoutLineTraffic) {
  // An empty entry ends the whole attempt: the valid DL(4) behind it is not tried.
  ASSERT_TRUE(Open(";DL(4)"));
  EXPECT_FALSE(dl.SwitchToDownloadMode());
  EXPECT_EQ(host.log, std::vector<std::string>{kSwitching});
}

TEST_F(HandshakeTest, NoServiceFileMeansNoCommandToSend) {
  EXPECT_FALSE(dl.SwitchToDownloadMode());
  EXPECT_EQ(host.log, std::vector<std::string>{kSwitching});
}

TEST_F(HandshakeTest, EveryFrameCarriesTheDownloadBaudrate) {
  ASSERT_TRUE(Open("[DL(4)]"));
  dl.SetDownloadBaudrate("115200");
  EXPECT_FALSE(dl.SwitchToDownloadMode());
  ASSERT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(host.sent[0], "DL(4,115200)");
  // The parity form is built from the new baudrate as well: '1' 0x31 has three bits set and
  // becomes 0xB1, '2' becomes 0xB2, and '5' and '0' stay.
  EXPECT_EQ(host.sent[1], "\x82\x44\xCC\x28\xB4\xAC\xB1\xB1\x35\xB2\x30\x30\xA9");
}

TEST_F(HandshakeTest, BaudrateOfTenCharactersOrNullIsRefused) {
  ASSERT_TRUE(Open("DL(4"));
  // Nine characters are the longest that is kept. The two calls after it are ignored and leave
  // this value in place, as the frame sent below shows.
  dl.SetDownloadBaudrate("123456789");
  dl.SetDownloadBaudrate("1234567890");
  dl.SetDownloadBaudrate(nullptr);
  host.Script({kAnswer});
  EXPECT_TRUE(dl.SwitchToDownloadMode());
  EXPECT_EQ(host.sent, std::vector<std::string>{"DL(4,123456789)"});
}

struct AnswerCase {
  const char* name;
  Reply reply;
  bool heard;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AnswerTest : public testhost::DownloadFixture, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, AnswerMustStandWholeInOneReadBeforeAnyNul) {
  ASSERT_TRUE(Open("[DL(4)]"));
  host.Script({GetParam().reply, Reply::Nothing(), Reply::Nothing(), Reply::Nothing()});
  EXPECT_EQ(dl.SwitchToDownloadMode(), GetParam().heard);
  // A heard answer stops after one read; otherwise the single entry runs through both attempts of
  // two reads.
  EXPECT_EQ(host.receives, GetParam().heard ? 1 : 4);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, AnswerTest,
    ::testing::Values(AnswerCase{"Exact", Reply(kAnswer), true},
                      AnswerCase{"OtherBytesAround", Reply(std::string("ok ") + kAnswer + "\r\n"), true},
                      AnswerCase{"Cut", Reply("NOW IN DOWNLOAD MOD"), false},
                      AnswerCase{"OtherCase", Reply("now in download mode"), false},
                      AnswerCase{"NulBefore", Reply(std::string("x\0", 2) + kAnswer), false},
                      // A count above the maximum is taken as the maximum.
                      AnswerCase{"OverlongCountWithAnswerInside",
                                 Reply::Claiming(std::string(30, '.') + kAnswer, 500), true},
                      AnswerCase{"OverlongCountWithAnswerCut",
                                 Reply::Claiming(std::string(31, '.') + kAnswer, 500), false},
                      AnswerCase{"CountOneAboveTheMaximum", Reply::Claiming(std::string(31, '.') + kAnswer, 51),
                                 false},
                      AnswerCase{"NegativeCount", Reply::Claiming(kAnswer, -5), false}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

}  // namespace
