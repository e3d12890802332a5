// libPraxLoadSerial's C interface on a pseudo-terminal: what opens, what is
// refused and with which code, and that a refused host leaves the port
// alone.
#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "praxload/serial.h"
#include "platform/BaudRate.h"

namespace {

class SerialInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Non-blocking, so that DeviceReceived returns an empty string when nothing was sent instead
    // of waiting.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    path_ = ptsname(master_);
  }
  void TearDown() override {
    // Also runs with line_ null, when a test opened nothing or had its open refused.
    praxload_serial_close(line_);
    if (master_ >= 0) close(master_);
  }
  // What reached the device side so far.
  std::string DeviceReceived() {
    char buffer[256];
    ssize_t got = read(master_, buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
  }

  int master_ = -1;
  std::string path_;
  praxload_serial* line_ = nullptr;
};

TEST_F(SerialInterfaceTest, OpensAPortForOneHostAtATime) {
  ASSERT_EQ(praxload_serial_open(path_.c_str(), &line_), PRAXLOAD_OK);
  ASSERT_NE(line_, nullptr);
  // The same process, as root here: the lock holds where the driver's
  // exclusive mode lets root through.
  praxload_serial* second = reinterpret_cast<praxload_serial*>(&master_);
  EXPECT_EQ(praxload_serial_open(path_.c_str(), &second), PRAXLOAD_PORT_BUSY);
  // second started as a non-null pointer, so null here shows that the refused open wrote to it.
  EXPECT_EQ(second, nullptr);
  praxload_serial_close(line_);
  // Without this reset, a failing reopen that left line_ alone would make TearDown close the same
  // line twice.
  line_ = nullptr;
  EXPECT_EQ(praxload_serial_open(path_.c_str(), &line_), PRAXLOAD_OK);
}

TEST_F(SerialInterfaceTest, ABusyPortIsLeftAsItIs) {
  ASSERT_EQ(praxload_serial_open(path_.c_str(), &line_), PRAXLOAD_OK);
  praxload_downloader* downloader = praxload_serial_downloader_new(line_, nullptr);
  ASSERT_NE(downloader, nullptr);
  ASSERT_EQ(praxload_set_download_baudrate(downloader, "921600"), PRAXLOAD_OK);
  praxload::platform::PortSettings before{};
  ASSERT_TRUE(praxload::platform::ReadPortSettings(master_, &before));
  praxload_serial* second = nullptr;
  ASSERT_EQ(praxload_serial_open(path_.c_str(), &second), PRAXLOAD_PORT_BUSY);
  praxload::platform::PortSettings after{};
  ASSERT_TRUE(praxload::platform::ReadPortSettings(master_, &after));
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  EXPECT_EQ(DeviceReceived(), "");
  praxload_downloader_free(downloader);
}

// Each way another program can hold the port makes it busy on its own: the
// driver's exclusive mode, and a lock without it (which root passes the
// mode for). A plain open by another process with neither (cat PORT &)
// opens with a warning that names it.
TEST_F(SerialInterfaceTest, APortHeldByAnotherProgramIsBusy) {
  struct Case {
    const char* name;
    bool exclusive;
    bool lock;
    bool otherProcess;
    praxload_result result;
    const char* says;
  };
  const Case cases[] = {
      {"ExclusiveMode", true, false, false, PRAXLOAD_PORT_BUSY, "is busy: another program holds it"},
      {"LockOnly", false, true, false, PRAXLOAD_PORT_BUSY, "is busy: another program holds it"},
      {"OpenInAnotherProcess", false, false, true, PRAXLOAD_OK, "is open in another program without a lock (pid "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int other = -1;
    pid_t child = -1;
    if (c.otherProcess) {
      int ready[2];
      ASSERT_EQ(pipe(ready), 0);
      child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Only the slave, as a reader of the port would have it.
        close(master_);
        const int fd = open(path_.c_str(), O_RDONLY | O_NOCTTY);
        (void)!write(ready[1], fd >= 0 ? "y" : "n", 1);
        pause();
        _exit(0);
      }
      char opened = 0;
      ASSERT_EQ(read(ready[0], &opened, 1), 1);
      close(ready[0]);
      close(ready[1]);
      ASSERT_EQ(opened, 'y');
    } else {
      other = open(path_.c_str(), O_RDWR | O_NOCTTY);
      ASSERT_GE(other, 0);
      if (c.exclusive) {
        ASSERT_EQ(ioctl(other, TIOCEXCL), 0);
      }
      if (c.lock) {
        ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
      }
    }
    char message[256] = "";
    EXPECT_EQ(praxload_serial_open_with_message(path_.c_str(), &line_, message, sizeof message), c.result);
    EXPECT_EQ(line_ != nullptr, c.result == PRAXLOAD_OK);
    EXPECT_EQ(std::string(message).rfind(path_ + " " + c.says, 0), 0u) << message;
    praxload_serial_close(line_);
    line_ = nullptr;
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    if (other >= 0) {
      // The mode outlives the descriptor while the master is open.
      ioctl(other, TIOCNXCL);
      close(other);
    }
  }
}

TEST(SerialInterface, RefusesWhatIsNoPort) {
  praxload_serial* line = nullptr;
  EXPECT_EQ(praxload_serial_open("/nonexistent/tty", &line), PRAXLOAD_PORT_CANNOT_OPEN);
  // /dev/null can be opened but is no terminal. It gets the same code as a missing path, while a
  // null argument gets a code of its own.
  EXPECT_EQ(praxload_serial_open("/dev/null", &line), PRAXLOAD_PORT_CANNOT_OPEN);
  EXPECT_EQ(line, nullptr);
  EXPECT_EQ(praxload_serial_open(nullptr, &line), PRAXLOAD_INVALID_ARGUMENT);
  EXPECT_EQ(praxload_serial_open("/dev/null", nullptr), PRAXLOAD_INVALID_ARGUMENT);
  EXPECT_EQ(praxload_serial_downloader_new(nullptr, nullptr), nullptr);
  praxload_serial_close(nullptr);
}

}  // namespace
