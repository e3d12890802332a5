// The format module as a file checker reads it: why a header is not valid,
// and where and why a segment walk ends.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "TestFiles.h"
#include "format/ServiceFileFormat.h"

namespace format = praxload::format;
using format::HeaderStatus;
using format::WalkEnd;
using testfiles::DataArea;
using testfiles::FinalSegment;
using testfiles::Segment;

namespace praxload {
namespace format {
// Values in failure messages rather than raw bytes.
void PrintTo(HeaderStatus status, std::ostream* os) { *os << "HeaderStatus " << static_cast<int>(status); }
// GoogleTest finds a PrintTo by argument-dependent lookup, so both must stand in the namespace
// that declares the enums.
void PrintTo(WalkEnd end, std::ostream* os) { *os << "WalkEnd " << static_cast<int>(end); }
}  // namespace format
}  // namespace praxload

namespace {

struct HeaderCase {
  const char* name;
  std::string bytes;
  int64_t fileLength;  // -1: the bytes are the whole file
  HeaderStatus status;
  // Bytes through the seventh terminator, so the "data" of the case Valid is not in its 24.
  // Without that terminator it is the number of bytes scanned, at most 2048.
  size_t length;
  int terminators;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class HeaderScanTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderScanTest, TellsWhyAHeaderIsNotValid) {
  const HeaderCase& c = GetParam();
  // The length is passed apart from the bytes, so a case can claim a file of over 2 GiB while it
  // holds 14 bytes.
  int64_t fileLength = c.fileLength < 0 ? static_cast<int64_t>(c.bytes.size()) : c.fileLength;
  format::HeaderScan scan = format::ScanHeader(c.bytes.data(), c.bytes.size(), fileLength);
  EXPECT_EQ(scan.status, c.status);
  EXPECT_EQ(scan.length, c.length);
  EXPECT_EQ(scan.terminators, c.terminators);
}

// Six empty or short fields in 7 bytes, then one that ends at byte 2048.
const std::string kSix = ":c:::::";
// The c in kSix fills the second field, the command; were it empty, the scan would give
// EmptyCommand as for SevenColons. 7 bytes, 2040 of x and the closing colon make 2048.
const std::string kLast(2048 - 7 - 1, 'x');

// The limits are met from both sides: 2048 bytes without a colon are merely incomplete, and a data
// area of 0x7FFFFFFF bytes passes where one byte more does not. In EscapedColonStaysInTheField the
// 12 bytes are 5 for the first field and its colon, 2 for c and its colon, and 5 empty fields.
INSTANTIATE_TEST_SUITE_P(
    Headers, HeaderScanTest,
    ::testing::Values(HeaderCase{"Valid", "note:cmd:0-1:123:V1:T:S:data", -1, HeaderStatus::Valid, 24, 7},
                      HeaderCase{"EscapedColonStaysInTheField", "a\\:b:c:::::::", -1, HeaderStatus::Valid, 12, 7},
                      HeaderCase{"SevenColons", ":::::::", -1, HeaderStatus::EmptyCommand, 7, 7},
                      HeaderCase{"EndsAfterTheSixthTerminator", "a:b:c:d:e:f:", -1, HeaderStatus::Incomplete, 12, 6},
                      HeaderCase{"SeventhTerminatorAtByte2048", kSix + kLast + ":", -1, HeaderStatus::Valid, 2048,
                                 7},
                      HeaderCase{"SeventhTerminatorAtByte2049", kSix + kLast + "x:", -1, HeaderStatus::TooLong,
                                 2048, 6},
                      HeaderCase{"ExactlyTheLimitWithoutTerminator", std::string(2048, 'x'), -1,
                                 HeaderStatus::Incomplete, 2048, 0},
                      HeaderCase{"DataAreaOver2GiB", "a:b:c:d:e:f:g:", 14 + 0x80000000ll, HeaderStatus::DataTooLarge,
                                 14, 7},
                      HeaderCase{"DataAreaOfExactly2GiBLess1", "a:b:c:d:e:f:g:", 14 + 0x7FFFFFFFll,
                                 HeaderStatus::Valid, 14, 7}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// A data area in memory, read as the checker reads a file.
class MemorySource {
 public:
  // Keeps a reference, so the string must outlive the source.
  explicit MemorySource(const std::string& bytes) : bytes_(bytes) {}
  // Skip() has already moved at_ on when the copy is made, so the bytes start at at_ - n. With 5
  // bytes, at_ 3 and a count of 4, n is 2 and the copy starts at 3.
  size_t Read(uint8_t* dest, size_t count) {
    size_t n = Skip(count);
    std::memcpy(dest, bytes_.data() + at_ - n, n);
    return n;
  }
  size_t Skip(size_t count) {
    // at_ never passes the size, so the subtraction can't wrap; at the end the result is 0.
    size_t n = std::min(count, bytes_.size() - at_);
    at_ += n;
    return n;
  }

 private:
  const std::string& bytes_;
  size_t at_ = 0;
};

struct WalkCase {
  const char* name;
  std::string data;
  std::vector<uint32_t> lengths;  // of the complete segments
  WalkEnd end;
  // Counted from 1, and it may name a segment that never began: an empty area stops at segment 1.
  uint32_t stopSegment;
  // Bytes the walk got of the segment it stopped in, head included: 2 when the first length byte
  // already rules the segment out.
  uint64_t available;
  uint64_t bytesAfterFinal;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class SegmentWalkTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(SegmentWalkTest, ReportsSegmentsAndWhereTheWalkEnded) {
  const WalkCase& c = GetParam();
  MemorySource source(c.data);
  std::vector<format::SegmentInfo> segments;
  format::WalkSummary walk =
      format::WalkSegments(source, c.data.size(), [&](const format::SegmentInfo& s) { segments.push_back(s); });
  ASSERT_EQ(segments.size(), c.lengths.size());
  uint64_t offset = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(segments[i].offset, offset);
    EXPECT_EQ(segments[i].length, c.lengths[i]);
    EXPECT_EQ(segments[i].size, Segment(c.lengths[i]).size());
    offset += segments[i].size;
  }
  EXPECT_EQ(walk.stop.end, c.end);
  EXPECT_EQ(walk.finalFound, c.end == WalkEnd::FinalSegment);
  EXPECT_EQ(walk.bytesAfterFinal, c.bytesAfterFinal);
  if (c.end != WalkEnd::FinalSegment) {
    EXPECT_EQ(walk.stop.segment, c.stopSegment);
    // The sum of the complete segments' sizes is where the failed one starts.
    EXPECT_EQ(walk.stop.offset, offset);
    EXPECT_EQ(walk.stop.available, c.available);
  }
}

// 121 is refused as the first length byte. With 120 the walk goes on and ends for want of a body.
std::string TooLong() {
  std::string s = Segment(5);
  s[1] = static_cast<char>(121);
  return s;
}

// A segment cut short is not reported, so BodyCut expects no lengths, while the final one is
// reported with length 0.
INSTANTIATE_TEST_SUITE_P(
    Areas, SegmentWalkTest,
    ::testing::Values(
        WalkCase{"OnlyFinal", FinalSegment(), {0}, WalkEnd::FinalSegment, 0, 0, 0},
        WalkCase{"BytesAfterFinal", DataArea({3000}) + "xyz", {3000, 0}, WalkEnd::FinalSegment, 0, 0, 3},
        WalkCase{"Empty", "", {}, WalkEnd::NoFinalSegment, 1, 0, 0},
        WalkCase{"NoFinalSegment", Segment(1025), {1025}, WalkEnd::NoFinalSegment, 2, 0, 0},
        WalkCase{"HeadCut", Segment(1000) + Segment(0).substr(0, 5), {1000}, WalkEnd::HeadIncomplete, 2, 5, 0},
        WalkCase{"OneByte", "\xA5", {}, WalkEnd::HeadIncomplete, 1, 1, 0},
        WalkCase{"BodyCut", Segment(2048).substr(0, 1500), {}, WalkEnd::BodyIncomplete, 1, 1500, 0},
        WalkCase{"FirstLengthByte121", Segment(7) + TooLong(), {7}, WalkEnd::SegmentTooLong, 2, 2, 0},
        WalkCase{"FirstLengthByte120", std::string("\xA5\x78\0\0\0\1\2\3\4", 9), {}, WalkEnd::BodyIncomplete, 1, 9,
                 0}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

// The packet walk that the transfer uses gives the same segments, chunk
// by chunk.
TEST(PacketWalk, GivesHeadWithFirstChunkThenChunksAlone) {
  std::string data = DataArea({1025, 3});
  MemorySource source(data);
  format::SegmentWalk<MemorySource> walk(source);
  uint8_t packet[format::kLargestPacket];
  std::vector<size_t> sizes;
  std::string joined;
  while (size_t n = walk.NextPacket(packet)) {
    sizes.push_back(n);
    joined.append(reinterpret_cast<const char*>(packet), n);
  }
  // A head has 9 bytes, and a chunk has up to 1024 and one closing byte. So 1025 gives 9 + 1024 +
  // 1 = 1034, then 1 + 1 = 2; the segment of 3 gives 13 and the final one 10.
  EXPECT_EQ(sizes, (std::vector<size_t>{1034, 2, 13, 10}));
  EXPECT_EQ(joined, data);
  EXPECT_EQ(walk.Stop().end, WalkEnd::FinalSegment);
}

// The first byte above 0x7F that a download would send, for a file
// checker to name; what is never sent is not looked at.
TEST(EightBitScan, NamesTheFirstByteAboveSevenBitsThatIsSent) {
  std::string clean = Segment(0x700, 0x25) + FinalSegment();
  for (size_t i = 9; i < clean.size(); ++i) clean[i] = static_cast<char>(clean[i] & 0x7F);
  struct Case {
    std::string data;
    bool found;
    uint64_t offset;
  };
  std::string late = clean;
  // Both high bytes lie in the second chunk, which starts at offset 1034; the lower offset must be
  // the one named.
  late[1500] = '\x9A';
  late[1700] = '\xFF';
  const Case cases[] = {
      {clean, false, 0},
      {late, true, 1500},
      {clean + "\xFF", false, 0},                        // after the final segment
      {clean.substr(0, 1200) + "\xFF", false, 0},        // a chunk cut short is not sent
      {"\xA5" + clean.substr(1), true, 0},               // a lead byte
  };
  for (const Case& c : cases) {
    MemorySource source(c.data);
    format::EightBitScan scan = format::FindEightBitByte(source);
    EXPECT_EQ(scan.found, c.found) << c.data.size() << " bytes";
    if (c.found) {
      EXPECT_EQ(scan.offset, c.offset);
      EXPECT_EQ(scan.value, static_cast<uint8_t>(c.data[c.offset]));
    } else if (c.data.size() > clean.size()) {
      // The scan stops behind the final segment, at 1803 + 10 = 1813, before the 0xFF added there.
      EXPECT_EQ(scan.end, clean.size());
    }
  }
}

}  // namespace
