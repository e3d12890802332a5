// LastResult() names each way a probe or download ends, and Cancel() stops
// one at its next step with no callback after it.
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "DownloadFixture.h"

using praxload::Result;
using testfiles::DataArea;
using testfiles::FinalSegment;
using testfiles::Segment;
using testhost::kAck;
using testhost::kAnswer;
using testhost::Reply;

namespace {

const char kNak[] = "\x15";

std::string TooLongSegment() {
  std::string s = Segment(5);
  s[1] = static_cast<char>(121);
  return s;
}

struct ResultCase {
  const char* name;
  std::string data;            // the data area of the file
  std::vector<Reply> replies;  // from the handshake on
  Reply fallback;
  Result result;
};

void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class DownloadResultTest : public testhost::DownloadFixture, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(DownloadResultTest, LastResultNamesHowTheDownloadEnded) {
  const ResultCase& c = GetParam();
  ASSERT_TRUE(Open("DL(4", c.data));
  host.Script(c.replies);
  host.SetFallback(c.fallback);
  EXPECT_EQ(dl.ExecuteDownload(), c.result == Result::Ok);
  EXPECT_EQ(dl.LastResult(), c.result) << praxload::ResultText(dl.LastResult());
}

INSTANTIATE_TEST_SUITE_P(
    Endings, DownloadResultTest,
    ::testing::Values(
        ResultCase{"Ok", FinalSegment(), {kAnswer, kAck, kAck}, Reply(), Result::Ok},
        ResultCase{"NoCommandAnswered", FinalSegment(), {}, Reply(), Result::HandshakeFailed},
        ResultCase{"EraseNotAcknowledged", FinalSegment(), {kAnswer}, Reply::Nothing(1000), Result::EraseFailed},
        ResultCase{"SegmentTooLong", TooLongSegment(), {kAnswer, kAck}, Reply(), Result::SegmentTooLong},
        ResultCase{"RefusedTenTimes", FinalSegment(), {kAnswer, kAck}, Reply(kNak), Result::PacketRefused},
        ResultCase{"AnswerNeitherAckNorNak", FinalSegment(), {kAnswer, kAck, "ERR\r"}, Reply(), Result::BadAnswer},
        // A CR or a NUL is an answer all the same; only nothing is none.
        ResultCase{"OnlyCr", FinalSegment(), {kAnswer, kAck, "\r"}, Reply(), Result::BadAnswer},
        ResultCase{"NoAnswer", FinalSegment(), {kAnswer, kAck}, Reply::Nothing(), Result::NoAnswer},
        ResultCase{"DataEndsEarly", Segment(1000), {kAnswer, kAck, kAck}, Reply(), Result::DataIncomplete}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.name); });

using ResultTest = testhost::DownloadFixture;

TEST_F(ResultTest, NoFileIsToldApartFromAnUnansweredCommand) {
  EXPECT_FALSE(dl.ExecuteDownload());
  EXPECT_EQ(dl.LastResult(), Result::NoFile);
  // The callbacks hear what they always did.
  EXPECT_EQ(host.errors, std::vector<int32_t>{-1});
}

TEST_F(ResultTest, ProbeResults) {
  EXPECT_EQ(dl.LastResult(), Result::Ok);
  EXPECT_FALSE(dl.IsInBootMode());
  EXPECT_EQ(dl.LastResult(), Result::BootloaderNotHeard);
  host.Script({"No Program"});
  EXPECT_TRUE(dl.IsInBootMode());
  EXPECT_EQ(dl.LastResult(), Result::Ok);
}

TEST_F(ResultTest, EveryResultHasItsOwnText) {
  std::vector<std::string> texts;
  for (int32_t code = 0; code <= static_cast<int32_t>(Result::NoFile); ++code) {
    std::string text = praxload::ResultText(static_cast<Result>(code));
    EXPECT_NE(text, "unknown result") << code;
    for (const std::string& earlier : texts) EXPECT_NE(text, earlier) << code;
    texts.push_back(text);
  }
}

// Cancels from inside the n-th receive, as another thread or a signal
// handler would while the library waits in it.
class CancelTest : public testhost::DownloadFixture {
 protected:
  void CancelInReceive(int n) {
    host.onReceive = [this, n] {
      if (host.receives == n) {
        dl.Cancel();
        loggedAtCancel = host.log.size();
      }
    };
  }
  // Nothing after the receive that was in progress.
  void ExpectNoCallbackAfterCancel() {
    ASSERT_GT(loggedAtCancel, 0u);
    EXPECT_EQ(host.log.size(), loggedAtCancel + 1) << host.log.back();
  }
  size_t loggedAtCancel = 0;
};

TEST_F(CancelTest, DuringTheEraseStopsAtTheNextReceive) {
  ASSERT_TRUE(Open("DL(4", FinalSegment()));
  host.Script({kAnswer});
  host.SetFallback(Reply::Nothing(10));
  CancelInReceive(50);
  EXPECT_FALSE(dl.ExecuteDownload());
  EXPECT_EQ(dl.LastResult(), Result::Cancelled);
  ExpectNoCallbackAfterCancel();
  EXPECT_TRUE(host.errors.empty());
}

TEST_F(CancelTest, DuringAProbeSkipsItsPause) {
  CancelInReceive(2);
  EXPECT_FALSE(dl.IsInBootMode());
  EXPECT_EQ(dl.LastResult(), Result::Cancelled);
  ExpectNoCallbackAfterCancel();
  EXPECT_EQ(host.log.back(), "recv 20 0");
}

TEST_F(CancelTest, DuringTheTransferSendsNoFurtherPacket) {
  ASSERT_TRUE(Open("DL(4", DataArea({3000})));
  host.Script({kAnswer, kAck});
  host.SetFallback(kAck);
  CancelInReceive(4);  // the second packet's answer
  EXPECT_FALSE(dl.ExecuteDownload());
  EXPECT_EQ(dl.LastResult(), Result::Cancelled);
  ExpectNoCallbackAfterCancel();
  EXPECT_EQ(host.sent.size(), 4u);
}

// A host whose line failed ends the operation with that reason; a later
// cancel does not change it, and a reason of Ok is a plain cancel.
TEST_F(CancelTest, ACancelWithAReasonEndsWithThatReason) {
  struct Case {
    const char* name;
    Result first;
    Result then;
    Result ends;
  };
  const Case cases[] = {
      {"PortFailed", Result::PortFailed, Result::Cancelled, Result::PortFailed},
      {"CancelThenPortFailed", Result::Cancelled, Result::PortFailed, Result::Cancelled},
      {"OkIsAPlainCancel", Result::Ok, Result::Ok, Result::Cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Open("DL(4", DataArea({3000})));
    host.Script({kAnswer, kAck});
    host.SetFallback(kAck);
    const int start = host.receives;
    host.onReceive = [this, &c, start] {
      if (host.receives != start + 3) return;
      EXPECT_FALSE(dl.CancelPending());
      dl.CancelBecause(c.first);
      dl.CancelBecause(c.then);
      EXPECT_TRUE(dl.CancelPending());
    };
    EXPECT_FALSE(dl.ExecuteDownload());
    EXPECT_EQ(dl.LastResult(), c.ends);
    EXPECT_FALSE(dl.CancelPending());
  }
}

TEST_F(CancelTest, NextOperationClearsTheFlag) {
  dl.Cancel();
  host.Script({"No Program"});
  EXPECT_TRUE(dl.IsInBootMode());
  EXPECT_EQ(dl.LastResult(), Result::Ok);
}

TEST_F(CancelTest, ProtectedStepsCalledOnTheirOwnFailWhileACancelIsPending) {
  ASSERT_TRUE(Open("DL(4", FinalSegment()));
  dl.Cancel();
  host.Script({kAnswer, kAck});
  EXPECT_FALSE(dl.SwitchToDownloadMode());
  EXPECT_FALSE(dl.EraseFlash());
  EXPECT_TRUE(host.log.empty());
}

// A step ends with the cancel as its result, wherever the cancel came:
// in a callback or in the library's own pause (the clock seam), with no
// host call after it to notice the flag again.
TEST_F(CancelTest, StepsReturnTheCancelAsTheirResult) {
  struct Case {
    const char* name;
    Result (testhost::TestDownload::*step)();
    std::string cancelAt;  // the event during which the cancel comes
  };
  const Case cases[] = {
      {"HandshakeInAReceive", &testhost::TestDownload::Handshake, "recv 50 0"},
      {"HandshakeInAPause", &testhost::TestDownload::Handshake, "sleep 20"},
      {"EraseInItsPause", &testhost::TestDownload::Erase, "sleep 20"},
      {"EraseInAReceive", &testhost::TestDownload::Erase, "recv 49 13"},
  };
  ASSERT_TRUE(Open("DL(4", FinalSegment()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.log.clear();
    host.SetFallback(Reply::Nothing(10));
    bool cancelled = false;
    host.onEvent = [&](const std::string& event) {
      if (!cancelled && event == c.cancelAt) {
        dl.Cancel();
        cancelled = true;
      }
    };
    EXPECT_EQ((dl.*c.step)(), Result::Cancelled);
    EXPECT_EQ(host.log.back(), c.cancelAt);
    // The flag stays for the next step; an operation clears it.
    EXPECT_EQ((dl.*c.step)(), Result::Cancelled);
    EXPECT_EQ(host.log.back(), c.cancelAt);
    host.onEvent = nullptr;
    host.Script({"No Program"});
    EXPECT_TRUE(dl.IsInBootMode());
  }
}

// An ACK to the erase with the cancel in its receive: the transfer's walk
// of the data area comes before the next host call, and the download still
// ends cancelled.
TEST_F(CancelTest, AfterTheEraseWithAStepBeforeTheNextHostCall) {
  ASSERT_TRUE(Open("DL(4", FinalSegment()));
  host.Script({kAnswer, kAck});
  CancelInReceive(2);
  EXPECT_FALSE(dl.ExecuteDownload());
  EXPECT_EQ(dl.LastResult(), Result::Cancelled);
  ExpectNoCallbackAfterCancel();
  EXPECT_EQ(dl.CurrentPhase(), praxload::Phase::Idle);
}

// A C++ host's callback that throws ends the operation with the failure of
// its phase; nothing is called after it and nothing escapes.
TEST_F(ResultTest, CallbackThatThrowsEndsTheOperationWithItsPhasesFailure) {
  struct Case {
    const char* name;
    bool probe;
    std::string throwAt;
    Result result;
  };
  const Case cases[] = {
      {"Probe", true, "recv 20 0", Result::BootloaderNotHeard},
      {"Handshake", false, "send DL(4,57600)", Result::HandshakeFailed},
      {"EraseInThePause", false, "sleep 20", Result::EraseFailed},
      {"Transfer", false, "progress Block transfer ! ... Please Wait! 0", Result::NoAnswer},
  };
  ASSERT_TRUE(Open("DL(4", FinalSegment()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.log.clear();
    host.Script({kAnswer, kAck});
    host.SetFallback(kAck);
    host.onEvent = [&](const std::string& event) {
      if (event == c.throwAt) throw std::runtime_error("host failure");
    };
    EXPECT_FALSE(c.probe ? dl.IsInBootMode() : dl.ExecuteDownload());
    EXPECT_EQ(dl.LastResult(), c.result);
    EXPECT_EQ(host.log.back(), c.throwAt);
    EXPECT_EQ(dl.CurrentPhase(), praxload::Phase::Idle);
  }
}

TEST_F(ResultTest, SaveWithoutAFileOrANameIsNoFile) {
  EXPECT_FALSE(dl.SaveDownloadFile((dir / "x.prg").c_str()));
  EXPECT_EQ(dl.LastSaveFailure(), praxload::SaveFailure::NoFile);
  ASSERT_TRUE(Open("DL(4", FinalSegment()));
  EXPECT_FALSE(dl.SaveDownloadFile(nullptr));
  EXPECT_EQ(dl.LastSaveFailure(), praxload::SaveFailure::NoFile);
  EXPECT_TRUE(dl.SaveDownloadFile((dir / "saved.prg").c_str()));
  EXPECT_EQ(dl.LastSaveFailure(), praxload::SaveFailure::None);
  EXPECT_EQ(dl.LastSaveErrorNumber(), 0);
}

}  // namespace
