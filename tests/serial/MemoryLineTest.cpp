// The serial line's answer rules over an in-memory line on virtual time:
// the same class that drives a tty, with a scripted device on the other
// end, and waits that cost no real time.
#include <gtest/gtest.h>

#include <ostream>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "praxload/SerialPort.h"
#include "praxload/praxload_c.h"
#include "serial/LineHost.h"
#include "serial/MemoryLine.h"
#include "serial/SerialLine.h"

namespace {

using namespace std::chrono_literals;
using praxserial::LineClock;

// Answers that come at given times after the start, and a hang-up.
class ScriptedDevice : public praxload::LinePeer {
 public:
  // Times count from the start and not from now. Calls must come in order of time, since
  // NextInputAt() and HostTake() look at the front of the queue first and never sort it.
  void At(std::chrono::milliseconds when, std::string bytes) { script_.push_back({start_ + when, std::move(bytes)}); }
  void HangUpAt(std::chrono::milliseconds when) { hangUp_ = start_ + when; }

  // Settings and sent bytes share one list, so a test can check their order against each other.
  void HostSetting(const char* setting) override { events.push_back(std::string("line ") + setting); }
  void HostSent(const uint8_t* data, size_t count) override {
    sent.append(reinterpret_cast<const char*>(data), count);
    events.push_back("sent " + std::string(reinterpret_cast<const char*>(data), count));
  }
  // A hang-up counts as input, so that a waiting line wakes for it: with an answer due at 15 ms
  // and a hang-up at 10 ms this gives 10 ms. No value means that nothing more is scripted.
  std::optional<LineClock::time_point> NextInputAt() override {
    if (script_.empty()) return hangUp_;
    return hangUp_ ? std::min(*hangUp_, script_.front().first) : script_.front().first;
  }
  // Joins all answers that are due, up to size, and leaves the rest for the next call. Of 102 due
  // bytes a call with size 49 takes 49 and keeps 53 at the front of the queue.
  size_t HostTake(uint8_t* buffer, size_t size) override {
    size_t count = 0;
    while (!script_.empty() && script_.front().first <= now && count < size) {
      std::string& bytes = script_.front().second;
      const size_t n = std::min(size - count, bytes.size());
      bytes.copy(reinterpret_cast<char*>(buffer) + count, n);
      bytes.erase(0, n);
      count += n;
      // Must come last in the loop, as bytes refers to the entry that is removed here.
      if (bytes.empty()) script_.pop_front();
    }
    return count;
  }
  bool HungUp() override { return hangUp_ && now >= *hangUp_; }

  LineClock::time_point Now() override { return now; }
  // Sets the clock instead of waiting. The max keeps time from running backwards when the moment
  // has already passed.
  void SleepUntil(LineClock::time_point until) override {
    now = std::max(now, until);
    // Runs after the clock has moved, so the hook sees the time at which the sleep ended.
    if (afterSleep) afterSleep();
  }

  // Starts at the clock's zero point, as start_ does, so its distance from there is the time
  // elapsed.
  LineClock::time_point now{};
  std::string sent;
  std::function<void()> afterSleep;  // as if another thread acted meanwhile
  std::vector<std::string> events;

 private:
  const LineClock::time_point start_{};
  std::deque<std::pair<LineClock::time_point, std::string>> script_;
  std::optional<LineClock::time_point> hangUp_;
};

struct ReadCase {
  const char* name;
  std::vector<std::pair<std::chrono::milliseconds, std::string>> answers;
  // With '\r' the read ends at that byte or at a bare ACK; with 0 it ends when the line has been
  // quiet for a while.
  uint8_t endChar;
  std::string read;                   // what one read returns
  std::chrono::milliseconds returned;  // when, in virtual time
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class MemoryLineRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(MemoryLineRead, EndsAsTheAnswerRulesSay) {
  const ReadCase& c = GetParam();
  ScriptedDevice device;
  praxserial::SerialLine line(std::make_unique<praxserial::MemoryLine>(device));
  std::string error;
  ASSERT_TRUE(line.Open("memory", &error)) << error;
  for (const auto& answer : c.answers) device.At(answer.first, answer.second);
  uint8_t buffer[64];
  const size_t count = line.Read(buffer, 49, c.endChar, 2000ms);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), c.read);
  // Compared exactly, which virtual time allows: a read that ends too late fails like one that
  // ends too early.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(device.now - LineClock::time_point{}), c.returned);
}

// The quiet gap is 20 ms. Parts at 5 and 15 ms are joined and the read returns at 15 + 20 = 35 ms.
// With the second part at 40 ms the read has ended at 5 + 20 = 25 ms and returns the first part
// alone. A bare ACK ends the read at 5 ms, without the CR that comes at 500 ms.
INSTANTIATE_TEST_SUITE_P(
    Answers, MemoryLineRead,
    ::testing::Values(
        ReadCase{"NothingWaitsTheWholeTimeout", {}, '\r', "", 2000ms},
        ReadCase{"AckCrEndsAtTheCr", {{5ms, "\x06\r"}}, '\r', "\x06\r", 5ms},
        ReadCase{"ABareAckEndsAtOnce", {{5ms, "\x06"}, {500ms, "\r"}}, '\r', "\x06", 5ms},
        ReadCase{"AHandshakeAnswerIsJoinedAcrossAShortGap",
                 {{5ms, "NOW IN DOW"}, {15ms, "NLOAD MODE"}},
                 0,
                 "NOW IN DOWNLOAD MODE",
                 35ms},
        ReadCase{"AHandshakeAnswerEndsAfterTheQuietGap", {{5ms, "NOW IN"}, {40ms, " DOWNLOAD MODE"}}, 0, "NOW IN", 25ms}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(MemoryLine, AVanishedDeviceFailsTheLineAsHungUp) {
  ScriptedDevice device;
  praxserial::SerialLine line(std::make_unique<praxserial::MemoryLine>(device));
  std::string error;
  ASSERT_TRUE(line.Open("memory", &error)) << error;
  const uint8_t packet[] = {1, 2, 3};
  ASSERT_TRUE(line.Write(packet, sizeof packet));
  EXPECT_EQ(device.sent, "\x01\x02\x03");
  device.HangUpAt(10ms);
  uint8_t buffer[64];
  // A read on a vanished device returns 0, just as a timeout does; Failed() tells the two apart.
  EXPECT_EQ(line.Read(buffer, 49, '\r', 2000ms), 0u);
  EXPECT_TRUE(line.Failed());
  EXPECT_EQ(line.FailureText(), "memory: hung up");
  // The failure lasts: a later write is refused too.
  EXPECT_FALSE(line.Write(packet, sizeof packet));
}

// The downloader as the line side sees it, set by hand.
struct FakeDownloader : praxserial::DownloaderView {
  const char* BootModeParameters() const override { return boot; }
  const char* DownloadBaudrate() const override { return rate; }
  int Phase() const override { return phase; }
  bool CancelPending() const override { return cancelled; }
  void PortFailed() override { portFailed = true; }
  const char* boot = "9600,8,N,1";
  const char* rate = "115200";
  int phase = PRAXLOAD_PHASE_IDLE;
  bool cancelled = false;
  bool portFailed = false;
};

class LineHostOnMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(line_.Open("memory", &error)) << error;
    // The host keeps looking at this object, so a test changes the phase, the rate or a cancel by
    // setting its fields.
    host_.Serve(&downloader_);
    // Drops what opening the line reported, so the list begins with the test's own steps.
    device_.events.clear();
  }
  // maxCount must not exceed the 128 bytes of the buffer. A negative result is turned into an
  // empty string.
  std::string Receive(uint32_t maxCount, uint8_t endChar) {
    uint8_t buffer[128];
    const int32_t count = host_.Receive(buffer, maxCount, endChar);
    return std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(std::max(count, 0)));
  }
  std::chrono::milliseconds Now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(device_.now - LineClock::time_point{});
  }

  // The order of these members matters: the line is built on the device and the host on the line.
  ScriptedDevice device_;
  praxserial::SerialLine line_{std::make_unique<praxserial::MemoryLine>(device_)};
  praxserial::LineHost host_{line_};
  FakeDownloader downloader_;
};

TEST_F(LineHostOnMemory, OneTableTurnsADriverModeIntoALineSetting) {
  struct Case {
    const char* boot;
    const char* rate;
    int mode;
    std::string setting;
  };
  // Boot mode takes the boot parameters as they are. Download mode takes the rate alone and sets
  // 8,N,1 with it, even after a boot setting of 7,E,1.
  const Case cases[] = {
      {"9600,8,N,1", "115200", PRAXLOAD_MODE_BOOT, "9600,8,N,1"},
      {"9600,7,E,1", "115200", PRAXLOAD_MODE_BOOT, "9600,7,E,1"},
      {"9600,7,E,1", "921600", PRAXLOAD_MODE_DOWNLOAD, "921600,8,N,1"},
      {"9600,8,N,1", "57600", PRAXLOAD_MODE_DOWNLOAD, "57600,8,N,1"},
  };
  for (const Case& c : cases) {
    downloader_.boot = c.boot;
    downloader_.rate = c.rate;
    host_.SetDriverMode(c.mode);
    EXPECT_EQ(praxline::ToString(line_.Setting()), c.setting) << c.boot << " " << c.rate << " " << c.mode;
  }
}

TEST_F(LineHostOnMemory, ADownloadStartsAtTheBootSettingWhateverTheLastOneLeft) {
  downloader_.phase = PRAXLOAD_PHASE_TRANSFER;
  host_.SetDriverMode(PRAXLOAD_MODE_DOWNLOAD);
  const uint8_t last[] = {0x5A, 0, 0, 0, 0};
  host_.Send(last, sizeof last);
  // No driver mode is set here. The change of phase alone must make the next Send() go back to
  // 9600,8,N,1 before the command leaves.
  downloader_.phase = PRAXLOAD_PHASE_HANDSHAKE;
  const std::string command = "DL(4,115200)";
  host_.Send(reinterpret_cast<const uint8_t*>(command.data()), static_cast<uint32_t>(command.size()));
  host_.SetDriverMode(PRAXLOAD_MODE_DOWNLOAD);
  const uint8_t stx[] = {0x82};
  host_.SetDriverMode(PRAXLOAD_MODE_BOOT);
  host_.Send(stx, sizeof stx);
  // The explicit length 10, 5 for "sent " and 5 for the packet, is needed because the packet holds
  // zero bytes that would end the literal early.
  EXPECT_EQ(device_.events, (std::vector<std::string>{"line 115200,8,N,1", std::string("sent \x5A\0\0\0\0", 10),
                                                      "line 9600,8,N,1", "sent DL(4,115200)", "line 115200,8,N,1",
                                                      "line 9600,8,N,1", "sent \x82"}));
}

TEST_F(LineHostOnMemory, ACancelEndsAWaitForAnAnswerWithinASlice) {
  downloader_.phase = PRAXLOAD_PHASE_TRANSFER;
  const uint8_t packet[] = {1, 2, 3};
  host_.Send(packet, sizeof packet);
  // The cancel comes 300 ms into the 2 s wait, from another thread as it
  // were: the device's clock raises it.
  device_.afterSleep = [this] {
    // Called after each virtual sleep. If Receive() slept through its 2 s in one go, the cancel
    // would be seen at 2000 ms and the upper bound below would fail.
    if (Now() >= std::chrono::milliseconds(300)) downloader_.cancelled = true;
  };
  uint8_t buffer[64];
  EXPECT_EQ(host_.Receive(buffer, 49, '\r'), 0);
  EXPECT_GE(Now(), std::chrono::milliseconds(300));
  EXPECT_LE(Now(), std::chrono::milliseconds(300) + praxserial::kCancelSlice);
}

TEST_F(LineHostOnMemory, AnAnswerNeverExceedsTheCountAskedFor) {
  downloader_.phase = PRAXLOAD_PHASE_TRANSFER;
  // 102 bytes are due at once and the first 49 hold no end character, so the count alone ends the
  // read.
  device_.At(std::chrono::milliseconds(1), std::string(100, 'x') + "\x06\r");
  EXPECT_EQ(Receive(49, '\r'), std::string(49, 'x'));
}

TEST_F(LineHostOnMemory, AFailedLineEndsTheOperationAsAPortFailure) {
  downloader_.phase = PRAXLOAD_PHASE_ERASE;
  device_.HangUpAt(std::chrono::milliseconds(5));
  EXPECT_EQ(Receive(49, '\r'), "");
  // Receive() returns nothing, as for a silent device, so the host must tell the downloader
  // separately that the port has failed.
  EXPECT_TRUE(downloader_.portFailed);
  EXPECT_EQ(host_.Message(), "memory: hung up");
  EXPECT_LE(Now(), std::chrono::milliseconds(5) + praxserial::kCancelSlice);
}

}  // namespace

namespace {

// The public face over a host's own peer: the same line, and a port name
// after it opens the named port, not the peer again.
TEST(SerialPortOnAPeer, CarriesTheLineAndGivesWayToANamedPort) {
  // The peer is declared before the port and so outlives it.
  ScriptedDevice device;
  praxload::SerialPort port;
  ASSERT_EQ(port.Open(device), PRAXLOAD_OK) << port.Message();
  EXPECT_STREQ(port.SettingText(), "9600,8,N,1");
  const uint8_t packet[] = {1, 2, 3};
  ASSERT_TRUE(port.Send(packet, sizeof packet));
  EXPECT_EQ(device.sent, "\x01\x02\x03");
  device.At(5ms, "\x06\r");
  uint8_t buffer[8];
  EXPECT_EQ(port.Receive(buffer, sizeof buffer, '\r'), 2);
  // Counted from the start: the answer was read at 5 ms, so the device vanishes 5 ms later.
  device.HangUpAt(10ms);
  EXPECT_EQ(port.Receive(buffer, sizeof buffer, '\r'), 0);
  EXPECT_TRUE(port.Failed());
  EXPECT_STREQ(port.Message(), "in-process line: hung up");

  EXPECT_EQ(port.Open("/nonexistent/ttyPRAX"), PRAXLOAD_PORT_CANNOT_OPEN);
  EXPECT_NE(std::string(port.Message()).find("/nonexistent/ttyPRAX"), std::string::npos) << port.Message();
  // The failed open must not leave the port on the earlier peer.
  EXPECT_FALSE(port.IsOpen());
}

}  // namespace
