// The serial line on a pseudo-terminal: when a read returns, and 7E1 in
// software where the port keeps eight data bits.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tools/BaudRate.h"
#include "tools/SerialLine.h"

namespace {

using namespace std::chrono_literals;
using praxtool::SerialLine;

// Plays the device on the master side of a pseudo-terminal while line_, the code under test, holds
// the other side as the host's port. DeviceSends and DeviceReceives act for the device, and Read
// wraps line_.Read, turning its bytes into a string and timing the call if asked. SetUp opens a
// fresh pair for each test, so no bytes or settings carry over.
class SerialLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    // grantpt and unlockpt must both come before the other side is opened, which is refused while
    // it is still locked.
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    std::string error;
    ASSERT_TRUE(line_.Open(ptsname(master_), &error)) << error;
  }
  void TearDown() override {
    line_.Close();
    // TearDown also runs when SetUp failed, so master_ may still be -1 here.
    if (master_ >= 0) close(master_);
  }
  void DeviceSends(const std::string& bytes) { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // Blocks until the host side has written something, so call it only after a write; a failed read
  // gives an empty string.
  std::string DeviceReceives() {
    char buffer[256];
    ssize_t got = read(master_, buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
  }
  std::string Read(size_t maxCount, uint8_t endChar, std::chrono::nanoseconds timeout,
                   std::chrono::nanoseconds* took = nullptr) {
    // maxCount must not exceed these 256 bytes.
    uint8_t buffer[256];
    auto start = std::chrono::steady_clock::now();
    size_t count = line_.Read(buffer, maxCount, endChar, timeout);
    if (took != nullptr) *took = std::chrono::steady_clock::now() - start;
    return std::string(reinterpret_cast<char*>(buffer), count);
  }

  int master_ = -1;
  SerialLine line_;
};

TEST_F(SerialLineTest, ReadStopsAtTheEndCharacterAndLeavesTheRest) {
  DeviceSends("\x06\rNEXT");
  EXPECT_EQ(Read(49, '\r', 5s), "\x06\r");
  EXPECT_EQ(Read(49, 0, 5s), "NEXT");
}

TEST_F(SerialLineTest, ReadStopsAtTheMaximumCount) {
  // 22 bytes are sent and 20 asked for, so the read ends after the second "No Program" and the
  // last "No" stays behind.
  DeviceSends("No ProgramNo ProgramNo");
  EXPECT_EQ(Read(20, 0, 5s), "No ProgramNo Program");
}

TEST_F(SerialLineTest, ALoneAckEndsTheReadAfterAQuietGapNotTheTimeout) {
  DeviceSends("\x06");
  std::chrono::nanoseconds took{};
  EXPECT_EQ(Read(49, '\r', 10s, &took), "\x06");
  EXPECT_LT(took, 5s);
}

TEST_F(SerialLineTest, ReadWaitsForAnAnswerThatComesLater) {
  std::thread device([this] {
    std::this_thread::sleep_for(30ms);
    DeviceSends("\x06\r");
  });
  // A check that returned early here would destroy a thread not yet joined and end the whole
  // program, so this is EXPECT, not ASSERT.
  EXPECT_EQ(Read(49, '\r', 10s), "\x06\r");
  device.join();
}

TEST_F(SerialLineTest, ReadGivesNothingWhenNothingCame) { EXPECT_EQ(Read(49, '\r', 20ms), ""); }

TEST_F(SerialLineTest, SevenEvenIsDoneInSoftwareOnAPseudoTerminal) {
  std::string error;
  ASSERT_TRUE(line_.Configure(praxline::kBoot7E1, &error)) << error;
  EXPECT_TRUE(line_.SoftwareParity());
  // 'N' (0x4E) and 'o' (0x6F) have four and six bits set and go out unchanged; the space (0x20)
  // and 0x02 have one each, so bit 7 is added, giving 0xA0 and 0x82.
  const uint8_t text[] = {'N', 'o', ' ', 0x02};
  ASSERT_TRUE(line_.Write(text, sizeof text));
  // Bit 7 carries the even parity of bits 0 to 6, as a 7E1 frame does.
  EXPECT_EQ(DeviceReceives(), "No\xA0\x82");
  // 0xCE and 0xEF are 'N' and 'o' with bit 7 set, which is the wrong even parity for both: reading
  // strips the bit and does not reject the byte.
  DeviceSends("\xCE\xEF\x06\r");
  EXPECT_EQ(Read(49, '\r', 5s), "No\x06\r");
}

TEST_F(SerialLineTest, EightNoneLeavesEveryBitAlone) {
  std::string error;
  ASSERT_TRUE(line_.Configure({57600, praxline::Framing::k8N1}, &error)) << error;
  EXPECT_FALSE(line_.SoftwareParity());
  const uint8_t bytes[] = {0xFF, 0x00, 0x82};
  ASSERT_TRUE(line_.Write(bytes, sizeof bytes));
  // The length is given because the zero byte would otherwise end the string after 0xFF.
  EXPECT_EQ(DeviceReceives(), std::string("\xFF\x00\x82", 3));
}

TEST_F(SerialLineTest, AnyBaudRateReachesTheOtherSide) {
  // 250000 has no termios speed constant of its own, unlike the other two. Both sides of a
  // pseudo-terminal share their settings, so the master can read back the rate.
  for (uint32_t baud : {9600u, 921600u, 250000u}) {
    std::string error;
    ASSERT_TRUE(line_.Configure({baud, praxline::Framing::k8N1}, &error)) << error;
    EXPECT_EQ(praxtool::GetBaudRate(master_), baud);
  }
}

TEST(SerialLineOpen, ReportsWhyAPortCannotBeUsed) {
  SerialLine line;
  std::string error;
  EXPECT_FALSE(line.Open("/nonexistent/tty", &error));
  EXPECT_NE(error.find("cannot open /nonexistent/tty"), std::string::npos) << error;
  // /dev/null opens without trouble but is no terminal, so this failure comes from a later check
  // than the first one.
  EXPECT_FALSE(line.Open("/dev/null", &error));
  EXPECT_NE(error.find("not a serial port"), std::string::npos) << error;
}

}  // namespace
