// praxload probe [-p PATH] and praxload download FILE (-p PATH ... | --simulate)
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/sysmacros.h>
#endif
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "praxload/praxload_c.h"
#include "sim/Device.h"
#include "sim/InProcessHost.h"
#include "sim/VirtualClock.h"
#include "tools/Commands.h"
#include "tools/Digest.h"
#include "tools/Escape.h"
#include "tools/ExitCodes.h"
#include "tools/FileInspect.h"
#include "tools/InputFile.h"
#include "tools/Json.h"
#include "serial/PortList.h"
#include "serial/PortName.h"
#include "tools/Session.h"
#include "tools/SimulatedLink.h"
#include "tools/Stop.h"
#include "tools/TimeScale.h"

namespace praxtool {

namespace {

const char kPortVariable[] = "PRAXLOAD_PORT";
const char kBaudVariable[] = "PRAXLOAD_BAUD";
const char kDefaultBaud[] = "57600";
const uint64_t kLowestBaud = 50;
// The largest number of that many digits.
constexpr uint64_t LargestOfDigits(int digits) { return digits == 0 ? 0 : LargestOfDigits(digits - 1) * 10 + 9; }
// As many nines as the library's baud text holds.
const uint64_t kHighestBaud = LargestOfDigits(PRAXLOAD_BAUDRATE_MAX_LENGTH);

// The rate as the device is told it, or nothing; given is how the text was
// given ("--baud fast", "PRAXLOAD_BAUD=fast"), for the message.
std::optional<std::string> ParseBaud(const std::string& text, const std::string& given) {
  const std::optional<uint32_t> value = praxline::ParseDecimal(text);
  if (value && *value >= kLowestBaud && *value <= kHighestBaud) return std::to_string(*value);
  CommandError("", Escaped(given) + ": a baud rate is a whole number from " + std::to_string(kLowestBaud) + " to " +
                       std::to_string(kHighestBaud),
               kExitUsage);
  return std::nullopt;
}

// The option's text, else the environment's, else the default.
std::optional<std::string> ResolveBaud(const std::optional<std::string>& given) {
  // A given option is judged on its own text: a bad one is an error and does not fall back to the
  // environment. The same holds for a bad value in the environment, while a variable that is set
  // but empty counts as not set.
  if (given) return ParseBaud(*given, "--baud " + *given);
  const char* env = std::getenv(kBaudVariable);
  if (env != nullptr && *env != '\0') return ParseBaud(env, std::string(kBaudVariable) + "=" + env);
  return std::string(kDefaultBaud);
}

// The options win over the environment, whose whole text is taken as one port and not split. An
// empty result is left to the caller: RunProbe makes it a usage error, the download callback goes
// on to OnlyUsbPort.
std::vector<std::string> ResolvePorts(const std::vector<std::string>& given) {
  if (!given.empty()) return given;
  const char* env = std::getenv(kPortVariable);
  if (env != nullptr && *env != '\0') return {env};
  return {};
}

// With no port given anywhere: the one USB serial adapter present, said
// on stderr; none or several is a usage error that says what there is.
// subcommand: "download" or "probe", which names the message.
std::optional<std::string> OnlyUsbPort(const praxserial::PortRoots& roots, const char* subcommand) {
  const std::vector<praxserial::UsbPort> usb = praxserial::UsbSerialPorts(roots);
  if (usb.size() == 1) {
    std::fprintf(stderr, "praxload %s: no port given: using %s, the one USB serial port present\n", subcommand,
                 Escaped(usb[0].path).c_str());
    return usb[0].path;
  }
  if (usb.empty()) {
    const bool download = std::string(subcommand) == "download";
    CommandError(subcommand,
                 std::string("no port given, and no USB serial port is present: give -p PORT (praxload ports lists "
                             "the ports)") +
                     (download ? ", set " : ", or set ") + kPortVariable + (download ? ", or give --simulate" : ""),
                 kExitUsage);
    return std::nullopt;
  }
  CommandError(subcommand,
               "no port given, and " + std::to_string(usb.size()) + " USB serial ports are present; give one with -p:",
               kExitUsage);
  for (const praxserial::UsbPort& port : usb) std::fprintf(stderr, "  %s\n", Escaped(port.description).c_str());
  return std::nullopt;
}

#ifdef _WIN32
// Two names of one port would have two threads talk over one line: refused
// before anything is sent. COM3, com3 and \\.\COM3 are one port.
bool PortsDistinct(const std::vector<std::string>& ports) {
  std::vector<std::string> names;
  for (const std::string& port : ports) {
    std::string name = port.compare(0, 4, "\\\\.\\") == 0 ? port.substr(4) : port;
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (size_t j = 0; j < names.size(); ++j) {
      if (names[j] != name) continue;
      std::string what = ports[j] == port ? Escaped(port) + " is given twice"
                                          : Escaped(ports[j]) + " and " + Escaped(port) + " are the same port";
      CommandError("download", what + "; give each port once", kExitUsage);
      return false;
    }
    names.push_back(name);
  }
  return true;
}

std::string SystemPortAdvice(const std::string& port) {
  return "check the port name " + Escaped(port) + " (praxload ports lists them) and that no other program holds it";
}
#else
// Two names of one port would have two threads talk over one line: refused
// before anything is sent. Links are followed; a device is known by its
// number, anything else by its inode.
bool PortsDistinct(const std::vector<std::string>& ports) {
  std::vector<struct stat> seen(ports.size());
  std::vector<bool> known(ports.size(), false);
  for (size_t i = 0; i < ports.size(); ++i) {
    known[i] = ::stat(ports[i].c_str(), &seen[i]) == 0;
    if (!known[i]) continue;
    const bool device = S_ISCHR(seen[i].st_mode) || S_ISBLK(seen[i].st_mode);
    for (size_t j = 0; j < i; ++j) {
      if (!known[j]) continue;
      const bool same = device ? seen[j].st_rdev == seen[i].st_rdev && (S_ISCHR(seen[j].st_mode) || S_ISBLK(seen[j].st_mode))
                               : seen[j].st_dev == seen[i].st_dev && seen[j].st_ino == seen[i].st_ino;
      if (!same) continue;
      std::string what = ports[j] == ports[i] ? Escaped(ports[i]) + " is given twice"
                                              : Escaped(ports[j]) + " and " + Escaped(ports[i]) + " are the same port";
      if (device) {
        what += " (device " + std::to_string(major(seen[i].st_rdev)) + ":" + std::to_string(minor(seen[i].st_rdev)) + ")";
      }
      CommandError("download", what + "; give each port once", kExitUsage);
      return false;
    }
  }
  return true;
}

std::string SystemPortAdvice(const std::string& port) {
  return "check the path " + Escaped(port) + ", your permission to use it (the dialout group), and that no other program "
         "holds it";
}
#endif

// A port behind a serial server has no path, group or local holder.
std::string PortAdvice(const std::string& port) {
  if (!praxserial::IsNetworkPortName(port)) return SystemPortAdvice(port);
  return "check the server's address and port in " + Escaped(port) +
         ", that it is reachable from here and serves the port with RFC 2217, and that no other client holds it";
}

struct DownloadOptions {
  SessionSettings session;
  std::vector<std::string> ports;
  std::optional<std::string> baud;
  bool simulate = false;
  bool json = false;
  bool quiet = false;
  int verbose = 0;
  double timeScale = 1.0;
  praxserial::PortRoots roots;  // where a download with no port looks for one
};

const char kRateAdvice[] =
    ": give another with --baud (or PRAXLOAD_BAUD); the standard rates up to 115200 suit most adapters";

DeviceResult DownloadOverPort(const DownloadOptions& options, const std::string& port, Reporter& reporter,
                              size_t row) {
  DeviceResult refused;
  refused.exitCode = kExitPort;
  refused.dataSize = options.session.dataSize;
  refused.flashSize = options.session.flashSize;
  praxload::SerialPort line;
  if (line.Open(port.c_str()) != PRAXLOAD_OK) {
    // The line's message names the port as given.
    refused.message = Escaped(line.Message());
    refused.advice = PortAdvice(port);
    return refused;
  }
  // Another program with the port open, without a lock.
  const std::string warning = line.Warning();
  if (!warning.empty()) reporter.Note(row, "warning: " + Escaped(warning));
  if (options.session.trace) reporter.Trace(Escaped(port) + " low latency " + line.LowLatencyText());
  SerialLink link(line);
  Session session(link, reporter, row, options.session);
  // A rate the driver refuses fails here, before anything is sent, not in
  // the middle of the handshake.
  std::string error;
  if (!session.TryDownloadRate(&error)) {
    refused.message = Escaped(error);
    refused.advice = "the port opened, but its driver refuses the download rate " + options.session.baud + kRateAdvice;
    return refused;
  }
  return session.Download();
}

// The data area up to and with its final segment: what a device that took
// the whole download holds.
std::string ExpectedFlash(const std::string& file, uint64_t offset, uint64_t size) {
  InputFile input;
  std::string error;
  if (!input.Open(file, &error)) return {};
  std::string bytes(size, '\0');
  // Cut to the number of bytes really read: a short read gives a shorter text instead of one
  // padded with zeros, which the comparison with the flash could not tell from data.
  bytes.resize(input.ReadAt(offset, reinterpret_cast<uint8_t*>(&bytes[0]), bytes.size()));
  return bytes;
}

DeviceResult DownloadIntoSimulator(const DownloadOptions& options, uint64_t headerLength, Reporter& reporter) {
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
  DeviceResult result = session.Download();
  if (result.ok) {
    const std::string expected = ExpectedFlash(options.session.file, headerLength, options.session.flashSize);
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
  // Nothing goes to a device before the file is known to flash whole.
  const Inspection file = Inspect(options.session.file);
  if (!file.openError.empty()) {
    return CommandError("", Escaped(options.session.file) + " " + file.openError + "; nothing was sent", kExitBadFile);
  }
  if (!HeaderValid(file)) {
    return CommandError("",
                        Escaped(options.session.file) + " is not a valid service file: " + DescribeHeader(file) +
                            "; nothing was sent",
                        kExitBadFile);
  }
  if (!WouldFlash(file)) {
    return CommandError("",
                        Escaped(options.session.file) + " would not flash: " + DescribeWalk(file) +
                            "; nothing was sent (see: praxload info " + Escaped(options.session.file) + ")",
                        kExitWouldNotFlash);
  }
  options.session.dataSize = file.dataSize;
  options.session.flashSize = file.flashSize;
  if (!OldBootloaderCanTake(file)) options.session.notForOldBootloader = WhyNotForOldBootloader(file);
  options.session.trace = options.session.trace || options.verbose >= 2;
  OutputStyle style = options.json                                   ? OutputStyle::kJson
                      : options.session.trace || !isatty(STDOUT_FILENO) ? OutputStyle::kPlain
                                                                     : OutputStyle::kTerminal;
  Verbosity verbosity = options.quiet ? Verbosity::kQuiet : options.verbose > 0 ? Verbosity::kVerbose : Verbosity::kNormal;
  std::vector<std::string> names = options.simulate ? std::vector<std::string>{"simulator"} : options.ports;
  Reporter reporter(style, names, verbosity);
  const Digests digests = DigestOf(file.path, file.header.length, file.dataSize);
  if (digests.ok) reporter.SetDigests(digests.crc32, digests.sha256);
  InstallStopHandlers();
  std::vector<DeviceResult> results(names.size());
  if (options.simulate) {
    results[0] = DownloadIntoSimulator(options, file.header.length, reporter);
    reporter.Result(0, results[0]);
  } else {
    std::vector<std::thread> threads;
    for (size_t row = 0; row < names.size(); ++row) {
      threads.emplace_back([&, row] {
        results[row] = DownloadOverPort(options, names[row], reporter, row);
        reporter.Result(row, results[row]);
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  reporter.Finish();
  if (StopRequested()) return StopExitCode();
  for (const DeviceResult& result : results) {
    if (!result.ok) return result.exitCode;
  }
  return kExitOk;
}

struct ProbeOptions {
  std::vector<std::string> port;
  praxserial::PortRoots roots;  // where a probe with no port looks for one
  bool oldBootloader = false;
  bool trace = false;
  bool json = false;
  double timeScale = 1.0;
};

int RunProbe(const ProbeOptions& options) {
  SetTimeScale(options.timeScale);
  std::vector<std::string> ports = ResolvePorts(options.port);
  if (ports.empty()) {
    const std::optional<std::string> only = OnlyUsbPort(options.roots, "probe");
    if (!only) return kExitUsage;
    ports = {*only};
  }
  const std::string& port = ports.front();
  // A failure in words on stderr and, with --json, in the one object.
  auto fail = [&](int exitCode, const std::string& error, const std::string& advice, const std::string& line) {
    std::fprintf(stderr, "praxload: %s\n  %s\n", error.c_str(), advice.c_str());
    if (options.json) {
      JsonObject out;
      out.Add("port", port).Add("heard", false);
      if (!line.empty()) out.Add("line", line);
      out.Add("exit_code", exitCode).AddRaw("error", JsonQuoted(error)).AddRaw("advice", JsonQuoted(advice));
      std::printf("%s\n", out.Str().c_str());
    } else if (exitCode == kExitNoBootloader) {
      std::printf("%s: no bootloader heard\n", Escaped(port).c_str());
    }
    return exitCode;
  };
  InstallStopHandlers();
  praxload::SerialPort line;
  if (line.Open(port.c_str()) != PRAXLOAD_OK) return fail(kExitPort, Escaped(line.Message()), PortAdvice(port), "");
  if (*line.Warning() != '\0') std::fprintf(stderr, "praxload: warning: %s\n", Escaped(line.Warning()).c_str());
  Reporter reporter(OutputStyle::kPlain, {port});
  SerialLink link(line);
  SessionSettings settings;
  settings.oldBootloader = options.oldBootloader;
  settings.trace = options.trace;
  Session session(link, reporter, 0, settings);
  const bool heard = session.Probe();
  const std::string setting = session.Downloader().GetBootModePara();
  if (StopRequested()) {
    return fail(StopExitCode(), "stopped by " + StopName() + " during the probe", "nothing was sent", setting);
  }
  if (!heard) {
    return fail(kExitNoBootloader,
                "no \"No Program\" heard on " + Escaped(port) + " within five reads at " + setting,
                "check the cable, the device's power and that it sits in its bootloader", setting);
  }
  const bool old = session.Downloader().GetOldBootloaderMode();
  if (options.json) {
    JsonObject out;
    out.Add("port", port).Add("heard", true).Add("bootloader", old ? "old" : "new").Add("line", setting);
    std::printf("%s\n", out.Str().c_str());
  } else {
    std::printf("%s: %s bootloader, line %s\n", Escaped(port).c_str(), old ? "old" : "new", setting.c_str());
  }
  return kExitOk;
}

const char kPortHelp[] =
    "The serial port, e.g. /dev/ttyUSB0 (default: $PRAXLOAD_PORT, else the one USB serial port present)";

}  // namespace

void AddProbeCommand(CLI::App& app, int* exitCode) {
  auto options = std::make_shared<ProbeOptions>();
  CLI::App* sub = app.add_subcommand("probe", "Listen for the bootloader and tell which kind answered");
  AddVersionFlag(*sub);
  sub->add_option("-p,--port", options->port, kPortHelp)->expected(1);
  sub->add_flag("--old-bootloader", options->oldBootloader, "Listen at 9600,7,E,1 from the start");
  sub->add_flag("--trace", options->trace, "Print every byte on the line (stderr)");
  sub->add_flag("--json", options->json, "One JSON object instead of text");
  AddTimeScaleOption(*sub, options->timeScale);
  sub->add_option("--sys-root", options->roots.sys, "Read sysfs from here (for testing)")->group("");
  sub->add_option("--dev-root", options->roots.dev, "Read /dev from here (for testing)")->group("");
  sub->callback([options, exitCode] { *exitCode = RunProbe(*options); });
}

void AddDownloadCommand(CLI::App& app, int* exitCode) {
  auto options = std::make_shared<DownloadOptions>();
  CLI::App* sub = app.add_subcommand("download", "Download a service file into one or more devices");
  AddVersionFlag(*sub);
  sub->add_option("FILE", options->session.file, "The service file")->required();
  sub->add_option(
      "-p,--port", options->ports,
      "A serial port; give several to flash several devices at once (default: $PRAXLOAD_PORT, else the one "
      "USB serial port present)");
  // Checked in the callback: CLI11 would print "Excludes: --port" into
  // the middle of the help text.
  sub->add_flag("--simulate", options->simulate,
                "Download into a simulated device in this process instead of a port; its bytes take their time at "
                "the download rate, and at the end it checks that the device holds the whole data area");
  // Checked in the callback, so that the message can echo the value.
  sub->add_option("-b,--baud", options->baud,
                  "Download baud rate, sent to the device: " + std::to_string(kLowestBaud) + " to " +
                      std::to_string(kHighestBaud) + " (default: $PRAXLOAD_BAUD, else 57600)")
      ->type_name("RATE");
  sub->add_flag("--no-probe", "Do not listen for the bootloader first")->each([options](const std::string&) {
    options->session.probe = false;
  });
  sub->add_flag("--old-bootloader", options->session.oldBootloader,
                "Start at 9600,7,E,1 (old bootloader); with --simulate, simulate an old bootloader");
  sub->add_flag("--trace", options->session.trace, "Print every byte on the line (stderr); the same as -vv");
  sub->add_flag("-v,--verbose", options->verbose, "Say more: how long each phase took; twice: every byte, as --trace");
  CLI::Option* quiet = sub->add_flag("-q,--quiet", options->quiet, "Only the result lines and the errors");
  sub->add_flag("--json", options->json, "One JSON object per event on stdout");
  quiet->excludes("--verbose");
  AddTimeScaleOption(*sub, options->timeScale);
  sub->add_option("--sys-root", options->roots.sys, "Read sysfs from here (for testing)")->group("");
  sub->add_option("--dev-root", options->roots.dev, "Read /dev from here (for testing)")->group("");
  sub->callback([options, exitCode] {
    std::optional<std::string> baud = ResolveBaud(options->baud);
    if (!baud) {
      *exitCode = kExitUsage;
      return;
    }
    options->session.baud = *baud;
    if (options->simulate && !options->ports.empty()) {
      *exitCode = CommandError("download", "give either --port or --simulate, not both", kExitUsage);
      return;
    }
    if (!options->simulate) options->ports = ResolvePorts(options->ports);
    if (options->ports.empty() && !options->simulate) {
      const std::optional<std::string> only = OnlyUsbPort(options->roots, "download");
      if (!only) {
        *exitCode = kExitUsage;
        return;
      }
      options->ports = {*only};
    }
    if (options->ports.size() > kMaxStoppable) {
      *exitCode = CommandError("download", "at most " + std::to_string(kMaxStoppable) + " ports at once", kExitUsage);
      return;
    }
    if (!PortsDistinct(options->ports)) {
      *exitCode = kExitUsage;
      return;
    }
    *exitCode = RunDownload(*options);
  });
}

}  // namespace praxtool
