// Transfer of a 64 MiB data area into the simulated device over a line
// without latency, on virtual time: the library's ExecuteDownload beside a
// baseline that packetizes the same file by hand with bulk reads and hands
// its packets to the same adapter callbacks. The gap between the two is
// the library's own cost.
//
// The same two again for data areas of small to large segments into a host
// that answers every packet at once and does nothing else, so that a cost
// of the library per segment or per read shows at every segment size. Their
// time runs from the erase's acknowledgement (for the baseline, which has
// no erase to wait for, from its start) to the last packet's: what the
// device waits for once it has erased. The library counts the bytes to
// send within the pause after the erase command, while the device erases;
// BM_SegmentsLibraryWholeCall shows the whole call, that count included.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "BenchFiles.h"
#include "tests/support/TestFiles.h"
#include "praxload/PraxDownload.h"
#include "sim/InProcessHost.h"
#include "sim/VirtualClock.h"

using praxsim::InProcessHost;
using praxsim::VirtualClock;

namespace {

constexpr uint64_t kDataBytes = 64ull << 20;

struct TransferFile {
  testfiles::TempDir dir;
  std::string path = dir / "transfer.prg";
  praxsim::Checksum checksum;
  uint64_t dataBytes = benchfiles::WriteServiceFile(path, benchfiles::kHeader, kDataBytes, &checksum);
};

const TransferFile& File() {
  static const TransferFile file;
  return file;
}

bool Contains(const uint8_t* bytes, int32_t count, const char* text) {
  return count > 0 && std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count)).find(text) !=
                          std::string::npos;
}

bool Send(InProcessHost& host, const std::string& bytes) {
  return host.SendData(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
}

// The file read in 64 KiB blocks, as large as the library's read-ahead,
// straight into a buffer of its own (no stdio buffer, no lock per read),
// and handed out from there: the cheapest reading a host could do.
class BlockReader {
 public:
  explicit BlockReader(FILE* in) : in_(in) { setvbuf(in_, nullptr, _IONBF, 0); }
  size_t Read(uint8_t* dest, size_t count) {
    size_t done = 0;
    while (done < count) {
      if (pos_ == end_) {
        pos_ = 0;
        end_ = fread(block_, 1, sizeof block_, in_);
        if (end_ == 0) break;
      }
      size_t n = std::min(count - done, end_ - pos_);
      std::memcpy(dest + done, block_ + pos_, n);
      pos_ += n;
      done += n;
    }
    return done;
  }

 private:
  FILE* in_;
  uint8_t block_[64 * 1024];
  size_t pos_ = 0;
  size_t end_ = 0;
};

// The segments of the data area read in bulk into one packet buffer, each
// packet handed to exchange(packet, length, answer), which sends it and
// returns the answer's count; sent again on NAK. True once the final
// segment was acknowledged.
template <typename Exchange>
bool SendSegmentsByHand(const std::string& path, size_t headerLength, Exchange exchange) {
  FILE* in = fopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  if (fseek(in, static_cast<long>(headerLength), SEEK_SET) != 0) {
    fclose(in);
    return false;
  }
  BlockReader blocks(in);
  uint8_t answer[64];
  uint8_t packet[1034];
  bool ok = false;
  while (!ok && blocks.Read(packet, 9) == 9) {
    uint32_t remaining = uint32_t{packet[1]} << 24 | uint32_t{packet[2]} << 16 | uint32_t{packet[3]} << 8 | packet[4];
    bool final = remaining == 0;
    size_t filled = 9;
    bool taken = true;
    do {
      uint32_t consumed = remaining >= 1024 ? 1024 : remaining;
      taken = blocks.Read(packet + filled, consumed + 1) == consumed + 1;
      int32_t count = 0;
      while (taken) {
        count = exchange(packet, filled + consumed + 1, answer);
        if (Contains(answer, count, "\x06") || !Contains(answer, count, "\x15")) break;
      }
      taken = taken && Contains(answer, count, "\x06");
      remaining -= consumed;
      filled = 0;
    } while (taken && remaining != 0);
    if (!taken) break;
    ok = final;
  }
  fclose(in);
  return ok;
}

// What a host without the library would do: the first command, the erase,
// then the segments read in bulk straight into the packet buffer.
bool BaselineDownload(InProcessHost& host, const std::string& path, size_t headerLength) {
  uint8_t answer[64];
  Send(host, "DL(4,57600)");
  host.SetDriverMode(DriverModeDownload);
  if (!Contains(answer, host.ReceiveData(answer, 50, 0), "NOW IN DOWNLOAD MODE")) return false;
  Send(host, "0-1FFFF\r");
  VirtualClock::Sleep(1000);
  while (!Contains(answer, host.ReceiveData(answer, 49, '\r'), "\x06")) {
    if (VirtualClock::Now() > 400000) return false;
  }

  return SendSegmentsByHand(path, headerLength, [&host](const uint8_t* packet, size_t length, uint8_t* answer) {
    host.SendData(packet, static_cast<uint32_t>(length));
    return host.ReceiveData(answer, 49, '\r');
  });
}

template <typename Download>
void RunTransfers(benchmark::State& state, Download download) {
  const TransferFile& file = File();
  for (auto _ : state) {
    VirtualClock::Reset();
    praxsim::Device device(benchfiles::QuietDevice(InProcessHost::DeviceClock()));
    InProcessHost host(device);
    bool ok = download(host, file);
    if (!ok || device.State() != praxsim::DeviceState::kComplete || device.FlashedBytes() != file.dataBytes ||
        device.FlashedChecksum() != file.checksum.Value()) {
      state.SkipWithError("the device did not get the data area");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.dataBytes));
}

void BM_TransferLibrary(benchmark::State& state) {
  RunTransfers(state, [](InProcessHost& host, const TransferFile& file) {
    CPraxDownload& downloader = host.Downloader();
    return downloader.OpenDownloadFile(file.path.c_str(), false) && downloader.ExecuteDownload();
  });
}

void BM_TransferBaseline(benchmark::State& state) {
  RunTransfers(state, [](InProcessHost& host, const TransferFile& file) {
    return BaselineDownload(host, file.path, benchfiles::kHeader.size());
  });
}


// ---- Segment sizes into a host that answers at once ----------------------

constexpr uint64_t kSegmentDataBytes = 32ull << 20;

struct SegmentFile {
  explicit SegmentFile(uint32_t segmentLength)
      : dataBytes(benchfiles::WriteServiceFile(path, benchfiles::kHeader, kSegmentDataBytes, nullptr, segmentLength)) {}
  testfiles::TempDir dir;
  std::string path = dir / "segments.prg";
  uint64_t dataBytes;
};

// One file per segment size, made on first use.
const SegmentFile& SegmentFileOf(uint32_t segmentLength) {
  static std::map<uint32_t, std::unique_ptr<SegmentFile>> files;
  std::unique_ptr<SegmentFile>& file = files[segmentLength];
  if (!file) file = std::make_unique<SegmentFile>(segmentLength);
  return *file;
}

// The device side: every download command and the erase are taken, every
// packet acknowledged; it only counts what it got.
struct AnsweringHost {
  using Clock = std::chrono::steady_clock;
  static inline uint64_t received = 0;
  static inline bool commandAnswered = false;
  static inline bool eraseAnswered = false;
  // When the erase was acknowledged.
  static inline Clock::time_point erased;
  static bool Send(const uint8_t*, uint32_t count) {
    received += count;
    return true;
  }
  static int32_t Receive(uint8_t* buffer, uint32_t, uint8_t endChar) {
    if (endChar == 0) {
      if (commandAnswered) return 0;
      commandAnswered = true;
      std::memcpy(buffer, "NOW IN DOWNLOAD MODE", 20);
      return 20;
    }
    buffer[0] = 0x06;
    buffer[1] = 0x0D;
    if (!eraseAnswered) {
      eraseAnswered = true;
      erased = Clock::now();
    }
    return 2;
  }
  static void ShowProgress(const char*, double) {}
  static void ReportError(int32_t) {}
  static void SetDriverMode(TyDriverMode) {}
  static void Reset() {
    received = 0;
    commandAnswered = eraseAnswered = false;
  }
};

// The baseline: the same host fed by hand.
bool BaselineSegments(const std::string& path, size_t headerLength) {
  AnsweringHost::eraseAnswered = true;
  AnsweringHost::erased = AnsweringHost::Clock::now();
  return SendSegmentsByHand(path, headerLength, [](const uint8_t* packet, size_t length, uint8_t* answer) {
    AnsweringHost::Send(packet, static_cast<uint32_t>(length));
    return AnsweringHost::Receive(answer, 49, '\r');
  });
}

// With fromErase, each iteration's time runs from the erase's
// acknowledgement to the end (the benchmark then uses manual time).
template <typename Download>
void RunSegments(benchmark::State& state, bool fromErase, Download download) {
  const SegmentFile& file = SegmentFileOf(static_cast<uint32_t>(state.range(0)) * 1024);
  VirtualClock::Install();
  for (auto _ : state) {
    VirtualClock::Reset();
    AnsweringHost::Reset();
    if (!download(file) || AnsweringHost::received < file.dataBytes) {
      state.SkipWithError("the data area did not go out");
      break;
    }
    if (fromErase) {
      std::chrono::duration<double> transfer = AnsweringHost::Clock::now() - AnsweringHost::erased;
      state.SetIterationTime(transfer.count());
    }
  }
  VirtualClock::Uninstall();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.dataBytes));
}

bool LibrarySegments(const SegmentFile& file) {
  CPraxDownload downloader(&AnsweringHost::Send, &AnsweringHost::Receive, &AnsweringHost::ShowProgress,
                           &AnsweringHost::ReportError, &AnsweringHost::SetDriverMode);
  return downloader.OpenDownloadFile(file.path.c_str(), false) && downloader.ExecuteDownload() &&
         downloader.BytesTotal() == file.dataBytes;
}

void BM_SegmentsBaseline(benchmark::State& state) {
  RunSegments(state, true,
              [](const SegmentFile& file) { return BaselineSegments(file.path, benchfiles::kHeader.size()); });
}

void BM_SegmentsLibrary(benchmark::State& state) { RunSegments(state, true, &LibrarySegments); }

void BM_SegmentsLibraryWholeCall(benchmark::State& state) { RunSegments(state, false, &LibrarySegments); }

}  // namespace

BENCHMARK(BM_TransferBaseline)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_TransferLibrary)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Segment lengths in KiB.
BENCHMARK(BM_SegmentsBaseline)->Unit(benchmark::kMillisecond)->MinTime(0.5)->RangeMultiplier(4)->Range(1, 1024)->UseManualTime();
BENCHMARK(BM_SegmentsLibrary)->Unit(benchmark::kMillisecond)->MinTime(0.5)->RangeMultiplier(4)->Range(1, 1024)->UseManualTime();
BENCHMARK(BM_SegmentsLibraryWholeCall)->Unit(benchmark::kMillisecond)->MinTime(0.5)->RangeMultiplier(4)->Range(1, 1024);
