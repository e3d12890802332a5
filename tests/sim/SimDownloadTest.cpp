// Complete downloads by the library into the simulated device, in-process
// and on virtual time.
#include <gtest/gtest.h>

#include <ostream>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "TestFiles.h"
#include "praxload/PraxDownload.h"
#include "sim/Device.h"
#include "sim/InProcessHost.h"
#include "sim/VirtualClock.h"

namespace praxsim {
namespace {

// Runs the library's downloader against a simulated Device and checks both ends: what the host was
// told and sent, and what the device flashed, counted and set its line to. Most tests go through
// Download(), which resets the clock and the device, hooks recorders to an InProcessHost, opens a
// service file, probes if asked, runs the download and returns an Outcome. Tests with two hosts,
// an attached downloader or only a probe drive the host by hand and reset the clock themselves.
// The data area is the expected flash content, so a test keeps it to compare with Flashed().
const char kRange[] = "00000000-0001FFFF";
const char kErasing[] = "Erasing Flash ! ... Please be patient !";
const char kDownloading[] = "Downloading";
// Arrives as the last progress text, not as an error code: a failed handshake gives -1 and a
// failed erase -2, but a failed transmission leaves the list of errors empty.
const char kTransmitFailed[] = "Critical Error while transmitting data !\n\nDownload failed !";
// The downloader gives up on a packet refused this many times in a row.
const uint32_t kLibraryRefusalLimit = 10;

// The data goes in last and unescaped, after the fixed fields. The range is always kRange, so a
// device configured with another one refuses the erase.
std::string ServiceFile(const std::string& data, const std::string& command = "[DL(4)]") {
  return "sim test:" + command + ":" + kRange + ":4711:V1:DT:SP:" + data;
}

// Byte-exact comparison that names the first difference instead of
// printing megabytes.
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  // Where one string is a prefix of the other, the loop stops at the end of the shorter: "ab"
  // against "abc" reports 2 bytes, 3 expected, offset 2.
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << "got " << actual.size() << " bytes, expected " << expected.size()
                                       << "; first difference at offset " << at;
}

// Bits 0 to 6 of every byte: what crosses a 7E1 line.
std::string SevenBits(std::string bytes) {
  // Clears the bit in place on the by-value copy: 0xFF becomes 0x7F and 0x41 stays. Applied to a
  // whole data area it also hits the segment heads, so a length with a byte of 0x80 or more would
  // no longer match its segment.
  for (char& c : bytes) c = static_cast<char>(c & 0x7F);
  return bytes;
}

// A device that should accept what ServiceFile() writes: same address range, and the clock the
// in-process host runs on. Tests change single fields before they build the Device from it.
DeviceConfig Config(BootloaderKind kind = BootloaderKind::kNew) {
  DeviceConfig config;
  config.kind = kind;
  config.addressRange = kRange;
  config.clock = InProcessHost::DeviceClock();
  return config;
}

// What the host saw of one download.
struct Outcome {
  // Stays false both when the probe heard nothing and when RunOptions turned the probe off.
  bool heard = false;
  bool oldBootloader = false;
  bool result = false;
  // One entry per progress call, at the same index as its value in values.
  std::vector<std::string> texts;
  std::vector<double> values;
  std::vector<int32_t> errors;
  // Virtual time of the latest erasing text, 0 if it was never shown. The timing tests measure
  // from here, so the handshake before it does not count.
  uint64_t erasingShownAt = 0;
  uint64_t errorAt = 0;
  // Chunks from host to device only, one per traffic callback, in order. The probe adds none, so
  // the first entry is the first download command.
  std::vector<std::string> sent;

  // Needs at least one progress call before it, as back() on an empty vector is undefined. A
  // download refused before it starts reports no progress at all.
  const std::string& LastText() const { return texts.back(); }
  double LastValue() const { return values.back(); }
};

struct RunOptions {
  bool probe = true;
  // Null leaves the library's own rate, which shows up as 57600 in the command. Otherwise the text
  // goes into the command as it is, number or not.
  const char* baud = nullptr;
};

// Runs on the calling thread, which owns the virtual clock it resets.
Outcome Download(Device& device, const std::string& path, RunOptions options = {}) {
  // Clock and device are reset before the host is built, so each run starts from time 0 and a
  // device without traces of an earlier run.
  VirtualClock::Reset();
  device.Reset();
  InProcessHost host(device);
  Outcome out;
  host.OnProgress([&](const char* text, double value) {
    out.texts.push_back(text);
    out.values.push_back(value);
    if (out.texts.back() == kErasing) out.erasingShownAt = VirtualClock::Now();
  });
  host.OnError([&](int32_t code) {
    out.errors.push_back(code);
    out.errorAt = VirtualClock::Now();
  });
  host.OnTraffic([&](Direction direction, const uint8_t* data, size_t count) {
    if (direction == Direction::kToDevice) out.sent.emplace_back(reinterpret_cast<const char*>(data), count);
  });
  CPraxDownload& downloader = host.Downloader();
  // EXPECT and not ASSERT, because a fatal assertion returns void and cannot stand in a function
  // that returns an Outcome. After a failed open the run therefore goes on.
  EXPECT_TRUE(downloader.OpenDownloadFile(path.c_str(), false));
  if (options.baud) host.SetDownloadBaudrate(options.baud);
  // The probe has to precede the next two calls: it is what finds an old bootloader, and
  // ExecuteDownload() then picks line setting and command frame by that finding.
  if (options.probe) out.heard = downloader.IsInBootMode();
  out.oldBootloader = downloader.GetOldBootloaderMode();
  out.result = downloader.ExecuteDownload();
  return out;
}

class SimDownloadTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& data, const std::string& command = "[DL(4)]") {
    // The counter gives each file of a test its own name, f0.prg, f1.prg and so on. It is not
    // locked, so tests with threads write their files before starting them.
    std::string path = dir_ / ("f" + std::to_string(files_++) + ".prg");
    testfiles::WriteFile(path, ServiceFile(data, command));
    return path;
  }

  testfiles::TempDir dir_;
  int files_ = 0;
};

struct LayoutCase {
  const char* name;
  std::vector<uint32_t> lengths;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class NewBootloaderLayoutTest : public SimDownloadTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(NewBootloaderLayoutTest, FlashedBytesEqualTheDataArea) {
  const std::string data = testfiles::DataArea(GetParam().lengths);
  Device device(Config());
  Outcome out = Download(device, Write(data));
  EXPECT_TRUE(out.heard);
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(out.errors.empty());
  EXPECT_EQ(device.State(), DeviceState::kComplete);
  EXPECT_TRUE(SameBytes(device.Flashed(), data));
  EXPECT_EQ(out.LastText(), kDownloading);
  EXPECT_DOUBLE_EQ(out.LastValue(), 100.0);
  EXPECT_EQ(device.DeviceLine(), (LineSetting{57600, Framing::k8N1}));
}

// A packet carries up to 1024 data bytes. ChunkEdges sits around that: 1023 leaves room, 1024
// fills one packet, 1025 spills a single byte into a second and 2048 fills two. OnlyFinal has no
// segment before the final part.
INSTANTIATE_TEST_SUITE_P(Layouts, NewBootloaderLayoutTest,
                         ::testing::Values(LayoutCase{"OnlyFinal", {}}, LayoutCase{"OneChunk", {1000}},
                                           LayoutCase{"ChunkEdges", {1023, 1024, 1025, 2048}},
                                           LayoutCase{"Many", {3000, 0x1234, 1, 70000}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimDownloadTest, WithoutAProbeANewBootloaderIsStillReached) {
  const std::string data = testfiles::DataArea({5000});
  Device device(Config());
  Outcome out = Download(device, Write(data), RunOptions{false});
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(SameBytes(device.Flashed(), data));
}

TEST_F(SimDownloadTest, OldBootloaderTakesSevenBitDataExactly) {
  // Every length byte below 0x80, so the segment heads cross intact.
  const std::string data = SevenBits(testfiles::DataArea({0x0300, 0x0401, 0x1234}));
  Device device(Config(BootloaderKind::kOld));
  Outcome out = Download(device, Write(data));
  EXPECT_TRUE(out.heard);
  EXPECT_TRUE(out.oldBootloader);
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(SameBytes(device.Flashed(), data));
  // Unlike the new bootloader, which ends at the commanded rate in 8N1, the old one stays at its
  // boot setting for the whole download.
  EXPECT_EQ(device.DeviceLine(), kBoot7E1);
  // The plain frame went unanswered; the STX frame in even-parity form won.
  ASSERT_GE(out.sent.size(), 2u);
  EXPECT_EQ(out.sent[0], "DL(4,57600)");
  EXPECT_EQ(out.sent[1], "\x82\x44\xCC\x28\xB4\xAC\x35\xB7\x36\x30\x30\xA9");
}

// Its 7E1 line would drop bit 7 of every byte: such a data area is
// refused once the probe has heard the old bootloader, and the device
// gets nothing, not even a download command.
TEST_F(SimDownloadTest, OldBootloaderGetsNoDataAreaThatNeedsBitSeven) {
  const std::string data = testfiles::DataArea({0x0300, 0x7F});
  // Guards the premise of the test. Both lengths are made of bytes below 0x80 (03 00 and 7F), so
  // it is the rest of the area that has to need bit 7; if it did not, the refusal below would be
  // wrong.
  ASSERT_NE(SevenBits(data), data);
  Device device(Config(BootloaderKind::kOld));
  Outcome out = Download(device, Write(data));
  EXPECT_TRUE(out.oldBootloader);
  EXPECT_FALSE(out.result);
  EXPECT_TRUE(out.sent.empty());
  EXPECT_TRUE(out.texts.empty() && out.errors.empty());
  EXPECT_TRUE(device.Flashed().empty());
}

TEST_F(SimDownloadTest, OldBootloaderIsNotReachedWithoutTheProbe) {
  // Without the old-bootloader flag the host listens at 8N1 and hears the
  // answer only in its even-parity form.
  Device device(Config(BootloaderKind::kOld));
  Outcome out = Download(device, Write(testfiles::DataArea({})), RunOptions{false});
  EXPECT_FALSE(out.result);
  EXPECT_EQ(out.errors, std::vector<int32_t>{-1});
  // The device did take the command and waits for the erase; the handshake failed only on the
  // host's side, which did not recognise the answer.
  EXPECT_EQ(device.State(), DeviceState::kAwaitErase);
}

// Each host's callbacks carry the host: the one made last in a thread
// does not take over the downloads of another.
TEST_F(SimDownloadTest, TwoHostsInOneThreadKeepTheirOwnDevices) {
  const std::string first = SevenBits(testfiles::DataArea({0x400}));
  const std::string second = testfiles::DataArea({0x20, 0x30});
  const std::string firstPath = Write(first);
  VirtualClock::Reset();
  Device oldDevice(Config(BootloaderKind::kOld));
  Device newDevice(Config(BootloaderKind::kNew));
  InProcessHost oldHost(oldDevice);
  InProcessHost newHost(newDevice);
  ASSERT_TRUE(oldHost.Downloader().OpenDownloadFile(firstPath.c_str(), false));
  ASSERT_TRUE(oldHost.Downloader().IsInBootMode());
  EXPECT_TRUE(oldHost.Downloader().GetOldBootloaderMode());
  const std::string secondPath = Write(second);
  ASSERT_TRUE(newHost.Downloader().OpenDownloadFile(secondPath.c_str(), false));
  // A whole download of the second host runs between the probe and the download of the first. The
  // old host must still know its bootloader afterwards and reach its own device.
  ASSERT_TRUE(newHost.Downloader().ExecuteDownload());
  ASSERT_TRUE(oldHost.Downloader().ExecuteDownload());
  EXPECT_TRUE(SameBytes(oldDevice.Flashed(), first));
  EXPECT_TRUE(SameBytes(newDevice.Flashed(), second));
}

TEST_F(SimDownloadTest, AttachedDownloaderOfTheHostsOwnDecidesTheBootModeSetting) {
  const std::string data = SevenBits(testfiles::DataArea({0x250}));
  const std::string path = Write(data);
  VirtualClock::Reset();
  Device device(Config(BootloaderKind::kOld));
  InProcessHost host(device);
  CPraxDownload downloader(host.Callbacks());
  host.Attach(&downloader);
  ASSERT_TRUE(downloader.OpenDownloadFile(path.c_str(), false));
  ASSERT_TRUE(downloader.IsInBootMode());
  // Only the attached downloader knows of the old bootloader; read from the
  // host's own one, the line would stay at 8N1.
  EXPECT_FALSE(host.Downloader().GetOldBootloaderMode());
  ASSERT_TRUE(downloader.ExecuteDownload());
  EXPECT_TRUE(SameBytes(device.Flashed(), data));
}

TEST_F(SimDownloadTest, ProbeHearsNothingFromASilentBootloader) {
  DeviceConfig config = Config();
  // With an interval of 0 the device sends nothing on its own, so the probe has nothing to hear
  // and must come back with false.
  config.noProgramIntervalMs = 0;
  VirtualClock::Reset();
  Device device(config);
  InProcessHost host(device);
  EXPECT_FALSE(host.Downloader().IsInBootMode());
  EXPECT_FALSE(host.Downloader().GetOldBootloaderMode());
}

TEST_F(SimDownloadTest, CustomBaudRateTravelsInTheFrameAndTheDeviceSwitchesToIt) {
  const std::string data = testfiles::DataArea({4000});
  Device device(Config());
  Outcome out = Download(device, Write(data), RunOptions{true, "115200"});
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.sent[0], "DL(4,115200)");
  EXPECT_EQ(device.AcceptedBaudText(), "115200");
  EXPECT_EQ(device.DeviceLine(), (LineSetting{115200, Framing::k8N1}));
  EXPECT_TRUE(SameBytes(device.Flashed(), data));
}

TEST_F(SimDownloadTest, BaudRateTextThatIsNoNumberIsNotAccepted) {
  Device device(Config());
  Outcome out = Download(device, Write(testfiles::DataArea({})), RunOptions{true, "fast"});
  EXPECT_FALSE(out.result);
  EXPECT_EQ(out.errors, std::vector<int32_t>{-1});
  // The device ignores the one frame it gets, and the host ends with -1, as it does when a device
  // stays silent.
  EXPECT_EQ(device.Stats().framesIgnored, 1u);
}

TEST_F(SimDownloadTest, LaterEntryOfTheCommandListIsTheOneAccepted) {
  DeviceConfig config = Config();
  // The entry has no closing parenthesis because the host appends the rate and the parenthesis
  // itself. The host tries UP(1) first, which the device counts as ignored, then DL(4).
  config.acceptedEntries = {"DL(4"};
  Device device(config);
  const std::string data = testfiles::DataArea({10});
  Outcome out = Download(device, Write(data, "[UP(1)][DL(4)]"));
  ASSERT_TRUE(out.result);
  EXPECT_EQ(device.AcceptedEntry(), "DL(4");
  EXPECT_EQ(device.Stats().framesIgnored, 1u);
  EXPECT_TRUE(SameBytes(device.Flashed(), data));
}

TEST_F(SimDownloadTest, EraseOfAnotherRangeEndsInTheEraseFailure) {
  DeviceConfig config = Config();
  config.addressRange = "00010000-0001FFFF";
  Device device(config);
  Outcome out = Download(device, Write(testfiles::DataArea({})));
  EXPECT_FALSE(out.result);
  EXPECT_EQ(out.errors, std::vector<int32_t>{-2});
  // The device records the range the host asked for, which shows that the erase was refused over
  // the range and not lost on the way.
  EXPECT_EQ(device.EraseCommand(), kRange);
}

TEST_F(SimDownloadTest, SilentEraseFailsAfterExactlyTheEraseWait) {
  DeviceConfig config = Config();
  config.faults = {{FaultKind::kSilentErase}};
  Device device(config);
  Outcome out = Download(device, Write(testfiles::DataArea({})));
  // The equality below can be exact because both stamps are virtual: 301000 ms pass on the clock
  // without any scheduling jitter.
  EXPECT_FALSE(out.result);
  EXPECT_EQ(out.errors, std::vector<int32_t>{-2});
  // The pause after the erase command, then the erase wait.
  EXPECT_EQ(out.errorAt - out.erasingShownAt, 1000u + 300000u);
}

TEST_F(SimDownloadTest, LineRateDownloadTakesTheTimeOfItsBytes) {
  DeviceConfig config = Config();
  config.lineRate = true;
  Device device(config);
  const std::string data = testfiles::DataArea({20000});
  VirtualClock::Reset();
  Outcome out = Download(device, Write(data), RunOptions{true, "115200"});
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(SameBytes(device.Flashed(), data));
  // Packets and their answers, ten bits a byte at 115200, after the erase.
  uint64_t wire = (data.size() + 2 * device.Stats().packets) * 10 * 1000 / 115200;
  // A lower bound: the two extra bytes a packet are one of its own and one of answer, the division
  // rounds down, and 1000 is the pause after the erase command. The 20000 data bytes alone give
  // 20000 * 10 * 1000 / 115200 = 1736 ms.
  EXPECT_GE(VirtualClock::Now() - out.erasingShownAt, 1000 + wire);
}

// The answer to the download command comes at the new rate: however
// short its wire time, it must not reach the host before the host has
// switched its own line.
class LineRateBaudTest : public SimDownloadTest, public ::testing::WithParamInterface<const char*> {};

// At 921600 a byte of ten bits lasts about 11 microseconds, far less than the clock's millisecond,
// so at the fast rates only the order of events keeps the answer behind the host's switch.
TEST_P(LineRateBaudTest, DownloadSucceedsAtEveryStandardRate) {
  DeviceConfig config = Config();
  config.lineRate = true;
  Device device(config);
  const std::string data = testfiles::DataArea({3000});
  Outcome out = Download(device, Write(data), RunOptions{true, GetParam()});
  ASSERT_TRUE(out.result) << GetParam();
  EXPECT_TRUE(SameBytes(device.Flashed(), data));
}

INSTANTIATE_TEST_SUITE_P(Rates, LineRateBaudTest,
                         ::testing::Values("9600", "19200", "38400", "57600", "115200", "230400", "460800",
                                           "921600"),
                         [](const auto& info) { return std::string("Baud") + info.param; });

struct FaultCase {
  const char* spec;
  bool result;
  std::vector<int32_t> errors;
  const char* lastText;  // null: none after the handshake or erase
  double lastValue;      // 0: above 100.0
  uint32_t packets;      // the device received, resends included
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << "--fault " << c.spec; }

class FaultTest : public SimDownloadTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, LibraryReactsAsItsProtocolSays) {
  const FaultCase& c = GetParam();
  // Five packets: 9 + 1025, 1025, 953; 9 + 11; the final 10.
  const std::string data = testfiles::DataArea({3000, 10});
  DeviceConfig config = Config();
  std::string error;
  // Parsed before the Device is built from the config, so the faults are in force from the first
  // command.
  ASSERT_TRUE(ParseFaults(c.spec, config.faults, &error)) << error;
  Device device(config);
  Outcome out = Download(device, Write(data));
  EXPECT_EQ(out.result, c.result);
  EXPECT_EQ(out.errors, c.errors);
  EXPECT_EQ(device.Stats().packets, c.packets);
  if (c.lastText) {
    EXPECT_EQ(out.LastText(), c.lastText);
    if (c.lastValue == 0) {
      EXPECT_GT(out.LastValue(), 100.0);
    } else {
      EXPECT_DOUBLE_EQ(out.LastValue(), c.lastValue);
    }
  }
  if (c.result) {
    EXPECT_TRUE(SameBytes(device.Flashed(), data));
  }
}

// Only a refusal brings a resend. nak:2x9 costs nine on top of the five packets, 14, and still
// succeeds; with nak:2x10 packet 1 plus ten tries of packet 2 make 11, and the host gives up. A
// garbled, empty or absent answer ends the run at that packet: silent-after:4 stops with the
// fifth. Resends push the last progress value above 100.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(
        FaultCase{"nak:2x2", true, {}, kDownloading, 0, 7},
        FaultCase{"nak:2x9", true, {}, kDownloading, 0, 14},
        FaultCase{"nak:2x10", false, {}, kTransmitFailed, 100.0, 1 + kLibraryRefusalLimit},
        FaultCase{"nak-forever:5", false, {}, kTransmitFailed, 100.0, 4 + kLibraryRefusalLimit},
        FaultCase{"ack-nak:2", true, {}, kDownloading, 100.0, 5},
        FaultCase{"garbage:2", false, {}, kTransmitFailed, 100.0, 2},
        FaultCase{"empty:3", false, {}, kTransmitFailed, 100.0, 3},
        FaultCase{"nul-before-ack:1", false, {}, kTransmitFailed, 100.0, 1},
        FaultCase{"silent-after:4", false, {}, kTransmitFailed, 100.0, 5},
        FaultCase{"silent-after:0", false, {}, kTransmitFailed, 100.0, 1},
        FaultCase{"silent-handshake", false, {-1}, nullptr, 0, 0},
        FaultCase{"split-answer", false, {-1}, nullptr, 0, 0},
        FaultCase{"silent-erase", false, {-2}, nullptr, 0, 0}),
    [](const auto& info) {
      std::string name;
      // GoogleTest allows only letters, digits and underscores here, so "nak:2x2" becomes
      // "nak_2x2". The cast matters because isalnum is undefined for negative char values.
      for (const char* p = info.param.spec; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST_F(SimDownloadTest, EightDownloadersInEightThreadsEachReachTheirOwnDevice) {
  constexpr int kThreads = 8;
  std::vector<std::string> data(kThreads), paths(kThreads), flashed(kThreads);
  // char and not bool: vector<bool> packs neighbours into one byte, so threads writing their own
  // entries would race.
  std::vector<char> results(kThreads, 0);
  for (int i = 0; i < kThreads; ++i) {
    // Odd threads serve old bootloaders: lengths and data that fit in seven bits.
    data[i] = testfiles::DataArea({static_cast<uint32_t>(0x300 * i + 7), static_cast<uint32_t>(0x1000 + i)});
    // The lengths survive this: for i = 7 they are 0x1507 and 0x1007, with no byte of 0x80 or
    // more.
    if (i % 2) data[i] = SevenBits(data[i]);
    paths[i] = Write(data[i]);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is copied since the loop goes on changing it. The vectors are shared by reference, but
    // each thread touches only its own index, and they are read again after the joins.
    threads.emplace_back([&, i] {
      DeviceConfig config = Config(i % 2 ? BootloaderKind::kOld : BootloaderKind::kNew);
      // Stays below the refusal limit, so this thread must succeed like the rest while its resends
      // run beside the others.
      if (i == 3) config.faults = {{FaultKind::kNak, 2, 3}};
      Device device(config);
      // Threads 2 and 6 take the custom rate; both are even, so it goes to new bootloaders only.
      results[i] = Download(device, paths[i], RunOptions{true, i % 4 == 2 ? "115200" : nullptr}).result;
      flashed[i] = device.Flashed();
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(results[i]) << "thread " << i;
    EXPECT_EQ(flashed[i], data[i]) << "thread " << i;
  }
}

}  // namespace
}  // namespace praxsim
