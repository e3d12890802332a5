// The one host side of the line, through libPraxLoadSerial's C interface on
// a pseudo-terminal: a doubled answer never counts for the next packet, a
// vanished port ends the download at once as a port failure, a cancel
// ends every phase quickly, a second download needs no probe, and every
// failure has its reason.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "PtyDevice.h"
#include "TestFiles.h"
#include "praxload/serial.h"

namespace {

using namespace std::chrono_literals;
using testdevice::Behaviour;
using testdevice::PtyDevice;
using testdevice::Stage;

const std::string kHeader = "line:[DL(4)]:0-1FFFF:1:V1:T:S:";
// Lengths whose bytes are all below 0x80, so that the data area, masked
// to seven bits, goes to an old bootloader too.
const std::vector<uint32_t> kSegments = {0x0B00, 100};

class LineHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.path() + "/fw.prg";
    data_ = testfiles::DataArea(kSegments);
    for (char& c : data_) c = static_cast<char>(c & 0x7F);
    testfiles::WriteFile(file_, kHeader + data_);
  }
  void TearDown() override {
    praxload_downloader_free(downloader_);
    praxload_serial_close(line_);
  }
  // Opens the device's port and makes a downloader on it with the file.
  void Connect(PtyDevice& device, const char* rate, bool oldBootloader = false) {
    char message[256];
    ASSERT_EQ(praxload_serial_open_with_message(device.Path().c_str(), &line_, message, sizeof message), PRAXLOAD_OK)
        << message;
    downloader_ = praxload_serial_downloader_new(line_, nullptr);
    ASSERT_NE(downloader_, nullptr);
    ASSERT_EQ(praxload_open(downloader_, file_.c_str(), false), PRAXLOAD_OK);
    ASSERT_EQ(praxload_set_download_baudrate(downloader_, rate), PRAXLOAD_OK);
    praxload_set_old_bootloader(downloader_, oldBootloader);
  }
  std::string Message() {
    char message[256];
    praxload_serial_message(line_, message, sizeof message);
    return message;
  }

  testfiles::TempDir dir_;
  std::string file_;
  std::string data_;
  praxload_serial* line_ = nullptr;
  praxload_downloader* downloader_ = nullptr;
};

TEST_F(LineHostTest, ADoubledAnswerNeverCountsForTheNextPacket) {
  Behaviour doubling;
  doubling.doubleAnswers = true;  // the erase's ACK, every packet's answer, the refusal
  doubling.refusePacket = 2;
  PtyDevice device(doubling, testdevice::PacketsOf(kSegments));
  Connect(device, "115200");
  ASSERT_EQ(praxload_download(downloader_), PRAXLOAD_OK);
  EXPECT_EQ(device.Flashed(), data_);
  const std::vector<int> once = {1, 2, 1, 1, 1};
  EXPECT_EQ(device.Arrivals(), once);
  EXPECT_EQ(device.Extra(), 0u);
}

struct VanishCase {
  const char* name;
  Stage stage;
  int afterMs;
};

void PrintTo(const VanishCase& c, std::ostream* out) { *out << c.name; }

class VanishedPort : public LineHostTest, public ::testing::WithParamInterface<VanishCase> {};

TEST_P(VanishedPort, EndsTheDownloadAtOnceAsAPortFailure) {
  Behaviour vanishing;
  vanishing.hangUpIn = GetParam().stage;
  vanishing.hangUpAfterMs = GetParam().afterMs;
  PtyDevice device(vanishing, testdevice::PacketsOf(kSegments));
  Connect(device, "115200");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(praxload_download(downloader_), PRAXLOAD_PORT_FAILED);
  const auto took = std::chrono::steady_clock::now() - start;
  // Far inside the erase's five minutes and a packet's 2 s answer wait.
  EXPECT_LT(took, std::chrono::milliseconds(GetParam().afterMs) + 1500ms);
  EXPECT_TRUE(praxload_serial_failed(line_));
  EXPECT_EQ(Message(), device.Path() + ": hung up");
}

INSTANTIATE_TEST_SUITE_P(Phases, VanishedPort,
                         ::testing::Values(VanishCase{"InTheErase", Stage::kErase, 300},
                                           VanishCase{"InTheTransfer", Stage::kTransfer, 0}),
                         [](const ::testing::TestParamInfo<VanishCase>& info) { return std::string(info.param.name); });

TEST(LineHostOpen, EveryRefusalSaysWhy) {
  PtyDevice device({}, {});
  praxload_serial* holder = nullptr;
  ASSERT_EQ(praxload_serial_open(device.Path().c_str(), &holder), PRAXLOAD_OK);
  struct Case {
    const char* name;
    std::string port;
    praxload_result result;
    std::string message;
  };
  const Case cases[] = {
      {"NoTerminal", "/etc/passwd", PRAXLOAD_PORT_CANNOT_OPEN, "/etc/passwd is not a serial port (not a terminal)"},
      {"Missing", "/dev/no-such-port", PRAXLOAD_PORT_CANNOT_OPEN,
       "cannot open /dev/no-such-port: No such file or directory"},
      {"HeldByAnotherHost", device.Path(), PRAXLOAD_PORT_BUSY, device.Path() + " is busy: another program holds it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    praxload_serial* line = nullptr;
    char message[256] = "old";
    EXPECT_EQ(praxload_serial_open_with_message(c.port.c_str(), &line, message, sizeof message), c.result);
    EXPECT_EQ(line, nullptr);
    EXPECT_EQ(std::string(message), c.message);
    // Cut as snprintf cuts, with the full length known.
    char shortText[8];
    praxload_serial_open_with_message(c.port.c_str(), &line, shortText, sizeof shortText);
    EXPECT_EQ(std::string(shortText), c.message.substr(0, 7));
  }
  EXPECT_FALSE(praxload_serial_failed(holder));
  EXPECT_EQ(praxload_serial_message(holder, nullptr, 0), 0u);
  praxload_serial_close(holder);
}

// Cancel latency, per phase and rate, against a device that falls silent
// in that phase: from praxload_cancel() on another thread to the return.
// The bound is generous; the figures are printed for the record.
struct CancelCase {
  const char* name;
  const char* rate;
  bool oldBootloader;
  bool probe;
  Stage silentFrom;
  Stage cancelIn;
};

void PrintTo(const CancelCase& c, std::ostream* out) { *out << c.name; }

class CancelLatency : public LineHostTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelLatency, ReturnsSoonInEveryPhase) {
  const CancelCase& c = GetParam();
  Behaviour silent;
  silent.silentFrom = c.silentFrom;
  PtyDevice device(silent, testdevice::PacketsOf(kSegments));
  Connect(device, c.rate, c.oldBootloader);
  std::atomic<bool> done{false};
  std::chrono::steady_clock::time_point cancelled{};
  std::thread canceller([&] {
    // Into the phase, then well into its wait.
    while (!done && !c.probe && device.CurrentStage() < c.cancelIn) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(250ms);
    cancelled = std::chrono::steady_clock::now();
    praxload_cancel(downloader_);
  });
  const praxload_result result = c.probe ? praxload_probe(downloader_) : praxload_download(downloader_);
  const auto returned = std::chrono::steady_clock::now();
  done = true;
  canceller.join();
  EXPECT_EQ(result, PRAXLOAD_CANCELLED);
  const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(returned - cancelled);
  std::printf("cancel latency %s: %.1f ms\n", c.name, latency.count() / 1000.0);
  EXPECT_LT(latency, 250ms);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, CancelLatency,
    ::testing::Values(CancelCase{"Probe9600SevenEven", "9600", true, true, Stage::kHandshake, Stage::kHandshake},
                      CancelCase{"Handshake9600SevenEven", "9600", true, false, Stage::kHandshake, Stage::kHandshake},
                      CancelCase{"Erase9600SevenEven", "9600", true, false, Stage::kErase, Stage::kErase},
                      CancelCase{"Transfer9600SevenEven", "9600", true, false, Stage::kTransfer, Stage::kTransfer},
                      CancelCase{"Probe921600", "921600", false, true, Stage::kHandshake, Stage::kHandshake},
                      CancelCase{"Handshake921600", "921600", false, false, Stage::kHandshake, Stage::kHandshake},
                      CancelCase{"Erase921600", "921600", false, false, Stage::kErase, Stage::kErase},
                      CancelCase{"Transfer921600", "921600", false, false, Stage::kTransfer, Stage::kTransfer}),
    [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

}  // namespace
