// Runs one download or one save and prints the process's peak resident
// size, for bench/memory.sh. The device keeps only a checksum, so what
// grows with the data area is the library's own doing.
//
//   praxload_memory_probe make FILE MIB      write a service file
//   praxload_memory_probe download FILE      download it into the simulator
//   praxload_memory_probe save FILE TARGET   save it under another name
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "BenchFiles.h"
#include "praxload/PraxDownload.h"
#include "praxload/ServiceFile.h"
#include "sim/InProcessHost.h"
#include "sim/VirtualClock.h"

namespace {

long PeakKib() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

bool Download(const std::string& path) {
  praxsim::VirtualClock::Reset();
  praxsim::Device device(benchfiles::QuietDevice(praxsim::InProcessHost::DeviceClock()));
  praxsim::InProcessHost host(device);
  CPraxDownload& downloader = host.Downloader();
  if (!downloader.OpenDownloadFile(path.c_str(), false) || !downloader.ExecuteDownload()) return false;
  CServiceFile file(path, false);
  return device.State() == praxsim::DeviceState::kComplete &&
         device.FlashedBytes() == static_cast<uint64_t>(file.PraxFileSize());
}

bool Save(const std::string& path, const std::string& target) {
  CServiceFile file(path, false);
  file.SetComment("saved by the memory probe");
  return file.IsValid() && file.Save(target) && file.IsValid();
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  bool ok = false;
  if (command == "make" && argc == 4) {
    uint64_t bytes = benchfiles::WriteServiceFile(argv[2], benchfiles::kHeader, strtoull(argv[3], nullptr, 10) << 20);
    printf("data_bytes %llu\n", static_cast<unsigned long long>(bytes));
    return 0;
  } else if (command == "download" && argc == 3) {
    ok = Download(argv[2]);
  } else if (command == "save" && argc == 4) {
    ok = Save(argv[2], argv[3]);
  } else {
    fprintf(stderr, "usage: %s make FILE MIB | download FILE | save FILE TARGET\n", argv[0]);
    return 2;
  }
  if (!ok) {
    fprintf(stderr, "%s failed\n", command.c_str());
    return 1;
  }
  printf("peak_rss_kib %ld\n", PeakKib());
  return 0;
}
