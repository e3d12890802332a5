// A host developer's test against the installed simulator: a download by
// the library into the in-process device, byte for byte.
#include <cstdio>
#include <string>

#include "praxload/PraxDownload.h"
#include "sim/Device.h"
#include "sim/InProcessHost.h"
#include "sim/VirtualClock.h"

int main() {
  // One segment of 3 bytes, then the final segment.
  const std::string data = std::string("\x01\x00\x00\x00\x03\x00\x00\x00\x00" "abc" "\x00", 13) +
                           std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00" "\x00", 10);
  const char* path = "sim-consumer.prg";
  std::FILE* out = std::fopen(path, "wb");
  if (out == nullptr) return 1;
  const std::string header = "consumer:[DL(4)]:0-1FFFF:1:V1:T:S:";
  std::fwrite(header.data(), 1, header.size(), out);
  std::fwrite(data.data(), 1, data.size(), out);
  std::fclose(out);

  praxsim::VirtualClock::Reset();
  praxsim::DeviceConfig config;
  config.clock = praxsim::InProcessHost::DeviceClock();
  praxsim::Device device(config);
  praxsim::InProcessHost host(device);
  CPraxDownload& downloader = host.Downloader();
  if (!downloader.OpenDownloadFile(path, false)) return 2;
  if (!downloader.IsInBootMode() || !downloader.ExecuteDownload()) return 3;
  downloader.CloseDownloadFile();
  std::remove(path);
  if (device.Flashed() != data) return 4;
  std::printf("praxsim: %zu bytes flashed at %s\n", device.Flashed().size(),
              praxsim::ToString(device.DeviceLine()).c_str());
  return 0;
}
