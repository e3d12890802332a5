// `praxload simulate` as a host developer meets it: back in its bootloader
// after a host that went away, a quiet line or SIGUSR1; its trace; a
// device that answers with a bare ACK; asleep while idle.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestFiles.h"
#include "ToolProcess.h"
#include "platform/BaudRate.h"
#include "serial/SerialLine.h"

namespace {

using namespace std::chrono_literals;
using praxserial::SerialLine;
using testfiles::DataArea;
using testfiles::TempDir;
using testfiles::WriteFile;
using tooltest::Child;
using tooltest::Output;
using tooltest::RunTool;

// The device's clock 20 times faster: "No Program" every 10 ms, the erase
// in 75 ms. The quiet time is real time.
const char kScale[] = "20";
const std::string kData = DataArea({2900, 1024, 1});

class SimulateTest : public ::testing::Test {
 protected:
  // Starts the server; its path is in Path().
  void Serve(std::vector<std::string> args, const char* scale = kScale) {
    std::vector<std::string> all = {"simulate", "--time-scale", scale};
    all.insert(all.end(), args.begin(), args.end());
    server_ = std::make_unique<Child>(all);
    path_ = server_->FirstLine();
    ASSERT_FALSE(path_.empty());
  }
  Output StopServer() { return server_->Finish(true); }

  Output Download(std::vector<std::string> args = {}) {
    const std::string file = dir_ / "fw.prg";
    WriteFile(file, "sim:[DL(4)]:0-1FFFF:1:V1:T:S:" + kData);
    std::vector<std::string> all = {"download", file, "--port", path_, "--time-scale", kScale};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool(all);
  }

  // A host that stops halfway: the download command is answered, the
  // device waits for the erase command.
  void IntoDownloadMode() {
    std::string error;
    ASSERT_TRUE(host_.Open(path_, &error)) << error;
    const std::string frame = "DL(4,57600)";
    ASSERT_TRUE(host_.Write(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
    ASSERT_TRUE(host_.Configure({57600, praxline::Framing::k8N1}, &error)) << error;
    EXPECT_NE(Heard(2s).find("NOW IN DOWNLOAD MODE"), std::string::npos);
  }
  // What the host hears within timeout (reads until something comes).
  std::string Heard(std::chrono::milliseconds timeout) {
    uint8_t buffer[64];
    size_t count = host_.Read(buffer, sizeof buffer, 0, timeout);
    return std::string(reinterpret_cast<char*>(buffer), count);
  }
  // Whether the device talks as its bootloader again within timeout.
  bool HearsTheBootloader(std::chrono::milliseconds timeout) {
    std::string error;
    if (!host_.Configure(praxline::kBoot8N1, &error)) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string heard;
    while (std::chrono::steady_clock::now() < deadline) {
      heard += Heard(100ms);
      if (heard.find("No Program") != std::string::npos) return true;
    }
    return false;
  }

  // Whether a host that opens the line now hears the bootloader within
  // timeout; the line is closed again.
  bool ANewHostHearsTheBootloader(std::chrono::milliseconds timeout) {
    std::string error;
    if (!host_.Open(path_, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    const bool heard = HearsTheBootloader(timeout);
    host_.Close();
    return heard;
  }

  TempDir dir_;
  std::unique_ptr<Child> server_;
  std::string path_;
  SerialLine host_;
};

TEST_F(SimulateTest, AHostThatClosesTheLineMidDownloadLeavesTheDeviceInItsBootloader) {
  Serve({});
  IntoDownloadMode();
  const std::string range = "0-1FFFF\r";
  ASSERT_TRUE(host_.Write(reinterpret_cast<const uint8_t*>(range.data()), range.size()));
  // Closed and opened again at once: the server must still see that the
  // line was closed in between.
  host_.Close();
  EXPECT_TRUE(ANewHostHearsTheBootloader(3s));
  Output result = Download();
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  Output served = StopServer();
  EXPECT_NE(served.err.find("the host closed the line"), std::string::npos) << served.err;
  EXPECT_NE(served.out.find("download 1 complete"), std::string::npos) << served.out;
}

TEST_F(SimulateTest, AQuietLineMidDownloadPutsTheDeviceBackInItsBootloader) {
  Serve({"--quiet-ms", "300"});
  IntoDownloadMode();
  EXPECT_TRUE(HearsTheBootloader(3s));
  Output served = StopServer();
  EXPECT_NE(served.err.find("the line was quiet for 300 ms before the erase"), std::string::npos) << served.err;
}

TEST_F(SimulateTest, SigUsr1PutsTheDeviceBackInItsBootloader) {
  Serve({"--quiet-ms", "0"});
  IntoDownloadMode();
  // Without the signal the device stays in download mode.
  EXPECT_FALSE(HearsTheBootloader(300ms));
  kill(server_->Pid(), SIGUSR1);
  EXPECT_TRUE(HearsTheBootloader(3s));
  Output served = StopServer();
  EXPECT_NE(served.err.find("reset by SIGUSR1"), std::string::npos) << served.err;
}

TEST_F(SimulateTest, AnAnswerIsHeardAtTheHostsSettingWhenItArrivesNotWhenItWasSent) {
  // At line rate and real time the answer starts right after the command's
  // own 10 ms on the wire, and takes 183 ms at 1200 baud: a host that
  // switches its line 30 ms after its command hears it.
  Serve({"--line-rate"}, "1");
  std::string error;
  ASSERT_TRUE(host_.Open(path_, &error)) << error;
  const std::string frame = "DL(4,1200)";
  ASSERT_TRUE(host_.Write(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(host_.Configure({1200, praxline::Framing::k8N1}, &error)) << error;
  EXPECT_NE(Heard(2s).find("NOW IN DOWNLOAD MODE"), std::string::npos);
}

TEST_F(SimulateTest, TraceShowsTheDeviceSideOfTheLine) {
  Serve({"--trace"});
  Output result = Download({"--no-probe", "--trace"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  // The host's trace says whether the port ran with low latency.
  EXPECT_NE(result.err.find(path_ + " low latency off"), std::string::npos) << result.err;
  Output served = StopServer();
  for (const char* seen : {"9600,8,N,1   ->  44 4C 28 34 2C 35 37 36 30 30 29", "line 57600,8,N,1",
                           "57600,8,N,1  <-  4E 4F 57", "57600,8,N,1  <-  06 0D\n", "download complete"}) {
    EXPECT_NE(served.err.find(seen), std::string::npos) << seen << "\n" << served.err;
  }
}

// The device answers a packet at its own pace, at once unless told to
// take its time: the trace's times of the final packet and of its ACK.
TEST_F(SimulateTest, APacketIsAnsweredAtTheDevicesPace) {
  struct Case {
    std::vector<std::string> args;
    double leastMs, mostMs;  // real milliseconds
  };
  // 800 device milliseconds are 40 real ones at --time-scale 20, counted
  // on the device's whole-millisecond clock.
  for (const Case& c : {Case{{}, 0, 20}, Case{{"--answer-ms", "800"}, 30, 1000}}) {
    std::vector<std::string> args = {"--trace"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Serve(args);
    Output result = Download({"--no-probe"});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    const std::string trace = StopServer().err;
    const size_t packet = trace.find("->  5A 00 00 00 00 11 22 33 44");
    ASSERT_NE(packet, std::string::npos) << trace;
    const size_t answer = trace.find("<-  06 0D", packet);
    ASSERT_NE(answer, std::string::npos) << trace;
    // "device     1.234567 s  ..." begins each line.
    const auto seconds = [&trace](size_t at) {
      const size_t start = trace.rfind("device ", at);
      return std::stod(trace.substr(start + 7, 14));
    };
    const double ms = (seconds(answer) - seconds(packet)) * 1e3;
    EXPECT_GE(ms, c.leastMs);
    EXPECT_LE(ms, c.mostMs);
  }
}

TEST_F(SimulateTest, ADeviceThatAnswersWithABareAckIsServed) {
  Serve({"--bare-ack", "--trace"});
  Output result = Download({"--no-probe"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  Output served = StopServer();
  EXPECT_NE(served.err.find("57600,8,N,1  <-  06\n"), std::string::npos) << served.err;
  EXPECT_EQ(served.err.find("<-  06 0D"), std::string::npos) << served.err;
  EXPECT_NE(served.out.find("download 1 complete"), std::string::npos) << served.out;
}

// User and system CPU time of a process, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  return ticks;
}

// A host that writes faster than the wire takes its bytes, and never
// reads, costs the server bounded memory: what does not fit is dropped and
// counted in the trace, and the next host is served as ever.
TEST_F(SimulateTest, AFloodFromTheHostIsDroppedAndCounted) {
  Serve({"--line-rate", "--trace", "--no-program-ms", "0"});
  std::string error;
  ASSERT_TRUE(host_.Open(path_, &error)) << error;
  const std::string flood(1 << 20, '\r');  // 1 MiB: 55 s on the wire at 9600 baud, 20 times faster
  ASSERT_TRUE(host_.Write(reinterpret_cast<const uint8_t*>(flood.data()), flood.size()));
  host_.Close();
  EXPECT_EQ(Download().exitCode, 0);
  const Output served = StopServer();
  EXPECT_NE(served.err.find("input full (65536 bytes): dropping the host's bytes"), std::string::npos) << served.err;
  const size_t told = served.err.find(" bytes from the host dropped, the input being full (");
  ASSERT_NE(told, std::string::npos) << served.err;
  const size_t start = served.err.rfind(' ', told - 1) + 1;
  const long dropped = std::stol(served.err.substr(start, told - start));
  EXPECT_GE(dropped, static_cast<long>(flood.size()) / 2) << served.err.substr(start, 80);  // the wire took some
  EXPECT_LE(dropped, static_cast<long>(flood.size()));
}

#if defined(__SANITIZE_ADDRESS__)
#define PRAXLOAD_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PRAXLOAD_TEST_ASAN 1
#endif
#endif

// Peak resident memory of a process, in KiB.
long PeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The device keeps no more than its flash holds, whatever a host sends:
// 32 MiB of packets into a 1 MiB flash whose bytes are kept for the
// flashed file.
TEST_F(SimulateTest, AFullFlashRefusesPacketsAndBoundsTheMemory) {
#ifdef PRAXLOAD_TEST_ASAN
  GTEST_SKIP() << "AddressSanitizer holds freed memory in quarantine: the resident size tells nothing here";
#endif
  Serve({"--flash-size", "1M", "--flashed-file", dir_ / "flashed", "--no-program-ms", "0"});
  IntoDownloadMode();
  const std::string range = "0-1FFFF\r";
  ASSERT_TRUE(host_.Write(reinterpret_cast<const uint8_t*>(range.data()), range.size()));
  EXPECT_NE(Heard(2s).find('\x06'), std::string::npos);
  // One segment of the greatest length, then its chunks; answers unread.
  std::string head = "\xA5\x78\x00\x00\x00\x11\x22\x33\x44";
  ASSERT_TRUE(host_.Write(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  const std::string chunks(1025 * 1024, '\x5A');
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(host_.Write(reinterpret_cast<const uint8_t*>(chunks.data()), chunks.size()));
  const long peak = PeakKiB(server_->Pid());
  host_.Close();
  Output served = StopServer();
  EXPECT_NE(served.err.find("the flash is full (1048576 bytes): packet"), std::string::npos) << served.err;
  // Kept without a bound it grew past 32 MiB.
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 16 * 1024) << "peak resident " << peak << " KiB";
}

// Without a cleanup of its own (SIGKILL) a host leaves the port exclusive;
// the simulator takes that back when the line is closed, as a real port's
// last close does.
TEST_F(SimulateTest, AHostKilledMidDownloadLeavesThePortFreeForTheNext) {
  Serve({"--line-rate"});
  const std::string file = dir_ / "fw.prg";
  WriteFile(file, "sim:[DL(4)]:0-1FFFF:1:V1:T:S:" + DataArea({60000, 60000}));
  Child download({"download", file, "--port", path_, "--baud", "9600", "--no-probe", "--json", "--time-scale", kScale});
  ASSERT_TRUE(download.WaitForOut("\"phase\":\"transfer\"", 20s)) << download.SoFar().out;
  download.Signal(SIGKILL);
  EXPECT_EQ(download.Finish(false).exitCode, 128 + SIGKILL);
  // The server takes the close in its own time.
  std::string error;
  bool busy = true;
  bool opened = false;
  for (auto deadline = std::chrono::steady_clock::now() + 5s; !opened && busy && std::chrono::steady_clock::now() < deadline;) {
    opened = host_.Open(path_, &error, &busy);
    if (!opened) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(opened) << error;
  host_.Close();
  Output result = Download();
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

// After a complete download the device is back in its bootloader at once,
// or, with --after-download run, runs its program, silent whoever opens
// the line, until SIGUSR1 plugs in the next, empty device.
TEST_F(SimulateTest, AfterADownloadTheDeviceRunsItsProgramUntilTheNextIsPluggedIn) {
  for (const char* after : {"boot", "run"}) {
    const bool run = std::string(after) == "run";
    Serve({"--after-download", after});
    Output first = Download();
    EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
    EXPECT_EQ(ANewHostHearsTheBootloader(run ? 300ms : 3s), !run) << after;
    if (run) {
      // A download while it runs finds no bootloader.
      EXPECT_NE(Download().exitCode, 0);
      server_->Signal(SIGUSR1);
      EXPECT_TRUE(ANewHostHearsTheBootloader(3s));
    }
    Output second = Download();
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    Output served = StopServer();
    for (const char* line : {"download 1 complete: entry DL(4, baud 57600", "download 2 complete: entry DL(4"}) {
      EXPECT_NE(served.out.find(line), std::string::npos) << after << "\n" << served.out;
    }
    EXPECT_EQ(served.err.find("the next device, empty, in its bootloader") != std::string::npos, run) << served.err;
  }
}

TEST_F(SimulateTest, AnIdleServerSleeps) {
  Serve({"--no-program-ms", "0"});
  std::string error;
  ASSERT_TRUE(host_.Open(path_, &error)) << error;
  const long before = CpuTicks(server_->Pid());
  std::this_thread::sleep_for(1s);
  // Waking every 500 us to look at the host's line cost 3 to 4 ticks a second.
  EXPECT_LE(CpuTicks(server_->Pid()) - before, 1);
}

// Every way out of a download leaves the port as it was found: the
// settings exact, exclusive use released.
struct WayOutCase {
  const char* name;
  std::vector<std::string> serverArgs;
  std::vector<std::string> downloadArgs;
  int signal;  // sent half a second into the download; 0: none
  int exitCode;
};

void PrintTo(const WayOutCase& c, std::ostream* os) { *os << c.name; }

class WayOutTest : public SimulateTest, public ::testing::WithParamInterface<WayOutCase> {};

TEST_P(WayOutTest, LeavesThePortAsItWasFound) {
  const WayOutCase& c = GetParam();
  std::vector<std::string> serverArgs = {"simulate", "--erase-ms", "50"};
  serverArgs.insert(serverArgs.end(), c.serverArgs.begin(), c.serverArgs.end());
  server_ = std::make_unique<Child>(serverArgs);
  path_ = server_->FirstLine();
  ASSERT_FALSE(path_.empty());
  // Another program's view of the port, held open throughout.
  const int observer = open(path_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(observer, 0);
  praxload::platform::PortSettings before{};
  ASSERT_TRUE(praxload::platform::ReadPortSettings(observer, &before));

  const std::string file = dir_ / "fw.prg";
  WriteFile(file, "sim:[DL(4)]:0-1FFFF:1:V1:T:S:" + (c.signal != 0 ? DataArea({60000, 60000}) : kData));
  std::vector<std::string> args = {"download", file, "--port", path_, "--baud", "57600", "--no-probe"};
  args.insert(args.end(), c.downloadArgs.begin(), c.downloadArgs.end());
  Child download(args);
  if (c.signal != 0) {
    std::this_thread::sleep_for(500ms);
    kill(download.Pid(), c.signal);
  }
  Output result = download.Finish(false);
  EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
  praxload::platform::PortSettings after{};
  ASSERT_TRUE(praxload::platform::ReadPortSettings(observer, &after));
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "settings changed";
  int exclusive = -1;
  ASSERT_EQ(ioctl(observer, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  close(observer);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WayOutTest,
    ::testing::Values(WayOutCase{"Success", {}, {}, 0, 0},
                      WayOutCase{"Failure", {"--fault", "garbage:2"}, {}, 0, 8},
                      WayOutCase{"CtrlC", {"--line-rate"}, {}, SIGINT, 130},
                      WayOutCase{"SigTerm", {"--line-rate"}, {}, SIGTERM, 143},
                      WayOutCase{"SigHup", {"--line-rate"}, {}, SIGHUP, 129}),
    [](const auto& info) { return std::string(info.param.name); });

class InProcessRateTest : public ::testing::TestWithParam<const char*> {};

TEST_P(InProcessRateTest, DownloadIntoTheSimulatorWorksAtTheRate) {
  TempDir dir;
  const std::string file = dir / "fw.prg";
  WriteFile(file, "sim:[DL(4)]:0-1FFFF:1:V1:T:S:" + kData);
  Output result = RunTool({"download", file, "--simulate", "--baud", GetParam(), "--time-scale", "50"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

INSTANTIATE_TEST_SUITE_P(Rates, InProcessRateTest, ::testing::Values("115200", "230400", "460800", "921600"),
                         [](const auto& info) { return std::string("Baud") + info.param; });

}  // namespace
