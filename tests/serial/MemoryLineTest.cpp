// The serial line's answer rules over an in-memory line on virtual time:
// the same class that drives a tty, with a scripted device on the other
// end, and waits that cost no real time.
#include <gtest/gtest.h>

#include <ostream>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "serial/MemoryLine.h"
#include "serial/SerialLine.h"

namespace {

using namespace std::chrono_literals;
using praxserial::LineClock;

// Answers that come at given times after the start, and a hang-up.
class ScriptedDevice : public praxserial::LinePeer {
 public:
  void At(std::chrono::milliseconds when, std::string bytes) { script_.push_back({start_ + when, std::move(bytes)}); }
  void HangUpAt(std::chrono::milliseconds when) { hangUp_ = start_ + when; }

  void HostSetting(praxline::LineSetting setting) override { settings.push_back(setting); }
  void HostSent(const uint8_t* data, size_t count) override { sent.append(reinterpret_cast<const char*>(data), count); }
  std::optional<LineClock::time_point> NextInputAt() override {
    if (script_.empty()) return hangUp_;
    return hangUp_ ? std::min(*hangUp_, script_.front().first) : script_.front().first;
  }
  size_t HostTake(uint8_t* buffer, size_t size) override {
    size_t count = 0;
    while (!script_.empty() && script_.front().first <= now && count < size) {
      std::string& bytes = script_.front().second;
      const size_t n = std::min(size - count, bytes.size());
      bytes.copy(reinterpret_cast<char*>(buffer) + count, n);
      bytes.erase(0, n);
      count += n;
      if (bytes.empty()) script_.pop_front();
    }
    return count;
  }
  bool HungUp() override { return hangUp_ && now >= *hangUp_; }

  praxserial::LineTime Time() {
    return {[this] { return now; }, [this](LineClock::time_point until) { now = std::max(now, until); }};
  }

  LineClock::time_point now{};
  std::string sent;
  std::vector<praxline::LineSetting> settings;

 private:
  const LineClock::time_point start_{};
  std::deque<std::pair<LineClock::time_point, std::string>> script_;
  std::optional<LineClock::time_point> hangUp_;
};

struct ReadCase {
  const char* name;
  std::vector<std::pair<std::chrono::milliseconds, std::string>> answers;
  uint8_t endChar;
  std::string read;                   // what one read returns
  std::chrono::milliseconds returned;  // when, in virtual time
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class MemoryLineRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(MemoryLineRead, EndsAsTheAnswerRulesSay) {
  const ReadCase& c = GetParam();
  ScriptedDevice device;
  praxserial::SerialLine line(std::make_unique<praxserial::MemoryLine>(device, device.Time()));
  std::string error;
  ASSERT_TRUE(line.Open("memory", &error)) << error;
  for (const auto& answer : c.answers) device.At(answer.first, answer.second);
  uint8_t buffer[64];
  const size_t count = line.Read(buffer, 49, c.endChar, 2000ms);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), c.read);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(device.now - LineClock::time_point{}), c.returned);
}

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
  praxserial::SerialLine line(std::make_unique<praxserial::MemoryLine>(device, device.Time()));
  std::string error;
  ASSERT_TRUE(line.Open("memory", &error)) << error;
  const uint8_t packet[] = {1, 2, 3};
  ASSERT_TRUE(line.Write(packet, sizeof packet));
  EXPECT_EQ(device.sent, "\x01\x02\x03");
  device.HangUpAt(10ms);
  uint8_t buffer[64];
  EXPECT_EQ(line.Read(buffer, 49, '\r', 2000ms), 0u);
  EXPECT_TRUE(line.Failed());
  EXPECT_EQ(line.FailureText(), "memory: hung up");
  EXPECT_FALSE(line.Write(packet, sizeof packet));
}

}  // namespace
