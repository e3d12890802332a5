#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "DownloadFixture.h"

using testfiles::DataArea;
using testfiles::FinalSegment;
using testfiles::Segment;
using testhost::kAck;
using testhost::kAnswer;
using testhost::Reply;

namespace {

// These texts are compared whole with what the host was shown, so spelling, spaces and line breaks
// must match exactly.
const char kErasing[] = "Erasing Flash ! ... Please be patient !";
const char kBlockTransfer[] = "Block transfer ! ... Please Wait!";
const char kDownloading[] = "Downloading";
const char kTooLong[] = "Critical Error !\n\nSegment to long !";
const char kTransmitFailed[] = "Critical Error while transmitting data !\n\nDownload failed !";
const char kIncomplete[] = "Critical Error !\n\nService file data incomplete !";
const char kNak[] = "\x15";

class TransferTest : public testhost::DownloadFixture {
 protected:
  // A download whose handshake and erase succeed; the packets get the
  // given answers, then ACK.
  bool Run(const std::string& data, std::vector<Reply> packetAnswers = {}) {
    // EXPECT rather than ASSERT, because the ASSERT macros need a function that returns void.
    EXPECT_TRUE(Open("[DL(4)]", data));
    // The first answer serves the handshake and the second the erase. packetAnswers must be queued
    // after them, or they would be used up before the first packet goes out.
    host.Script({kAnswer, kAck});
    host.Script(packetAnswers);
    host.SetFallback(kAck);
    return dl.ExecuteDownload();
  }
  // What went out after the download command and the erase command.
  std::vector<std::string> Packets() const {
    // With fewer than two sends, begin() + 2 would lie past the end, so a download that stopped
    // early gives an empty list.
    return host.sent.size() < 2 ? std::vector<std::string>() : std::vector<std::string>(host.sent.begin() + 2, host.sent.end());
  }
  // Needs at least one recorded progress call, since back() on an empty vector is undefined.
  std::pair<std::string, double> LastProgress() const { return host.progress.back(); }
};

// Pins the whole event sequence of a one-packet download. The mode switch comes after the command
// is sent and before its answer is read, and the erase pauses before its first receive. The
// command stored as [DL(4)] goes out as DL(4,57600).
TEST_F(TransferTest, WholeDownloadCallsBackInOrder) {
  std::string data = FinalSegment();
  EXPECT_TRUE(Run(data));
  EXPECT_EQ(host.log, testhost::InSlices({
                          "progress Switching to download mode ... ! ... Please be patient ! 0",
                          "send DL(4,57600)", "mode download", "recv 50 0",
                          std::string("progress ") + kErasing + " -1", "send 0-1FFFF\\x0D", "sleep 1000",
                          "recv 49 13", std::string("progress ") + kBlockTransfer + " 0",
                          "send " + testhost::Printable(data), "recv 49 13", "progress Downloading 100"}));
  EXPECT_TRUE(host.errors.empty());
}

struct WalkCase {
  std::vector<uint32_t> lengths;  // segments before the final one
  // A segment is 9 head bytes followed by chunks of up to 1024 data bytes, each chunk with one
  // extra byte. The head travels with the first chunk. Length 1025 gives 9 + 1024 + 1 = 1034, then
  // 1 + 1 = 2; the final segment of length 0 gives 9 + 0 + 1 = 10.
  std::vector<size_t> packetSizes;
};

// GoogleTest finds this overload through the argument's namespace and uses it in failure messages.
// The closing 0 stands for the final segment, which lengths leaves out.
void PrintTo(const WalkCase& c, std::ostream* os) {
  *os << "lengths";
  for (uint32_t length : c.lengths) *os << ' ' << length;
  *os << " 0";
}

class SegmentWalkTest : public TransferTest, public ::testing::WithParamInterface<WalkCase> {};

// Checks the packet sizes and also the joined bytes, so a packet of the right size with wrong,
// repeated or skipped content still fails.
TEST_P(SegmentWalkTest, SendsHeadWithFirstChunkThenChunksAlone) {
  std::string data = DataArea(GetParam().lengths);
  EXPECT_TRUE(Run(data));
  std::vector<std::string> packets = Packets();
  std::vector<size_t> sizes;
  std::string joined;
  for (const std::string& p : packets) {
    sizes.push_back(p.size());
    joined += p;
  }
  EXPECT_EQ(sizes, GetParam().packetSizes);
  EXPECT_EQ(joined, data);

  // One progress value is expected per packet, from the running byte count. The vectors are
  // compared exactly, so multiplying by 100 before dividing matters: another order of operations
  // could differ in the last bit.
  std::vector<double> expected;
  size_t sentSoFar = 0;
  for (size_t size : sizes) {
    sentSoFar += size;
    expected.push_back(static_cast<double>(sentSoFar) * 100.0 / static_cast<double>(data.size()));
  }
  EXPECT_EQ(host.ProgressValues(kDownloading), expected);
  EXPECT_EQ(expected.back(), 100.0);
}

INSTANTIATE_TEST_SUITE_P(Lengths, SegmentWalkTest,
                         ::testing::Values(WalkCase{{}, {10}}, WalkCase{{1000}, {1010, 10}},
                                           WalkCase{{1024}, {1034, 10}}, WalkCase{{1025}, {1034, 2, 10}},
                                           WalkCase{{2048}, {1034, 1025, 10}},
                                           WalkCase{{3000}, {1034, 1025, 953, 10}},
                                           WalkCase{{1025, 3}, {1034, 2, 13, 10}}));

struct PacketAnswerCase {
  const char* name;
  Reply answer;
  bool acknowledged;
};

void PrintTo(const PacketAnswerCase& c, std::ostream* os) { *os << c.name; }

class PacketAnswerTest : public TransferTest, public ::testing::WithParamInterface<PacketAnswerCase> {};

// Other bytes around an ACK do not matter, and an ACK wins even after a NAK. An answer with
// neither ends the download at once without a resend, so just one packet goes out.
TEST_P(PacketAnswerTest, OnlyAnAckBeforeAnyNulTakesThePacket) {
  bool ok = Run(DataArea({1000}), {GetParam().answer});
  EXPECT_EQ(ok, GetParam().acknowledged);
  EXPECT_TRUE(host.errors.empty());
  if (GetParam().acknowledged) {
    EXPECT_EQ(Packets().size(), 2u);
  } else {
    EXPECT_EQ(Packets().size(), 1u);
    // The four calls are the mode switch, the erase, the block transfer and the failure text. No
    // Downloading value is among them, because that is reported after a packet is acknowledged.
    EXPECT_EQ(host.progress.size(), 4u);
    EXPECT_EQ(LastProgress(), std::make_pair(std::string(kTransmitFailed), 100.0));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PacketAnswerTest,
    ::testing::Values(PacketAnswerCase{"Ack", Reply(kAck), true},
                      PacketAnswerCase{"AckAmongOtherBytes", Reply("ok\x06\r"), true},
                      PacketAnswerCase{"NakWithAck", Reply("\x15\x06"), true},
                      PacketAnswerCase{"Nothing", Reply::Nothing(), false},
                      PacketAnswerCase{"OnlyCr", Reply("\r"), false},
                      PacketAnswerCase{"OtherText", Reply("ERR\r"), false},
                      PacketAnswerCase{"NulBeforeAck", Reply(std::string("\0\x06", 2)), false},
                      // The host put the ACK beyond the count it returned.
                      PacketAnswerCase{"AckPastTheCount", Reply::Claiming("x\x06", 1), false}),
    [](const ::testing::TestParamInfo<PacketAnswerCase>& info) { return std::string(info.param.name); });

// Progress counts resent bytes too. The data area is 1010 + 10 = 1020 bytes; the first packet goes
// out three times, so the values are 3030 and 3040 over 1020, about 297 and 298 percent. The
// refused sends report no progress of their own.
TEST_F(TransferTest, RefusedPacketGoesOutAgainUnchangedAndCountsTwice) {
  std::string data = DataArea({1000});
  EXPECT_TRUE(Run(data, {kNak, "\x15\r"}));
  std::vector<std::string> packets = Packets();
  // Fatal on a wrong count, since the lines below index into the vector.
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[1], packets[0]);
  EXPECT_EQ(packets[2], packets[0]);
  EXPECT_EQ(packets[0], data.substr(0, 1010));
  double size = static_cast<double>(data.size());
  EXPECT_EQ(host.ProgressValues(kDownloading), (std::vector<double>{3030 * 100.0 / size, 3040 * 100.0 / size}));
}

// Nine NAKs use up the script and the fallback ACK then takes the tenth send, the last one allowed
// for a packet.
TEST_F(TransferTest, NineRefusalsInARowAreAnsweredWithResends) {
  EXPECT_TRUE(Run(FinalSegment(), std::vector<Reply>(9, kNak)));
  EXPECT_EQ(Packets(), std::vector<std::string>(10, FinalSegment()));
}

// The third scripted ACK accepts the first packet, so the refusals all fall on the second. That
// makes 1 + 10 = 11 packets, with no eleventh try of the refused one.
TEST_F(TransferTest, TenthRefusalInARowEndsTheDownload) {
  ASSERT_TRUE(Open("[DL(4)]", DataArea({1000})));
  host.Script({kAnswer, kAck, kAck});
  host.SetFallback(kNak);
  EXPECT_FALSE(dl.ExecuteDownload());
  std::vector<std::string> packets = Packets();
  ASSERT_EQ(packets.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(packets.begin() + 1, packets.end()), std::vector<std::string>(10, packets[1]));
  EXPECT_EQ(LastProgress(), std::make_pair(std::string(kTransmitFailed), 100.0));
  EXPECT_TRUE(host.errors.empty());
}

TEST_F(TransferTest, SecondSegmentTooLongEndsAfterTheFirstIsSent) {
  std::string tooLong = Segment(5);
  // Byte 1 of a segment is the first byte of its length, and 121 is the lowest value refused. The
  // check happens when the walk reaches the segment, so the one before it has already been sent
  // and reported.
  tooLong[1] = static_cast<char>(121);
  std::string data = Segment(1000) + tooLong + FinalSegment();
  EXPECT_FALSE(Run(data));
  EXPECT_EQ(Packets(), std::vector<std::string>{data.substr(0, 1010)});
  EXPECT_EQ(LastProgress(), std::make_pair(std::string(kTooLong), 100.0));
  EXPECT_EQ(host.ProgressValues(kDownloading).size(), 1u);
  EXPECT_TRUE(host.errors.empty());
}

TEST_F(TransferTest, FirstLengthByteOf120IsAccepted) {
  // Such a segment is 2 GB long; this data area ends long before.
  std::string data = Segment(5);
  data[1] = static_cast<char>(120);
  // The download still fails, but with the incomplete text instead of the too-long one, which
  // shows that the length passed its check. The 15 bytes present cannot fill the first chunk.
  EXPECT_FALSE(Run(data));
  EXPECT_EQ(LastProgress(), std::make_pair(std::string(kIncomplete), 100.0));
}

// The walk stops at the segment of length 0, but progress is measured against the whole data area.
// The 8 trailing bytes make it 1028 long, so the last value is 1020 * 100 / 1028, about 99.2, and
// not 100.
TEST_F(TransferTest, BytesAfterTheFinalSegmentAreNeverSent) {
  std::string data = DataArea({1000});
  EXPECT_TRUE(Run(data + "trailing"));
  std::string joined;
  for (const std::string& p : Packets()) joined += p;
  EXPECT_EQ(joined, data);
  EXPECT_EQ(host.ProgressValues(kDownloading).back(), 1020 * 100.0 / 1028);
}

TEST_F(TransferTest, FileLetGoByACallbackStaysReadableUntilTheTransferEnds) {
  host.onReceive = [this] {
    // The third send is the first packet, after the download and erase commands, so the close
    // arrives while that packet's answer is being read and three packets are still to come.
    if (host.sent.size() == 3) dl.CloseDownloadFile();
  };
  std::string data = DataArea({3000});
  EXPECT_TRUE(Run(data));
  EXPECT_EQ(Packets().size(), 4u);
  // The close came while the download ran, and was left undone.
  EXPECT_TRUE(dl.IsFileOpen());
}

// Who tries, from inside the running download's callbacks, what would
// move its file: the downloader itself or a copy that shares the file.
enum class Trier { Itself, CopyMadeBefore, CopyMadeInside };

class BusyTest : public TransferTest, public ::testing::WithParamInterface<Trier> {};

TEST_P(BusyTest, SaveOpenAndRunFromACallbackAreRefusedAndTheTransferGoesOn) {
  testfiles::ScopedTmpdir tmp(dir.path());
  std::string data = DataArea({3000});
  std::string source = WriteServiceFile("[DL(4)]", data);
  std::string other = WriteServiceFile("DL(9", FinalSegment(), "other.prg");
  std::string target = dir / "saved.prg";
  struct Tried {
    bool saved, savedInPlace, opened, probed, downloaded, busy, stillOpen;
    praxload::SaveFailure failure;
    int errorNumber;
  };
  std::vector<Tried> tried;
  ASSERT_TRUE(dl.OpenDownloadFile(source.c_str(), false));
  std::unique_ptr<CPraxDownload> copy;
  if (GetParam() == Trier::CopyMadeBefore) copy = std::make_unique<CPraxDownload>(dl);
  host.onEvent = [&](const std::string& event) {
    // Four tries: each used to restart the transfer or reopen its file.
    if (event.rfind("progress Downloading", 0) != 0 || tried.size() == 4) return;
    if (GetParam() == Trier::CopyMadeInside) copy = std::make_unique<CPraxDownload>(dl);
    CPraxDownload& who = GetParam() == Trier::Itself ? dl : *copy;
    Tried t{};
    t.busy = who.IsBusy();
    t.saved = who.SaveDownloadFile(target.c_str());
    t.failure = who.LastSaveFailure();
    t.errorNumber = who.LastSaveErrorNumber();
    t.savedInPlace = who.SaveDownloadFile(source.c_str());
    t.opened = who.OpenDownloadFile(other.c_str(), false);
    t.probed = who.IsInBootMode();
    t.downloaded = who.ExecuteDownload();
    who.CloseDownloadFile();
    t.stillOpen = who.IsFileOpen();
    tried.push_back(t);
  };
  host.Script({kAnswer, kAck});
  host.SetFallback(kAck);
  EXPECT_TRUE(dl.ExecuteDownload());
  EXPECT_EQ(dl.LastResult(), praxload::Result::Ok);
  ASSERT_EQ(tried.size(), 4u);
  for (const Tried& t : tried) {
    EXPECT_TRUE(t.busy);
    EXPECT_FALSE(t.saved || t.savedInPlace || t.opened || t.probed || t.downloaded);
    EXPECT_EQ(t.failure, praxload::SaveFailure::Busy);
    EXPECT_EQ(t.errorNumber, 0);
    EXPECT_TRUE(t.stillOpen);
  }
  std::string joined;
  for (const std::string& p : Packets()) joined += p;
  EXPECT_EQ(joined, data);
  EXPECT_FALSE(testfiles::FileExists(target));
  EXPECT_STREQ(dl.GetDownloadCommand(), "[DL(4)]");
  // Once the download has ended, the save goes through, from either.
  CPraxDownload& who = GetParam() == Trier::Itself ? dl : *copy;
  EXPECT_FALSE(who.IsBusy());
  EXPECT_TRUE(who.SaveDownloadFile(target.c_str()));
  EXPECT_EQ(who.LastSaveFailure(), praxload::SaveFailure::None);
}

const char* const kTrierNames[] = {"Itself", "CopyMadeBefore", "CopyMadeInside"};

void PrintTo(Trier trier, std::ostream* os) { *os << kTrierNames[static_cast<int>(trier)]; }

std::string TrierName(const ::testing::TestParamInfo<Trier>& info) { return kTrierNames[static_cast<int>(info.param)]; }

INSTANTIATE_TEST_SUITE_P(Triers, BusyTest,
                         ::testing::Values(Trier::Itself, Trier::CopyMadeBefore, Trier::CopyMadeInside), TrierName);

// A callback that assigns another downloader over the running one hands
// the transfer that one's file: its copies may not save it meanwhile.
TEST_F(TransferTest, FileTakenByAssignmentStaysBusyForTheTransfer) {
  std::string first = WriteServiceFile("[DL(4)]", DataArea({10}));
  std::string data = DataArea({3000});
  std::string second = WriteServiceFile("[DL(4)]", data, "second.prg");
  ASSERT_TRUE(dl.OpenDownloadFile(first.c_str(), false));
  CPraxDownload other(dl);
  ASSERT_TRUE(other.OpenDownloadFile(second.c_str(), false));
  bool assigned = false, saved = false;
  host.onEvent = [&](const std::string& event) {
    if (!assigned && event.rfind("progress Erasing", 0) == 0) {
      static_cast<CPraxDownload&>(dl) = other;
      assigned = true;
    }
    if (event.rfind("progress Downloading", 0) == 0) saved = saved || other.SaveDownloadFile(second.c_str());
  };
  host.Script({kAnswer, kAck});
  host.SetFallback(kAck);
  EXPECT_TRUE(dl.ExecuteDownload());
  EXPECT_TRUE(assigned);
  EXPECT_FALSE(saved);
  std::string joined;
  for (const std::string& p : Packets()) joined += p;
  EXPECT_EQ(joined, data);
}

// An old bootloader's line has seven data bits: a byte above 0x7F among
// those a download sends is refused before anything is sent; bytes that
// are never sent do not count.
struct SevenBitCase {
  const char* name;
  std::string data;
  bool oldBootloader;
  praxload::Result result;
};

void PrintTo(const SevenBitCase& c, std::ostream* os) { *os << c.name; }

// A segment whose every byte is below 0x80 (its length's bytes too).
std::string SevenBitSegment(uint32_t length) {
  std::string s = Segment(length, 0x25);
  for (size_t i = 9; i < s.size(); ++i) s[i] = static_cast<char>(s[i] & 0x7F);
  return s;
}

std::string WithByte(std::string bytes, size_t at, char byte) {
  bytes[at] = byte;
  return bytes;
}

class SevenBitTest : public TransferTest, public ::testing::WithParamInterface<SevenBitCase> {};

TEST_P(SevenBitTest, OldBootloaderGetsOnlySevenBitBytes) {
  const SevenBitCase& c = GetParam();
  dl.SetOldBootloaderMode(c.oldBootloader);
  EXPECT_EQ(Run(c.data), c.result == praxload::Result::Ok);
  EXPECT_EQ(dl.LastResult(), c.result);
  if (c.result == praxload::Result::DataNeeds8Bits) {
    EXPECT_TRUE(host.log.empty());
    EXPECT_EQ(dl.BytesTotal(), 0u);
  } else {
    EXPECT_FALSE(host.sent.empty());
  }
}

const std::string kSevenBitArea = SevenBitSegment(0x500) + SevenBitSegment(3) + SevenBitSegment(0);
const size_t kSecondHead = SevenBitSegment(0x500).size();

INSTANTIATE_TEST_SUITE_P(
    Areas, SevenBitTest,
    ::testing::Values(
        SevenBitCase{"SevenBitAreaGoes", kSevenBitArea, true, praxload::Result::Ok},
        SevenBitCase{"ByteInAFirstChunk", WithByte(kSevenBitArea, 9 + 100, '\x80'), true,
                     praxload::Result::DataNeeds8Bits},
        SevenBitCase{"ByteInALaterChunk", WithByte(kSevenBitArea, 9 + 1025 + 10, '\xFF'), true,
                     praxload::Result::DataNeeds8Bits},
        SevenBitCase{"LeadByteOfAHead", WithByte(kSevenBitArea, kSecondHead, '\xA5'), true,
                     praxload::Result::DataNeeds8Bits},
        SevenBitCase{"LastByteOfTheFinalSegment", WithByte(kSevenBitArea, kSevenBitArea.size() - 1, '\x81'), true,
                     praxload::Result::DataNeeds8Bits},
        SevenBitCase{"ByteAfterTheFinalSegmentIsNeverSent", kSevenBitArea + "\xC0", true, praxload::Result::Ok},
        SevenBitCase{"HeadOfASegmentTooLongIsNeverSent",
                     SevenBitSegment(10) + "\xA5\x79" + std::string(20, 'x'), true,
                     praxload::Result::SegmentTooLong},
        SevenBitCase{"NewBootloaderTakesEveryByte", DataArea({1500, 3}), false, praxload::Result::Ok}),
    [](const ::testing::TestParamInfo<SevenBitCase>& info) { return std::string(info.param.name); });

// The sent list is cleared because Packets skips just the first two sends. Only the handshake and
// erase answers are queued again; the packets are answered by the fallback that Run set.
TEST_F(TransferTest, RunsAgainFromTheFirstByte) {
  std::string data = DataArea({1025});
  EXPECT_TRUE(Run(data));
  std::vector<std::string> first = Packets();
  host.sent.clear();
  host.Script({kAnswer, kAck});
  EXPECT_TRUE(dl.ExecuteDownload());
  EXPECT_EQ(Packets(), first);
}

struct IncompleteCase {
  const char* name;
  std::string data;
  // Packets that go out before the data runs short. SecondChunkCut has 2000 bytes: the first
  // packet takes 1034, and the 966 left are too few for the 1025 of the next.
  size_t packetsSent;
};

void PrintTo(const IncompleteCase& c, std::ostream* os) { *os << c.name; }

class IncompleteDataTest : public TransferTest, public ::testing::WithParamInterface<IncompleteCase> {};

// A packet goes out whole or not at all, so what was sent must be a prefix of the data. Even a
// segment of length 0 needs its tenth byte: the 9-byte case sends nothing.
TEST_P(IncompleteDataTest, StopsBeforeAPacketThatWouldNeedBytesPastTheEnd) {
  EXPECT_FALSE(Run(GetParam().data));
  EXPECT_EQ(Packets().size(), GetParam().packetsSent);
  std::string joined;
  for (const std::string& p : Packets()) joined += p;
  EXPECT_EQ(joined, GetParam().data.substr(0, joined.size()));
  EXPECT_EQ(LastProgress(), std::make_pair(std::string(kIncomplete), 100.0));
  EXPECT_TRUE(host.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Areas, IncompleteDataTest,
    ::testing::Values(IncompleteCase{"Empty", "", 0}, IncompleteCase{"LeadByteOnly", "\xA5", 0},
                      IncompleteCase{"HeadCut", Segment(0).substr(0, 8), 0},
                      IncompleteCase{"FinalChunkMissing", Segment(0).substr(0, 9), 0},
                      IncompleteCase{"SecondChunkCut", Segment(3000).substr(0, 2000), 1},
                      IncompleteCase{"NoFinalSegment", Segment(1000), 1}),
    [](const ::testing::TestParamInfo<IncompleteCase>& info) { return std::string(info.param.name); });

// A raw image has no header to supply a command, so it is set by hand. The file is 1034 + 2 + 10 =
// 1046 bytes long, and that length is the divisor; a length of zero would make the values
// infinite, hence the isfinite check.
TEST_F(TransferTest, RawImageProgressIsMeasuredOnTheFileLength) {
  std::string image = DataArea({1025});
  std::string path = dir / "image.bin";
  testfiles::WriteFile(path, image);
  ASSERT_TRUE(dl.OpenDownloadFile(path.c_str(), true));
  dl.SetDownloadCommand("DL(4)");
  host.Script({kAnswer, kAck});
  host.SetFallback(kAck);
  EXPECT_TRUE(dl.ExecuteDownload());
  std::vector<double> values = host.ProgressValues(kDownloading);
  ASSERT_EQ(values.size(), 3u);
  for (double v : values) EXPECT_TRUE(std::isfinite(v));
  EXPECT_EQ(values.back(), 100.0);
}

// Nothing is scripted, so the handshake gets no usable answer. Both sends belong to it: the single
// progress call shows that the erase, which announces itself before sending, never began.
TEST_F(TransferTest, HandshakeFailureIsReportedAsMinusOne) {
  ASSERT_TRUE(Open("DL(4", FinalSegment()));
  EXPECT_FALSE(dl.ExecuteDownload());
  EXPECT_EQ(host.errors, std::vector<int32_t>{-1});
  EXPECT_EQ(host.progress.size(), 1u);
  EXPECT_EQ(host.sent.size(), 2u);
}

TEST_F(TransferTest, NoServiceFileFailsTheHandshake) {
  EXPECT_FALSE(dl.ExecuteDownload());
  EXPECT_EQ(host.errors, std::vector<int32_t>{-1});
  EXPECT_TRUE(host.sent.empty());
}

class EraseTest : public TransferTest {
 protected:
  // A fatal failure here keeps the test body from running without an open file.
  void SetUp() override { ASSERT_TRUE(Open("DL(4", FinalSegment())); }
};

// An empty answer and a lone CR both lead to another receive; the ACK counts although other text
// surrounds it.
TEST_F(EraseTest, SendsTheRangeWithCrThenPausesThenPollsUntilAck) {
  host.Script({Reply::Nothing(1), "\r", "busy\x06\r"});
  EXPECT_TRUE(dl.EraseFlash());
  EXPECT_EQ(host.log, testhost::InSlices({std::string("progress ") + kErasing + " -1", "send 0-1FFFF\\x0D",
                                           "sleep 1000", "recv 49 13", "recv 49 13", "recv 49 13"}));
}

TEST_F(EraseTest, AckWithANulBeforeItDoesNotCount) {
  host.Script({std::string("\0\x06", 2)});
  // Each further receive costs 100 seconds of virtual time, so the wait runs out after a few of
  // them.
  host.SetFallback(Reply::Nothing(100000));
  EXPECT_FALSE(dl.EraseFlash());
}

// Each receive takes one virtual second, so the wait runs out with the
// 300th; the tick counter may wrap on the way.
class EraseWaitTest : public EraseTest, public ::testing::WithParamInterface<uint64_t> {
 protected:
  // Queues n - 1 empty answers and then an ACK, each costing 1000 ms. The clock is set to the
  // test's start tick first, so the wait begins at that value.
  bool EraseWithAckAtReceive(int n) {
    praxsim::VirtualClock::Reset(GetParam());
    std::vector<Reply> replies(static_cast<size_t>(n - 1), Reply::Nothing(1000));
    Reply ack(kAck);
    ack.costMs = 1000;
    replies.push_back(ack);
    host.Script(replies);
    host.SetFallback(Reply::Nothing(1000));
    return dl.EraseFlash();
  }
};

// The 300th receive starts after 299,000 ms, still inside the wait, and ends at 300,000. Its
// answer must be looked at before the time is.
TEST_P(EraseWaitTest, AckInTheReceiveThatEndsTheWaitCounts) {
  EXPECT_TRUE(EraseWithAckAtReceive(300));
  EXPECT_EQ(host.receives, 300);
}

// Once 300,000 ms have passed no receive is started, so an ACK queued as the 301st answer is never
// read.
TEST_P(EraseWaitTest, NoReceiveAfterTheWaitHasRunOut) {
  EXPECT_FALSE(EraseWithAckAtReceive(301));
  EXPECT_EQ(host.receives, 300);
}

// The starts cover no wrap, a wrap halfway through the 300-second wait and a wrap during the first
// receive. From 0xFFFFFFFF - 150000 the end of the wait lies beyond the 32-bit range, so a plain
// comparison with an end tick would go wrong.
INSTANTIATE_TEST_SUITE_P(StartTicks, EraseWaitTest,
                         ::testing::Values(0u, 0xFFFFFFFFull - 150000, 0xFFFFFFFFull - 500),
                         [](const ::testing::TestParamInfo<uint64_t>& info) {
                           return info.param == 0 ? std::string("FromZero")
                                                  : "WrapsAfter" + std::to_string(0xFFFFFFFFull - info.param) + "ms";
                         });

// One receive of 400,000 ms outlasts the whole wait, yet the ACK it brings still counts.
TEST_F(EraseTest, SlowReceiveStillGetsOneChance) {
  Reply slowAck(kAck);
  slowAck.costMs = 400000;
  host.Script({slowAck});
  EXPECT_TRUE(dl.EraseFlash());
  EXPECT_EQ(host.receives, 1);
}

TEST_F(TransferTest, EraseTimeoutIsReportedAsMinusTwoAndNothingMoreIsSent) {
  ASSERT_TRUE(Open("DL(4", FinalSegment()));
  host.Script({kAnswer});
  // Five empty receives of 60,000 ms use up the 300,000 ms wait.
  host.SetFallback(Reply::Nothing(60000));
  EXPECT_FALSE(dl.ExecuteDownload());
  EXPECT_EQ(host.errors, std::vector<int32_t>{-2});
  EXPECT_EQ(host.sent.size(), 2u);
  EXPECT_TRUE(host.ProgressValues(kBlockTransfer).empty());
  // The error call is the last event of all, so no progress text or packet follows a failed erase.
  EXPECT_EQ(host.log.back(), "error -2");
}

}  // namespace
