// praxload probe --port PATH and praxload download FILE (--port PATH ... | --simulate)
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim/Device.h"
#include "sim/InProcessHost.h"
#include "sim/VirtualClock.h"
#include "tools/Commands.h"
#include "tools/ExitCodes.h"
#include "tools/FileInspect.h"
#include "tools/Json.h"
#include "tools/Session.h"
#include "tools/TimeScale.h"

namespace praxtool {

namespace {

struct DownloadOptions {
  SessionSettings session;
  std::vector<std::string> ports;
  bool simulate = false;
  bool json = false;
  double timeScale = 1.0;
};

void AddTimeScaleOption(CLI::App& sub, double& scale) {
  // For tests: protocol pauses N times shorter, clocks N times faster.
  sub.add_option("--time-scale", scale, "Run protocol time N times faster (for testing)")
      ->check(CLI::PositiveNumber)
      ->group("");
}

bool IsBaudText(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  return std::stoul(text) > 0;
}

std::string PortAdvice(const std::string& port) {
  return "check the path " + port + ", your permission to use it (the dialout group), and that no other program "
         "holds it";
}

DeviceResult DownloadOverPort(const DownloadOptions& options, Reporter& reporter, size_t row) {
  const std::string& port = options.ports[row];
  SerialLine line;
  std::string error;
  if (!line.Open(port, &error)) {
    DeviceResult result;
    result.exitCode = kExitPort;
    result.message = error;
    result.advice = PortAdvice(port);
    return result;
  }
  SerialLink link(line);
  Session session(link, reporter, row, options.session);
  return session.Download();
}

// The data area up to and with its final segment: what a device that took
// the whole download holds.
std::string ExpectedFlash(const std::string& file) {
  const HeaderScan scan = ScanHeader(file);
  const DataWalk walk = WalkDataArea(file, scan.headerLength);
  uint64_t size = 0;
  for (const SegmentInfo& segment : walk.segments) size += segment.size;
  std::string bytes(size, '\0');
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) return {};
  std::fseek(in, static_cast<long>(scan.headerLength), SEEK_SET);
  size_t got = std::fread(&bytes[0], 1, bytes.size(), in);
  std::fclose(in);
  bytes.resize(got);
  return bytes;
}

DeviceResult DownloadIntoSimulator(const DownloadOptions& options, Reporter& reporter) {
  praxsim::VirtualClock::Reset();
  praxsim::DeviceConfig config;
  config.clock = praxsim::InProcessHost::DeviceClock();
  // Bytes take their time on the line at the download rate: progress that
  // a person can watch.
  config.lineRate = true;
  // With --old-bootloader the simulated device is one: the way to watch a
  // 7E1 download without hardware.
  if (options.session.oldBootloader) config.kind = praxsim::BootloaderKind::kOld;
  praxsim::Device device(config);
  SimulatedLink link(device);
  Session session(link, reporter, 0, options.session);
  link.Attach(session.Downloader(), options.session.baud);
  DeviceResult result = session.Download();
  if (result.ok) {
    const std::string expected = ExpectedFlash(options.session.file);
    if (device.Flashed() == expected) {
      reporter.Note(0, "the simulated device holds exactly the " + std::to_string(expected.size()) +
                           " bytes of the data area");
    } else {
      result.ok = false;
      result.exitCode = kExitInternal;
      result.message = "the simulated device holds other bytes than the data area";
    }
  }
  return result;
}

int RunDownload(DownloadOptions& options) {
  SetTimeScale(options.timeScale);
  const HeaderScan scan = ScanHeader(options.session.file);
  if (scan.status != HeaderStatus::kValid) {
    std::fprintf(stderr, "praxload: %s is not a valid service file: %s\n", options.session.file.c_str(),
                 DescribeHeader(scan).c_str());
    return kExitBadFile;
  }
  OutputStyle style = options.json                                   ? OutputStyle::kJson
                      : options.session.trace || !isatty(STDOUT_FILENO) ? OutputStyle::kPlain
                                                                     : OutputStyle::kTerminal;
  std::vector<std::string> names = options.simulate ? std::vector<std::string>{"simulator"} : options.ports;
  Reporter reporter(style, names);
  std::vector<DeviceResult> results(names.size());
  if (options.simulate) {
    results[0] = DownloadIntoSimulator(options, reporter);
    reporter.Result(0, results[0]);
  } else {
    std::vector<std::thread> threads;
    for (size_t row = 0; row < names.size(); ++row) {
      threads.emplace_back([&, row] {
        results[row] = DownloadOverPort(options, reporter, row);
        reporter.Result(row, results[row]);
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  reporter.Finish();
  for (const DeviceResult& result : results) {
    if (!result.ok) return result.exitCode;
  }
  return kExitOk;
}

struct ProbeOptions {
  std::string port;
  bool oldBootloader = false;
  bool trace = false;
  bool json = false;
  double timeScale = 1.0;
};

int RunProbe(const ProbeOptions& options) {
  SetTimeScale(options.timeScale);
  SerialLine line;
  std::string error;
  if (!line.Open(options.port, &error)) {
    std::fprintf(stderr, "praxload: %s\n  %s\n", error.c_str(), PortAdvice(options.port).c_str());
    return kExitPort;
  }
  Reporter reporter(OutputStyle::kPlain, {options.port});
  SerialLink link(line);
  SessionSettings settings;
  settings.oldBootloader = options.oldBootloader;
  settings.trace = options.trace;
  Session session(link, reporter, 0, settings);
  const bool heard = session.Probe();
  const bool old = session.Downloader().GetOldBootloaderMode();
  const std::string setting = session.Downloader().GetBootModePara();
  if (options.json) {
    JsonObject out;
    out.Add("port", options.port).Add("heard", heard);
    if (heard) out.Add("bootloader", old ? "old" : "new");
    std::printf("%s\n", out.Add("line", setting).Str().c_str());
  } else if (heard) {
    std::printf("%s: %s bootloader, line %s\n", options.port.c_str(), old ? "old" : "new", setting.c_str());
  } else {
    std::printf("%s: no bootloader heard\n", options.port.c_str());
  }
  if (!heard) {
    std::fprintf(stderr,
                 "praxload: no \"No Program\" heard on %s within five reads at %s: check the cable, the "
                 "device's power and that it sits in its bootloader\n",
                 options.port.c_str(), setting.c_str());
  }
  return heard ? kExitOk : kExitNoBootloader;
}

}  // namespace

void AddProbeCommand(CLI::App& app, int* exitCode) {
  auto options = std::make_shared<ProbeOptions>();
  CLI::App* sub = app.add_subcommand("probe", "Listen for the bootloader and tell which kind answered");
  AddVersionFlag(*sub);
  sub->add_option("--port", options->port, "The serial port, e.g. /dev/ttyUSB0")->required();
  sub->add_flag("--old-bootloader", options->oldBootloader, "Listen at 9600,7,E,1 from the start");
  sub->add_flag("--trace", options->trace, "Print every byte on the line (stderr)");
  sub->add_flag("--json", options->json, "One JSON object instead of text");
  AddTimeScaleOption(*sub, options->timeScale);
  sub->callback([options, exitCode] { *exitCode = RunProbe(*options); });
}

void AddDownloadCommand(CLI::App& app, int* exitCode) {
  auto options = std::make_shared<DownloadOptions>();
  CLI::App* sub = app.add_subcommand("download", "Download a service file into one or more devices");
  AddVersionFlag(*sub);
  sub->add_option("FILE", options->session.file, "The service file")->required();
  CLI::Option* port =
      sub->add_option("--port", options->ports, "A serial port; give several to flash several devices at once");
  CLI::Option* simulate = sub->add_flag("--simulate", options->simulate, "Download into a simulated device");
  port->excludes(simulate);
  simulate->excludes(port);
  sub->add_option("--baud", options->session.baud, "Download baud rate, sent to the device")
      ->default_str("57600")
      ->check(CLI::Validator([](std::string& text) {
        return IsBaudText(text) ? std::string() : std::string("a baud rate is 1 to 9 digits, not 0");
      }, "RATE"));
  sub->add_flag("--no-probe", "Do not listen for the bootloader first")->each([options](const std::string&) {
    options->session.probe = false;
  });
  sub->add_flag("--old-bootloader", options->session.oldBootloader,
                "Start at 9600,7,E,1 (old bootloader); with --simulate, simulate an old bootloader");
  sub->add_flag("--trace", options->session.trace, "Print every byte on the line (stderr)");
  sub->add_flag("--json", options->json, "One JSON object per event on stdout");
  AddTimeScaleOption(*sub, options->timeScale);
  sub->callback([options, exitCode, sub] {
    if (options->ports.empty() && !options->simulate) {
      std::fprintf(stderr, "praxload download: give --port PATH (one or more) or --simulate\n%s",
                   sub->help().c_str());
      *exitCode = kExitUsage;
      return;
    }
    *exitCode = RunDownload(*options);
  });
}

}  // namespace praxtool
