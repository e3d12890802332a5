// The serial line on a pseudo-terminal: when a read returns, 7E1 in
// software where the port keeps eight data bits, the port left as it was
// found, and a port that fails.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/BaudRate.h"
#include "serial/SerialLine.h"

namespace {

using namespace std::chrono_literals;
using praxserial::SerialLine;

// Each test runs on one pseudo-terminal with three descriptors: master_ plays the device, line_ is
// the port under test, and observer_ is a second opening of the slave that sees settings and
// exclusive mode from outside. SetUp records found_ before it opens line_, and PortAsFound later
// compares the port with that record. Tests feed bytes in with DeviceSends, fetch them through
// Read, and look at what line_.Write put out with DeviceReceives.
class SerialLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    path_ = ptsname(master_);
    // Held open beside the line, as a terminal or another program would:
    // the port's state outlives the line's descriptor.
    observer_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(observer_, 0);
    // Settings a user made before the run: cooked, echoing, 19200.
    termios user{};
    ASSERT_EQ(tcgetattr(observer_, &user), 0);
    user.c_lflag |= ICANON | ECHO;
    cfsetispeed(&user, B19200);
    cfsetospeed(&user, B19200);
    ASSERT_EQ(tcsetattr(observer_, TCSANOW, &user), 0);
    // The record has to be taken after the user's settings are in place and before Open, which
    // changes them.
    ASSERT_TRUE(praxload::platform::ReadPortSettings(observer_, &found_));
    std::string error;
    // Open comes last because it takes exclusive use: without root, an observer_ opened after it
    // would be refused.
    ASSERT_TRUE(line_.Open(path_, &error)) << error;
  }
  void TearDown() override {
    line_.Close();
    if (observer_ >= 0) close(observer_);
    if (master_ >= 0) close(master_);
  }
  // Compares the whole structure byte by byte, so one differing field is enough; a port whose
  // settings cannot be read also counts as changed.
  bool PortAsFound() {
    praxload::platform::PortSettings now{};
    return praxload::platform::ReadPortSettings(observer_, &now) && std::memcmp(&now, &found_, sizeof now) == 0;
  }
  // Asked through observer_, since the mode belongs to the terminal and not to the descriptor that
  // set it.
  bool Exclusive() {
    int exclusive = -1;
    return ioctl(observer_, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
  }
  // A failed ASSERT_EQ leaves just this helper, and the test goes on. A literal passed here ends
  // at its first zero byte.
  void DeviceSends(const std::string& bytes) { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // master_ blocks in this fixture, so call this after something was written; with nothing pending
  // it would wait.
  std::string DeviceReceives() {
    char buffer[256];
    ssize_t got = read(master_, buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
  }
  // The buffer holds 256 bytes, so maxCount must not exceed that. An endChar of 0 means that no
  // character ends the read.
  std::string Read(size_t maxCount, uint8_t endChar, std::chrono::nanoseconds timeout,
                   std::chrono::nanoseconds* took = nullptr) {
    uint8_t buffer[256];
    auto start = std::chrono::steady_clock::now();
    size_t count = line_.Read(buffer, maxCount, endChar, timeout);
    if (took != nullptr) *took = std::chrono::steady_clock::now() - start;
    return std::string(reinterpret_cast<char*>(buffer), count);
  }

  int master_ = -1;
  int observer_ = -1;
  std::string path_;
  praxload::platform::PortSettings found_{};
  SerialLine line_;
};

TEST_F(SerialLineTest, ReadStopsAtTheEndCharacterAndLeavesTheRest) {
  DeviceSends("\x06\rNEXT");
  EXPECT_EQ(Read(49, '\r', 5s), "\x06\r");
  EXPECT_EQ(Read(49, 0, 5s), "NEXT");
}

TEST_F(SerialLineTest, ReadStopsAtTheMaximumCount) {
  DeviceSends("No ProgramNo ProgramNo");
  // 22 bytes were sent; the count of 20 cuts the read before the last "No".
  EXPECT_EQ(Read(20, 0, 5s), "No ProgramNo Program");
}

TEST_F(SerialLineTest, ALoneAckEndsTheReadWithoutItsEndCharacter) {
  DeviceSends("\x06");
  std::chrono::nanoseconds took{};
  EXPECT_EQ(Read(49, '\r', 10s, &took), "\x06");
  // Far below the 10 s timeout, so the lone 0x06 must have ended the read, not the clock.
  EXPECT_LT(took, 5s);
}

TEST_F(SerialLineTest, AnEndCharacterThatStragglesBehindItsAnswerIsNotTheNextAnswer) {
  const uint8_t packet[] = {'P', 'K', 'T'};
  // It has come before the next packet goes out.
  DeviceSends("\x06");
  EXPECT_EQ(Read(49, '\r', 5s), "\x06");
  DeviceSends("\r");
  // The late '\r' is already waiting when this packet goes out. The next read gives "\x15" alone,
  // so the straggler has been dropped by then.
  ASSERT_TRUE(line_.Write(packet, sizeof packet));
  EXPECT_EQ(DeviceReceives(), "PKT");
  DeviceSends("\x15");
  EXPECT_EQ(Read(49, '\r', 5s), "\x15");
  // It comes only after the next packet went out, right before its answer.
  ASSERT_TRUE(line_.Write(packet, sizeof packet));
  DeviceSends("\r\x06\r");
  // Taken as an end character, the leading '\r' would end this read with no answer in it. It is
  // skipped, and the second '\r' ends the read.
  EXPECT_EQ(Read(49, '\r', 5s), "\x06\r");
  // A device that never sends the end character loses nothing.
  DeviceSends("\x06");
  EXPECT_EQ(Read(49, '\r', 5s), "\x06");
  ASSERT_TRUE(line_.Write(packet, sizeof packet));
  DeviceSends("\x06");
  EXPECT_EQ(Read(49, '\r', 5s), "\x06");
}

TEST_F(SerialLineTest, ReadWaitsForAnAnswerThatComesLater) {
  std::thread device([this] {
    std::this_thread::sleep_for(30ms);
    DeviceSends("\x06\r");
  });
  EXPECT_EQ(Read(49, '\r', 10s), "\x06\r");
  device.join();
}

// An adapter hands a handshake answer over in bursts; the library looks
// for it in one read, so a read without an end character bridges the gap.
TEST_F(SerialLineTest, AnAnswerWithoutEndCharacterIsReadWholeAcrossABurstGap) {
  std::string error;
  ASSERT_TRUE(line_.Configure({115200, praxline::Framing::k8N1}, &error)) << error;
  std::thread device([this] {
    DeviceSends("NOW IN ");
    std::this_thread::sleep_for(3ms);
    DeviceSends("DOWNLOAD MODE");
  });
  // The text has 20 bytes, so neither the count of 50 nor an end character ends this read; giving
  // up at the 3 ms gap would yield just "NOW IN ".
  EXPECT_EQ(Read(50, 0, 5s), "NOW IN DOWNLOAD MODE");
  device.join();
}

// With nothing sent, the timeout is what ends the read, and it shows as a count of 0.
TEST_F(SerialLineTest, ReadGivesNothingWhenNothingCame) { EXPECT_EQ(Read(49, '\r', 20ms), ""); }

TEST_F(SerialLineTest, SevenEvenIsDoneInSoftwareOnAPseudoTerminal) {
  std::string error;
  ASSERT_TRUE(line_.Configure(praxline::kBoot7E1, &error)) << error;
  EXPECT_TRUE(line_.SoftwareParity());
  // 'N' (0x4E, four ones) and 'o' (0x6F, six ones) are even already and go out unchanged; 0x20 and
  // 0x02 have a single one each, so bit 7 is set and they become 0xA0 and 0x82.
  const uint8_t text[] = {'N', 'o', ' ', 0x02};
  ASSERT_TRUE(line_.Write(text, sizeof text));
  // Bit 7 carries the even parity of bits 0 to 6, as a 7E1 frame does.
  EXPECT_EQ(DeviceReceives(), "No\xA0\x82");
  // 0xCE and 0xEF are 'N' and 'o' with bit 7 set, which makes their parity odd. They still arrive
  // as "No": reading strips bit 7 and does not reject a wrong parity.
  DeviceSends("\xCE\xEF\x06\r");
  EXPECT_EQ(Read(49, '\r', 5s), "No\x06\r");
}

TEST_F(SerialLineTest, EightNoneLeavesEveryBitAlone) {
  std::string error;
  ASSERT_TRUE(line_.Configure({57600, praxline::Framing::k8N1}, &error)) << error;
  EXPECT_FALSE(line_.SoftwareParity());
  const uint8_t bytes[] = {0xFF, 0x00, 0x82};
  ASSERT_TRUE(line_.Write(bytes, sizeof bytes));
  // The explicit length of 3 keeps the zero byte and what follows it in the expected string.
  EXPECT_EQ(DeviceReceives(), std::string("\xFF\x00\x82", 3));
}

TEST_F(SerialLineTest, AnyBaudRateReachesTheOtherSide) {
  // 250000 has no B constant in termios, so it covers rates outside the standard table.
  for (uint32_t baud : {9600u, 921600u, 250000u}) {
    std::string error;
    ASSERT_TRUE(line_.Configure({baud, praxline::Framing::k8N1}, &error)) << error;
    EXPECT_EQ(praxload::platform::GetBaudRate(master_), baud);
  }
}

TEST_F(SerialLineTest, ClosePutsThePortBackAsItWasFound) {
  EXPECT_TRUE(Exclusive());
  EXPECT_FALSE(PortAsFound());
  std::string error;
  // Two changes in a row: Close has to return to the settings found at Open, not to those before
  // the latest Configure.
  ASSERT_TRUE(line_.Configure({921600, praxline::Framing::k8N1}, &error)) << error;
  ASSERT_TRUE(line_.Configure(praxline::kBoot7E1, &error)) << error;
  const uint8_t bytes[] = {'x'};
  ASSERT_TRUE(line_.Write(bytes, sizeof bytes));
  line_.Close();
  EXPECT_TRUE(PortAsFound());
  EXPECT_FALSE(Exclusive());
  // Open again: the same again.
  ASSERT_TRUE(line_.Open(path_, &error)) << error;
  EXPECT_TRUE(Exclusive());
  line_.Close();
  EXPECT_TRUE(PortAsFound());
  EXPECT_FALSE(Exclusive());
}

TEST_F(SerialLineTest, APseudoTerminalHasNoLowLatencyMode) {
  EXPECT_EQ(line_.LowLatencyMode(), praxserial::LowLatency::kUnavailable);
}

// A process that opens the port, sets a download rate and waits to be
// signalled; its handler puts the port back and ends the process.
void OnSignalRestoreAndExit(int) {
  // RestoreAll is static, so the handler needs no pointer to the line. _exit runs no destructors,
  // which leaves the restoring to this call.
  SerialLine::RestoreAll();
  _exit(0);
}

TEST_F(SerialLineTest, ASignalHandlerPutsThePortBackBeforeTheProcessEnds) {
  // Frees the port for the child, which could otherwise be refused by the fixture's own line.
  line_.Close();
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Installed before the ready byte is sent, so the parent's signal cannot meet the default
      // action.
      std::signal(signal, &OnSignalRestoreAndExit);
      SerialLine line;
      std::string error;
      if (!line.Open(path_, &error) || !line.Configure({921600, praxline::Framing::k8N1}, &error)) _exit(3);
      char byte = 'r';
      if (write(ready[1], &byte, 1) != 1) _exit(4);
      for (;;) pause();
    }
    // With the parent's write end closed, a child that exits early causes end of file, and the
    // read below returns 0 instead of blocking.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    EXPECT_FALSE(PortAsFound());
    EXPECT_TRUE(Exclusive());
    kill(child, signal);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Exit code 0 comes from the handler alone; a child ended by the signal itself would fail
    // WIFEXITED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "signal " << signal;
    EXPECT_TRUE(PortAsFound()) << "signal " << signal;
    EXPECT_FALSE(Exclusive()) << "signal " << signal;
  }
}

// Opens path as user in a child process: 0 when it opened, 1 when busy.
int OpenAsUser(const std::string& path, uid_t uid, gid_t gid) {
  pid_t child = fork();
  if (child == 0) {
    // The group goes first: once setuid has given up root, setgid would no longer be permitted.
    if (setgid(gid) != 0 || setuid(uid) != 0) _exit(9);
    SerialLine line;
    std::string error;
    if (line.Open(path, &error)) _exit(0);
    // Keeps a busy port (1) apart from other failures to open (2), so the caller cannot mistake
    // one for the other.
    _exit(error.find("busy") != std::string::npos ? 1 : 2);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SerialLineTest, AnotherUserCanUseThePortOnceTheLineIsClosed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a user and to run as it";
  const char* name = "praxload-line-test";
  if (getpwnam(name) == nullptr) {
    ASSERT_EQ(std::system((std::string("useradd --no-create-home --shell /usr/sbin/nologin ") + name).c_str()), 0);
  }
  const passwd* user = getpwnam(name);
  ASSERT_NE(user, nullptr);
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  // Opens the permission bits to everyone, so that exclusive use is what can refuse the other
  // user.
  ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
  EXPECT_EQ(OpenAsUser(path_, uid, gid), 1) << "exclusive use while the line is open";
  line_.Close();
  EXPECT_EQ(OpenAsUser(path_, uid, gid), 0) << "exclusive use left behind";
}

TEST_F(SerialLineTest, AHangUpIsStickyAndNamed) {
  std::thread device([this] {
    std::this_thread::sleep_for(30ms);
    close(master_);
    // Keeps TearDown from closing the same descriptor number a second time.
    master_ = -1;
  });
  std::chrono::nanoseconds took{};
  EXPECT_EQ(Read(49, '\r', 10s, &took), "");
  device.join();
  EXPECT_LT(took, 5s);
  ASSERT_TRUE(line_.Failed());
  const std::string text = line_.FailureText();
  EXPECT_EQ(text.rfind(path_ + ": ", 0), 0u) << text;
  // Either wording is accepted, as the hang-up may show as a failed read or as a hang-up event.
  EXPECT_TRUE(text.find("Input/output error") != std::string::npos || text.find("hung up") != std::string::npos)
      << text;
  // From now on at once, whatever the timeout.
  EXPECT_EQ(Read(49, '\r', 10s, &took), "");
  EXPECT_LT(took, 1s);
  const uint8_t bytes[] = {'x'};
  EXPECT_FALSE(line_.Write(bytes, sizeof bytes));
  std::string error;
  EXPECT_FALSE(line_.Configure(praxline::kBoot8N1, &error));
  // The first failure's text is kept and repeated word for word by later calls.
  EXPECT_EQ(error, text);
}

TEST(SerialLineOpen, ReportsWhyAPortCannotBeUsed) {
  SerialLine line;
  std::string error;
  EXPECT_FALSE(line.Open("/nonexistent/tty", &error));
  EXPECT_NE(error.find("cannot open /nonexistent/tty"), std::string::npos) << error;
  // /dev/null does open, so this reaches the check for a terminal, past the failure tested above.
  EXPECT_FALSE(line.Open("/dev/null", &error));
  EXPECT_NE(error.find("not a serial port"), std::string::npos) << error;
}

}  // namespace
