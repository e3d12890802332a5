// How much of the file a download reads, counted at the system calls: the
// walk that counts the bytes to send must not make the transfer read the
// data area a second time, whatever the segments' size.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "DownloadFixture.h"
#include "platform/SysCalls.h"

namespace {

using praxload::platform::Sys;

struct Reads {
  uint64_t calls = 0;
  uint64_t bytes = 0;
  uint64_t stats = 0;
};

// What was read, in all and since the erase command was answered.
Reads g_all;
Reads g_afterErase;
bool g_eraseAnswered = false;
ssize_t (*g_pread)(int, void*, size_t, off_t) = nullptr;
int (*g_fstat)(int, struct stat*) = nullptr;

ssize_t CountingPread(int fd, void* buffer, size_t count, off_t offset) {
  ssize_t n = g_pread(fd, buffer, count, offset);
  for (Reads* reads : {&g_all, &g_afterErase}) {
    if (reads == &g_afterErase && !g_eraseAnswered) continue;
    ++reads->calls;
    if (n > 0) reads->bytes += static_cast<uint64_t>(n);
  }
  return n;
}

int CountingFstat(int fd, struct stat* info) {
  ++g_all.stats;
  return g_fstat(fd, info);
}

struct ReadCase {
  uint32_t segmentLength;
  // At most this share of the data area read over the whole download
  // (the counting walk and the transfer together).
  double wholeDownloadShare;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << "segments of " << c.segmentLength << " bytes"; }

class TransferReadsTest : public testhost::DownloadFixture, public ::testing::WithParamInterface<ReadCase> {
 protected:
  void TearDown() override { praxload::platform::RestoreSysCalls(); }
};

constexpr uint64_t kDataBytes = 4u << 20;
// The reader's buffer: what a read may take beyond what is sent.
constexpr uint64_t kBuffer = 64u << 10;

TEST_P(TransferReadsTest, TransferReadsTheDataAreaOnce) {
  const ReadCase& c = GetParam();
  std::vector<uint32_t> lengths(kDataBytes / c.segmentLength, c.segmentLength);
  const std::string data = testfiles::DataArea(lengths);
  ASSERT_TRUE(Open("[DL(4)]", data));
  host.Script({testhost::kAnswer, testhost::kAck});
  host.SetFallback(testhost::kAck);
  host.onEvent = [](const std::string& event) {
    // The first receive after the erase command brings its ACK.
    if (event == "recv 49 13") g_eraseAnswered = true;
  };
  g_all = g_afterErase = Reads();
  g_eraseAnswered = false;
  g_pread = Sys().pread;
  g_fstat = Sys().fstat;
  Sys().pread = &CountingPread;
  Sys().fstat = &CountingFstat;
  ASSERT_TRUE(dl.ExecuteDownload());
  praxload::platform::RestoreSysCalls();

  ASSERT_EQ(dl.BytesTotal(), data.size());
  // Once the device has erased, the transfer is all that reads.
  EXPECT_LE(g_afterErase.bytes, data.size() + kBuffer);
  EXPECT_LE(g_afterErase.calls, data.size() / kBuffer + 2);
  EXPECT_LE(g_all.bytes, static_cast<uint64_t>(c.wholeDownloadShare * static_cast<double>(data.size())) + kBuffer);
  // The walk looks at the file's length once, not at every skip.
  EXPECT_LE(g_all.stats, 4u);
}

// Small segments put a head on every page: the walk reads it all. Long
// ones leave most of each segment unread.
INSTANTIATE_TEST_SUITE_P(SegmentSizes, TransferReadsTest,
                         ::testing::Values(ReadCase{1024, 2.05}, ReadCase{16 * 1024, 2.05}, ReadCase{64 * 1024, 1.1},
                                           ReadCase{1024 * 1024, 1.05}),
                         [](const ::testing::TestParamInfo<ReadCase>& info) {
                           return "SegmentsOf" + std::to_string(info.param.segmentLength);
                         });

}  // namespace
