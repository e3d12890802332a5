// The phase and the byte counts a host reads from inside its callbacks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DownloadFixture.h"

using praxload::Phase;
using testfiles::DataArea;
using testfiles::FinalSegment;
using testfiles::Segment;
using testhost::kAck;
using testhost::kAnswer;
using testhost::Reply;

namespace {

// Refuses a packet, which is then sent again.
const char kNak[] = "\x15";

// What a callback saw: its event, the phase and both counts.
struct Seen {
  std::string event;
  Phase phase;
  uint64_t acknowledged;
  uint64_t total;
};

class ProgressNumbersTest : public testhost::DownloadFixture {
 protected:
  // The hook runs inside the callback or pause, after the event is logged and before control
  // returns to the downloader. The getters therefore show what a real host would read at that
  // moment, not the state after the call.
  ProgressNumbersTest() {
    host.onEvent = [this](const std::string& event) {
      seen.push_back({event, dl.CurrentPhase(), dl.BytesAcknowledged(), dl.BytesTotal()});
    };
  }
  // The phase of each event, in order.
  std::vector<std::string> PhaseLog() const {
    // Indexed by the numeric value of the phase, so the names must keep the order of the enum.
    static const char* const kNames[] = {"idle", "probe", "handshake", "erase", "transfer"};
    std::vector<std::string> out;
    for (const Seen& s : seen) out.push_back(std::string(kNames[static_cast<int>(s.phase)]) + ": " + s.event);
    return out;
  }
  // As testhost::InSlices, for entries "phase: event".
  static std::vector<std::string> PhasesInSlices(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const std::string& entry : log) {
      // The first ": " is the one that ends the phase name; later ones belong to the event. Each
      // entry must contain one.
      size_t colon = entry.find(": ");
      // The phase is taken off because InSlices looks for "sleep " at the start, then put back on
      // each slice: "erase: sleep 1000" becomes ten entries "erase: sleep 100".
      for (const std::string& event : testhost::InSlices({entry.substr(colon + 2)}))
        out.push_back(entry.substr(0, colon + 2) + event);
    }
    return out;
  }
  // Keeps just the reports that follow an acknowledged packet; "Block transfer" and the error
  // texts are left out.
  std::vector<Seen> Downloading() const {
    std::vector<Seen> out;
    for (const Seen& s : seen)
      if (s.event.rfind("progress Downloading", 0) == 0) out.push_back(s);
    return out;
  }
  std::vector<Seen> seen;
};

TEST_F(ProgressNumbersTest, EachCallbackOfADownloadSeesItsPhase) {
  ASSERT_TRUE(Open("[DL(4)]", FinalSegment()));
  // One reply each for the handshake, the erase and the single packet.
  host.Script({kAnswer, kAck, kAck});
  EXPECT_TRUE(dl.ExecuteDownload());
  EXPECT_EQ(PhaseLog(), PhasesInSlices({
                            "handshake: progress Switching to download mode ... ! ... Please be patient ! 0",
                            "handshake: send DL(4,57600)", "handshake: mode download", "handshake: recv 50 0",
                            "erase: progress Erasing Flash ! ... Please be patient ! -1",
                            "erase: send 0-1FFFF\\x0D", "erase: sleep 1000", "erase: recv 49 13",
                            "transfer: progress Block transfer ! ... Please Wait! 0",
                            "transfer: send " + testhost::Printable(FinalSegment()), "transfer: recv 49 13",
                            "transfer: progress Downloading 100"}));
  EXPECT_EQ(dl.CurrentPhase(), Phase::Idle);
}

TEST_F(ProgressNumbersTest, FailureReportsComeInThePhaseThatFailed) {
  struct Case {
    const char* name;
    std::vector<Reply> script;
    std::string lastEvent;
  };
  const Case cases[] = {
      {"handshake", {}, "handshake: error -1"},
      {"erase", {kAnswer}, "erase: error -2"},
      {"transfer", {kAnswer, kAck, "ERR"}, "transfer: progress Critical Error while transmitting data !\n\n"
                                           "Download failed ! 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both calls keep the cases apart: back() must belong to this run. Script appends to its
    // queue, so a case must also use up its own replies or the next one would read them.
    seen.clear();
    ASSERT_TRUE(Open("DL(4", FinalSegment()));
    host.Script(c.script);
    // Each unanswered read takes a second of virtual time, so the wait for the erase runs out
    // after few reads.
    host.SetFallback(Reply::Nothing(1000));
    EXPECT_FALSE(dl.ExecuteDownload());
    EXPECT_EQ(PhaseLog().back(), c.lastEvent);
    EXPECT_EQ(dl.CurrentPhase(), Phase::Idle);
  }
}

TEST_F(ProgressNumbersTest, ProbeIsOnePhase) {
  host.Script({Reply::Nothing(), "No Program"});
  EXPECT_TRUE(dl.IsInBootMode());
  // Without this the loop below would pass on an empty list.
  ASSERT_FALSE(seen.empty());
  for (const Seen& s : seen) EXPECT_EQ(s.phase, Phase::Probe) << s.event;
  EXPECT_EQ(dl.CurrentPhase(), Phase::Idle);
}

TEST_F(ProgressNumbersTest, AcknowledgedBytesCountEachPacketOnceUpToTheTotal) {
  // Packets of 1034, 2 and 10 bytes; the second is refused once.
  std::string data = DataArea({1025});
  // The bytes after the final segment are in the file but count neither towards the total nor as
  // acknowledged.
  ASSERT_TRUE(Open("[DL(4)]", data + "trailing"));
  // In order: handshake, erase, first packet, and the refusal of the second. The fallback then
  // acknowledges the repeat and the last packet.
  host.Script({kAnswer, kAck, kAck, kNak});
  host.SetFallback(kAck);
  EXPECT_TRUE(dl.ExecuteDownload());
  const uint64_t total = data.size();
  ASSERT_EQ(total, 1046u);
  for (const Seen& s : seen) {
    bool walked = s.phase == Phase::Transfer;
    // The total is known from the first callback of the transfer on; in the phases before it both
    // counts read 0.
    EXPECT_EQ(s.total, walked ? total : 0u) << s.event;
    if (!walked) {
      EXPECT_EQ(s.acknowledged, 0u) << s.event;
    }
  }
  std::vector<uint64_t> acknowledged;
  for (const Seen& s : Downloading()) acknowledged.push_back(s.acknowledged);
  // Four sends give three reports, because the refused one adds nothing: 1034, then 1034 + 2, then
  // 1036 + 10.
  EXPECT_EQ(acknowledged, (std::vector<uint64_t>{1034, 1036, 1046}));
  // Both counts outlive the download, so a host can still read them after the call returns.
  EXPECT_EQ(dl.BytesAcknowledged(), total);
  EXPECT_EQ(dl.BytesTotal(), total);

  // The next download starts counting again; a probe leaves the counts.
  host.Script({"No Program"});
  EXPECT_TRUE(dl.IsInBootMode());
  EXPECT_EQ(dl.BytesAcknowledged(), total);
  seen.clear();
  // The fallback set earlier is still an ACK and answers the packets. Both counts must already be
  // back at 0 in the first callback, before the handshake is answered.
  host.Script({kAnswer, kAck});
  EXPECT_TRUE(dl.ExecuteDownload());
  EXPECT_EQ(seen.front().acknowledged, 0u);
  EXPECT_EQ(seen.front().total, 0u);
}

TEST_F(ProgressNumbersTest, DataAreaWithoutAFinalSegmentHasNoTotal) {
  std::string tooLong = Segment(5);
  // Changes one byte of a valid segment so that the walk stops in front of it.
  tooLong[1] = static_cast<char>(121);
  const struct {
    std::string area;
    uint64_t acknowledged;  // the packets before the walk stops
  } cases[] = {{"", 0}, {Segment(1000), 1010}, {Segment(3000).substr(0, 2000), 1034}, {Segment(1000) + tooLong, 1010}};
  // A total of 0 means the end was not found, yet whole packets ahead of the break are still sent
  // and counted. Of the 3000 byte segment cut to 2000, the first 1034 bytes go out; the 966 left
  // do not fill the next packet and are not counted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.area.size());
    ASSERT_TRUE(Open("[DL(4)]", c.area));
    host.Script({kAnswer, kAck});
    host.SetFallback(kAck);
    EXPECT_FALSE(dl.ExecuteDownload());
    EXPECT_EQ(dl.BytesTotal(), 0u);
    EXPECT_EQ(dl.BytesAcknowledged(), c.acknowledged);
  }
}

TEST_F(ProgressNumbersTest, DownloadBaudrateReadsBackWhatWasKept) {
  EXPECT_STREQ(dl.GetDownloadBaudrate(), "57600");
  dl.SetDownloadBaudrate("921600");
  EXPECT_STREQ(dl.GetDownloadBaudrate(), "921600");
  // Ten characters are too many, so the earlier value stays.
  dl.SetDownloadBaudrate("1234567890");
  EXPECT_STREQ(dl.GetDownloadBaudrate(), "921600");
  // A copy takes the baudrate along instead of starting from the default 57600.
  testhost::TestDownload copy(dl);
  EXPECT_STREQ(copy.GetDownloadBaudrate(), "921600");
}

}  // namespace
