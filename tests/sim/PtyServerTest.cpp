// The pty server against a host on the slave side, with the server held
// back at will: which setting the host's bytes are taken as sent at must
// not hang on when the server gets to read them.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sim/PtyServer.h"

namespace praxsim {
namespace {

volatile sig_atomic_t stopServer = 0;
void OnStop(int) { stopServer = 1; }

const char kCommand[] = "DL(4,115200)";
const auto kPatience = std::chrono::seconds(10);

struct SentAtCase {
  const char* name;
  speed_t from;  // the host's setting the server has seen
  speed_t to;
  // The server is held back from the host's first step until after its
  // second: it finds the change and the command both waiting.
  bool heldBack;
  bool commandFirst;  // the command, then the change; else the other way
  std::string heard;
  uint32_t takenAtBaud;
  bool answered;  // "NOW IN DOWNLOAD MODE" reaches the host
};

void PrintTo(const SentAtCase& c, std::ostream* os) { *os << c.name; }

class PtyServerSentAtTest : public ::testing::TestWithParam<SentAtCase> {
 protected:
  void SetUp() override {
    stopServer = 0;
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigaction(SIGUSR2, &action, &oldAction_);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &blocked, &oldMask_);

    PtyServerOptions options;
    options.device.noProgramIntervalMs = 20;
    options.beforeReadingHost = [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!hold_) return;
      parked_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !hold_; });
    };
    options.hostLineTaken = [this](LineSetting setting) {
      std::lock_guard<std::mutex> lock(mutex_);
      taken_ = setting;
      changed_.notify_all();
    };
    options.deviceHeard = [this](const std::string& heard, LineSetting sentAt) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (heard_) return;
      heard_ = heard;
      heardAt_ = sentAt;
      changed_.notify_all();
    };
    server_ = std::make_unique<PtyServer>(options);
    std::string error;
    ASSERT_TRUE(server_->Open(&error)) << error;
    sigset_t wake;
    sigemptyset(&wake);
    thread_ = std::thread([this, wake] { server_->Run(&stopServer, &reset_, wake); });
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  }

  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hold_ = false;
      changed_.notify_all();
    }
    if (host_ >= 0) ::close(host_);
    if (thread_.joinable()) {
      pthread_kill(thread_.native_handle(), SIGUSR2);
      thread_.join();
    }
    sigaction(SIGUSR2, &oldAction_, nullptr);
  }

  template <typename Done>
  bool WaitFor(Done done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, done);
  }

  void SetBaud(speed_t speed) {
    termios settings{};
    ASSERT_EQ(tcgetattr(host_, &settings), 0);
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    ASSERT_EQ(tcsetattr(host_, TCSANOW, &settings), 0);
  }

  // Reads the slave until text arrives or the patience runs out.
  bool Hears(const std::string& text) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (got.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{host_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      char buffer[256];
      ssize_t n = ::read(host_, buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  std::unique_ptr<PtyServer> server_;
  std::thread thread_;
  volatile sig_atomic_t reset_ = 0;
  struct sigaction oldAction_ {};
  sigset_t oldMask_{};
  int host_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool parked_ = false;
  std::optional<LineSetting> taken_;
  std::optional<std::string> heard_;
  LineSetting heardAt_{};
};

TEST_P(PtyServerSentAtTest, HostBytesAreTakenAtTheSettingTheyWereSentAt) {
  const SentAtCase& c = GetParam();
  // The slave is raw at 9600 with EXTPROC from the server: the host opens
  // it and sets nothing more than its steps, so that nothing else reaches
  // the server.
  host_ = ::open(server_->Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(host_, 0);
  ASSERT_TRUE(WaitFor([this] { return taken_.has_value(); })) << "the server never saw the host";
  if (c.from != B9600) {
    SetBaud(c.from);
    ASSERT_TRUE(WaitFor([this] { return taken_->baud != 9600; })) << "the first change was never taken";
  }
  const auto write = [this] {
    ASSERT_EQ(::write(host_, kCommand, sizeof kCommand - 1), static_cast<ssize_t>(sizeof kCommand - 1));
  };
  if (c.heldBack) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hold_ = true;
    }
    if (c.commandFirst) {
      write();
      ASSERT_TRUE(WaitFor([this] { return parked_; })) << "the server never came to read";
      SetBaud(c.to);  // the turnaround is over
    } else {
      SetBaud(c.to);
      write();
      ASSERT_TRUE(WaitFor([this] { return parked_; })) << "the server never came to read";
    }
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  } else {
    SetBaud(c.to);
    const uint32_t baud = c.takenAtBaud;
    ASSERT_TRUE(WaitFor([this, baud] { return taken_->baud == baud; })) << "the change was never taken";
    write();
  }
  ASSERT_TRUE(WaitFor([this] { return heard_.has_value(); })) << "the device was never fed";
  EXPECT_EQ(*heard_, c.heard);
  EXPECT_EQ(heardAt_.baud, c.takenAtBaud);
  if (c.answered) {
    EXPECT_TRUE(Hears("NOW IN DOWNLOAD MODE\r\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, PtyServerSentAtTest,
    ::testing::Values(
        // A download command, the turnaround, the download rate: the server
        // reads the command late, after the change.
        SentAtCase{"CommandThenDownloadRate", B9600, B115200, true, true, kCommand, 9600, true},
        // No answer came at the download rate: back to the boot setting and
        // the next command at once.
        SentAtCase{"BootSettingThenRetry", B115200, B9600, true, false, kCommand, 9600, false},
        // The change was taken before the command came: the wrong rate.
        SentAtCase{"DownloadRateThenCommand", B9600, B115200, false, false, "", 115200, false}),
    [](const ::testing::TestParamInfo<SentAtCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace praxsim
