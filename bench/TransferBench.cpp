// Transfer of a 64 MiB data area into the simulated device over a line
// without latency, on virtual time: the library's ExecuteDownload beside a
// baseline that packetizes the same file by hand with bulk reads and hands
// its packets to the same adapter callbacks. The gap between the two is
// the library's own cost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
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

  FILE* in = fopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  // The same read-ahead as the library's reader, so the file costs both alike.
  static char readAhead[64 * 1024];
  setvbuf(in, readAhead, _IOFBF, sizeof readAhead);
  if (fseek(in, static_cast<long>(headerLength), SEEK_SET) != 0) {
    fclose(in);
    return false;
  }
  uint8_t packet[1034];
  bool ok = false;
  while (fread(packet, 1, 9, in) == 9) {
    uint32_t remaining = uint32_t{packet[1]} << 24 | uint32_t{packet[2]} << 16 | uint32_t{packet[3]} << 8 | packet[4];
    bool final = remaining == 0;
    size_t filled = 9;
    do {
      uint32_t consumed = remaining >= 1024 ? 1024 : remaining;
      if (fread(packet + filled, 1, consumed + 1, in) != consumed + 1) break;
      size_t length = filled + consumed + 1;
      int32_t count;
      do {
        host.SendData(packet, static_cast<uint32_t>(length));
        count = host.ReceiveData(answer, 49, '\r');
      } while (!Contains(answer, count, "\x06") && Contains(answer, count, "\x15"));
      if (!Contains(answer, count, "\x06")) break;
      remaining -= consumed;
      filled = 0;
    } while (remaining != 0);
    if (final) {
      ok = true;
      break;
    }
  }
  fclose(in);
  return ok;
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

}  // namespace

BENCHMARK(BM_TransferBaseline)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_TransferLibrary)->Unit(benchmark::kMillisecond)->MinTime(2.0);
