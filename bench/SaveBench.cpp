// Save of a 256 MiB service file to a new name beside a plain buffered copy
// of the same file, and Open plus IsValid of a file whose header is the
// largest allowed.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchFiles.h"
#include "tests/support/TestFiles.h"
#include "praxload/ServiceFile.h"

namespace {

constexpr uint64_t kSaveDataBytes = 256ull << 20;

struct SaveFiles {
  testfiles::TempDir dir;
  std::string source = dir / "source.prg";
  std::string target = dir / "target.prg";
  uint64_t fileBytes = 0;
  SaveFiles() {
    // Saves keep their temporary file beside the others.
    setenv("TMPDIR", dir.path().c_str(), 1);
    fileBytes = benchfiles::kHeader.size() + benchfiles::WriteServiceFile(source, benchfiles::kHeader, kSaveDataBytes);
  }
};

SaveFiles& Files() {
  static SaveFiles files;
  return files;
}

bool BufferedCopy(const std::string& from, const std::string& to, bool flush) {
  FILE* in = fopen(from.c_str(), "rb");
  FILE* out = fopen(to.c_str(), "wb");
  bool ok = in != nullptr && out != nullptr;
  std::vector<char> buffer(1 << 16);
  while (ok) {
    size_t n = fread(buffer.data(), 1, buffer.size(), in);
    if (n == 0) break;
    ok = fwrite(buffer.data(), 1, n, out) == n;
  }
  if (in) fclose(in);
  if (out && ok && flush) ok = fflush(out) == 0 && fsync(fileno(out)) == 0;
  if (out && fclose(out) != 0) ok = false;
  return ok;
}

// With flush, the copy also waits for the disk as Save does; without, it
// is the baseline that the save is held to.
void BM_SaveCopy(benchmark::State& state) {
  SaveFiles& files = Files();
  bool flush = state.range(0) != 0;
  for (auto _ : state) {
    if (!BufferedCopy(files.source, files.target, flush)) {
      state.SkipWithError("copy failed");
      return;
    }
    state.PauseTiming();
    std::remove(files.target.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files.fileBytes));
}

void BM_SaveLibrary(benchmark::State& state) {
  SaveFiles& files = Files();
  for (auto _ : state) {
    state.PauseTiming();
    CServiceFile file(files.source, false);
    file.SetComment("saved by the benchmark");
    state.ResumeTiming();
    if (!file.Save(files.target)) {
      state.SkipWithError("Save failed");
      return;
    }
    state.PauseTiming();
    std::remove(files.target.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files.fileBytes));
}

void BM_OpenLargestHeader(benchmark::State& state) {
  static testfiles::TempDir dir;
  static const std::string path = [] {
    std::string name = dir / "header.prg";
    // Seven fields whose seventh terminator is byte 2048.
    const std::string rest = ":[DL(4)]:1:2:3:4:s:";
    std::string header = std::string(2048 - rest.size(), 'c') + rest;
    benchfiles::WriteServiceFile(name, header, 1024);
    return name;
  }();
  for (auto _ : state) {
    CServiceFile file(path, false);
    if (!file.IsValid()) {
      state.SkipWithError("header not valid");
      return;
    }
  }
}

}  // namespace

BENCHMARK(BM_SaveCopy)->ArgName("flush")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_SaveLibrary)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_OpenLargestHeader)->Unit(benchmark::kMicrosecond);
