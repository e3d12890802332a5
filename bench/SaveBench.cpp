// Save of a 256 MiB service file to a new name beside a plain buffered copy
// of the same file and a durable one (written, flushed, renamed into place,
// its folder flushed: what a save must do at the least), and Open plus
// IsValid of a file whose header is the largest allowed.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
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
  std::string fresh = dir / "fresh.prg";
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

// The copy into fresh, flushed, renamed over target, and the folder flushed.
bool DurableCopy(const SaveFiles& files) {
  if (!BufferedCopy(files.source, files.fresh, true) || std::rename(files.fresh.c_str(), files.target.c_str()) != 0) {
    return false;
  }
  int folder = open(files.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool ok = folder >= 0 && fsync(folder) == 0;
  if (folder >= 0) close(folder);
  return ok;
}

// Times step, which writes files.target, once an iteration; the target
// is removed between them.
template <typename Step>
void RunWritingTarget(benchmark::State& state, const char* failure, Step step) {
  SaveFiles& files = Files();
  for (auto _ : state) {
    if (!step(files)) {
      state.SkipWithError(failure);
      return;
    }
    state.PauseTiming();
    std::remove(files.target.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files.fileBytes));
}

// The baseline that a save is held to: as durable as a save, with one
// copy of the data.
void BM_SaveDurableCopy(benchmark::State& state) { RunWritingTarget(state, "durable copy failed", DurableCopy); }

// With flush, the copy also waits for the disk as Save does; without, it
// shows what the copying alone costs.
void BM_SaveCopy(benchmark::State& state) {
  const bool flush = state.range(0) != 0;
  RunWritingTarget(state, "copy failed",
                   [flush](const SaveFiles& files) { return BufferedCopy(files.source, files.target, flush); });
}

// The object is made outside the timing, as a host has it open already.
void BM_SaveLibrary(benchmark::State& state) {
  std::unique_ptr<CServiceFile> file;
  RunWritingTarget(state, "Save failed", [&state, &file](const SaveFiles& files) {
    state.PauseTiming();
    file.reset(new CServiceFile(files.source, false));
    file->SetComment("saved by the benchmark");
    state.ResumeTiming();
    return file->Save(files.target);
  });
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
BENCHMARK(BM_SaveDurableCopy)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_SaveLibrary)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_OpenLargestHeader)->Unit(benchmark::kMicrosecond);
